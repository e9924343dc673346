/*
 * Finds the holes in a batch answer, asks for them once more and decides which of the second
 * answers may stand. runTargetedRetry picks the units that are missing, blank or still
 * untranslated, sends them as one smaller request, and then either writes the new text into the
 * answer or turns the unit into a failure with a reason. The checks it rests on are also used
 * singly by the client. Nothing is remembered between calls: results and counters go into the
 * caller's answer.
 */
#include "pdf/translation/client/PdfClientRepairs.h"

#include "pdf/reader/TranslationQuality.h"
#include "translation/client/QualityScript.h"

#include <QString>

#include <algorithm>
#include <set>

namespace TelvoPdf {

using namespace plexa::translation;
namespace quality = plexa::translation::quality;

namespace {

// One set of limits for the strict check and for the lenient one after a retry, so the choice of
// units to retry and the later verdict are measured alike.
const quality::TranslationQualityOptions kQuality{4, 0.2, 0.0};

bool isSpace(unsigned char b)
{
    return b == ' ' || b == '\t' || b == '\n' || b == '\r';
}

// Wider than isSpace by vertical tab and form feed. It only splits tokens in naturalForChinese;
// isBlank and normalizedText keep to the four bytes of isSpace.
bool isWhite(unsigned char b)
{
    return isSpace(b) || b == '\v' || b == '\f';
}

bool isLower(unsigned char b)
{
    return b >= 'a' && b <= 'z';
}

bool isLetter(unsigned char b)
{
    return isLower(b) || (b >= 'A' && b <= 'Z');
}

bool isDigit(unsigned char b)
{
    return b >= '0' && b <= '9';
}

// An empty text counts as blank too, since all_of holds for an empty range.
bool isBlank(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return isSpace(static_cast<unsigned char>(c)); });
}

bool chineseToWestern(const std::string &source, const std::string &target)
{
    return quality::language_is_chinese(source) && quality::language_uses_western_script(target);
}

// Token-level natural-language test of text meant for a Chinese target.
bool naturalForChinese(const std::string &text)
{
    // Whole tokens that are addresses go first.
    std::string kept = text;
    // Address tokens are overwritten with the same number of spaces, so the indexes stay valid and
    // their letters cannot pass for words in the count below.
    for (std::size_t i = 0; i < kept.size();) {
        if (isWhite(static_cast<unsigned char>(kept[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < kept.size() && !isWhite(static_cast<unsigned char>(kept[end])))
            ++end;
        const std::string_view token(kept.data() + i, end - i);
        if (token.find('@') != std::string_view::npos || token.find("://") != std::string_view::npos
            || normalizedText(token).rfind("www.", 0) == 0)
            std::fill(kept.begin() + std::ptrdiff_t(i), kept.begin() + std::ptrdiff_t(end), ' ');
        i = end;
    }
    // Each run of ASCII letters and digits is one word: letters alone count in alpha, letters with
    // digits in mixed, digits alone in digitWords. "Pump P12 runs at 50" gives alpha 3, mixed 1,
    // digitWords 1, letters 11 and digits 4.
    std::size_t letters = 0, digits = 0, alpha = 0, longWords = 0, lowerWords = 0, mixed = 0, digitWords = 0;
    for (std::size_t i = 0; i < kept.size();) {
        const auto b = static_cast<unsigned char>(kept[i]);
        if (!isLetter(b) && !isDigit(b)) {
            ++i;
            continue;
        }
        std::size_t wordLetters = 0, wordDigits = 0;
        bool lower = false;
        for (; i < kept.size(); ++i) {
            const auto c = static_cast<unsigned char>(kept[i]);
            if (isLetter(c)) {
                ++wordLetters;
                lower = lower || isLower(c);
            } else if (isDigit(c)) {
                ++wordDigits;
            } else {
                break;
            }
        }
        letters += wordLetters;
        digits += wordDigits;
        if (wordDigits == 0) {
            ++alpha;
            longWords += wordLetters >= 3;
            lowerWords += wordLetters >= 2 && lower;
        } else if (wordLetters > 0) {
            ++mixed;
        } else {
            ++digitWords;
        }
    }
    // Words that mix letters and digits must not outnumber the plain ones. The example above
    // passes with alpha 3, letters 11 and mixed 1.
    if (alpha < 2 || letters < 6 || mixed > alpha)
        return false;
    // From three words with digits on, the letters must be at least three times the digits. "Pump
    // 100 200 300 rated" has 9 digits and 9 letters, and 27 > 9 refuses it.
    if (digitWords + mixed >= 3 && 3 * digits > letters)
        return false;
    // With a lower-case letter in a plain word, two words of three letters are enough. Text in
    // capitals must show more: "MAIN POWER SUPPLY UNIT" passes with four words, "MAIN POWER
    // SUPPLY" does not.
    if (lowerWords > 0)
        return longWords >= 2;
    return alpha >= 4 && longWords >= 3 && 3 * digits <= letters;
}

// Takes over the languages and the glossary, so that the smaller request is judged on the same
// terms as `like`.
TranslationRequest requestLike(const TranslationRequest &like, std::vector<TranslationUnit> units)
{
    TranslationRequest request;
    request.source_language = like.source_language;
    request.target_language = like.target_language;
    request.glossary = like.glossary;
    request.units = std::move(units);
    return request;
}

// The unit loses its translation and fails with `reason`.
void makeTerminal(TranslationResponse &answer, const std::string &id, const std::string &reason)
{
    // An id has one outcome, so the translation goes before the failure is entered.
    answer.translations.erase(id);
    // insert_or_assign reports true only for a new entry: a unit that had already failed gets the
    // newer reason but is not counted twice.
    if (answer.failures.insert_or_assign(id, reason).second)
        answer.diagnostics.terminal_failure_units = saturating_add(answer.diagnostics.terminal_failure_units, 1);
}

} // namespace

std::string normalizedText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (isSpace(b)) {
            // A gap is only remembered here and written before the next visible byte, so leading
            // and trailing space vanish. "  Main \n Pump " becomes "main pump".
            pending = !out.empty();
            continue;
        }
        if (pending)
            out += ' ';
        pending = false;
        out += (b >= 'A' && b <= 'Z') ? char(b - 'A' + 'a') : char(b);
    }
    return out;
}

bool unitNeedsTranslation(const TranslationUnit &unit, const std::string &source, const std::string &target)
{
    // Chinese to a Western script follows the shared quality rule. The letter counts below serve
    // Chinese targets only; other pairs need nothing.
    if (chineseToWestern(source, target))
        return quality::text_requires_translation_for_direction(unit.text, source, target);
    if (!quality::language_is_chinese(target))
        return false;
    const std::string normalized = normalizedText(unit.text);
    if (normalized.empty())
        return false;
    // A unit that is a protected token as a whole stays as it is, whatever its case and spacing.
    for (const std::string &token : unit.protected_tokens)
        if (normalizedText(token) == normalized)
            return false;
    std::size_t letters = 0, lower = 0, digits = 0;
    for (const char c : unit.text) {
        const auto b = static_cast<unsigned char>(c);
        letters += isLetter(b);
        lower += isLower(b);
        digits += isDigit(b);
    }
    if (letters < 2)
        return false;
    // Short codes in capitals with digits stay: "AB12" (2 letters) and "PUMP2" (4) need nothing,
    // while "VALVE2" (5) goes on.
    if (lower == 0 && digits > 0 && letters < 5)
        return false;
    // With neither lower case nor digits, more than three letters are required: "ABC" stays,
    // "PUMP" is translated.
    return lower > 0 || digits > 0 || letters > 3;
}

bool isNaturalLanguageForRescue(const std::string &text, const std::string &source, const std::string &target)
{
    if (chineseToWestern(source, target)) {
        // script() judges characters, not UTF-8 bytes, hence the conversion. A single Han
        // character is not enough.
        const QString utf16 = QString::fromStdString(text);
        const auto han = std::count_if(utf16.begin(), utf16.end(),
                                       [](QChar c) { return c.script() == QChar::Script_Han; });
        return han >= 2;
    }
    if (quality::language_is_chinese(target))
        return naturalForChinese(text);
    return false;
}

bool checkOneUnit(const TranslationRequest &like, const TranslationUnit &unit, const std::string &translation,
                  std::string &message)
{
    // The translation is posed as a complete successful answer, so one unit gets the same
    // validation as a whole response and a bad neighbour cannot affect the verdict.
    TranslationResponse alone;
    alone.ok = true;
    alone.translations.emplace(unit.id, translation);
    return validate_translation_response(requestLike(like, {unit}), alone, message);
}

bool inWrongLanguage(const TranslationRequest &like, const TranslationUnit &unit, const std::string &translation)
{
    return isWrongLanguageReply(QString::fromStdString(unit.text), QString::fromStdString(translation),
                                QString::fromStdString(like.source_language),
                                QString::fromStdString(like.target_language));
}

bool acceptableTranslation(const TranslationRequest &like, const TranslationUnit &unit, const std::string &translation,
                           bool *residue)
{
    if (residue)
        *residue = false;
    if (!unitNeedsTranslation(unit, like.source_language, like.target_language))
        return true;
    // Tested before the quality checks, so the lenient check below cannot let a reply in another
    // language through.
    if (inWrongLanguage(like, unit, translation))
        return false;
    if (quality::assess_directional_translation(unit.text, translation, like.source_language, like.target_language,
                                                unit.protected_tokens, kQuality)
            .accepted)
        return true;
    // Reached only when the strict check refused. `residue` tells the caller that the text passed
    // by this lenient check alone.
    const bool bounded = quality::acceptable_after_targeted_retry(unit.text, translation, like.source_language,
                                                                  like.target_language, unit.protected_tokens, kQuality);
    if (residue)
        *residue = bounded;
    return bounded;
}

void runTargetedRetry(const TranslationRequest &batch, TranslationResponse &answer, const SendRequest &send,
                      const std::function<void(const QString &, const QString &)> &log)
{
    std::vector<TranslationUnit> retry;
    // A unit raises one counter at most, by the first test that matches. Missing and blank units
    // are retried even when their text needs no translation; a filled one is judged only if it
    // does.
    for (const TranslationUnit &unit : batch.units) {
        const auto found = answer.translations.find(unit.id);
        if (found == answer.translations.end()) {
            ++answer.diagnostics.repair_missing;
        } else if (isBlank(found->second)) {
            ++answer.diagnostics.repair_blank;
        } else if (unitNeedsTranslation(unit, batch.source_language, batch.target_language)
                   && (inWrongLanguage(batch, unit, found->second)
                       || !quality::assess_directional_translation(unit.text, found->second, batch.source_language,
                                                                   batch.target_language, unit.protected_tokens,
                                                                   kQuality)
                               .accepted)) {
            ++answer.diagnostics.repair_incomplete;
        } else {
            continue;
        }
        // Only the copy gets the new type; the batch keeps its own.
        retry.push_back(unit);
        retry.back().type = "must_translate_natural_language";
    }
    if (retry.empty())
        return;

    const TranslationRequest request = requestLike(batch, retry);
    if (log)
        log(QStringLiteral("INFO"), QStringLiteral("PDF DeepSeek retrying %1 incomplete or missing units.").arg(retry.size()));
    // The client's acceptPartials reads this counter to tell whether a retry took place.
    ++answer.diagnostics.repair_requests;
    answer.diagnostics.repair_units = saturating_add(answer.diagnostics.repair_units, retry.size());
    const TranslationResponse again = send(request);
    // Merged before the outcome is looked at, so a failed retry is still accounted for. Its tokens
    // go into the total and also into retry_usage.
    merge_translation_diagnostics(answer.diagnostics, again.diagnostics);
    merge_token_usage(answer.usage, again.usage);
    merge_token_usage(answer.retry_usage, again.usage);
    answer.fallback_prompt_tokens = answer.usage.prompt_tokens;
    answer.fallback_completion_tokens = answer.usage.completion_tokens;

    // `ok` stays set here: the retried units fail with a shared reason, and the good units of the
    // batch keep their translations.
    if (!again.ok) {
        const std::string reason = "targeted retry failed: " + (again.error.empty() ? std::string("provider failed") : again.error);
        for (const TranslationUnit &unit : retry)
            makeTerminal(answer, unit.id, reason);
        return;
    }

    // The second answer is checked as a whole before its texts are merged. One unknown id, an id
    // with both outcomes or a blank reason refuses it, and the translations are then still those
    // of the first answer.
    std::set<std::string> asked;
    for (const TranslationUnit &unit : retry)
        asked.insert(unit.id);
    const auto refuse = [&answer](const std::string &message) {
        answer.ok = false;
        answer.error = message;
    };
    for (const auto &[id, text] : again.translations) {
        if (!asked.count(id))
            return refuse("targeted retry returned unknown translation id: " + id);
    }
    for (const auto &[id, reason] : again.failures) {
        if (!asked.count(id))
            return refuse("targeted retry returned unknown terminal failure id: " + id);
        if (again.translations.count(id))
            return refuse("targeted retry returned both translation and terminal failure for id: " + id);
        if (isBlank(reason))
            return refuse("targeted retry returned empty terminal failure for id: " + id);
    }

    for (const TranslationUnit &unit : retry) {
        const auto failed = again.failures.find(unit.id);
        if (failed != again.failures.end()) {
            makeTerminal(answer, unit.id, "targeted retry failed for id " + unit.id + ": " + failed->second);
            continue;
        }
        const auto found = again.translations.find(unit.id);
        if (found == again.translations.end() || isBlank(found->second)) {
            makeTerminal(answer, unit.id,
                         "DeepSeek still returned an empty or missing translation after targeted retry for id: "
                             + unit.id);
            continue;
        }
        // From here the first test to fail gives the unit its reason, and the other units go on.
        std::string message;
        if (!checkOneUnit(batch, unit, found->second, message)) {
            makeTerminal(answer, unit.id, "targeted retry response failed validation: " + message);
            continue;
        }
        // acceptableTranslation makes this test too; made here first, it gives a wrong language
        // its own reason instead of the one for incomplete text.
        if (unitNeedsTranslation(unit, batch.source_language, batch.target_language)
            && inWrongLanguage(batch, unit, found->second)) {
            makeTerminal(answer, unit.id,
                         "DeepSeek still answered in a language other than the target after targeted retry for id: "
                             + unit.id);
            continue;
        }
        bool residue = false;
        if (!acceptableTranslation(batch, unit, found->second, &residue)) {
            makeTerminal(answer, unit.id,
                         "DeepSeek still returned incomplete natural-language text after targeted retry for id: "
                             + unit.id);
            continue;
        }
        if (residue) {
            ++answer.diagnostics.terminal_partial_units;
            if (log)
                log(QStringLiteral("INFO"),
                    QStringLiteral("PDF DeepSeek accepted one bounded technical residue after targeted retry for %1.")
                        .arg(QString::fromStdString(unit.id)));
        }
        // The first answer may have listed the unit as failed; that entry goes, so that the id has
        // a single outcome.
        answer.failures.erase(unit.id);
        answer.translations[unit.id] = found->second;
    }
}

} // namespace TelvoPdf
