// The native stream document: all editing through qpdf, nothing rendered.

#include "pdf/reader/NativeStreamDocument.h"

#include "pdf/reader/NativeStreamContent_p.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace plexa::translation {

namespace {

// Edits PDFs held in memory in three steps. Preparing a page copies it into a document of its own
// and writes it twice, once plain and once with numbered marks around its text parts. Writing
// rebuilds the plain page with the selected parts turned into pen movements and can paint an
// overlay page on top; merging puts such pages back into the source by page index. The part ids
// tie the first two steps together, and an id can be selected when its advance is known. Failures
// travel as exceptions up to the public calls, which return false or null with a fixed message.
[[noreturn]] void fail(const char *message)
{
    throw std::runtime_error(message);
}

using Bytes = std::vector<std::uint8_t>;

// qpdf reads the bytes in place: they must outlive the returned object.
std::unique_ptr<QPDF> load_pdf(const Bytes &bytes)
{
    if (bytes.empty())
        fail("empty PDF");
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    // A damaged file fails rather than being repaired into something else.
    pdf->setAttemptRecovery(false);
    pdf->processMemoryFile("native-stream-stage", reinterpret_cast<const char *>(bytes.data()), bytes.size(),
                           nullptr);
    // An encrypted file may open although no password was given, so loading without an exception
    // does not rule encryption out.
    if (pdf->isEncrypted())
        fail("encrypted PDF unsupported");
    return pdf;
}

Bytes write_pdf(QPDF &pdf)
{
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setObjectStreamMode(qpdf_o_preserve);
    // New streams compressed; streams that already have filters are copied as
    // they are: decoding and recompressing them doubled the time of merging
    // gnucobol.pdf's 93 patches (1.3 s against 0.6 s).
    writer.setCompressStreams(true);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
    // The buffer exists only once write() has finished. The bytes are copied out, so the result
    // depends on neither the writer nor the document.
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    const auto *data = buffer->getBuffer();
    return Bytes(data, data + buffer->getSize());
}

QPDFObjectHandle new_stream(QPDF &pdf, const std::string &data)
{
    return QPDFObjectHandle::newStream(&pdf, data);
}

// Marking writes each part as a TJ of its own, with its id around it; Removal touches only the
// shows that contain a selected part.
enum class SerialiseMode { Marking, Removal };

// Copies the content and rewrites only the segments, so the bytes between them come out unchanged.
// Segments must be in ascending order without overlap, and their offsets must refer to exactly
// this content.
std::string serialise(const std::string &content, const std::vector<TextShowSegment> &segments, SerialiseMode mode,
                      const std::set<int> &selected = {})
{
    std::string out;
    // Room for the marks is an estimate that saves reallocations; the result does not depend on
    // it.
    out.reserve(content.size() + segments.size() * 48);
    std::size_t cursor = 0;
    for (const TextShowSegment &segment : segments) {
        // The first test catches overlapping or unsorted segments. The last one subtracts instead
        // of adding offset and length, which could overflow, and relies on the test before it to
        // keep the difference from wrapping.
        if (segment.offset < cursor || segment.offset > content.size()
            || segment.length > content.size() - segment.offset)
            fail("unverified content offsets");
        out.append(content, cursor, segment.offset - cursor);
        if (mode == SerialiseMode::Marking && segment.parts.empty()) {
            // A show of nothing ("[] TJ") stays as it stands: leaving it out
            // would join the tokens on either side of it.
            out.append(content, segment.offset, segment.length);
        } else if (mode == SerialiseMode::Marking) {
            // Successive TJ operators continue from where the pen stands, so splitting one show
            // into its parts moves no glyph. Parts without an id, such as large gaps, are written
            // unmarked to keep their movement.
            for (const TextShowPart &part : segment.parts) {
                if (part.id >= 0)
                    out += "/TelvoNativeStreamPart << /Id " + std::to_string(part.id) + " >> BDC\n";
                out += QPDFObjectHandle(part.array).unparse() + " TJ\n";
                if (part.id >= 0)
                    out += "EMC\n";
            }
        } else {
            bool any = false;
            for (const TextShowPart &part : segment.parts)
                any = any || (part.id >= 0 && selected.count(part.id));
            // A show without a selected part keeps its original bytes instead of being written
            // anew from its parts.
            if (!any) {
                out.append(content, segment.offset, segment.length);
            } else {
                QPDFObjectHandle array = QPDFObjectHandle::newArray();
                for (const TextShowPart &part : segment.parts) {
                    if (part.id >= 0 && selected.count(part.id)) {
                        if (!part.advance_thousandths)
                            fail("unsupported selected part");
                        // TJ subtracts its numbers, hence the sign. With (AB) selected and 1100
                        // wide, [(AB) -3000 (C)] becomes [-1100 -3000 (C)], and (C) stays in
                        // place. Twelve decimals keep the rounding far below a visible shift.
                        array.appendItem(QPDFObjectHandle::newReal(-*part.advance_thousandths, 12, true));
                    } else {
                        for (QPDFObjectHandle element : QPDFObjectHandle(part.array).getArrayAsVector())
                            array.appendItem(element);
                    }
                }
                // No line break is needed after the operator: the segment ended there too, so the
                // bytes that follow still begin with whatever separated it from the next token.
                out += array.unparse() + " TJ";
            }
        }
        cursor = segment.offset + segment.length;
    }
    // The checks in the loop keep the cursor within the content, so this copies the tail, or
    // nothing when the last segment ends the content.
    out.append(content, cursor, std::string::npos);
    return out;
}

// Documents handled as a page of their own must have exactly one; with more, it would be unclear
// which one is meant.
QPDFPageObjectHelper only_page(QPDF &pdf, const char *message)
{
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    if (pages.size() != 1)
        fail(message);
    return pages.front();
}

// Box arrays of 4 finite numbers, entry by entry within 0.01.
void require_same_box(QPDFObjectHandle a, QPDFObjectHandle b)
{
    if (!a.isArray() || !b.isArray() || a.getArrayNItems() != 4 || b.getArrayNItems() != 4)
        fail("patch page geometry mismatch");
    // Corners are compared in the order written, so [0 0 612 792] and [612 792 0 0] count as
    // different although they span the same area.
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle x = a.getArrayItem(i), y = b.getArrayItem(i);
        if (!x.isNumber() || !y.isNumber())
            fail("patch page geometry mismatch");
        const double u = x.getNumericValue(), v = y.getNumericValue();
        // Finiteness is tested separately because a comparison with NaN is false and would let the
        // entry pass.
        if (!std::isfinite(u) || !std::isfinite(v) || std::fabs(u - v) > 0.01)
            fail("patch page geometry mismatch");
    }
}

// Compares a page attribute that may be missing. `absent` is the value a missing one stands for,
// so a page without /Rotate matches one with /Rotate 0.
void require_same_number(QPDFPageObjectHelper a, QPDFPageObjectHelper b, const char *key, double absent)
{
    auto value = [&](QPDFPageObjectHelper page) {
        QPDFObjectHandle v = page.getAttribute(key, false);
        if (v.isNull())
            return absent;
        if (!v.isNumber())
            fail("patch page geometry mismatch");
        return v.getNumericValue();
    };
    const double u = value(a), v = value(b);
    if (!std::isfinite(u) || !std::isfinite(v) || std::fabs(u - v) > 1e-6)
        fail("patch page geometry mismatch");
}

// Whether an object of a patch and one of the source hold the same value,
// followed through references; streams by their data, raw or decoded. Pairs
// of references under comparison count as equal, so cycles end.
class SameValue
{
public:
    bool operator()(QPDFObjectHandle a, QPDFObjectHandle b)
    {
        try {
            return same(a, b);
        } catch (const std::exception &) {
            return false; // undecidable: the caller copies
        }
    }

private:
    // Pairs stay here after their comparison has ended, so the callers begin each new comparison
    // with a fresh SameValue.
    std::set<std::pair<QPDFObjGen, QPDFObjGen>> m_assumed;

    bool same(QPDFObjectHandle a, QPDFObjectHandle b)
    {
        // A direct value and a reference to an equal one count as different. A false answer costs
        // no more than a copy of the object.
        if (a.isIndirect() != b.isIndirect())
            return false;
        // The pair is entered before its contents are compared, so a cycle that leads back to it
        // finds it here and stops.
        if (a.isIndirect() && !m_assumed.insert({a.getObjGen(), b.getObjGen()}).second)
            return true;
        if (a.getTypeCode() != b.getTypeCode())
            return false;
        if (a.isArray()) {
            const int n = a.getArrayNItems();
            if (n != b.getArrayNItems())
                return false;
            for (int i = 0; i < n; ++i)
                if (!same(a.getArrayItem(i), b.getArrayItem(i)))
                    return false;
            return true;
        }
        if (a.isDictionary())
            return sameDictionary(a, b, {});
        if (a.isStream()) {
            QPDFObjectHandle da = a.getDict(), db = b.getDict();
            // Raw bytes are tried first, which needs no decoding. /Length is left out because
            // comparing the buffers covers it.
            if (sameDictionary(da, db, {"/Length"}) && sameBuffer(a.getRawStreamData(), b.getRawStreamData()))
                return true;
            // The writer compresses streams that had no filter.
            return sameDictionary(da, db, {"/Length", "/Filter", "/DecodeParms"})
                   && sameBuffer(a.getStreamData(qpdf_dl_generalized), b.getStreamData(qpdf_dl_generalized));
        }
        if (a.isReserved() || a.isDestroyed())
            return false;
        // Scalars are compared in their written form, so 1.0 and 1.00 differ.
        return a.unparse() == b.unparse();
    }

    bool sameDictionary(QPDFObjectHandle a, QPDFObjectHandle b, const std::set<std::string> &skipped)
    {
        std::set<std::string> keys = a.getKeys(), other = b.getKeys();
        for (const std::string &key : skipped) {
            keys.erase(key);
            other.erase(key);
        }
        // The key sets must match before values are looked at, so a key present on one side only
        // is enough to tell the dictionaries apart.
        if (keys != other)
            return false;
        for (const std::string &key : keys)
            if (!same(a.getKey(key), b.getKey(key)))
                return false;
        return true;
    }

    static bool sameBuffer(const std::shared_ptr<Buffer> &a, const std::shared_ptr<Buffer> &b)
    {
        // A missing buffer counts as empty, and the comparison below is not reached with a null
        // pointer, since n is then 0.
        const std::size_t n = a ? a->getSize() : 0;
        if (n != (b ? b->getSize() : 0))
            return false;
        return n == 0 || std::equal(a->getBuffer(), a->getBuffer() + n, b->getBuffer());
    }
};

// A patch object brought into the source document.
QPDFObjectHandle copy_in(QPDF &target, QPDF &patch, QPDFObjectHandle value)
{
    // qpdf copies only indirect objects between documents, so a direct value is first made one in
    // the patch. That changes the patch in memory, not its bytes.
    if (!value.isIndirect())
        value = patch.makeIndirectObject(value);
    return target.copyForeignObject(value);
}

// The patch page's resources in the source document. Prepared pages carry a
// copy of their page's resources, so entries equal to the source page's keep
// the source's objects: fonts stay shared instead of one copy per patch.
QPDFObjectHandle merged_resources(QPDF &target, QPDF &patch, QPDFObjectHandle patched, QPDFObjectHandle original)
{
    if (!patched.isDictionary() || !original.isDictionary())
        return copy_in(target, patch, patched);
    // The usual shortcut when the patch added nothing: the page goes on using the source's own
    // object.
    if (SameValue()(patched, original))
        return original;
    QPDFObjectHandle merged = QPDFObjectHandle::newDictionary();
    // Goes through the patch's categories only. What the source page alone has is dropped, because
    // its content is replaced by the patch's as well.
    for (const std::string &category : patched.getKeys()) {
        QPDFObjectHandle value = patched.getKey(category), kept = original.getKey(category);
        if (SameValue()(value, kept)) {
            merged.replaceKey(category, kept);
        } else if (value.isDictionary() && kept.isDictionary()) {
            // Reached when a category differs in part. If /XObject holds a known image and a new
            // overlay form, the image keeps the source's object and only the form is copied.
            QPDFObjectHandle entries = QPDFObjectHandle::newDictionary();
            for (const std::string &name : value.getKeys()) {
                QPDFObjectHandle entry = value.getKey(name), keptEntry = kept.getKey(name);
                entries.replaceKey(name, SameValue()(entry, keptEntry) ? keptEntry : copy_in(target, patch, entry));
            }
            merged.replaceKey(category, entries);
        } else {
            merged.replaceKey(category, copy_in(target, patch, value));
        }
    }
    return merged;
}

} // namespace

// The member order matters on destruction: `pages` goes first, then `qpdf`, and last the bytes
// that qpdf reads in place.
struct NativeStreamDocument::Impl
{
    Bytes source_bytes;
    std::unique_ptr<QPDF> qpdf;
    std::vector<QPDFPageObjectHelper> pages;
};

// `content` must stay the exact bytes the segments were parsed from, as their offsets point into
// it. Each id in supported_parts also has an entry in part_infos, but not the other way round.
struct NativeStreamPage::Impl
{
    Bytes source_pdf;
    Bytes mapping_pdf;
    std::string content;
    std::vector<TextShowSegment> segments;
    std::set<int> supported_parts;
    std::map<int, NativeStreamPartInfo> part_infos;
};

NativeStreamPage::NativeStreamPage(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

NativeStreamPage::~NativeStreamPage() = default;

const std::vector<std::uint8_t> &NativeStreamPage::mapping_pdf() const
{
    return d->mapping_pdf;
}

bool NativeStreamPage::supports_part(int part_id) const
{
    // A part can have an info and still be unsupported, namely when its advance could not be
    // computed.
    return d->supported_parts.count(part_id) != 0;
}

const NativeStreamPartInfo *NativeStreamPage::part_info(int part_id) const
{
    auto found = d->part_infos.find(part_id);
    // The pointer leads into this page's own map, so it must not be used after the page is gone.
    return found == d->part_infos.end() ? nullptr : &found->second;
}

// Starts from the stored source page on each call, so calls do not build on one another and the
// same page can be written with different selections.
bool NativeStreamPage::write(const std::set<int> &selected, const std::vector<std::uint8_t> &overlay,
                             std::vector<std::uint8_t> *output, std::string *error) const
{
    if (error)
        error->clear();
    // Emptied before `overlay` is read, so the two must not be the same vector.
    if (output)
        output->clear();
    try {
        if (!output)
            fail("no output");
        // One id that is unknown or has no advance rejects the entire call; nothing is written
        // with the remaining ones.
        for (int id : selected)
            if (!d->supported_parts.count(id))
                fail("unsupported selected part");
        // With both empty the call is valid and writes the page with its content unchanged.
        if (selected.empty() && !overlay.empty())
            fail("overlay without source removal");
        std::unique_ptr<QPDF> pdf = load_pdf(d->source_pdf);
        QPDFPageObjectHelper page = only_page(*pdf, "invalid source page count");
        QPDFObjectHandle pageObject = page.getObjectHandle();
        QPDFObjectHandle content =
            new_stream(*pdf, serialise(d->content, d->segments, SerialiseMode::Removal, selected));
        if (overlay.empty()) {
            pageObject.replaceKey("/Contents", content);
            *output = write_pdf(*pdf);
            return true;
        }
        std::unique_ptr<QPDF> overlayPdf = load_pdf(overlay);
        // Has to be set before the copy below, since it makes qpdf take the stream data at that
        // moment instead of when the output is written.
        overlayPdf->setImmediateCopyFrom(true);
        QPDFPageObjectHelper overlayPage = only_page(*overlayPdf, "invalid overlay page count");
        // With false, the overlay page's rotation and unit scale are not worked into the form, so
        // it is drawn in its plain coordinates.
        QPDFObjectHandle form = pdf->copyForeignObject(overlayPage.getFormXObjectForPage(false));
        QPDFObjectHandle resources = page.getAttribute("/Resources", true);
        if (!resources.isDictionary())
            fail("missing resources");
        // The dictionaries are copied before they are changed, here and for /XObject, so that an
        // object shared with other users does not gain the overlay entry.
        resources = resources.shallowCopy();
        QPDFObjectHandle xobjects = resources.getKey("/XObject");
        xobjects = xobjects.isDictionary() ? xobjects.shallowCopy() : QPDFObjectHandle::newDictionary();
        int suffix = 0;
        // Picks a name not yet used among the page's resources, such as the prefix followed by 0,
        // so that the overlay cannot replace an existing entry.
        const std::string name = resources.getUniqueResourceName("/TelvoNativeOverlay", suffix);
        xobjects.replaceKey(name, form);
        resources.replaceKey("/XObject", xobjects);
        pageObject.replaceKey("/Resources", resources);
        // The page's own drawing stays inside its own saved state; the overlay
        // is painted on top in the page's default coordinates.
        pageObject.replaceKey("/Contents",
                              QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{
                                  new_stream(*pdf, "q\n"), content,
                                  new_stream(*pdf, "\nQ\nq\n" + name + " Do\nQ\n")}));
        *output = write_pdf(*pdf);
        return true;
    } catch (const std::exception &) {
        if (output)
            output->clear();
        if (error)
            *error = "native stream replacement could not be written safely";
        return false;
    }
}

NativeStreamDocument::NativeStreamDocument() = default;

NativeStreamDocument::~NativeStreamDocument() = default;

bool NativeStreamDocument::available()
{
    return true;
}

bool NativeStreamDocument::open(const std::vector<std::uint8_t> &pdf, std::string *error)
{
    if (error)
        error->clear();
    try {
        auto impl = std::make_unique<Impl>();
        // The bytes are copied into Impl before loading, because qpdf keeps reading them in place
        // long after the caller's vector may be gone.
        impl->source_bytes = pdf;
        impl->qpdf = load_pdf(impl->source_bytes);
        // Pages copied out take their stream data at once.
        impl->qpdf->setImmediateCopyFrom(true);
        impl->pages = QPDFPageDocumentHelper(*impl->qpdf).getAllPages();
        // Done last, so a failed open leaves the document opened before it in use.
        d = std::move(impl);
        return true;
    } catch (const std::exception &) {
        if (error)
            *error = "native stream source could not be opened safely";
        return false;
    }
}

std::unique_ptr<NativeStreamPage> NativeStreamDocument::prepare(int page_index, std::string *error)
{
    if (error)
        error->clear();
    try {
        // The sign is tested before the cast, which would turn -1 into a huge index. An unset `d`
        // means that no document has been opened.
        if (page_index < 0 || !d || !d->qpdf || static_cast<std::size_t>(page_index) >= d->pages.size())
            fail("invalid source page");
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.emptyPDF();
        QPDFPageDocumentHelper helper(pdf);
        helper.addPage(d->pages[static_cast<std::size_t>(page_index)], false);
        // Fetched anew from the small document: the handle in d->pages still belongs to the
        // source, and edits through it would change the source.
        QPDFPageObjectHelper page = only_page(pdf, "invalid source page");
        QPDFObjectHandle userUnit = page.getAttribute("/UserUnit", false);
        // Only an absent unit or a unit of 1 is accepted, so one coordinate unit has its default
        // size on a prepared page.
        if (!userUnit.isNull() && number_value(userUnit) != 1)
            fail("scaled page coordinates unsupported");

        ParsedTextShows parsed = parse_text_shows(page);
        Pl_Buffer buffer("native-stream-content");
        page.pipeContents(&buffer);
        auto impl = std::make_unique<NativeStreamPage::Impl>();
        std::shared_ptr<Buffer> piped = buffer.getBufferSharedPointer();
        if (piped && piped->getSize())
            impl->content.assign(reinterpret_cast<const char *>(piped->getBuffer()), piped->getSize());
        // The segments' offsets refer to the content as qpdf joined it for parsing. If the piped
        // bytes differ in size, the offsets may point elsewhere. A page without a single Tj or TJ
        // is refused too, having nothing to edit.
        if (impl->content.size() != parsed.content_size || parsed.segments.empty())
            fail("content offsets could not be verified");

        impl->segments = std::move(parsed.segments);
        for (const TextShowSegment &segment : impl->segments) {
            for (const TextShowPart &part : segment.parts) {
                if (part.id < 0)
                    continue;
                // Recorded for parts without an advance as well, so their text can be looked up
                // although they cannot be removed.
                impl->part_infos[part.id] = NativeStreamPartInfo{part.text_object, part.text, part.advance};
                if (part.advance_thousandths)
                    impl->supported_parts.insert(part.id);
            }
        }
        // Must be written before /Contents is replaced below; later it would contain the marks and
        // write() would no longer start from the plain page.
        impl->source_pdf = write_pdf(pdf);
        page.getObjectHandle().replaceKey(
            "/Contents", new_stream(pdf, serialise(impl->content, impl->segments, SerialiseMode::Marking)));
        impl->mapping_pdf = write_pdf(pdf);
        return std::make_unique<NativeStreamPage>(std::move(impl));
    } catch (const std::exception &) {
        if (error)
            *error = "native stream page structure is not supported";
        return nullptr;
    }
}

// Applies the patches to one loaded copy of the source and writes it once at the end. With no
// patches, the source is simply written again.
bool NativeStreamDocument::merge(const std::vector<std::uint8_t> &source, const std::vector<NativeStreamPatch> &patches,
                                 std::vector<std::uint8_t> *output, std::string *error) const
{
    if (error)
        error->clear();
    // Clearing comes before the input is read, so `output` must be neither `source` nor the bytes
    // of a patch.
    if (output)
        output->clear();
    try {
        if (!output)
            fail("no output");
        std::unique_ptr<QPDF> pdf = load_pdf(source);
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(*pdf).getAllPages();
        // Each patch document lives until the output is written: qpdf reads it in place.
        std::vector<std::unique_ptr<QPDF>> loaded;
        std::set<int> used;
        for (const NativeStreamPatch &patch : patches) {
            // The insertion into `used` also rejects a second patch for the same page, which would
            // otherwise silently replace the first.
            if (patch.page_index < 0 || static_cast<std::size_t>(patch.page_index) >= pages.size()
                || !used.insert(patch.page_index).second)
                fail("invalid patch page");
            loaded.push_back(load_pdf(patch.pdf));
            QPDF &patchPdf = *loaded.back();
            patchPdf.setImmediateCopyFrom(true);
            QPDFPageObjectHelper patchPage = only_page(patchPdf, "invalid patch page count");
            QPDFPageObjectHelper sourcePage = pages[static_cast<std::size_t>(patch.page_index)];
            // A patch with other boxes, rotation or unit would show its content displaced on the
            // source page. One mismatch fails the merge as a whole.
            require_same_box(patchPage.getMediaBox(false), sourcePage.getMediaBox(false));
            require_same_box(patchPage.getCropBox(false, false), sourcePage.getCropBox(false, false));
            require_same_number(patchPage, sourcePage, "/Rotate", 0);
            require_same_number(patchPage, sourcePage, "/UserUnit", 1);
            QPDFObjectHandle resources = merged_resources(*pdf, patchPdf, patchPage.getAttribute("/Resources", false),
                                                          sourcePage.getAttribute("/Resources", false));
            QPDFObjectHandle sourceObject = sourcePage.getObjectHandle();
            // Only /Contents and /Resources are replaced, so the page's other entries, such as
            // annotations, remain those of the source. The two go together, since the new content
            // uses the names in the patch's resources.
            sourceObject.replaceKey("/Contents", copy_in(*pdf, patchPdf, patchPage.getAttribute("/Contents", false)));
            sourceObject.replaceKey("/Resources", resources);
        }
        *output = write_pdf(*pdf);
        return true;
    } catch (const std::exception &) {
        // A failure at one patch discards the changes of those before it too, as they exist only
        // in the loaded copy.
        if (output)
            output->clear();
        if (error)
            *error = "native stream page merge failed";
        return false;
    }
}

} // namespace plexa::translation
