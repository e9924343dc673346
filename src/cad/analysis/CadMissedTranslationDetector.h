#pragma once

#include <QString>
#include <QStringList>

// What a missed-translation review found.
struct CadMissedTranslationReview
{
    // 0 nothing left untranslated (or the review does not apply);
    // 1 unchanged, but the text may stay as it is;
    // 2 source-language text remained: the whole text, or the fragments.
    int status = 0;
    QString reason;
    QStringList untranslatedSourceFragments;
};

// Finds source-language text that a machine translation of a drawing text
// left untranslated, and recognises texts that need no translation request
// (drawing audit stamps, text already in the target language).
//
// Stateless and static; its patterns are built once and only read, so the
// pipeline's worker threads call it at the same time.
class CadMissedTranslationDetector
{
public:
    CadMissedTranslationDetector() = delete;

    static CadMissedTranslationReview review(const QString &source, const QString &translation,
                                             const QString &sourceLanguage, const QString &targetLanguage);
    // Chinese text (target zh) or Russian text (target ru) whose Latin runs
    // are only codes and units.
    static bool isAlreadyTargetLanguageTechnicalText(const QString &text, const QString &targetLanguage);
    // A plot stamp: a FILE PATH or SOURCE label, a drive path into a project
    // folder, and a .dwg name or a USER:/DATE: field.
    static bool isDrawingAuditMetadata(const QString &text);
    // A formula, rating or similar expression that needs no translation
    // ('C16 In=16A', 'd=25mm', 'Fe').
    static bool isDeterministicEngineeringExpression(const QString &text);
    static QString semanticFingerprint();
};
