#pragma once

#include <QString>
#include <QStringView>

#include <vector>

// Many short texts by position, in one buffer: a QString each cost some 50
// bytes beside its characters, more than a part of tiny paragraphs.
class OoxmlTextPool
{
public:
    explicit OoxmlTextPool(qsizetype count = 0);
    qsizetype size() const { return qsizetype(m_starts.size()); }
    // A further position, with its text.
    void append(QStringView text);
    void reserveCharacters(qsizetype count) { m_characters.reserve(count); }
    // Setting a position again leaves its earlier characters unused.
    void set(qsizetype position, QStringView text);
    bool has(qsizetype position) const
    {
        return position >= 0 && position < size() && m_starts[size_t(position)] >= 0;
    }
    // A copy; empty when the position has no text.
    QString text(qsizetype position) const;
    // The same without a copy, valid until the pool changes.
    QStringView view(qsizetype position) const;
    void reserve(qsizetype count)
    {
        m_starts.reserve(size_t(count));
        m_lengths.reserve(size_t(count));
    }

private:
    QString m_characters;
    std::vector<qint64> m_starts; // -1: no text
    std::vector<qint32> m_lengths;
};
