#include "TranslateTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QMutexLocker>

#include <vector>

ScriptedTranslator::ScriptedTranslator(Script script)
    : m_script(std::move(script))
{
}

TranslationResult ScriptedTranslator::echo(const TranslationRequest &request, const QString &translation,
                                           double confidence)
{
    TranslationResult result;
    result.id = request.id;
    result.sourceText = request.text;
    result.translatedText = translation.isNull() ? QStringLiteral("[T]") + request.text : translation;
    result.confidence = confidence;
    result.success = true;
    return result;
}

QList<QList<TranslationRequest>> ScriptedTranslator::calls() const
{
    QMutexLocker locker(&m_mutex);
    return m_calls;
}

TranslationResult ScriptedTranslator::translate(const TranslationRequest &request)
{
    return translateBatch({request}).value(0);
}

QList<TranslationResult> ScriptedTranslator::translateBatch(const QList<TranslationRequest> &requests)
{
    {
        QMutexLocker locker(&m_mutex);
        m_calls.append(requests);
    }
    if (m_script)
        return m_script(requests);
    QList<TranslationResult> results;
    for (const TranslationRequest &request : requests)
        results.append(echo(request));
    return results;
}

QList<TranslationResult> ScriptedTranslator::translateBatchWithProgress(const QList<TranslationRequest> &requests,
                                                                        const ProgressCallback &progress)
{
    return translateBatchWithCheckpoint(requests, 1, progress, {});
}

QList<TranslationResult> ScriptedTranslator::translateBatchWithProgressLimited(
    const QList<TranslationRequest> &requests, int, const ProgressCallback &progress)
{
    return translateBatchWithCheckpoint(requests, 1, progress, {});
}

QList<TranslationResult> ScriptedTranslator::translateBatchWithCheckpoint(const QList<TranslationRequest> &requests,
                                                                          int, const ProgressCallback &progress,
                                                                          const BatchDoneCallback &batchDone)
{
    const QList<TranslationResult> results = translateBatch(requests);
    if (batchDone)
        batchDone(results);
    if (progress && progressReports.isEmpty())
        progress(int(results.size()), int(requests.size()));
    for (const int done : std::as_const(progressReports))
        progress(done, int(requests.size()));
    return results;
}

int ScriptedTranslator::plannedBatchCount(const QList<TranslationRequest> &requests) const
{
    return requests.isEmpty() ? 0 : 1;
}

TranslationRequest repairRequest(const QString &id, const QString &text, const QString &source,
                                 const QString &target, const QString &context)
{
    TranslationRequest request;
    request.id = id;
    request.text = text;
    request.sourceLanguage = source;
    request.targetLanguage = target;
    request.context = context;
    return request;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeRepairContextTest());
    tests.push_back(makeRepairTest());
    tests.push_back(makeReportTest());
    tests.push_back(makeTranslateStageTest());
    tests.push_back(makeTranslateDrawingTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
