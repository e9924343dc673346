#pragma once

#include <QTemporaryDir>

class QLockFile;

#include <memory>

// A temporary folder that carries a lock file for as long as it lives, so
// that the start-up maintenance of another instance (or a later one after a
// crash) can tell a live work folder from a leftover.
namespace HeldTemporaryDir {

inline constexpr char markerName[] = ".zvk-in-use.lock";

// The folder from `templatePath` ("<dir>/zvk-...-XXXXXX") with its lock
// held; null when either cannot be made.
std::shared_ptr<QTemporaryDir> create(const QString &templatePath);

// The same lock on a folder that keeps its own name (a run's work folder),
// made with its missing parents: held for as long as the handle lives; the
// folder itself stays. Null when the folder cannot be made or another live
// process holds it.
std::shared_ptr<QLockFile> hold(const QString &folder);

// Whether the folder's lock is held by a live process (this one included).
bool isHeld(const QString &folder);

} // namespace HeldTemporaryDir
