/*
 * Judges which drawing texts stayed untranslated, measures how much they weigh and writes them out
 * as CSV. Nearly all of it rests on naturalLanguageText, which strips codes, quantities and labels
 * until only words are left: letter counts, status and repeat keys start from its result.
 * attentionRecords drops retained texts that read as marks, codes or names, and assess sums the
 * letters of the rest into a ratio and a flag. writeCsv goes another way and writes every record
 * it is given, unfiltered. Apart from constant patterns there is no shared state, so the methods
 * need no order of calls.
 */
#include "cad/pipeline/UnresolvedTranslationReport.h"

#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/pipeline/CadRepairContext.h"
#include "translation/resources/GlossaryCsvCodec.h"

#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <initializer_list>

namespace {

using Re = QRegularExpression;

// With this option \b and \d follow Unicode, so a Han letter or a superscript two counts as a word
// character. Without it they know ASCII only.
constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;
constexpr auto kCaseless = QRegularExpression::CaseInsensitiveOption;

// Matches a number with its unit, an optional @ or diameter sign before it and an optional level
// label after it, so "@ 150 mm AFFL" goes as one piece. The lookbehind stops a match from starting
// inside a word or number. kUnicode matters for the closing \b: after "m²" at the end of a text
// there is a word boundary only when the superscript counts as a word character.
const QRegularExpression &quantityPattern()
{
    static const Re pattern(
        QStringLiteral(R"((?<![\p{L}\p{N}])(?:[@\x{2205}\x{00d8}]\s*)?[-+]?\d+(?:[.,]\d+)?\s*(?:mm2|mm3|cm2|cm3|m2|m3|m\x{00b2}|m\x{00b3}|mm|cm|km|m|mg|kg|g|t|mA|kA|A|mV|kV|V|mW|kW|MW|W|Hz|kHz|MHz|rpm|r/min|Pa|kPa|MPa|bar|psi|N|kN|Nm|N\x{00b7}m|\x{00b0}C|\x{00b0}F|L/s|L/min|m3/h|m\x{00b3}/h|cfm)\b(?:\s+(?:AFFL|FFL|GL|TOS|TOC))?)"),
        kCaseless | kUnicode);
    return pattern;
}

// Matches a run of three or more code characters that holds at least one digit, as the lookahead
// demands. "AHU-01" is a code; "PUMP" has no digit and "B2" is too short, so both stay in the
// text.
const QRegularExpression &codePattern()
{
    static const Re pattern(
        QStringLiteral(R"((?<![\p{L}\p{N}])(?=[A-Z0-9_.+/#-]*\d)[A-Z0-9][A-Z0-9_.+/#-]{2,}(?![\p{L}\p{N}]))"),
        kCaseless | kUnicode);
    return pattern;
}

// Unlike the two patterns above, this one leaves out kUnicode. \b then sees a Han character as a
// non-word character, so a label written directly against Chinese text is still found.
const QRegularExpression &drawingLabelPattern()
{
    static const Re pattern(QStringLiteral(R"(\b(?:AFFL|FFL|GL|TOS|TOC|NTS|IP\d*|REV)\b)"), kCaseless);
    return pattern;
}

const QRegularExpression &nonLetterPattern()
{
    static const Re pattern(QStringLiteral(R"([^\p{L}\s]+)"), kUnicode);
    return pattern;
}

// Formatting that does not show as text: %% codes, backslash codes with an argument up to the
// semicolon such as "\H2.5;", bare toggles such as "\L", and grouping braces. Only displayKey uses
// it.
const QRegularExpression &displayCodePattern()
{
    static const Re pattern(QStringLiteral(R"(%%[cCdDpPuUoOkK]|\\[A-Za-z][^;]*;|\\[LlOoKkXx]|[{}])"));
    return pattern;
}

// Works on single UTF-16 units. Half of a surrogate pair is no letter, so characters outside the
// basic plane add nothing to the counts.
bool isLetter(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z'))
        return true;
    return u >= 0x80 && c.isLetter();
}

// Han and other caseless letters are neither upper nor lower here, which keeps them out of the
// capitalised-word test in attentionRecords.
bool isUpperLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 0x80 && c.category() == QChar::Letter_Uppercase);
}

bool isLowerLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 0x80 && c.category() == QChar::Letter_Lowercase);
}

qint64 letterCount(const QString &text)
{
    return std::count_if(text.begin(), text.end(), isLetter);
}

// Compatibility folding turns full-width forms into plain ones, so a full-width "Ａ" compares equal
// to "A".
QString nfkc(const QString &text)
{
    return text.normalized(QString::NormalizationForm_KC);
}

// Two texts share this key when their words agree apart from case and spacing. "PUMP ROOM 1" and
// "Pump Room 2" both give "pumproom". The key is empty when a text holds no words, and callers
// must test for that before comparing.
QString naturalLanguageKey(const QString &text)
{
    return UnresolvedTranslationReport::naturalLanguageText(text).toCaseFolded().remove(QLatin1Char(' '));
}

// Upper-cased as a whole, so the words handed to namesOneOf must be written in capitals to be
// found.
QString recordContext(const UnresolvedTranslationRecord &record)
{
    return QStringList{record.layer, record.blockName, record.attributeTag}.join(QLatin1Char(' ')).toUpper();
}

// A substring search, not a whole-word one: "MARK" is also found in a layer called "REMARKS".
// fromUtf8 is needed because some of the words are Chinese.
bool namesOneOf(const QString &context, std::initializer_list<const char *> words)
{
    return std::any_of(words.begin(), words.end(),
                       [&](const char *word) { return context.contains(QString::fromUtf8(word)); });
}

bool matches(const QRegularExpression &pattern, const QString &text)
{
    return pattern.match(text).hasMatch();
}

// Key for texts that look the same on the drawing: "Pump\Proom" and "PUMP ROOM" both become "pump
// room". Unlike naturalLanguageKey it keeps digits and codes, so "Pump 1" and "Pump 2" stay apart.
QString displayKey(const QString &source)
{
    QString key = source;
    // Must come before the removal below, whose pattern would read "\P" as a code with an argument
    // and take the text up to the next semicolon with it.
    key.replace(QLatin1String("\\P"), QLatin1String(" "));
    key.remove(displayCodePattern());
    key = nfkc(key).simplified().toCaseFolded();
    // A text made of formatting alone would leave an empty key, and all such texts would merge
    // into one. The unstripped source keeps them distinct.
    if (key.isEmpty())
        key = nfkc(source).simplified().toCaseFolded();
    return key;
}

// The attention filter: records the customer should look at, in input order.
QList<UnresolvedTranslationRecord> attentionRecords(const QList<UnresolvedTranslationRecord> &records,
                                                    bool deduplicate)
{
    static const Re filePath(QStringLiteral(R"(\b(?:FILE\s+PATH|FILE\s+NAME)\s*:)"), kCaseless);
    static const Re user(QStringLiteral(R"(\b(?:USER|LOGIN|SAVED\s+BY)\s*:)"), kCaseless);
    static const Re date(QStringLiteral(R"(\b(?:DATE|PLOT\s+DATE)\s*:)"), kCaseless);
    static const Re repeatedLetter(QStringLiteral(R"(^([A-Z])\1{1,3}$)"), kCaseless);
    static const Re primedPair(QStringLiteral("^[A-Z]{2}['\\x{2019}\\x{2032}]$"));
    static const Re levelMark(QStringLiteral(
        R"(^SSO\s*@\s*[+-]?\d+(?:[.,]\d+)?\s*(?:mm|MM|cm|CM|m|M)\s*(?:AFFL|FFL|FL|GL|CL|EL|RL|SSL|WL|TOS|BOS|BOP|TOC|LVL)$)"));
    static const Re letterRange(QStringLiteral(R"(^[A-Z]\s*[-\x{2013}\x{2014}]\s*[A-Z]$)"), kCaseless);
    static const Re unitOnly(
        QStringLiteral(R"(^<\s*(?:mm|cm|km|m|mg|kg|g|t|mA|kA|A|mV|kV|V|mW|kW|MW|W|Hz|kHz|MHz|Pa|kPa|MPa|bar|psi|N|kN|Nm|L/s|L/min|m3/h)\s*>$)"),
        kCaseless);
    static const Re wordWithCode(QStringLiteral(R"(^[A-Z]{2,8}\([A-Z0-9][A-Z0-9._/+:-]{1,15}\)$)"));
    static const Re prefixedCode(QStringLiteral(R"(^[A-Z]{2,8}[-_/][A-Za-z][A-Za-z0-9._/-]{1,23}$)"));
    static const Re shortCapitals(QStringLiteral(R"(^[A-Z]{1,4}$)"));
    static const Re pluralAbbreviation(QStringLiteral(R"(^[A-Z]{2,8}s$)"));

    QList<UnresolvedTranslationRecord> kept;
    QSet<QString> seen;
    for (const UnresolvedTranslationRecord &record : records) {
        // Texts that already have a differing translation are left to the status column and never
        // reach the filters below.
        if (UnresolvedTranslationReport::customerStatus(record) != QLatin1String("retained_original"))
            continue;
        const QString &source = record.sourceText;
        const QString s = source.simplified();
        // n differs from s by the compatibility folding, so the tests on n also catch full-width
        // forms.
        const QString n = nfkc(source).simplified();
        const QString context = recordContext(record);
        // A plot stamp is recognised only when file, user and date labels stand in the same text;
        // one of them alone does not exclude it.
        if (matches(filePath, source) && matches(user, source) && matches(date, source))
            continue;
        // "AA" up to "AAAA" could be a word or abbreviation elsewhere, so the layer, block or tag
        // must point to a section or grid mark.
        if (matches(repeatedLetter, s) && namesOneOf(context, {"SECTION", "GRID", "CALLOUT", "CALL-OUT", "MARK"}))
            continue;
        if (matches(primedPair, s)
            && (matches(primedPair, record.attributeTag.simplified().toUpper())
                || namesOneOf(context, {"SECTION", "GRID", "CALLOUT", "CALL-OUT", "ANNOTATION", "DIMENSION"})))
            continue;
        if (matches(levelMark, s) && namesOneOf(context, {"PWR", "POWER", "ELECTR", "ANNOT"}))
            continue;
        // These shapes are clear enough without context: a range "A-F", a bare unit "<mm>", or a
        // word with a code such as "PUMP(P-101)".
        if (matches(letterRange, n) || matches(unitOnly, n) || matches(wordWithCode, n))
            continue;
        if (matches(prefixedCode, n)
            && namesOneOf(context, {"DIM", "ANNOT", "CALLOUT", "CALL-OUT", "TAG", "MARK", "LABEL", "MODEL", "CODE"}))
            continue;
        // One to four capitals may still be a real word, so they are dropped only where the
        // context speaks of equipment, models or specifications.
        if (matches(shortCapitals, s)
            && namesOneOf(context, {"SPEC", "EQUIP", "DEVICE", "MODEL", "TAG", "CODE", "设备", "规格", "参数", "型号",
                                    "机械", "密封"}))
            continue;
        if (CadMissedTranslationDetector::isDeterministicEngineeringExpression(source))
            continue;
        const QString t = UnresolvedTranslationReport::naturalLanguageText(source);
        const qint64 letters = letterCount(t);
        if (letters == 0)
            continue;
        // A single Han, kana or Hangul character can be a whole word and is kept. A single letter
        // of another script is taken as a mark.
        if (letters == 1) {
            const bool eastAsian = std::any_of(t.begin(), t.end(), [](QChar c) {
                const QChar::Script script = c.script();
                return script == QChar::Script_Han || script == QChar::Script_Hiragana
                    || script == QChar::Script_Katakana || script == QChar::Script_Hangul;
            });
            if (!eastAsian)
                continue;
        }
        // A lone word with one leading capital is treated as a name. "Valve" is left out, while
        // "VALVE", "valve" and "Valve room" stay. The test t == s makes sure that nothing was
        // stripped, so the word is the entire text.
        if (!t.contains(QLatin1Char(' ')) && t == s && t.size() >= 3 && isUpperLetter(t.at(0))) {
            bool lower = false;
            bool upper = false;
            for (qsizetype i = 1; i < t.size(); ++i) {
                lower = lower || isLowerLetter(t.at(i));
                upper = upper || isUpperLetter(t.at(i));
            }
            if (lower && !upper)
                continue;
        }
        // Catches plurals such as "VAVs", which pass the test above because they have further
        // capitals after the first letter.
        if (t == s && matches(pluralAbbreviation, t))
            continue;
        if (deduplicate) {
            // The separator keeps neighbouring parts from running together. The same text is kept
            // again when it comes from another file or carries another reason code; otherwise the
            // first occurrence wins.
            const QString key = nfkc(record.inputFile).toCaseFolded() + QChar(0x1F)
                + UnresolvedTranslationReport::customerCode(record) + QChar(0x1F) + displayKey(source);
            if (seen.contains(key))
                continue;
            seen.insert(key);
        }
        kept.append(record);
    }
    return kept;
}

} // namespace

// The order of steps matters. Quantities go before codes, because the code pattern would take
// "150" out of "150 mm" and leave "mm" behind as letters. Non-letters go last, because the earlier
// patterns need the digits. "PUMP P-101 @ 150 mm AFFL" loses the quantity, then the code, and ends
// as "PUMP".
QString UnresolvedTranslationReport::naturalLanguageText(const QString &text)
{
    QString reduced = text;
    reduced.replace(CadRepairContext::placeholderPattern(), QStringLiteral(" "));
    reduced.replace(QLatin1String("\\P"), QLatin1String(" "));
    reduced.remove(CadRepairContext::mtextCodePattern());
    reduced.replace(quantityPattern(), QStringLiteral(" "));
    reduced.replace(codePattern(), QStringLiteral(" "));
    reduced.replace(drawingLabelPattern(), QStringLiteral(" "));
    reduced.remove(nonLetterPattern());
    return reduced.simplified();
}

// The budget test comes first, so a record with a budget retention reason gives R101 even if its
// kind is ProtectionLost.
QString UnresolvedTranslationReport::customerCode(const UnresolvedTranslationRecord &record)
{
    // The kind is set where the text was refused; the detail may quote a
    // translator or another outside source and decides nothing.
    if (record.reasonKind == UnresolvedReasonKind::AiBudgetStop
        || record.retentionReason == QLatin1String("budget_exhausted_retained_original")
        || record.retentionReason == QLatin1String("budget_policy_invalid_retained_original"))
        return QStringLiteral("R101");
    if (record.reasonKind == UnresolvedReasonKind::ProtectionLost)
        return QStringLiteral("R201");
    return QStringLiteral("R900");
}

// Words are compared before the full text: "PUMP ROOM 1" written as "Pump Room 01" still counts as
// retained, since only case and digits changed. Without words in the source the full texts decide,
// so "P-101" written as "P-102" is a translation to review. An empty final text counts as
// retained.
QString UnresolvedTranslationReport::customerStatus(const UnresolvedTranslationRecord &record)
{
    const QString sourceKey = naturalLanguageKey(record.sourceText);
    if (!sourceKey.isEmpty() && sourceKey == naturalLanguageKey(record.finalText))
        return QStringLiteral("retained_original");
    const QString finalText = record.finalText.simplified();
    if (!finalText.isEmpty() && finalText.compare(record.sourceText.simplified(), Qt::CaseInsensitive) != 0)
        return QStringLiteral("translation_review");
    return QStringLiteral("retained_original");
}

qint64 UnresolvedTranslationReport::naturalLanguageCharacterCount(const QString &text)
{
    return letterCount(naturalLanguageText(text));
}

qint64 UnresolvedTranslationReport::naturalLanguageCharacterCount(const QList<TranslationResult> &results)
{
    qint64 total = 0;
    for (const TranslationResult &result : results)
        total += naturalLanguageCharacterCount(result.sourceText);
    return total;
}

// Counts a repeated text once, with the letters of its first occurrence. The key holds no file
// name, so repeats are found across the whole list passed in.
qint64 UnresolvedTranslationReport::naturalLanguageUniqueCharacterCount(const QList<TranslationResult> &results)
{
    qint64 total = 0;
    QSet<QString> seen;
    for (const TranslationResult &result : results) {
        const QString key = naturalLanguageKey(result.sourceText);
        if (key.isEmpty() || seen.contains(key))
            continue;
        seen.insert(key);
        total += naturalLanguageCharacterCount(result.sourceText);
    }
    return total;
}

QList<UnresolvedTranslationRecord> UnresolvedTranslationReport::customerAttentionRecords(
    const QList<UnresolvedTranslationRecord> &records)
{
    return attentionRecords(records, true);
}

UnresolvedTranslationAssessment UnresolvedTranslationReport::assess(const QList<UnresolvedTranslationRecord> &records,
                                                                    qint64 totalNaturalLanguageCharacters,
                                                                    qint64 uniqueTotalNaturalLanguageCharacters)
{
    UnresolvedTranslationAssessment assessment;
    QSet<QString> pairs;
    // Repeats are kept here, because the plain sum and the longest record need every occurrence;
    // the unique figures sort them out through pairs.
    for (const UnresolvedTranslationRecord &record : attentionRecords(records, false)) {
        const qint64 letters = naturalLanguageCharacterCount(record.sourceText);
        assessment.unresolvedNaturalLanguageCharacters += letters;
        assessment.longestRecordCharacters = std::max<qint32>(assessment.longestRecordCharacters, qint32(letters));
        const QString key = naturalLanguageKey(record.sourceText);
        // The file is part of the pair, so the same words in two input files count once for each
        // file.
        const QString pair = nfkc(record.inputFile).toCaseFolded() + QChar(0x1F) + key;
        if (!key.isEmpty() && !pairs.contains(pair)) {
            pairs.insert(pair);
            assessment.uniqueUnresolvedNaturalLanguageCharacters += letters;
            ++assessment.uniqueUnresolvedRecordCount;
        }
    }
    const bool hasUniqueTotal = uniqueTotalNaturalLanguageCharacters >= 0;
    // A total smaller than the unresolved sum is raised to it, which holds the ratio at 1 or
    // below: 120 unresolved letters against a given total of 100 yield 1, not 1.2. Both divisions
    // below also test for zero first.
    assessment.totalNaturalLanguageCharacters =
        std::max(totalNaturalLanguageCharacters, assessment.unresolvedNaturalLanguageCharacters);
    assessment.uniqueTotalNaturalLanguageCharacters =
        hasUniqueTotal
        ? std::max(uniqueTotalNaturalLanguageCharacters, assessment.uniqueUnresolvedNaturalLanguageCharacters)
        : assessment.totalNaturalLanguageCharacters;
    if (hasUniqueTotal && assessment.uniqueTotalNaturalLanguageCharacters > 0)
        assessment.unresolvedRatio = double(assessment.uniqueUnresolvedNaturalLanguageCharacters)
            / double(assessment.uniqueTotalNaturalLanguageCharacters);
    else if (assessment.totalNaturalLanguageCharacters > 0)
        assessment.unresolvedRatio = double(assessment.unresolvedNaturalLanguageCharacters)
            / double(assessment.totalNaturalLanguageCharacters);
    const qint64 measured = hasUniqueTotal ? assessment.uniqueUnresolvedNaturalLanguageCharacters
                                           : assessment.unresolvedNaturalLanguageCharacters;
    // A high share alone is not enough: 20 of 50 letters is 0.4 but stays under 24 letters, while
    // 30 of 100 raises the flag. A share of exactly 0.2 does not. One record of 500 letters or
    // more raises it whatever the share.
    assessment.needsAttention =
        (measured >= 24 && assessment.unresolvedRatio > 0.2) || assessment.longestRecordCharacters > 499;
    return assessment;
}

bool UnresolvedTranslationReport::writeCsv(const QString &path, const QList<UnresolvedTranslationRecord> &records,
                                           QString *errorMessage)
{
    // QSaveFile writes to a temporary file and puts it in place on commit, so each early return
    // leaves the old report as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        if (errorMessage)
            *errorMessage = file.errorString();
        return false;
    }
    // Written straight to the file before the stream has any output, so it comes first.
    // Spreadsheet programs use it to recognise UTF-8.
    file.write("\xEF\xBB\xBF");
    QTextStream out(&file);
    out.setEncoding(QStringConverter::Utf8);
    const auto writeRow = [&out](const QStringList &cells) {
        QStringList quoted;
        quoted.reserve(cells.size());
        // Drawing texts are outside input: a cell starting with =, +, - or @
        // would run as a formula in a spreadsheet.
        for (const QString &cell : cells)
            quoted.append(GlossaryCsvCodec::quoteField(cell));
        out << quoted.join(QLatin1Char(',')) << '\n';
    };
    writeRow({QStringLiteral("状态"), QStringLiteral("输入文件"), QStringLiteral("输出文件"), QStringLiteral("Handle"),
              QStringLiteral("图层"), QStringLiteral("块名"), QStringLiteral("属性标签"), QStringLiteral("原文"),
              QStringLiteral("首次结果"), QStringLiteral("最终写入"), QStringLiteral("原因"), QStringLiteral("行业")});
    // An empty list still produces a row, so the reader can tell a passed check from a broken
    // report. Status, nine blanks, the message and a blank industry make the same twelve cells as
    // the header.
    if (records.isEmpty()) {
        QStringList row{QStringLiteral("validation_passed")};
        for (int i = 0; i < 9; ++i)
            row.append(QString());
        row.append(QStringLiteral("结构校验已通过，问题数：0"));
        row.append(QString());
        writeRow(row);
    }
    for (const UnresolvedTranslationRecord &record : records) {
        // The cells must stay in the order of the header row. The reason column carries the code,
        // not the record's detail text.
        writeRow({customerStatus(record), record.inputFile, record.outputFile, record.handle, record.layer,
                  record.blockName, record.attributeTag, record.sourceText, record.firstResult, record.finalText,
                  customerCode(record), record.industryCode});
    }
    // The stream keeps its own buffer; without this flush, commit could finish a file that lacks
    // the last rows.
    out.flush();
    if (!file.commit()) {
        if (errorMessage)
            *errorMessage = file.errorString();
        return false;
    }
    return true;
}
