/*
 * Parses a drawing by way of a temporary ASCII DXF that the converter writes, and offers a DXF
 * path that falls back to a native parser. The actual parsers are passed in as callbacks; the code
 * here prepares the workspace, converts, checks the snapshot and labels the entities with their
 * origin. A successful result carries the temporary directory with it, which keeps the snapshot
 * file in place while the result is in use.
 */
#include "cad/dwg/OdaSnapshotParse.h"

#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dwg/OdaConverterRuns.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

namespace {

ParseResult failed(const QString &message)
{
    ParseResult result;
    result.success = false;
    result.errorMessage = message;
    return result;
}

void markEntities(ParseResult *result, const QString &format, const QString &reader)
{
    for (TextEntity &entity : result->entities) {
        // An empty format leaves an existing "sourceFormat" as it is; the reader is always set.
        if (!format.isEmpty())
            entity.properties.insert(QStringLiteral("sourceFormat"), format);
        entity.properties.insert(QStringLiteral("sourceReader"), reader);
    }
}

} // namespace

ParseResult parseViaOdaSnapshot(const QString &path, const QString &formatLabel,
                                const ParseProgressCallback &progress, const OdaAsciiDxfParse &parseAscii)
{
    // Asks before any costly work; a callback that returns false cancels.
    if (progress && !progress(0, -1))
        return failed(QStringLiteral("Parsing cancelled."));
    if (!DwgConverter::available())
        return failed(QStringLiteral("%1 parsing requires ODA File Converter.").arg(formatLabel));

    OdaCacheStorage storage(QString(), -1);
    // The work path is made only once the storage is ready, as the temporary directory is created
    // inside it.
    if (!storage.ensureReady(nullptr) || !QDir().mkpath(storage.workPath()))
        return failed(QStringLiteral("Could not prepare the CAD snapshot workspace."));
    // Released (and removed) with the last copy of the result that holds it.
    std::shared_ptr<QTemporaryDir> directory = OdaCacheStorage::createHeldTemporaryDir(
        QDir(storage.workPath()).filePath(QStringLiteral("zvk-cad-snapshot-XXXXXX")));
    if (!directory)
        return failed(QStringLiteral("Could not create a temporary directory for CAD conversion."));

    const QString snapshotPath = directory->filePath(QStringLiteral("snapshot.dxf"));
    const DwgConversionResult conversion = DwgConverter::convertToDxf(path, snapshotPath, true);
    if (!conversion.success)
        return failed(conversion.errorMessage);

    QFile snapshot(snapshotPath);
    if (!snapshot.open(QIODevice::ReadOnly))
        return failed(snapshot.errorString());
    // A peek does not move the position, so the parser still starts at the first byte.
    if (startsWithBinaryDxfSentinel(snapshot.peek(22)))
        return failed(QStringLiteral("ODA produced a Binary DXF snapshot instead of the required ASCII DXF."));

    ParseResult result = parseAscii(&snapshot, snapshotPath, snapshot.size(), progress);
    if (!result.success) {
        // A failed result must not keep the directory alive. With this hold gone, the local
        // pointer is the last one here, and the files go on return.
        result.snapshotDirectory.reset();
        return result;
    }
    // Names the drawing the caller asked for, not the temporary snapshot.
    result.sourcePath = QFileInfo(path).absoluteFilePath();
    result.fromConverterSnapshot = true;
    // Shares ownership, so the file outlives this function for as long as the result needs it.
    result.snapshotDirectory = directory;
    markEntities(&result, formatLabel, conversion.converterLabel);
    return result;
}

ParseResult parseDxfWithOdaNormalization(const QString &path, const ParseProgressCallback &progress,
                                         const OdaNativeDxfParse &snapshotParse,
                                         const OdaNativeDxfParse &nativeParse)
{
    bool ok = false;
    // Only a number equal to 1 switches the converter off; an unset variable, "0" or "yes" leave
    // it on.
    const bool disabled = qEnvironmentVariableIntValue("ZVK_DISABLE_ODA_DXF_NORMALIZATION", &ok) == 1 && ok;
    QString converterError;
    bool converterTried = false;
    if (!disabled && DwgConverter::available()) {
        converterTried = true;
        ParseResult normalised = snapshotParse(path, progress);
        if (normalised.success)
            return normalised;
        // Kept for the message below, since the native parser's result replaces this one.
        converterError = normalised.errorMessage;
    }
    ParseResult native = nativeParse(path, progress);
    // Without a converter attempt the native result goes back unchanged. After a failed one, a
    // native success is labelled as a fallback, and a second failure reports both causes.
    if (converterTried && !converterError.isEmpty()) {
        if (native.success)
            markEntities(&native, QString(), QStringLiteral("Native DXF parser (ODA fallback)"));
        else
            native.errorMessage = QStringLiteral("ODA normalization failed: %1 Native DXF fallback failed: %2")
                                      .arg(converterError, native.errorMessage);
    }
    return native;
}
