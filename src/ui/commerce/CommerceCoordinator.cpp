/*
 * Creates the account, lease, recharge, invoice and billing services and wires them to the shell,
 * so that neither side has to know the other. User actions arrive as shell signals and go to a
 * service; results return as service signals to shell setters. A connectivity monitor watches the
 * backend and triggers refreshes once it is reachable again. Construction sets up everything,
 * start() must follow to begin the account work, and the destructor takes the billing service down
 * before the database it uses.
 */
#include "ui/commerce/CommerceCoordinator.h"

#include "commerce/backend/FakeCommerceBackend.h"
#include "commerce/services/AccountService.h"
#include "commerce/services/BackendConnectivityMonitor.h"
#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/BillingService.h"
#include "commerce/services/DeepSeekLeaseService.h"
#include "commerce/services/InvoiceService.h"
#include "commerce/services/RechargeService.h"
#include "ui/commerce/CommerceShell.h"

#include <QDir>
#include <QStandardPaths>
#include <QTimer>

namespace TelvoCommerce {

namespace {

// Chooses where unsettled billing records live. ":memory:" is SQLite's name for a database that
// vanishes when its connection closes; other backends get a file that survives a restart.
QString outboxPathFor(ICommerceBackend *backend)
{
    // The offline backend's settlements are make-believe: keep them off the disk.
    if (qobject_cast<FakeCommerceBackend *>(backend))
        return QStringLiteral(":memory:");
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // SQLite creates a missing file but not a missing folder, so the path has to exist first.
    // mkpath() also succeeds when the folder is already there.
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("commerce-billing-outbox.sqlite"));
}

} // namespace

// For callers without a secret store: the services that accept one are given null.
CommerceCoordinator::CommerceCoordinator(CommerceShell *shell, ICommerceBackend *backend, QObject *parent)
    : CommerceCoordinator(shell, backend, nullptr, parent)
{
}

// The shell, backend and secret store are borrowed and not released by the destructor, so they
// have to stay valid while the services use them.
CommerceCoordinator::CommerceCoordinator(CommerceShell *shell, ICommerceBackend *backend, ISecretStore *secretStore,
                                         QObject *parent)
    : QObject(parent)
    , m_shell(shell)
    , m_backend(backend)
{
    // Children, the repository in its unique_ptr: a throw here releases them all.
    m_accountService = new AccountService(backend, this);
    // The services from here on take the account service as an argument, so it must be created
    // first. Likewise the outbox has to exist before the billing service, which receives a plain
    // pointer to it and no ownership.
    m_leaseService = new DeepSeekLeaseService(m_accountService, backend, this);
    m_rechargeService = new RechargeService(m_accountService, backend, this);
    m_invoiceService = new InvoiceService(m_accountService, backend, secretStore, this);
    m_outbox = std::make_unique<BillingOutboxRepository>(outboxPathFor(backend));
    m_billingService = new BillingService(m_accountService, backend, m_outbox.get(), true, this);
    m_monitor = new BackendConnectivityMonitor(this);
    m_logoutAllowed = nullptr;
    m_accountService->setSecretStore(secretStore);
    // Wiring comes last, as it reads all the service members. It must run just once: a second run
    // would duplicate the connections and deliver each signal twice.
    connectAll();
}

// Order matters because members are destroyed before QObject deletes its children. Left as an
// ordinary child, the billing service would outlive the repository it points to. Deleting it by
// hand also removes it from the child list, so it is not deleted twice, and the account service is
// still alive at that moment.
CommerceCoordinator::~CommerceCoordinator()
{
    // The billing service uses the repository and the account service.
    delete m_billingService;
    // The recovery handler in connectAll() tests this pointer, so it must not be left dangling
    // during teardown.
    m_billingService = nullptr;
    m_logoutAllowed = nullptr;
    m_outbox.reset();
}

QString CommerceCoordinator::outboxDatabasePath() const
{
    return m_outbox->databasePath();
}

// The callback can veto a logout by returning false. With an empty callback, logout is allowed.
void CommerceCoordinator::setLogoutAllowedCallback(std::function<bool()> callback)
{
    m_logoutAllowed = std::move(callback);
}

// Qt calls the slots of one signal in the order they were connected, so moving lines that share a
// signal changes behaviour. Lambdas name a context object, and their connections end when it is
// destroyed.
void CommerceCoordinator::connectAll()
{
    CommerceShell *shell = m_shell;
    AccountService *account = m_accountService;
    RechargeService *recharge = m_rechargeService;
    InvoiceService *invoice = m_invoiceService;
    BillingService *billing = m_billingService;
    BackendConnectivityMonitor *monitor = m_monitor;

    // Connectivity (1-6). Row 5 before row 29: the monitor learns of a sign-in
    // or sign-out before the shell shows it.
    connect(m_backend, &ICommerceBackend::connectivityObserved, monitor, &BackendConnectivityMonitor::observe);
    connect(monitor, &BackendConnectivityMonitor::stateChanged, shell, &CommerceShell::setBackendConnectionState);
    connect(monitor, &BackendConnectivityMonitor::probeRequested, account, &AccountService::probeBackendConnectivity);
    // A retry makes sense only with an account signed in; otherwise the same button leads to the
    // sign-in window.
    connect(shell, &CommerceShell::backendConnectionRetryRequested, this, [account, monitor, shell] {
        if (account->isAuthenticated())
            monitor->requestRetryNow();
        else
            shell->openSignIn();
    });
    // Automatic retries follow the sign-in state: each account state switches them on or off.
    connect(account, &AccountService::accountStateChanged, monitor,
            [monitor](const AccountViewState &state) { monitor->setAutomaticRetryEnabled(state.authenticated); });
    // Brings data up to date after an outage: the account first, then recharge data if its page is
    // showing, then the waiting settlements. When signed out, nothing is refreshed or sent.
    connect(monitor, &BackendConnectivityMonitor::connectionRecovered, this, [this] {
        if (!m_accountService->isAuthenticated())
            return;
        m_accountService->refreshAll();
        if (m_shell->currentPage() == CommerceShell::Page::MemberService)
            m_rechargeService->refreshAll();
        if (m_billingService)
            m_billingService->flushOutbox(false);
    });

    // Requests of the shell (7-28).
    connect(shell, &CommerceShell::authRequested, account, &AccountService::authenticate);
    connect(shell, &CommerceShell::smsCodeRequested, account, &AccountService::requestAuthenticationSms);
    connect(shell, &CommerceShell::wechatLoginRequested, account, &AccountService::startWechatLogin);
    // The veto is asked before anything changes, so a refused logout leaves the session as it was.
    // After a real logout the sign-in window opens straight away.
    connect(shell, &CommerceShell::logoutRequested, this, [this] {
        if (m_logoutAllowed && !m_logoutAllowed())
            return;
        m_accountService->logout();
        m_shell->openSignIn();
    });
    connect(shell, &CommerceShell::profileRefreshRequested, account, &AccountService::refreshAll);
    connect(shell, &CommerceShell::nicknameUpdateRequested, account, &AccountService::updateNickname);
    connect(shell, &CommerceShell::phoneSmsCodeRequested, account, &AccountService::requestPhoneBindSms);
    connect(shell, &CommerceShell::phoneBindRequested, account, &AccountService::bindPhone);
    connect(shell, &CommerceShell::ledgerQueryRequested, account, &AccountService::loadLedger);
    // Passes true because the user asked for this retry; the flush after a reconnect passes false.
    connect(shell, &CommerceShell::billingOutboxRetryRequested, billing, [billing] { billing->flushOutbox(true); });
    connect(shell, &CommerceShell::rechargeRequested, recharge, &RechargeService::purchasePoints);
    connect(shell, &CommerceShell::catalogRefreshRequested, recharge, &RechargeService::refreshCatalog);
    connect(shell, &CommerceShell::ordersRefreshRequested, recharge, &RechargeService::refreshOrders);
    connect(shell, &CommerceShell::paymentConfirmationRequested, recharge, &RechargeService::confirmPayment);
    connect(shell, &CommerceShell::invoiceRequested, invoice, &InvoiceService::refreshAll);
    connect(shell, &CommerceShell::invoiceAvailableOrdersRefreshRequested, invoice,
            &InvoiceService::refreshAvailableOrders);
    connect(shell, &CommerceShell::invoiceRecordsRefreshRequested, invoice, &InvoiceService::refreshRecords);
    connect(shell, &CommerceShell::invoiceApplicationSubmitRequested, invoice, &InvoiceService::submitApplication);
    connect(shell, &CommerceShell::invoiceDetailRequested, invoice, &InvoiceService::loadRecordDetail);
    connect(shell, &CommerceShell::invoiceProfileSaveRequested, invoice, &InvoiceService::saveProfile);
    connect(shell, &CommerceShell::invoiceProfileClearRequested, invoice, &InvoiceService::clearProfile);
    // Opening the member page reloads recharge data if someone is signed in. A sign-in made while
    // that page is already open causes no page change, which is why the success handler below
    // refreshes as well.
    connect(shell, &CommerceShell::pageChanged, recharge, [account, recharge](CommerceShell::Page page) {
        if (page == CommerceShell::Page::MemberService && account->isAuthenticated())
            recharge->refreshAll();
    });

    // Sign-in (29-36).
    connect(account, &AccountService::accountStateChanged, shell, &CommerceShell::setAccountState);
    connect(account, &AccountService::authenticationBusyChanged, shell, &CommerceShell::setAuthSubmitting);
    // Success is reported to the shell before the recharge data is requested.
    connect(account, &AccountService::authenticationFinished, shell,
            [shell, recharge](bool success, const QString &message) {
                if (success) {
                    shell->reportAuthResult(true, message);
                    recharge->refreshAll();
                    return;
                }
                // A failure can arrive while the sign-in window is closed, so it is opened to give
                // the message a place. Opening goes first because AuthDialog::openForMode()
                // empties the message line, and a text set earlier would be lost.
                if (!shell->isSignInVisible())
                    shell->openSignIn();
                shell->reportAuthResult(false, message);
            });
    // The WeChat round trip: the account service supplies a URL, the shell opens it, and a
    // captured code, an error or a cancellation goes back to the account service through the
    // connections below.
    connect(account, &AccountService::wechatLoginUrlReady, shell, &CommerceShell::openWechatLogin);
    connect(account, &AccountService::authenticationSmsFinished, shell, &CommerceShell::reportSmsCodeResult);
    connect(shell, &CommerceShell::wechatLoginCodeCaptured, account, &AccountService::authenticateWithWechatCode);
    connect(shell, &CommerceShell::wechatLoginError, account, &AccountService::reportWechatLoginError);
    connect(shell, &CommerceShell::wechatLoginCanceled, account, &AccountService::cancelWechatLogin);

    // Account results (37-43).
    connect(account, &AccountService::profileMessageChanged, shell, &CommerceShell::setProfileMessage);
    // Each request from the account page has its own result signal, so the shell can show the
    // outcome beside the matching form.
    connect(account, &AccountService::nicknameFinished, shell, &CommerceShell::setNicknameResult);
    connect(account, &AccountService::phoneSmsFinished, shell, &CommerceShell::setPhoneSmsResult);
    connect(account, &AccountService::phoneBindFinished, shell, &CommerceShell::setPhoneBindResult);
    connect(account, &AccountService::ledgerLoadingChanged, shell, &CommerceShell::setLedgerLoading);
    connect(account, &AccountService::ledgerChanged, shell, &CommerceShell::setLedgerPage);
    connect(account, &AccountService::ledgerFailed, shell, &CommerceShell::setLedgerError);

    // Settlement outbox (44-46).
    connect(billing, &BillingService::outboxSummaryChanged, shell, &CommerceShell::setBillingOutboxSummary);
    connect(billing, &BillingService::billingMessageChanged, shell, &CommerceShell::setBillingOutboxMessage);
    connect(billing, &BillingService::flushingChanged, shell, &CommerceShell::setBillingOutboxFlushing);

    // Recharge (47-57).
    connect(recharge, &RechargeService::catalogLoadingChanged, shell, &CommerceShell::setCommerceCatalogLoading);
    connect(recharge, &RechargeService::catalogChanged, shell, &CommerceShell::setCommerceCatalog);
    connect(recharge, &RechargeService::ordersLoadingChanged, shell, &CommerceShell::setCommerceOrdersLoading);
    connect(recharge, &RechargeService::ordersChanged, shell, &CommerceShell::setCommerceOrders);
    connect(recharge, &RechargeService::purchaseBusyChanged, shell, &CommerceShell::setPurchaseBusy);
    // A purchase has two stages. A ready session is shown first; the shell then asks for payment
    // confirmation, which ends in either the confirmed or the failed signal.
    connect(recharge, &RechargeService::purchaseReady, shell, &CommerceShell::showPurchaseSession);
    connect(recharge, &RechargeService::purchaseFailed, shell, &CommerceShell::setPurchaseError);
    connect(recharge, &RechargeService::paymentConfirmingChanged, shell, &CommerceShell::setPaymentConfirming);
    connect(recharge, &RechargeService::paymentConfirmed, shell, &CommerceShell::setPaymentConfirmed);
    connect(recharge, &RechargeService::paymentConfirmationFailed, shell, &CommerceShell::setPaymentConfirmationError);
    connect(recharge, &RechargeService::commerceMessageChanged, shell, &CommerceShell::setCommerceMessage);

    // Invoices (58-67).
    connect(invoice, &InvoiceService::availableOrdersLoadingChanged, shell,
            &CommerceShell::setInvoiceAvailableOrdersLoading);
    connect(invoice, &InvoiceService::availableOrdersChanged, shell, &CommerceShell::setInvoiceAvailableOrders);
    connect(invoice, &InvoiceService::recordsLoadingChanged, shell, &CommerceShell::setInvoiceRecordsLoading);
    connect(invoice, &InvoiceService::recordsChanged, shell, &CommerceShell::setInvoiceRecords);
    connect(invoice, &InvoiceService::submittingChanged, shell, &CommerceShell::setInvoiceSubmitting);
    connect(invoice, &InvoiceService::applicationSubmitted, shell, &CommerceShell::setInvoiceApplicationSubmitted);
    connect(invoice, &InvoiceService::detailLoadingChanged, shell, &CommerceShell::setInvoiceDetailLoading);
    connect(invoice, &InvoiceService::detailChanged, shell, &CommerceShell::setInvoiceDetail);
    connect(invoice, &InvoiceService::invoiceMessageChanged, shell, &CommerceShell::setInvoiceMessage);
    connect(invoice, &InvoiceService::profileChanged, shell, &CommerceShell::setInvoiceProfile);
}

// Tells the offline backend from others by its type at run time. Passing both values to a single
// arg() call replaces them in one pass, so a password that contains "%2" is not expanded again.
QString CommerceCoordinator::serviceModeText(ICommerceBackend *backend)
{
    if (const auto *offline = qobject_cast<FakeCommerceBackend *>(backend)) {
        // Built from the backend's own secrets, so the hint can never go stale.
        return tr("本地账户测试模式：账号 demo，密码 %1；短信验证码 %2。")
            .arg(offline->options().demoPassword, offline->options().smsCode);
    }
    return tr("账户服务模式：登录状态只允许保存在系统安全存储。");
}

// Call once construction is complete, when the shell is connected and can receive the first
// account state. With promptSignIn false, the sign-in window is not opened from here.
void CommerceCoordinator::start(bool promptSignIn)
{
    // After the account service's first, signed-out state: the account page
    // puts its own hint up on every state, which would hide this one at once.
    m_accountService->start();
    m_shell->setProfileMessage(serviceModeText(m_backend), false);
    if (!promptSignIn)
        return;
    // The timer is tied to the shell, which may outlive this coordinator. The lambda therefore
    // captures a guarded pointer instead of this; it turns null if the account service is deleted
    // first.
    QPointer<AccountService> account(m_accountService);
    // A zero delay runs the check once control is back in the event loop, after start() has
    // returned. An account that is signed in or busy by then is left alone, so the prompt does not
    // cut across a sign-in already under way.
    QTimer::singleShot(0, m_shell, [shell = m_shell, account] {
        if (account && !account->isAuthenticated() && !account->isBusy())
            shell->openSignIn();
    });
}

} // namespace TelvoCommerce
