#pragma once

#include "ui/document/DocumentTranslationPage.h"
#include "ui/views/SearchableLanguageComboBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

// Reads and sets the run state of a page; the tests' only way past its
// public interface.
class DocumentPageProbe
{
public:
    explicit DocumentPageProbe(DocumentTranslationPage &page) : p(page) {}

    QComboBox *source() const { return p.sourceLanguageCombo; }
    QComboBox *target() const { return p.targetLanguageCombo; }
    QComboBox *writeMode() const { return p.writeModeCombo; }
    QFontComboBox *font() const { return p.targetFontCombo; }
    QSpinBox *fontScale() const { return p.presentationFontScaleSpin; }
    QComboBox *processingMode() const { return p.processingModeCombo; }
    QComboBox *pdfChannel() const { return p.pdfChannelCombo; }
    QCheckBox *fileNames() const { return p.translateFileNamesCheck; }
    QLineEdit *input() const { return p.inputPathEdit; }
    QLineEdit *output() const { return p.outputPathEdit; }
    QPushButton *start() const { return p.startButton; }
    TranslationTaskPanel *panel() const { return p.taskPanel; }

    QString &activeBatchId() { return p.activeBatchId; }
    bool automaticOutputPath() const { return p.automaticOutputPath; }
    bool running() const { return p.running; }
    bool preparing() const { return p.preparing; }
    bool &preparingRef() { return p.preparing; }
    bool stopping() const { return p.stopping; }
    bool resumeRequested() const { return p.resumeRequested; }
    quint64 generation() const { return p.runGeneration; }
    QSet<QString> &activeTaskIds() { return p.activeTaskIds; }
    QSet<QString> &pdfTaskIds() { return p.pdfTaskIds; }
    QString &lastCompletedInputFingerprint() { return p.lastCompletedInputFingerprint; }
    QString &pendingInputFingerprint() { return p.pendingInputFingerprint; }
    int pendingRecoveredSettlements() const { return p.pendingRecoveredSettlements; }
    int recoveredSettlementCount() const { return int(p.recoveredSettlements.size()); }
    bool holdsPreflight() const { return p.preflight.has_value(); }
    GlossarySnapshot glossarySnapshot() const { return p.glossarySnapshot; }
    QString pendingFileNameBudgetKey() const { return p.pendingFileNameBudgetKey; }

private:
    DocumentTranslationPage &p;
};
