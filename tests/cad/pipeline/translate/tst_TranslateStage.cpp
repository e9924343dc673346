/*
 * Runs the coordinator's translate step in-process against a scripted translator, and checks what
 * reaches the translator, what comes back for the entities, and what is signalled on the way. The
 * helpers build text entities, a translator that answers by rule, and a coordinator with signal
 * spies already attached. A test then calls `stepTranslate` and compares the results with the
 * requests the translator recorded. Only the translation cache carries state from one run to the
 * next, and a test that needs it passes the same cache to two stages. Two smaller tests cover the
 * free functions `failureClass` and `unitDigest`.
 */
#include "TranslateTests.h"

#include "cad/pipeline/Coordinator.h"
#include "cad/pipeline/CoordinatorTranslateStage.h"
#include "support/TestSupport.h"
#include "translation/resources/RuleProtectionUnit.h"
#include "translation/resources/TranslationCache.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {

// Answers in "Chinese": every run of Latin letters outside a token becomes 中文.
QString fakeChinese(const QString &text)
{
    // Tokens have to be cut out before letters are replaced. Otherwise `__ZVK_P1__` would become
    // `__中文_中文1__` and every answer would look like one with a broken token.
    static const QRegularExpression tokens(QStringLiteral(R"(__ZVK_[PGS]\d+__)"));
    static const QRegularExpression letters(QStringLiteral("[A-Za-z]+"));
    QString out;
    // End of the last token copied. For `Pipe __ZVK_P1__ plate` the pieces are `Pipe `, the token,
    // then ` plate`, giving `中文 __ZVK_P1__ 中文`.
    qsizetype p = 0;
    auto it = tokens.globalMatch(text);
    // Takes its piece by value because `QString::replace` edits the string in place.
    const auto plain = [](QString piece) { return piece.replace(letters, QStringLiteral("中文")); };
    while (it.hasNext()) {
        const auto match = it.next();
        out += plain(text.mid(p, match.capturedStart() - p)) + match.captured(0);
        p = match.capturedEnd();
    }
    // The tail after the last token, which is the whole text when there is no token.
    return out + plain(text.mid(p));
}

// Sets only id, text and entity type; position, height and layer keep their defaults, so no test
// here depends on geometry.
TextEntity entity(const QString &id, const QString &text)
{
    TextEntity e;
    e.id = id;
    e.text = text;
    e.properties.insert(QStringLiteral("entityType"), QStringLiteral("TEXT"));
    return e;
}

// Flattens the recorded batches into one list in sending order, so a test can count requests
// without knowing how the stage batched them. First requests and repairs are told apart by
// profile, or by `kind` within the same profile.
QList<TranslationRequest> callsOfProfile(const ScriptedTranslator &translator, const QString &profile)
{
    QList<TranslationRequest> requests;
    for (const auto &call : translator.calls()) {
        for (const TranslationRequest &request : call) {
            if (request.profile == profile)
                requests.append(request);
        }
    }
    return requests;
}

// The spies watch the coordinator and are declared after it, so they are destroyed before it.
// Moving a Stage is harmless to them, since the coordinator stays at its heap address.
struct Stage
{
    std::unique_ptr<Coordinator> coordinator;
    std::unique_ptr<QSignalSpy> diagnostics;
    std::unique_ptr<QSignalSpy> progress;

    QStringList diagnosticTexts() const
    {
        QStringList texts;
        // The message text is the second argument of the signal.
        for (const auto &arguments : *diagnostics)
            texts.append(arguments.at(1).toString());
        return texts;
    }
};

// Wires a coordinator the way the tests need it. The cache may be null, which gives a run without
// stored answers. The task id is the same for every stage, so two runs over one cache differ only
// in their translator and coordinator objects.
Stage makeStage(const std::shared_ptr<ITranslator> &translator, const std::shared_ptr<TranslationCache> &cache,
                const QString &from = QStringLiteral("en"), const QString &to = QStringLiteral("zh-CN"))
{
    TaskConfig config;
    config.sourceLang = from;
    config.targetLang = to;
    config.inputPath = QStringLiteral("/drawings/in.dxf");
    config.outputPath = QStringLiteral("/drawings/out.dxf");
    Stage stage;
    stage.coordinator = std::make_unique<Coordinator>(config);
    stage.coordinator->setTaskId(QStringLiteral("task-1"));
    stage.coordinator->setTranslator(translator);
    // Protection rules come from the rule file in the source tree, so what the tests expect of
    // `Q235B` or `M20x1.5` depends on that file.
    stage.coordinator->setProtectionUnit(std::make_shared<RuleProtectionUnit>(
        TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-protection.json")));
    stage.coordinator->setTranslationCache(cache);
    // The spies are attached after the setters, so they hold only what is signalled from here on,
    // which is what the exact progress comparison needs.
    stage.diagnostics = std::make_unique<QSignalSpy>(stage.coordinator.get(), &Coordinator::diagnosticMessage);
    stage.progress = std::make_unique<QSignalSpy>(stage.coordinator.get(), &Coordinator::progressChanged);
    return stage;
}

// `special` may answer a request itself. A null string from it means "no special answer" and falls
// back to `fakeChinese`, so a test overrides only the requests it cares about.
std::shared_ptr<ScriptedTranslator> chineseTranslator(std::function<QString(const TranslationRequest &)> special = {})
{
    // Captured by value, because the translator keeps the lambda after this function has returned.
    return std::make_shared<ScriptedTranslator>([special](const QList<TranslationRequest> &batch) {
        QList<TranslationResult> answers;
        for (const TranslationRequest &request : batch) {
            QString answer = special ? special(request) : QString();
            // Tests for null and not for empty, so that a deliberately empty answer is passed on
            // to the stage instead of being replaced.
            if (answer.isNull())
                answer = fakeChinese(request.text);
            answers.append(ScriptedTranslator::echo(request, answer));
        }
        return answers;
    });
}

} // namespace

// The slots are independent: those that run the stage build their own coordinator and translator,
// and a cache lives in a temporary directory of that one test.
class TranslateStageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failureClass_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("network") << "TRANSLATION_NETWORK_ERROR" << "network";
        QTest::newRow("upstream") << "TRANSLATION_UPSTREAM_ERROR" << "upstream";
        QTest::newRow("rate") << "TRANSLATION_RATE_LIMITED" << "rate_limit";
        QTest::newRow("credential") << "CREDENTIAL_EXPIRED" << "credential";
        QTest::newRow("budget") << "AI_BUDGET_POLICY_INVALID" << "budget";
        QTest::newRow("batch") << "batch_item_missing" << "batch_item_mapping";
        // An HTTP error has no class of its own and shares the general `translation_failure`.
        QTest::newRow("http") << "TRANSLATION_HTTP_ERROR" << "translation_failure";
        QTest::newRow("empty") << "" << "translation_failure";
    }

    void failureClass()
    {
        QFETCH(QString, code);
        QFETCH(QString, name);
        // The leading `::` is required: inside this class the plain name means the test slot,
        // which hides the free function.
        QCOMPARE(::failureClass(code), name);
    }

    // The same unit id must give the same ten characters within a task and different ones in
    // another task, so the task id has to go into the digest.
    void unitDigestIsStablePerTask()
    {
        const QString digest = unitDigest(QStringLiteral("task-1"), QStringLiteral("t000001"));
        QCOMPARE(digest.size(), 10);
        QCOMPARE(digest, unitDigest(QStringLiteral("task-1"), QStringLiteral("t000001")));
        QVERIFY(digest != unitDigest(QStringLiteral("task-2"), QStringLiteral("t000001")));
    }

    // With nothing to translate the step still walks through its progress marks and logs a plan,
    // but sends no request.
    void emptyDrawing()
    {
        auto translator = chineseTranslator();
        Stage stage = makeStage(translator, nullptr);
        const QList<TranslationResult> results = stage.coordinator->stepTranslate({}, {});
        QVERIFY(results.isEmpty());
        QVERIFY(callsOfProfile(*translator, QStringLiteral("cad")).isEmpty());
        QList<int> percents;
        for (const auto &arguments : *stage.progress)
            percents.append(arguments.at(0).toInt());
        // Compared as a whole sequence, so an extra, missing or reordered report fails.
        // Translation itself covers 30 to 75, which is crossed in one jump here.
        QCOMPARE(percents, QList<int>({27, 30, 75}));
        QVERIFY(stage.diagnosticTexts().contains(QStringLiteral(
            "Translation plan: 0 entities -> 0 unique texts -> 0 API units; 0 fully protected, 0 already in target "
            "language, 0 bilingual target selections, 0 exact dictionary hit(s), 0 fuzzy hint unit(s), 0 context "
            "variants, 0 fragment context group(s)")));
    }

    void translatesOnceThenServesFromTheCache()
    {
        // Declared before the cache and the stages, so the directory outlives everything that uses
        // the database file in it.
        const auto dir = TestSupport::makeTempDir();
        auto cache = std::make_shared<TranslationCache>(dir->filePath(QStringLiteral("cache.sqlite")));
        // `Pump room` and `pump  room` differ in case and spacing only and must be merged; the
        // other two each hold a value that must not be sent.
        const QList<TextEntity> entities = {entity(QStringLiteral("1A"), QStringLiteral("Pump room")),
                                            entity(QStringLiteral("1B"), QStringLiteral("Q235B steel plate")),
                                            entity(QStringLiteral("1C"), QStringLiteral("pump  room")),
                                            entity(QStringLiteral("1D"), QStringLiteral("Anchor bolt M20x1.5"))};
        auto first = chineseTranslator();
        Stage run1 = makeStage(first, cache);
        QSignalSpy served1(run1.coordinator.get(), &Coordinator::storedAnswersServed);
        const QList<TranslationResult> results = run1.coordinator->stepTranslate(entities, {});
        // The signal comes once per run even when nothing was served, here with the count 0.
        QCOMPARE(served1.size(), 1);
        QCOMPARE(served1.first().at(0).toInt(), 0);
        QCOMPARE(results.size(), entities.size());
        for (const TranslationResult &result : results)
            QVERIFY2(result.success, qPrintable(result.id + QLatin1Char(' ') + result.errorMessage));
        // The protected values are back in the results although, as checked below, the requests
        // never carried them.
        QVERIFY(results.at(1).translatedText.contains(QStringLiteral("Q235B")));
        QVERIFY(results.at(3).translatedText.contains(QStringLiteral("M20x1.5")));
        const QList<TranslationRequest> sent = callsOfProfile(*first, QStringLiteral("cad"));
        QCOMPARE(sent.size(), 3); // the two pump rooms are one unit
        for (const TranslationRequest &request : sent) {
            QVERIFY(!request.text.contains(QStringLiteral("Q235B")));
            QVERIFY(!request.text.contains(QStringLiteral("M20x1.5")));
        }

        // A fresh translator and coordinator, so an answer can reach this run only through the
        // cache.
        auto second = chineseTranslator();
        Stage run2 = makeStage(second, cache);
        QSignalSpy served2(run2.coordinator.get(), &Coordinator::storedAnswersServed);
        const QList<TranslationResult> again = run2.coordinator->stepTranslate(entities, {});
        // The count travels as a number, beside the diagnostic line.
        QCOMPARE(served2.size(), 1);
        // Counts units, not entities: four entities, two of them merged, make 3.
        QCOMPARE(served2.first().at(0).toInt(), 3);
        QCOMPARE(again.size(), results.size());
        for (qsizetype i = 0; i < again.size(); ++i)
            QCOMPARE(again.at(i).translatedText, results.at(i).translatedText);
        QVERIFY(callsOfProfile(*second, QStringLiteral("cad")).isEmpty());
        QVERIFY(run2.diagnosticTexts().contains(QStringLiteral("Translation cache: 3 hit(s), 0 API unit(s) remaining")));
        // With no unit left after the cache, no network plan may be logged.
        for (const QString &text : run2.diagnosticTexts())
            QVERIFY(!text.startsWith(QStringLiteral("Network plan")));
    }

    void progressCountsCachedUnits()
    {
        static const QStringList first = {QStringLiteral("Upper"), QStringLiteral("Lower"), QStringLiteral("Inner"),
                                          QStringLiteral("Outer"), QStringLiteral("North"), QStringLiteral("South"),
                                          QStringLiteral("East"), QStringLiteral("West")};
        static const QStringList second = {QStringLiteral("ledge"), QStringLiteral("hatch"), QStringLiteral("railing"),
                                           QStringLiteral("gutter"), QStringLiteral("lintel")};
        QList<TextEntity> entities;
        for (const QString &a : first) {
            // Ids are hexadecimal and unique: 100 for the first text up to 127 for the fortieth (8
            // x 5 texts).
            for (const QString &b : second)
                entities.append(entity(QString::number(entities.size() + 0x100, 16), a + QLatin1Char(' ') + b));
        }
        const auto dir = TestSupport::makeTempDir();
        auto cache = std::make_shared<TranslationCache>(dir->filePath(QStringLiteral("cache.sqlite")));
        Stage warm = makeStage(chineseTranslator(), cache);
        // Stores the first ten texts, `Upper` and `Lower` with five nouns each, through a separate
        // stage.
        warm.coordinator->stepTranslate(entities.mid(0, 10), {});

        // 40 planned, 10 cached, the translator reports 15 done: 45 x 25/40 = 28.125.
        auto translator = chineseTranslator();
        // The translator counts only the 30 units it was sent; the stage has to add the 10 cached
        // ones, giving 25/40 and 40/40.
        translator->progressReports = {15, 30};
        Stage stage = makeStage(translator, cache);
        stage.coordinator->stepTranslate(entities, {});
        QList<QPair<int, QString>> reports;
        for (const auto &arguments : *stage.progress)
            reports.append({arguments.at(0).toInt(), arguments.at(1).toString()});
        // Translation starts at 30 percent, so 30 + 28.125 is reported as 58; the full count gives
        // 30 + 45 = 75.
        QVERIFY(reports.contains(qMakePair(58, QStringLiteral("Translating 25/40 unique units"))));
        QVERIFY(reports.contains(qMakePair(75, QStringLiteral("Translating 40/40 unique units"))));
        QVERIFY(stage.diagnosticTexts().contains(QStringLiteral("Translation cache: 10 hit(s), 30 API unit(s) remaining")));
    }

    void brokenTokensAreRecoveredFromSegments()
    {
        // The model drops the token of the protected grade: the segments
        // around it are translated alone and the unit rebuilt.
        auto translator = chineseTranslator([](const TranslationRequest &request) {
            // Limited to the initial request, so the repair requests fall through to the normal
            // answer and the recovery can succeed.
            if (request.kind == AiRequestKind::Initial && request.text.contains(QStringLiteral("__ZVK_P")))
                return QStringLiteral("钢板");
            return QString();
        });
        Stage stage = makeStage(translator, nullptr);
        const QList<TranslationResult> results =
            stage.coordinator->stepTranslate({entity(QStringLiteral("2A"), QStringLiteral("Q235B steel plate"))}, {});
        QCOMPARE(results.size(), 1);
        QVERIFY2(results.first().success, qPrintable(results.first().errorMessage));
        QVERIFY(results.first().translatedText.startsWith(QStringLiteral("Q235B")));
        const QList<TranslationRequest> segments = callsOfProfile(*translator, QStringLiteral("cad"));
        // The repair goes out under the same profile as the first request and is recognised by its
        // kind. Its text is the bare segment, without the token or the space next to it.
        QVERIFY(std::any_of(segments.begin(), segments.end(), [](const TranslationRequest &request) {
            return request.kind == AiRequestKind::ProtectionRepair && request.text == QLatin1String("steel plate");
        }));
    }

    void emptyAnswersEndInTheUnresolvedRecords()
    {
        // Every answer for the valve is empty: the quality repair and the
        // semantic repair both fail, and all three entities keep their
        // source text, each with a record.
        auto translator = chineseTranslator([](const TranslationRequest &request) {
            // The match is case-sensitive, so it relies on the merged unit being sent with the
            // spelling of 3A and 3C, not that of 3D.
            return request.text.contains(QStringLiteral("Valve")) ? QStringLiteral("") : QString();
        });
        Stage stage = makeStage(translator, nullptr);
        const QList<TextEntity> entities = {entity(QStringLiteral("3A"), QStringLiteral("Gate Valve")),
                                            entity(QStringLiteral("3B"), QStringLiteral("Pump room")),
                                            entity(QStringLiteral("3C"), QStringLiteral("Gate Valve")),
                                            entity(QStringLiteral("3D"), QStringLiteral("gate valve"))};
        const QList<TranslationResult> results = stage.coordinator->stepTranslate(entities, {});
        // One request to each repair profile: the three valve entities are repaired as one unit,
        // and neither repair is repeated.
        QCOMPARE(callsOfProfile(*translator, QStringLiteral("cad-quality-repair")).size(), 1);
        QCOMPARE(callsOfProfile(*translator, QStringLiteral("cad-soft-quality-repair")).size(), 1);
        for (const int i : {0, 2, 3}) {
            // Keeping the source text still counts as success for the entity.
            QVERIFY(results.at(i).success);
            // The three texts are one unit: its source text stands for all.
            QCOMPARE(results.at(i).translatedText.toLower(), entities.at(i).text.toLower());
        }
        QVERIFY(results.at(1).success);
        // The neighbour in the same run is translated normally and not drawn into the repair.
        QCOMPARE(results.at(1).translatedText, QStringLiteral("中文 中文"));
        QVERIFY(stage.diagnosticTexts().contains(QStringLiteral(
            "Universal quality rules rejected 1 deduplicated unit(s); retried only those units in one bounded repair "
            "batch")));
    }
};

// Hands the test object out as a plain `QObject`, so the caller can run it without seeing the
// class; ownership passes to the caller.
std::unique_ptr<QObject> makeTranslateStageTest()
{
    return std::make_unique<TranslateStageTest>();
}

#include "tst_TranslateStage.moc"
