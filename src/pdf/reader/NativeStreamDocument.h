#pragma once

// Editing the text of a PDF page inside its own content stream: a page is
// prepared (copied out, its text-show parts numbered and marked in a mapping
// PDF), written with chosen parts replaced by pen movements of their exact
// width and an overlay page drawn on top, and the patched pages merged back.
//
// Every operation answers a bool and one fixed English message; the inner
// reason stays inside. One document or page is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plexa::translation {

struct NativeStreamPartInfo
{
    int text_object = -1; // the part's BT ... ET index on the page
    std::string text;     // raw bytes of the part's strings
    // Text-space units per unit of font size and horizontal scaling; times the
    // font size and the text matrix's x scale, the distance the part covers.
    std::optional<double> advance;
};

struct NativeStreamPatch
{
    int page_index = -1;           // 0-based page of the source PDF
    std::vector<std::uint8_t> pdf; // one page written by NativeStreamPage::write
};

// One prepared page; independent of its document, written any number of times.
class NativeStreamPage
{
public:
    struct Impl;
    explicit NativeStreamPage(std::unique_ptr<Impl> impl);
    ~NativeStreamPage();
    NativeStreamPage(const NativeStreamPage &) = delete;
    NativeStreamPage &operator=(const NativeStreamPage &) = delete;

    // The one-page copy with every part wrapped in a "TelvoNativeStreamPart" mark.
    const std::vector<std::uint8_t> &mapping_pdf() const;
    // True for a part that shows text and has a known advance: only these are removable.
    bool supports_part(int part_id) const;
    // Null for -1 and ids not on the page.
    const NativeStreamPartInfo *part_info(int part_id) const;
    // The page with `selected` parts removed and `overlay` (a one-page PDF, or
    // empty for none) drawn over it, as a one-page PDF.
    bool write(const std::set<int> &selected, const std::vector<std::uint8_t> &overlay,
               std::vector<std::uint8_t> *output, std::string *error) const;

private:
    std::unique_ptr<Impl> d;
};

class NativeStreamDocument
{
public:
    NativeStreamDocument();
    ~NativeStreamDocument();
    NativeStreamDocument(const NativeStreamDocument &) = delete;
    NativeStreamDocument &operator=(const NativeStreamDocument &) = delete;

    static bool available();

    // Loads the source; a failure keeps what was open before.
    bool open(const std::vector<std::uint8_t> &pdf, std::string *error);
    std::unique_ptr<NativeStreamPage> prepare(int page_index, std::string *error);
    // Puts the patched pages into `source` (loaded afresh, not the opened one).
    bool merge(const std::vector<std::uint8_t> &source, const std::vector<NativeStreamPatch> &patches,
               std::vector<std::uint8_t> *output, std::string *error) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace plexa::translation
