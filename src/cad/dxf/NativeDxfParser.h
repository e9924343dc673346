#pragma once

#include "cad/dxf/IParser.h"

#include <QString>

#include <functional>
#include <memory>

class QIODevice;

// The outcome of one converter run as the parse entry reads it.
struct DxfConverterOutcome
{
    bool success = false;
    QString errorMessage;
    CadFailureKind failureKind = CadFailureKind::Unclassified;
    QString converterLabel;
    QString notice; // something the user should hear of (a damaged snapshot replaced)
};

// The DWG converter as the parse entry sees it. A parser built with one uses
// it; any other uses the process default, which startCadServices() installs
// at start-up; until then DWG input, and converter normalisation of DXF
// input, are unavailable.
struct DxfConverterBranch
{
    std::function<bool()> available;
    // Work folder of the converter cache; empty when it cannot be prepared.
    std::function<QString()> snapshotWorkPath;
    // Converts the input into the ASCII DXF at outputDxf (a shared cached
    // snapshot may be hard-linked there).
    std::function<DxfConverterOutcome(const QString &input, const QString &outputDxf)> convertToDxf;
};

// What a parse collects besides the texts, their locations and the file's
// facts. A caller that only rewrites texts in place can leave out the line
// segments (the bulk of a geometry-heavy drawing) and the texts' facts;
// every location, id, text, height and failure stays exactly as in the full
// parse.
struct NativeDxfParseOptions
{
    bool axisSegments = true;
    // Without them a text holds its id, text and height only: no position,
    // layer, style, width or per-text properties.
    bool textFacts = true;
    // Without it the result has no indexedSha256: for bytes no digest will
    // vouch for (a check of records in memory), where hashing them cost a
    // quarter of their parse.
    bool digest = true;
    // Without them the result has its texts but no textLocations: for a
    // caller that reads ids and texts only.
    bool textLocations = true;
};

// Reads drawings into text entities and a byte-exact text index. Holds no
// state between calls: one instance serves every task concurrently.
class NativeDxfParser : public IParser
{
public:
    NativeDxfParser() = default;
    explicit NativeDxfParser(const NativeDxfParseOptions &options)
        : m_options(options)
    {
    }
    // This converter instead of the process default.
    explicit NativeDxfParser(const DxfConverterBranch &branch, const NativeDxfParseOptions &options = {})
        : m_options(options), m_branch(std::make_shared<const DxfConverterBranch>(branch))
    {
    }

    ParseResult parse(const QString &path) const override;
    ParseResult parse(const QString &path, const ParseProgressCallback &progress) const override;
    ParseResult parseFromMemory(const QByteArray &bytes) const override;

    ParseResult parseViaOdaSnapshot(const QString &path, const QString &formatLabel,
                                    const ParseProgressCallback &progress) const;
    ParseResult parseNativeDxf(const QString &path, const ParseProgressCallback &progress = {}) const;

    // The streaming core: one pass over an ASCII DXF device.
    ParseResult parseAsciiDxf(QIODevice *device, const QString &indexedPath, qint64 totalSize,
                              const ParseProgressCallback &progress) const;

    // The process default converter (startCadServices installs it).
    static void setConverterBranch(const DxfConverterBranch &branch);

private:
    NativeDxfParseOptions m_options;
    std::shared_ptr<const DxfConverterBranch> m_branch; // null: the process default

    DxfConverterBranch converterBranch() const;
    static bool converterAvailable(const DxfConverterBranch &branch);
};
