#pragma once

#include "commerce/backend/UsageDescriptor.h"
#include "records/GlossaryTypes.h"

#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace TelvoApp {

// The billable usage of one file as the client measured it. Plain value.
// A success has billableUnits = max(0, u) and normalizedRequestUnits =
// max(1, u); a failure has every count 0, both flags false and tells why in
// errorCode/errorMessage ("METER_..." codes with English texts).
struct BillingUsageMeasurement
{
    bool ok = false;
    TelvoCommerce::BillingScene scene = TelvoCommerce::BillingScene::Cad;
    qint64 billableUnits = 0;
    qint64 normalizedRequestUnits = 0;
    qint64 billableCharacters = 0;
    qint64 charactersPerPage = 0;
    qint32 billableContainers = 0;
    bool fallbackUsed = false;
    bool convertedCadSnapshotUsed = false;
    QString inputFormat;
    QString algorithmVersion;
    QString policyVersion;
    QString code;
    QString message;
    QString errorCode;
    QString errorMessage;

    bool operator==(const BillingUsageMeasurement &) const = default;
};

// What the CAD measurement needs besides the policy; passed through unchanged
// for every other format.
struct BillingUsageOptions
{
    QString sourceLanguage;
    QString targetLanguage;
    QString protectionRulesPath;
    GlossarySnapshot glossary;
    QString preparedSnapshotPath;
    // A folder run: an input that cannot be measured is left out of the
    // estimate and listed (TranslationBillingPreflight::unreadable) instead
    // of refusing the whole run. At least one input must still measure.
    bool skipUnreadableInputs = false;
};

} // namespace TelvoApp

Q_DECLARE_METATYPE(TelvoApp::BillingUsageMeasurement)
