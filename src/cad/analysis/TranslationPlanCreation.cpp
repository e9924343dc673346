// TranslationPlanner::createPlan: annotation, texts decided without the model,
// text groups, then protection, dictionary, context and requests.

#include "cad/analysis/TranslationPlanner.h"

#include "cad/analysis/CadBilingualTextResolver.h"
#include "cad/analysis/CadFragmentContextDetector.h"
#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/analysis/CadTechnicalExpressionClassifier.h"
#include "cad/analysis/CadTextRoleClassifier.h"
#include "cad/analysis/TranslationPlanner_p.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "translation/client/LanguageCodes.h"
#include "translation/resources/GlossaryMatcher.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

const QString kEntityType = QStringLiteral("entityType");
// Set by annotate on the working copy and read back by triage, so the audit check runs on the text
// as parsed, before an MTEXT is reduced to plain text.
const QString kAuditMetadata = QStringLiteral("drawingAuditMetadata");
const QString kNumericSlot = QStringLiteral("numeric_slot_context");

// Pads with zeros to at least six digits: 12 becomes "000012". A number of seven digits or more is
// written in full, so ids stay distinct but no longer line up.
QString sixDigits(qsizetype n)
{
    return QStringLiteral("%1").arg(n, 6, 10, QLatin1Char('0'));
}

// ---------------------------------------------------------------------------
// Chinese list markers: '（三）' -> '(3)', '十二、' -> '12.'

int chineseDigit(QChar c)
{
    switch (c.unicode()) {
    case 0x3007: case 0x96F6: return 0;
    case 0x4E00: return 1;
    case 0x4E8C: case 0x4E24: return 2;
    case 0x4E09: return 3;
    case 0x56DB: return 4;
    case 0x4E94: return 5;
    case 0x516D: return 6;
    case 0x4E03: return 7;
    case 0x516B: return 8;
    case 0x4E5D: return 9;
    default: return -1;
    }
}

// Returns 0 for a character that is no unit, which callers use as the test. Ten thousand and
// larger units are not recognised, so a text containing one is rejected as a marker.
int chineseUnit(QChar c)
{
    switch (c.unicode()) {
    case 0x5341: return 10;
    case 0x767E: return 100;
    case 0x5343: return 1000;
    default: return 0;
    }
}

// Recognises a text that is nothing but a Chinese number with optional list punctuation and
// rewrites it with ASCII digits and punctuation. It returns nullopt as soon as one character does
// not fit, so ordinary text falls through to the later steps of triage. A bare number counts too:
// '三' gives "3".
std::optional<QString> chineseListMarker(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    enum class Form { Parenthesised, CloseParen, Colon, Period, Bare } form = Form::Bare;
    QString s;
    const QChar first = t.front();
    const QChar last = t.back();
    // Both brackets must be of the same width. An opening bracket without its matching partner at
    // the end falls into the next branch and is rejected, while a closing bracket alone is a valid
    // marker form, as in '三)' to "3)".
    if (t.size() >= 2 && ((first == u'(' && last == u')') || (first == u'\uFF08' && last == u'\uFF09'))) {
        s = t.mid(1, t.size() - 2).trimmed();
        form = Form::Parenthesised;
    } else if (first == u'(' || first == u'\uFF08') {
        return std::nullopt;
    } else if (last == u')' || last == u'\uFF09') {
        form = Form::CloseParen;
    } else if (last == u':' || last == u'\uFF1A') {
        form = Form::Colon;
    } else if (last == u'.' || last == u'\uFF0E' || last == u'\u3001' || last == u'\u3002') {
        form = Form::Period;
    }
    if (form == Form::CloseParen || form == Form::Colon || form == Form::Period)
        s = t.left(t.size() - 1).trimmed();
    else if (form == Form::Bare)
        s = t;
    // A lone punctuation mark leaves nothing to read and ends here. The limit of eight characters
    // also bounds the value: eight digits give at most 99999999, so the sum below cannot overflow.
    if (s.isEmpty() || s.size() > 8)
        return std::nullopt;

    // This pass checks each character before the value is computed, so the loops below can call
    // chineseDigit on a non-unit without meeting -1. It also finds out which of the two ways of
    // writing numbers is in use.
    bool hasUnit = false;
    for (const QChar c : std::as_const(s)) {
        const bool unit = chineseUnit(c) != 0;
        if (!unit && chineseDigit(c) < 0)
            return std::nullopt;
        hasUnit = hasUnit || unit;
    }
    qint64 value = 0;
    // Without a unit the digits are positional, as in Arabic numbers: '一二' gives 1, then 1 * 10 +
    // 2 = 12.
    if (!hasUnit) {
        for (const QChar c : std::as_const(s))
            value = value * 10 + chineseDigit(c);
    } else {
        // With units, a digit waits in pending until its unit arrives. For '二十三' the 2 waits, the
        // ten adds 20, and the trailing 3 is added after the loop, giving 23. The start value
        // 10000 lies above the largest known unit, so any first unit is accepted.
        int lastUnit = 10000;
        int pending = -1;
        for (const QChar c : std::as_const(s)) {
            const int unit = chineseUnit(c);
            if (unit == 0) {
                pending = chineseDigit(c);
                continue;
            }
            // Units must strictly fall from left to right. '十百' is refused because 100 follows 10,
            // and a repeated unit is refused as well.
            if (unit >= lastUnit)
                return std::nullopt;
            // A unit with no digit before it counts once, which makes '十二' 10 + 2 = 12.
            value += qint64(unit) * (pending > 1 ? pending : 1);
            lastUnit = unit;
            pending = -1;
        }
        // The last digit has no unit after it and counts as ones. A zero in the middle is simply
        // overwritten by the next digit, so '一百零五' gives 100 + 5 = 105.
        if (pending >= 0)
            value += pending;
    }
    const QString n = QString::number(value);
    switch (form) {
    case Form::Parenthesised: return QLatin1Char('(') + n + QLatin1Char(')');
    case Form::CloseParen: return n + QLatin1Char(')');
    case Form::Colon: return n + QLatin1Char(':');
    case Form::Period: return n + QLatin1Char('.');
    case Form::Bare: break;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Annotations

// Adds the planner's annotations to texts without building each text's whole
// map: texts whose properties share a map and get the same annotations share
// the annotated map too, as their parsed facts do.
class SharedAnnotations
{
public:
    // Puts the annotations over the map the properties already share; an annotation replaces an
    // existing value of the same name. The first call for a given map and annotation set builds
    // the merged map, and later calls with the same pair reuse it.
    void add(TextProperties &properties, const QVariantMap &annotations)
    {
        if (annotations.isEmpty())
            return;
        const QVariantMap &current = properties.sharedPart();
        QByteArray key;
        {
            // The address of a map's first value names its shared data; the
            // entry below keeps that data alive, so the address stays its own.
            QDataStream stream(&key, QIODevice::WriteOnly);
            // The annotations are written in the sorted order of their map, so equal sets give
            // equal bytes. Empty maps have no first value and use 0 as their address, which lets
            // them share one entry per annotation set.
            stream << quint64(current.isEmpty() ? 0 : quintptr(&current.constBegin().value())) << annotations;
        }
        auto hit = m_maps.constFind(key);
        if (hit == m_maps.constEnd()) {
            QVariantMap annotated = current;
            for (auto it = annotations.constBegin(); it != annotations.constEnd(); ++it)
                annotated.insert(it.key(), it.value());
            hit = m_maps.insert(key, Entry{current, annotated});
        }
        properties.setSharedPart(hit->annotated);
    }

private:
    struct Entry
    {
        // Not read again, but it must stay: it holds a reference to the source data, without which
        // the address in the key could be freed and taken by a different map.
        QVariantMap source;
        QVariantMap annotated;
    };
    QHash<QByteArray, Entry> m_maps;
};

// ---------------------------------------------------------------------------
// Request contexts

bool isMText(const TextEntity &entity)
{
    return entity.properties.value(kEntityType).toString().compare(QLatin1String("MTEXT"), Qt::CaseInsensitive) == 0;
}

// Short Chinese labels whose meaning the neighbours may settle.
bool isShortHanLabel(const QString &text)
{
    // Counting code points rather than UTF-16 units makes a rare character outside the basic plane
    // count once. Digits and punctuation are free, while Latin letters count: 'DN100钢管' has four
    // letters and qualifies.
    bool han = false;
    int letters = 0;
    for (const uint c : text.toUcs4()) {
        han = han || QChar::script(c) == QChar::Script_Han;
        if (QChar::isLetter(c))
            ++letters;
    }
    return han && letters <= 8;
}

// Describes an entity's neighbours in its fragment group. The result is an empty object when there
// is no usable companion, and unitContext and planGroup both take that to mean that no fragment
// member should be written.
QJsonObject fragmentGroupContext(const CadFragmentAssessment &fragment)
{
    if (!fragment.isFragment || fragment.position < 0 || fragment.companionText.trimmed().isEmpty())
        return {};
    // A detector result that carries just the single companion text is treated as a list of one,
    // so the code below handles one shape.
    const QStringList companions =
        fragment.companionTexts.isEmpty() ? QStringList{fragment.companionText} : fragment.companionTexts;
    QJsonArray companionArray;
    for (const QString &companion : companions) {
        if (!companion.trimmed().isEmpty())
            companionArray.append(companion);
    }
    QJsonObject object{
        {QStringLiteral("group_id"), fragment.groupId},
        {QStringLiteral("relation"), fragment.relation},
        {QStringLiteral("position"), fragment.position},
        {QStringLiteral("companion_text"), fragment.companionText},
        {QStringLiteral("companion_texts"), companionArray},
        {QStringLiteral("confidence"), fragment.confidence},
        {QStringLiteral("evidence"), QJsonArray::fromStringList(fragment.evidence)},
        {QStringLiteral("rule_version"), CadFragmentContextDetector::semanticFingerprint()},
    };
    // A numeric slot gets its own guidance and no line numbers, since its companions are values
    // around the text and not lines of the same sentence.
    if (fragment.relation == kNumericSlot) {
        object.insert(QStringLiteral("guidance"),
                      QStringLiteral("Use nearby numeric/specification entities only to understand the missing slot. "
                                     "Translate this source entity separately, keep the slot boundary, and never copy, "
                                     "insert, merge, omit, duplicate or reorder a companion value."));
    } else {
        object.insert(QStringLiteral("guidance"),
                      QStringLiteral("Use neighboring lines only to resolve this item's meaning; translate and return "
                                     "this item separately, and never merge, omit, duplicate or reorder line slots."));
        // The entity itself is added to its companions: two companions give a line_count of 3.
        object.insert(QStringLiteral("line_count"), int(companions.size()) + 1);
        // With a single companion the group has positions 0 and 1, so the other position is 1
        // minus this one: 0 gives 1 and 1 gives 0. With more companions one number could not
        // describe them.
        if (companions.size() == 1)
            object.insert(QStringLiteral("companion_position"), 1 - fragment.position);
    }
    return object;
}

// The role context goes into requests shared by the group, so it is written when all entities
// agree on role and title field with a confidence of at least 0.95. One entity that differs drops
// it for the whole group. The list must not be empty, as the first entity sets the values to
// compare with.
QJsonObject roleContext(const QList<qsizetype> &indexes, const QList<CadTextRoleAssessment> &roles)
{
    const CadTextRoleAssessment &first = roles.at(indexes.first());
    for (const qsizetype index : indexes) {
        const CadTextRoleAssessment &role = roles.at(index);
        // The range test depends on the numeric order of the role enum; inserting a role before or
        // inside the range changes which ones qualify.
        const int value = int(role.role);
        if (role.confidence < 0.95 || role.titleField.isEmpty() || value < 3 || value > 5 || role.role != first.role
            || role.titleField != first.titleField)
            return {};
    }
    return QJsonObject{
        {QStringLiteral("cad_role"), CadTextRoleClassifier::roleKey(first.role)},
        {QStringLiteral("cad_field"), first.titleField},
        {QStringLiteral("guidance"), QStringLiteral("translate natural language; preserve identifiers")},
        {QStringLiteral("rule_version"), CadTextRoleClassifier::semanticFingerprint()},
    };
}

// Works on the text after protection, the form from which the request text is made, and returns an
// empty object when nothing was detected or no source fragment was named. A non-empty result also
// makes planGroup build contexts entity by entity.
QJsonObject technicalExpressionContext(const QString &protectedText, const QString &sourceLanguage,
                                       const QString &targetLanguage)
{
    const CadTechnicalExpressionAssessment assessment =
        CadTechnicalExpressionClassifier::assess(protectedText, sourceLanguage, targetLanguage);
    if (!assessment.detected || assessment.sourceFragments.isEmpty())
        return {};
    return QJsonObject{
        {QStringLiteral("kind"), assessment.kind},
        {QStringLiteral("source_script"), assessment.sourceScript},
        {QStringLiteral("source_fragments"), QJsonArray::fromStringList(assessment.sourceFragments)},
        {QStringLiteral("rule_version"), CadTechnicalExpressionClassifier::semanticFingerprint()},
    };
}

// The entries are hints for the model. They are marked as not binding because an exact, standalone
// match has already been answered directly in planGroup and does not get this far.
QJsonArray suggestionEntries(const QList<CadDictionarySuggestion> &suggestions)
{
    QJsonArray entries;
    for (const CadDictionarySuggestion &suggestion : suggestions) {
        entries.append(QJsonObject{
            {QStringLiteral("entry_id"), suggestion.entryId},
            {QStringLiteral("source"), suggestion.sourceText},
            {QStringLiteral("suggested_target"), suggestion.targetText},
            {QStringLiteral("industry_code"), suggestion.industryCode},
            {QStringLiteral("similarity"), suggestion.score},
            {QStringLiteral("non_binding"), true},
            {QStringLiteral("allow_inflection"), suggestion.targetIsRussian},
        });
    }
    return entries;
}

// The request context: only the members that say something; empty, not "{}",
// when none does.
QString unitContext(const QStringList &nearby, const QJsonArray &suggestions, const QJsonObject &role,
                    const QJsonObject &fragment, const QJsonObject &technical)
{
    QJsonObject object;
    if (!nearby.isEmpty())
        object.insert(QStringLiteral("nearbyTexts"), QJsonArray::fromStringList(nearby));
    if (!suggestions.isEmpty())
        object.insert(QStringLiteral("dictionary_suggestions"), suggestions);
    if (!role.isEmpty())
        object.insert(QStringLiteral("cad_semantics"), role);
    if (!fragment.isEmpty())
        object.insert(QStringLiteral("fragment_group"), fragment);
    if (!technical.isEmpty())
        object.insert(QStringLiteral("cad_technical_expression"), technical);
    return object.isEmpty() ? QString() : compactJson(object);
}

// Everything one plan creation reads and writes, so that the steps can be
// separate functions without long parameter lists.
struct PlanBuild
{
    PlanBuild(const QList<TextEntity> &input, const QString &sourceLanguage, const QString &targetLanguage,
              const QString &industryCode, bool industryApplied, const GlossarySnapshot &glossary,
              CadWriteMode writeMode, const IProtectionUnit *protection, const ICadDictionary *dictionary)
        : input(input)
        , sourceLanguage(sourceLanguage)
        , targetLanguage(targetLanguage)
        , industryCode(industryCode)
        , industryApplied(industryApplied)
        , glossary(glossary)
        , writeMode(writeMode)
        , protection(protection)
        , dictionary(dictionary)
    {
    }

    // These references point at the arguments of createPlan, so a PlanBuild must not outlive that
    // call.
    const QList<TextEntity> &input;
    const QString &sourceLanguage;
    const QString &targetLanguage;
    const QString &industryCode;
    bool industryApplied;
    const GlossarySnapshot &glossary;
    CadWriteMode writeMode;
    const IProtectionUnit *protection;
    const ICadDictionary *dictionary;

    // plan.entities, working, roles and fragments run in parallel: one index means the same entity
    // in all four. Adding, removing or sorting in one of them breaks the mapping of answers.
    TranslationPlan plan;
    // Holds the texts the analysers, the glossary and the protection see, with MTEXT reduced to
    // plain text where needed. plan.entities keeps the texts as parsed.
    QList<TextEntity> working;
    QList<CadTextRoleAssessment> roles;
    QList<CadFragmentAssessment> fragments;
    GlossarySnapshot preparedGlossary;
    // Group keys in the order first met. groupIndexes is a hash without a stable order, so group
    // numbers and ids are taken from this list.
    QStringList groupKeys;
    QHash<QString, QList<qsizetype>> groupIndexes;
    std::unique_ptr<NearbyTextIndex> nearbyIndex;

    // Records an answer that needs no model. Call it once per entity, and not for an entity that
    // was put into a mapping, or the plan's promise of exactly one outcome is broken.
    void direct(qsizetype index, const QString &decided)
    {
        const TextEntity &entity = plan.entities.at(index);
        TranslationResult result;
        result.id = entity.id;
        result.sourceText = plannedSourceText(entity);
        result.translatedText = decided;
        result.confidence = 1.0;
        result.success = true;
        plan.directResults.append(result);
    }

    // Builds the index on first use, so a plan whose texts need no neighbours does not pay for it.
    // It is built from working and must not be asked for before annotate has put the final texts
    // there.
    const NearbyTextIndex &nearby()
    {
        if (!nearbyIndex)
            nearbyIndex = std::make_unique<NearbyTextIndex>(working);
        return *nearbyIndex;
    }

    void annotate(const QList<CadAxisSegment> &axisSegments);
    void triage();
    void plan113();
    void planGroup(const ProtectionOutput &output, const QList<qsizetype> &indexes, QHash<QString, qsizetype> &requestByKey);
};

// Prepares the four parallel lists. The texts are flagged and projected first, because the role
// classifier reads the projected texts and the fragment detector needs the roles in turn.
void PlanBuild::annotate(const QList<CadAxisSegment> &axisSegments)
{
    working = input;
    SharedAnnotations shared;
    for (TextEntity &work : working) {
        QVariantMap flags;
        // Tested before the projection below replaces the text, so the detector sees the text as
        // parsed.
        if (CadMissedTranslationDetector::isDrawingAuditMetadata(work.text))
            flags.insert(kAuditMetadata, true);
        if (MTextPlainTextProjection::requiresPlainTextRewrite(work)) {
            work.text = MTextPlainTextProjection::translatableText(work.text);
            flags.insert(kPlannerPlainMTextProjection, true);
        }
        shared.add(work.properties, flags);
    }
    roles = CadTextRoleClassifier::classify(working);
    fragments = CadFragmentContextDetector::detect(working, roles, axisSegments);
    // The analysers promise one record per entity; pad so that a short list
    // can never index out of range below.
    roles.resize(working.size());
    fragments.resize(working.size());

    const QString roleFingerprint = CadTextRoleClassifier::semanticFingerprint();
    const QString fragmentFingerprint = CadFragmentContextDetector::semanticFingerprint();
    QSet<QString> groups;
    // Taken from the input and not from working, so that the parsed texts survive; the properties
    // are copied over at the end of the loop.
    plan.entities = input;
    for (qsizetype i = 0; i < working.size(); ++i) {
        QVariantMap annotations;
        const CadTextRoleAssessment &role = roles.at(i);
        annotations.insert(QStringLiteral("cadRole"), CadTextRoleClassifier::roleKey(role.role));
        annotations.insert(QStringLiteral("cadRoleConfidence"), role.confidence);
        annotations.insert(QStringLiteral("cadRoleEvidence"), role.evidence);
        annotations.insert(QStringLiteral("cadTitleField"), role.titleField);
        annotations.insert(QStringLiteral("cadRoleFingerprint"), roleFingerprint);
        const CadFragmentAssessment &fragment = fragments.at(i);
        if (fragment.isFragment) {
            annotations.insert(QStringLiteral("cadFragmentGroup"), fragment.groupId);
            annotations.insert(QStringLiteral("cadFragmentPosition"), fragment.position);
            annotations.insert(QStringLiteral("cadFragmentConfidence"), fragment.confidence);
            annotations.insert(QStringLiteral("cadFragmentEvidence"), fragment.evidence);
            annotations.insert(QStringLiteral("cadFragmentRelation"), fragment.relation);
            annotations.insert(QStringLiteral("cadFragmentPreserveSourceGroup"), fragment.preserveSourceGroup);
            annotations.insert(QStringLiteral("cadFragmentRepairOnly"), fragment.repairOnly);
            annotations.insert(QStringLiteral("cadFragmentReconstructedText"), fragment.reconstructedText);
            annotations.insert(QStringLiteral("cadFragmentFingerprint"), fragmentFingerprint);
            // Members of one group carry the same id, so the set counts groups and not fragments.
            groups.insert(fragment.groupId);
        }
        shared.add(working[i].properties, annotations);
        // Both copies carry the same annotations; only their texts differ.
        plan.entities[i].properties = working.at(i).properties;
    }
    plan.fragmentGroupCount = int(groups.size());
    plan.entityCount = int(input.size());
}

// Tries the decisions in a fixed order and takes the first that fits: an entity gets one direct
// result or joins one text group. Moving a step changes results. For instance, the glossary comes
// before the audit metadata check, so a full glossary match translates even such a text.
void PlanBuild::triage()
{
    using CadTranslationDirectionPolicy::isExplicitChineseToWestern;
    for (qsizetype i = 0; i < working.size(); ++i) {
        const TextEntity &work = working.at(i);
        const TextEntity &planned = plan.entities.at(i);
        // Skipped and blank texts get their own text back, so they still have a result and are
        // counted as protected.
        if (work.skip || work.text.trimmed().isEmpty()) {
            direct(i, planned.text);
            ++plan.fullyProtectedCount;
            continue;
        }
        const GlossaryProtectionResult glossaryMatch = GlossaryMatcher::protect(work.text, preparedGlossary,
                                                                                QStringLiteral("ZVK"));
        if (!glossaryMatch.directTranslation.isEmpty()) {
            direct(i, glossaryMatch.directTranslation);
            ++plan.exactDictionaryHitCount;
            continue;
        }
        if (work.properties.value(kAuditMetadata).toBool()) {
            direct(i, planned.text);
            ++plan.fullyProtectedCount;
            continue;
        }
        // List markers are converted for an explicit Chinese to Western direction and no other.
        // They count as dictionary hits, because they too are translated without the model.
        if (isExplicitChineseToWestern(work.text, sourceLanguage, targetLanguage)) {
            if (const std::optional<QString> marker = chineseListMarker(work.text)) {
                direct(i, *marker);
                ++plan.exactDictionaryHitCount;
                continue;
            }
        }
        const CadBilingualTextResolution bilingual = CadBilingualTextResolver::resolve(work.text, sourceLanguage, targetLanguage);
        if (bilingual.kind != 0) {
            // Beside its source a text that needs no translation gets its
            // own text as parsed: the bilingual writer then adds nothing,
            // where the plain reading of an MTEXT would read as a new text.
            direct(i, writeMode == CadWriteMode::Replace ? bilingual.text : planned.text);
            // Kind 2 is counted as a selection from a bilingual text; every other non-zero kind is
            // counted as already being in the target language.
            ++(bilingual.kind == 2 ? plan.bilingualSelectionCount : plan.alreadyTargetCount);
            continue;
        }
        if (CadMissedTranslationDetector::isAlreadyTargetLanguageTechnicalText(work.text, targetLanguage)
            || fragments.at(i).preserveSourceGroup
            || CadTextRoleClassifier::isContextQualifiedTechnicalIdentifier(work)) {
            direct(i, planned.text);
            ++plan.fullyProtectedCount;
            continue;
        }
        // Texts with the same normalized key are planned together. The first member later stands
        // for the group in protection and dictionary lookups. Indexes are appended in entity
        // order, which keeps each list ascending.
        const QString key = TranslationPlanner::normalizedKey(work.text);
        auto group = groupIndexes.find(key);
        if (group == groupIndexes.end()) {
            groupKeys.append(key);
            group = groupIndexes.insert(key, {});
        }
        group->append(i);
    }
    // Counts the groups left for protection; texts decided above are not included.
    plan.uniqueTextCount = int(groupKeys.size());
}

// Protects one text per group in a single batch and turns the outputs into direct results or
// requests. On an error it returns with ok still false, and requests and results planned up to
// then stay in the plan, so callers must look at ok before using it.
void PlanBuild::plan113()
{
    QList<ProtectionInput> inputs;
    QHash<QString, qsizetype> groupById;
    inputs.reserve(groupKeys.size());
    for (qsizetype g = 0; g < groupKeys.size(); ++g) {
        // The id is the group's position, such as "u000000" for the first, and is the link from an
        // output back to its group. The outputs may therefore come in another order, though
        // requests are then numbered in that order.
        const QString id = QLatin1Char('u') + sixDigits(g);
        inputs.append(ProtectionInput{id, working.at(groupIndexes.value(groupKeys.at(g)).first()).text, sourceLanguage,
                                      targetLanguage});
        groupById.insert(id, g);
    }
    const QList<ProtectionOutput> outputs = protection->protectBatch(inputs);
    // Together with the checks for unknown and repeated ids below, equal sizes prove that each
    // group is covered: three distinct known ids for three groups leave none out.
    if (outputs.size() != inputs.size()) {
        plan.error = QStringLiteral("Protection unit returned an incomplete batch");
        return;
    }
    // Reached when triage decided everything. The plan is complete with its direct results alone.
    if (outputs.isEmpty()) {
        plan.apiUnitCount = 0;
        plan.ok = true;
        return;
    }

    QHash<QString, qsizetype> requestByKey; // request key -> position in plan.requests
    QSet<qsizetype> planned;
    for (const ProtectionOutput &output : outputs) {
        if (!output.success) {
            plan.error = QStringLiteral("Protection failed for %1: %2").arg(output.id, output.error);
            return;
        }
        // One output per group, with the group's id: anything else would map
        // answers onto the wrong entities or none.
        const auto group = groupById.constFind(output.id);
        if (group == groupById.constEnd()) {
            plan.error = QStringLiteral("Protection unit returned an unknown group %1").arg(output.id);
            return;
        }
        if (planned.contains(*group)) {
            plan.error = QStringLiteral("Protection unit returned group %1 twice").arg(output.id);
            return;
        }
        planned.insert(*group);
        planGroup(output, groupIndexes.value(groupKeys.at(*group)), requestByKey);
    }
    plan.apiUnitCount = int(plan.requests.size());
    plan.ok = true;
}

// Decides one group. It ends with direct results for all members, or splits them into context
// variants and attaches each variant to a new or an already known request.
void PlanBuild::planGroup(const ProtectionOutput &output, const QList<qsizetype> &indexes,
                          QHash<QString, qsizetype> &requestByKey)
{
    // Nothing is left to translate in this mode. Each entity gets its own parsed text and not that
    // of the first member, because texts with one normalized key may still differ in spelling.
    if (output.mode == 0) {
        for (const qsizetype index : indexes)
            direct(index, plan.entities.at(index).text);
        plan.fullyProtectedCount += int(indexes.size());
        return;
    }
    const QString &text0 = working.at(indexes.first()).text;
    // One MTEXT among the members is enough, since they share the request.
    const bool segmentable =
        std::any_of(indexes.cbegin(), indexes.cend(), [this](qsizetype index) { return isMText(working.at(index)); });
    if (dictionary) {
        const CadDictionaryMatch match =
            dictionary->lookupExact(text0, sourceLanguage, targetLanguage, industryCode, industryApplied);
        // An entry that is found but not standalone safe is not used as the answer; the group goes
        // on towards a request.
        if (match.found && match.standaloneSafe) {
            for (const qsizetype index : indexes)
                direct(index, match.targetText);
            plan.exactDictionaryHitCount += int(indexes.size());
            return;
        }
    }
    // The glossary runs on text that protection has already changed. The mapping therefore has to
    // keep both the protection context and the glossary replacements, as both changes must be
    // undone in the answer.
    const GlossaryProtectionResult glossaryProtected =
        GlossaryMatcher::protect(output.protectedText, preparedGlossary, QStringLiteral("ZVK"));
    QList<CadDictionarySuggestion> suggestions;
    if (dictionary)
        suggestions = dictionary->suggestions(text0, sourceLanguage, targetLanguage, industryCode, industryApplied, 3);
    if (!suggestions.isEmpty())
        ++plan.fuzzyHintUnitCount;
    const QJsonObject role = roleContext(indexes, roles);
    const QJsonObject technical = technicalExpressionContext(output.protectedText, sourceLanguage, targetLanguage);
    // Neighbouring texts go into the first request if the protection mode asks for them or the
    // dictionary offers uncertain hints. Otherwise they are left out, which lets more entities
    // share a request.
    const bool contextRequired = output.mode == 2 || !suggestions.isEmpty();
    const bool activeFragment = std::any_of(indexes.cbegin(), indexes.cend(), [this](qsizetype index) {
        return fragments.at(index).isFragment && !fragments.at(index).repairOnly;
    });

    // Repair context: never sent with the first translation.
    QJsonObject repair;
    // The request has room for one repair context, so the first member with a usable one supplies
    // it for the group.
    for (const qsizetype index : indexes) {
        const CadFragmentAssessment &fragment = fragments.at(index);
        if (!fragment.isFragment || !fragment.repairOnly)
            continue;
        const QJsonObject context = fragmentGroupContext(fragment);
        if (!context.isEmpty()) {
            repair.insert(QStringLiteral("fragment_group"), context);
            break;
        }
    }
    if (CadTranslationDirectionPolicy::isExplicitChineseToWestern(text0, sourceLanguage, targetLanguage)
        && !text0.isEmpty() && isShortHanLabel(text0)) {
        QStringList collected;
        QSet<QString> seen;
        // Gathers up to four distinct neighbours over the members, going to the next member while
        // there is room. Comparing normalized keys keeps spelling variants of one text from using
        // up the places.
        for (qsizetype n = 0; n < indexes.size() && collected.size() < 4; ++n) {
            // Neighbours are sanitized by the protection unit before they enter a context, here
            // and in the variants below.
            const QStringList sanitized = protection->sanitizeContext(nearby().nearbyTexts(indexes.at(n), true)).texts;
            for (const QString &text : sanitized) {
                const QString key = TranslationPlanner::normalizedKey(text);
                if (key.isEmpty() || seen.contains(key))
                    continue;
                seen.insert(key);
                collected.append(text);
                if (collected.size() >= 4)
                    break;
            }
        }
        if (!collected.isEmpty())
            repair.insert(QStringLiteral("nearbyTexts"), QJsonArray::fromStringList(collected));
    }
    const QString repairContext = repair.isEmpty() ? QString() : compactJson(repair);

    // Variants in first-seen order, so that request ids do not depend on hashing.
    QStringList variantKeys;
    QHash<QString, QList<qsizetype>> variantEntities;
    QHash<QString, QString> variantContexts;
    // Nothing here differs between the members, so they form a single variant under the empty key,
    // with at most the common role as context.
    if (!contextRequired && !activeFragment && technical.isEmpty()) {
        variantKeys.append(QString());
        variantEntities.insert(QString(), indexes);
        variantContexts.insert(QString(), unitContext({}, {}, role, {}, {}));
    } else {
        const QJsonArray suggestionArray = suggestionEntries(suggestions);
        // Each entity builds its own context, and those with identical contexts fall into one
        // variant. Three entities of which two have the same surroundings give two variants, and
        // contextVariantCount grows by 2.
        for (const qsizetype index : indexes) {
            const QStringList nearbyTexts = contextRequired
                ? protection->sanitizeContext(nearby().nearbyTexts(index, false)).texts
                : QStringList();
            const QString context =
                unitContext(nearbyTexts, suggestionArray, role, fragmentGroupContext(fragments.at(index)), technical);
            // The hash gives a key of fixed length however long the context is.
            const QString key =
                QString::fromLatin1(QCryptographicHash::hash(context.toUtf8(), QCryptographicHash::Sha256).toHex());
            auto variant = variantEntities.find(key);
            if (variant == variantEntities.end()) {
                variantKeys.append(key);
                variantContexts.insert(key, context);
                variant = variantEntities.insert(key, {});
            }
            variant->append(index);
        }
        plan.contextVariantCount += int(variantKeys.size());
    }

    // Ties the request key to the protection rules, the dictionary and the glossary in use.
    // Without a dictionary the middle part is empty but its separators stay, so the parts cannot
    // shift.
    const QString fingerprint = output.ruleSetFingerprint + QLatin1Char('|')
        + (dictionary ? dictionary->fingerprint() : QString()) + QLatin1Char('|') + glossary.fingerprint;
    for (const QString &variantKey : std::as_const(variantKeys)) {
        const QString context = variantContexts.value(variantKey);
        // Built from the text after both protections. Two groups whose sources differ just in
        // protected parts can thus meet in one request, each with its own mapping to restore its
        // parts.
        const QString key =
            TranslationPlanner::requestKey(glossaryProtected.text, context, sourceLanguage, targetLanguage, fingerprint);
        QString requestId;
        const auto known = requestByKey.constFind(key);
        if (known != requestByKey.constEnd()) {
            TranslationRequest &request = plan.requests[*known];
            requestId = request.id;
            // A later group may fill in an absent repair context, but the first one found stays.
            // The repair context is not part of the key, so groups that differ in it still share
            // the request.
            if (!repairContext.isEmpty() && request.nearbyContext.isEmpty())
                request.nearbyContext = repairContext;
        } else {
            // The size before the append is the new request's position: the first gets "t000000".
            // The same size is stored in requestByKey below, so both must be read before the
            // request is appended.
            requestId = QLatin1Char('t') + sixDigits(plan.requests.size());
            TranslationRequest request;
            request.id = requestId;
            request.text = glossaryProtected.text;
            request.context = context;
            request.sourceLanguage = sourceLanguage;
            request.targetLanguage = targetLanguage;
            request.profile = QStringLiteral("cad");
            request.kind = AiRequestKind::Initial;
            request.segmentable = segmentable;
            request.nearbyContext = repairContext;
            request.repairUnits = 1;
            requestByKey.insert(key, plan.requests.size());
            plan.requests.append(request);
            // The unit starts without mappings; the append after the branch adds one for new and
            // known requests alike.
            plan.units.insert(requestId, TranslationPlanUnit{requestId, {}});
        }
        plan.units[requestId].mappings.append(TranslationPlanMapping{output.protectionContext,
                                                                     glossaryProtected.replacements,
                                                                     variantEntities.value(variantKey)});
    }
}

} // namespace

// Runs the steps in their required order: annotate fills the parallel lists, triage decides or
// groups the texts, and plan113 turns the groups into requests. Each step reads what the one
// before left in the PlanBuild.
TranslationPlan TranslationPlanner::createPlan(const QList<TextEntity> &entities, const QString &sourceLanguage,
                                               const QString &targetLanguage, const QString &industryCode,
                                               bool industryTerminologyApplied, const GlossarySnapshot &glossary,
                                               CadWriteMode writeMode, const QList<CadAxisSegment> &axisSegments) const
{
    PlanBuild build(entities, sourceLanguage, targetLanguage, industryCode, industryTerminologyApplied, glossary,
                    writeMode, m_protection.get(), m_dictionary.get());
    build.annotate(axisSegments);
    // Checked after annotate, so even the failed plan carries the annotated entities and their
    // counts, with ok false and the reason in error.
    if (!m_protection) {
        build.plan.error = QStringLiteral("Protection unit is not configured");
        return std::move(build.plan);
    }
    // Matching against an unprepared snapshot builds its index per text;
    // prepare a private copy once. The request keys keep the caller's fingerprint.
    build.preparedGlossary = glossary;
    if (!GlossaryMatcher::isPrepared(build.preparedGlossary))
        GlossaryMatcher::prepare(&build.preparedGlossary);
    build.triage();
    build.plan113();
    // The plan is a member of a local object and would be copied by a plain return, so the move is
    // written out.
    return std::move(build.plan);
}
