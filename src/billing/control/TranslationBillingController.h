#pragma once

#include "billing/meter/BillingUsageMeasurement.h"
#include "commerce/backend/CommerceRecords.h"
#include "commerce/backend/CommerceResult.h"
#include "commerce/backend/UsageDescriptor.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>

struct AiBudgetUsageSummary;
struct ParseResult;

namespace TelvoCommerce {
class BillingService;
} // namespace TelvoCommerce

namespace TelvoApp {

// The approved estimate of a run. Plain value.
struct TranslationBillingPreflight
{
    QString requestId; // lower-case UUID without braces
    QHash<QString, TelvoCommerce::UsageDescriptor> descriptors; // by normalised input path
    // The parsed DXF snapshot of an input measured from a prepared snapshot,
    // by normalised input path; read-only, shared with the caller.
    QHash<QString, std::shared_ptr<const ParseResult>> parsedSnapshots;
    TelvoCommerce::BillingEstimate estimate;
    // The account signed in when the preflight was asked for: its tasks are
    // that account's work and settle for it, whoever is signed in by then.
    QString accountScope;
    // Inputs left out as unmeasurable (BillingUsageOptions::skipUnreadableInputs),
    // in input order; they have no descriptor.
    struct UnreadableInput
    {
        QString path;
        QString code;
        QString message;
    };
    QList<UnreadableInput> unreadable;
};

// Prices a run before it starts and settles each of its tasks once it has
// finished. One preflight at a time: every input is measured on the
// controller's measuring pool (up to one file per core, results in input
// order), the inputs of one billing scene are estimated together, one
// estimate after another, and the run is refused when the balance does not
// cover it. Tasks are then bound to their input's descriptor and settled
// through the billing service, whose outbox makes a repeated settlement of
// one operation harmless.
//
// GUI thread only. The billing service is borrowed and must outlive the
// controller. A controller destroyed while a preflight runs calls nothing
// back, and its measuring job stops before the next file.
class TranslationBillingController : public QObject
{
    Q_OBJECT

public:
    using PreflightResult = TelvoCommerce::CommerceResult<TranslationBillingPreflight>;
    using PreflightCallback = std::function<void(PreflightResult)>;

    explicit TranslationBillingController(TelvoCommerce::BillingService *billingService, QObject *parent = nullptr);
    ~TranslationBillingController() override;

    bool isEnabled() const;
    bool isPreparing() const { return m_preparing; }

    // The account whose work the caller runs (the window's account in force,
    // which changes only when no task runs); empty: none. While another
    // account is signed in, prepare refuses with "BILLING_ACCOUNT_CHANGED":
    // that work is never estimated on, bound to or charged to the other one.
    void setAccountInForce(const QString &accountScope) { m_accountInForce = accountScope.trimmed(); }

    // The callback is called exactly once while the controller lives; the
    // synchronous refusals (not enabled, busy, no policy, bad or no input)
    // inside the call, everything else later. operationIds maps an input path
    // to the operation id the caller wants for it.
    void prepare(const QStringList &paths, TelvoCommerce::BillingScene scene, PreflightCallback callback,
                 const QHash<QString, QString> &operationIds);
    void prepare(const QStringList &paths, TelvoCommerce::BillingScene scene, PreflightCallback callback,
                 const QHash<QString, QString> &operationIds, const BillingUsageOptions &options);
    void prepare(const QStringList &paths, TelvoCommerce::BillingScene scene, PreflightCallback callback,
                 const QHash<QString, QString> &operationIds, bool allowUnaffordable);
    void prepare(const QStringList &paths, TelvoCommerce::BillingScene scene, PreflightCallback callback,
                 const QHash<QString, QString> &operationIds, bool allowUnaffordable,
                 const BillingUsageOptions &options);

    // The absolute form of the trimmed path; symbolic links are kept.
    static QString normalizedPath(const QString &path);

    // Task binding and settlement. Error texts go to `error` when given. A
    // task settles for the account of its preflight (the signed-in one when
    // the preflight names none); recovered usage for the signed-in account.
    bool registerTask(const QString &taskId, const QString &inputPath, const TranslationBillingPreflight &preflight,
                      QString *error = nullptr);
    bool hasRegisteredTask(const QString &taskId) const;
    qint64 registeredUnits(const QString &taskId) const;
    bool attachAiUsage(const QString &taskId, const AiBudgetUsageSummary &summary);
    static QVariantMap aiUsageMetadata(const AiBudgetUsageSummary &summary);
    static QVariantMap billingGroupMetadata(const QString &groupId, const QString &displayName,
                                            int plannedFileCount);
    bool attachBillingGroup(TranslationBillingPreflight *preflight, const QString &groupId,
                            const QString &displayName, int plannedFileCount);
    bool settleTask(const QString &taskId, QString *error = nullptr);
    bool settleRecoveredUsage(const QString &taskId, const TelvoCommerce::UsageDescriptor &usage,
                              QString *error = nullptr);
    void abandonTask(const QString &taskId);

Q_SIGNALS:
    // Queued from the measuring job: files measured so far, of all inputs.
    void measurementProgress(int done, int total);
    // Emitted once per settled task, after the task was forgotten.
    void taskSettlementFinished(const QString &taskId, const TelvoCommerce::BillingSettlement &settlement);

private:
    struct PreparedRun;
    void measured(const std::shared_ptr<PreparedRun> &run, const QList<BillingUsageMeasurement> &results);
    void handleSettlement(const TelvoCommerce::UsageDescriptor &usage,
                          const TelvoCommerce::BillingSettlement &settlement);

    QPointer<TelvoCommerce::BillingService> m_billingService;
    bool m_preparing = false;
    QString m_accountInForce;
    std::shared_ptr<std::atomic<bool>> m_stopMeasuring;
    struct RegisteredTask
    {
        TelvoCommerce::UsageDescriptor usage;
        QString accountScope; // empty: whoever is signed in at settlement
    };
    QString signedInAccountScope() const;

    QHash<QString, RegisteredTask> m_registered;                 // task id -> usage and its account
    QHash<QString, QString> m_inSettlement;                      // operation id -> task id
    QHash<QString, qint32> m_retryCounts;                        // operation id -> status-2 answers
};

} // namespace TelvoApp

Q_DECLARE_METATYPE(TelvoApp::TranslationBillingPreflight)
