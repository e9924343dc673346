#pragma once

#include <QMap>
#include <QString>

// Converter outputs of a folder pre-conversion, matched to their drawings.
// Part of the converter module; not for callers outside it.

// Every regular file below `folder` whose suffix is `suffix` (any letter
// case), keyed by its complete base name exactly as written; the first file
// met for a name wins.
QMap<QString, QString> scanConverterOutputs(const QString &folder, const QString &suffix);

// The output of the drawing named `baseName`: the exact name; a name that
// differs only in letter case only when `caseUnique` (no other file of the
// input folder shares the name ignoring case) and exactly one output has it,
// as a converter on a case-blind volume may change the case. Otherwise "".
QString matchConverterOutput(const QMap<QString, QString> &outputs, const QString &baseName, bool caseUnique);
