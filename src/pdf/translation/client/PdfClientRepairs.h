#pragma once

#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"

#include <functional>
#include <string>
#include <string_view>

// The PDF provider's repairs of answers with holes, and the checks they share.
// Bytes of 0x80 and above are never letters, digits or white space here,
// whatever the process locale: the checks give the same verdict everywhere.
namespace TelvoPdf {

using SendRequest =
    std::function<plexa::translation::TranslationResponse(const plexa::translation::TranslationRequest &)>;

// Runs of space, tab, line feed and carriage return as one space, none at
// the ends, ASCII letters lower-cased.
std::string normalizedText(std::string_view text);

// Whether the unit's text still needs translation from `source` to `target`.
bool unitNeedsTranslation(const plexa::translation::TranslationUnit &unit, const std::string &source,
                          const std::string &target);

// Whether a text is natural language worth a final rescue for the pair.
bool isNaturalLanguageForRescue(const std::string &text, const std::string &source, const std::string &target);

// `translation` checked as the whole answer to a request of `unit` alone (the
// languages and glossary of `like`); false with the message.
bool checkOneUnit(const plexa::translation::TranslationRequest &like, const plexa::translation::TranslationUnit &unit,
                  const std::string &translation, std::string &message);

// Whether `translation` answers the unit in a language other than the target
// (the shared check of every client): retried, and refused when it stays so.
bool inWrongLanguage(const plexa::translation::TranslationRequest &like,
                     const plexa::translation::TranslationUnit &unit, const std::string &translation);

// Whether a translation passes the language check, or failing it, is still
// acceptable after a targeted retry (one bounded technical residue).
bool acceptableTranslation(const plexa::translation::TranslationRequest &like,
                           const plexa::translation::TranslationUnit &unit, const std::string &translation,
                           bool *residue = nullptr);

// The targeted retry of a batch answer whose `ok` is set: the units missing,
// blank or still untranslated go once more through `send`; those that still
// fail become terminal failures. Runs on a worker thread; logs through `log`.
void runTargetedRetry(const plexa::translation::TranslationRequest &batch,
                      plexa::translation::TranslationResponse &answer, const SendRequest &send,
                      const std::function<void(const QString &, const QString &)> &log);

} // namespace TelvoPdf
