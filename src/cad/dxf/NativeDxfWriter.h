#pragma once

#include "cad/dxf/IWriter.h"

// Replace mode: a copy of the indexed DXF with each translated value line
// patched in place and every other byte copied unchanged. Holds no state,
// so one instance serves every task at once.
class NativeDxfWriter : public IWriter
{
public:
    WriteResult write(const QString &path, const QList<TranslationResult> &results) const override;
    WriteResult writeAs(const QString &path, const QList<TranslationResult> &results,
                        const QString &outputPath) const override;
    WriteResult write(const QString &path, const QList<TranslationResult> &results,
                      const ParseResult &parse) const override;
    WriteResult writeAs(const QString &path, const QList<TranslationResult> &results, const QString &outputPath,
                        const ParseResult &parse) const override;
    WriteResult write(const QString &path, const QList<TranslationResult> &results, const ParseResult &parse,
                      const WriteProgressCallback &progress) const override;
    WriteResult writeAs(const QString &path, const QList<TranslationResult> &results, const QString &outputPath,
                        const ParseResult &parse, const WriteProgressCallback &progress) const override;
    WriteResult writeWithConfig(const QString &path, const QList<TranslationResult> &results,
                                const ParseResult &parse, const TaskConfig &config,
                                const WriteProgressCallback &progress) const override;
    WriteResult writeAsWithConfig(const QString &path, const QList<TranslationResult> &results,
                                  const QString &outputPath, const ParseResult &parse, const TaskConfig &config,
                                  const WriteProgressCallback &progress) const override;

    // Every operation ends here. `scale` multiplies the heights of translated
    // texts (clamped to 0.5 .. 1.5; 1 leaves them alone).
    WriteResult writeAsScaled(const QString &path, const QList<TranslationResult> &results,
                              const QString &outputPath, const ParseResult &parse, double scale,
                              const WriteProgressCallback &progress) const;
};
