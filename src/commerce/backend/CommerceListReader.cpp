/*
 * Recursive search for the list inside a JSON reply; jsonList starts listAt at depth 0 and each
 * step into a wrapper adds one.
 */
#include "commerce/backend/CommerceListReader.h"

#include <QJsonObject>

namespace TelvoCommerce {

namespace {

QJsonArray listAt(const QJsonValue &value, const QStringList &keys, int depth)
{
    if (value.isArray())
        return value.toArray();
    // An array reached at depth 5 was already returned above, while an object there is not
    // searched any further.
    if (depth > 4 || !value.isObject())
        return {};
    const QJsonObject object = value.toObject();
    for (const QString &key : keys) {
        const QJsonValue member = object.value(key);
        if (member.isArray())
            return member.toArray();
    }
    for (const char *wrapper : {"data", "result", "payload", "page", "pagination"}) {
        const QJsonArray found = listAt(object.value(QLatin1StringView(wrapper)), keys, depth + 1);
        if (!found.isEmpty())
            return found;
    }
    return {};
}

} // namespace

QJsonArray jsonList(const QJsonValue &value, const QStringList &keys)
{
    return listAt(value, keys, 0);
}

} // namespace TelvoCommerce
