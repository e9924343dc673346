/*
 * Checks how failed translations are weighed at the end of a run: either the task fails and no
 * output is written, or the failures are kept as source text and recorded for the unresolved
 * report. Each test builds a list of results and mostly a matching list of entities, joined by ids
 * such as E3, and hands them to accountTranslationFailures, which changes the results in place
 * when it keeps the failures. The decision compares the counted failures with a limit that depends
 * on the number of texts. Budget refusals and answers refused by the translate stage have counting
 * rules of their own, so the number of failures and the number counted can differ. The remaining
 * tests cover the limit, the warning text and the default values of the records.
 */
#include "PipelineTestSupport.h"

#include "cad/pipeline/TranslationFailureAccounting.h"

#include <QTest>

namespace {

// The id doubles as the source text, so a good result differs from the "source n" texts that
// entitiesFor supplies for kept failures.
TranslationResult okResult(const QString &id)
{
    TranslationResult result;
    result.id = id;
    result.sourceText = id;
    result.translatedText = QStringLiteral("译") + id;
    result.confidence = 0.9;
    result.success = true;
    return result;
}

// success, sourceText and translatedText stay at their defaults. A source text found in a kept
// result must therefore come from the entity.
TranslationResult failedResult(const QString &id, const QString &code, const QString &message)
{
    TranslationResult result;
    result.id = id;
    result.errorCode = code;
    result.errorMessage = message;
    return result;
}

// n results; the listed indexes failed with the given code.
QList<TranslationResult> resultsWith(int n, const QList<int> &failed, const QString &code)
{
    QList<TranslationResult> results;
    for (int i = 0; i < n; ++i) {
        // Ids follow the index and match those of entitiesFor, which is how a result finds its
        // entity. The index also goes into the reason, so a test can tell whose message was
        // picked.
        const QString id = QStringLiteral("E%1").arg(i);
        results.append(failed.contains(i) ? failedResult(id, code, QStringLiteral("reason %1").arg(i)) : okResult(id));
    }
    return results;
}

// The text says "processed n" and the property "source n". The two differ on purpose: a kept
// failure must show the property's text, and a mix-up would be seen at once.
QList<TextEntity> entitiesFor(int n)
{
    QList<TextEntity> entities;
    for (int i = 0; i < n; ++i) {
        TextEntity entity;
        entity.id = QStringLiteral("E%1").arg(i);
        entity.text = QStringLiteral("processed %1").arg(i);
        entity.layer = QStringLiteral("L%1").arg(i);
        entity.properties.insert(QStringLiteral("unprocessedText"), QStringLiteral("source %1").arg(i));
        entities.append(entity);
    }
    return entities;
}

} // namespace

class FailureAccountingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The limit is 2% of the texts, rounded up, and never below 1 or above 20. For 51 texts 2% is
    // 1.02, which gives 2; for 101 it is 2.02, which gives 3; for 5000 it would be 100, but 20 is
    // the ceiling.
    void limitGrowsWithTheDrawing_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("limit");
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("1") << 1 << 1;
        QTest::newRow("50") << 50 << 1;
        QTest::newRow("51") << 51 << 2;
        QTest::newRow("100") << 100 << 2;
        QTest::newRow("101") << 101 << 3;
        QTest::newRow("1000") << 1000 << 20;
        QTest::newRow("5000") << 5000 << 20;
    }
    void limitGrowsWithTheDrawing()
    {
        QFETCH(int, count);
        QFETCH(int, limit);
        QCOMPARE(translationFailureLimit(count), limit);
    }

    // A task fails when the counted failures exceed the limit, not when they reach it: 100 texts
    // allow 2 failures and refuse 3. The two index lists of a row must not overlap, because the
    // test adds their sizes to get the expected failure count.
    void decidesByTheCountedFailures_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("networkFailures");
        QTest::addColumn<QList<int>>("budgetRefusals");
        QTest::addColumn<QString>("budgetCode");
        QTest::addColumn<QString>("budgetKey");
        QTest::addColumn<bool>("taskFails");

        const QString exceeded = QStringLiteral("AI_RETRY_BUDGET_EXCEEDED");
        const QString invalid = QStringLiteral("AI_BUDGET_POLICY_INVALID");
        QTest::newRow("50 allow 1") << 50 << QList<int>{3} << QList<int>{} << exceeded << QString() << false;
        QTest::newRow("50 refuse 2") << 50 << QList<int>{3, 4} << QList<int>{} << exceeded << QString() << true;
        QTest::newRow("100 allow 2") << 100 << QList<int>{3, 4} << QList<int>{} << exceeded << QString() << false;
        QTest::newRow("100 refuse 3") << 100 << QList<int>{3, 4, 5} << QList<int>{} << exceeded << QString() << true;
        // With no budget key the three refusals count like other failures, and 3 is over the limit
        // of 2.
        QTest::newRow("budget refusals without key count")
            << 100 << QList<int>{} << QList<int>{1, 2, 3} << exceeded << QString() << true;
        // With a key the refusals are not counted, so all eight are kept although the limit for
        // 100 texts is 2.
        QTest::newRow("budget refusals with key are kept")
            << 100 << QList<int>{} << QList<int>{1, 2, 3, 4, 5, 6, 7, 8} << exceeded << QStringLiteral("k") << false;
        QTest::newRow("invalid policy with key is kept")
            << 100 << QList<int>{} << QList<int>{1, 2, 3, 4} << invalid << QStringLiteral("k") << false;
        // A budget stop must not hide failures of other kinds.
        QTest::newRow("budget stop does not excuse network failures")
            << 100 << QList<int>{10, 11, 12} << QList<int>{1, 2} << exceeded << QStringLiteral("k") << true;
        // Six texts failed, but only the two network failures count, and 2 is still within the
        // limit.
        QTest::newRow("network failures within the limit beside a budget stop")
            << 100 << QList<int>{10, 11} << QList<int>{1, 2, 3, 4} << exceeded << QStringLiteral("k") << false;
    }
    void decidesByTheCountedFailures()
    {
        QFETCH(int, count);
        QFETCH(QList<int>, networkFailures);
        QFETCH(QList<int>, budgetRefusals);
        QFETCH(QString, budgetCode);
        QFETCH(QString, budgetKey);
        QFETCH(bool, taskFails);

        QList<TranslationResult> results = resultsWith(count, networkFailures, QStringLiteral("NETWORK_TIMEOUT"));
        // Replaces good results with budget refusals and keeps their ids, so that they still match
        // their entities.
        for (int index : budgetRefusals)
            results[index] = failedResult(results.at(index).id, budgetCode, QStringLiteral("budget says no"));
        // The call below may rewrite the results in place; this copy shows what they were before
        // it.
        const QList<TranslationResult> before = results;
        TaskConfig config;
        config.aiBudgetContext.budgetKey = budgetKey;

        const FailureAccountingOutcome outcome =
            accountTranslationFailures(&results, entitiesFor(count), config, QStringLiteral("general"));
        QCOMPARE(outcome.taskFails, taskFails);
        // Counts every failed result, also the budget refusals that are not held against the
        // limit.
        QCOMPARE(outcome.failureCount, int(networkFailures.size() + budgetRefusals.size()));
        if (taskFails) {
            QCOMPARE(results.size(), before.size());
            for (qsizetype i = 0; i < results.size(); ++i)
                QCOMPARE(results.at(i).success, before.at(i).success); // nothing kept when the task fails
            // The message gives all failures, not just the counted ones: three network failures
            // beside two budget stops with a key read "5 of 100".
            QVERIFY(outcome.records.isEmpty());
            QVERIFY(outcome.errorMessage.startsWith(
                QStringLiteral("%1 of %2 text translations failed. No output was written. ")
                    .arg(outcome.failureCount)
                    .arg(count)));
        } else {
            // Each failure that is kept gets its own record, and afterwards every result counts as
            // a success, since a failed text now carries its source.
            QCOMPARE(outcome.records.size(), outcome.failureCount);
            for (const TranslationResult &result : std::as_const(results))
                QVERIFY(result.success);
            // Budget refusals are marked as such; the other failures stay to be sorted by their words.
            int budgetRecords = 0;
            for (const UnresolvedTranslationRecord &record : std::as_const(outcome.records))
                budgetRecords += record.reasonKind == UnresolvedReasonKind::AiBudgetStop ? 1 : 0;
            QCOMPARE(budgetRecords, int(budgetRefusals.size()));
        }
    }

    // A translation whose protected tokens were lost in restoring it is
    // recorded as such, whatever the words of its message; words alone
    // leave the record to be sorted by the report.
    void protectionLossIsRecordedAsItsKind()
    {
        // 300 texts allow 6 failures, so the two set below are kept and get records.
        QList<TranslationResult> results = resultsWith(300, {}, QString());
        results[3] = failedResult(QStringLiteral("E3"), QString(), QStringLiteral("token gone"));
        results[3].protectedTokensLost = true;
        // The words speak of a protection token but the flag is not set, so the record has to stay
        // Unclassified.
        results[8] = failedResult(QStringLiteral("E8"), QString(), QStringLiteral("Unresolved protection token"));
        const FailureAccountingOutcome outcome =
            accountTranslationFailures(&results, entitiesFor(300), TaskConfig(), QStringLiteral("general"));
        QVERIFY(!outcome.taskFails);
        QCOMPARE(outcome.records.size(), 2);
        // Keyed by handle, so the check does not depend on the order of the records. The size
        // check above matters, because value() returns a default kind for a handle that is absent.
        QHash<QString, UnresolvedReasonKind> kinds;
        for (const UnresolvedTranslationRecord &record : outcome.records)
            kinds.insert(record.handle, record.reasonKind);
        QCOMPARE(kinds.value(QStringLiteral("E3")), UnresolvedReasonKind::ProtectionLost);
        QCOMPARE(kinds.value(QStringLiteral("E8")), UnresolvedReasonKind::Unclassified);
    }

    // Three failures of 100 exceed the limit of 2. The reason quoted is the first one that has
    // words, in the order of the results: E7 has an empty message and is passed over, E9 supplies
    // the text, and E20 comes too late.
    void failureMessageNamesCountsAndFirstReason()
    {
        QList<TranslationResult> results = resultsWith(100, {}, QString());
        results[7] = failedResult(QStringLiteral("E7"), QStringLiteral("X"), QString());
        results[9] = failedResult(QStringLiteral("E9"), QStringLiteral("X"), QStringLiteral("HTTP 502 from the model"));
        results[20] = failedResult(QStringLiteral("E20"), QStringLiteral("X"), QStringLiteral("later reason"));
        const FailureAccountingOutcome outcome =
            accountTranslationFailures(&results, entitiesFor(100), TaskConfig(), QStringLiteral("general"));
        QVERIFY(outcome.taskFails);
        QCOMPARE(outcome.errorMessage, QStringLiteral("3 of 100 text translations failed. No output was written. "
                                                      "HTTP 502 from the model"));
        QCOMPARE(outcome.diagnostic, outcome.errorMessage);
    }

    // 60 texts allow 2 failures, as 2% is 1.2 and is rounded up, so both failures here are kept.
    // The first has a matching entity and shows every field filled in; the second has none and
    // shows what is left empty.
    void keptFailuresBecomeSourceTextAndRecords()
    {
        QList<TranslationResult> results = resultsWith(60, {}, QString());
        results[2] = failedResult(QStringLiteral("E2"), QStringLiteral("NETWORK_TIMEOUT"), QStringLiteral("timed out"));
        // The entity ids run from E0 to E59, so nothing matches GONE.
        results[5] = failedResult(QStringLiteral("GONE"), QStringLiteral("X"), QString());
        QList<TextEntity> entities = entitiesFor(60);
        entities[2].properties.insert(QStringLiteral("blockName"), QStringLiteral("TITLE"));
        entities[2].properties.insert(QStringLiteral("attributeTag"), QStringLiteral("DWG_NO"));
        TaskConfig config;
        config.inputPath = QStringLiteral("/in/a.dxf");
        config.outputPath = QStringLiteral("/out/a.dxf");

        const FailureAccountingOutcome outcome =
            accountTranslationFailures(&results, entities, config, QStringLiteral("electrical_power"));
        QVERIFY(!outcome.taskFails);
        // A kept failure turns into a success that carries the source text. Its confidence of 0
        // and its error code still tell it from a real translation, and the message gains a prefix
        // in front of the old reason.
        QCOMPARE(results.at(2).success, true);
        QCOMPARE(results.at(2).translatedText, QStringLiteral("source 2"));
        QCOMPARE(results.at(2).sourceText, QStringLiteral("source 2"));
        QCOMPARE(results.at(2).confidence, 0.0);
        QCOMPARE(results.at(2).errorCode, QStringLiteral("NETWORK_TIMEOUT"));
        QCOMPARE(results.at(2).errorMessage, QStringLiteral("cad_api_fallback: timed out"));

        QCOMPARE(outcome.records.size(), 2);
        // Records follow the order of the results, so index 2 comes first and index 5 second.
        const UnresolvedTranslationRecord &kept = outcome.records.at(0);
        QCOMPARE(kept.inputFile, QStringLiteral("/in/a.dxf"));
        QCOMPARE(kept.outputFile, QStringLiteral("/out/a.dxf"));
        QCOMPARE(kept.handle, QStringLiteral("E2"));
        QCOMPARE(kept.layer, QStringLiteral("L2"));
        QCOMPARE(kept.blockName, QStringLiteral("TITLE"));
        QCOMPARE(kept.attributeTag, QStringLiteral("DWG_NO"));
        QCOMPARE(kept.sourceText, QStringLiteral("source 2"));
        // The service gave no translation, so there is no first result to report, while the final
        // text is the source that was kept.
        QCOMPARE(kept.firstResult, QString());
        QCOMPARE(kept.finalText, QStringLiteral("source 2"));
        QCOMPARE(kept.detail, QStringLiteral("api_translation_failed_retained_original: timed out"));
        QCOMPARE(kept.industryCode, QStringLiteral("electrical_power"));
        QCOMPARE(kept.retentionReason, QStringLiteral("unresolved_translation"));

        // The entity of the second failure is unknown: empty fields, empty texts.
        const UnresolvedTranslationRecord &orphan = outcome.records.at(1);
        // The handle is taken from the entity and not from the result, so the id GONE does not
        // appear in the record.
        QCOMPARE(orphan.handle, QString());
        QCOMPARE(orphan.layer, QString());
        QCOMPARE(orphan.sourceText, QString());
        // With no message to add, the detail ends without the colon and the reason seen in the
        // first record.
        QCOMPARE(orphan.detail, QStringLiteral("api_translation_failed_retained_original"));
        QCOMPARE(results.at(5).translatedText, QString());
        QCOMPARE(outcome.diagnostic,
                 QStringLiteral("2 CAD translation failure(s) were retained as original text below the 2%/20-unit "
                                "safety threshold. The drawing will be written, and the items will be included in "
                                "the unresolved report."));
    }

    // One run mixes three codes, and each record must get the reason for its own code rather than
    // one reason for the whole run.
    void retentionReasonFollowsEachResultsCode()
    {
        QList<TranslationResult> results = resultsWith(10, {}, QString());
        results[1] = failedResult(QStringLiteral("E1"), QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"), QStringLiteral("a"));
        results[2] = failedResult(QStringLiteral("E2"), QStringLiteral("AI_BUDGET_POLICY_INVALID"), QStringLiteral("b"));
        results[3] = failedResult(QStringLiteral("E3"), QStringLiteral("NETWORK"), QStringLiteral("c"));
        TaskConfig config;
        // The key takes the two budget refusals out of the count. That leaves one counted failure,
        // which is just the limit for 10 texts; without the key there would be three and the task
        // would fail.
        config.aiBudgetContext.budgetKey = QStringLiteral("file-key");
        const FailureAccountingOutcome outcome =
            accountTranslationFailures(&results, entitiesFor(10), config, QStringLiteral("general"));
        QVERIFY(!outcome.taskFails);
        QVERIFY(outcome.budgetStop);
        QCOMPARE(outcome.countedFailures, 1);
        QCOMPARE(outcome.records.size(), 3);
        QCOMPARE(outcome.records.at(0).retentionReason, QStringLiteral("budget_exhausted_retained_original"));
        QCOMPARE(outcome.records.at(1).retentionReason, QStringLiteral("budget_policy_invalid_retained_original"));
        QCOMPARE(outcome.records.at(2).retentionReason, QStringLiteral("unresolved_translation"));
        QVERIFY(outcome.diagnostic.contains(QStringLiteral(" after AI retry safeguards stopped further requests.")));
    }

    // Texts whose answers the translate stage refused and that ended
    // untranslated (kept as source, or failed) are held against the limit
    // like unanswered ones, also when the budget stopped their repair.
    void refusedTextsCountAgainstTheLimit_data()
    {
        QTest::addColumn<QList<int>>("networkFailures");
        QTest::addColumn<QList<int>>("refusedKept");     // success, source kept
        QTest::addColumn<QList<int>>("refusedBudget");   // failed, repair refused by the budget
        QTest::addColumn<bool>("taskFails");
        QTest::addColumn<QString>("errorMessage");
        // The limit for 100 texts is 2, so the two refused texts just fit. Their results are
        // successes, which is why the failure count stays 0 while the counted failures are 2.
        QTest::newRow("two refused of 100 allowed") << QList<int>{} << QList<int>{1, 2} << QList<int>{} << false << "";
        QTest::newRow("three refused of 100 fail")
            << QList<int>{} << QList<int>{1, 2, 3} << QList<int>{} << true
            << "3 of 100 text translations failed. No output was written. refused 1";
        // One failure and two refused texts make three. The reason quoted is that of the failed
        // result, although the refused texts 1 and 2 stand earlier in the list.
        QTest::newRow("refused beside a network failure")
            << QList<int>{40} << QList<int>{1, 2} << QList<int>{} << true
            << "3 of 100 text translations failed. No output was written. reason 40";
        // A budget refusal with a key is normally not counted. These three count because their ids
        // are also in the refused set.
        QTest::newRow("budget stopped the repairs of refused answers")
            << QList<int>{} << QList<int>{} << QList<int>{5, 6, 7} << true
            << "3 of 100 text translations failed. No output was written. budget says no";
        // Text 1 was kept as source and text 5 failed on the budget after a refused answer. Both
        // count, which makes 2 and stays within the limit.
        QTest::newRow("one refused beside budget stops")
            << QList<int>{} << QList<int>{1} << QList<int>{5} << false << "";
    }

    // The set of refused ids goes in as the last argument. It is what makes a text count here,
    // since a kept source looks like a success and a budget stop with a key is otherwise left out.
    void refusedTextsCountAgainstTheLimit()
    {
        QFETCH(QList<int>, networkFailures);
        QFETCH(QList<int>, refusedKept);
        QFETCH(QList<int>, refusedBudget);
        QFETCH(bool, taskFails);
        QFETCH(QString, errorMessage);
        QList<TranslationResult> results = resultsWith(100, networkFailures, QStringLiteral("TRANSLATION_NETWORK_ERROR"));
        QSet<QString> refused;
        // Only the code and the message change. The result remains a success, as for a text whose
        // source was kept after its answer was refused.
        for (int index : refusedKept) {
            results[index].errorCode = QStringLiteral("CAD_RETAINED_SOURCE");
            results[index].errorMessage = QStringLiteral("refused %1").arg(index);
            refused.insert(results.at(index).id);
        }
        for (int index : refusedBudget) {
            results[index] = failedResult(results.at(index).id, QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"),
                                          QStringLiteral("budget says no"));
            // The failed result keeps the old id, so reading it after the replacement still gives
            // the right entry for the set.
            refused.insert(results.at(index).id);
        }
        TaskConfig config;
        config.aiBudgetContext.budgetKey = QStringLiteral("file-key");
        const FailureAccountingOutcome outcome =
            accountTranslationFailures(&results, entitiesFor(100), config, QStringLiteral("general"), refused);
        QCOMPARE(outcome.taskFails, taskFails);
        // The expected message is empty in the rows where the task goes on.
        QCOMPARE(outcome.errorMessage, errorMessage);
        QCOMPARE(outcome.failureCount, int(networkFailures.size() + refusedBudget.size()));
        QCOMPARE(outcome.countedFailures, int(networkFailures.size() + refusedKept.size() + refusedBudget.size()));
        if (taskFails)
            QCOMPARE(outcome.diagnostic, errorMessage);

        // Without the stage's word the same results are within the limit.
        QList<TranslationResult> again = resultsWith(100, networkFailures, QStringLiteral("TRANSLATION_NETWORK_ERROR"));
        // Builds the budget failures afresh, because the first call may have turned the earlier
        // ones into kept successes.
        for (int index : refusedBudget)
            again[index] = failedResult(again.at(index).id, QStringLiteral("AI_RETRY_BUDGET_EXCEEDED"), QString());
        // Leaving out the refused ids lets the budget failures go uncounted again. The second
        // condition would allow for rows whose network failures alone pass the limit of 2; no
        // present row has more than one.
        QVERIFY(!accountTranslationFailures(&again, entitiesFor(100), config, QStringLiteral("general")).taskFails
                || networkFailures.size() > 2);
    }

    // Texts are counted by handle, not by record. Records for A, B and A make two texts, although
    // the second record for A has a different retention reason. An empty list gives no warning at
    // all.
    void unresolvedWarningCountsTexts()
    {
        QCOMPARE(unresolvedTextsWarning({}, 10), QString());
        QList<UnresolvedTranslationRecord> records(3);
        records[0].handle = QStringLiteral("A");
        records[1].handle = QStringLiteral("B");
        records[2].handle = QStringLiteral("A");
        records[2].retentionReason = QStringLiteral("translation_review");
        QCOMPARE(unresolvedTextCount(records), 2);
        QCOMPARE(unresolvedTextsWarning(records, 349),
                 QStringLiteral("2 of 349 texts were left unresolved (kept as source text or marked for review); "
                                "see the unresolved report."));
    }

    // Pins the defaults that a new record and a new resolution start with. Among the texts
    // checked, only the retention reason has a preset value, so code that fills a record must
    // replace it when another reason applies.
    void freshRecordsAreEmpty()
    {
        const UnresolvedTranslationRecord record;
        QCOMPARE(record.retentionReason, QStringLiteral("unresolved_translation"));
        for (const QString &field : {record.inputFile, record.outputFile, record.handle, record.layer,
                                     record.blockName, record.attributeTag, record.sourceText, record.firstResult,
                                     record.finalText, record.detail, record.industryCode})
            QVERIFY(field.isEmpty());
        const CadUnresolvedResolution resolution;
        QVERIFY(resolution.retained.isEmpty() && resolution.codes.isEmpty());
        QCOMPARE(resolution.attemptCount + resolution.repairedCount + resolution.prioritizedCount, 0);
        QCOMPARE(resolution.elapsedMs, 0);
    }
};

// The caller owns the object and needs only its QObject side: Qt Test finds the private slots
// through the meta-object.
std::unique_ptr<QObject> makeFailureAccountingTest()
{
    return std::make_unique<FailureAccountingTest>();
}

#include "tst_FailureAccounting.moc"
