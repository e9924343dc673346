#pragma once

#include <QString>
#include <QStringList>

// A protected text with Chinese words around its placeholder tokens: the Han
// runs are what the model should translate.
struct CadTechnicalExpressionAssessment
{
    bool detected = false;
    QString kind;                 // "mixed_technical_expression" when detected
    QString sourceScript;         // "Han" when detected
    QStringList sourceFragments;  // at most 4 runs of at most 12 characters, first occurrence order
};

// Recognises mixed technical expressions among protected drawing texts (the
// placeholders of the protection unit already in place). Stateless; its two
// patterns are compiled once, so plans may be created on several threads.
class CadTechnicalExpressionClassifier
{
public:
    CadTechnicalExpressionClassifier() = delete;

    static CadTechnicalExpressionAssessment assess(const QString &text, const QString &sourceLanguage,
                                                   const QString &targetLanguage);
    static QString semanticFingerprint();
};
