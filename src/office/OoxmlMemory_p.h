#pragma once

#include <QtGlobal>

#include <cstddef>
#include <cstdint>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace OoxmlMemory {

// Asks for huge pages under a large buffer that is about to be filled. Fresh
// 4 KiB pages are costly to fault in: a 21 MiB sheet touched some 50,000 of
// them, and their faults took a quarter of the extraction's time
// (bench_office_package). Only advice; pages are still taken as touched.
inline void adviseHugePages([[maybe_unused]] const void *data, [[maybe_unused]] size_t bytes)
{
#ifdef Q_OS_LINUX
    constexpr size_t worthIt = size_t(8) << 20;
    if (bytes < worthIt)
        return;
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (uintptr_t(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(data) + bytes) & ~(page - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#endif
}

// Gives the heap's free pages back after a stage let go of much: the
// translation's many small records leave their pages held between the ones
// still in use, and the write's large buffers, mapped afresh, came on top.
inline void releaseFreePages()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

} // namespace OoxmlMemory
