/*
 * Opens a PDF from memory or from a file with qpdf and answers questions about its pages and
 * signatures. Each loader builds a DocumentCore and ends in open_core, which parses the bytes,
 * checks the catalogue and caches the page list that page counting reads later. A failed load
 * gives null and leaves its reason in a per-thread code, so it has to be asked for on the thread
 * that loaded.
 */
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfApi_p.h"

#include <qpdf/QPDFExc.hh>

#include <climits>
#include <fstream>
#include <iterator>
#include <set>

namespace plexa::pdfapi {

namespace {

thread_local int t_last_error = LOAD_ERR_SUCCESS;

// The bytes are referred to, not copied, so they must outlive the document. The file loader meets
// this by keeping them in the core itself.
Document *open_core(std::shared_ptr<DocumentCore> core, const char *data, std::size_t size,
                    const char *password)
{
    t_last_error = LOAD_ERR_FILE;
    if (!data || size == 0)
        return nullptr;
    // Set before parsing, so every early exit below reports a format error unless the password
    // case replaces it.
    t_last_error = LOAD_ERR_FORMAT;
    try {
        core->data = data;
        core->size = size;
        // Kept because importing pages from this document opens its bytes a second time.
        core->password = password ? password : "";
        core->qpdf.setSuppressWarnings(true);
        core->qpdf.processMemoryFile("document", data, size, password ? password : "");
        // Refuse what qpdf could not make a document of: no catalogue, no page tree.
        QPDFObjectHandle root = core->qpdf.getRoot();
        if (!root.isDictionary() || !root.getKey("/Pages").isDictionary())
            return nullptr;
        core->pages = core->qpdf.getAllPages();
    } catch (const QPDFExc &error) {
        if (error.getErrorCode() == qpdf_e_password)
            t_last_error = LOAD_ERR_PASSWORD;
        return nullptr;
    } catch (const std::exception &) {
        return nullptr;
    }
    t_last_error = LOAD_ERR_SUCCESS;
    return new Document{std::move(core)};
}

void count_signatures(QPDFObjectHandle field, bool inheritedSig, int depth,
                      std::set<QPDFObjGen> &seen, int *count)
{
    if (!field.isDictionary() || depth > 64)
        return;
    // Stops loops and double counting through shared kids. Direct objects have no number of their
    // own to remember, so only the depth limit bounds them.
    if (field.isIndirect() && !seen.insert(field.getObjGen()).second)
        return;
    QPDFObjectHandle type = field.getKey("/FT");
    // A field's own /FT wins over its parent's: a kid without one under a /Sig parent counts as a
    // signature field, a /Tx kid does not.
    const bool isSig = type.isName() ? type.getName() == "/Sig" : inheritedSig;
    QPDFObjectHandle kids = field.getKey("/Kids");
    if (kids.isArray()) {
        for (int i = 0; i < kids.getArrayNItems(); ++i)
            count_signatures(kids.getArrayItem(i), isSig, depth + 1, seen, count);
    }
    // An unsigned field has no /V dictionary and is not counted.
    if (isSig && field.getKey("/V").isDictionary())
        ++*count;
}

} // namespace

int get_last_error()
{
    return t_last_error;
}

Document *load_mem_document(const void *data_buf, int size, const char *password)
{
    if (size <= 0)
        return nullptr;
    return load_mem_document64(data_buf, static_cast<std::size_t>(size), password);
}

Document *load_mem_document64(const void *data_buf, std::size_t size, const char *password)
{
    auto core = std::make_shared<DocumentCore>();
    core->library = current_library_state();
    return open_core(std::move(core), static_cast<const char *>(data_buf), size, password);
}

Document *load_document(const char *file_path, const char *password)
{
    t_last_error = LOAD_ERR_FILE;
    if (!file_path)
        return nullptr;
    auto core = std::make_shared<DocumentCore>();
    core->library = current_library_state();
    std::ifstream in(file_path, std::ios::binary);
    if (!in)
        return nullptr;
    core->ownedBytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad())
        return nullptr;
    // Taken before the core is moved from. Moving the shared pointer leaves the bytes where they
    // are.
    const char *data = core->ownedBytes.data();
    const std::size_t size = core->ownedBytes.size();
    return open_core(std::move(core), data, size, password);
}

void close_document(Document *document)
{
    delete document;
}

int get_page_count(Document *document)
{
    if (!document)
        return 0;
    return static_cast<int>(std::min<std::size_t>(document->core->pages.size(), INT_MAX));
}

int get_signature_count(Document *document)
{
    if (!document)
        return -1;
    int count = 0;
    try {
        QPDFObjectHandle fields = document->core->qpdf.getRoot().getKey("/AcroForm").getKey("/Fields");
        if (!fields.isArray())
            return 0;
        std::set<QPDFObjGen> seen;
        for (int i = 0; i < fields.getArrayNItems(); ++i)
            count_signatures(fields.getArrayItem(i), false, 0, seen, &count);
    } catch (const std::exception &) {
        // Damage midway still yields the signatures found so far.
        return count;
    }
    return count;
}

} // namespace plexa::pdfapi
