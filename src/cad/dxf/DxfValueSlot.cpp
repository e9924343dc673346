#include "cad/dxf/DxfValueSlot.h"

namespace {

constexpr quint64 wideMark = quint64(1) << 63;
constexpr int deltaBits = 40;
constexpr int lengthBits = 12;
constexpr quint64 deltaLimit = quint64(1) << deltaBits;
constexpr quint64 fieldLimit = quint64(1) << lengthBits; // code and length

bool isWide(const QList<quint64> &words)
{
    return !words.isEmpty() && (words.first() & wideMark);
}

} // namespace

qsizetype DxfGeometrySlots::size() const
{
    if (m_words.isEmpty())
        return 0;
    return isWide(m_words) ? (m_words.size() - 1) / 3 : m_words.size() - 1;
}

DxfValueSlot DxfGeometrySlots::at(qsizetype i) const
{
    if (isWide(m_words)) {
        const qsizetype k = 1 + 3 * i;
        return DxfValueSlot{int(qint64(m_words.at(k))), qint64(m_words.at(k + 1)), qint64(m_words.at(k + 2))};
    }
    const quint64 word = m_words.at(i + 1);
    return DxfValueSlot{int(word >> (deltaBits + lengthBits)), qint64(m_words.first() + (word & (deltaLimit - 1))),
                        qint64((word >> deltaBits) & (fieldLimit - 1))};
}

void DxfGeometrySlots::append(const DxfValueSlot &slot)
{
    if (m_words.isEmpty()) {
        if (slot.offset >= 0 && quint64(slot.offset) < wideMark)
            m_words.append(quint64(slot.offset));
        else
            m_words.append(wideMark);
    }
    if (!isWide(m_words)) {
        const quint64 base = m_words.first();
        const bool fits = slot.groupCode >= 0 && quint64(slot.groupCode) < fieldLimit && slot.length >= 0
            && quint64(slot.length) < fieldLimit && slot.offset >= 0 && quint64(slot.offset) >= base
            && quint64(slot.offset) - base < deltaLimit;
        if (fits) {
            m_words.append((quint64(slot.groupCode) << (deltaBits + lengthBits))
                           | (quint64(slot.length) << deltaBits) | (quint64(slot.offset) - base));
            return;
        }
        widen();
    }
    m_words.append(quint64(qint64(slot.groupCode)));
    m_words.append(quint64(slot.offset));
    m_words.append(quint64(slot.length));
}

void DxfGeometrySlots::widen()
{
    QList<quint64> wide;
    const qsizetype count = size();
    wide.reserve(1 + 3 * (count + 1));
    wide.append(wideMark);
    for (qsizetype i = 0; i < count; ++i) {
        const DxfValueSlot slot = at(i);
        wide.append(quint64(qint64(slot.groupCode)));
        wide.append(quint64(slot.offset));
        wide.append(quint64(slot.length));
    }
    m_words = std::move(wide);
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
