#pragma once

// What a failed drawing step could not do, set where its message is made.
// Callers branch on the kind; the message stays what the user and the logs
// read. Only a message whose words come from outside (a file error, the
// converter's own output, an exception) is Unclassified, and only then do
// callers judge it by its words.
enum class CadFailureKind : int {
    Unclassified = 0,
    Conversion = 1,       // the drawing could not be read, converted or written as a drawing
    ConverterMissing = 2, // a DWG or binary DXF needs the converter, and there is none
    Task = 3,             // any other failure of the task (translation, its own preparations)
};

// The kind of a message of ours that names a drawing format around the
// text of an `inner` failure: a missing converter or outside text shows
// through, anything else is a conversion failure.
inline CadFailureKind conversionFailureAround(CadFailureKind inner)
{
    return inner == CadFailureKind::ConverterMissing || inner == CadFailureKind::Unclassified
        ? inner
        : CadFailureKind::Conversion;
}
