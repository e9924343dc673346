// Stores numbered recovery batches into a cache file until it is killed.
// Usage: translation_cache_crash_child <database> <round> <batch size>
// After each committed batch it prints the batch number on its own line.

#include "translation/resources/TranslationCache.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: translation_cache_crash_child <database> <round> <batch size>\n");
        return 2;
    }
    const QString round = args[2];
    const int batchSize = args[3].toInt();
    TranslationCache cache(args[1]);
    for (int batch = 0;; ++batch) {
        QList<QPair<QString, TranslationResult>> pairs;
        pairs.reserve(batchSize);
        for (int i = 0; i < batchSize; ++i) {
            TranslationResult result;
            result.sourceText = QStringLiteral("source %1").arg(i);
            result.translatedText = QStringLiteral("译文 %1").arg(i);
            result.confidence = 0.5;
            result.success = true;
            pairs.append({QStringLiteral("r%1b%2-%3").arg(round).arg(batch).arg(i), result});
        }
        if (!cache.storeRecoveryBatch(pairs)) {
            std::fprintf(stderr, "batch %d failed: %s\n", batch, qPrintable(cache.lastError()));
            return 1;
        }
        std::printf("%d\n", batch);
        std::fflush(stdout);
    }
}
