#pragma once

#include "cad/dxf/DxfByteEdit.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfParts.h"
#include "cad/dxf/ParseResult.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>

class QFileDevice;

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <vector>

// The read-back check of a bilingual write parses the records it touched,
// as the output holds them, instead of the whole output. Not part of the
// writers' interface; the writer and its tests use it.

// One touched record: its bytes in the source, and in the output with the
// new records inserted at its end.
struct CadContrastReadBackSpan
{
    qint64 sourceStart = 0;
    qint64 sourceEnd = 0;
    qint64 outputStart = 0;
    qint64 outputEnd = 0;
    QString section;
};

// Checked ids (as DxfLocationIndex keys them) to their index in the
// expected texts. Handles are keyed by their value, as the location index
// keys them: a dense check looks up a few hundred thousand read ids, and
// hashing and comparing their strings was a sixth of it.
class CadContrastExpectedIndex
{
public:
    void clear();
    void reserve(qsizetype count);
    // The index of `key`; -1 when there is none.
    qsizetype value(const QString &key) const;
    // The same for an id as the reader gives it (not yet keyed).
    qsizetype ofReadId(const QString &id) const;
    // Adds `key` with `index` unless it is known; its index either way.
    qsizetype insert(const QString &key, qsizetype index);

private:
    struct Entry
    {
        qsizetype index = -1;
        bool used() const { return index >= 0; }
    };
    DxfIdTable<Entry> m_ids;
};

struct CadContrastReadBackPlan
{
    QByteArray header; // the source's HEADER section: code page and attribute mode
    QByteArray eol;
    std::vector<CadContrastReadBackSpan> spans; // in file order, each record once
    // Spans [chunkEnds[i - 1], chunkEnds[i]) form chunk i, of about 256 KiB:
    // read and parsed as one small document. Threads take the next chunk as
    // they finish one, so none waits on a slower part.
    std::vector<size_t> chunkEnds;
    CadContrastExpectedIndex expectedIndex;     // checked id -> index into expected
    QStringList expected;                       // what each checked id must read as
};

// One id the check reads and what its text must read as.
struct CadContrastExpectedText
{
    QString id; // as DxfLocationIndex keys it
    QString text;
};

// Whether a text read back matches the one written: equal, or equal once
// MTEXT codes are stripped and both are NFKC-normalised and simplified.
bool contrastTextsMatch(const QString &read, const QString &expected);

// Plans the check of the records of `keys` (ids as DxfLocationIndex keys
// them) for the sorted, merged edits. False when only a parse of the whole
// output can tell: an edit across a record boundary, overlapping records,
// an unreadable header, one id expected to read as two texts.
bool planContrastReadBack(const ParseResult &parse, const DxfByteEdits &edits, const QSet<QString> &keys,
                          const QList<CadContrastExpectedText> &expected, const QByteArray &eol,
                          CadContrastReadBackPlan *plan);
// The two steps of the plan, the first of which needs no edits: the
// expected texts by id (false when one id is expected to read as two
// texts), then the spans of the touched records.
bool planContrastExpectedTexts(const QList<CadContrastExpectedText> &expected, CadContrastReadBackPlan *plan);
bool planContrastReadBackSpans(const ParseResult &parse, const DxfByteEdits &edits, const std::vector<char> &touched,
                               const QByteArray &eol, CadContrastReadBackPlan *plan);

// What the check found per expected text (CadContrastReadBackPlan::expected):
// the last text read with its id matched, did not, or none was read.
enum class CadContrastVerdict : quint8 { Missing, Holds, Differs };
using CadContrastVerdicts = std::vector<CadContrastVerdict>;

// Where source offsets land in the output of the sorted, merged edits.
class CadContrastOutputOffsets
{
public:
    explicit CadContrastOutputOffsets(const DxfByteEdits &edits);

    // The output offset of source boundary `at`; insertions at `at` count
    // as before it when `insertionsBefore`. False when an edit straddles it.
    bool map(qint64 at, bool insertionsBefore, qint64 *mapped) const;

private:
    const DxfByteEdits &m_edits;
    std::vector<qint64> m_shiftBefore; // [i]: net growth of edits 0 .. i-1
};

// The verdicts on the planned records, from their bytes given span by span:
// small DXF documents of the header and about 512 KiB of records each, parsed
// and compared on worker threads while the next is assembled, the verdicts
// taken in file order (the later of two texts with one id decides). The
// workers keep no texts: held until the end, they were most of a large
// check's memory. Waits for its workers when destroyed.
class CadContrastReadBackTexts
{
public:
    explicit CadContrastReadBackTexts(const CadContrastReadBackPlan &plan);
    ~CadContrastReadBackTexts();
    CadContrastReadBackTexts(const CadContrastReadBackTexts &) = delete;
    CadContrastReadBackTexts &operator=(const CadContrastReadBackTexts &) = delete;

    // False once a document did not parse.
    bool add(QByteArrayView bytes, const QString &section);
    bool finish(CadContrastVerdicts *verdicts);

private:
    // Per parsed text with a checked id, in file order: its index and verdict.
    using BatchTexts = std::optional<std::vector<std::pair<qsizetype, CadContrastVerdict>>>;
    bool flush();
    bool takeOldest();
    bool take(BatchTexts batch);

    const CadContrastReadBackPlan &m_plan;
    QByteArray m_document;
    QString m_openSection;
    std::deque<std::future<BatchTexts>> m_batches;
    CadContrastVerdicts m_verdicts;
    size_t m_inFlight = 1;
    bool m_ok = true;
};

// What the planned records will read as once the edits are applied: the
// source's bytes with the edits, parsed chunk by chunk on worker threads
// while the output is copied, and kept. The check then only compares the
// output's bytes with them, instead of parsing after the copy. Stops and
// waits when destroyed; `parse`, `edits` and `plan` must outlive it.
class CadContrastExpectedReadBack;

// The verdicts on what `output` holds in the planned records: the expected
// ones when the output holds exactly the expected bytes, else from the
// output parsed. False when the records cannot be read or parsed.
bool readBackContrastVerdicts(QFileDevice &output, const CadContrastReadBackPlan &plan,
                              CadContrastExpectedReadBack *expected, CadContrastVerdicts *verdicts);

class CadContrastExpectedReadBack
{
public:
    CadContrastExpectedReadBack(const ParseResult &parse, const DxfByteEdits &edits,
                                const CadContrastReadBackPlan &plan);
    ~CadContrastExpectedReadBack();
    CadContrastExpectedReadBack(const CadContrastExpectedReadBack &) = delete;
    CadContrastExpectedReadBack &operator=(const CadContrastExpectedReadBack &) = delete;

    // Takes the chunks no worker has begun, then waits for the workers;
    // false when the source could not be read or a document did not parse.
    bool result(CadContrastVerdicts *verdicts);
    // Whether the planned records of `output` (of `size` bytes) hold exactly
    // the expected bytes; after a true result().
    bool outputHolds(QFileDevice &output, qint64 size) const;

private:
    struct Chunk
    {
        QByteArray document;               // the header, the records, the section lines
        std::vector<std::pair<qsizetype, qsizetype>> records; // per span of the chunk: its bytes in document
        std::vector<std::pair<qsizetype, CadContrastVerdict>> verdicts; // in file order
    };
    bool runChunk(size_t chunk, QFileDevice &source);

    const ParseResult &m_parse;
    const DxfByteEdits &m_edits;
    const CadContrastReadBackPlan &m_plan;
    std::atomic<bool> m_stop{false};
    std::vector<Chunk> m_chunks;
    std::vector<std::unique_ptr<QFile>> m_sources; // by thread
    std::unique_ptr<DxfChunkRun> m_run;            // last: it ends first
};
