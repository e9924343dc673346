/*
 * Picks the folder where a run writes its unfinished PDFs, names those files after the host and
 * process that own them, and clears away what ended runs left behind. folder_for takes the private
 * folder only if it is ours and a rename from it can reach the output; otherwise it gives the
 * output folder. staged_name and sweep_leftovers share one name layout, so they must change
 * together. sweep_unowned_stages handles names that carry no process id and judges them by age and
 * open files instead.
 */
#include "pdf/translation/PdfWritePlace.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <ctime>
#include <set>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace plexa::translation::write_place {

namespace {

const std::string kPrefix = "zvk-pdf-";

std::string host_tag()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        name[0] = '\0';
    std::string host(name);
    // A dash separates the parts of a staged name, so none may remain in the host. If host "a-12"
    // kept its dash, its files would begin with "zvk-pdf-a-12-", and host "a" would read 12 as a
    // process id and could remove them.
    for (char &c : host)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.')
            c = '_';
    return host.empty() ? std::string("host") : host;
}

// Both on one mount, so rename() moves between them: a bind mount shares
// the device but refuses renames across it, so the mounts are compared too
// where the kernel tells them.
bool same_file_system(const fs::path &a, const fs::path &b)
{
    struct statx first {};
    struct statx second {};
    // Both paths must exist for statx; a failure counts as different file systems, which sends
    // folder_for to the output folder.
    if (::statx(AT_FDCWD, a.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &first) != 0
        || ::statx(AT_FDCWD, b.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &second) != 0
        || first.stx_dev_major != second.stx_dev_major || first.stx_dev_minor != second.stx_dev_minor)
        return false;
    return !(first.stx_mask & second.stx_mask & STATX_MNT_ID) || first.stx_mnt_id == second.stx_mnt_id;
}

bool process_alive(long pid)
{
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it exists but
    // belongs to someone else. Zero and negative ids address process groups in kill(), so they are
    // ruled out first.
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// A private folder that is a real folder of ours: no link planted in its place.
bool usable_private_folder(const fs::path &folder)
{
    std::error_code ec;
    // The error is not read, since the lstat below decides: it does not follow a link, so a link
    // to a folder fails S_ISDIR.
    fs::create_directories(folder, ec);
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    ::chmod(folder.c_str(), 0700);
    return true;
}

// "NAME.<stage>.<digits>.pdf" with one of the stages earlier versions wrote.
bool unowned_stage_name(const std::string &name)
{
    static const char *const stages[] = {".publish-stage.", ".native-merge-stage.", ".ocr-stage.", ".review-stage."};
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pdf") != 0)
        return false;
    // In "Report.ocr-stage.42.pdf" the digits start at offset 17 of the stem, and the 11
    // characters before them are ".ocr-stage.". Requiring digits > mark.size() means some name
    // must come before the mark.
    const std::string stem = name.substr(0, name.size() - 4);
    std::size_t digits = stem.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(stem[digits - 1])))
        --digits;
    if (digits == stem.size())
        return false;
    for (const char *stage : stages) {
        const std::string mark(stage);
        if (digits > mark.size() && stem.compare(digits - mark.size(), mark.size(), mark) == 0)
            return true;
    }
    return false;
}

// Device and inode of every file a process that we may inspect holds open;
// false when /proc cannot be read at all.
bool open_files(std::set<std::pair<dev_t, ino_t>> &files)
{
    std::error_code ec;
    fs::directory_iterator processes("/proc", ec);
    if (ec)
        return false;
    bool any = false;
    for (fs::directory_iterator end; !ec && processes != end; processes.increment(ec)) {
        const std::string pid = processes->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return std::isdigit((unsigned char)c); }))
            continue;
        // A separate error code per process: one that exits or denies access ends only its own
        // inner loop, not the walk over the others.
        std::error_code fd_ec;
        for (fs::directory_iterator fd(processes->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
             fd.increment(fd_ec)) {
            any = true;
            struct stat info {};
            if (::stat(fd->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
                files.insert({info.st_dev, info.st_ino});
        }
    }
    // This process at least holds files open; seeing none means /proc hides them.
    return any;
}

} // namespace

// Only absolute values count; a relative one is passed over like an unset one, so the folder does
// not depend on the working directory.
fs::path default_private_folder()
{
    const char *cache = std::getenv("XDG_CACHE_HOME");
    if (cache && *cache == '/')
        return fs::path(cache) / "zvk-pdf-writes";
    const char *home = std::getenv("HOME");
    if (home && *home == '/')
        return fs::path(home) / ".cache" / "zvk-pdf-writes";
    return {};
}

fs::path folder_for(const fs::path &output_folder, const fs::path &preferred)
{
    const fs::path folder = preferred.empty() ? default_private_folder() : preferred;
    // usable_private_folder creates the folder before same_file_system looks at it, because statx
    // needs an existing path.
    if (!folder.empty() && usable_private_folder(folder) && same_file_system(folder, output_folder))
        return folder;
    return output_folder;
}

fs::path staged_name(const fs::path &folder, const std::string &stage)
{
    static std::atomic<unsigned> serial{0};
    const auto ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // The process id must stand right after the host, where sweep_leftovers reads it. The serial
    // keeps names apart when two threads get the same clock value.
    return folder
           / (kPrefix + host_tag() + "-" + std::to_string(::getpid()) + "-" + stage + "-" + std::to_string(ticks)
              + "-" + std::to_string(serial++) + ".pdf");
}

int sweep_leftovers(const fs::path &folder)
{
    const std::string ours = kPrefix + host_tag() + "-";
    const long self = long(::getpid());
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, ours.size(), ours) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".pdf") != 0)
            continue;
        std::size_t digits = ours.size();
        while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits])))
            ++digits;
        if (digits == ours.size() || digits >= name.size() || name[digits] != '-')
            continue;
        const long pid = std::strtol(name.c_str() + ours.size(), nullptr, 10);
        // Files of this process may still be in use. An id that has been reused counts as alive,
        // so its old file waits for a later sweep.
        if (pid == self || process_alive(pid))
            continue;
        std::error_code gone;
        if (it->is_regular_file(gone) && fs::remove(it->path(), gone))
            ++removed;
    }
    return removed;
}

int sweep_unowned_stages(const fs::path &folder, std::chrono::seconds min_age)
{
    std::vector<fs::path> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (unowned_stage_name(it->path().filename().string()))
            candidates.push_back(it->path());
    // Checked before /proc is read, so a folder without such files costs no walk over the
    // processes.
    if (candidates.empty())
        return 0;
    std::set<std::pair<dev_t, ino_t>> held;
    if (!open_files(held))
        return 0;
    const std::time_t now = std::time(nullptr);
    int removed = 0;
    for (const fs::path &path : candidates) {
        struct stat info {};
        // A link is never followed nor removed: only files staged here.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()
            || now - info.st_mtime < min_age.count() || held.count({info.st_dev, info.st_ino}))
            continue;
        std::error_code gone;
        if (fs::remove(path, gone))
            ++removed;
    }
    return removed;
}

} // namespace plexa::translation::write_place
