/*
 * Drives a Coordinator through whole runs with execute() and through single steps with stepParse,
 * stepPreProcess and stepWrite, using scripted services instead of a real parser, translation
 * server and writer. A test adjusts the config or the services, installs them, attaches its signal
 * spies and only then runs, because a spy records nothing that was emitted before it was attached.
 * Afterwards the returned result, the spied signals and the calls kept by the parser and writer
 * are compared. The last two tests leave the Coordinator aside and check how DrawingIoGate chooses
 * its hold from the file size and which holds exclude each other.
 */
#include "PipelineTestSupport.h"

#include "cad/pipeline/Coordinator.h"
#include "cad/pipeline/DrawingIoGate.h"
#include "support/TestSupport.h"
#include "translation/resources/TranslationCache.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace {

// Calls the progress callback with the given (done, total) pairs and keeps
// what it answered.
class CallbackProbeParser : public IParser
{
public:
    // Reported in list order. While the list is empty the callback is never touched; otherwise
    // parse() needs a callable one, as it is called without a check.
    QList<std::pair<qint64, qint64>> steps;
    // One answer per step, in the order of steps; false asks the parser to stop. Mutable because
    // parse() is const.
    mutable QList<bool> answers;
    // Runs inside parse() ahead of the first step, so a test can act on the coordinator while the
    // parse is already under way. May be left unset.
    std::function<void()> beforeSteps;

    ParseResult parse(const QString &path) const override { return parse(path, {}); }
    ParseResult parse(const QString &path, const ParseProgressCallback &progress) const override
    {
        if (beforeSteps)
            beforeSteps();
        bool cancelled = false;
        // A refusal does not end the loop: the remaining steps are still reported, and a single
        // false answer is enough to fail the parse afterwards. A cancel made in beforeSteps with
        // two steps therefore leaves two false answers.
        for (const auto &[done, total] : steps) {
            answers.append(progress(done, total));
            cancelled = cancelled || !answers.constLast();
        }
        if (cancelled) {
            ParseResult failed;
            failed.errorMessage = QStringLiteral("Parsing cancelled.");
            return failed;
        }
        return ScriptedParser::twoTexts(path);
    }
    ParseResult parseFromMemory(const QByteArray &) const override { return {}; }
};

// The paths need not exist for most tests, since the scripted parser and the recording writer
// stand between the coordinator and the disk. overwriteInput keeps its default, which the tests
// rely on to mean writing to outputPath.
TaskConfig configFor(const QString &input, const QString &output)
{
    TaskConfig config;
    config.inputPath = input;
    config.outputPath = output;
    config.sourceLang = QStringLiteral("en");
    config.targetLang = QStringLiteral("zh-CN");
    return config;
}

// Flattens each recorded (percent, stage) emission to one string, so that (10, "Parsing") becomes
// "10 Parsing". Comparing whole lists then checks the numbers, the wording, the order and the
// absence of extra emissions at once.
QStringList progressTexts(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &args : spy)
        texts.append(QStringLiteral("%1 %2").arg(args.at(0).toInt()).arg(args.at(1).toString()));
    return texts;
}

} // namespace

// Qt Test runs the private slots as test functions. A slot with the suffix _data supplies rows for
// the slot of the same name, whose body then runs once per row and builds its own services and
// Coordinator each time, so no row sees the state of another.
class CoordinatorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Called by Qt Test before the first test function. The types must be known to the meta-type
    // system by then, because QSignalSpy stores signal arguments as QVariant.
    void initTestCase()
    {
        qRegisterMetaType<PreparedCadSource>();
        qRegisterMetaType<TextEntity>();
    }

    void incompleteServicesFailSilently()
    {
        PipelineServices services = PipelineServices::scripted();
        // Removing a single service is enough to make the set incomplete. It has to happen before
        // installInto(), which hands the services to the coordinator.
        services.writer.reset();
        Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")));
        services.installInto(&coordinator);
        QSignalSpy progress(&coordinator, &Coordinator::progressChanged);
        QSignalSpy logs(&coordinator, &Coordinator::logMessage);
        QSignalSpy diagnostics(&coordinator, &Coordinator::diagnosticMessage);

        const TaskResult result = coordinator.execute();
        QCOMPARE(result.status, TaskStatus::Failed);
        QCOMPARE(result.errorMessage, QStringLiteral("Coordinator dependencies are incomplete."));
        QCOMPARE(result.failureKind, CadFailureKind::Task);
        // Silence is part of the contract: the check for missing services comes before any
        // progress, log or diagnostic message, and before the parser is entered.
        QCOMPARE(progress.count() + logs.count() + diagnostics.count(), 0);
        QCOMPARE(static_cast<ScriptedParser *>(services.parser.get())->calls(), 0);
    }

    void completesWithoutDictionaryOrCache()
    {
        const PipelineServices services = PipelineServices::scripted();
        Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")));
        coordinator.setTaskId(QStringLiteral("task-1"));
        services.installInto(&coordinator);
        QSignalSpy stages(&coordinator, &Coordinator::stageCompleted);

        // Neither a dictionary nor a translation cache was set, so this run shows that both are
        // optional.
        const TaskResult result = coordinator.execute();
        QCOMPARE(result.status, TaskStatus::Completed);
        QCOMPARE(result.taskId, QStringLiteral("task-1"));
        QVERIFY(result.errorMessage.isEmpty());
        // One result for each of the two texts that the scripted parser returns by default.
        QCOMPARE(result.results.size(), 2);
        QCOMPARE(result.write.outputPath, QStringLiteral("/nowhere/b.dxf"));
        QCOMPARE(result.aiUsage.retryRequests, 0); // the scheduler fills it
        QStringList names;
        for (const QList<QVariant> &args : stages)
            names.append(args.at(0).toString());
        // The exact list fixes the order of the steps and also that each one announces its
        // completion once.
        QCOMPARE(names, (QStringList{QStringLiteral("parse"), QStringLiteral("preprocess"), QStringLiteral("translate"),
                                     QStringLiteral("postprocess"), QStringLiteral("write")}));
        const auto calls = static_cast<RecordingWriter *>(services.writer.get())->calls();
        QCOMPARE(calls.size(), 1);
        QVERIFY(!calls.at(0).inPlace);
    }

    // The rows fit 1 + 8 * done / total, rounded and capped at 9, which keeps indexing below the
    // 10 of the "Parsing" stage. For 1 of 16 this is 1.5, reported as 2; for 300 of 100 the ratio
    // counts as 1 and gives 9. A total of 0 has no ratio, so nothing is emitted.
    void parseCallbackReportsIndexing_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent"); // -1: nothing emitted
        QTest::newRow("unknown total") << qint64(5) << qint64(0) << -1;
        QTest::newRow("start") << qint64(0) << qint64(100) << 1;
        QTest::newRow("half") << qint64(50) << qint64(100) << 5;
        QTest::newRow("round half up") << qint64(1) << qint64(16) << 2;
        QTest::newRow("end") << qint64(100) << qint64(100) << 9;
        QTest::newRow("beyond") << qint64(300) << qint64(100) << 9;
    }
    void parseCallbackReportsIndexing()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        PipelineServices services = PipelineServices::scripted();
        auto parser = std::make_shared<CallbackProbeParser>();
        parser->steps = {{done, total}};
        services.parser = parser;
        Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")));
        services.installInto(&coordinator);
        QSignalSpy progress(&coordinator, &Coordinator::progressChanged);

        const ParseResult parse = coordinator.stepParse();
        QVERIFY(parse.success);
        // The callback answers true even when it reports no percentage: an unknown total must not
        // look like a cancel.
        QCOMPARE(parser->answers, QList<bool>{true});
        QStringList expected;
        if (percent >= 0)
            expected.append(QStringLiteral("%1 Indexing CAD text").arg(percent));
        // Emitted by the step itself and not by the callback, hence expected in every row.
        expected.append(QStringLiteral("10 Parsing"));
        QCOMPARE(progressTexts(progress), expected);
    }

    void cancelDuringParseEndsCancelled()
    {
        PipelineServices services = PipelineServices::scripted();
        auto parser = std::make_shared<CallbackProbeParser>();
        parser->steps = {{1, 10}, {2, 10}};
        services.parser = parser;
        Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")));
        // Requesting the cancel from inside the parser places it after the parse step has begun.
        // The lambda holds the coordinator by reference, which is sound because the parser is only
        // run while the coordinator lives.
        parser->beforeSteps = [&coordinator] { coordinator.requestCancel(); };
        services.installInto(&coordinator);
        QSignalSpy progress(&coordinator, &Coordinator::progressChanged);

        const TaskResult result = coordinator.execute();
        QCOMPARE(result.status, TaskStatus::Cancelled);
        // The parser did return the message "Parsing cancelled.", but a cancelled task reports no
        // error, so the cancel takes precedence over the failed parse.
        QVERIFY(result.errorMessage.isEmpty());
        QCOMPARE(parser->answers, (QList<bool>{false, false}));
        // Both callback calls came after the cancel and emitted no indexing progress; only the
        // step's own stage message remains.
        QCOMPARE(progressTexts(progress), QStringList{QStringLiteral("10 Parsing")});
        QVERIFY(static_cast<RecordingWriter *>(services.writer.get())->calls().isEmpty());
    }

    void failedParseFailsTheTask()
    {
        PipelineServices services = PipelineServices::scripted();
        auto parser = std::static_pointer_cast<ScriptedParser>(services.parser);
        parser->result = [](const QString &) {
            ParseResult failed;
            failed.errorMessage = QStringLiteral("Not a DXF file.");
            // The message does not mention a converter, so the expected kind can only come from
            // this field.
            failed.failureKind = CadFailureKind::ConverterMissing;
            return failed;
        };
        Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")));
        services.installInto(&coordinator);
        QSignalSpy source(&coordinator, &Coordinator::sourcePrepared);
        const TaskResult result = coordinator.execute();
        QCOMPARE(result.status, TaskStatus::Failed);
        QCOMPARE(result.errorMessage, QStringLiteral("Not a DXF file."));
        QCOMPARE(result.failureKind, CadFailureKind::ConverterMissing); // the parser's, not the words'
        // A source is announced only after a parse that succeeded.
        QCOMPARE(source.count(), 0);
    }

    // Each row spoils at most one property of an otherwise fitting prepared parse, so a failing
    // row points to the one condition that is no longer checked. An unrecorded size still allows
    // reuse, as there is nothing to compare the file with.
    void preparedParseIsReusedOnlyWhenItStillFits_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("reused");
        QTest::newRow("fits") << QString() << true;
        QTest::newRow("size not recorded") << QStringLiteral("unknown size") << true;
        QTest::newRow("snapshot deleted") << QStringLiteral("delete") << false;
        QTest::newRow("snapshot changed size") << QStringLiteral("grow") << false;
        QTest::newRow("input differs in case") << QStringLiteral("case") << false;
        QTest::newRow("other input") << QStringLiteral("other") << false;
        QTest::newRow("native parse") << QStringLiteral("native") << false;
        QTest::newRow("failed parse") << QStringLiteral("failed") << false;
    }
    void preparedParseIsReusedOnlyWhenItStillFits()
    {
        QFETCH(QString, change);
        QFETCH(bool, reused);
        const auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("plan.dwg"));
        QVERIFY(TestSupport::writeFile(input, "dwg bytes"));
        // Three entities instead of the scripted parser's two, so the entity count alone tells
        // which of the two parses was used.
        std::shared_ptr<ParseResult> prepared = makePreparedParse(input, 3, 1000);
        QVERIFY(prepared);
        // The empty change of the row "fits" matches no branch and leaves the prepared parse as it
        // was made.
        if (change == QLatin1String("unknown size"))
            prepared->indexedSize = -1;
        else if (change == QLatin1String("delete"))
            QVERIFY(QFile::remove(prepared->indexedDxfPath));
        else if (change == QLatin1String("grow"))
            QVERIFY(TestSupport::writeFile(prepared->indexedDxfPath, QByteArray(1001, 'y')));
        else if (change == QLatin1String("case"))
            prepared->sourcePath = dir->filePath(QStringLiteral("PLAN.dwg"));
        else if (change == QLatin1String("other"))
            prepared->sourcePath = dir->filePath(QStringLiteral("other.dwg"));
        else if (change == QLatin1String("native"))
            prepared->fromConverterSnapshot = false;
        else if (change == QLatin1String("failed"))
            prepared->success = false;

        // All changes to the prepared parse are finished by now, before the coordinator receives
        // it and compares it with the disk and the config.
        const PipelineServices services = PipelineServices::scripted();
        Coordinator coordinator(configFor(input, dir->filePath(QStringLiteral("out.dxf"))));
        services.installInto(&coordinator);
        coordinator.setPreparedCadParse(prepared);
        QSignalSpy diagnostics(&coordinator, &Coordinator::diagnosticMessage);

        const ParseResult parse = coordinator.stepParse();
        const auto parser = std::static_pointer_cast<ScriptedParser>(services.parser);
        // A prepared parse that no longer fits is no error: the step falls back to parsing the
        // input once. When it fits, the parser must not be entered at all.
        QCOMPARE(parser->calls(), reused ? 0 : 1);
        bool announced = false;
        for (const QList<QVariant> &args : diagnostics)
            announced = announced || args.at(1).toString() == QLatin1String("Reused the prepared CAD snapshot index.");
        QCOMPARE(announced, reused);
        if (reused) {
            QCOMPARE(parse.entities.size(), 3);
            // Compares the shared pointers themselves, so the step must share ownership of the
            // snapshot folder; another folder with the same content would not pass.
            QCOMPARE(parse.snapshotDirectory, prepared->snapshotDirectory);
        }
    }

    void sourcePreparedKeepsTheSnapshotAlive()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("plan.dwg"));
        std::shared_ptr<ParseResult> prepared = makePreparedParse(input, 2, 100);
        // The path is copied out now, because the pointer is moved into the coordinator below and
        // must not be used after that.
        const QString snapshotFolder = prepared->snapshotDirectory->path();

        const PipelineServices services = PipelineServices::scripted();
        auto coordinator = std::make_unique<Coordinator>(configFor(input, dir->filePath(QStringLiteral("out.dxf"))));
        services.installInto(coordinator.get());
        // Moving gives up the test's own reference. A copy kept here would hold the folder to the
        // end of the function and make the last check fail.
        coordinator->setPreparedCadParse(std::move(prepared));
        QSignalSpy source(coordinator.get(), &Coordinator::sourcePrepared);
        TaskResult result = coordinator->execute();
        QCOMPARE(result.status, TaskStatus::Completed);
        QCOMPARE(source.count(), 1);
        {
            // The extra braces matter: this copy of the announced source also owns the folder and
            // has to be gone before the holders are released one by one.
            const PreparedCadSource announced = source.at(0).at(0).value<PreparedCadSource>();
            QVERIFY(announced.convertedSnapshot);
            QVERIFY(announced.sourcePath.endsWith(QLatin1String("snapshot.dxf")));
            QCOMPARE(announced.sourcePath, QDir(snapshotFolder).filePath(QStringLiteral("snapshot.dxf")));
        }

        // Only the holders of the announced source keep the folder now.
        coordinator.reset();
        // TaskResult carries the parse, which has a snapshotDirectory of its own, so the result is
        // emptied too. After this the arguments recorded by the spy are the remaining owner.
        result = TaskResult();
        QVERIFY(QDir(snapshotFolder).exists());
        // Clearing the spy drops the recorded signal arguments and with them the last reference,
        // which deletes the folder from disk.
        source.clear();
        QVERIFY(!QDir(snapshotFolder).exists());
    }

    void preProcessNumbersTextsAndKeepsTheirSource_data()
    {
        QTest::addColumn<bool>("rules");
        QTest::addColumn<QString>("secondSource");
        // The pre-processor records the text it was given; without it, a
        // recorded source stays.
        QTest::newRow("rules on") << true << QStringLiteral("VALVE");
        QTest::newRow("rules off") << false << QStringLiteral("kept");
    }
    void preProcessNumbersTextsAndKeepsTheirSource()
    {
        QFETCH(bool, rules);
        QFETCH(QString, secondSource);
        const PipelineServices services = PipelineServices::scripted();
        TaskConfig config = configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf"));
        config.enableRules = rules;
        Coordinator coordinator(config);
        services.installInto(&coordinator);
        ParseResult parse = ScriptedParser::twoTexts(QStringLiteral("/nowhere/a.dxf"));
        // Only the second text gets a source recorded in advance. The first has none and must end
        // up with its own text whether the rules are on or off.
        parse.entities[1].properties.insert(QStringLiteral("unprocessedText"), QStringLiteral("kept"));
        QSignalSpy progress(&coordinator, &Coordinator::progressChanged);

        const QList<TextEntity> entities = coordinator.stepPreProcess(parse);
        QCOMPARE(entities.size(), 2);
        // Numbering starts at 0 and follows the order of the parse. The stored type is checked
        // separately, because toLongLong() would also convert a plain int and hide the difference.
        for (qsizetype i = 0; i < entities.size(); ++i) {
            const QVariant index = entities.at(i).properties.value(QStringLiteral("sequenceIndex"));
            QCOMPARE(index.typeId(), QMetaType::LongLong);
            QCOMPARE(index.toLongLong(), qint64(i));
        }
        QCOMPARE(entities.at(0).properties.value(QStringLiteral("unprocessedText")).toString(),
                 QStringLiteral("PUMP ROOM"));
        QCOMPARE(entities.at(1).properties.value(QStringLiteral("unprocessedText")).toString(), secondSource);
        QCOMPARE(progressTexts(progress), QStringList{QStringLiteral("25 Pre-processing")});
    }

    // The two rows cover the two ways to catch: a std::exception supplies its own message, while
    // any other thrown value has none and gets a fixed one. The non-ASCII characters check that
    // the text of what() survives the conversion to QString.
    void exceptionInAStepFailsTheTask_data()
    {
        QTest::addColumn<bool>("standard");
        QTest::addColumn<QString>("message");
        QTest::addColumn<CadFailureKind>("kind");
        // Whatever an exception says, the task failed: its text is never judged.
        QTest::newRow("standard exception")
            << true << QStringLiteral("plan failed: 名称") << CadFailureKind::Task;
        QTest::newRow("other exception") << false << QStringLiteral("Unknown pipeline error.") << CadFailureKind::Task;
    }
    void exceptionInAStepFailsTheTask()
    {
        QFETCH(bool, standard);
        QFETCH(QString, message);
        QFETCH(CadFailureKind, kind);
        const PipelineServices services = PipelineServices::scripted();
        // The return type has to be spelled out, since both paths throw and it would otherwise be
        // deduced as void.
        services.translator->answer = [standard](const TranslationRequest &) -> TranslationResult {
            if (standard)
                throw std::runtime_error("plan failed: 名称");
            throw 42;
        };
        Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")));
        services.installInto(&coordinator);
        const TaskResult result = coordinator.execute();
        QCOMPARE(result.status, TaskStatus::Failed);
        QCOMPARE(result.errorMessage, message);
        QCOMPARE(result.failureKind, kind);
        // What was gathered before the exception stays in the result: the parse is still there
        // although the translation step threw.
        QVERIFY(result.parse.success);
        QVERIFY(static_cast<RecordingWriter *>(services.writer.get())->calls().isEmpty());
    }

    // A cache file overwritten with garbage is replaced when the cache opens;
    // the first run that uses it says so in its log, later runs do not.
    void damagedCacheIsToldOnce()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath(QStringLiteral("translation-cache.sqlite"));
        // The garbage must be in place before the cache is constructed, as the replacement happens
        // on opening.
        QVERIFY(TestSupport::writeFile(path, QByteArray(8192, '\x7f')));
        const auto cache = std::make_shared<TranslationCache>(path);
        // Collects the warnings of both runs. The size is checked after each one: it is 1 after
        // the first, and must still be 1 after the second.
        QStringList told;
        for (int run = 0; run < 2; ++run) {
            // Services and coordinator are new in each run while the cache is shared, so the
            // memory of having told about the damage cannot lie in the coordinator.
            const PipelineServices services = PipelineServices::scripted();
            Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")));
            services.installInto(&coordinator);
            coordinator.setTranslationCache(cache);
            QSignalSpy log(&coordinator, &Coordinator::logMessage);
            const TaskResult result = coordinator.execute();
            QCOMPARE(result.status, TaskStatus::Completed);
            for (const QList<QVariant> &args : log) {
                if (args.at(0).toString() == QLatin1String("WARNING"))
                    told.append(args.at(1).toString());
            }
            QCOMPARE(told.size(), 1);
        }
        QVERIFY2(told.at(0).contains(QStringLiteral("translation-cache.damaged-")), qPrintable(told.at(0)));
        // A replaced cache file counts as recovered: the damage is told in the log and leaves no
        // error behind on the cache.
        QVERIFY2(cache->lastError().isEmpty(), qPrintable(cache->lastError()));
    }

    // Too many failed texts fail the task in translation, even when the
    // server's reason names a drawing format.
    void failedTranslationsFailTheTaskInTranslation()
    {
        const PipelineServices services = PipelineServices::scripted();
        // Fails every request without an error code. The next test also fails every request, but
        // with the retry budget code, and there the task completes.
        services.translator->answer = [](const TranslationRequest &request) {
            TranslationResult failed;
            failed.id = request.id;
            failed.errorMessage = QStringLiteral("upstream: DXF text rejected");
            return failed;
        };
        Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")));
        services.installInto(&coordinator);
        const TaskResult result = coordinator.execute();
        QCOMPARE(result.status, TaskStatus::Failed);
        QVERIFY2(result.errorMessage.endsWith(QStringLiteral("No output was written. upstream: DXF text rejected")),
                 qPrintable(result.errorMessage));
        QCOMPARE(result.failureKind, CadFailureKind::Task);
    }

    void budgetRefusalsAreKeptAndWritten()
    {
        const PipelineServices services = PipelineServices::scripted();
        services.translator->answer = [](const TranslationRequest &request) {
            TranslationResult refused;
            // The error code is what turns these failures into kept originals. With the message
            // alone they would count as ordinary failures, as in the test above.
            refused.id = request.id;
            refused.errorCode = QStringLiteral("AI_RETRY_BUDGET_EXCEEDED");
            refused.errorMessage = QStringLiteral("The AI retry budget of this file is used up.");
            return refused;
        };
        // Every text keeps its source: the drawing is delivered as it came.
        const auto dir = TestSupport::makeTempDir();
        const QString input = dir->filePath(QStringLiteral("a.dxf"));
        // The folder "out" is not created here, so delivering the unchanged drawing has to create
        // it.
        const QString output = dir->filePath(QStringLiteral("out/b.dxf"));
        // The scripted parser never reads this content. It is needed because the delivered file is
        // compared with it byte for byte.
        QVERIFY(TestSupport::writeFile(input, "0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n"));
        TaskConfig config = configFor(input, output);
        config.aiBudgetContext.budgetKey = QStringLiteral("file-1");
        Coordinator coordinator(config);
        services.installInto(&coordinator);
        QSignalSpy diagnostics(&coordinator, &Coordinator::diagnosticMessage);

        const TaskResult result = coordinator.execute();
        QCOMPARE(result.status, TaskStatus::Completed);
        // One record for each text of the scripted parse: a completed task still has to list
        // whatever was left untranslated.
        QCOMPARE(result.unresolvedRecords.size(), 2);
        for (const UnresolvedTranslationRecord &record : result.unresolvedRecords) {
            QCOMPARE(record.retentionReason, QStringLiteral("budget_exhausted_retained_original"));
            // The refusal's kind travels on the record; its words name no budget.
            QCOMPARE(record.reasonKind, UnresolvedReasonKind::AiBudgetStop);
            QCOMPARE(record.outputFile, output);
            QCOMPARE(record.finalText, record.sourceText);
        }
        // With no text changed, the input is copied as it is and the writer is bypassed, which the
        // empty call list below confirms.
        QCOMPARE(TestSupport::readFile(output), TestSupport::readFile(input));
        QVERIFY(static_cast<RecordingWriter *>(services.writer.get())->calls().isEmpty());
        bool warned = false;
        for (const QList<QVariant> &args : diagnostics)
            warned = warned || (args.at(0).toString() == QLatin1String("WARNING")
                                && args.at(1).toString().contains(QLatin1String("AI retry safeguards")));
        QVERIFY(warned);
    }

    // --- write step ---

    void writeCallbackReportsStages_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<bool>("dwg");
        QTest::addColumn<QString>("expected"); // empty: nothing reported
        QTest::newRow("unknown total") << qint64(1) << qint64(0) << false << QString();
        QTest::newRow("start") << qint64(0) << qint64(100) << false << QStringLiteral("90 Optimizing large drawing layout");
        QTest::newRow("layout") << qint64(54) << qint64(100) << false << QStringLiteral("95 Optimizing large drawing layout");
        QTest::newRow("dxf") << qint64(55) << qint64(100) << false << QStringLiteral("95 Writing local translated DXF");
        QTest::newRow("validate") << qint64(80) << qint64(100) << false << QStringLiteral("97 Validating translated drawing");
        QTest::newRow("validate dxf at 0.9") << qint64(90) << qint64(100) << false << QStringLiteral("98 Validating translated drawing");
        QTest::newRow("convert dwg at 0.9") << qint64(90) << qint64(100) << true << QStringLiteral("98 Converting translated DWG");
        QTest::newRow("commit") << qint64(95) << qint64(100) << false << QStringLiteral("99 Committing translated output");
        QTest::newRow("beyond") << qint64(500) << qint64(100) << false << QStringLiteral("99 Committing translated output");
        QTest::newRow("beyond dwg") << qint64(500) << qint64(100) << true << QStringLiteral("99 Converting translated DWG");
    }
    void writeCallbackReportsStages()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(bool, dwg);
        QFETCH(QString, expected);
        PipelineServices services = PipelineServices::scripted();
        auto writer = std::make_shared<RecordingWriter>();
        writer->progressSteps = {{done, total}};
        services.writer = writer;
        // Both paths end in .dxf in every row, so the stage names have to follow cadOutputFormat
        // and not the file extension.
        TaskConfig config = configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf"));
        config.cadOutputFormat = dwg ? CadOutputFormat::Dwg : CadOutputFormat::Dxf;
        Coordinator coordinator(config);
        services.installInto(&coordinator);
        QSignalSpy progress(&coordinator, &Coordinator::progressChanged);

        // One successful translation is needed for the writer to be called at all; without any
        // change the drawing would be delivered without it, and no callback would run.
        TranslationResult changed;
        changed.id = QStringLiteral("1A");
        changed.success = true;
        changed.translatedText = QStringLiteral("泵房");
        const WriteResult written = coordinator.stepWrite({changed}, ParseResult());
        QVERIFY(written.success);
        QStringList texts = progressTexts(progress);
        // Removes the step's closing message, so that only what the callback reported is left to
        // compare.
        QCOMPARE(texts.takeLast(), QStringLiteral("100 Completed"));
        QCOMPARE(texts, expected.isEmpty() ? QStringList() : QStringList{expected});
    }

    // A path of blanks counts as missing and fails before the writer is called. With overwrite on,
    // the output path may be empty, because the input path is then the target.
    void writeTargets_data()
    {
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("writerCalled");
        QTest::addColumn<QString>("message");
        QTest::newRow("write as") << false << QStringLiteral("/out/b.dxf") << true << QString();
        QTest::newRow("in place ignores output") << true << QString() << true << QString();
        QTest::newRow("no output path")
            << false << QStringLiteral("   ") << false
            << QStringLiteral("Output path is required when overwrite is disabled.");
    }
    void writeTargets()
    {
        QFETCH(bool, overwrite);
        QFETCH(QString, output);
        QFETCH(bool, writerCalled);
        QFETCH(QString, message);
        const PipelineServices services = PipelineServices::scripted();
        TaskConfig config = configFor(QStringLiteral("/nowhere/a.dxf"), output);
        config.overwriteInput = overwrite;
        Coordinator coordinator(config);
        services.installInto(&coordinator);
        QSignalSpy progress(&coordinator, &Coordinator::progressChanged);

        const TaskResult result = coordinator.execute();
        const auto calls = static_cast<RecordingWriter *>(services.writer.get())->calls();
        QCOMPARE(calls.size(), writerCalled ? 1 : 0);
        if (writerCalled) {
            QCOMPARE(result.status, TaskStatus::Completed);
            QCOMPARE(calls.at(0).inPlace, overwrite);
            QCOMPARE(calls.at(0).path, QStringLiteral("/nowhere/a.dxf"));
            QCOMPARE(calls.at(0).outputPath, overwrite ? QString() : output);
            // The recording writer reports the path it was given, so in place this is the input
            // path.
            QCOMPARE(result.write.outputPath, overwrite ? QStringLiteral("/nowhere/a.dxf") : output);
        } else {
            QCOMPARE(result.status, TaskStatus::Failed);
            QCOMPARE(result.errorMessage, message);
            QCOMPARE(result.failureKind, CadFailureKind::Task);
            QCOMPARE(progressTexts(progress).constLast(), QStringLiteral("95 Write failed"));
        }
    }

    void writerFailureOrCancel_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("writer fails") << false;
        QTest::newRow("cancelled while writing") << true;
    }
    void writerFailureOrCancel()
    {
        QFETCH(bool, cancel);
        PipelineServices services = PipelineServices::scripted();
        auto writer = std::make_shared<RecordingWriter>();
        // Set in both rows. In the cancel row the writer thus fails as well, and the cancel has to
        // win: the status is Cancelled and "Disk full." is not shown.
        writer->failWith = QStringLiteral("Disk full.");
        // Two steps, so that a cancel requested during the first report is seen by the second at
        // the latest.
        writer->progressSteps = {{1, 10}, {2, 10}};
        services.writer = writer;
        Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dxf"), QStringLiteral("/nowhere/b.dxf")));
        services.installInto(&coordinator);
        if (cancel) {
            // Cancel once the write has started: the callback then stops the writer.
            connect(&coordinator, &Coordinator::progressChanged, &coordinator,
                    [&coordinator](int percent, const QString &stage) {
                        // Quality checking also reports 90 or more but comes before the write.
                        // Cancelling there would end the task before the writer is called, and the
                        // single call expected below would be missing. The slot runs within the
                        // emission, as both ends belong to the same thread.
                        if (percent >= 90 && stage != QLatin1String("Quality checking"))
                            coordinator.requestCancel();
                    });
        }
        const TaskResult result = coordinator.execute();
        QCOMPARE(result.status, cancel ? TaskStatus::Cancelled : TaskStatus::Failed);
        QCOMPARE(result.errorMessage, cancel ? QString() : QStringLiteral("Disk full."));
        QCOMPARE(writer->calls().size(), 1);
        QCOMPARE(writer->calls().at(0).cancelledByCallback, cancel);
    }

    void writtenPathReachesTheRecords()
    {
        PipelineServices services = PipelineServices::scripted();
        auto writer = std::make_shared<RecordingWriter>();
        writer->reportedOutputPath = QStringLiteral("/out/fallback.dxf"); // DWG conversion fell back
        services.writer = writer;
        services.translator->answer = [](const TranslationRequest &request) {
            TranslationResult result;
            result.id = request.id;
            // One of the two texts times out and the other succeeds. That leaves a record to
            // inspect without failing the task, which happens when every text fails.
            if (request.text == QLatin1String("VALVE")) {
                result.errorCode = QStringLiteral("NETWORK_TIMEOUT");
                result.errorMessage = QStringLiteral("timed out");
            } else {
                result.translatedText = QStringLiteral("泵房");
                result.confidence = 0.95;
                result.success = true;
            }
            return result;
        };
        Coordinator coordinator(configFor(QStringLiteral("/nowhere/a.dwg"), QStringLiteral("/out/a.dwg")));
        services.installInto(&coordinator);
        const TaskResult result = coordinator.execute();
        QCOMPARE(result.status, TaskStatus::Completed);
        QCOMPARE(result.write.outputPath, QStringLiteral("/out/fallback.dxf"));
        // Without this check an empty list would let the loop below pass without comparing
        // anything. The records must name the path the writer reported, not the configured
        // "/out/a.dwg".
        QVERIFY(!result.unresolvedRecords.isEmpty());
        for (const UnresolvedTranslationRecord &record : result.unresolvedRecords)
            QCOMPARE(record.outputFile, QStringLiteral("/out/fallback.dxf"));
    }

    // --- the drawing lock ---

    void gateHoldFollowsTheInputSize_data()
    {
        QTest::addColumn<qint64>("size"); // -1: no file
        QTest::addColumn<bool>("exclusive");
        QTest::newRow("missing") << qint64(-1) << false;
        QTest::newRow("empty") << qint64(0) << false;
        QTest::newRow("one byte below 256 MiB") << qint64(268435455) << false;
        QTest::newRow("256 MiB") << qint64(268435456) << true;
        QTest::newRow("300 MiB") << qint64(314572800) << true;
    }
    void gateHoldFollowsTheInputSize()
    {
        QFETCH(qint64, size);
        QFETCH(bool, exclusive);
        const auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath(QStringLiteral("big.dxf"));
        if (size >= 0)
            QVERIFY(makeSparseFile(path, size));
        const DrawingIoGate gate(path);
        QCOMPARE(gate.hold() == DrawingIoGate::Hold::Exclusive, exclusive);
    }

    void largeDrawingHoldsTheGateAlone()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString big = dir->filePath(QStringLiteral("big.dxf"));
        const QString small = dir->filePath(QStringLiteral("small.dxf"));
        QVERIFY(makeSparseFile(big, DrawingIoGate::ExclusiveFromBytes));
        QVERIFY(makeSparseFile(small, DrawingIoGate::ExclusiveFromBytes - 1));

        // Two shared holds at once.
        {
            // This hold lasts until after the join. If two shared holds excluded each other, the
            // second thread could never finish and the test would hang here rather than fail.
            const DrawingIoGate first(small);
            std::atomic<bool> entered{false};
            std::thread second([&] {
                const DrawingIoGate gate(small);
                entered = true;
            });
            second.join();
            QVERIFY(entered);
        }
        // An exclusive hold keeps every other gate out until it ends, and a
        // shared hold keeps the exclusive one out.
        const QList<std::pair<QString, QString>> cases{{big, small}, {big, big}, {small, big}};
        for (const auto &[held, other] : cases) {
            std::atomic<bool> entered{false};
            // Declared outside the inner block, because the thread can finish only after the gate
            // in that block is released. Joining while it is held would deadlock.
            std::thread waiter;
            bool keptOut = false;
            {
                const DrawingIoGate gate(held);
                // The path is copied under a new name, since a structured binding cannot be
                // captured directly before C++20.
                waiter = std::thread([&entered, path = other] {
                    const DrawingIoGate gate(path);
                    entered = true;
                });
                // Gives the waiter time to reach the gate. A thread that starts late leaves
                // keptOut true, so slow machines cannot make a correct gate fail.
                QThread::msleep(100);
                keptOut = !entered;
            }
            // The join comes before the checks because QVERIFY returns from the function on
            // failure, and destroying a std::thread that is still joinable terminates the process.
            waiter.join();
            QVERIFY(keptOut);
            QVERIFY(entered);
        }
    }
};

std::unique_ptr<QObject> makeCoordinatorTest()
{
    return std::make_unique<CoordinatorTest>();
}

#include "tst_Coordinator.moc"
