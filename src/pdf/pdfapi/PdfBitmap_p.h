#pragma once

#include "pdf/pdfapi/PdfApi.h"

#include <cstdint>
#include <string>
#include <vector>

struct plexa::pdfapi::Bitmap
{
    int width = 0, height = 0, stride = 0;
    int format = BITMAP_UNKNOWN;
    uint8_t *data = nullptr;    // owned or the caller's
    std::vector<uint8_t> owned;
};

namespace plexa::pdfapi {

// A gray, BGR, BGRx or BGRA bitmap as a JPEG file of `quality` 1..100: gray
// as one component, colour as RGB. Lives beside the renderer, the layer's
// one user of Qt's image codecs. False when no encoder writes it.
bool encode_jpeg(const Bitmap &bitmap, int quality, std::string &out);
// Rows of C M Y K bytes, no padding, as a four-component JPEG of `quality`
// 1..100, the values stored unchanged (no colour transform). False when
// libjpeg refuses it.
bool encode_cmyk_jpeg(const uint8_t *samples, int width, int height, int quality, std::string &out);

} // namespace plexa::pdfapi
