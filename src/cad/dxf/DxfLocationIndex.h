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

// Entries by the key of an id (blanks trimmed, upper-cased): a key of up to
// 16 hex digits without a leading zero (nearly every handle) by its value
// in a DxfKeyTable, with no string hashed or compared; any other by name.
// The location index and the read-back's checked ids key alike through it.
template<typename Entry>
class DxfIdTable
{
public:
    explicit DxfIdTable(size_t expected = 0)
        : m_byValue(expected)
    {
    }

    void reserve(size_t expected) { m_byValue.reserve(expected); }
    // The entry of `key`; a new one (free) where there is none.
    Entry &slot(const QString &key);
    // The same for an id as the reader gives it (not yet keyed).
    Entry &slotOfRead(const QString &id);
    // The entry of `key`; null when there is none.
    const Entry *find(const QString &key) const;
    // The same for an id as the reader gives it (not yet keyed).
    const Entry *findRead(const QString &id) const;

private:
    DxfKeyTable<Entry> m_byValue;
    QHash<QString, Entry> m_byName;
};

// The text locations of a parse by id (blanks trimmed, upper-cased), each
// id's in index order. One entry per id and a chain through the rest: a
// list per id cost a text-dense write more than its copy. The bilingual
// writer and its layout share one index.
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
    template<typename> friend class DxfIdTable;

    // The value of a key of hex digits (upper case only, or also lower case
    // for an id whose key upper-cases it) without a leading zero.
    static bool valueOf(QStringView key, bool lowerCaseToo, quint64 *value);
    struct Chain
    {
        qint32 first = -1; // -1: a free slot
        qint32 last = -1;
        bool used() const { return first >= 0; }
    };
    // Appends location i to a chain.
    void add(Chain &chain, qsizetype i)
    {
        if (chain.first < 0)
            chain.first = qint32(i);
        else
            m_next[size_t(chain.last)] = i;
        chain.last = qint32(i);
    }

    DxfIdTable<Chain> m_chains;
    std::vector<qsizetype> m_next;
    bool m_aligned = false;
};

template<typename Entry>
Entry &DxfIdTable<Entry>::slot(const QString &key)
{
    quint64 value = 0;
    if (DxfLocationIndex::valueOf(key, false, &value))
        return m_byValue.slot(value);
    return m_byName[key];
}

template<typename Entry>
Entry &DxfIdTable<Entry>::slotOfRead(const QString &id)
{
    // An id of hex digits has the key of its upper-cased digits, whose
    // value this is: no key is made for it.
    quint64 value = 0;
    if (DxfLocationIndex::valueOf(id, true, &value))
        return m_byValue.slot(value);
    return slot(DxfLocationIndex::keyOf(id));
}

template<typename Entry>
const Entry *DxfIdTable<Entry>::find(const QString &key) const
{
    quint64 value = 0;
    if (DxfLocationIndex::valueOf(key, false, &value))
        return m_byValue.find(value);
    const auto found = m_byName.constFind(key);
    return found == m_byName.constEnd() ? nullptr : &*found;
}

template<typename Entry>
const Entry *DxfIdTable<Entry>::findRead(const QString &id) const
{
    quint64 value = 0;
    if (DxfLocationIndex::valueOf(id, true, &value))
        return m_byValue.find(value);
    return find(DxfLocationIndex::keyOf(id));
}
