/*
 * Splits a text into fragments that are translated separately and joins the answers again.
 * planFragmentRepair() tries an anchored plan for short labels that mix Chinese runs with digits
 * or ASCII letters, and otherwise cuts the text at its placeholder tokens. Either plan holds an
 * ordered segment list which, with source fragments in place, spells out the parent text exactly;
 * assembleFragmentAnswers() walks that list and puts the source back where an answer is unusable.
 * Fragment ids link the two steps, so the answers must be keyed by the ids of the plan's requests.
 */
#include "cad/pipeline/CadFragmentRepair.h"

#include "cad/pipeline/CadRepairContext.h"
#include "translation/client/LanguageCodes.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace CadFragmentRepair {

namespace {

// Counted in UTF-16 units and inclusive: 48 still qualifies. It applies to the request text and
// the analysis text separately.
constexpr qsizetype kAnchoredTextLimit = 48;
constexpr int kAnchoredRunLimit = 4;
constexpr qsizetype kAnchorLength = 24;

const QRegularExpression &anyTokenPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(__ZVK_[PGS]\d+__)"));
    return pattern;
}

// Full-width comma, full stop, semicolon, exclamation and question mark, and line breaks. ASCII
// punctuation doesn't count, so "1.5" or "A,B" doesn't rule out the anchored plan.
const QRegularExpression &sentenceBreakPattern()
{
    static const QRegularExpression pattern(QStringLiteral("[\\x{FF0C}\\x{3002}\\x{FF1B}\\x{FF01}\\x{FF1F}\\r\\n]"));
    return pattern;
}

// Letters of any script, Han included; a piece without one has nothing to translate.
const QRegularExpression &letterPattern()
{
    static const QRegularExpression pattern(QStringLiteral(R"(\p{L})"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

QString withoutTokens(QString text)
{
    return text.remove(anyTokenPattern());
}

bool hasDigitOrAsciiLetter(const QString &text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.isDigit() || (c.unicode() < 0x80 && c.isLetter());
    });
}

// Starts from a copy so that languages and other settings carry over. Callers must still replace
// id, text and context, which are the parent's at this point.
TranslationRequest fragmentRequest(const TranslationRequest &parent)
{
    TranslationRequest request = parent;
    request.profile = QStringLiteral("cad-soft-quality-repair");
    request.kind = AiRequestKind::QualityRepair;
    request.segmentable = false;
    request.nearbyContext.clear();
    return request;
}

struct HanRun
{
    qsizetype start = 0;
    qsizetype end = 0;
};

// Turns each Han run into a request and copies the text between runs as literals. With XX as a Han
// run, "DN50 XX A" gives the literal "DN50 ", the fragment "XX" (5 to 7) and the literal " A". The
// runs must be in ascending order and must not overlap.
CadFragmentRepairPlan anchoredPlan(const TranslationRequest &request, const QString &analysisText,
                                   const QList<HanRun> &runs)
{
    const QJsonObject parentContext = QJsonDocument::fromJson(request.context.toUtf8()).object();
    const QString &text = request.text;
    CadFragmentRepairPlan plan;
    plan.parentId = request.id;
    plan.parentText = text;
    // The caller has already checked the language direction; the flag makes assembly reject
    // answers that still contain Han.
    plan.explicitChineseToWestern = true;
    qsizetype p = 0;
    for (qsizetype i = 0; i < runs.size(); ++i) {
        const HanRun run = runs.at(i);
        const QString before = text.mid(p, run.start - p);
        if (!before.isEmpty()) {
            CadFragmentSegment literal;
            literal.literal = before;
            plan.segments.append(literal);
        }
        // The right neighbour ends where the next run begins, so an anchor never includes another
        // fragment's Han text.
        const qsizetype nextStart = i + 1 < runs.size() ? runs.at(i + 1).start : text.size();
        const QString after = text.mid(run.end, nextStart - run.end);

        QJsonObject context;
        // Only these parent keys are passed on. If the parent context is not a JSON object, none
        // is found and the fragment gets just the two entries below.
        for (const char *key : {"industry", "cad_semantics", "cad_technical_expression", "fragment_group"}) {
            const QString name = QLatin1String(key);
            if (parentContext.contains(name))
                context.insert(name, parentContext.value(name));
        }
        context.insert(QStringLiteral("semantic_fragment_repair"), true);
        context.insert(QStringLiteral("explicit_chinese_anchor_fallback"),
                       QJsonObject{{QStringLiteral("rule_version"), QStringLiteral("cad-zh-western-anchor-v1")},
                                   {QStringLiteral("parent_text"), withoutTokens(analysisText)},
                                   {QStringLiteral("fragment_index"), int(i)},
                                   {QStringLiteral("fragment_count"), int(runs.size())},
                                   {QStringLiteral("left_anchor"), withoutTokens(before).right(kAnchorLength)},
                                   {QStringLiteral("right_anchor"), withoutTokens(after).left(kAnchorLength)},
                                   {QStringLiteral("translate_only_fragment"), true}});

        TranslationRequest fragment = fragmentRequest(request);
        fragment.id = QStringLiteral("%1__anchored_chinese_fragment_%2").arg(request.id).arg(i);
        fragment.text = text.mid(run.start, run.end - run.start);
        fragment.context = QString::fromUtf8(QJsonDocument(context).toJson(QJsonDocument::Compact));
        // The first fragment carries the single unit, so the units of a plan add up to 1 however
        // many fragments it has.
        fragment.repairUnits = i == 0 ? 1 : 0;
        plan.requests.append(fragment);

        CadFragmentSegment segment;
        segment.sourceFragment = fragment.text;
        segment.fragmentId = fragment.id;
        plan.segments.append(segment);
        p = run.end;
    }
    if (p < text.size()) {
        CadFragmentSegment literal;
        literal.literal = text.mid(p);
        plan.segments.append(literal);
    }
    return plan;
}

// Appends one piece between tokens as a segment, with a request if it has a letter. For "  pump "
// the core is 2 to 6: two spaces go to leading, "pump" is sent and one space goes to trailing, so
// the spacing doesn't depend on the answer.
void addPiece(const TranslationRequest &request, const QString &piece, CadFragmentRepairPlan *plan)
{
    if (piece.isEmpty())
        return;
    qsizetype begin = 0;
    qsizetype end = piece.size();
    while (begin < end && piece.at(begin).isSpace())
        ++begin;
    while (end > begin && piece.at(end - 1).isSpace())
        --end;
    const QString core = piece.mid(begin, end - begin);
    CadFragmentSegment segment;
    // A blank piece, or one such as " 12.5 ", is kept whole with its spaces and costs no request.
    if (core.isEmpty() || !letterPattern().match(core).hasMatch()) {
        segment.literal = piece;
        plan->segments.append(segment);
        return;
    }
    TranslationRequest fragment = fragmentRequest(request);
    // Numbered by requests, not segments, so literals in between leave no gaps in the ids.
    fragment.id = QStringLiteral("%1__semantic_fragment_%2").arg(request.id).arg(plan->requests.size());
    fragment.text = core;
    fragment.context = QStringLiteral(R"({"semantic_fragment_repair":true})");
    plan->requests.append(fragment);
    segment.leading = piece.left(begin);
    segment.sourceFragment = core;
    segment.trailing = piece.mid(end);
    segment.fragmentId = fragment.id;
    plan->segments.append(segment);
}

// Cuts the text at its placeholder tokens, which are copied as literals and so can't be lost in
// translation. "Pump __ZVK_P0__ 12" sends just "Pump". A text without tokens, or without letters
// outside them, gives an empty plan.
CadFragmentRepairPlan semanticPlan(const TranslationRequest &request)
{
    const QString &text = request.text;
    if (!anyTokenPattern().match(text).hasMatch())
        return {};
    CadFragmentRepairPlan plan;
    plan.parentId = request.id;
    plan.parentText = text;
    plan.explicitChineseToWestern = CadTranslationDirectionPolicy::isExplicitChineseToWestern(
        text, request.sourceLanguage, request.targetLanguage);
    qsizetype p = 0;
    auto it = anyTokenPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        addPiece(request, text.mid(p, match.capturedStart() - p), &plan);
        CadFragmentSegment token;
        token.literal = match.captured(0);
        plan.segments.append(token);
        p = match.capturedEnd();
    }
    addPiece(request, text.mid(p), &plan);
    if (plan.requests.isEmpty())
        return {};
    return plan;
}

} // namespace

CadFragmentRepairPlan planFragmentRepair(const TranslationRequest &request, const QString &analysisText)
{
    using namespace CadTranslationDirectionPolicy;
    const QString analysis = analysisText.trimmed().isEmpty() ? request.text : analysisText;
    const QString &text = request.text;
    // The anchored plan needs an explicitly chosen Chinese source, a Latin or Cyrillic target, and
    // Han in both texts within the length limit.
    if (isExplicitChineseSelection(request.sourceLanguage) && isLatinOrCyrillicTarget(request.targetLanguage)
        && analysis.size() <= kAnchoredTextLimit && text.size() <= kAnchoredTextLimit && containsHan(analysis)
        && containsHan(text)) {
        QList<HanRun> runs;
        // Collects what lies outside the Han runs. A purely Chinese label leaves it empty, has no
        // neighbour to anchor on and goes to the semantic plan. Placeholder tokens stay in it, and
        // their letters count.
        QString rest;
        qsizetype p = 0;
        auto it = CadRepairContext::hanRunPattern().globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch match = it.next();
            runs.append({match.capturedStart(), match.capturedEnd()});
            rest += text.mid(p, match.capturedStart() - p);
            p = match.capturedEnd();
        }
        rest += text.mid(p);
        if (runs.size() <= kAnchoredRunLimit && !sentenceBreakPattern().match(text).hasMatch()
            && hasDigitOrAsciiLetter(rest))
            return anchoredPlan(request, analysis, runs);
    }
    return semanticPlan(request);
}

TranslationResult assembleFragmentAnswers(const CadFragmentRepairPlan &plan,
                                          const QHash<QString, TranslationResult> &answers)
{
    TranslationResult result;
    result.id = plan.parentId;
    result.sourceText = plan.parentText;
    // Starts at the top and falls to the weakest usable answer: 0.9 and 0.7 give 0.7.
    result.confidence = 1.0;
    int translated = 0;
    int retained = 0;
    QString notedCode;
    QString notedMessage;
    for (const CadFragmentSegment &segment : plan.segments) {
        if (segment.fragmentId.isEmpty()) {
            result.translatedText += segment.literal;
            continue;
        }
        // An id without an answer yields a default-constructed result here.
        const TranslationResult answer = answers.value(segment.fragmentId);
        bool hanTestPassed = true;
        // Tested only where the source fragment itself has Han.
        if (plan.explicitChineseToWestern && CadTranslationDirectionPolicy::containsHan(segment.sourceFragment))
            hanTestPassed = !CadTranslationDirectionPolicy::containsHan(answer.translatedText);
        const bool usable = answer.success && !answer.translatedText.trimmed().isEmpty() && hanTestPassed;
        result.translatedText += segment.leading;
        result.translatedText += usable ? answer.translatedText : segment.sourceFragment;
        result.translatedText += segment.trailing;
        if (usable) {
            result.confidence = std::min(result.confidence, answer.confidence);
            ++translated;
            continue;
        }
        ++retained;
        // The first failure that has a code is the one reported; one without a code is overwritten
        // by the next failure.
        if (!notedCode.isEmpty())
            continue;
        if (!hanTestPassed) {
            // comparableText() ignores case, punctuation and formatting codes, so an echo that
            // differs just in these still counts as unchanged.
            const bool unchanged = CadRepairContext::comparableText(answer.translatedText)
                == CadRepairContext::comparableText(segment.sourceFragment);
            notedCode = unchanged ? QStringLiteral("CAD_REPAIR_FRAGMENT_UNCHANGED_HAN")
                                  : QStringLiteral("CAD_REPAIR_FRAGMENT_RESIDUAL_HAN");
            notedMessage = unchanged ? QStringLiteral("Semantic fragment repair returned unchanged Han text")
                                     : QStringLiteral("Semantic fragment repair retained Han text");
        } else {
            notedCode = answer.errorCode;
            notedMessage = answer.errorMessage;
        }
    }
    // One usable fragment makes the whole a success. With three fragments and one retained,
    // success is true and the PARTIAL code is set as well, so errorCode alone doesn't mean
    // failure.
    if (translated > 0) {
        result.success = true;
        if (retained > 0) {
            result.errorCode = QStringLiteral("CAD_REPAIR_FRAGMENT_PARTIAL");
            result.errorMessage = QStringLiteral("%1 semantic fragment(s) retained source text").arg(retained);
        }
        return result;
    }
    // Every fragment kept its source, so translatedText equals the parent text here.
    result.success = false;
    result.confidence = 0.0;
    result.errorCode = notedCode.isEmpty() ? QStringLiteral("CAD_REPAIR_FRAGMENT_FAILED") : notedCode;
    result.errorMessage = notedMessage.isEmpty() ? QStringLiteral("Semantic fragment repair returned no usable text")
                                                 : notedMessage;
    return result;
}

} // namespace CadFragmentRepair
