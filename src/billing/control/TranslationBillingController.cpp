/*
 * Works out what a translation run will cost before it starts. The full prepare checks account,
 * policy and paths, then measures the files on worker threads; measured turns the results into one
 * descriptor per readable file and one estimate request per billing scene; BillingEstimateSequence
 * sends those requests one after another, sums the answers and reports to the caller's callback.
 * One run is prepared at a time: m_preparing is set once the checks pass and cleared just before
 * the callback gets its answer. Refusals by the checks reach the callback inside prepare, other
 * answers after measuring.
 */
#include "billing/control/TranslationBillingController.h"
#include "billing/control/TranslationBillingController_p.h"

#include "billing/meter/BillingUsageMeter.h"
#include "cad/dxf/DxfRecordCollector.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/ParseResult.h"
#include "commerce/services/BillingService.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QMutex>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QUuid>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <limits>

using namespace TelvoCommerce;

namespace TelvoApp {

namespace {

constexpr qint64 kMaxInt64 = std::numeric_limits<qint64>::max();

// Measurement has a pool of its own: the global pool is the one that batch
// protection waits on, and a preflight of hundreds of drawings must not hold
// it. Process-wide, so that a destroyed controller never waits for a file
// being measured (its job stops before the next file instead).
QThreadPool &measuringPool()
{
    static QThreadPool pool;
    static const bool sized = [] {
        pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount()));
        return true;
    }();
    Q_UNUSED(sized);
    return pool;
}


TranslationBillingController::PreflightResult failed(const QString &code, const QString &message)
{
    return TranslationBillingController::PreflightResult::failure(code, message, false, false);
}

bool addWouldOverflow(qint64 sum, qint64 value)
{
    // The limit is reduced by the value instead of adding first, so the test itself cannot
    // overflow. With the sum at the maximum less 5, a value of 5 passes and 6 is refused. Zero and
    // negative values cannot push the sum over the top.
    return value > 0 && sum > kMaxInt64 - value;
}

} // namespace

namespace BillingPreflightSteps {

CommerceError billingError(const QString &code, const QString &message)
{
    return CommerceError{code, message, false, false};
}

QHash<QString, QString> operationIdMap(const QHash<QString, QString> &requested)
{
    // The result is one-to-one: a path keeps one id and an id serves one path. Entries are sorted
    // first because QHash has no fixed order, and a conflict could otherwise be settled
    // differently from run to run.
    QList<std::pair<QString, QString>> entries;
    entries.reserve(requested.size());
    for (auto it = requested.cbegin(); it != requested.cend(); ++it) {
        if (it.key().trimmed().isEmpty())
            continue;
        const QString path = TranslationBillingController::normalizedPath(it.key());
        const QString id = it.value().trimmed();
        if (!path.isEmpty() && !id.isEmpty())
            entries.append({path, id});
    }
    std::sort(entries.begin(), entries.end());
    QHash<QString, QString> map;
    QSet<QString> taken;
    for (const auto &[path, id] : std::as_const(entries)) {
        // If a.dxf and b.dxf both ask for id X, the sorted order lets a.dxf keep it; b.dxf is left
        // out and buildDescriptors generates an id for it.
        if (map.contains(path) || taken.contains(id))
            continue;
        map.insert(path, id);
        taken.insert(id);
    }
    return map;
}

// Fills preflight and billingUnits as it goes and returns nullopt on success. After an error both
// may be partly filled, so the caller has to discard them.
std::optional<CommerceError> buildDescriptors(const QList<MeasuredInput> &inputs,
                                              const QHash<QString, QString> &operationIds, BillingScene scene,
                                              const BillingMeterPolicy &policy,
                                              TranslationBillingPreflight *preflight,
                                              QList<UsageDescriptor> *billingUnits, bool skipUnreadable)
{
    const QString characters = QStringLiteral("billableCharacters");
    qint64 unitSum = 0;
    qint64 characterSum = 0;
    int n = 0;
    for (const MeasuredInput &input : inputs) {
        const BillingUsageMeasurement &m = input.measurement;
        // With skipping allowed and three inputs that all fail, the first two are recorded; at the
        // third, 2 + 1 equals 3 and its error ends the run. A single failing input ends it at
        // once.
        if (!m.ok) {
            const QString code = m.errorCode.isEmpty() ? QStringLiteral("BILLING_MEASURE_FAILED") : m.errorCode;
            const QString message = m.errorMessage.isEmpty() ? QStringLiteral("无法计算翻译计费单位") : m.errorMessage;
            // One unreadable drawing of a folder leaves the others to bill;
            // a run with nothing readable is refused as before.
            if (!skipUnreadable || preflight->unreadable.size() + 1 == inputs.size())
                return billingError(code, message);
            preflight->unreadable.append({input.path, code, message});
            continue;
        }
        if (addWouldOverflow(unitSum, m.normalizedRequestUnits))
            return billingError(QStringLiteral("BILLING_UNITS_OVERFLOW"), QStringLiteral("计费单位超出支持范围"));
        if (addWouldOverflow(characterSum, m.billableCharacters))
            return billingError(QStringLiteral("BILLING_CHARACTERS_OVERFLOW"),
                                QStringLiteral("计费字符数超出支持范围"));
        // Counts readable inputs only: if the first of two files is skipped, the second gets
        // number 1 in its generated id. A requested id is found because input paths and map keys
        // both went through normalizedPath.
        ++n;
        UsageDescriptor descriptor;
        descriptor.operationId =
            operationIds.value(input.path, QStringLiteral("%1-%2").arg(preflight->requestId).arg(n));
        descriptor.scene = m.scene;
        descriptor.units = m.normalizedRequestUnits;
        descriptor.metadata.insert(characters, m.billableCharacters);
        descriptor.metadata.insert(QStringLiteral("charactersPerPage"), m.charactersPerPage);
        descriptor.metadata.insert(QStringLiteral("billingPolicyVersion"), m.policyVersion);
        descriptor.metadata.insert(QStringLiteral("inputFormat"), m.inputFormat);
        descriptor.metadata.insert(QStringLiteral("meterVersion"), m.algorithmVersion);
        if (m.inputFormat == QLatin1String("pdf")) {
            descriptor.metadata.insert(QStringLiteral("pdfBillingMode"), QStringLiteral("physical-page-count"));
            descriptor.metadata.insert(QStringLiteral("pdfPages"), qint32(m.billableContainers));
        }
        preflight->descriptors.insert(input.path, descriptor);

        // Files of one scene are added up into one unit, so the service is asked once per scene
        // and not once per file. Units keep the order in which the scenes first appear.
        auto unit = std::find_if(billingUnits->begin(), billingUnits->end(),
                                 [&](const UsageDescriptor &u) { return u.scene == descriptor.scene; });
        if (unit == billingUnits->end()) {
            UsageDescriptor fresh;
            fresh.scene = descriptor.scene;
            billingUnits->append(fresh);
            unit = billingUnits->end() - 1;
        }
        // The unit sums never pass the run's sums, which were checked above.
        unit->units += descriptor.units;
        unit->metadata.insert(characters, unit->metadata.value(characters).toLongLong() + m.billableCharacters);
        unitSum += m.normalizedRequestUnits;
        characterSum += m.billableCharacters;
    }
    // When Custom is the only scene measured, the estimate uses the scene named by the caller. The
    // descriptors of the files keep what was measured, and with several scenes nothing is
    // replaced.
    if (billingUnits->size() == 1 && billingUnits->first().scene == BillingScene::Custom)
        (*billingUnits)[0].scene = scene;
    for (qsizetype i = 0; i < billingUnits->size(); ++i) {
        UsageDescriptor &unit = (*billingUnits)[i];
        // Answers are matched by this id, so it has to differ between units: request R gives
        // "R-estimate" for a single unit, and "R-estimate-1" and "R-estimate-2" for two.
        unit.operationId = billingUnits->size() == 1
            ? preflight->requestId + QStringLiteral("-estimate")
            : preflight->requestId + QStringLiteral("-estimate-%1").arg(i + 1);
        unit.metadata.insert(QStringLiteral("billingPolicyVersion"), policy.version);
        unit.metadata.insert(QStringLiteral("meterVersion"), BillingUsageMeter::algorithmVersion());
    }
    return std::nullopt;
}

CommerceResult<BillingEstimate> summarizeEstimates(const QList<BillingEstimate> &estimates)
{
    // A single estimate is passed on untouched, with the service's own verdict. An empty list
    // counts as affordable with an unknown balance.
    if (estimates.size() == 1)
        return CommerceResult<BillingEstimate>::success(estimates.first());
    BillingEstimate summary;
    if (estimates.isEmpty()) {
        summary.balanceKnown = false;
        summary.canAfford = true;
        return CommerceResult<BillingEstimate>::success(summary);
    }
    bool everyAffords = true;
    // Costs are added but balances are not: the lowest one reported is used. Two estimates of 30
    // and 50 against a balance of 70 each pass alone, yet together they leave -10 and the run is
    // not affordable.
    summary.currentBalance = estimates.first().currentBalance;
    for (const BillingEstimate &e : estimates) {
        if (addWouldOverflow(summary.units, e.units) || addWouldOverflow(summary.estimatedPower, e.estimatedPower))
            return CommerceResult<BillingEstimate>::failure(
                billingError(QStringLiteral("BILLING_ESTIMATE_OVERFLOW"), QStringLiteral("计费预估结果超出支持范围")));
        summary.units += e.units;
        summary.estimatedPower += e.estimatedPower;
        summary.currentBalance = std::min(summary.currentBalance, e.currentBalance);
        everyAffords = everyAffords && e.canAfford;
        if (summary.reason.isEmpty())
            summary.reason = e.reason;
    }
    // A balance far below zero cannot take the points off without wrapping.
    if (summary.currentBalance < std::numeric_limits<qint64>::min() + summary.estimatedPower)
        return CommerceResult<BillingEstimate>::failure(
            billingError(QStringLiteral("BILLING_ESTIMATE_OVERFLOW"), QStringLiteral("计费预估结果超出支持范围")));
    summary.balanceAfter = summary.currentBalance - summary.estimatedPower;
    summary.balanceKnown = true;
    summary.canAfford = everyAffords && summary.balanceAfter >= 0;
    if (!summary.canAfford && summary.reason.isEmpty())
        summary.reason = QStringLiteral("余额不足");
    return CommerceResult<BillingEstimate>::success(summary);
}

} // namespace BillingPreflightSteps

using namespace BillingPreflightSteps;

BillingEstimateSequence::BillingEstimateSequence(BillingService *service, QList<UsageDescriptor> units,
                                                 TranslationBillingPreflight preflight, bool allowUnaffordable,
                                                 Finish finish, QObject *parent)
    : QObject(parent),
      m_service(service),
      m_units(std::move(units)),
      m_preflight(std::move(preflight)),
      m_allowUnaffordable(allowUnaffordable),
      m_finish(std::move(finish))
{
}

void BillingEstimateSequence::step()
{
    // One request is sent per call, and its answer triggers the next call, so requests do not
    // overlap.
    if (m_next < m_units.size()) {
        if (!m_service)
            return finish(failed(QStringLiteral("BILLING_NOT_ENABLED"),
                                 QStringLiteral("当前构建未启用原项目的翻译计费流程")));
        const UsageDescriptor unit = m_units.at(m_next);
        // The service may answer inside estimateUsage: connect first.
        m_ready = connect(m_service, &BillingService::estimateReady, this,
                          [this, id = unit.operationId](const UsageDescriptor &usage, const BillingEstimate &estimate) {
                              // The signal goes to all its listeners and may answer a request made
                              // elsewhere, so another id is ignored.
                              if (usage.operationId != id)
                                  return;
                              // The handlers are dropped before the next step connects its own;
                              // otherwise they would pile up with each unit.
                              disconnectHandlers();
                              m_estimates.append(estimate);
                              ++m_next;
                              step();
                          });
        m_failed = connect(m_service, &BillingService::estimateFailed, this,
                           [this, id = unit.operationId](const UsageDescriptor &usage, const QString &code,
                                                         const QString &message) {
                               if (usage.operationId != id)
                                   return;
                               disconnectHandlers();
                               finish(failed(code, message));
                           });
        m_service->estimateUsage(unit);
        return;
    }
    const CommerceResult<BillingEstimate> summary = summarizeEstimates(m_estimates);
    if (!summary.ok)
        return finish(TranslationBillingController::PreflightResult::failure(summary.error));
    // With m_allowUnaffordable set the run goes on, and the caller finds the verdict in the
    // estimate's canAfford.
    if (!summary.value.canAfford && !m_allowUnaffordable)
        return finish(failed(QStringLiteral("BILLING_ESTIMATE_REJECTED"),
                             summary.value.reason.isEmpty() ? QStringLiteral("余额不足") : summary.value.reason));
    m_preflight.estimate = summary.value;
    finish(TranslationBillingController::PreflightResult::success(m_preflight));
}

void BillingEstimateSequence::disconnectHandlers()
{
    disconnect(m_ready);
    disconnect(m_failed);
}

void BillingEstimateSequence::finish(TranslationBillingController::PreflightResult result)
{
    disconnectHandlers();
    // The callback is moved out first, so a second call finds it empty and reports nothing.
    // deleteLater puts destruction off until control is back in the event loop, and no member is
    // touched after the callback, which may itself destroy the parent.
    Finish done = std::exchange(m_finish, {});
    deleteLater();
    if (done)
        done(std::move(result));
}

// What one prepare hands its measuring job and its continuation.
struct TranslationBillingController::PreparedRun
{
    // Normalised and without duplicates; measurement results are matched to this list by index.
    QStringList inputs;
    BillingScene scene = BillingScene::Cad;
    QHash<QString, QString> operationIds;
    BillingMeterPolicy policy;
    QString accountScope; // signed in when the preflight was asked for
    BillingUsageOptions options;
    bool allowUnaffordable = false;
    PreflightCallback callback;
    // Shared with the controller, which may be destroyed while workers still read it.
    std::shared_ptr<std::atomic<bool>> stop;
    // Workers may insert snapshots in parallel, and QHash does not allow concurrent writes.
    QMutex snapshotsMutex;
    QHash<QString, std::shared_ptr<const ParseResult>> snapshots; // written by the job only
};

namespace {

BillingUsageMeasurement measureOne(const QString &path, qsizetype inputCount, const BillingMeterPolicy &policy,
                                   const BillingUsageOptions &options,
                                   const std::function<void(std::shared_ptr<const ParseResult>)> &keepSnapshot)
{
    // A prepared snapshot stands for one drawing, so it is used only in a run with a single input.
    // Otherwise each file is measured from its own path.
    const QString snapshot = options.preparedSnapshotPath.trimmed();
    if (inputCount != 1 || snapshot.isEmpty())
        return BillingUsageMeter::measureFile(path, policy, options);
    auto parse = std::make_shared<ParseResult>(NativeDxfParser().parseNativeDxf(snapshot));
    parse->sourcePath = path;
    DxfRecordCollector::setSharedProperties(
        parse->entities, {{QStringLiteral("sourceFormat"), QFileInfo(path).suffix().toUpper()},
                          {QStringLiteral("sourceReader"), QStringLiteral("ODA File Converter (prepared snapshot)")}});
    BillingUsageMeasurement measured = BillingUsageMeter::measureParsedCad(*parse, policy, options);
    // Set after measuring so that the metadata names the format of the user's file, such as dwg,
    // although the parse came from a DXF snapshot.
    measured.inputFormat = QFileInfo(path).suffix().toLower();
    // The move comes last because the measurement above reads the parse. A failed parse is not
    // kept for later use.
    if (parse->success)
        keepSnapshot(std::move(parse));
    return measured;
}

} // namespace

TranslationBillingController::TranslationBillingController(BillingService *billingService, QObject *parent)
    : QObject(parent), m_billingService(billingService)
{
    qRegisterMetaType<TranslationBillingPreflight>();
    if (billingService)
        connect(billingService, &BillingService::settlementReady, this, &TranslationBillingController::handleSettlement);
}

TranslationBillingController::~TranslationBillingController()
{
    // Only raises the flag and does not wait. Workers hold the run through a shared pointer, so it
    // outlives the controller; files in progress are finished and the remaining ones return at
    // once.
    if (m_stopMeasuring)
        m_stopMeasuring->store(true);
}

bool TranslationBillingController::isEnabled() const
{
    return m_billingService && m_billingService->settlementEnabled();
}

QString TranslationBillingController::normalizedPath(const QString &path)
{
    // Input paths and the keys of requested ids both pass through here, so the same file compares
    // equal in both. Symbolic links are not resolved: two links to one file count as two inputs.
    const QString trimmed = path.trimmed();
    return trimmed.isEmpty() ? QString() : QFileInfo(trimmed).absoluteFilePath();
}

void TranslationBillingController::prepare(const QStringList &paths, BillingScene scene, PreflightCallback callback,
                                           const QHash<QString, QString> &operationIds)
{
    // The shorter forms all end in the full one below. Where they take no argument for it, an
    // unaffordable run is refused and default options apply.
    prepare(paths, scene, std::move(callback), operationIds, false, BillingUsageOptions());
}

void TranslationBillingController::prepare(const QStringList &paths, BillingScene scene, PreflightCallback callback,
                                           const QHash<QString, QString> &operationIds,
                                           const BillingUsageOptions &options)
{
    prepare(paths, scene, std::move(callback), operationIds, false, options);
}

void TranslationBillingController::prepare(const QStringList &paths, BillingScene scene, PreflightCallback callback,
                                           const QHash<QString, QString> &operationIds, bool allowUnaffordable)
{
    prepare(paths, scene, std::move(callback), operationIds, allowUnaffordable, BillingUsageOptions());
}

void TranslationBillingController::prepare(const QStringList &paths, BillingScene scene, PreflightCallback callback,
                                           const QHash<QString, QString> &operationIds, bool allowUnaffordable,
                                           const BillingUsageOptions &options)
{
    if (!callback)
        return;
    // Refusals from here to the empty-input check call the callback directly and change no state,
    // so a caller has to be ready for an answer before prepare returns.
    if (!isEnabled())
        return callback(failed(QStringLiteral("BILLING_NOT_ENABLED"),
                               QStringLiteral("当前构建未启用原项目的翻译计费流程")));
    if (m_preparing)
        return callback(failed(QStringLiteral("BILLING_PREPARE_BUSY"),
                               QStringLiteral("正在计算上一个翻译任务的计费单位")));
    const QString signedIn = signedInAccountScope();
    if (!m_accountInForce.isEmpty() && !signedIn.isEmpty() && signedIn != m_accountInForce)
        return callback(failed(QStringLiteral("BILLING_ACCOUNT_CHANGED"),
                               QStringLiteral("当前登录的账户不是本次翻译所属的账户，请等待进行中的任务结束后重新开始。")));
    const BillingMeterPolicy policy = m_billingService->meteringPolicy();
    // All three sizes must be at least 1 whatever the inputs are, so a run of drawings alone is
    // also refused when the document size is 0.
    if (policy.cadCharsPerPage < 1 || policy.documentCharsPerPage < 1 || policy.excelCharsPerPage < 1)
        return callback(failed(QStringLiteral("BILLING_POLICY_UNAVAILABLE"),
                               QStringLiteral("暂时无法获取计费规则，请刷新账户资料或检查网络后重试。")));
    QStringList inputs;
    for (const QString &path : paths) {
        const QString normalized = normalizedPath(path);
        // One path that is not an existing file refuses the whole run, even with
        // skipUnreadableInputs, which only applies to measurements that failed.
        if (normalized.isEmpty() || !QFileInfo(normalized).isFile())
            return callback(failed(QStringLiteral("BILLING_INPUT_INVALID"),
                                   QStringLiteral("计费预估的输入文件不存在")));
        // A file listed twice, perhaps once relative and once absolute, is measured and billed
        // once.
        if (!inputs.contains(normalized))
            inputs.append(normalized);
    }
    if (inputs.isEmpty())
        return callback(failed(QStringLiteral("BILLING_INPUT_EMPTY"), QStringLiteral("没有需要翻译和计费的文件")));

    auto run = std::make_shared<PreparedRun>();
    run->inputs = inputs;
    run->scene = scene;
    run->operationIds = operationIdMap(operationIds);
    run->policy = policy;
    run->accountScope = signedInAccountScope();
    run->options = options;
    run->allowUnaffordable = allowUnaffordable;
    run->callback = std::move(callback);
    run->stop = std::make_shared<std::atomic<bool>>(false);
    m_stopMeasuring = run->stop;
    m_preparing = true;

    // The job holds copies and the run; the run's snapshots are read here
    // only once the job has finished.
    const qsizetype count = inputs.size();
    // Runs on worker threads and touches the run, not the controller. The inner lambda may hold
    // run and path by reference because measureOne calls it before returning and does not store
    // it.
    auto measure = [run, count](const QString &path) -> BillingUsageMeasurement {
        if (run->stop->load())
            return {};
        return measureOne(path, count, run->policy, run->options, [&run, &path](std::shared_ptr<const ParseResult> p) {
            QMutexLocker lock(&run->snapshotsMutex);
            run->snapshots.insert(path, std::move(p));
        });
    };
    // The signals are connected before setFuture starts the watching, so a job that ends quickly
    // is not missed.
    auto *watcher = new QFutureWatcher<BillingUsageMeasurement>(this);
    connect(watcher, &QFutureWatcherBase::progressValueChanged, this,
            [this, total = int(count)](int done) { Q_EMIT measurementProgress(done, total); });
    // Runs in the controller's thread. If the controller is destroyed first, the connection goes
    // with it and the caller's callback is not run.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run] {
        const QList<BillingUsageMeasurement> results = watcher->future().results();
        watcher->deleteLater();
        measured(run, results);
    });
    // The results come back in input order, whatever order the files finish in, and measured
    // relies on that.
    watcher->setFuture(QtConcurrent::mapped(&measuringPool(), run->inputs, measure));
}

void TranslationBillingController::measured(const std::shared_ptr<PreparedRun> &run,
                                            const QList<BillingUsageMeasurement> &results)
{
    if (m_stopMeasuring == run->stop)
        m_stopMeasuring.reset();
    TranslationBillingPreflight preflight;
    preflight.requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    preflight.accountScope = run->accountScope;
    QList<MeasuredInput> inputs;
    for (qsizetype i = 0; i < run->inputs.size(); ++i)
        inputs.append({run->inputs.at(i), i < results.size() ? results.at(i) : BillingUsageMeasurement()});
    QList<UsageDescriptor> units;
    if (const std::optional<CommerceError> error =
            buildDescriptors(inputs, run->operationIds, run->scene, run->policy, &preflight, &units,
                             run->options.skipUnreadableInputs)) {
        // Cleared before the callback, so that the callback may start the next preparation instead
        // of being told that one is still running.
        m_preparing = false;
        return run->callback(PreflightResult::failure(*error));
    }
    preflight.parsedSnapshots = run->snapshots;
    QPointer<TranslationBillingController> self(this);
    // The sequence is a child of the controller and deletes itself when it finishes. m_preparing
    // stays set until it reports, so the busy period covers the estimates as well as the
    // measuring.
    auto *sequence = new BillingEstimateSequence(
        m_billingService, units, preflight, run->allowUnaffordable,
        [self, callback = run->callback](PreflightResult result) {
            if (!self)
                return;
            self->m_preparing = false;
            callback(std::move(result));
        },
        this);
    sequence->start();
}

} // namespace TelvoApp
