#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QStringList>

#include <optional>

// Readers of commerce reply fields. They take any JSON value and never fail:
// what they cannot read gives the default.
namespace TelvoCommerce {

// A string trimmed; a number as %.15g, except numbers held as 64-bit integers,
// which keep every digit (ids must survive); a boolean "true"/"false";
// anything else "".
QString jsonText(const QJsonValue &value);

// A number itself; otherwise its jsonText without "," parsed as a decimal
// number; the default when that fails.
double jsonNumber(const QJsonValue &value, double defaultValue);

// A whole number for points, cents and counts. Integral JSON numbers and
// whole-number texts are read exactly; other numbers and numeric texts are
// rounded half away from zero. NaN, infinities and values outside 64 bits are
// unreadable (nullopt) rather than converted.
std::optional<qint64> jsonWholeNumber(const QJsonValue &value);
qint64 jsonInteger(const QJsonValue &value, qint64 defaultValue);

// The first key of the list present (and, for a string, not blank), else
// the same search in nested objects in key order, at most four levels down;
// null when nothing matches or the value is not an object.
QJsonValue jsonFirstValue(const QJsonValue &value, const QStringList &keys);

// Seconds (up to 100000000000) or milliseconds since the epoch, as a number or
// a whole-number text; else ISO 8601 (with or without milliseconds) or
// "yyyy-MM-dd HH:mm:ss", local time when no offset is given. Always UTC;
// invalid when unreadable.
QDateTime jsonTime(const QJsonValue &value);

// A boolean; a number (not 0); the words true/1/yes/y/enabled and
// false/0/no/n/disabled in any case; else the default.
bool jsonBool(const QJsonValue &value, bool defaultValue);

} // namespace TelvoCommerce
