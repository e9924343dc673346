#pragma once

// Internals of the page reader, shared by its sources and its tests.

#include "pdf/reader/PdfiumParser.h"

#include <string>
#include <vector>

namespace plexa::pdfapi {
struct FsMatrix;
}

namespace plexa::pdf {

struct PdfiumParser::Private
{
    pdfapi::Document *document = nullptr;
    std::vector<std::uint8_t> file_bytes;
    bool needs_password = false;
    std::vector<GlyphContours> glyph_outlines;
    bool sizes_only = false;
};

namespace detail {

// a b c d e f, row-vector convention: (x, y) -> (a x + c y + e, b x + d y + f).
struct Matrix
{
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

    Point2D<double> map(double x, double y) const { return {a * x + c * y + e, b * x + d * y + f}; }
};

Matrix widen(const pdfapi::FsMatrix &m);
// `first` applied, then `then`.
Matrix concat(const Matrix &first, const Matrix &then);
// The rotation of a page of displayed size width × height turned by `rotation` quarter turns.
Matrix page_matrix(int rotation, double width, double height);

// UTF-16 units to code points: a lone low surrogate is dropped, a lone high one kept.
std::wstring decode_utf16(const unsigned short *units, std::size_t count);

// One row of a layer bitmap (format 1 gray, 2 BGR, 3 BGRx, 4 BGRA, 5 premultiplied
// BGRA) to RGBA; false for another format (the row is left alone).
bool convert_row_to_rgba(const std::uint8_t *source, int format, int pixels, std::uint8_t *rgba);

} // namespace detail
} // namespace plexa::pdf
