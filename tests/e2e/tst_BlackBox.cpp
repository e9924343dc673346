// The programs from outside: the product's self-test switch, the developer
// launcher's window probes, and scripts/run's screenshot of the demo window.

#include "E2eHarness.h"

#include "support/EventWait.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <unistd.h>

namespace {

// The private folders of one child program, and its environment.
struct ChildHome
{
    std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "TMPDIR"}) {
            const QString path = dir->path() + QLatin1Char('/') + QString::fromLatin1(name);
            QDir().mkpath(path);
            env.insert(QString::fromLatin1(name), path);
        }
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // Every start-up trace event written under the child's data folder, and
    // the files they were found in.
    QStringList traceEvents(QStringList *files = nullptr) const
    {
        QStringList events;
        QDirIterator it(dir->path() + QStringLiteral("/XDG_DATA_HOME"), {QStringLiteral("startup.log")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (files)
                files->append(file.fileName());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
                events << line.mid(26);
        }
        return events;
    }
};

} // namespace

class BlackBoxTest : public QObject
{
    Q_OBJECT

    E2e::Standins m_standins;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_standins.start(&error), qPrintable(error));
    }

    // The product's self-test: exit 0, and nothing of the start beyond the
    // application object in the trace.
    void productSmokeTest()
    {
        ChildHome home;
        QProcess child;
        child.setProcessEnvironment(home.environment());
        child.start(TestSupport::binDir() + QStringLiteral("/telvocad"), {QStringLiteral("--webengine-smoke-test")});
        QVERIFY2(child.waitForFinished(60000), "the self-test did not end");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QStringList files;
        const QStringList events = home.traceEvents(&files);
        QCOMPARE(events, QStringList({QStringLiteral("process start"), QStringLiteral("QApplication initialized")}));
        QCOMPARE(files.size(), 1);
    }

    // The developer launcher against the stand-ins writes both window probes,
    // and is then ended by its process id.
    void launcherProbes()
    {
        ChildHome home;
        QProcessEnvironment env = home.environment();
        env.insert(QStringLiteral("ZVK_COMMERCE_BASE_URL"), m_standins.commerce->baseUrl().toString());
        env.insert(QStringLiteral("ZVK_COMMERCE_APP_KEY"), m_standins.commerce->appKey());
        env.insert(QStringLiteral("ZVK_COMMERCE_CA_FILE"), CommerceStandin::caCertificateFile());
        env.insert(QStringLiteral("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT"), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(TestSupport::binDir() + QStringLiteral("/telvocad-dev"),
                    {QStringLiteral("--keychain-id"), QStringLiteral("com.telvo.cadtranslator.test.e2e-launcher")});
        QVERIFY(child.waitForStarted());
        const auto probes = [&home] {
            return home.traceEvents().filter(QStringLiteral("main window probe: visible=1 ")).size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(probes() >= 2 || child.state() == QProcess::NotRunning, TestSupport::kEventWaitMs);
        const bool running = child.state() == QProcess::Running;
        child.terminate(); // SIGTERM to its process id
        if (!child.waitForFinished(10000)) {
            child.kill();
            child.waitForFinished(5000);
        }
        QVERIFY2(running, child.readAllStandardError().constData());
        QCOMPARE(probes(), 2);
        QVERIFY(home.traceEvents().contains(QStringLiteral("entering event loop")));
    }

    // scripts/run --screenshot: the demo window with its sign-in dialog.
    void runScriptScreenshot()
    {
        const QString shot = TestSupport::binaryDir() + QStringLiteral("/run-window.png");
        QFile::remove(shot);
        ChildHome home;
        QProcessEnvironment env = home.environment();
        env.insert(QStringLiteral("ZVK_BUILD_DIR"), TestSupport::binaryDir());
        env.remove(QStringLiteral("ZVK_COMMERCE_BASE_URL"));
        env.insert(QStringLiteral("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT"), QStringLiteral("1"));
        QProcess script;
        script.setProcessEnvironment(env);
        // A group of its own, so that a run that does not end is stopped whole
        // (build, stand-ins and window).
        script.setChildProcessModifier([] { ::setpgid(0, 0); });
        script.start(TestSupport::sourceDir() + QStringLiteral("/scripts/run"), {QStringLiteral("--screenshot"), shot});
        const bool ended = script.waitForFinished(240000);
        if (!ended) {
            ::kill(-pid_t(script.processId()), SIGTERM);
            script.waitForFinished(10000);
        }
        QVERIFY2(ended, "scripts/run did not end");
        const QByteArray err = script.readAllStandardError();
        QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0, err.constData());
        QVERIFY2(err.contains("demo on local stand-ins"), err.constData());
        QVERIFY2(err.contains("kite-harbor77"), err.constData());
        const QImage image(shot);
        QVERIFY2(!image.isNull(), qPrintable(shot));
        QVERIFY(image.width() >= 800 && image.height() >= 500);
        QVERIFY(home.traceEvents().contains(QStringLiteral("event loop exited: 0")));
    }
};

std::unique_ptr<QObject> makeBlackBoxTest()
{
    return std::make_unique<BlackBoxTest>();
}

#include "tst_BlackBox.moc"
