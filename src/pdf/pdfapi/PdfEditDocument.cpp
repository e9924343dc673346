// New documents and pages, copied pages, page boxes and rotation.

#include "pdf/pdfapi/PdfEdit_p.h"

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cmath>

namespace plexa::pdfapi {

namespace {

// Counts q and Q so that generated content can balance what the page leaves open.
class SaveCounter : public QPDFObjectHandle::ParserCallbacks
{
public:
    // The depth goes below zero where the content closes states it never opened; the lowest point
    // tells how many. The operands are of no interest and are skipped.
    void handleObject(QPDFObjectHandle object, size_t, size_t) override
    {
        if (!object.isOperator())
            return;
        const std::string op = object.getOperatorValue();
        if (op == "q")
            ++depth;
        else if (op == "Q")
            lowest = std::min(lowest, --depth);
    }
    void handleEOF() override {}
    long long depth = 0, lowest = 0;
};

// The end of a pipeline: appends whatever arrives to a string the caller owns, which must outlive
// the collector.
class ContentCollector : public Pipeline
{
public:
    explicit ContentCollector(std::string *out) : Pipeline("content", nullptr), m_out(out) {}
    void write(unsigned char const *data, size_t len) override
    {
        m_out->append(reinterpret_cast<const char *>(data), len);
    }
    void finish() override {}

private:
    std::string *m_out;
};

// Pages are matched by object number, since positions shift when pages are inserted. Gives -1 for
// a page no longer in the cached list.
int index_of(DocumentCore *core, QPDFObjectHandle dict)
{
    for (std::size_t i = 0; i < core->pages.size(); ++i)
        if (core->pages[i].getObjGen() == dict.getObjGen())
            return int(i);
    return -1;
}

// Re-reads the page's boxes and rotation after a change, keeping its objects.
void reload_geometry(Page *page)
{
    const int index = index_of(page->core.get(), page->dict);
    if (index < 0)
        return;
    page->index = index;
    // A temporary handle sharing the core, enough for load_page to work out the geometry anew. Its
    // end only drops a reference.
    Document document{page->core};
    std::unique_ptr<Page> fresh(load_page(&document, index));
    if (!fresh)
        return;
    // Only geometry is copied over. The page's object list and edit state stay untouched, so
    // handles the caller holds remain valid.
    page->hasMediaBox = fresh->hasMediaBox, page->hasCropBox = fresh->hasCropBox;
    page->mediaBox = fresh->mediaBox, page->cropBox = fresh->cropBox, page->bbox = fresh->bbox;
    page->rotation = fresh->rotation;
    page->width = fresh->width, page->height = fresh->height;
    page->pageMatrix = fresh->pageMatrix;
}

QPDFObjectHandle box_array(float left, float bottom, float right, float top)
{
    QPDFObjectHandle box = QPDFObjectHandle::newArray();
    // Four decimals at most, trailing zeros trimmed: 595.5 is written as 595.5, not 595.5000.
    for (float v : {left, bottom, right, top})
        box.appendItem(QPDFObjectHandle::newReal(double(v), 4, true));
    return box;
}

// An inheritable attribute as the page sees it, found up its page tree.
QPDFObjectHandle inherited_value(QPDFObjectHandle node, const std::string &key)
{
    // The nearest value wins, starting with the page itself. The limit of 64 levels ends the climb
    // when a damaged tree has a /Parent loop.
    for (int depth = 0; depth < 64 && node.isDictionary(); ++depth) {
        if (node.hasKey(key))
            return node.getKey(key);
        node = node.getKey("/Parent");
    }
    return QPDFObjectHandle::newNull();
}

} // namespace

// Created on first use and owned by the core, so the reference is good for as long as the core
// lives.
DocumentEdit &document_edit(DocumentCore *core)
{
    if (!core->edit)
        core->edit = std::make_shared<DocumentEdit>();
    return *core->edit;
}

// Every change to the document made here ends with this call, once the page list and the objects
// are in their new state.
void touch(DocumentCore *core)
{
    ++document_edit(core).generation;
}

// Replaces the stream's data with what the callback writes, compressed. The callback must not
// finish the pipeline itself.
void set_deflated_data(QPDFObjectHandle stream, const std::function<void(Pipeline &)> &write)
{
    Pl_Buffer buffer("deflated");
    Pl_Flate flate("deflate", &buffer, Pl_Flate::a_deflate);
    write(flate);
    // Flushes the last compressed bytes; the buffer can be taken only after this.
    flate.finish();
    stream.replaceStreamData(buffer.getBufferSharedPointer(), QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
}

void set_deflated_data(QPDFObjectHandle stream, std::string_view data)
{
    // Capturing the view is enough, as the callback runs before the call returns.
    set_deflated_data(stream, [data](Pipeline &flate) {
        flate.write(reinterpret_cast<const unsigned char *>(data.data()), data.size());
    });
}

// Built once per page, on first use: later calls return the same snapshot of the content, even
// after the page's content has been rewritten.
PageEdit &page_edit(Page *page)
{
    if (!page->edit) {
        page_objects(page);
        auto edit = std::make_shared<PageEdit>();
        try {
            ContentCollector collector(&edit->original);
            // Joins all of the page's content streams, since one operator sequence may run across
            // several of them.
            QPDFPageObjectHelper(page->dict).pipeContents(&collector);
        } catch (const std::exception &) {
            // Rewriting content that cannot be read whole would lose its rest.
            edit->readable = false;
        }
        SaveCounter counter;
        try {
            QPDFPageObjectHelper(page->dict).parseContents(&counter);
        } catch (const std::exception &) {
            // Damaged syntax: its bytes are kept as they are, balanced as far as read.
        }
        // How many q must go before the content and how many Q after it. For "q Q Q q" the depth
        // runs 1, 0, -1, 0 with a lowest of -1: one leading q and one trailing Q. Neither can be
        // negative, as the lowest starts at 0 and never exceeds the depth.
        edit->leadingQ = std::size_t(-counter.lowest);
        edit->trailingQ = std::size_t(counter.depth - counter.lowest);
        page->edit = std::move(edit);
    }
    return *page->edit;
}

Document *create_new_document()
{
    auto core = std::make_shared<DocumentCore>();
    core->library = current_library_state();
    try {
        core->qpdf.setSuppressWarnings(true);
        core->qpdf.emptyPDF();
    } catch (const std::exception &) {
        return nullptr;
    }
    // A new document has no source bytes to fall back on, so its edit state exists from the start.
    document_edit(core.get());
    return new Document{std::move(core)};
}

Page *page_new(Document *document, int page_index, double width, double height)
{
    // Written as a negated comparison so that NaN is refused too; infinity needs the separate
    // check.
    if (!document || page_index < 0 || !(width > 0) || !(height > 0) || !std::isfinite(width)
        || !std::isfinite(height))
        return nullptr;
    DocumentCore *core = document->core.get();
    try {
        QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
        dict.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        dict.replaceKey("/MediaBox", box_array(0, 0, float(width), float(height)));
        dict.replaceKey("/Resources", QPDFObjectHandle::newDictionary());
        dict.replaceKey("/Contents", core->qpdf.newStream(std::string()));
        // Gives the page its object number, by which index_of finds it later.
        dict = core->qpdf.makeIndirectObject(dict);
        // Taken before the insertion, so the smaller of it and the index is where the page lands:
        // with 3 pages, index 9 appends and loads page 3, while index 1 loads page 1.
        const int count = int(core->pages.size());
        if (page_index >= count)
            core->qpdf.addPage(dict, false);
        else
            core->qpdf.addPageAt(dict, true, core->pages[std::size_t(page_index)]);
        // The cached list must be renewed before load_page, which is given a position in the new
        // order.
        core->pages = core->qpdf.getAllPages();
        touch(core);
        return load_page(document, std::min(page_index, count));
    } catch (const std::exception &) {
        return nullptr;
    }
}

namespace {

// The key is replaced first because the geometry is read back from the dictionary. The open page
// therefore shows its new size or rotation at once.
void set_page_key(Page *page, const char *key, QPDFObjectHandle value)
{
    page->dict.replaceKey(key, value);
    reload_geometry(page);
    touch(page->core.get());
}

} // namespace

void page_set_media_box(Page *page, float left, float bottom, float right, float top)
{
    if (page)
        set_page_key(page, "/MediaBox", box_array(left, bottom, right, top));
}

void page_set_crop_box(Page *page, float left, float bottom, float right, float top)
{
    if (page)
        set_page_key(page, "/CropBox", box_array(left, bottom, right, top));
}

void page_set_rotation(Page *page, int rotate)
{
    // Stored in degrees, so 3 becomes 270. Other values are ignored and the page stays as it was.
    if (page && rotate >= 0 && rotate <= 3)
        set_page_key(page, "/Rotate", QPDFObjectHandle::newInteger(rotate * 90));
}

bool import_pages_by_index(Document *dest_doc, Document *src_doc, const int *page_indices,
                           unsigned long length, int index)
{
    if (!dest_doc || !src_doc || index < 0 || (!page_indices && length > 0))
        return false;
    DocumentCore *dest = dest_doc->core.get();
    DocumentCore *src = src_doc->core.get();
    // qpdf copies stream data when the destination is written, reading the
    // source then: the copy comes from a private reading of the source's bytes
    // (as edited), which outlives the caller's buffer and document.
    std::shared_ptr<DocumentCore> reading;
    // Within one document no second reading is needed, and the copies are made straight from its
    // own pages.
    if (src != dest) {
        reading = std::make_shared<DocumentCore>();
        reading->library = src->library;
        if (std::shared_ptr<const std::string> edited = edited_document_bytes(src))
            reading->ownedBytes = *edited;
        else
            reading->ownedBytes.assign(src->data, src->size);
        try {
            reading->qpdf.setSuppressWarnings(true);
            reading->qpdf.processMemoryFile("import", reading->ownedBytes.data(), reading->ownedBytes.size(),
                                            src->password.c_str());
            reading->pages = reading->qpdf.getAllPages();
        } catch (const std::exception &) {
            return false;
        }
        // The caller's indices refer to the source's page list; with a different count they could
        // pick other pages.
        if (reading->pages.size() != src->pages.size())
            return false;
        src = reading.get();
    }
    std::vector<int> wanted;
    if (!page_indices) {
        for (int i = 0; i < int(src->pages.size()); ++i)
            wanted.push_back(i);
    } else {
        // All indices are checked before the destination is touched, so one bad index leaves it
        // unchanged.
        for (unsigned long i = 0; i < length; ++i) {
            if (page_indices[i] < 0 || std::size_t(page_indices[i]) >= src->pages.size())
                return false;
            wanted.push_back(page_indices[i]);
        }
    }
    if (wanted.empty())
        return false;
    try {
        std::vector<QPDFObjectHandle> copies;
        for (int i : wanted) {
            QPDFObjectHandle source = src->pages[std::size_t(i)];
            // The shallow copy shares content and resources with the original page but becomes an
            // object of its own. A foreign page is copied with the objects it refers to.
            QPDFObjectHandle copy = !reading ? source.shallowCopy() : dest->qpdf.copyForeignObject(source);
            if (!reading)
                copy = dest->qpdf.makeIndirectObject(copy);
            // What the page inherits from its tree comes along on the page itself.
            for (const char *key : {"/MediaBox", "/CropBox", "/Rotate", "/Resources"}) {
                if (source.hasKey(key))
                    continue;
                QPDFObjectHandle value = inherited_value(source, key);
                if (value.isNull())
                    continue;
                if (reading) {
                    // qpdf copies only indirect objects between documents, so a direct value is
                    // wrapped first. This alters the private reading, not the caller's source.
                    if (!value.isIndirect())
                        value = src->qpdf.makeIndirectObject(value);
                    value = dest->qpdf.copyForeignObject(value);
                }
                copy.replaceKey(key, value);
            }
            copies.push_back(copy);
        }
        const int count = int(dest->pages.size());
        // Held as an object, not a position, so it stays right while pages are added. Each copy
        // goes directly before it, which keeps their order: A and B before P give A, B, P. Left
        // uninitialised, it means append.
        QPDFObjectHandle before = index < count ? dest->pages[std::size_t(index)] : QPDFObjectHandle();
        for (QPDFObjectHandle copy : copies) {
            if (before.isInitialized())
                dest->qpdf.addPageAt(copy, true, before);
            else
                dest->qpdf.addPage(copy, false);
        }
        dest->pages = dest->qpdf.getAllPages();
    } catch (const std::exception &) {
        return false;
    }
    // Kept with the destination, because the copied streams still read their data from it when the
    // document is written.
    if (reading)
        document_edit(dest).imported.push_back(std::move(reading));
    touch(dest);
    return true;
}

} // namespace plexa::pdfapi
