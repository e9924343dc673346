// The start-up trace and the window probe.

#include "AppTests.h"

#include "app/startup/StartupTrace.h"
#include "app/startup/WindowProbe.h"

#include "support/EventWait.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QWidget>

namespace {

// A regular expression fragment, not a sample: square brackets around date, time and three digits
// of milliseconds, then one space. It checks digit counts only, so a month of 99 would match too.
const QString stamp = QStringLiteral("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] ");

class StartupTraceTest : public QObject
{
    Q_OBJECT

private:
    // Replaced in each init, which deletes the folder of the test before it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The value from before init changed it; cleanup writes it back so that later test objects do
    // not inherit a folder of this one.
    QByteArray m_savedData;

    // Asked anew on each call, because unwritableFolderWritesNothing moves the data folder in the
    // middle of a test.
    QString tracePath() const { return startupTracePath(); }
    QByteArray trace() const { return TestSupport::readFile(tracePath()); }

private Q_SLOTS:
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_savedData = qgetenv("XDG_DATA_HOME");
        // A data folder whose parents do not exist yet: the trace makes them.
        qputenv("XDG_DATA_HOME", QDir(m_dir->path()).filePath(QStringLiteral("a/b/data")).toUtf8());
    }

    void cleanup() { qputenv("XDG_DATA_HOME", m_savedData); }

    // An empty text still gives a line that holds the stamp alone. A line break inside a text is
    // kept and gets no stamp of its own, so four calls make five lines with four stamps.
    void linesAreStampedAndKeptAsGiven()
    {
        QVERIFY(tracePath().startsWith(m_dir->path()));
        appendStartupTrace(QString());
        appendStartupTrace(QStringLiteral("first\nsecond line"));
        appendStartupTrace(QStringLiteral("进程启动"));
        appendStartupTrace(QStringLiteral("last"));
        const QString text = QString::fromUtf8(trace());
        // The single arg call fills all four %1 places with the stamp pattern. The anchors at both
        // ends make any extra output fail the match.
        const QRegularExpression whole(QStringLiteral("^%1\\n%1first\\nsecond line\\n%1进程启动\\n%1last\\n$").arg(stamp));
        QVERIFY2(whole.match(text).hasMatch(), qPrintable(text));
    }

    // Calls this close together can share a stamp, so the stamp cannot prove their order; the
    // position in the file has to.
    void sameMillisecondKeepsCallOrder()
    {
        for (int i = 0; i < 50; ++i)
            appendStartupTrace(QString::number(i));
        const QStringList lines = QString::fromUtf8(trace()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 50);
        for (int i = 0; i < 50; ++i)
            QVERIFY(lines.at(i).endsWith(QLatin1String("] ") + QString::number(i)));
    }

    void unwritableFolderWritesNothing()
    {
        // Root ignores modes: a file where the data folder should be stops it.
        const QString blocker = QDir(m_dir->path()).filePath(QStringLiteral("blocked"));
        QVERIFY(TestSupport::writeFile(blocker, "not a folder"));
        qputenv("XDG_DATA_HOME", blocker.toUtf8());
        const QString tempTrace = QDir(QDir::tempPath()).filePath(QStringLiteral("startup.log"));
        // A leftover from an earlier run would make the check below fail, so it goes first. The
        // check shows that the trace does not fall back to the temp folder.
        QFile::remove(tempTrace);
        appendStartupTrace(QStringLiteral("lost"));
        QCOMPARE(TestSupport::readFile(blocker), QByteArray("not a folder"));
        QVERIFY(!QFile::exists(tempTrace));
        QVERIFY(!QFile::exists(tracePath()));
    }

    void probeLineDescribesTheWindow()
    {
        // Never shown, so it has no native window yet and the handle reads 0x0.
        QWidget hidden;
        hidden.setGeometry(10, 20, 300, 200);
        const QRegularExpression never(QStringLiteral(
            "^main window probe: visible=0 hidden=1 active=0 handle=0x0 topLevels=\\d+ geometry=10,20 300x200$"));
        QVERIFY2(never.match(windowProbeLine(&hidden)).hasMatch(), qPrintable(windowProbeLine(&hidden)));

        QWidget window;
        window.setGeometry(40, 50, 640, 480);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString line = windowProbeLine(&window);
        // Whether the window becomes active is up to the desktop, so both values pass. The handle
        // and the window count are captured because they differ between runs.
        const QRegularExpression shown(QStringLiteral(
            "^main window probe: visible=1 hidden=0 active=[01] handle=0x([0-9a-f]+) topLevels=(\\d+) geometry=40,50 640x480$"));
        const QRegularExpressionMatch m = shown.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        QVERIFY(m.captured(1) != QLatin1String("0"));
        QCOMPARE(m.captured(2).toInt(), QApplication::topLevelWidgets().size());
    }

    // The two widgets have different geometries, so the one line left in the trace tells which of
    // them was probed.
    void scheduledProbeSkipsAGoneWindow()
    {
        auto kept = std::make_unique<QWidget>();
        kept->setGeometry(1, 2, 333, 222);
        auto gone = std::make_unique<QWidget>();
        gone->setGeometry(3, 4, 111, 99);
        scheduleWindowProbes(kept.get());
        scheduleWindowProbes(gone.get());
        // Destroyed before the event loop runs again, so its probe is still pending at this point.
        gone.reset();
        QTRY_VERIFY_WITH_TIMEOUT(trace().contains("main window probe"), TestSupport::kEventWaitMs);
        // Time for a wrong second line to turn up before the lines are counted.
        QTest::qWait(200);
        const QStringList lines = QString::fromUtf8(trace()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().endsWith(QLatin1String("geometry=1,2 333x222")), qPrintable(lines.first()));
    }
};

} // namespace

std::unique_ptr<QObject> makeStartupTraceTest()
{
    return std::make_unique<StartupTraceTest>();
}

#include "tst_StartupTrace.moc"
