// The fax codec is libtiff's: a one-strip TIFF in memory carries the PDF
// stream's bytes in and out of it.

#include "pdf/pdfapi/PdfFax_p.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace plexa::pdfapi {

namespace {

// A growable file in memory for TIFFClientOpen.
struct MemoryFile
{
    std::string bytes;
    toff_t position = 0;
};

// Reading at or past the end gives 0. That test also keeps the subtraction below from wrapping
// when a seek has gone past the end.
tmsize_t memory_read(thandle_t handle, void *buffer, tmsize_t size)
{
    auto *file = static_cast<MemoryFile *>(handle);
    if (size <= 0 || file->position >= file->bytes.size())
        return 0;
    const std::size_t n = std::min<std::size_t>(std::size_t(size), file->bytes.size() - file->position);
    std::memcpy(buffer, file->bytes.data() + file->position, n);
    file->position += n;
    return tmsize_t(n);
}

// Writes at the current position and grows the buffer as needed. If a seek went past the end,
// resize fills the gap with zeros.
tmsize_t memory_write(thandle_t handle, void *buffer, tmsize_t size)
{
    auto *file = static_cast<MemoryFile *>(handle);
    if (size <= 0)
        return 0;
    if (file->position + std::size_t(size) > file->bytes.size())
        file->bytes.resize(file->position + std::size_t(size));
    std::memcpy(file->bytes.data() + file->position, buffer, std::size_t(size));
    file->position += std::size_t(size);
    return size;
}

// Moves the position without touching the bytes; only a write makes the file longer.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence)
{
    auto *file = static_cast<MemoryFile *>(handle);
    const toff_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->bytes.size() : 0;
    file->position = base + offset;
    return file->position;
}

// Nothing to release: the caller owns the MemoryFile and reads its bytes again after TIFFClose.
int memory_close(thandle_t)
{
    return 0;
}

toff_t memory_size(thandle_t handle)
{
    return static_cast<MemoryFile *>(handle)->bytes.size();
}

// Zero means mapping is not available, which makes libtiff go through memory_read.
int memory_map(thandle_t, void **, toff_t *)
{
    return 0;
}

void memory_unmap(thandle_t, void *, toff_t) {}

// The handle keeps a pointer to file, so file must outlive the returned TIFF.
TIFF *open_memory(MemoryFile &file, const char *mode)
{
    return TIFFClientOpen("fax", mode, &file, memory_read, memory_write, memory_seek, memory_close, memory_size,
                          memory_map, memory_unmap);
}

// libtiff reports damage through process-wide handlers; a PDF's damaged
// image is the caller's to judge from the result.
void quiet_handlers()
{
    // A static initialiser runs once, even when several threads arrive together.
    static const bool once = [] {
        TIFFSetWarningHandler(nullptr);
        TIFFSetErrorHandler(nullptr);
        return true;
    }();
    (void)once;
}

void set_page_fields(TIFF *tif, int width, int height, int compression)
{
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    // One strip holds the whole page, so strip 0 is the entire fax stream.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(compression));
    // The codec's set bits are black.
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISWHITE));
    TIFFSetField(tif, TIFFTAG_FILLORDER, uint16_t(FILLORDER_MSB2LSB));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
}

} // namespace

// Wraps the fax bytes in a TIFF unchanged, then reopens that TIFF and lets libtiff decode its
// single strip.
bool decode_fax(std::string_view data, const FaxParameters &parameters, std::string &out)
{
    const int width = parameters.columns;
    const int height = parameters.rows;
    if (width < 1 || height < 1 || width > 1000000 || height > 1000000 || data.empty())
        return false;
    quiet_handlers();
    const int compression = parameters.k < 0 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3;
    MemoryFile file;
    {
        TIFF *tif = open_memory(file, "w");
        if (!tif)
            return false;
        set_page_fields(tif, width, height, compression);
        if (compression == COMPRESSION_CCITTFAX3)
            TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS,
                         uint32_t((parameters.k > 0 ? GROUP3OPT_2DENCODING : 0)
                                  | (parameters.encodedByteAlign ? GROUP3OPT_FILLBITS : 0)));
        // The raw call stores the bytes as they are, without encoding them again.
        const bool written = TIFFWriteRawStrip(tif, 0, const_cast<char *>(data.data()), tmsize_t(data.size())) >= 0;
        // Closing writes the TIFF directory, so it must happen before the file is reopened for
        // reading.
        TIFFClose(tif);
        if (!written)
            return false;
    }
    file.position = 0;
    TIFF *tif = open_memory(file, "r");
    if (!tif)
        return false;
    // A PDF's Group 3 lines need not start with an end-of-line code.
    int mode = FAXMODE_CLASSIC;
    if (compression == COMPRESSION_CCITTFAX3)
        mode |= FAXMODE_NORTC;
    // Byte alignment is a codec mode for Group 4; for Group 3 it went into the options tag above.
    if (parameters.encodedByteAlign && compression == COMPRESSION_CCITTFAX4)
        mode |= FAXMODE_BYTEALIGN;
    // This tag steers the codec and is not stored in the file, so it has to be set on the reading
    // handle.
    TIFFSetField(tif, TIFFTAG_FAXMODE, mode);
    // Rows are rounded up to whole bytes: 1728 columns take 216 bytes and 1729 take 217.
    const std::size_t rowBytes = (std::size_t(width) + 7) / 8;
    out.assign(rowBytes * std::size_t(height), '\0');
    const tmsize_t read = TIFFReadEncodedStrip(tif, 0, out.data(), tmsize_t(out.size()));
    TIFFClose(tif);
    if (read != tmsize_t(out.size()))
        return false;
    // The codec delivers black as 1, and the PDF default wants black as 0, so the bits are flipped
    // unless blackIs1 is set.
    if (!parameters.blackIs1)
        for (char &c : out)
            c = char(~static_cast<unsigned char>(c));
    // Bits past the width stay as the codec left them; readers ignore them.
    return true;
}

// The reverse trip: libtiff encodes the rows into a one-strip TIFF, and the raw strip is then read
// back without its TIFF wrapping. A set bit already means black to the codec, so nothing is
// flipped.
bool encode_fax_g4(const uint8_t *rows, int width, int height, std::string &out)
{
    if (!rows || width < 1 || height < 1)
        return false;
    quiet_handlers();
    MemoryFile file;
    TIFF *tif = open_memory(file, "w");
    if (!tif)
        return false;
    set_page_fields(tif, width, height, COMPRESSION_CCITTFAX4);
    const std::size_t rowBytes = (std::size_t(width) + 7) / 8;
    const tmsize_t size = tmsize_t(rowBytes * std::size_t(height));
    const bool written = TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t *>(rows), size) >= 0;
    TIFFClose(tif);
    if (!written)
        return false;
    file.position = 0;
    tif = open_memory(file, "r");
    if (!tif)
        return false;
    // The stored size of the compressed strip, which sizes the output exactly.
    const tmsize_t raw = TIFFRawStripSize(tif, 0);
    bool ok = raw > 0;
    if (ok) {
        out.assign(std::size_t(raw), '\0');
        ok = TIFFReadRawStrip(tif, 0, out.data(), raw) == raw;
    }
    TIFFClose(tif);
    return ok && !out.empty();
}

} // namespace plexa::pdfapi
