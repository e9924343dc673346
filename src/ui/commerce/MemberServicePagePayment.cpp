// The payment dialog of the service page: the order from its creation to its
// payment, and the hidden browser that submits the provider's payment form.

#include "ui/commerce/MemberServicePage.h"

#include "commerce/backend/PaymentFormSanitizer.h"
#include "ui/commerce/CommerceFormat.h"
#include "ui/commerce/CommerceWidgets.h"
#include "ui/commerce/EmbeddedPaymentPage.h"
#include "ui/commerce/PaymentQrCode.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace TelvoCommerce {

namespace {

// Returns true once the form is submitted, false when there is no form or the document is no
// longer the data: page. The protocol test keeps a late run from submitting a form on the
// provider's own page.
const char kSubmitScript[] =
    "(() => { const form = document.querySelector('form'); if (form && location.protocol === 'data:') { "
    "form.submit(); return true; } return false; })()";

} // namespace

// Builds the dialog, browser and timers on the first call and returns at once later. The methods
// that show or confirm an order call this first, because they use the widgets without checking
// them. The dialog is a child of the page and parents the widgets and timers, so they are
// destroyed with it.
void MemberServicePage::ensurePaymentDialog()
{
    if (m_paymentDialog)
        return;
    auto *dialog = new QDialog(this);
    m_paymentDialog = dialog;
    dialog->setObjectName(QStringLiteral("commercePaymentDialog"));
    dialog->setModal(true);
    dialog->resize(430, 560);
    auto *layout = new QVBoxLayout(dialog);

    auto *heading = plainTextLabel(QString(), dialog);
    heading->setText(tr("支付订单"));
    heading->setProperty("commerceHeading", true);
    layout->addWidget(heading);
    m_paymentOrder = plainTextLabel(QString(), dialog);
    layout->addWidget(m_paymentOrder);
    m_paymentAmount = plainTextLabel(QString(), dialog);
    m_paymentAmount->setObjectName(QStringLiteral("commercePaymentAmount"));
    layout->addWidget(m_paymentAmount);
    m_paymentStatus = plainTextLabel(QString(), dialog);
    m_paymentStatus->setObjectName(QStringLiteral("commercePaymentStatus"));
    layout->addWidget(m_paymentStatus);
    m_paymentQr = plainTextLabel(QString(), dialog);
    m_paymentQr->setObjectName(QStringLiteral("commercePaymentQrCode"));
    m_paymentQr->setAlignment(Qt::AlignCenter);
    m_paymentQr->setMinimumSize(224, 224);
    m_paymentQr->setAccessibleName(tr("支付二维码"));
    m_paymentQr->setProperty("commerceEmptyState", true);
    m_paymentQr->setProperty("paymentQrReady", false);
    m_paymentQr->setProperty("paymentQrModuleCount", 0);
    // The code area takes the room the hidden view leaves.
    layout->addWidget(m_paymentQr, 1);

    // A private, off-the-record profile: nothing of the provider's session
    // outlives the dialog.
    m_paymentProfile = new QWebEngineProfile(dialog);
    m_paymentProfile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_paymentProfile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    static const QRegularExpression engineToken(QStringLiteral("\\sQtWebEngine/[^\\s]+"));
    m_paymentProfile->setHttpUserAgent(m_paymentProfile->httpUserAgent().remove(engineToken));
    m_paymentProfile->setHttpAcceptLanguage(QStringLiteral("zh-CN,zh;q=0.9,en;q=0.8"));
    m_paymentView = new QWebEngineView(dialog);
    m_paymentView->setObjectName(QStringLiteral("commerceEmbeddedPayment"));
    m_paymentView->setMinimumSize(260, 260);
    m_paymentView->setContextMenuPolicy(Qt::NoContextMenu);
    m_paymentPage = new Internal::EmbeddedPaymentPage(m_settings, m_paymentProfile);
    QWebEngineSettings *webSettings = m_paymentPage->settings();
    webSettings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    webSettings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    webSettings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    m_paymentView->setPage(m_paymentPage);
    m_paymentView->hide();
    layout->addWidget(m_paymentView, 1);

    m_paymentHint = plainTextLabel(QString(), dialog);
    m_paymentHint->setObjectName(QStringLiteral("commercePaymentHint"));
    m_paymentHint->setProperty("commerceMuted", true);
    m_paymentHint->setWordWrap(true);
    layout->addWidget(m_paymentHint);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("取消"), dialog);
    cancel->setProperty("commerceSecondary", true);
    m_regenerateButton = new QPushButton(tr("重新生成二维码"), dialog);
    m_regenerateButton->setObjectName(QStringLiteral("commerceOpenPayment"));
    m_regenerateButton->setProperty("commerceSecondary", true);
    m_regenerateButton->hide();
    m_confirmButton = new QPushButton(tr("我已完成支付"), dialog);
    m_confirmButton->setObjectName(QStringLiteral("commerceConfirmPayment"));
    m_confirmButton->setProperty("commercePrimary", true);
    for (QPushButton *button : {cancel, m_regenerateButton, m_confirmButton}) {
        button->setCursor(Qt::PointingHandCursor);
        // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then click
        // one, such as cancel.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    m_extractionTimer = new QTimer(dialog);
    m_extractionTimer->setObjectName(QStringLiteral("commercePaymentExtractionTimer"));
    m_extractionTimer->setSingleShot(true);
    m_extractionTimer->setInterval(m_timings.extractionCapMs);
    m_snapshotTimer = new QTimer(dialog);
    m_snapshotTimer->setObjectName(QStringLiteral("commercePaymentSnapshotTimer"));
    m_snapshotTimer->setSingleShot(true);

    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(m_regenerateButton, &QPushButton::clicked, this, &MemberServicePage::loadCurrentPaymentForm);
    connect(m_snapshotTimer, &QTimer::timeout, this, &MemberServicePage::scrapeCurrentPaymentPage);
    connect(m_paymentPage, &QWebEnginePage::urlChanged, this, &MemberServicePage::onPaymentUrlChanged);
    connect(m_paymentPage, &QWebEnginePage::loadProgress, this, &MemberServicePage::onPaymentLoadProgress);
    // A stopped load and a failed one both arrive as ok = false; a start report ends nothing and
    // is left out.
    connect(m_paymentPage, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
        if (info.status() != QWebEngineLoadingInfo::LoadStartedStatus)
            onPaymentLoadFinished(info.url(), info.status() == QWebEngineLoadingInfo::LoadSucceededStatus);
    });
    connect(m_paymentPage, &QWebEnginePage::renderProcessTerminated, this, [this] {
        setPaymentLoadFailure(tr("支付宝二维码解析进程异常结束，请重新生成。"));
    });
    // Limits the whole attempt, from loading the form to having a code. The seconds are written
    // out in the text, so it has to change along with m_timings.extractionCapMs.
    connect(m_extractionTimer, &QTimer::timeout, this, [this] {
        setPaymentLoadFailure(tr("超过 20 秒仍未提取到支付宝二维码数据，请重新生成。"));
    });
    // finished is emitted for accept and reject alike, so cancelling, closing the window and a
    // confirmed payment share one cleanup.
    connect(dialog, &QDialog::finished, this, &MemberServicePage::onPaymentDialogFinished);
    connect(m_confirmButton, &QPushButton::clicked, this, &MemberServicePage::confirmPayment);
}

// Ends the waiting but not the page's load, which callers stop afterwards. That order matters
// after a submit: onPaymentLoadFinished reads a stopped cap timer as the end of the attempt and so
// drops the abort report the stop causes.
void MemberServicePage::endPaymentExtraction()
{
    m_extractionTimer->stop();
    m_snapshotTimer->stop();
    // Scripts still running in the page (the submit, a snapshot) answer after
    // the end (a failure, a code, the cap, a close): their answers are dropped.
    ++m_paymentGeneration;
    // A dropped answer returns before clearing this flag. Left set, it would block
    // schedulePaymentPageScrape in the next attempt.
    m_paymentSnapshotPending = false;
}

// Resets the state shared by the load, submit and snapshot steps. It also stops the cap timer and
// the page, so a caller must start both again after this call, not before.
void MemberServicePage::newPaymentAttempt()
{
    endPaymentExtraction();
    m_paymentFormSubmitted = false;
    m_paymentScrapeAttempts = 0;
    m_paymentPage->triggerAction(QWebEnginePage::Stop);
}

// Clears paymentQrReady along with the picture, which lets load reports and snapshots act again.
void MemberServicePage::setQrAreaText(const QString &text)
{
    m_paymentQr->setPixmap(QPixmap());
    m_paymentQr->setText(text);
    markQrArea(true, false, 0);
}

// The properties are state as well as styling: paymentViewReportsLoading and the snapshot methods
// read paymentQrReady. Style sheet rules that select on a property are not applied again when it
// changes, hence the unpolish and polish.
void MemberServicePage::markQrArea(bool emptyState, bool ready, int moduleCount)
{
    m_paymentQr->setProperty("commerceEmptyState", emptyState);
    m_paymentQr->setProperty("paymentQrReady", ready);
    m_paymentQr->setProperty("paymentQrModuleCount", moduleCount);
    m_paymentQr->style()->unpolish(m_paymentQr);
    m_paymentQr->style()->polish(m_paymentQr);
}

void MemberServicePage::presentPaymentDialog()
{
    m_paymentDialog->show();
    m_paymentDialog->raise();
    m_paymentDialog->activateWindow();
}

void MemberServicePage::resizePaymentDialog()
{
    m_paymentDialog->resize(430, 560);
}

QString MemberServicePage::confirmButtonText() const
{
    return m_localTestPayment ? tr("模拟支付成功") : tr("我已完成支付");
}

// Shows the dialog before the order exists. With the previous id and form cleared, confirmPayment
// has nothing to send and late browser reports find no form to act on. showPurchaseSession or
// setPurchaseError then replaces this state.
void MemberServicePage::showPurchaseLoading(ProductKind kind, qint64 amountCents)
{
    ensurePaymentDialog();
    m_currentOrderId.clear();
    m_currentPaymentForm.clear();
    m_currentPaymentActionUrl.clear();
    m_localTestPayment = false;
    if (kind == ProductKind::PointsRecharge)
        m_paymentDialog->setWindowTitle(tr("点数充值"));
    m_paymentOrder->setText(tr("订单号：正在创建"));
    m_paymentAmount->setText(amountCents <= 0 ? tr("金额：--") : tr("金额：%1").arg(formatYuan(amountCents)));
    m_paymentStatus->setText(tr("状态：正在创建订单"));
    setQrAreaText(tr("正在生成支付信息\n请稍等..."));
    m_paymentHint->setText(tr("正在创建支付订单，请勿重复点击。"));
    m_regenerateButton->hide();
    newPaymentAttempt();
    m_paymentView->hide();
    m_paymentQr->show();
    resizePaymentDialog();
    m_confirmButton->setEnabled(false);
    m_confirmButton->setText(tr("我已完成支付"));
    presentPaymentDialog();
}

// Fills the dialog from the created order and takes one of three ways: a local test shows no code,
// a payment form goes to the hidden browser, and otherwise the payment link is drawn directly. The
// test flag wins over a form, and a form over a link.
void MemberServicePage::showPurchaseSession(const PurchaseSession &session)
{
    ensurePaymentDialog();
    // Comes before the new order's values are stored, so an answer still due for the previous
    // order fails the generation check instead of acting on this one.
    newPaymentAttempt();
    const PaymentIntent &intent = session.intent;
    m_currentOrderId = !intent.orderId.isEmpty() ? intent.orderId : session.order.id;
    m_localTestPayment = intent.localTest;
    m_currentPaymentForm = intent.paymentForm;
    m_currentPaymentActionUrl = intent.paymentFormAction;

    m_paymentDialog->setWindowTitle(tr("点数充值"));
    const QString orderNumber = !intent.orderNumber.isEmpty() ? intent.orderNumber : session.order.orderNumber;
    m_paymentOrder->setText(tr("订单号：%1").arg(orderNumber));
    // An intent without a positive amount falls back to the order: 0 in the intent and 1990 in the
    // order shows 1990 cents.
    const qint64 amount = intent.amountCents > 0 ? intent.amountCents : session.order.amountCents;
    m_paymentAmount->setText(tr("金额：%1").arg(formatYuan(amount)));
    m_paymentStatus->setText(tr("状态：等待支付"));

    setQrAreaText(QString());
    m_paymentQr->show();
    m_paymentView->hide();
    m_regenerateButton->hide();
    m_confirmButton->setEnabled(true);

    bool loadForm = false;
    if (m_localTestPayment) {
        setQrAreaText(tr("本地测试支付\n不生成真实二维码"));
        m_paymentHint->setText(tr("本地测试支付：不会打开支付宝或扣款。"));
    } else if (!m_currentPaymentForm.isEmpty()) {
        resizePaymentDialog();
        setQrAreaText(tr("正在提取支付宝二维码数据\n请稍等..."));
        m_paymentView->hide();
        m_paymentStatus->setText(tr("状态：正在生成二维码"));
        m_paymentHint->setText(tr("正在从支付宝付款页读取二维码数据，并在本机生成二维码。"));
        m_regenerateButton->show();
        m_confirmButton->setEnabled(false);
        loadForm = true;
    } else {
        resizePaymentDialog();
        // The size matches the label's minimum. Even the largest symbol, 177 modules plus 8 of
        // quiet zone, fits in 224 at one pixel each.
        const PaymentQrResult qr = PaymentQrCode::render(intent.paymentUrl, 224);
        if (qr.image.isNull()) {
            setQrAreaText(tr("支付二维码生成失败\n请关闭后重试"));
            m_paymentHint->setText(qr.error);
            m_confirmButton->setEnabled(false);
        } else {
            m_paymentQr->setText(QString());
            m_paymentQr->setPixmap(QPixmap::fromImage(qr.image));
            markQrArea(false, true, qr.moduleCount);
            m_paymentHint->setText(tr("请使用支付宝扫码，完成支付后点击“我已完成支付”。"));
        }
    }
    m_confirmButton->setText(confirmButtonText());
    presentPaymentDialog();
    // Loading waits for the visible dialog, because the form's arrival, the snapshots and
    // setPaymentLoadFailure are all ignored while it is hidden.
    if (loadForm)
        loadCurrentPaymentForm();
}

// Runs for a new session and again for each click on the regenerate button. It starts from the
// stored form text, so a retry repeats the check, load, submit and snapshots for the same order.
void MemberServicePage::loadCurrentPaymentForm()
{
    if (!m_paymentDialog)
        return;
    if (m_currentPaymentForm.isEmpty()) {
        m_paymentHint->setText(tr("支付宝支付表单为空，请重新创建订单。"));
        return;
    }
    const SanitizedPaymentForm checked = sanitizePaymentForm(m_currentPaymentForm);
    // When the service also names the action address, it must equal the one found in the form; an
    // empty address skips that comparison.
    const bool passed = checked.error.isEmpty() && checked.action.isValid() && !checked.html.isEmpty()
                        && (m_currentPaymentActionUrl.isEmpty() || checked.action == m_currentPaymentActionUrl);
    // Only the rebuilt page is ever loaded: the service's own form text may
    // carry scripts, and this browser runs them.
    const QByteArray page = passed ? paymentFormPageHtml(checked.html, checked.action, m_settings) : QByteArray();
    if (page.isEmpty()) {
        // Nothing is being extracted: the area must not say so.
        setQrAreaText(tr("支付二维码生成失败\n请关闭后重试"));
        m_paymentStatus->setText(tr("状态：打开失败"));
        m_paymentHint->setText(!checked.error.isEmpty() ? checked.error : tr("支付表单地址校验失败"));
        m_confirmButton->setEnabled(false);
        return;
    }
    m_snapshotTimer->stop();
    setQrAreaText(tr("正在提取支付宝二维码数据\n请稍等..."));
    m_paymentQr->show();
    m_paymentView->hide();
    resizePaymentDialog();
    m_paymentStatus->setText(tr("状态：正在加载支付宝付款页"));
    m_paymentHint->setText(tr("付款页仅在后台解析，二维码数据将在本机生成。"));
    m_confirmButton->setEnabled(false);
    // Must come before the next two steps: it stops the cap timer and the page, so it would cancel
    // a timer or a load started earlier.
    newPaymentAttempt();
    m_extractionTimer->start(m_timings.extractionCapMs);
    // Base64 keeps markup characters such as # and % from being read as URL syntax. The data:
    // scheme is also how onPaymentLoadFinished and the submit script recognise this page.
    m_paymentPage->load(QUrl(QStringLiteral("data:text/html;charset=utf-8;base64,")
                             + QString::fromLatin1(page.toBase64())));
}

// Submits the form in two asynchronous steps, each comparing the generation taken here with the
// current one. If it is 7 here and the user closes the dialog, newPaymentAttempt makes it 8 and
// the next step returns.
void MemberServicePage::onFormPageLoaded()
{
    // Set before the delay, so a second finished report for the data page cannot schedule another
    // submit.
    m_paymentFormSubmitted = true;
    const int generation = m_paymentGeneration;
    const QPointer<Internal::EmbeddedPaymentPage> page = m_paymentPage;
    QTimer::singleShot(m_timings.submitDelayMs, this, [this, page, generation] {
        if (!page || generation != m_paymentGeneration)
            return;
        // The callback has no receiver that would cancel it, so the guarded pointers tell whether
        // both objects still exist. A script without a result gives an invalid value, which reads
        // as false and ends in the failure branch.
        page->runJavaScript(QString::fromLatin1(kSubmitScript),
                            [self = QPointer<MemberServicePage>(this), page, generation](const QVariant &result) {
                                if (!self || !page || generation != self->m_paymentGeneration)
                                    return;
                                if (result.toBool()) {
                                    self->m_paymentStatus->setText(tr("状态：正在打开支付宝安全付款页"));
                                    self->schedulePaymentPageScrape();
                                } else {
                                    self->setPaymentLoadFailure(tr("支付表单缺少提交内容，请关闭后重试。"));
                                }
                            });
    });
}

// Once a code is on screen, or the dialog is closed, the view's loading no
// longer speaks for the payment: the status stays as it is.
bool MemberServicePage::paymentViewReportsLoading() const
{
    return m_paymentDialog->isVisible() && !m_paymentQr->property("paymentQrReady").toBool();
}

void MemberServicePage::onPaymentUrlChanged(const QUrl &url)
{
    if (paymentViewReportsLoading() && url.scheme().toLower() == QLatin1String("https"))
        m_paymentStatus->setText(tr("状态：正在加载支付宝付款页"));
}

// 100 is left to onPaymentLoadFinished, which sets the next status. In the text only %1 is
// replaced, so 42 reads as 42%.
void MemberServicePage::onPaymentLoadProgress(int progress)
{
    if (paymentViewReportsLoading() && m_paymentPage->url().scheme().toLower() == QLatin1String("https")
        && progress < 100)
        m_paymentStatus->setText(tr("状态：正在加载支付宝付款页（%1%）").arg(progress));
}

// Decides by address what an ended load means: the data page leads to the submit, an allowed https
// page to snapshots, a refused one to failure. endedUrl and the page's url() can name different
// pages, so both are checked.
void MemberServicePage::onPaymentLoadFinished(const QUrl &endedUrl, bool ok)
{
    // Once the extraction has ended (a code, a failure), the load that the
    // failure stopped reports its abort: it must not change the status.
    if (m_paymentFormSubmitted && !m_extractionTimer->isActive())
        return;
    // A main-frame navigation the page refused (a redirect of the gateway, a
    // cashier page leaving for another host) ends as a stopped load while the
    // view still shows the page it left: that page is no longer the provider's.
    if (endedUrl.scheme().toLower() == QLatin1String("https") && !isAllowedPaymentPageUrl(endedUrl, m_settings)) {
        setPaymentLoadFailure(tr("支付宝付款页地址未通过安全校验，请重新创建订单。"));
        return;
    }
    const QUrl url = m_paymentPage->url();
    const QString scheme = url.scheme().toLower();
    // The provider's picture shown from a page of our own is a data page too.
    // A load that did not finish is not the form: when the dialog is reopened
    // at once, the closed dialog's blank page reports its abort while url()
    // already names the new form, and taking that for the form would submit
    // it before it exists and ignore its real arrival.
    if (ok && scheme == QLatin1String("data") && !m_paymentFormSubmitted && m_paymentDialog->isVisible()
        && !m_currentPaymentForm.isEmpty() && !m_paymentQr->property("paymentQrReady").toBool()) {
        onFormPageLoaded();
        return;
    }
    if (scheme != QLatin1String("https")) {
        // A failed load after the submit is not final: the cap timer still runs, and a later https
        // load can carry on.
        if (!ok && m_paymentFormSubmitted)
            m_paymentStatus->setText(tr("状态：正在等待支付宝安全付款页"));
        return;
    }
    if (!isAllowedPaymentPageUrl(url, m_settings)) {
        setPaymentLoadFailure(tr("支付宝付款页地址未通过安全校验，请重新创建订单。"));
        return;
    }
    if (m_paymentSnapshotPending) {
        // Asked of the document this load replaced: its answer may never come.
        // It counts as a snapshot that found nothing.
        ++m_paymentSnapshotSequence;
        // Cleared before the call, because handlePaymentSnapshot schedules the next snapshot and a
        // pending one would block it. The generation stays, as the attempt goes on; the raised
        // sequence alone drops the old answer.
        m_paymentSnapshotPending = false;
        handlePaymentSnapshot({});
        // If that was the last snapshot allowed, the call has failed the attempt and stopped this
        // timer. Going on would cover the failure text with a loading status.
        if (!m_extractionTimer->isActive())
            return;
    }
    m_paymentStatus->setText(ok ? tr("状态：正在提取支付宝二维码") : tr("状态：付款页加载不完整，继续提取二维码"));
    m_paymentHint->setText(tr("正在读取支付宝页面中的二维码数据，请稍等。"));
    schedulePaymentPageScrape();
}

// Ends the attempt and shows the reason. It does nothing for a closed dialog or an order without a
// form, so late reports cannot overwrite those. The form is kept, which lets the regenerate button
// try again.
void MemberServicePage::setPaymentLoadFailure(const QString &message)
{
    if (!m_paymentDialog || !m_paymentDialog->isVisible() || m_currentPaymentForm.isEmpty())
        return;
    endPaymentExtraction();
    m_paymentPage->triggerAction(QWebEnginePage::Stop);
    m_paymentView->hide();
    setQrAreaText(tr("支付宝二维码生成失败\n请点击下方按钮重试"));
    m_paymentQr->show();
    m_paymentStatus->setText(tr("状态：二维码生成失败"));
    m_paymentHint->setText(message);
    m_confirmButton->setEnabled(false);
}

void MemberServicePage::onPaymentDialogFinished()
{
    newPaymentAttempt();
    m_currentOrderId.clear();
    m_currentPaymentForm.clear();
    m_currentPaymentActionUrl.clear();
    m_localTestPayment = false;
    // Replaces the provider's document, since the dialog and its page live on for the next order.
    // The stop in newPaymentAttempt comes earlier, so it cannot abort this load.
    m_paymentPage->load(QUrl(QStringLiteral("about:blank")));
    m_paymentView->hide();
    setQrAreaText(QString());
    m_paymentQr->show();
}

// Only asks for confirmation and changes nothing itself; the outcome is shown through
// setPaymentConfirmed or setPaymentConfirmationError. Without a current order the click is
// ignored.
void MemberServicePage::confirmPayment()
{
    if (!m_currentOrderId.isEmpty())
        Q_EMIT paymentConfirmationRequested(m_currentOrderId);
}

void MemberServicePage::setPaymentConfirming(bool busy)
{
    ensurePaymentDialog();
    if (busy) {
        m_confirmButton->setEnabled(false);
        m_confirmButton->setText(tr("正在确认..."));
        m_paymentStatus->setText(tr("状态：正在确认"));
    } else {
        m_confirmButton->setEnabled(true);
        m_confirmButton->setText(confirmButtonText());
    }
}

void MemberServicePage::setPaymentConfirmed(const CommerceOrder &, const QString &message)
{
    ensurePaymentDialog();
    m_paymentStatus->setText(tr("状态：已支付"));
    m_paymentHint->setText(message);
    m_confirmButton->setEnabled(false);
    // The page shows the message too, because accept() closes the dialog at once. accept() also
    // emits finished, so onPaymentDialogFinished runs its cleanup here.
    showMessage(message, false);
    m_paymentDialog->accept();
    m_currentOrderId.clear();
}

// Leaves the dialog open and the order id in place, so the user can confirm the same order again.
void MemberServicePage::setPaymentConfirmationError(const QString &message)
{
    ensurePaymentDialog();
    m_paymentStatus->setText(tr("状态：待确认"));
    m_paymentHint->setText(message);
    m_confirmButton->setEnabled(true);
    showMessage(message, true);
}

// Ends the attempt and shows the failure, opening the dialog if needed. With the form cleared,
// setPaymentLoadFailure ignores what the browser still reports, and the regenerate button is
// hidden because nothing is left to load.
void MemberServicePage::setPurchaseError(const QString &message)
{
    showMessage(message, true);
    ensurePaymentDialog();
    endPaymentExtraction();
    m_paymentPage->triggerAction(QWebEnginePage::Stop);
    m_currentOrderId.clear();
    m_currentPaymentForm.clear();
    m_currentPaymentActionUrl.clear();
    m_paymentStatus->setText(tr("状态：生成失败"));
    setQrAreaText(tr("支付信息生成失败\n请关闭后重试"));
    m_paymentHint->setText(message);
    m_regenerateButton->hide();
    m_paymentView->hide();
    m_paymentQr->show();
    resizePaymentDialog();
    m_confirmButton->setEnabled(false);
    presentPaymentDialog();
}

} // namespace TelvoCommerce
