/*
 * Turns loosely typed JSON values into text, numbers, times and flags. A number sent as text goes
 * through jsonText, loses its commas and must match a pattern before Qt converts it. Whole numbers
 * take an exact integer path first and are rounded from a double only when that path does not
 * apply. Failure travels inside as nullopt and leaves as the caller's default, an empty text or an
 * invalid time. Nothing is shared between calls except constant patterns and word lists.
 */
#include "commerce/backend/CommerceJson.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QVariant>

#include <cmath>

namespace TelvoCommerce {

namespace {

// Qt keeps JSON numbers written without fraction or exponent, and within 64
// bits, as integers; toDouble() would lose digits above 2^53.
bool holdsInteger(const QJsonValue &value)
{
    return value.isDouble() && value.toVariant().typeId() == QMetaType::LongLong;
}

const QRegularExpression &wholeNumberPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    return pattern;
}

const QRegularExpression &decimalPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?$"));
    return pattern;
}

std::optional<double> decimal(const QString &text)
{
    if (!decimalPattern().match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double number = text.toDouble(&ok);
    // A text can match the pattern and still not fit a double, such as "1e999".
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// Rounded half away from zero; nullopt instead of undefined behaviour for
// NaN, infinities and values outside 64 bits.
std::optional<qint64> rounded(double number)
{
    if (!std::isfinite(number))
        return std::nullopt;
    const double whole = std::round(number);
    // 2^63 is exact in a double; every double below it converts.
    constexpr double kLimit = 9223372036854775808.0;
    // The lower bound is allowed because -2^63 fits 64 bits; 2^63 is one more than the largest
    // value and is not.
    if (whole < -kLimit || whole >= kLimit)
        return std::nullopt;
    return qint64(whole);
}

QString withoutSeparators(const QJsonValue &value)
{
    QString text = jsonText(value);
    text.remove(QLatin1Char(','));
    return text;
}

// A match on this level beats one further down, and on one level the order of `keys` decides.
// Arrays are not entered.
QJsonValue firstValue(const QJsonObject &object, const QStringList &keys, int depth)
{
    for (const QString &key : keys) {
        const QJsonValue member = object.value(key);
        if (member.isUndefined() || member.isNull())
            continue;
        if (member.isString() && member.toString().trimmed().isEmpty())
            continue;
        return member;
    }
    if (depth >= 4)
        return QJsonValue::Null;
    // QJsonObject iterates in ascending key order.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isObject())
            continue;
        const QJsonValue found = firstValue(it.value().toObject(), keys, depth + 1);
        // Null can mean "not found" because the loop over the keys skips null members and so
        // cannot return one.
        if (!found.isNull())
            return found;
    }
    return QJsonValue::Null;
}

} // namespace

QString jsonText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString().trimmed();
    case QJsonValue::Double:
        // Integers must be handled first: "%.15g" would turn the id 1234567890123456789 into
        // 1.23456789012346e+18.
        if (holdsInteger(value))
            return QString::number(value.toInteger());
        return QString::asprintf("%.15g", value.toDouble());
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return {};
    }
}

double jsonNumber(const QJsonValue &value, double defaultValue)
{
    if (value.isDouble())
        return value.toDouble();
    return decimal(withoutSeparators(value)).value_or(defaultValue);
}

std::optional<qint64> jsonWholeNumber(const QJsonValue &value)
{
    if (holdsInteger(value))
        return value.toInteger();
    if (value.isDouble())
        return rounded(value.toDouble());
    const QString text = withoutSeparators(value);
    if (wholeNumberPattern().match(text).hasMatch()) {
        bool ok = false;
        const qint64 whole = text.toLongLong(&ok);
        // Must not fall through to the double path: "-9223372036854775809" would become exactly
        // -2^63 there and pass as a valid value.
        if (!ok)
            return std::nullopt; // beyond 64 bits
        return whole;
    }
    const std::optional<double> number = decimal(text);
    if (!number)
        return std::nullopt;
    return rounded(*number);
}

qint64 jsonInteger(const QJsonValue &value, qint64 defaultValue)
{
    return jsonWholeNumber(value).value_or(defaultValue);
}

QJsonValue jsonFirstValue(const QJsonValue &value, const QStringList &keys)
{
    if (!value.isObject())
        return QJsonValue::Null;
    return firstValue(value.toObject(), keys, 0);
}

QDateTime jsonTime(const QJsonValue &value)
{
    std::optional<qint64> count;
    QString text;
    if (value.isDouble()) {
        count = jsonWholeNumber(value);
        if (!count)
            return {};
    } else {
        text = jsonText(value);
        if (text.isEmpty())
            return {};
        if (wholeNumberPattern().match(text).hasMatch()) {
            bool ok = false;
            const qint64 whole = text.toLongLong(&ok);
            // A digit text beyond 64 bits leaves `count` empty and is tried as a date below,
            // whereas such a number has already returned.
            if (ok)
                count = whole;
        }
    }
    if (count) {
        qint64 ms = *count;
        // 1700000000 is taken as seconds and becomes 1700000000000 ms; 1700000000000 is kept as it
        // is. The overflow check matters for large negative counts, which also fall under the
        // limit.
        if (*count <= 100000000000LL && qMulOverflow(*count, qint64(1000), &ms))
            return {};
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    }
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        time = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!time.isValid())
        return {};
    return time.toUTC();
}

bool jsonBool(const QJsonValue &value, bool defaultValue)
{
    if (value.isBool())
        return value.toBool();
    if (value.isDouble())
        return value.toDouble() != 0;
    // Texts are matched as words, not as numbers: "1" is true, but "2" is in neither list and
    // gives the default, although the number 2 is true.
    const QString word = jsonText(value).toLower();
    static const QStringList yes{QStringLiteral("true"), QStringLiteral("1"), QStringLiteral("yes"), QStringLiteral("y"),
                                 QStringLiteral("enabled")};
    static const QStringList no{QStringLiteral("false"), QStringLiteral("0"), QStringLiteral("no"), QStringLiteral("n"),
                                QStringLiteral("disabled")};
    if (yes.contains(word))
        return true;
    if (no.contains(word))
        return false;
    return defaultValue;
}

} // namespace TelvoCommerce
