// An image object's samples, decoded on request through qpdf's filters and
// turned into gray or BGR rows.

#include "pdf/pdfapi/PdfBitmap_p.h"
#include "pdf/pdfapi/PdfColor_p.h"
#include "pdf/pdfapi/PdfEdit_p.h"
#include "pdf/pdfapi/PdfFax_p.h"
#include "pdf/pdfapi/PdfJbig2_p.h"
#include "pdf/pdfapi/PdfObjects_p.h"

#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace plexa::pdfapi {

namespace {

// The last filter of a stream; the ones neither qpdf nor the fax codec
// decodes leave the samples unknown.
bool undecodable_filter(QPDFObjectHandle filter)
{
    // Filters are listed in decoding order, so the last one is the codec that yields the samples.
    if (filter.isArray() && filter.getArrayNItems() > 0)
        filter = filter.getArrayItem(filter.getArrayNItems() - 1);
    return filter.isName()
           && (filter.getName() == "/JBIG2Decode" || filter.getName() == "/CCITTFaxDecode"
               || filter.getName() == "/CCF" || filter.getName() == "/JPXDecode");
}

// A stream's only filter when it is CCITT fax, and its parameters.
bool fax_filter(QPDFObjectHandle dict, int width, int height, FaxParameters &parameters)
{
    QPDFObjectHandle filter = dict.getKey("/Filter");
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (parms.isNull())
        parms = dict.getKey("/DP");
    // An array of one filter means the same as the bare name. A longer chain stays an array, fails
    // the name test below and is not taken as fax.
    if (filter.isArray() && filter.getArrayNItems() == 1) {
        filter = filter.getArrayItem(0);
        // Parameters that do not pair up with the single filter are dropped, and the defaults
        // below apply.
        if (parms.isArray())
            parms = parms.getArrayNItems() == 1 ? parms.getArrayItem(0) : QPDFObjectHandle();
    }
    if (!filter.isNameAndEquals("/CCITTFaxDecode") && !filter.isNameAndEquals("/CCF"))
        return false;
    const auto integer = [&](const char *key, int fallback) {
        QPDFObjectHandle v = parms.isDictionary() ? parms.getKey(key) : QPDFObjectHandle();
        return v.isInteger() ? int(v.getIntValue()) : fallback;
    };
    const auto boolean = [&](const char *key) {
        QPDFObjectHandle v = parms.isDictionary() ? parms.getKey(key) : QPDFObjectHandle();
        return v.isBool() && v.getBoolValue();
    };
    parameters.k = integer("/K", 0);
    // An absent /Columns counts as 1728, so an image 1000 wide that does not state it is refused
    // by the size check. An absent /Rows takes the image's height and passes.
    parameters.columns = integer("/Columns", 1728);
    parameters.rows = integer("/Rows", height);
    parameters.blackIs1 = boolean("/BlackIs1");
    parameters.encodedByteAlign = boolean("/EncodedByteAlign");
    // Samples of another size than the image's would be drawn misplaced.
    return parameters.columns == width && parameters.rows == height;
}

// Reads `bits`-wide unsigned samples from a row.
struct SampleReader
{
    const uint8_t *row;
    int bits;
    // Widths of 1, 2 and 4 divide a byte evenly, so a sample lies within one byte, high bits
    // first. With 2 bits, index 5 starts at bit 10: byte 1, shift 8 - 2 - 2 = 4, mask 3. Samples
    // of 16 bits are stored high byte first. The caller must have checked that the row is complete
    // and the width is one of the five handled.
    uint32_t at(std::size_t index) const
    {
        switch (bits) {
        case 8:
            return row[index];
        case 16:
            return uint32_t(row[index * 2]) << 8 | row[index * 2 + 1];
        default: {
            const std::size_t bit = index * std::size_t(bits);
            const int shift = 8 - bits - int(bit % 8);
            return (row[bit / 8] >> shift) & ((1u << bits) - 1);
        }
        }
    }
};

// A stream's only filter when it is JBIG2, and its global segments' stream.
bool jbig2_filter(QPDFObjectHandle dict, QPDFObjectHandle *globals = nullptr)
{
    QPDFObjectHandle filter = dict.getKey("/Filter");
    QPDFObjectHandle parms = dict.getKey("/DecodeParms");
    if (filter.isArray() && filter.getArrayNItems() == 1) {
        filter = filter.getArrayItem(0);
        if (parms.isArray())
            parms = parms.getArrayNItems() == 1 ? parms.getArrayItem(0) : QPDFObjectHandle();
    }
    if (!filter.isNameAndEquals("/JBIG2Decode"))
        return false;
    // `*globals` is written just when there is a parameter dictionary; callers that need no more
    // than the test pass null.
    if (globals && parms.isDictionary())
        *globals = parms.getKey("/JBIG2Globals");
    return true;
}

// A JBIG2 image stream's samples as decode_jbig2 gives them; false when it
// is no such stream or jbig2dec does not decode it.
bool decode_jbig2_image(QPDFObjectHandle stream, int width, int height, std::string &out)
{
    QPDFObjectHandle shared;
    if (!jbig2_filter(stream.getDict(), &shared))
        return false;
    std::string globals;
    if (shared.isStream()) {
        // The shared segments may be packed by a general filter such as Flate and are unpacked
        // here, while the image's own data goes to the decoder as stored. qpdf throws on a stream
        // it cannot decode; the callers catch that.
        const std::shared_ptr<Buffer> data = shared.getStreamData(qpdf_dl_generalized);
        globals.assign(reinterpret_cast<const char *>(data->getBuffer()), data->getSize());
    }
    const std::shared_ptr<Buffer> raw = stream.getRawStreamData();
    return decode_jbig2(std::string_view(reinterpret_cast<const char *>(raw->getBuffer()), raw->getSize()), globals,
                        width, height, out);
}

} // namespace

// The caller owns the returned bitmap. Null means that the samples could not be had, exceptions
// included. A codec not handled here gives a bitmap of the right size without samples instead, so
// callers still learn the dimensions.
Bitmap *image_obj_get_bitmap(PageObject *image)
{
    if (!image || image->type != PAGEOBJ_IMAGE)
        return nullptr;
    try {
        QPDFObjectHandle dict = imageDictOf(image);
        if (!dict.isDictionary())
            return nullptr;
        const int width = image->pixelWidth, height = image->pixelHeight;
        const bool mask = dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue();
        // A mask has no colour space of its own and gets a default one. Names in an inline image
        // are looked up in the resources kept with it.
        std::shared_ptr<const ColorSpace> space =
            mask ? std::make_shared<ColorSpace>()
                 : resolve_color_space(dict.getKey("/ColorSpace"),
                                       image->inlineImage ? image->imageResources : QPDFObjectHandle());
        const bool jpx = dict.getKey("/Filter").isNameAndEquals("/JPXDecode");
        const auto oneGray = [](const ColorSpace &s) { return s.kind == ColorSpace::Gray && s.components == 1; };
        // One byte a pixel suffices for masks, one-component gray, tints and palettes over such a
        // gray; the rest take three bytes. The row loop relies on this choice when it stores the
        // red value alone.
        const bool gray = mask || (!jpx && oneGray(*space)) || space->kind == ColorSpace::Tint
                          || (!jpx && space->kind == ColorSpace::Indexed && space->base && oneGray(*space->base));
        const int format = gray ? BITMAP_GRAY : BITMAP_BGR;
        // Held by a unique_ptr so that each early return and exception below frees it; release()
        // hands it over on success.
        std::unique_ptr<Bitmap> bitmap(bitmap_create_ex(width, height, format, nullptr, 0));
        if (!bitmap)
            return nullptr;
        FaxParameters fax;
        // Fax and JBIG2 are tested before undecodable_filter(), which lists both names and would
        // otherwise turn away streams that can be decoded. A fax stream of another size, a filter
        // chain ending in one of these codecs and an inline JBIG2 image do end there.
        const bool isFax = fax_filter(dict, width, height, fax);
        const bool isJbig2 = !image->inlineImage && jbig2_filter(dict);
        if (!isFax && !isJbig2 && undecodable_filter(dict.getKey("/Filter")))
            return bitmap.release(); // the size, zero samples

        // The decoded samples are read where qpdf left them: a copy would
        // double the peak of a large image.
        std::string inlineData;
        // `data` is a view into either `inlineData` or this buffer. Both must outlive the row
        // loop, and `inlineData` must not change once `data` is set.
        std::shared_ptr<Buffer> decoded;
        std::string_view data;
        if (image->inlineImage) {
            if (!image->inlineData)
                return nullptr;
            inlineData = *image->inlineData;
            QPDFObjectHandle filter = dict.getKey("/Filter");
            // The fax decoder takes the inline bytes as they are; other filters go through qpdf,
            // which decodes stream objects and so needs a document to hold one.
            if (isFax) {
                std::string samples;
                if (!decode_fax(inlineData, fax, samples))
                    return nullptr;
                inlineData = std::move(samples);
            } else if (!filter.isNull()) {
                // The filters through a scratch stream of a scratch document.
                QPDF scratch;
                scratch.emptyPDF();
                QPDFObjectHandle stream = QPDFObjectHandle::newStream(&scratch, inlineData);
                stream.getDict().replaceKey("/Filter", filter);
                if (!dict.getKey("/DecodeParms").isNull())
                    stream.getDict().replaceKey("/DecodeParms", dict.getKey("/DecodeParms"));
                auto inflated = stream.getStreamData(qpdf_dl_all);
                // `inflated` ends with this block, so its bytes are copied out.
                inlineData.assign(reinterpret_cast<const char *>(inflated->getBuffer()), inflated->getSize());
            }
            data = inlineData;
        } else if (isJbig2) {
            if (!decode_jbig2_image(image->imageStream, width, height, inlineData))
                return nullptr;
            data = inlineData;
        } else if (isFax) {
            const std::shared_ptr<Buffer> raw = image->imageStream.getRawStreamData();
            if (!decode_fax(std::string_view(reinterpret_cast<const char *>(raw->getBuffer()), raw->getSize()), fax,
                            inlineData))
                return nullptr; // damaged: no samples to stand for it
            data = inlineData;
        } else {
            // This decode level includes lossy filters, so a JPEG arrives here as plain samples.
            decoded = image->imageStream.getStreamData(qpdf_dl_all);
            data = std::string_view(reinterpret_cast<const char *>(decoded->getBuffer()), decoded->getSize());
        }

        // A mask has one bit and one component whatever its dictionary says.
        int bits = mask ? 1 : int(number_or(dict.getKey("/BitsPerComponent"), 8));
        int components = mask ? 1 : std::max(1, space->components);
        const bool dct = [&] {
            QPDFObjectHandle f = dict.getKey("/Filter");
            if (f.isArray() && f.getArrayNItems() > 0)
                f = f.getArrayItem(f.getArrayNItems() - 1);
            return f.isNameAndEquals("/DCTDecode") || f.isNameAndEquals("/DCT");
        }();
        if (dct) {
            // A JPEG carries its own component count: trust the samples' size.
            bits = 8;
            // A 100 by 100 JPEG that decodes to 30000 bytes has 3 components. A quotient outside 1
            // to 4 leaves the colour space's count in place, and an empty image skips the
            // division.
            const std::size_t pixels = std::size_t(width) * std::size_t(height);
            if (pixels && data.size() / pixels >= 1 && data.size() / pixels <= 4)
                components = int(data.size() / pixels);
        }
        // SampleReader and the shift for maxValue rely on these widths.
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)
            return nullptr;
        // Rows are padded to whole bytes: 10 one-bit samples give (10 + 7) / 8 = 2 bytes.
        const std::size_t rowBytes = (std::size_t(width) * std::size_t(components) * std::size_t(bits) + 7) / 8;
        const double maxValue = double((1u << bits) - 1);
        // /Decode maps each sample's range; a mask's [1 0] paints the ones.
        std::vector<double> decodeLow(std::size_t(components), 0.0), decodeHigh(std::size_t(components), 1.0);
        // Palette samples have to stay indices. With 8 bits, sample 7 becomes 7 / 255 and is
        // scaled back by 255 to 7.
        if (space->kind == ColorSpace::Indexed)
            std::fill(decodeHigh.begin(), decodeHigh.end(), maxValue);
        QPDFObjectHandle decode = dict.getKey("/Decode");
        // An array too short for the component count is ignored as a whole; an entry that is no
        // finite number keeps its default.
        if (decode.isArray() && decode.getArrayNItems() >= 2 * components) {
            for (int i = 0; i < components; ++i) {
                decodeLow[std::size_t(i)] = number_or(decode.getArrayItem(2 * i), decodeLow[std::size_t(i)]);
                decodeHigh[std::size_t(i)] = number_or(decode.getArrayItem(2 * i + 1), decodeHigh[std::size_t(i)]);
            }
        }
        const ColorSpace jpegSpace{components == 1   ? ColorSpace::Gray
                                   : components == 4 ? ColorSpace::Cmyk
                                                     : ColorSpace::Rgb,
                                   components, {}, {}};
        // When a JPEG's count differs from the dictionary's, the declared space cannot take its
        // values, so one is chosen by the count.
        const ColorSpace &effective = dct && components != space->components ? jpegSpace : *space;
        std::vector<double> values(std::size_t(components), 0.0);
        for (int y = 0; y < height; ++y) {
            // Just complete rows are read, which keeps SampleReader within the data.
            if ((std::size_t(y) + 1) * rowBytes > data.size())
                break; // short data: the rest stays zero
            const SampleReader reader{reinterpret_cast<const uint8_t *>(data.data()) + std::size_t(y) * rowBytes,
                                      bits};
            uint8_t *out = bitmap->data + std::size_t(y) * std::size_t(bitmap->stride);
            for (int x = 0; x < width; ++x) {
                for (int i = 0; i < components; ++i) {
                    const double v = reader.at(std::size_t(x) * std::size_t(components) + std::size_t(i)) / maxValue;
                    // With a /Decode of [1 0], sample 0 gives 1 + 0 * (0 - 1) = 1 and the highest
                    // sample gives 0, which inverts the component.
                    values[std::size_t(i)] = decodeLow[std::size_t(i)] + v * (decodeHigh[std::size_t(i)] - decodeLow[std::size_t(i)]);
                }
                if (mask) {
                    // Sample 0 paints (with the default decode): black on white.
                    out[x] = values[0] < 0.5 ? 0 : 255;
                    continue;
                }
                // `values` already carries the /Decode mapping, and for a palette it holds the
                // index.
                const Rgba c = to_rgb(effective, values, 255);
                if (format == BITMAP_GRAY) {
                    out[x] = uint8_t(c.r);
                } else {
                    out[3 * x] = uint8_t(c.b), out[3 * x + 1] = uint8_t(c.g), out[3 * x + 2] = uint8_t(c.r);
                }
            }
        }
        return bitmap.release();
    } catch (const std::exception &) {
        return nullptr;
    }
}

// Tells the family from the dictionary alone, without decoding samples. Masks, non-images and
// failures all give COLORSPACE_UNKNOWN.
int image_obj_get_color_space(PageObject *image)
{
    if (!image || image->type != PAGEOBJ_IMAGE)
        return COLORSPACE_UNKNOWN;
    try {
        QPDFObjectHandle dict = imageDictOf(image);
        if (!dict.isDictionary())
            return COLORSPACE_UNKNOWN;
        // The abbreviated keys of inline images are accepted beside the full ones, here and for
        // the colour space.
        for (const char *key : {"/ImageMask", "/IM"})
            if (dict.getKey(key).isBool() && dict.getKey(key).getBoolValue())
                return COLORSPACE_UNKNOWN;
        QPDFObjectHandle space = dict.hasKey("/ColorSpace") ? dict.getKey("/ColorSpace") : dict.getKey("/CS");
        return color_space_family(space, image->inlineImage ? image->imageResources : QPDFObjectHandle());
    } catch (const std::exception &) {
        return COLORSPACE_UNKNOWN;
    }
}

// Gives the raw four-component samples without a conversion to RGB. `out` is emptied first and
// again after an exception, so a false return does not leave earlier samples in it.
bool image_obj_get_cmyk_samples(PageObject *image, Samples &out)
{
    out.clear();
    if (!image || image->type != PAGEOBJ_IMAGE || image->inlineImage || !image->imageStream.isStream())
        return false;
    try {
        QPDFObjectHandle dict = image->imageStream.getDict();
        bool inverted = false;
        if (!cmyk_image_form(dict, &inverted) || undecodable_filter(dict.getKey("/Filter")))
            return false;
        // One byte for each of four components per pixel. The later comparison with the decoded
        // size also bounds the inverting loop.
        const std::size_t size = std::size_t(image->pixelWidth) * std::size_t(image->pixelHeight) * 4;
        // A fresh buffer of qpdf's for each call, so turned in place.
        const std::shared_ptr<Buffer> decoded = image->imageStream.getStreamData(qpdf_dl_all);
        // A JPEG of another component count than its dictionary says is no CMYK scan.
        if (!decoded || decoded->getSize() != size)
            return false;
        uint8_t *data = decoded->getBuffer();
        if (inverted)
            for (uint8_t *v = data; v != data + size; ++v)
                *v = uint8_t(255 - *v);
        // The aliasing constructor points at the samples while sharing ownership of the Buffer, so
        // they live as long as `out.bytes` does, without a copy.
        out.bytes = std::shared_ptr<uint8_t>(decoded, data);
        out.length = size;
        return true;
    } catch (const std::exception &) {
        out.clear();
        return false;
    }
}

// Gives a rewritten copy of the whole document in which the JBIG2 images that decode are stored
// deflated. Null means that there is no copy to use: nothing to replace, or a failure such as a
// wrong password.
std::shared_ptr<const std::string> with_decoded_jbig2(const char *data, std::size_t size, const std::string &password)
{
    // Stream dictionaries are never compressed or encrypted: a document
    // without the name has no JBIG2 image, and is not parsed again.
    static const char name[] = "/JBIG2Decode";
    // The size less one leaves the terminating null out of the search.
    if (!data || std::search(data, data + size, name, name + sizeof name - 1) == data + size)
        return nullptr;
    try {
        QPDF qpdf;
        qpdf.setSuppressWarnings(true);
        // qpdf reads from the caller's memory without copying it, so `data` must stay valid until
        // the writer is done.
        qpdf.processMemoryFile("render copy", data, size, password.empty() ? nullptr : password.c_str());
        int replaced = 0;
        for (QPDFObjectHandle object : qpdf.getAllObjects()) {
            if (!object.isStream())
                continue;
            QPDFObjectHandle dict = object.getDict();
            // The dimensions are needed for decoding, so an image without integer ones stays as it
            // is, like one whose JBIG2 filter is part of a chain.
            if (!dict.getKey("/Subtype").isNameAndEquals("/Image") || !jbig2_filter(dict)
                || !dict.getKey("/Width").isInteger() || !dict.getKey("/Height").isInteger())
                continue;
            std::string samples;
            if (!decode_jbig2_image(object, int(dict.getKey("/Width").getIntValue()),
                                    int(dict.getKey("/Height").getIntValue()), samples))
                continue; // left to the renderer's own decoder
            // Compressed now: a long scan's pages held decoded would be
            // eight times their JBIG2 size or more.
            set_deflated_data(object, samples);
            ++replaced;
        }
        // Without a replacement the copy would gain nothing, so the cost of writing it is saved.
        if (!replaced)
            return nullptr;
        QPDFWriter writer(qpdf);
        // Memory output has to be chosen before write(), and the buffer can be fetched once
        // write() has finished.
        writer.setOutputMemory();
        // The copy is written unencrypted, so it opens without the password.
        writer.setPreserveEncryption(false);
        // Other streams keep their stored form and are not recompressed.
        writer.setStreamDataMode(qpdf_s_preserve);
        writer.write();
        const std::shared_ptr<Buffer> written = writer.getBufferSharedPointer();
        return std::make_shared<const std::string>(reinterpret_cast<const char *>(written->getBuffer()),
                                                   written->getSize());
    } catch (const std::exception &) {
        return nullptr;
    }
}

} // namespace plexa::pdfapi
