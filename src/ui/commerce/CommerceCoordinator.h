#pragma once

#include <QObject>

#include <functional>
#include <memory>

namespace TelvoCommerce {

class AccountService;
class BackendConnectivityMonitor;
class BillingOutboxRepository;
class BillingService;
class CommerceShell;
class DeepSeekLeaseService;
class ICommerceBackend;
class ISecretStore;
class InvoiceService;
class RechargeService;

// Builds the commerce services over one backend, owns them, and is the one
// place that wires the shell's requests to the services and the services'
// results back to the shell's setters. Shell, backend and secret store are
// borrowed and must outlive it. All connections are direct: a service signal
// has reached its page before the emitting call returns. GUI thread only.
class CommerceCoordinator : public QObject
{
    Q_OBJECT

public:
    CommerceCoordinator(CommerceShell *shell, ICommerceBackend *backend, ISecretStore *secretStore,
                        QObject *parent = nullptr);
    CommerceCoordinator(CommerceShell *shell, ICommerceBackend *backend, QObject *parent = nullptr);
    ~CommerceCoordinator() override;

    // Restores a saved session; with promptSignIn, opens sign-in once the event
    // loop runs, unless a session is there or still being restored.
    void start(bool promptSignIn);
    // Asked before every logout; false keeps the session.
    void setLogoutAllowedCallback(std::function<bool()> callback);

    AccountService *accountService() const { return m_accountService; }
    BillingService *billingService() const { return m_billingService; }
    BackendConnectivityMonitor *backendConnectivityMonitor() const { return m_monitor; }
    DeepSeekLeaseService *deepSeekLeaseService() const { return m_leaseService; }
    RechargeService *rechargeService() const { return m_rechargeService; }
    InvoiceService *invoiceService() const { return m_invoiceService; }
    // ":memory:" for the offline backend, else the file in the data folder.
    QString outboxDatabasePath() const;
    // The account page's hint about where sign-in goes; for the offline
    // backend it names the demo secrets that backend accepts.
    static QString serviceModeText(ICommerceBackend *backend);

private:
    void connectAll();

    CommerceShell *m_shell;
    ICommerceBackend *m_backend;
    AccountService *m_accountService = nullptr;
    DeepSeekLeaseService *m_leaseService = nullptr;
    RechargeService *m_rechargeService = nullptr;
    InvoiceService *m_invoiceService = nullptr;
    std::unique_ptr<BillingOutboxRepository> m_outbox;
    BillingService *m_billingService = nullptr;
    BackendConnectivityMonitor *m_monitor = nullptr;
    std::function<bool()> m_logoutAllowed;
};

} // namespace TelvoCommerce
