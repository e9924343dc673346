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
    CadFailureKind failureKind = CadFailureKind::Unclassified;
};
// Converts the DXF at `dxfPath` into the DWG at `dwgPath`; blocks until done.
using CadDwgOutputConverter = std::function<CadDwgOutputOutcome(const QString &dxfPath, const QString &dwgPath)>;

// The writer the rest of the system holds: the in-place writer for replace
// mode, the bilingual writer for append and prepend, and DWG output through
// the external converter: the one it was built with, else the process
// default that startCadServices() installs at start-up. Holds no state of
// its own; one instance serves every task at once.
class CadWriterRouter : public IWriter
{
public:
    CadWriterRouter();
    explicit CadWriterRouter(const CadDwgOutputConverter &dwgOutput);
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

    // The process default DXF to DWG conversion; without one, DWG output
    // fails over to DXF.
    static void setDwgOutputConverter(const CadDwgOutputConverter &converter);

private:
    const IWriter &writerFor(const TaskConfig &config) const;

    std::shared_ptr<NativeDxfWriter> m_replaceWriter;
    std::shared_ptr<NativeCadContrastWriter> m_contrastWriter;
    CadDwgOutputConverter m_dwgOutput; // empty: the process default
};
