#pragma once

#include <QString>

// Language codes arrive as zh-Hans, zh_CN, EN, ... These helpers are the one
// place that knows which codes are Chinese or CJK; every other part asks them.

// Trimmed, lower-cased, '_' turned into '-'.
QString normalizedLanguageCode(const QString &code);
// zh, zh-cn, zh-tw, zh-hans or zh-hant.
bool isChineseLanguageCode(const QString &code);
// A Chinese code, ja or ko.
bool isCjkLanguageCode(const QString &code);

// The families the missed-translation reviews tell apart.
enum class LanguageFamily { Unknown = 0, Chinese = 1, Russian = 2, English = 3 };
// zh*, ru*, en* (any case, blanks trimmed) or the English name; else Unknown.
LanguageFamily languageFamilyOf(const QString &code);

// When a CAD text gets the strict treatment under which every Han character
// must be translated.
namespace CadTranslationDirectionPolicy {

// The user explicitly chose a Chinese script as source (zh-Hans, zh-TW, ...;
// plain "zh" is not explicit).
bool isExplicitChineseSelection(QString code);
bool isLatinOrCyrillicTarget(QString code);
bool isRussianTarget(QString code);
// Some code point lies in U+3400..4DBF, U+4E00..9FFF or U+F900..FAFF.
bool containsHan(QString text);
bool isExplicitChineseToWestern(QString text, QString sourceLanguage, QString targetLanguage);
bool isExplicitChineseToRussian(QString text, QString sourceLanguage, QString targetLanguage);

} // namespace CadTranslationDirectionPolicy
