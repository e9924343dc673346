/*
 * Keeps translation results by position, split into a text pool, a vector of small fixed entries
 * and a sparse hash of error messages. append() and set() both write the text themselves and leave
 * the rest to put(); at() joins the three stores again. Texts and entries must grow together,
 * because size() counts entries only and the range checks rely on it.
 */
#include "office/DocumentResultTable.h"

DocumentResultTable::DocumentResultTable(qsizetype count)
    : m_texts(qMax<qsizetype>(count, 0))
    , m_entries(size_t(qMax<qsizetype>(count, 0)))
{
}

DocumentResultTable::DocumentResultTable(const QList<TranslationResult> &results)
{
    reserve(results.size());
    for (const TranslationResult &result : results)
        append(result);
}

void DocumentResultTable::reserve(qsizetype count)
{
    m_texts.reserve(count);
    // A negative count cast to size_t would become huge, and the vector would throw, so it is
    // raised to 0.
    m_entries.reserve(size_t(qMax<qsizetype>(count, 0)));
}

void DocumentResultTable::put(Entry *entry, qsizetype position, const TranslationResult &result)
{
    entry->confidence = result.confidence;
    entry->success = result.success;
    // Origin and failure kind are cast back in at(), so their enum values must fit in 0 to 255.
    entry->origin = quint8(result.origin);
    entry->failureKind = quint8(result.failureKind);
    entry->protectedTokensLost = result.protectedTokensLost;
    // When set() replaces a failure with a result without messages, the old ones must go, or at()
    // would still report them.
    if (result.errorCode.isEmpty() && result.errorMessage.isEmpty())
        m_messages.remove(qint32(position));
    else
        m_messages.insert(qint32(position), Messages{result.errorCode, result.errorMessage});
}

void DocumentResultTable::append(const TranslationResult &result)
{
    // Taken before emplace_back(), which raises size() by one; the first result gets position 0.
    const qsizetype position = size();
    m_texts.append(result.translatedText);
    m_entries.emplace_back();
    put(&m_entries.back(), position, result);
}

void DocumentResultTable::set(qsizetype position, const TranslationResult &result)
{
    if (position < 0 || position >= size())
        return;
    m_texts.set(position, result.translatedText);
    put(&m_entries[size_t(position)], position, result);
}

DocumentResultTable::Entry DocumentResultTable::entry(qsizetype position) const
{
    // A default Entry has success 0, so success() is false out of range.
    return position >= 0 && position < size() ? m_entries[size_t(position)] : Entry();
}

TranslationResult DocumentResultTable::at(qsizetype position) const
{
    TranslationResult result;
    if (position < 0 || position >= size())
        return result;
    const Entry &e = m_entries[size_t(position)];
    result.translatedText = m_texts.text(position);
    result.confidence = e.confidence;
    result.success = e.success;
    result.origin = TranslationOrigin(e.origin);
    result.failureKind = TranslationFailureKind(e.failureKind);
    result.protectedTokensLost = e.protectedTokensLost;
    const auto messages = m_messages.constFind(qint32(position));
    if (messages != m_messages.cend()) {
        result.errorCode = messages->errorCode;
        result.errorMessage = messages->errorMessage;
    }
    return result;
}

bool DocumentResultTable::success(qsizetype position) const
{
    return entry(position).success;
}

TranslationOrigin DocumentResultTable::origin(qsizetype position) const
{
    return TranslationOrigin(entry(position).origin);
}

QString DocumentResultTable::translatedText(qsizetype position) const
{
    return m_texts.text(position);
}

QStringView DocumentResultTable::translatedView(qsizetype position) const
{
    return m_texts.view(position);
}

QString DocumentResultTable::errorMessage(qsizetype position) const
{
    // A position without a stored message yields an empty string.
    return m_messages.value(qint32(position)).errorMessage;
}
