#include "ui/document/DocumentRun.h"

#include "batch/BatchCheckpointStore.h"
#include "billing/control/TranslationAccessController.h"
#include "billing/control/TranslationBillingController.h"
#include "billing/shadow/BillingShadowObserver.h"
#include "office/DocumentScheduler.h"
#include "records/DeepSeekCredentialSnapshot.h"
#include "translation/client/DeepSeekTranslator.h"
#include "ui/document/DocumentPage_p.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QUuid>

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
    const QString taskId = adoptedBudget ? budgetKey : QUuid::createUuid().toString(QUuid::WithoutBraces);
    // An adopted name budget belongs to this task; without a task it is closed.
    auto budgetGuard = qScopeGuard([translator, taskId, adoptedBudget] {
        if (adoptedBudget && translator)
            (void)translator->finishBudget(taskId);
    });
    const bool pdf = DocumentPage::isPdfPath(inputPath);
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
        if (!preflight || !billingController->registerTask(taskId, inputPath, *preflight, &error)) {
            failCheckpointFile(error.isEmpty() ? tr("计费记录绑定失败") : error);
            Q_EMIT logLine(QStringLiteral("ERROR"), error.isEmpty() ? tr("翻译任务缺少已通过的计费预估") : error);
            return QString();
        }
        const auto descriptor = preflight->descriptors.constFind(TelvoApp::TranslationBillingController::normalizedPath(inputPath));
        if (descriptor != preflight->descriptors.cend()) {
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
    if (accepted.isEmpty()) {
        dropPdfTask(taskId);
        if (billingController)
            billingController->abandonTask(taskId);
        failCheckpointFile(tr("任务调度器拒绝提交"));
        return QString();
    }
    budgetGuard.dismiss();
    Q_EMIT taskAdded(accepted, displayName, batchMode);
    addTask(accepted, displayName, pdf, batchMode);
    Q_EMIT diagnosticLine(QStringLiteral("INFO"),
                          tr("已提交文档任务：%1（%2）").arg(displayName, DocumentPage::shortId(accepted)));
    Q_EMIT logLine(QStringLiteral("INFO"), tr("已开始处理：%1").arg(displayName));
    if (shadowObserver)
        shadowObserver->observeTask(accepted, inputPath);
    return accepted;
}
