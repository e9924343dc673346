#pragma once

#include "records/TextEntity.h"

#include <QDialog>
#include <QList>
#include <QString>

class QCheckBox;
class QComboBox;
class QTextEdit;

// The user's decision on one reviewed text. The actions are the answers a
// waiting task takes (Coordinator::provideCorrection).
struct CorrectionFeedback
{
    enum Action : int { ConfirmAiTranslation = 0, UseEditedText = 1, KeepOriginal = 2 };

    Action action = KeepOriginal;
    QString text;
    bool rememberForLearning = false;
    QString category;
};

// Modal review of one drawing text and its machine translation. Changes
// nothing itself; every way out yields a complete feedback (a close without
// a button keeps the original, with an empty text). GUI thread.
class InteractiveCorrectionDialog : public QDialog
{
    Q_OBJECT

public:
    InteractiveCorrectionDialog(const TextEntity &entity, const QString &translation, const QString &context,
                                QWidget *parent = nullptr);

    CorrectionFeedback showConfirmation();
    void finishWith(CorrectionFeedback::Action action);
    CorrectionFeedback feedback() const { return m_feedback; }

    // One dialog per pair, for the shorter of the two lists.
    static QList<CorrectionFeedback> showBatchConfirmation(const QList<TextEntity> &entities,
                                                           const QList<QString> &translations,
                                                           QWidget *parent = nullptr);

private:
    QString m_translation;
    CorrectionFeedback m_feedback;
    QTextEdit *m_editor = nullptr;
    QCheckBox *m_learning = nullptr;
    QComboBox *m_category = nullptr;
};
