#pragma once

#include "office/OoxmlTextPool.h"

#include "records/TranslationTypes.h"

#include <QHash>
#include <QList>
#include <QString>

#include <vector>

// The results of many texts by position: every translated text in one
// buffer, success, origin and confidence in 16 bytes, error code and
// message only where set. A list of TranslationResult held some 300 bytes a
// text beside it: with a quarter million distinct cells the answers and the
// records made from them weighed more than the part itself.
//
// Ids and source texts are not kept: the owner knows them (a request's id
// and text, a unit's key and text), and at() leaves them empty.
class DocumentResultTable
{
public:
    DocumentResultTable() = default;
    // `count` empty failed results.
    explicit DocumentResultTable(qsizetype count);
    DocumentResultTable(const QList<TranslationResult> &results);

    qsizetype size() const { return qsizetype(m_entries.size()); }
    void reserve(qsizetype count);
    void append(const TranslationResult &result);
    // Out of range: nothing.
    void set(qsizetype position, const TranslationResult &result);

    // Out of range: an empty failed result.
    TranslationResult at(qsizetype position) const;
    bool success(qsizetype position) const;
    TranslationOrigin origin(qsizetype position) const;
    QString translatedText(qsizetype position) const;
    // Valid until the table changes.
    QStringView translatedView(qsizetype position) const;
    QString errorMessage(qsizetype position) const;

private:
    struct Entry
    {
        double confidence = 0;
        quint8 success = 0;
        quint8 origin = 0;
        quint8 failureKind = 0;
        quint8 protectedTokensLost = 0;
    };
    struct Messages
    {
        QString errorCode;
        QString errorMessage;
    };
    void put(Entry *entry, qsizetype position, const TranslationResult &result);
    Entry entry(qsizetype position) const;

    OoxmlTextPool m_texts;
    std::vector<Entry> m_entries;
    QHash<qint32, Messages> m_messages; // only where one is set
};
