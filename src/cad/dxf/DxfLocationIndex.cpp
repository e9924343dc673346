/*
 * Finds the positions of text locations by id. The constructor adds them in parse order, and
 * indicesOf() walks from a chain's first position through m_next until a negative index. Ids that
 * repeat thus yield several positions.
 */
#include "cad/dxf/DxfLocationIndex.h"

DxfLocationIndex::DxfLocationIndex(const ParseResult &parse)
    : m_chains(size_t(parse.textLocations.size()))
    , m_next(size_t(parse.textLocations.size()), -1)
{
    const qsizetype count = parse.textLocations.size();
    m_aligned = parse.entities.size() == count;
    for (qsizetype i = 0; i < count; ++i) {
        const QString &id = parse.textLocations.at(i).id;
        // Once the counts differ, && skips entities.at(i), so a shorter entity list is not read
        // past its end.
        m_aligned = m_aligned && parse.entities.at(i).id == id;
        // One lookup per location: a new id's chain starts empty.
        add(m_chains.slotOfRead(id), i);
    }
}

bool DxfLocationIndex::valueOf(QStringView key, bool lowerCaseToo, quint64 *value)
{
    // Sixteen hex digits just fill 64 bits, so the shift below loses nothing. A leading zero is
    // refused: "0A" fails, "A" gives 10.
    const qsizetype size = key.size();
    if (size < 1 || size > 16 || (size > 1 && key.front() == u'0'))
        return false;
    quint64 v = 0;
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        int digit;
        if (u >= u'0' && u <= u'9')
            digit = u - u'0';
        else if (u >= u'A' && u <= u'F')
            digit = u - u'A' + 10;
        else if (lowerCaseToo && u >= u'a' && u <= u'f')
            digit = u - u'a' + 10;
        else
            return false;
        v = (v << 4) | quint64(digit);
    }
    *value = v;
    return true;
}

DxfLocationIndex::Range DxfLocationIndex::rangeOf(const QString &key) const
{
    const Chain *chain = m_chains.find(key);
    return chain ? Range{chain->first, chain->last} : Range{};
}

DxfLocationIndex::Indices DxfLocationIndex::indicesOf(const QString &key) const
{
    Indices indices;
    for (qsizetype i = first(key); i >= 0; i = m_next[size_t(i)])
        indices.append(i);
    return indices;
}

QString DxfLocationIndex::keyOf(const QString &id)
{
    if (id.isEmpty() || id.front().isSpace() || id.back().isSpace())
        return id.trimmed().toUpper();
    // ASCII without lowercase letters is already its own key and is returned as is; "2f" becomes
    // "2F".
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        if (u >= 0x80 || (u >= u'a' && u <= u'z'))
            return id.trimmed().toUpper();
    }
    return id;
}
