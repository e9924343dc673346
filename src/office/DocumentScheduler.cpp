#include "office/DocumentScheduler.h"

#include "base/ThreadSanitizerHandOff.h"
#include "office/DocumentEngine.h"
#include "pdf/translation/engine/PdfDocumentEngine.h"
#include "translation/client/ITranslator.h"
#include "translation/resources/TranslationCache.h"

#include <QMutexLocker>
#include <QUnhandledException>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>
#include <new>

namespace {

// The address the pool hand-off is announced on; the body reads nothing before it.
char poolHandOff;

// A failed result for what an engine threw. QtConcurrent hands exceptions of
// its workers on wrapped; they are judged by what they wrap.
DocumentTaskResult thrownFailure(std::exception_ptr thrown)
{
    DocumentTaskResult result;
    try {
        try {
            std::rethrow_exception(thrown);
        } catch (const QUnhandledException &wrapped) {
            if (wrapped.exception())
                std::rethrow_exception(wrapped.exception());
            throw;
        }
    } catch (const std::bad_alloc &) {
        result.errorMessage = QStringLiteral("Not enough memory to translate this document.");
    } catch (const std::exception &error) {
        result.errorMessage = QStringLiteral("The document task failed: %1").arg(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        result.errorMessage = QStringLiteral("The document task failed with an unknown error.");
    }
    return result;
}

} // namespace

DocumentScheduler::DocumentScheduler(QObject *parent)
    : QObject(parent)
{
    m_pool.setMaxThreadCount(2);
    qRegisterMetaType<DocumentTaskResult>();
}

DocumentScheduler::~DocumentScheduler()
{
    {
        QMutexLocker lock(&m_mutex);
        for (const std::shared_ptr<TaskContext> &context : std::as_const(m_tasks))
            context->cancelled.store(true);
    }
    // Without the mutex: finishing bodies take it to remove their entry.
    m_pool.waitForDone();
}

void DocumentScheduler::setTranslator(ITranslator *translator)
{
    QMutexLocker lock(&m_mutex);
    m_translator = translator;
}

void DocumentScheduler::setTranslationCache(std::shared_ptr<TranslationCache> cache)
{
    QMutexLocker lock(&m_mutex);
    m_cache = std::move(cache);
}

void DocumentScheduler::setMaxConcurrentTasks(int count)
{
    m_pool.setMaxThreadCount(std::clamp(count, 1, 8));
}

int DocumentScheduler::maxConcurrentTasks() const
{
    return m_pool.maxThreadCount();
}

QString DocumentScheduler::submitTask(const DocumentTaskConfig &config, const QString &taskId)
{
    ITranslator *translator = nullptr;
    std::shared_ptr<TranslationCache> cache;
    {
        QMutexLocker lock(&m_mutex);
        translator = m_translator;
        cache = m_cache;
    }
    if (!translator || !cache)
        return QString();

    QString id = taskId.trimmed();
    if (id.isEmpty())
        id = QUuid::createUuid().toString(QUuid::WithoutBraces);

    auto context = std::make_shared<TaskContext>();
    {
        QMutexLocker lock(&m_mutex);
        if (m_tasks.contains(id))
            return QString();
        m_tasks.insert(id, context);
    }
    Q_EMIT taskSubmitted(id);

    // The job is built before the release, so that all it carries is covered.
    auto job = [this, config, id, context, translator, cache] {
        ZVK_TSAN_ACQUIRE(&poolHandOff);
        runTask(config, id, context, translator, cache);
    };
    ZVK_TSAN_RELEASE(&poolHandOff);
    context->run = QtConcurrent::run(&m_pool, std::move(job));
    return id;
}

void DocumentScheduler::cancelTask(const QString &taskId)
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_tasks.constFind(taskId);
    if (found != m_tasks.cend())
        found.value()->cancelled.store(true);
}

void DocumentScheduler::runTask(const DocumentTaskConfig &config, const QString &taskId,
                                const std::shared_ptr<TaskContext> &context, ITranslator *translator,
                                const std::shared_ptr<TranslationCache> &cache)
{
    const auto progress = [this, taskId](int percent, const QString &stage) {
        Q_EMIT taskProgress(taskId, percent, stage);
    };
    // Also called from the PDF client's worker threads: it only emits.
    const auto log = [this, taskId](const QString &level, const QString &message) {
        Q_EMIT logMessage(taskId, level, message);
    };
    const auto isCancelled = [context] { return context->cancelled.load(); };

    // Whatever a body throws (std::bad_alloc included) ends the task as a
    // failure: the pool would swallow it and the task would never end.
    const auto guarded = [&](const auto &body) {
        try {
            return body();
        } catch (...) {
            DocumentTaskResult failed = thrownFailure(std::current_exception());
            failed.outputPath = config.outputPath;
            try {
                log(QStringLiteral("ERROR"), failed.errorMessage);
            } catch (...) {
            }
            return failed;
        }
    };
    DocumentTaskResult result;
    if (TelvoPdf::isPdfPath(config.inputPath)) {
        // The PDF engine fills the usage itself and opens no translator budget.
        const auto diagnosticLog = [this, taskId](const QString &level, const QString &message) {
            Q_EMIT diagnosticLogMessage(taskId, level, message);
        };
        result = guarded(
            [&] { return TelvoPdf::PdfDocumentEngine().execute(config, progress, log, isCancelled, diagnosticLog); });
    } else {
        const AiBudgetContext &budget = config.aiBudgetContext;
        result = guarded([&] {
            // A resumed file continues the retry budget its earlier run stored.
            translator->beginBudget(budget);
            AiBudgetUsageSummary stored;
            if (cache->loadBudgetUsage(budget.operationId, &stored))
                translator->restoreBudgetUsage(budget.budgetKey, stored);
            return guarded([&] { return DocumentEngine(translator, cache).execute(config, progress, log, isCancelled); });
        });
        // The budget closes whatever the engine did.
        const DocumentTaskResult closed = guarded([&] {
            DocumentTaskResult usage;
            usage.success = true;
            usage.aiUsage = translator->finishBudget(budget.budgetKey);
            cache->storeBudgetUsage(usage.aiUsage);
            return usage;
        });
        result.aiUsage = closed.aiUsage;
        if (!closed.success && result.success)
            result = closed;
    }
    result.taskId = taskId;

    {
        QMutexLocker lock(&m_mutex);
        m_tasks.remove(taskId);
    }
    if (context->cancelled.load())
        Q_EMIT taskCancelled(taskId);
    else if (result.success)
        Q_EMIT taskCompleted(taskId, result);
    else
        Q_EMIT taskFailed(taskId, result.errorMessage);
}
