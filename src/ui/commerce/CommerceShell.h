/*
 * Joins the account client's pages to the main window: requests go out as Qt signals, and the
 * answers come back through plain setter calls. A ledger query, for instance, leaves as
 * ledgerQueryRequested and returns through setLedgerPage or setLedgerError. The shell itself
 * remembers the account state, the current page, the translation title and a counter for the
 * banner. One integer per page ties the enum, the stack and the navigation buttons together, so
 * those three have to change in step. Widgets that may disappear while the shell lives are held
 * through QPointer, the rest through raw pointers.
 */
#pragma once

#include "product/BuildSettings.h"
#include "commerce/backend/CommerceRecords.h"
#include "commerce/services/AccountViewState.h"
#include "commerce/services/BackendConnectivityMonitor.h"
#include "commerce/services/BillingOutboxRepository.h"
#include "commerce/services/PurchaseSession.h"
#include "ui/commerce/MemberServicePage.h"

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QStringList>
#include <QWidget>

// Pointers to these Qt classes are enough for the declarations below. A source file that calls
// into one of them has to include its Qt header itself.
class QButtonGroup;
class QFrame;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace TelvoCommerce {

// Incomplete types in this header: code that uses accountPage(), supportPage(), settingsPage(),
// signInDialog() or tutorialDialog() must include the class's own header first, or it cannot call
// members or convert the pointer to QWidget. MemberServicePage differs, as its header is included
// above.
class AccountPage;
class AuthDialog;
class SettingsPage;
class SupportPage;
class TutorialDialog;

// The main window's central widget: the navigation rail, the connection
// banner and the page stack of the account client. Pages never call a
// service: their requests leave as signals of the shell, and the results come
// back through the setters, which forward them to the page concerned. The
// shell owns the sign-in and tutorial dialogs and opens the WeChat sign-in
// window. GUI thread only.
class CommerceShell : public QWidget
{
    Q_OBJECT

public:
    // Also the stack index and the navigation id of each page.
    enum class Page : int { Account = 0, MemberService = 1, Translation = 2, Support = 3, Settings = 4, Glossary = 5 };
    // Registers the enum with Qt's meta-object system, so that logs print Translation rather than
    // 2 and values can travel in a QVariant. The numbers are positions: Support = 3 has to be the
    // fourth widget of the stack, so inserting or reordering pages means renumbering here as well.
    Q_ENUM(Page)

    explicit CommerceShell(const BuildSettings &settings = BuildSettings::defaults(), QWidget *parent = nullptr,
                           const PaymentTimings &paymentTimings = {});
    ~CommerceShell() override;

    // The rail's icon of one kind (0 support ... 6 settings).
    static QIcon navigationIcon(int kind);

    // Host a widget of the main window in page 2 or 5; the shell does not own it.
    void setTranslationWorkspace(QWidget *widget);
    void setGlossaryWorkspace(QWidget *widget);

    void setAccountState(const TelvoCommerce::AccountViewState &state);
    // Returns a copy, so a state kept by the caller does not follow later setAccountState calls.
    // Listen to accountStateChanged to stay current.
    AccountViewState accountState() const { return m_accountState; }
    Page currentPage() const { return m_currentPage; }

    void setAuthSubmitting(bool busy);
    void reportAuthResult(bool success, const QString &message);
    void reportSmsCodeResult(bool success, const QString &message);
    bool isSignInVisible() const;

    void setBackendConnectionState(TelvoCommerce::BackendConnectionState state, const QString &message);
    void setBackendOffline(bool offline, const QString &message);
    void updateNavigation();

    void setProfileMessage(const QString &message, bool error);
    void setLedgerLoading(bool loading);
    void setLedgerPage(const TelvoCommerce::LedgerPage &page);
    void setLedgerError(const QString &message);
    void setBillingOutboxSummary(const TelvoCommerce::BillingOutboxSummary &summary);
    void setBillingOutboxMessage(const QString &message, bool error);
    void setBillingOutboxFlushing(bool flushing);
    void setNicknameResult(bool success, const QString &message);
    void setPhoneSmsResult(bool success, const QString &message);
    void setPhoneBindResult(bool success, const QString &message);

    void setCommerceCatalogLoading(bool loading);
    void setCommerceCatalog(const TelvoCommerce::CommerceCatalog &catalog);
    void setCommerceOrdersLoading(bool loading);
    void setCommerceOrders(const QList<TelvoCommerce::CommerceOrder> &orders);
    void setCommerceMessage(const QString &message, bool error);
    void setPurchaseBusy(bool busy);
    void showPurchaseSession(const TelvoCommerce::PurchaseSession &session);
    void setPurchaseError(const QString &message);
    void setPaymentConfirming(bool busy);
    void setPaymentConfirmed(const TelvoCommerce::CommerceOrder &order, const QString &message);
    void setPaymentConfirmationError(const QString &message);

    void setInvoiceAvailableOrdersLoading(bool loading);
    void setInvoiceAvailableOrders(const TelvoCommerce::InvoiceAvailableOrders &orders);
    void setInvoiceRecordsLoading(bool loading);
    void setInvoiceRecords(const QList<TelvoCommerce::InvoiceRecord> &records);
    void setInvoiceSubmitting(bool submitting);
    void setInvoiceApplicationSubmitted(const TelvoCommerce::InvoiceRecord &record, const QString &message);
    void setInvoiceDetailLoading(bool loading);
    void setInvoiceDetail(const TelvoCommerce::InvoiceRecord &record);
    void setInvoiceMessage(const QString &message, bool error);
    void setInvoiceProfile(const TelvoCommerce::InvoiceProfile &profile);
    void setOdaCacheCleanupAvailable(bool available);
    // The translation workspace's rail entry and title name the page it shows
    // ("图纸翻译" or "文档翻译").
    void setTranslationTitle(const QString &title);

    // The parts, for the main window's wiring, the demo and the tests.
    AccountPage *accountPage() const { return m_accountPage; }
    MemberServicePage *servicePage() const { return m_servicePage; }
    SupportPage *supportPage() const { return m_supportPage; }
    SettingsPage *settingsPage() const { return m_settingsPage; }
    AuthDialog *signInDialog() const { return m_authDialog; }
    TutorialDialog *tutorialDialog() const { return m_tutorialDialog; }
    // Reads a QPointer, so the result is null before the first WeChat window is opened and again
    // once that window has been destroyed. Check it on every use instead of storing it.
    QDialog *wechatDialog() const { return m_wechatDialog; }
    QStackedWidget *pageStack() const { return m_stack; }
    // The reference points into the shell and ends with it; copy the settings if they must outlive
    // the shell.
    const BuildSettings &buildSettings() const { return m_settings; }

    // True for the WeChat sign-in callback: https, on the service domain or
    // the product web site (or a subdomain), path holding "/login/oauth-callback".
    static bool isWechatOAuthCallback(const QUrl &url, const BuildSettings &settings);

public Q_SLOTS:
    void showPage(TelvoCommerce::CommerceShell::Page page);
    void openSignIn();
    // The outcome does not come back as a return value but through the wechatLogin signals below.
    // In OAuth the state value ties a callback to the sign-in attempt that started it, which is
    // why the states to expect are handed over together with the address.
    void openWechatLogin(const QString &authUrl, const QStringList &expectedStates);

Q_SIGNALS:
    // Argument types are spelled with their namespace, here and in the signals below, because moc
    // records signatures as text. String-based connections compare that text, so a shortened name
    // would fail to match at run time and not at compile time.
    void accountStateChanged(const TelvoCommerce::AccountViewState &state);
    void pageChanged(TelvoCommerce::CommerceShell::Page page);
    void customerSupportRequested();
    void tutorialRequested();
    void glossaryRequested();
    void authRequested(const TelvoCommerce::AuthRequest &request);
    // Carries the sign-in mode, unlike phoneSmsCodeRequested, which has just the number. The two
    // also have separate answers, reportSmsCodeResult and setPhoneSmsResult, so a handler must
    // reply through the one that belongs to its request.
    void smsCodeRequested(const QString &mobile, TelvoCommerce::AuthMode mode);
    void wechatLoginRequested();
    void signInDismissed();
    void logoutRequested();
    void profileRefreshRequested();
    void nicknameUpdateRequested(const QString &nickname);
    void phoneSmsCodeRequested(const QString &mobile);
    void phoneBindRequested(const QString &mobile, const QString &smsCode);
    void rechargeRequested(const QString &planId);
    void catalogRefreshRequested();
    void ordersRefreshRequested();
    void invoiceRequested();
    void invoiceAvailableOrdersRefreshRequested();
    void invoiceRecordsRefreshRequested();
    void invoiceApplicationSubmitRequested(const TelvoCommerce::InvoiceApplication &application);
    void invoiceDetailRequested(const QString &requestId);
    void invoiceProfileSaveRequested(const TelvoCommerce::InvoiceProfile &profile);
    void invoiceProfileClearRequested();
    // Passes the order id alone. The reply is setPaymentConfirmed with the full order, or
    // setPaymentConfirmationError with a text to show.
    void paymentConfirmationRequested(const QString &orderId);
    void ledgerQueryRequested(const TelvoCommerce::LedgerQuery &query);
    void billingOutboxRetryRequested();
    void backendConnectionRetryRequested();
    void wechatLoginError(const QString &message);
    // An OAuth authorization code is short-lived and meant for a single exchange, so the receiver
    // should use it at once and not keep it. The state comes along so that the receiver can match
    // the code to its request.
    void wechatLoginCodeCaptured(const QString &code, const QString &state);
    void wechatLoginCanceled();

private:
    QWidget *buildRail();
    QWidget *buildWorkspaceColumn();
    // The page value is also the button's id in the navigation group, which lets a click be turned
    // back into a Page by a cast: id 4 is Settings.
    QPushButton *makeNavigationButton(const QString &text, Page page, const QIcon &icon);
    void connectPages();
    void updateIdentity();
    // Serves both hosted pages. The last parameter is a reference to the member that goes with the
    // index, m_translationWorkspace for 2 and m_glossaryWorkspace for 5, so the helper can see the
    // widget hosted before and record the new one in place.
    void hostWorkspace(int index, QWidget *widget, QPointer<QWidget> &hosted);
    void openPrivacyPage(const QString &title, const QString &failureText);

    // Held by value, so buildSettings() stays valid for the shell's whole life whatever happens to
    // the object given to the constructor.
    BuildSettings m_settings;
    AccountViewState m_accountState;
    // Starts at Translation, index 2, whereas a QStackedWidget by itself starts on the first
    // widget added, index 0. The two agree once the stack has been moved to match, so keep this
    // default and the stack's first selection in step.
    Page m_currentPage = Page::Translation;
    QString m_translationTitle;
    // The main window's widgets can be destroyed while the shell still exists. QPointer then turns
    // null instead of dangling, so test it before each use.
    QPointer<QWidget> m_translationWorkspace;
    QPointer<QWidget> m_glossaryWorkspace;
    QPointer<QDialog> m_wechatDialog;
    quint64 m_bannerSerial = 0;

    // The raw pointers from here on start as null and do not delete what they point to. Cleanup
    // rests on Qt's parent-child tree, so a new widget needs a parent or a place in a layout.
    QButtonGroup *m_navigation = nullptr;
    QPushButton *m_identityButton = nullptr;
    QLabel *m_avatar = nullptr;
    QLabel *m_level = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_pageTitle = nullptr;
    QPushButton *m_accountStatus = nullptr;
    QFrame *m_banner = nullptr;
    QLabel *m_bannerLabel = nullptr;
    QPushButton *m_bannerRetry = nullptr;
    QStackedWidget *m_stack = nullptr;
    AccountPage *m_accountPage = nullptr;
    MemberServicePage *m_servicePage = nullptr;
    SupportPage *m_supportPage = nullptr;
    SettingsPage *m_settingsPage = nullptr;
    AuthDialog *m_authDialog = nullptr;
    TutorialDialog *m_tutorialDialog = nullptr;
};

} // namespace TelvoCommerce
