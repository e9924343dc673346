#pragma once

#include <chrono>
#include <filesystem>
#include <string>

// Where a PDF run stages its files before one rename moves the result into
// place. They go to a private folder on the output's file system (the user's
// cache), so a killed run leaves nothing beside the user's documents and the
// rename stays atomic. When that folder is on another file system they go to
// the output folder instead. Either way a staged name says whose it is
// ("zvk-pdf-<host>-<pid>-<stage>-<n>.pdf"), and each run removes what
// processes of this host that are gone left behind.
namespace plexa::translation::write_place {

// The private folder when `preferred` is empty: "$XDG_CACHE_HOME/zvk-pdf-writes"
// (or "$HOME/.cache/zvk-pdf-writes"); empty when neither is set.
std::filesystem::path default_private_folder();

// `preferred` (or the default private folder), created with mode 0700, when it
// shares the file system of `output_folder`; else `output_folder`.
std::filesystem::path folder_for(const std::filesystem::path &output_folder, const std::filesystem::path &preferred);

// A new staged name of this process in `folder` for `stage`.
std::filesystem::path staged_name(const std::filesystem::path &folder, const std::string &stage);

// Removes the staged files of dead processes of this host in `folder`; the
// number removed.
int sweep_leftovers(const std::filesystem::path &folder);

// Earlier versions staged beside the output as "NAME.<stage>.<n>.pdf", with
// no owner in the name. Removes such files in `folder` that were last changed
// at least `min_age` ago and that no live process holds open (read from
// /proc; nothing is removed where /proc cannot be read). The number removed.
int sweep_unowned_stages(const std::filesystem::path &folder, std::chrono::seconds min_age);

} // namespace plexa::translation::write_place
