/*
 * Turns amounts and times into display text; the only state is one time zone, cached on first use.
 */
#include "ui/commerce/CommerceFormat.h"

namespace TelvoCommerce {

QString formatYuan(qint64 cents)
{
    // Magnitudes as unsigned so that the lowest qint64 has one too.
    const bool negative = cents < 0;
    // Unsigned subtraction wraps, so the lowest qint64 yields 2^63, where a signed negation would
    // overflow. For -150 the magnitude is 150, split into 1 and 50.
    const quint64 magnitude = negative ? quint64(0) - quint64(cents) : quint64(cents);
    const QString fraction = QStringLiteral("%1").arg(magnitude % 100, 2, 10, QLatin1Char('0'));
    return QStringLiteral("￥%1%2.%3")
        .arg(negative ? QStringLiteral("-") : QString())
        .arg(magnitude / 100)
        .arg(fraction);
}

QTimeZone chinaTimeZone(const std::function<QTimeZone(const QByteArray &)> &lookup)
{
    const QTimeZone zone = lookup(QByteArrayLiteral("Asia/Shanghai"));
    // 28800 is eight hours in seconds, so an unknown zone name still gives a usable zone.
    return zone.isValid() ? zone : QTimeZone(28800);
}

const QTimeZone &chinaTimeZone()
{
    static const QTimeZone zone = chinaTimeZone([](const QByteArray &id) { return QTimeZone(id); });
    return zone;
}

QString formatChinaTime(const QDateTime &time, const QTimeZone &zone)
{
    if (!time.isValid())
        return {};
    return time.toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace TelvoCommerce
