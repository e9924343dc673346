/*
 * Gives every text of a drawing a role, with a confidence and the evidence for it, in two passes.
 * The first judges each text alone, by its wording, its attribute tag and the names of its layer,
 * block, layout and style. If that pass found title labels, the second looks for texts placed
 * beside a label of the same insert or block and gives them the role of that label's value. Only
 * verdicts below 0.95 can be replaced, so the confidence numbers of the first pass also control
 * what the second may touch.
 */
#include "cad/analysis/CadTextRoleClassifier.h"
#include "cad/analysis/CadTextRoleClassifier_p.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace CadTextRoleRules {

// The callers ask only whether there are at least two, which keeps numbers and lone marks from
// being treated as wording.
int letterCount(const QString &text)
{
    int count = 0;
    for (const QChar unit : text) {
        if (isLetterUnit(unit))
            ++count;
    }
    return count;
}

// 'Drawing No.:' and 'DRAWING-NO' both become DRAWINGNO, so one table key covers many spellings.
// NFKC turns full-width letters into plain ones before the upper-casing.
QString titleLabelKey(const QString &text)
{
    static const QRegularExpression nonWord
        = compiledPattern(QStringLiteral("[^\\p{L}\\p{N}]+"), QRegularExpression::UseUnicodePropertiesOption);
    QString key = text.normalized(QString::NormalizationForm_KC).toUpper();
    key.remove(nonWord);
    return key;
}

// The text must be the label and nothing more: 'Scale' is found, while 'Scale 1:100' gives the key
// SCALE1100 and nullptr. The pointer leads into a table that is built once and never changed, so
// callers may keep it.
const TitleFieldRow *titleFieldRow(const QString &text)
{
    // Keys must be written in the form titleLabelKey() produces, upper-case and without blanks or
    // punctuation, or no text will find them. Spellings added together share one field name, by
    // which classify() tells agreeing labels from conflicting ones.
    static const QHash<QString, TitleFieldRow> table = [] {
        QHash<QString, TitleFieldRow> rows;
        const auto add = [&rows](std::initializer_list<const char *> keys, const char *field,
                             CadTextRole role, bool identifierValued) {
            for (const char *key : keys)
                rows.insert(QString::fromLatin1(key),
                    TitleFieldRow { role, QString::fromLatin1(field), identifierValued });
        };
        add({ "DRAWINGTITLE", "DWGTITLE", "DRAWINGNAME" }, "drawing_title", CadTextRole::DrawingTitleValue,
            false);
        add({ "SHEETTITLE" }, "sheet_title", CadTextRole::DrawingTitleValue, false);
        add({ "DRAWINGDESCRIPTION" }, "drawing_description", CadTextRole::DrawingTitleValue, false);
        add({ "PROJECTNAME", "PROJECTTITLE" }, "project_name", CadTextRole::ProjectNameValue, false);
        add({ "REVISIONDESCRIPTION", "REVDESCRIPTION", "REVISIONDESC", "REVDESC" }, "revision_description",
            CadTextRole::RevisionDescriptionValue, false);
        // From here on the values are identifiers. The flag keeps these labels from naming nearby
        // texts in classify(), while an attribute with such a tag still gets its role in
        // firstPass().
        add({ "DRAWINGNO", "DRAWINGNUMBER", "DWGNO" }, "drawing_number", CadTextRole::Identifier, true);
        add({ "SHEETNO", "SHEETNUMBER" }, "sheet_number", CadTextRole::Identifier, true);
        add({ "PROJECTNO", "PROJECTNUMBER" }, "project_number", CadTextRole::Identifier, true);
        add({ "JOBNO" }, "job_number", CadTextRole::Identifier, true);
        add({ "REV", "REVISION" }, "revision", CadTextRole::Identifier, true);
        add({ "DATE" }, "date", CadTextRole::Identifier, true);
        add({ "SCALE" }, "scale", CadTextRole::Identifier, true);
        return rows;
    }();
    const auto it = table.constFind(titleLabelKey(text));
    return it == table.constEnd() ? nullptr : &it.value();
}

// A missing property reads as an empty string, which the comparisons below treat as not known.
QString propertyString(const TextEntity &entity, const QString &name)
{
    return entity.properties.value(name).toString();
}

// Upper-cased because the keyword searches are case-sensitive and their Latin keywords are in
// capitals. The five-argument arg() fills all places in one pass, so a '%1' inside a layer name is
// left as it is.
QString roleContext(const TextEntity &entity)
{
    return QStringLiteral("%1 %2 %3 %4 %5")
        .arg(entity.layer, propertyString(entity, QStringLiteral("blockName")),
            propertyString(entity, QStringLiteral("insertBlockName")),
            propertyString(entity, QStringLiteral("layoutName")), entity.style)
        .toUpper();
}

// Layer names that sameBlock() calls equal must get the same key, or a label would be missed in
// the lookup. The reverse is harmless: names that wrongly share a key are told apart by
// sameBlock() afterwards.
QString caseInsensitiveKey(const QString &text)
{
    QString key;
    key.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t point = text.at(i).unicode();
        if (QChar::isHighSurrogate(point) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            point = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        } else if (QChar::isSurrogate(point)) {
            point = QChar::ReplacementCharacter; // merging lone surrogates only makes buckets coarser
        }
        const char32_t folded = QChar::toCaseFolded(point);
        if (QChar::requiresSurrogates(folded)) {
            key.append(QChar(QChar::highSurrogate(folded)));
            key.append(QChar(QChar::lowSurrogate(folded)));
        } else {
            key.append(QChar(char16_t(folded)));
        }
    }
    return key;
}

} // namespace CadTextRoleRules

namespace {

using namespace CadTextRoleRules;

// Keywords also match inside longer words, so EQUIP covers EQUIPMENT.
bool containsAny(const QString &context, const QStringList &keywords)
{
    for (const QString &keyword : keywords) {
        if (context.contains(keyword))
            return true;
    }
    return false;
}

// Needs a digit and at least two parts: 'A-101' is a code, 'PUMP-ROOM' is not. The second pattern
// adds ratios written with blanks, such as '1 : 100'. Both are anchored, so 'A-101 PLAN' does not
// count.
bool isStructuredIdentifier(const QString &text)
{
    static const QRegularExpression code
        = compiledPattern(QStringLiteral("^(?=.*\\d)[A-Z0-9]+(?:[-_./:][A-Z0-9]+)+$"),
            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression ratioOrDate
        = compiledPattern(QStringLiteral("^(?:\\d+\\s*:\\s*\\d+|\\d{4}[-/.]\\d{1,2}[-/.]\\d{1,2})$"));
    const QString simplified = text.simplified();
    return code.match(simplified).hasMatch() || ratioOrDate.match(simplified).hasMatch();
}

// Accepts forms too ambiguous to be identifiers by themselves, provided the context names a
// fitting subject: 'AHU' counts on a layer EQUIP but not on a layer WALLS with no other keyword in
// the context. The context must come from roleContext(), in capitals.
bool isContextQualified(const QString &text, const QString &context)
{
    static const QRegularExpression shortCaps = compiledPattern(QStringLiteral("^[A-Z]{1,4}$"));
    static const QRegularExpression hanCode = compiledPattern(
        QStringLiteral("^[\\p{Han}]{1,2}[A-Z]?\\d{1,4}$"), QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression modelCode
        = compiledPattern(QStringLiteral("^[A-Z]{2,8}[-_/][A-Za-z][A-Za-z0-9._/-]{1,23}$"));
    static const QStringList specWords = { QStringLiteral("SPEC"), QStringLiteral("EQUIP"),
        QStringLiteral("DEVICE"), QStringLiteral("MODEL"), QStringLiteral("TAG"), QStringLiteral("CODE"),
        QStringLiteral("设备"), QStringLiteral("规格"), QStringLiteral("参数"), QStringLiteral("型号"),
        QStringLiteral("机械"), QStringLiteral("密封") };
    static const QStringList annotationWords = { QStringLiteral("ANNOT"), QStringLiteral("CALLOUT"),
        QStringLiteral("TAG"), QStringLiteral("MARK"), QStringLiteral("LABEL"), QStringLiteral("CODE"),
        QStringLiteral("标注"), QStringLiteral("图号"), QStringLiteral("编号"), QStringLiteral("索引") };
    static const QStringList modelWords = { QStringLiteral("DIM"), QStringLiteral("ANNOT"),
        QStringLiteral("CALLOUT"), QStringLiteral("CALL-OUT"), QStringLiteral("TAG"), QStringLiteral("MARK"),
        QStringLiteral("LABEL"), QStringLiteral("MODEL"), QStringLiteral("CODE") };

    // Full-width letters become plain ones first, so that the [A-Z] patterns can match them. More
    // than one word is never a code here.
    const QString normalized = text.normalized(QString::NormalizationForm_KC).simplified();
    if (normalized.contains(QLatin1Char(' ')))
        return false;
    if (shortCaps.match(normalized).hasMatch() && containsAny(context, specWords))
        return true;
    if (hanCode.match(normalized).hasMatch() && containsAny(context, annotationWords))
        return true;
    if (modelCode.match(normalized).hasMatch())
        return containsAny(context, modelWords);
    return false;
}

// The parameters do not follow the struct's order: field comes last here because most roles have
// none, but goes before evidence in the result.
CadTextRoleAssessment verdict(
    CadTextRole role, double confidence, const QString &evidence, const QString &field = {})
{
    return CadTextRoleAssessment { role, confidence, field, evidence };
}

CadTextRoleAssessment firstPass(const TextEntity &entity, const QString &context)
{
    if (const TitleFieldRow *row = titleFieldRow(entity.text))
        return verdict(CadTextRole::TitleLabel, 0.99, QStringLiteral("exact_title_field_label"), row->field);

    const QString type = propertyString(entity, QStringLiteral("entityType")).toUpper();
    // An attribute carries its field name with it, so no neighbour is needed: the tag PROJECT_NAME
    // gives the key PROJECTNAME and the role ProjectNameValue. The prompt is asked only when the
    // tag is not in the table.
    if (type == QLatin1String("ATTRIB") || type == QLatin1String("ATTDEF")) {
        const TitleFieldRow *row = titleFieldRow(propertyString(entity, QStringLiteral("attributeTag")));
        if (!row)
            row = titleFieldRow(propertyString(entity, QStringLiteral("attributePrompt")));
        if (row)
            return verdict(row->valueRole, 0.99, QStringLiteral("explicit_attribute_field"), row->field);
    }
    if (isStructuredIdentifier(entity.text))
        return verdict(CadTextRole::Identifier, 0.98, QStringLiteral("structured_identifier"));
    if (isContextQualified(entity.text, context))
        return verdict(
            CadTextRole::Identifier, 0.98, QStringLiteral("context_qualified_technical_identifier"));
    // A context can hold several of these words; a room name on a legend layer is a legend item
    // because this test comes first.
    if (context.contains(QLatin1String("LEGEND")))
        return verdict(CadTextRole::LegendItem, 0.82, QStringLiteral("legend_context"));
    if (context.contains(QLatin1String("ROOM")) || context.contains(QLatin1String("SPACE")))
        return verdict(CadTextRole::RoomName, 0.82, QStringLiteral("space_context"));
    if (context.contains(QLatin1String("EQUIP")) || context.contains(QLatin1String("DEVICE")))
        return verdict(CadTextRole::EquipmentLabel, 0.82, QStringLiteral("equipment_context"));
    if (letterCount(entity.text) >= 2)
        return verdict(CadTextRole::GeneralText, 0.6, QStringLiteral("natural_language"));
    return {};
}

// The block facts the title-value pass compares, read once per text.
struct BlockFacts
{
    QString insertHandle;
    QString section;
    QString layout;
    QString block;
    QString layerKey;
};

BlockFacts blockFacts(const TextEntity &entity)
{
    return BlockFacts { propertyString(entity, QStringLiteral("insertHandle")),
        propertyString(entity, QStringLiteral("dxfSection")),
        propertyString(entity, QStringLiteral("layoutName")),
        propertyString(entity, QStringLiteral("blockName")), caseInsensitiveKey(entity.layer) };
}

// Two empty handles do not match, or all texts outside an insert would count as parts of the same
// one.
bool sameInsert(const BlockFacts &a, const BlockFacts &b)
{
    return !a.insertHandle.isEmpty() && a.insertHandle == b.insertHandle;
}

// An empty layout on either side does not separate two texts, but two different known layouts do.
// An empty block name never matches.
bool sameBlock(const BlockFacts &a, const BlockFacts &b, const TextEntity &ea, const TextEntity &eb)
{
    return a.section == b.section && (a.layout.isEmpty() || b.layout.isEmpty() || a.layout == b.layout)
        && !a.block.isEmpty() && a.block == b.block
        && QString::compare(ea.layer, eb.layer, Qt::CaseInsensitive) == 0;
}

// Heights that are not finite count as 0, so the floor of 1.0 applies.
double usableHeight(double height)
{
    return std::isfinite(height) ? height : 0.0;
}

bool fitsBesideLabel(const TextEntity &value, const TextEntity &label)
{
    const double dx = value.x - label.x;
    const double dy = value.y - label.y;
    if (!std::isfinite(dx) || !std::isfinite(dy))
        return false;
    // The larger text height sets the scale of both windows. With heights 2.5 and 3, h is 3: a
    // value may lie up to 24 to either side and from 30 below to 6 above the label, or within 3.75
    // of its line from 6 left to 240 right. Dropping non-finite heights matters, since an infinite
    // h would make any distance fit.
    const double h = std::max({ usableHeight(value.height), usableHeight(label.height), 1.0 });
    const bool under = std::abs(dx) <= 8 * h && dy >= -10 * h && dy <= 2 * h;
    const bool sameLine = std::abs(dy) <= 1.25 * h && dx >= -2 * h && dx <= 80 * h;
    return under || sameLine;
}

// The layout is left out because an empty one matches every other, which a key cannot express;
// sameBlock() checks it later. The separator keeps 'AB' with 'C' apart from 'A' with 'BC'.
QString blockKey(const BlockFacts &facts)
{
    return facts.section + QChar(0x1F) + facts.block + QChar(0x1F) + facts.layerKey;
}

} // namespace

QList<CadTextRoleAssessment> CadTextRoleClassifier::classify(const QList<TextEntity> &entities)
{
    // result, contexts and later facts run parallel to entities, so one index serves all four.
    // Every text must add exactly one entry to each.
    QList<CadTextRoleAssessment> result;
    result.reserve(entities.size());
    QList<QString> contexts;
    contexts.reserve(entities.size());
    QList<qsizetype> labels;
    for (qsizetype i = 0; i < entities.size(); ++i) {
        contexts.append(roleContext(entities.at(i)));
        result.append(firstPass(entities.at(i), contexts.last()));
        if (result.last().role == CadTextRole::TitleLabel)
            labels.append(i);
    }
    if (labels.isEmpty())
        return result;

    // A value can only belong to a label of its own insert or its own block
    // definition, so labels are looked up by those two keys instead of
    // visiting every label for every text.
    QList<BlockFacts> facts;
    facts.reserve(entities.size());
    for (const TextEntity &entity : entities)
        facts.append(blockFacts(entity));
    QHash<QString, QList<qsizetype>> labelsByInsert;
    QHash<QString, QList<qsizetype>> labelsByBlock;
    for (const qsizetype l : labels) {
        if (!facts.at(l).insertHandle.isEmpty())
            labelsByInsert[facts.at(l).insertHandle].append(l);
        if (!facts.at(l).block.isEmpty())
            labelsByBlock[blockKey(facts.at(l))].append(l);
    }

    for (qsizetype v = 0; v < entities.size(); ++v) {
        // Labels themselves have 0.99 and drop out here, so the second pass never changes a label
        // while others are being compared with it.
        if (result.at(v).confidence >= 0.95 || letterCount(entities.at(v).text) < 2)
            continue;
        // An empty handle finds nothing, because labels without a handle were not entered in the
        // table.
        QList<qsizetype> nearLabels = labelsByInsert.value(facts.at(v).insertHandle);
        if (!facts.at(v).block.isEmpty())
            nearLabels += labelsByBlock.value(blockKey(facts.at(v)));
        if (nearLabels.isEmpty())
            continue;
        // A label may come from both lists when it shares the insert and the block; after sorting,
        // unique() leaves it once.
        std::sort(nearLabels.begin(), nearLabels.end());
        nearLabels.erase(std::unique(nearLabels.begin(), nearLabels.end()), nearLabels.end());

        const TitleFieldRow *chosen = nullptr;
        bool anySameInsert = false;
        bool conflicting = false;
        for (const qsizetype l : std::as_const(nearLabels)) {
            if (l == v)
                continue;
            const bool insertShared = sameInsert(facts.at(l), facts.at(v));
            // A hit by block key is only a candidate, since the key ignores the layout.
            if (!insertShared && !sameBlock(facts.at(l), facts.at(v), entities.at(l), entities.at(v)))
                continue;
            if (!fitsBesideLabel(entities.at(v), entities.at(l)))
                continue;
            const TitleFieldRow *row = titleFieldRow(entities.at(l).text);
            // Numbers, revisions, dates and scales never name their neighbours.
            if (!row || row->identifierValued)
                continue;
            // Labels agree when their fields do: DRAWING TITLE and DWG TITLE both mean
            // drawing_title, while PROJECT NAME beside either of them is a conflict.
            if (!chosen)
                chosen = row;
            else if (row->field != chosen->field)
                conflicting = true;
            anySameInsert = anySameInsert || insertShared;
        }
        if (!chosen)
            continue;
        // A conflict also discards the first verdict: a text that was RoomName with 0.82 becomes
        // Unknown with 0. Without any usable label, the first verdict stands.
        if (conflicting) {
            result[v]
                = verdict(CadTextRole::Unknown, 0.0, QStringLiteral("conflicting_title_field_evidence"));
        } else if (anySameInsert) {
            result[v] = verdict(
                chosen->valueRole, 0.96, QStringLiteral("same_insert_near_title_label"), chosen->field);
        } else {
            // Sharing only the block definition is weaker evidence than sharing an insert, so it
            // stays below 0.96; a title, border or sheet name in the context raises it from 0.8 to
            // 0.9.
            const QString &context = contexts.at(v);
            const bool titleContext = context.contains(QLatin1String("TITLE"))
                || context.contains(QLatin1String("BORDER")) || context.contains(QLatin1String("SHEET"));
            result[v] = verdict(chosen->valueRole, titleContext ? 0.9 : 0.8,
                QStringLiteral("observed_near_title_label"), chosen->field);
        }
    }
    return result;
}

// Applies only the context rule of the first pass. A text that classify() would already call a
// title label or an attribute value can still be true here.
bool CadTextRoleClassifier::isContextQualifiedTechnicalIdentifier(const TextEntity &entity)
{
    return isContextQualified(entity.text, roleContext(entity));
}

QString CadTextRoleClassifier::roleKey(CadTextRole role)
{
    // Without a default branch the compiler can warn when a new role has no key. Unknown, and a
    // value outside the enumeration, reach the return at the end.
    switch (role) {
    case CadTextRole::Unknown:
        break;
    case CadTextRole::Identifier:
        return QStringLiteral("identifier");
    case CadTextRole::TitleLabel:
        return QStringLiteral("title_label");
    case CadTextRole::DrawingTitleValue:
        return QStringLiteral("drawing_title_value");
    case CadTextRole::ProjectNameValue:
        return QStringLiteral("project_name_value");
    case CadTextRole::RevisionDescriptionValue:
        return QStringLiteral("revision_description_value");
    case CadTextRole::RoomName:
        return QStringLiteral("room_name");
    case CadTextRole::LegendItem:
        return QStringLiteral("legend_item");
    case CadTextRole::EquipmentLabel:
        return QStringLiteral("equipment_label");
    case CadTextRole::BrandOrCompany:
        return QStringLiteral("brand_or_company");
    case CadTextRole::GeneralText:
        return QStringLiteral("general_text");
    }
    return QStringLiteral("unknown");
}

QString CadTextRoleClassifier::semanticFingerprint()
{
    return QStringLiteral("cad-text-role-v3");
}
