/*
 * Takes a prepared run from its settings to tasks in the scheduler. translateOutputNames may first
 * translate the output file names on a worker thread; continueTranslation then checks the input
 * and submits either one file or a whole folder. Both routes meet in submitTask, which uses one
 * task id for the checkpoint, billing, AI budget and scheduler, and undoes the earlier steps when
 * a later one refuses. The run's epoch guards the asynchronous part, so the answer of a replaced
 * run does not start anything. m_preflight has to live until submission is over, because billing
 * registration reads it.
 */
#include "ui/document/DocumentRun.h"

#include "batch/BatchCheckpointStore.h"
#include "batch/FileNameTranslationService.h"
#include "batch/OutputNamePolicy.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/control/TranslationBillingController.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "office/DocumentBatchPlanner.h"
#include "office/DocumentScheduler.h"
#include "records/DeepSeekCredentialSnapshot.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/document/DocumentPage_p.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QMessageBox>
#include <QPointer>
#include <QScopeGuard>
#include <QUuid>
#include <QtConcurrent>

void DocumentRun::releaseNameBudget(const QString &key)
{
    const QString trimmed = key.trimmed();
    // An empty key means the budget held by this run. With A held, an empty key closes A and
    // clears both members, while the key B closes B and leaves A in place.
    const QString used = trimmed.isEmpty() ? m_nameBudgetKey : trimmed;
    if (m_services.translator && !used.isEmpty())
        (void)m_services.translator->finishBudget(used);
    if (trimmed.isEmpty() || trimmed == m_nameBudgetKey) {
        m_nameBudgetKey.clear();
        m_nameBudgetInput.clear();
    }
}

void DocumentRun::translateOutputNames(quint64 epoch)
{
    const DocumentRunSettings &settings = *m_settings;
    const QString &inputPath = settings.inputPath;
    const QString output = outputPath();
    BatchCheckpointStore *store = m_services.checkpoints;
    // Names stay as they are when the option is off, when there is no translator, or when a single
    // file's output path was not chosen automatically. A path picked by the user is not renamed.
    if (!settings.translateFileNames || !m_services.translator || !(settings.folder || settings.outputPathAutomatic)) {
        continueTranslation(epoch, output);
        return;
    }
    QList<OutputNameTranslationItem> items;
    QList<BatchCheckpointFile> files;
    if (settings.folder && store) {
        QString error;
        // The folder's names come from the checkpoint rows, so without a store the list stays
        // empty and the run goes on with the planned names. A read error costs only the renaming:
        // it is logged and the translation continues.
        files = store->files(m_batchId, &error);
        if (!error.isEmpty()) {
            Q_EMIT logLine(QStringLiteral("WARNING"), error);
            continueTranslation(epoch, output);
            return;
        }
        for (const BatchCheckpointFile &file : std::as_const(files))
            if (file.workState == BatchWorkState::Pending && !DocumentPage::isPdfPath(file.inputPath))
                items.append({file.inputPath, file.outputPath});
    } else if (!settings.folder && !DocumentPage::isPdfPath(inputPath)) {
        items.append({inputPath, output});
    }
    if (items.isEmpty()) {
        continueTranslation(epoch, output);
        return;
    }

    AiBudgetContext budget;
    // For a single file, the name request and the document share one budget. The key made here
    // later becomes the task id, if submitFile can match the input path. Folder names are
    // translated without such a budget.
    if (!settings.folder && m_preflight) {
        const auto descriptor =
            m_preflight->descriptors.constFind(TelvoApp::TranslationBillingController::normalizedPath(inputPath));
        if (descriptor != m_preflight->descriptors.cend()) {
            // A budget left from an earlier attempt is closed before its key is overwritten, since
            // afterwards nobody would know which one to finish.
            releaseNameBudget(QString());
            m_nameBudgetKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
            m_nameBudgetInput = QFileInfo(inputPath).absoluteFilePath();
            budget.budgetKey = m_nameBudgetKey;
            budget.operationId = descriptor->operationId;
            budget.scene = DocumentPage::aiBudgetScene(descriptor->scene);
            budget.billableUnits = descriptor->units;
        }
    }
    Q_EMIT logLine(QStringLiteral("INFO"), tr("正在翻译输出文件名"));

    auto *watcher = new QFutureWatcher<OutputNameTranslationResult>(this);
    const QPointer<DocumentRun> self(this);
    // Connected before setFuture, so that a very quick result cannot finish unnoticed. The lambda
    // keeps its own copies of the file list, the output path and the budget key, because the run's
    // members may change in the meantime.
    connect(watcher, &QFutureWatcherBase::finished, this,
            [self, watcher, epoch, output, files, budgetKey = budget.budgetKey] {
                const OutputNameTranslationResult result = watcher->result();
                watcher->deleteLater();
                if (!self)
                    return;
                DocumentRun &run = *self;
                // The run was replaced or stopped while the names were being translated. Its
                // budget is closed by the captured key, and nothing else of the present run is
                // touched.
                if (!run.isCurrent(epoch)) {
                    run.releaseNameBudget(budgetKey);
                    return;
                }
                for (const QString &warning : result.warnings)
                    Q_EMIT run.logLine(QStringLiteral("WARNING"), warning);
                QString renamed = output;
                if (run.m_settings->folder) {
                    if (BatchCheckpointStore *checkpoints = run.m_services.checkpoints) {
                        for (const BatchCheckpointFile &file : files) {
                            if (file.workState != BatchWorkState::Pending)
                                continue;
                            const QString named = result.outputPathFor(file.inputPath, file.outputPath);
                            QString error;
                            // Each new name is written to the checkpoint, where submitFolder reads
                            // it back. If an update fails, the row keeps its earlier path and the
                            // file is still translated.
                            if (!checkpoints->updatePendingOutputPath(run.m_batchId, file.inputPath, named, &error))
                                Q_EMIT run.logLine(QStringLiteral("WARNING"), error);
                        }
                    }
                } else {
                    renamed = result.outputPathFor(run.m_settings->inputPath, output);
                    // The run takes the new path before the page hears of it, so a reader reacting
                    // to the signal finds both in agreement.
                    run.renameOutput(renamed);
                    Q_EMIT run.outputRenamed(renamed);
                }
                run.continueTranslation(epoch, renamed);
            });
    const QString source = settings.sourceLanguage;
    const QString target = settings.targetLanguage;
    ITranslator *names = m_services.translator;
    // The worker gets copies of the languages, the items and the budget context, and does not read
    // the run's settings from another thread.
    watcher->setFuture(QtConcurrent::run([items, source, target, names, budget] {
        return FileNameTranslationService::translate(items, source, target, names, budget);
    }));
}

// The page goes idle before its box; the run's checkpoint is archived.
void DocumentRun::continueTranslation(quint64 epoch, const QString &output)
{
    // The settings are read only after this check, as they belong to the run with this epoch.
    if (!isCurrent(epoch))
        return;
    const DocumentRunSettings &settings = *m_settings;
    const QFileInfo input(settings.inputPath);
    // These exits happen before a task exists, so no task will adopt the name budget and it has to
    // be closed here.
    const auto stopWithBox = [this](QMessageBox::Icon icon, const QString &title, const QString &text) {
        releaseNameBudget(QString());
        failPreparation(icon, title, text, true);
    };
    // Checked here and not only at the start, because translating the names can take long enough
    // for the file to be moved or deleted.
    if (!input.exists()) {
        stopWithBox(QMessageBox::Warning, tr("输入异常"), tr("所选 Office 文档已不存在。"));
        return;
    }
    // This needs the final output name, so it cannot run before the names are translated. For a
    // folder the test is skipped, as its files are selected in submitFolder.
    if (!input.isDir() && OutputNamePolicy::isOutputUpToDate(input, QFileInfo(output))) {
        m_preflight.reset();
        stopWithBox(QMessageBox::Information, tr("无需重复翻译"), tr("翻译后的文件名对应输出已经存在，且源文件没有变化。"));
        return;
    }
    if (m_services.scheduler)
        m_services.scheduler->setMaxConcurrentTasks(settings.processingConcurrency == 1 ? 1 : 2);
    if (input.isDir()) {
        // A pointer into m_preflight is handed over, so the reset has to wait until submitFolder
        // has returned.
        const FolderSubmission outcome = submitFolder(m_preflight ? &*m_preflight : nullptr);
        m_preflight.reset();
        if (outcome == FolderSubmission::Submitted) {
            Q_EMIT submitted();
            return;
        }
        Q_EMIT runIdle();
        archiveCheckpoint();
        // NoneAccepted comes after the batch was opened and its files were counted, so the
        // counters go back. A refusal returns before the batch is opened and has nothing to reset.
        if (outcome == FolderSubmission::NoneAccepted)
            resetCounters();
        return;
    }
    const QString taskId = submitFile(taskConfig(settings, settings.inputPath, output), input.fileName(), false);
    m_preflight.reset();
    if (!taskId.isEmpty()) {
        Q_EMIT submitted();
        return;
    }
    // A name budget that submitFile handed over has already been closed by the guard in
    // submitTask, so there is no releaseNameBudget call here.
    failPreparation(QMessageBox::Critical, tr("未就绪"), tr("文档任务提交失败。"), true);
}

QString DocumentRun::submitFile(const DocumentTaskConfig &config, const QString &displayName, bool batchMode)
{
    QString budgetKey;
    const QString inputPath = QFileInfo(config.inputPath).absoluteFilePath();
    // The budget is adopted only by the file it was opened for, compared by absolute path.
    // Clearing the members hands over ownership: releaseNameBudget can then no longer close a
    // budget that a running task uses.
    if (!batchMode && !m_nameBudgetKey.isEmpty() && m_nameBudgetInput == inputPath) {
        budgetKey = m_nameBudgetKey;
        m_nameBudgetKey.clear();
        m_nameBudgetInput.clear();
    }
    return submitTask(config, displayName, batchMode, m_preflight ? &*m_preflight : nullptr, budgetKey);
}

DocumentTaskConfig DocumentRun::taskConfig(const DocumentRunSettings &settings, const QString &inputPath,
                                       const QString &outputPath) const
{
    DocumentTaskConfig config = settings.taskConfig(inputPath, outputPath);
    const bool pdf = DocumentPage::isPdfPath(inputPath);
    // A glossary snapshot needs a definite source language, so with automatic detection the config
    // keeps the glossary it came with.
    if (m_services.glossary && GlossaryMatcher::normalizeLanguage(config.sourceLanguage) != QLatin1String("auto")) {
        // Files of a checkpointed run share the glossary the run already holds, which keeps their
        // terms consistent. Otherwise a snapshot is taken now, from the cad set for a PDF and from
        // the document set for the rest.
        config.glossary = !m_batchId.isEmpty()
                              ? m_glossary
                              : m_services.glossary->snapshot(config.sourceLanguage, config.targetLanguage,
                                                              pdf ? QStringLiteral("cad") : QStringLiteral("document"));
    }
    return config;
}

DocumentRun::FolderSubmission DocumentRun::submitFolder(const TelvoApp::TranslationBillingPreflight *preflight)
{
    if (!m_settings)
        return FolderSubmission::Refused;
    const DocumentRunSettings &settings = *m_settings;
    BatchCheckpointStore *checkpointStore = m_services.checkpoints;
    struct Item
    {
        QString input;
        QString output;
        QString relative;
    };
    QList<Item> items;
    int skipped = 0;
    BatchWrittenTally earlier;
    QString outputFolder;
    // Shows the notice and returns Refused, for use where the batch has not been opened yet.
    const auto refuse = [this](QMessageBox::Icon icon, const QString &title, const QString &text) {
        Q_EMIT noticeRequested(icon, title, text);
        return FolderSubmission::Refused;
    };
    // With a checkpoint the stored rows decide what is left to do; without one the folder is
    // scanned. Of ten rows with three pending, five committed and two in other states, three are
    // submitted and five are logged as skipped.
    if (checkpointStore && !m_batchId.isEmpty()) {
        QString error;
        const QList<BatchCheckpointFile> files = checkpointStore->files(m_batchId, &error);
        if (!error.isEmpty())
            return refuse(QMessageBox::Warning, tr("断点数据库异常"), error);
        for (const BatchCheckpointFile &file : files) {
            if (file.workState == BatchWorkState::Pending)
                items.append({file.inputPath, file.outputPath, file.relativeInputPath});
            else if (file.workState == BatchWorkState::OutputCommitted)
                ++skipped;
        }
        // Their recovered charges have settled by now.
        earlier = BatchWrittenTally::of(files);
        outputFolder = BatchCheckpointStore::normalizedPath(settings.outputPath);
    } else {
        const DocumentBatchPlan plan =
            DocumentBatchPlanner::createPlan(settings.inputPath, settings.outputPath, settings.sourceLanguage,
                                             settings.targetLanguage, DocumentTranslationMode(settings.writeMode));
        if (!plan.ok)
            return refuse(QMessageBox::Warning, tr("批量扫描失败"), plan.errorMessage);
        for (const DocumentBatchItem &item : plan.items)
            items.append({item.inputPath, item.outputPath, item.relativePath});
        skipped = plan.skippedExisting;
        outputFolder = plan.outputRoot;
    }
    if (items.isEmpty())
        return refuse(QMessageBox::Information, tr("未发现文档"), tr("未发现待翻译的 DOCX、XLSX、PPTX 或 PDF 文件。"));
    // All output folders are created before the batch opens, so a folder that cannot be made stops
    // the run with no task submitted. mkpath also succeeds when the folder already exists.
    for (const Item &item : std::as_const(items)) {
        const QString folder = QFileInfo(item.output).absolutePath();
        if (!QDir().mkpath(folder))
            return refuse(QMessageBox::Critical, tr("输出异常"), tr("无法创建输出目录：%1").arg(folder));
    }
    // The batch gets its full size before the first submission, so files refused in the loop below
    // count against the right total.
    openFolderBatch(qint32(items.size()), outputFolder);
    countEarlierPart(earlier);
    Q_EMIT diagnosticLine(QStringLiteral("INFO"), tr("发现 %1 个文档，已跳过 %2 个已完成文件，输出目录：%3")
                                                      .arg(items.size())
                                                      .arg(skipped)
                                                      .arg(outputFolder));
    Q_EMIT logLine(QStringLiteral("INFO"),
                   tr("批量任务：待处理 %1 个文档，已跳过 %2 个已完成文件").arg(items.size()).arg(skipped));
    for (const Item &item : std::as_const(items)) {
        // A refused file does not stop the others. With five items and two refusals, three tasks
        // run and countRefusedFile is called twice. The empty budget key gives each file a fresh
        // task id.
        if (submitTask(taskConfig(settings, item.input, item.output), item.relative, true, preflight, QString())
                .isEmpty())
            countRefusedFile();
    }
    // One accepted file is enough for the batch to run; it ends later through its tasks.
    if (hasFolderTasks())
        return FolderSubmission::Submitted;
    Q_EMIT logLine(QStringLiteral("ERROR"), tr("未能提交批量任务。"));
    return FolderSubmission::NoneAccepted;
}

QString DocumentRun::submitTask(const DocumentTaskConfig &config, const QString &displayName, bool batchMode,
                               const TelvoApp::TranslationBillingPreflight *preflight, const QString &budgetKey)
{
    BatchCheckpointStore *checkpointStore = m_services.checkpoints;
    TelvoApp::TranslationBillingController *billingController = m_services.billing;
    TelvoApp::TranslationAccessController *accessController = m_services.access;
    DeepSeekTranslator *translator = m_services.translator;
    DocumentScheduler *scheduler = m_services.scheduler;
    TelvoApp::BillingShadowObserver *shadowObserver = m_services.shadow;
    DocumentTaskConfig copy = config;
    const QString inputPath = QFileInfo(copy.inputPath).absoluteFilePath();
    const bool checkpointed = checkpointStore && !m_batchId.isEmpty();

    const bool adoptedBudget = !budgetKey.isEmpty();
    // An adopted budget key doubles as the task id, so the cost of the name and that of the
    // document are kept under the same key.
    const QString taskId = adoptedBudget ? budgetKey : QUuid::createUuid().toString(QUuid::WithoutBraces);
    // An adopted name budget belongs to this task; without a task it is closed.
    auto budgetGuard = qScopeGuard([translator, taskId, adoptedBudget] {
        if (adoptedBudget && translator)
            (void)translator->finishBudget(taskId);
    });
    const bool pdf = DocumentPage::isPdfPath(inputPath);
    // Undoes the binding and marks the file failed, so that the row does not stay in its
    // dispatching state. For use once bindCheckpointTask has run; without a checkpoint it does
    // nothing.
    const auto failCheckpointFile = [&](const QString &reason) {
        if (!checkpointed)
            return;
        unbindCheckpointTask(taskId);
        QString error;
        if (!checkpointStore->markFileFailed(m_batchId, inputPath, reason, &error))
            Q_EMIT diagnosticLine(QStringLiteral("ERROR"), error);
    };

    if (checkpointed) {
        QString error;
        // The row is marked and bound before the scheduler sees the task, so its first progress
        // report already finds a row for the id. bindTask is not tried when markDispatching fails.
        if (!checkpointStore->markDispatching(m_batchId, inputPath, &error)
            || !checkpointStore->bindTask(m_batchId, inputPath, taskId, &error)) {
            const QString reason = error.isEmpty() ? tr("无法保存任务提交断点") : error;
            QString markError;
            if (!checkpointStore->markFileFailed(m_batchId, inputPath, reason, &markError))
                Q_EMIT diagnosticLine(QStringLiteral("ERROR"), markError);
            Q_EMIT logLine(QStringLiteral("ERROR"), reason);
            return QString();
        }
        bindCheckpointTask(taskId);
    }
    if (billingController) {
        QString error;
        // With billing present, a task needs a passed preflight and a registration before it may
        // run. Without billing this block is skipped and the config keeps its own budget context.
        if (!preflight || !billingController->registerTask(taskId, inputPath, *preflight, &error)) {
            failCheckpointFile(error.isEmpty() ? tr("计费记录绑定失败") : error);
            Q_EMIT logLine(QStringLiteral("ERROR"), error.isEmpty() ? tr("翻译任务缺少已通过的计费预估") : error);
            return QString();
        }
        const auto descriptor = preflight->descriptors.constFind(TelvoApp::TranslationBillingController::normalizedPath(inputPath));
        if (descriptor != preflight->descriptors.cend()) {
            // The budget runs under the task id, and its limits come from the same descriptor that
            // the estimate produced for this path.
            copy.aiBudgetContext.budgetKey = taskId;
            copy.aiBudgetContext.operationId = descriptor->operationId;
            copy.aiBudgetContext.scene = DocumentPage::aiBudgetScene(descriptor->scene);
            copy.aiBudgetContext.billableUnits = descriptor->units;
        }
    }
    if (pdf) {
        QString reason;
        std::optional<TelvoCommerce::DeepSeekCredentialLease> lease;
        if (!accessController) {
            reason = tr("PDF 翻译缺少账户凭据服务。");
        } else {
            lease = accessController->currentDeepSeekLeaseForInternalUse();
            // A PDF task carries its own credential, so a missing lease, an empty key or an
            // invalid address is found before scheduling and not in the middle of the work.
            if (!lease || lease->apiKey.isEmpty() || !lease->chatCompletionsUrl.isValid())
                reason = tr("PDF 翻译未取得有效账户 DeepSeek 凭据。");
        }
        if (!reason.isEmpty()) {
            // Treated as a refusal: the registration goes and the file fails
            // in the checkpoint, instead of staying queued for ever.
            Q_EMIT logLine(QStringLiteral("ERROR"), reason);
            if (billingController)
                billingController->abandonTask(taskId);
            failCheckpointFile(reason);
            return QString();
        }
        copy.credential = TelvoApp::TranslationAccessController::credentialSnapshot(*lease);
        addPdfTask(taskId);
    }

    const QString accepted = scheduler->submitTask(copy, taskId);
    // An empty id means the scheduler refused. The steps above are taken back one by one, and the
    // guard closes an adopted budget on return.
    if (accepted.isEmpty()) {
        dropPdfTask(taskId);
        if (billingController)
            billingController->abandonTask(taskId);
        failCheckpointFile(tr("任务调度器拒绝提交"));
        return QString();
    }
    // From here the accepted task uses the budget, and closing it at the end of this method would
    // cut the task off.
    budgetGuard.dismiss();
    Q_EMIT taskAdded(accepted, displayName, batchMode);
    // Runs after registerTask, because addTask copies the registered units from billing for the
    // later report.
    addTask(accepted, displayName, pdf, batchMode);
    Q_EMIT diagnosticLine(QStringLiteral("INFO"),
                          tr("已提交文档任务：%1（%2）").arg(displayName, DocumentPage::shortId(accepted)));
    Q_EMIT logLine(QStringLiteral("INFO"), tr("已开始处理：%1").arg(displayName));
    if (shadowObserver)
        shadowObserver->observeTask(accepted, inputPath);
    return accepted;
}
