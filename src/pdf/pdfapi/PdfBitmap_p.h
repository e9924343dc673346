#pragma once

#include "pdf/pdfapi/PdfApi.h"

#include <cstdint>
#include <vector>

struct plexa::pdfapi::Bitmap
{
    int width = 0, height = 0, stride = 0;
    int format = BITMAP_UNKNOWN;
    uint8_t *data = nullptr;    // owned or the caller's
    std::vector<uint8_t> owned;
};
