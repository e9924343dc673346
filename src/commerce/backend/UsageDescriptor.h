#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace TelvoCommerce {

// The kind of billed work; its wire key is billingSceneKey() of the backend.
enum class BillingScene : int { Cad = 0, Document = 1, Excel = 2, Custom = 3, Pdf = 4 };

// "cad", "document", "excel", "pdf"; "custom" for Custom and anything outside the enum.
inline QString billingSceneName(BillingScene scene)
{
    switch (scene) {
    case BillingScene::Cad:
        return QStringLiteral("cad");
    case BillingScene::Document:
        return QStringLiteral("document");
    case BillingScene::Excel:
        return QStringLiteral("excel");
    case BillingScene::Pdf:
        return QStringLiteral("pdf");
    case BillingScene::Custom:
        break;
    }
    return QStringLiteral("custom");
}

// The billed usage of one input file, built by usage metering. The backend
// reads operationId, scene, customScene, units and the metadata keys
// "billableCharacters", "aiUsageSummary" and "billingGroup"; every other key
// stays with the billing outbox.
struct UsageDescriptor
{
    QString operationId;
    BillingScene scene = BillingScene::Cad;
    QString customScene;  // the key of a custom scene; empty for plain "custom"
    qint64 units = 0;     // pages, A4 pages or layouts; 0: nothing to charge
    QVariantMap metadata;

    bool operator==(const UsageDescriptor &) const = default;
};

} // namespace TelvoCommerce

Q_DECLARE_METATYPE(TelvoCommerce::UsageDescriptor)
