#pragma once

#include "cad/dxf/ParseResult.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Progress of a parse as (done, total); total -1 while unknown. Returning
// false cancels the parse ("Parsing cancelled.").
using ParseProgressCallback = std::function<bool(qint64 done, qint64 total)>;

// Parses a drawing into its text entities and byte-exact text index.
class IParser
{
public:
    virtual ~IParser() = default;
    virtual ParseResult parse(const QString &path) const = 0;
    virtual ParseResult parse(const QString &path, const ParseProgressCallback &progress) const = 0;
    virtual ParseResult parseFromMemory(const QByteArray &bytes) const = 0;
};
