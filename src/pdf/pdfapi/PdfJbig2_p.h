#pragma once

// JBIG2 pages through jbig2dec, the decoder of the ghostscript family.

#include <memory>
#include <string>
#include <string_view>

class QPDF;

namespace plexa::pdfapi {

// Decodes an embedded JBIG2 stream (with its global segments, possibly
// empty) into `height` packed rows of `width` in the filter's output
// convention: a black pixel is 0. False when no page of at least that size
// comes out.
bool decode_jbig2(std::string_view data, std::string_view globals, int width, int height, std::string &out);

// The document's bytes with every JBIG2 image that jbig2dec decodes stored
// as its decoded samples (Flate), the rest as it was; null when there is no
// such image. For renderers whose own JBIG2 decoder fails on some streams.
std::shared_ptr<const std::string> with_decoded_jbig2(const char *data, std::size_t size, const std::string &password);

} // namespace plexa::pdfapi
