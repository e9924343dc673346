// The AI retry budget: estimates, the fail-safe, shadow and enforce modes,
// limits, usage booking, restoring and the bookkeeping of network re-sends.

#include "WireTests.h"

#include <QJsonDocument>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <cmath>
#include <limits>

using Reply = ChatCompletionsServer::Reply;

namespace {

// The helpers below pad this key with blanks on purpose, while lookups use it plain. The tests
// therefore pass only if opening, reserving and restoring all trim the key to the same entry.
const QString kKey = QStringLiteral("file-1");

// Stamps a copy of the batch with the padded key and the given kind. A request's own kind matters
// to the translate calls, which take no kind argument; the reservation calls get it a second time
// as a parameter.
QList<TranslationRequest> keyed(QList<TranslationRequest> batch, AiRequestKind kind = AiRequestKind::Initial)
{
    for (TranslationRequest &request : batch) {
        request.budgetKey = QStringLiteral("  ") + kKey;
        request.kind = kind;
    }
    return batch;
}

// Outcome of one reservation attempt. Message and code stay empty unless the reservation call
// fills them in.
struct Reservation
{
    bool admitted = false;
    QString message;
    QString code;
};

// Tries to book one request against the budget without sending anything. The token count is passed
// in rather than estimated from the text, so a test can land exactly on a limit. With held set,
// the call stands for a re-send whose tokens are already reserved.
Reservation reserve(DeepSeekTranslator &translator, AiRequestKind kind, qint64 tokens, bool held = false,
                    int repairUnits = 1)
{
    QList<TranslationRequest> batch = keyed(wireRequests(1), kind);
    batch.first().repairUnits = repairUnits;
    Reservation r;
    r.admitted = internals(translator).reserveRequestBudget(batch, kind, tokens, &r.message, &r.code, held);
    return r;
}

// A complete block whose maxima are far out of reach, so that a test can tighten one limit and
// know which one decided. The share of the first pass granted to retries is left at its default,
// and limits_data relies on those defaults.
AiBudgetScenePolicy openBlock()
{
    AiBudgetScenePolicy block;
    block.estimatedTokensPerBillingUnit = 1000;
    block.maxRetryTokensPerFile = std::numeric_limits<qint64>::max() / 2;
    block.maxRetryRequestsPerFile = 1000;
    block.maxRepairUnitsPerFile = 1000;
    return block;
}

// Opens the budget under the padded key. Scene 1 selects the cad block, and 0 units means no
// billing cap. The policy is taken at this moment, so a test that needs its own must install it
// before calling this.
void open(DeepSeekTranslator &translator, int scene = 1, qint64 units = 0)
{
    translator.beginBudget({QStringLiteral(" ") + kKey + QStringLiteral(" "), QStringLiteral("op-1"), scene, units});
}

} // namespace

// Most cases drive the budget bookkeeping directly through internals() and read it back with
// budgetUsage() or budgetState(); the later ones send batches to the loopback server and check
// that sending books the same way. The usual order is to install a policy, open the key, reserve,
// then inspect. Without an installed policy the local fail-safe applies. Checks on absolute
// request counts need the server to start each test at zero.
class BudgetTest : public WireTest
{
    Q_OBJECT

private Q_SLOTS:
    void estimates_data()
    {
        // The first two columns are raw settings, the last two the values the estimate must really
        // use. The divisor is raised to at least 1, which also avoids a division by zero, and the
        // factor is held between 1 and 3, with NaN falling back to 1.
        QTest::addColumn<int>("bytesPerToken");
        QTest::addColumn<double>("factor");
        QTest::addColumn<double>("expectedDivisor");
        QTest::addColumn<double>("expectedFactor");
        QTest::newRow("defaults") << 3 << 1.15 << 3.0 << 1.15;
        QTest::newRow("zero bytes per token") << 0 << 1.15 << 1.0 << 1.15;
        QTest::newRow("one byte per token") << 1 << 1.15 << 1.0 << 1.15;
        QTest::newRow("factor below 1") << 3 << 0.5 << 3.0 << 1.0;
        QTest::newRow("factor above 3") << 3 << 5.0 << 3.0 << 3.0;
        QTest::newRow("factor not a number") << 3 << std::nan("") << 3.0 << 1.0;
    }

    void estimates()
    {
        QFETCH(int, bytesPerToken);
        QFETCH(double, factor);
        QFETCH(double, expectedDivisor);
        QFETCH(double, expectedFactor);
        const DeepSeekTranslator translator;
        DeepSeekTranslator::Settings settings = translator.settings();
        settings.budgetPolicy.utf8BytesPerToken = bytesPerToken;
        settings.budgetPolicy.safetyFactor = factor;
        const QList<TranslationRequest> batch{wireRequest(QStringLiteral("a"), QStringLiteral("abc"))};
        // The estimate counts the source text on top of the whole request payload; 3 is the UTF-8
        // length of "abc". With 300 bytes in total, a divisor of 3 and a factor of 1.15, the
        // result would be 115 tokens.
        const qint64 bytes = 3 + DeepSeekTranslator::requestPayload(batch, settings).size();
        QCOMPARE(internals(translator).estimateRequestTokens(batch, settings),
                 qint64(std::ceil(double(bytes) / expectedDivisor * expectedFactor)));
        // An empty batch costs nothing, whatever the settings are.
        QCOMPARE(internals(translator).estimateRequestTokens({}, settings), qint64(0));
    }

    void failsafeRefusesEveryRetry()
    {
        // No policy is installed here, so the budget opens with the built-in fail-safe.
        DeepSeekTranslator translator;
        open(translator);
        // First-pass work is admitted even under the fail-safe; only its tokens are recorded. They
        // become the base for the retry limit checked below.
        QVERIFY(reserve(translator, AiRequestKind::Initial, 1000).admitted);
        // 10 tokens would fit the reported limit of 100, so this refusal does not come from the
        // token limit.
        const Reservation retry = reserve(translator, AiRequestKind::SplitRetry, 10);
        QVERIFY(!retry.admitted);
        QCOMPARE(retry.code, QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"));
        QCOMPARE(retry.message, QStringLiteral("AI retry budget exhausted for this file"));
        const AiBudgetUsageSummary usage = translator.budgetUsage(kKey);
        QCOMPARE(usage.policyVersion, QStringLiteral("local-failsafe-v1"));
        QCOMPARE(usage.budgetKey, kKey);
        QCOMPARE(usage.operationId, QStringLiteral("op-1"));
        QCOMPARE(usage.firstPassEstimatedTokens, qint64(1000));
        // A refused retry counts as blocked and not as a retry made, which is why retryRequests
        // stays at 0 below.
        QCOMPARE(usage.blockedRetryRequests, 1);
        QVERIFY(usage.budgetExhausted);
        QCOMPARE(usage.retryRequests, 0);
        QCOMPARE(usage.retryTokenLimit, qint64(100)); // 0.1 of the default cad block

        // A lease installed later leaves the open budget's policy alone.
        QVERIFY(installPolicy(translator, m_server, generousPolicy()));
        QVERIFY(!reserve(translator, AiRequestKind::NetworkRetry, 10).admitted);
        QCOMPARE(translator.budgetUsage(kKey).policyVersion, QStringLiteral("local-failsafe-v1"));
    }

    // The batch enters as a repair, so its very first send already needs retry budget. The refusal
    // has to come before any traffic, and the texts then carry the budget error because no earlier
    // failure exists to report.
    void refusedRetryIsNotSent()
    {
        auto translator = wireTranslator(m_server);
        open(*translator);
        const QList<TranslationResult> results =
            internals(*translator).translateResilientBatch(keyed(wireRequests(3), AiRequestKind::QualityRepair),
                                                translator->settings(), 0);
        QCOMPARE(m_server.requestCount(), 0);
        // Looks at the last of the three texts, to show that the refusal is not reported on the
        // first one alone.
        QCOMPARE(results[2].errorCode, QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"));
        QCOMPARE(results[2].errorMessage, QStringLiteral("AI retry budget exhausted for this file"));
    }

    void limits_data()
    {
        // The base is the first-pass token total, units are billing units at 1000 tokens each, and
        // the other columns are the configured minimum, maximum and the resulting retry limit.
        QTest::addColumn<qint64>("base");
        QTest::addColumn<qint64>("units");
        QTest::addColumn<qint64>("minTokens");
        QTest::addColumn<qint64>("maxTokens");
        QTest::addColumn<qint64>("expected");
        const qint64 big = std::numeric_limits<qint64>::max() / 2;
        // The share falls in steps as the base grows: 10 percent up to and including 20000, 7
        // percent up to and including 100000, 5 percent above. Rows sit on both sides of each
        // step, and fractions are dropped: 7 percent of 20001 is 1400.07, giving 1400.
        QTest::newRow("small at 20000") << qint64(20000) << qint64(0) << qint64(0) << big << qint64(2000);
        QTest::newRow("medium at 20001") << qint64(20001) << qint64(0) << qint64(0) << big << qint64(1400);
        QTest::newRow("medium at 100000") << qint64(100000) << qint64(0) << qint64(0) << big << qint64(7000);
        QTest::newRow("large at 100001") << qint64(100001) << qint64(0) << qint64(0) << big << qint64(5000);
        // 21 units allow 21000 tokens in total. The first pass used 20000, so 1000 remain, which
        // is less than the 2000 the percentage would grant.
        QTest::newRow("billing cap") << qint64(20000) << qint64(21) << qint64(0) << big << qint64(1000);
        // 5 units allow 5000 tokens, already 15000 less than the first pass used. The remainder
        // must stop at 0 and not turn negative.
        QTest::newRow("cap never below 0") << qint64(20000) << qint64(5) << qint64(0) << big << qint64(0);
        // Same figures as the billing cap row, but the configured minimum lifts the 1000 that
        // remain to 1500. The minimum therefore wins over the billing cap.
        QTest::newRow("minimum") << qint64(20000) << qint64(21) << qint64(1500) << big << qint64(1500);
        QTest::newRow("maximum") << qint64(20000) << qint64(0) << qint64(0) << qint64(1200) << qint64(1200);
        // The largest unit count times 1000 does not fit in 64 bits. The product has to stick at
        // the maximum; a wrapped value could act as a tiny or negative cap and cut the expected
        // 2000.
        QTest::newRow("saturating product") << qint64(20000) << std::numeric_limits<qint64>::max() << qint64(0) << big
                                            << qint64(2000);
    }

    // Computes the limit for a base that no request ever produced: the first-pass total is planted
    // through restoreBudgetUsage, so each row can sit exactly on a threshold.
    void limits()
    {
        QFETCH(qint64, base);
        QFETCH(qint64, units);
        QFETCH(qint64, minTokens);
        QFETCH(qint64, maxTokens);
        QFETCH(qint64, expected);
        DeepSeekTranslator translator;
        // Mode 1 is shadow mode. It is needed for the row whose limit is 0, where the one-token
        // retry below would otherwise be refused.
        AiBudgetPolicy policy = generousPolicy(1);
        policy.cad = openBlock();
        policy.cad.minRetryTokensPerFile = minTokens;
        policy.cad.maxRetryTokensPerFile = maxTokens;
        QVERIFY(installPolicy(translator, m_server, policy));
        open(translator, 1, units);
        AiBudgetUsageSummary persisted;
        persisted.firstPassActualTokens = base;
        translator.restoreBudgetUsage(kKey, persisted);
        QVERIFY(reserve(translator, AiRequestKind::SplitRetry, 1).admitted);
        QCOMPARE(translator.budgetUsage(kKey).retryTokenLimit, expected);
    }

    void shadowNeverRefuses()
    {
        DeepSeekTranslator translator;
        AiBudgetPolicy policy = generousPolicy(1);
        // One retry is allowed, so the first passes cleanly and the second is the one that must
        // raise the shadow flag.
        policy.cad.maxRetryRequestsPerFile = 1;
        policy.word = AiBudgetScenePolicy(); // incomplete
        QVERIFY(installPolicy(translator, m_server, policy));
        open(translator);
        QVERIFY(reserve(translator, AiRequestKind::SplitRetry, 10).admitted);
        AiBudgetUsageSummary usage = translator.budgetUsage(kKey);
        QVERIFY(!usage.shadowWouldBlock);
        QVERIFY(reserve(translator, AiRequestKind::SplitRetry, 10).admitted);
        usage = translator.budgetUsage(kKey);
        QVERIFY(usage.shadowWouldBlock);
        // Both retries are counted as made and none as blocked: shadow mode records that it would
        // have refused but books the request as admitted.
        QCOMPARE(usage.retryRequests, 2);
        QCOMPARE(usage.blockedRetryRequests, 0);
        QVERIFY(!usage.budgetExhausted);

        // An incomplete block only marks the shadow flag, too.
        translator.finishBudget(kKey);
        // Scene 2 selects the word block, which was left at its defaults. The key had to be
        // finished first, because opening a key that is still open keeps its earlier bookkeeping
        // and the flag could stem from the cad part.
        open(translator, 2);
        QVERIFY(reserve(translator, AiRequestKind::SplitRetry, 10).admitted);
        QVERIFY(translator.budgetUsage(kKey).shadowWouldBlock);
    }

    // Scenes 1, 2 and 4 pick the cad, word and pdf blocks. Numbers without a block of their own,
    // here 0 and 5, fall back to word, which is complete in this policy and therefore admits.
    void incompleteBlockAndScenes_data()
    {
        QTest::addColumn<int>("scene");
        QTest::addColumn<QString>("expectedCode"); // empty: admitted
        QTest::newRow("cad block incomplete") << 1 << "AI_BUDGET_POLICY_INVALID";
        QTest::newRow("scene 0 uses word") << 0 << "";
        QTest::newRow("scene 5 uses word") << 5 << "";
        QTest::newRow("word") << 2 << "";
        QTest::newRow("pdf incomplete") << 4 << "AI_BUDGET_POLICY_INVALID";
    }

    void incompleteBlockAndScenes()
    {
        QFETCH(int, scene);
        QFETCH(QString, expectedCode);
        DeepSeekTranslator translator;
        // Mode 2 enforces, so an incomplete block now refuses where shadow mode would only set a
        // flag.
        AiBudgetPolicy policy = generousPolicy(2);
        policy.cad = AiBudgetScenePolicy();
        // A single limit of 0 is enough to make the whole block count as incomplete; it is not
        // read as "no repairs allowed", which would give the exceeded code instead.
        policy.pdf.maxRepairUnitsPerFile = 0;
        QVERIFY(installPolicy(translator, m_server, policy));
        open(translator, scene);
        const Reservation r = reserve(translator, AiRequestKind::QualityRepair, 10);
        QCOMPARE(r.admitted, expectedCode.isEmpty());
        QCOMPARE(r.code, expectedCode);
        const AiBudgetUsageSummary usage = translator.budgetUsage(kKey);
        // A refusal for a bad policy is booked as blocked but does not mark the budget as
        // exhausted, so the two causes stay distinguishable in the summary.
        if (!expectedCode.isEmpty()) {
            QCOMPARE(r.message, QStringLiteral("AI retry policy is incomplete for this file type"));
            QVERIFY(!usage.budgetExhausted);
            QCOMPARE(usage.blockedRetryRequests, 1);
        }
    }

    // Works through three budgets on the same key, each closed before the next is opened so that
    // counters start again from zero. The policy stays installed throughout.
    void countsUnitsAndTokens()
    {
        DeepSeekTranslator translator;
        AiBudgetPolicy policy = generousPolicy(2);
        policy.cad = openBlock();
        policy.cad.maxRetryRequestsPerFile = 3;
        policy.cad.maxRetryTokensPerFile = 100;
        // Minimum and maximum are both 100, which pins the limit. No first pass is booked here, so
        // a percentage of it would be 0 and every retry would be refused.
        policy.cad.minRetryTokensPerFile = 100;
        policy.cad.maxRepairUnitsPerFile = 5;
        QVERIFY(installPolicy(translator, m_server, policy));
        open(translator);
        // Equal values pass: 60 + 40 tokens reach the limit of 100 exactly.
        QVERIFY(reserve(translator, AiRequestKind::SplitRetry, 60, false, 2).admitted);
        QVERIFY(reserve(translator, AiRequestKind::SplitRetry, 40, false, 3).admitted);
        // A re-send on a held reservation is counted but not charged again.
        QVERIFY(reserve(translator, AiRequestKind::NetworkRetry, 40, true, 3).admitted);
        // Three requests are already counted, so a fourth breaks the request limit; its single
        // token would also exceed the full 100. It carries 0 units, so the unit limit plays no
        // part.
        const Reservation fourth = reserve(translator, AiRequestKind::SplitRetry, 1, false, 0);
        QVERIFY(!fourth.admitted);
        QCOMPARE(fourth.code, QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"));
        AiBudgetUsageSummary usage = translator.budgetUsage(kKey);
        // Had the held re-send been charged like the others, this would read 8 units and 140
        // tokens. Only the request count moves with it, from 2 to 3.
        QCOMPARE(usage.retryRequests, 3);
        QCOMPARE(usage.retryUnits, 5);
        QCOMPARE(usage.retryEstimatedTokens, qint64(100));
        QVERIFY(usage.budgetExhausted);

        // Tokens over the limit, and units over the maximum, are refused.
        translator.finishBudget(kKey);
        open(translator);
        // Each call breaks one limit only: 101 tokens against 100, then 6 units against 5. The
        // second is refused for its units, since a refused request leaves no tokens behind.
        QVERIFY(!reserve(translator, AiRequestKind::SplitRetry, 101).admitted);
        QVERIFY(!reserve(translator, AiRequestKind::SplitRetry, 1, false, 6).admitted);
        QCOMPARE(translator.budgetUsage(kKey).blockedRetryRequests, 2);

        // Released tokens become available again; actual totals replace estimates.
        translator.finishBudget(kKey);
        open(translator);
        // Built by hand and kept, because the release and the booking of actual usage below must
        // be given the same batch that made the reservation.
        QList<TranslationRequest> batch = keyed(wireRequests(1), AiRequestKind::SplitRetry);
        QVERIFY(internals(translator).reserveRequestBudget(batch, AiRequestKind::SplitRetry, 100, nullptr, nullptr, false));
        internals(translator).releaseRequestBudgetReservation(batch, AiRequestKind::SplitRetry, 100);
        QCOMPARE(internals(translator).budgetState(kKey).retryCommittedTokens, qint64(0));
        // Asks for the full 100 again, which fits only if the release gave everything back.
        QVERIFY(internals(translator).reserveRequestBudget(batch, AiRequestKind::SplitRetry, 100, nullptr, nullptr, false));
        AiTokenUsage actual;
        actual.totalTokens = 30;
        // The last argument is the estimate reserved earlier. It is taken out and the reported 30
        // put in its place, so 70 tokens become free for further retries.
        internals(translator).recordActualUsage(batch, AiRequestKind::SplitRetry, actual, 100);
        QCOMPARE(internals(translator).budgetState(kKey).retryCommittedTokens, qint64(30));
        QCOMPARE(translator.budgetUsage(kKey).retryActualTokens, qint64(30));
        // The usage object carries a total without a breakdown, which is what marks the detail as
        // incomplete.
        QVERIFY(translator.budgetUsage(kKey).detailIncomplete);
    }

    void usageParsing_data()
    {
        // A total is accepted only as a non-negative whole number that a double holds exactly;
        // anything else reads as 0. The breakdown counts as detailed only if it is complete and
        // adds up.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<bool>("detailed");
        QTest::newRow("absent") << QByteArray("{}") << qint64(0) << false;
        QTest::newRow("zero") << QByteArray(R"({"total_tokens":0})") << qint64(0) << false;
        // The parts agree: 100 prompt and 20 completion tokens make 120, and 60 cache hits plus 40
        // misses make the 100 prompt tokens.
        QTest::newRow("detailed")
            << QByteArray(R"({"total_tokens":120,"prompt_tokens":100,"completion_tokens":20,"prompt_cache_hit_tokens":60,"prompt_cache_miss_tokens":40})")
            << qint64(120) << true;
        // 60 hits and 41 misses make 101, not the 100 prompt tokens. The breakdown is rejected,
        // but the total is still used.
        QTest::newRow("inconsistent miss")
            << QByteArray(R"({"total_tokens":120,"prompt_tokens":100,"completion_tokens":20,"prompt_cache_hit_tokens":60,"prompt_cache_miss_tokens":41})")
            << qint64(120) << false;
        QTest::newRow("detail missing")
            << QByteArray(R"({"total_tokens":120,"prompt_tokens":100,"completion_tokens":20})") << qint64(120) << false;
        QTest::newRow("negative total") << QByteArray(R"({"total_tokens":-5})") << qint64(0) << false;
        QTest::newRow("fractional total") << QByteArray(R"({"total_tokens":5.5})") << qint64(0) << false;
        QTest::newRow("string total") << QByteArray(R"({"total_tokens":"5"})") << qint64(0) << false;
        // This is 2^53 + 1, the first whole number a double cannot represent exactly.
        QTest::newRow("above 2^53") << QByteArray(R"({"total_tokens":9007199254740993})") << qint64(0) << false;
    }

    void usageParsing()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, total);
        QFETCH(bool, detailed);
        const AiTokenUsage usage = DeepSeekTranslatorInternals::parseTokenUsage(QJsonDocument::fromJson(json).object());
        QCOMPARE(usage.totalTokens, total);
        QCOMPARE(usage.detailed, detailed);
        // Without a consistent breakdown the parts stay 0, even where the JSON did give a prompt
        // count of 100. Callers never see half of a breakdown.
        QCOMPARE(usage.promptTokens, detailed ? qint64(100) : qint64(0));
    }

    void bookingOfReplies()
    {
        DeepSeekTranslator translator;
        open(translator);
        const QList<TranslationRequest> batch = keyed(wireRequests(1));
        const auto parse = [](const char *json) {
            return DeepSeekTranslatorInternals::parseTokenUsage(QJsonDocument::fromJson(json).object());
        };
        // A reply without usage data leaves both detail flags untouched, so it cannot be mistaken
        // for one whose breakdown was wrong.
        internals(translator).recordActualUsage(batch, AiRequestKind::Initial, parse("{}"), 10);
        AiBudgetUsageSummary usage = translator.budgetUsage(kKey);
        QVERIFY(!usage.detailObserved && !usage.detailIncomplete);
        internals(translator).recordActualUsage(
            batch, AiRequestKind::Initial,
            parse(R"({"total_tokens":120,"prompt_tokens":100,"completion_tokens":20,"prompt_cache_hit_tokens":60,"prompt_cache_miss_tokens":40})"),
            10);
        internals(translator).recordActualUsage(
            batch, AiRequestKind::Initial,
            parse(R"({"total_tokens":120,"prompt_tokens":100,"completion_tokens":20,"prompt_cache_hit_tokens":60,"prompt_cache_miss_tokens":41})"),
            10);
        usage = translator.budgetUsage(kKey);
        // Both replies add their total of 120, but only the consistent one adds to the parts. The
        // parts below therefore cover 120 of the 240 tokens, and the two flags together tell a
        // reader so.
        QCOMPARE(usage.firstPassActualTokens, qint64(240));
        QCOMPARE(usage.firstPassInputTokens, qint64(100));
        QCOMPARE(usage.firstPassOutputTokens, qint64(20));
        QCOMPARE(usage.firstPassCacheHitTokens, qint64(60));
        QCOMPARE(usage.firstPassCacheMissTokens, qint64(40));
        QVERIFY(usage.detailObserved);
        QVERIFY(usage.detailIncomplete);
    }

    void closingRestoringAndUpdating()
    {
        DeepSeekTranslator translator;
        // Finishing a key that was never opened yields an empty summary instead of an error.
        QCOMPARE(translator.finishBudget(QStringLiteral("never")).budgetKey, QString());
        QCOMPARE(translator.finishBudget(QStringLiteral("never")).policyVersion, QString());
        // A closed key is neither counted nor refused.
        QVERIFY(internals(translator).reserveRequestBudget(keyed(wireRequests(1), AiRequestKind::SplitRetry),
                                                AiRequestKind::SplitRetry, 5, nullptr, nullptr, false));

        open(translator, 1, 7);
        QVERIFY(reserve(translator, AiRequestKind::Initial, 500).admitted);
        // A blank operation id, scene 0 and 0 units mean "not given". Opening an open key this way
        // must keep op-1, scene 1 and 7 units, together with the 500 tokens booked.
        translator.beginBudget({kKey, QStringLiteral("  "), 0, 0});
        AiBudgetUsageSummary usage = translator.budgetUsage(kKey);
        QCOMPARE(usage.operationId, QStringLiteral("op-1"));
        QCOMPARE(usage.scene, 1);
        QCOMPARE(usage.billableUnits, qint64(7));
        QCOMPARE(usage.firstPassEstimatedTokens, qint64(500));
        // Values that are given replace the old ones, yet the tokens booked under op-1 stay, since
        // the budget belongs to the key and not to the operation.
        translator.beginBudget({kKey, QStringLiteral("op-2"), 3, 9});
        usage = translator.budgetUsage(kKey);
        QCOMPARE(usage.operationId, QStringLiteral("op-2"));
        QCOMPARE(usage.scene, 3);
        QCOMPARE(usage.billableUnits, qint64(9));
        QCOMPARE(usage.firstPassEstimatedTokens, qint64(500));

        // Restoring merges a saved summary by keeping the larger value of each counter, not by
        // adding. Restoring the same summary twice therefore changes nothing the second time.
        AiBudgetUsageSummary persisted;
        persisted.firstPassEstimatedTokens = 100;   // smaller: no change
        persisted.retryActualTokens = 70;
        persisted.retryEstimatedTokens = 90;
        persisted.retryRequests = 2;
        persisted.blockedRetryRequests = 1;
        persisted.budgetExhausted = true;
        persisted.policyVersion = QStringLiteral("ignored");
        translator.restoreBudgetUsage(QStringLiteral(" ") + kKey, persisted);
        const DeepSeekTranslator::BudgetState once = internals(translator).budgetState(kKey);
        translator.restoreBudgetUsage(kKey, persisted);
        const DeepSeekTranslator::BudgetState twice = internals(translator).budgetState(kKey);
        QCOMPARE(once.firstPassEstimatedTokens, qint64(500));
        // The saved first-pass estimate also feeds the planned amount, which was still 0 and so
        // takes the 100 that was too small to replace the 500 above.
        QCOMPARE(once.plannedFirstPassTokens, qint64(100));
        // The committed amount comes from the saved actual total of 70, not from the estimate of
        // 90.
        QCOMPARE(once.retryCommittedTokens, qint64(70));
        QCOMPARE(once.retryEstimatedTokens, qint64(90));
        QCOMPARE(once.retryRequests, 2);
        QVERIFY(once.budgetExhausted);
        // The version in a saved summary is not taken over; the open budget keeps the policy it
        // was opened with.
        QCOMPARE(once.policy.version, QStringLiteral("local-failsafe-v1"));
        // With adding instead of merging, the second restore would show 140 committed tokens and 4
        // requests.
        QCOMPARE(twice.retryCommittedTokens, once.retryCommittedTokens);
        QCOMPARE(twice.retryRequests, once.retryRequests);
        QCOMPARE(twice.blockedRetryRequests, once.blockedRetryRequests);

        // Finishing hands out the final summary and drops the entry, so a later lookup or a second
        // finish finds nothing.
        const AiBudgetUsageSummary final = translator.finishBudget(kKey);
        QCOMPARE(final.retryRequests, 2);
        QCOMPARE(translator.budgetUsage(kKey).budgetKey, QString());
        QCOMPARE(translator.finishBudget(kKey).retryRequests, 0);
    }

    void openingIsAtomic()
    {
        // Threads that open the same key at once and book at once never lose
        // one another's usage.
        DeepSeekTranslator translator;
        constexpr int kThreads = 8;
        for (int round = 0; round < 40; ++round) {
            // A fresh key each round, so that every round races on the creation of the entry and
            // not just on its update.
            const QString key = QStringLiteral("race-%1").arg(round);
            QSemaphore go;
            QList<QThread *> threads;
            for (int t = 0; t < kThreads; ++t) {
                // The closure holds the key, semaphore and translator by reference. That is sound
                // only because every thread is waited for before the round's variables go out of
                // scope.
                threads.append(QThread::create([&] {
                    // All threads block here until the permits are released together, which brings
                    // their openings as close in time as possible.
                    go.acquire();
                    translator.beginBudget({key, QStringLiteral("op"), 1, 1});
                    QList<TranslationRequest> batch = wireRequests(1);
                    batch.first().budgetKey = key;
                    internals(translator).reserveRequestBudget(batch, AiRequestKind::Initial, 1, nullptr, nullptr, false);
                }));
                threads.last()->start();
            }
            go.release(kThreads);
            for (QThread *thread : threads) {
                thread->wait();
                delete thread;
            }
            // Each thread books 1 token, so the sum must be 8. If two threads each created an
            // entry and one replaced the other, the tokens booked on the lost entry would be
            // missing.
            QCOMPARE(translator.budgetUsage(key).firstPassEstimatedTokens, qint64(kThreads));
        }
    }

    void networkResendsAreBooked()
    {
        auto translator = wireTranslator(m_server);
        QVERIFY(installPolicy(*translator, m_server, generousPolicy(2)));
        const QList<TranslationRequest> batch = keyed(wireRequests(2));
        // Computed with the same batch and settings as the send, so the booked amounts can be
        // compared exactly.
        const qint64 estimate = internals(*translator).estimateRequestTokens(batch, translator->settings());

        // 503, 503, 200: Initial, then two charged network retries.
        open(*translator);
        // Queued replies are served before the handler gets its turn, so the handler answers the
        // third attempt.
        m_server.enqueue(Reply::error(503, QStringLiteral("busy")));
        m_server.enqueue(Reply::error(503, QStringLiteral("busy")));
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            return ChatCompletionsServer::echo(request, ChatCompletionsServer::usage(100, 20));
        });
        QVERIFY(internals(*translator).translateNetworkBatch(batch, translator->settings())[0].success);
        DeepSeekTranslator::BudgetState state = internals(*translator).budgetState(kKey);
        QCOMPARE(state.firstPassEstimatedTokens, estimate);
        QCOMPARE(state.retryRequests, 2);
        // After a 503 each re-send reserves its own estimate, unlike the 429 case further down.
        QCOMPARE(state.retryEstimatedTokens, 2 * estimate);
        QCOMPARE(state.retryActualTokens, qint64(120));
        // The first retry brought no usage and keeps its estimate; the second has its estimate
        // replaced by the reported 120.
        QCOMPARE(state.retryCommittedTokens, estimate + 120);
        // The reported usage belongs to the attempt that succeeded, which was a retry. The first
        // pass only ever got a 503 and has no actual tokens.
        QCOMPARE(state.firstPassActualTokens, qint64(0));

        // 429 three times: the re-sends ride on the first reservation.
        translator->finishBudget(kKey);
        open(*translator);
        m_server.reset();
        for (int i = 0; i < 3; ++i)
            m_server.enqueue(Reply::error(429, QStringLiteral("slow down")));
        const QList<TranslationResult> limited = internals(*translator).translateNetworkBatch(batch, translator->settings());
        QCOMPARE(limited[0].errorCode, QStringLiteral("TRANSLATION_RATE_LIMITED"));
        state = internals(*translator).budgetState(kKey);
        // Three sends make one first pass and two re-sends. The re-sends are counted, but their
        // estimate stays 0 and the first-pass estimate is booked once.
        QCOMPARE(state.retryRequests, 2);
        QCOMPARE(state.retryEstimatedTokens, qint64(0));
        QCOMPARE(state.firstPassEstimatedTokens, estimate);
    }

    void refusedResendReleasesItsReservation()
    {
        auto translator = wireTranslator(m_server);
        AiBudgetPolicy policy = generousPolicy(2);
        // The batch itself is a split retry and uses up the only request allowed, so the re-send
        // after the 429 is the one refused.
        policy.cad.maxRetryRequestsPerFile = 1;
        QVERIFY(installPolicy(*translator, m_server, policy));
        open(*translator);
        m_server.enqueue(Reply::error(429, QStringLiteral("slow down")));
        const QList<TranslationRequest> batch = keyed(wireRequests(2), AiRequestKind::SplitRetry);
        const QList<TranslationResult> results = internals(*translator).translateNetworkBatch(batch, translator->settings());
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(results[0].errorCode, QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"));
        // Under an enforced policy the text fails with the budget code, and the message keeps the
        // HTTP failure that led to the retry in front of the refusal.
        QCOMPARE(results[0].errorMessage,
                 QStringLiteral("HTTP 429: slow down; retry stopped: AI retry budget exhausted for this file"));
        const DeepSeekTranslator::BudgetState state = internals(*translator).budgetState(kKey);
        QCOMPARE(state.retryRequests, 1);
        // The reservation was held for the re-send. Once that is refused its tokens must come
        // back, or they would block later retries for nothing; the request already sent stays
        // counted.
        QCOMPARE(state.retryCommittedTokens, qint64(0));
    }

    // Without an installed policy the fail-safe refuses the retry, but the
    // texts fail for what went wrong, not for a spent budget.
    void failsafeKeepsTheFailureItStopped_data()
    {
        QTest::addColumn<int>("outage");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        // The message column is a prefix: the text after it may vary, as with the network error of
        // a dropped connection, which has no HTTP status and reports 0.
        QTest::newRow("429") << 0 << "TRANSLATION_RATE_LIMITED" << "HTTP 429: slow down";
        QTest::newRow("dropped") << 1 << "TRANSLATION_NETWORK_ERROR" << "HTTP 0: ";
        QTest::newRow("reply not JSON") << 2 << "" << "BATCH: DeepSeek returned an invalid completion response";
    }

    void failsafeKeepsTheFailureItStopped()
    {
        QFETCH(int, outage);
        QFETCH(QString, code);
        QFETCH(QString, message);
        auto translator = wireTranslator(m_server);
        open(*translator);
        // The handler gives the same answer to every request, so the single request counted below
        // proves that no retry went out. It captures the outage by value because the server keeps
        // it beyond this statement.
        m_server.setHandler([outage](const ChatCompletionsServer::Request &) {
            return outage == 0 ? Reply::error(429, QStringLiteral("slow down"))
                 : outage == 1 ? Reply::dropped()
                               : Reply(LoopbackHttpsServer::Reply::json(200, "{\"choices\": ["));
        });
        const QList<TranslationResult> results = internals(*translator).translateResilientBatch(
            keyed(wireRequests(3)), translator->settings(), 0);
        QCOMPARE(m_server.requestCount(), 1);
        QCOMPARE(results.size(), 3);
        for (const TranslationResult &result : results) {
            QVERIFY(!result.success);
            QCOMPARE(result.errorCode, code);
            QVERIFY2(result.errorMessage.startsWith(message), qPrintable(result.errorMessage));
        }
        // The refusal is still booked.
        const AiBudgetUsageSummary usage = translator->budgetUsage(kKey);
        // Only a lower bound is checked, as this test is about the refusal being recorded and not
        // about how many retries were attempted.
        QVERIFY(usage.blockedRetryRequests >= 1);
        QVERIFY(usage.budgetExhausted);
    }

    // A run has to plan the whole first pass from the same batches it later sends. Splitting the
    // requests here in the same way gives the expected sum of the estimates.
    void runPlansFirstPass()
    {
        auto translator = wireTranslator(m_server);
        translator->setBatchSize(2);
        open(*translator);
        const QList<TranslationRequest> requests = keyed(wireRequests(5));
        qint64 expected = 0;
        for (const auto &batch : translator->splitBatches(requests, translator->settings()))
            expected += internals(*translator).estimateRequestTokens(batch, translator->settings());
        translator->translateBatch(requests);
        const DeepSeekTranslator::BudgetState state = internals(*translator).budgetState(kKey);
        QCOMPARE(state.plannedFirstPassTokens, expected);
        // Equal to the plan only if each batch was reserved as first pass exactly once; a batch
        // skipped or booked twice would show here.
        QCOMPARE(state.firstPassEstimatedTokens, expected);
    }
};

// The test class is defined in this source file, so other code can create it only through this
// function. The caller owns the returned object.
std::unique_ptr<QObject> makeBudgetTest()
{
    return std::make_unique<BudgetTest>();
}

#include "tst_Budget.moc"
