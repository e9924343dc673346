/*
 * Puts translations into a copy of the indexed DXF by replacing byte ranges at the offsets the
 * parse recorded. The public overloads all lead to writeAsScaled(), which builds one InPlaceWrite
 * per call and runs it. The run checks its inputs, reduces the results to one translation per key,
 * reads the records of those texts in a single pass, and then plans text edits and style edits on
 * two threads. The edits are merged before the output is opened, so a refused plan leaves the
 * output path untouched. The parse has to belong to the same drawing as the input path and must
 * outlive the run.
 */
#include "cad/dxf/NativeDxfWriter.h"

#include "cad/dxf/CadChineseTextStyles.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfRecordPass.h"
#include "cad/dxf/DxfTableCellWrite.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "cad/dxf/MTextWritePlanner.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/NativeDxfWriterSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <cmath>
#include <future>
#include <optional>
#include <vector>

using namespace DxfWriteSupport;

namespace {


// The translations of one call, keyed like the text index; the later of two
// results with the same key wins.
struct TranslationMap
{
    // Parallel to texts: keys[i] and texts[i] belong together, and InPlaceWrite::m_firsts uses the
    // same index.
    QStringList keys;  // first appearance order, for stable messages
    QStringList texts; // by the index of the key

    // The key of a result that carries a translation; empty otherwise.
    static QString usableKey(const TranslationResult &result)
    {
        // Dropped before keys are compared, so a failed or empty result never displaces an earlier
        // good one with the same key.
        if (!result.success || result.translatedText.isEmpty())
            return {};
        return translationKey(result.id);
    }

    // Tries the cheap way first and starts over with a hash if the keys turn out not to be
    // strictly ascending. Keys A, C, B stop at B; the lists are then emptied and filled again from
    // the first result.
    explicit TranslationMap(const QList<TranslationResult> &results)
    {
        keys.reserve(results.size());
        texts.reserve(results.size());
        // A map read from JSON arrives sorted by id, each id once: no key
        // can repeat then, and the table of keys is not needed.
        bool ascending = true;
        for (const TranslationResult &result : results) {
            QString key = usableKey(result);
            if (key.isEmpty())
                continue;
            // An equal key fails this test as well, so a repeated key always reaches the second
            // loop, where the later text wins.
            if (!keys.isEmpty() && !(keys.constLast() < key)) {
                ascending = false;
                break;
            }
            keys.append(std::move(key));
            texts.append(result.translatedText);
        }
        if (ascending)
            return;
        keys.clear();
        texts.clear();
        QHash<QString, qsizetype> numberOf; // index + 1, 0 for a new key: one lookup per result
        numberOf.reserve(results.size());
        for (const TranslationResult &result : results) {
            QString key = usableKey(result);
            if (key.isEmpty())
                continue;
            // The reference stays valid until it is set below, as nothing else is inserted into
            // the hash in between. For keys B, A, B with texts b1, a, b2, B gets number 1 and A
            // number 2; the third result finds 1 and overwrites texts[0], leaving B with b2 and A
            // with a.
            qsizetype &number = numberOf[key];
            if (number > 0) {
                texts[number - 1] = result.translatedText;
                continue;
            }
            keys.append(std::move(key));
            texts.append(result.translatedText);
            number = keys.size();
        }
    }
};

// The types whose height a scaled write changes; other entities get their translation but keep
// their size.
bool isStyledTextType(const QString &type)
{
    return type == QLatin1String("TEXT") || type == QLatin1String("MTEXT") || type == QLatin1String("ATTRIB")
        || type == QLatin1String("ATTDEF");
}

class InPlaceWrite
{
public:
    // The walks and the cells are built from m_pass, and members are initialised in order of
    // declaration, so m_pass must stay declared before both.
    InPlaceWrite(const QString &path, const QList<TranslationResult> &results, const QString &outputPath,
                 const ParseResult &parse, double scale, const WriteProgressCallback &progress)
        : m_path(path)
        , m_results(results)
        , m_outputPath(outputPath)
        , m_parse(parse)
        , m_scale(scale)
        , m_progress(progress)
        , m_pass(parse.indexedDxfPath, parse.indexedSize)
        , m_walks(m_pass)
        , m_cells(m_pass)
    {
    }

    // The one place where an outcome becomes a WriteResult: a failure carries the message and
    // m_kind, with its counts at zero.
    WriteResult run()
    {
        QElapsedTimer clock;
        clock.start();
        WriteResult result;
        result.outputPath = m_outputPath;
        QString error;
        if (execute(&result, &error)) {
            result.success = true;
        } else {
            result.message = error;
            result.failureKind = m_kind;
            result.textsWritten = 0;
            result.editsApplied = 0;
        }
        result.elapsedMs = clock.elapsed();
        return result;
    }

private:
    bool execute(WriteResult *result, QString *error);
    bool checkInputs(QString *error) const;
    void readRecords(const TranslationMap &translations);
    bool planTexts(const TranslationMap &translations, int *textsWritten, QString *error);
    QList<LabelledEdit> planStyles(const TranslationMap &translations);
    // Written on the thread of planStyles() and read after get() on its future, which orders the
    // two without a lock.
    QString m_styleWarning; // set by planStyles
    // Of a failure: the drawing unless a step says otherwise.
    mutable CadFailureKind m_kind = CadFailureKind::Conversion;

    // References, not copies: the caller's arguments must live until run() returns.
    const QString &m_path;
    const QList<TranslationResult> &m_results;
    const QString &m_outputPath;
    const ParseResult &m_parse;
    const double m_scale;
    const WriteProgressCallback &m_progress;
    // Filled by planTexts() while planStyles() is running, which is why the latter returns its
    // edits instead of appending them here.
    QList<LabelledEdit> m_edits;
    // The records of the translated texts, read once, in file order, for the
    // MTEXT plans and the style plan.
    DxfRecordPass m_pass;
    MTextRecordWalks m_walks;
    DxfTableCellWalks m_cells;
    CadEntityStyleSlots m_styles;
    // Empty until readRecords() builds it; both plans then share the one index.
    std::optional<DxfLocationIndex> m_locations;
    std::vector<qsizetype> m_firsts; // of each translation key's locations
    std::optional<CadStyleTableAhead> m_styleTable;
};

bool InPlaceWrite::checkInputs(QString *error) const
{
    // A DWG is accepted as input because the bytes that get copied are those of its DXF snapshot.
    const QString inputSuffix = QFileInfo(m_path).suffix().toLower();
    if (inputSuffix != QLatin1String("dxf") && inputSuffix != QLatin1String("dwg")) {
        *error = QStringLiteral("Only DXF and DWG inputs are supported.");
        return false;
    }
    // This also stops write() on a DWG: there the output path is the input path, and a .dwg must
    // not receive DXF text.
    if (QFileInfo(m_outputPath).suffix().compare(QLatin1String("dxf"), Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral("Translated output must be written as an ASCII .dxf file.");
        return false;
    }
    if (!m_parse.success) {
        // The parser's own reason is passed on with its kind; a failure without a message keeps
        // the default kind, Conversion.
        if (m_parse.errorMessage.isEmpty()) {
            *error = QStringLiteral("The source drawing has not been indexed successfully.");
        } else {
            *error = m_parse.errorMessage;
            m_kind = conversionFailureAround(m_parse.failureKind);
        }
        return false;
    }
    // The edits are offsets into one exact file, so its path, digest and size must all be known. A
    // parse made with the digest option off is refused here.
    if (m_parse.indexedDxfPath.isEmpty() || m_parse.indexedSha256.isEmpty() || m_parse.indexedSize < 0) {
        *error = QStringLiteral("The parser did not provide a complete streaming DXF index.");
        return false;
    }
    // Both sides go through canonicalPathOf(), since the parser stores an absolute path while the
    // caller's may be relative. A parse without a source path skips the test.
    if (!m_parse.sourcePath.isEmpty() && canonicalPathOf(m_parse.sourcePath) != canonicalPathOf(m_path)) {
        *error = QStringLiteral("The supplied text index belongs to a different source drawing.");
        return false;
    }
    return true;
}

bool InPlaceWrite::execute(WriteResult *result, QString *error)
{
    if (!checkInputs(error))
        return false;
    // Asked before any record is read; false from the callback means cancel.
    if (m_progress && !m_progress(0, m_parse.indexedSize)) {
        *error = QStringLiteral("Writing cancelled.");
        m_kind = CadFailureKind::Cancelled;
        return false;
    }
    const TranslationMap translations(m_results);
    // Classed as Task because the fault lies in the translations, not in the drawing.
    if (translations.keys.isEmpty()) {
        *error = QStringLiteral("No successful translations were provided; output was not written.");
        m_kind = CadFailureKind::Task;
        return false;
    }

    // The style plan's reading of the file's front is independent of the
    // records: it runs beside their pass.
    m_styleTable.emplace(m_parse, translations.texts);
    readRecords(translations);
    // Past the pass over the records, the text plans and the style plan
    // only read what it found and the parse: the style plan runs beside the
    // text plans, and its edits follow theirs as if run after them.
    std::future<QList<LabelledEdit>> styleEdits =
        std::async(std::launch::async, [this, &translations] { return planStyles(translations); });
    int textsWritten = 0;
    const bool planned = planTexts(translations, &textsWritten, error);
    // Waits before looking at planned: the other thread still reads translations and this object,
    // so the function must not return first. An exception thrown there also comes out here.
    const QList<LabelledEdit> styles = styleEdits.get();
    if (!planned)
        return false;
    m_edits.append(styles);

    // Every translation may leave its text as it was: the output is then a
    // copy of the drawing.
    DxfByteEdits accepted;
    // The last step that can refuse the edits before the output path is touched.
    if (!mergeEdits(std::move(m_edits), m_parse.indexedSize, &accepted, error))
        return false;
    // Copying can fail for reasons other than the drawing, so the copy reports its own kind;
    // Conversion stands if it sets none.
    CadFailureKind copyFailure = CadFailureKind::Conversion;
    if (!writePatchedCopy(m_parse, m_outputPath, accepted, m_progress, error, &copyFailure)) {
        m_kind = copyFailure;
        return false;
    }
    // The two counts differ by nature: one is of text locations, the other of byte edits, which
    // include heights, fonts and the handle seed.
    result->textsWritten = textsWritten;
    result->editsApplied = int(accepted.size());
    QStringList warnings;
    // Either may be empty and is then left out, so that the joined text has no blank line.
    for (const QString &warning : {DxfWriteSupport::sharedHandleWarning(translations.keys), m_styleWarning}) {
        if (!warning.isEmpty())
            warnings.append(warning);
    }
    result->warnings = warnings.join(QLatin1Char('\n'));
    return true;
}

void InPlaceWrite::readRecords(const TranslationMap &translations)
{
    const DxfLocationIndex &locations = m_locations.emplace(m_parse);
    // The first location of each key, found once for the reads and the plans.
    m_firsts.assign(size_t(translations.keys.size()), -1);
    // One flag per location turns key order into file order: if the first key sits at location 7
    // and the second at 2, the requests still go out as 2, then 7.
    std::vector<bool> wanted(size_t(m_parse.textLocations.size()), false);
    for (qsizetype k = 0; k < translations.keys.size(); ++k) {
        // Negative when the drawing has no such key; planTexts() reports those together.
        m_firsts[size_t(k)] = locations.first(translations.keys.at(k));
        // One key can have several locations, chained through next() until it gives a negative
        // index.
        for (qsizetype i = m_firsts[size_t(k)]; i >= 0; i = locations.next(i))
            wanted[size_t(i)] = true;
    }
    // Requested in the parse's order, which is the file's: the pass then
    // finds them in order without sorting them.
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i])
            m_pass.request(m_parse.textLocations.at(qsizetype(i)));
    }
    // Comes before the run, whose visitor fills these slots record by record.
    m_styles.indexBy(m_parse.textLocations);
    // Both visitors share the pass, so each requested record is read once. The plans made later
    // from m_walks and m_cells rest on what they saw here.
    m_pass.run([this](const DxfTextLocation &location, const DxfRecordView &view) {
        m_styles.visitWith(m_walks, location, view);
        m_cells.visit(location, view);
    });
}

bool InPlaceWrite::planTexts(const TranslationMap &translations, int *textsWritten, QString *error)
{
    const DxfLocationIndex &locations = *m_locations;
    const std::vector<qsizetype> &firsts = m_firsts;
    const bool utf8 = usesUtf8Values(m_parse.dxfVersion);
    // NaN compares false with everything, so no clamp could be relied on to catch it; it is
    // treated as "no scaling". Other values are held to 0.5 to 1.5: 2.0 becomes 1.5 and 0.2
    // becomes 0.5.
    const bool scaleValid = !std::isnan(m_scale);
    const double scale = scaleValid ? qBound(0.5, m_scale, 1.5) : 1.0;
    // The tolerance keeps a scale that misses 1.0 by rounding alone from rewriting each height.
    const bool scaleHeights = scaleValid && std::abs(scale - 1.0) > 1e-9;
    // Only a scaled write reads the heights.
    QHash<QString, double> heights;
    if (scaleHeights) {
        // The first positive height of a key wins. An entity without one adds nothing, and its
        // text keeps its size.
        for (const TextEntity &entity : m_parse.entities) {
            const QString key = translationKey(entity.id);
            if (entity.height > 0 && !heights.contains(key))
                heights.insert(key, entity.height);
        }
    }

    // A parse's entities and locations are aligned; anything else is looked
    // up by id.
    const bool aligned = m_parse.entities.size() == m_parse.textLocations.size();
    QHash<QString, const TextEntity *> entityByKey;
    // If a key repeats here, its last entity wins. A key without an entity has its translation
    // written without the comparison and code restoring below.
    if (!aligned) {
        for (const TextEntity &entity : m_parse.entities)
            entityByKey.insert(translationKey(entity.id), &entity);
    }

    // Offsets already given a new height, so that no two height edits ever cover the same bytes.
    QSet<qint64> scaledOffsets;
    QStringList missing;
    m_edits.reserve(m_parse.textLocations.size() + translations.keys.size() / 8 + 2);
    for (qsizetype k = 0; k < translations.keys.size(); ++k) {
        const QString &key = translations.keys.at(k);
        // Collected rather than reported at once, so that the message can name each missing key.
        if (firsts[size_t(k)] < 0) {
            missing.append(key);
            continue;
        }
        // A text that is not translated keeps its bytes; a translated one
        // keeps the source's %%c, %%d and %%p codes.
        const TextEntity *entity = aligned ? &m_parse.entities.at(firsts[size_t(k)]) : entityByKey.value(key);
        QString translation = translations.texts.at(k);
        if (entity) {
            // Skips the whole key: its height is not scaled either, and it does not count as
            // written.
            if (MTextPlainTextProjection::leavesUnchanged(*entity, translation))
                continue;
            // Has to come before encoding, as it compares plain text with plain text.
            translation = MTextPlainTextProjection::restoreSpecialCodes(translation, entity->text);
        }
        // Encoded once per line rule: TEXT-like values take spaces, others "\P".
        QByteArray encodedAs[2];
        // A key found in both TEXT and MTEXT entities is encoded twice at most, however many
        // locations it has.
        bool prepared[2] = {false, false};
        // On false, the error and m_kind are already set and the caller only has to return.
        const auto encodedFor = [&](const QString &entityType, QByteArray *encoded) {
            const int rule = isSingleLineTextType(entityType) ? 1 : 0;
            if (!prepared[rule]) {
                const QString text = valueTextForType(translation, entityType);
                // Tests the text after its line breaks have been adapted to the type, since that
                // is the form that gets written.
                const QString reason = unwritableTextReason(text, key);
                // What the translation holds, not the drawing, refuses it.
                if (!reason.isEmpty()) {
                    *error = reason;
                    m_kind = CadFailureKind::Task;
                    return false;
                }
                encodedAs[rule] = encodeDxfValue(text, utf8);
                // The limit applies to encoded bytes, not characters, as encoding can make a text
                // longer.
                if (encodedAs[rule].size() > maxEncodedValueBytes) {
                    *error = valueTooLargeMessage(key);
                    m_kind = CadFailureKind::Task;
                    return false;
                }
                prepared[rule] = true;
            }
            *encoded = encodedAs[rule];
            return true;
        };
        for (qsizetype index = firsts[size_t(k)]; index >= 0; index = locations.next(index)) {
            const DxfTextLocation *location = &m_parse.textLocations.at(index);
            QByteArray encoded;
            if (!encodedFor(location->entityType, &encoded))
                return false;
            // An MTEXT value may be spread over several groups of its record, so the edits come
            // from the record's walk and there may be more than one.
            if (location->entityType == QLatin1String("MTEXT")) {
                const MTextWritePlan plan = m_walks.plan(*location, encoded);
                // m_kind stays at Conversion here: the record could not be planned, which concerns
                // the drawing.
                if (!plan.ok) {
                    *error = plan.message;
                    return false;
                }
                for (const DxfByteEdit &edit : plan.edits)
                    m_edits.append(LabelledEdit{edit, key});
            } else if (location->tableCellText) {
                // A table cell takes a single edit, worked out from the record that m_cells
                // visited during the pass.
                DxfByteEdit edit;
                if (!m_cells.plan(*location, encoded, &edit, error))
                    return false;
                m_edits.append(LabelledEdit{std::move(edit), key});
            } else {
                if (location->valueSlots.isEmpty()) {
                    *error = QStringLiteral("Text entity %1 has no writable DXF value slot.").arg(key);
                    return false;
                }
                // Each slot receives the whole value, not a share of it.
                for (const DxfValueSlot &slot : location->valueSlots)
                    m_edits.append(LabelledEdit{DxfByteEdit{slot.offset, slot.length, encoded}, key});
            }
            // The table is empty unless the write is scaled, so the height is then 0 and the block
            // below is skipped.
            const double height = heights.value(key, 0.0);
            if (scaleHeights && isStyledTextType(location->entityType) && height > 0) {
                for (const DxfValueSlot &slot : location->geometrySlots) {
                    // Group 40 holds the text height. At most one such slot is changed per
                    // location; a negative offset or one already scaled is passed over.
                    if (slot.groupCode != 40 || slot.offset < 0 || scaledOffsets.contains(slot.offset))
                        continue;
                    // Computed from the parsed height, not from the slot's bytes: at scale 0.8 a
                    // height of 2.5 is written as 2.
                    m_edits.append(LabelledEdit{DxfByteEdit{slot.offset, slot.length, formatDxfReal(scale * height)},
                                                key + QStringLiteral(":height")});
                    scaledOffsets.insert(slot.offset);
                    break;
                }
            }
            // Counts locations, not keys: a key found in three places adds three.
            ++*textsWritten;
        }
    }
    // One unknown key fails the whole write, and the edits planned so far are dropped.
    if (!missing.isEmpty()) {
        *error = missingHandlesMessage(missing);
        m_kind = CadFailureKind::Task; // translations for texts the drawing does not hold
        return false;
    }
    return true;
}

// Runs beside planTexts(), so it may only read the shared members. Its results leave through the
// return value and m_styleWarning, and it must not touch m_edits, m_kind or the error text.
QList<LabelledEdit> InPlaceWrite::planStyles(const TranslationMap &translations)
{
    QList<LabelledEdit> edits;
    std::vector<CadChineseFontTargetView> targets;
    targets.reserve(size_t(translations.keys.size()));
    // Takes in each translated key, including those whose text planTexts() leaves as it was.
    for (qsizetype k = 0; k < translations.keys.size(); ++k)
        targets.push_back(CadChineseFontTargetView{translations.keys.at(k), translations.texts.at(k), true, false});
    // Lends the plan what the pass has already gathered; the index and the style table are passed
    // as null if they were never built.
    const CadChineseFontPlan plan = planCadChineseFonts(m_parse, targets, 0, &m_walks, &m_styles,
                                                        m_locations ? &*m_locations : nullptr,
                                                        m_styleTable ? &*m_styleTable : nullptr);
    for (const DxfByteEdit &edit : plan.edits)
        edits.append(LabelledEdit{edit, QStringLiteral(":font")});
    m_styleWarning = cadUnstyledChineseWarning(plan.unstyled);
    // A higher maximum means the plan used new handles. $HANDSEED holds the next free handle in
    // hexadecimal, so it must move past them or the next object added would get one in use: a
    // maximum of 2FF gives 300.
    if (plan.maxHandle > m_parse.maxHandle) {
        edits.append(LabelledEdit{DxfByteEdit{m_parse.handseedValueOffset, m_parse.handseedValueLength,
                                              QByteArray::number(plan.maxHandle + 1, 16).toUpper()},
                                  QStringLiteral("$HANDSEED:font")});
    }
    return edits;
}

} // namespace

WriteResult NativeDxfWriter::write(const QString &path, const QList<TranslationResult> &results) const
{
    // The output is the input path itself. The temporary parse lives until the call returns, which
    // keeps both the references of InPlaceWrite and a snapshot folder valid throughout.
    return writeAsScaled(path, results, path, NativeDxfParser().parse(path), 1.0, {});
}

WriteResult NativeDxfWriter::writeAs(const QString &path, const QList<TranslationResult> &results,
                                     const QString &outputPath) const
{
    return writeAsScaled(path, results, outputPath, NativeDxfParser().parse(path), 1.0, {});
}

WriteResult NativeDxfWriter::write(const QString &path, const QList<TranslationResult> &results,
                                   const ParseResult &parse) const
{
    // Uses the caller's parse, so nothing is read again to build the index; checkInputs() decides
    // whether it fits this path.
    return writeAsScaled(path, results, path, parse, 1.0, {});
}

WriteResult NativeDxfWriter::writeAs(const QString &path, const QList<TranslationResult> &results,
                                     const QString &outputPath, const ParseResult &parse) const
{
    return writeAsScaled(path, results, outputPath, parse, 1.0, {});
}

WriteResult NativeDxfWriter::write(const QString &path, const QList<TranslationResult> &results,
                                   const ParseResult &parse, const WriteProgressCallback &progress) const
{
    return writeAsScaled(path, results, path, parse, 1.0, progress);
}

WriteResult NativeDxfWriter::writeAs(const QString &path, const QList<TranslationResult> &results,
                                     const QString &outputPath, const ParseResult &parse,
                                     const WriteProgressCallback &progress) const
{
    return writeAsScaled(path, results, outputPath, parse, 1.0, progress);
}

WriteResult NativeDxfWriter::writeWithConfig(const QString &path, const QList<TranslationResult> &results,
                                             const ParseResult &parse, const TaskConfig &config,
                                             const WriteProgressCallback &progress) const
{
    // Of the configuration only the font scale is read here; the overloads without one pass 1.0,
    // which leaves heights alone.
    return writeAsScaled(path, results, path, parse, config.drawingFontScale, progress);
}

WriteResult NativeDxfWriter::writeAsWithConfig(const QString &path, const QList<TranslationResult> &results,
                                               const QString &outputPath, const ParseResult &parse,
                                               const TaskConfig &config,
                                               const WriteProgressCallback &progress) const
{
    return writeAsScaled(path, results, outputPath, parse, config.drawingFontScale, progress);
}

WriteResult NativeDxfWriter::writeAsScaled(const QString &path, const QList<TranslationResult> &results,
                                           const QString &outputPath, const ParseResult &parse, double scale,
                                           const WriteProgressCallback &progress) const
{
    // Built and run in a single expression, so the references it holds cannot outlast the
    // arguments.
    return InPlaceWrite(path, results, outputPath, parse, scale, progress).run();
}
