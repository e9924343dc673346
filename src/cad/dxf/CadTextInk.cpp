/*
 * Works out how far a text's ink reaches above and below its baseline, in units of the cap height,
 * so that callers can size text without drawing it. A font name or path is first turned into a set
 * of factors, either measured with FreeType or fixed, and cadTextInkReach then combines that set
 * over the characters of a text. The index of font folders and the cache of measured fonts are
 * shared by the whole process. The index is built once, so a font installed later is not found by
 * its bare name until the program restarts.
 */
#include "cad/dxf/CadTextInk.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QStandardPaths>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <optional>

namespace {

// Lower-cased file name -> path of every font file in the usual folders,
// gathered once.
const QHash<QString, QString> &fontFiles()
{
    static const QHash<QString, QString> files = [] {
        QHash<QString, QString> out;
        QStringList folders = {QStringLiteral("/System/Library/Fonts"), QStringLiteral("/Library/Fonts"),
                               QStringLiteral("/usr/share/fonts"), QStringLiteral("/usr/local/share/fonts")};
        const QString home = QDir::homePath();
        folders << home + QStringLiteral("/Library/Fonts") << home + QStringLiteral("/.local/share/fonts")
                << home + QStringLiteral("/.fonts");
        folders << QStandardPaths::standardLocations(QStandardPaths::FontsLocation);
        for (const QString &folder : std::as_const(folders)) {
            QDirIterator it(folder, {QStringLiteral("*.ttf"), QStringLiteral("*.ttc"), QStringLiteral("*.otf"),
                                     QStringLiteral("*.otc")},
                            QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                // A later file of the same name replaces an earlier one, so the order of the
                // folders is a priority: a copy in the home folders wins over one in the system
                // folders.
                out.insert(QFileInfo(path).fileName().toLower(), path);
            }
        }
        return out;
    }();
    return files;
}

// Vertical extent in font units, with the baseline at 0 and negative values below it. The numbers
// mean nothing while found is false.
struct Box
{
    bool found = false;
    long top = 0;
    long bottom = 0;
};

// Joins the extents of the characters in a zero-terminated list. Characters the font lacks are
// left out, so the result may rest on only some of them.
Box inkOf(FT_Face face, const char32_t *chars)
{
    Box box;
    for (const char32_t *c = chars; *c; ++c) {
        const FT_UInt glyph = FT_Get_Char_Index(face, FT_ULong(*c));
        // Glyph 0 is the font's "missing" sign and must not be measured. Loading unscaled gives
        // font units and needs no size set on the face; bitmap glyphs and blank ones have no
        // outline to measure.
        if (glyph == 0 || FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) != 0
            || face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_points == 0)
            continue;
        FT_BBox b;
        // The control box also covers curve control points, so it can be a little larger than the
        // drawn ink but never smaller.
        FT_Outline_Get_CBox(&face->glyph->outline, &b);
        box.top = box.found ? std::max(box.top, long(b.yMax)) : long(b.yMax);
        box.bottom = box.found ? std::min(box.bottom, long(b.yMin)) : long(b.yMin);
        box.found = true;
    }
    return box;
}

// Gives nothing when the file cannot be opened, has no usable cap height or holds none of the
// sample ideographs, so a Latin-only font ends up with the fixed factors. With a cap height of
// 700, ideographs from -70 to 840 give hanAbove 1.2 and hanBelow 0.1.
std::optional<CadFontInk> measure(const QString &path)
{
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return std::nullopt;
    std::optional<CadFontInk> out;
    FT_Face face = nullptr;
    if (FT_New_Face(library, QFile::encodeName(path).constData(), 0, &face) == 0) {
        double cap = inkOf(face, U"H").found ? double(inkOf(face, U"H").top) : 0.0;
        // Without an outline for H, the height comes from the OS/2 table, which has this field
        // only from version 2 on. It is in font units too, so the ratios below still hold.
        if (!(cap > 0)) {
            const auto *os2 = static_cast<const TT_OS2 *>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
            if (os2 && os2->version >= 2 && os2->sCapHeight > 0)
                cap = os2->sCapHeight;
        }
        const Box han = inkOf(face, U"国圖中體龍鬱東永");
        const Box ascenders = inkOf(face, U"bdfhkl");
        const Box descenders = inkOf(face, U"gjpqy");
        if (cap > 0 && han.found) {
            CadFontInk ink;
            ink.measured = true;
            ink.hanAbove = han.top / cap;
            // Ink below the baseline is negative in the font and positive here; glyphs that stay
            // above the baseline give 0.
            ink.hanBelow = std::max(0.0, -han.bottom / cap);
            // Capitals alone reach 1.0, so a smaller ascender value is raised to it. When no
            // sample letter is found, the default factor stays.
            if (ascenders.found)
                ink.latinAbove = std::max(1.0, ascenders.top / cap);
            if (descenders.found)
                ink.latinBelow = std::max(0.0, -descenders.bottom / cap);
            out = ink;
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return out;
}

enum class Kind { Plain, Han, Accented, Descender };

// Besides ideographs, the Han ranges take in kana, Hangul syllables and full-width forms. Whatever
// is neither there nor ASCII counts as Accented.
Kind kindOf(char32_t c)
{
    if ((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF)
        || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF))
        return Kind::Han;
    if (c < 0x80) {
        // Letters and signs that stay between the baseline and the ascender line.
        static const std::array<bool, 0x80> plain = [] {
            std::array<bool, 0x80> table{};
            for (const char *p = "ABCDEFGHIKLMNOPRSTUVWXYZabcdefhiklmnorstuvwxz0123456789 .-+:=*#%&!?'\"<>~^`\\"; *p; ++p)
                table[size_t(uchar(*p))] = true;
            return table;
        }();
        // ASCII characters missing from the table, such as g, J, Q, the comma and brackets, are
        // taken to reach below the baseline.
        return plain[size_t(c)] ? Kind::Plain : Kind::Descender;
    }
    return Kind::Accented;
}

} // namespace

CadFontInk cadTrueTypeFontInk(const QString &fontFile)
{
    static QMutex mutex;
    static QHash<QString, CadFontInk> cache;
    const QString name = QFileInfo(fontFile.trimmed()).fileName().toLower();
    if (name.isEmpty())
        return CadFontInk();
    // Held while measuring as well, so two threads never measure the same font at once; others
    // wait even for a cached one.
    QMutexLocker lock(&mutex);
    const auto found = cache.constFind(name);
    if (found != cache.constEnd())
        return *found;
    // Only an absolute path to an existing file is used directly; anything else is looked up by
    // its bare name.
    QString path = QFileInfo(fontFile).isAbsolute() && QFileInfo::exists(fontFile) ? fontFile : QString();
    if (path.isEmpty())
        path = fontFiles().value(name);
    CadFontInk ink;
    if (!path.isEmpty()) {
        if (const std::optional<CadFontInk> measured = measure(path))
            ink = *measured;
    }
    // Failures are stored too, as default factors with measured false, so a missing font is not
    // looked for again.
    cache.insert(name, ink);
    return ink;
}

CadFontInk cadBigFontInk()
{
    CadFontInk ink;
    ink.hanAbove = 1.05;
    ink.hanBelow = 0.12;
    return ink;
}

// Takes the largest reach of the characters in each direction. With the default factors, "Ag国"
// gives 1.22 above, from the ideograph, and 0.36 below, from the g.
CadInkReach cadTextInkReach(const QString &plainText, const CadFontInk &font)
{
    CadInkReach reach;
    bool any = false;
    for (qsizetype i = 0; i < plainText.size(); ++i) {
        char32_t c = plainText.at(i).unicode();
        // Ideographs beyond U+FFFF come as two units and must be joined to be recognised as Han; a
        // lone surrogate falls to Accented.
        if (QChar::isHighSurrogate(c) && i + 1 < plainText.size() && plainText.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(plainText.at(i).unicode(), plainText.at(i + 1).unicode());
            ++i;
        }
        if (QChar::isSpace(c))
            continue;
        any = true;
        switch (kindOf(c)) {
        case Kind::Han:
            reach.above = std::max(reach.above, font.hanAbove);
            reach.below = std::max(reach.below, font.hanBelow);
            break;
        case Kind::Plain:
            reach.above = std::max(reach.above, font.latinAbove);
            break;
        case Kind::Descender:
            reach.above = std::max(reach.above, font.latinAbove);
            reach.below = std::max(reach.below, font.latinBelow);
            break;
        case Kind::Accented:
            // Accents over capitals, Cyrillic and Greek descenders.
            reach.above = std::max(reach.above, std::max(font.hanAbove, 1.3));
            reach.below = std::max(reach.below, font.latinBelow);
            break;
        }
    }
    // An empty or blank text still gets the height of a capital, with nothing below the baseline.
    if (!any)
        reach.above = 1.0;
    return reach;
}
