#pragma once

#include <QString>

// How far the glyphs of a font reach, in units of its cap height (the
// height a DXF text is given): above and below the baseline, for
// ideographs and for Latin letters with ascenders and descenders.
struct CadFontInk
{
    bool measured = false; // read from the font file, not a fixed factor
    double hanAbove = 1.22;
    double hanBelow = 0.18;
    double latinAbove = 1.12;
    double latinBelow = 0.36;
};

// Ink of a TrueType/OpenType font file ("PingFang.ttc", "simsun.ttc", or a
// path), measured once per process with FreeType from the file found in
// the system's font folders; the fixed TrueType factors when it is absent
// or unreadable.
CadFontInk cadTrueTypeFontInk(const QString &fontFile);
// Fixed factors for SHX big fonts: their ideographs fill the text height
// and sit a little below the baseline.
CadFontInk cadBigFontInk();

// Reach of one text's ink, in units of its text height, given the font
// that draws its ideographs and the fixed Latin factors for the rest.
struct CadInkReach
{
    double above = 0.0;
    double below = 0.0;
};
CadInkReach cadTextInkReach(const QString &plainText, const CadFontInk &font);
