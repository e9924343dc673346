/*
 * Picks the Latin and East Asian font families for a translated document by walking ordered
 * candidate lists and taking the first installed family that has glyphs for the translated
 * characters of its script. Each character is assigned to one of the two scripts by code point, so
 * the two searches test separate sets of characters. When a search finds nothing, a fixed family
 * name is used instead, and a note records it where translated characters are affected. Missing
 * fonts therefore lead to a fallback, not to a failure.
 */
#include "office/DocumentFontService.h"

#include <QFont>
#include <QFontDatabase>
#include <QRawFont>

namespace {

bool isEastAsian(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

// Joins surrogate pairs before visiting: D83D DE00 is two code units but one visit, with U+1F600.
// An unpaired surrogate is visited as its own value. The visitor returns false to stop the walk
// early.
template<typename Visit>
void forEachCodePoint(const QString &text, Visit visit)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (QChar::isHighSurrogate(p[i]) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            c = QChar::surrogateToUcs4(p[i], p[i + 1]);
            ++i;
        }
        if (!visit(c))
            return;
    }
}

// Spaces and control characters such as tabs and line breaks need no glyph in either pass, so a
// font lacking them isn't rejected. Any other character counts in exactly one of the two passes.
bool needsGlyph(char32_t c, bool eastAsian)
{
    const QChar::Category category = QChar::category(c);
    if (category == QChar::Separator_Space || category == QChar::Other_Control)
        return false;
    return isEastAsian(c) == eastAsian;
}

// Characters of the other script are skipped, so a text without any of the wanted script counts as
// covered: for "Hello", the East Asian pass accepts any valid font.
bool covers(const QRawFont &font, const QStringList &texts, bool eastAsian)
{
    for (const QString &text : texts) {
        bool all = true;
        forEachCodePoint(text, [&](char32_t c) {
            if (needsGlyph(c, eastAsian) && !font.supportsCharacter(c))
                all = false;
            return all;
        });
        if (!all)
            return false;
    }
    return true;
}

// Candidate order is preference order: a later family is tried only when the earlier ones are not
// installed, not valid or lack a character. Returns an empty string when none is left.
QString firstCovering(const QStringList &candidates, const QStringList &installed, const QStringList &texts,
                      bool eastAsian)
{
    for (const QString &candidate : candidates) {
        // QFontDatabase matches families without regard to case; the
        // installed spelling is what goes into the document.
        QString family;
        for (const QString &name : installed) {
            if (name.compare(candidate, Qt::CaseInsensitive) == 0) {
                family = name;
                break;
            }
        }
        if (family.isEmpty())
            continue;
        // Only after the family is known to be installed: for a missing
        // family the raw font is a valid font of some other family.
        const QRawFont raw = QRawFont::fromFont(QFont(family));
        if (!raw.isValid())
            continue;
        // With no texts there is nothing to cover, so the first installed, valid candidate wins.
        if (texts.isEmpty() || covers(raw, texts, eastAsian))
            return family;
    }
    return {};
}

bool holdsEastAsian(const QStringList &texts)
{
    for (const QString &text : texts) {
        bool found = false;
        forEachCodePoint(text, [&](char32_t c) {
            // Overwriting is enough here, because the walk stops at the first true value.
            found = isEastAsian(c);
            return !found;
        });
        if (found)
            return true;
    }
    return false;
}

} // namespace

DocumentFontProfile DocumentFontService::resolve(const QString &targetLanguage, const QString &requestedFont,
                                                 const QStringList &translatedTexts)
{
    const QString lang = targetLanguage.toLower();
    QString requested = requestedFont.trimmed();
    // Names beginning with "." are system-private fonts (".SF NS"), not
    // something another computer can open.
    if (requested.startsWith(QLatin1Char('.')))
        requested.clear();

    QStringList latinCandidates;
    if (!requested.isEmpty())
        latinCandidates << requested;
    latinCandidates << QStringLiteral("Arial") << QStringLiteral("Noto Sans") << QStringLiteral("Liberation Sans")
                    << QStringLiteral("DejaVu Sans") << QStringLiteral("Helvetica") << QStringLiteral("Times New Roman");

    const bool japanese = lang.startsWith(QLatin1String("ja"));
    const bool korean = lang.startsWith(QLatin1String("ko"));
    QStringList eastAsianCandidates;
    // A requested font leads the Latin list for every target language, but the East Asian list
    // only for Chinese, Japanese and Korean targets.
    if (!requested.isEmpty() && (lang.startsWith(QLatin1String("zh")) || japanese || korean))
        eastAsianCandidates << requested;
    if (japanese)
        eastAsianCandidates << QStringLiteral("Hiragino Sans") << QStringLiteral("Yu Gothic")
                            << QStringLiteral("Noto Sans CJK JP");
    else if (korean)
        eastAsianCandidates << QStringLiteral("Apple SD Gothic Neo") << QStringLiteral("Malgun Gothic")
                            << QStringLiteral("Noto Sans CJK KR");
    else
        eastAsianCandidates << QStringLiteral("Microsoft YaHei") << QStringLiteral("PingFang SC")
                            << QStringLiteral("Noto Sans CJK SC") << QStringLiteral("Source Han Sans SC")
                            << QStringLiteral("Arial Unicode MS");

    const QStringList installed = QFontDatabase::families();
    DocumentFontProfile profile;
    profile.latinFont = firstCovering(latinCandidates, installed, translatedTexts, false);
    profile.eastAsianFont = firstCovering(eastAsianCandidates, installed, translatedTexts, true);
    profile.complexScriptFont = profile.latinFont;
    if (profile.latinFont.isEmpty()) {
        profile.latinFont = profile.complexScriptFont = QStringLiteral("Arial");
        profile.notes << QStringLiteral("No installed portable font covered every translated Latin/Cyrillic character; "
                                        "Arial was written as the cross-platform Office fallback");
    }
    // Must run before the Latin name fills the empty slot below, or the missing coverage would go
    // unnoticed. Without East Asian characters the slot takes the Latin font and no note is added.
    if (profile.eastAsianFont.isEmpty() && holdsEastAsian(translatedTexts)) {
        profile.eastAsianFont = japanese ? QStringLiteral("Yu Gothic")
                                         : korean ? QStringLiteral("Malgun Gothic") : QStringLiteral("Microsoft YaHei");
        profile.notes << QStringLiteral("No installed East Asian font covered every translated character; %1 was "
                                        "written as the target-language Office fallback")
                             .arg(profile.eastAsianFont);
    }
    if (profile.eastAsianFont.isEmpty())
        profile.eastAsianFont = profile.latinFont;
    profile.ok = true;
    return profile;
}
