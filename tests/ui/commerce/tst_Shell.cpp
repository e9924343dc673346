// The account shell on its own: pages, identity, banner, navigation, sign-in
// results and the privacy link.

#include "ShellTests.h"
#include "UiCommerceTests.h"

#include "support/EventWait.h"
#include "support/ui/UiTestSupport.h"
#include "ui/commerce/AuthDialog.h"
#include "ui/commerce/CommerceShell.h"
#include "ui/commerce/TutorialDialog.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

using namespace TelvoCommerce;

namespace {

// Drives a CommerceShell directly, without a coordinator or backend, and checks what it shows and
// emits. State goes in through calls such as setAccountState, setBackendConnectionState and
// reportAuthResult, or through clicks; results are read from child widgets found by object name,
// from recorded signals and from currentPage. The identity and banner tests are table-driven, each
// fed by its _data slot. Each test builds its own shell, but the URL handlers and the list of
// opened URLs are shared by the whole process, so the privacy tests clear or restore them.
AccountViewState signedIn(const QString &username, const QString &nickname, qint64 points)
{
    AccountViewState state;
    state.authenticated = true;
    state.username = username;
    state.nickname = nickname;
    state.balancePoints = points;
    return state;
}

// The result of the lookup is dereferenced at once, so name has to be the object name of a QLabel
// below root.
QString labelText(QObject *root, const char *name)
{
    return CommerceUiTest::child<QLabel>(root, name)->text();
}

} // namespace

// Qt Test runs the private slots in the order declared here and pairs a slot such as bannerStates
// with bannerStates_data by name.
class ShellTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void workspacesReplaceThePlaceholder();
    void identityTexts_data();
    void identityTexts();
    void bannerStates_data();
    void bannerStates();
    void recoveredBannerHidesUnlessLaterUpdate();
    void navigationSignalsAndPages();
    void navigationIconsByPixel();
    void signInResults();
    void privacyLinkOpensProductPage();
    void privacyLinkWarnsWhenOpeningFails();
};

// A workspace takes over a fixed slot of the stack: translation at index 2, glossary at 5. The
// shell disposes of its own placeholder, but a workspace passed in still belongs to the caller,
// even after another one replaces it.
void ShellTest::workspacesReplaceThePlaceholder()
{
    CommerceShell shell;
    QCOMPARE(shell.currentPage(), CommerceShell::Page::Translation);
    QWidget *current = shell.pageStack()->currentWidget();
    QVERIFY(current->findChild<QLabel *>());
    QCOMPARE(current->findChild<QLabel *>()->text(), QStringLiteral("正在接入现有翻译工作区..."));
    // A QPointer turns null when its widget is destroyed, so the deletion can be watched without
    // touching a dangling pointer.
    QPointer<QWidget> placeholder(current);

    // The workspaces are declared after shell and so are deleted before it. If the shell went
    // first, its stack would delete them as children and the unique_ptrs would delete them a
    // second time.
    auto first = std::make_unique<QWidget>();
    shell.setTranslationWorkspace(first.get());
    QCOMPARE(shell.pageStack()->currentWidget(), first.get());
    QCOMPARE(shell.pageStack()->indexOf(first.get()), 2);
    QTRY_VERIFY(placeholder.isNull()); // the placeholder is disposed of

    auto second = std::make_unique<QWidget>();
    QPointer<QWidget> firstGuard(first.get());
    shell.setTranslationWorkspace(second.get());
    QCOMPARE(shell.pageStack()->indexOf(second.get()), 2);
    QCOMPARE(shell.pageStack()->indexOf(first.get()), -1);
    // Runs any pending deleteLater now. Without this, the check below would pass even if the shell
    // had already scheduled the first workspace for deletion.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!firstGuard.isNull()); // the caller's widget is never deleted
    // Two replacements have happened by now, and the stack still holds six pages, indices 0 to 5:
    // a workspace is swapped in, not appended.
    QCOMPARE(shell.pageStack()->count(), 6);

    auto glossary = std::make_unique<QWidget>();
    shell.setGlossaryWorkspace(glossary.get());
    QCOMPARE(shell.pageStack()->indexOf(glossary.get()), 5);
    // Let the stack forget them before they go.
    shell.pageStack()->removeWidget(second.get());
    shell.pageStack()->removeWidget(glossary.get());
}

// The avatar is the upper-case first letter of the nickname, or of the username if there is no
// nickname, or 人 if both are empty or nobody is signed in. For example, "li" with nickname "zhang"
// gives Z and the name "zhang", while "li" alone gives L.
void ShellTest::identityTexts_data()
{
    QTest::addColumn<AccountViewState>("state");
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("status");

    QTest::newRow("signed out") << AccountViewState{} << "人" << "未登录" << "未登录"
                                << "● 在线  ·  未登录  ·  -- 点";
    QTest::newRow("username only") << signedIn("li", "", 1200) << "L" << "" << "li" << "● 在线  ·  li  ·  1200 点";
    QTest::newRow("nickname first") << signedIn("li", "zhang", 5) << "Z" << "" << "zhang"
                                    << "● 在线  ·  zhang  ·  5 点";
    // With no name at all the status keeps both separators around an empty text, and a signed-in
    // balance of 0 is printed as 0, not as the -- of the signed-out state.
    QTest::newRow("both empty") << signedIn("", "", 0) << "人" << "" << "" << "● 在线  ·    ·  0 点";
    AccountViewState restoring;
    // Busy without being authenticated changes the level and the status text, while the name still
    // reads 未登录.
    restoring.busy = true;
    QTest::newRow("signed out, busy") << restoring << "人" << "正在恢复账户" << "未登录"
                                      << "● 在线  ·  正在恢复账户  ·  -- 点";
}

void ShellTest::identityTexts()
{
    QFETCH(AccountViewState, state);
    CommerceShell shell;
    QSignalSpy changed(&shell, &CommerceShell::accountStateChanged);
    shell.setAccountState(state);
    // Exactly one signal is expected for each row, including the signed-out row, which passes a
    // default-constructed state.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<AccountViewState>(), state);
    QTEST(labelText(&shell, "commerceBrandAvatar"), "avatar");
    QTEST(labelText(&shell, "commerceIdentityLevel"), "level");
    QTEST(labelText(&shell, "commerceIdentityName"), "name");
    QTEST(CommerceUiTest::child<QPushButton>(&shell, "commerceAccountStatus")->text(), "status");
}

void ShellTest::bannerStates_data()
{
    // The state is held as an int so that a row can also carry 9, a value apart from the 0 to 5 of
    // the ordinary rows.
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QString>("property");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("retryEnabled");
    QTest::addColumn<bool>("retryVisible");

    // For rows with visible set to false, bannerStates returns before it reads the last four
    // columns, so their values there are only fillers.
    QTest::newRow("initial") << 0 << "" << false << "" << "" << false << false;
    QTest::newRow("connected") << 1 << "x" << false << "" << "" << false << false;
    QTest::newRow("reconnecting") << 2 << "" << true << "reconnecting" << "正在重新连接账户服务…" << false << true;
    QTest::newRow("offline") << 3 << "" << true << "offline" << "无法连接账户服务器，请检查网络" << true << true;
    QTest::newRow("degraded") << 4 << "" << true << "degraded" << "账户服务暂时繁忙，请稍后重试" << true << true;
    QTest::newRow("recovered") << 5 << "" << true << "recovered" << "账户服务连接已恢复" << false << false;
    // A value the shell does not know gets the offline look, with its default text and an enabled
    // retry button.
    QTest::newRow("unknown value") << 9 << "" << true << "offline" << "无法连接账户服务器，请检查网络" << true << true;
    // A non-empty message replaces only the default text; the connectionState property still
    // follows the state.
    QTest::newRow("message wins") << 3 << "网关超时" << true << "offline" << "网关超时" << true << true;
}

void ShellTest::bannerStates()
{
    QFETCH(int, state);
    QFETCH(bool, visible);
    CommerceShell shell;
    shell.resize(900, 600);
    shell.show();
    // Start from a shown banner so that the hidden states must hide it.
    shell.setBackendConnectionState(BackendConnectionState::Offline, QString());
    QFETCH(QString, message);
    shell.setBackendConnectionState(static_cast<BackendConnectionState>(state), message);
    auto *banner = CommerceUiTest::child<QFrame>(&shell, "commerceBackendConnectionBanner");
    auto *label = CommerceUiTest::child<QLabel>(&shell, "commerceOfflineBanner");
    auto *retry = CommerceUiTest::child<QPushButton>(&shell, "commerceBackendConnectionRetry");
    QCOMPARE(banner->isVisible(), visible);
    QCOMPARE(label->isVisible(), visible);
    if (!visible)
        return;
    QTEST(banner->property("connectionState").toString(), "property");
    QTEST(label->text(), "text");
    QTEST(retry->isEnabled(), "retryEnabled");
    QTEST(retry->isVisible(), "retryVisible");

    QSignalSpy retries(&shell, &CommerceShell::backendConnectionRetryRequested);
    // Reconnecting shows the retry button disabled and recovered hides it, so the click is tried
    // only in the rows where the button can be used, such as offline and degraded.
    if (retry->isVisible() && retry->isEnabled()) {
        QTest::mouseClick(retry, Qt::LeftButton);
        QCOMPARE(retries.count(), 1);
    }
}

// The first shell shows that a recovered banner hides by itself after a while. The second gets
// Reconnecting before that happens, and its banner has to stay up with the newer state.
void ShellTest::recoveredBannerHidesUnlessLaterUpdate()
{
    CommerceShell alone;
    CommerceShell followed;
    for (CommerceShell *shell : {&alone, &followed}) {
        shell->show();
        shell->setBackendConnectionState(BackendConnectionState::Recovered, QString());
    }
    followed.setBackendConnectionState(BackendConnectionState::Reconnecting, QString());
    auto *aloneBanner = CommerceUiTest::child<QFrame>(&alone, "commerceBackendConnectionBanner");
    auto *followedBanner = CommerceUiTest::child<QFrame>(&followed, "commerceBackendConnectionBanner");
    QTRY_VERIFY_WITH_TIMEOUT(!aloneBanner->isVisible(), TestSupport::kEventWaitMs);
    QVERIFY(followedBanner->isVisible());
    QCOMPARE(followedBanner->property("connectionState").toString(), QStringLiteral("reconnecting"));
}

void ShellTest::navigationSignalsAndPages()
{
    CommerceShell shell;
    shell.show();
    // All four signals write into one list, so the comparisons check their order as well as their
    // number: the request signal of a button has to come before pageChanged.
    QStringList order;
    connect(&shell, &CommerceShell::customerSupportRequested, &shell, [&] { order << "support"; });
    connect(&shell, &CommerceShell::glossaryRequested, &shell, [&] { order << "glossary"; });
    connect(&shell, &CommerceShell::tutorialRequested, &shell, [&] { order << "tutorial"; });
    connect(&shell, &CommerceShell::pageChanged, &shell,
            [&](CommerceShell::Page page) { order << QStringLiteral("page %1").arg(int(page)); });

    QTest::mouseClick(CommerceUiTest::child<QPushButton>(&shell, "commerceSupportNavigation"), Qt::LeftButton);
    QCOMPARE(order, QStringList({"support", "page 3"}));
    QCOMPARE(shell.currentPage(), CommerceShell::Page::Support);

    order.clear();
    QTest::mouseClick(CommerceUiTest::child<QPushButton>(&shell, "commerceGlossaryNavigation"), Qt::LeftButton);
    QCOMPARE(order, QStringList({"glossary", "page 5"}));

    order.clear();
    auto *tutorial = CommerceUiTest::child<QPushButton>(&shell, "commerceTutorialNavigation");
    // The tutorial button opens a dialog and is not a page. It must not take the checked mark from
    // the glossary button or emit pageChanged.
    QVERIFY(!tutorial->isCheckable());
    QTest::mouseClick(tutorial, Qt::LeftButton);
    QCOMPARE(order, QStringList({"tutorial"}));
    QCOMPARE(shell.currentPage(), CommerceShell::Page::Glossary);
    QVERIFY(CommerceUiTest::child<QPushButton>(&shell, "commerceGlossaryNavigation")->isChecked());
    // Polled, so the dialog may also open from the event loop after the click has returned.
    QTRY_VERIFY(shell.tutorialDialog()->isVisible());
    shell.tutorialDialog()->reject();

    order.clear();
    QTest::mouseClick(CommerceUiTest::child<QPushButton>(&shell, "commerceSettingsNavigation"), Qt::LeftButton);
    QTest::mouseClick(CommerceUiTest::child<QPushButton>(&shell, "commercePageNavigation1"), Qt::LeftButton);
    // MemberService is page 1, which the click before has already opened. The second "page 1" in
    // the list shows that pageChanged is emitted even when the page stays the same.
    shell.showPage(CommerceShell::Page::MemberService);
    QCOMPARE(order, QStringList({"page 4", "page 1", "page 1"}));
    QCOMPARE(CommerceUiTest::child<QLabel>(&shell, "commercePageTitle")->text(), QStringLiteral("会员服务"));

    QTest::mouseClick(CommerceUiTest::child<QPushButton>(&shell, "commerceIdentityButton"), Qt::LeftButton);
    QCOMPARE(shell.currentPage(), CommerceShell::Page::Account);
    QVERIFY(CommerceUiTest::child<QPushButton>(&shell, "commercePageNavigation0")->isChecked());
}

// Renders each of the seven icon kinds in three looks and samples single pixels: grey when idle,
// the accent colour when checked or active.
void ShellTest::navigationIconsByPixel()
{
    const QColor idle(QStringLiteral("#3f3f46"));
    const QColor accent(QStringLiteral("#4c55c9"));
    // A point inside each shape (logical coordinates) and one outside.
    const QList<QPointF> inside = {{10, 8}, {10, 10}, {10, 5}, {10, 12}, {4, 10}, {8, 12}, {10, 3}};
    for (int kind = 0; kind <= 6; ++kind) {
        const QIcon icon = CommerceShell::navigationIcon(kind);
        for (const auto &[mode, stateOn, color] :
             {std::tuple{QIcon::Normal, QIcon::Off, idle}, std::tuple{QIcon::Normal, QIcon::On, accent},
              std::tuple{QIcon::Active, QIcon::Off, accent}}) {
            // A logical size of 20 by 20 at a device pixel ratio of 2.0 gives an image of 40 by 40
            // pixels.
            const QPixmap pixmap = icon.pixmap(QSize(20, 20), 2.0, mode, stateOn);
            const QImage image = pixmap.toImage();
            QCOMPARE(image.size(), QSize(40, 40));
            // Logical points are doubled to reach image pixels; kind 0, for example, is sampled at
            // (20, 16) for its point (10, 8).
            const QPointF at = inside.at(kind) * 2;
            // rgb() leaves the alpha out, so this compares colour alone; the next check covers
            // transparency at the bottom left corner.
            QCOMPARE(image.pixelColor(at.toPoint()).rgb(), color.rgb());
            QCOMPARE(image.pixelColor(0, 39).alpha(), 0);
        }
    }
}

void ShellTest::signInResults()
{
    CommerceShell shell;
    shell.show();
    shell.openSignIn();
    QVERIFY(shell.isSignInVisible());
    shell.reportAuthResult(false, QStringLiteral("密码错误"));
    QVERIFY(shell.isSignInVisible());
    const auto labels = shell.signInDialog()->findChildren<QLabel *>();
    // The message label is found by its text among all labels of the dialog, and its style sheet
    // then has to contain the error colour.
    const auto shown = std::find_if(labels.cbegin(), labels.cend(),
                                    [](QLabel *l) { return l->text() == QStringLiteral("密码错误"); });
    QVERIFY(shown != labels.cend());
    QVERIFY((*shown)->styleSheet().contains(QStringLiteral("#b42318")));

    // A failed SMS request starts no countdown: the request button stays as it was.
    shell.reportSmsCodeResult(false, QStringLiteral("短信发送过于频繁"));
    const auto buttons = shell.signInDialog()->findChildren<QPushButton *>();
    // A countdown would show in a button text, either as something containing "s)" or as a text
    // ending in 秒, so no button may have one.
    QVERIFY(std::none_of(buttons.cbegin(), buttons.cend(),
                         [](QPushButton *b) { return b->text().contains(QLatin1String("s)")) || b->text().endsWith(QLatin1String("秒")); }));

    // Moves away from the account page first, so that ending up on Account can only come from the
    // successful sign-in.
    shell.showPage(CommerceShell::Page::Support);
    shell.reportAuthResult(true, QStringLiteral("登录成功"));
    QVERIFY(!shell.isSignInVisible());
    QCOMPARE(shell.currentPage(), CommerceShell::Page::Account);

    // A success that arrives with the dialog closed keeps the page.
    shell.showPage(CommerceShell::Page::Support);
    shell.reportAuthResult(true, QStringLiteral("登录成功"));
    QCOMPARE(shell.currentPage(), CommerceShell::Page::Support);
}

void ShellTest::privacyLinkOpensProductPage()
{
    BuildSettings settings = BuildSettings::defaults();
    // Replaces the default site, so the expected address proves that the shell builds the link
    // from the settings it was given.
    settings.productWebSite = QUrl(QStringLiteral("https://product.example.org"));
    CommerceShell shell(settings);
    // The list of opened URLs outlives a single test, so entries from earlier tests have to go
    // before the exact comparison below.
    UiTest::clearOpenedUrls();
    Q_EMIT shell.signInDialog()->privacyPolicyRequested();
    Q_EMIT shell.signInDialog()->userAgreementRequested();
    // Both links lead to the same page: the user agreement signal opens privacy.html too, hence
    // the same URL twice.
    const QUrl expected(QStringLiteral("https://product.example.org/privacy.html"));
    QCOMPARE(UiTest::openedUrls(), QList<QUrl>({expected, expected}));
}

void ShellTest::privacyLinkWarnsWhenOpeningFails()
{
    CommerceShell shell;
    shell.show();
    // A handler without the slot: opening the link reports failure.
    QObject refuser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &refuser, "noSuchSlot");
    UiTest::ModalAnswerer answerer;
    // One answer is queued for each of the two warnings before the signals are emitted, because a
    // modal box holds up the emit until something closes it.
    answerer.answer(QString());
    answerer.answer(QString());
    Q_EMIT shell.signInDialog()->privacyPolicyRequested();
    Q_EMIT shell.signInDialog()->userAgreementRequested();
    // Restored before the checks, because a failing QCOMPARE returns from the test at once and
    // would leave the https handler changed for the tests that follow.
    UiTest::installUrlHandlers();
    QCOMPARE(answerer.records().size(), 2);
    QCOMPARE(answerer.records().at(0).title, QStringLiteral("隐私政策"));
    QCOMPARE(answerer.records().at(0).text, QStringLiteral("无法打开隐私政策页面，请稍后重试。"));
    QCOMPARE(answerer.records().at(1).title, QStringLiteral("用户协议"));
    QCOMPARE(answerer.records().at(1).text, QStringLiteral("无法打开用户协议页面，请稍后重试。"));
    QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(u'\n')));
}

// Returns a plain QObject, so main can run the tests without seeing the class, which is defined
// only in this source file.
std::unique_ptr<QObject> makeShellTest()
{
    return std::make_unique<ShellTest>();
}

#include "tst_Shell.moc"
