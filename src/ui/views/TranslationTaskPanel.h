#pragma once

#include <QFrame>
#include <QHash>
#include <QString>

class EmptyStateTaskTable;
class QProgressBar;
class QTableWidget;
class QTextEdit;

// The lower block of both translation pages: one table row per task, the
// batch progress bar and the log pane. Lines logged for the user also go to
// the signed-in account's task log file; diagnostic lines to the file only.
// GUI thread only. The file is opened, written and closed within each call.
class TranslationTaskPanel : public QFrame
{
    Q_OBJECT

public:
    explicit TranslationTaskPanel(QWidget *parent = nullptr);

    int addTask(const QString &taskId, const QString &fileText, bool select);
    // durationMs < 0: none.
    void updateTask(const QString &taskId, const QString &state, int progress, const QString &stage,
                    qint64 durationMs);
    bool hasTask(const QString &taskId) const;
    QString taskFile(const QString &taskId) const;
    int taskProgress(const QString &taskId) const;
    void selectTask(const QString &taskId);
    bool hasSelection() const;
    void setOverallProgress(int percent);
    int overallProgress() const;
    // Rows, bar and pane; the account scope stays.
    void clear();

    void appendLog(const QString &level, const QString &text);
    void appendDiagnosticLog(const QString &level, const QString &text);
    // Empty (after trimming): no file is written.
    void setAccountScope(const QString &scope);
    QString accountScope() const { return m_accountScope; }
    // The log file of the current scope; empty without a scope.
    QString logFilePath() const;

    static QString formatTaskDuration(qint64 durationMs);
    // The Chinese name of a pipeline stage key; other texts come back as given.
    static QString stageDisplayName(const QString &stage);

    QTableWidget *taskTable() const;
    QProgressBar *progressBar() const { return m_progressBar; }
    QTextEdit *logEdit() const { return m_logEdit; }

    // Lines the pane keeps; the file keeps every line.
    static constexpr int MaximumPaneLines = 5000;

private:
    // stamp: local time as "yyyy-MM-dd HH:mm:ss".
    void writeLogFile(const QString &level, const QString &channel, const QString &text, const QString &stamp) const;
    QString normalisedState(const QString &text) const;

    EmptyStateTaskTable *m_table = nullptr;
    QProgressBar *m_progressBar = nullptr;
    QTextEdit *m_logEdit = nullptr;
    QString m_accountScope;
    mutable QString m_logPath;
    mutable QString m_logPathScope;
    QHash<QString, int> m_rows;
};
