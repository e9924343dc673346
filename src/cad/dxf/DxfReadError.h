#pragma once

#include <QString>
#include <QtGlobal>

// Where and why reading a DXF stopped, or what damage it read past. The
// message is built where the kind is set and is what users and logs read;
// callers branch on the kind.
struct DxfReadError
{
    enum class Kind : int {
        None = 0,
        // Failures of the pair reader.
        Unreadable,       // the device would not give its bytes
        Utf16,            // UTF-16 text, which no DXF reader here reads
        LineTooLong,      // a line above the 64 MiB safety limit
        InvalidGroupCode, // a code line that is no decimal integer
        MissingValue,     // a code line with no value line after it
        // Failures of the drawing's structure.
        CutShort,         // the stream ends before its sections close and its EOF
        // Damage read past: warnings of a successful parse.
        MissingEndSec,    // a SECTION (or EOF) began while a section was still open
        MissingEof,       // no EOF record after a complete ENTITIES section
        UnknownCodePage,  // $DWGCODEPAGE outside the known names: read as ANSI_1252
        ReplacedSnapshot, // the converter's cached snapshot was damaged and made again
        // Failures of the drawing's code page (after the others: values stay).
        UnsupportedCodePage, // the code page it names has no codec here
        NotInCodePage,       // a text that is no text of the declared encoding
    };

    Kind kind = Kind::None;
    qint64 line = 0;    // 1-based line number; 0 when not known
    qint64 offset = -1; // byte offset in the stream; -1 when not known
    QString message;

    bool isNull() const { return kind == Kind::None; }
};
