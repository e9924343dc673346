#pragma once

#include <QString>

// Finds the external DWG converter. Nothing is cached in memory: every call
// reads the environment, the settings and the file system again.

// The normalised path of a usable converter, or an empty text.
QString resolveOdaFileConverterPath();
// Trimmed and cleaned; an application bundle folder becomes its executable.
QString normalizeOdaFileConverterPath(const QString &path);
bool isUsableOdaFileConverter(const QString &path);
// Stores a usable path in "oda/installPath"; returns it normalised, or "".
QString rememberOdaFileConverterPath(const QString &path);

// The vendor's default installation on this platform.
inline constexpr char odaFileConverterFixedPath[] = "/usr/bin/ODAFileConverter";
