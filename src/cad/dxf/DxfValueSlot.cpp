/*
 * Keeps lists of group value slots as runs of 32-bit words inside vectors that several lists can
 * share. A run is either packed, a two-word base offset and then one word per slot, or wide, five
 * words per slot; at() decodes both. The pool's take() writes a finished run at the end of its
 * current store, while append() and reserve() go through ownTail(), which copies the run to a new
 * store unless the list alone holds a store that ends with it. One slot that does not fit packed
 * turns the whole list wide.
 */
#include "cad/dxf/DxfValueSlot.h"

namespace {

// Packed word: code (9 bits), value length (7 bits), offset from the base
// (16 bits). Codes, lengths and spans of geometry values are that small
// in nearly every text; a list with any other slot is wide.
constexpr int codeShift = 23;
constexpr int lengthShift = 16;
constexpr quint64 codeLimit = quint64(1) << 9;
constexpr quint64 lengthLimit = quint64(1) << 7;
constexpr quint64 deltaLimit = quint64(1) << 16;
constexpr quint32 baseWords = 2;
constexpr quint32 wideWords = 5;
// Words per shared store of a pool: about a thousand texts.
constexpr size_t poolStoreWords = 16384;

bool fitsPacked(const DxfValueSlot &slot, quint64 base)
{
    // An offset below the base is refused before the subtraction, which would otherwise wrap
    // around, so a slot lying before the first one makes its list wide.
    return slot.groupCode >= 0 && quint64(slot.groupCode) < codeLimit && slot.length >= 0
        && quint64(slot.length) < lengthLimit && slot.offset >= 0 && quint64(slot.offset) >= base
        && quint64(slot.offset) - base < deltaLimit;
}

quint32 packedWord(const DxfValueSlot &slot, quint64 base)
{
    // Code 10, length 5 and offset 1000 over base 990 give (10 << 23) | (5 << 16) | 10 = 84213770.
    // The fields cannot overlap as long as fitsPacked() held for the same base.
    return (quint32(slot.groupCode) << codeShift) | (quint32(slot.length) << lengthShift)
        | quint32(quint64(slot.offset) - base);
}

void appendBase(std::vector<quint32> &words, quint64 base)
{
    words.push_back(quint32(base));
    words.push_back(quint32(base >> 32));
}

void appendWide(std::vector<quint32> &words, const DxfValueSlot &slot)
{
    words.push_back(quint32(slot.groupCode));
    words.push_back(quint32(quint64(slot.offset)));
    words.push_back(quint32(quint64(slot.offset) >> 32));
    words.push_back(quint32(quint64(slot.length)));
    words.push_back(quint32(quint64(slot.length) >> 32));
}

quint64 wordPair(const quint32 *words)
{
    return quint64(words[0]) | (quint64(words[1]) << 32);
}

} // namespace

qsizetype DxfGeometrySlots::size() const
{
    // An empty list has no base words either, so the packed formula below must not run for it.
    if (m_length == 0)
        return 0;
    return isWide() ? qsizetype(m_length / wideWords) : qsizetype(m_length - baseWords);
}

DxfValueSlot DxfGeometrySlots::at(qsizetype i) const
{
    // Needs 0 <= i < size(): nothing is checked here, and an empty list may have no store at all.
    const quint32 *w = words();
    if (isWide()) {
        const quint32 *slot = w + wideWords * i;
        return DxfValueSlot{int(slot[0]), qint64(wordPair(slot + 1)), qint64(wordPair(slot + 3))};
    }
    const quint32 word = w[baseWords + i];
    return DxfValueSlot{int(word >> codeShift), qint64(wordPair(w) + (word & (deltaLimit - 1))),
                        qint64((word >> lengthShift) & (lengthLimit - 1))};
}

std::vector<quint32> &DxfGeometrySlots::ownTail(qsizetype extra)
{
    // Appending in place needs both a sole owner and a run that ends the store. With another
    // owner, a push could reallocate words being read elsewhere; with other words after the run,
    // the new ones would not adjoin it.
    if (!m_store || m_store.use_count() != 1 || m_begin + m_length != m_store->words.size()) {
        auto store = std::make_shared<Store>();
        store->words.reserve(size_t(m_length) + size_t(extra));
        if (m_length > 0)
            store->words.assign(words(), words() + m_length);
        m_store = std::move(store);
        m_begin = 0;
    }
    return m_store->words;
}

void DxfGeometrySlots::reserve(qsizetype count)
{
    if (count <= 0)
        return;
    std::vector<quint32> &words = ownTail(0);
    // count is room for further slots, on top of the present words; the base words are added for a
    // list that is still empty.
    words.reserve(size_t(m_begin) + size_t(m_length) + size_t(count) * (isWide() ? wideWords : 1) + baseWords);
}

void DxfGeometrySlots::clear()
{
    m_store.reset();
    m_begin = 0;
    m_length = 0;
    m_wideFlag = 0;
}

void DxfGeometrySlots::append(const DxfValueSlot &slot)
{
    if (m_length == 0) {
        m_wideFlag = 0;
        // The first slot becomes its own base. A negative offset is clamped to 0 for the base but
        // still fails fitsPacked(), so that list starts wide.
        if (fitsPacked(slot, quint64(qMax<qint64>(slot.offset, 0)))) {
            std::vector<quint32> &words = ownTail(baseWords + 1);
            appendBase(words, quint64(slot.offset));
            words.push_back(packedWord(slot, quint64(slot.offset)));
            m_length = baseWords + 1;
            return;
        }
        m_wideFlag = 1;
    } else if (!isWide()) {
        const quint64 base = wordPair(words());
        if (fitsPacked(slot, base)) {
            ownTail(1).push_back(packedWord(slot, base));
            m_length = m_length + 1;
            return;
        }
        widen();
    }
    appendWide(ownTail(wideWords), slot);
    m_length = m_length + wideWords;
}

void DxfGeometrySlots::widen()
{
    // Built apart from the old store, since at() still reads the packed words until the members
    // are switched. Three packed slots, 5 words, become 15, with room for the slot append() adds
    // next.
    auto store = std::make_shared<Store>();
    const qsizetype count = size();
    store->words.reserve(size_t(wideWords) * size_t(count + 1));
    for (qsizetype i = 0; i < count; ++i)
        appendWide(store->words, at(i));
    m_store = std::move(store);
    m_begin = 0;
    m_length = quint32(wideWords * count);
    m_wideFlag = 1;
}

bool DxfGeometrySlots::operator==(const DxfGeometrySlots &other) const
{
    if (size() != other.size())
        return false;
    for (qsizetype i = 0; i < size(); ++i) {
        const DxfValueSlot a = at(i);
        const DxfValueSlot b = other.at(i);
        if (a.groupCode != b.groupCode || a.offset != b.offset || a.length != b.length)
            return false;
    }
    return true;
}

DxfGeometrySlots DxfGeometrySlotPool::take(const DxfValueSlot *slots, qsizetype count)
{
    DxfGeometrySlots list;
    if (count <= 0)
        return list;
    const quint64 base = quint64(qMax<qint64>(slots[0].offset, 0));
    bool packed = true;
    for (qsizetype i = 0; i < count && packed; ++i)
        packed = fitsPacked(slots[i], base);
    const size_t needed = packed ? baseWords + size_t(count) : wideWords * size_t(count);
    // A store is never grown past its capacity: reallocation would move the words under lists
    // already handed out. The old store lives on through its lists, and a run larger than the
    // usual store gets one of its own size.
    if (!m_store || m_store->words.size() + needed > m_store->words.capacity()) {
        m_store = std::make_shared<DxfGeometrySlots::Store>();
        m_store->words.reserve(qMax(poolStoreWords, needed));
    }
    std::vector<quint32> &words = m_store->words;
    list.m_store = m_store;
    list.m_begin = quint32(words.size());
    if (packed) {
        appendBase(words, base);
        for (qsizetype i = 0; i < count; ++i)
            words.push_back(packedWord(slots[i], base));
    } else {
        for (qsizetype i = 0; i < count; ++i)
            appendWide(words, slots[i]);
        list.m_wideFlag = 1;
    }
    list.m_length = quint32(needed);
    return list;
}
