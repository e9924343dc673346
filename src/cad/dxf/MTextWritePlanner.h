#pragma once

#include "cad/dxf/DxfByteEdit.h"
#include "cad/dxf/DxfTextLocation.h"

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>

#include <mutex>
#include <unordered_map>

// The letters of the MTEXT formatting codes that run to their semicolon.
inline constexpr QLatin1StringView mtextArgumentCodeLetters("fFHhWwTtQqAaCcpsS");

class DxfRecordPass;
struct DxfSpanPairList;
struct DxfRecordView;
class QFile;

// The verdict on one MTEXT record and, when it may be written, the edits that
// put a new value into it.
struct MTextWritePlan
{
    bool ok = false;
    QString message; // "MTEXT write failed for <id>: <reason>" on failure
    DxfByteEdits edits;
};

// What the walk of one MTEXT record found: the refusal reason, or what a
// write plan needs of the record.
struct MTextRecordFacts
{
    QString reason;
    QByteArray sourceRun;     // the primary text run's values, joined
    qsizetype matched = 0;    // value slots matched
    bool inEmbedded = false;  // an "Embedded Object" follows the run
    qint64 lastCodeOffset = -1;
    qint64 lastCodeLength = 0;
    QByteArray lastCodeLine;  // the code line of the last matched slot
};

// Checks and plans of the MTEXT records of one write: each record is walked
// once, during the writer's pass over the records (`visit`), however many
// checks and plans ask; a record the pass did not visit is read on its own.
class MTextRecordWalks
{
public:
    explicit MTextRecordWalks(DxfRecordPass &pass);

    // `pairs`, when given, holds the record's pairs already read.
    void visit(const DxfTextLocation &location, const DxfRecordView &view, const DxfSpanPairList *pairs = nullptr);

    // As planMTextWrite and validateMTextSource below.
    MTextWritePlan plan(const DxfTextLocation &location, const QByteArray &value);
    MTextWritePlan validate(const DxfTextLocation &location);

    DxfRecordPass &pass() const { return m_pass; }

private:
    const MTextRecordFacts &walked(const DxfTextLocation &location);

    DxfRecordPass &m_pass;
    std::mutex m_walkedMutex; // plan and validate may run on two threads
    std::unordered_map<const DxfTextLocation *, MTextRecordFacts> m_walked;
};

// One record on its own (writers use MTextRecordWalks): reads the MTEXT
// record from the file `file` names (by its name; the device itself is not
// used), checks that it looks exactly as the text index says and plans the
// edits that write `value` (already encoded for the drawing) over its text.
MTextWritePlan planMTextWrite(QFile &file, qint64 sourceSize, const DxfTextLocation &location,
                              const QByteArray &value);

// The same record check without a new value: ok without edits on success.
MTextWritePlan validateMTextSource(QFile &file, qint64 sourceSize, const DxfTextLocation &location);

// For a record with group 3 continuations but no group 1 only; opens its own
// file on `path`.
MTextWritePlan planMissingMTextTail(const QString &path, qint64 sourceSize, const DxfTextLocation &location,
                                    const QByteArray &value);

// An MTEXT location whose value slots are all group 3 continuations.
bool hasOnlyMTextContinuations(const DxfTextLocation &location);

// "{}" when a plain value's length is a whole number of 250-character chunks
// (and it does not end in an escaping backslash), else empty: keeps readers
// from taking the last chunk boundary for the end of the text.
QByteArray mtextPlainBoundarySuffix(const QByteArray &value);
