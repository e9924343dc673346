#pragma once

#include <QString>
#include <QStringList>

// The fonts written into the runs a translation changes.
struct DocumentFontProfile
{
    QString latinFont;         // ascii and high-ANSI slots (DrawingML latin)
    QString eastAsianFont;     // eastAsia slot (DrawingML ea)
    QString complexScriptFont; // cs slot; always latinFont
    QStringList notes;         // fallbacks taken, in order
    bool ok = false;

    bool operator==(const DocumentFontProfile &other) const = default;
};

// Chooses target fonts among the installed ones that draw every translated
// character, with a named fallback and a note when none does.
//
// Needs a QGuiApplication (the font database). Keeps no state and only reads
// the font database, so task worker threads call it at once.
class DocumentFontService
{
public:
    DocumentFontService() = delete;

    static DocumentFontProfile resolve(const QString &targetLanguage, const QString &requestedFont,
                                       const QStringList &translatedTexts);
};
