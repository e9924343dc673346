#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Checks of a machine translation against its source that need no model:
// repeated output, empty or corrupt output, broken brackets, and for natural
// language between two scripts, unchanged source, leftover source script,
// missing target script and a reply in a third language. Shared by CAD drawings and Office/PDF documents.
//
// Everything is static and stateless; the compiled patterns are built once
// and only read, so any thread may call at any time.

enum class TranslationQualityIssueCode {
    EmptyTranslation = 0,
    InvalidCharacters = 1,
    UnbalancedDelimiters = 2,
    UnchangedNaturalLanguage = 3,
    ResidualSourceScript = 4,
    MissingTargetScript = 5,
    ExactRepeatedOutput = 6,
    WrongTargetLanguage = 7, // mostly a script of neither language; blocks
};

struct TranslationQualityIssue
{
    TranslationQualityIssueCode code = TranslationQualityIssueCode::EmptyTranslation;
    QString message;
    bool retry = false;
    bool blocking = false;
};

struct TranslationQualityReview
{
    // The translation as given, or the repeated unit (trimmed) when the
    // model repeated itself.
    QString text;
    // In the order found; each code at most once.
    QList<TranslationQualityIssue> issues;

    bool needsRetry() const;
    bool hasBlockingIssue() const;
    QStringList retryReasons() const;
};

class TranslationQualityRules
{
public:
    TranslationQualityRules() = delete;

    static TranslationQualityReview review(const QString &source, const QString &translation,
                                           const QString &sourceLanguage, const QString &targetLanguage);
    // A company named by its legal form (LTD, GmbH, LLC, ...).
    static bool isCompanyIdentifier(const QString &text);
    // Context of the single repair request: the request's context (a JSON
    // object, or kept as "original_context") plus "quality_repair".
    static QString repairContext(const QString &context, const QString &previousTranslation,
                                 const TranslationQualityReview &review);
    static QString issueCodeName(TranslationQualityIssueCode code);
    static QString semanticFingerprint();
};
