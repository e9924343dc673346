#include "office/DocumentEngine.h"

#include "office/DocumentCachedTranslation.h"
#include "office/DocumentFontService.h"
#include "office/DocumentMissedTranslationDetector.h"
#include "office/DocumentProtection.h"
#include "office/DocumentRepairs.h"
#include "office/OoxmlDocument.h"
#include "office/OoxmlMemory_p.h"
#include "office/OoxmlPackage.h"
#include "office/OoxmlText.h"

#include "cad/analysis/IndustryDetector.h"
#include "cad/analysis/TranslationQualityRules.h"
#include "translation/client/ITranslator.h"
#include "translation/resources/TranslationCache.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cmath>

namespace {

const QString kCancelled = QStringLiteral("Document translation was cancelled.");
// Text units, or characters of text, above which a task gives memory back
// before its peaks, at a cost in time a smaller one would notice: a document
// of a few long paragraphs weighs as much as one of many.
constexpr qsizetype kLargeTaskUnits = 50000;
constexpr qint64 kLargeTaskCharacters = 16'000'000;

bool isLargeTask(const QList<DocumentTextUnit> &units)
{
    if (units.size() > kLargeTaskUnits)
        return true;
    qint64 characters = 0;
    for (const DocumentTextUnit &unit : units)
        characters += unit.text.size();
    return characters > kLargeTaskCharacters;
}

// The same file under another name (a link, a symlinked folder) counts as
// the same: writing there would replace the source with its translation.
bool sameFile(const QString &input, const QString &output)
{
    const QString cleanInput = QDir::cleanPath(QFileInfo(input).absoluteFilePath());
    const QString cleanOutput = QDir::cleanPath(QFileInfo(output).absoluteFilePath());
    if (cleanInput == cleanOutput)
        return true;
    return QFileInfo::exists(output) && OoxmlPackage::namesSameFile(input, output);
}

std::function<void(int, int)> progressRange(const DocumentEngine::Progress &progress, int from, int span,
                                            const QString &stage)
{
    if (!progress)
        return {};
    return [progress, from, span, stage](int done, int total) {
        progress(total < 1 ? from + span : from + int(std::round(double(done) * span / double(total))), stage);
    };
}

} // namespace

QString documentTermsDigest(const QList<DocumentTerm> &terms)
{
    QByteArray bytes("document-terms-v1");
    bytes.append('\x1f');
    for (const DocumentTerm &term : terms) {
        bytes.append(term.source.toUtf8());
        bytes.append('\x1f');
        bytes.append(term.target.toUtf8());
        bytes.append('\x1e');
    }
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

DocumentEngine::DocumentEngine(ITranslator *translator, std::shared_ptr<TranslationCache> cache)
    : m_translator(translator)
    , m_cache(std::move(cache))
{
}

DocumentTaskResult DocumentEngine::execute(const DocumentTaskConfig &config, const Progress &progress,
                                           const Log &log, const Cancelled &isCancelled) const
{
    QElapsedTimer timer;
    timer.start();
    DocumentTaskResult result;
    auto fail = [&result](const QString &message) {
        result.success = false;
        result.errorMessage = message;
        return result;
    };
    auto report = [&progress](int percent, const QString &stage) {
        if (progress)
            progress(percent, stage);
    };
    auto write = [&log](const QString &level, const QString &message) {
        if (log)
            log(level, message);
    };
    auto cancelled = [&isCancelled] { return isCancelled && isCancelled(); };

    if (!m_translator || !m_cache)
        return fail(QStringLiteral("Document translation dependencies are incomplete."));
    if (!config.outputPath.trimmed().isEmpty() && sameFile(config.inputPath, config.outputPath))
        return fail(QStringLiteral("The Office output path must be different from the source file."));
    if (!config.outputPath.isEmpty() && QFileInfo::exists(config.outputPath) && !config.overwrite)
        return fail(QStringLiteral("The document output already exists; overwrite is disabled."));
    if (cancelled())
        return fail(kCancelled);

    report(2, QStringLiteral("Reading Office package"));
    // The tree extraction keeps is the write's alone: a task that ends
    // before it lets the tree go rather than hold it till the next one.
    struct ForgetKeptTree
    {
        ~ForgetKeptTree() { OoxmlText::forgetParsedPart(); }
    } forgetKeptTree;
    DocumentModel model = OoxmlDocument::extract(config);
    if (!model.ok)
        return fail(model.error);
    const QList<DocumentTextUnit> &units = model.units;
    const bool largeTask = isLargeTask(units);
    // The tree extraction kept for the write would sit idle beside the
    // planning and translation tables of a large task, and planning's peak
    // stood on top of it: the write parses that part again instead. A small
    // task's tables weigh less than the tree, and parsing again took a tenth
    // of a cached rerun of one.
    if (largeTask)
        OoxmlText::forgetParsedPart();
    result.textUnits = qint32(units.size());
    write(QStringLiteral("INFO"), QStringLiteral("Document extraction: %1 text unit(s) from %2 package part(s)")
                                      .arg(units.size())
                                      .arg(model.partPaths.size()));
    if (units.isEmpty())
        return fail(QString::fromLatin1(kNoTranslatableDocumentTextError));

    const QString budgetKey = config.aiBudgetContext.budgetKey;
    report(8, QStringLiteral("Analyzing document industry"));
    // The texts go with the detection: they share the units' copies, which
    // the write frees before its peak.
    const IndustryDetectionResult industry = [&] {
        QList<QString> texts;
        texts.reserve(units.size());
        for (const DocumentTextUnit &unit : units)
            texts.append(unit.text);
        return IndustryDetector::detect(m_translator, m_cache.get(), texts, QStringLiteral("office_document"),
                                        config.sourceLanguage, budgetKey);
    }();
    result.industryCode = industry.code;
    result.industryName = industry.name;
    result.industryConfidence = industry.confidence;
    result.industryApplied = industry.applied;
    if (industry.requested)
        ++result.apiUnits;
    const QString confidence = QString::number(industry.confidence * 100.0, 'f', 2);
    write(QStringLiteral("INFO"),
          industry.applied
              ? QStringLiteral("Industry terminology enabled: %1 (%2% confidence; %3 verified evidence items)")
                    .arg(industry.name, confidence, QString::number(industry.evidence.size()))
              : QStringLiteral("Industry terminology not applied; using general translation (%1, confidence %2%)")
                    .arg(industry.reason, confidence));
    if (cancelled())
        return fail(kCancelled);

    report(10, QStringLiteral("Mining repeated phrases"));
    const QStringList phrases = DocumentTranslationPlanner::repeatedPhrases(units);
    result.repeatedPhrases = qint32(phrases.size());
    int cacheHits = 0;
    int apiUnits = result.apiUnits;
    QStringList phraseIssues;
    const QList<DocumentTerm> terms = DocumentCachedTranslation::translateRepeatedPhrases(
        m_translator, m_cache.get(), phrases, config.sourceLanguage, config.targetLanguage, industry, &cacheHits,
        &apiUnits, config.processingConcurrency,
        progressRange(progress, 10, 15, QStringLiteral("Translating repeated phrases")), &phraseIssues, budgetKey);
    if (!phraseIssues.isEmpty()) {
        const QString warning =
            QStringLiteral("%1 repeated phrase translation(s) were skipped; document translation will continue "
                           "without those optional consistency hints. First issue: %2")
                .arg(phraseIssues.size())
                .arg(phraseIssues.first());
        result.warnings.append(warning);
        write(QStringLiteral("WARNING"), warning);
    }
    result.apiUnits = apiUnits;
    result.cacheHits = cacheHits;
    if (cancelled())
        return fail(kCancelled);

    report(27, QStringLiteral("Planning consistent translation"));
    DocumentTranslationPlan plan = DocumentTranslationPlanner::createPlan(units, config.sourceLanguage,
                                                                          config.targetLanguage, terms,
                                                                          config.glossary);
    if (!plan.ok)
        return fail(plan.error);
    // Planning's tables of every text are gone; their pages would stay held
    // under the translation's.
    if (largeTask)
        OoxmlMemory::releaseFreePages();
    for (QString &context : plan.contexts)
        context = IndustryDetector::augmentContext(context, industry);
    plan.budgetKey = budgetKey;
    result.canonicalSentences = plan.canonicalCount;
    result.apiUnits += qint32(plan.requestCount());
    write(QStringLiteral("INFO"),
          QStringLiteral("Document plan: %1 units -> %2 canonical sentences -> %3 repeated phrases -> %4 API units")
              .arg(units.size())
              .arg(plan.canonicalCount)
              .arg(terms.size())
              .arg(result.apiUnits));

    const QString cacheContext = QStringList{DocumentProtection::fingerprint(), documentTermsDigest(terms),
                                             TranslationQualityRules::semanticFingerprint(),
                                             DocumentMissedTranslationDetector::semanticFingerprint(),
                                             IndustryDetector::semanticFingerprint(industry),
                                             config.glossary.fingerprint}
                                     .join(QLatin1Char('|'));

    cacheHits = result.cacheHits;
    apiUnits = result.apiUnits;
    DocumentResultTable results = DocumentCachedTranslation::translateCached(
        m_translator, m_cache.get(), plan.requestCount(),
        [&plan](qsizetype from, qsizetype count) { return plan.requests(from, count); }, cacheContext, &cacheHits,
        &apiUnits, config.processingConcurrency,
        progressRange(progress, 30, 45, QStringLiteral("Translating document text")));
    result.cacheHits = cacheHits;
    result.apiUnits = apiUnits;

    // Answers that broke the rules past the failure limit got no repair:
    // retrying them one by one would only repeat the cost.
    qsizetype ruleFailures = 0;
    QString firstRuleFailure;
    for (qsizetype i = 0; i < results.size(); ++i) {
        if (results.success(i))
            continue;
        const TranslationResult failed = results.at(i);
        if (failed.errorCode != QLatin1String(DocumentCachedTranslation::kRuleStopCode))
            continue;
        if (ruleFailures++ == 0)
            firstRuleFailure = failed.errorMessage;
    }
    if (ruleFailures > 0) {
        const QString message =
            QStringLiteral("%1 of %2 text translations failed the translation rules, more than the %3 a task may "
                           "lose; the run stopped without repairing them. No output was written. %4")
                .arg(ruleFailures)
                .arg(plan.requestCount())
                .arg(DocumentCachedTranslation::ruleFailureLimit(plan.requestCount()))
                .arg(firstRuleFailure);
        write(QStringLiteral("ERROR"), message);
        return fail(message);
    }

    DocumentRepairs::Context repairs;
    repairs.translator = m_translator;
    repairs.cache = m_cache.get();
    repairs.cacheContext = cacheContext;
    repairs.budgetKey = budgetKey;
    repairs.sourceLanguage = config.sourceLanguage;
    repairs.targetLanguage = config.targetLanguage;
    repairs.result = &result;
    repairs.log = write;
    repairs.cancelled = cancelled;

    // A cancel stops the repairs at their next request; nothing is written.
    if (DocumentRepairs::repairDelivery(repairs, plan, &results) == DocumentRepairs::StageEnd::Cancelled)
        return fail(kCancelled);
    if (DocumentRepairs::repairProtection(repairs, plan, &results) == DocumentRepairs::StageEnd::Cancelled)
        return fail(kCancelled);

    DocumentRepairs::Finalized finalized;
    finalized.byUnit =
        DocumentTranslationPlanner::finalize(units, plan, results, &finalized.failures, &finalized.warnings);
    if (!finalized.failures.isEmpty())
        return fail(QStringLiteral("%1 document translation(s) failed. No output was written. %2")
                        .arg(finalized.failures.size())
                        .arg(finalized.failures.first()));
    if (DocumentRepairs::checkConsistency(repairs, units, plan, results, terms, config.strictConsistencyRepair,
                                          &finalized)
        == DocumentRepairs::StageEnd::Cancelled)
        return fail(kCancelled);
    // No request is made past here: their texts and contexts (one each for
    // paragraphs, whose context quotes the text before) go before the review
    // and the write's copies.
    results = {};
    plan.requestTexts = {};
    plan.contexts = {};
    result.warnings.append(finalized.warnings);
    result.reviewNotes.append(finalized.warnings);
    if (cancelled())
        return fail(kCancelled);

    const QList<DocumentReviewRecord> records = DocumentRepairs::reviewCompleteness(repairs, units, finalized.byUnit);

    report(82, QStringLiteral("Validating target fonts"));
    // One pass over the units: their dispositions, the texts the write takes
    // (all it needs of the results) and the characters the fonts must cover:
    // only which characters occur decides the fonts, so each goes once.
    QList<DocumentUnitDisposition> dispositions = plan.dispositions;
    OoxmlTranslations translations(units.size());
    std::vector<bool> seenRecord(size_t(finalized.byUnit.slotCount()), false);
    QSet<char32_t> seenCharacters;
    QString fontCharacters;
    bool anyTranslated = false;
    for (qsizetype i = 0; i < units.size(); ++i) {
        const qsizetype slot = finalized.byUnit.slot(i);
        if (slot < 0)
            continue;
        if (DocumentRepairs::isFallbackOrigin(finalized.byUnit.origin(i)) && i < dispositions.size())
            dispositions[i] = DocumentUnitDisposition::fallback;
        if (!finalized.byUnit.success(i))
            continue;
        const QStringView text = finalized.byUnit.translatedView(i);
        translations.set(i, text);
        anyTranslated = true;
        if (seenRecord[size_t(slot)])
            continue;
        seenRecord[size_t(slot)] = true;
        // By code point as the font check reads them, a lone surrogate
        // kept as it is.
        for (qsizetype at = 0; at < text.size(); ++at) {
            const bool pair = text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate();
            const QStringView one = text.mid(at, pair ? 2 : 1);
            const char32_t c = pair ? QChar::surrogateToUcs4(one[0], one[1]) : one[0].unicode();
            at += pair ? 1 : 0;
            if (!seenCharacters.contains(c)) {
                seenCharacters.insert(c);
                fontCharacters.append(one);
            }
        }
    }
    seenRecord = {};
    seenCharacters = {};
    QStringList translatedTexts;
    if (anyTranslated)
        translatedTexts.append(fontCharacters);
    const DocumentFontProfile fonts =
        DocumentFontService::resolve(config.targetLanguage, config.targetFont, translatedTexts);
    if (!fonts.ok)
        return fail(fonts.notes.join(QStringLiteral("; ")));
    write(QStringLiteral("INFO"), QStringLiteral("Target fonts: Latin/Western=%1; East Asian=%2")
                                      .arg(fonts.latinFont, fonts.eastAsianFont));

    report(88, QStringLiteral("Writing Office package"));
    // The results and the unit list go before the write takes its peak.
    translatedTexts = {};
    fontCharacters = {};
    finalized.byUnit = DocumentUnitResults();
    results = {};
    plan = {};
    const OoxmlWriteUnits writeUnits = OoxmlWriteUnits::take(model, dispositions);
    dispositions.clear();
    if (largeTask) // the translation's records leave their pages held
        OoxmlMemory::releaseFreePages();
    const OoxmlWriteResult written = OoxmlDocument::write(config, model, writeUnits, translations, fonts);
    if (!written.success)
        return fail(written.errorMessage);
    result.outputPath = written.outputPath;
    result.warnings.append(written.warnings);
    result.reviewRecords = records;
    if (!records.isEmpty()) {
        const QString line =
            QStringLiteral("Office unresolved-translation report queued with %1 record(s)").arg(records.size());
        result.warnings.append(line);
        write(QStringLiteral("INFO"), line);
    }
    if (written.translatedSheetNames > 0)
        write(QStringLiteral("INFO"), QStringLiteral("Translated %1 Excel sheet name(s) and synchronized references")
                                          .arg(written.translatedSheetNames));
    if (written.localizedNumberingLevels > 0)
        write(QStringLiteral("INFO"),
              QStringLiteral("Localized %1 Chinese Word numbering level(s) to Western numbering")
                  .arg(written.localizedNumberingLevels));

    result.success = true;
    result.elapsedMs = timer.elapsed();
    report(100, QStringLiteral("Completed"));
    return result;
}
