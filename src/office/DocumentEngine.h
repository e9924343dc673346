#pragma once

#include "records/DocumentTaskTypes.h"
#include "office/DocumentTranslationPlanner.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class ITranslator;
class TranslationCache;

// The error of a document with no text to translate; doctool prints it as is,
// the document page reads it as "nothing to do".
inline constexpr char kNoTranslatableDocumentTextError[] =
    "No translatable document text was found; output was not written.";

// Translates one Office document (DOCX, XLSX, PPTX) from start to end:
// extraction, industry detection, repeated phrases, the planned requests
// through the document cache, the bounded repairs, the completeness review,
// target fonts and the rewrite of the package. Only the rewrite touches the
// file system, so every failure before it leaves nothing behind.
//
// execute keeps nothing between calls; several engines may run at once on
// worker threads sharing translator and cache. Callbacks run on the calling
// thread (the translator's progress may arrive from its own threads).
class DocumentEngine
{
public:
    using Progress = std::function<void(int percent, const QString &stage)>;
    using Log = std::function<void(const QString &level, const QString &message)>;
    using Cancelled = std::function<bool()>;

    DocumentEngine(ITranslator *translator, std::shared_ptr<TranslationCache> cache);

    DocumentTaskResult execute(const DocumentTaskConfig &config, const Progress &progress, const Log &log,
                               const Cancelled &isCancelled) const;

private:
    ITranslator *m_translator = nullptr;
    std::shared_ptr<TranslationCache> m_cache;
};

// Lower-case hex SHA-256 of the phrase pairs, part of the document cache
// context so that other phrase translations select other entries.
QString documentTermsDigest(const QList<DocumentTerm> &terms);
