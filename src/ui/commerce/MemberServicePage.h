#pragma once

#include "product/BuildSettings.h"
#include "commerce/backend/CommerceRecords.h"
#include "commerce/services/AccountViewState.h"
#include "commerce/services/InvoiceService.h"
#include "commerce/services/PurchaseSession.h"

#include <QImage>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

class QDialog;
class QHBoxLayout;
class QLabel;
class QLayout;
class QPushButton;
class QScrollArea;
class QTableWidget;
class QTimer;
class QWebEngineProfile;
class QWebEngineView;

namespace TelvoCommerce {

class BillingRulesDialog;
class InvoicePanel;

namespace Internal {
class EmbeddedPaymentPage;
}

// "￥10", "￥9.9", "￥12.34": a plan price without trailing zeros (order and
// payment amounts keep two decimals: formatYuan).
QString formatPlanPrice(qint64 amountCents);

// The waits of the payment dialog. Tests shorten them; the product keeps
// these values.
struct PaymentTimings
{
    int submitDelayMs = 500;     // form page loaded -> submitted
    int firstSnapshotMs = 600;   // before each of the first three snapshots
    int laterSnapshotMs = 900;   // before every later one
    int extractionCapMs = 20000; // whole extraction of one attempt
};

// The points service page of the account shell: balance, recharge plans,
// paid orders, billing rules, and the payment dialog with its hidden,
// locked-down browser that reads the payment QR code out of the provider's
// cashier page. It calls no service: requests leave as signals, results come
// back through the slots. GUI thread only.
//
// The dialog, its private web profile and view are built on first use and
// live as long as the page; the destructor deletes the web page before them.
class MemberServicePage : public QWidget
{
    Q_OBJECT

public:
    explicit MemberServicePage(const BuildSettings &settings, QWidget *parent = nullptr,
                               const PaymentTimings &timings = {});
    ~MemberServicePage() override;

    QString selectedRechargePlanId() const { return m_selectedPlanId; }
    // Null until the first purchase opened it.
    QDialog *paymentDialog() const { return m_paymentDialog; }
    QWebEngineView *paymentView() const { return m_paymentView; }
    BillingRulesDialog *billingRulesDialog() const { return m_billingRules; }
    InvoicePanel *invoicePanel() const { return m_invoicePanel; }

public Q_SLOTS:
    void setAccountState(const TelvoCommerce::AccountViewState &state);
    void setCatalogLoading(bool loading);
    void setCatalog(const TelvoCommerce::CommerceCatalog &catalog);
    void setOrdersLoading(bool loading);
    void setOrders(const QList<TelvoCommerce::CommerceOrder> &orders);
    void setPurchaseBusy(bool busy);
    void setMessage(const QString &text, bool error);
    void openInvoicePanel();

    // Forwarded unchanged to the invoice panel.
    void setInvoiceAvailableOrdersLoading(bool loading);
    void setInvoiceAvailableOrders(const TelvoCommerce::InvoiceAvailableOrders &orders);
    void setInvoiceRecordsLoading(bool loading);
    void setInvoiceRecords(const QList<TelvoCommerce::InvoiceRecord> &records);
    void setInvoiceSubmitting(bool submitting);
    void setInvoiceApplicationSubmitted(const TelvoCommerce::InvoiceRecord &record, const QString &message);
    void setInvoiceDetailLoading(bool loading);
    void setInvoiceDetail(const TelvoCommerce::InvoiceRecord &record);
    void setInvoiceMessage(const QString &text, bool error);
    void setInvoiceProfile(const TelvoCommerce::InvoiceProfile &profile);

    // The payment dialog.
    void showPurchaseLoading(TelvoCommerce::ProductKind kind, qint64 amountCents);
    void showPurchaseSession(const TelvoCommerce::PurchaseSession &session);
    void setPurchaseError(const QString &message);
    void setPaymentConfirming(bool busy);
    void setPaymentConfirmed(const TelvoCommerce::CommerceOrder &order, const QString &message);
    void setPaymentConfirmationError(const QString &message);

    // What the page resolver found in the provider's page.
    void showResolvedPaymentQr(const QImage &image, int moduleCount);
    bool showResolvedPaymentImage(const QUrl &url);

Q_SIGNALS:
    void signInRequested();
    void billingRulesRequested();
    void catalogRefreshRequested();
    void rechargeRequested(const QString &planId);
    void ordersRefreshRequested();
    void invoiceRequested();
    void invoiceAvailableOrdersRefreshRequested();
    void invoiceRecordsRefreshRequested();
    void invoiceApplicationSubmitRequested(const TelvoCommerce::InvoiceApplication &application);
    void invoiceDetailRequested(const QString &requestId);
    void invoiceProfileSaveRequested(const TelvoCommerce::InvoiceProfile &profile);
    void invoiceProfileClearRequested();
    void paymentConfirmationRequested(const QString &orderId);

private:
    void buildLayout();
    void renderCatalog();
    void renderOrders();
    void updatePresentation();
    void updatePlanSelection();
    QWidget *makePlanCard(const QString &title, const QString &subtitle, const QString &price,
                          const QString &planId);
    void selectPlan(const QString &planId);
    void ensureBillingRulesDialog();
    void updateBillingRulesDialog();
    void openBillingRules();
    void startRecharge();
    void clearLayout(QLayout *layout);
    bool guardedAction();
    void showMessage(const QString &text, bool error);

    // Payment dialog (MemberServicePagePayment.cpp).
    void ensurePaymentDialog();
    void loadCurrentPaymentForm();
    void setPaymentLoadFailure(const QString &message);
    void newPaymentAttempt();
    void setQrAreaText(const QString &text);
    // The QR area's state for the style sheet and for other code.
    void markQrArea(bool emptyState, bool ready, int moduleCount);
    void presentPaymentDialog();
    void resizePaymentDialog();
    void onFormPageLoaded();
    void onPaymentUrlChanged(const QUrl &url);
    void onPaymentLoadProgress(int progress);
    // `endedUrl`: the address of the load that ended, which for a navigation
    // the page refused is not the view's.
    void onPaymentLoadFinished(const QUrl &endedUrl, bool ok);
    void onPaymentDialogFinished();
    void confirmPayment();
    void endPaymentExtraction();
    bool paymentViewReportsLoading() const;
    QString confirmButtonText() const;

    // Page QR resolver (PaymentQrResolver.cpp).
    void schedulePaymentPageScrape();
    void scrapeCurrentPaymentPage();
    void handlePaymentSnapshot(const QVariantMap &snapshot);
    bool paymentResolverActive() const;

    BuildSettings m_settings;
    PaymentTimings m_timings;
    AccountViewState m_account;
    CommerceCatalog m_catalog;
    QList<CommerceOrder> m_orders;
    QString m_selectedPlanId;
    bool m_purchaseBusy = false;

    // Payment state.
    QString m_currentOrderId;
    QString m_currentPaymentForm;
    QUrl m_currentPaymentActionUrl;
    bool m_localTestPayment = false;
    int m_paymentGeneration = 0;
    bool m_paymentFormSubmitted = false;
    int m_paymentScrapeAttempts = 0;
    // A snapshot's answer is on its way: its own answer schedules the next
    // one, so a page that finishes loading meanwhile starts no second series.
    // A snapshot asked of a document that a navigation replaced may never be
    // answered: the next page's load drops it (the sequence names the live one).
    bool m_paymentSnapshotPending = false;
    int m_paymentSnapshotSequence = 0;

    QScrollArea *m_scroll = nullptr;
    QLabel *m_balance = nullptr;
    QHBoxLayout *m_planRow = nullptr;
    QPushButton *m_buyButton = nullptr;
    QLabel *m_message = nullptr;
    QTableWidget *m_orderTable = nullptr;
    BillingRulesDialog *m_billingRules = nullptr;
    InvoicePanel *m_invoicePanel = nullptr;

    QPointer<QDialog> m_paymentDialog;
    QLabel *m_paymentTitle = nullptr;
    QLabel *m_paymentOrder = nullptr;
    QLabel *m_paymentAmount = nullptr;
    QLabel *m_paymentStatus = nullptr;
    QLabel *m_paymentQr = nullptr;
    QLabel *m_paymentHint = nullptr;
    QPushButton *m_regenerateButton = nullptr;
    QPushButton *m_confirmButton = nullptr;
    QWebEngineProfile *m_paymentProfile = nullptr;
    QWebEngineView *m_paymentView = nullptr;
    QPointer<Internal::EmbeddedPaymentPage> m_paymentPage;
    QTimer *m_extractionTimer = nullptr;
    QTimer *m_snapshotTimer = nullptr;
};

} // namespace TelvoCommerce
