#pragma once

#include <cerrno>

// What a failed drawing step could not do, set where its message is made.
// Callers branch on the kind; the message stays what the user and the logs
// read. Unclassified is a failure nobody named (an exception's text): it
// counts as a task failure, never judged by its words.
enum class CadFailureKind : int {
    Unclassified = 0,
    Conversion = 1,       // the drawing could not be read, converted or written as a drawing
    ConverterMissing = 2, // a DWG or binary DXF needs the converter, and there is none
    Task = 3,             // any other failure of the task (translation, its own preparations)
    Cancelled = 4,        // stopped by the user or the run
    OutputUnwritable = 5, // the output folder is missing, read-only or refuses the file
    DiskFull = 6,         // the output's volume has no room left
    SourceMissing = 7,    // the input file is gone
};

// The kind of a message of ours that names a drawing format around the
// text of an `inner` failure: what the inner failure says of the converter,
// the user, the disk or the files shows through, anything else is a
// conversion failure.
inline CadFailureKind conversionFailureAround(CadFailureKind inner)
{
    switch (inner) {
    case CadFailureKind::ConverterMissing:
    case CadFailureKind::Cancelled:
    case CadFailureKind::OutputUnwritable:
    case CadFailureKind::DiskFull:
    case CadFailureKind::SourceMissing:
        return inner;
    default:
        return CadFailureKind::Conversion;
    }
}

// A failure of the drawing format or the converter (customer code
// "CAD-C101"); every other kind failed the task ("CAD-T101").
inline bool isCadConversionFailure(CadFailureKind kind)
{
    return kind == CadFailureKind::Conversion || kind == CadFailureKind::ConverterMissing;
}

// The customer code of a failed drawing of `kind`.
inline const char *cadFailureCode(CadFailureKind kind)
{
    return isCadConversionFailure(kind) ? "CAD-C101" : "CAD-T101";
}

// The kind of a failed write or create of an output file by its errno.
inline CadFailureKind outputFailureKindOfErrno(int error)
{
    switch (error) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return CadFailureKind::DiskFull;
    default:
        return CadFailureKind::OutputUnwritable;
    }
}
