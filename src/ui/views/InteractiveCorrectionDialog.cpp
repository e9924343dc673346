/*
 * Asks the user to judge a machine translation beside its original text and returns the answer as
 * a value. The constructor builds the form and wires its three buttons to finishWith, which copies
 * the form's state into m_feedback and closes the dialog. showConfirmation blocks in exec until
 * then and hands the record back, and showBatchConfirmation repeats this with a new dialog for
 * each pair.
 */
#include "ui/views/InteractiveCorrectionDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// Plain text format keeps QLabel from guessing: a drawing text such as "<b>A</b>" shows its tags
// instead of turning bold.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel *valueLabel(const QString &text, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

InteractiveCorrectionDialog::InteractiveCorrectionDialog(const TextEntity &entity, const QString &translation,
                                                         const QString &context, QWidget *parent)
    : QDialog(parent)
    , m_translation(translation)
{
    setWindowTitle(tr("Translation review"));
    setModal(true);
    resize(640, 480);
    auto *layout = new QVBoxLayout(this);

    // The three-argument arg() fills all places in one pass, so a "%2" inside an id or layer name
    // is not replaced in turn.
    QLabel *where = plainLabel(tr("Handle %1 · Layer %2 · %3").arg(entity.id, entity.layer, context), this);
    where->setObjectName(QStringLiteral("secondaryLabel"));
    layout->addWidget(where);

    // The property wins whenever it is present, even if its value is empty; entity.text serves
    // only when the key is absent.
    const QString original = entity.properties.contains(QStringLiteral("unprocessedText"))
        ? entity.properties.value(QStringLiteral("unprocessedText")).toString()
        : entity.text;
    auto *texts = new QFormLayout;
    texts->addRow(plainLabel(tr("Original"), this), valueLabel(original, this));
    texts->addRow(plainLabel(tr("AI translation"), this), valueLabel(translation, this));
    layout->addLayout(texts);

    m_editor = new QTextEdit(this);
    m_editor->setAcceptRichText(false);
    m_editor->setPlainText(translation);
    m_editor->setPlaceholderText(tr("Edit the translation here"));
    layout->addWidget(m_editor, 1);

    auto *choices = new QFormLayout;
    m_category = new QComboBox(this);
    m_category->addItems({tr("General"), tr("Terminology"), tr("Format"), tr("Technical specification"), tr("Other")});
    m_category->setCurrentIndex(0);
    choices->addRow(plainLabel(tr("Category"), this), m_category);
    m_learning = new QCheckBox(tr("Remember this correction for learning"), this);
    choices->addRow(m_learning);
    layout->addLayout(choices);

    // Only the clicked signals are connected, not the box's accepted or rejected. "Keep original"
    // therefore also ends in accept() despite its RejectRole, and its learning choice and category
    // reach the caller.
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *confirm = buttons->addButton(tr("Confirm AI translation"), QDialogButtonBox::AcceptRole);
    QPushButton *edited = buttons->addButton(tr("Use edited text"), QDialogButtonBox::ActionRole);
    QPushButton *keep = buttons->addButton(tr("Keep original"), QDialogButtonBox::RejectRole);
    connect(confirm, &QPushButton::clicked, this, [this] { finishWith(CorrectionFeedback::ConfirmAiTranslation); });
    connect(edited, &QPushButton::clicked, this, [this] { finishWith(CorrectionFeedback::UseEditedText); });
    connect(keep, &QPushButton::clicked, this, [this] { finishWith(CorrectionFeedback::KeepOriginal); });
    layout->addWidget(buttons);
}

// Reads the widgets before accept() ends the dialog. Only UseEditedText takes the editor's
// content; KeepOriginal carries the translation just as ConfirmAiTranslation does, so callers must
// decide by action and not by text.
void InteractiveCorrectionDialog::finishWith(CorrectionFeedback::Action action)
{
    m_feedback.action = action;
    m_feedback.text = action == CorrectionFeedback::UseEditedText ? m_editor->toPlainText() : m_translation;
    m_feedback.rememberForLearning = m_learning->isChecked();
    m_feedback.category = m_category->currentText();
    accept();
}

CorrectionFeedback InteractiveCorrectionDialog::showConfirmation()
{
    // Closing the window or pressing Escape skips finishWith, so the record is reset to its
    // defaults rather than left with values from an earlier call.
    if (exec() != QDialog::Accepted) {
        m_feedback = CorrectionFeedback();
    }
    return m_feedback;
}

QList<CorrectionFeedback> InteractiveCorrectionDialog::showBatchConfirmation(const QList<TextEntity> &entities,
                                                                             const QList<QString> &translations,
                                                                             QWidget *parent)
{
    const qsizetype count = qMin(entities.size(), translations.size());
    QList<CorrectionFeedback> feedbacks;
    feedbacks.reserve(count);
    // Closing one dialog does not end the batch. It adds a default record, so feedbacks[i] still
    // belongs to entities[i] and translations[i].
    for (qsizetype i = 0; i < count; ++i) {
        InteractiveCorrectionDialog dialog(entities.at(i), translations.at(i),
                                           tr("Item %1 of %2").arg(i + 1).arg(count), parent);
        feedbacks.append(dialog.showConfirmation());
    }
    return feedbacks;
}
