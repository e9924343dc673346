#pragma once

#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>

namespace TelvoCommerce {

class AccountService;
class ICommerceBackend;
class ISecretStore;

// The company details typed once for invoices; kept per account in the secret
// store as compact JSON.
struct InvoiceProfile
{
    QString companyName;
    QString taxNo;
    QString address;
    QString phone;
    QString bankName;
    QString bankAccount;
    QString email;

    bool operator==(const InvoiceProfile &) const = default;
};

// Invoiceable orders, invoice requests and the saved invoice profile of the
// signed-in account. Every request is framed by its loading signal; replies of
// an older account generation or an older request of the same kind are
// dropped without a signal. GUI thread only.
class InvoiceService : public QObject
{
    Q_OBJECT

public:
    InvoiceService(AccountService *accountService, ICommerceBackend *backend, ISecretStore *secretStore,
                   QObject *parent = nullptr);

    InvoiceAvailableOrders availableOrders() const { return m_eligibleOrders; }
    QList<InvoiceRecord> records() const { return m_recordList; }
    bool submitting() const { return m_submitInFlight; }
    InvoiceProfile profile() const { return m_savedProfile; }

public Q_SLOTS:
    void refreshAll();
    void refreshAvailableOrders();
    void refreshRecords();
    void submitApplication(const TelvoCommerce::InvoiceApplication &application);
    void loadRecordDetail(const QString &requestId);
    void saveProfile(const TelvoCommerce::InvoiceProfile &profile);
    void clearProfile();

Q_SIGNALS:
    void availableOrdersLoadingChanged(bool loading);
    void availableOrdersChanged(const TelvoCommerce::InvoiceAvailableOrders &orders);
    void recordsLoadingChanged(bool loading);
    void recordsChanged(const QList<TelvoCommerce::InvoiceRecord> &records);
    void submittingChanged(bool submitting);
    void applicationSubmitted(const TelvoCommerce::InvoiceRecord &record, const QString &message);
    void detailLoadingChanged(bool loading);
    void detailChanged(const TelvoCommerce::InvoiceRecord &record);
    void invoiceMessageChanged(const QString &message, bool error);
    void profileChanged(const TelvoCommerce::InvoiceProfile &profile);

private:
    bool ensureAuthenticated(const QString &action);
    void handleFailure(const CommerceError &error, const QString &message);
    void resetForAccountChange();
    void loadProfile();
    bool storeUsable() const;
    // Raises the serial and wraps onReply so that it runs only while this
    // service lives, the account generation is unchanged and the serial is
    // still the latest of its kind.
    template <typename T, typename OnReply>
    std::function<void(CommerceResult<T>)> latestReply(quint64 InvoiceService::*serial, OnReply onReply);

    AccountService *m_accountService;
    ICommerceBackend *m_backend;
    ISecretStore *m_secretStore;
    InvoiceProfile m_savedProfile;
    InvoiceAvailableOrders m_eligibleOrders;
    QList<InvoiceRecord> m_recordList;
    bool m_availableOrdersLoading = false;
    bool m_recordsLoading = false;
    bool m_submitInFlight = false;
    bool m_detailLoading = false;
    quint64 m_accountGeneration = 0;
    quint64 m_availableOrdersSerial = 0;
    quint64 m_recordsSerial = 0;
    quint64 m_submitSerial = 0;
    quint64 m_detailSerial = 0;
};

} // namespace TelvoCommerce

Q_DECLARE_METATYPE(TelvoCommerce::InvoiceProfile)
