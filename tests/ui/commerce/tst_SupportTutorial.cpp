/*
 * Exercises the support page, the tutorial dialog and the shared style sheet as real widgets,
 * checking rendered pixels, label texts and the links handed to the desktop. Child widgets are
 * looked up by object name, so renaming one in the product breaks its test here. Link opening runs
 * through process-wide handlers: one set records links in a list that is emptied before each test,
 * and a failing handler replaces the https one for a single scope. The picture resource is
 * registered only while one page is being built, so the QR test without a picture does not depend
 * on test order.
 */
#include "UiCommerceTests.h"

#include "support/ui/UiTestSupport.h"
#include "ui/commerce/CommerceStyleSheet.h"
#include "ui/commerce/SupportPage.h"
#include "ui/commerce/TutorialDialog.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QResource>
#include <QTest>
#include <QVBoxLayout>

using namespace TelvoCommerce;

namespace {

// Opening any https link fails: the handler names a method that does not exist.
class FailingUrlHandler : public QObject
{
public:
    // QDesktopServices keeps one handler per scheme for the whole process, so this displaces the
    // recording https handler until the object is destroyed. openUrl() calls the handler by method
    // name and returns false when that call cannot be made.
    FailingUrlHandler() { QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "noSuchMethod"); }
    // Without this, https links opened later in the run would no longer reach the list behind
    // openedUrls().
    ~FailingUrlHandler() override { UiTest::installUrlHandlers(); }
};

BuildSettings testSettings()
{
    BuildSettings settings = BuildSettings::defaults();
    settings.productWebSite = QUrl(QStringLiteral("https://docs.example.org"));
    // The non-ASCII id makes the encoding matter: toEncoded() turns it into id=%E6%B5%8B%E8%AF%95,
    // and that is the text the drawn QR code has to contain.
    settings.customerServiceUrl = QUrl(QStringLiteral("https://chat.example.org/kf?id=测试"));
    return settings;
}

// Samples a widget's fill colour, not its true middle: six pixels in from the left at half the
// height, for example (6, 15) on the 200x30 banner. That is past a thin border and, in a wide
// button, left of the centred text.
QRgb centre(QWidget *widget)
{
    const QImage image = widget->grab().toImage();
    return image.pixel(6, image.height() / 2);
}

class SupportAndTutorialTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QTest calls this before each test function and each data row, so comparisons with
    // openedUrls() see just the links of the current run.
    void init() { UiTest::clearOpenedUrls(); }

    void styleSheetPaintsStatesAndReachesDialogs_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QRgb>("colour");
        // The empty state means the property is not set at all, so this row checks the colour the
        // banner has without a connectionState.
        QTest::newRow("offline") << QString() << qRgb(0xb4, 0x23, 0x18);
        QTest::newRow("degraded") << QStringLiteral("degraded") << qRgb(0xb7, 0x6e, 0x00);
        QTest::newRow("reconnecting") << QStringLiteral("reconnecting") << qRgb(0xb7, 0x6e, 0x00);
        QTest::newRow("recovered") << QStringLiteral("recovered") << qRgb(0x08, 0x78, 0x6a);
    }
    void styleSheetPaintsStatesAndReachesDialogs()
    {
        QFETCH(QString, state);
        QFETCH(QRgb, colour);
        QWidget shell;
        shell.setObjectName(QStringLiteral("commerceShell"));
        shell.setStyleSheet(commerceStyleSheet());
        auto *layout = new QVBoxLayout(&shell);
        auto *banner = new QFrame(&shell);
        banner->setObjectName(QStringLiteral("commerceBackendConnectionBanner"));
        banner->setFixedSize(200, 30);
        // The property is set before the widget is shown because Qt evaluates property selectors
        // when it polishes the widget; a later change would need a re-polish to take effect.
        if (!state.isEmpty())
            banner->setProperty("connectionState", state);
        auto *primary = new QPushButton(QStringLiteral("确认"), &shell);
        primary->setProperty("commercePrimary", true);
        primary->setFixedWidth(160);
        auto *plan = new QFrame(&shell);
        plan->setProperty("commercePlan", true);
        plan->setProperty("commerceSelected", true);
        plan->setFixedSize(120, 60);
        layout->addWidget(banner);
        layout->addWidget(primary);
        layout->addWidget(plan);
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));

        // Building a QColor from a QRgb drops the alpha, so just red, green and blue are compared.
        QCOMPARE(QColor(centre(banner)), QColor(colour));
        QCOMPARE(QColor(centre(primary)), QColor(0x46, 0x55, 0xc9));
        const QImage planImage = plan->grab().toImage();
        // On the 120x60 frame (60, 30) is the middle and shows the fill, while (0, 30) in the next
        // check is the outermost left column and shows the border of a selected plan.
        QCOMPARE(QColor(planImage.pixel(60, 30)), QColor(0xee, 0xec, 0xff));
        QCOMPARE(QColor(planImage.pixel(0, 30)), QColor(0x4c, 0x55, 0xc9));

        // A dialog created as a child of the shell takes the shell's rules.
        TutorialDialog tutorial(testSettings(), &shell);
        tutorial.show();
        auto *open = tutorial.findChild<QPushButton *>(QStringLiteral("commerceTutorialOpen"));
        QVERIFY(open);
        QCOMPARE(QColor(centre(open)), QColor(0x46, 0x55, 0xc9));
    }

    void supportPageShowsTheStoredPicture()
    {
        QVERIFY(QResource::registerResource(QStringLiteral(ZVK_SUPPORT_QR_RCC)));
        SupportPage page(testSettings());
        // Unregistered as soon as the page exists: the constructor is the only time the picture
        // can be read, and the checks below look at the pixmap the label already holds.
        QResource::unregisterResource(QStringLiteral(ZVK_SUPPORT_QR_RCC));
        auto *qr = page.findChild<QLabel *>(QStringLiteral("commerceSupportQrImage"));
        QVERIFY(qr);
        QCOMPARE(qr->pixmap().size(), QSize(220, 220));
        QCOMPARE(qr->size(), QSize(220, 220));
        QCOMPARE(qr->toolTip(), QStringLiteral("微信扫码咨询客服"));
    }

    void supportPageDrawsTheContactLinkWithoutPicture()
    {
        // Decoding the drawn code relies on an external program, so a machine without it skips the
        // test instead of failing.
        if (!zbarAvailable())
            QSKIP("zbarimg (zbar-tools) is not installed: scripts/install-deps");
        const BuildSettings settings = testSettings();
        SupportPage page(settings);
        auto *qr = page.findChild<QLabel *>(QStringLiteral("commerceSupportQrImage"));
        QVERIFY(qr);
        QCOMPARE(qr->pixmap().width(), 220);
        // The encoded URL is pure ASCII, which makes the Latin-1 conversion lossless.
        QCOMPARE(decodeQr(qr->pixmap().toImage()), QString::fromLatin1(settings.customerServiceUrl.toEncoded()));
    }

    void contactButtonOpensTheChatOrWarns()
    {
        const BuildSettings settings = testSettings();
        SupportPage page(settings);
        auto *contact = page.findChild<QPushButton *>(QStringLiteral("commerceSupportContact"));
        QVERIFY(contact);
        QCOMPARE(contact->property("commerceSupportContact").toBool(), true);
        contact->click();
        // Comparing the whole list also proves that one click opens one link, not two.
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{settings.customerServiceUrl});

        FailingUrlHandler failing;
        UiTest::ModalAnswerer answerer;
        // Set up before the click because click() runs the button's slot synchronously, and a
        // modal warning would hold the test inside that call.
        answerer.answer(QString());
        contact->click();
        QCOMPARE(answerer.records().size(), 1);
        QCOMPARE(answerer.records().first().title, QStringLiteral("智能客服"));
        QCOMPARE(answerer.records().first().text, QStringLiteral("无法打开客服页面，请使用微信扫描二维码。"));
        QVERIFY(answerer.failures().isEmpty());
    }

    void tutorialOpensOrTurnsRed()
    {
        QWidget shell;
        shell.setObjectName(QStringLiteral("commerceShell"));
        shell.setStyleSheet(commerceStyleSheet());
        TutorialDialog dialog(testSettings(), &shell);
        auto *url = dialog.findChild<QLabel *>(QStringLiteral("commerceTutorialUrl"));
        auto *open = dialog.findChild<QPushButton *>(QStringLiteral("commerceTutorialOpen"));
        QVERIFY(url && open);
        // The label shows the bare host, while the link opened below adds the https scheme and
        // /faq.html.
        QCOMPARE(url->text(), QStringLiteral("docs.example.org"));

        dialog.show();
        open->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl(QStringLiteral("https://docs.example.org/faq.html"))});

        {
            FailingUrlHandler failing;
            // Clears the Accepted result left by the first, successful click before the same
            // dialog is used again.
            dialog.setResult(0);
            dialog.show();
            open->click();
            QVERIFY(dialog.isVisible());
        }
        QCOMPARE(url->text(), QStringLiteral("无法打开教程，请稍后重试。"));
        QCOMPARE(url->palette().color(url->foregroundRole()), QColor(0xb4, 0x23, 0x18));
        // Hiding and showing the dialog must not reset the failure text or its colour, so both are
        // checked a second time.
        dialog.hide();
        dialog.show();
        QCOMPARE(url->text(), QStringLiteral("无法打开教程，请稍后重试。"));
        QCOMPARE(url->palette().color(url->foregroundRole()), QColor(0xb4, 0x23, 0x18));
    }

    void staticLinksAreTheBuildDefaults()
    {
        // The static functions take no settings, so they are compared with the defaults and not
        // with testSettings().
        QCOMPARE(SupportPage::contactUrl(), BuildSettings::defaults().customerServiceUrl);
        QCOMPARE(TutorialDialog::tutorialUrl(), QUrl(QStringLiteral("https://www.example.com/faq.html")));
    }
};

} // namespace

// Returning the base type lets other files create the test although its class is in an unnamed
// namespace.
std::unique_ptr<QObject> makeSupportAndTutorialTest() { return std::make_unique<SupportAndTutorialTest>(); }

#include "tst_SupportTutorial.moc"
