#pragma once

#include "cad/dxf/DxfByteEdit.h"
#include "cad/dxf/DxfSha256.h"
#include "cad/dxf/ParseResult.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QSet>
#include <QString>

class QFileDevice;

#include <atomic>
#include <deque>
#include <future>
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

struct CadContrastReadBackPlan
{
    QByteArray header; // the source's HEADER section: code page and attribute mode
    QByteArray eol;
    std::vector<CadContrastReadBackSpan> spans; // in file order, each record once
    QSet<QString> wanted;                       // the ids whose texts are checked
};

// Plans the check of the records of `keys` (ids as DxfLocationIndex keys
// them) for the sorted, merged edits. False when only a parse of the whole
// output can tell: an edit across a record boundary, overlapping records,
// an unreadable header.
bool planContrastReadBack(const ParseResult &parse, const DxfByteEdits &edits, const QSet<QString> &keys,
                          QSet<QString> wanted, const QByteArray &eol, CadContrastReadBackPlan *plan);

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

// The texts of the planned records, from their bytes given span by span:
// small DXF documents of the header and about 512 KiB of records each, parsed
// on worker threads while the next is assembled, their texts taken in file
// order (the later of two texts with one id wins). Also the SHA-256 of all
// bytes given. Waits for its workers when destroyed.
class CadContrastReadBackTexts
{
public:
    explicit CadContrastReadBackTexts(const CadContrastReadBackPlan &plan);
    ~CadContrastReadBackTexts();
    CadContrastReadBackTexts(const CadContrastReadBackTexts &) = delete;
    CadContrastReadBackTexts &operator=(const CadContrastReadBackTexts &) = delete;

    // False once a document did not parse.
    bool add(QByteArrayView bytes, const QString &section);
    bool finish(QHash<QString, QString> *texts, QByteArray *digest);

private:
    using BatchTexts = std::optional<QHash<QString, QString>>;
    bool flush();
    bool takeOldest();

    const CadContrastReadBackPlan &m_plan;
    QByteArray m_document;
    QString m_openSection;
    std::deque<std::future<BatchTexts>> m_batches;
    QHash<QString, QString> m_texts;
    DxfSha256 m_digest;
    size_t m_inFlight = 1;
    bool m_ok = true;
};

// What the planned records will read as once the edits are applied: the
// source's bytes with the edits, parsed on a worker thread while the output
// is copied. The check then only confirms that the output holds the same
// bytes (their digests), instead of parsing after the copy. Stops and waits
// when destroyed; `parse`, `edits` and `plan` must outlive it.
class CadContrastExpectedReadBack;

// The texts `output` holds in the planned records: the expected ones when
// the output holds exactly the expected bytes, else parsed from the output.
// False when the records cannot be read or parsed.
bool readBackContrastTexts(QFileDevice &output, const CadContrastReadBackPlan &plan,
                           CadContrastExpectedReadBack *expected, QHash<QString, QString> *texts);

class CadContrastExpectedReadBack
{
public:
    CadContrastExpectedReadBack(const ParseResult &parse, const DxfByteEdits &edits,
                                const CadContrastReadBackPlan &plan);
    ~CadContrastExpectedReadBack();
    CadContrastExpectedReadBack(const CadContrastExpectedReadBack &) = delete;
    CadContrastExpectedReadBack &operator=(const CadContrastExpectedReadBack &) = delete;

    // Waits for the worker; false when the source could not be read or a
    // document did not parse.
    bool result(QByteArray *digest, QHash<QString, QString> *texts);

private:
    bool run();

    const ParseResult &m_parse;
    const DxfByteEdits &m_edits;
    const CadContrastReadBackPlan &m_plan;
    std::atomic<bool> m_stop{false};
    QByteArray m_digest;
    QHash<QString, QString> m_texts;
    std::future<bool> m_job;
};
