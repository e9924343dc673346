#pragma once

#include "billing/meter/BillingUsageMeasurement.h"
#include "commerce/backend/CommerceRecords.h"

#include <QString>

struct ParseResult;

namespace TelvoApp {

// Measures how many billable units one input file costs. Static operations
// only, reentrant, meant for pool threads: a DWG is converted and every file
// is read. Problems are records (fallbacks or failures), never exceptions.
class BillingUsageMeter
{
public:
    BillingUsageMeter() = delete;

    static BillingUsageMeasurement measureFile(const QString &path, const TelvoCommerce::BillingMeterPolicy &policy);
    static BillingUsageMeasurement measureFile(const QString &path, const TelvoCommerce::BillingMeterPolicy &policy,
                                               const BillingUsageOptions &options);

    // A DXF snapshot that the converter made from a DWG input.
    static BillingUsageMeasurement measureConvertedCadSnapshot(const QString &path,
                                                               const TelvoCommerce::BillingMeterPolicy &policy);
    static BillingUsageMeasurement measureConvertedCadSnapshot(const QString &path,
                                                               const TelvoCommerce::BillingMeterPolicy &policy,
                                                               const BillingUsageOptions &options);
    // A drawing already parsed (the parsed snapshot of a DWG input).
    static BillingUsageMeasurement measureParsedCad(const ParseResult &parse,
                                                    const TelvoCommerce::BillingMeterPolicy &policy,
                                                    const BillingUsageOptions &options);

    static QString algorithmVersion();
    // "cad", "document", "excel", "custom", "pdf"; anything else "custom".
    static QString sceneName(TelvoCommerce::BillingScene scene);
    // The failure codes of a DWG input: no converter, no snapshot, a failed conversion.
    static bool isDwgFailureCode(const QString &errorCode);

private:
    friend class BillingMeterInternals;

    static BillingUsageMeasurement measureCadText(const ParseResult &parse, qint64 threshold,
                                                  const BillingUsageOptions &options);
    static qint64 cadBillingWeight(QStringView text);
    static BillingUsageMeasurement measureDwg(const QString &path, qint64 threshold,
                                              const BillingUsageOptions &options);
    static BillingUsageMeasurement measureDocx(const QString &path, qint64 threshold);
    static BillingUsageMeasurement measurePptx(const QString &path);
    static BillingUsageMeasurement measurePdf(const QString &path);
    static BillingUsageMeasurement measureXlsx(const QString &path, qint64 threshold);
    static BillingUsageMeasurement measurePlainText(const QString &path, qint64 threshold);
    static BillingUsageMeasurement fallbackMeasurement(TelvoCommerce::BillingScene scene, const QString &code,
                                                       const QString &message, qint64 units);
    static BillingUsageMeasurement failedMeasurement(TelvoCommerce::BillingScene scene, const QString &errorCode,
                                                     const QString &errorMessage);
};

// Test access to the private counting rules; not for other callers.
class BillingMeterInternals
{
public:
    static qint64 cadBillingWeight(QStringView text) { return BillingUsageMeter::cadBillingWeight(text); }
};

} // namespace TelvoApp
