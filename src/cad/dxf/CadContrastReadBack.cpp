#include "cad/dxf/CadContrastReadBack.h"

#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfParts.h"
#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfRecordPass.h"
#include "cad/dxf/NativeDxfParser.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <iterator>

namespace {

constexpr qsizetype batchBytes = 524288;
// Small enough that a dozen threads each hold little, and that no thread is
// left with much when the others are done.
constexpr qint64 chunkBytes = 262144;
constexpr qint64 windowBytes = 262144;

// The HEADER section at the start of the source (it sets the code page and
// the attribute mode the reader needs), or empty when there is none.
QByteArray sourceHeader(const ParseResult &parse, bool *ok)
{
    *ok = false;
    QFile file(parse.indexedDxfPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    DxfPairStreamReader reader(&file);
    DxfPairRecord pair;
    QString error;
    if (!reader.next(&pair, &error) || pair.code != 0 || pair.value.trimmed() != "SECTION"
        || !reader.next(&pair, &error) || pair.code != 2 || pair.value.trimmed() != "HEADER") {
        *ok = error.isEmpty();
        return {};
    }
    while (reader.next(&pair, &error)) {
        if (pair.nextOffset > DxfRecordPass::maxRecordBytes * 4)
            return {};
        if (pair.code == 0 && pair.value.trimmed() == "ENDSEC") {
            if (!file.seek(0))
                return {};
            QByteArray header = file.read(pair.nextOffset);
            *ok = header.size() == pair.nextOffset;
            return header;
        }
    }
    return {};
}

bool plainAscii(const QString &text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x80 || u == '\\' || u == '%' || u == '{' || u == '}')
            return false;
    }
    return true;
}

QString normalizeForVerification(const QString &text)
{
    // Without codes there is nothing to strip, and form KC keeps ASCII as it is.
    if (plainAscii(text))
        return text.simplified();
    QString out = text;
    out.replace(QLatin1String("\\P"), QLatin1String("\n"));
    out = CadContrastLayoutEngine::stripMTextCodes(out);
    return out.normalized(QString::NormalizationForm_KC).simplified();
}

// Reads [start, end) of `file` through a window of a few hundred KiB: the
// spans come in file order, mostly close together, and a seek and read
// each cost more than the bytes.
class WindowedReader
{
public:
    WindowedReader(QFileDevice &file, qint64 size)
        : m_file(file)
        , m_size(size)
    {
    }

    bool read(qint64 start, qint64 end, QByteArrayView *bytes)
    {
        if (start < 0 || end < start || end > m_size)
            return false;
        if (start < m_start || end > m_start + m_window.size()) {
            const qint64 length = std::min(std::max(end - start, windowBytes), m_size - start);
            m_window.resize(length);
            if (!m_file.seek(start) || m_file.read(m_window.data(), length) != length) {
                m_window.clear();
                return false;
            }
            m_start = start;
        }
        *bytes = QByteArrayView(m_window.constData() + (start - m_start), end - start);
        return true;
    }

private:
    QFileDevice &m_file;
    qint64 m_size = 0;
    QByteArray m_window;
    qint64 m_start = 0;
};

// The pieces of a check document: the source's header, then the records
// of each section in a section of their own, then EOF.
void openContrastSection(QByteArray &document, QString &open, const QString &section, const QByteArray &eol)
{
    if (section == open)
        return;
    if (!open.isEmpty())
        document += "0" + eol + "ENDSEC" + eol;
    document += "0" + eol + "SECTION" + eol + "2" + eol + section.toLatin1() + eol;
    open = section;
}

void closeContrastDocument(QByteArray &document, QString &open, const QByteArray &eol)
{
    if (!open.isEmpty())
        document += "0" + eol + "ENDSEC" + eol;
    open.clear();
    document += "0" + eol + "EOF" + eol;
}

// The verdicts on the checked texts a document holds, in file order; false
// when it does not parse.
bool contrastDocumentVerdicts(const QByteArray &document, const CadContrastReadBackPlan &plan,
                              std::vector<std::pair<qsizetype, CadContrastVerdict>> *verdicts)
{
    // Ids and texts are all the check reads: no segments, facts, digest or locations.
    const ParseResult reread =
        NativeDxfParser(NativeDxfParseOptions{false, false, false, false}).parseFromMemory(document);
    if (!reread.success)
        return false;
    verdicts->clear();
    verdicts->reserve(size_t(reread.entities.size()));
    for (const TextEntity &entity : reread.entities) {
        const qsizetype index = plan.expectedIndex.ofReadId(entity.id);
        if (index < 0)
            continue;
        verdicts->emplace_back(index, contrastTextsMatch(entity.text, plan.expected.at(index))
                                           ? CadContrastVerdict::Holds
                                           : CadContrastVerdict::Differs);
    }
    return true;
}

} // namespace

void CadContrastExpectedIndex::clear()
{
    m_ids = DxfIdTable<Entry>();
}

void CadContrastExpectedIndex::reserve(qsizetype count)
{
    m_ids.reserve(size_t(std::max<qsizetype>(count, 0)));
}

qsizetype CadContrastExpectedIndex::value(const QString &key) const
{
    const Entry *entry = m_ids.find(key);
    return entry ? entry->index : -1;
}

qsizetype CadContrastExpectedIndex::ofReadId(const QString &id) const
{
    const Entry *entry = m_ids.findRead(id);
    return entry ? entry->index : -1;
}

qsizetype CadContrastExpectedIndex::insert(const QString &key, qsizetype index)
{
    Entry &entry = m_ids.slot(key);
    if (!entry.used())
        entry.index = index;
    return entry.index;
}

CadContrastOutputOffsets::CadContrastOutputOffsets(const DxfByteEdits &edits)
    : m_edits(edits)
{
    m_shiftBefore.reserve(size_t(edits.size()) + 1);
    qint64 shift = 0;
    for (const DxfByteEdit &edit : edits) {
        m_shiftBefore.push_back(shift);
        shift += edit.bytes.size() - edit.length;
    }
    m_shiftBefore.push_back(shift);
}

bool CadContrastOutputOffsets::map(qint64 at, bool insertionsBefore, qint64 *mapped) const
{
    // The first edit that does not end before `at` (an insertion at `at`
    // ends there).
    const auto it = std::partition_point(m_edits.cbegin(), m_edits.cend(), [&](const DxfByteEdit &edit) {
        return edit.offset + edit.length < at || (edit.length > 0 && edit.offset + edit.length == at);
    });
    qsizetype i = it - m_edits.cbegin();
    if (insertionsBefore) {
        while (i < m_edits.size() && m_edits.at(i).offset == at && m_edits.at(i).length == 0)
            ++i;
    }
    if (i < m_edits.size() && m_edits.at(i).offset < at)
        return false;
    *mapped = at + m_shiftBefore[size_t(i)];
    return true;
}

bool contrastTextsMatch(const QString &read, const QString &expected)
{
    // Equal texts normalise alike: most read back exactly as planned.
    return read == expected || normalizeForVerification(read) == normalizeForVerification(expected);
}

bool planContrastReadBack(const ParseResult &parse, const DxfByteEdits &edits, const QSet<QString> &keys,
                          const QList<CadContrastExpectedText> &expected, const QByteArray &eol,
                          CadContrastReadBackPlan *plan)
{
    std::vector<char> touched(size_t(parse.textLocations.size()), 0);
    for (qsizetype i = 0; i < parse.textLocations.size(); ++i)
        touched[size_t(i)] = keys.contains(DxfLocationIndex::keyOf(parse.textLocations.at(i).id));
    return planContrastExpectedTexts(expected, plan) && planContrastReadBackSpans(parse, edits, touched, eol, plan);
}

bool planContrastExpectedTexts(const QList<CadContrastExpectedText> &expected, CadContrastReadBackPlan *plan)
{
    plan->expectedIndex.clear();
    plan->expected.clear();
    plan->expectedIndex.reserve(expected.size());
    plan->expected.reserve(expected.size());
    for (const CadContrastExpectedText &text : expected) {
        const qsizetype known = plan->expectedIndex.insert(text.id, plan->expected.size());
        if (known == plan->expected.size())
            plan->expected.append(text.text);
        else if (plan->expected.at(known) != text.text)
            return false;
    }
    return true;
}

bool planContrastReadBackSpans(const ParseResult &parse, const DxfByteEdits &edits, const std::vector<char> &touched,
                               const QByteArray &eol, CadContrastReadBackPlan *plan)
{
    const CadContrastOutputOffsets offsets(edits);
    // Each touched record's place in the output is looked up in the edits
    // three times: in parts on threads for a text-dense drawing.
    const qsizetype count = parse.textLocations.size();
    const qsizetype parts = count < 16384 ? 1 : std::clamp<qsizetype>(QThread::idealThreadCount(), 1, 16);
    std::vector<std::vector<CadContrastReadBackSpan>> partSpans(static_cast<size_t>(parts));
    std::atomic<bool> unmapped{false};
    runDxfParts(parts, [&](qsizetype part) {
        std::vector<CadContrastReadBackSpan> &out = partSpans[size_t(part)];
        for (qsizetype i = count * part / parts; i < count * (part + 1) / parts && !unmapped; ++i) {
            if (size_t(i) >= touched.size() || !touched[size_t(i)])
                continue;
            const DxfTextLocation &location = parse.textLocations.at(i);
            qint64 start = 0;
            qint64 end = 0;
            qint64 endWithInserts = 0;
            if (location.entityStart < 0 || location.entityEnd <= location.entityStart
                || !offsets.map(location.entityStart, true, &start) || !offsets.map(location.entityEnd, false, &end)
                || !offsets.map(location.entityEnd, true, &endWithInserts)) {
                unmapped = true;
                return;
            }
            // New records are inserted at the source record's end.
            out.push_back(CadContrastReadBackSpan{location.entityStart, location.entityEnd, start, endWithInserts,
                                                  location.dxfSection});
        }
    });
    if (unmapped)
        return false;
    std::vector<CadContrastReadBackSpan> spans;
    if (parts == 1) {
        spans = std::move(partSpans.front());
    } else {
        size_t total = 0;
        for (const std::vector<CadContrastReadBackSpan> &part : partSpans)
            total += part.size();
        spans.reserve(total);
        for (std::vector<CadContrastReadBackSpan> &part : partSpans)
            std::move(part.begin(), part.end(), std::back_inserter(spans));
    }
    std::sort(spans.begin(), spans.end(), [](const CadContrastReadBackSpan &a, const CadContrastReadBackSpan &b) {
        return a.outputStart < b.outputStart;
    });
    // Several texts of one record share its span; records never overlap.
    plan->spans.clear();
    plan->spans.reserve(spans.size());
    qint64 readUpTo = 0;
    for (CadContrastReadBackSpan &span : spans) {
        if (span.outputStart < readUpTo && span.outputEnd <= readUpTo)
            continue;
        if (span.outputStart < readUpTo)
            return false;
        readUpTo = span.outputEnd;
        plan->spans.push_back(std::move(span));
    }
    // Chunks of about one document each; the last may be smaller, and a
    // plan without spans still has one (empty) chunk.
    plan->chunkEnds.clear();
    qint64 sum = 0;
    for (size_t i = 0; i < plan->spans.size(); ++i) {
        sum += plan->spans[i].outputEnd - plan->spans[i].outputStart;
        if (sum >= chunkBytes) {
            plan->chunkEnds.push_back(i + 1);
            sum = 0;
        }
    }
    if (plan->chunkEnds.empty() || plan->chunkEnds.back() != plan->spans.size())
        plan->chunkEnds.push_back(plan->spans.size());
    bool headerOk = false;
    plan->header = sourceHeader(parse, &headerOk);
    if (!headerOk)
        return false;
    plan->eol = eol;
    return true;
}

CadContrastReadBackTexts::CadContrastReadBackTexts(const CadContrastReadBackPlan &plan)
    : m_plan(plan)
    , m_inFlight(size_t(std::clamp(QThread::idealThreadCount() - 1, 1, 3)))
{
}

CadContrastReadBackTexts::~CadContrastReadBackTexts()
{
    for (std::future<BatchTexts> &batch : m_batches) {
        if (batch.valid())
            batch.wait();
    }
}

bool CadContrastReadBackTexts::add(QByteArrayView bytes, const QString &section)
{
    if (!m_ok)
        return false;
    if (m_document.size() >= batchBytes && !flush())
        return false;
    openContrastSection(m_document, m_openSection, section, m_plan.eol);
    m_document.append(bytes);
    return true;
}

bool CadContrastReadBackTexts::flush()
{
    closeContrastDocument(m_document, m_openSection, m_plan.eol);
    QByteArray bytes = m_plan.header + m_document;
    m_document.clear();
    const CadContrastReadBackPlan &plan = m_plan;
    const auto parse = [bytes = std::move(bytes), &plan]() -> BatchTexts {
        std::vector<std::pair<qsizetype, CadContrastVerdict>> batch;
        if (!contrastDocumentVerdicts(bytes, plan, &batch))
            return std::nullopt;
        return batch;
    };
    m_batches.push_back(std::async(std::launch::async, std::move(parse)));
    while (m_batches.size() > m_inFlight) {
        if (!takeOldest())
            return false;
    }
    return true;
}

bool CadContrastReadBackTexts::takeOldest()
{
    BatchTexts batch = m_batches.front().get();
    m_batches.pop_front();
    return take(std::move(batch));
}

bool CadContrastReadBackTexts::take(BatchTexts batch)
{
    if (!batch) {
        m_ok = false;
    } else if (m_ok) {
        if (m_verdicts.empty())
            m_verdicts.assign(size_t(m_plan.expected.size()), CadContrastVerdict::Missing);
        for (const auto &[index, verdict] : *batch)
            m_verdicts[size_t(index)] = verdict;
    }
    return m_ok;
}

bool CadContrastReadBackTexts::finish(CadContrastVerdicts *verdicts)
{
    if (m_ok)
        flush();
    while (!m_batches.empty())
        takeOldest();
    if (!m_ok)
        return false;
    m_verdicts.resize(size_t(m_plan.expected.size()), CadContrastVerdict::Missing);
    *verdicts = std::move(m_verdicts);
    return true;
}

CadContrastExpectedReadBack::CadContrastExpectedReadBack(const ParseResult &parse, const DxfByteEdits &edits,
                                                         const CadContrastReadBackPlan &plan)
    : m_parse(parse)
    , m_edits(edits)
    , m_plan(plan)
{
    m_chunks.resize(plan.chunkEnds.size());
    // The copy keeps one core busy; the caller takes its share of the
    // chunks once the copy is done. Each thread reads the source through a
    // file of its own, opened by its first chunk.
    const int threads = std::max(1, QThread::idealThreadCount() - 1) + 1;
    for (int i = 0; i < threads; ++i)
        m_sources.push_back(std::make_unique<QFile>(m_parse.indexedDxfPath));
    m_run = std::make_unique<DxfChunkRun>(qsizetype(m_chunks.size()), threads, [this](int thread, qsizetype chunk) {
        QFile &source = *m_sources[size_t(thread)];
        return (source.isOpen() || source.open(QIODevice::ReadOnly)) && runChunk(size_t(chunk), source);
    });
}

CadContrastExpectedReadBack::~CadContrastExpectedReadBack()
{
    m_stop = true;
    m_run.reset();
}

bool CadContrastExpectedReadBack::result(CadContrastVerdicts *verdicts)
{
    if (!m_run->join())
        return false;
    // The chunks in file order: a later text with an id decides over an earlier one.
    verdicts->assign(size_t(m_plan.expected.size()), CadContrastVerdict::Missing);
    for (const Chunk &chunk : m_chunks) {
        for (const auto &[index, verdict] : chunk.verdicts)
            (*verdicts)[size_t(index)] = verdict;
    }
    return true;
}

bool CadContrastExpectedReadBack::outputHolds(QFileDevice &output, qint64 size) const
{
    WindowedReader reader(output, size);
    for (size_t chunk = 0; chunk < m_chunks.size(); ++chunk) {
        const Chunk &expected = m_chunks[chunk];
        const size_t from = chunk == 0 ? 0 : m_plan.chunkEnds[chunk - 1];
        if (expected.records.size() != m_plan.chunkEnds[chunk] - from)
            return false;
        for (size_t i = from; i < m_plan.chunkEnds[chunk]; ++i) {
            const CadContrastReadBackSpan &span = m_plan.spans[i];
            const auto [start, end] = expected.records[i - from];
            QByteArrayView bytes;
            if (end - start != span.outputEnd - span.outputStart
                || !reader.read(span.outputStart, span.outputEnd, &bytes)
                || bytes != QByteArrayView(expected.document.constData() + start, end - start))
                return false;
        }
    }
    return true;
}

// One chunk's document, assembled in place: the header, then each record
// with the edits inside it, as the copy applies them. The records' bytes
// are what the output must hold.
bool CadContrastExpectedReadBack::runChunk(size_t chunk, QFileDevice &source)
{
    Chunk &out = m_chunks[chunk];
    QByteArray &document = out.document;
    const size_t from = chunk == 0 ? 0 : m_plan.chunkEnds[chunk - 1];
    const size_t to = m_plan.chunkEnds[chunk];
    qint64 bytesOfRecords = 0;
    for (size_t i = from; i < to; ++i) {
        const CadContrastReadBackSpan &span = m_plan.spans[i];
        bytesOfRecords += span.outputEnd - span.outputStart;
    }
    document.reserve(m_plan.header.size() + bytesOfRecords + 1024);
    document.append(m_plan.header);
    out.records.reserve(to - from);
    WindowedReader reader(source, m_parse.indexedSize);
    QString open;
    for (size_t i = from; i < to; ++i) {
        const CadContrastReadBackSpan &span = m_plan.spans[i];
        if (m_stop)
            return false;
        QByteArrayView bytes;
        if (!reader.read(span.sourceStart, span.sourceEnd, &bytes))
            return false;
        openContrastSection(document, open, span.section, m_plan.eol);
        const qsizetype recordStart = document.size();
        // The edits inside the record, as the copy applies them: not the
        // insertions at its start (they come before it), but those at its end.
        auto edit = std::partition_point(m_edits.cbegin(), m_edits.cend(), [&](const DxfByteEdit &e) {
            return e.offset + e.length < span.sourceStart
                || (e.length > 0 && e.offset + e.length == span.sourceStart);
        });
        while (edit != m_edits.cend() && edit->offset == span.sourceStart && edit->length == 0)
            ++edit;
        qint64 at = span.sourceStart;
        for (; edit != m_edits.cend(); ++edit) {
            if (edit->offset > span.sourceEnd || (edit->offset == span.sourceEnd && edit->length > 0))
                break;
            if (edit->offset < at || edit->offset + edit->length > span.sourceEnd)
                return false; // across the record's bounds: planning refuses these
            document.append(bytes.sliced(at - span.sourceStart, edit->offset - at));
            document.append(edit->bytes);
            at = edit->offset + edit->length;
        }
        document.append(bytes.sliced(at - span.sourceStart));
        out.records.emplace_back(recordStart, document.size());
    }
    closeContrastDocument(document, open, m_plan.eol);
    return !m_stop && contrastDocumentVerdicts(document, m_plan, &out.verdicts);
}

bool readBackContrastVerdicts(QFileDevice &output, const CadContrastReadBackPlan &plan,
                              CadContrastExpectedReadBack *expected, CadContrastVerdicts *verdicts)
{
    const qint64 size = output.size();
    if (expected && expected->result(verdicts) && expected->outputHolds(output, size))
        return true;
    // The output differs from what the edits promise: its own bytes decide.
    WindowedReader reader(output, size);
    CadContrastReadBackTexts parsed(plan);
    for (const CadContrastReadBackSpan &span : plan.spans) {
        QByteArrayView bytes;
        if (!reader.read(span.outputStart, span.outputEnd, &bytes) || !parsed.add(bytes, span.section))
            return false;
    }
    verdicts->clear();
    return parsed.finish(verdicts);
}
