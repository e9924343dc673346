#pragma once

// Colour spaces reduced to what turns their values into RGB: for the colours
// of page objects and the samples of images.

#include "pdf/pdfapi/PdfApi_p.h"

#include <memory>
#include <string>
#include <vector>

namespace plexa::pdfapi {

struct Rgba
{
    unsigned r = 0, g = 0, b = 0, a = 255;
};

struct ColorSpace
{
    enum Kind { Gray, Rgb, Cmyk, Indexed, Tint, Other } kind = Gray;
    int components = 1;
    std::string lookup; // Indexed: the palette, in the base space
    std::shared_ptr<const ColorSpace> base;
};

// 0..1 to 0..255.
unsigned channel(double v);
// Values in the space's ranges (0..1, an index for Indexed) to RGB.
Rgba to_rgb(const ColorSpace &space, const std::vector<double> &v, unsigned alpha);
// A colour space by its definition, names looked up in `resources`.
std::shared_ptr<const ColorSpace> resolve_color_space(QPDFObjectHandle definition, QPDFObjectHandle resources,
                                                      int depth = 0);
// Whether an image XObject's dictionary stores 8-bit CMYK samples (DeviceCMYK
// or an ICC profile of four components) that map one to one onto ink
// amounts: no /Decode, the default one, or the inverted one of Adobe's CMYK
// JPEGs (`inverted` set).
bool cmyk_image_form(QPDFObjectHandle dict, bool *inverted);
// The colour space family of a definition (COLORSPACE_*), names of
// `resources` looked up.
int color_space_family(QPDFObjectHandle definition, QPDFObjectHandle resources, int depth = 0);

} // namespace plexa::pdfapi
