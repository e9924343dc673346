#pragma once

#include <QList>
#include <QtGlobal>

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
// usual slot (code and value length below 4096, at or after the first slot)
// takes 8 bytes instead of 24. Any other slot switches the list to plain
// 24-byte entries.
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
    bool isEmpty() const { return m_words.isEmpty(); }
    DxfValueSlot at(qsizetype i) const;
    DxfValueSlot operator[](qsizetype i) const { return at(i); }
    DxfValueSlot first() const { return at(0); }
    DxfValueSlot last() const { return at(size() - 1); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    void reserve(qsizetype count) { m_words.reserve(count + 1); }
    void append(const DxfValueSlot &slot);
    void clear() { m_words.clear(); }

    bool operator==(const DxfGeometrySlots &other) const;
    bool operator!=(const DxfGeometrySlots &other) const { return !(*this == other); }

private:
    void widen();

    // Packed: the first slot's offset, then one word per slot (code,
    // length, offset after the first). Wide: wideMark, then three words
    // (code, offset, length) per slot.
    QList<quint64> m_words;
};

Q_DECLARE_TYPEINFO(DxfGeometrySlots, Q_RELOCATABLE_TYPE);
