/*
 * Declares what a caller hands in and gets back when a translated or extracted text is checked.
 * Limits go in through TranslationQualityOptions, and an assessment returns the decision together
 * with the counts behind it. The retry check condenses the same assessment to a bool, the final
 * rescue check to a verdict that names the reason.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Script and language checks of translated and recognised text, without a
// model and without state. All text is UTF-8; invalid bytes are skipped. Every
// function is re-entrant.
namespace plexa::translation::quality {

// The two ratio limits are never applied to the same text: the language direction selects one of
// them.
struct TranslationQualityOptions
{
    std::size_t min_word_length = 4;
    double max_retained_source_ratio = 0.2; // taken only below this
    double max_residual_han_ratio = 0.0;    // Chinese to western: taken at most this
};

// `ratio` has two meanings: retained over source word characters or, for Chinese to western, Han
// in the translation over Han in the source. `accepted` starts as true, so a check that finds
// nothing to measure accepts.
struct TranslationQualityAssessment
{
    bool accepted = true;
    bool unchanged = false;
    // The word fields stay 0 for Chinese to western; source_han_chars and translation_letters stay
    // 0 for the other directions.
    std::size_t source_words = 0;
    std::size_t retained_source_words = 0;
    std::size_t source_word_chars = 0;
    std::size_t retained_source_word_chars = 0;
    std::size_t source_han_chars = 0;
    std::size_t translation_han_chars = 0;
    std::size_t translation_letters = 0;
    double ratio = 0;
};

// `mixed` is given only for a Chinese target: too many source words stayed for `success`, but
// enough was translated.
enum class FinalRescueVerdict : int {
    success = 0,
    mixed = 1,
    rejected_unchanged = 2,
    rejected_no_target = 3,
    rejected_change = 4,
};

// "success", "mixed", "rejected_unchanged", ...
const char *final_rescue_verdict_name(FinalRescueVerdict verdict);

bool language_is_chinese(const std::string &language);
bool language_uses_western_script(const std::string &language);

bool text_requires_translation_for_direction(const std::string &text, const std::string &source_language,
                                             const std::string &target_language);

TranslationQualityAssessment assess_cross_script_translation(const std::string &source, const std::string &translation,
                                                             const std::vector<std::string> &protected_tokens,
                                                             TranslationQualityOptions options);

TranslationQualityAssessment assess_directional_translation(const std::string &source, const std::string &translation,
                                                            const std::string &source_language,
                                                            const std::string &target_language,
                                                            const std::vector<std::string> &protected_tokens,
                                                            TranslationQualityOptions options);

// Accepts whatever the directional assessment accepts, and for a Chinese target also an answer
// with one short leftover word.
bool acceptable_after_targeted_retry(const std::string &source, const std::string &translation,
                                     const std::string &source_language, const std::string &target_language,
                                     const std::vector<std::string> &protected_tokens,
                                     TranslationQualityOptions options);

// Takes no options, since its limits are fixed.
FinalRescueVerdict assess_final_rescue_translation(const std::string &source, const std::string &translation,
                                                   const std::string &source_language,
                                                   const std::string &target_language,
                                                   const std::vector<std::string> &protected_tokens);

// Whether text written into a PDF is found again in the text extracted from it.
bool searchable_text_equivalent(const std::string &expected, const std::string &extracted);

} // namespace plexa::translation::quality
