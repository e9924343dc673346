/*
 * Checks the way from a DWG or DXF drawing to a parsed result: finding the converter program,
 * running it within time and memory limits, judging what it wrote, keeping snapshots in a
 * size-limited disk cache and holding a lock file around runs. A fresh folder, environment
 * variables that point at a scripted fake converter, and scoped settings are set up before a test
 * and the settings are given back after it. Tests describe the fake's behaviour in a JSON script
 * and count the lines of its run log, which shows whether a drawing was converted or served from
 * the cache. Environment, QSettings and installed settings belong to the whole process, so a test
 * that changes them leans on the next setup to put them right. The last tests swap the fake for
 * another converter that reads real drawings.
 */
#include "product/AppIdentity.h"
#include "cad/dwg/CadServices.h"
#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/DwgParseBranch.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaConverterLock.h"
#include "cad/dwg/OdaConverterRuns.h"
#include "cad/dwg/OdaFileConverterLocator.h"
#include "cad/dwg/OdaSnapshotChecks.h"
#include "cad/dwg/DwgTestHelpers.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace DwgTestHelpers;

// Typed qint64 so that products are computed in 64 bits: 2048 of these are 2^31, one more than a
// 32-bit int can hold.
constexpr qint64 kMiB = 1048576;

// A key of the cache's own format (the converter's keys are SHA-256 hex).
QString key(const QString &name)
{
    // toHex() gives 64 lower-case digits whatever the length of the name. The case matters:
    // clearAndEvictionTouchOnlyEntries() expects a file named by the same key in upper case to be
    // treated as somebody else's.
    return QString::fromLatin1(QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A process that ended but was not yet reaped by its (new) parent.
bool isZombie(pid_t pid)
{
    const QByteArray stat = TestSupport::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The program name stands in parentheses and may itself hold spaces or a ')', so the search
    // runs from the end. In "12 (a) b) Z 1" the last ')' is the one before the state; close + 2
    // steps over it and the blank to "Z". Without any ')' close is -1 and the answer is false.
    const qsizetype close = stat.lastIndexOf(')');
    return close > 0 && stat.mid(close + 2, 1) == "Z";
}

void setModified(const QString &path, qint64 msSinceEpoch)
{
    // ReadWrite keeps the contents, where WriteOnly would truncate them, but it creates a missing
    // file. A failing QVERIFY returns from this helper alone: the calling test is marked as failed
    // and still goes on.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::fromMSecsSinceEpoch(msSinceEpoch), QFileDevice::FileModificationTime));
}

} // namespace

// Qt Test calls the private slots in the order they are declared. A slot named X_data() fills the
// table for X(), which then runs once for each row, with init() and cleanup() around each of these
// runs.
class TestCadDwg : public QObject
{
    Q_OBJECT

private:
    // Has to be set before base() or path() is called, since both dereference it without a check.
    // Replacing or resetting it ends the life of the previous test's folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Optional, so that a test can end the scope early and look at the product's settings;
    // scopedSettingsGiveBackThePreviousOnes() does so.
    std::optional<ScopedCadServiceSettings> m_settings;
    // The fake writes one line here for each run, its fields separated by tabs. It lies in the
    // test's folder, so counts start from zero in each test.
    QString m_log;
    QString m_script;

    // init() exports this same folder in ZVK_TEST_ODA_DEFAULT_BASE_PATH.
    QString base() const { return m_dir->filePath(QStringLiteral("base")); }
    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Scripts the fake converter; `files` maps input names to behaviours.
    void script(const QJsonObject &files)
    {
        // The script is written anew as a whole, so behaviours from an earlier call do not linger,
        // while the log path stays the same and the count of runs goes on. The tests use the name
        // "*" for a behaviour that holds whatever the input is called.
        QJsonObject root;
        root.insert(QStringLiteral("log"), m_log);
        root.insert(QStringLiteral("files"), files);
        QVERIFY(TestSupport::writeFile(m_script, QJsonDocument(root).toJson()));
    }
    QStringList runs() const
    {
        const QByteArray log = TestSupport::readFile(m_log);
        // Skipping empty parts drops the piece behind the last newline, so that two logged lines
        // count as 2 and not 3. An empty log gives an empty list.
        QStringList lines = QString::fromUtf8(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines;
    }
    QString drawing(const QString &name, const QByteArray &bytes = "AC1032 drawing bytes")
    {
        // Writes any kind of file, replacing one of the same name. The default bytes begin with a
        // version tag of the shape isValidDwgArtifact() accepts: "AC", four digits and at least
        // one byte more.
        const QString p = path(name);
        TestSupport::writeFile(p, bytes);
        return p;
    }
    // A converter that returns without writing is waited for the whole
    // stable time: keep it short where one does. Outputs written before the
    // converter returns are stable after three looks `pollMs` apart.
    static DwgConverterTimings shortTimings(int runMs = TestSupport::kEventWaitMs,
                                            int stableMs = TestSupport::kEventWaitMs,
                                            int lockWaitMs = TestSupport::kEventWaitMs, int staleMs = 300000,
                                            int pollMs = 50)
    {
        // Left at their defaults, the run, stable and lock limits equal kEventWaitMs, meant as an
        // upper bound that a loaded machine does not reach. A test that wants to run into one of
        // them passes a small value for just that one.
        DwgConverterTimings t;
        t.runTimeoutMs = runMs;
        t.stableTimeoutMs = stableMs;
        t.stablePollMs = pollMs;
        t.lockWaitMs = lockWaitMs;
        t.lockStaleMs = staleMs;
        return t;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // QSettings objects made without arguments take their location from these two names, so
        // both must be set before init() first touches QSettings.
        QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
        QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));
        // Test mode moves the writable standard locations away from the user's own. It has to be
        // on before init() runs, because init() clears the settings outright.
        QStandardPaths::setTestModeEnabled(true);
        installDwgConverterBranch();
        TestSupport::usePrivateRuntimeDir();
        TestSupport::usePrivateTempDir();
    }

    void init()
    {
        // The folder comes first, since the log, the script and the cache base are all paths
        // inside it.
        m_dir = TestSupport::makeTempDir();
        m_log = path(QStringLiteral("runs.log"));
        m_script = path(QStringLiteral("script.json"));
        // Stored settings outlive a test. An install path or cache limit saved by one would
        // otherwise steer the converter search and the cache of the next.
        QSettings().clear();
        // These variables are set again for each test, so a test may overwrite or unset one
        // without restoring it.
        qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", base().toUtf8());
        qputenv("ZVK_ODA_FILE_CONVERTER", fakeConverter().toUtf8());
        qputenv("ZVK_FAKE_ODA_SCRIPT", m_script.toUtf8());
        qunsetenv("ZVK_DISABLE_ODA_DXF_NORMALIZATION");
        // With no behaviours listed the fake does a plain, successful conversion. The file must
        // exist before anything runs the fake, as its path has already been exported.
        script({});
        // Installed last, and held by the optional until cleanup(). Its destruction is what brings
        // back the settings that were installed before.
        m_settings.emplace(roomySettings(shortTimings()));
    }

    void cleanup()
    {
        // Settings go before the folder, so that the test's settings are no longer in force when
        // its paths disappear. Resetting an empty optional does nothing, which lets a test end the
        // scope itself.
        m_settings.reset();
        m_dir.reset();
    }

    // ---- locator ------------------------------------------------------------------

    void locatorPrefersEnvironmentAndLeavesSettings()
    {
        // A program that exists and can be run, so that the locator has a tempting second choice:
        // if the setting won over the environment, the first comparison would show it.
        QSettings().setValue(QStringLiteral("oda/installPath"), QStringLiteral("/usr/bin/env"));
        // The same path in an untidy form: blanks at both ends, a "/./" before "tests" and a
        // doubled slash after it. The locator has to trim and clean it back to exactly
        // fakeConverter().
        qputenv("ZVK_ODA_FILE_CONVERTER", ("  " + fakeConverter().replace(QStringLiteral("/tests/"),
                                                                         QStringLiteral("/./tests//"))
                                           + "  ").toUtf8());
        QCOMPARE(resolveOdaFileConverterPath(), fakeConverter());
        // A path from the environment is used but not remembered, unlike a program found by
        // search, which locatorDropsStaleSettingAndRemembersFound() expects to be saved.
        QCOMPARE(QSettings().value(QStringLiteral("oda/installPath")).toString(), QStringLiteral("/usr/bin/env"));
    }

    void locatorNormalisesBundlesAndRejectsUnusable()
    {
        // The suffix is in upper case to show that a bundle is recognised whatever the case of its
        // ".app".
        const QString bundle = path(QStringLiteral("Vendor.APP"));
        const QString exe = bundle + QStringLiteral("/Contents/MacOS/ODAFileConverter");
        QVERIFY(TestSupport::writeFile(exe, "#!/bin/sh\n"));
        QCOMPARE(normalizeOdaFileConverterPath(bundle), exe);
        QVERIFY(!isUsableOdaFileConverter(bundle)); // not executable yet
        QVERIFY(QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(isUsableOdaFileConverter(bundle));
        // An empty name makes path() return the test folder itself: it exists and can be entered,
        // yet a plain folder is not a program.
        QVERIFY(!isUsableOdaFileConverter(path(QString())));
        QVERIFY(!isUsableOdaFileConverter(QString()));
        // A regular file with a bundle's suffix comes back unchanged; the step into Contents/MacOS
        // is for folders.
        const QString plainFile = drawing(QStringLiteral("file.app"), "x");
        QCOMPARE(normalizeOdaFileConverterPath(plainFile), plainFile);
    }

    void locatorDropsStaleSettingAndRemembersFound()
    {
        // The environment wins over the setting and the search, so it must be out of the way for
        // either to be tried.
        qunsetenv("ZVK_ODA_FILE_CONVERTER");
        QSettings().setValue(QStringLiteral("oda/installPath"), path(QStringLiteral("deleted/ODAFileConverter")));
        const QString bin = path(QStringLiteral("bin"));
        const QString exe = bin + QStringLiteral("/ODAFileConverter");
        QVERIFY(TestSupport::writeFile(exe, "#!/bin/sh\n"));
        QVERIFY(QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray oldPath = qgetenv("PATH");
        // PATH holds this one folder, so that a converter installed elsewhere on it cannot be
        // found. It is put back right after the call and before any comparison, because a failing
        // check returns at once and would leave the short PATH for the tests that follow.
        qputenv("PATH", bin.toUtf8());
        const QString found = resolveOdaFileConverterPath();
        qputenv("PATH", oldPath);
        QCOMPARE(found, exe);
        // The setting that named a deleted program has been replaced by the one found on PATH.
        QCOMPARE(QSettings().value(QStringLiteral("oda/installPath")).toString(), exe);

        // Now the remembered path is stale in its turn, and PATH offers nothing instead.
        QVERIFY(QFile::remove(exe));
        qputenv("PATH", bin.toUtf8());
        const QString none = resolveOdaFileConverterPath();
        qputenv("PATH", oldPath);
        // A machine may have a real converter at the fixed path, which is then a proper answer. An
        // empty result can be demanded just where that path is not usable.
        if (!isUsableOdaFileConverter(QString::fromLatin1(odaFileConverterFixedPath)))
            QCOMPARE(none, QString());
        // Either the stale setting is gone, or the search found another program, in which case a
        // setting may remain.
        QVERIFY(!QSettings().contains(QStringLiteral("oda/installPath")) || !none.isEmpty());
    }

    // ---- runs and output checks ------------------------------------------------

    void runReportsStartFailureAndTimeout()
    {
        // The minute allowed here plays no part: a program that cannot be started has its own
        // wording, which sets it apart from a run that began and failed.
        ConverterRunResult missing = runOdaFileConverter(path(QStringLiteral("nope")), {}, 60000);
        QVERIFY(!missing.ok);
        QVERIFY2(missing.details.startsWith(QStringLiteral("could not be started: ")), qPrintable(missing.details));

        QElapsedTimer timer;
        timer.start();
        // The limit is given in milliseconds and reported in whole seconds: 1000 becomes "1
        // seconds".
        const ConverterRunResult slow = runOdaFileConverter(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, 1000);
        QVERIFY(!slow.ok);
        QCOMPARE(slow.details, QStringLiteral("timed out after 1 seconds: the run's time limit ended it"));
        QCOMPARE(slow.limit, ConverterRunResult::Limit::Time);
        // Ten seconds lie far below the thirty of the sleep, so passing shows that the process was
        // ended and not waited out.
        QVERIFY(timer.elapsed() < 10000);

        // The converter's own helpers end with it.
        const QString pidFile = path(QStringLiteral("helper.pid"));
        // "$!" is the process number of the background sleep. The shell then waits for it, so that
        // parent and helper are both alive when the limit of one second strikes.
        const ConverterRunResult parent = runOdaFileConverter(
            QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $! > '%1'; wait").arg(pidFile)},
            1000);
        QCOMPARE(parent.details, QStringLiteral("timed out after 1 seconds: the run's time limit ended it"));
        const pid_t helper = pid_t(TestSupport::readFile(pidFile).trimmed().toLongLong());
        QVERIFY(helper > 0);
        // Signal 0 delivers nothing and merely asks whether the process exists, which is still
        // true of a zombie; hence the second condition. The helper's end and its reaping happen
        // outside this process, so the check is repeated for a while.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(helper, 0) != 0 || isZombie(helper), TestSupport::kEventWaitMs);

        const ConverterRunResult failing = runOdaFileConverter(
            QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo out; echo err >&2; exit 3")}, 10000);
        QVERIFY(!failing.ok);
        // Error output comes first and standard output after it, with the line breaks reduced to
        // single blanks, although the shell wrote "out" before "err".
        QCOMPARE(failing.details, QStringLiteral("err out"));
    }

    // Every run is bounded in memory (inherited by its helpers); one that
    // runs out of it says so.
    void runsAreBoundedInMemory()
    {
        // The shell prints its own data limit, which shows what a child process really gets. It
        // exits with 1 on purpose: the details of a failing run carry its output, as in the test
        // above.
        ConverterRunResult shown = runOdaFileConverter(QStringLiteral("/bin/sh"),
                                                       {QStringLiteral("-c"), QStringLiteral("ulimit -d; exit 1")}, 10000);
        QCOMPARE(shown.details, QStringLiteral("2097152")); // KiB: the default 2 GiB

        // Starts from a copy of what is installed, so that the test's timings and volume query
        // stay and just the memory limit differs.
        CadServiceSettings settings = installedCadServiceSettings();
        settings.converterMemoryLimitBytes = 256ll * 1048576;
        const ScopedCadServiceSettings small(settings);
        shown = runOdaFileConverter(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -d; exit 1")},
                                    10000);
        // 256 MiB in the shell's unit: 256 * 1024 = 262144 KiB.
        QCOMPARE(shown.details, QStringLiteral("262144"));
        // The run failed while a limit was set but did not hit it, so the failure must not be
        // blamed on the limit.
        QCOMPARE(shown.limit, ConverterRunResult::Limit::None);

        // Four times the 256 MiB allowed, so the allocation cannot succeed.
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("allocateMiB"), 1024}}}});
        const DwgConversionResult r = DwgConverter::convertToDxf(drawing(QStringLiteral("hog.dwg")),
                                                                 path(QStringLiteral("hog.dxf")), false);
        QVERIFY(!r.success);
        QVERIFY2(r.errorMessage.contains(QStringLiteral("(converter: ran out of memory: its memory limit of "
                                                         "256 MiB ended it (")),
                 qPrintable(r.errorMessage));
        // The fake's own error text is kept in brackets behind the stated reason, so neither hides
        // the other.
        QVERIFY(r.errorMessage.contains(QStringLiteral("MemoryError")));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("hog.dxf"))));

        // Without a limit the same run goes through.
        settings.converterMemoryLimitBytes = 0;
        // This scope lies inside that of "small", which is still alive. At the end of the test
        // they are undone in reverse order, giving back first the 256 MiB settings and then those
        // from init().
        const ScopedCadServiceSettings none(settings);
        shown = runOdaFileConverter(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -d; exit 1")},
                                    10000);
        // Zero stands for no limit, not for a limit of nothing. A child inherits its parent's
        // limits, so this also needs the test program itself to run without a data limit.
        QCOMPARE(shown.details, QStringLiteral("unlimited"));
    }

    // A run's time limit grows with the drawing, within the run's maximum.
    void runTimeLimitGrowsWithTheDrawing_data()
    {
        // The rows follow 30 s plus 15 s for each started MiB, up to 600 s. 149 KB counts as one
        // MiB and gives 45 s, a single byte over 1 MiB starts the second and gives 60 s, and 10
        // MiB give 30 + 150 = 180 s.
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<int>("expected");
        QTest::newRow("empty") << qint64(0) << 30000;
        QTest::newRow("149 KB") << qint64(149 * 1024) << 45000;
        QTest::newRow("1 MiB") << qint64(1048576) << 45000;
        QTest::newRow("1 MiB + 1") << qint64(1048577) << 60000;
        QTest::newRow("10 MiB") << qint64(10 * 1048576) << 180000;
        QTest::newRow("1 GiB: the maximum") << qint64(1024) * 1048576 << 600000;
        // The brackets keep the shift apart from the streaming operator; without them 1 and 62
        // would go in as two values. At 15000 ms for each of 2^42 MiB the product is far beyond an
        // int, so it must be capped before it is narrowed.
        QTest::newRow("2^62 bytes") << (qint64(1) << 62) << 600000;
    }

    void runTimeLimitGrowsWithTheDrawing()
    {
        QFETCH(qint64, bytes);
        QFETCH(int, expected);
        // Default-constructed timings, not the installed ones, so the rows check the product's own
        // figures.
        QCOMPARE(dwgRunTimeoutMs(DwgConverterTimings(), bytes), expected);
        // A short maximum (as tests set) bounds every drawing.
        DwgConverterTimings shortRuns;
        // Two seconds are less than the 30 s an empty drawing would get, so the maximum wins over
        // the starting amount too.
        shortRuns.runTimeoutMs = 2000;
        QCOMPARE(dwgRunTimeoutMs(shortRuns, bytes), 2000);
    }

    void completeAsciiDxf_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("complete");
        QTest::newRow("eof") << smallDxf("a") << true;
        // The end marker is accepted in lower case and with blank lines behind it.
        QTest::newRow("lower-case eof") << QByteArray("0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\neof\n\n") << true;
        QTest::newRow("no eof") << QByteArray("0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\n") << false;
        QTest::newRow("binary") << QByteArray("AutoCAD Binary DXF\r\n\x1a\x00 SECTION EOF\n", 40) << false;
        // Pairs and end marker are in order here; what is lacking is a single SECTION.
        QTest::newRow("no section") << QByteArray("0\nTHING\n2\nENTITIES\n0\nEOF\n") << false;
        // Both words are present, but in 12 bytes they cannot be a drawing.
        QTest::newRow("too short") << QByteArray("SECTION\nEOF\n") << false;
    }

    void completeAsciiDxf()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, complete);
        const QString p = drawing(QStringLiteral("c.dxf"), bytes);
        QCOMPARE(isCompleteAsciiDxf(p), complete);
    }

    void validateArtifacts()
    {
        QString error;
        // A missing file and an empty one share this message. The second argument is the size of
        // the source drawing in bytes, which matters for the header-only check further down.
        QVERIFY(!validateDxfArtifact(path(QStringLiteral("missing.dxf")), 10, &error));
        QCOMPARE(error, QStringLiteral("ODA did not produce a non-empty DXF artifact."));

        const QString good = drawing(QStringLiteral("good.dxf"), smallDxf("a"));
        // The converter's complaints are looked for in a file beside the DXF with ".err" added to
        // the full name.
        QVERIFY(TestSupport::writeFile(good + QStringLiteral(".err"), "  \n\t "));
        QVERIFY(validateDxfArtifact(good, 10, &error)); // blank .err does not count
        QVERIFY(TestSupport::writeFile(good + QStringLiteral(".err"), "bad   thing\n" + QByteArray(600, 'x')));
        QVERIFY(!validateDxfArtifact(good, 10, &error));
        QVERIFY(error.startsWith(QStringLiteral("ODA reported a DXF write error: bad thing xxx")));
        QVERIFY(error.endsWith(QStringLiteral("...")));
        // Runs of blanks and line breaks shrink to one blank, so the text is "bad thing " and 600
        // letters, 610 characters in all. It is cut to 500 and closed with three dots, hence 503.
        QCOMPARE(error.size(), QStringLiteral("ODA reported a DXF write error: ").size() + 503);

        // A drawing with a block definition but nothing in its ENTITIES section.
        const QByteArray headerOnly = "0\nSECTION\n2\nBLOCKS\n0\nBLOCK\n2\nA\n0\nENDBLK\n0\nENDSEC\n"
                                      "0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n";
        const QString header = drawing(QStringLiteral("header.dxf"), headerOnly);
        // The same file is refused for a source of 10 MB and accepted for one of 400 KB: a small
        // drawing may well be empty, a large one with no entities means that its contents were
        // lost.
        QVERIFY(!validateDxfArtifact(header, 10 * 1000 * 1000, &error));
        QCOMPARE(error, QStringLiteral("ODA produced a header-only DXF artifact for a non-trivial DWG."));
        QVERIFY(validateDxfArtifact(header, 400 * 1000, &error));
        QVERIFY(validateDxfArtifact(drawing(QStringLiteral("content.dxf"), smallDxf("a")), 10 * 1000 * 1000, &error));

        // Six bytes are just the version tag. At least one byte has to follow it, and the four
        // characters after "AC" must be digits, so "AC10A2" fails at the letter.
        QVERIFY(!isValidDwgArtifact(drawing(QStringLiteral("six.dwg"), "AC1032")));
        QVERIFY(isValidDwgArtifact(drawing(QStringLiteral("seven.dwg"), "AC1032x")));
        QVERIFY(!isValidDwgArtifact(drawing(QStringLiteral("letter.dwg"), "AC10A2xx")));
    }

    void findOutputAndStability()
    {
        const QString out = path(QStringLiteral("out"));
        // Two outputs with the same name but for case, in two subfolders. The one in "a" is
        // expected although it is written second, so the choice does not hang on the order of
        // creation.
        QVERIFY(TestSupport::writeFile(out + QStringLiteral("/b/Plan.DXF"), smallDxf("a")));
        QVERIFY(TestSupport::writeFile(out + QStringLiteral("/a/plan.dxf"), smallDxf("b")));
        QCOMPARE(findConverterOutput(out, {QStringLiteral("plan"), QStringLiteral("dxf")}),
                 out + QStringLiteral("/a/plan.dxf"));
        // An empty name stands for any name with the given suffix, as in the stability check
        // below; here no file has the suffix.
        QCOMPARE(findConverterOutput(out, {QString(), QStringLiteral("dwg")}), QString());
        QCOMPARE(describeConverterArtifacts(path(QStringLiteral("empty"))), QStringLiteral("none"));

        QString error;
        // With nothing expected there is nothing to wait for, so even a limit of 1 ms succeeds.
        QVERIFY(waitForStableConverterOutputs(out, {}, 1, &error));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(waitForStableConverterOutputs(out, {{QString(), QStringLiteral("dxf")}}, 5000, &error));
        // The third identical look, not the first.
        QVERIFY(timer.elapsed() >= 2 * DwgConverter::timings().stablePollMs);
        // Waits out the full second, as the file never appears. The message counts the expected
        // files and gives the limit in seconds.
        QVERIFY(!waitForStableConverterOutputs(out, {{QStringLiteral("none"), QStringLiteral("dxf")}}, 1000, &error));
        QCOMPARE(error, QStringLiteral("ODA returned before 1 expected output file(s) became stable within 1 seconds."));
    }

    // ---- converted DXF checks ------------------------------------------------------

    void proxyDataMustSurviveNormalisation()
    {
        // Builds n proxy entities, each with its graphics size under code 92 and a data size of 8
        // under code 93. No actual bytes follow, so the check has to work from the declared sizes.
        auto proxies = [](int n, int graphics) -> QByteArray {
            QByteArray bytes = "0\nSECTION\n2\nENTITIES\n";
            for (int i = 0; i < n; ++i)
                bytes += "0\nACAD_PROXY_ENTITY\n92\n" + QByteArray::number(graphics) + "\n93\n8\n";
            return bytes + "0\nENDSEC\n0\nEOF\n";
        };
        const QString source = drawing(QStringLiteral("source.dxf"), proxies(3, 16));
        QString error;
        // Each pair reads converted/source. Losing one of three entities takes the graphics from 3
        // * 16 = 48 to 32 and the data from 3 * 8 = 24 to 16.
        QVERIFY(!verifyProxyDataPreserved(source, drawing(QStringLiteral("two.dxf"), proxies(2, 16)), &error));
        QCOMPARE(error, QStringLiteral("ODA normalization did not preserve DXF proxy data "
                                       "(entities 2/3, objects 0/0, graphics 32/48, data 16/24)."));
        // The graphics shrink from 48 to 3 bytes and the result still passes: the number of
        // entities and their data are unchanged, and the graphics may be rewritten in a smaller
        // form as long as some remain.
        QVERIFY(verifyProxyDataPreserved(source, drawing(QStringLiteral("three.dxf"), proxies(3, 1)), &error));
        const QString noGraphics = drawing(QStringLiteral("nog.dxf"), proxies(2, 0));
        // Zero graphics in the result are fine when the source had none to lose.
        QVERIFY(verifyProxyDataPreserved(noGraphics, drawing(QStringLiteral("two0.dxf"), proxies(2, 0)), &error));
        // For a DWG source there are no DXF pairs to count, so the check passes without opening
        // the converted file, which does not even exist.
        QVERIFY(verifyProxyDataPreserved(drawing(QStringLiteral("d.dwg")), path(QStringLiteral("absent.dxf")), &error));
        // The length is given because the text holds a zero byte, at which a plain C string would
        // end: 18 letters and blanks, CR, LF, 0x1a, 0x00 and "xx" make 24.
        const QString binary = drawing(QStringLiteral("bin.dxf"), QByteArray("AutoCAD Binary DXF\r\n\x1a\x00xx", 24));
        QVERIFY(verifyProxyDataPreserved(binary, path(QStringLiteral("absent.dxf")), &error));
    }

    void emptyExternalReferencesAreRepairedInTheCacheOnly()
    {
        // Three blocks, one of which needs repair. X1 has flags 6 = 4 + 2, where 4 marks an
        // external reference, and no content. X2 has the same mark but holds a LINE, so it is not
        // empty. B is empty, but its flag 1 does not make it a reference.
        const QByteArray bytes = "0\r\nSECTION\r\n2\r\nBLOCKS\r\n"
                                 "0\r\nBLOCK\r\n2\r\nX1\r\n70\r\n     6\r\n1\r\nother.dwg\r\n0\r\nENDBLK\r\n"
                                 "0\r\nBLOCK\r\n2\r\nX2\r\n70\r\n4\r\n0\r\nLINE\r\n0\r\nENDBLK\r\n"
                                 "0\r\nBLOCK\r\n2\r\nB\r\n70\r\n1\r\n0\r\nENDBLK\r\n"
                                 "0\r\nENDSEC\r\n0\r\nEOF\r\n";
        const QString converted = drawing(QStringLiteral("conv.dxf"), bytes);
        OdaCacheStorage storage(base(), 10 * kGiB);
        bool stored = true;
        int empty = -1;
        QString error;
        // Asked this way, the call reports the empty reference and keeps out of the cache: it
        // succeeds, leaves stored at false and sets the count to 1. The caller has to look at
        // stored and not just at the return value.
        QVERIFY(storeStableDxfSnapshot(storage, QStringLiteral("k1"), converted, true, false, &stored, nullptr, &empty,
                                       &error));
        QVERIFY(!stored);
        QCOMPARE(empty, 1);

        bool shares = true;
        QVERIFY2(storeStableDxfSnapshot(storage, QStringLiteral("k1"), converted, false, false, &stored, &shares,
                                        &empty, &error),
                 qPrintable(error));
        QVERIFY(stored);
        // The cache now holds a repaired copy, so it cannot be the same file as the converter's
        // output.
        QVERIFY(!shares);
        QCOMPARE(empty, 1);
        QByteArray expected = bytes;
        // Flag 4 is taken off, 6 - 4 = 2, and the path pair goes with it. The padding before the
        // number is dropped, while the CR LF line ends stay as they were.
        expected.replace("70\r\n     6\r\n1\r\nother.dwg\r\n", "70\r\n2\r\n");
        QCOMPARE(TestSupport::readFile(storage.cacheFilePath(QStringLiteral("k1"))), expected);
        QCOMPARE(TestSupport::readFile(converted), bytes);

        // A bad pair after the BLOCKS section is never read by the scan.
        const QString late = drawing(QStringLiteral("late.dxf"), "0\nSECTION\n2\nBLOCKS\n0\nENDSEC\nabc\nx\n0\nEOF\n");
        QVERIFY(storeStableDxfSnapshot(storage, QStringLiteral("k4"), late, true, true, &stored, nullptr, &empty,
                                       &error));
        QCOMPARE(empty, 0);
        // The same bad pair, this time inside the BLOCKS section: "abc" is no group code, and the
        // call fails rather than store a file it could not read through.
        const QString broken = drawing(QStringLiteral("broken.dxf"), "0\nSECTION\n2\nBLOCKS\nabc\nx\n0\nEOF\n");
        QVERIFY(!storeStableDxfSnapshot(storage, QStringLiteral("k2"), broken, false, false, &stored, nullptr, nullptr,
                                        &error));
        QCOMPARE(error, QStringLiteral("Invalid DXF pair while inspecting XREF blocks."));

        // Without repairs the converter's file is moved into the cache.
        const QString plain = drawing(QStringLiteral("plain.dxf"), smallDxf("p"));
        QVERIFY(storeStableDxfSnapshot(storage, QStringLiteral("k3"), plain, false, false, &stored, &shares, &empty,
                                       &error));
        // A moved file serves the cache without being written twice; the price is that the
        // converter's output no longer exists under its old name.
        QVERIFY(stored && shares);
        QVERIFY(!QFile::exists(plain));
    }

    // ---- cache ----------------------------------------------------------------------

    // A test's settings reach the converter and the cache for its scope only;
    // the product's come back after it.
    void scopedSettingsGiveBackThePreviousOnes()
    {
        // Ends the scope from init(), so that what is visible now are the product's settings, in
        // which no volume query is installed.
        m_settings.reset();
        QVERIFY(!installedCadServiceSettings().volumeQuery);
        {
            CadServiceSettings settings;
            settings.converterTimings.stablePollMs = 7;
            settings.volumeQuery = [](const QString &) {
                OdaVolumeInfo info;
                info.totalBytes = 42;
                return info;
            };
            const ScopedCadServiceSettings scope(settings);
            // Converter and cache read the installed settings at the time of the call, so neither
            // has to be told about the new scope.
            QCOMPARE(DwgConverter::timings().stablePollMs, 7);
            QCOMPARE(OdaCacheStorage::volumeInfo(base()).totalBytes, qint64(42));
        }
        // Default-constructed timings are the yardstick for the product's values. The run limit is
        // compared as well, although the test did not change it, since the scope replaced the
        // settings as a whole.
        QCOMPARE(DwgConverter::timings().stablePollMs, DwgConverterTimings().stablePollMs);
        QCOMPARE(DwgConverter::timings().runTimeoutMs, DwgConverterTimings().runTimeoutMs);
        QVERIFY(!installedCadServiceSettings().volumeQuery);
    }

    void freeSpaceFloor_data()
    {
        // The floor follows one twentieth of the volume, held between 10 and 50 GiB: 5 GiB for a
        // 100 GiB volume is raised to 10, 500 GiB give 25, and the 102.4 GiB of a 2 TiB volume are
        // cut to 50. A volume that cannot be read gets 512 MiB.
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<qint64>("floor");
        QTest::newRow("100 GiB") << true << 100 * kGiB << 10 * kGiB;
        QTest::newRow("500 GiB") << true << 500 * kGiB << 25 * kGiB;
        QTest::newRow("2 TiB") << true << 2048 * kGiB << 50 * kGiB;
        QTest::newRow("unreadable") << false << qint64(0) << 512 * kMiB;
    }

    void freeSpaceFloor()
    {
        QFETCH(bool, valid);
        QFETCH(qint64, total);
        QFETCH(qint64, floor);
        installVolumeQuery([=](const QString &) {
            OdaVolumeInfo info;
            info.valid = valid;
            info.totalBytes = total;
            return info;
        });
        QCOMPARE(OdaCacheStorage::freeSpaceFloor(base()), floor);
    }

    void prepareForConversionNeedsSixteenTimesTheSource()
    {
        qint64 available = 0;
        // The variable is captured by reference, so each new value of it below is what the next
        // query reports.
        installVolumeQuery([&available](const QString &) {
            OdaVolumeInfo info = roomyVolume(QString());
            info.availableBytes = available;
            return info;
        });
        OdaCacheStorage storage(base(), 10 * kGiB);
        QString error;
        // Exactly enough: the floor of 10 GiB and sixteen times 100 MiB on top. One byte less must
        // fail, which pins down the comparison as "at least".
        available = 10 * kGiB + 1600 * kMiB;
        QVERIFY(storage.prepareForConversion(100 * kMiB, &error, storage.workPath()));
        available -= 1;
        QVERIFY(!storage.prepareForConversion(100 * kMiB, &error, storage.workPath()));
        // In MB the need is 10240 + 1600 = 11840. The missing byte makes the free space round down
        // to 11839, so the message does not show two equal numbers.
        QCOMPARE(error, QStringLiteral("Not enough local temporary disk space for DWG conversion. "
                                       "Estimated requirement: %1 MB; available: %2 MB.")
                            .arg(10 * 1024 + 1600)
                            .arg(10 * 1024 + 1599));
        // A source of zero bytes, with 512 MiB free above the floor.
        available = 10 * kGiB + 512 * kMiB;
        QVERIFY(storage.prepareForConversion(0, &error, storage.workPath()));
    }

    void storeRestoreAndEvictInLruOrder()
    {
        // Room for one entry of 400 bytes but not for two, so the second one that counts pushes
        // out another.
        OdaCacheStorage storage(base(), 700);
        // An entry of 400 bytes that is a whole DXF (a comment fills it).
        QByteArray entry = "999\n" + QByteArray(400, 'x') + "\n" + smallDxf("t");
        // Cuts the filler behind "999" until the whole is 400 bytes long. The bytes taken out are
        // all filler, so the drawing at the end stays intact.
        entry.remove(4, entry.size() - 400);
        bool stored = false;
        QString error;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Declared outside the loop because the lease lasts as long as this pointer; inside, e0
        // would lose its protection before e2 arrives.
        std::shared_ptr<OdaCacheLease> lease;
        for (int i = 0; i < 2; ++i) {
            const QString src = drawing(QStringLiteral("s%1.dxf").arg(i), entry);
            QVERIFY(storage.store(key(QStringLiteral("e%1").arg(i)), src, &stored, &error));
            QVERIFY(stored);
            // Times are set by hand, a second apart, since two entries written one after the other
            // could carry the same time. e0 is the older one.
            setModified(storage.cacheFilePath(key(QStringLiteral("e%1").arg(i))), now - 100000 + i * 1000);
            if (i == 0)
                lease = storage.protect(key("e0")); // the oldest, leased: not counted
        }
        // Without the leased e0, e1 and e2 make 800 bytes against a limit of 700. By age alone e0
        // would go first; as it is leased, e1 goes instead.
        QVERIFY(storage.store(key("e2"), drawing(QStringLiteral("s2.dxf"), entry), &stored, &error));
        QVERIFY(stored);
        QVERIFY(QFile::exists(storage.cacheFilePath(key("e0"))));
        QVERIFY(!QFile::exists(storage.cacheFilePath(key("e1"))));
        QCOMPARE(storage.statistics().leasedFileCount, 1);

        // Too large for the limit: not stored, still a success.
        QVERIFY(storage.store(key("big"), drawing(QStringLiteral("big.dxf"), QByteArray(2000, 'b')), &stored,
                              &error));
        QVERIFY(!stored);
        // An entry under lease does not count against the limit, so the 2000 bytes refused a
        // moment ago are now accepted. The source is still at its place because store() copies it
        // and does not move it.
        const auto bigLease = storage.protect(key("big"));
        QVERIFY(storage.store(key("big"), path(QStringLiteral("big.dxf")), &stored, &error));
        QVERIFY(stored);

        // Restore: a hard link never replaces an existing file; it copies instead.
        const QString dest = drawing(QStringLiteral("dest.dxf"), "old");
        // The last argument asks for a hard link. The outcome says whether it became one, so that
        // a caller knows if its file shares its contents with the cache.
        OdaCacheRestoreOutcome restored = storage.restore(key("e2"), dest, true);
        QCOMPARE(restored.result, OdaCacheRestoreResult::Restored);
        QVERIFY(!restored.linked);
        QCOMPARE(TestSupport::readFile(dest), entry);
        restored = storage.restore(key("e2"), path(QStringLiteral("fresh.dxf")), true);
        QCOMPARE(restored.result, OdaCacheRestoreResult::Restored);
        QVERIFY(restored.linked);

        // An empty entry is removed when met.
        QVERIFY(TestSupport::writeFile(storage.cacheFilePath(QStringLiteral("empty")), {}));
        QCOMPARE(storage.restore(QStringLiteral("empty"), path(QStringLiteral("x.dxf")), false).result,
                 OdaCacheRestoreResult::Missing);
        QVERIFY(!QFile::exists(storage.cacheFilePath(QStringLiteral("empty"))));

        const OdaCacheClearResult cleared = storage.clear(&error);
        // e1 was evicted and the empty one removed earlier; e0 and "big" are under lease. That
        // leaves e2 as the one item to clear.
        QCOMPARE(cleared.removedItems, 1); // e2; the leased entries stay
        QVERIFY(QFile::exists(storage.cacheFilePath(key("e0"))));
    }

    // The user may pick a folder that has a "cache" folder of their own:
    // clearing and eviction touch only files named like entries.
    void clearAndEvictionTouchOnlyEntries()
    {
        OdaCacheStorage storage(base(), 700);
        QVERIFY(storage.ensureReady(nullptr));
        // Lies in the cache folder with the suffix of an entry, but its name is not a key.
        const QString mine = storage.cachePath() + QStringLiteral("/plan.dxf");
        const QString upper = storage.cacheFilePath(key("x").toUpper());
        QVERIFY(TestSupport::writeFile(mine, QByteArray(600, 'u')));
        QVERIFY(TestSupport::writeFile(upper, QByteArray(10, 'u')));
        // Made the oldest file by far. With its 600 bytes it would be the first to go if eviction
        // looked at age and suffix alone.
        setModified(mine, QDateTime::currentMSecsSinceEpoch() - 10000000);
        bool stored = false;
        QString error;
        QVERIFY(storage.store(key("a"), drawing(QStringLiteral("a.dxf"), QByteArray(400, 'a')), &stored, &error));
        QVERIFY(stored);
        // 400 + 400 bytes exceed the limit of 700, which forces an eviction. It has to take "a"
        // and not the user's older file.
        QVERIFY(storage.store(key("b"), drawing(QStringLiteral("b.dxf"), QByteArray(400, 'b')), &stored, &error));
        QVERIFY(QFile::exists(mine));
        // The two foreign files are left out of the count as well as out of the clearing.
        QCOMPARE(storage.statistics().fileCount, 1);
        const OdaCacheClearResult cleared = storage.clear(&error);
        QCOMPARE(cleared.removedItems, 1);
        QVERIFY(QFile::exists(mine));
        QVERIFY(QFile::exists(upper));
        QCOMPARE(OdaCacheStorage::clearConfiguredStorage(&error).removedItems >= 0, true);
        QVERIFY(QFile::exists(mine));
    }

    // Moving a snapshot into the cache across volumes must not become a
    // silent, non-atomic copy that also removes the source: it takes the
    // atomic-copy branch and the source stays.
    void adoptingAcrossVolumesCopies()
    {
        QTemporaryDir other(QStringLiteral("/dev/shm/zvk-test-XXXXXX"));
        if (!other.isValid())
            QSKIP("no second volume at /dev/shm");
        struct stat a {}, b {};
        QVERIFY(::stat(QFile::encodeName(other.path()).constData(), &a) == 0);
        QVERIFY(::stat(QFile::encodeName(m_dir->path()).constData(), &b) == 0);
        // Equal device numbers mean one file system, where a plain rename would work and the
        // copying branch would not be reached.
        if (a.st_dev == b.st_dev)
            QSKIP("/dev/shm is on the same volume here");
        OdaCacheStorage storage(base(), 10 * kGiB);
        const QString source = other.filePath(QStringLiteral("snapshot.dxf"));
        QVERIFY(TestSupport::writeFile(source, smallDxf("moved")));
        bool stored = false;
        bool shares = true;
        QString error;
        QVERIFY2(storage.storeImmutableFile(key("m"), source, &stored, &shares, &error), qPrintable(error));
        QVERIFY(stored);
        // The caller learns that its source is a separate file, which it still owns and has to
        // remove itself.
        QVERIFY(!shares);
        QVERIFY(QFile::exists(source));
        QCOMPARE(TestSupport::readFile(storage.cacheFilePath(key("m"))), smallDxf("moved"));

        // On one volume the snapshot is adopted: moved, and shared.
        const QString local = drawing(QStringLiteral("local.dxf"), smallDxf("local"));
        QVERIFY(storage.storeImmutableFile(key("l"), local, &stored, &shares, &error));
        QVERIFY(stored && shares);
        QVERIFY(!QFile::exists(local));
    }

    void restoreIsMissingWhileTheCacheIsBusy()
    {
        OdaCacheStorage storage(base(), 10 * kGiB);
        // Shortens the wait for the cache's lock, since the restore below is meant to sit it out.
        storage.setLockWaitMs(200);
        bool stored = false;
        QVERIFY(storage.store(QStringLiteral("k"), drawing(QStringLiteral("s.dxf"), "abc"), &stored, nullptr));
        // The lock file that the storage itself uses, taken here as another program would take it.
        QLockFile other(storage.cachePath() + QStringLiteral("/.telvo-cache.lock"));
        // The lock belongs to the QLockFile object and its file, not to the thread, so it is still
        // held after the thread has ended.
        std::thread holder([&other] { other.lock(); });
        holder.join();
        const OdaCacheRestoreOutcome restored = storage.restore(QStringLiteral("k"), path(QStringLiteral("o.dxf")), false);
        // A busy cache looks like one without the entry, and the error stays empty: a cache that
        // cannot be reached in time is no reason for a conversion to fail.
        QCOMPARE(restored.result, OdaCacheRestoreResult::Missing);
        QCOMPARE(restored.error, QString());
        other.unlock();
    }

    void configurationIsValidatedAndSaved()
    {
        QString canonical;
        QString error;
        const QString root = m_dir->path() + QLatin1Char('/');
        // Padded to exactly 138 characters, whatever the length of the temporary folder. One
        // character more is projected to 221, so 82 are reckoned for what follows the base path,
        // and 138 + 82 = 220 is the longest that passes.
        const QString ok = root + QString(138 - root.size(), QLatin1Char('a'));
        QVERIFY2(OdaCacheStorage::validateBasePath(ok, &canonical, &error), qPrintable(error));
        QCOMPARE(canonical, ok);
        QVERIFY(!OdaCacheStorage::validateBasePath(ok + QLatin1Char('b'), &canonical, &error));
        QCOMPARE(error, QStringLiteral("The cache location is too deep for reliable ODA conversion (221 characters "
                                       "projected; maximum 220). Choose a short path such as E:/TelvoCache."));
        QVERIFY(!OdaCacheStorage::validateBasePath(QStringLiteral("  "), &canonical, &error));
        QCOMPARE(error, QStringLiteral("Cache location is empty."));

        // The path is valid, but the limit is not, and nothing is written: a refused configuration
        // must not be half saved.
        QVERIFY(!OdaCacheStorage::saveConfiguration(ok, 0, &error));
        QCOMPARE(error, QStringLiteral("Cache limit must be positive."));
        QVERIFY(!QSettings().contains(QStringLiteral("oda/cacheLimitBytes")));

        QVERIFY(OdaCacheStorage::saveConfiguration(ok, 30 * kGiB, &error));
        // 30 GiB are brought to 20 before they are saved, while 50 GiB further down are kept. A
        // caller should read the limit back and not assume the value it passed.
        QCOMPARE(QSettings().value(QStringLiteral("oda/cacheLimitBytes")).toLongLong(), 20 * kGiB);
        QCOMPARE(OdaCacheStorage::configuredBasePath(), ok);
        QVERIFY(OdaCacheStorage::saveConfiguration(QString(), 50 * kGiB, &error));
        QCOMPARE(OdaCacheStorage::configuredBasePath(), OdaCacheStorage::defaultBasePath());
        QCOMPARE(OdaCacheStorage::configuredLimitBytes(), 50 * kGiB);
        // The cache has moved back to the default place, but the folder used before is remembered,
        // so that its files can still be found.
        QVERIFY(OdaCacheStorage::knownCacheRoots().contains(ok));
        // Writes past saveConfiguration(), as an edited settings file would. The reading side
        // applies the same adjustment.
        QSettings().setValue(QStringLiteral("oda/cacheLimitBytes"), 30 * kGiB);
        QCOMPARE(OdaCacheStorage::configuredLimitBytes(), 20 * kGiB);
    }

    void maintenanceSparesItemsOfLiveInstances()
    {
        // An empty path selects the configured folder, the one the static runStartupMaintenance()
        // works on.
        OdaCacheStorage storage(QString(), -1);
        const QString work = storage.workPath();
        QVERIFY(QDir().mkpath(work));
        // Held by this (live) process.
        const auto held = OdaCacheStorage::createHeldTemporaryDir(work + QStringLiteral("/zvk-oda-XXXXXX"));
        // The pointer has to live to the end of the test, because the folder counts as held
        // through it.
        QVERIFY(held);
        // Left by a process that ended: its lock names a dead process.
        const QString orphan = work + QStringLiteral("/zvk-cad-snapshot-dead01");
        QVERIFY(TestSupport::writeFile(orphan + QStringLiteral("/snapshot.dxf"), "x"));
        // The marker has the layout of a lock file: process number, program, host. The number is
        // larger than Linux hands out, and the host is this one, since a process number can be
        // checked just on its own machine. The folder is new, so it can go for its dead owner but
        // not for its age.
        QVERIFY(TestSupport::writeFile(orphan + QLatin1Char('/') + QLatin1String(OdaCacheStorage::heldMarkerName),
                                       "999999999\nzvk\n" + QSysInfo::machineHostName().toUtf8() + "\n"));
        // Without a lock: young is spared, old is removed.
        const QString young = work + QStringLiteral("/zvk-oda-young1");
        const QString old = work + QStringLiteral("/zvk-oda-old001");
        QVERIFY(QDir().mkpath(young));
        QVERIFY(TestSupport::writeFile(old + QStringLiteral("/f"), "abcd"));
        const qint64 twoMinutesAgo = QDateTime::currentMSecsSinceEpoch() - 120000;
        // setModified() opens its target for writing, which a folder does not allow, so the time
        // is set by path. It comes after the file inside was written, as that write would make the
        // folder young again.
        struct timespec times[2] = {{twoMinutesAgo / 1000, 0}, {twoMinutesAgo / 1000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(old).constData(), times, 0), 0);

        QSettings().setValue(QStringLiteral("oda/cleanupEnabled"), false);
        // The age limit is 60 s and "old" is 120 s old. It stays all the same, because the cleanup
        // is switched off in the settings.
        OdaCacheStorage::runStartupMaintenance(60000);
        QVERIFY(QFileInfo::exists(old));
        QSettings().setValue(QStringLiteral("oda/cleanupEnabled"), true);
        OdaCacheStorage::runStartupMaintenance(60000);
        // Held by a living process, then too young; the two below went for their dead owner and
        // for their age.
        QVERIFY(QFileInfo::exists(held->path()));
        QVERIFY(QFileInfo::exists(young));
        QVERIFY(!QFileInfo::exists(orphan));
        QVERIFY(!QFileInfo::exists(old));
    }

    // cadtool runs the maintenance at start-up: a bilingual copy left by a
    // killed write two days ago goes, a young one stays.
    void cadtoolRemovesLeftoversAtStart()
    {
        const QString tmp = path(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(tmp));
        const QString old = tmp + QStringLiteral("/zvk-contrast-Ab12Cd.dxf");
        const QString young = tmp + QStringLiteral("/zvk-contrast-Ef34Gh.dxf");
        QVERIFY(TestSupport::writeFile(old, "0\nEOF\n"));
        QVERIFY(TestSupport::writeFile(young, "0\nEOF\n"));
        // Two days in milliseconds; the ll suffix has the multiplication finished in 64 bits.
        setModified(old, QDateTime::currentMSecsSinceEpoch() - 2 * 24 * 3600 * 1000ll);
        const QString dxf = drawing(QStringLiteral("d.dxf"), smallDxf("hello"));
        // TMPDIR makes the tool look for leftovers in this test's folder and not in the machine's
        // shared one. Normalisation is switched off so that dumping the DXF does not depend on a
        // converter.
        const TestSupport::ProcessResult run =
            TestSupport::run(TestSupport::binDir() + QStringLiteral("/cadtool"), {QStringLiteral("dump"), dxf}, {},
                             60000, {QStringLiteral("TMPDIR=") + tmp, QStringLiteral("ZVK_DISABLE_ODA_DXF_NORMALIZATION=1")});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(!QFileInfo::exists(old));
        QVERIFY(QFileInfo::exists(young));
    }

    // ---- converter lock -------------------------------------------------------------

    void heldLockStaysFreshAndAbandonedLockIsTaken()
    {
        const QString lockPath = path(QStringLiteral("locks/converter.lock"));
        // 400 ms is the age from which an untouched lock file may be taken over.
        OdaConverterLock holder(lockPath, 400);
        QVERIFY(holder.tryLock(0));
        QTest::qWait(1200); // three stale times
        OdaConverterLock waiter(lockPath, 400);
        // Waits for two stale times and must still fail: the file was made over 1200 ms ago, so
        // the holder has to keep renewing its time while it holds the lock.
        QVERIFY(!waiter.tryLock(800));
        QVERIFY(QFileInfo(lockPath).lastModified().msecsTo(QDateTime::currentDateTime()) < 400);
        holder.unlock();
        QVERIFY(waiter.tryLock(1000));
        waiter.unlock();

        // A lock file nobody holds any more, older than the stale time.
        QVERIFY(TestSupport::writeFile(lockPath, "999999999\nother\nelsewhere\n"));
        // Five seconds against a stale time of 400 ms. The host in the file is not this machine,
        // so its process number tells nothing and the age has to decide.
        setModified(lockPath, QDateTime::currentMSecsSinceEpoch() - 5000);
        OdaConverterLock late(lockPath, 400);
        QVERIFY(late.tryLock(2000));
    }

    // ---- conversion driver -------------------------------------------------------

    void convertsOnceAndReusesTheSnapshot()
    {
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("text"), QStringLiteral("first")}}}});
        const QString dwg = drawing(QStringLiteral("plan.dwg"));
        DwgConversionResult r = DwgConverter::convertToDxf(dwg, path(QStringLiteral("a.dxf")), false);
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QCOMPARE(r.converterLabel, QStringLiteral("ODA File Converter (audit)"));
        QVERIFY(r.cacheEntryShared);
        QCOMPARE(runs().size(), 1);
        // The sixth field of the log line is the converter's audit argument. A DWG is converted
        // with it even on the first try, whereas a DXF is first tried without; see
        // dxfNormalisationFallsBackToAudit().
        QVERIFY(runs().first().split(QLatin1Char('\t')).at(5) == QStringLiteral("1")); // never without audit
        QVERIFY(TestSupport::readFile(path(QStringLiteral("a.dxf"))).contains("first"));

        r = DwgConverter::convertToDxf(dwg, path(QStringLiteral("b.dxf")), false);
        QCOMPARE(r.converterLabel, QStringLiteral("ODA File Converter (reused conversion)"));
        // With true the caller accepts a snapshot shared with the cache, and the label changes
        // accordingly. Neither way of asking runs the converter again.
        r = DwgConverter::convertToDxf(dwg, path(QStringLiteral("c.dxf")), true);
        QCOMPARE(r.converterLabel, QStringLiteral("ODA File Converter (reused shared snapshot)"));
        QCOMPARE(runs().size(), 1);
        QVERIFY(DwgConverter::isConversionCached(dwg));

        // The bytes are the same, but the modification time is part of what identifies a drawing,
        // so a second run takes place.
        setModified(dwg, QDateTime::currentMSecsSinceEpoch() - 3600000);
        r = DwgConverter::convertToDxf(dwg, path(QStringLiteral("d.dxf")), true);
        QCOMPARE(r.converterLabel, QStringLiteral("ODA File Converter (audit) (shared cache snapshot)"));
        QCOMPARE(runs().size(), 2);
    }

    // A snapshot damaged in the cache (a disk, a crash, a hand) is found
    // before use, removed and made again; the result says so once.
    void damagedSnapshotIsConvertedAgain_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("cut in place after ENTITIES") << "cut";
        QTest::newRow("replaced by a cut copy") << "replaced";
        QTest::newRow("end overwritten, same size") << "overwritten";
        QTest::newRow("bytes added") << "grown";
    }

    void damagedSnapshotIsConvertedAgain()
    {
        QFETCH(QString, damage);
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("text"), QStringLiteral("first")}}}});
        const QString dwg = drawing(QStringLiteral("plan.dwg"));
        const NativeDxfParser parser;
        {
            const ParseResult first = parser.parse(dwg);
            QVERIFY2(first.success, qPrintable(first.errorMessage));
            QVERIFY(first.warnings.isEmpty());
        }
        // The first result went out of scope above and gave up its snapshot, so that nothing else
        // uses the entry when it is damaged.
        QCOMPARE(runs().size(), 1);
        const QString entry = OdaCacheStorage(QString(), -1).cacheFilePath(odaConversionCacheKey(dwg));
        const QByteArray whole = TestSupport::readFile(entry);
        // Ten characters from the start of "ENTITIES" lie just behind the word. If it were not
        // found, -1 + 10 = 9 would fail the check that follows.
        const qsizetype cutAt = whole.indexOf("ENTITIES") + 10;
        QVERIFY(cutAt > 10);
        if (damage == QLatin1String("cut")) {
            // Shortens the existing file, so that its identity stays the same; the next case puts
            // a new, equally short file under the old name.
            QVERIFY(::truncate(QFile::encodeName(entry).constData(), cutAt) == 0);
        } else if (damage == QLatin1String("replaced")) {
            QVERIFY(QFile::remove(entry));
            QVERIFY(TestSupport::writeFile(entry, whole.first(cutAt)));
        } else if (damage == QLatin1String("overwritten")) {
            QFile file(entry);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(cutAt));
            // Blanks fill the rest, so the size still matches and the damage has to be found from
            // the missing end of the drawing.
            QVERIFY(file.write(QByteArray(whole.size() - cutAt, ' ')) == whole.size() - cutAt);
        } else {
            QFile file(entry);
            QVERIFY(file.open(QIODevice::Append));
            // The file still ends in EOF; what gives it away is that it is longer than when it was
            // stored.
            QVERIFY(file.write("0\r\nEOF\r\n") > 0);
        }

        ParseResult again = parser.parse(dwg);
        QVERIFY2(again.success, qPrintable(again.errorMessage));
        QCOMPARE(runs().size(), 2);
        // The entity comes from the new conversion: the cut lay at the start of the section,
        // before its text.
        QCOMPARE(again.entities.size(), 1);
        QCOMPARE(again.entities.first().text, QStringLiteral("first"));
        QCOMPARE(again.warnings.size(), 1);
        QCOMPARE(again.warnings.first().kind, DxfReadError::Kind::ReplacedSnapshot);
        QVERIFY2(again.warnings.first().message.startsWith(
                     QStringLiteral("The cached DXF snapshot of plan.dwg was damaged (")),
                 qPrintable(again.warnings.first().message));
        QVERIFY(again.warnings.first().message.endsWith(
            QStringLiteral("); it was removed and the drawing converted again.")));
        // The entry was made again in the cache itself, byte for byte as before, so the repair
        // lasts beyond this one call.
        QCOMPARE(TestSupport::readFile(entry), whole);
        // Releases the second result and its snapshot before the third parse.
        again = ParseResult();

        // Made again, it is reused as before, without a word.
        const ParseResult third = parser.parse(dwg);
        QVERIFY2(third.success, qPrintable(third.errorMessage));
        QVERIFY(third.warnings.isEmpty());
        QCOMPARE(runs().size(), 2);
    }

    // A stored entry is checked as a whole file: its recorded size and a
    // closed last section before EOF.
    void snapshotDamageNamesWhatIsWrong()
    {
        OdaCacheStorage storage(base(), 10 * kGiB);
        bool stored = false;
        QString error;
        QVERIFY(storage.store(QStringLiteral("k"), drawing(QStringLiteral("s.dxf"), smallDxf("x")), &stored, &error));
        QVERIFY(stored);
        const QString entry = storage.cacheFilePath(QStringLiteral("k"));
        QCOMPARE(OdaCacheStorage::snapshotDamage(entry), QString());
        // Ends the file inside its first pairs. The size recorded when it was stored is not
        // touched by this, and so the two disagree.
        QVERIFY(::truncate(QFile::encodeName(entry).constData(), 20) == 0);
        const QString damage = OdaCacheStorage::snapshotDamage(entry);
        QVERIFY2(damage.startsWith(QStringLiteral("20 bytes instead of the ")), qPrintable(damage));
        // This file did not pass through the cache, so its structure has to speak for itself: it
        // ends in EOF, but no ENDSEC comes before it.
        const QString unclosed = drawing(QStringLiteral("u.dxf"), "0\nSECTION\n2\nENTITIES\n0\nTEXT\n1\nx\n0\nEOF\n");
        QCOMPARE(OdaCacheStorage::snapshotDamage(unclosed), QStringLiteral("its last section is not closed before EOF"));
        // The check runs before anything is handed out. The damaged entry is deleted and no file
        // appears at the destination.
        QCOMPARE(storage.restore(QStringLiteral("k"), path(QStringLiteral("o.dxf")), false).result,
                 OdaCacheRestoreResult::Missing);
        QVERIFY(!QFileInfo::exists(entry));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("o.dxf"))));
    }

    // cp -p, rsync -t and coarse clocks keep size and time over an edit.
    void sameSizeEditKeepingTheTimeConvertsAgain()
    {
        // The fake hands its input through, so the text found in the output tells which version of
        // the source was converted.
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("copy")}}}});
        const QString dxf = drawing(QStringLiteral("s.dxf"), smallDxf("first"));
        const qint64 time = QFileInfo(dxf).lastModified().toMSecsSinceEpoch();
        DwgConversionResult r = DwgConverter::convertToDxf(dxf, path(QStringLiteral("a.dxf")), false);
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QVERIFY(TestSupport::readFile(path(QStringLiteral("a.dxf"))).contains("first"));

        // "first" and "other" both have five letters, which keeps the file size the same.
        QVERIFY(TestSupport::writeFile(dxf, smallDxf("other")));
        setModified(dxf, time);
        // Makes sure that the file system kept the time to the millisecond; otherwise a changed
        // time could explain the second run.
        QCOMPARE(QFileInfo(dxf).lastModified().toMSecsSinceEpoch(), time);
        r = DwgConverter::convertToDxf(dxf, path(QStringLiteral("b.dxf")), false);
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QVERIFY(TestSupport::readFile(path(QStringLiteral("b.dxf"))).contains("other"));
        QCOMPARE(runs().size(), 2);
    }

    void dxfNormalisationFallsBackToAudit()
    {
        // The nested "audit" object applies to runs with audit on. A plain run writes a file
        // without its end marker, while an audited one gives a good copy.
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("missingEof")},
                                                  {QStringLiteral("audit"),
                                                   QJsonObject{{QStringLiteral("output"), QStringLiteral("copy")}}}}}});
        const QString dxf = drawing(QStringLiteral("n.dxf"), smallDxf("norm"));
        const DwgConversionResult r = DwgConverter::convertToDxf(dxf, path(QStringLiteral("o.dxf")), false);
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QCOMPARE(r.converterLabel, QStringLiteral("ODA File Converter (DXF normalization, audit recovery)"));
        // One run without audit whose output was refused, and one with it.
        QCOMPARE(runs().size(), 2);

        // With the plain run working again no second attempt is made, which the label shows. The
        // drawing is a new one, so that the cache cannot answer.
        script({});
        const QString other = drawing(QStringLiteral("m.dxf"), smallDxf("plain"));
        QCOMPARE(DwgConverter::convertToDxf(other, path(QStringLiteral("p.dxf")), false).converterLabel,
                 QStringLiteral("ODA File Converter (DXF normalization)"));
    }

    void failurePaths_data()
    {
        QTest::addColumn<QJsonObject>("behaviour");
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        // A writer that pauses between chunks looks stable when the looks
        // are further apart than its pauses: those rows keep the product's.
        QTest::addColumn<int>("pollMs");
        const QByteArray small = "AC1032 small";
        const QString prefix = QStringLiteral("ODA conversion produced no usable DXF: ");
        // The output decides, not the exit code: a complete DXF counts even if the converter
        // returns 3 or, as in the next row, crashes after writing.
        QTest::newRow("exit code with valid output")
            << QJsonObject{{QStringLiteral("exitCode"), 3}} << small << true << QString() << 50;
        QTest::newRow("crash after writing")
            << QJsonObject{{QStringLiteral("crash"), true}} << small << true << QString() << 50;
        // With no output the message adds how the process ended. 2048 MiB is the default limit; a
        // crash below it names the limit without claiming that it was the cause.
        QTest::newRow("crash before writing")
            << QJsonObject{{QStringLiteral("crash"), true}, {QStringLiteral("output"), QStringLiteral("none")}}
            << small << false
            << prefix + QStringLiteral("ODA did not produce a non-empty DXF artifact. (converter: crashed under its "
                                       "memory limit of 2048 MiB)")
            << 50;
        // The two seconds come from failurePaths(), which shortens the run limit for the row with
        // this name. A renamed row would lose it.
        QTest::newRow("hang") << QJsonObject{{QStringLiteral("hang"), true}} << small << false
                              << prefix + QStringLiteral("ODA did not produce a non-empty DXF artifact. "
                                                         "(converter: timed out after 2 seconds: the run's "
                                                         "time limit ended it)")
                              << 50;
        QTest::newRow("err file") << QJsonObject{{QStringLiteral("err"), QStringLiteral("write   failed")}} << small
                                  << false << prefix + QStringLiteral("ODA reported a DXF write error: write failed")
                                  << 50;
        QTest::newRow("missing EOF") << QJsonObject{{QStringLiteral("output"), QStringLiteral("missingEof")}} << small
                                     << false << prefix + QStringLiteral("ODA produced an incomplete ASCII DXF artifact.")
                                     << 50;
        QTest::newRow("binary header") << QJsonObject{{QStringLiteral("output"), QStringLiteral("binary")}} << small
                                       << false
                                       << prefix + QStringLiteral("ODA produced an incomplete ASCII DXF artifact.")
                                       << 50;
        // The source is 2 MiB because an output without entities is accepted for a small drawing,
        // as validateArtifacts() shows.
        QTest::newRow("header only")
            << QJsonObject{{QStringLiteral("output"), QStringLiteral("headerOnly")}} << QByteArray(2 * 1024 * 1024, 'd')
            << false << prefix + QStringLiteral("ODA produced a header-only DXF artifact for a non-trivial DWG.") << 50;
        // Pauses well inside the two intervals between three looks.
        QTest::newRow("written after return")
            << QJsonObject{{QStringLiteral("background"), true}, {QStringLiteral("chunks"), 4},
                           {QStringLiteral("chunkDelayMs"), 100}}
            << small << true << QString() << 300;
        // Still writing when the 2 s of stable time are over: 24 pauses of 100 ms.
        QTest::newRow("never stable")
            << QJsonObject{{QStringLiteral("background"), true}, {QStringLiteral("chunks"), 25},
                           {QStringLiteral("chunkDelayMs"), 100}}
            << small << false
            << prefix + QStringLiteral("ODA returned before 1 expected output file(s) became stable within 2 seconds.")
            << 300;
    }

    void failurePaths()
    {
        QFETCH(QJsonObject, behaviour);
        QFETCH(QByteArray, source);
        QFETCH(bool, success);
        QFETCH(QString, message);
        QFETCH(int, pollMs);
        // Only the rows about the two limits run against them: elsewhere a
        // loaded machine must not reach them.
        const QByteArray row = QTest::currentDataTag();
        // Where the converter writes nothing, the wait for a stable file runs its full length, so
        // these rows get a short one.
        const bool writesNothing = row == "crash before writing" || row == "hang";
        installTimings(shortTimings(row == "hang" ? 2000 : TestSupport::kEventWaitMs,
                                    row == "never stable" || writesNothing ? 2000 : TestSupport::kEventWaitMs,
                                    TestSupport::kEventWaitMs, 300000, pollMs));
        // A background writer says when it is done, so that its folder is
        // not removed under it.
        const QString done = path(QStringLiteral("writer.done"));
        const bool background = behaviour.value(QStringLiteral("background")).toBool();
        if (background)
            behaviour.insert(QStringLiteral("doneFile"), done);
        script({{QStringLiteral("*"), behaviour}});
        const QString out = path(QStringLiteral("out.dxf"));
        // An earlier result at the destination, to see that a failed conversion leaves it alone
        // and a successful one replaces it without complaint.
        QVERIFY(TestSupport::writeFile(out, "previous"));
        QElapsedTimer timer;
        timer.start();
        const DwgConversionResult r = DwgConverter::convertToDxf(drawing(QStringLiteral("f.dwg"), source), out, false);
        // A bound for the call as a whole: the short limits must really end it.
        QVERIFY(timer.elapsed() < 20000);
        QCOMPARE(r.success, success);
        // On success the message has to be empty, even if the converter crashed or returned an
        // error code.
        QCOMPARE(r.errorMessage, message);
        if (!success)
            QCOMPARE(TestSupport::readFile(out), QByteArray("previous")); // left as it was
        if (background)
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(done), TestSupport::kEventWaitMs);
    }

    void snapshotThatCannotBeRetainedFails()
    {
        // No room on the cache's volume: the snapshot is not stored.
        const QString cache = OdaCacheStorage(QString(), -1).cachePath();
        // Just the paths below the cache report a full volume. The work folder keeps its room, so
        // the conversion itself goes through and fails when its result is to be kept.
        installVolumeQuery([cache](const QString &p) {
            OdaVolumeInfo info = roomyVolume(p);
            if (p.startsWith(cache))
                info.availableBytes = 0;
            return info;
        });
        const QString out = path(QStringLiteral("out.dxf"));
        const DwgConversionResult r = DwgConverter::convertToDxf(drawing(QStringLiteral("r.dwg")), out, false);
        QCOMPARE(r.errorMessage, QStringLiteral("The converted DXF could not be retained in cache."));
        // Counted as a failed conversion, although the converter did its part, and no output is
        // left behind.
        QCOMPARE(r.failureKind, CadFailureKind::Conversion);
        QVERIFY(!QFileInfo::exists(out));
    }

    void fileNameIsNeverAPattern()
    {
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("copy")}}}});
        // Read as a pattern, "a*.dxf" would match all three files, and "a[b].dxf" would match
        // "ab.dxf" but not itself. The texts differ, so the output shows which file was really
        // converted.
        const QString star = drawing(QStringLiteral("a*.dxf"), smallDxf("star"));
        drawing(QStringLiteral("ab.dxf"), smallDxf("other"));
        drawing(QStringLiteral("a[b].dxf"), smallDxf("bracket"));
        DwgConversionResult r = DwgConverter::convertToDxf(star, path(QStringLiteral("o1.dxf")), false);
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QVERIFY(TestSupport::readFile(path(QStringLiteral("o1.dxf"))).contains("star"));
        r = DwgConverter::convertToDxf(path(QStringLiteral("a[b].dxf")), path(QStringLiteral("o2.dxf")), false);
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QVERIFY(TestSupport::readFile(path(QStringLiteral("o2.dxf"))).contains("bracket"));
    }

    void lockTimeoutStillServesCachedDrawings()
    {
        // Other test programs may hold the converter for a while: only the
        // calls under test get the short wait.
        const QString cached = drawing(QStringLiteral("cached.dwg"));
        const DwgConversionResult first = DwgConverter::convertToDxf(cached, path(QStringLiteral("c1.dxf")), false);
        QVERIFY2(first.success, qPrintable(first.errorMessage));
        // Shortens just the wait for the lock, and does so after the first conversion, which may
        // have to wait longer for its turn.
        installTimings(shortTimings(TestSupport::kEventWaitMs, TestSupport::kEventWaitMs, 1000));
        OdaConverterLock other(DwgConverter::converterLockPath(), 300000);
        // Taken with a generous wait, since another program may be using the converter at this
        // moment.
        QVERIFY(other.tryLock(60000));
        DwgConversionResult uncached;
        DwgConversionResult reused;
        // Runs while this thread holds the lock. The new drawing has to give up after its second
        // of waiting; the cached one needs no converter and so must not wait for the lock to be
        // free.
        std::thread worker([&] {
            uncached = DwgConverter::convertToDxf(drawing(QStringLiteral("new.dwg")), path(QStringLiteral("n.dxf")),
                                                  false);
            reused = DwgConverter::convertToDxf(cached, path(QStringLiteral("c2.dxf")), false);
        });
        worker.join();
        other.unlock();
        QCOMPARE(uncached.errorMessage, QStringLiteral("Timed out waiting for another ODA conversion to finish."));
        QCOMPARE(uncached.failureKind, CadFailureKind::Conversion);
        QVERIFY(reused.success);
    }

    void concurrentConversionsRunTheConverterOnce()
    {
        // Half a second for a run, so that the other threads arrive while the first conversion is
        // still under way.
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("delayMs"), 500}}}});
        const QString dwg = drawing(QStringLiteral("shared.dwg"));
        std::vector<std::thread> threads;
        // Sized before the threads start, so that each can write its own element without the
        // vector moving under the others.
        std::vector<DwgConversionResult> results(8);
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                // The index is captured by value, since the loop changes it while the threads run.
                // The results are read after the joins and so need no lock.
                results[size_t(i)] = DwgConverter::convertToDxf(dwg, path(QStringLiteral("t%1.dxf").arg(i)), true);
            });
        }
        for (std::thread &t : threads)
            t.join();
        for (const DwgConversionResult &r : results)
            QVERIFY2(r.success, qPrintable(r.errorMessage));
        // The seven threads that come later must look into the cache again once the converter is
        // free, or they would each run it too.
        QCOMPARE(runs().size(), 1);
    }

    void twoProcessesShareOneCache()
    {
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("delayMs"), 200}}}});
        QStringList drawings;
        for (int i = 0; i < 4; ++i)
            drawings << drawing(QStringLiteral("p%1.dwg").arg(i), "AC1032 " + QByteArray::number(i));
        const QString probe = TestSupport::binDir() + QStringLiteral("/zvk_dwg_convert_probe");
        QProcess first, second;
        // Taken from this process as it is now, so the probes inherit the variables set in init():
        // the same fake, script and cache.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Settings installed in this process do not reach another one, so the poll interval
        // travels in the environment.
        environment.insert(QStringLiteral("ZVK_PROBE_STABLE_POLL_MS"),
                           QString::number(DwgConverter::timings().stablePollMs));
        first.setProcessEnvironment(environment);
        second.setProcessEnvironment(environment);
        QDir().mkpath(path(QStringLiteral("o1")));
        QDir().mkpath(path(QStringLiteral("o2")));
        first.start(probe, QStringList{path(QStringLiteral("o1"))} + drawings);
        second.start(probe, QStringList{path(QStringLiteral("o2"))} + drawings);
        QVERIFY(first.waitForFinished(60000));
        QVERIFY(second.waitForFinished(60000));
        QVERIFY2(first.exitCode() == 0, first.readAllStandardOutput().constData());
        QVERIFY2(second.exitCode() == 0, second.readAllStandardOutput().constData());
        // Two programs with four drawings each make eight requests but four runs. The drawings
        // differ in their last byte, so they do not share an entry among themselves.
        QCOMPARE(runs().size(), 4);
        for (int i = 1; i <= 4; ++i) {
            QString error;
            QVERIFY(validateDxfArtifact(path(QStringLiteral("o1/%1.dxf").arg(i)), 10, &error));
            // Both programs must deliver the same bytes, whichever of them ran the converter for a
            // given drawing.
            QCOMPARE(TestSupport::readFile(path(QStringLiteral("o1/%1.dxf").arg(i))),
                     TestSupport::readFile(path(QStringLiteral("o2/%1.dxf").arg(i))));
        }
    }

    // ---- parse entry through the converter -----------------------------------------

    void snapshotParseKeepsItsFolderWhileCopiesLive()
    {
        installTimings(shortTimings(TestSupport::kEventWaitMs, 1000)); // one converter below writes nothing
        const NativeDxfParser parser;
        const QString dwg = drawing(QStringLiteral("s.dwg"));
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("text"), QStringLiteral("hello")}}}});
        // Kept behind a pointer so that the original can be destroyed at a chosen moment, while
        // its copy lives on.
        auto result = std::make_shared<ParseResult>(parser.parse(dwg));
        QVERIFY2(result->success, qPrintable(result->errorMessage));
        QCOMPARE(result->entities.size(), 1);
        QCOMPARE(result->entities[0].text, QStringLiteral("hello"));
        QCOMPARE(result->entities[0].properties.value(QStringLiteral("sourceFormat")).toString(), QStringLiteral("DWG"));
        QCOMPARE(result->entities[0].properties.value(QStringLiteral("sourceReader")).toString(),
                 QStringLiteral("ODA File Converter (audit) (shared cache snapshot)"));
        QCOMPARE(result->sourcePath, QFileInfo(dwg).absoluteFilePath());
        QVERIFY(result->fromConverterSnapshot);
        const QString snapshot = result->indexedDxfPath;
        QVERIFY(snapshot.endsWith(QStringLiteral("/snapshot.dxf")));
        // Maintenance (of this or another instance) spares a live snapshot
        // however old: its folder is held.
        OdaCacheStorage::runStartupMaintenance(0);
        // The age limit of 0 spares nothing for being young, so it is the hold on the folder that
        // saved the file.
        QVERIFY(QFile::exists(snapshot));
        // The copy shares the snapshot's folder with the original. The folder has to stay until
        // the last of them is gone, because the result refers to the file inside by its path.
        ParseResult copy = *result;
        result.reset();
        QVERIFY(QFile::exists(snapshot));
        // Overwriting the last owner with an empty result removes the folder at once.
        copy = ParseResult();
        QVERIFY(!QFileInfo::exists(QFileInfo(snapshot).absolutePath()));

        QCOMPARE(parser.parse(dwg).entities[0].properties.value(QStringLiteral("sourceReader")).toString(),
                 QStringLiteral("ODA File Converter (reused shared snapshot)"));
        // The callback reports progress, and returning false stops the reading. The failure kind
        // sets this apart from a drawing that could not be read.
        const ParseResult cancelled = parser.parse(dwg, [](qint64, qint64) { return false; });
        QCOMPARE(cancelled.errorMessage, QStringLiteral("Parsing cancelled."));
        QCOMPARE(cancelled.failureKind, CadFailureKind::Cancelled);

        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("none")}}}});
        // A drawing under a new name, since the earlier one would be served from the cache and not
        // reach the fake.
        const ParseResult failed = parser.parse(drawing(QStringLiteral("bad.dwg")));
        QVERIFY(!failed.success);
        // The converter's own words, but a conversion failure all the same.
        QCOMPARE(failed.failureKind, CadFailureKind::Conversion);
        QVERIFY(!failed.snapshotDirectory);
        // Neither the cancelled nor the failed parse leaves a snapshot folder behind, although
        // both results are still in scope.
        QCOMPARE(QDir(OdaCacheStorage(QString(), -1).workPath())
                     .entryList({QStringLiteral("zvk-cad-snapshot-*")}, QDir::Dirs)
                     .size(),
                 0);
    }

    void withoutConverter()
    {
        qputenv("ZVK_ODA_FILE_CONVERTER", path(QStringLiteral("none")).toUtf8());
        // The variable names a file that does not exist, but the search may still turn up an
        // installed converter, and then the messages below would not apply.
        if (DwgConverter::available())
            QSKIP("a converter is installed on this machine");
        const NativeDxfParser parser;
        const ParseResult parsed = parser.parse(drawing(QStringLiteral("x.dwg")));
        QCOMPARE(parsed.errorMessage, QStringLiteral("DWG parsing requires ODA File Converter."));
        QCOMPARE(parsed.failureKind, CadFailureKind::ConverterMissing);
        const DwgConversionResult converted =
            DwgConverter::convertToDxf(path(QStringLiteral("x.dwg")), path(QStringLiteral("x.dxf")), false);
        QCOMPARE(converted.errorMessage, QStringLiteral("ODA File Converter is not installed."));
        QCOMPARE(converted.failureKind, CadFailureKind::ConverterMissing);
        // The opposite direction, from DXF to DWG, needs the same program and fails in the same
        // way.
        const DwgConversionResult output =
            DwgConverter::convertFromDxf(drawing(QStringLiteral("y.dxf"), smallDxf("y")), path(QStringLiteral("y.dwg")));
        QCOMPARE(output.errorMessage, QStringLiteral("ODA File Converter is not installed."));
        QCOMPARE(output.failureKind, CadFailureKind::ConverterMissing);
        // A DXF does not depend on the converter; the label shows that it was read directly.
        const ParseResult native = parser.parse(drawing(QStringLiteral("n.dxf"), smallDxf("n")));
        QVERIFY2(native.success, qPrintable(native.errorMessage));
        QCOMPARE(native.entities[0].properties.value(QStringLiteral("sourceReader")).toString(),
                 QStringLiteral("Native DXF parser"));
    }

    void dxfNormalisationAndNativeFallback()
    {
        installTimings(shortTimings(TestSupport::kEventWaitMs, 1000)); // one converter below writes nothing
        const NativeDxfParser parser;
        const QString dxf = drawing(QStringLiteral("n.dxf"), smallDxf("n"));
        ParseResult r = parser.parse(dxf);
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QCOMPARE(r.entities[0].properties.value(QStringLiteral("sourceFormat")).toString(), QStringLiteral("DXF"));

        // Switches off the detour through the converter for a drawing that has just been
        // converted, so the cached snapshot must not be used either.
        qputenv("ZVK_DISABLE_ODA_DXF_NORMALIZATION", "1");
        r = parser.parse(dxf);
        QCOMPARE(r.entities[0].properties.value(QStringLiteral("sourceReader")).toString(),
                 QStringLiteral("Native DXF parser"));
        qunsetenv("ZVK_DISABLE_ODA_DXF_NORMALIZATION");

        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("none")}}}});
        // A new drawing, as the first one could still be answered from the cache in spite of the
        // new script.
        const QString other = drawing(QStringLiteral("o.dxf"), smallDxf("o"));
        r = parser.parse(other);
        // For a DXF a failed conversion is no failure of the parse: the original file is read
        // instead, and the label records it. A DWG has no such second way.
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QCOMPARE(r.entities[0].properties.value(QStringLiteral("sourceReader")).toString(),
                 QStringLiteral("Native DXF parser (ODA fallback)"));

        r = parser.parse(other, [](qint64, qint64) { return false; });
        // The cancel stops the normalisation, and then the native reader that would have taken
        // over, so the message begins with the first of the two.
        QVERIFY(!r.success);
        QVERIFY(r.errorMessage.startsWith(QStringLiteral("ODA normalization failed: Parsing cancelled. ")));
        // Both readers were stopped: a cancel, not a drawing that failed.
        QCOMPARE(r.failureKind, CadFailureKind::Cancelled);
    }

    void parseEntryReadsDwgThroughTheConverter()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        // Replaces the fake for this test by a converter that reads the real drawing; init() sets
        // the fake again for the next.
        qputenv("ZVK_ODA_FILE_CONVERTER", standIn().toUtf8());
        const QString dwg = path(QStringLiteral("chinese.dwg"));
        // Works on a copy in the test's folder, so that the shared fixture is not touched.
        QVERIFY(QFile::copy(fixtures + QStringLiteral("/cad/2013_gh109_1.dwg"), dwg));
        const NativeDxfParser parser;
        QString snapshotFolder;
        {
            const ParseResult first = parser.parse(dwg);
            QVERIFY2(first.success, qPrintable(first.errorMessage));
            QVERIFY(!first.entities.isEmpty());
            QCOMPARE(first.entities[0].properties.value(QStringLiteral("sourceFormat")).toString(),
                     QStringLiteral("DWG"));
            QCOMPARE(first.entities[0].properties.value(QStringLiteral("sourceReader")).toString(),
                     QStringLiteral("ODA File Converter (audit) (shared cache snapshot)"));
            bool chinese = false;
            for (const TextEntity &entity : first.entities)
                chinese = chinese || entity.text.contains(QStringLiteral("\u9694\u65e5"));
            QVERIFY(chinese);
            // Noted as text, because the result that owns the folder is gone when the folder is
            // looked for.
            snapshotFolder = QFileInfo(first.indexedDxfPath).absolutePath();
            const ParseResult second = parser.parse(dwg);
            QCOMPARE(second.entities[0].properties.value(QStringLiteral("sourceReader")).toString(),
                     QStringLiteral("ODA File Converter (reused shared snapshot)"));
        }
        // The results went out of scope above, and the folder of the first had to go with it.
        QVERIFY(!QFileInfo::exists(snapshotFolder));
    }

    // ---- the stand-in converter -------------------------------------------------

    void standInConvertsTheDwgFixtures()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        // Fails where one might skip: the drawings are there, so the missing modules point to an
        // unfinished installation, and the message says how to complete it.
        if (!QFileInfo::exists(TestSupport::sourceDir() + QStringLiteral("/tools/odafc-standin/node_modules")))
            QFAIL("tools/odafc-standin/node_modules is missing: run scripts/install-deps");
        const QString in = path(QStringLiteral("in"));
        QDir().mkpath(in);
        const QStringList dwgs = QDir(fixtures + QStringLiteral("/cad")).entryList({QStringLiteral("*.dwg")});
        QVERIFY(!dwgs.isEmpty());
        for (const QString &name : dwgs)
            QVERIFY(QFile::copy(fixtures + QStringLiteral("/cad/") + name, in + QLatin1Char('/') + name));
        // A binary DXF under the plain ".dxf" suffix. The first run asks for "*.dwg" and so has to
        // leave it alone.
        QVERIFY(QFile::copy(fixtures + QStringLiteral("/cad/example_2000.dxfb"), in + QStringLiteral("/binary.dxf")));
        const QString out = path(QStringLiteral("out"));
        // The arguments stand in the converter's order: input folder, output folder, version,
        // type, recursion, audit and name filter. One run handles the whole folder, hence the
        // limit of 170 s.
        const ConverterRunResult run = runOdaFileConverter(
            standIn(), {in, out, QStringLiteral("ACAD2018"), QStringLiteral("DXF"), QStringLiteral("0"),
                        QStringLiteral("1"), QStringLiteral("*.dwg")}, 170000);
        QVERIFY2(run.ok, qPrintable(run.details));
        for (const QString &name : dwgs) {
            const QString dxf = out + QLatin1Char('/') + QFileInfo(name).completeBaseName() + QStringLiteral(".dxf");
            QString error;
            // Measured against the size of its own source, so that a large drawing turned into a
            // DXF without entities is noticed.
            QVERIFY2(validateDxfArtifact(dxf, QFileInfo(in + QLatin1Char('/') + name).size(), &error),
                     qPrintable(name + QStringLiteral(": ") + error));
        }
        // The UTF-8 bytes of the two characters that parseEntryReadsDwgThroughTheConverter() looks
        // for in the parsed text.
        QVERIFY(TestSupport::readFile(out + QStringLiteral("/2013_gh109_1.dxf")).contains("\xe9\x9a\x94\xe6\x97\xa5"));
        // Hidden files are listed too, so a temporary file with a leading dot would spoil the
        // count.
        QCOMPARE(QDir(out).entryList(QDir::Files | QDir::Hidden).size(), dwgs.size()); // nothing partial left

        // Binary DXF is transcoded; DWG output fails honestly.
        const ConverterRunResult binary = runOdaFileConverter(
            standIn(), {in, out, QStringLiteral("ACAD2018"), QStringLiteral("DXF"), QStringLiteral("0"),
                        QStringLiteral("0"), QStringLiteral("binary.dxf")}, 60000);
        QVERIFY2(binary.ok, qPrintable(binary.details));
        QVERIFY(isCompleteAsciiDxf(out + QStringLiteral("/binary.dxf")));
        // DWG output is refused openly: the run fails, an ".err" file explains it, and no ".dwg"
        // appears that a caller might take for a result.
        const ConverterRunResult dwgOut = runOdaFileConverter(
            standIn(), {in, path(QStringLiteral("dwgout")), QStringLiteral("ACAD2018"), QStringLiteral("DWG"),
                        QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("binary.dxf")}, 60000);
        QVERIFY(!dwgOut.ok);
        QVERIFY(QFileInfo::exists(path(QStringLiteral("dwgout/binary.dwg.err"))));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("dwgout/binary.dwg"))));
    }
};

// Needs no display, as it creates a QCoreApplication. The include after it brings in the code
// generated for Q_OBJECT, which is needed here because the class is defined in a .cpp file and not
// in a header.
QTEST_GUILESS_MAIN(TestCadDwg)
#include "tst_cad_dwg.moc"
