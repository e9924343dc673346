#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <functional>

namespace TelvoCommerce {

// "￥%1" with exactly two decimals, from integer hundredths of a yuan by
// division and remainder (no floating point, so the 64-bit bounds stay exact);
// a negative amount reads "￥-1.50". No thousands separators.
QString formatYuan(qint64 cents);

// The zone in which the commerce service's times are shown: "Asia/Shanghai"
// when `lookup` knows it, else the fixed offset UTC+8.
QTimeZone chinaTimeZone(const std::function<QTimeZone(const QByteArray &)> &lookup);
// The same with the system's zone data, looked up once per process.
const QTimeZone &chinaTimeZone();

// A service time in `zone` as "yyyy-MM-dd HH:mm"; an invalid time gives "".
QString formatChinaTime(const QDateTime &time, const QTimeZone &zone = chinaTimeZone());

} // namespace TelvoCommerce
