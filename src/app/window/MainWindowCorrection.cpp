// The answer to a task that asks the user about one translated text: a modal
// review dialog, the verdict handed back to the waiting pipeline thread, and
// the correction kept for learning when the user asks for it. GUI thread.
#include "app/window/MainWindow.h"

#include "cad/pipeline/TranslationFailureAccounting.h"
#include "records/CorrectionTypes.h"
#include "translation/rules/LearningEngine.h"
#include "ui/views/InteractiveCorrectionDialog.h"

#include <QMetaObject>
#include <QPointer>

void MainWindow::handleCadCorrectionNeeded(const QString &taskId, const TextEntity &entity,
                                           const QString &translation, QObject *callbackContext)
{
    // The dialog's event loop runs anything, the end of the task's owner
    // included; the coordinator is answered only while it still exists.
    const QPointer<QObject> coordinator(callbackContext);
    CorrectionFeedback feedback;
    {
        InteractiveCorrectionDialog dialog(entity, translation, tr("Task %1").arg(taskId.left(8)), this);
        feedback = dialog.showConfirmation();
    }

    if (coordinator) {
        QMetaObject::invokeMethod(coordinator.data(), "provideCorrection", Qt::DirectConnection,
                                  Q_ARG(QString, entity.id), Q_ARG(QString, feedback.text),
                                  Q_ARG(int, int(feedback.action)));
    }

    if (feedback.rememberForLearning && learningEngine && feedback.action == CorrectionFeedback::UseEditedText) {
        CorrectionRecord record;
        record.taskId = taskId;
        record.entityHandle = entity.id;
        record.originalText = entityUnprocessedText(entity);
        record.aiTranslation = translation;
        record.userCorrectedText = feedback.text;
        record.category = feedback.category;
        record.reason = QStringLiteral("interactive-review");
        learningEngine->recordCorrection(record);
    }
}
