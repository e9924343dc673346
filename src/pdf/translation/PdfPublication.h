#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace plexa::pdfapi {
struct Document;
struct PageObject;
struct TextPage;
} // namespace plexa::pdfapi

// The last stretch of a PDF run: the edited document is saved to a staged
// file, reopened from disk and checked page by page (geometry and the texts
// that must be searchable), then moved onto the output with one rename.
// Failures are a false return with one English message. PDF layer calls
// must stay on one thread at a time.
namespace plexa::translation {

// Writes a full copy to `staged_path`, which must not exist yet (a name taken
// meanwhile, or a planted link, is refused rather than overwritten). The file
// is flushed to disk; on failure nothing is left at the path.
bool save_pdf_copy(plexa::pdfapi::Document *document, const std::filesystem::path &staged_path, std::string &error);

// The whole of a regular, non-empty file under 4 GiB.
bool read_file_bytes(const std::filesystem::path &path, std::vector<std::uint8_t> &bytes);

// `manifest[page]` lists the texts that must be found on that page (page text
// or text object texts); `native_pages` are the pages whose content stream was
// replaced, whose marked replacement texts count as object texts.
bool verify_translated_pdf(const std::filesystem::path &path, int expected_pages,
                           const std::vector<std::pair<double, double>> &expected_sizes,
                           const std::vector<std::vector<std::string>> &manifest, bool &reopened, bool &verified,
                           std::string &error, const std::set<int> *native_pages = nullptr);

// Renames `staged` onto `destination`. Without `replace` an existing
// destination is kept and the call fails.
bool publish_translated_pdf(const std::filesystem::path &staged, const std::filesystem::path &destination,
                            std::string &error, bool replace);

// A text object's text as UTF-8 (lone surrogates as U+FFFD); trimmed of
// spaces, tabs and line breaks unless `keep_whitespace`.
std::string text_object_text(plexa::pdfapi::PageObject *object, plexa::pdfapi::TextPage *text_page,
                             bool keep_whitespace);

// Appends the texts of replacement-marked text objects in `object` and in the
// forms it holds, down to eight levels of nesting.
void native_replacement_texts(plexa::pdfapi::PageObject *object, plexa::pdfapi::TextPage *text_page,
                              std::string &out);

} // namespace plexa::translation
