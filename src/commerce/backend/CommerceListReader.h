#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>

namespace TelvoCommerce {

// The array a reply holds its list in: the value itself when it is an array;
// else the first listed key whose member is an array (even empty); else the
// same search under "data", "result", "payload", "page", "pagination", in
// that order, at most five levels down, where an empty result lets the search
// go on. An empty array when nothing is found.
QJsonArray jsonList(const QJsonValue &value, const QStringList &keys);

} // namespace TelvoCommerce
