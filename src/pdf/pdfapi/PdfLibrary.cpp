#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfApi_p.h"

#include <mutex>

namespace plexa::pdfapi {

namespace {

std::mutex &library_mutex()
{
    static std::mutex mutex;
    return mutex;
}

struct Library
{
    int useCount = 0;
    std::shared_ptr<const LibraryState> state;
};

Library &library()
{
    static Library instance;
    return instance;
}

} // namespace

void init_library()
{
    std::lock_guard<std::mutex> lock(library_mutex());
    Library &lib = library();
    if (lib.useCount++ == 0)
        lib.state = std::make_shared<const LibraryState>();
}

void destroy_library()
{
    std::lock_guard<std::mutex> lock(library_mutex());
    Library &lib = library();
    if (lib.useCount == 0)
        return;
    // Documents hold their own reference: dropping ours frees only what no one uses.
    if (--lib.useCount == 0)
        lib.state.reset();
}

int library_use_count()
{
    std::lock_guard<std::mutex> lock(library_mutex());
    return library().useCount;
}

std::shared_ptr<const LibraryState> current_library_state()
{
    std::lock_guard<std::mutex> lock(library_mutex());
    if (library().state)
        return library().state;
    return std::make_shared<const LibraryState>();
}

} // namespace plexa::pdfapi
