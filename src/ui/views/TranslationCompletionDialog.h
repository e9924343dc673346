#pragma once

#include "TranslationCompletionReport.h"

#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;

// The overlay shown over the main window when a run ends. Before showing a
// report it writes the run's report files ("summary.txt", "issues.txt",
// "issues.csv") into a "reports" folder beside the output. GUI thread only.
class TranslationCompletionDialog : public QWidget
{
    Q_OBJECT

public:
    explicit TranslationCompletionDialog(QWidget *parent = nullptr);

    void showReport(TranslationCompletionReport report);
    TranslationCompletionReport report() const { return m_report; }

    // Writes the report files and fills the report's paths, id and time.
    static void materializeReportFiles(TranslationCompletionReport *report);
    static QString reportText(const TranslationCompletionReport &report);
    static QString formatDuration(qint64 ms);

    void updateCardGeometry();
    void updateTone(TranslationCompletionReport::Tone tone);

    static void openOutput(const QString &path);
    static void revealInFileManager(const QString &path);
    static void openLocation(const QString &path);
    // The output path elided in the middle to the label's width, measured
    // with the font the style sheet gives it.
    void elideOutputPath();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QFrame *m_card = nullptr;
    QLabel *m_badge = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QLabel *m_total = nullptr;
    QLabel *m_succeeded = nullptr;
    QLabel *m_failed = nullptr;
    QLabel *m_validation = nullptr;
    QLabel *m_processed = nullptr;
    QLabel *m_billedPages = nullptr;
    QLabel *m_charge = nullptr;
    QLabel *m_duration = nullptr;
    QLabel *m_balance = nullptr;
    QLabel *m_outputTitle = nullptr;
    QLabel *m_outputPath = nullptr;
    QString m_outputPathText;
    QPushButton *m_openLink = nullptr;
    QPushButton *m_revealLink = nullptr;
    QPushButton *m_summaryLink = nullptr;
    QPushButton *m_issuesLink = nullptr;
    QPushButton *m_copy = nullptr;
    TranslationCompletionReport m_report;
};
