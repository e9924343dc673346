#pragma once

#include "records/CorrectionTypes.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

class QSqlDatabase;

// A correction rule proposed from corrections the user keeps repeating.
struct CorrectionRuleSuggestion
{
    CorrectionRule rule;
    double confidence = 0.0; // min(0.5 + 0.1 x occurrences, 0.99)
    QString reason;
    int occurrences = 0;
};

struct CorrectionUserStats
{
    QString userId;
    int totalCorrections = 0;
    int distinctOriginals = 0;
    qint64 lastTimestamp = 0;
    QStringList topCategories; // up to 5, most frequent first
};

// Store of the corrections users make to machine translations. Any thread
// may call any operation; each thread works through its own connection,
// which is closed when the thread ends.
class LearnDB
{
public:
    // Empty path: "learning.sqlite" in the application data folder.
    explicit LearnDB(const QString &databasePath = QString());
    ~LearnDB();

    LearnDB(const LearnDB &) = delete;
    LearnDB &operator=(const LearnDB &) = delete;

    bool ensureSchema();
    QString connectionName() const;

    bool recordCorrection(const CorrectionRecord &record);
    QList<CorrectionRuleSuggestion> analyzePatterns(const QString &userId, int minOccurrences);
    QList<CorrectionRecord> getCorrections(const QString &userId, const QString &category = QString());
    CorrectionUserStats getUserStats(const QString &userId);
    bool deleteCorrection(const QString &id);
    void exportData(const QString &filePath);
    void importData(const QString &filePath);

    QString lastError() const;
    QString databasePath() const { return m_databasePath; }

private:
    void setError(const QString &text);
    // The calling thread's connection; opened by ensureSchema.
    QSqlDatabase connection() const;

    QString m_databasePath;
    const quint64 m_instance; // never reused, unlike the object's address
    mutable QMutex m_mutex;
    QString m_lastError;
};
