#pragma once

#include "cad/dxf/ParseResult.h"

#include <QHash>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>

#include <utility>
#include <vector>

// The text locations of a parse by id (blanks trimmed, upper-cased), each
// id's in index order. One entry per id and a chain through the rest: a
// list per id cost a text-dense write more than its copy. A handle of up to
// 16 hex digits without a leading zero (nearly every id) is keyed by its
// value in a table of its own, with no string hashed or compared; any other
// id by its key. The bilingual writer and its layout share one index.
class DxfLocationIndex
{
public:
    using Indices = QVarLengthArray<qsizetype, 4>;
    // The first and last location of a key; both -1 when there is none.
    struct Range
    {
        qsizetype first = -1;
        qsizetype last = -1;
    };

    explicit DxfLocationIndex(const ParseResult &parse);

    // `id` with blanks trimmed, upper-cased; ids already in that form (most
    // handles) are shared as they are, without a scan for case mappings.
    static QString keyOf(const QString &id);

    // Indices into parse.textLocations of `key` (trimmed, upper-cased).
    Indices indicesOf(const QString &key) const;
    bool contains(const QString &key) const { return rangeOf(key).first >= 0; }
    // The location of `i`'s id that follows `i`; -1 after the last.
    qsizetype next(qsizetype i) const { return m_next[size_t(i)]; }
    // The first location of `key`; -1 when there is none.
    qsizetype first(const QString &key) const { return rangeOf(key).first; }
    Range rangeOf(const QString &key) const;
    // Whether every text of the parse is the location of the same index
    // with the same id: then a key's last text is its last location.
    bool alignedWithTexts() const { return m_aligned; }

private:
    struct Slot
    {
        quint64 value = 0;
        qint32 first = -1; // -1: a free slot
        qint32 last = -1;
    };
    // The value of a key of hex digits (upper case only, or also lower case
    // for an id whose key upper-cases it) without a leading zero.
    static bool valueOf(QStringView key, bool lowerCaseToo, quint64 *value);
    Slot &slotOf(quint64 value);
    const Slot *findValue(quint64 value) const;
    // Appends location i to a chain (a Range or a Slot).
    template<typename Chain>
    void add(Chain &chain, qsizetype i)
    {
        if (chain.first < 0)
            chain.first = decltype(chain.first)(i);
        else
            m_next[size_t(chain.last)] = i;
        chain.last = decltype(chain.last)(i);
    }

    std::vector<Slot> m_slots; // open addressing, at most half full
    quint64 m_mask = 0;
    QHash<QString, Range> m_byName;
    std::vector<qsizetype> m_next;
    bool m_aligned = false;
};
