#include "cad/dxf/CadContrastReadBack.h"

#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfRecordPass.h"
#include "cad/dxf/NativeDxfParser.h"

#include <QFile>
#include <QThread>

#include <algorithm>

namespace {

constexpr qsizetype batchBytes = 524288;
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

} // namespace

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
        const auto known = plan->expectedIndex.constFind(text.id);
        if (known == plan->expectedIndex.constEnd()) {
            plan->expectedIndex.insert(text.id, plan->expected.size());
            plan->expected.append(text.text);
        } else if (plan->expected.at(*known) != text.text) {
            return false;
        }
    }
    return true;
}

bool planContrastReadBackSpans(const ParseResult &parse, const DxfByteEdits &edits, const std::vector<char> &touched,
                               const QByteArray &eol, CadContrastReadBackPlan *plan)
{
    std::vector<CadContrastReadBackSpan> spans;
    const CadContrastOutputOffsets offsets(edits);
    for (qsizetype i = 0; i < parse.textLocations.size(); ++i) {
        if (size_t(i) >= touched.size() || !touched[size_t(i)])
            continue;
        const DxfTextLocation &location = parse.textLocations.at(i);
        qint64 start = 0;
        qint64 end = 0;
        qint64 endWithInserts = 0;
        if (location.entityStart < 0 || location.entityEnd <= location.entityStart
            || !offsets.map(location.entityStart, true, &start) || !offsets.map(location.entityEnd, false, &end)
            || !offsets.map(location.entityEnd, true, &endWithInserts))
            return false;
        // New records are inserted at the source record's end.
        spans.push_back(CadContrastReadBackSpan{location.entityStart, location.entityEnd, start, endWithInserts,
                                                location.dxfSection});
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
    // Parts of about equal bytes, none below a few documents: one thread
    // each for the expected bytes and for the output's digest.
    qint64 total = 0;
    for (const CadContrastReadBackSpan &span : plan->spans)
        total += span.outputEnd - span.outputStart;
    const qint64 parts = std::clamp<qint64>(std::min<qint64>(QThread::idealThreadCount(), total / (4 * batchBytes)),
                                            1, 4);
    plan->partEnds.clear();
    qint64 sum = 0;
    for (size_t i = 0; i < plan->spans.size(); ++i) {
        sum += plan->spans[i].outputEnd - plan->spans[i].outputStart;
        if (qint64(plan->partEnds.size()) + 1 < parts && sum >= total * qint64(plan->partEnds.size() + 1) / parts)
            plan->partEnds.push_back(i + 1);
    }
    plan->partEnds.push_back(plan->spans.size());
    bool headerOk = false;
    plan->header = sourceHeader(parse, &headerOk);
    if (!headerOk)
        return false;
    plan->eol = eol;
    return true;
}

CadContrastReadBackTexts::CadContrastReadBackTexts(const CadContrastReadBackPlan &plan)
    : CadContrastReadBackTexts(plan, size_t(std::clamp(QThread::idealThreadCount() - 1, 1, 3)))
{
}

CadContrastReadBackTexts::CadContrastReadBackTexts(const CadContrastReadBackPlan &plan, size_t inFlight)
    : m_plan(plan)
    , m_inFlight(inFlight)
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
    const QByteArray &eol = m_plan.eol;
    if (section != m_openSection) {
        if (!m_openSection.isEmpty())
            m_document += "0" + eol + "ENDSEC" + eol;
        m_document += "0" + eol + "SECTION" + eol + "2" + eol + section.toLatin1() + eol;
        m_openSection = section;
    }
    m_document.append(bytes);
    m_digest.addData(bytes.data(), bytes.size());
    return true;
}

bool CadContrastReadBackTexts::flush()
{
    const QByteArray &eol = m_plan.eol;
    if (!m_openSection.isEmpty())
        m_document += "0" + eol + "ENDSEC" + eol;
    m_openSection.clear();
    m_document += "0" + eol + "EOF" + eol;
    QByteArray bytes = m_plan.header + m_document;
    m_document.clear();
    const CadContrastReadBackPlan &plan = m_plan;
    const auto parse = [bytes = std::move(bytes), &plan]() -> BatchTexts {
        // Ids and texts are all the check reads: no segments, no facts.
        const ParseResult reread = NativeDxfParser(NativeDxfParseOptions{false, false}).parseFromMemory(bytes);
        if (!reread.success)
            return std::nullopt;
        std::vector<std::pair<qsizetype, CadContrastVerdict>> batch;
        batch.reserve(size_t(reread.entities.size()));
        for (const TextEntity &entity : reread.entities) {
            const auto index = plan.expectedIndex.constFind(DxfLocationIndex::keyOf(entity.id));
            if (index == plan.expectedIndex.constEnd())
                continue;
            batch.emplace_back(*index, contrastTextsMatch(entity.text, plan.expected.at(*index))
                                           ? CadContrastVerdict::Holds
                                           : CadContrastVerdict::Differs);
        }
        return batch;
    };
    if (m_inFlight == 0)
        return take(parse());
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

bool CadContrastReadBackTexts::finish(CadContrastVerdicts *verdicts, QByteArray *digest)
{
    if (m_ok)
        flush();
    while (!m_batches.empty())
        takeOldest();
    if (!m_ok)
        return false;
    m_verdicts.resize(size_t(m_plan.expected.size()), CadContrastVerdict::Missing);
    *verdicts = std::move(m_verdicts);
    *digest = m_digest.result();
    return true;
}

CadContrastExpectedReadBack::CadContrastExpectedReadBack(const ParseResult &parse, const DxfByteEdits &edits,
                                                         const CadContrastReadBackPlan &plan)
    : m_parse(parse)
    , m_edits(edits)
    , m_plan(plan)
{
    m_parts.resize(plan.partEnds.size());
    m_jobs.reserve(plan.partEnds.size());
    for (size_t part = 0; part < plan.partEnds.size(); ++part)
        m_jobs.push_back(std::async(std::launch::async, [this, part] { return run(part, &m_parts[part]); }));
}

CadContrastExpectedReadBack::~CadContrastExpectedReadBack()
{
    m_stop = true;
    for (std::future<bool> &job : m_jobs) {
        if (job.valid())
            job.wait();
    }
}

bool CadContrastExpectedReadBack::result(QByteArray *digest, CadContrastVerdicts *verdicts)
{
    bool ok = !m_jobs.empty();
    for (std::future<bool> &job : m_jobs)
        ok = job.valid() && job.get() && ok;
    if (!ok)
        return false;
    // The parts in file order: a later text with an id decides over an earlier one.
    digest->clear();
    verdicts->assign(size_t(m_plan.expected.size()), CadContrastVerdict::Missing);
    for (const Part &part : m_parts) {
        digest->append(part.digest);
        for (size_t i = 0; i < part.verdicts.size() && i < verdicts->size(); ++i) {
            if (part.verdicts[i] != CadContrastVerdict::Missing)
                (*verdicts)[i] = part.verdicts[i];
        }
    }
    return true;
}

bool CadContrastExpectedReadBack::run(size_t part, Part *out)
{
    QFile source(m_parse.indexedDxfPath);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    WindowedReader reader(source, source.size());
    // Each part parses its own documents: the parts are the threads.
    CadContrastReadBackTexts texts(m_plan, 0);
    QByteArray expected;
    const size_t from = part == 0 ? 0 : m_plan.partEnds[part - 1];
    for (size_t i = from; i < m_plan.partEnds[part]; ++i) {
        const CadContrastReadBackSpan &span = m_plan.spans[i];
        if (m_stop)
            return false;
        QByteArrayView bytes;
        if (!reader.read(span.sourceStart, span.sourceEnd, &bytes))
            return false;
        // The edits inside the record, as the copy applies them: not the
        // insertions at its start (they come before it), but those at its end.
        auto edit = std::partition_point(m_edits.cbegin(), m_edits.cend(), [&](const DxfByteEdit &e) {
            return e.offset + e.length < span.sourceStart
                || (e.length > 0 && e.offset + e.length == span.sourceStart);
        });
        while (edit != m_edits.cend() && edit->offset == span.sourceStart && edit->length == 0)
            ++edit;
        expected.clear();
        qint64 at = span.sourceStart;
        for (; edit != m_edits.cend(); ++edit) {
            if (edit->offset > span.sourceEnd || (edit->offset == span.sourceEnd && edit->length > 0))
                break;
            if (edit->offset < at || edit->offset + edit->length > span.sourceEnd)
                return false; // across the record's bounds: planning refuses these
            expected.append(bytes.sliced(at - span.sourceStart, edit->offset - at));
            expected.append(edit->bytes);
            at = edit->offset + edit->length;
        }
        expected.append(bytes.sliced(at - span.sourceStart));
        if (!texts.add(expected, span.section))
            return false;
    }
    return !m_stop && texts.finish(&out->verdicts, &out->digest);
}

bool readBackContrastVerdicts(QFileDevice &output, const CadContrastReadBackPlan &plan,
                              CadContrastExpectedReadBack *expected, CadContrastVerdicts *verdicts)
{
    const qint64 size = output.size();
    {
        WindowedReader reader(output, size);
        QByteArray digests;
        size_t from = 0;
        for (const size_t end : plan.partEnds) {
            DxfSha256 digest;
            for (size_t i = from; i < end; ++i) {
                const CadContrastReadBackSpan &span = plan.spans[i];
                QByteArrayView bytes;
                if (!reader.read(span.outputStart, span.outputEnd, &bytes))
                    return false;
                digest.addData(bytes.data(), bytes.size());
            }
            digests.append(digest.result());
            from = end;
        }
        QByteArray expectedDigests;
        if (expected && expected->result(&expectedDigests, verdicts) && expectedDigests == digests)
            return true;
    }
    // The output differs from what the edits promise: its own bytes decide.
    WindowedReader reader(output, size);
    CadContrastReadBackTexts parsed(plan);
    for (const CadContrastReadBackSpan &span : plan.spans) {
        QByteArrayView bytes;
        if (!reader.read(span.outputStart, span.outputEnd, &bytes) || !parsed.add(bytes, span.section))
            return false;
    }
    QByteArray ignored;
    verdicts->clear();
    return parsed.finish(verdicts, &ignored);
}
