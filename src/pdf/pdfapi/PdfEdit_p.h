#pragma once

// Internals of the PDF editing layer, shared by its source files and tests.

#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/pdfapi/PdfObjects_p.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::pdfapi {

// A font loaded by text_load_font or text_load_standard_font. The document
// holds it while anything may draw with it; its Type0 dictionary is written
// when content is generated and its subset program when the document is saved.
struct EmbeddedFont
{
    EmbeddedFont() = default;
    ~EmbeddedFont();
    EmbeddedFont(const EmbeddedFont &) = delete;
    EmbeddedFont &operator=(const EmbeddedFont &) = delete;

    DocumentCore *owner = nullptr;
    bool standard = false; // Helvetica, WinAnsi, not embedded
    std::string bytes;     // the font file (a collection keeps every face)
    int faceIndex = 0;
    void *library = nullptr; // FT_Library of its own: the font may outlive the document
    void *face = nullptr;    // FT_Face
    bool cff = false, cidKeyed = false;
    std::string postscriptName;
    QPDFObjectHandle dict;            // the font resource (Type0, or the simple standard font)
    std::shared_ptr<FontInfo> info;   // what readers of the objects see; grows as text is set
    std::map<uint32_t, unsigned> codeGlyphs; // codes written so far and their glyphs
    bool describedAll = false;        // the dictionary lists every code in codeGlyphs
    bool embeddedAll = false;         // the program holds every glyph in codeGlyphs

    struct Glyph
    {
        uint32_t code = 0;
        double width = 0;   // the glyph's advance, thousandths of an em
        double advance = 0; // the pen's advance (white space drawn with the space glyph differs)
        bool missing = false;
    };
    // The code and advance that draw `u`; records the code as used.
    Glyph glyph_for(char32_t u);
};

struct DocumentEdit
{
    std::map<QPDFObjGen, std::shared_ptr<EmbeddedFont>> fonts;
    std::vector<std::shared_ptr<DocumentCore>> imported; // sources of copied pages, read at save
    uint64_t generation = 0; // counts changes written into the document
    uint64_t bytesGeneration = UINT64_MAX;
    std::shared_ptr<const std::string> bytes; // the document as saved at bytesGeneration
    int missingGlyphs = 0;
    int nextName = 1;
};

struct PageEdit
{
    std::string original; // the content as read when editing started
    bool readable = true; // false: the content could not be read whole, so it is never rewritten
    std::size_t leadingQ = 0; // extra q needed in front for the content's surplus Q
    std::size_t trailingQ = 0; // Q needed after it for the q it leaves open
    // Taken-out operators by start offset: their end and what stands in.
    struct Cut
    {
        std::size_t end = 0;
        std::string replacement;
    };
    std::map<std::size_t, Cut> cuts;
};

DocumentEdit &document_edit(DocumentCore *core);
// The page's edit state, made on first use with its content read.
PageEdit &page_edit(Page *page);
// Marks what changed in the document, for the rendering cache.
void touch(DocumentCore *core);
// The serialised document for rendering when it was edited, else null.
std::shared_ptr<const std::string> edited_document_bytes(DocumentCore *core);
// Writes the whole document into `sink`; false on failure, with `sink` failed.
bool write_document(DocumentCore *core, const std::function<bool(const char *, std::size_t)> &sink);
// Fills in every loaded font's dictionary; with `program` also its subset font file.
void finish_fonts(DocumentCore *core, bool program);
// The loaded font behind a font resource, null for the page's own fonts.
std::shared_ptr<EmbeddedFont> embedded_font(DocumentCore *core, QPDFObjectHandle dict);
// Takes a read object's operator out of the page's content (once).
void cut_object(Page *page, PageEdit &edit, const PageObject *object);
// The page's resource name for `value` in `category` ("/Font"), added when absent.
std::string resource_name(Page *page, const std::string &category, QPDFObjectHandle value,
                          const char *prefix);
// Rebuilds the object's bounds from its state (text: pen extent over ascent and descent).
void refresh_bounds(PageObject *object);
// A number as content syntax: short, no exponent.
std::string pdf_number(double value);
// Sets the stream's data to the bytes `write` sends down the pipeline,
// deflated, with /FlateDecode and no parameters.
void set_deflated_data(QPDFObjectHandle stream, const std::function<void(Pipeline &)> &write);
void set_deflated_data(QPDFObjectHandle stream, std::string_view data);

} // namespace plexa::pdfapi
