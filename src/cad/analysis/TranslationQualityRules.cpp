/*
 * Judges a translation from the two texts and their language codes and collects issues instead of
 * failing. The review first collapses output that repeats itself, then checks characters and
 * delimiters, and only for sources that read as natural language goes on to compare scripts. Those
 * later checks work on cleaned text, without placeholder tokens and drawing codes, and partly with
 * shared identifiers masked. Each issue takes its message and its retry and blocking flags from
 * one table indexed by issue code. The retry issues can then be packed into the JSON context of a
 * further attempt.
 */
#include "cad/analysis/TranslationQualityRules.h"
#include "cad/analysis/TranslationQualityRules_p.h"

#include "translation/client/QualityScript.h"
#include "cad/analysis/TextSubstringIndex_p.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QVarLengthArray>

#include <algorithm>

namespace {

// `name` goes into the repair context, `message` into the review; `retry` and `blocking` drive
// needsRetry and hasBlockingIssue.
struct IssueRow
{
    const char *name;
    const char *message;
    bool retry;
    bool blocking;
};

// Rows are looked up by the numeric value of the issue code, so their order must follow the enum.
// Repeated output sets neither flag because the review has already cut the text down to one copy.
constexpr IssueRow kIssueRows[] = {
    {"empty_translation", "translation is empty", true, true},
    {"invalid_characters", "translation contains invalid Unicode or control characters", true, true},
    {"unbalanced_delimiters", "translation introduced unbalanced delimiters", true, true},
    {"unchanged_natural_language", "natural-language source was returned unchanged", true, false},
    {"residual_source_script", "too much source-language script remains in the translation", true, false},
    {"missing_target_script", "expected target-language script is missing", true, false},
    {"exact_repeated_output", "exact repeated model output was collapsed", false, false},
    {"wrong_target_language", "translation is written in a language other than the target", true, true},
};

void addIssue(TranslationQualityReview &review, TranslationQualityIssueCode code)
{
    // There is no range check here: a new issue code needs its row before it can be added.
    const IssueRow &row = kIssueRows[int(code)];
    review.issues.append(TranslationQualityIssue{code, QString::fromLatin1(row.message), row.retry, row.blocking});
}

// Only texts holding one of these can hold a token or an MTEXT code.
bool mayHoldCodes(QStringView text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'_' || u == u'%' || u == u'\\')
            return true;
    }
    return false;
}

// Length of QString::simplified() of plain text, without building it.
qsizetype simplifiedLength(QStringView text)
{
    qsizetype length = 0;
    bool pendingSpace = false;
    for (QChar c : text) {
        if (c.isSpace()) {
            // A blank counts only once a visible character follows it, which drops blanks at both
            // ends. For " ab  c " the count goes 1, 2, then 4, the length of "ab c".
            pendingSpace = length > 0;
            continue;
        }
        length += pendingSpace ? 2 : 1;
        pendingSpace = false;
    }
    return length;
}

qsizetype qualityTextLength(QStringView text)
{
    // The same condition as the shortcut in qualityText, so both give the same length; this one
    // avoids building a string for each unit that repeatedUnitLength tries.
    if (!mayHoldCodes(text) && QtPrivate::isAscii(text))
        return simplifiedLength(text);
    return TranslationQualityRulesPrivate::qualityText(text).size();
}

QString qualityComparisonKey(const QString &text)
{
    // qualityText already leaves single blanks and no ends.
    return TranslationQualityRulesPrivate::qualityText(text).toCaseFolded();
}

bool hasInvalidCharacters(const QString &text)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        // NUL and the replacement character U+FFFD are refused outright; the latter usually marks
        // text that was decoded wrongly.
        if (u == 0 || u == 0xFFFD)
            return true;
        if (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r')
            return true;
        // A high surrogate is valid only with a low one right after it; at the end of the text it
        // is invalid.
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= n || !QChar::isLowSurrogate(text.at(i + 1).unicode()))
                return true;
            // Steps over the low half, which would otherwise be reported as a stray one in the
            // next round.
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            return true;
        }
    }
    return false;
}

bool hasBalancedDelimiters(const QString &text)
{
    QVarLengthArray<char16_t, 64> stack;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'(' || u == u'[' || u == u'{') {
            stack.append(u);
        } else if (u == u')' || u == u']' || u == u'}') {
            const char16_t opener = u == u')' ? u'(' : u == u']' ? u'[' : u'{';
            // Nesting matters, not just counts: "(a[b)]" fails at ")" because "[" is still open.
            if (stack.isEmpty() || stack.last() != opener)
                return false;
            stack.removeLast();
        }
    }
    return stack.isEmpty();
}

QString languagePart(const QString &code)
{
    // "zh-CN" becomes "zh". Only a hyphen splits, so a code written with an underscore stays
    // whole.
    return code.section(QLatin1Char('-'), 0, 0).toLower();
}

bool isLowerLatinLetter(char16_t u)
{
    return (u >= u'a' && u <= u'z') || (u >= 0x00DF && u <= 0x024F);
}

// Codes, part numbers, addresses and company names are not judged by the
// script rules: only text that reads as natural language is.
bool readsAsNaturalLanguage(const QString &text)
{
    if (text.isEmpty())
        return false;
    static const QRegularExpression address(QStringLiteral("(?:https?://|www\\.|\\b\\S+@\\S+\\.\\S+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    // Every alternative of the pattern needs a slash or a dot, so texts with neither can skip the
    // costly match without missing an address.
    if ((text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('.'))) && address.match(text).hasMatch())
        return false;
    if (TranslationQualityRules::isCompanyIdentifier(text))
        return false;

    // Expects text from qualityText. The tests after the loop mostly concern texts with ASCII
    // letters, so a Chinese text with digits passes as natural language.
    bool ascii = false, lower = false, digit = false, symbol = false, space = false, lowerRun3 = false;
    int run = 0;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'))
            ascii = true;
        if (isLowerLatinLetter(u)) {
            lower = true;
            // Three lower-case letters in a row are taken as a sign of a real word, as opposed to
            // a unit or a size.
            if (++run >= 3)
                lowerRun3 = true;
        } else {
            run = 0;
        }
        if (u >= u'0' && u <= u'9')
            digit = true;
        if (u == u'-' || u == u'_' || u == u'.' || u == u'/' || u == u'+' || u == u'#' || u == u'@')
            symbol = true;
        // The text is simplified: its only white space is single blanks.
        if (u == u' ' || u == u'\t' || u == u'\n' || u == u'\v' || u == u'\f' || u == u'\r')
            space = true;
    }
    // "DN-50" is rejected as a code, while "VALVE" passes because it has neither digit nor symbol.
    if (ascii && !lower && (digit || symbol))
        return false;
    // Catches codes with a stray small letter, such as "M8x20".
    if (ascii && digit && !lowerRun3)
        return false;
    // "pump12" is rejected as one mixed token; "pump 12" passes.
    if (ascii && !space && digit)
        return false;
    return true;
}

// Latin codes, names and units of the source that the translation repeats
// are taken out of both texts.
void maskSharedIdentifiers(QString &source, QString &translation)
{
    static const QRegularExpression identifier(
        QStringLiteral("(?<![\\p{L}\\p{N}])[A-Za-z\\x{00C0}-\\x{024F}][A-Za-z\\x{00C0}-\\x{024F}\\d_.+/#-]*(?![\\p{L}\\p{N}])"),
        QRegularExpression::UseUnicodePropertiesOption);
    QStringList tokens;
    QSet<QString> seen;
    // Built once, since the translation is asked about each distinct identifier of the source.
    const TextSubstringIndex inTranslation(translation);
    QRegularExpressionMatchIterator it = identifier.globalMatch(source);
    while (it.hasNext()) {
        const QString token = it.next().captured(0);
        // Single letters are left alone; removing them would tear holes into ordinary words.
        if (token.size() < 2 || seen.contains(token))
            continue;
        seen.insert(token);
        if (inTranslation.contains(token))
            tokens.append(token);
    }
    if (tokens.isEmpty())
        return;
    // Longest first: if "DN" were removed before "DN50", the longer token would no longer be found
    // and "50" would stay behind.
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    tokens.removeDuplicates();
    // Removes every occurrence, also inside longer words, and does the same to both texts so that
    // their script counts stay comparable.
    for (const QString &token : std::as_const(tokens))
        source.remove(token);
    for (const QString &token : std::as_const(tokens))
        translation.remove(token);
}

int letterRunCount(const QString &text)
{
    int runs = 0;
    bool inRun = false;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = text.at(i).unicode();
        // Joins a surrogate pair into one code point, since neither half alone counts as a letter.
        if (QChar::isHighSurrogate(c) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), text.at(i + 1).unicode());
            ++i;
        }
        const bool letter = QChar::isLetter(c);
        // Counts the start of each run. "3-way valve" has two, because digits, hyphens and blanks
        // end a run.
        if (letter && !inRun)
            ++runs;
        inRun = letter;
    }
    return runs;
}

// The source must carry enough of its own script to be judged at all.
bool sourceCarriesItsScript(const QString &source, const QualityScriptCounts &counts, QualityScript script)
{
    // Scripts other than Latin need four characters and nothing more; Latin must also look like
    // prose, since codes and names use it too.
    if (script != QualityScript::Latin)
        return counts.of(script) >= 4;
    const int latin = counts[QualityScriptCounts::Latin];
    if (latin < 4)
        return false;
    // Three separate runs are enough, as in "Open the valve". Shorter texts must pass the stricter
    // tests below: "Installation" with 12 letters does, "Ventilation" with 11 does not.
    if (letterRunCount(source) >= 3)
        return true;
    if (latin < 12)
        return false;
    bool lower = false;
    for (QChar c : source) {
        if (isLowerLatinLetter(c.unicode())) {
            lower = true;
            break;
        }
    }
    if (!lower)
        return false;
    // Starts at the second character so that an initial capital is allowed. A capital further in,
    // as in "PowerControlUnit", points to a name.
    for (qsizetype i = 1; i < source.size(); ++i) {
        const char16_t u = source.at(i).unicode();
        if (u >= u'A' && u <= u'Z')
            return false;
    }
    return true;
}

} // namespace

namespace TranslationQualityRulesPrivate {

QString qualityText(QStringView view)
{
    if (!mayHoldCodes(view) && QtPrivate::isAscii(view))
        return view.toString().simplified();
    // Matches placeholders such as "__ZVK_P12__" and "__ZWK_G3__", which are not part of the
    // wording.
    static const QRegularExpression token(QStringLiteral("__Z(?:VK|WK)_[PG]\\d+__"));
    QString text = view.toString();
    if (text.contains(QLatin1String("__Z")))
        text.remove(token);
    if (text.contains(QLatin1Char('%')) || text.contains(QLatin1Char('\\')))
        text = removeMtextCodes(text, {"cCdDpP", "ACFHQTWacfhqtw", true, false});
    // White space is simplified last because removing tokens and codes can leave double blanks or
    // blanks at the ends.
    return compatibilityNormalized(text).simplified();
}

qsizetype repeatedUnitLength(QStringView text, qsizetype minimumUnitLength)
{
    const qsizetype n = text.size();
    if (n < 2)
        return 0;
    // The unit lengths under which the text repeats are its periods, n minus
    // each border; the prefix function finds them all in one pass, so only
    // those few units are normalised (bench_cad_text_rules: 20,000 characters).
    QVarLengthArray<qsizetype, 256> border(n + 1);
    // The -1 ends the fallback loop when no shorter border is left; the step after it then sets
    // the border to 0.
    border[0] = -1;
    qsizetype k = -1;
    // After each round, border[i + 1] is the length of the longest proper prefix of the first i +
    // 1 characters that is also their suffix.
    for (qsizetype i = 0; i < n; ++i) {
        while (k >= 0 && text[k] != text[i])
            k = border[k];
        ++k;
        border[i + 1] = k;
    }
    // Borders from the longest down give periods from the shortest up. A unit
    // that still normalises to almost nothing after this many copies is
    // markup alone (tokens, paragraph codes) and never grows into text; the
    // cap keeps such input linear.
    constexpr int kMaxUnitsTried = 256;
    int tried = 0;
    // "abcabcab" has length 8 and border 5, hence period 3. The last copy may be cut off, so the
    // period need not divide the length.
    for (qsizetype b = border[n]; b > 0 && tried < kMaxUnitsTried; b = border[b], ++tried) {
        const qsizetype period = n - b;
        // The unit must fit in at least twice. Periods only grow from here, so no later one could
        // pass.
        if (period > n / 2)
            break;
        // Measured on the cleaned unit: one made of tokens alone has length 0, and the next longer
        // period is tried.
        if (qualityTextLength(text.first(period)) >= minimumUnitLength)
            return period;
    }
    return 0;
}

} // namespace TranslationQualityRulesPrivate

bool TranslationQualityReview::needsRetry() const
{
    // False for a review without issues.
    return std::any_of(issues.begin(), issues.end(), [](const TranslationQualityIssue &i) { return i.retry; });
}

bool TranslationQualityReview::hasBlockingIssue() const
{
    return std::any_of(issues.begin(), issues.end(), [](const TranslationQualityIssue &i) { return i.blocking; });
}

QStringList TranslationQualityReview::retryReasons() const
{
    QStringList reasons;
    // Messages keep the order in which the review found the issues.
    for (const TranslationQualityIssue &issue : issues) {
        if (issue.retry)
            reasons.append(issue.message);
    }
    return reasons;
}

// The order of the steps counts. The collapsed text is what all later checks see, and each early
// return leaves the issues found so far in place while skipping the rest.
TranslationQualityReview TranslationQualityRules::review(const QString &source, const QString &translation,
                                                         const QString &sourceLanguage,
                                                         const QString &targetLanguage)
{
    using namespace TranslationQualityRulesPrivate;
    using Code = TranslationQualityIssueCode;

    TranslationQualityReview result;
    result.text = translation;

    // A source that repeats itself may be translated into repeated text.
    const QString trimmedSource = source.trimmed();
    const QString trimmedTranslation = translation.trimmed();
    // The source is tested with the lower limit of 4, so even a short repeated source protects the
    // translation from being cut. The translation needs a unit of at least 8 cleaned characters.
    if (repeatedUnitLength(trimmedSource, 4) == 0 && trimmedTranslation.size() >= 2) {
        const qsizetype unit = repeatedUnitLength(trimmedTranslation, 8);
        if (unit > 0) {
            // Three lines of "Open valve" form 32 characters with a period of 11, line break
            // included; trimming leaves one "Open valve".
            result.text = trimmedTranslation.left(unit).trimmed();
            addIssue(result, Code::ExactRepeatedOutput);
        }
    }

    // Nothing is left to judge, so an empty text gets no further issues beyond this one.
    if (result.text.trimmed().isEmpty()) {
        addIssue(result, Code::EmptyTranslation);
        return result;
    }
    // Uses the raw text, because cleaning turns tabs and line breaks into blanks and could alter
    // other characters.
    if (hasInvalidCharacters(result.text))
        addIssue(result, Code::InvalidCharacters);

    QString normalizedSource = qualityText(source);
    QString normalizedTranslation = qualityText(result.text);
    // Identifier masking below works on copies; the language check keeps
    // the whole texts.
    const QString plainSource = normalizedSource;
    const QString plainTranslation = normalizedTranslation;
    // Only delimiters that the translation broke are reported. A source such as "1) Valve" is
    // unbalanced itself and frees the translation from this check.
    if (hasBalancedDelimiters(normalizedSource) && !hasBalancedDelimiters(normalizedTranslation))
        addIssue(result, Code::UnbalancedDelimiters);

    const QString sourcePart = languagePart(sourceLanguage);
    // Within one language the script checks have nothing to tell apart. An empty or "auto" source
    // language says nothing yet, so the review goes on.
    if (!sourcePart.isEmpty() && sourcePart != QLatin1String("auto") && sourcePart == languagePart(targetLanguage))
        return result;

    if (!readsAsNaturalLanguage(normalizedSource))
        return result;

    const QualityScript targetScript = qualityScriptOf(targetLanguage);
    // Counted before masking. A translation into a Latin-script language that consists of repeated
    // source codes would count as having no Latin at all afterwards.
    const QualityScriptCounts unmaskedTranslationCounts = countQualityScripts(normalizedTranslation);
    // Masks only if the translation has some target script. Otherwise the texts stay whole, and
    // source words left in the translation still count as residue.
    if (targetScript != QualityScript::None && unmaskedTranslationCounts.of(targetScript) >= 1)
        maskSharedIdentifiers(normalizedSource, normalizedTranslation);

    const QualityScriptCounts sourceCounts = countQualityScripts(normalizedSource);
    const QualityScriptCounts translationCounts = countQualityScripts(normalizedTranslation);
    QualityScript sourceScript = qualityScriptOf(sourceLanguage);
    // With an unknown source language, the prevailing script of the masked source decides.
    if (sourceScript == QualityScript::None)
        sourceScript = dominantQualityScript(sourceCounts);
    if (sourceScript == QualityScript::None || sourceCounts.total() <= 3)
        return result;
    if (!sourceCarriesItsScript(normalizedSource, sourceCounts, sourceScript))
        return result;
    // Between two languages of the same script the counts prove nothing, so the unchanged-text and
    // wrong-language checks are skipped as well.
    if (targetScript == QualityScript::None || targetScript == sourceScript)
        return result;

    // Compares the whole cleaned texts, without masking and ignoring case: "Valve Room" returned
    // as "valve  room" counts as unchanged.
    const QString sourceKey = qualityComparisonKey(source);
    if (!sourceKey.isEmpty() && sourceKey == qualityComparisonKey(result.text))
        addIssue(result, Code::UnchangedNaturalLanguage);

    // Latin names and units may stay in a translation that has target script.
    if (!(sourceScript == QualityScript::Latin && translationCounts.of(targetScript) >= 1)) {
        // Han in a Japanese translation of Chinese is the target's own script.
        const int residual = translationCounts.ofExcluding(sourceScript, targetScript);
        const int total = translationCounts.total();
        // Four characters are too many in any text, and a single one is tolerated. Between those
        // the share decides: 2 of 5 is 0.40 and is reported, 2 of 6 is 0.33 and is not.
        if (residual > 3 || (residual >= 2 && total >= 1 && double(residual) / total >= 0.35))
            addIssue(result, Code::ResidualSourceScript);
    }

    // Uses the counts from before masking, so a shared identifier in the target script is enough
    // to satisfy it.
    if (unmaskedTranslationCounts.of(targetScript) == 0)
        addIssue(result, Code::MissingTargetScript);

    // A reply in a third language reads as a translation but is none.
    if (isWrongLanguageReply(plainSource, plainTranslation, sourceLanguage, targetLanguage))
        addIssue(result, Code::WrongTargetLanguage);
    return result;
}

bool TranslationQualityRules::isCompanyIdentifier(const QString &text)
{
    // Matches a legal form as a whole word in any case, anywhere in the text, so one "GmbH" makes
    // the whole text count as a company name.
    static const QRegularExpression legalForm(QStringLiteral("\\b(?:LTD|LIMITED|LLC|INC|GMBH|S\\.A\\.|PVT)\\b"),
                                              QRegularExpression::CaseInsensitiveOption);
    return legalForm.match(TranslationQualityRulesPrivate::qualityText(text)).hasMatch();
}

QString TranslationQualityRules::repairContext(const QString &context, const QString &previousTranslation,
                                               const TranslationQualityReview &review)
{
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(context.toUtf8(), &error);
    QJsonObject base;
    // An existing JSON object keeps its members. Other text, including a JSON array, is stored
    // whole as a string, and a blank context starts from an empty object.
    if (error.error == QJsonParseError::NoError && parsed.isObject()) {
        base = parsed.object();
    } else if (!context.trimmed().isEmpty()) {
        base.insert(QStringLiteral("original_context"), context);
    }

    QJsonArray violations;
    for (const TranslationQualityIssue &issue : review.issues) {
        // Issues that do not ask for a retry, such as collapsed repetition, are left out of the
        // violations.
        if (issue.retry)
            violations.append(issueCodeName(issue.code));
    }
    QJsonObject repair;
    repair.insert(QStringLiteral("previous_translation"), previousTranslation);
    repair.insert(QStringLiteral("violations"), violations);
    repair.insert(QStringLiteral("rule_version"), semanticFingerprint());
    // Replaces an earlier entry of the same name, so repeated repairs do not pile up in the
    // context.
    base.insert(QStringLiteral("quality_repair"), repair);
    return QString::fromUtf8(QJsonDocument(base).toJson(QJsonDocument::Compact));
}

QString TranslationQualityRules::issueCodeName(TranslationQualityIssueCode code)
{
    const int value = int(code);
    // Values outside the table give "unknown" instead of reading past its end.
    if (value < 0 || value >= int(std::size(kIssueRows)))
        return QStringLiteral("unknown");
    return QString::fromLatin1(kIssueRows[value].name);
}

QString TranslationQualityRules::semanticFingerprint()
{
    // Written into each repair context as rule_version, so changing this string changes the text
    // of those contexts.
    return QStringLiteral("universal-translation-quality-v2");
}
