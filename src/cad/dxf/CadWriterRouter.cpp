/*
 * Sends each write to one of two writers and, for DWG output, adds a conversion step behind it.
 * The chosen writer then produces a temporary DXF, an external converter turns that into the
 * requested DWG, and if the conversion fails the translated DXF is kept beside the target under a
 * free name. With deferred output only the DXF is written, to a staging path. The process-wide
 * default converter is the one piece of changeable shared state, and a mutex guards it.
 */
#include "cad/dxf/CadWriterRouter.h"

#include "base/CommittedCopy.h"
#include "cad/dxf/NativeCadContrastWriter.h"
#include "cad/dxf/NativeDxfWriter.h"
#include "cad/dxf/NativeDxfWriterSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>
#include <mutex>

namespace {

constexpr qint64 kScale = 1000000;
// The writer's part of the progress scale: 900000 of 1000000 leaves the last tenth for the
// conversion.
constexpr qint64 kWriterShare = 900000;
constexpr int kMaxFallbackNames = 1000;

std::mutex &converterMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The caller must hold converterMutex() for as long as it uses the reference.
CadDwgOutputConverter &installedConverter()
{
    static CadDwgOutputConverter converter;
    return converter;
}

CadDwgOutputOutcome convertToDwg(const CadDwgOutputConverter &own, const QString &dxfPath, const QString &dwgPath)
{
    CadDwgOutputConverter converter = own;
    if (!converter) {
        // The converter is copied under the lock and called after it is released, so a long
        // conversion blocks neither other tasks nor the installing of another default.
        std::lock_guard guard(converterMutex());
        converter = installedConverter();
    }
    if (!converter)
        return {false,
                QStringLiteral("ODA File Converter is not installed, and this program did not install the "
                               "DWG output converter (startCadServices at start-up)."),
                CadFailureKind::ConverterMissing};
    return converter(dxfPath, dwgPath);
}

// Leaves success untouched, so it relies on a new WriteResult starting out as not successful.
WriteResult failure(const QString &message, CadFailureKind kind, const QString &outputPath)
{
    WriteResult result;
    result.message = message;
    result.failureKind = kind;
    result.outputPath = outputPath;
    return result;
}

// Removes the temporary DXF however the call ends.
struct RemoveOnReturn
{
    // Empty means there is nothing to remove.
    QString path;
    ~RemoveOnReturn()
    {
        if (!path.isEmpty())
            QFile::remove(path);
    }
};

// Claims a name for the DXF fallback that no file holds yet: `preferred`
// when it is free, else "<base> (2).dxf", "<base> (3).dxf", ... The name is
// created empty, exclusively, so no file of someone else can be taken.
QString claimFreeName(const QString &preferred)
{
    // The complete base name keeps inner dots: when "a.b.dxf" is taken, the next try is "a.b
    // (2).dxf".
    const QFileInfo info(preferred);
    for (int n = 1; n <= kMaxFallbackNames; ++n) {
        const QString candidate = n == 1 ? preferred
                                         : info.dir().filePath(QStringLiteral("%1 (%2).%3")
                                                                   .arg(info.completeBaseName())
                                                                   .arg(n)
                                                                   .arg(info.suffix()));
        QFile file(candidate);
        // NewOnly checks and creates in one step, so two runs cannot both claim a name. The file
        // closes on return and stays behind empty, for the caller to fill or remove.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return candidate;
        // When the open failed although no such file exists, the name is not the problem and
        // higher numbers would fail as well.
        if (!file.exists())
            return {}; // the folder refuses new files
    }
    return {};
}

// Copies `source` over `destination` through a save file: the destination
// changes only when the copy is complete.
bool copyAtomically(const QString &source, const QString &destination)
{
    return zvk::files::copyFileCommitted(source, destination, nullptr);
}

} // namespace

CadWriterRouter::CadWriterRouter()
    : m_replaceWriter(std::make_shared<NativeDxfWriter>()),
      m_contrastWriter(std::make_shared<NativeCadContrastWriter>())
{
}

// Delegates first so that both writers exist. An empty converter passed here leaves the process
// default in use.
CadWriterRouter::CadWriterRouter(const CadDwgOutputConverter &dwgOutput)
    : CadWriterRouter()
{
    m_dwgOutput = dwgOutput;
}

CadWriterRouter::~CadWriterRouter() = default;

// Takes effect for conversions that start later; one already running keeps its own copy. Routers
// built with a converter of their own do not consult this default.
void CadWriterRouter::setDwgOutputConverter(const CadDwgOutputConverter &converter)
{
    std::lock_guard guard(converterMutex());
    installedConverter() = converter;
}

// Every mode other than Replace goes to the contrast writer. The reference is valid as long as
// this router lives.
const IWriter &CadWriterRouter::writerFor(const TaskConfig &config) const
{
    if (config.cadWriteMode == CadWriteMode::Replace)
        return *m_replaceWriter;
    return *m_contrastWriter;
}

// The overloads without a TaskConfig know no write mode, so they use the replace writer.
WriteResult CadWriterRouter::write(const QString &path, const QList<TranslationResult> &results) const
{
    return m_replaceWriter->write(path, results);
}

// No conversion happens on this path, whatever suffix outputPath has.
WriteResult CadWriterRouter::writeAs(const QString &path, const QList<TranslationResult> &results,
                                     const QString &outputPath) const
{
    return m_replaceWriter->writeAs(path, results, outputPath);
}

WriteResult CadWriterRouter::write(const QString &path, const QList<TranslationResult> &results,
                                   const ParseResult &parse) const
{
    return m_replaceWriter->write(path, results, parse);
}

WriteResult CadWriterRouter::writeAs(const QString &path, const QList<TranslationResult> &results,
                                     const QString &outputPath, const ParseResult &parse) const
{
    return m_replaceWriter->writeAs(path, results, outputPath, parse);
}

WriteResult CadWriterRouter::writeWithConfig(const QString &path, const QList<TranslationResult> &results,
                                             const ParseResult &parse, const TaskConfig &config,
                                             const WriteProgressCallback &progress) const
{
    // Writing over the input never produces DWG.
    return writerFor(config).writeWithConfig(path, results, parse, config, progress);
}

// Formats other than DWG go straight to the writer, and deferred DWG stops after the staged DXF.
// Only the remaining case converts here, and each of its ways out must replace the temporary path
// in the result, since that file is deleted on return.
WriteResult CadWriterRouter::writeAsWithConfig(const QString &path, const QList<TranslationResult> &results,
                                               const QString &outputPath, const ParseResult &parse,
                                               const TaskConfig &config,
                                               const WriteProgressCallback &progress) const
{
    const IWriter &writer = writerFor(config);
    if (config.cadOutputFormat != CadOutputFormat::Dwg)
        return writer.writeAsWithConfig(path, results, outputPath, parse, config, progress);

    if (config.deferDwgOutput) {
        const QString staging = config.deferredDxfPath.trimmed();
        if (staging.isEmpty())
            return failure(QStringLiteral("The deferred DWG output staging path is missing."), CadFailureKind::Task,
                           outputPath);
        const QFileInfo stagingInfo(staging);
        if (!QDir().mkpath(stagingInfo.absolutePath()))
            return failure(QStringLiteral("Could not create the deferred DWG staging directory."),
                           CadFailureKind::OutputUnwritable, outputPath);
        // The writer gets a changed copy of the settings, so to it the staged file is an ordinary
        // DXF job; the caller's config keeps asking for DWG.
        TaskConfig dxfConfig = config;
        dxfConfig.cadOutputFormat = CadOutputFormat::Dxf;
        dxfConfig.deferDwgOutput = false;
        // The run that set up the staging converts it later, in a batch.
        return writer.writeAsWithConfig(path, results, stagingInfo.absoluteFilePath(), parse, dxfConfig, progress);
    }

    // Done before any writing, so an output folder that cannot be created fails the task early,
    // not after the whole drawing has been written.
    if (!QDir().mkpath(QFileInfo(outputPath).absolutePath()))
        return failure(QStringLiteral("Could not create the DWG output directory."), CadFailureKind::OutputUnwritable,
                       outputPath);

    // Reserve a unique name, then free it so the writer creates it afresh.
    RemoveOnReturn temporary;
    {
        // The inner block ends this object before the writer starts, so its automatic removal
        // cannot touch the file the writer creates under the same name.
        QTemporaryFile reserve(QDir(QDir::tempPath()).filePath(QStringLiteral("zvk-cad-output-XXXXXX.dxf")));
        reserve.setAutoRemove(true);
        if (!reserve.open())
            return failure(reserve.errorString(), CadFailureKind::OutputUnwritable, outputPath);
        // The name is known only once open() has succeeded. From here on the guard removes
        // whatever lies at this path when the call ends.
        temporary.path = reserve.fileName();
        reserve.close();
        if (!reserve.remove()) {
            const QString text = reserve.errorString();
            // The guard is disarmed, which leaves the file to the automatic removal of reserve
            // itself.
            temporary.path.clear();
            return failure(QStringLiteral("Could not prepare the temporary DXF for DWG conversion: %1").arg(text),
                           CadFailureKind::OutputUnwritable, outputPath);
        }
    }

    // Rescales the writer's progress to its share: 50 of 200 is reported as 225000 of 1000000. The
    // callback's answer is passed back, so a cancel reaches the writer; without a callback the
    // answer is to go on.
    const WriteProgressCallback mapped = [progress](qint64 done, qint64 total) {
        if (!progress)
            return true;
        double ratio = total >= 1 ? double(done) / double(total) : 0.0;
        // A writer that reports more than its total would otherwise run into the conversion's
        // share.
        ratio = std::clamp(ratio, 0.0, 1.0);
        return progress(qint64(ratio * double(kWriterShare)), kScale);
    };
    WriteResult result = writer.writeAsWithConfig(path, results, temporary.path, parse, config, mapped);
    if (!result.success) {
        // The temporary name is gone when the call returns: never report it.
        result.outputPath = outputPath;
        return result;
    }
    // The last point at which the callback can stop the run, as the converter is given no progress
    // callback. The writer has succeeded by now, so success has to be taken back.
    if (progress && !progress(kWriterShare, kScale)) {
        result.success = false;
        result.outputPath = outputPath;
        result.message = QStringLiteral("Writing cancelled.");
        result.failureKind = CadFailureKind::Cancelled;
        return result;
    }

    const CadDwgOutputOutcome converted = convertToDwg(m_dwgOutput, temporary.path, outputPath);
    if (converted.success) {
        // The answer is ignored: the DWG is finished, so a cancel at this point changes nothing.
        if (progress)
            progress(kScale, kScale);
        result.outputPath = outputPath;
        return result;
    }

    // Keep the translated work as a DXF beside the requested DWG, never over
    // a file this run did not write (such as the task's own source DXF).
    const QFileInfo target(outputPath);
    // For "plan.dwg" this is "plan.dxf" in the same folder.
    const QString preferred = target.dir().filePath(target.completeBaseName() + QStringLiteral(".dxf"));
    const QString fallback = claimFreeName(preferred);
    // A saved fallback still counts as a failure, because the requested DWG does not exist;
    // dxfFallback tells the caller that a usable DXF does.
    result.success = false;
    // The claim comes first and the copy then replaces the empty file it made. The temporary DXF
    // is still there, since its guard runs only on return.
    if (!fallback.isEmpty() && copyAtomically(temporary.path, fallback)) {
        result.outputPath = fallback;
        result.dxfFallback = true;
        result.message = QStringLiteral("DWG conversion failed. A translated DXF fallback was saved to %1. %2")
                             .arg(fallback, converted.errorMessage);
        // Causes such as a full disk or a missing converter keep their kind, while an unclassified
        // one becomes Conversion.
        result.failureKind = conversionFailureAround(converted.failureKind);
        if (fallback != preferred)
            result.message += QStringLiteral(" The existing file %1 was left unchanged.").arg(preferred);
        return result;
    }
    // Without this, a failed copy would leave an empty DXF beside the target that looks like a
    // result.
    if (!fallback.isEmpty())
        QFile::remove(fallback); // only the empty name claimed above
    result.outputPath = outputPath;
    result.message =
        QStringLiteral("DWG conversion failed and the DXF fallback could not be saved: %1").arg(converted.errorMessage);
    result.failureKind = conversionFailureAround(converted.failureKind);
    return result;
}
