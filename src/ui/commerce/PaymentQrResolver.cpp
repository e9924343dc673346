// The payment page QR resolver: snapshots of the provider's cashier page,
// taken on a fixed schedule until one holds a canvas, an image of the
// provider or a payment link to draw.

#include "ui/commerce/PaymentQrResolver.h"

#include "commerce/backend/CommerceBillingReaders.h"

#include "ui/commerce/EmbeddedPaymentPage.h"
#include "ui/commerce/MemberServicePage.h"
#include "ui/commerce/PaymentQrCode.h"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QWebEngineView>

namespace TelvoCommerce {

namespace {

// Counted in m_paymentScrapeAttempts, which also includes snapshots lost to a page change.
constexpr int kMaxSnapshots = 18;
constexpr int kFastSnapshots = 3;
// Checked before the pattern match and the decoding; as base64 this is about 1.1 MB of picture
// data.
constexpr qsizetype kMaxDataUrlChars = 1500000;

// Gathers candidates from the top document and returns a plain object, which arrives as a
// QVariantMap. It takes the first canvas of at least 120 by 120, the first image whose address or
// names contain a payment word (or else one of that size), and the first matching link. A canvas
// the browser refuses to export gives an empty string. The word tests are broad, so
// handlePaymentSnapshot checks each address again.
const char kSnapshotScript[] = R"JS((() => {
  const body = document.body;
  const text = body ? (body.innerText || '') : '';
  const fieldText = Array.from(document.querySelectorAll('input, textarea'))
    .map((el) => [el.name || '', el.id || '', el.value || ''].join('=')).join('\n');
  const scriptText = Array.from(document.scripts).map((s) => s.textContent || '').join('\n').slice(0, 20000);
  const combined = [text, fieldText, scriptText, String(location.href)].join('\n');
  let amount = '';
  const currency = combined.match(/(?:¥|￥)\s*([0-9]+(?:\.[0-9]{1,2})?)/);
  if (currency) {
    amount = currency[1];
  } else {
    const labelled = combined.match(/(?:金额|应付|实付|付款|total_amount|totalAmount|pay_amount|payAmount|amount|money)[:：=\\'"\s]*([0-9]+(?:\.[0-9]{1,2})?)/i);
    if (labelled) amount = labelled[1];
  }
  const images = Array.from(document.images).map((img) => ({
    src: img.currentSrc || img.src || '',
    width: img.naturalWidth || img.width || 0,
    height: img.naturalHeight || img.height || 0,
    alt: img.alt || '',
    className: typeof img.className === 'string' ? img.className : '',
    id: img.id || ''
  })).filter((img) => img.src);
  const qrWords = /qr|qrcode|barcode|code|pay|alipay/i;
  let likely = images.find((img) => qrWords.test([img.src, img.alt, img.className, img.id].join(' ')));
  if (!likely) likely = images.find((img) => img.width >= 120 && img.height >= 120);
  let imageDataUrl = '';
  const canvas = Array.from(document.querySelectorAll('canvas')).find((c) => c.width >= 120 && c.height >= 120);
  if (canvas) {
    try { imageDataUrl = canvas.toDataURL('image/png'); } catch (e) { imageDataUrl = ''; }
  }
  let qrUrl = '';
  const link = Array.from(document.querySelectorAll('a[href]')).find((a) =>
    /^(https?|alipay):\/\//i.test(a.href) && /qr|qrcode|pay|alipay/i.test(a.href));
  if (link) qrUrl = link.href;
  return {
    href: String(location.href),
    title: document.title || '',
    amount: amount,
    imageUrl: likely ? likely.src : '',
    imageDataUrl: imageDataUrl,
    qrUrl: qrUrl,
    textSnippet: text.slice(0, 500)
  };
})())JS";

} // namespace

QString paymentResolverSnapshotScript()
{
    // UTF-8 source: the currency signs and Chinese words reach the page as written.
    return QString::fromUtf8(kSnapshotScript);
}

// Decides which links found on the page may be drawn as a code. An alipay link passes by its
// scheme alone, while an https link must also match the configured host. Addresses with user info
// are refused, as are http links, which the script does collect.
bool isResolvedPaymentQrUrlAllowed(const QUrl &url, const BuildSettings &settings)
{
    if (!url.isValid() || url.isEmpty() || url.isRelative() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("alipay"))
        return true;
    if (scheme != QLatin1String("https"))
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    return !host.isEmpty() && paymentHostMatches(host, settings.paymentQrHost);
}

bool MemberServicePage::paymentResolverActive() const
{
    return m_paymentDialog && m_paymentDialog->isVisible() && !m_currentPaymentForm.isEmpty();
}

// May be called from several places for the same page: a running timer, a pending answer or a
// finished code turns the call into a no-op, so snapshots do not overlap. Attempts 0, 1 and 2 wait
// firstSnapshotMs, and from 3 on laterSnapshotMs.
void MemberServicePage::schedulePaymentPageScrape()
{
    if (!paymentResolverActive() || m_snapshotTimer->isActive() || m_paymentSnapshotPending
        || m_paymentQr->property("paymentQrReady").toBool())
        return;
    m_snapshotTimer->start(m_paymentScrapeAttempts < kFastSnapshots ? m_timings.firstSnapshotMs
                                                                    : m_timings.laterSnapshotMs);
}

// Asks the page for one snapshot and handles the answer later. The generation drops answers from
// an ended attempt; the sequence drops those from a document replaced within the same attempt.
void MemberServicePage::scrapeCurrentPaymentPage()
{
    if (!paymentResolverActive() || m_paymentQr->property("paymentQrReady").toBool() || !m_paymentPage)
        return;
    const QPointer<Internal::EmbeddedPaymentPage> page = m_paymentPage;
    const int generation = m_paymentGeneration;
    const int sequence = ++m_paymentSnapshotSequence;
    m_paymentSnapshotPending = true;
    page->runJavaScript(paymentResolverSnapshotScript(),
                        [self = QPointer<MemberServicePage>(this), page, generation, sequence](const QVariant &result) {
                            if (!self || !page || generation != self->m_paymentGeneration
                                || sequence != self->m_paymentSnapshotSequence
                                || !self->m_paymentDialog || !self->m_paymentDialog->isVisible())
                                return;
                            // Dropped answers leave this flag alone, because by then it may belong
                            // to a newer snapshot.
                            self->m_paymentSnapshotPending = false;
                            self->handlePaymentSnapshot(result.toMap());
                        });
}

// Tries the canvas picture, then the image address, then the link, and stops at the first that
// works. An empty map, as passed by onPaymentLoadFinished, finds nothing and just uses up one
// attempt.
void MemberServicePage::handlePaymentSnapshot(const QVariantMap &snapshot)
{
    ++m_paymentScrapeAttempts;

    const QString dataUrl = snapshot.value(QStringLiteral("imageDataUrl")).toString().trimmed();
    if (!dataUrl.isEmpty() && dataUrl.size() <= kMaxDataUrlChars) {
        static const QRegularExpression pattern(
            QStringLiteral("^data:image/(?:png|jpeg|jpg|webp|gif);base64,([A-Za-z0-9+/=\\r\\n]+)$"),
            QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch match = pattern.match(dataUrl);
        if (match.hasMatch()) {
            // Data that does not decode to a picture falls through to the image address and the
            // link.
            const QImage image = QImage::fromData(QByteArray::fromBase64(match.capturedView(1).toLatin1()));
            if (!image.isNull()) {
                showResolvedPaymentQr(image, 0);
                return;
            }
        }
    }

    const QUrl imageUrl(snapshot.value(QStringLiteral("imageUrl")).toString().trimmed());
    if (imageUrl.scheme().toLower() == QLatin1String("https") && isAllowedPaymentPageUrl(imageUrl, m_settings)
        && showResolvedPaymentImage(imageUrl))
        return;

    const QString qrText = snapshot.value(QStringLiteral("qrUrl")).toString().trimmed();
    const QUrl qrUrl(qrText);
    if (!qrText.isEmpty() && isResolvedPaymentQrUrlAllowed(qrUrl, m_settings)) {
        const PaymentQrResult qr = PaymentQrCode::render(qrUrl, 260);
        // An allowed link that cannot be drawn ends the attempt at once instead of waiting for
        // another snapshot.
        if (qr.image.isNull())
            setPaymentLoadFailure(qr.error);
        else
            showResolvedPaymentQr(qr.image, qr.moduleCount);
        return;
    }

    // After the 17th empty snapshot one more is scheduled; the 18th ends in failure.
    if (m_paymentScrapeAttempts < kMaxSnapshots) {
        m_paymentStatus->setText(tr("状态：正在提取支付宝二维码（%1/%2）").arg(m_paymentScrapeAttempts).arg(kMaxSnapshots));
        schedulePaymentPageScrape();
    } else {
        setPaymentLoadFailure(tr("未能从支付宝付款页提取二维码数据，请重新生成。"));
    }
}

// Ends the attempt with a picture in the label. moduleCount is 0 for a picture taken from the
// page, whose symbol size is not known.
void MemberServicePage::showResolvedPaymentQr(const QImage &image, int moduleCount)
{
    if (image.isNull() || !m_paymentDialog)
        return;
    endPaymentExtraction();
    m_paymentPage->triggerAction(QWebEnginePage::Stop);
    m_paymentView->hide();
    m_paymentQr->setText(QString());
    // Scales to fit 260 by 260 without distortion: a 400 by 200 picture becomes 260 by 130.
    m_paymentQr->setPixmap(
        QPixmap::fromImage(image.scaled(260, 260, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    markQrArea(false, true, moduleCount);
    m_paymentQr->show();
    m_paymentStatus->setText(tr("状态：等待支付"));
    m_paymentHint->setText(tr("请使用支付宝扫码，完成支付后点击“我已完成支付”。"));
    m_confirmButton->setEnabled(true);
}

// Shows the provider's image in the browser view itself, inside a small page built here, instead
// of the label. Returning false lets handlePaymentSnapshot go on to the link.
bool MemberServicePage::showResolvedPaymentImage(const QUrl &url)
{
    if (!m_paymentDialog || url.scheme().toLower() != QLatin1String("https") || !isAllowedPaymentPageUrl(url, m_settings))
        return false;
    endPaymentExtraction();
    m_paymentPage->triggerAction(QWebEnginePage::Stop);
    m_paymentQr->hide();
    // Marked ready before the new page loads, so its load reports do not change the status. The
    // label is hidden, and its empty-state look is kept as it was.
    markQrArea(m_paymentQr->property("commerceEmptyState").toBool(), true, 0);
    m_paymentView->show();
    resizePaymentDialog();
    QString origin = url.scheme() + QStringLiteral("://") + url.host(QUrl::FullyDecoded);
    if (url.port() > 0)
        origin += QLatin1Char(':') + QString::number(url.port());
    // The policy allows images from that one origin and no scripts. All three values go into a
    // single arg call, so percent escapes in the address, such as %20, are not taken for place
    // markers.
    const QString html =
        QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\">"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src %1; "
                       "style-src 'unsafe-inline'\"><style>html,body{margin:0;width:100%;height:100%;display:flex;"
                       "align-items:center;justify-content:center;background:white}"
                       "img{max-width:260px;max-height:260px}</style></head>"
                       "<body><img src=\"%2\" alt=\"%3\"></body></html>")
            .arg(origin.toHtmlEscaped(), url.toString(QUrl::FullyEncoded).toHtmlEscaped(), tr("支付宝付款二维码"));
    m_paymentPage->setHtml(html, QUrl());
    m_paymentStatus->setText(tr("状态：等待支付"));
    m_paymentHint->setText(tr("请使用支付宝扫码，完成支付后点击“我已完成支付”。"));
    m_confirmButton->setEnabled(true);
    return true;
}

} // namespace TelvoCommerce
