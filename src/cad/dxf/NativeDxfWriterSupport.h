#pragma once

#include "base/CommittedCopy.h"
#include "cad/dxf/CadFailureKind.h"
#include "cad/dxf/DxfByteEdit.h"
#include "cad/dxf/IWriter.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QFileDevice;

// Pieces every DXF writer shares: value encoding by drawing version, the
// merge of planned byte edits, and the single streamed pass that copies the
// indexed DXF with the edits applied, proves it unchanged (by its stamp or
// its SHA-256) and commits the output through a save file.
namespace DxfWriteSupport {

// Results and text locations are matched by id, blanks trimmed, upper-cased.
QString translationKey(const QString &id);

// The handle part of a text's id: the reader gives a text whose record
// repeats an earlier record's handle the id "<handle>~DH0001" (and so on).
QStringView recordHandleOf(QStringView key);
// The writers' warning for the handles of such texts (repeats allowed);
// empty when there are none.
QString sharedHandlesMessage(QStringList handles);
// The writers' warning for written keys of such texts, the keys given as
// `keyOf(item)` of each item: the one place that tells them apart.
template<typename Items, typename KeyOf>
QString sharedHandleWarning(const Items &items, KeyOf &&keyOf)
{
    QStringList shared;
    for (const auto &item : items) {
        const QString &key = keyOf(item);
        const QStringView handle = recordHandleOf(key);
        if (handle.size() != key.size())
            shared.append(handle.toString());
    }
    return sharedHandlesMessage(std::move(shared));
}
QString sharedHandleWarning(const QStringList &keys);

// True from $ACADVER AC1021 on: values are UTF-8; before that, escapes.
bool usesUtf8Values(const QString &dxfVersion);

// Line breaks (CR LF, CR, LF) become the paragraph code "\P".
QString joinLinesForDxf(const QString &text);

// Line breaks (CR LF, CR, LF) become one space each.
QString joinLinesWithSpaces(const QString &text);

// TEXT, ATTRIB and ATTDEF show one line: "\P" would stand there as written.
bool isSingleLineTextType(const QString &entityType);

// The one rule both writers apply to a translated value: line breaks as
// above, by entity type.
QString valueTextForType(const QString &text, const QString &entityType);

// A character below U+0020 other than TAB, which no value line may hold.
bool hasUnsupportedControl(const QString &text);

// Why `text` (line breaks already converted) cannot be written for `key`:
// a C0 control character or a surrogate without its partner, which UTF-8
// would turn into "?"; empty when it can.
QString unwritableTextReason(const QString &text, const QString &key);

// Translated values larger than this are refused by both writers.
inline constexpr qint64 maxEncodedValueBytes = 8388608;
QString valueTooLargeMessage(const QString &key);

// "N translated text handle(s) were not found ...", naming the first five.
QString missingHandlesMessage(const QStringList &missing);

// UTF-8, or printable ASCII and TAB with every other UTF-16 unit as "\U+XXXX".
QByteArray encodeDxfValue(const QString &text, bool utf8);

// 15 significant digits, general notation, C locale ("2", "2.5", "1e-05").
QByteArray formatDxfReal(double value);
// The same digits written into `buffer`, without an allocation; their length.
qsizetype formatDxfRealInto(double value, char (&buffer)[64]);

// Symbolic links resolved; the absolute path when the file does not exist.
QString canonicalPathOf(const QString &path);

struct LabelledEdit
{
    DxfByteEdit edit;
    QString label; // names the edit in messages (a handle, "<handle>:height", ...)
};

// An edit's place in the merge order: by offset, the longer span first at
// equal offsets, then as planned.
struct DxfEditOrder
{
    qint64 offset;
    qint64 length;
    qsizetype index;
    friend bool operator<(const DxfEditOrder &a, const DxfEditOrder &b)
    {
        if (a.offset != b.offset)
            return a.offset < b.offset;
        if (a.length != b.length)
            return a.length > b.length;
        return a.index < b.index;
    }
};

enum class DxfEditStep { Keep, Repeat, Refuse };

// What the merge does with the next edit in that order, `end` being where
// the kept ones end: an exact repeat of the last kept edit is dropped, a
// span outside [0, sourceSize] or overlapping is refused.
template<typename Edit>
DxfEditStep nextEditStep(const Edit &edit, const DxfByteEdits &kept, qint64 end, qint64 sourceSize)
{
    if (edit.offset < 0 || edit.length < 0 || edit.offset > sourceSize || edit.length > sourceSize - edit.offset)
        return DxfEditStep::Refuse;
    if (edit.offset >= end)
        return DxfEditStep::Keep;
    const bool repeat = !kept.isEmpty() && edit.offset == kept.constLast().offset
        && edit.length == kept.constLast().length && edit.bytes == kept.constLast().bytes;
    return repeat ? DxfEditStep::Repeat : DxfEditStep::Refuse;
}

// Sorts by offset (longer span first at equal offsets), drops exact repeats,
// refuses spans outside [0, sourceSize] or overlapping ones.
// `refusal` (with %1 for the label) replaces the default message.
bool mergeEdits(QList<LabelledEdit> edits, qint64 sourceSize, DxfByteEdits *accepted, QString *error,
                const QString &refusal = {});

// Writes outputPath as the indexed DXF of `parse` with `edits` (sorted,
// merged) applied. Streams the source in pieces of at most 1 MiB; nothing is
// committed unless the source is proven unchanged since the parse: by the
// parse's settled file stamp, before and after the copy, or else by hashing
// what it reads against the parse's digest.
// A failure or a cancel leaves outputPath as it was.
// `failure`, when given, is the kind of a failure (a source that changed
// since the parse is a conversion failure; `sourceChanged`, when given,
// tells it apart).
// `beforeCommit`, when given, sees the complete written file (flushed, still
// the uncommitted save file beside the output; `written` is open for
// writing only, read it through its handle) and may refuse it: nothing is
// committed then.
using PatchedCopyCheck = std::function<bool(QFileDevice &written, QString *error)>;
bool writePatchedCopy(const ParseResult &parse, const QString &outputPath, const DxfByteEdits &edits,
                      const WriteProgressCallback &progress, QString *error, CadFailureKind *failure = nullptr,
                      const PatchedCopyCheck &beforeCommit = {}, bool *sourceChanged = nullptr);

} // namespace DxfWriteSupport

Q_DECLARE_TYPEINFO(DxfWriteSupport::LabelledEdit, Q_RELOCATABLE_TYPE);
