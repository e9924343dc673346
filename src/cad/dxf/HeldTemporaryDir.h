#pragma once

#include <QTemporaryDir>

#include <memory>

// A temporary folder that carries a lock file for as long as it lives, so
// that the start-up maintenance of another instance (or a later one after a
// crash) can tell a live work folder from a leftover.
namespace HeldTemporaryDir {

inline constexpr char markerName[] = ".zvk-in-use.lock";

// The folder from `templatePath` ("<dir>/zvk-...-XXXXXX") with its lock
// held; null when either cannot be made.
std::shared_ptr<QTemporaryDir> create(const QString &templatePath);

// Whether the folder's lock is held by a live process (this one included).
bool isHeld(const QString &folder);

} // namespace HeldTemporaryDir
