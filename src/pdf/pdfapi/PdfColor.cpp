/*
 * Reduces PDF colour space definitions to a few kinds and turns values in them into 8-bit RGB. A
 * definition goes through recognise, which follows names through the resources to a family;
 * resolve_color_space maps that family to a ColorSpace, going down into the base of an indexed
 * one, and to_rgb converts values by its kind. The conversion is plain arithmetic: no ICC profile
 * or tint function is evaluated. Image code can ask separately whether a dictionary holds CMYK
 * samples that can be taken over as they are.
 */
#include "pdf/pdfapi/PdfColor_p.h"

#include <algorithm>
#include <cmath>

namespace plexa::pdfapi {

unsigned channel(double v)
{
    // Written as a negation so that NaN lands here as well and gives 0; both ends are cut off
    // before rounding, which keeps the result within 0..255. 0.5 gives 127.5, rounded to 128.
    if (!(v > 0))
        return 0;
    if (v >= 1)
        return 255;
    return unsigned(std::lround(v * 255));
}

namespace {

Rgba cmyk_rgb(double c, double m, double y, double k, unsigned alpha)
{
    // Each ink takes away its complementary colour and black darkens all three: no ink but half
    // black gives 1 * 0.5, a gray of 128.
    return {channel((1 - c) * (1 - k)), channel((1 - m) * (1 - k)), channel((1 - y) * (1 - k)), alpha};
}

} // namespace

// Both buffers are tightly packed, four bytes in and three out for each pixel, with blue written
// first.
void cmyk_to_bgr(const uint8_t *cmyk, std::size_t pixels, uint8_t *bgr)
{
    for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, bgr += 3) {
        const Rgba c = cmyk_rgb(cmyk[0] / 255.0, cmyk[1] / 255.0, cmyk[2] / 255.0, cmyk[3] / 255.0, 255);
        bgr[0] = uint8_t(c.b), bgr[1] = uint8_t(c.g), bgr[2] = uint8_t(c.r);
    }
}

Rgba to_rgb(const ColorSpace &space, const std::vector<double> &v, unsigned alpha)
{
    // Missing values count as 0, so too few operands cannot read past the vector.
    auto at = [&](std::size_t i) { return i < v.size() ? v[i] : 0.0; };
    switch (space.kind) {
    case ColorSpace::Gray:
        return {channel(at(0)), channel(at(0)), channel(at(0)), alpha};
    case ColorSpace::Rgb:
        return {channel(at(0)), channel(at(1)), channel(at(2)), alpha};
    case ColorSpace::Cmyk:
        return cmyk_rgb(at(0), at(1), at(2), at(3), alpha);
    case ColorSpace::Indexed: {
        if (!space.base)
            break;
        const int n = std::max(1, space.base->components);
        // The palette holds n bytes for each entry: with an RGB base, index 2 reads bytes 6 to 8
        // and needs a palette of at least 9 bytes. An index outside the palette leaves the entry
        // at zeros, which the base space then converts.
        const long long index = std::llround(at(0));
        std::vector<double> entry(std::size_t(n), 0.0);
        if (index >= 0 && std::size_t((index + 1) * n) <= space.lookup.size()) {
            for (int i = 0; i < n; ++i)
                entry[i] = static_cast<uint8_t>(space.lookup[std::size_t(index * n + i)]) / 255.0;
        }
        return to_rgb(*space.base, entry, alpha);
    }
    case ColorSpace::Tint: // separation and DeviceN: full tint is full ink
        return {channel(1 - at(0)), channel(1 - at(0)), channel(1 - at(0)), alpha};
    case ColorSpace::Other:
        break;
    }
    return {0, 0, 0, alpha};
}

namespace {

// The family a colour space definition names (COLORSPACE_*), its names
// looked up in `resources` while `depth` stays within four; `definition`
// is left what the names came to and `depth` the depth reached. For
// `drawing`, the bare names /CalGray and /CalRGB (no such space without its
// parameters) read as their device kin; the family of a definition looks
// them up as any other name.
int recognise(QPDFObjectHandle &definition, QPDFObjectHandle resources, int &depth, bool drawing)
{
    // Each round follows one name, so a resource entry that is itself a name is looked up again.
    // The depth limit ends names that lead back to each other.
    for (;; ++depth) {
        if (depth > 4)
            return COLORSPACE_UNKNOWN;
        if (!definition.isName())
            break;
        const std::string name = definition.getName();
        if (name == "/DeviceGray" || name == "/G" || (drawing && name == "/CalGray"))
            return COLORSPACE_DEVICEGRAY;
        if (name == "/DeviceRGB" || name == "/RGB" || (drawing && name == "/CalRGB"))
            return COLORSPACE_DEVICERGB;
        if (name == "/DeviceCMYK" || name == "/CMYK")
            return COLORSPACE_DEVICECMYK;
        if (name == "/Pattern")
            return COLORSPACE_PATTERN;
        // Reached only for names that are not built in, so an entry in the resources cannot
        // redefine /DeviceRGB and its kin.
        QPDFObjectHandle named = resources.isDictionary() ? resources.getKey("/ColorSpace") : QPDFObjectHandle();
        if (!named.isDictionary() || !named.hasKey(name))
            return COLORSPACE_UNKNOWN;
        definition = named.getKey(name);
    }
    if (!definition.isArray() || definition.getArrayNItems() == 0 || !definition.getArrayItem(0).isName())
        return COLORSPACE_UNKNOWN;
    const std::string kind = definition.getArrayItem(0).getName();
    if (kind == "/CalGray")
        return COLORSPACE_CALGRAY;
    if (kind == "/CalRGB")
        return COLORSPACE_CALRGB;
    if (kind == "/Lab")
        return COLORSPACE_LAB;
    if (kind == "/ICCBased")
        return COLORSPACE_ICCBASED;
    if (kind == "/Separation")
        return COLORSPACE_SEPARATION;
    if (kind == "/DeviceN")
        return COLORSPACE_DEVICEN;
    if (kind == "/Indexed" || kind == "/I")
        return COLORSPACE_INDEXED;
    if (kind == "/Pattern")
        return COLORSPACE_PATTERN;
    return COLORSPACE_UNKNOWN;
}

} // namespace

std::shared_ptr<const ColorSpace> resolve_color_space(QPDFObjectHandle definition, QPDFObjectHandle resources, int depth)
{
    auto space = std::make_shared<ColorSpace>();
    // recognise replaces definition by the array the names led to, which the cases below index,
    // and moves depth on.
    switch (recognise(definition, resources, depth, true)) {
    case COLORSPACE_DEVICERGB:
    case COLORSPACE_CALRGB:
    case COLORSPACE_LAB:
        space->kind = ColorSpace::Rgb, space->components = 3;
        break;
    case COLORSPACE_DEVICECMYK:
        space->kind = ColorSpace::Cmyk, space->components = 4;
        break;
    case COLORSPACE_PATTERN:
        // Other marks a space whose colours are not numbers; the content interpreter leaves the
        // current colour alone for it.
        space->kind = ColorSpace::Other, space->components = 0;
        break;
    case COLORSPACE_ICCBASED: {
        // The profile itself is not read: its component count picks the device space closest to
        // it, 1 for gray, 4 for CMYK and RGB for the rest. A missing /N counts as 3.
        QPDFObjectHandle stream = definition.getArrayItem(1);
        const long long n = stream.isStream() && stream.getDict().getKey("/N").isInteger()
                                ? stream.getDict().getKey("/N").getIntValue() : 3;
        space->components = int(n);
        space->kind = n == 1 ? ColorSpace::Gray : n == 4 ? ColorSpace::Cmyk : ColorSpace::Rgb;
        break;
    }
    case COLORSPACE_INDEXED: {
        space->kind = ColorSpace::Indexed;
        // The depth goes on counting from what the names used up, so an indexed space whose base
        // leads back to itself ends as the unknown, gray default.
        space->base = resolve_color_space(definition.getArrayItem(1), resources, depth + 1);
        QPDFObjectHandle lookup = definition.getArrayItem(3);
        if (lookup.isString())
            space->lookup = lookup.getStringValue();
        else if (lookup.isStream()) {
            auto data = lookup.getStreamData(qpdf_dl_generalized);
            space->lookup.assign(reinterpret_cast<const char *>(data->getBuffer()), data->getSize());
        }
        break;
    }
    case COLORSPACE_SEPARATION:
        space->kind = ColorSpace::Tint;
        break;
    case COLORSPACE_DEVICEN: {
        space->kind = ColorSpace::Tint;
        QPDFObjectHandle names = definition.getArrayItem(1);
        space->components = names.isArray() ? std::max(1, names.getArrayNItems()) : 1;
        break;
    }
    default: // gray, calibrated gray, and what is not known
        break;
    }
    return space;
}

bool cmyk_image_form(QPDFObjectHandle dict, bool *inverted)
{
    if (!dict.isDictionary())
        return false;
    QPDFObjectHandle space = dict.getKey("/ColorSpace");
    const bool device = space.isNameAndEquals("/DeviceCMYK");
    // Only a space written out in the dictionary counts: a name that would need the resources
    // gives false.
    const bool icc = space.isArray() && space.getArrayNItems() == 2 && space.getArrayItem(0).isNameAndEquals("/ICCBased")
                     && space.getArrayItem(1).isStream()
                     && space.getArrayItem(1).getDict().getKey("/N").isInteger()
                     && space.getArrayItem(1).getDict().getKey("/N").getIntValue() == 4;
    QPDFObjectHandle bits = dict.getKey("/BitsPerComponent");
    if ((!device && !icc) || !bits.isInteger() || bits.getIntValue() != 8
        || (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()))
        return false;
    QPDFObjectHandle decode = dict.getKey("/Decode");
    *inverted = false;
    if (decode.isNull())
        return true;
    if (!decode.isArray() || decode.getArrayNItems() != 8)
        return false;
    bool plain = true, flipped = true;
    for (int i = 0; i < 8; ++i) {
        // The fallback -1 fits neither pattern, so an entry that is not a number rules out both.
        // The default is 0 1 repeated four times, the inverted form 1 0 repeated four times; a
        // partial or mixed array returns false.
        const double v = number_or(decode.getArrayItem(i), -1);
        plain = plain && v == double(i % 2);
        flipped = flipped && v == double(1 - i % 2);
    }
    *inverted = flipped;
    return plain || flipped;
}

int color_space_family(QPDFObjectHandle definition, QPDFObjectHandle resources, int depth)
{
    // Without the drawing shortcut, a bare /CalGray or /CalRGB is searched in the resources like
    // other names.
    return recognise(definition, resources, depth, false);
}

} // namespace plexa::pdfapi
