/*
 * Assembles the regular expressions that mark protected stretches of Office text and searches with
 * them. Pattern sources are put together from templates, compiled once into a single Patterns
 * object on first use and handed out by reference. spans() gives the same matches as
 * referenceSpans() at less cost: viableStarts() lists the positions where a costly branch may
 * begin, the full pattern is tried anchored there, and a cheap variant without those branches
 * covers the rest. Both searches run over searchable(), whose result has the length of the
 * original, so spans index the original text directly. The two JSON helpers at the end do not
 * touch the patterns.
 */
#include "office/DocumentTextPatterns_p.h"

#include <QJsonDocument>
#include <QRegularExpressionMatchIterator>

#include <vector>

namespace DocumentTextPatterns {

namespace {

// A letter-and-digit token with separators, holding a Cyrillic letter and a digit.
const QString cyrillicCode = QStringLiteral(
    R"((?<![\p{L}\p{N}])(?=[\p{L}\p{N}._/+:*\-]*\p{Cyrillic})(?=[\p{L}\p{N}._/+:*\-]*\d)[\p{L}\p{N}]+(?:[._/+:*\-][\p{L}\p{N}]+)+(?![\p{L}\p{N}]))");

// Straight, curly or guillemet quotes on one line around three upper-case
// letters in a row and a '-', '_' or '/'.
const QString quotedIdentifier = QStringLiteral(
    R"((?:"(?=[^"\r\n]*\p{Lu}{3,})(?=[^"\r\n]*[-_/])[^"\r\n]+"|“(?=[^”\r\n]*\p{Lu}{3,})(?=[^”\r\n]*[-_/])[^”\r\n]+”|«(?=[^»\r\n]*\p{Lu}{3,})(?=[^»\r\n]*[-_/])[^»\r\n]+»))");

// %1 takes the Cyrillic code branch or a branch that never matches, %2 the quoted identifier. The
// group does not capture, so it can be dropped into larger patterns as one alternative.
const QString technicalTemplate = QStringLiteral("(?:%1|%2)");

// Anchored at both ends, so the whole text must be one code, with blanks around it allowed. At
// least one separator is required: "GB/T 1234-5" matches as prefix, "1234" and "-5", while "ABC"
// does not. No digit is required, so "and/or" matches as well.
const QString wholeCodeTemplate = QStringLiteral(
    R"(^\s*(?:N\s*/\s*A|(?:(?:GB(?:/T)?|ISO|IEC|DIN|ASTM|EN|JIS|JB(?:/T)?|HG(?:/T)?)\s*)?[A-Za-z0-9]+(?:[._/+*\x{00d7}:\-][A-Za-z0-9]+)+|%1)\s*$)");

// Alternatives are tried in this order at a position, so an earlier one wins over a longer later
// one. The standard-number branch stands before the letter-and-digit branch because it may cross a
// space: "GB/T 5782" is one span. The branch for numbered placeholders is spelled "%[1-9]", so
// replacing the literal %1 cannot hit it.
const QString strictTemplate = QStringLiteral(
    R"(([\r\n\t]+|https?://[^\s<>]+|www\.[^\s<>]+|[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}|\$\{[^{}]+\}|\{\{[^{}]+\}\}|%[1-9][0-9]*|__[^\s]+__|%1|\b(?:GB(?:/T)?|ISO|IEC|DIN|ASTM|EN|JIS|JB(?:/T)?|HG(?:/T)?)\s*[A-Za-z0-9][A-Za-z0-9._/+:\-]*|\b(?=[A-Za-z0-9._/+*\x{00d7}\-]*[A-Za-z])(?=[A-Za-z0-9._/+*\x{00d7}\-]*[0-9])[A-Za-z0-9][A-Za-z0-9._/+*\x{00d7}\-]*\b|(?:[A-Za-z]:[\\/](?:[^\s\\/]+[\\/])*[^\s\\/]+|\\\\[^\s\\/]+[\\/][^\s\\/]+(?:[\\/][^\s\\/]+)*|/(?:[A-Za-z0-9._-]+/)+[A-Za-z0-9._-]+)))");

// The strict alternatives without the technical, standard-number and letter-and-digit ones: a code
// such as "AB-12" gets no span here, while links, mail addresses, placeholders, control runs and
// paths still do. The shared branches are a second copy, so a change to one belongs in both.
const QString lightSource = QStringLiteral(
    R"(([\r\n\t]+|https?://[^\s<>]+|www\.[^\s<>]+|[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}|\$\{[^{}]+\}|\{\{[^{}]+\}\}|%[1-9][0-9]*|__[^\s]+__|(?:[A-Za-z]:[\\/](?:[^\s\\/]+[\\/])*[^\s\\/]+|\\\\[^\s\\/]+[\\/][^\s\\/]+(?:[\\/][^\s\\/]+)*|/(?:[A-Za-z0-9._-]+/)+[A-Za-z0-9._-]+)))");

// The letter-and-digit branch of the strict pattern, as written there.
const QString letterDigitBranch = QStringLiteral(
    R"(\b(?=[A-Za-z0-9._/+*\x{00d7}\-]*[A-Za-z])(?=[A-Za-z0-9._/+*\x{00d7}\-]*[0-9])[A-Za-z0-9][A-Za-z0-9._/+*\x{00d7}\-]*\b)");

// An empty negative look-ahead fails at every position. Putting it in place of a branch switches
// that branch off and leaves the order of the others as it was.
const QString never = QStringLiteral("(?!)");

// Works on a copy because replace() edits in place. The inserted Cyrillic source contains no %2,
// so the second replacement finds just the template's own mark.
QString technicalOf(const QString &cyrillic)
{
    return QString(technicalTemplate).replace(QLatin1String("%1"), cyrillic).replace(QLatin1String("%2"), quotedIdentifier);
}

// Fills in the technical part, then swaps the letter-and-digit branch for the given one. Passing
// letterDigitBranch itself gives the full pattern, passing never gives the cheap one.
QString strictOf(const QString &technical, const QString &letterDigit)
{
    QString pattern = strictTemplate;
    pattern.replace(QLatin1String("%1"), technical);
    // The branch is located by plain text comparison, so letterDigitBranch must equal its copy in
    // strictTemplate character for character and occur once; debug builds assert this.
    const qsizetype at = pattern.indexOf(letterDigitBranch);
    Q_ASSERT(at >= 0 && pattern.indexOf(letterDigitBranch, at + 1) < 0);
    return pattern.replace(at, letterDigitBranch.size(), letterDigit);
}

// The name serves the error message alone. The unicode flag widens classes such as \d, \w and \b
// beyond ASCII, which is why the digit test further down accepts digits of other scripts.
QRegularExpression compiled(const QString &name, const QString &source, bool unicode)
{
    QRegularExpression expression(source, unicode ? QRegularExpression::UseUnicodePropertiesOption
                                                  : QRegularExpression::NoPatternOption);
    // isValid() compiles now, so matching later only reads shared state.
    if (!expression.isValid())
        qFatal("Office text pattern %s does not compile: %s at %lld", qPrintable(name),
               qPrintable(expression.errorString()), qlonglong(expression.patternErrorOffset()));
    // Does the engine's remaining preparation here as well, so that it does not fall on a later
    // match.
    expression.optimize();
    return expression;
}

// Which of the two costly branches a pattern holds.
struct Guarded
{
    // Asked anchored at viable starts, or over the whole text when both flags below are false.
    QRegularExpression full;
    QRegularExpression cheap; // the same with the costly branches never matching
    // The flags tell viableStarts() which runs to track. They must agree with the branches in
    // full: a flag left false for a branch that is there would lose its matches.
    bool cyrillicCode = false;
    bool letterDigit = false;
};

// Every member is compiled when the object is built, so one invalid pattern ends the process at
// first use of whichever pattern is asked for. The members read this file's string constants, so
// first use must come after those are initialized.
struct Patterns
{
    QRegularExpression wholeCode =
        compiled(QStringLiteral("whole code"), QString(wholeCodeTemplate).replace(QLatin1String("%1"), technicalSource()), true);
    QRegularExpression leading = compiled(QStringLiteral("leading control"), QStringLiteral("^[\\r\\n\\t]+"), false);
    QRegularExpression trailing = compiled(QStringLiteral("trailing control"), QStringLiteral("[\\r\\n\\t]+$"), false);
    QRegularExpression token = compiled(QStringLiteral("remaining token"), QStringLiteral("__ZWK_P[0-9]+__"), false);
    Guarded strict{compiled(QStringLiteral("strict span"), strictSpanSource(), true),
                   compiled(QStringLiteral("strict span, cheap"), strictOf(technicalOf(never), never), true), true, true};
    // Light has no costly branch, so its two patterns are the same and spans() returns before it
    // would use the cheap one.
    Guarded light{compiled(QStringLiteral("light span"), lightSpanSource(), true),
                  compiled(QStringLiteral("light span, cheap"), lightSpanSource(), true), false, false};
    Guarded technical{compiled(QStringLiteral("technical"), technicalSource(), true),
                      compiled(QStringLiteral("technical, cheap"), technicalOf(never), true), true, false};
};

// Initialization of a local static is thread-safe: when several threads call first at once, one
// builds the object and the others wait for it.
const Patterns &patterns()
{
    static const Patterns instance;
    return instance;
}

const Guarded &guarded(SpanSet set)
{
    switch (set) {
    case SpanSet::Strict:
        return patterns().strict;
    case SpanSet::Light:
        return patterns().light;
    case SpanSet::Technical:
        break;
    }
    return patterns().technical;
}

// The class tests below may say yes where the regex engine says no (a newer
// Unicode table there), never the reverse: a yes only costs one anchored try.
bool unassigned(char32_t c)
{
    return QChar::category(c) == QChar::Other_NotAssigned;
}

bool letterOrNumber(char32_t c)
{
    return QChar::isLetterOrNumber(c) || unassigned(c);
}

// Stands in for \d with Unicode properties on, so U+0663, an Arabic-Indic digit, counts as well as
// '3'.
bool decimalDigit(char32_t c)
{
    return QChar::isDigit(c) || unassigned(c);
}

// Script extensions put some Common and Inherited characters into Cyrillic.
bool maybeCyrillic(char32_t c)
{
    // ASCII digits and punctuation have the script Common and would otherwise answer yes, making
    // nearly every run with a digit look viable.
    if (c < 0x80)
        return false;
    switch (QChar::script(c)) {
    case QChar::Script_Cyrillic:
    case QChar::Script_Common:
    case QChar::Script_Inherited:
    case QChar::Script_Unknown:
        return true;
    default:
        return false;
    }
}

// Must hold the same characters as the separator class in cyrillicCode. The letter-and-digit run
// differs: it has the multiplication sign and no colon.
bool codeSeparator(char32_t c)
{
    return c == '.' || c == '_' || c == '/' || c == '+' || c == ':' || c == '*' || c == '-';
}

bool asciiLetter(char16_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool asciiDigit(char16_t c)
{
    return c >= '0' && c <= '9';
}

// Where the costly branches could start: for the letter-and-digit branch an
// ASCII letter or digit whose run of [A-Za-z0-9._/+*×-] ahead holds a letter
// and a digit; for the Cyrillic code a letter or number whose run of
// [\p{L}\p{N}._/+:*-] ahead holds a digit, and a Cyrillic letter in it or
// right after it. One backward pass each.
std::vector<qsizetype> viableStarts(const QString &text, const Guarded &pattern)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    enum : unsigned char { Letter = 1, Digit = 2, Cyrillic = 4 };
    // One element more than the text, left at 0, so the last character can read its right
    // neighbour. Without the letter-and-digit branch the vector stays empty and is never indexed.
    std::vector<unsigned char> code(pattern.letterDigit ? size_t(n) + 1 : 0, 0);
    std::vector<bool> starts(size_t(n), false);
    unsigned char cyrAhead = 0; // flags of the code point after the current one
    // Going backwards, each position takes over what its right neighbour already knows, so no run
    // is scanned twice. For "AB-12" the flags are Digit at '2', '1' and '-', then Letter and Digit
    // at 'B' and 'A', which makes positions 0 and 1 viable.
    for (qsizetype i = n - 1; i >= 0; --i) {
        const char16_t unit = p[i];
        if (pattern.letterDigit) {
            const bool member = asciiLetter(unit) || asciiDigit(unit) || unit == '.' || unit == '_' || unit == '/'
                || unit == '+' || unit == '*' || unit == 0x00D7 || unit == '-';
            code[size_t(i)] = member ? (code[size_t(i) + 1] | (asciiLetter(unit) ? Letter : 0) | (asciiDigit(unit) ? Digit : 0))
                                     : 0;
            // The character before is not looked at, so 'B' in "AB-12" is listed too. The word
            // boundary in the pattern turns such a start down when it is tried.
            if ((asciiLetter(unit) || asciiDigit(unit)) && code[size_t(i)] == (Letter | Digit))
                starts[size_t(i)] = true;
        }
        if (pattern.cyrillicCode) {
            // Code points: a low surrogate is handled with its high one; a
            // lone surrogate matches nothing in the engine.
            char32_t c = unit;
            bool lone = false;
            if (QChar::isLowSurrogate(unit)) {
                if (i > 0 && QChar::isHighSurrogate(p[i - 1]))
                    continue;
                lone = true;
            } else if (QChar::isHighSurrogate(unit)) {
                if (i + 1 < n && QChar::isLowSurrogate(p[i + 1]))
                    c = QChar::surrogateToUcs4(unit, p[i + 1]);
                else
                    lone = true;
            }
            unsigned char flags = 0;
            if (!lone) {
                const bool ln = letterOrNumber(c);
                const unsigned char own = maybeCyrillic(c) ? Cyrillic : 0;
                // A character outside the run passes back only whether it is
                // Cyrillic: the look-ahead's last character may lie past the run.
                flags = (ln || codeSeparator(c)) ? (cyrAhead | own | (decimalDigit(c) ? Digit : 0)) : own;
                // The run may contain separators, but the branch itself begins with a letter or
                // number, so a separator is never a start. In "Б-12" the digits hand Digit back
                // through '-', and 'Б' adds Cyrillic and becomes viable.
                if (ln && (flags & (Digit | Cyrillic)) == (Digit | Cyrillic))
                    starts[size_t(i)] = true;
            }
            cyrAhead = flags;
        }
    }
    // Ascending order matters: spans() walks this list with one index that never moves back.
    std::vector<qsizetype> result;
    for (qsizetype i = 0; i < n; ++i) {
        if (starts[size_t(i)])
            result.push_back(i);
    }
    return result;
}

QList<Span> allMatches(const QRegularExpression &expression, const QString &text)
{
    QList<Span> result;
    QRegularExpressionMatchIterator it = expression.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result.append({match.capturedStart(0), match.capturedLength(0)});
    }
    return result;
}

} // namespace

QString cyrillicCodeSource()
{
    return cyrillicCode;
}

QString quotedIdentifierSource()
{
    return quotedIdentifier;
}

QString technicalSource()
{
    return technicalOf(cyrillicCode);
}

QString wholeCodeSource()
{
    return QString(wholeCodeTemplate).replace(QLatin1String("%1"), technicalSource());
}

QString strictSpanSource()
{
    return strictOf(technicalSource(), letterDigitBranch);
}

QString lightSpanSource()
{
    return lightSource;
}

const QRegularExpression &wholeCode()
{
    return patterns().wholeCode;
}

const QRegularExpression &leadingControl()
{
    return patterns().leading;
}

const QRegularExpression &trailingControl()
{
    return patterns().trailing;
}

const QRegularExpression &remainingToken()
{
    return patterns().token;
}

// Surrogate pairs stay as they are and each lone half becomes one U+FFFD, so the length does not
// change. A null result doubles as the mark that no copy was needed yet; a text without lone
// halves is returned shared.
QString searchable(const QString &text)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    QString result;
    for (qsizetype i = 0; i < n; ++i) {
        if (!QChar::isSurrogate(p[i]))
            continue;
        if (QChar::isHighSurrogate(p[i]) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            ++i;
            continue;
        }
        if (result.isNull())
            result = text;
        // The write detaches result from text, so p goes on reading the original units.
        result[i] = QChar::ReplacementCharacter;
    }
    return result.isNull() ? text : result;
}

QList<Span> referenceSpans(const QString &original, SpanSet set)
{
    return allMatches(guarded(set).full, searchable(original));
}

// Trace for Strict on "see AB-12", length 9: the viable starts are 4 and 5 and the cheap pattern
// finds nothing, so its start is set to 10. The full pattern matches at 4 with length 5, pos
// becomes 9, start 5 is skipped as already covered, and the loop ends with the one span {4, 5}.
QList<Span> spans(const QString &original, SpanSet set)
{
    const QString text = searchable(original);
    const Guarded &pattern = guarded(set);
    if (!pattern.cyrillicCode && !pattern.letterDigit)
        return allMatches(pattern.full, text);
    const std::vector<qsizetype> viable = viableStarts(text, pattern);
    if (viable.empty())
        return allMatches(pattern.cheap, text);

    // At a position where neither costly branch can match, the full pattern
    // takes what the cheap one takes; at a viable one it is asked anchored.
    QList<Span> result;
    const qsizetype n = text.size();
    qsizetype pos = 0;
    size_t next = 0;
    Span cheap;
    qsizetype cheapFrom = -1; // the cheap match is the leftmost one from here to its start
    while (pos <= n) {
        // The cheap match is kept until pos passes its start. A start of n + 1 stands for no match
        // up to the end and is never below pos inside the loop, so the search is not repeated.
        if (cheapFrom < 0 || cheap.start < pos) {
            const QRegularExpressionMatch match = pattern.cheap.match(text, pos);
            cheap = match.hasMatch() ? Span{match.capturedStart(0), match.capturedLength(0)} : Span{n + 1, 0};
            cheapFrom = pos;
        }
        while (next < viable.size() && viable[next] < pos)
            ++next;
        Span taken{-1, 0};
        // The comparison includes cheap.start itself: at the same position a costly branch may
        // stand earlier in the alternation than the branch the cheap pattern took, so the full
        // pattern has to decide there.
        for (; next < viable.size() && viable[next] <= cheap.start; ++next) {
            const QRegularExpressionMatch match = pattern.full.match(text, viable[next], QRegularExpression::NormalMatch,
                                                                     QRegularExpression::AnchorAtOffsetMatchOption);
            if (match.hasMatch()) {
                taken = {match.capturedStart(0), match.capturedLength(0)};
                break;
            }
        }
        if (taken.start < 0) {
            if (cheap.start > n)
                break;
            taken = cheap;
        }
        result.append(taken);
        // Moves on by at least one unit, so an empty match could not hold the loop in place.
        pos = taken.start + qMax<qsizetype>(taken.length, 1);
    }
    return result;
}

// Compiles each source afresh and reports the error text, where patterns() would end the process.
// The control and token patterns are written out again here and must be kept equal to those in
// Patterns.
QList<PatternCheck> checkAll()
{
    struct Entry
    {
        const char *name;
        QString source;
        bool unicode;
    };
    const Entry entries[] = {
        {"cyrillic code", cyrillicCodeSource(), true},
        {"quoted identifier", quotedIdentifierSource(), true},
        {"technical", technicalSource(), true},
        {"whole code", wholeCodeSource(), true},
        {"strict span", strictSpanSource(), true},
        {"light span", lightSpanSource(), true},
        {"leading control", QStringLiteral("^[\\r\\n\\t]+"), false},
        {"trailing control", QStringLiteral("[\\r\\n\\t]+$"), false},
        {"remaining token", QStringLiteral("__ZWK_P[0-9]+__"), false},
    };
    QList<PatternCheck> checks;
    for (const Entry &entry : entries) {
        const QRegularExpression expression(entry.source, entry.unicode ? QRegularExpression::UseUnicodePropertiesOption
                                                                        : QRegularExpression::NoPatternOption);
        checks.append({QString::fromLatin1(entry.name), entry.unicode,
                       expression.isValid() ? QString() : expression.errorString()});
    }
    return checks;
}

// Text that is not JSON, and JSON with another root such as "[1]", is stored unchanged and
// untrimmed under the one key; a blank context gives an empty object.
QJsonObject repairContextRoot(const QString &context)
{
    const QJsonDocument document = QJsonDocument::fromJson(context.toUtf8());
    if (document.isObject())
        return document.object();
    QJsonObject root;
    if (!context.trimmed().isEmpty())
        root.insert(QStringLiteral("original_context"), context);
    return root;
}

QString compactJson(const QJsonObject &root)
{
    return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
}

} // namespace DocumentTextPatterns
