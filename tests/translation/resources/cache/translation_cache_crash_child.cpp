// Stores numbered batches into a cache file until it is killed.
// Usage: translation_cache_crash_child <database> <round> <batch size> [recovery|cache]
// Before each batch it prints "+<batch number>" on its own line, after the
// batch is committed "<batch number>". "recovery" (the default) stores
// recovery records with storeRecoveryBatch, "cache" cache entries with
// storeBatch.

#include "translation/resources/TranslationCache.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4 && args.size() != 5) {
        std::fprintf(stderr, "usage: translation_cache_crash_child <database> <round> <batch size> [recovery|cache]\n");
        return 2;
    }
    const QString round = args[2];
    const int batchSize = args[3].toInt();
    const bool recovery = args.size() == 4 || args[4] == QLatin1String("recovery");
    TranslationCache cache(args[1]);
    for (int batch = 0;; ++batch) {
        QList<QPair<QString, TranslationResult>> pairs;
        TranslationCacheBatch entries;
        pairs.reserve(batchSize);
        for (int i = 0; i < batchSize; ++i) {
            TranslationResult result;
            result.sourceText = QStringLiteral("source %1").arg(i);
            result.translatedText = QStringLiteral("译文 %1").arg(i);
            result.confidence = 0.5;
            result.success = true;
            const QString key = QStringLiteral("r%1b%2-%3").arg(round).arg(batch).arg(i);
            if (recovery)
                pairs.append({key, result});
            else
                entries.store(key, result);
        }
        std::printf("+%d\n", batch);
        std::fflush(stdout);
        if (!(recovery ? cache.storeRecoveryBatch(pairs) : cache.storeBatch(entries))) {
            std::fprintf(stderr, "batch %d failed: %s\n", batch, qPrintable(cache.lastError()));
            return 1;
        }
        std::printf("%d\n", batch);
        std::fflush(stdout);
    }
}
