/*
 * Encodes each key and value separately, so the "=" and "&" put between them cannot be confused
 * with their content.
 */
#include "commerce/backend/CommerceQuery.h"

#include <QUrl>

namespace TelvoCommerce {

QString commerceQueryText(const QList<QPair<QString, QString>> &items)
{
    QByteArray text;
    for (const auto &[key, value] : items) {
        if (!text.isEmpty())
            text += '&';
        text += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return QString::fromLatin1(text);
}

} // namespace TelvoCommerce
