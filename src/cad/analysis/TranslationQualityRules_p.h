#pragma once

// Internals of TranslationQualityRules shared with its tests and benchmark.
// Not an interface of the library.

#include <QString>
#include <QStringView>

namespace TranslationQualityRulesPrivate {

// Placeholder tokens and MTEXT codes removed, NFKC, white space simplified.
QString qualityText(QStringView text);

// The shortest unit length i (1 <= i <= size/2) such that `text` repeats its
// first i code units to the end (the last copy may be cut short) and the
// quality text of that unit has at least `minimumUnitLength` characters;
// 0 when there is none.
qsizetype repeatedUnitLength(QStringView text, qsizetype minimumUnitLength);

} // namespace TranslationQualityRulesPrivate
