#pragma once

// CCITT fax (Group 3 and 4) samples through libtiff's codec, the form most
// office scanners store a 1-bit page in. Rows are packed, most significant
// bit first, (width + 7) / 8 bytes each.

#include <cstdint>
#include <string>
#include <string_view>

namespace plexa::pdfapi {

struct FaxParameters
{
    int k = 0;                     // < 0 Group 4, 0 Group 3 1-D, > 0 Group 3 2-D
    int columns = 1728;
    int rows = 0;
    bool blackIs1 = false;
    bool encodedByteAlign = false;
};

// Decodes `data` into `rows` packed rows in the filter's output convention:
// a black pixel is 0 unless `blackIs1`. False when the data does not decode
// to a full page.
bool decode_fax(std::string_view data, const FaxParameters &parameters, std::string &out);

// Group 4 of packed rows in which a set bit is black. False when the codec
// refuses them.
bool encode_fax_g4(const uint8_t *rows, int width, int height, std::string &out);

} // namespace plexa::pdfapi
