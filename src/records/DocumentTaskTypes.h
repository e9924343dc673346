#pragma once

#include "records/DeepSeekCredentialSnapshot.h"
#include "records/TranslationTypes.h"
#include "records/GlossaryTypes.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// Records of one document task: what the document page asks for and what the
// Office or PDF engine answers. Plain values, copied freely between threads.

enum class DocumentTranslationMode : qint32 {
    Replace = 0, // the translation replaces the source text
    Before = 1,  // the translation above the source text
    After = 2,   // the translation below the source text
};

struct DocumentTaskConfig
{
    QString inputPath;
    QString outputPath;
    QString sourceLanguage = QStringLiteral("auto");
    QString targetLanguage = QStringLiteral("zh-CN");
    DocumentTranslationMode mode = DocumentTranslationMode::Replace;
    qint32 pdfTranslationChannel = 2;   // 0 vector only, 1 vector + regional OCR, 2 smart
    QString targetFont;
    qint32 presentationFontScalePercent = 100;
    qint32 processingConcurrency = 3;
    bool translateSheetNames = true;
    bool localizeWordNumbering = true;
    bool strictConsistencyRepair = true;
    bool includeCommentsAndNotes = true;
    bool overwrite = false;
    GlossarySnapshot glossary;
    AiBudgetContext aiBudgetContext;
    DeepSeekCredentialSnapshot credential; // read by PDF tasks only
};

// One unit that kept (part of) its source text; also a row of the issues
// report "unit_id,package_part,source,final_text,reason".
struct DocumentReviewRecord
{
    QString unitId;
    QString packagePart;
    QString source;
    QString finalText;
    QString reason;

    bool operator==(const DocumentReviewRecord &other) const = default;
};

struct DocumentTaskResult
{
    QString taskId;
    bool success = false;
    bool noTranslatedContent = false; // PDF: the output holds nothing translated
    QString errorMessage;
    QString outputPath;
    qint32 textUnits = 0;
    qint32 canonicalSentences = 0;
    qint32 repeatedPhrases = 0;
    qint32 apiUnits = 0;
    qint32 cacheHits = 0;
    qint64 elapsedMs = 0;
    QString industryCode = QStringLiteral("general");
    QString industryName = QStringLiteral("General");
    double industryConfidence = 0.0;
    bool industryApplied = false;
    QStringList warnings;
    QStringList reviewNotes;
    QList<DocumentReviewRecord> reviewRecords;
    qint64 sourceCharacters = 0;
    qint64 untranslatedCharacters = 0;
    double untranslatedRatio = 0.0;
    bool needsReview = false;
    AiBudgetUsageSummary aiUsage;
};

Q_DECLARE_METATYPE(DocumentTaskResult)
