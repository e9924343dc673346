/*
 * Pins the default values of the document task records and shows that a result survives a queued
 * signal between threads without losing a field. filledResult() builds a result with values unlike
 * the defaults, ResultSender emits it from a worker thread, and ResultReceiver keeps the copy that
 * arrives in the test's thread. compareResults() then sets that copy against a freshly built one.
 * A field added to the result has to be added to both helpers, or its loss would go unseen.
 */
#include "OfficeTests.h"

#include "records/DocumentTaskTypes.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

namespace {

// Emits a result from its own thread, as the document scheduler's workers do.
class ResultSender : public QObject
{
    Q_OBJECT
public:
    // Has no lock, so it must be filled before the worker thread starts.
    DocumentTaskResult payload;

public Q_SLOTS:
    // Runs in whichever thread calls it, so the test has to post the call to the worker instead of
    // calling it directly.
    void send() { Q_EMIT finished(payload); }

Q_SIGNALS:
    void finished(const DocumentTaskResult &result);
};

// Needs no lock: with a queued connection take() runs in the thread the receiver lives in, which
// is also the thread that reads the fields.
class ResultReceiver : public QObject
{
    Q_OBJECT
public:
    DocumentTaskResult received;
    // Remembers where take() ran; this is what tells a queued delivery from a direct call in the
    // sender's thread.
    QThread *receivedOn = nullptr;
    int count = 0;

public Q_SLOTS:
    void take(const DocumentTaskResult &result)
    {
        received = result;
        receivedOn = QThread::currentThread();
        // Counted last, after the other two fields are set, since the test waits on this number
        // before it looks at them.
        ++count;
    }
};

// Values differ from the defaults and the counters differ from one another, so a lost field shows
// up, and so do two counters swapped on the way: textUnits is 11, canonicalSentences 12.
DocumentTaskResult filledResult()
{
    DocumentTaskResult r;
    r.taskId = QStringLiteral("task-7");
    r.success = true;
    r.noTranslatedContent = true;
    r.errorMessage = QStringLiteral("UNSUPPORTED_SCANNED_ONLY_PDF");
    // Characters outside ASCII check that text isn't narrowed on the way.
    r.outputPath = QStringLiteral("/out/报告_zh.docx");
    r.textUnits = 11;
    r.canonicalSentences = 12;
    r.repeatedPhrases = 13;
    r.apiUnits = 14;
    r.cacheHits = 15;
    // Far above 2,147,483,647, so a field or a conversion of only 32 bits would change the value.
    r.elapsedMs = 1234567890123;
    r.industryCode = QStringLiteral("mechanical");
    r.industryName = QStringLiteral("Mechanical");
    r.industryConfidence = 0.875;
    r.industryApplied = true;
    r.warnings = {QStringLiteral("w1"), QStringLiteral("w2")};
    r.reviewNotes = {QStringLiteral("note")};
    // Two records, so that the order and the number of list items are checked as well as their
    // content.
    r.reviewRecords = {{QStringLiteral("word/document.xml#0#3"), QStringLiteral("word/document.xml"),
                        QStringLiteral("Source"), QStringLiteral("Source 译"),
                        QStringLiteral("partial_source_fragment_residue: Source")},
                       {QStringLiteral("k2"), QStringLiteral("p2"), QStringLiteral("s2"), QStringLiteral("f2"),
                        QStringLiteral("r2")}};
    // Also past 32 bits, even unsigned. The ratio below agrees with the two counts: 250,000,000 /
    // 5,000,000,000 = 0.05.
    r.sourceCharacters = 5000000000;
    r.untranslatedCharacters = 250000000;
    r.untranslatedRatio = 0.05;
    r.needsReview = true;
    // A reference into r, so the lines below fill the nested summary in place and nothing has to
    // be assigned back.
    AiBudgetUsageSummary &u = r.aiUsage;
    u.budgetKey = QStringLiteral("bk");
    u.operationId = QStringLiteral("op");
    u.policyVersion = QStringLiteral("pv");
    u.keyAlias = QStringLiteral("alias");
    u.poolId = QStringLiteral("pool");
    u.scene = 2;
    u.billableUnits = 101;
    u.firstPassEstimatedTokens = 102;
    u.firstPassActualTokens = 103;
    u.retryTokenLimit = 104;
    u.retryEstimatedTokens = 105;
    u.retryActualTokens = 106;
    u.retryRequests = 107;
    u.retryUnits = 108;
    u.blockedRetryRequests = 109;
    u.budgetExhausted = true;
    u.shadowWouldBlock = true;
    u.firstPassInputTokens = 110;
    u.firstPassOutputTokens = 111;
    u.firstPassCacheHitTokens = 112;
    u.firstPassCacheMissTokens = 113;
    u.retryInputTokens = 114;
    u.retryOutputTokens = 115;
    u.retryCacheHitTokens = 116;
    u.retryCacheMissTokens = 117;
    u.detailObserved = true;
    u.detailIncomplete = true;
    u.detailedTokenUsageReporting = true;
    return r;
}

// Every field, so that a field lost on the way fails here.
void compareResults(const DocumentTaskResult &a, const DocumentTaskResult &b)
{
    // A failing QCOMPARE returns from this helper only, not from the test that called it, so a
    // caller should have nothing left to do afterwards that depends on the match.
    QCOMPARE(a.taskId, b.taskId);
    QCOMPARE(a.success, b.success);
    QCOMPARE(a.noTranslatedContent, b.noTranslatedContent);
    QCOMPARE(a.errorMessage, b.errorMessage);
    QCOMPARE(a.outputPath, b.outputPath);
    QCOMPARE(a.textUnits, b.textUnits);
    QCOMPARE(a.canonicalSentences, b.canonicalSentences);
    QCOMPARE(a.repeatedPhrases, b.repeatedPhrases);
    QCOMPARE(a.apiUnits, b.apiUnits);
    QCOMPARE(a.cacheHits, b.cacheHits);
    QCOMPARE(a.elapsedMs, b.elapsedMs);
    QCOMPARE(a.industryCode, b.industryCode);
    QCOMPARE(a.industryName, b.industryName);
    QCOMPARE(a.industryConfidence, b.industryConfidence);
    QCOMPARE(a.industryApplied, b.industryApplied);
    QCOMPARE(a.warnings, b.warnings);
    QCOMPARE(a.reviewNotes, b.reviewNotes);
    QCOMPARE(a.reviewRecords, b.reviewRecords);
    QCOMPARE(a.sourceCharacters, b.sourceCharacters);
    QCOMPARE(a.untranslatedCharacters, b.untranslatedCharacters);
    QCOMPARE(a.untranslatedRatio, b.untranslatedRatio);
    QCOMPARE(a.needsReview, b.needsReview);
    const AiBudgetUsageSummary &x = a.aiUsage;
    const AiBudgetUsageSummary &y = b.aiUsage;
    // The summary's fields are compared as lists grouped by type. A mismatch is reported by its
    // index, so both lists must name the fields in the same order.
    QCOMPARE(QStringList({x.budgetKey, x.operationId, x.policyVersion, x.keyAlias, x.poolId}),
             QStringList({y.budgetKey, y.operationId, y.policyVersion, y.keyAlias, y.poolId}));
    // The counters are widened to qint64 so that they fit one list. Index 4 in a failure message,
    // for example, means retryTokenLimit.
    QCOMPARE(QList<qint64>({x.scene, x.billableUnits, x.firstPassEstimatedTokens, x.firstPassActualTokens,
                            x.retryTokenLimit, x.retryEstimatedTokens, x.retryActualTokens, x.retryRequests,
                            x.retryUnits, x.blockedRetryRequests, x.firstPassInputTokens, x.firstPassOutputTokens,
                            x.firstPassCacheHitTokens, x.firstPassCacheMissTokens, x.retryInputTokens,
                            x.retryOutputTokens, x.retryCacheHitTokens, x.retryCacheMissTokens}),
             QList<qint64>({y.scene, y.billableUnits, y.firstPassEstimatedTokens, y.firstPassActualTokens,
                            y.retryTokenLimit, y.retryEstimatedTokens, y.retryActualTokens, y.retryRequests,
                            y.retryUnits, y.blockedRetryRequests, y.firstPassInputTokens, y.firstPassOutputTokens,
                            y.firstPassCacheHitTokens, y.firstPassCacheMissTokens, y.retryInputTokens,
                            y.retryOutputTokens, y.retryCacheHitTokens, y.retryCacheMissTokens}));
    QCOMPARE(QList<bool>({x.budgetExhausted, x.shadowWouldBlock, x.detailObserved, x.detailIncomplete,
                          x.detailedTokenUsageReporting}),
             QList<bool>({y.budgetExhausted, y.shadowWouldBlock, y.detailObserved, y.detailIncomplete,
                          y.detailedTokenUsageReporting}));
}

class DocumentRecordsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void configDefaults()
    {
        const DocumentTaskConfig c;
        QVERIFY(c.inputPath.isEmpty() && c.outputPath.isEmpty() && c.targetFont.isEmpty());
        QCOMPARE(c.sourceLanguage, QStringLiteral("auto"));
        QCOMPARE(c.targetLanguage, QStringLiteral("zh-CN"));
        QCOMPARE(c.mode, DocumentTranslationMode::Replace);
        // Fixes the number behind the enumerator, so inserting a mode before it, which would shift
        // its value, fails here.
        QCOMPARE(qint32(DocumentTranslationMode::After), 2);
        QCOMPARE(c.pdfTranslationChannel, 2);
        QCOMPARE(c.presentationFontScalePercent, 100);
        QCOMPARE(c.processingConcurrency, 3);
        QVERIFY(c.translateSheetNames && c.localizeWordNumbering && c.strictConsistencyRepair
                && c.includeCommentsAndNotes);
        QVERIFY(!c.overwrite);
        // An empty glossary still has a fingerprint of its own; the string isn't blank.
        QCOMPARE(c.glossary.fingerprint, QStringLiteral("glossary-v2-empty"));
        QVERIFY(c.glossary.terms.isEmpty());
        QVERIFY(c.aiBudgetContext.budgetKey.isEmpty() && c.aiBudgetContext.operationId.isEmpty());
        QCOMPARE(c.aiBudgetContext.scene, 0);
        QCOMPARE(c.aiBudgetContext.billableUnits, 0);
        QVERIFY(c.credential.apiKey.isEmpty() && !c.credential.chatCompletionsUrl.isValid() && c.credential.model.isEmpty());
        // Null means that no expiry was set, which differs from an expiry in the past.
        QVERIFY(c.credential.expiresAt.isNull());
    }

    void resultDefaults()
    {
        const DocumentTaskResult r;
        // A result that was never given an industry says "general" and isn't left blank, while
        // industryApplied stays false.
        QCOMPARE(r.industryCode, QStringLiteral("general"));
        QCOMPARE(r.industryName, QStringLiteral("General"));
        QVERIFY(r.taskId.isEmpty() && r.errorMessage.isEmpty() && r.outputPath.isEmpty());
        QVERIFY(!r.success && !r.noTranslatedContent && !r.industryApplied && !r.needsReview);
        // Eight counters against a list of eight zeros; a counter added to the left side needs the
        // 8 raised too.
        QCOMPARE(QList<qint64>({r.textUnits, r.canonicalSentences, r.repeatedPhrases, r.apiUnits, r.cacheHits,
                                r.elapsedMs, r.sourceCharacters, r.untranslatedCharacters}),
                 QList<qint64>(8, 0));
        QCOMPARE(r.industryConfidence, 0.0);
        QCOMPARE(r.untranslatedRatio, 0.0);
        QVERIFY(r.warnings.isEmpty() && r.reviewNotes.isEmpty() && r.reviewRecords.isEmpty());
        QVERIFY(r.aiUsage.budgetKey.isEmpty() && r.aiUsage.retryRequests == 0 && !r.aiUsage.budgetExhausted);
    }

    void crossesQueuedSignalWhole()
    {
        // A queued signal stores a copy of its argument until delivery, for which Qt must know the
        // type at run time.
        qRegisterMetaType<DocumentTaskResult>();
        QThread worker;
        ResultSender sender;
        // The payload is set while the sender still belongs to this thread, before the worker
        // exists as a second user of it.
        sender.payload = filledResult();
        sender.moveToThread(&worker);
        ResultReceiver receiver;
        // Queued is asked for explicitly, so the result travels as a stored copy through the
        // receiver's event loop and take() doesn't run in the worker.
        connect(&sender, &ResultSender::finished, &receiver, &ResultReceiver::take, Qt::QueuedConnection);
        worker.start();
        // Posts the call to the worker's event loop, which makes send() emit from that thread. It
        // may be posted before the loop is up; the event waits.
        QMetaObject::invokeMethod(&sender, "send", Qt::QueuedConnection);
        // Keeps processing events while it waits, and that is what delivers the queued signal. A
        // plain QCOMPARE would look once and find 0.
        QTRY_COMPARE(receiver.count, 1);
        worker.quit();
        // The thread must have ended before the locals are destroyed: destroying a QThread that
        // still runs aborts the program, and the sender belongs to that thread.
        worker.wait();
        QCOMPARE(receiver.receivedOn, QThread::currentThread());
        compareResults(receiver.received, filledResult());
    }
};

} // namespace

// Hands the test object to a runner in another source file, which can't name the class itself;
// ownership passes to the caller.
std::unique_ptr<QObject> makeDocumentRecordsTest()
{
    return std::make_unique<DocumentRecordsTest>();
}

#include "tst_records.moc"
