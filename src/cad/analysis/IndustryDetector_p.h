#pragma once

// Internal to the industry detector and its tests.

#include "records/TranslationTypes.h"

#include <QList>
#include <QString>

namespace IndustrySampling {

// Distinct, whitespace-collapsed lines of at most 500 characters; at most 10000.
QList<QString> collectSamples(const QList<QString> &contentLines);
// Indexes into `samples`, ascending: evenly spaced ones plus the best scored,
// 160 at most.
QList<qsizetype> chooseIndexes(const QList<QString> &samples);
// The chosen samples that fit into 12000 characters, in content order.
QList<QString> contentSamples(const QList<QString> &contentLines);
int sampleScore(const QString &sample);
// The classification request for these samples.
TranslationRequest request(const QList<QString> &contentSamples, const QString &sourceKind,
                           const QString &sourceLanguage, const QString &budgetKey);

} // namespace IndustrySampling
