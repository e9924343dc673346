/*
 * Builds two widgets that hand the user over to the system browser: a support page with a QR code
 * and a chat button, and a modal dialog that leads to the tutorial. Each constructor takes its
 * link from the BuildSettings it is given and keeps it in a member, which the click handler later
 * passes to QDesktopServices. The static accessors read BuildSettings::defaults() instead, so they
 * can differ from what an instance built with other settings opens. A failed opening is reported
 * on screen, by a message box on the page and in the host label of the dialog.
 */
#include "ui/commerce/SupportPage.h"

#include "ui/commerce/CommerceWidgets.h"
#include "ui/commerce/PaymentQrCode.h"
#include "ui/commerce/TutorialDialog.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace TelvoCommerce {

namespace {

const QString kTutorialPath = QStringLiteral("/faq.html");
// Width the QR picture is scaled to. It has to fit qrPanel: 278 less two margins of 18 leaves 242,
// so 220 fits with 11 to spare on either side.
constexpr int kQrWidth = 220;

QLabel *namedLabel(const QString &text, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    // Without this, Qt guesses the format from the content, and a text that looks like markup
    // would be rendered instead of shown literally.
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

SupportPage::SupportPage(const BuildSettings &settings, QWidget *parent)
    : QWidget(parent)
    , m_contactUrl(settings.customerServiceUrl)
{
    setObjectName(QStringLiteral("commerceSupportPage"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground, true);
    auto *pageLayout = new QVBoxLayout(this);
    pageLayout->setContentsMargins(32, 30, 32, 30);
    pageLayout->setSpacing(0);

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("commerceSupportCard"));
    card->setProperty("commerceCard", true);
    card->setMinimumSize(880, 360);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *cardLayout = new QHBoxLayout(card);
    cardLayout->setContentsMargins(36, 34, 36, 34);
    cardLayout->setSpacing(34);

    auto *textColumn = new QVBoxLayout;
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(12);
    // This stretch and the equal one after the description share the spare height, which centres
    // the three texts vertically.
    textColumn->addStretch(1);
    textColumn->addWidget(namedLabel(tr("在线支持"), QStringLiteral("commerceSupportEyebrow"), card));
    textColumn->addWidget(namedLabel(tr("智能客服"), QStringLiteral("commerceSupportHeading"), card));
    QLabel *description = namedLabel(tr("遇到账号、计费、充值或翻译任务问题时，可以直接联系泰沃客服。") + QLatin1Char('\n')
                                         + tr("建议附带错误提示、文件类型和任务时间，方便更快定位。"),
                                     QStringLiteral("commerceSupportDescription"), card);
    description->setWordWrap(true);
    textColumn->addWidget(description);
    textColumn->addStretch(1);
    cardLayout->addLayout(textColumn, 1);

    auto *qrPanel = new QFrame(card);
    qrPanel->setObjectName(QStringLiteral("commerceSupportQrPanel"));
    qrPanel->setFixedWidth(278);
    auto *qrLayout = new QVBoxLayout(qrPanel);
    qrLayout->setContentsMargins(18, 18, 18, 18);
    qrLayout->setSpacing(14);
    qrLayout->setAlignment(Qt::AlignCenter);

    auto *qrLabel = new QLabel(qrPanel);
    qrLabel->setObjectName(QStringLiteral("commerceSupportQrImage"));
    qrLabel->setAlignment(Qt::AlignCenter);
    qrLabel->setToolTip(tr("微信扫码咨询客服"));
    // A missing or undecodable resource yields a null image rather than an error, so the isNull()
    // test below covers both cases.
    QImage picture(QStringLiteral(":/support/customer_service_qr.jpg"));
    if (picture.isNull()) {
        // The maker's picture is not shipped: draw the chat link instead.
        const PaymentQrResult drawn = PaymentQrCode::render(m_contactUrl, 224);
        // If drawing fails as well, picture stays null, the label is left without a pixmap, and
        // the button below remains the way to the chat.
        if (!drawn.image.isNull())
            picture = drawn.image;
    }
    if (!picture.isNull()) {
        // The height follows the width, so a 440 by 660 picture becomes 220 by 330. Shipped and
        // drawn pictures both pass through here and end up equally wide.
        const QPixmap scaled = QPixmap::fromImage(picture.scaledToWidth(kQrWidth, Qt::SmoothTransformation));
        qrLabel->setPixmap(scaled);
        // Pinned to the pixmap's own size, so the layout neither stretches the label nor cuts off
        // the edge of the code.
        qrLabel->setFixedSize(scaled.size());
    }
    qrLayout->addWidget(qrLabel, 0, Qt::AlignCenter);

    QPushButton *contact = secondaryCompactButton(tr("点击联系客服"), qrPanel);
    contact->setObjectName(QStringLiteral("commerceSupportContact"));
    contact->setProperty("commerceSupportContact", true);
    connect(contact, &QPushButton::clicked, this, &SupportPage::openContact);
    qrLayout->addWidget(contact, 0, Qt::AlignCenter);
    cardLayout->addWidget(qrPanel);

    pageLayout->addWidget(card, 0, Qt::AlignTop);
    pageLayout->addStretch(1);
}

QUrl SupportPage::contactUrl()
{
    return BuildSettings::defaults().customerServiceUrl;
}

void SupportPage::openContact()
{
    // True means only that the system accepted the request; whether the page then loads is not
    // known here.
    if (QDesktopServices::openUrl(m_contactUrl))
        return;
    QMessageBox::warning(this, tr("智能客服"), tr("无法打开客服页面，请使用微信扫描二维码。"), QMessageBox::Ok);
}

TutorialDialog::TutorialDialog(const BuildSettings &settings, QWidget *parent)
    : QDialog(parent)
    , m_tutorialUrl(settings.productPage(kTutorialPath))
{
    setObjectName(QStringLiteral("commerceTutorialDialog"));
    setWindowTitle(tr("TelvoCAD 新手引导"));
    setModal(true);
    setMinimumWidth(520);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 26, 28, 24);
    layout->setSpacing(16);

    layout->addWidget(namedLabel(tr("官方教程"), QStringLiteral("commerceTutorialKicker"), this));
    layout->addWidget(namedLabel(tr("TelvoCAD 新手引导"), QStringLiteral("commerceTutorialTitle"), this));
    QLabel *description = namedLabel(tr("将打开 TelvoCAD 官方教程页面，帮助你快速完成安装、配置和翻译流程。"),
                                     QStringLiteral("commerceTutorialDescription"), this);
    description->setWordWrap(true);
    layout->addWidget(description);

    auto *body = new QFrame(this);
    body->setObjectName(QStringLiteral("commerceTutorialBody"));
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(16, 13, 16, 13);
    bodyLayout->setSpacing(4);
    bodyLayout->addWidget(namedLabel(tr("即将打开系统默认浏览器"), QStringLiteral("commerceTutorialBodyTitle"), body));
    // Shows just the host, not the full tutorial address. The label is kept in a member because
    // openTutorial() reuses it for its failure text.
    m_urlLabel = namedLabel(settings.productWebSite.host(), QStringLiteral("commerceTutorialUrl"), body);
    bodyLayout->addWidget(m_urlLabel);
    layout->addWidget(body);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *cancel = secondaryCompactButton(tr("取消"), this);
    cancel->setObjectName(QStringLiteral("commerceTutorialCancel"));
    QPushButton *open = primaryCompactButton(tr("打开教程"), this);
    open->setObjectName(QStringLiteral("commerceTutorialOpen"));
    buttons->addWidget(cancel);
    buttons->addWidget(open);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(open, &QPushButton::clicked, this, &TutorialDialog::openTutorial);
}

QUrl TutorialDialog::tutorialUrl()
{
    return BuildSettings::defaults().productPage(kTutorialPath);
}

void TutorialDialog::openTutorial()
{
    // The dialog closes only once the browser request was accepted; after a failure it stays open
    // and the button can be pressed again.
    if (QDesktopServices::openUrl(m_tutorialUrl)) {
        accept();
        return;
    }
    m_urlLabel->setText(tr("无法打开教程，请稍后重试。"));
    m_urlLabel->setProperty("commerceError", true);
    // Style sheet rules that select on a dynamic property are evaluated when a widget is polished,
    // so setting commerceError alone would not change the label's look.
    m_urlLabel->style()->unpolish(m_urlLabel);
    m_urlLabel->style()->polish(m_urlLabel);
}

} // namespace TelvoCommerce
