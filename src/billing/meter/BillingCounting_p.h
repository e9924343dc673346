#pragma once

// Character rules shared by the meter's formats. Not part of the API.

#include <QChar>
#include <QStringView>
#include <QtGlobal>

#include <limits>

namespace TelvoApp::BillingCounting {

inline constexpr qint64 xmlPartLimit = qint64(128) << 20;
inline constexpr qint64 int64Max = std::numeric_limits<qint64>::max();

// ceil(a / b) for a >= 0, b > 0.
inline qint64 ceilDiv(qint64 a, qint64 b)
{
    return a <= 0 ? 0 : (a - 1) / b + 1;
}

inline bool isLetter(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
        return true;
    default:
        return false;
    }
}

// Calls f(code point) for each code point; a lone surrogate is one.
template<typename F>
inline void forEachCodePoint(QStringView text, F &&f)
{
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = text[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(char16_t(c), text[i + 1].unicode());
            ++i;
        }
        f(c);
    }
}

struct VisibleCount
{
    qint64 visible = 0;
    bool hasLetter = false;
};

// Code points that are not white space (U+0009..U+000D, U+0020, U+0085,
// U+00A0 and the Unicode separators).
inline VisibleCount countVisible(QStringView text)
{
    VisibleCount count;
    forEachCodePoint(text, [&](char32_t c) {
        if (c > 0x20 && c < 0x7f) {
            ++count.visible;
            count.hasLetter = count.hasLetter || (c | 0x20) - 'a' < 26u;
            return;
        }
        if (QChar::isSpace(c))
            return;
        ++count.visible;
        count.hasLetter = count.hasLetter || isLetter(c);
    });
    return count;
}

} // namespace TelvoApp::BillingCounting
