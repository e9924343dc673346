/*
 * Turns MTEXT into plain text and checks the plain text that comes back as a translation.
 * projectMText() does the work in one pass, either resolving the codes to what they show or, with
 * keepCodes, copying those that KeptCodeScanner recognises. isSafePlainTranslation() blanks out
 * codes by the same scanner before it looks for formatting, so a code the projection kept is also
 * accepted in the translation. restoreSpecialCodes() goes the other way for three symbols, back to
 * the spelling of the source.
 */
#include "cad/dxf/MTextPlainTextProjection.h"

#include "records/TextEntity.h"

#include <QRegularExpression>

#include <utility>

bool MTextPlainTextProjection::hasInlineFormatting(const QString &text)
{
    // The pattern does not follow escapes: in an escaped backslash followed by P, the second
    // backslash and the P match. A line break code counts as formatting, while an escaped
    // character or a hard blank alone does not.
    static const QRegularExpression formatCode(QStringLiteral("\\\\[AaCcFfHhLlOoKkPpQqSsTtWwXx]"));
    if (text.contains(QLatin1Char('{')) || text.contains(QLatin1Char('}')))
        return true;
    if (text.contains(QLatin1String("%%c"), Qt::CaseInsensitive) || text.contains(QLatin1String("%%d"), Qt::CaseInsensitive)
        || text.contains(QLatin1String("%%p"), Qt::CaseInsensitive))
        return true;
    return text.contains(QLatin1Char('\\')) && formatCode.match(text).hasMatch();
}

bool MTextPlainTextProjection::requiresPlainTextRewrite(const TextEntity &entity)
{
    const QString type = entity.properties.value(QStringLiteral("entityType")).toString();
    return type.compare(QLatin1String("MTEXT"), Qt::CaseInsensitive) == 0 && hasInlineFormatting(entity.text);
}

namespace {

bool isArgumentCode(QChar code)
{
    // These codes run up to the next semicolon. Case matters: lower-case p takes an argument,
    // while upper-case P is a line break and is missing here.
    static const QString argumentCodes = QStringLiteral("ACFHQSTWacfhpqtw");
    return argumentCodes.contains(code);
}

bool isToggleCode(QChar code)
{
    static const QString toggleCodes = QStringLiteral("KLOXklox");
    return toggleCodes.contains(code);
}

// A caret code: a control character as DXF writes it (^J a line break, ^I a
// tab), or "^ " for the caret itself.
bool isCaretCode(const QString &text, qsizetype i)
{
    if (text.at(i) != QLatin1Char('^') || i + 1 >= text.size())
        return false;
    const char16_t c = text.at(i + 1).unicode();
    return (c >= u'@' && c <= u'_') || c == u' ';
}

// Finds the kept codes of one text. Remembers its searches for ";" and for
// a field's end, so that many codes without an end cost one scan, not one
// each (a value may hold megabytes).
class KeptCodeScanner
{
public:
    explicit KeptCodeScanner(const QString &text)
        : m_text(text)
    {
    }

    // Length of the code at i that a translation carries as it stands, or 0:
    // what the value means would change if it were re-spelt or dropped.
    qsizetype keptLength(qsizetype i)
    {
        const QString &text = m_text;
        const qsizetype n = text.size();
        const QChar c = text.at(i);
        if (c == QLatin1Char('%')) {
            // A field is tried first and kept whole, nested fields included. One without an end
            // gives no length, and its characters are then treated as ordinary text.
            if (const qsizetype end = fieldEnd(i); end > 0)
                return end - i;
            if (i + 2 < n && text.at(i + 1) == QLatin1Char('%')) {
                const QChar code = text.at(i + 2).toLower();
                if (code == QLatin1Char('c') || code == QLatin1Char('d') || code == QLatin1Char('p'))
                    return 3;
            }
            return 0;
        }
        if (c == QLatin1Char('{')) {
            // A group holding just stacks and their formatting is kept as one piece. For other
            // groups the result is 0, and the caller goes on with the text inside.
            const qsizetype end = stackGroupEnd(i);
            return end > 0 ? end - i : 0;
        }
        if (c == QLatin1Char('\\') && i + 1 < n) {
            const QChar next = text.at(i + 1);
            // An escaped character stays escaped: the value is MTEXT again.
            if (next == QLatin1Char('X') || next == QLatin1Char('\\') || next == QLatin1Char('{')
                || next == QLatin1Char('}'))
                return 2;
            const qsizetype end = stackEnd(i);
            return end > 0 ? end - i : 0;
        }
        return isCaretCode(text, i) ? 2 : 0;
    }

private:
    // A reference, so the text must outlive the scanner and stay unchanged, or the remembered
    // positions would be wrong.
    const QString &m_text;
    qsizetype m_semicolonFrom = -1; // the last search for ";" started here
    qsizetype m_semicolon = -1;     // and found it here (-1: none)
    qsizetype m_noFieldEndFrom = -1; // no ">%" follows this position

    qsizetype semicolonFrom(qsizetype p)
    {
        // The remembered answer holds for positions from the start of that search up to the
        // semicolon found, or to the end of the text if there was none. After a search from 5 that
        // found 20, a query at 12 is answered at once and one at 21 searches again.
        if (m_semicolonFrom >= 0 && p >= m_semicolonFrom && (m_semicolon < 0 || p <= m_semicolon))
            return m_semicolon;
        m_semicolonFrom = p;
        m_semicolon = m_text.indexOf(QLatin1Char(';'), p);
        return m_semicolon;
    }

    // End of the field "%<\...>%" that starts at i (fields nest), or -1.
    qsizetype fieldEnd(qsizetype i)
    {
        const QString &text = m_text;
        const qsizetype n = text.size();
        if (i + 2 >= n || text.at(i + 1) != QLatin1Char('<') || text.at(i + 2) != QLatin1Char('\\'))
            return -1;
        if (m_noFieldEndFrom >= 0 && i >= m_noFieldEndFrom)
            return -1;
        int depth = 0;
        qsizetype lastClose = i;
        for (qsizetype j = i; j + 1 < n;) {
            if (text.at(j) == QLatin1Char('%') && text.at(j + 1) == QLatin1Char('<')) {
                ++depth;
                j += 2;
            } else if (text.at(j) == QLatin1Char('>') && text.at(j + 1) == QLatin1Char('%')) {
                // Both characters are consumed together, so the percent sign that closes a field
                // cannot also open the next one.
                j += 2;
                lastClose = j;
                if (--depth == 0)
                    return j;
            } else {
                ++j;
            }
        }
        // The scan saw no end mark after lastClose, so a field starting there or later cannot end.
        // One starting earlier still may: in "%<\a %<\b>%" the outer field fails with lastClose =
        // 11, but the inner one at 5 is scanned again and ends at 11.
        m_noFieldEndFrom = lastClose;
        return -1;
    }

    // End of the stack "\S...;" at i, or -1.
    qsizetype stackEnd(qsizetype i)
    {
        if (i + 1 >= m_text.size() || m_text.at(i) != QLatin1Char('\\') || m_text.at(i + 1) != QLatin1Char('S'))
            return -1;
        // The first semicolon ends the stack. The search starts after the code letter, so a stack
        // with no content is found too.
        const qsizetype semicolon = semicolonFrom(i + 2);
        return semicolon < 0 ? -1 : semicolon + 1;
    }

    // End of the group "{...}" at i when it shows nothing but its stacks (as
    // "{\H0.7x;\S1#2;}" sizes a fraction), or -1.
    qsizetype stackGroupEnd(qsizetype i)
    {
        const QString &text = m_text;
        const qsizetype n = text.size();
        bool stacked = false;
        for (qsizetype j = i + 1; j < n;) {
            const QChar c = text.at(j);
            if (c == QLatin1Char('}'))
                return stacked ? j + 1 : -1;
            // A visible character or a nested brace outside the stacks disqualifies the group:
            // "{\H0.7x;\S1#2;}" is kept with length 15, "{\H0.7x;1/2}" is not kept.
            if (c != QLatin1Char('\\') || j + 1 >= n)
                return -1;
            const QChar code = text.at(j + 1);
            if (code == QLatin1Char('S')) {
                const qsizetype end = stackEnd(j);
                if (end < 0)
                    return -1;
                stacked = true;
                j = end;
            } else if (isArgumentCode(code)) {
                const qsizetype semicolon = semicolonFrom(j + 2);
                if (semicolon < 0)
                    return -1;
                j = semicolon + 1;
            } else if (isToggleCode(code)) {
                j += 2;
            } else {
                return -1;
            }
        }
        return -1;
    }
};

// With keepCodes "{\fArial;A}\P%%c5" gives "A", a line break and "%%c5"; without it the last part
// reads "Ø5". Kept codes are tested before everything else, so the branches further down see just
// what the scanner declined.
QString projectMText(const QString &text, bool keepCodes)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    // The next ";" from the last search on (n: none), so that codes without
    // one do not each rescan the rest of the text.
    qsizetype semicolon = -1;
    KeptCodeScanner kept(text);
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        if (keepCodes) {
            if (const qsizetype length = kept.keptLength(i); length > 0) {
                out.append(QStringView(text).mid(i, length));
                i += length;
                continue;
            }
        }
        if (c == QLatin1Char('%') && i + 2 < n && text.at(i + 1) == QLatin1Char('%')) {
            const QChar code = text.at(i + 2).toLower();
            if (code == QLatin1Char('p') || code == QLatin1Char('d') || code == QLatin1Char('c')) {
                out.append(code == QLatin1Char('p') ? QChar(0x00B1) : code == QLatin1Char('d') ? QChar(0x00B0) : QChar(0x00D8));
                i += 3;
            } else {
                // Moves on by one character, not two, so that "%%%c" gives a percent sign and then
                // the diameter sign from the remaining "%%c".
                out.append(c);
                i += 1;
            }
            continue;
        }
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= n) {
                out.append(c);
                ++i;
                continue;
            }
            const QChar code = text.at(i + 1);
            if (isArgumentCode(code)) {
                // i + 2 is at most n here, so once a search has found nothing and set n, this test
                // stays false and the rest is not searched again.
                if (semicolon < i + 2) {
                    semicolon = text.indexOf(QLatin1Char(';'), i + 2);
                    if (semicolon < 0)
                        semicolon = n;
                }
                const qsizetype end = semicolon;
                // Without a semicolon there is no telling where the argument ends, so the two
                // characters are put out as they stand and the text after them is preserved.
                if (end == n) {
                    out.append(c);
                    out.append(code);
                    i += 2;
                    continue;
                }
                // A complete stack gets here only without keepCodes. Both separators are shown as
                // a slash: "\S1#2;" and "\S1^2;" give "1/2". For the other argument codes nothing
                // is put out.
                if (code == QLatin1Char('S')) {
                    QString fraction = text.mid(i + 2, end - i - 2);
                    fraction.replace(QLatin1Char('#'), QLatin1Char('/'));
                    fraction.replace(QLatin1Char('^'), QLatin1Char('/'));
                    out.append(fraction);
                }
                i = end + 1;
            } else if (isToggleCode(code)) {
                i += 2;
            } else if (code == QLatin1Char('P')) {
                out.append(QLatin1Char('\n'));
                i += 2;
            } else if (code == QLatin1Char('\\') || code == QLatin1Char('{') || code == QLatin1Char('}')) {
                out.append(code);
                i += 2;
            } else if (code == QLatin1Char('~')) {
                out.append(QLatin1Char(' '));
                i += 2;
            } else {
                // An unknown code is passed through with its backslash, so nothing is lost
                // silently.
                out.append(c);
                out.append(code);
                i += 2;
            }
            continue;
        }
        // Only the caret form of a line break is resolved for the visible text; other caret codes
        // stay as written. With keepCodes the scanner has already copied this one.
        if (c == QLatin1Char('^') && i + 1 < n && text.at(i + 1) == QLatin1Char('J')) {
            out.append(QLatin1Char('\n'));
            i += 2;
            continue;
        }
        // Grouping braces show nothing and are dropped. Escaped braces never arrive here, since
        // the backslash branch consumes both characters.
        if (c == QLatin1Char('{') || c == QLatin1Char('}')) {
            ++i;
            continue;
        }
        out.append(c);
        ++i;
    }
    return out;
}

// The text with a blank for each kept code (escaped characters among them).
QString withoutKeptCodes(const QString &text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    KeptCodeScanner kept(text);
    for (qsizetype i = 0; i < n;) {
        if (const qsizetype length = kept.keptLength(i); length > 0) {
            // A blank rather than nothing, so that the characters on either side do not join into
            // a new code: a percent sign, an escaped backslash and "%c" would otherwise turn into
            // "%%c".
            out.append(QLatin1Char(' '));
            i += length;
        } else {
            out.append(text.at(i++));
        }
    }
    return out;
}

} // namespace

QString MTextPlainTextProjection::visibleText(const QString &text)
{
    return projectMText(text, false);
}

QString MTextPlainTextProjection::translatableText(const QString &text)
{
    return projectMText(text, true);
}

bool MTextPlainTextProjection::isSafePlainTranslation(const QString &text)
{
    // "%%c5" passes because its code is blanked first; "{5}" and "\Pa" fail, since a grouping
    // brace and a line break code are not kept codes. Text that is just whitespace fails too.
    return !text.trimmed().isEmpty() && !hasInlineFormatting(withoutKeptCodes(text));
}

QString MTextPlainTextProjection::semanticFingerprint()
{
    return QStringLiteral("cad-mtext-plain-projection-v2");
}

bool MTextPlainTextProjection::leavesUnchanged(const TextEntity &source, const QString &translation)
{
    // For formatted MTEXT, a translation that merely repeats either projection of the source
    // counts as unchanged as well; for other entities it must equal the source text exactly.
    return translation == source.text
        || (requiresPlainTextRewrite(source)
            && (translation == translatableText(source.text) || translation == visibleText(source.text)));
}

QString MTextPlainTextProjection::restoreSpecialCodes(const QString &translation, const QString &source)
{
    if (!source.contains(QLatin1String("%%")))
        return translation;
    QString out = translation;
    for (const auto &[letter, shown] : {std::pair{u'c', QChar(0x00D8)}, std::pair{u'd', QChar(0x00B0)},
                                         std::pair{u'p', QChar(0x00B1)}}) {
        // A symbol that the source also contains as a plain character is left alone, since the
        // translation does not tell which of the two spellings it came from.
        if (!out.contains(shown) || source.contains(shown))
            continue;
        qsizetype at = -1;
        // Steps by one character, so that overlapping percent signs are not missed: in "%%%c" the
        // match at 0 is followed by a third percent sign, and the one at 1 is the code.
        for (qsizetype i = source.indexOf(QLatin1String("%%")); i >= 0 && i + 2 < source.size();
             i = source.indexOf(QLatin1String("%%"), i + 1)) {
            if (source.at(i + 2).toLower() == QChar(letter)) {
                at = i;
                break;
            }
        }
        if (at >= 0)
            out.replace(shown, source.mid(at, 3));
    }
    return out;
}
