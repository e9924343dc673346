#pragma once

#include "cad/dxf/ParseResult.h"

#include <QHash>
#include <QString>
#include <QVarLengthArray>

#include <utility>
#include <vector>

// The text locations of a parse by id (blanks trimmed, upper-cased), each
// id's in index order. One hash entry per id and a chain through the rest:
// a list per id cost a text-dense write more than its copy.
class DxfLocationIndex
{
public:
    using Indices = QVarLengthArray<qsizetype, 4>;

    explicit DxfLocationIndex(const ParseResult &parse);

    // `id` with blanks trimmed, upper-cased; ids already in that form (most
    // handles) are shared as they are, without a scan for case mappings.
    static QString keyOf(const QString &id);

    // Indices into parse.textLocations of `key` (trimmed, upper-cased).
    Indices indicesOf(const QString &key) const;
    bool contains(const QString &key) const { return m_firstAndLast.contains(key); }
    // The location of `i`'s id that follows `i`; -1 after the last.
    qsizetype next(qsizetype i) const { return m_next[size_t(i)]; }
    // The first location of `key`; -1 when there is none.
    qsizetype first(const QString &key) const;

private:
    struct Range
    {
        qsizetype first = -1;
        qsizetype last = -1;
    };
    QHash<QString, Range> m_firstAndLast;
    std::vector<qsizetype> m_next;
};
