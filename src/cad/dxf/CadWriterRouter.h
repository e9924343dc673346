#pragma once

#include "cad/dxf/IWriter.h"

#include <QString>

#include <functional>
#include <memory>

class NativeDxfWriter;
class NativeCadContrastWriter;

// Result of turning a written DXF into a DWG drawing.
struct CadDwgOutputOutcome
{
    bool success = false;
    QString errorMessage;
};
// Converts the DXF at `dxfPath` into the DWG at `dwgPath`; blocks until done.
using CadDwgOutputConverter = std::function<CadDwgOutputOutcome(const QString &dxfPath, const QString &dwgPath)>;

// The writer the rest of the system holds: the in-place writer for replace
// mode, the bilingual writer for append and prepend, and DWG output through
// the external converter (installed by the converter module at start-up).
// Holds no state of its own; one instance serves every task at once.
class CadWriterRouter : public IWriter
{
public:
    CadWriterRouter();
    ~CadWriterRouter() override;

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

    // The DXF to DWG conversion; without one, DWG output fails over to DXF.
    static void setDwgOutputConverter(const CadDwgOutputConverter &converter);

private:
    const IWriter &writerFor(const TaskConfig &config) const;

    std::shared_ptr<NativeDxfWriter> m_replaceWriter;
    std::shared_ptr<NativeCadContrastWriter> m_contrastWriter;
};
