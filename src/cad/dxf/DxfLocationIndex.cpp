#include "cad/dxf/DxfLocationIndex.h"

DxfLocationIndex::DxfLocationIndex(const ParseResult &parse)
    : m_next(size_t(parse.textLocations.size()), -1)
{
    m_firstAndLast.reserve(parse.textLocations.size());
    for (qsizetype i = 0; i < parse.textLocations.size(); ++i) {
        const QString key = parse.textLocations.at(i).id.trimmed().toUpper();
        const auto entry = m_firstAndLast.find(key);
        if (entry == m_firstAndLast.end()) {
            m_firstAndLast.insert(key, {i, i});
        } else {
            m_next[size_t(entry->second)] = i;
            entry->second = i;
        }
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
