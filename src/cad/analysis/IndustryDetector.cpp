/*
 * Finds out whether content lines belong to one industry by asking a translator, and carries an
 * accepted verdict into later translation requests. detect reduces the lines to distinct samples,
 * builds one request from them, takes the answer from the cache or the translator, and passes it
 * to evaluateResponse, which checks the reply against those same samples. Outcomes short of
 * acceptance leave applied false and put an explanation in reason. applyToRequests then rewrites
 * request contexts through augmentContext, and both do nothing unless applied is set.
 */
#include "cad/analysis/IndustryDetector.h"

#include "cad/analysis/IndustryDetector_p.h"
#include "cad/analysis/TranslationPlanner.h"
#include "cad/analysis/TranslationPlanner_p.h"
#include "translation/client/ITranslator.h"
#include "translation/resources/TranslationCache.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

// Goes into the cache key and both fingerprints, so a new value here also sets new verdicts apart
// from those recorded under the old one.
const QString kVersion = QStringLiteral("industry-detection-v1");
// An exclusive limit: evaluateResponse compares with >, so a confidence of exactly 0.98 is not
// adopted.
constexpr double kThreshold = 0.98;
constexpr qsizetype kMaxSampleLength = 500;
constexpr qsizetype kMaxCollected = 10000;
// Must stay at least 2, since chooseIndexes divides by this value minus one.
constexpr qsizetype kEvenlySpaced = 80;
constexpr qsizetype kMaxChosen = 160;
// Counts the samples' UTF-16 units alone; JSON quoting and the source kind come on top.
constexpr qsizetype kMaxSentCharacters = 12000;
// Each accepted snippet uses up a sample of its own and three are needed for adoption, so fewer
// samples could never lead to an applied result.
constexpr qsizetype kMinSamples = 3;

// The codes the industry prompt allows, with their display names.
const QHash<QString, QString> &industryTable()
{
    // Doubles as the whitelist for replies: evaluateResponse lower-cases the code before looking
    // it up, so the keys here must be lower case.
    static const QHash<QString, QString> table{
        {QStringLiteral("general"), QStringLiteral("General")},
        {QStringLiteral("mechanical_industrial"), QStringLiteral("Mechanical engineering and industrial equipment")},
        {QStringLiteral("electrical_power"), QStringLiteral("Electrical engineering and power systems")},
        {QStringLiteral("process_petrochemical"), QStringLiteral("Process engineering, chemical and petrochemical")},
        {QStringLiteral("architecture_construction"), QStringLiteral("Architecture, civil engineering and construction")},
        {QStringLiteral("hvac_building_services"), QStringLiteral("HVAC and building services")},
        {QStringLiteral("manufacturing_automation"), QStringLiteral("Manufacturing and industrial automation")},
        {QStringLiteral("automotive"), QStringLiteral("Automotive")},
        {QStringLiteral("aerospace_defense"), QStringLiteral("Aerospace and defense")},
        {QStringLiteral("rail_transit"), QStringLiteral("Rail transit")},
        {QStringLiteral("marine_shipbuilding"), QStringLiteral("Marine engineering and shipbuilding")},
        {QStringLiteral("electronics_semiconductor"), QStringLiteral("Electronics and semiconductor")},
        {QStringLiteral("telecommunications_it"), QStringLiteral("Telecommunications and information technology")},
        {QStringLiteral("medical_pharmaceutical"), QStringLiteral("Medical devices and pharmaceutical")},
        {QStringLiteral("water_environmental"), QStringLiteral("Water treatment and environmental engineering")},
        {QStringLiteral("mining_metallurgy"), QStringLiteral("Mining and metallurgy")},
        {QStringLiteral("energy_renewables"), QStringLiteral("Energy and renewable energy")},
        {QStringLiteral("food_beverage"), QStringLiteral("Food and beverage processing")},
        {QStringLiteral("agriculture"), QStringLiteral("Agriculture and agricultural engineering")},
        {QStringLiteral("pulp_paper"), QStringLiteral("Pulp and paper")},
        {QStringLiteral("textile_apparel"), QStringLiteral("Textile and apparel")},
        {QStringLiteral("packaging_printing"), QStringLiteral("Packaging and printing")},
        {QStringLiteral("public_infrastructure"), QStringLiteral("Public infrastructure and municipal engineering")},
        {QStringLiteral("fire_safety"), QStringLiteral("Fire protection and safety engineering")},
        {QStringLiteral("logistics_material_handling"), QStringLiteral("Logistics and material handling")},
        {QStringLiteral("legal_contract"), QStringLiteral("Legal and commercial contracts")},
        {QStringLiteral("procurement_supply_chain"), QStringLiteral("Procurement and supply chain")},
    };
    return table;
}

// Letters counted per code point, as "\p{L}" does.
template<typename Predicate>
qsizetype countCodePoints(const QString &text, Predicate predicate)
{
    // Decoding to UCS-4 joins surrogate pairs, so a letter outside the basic plane counts once; a
    // loop over QChar would see two surrogates and no letter.
    const QList<uint> codePoints = text.toUcs4();
    return std::count_if(codePoints.cbegin(), codePoints.cend(), [&predicate](uint c) { return predicate(char32_t(c)); });
}

// Leaves code, name and applied at their defaults, so callers get a complete verdict that changes
// no request.
IndustryDetectionResult generalResult(const QString &reason, bool requested)
{
    IndustryDetectionResult result;
    result.reason = reason;
    result.requested = requested;
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// Samples

QList<QString> IndustrySampling::collectSamples(const QList<QString> &contentLines)
{
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    QList<QString> samples;
    QSet<QString> seen;
    for (const QString &line : contentLines) {
        for (const QString &part : line.split(lineBreaks, Qt::SkipEmptyParts)) {
            QString sample = part.simplified();
            // The cut can fall just behind a blank, hence the second trim.
            if (sample.size() > kMaxSampleLength)
                sample = sample.left(kMaxSampleLength).trimmed();
            // Duplicates are judged by the normalized key, but the sample keeps its own spelling,
            // so the first spelling met is the one that is sent. Keys shorter than two units,
            // empty ones included, are dropped.
            const QString key = TranslationPlanner::normalizedKey(sample);
            if (key.size() < 2 || seen.contains(key))
                continue;
            seen.insert(key);
            samples.append(sample);
            // Ends the whole scan, not just this line, which bounds the scoring and sorting in
            // chooseIndexes.
            if (samples.size() >= kMaxCollected)
                return samples;
        }
    }
    return samples;
}

int IndustrySampling::sampleScore(const QString &sample)
{
    // Matches two ASCII capitals in a row, a digit followed by an ASCII letter, or one of the
    // listed separators; a single match earns the whole bonus.
    static const QRegularExpression technical(QStringLiteral("([A-Z]{2,}|\\d+[A-Za-z]|[/_.:\\-])"));
    const qsizetype digits =
        std::count_if(sample.cbegin(), sample.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const qsizetype letters = countCodePoints(sample, [](char32_t c) { return QChar::isLetter(c); });
    // Each part is capped so that long texts cannot win on length alone; the highest score is 240
    // + 20 + 160 + 20 = 440. "FCU-01 220V" gets 11 for length, 5 for digits, 2 * 4 for letters and
    // 20 for the pattern, which makes 44.
    return int(std::min<qsizetype>(sample.size(), 240) + std::min<qsizetype>(digits, 20)
               + 2 * std::min<qsizetype>(letters, 80) + (technical.match(sample).hasMatch() ? 20 : 0));
}

QList<qsizetype> IndustrySampling::chooseIndexes(const QList<QString> &samples)
{
    const qsizetype n = samples.size();
    QList<qsizetype> chosen;
    if (n <= kMaxChosen) {
        for (qsizetype i = 0; i < n; ++i)
            chosen.append(i);
        return chosen;
    }
    QList<bool> taken(n, false);
    for (qsizetype i = 0; i < kEvenlySpaced; ++i) {
        // Spreads the picks from the first sample to the last: with n = 200, i = 1 gives 199 / 79
        // = 2 and i = 79 gives 199. As n is above 160 here, the step exceeds one and the 80
        // indexes are distinct, leaving 80 places for the best scores.
        const qsizetype index = i * (n - 1) / (kEvenlySpaced - 1);
        if (!taken[index]) {
            taken[index] = true;
            chosen.append(index);
        }
    }
    QList<int> scores(n);
    QList<qsizetype> byScore(n);
    for (qsizetype i = 0; i < n; ++i) {
        scores[i] = sampleScore(samples.at(i));
        byScore[i] = i;
    }
    // The stable sort keeps equal scores in content order, so the same lines lead to the same
    // choice and thus to the same request text, which the cache lookup relies on.
    std::stable_sort(byScore.begin(), byScore.end(), [&scores](qsizetype a, qsizetype b) { return scores[a] > scores[b]; });
    for (const qsizetype index : std::as_const(byScore)) {
        if (chosen.size() >= kMaxChosen)
            break;
        if (!taken[index]) {
            taken[index] = true;
            chosen.append(index);
        }
    }
    // Restores content order, since contentSamples fills its character budget from the front.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

QList<QString> IndustrySampling::contentSamples(const QList<QString> &contentLines)
{
    const QList<QString> samples = collectSamples(contentLines);
    QList<QString> kept;
    qsizetype characters = 0;
    for (const qsizetype index : chooseIndexes(samples)) {
        const QString &sample = samples.at(index);
        // Skips a sample that does not fit instead of stopping, so a shorter one further on can
        // still use the space: at 11900 characters a sample of 150 is passed over, while a later
        // one of 80 is kept.
        if (!kept.isEmpty() && characters + sample.size() > kMaxSentCharacters)
            continue;
        kept.append(sample);
        characters += sample.size();
    }
    return kept;
}

TranslationRequest IndustrySampling::request(const QList<QString> &contentSamples, const QString &sourceKind,
                                             const QString &sourceLanguage, const QString &budgetKey)
{
    TranslationRequest request;
    request.id = QStringLiteral("industry-detection");
    request.text = compactJson(QJsonObject{{QStringLiteral("source_kind"), sourceKind},
                                       {QStringLiteral("content_samples"), QJsonArray::fromStringList(contentSamples)}});
    request.context = compactJson(QJsonObject{{QStringLiteral("source_kind"), sourceKind}});
    request.sourceLanguage = sourceLanguage;
    // A marker in the language field, not a language; the answer wanted is a JSON verdict rather
    // than a translation.
    request.targetLanguage = QStringLiteral("industry-classification");
    request.profile = QStringLiteral("industry-detection");
    request.budgetKey = budgetKey;
    request.kind = AiRequestKind::Initial;
    // evaluateResponse reads the reply as one JSON object, so the samples have to be judged
    // together in a single request.
    request.segmentable = false;
    request.repairUnits = 1;
    return request;
}

// ---------------------------------------------------------------------------
// Detection

IndustryDetectionResult IndustryDetector::detect(ITranslator *translator, TranslationCache *cache,
                                                 const QList<QString> &contentLines, const QString &sourceKind,
                                                 const QString &sourceLanguage)
{
    return detect(translator, cache, contentLines, sourceKind, sourceLanguage, QString());
}

IndustryDetectionResult IndustryDetector::detect(ITranslator *translator, TranslationCache *cache,
                                                 const QList<QString> &contentLines, const QString &sourceKind,
                                                 const QString &sourceLanguage, const QString &budgetKey)
{
    const QList<QString> samples = IndustrySampling::contentSamples(contentLines);
    // Checked before the translator, so too little content is reported as such even when no
    // translator is set. Neither exit counts as a request.
    if (samples.size() < kMinSamples)
        return generalResult(QStringLiteral("insufficient_content_for_industry_analysis"), false);
    if (!translator)
        return generalResult(QStringLiteral("industry_analyzer_not_configured"), false);

    const TranslationRequest request = IndustrySampling::request(samples, sourceKind, sourceLanguage, budgetKey);
    QString key;
    TranslationResult answer;
    bool cached = false;
    if (cache) {
        key = cache->makeKey(request, translator->cacheIdentity(), kVersion);
        // A hit counts only if the stored answer was a success; otherwise the translator is asked
        // and its result replaces whatever the lookup left in answer.
        cached = cache->lookup(key, &answer) && answer.success;
    }
    if (!cached) {
        answer = translator->translate(request);
        if (!answer.success) {
            // The translator's own message, if there is one, becomes the reason. Returning here
            // also keeps failed answers out of the cache.
            return generalResult(answer.errorMessage.isEmpty() ? QStringLiteral("industry_analysis_failed")
                                                               : answer.errorMessage,
                                 true);
        }
    }
    // The cache holds the raw reply, not the verdict, so a cached answer goes through the same
    // confidence and evidence checks as a new one.
    const IndustryDetectionResult result = evaluateResponse(answer.translatedText, samples);
    // validResponse means well-formed, not adopted: a reply with low confidence is stored too,
    // while one with broken JSON or an unknown code is not and will not be found by a later
    // lookup.
    if (cache && result.validResponse) {
        answer.sourceText = request.text;
        cache->store(key, answer);
    }
    return result;
}

IndustryDetectionResult IndustryDetector::evaluateResponse(const QString &reply, const QList<QString> &contentSamples)
{
    IndustryDetectionResult result;
    result.requested = true;
    // The reply must be a JSON object and nothing else; apart from surrounding whitespace, extra
    // text around the object makes it invalid.
    const QJsonDocument document = QJsonDocument::fromJson(reply.trimmed().toUtf8());
    if (!document.isObject()) {
        result.reason = QStringLiteral("invalid_industry_response");
        return result;
    }
    const QJsonObject object = document.object();
    const QString code = object.value(QLatin1String("industry_code")).toString().trimmed().toLower();
    const QJsonValue confidence = object.value(QLatin1String("confidence"));
    // The confidence must be a JSON number; a quoted "0.99" is rejected like an unknown code.
    if (!industryTable().contains(code) || !confidence.isDouble()) {
        result.reason = QStringLiteral("invalid_industry_code_or_confidence");
        return result;
    }
    double x = confidence.toDouble();
    // Accepts percentages: 99 becomes 0.99. Exactly 1 stays full confidence, while 1.5 is read as
    // 1.5 percent and becomes 0.015. Values below 0 or above 100 fail the next check.
    if (x > 1.0 && x <= 100.0)
        x /= 100.0;
    if (x < 0.0 || x > 1.0) {
        result.reason = QStringLiteral("invalid_industry_confidence");
        return result;
    }
    // From here on code, name and confidence hold the model's answer even if it is not adopted, so
    // a non-general code does not by itself mean that the industry applies.
    result.validResponse = true;
    result.code = code;
    result.name = industryTable().value(code);
    result.confidence = x;

    // Each snippet must stand in a sample of its own; overlapping ones count once.
    QStringList acceptedKeys;
    QList<bool> used(contentSamples.size(), false);
    const QJsonArray evidence = object.value(QLatin1String("evidence")).toArray();
    for (const QJsonValue &element : evidence) {
        const QString text = element.toString().simplified();
        const QString key = TranslationPlanner::normalizedKey(text);
        if (key.isEmpty() || acceptedKeys.contains(key))
            continue;
        // A snippet such as "-" or "A" would be found in almost any content and proves nothing.
        if (countCodePoints(text, [](char32_t c) { return QChar::isLetterOrNumber(c); }) < 2)
            continue;
        qsizetype sample = -1;
        for (qsizetype i = 0; i < contentSamples.size(); ++i) {
            // Takes the first sample not yet claimed. The snippet was whitespace-collapsed just as
            // the samples were, so differences in spacing do not prevent a match.
            if (!used[i] && contentSamples.at(i).contains(text, Qt::CaseInsensitive)) {
                sample = i;
                break;
            }
        }
        if (sample < 0)
            continue;
        // Compares in both directions, so the order of the snippets does not matter: with the key
        // "pump station" accepted, "pump" is refused, and the reverse holds too. The sample is
        // claimed only after this test, so a refused snippet leaves it free for a later one.
        const bool overlaps = std::any_of(acceptedKeys.cbegin(), acceptedKeys.cend(), [&key](const QString &accepted) {
            return key.contains(accepted) || accepted.contains(key);
        });
        if (overlaps)
            continue;
        acceptedKeys.append(key);
        used[sample] = true;
        result.evidence.append(text);
    }

    // Tested first, so a general verdict is never applied, however high its confidence. For other
    // codes, 0.99 with three snippets is adopted, 0.99 with two lacks evidence, and 0.98 falls
    // through to the confidence reason.
    if (code == QLatin1String("general")) {
        result.reason = QStringLiteral("model_selected_general_translation");
    } else if (x > kThreshold && result.evidence.size() > 2) {
        result.applied = true;
        result.reason = QStringLiteral("high_confidence_industry_adopted");
    } else if (x > kThreshold) {
        result.reason = QStringLiteral("insufficient_verified_industry_evidence");
    } else {
        result.reason = QStringLiteral("industry_confidence_not_above_98_percent");
    }
    return result;
}

void IndustryDetector::applyToRequests(QList<TranslationRequest> *requests, const IndustryDetectionResult &result)
{
    if (!requests || !result.applied)
        return;
    // Requests of one document mostly share a few contexts: each is
    // augmented once and its copies share the outcome, where a copy per
    // request cost more than the texts on a workbook of tiny cells.
    QHash<QString, QString> augmented;
    for (TranslationRequest &request : *requests) {
        auto found = augmented.constFind(request.context);
        if (found == augmented.cend()) {
            // Bounds the memory when nearly every context differs. Clearing loses only saved work,
            // and found is reassigned by the insert below, so no stale iterator is used.
            if (augmented.size() >= 1024)
                augmented.clear();
            found = augmented.insert(request.context, augmentContext(request.context, result));
        }
        request.context = found.value();
    }
}

QString IndustryDetector::augmentContext(const QString &context, const IndustryDetectionResult &result)
{
    if (!result.applied)
        return context;
    QJsonObject object;
    // A blank context starts from an empty object and a JSON object keeps its members. Anything
    // else, a JSON array included, is kept whole as a string under "local_context", so no caller
    // text is lost.
    if (!context.trimmed().isEmpty()) {
        const QJsonDocument document = QJsonDocument::fromJson(context.toUtf8());
        if (document.isObject())
            object = document.object();
        else
            object.insert(QStringLiteral("local_context"), context);
    }
    // insert replaces an existing "industry" member, so applying a result again does not stack
    // entries.
    object.insert(QStringLiteral("industry"),
                  QJsonObject{{QStringLiteral("code"), result.code},
                              {QStringLiteral("name"), result.name},
                              {QStringLiteral("confidence_gate_passed"), true},
                              {QStringLiteral("terminology_policy"),
                               QStringLiteral("Use established professional terminology for this industry and perform a "
                                              "domain-terminology consistency check before output.")}});
    return compactJson(object);
}

QString IndustryDetector::semanticFingerprint(const IndustryDetectionResult &result)
{
    // Verdicts that were not applied share the "general" suffix, whatever code the model named,
    // because they leave the request contexts unchanged.
    return kVersion + QLatin1Char(':') + (result.applied ? result.code : QStringLiteral("general"));
}

QString IndustryDetector::fingerprint()
{
    return kVersion;
}

double IndustryDetector::acceptanceThreshold()
{
    return kThreshold;
}
