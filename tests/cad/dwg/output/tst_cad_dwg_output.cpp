/*
 * Drives the writer router, the DWG output queue and both pre-conversion calls, mostly against a
 * scripted fake converter, and checks the files, messages and converter runs that result. init()
 * gives a test a fresh folder, a default script and short time limits; the test then rewrites the
 * script or the limits, converts, and reads the run log. The number of log entries shows how
 * drawings were grouped, and their tab-separated fields show how the converter was called. Open
 * input and output batches are shared state, so a begin call needs its matching end before
 * cleanup() checks that both counts are 0.
 */
#include "product/AppIdentity.h"
#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/DwgFolderPreconversion.h"
#include "cad/dwg/DwgOutputQueue.h"
#include "cad/dwg/DwgParseBranch.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaConverterRuns.h"
#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dwg/DwgTestHelpers.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace DwgTestHelpers;


// Hidden entries are not listed. A folder that does not exist gives an empty list too, so an empty
// result means that nothing matching is there, not that the folder was ever made.
QStringList leftovers(const QString &folder, const QString &pattern)
{
    return QDir(folder).entryList({pattern}, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
}

} // namespace

// One object serves all the tests in turn. Qt Test calls init() and cleanup() around each test
// function and each data row, so the members below never carry a folder or settings from one row
// to the next.
class TestCadDwgOutput : public QObject
{
    Q_OBJECT

private:
    // Owns the folder that path() resolves names in. It must be set before path() is called, so
    // init() fills it first, and cleanup() releases it last.
    std::unique_ptr<QTemporaryDir> m_dir;
    // An optional, so that the settings live exactly from the end of init() to cleanup().
    // installTimings() and installVolumeQuery() change the installed settings within that span.
    std::optional<ScopedCadServiceSettings> m_settings;
    // The converter learns this path from the "log" key of the script, so script() has to pass it
    // on at each rewrite or runs() would find nothing new.
    QString m_log;
    // Its path goes to the fake converter through the environment once per test; rewriting the
    // file is then enough to change what the following runs do.
    QString m_script;

    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Staging folders of the conversions appear here under names starting with zvk-oda-. Tests
    // list it afterwards to show that none was left behind.
    QString workPath() const { return OdaCacheStorage(QString(), -1).workPath(); }

    // Replaces the whole script: an entry that is not repeated is gone, the "*" default from
    // init() included. Keys are file names as the converter sees them, or "*" for drawings without
    // an entry of their own. The log is kept, so run counts keep growing across script changes
    // within one test. A failed check returns from this helper only, and the calling test goes on.
    void script(const QJsonObject &files)
    {
        QJsonObject root;
        root.insert(QStringLiteral("log"), m_log);
        root.insert(QStringLiteral("files"), files);
        QVERIFY(TestSupport::writeFile(m_script, QJsonDocument(root).toJson()));
    }
    // One entry per converter run, in the order of the runs; empty while no converter has started,
    // which the waiting and caching tests rely on. Fields used by the tests, counted from 0: 0 the
    // input folder, 3 the output type, 5 the audit flag ("1" or "0"), 6 the file name filter.
    QStringList runs() const
    {
        return QString::fromUtf8(TestSupport::readFile(m_log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString drawing(const QString &name, const QByteArray &bytes = "AC1032 drawing bytes")
    {
        const QString p = path(name);
        QDir().mkpath(QFileInfo(p).absolutePath());
        TestSupport::writeFile(p, bytes);
        return p;
    }
    // Changes the time limits alone; the roomy volume query from init() stays installed. A long
    // gatherMs makes the first request of an output batch wait longer for others to join it.
    static void timings(int gatherMs = 400, int batchMs = 20000)
    {
        installTimings(fakeConverterTimings(gatherMs, batchMs));
    }

    // A translated drawing to write: the fixture parsed natively, its first
    // texts translated.
    struct Source
    {
        // The copy inside the test folder, never the fixture itself, so a test may write over it.
        QString path;
        ParseResult parse;
        // Three entries at the most, and none if no text of the drawing qualifies.
        QList<TranslationResult> results;
    };
    // Needs the fixtures, so callers run ZVK_REQUIRE_FIXTURES first. QFile::copy does not
    // overwrite: a second Source in the same test needs a new name, or it would parse the earlier,
    // possibly translated file.
    Source source(const QString &name)
    {
        Source s;
        QString fixtures = TestSupport::fixturesDir();
        s.path = path(name);
        QFile::copy(fixtures + QStringLiteral("/cad/2013_gh109_1.dxf"), s.path);
        s.parse = NativeDxfParser().parse(s.path);
        // Chinese drawing texts, which every writer translates.
        const QRegularExpression chinese(QStringLiteral("[\\x{4e00}-\\x{9fff}]{2,}"));
        // Three translations are enough to tell the writers apart; the other texts stay
        // untranslated.
        for (const TextEntity &entity : std::as_const(s.parse.entities)) {
            if (s.results.size() >= 3)
                break;
            // At least two Chinese characters in a row are required. A backslash starts inline
            // formatting in CAD text, so such texts are skipped and the chosen ones are plain
            // strings that can be searched for in the written bytes.
            if (!chinese.match(entity.text).hasMatch() || entity.text.contains(QLatin1Char('\\')))
                continue;
            TranslationResult r;
            r.id = entity.id;
            r.sourceText = entity.text;
            // The number is the count before this result is added, so the texts are "Translated
            // 0", "Translated 1" and "Translated 2". Tests look for "Translated 0", which exists
            // as soon as one text qualifies.
            r.translatedText = QStringLiteral("Translated %1").arg(s.results.size());
            r.success = true;
            s.results << r;
        }
        return s;
    }
    // The format is DWG whatever the mode, so a test that ends without a conversion shows a
    // decision of the router and not a DXF setting.
    static TaskConfig dwgConfig(CadWriteMode mode)
    {
        TaskConfig config;
        config.sourceLang = QStringLiteral("zh-CN");
        config.targetLang = QStringLiteral("en");
        config.cadWriteMode = mode;
        config.cadOutputFormat = CadOutputFormat::Dwg;
        return config;
    }

private Q_SLOTS:
    // The names must be set before init() builds a QSettings without arguments, which takes its
    // storage from them. Test mode points the standard writable locations at test folders, away
    // from those of the user.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
        QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));
        QStandardPaths::setTestModeEnabled(true);
        TestSupport::usePrivateRuntimeDir();
    }

    // The order matters: path() needs m_dir, script() needs m_log and m_script, and the script
    // must exist before a converter starts.
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        m_log = path(QStringLiteral("runs.log"));
        m_script = path(QStringLiteral("script.json"));
        // Settings outlive a test, unlike the temporary folder; what an earlier test stored would
        // otherwise steer this one.
        QSettings().clear();
        qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", path(QStringLiteral("base")).toUtf8());
        qputenv("ZVK_ODA_FILE_CONVERTER", fakeConverter().toUtf8());
        qputenv("ZVK_FAKE_ODA_SCRIPT", m_script.toUtf8());
        qputenv("ZVK_DISABLE_ODA_DXF_NORMALIZATION", "1");
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("dwg")}}}});
        // A gathering of 400 ms suits a few threads; tests with more requests, or with other
        // waits, call timings() afterwards.
        m_settings.emplace(roomySettings(fakeConverterTimings(400)));
    }

    // A test that fails between a begin and its end call leaves a batch open, and the counts
    // report that here as well. The settings go before the folder, so they are never installed
    // without it.
    void cleanup()
    {
        QCOMPARE(openOutputBatchCount(), 0);
        QCOMPARE(openInputBatchCount(), 0);
        m_settings.reset();
        m_dir.reset();
    }

    // ---- writer router -------------------------------------------------------

    void routerChoosesTheWriterAndConvertsToDwg_data()
    {
        // The number is cast to CadWriteMode in the test, so the rows depend on the numeric order
        // of that enum. The test treats 0 as the mode that replaces texts in place and the others
        // as bilingual.
        QTest::addColumn<int>("mode");
        QTest::newRow("replace") << 0;
        QTest::newRow("append") << 1;
        QTest::newRow("prepend") << 2;
    }

    // Writes a translated drawing through the router with the fake converter behind it, then
    // compares the source DXF with the intermediate one. The DWG only shows that the conversion
    // took place; which writer was used can be read from the DXF alone.
    void routerChoosesTheWriterAndConvertsToDwg()
    {
        QFETCH(int, mode);
        ZVK_REQUIRE_FIXTURES(fixtures);
        const Source s = source(QStringLiteral("plan.dxf"));
        QVERIFY2(s.parse.success, qPrintable(s.parse.errorMessage));
        // Keep a copy of the DXF that goes to the converter.
        const QString written = path(QStringLiteral("written.dxf"));
        // Wraps the real converter function instead of replacing it, so the fake converter still
        // runs and leaves the single log entry checked at the end.
        const CadWriterRouter router([written](const QString &dxf, const QString &dwg) {
            QFile::copy(dxf, written);
            return dwgOutputConverter()(dxf, dwg);
        });
        const QString out = path(QStringLiteral("out/plan.dwg"));
        QList<QPair<qint64, qint64>> reports;
        // Returning true lets the writing go on; returning false cancels it, as the cancel checks
        // of the next test use.
        const WriteResult r = router.writeAsWithConfig(
            s.path, s.results, out, s.parse, dwgConfig(CadWriteMode(mode)), [&reports](qint64 done, qint64 total) {
                reports.append({done, total});
                return true;
            });
        QVERIFY2(r.success, qPrintable(r.message));
        QCOMPARE(r.outputPath, out);
        QVERIFY(isValidDwgArtifact(out));
        // The bilingual writer keeps every source text; the in-place writer replaces them.
        const QByteArray before = TestSupport::readFile(s.path);
        const QByteArray after = TestSupport::readFile(written);
        QVERIFY(after.contains("Translated"));
        const QByteArray sourceText = s.results.first().sourceText.toUtf8();
        // Guards the comparison that follows: with no occurrence in the source, 0 == 0 would pass
        // for the bilingual modes without proving anything.
        QVERIFY(before.count(sourceText) > 0);
        // For mode 0 the counts must differ, because an occurrence was replaced. For modes 1 and 2
        // they must be equal: a text found twice before is still found twice, beside its
        // translation.
        QCOMPARE(after.count(sourceText) == before.count(sourceText), mode != 0);
        QVERIFY(r.textsWritten > 0);
        // The writer fills the first 90 %, the conversion the rest.
        QVERIFY(reports.size() >= 2);
        // Progress has a fixed scale of 1,000,000 whatever the size of the drawing, so the 90 %
        // mark is 900,000. Nothing may be reported between that mark and the end, or the check on
        // the second to last report fails.
        QCOMPARE(reports.last(), (QPair<qint64, qint64>(1000000, 1000000)));
        QCOMPARE(reports.at(reports.size() - 2), (QPair<qint64, qint64>(900000, 1000000)));
        for (const auto &[done, total] : std::as_const(reports)) {
            QCOMPARE(total, 1000000);
            QVERIFY(done >= 0 && done <= 1000000);
        }
        QCOMPARE(runs().size(), 1);
        QCOMPARE(runs().first().split(QLatin1Char('\t')).at(3), QStringLiteral("DWG"));
    }

    // Covers the roads on which the converter must not be called: writing over the input, deferred
    // output, and cancelling before the conversion.
    void routerRoadsWithoutConversion()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        std::atomic<int> conversions = 0;
        // The converter claims success, so a call made by mistake would not show in the write
        // result. Only the counter gives it away, and it is checked after both the in-place and
        // the deferred writes.
        const CadWriterRouter router([&conversions](const QString &, const QString &) {
            ++conversions;
            return CadDwgOutputOutcome{true, QString()};
        });
        Source s = source(QStringLiteral("in.dxf"));

        // Writing over the input never converts.
        const WriteResult over = router.writeWithConfig(s.path, s.results, s.parse, dwgConfig(CadWriteMode::Replace), {});
        QVERIFY2(over.success, qPrintable(over.message));
        QVERIFY(TestSupport::readFile(s.path).contains("Translated 0"));

        // Deferred output: the writer gets a DXF configuration and the staging path.
        s = source(QStringLiteral("in2.dxf"));
        TaskConfig deferred = dwgConfig(CadWriteMode::Append);
        deferred.deferDwgOutput = true;
        // Blanks only: the path is trimmed before it is tested, so this counts as missing. The
        // result then still names the DWG that was asked for.
        deferred.deferredDxfPath = QStringLiteral("   ");
        WriteResult r = router.writeAsWithConfig(s.path, s.results, path(QStringLiteral("o.dwg")), s.parse, deferred, {});
        QCOMPARE(r.message, QStringLiteral("The deferred DWG output staging path is missing."));
        QCOMPARE(r.outputPath, path(QStringLiteral("o.dwg")));
        // Neither folder exists yet, so the success below also shows that the parents of the
        // staging file are created.
        const QString staging = path(QStringLiteral("stage/deep/o.dxf"));
        // The surrounding blanks must not become part of the file name; the output path reported
        // below is the trimmed one.
        deferred.deferredDxfPath = QStringLiteral("  ") + staging + QStringLiteral(" ");
        r = router.writeAsWithConfig(s.path, s.results, path(QStringLiteral("o.dwg")), s.parse, deferred, {});
        QVERIFY2(r.success, qPrintable(r.message));
        QCOMPARE(r.outputPath, staging);
        QVERIFY(isCompleteAsciiDxf(staging));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("o.dwg"))));
        QCOMPARE(conversions.load(), 0);

        // Cancelled at the 90 % mark: no conversion, no temporary DXF left.
        QString temporary;
        // Stores the DXF path it is called with. As long as `temporary` is empty the converter was
        // never reached, which is checked after both cancelled writes.
        const CadWriterRouter refusing([&temporary](const QString &dxf, const QString &) {
            temporary = dxf;
            return CadDwgOutputOutcome{false, QStringLiteral("no")};
        });
        r = refusing.writeAsWithConfig(s.path, s.results, path(QStringLiteral("c.dwg")), s.parse,
                                       dwgConfig(CadWriteMode::Replace),
                                       [](qint64 done, qint64) { return done < 900000; });
        QVERIFY(!r.success);
        QCOMPARE(r.message, QStringLiteral("Writing cancelled."));
        QCOMPARE(r.outputPath, path(QStringLiteral("c.dwg")));
        // The writer done, the router's own 90 % mark refuses.
        int marks = 0;
        r = refusing.writeAsWithConfig(s.path, s.results, path(QStringLiteral("c.dwg")), s.parse,
                                       dwgConfig(CadWriteMode::Replace), [&marks](qint64 done, qint64) {
                                           // The mark of 900,000 is reported twice. At the first
                                           // report marks becomes 1 and 1 < 2 lets the writing
                                           // continue; at the second it becomes 2 and the callback
                                           // refuses. Other values never touch the counter,
                                           // because the left side of the || is already true.
                                           return done != 900000 || ++marks < 2;
                                       });
        QCOMPARE(marks, 2);
        QCOMPARE(r.message, QStringLiteral("Writing cancelled."));
        QCOMPARE(r.outputPath, path(QStringLiteral("c.dwg")));
        // Tells this cancel from one during writing: the texts had been written when the router
        // stopped.
        QVERIFY(r.textsWritten > 0);
        QVERIFY(temporary.isEmpty());
        // The pattern takes in the DWG, a DXF fallback and other files named after the output.
        // Cancelling leaves none of them, unlike a failed conversion, which keeps a DXF.
        QCOMPARE(leftovers(path(QString()), QStringLiteral("c.*")), QStringList());
    }

    void failedConversionKeepsTheTranslationAsDxf_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<bool>("existing");
        QTest::newRow("plain") << QStringLiteral("name.dwg") << QStringLiteral("name.dxf") << false;
        // Only the last suffix is exchanged: "a.b.dwg" becomes "a.b.dxf", not "a.dxf". In the row
        // below, "name.dxf" is already taken, so the fallback moves on to "name (2).dxf".
        QTest::newRow("dotted") << QStringLiteral("a.b.dwg") << QStringLiteral("a.b.dxf") << false;
        QTest::newRow("user's own dxf kept") << QStringLiteral("name.dwg") << QStringLiteral("name (2).dxf") << true;
    }

    // A refused conversion must not lose the translation. The write counts as failed, yet its
    // output path names a DXF that holds the translated texts and that the caller can offer to the
    // user.
    void failedConversionKeepsTheTranslationAsDxf()
    {
        QFETCH(QString, output);
        QFETCH(QString, fallback);
        QFETCH(bool, existing);
        ZVK_REQUIRE_FIXTURES(fixtures);
        QString temporary;
        const CadWriterRouter router([&temporary](const QString &dxf, const QString &) {
            temporary = dxf;
            return CadDwgOutputOutcome{false, QStringLiteral("converter said no")};
        });
        const QString folder = path(QStringLiteral("dwg"));
        QDir().mkpath(folder);
        const QString userFile = folder + QStringLiteral("/name.dxf");
        if (existing)
            QVERIFY(TestSupport::writeFile(userFile, "the user's own drawing"));
        const Source s = source(QStringLiteral("src.dxf"));
        const WriteResult r = router.writeAsWithConfig(s.path, s.results, folder + QLatin1Char('/') + output, s.parse,
                                                       dwgConfig(CadWriteMode::Replace), {});
        QVERIFY(!r.success);
        const QString expected = folder + QLatin1Char('/') + fallback;
        QCOMPARE(r.outputPath, expected);
        // Compares the beginning only, since the message can go on: where the user's own file was
        // in the way, a sentence about it follows.
        QVERIFY(r.message.startsWith(
            QStringLiteral("DWG conversion failed. A translated DXF fallback was saved to %1. converter said no")
                .arg(expected)));
        QVERIFY(TestSupport::readFile(expected).contains("Translated 0"));
        QVERIFY(r.textsWritten > 0);
        QVERIFY(!temporary.isEmpty());
        // The fallback is a file of its own; the intermediate DXF handed to the converter is gone
        // by the time the router returns.
        QVERIFY(!QFileInfo::exists(temporary));
        if (existing) {
            QCOMPARE(TestSupport::readFile(userFile), QByteArray("the user's own drawing"));
            QVERIFY(r.message.contains(QStringLiteral("The existing file %1 was left unchanged.").arg(userFile)));
        }
    }

    // Same fallback as above, this time from a converter process that cannot write DWG instead of
    // a function that says no. The text of the converter layer has to come through in the router's
    // message.
    void standInHasNoDwgWriterSoTheRouterFallsBack()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        qputenv("ZVK_ODA_FILE_CONVERTER", standIn().toUtf8());
        const Source s = source(QStringLiteral("src.dxf"));
        const QString out = path(QStringLiteral("o/result.dwg"));
        const WriteResult r =
            CadWriterRouter(dwgOutputConverter())
                .writeAsWithConfig(s.path, s.results, out, s.parse, dwgConfig(CadWriteMode::Append), {});
        QVERIFY(!r.success);
        QCOMPARE(r.outputPath, path(QStringLiteral("o/result.dxf")));
        QVERIFY2(r.message.contains(QStringLiteral("ODA File Converter could not create DWG output")),
                 qPrintable(r.message));
        QVERIFY(!QFileInfo::exists(out));
    }

    // ---- output queue and gates ------------------------------------------------

    void directConversion()
    {
        // The suffix is in capitals on purpose: the check for a DXF source must not depend on
        // case. This conversion is the first of the two runs counted below.
        const QString dxf = drawing(QStringLiteral("UPPER.DXF"), smallDxf("x"));
        DwgConversionResult r = DwgConverter::convertFromDxf(dxf, path(QStringLiteral("out/upper.dwg")));
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QCOMPARE(r.converterLabel, QStringLiteral("ODA File Converter"));
        QVERIFY(isValidDwgArtifact(path(QStringLiteral("out/upper.dwg"))));

        DwgConverter::beginInputBatchPipeline(); // a DWG source is refused before any wait
        // Neither file exists, so the message shows that the suffix is judged before the source is
        // opened.
        r = convertFromDxfDirect(path(QStringLiteral("a.dwg")), path(QStringLiteral("b.dwg")));
        DwgConverter::endInputBatchPipeline();
        QCOMPARE(r.errorMessage, QStringLiteral("The DWG conversion source must be a DXF file."));

        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("copy")}}}});
        // The copied output is six bytes long: the right version mark with no drawing behind it.
        // It must be refused, and the refused file must not appear at the output path. The message
        // calls it drawing.dwg, the name used while converting.
        r = DwgConverter::convertFromDxf(drawing(QStringLiteral("six.dxf"), "AC1032"), path(QStringLiteral("six.dwg")));
        QCOMPARE(r.errorMessage, QStringLiteral("ODA File Converter produced an invalid or empty DWG file. Output "
                                                "artifacts: drawing.dwg (6 bytes). Converter details: none"));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("six.dwg"))));
        QCOMPARE(runs().size(), 2);

        QCOMPARE(dwgBatchRunTimeoutMs(1), 20000); // the test's override
        // Default limits carry no override, so the computed ones show. The values fit 120 s plus
        // 30 s per drawing: 3 drawings give 210 s, 25 give 870 s and 26 give 900 s.
        installTimings(DwgConverterTimings());
        QCOMPARE(dwgBatchRunTimeoutMs(3), 210000);
        QCOMPARE(dwgBatchRunTimeoutMs(25), 870000);
        QCOMPARE(dwgBatchRunTimeoutMs(26), 900000);
        // The name starts with the position counted from 1, in six digits, so index 5 gives
        // 000006. Twelve hex digits follow, derived from the key.
        QVERIFY(QRegularExpression(QStringLiteral("^000006__[0-9a-f]{12}$"))
                    .match(dwgBatchStagedName(5, QStringLiteral("x|1")))
                    .hasMatch());
    }

    void requestsOfAnOpenBatchShareOneRun()
    {
        QStringList sources;
        for (int i = 0; i < 3; ++i)
            sources << drawing(QStringLiteral("t%1.dxf").arg(i), smallDxf("t"));
        // The batch has to be open before the threads start; a request that finds none open
        // converts alone and would add a run of its own.
        DwgConverter::beginOutputBatchPipeline();
        std::vector<DwgConversionResult> results(3);
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&, i] {
                // The vector has its full size before the threads start, and each thread writes
                // only its own element, so no lock is needed. The results are read after the
                // joins.
                results[i] = DwgConverter::convertFromDxf(sources[i], path(QStringLiteral("out/t%1.dwg").arg(i)));
            });
        for (std::thread &t : threads)
            t.join();
        DwgConverter::endOutputBatchPipeline();
        DwgConverter::endOutputBatchPipeline(); // one too many stays at 0
        QCOMPARE(openOutputBatchCount(), 0);
        // Three requests, one run: its filter "*.dxf" shows that the converter was given a folder
        // and not a single drawing.
        QCOMPARE(runs().size(), 1);
        QCOMPARE(runs().first().split(QLatin1Char('\t')).at(6), QStringLiteral("*.dxf"));
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(results[i].success, qPrintable(results[i].errorMessage));
            QCOMPARE(results[i].converterLabel, QStringLiteral("ODA File Converter (batch output)"));
            QVERIFY(results[i].inputLinked);
            QVERIFY(isValidDwgArtifact(path(QStringLiteral("out/t%1.dwg").arg(i))));
        }
        QCOMPARE(leftovers(workPath(), QStringLiteral("zvk-oda-output-batch-*")), QStringList());
    }

    void twentyFirstRequestLeadsTheNextBatch()
    {
        // With 21 threads the gathering is doubled to 800 ms, so that a slow start does not split
        // the first batch.
        timings(800);
        QStringList sources;
        for (int i = 0; i < 21; ++i)
            sources << drawing(QStringLiteral("d%1.dxf").arg(i), smallDxf("d"));
        DwgConverter::beginOutputBatchPipeline();
        std::vector<DwgConversionResult> results(21);
        std::vector<std::thread> threads;
        for (int i = 0; i < 21; ++i)
            threads.emplace_back([&, i] {
                results[i] = DwgConverter::convertFromDxf(sources[i], path(QStringLiteral("out/d%1.dwg").arg(i)));
            });
        for (std::thread &t : threads)
            t.join();
        DwgConverter::endOutputBatchPipeline();
        int batched = 0;
        for (const DwgConversionResult &r : results) {
            QVERIFY2(r.success, qPrintable(r.errorMessage));
            // Adds 1 for a result with the batch label and 0 for the others. A batch takes 20
            // requests at the most, so 21 give 20 batched ones and one with the plain label.
            batched += r.converterLabel == QStringLiteral("ODA File Converter (batch output)");
        }
        QCOMPARE(batched, 20);
        QCOMPARE(runs().size(), 2); // the lone 21st converts alone
        QCOMPARE(leftovers(workPath(), QStringLiteral("zvk-oda-output-batch-*")), QStringList());
    }

    // An open batch would let its first request wait the full 20 s for company. Closing the batch
    // must wake it at once, since no more requests are to be expected.
    void closingTheBatchEndsTheGathering()
    {
        timings(20000);
        const QString dxf = drawing(QStringLiteral("g.dxf"), smallDxf("g"));
        DwgConverter::beginOutputBatchPipeline();
        QElapsedTimer timer;
        timer.start();
        DwgConversionResult r;
        std::thread worker([&] { r = DwgConverter::convertFromDxf(dxf, path(QStringLiteral("g.dwg"))); });
        // Gives the worker time to reach the queue and begin gathering before the batch is closed
        // under it.
        QThread::msleep(300);
        DwgConverter::endOutputBatchPipeline();
        worker.join();
        // Half of the 20 s gathering: loose enough for a slow machine, yet out of reach if the
        // close did not end the wait.
        QVERIFY(timer.elapsed() < 10000);
        QVERIFY2(r.success, qPrintable(r.errorMessage));
        QCOMPARE(r.converterLabel, QStringLiteral("ODA File Converter")); // a batch of one converts alone
    }

    void failedDrawingOfABatchLeavesTheOthers()
    {
        QStringList sources;
        for (int i = 0; i < 3; ++i)
            sources << drawing(QStringLiteral("f%1.dxf").arg(i), smallDxf("f"));
        // Rebuilds the name the second drawing gets in the batch, as the converter sees that name
        // and not f1.dxf. Index 1 gives the prefix 000002, and the key is the source path, a bar
        // and the file size, so the file has to be written first. If the key were built
        // differently, the "bad" entry would match nothing and the drawing would succeed.
        const QString bad = dwgBatchStagedName(1, sources[1] + QStringLiteral("|")
                                                      + QString::number(QFileInfo(sources[1]).size()));
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("dwg")}}},
                {bad + QStringLiteral(".dxf"), QJsonObject{{QStringLiteral("output"), QStringLiteral("none")},
                                                           {QStringLiteral("stderr"), QStringLiteral("bad drawing")},
                                                           {QStringLiteral("exitCode"), 1}}}});
        QList<DwgOutputConversionRequest> requests;
        for (int i = 0; i < 3; ++i)
            requests.append({sources[i], path(QStringLiteral("out/f%1.dwg").arg(i))});
        // The list is a batch by itself: no begin call is needed. Results come back in the order
        // of the requests, so index 1 is the bad drawing.
        const QList<DwgConversionResult> results = DwgConverter::convertFromDxfBatch(requests);
        QCOMPARE(results.size(), 3);
        QVERIFY(results[0].success && results[2].success);
        QVERIFY(!results[1].success);
        // The converter's error output is appended to the fixed text. The single run counted below
        // shows that the failed drawing was not tried again.
        QCOMPARE(results[1].errorMessage, QStringLiteral("ODA Audit did not produce a usable DWG for this drawing. bad drawing"));
        QCOMPARE(runs().size(), 1);
        QCOMPARE(leftovers(workPath(), QStringLiteral("zvk-oda-output-batch-*")), QStringList());

        // An empty list does not wait on the input gate.
        DwgConverter::beginInputBatchPipeline();
        QElapsedTimer timer;
        timer.start();
        QVERIFY(DwgConverter::convertFromDxfBatch({}).isEmpty());
        QVERIFY(timer.elapsed() < 10000); // the gate would hold it 20 s
        DwgConverter::endInputBatchPipeline();
    }

    // Goes through the gate between input and output in order: an output waits while an input
    // batch is open, gives up after a time limit, is blocked after an unstable input batch, and
    // works again after a stable one.
    void outputWaitsForTheInputBatch()
    {
        const QString dxf = drawing(QStringLiteral("w.dxf"), smallDxf("w"));
        DwgConverter::beginInputBatchPipeline();
        std::atomic<bool> finished = false;
        DwgConversionResult r;
        std::thread worker([&] {
            r = DwgConverter::convertFromDxf(dxf, path(QStringLiteral("w.dwg")));
            finished = true;
        });
        QThread::msleep(400);
        // Two signs that the request is held: the call has not returned, and no converter has been
        // started in the meantime.
        QVERIFY(!finished.load());
        QVERIFY(runs().isEmpty());
        DwgConverter::endInputBatchPipeline();
        worker.join();
        QVERIFY2(r.success, qPrintable(r.errorMessage));

        // Starts from the limits in force and shortens one of them, so the others keep the values
        // of the fake converter.
        DwgConverterTimings t = DwgConverter::timings();
        t.inputGateWaitMs = 300;
        installTimings(t);
        DwgConverter::beginInputBatchPipeline();
        QCOMPARE(DwgConverter::convertFromDxf(dxf, path(QStringLiteral("w2.dwg"))).errorMessage,
                 QStringLiteral("Timed out waiting for folder input conversion to finish."));
        // Marked while the input batch is open; the effect shows after it has ended. Outputs are
        // then refused at once, both single ones and lists.
        markUnstableInputSnapshots();
        DwgConverter::endInputBatchPipeline();
        const QString blocked =
            QStringLiteral("DWG output is blocked because the prior input conversion did not produce stable DXF snapshots.");
        QCOMPARE(DwgConverter::convertFromDxf(dxf, path(QStringLiteral("w2.dwg"))).errorMessage, blocked);
        QCOMPARE(DwgConverter::convertFromDxfBatch({{dxf, path(QStringLiteral("w2.dwg"))}}).first().errorMessage, blocked);
        // A new input batch without the mark lifts the block. Without these two calls the block
        // would also reach the tests that follow.
        DwgConverter::beginInputBatchPipeline();
        DwgConverter::endInputBatchPipeline();
        QVERIFY(DwgConverter::convertFromDxf(dxf, path(QStringLiteral("w2.dwg"))).success);
    }

    // ---- folder pre-conversion -----------------------------------------------------

    void folderSnapshotsArriveInCompletionOrder()
    {
        // b's conversion is held until a's snapshot has been delivered: a
        // delivery that waited for the whole run would leave b "never released".
        const QString release = path(QStringLiteral("release"));
        script({{QStringLiteral("a.dwg"), QJsonObject{{QStringLiteral("text"), QStringLiteral("first")}}},
                {QStringLiteral("b.dwg"), QJsonObject{{QStringLiteral("text"), QStringLiteral("second")},
                                                      {QStringLiteral("waitFile"), release}}}});
        // b comes before a on purpose, so input order and completion order differ. The text file
        // and the folder itself are no drawings and must fail without disturbing the others.
        const QStringList inputs{drawing(QStringLiteral("f/b.dwg")), drawing(QStringLiteral("f/a.dwg")),
                                 drawing(QStringLiteral("f/notes.txt")), path(QStringLiteral("f"))};
        QStringList order;
        const QList<DwgBatchConversionResult> results =
            DwgConverter::preconvertDirectory(inputs, [&](const DwgBatchConversionResult &r) {
                order << QFileInfo(r.inputPath).fileName();
                // Written at each delivery, but the first one counts: it lets the converter go on
                // with b.
                TestSupport::writeFile(release, "go");
            }, nullptr);
        // One group per folder and suffix, each delivered as its drawings finish.
        QCOMPARE(order, (QStringList{QStringLiteral("a.dwg"), QStringLiteral("b.dwg"), QStringLiteral("notes.txt"),
                                     QStringLiteral("f")}));
        QCOMPARE(results.size(), 4);
        // The returned list keeps the order of the inputs, unlike the deliveries: index 0 is b,
        // though a was delivered first.
        QCOMPARE(QFileInfo(results[0].inputPath).fileName(), QStringLiteral("b.dwg"));
        QVERIFY(results[0].success && results[1].success);
        QVERIFY(TestSupport::readFile(results[0].dxfPath).contains("second"));
        QVERIFY(TestSupport::readFile(results[1].dxfPath).contains("first"));
        QCOMPARE(results[1].dxfPath, results[1].lease->filePath());
        for (int i : {2, 3})
            QCOMPARE(results[i].errorMessage, QStringLiteral("The directory conversion input is not a readable CAD file."));
        QCOMPARE(runs().size(), 1);
        QCOMPARE(runs().first().split(QLatin1Char('\t')).at(5), QStringLiteral("1"));
        QCOMPARE(leftovers(workPath(), QStringLiteral("zvk-oda-directory-*")), QStringList());

        // Everything cached: no converter run, delivered at once.
        const QList<DwgBatchConversionResult> again = DwgConverter::preconvertDirectory(inputs.mid(0, 2), {}, nullptr);
        QVERIFY(again[0].cached && again[1].cached && again[0].success);
        QCOMPARE(again[0].dxfPath, results[0].dxfPath);
        QCOMPARE(runs().size(), 1);
    }

    // Both drawings lie in one folder, so this needs a file system that tells A.dwg from a.dwg.
    // Each result must hold the text scripted for its own name; a lookup that ignored case could
    // swap them.
    void namesDifferingInCaseAreDifferentDrawings()
    {
        script({{QStringLiteral("A.dwg"), QJsonObject{{QStringLiteral("text"), QStringLiteral("upper")}}},
                {QStringLiteral("a.dwg"), QJsonObject{{QStringLiteral("text"), QStringLiteral("lower")}}}});
        const QList<DwgBatchConversionResult> results = DwgConverter::preconvertDirectory(
            {drawing(QStringLiteral("c/A.dwg"), "AC1032 A"), drawing(QStringLiteral("c/a.dwg"), "AC1032 a")}, {},
            nullptr);
        QVERIFY2(results[0].success && results[1].success, qPrintable(results[0].errorMessage));
        QVERIFY(TestSupport::readFile(results[0].dxfPath).contains("upper"));
        QVERIFY(TestSupport::readFile(results[1].dxfPath).contains("lower"));

        // The last argument allows a match that ignores case. "plan" finds PLAN while it is the
        // only candidate and nothing when the argument is false. Once Plan is added, two names fit
        // and the answer is empty rather than a guess, while an exact name is still found.
        QMap<QString, QString> outputs{{QStringLiteral("PLAN"), QStringLiteral("/o/PLAN.dxf")}};
        QCOMPARE(matchConverterOutput(outputs, QStringLiteral("plan"), true), QStringLiteral("/o/PLAN.dxf"));
        QCOMPARE(matchConverterOutput(outputs, QStringLiteral("plan"), false), QString());
        outputs.insert(QStringLiteral("Plan"), QStringLiteral("/o/Plan.dxf"));
        QCOMPARE(matchConverterOutput(outputs, QStringLiteral("plan"), true), QString());
        QCOMPARE(matchConverterOutput(outputs, QStringLiteral("Plan"), false), QStringLiteral("/o/Plan.dxf"));
    }

    void groupsRetriesAndCancel()
    {
        // Two groups of one folder: DXF without audit, DWG with; a drawing
        // the shared run missed after an abnormal exit is retried alone.
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("copy")}}},
                {QStringLiteral("m.dwg"), QJsonObject{{QStringLiteral("output"), QStringLiteral("none")},
                                                      {QStringLiteral("exitCode"), 3},
                                                      {QStringLiteral("stderr"), QStringLiteral("m broke")}}},
                {QStringLiteral("drawing.dwg"), QJsonObject{{QStringLiteral("output"), QStringLiteral("none")},
                                                            {QStringLiteral("exitCode"), 1}}}});
        // Three groups come of this: the DWG of folder g, the DXF of folder g and the DXF of
        // folder h. Only m fails, so its retry makes the fourth run.
        const QStringList inputs{drawing(QStringLiteral("g/m.dwg")), drawing(QStringLiteral("g/n.dxf"), smallDxf("n")),
                                 drawing(QStringLiteral("h/o.dxf"), smallDxf("o"))};
        const QList<DwgBatchConversionResult> results = DwgConverter::preconvertDirectory(inputs, {}, nullptr);
        QVERIFY(!results[0].success);
        QVERIFY(results[0].retried);
        // The error output of the shared run comes first, then "Retry:" and the reason of the
        // second attempt. The retry stages its file as drawing.dwg, which is why the script has an
        // entry of that name that fails too.
        QCOMPARE(results[0].errorMessage,
                 QStringLiteral("m broke Retry: ODA conversion produced no usable DXF: ODA did not produce a non-empty "
                                "DXF artifact."));
        QVERIFY2(results[1].success && results[2].success, qPrintable(results[1].errorMessage));
        QVERIFY(!results[1].retried);
        const QStringList log = runs();
        QCOMPARE(log.size(), 4); // m's group, its retry, n's group, o's folder
        QCOMPARE(log[0].split(QLatin1Char('\t')).at(5), QStringLiteral("1"));
        QCOMPARE(log[2].split(QLatin1Char('\t')).at(5), QStringLiteral("0"));
        QCOMPARE(log[2].split(QLatin1Char('\t')).at(6), QStringLiteral("*.dxf"));

        // Cancelling during the shared run stops within one poll.
        script({{QStringLiteral("p.dwg"), QJsonObject{}},
                {QStringLiteral("q.dwg"), QJsonObject{{QStringLiteral("hang"), true}}}});
        // Shared between the callback, which sets it, and the running conversion, which has to
        // look at it while the converter still hangs.
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        QElapsedTimer sinceCancel;
        const QList<DwgBatchConversionResult> stopped = DwgConverter::preconvertDirectory(
            {drawing(QStringLiteral("k/p.dwg")), drawing(QStringLiteral("k/q.dwg"))},
            [&](const DwgBatchConversionResult &r) {
                // The cancelled drawing may be delivered as well; only the success of p sets the
                // flag and starts the clock.
                if (r.success) {
                    cancel->store(true);
                    sinceCancel.start();
                }
            },
            cancel);
        // A clock that was never started would mean that p was not delivered before the run ended,
        // and the time check below would say nothing.
        QVERIFY(sinceCancel.isValid());
        // Far below the 20 s run limit the hanging drawing would otherwise reach.
        QVERIFY2(sinceCancel.elapsed() < 10000, qPrintable(QString::number(sinceCancel.elapsed())));
        QVERIFY(stopped[0].success);
        QCOMPARE(stopped[1].errorMessage, QStringLiteral("ODA directory conversion was cancelled."));
        // After a cancel no drawing is tried again, although q is one that the shared run missed.
        QVERIFY(!stopped[1].retried);
    }

    void standInPreconvertsTheFixturesOnce()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        qputenv("ZVK_ODA_FILE_CONVERTER", standIn().toUtf8());
        const QString folder = path(QStringLiteral("fixtures"));
        QDir().mkpath(folder);
        QStringList inputs;
        for (const QString &name : QDir(fixtures + QStringLiteral("/cad")).entryList({QStringLiteral("*.dwg")})) {
            QVERIFY(QFile::copy(fixtures + QStringLiteral("/cad/") + name, folder + QLatin1Char('/') + name));
            inputs << folder + QLatin1Char('/') + name;
        }
        QStringList delivered;
        QMutex mutex;
        DwgConverter::beginInputBatchPipeline();
        const QList<DwgBatchConversionResult> results =
            DwgConverter::preconvertDirectory(inputs, [&](const DwgBatchConversionResult &r) {
                // The list is filled from the callback, and the lock keeps it whole whichever
                // threads deliver.
                QMutexLocker locker(&mutex);
                delivered << r.inputPath;
            }, nullptr);
        DwgConverter::endInputBatchPipeline();
        QCOMPARE(delivered.size(), inputs.size());
        // The equal size above could hide one drawing delivered twice and another left out; the
        // set rules that out.
        QCOMPARE(QSet<QString>(delivered.begin(), delivered.end()).size(), inputs.size());
        for (const DwgBatchConversionResult &r : results) {
            QVERIFY2(r.success, qPrintable(r.inputPath + QStringLiteral(": ") + r.errorMessage));
            QVERIFY(isCompleteAsciiDxf(r.dxfPath));
        }
        // Taken before the second call, so the check at the end is about the folders that the
        // first conversion left.
        const QStringList afterFirst = QDir(workPath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);

        // A second pre-conversion of the same folder is served from the cache.
        qputenv("ZVK_ODA_FILE_CONVERTER", fakeConverter().toUtf8());
        const QList<DwgBatchConversionResult> again = DwgConverter::preconvertDirectory(inputs, {}, nullptr);
        for (const DwgBatchConversionResult &r : again)
            QVERIFY(r.success && r.cached);
        QVERIFY(runs().isEmpty());
        QCOMPARE(afterFirst, QStringList());
    }

    // Every failed snapshot says what failed, whatever its message says.
    void preconversionFailuresCarryTheirKind_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("batch"); // preconvertBatch, else preconvertDirectory
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message"); // its start
        // Four faults, each through both calls, give eight rows; the two rows after the loop exist
        // for the folder call only, which makes ten. Where the input itself is at fault the two
        // calls word their message differently, hence `unreadable`.
        for (const bool batch : {false, true}) {
            const QByteArray way = batch ? "batch, " : "folder, ";
            const QString unreadable = batch ? QStringLiteral("The batch conversion input is not a readable DWG file.")
                                             : QStringLiteral("The directory conversion input is not a readable CAD file.");
            QTest::newRow(QByteArray(way + "input gone").constData()) << "gone" << batch << int(CadFailureKind::SourceMissing) << unreadable;
            QTest::newRow(QByteArray(way + "no drawing").constData()) << "text" << batch << int(CadFailureKind::Conversion) << unreadable;
            QTest::newRow(QByteArray(way + "no converter").constData()) << "converter" << batch << int(CadFailureKind::ConverterMissing)
                                                << "ODA File Converter is not installed.";
            QTest::newRow(QByteArray(way + "no room").constData()) << "room" << batch << int(CadFailureKind::DiskFull)
                                           << "Not enough local temporary disk space for DWG conversion.";
        }
        QTest::newRow("folder, no output") << "output" << false << int(CadFailureKind::Conversion)
                                           << "ODA conversion produced no usable DXF";
        // Only preconvertDirectory() is given the cancel flag, so this row has no batch twin.
        QTest::newRow("folder, cancelled") << "cancel" << false << int(CadFailureKind::Cancelled)
                                           << "ODA directory conversion was cancelled.";
    }

    void preconversionFailuresCarryTheirKind()
    {
        QFETCH(QString, fault);
        QFETCH(bool, batch);
        QFETCH(int, kind);
        QFETCH(QString, message);
        // A readable drawing is made first, then a single thing is spoiled according to the row.
        // The "text" row keeps the DWG bytes and changes just the suffix; the "gone" row names a
        // file that was never written.
        QString input = drawing(QStringLiteral("f/a.dwg"));
        if (fault == QLatin1String("gone"))
            input = path(QStringLiteral("f/gone.dwg"));
        else if (fault == QLatin1String("text"))
            input = drawing(QStringLiteral("f/a.txt"));
        else if (fault == QLatin1String("converter"))
            qputenv("ZVK_ODA_FILE_CONVERTER", path(QStringLiteral("no-converter")).toUtf8());
        else if (fault == QLatin1String("room"))
            installVolumeQuery([](const QString &) {
                // The volume stays valid and keeps its size; only the free space drops to 0. This
                // is a full disk, not one that could not be queried.
                OdaVolumeInfo info = roomyVolume(QString());
                info.availableBytes = 0;
                return info;
            });
        else if (fault == QLatin1String("output"))
            script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("none")}}}});
        // In the "cancel" row the flag is set before the call, so the conversion is cancelled from
        // the outset.
        auto cancel = std::make_shared<std::atomic<bool>>(fault == QLatin1String("cancel"));

        const QList<DwgBatchConversionResult> results =
            batch ? DwgConverter::preconvertBatch({input}) : DwgConverter::preconvertDirectory({input}, {}, cancel);
        QCOMPARE(results.size(), 1);
        QVERIFY(!results[0].success);
        QVERIFY2(results[0].errorMessage.startsWith(message), qPrintable(results[0].errorMessage));
        // Compared as numbers because the data column is an int; the rows cast the enum the same
        // way.
        QCOMPARE(int(results[0].failureKind), kind);
    }

    // ---- staged batch pre-conversion --------------------------------------------------

    void stagedBatch()
    {
        // A drawing with empty external references is converted again alone;
        // one the batch run missed is audited alone.
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("xrefBlock"), true}}}});
        const QString x = drawing(QStringLiteral("s/x.dwg"), "AC1032 x");
        const QString y = drawing(QStringLiteral("s/y.dwg"), "AC1032 y");
        // x takes two runs: the batch and the second conversion on its own. The text file is
        // turned down without any, so the log holds two entries.
        QList<DwgBatchConversionResult> results = DwgConverter::preconvertBatch({x, drawing(QStringLiteral("s/z.txt"))});
        QVERIFY2(results[0].success, qPrintable(results[0].errorMessage));
        QVERIFY(results[0].retried);
        QCOMPARE(results[1].errorMessage, QStringLiteral("The batch conversion input is not a readable DWG file."));
        QCOMPARE(runs().size(), 2);
        QVERIFY(runs().first().split(QLatin1Char('\t')).at(0).contains(QStringLiteral("zvk-oda-batch-")));

        // Nothing is written: the batch run and the audit run are each
        // waited for the whole batch time. That time also bounds the
        // converter's own run, which must end by itself for the snapshots to
        // count as unstable: a slow start on a busy machine must fit in it.
        timings(400, 5000);
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("none")}}}});
        DwgConverter::beginInputBatchPipeline();
        // x comes from the cache, filled by the call above, so the new script cannot harm it. Only
        // y is converted: the batch run and the audit run bring the count from 2 to 4.
        results = DwgConverter::preconvertBatch({x, y});
        DwgConverter::endInputBatchPipeline();
        QVERIFY(results[0].cached && results[0].success);
        QVERIFY(!results[1].success);
        QCOMPARE(results[1].errorMessage,
                 QStringLiteral("ODA audit recovery failed: ODA did not produce a non-empty DXF artifact."));
        QCOMPARE(runs().size(), 4);
        // The snapshots of the batch just ended were unstable, and an output request after it is
        // therefore refused. This call starts no converter.
        QCOMPARE(DwgConverter::convertFromDxf(drawing(QStringLiteral("u.dxf"), smallDxf("u")),
                                              path(QStringLiteral("u.dwg")))
                     .errorMessage,
                 QStringLiteral("DWG output is blocked because the prior input conversion did not produce stable DXF "
                                "snapshots."));
        // An empty input batch clears the block, for the rest of this test and for those after it.
        DwgConverter::beginInputBatchPipeline();
        DwgConverter::endInputBatchPipeline();

        // A DXF among the inputs hands the whole list to the folder pre-conversion.
        script({{QStringLiteral("*"), QJsonObject{{QStringLiteral("output"), QStringLiteral("copy")}}}});
        results = DwgConverter::preconvertBatch({drawing(QStringLiteral("s/w.dxf"), smallDxf("w"))});
        QVERIFY2(results[0].success, qPrintable(results[0].errorMessage));
        // The filter of the last run shows the road taken: the folder call filters by suffix. The
        // wide pattern below covers the staging folders of both roads.
        QCOMPARE(runs().last().split(QLatin1Char('\t')).at(6), QStringLiteral("*.dxf"));
        QCOMPARE(leftovers(workPath(), QStringLiteral("zvk-oda-*")), QStringList());
    }
};

// Runs the tests with a QCoreApplication and no window system. The class is declared in a source
// file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestCadDwgOutput)
#include "tst_cad_dwg_output.moc"
