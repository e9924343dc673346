#pragma once

#include "pdf/reader/NativeStreamDocument.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Shared helpers of the native stream tests.
namespace NstreamTest {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const QByteArray &data);
QByteArray toQByteArray(const Bytes &data);

// A Type1 Helvetica with WinAnsi encoding and its widths for codes 32 to 126.
std::string helveticaFont();
// A one-page PDF (595 x 842) drawing `content` with /F1 = helveticaFont().
Bytes helveticaPage(const std::string &content);

// The concatenated content of one page, as qpdf reads it.
std::string pageContent(const Bytes &pdf, int page = 0);
// Replaces a page's /Contents by an array of streams, one per piece.
Bytes splitContents(const Bytes &pdf, const std::vector<std::string> &pieces);

// Opens `pdf` and prepares `page`; fails the current test on error.
std::unique_ptr<plexa::translation::NativeStreamPage> prepare(const Bytes &pdf, int page = 0,
                                                              std::string *error = nullptr);
// "id@textObject:text:advance" per part with an id, '|' between; bytes
// outside printable ASCII as \xHH, advance with 3 decimals or "-", "*" after
// a supported part.
std::string describeParts(const plexa::translation::NativeStreamPage &page);

} // namespace NstreamTest

std::unique_ptr<QObject> makeNativeStreamDocumentTest();
