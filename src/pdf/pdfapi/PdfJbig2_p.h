#pragma once

// JBIG2 pages through jbig2dec, the decoder of the ghostscript family.

#include <string>
#include <string_view>

namespace plexa::pdfapi {

// Decodes an embedded JBIG2 stream (with its global segments, possibly
// empty) into `height` packed rows of `width` in the filter's output
// convention: a black pixel is 0. False when no page of at least that size
// comes out.
bool decode_jbig2(std::string_view data, std::string_view globals, int width, int height, std::string &out);

} // namespace plexa::pdfapi
