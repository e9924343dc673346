// The converter download guide against a loopback copy of the vendor's
// download page (https://oda.localhost:PORT, which Chromium maps to 127.0.0.1).

#include "AppTests.h"

#include "cad/dwg/guide/OdaGuideDialog.h"

#include "support/LoopbackHttpsServer.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMutex>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <csignal>
#include <sys/types.h>

using namespace TelvoApp;

namespace {

const QString debName = QStringLiteral("ODAFileConverter_QT6_lnxX64_8.3dll_26.4.deb");
const QString retryHint = QStringLiteral("\n可以重新尝试，也可以使用右上角“浏览器打开”。");
const QString refusedText = QStringLiteral("安装包校验未通过，已停止安装。请重新下载，或使用右上角“浏览器打开”。");
const int pageWait = 60000;

QString row(const QString &label, const QString &file)
{
    return QStringLiteral("<tr><td>%1</td><td><a href=\"/guestfiles/get?filename=%2\">%2</a></td></tr>").arg(label, file);
}

// The download table: every platform the vendor ships, the Linux builds as
// .deb, .rpm and .AppImage. The table sits below the first screen.
QString downloadPage(bool withDeb, bool secondDeb)
{
    QString rows = row(QStringLiteral("Windows 10 or later (x64)"), QStringLiteral("ODAFileConverter_QT6_vc16_amd64dll_26.4.msi"))
        + row(QStringLiteral("Mac OS X 13 arm64 or later (Apple Chip)"), QStringLiteral("ODAFileConverter_QT6_macOsX_arm64_14dll_26.4.dmg"))
        + row(QStringLiteral("Linux x64 (RPM)"), QStringLiteral("ODAFileConverter_QT6_lnxX64_8.3dll_26.4.rpm"))
        + row(QStringLiteral("Linux x64 (AppImage)"), QStringLiteral("ODAFileConverter_QT6_lnxX64_8.3dll_26.4.AppImage"));
    if (withDeb)
        rows += row(QStringLiteral("Linux x64 (DEB)"), debName);
    if (secondDeb)
        rows += row(QStringLiteral("Linux x64 (DEB, previous)"), QStringLiteral("ODAFileConverter_QT6_lnxX64_8.3dll_26.3.deb"));
    return QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>ODA File Converter</title>"
                          "<style>body{font-family:sans-serif;margin:0}td{padding:6px 12px}</style></head><body>"
                          "<h1>ODA File Converter</h1><div style=\"height:1300px\">Release notes</div>"
                          "<table>%1</table><div style=\"height:900px\"></div></body></html>")
        .arg(rows);
}

// The vendor's site: the page, the link that redirects, the file.
struct FixtureSite
{
    LoopbackHttpsServer server;
    QMutex mutex;
    QString page;
    QString redirectHost = QStringLiteral("pkg.localhost");
    QByteArray package;

    bool start()
    {
        if (!server.start())
            return false;
        server.setHandler([this](const LoopbackHttpsServer::Request &request) {
            QMutexLocker lock(&mutex);
            const QUrl url(QString::fromUtf8(request.path));
            LoopbackHttpsServer::Reply reply;
            if (url.path() == QLatin1String("/guestfiles/oda_file_converter")) {
                reply.contentType = "text/html; charset=utf-8";
                reply.body = page.toUtf8();
            } else if (url.path() == QLatin1String("/guestfiles/get")) {
                const QString file = QUrlQuery(url).queryItemValue(QStringLiteral("filename"));
                reply.status = 302;
                reply.body.clear();
                reply.contentType = "text/plain";
                reply.headers.append({"Location", QStringLiteral("https://%1:%2/guestfiles/Demo/%3")
                                                      .arg(redirectHost).arg(server.port()).arg(file).toUtf8()});
            } else if (url.path().startsWith(QLatin1String("/guestfiles/Demo/"))) {
                reply.contentType = "application/octet-stream";
                reply.body = package;
                reply.headers.append({"Content-Disposition",
                                      "attachment; filename=\"" + url.path().section(QLatin1Char('/'), -1).toUtf8() + "\""});
            } else {
                reply.status = 404;
                reply.contentType = "text/plain";
            }
            return reply;
        });
        return true;
    }

    OdaGuideSettings settings()
    {
        OdaGuideSettings s;
        s.origin = QUrl(QStringLiteral("https://oda.localhost:%1").arg(server.port()));
        s.packageHost = QStringLiteral("pkg.localhost");
        s.target = OdaDownloadTarget::fromId(QStringLiteral("linux-x64"));
        return s;
    }
};

QByteArray buildDeb(const QString &folder, const QString &arch)
{
    const QString root = QDir(folder).filePath(QStringLiteral("pkg-") + arch);
    QDir().mkpath(root + QStringLiteral("/DEBIAN"));
    TestSupport::writeFile(root + QStringLiteral("/DEBIAN/control"),
                           "Package: odafileconverter-fixture\nVersion: 1.0\nArchitecture: " + arch.toUtf8()
                               + "\nMaintainer: Test <test@example.com>\nDescription: fixture\n");
    const QString out = QDir(folder).filePath(arch + QStringLiteral(".deb"));
    const TestSupport::ProcessResult r = TestSupport::run(QStringLiteral("dpkg-deb"),
                                                          {QStringLiteral("--build"), QStringLiteral("--root-owner-group"), root, out});
    if (r.exitCode != 0)
        qWarning("dpkg-deb: %s", r.err.constData());
    return TestSupport::readFile(out);
}

class OdaGuideTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_amd64;
    QByteArray m_arm64;

    static OdaGuideDialog *open(const OdaGuideSettings &settings)
    {
        showOdaDownloadGuide(nullptr, settings);
        return currentOdaDownloadGuide();
    }

    static void clickArrow(OdaGuideDialog *guide)
    {
        QWidget *target = guide->view()->focusProxy();
        const QPoint at = target->mapFrom(guide->view(), guide->targetBox().center().toPoint());
        QTest::mouseMove(target, at);
        QTest::mouseClick(target, Qt::LeftButton, {}, at);
    }

    static QPushButton *button(OdaGuideDialog *guide, const QString &text)
    {
        for (QPushButton *b : guide->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_dir = TestSupport::makeTempDir();
        m_amd64 = buildDeb(m_dir->path(), QStringLiteral("amd64"));
        m_arm64 = buildDeb(m_dir->path(), QStringLiteral("arm64"));
        QVERIFY(!m_amd64.isEmpty());
        QVERIFY(!m_arm64.isEmpty());
    }

    void cleanup()
    {
        delete currentOdaDownloadGuide();
        UiTest::clearOpenedUrls();
    }

    void targets_data()
    {
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("cpu");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("label");
        QTest::newRow("linux x86_64") << "Linux" << "x86_64" << "linux-x64" << QStringLiteral("Linux 版");
        QTest::newRow("linux arm64") << "linux" << "arm64" << "unsupported" << QStringLiteral("暂不支持的平台");
        QTest::newRow("macos") << " MacOS " << "arm64" << "macos-arm64" << QStringLiteral("macOS 版");
        QTest::newRow("windows") << "windows" << "x86_64" << "windows-x64" << QStringLiteral("Windows 版");
        QTest::newRow("other") << "freebsd" << "x86_64" << "unsupported" << QStringLiteral("暂不支持的平台");
    }

    void targets()
    {
        QFETCH(QString, system);
        QFETCH(QString, cpu);
        QFETCH(QString, id);
        QFETCH(QString, label);
        const OdaDownloadTarget t = OdaDownloadTarget::forSystem(system, cpu);
        QCOMPARE(t.id, id);
        QCOMPARE(t.label, label);
        QCOMPARE(t.isSupported(), id != QLatin1String("unsupported"));
        QCOMPARE(OdaDownloadTarget::fromId(QStringLiteral("nonsense")).id, QStringLiteral("unsupported"));
        QCOMPARE(OdaDownloadTarget::detect().id, QStringLiteral("linux-x64"));
    }

    void installerNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("deb") << debName << true;
        QTest::newRow("deb upper case") << QStringLiteral("odafileconverter_qt6_LNXX64_8.3dll_26.4.DEB") << true;
        QTest::newRow("rpm") << QStringLiteral("ODAFileConverter_QT6_lnxX64_8.3dll_26.4.rpm") << false;
        QTest::newRow("appimage") << QStringLiteral("ODAFileConverter_QT6_lnxX64_8.3dll_26.4.AppImage") << false;
        QTest::newRow("msi") << QStringLiteral("ODAFileConverter_QT6_vc16_amd64dll_26.4.msi") << false;
        QTest::newRow("other deb") << QStringLiteral("evil_lnxX64.deb") << false;
    }

    void installerNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, accepted);
        QCOMPARE(isOdaInstallerFileName(QStringLiteral("linux-x64"), name), accepted);
    }

    void stopsAtOnceWithoutScriptOrTarget_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("text");
        QTest::newRow("script missing") << ":/oda-guide/none.js" << "linux-x64"
                                        << QStringLiteral("下载指引组件不完整，请重新安装泰沃CAD翻译。");
        QTest::newRow("unsupported") << ":/oda-guide/locate.js" << "unsupported"
                                     << QStringLiteral("暂未找到当前系统对应的 ODA 安装包。");
    }

    void stopsAtOnceWithoutScriptOrTarget()
    {
        QFETCH(QString, resource);
        QFETCH(QString, target);
        QFETCH(QString, text);
        FixtureSite site;
        QVERIFY(site.start());
        OdaGuideSettings settings = site.settings();
        settings.scriptResource = resource;
        settings.target = OdaDownloadTarget::fromId(target);
        OdaGuideDialog *guide = open(settings);
        QCOMPARE(guide->uiState(), GuideUiState::Stopped);
        QCOMPARE(guide->statusDetail(), text + retryHint);
        QTest::qWait(300);
        QCOMPARE(site.server.requestCount(), 0);

        // A second call raises the same window.
        showOdaDownloadGuide(nullptr, settings);
        QCOMPARE(currentOdaDownloadGuide(), guide);
        int guides = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            guides += qobject_cast<OdaGuideDialog *>(w) ? 1 : 0;
        QCOMPARE(guides, 1);

        // Locked: input to the page is swallowed, Alt+F4 still reaches the window.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        QVERIFY(guide->eventFilter(guide->view(), &key));
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QVERIFY(guide->eventFilter(guide->view(), &press));
        QKeyEvent altF4(QEvent::KeyPress, Qt::Key_F4, Qt::AltModifier);
        QVERIFY(!guide->eventFilter(guide->view(), &altF4));
    }

    void guidesToTheCheckedPackage()
    {
        FixtureSite site;
        site.page = downloadPage(true, false);
        site.package = m_amd64;
        QVERIFY(site.start());
        const QString saved = QDir(m_dir->path()).filePath(QStringLiteral("saved-") + debName);
        int asked = 0;
        OdaGuideDialog *guide = nullptr;
        // The state right after the cancelled dialog: the probe may find the arrow again
        // before the test's own loop looks, so it is read on the next turn of the loop.
        GuideUiState afterCancel = GuideUiState::Opening;
        QString detailAfterCancel;
        OdaGuideSettings settings = site.settings();
        settings.chooseSaveFile = [&](QWidget *, const QString &proposed) {
            ++asked;
            if (!proposed.endsWith(debName))
                qWarning("proposed %s", qPrintable(proposed));
            if (asked == 1) {
                QTimer::singleShot(0, guide, [&] {
                    afterCancel = guide->uiState();
                    detailAfterCancel = guide->statusDetail();
                });
            }
            return asked == 1 ? QString() : saved; // the first dialog is cancelled
        };
        guide = open(settings);
        QVERIFY(guide->interactionLocked());
        QTRY_VERIFY_WITH_TIMEOUT(guide->overlayVisible(), pageWait);
        QCOMPARE(guide->uiState(), GuideUiState::Hidden);
        QVERIFY(!guide->interactionLocked());
        QCOMPARE(guide->probeInterval(), 180);
        const QRectF box = guide->targetBox();
        QVERIFY(QRectF(guide->view()->rect()).contains(box));

        clickArrow(guide);
        QTRY_COMPARE_WITH_TIMEOUT(asked, 1, pageWait);
        // Cancelled save dialog: back to searching, and the arrow comes back.
        QTRY_VERIFY_WITH_TIMEOUT(afterCancel != GuideUiState::Opening, pageWait);
        QCOMPARE(afterCancel, GuideUiState::Locating);
        QCOMPARE(detailAfterCancel, QStringLiteral("正在恢复下载入口，请稍候。"));
        QTRY_VERIFY_WITH_TIMEOUT(guide->overlayVisible(), pageWait);

        clickArrow(guide);
        QTRY_COMPARE_WITH_TIMEOUT(guide->uiState(), GuideUiState::DownloadFinished, pageWait);
        QCOMPARE(asked, 2);
        QCOMPARE(guide->installerPath(), saved);
        QCOMPARE(TestSupport::readFile(saved), m_amd64);

        QPushButton *install = button(guide, QStringLiteral("立即安装"));
        QVERIFY(install && install->isVisible());
        install->click();
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl::fromLocalFile(saved)});
        QCOMPARE(guide->statusDetail(), QStringLiteral("安装程序已打开。请按系统提示完成安装，然后回到泰沃CAD翻译重新开始任务。"));
        QVERIFY(!(QFile::permissions(saved) & QFileDevice::ExeOwner));
    }

    void refusesWhatIsNotTheInstaller_data()
    {
        QTest::addColumn<QString>("redirectHost");
        QTest::addColumn<int>("body"); // 0 amd64 package, 1 HTML, 2 arm64 package
        QTest::addColumn<bool>("saveAsked");
        QTest::addColumn<bool>("swapAfter");
        QTest::newRow("foreign redirect") << "evil.localhost" << 0 << false << false;
        QTest::newRow("html saved as .deb") << "pkg.localhost" << 1 << true << false;
        QTest::newRow("other architecture") << "pkg.localhost" << 2 << true << false;
        QTest::newRow("swapped after download") << "pkg.localhost" << 0 << true << true;
    }

    void refusesWhatIsNotTheInstaller()
    {
        QFETCH(QString, redirectHost);
        QFETCH(int, body);
        QFETCH(bool, saveAsked);
        QFETCH(bool, swapAfter);
        FixtureSite site;
        site.page = downloadPage(true, false);
        site.redirectHost = redirectHost;
        site.package = body == 0 ? m_amd64 : body == 1 ? QByteArray("<!doctype html><p>Please sign in</p>") : m_arm64;
        QVERIFY(site.start());
        const QString saved = QDir(m_dir->path()).filePath(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')) + QStringLiteral(".deb"));
        bool asked = false;
        OdaGuideSettings settings = site.settings();
        settings.chooseSaveFile = [&asked, saved](QWidget *, const QString &) {
            asked = true;
            return saved;
        };
        OdaGuideDialog *guide = open(settings);
        QTRY_VERIFY_WITH_TIMEOUT(guide->overlayVisible(), pageWait);
        clickArrow(guide);
        if (swapAfter) {
            QTRY_COMPARE_WITH_TIMEOUT(guide->uiState(), GuideUiState::DownloadFinished, pageWait);
            QVERIFY(TestSupport::writeFile(saved, m_arm64));
            button(guide, QStringLiteral("立即安装"))->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(guide->uiState(), GuideUiState::Stopped, pageWait);
        QCOMPARE(guide->statusDetail(), refusedText);
        QCOMPARE(asked, saveAsked);
        QVERIFY(UiTest::openedUrls().isEmpty());
        // What was saved stays where the user put it, unopened.
        QCOMPARE(QFile::exists(saved), saveAsked);
    }

    void noUniqueLinkStopsAfterTheWait_data()
    {
        QTest::addColumn<bool>("withDeb");
        QTest::addColumn<bool>("secondDeb");
        QTest::newRow("missing") << false << false;
        QTest::newRow("ambiguous") << true << true;
    }

    void noUniqueLinkStopsAfterTheWait()
    {
        QFETCH(bool, withDeb);
        QFETCH(bool, secondDeb);
        FixtureSite site;
        site.page = downloadPage(withDeb, secondDeb);
        QVERIFY(site.start());
        OdaGuideSettings settings = site.settings();
        settings.giveUpMs = 1500;
        OdaGuideDialog *guide = open(settings);
        QTRY_COMPARE_WITH_TIMEOUT(guide->uiState(), GuideUiState::Locating, pageWait);
        QTRY_COMPARE_WITH_TIMEOUT(guide->uiState(), GuideUiState::Stopped, pageWait);
        QCOMPARE(guide->statusDetail(), QStringLiteral("官网已加载，但未能确认唯一的 Linux 版 下载入口。") + retryHint);
        QVERIFY(!guide->overlayVisible());
        QVERIFY(guide->interactionLocked());
    }

    void endedRendererStopsTheGuide()
    {
        FixtureSite site;
        site.page = downloadPage(true, false);
        QVERIFY(site.start());
        OdaGuideDialog *guide = open(site.settings());
        QTRY_VERIFY_WITH_TIMEOUT(guide->overlayVisible(), pageWait);
        const qint64 pid = guide->view()->page()->renderProcessPid();
        QVERIFY(pid > 0);
        ::kill(pid_t(pid), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(guide->uiState(), GuideUiState::Stopped, pageWait);
        QCOMPARE(guide->statusDetail(), QStringLiteral("官网页面意外停止，请重新尝试。") + retryHint);
        QVERIFY(!guide->overlayVisible());
        QVERIFY(guide->interactionLocked());
    }
};

} // namespace

std::unique_ptr<QObject> makeOdaGuideTest()
{
    return std::make_unique<OdaGuideTest>();
}

#include "tst_OdaGuide.moc"
