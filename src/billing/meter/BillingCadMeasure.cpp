// CAD drawings: text that will go out for translation, weighted (Han 2,
// other visible characters 1), billed per paper-space layout when the
// drawing has any, else as a whole.

#include "billing/meter/BillingUsageMeter.h"

#include "billing/meter/BillingCounting_p.h"
#include "billing/meter/CadBillingLayouts.h"
#include "cad/analysis/CadBilingualTextResolver.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/ParseResult.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>

#include <memory>

namespace TelvoApp {

using namespace BillingCounting;
using TelvoCommerce::BillingMeterPolicy;
using TelvoCommerce::BillingScene;

namespace {

// Reported when pages were counted per layout; a drawing billed as a whole carries
// algorithmVersion(), which tells the two page rules apart.
const QString layoutMeterVersion = QStringLiteral("telvo-cad-layout-meter-v1");

// Matches placeholder tokens such as __ZVK_P12__. The static is built once, on first use.
const QRegularExpression &placeholderPattern()
{
    static const QRegularExpression pattern(QStringLiteral("__ZVK_P\\d+__"));
    return pattern;
}

// Tries the option, then the environment variable, then the candidate files. A path from the first
// two is taken without looking at the file, so a wrong one is not replaced by a candidate. A blank
// value counts as not given.
QString protectionRulesPath(const BillingUsageOptions &options)
{
    QString chosen = options.protectionRulesPath.trimmed().isEmpty() ? QString() : options.protectionRulesPath;
    if (chosen.isEmpty()) {
        const QString fromEnvironment = qEnvironmentVariable("ZVK_PROTECTION_RULES");
        if (!fromEnvironment.trimmed().isEmpty())
            chosen = fromEnvironment;
    }
    if (chosen.isEmpty()) {
        const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
        QStringList candidates;
        if (!appDir.isEmpty())
            candidates << QDir(appDir).filePath(QStringLiteral("../Resources/rules/cad-protection.json"))
                       << QDir(appDir).filePath(QStringLiteral("../rules/cad-protection.json"));
        candidates << QDir::current().filePath(QStringLiteral("rules/cad-protection.json"));
        for (const QString &candidate : std::as_const(candidates)) {
            const QFileInfo info(candidate);
            if (info.isFile() && info.isReadable()) {
                chosen = candidate;
                break;
            }
        }
    }
    // Absolute, so that the same relative path seen from another working directory does not hit
    // the cache entry of a different file.
    return chosen.isEmpty() ? QString() : QFileInfo(chosen).absoluteFilePath();
}

// Compiling the rule set's expressions dominates a small drawing's measurement and
// serialises threads on the JIT's executable mappings, so a loaded set is kept per
// file and reused while the file is unchanged. Compiled expressions are safe to
// share between threads.
std::shared_ptr<const RuleProtectionUnit> loadProtectionRules(const QString &path)
{
    const QFileInfo info(path);
    // Size and modification time are part of the key, so an edited file gets a new entry; the old
    // one stays until the table is cleared.
    const QString key = path + QLatin1Char('\n') + QString::number(info.size()) + QLatin1Char('\n')
                        + QString::number(info.lastModified().toMSecsSinceEpoch());
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const RuleProtectionUnit>> loaded;
    {
        const QMutexLocker locker(&mutex);
        if (const auto found = loaded.constFind(key); found != loaded.cend())
            return found.value();
    }
    // Loaded outside the lock, so a slow compile does not hold up other threads. Two threads that
    // miss together both load, and the later insert replaces the earlier entry.
    auto rules = std::make_shared<const RuleProtectionUnit>(path);
    // A set without a fingerprint did not load. It is returned uncached, so measureCadText() can
    // report its lastError() and the next call tries the file again.
    if (rules->fingerprint().isEmpty())
        return rules;
    const QMutexLocker locker(&mutex);
    // Keeps at most nine sets: a tenth key finds nine, clears them and goes in alone. Sets still
    // in use live on through their callers' shared_ptr.
    if (loaded.size() > 8)
        loaded.clear();
    loaded.insert(key, rules);
    return rules;
}

qint32 clampedContainers(qint64 n)
{
    return qint32(qMin<qint64>(n, std::numeric_limits<qint32>::max()));
}

} // namespace

// Adds 2 for a Han code point and 1 for any other that is not white space, then drops the sum if
// no letter was seen. "门 A1" gives 2 + 1 + 1 = 4, "12.5" gives 0. measureCadText() halves the
// weights, so one Han character bills like two Latin letters.
qint64 BillingUsageMeter::cadBillingWeight(QStringView text)
{
    qint64 weight = 0;
    bool hasLetter = false;
    bool saturated = false;
    forEachCodePoint(text, [&](char32_t c) {
        if (saturated || QChar::isSpace(c))
            return;
        hasLetter = hasLetter || isLetter(c);
        const qint64 w = QChar::script(c) == QChar::Script_Han ? 2 : 1;
        // Compared by subtraction, so the addition cannot overflow. The lambda cannot stop the
        // walk, so the flag turns the remaining code points into no-ops.
        if (weight > int64Max - w)
            saturated = true;
        else
            weight += w;
    });
    if (saturated)
        return int64Max;
    return hasLetter ? weight : 0;
}

// Default options name no target language, so the bilingual check is skipped, and no rules path,
// so the environment or a candidate file supplies it.
BillingUsageMeasurement BillingUsageMeter::measureConvertedCadSnapshot(const QString &path,
                                                                       const BillingMeterPolicy &policy)
{
    return measureConvertedCadSnapshot(path, policy, BillingUsageOptions());
}

// measureCadText() divides by the threshold without checking it, so a value of 0 or less is
// refused here, before the snapshot is parsed.
BillingUsageMeasurement BillingUsageMeter::measureConvertedCadSnapshot(const QString &path,
                                                                       const BillingMeterPolicy &policy,
                                                                       const BillingUsageOptions &options)
{
    BillingUsageMeasurement result;
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile() || !info.isReadable()) {
        result = failedMeasurement(BillingScene::Cad, QStringLiteral("METER_CAD_SNAPSHOT_UNAVAILABLE"),
                                   QStringLiteral("The converted CAD snapshot is not a readable file."));
    } else if (policy.cadCharsPerPage <= 0) {
        result = failedMeasurement(BillingScene::Cad, QStringLiteral("BILLING_POLICY_UNAVAILABLE"),
                                   QStringLiteral("The server CAD billing character threshold is unavailable."));
    } else {
        // The snapshot is the converter's ASCII DXF already: read natively.
        result = measureCadText(NativeDxfParser().parseNativeDxf(info.absoluteFilePath()), policy.cadCharsPerPage,
                                options);
        result.convertedCadSnapshotUsed = result.ok;
    }
    // Set after the branches, so failures carry it too. It names the format of the source drawing,
    // not of the DXF that was read.
    result.inputFormat = QStringLiteral("dwg");
    result.policyVersion = policy.version;
    return result;
}

BillingUsageMeasurement BillingUsageMeter::measureParsedCad(const ParseResult &parse, const BillingMeterPolicy &policy,
                                                            const BillingUsageOptions &options)
{
    BillingUsageMeasurement result;
    if (policy.cadCharsPerPage <= 0) {
        result = failedMeasurement(BillingScene::Cad, QStringLiteral("BILLING_POLICY_UNAVAILABLE"),
                                   QStringLiteral("The server CAD billing character threshold is unavailable."));
    } else {
        result = measureCadText(parse, policy.cadCharsPerPage, options);
        result.convertedCadSnapshotUsed = result.ok;
    }
    result.inputFormat = QStringLiteral("dwg");
    result.policyVersion = policy.version;
    return result;
}

// Fetches layouts and rules, weighs the entities, then turns weights into pages. An entity covered
// by one glossary term is weighed at once, others after the protection batch. A failure on the way
// returns no counts, never a partial sum.
BillingUsageMeasurement BillingUsageMeter::measureCadText(const ParseResult &parse, qint64 threshold,
                                                          const BillingUsageOptions &options)
{
    const auto fail = [](const char *code, const QString &message) {
        return failedMeasurement(BillingScene::Cad, QString::fromLatin1(code), message);
    };
    if (!parse.success)
        return fail("METER_DXF_PARSE_FAILED", parse.errorMessage);
    const CadBillingLayouts layouts = readCadBillingLayouts(parse);
    if (!layouts.error.isEmpty())
        return fail("METER_CAD_LAYOUT_UNAVAILABLE", layouts.error);
    const bool perLayout = !layouts.layoutKeys.isEmpty();

    const std::shared_ptr<const RuleProtectionUnit> loadedRules = loadProtectionRules(protectionRulesPath(options));
    const RuleProtectionUnit &rules = *loadedRules;
    // Without rules nothing could be protected and such text would be billed, so the measurement
    // fails instead.
    if (rules.fingerprint().isEmpty())
        return fail("METER_CAD_PROTECTION_UNAVAILABLE", rules.lastError().isEmpty()
                                                            ? QStringLiteral("CAD protection rules are unavailable.")
                                                            : rules.lastError());

    qint64 total = 0;
    qint64 billedTexts = 0;
    QHash<QByteArray, qint64> layoutWeights;
    // Returns false, with nothing changed, when the total would overflow. A layout's sum is part
    // of the total, so the one check covers both. Text of weight 0 passes but is not counted as a
    // billed text.
    const auto account = [&](qsizetype index, qint64 weight) {
        if (weight > int64Max - total)
            return false;
        total += weight;
        if (weight > 0) {
            ++billedTexts;
            if (perLayout)
                layoutWeights[layouts.entityLayoutKeys.at(index)] += weight;
        }
        return true;
    };
    const BillingUsageMeasurement overflow =
        fail("METER_CAD_CHARACTERS_OVERFLOW", QStringLiteral("CAD billable character count overflowed."));

    const bool askResolver = !options.targetLanguage.trimmed().isEmpty();
    QList<ProtectionInput> queued;
    for (qsizetype i = 0; i < parse.entities.size(); ++i) {
        const TextEntity &entity = parse.entities.at(i);
        // When billing per layout, an entity with an empty layout key belongs to no billed layout
        // and is left out; for a whole drawing the keys are not consulted.
        if ((perLayout && layouts.entityLayoutKeys.at(i).isEmpty()) || entity.skip || entity.text.trimmed().isEmpty())
            continue;
        const GlossaryProtectionResult glossary = GlossaryMatcher::protect(entity.text, options.glossary,
                                                                           QStringLiteral("ZVK"));
        if (!glossary.directTranslation.isEmpty()) {
            // One term covers the whole text: billed as written.
            if (!account(i, cadBillingWeight(entity.text)))
                return overflow;
            continue;
        }
        // A non-zero kind leaves the entity out of the bill. Without a target language the
        // resolver is not asked and the text goes on to the batch.
        if (askResolver
            && CadBilingualTextResolver::resolve(entity.text, options.sourceLanguage, options.targetLanguage).kind != 0)
            continue;
        // The entity index travels as the ID, because left-out entities make queue positions
        // differ: with entity 1 left out, the queue holds "0" and "2". The text is queued as
        // written, not as the glossary step changed it.
        queued.append(ProtectionInput{QString::number(i), entity.text, options.sourceLanguage, options.targetLanguage});
    }

    const QList<ProtectionOutput> outputs = rules.protectBatch(queued);
    if (outputs.size() != queued.size())
        return fail("METER_CAD_PROTECTION_INCOMPLETE", QStringLiteral("CAD protection returned an incomplete batch."));
    for (const ProtectionOutput &output : outputs) {
        if (!output.success)
            return fail("METER_CAD_PROTECTION_FAILED", output.error);
        if (output.mode == 0)
            continue;
        QString remaining = output.protectedText;
        // Taken out before weighing: __ZVK_P3__ has ten visible characters, letters among them,
        // and would add 10 to the weight.
        remaining.remove(placeholderPattern());
        bool ok = false;
        const qlonglong index = output.id.toLongLong(&ok, 10);
        // The index looks up the layout key in account(), so it must lie within the entities.
        if (!ok || index < 0 || index >= parse.entities.size())
            return fail("METER_CAD_PROTECTION_INCOMPLETE", QStringLiteral("CAD protection returned an invalid unit ID."));
        if (!account(qsizetype(index), cadBillingWeight(remaining)))
            return overflow;
    }

    BillingUsageMeasurement result;
    result.ok = true;
    result.scene = BillingScene::Cad;
    result.billableCharacters = ceilDiv(total, 2);
    result.charactersPerPage = threshold;
    result.billableContainers = clampedContainers(billedTexts);
    qint64 units = 0;
    if (perLayout) {
        result.algorithmVersion = layoutMeterVersion;
        // Rounds up layout by layout, and one without weight still costs a page. With a threshold
        // of 1000, weights 2001 and 0 give 1001 characters, hence 2 pages, plus 1, so 3 units.
        for (const QByteArray &key : layouts.layoutKeys) {
            const qint64 weight = layoutWeights.value(key);
            const qint64 pages = weight > 0 ? ceilDiv(ceilDiv(weight, 2), threshold) : 1;
            if (pages > int64Max - units)
                return fail("METER_CAD_UNITS_OVERFLOW", QStringLiteral("CAD billable page count overflowed."));
            units += pages;
        }
    } else {
        result.algorithmVersion = algorithmVersion();
        units = total == 0 ? 1 : qMax<qint64>(1, ceilDiv(ceilDiv(total, 2), threshold));
    }
    result.billableUnits = qMax<qint64>(0, units);
    result.normalizedRequestUnits = qMax<qint64>(1, units);
    return result;
}

} // namespace TelvoApp
