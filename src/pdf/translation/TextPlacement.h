#pragma once

#include "pdf/translation/TextLineUnits.h"

#include <string>
#include <string_view>
#include <vector>

namespace plexa::pdfapi {
struct Document;
struct Font;
struct Page;
struct PageObject;
} // namespace plexa::pdfapi

// Writing a unit's translation onto its page: an opaque white cover over the
// source when the unit asks for one, and the translation broken into lines at
// the largest size that fits the unit's box. Page space, points, y up.
//
// Both calls answer false with one English message naming the unit's id. New
// objects belong to the page once inserted; the caller's lists only point at
// them (for a roll-back). Neither call regenerates the page content. PDF
// layer calls stay on the document's thread.
namespace plexa::translation {

// Width of a text in em: 0.55 below U+2E80, 1.0 from there on; 0 for
// malformed UTF-8.
double translation_em_width(std::string_view text);

bool draw_source_cover(plexa::pdfapi::Page *page, const TextLineUnit &unit,
                       std::vector<plexa::pdfapi::PageObject *> &covers, std::string &error, double page_width,
                       double page_height);

// A second font of a document for the characters the output font lacks
// (the diameter sign, superscript and subscript digits, technical signs):
// the first installed of DejaVu Sans and FreeSans, loaded into the document
// on first need, so that a document that needs none embeds none. Closes
// what it loaded. Used on the document's thread.
class FallbackFont
{
public:
    explicit FallbackFont(plexa::pdfapi::Document *document) : m_document(document) {}
    ~FallbackFont();
    FallbackFont(const FallbackFont &) = delete;
    FallbackFont &operator=(const FallbackFont &) = delete;

    // Null when no fallback font is installed or it does not load.
    plexa::pdfapi::Font *font();

private:
    plexa::pdfapi::Document *m_document = nullptr;
    plexa::pdfapi::Font *m_font = nullptr;
    bool m_tried = false;
};

// `font` is a font of `document`, owned by the caller. On success `note` is
// empty or says the text was wrapped or shrunk. A character the font has no
// glyph for (white space aside) is drawn from `fallback`, as a text object of
// its own within the line; one that neither font has fails the placement.
bool place_translated_text(plexa::pdfapi::Document *document, plexa::pdfapi::Page *page,
                           plexa::pdfapi::Font *font, const TextLineUnit &unit, const std::string &translation,
                           std::vector<plexa::pdfapi::PageObject *> &inserted, std::string &note,
                           std::string &error, FallbackFont *fallback = nullptr);

} // namespace plexa::translation
