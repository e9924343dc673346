/*
 * Tests two repairs that follow a first translation: recovery of texts whose protected tokens were
 * damaged, and the resolver that repairs or retains units left unresolved. A test typically
 * scripts the translator with a lambda, builds requests with repairRequest() and first results
 * with ok() or failed(), then checks both the outcome and the calls that the translator recorded.
 * The resolver rewrites the result list it is given, so its tests read that list as well as the
 * returned record. The helpers share no state, and each test builds its own translator.
 */
#include "TranslateTests.h"

#include "cad/pipeline/CadRepairJudgement.h"
#include "cad/pipeline/CadUnresolvedResolver.h"
#include "cad/pipeline/ProtectionRecovery.h"

#include <QTest>

namespace {

// Builds the result of a successful first translation. The default confidence of 0.9 is high, so
// tests that expect a lowered value, such as at most 0.4 for retained source text, can tell that
// the resolver changed it.
TranslationResult ok(const QString &id, const QString &source, const QString &translation, double confidence = 0.9)
{
    TranslationResult result;
    result.id = id;
    result.sourceText = source;
    result.translatedText = translation;
    result.confidence = confidence;
    result.success = true;
    return result;
}

// Builds a failed result: the error fields are filled, while translatedText, confidence and
// success keep the defaults of the type. Many callers pass {} as the source, so the code under
// test must take the text from the matching request.
TranslationResult failed(const QString &id, const QString &source, const QString &code,
                         const QString &message = QStringLiteral("failed"))
{
    TranslationResult result;
    result.id = id;
    result.sourceText = source;
    result.errorCode = code;
    result.errorMessage = message;
    return result;
}

// Looks a result up by id, because the tests do not rely on list positions after a repair. The
// pointer refers into the list itself and lasts only as long as the list is neither changed nor
// destroyed; an unknown id gives nullptr.
const TranslationResult *byId(const QList<TranslationResult> &results, const QString &id)
{
    for (const TranslationResult &result : results) {
        if (result.id == id)
            return &result;
    }
    return nullptr;
}

// Reduces the recorded calls to the number of requests in each, in call order, so that a whole
// splitting sequence can be compared in one line.
QList<int> callSizes(const ScriptedTranslator &translator)
{
    QList<int> sizes;
    for (const auto &call : translator.calls())
        sizes.append(int(call.size()));
    return sizes;
}

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with the data slot that has the same
// name plus "_data", so both must be renamed together. Q_OBJECT in a .cpp file is also why the
// generated .moc is included at the end.
class RepairTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Protection recovery --------------------------------------------------

    void segmentsAroundTokensAreTranslatedAlone()
    {
        // Upper-casing makes translated parts easy to tell from copied ones. "Pump" is answered
        // with confidence 0.7 and "room" with 0.0, which sets up the confidence check below.
        ScriptedTranslator translator([](const QList<TranslationRequest> &requests) {
            QList<TranslationResult> results;
            for (const TranslationRequest &request : requests)
                results.append(ScriptedTranslator::echo(request, request.text.toUpper(),
                                                        request.text == QLatin1String("Pump") ? 0.7 : 0.0));
            return results;
        });
        // Three shapes of candidate: natural language on both sides of a token, tokens around
        // digits with nothing to translate, and a text without a token, which this recovery cannot
        // rebuild.
        const QList<TranslationRequest> candidates = {
            repairRequest(QStringLiteral("t0"), QStringLiteral("Pump __ZVK_P0__ room"), QStringLiteral("en"),
                          QStringLiteral("fr")),
            repairRequest(QStringLiteral("t1"), QStringLiteral("__ZVK_P0__ 12/34 __ZVK_G1__"), QStringLiteral("en"),
                          QStringLiteral("fr")),
            repairRequest(QStringLiteral("t2"), QStringLiteral("no token"), QStringLiteral("en"), QStringLiteral("fr")),
        };
        int rounds = 2;
        // The number of rounds left is passed by pointer because recovery uses it up: one round is
        // spent here, so 2 becomes 1, and the outcome reports the same single round.
        const ProtectionRecoveryOutcome outcome = recoverProtectedSegments(&translator, candidates, &rounds);
        QCOMPARE(rounds, 1);
        QCOMPARE(outcome.rounds, 1);
        const QList<QList<TranslationRequest>> calls = translator.calls();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls.first().size(), 2); // only the natural-language cores
        // Segments travel under ids of their own instead of the unit's id, since one unit can give
        // several: "Pump" and "room" both come from t0. The spaces next to the token are not sent.
        QCOMPARE(calls.first().at(0).id, QStringLiteral("zvk_repair_000000"));
        QCOMPARE(calls.first().at(0).text, QStringLiteral("Pump"));
        QCOMPARE(calls.first().at(0).kind, AiRequestKind::ProtectionRepair);
        QCOMPARE(calls.first().at(1).id, QStringLiteral("zvk_repair_000001"));

        QCOMPARE(outcome.results.size(), 3);
        QVERIFY(outcome.results.at(0).success);
        // The translated cores are set back between the original token and its original spaces, so
        // the spacing does not depend on what the model returns.
        QCOMPARE(outcome.results.at(0).translatedText, QStringLiteral("PUMP __ZVK_P0__ ROOM"));
        // The unit takes the lower of its segment values: 0.7 for "Pump" against the substituted
        // 0.8 for "room".
        QCOMPARE(outcome.results.at(0).confidence, 0.7); // 0.8 stands in for the non-positive one
        QVERIFY(outcome.results.at(0).errorCode.isEmpty());
        QVERIFY(outcome.results.at(1).success);
        // Nothing in t1 was sent, yet it counts as a success with its text unchanged.
        QCOMPARE(outcome.results.at(1).translatedText, QStringLiteral("__ZVK_P0__ 12/34 __ZVK_G1__"));
        QVERIFY(!outcome.results.at(2).success);
        QCOMPARE(outcome.results.at(2).errorCode, QStringLiteral("CAD_PROTECTION_REBUILD_INVALID"));
        QVERIFY(outcome.retainedParents.isEmpty());
    }

    // The flag decides whether "beta" fails along with "alpha" in the first round; the count is
    // the number of translator calls expected, which is also the number of rounds.
    void brokenSegmentsAreRetriedOnlyInCompany_data()
    {
        QTest::addColumn<bool>("secondFails");
        QTest::addColumn<int>("calls");
        QTest::newRow("two to retry: second round") << true << 2;
        QTest::newRow("one to retry: no second round") << false << 1;
    }

    // A second round takes place when at least two segments need it. A lone broken segment keeps
    // its source text instead, and the unit still succeeds, with a partial code and lower
    // confidence.
    void brokenSegmentsAreRetriedOnlyInCompany()
    {
        QFETCH(bool, secondFails);
        QFETCH(int, calls);
        // Captured by reference so that the script can misbehave in the first call and answer
        // normally afterwards.
        int call = 0;
        ScriptedTranslator translator([&](const QList<TranslationRequest> &requests) {
            ++call;
            QList<TranslationResult> results;
            for (const TranslationRequest &request : requests) {
                // The answer carries a token although the segment "alpha" had none. Accepting it
                // would put __ZVK_P0__ into the rebuilt text twice, so the segment counts as
                // broken.
                if (call == 1 && request.text == QLatin1String("alpha"))
                    results.append(ScriptedTranslator::echo(request, QStringLiteral("__ZVK_P0__ A")));
                else if (call == 1 && secondFails && request.text == QLatin1String("beta"))
                    results.append(failed(request.id, request.text, QStringLiteral("TRANSLATION_NETWORK_ERROR")));
                else if (call == 1 && request.text == QLatin1String("gamma"))
                    continue; // missing from the batch: retried too
                else
                    results.append(ScriptedTranslator::echo(request));
            }
            return results;
        });
        const QList<TranslationRequest> candidates = {repairRequest(
            QStringLiteral("t0"), QStringLiteral("alpha __ZVK_P0__ beta"), QStringLiteral("en"), QStringLiteral("fr"))};
        int rounds = 2;
        ProtectionRecoveryOutcome outcome = recoverProtectedSegments(&translator, candidates, &rounds);
        QCOMPARE(int(translator.calls().size()), calls);
        QCOMPARE(outcome.rounds, calls);
        const TranslationResult &result = outcome.results.first();
        QVERIFY(result.success);
        if (secondFails) {
            // Both segments come from the second round, whose plain echo adds the "[T]" prefix. No
            // trace of the damaged first answer for "alpha" is left.
            QCOMPARE(result.translatedText, QStringLiteral("[T]alpha __ZVK_P0__ [T]beta"));
            QVERIFY(outcome.retainedParents.isEmpty());
        } else {
            // "beta" keeps its good answer from the first round while "alpha" falls back to the
            // source, so one bad segment does not discard the rest of the unit.
            QCOMPARE(result.translatedText, QStringLiteral("alpha __ZVK_P0__ [T]beta"));
            QCOMPARE(result.errorCode, QStringLiteral("CAD_PROTECTION_SEGMENT_PARTIAL"));
            QVERIFY(result.confidence <= 0.6);
            // Two codes describe the same unit: the result says that it is partial, while
            // failureCodes keeps the cause found in the segment.
            QCOMPARE(outcome.failureCodes.value(QStringLiteral("t0")), QStringLiteral("CAD_PROTECTION_SEGMENT_INVALID"));
            QCOMPARE(result.errorMessage,
                     QStringLiteral("1 protected translation segment(s) retained their source text: segment "
                                    "zvk_repair_000000: Protection repair segment returned an empty or unexpected "
                                    "placeholder value"));
        }
    }

    // The two segments of one unit fail for different reasons. The unit reports the budget refusal
    // although the network error belongs to the earlier segment, so a stop code outranks an
    // ordinary failure whatever the segment order.
    void budgetRefusalDecidesTheFailureCode()
    {
        ScriptedTranslator translator([](const QList<TranslationRequest> &requests) {
            QList<TranslationResult> results;
            for (const TranslationRequest &request : requests)
                results.append(failed(request.id, request.text,
                                      request.text == QLatin1String("beta") ? QStringLiteral("AI_RETRY_BUDGET_EXCEEDED")
                                                                            : QStringLiteral("TRANSLATION_NETWORK_ERROR")));
            return results;
        });
        const QList<TranslationRequest> candidates = {repairRequest(
            QStringLiteral("t0"), QStringLiteral("alpha __ZVK_P0__ beta"), QStringLiteral("en"), QStringLiteral("fr"))};
        // Two rounds are available, so a single call shows that recovery stopped by its own rule
        // and not for lack of rounds.
        int rounds = 2;
        const ProtectionRecoveryOutcome outcome = recoverProtectedSegments(&translator, candidates, &rounds);
        // The budget refusal is not retried and the network failure is alone: one round.
        QCOMPARE(translator.calls().size(), 1);
        QCOMPARE(outcome.failureCodes.value(QStringLiteral("t0")), QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"));
        // Stop codes are compared with case: the upper-case spelling is recognised and the same
        // word in lower case is not.
        QVERIFY(isRecoveryStopCode(QStringLiteral("CREDENTIAL_EXPIRED")));
        QVERIFY(!isRecoveryStopCode(QStringLiteral("credential_expired")));
    }

    // With zero rounds left the translator is not called at all. The unit is still rebuilt from
    // its source segments, so a caller gets a text with its token in place together with a code
    // and a message that name the untranslated segment.
    void noRoundsLeftKeepsSourceSegments()
    {
        ScriptedTranslator translator;
        const QList<TranslationRequest> candidates = {repairRequest(
            QStringLiteral("t0"), QStringLiteral("alpha __ZVK_P0__"), QStringLiteral("en"), QStringLiteral("fr"))};
        int rounds = 0;
        const ProtectionRecoveryOutcome outcome = recoverProtectedSegments(&translator, candidates, &rounds);
        QVERIFY(translator.calls().isEmpty());
        QCOMPARE(outcome.results.first().translatedText, QStringLiteral("alpha __ZVK_P0__"));
        QCOMPARE(outcome.failureCodes.value(QStringLiteral("t0")), QStringLiteral("CAD_PROTECTION_SEGMENT_PARTIAL"));
        QVERIFY(outcome.failureMessages.value(QStringLiteral("t0"))
                    .endsWith(QStringLiteral("segment zvk_repair_000000: segment returned no usable translation")));
    }

    // A unit becomes a candidate when its text holds a token, its own translation succeeded and an
    // entity it maps to failed in the stage. t000000 meets all three; t000001 has no token, and
    // t000002 already failed as a unit, which is not a matter of damaged tokens.
    void candidatesAreUnitsWithFailedEntities()
    {
        TranslationPlan plan;
        for (int i = 0; i < 3; ++i) {
            TextEntity entity;
            entity.id = QStringLiteral("E%1").arg(i);
            plan.entities.append(entity);
        }
        plan.requests = {
            repairRequest(QStringLiteral("t000000"), QStringLiteral("a __ZVK_P0__"), QStringLiteral("en"), QStringLiteral("fr")),
            repairRequest(QStringLiteral("t000001"), QStringLiteral("no token"), QStringLiteral("en"), QStringLiteral("fr")),
            repairRequest(QStringLiteral("t000002"), QStringLiteral("b __ZVK_G0__"), QStringLiteral("en"), QStringLiteral("fr")),
        };
        for (int i = 0; i < 3; ++i) {
            TranslationPlanUnit unit;
            unit.requestId = plan.requests.at(i).id;
            // The last list holds indexes into plan.entities, so unit i maps to entity E0, E1 or
            // E2. This is the link from a failed entity back to its request.
            unit.mappings.append(TranslationPlanMapping{{}, {}, {qsizetype(i)}});
            plan.units.insert(unit.requestId, unit);
        }
        // Unit results are keyed by request id and the stage results below by entity id; the
        // plan's mappings join the two.
        const QList<TranslationResult> units = {ok(QStringLiteral("t000000"), {}, QStringLiteral("x")),
                                                ok(QStringLiteral("t000001"), {}, QStringLiteral("y")),
                                                failed(QStringLiteral("t000002"), {}, QStringLiteral("E"))};
        const QList<TranslationResult> stage = {failed(QStringLiteral("E0"), {}, QStringLiteral("TOKEN")),
                                                failed(QStringLiteral("E1"), {}, QStringLiteral("TOKEN")),
                                                failed(QStringLiteral("E2"), {}, QStringLiteral("TOKEN"))};
        const QList<TranslationRequest> candidates = collectProtectionRecoveryCandidates(plan, units, stage);
        QCOMPARE(candidates.size(), 1);
        QCOMPARE(candidates.first().id, QStringLiteral("t000000"));
    }

    // Unresolved repair ----------------------------------------------------

    void failedUnitCapacity_data()
    {
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("capacity");
        QTest::newRow("1") << 1 << 2;
        QTest::newRow("101") << 101 << 3;
        QTest::newRow("1200") << 1200 << 20;
    }

    // Even a single request leaves room for 2 failed units, and 1200 requests allow 20. The row
    // with 101 requests and 3 places is the one that failedUnitsWithinCapacityAreRepaired() relies
    // on.
    void failedUnitCapacity()
    {
        QFETCH(int, requests);
        QFETCH(int, capacity);
        QCOMPARE(CadUnresolvedResolver::failedCandidateCapacity(requests), capacity);
    }

    // The null fourth argument means there is no result list to work on, so resolve() returns a
    // record without elapsed time or retained units, even with no translator and no requests.
    void nullResultsGiveAnEmptyRecord()
    {
        const CadUnresolvedResolution resolution =
            CadUnresolvedResolver::resolve(nullptr, nullptr, {}, nullptr, QString(), false, {}, {});
        QCOMPARE(resolution.elapsedMs, 0);
        QVERIFY(resolution.retained.isEmpty());
    }

    // With 101 requests, three failed units may be repaired. Of the seven failures, the spent
    // budget (t0) and the cancellation (t1) are passed over without using up a place, so t2, t3
    // and t4 go out and t5 and t6 find no room.
    void failedUnitsWithinCapacityAreRepaired()
    {
        QList<TranslationRequest> requests;
        for (int i = 0; i < 101; ++i)
            requests.append(repairRequest(QStringLiteral("t%1").arg(i), QStringLiteral("Pump room %1").arg(i),
                                          QStringLiteral("en"), QStringLiteral("fr")));
        // Just seven of the 101 requests have a result. The others count towards the capacity but
        // are not sent for repair.
        QList<TranslationResult> results = {
            failed(QStringLiteral("t0"), {}, QStringLiteral("AI_RETRY_BUDGET_EXCEEDED")),
            failed(QStringLiteral("t1"), {}, QStringLiteral("TRANSLATION_cancelled")),
            failed(QStringLiteral("t2"), {}, QStringLiteral("TRANSLATION_NETWORK_ERROR")),
            failed(QStringLiteral("t3"), {}, QStringLiteral("TRANSLATION_HTTP_ERROR")),
            failed(QStringLiteral("t4"), {}, QStringLiteral("TRANSLATION_UPSTREAM_ERROR")),
            failed(QStringLiteral("t5"), {}, QStringLiteral("TRANSLATION_UPSTREAM_ERROR")),
            failed(QStringLiteral("t6"), {}, QStringLiteral("TRANSLATION_UPSTREAM_ERROR")),
        };
        ScriptedTranslator translator([](const QList<TranslationRequest> &batch) {
            QList<TranslationResult> answers;
            for (const TranslationRequest &request : batch) {
                // Works on a copy because replace() changes the string in place. The number at the
                // end survives, so "Pump room 2" becomes "Salle des pompes 2".
                QString text = request.text;
                answers.append(ScriptedTranslator::echo(
                    request, text.replace(QStringLiteral("Pump room"), QStringLiteral("Salle des pompes"))));
            }
            return answers;
        });
        const CadUnresolvedResolution resolution = CadUnresolvedResolver::resolve(
            &translator, nullptr, requests, &results, QStringLiteral("general"), false, {}, {});
        const QList<QList<TranslationRequest>> calls = translator.calls();
        QCOMPARE(calls.size(), 1);
        QStringList sent;
        for (const TranslationRequest &request : calls.first()) {
            sent.append(request.id);
            // Profile and kind are set by the resolver, as repairRequest() fills neither; they
            // mark the request as a quality repair and not as a first translation.
            QCOMPARE(request.profile, QStringLiteral("cad-soft-quality-repair"));
            QCOMPARE(request.kind, AiRequestKind::QualityRepair);
        }
        // Sorted because the test fixes which units are sent and leaves their order in the batch
        // open.
        sent.sort();
        QCOMPARE(sent, QStringList({QStringLiteral("t2"), QStringLiteral("t3"), QStringLiteral("t4")}));
        QCOMPARE(resolution.prioritizedCount, 3);
        QCOMPARE(resolution.repairedCount, 3);
        QCOMPARE(byId(results, QStringLiteral("t2"))->translatedText, QStringLiteral("Salle des pompes 2"));
        // Failures that are passed over or do not fit stay failures here. They are not turned into
        // retained source text, unlike units that were tried and could not be repaired.
        QVERIFY(!byId(results, QStringLiteral("t0"))->success);
        QVERIFY(!byId(results, QStringLiteral("t1"))->success);
        QVERIFY(!byId(results, QStringLiteral("t5"))->success);
        // The detail records why the unit was picked and stays in place after a successful repair.
        QCOMPARE(resolution.details.value(QStringLiteral("t2")), QStringLiteral("initial_translation_failure"));
    }

    // The rows differ in whether the refusal carries a message. An empty one is replaced by a
    // standard text for units refused alone, and it also changes the code given to the units that
    // never got that far.
    void refusedBatchesAreHalved_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("singleMessage");
        QTest::addColumn<QString>("tailCode");
        QTest::newRow("with message") << "budget spent" << "budget spent" << "AI_RETRY_BUDGET_EXCEEDED";
        QTest::newRow("without message") << "" << "AI retry budget exhausted for this file"
                                         << "CAD_REPAIR_ATTEMPT_LIMIT_REACHED";
    }

    // A refused batch is cut in half, rounding down, until a single request is refused; that unit
    // is then settled and the rest start again as one batch. The sequence ends after eight calls,
    // and whatever is left is retained without a further attempt.
    void refusedBatchesAreHalved()
    {
        QFETCH(QString, message);
        QFETCH(QString, singleMessage);
        QFETCH(QString, tailCode);
        QList<TranslationRequest> requests;
        QList<TranslationResult> results;
        for (int i = 0; i < 300; ++i) {
            // Padding to three digits gives t000 to t299, so comparing the ids as text gives the
            // same order as comparing their numbers.
            requests.append(repairRequest(QStringLiteral("t%1").arg(i, 3, 10, QLatin1Char('0')),
                                          QStringLiteral("Pump room %1").arg(i), QStringLiteral("en"),
                                          QStringLiteral("fr")));
        }
        // Six failures among 300 requests all fit, as the first call of six shows.
        for (int i = 0; i < 6; ++i)
            results.append(failed(requests.at(i).id, {}, QStringLiteral("TRANSLATION_NETWORK_ERROR")));
        ScriptedTranslator translator([&](const QList<TranslationRequest> &batch) {
            QList<TranslationResult> answers;
            for (const TranslationRequest &request : batch)
                answers.append(failed(request.id, request.text, QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"), message));
            return answers;
        });
        const CadUnresolvedResolution resolution = CadUnresolvedResolver::resolve(
            &translator, nullptr, requests, &results, QString(), false, {}, {});
        // The sizes 6, 3, 1 settle the first unit. The remaining five give 5, 2, 1 and settle the
        // second. The remaining four give 4, 2, and the eighth call ends the run before a third
        // unit is tried alone.
        QCOMPARE(callSizes(translator), QList<int>({6, 3, 1, 5, 2, 1, 4, 2}));
        QCOMPARE(resolution.attemptCount, 8);
        QCOMPARE(resolution.budgetExhaustedBatchCount, 8);
        // The order inside the first batch tells which units were settled alone, so the ids are
        // read from there and not from the request list.
        const QList<TranslationRequest> first = translator.calls().first();
        for (int i = 0; i < 6; ++i) {
            const QString id = first.at(i).id;
            // Positions 0 and 1 were refused one by one and carry the refusal itself. The four
            // behind them were refused only in company, so their code depends on whether the
            // refusal had a message.
            QCOMPARE(resolution.codes.value(id), i < 2 ? QStringLiteral("AI_RETRY_BUDGET_EXCEEDED") : tailCode);
            if (i < 2)
                QCOMPARE(resolution.messages.value(id), singleMessage);
            // Every unit ends as a retained source text.
            const TranslationResult *result = byId(results, id);
            QVERIFY(result->success);
            QCOMPARE(result->errorCode, QStringLiteral("CAD_RETAINED_SOURCE"));
            QCOMPARE(result->translatedText, result->sourceText);
            QVERIFY(resolution.retained.contains(id));
        }
    }

    // The rows cover case, a misspelling, a number in front and extra words. The colon in
    // "LEGNEDS:" and the "1. " in "1. legend" are carried over to the fixed label.
    void labelTableFixesWithoutTheModel_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("fixed"); // empty: no label fix
        QTest::newRow("Legend") << "Legend" << "图例";
        QTest::newRow("misspelt") << "LEGNEDS:" << "图例:";
        QTest::newRow("digits around") << "1. legend" << "1. 图例";
        QTest::newRow("more words") << "LEGEND OF PIPES" << "";
    }

    // A known label is corrected from a table, which works without a translator. "LEGEND OF PIPES"
    // holds a label word but is not a label as a whole, so it waits for a model and is reported as
    // unavailable.
    void labelTableFixesWithoutTheModel()
    {
        QFETCH(QString, source);
        QFETCH(QString, fixed);
        const QList<TranslationRequest> requests = {
            repairRequest(QStringLiteral("t0"), source, QStringLiteral("en"), QStringLiteral("zh-CN"))};
        // The first result is a formal success that merely repeats the source. That is what makes
        // it a missed translation, even though no error code is set.
        QList<TranslationResult> results = {ok(QStringLiteral("t0"), source, source, 0.5)};
        const CadUnresolvedResolution resolution = CadUnresolvedResolver::resolve(
            nullptr, nullptr, requests, &results, QString(), false, {}, {});
        if (fixed.isEmpty()) {
            QVERIFY(!resolution.repaired.contains(QStringLiteral("t0")));
            QCOMPARE(resolution.codes.value(QStringLiteral("t0")), QStringLiteral("CAD_REPAIR_UNAVAILABLE"));
            QCOMPARE(results.first().errorMessage,
                     QStringLiteral("Missed translation unresolved; no repair translator available"));
            return;
        }
        QVERIFY(resolution.repaired.contains(QStringLiteral("t0")));
        QCOMPARE(resolution.repairedCount, 1);
        QCOMPARE(results.first().translatedText, fixed);
        // A table entry counts as near certain, so the initial 0.5 is raised.
        QVERIFY(results.first().confidence >= 0.99);
    }

    // Each row gives the first translation, the scripted repair, the code that explains the
    // rejection, and the code and text that are left in the result.
    void rejectedRepairRetainsTheBetterText_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("repair");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("retainedCode");
        QTest::addColumn<QString>("finalText");

        // Texts with tokens are repaired through fragments: the model's
        // damage shows in the assembled answer.
        QTest::newRow("placeholders swapped")
            << "Pump __ZVK_P0__ room __ZVK_P1__" << "en" << "fr" << "Pump __ZVK_P0__ room __ZVK_P1__"
            << "Pump=>Pompe __ZVK_P1__|room=>salle" << "CAD_REPAIR_PLACEHOLDER_MISMATCH" << "CAD_RETAINED_SOURCE"
            << "Pump __ZVK_P0__ room __ZVK_P1__";
        QTest::newRow("placeholder doubled")
            << "Pump __ZVK_P0__ room" << "en" << "fr" << "Pump __ZVK_P0__ room" << "room=>salle __ZVK_P0__"
            << "CAD_REPAIR_PLACEHOLDER_MISMATCH" << "CAD_RETAINED_SOURCE" << "Pump __ZVK_P0__ room";
        QTest::newRow("russian unchanged") << "水泵房" << "zh-Hans" << "ru" << "水泵房" << "水泵房"
                                           << "CAD_REPAIR_UNCHANGED_SOURCE" << "CAD_RETAINED_SOURCE" << "水泵房";
        QTest::newRow("russian residual") << "水泵房控制柜" << "zh-Hans" << "ru" << "水泵房控制柜"
                                          << "Насосная 控制柜" << "CAD_REPAIR_RESIDUAL_HAN" << "CAD_TRANSLATION_REVIEW"
                                          << "Насосная 控制柜";
    }

    // When a repair is rejected, the best text whose tokens are intact is kept. Damaged tokens or
    // an unchanged answer lead back to the source, with confidence capped at 0.4. A partly
    // translated Russian text is kept for review with a cap of 0.65, because it says more than the
    // source does.
    void rejectedRepairRetainsTheBetterText()
    {
        QFETCH(QString, source);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, first);
        QFETCH(QString, repair);
        QFETCH(QString, code);
        QFETCH(QString, retainedCode);
        QFETCH(QString, finalText);
        const QList<TranslationRequest> requests = {repairRequest(QStringLiteral("t0"), source, from, to)};
        QList<TranslationResult> results = {ok(QStringLiteral("t0"), source, first, 0.9)};
        // "text=>answer|..." answers fragment requests; otherwise the whole unit's answer.
        QHash<QString, QString> byText;
        // "Pump=>Pompe __ZVK_P1__|room=>salle" gives two entries, one per fragment. The Russian
        // rows have no "=>", so the map stays empty for them.
        for (const QString &pair : repair.split(QLatin1Char('|'))) {
            if (pair.contains(QLatin1String("=>")))
                byText.insert(pair.section(QLatin1String("=>"), 0, 0), pair.section(QLatin1String("=>"), 1));
        }
        ScriptedTranslator translator([&](const QList<TranslationRequest> &batch) {
            QList<TranslationResult> answers;
            // A text without an entry gets the whole repair column. For the Russian rows this is
            // the intended answer for the complete unit.
            for (const TranslationRequest &request : batch)
                answers.append(ScriptedTranslator::echo(request, byText.value(request.text, repair)));
            return answers;
        });
        const CadUnresolvedResolution resolution =
            CadUnresolvedResolver::resolve(&translator, nullptr, requests, &results, QString(), false, {}, {});
        // A rejected answer is not asked for again.
        QCOMPARE(translator.calls().size(), 1);
        QCOMPARE(resolution.codes.value(QStringLiteral("t0")), code);
        QVERIFY(resolution.retained.contains(QStringLiteral("t0")));
        QVERIFY(!resolution.messages.value(QStringLiteral("t0")).isEmpty());
        const TranslationResult &result = results.first();
        QVERIFY(result.success);
        QCOMPARE(result.errorCode, retainedCode);
        QCOMPARE(result.translatedText, finalText);
        // The cap depends on what was kept: 0.4 for plain source text, 0.65 for a text that needs
        // review. The first result had 0.9, so the value must have been lowered.
        QVERIFY(result.confidence <= (retainedCode == QLatin1String("CAD_RETAINED_SOURCE") ? 0.4 : 0.65));
        QCOMPARE(result.errorMessage,
                 QStringLiteral("Missed translation unresolved; retained the best structurally valid text"));
    }

    // The translator answers with an empty list, so no result exists for the unit that was sent.
    // The unit is retained like a rejected one, and the detail from the selection step remains as
    // the explanation.
    void missingRepairAnswerKeepsTheTriageDetail()
    {
        const QList<TranslationRequest> requests = {
            repairRequest(QStringLiteral("t0"), QStringLiteral("Pump room"), QStringLiteral("en"), QStringLiteral("fr"))};
        QList<TranslationResult> results = {failed(QStringLiteral("t0"), {}, QStringLiteral("TRANSLATION_HTTP_ERROR"))};
        ScriptedTranslator translator([](const QList<TranslationRequest> &) { return QList<TranslationResult>(); });
        const CadUnresolvedResolution resolution =
            CadUnresolvedResolver::resolve(&translator, nullptr, requests, &results, QString(), false, {}, {});
        // Checked separately because value() also returns an empty string for an absent key. Here
        // the key is present with an empty code.
        QVERIFY(resolution.codes.contains(QStringLiteral("t0")));
        QCOMPARE(resolution.codes.value(QStringLiteral("t0")), QString());
        QCOMPARE(resolution.details.value(QStringLiteral("t0")), QStringLiteral("initial_translation_failure"));
        QCOMPARE(results.first().errorCode, QStringLiteral("CAD_RETAINED_SOURCE"));
        // The failed result was built without source text, so the retained text must have come
        // from the request.
        QCOMPARE(results.first().translatedText, QStringLiteral("Pump room"));
    }

    // The limit on the size of a batch applies from the second candidate on. Without that
    // exception a text larger than the limit could not be repaired at all.
    void outsideTheBudgetIsRetained()
    {
        // The first candidate goes whatever its size; the next one no longer fits.
        const QString longText = QStringLiteral("Pump room ").repeated(1300).trimmed();
        const QList<TranslationRequest> requests = {
            repairRequest(QStringLiteral("t0"), longText, QStringLiteral("en"), QStringLiteral("fr")),
            repairRequest(QStringLiteral("t1"), QStringLiteral("Valve"), QStringLiteral("en"), QStringLiteral("fr"))};
        QList<TranslationResult> results = {failed(QStringLiteral("t0"), {}, QStringLiteral("TRANSLATION_HTTP_ERROR")),
                                            failed(QStringLiteral("t1"), {}, QStringLiteral("TRANSLATION_HTTP_ERROR"))};
        ScriptedTranslator translator;
        const CadUnresolvedResolution resolution =
            CadUnresolvedResolver::resolve(&translator, nullptr, requests, &results, QString(), false, {}, {});
        // Ten characters repeated 1300 times and trimmed make 12,999, which leaves no room even
        // for the five letters of "Valve".
        QCOMPARE(resolution.prioritizedCount, 1);
        QCOMPARE(resolution.codes.value(QStringLiteral("t1")), QStringLiteral("CAD_REPAIR_CAPACITY_REACHED"));
        // A unit that does not fit by size is retained as source text, and its message names the
        // capacity as the reason.
        QCOMPARE(byId(results, QStringLiteral("t1"))->errorCode, QStringLiteral("CAD_RETAINED_SOURCE"));
        QCOMPARE(byId(results, QStringLiteral("t1"))->errorMessage,
                 QStringLiteral("Missed translation unresolved; bounded tail batch capacity reached"));
    }

    // Tokens do not count towards the length: the text has 20 characters, of which __ZVK_P1__
    // takes 10, so 10 are scored.
    void scoreOfACandidate()
    {
        // 3 entities, 10 characters with one space, not explicit Chinese: 30 + 10 + 80 + 25 + 20.
        const TranslationRequest request = repairRequest(QStringLiteral("t0"), QStringLiteral("Pump__ZVK_P1__ rooms"),
                                                         QStringLiteral("en"), QStringLiteral("fr"),
                                                         QStringLiteral("{}"));
        QCOMPARE(CadUnresolvedResolver::candidateScore(request, 3), 165);
    }

    // Follows one fragment through the whole resolver: the Chinese run is sent alone, and the
    // grade "HRB400" is put back after the answer. The model does not see the grade as text to
    // translate, so it cannot alter it there.
    void chineseLabelRepairedThroughFragments()
    {
        const QList<TranslationRequest> requests = {repairRequest(
            QStringLiteral("t0"), QStringLiteral("钢筋HRB400"), QStringLiteral("zh-Hans"), QStringLiteral("en"))};
        // A success that equals its source is treated as a missed translation here, too, and goes
        // to repair.
        QList<TranslationResult> results = {ok(QStringLiteral("t0"), {}, QStringLiteral("钢筋HRB400"))};
        ScriptedTranslator translator([](const QList<TranslationRequest> &batch) {
            QList<TranslationResult> answers;
            for (const TranslationRequest &request : batch)
                answers.append(ScriptedTranslator::echo(request, QStringLiteral("Rebar "), 0.8));
            return answers;
        });
        const CadUnresolvedResolution resolution =
            CadUnresolvedResolver::resolve(&translator, nullptr, requests, &results, QString(), false, {}, {});
        QCOMPARE(translator.calls().size(), 1);
        // The id shows that the resolver chose the anchored plan, which
        // anchoredPlanSplitsShortChineseLabels() tests by itself.
        QCOMPARE(translator.calls().first().first().id, QStringLiteral("t0__anchored_chinese_fragment_0"));
        // On failure the rejection code is printed, which tells more than a bare false.
        QVERIFY2(resolution.repaired.contains(QStringLiteral("t0")),
                 qPrintable(resolution.codes.value(QStringLiteral("t0"))));
        QCOMPARE(results.first().translatedText, QStringLiteral("Rebar HRB400"));
    }
};

// The class is visible in this file alone, so main() gets its instance through this function as a
// plain QObject.
std::unique_ptr<QObject> makeRepairTest()
{
    return std::make_unique<RepairTest>();
}

#include "tst_Repair.moc"
