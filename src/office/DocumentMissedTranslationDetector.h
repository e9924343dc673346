#pragma once

#include <QString>
#include <QStringList>

// What the review of one Office translation found.
struct DocumentMissedTranslationReview
{
    QStringList untranslatedFragments; // source fragments found unchanged, first appearance order
    QString reason;                    // set when untranslatedFragments is not empty

    bool operator==(const DocumentMissedTranslationReview &other) const = default;
};

// Finds runs of Chinese ideographs or Cyrillic letters of the source that a
// translation of Office text copied unchanged, leaving out what must stay
// (protected fragments, Cyrillic technical codes, quoted identifiers).
// Stateless; its patterns are built once and only read, so any thread may
// call it at once.
class DocumentMissedTranslationDetector
{
public:
    DocumentMissedTranslationDetector() = delete;

    static DocumentMissedTranslationReview review(const QString &sourceText, const QString &translatedText,
                                                  const QString &sourceLanguage, const QString &targetLanguage,
                                                  const QStringList &protectedFragments);
    // Compact JSON for the repair request of a partial translation.
    static QString repairContext(const QString &context, const QString &previousTranslation,
                                 const DocumentMissedTranslationReview &review);
    static QString semanticFingerprint();
};

// Technical text that stays as written in any language.
namespace TelvoDocumentTechnicalText {

// Some match of the technical alternation (a Cyrillic technical code or a
// quoted identifier) over the whole text covers [start, start + length).
bool rangeIsPreservable(const QString &text, qint64 start, qint64 length);

} // namespace TelvoDocumentTechnicalText
