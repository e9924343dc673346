#pragma once

#include "cad/dxf/ParseResult.h"
#include "cad/dxf/WriteResult.h"
#include "records/TaskConfig.h"
#include "records/TranslationTypes.h"

#include <QList>
#include <QString>

#include <functional>

// Progress of a write as (done, total); returning false cancels it. An empty
// callback reports nothing and cannot cancel.
using WriteProgressCallback = std::function<bool(qint64 done, qint64 total)>;

// Writes translation results into a drawing. Operations without outputPath
// write back to path. Every failure comes back in the WriteResult.
class IWriter
{
public:
    virtual ~IWriter() = default;

    virtual WriteResult write(const QString &path, const QList<TranslationResult> &results) const = 0;
    virtual WriteResult writeAs(const QString &path, const QList<TranslationResult> &results,
                                const QString &outputPath) const = 0;
    virtual WriteResult write(const QString &path, const QList<TranslationResult> &results,
                              const ParseResult &parse) const = 0;
    virtual WriteResult writeAs(const QString &path, const QList<TranslationResult> &results,
                                const QString &outputPath, const ParseResult &parse) const = 0;
    // Writers without progress reporting inherit these: the callback is dropped.
    virtual WriteResult write(const QString &path, const QList<TranslationResult> &results,
                              const ParseResult &parse, const WriteProgressCallback &progress) const
    {
        Q_UNUSED(progress);
        return write(path, results, parse);
    }
    virtual WriteResult writeAs(const QString &path, const QList<TranslationResult> &results,
                                const QString &outputPath, const ParseResult &parse,
                                const WriteProgressCallback &progress) const
    {
        Q_UNUSED(progress);
        return writeAs(path, results, outputPath, parse);
    }
    virtual WriteResult writeWithConfig(const QString &path, const QList<TranslationResult> &results,
                                        const ParseResult &parse, const TaskConfig &config,
                                        const WriteProgressCallback &progress) const = 0;
    virtual WriteResult writeAsWithConfig(const QString &path, const QList<TranslationResult> &results,
                                          const QString &outputPath, const ParseResult &parse,
                                          const TaskConfig &config,
                                          const WriteProgressCallback &progress) const = 0;
};
