#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfApi_p.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

// A page rendered at 150 dpi takes buffers of about 9 MB (the rendering
// engine's picture and the caller's bitmap), allocated afresh for each page.
// glibc maps blocks that large and unmaps them when freed, so every page
// faults its buffers in again: that cost three quarters of rendering an
// image-heavy manual (bench_pdf_read). Blocks up to 32 MiB come from the heap
// instead, which keeps up to 128 MiB of freed memory for reuse. Once per
// process, unless the allocator was tuned from the environment.
void tune_allocator()
{
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        const char *tunables = std::getenv("GLIBC_TUNABLES");
        if (tunables && std::strstr(tunables, "glibc.malloc."))
            return;
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
    });
#endif
}

} // namespace

void init_library()
{
    std::lock_guard<std::mutex> lock(library_mutex());
    Library &lib = library();
    if (lib.useCount++ == 0) {
        lib.state = std::make_shared<const LibraryState>();
        tune_allocator();
    }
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
