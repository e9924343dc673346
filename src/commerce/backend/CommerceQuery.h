#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace TelvoCommerce {

// "key=value&..." in the given order, every byte but the unreserved ones
// percent-encoded. QUrlQuery would leave "+" as it is, which the service
// reads as a space.
QString commerceQueryText(const QList<QPair<QString, QString>> &items);

} // namespace TelvoCommerce
