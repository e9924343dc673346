#pragma once

// Internal measures of the role classifier, shared with the fragment tests of
// this folder and with their tests. Not an API of the library.

#include "cad/analysis/CadTextRoleClassifier.h"

#include <QChar>
#include <QRegularExpression>
#include <QString>

namespace CadTextRoleRules {

// A pattern compiled up front, so the shared statics are only read afterwards.
inline QRegularExpression compiledPattern(
    const QString &pattern, QRegularExpression::PatternOptions options = {})
{
    QRegularExpression re(pattern, options);
    re.optimize();
    return re;
}

// An ASCII letter, or a code unit at or above 128 that Unicode calls a letter.
inline bool isLetterUnit(QChar unit)
{
    const char16_t u = unit.unicode();
    if (u < 128)
        return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
    return unit.isLetter();
}

int letterCount(const QString &text);

// NFKC, upper-cased, everything but letters and digits removed:
// 'Dwg. No.' -> "DWGNO".
QString titleLabelKey(const QString &text);

struct TitleFieldRow
{
    CadTextRole valueRole = CadTextRole::Unknown;
    QString field;
    bool identifierValued = false;
};

// The title-block row a label text names, or null.
const TitleFieldRow *titleFieldRow(const QString &text);

// Layer, block, insert block, layout and style names, upper-cased, blank-joined.
QString roleContext(const TextEntity &entity);

// A key equal for two texts exactly when QString::compare(..., Qt::CaseInsensitive)
// calls them equal (the same per-code-point simple case folding); for bucketing.
QString caseInsensitiveKey(const QString &text);

// A property read as a string; missing reads as empty.
QString propertyString(const TextEntity &entity, const QString &name);

} // namespace CadTextRoleRules
