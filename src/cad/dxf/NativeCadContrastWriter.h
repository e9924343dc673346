#pragma once

#include "cad/dxf/IWriter.h"

// Append and prepend modes: a copy of the indexed DXF that keeps every source
// text and shows its translation beside it (new TEXT/MTEXT records, or inline
// "source / translation" values), re-read and verified before it is
// committed. Never writes over its input; holds no state.
class NativeCadContrastWriter : public IWriter
{
public:
    WriteResult write(const QString &path, const QList<TranslationResult> &results) const override;
    WriteResult writeAs(const QString &path, const QList<TranslationResult> &results,
                        const QString &outputPath) const override;
    WriteResult write(const QString &path, const QList<TranslationResult> &results,
                      const ParseResult &parse) const override;
    WriteResult writeAs(const QString &path, const QList<TranslationResult> &results, const QString &outputPath,
                        const ParseResult &parse) const override;
    using IWriter::write;
    using IWriter::writeAs;
    WriteResult writeWithConfig(const QString &path, const QList<TranslationResult> &results,
                                const ParseResult &parse, const TaskConfig &config,
                                const WriteProgressCallback &progress) const override;
    WriteResult writeAsWithConfig(const QString &path, const QList<TranslationResult> &results,
                                  const QString &outputPath, const ParseResult &parse, const TaskConfig &config,
                                  const WriteProgressCallback &progress) const override;

    // The configuration of the overloads without one: append, source "und".
    static TaskConfig defaultConfig();
};
