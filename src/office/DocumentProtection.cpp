/*
 * Swaps the parts of a text that must survive translation for numbered tokens and puts them back
 * afterwards. protect cuts the control runs off both ends, replaces the found spans in order and
 * records every token with its span; restore needs that same record to check the answer and
 * rebuild the text. reviewProtectedFragments reuses protect and adds names and acronyms for later
 * checks, while repairContext describes a failed restore for a new request. Calls share nothing
 * except constant patterns.
 */
#include "office/DocumentProtection.h"

#include "office/DocumentTextPatterns_p.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpressionMatchIterator>
#include <QSet>

#include <algorithm>

using namespace DocumentTextPatterns;

namespace {

QString tokenFor(qsizetype number)
{
    return QStringLiteral("__ZWK_P%1__").arg(number);
}

// Surrogate pairs are joined first, since a letter outside the basic plane is no letter when its
// halves are tested alone.
bool holdsLetter(const QString &text)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (QChar::isHighSurrogate(p[i]) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            c = QChar::surrogateToUcs4(p[i], p[i + 1]);
            ++i;
        }
        if (QChar::isLetter(c))
            return true;
    }
    return false;
}

// Start of every non-overlapping occurrence, left to right (QString::count
// counts overlapping ones: "__ZWK_P0__ZWK_P0__" holds the token twice).
QList<qsizetype> occurrences(const QString &text, const QString &token)
{
    QList<qsizetype> found;
    for (qsizetype at = text.indexOf(token); at >= 0; at = text.indexOf(token, at + token.size()))
        found.append(at);
    return found;
}

} // namespace

ProtectedDocumentText DocumentProtection::protect(const QString &text, bool strictCodes)
{
    ProtectedDocumentText result;
    QString work = text;
    const QRegularExpressionMatch leading = leadingControl().match(searchable(work));
    if (leading.hasMatch()) {
        result.leadingControl = leading.captured(0);
        work.remove(0, leading.capturedLength(0));
    }
    // The trailing pattern runs on what is left after the leading cut, so one control run cannot
    // be taken at both ends.
    const QRegularExpressionMatch trailing = trailingControl().match(searchable(work));
    if (trailing.hasMatch()) {
        result.trailingControl = trailing.captured(0);
        work.truncate(trailing.capturedStart(0));
    }

    // A text that is one code as a whole becomes the single token 0, and the span search is
    // skipped.
    if (strictCodes && wholeCode().match(searchable(work)).hasMatch()) {
        result.text = tokenFor(0);
        result.replacements.append({result.text, work});
        result.fullyProtected = true;
        return result;
    }

    const QList<Span> found = spans(work, strictCodes ? SpanSet::Strict : SpanSet::Light);
    QString out;
    out.reserve(work.size());
    qsizetype last = 0;
    for (const Span &span : found) {
        // The number is the count of replacements so far, so tokens run 0, 1, 2 from left to
        // right. In "see X now" a span at 4 with length 1 gives "see __ZWK_P0__ now" and last
        // moves to 5. This relies on the spans being sorted and free of overlap.
        const QString token = tokenFor(result.replacements.size());
        out += QStringView(work).mid(last, span.start - last);
        out += token;
        result.replacements.append({token, work.mid(span.start, span.length)});
        last = span.start + span.length;
    }
    out += QStringView(work).mid(last);
    result.text = out;

    // Tokens contain letters themselves, so they have to go before the letter test; otherwise a
    // text with a token could not come out as fully protected.
    QString letters = out;
    for (auto it = result.replacements.crbegin(); it != result.replacements.crend(); ++it)
        letters.remove(it->token);
    result.fullyProtected = !holdsLetter(letters);
    return result;
}

RestoredDocumentText DocumentProtection::restore(const QString &translated, const ProtectedDocumentText &protectedText)
{
    RestoredDocumentText result;
    struct Placed
    {
        qsizetype at;
        qsizetype length;
        // Points into protectedText.replacements, which the caller keeps alive during the call.
        const QString *span;
    };
    QList<Placed> placed;
    qsizetype lastPosition = -1;
    for (const DocumentProtectionToken &replacement : protectedText.replacements) {
        const QList<qsizetype> found = occurrences(translated, replacement.token);
        if (found.size() == 1) {
            // The comparison is with the position found just before, not with the highest so far:
            // positions 20, 5, 12 give one violation, for the 5.
            if (found.first() <= lastPosition)
                result.violations.append(QStringLiteral("Protected document token order changed at %1").arg(replacement.token));
            lastPosition = found.first();
            placed.append({found.first(), replacement.token.size(), &replacement.span});
        } else {
            result.violations.append(QStringLiteral("Protected document token %1 occurred %2 times instead of once")
                                         .arg(replacement.token)
                                         .arg(found.size()));
        }
    }

    // Spans go in by position in one pass: a span that itself looks like a
    // token is neither replaced again nor taken for a token left over.
    QString body;
    QString outside; // the translation without the tokens put back
    if (placed.isEmpty()) {
        // Nothing to put back: the answer itself, shared, not a copy per text.
        body = translated;
        outside = translated;
    } else if (result.violations.isEmpty()) {
        std::sort(placed.begin(), placed.end(), [](const Placed &a, const Placed &b) { return a.at < b.at; });
        qsizetype last = 0;
        for (const Placed &p : std::as_const(placed)) {
            body += QStringView(translated).mid(last, p.at - last);
            outside += QStringView(translated).mid(last, p.at - last);
            // The space keeps the text before and after a token apart, so the two pieces cannot
            // join into something that reads as a leftover token.
            outside += QLatin1Char(' ');
            body += *p.span;
            last = p.at + p.length;
        }
        body += QStringView(translated).mid(last);
        outside += QStringView(translated).mid(last);
    } else {
        // With a violation no span is put back at all, so the caller sees the answer with its
        // tokens.
        body = translated;
        outside = translated;
    }
    result.text = protectedText.leadingControl.isEmpty() && protectedText.trailingControl.isEmpty()
        ? body
        : protectedText.leadingControl + body + protectedText.trailingControl;
    // Catches tokens that belong to no replacement, for example a number the translation made up.
    if (remainingToken().match(searchable(outside)).hasMatch())
        result.violations.append(QStringLiteral("Unresolved document protection token remains"));
    result.ok = result.violations.isEmpty();
    return result;
}

// Protected spans come first and may repeat, once per occurrence; the names and acronyms after
// them are added if not yet listed.
QStringList DocumentProtection::reviewProtectedFragments(const QString &text, bool strictCodes)
{
    QStringList fragments;
    for (const DocumentProtectionToken &replacement : protect(text, strictCodes).replacements)
        fragments.append(replacement.span);

    // Capture 1 is the name between the quotes, 2 to 64 characters long, without the legal form in
    // front.
    static const QRegularExpression companyName(
        QStringLiteral("(?:ООО|ОАО|ЗАО|ПАО|АО)\\s*[«“\"]([^»”\"]{2,64})[»”\"]"),
        QRegularExpression::UseUnicodePropertiesOption);
    // The lookarounds reject a part of a longer word, so five capitals in a row give no match.
    static const QRegularExpression acronym(QStringLiteral("(?<!\\p{L})\\p{Lu}{2,4}(?!\\p{L})"),
                                            QRegularExpression::UseUnicodePropertiesOption);

    // A set keeps long texts with thousands of acronyms linear.
    QSet<QString> listed(fragments.cbegin(), fragments.cend());
    auto add = [&](const QString &fragment) {
        if (listed.contains(fragment))
            return;
        listed.insert(fragment);
        fragments.append(fragment);
    };
    const QString searchText = searchable(text);
    QRegularExpressionMatchIterator names = companyName.globalMatch(searchText);
    while (names.hasNext()) {
        const QRegularExpressionMatch match = names.next();
        const QString name = text.mid(match.capturedStart(1), match.capturedLength(1));
        if (!name.isEmpty())
            add(name);
    }

    // Acronyms count from the first lowercase letter on, which leaves a heading written in
    // capitals alone. In "НДС и МРОТ" that letter is at 4, so НДС at 0 is passed over and МРОТ at
    // 6 is taken.
    qsizetype firstLower = -1;
    for (qsizetype i = 0; i < text.size() && firstLower < 0; ++i) {
        char32_t c = text.at(i).unicode();
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
        if (QChar::category(c) == QChar::Letter_Lowercase)
            firstLower = i;
    }
    if (firstLower >= 0) {
        QRegularExpressionMatchIterator acronyms = acronym.globalMatch(searchText, firstLower);
        while (acronyms.hasNext()) {
            const QRegularExpressionMatch match = acronyms.next();
            if (match.capturedStart(0) > firstLower)
                add(match.captured(0));
        }
    }
    return fragments;
}

QString DocumentProtection::repairContext(const QString &context, const QString &previousTranslation,
                                          const ProtectedDocumentText &protectedText, const QStringList &violations)
{
    QJsonObject root = repairContextRoot(context);
    QJsonArray tokens;
    for (const DocumentProtectionToken &replacement : protectedText.replacements)
        tokens.append(replacement.token);
    root.insert(QStringLiteral("protection_repair"),
                QJsonObject{{QStringLiteral("previous_translation"), previousTranslation},
                            {QStringLiteral("required_tokens"), tokens},
                            {QStringLiteral("violations"), QJsonArray::fromStringList(violations)},
                            {QStringLiteral("instruction"),
                             QStringLiteral("Return every required token exactly once; never invent, omit, duplicate, "
                                            "rename, reorder or translate a token.")}});
    return compactJson(root);
}

QString DocumentProtection::fingerprint()
{
    return QStringLiteral("document-protection-v7");
}
