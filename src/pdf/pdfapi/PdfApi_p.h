#pragma once

// Internals of the PDF reading layer, shared by its source files and tests.

#include "pdf/pdfapi/PdfApi.h"

#include <qpdf/QPDF.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plexa::pdfapi {

// What the started layer shares with every document. Immutable once built, so
// documents on different threads read it without a lock.
struct LibraryState
{
};

struct DocumentEdit;
struct PageEdit;

// The state of the started layer, or a fresh one when it is not started (a
// document opened then still works and keeps its own).
std::shared_ptr<const LibraryState> current_library_state();

struct Matrix
{
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    // This matrix applied first, then `next`.
    Matrix then(const Matrix &next) const;
    void apply(double x, double y, double *outX, double *outY) const;
    bool invert(Matrix *out) const;
};

struct Rect
{
    double left = 0, bottom = 0, right = 0, top = 0;
    double width() const { return right - left; }
    double height() const { return top - bottom; }
};

// Reads a four-number array as a normalised rectangle; false when it is not one
// or holds a value that is not finite.
bool read_rect(QPDFObjectHandle array, Rect *out);
// A finite number from a numeric object, else `fallback`.
double number_or(QPDFObjectHandle object, double fallback);

struct FontInfo;

// The parsed document; pages hold it too, so that closing the document does
// not pull it from under a page still open.
struct DocumentCore
{
    ~DocumentCore();
    // FreeType for this document's fonts, made on first use. A document is
    // used by one thread at a time, and so is its FreeType library.
    // Shared with every face made from it: a face may outlive the document
    // (fonts held by edited objects, loaded fonts the caller keeps).
    std::shared_ptr<void> freetype; // FT_Library
    std::shared_ptr<const LibraryState> library;
    std::string ownedBytes; // the file's bytes when the layer read the file
    const char *data = nullptr; // the document's bytes (the caller's buffer or ownedBytes)
    std::size_t size = 0;
    std::string password; // what opened it, for the rendering engine
    // What the rendering engine reads, made once for the bytes drawn (the
    // file's, or an edit's serialised bytes): render threads of one document
    // share it, so the mutex guards the fields below (taken before the
    // rendering engine's own lock).
    std::mutex renderMutex;
    bool renderMade = false; // the fields below are made for renderSource
    std::shared_ptr<const std::string> renderSource; // the edit's bytes drawn, null for the file's
    std::shared_ptr<const std::string> renderCopy; // those bytes with JBIG2 images decoded, if any
    std::shared_ptr<void> renderer; // the rendering engine's document; null when it failed to load
    QPDF qpdf;
    std::vector<QPDFObjectHandle> pages;
    // Fonts read so far, by their dictionary: loaded once for all pages.
    std::map<QPDFObjGen, std::shared_ptr<const FontInfo>> fonts;
    std::shared_ptr<DocumentEdit> edit; // made by the first editing call
};

} // namespace plexa::pdfapi

struct plexa::pdfapi::Document
{
    std::shared_ptr<DocumentCore> core;
};

struct plexa::pdfapi::Page
{
    std::shared_ptr<DocumentCore> core;
    QPDFObjectHandle dict;
    int index = 0;
    bool hasMediaBox = false, hasCropBox = false;
    Rect mediaBox, cropBox; // as stated (cropBox valid when hasCropBox)
    Rect bbox;              // the visible area: crop box within the media box
    int rotation = 0;       // quarter turns
    double width = 0, height = 0; // display orientation
    Matrix pageMatrix;      // page space to the rotated, origin-shifted display space
    QPDFObjectHandle resources;
    bool objectsRead = false;
    std::vector<std::unique_ptr<PageObject>> objects;
    std::shared_ptr<PageEdit> edit; // made by the first editing call
};
