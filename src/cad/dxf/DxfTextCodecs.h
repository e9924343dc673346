#pragma once

#include <QByteArrayView>
#include <QString>

class QIODevice;
class QTextCodec;

// Legacy code pages of DXF drawings and the character escapes of their values.
namespace DxfTextCodecs {

// Looks a codec up in the legacy codec registry, with the names Debian's
// codec registry lacks mapped to ones it has ("CP950" to "windows-950",
// "Windows-874" to "windows-874") and our own Johab codec registered first.
// Null when no codec has that name.
QTextCodec *codecForName(const QString &name);

// The HEADER's $ACADVER and $DWGCODEPAGE texts (trimmed; empty when absent),
// read from the start of a seekable device, which is left where it was.
void readHeaderEncoding(QIODevice *device, QString *version, QString *codePage);

// The codec name a drawing's text is decoded with: "UTF-8" from AC1021 on,
// else by $DWGCODEPAGE; without one "Windows-1252" for an older version and
// "UTF-8" for none; "Windows-1252" too for "UNDEFINED" and unknown names.
QString codecNameFor(const QString &acadVersion, const QString &dwgCodePage);

// A $DWGCODEPAGE name of AutoCAD's table (any letter case, trimmed).
bool isKnownCodePage(const QString &dwgCodePage);

// Decodes bytes that must all belong to the codec's code page: no invalid or
// incomplete character, and (legacy code pages) the text encodes back to the
// same bytes. A null string when they do not; empty bytes give "".
QString decodeStrict(QTextCodec *codec, QByteArrayView bytes);

// Resolves \U+XXXX escapes only (what the writers produce), in linear time.
QString resolveUnicodeEscapes(const QString &text);

// Resolves \U+XXXX and then \M+nXXXX escapes, in linear time.
QString resolveEscapes(const QString &text);

// Unicode's private use areas, the code points of general category Co, by
// range: no table look-up per character of a text.
constexpr bool isPrivateUse(char32_t cp)
{
    return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) || (cp >= 0x100000 && cp <= 0x10FFFD);
}

} // namespace DxfTextCodecs
