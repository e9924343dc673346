#pragma once

#include "cad/dxf/ParseResult.h"

#include <QHash>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>

#include <bit>
#include <utility>
#include <vector>

// Entries by a 64-bit key in open addressing over one vector, at most half
// full: one probe for nearly every look-up, no node per entry, and no
// rehash while growing when it is sized once up front. An entry is free
// while `Entry::used()` is false; one that `slot` hands out as new must be
// made used before the next call.
template<typename Entry>
class DxfKeyTable
{
public:
    explicit DxfKeyTable(size_t expected = 0) { reserve(expected); }

    // Room for `expected` entries without growing.
    void reserve(size_t expected)
    {
        const size_t wanted = std::bit_ceil(2 * expected + 16);
        if (wanted > m_slots.size())
            rehash(wanted);
    }
    // The entry of `key`; a new one (free, `*added` true) where there is none.
    Entry &slot(quint64 key, bool *added = nullptr)
    {
        if (2 * (m_count + 1) > m_slots.size())
            rehash(2 * m_slots.size());
        Slot &slot = m_slots[probe(key)];
        const bool fresh = !slot.entry.used();
        if (fresh) {
            slot.key = key;
            ++m_count;
        }
        if (added)
            *added = fresh;
        return slot.entry;
    }
    const Entry *find(quint64 key) const
    {
        const Slot &slot = m_slots[probe(key)];
        return slot.entry.used() ? &slot.entry : nullptr;
    }
    size_t size() const { return m_count; }

private:
    struct Slot
    {
        quint64 key = 0;
        Entry entry;
    };
    // Handles and offsets count up: a multiplicative mix spreads neighbours apart.
    size_t probe(quint64 key) const
    {
        const size_t mask = m_slots.size() - 1;
        for (size_t at = size_t((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;; at = (at + 1) & mask) {
            const Slot &slot = m_slots[at];
            if (!slot.entry.used() || slot.key == key)
                return at;
        }
    }
    void rehash(size_t size)
    {
        std::vector<Slot> old(size);
        old.swap(m_slots);
        for (Slot &slot : old) {
            if (slot.entry.used())
                m_slots[probe(slot.key)] = std::move(slot);
        }
    }

    std::vector<Slot> m_slots;
    size_t m_count = 0;
};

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
    // The value of a key of hex digits (upper case only, or also lower case
    // for an id whose key upper-cases it) without a leading zero.
    static bool valueOf(QStringView key, bool lowerCaseToo, quint64 *value);

private:
    struct Chain
    {
        qint32 first = -1; // -1: a free slot
        qint32 last = -1;
        bool used() const { return first >= 0; }
    };
    // Appends location i to a chain (a Range or a Chain).
    template<typename Links> void add(Links &chain, qsizetype i)
    {
        if (chain.first < 0)
            chain.first = decltype(chain.first)(i);
        else
            m_next[size_t(chain.last)] = i;
        chain.last = decltype(chain.last)(i);
    }

    DxfKeyTable<Chain> m_byValue;
    QHash<QString, Range> m_byName;
    std::vector<qsizetype> m_next;
    bool m_aligned = false;
};
