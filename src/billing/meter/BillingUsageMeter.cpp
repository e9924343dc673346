/*
 * Measures the billable units of one file: the suffix picks the scene, the threshold and the
 * counting method, and the result comes back as a plain value. measureFile() checks the file and
 * the threshold first, because the counting methods divide by the threshold without checking it,
 * and stamps format and policy version on the outcome. DWG is converted to a temporary DXF and
 * then shares the text measurement with DXF. Besides the normal result there are two others: a
 * fallback is a success with a substitute unit count, a failure has ok false, zero counts and an
 * error code.
 */
#include "billing/meter/BillingUsageMeter.h"

#include "base/AsciiBytes.h"
#include "billing/meter/BillingCounting_p.h"
#include "cad/dwg/DwgConverter.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dxf/NativeDxfParser.h"
#include "pdf/translation/engine/PdfPageCount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace TelvoApp {

using namespace BillingCounting;
using TelvoCommerce::BillingMeterPolicy;
using TelvoCommerce::BillingScene;

namespace {

const QString sourceMeterVersion = QStringLiteral("telvo-source-meter-v5");
const QString pdfMeterVersion = QStringLiteral("telvo-pdf-meter-v3-physical-pages");

bool isReadableFile(const QString &path)
{
    const QFileInfo info(path);
    return !path.isEmpty() && info.isFile() && info.isReadable();
}

// Text bytes are read and decoded a slice at a time, so a file of any size
// is counted in a few MiB.
constexpr qint64 textChunk = qint64(4) << 20;

using zvk::ascii::is_space_unit;

// Counts by the same rule as the UTF-16 loop in measurePlainText(), so well-formed text gives the
// same count in either encoding.
qint64 countUtf16Units(QStringView text)
{
    qint64 n = 0;
    for (QChar c : text)
        n += is_space_unit(c.unicode()) ? 0 : 1;
    return n;
}

// Length of the head of `bytes` that ends on a whole UTF-8 sequence.
qsizetype wholeUtf8Prefix(const QByteArray &bytes)
{
    // Looks back for the last lead byte. For 61 E4 BD, BD is a continuation and E4, two from the
    // end, announces three bytes, so 3 - 2 = 1 byte is whole. With A0 added the sequence is
    // complete and n is returned. Three continuation bytes at the end also give n: a complete
    // four-byte character, or malformed input left to the decoder.
    const qsizetype n = bytes.size();
    for (qsizetype back = 1; back <= 3 && back <= n; ++back) {
        const uchar b = uchar(bytes.at(n - back));
        if ((b & 0xc0) == 0x80)
            continue; // continuation byte: look further back for its lead
        const int length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
        return length > back ? n - back : n;
    }
    return n;
}

} // namespace

QString BillingUsageMeter::algorithmVersion()
{
    return sourceMeterVersion;
}

QString BillingUsageMeter::sceneName(BillingScene scene)
{
    return billingSceneName(scene);
}

bool BillingUsageMeter::isDwgFailureCode(const QString &errorCode)
{
    // Must stay in step with the codes measureDwg() returns before it reads the drawing. Codes
    // from measureCadText(), such as METER_DXF_PARSE_FAILED, are not among them.
    return errorCode == QLatin1String("METER_DWG_CONVERTER_UNAVAILABLE")
        || errorCode == QLatin1String("METER_DWG_SNAPSHOT_UNAVAILABLE")
        || errorCode == QLatin1String("METER_DWG_CONVERSION_FAILED");
}

BillingUsageMeasurement BillingUsageMeter::measureFile(const QString &path, const BillingMeterPolicy &policy)
{
    return measureFile(path, policy, BillingUsageOptions());
}

BillingUsageMeasurement BillingUsageMeter::measureFile(const QString &path, const BillingMeterPolicy &policy,
                                                       const BillingUsageOptions &options)
{
    const QFileInfo info(path);
    // Lower-cased, so "Plan.DXF" is handled as dxf. A name without a suffix is reported as
    // "unknown" and ends in the one-unit fallback.
    const QString suffix = info.fileName().contains(QLatin1Char('.')) ? info.suffix().toLower() : QString();
    const QString format = suffix.isEmpty() ? QStringLiteral("unknown") : suffix;

    // These defaults serve docx, txt and formats not listed below. An unlisted format keeps
    // needsThreshold as well, so it is refused when the document threshold is missing.
    BillingScene scene = BillingScene::Document;
    qint64 threshold = policy.documentCharsPerPage;
    bool needsThreshold = true;
    static const QStringList excelSuffixes{QStringLiteral("xlsx"), QStringLiteral("xlsm"), QStringLiteral("xltx"),
                                           QStringLiteral("xltm")};
    if (excelSuffixes.contains(suffix)) {
        scene = BillingScene::Excel;
        threshold = policy.excelCharsPerPage;
    } else if (suffix == QLatin1String("dxf") || suffix == QLatin1String("dwg")) {
        scene = BillingScene::Cad;
        threshold = policy.cadCharsPerPage;
    } else if (suffix == QLatin1String("pdf")) {
        // PDF pages and, below, PPTX slides are counted directly, so a missing threshold must not
        // refuse them.
        scene = BillingScene::Pdf;
        needsThreshold = false;
    } else if (suffix == QLatin1String("pptx")) {
        needsThreshold = false;
    }

    BillingUsageMeasurement result;
    const QString absolute = info.absoluteFilePath();
    // Tested after the scene is chosen, so the failure carries the right scene, and ahead of the
    // threshold, so an unreadable file is reported as such.
    if (!isReadableFile(path)) {
        result = failedMeasurement(scene, QStringLiteral("METER_INPUT_UNAVAILABLE"),
                                   QStringLiteral("The billing shadow input is not a readable file."));
    } else if (needsThreshold && threshold <= 0) {
        result = failedMeasurement(scene, QStringLiteral("BILLING_POLICY_UNAVAILABLE"),
                                   QStringLiteral("The server billing character threshold is unavailable."));
    } else if (suffix == QLatin1String("docx")) {
        result = measureDocx(absolute, threshold);
    } else if (suffix == QLatin1String("pptx")) {
        result = measurePptx(absolute);
    } else if (scene == BillingScene::Excel) {
        result = measureXlsx(absolute, threshold);
    } else if (scene == BillingScene::Pdf) {
        result = measurePdf(absolute);
    } else if (suffix == QLatin1String("txt")) {
        result = measurePlainText(absolute, threshold);
    } else if (suffix == QLatin1String("dxf")) {
        result = measureCadText(NativeDxfParser().parse(absolute), threshold, options);
    } else if (suffix == QLatin1String("dwg")) {
        result = measureDwg(absolute, threshold, options);
    } else {
        result = fallbackMeasurement(BillingScene::Document, QStringLiteral("METER_FORMAT_FALLBACK"),
                                     QStringLiteral("The source project assigns 1 unit to this document format."), 1);
    }
    // Set after the branches, so failures and fallbacks carry them too.
    result.inputFormat = format;
    result.policyVersion = policy.version;
    return result;
}

// Converter, workspace and conversion problems get codes of their own; once a snapshot exists,
// errors come from measureCadText(). The snapshot lives in the temporary directory, so it has to
// be read before this method returns.
BillingUsageMeasurement BillingUsageMeter::measureDwg(const QString &path, qint64 threshold,
                                                      const BillingUsageOptions &options)
{
    if (!DwgConverter::available())
        return failedMeasurement(BillingScene::Cad, QStringLiteral("METER_DWG_CONVERTER_UNAVAILABLE"),
                                 QStringLiteral("DWG billing measurement requires ODA File Converter."));
    const QString work = OdaCacheStorage(QString(), -1).workPath();
    if (work.isEmpty() || !QDir().mkpath(work))
        return failedMeasurement(BillingScene::Cad, QStringLiteral("METER_DWG_SNAPSHOT_UNAVAILABLE"),
                                 QStringLiteral("Could not prepare the DWG billing workspace."));
    // Removed with its snapshot when this returns, whatever the outcome.
    QTemporaryDir temp(QDir(work).filePath(QStringLiteral("zvk-billing-dwg-XXXXXX")));
    if (!temp.isValid())
        return failedMeasurement(BillingScene::Cad, QStringLiteral("METER_DWG_SNAPSHOT_UNAVAILABLE"),
                                 QStringLiteral("Could not create a temporary directory for DWG billing measurement."));
    const QString snapshot = temp.filePath(QStringLiteral("snapshot.dxf"));
    const DwgConversionResult converted = DwgConverter::convertToDxf(path, snapshot, true);
    if (!converted.success)
        return failedMeasurement(BillingScene::Cad, QStringLiteral("METER_DWG_CONVERSION_FAILED"),
                                 converted.errorMessage);
    // The snapshot is already the converter's ASCII DXF: read it natively
    // rather than normalising it through the converter a second time.
    BillingUsageMeasurement result = measureCadText(NativeDxfParser().parseNativeDxf(snapshot), threshold, options);
    result.convertedCadSnapshotUsed = result.ok;
    return result;
}

BillingUsageMeasurement BillingUsageMeter::measurePdf(const QString &path)
{
    const TelvoPdf::PdfPageCountResult count = TelvoPdf::countPdfPages(path);
    BillingUsageMeasurement result;
    if (!count.ok) {
        // The page counter's own code and message win; the general ones fill in where it left them
        // empty.
        result = failedMeasurement(
            BillingScene::Pdf,
            count.errorCode.isEmpty() ? QStringLiteral("METER_PDF_PAGE_COUNT_FAILED") : count.errorCode,
            count.errorMessage.isEmpty() ? QStringLiteral("Unable to determine the PDF page count.")
                                         : count.errorMessage);
    } else {
        result.ok = true;
        result.scene = BillingScene::Pdf;
        // A page count of 0 would bill 0 units but still request 1.
        result.billableUnits = count.pages;
        result.normalizedRequestUnits = qMax<qint64>(1, count.pages);
        result.billableContainers = qint32(qMin<qint64>(count.pages, std::numeric_limits<qint32>::max()));
    }
    // Set after both branches: failedMeasurement() puts in the source meter's version, which this
    // replaces.
    result.algorithmVersion = pdfMeterVersion;
    return result;
}

// Reads the file in slices, counts the units that are not white space and rounds up to pages. The
// carry takes the bytes of a character cut by the end of one slice to the front of the next, so
// slicing does not change the count.
BillingUsageMeasurement BillingUsageMeter::measurePlainText(const QString &path, qint64 threshold)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failedMeasurement(BillingScene::Document, QStringLiteral("METER_FILE_READ_FAILED"),
                                 file.errorString());

    enum class Encoding { Utf8, Utf16Le, Utf16Be } encoding = Encoding::Utf8;
    // peek() leaves the position alone, so a file without a byte order mark is read from its first
    // byte, as UTF-8. A mark is read past, because the UTF-16 loop would otherwise count it as a
    // character.
    const QByteArray head = file.peek(3);
    if (head.startsWith("\xEF\xBB\xBF")) {
        file.read(3);
    } else if (head.startsWith("\xFF\xFE")) {
        encoding = Encoding::Utf16Le;
        file.read(2);
    } else if (head.startsWith("\xFE\xFF")) {
        encoding = Encoding::Utf16Be;
        file.read(2);
    }

    // Only ASCII white space is removed (tab, LF, VT, FF, CR, space); every
    // other code unit counts, a character beyond the BMP as two.
    qint64 count = 0;
    QByteArray carry;
    QString decoded;
    for (;;) {
        QByteArray chunk = file.read(textChunk);
        // Taken before the carry is prepended: an empty read ends the data even if carried bytes
        // are still to be counted, which the last pass does.
        const bool atEnd = chunk.isEmpty();
        if (!carry.isEmpty()) {
            chunk.prepend(carry);
            carry.clear();
        }
        if (chunk.isEmpty())
            break;
        if (encoding == Encoding::Utf8) {
            // At the end nothing can complete a cut sequence, so the rest is decoded as it stands.
            // Before that, at most three bytes are carried over.
            const qsizetype whole = atEnd ? chunk.size() : wholeUtf8Prefix(chunk);
            carry = chunk.mid(whole);
            decoded = QString::fromUtf8(chunk.constData(), whole);
            count += countUtf16Units(decoded);
        } else {
            // A trailing odd byte waits for its partner; at the end it is dropped.
            const qsizetype units = chunk.size() / 2;
            carry = chunk.mid(units * 2);
            const uchar *bytes = reinterpret_cast<const uchar *>(chunk.constData());
            const bool little = encoding == Encoding::Utf16Le;
            for (qsizetype i = 0; i < units; ++i) {
                // The bytes 41 00 give U+0041 in little-endian order, 00 41 in big-endian.
                const char16_t unit = little ? char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8))
                                             : char16_t((bytes[2 * i] << 8) | bytes[2 * i + 1]);
                count += is_space_unit(unit) ? 0 : 1;
            }
        }
        if (atEnd)
            break;
    }
    // read() returns an empty array on an error as well as at the end of the file; without this
    // test an interrupted read would bill a partial count.
    if (file.error() != QFileDevice::NoError)
        return failedMeasurement(BillingScene::Document, QStringLiteral("METER_FILE_READ_FAILED"),
                                 file.errorString());

    BillingUsageMeasurement result;
    result.ok = true;
    result.scene = BillingScene::Document;
    // An empty or blank file costs one unit. With a threshold of 1500, a count of 1501 gives 2.
    const qint64 units = count == 0 ? 1 : qMax<qint64>(1, ceilDiv(count, threshold));
    result.billableUnits = units;
    result.normalizedRequestUnits = units;
    result.billableCharacters = count;
    result.charactersPerPage = threshold;
    result.billableContainers = 1;
    result.algorithmVersion = sourceMeterVersion;
    return result;
}

// Builds a success that bills the given units. 1 gives one container; 0, as measureXlsx() passes,
// gives no billable units and no container but still 1 in normalizedRequestUnits. Character count
// and threshold stay 0 unless the caller sets them.
BillingUsageMeasurement BillingUsageMeter::fallbackMeasurement(BillingScene scene, const QString &code,
                                                               const QString &message, qint64 units)
{
    BillingUsageMeasurement result;
    result.ok = true;
    result.scene = scene;
    result.billableUnits = qMax<qint64>(0, units);
    result.normalizedRequestUnits = qMax<qint64>(1, units);
    result.billableContainers = units > 0 ? 1 : 0;
    result.fallbackUsed = true;
    result.algorithmVersion = sourceMeterVersion;
    result.code = code;
    result.message = message;
    return result;
}

// ok and the counts keep their defaults, false and 0; scene and version are filled in so that the
// failure can still be attributed.
BillingUsageMeasurement BillingUsageMeter::failedMeasurement(BillingScene scene, const QString &errorCode,
                                                             const QString &errorMessage)
{
    BillingUsageMeasurement result;
    result.scene = scene;
    result.algorithmVersion = sourceMeterVersion;
    result.errorCode = errorCode;
    result.errorMessage = errorMessage;
    return result;
}

} // namespace TelvoApp
