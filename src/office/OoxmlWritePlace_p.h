#pragma once

// Where a package is written before it is moved into place. Only
// src/office and its tests include this header.
//
// The package and libzip's own temporary file go to a private folder on the
// output's file system (the cache folder), so a killed write leaves nothing
// beside the user's documents and the final rename stays atomic. When no
// such folder shares the output's file system, they go to the output folder
// under a name that says whose they are (host and process), and each write
// removes the leftovers of processes of this host that are gone.

#include <QString>

namespace OoxmlWritePlace {

// The folder for the temporary package of an output in `outputFolder`.
QString folderFor(const QString &outputFolder);
// The QTemporaryFile template of a package written in `folder`.
QString temporaryTemplate(const QString &folder);
// Removes what writes of dead processes of this host left in `folder`;
// the number of files removed.
int sweepLeftovers(const QString &folder);

} // namespace OoxmlWritePlace
