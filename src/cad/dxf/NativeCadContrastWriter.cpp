#include "cad/dxf/NativeCadContrastWriter.h"

#include "cad/dxf/CadChineseTextStyles.h"
#include "cad/dxf/CadContrastEntityRecords.h"
#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/dxf/CadContrastReadBack.h"
#include "cad/dxf/CadContrastRelease.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfParts.h"
#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/DxfRecordPass.h"
#include "cad/dxf/DxfTableCellWrite.h"
#include "cad/dxf/DxfTextCodecs.h"
#include "cad/dxf/MTextWritePlanner.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/NativeDxfWriterSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStorageInfo>
#include <QTextCodec>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr qint64 spaceReserve = 16777216;
constexpr qint64 progressScale = 1000000;

const QString protectSourceMessage = QStringLiteral("对照翻译为保护源图纸，不允许直接覆盖输入文件。");
const QString sourceChangedMessage = QStringLiteral("The indexed DXF source changed before contrast writing.");
const QString cancelledMessage = QStringLiteral("Writing cancelled.");

// Reports a stage's (done, total) as a slice [base, base + width] of the
// caller's 0 .. 1000000 scale.
WriteProgressCallback slice(const WriteProgressCallback &progress, qint64 base, qint64 width)
{
    return [progress, base, width](qint64 done, qint64 total) {
        if (!progress)
            return true;
        const double fraction = total < 1 ? 0.0 : std::clamp(double(done) / double(total), 0.0, 1.0);
        return progress(base + qint64(fraction * double(width)), progressScale);
    };
}

// Where a drawing without handles takes its new texts: the first record
// boundary after its last text record (past the SEQEND of an attribute
// run), which must lie in ENTITIES; -1 when there is none. The reader
// numbers records without handles in file order, so new texts there take
// the numbers after every existing text's.
qint64 handlelessInsertionPoint(const ParseResult &parse)
{
    qint64 from = -1;
    bool inEntities = false;
    for (const DxfTextLocation &location : parse.textLocations) {
        if (location.entityEnd > from) {
            from = location.entityEnd;
            inEntities = location.dxfSection == QLatin1String("ENTITIES");
        }
    }
    QFile file(parse.indexedDxfPath);
    if (from < 0 || !inEntities || !file.open(QIODevice::ReadOnly) || !file.seek(from))
        return -1;
    DxfPairStreamReader reader(&file);
    DxfPairRecord pair;
    QString error;
    while (reader.next(&pair, &error)) {
        if (pair.code != 0)
            continue;
        const QByteArray value = pair.value.trimmed();
        if (value == "SEQEND" || value == "ATTRIB" || value == "VERTEX")
            continue;
        if (value == "SECTION" || value == "EOF")
            return -1;
        return from + pair.codeOffset;
    }
    return -1;
}

QByteArray lineEndingOf(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.read(4096).contains("\r\n"))
        return "\r\n";
    return "\n";
}

// $DWGCODEPAGE of the header, empty when absent or unreadable.
QString headerCodePage(const QString &path)
{
    QFile file(path);
    QString version;
    QString codePage;
    if (file.open(QIODevice::ReadOnly))
        DxfTextCodecs::readHeaderEncoding(&file, &version, &codePage);
    return codePage;
}

// The codec the drawing's table names are written in; null for UTF-8 drawings.
QTextCodec *nameCodecOf(const ParseResult &parse, bool utf8)
{
    if (utf8)
        return nullptr;
    const QString name = DxfTextCodecs::codecNameFor(parse.dxfVersion, headerCodePage(parse.indexedDxfPath));
    return name.isEmpty() ? nullptr : DxfTextCodecs::codecForName(name);
}

// Asks `holds` (id, text) of each new record of a placement: one, or one
// per line of a TEXT stack.
template<typename Holds>
bool holdsNewTexts(const CadContrastPlacement &placement, Holds &&holds)
{
    if (placement.textLines <= 1)
        return holds(placement.handle, placement.translatedText);
    const QStringList lines = contrastTextLines(placement.translatedText);
    for (qint32 i = 0; i < placement.textLines; ++i) {
        if (!holds(contrastRecordHandle(placement, i), lines.value(i)))
            return false;
    }
    return true;
}

bool sameFile(const QString &a, const QString &b)
{
    const QString absoluteA = QFileInfo(a).absoluteFilePath();
    const QString absoluteB = QFileInfo(b).absoluteFilePath();
    return absoluteA == absoluteB
        || DxfWriteSupport::canonicalPathOf(a) == DxfWriteSupport::canonicalPathOf(b);
}

bool volumeShort(const QString &folder, qint64 needed)
{
    const QStorageInfo storage(folder);
    return storage.isValid() && storage.isReady() && storage.bytesAvailable() < needed;
}

// The records of the translated texts, read in one pass in file order for
// the style plan and the MTEXT and table cell checks and plans.
struct TranslatedRecords
{
    explicit TranslatedRecords(const ParseResult &parse)
        : pass(parse.indexedDxfPath, parse.indexedSize)
        , walks(pass)
        , cells(pass)
    {
    }

    DxfRecordPass pass;
    MTextRecordWalks walks;
    DxfTableCellWalks cells;
    CadEntityStyleSlots styles;
    std::optional<CadStyleTableAhead> styleTable; // read from the pass's thread on
};

class ContrastWrite
{
public:
    ContrastWrite(const QString &path, const QList<TranslationResult> &results, const QString &outputPath,
                  const ParseResult &parse, const TaskConfig &config, const WriteProgressCallback &progress)
        : m_path(path)
        , m_results(results)
        , m_outputPath(outputPath)
        , m_parse(parse)
        , m_config(config)
        , m_progress(progress)
    {
        m_timer.start();
        m_result.outputPath = outputPath;
    }

    WriteResult run();

private:
    WriteResult fail(const QString &message)
    {
        m_result.success = false;
        m_result.message = message;
        m_result.failureKind = m_kind;
        m_result.warnings.clear();
        m_result.contrastCount = 0;
        m_result.elapsedMs = m_timer.elapsed();
        return m_result;
    }

    bool check(QString *error) const;
    void readTranslatedRecords(const DxfLocationIndex &locationIndex, TranslatedRecords &records,
                               QStringList *missing) const;
    bool planEdits(CadContrastLayoutPlan &plan, const DxfLocationIndex &locationIndex, TranslatedRecords &records,
                   QList<CadContrastEdit> &edits, QStringList *heightWarnings, QString *error);
    bool sortEdits(QList<CadContrastEdit> &edits, DxfByteEdits *kept, QString *error) const;
    bool writeVerified(const CadContrastLayoutPlan &plan, const DxfByteEdits &edits,
                       const CadContrastReadBackPlan *readBack, CadContrastExpectedReadBack *expected,
                       QString *error) const;
    bool verify(const CadContrastLayoutPlan &plan, QFileDevice &written, const CadContrastReadBackPlan *readBack,
                CadContrastExpectedReadBack *expected, QString *error) const;
    bool holdsPlacements(const CadContrastLayoutPlan &plan, const QHash<QString, QString> &texts,
                         QString *error) const;

    const QString &m_path;
    const QList<TranslationResult> &m_results;
    const QString &m_outputPath;
    const ParseResult &m_parse;
    const TaskConfig &m_config;
    const WriteProgressCallback &m_progress;
    QElapsedTimer m_timer;
    WriteResult m_result;
    QString m_styleWarning; // set by planEdits
    std::vector<char> m_placedLocations; // by location index: of a placed text; set by planEdits
    // Of a failure: the drawing unless a step says otherwise.
    mutable CadFailureKind m_kind = CadFailureKind::Conversion;
};

bool ContrastWrite::check(QString *error) const
{
    if (m_config.cadWriteMode == CadWriteMode::Replace) {
        *error = QStringLiteral("Contrast writer received a replace-mode task.");
        m_kind = CadFailureKind::Task;
        return false;
    }
    if (!m_parse.success || m_parse.indexedDxfPath.isEmpty() || m_parse.indexedSha256.isEmpty()) {
        *error = m_parse.errorMessage.isEmpty() ? QStringLiteral("The source drawing index is incomplete.")
                                                : m_parse.errorMessage;
        if (!m_parse.errorMessage.isEmpty())
            m_kind = conversionFailureAround(m_parse.failureKind);
        return false;
    }
    const QFileInfo output(m_outputPath);
    if (output.suffix().compare(QLatin1String("dxf"), Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral("Translated contrast output must be an ASCII .dxf file.");
        return false;
    }
    const QString folder = output.absolutePath();
    if (!QFileInfo(folder).isDir()) {
        *error = QStringLiteral("Output directory does not exist: %1").arg(folder);
        m_kind = CadFailureKind::OutputUnwritable;
        return false;
    }
    if (sameFile(m_path, m_outputPath)
        || (!m_parse.indexedDxfPath.isEmpty() && sameFile(m_parse.indexedDxfPath, m_outputPath))) {
        *error = QStringLiteral("对照翻译禁止覆盖源文件，请选择新的输出文件名。");
        m_kind = CadFailureKind::Task;
        return false;
    }
    return true;
}

// The rule both writers share: no C0 control or unpaired surrogate (UTF-8
// would write "?"), and at most 8 MiB per value.
bool encodeChecked(const QString &text, const QString &key, bool utf8, QByteArray *encoded, QString *error)
{
    const QString reason = DxfWriteSupport::unwritableTextReason(text, key);
    if (!reason.isEmpty()) {
        *error = reason;
        return false;
    }
    *encoded = encodeDxfText(text, utf8);
    if (encoded->size() > DxfWriteSupport::maxEncodedValueBytes) {
        *error = DxfWriteSupport::valueTooLargeMessage(key);
        return false;
    }
    return true;
}

// Every location of every translated key: a superset of the placed texts,
// so the pass can run before the layout has decided. `missing`: the keys of
// translations for ids the drawing does not hold, which, as in replace mode,
// are a caller's fault, not something to drop silently.
void ContrastWrite::readTranslatedRecords(const DxfLocationIndex &locationIndex, TranslatedRecords &records,
                                          QStringList *missing) const
{
    records.styles.indexBy(m_parse.textLocations);
    std::vector<char> wanted(size_t(m_parse.textLocations.size()), 0);
    QSet<QString> seen;
    QStringList texts;
    texts.reserve(m_results.size());
    for (const TranslationResult &result : m_results) {
        const QString &text = result.translatedText;
        if (!result.success || std::all_of(text.begin(), text.end(), [](QChar c) { return c.isSpace(); }))
            continue;
        texts.append(text);
        const QString key = DxfWriteSupport::translationKey(result.id);
        qsizetype j = locationIndex.first(key);
        if (j < 0 && !key.isEmpty() && !seen.contains(key)) {
            seen.insert(key);
            missing->append(key);
        }
        for (; j >= 0; j = locationIndex.next(j))
            wanted[size_t(j)] = 1;
    }
    records.styleTable.emplace(m_parse, texts);
    for (qsizetype i = 0; i < m_parse.textLocations.size(); ++i) {
        if (wanted[size_t(i)])
            records.pass.request(m_parse.textLocations.at(i));
    }
    records.pass.run([&](const DxfTextLocation &location, const DxfRecordView &view) {
        records.walks.visit(location, view);
        records.cells.visit(location, view);
        records.styles.visit(location, view);
    });
}

bool ContrastWrite::planEdits(CadContrastLayoutPlan &plan, const DxfLocationIndex &locationIndex,
                              TranslatedRecords &translated, QList<CadContrastEdit> &edits,
                              QStringList *heightWarnings, QString *error)
{
    MTextRecordWalks &walks = translated.walks;
    DxfTableCellWalks &cells = translated.cells;
    CadEntityStyleSlots &styles = translated.styles;
    // The locations of placed texts marked by index instead of a set of
    // keys. A placement's key is the one the layout found in locationIndex.
    // The layout gives each placement's first location (-1 for a placement
    // of kind None) and the highest handle the new texts take; the same pass
    // lists the font plan's targets.
    const qsizetype locationCount = m_parse.textLocations.size();
    Q_ASSERT(plan.firstLocations.size() == size_t(plan.placements.size()));
    const std::vector<qsizetype> firstLocations = std::move(plan.firstLocations);
    std::vector<CadChineseFontTargetView> targets;
    targets.reserve(size_t(plan.placements.size()));
    {
        std::vector<char> &placed = m_placedLocations;
        placed.assign(size_t(locationCount), 0);
        for (qsizetype i = 0; i < plan.placements.size(); ++i) {
            const CadContrastPlacement &placement = plan.placements.at(i);
            if (placement.kind == CadContrastPlacementKind::None)
                continue;
            for (qsizetype j = firstLocations[size_t(i)]; j >= 0; j = locationIndex.next(j))
                placed[size_t(j)] = 1;
            const bool isInline = placement.kind == CadContrastPlacementKind::Inline;
            targets.push_back(CadChineseFontTargetView{placement.key, placement.translatedText, isInline, true});
        }
    }
    const quint64 seed = std::max(m_parse.maxHandle, plan.lastNewHandle);
    // A mirrored source gets a mirrored translation beside it: the flags of
    // its last mirrored TEXT in the file (group 71 of a TEXT, bits 2 and 4,
    // which the reader keeps as its attachment point).
    // Each placement reads only its own locations: a dense drawing's go on
    // a few threads.
    const QString attachmentPoint = QStringLiteral("attachmentPoint");
    CadContrastPlacement *placements = plan.placements.data();
    const qsizetype placementCount = plan.placements.size();
    const qsizetype mirrorParts = placementCount < 4096 ? 1 : std::clamp(QThread::idealThreadCount(), 1, 4);
    runDxfParts(mirrorParts, [&](qsizetype part) {
        for (qsizetype i = placementCount * part / mirrorParts; i < placementCount * (part + 1) / mirrorParts; ++i) {
            CadContrastPlacement &placement = placements[i];
            if (placement.kind != CadContrastPlacementKind::NewText)
                continue;
            qint64 at = -1;
            for (qsizetype j = firstLocations[size_t(i)]; j >= 0; j = locationIndex.next(j)) {
                const DxfTextLocation &location = m_parse.textLocations.at(j);
                if (location.entityType != QLatin1String("TEXT") || location.entityStart <= at)
                    continue;
                const int flags = m_parse.entities.at(j).properties.value(attachmentPoint).toInt() & 6;
                if (flags) {
                    at = location.entityStart;
                    placement.textGeneration = flags;
                }
            }
        }
    });
    const CadChineseFontPlan fonts = planCadChineseFonts(m_parse, targets, seed, &walks, &styles,
                                                         &locationIndex, &*translated.styleTable);
    m_styleWarning = cadUnstyledChineseWarning(fonts.unstyled);
    // The targets are the placements that are not None, in order; each new
    // style's name is made a QString once and shared.
    {
        QStringList names;
        names.reserve(fonts.styleNames.size());
        for (const QByteArray &name : fonts.styleNames)
            names.append(QString::fromLatin1(name));
        size_t target = 0;
        for (CadContrastPlacement &placement : plan.placements) {
            if (placement.kind == CadContrastPlacementKind::None)
                continue;
            const qint32 style = fonts.styleOfTarget.empty() ? -1 : fonts.styleOfTarget[target];
            ++target;
            if (style >= 0)
                placement.style = names.at(style);
        }
    }

    QList<qsizetype> indices;
    const auto locationsOf = [&](qsizetype placementIndex) {
        indices.clear();
        for (qsizetype i = firstLocations[size_t(placementIndex)]; i >= 0; i = locationIndex.next(i))
            indices.append(i);
    };

    const bool utf8 = dxfVersionUsesUtf8(m_parse.dxfVersion);
    const bool markers = dxfVersionHasSubclassMarkers(m_parse.dxfVersion);
    const QByteArray lineEnding = lineEndingOf(m_parse.indexedDxfPath);
    QTextCodec *nameCodec = nameCodecOf(m_parse, utf8);

    edits.reserve(fonts.edits.size() + 2 * plan.placements.size() + 1);
    for (const DxfByteEdit &edit : fonts.edits)
        edits.append(CadContrastEdit{edit.offset, edit.length, edit.bytes, QStringLiteral(":font"), true});
    SharedTextHeightIndex heights(edits);
    heights.reserve(plan.placements.size());
    // The font plan started from the layout's last handle and only went up.
    quint64 maxUsed = fonts.maxHandle;

    // A drawing without any handle gets its new texts without handles too.
    const bool handleless = contrastRecordsWithoutHandles(m_parse);
    QByteArray tail;
    QString tailTag;

    const auto firstHeightSlot = [](const DxfTextLocation &location) -> std::optional<DxfValueSlot> {
        for (const DxfValueSlot &slot : location.geometrySlots) {
            if (slot.groupCode == 40 && slot.offset >= 0)
                return slot;
        }
        return std::nullopt;
    };

    // The value of a new record: "\P" becomes a space in a TEXT, line breaks
    // the paragraph code in an MTEXT.
    const auto newRecordValue = [](const CadContrastPlacement &placement) {
        if (placement.kind == CadContrastPlacementKind::NewMText)
            return DxfWriteSupport::joinLinesForDxf(placement.translatedText);
        QString text = placement.translatedText;
        if (text.contains(QLatin1String("\\P")))
            text.replace(QLatin1String("\\P"), QLatin1String(" "));
        return DxfWriteSupport::joinLinesWithSpaces(text);
    };

    // The new records, built on threads (each from its placement alone),
    // with the check of their values: the loop below then encodes again
    // only a value that failed, for its message. This thread takes its
    // share of the chunks and, after each, runs the loop over the records
    // built so far, so that the loop's serial work overlaps the building.
    // Names in a legacy code page go through a codec, which is built in
    // the loop, in order.
    std::vector<QByteArray> records;
    std::vector<char> writable;
    const qsizetype count = plan.placements.size();
    constexpr qsizetype recordChunk = 512;
    std::optional<DxfChunkRun> building;
    if (!handleless && !nameCodec && count >= 1024) {
        records.resize(size_t(count));
        writable.assign(size_t(count), 0);
        const int threads = std::clamp(QThread::idealThreadCount(), 1, 4);
        building.emplace((count + recordChunk - 1) / recordChunk, threads, [&](int, qsizetype chunk) {
            QByteArray encoded;
            QString ignored;
            for (qsizetype i = chunk * recordChunk, to = std::min(count, (chunk + 1) * recordChunk); i < to; ++i) {
                const CadContrastPlacement &placement = plan.placements.at(i);
                if (placement.kind != CadContrastPlacementKind::NewText
                    && placement.kind != CadContrastPlacementKind::NewMText)
                    continue;
                writable[size_t(i)] = encodeChecked(newRecordValue(placement), placement.key, utf8, &encoded, &ignored);
                records[size_t(i)] = buildContrastEntityRecord(placement, utf8, markers, lineEnding, nullptr);
            }
            return true;
        });
    }

    // One placement's edits, in plan order; false (with `error`) when it
    // cannot be written.
    const auto placeOne = [&](qsizetype placementIndex) {
        const CadContrastPlacement &placement = plan.placements.at(placementIndex);
        if (placement.kind == CadContrastPlacementKind::None)
            return true;
        locationsOf(placementIndex);
        if (indices.isEmpty()) {
            *error = QStringLiteral("No indexed DXF location for contrast source %1.").arg(placement.key);
            return false;
        }
        if (placement.kind == CadContrastPlacementKind::Inline) {
            for (qsizetype index : indices) {
                const DxfTextLocation &location = m_parse.textLocations.at(index);
                QByteArray value;
                if (!encodeChecked(DxfWriteSupport::valueTextForType(placement.inlineText, location.entityType),
                                   placement.key, utf8, &value, error)) {
                    m_kind = CadFailureKind::Task; // the translation, not the drawing
                    return false;
                }
                if (location.entityType == QLatin1String("MTEXT")) {
                    const MTextWritePlan mtext = walks.plan(location, value);
                    if (!mtext.ok) {
                        *error = mtext.message;
                        return false;
                    }
                    for (const DxfByteEdit &edit : mtext.edits)
                        edits.append(CadContrastEdit{edit.offset, edit.length, edit.bytes, placement.key, true});
                } else if (location.tableCellText) {
                    DxfByteEdit cell;
                    if (!cells.plan(location, value, &cell, error))
                        return false;
                    edits.append(CadContrastEdit{cell.offset, cell.length, cell.bytes, placement.key, true});
                } else {
                    if (location.valueSlots.isEmpty()) {
                        *error = QStringLiteral("No writable text slot for inline contrast source %1.")
                                     .arg(placement.key);
                        return false;
                    }
                    for (const DxfValueSlot &slot : location.valueSlots)
                        edits.append(CadContrastEdit{slot.offset, slot.length, value, placement.key, true});
                }
                if (const std::optional<DxfValueSlot> slot = firstHeightSlot(location))
                    heights.requestHeight(*slot, placement.key, CadContrastTagSuffix::InlineHeight,
                                          placement.newSourceHeight);
            }
            ++m_result.textsWritten;
            return true;
        }

        for (qsizetype index : indices) {
            const DxfTextLocation &location = m_parse.textLocations.at(index);
            if (location.entityType != QLatin1String("MTEXT"))
                continue;
            const MTextWritePlan checked = walks.validate(location);
            if (!checked.ok) {
                *error = checked.message;
                return false;
            }
        }
        QByteArray encodedText;
        if ((writable.empty() || !writable[size_t(placementIndex)])
            && !encodeChecked(newRecordValue(placement), placement.key, utf8, &encodedText, error)) {
            m_kind = CadFailureKind::Task;
            return false;
        }
        const DxfTextLocation &location = m_parse.textLocations.at(indices.first());
        if (location.entityEnd <= location.entityStart) {
            *error = QStringLiteral("Source entity %1 has no safe insertion boundary.").arg(placement.key);
            return false;
        }
        if (handleless) {
            if (tail.isEmpty())
                tailTag = placement.handle;
            tail += buildContrastEntityRecord(placement, utf8, markers, lineEnding, nameCodec, false);
        } else {
            QByteArray record = records.empty()
                ? buildContrastEntityRecord(placement, utf8, markers, lineEnding, nameCodec)
                : std::move(records[size_t(placementIndex)]);
            edits.append(CadContrastEdit{location.entityEnd, 0, std::move(record), placement.handle, true});
        }
        if (const std::optional<DxfValueSlot> slot = firstHeightSlot(location))
            heights.requestHeight(*slot, placement.key, CadContrastTagSuffix::Height,
                                  placement.newSourceHeight);
        ++m_result.textsWritten;
        return true;
    };
    qsizetype looped = 0;
    const auto loopUpTo = [&](qsizetype end) {
        for (; looped < end; ++looped) {
            if (!placeOne(looped))
                return false;
        }
        return true;
    };
    // The building's work always answers true: the run stops only when
    // the loop failed.
    if (building)
        building->join([&] { return loopUpTo(std::min(count, building->donePrefix() * recordChunk)); });
    if ((building && building->stopped()) || !loopUpTo(count))
        return false;
    if (!tail.isEmpty()) {
        // All new texts of a drawing without handles go, in plan order,
        // after every text the reader numbers: their numbers follow, and no
        // existing text's changes.
        const qint64 at = handlelessInsertionPoint(m_parse);
        bool textAfter = at < 0;
        for (const DxfTextLocation &location : m_parse.textLocations)
            textAfter = textAfter || location.entityStart >= at;
        if (textAfter) {
            *error = QStringLiteral("Source entity %1 has no safe insertion boundary.").arg(tailTag);
            return false;
        }
        edits.append(CadContrastEdit{at, 0, tail, tailTag, true});
    }
    if (maxUsed > m_parse.maxHandle && m_parse.handseedValueOffset >= 0)
        edits.append(CadContrastEdit{m_parse.handseedValueOffset, m_parse.handseedValueLength,
                                     QByteArray::number(maxUsed + 1, 16).toUpper(), QStringLiteral("$HANDSEED"),
                                     true});
    *heightWarnings = heights.warnings();
    return true;
}

// Ordered by offset, the longer span first, then as planned; exact repeats
// dropped, spans outside the source or overlapping refused, as every
// writer merges its edits. The bytes move into `kept`: a text-dense write
// plans a few hundred thousand edits, and copying and freeing them was a
// tenth of its time.
bool ContrastWrite::sortEdits(QList<CadContrastEdit> &edits, DxfByteEdits *kept, QString *error) const
{
    std::vector<DxfWriteSupport::DxfEditOrder> order;
    order.reserve(size_t(edits.size()));
    for (qsizetype i = 0; i < edits.size(); ++i) {
        const CadContrastEdit &edit = edits.at(i);
        if (edit.active)
            order.push_back(DxfWriteSupport::DxfEditOrder{edit.offset, edit.length, i});
    }
    // A strict order: parts sorted on a few threads and merged give what
    // one sort gives.
    const qsizetype count = qsizetype(order.size());
    const qsizetype parts = count < 65536 ? 1 : 4;
    runDxfParts(parts, [&](qsizetype part) {
        std::sort(order.begin() + count * part / parts, order.begin() + count * (part + 1) / parts);
    });
    for (qsizetype width = 1; width < parts; width *= 2) {
        for (qsizetype part = 0; part + width < parts; part += 2 * width) {
            const auto first = order.begin() + count * part / parts;
            const auto middle = order.begin() + count * (part + width) / parts;
            const auto last = order.begin() + count * std::min(parts, part + 2 * width) / parts;
            std::inplace_merge(first, middle, last);
        }
    }
    kept->clear();
    kept->reserve(count);
    const qint64 size = m_parse.indexedSize;
    qint64 end = 0;
    for (const DxfWriteSupport::DxfEditOrder &at : order) {
        CadContrastEdit &edit = edits[at.index];
        const DxfWriteSupport::DxfEditStep step = DxfWriteSupport::nextEditStep(edit, *kept, end, size);
        if (step == DxfWriteSupport::DxfEditStep::Repeat)
            continue;
        if (step == DxfWriteSupport::DxfEditStep::Refuse) {
            *error = QStringLiteral("Invalid or overlapping contrast edit near %1.").arg(edit.name());
            return false;
        }
        kept->append(DxfByteEdit{edit.offset, edit.length, std::move(edit.bytes)});
        end = edit.offset + edit.length;
    }
    return true;
}

bool ContrastWrite::holdsPlacements(const CadContrastLayoutPlan &plan, const QHash<QString, QString> &texts,
                                    QString *error) const
{
    const auto holds = [&](const QString &key, const QString &expected) {
        const auto found = texts.constFind(key);
        return found != texts.constEnd() && contrastTextsMatch(*found, expected);
    };
    for (const CadContrastPlacement &placement : plan.placements) {
        if (placement.kind == CadContrastPlacementKind::None)
            continue;
        if (placement.kind == CadContrastPlacementKind::Inline) {
            if (!holds(placement.key, placement.inlineText)) {
                *error = QStringLiteral("兼容对照实体 %1 保存后校验不一致，未提交输出。").arg(placement.key);
                return false;
            }
        } else if (!holds(placement.key, placement.sourceText) || !holdsNewTexts(placement, holds)) {
            *error = QStringLiteral("对照实体 %1 保存后校验不一致，未提交输出。").arg(placement.key);
            return false;
        }
    }
    return true;
}

// Reads back what the output holds for every placement. Only the touched
// records (their output offsets follow from the edits), parsed while the
// output was copied and confirmed by their digest, or else read from the
// written file; when that does not hold up, or the drawing has no handles
// to tell records apart, the whole written file is parsed and its verdict
// stands.
bool ContrastWrite::verify(const CadContrastLayoutPlan &plan, QFileDevice &written,
                           const CadContrastReadBackPlan *readBack, CadContrastExpectedReadBack *expected,
                           QString *error) const
{
    QFile reader;
    if (!reader.open(written.handle(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        *error = QStringLiteral("对照图纸保存后重读失败，未提交输出：%1").arg(reader.errorString());
        return false;
    }
    const qint64 writtenSize = written.size();
    const auto whole = [&]() {
        if (!reader.seek(0)) {
            *error = QStringLiteral("对照图纸保存后重读失败，未提交输出：%1").arg(reader.errorString());
            return false;
        }
        const ParseResult reread = NativeDxfParser().parseAsciiDxf(&reader, m_outputPath, writtenSize,
                                                                   slice(m_progress, 800000, 150000));
        if (!reread.success) {
            *error = QStringLiteral("对照图纸保存后重读失败，未提交输出：%1").arg(reread.errorMessage);
            return false;
        }
        QHash<QString, QString> texts;
        texts.reserve(reread.entities.size());
        for (const TextEntity &entity : reread.entities)
            texts.insert(entity.id.trimmed().toUpper(), entity.text);
        return holdsPlacements(plan, texts, error);
    };
    if (contrastRecordsWithoutHandles(m_parse) || !readBack)
        return whole();
    CadContrastVerdicts verdicts;
    if (!readBackContrastVerdicts(reader, *readBack, expected, &verdicts)
        || !std::all_of(verdicts.cbegin(), verdicts.cend(),
                        [](CadContrastVerdict verdict) { return verdict == CadContrastVerdict::Holds; }))
        return whole();
    if (m_progress && !slice(m_progress, 800000, 150000)(1, 1)) {
        *error = cancelledMessage;
        m_kind = CadFailureKind::Cancelled;
        return false;
    }
    return true;
}

// The patched copy is written as the output's save file, verified there,
// and only then committed: one copy, one sync.
bool ContrastWrite::writeVerified(const CadContrastLayoutPlan &plan, const DxfByteEdits &edits,
                                  const CadContrastReadBackPlan *readBack, CadContrastExpectedReadBack *expected,
                                  QString *error) const
{
    QString copyError;
    CadFailureKind failure = CadFailureKind::Conversion;
    bool sourceChanged = false;
    bool refusedByCheck = false;
    const bool done = DxfWriteSupport::writePatchedCopy(
        m_parse, m_outputPath, edits, slice(m_progress, 550000, 250000), &copyError, &failure,
        [&](QFileDevice &written, QString *verifyError) {
            if (!verify(plan, written, readBack, expected, verifyError)
                || (m_progress && !m_progress(950000, progressScale)
                    && (*verifyError = cancelledMessage, m_kind = CadFailureKind::Cancelled, true))) {
                refusedByCheck = true;
                return false;
            }
            return true;
        },
        &sourceChanged);
    if (done) {
        if (m_progress)
            m_progress(progressScale, progressScale);
        return true;
    }
    if (refusedByCheck) {
        *error = copyError;
        return false;
    }
    m_kind = failure;
    if (sourceChanged)
        *error = sourceChangedMessage;
    else if (failure == CadFailureKind::DiskFull)
        *error = QStringLiteral("Not enough free disk space for the contrast DXF output.");
    else
        *error = copyError;
    return false;
}

WriteResult ContrastWrite::run()
{
    QString error;
    if (!check(&error))
        return fail(error);

    // The locations by id, for the id check, the layout and the edits.
    DxfLocationIndex locationIndex(m_parse);
    // The ids are checked and the translated texts' records read on a
    // helper thread while the layout runs (which passes over unknown ids);
    // the future waits for it on every way out.
    TranslatedRecords records(m_parse);
    QStringList missing;
    std::future<void> reading =
        std::async(std::launch::async, [&] { readTranslatedRecords(locationIndex, records, &missing); });
    CadContrastLayoutPlan plan =
        CadContrastLayoutEngine::build(m_parse, m_results, m_config, slice(m_progress, 0, 550000), &locationIndex);
    reading.get();
    if (!missing.isEmpty()) {
        m_kind = CadFailureKind::Task;
        return fail(DxfWriteSupport::missingHandlesMessage(missing));
    }
    if (!plan.success) {
        m_kind = plan.failureKind;
        return fail(plan.errorMessage);
    }

    // The touched records' texts are read from the source with the edits
    // while the copy runs; the check after it then only compares digests.
    // What the check reads, the sources and new entities by id, is indexed
    // on a helper thread while the edits are planned and sorted (which
    // change no field it reads, and do not copy the placements); the future
    // waits for it on every way out.
    std::optional<CadContrastReadBackPlan> readBack;
    std::future<bool> expecting;
    if (!contrastRecordsWithoutHandles(m_parse)) {
        readBack.emplace();
        expecting = std::async(std::launch::async, [&plan, &readBack] {
            QList<CadContrastExpectedText> texts;
            texts.reserve(2 * plan.placements.size());
            for (const CadContrastPlacement &placement : std::as_const(plan.placements)) {
                if (placement.kind == CadContrastPlacementKind::None)
                    continue;
                if (placement.kind == CadContrastPlacementKind::Inline) {
                    texts.append({placement.key, placement.inlineText});
                } else {
                    texts.append({placement.key, placement.sourceText});
                    holdsNewTexts(placement, [&](const QString &id, const QString &text) {
                        texts.append({id, text});
                        return true;
                    });
                }
            }
            return planContrastExpectedTexts(texts, &*readBack);
        });
    }
    QList<CadContrastEdit> edits;
    QStringList heightWarnings;
    if (!planEdits(plan, locationIndex, records, edits, &heightWarnings, &error))
        return fail(error);
    DxfByteEdits kept;
    if (!sortEdits(edits, &kept, &error))
        return fail(error);
    m_result.editsApplied = qint32(kept.size());

    qint64 needed = m_parse.indexedSize + spaceReserve;
    for (const DxfByteEdit &edit : std::as_const(kept))
        needed += edit.bytes.size() - edit.length;
    if (volumeShort(QFileInfo(m_outputPath).absolutePath(), needed)) {
        m_kind = CadFailureKind::DiskFull;
        return fail(QStringLiteral("Not enough free disk space for the contrast DXF output."));
    }
    if (readBack
        && (!expecting.get()
            || !planContrastReadBackSpans(m_parse, kept, m_placedLocations, lineEndingOf(m_parse.indexedDxfPath),
                                          &*readBack)))
        readBack.reset();
    std::unique_ptr<CadContrastExpectedReadBack> expected;
    if (readBack)
        expected = std::make_unique<CadContrastExpectedReadBack>(m_parse, kept, *readBack);
    if (!writeVerified(plan, kept, readBack ? &*readBack : nullptr, expected.get(), &error))
        return fail(error);

    QStringList warnings = plan.warnings + heightWarnings;
    if (!m_styleWarning.isEmpty())
        warnings.prepend(m_styleWarning);
    const QString shared = DxfWriteSupport::sharedHandleWarning(
        plan.placements, [](const CadContrastPlacement &placement) -> const QString & { return placement.key; });
    if (!shared.isEmpty())
        warnings.prepend(shared);
    // Placed nowhere, so said first: the cap below must not drop it.
    if (plan.skippedExistingCount > 0)
        warnings.prepend(QStringLiteral("%1 translation(s) were not placed: the same translation already stands "
                                        "next to the source text.")
                             .arg(plan.skippedExistingCount));
    if (warnings.size() > 10)
        warnings.resize(10);
    m_result.success = true;
    m_result.contrastCount = plan.fallbackCount;
    m_result.warnings = warnings.join(QLatin1Char('\n'));
    // The worker that reads the expected records refers to the edits and
    // the read-back plan: it ends first.
    expected.reset();
    releaseCadContrastLater(std::move(plan), std::move(kept), std::move(edits), std::move(readBack),
                            std::move(locationIndex), std::move(m_placedLocations));
    m_result.elapsedMs = m_timer.elapsed();
    return m_result;
}

WriteResult refused()
{
    WriteResult result;
    result.message = protectSourceMessage;
    result.failureKind = CadFailureKind::Task;
    return result;
}

} // namespace

TaskConfig NativeCadContrastWriter::defaultConfig()
{
    TaskConfig config;
    config.sourceLang = QStringLiteral("und");
    config.targetLang = QStringLiteral("zh-CN");
    config.overwriteInput = false;
    config.enableRules = true;
    config.confidenceThreshold = 0.6;
    config.concurrency = 4;
    config.cadWriteMode = CadWriteMode::Append;
    config.cadOutputFormat = CadOutputFormat::Dxf;
    config.drawingFontScale = 1.0;
    return config;
}

WriteResult NativeCadContrastWriter::write(const QString &, const QList<TranslationResult> &) const
{
    return refused();
}

WriteResult NativeCadContrastWriter::writeAs(const QString &path, const QList<TranslationResult> &results,
                                             const QString &outputPath) const
{
    const ParseResult parse = NativeDxfParser().parse(path);
    return writeAsWithConfig(path, results, outputPath, parse, defaultConfig(), {});
}

WriteResult NativeCadContrastWriter::write(const QString &, const QList<TranslationResult> &,
                                           const ParseResult &) const
{
    return refused();
}

WriteResult NativeCadContrastWriter::writeAs(const QString &path, const QList<TranslationResult> &results,
                                             const QString &outputPath, const ParseResult &parse) const
{
    return writeAsWithConfig(path, results, outputPath, parse, defaultConfig(), {});
}

WriteResult NativeCadContrastWriter::writeWithConfig(const QString &path, const QList<TranslationResult> &results,
                                                     const ParseResult &parse, const TaskConfig &config,
                                                     const WriteProgressCallback &progress) const
{
    if (config.cadWriteMode == CadWriteMode::Replace)
        return writeAsWithConfig(path, results, path, parse, config, progress);
    return refused();
}

WriteResult NativeCadContrastWriter::writeAsWithConfig(const QString &path, const QList<TranslationResult> &results,
                                                       const QString &outputPath, const ParseResult &parse,
                                                       const TaskConfig &config,
                                                       const WriteProgressCallback &progress) const
{
    return ContrastWrite(path, results, outputPath, parse, config, progress).run();
}
