/*
 * Tells codes, units, abbreviations and formulas from words that need translation, using regular
 * expressions backed by a keyword list. Text is first cleaned by preparedText, which drops CAD
 * markup and collapses blanks, so the anchored patterns see only what is left. A listed keyword
 * overrules many of the patterns, because ordinary words in capitals have the same shape as codes.
 * isProtectedStyleIdentifier is the widest test: it runs narrower ones in turn,
 * isDeterministicEngineeringExpression among them, and stops at the first that accepts. Patterns
 * and the keyword set are built on first use and only read after that.
 */
#include "cad/analysis/CadIdentifierTests.h"

#include "cad/analysis/CadMissedTranslationDetector.h"
#include "translation/client/QualityScript.h"
#include "cad/analysis/TranslationQualityRules.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <functional>

namespace {

constexpr auto I = QRegularExpression::CaseInsensitiveOption;
// Without this option \d and \s match ASCII only; with it they take in digits and blanks of other
// scripts.
constexpr auto U = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto IU = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
constexpr auto NONE = QRegularExpression::NoPatternOption;

QRegularExpression pattern(const char *utf8, QRegularExpression::PatternOptions options)
{
    // Patterns hold characters such as ′ and ², hence UTF-8. optimize() compiles at once, so the
    // cost falls when the pattern is built rather than in its first match.
    QRegularExpression expression(QString::fromUtf8(utf8), options);
    expression.optimize();
    return expression;
}

// One pattern for a list of anchored alternatives: one match call instead
// of one per pattern (bench_cad_text_rules).
QRegularExpression anyOf(std::initializer_list<const char *> patterns, QRegularExpression::PatternOptions options)
{
    // The group round each alternative keeps its own | from splitting the joined pattern. Capture
    // groups are numbered across the whole join, so a pattern with a back-reference, like
    // repeatedLetter below, would depend on the groups before it.
    QStringList alternatives;
    for (const char *alternative : patterns)
        alternatives.append(QStringLiteral("(?:") + QString::fromUtf8(alternative) + QLatin1Char(')'));
    QRegularExpression expression(alternatives.join(QLatin1Char('|')), options);
    expression.optimize();
    return expression;
}

bool matches(const QRegularExpression &expression, const QString &text)
{
    return expression.match(text).hasMatch();
}

// Entries must be a single run of capital letters: isTranslatableKeyword upper-cases its input and
// looks up one letter run, so an entry holding a digit or a blank would never be found.
const QSet<QString> &keywords()
{
    static const QSet<QString> list = [] {
        const char *const words[] = {
            "ABOVE", "ADDRESS", "ALL", "AND", "AIRE", "AREA", "AS", "AVENUE", "BE", "BELOW", "BEDROOM",
            "BRIGHT", "BUNDLE", "BY", "CEILING", "CHECK", "CHLORINATOR", "CLOSE", "CLOSED", "CONTROL",
            "DETAIL", "DOOR", "DOSING", "DUCT", "DRAWING", "EAST", "ENGINEERING", "ENTRADA", "ENTRY",
            "EQUIPMENT", "EXISTING", "EXIT", "FASE", "FIRE", "FOR", "FROM", "FLOOR", "GARDEN", "HIGH", "IN",
            "INCOMING", "INSTALL", "INSTALLATION", "ISLAND", "ISLANDS", "LAND", "LEGEND", "LEGENDS",
            "LEGNEDS", "LEVEL", "LINE", "LINES", "LIVING", "LOCATED", "LOW", "MASTER", "MEDIUM", "MIXING",
            "MODEL", "NEW", "NIVEL", "NO", "NOT", "NOTE", "NOTES", "NORTH", "OESTE", "OFF", "ON", "ONE",
            "OPEN", "OR", "PANEL", "PARED", "PISO", "PIPE", "PIPES", "PLANTA", "POOL", "PROVIDE", "PUERTA",
            "PUMP", "RATED", "REFER", "REFRIGERANT", "REMOVE", "REQUIRE", "REQUIRED", "REQUIRES", "ROAD",
            "ROOF", "ROOM", "SALIDA", "SALT", "SECONDARY", "SEE", "SHALL", "SOUTH", "STREET", "SYSTEM",
            "TECHO", "THE", "THIS", "TIDE", "TO", "TYPICAL", "USE", "USED", "VACIO", "VALVE", "VENTANA",
            "WALL", "WATER", "WEST", "WINDOW", "WITH", "WITHOUT"};
        QSet<QString> set;
        for (const char *word : words)
            set.insert(QString::fromLatin1(word));
        return set;
    }();
    return list;
}

// `i` must lie inside the text. A surrogate without its partner comes back as itself with width 1,
// so a caller stepping by `width` keeps moving and does not split a pair.
char32_t codePointAt(const QString &text, qsizetype i, qsizetype *width)
{
    const char16_t u = text.at(i).unicode();
    if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        *width = 2;
        return QChar::surrogateToUcs4(u, text.at(i + 1).unicode());
    }
    *width = 1;
    return u;
}

// Calls `visit` with each maximal run of letters (\p{L}) of the text, in order,
// until it returns true; returns whether it did.
bool anyLetterRun(const QString &text, const std::function<bool(const QString &)> &visit)
{
    // -1 means that no run is open. For DN50 PIPE the visitor gets DN, then PIPE.
    qsizetype runStart = -1;
    for (qsizetype i = 0; i < text.size();) {
        qsizetype width = 1;
        const bool letter = QChar::isLetter(codePointAt(text, i, &width));
        if (letter && runStart < 0)
            runStart = i;
        if (!letter && runStart >= 0) {
            if (visit(text.mid(runStart, i - runStart)))
                return true;
            runStart = -1;
        }
        i += width;
    }
    // A run that reaches the end of the text has no following character to close it in the loop,
    // so it is handed over here.
    return runStart >= 0 && visit(text.mid(runStart));
}

bool hasHanOrCyrillic(const QString &text)
{
    const QualityScriptCounts counts = countQualityScripts(text);
    return counts[QualityScriptCounts::Han] > 0 || counts[QualityScriptCounts::Cyrillic] > 0;
}

// The stop after the last initial may be missing: A.C. and A.C both match, as does (A.C.)/, but a
// lone A does not.
const QRegularExpression &dottedInitials()
{
    static const QRegularExpression expression = pattern(R"(^\(?(?:[\p{Lu}]\.){1,8}[\p{Lu}]?\)?/?$)", U);
    return expression;
}

// Expects text that has been through preparedText. The keyword test has to come first: PUMP ROOM
// fits the pattern for a row of short capital words and is refused only because its words are
// listed.
bool isEngineeringLabelOfPrepared(const QString &t)
{
    if (t.isEmpty() || CadIdentifierTests::containsTranslatableKeyword(t))
        return false;
    // Accepts ratings, heights and levels such as 20A SPN MCB, HT=2400mm and @ 2400mm AFFL, in
    // either case.
    static const QRegularExpression caseless = anyOf(
        {R"(^\d+(?:\.\d+)?A\s+(?:SPN|TPN|DPN|DP|TP|4P)\s+(?:MCB|MCCB|RCCB|RCBO)$)",
         R"(^@\s*\d+(?:\.\d+)?\s*(?:mm|cm|m)\s+(?:AFFL|FFL|GL|TOS|TOC)$)",
         R"(^(?:HT\s*=\s*)[-+]?\d+(?:\.\d+)?\s*(?:mm|cm|m)$)", R"(^[A-Z](?:[-'’′])?$)"},
        I);
    // Case counts here. With case ignored, the second pattern would accept two plain words of up
    // to five letters each, such as small gate.
    static const QRegularExpression exact =
        anyOf({R"(^(?=.*\d)[A-Z0-9.]+(?:[+xX_./() =-]+[A-Z0-9.]+)+$)",
               R"(^[A-Z]{1,5}(?:/[A-Z])?(?:\s+(?:[A-Z]{1,5}(?:/[A-Z])?|\([A-Z]{1,5}\)))+$)"},
              NONE);
    if (matches(caseless, t) || matches(exact, t))
        return true;
    return false;
}

// The text with a blank for each field "%<\...>%" (fields nest; one that
// is never closed stays as written). One pass: texts may be long.
QString withoutFields(const QString &text)
{
    const qsizetype n = text.size();
    // Starts of the fields still open, innermost last, so that each >% closes the nearest one.
    QList<qsizetype> open;
    QList<std::pair<qsizetype, qsizetype>> fields; // closed ones, inner before outer
    for (qsizetype i = 0; i + 1 < n; ++i) {
        if (text.at(i) == QLatin1Char('%') && text.at(i + 1) == QLatin1Char('<')) {
            if (i + 2 < n && text.at(i + 2) == QLatin1Char('\\'))
                open.append(i);
            ++i;
        } else if (text.at(i) == QLatin1Char('>') && text.at(i + 1) == QLatin1Char('%') && !open.isEmpty()) {
            fields.append({open.takeLast(), i + 2});
            ++i;
        }
    }
    if (fields.isEmpty())
        return text;
    // Sorting by start puts an outer field before those nested in it. In A %<\X %<\Y>% Z>% B the
    // fields close as (7,13) and (2,17); once sorted, (2,17) is blanked first and (7,13) is
    // skipped because 7 lies below 17.
    std::sort(fields.begin(), fields.end());
    QString out;
    out.reserve(n);
    qsizetype at = 0;
    for (const auto &[start, end] : std::as_const(fields)) {
        if (start < at)
            continue; // inside a field already blanked
        out += QStringView(text).mid(at, start - at);
        out += QLatin1Char(' ');
        at = end;
    }
    out += QStringView(text).mid(at);
    return out;
}

} // namespace

namespace CadIdentifierTests {

QString stripCadMarkup(const QString &text)
{
    QString result = text;
    // Text with none of these characters skips the copies and searches below and goes straight to
    // normalisation.
    bool markup = false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'_' || u == u'\\' || u == u'%' || u == u'{' || u == u'}') {
            markup = true;
            break;
        }
    }
    if (markup) {
        static const QRegularExpression placeholder(QStringLiteral("__ZVK_[PG]\\d+__"));
        // A blank takes the placeholder's place, so the words on either side do not run together.
        // The plain search spares the regular expression when there is nothing to replace.
        if (result.contains(QLatin1String("__ZVK_")))
            result.replace(placeholder, QStringLiteral(" "));
        // A field is a value the drawing fills in, not words of the text.
        if (result.contains(QLatin1String("%<\\")))
            result = withoutFields(result);
        // \P becomes a newline before the other codes are removed, so it still divides words;
        // preparedText later folds it into a blank. Closed fields are gone by now, so a \P inside
        // one adds no break.
        result.replace(QLatin1String("\\P"), QLatin1String("\n"));
        result = removeMtextCodes(result, {"cCdDpPuUoOkK", "ACFHQTWPSacfhqtwps", false, true});
    }
    return compatibilityNormalized(result);
}

// Gives the form the anchored patterns expect: no outer blanks and single ones inside. Tests that
// only search for runs can use stripCadMarkup directly.
QString preparedText(const QString &text)
{
    return stripCadMarkup(text).simplified();
}

bool isTranslatableKeyword(const QString &word)
{
    const QString w = stripCadMarkup(word).trimmed().toUpper();
    // The first run of letters; what follows it does not matter.
    QString first;
    // The visitor stops at the first run, so Pump-2 and 2 Pump both look up PUMP, while AHU PUMP
    // looks up AHU and is no keyword. containsTranslatableKeyword goes on to the later runs.
    anyLetterRun(w, [&first](const QString &run) {
        first = run;
        return true;
    });
    return !first.isEmpty() && keywords().contains(first);
}

// Runs end at digits and punctuation, so PIPE is found in DN50-PIPE2.
bool containsTranslatableKeyword(const QString &text)
{
    return anyLetterRun(stripCadMarkup(text), [](const QString &run) { return isTranslatableKeyword(run); });
}

bool isUppercaseAbbreviation(const QString &text)
{
    const QString t = preparedText(text);
    if (t.isEmpty() || isTranslatableKeyword(t))
        return false;
    // Two to eight capitals, with room for a short suffix as in AHU 1. EXIT has the same shape,
    // which is why the keyword list is asked first.
    static const QRegularExpression letters =
        pattern(R"(^\(?[\p{Lu}]{2,8}\)?(?:\s+[\p{Lu}\d]{1,2})?/?$)", U);
    return matches(letters, t) || matches(dottedInitials(), t);
}

bool isTechnicalTokenSequence(const QString &text)
{
    QString t = preparedText(text);
    if (t.isEmpty() || isTranslatableKeyword(t))
        return false;
    static const QRegularExpression punctuation = pattern(R"([,;:'"()’]+)", NONE);
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // Full stops stay in place, since dotted initials and decimals such as 2.5 need them.
    t.replace(punctuation, QStringLiteral(" "));
    const QStringList words = t.split(blanks, Qt::SkipEmptyParts);
    if (words.size() < 2)
        return false;
    // Only the first pattern ignores case; the material symbols and the lone capital do not, so al
    // and a are refused.
    static const QRegularExpression technical[] = {
        pattern(R"(^(?:[A-Z]{1,5}\d[A-Z0-9_.+/#-]*|[\d.+/#-]+)$)", I),
        pattern(R"(^(?:Cu|Fe|Al|Zn|Ni|Ti|SS|PVC|HDPE)$)", NONE),
        pattern(R"(^[A-Z]$)", NONE),
    };
    bool result = false;
    for (const QString &word : words) {
        if (isTranslatableKeyword(word))
            return false;
        // An abbreviation is allowed but proves nothing by itself: AHU FCU gives false, while in
        // AHU DN50 the second word is technical and makes the result true.
        if (isUppercaseAbbreviation(word))
            continue;
        bool technicalWord = matches(dottedInitials(), word);
        for (qsizetype i = 0; !technicalWord && i < qsizetype(std::size(technical)); ++i)
            technicalWord = matches(technical[i], word);
        if (!technicalWord)
            return false;
        result = true;
    }
    return result;
}

bool isEngineeringLabel(const QString &text)
{
    return isEngineeringLabelOfPrepared(preparedText(text));
}

bool latinRunsAreTechnical(const QString &text)
{
    // Only Latin runs are judged, so text in other scripts around them has no say. A run takes in
    // the digits after its letters but not those before: 50mm2 yields mm2, and DN50 stays whole.
    static const QRegularExpression runs = pattern(R"([\p{Latin}]+(?:\d+[\p{Latin}\d]*)?)", U);
    static const QRegularExpression technical[] = {
        pattern(R"(^[A-Z]{1,5}$)", NONE),
        pattern(R"(^(?=.*[A-Za-z])(?=.*\d)[A-Za-z0-9]+$)", NONE),
        pattern(R"(^(?:x|mm|cm|km|sq|sqmm|mm2|mm3|cm2|cm3|m2|m3|cfm|cmh|lps|lpm|rpm|rmin|bar|psi|hr)$)", I),
    };
    bool any = false;
    QRegularExpressionMatchIterator it = runs.globalMatch(stripCadMarkup(text));
    while (it.hasNext()) {
        const QString run = it.next().captured(0);
        any = true;
        // Asked before the shape tests, as PIPE would pass as one to five capitals.
        if (isTranslatableKeyword(run))
            return false;
        bool known = false;
        for (const QRegularExpression &expression : technical)
            known = known || matches(expression, run);
        if (!known)
            return false;
    }
    // Stays false when there was no Latin run at all, so text wholly in another script is not
    // reported as technical.
    return any;
}

bool isProtectedStyleIdentifier(const QString &text)
{
    const QString t = preparedText(text);
    // Nothing is left to translate once the markup is gone, so empty text counts as protected
    // here, although isUppercaseAbbreviation and isEngineeringLabel answer false for it.
    if (t.isEmpty())
        return true;
    static const QRegularExpression repeatedLetter = pattern(R"(^([A-Za-z])\1{1,3}$)", I);
    if (matches(repeatedLetter, t))
        return true;
    if (TranslationQualityRules::isCompanyIdentifier(t) || isUppercaseAbbreviation(t))
        return true;
    const QString again = preparedText(t);
    static const QRegularExpression revision = pattern(R"(^(?:REV(?:ISION)?\.?|ISSUE)\s*[-:]?\s*[A-Z0-9]+$)", I);
    static const QRegularExpression initials = pattern(R"(^(?:[\p{Lu}]\.\s*){1,3}[\p{Lu}][\p{L}'’.-]{1,}$)", U);
    if (matches(revision, again) || matches(initials, again))
        return true;
    if (isTechnicalTokenSequence(t) || CadMissedTranslationDetector::isDeterministicEngineeringExpression(t))
        return true;

    // Asked at most once, and only when a pattern needs it.
    int keyword = -1;
    auto hasKeyword = [&keyword, &t] {
        if (keyword < 0)
            keyword = containsTranslatableKeyword(t) ? 1 : 0;
        return keyword == 1;
    };

    // The keyword list is not consulted for these shapes: DOOR-01 is protected by the second
    // alternative although DOOR is listed. A new alternative must therefore be narrow enough to
    // keep ordinary phrases out.
    static const QRegularExpression caseless = anyOf(
        {R"(^(?:https?://|www\.)\S+$|^\S+@\S+\.\S+$|^[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+$)",
         R"(^(?=.*\d)[A-Z0-9]+(?:[-_.][A-Z0-9]+)+$)",
         R"(^[A-Z]{1,5}\d[A-Z0-9_.+/#-]*$)",
         R"(^(?=.*\d)[\s\d.,+\-*/()#~:%<>°′″²³×=]+(?:[A-Za-z]{1,4}[²³\d]?)?$)",
         R"(^\(?\s*(?:MIN\.?|MAX\.?)\s*\d+(?:\.\d+)?\s*[A-Z²³]*\s*\)?$)",
         R"(^[A-Z](?:\.[A-Z])?\s+\d+\s*:\s*\d+$)",
         R"(^[A-Z](?:\.[A-Z])+\s*[+-]\s*\d+(?:\.\d+)?$)",
         R"(^[A-Z]\s*[-\x{2013}\x{2014}]\s*[A-Z]$)",
         R"(^<\s*(?:mm|cm|km|m|mg|kg|g|t|mA|kA|A|mV|kV|V|mW|kW|MW|W|Hz|kHz|MHz|Pa|kPa|MPa|bar|psi|N|kN|Nm|L/s|L/min|m3/h)\s*>$)",
         R"(^(?:(?:[\x{2205}\x{00d8}]?\s*\d+(?:[xX]\d+)?|\d+[\x{2205}\x{00d8}])\s*(?:mm)?\s*[A-Z][A-Z.]{1,7})(?:\s*@\s*\d[\d,.]*\s*(?:CMH|CFM|L/S))?$)",
         R"(^[A-Z]{2,8}(?:-[A-Z0-9]+)*\s*(?:@\s*\d[\d,.]*\s*(?:CMH|CFM|L/S)|\(\s*\d[\d,.]*\s*(?:CMH|CFM|L/S)?\s*\))$)",
         R"(^\d+(?:\.\d+)?\s*(?:KVA|KW|KWH|A|V)\s+[A-Z]{2,8}(?:[-+_/][A-Z0-9]+)*\s*\*?$)",
         R"(^\(?\s*(?:V|A|HZ|PF|KW|KVA|KWH)(?:[,.]\s*(?:V|A|HZ|PF|KW|KVA|KWH))*\s*\)?$)"},
        I);
    // Case counts for these. With case ignored, and/or would fit the slash pattern and be
    // protected.
    static const QRegularExpression exact = anyOf({R"(^[A-Z]{1,8}X{3,}$)",
                                                   R"(^[A-Z]{1,4}\s*/\s*[A-Z]{1,4}(?:\s*/\s*[A-Z]{1,4})*$)",
                                                   R"(^[A-Z]$)", R"(^[A-Z]{1,3}[-_.][A-Z]{1,5}$)",
                                                   R"(^[A-Z]{2,8}\([A-Z0-9][A-Z0-9._/+:-]{1,15}\)$)"},
                                                  NONE);
    static const QRegularExpression symbolsOnly = pattern(R"(^[\s\p{N}\p{P}\p{S}]+$)", U);
    if (matches(caseless, t) || matches(exact, t) || matches(symbolsOnly, t))
        return true;

    // A single capital word of two to eight letters fits, EXIT included, so the keyword test
    // decides.
    static const QRegularExpression capsWord = pattern(R"(^&?\s*[A-Z]{2,8}\s*&?$)", NONE);
    static const QRegularExpression camelWord = pattern(R"(^[A-Z]?[a-z]+(?:[A-Z][a-z0-9]*)+$)", NONE);
    static const QRegularExpression camelJoint = pattern(R"(([a-z])([A-Z]))", NONE);
    if (matches(capsWord, t) && !hasKeyword())
        return true;
    if (matches(camelWord, t)) {
        // 'DoorPanel' is looked up as 'Door Panel'.
        QString words = t;
        // Unsplit, DoorPanel is one letter run, DOORPANEL, which is not in the keyword list;
        // split, DOOR is found and the word is not protected here.
        words.replace(camelJoint, QStringLiteral("\\1 \\2"));
        if (!containsTranslatableKeyword(words))
            return true;
    }

    // Takes chains such as AHU-1/FCU-2, with further capital words allowed after a blank. The
    // shape also fits FIRE+GAS, which hasKeyword turns down.
    static const QRegularExpression codeChain = pattern(
        R"(^(?=.*[-+_/&^])(?=.*[A-Z])[A-Z0-9]+(?:[-+_/&^][A-Z0-9]+)+(?:\s+[A-Z0-9]+(?:[-+_/&^][A-Z0-9]+)*)*[-+_/&^]?\s*\*?$)",
        NONE);
    if (matches(codeChain, t) && !hasKeyword())
        return true;
    return isEngineeringLabelOfPrepared(preparedText(t));
}

} // namespace CadIdentifierTests

bool CadMissedTranslationDetector::isDeterministicEngineeringExpression(const QString &text)
{
    using namespace CadIdentifierTests;
    static const QRegularExpression dxfCode(QStringLiteral("%%\\d{3}"));
    const bool hasDxfCode = text.contains(QLatin1String("%%")) && matches(dxfCode, text);
    // Remembers that a '<' came from one of the two replaced codes. %%130d becomes <d and is
    // accepted by markedSymbol, while a typed <d is not.
    const bool marked = text.contains(QChar(0x0093)) || hasDxfCode;
    QString w = text;
    // Done before preparedText runs, because % is one of the characters that set off its markup
    // removal.
    if (hasDxfCode)
        w.replace(dxfCode, QStringLiteral("<"));
    w.replace(QChar(0x0093), QLatin1Char('<'));
    const QString t = preparedText(w);
    // Greek is not refused along with Han and Cyrillic, as the formula pattern below allows it.
    if (t.isEmpty() || hasHanOrCyrillic(t))
        return false;

    // Has to come before the keyword test: IN is a listed keyword, so CB-100 In=80A would be
    // refused there.
    static const QRegularExpression ratedDevice =
        pattern(R"(^(?=[A-Za-z0-9.+/\-]*\d)[A-Za-z0-9.+/\-]+(?:\s+In\s*=\s*\d+(?:\.\d+)?A)$)", NONE);
    if (matches(ratedDevice, t))
        return true;
    // The patterns below would accept plain words: PUMP 1/2 has a digit and a slash and fits the
    // formula pattern, and No has the shape of an element symbol.
    if (containsTranslatableKeyword(t))
        return false;

    static const QRegularExpression element = pattern(R"(^(?:[A-Z][a-z]|\([A-Z][a-z]{1,4}\))$)", NONE);
    static const QRegularExpression trigonometry = pattern(R"(^(?:sin|cos|tan|tg|ctg|sec|csc)\s*[^\p{L}\p{N}\s]$)", IU);
    static const QRegularExpression formula = pattern(
        R"(^(?=.*\d)(?=.*(?:=|/|<|>|[\x{0370}-\x{03ff}]|\x{2205}|\x{00d8}))[A-Za-z0-9\s.,+\-*/=()#:%<>\x{00b0}\x{0370}-\x{03ff}\x{2205}\x{00d8}]+$)",
        U);
    static const QRegularExpression markedSymbol = pattern(R"(^[<>]\s*[A-Za-z][A-Za-z0-9]{0,5}$)", NONE);
    // Two to five words, with a digit somewhere and a lower-case letter directly before a capital,
    // as in pH7 Ab2.
    static const QRegularExpression mixedCaseCodes =
        pattern(R"(^(?=.*\d)(?=.*[a-z][A-Z])[A-Za-z0-9]+(?:\s+[A-Za-z0-9]+){1,4}$)", NONE);
    // Takes two to four factors before an equals sign, such as b x h =, which the formula pattern
    // misses for want of a digit.
    static const QRegularExpression symbolProduct =
        pattern(R"(^[A-Za-z]{1,2}(?:\s*[xX\x{00d7}]\s*[A-Za-z]{1,2}){1,3}\s*=$)", U);
    return matches(element, t) || matches(trigonometry, t) || matches(formula, t)
        || (marked && matches(markedSymbol, t)) || matches(mixedCaseCodes, t) || matches(symbolProduct, t);
}
