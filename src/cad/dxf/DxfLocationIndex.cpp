#include "cad/dxf/DxfLocationIndex.h"

DxfLocationIndex::DxfLocationIndex(const ParseResult &parse)
    : m_next(size_t(parse.textLocations.size()), -1)
{
    m_firstAndLast.reserve(parse.textLocations.size());
    for (qsizetype i = 0; i < parse.textLocations.size(); ++i) {
        // One hash lookup per location: a new key's range starts empty.
        Range &range = m_firstAndLast[keyOf(parse.textLocations.at(i).id)];
        if (range.first < 0)
            range.first = i;
        else
            m_next[size_t(range.last)] = i;
        range.last = i;
    }
}

qsizetype DxfLocationIndex::first(const QString &key) const
{
    const auto found = m_firstAndLast.constFind(key);
    return found == m_firstAndLast.constEnd() ? -1 : found->first;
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
    for (const QChar c : id) {
        const char16_t u = c.unicode();
        if (u >= 0x80 || (u >= u'a' && u <= u'z'))
            return id.trimmed().toUpper();
    }
    return id;
}
