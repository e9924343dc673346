#pragma once

#include <QString>
#include <QStringList>

struct TextEntity;

struct ConfidenceEvaluation
{
    double score = 0.0; // in [0, 1]
    QStringList issues; // in the order the checks found them
};

// Scores a machine translation of a drawing text with cheap local checks.
// Shared by concurrent tasks; evaluation only reads.
class ConfidenceEvaluator
{
public:
    void setThreshold(double threshold); // clamped to [0, 1]; NaN becomes 0
    double getThreshold() const;

    ConfidenceEvaluation evaluate(const TextEntity &sourceEntity, const QString &translation,
                                  const QString &unused) const;

    // Each returns a sub-score in [0, 1] and appends at most one issue.
    static double checkTerminology(const QString &source, const QString &translation, QStringList *issues);
    static double checkFormatIntegrity(const QString &source, const QString &translation, QStringList *issues);
    static double checkLengthChange(const QString &source, const QString &translation, QStringList *issues);
    static double checkSpecialChars(const QString &translation, QStringList *issues);

private:
    double threshold = 0.6;
};
