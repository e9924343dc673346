/*
 * Turns a drawing, from disk or memory, into a ParseResult, either through an ASCII snapshot made
 * by a converter or straight from the bytes. parse() picks the route: a .dwg goes through
 * parseViaOdaSnapshot() alone, while a .dxf tries it when a converter is available and falls back
 * to parseNativeDxf(). These routes and parseFromMemory() end in parseAsciiDxf(), so each first
 * turns away binary DXF, which that pass is not given. The process default converter is the one
 * piece of shared state: a mutex guards it, each use copies it, and setConverterBranch() must run
 * before a parse that needs it.
 */
#include "cad/dxf/NativeDxfParser.h"

#include "cad/dxf/DxfRecordCollector.h"
#include "cad/dxf/HeldTemporaryDir.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <mutex>

namespace {

const QByteArray binaryDxfSentinel = QByteArrayLiteral("AutoCAD Binary DXF");

bool startsAsBinaryDxf(QFile &file)
{
    // Peeking leaves the read position at the start, so the same device can go on to
    // parseAsciiDxf(). A file shorter than the sentinel gives fewer bytes and does not match.
    return file.peek(22).startsWith(binaryDxfSentinel);
}

// A DWG file opens with its version ("AC1015"); a DXF never does. Named .dxf
// it would otherwise fail as a bad group code on its first line.
QString dwgVersionOf(QByteArrayView head)
{
    // The length test comes first because the loop reads bytes 4 and 5. "AC1015" is returned as it
    // is; "AC10" followed by a line break gives an empty string, which callers read as "not a
    // DWG".
    if (head.size() < 6 || !head.startsWith("AC10"))
        return {};
    for (qsizetype i = 4; i < 6; ++i) {
        if (head[i] < '0' || head[i] > '9')
            return {};
    }
    return QString::fromLatin1(head.first(6));
}

QString dwgNamedDxfMessage(const QString &version)
{
    return QStringLiteral("The file is a DWG drawing (%1), not a DXF; give it the .dwg extension to open it.")
        .arg(version);
}

std::mutex &branchMutex()
{
    // Built on first use, so a call made during another file's static initialisation still finds
    // it ready.
    static std::mutex mutex;
    return mutex;
}

DxfConverterBranch &installedBranch()
{
    // To be touched only with branchMutex() held. It starts with three empty functions, which
    // converterAvailable() reads as no converter.
    static DxfConverterBranch branch;
    return branch;
}

void setSourceProperties(ParseResult &result, const QString &format, const QString &reader)
{
    DxfRecordCollector::setSharedProperties(
        result.entities, {{QStringLiteral("sourceFormat"), format}, {QStringLiteral("sourceReader"), reader}});
}

// The path and the elapsed time are left to the caller, which knows them.
ParseResult failure(const QString &message, CadFailureKind kind)
{
    ParseResult result;
    result.errorMessage = message;
    result.failureKind = kind;
    return result;
}

} // namespace

void NativeDxfParser::setConverterBranch(const DxfConverterBranch &branch)
{
    // Three functions are replaced here; without the lock a parse on another thread could copy a
    // mixture of the old and the new ones.
    std::lock_guard lock(branchMutex());
    installedBranch() = branch;
}

// Returns a copy, so a parse keeps the functions it began with even if the default is replaced
// meanwhile. The parser's own branch is const and needs no lock.
DxfConverterBranch NativeDxfParser::converterBranch() const
{
    if (m_branch)
        return *m_branch;
    std::lock_guard lock(branchMutex());
    return installedBranch();
}

// The order matters: available() is called last, after the three functions are known to be set,
// because calling an empty std::function throws.
bool NativeDxfParser::converterAvailable(const DxfConverterBranch &branch)
{
    // Without an installed converter branch DWG input cannot be read.
    return branch.available && branch.convertToDxf && branch.snapshotWorkPath && branch.available();
}

ParseResult NativeDxfParser::parse(const QString &path) const
{
    return parse(path, ParseProgressCallback());
}

ParseResult NativeDxfParser::parse(const QString &path, const ParseProgressCallback &progress) const
{
    QElapsedTimer timer;
    timer.start();
    // Each return below goes through this, so the elapsed time covers a failed converter run as
    // well as the fallback after it.
    auto finish = [&timer](ParseResult result) {
        result.elapsedMs = timer.elapsed();
        return result;
    };

    const QFileInfo info(path);
    if (!info.exists() || !info.isFile())
        return finish(failure(QStringLiteral("Input file does not exist: %1").arg(path), CadFailureKind::SourceMissing));
    const QString suffix = info.suffix().toLower();
    if (suffix != QLatin1String("dxf") && suffix != QLatin1String("dwg"))
        return finish(failure(QStringLiteral("Unsupported CAD format '.%1'.").arg(suffix), CadFailureKind::Conversion));
    // DWG has no native reader to fall back on, so the converter's failure is final here.
    if (suffix == QLatin1String("dwg"))
        return finish(parseViaOdaSnapshot(path, QStringLiteral("DWG"), progress));

    {
        // Looked at before the converter is tried, so that a misnamed DWG gets its own message. A
        // file that cannot be opened yields no version and goes on, to fail in a reader with the
        // reason. The block closes the file before a converter opens the same path.
        QFile file(path);
        const QString dwgVersion = file.open(QIODevice::ReadOnly) ? dwgVersionOf(file.peek(6)) : QString();
        if (!dwgVersion.isEmpty())
            return finish(failure(dwgNamedDxfMessage(dwgVersion), CadFailureKind::Conversion));
    }
    // Only a value that reads as the number 1 switches the converter off; unset, "0" or "yes"
    // leave it on.
    bool ok = false;
    const bool normalisationDisabled = qEnvironmentVariableIntValue("ZVK_DISABLE_ODA_DXF_NORMALIZATION", &ok) == 1 && ok;
    QString converterMessage;
    CadFailureKind converterKind = CadFailureKind::Unclassified;
    bool converterTried = false;
    if (!normalisationDisabled && converterAvailable(converterBranch())) {
        converterTried = true;
        ParseResult converted = parseViaOdaSnapshot(path, QStringLiteral("DXF"), progress);
        if (converted.success)
            return finish(std::move(converted));
        converterMessage = converted.errorMessage;
        converterKind = converted.failureKind;
    }
    ParseResult result = parseNativeDxf(path, progress);
    if (converterTried && !converterMessage.isEmpty()) {
        if (result.success) {
            // Set after parseNativeDxf() has put its own label on the entities, so that a fallback
            // can be told from a plain native read.
            DxfRecordCollector::setSharedProperties(
                result.entities,
                {{QStringLiteral("sourceReader"), QStringLiteral("Native DXF parser (ODA fallback)")}});
        } else {
            result.errorMessage = QStringLiteral("ODA normalization failed: %1 Native DXF fallback failed: %2")
                                      .arg(converterMessage, result.errorMessage);
            // A missing converter outranks whatever the fallback met. Otherwise
            // conversionFailureAround() gets "unclassified" if the converter's failure was that,
            // and the native reader's kind if not: a converter failing with Conversion on a binary
            // DXF passes on the native ConverterMissing.
            result.failureKind = converterKind == CadFailureKind::ConverterMissing
                ? converterKind
                : conversionFailureAround(converterKind == CadFailureKind::Unclassified ? converterKind
                                                                                       : result.failureKind);
        }
    }
    return finish(std::move(result));
}

ParseResult NativeDxfParser::parseViaOdaSnapshot(const QString &path, const QString &formatLabel,
                                                 const ParseProgressCallback &progress) const
{
    // Asked before any folder is made, with -1 as the size is not known yet. convertToDxf takes no
    // callback, so a running conversion cannot be cancelled through it.
    if (progress && !progress(0, -1))
        return failure(QStringLiteral("Parsing cancelled."), CadFailureKind::Cancelled);
    const DxfConverterBranch branch = converterBranch();
    // Tells "never installed" from "installed but not available" below: the kind is the same, the
    // message differs. This method is public, so it cannot count on parse() having checked.
    if (!branch.available || !branch.convertToDxf || !branch.snapshotWorkPath)
        return failure(QStringLiteral("%1 parsing requires ODA File Converter, and this program did not install "
                                      "the converter branch (startCadServices at start-up).")
                           .arg(formatLabel),
                       CadFailureKind::ConverterMissing);
    if (!converterAvailable(branch))
        return failure(QStringLiteral("%1 parsing requires ODA File Converter.").arg(formatLabel),
                       CadFailureKind::ConverterMissing);

    const QString workPath = branch.snapshotWorkPath();
    if (workPath.isEmpty() || !QDir().mkpath(workPath))
        return failure(QStringLiteral("Could not prepare the CAD snapshot workspace."), CadFailureKind::Task);
    // Held, so that maintenance never removes the folder of a live result.
    const std::shared_ptr<QTemporaryDir> directory =
        HeldTemporaryDir::create(QDir(workPath).filePath(QStringLiteral("zvk-cad-snapshot-XXXXXX")));
    if (!directory)
        return failure(QStringLiteral("Could not create a temporary directory for CAD conversion."),
                       CadFailureKind::Task);

    // A fixed name will do, since each call has a folder of its own.
    const QString snapshotPath = directory->filePath(QStringLiteral("snapshot.dxf"));
    const DxfConverterOutcome conversion = branch.convertToDxf(QFileInfo(path).absoluteFilePath(), snapshotPath);
    if (!conversion.success)
        return failure(conversion.errorMessage, conversion.failureKind);

    // A converter's success is not taken as proof: the snapshot must open and must not be binary.
    QFile snapshot(snapshotPath);
    if (!snapshot.open(QIODevice::ReadOnly))
        return failure(snapshot.errorString(), CadFailureKind::Conversion);
    if (startsAsBinaryDxf(snapshot))
        return failure(QStringLiteral("ODA produced a Binary DXF snapshot instead of the required ASCII DXF."),
                       CadFailureKind::Conversion);
    // The offsets found are those of the snapshot, not of the input, so the snapshot has to
    // outlive this call.
    ParseResult result = parseAsciiDxf(&snapshot, snapshotPath, snapshot.size(), progress);
    snapshot.close();
    if (!result.success)
        return result; // the directory goes with the last reference, here
    if (!conversion.notice.isEmpty())
        result.warnings.prepend({DxfReadError::Kind::ReplacedSnapshot, 0, -1, conversion.notice});
    // Names the input rather than the snapshot: the writer compares this path with the one it is
    // given.
    result.sourcePath = QFileInfo(path).absoluteFilePath();
    result.fromConverterSnapshot = true;
    // Shared by each copy of the result; the folder goes when the last one does, so a writer can
    // still copy the snapshot.
    result.snapshotDirectory = directory;
    setSourceProperties(result, formatLabel, conversion.converterLabel);
    return result;
}

ParseResult NativeDxfParser::parseNativeDxf(const QString &path, const ParseProgressCallback &progress) const
{
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile() || info.suffix().toLower() != QLatin1String("dxf"))
        return failure(QStringLiteral("Native DXF parsing requires a readable .dxf file."), CadFailureKind::Conversion);
    const QString absolutePath = info.absoluteFilePath();
    QFile file(absolutePath);
    if (!file.open(QIODevice::ReadOnly)) {
        ParseResult result = failure(file.errorString(), CadFailureKind::Conversion);
        result.sourcePath = absolutePath;
        return result;
    }
    ParseResult result;
    // Both checks only peek, so parseAsciiDxf() still starts at byte 0. Binary DXF counts as
    // ConverterMissing because a converter could make it readable.
    const QString dwgVersion = dwgVersionOf(file.peek(6));
    if (!dwgVersion.isEmpty())
        result = failure(dwgNamedDxfMessage(dwgVersion), CadFailureKind::Conversion);
    else if (startsAsBinaryDxf(file))
        result = failure(QStringLiteral("Binary DXF parsing requires ODA File Converter."),
                         CadFailureKind::ConverterMissing);
    else
        result = parseAsciiDxf(&file, absolutePath, file.size(), progress);
    // Set for failures too, so a caller can tell which file was refused.
    result.sourcePath = absolutePath;
    setSourceProperties(result, QStringLiteral("ASCII DXF"), QStringLiteral("Native DXF parser"));
    return result;
}

ParseResult NativeDxfParser::parseFromMemory(const QByteArray &bytes) const
{
    QElapsedTimer timer;
    timer.start();
    ParseResult result;
    // No converter is tried for memory input, hence Conversion here where the file route reports
    // ConverterMissing.
    if (bytes.startsWith(binaryDxfSentinel)) {
        result = failure(QStringLiteral("Binary DXF memory input must first be converted to ASCII DXF by ODA."),
                         CadFailureKind::Conversion);
    } else if (const QString dwgVersion = dwgVersionOf(bytes); !dwgVersion.isEmpty()) {
        result = failure(dwgNamedDxfMessage(dwgVersion), CadFailureKind::Conversion);
    } else {
        QBuffer buffer;
        // Must precede open(): QBuffer ignores setData() on an open buffer.
        buffer.setData(bytes);
        if (buffer.open(QIODevice::ReadOnly))
            result = parseAsciiDxf(&buffer, QString(), bytes.size(), ParseProgressCallback());
        else
            result = failure(buffer.errorString(), CadFailureKind::Conversion);
    }
    result.elapsedMs = timer.elapsed();
    return result;
}
