#pragma once

#include <QList>
#include <QtGlobal>

#include <memory>
#include <vector>

// Where one group value lies in the indexed DXF file: the value line
// without its terminator.
struct DxfValueSlot
{
    int groupCode = 0;
    qint64 offset = 0;
    qint64 length = 0;
};

Q_DECLARE_TYPEINFO(DxfValueSlot, Q_PRIMITIVE_TYPE);

using DxfValueSlots = QList<DxfValueSlot>;

// A text's geometry slots, read like a list of DxfValueSlot (by value).
// A text has about ten, a text-dense drawing hundreds of thousands: the
// usual slot (code below 512, value below 128 bytes, within 64 KiB of the
// first slot) takes one 32-bit word after a 64-bit base, and a parse keeps
// the words of many texts in one shared store (DxfGeometrySlotPool) rather
// than an allocation per text. Any other slot switches the list to five
// words per slot. Copies share the words; const use is safe from many
// threads, as for any Qt value.
class DxfGeometrySlots
{
public:
    class const_iterator
    {
    public:
        const_iterator(const DxfGeometrySlots *slots, qsizetype index)
            : m_slots(slots)
            , m_index(index)
        {
        }
        DxfValueSlot operator*() const { return m_slots->at(m_index); }
        const_iterator &operator++()
        {
            ++m_index;
            return *this;
        }
        bool operator==(const const_iterator &other) const { return m_index == other.m_index; }
        bool operator!=(const const_iterator &other) const { return m_index != other.m_index; }

    private:
        const DxfGeometrySlots *m_slots;
        qsizetype m_index;
    };

    qsizetype size() const;
    qsizetype count() const { return size(); }
    bool isEmpty() const { return m_length == 0; }
    DxfValueSlot at(qsizetype i) const;
    DxfValueSlot operator[](qsizetype i) const { return at(i); }
    DxfValueSlot first() const { return at(0); }
    DxfValueSlot last() const { return at(size() - 1); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    void reserve(qsizetype count);
    void append(const DxfValueSlot &slot);
    void clear();

    bool operator==(const DxfGeometrySlots &other) const;
    bool operator!=(const DxfGeometrySlots &other) const { return !(*this == other); }

    // The words of one or more lists; a list owns the words [begin, begin + length).
    struct Store
    {
        std::vector<quint32> words;
    };

private:
    friend class DxfGeometrySlotPool;

    const quint32 *words() const { return m_store->words.data() + m_begin; }
    bool isWide() const { return m_wideFlag != 0; }
    // Words this list may append to: its own store, ending with its words.
    std::vector<quint32> &ownTail(qsizetype extra);
    void widen();

    std::shared_ptr<Store> m_store;
    quint32 m_begin = 0;
    quint32 m_length : 31 = 0; // words, base included
    quint32 m_wideFlag : 1 = 0;
};

Q_DECLARE_TYPEINFO(DxfGeometrySlots, Q_RELOCATABLE_TYPE);

// Packs the geometry slots of many texts into shared stores: one allocation
// for about a thousand texts. Not thread-safe; the lists it made are.
class DxfGeometrySlotPool
{
public:
    DxfGeometrySlots take(const DxfValueSlot *slots, qsizetype count);

private:
    std::shared_ptr<DxfGeometrySlots::Store> m_store;
};
