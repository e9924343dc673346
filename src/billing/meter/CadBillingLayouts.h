#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

struct ParseResult;

namespace TelvoApp {

// Which paper-space layout every text entity of a parsed drawing lies in.
// Keys: "tab:<layout>", "block:<paper-space block>" or "block:*paper_space"
// (R12 to R14 paper space); model space has no key. When `error` is set (a
// Chinese user text) the two containers are not to be used.
struct CadBillingLayouts
{
    QSet<QByteArray> layoutKeys;         // layouts with at least one visible entity
    QList<QByteArray> entityLayoutKeys;  // one per text entity, in entity order
    QString error;
};

// Re-reads the parse result's indexed DXF once, streaming, and proves it is
// the same file (size and digest). Reentrant.
CadBillingLayouts readCadBillingLayouts(const ParseResult &parse);

} // namespace TelvoApp
