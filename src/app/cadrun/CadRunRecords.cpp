/*
 * Turns a run's settings, stored files and error codes into the fixed strings, estimates and user
 * messages that the run records or shows. The settings go two ways: into a hashed fingerprint that
 * identifies the configuration, and into a payload from which the page can be restored. A stored
 * file that passes hasRecoverableUsage is settled with the key and usage built here. Preflight
 * errors are sorted by code and take their wording from userFailureReason. Apart from the work
 * folder and the budget guard, which hold something until they are destroyed, the functions keep
 * no state between calls.
 */
#include "app/cadrun/CadRunRecords.h"

#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/dxf/HeldTemporaryDir.h"
#include "translation/client/ITranslator.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QObject>
#include <QUuid>

#include <limits>

namespace {

constexpr qint64 kMaxPoints = std::numeric_limits<qint64>::max();

// Rounds up by the remainder instead of adding divisor - 1 first, which could overflow near the
// maximum: 5 by 2 gives 2 + 1 = 3. Meant for values of 0 or more and a divisor above 0.
qint64 ceilDiv(qint64 value, qint64 divisor)
{
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

qint64 saturatingMultiply(qint64 a, qint64 b)
{
    if (a <= 0 || b <= 0)
        return 0;
    // Dividing the limit by b tests for overflow without causing it; a product that would not fit
    // becomes the maximum.
    return a > kMaxPoints / b ? kMaxPoints : a * b;
}

} // namespace

namespace CadRunRecords {

CadWriteMode writeModeFromKey(const QString &key)
{
    const QString normalized = key.trimmed().toLower();
    if (normalized == QLatin1String("prepend"))
        return CadWriteMode::Prepend;
    if (normalized == QLatin1String("append"))
        return CadWriteMode::Append;
    return CadWriteMode::Replace;
}

CadOutputFormat outputFormatFromKey(const QString &key)
{
    return key.trimmed().compare(QLatin1String("dwg"), Qt::CaseInsensitive) == 0 ? CadOutputFormat::Dwg
                                                                                  : CadOutputFormat::Dxf;
}

// Every value here is part of the run's identity: changing one, the fixed chunk size or the layout
// engine's version included, gives a different fingerprint for the same drawing.
QByteArray configFingerprintJson(const CadRunSettings &settings)
{
    QJsonObject object{
        {QStringLiteral("sourceLanguage"), settings.sourceLanguage},
        {QStringLiteral("targetLanguage"), settings.targetLanguage},
        {QStringLiteral("confidenceThreshold"), settings.confidenceThreshold},
        {QStringLiteral("chunkCharacters"), 1800},
        {QStringLiteral("drawingFontScale"), settings.drawingFontScale},
        {QStringLiteral("writeMode"), settings.writeMode},
        {QStringLiteral("layoutProfile"), CadContrastLayoutEngine::semanticVersion()},
        {QStringLiteral("schema"), 2},
    };
    // Plain DXF output with untranslated names keeps the schema 2 text, and so its fingerprint.
    // Otherwise two members are added and the schema value is replaced, not repeated. The
    // comparison is exact, unlike outputFormatFromKey, which trims and ignores case.
    if (settings.outputFormat != QLatin1String("dxf") || settings.translateFileNames) {
        object.insert(QStringLiteral("cadOutputFormat"), settings.outputFormat);
        object.insert(QStringLiteral("translateFileNames"), settings.translateFileNames);
        object.insert(QStringLiteral("schema"), 3);
    }
    // QJsonObject keeps its keys sorted, so the compact text is canonical.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString configFingerprint(const CadRunSettings &settings)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(configFingerprintJson(settings), QCryptographicHash::Sha256).toHex());
}

// Holds only settings to put back on the page, so the confidence threshold, chunk size and layout
// version of the fingerprint are absent. Its schema number is counted separately from the
// fingerprint's.
QString recoveryPayload(const CadRunSettings &settings)
{
    const QJsonObject object{
        {QStringLiteral("sourceLanguage"), settings.sourceLanguage},
        {QStringLiteral("targetLanguage"), settings.targetLanguage},
        {QStringLiteral("writeMode"), settings.writeMode},
        {QStringLiteral("outputFormat"), settings.outputFormat},
        {QStringLiteral("drawingFontScale"), settings.drawingFontScale},
        {QStringLiteral("translateFileNames"), settings.translateFileNames},
        {QStringLiteral("schema"), 1},
    };
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Guesses a range of pages from one character per 200 bytes up to one per 20. A single file of
// 1,000,000 bytes at 1,000 characters and 10 points a page gives 5,000 to 50,000 characters, 5 to
// 50 pages and 50 to 500 points.
CadRoughEstimate roughEstimate(const QList<qint64> &sizes, qint64 pointsPerPage, qint64 charsPerPage)
{
    CadRoughEstimate estimate;
    estimate.files = int(sizes.size());
    for (const qint64 size : sizes) {
        const qint64 bytes = qMax<qint64>(0, size);
        // The room left is compared before adding, so a huge total stops at the maximum instead of
        // overflowing.
        estimate.bytes = bytes > kMaxPoints - estimate.bytes ? kMaxPoints : estimate.bytes + bytes;
    }
    // Without a page size only the file count and bytes are filled in; pages and points stay 0.
    // This also keeps ceilDiv from dividing by zero.
    if (charsPerPage <= 0)
        return estimate;
    // Each file counts as at least one page: three files of 100 bytes come to one page by size but
    // are estimated as 3.
    estimate.lowPages = qMax<qint64>(estimate.files, ceilDiv(estimate.bytes / 200, charsPerPage));
    estimate.highPages = qMax(estimate.lowPages, ceilDiv(estimate.bytes / 20, charsPerPage));
    estimate.lowPoints = saturatingMultiply(estimate.lowPages, pointsPerPage);
    estimate.highPoints = saturatingMultiply(estimate.highPages, pointsPerPage);
    return estimate;
}

bool hasRecoverableUsage(const BatchCheckpointFile &file)
{
    return file.workState == BatchWorkState::OutputCommitted && file.billingState == BatchBillingState::Pending
        && file.billingUnits > 0 && !file.operationId.isEmpty();
}

// Built from the file id alone, so every attempt to settle the same file uses the same key.
QString recoveredSettlementKey(const QString &fileId)
{
    return QStringLiteral("cad-checkpoint-%1").arg(fileId);
}

// Copies the recorded values unchecked; hasRecoverableUsage is the test to make first.
TelvoCommerce::UsageDescriptor recoveredUsage(const BatchCheckpointFile &file, const QVariantMap &billingGroup)
{
    TelvoCommerce::UsageDescriptor usage;
    usage.operationId = file.operationId;
    usage.scene = TelvoCommerce::BillingScene::Cad;
    usage.units = file.billingUnits;
    if (!billingGroup.isEmpty())
        usage.metadata.insert(QStringLiteral("billingGroup"), billingGroup);
    return usage;
}

// The same runId always leads to the same folder, so a resumed run can find what it staged before.
// The path is filled in even when the hold fails, so callers must ask isValid before using it.
CadDeferredWorkFolder openDeferredWorkFolder(const QString &runId)
{
    const QString id = runId.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : runId;
    CadDeferredWorkFolder folder;
    folder.path = QDir(OdaCacheStorage(QString(), 0).workPath())
                      .filePath(QStringLiteral("zvk-oda-deferred-%1").arg(id));
    // Held like the converter's own work folders: another instance's start-up
    // maintenance removes every "zvk-oda-*" folder that no live process holds.
    folder.hold = HeldTemporaryDir::hold(folder.path);
    return folder;
}

} // namespace CadRunRecords

// The translator is not owned and must outlive the guard; it may be null, and the guard then does
// nothing.
CadPreflightBudgetGuard::CadPreflightBudgetGuard(ITranslator *translator, QString budgetKey, bool armed)
    : m_translator(translator), m_budgetKey(std::move(budgetKey)), m_armed(armed)
{
}

CadPreflightBudgetGuard::~CadPreflightBudgetGuard()
{
    // Disarming before the scope ends leaves the budget open for the submitted task. An empty key
    // means there is no budget to close.
    if (m_armed && m_translator && !m_budgetKey.isEmpty())
        m_translator->finishBudget(m_budgetKey);
}

// Codes are matched exactly, apart from surrounding spaces. unread is set for the read and
// conversion groups alone; an unknown or empty code falls to billing and keeps the message it came
// with.
CadRunRecords::PreflightFailure CadRunRecords::preflightFailure(const QString &errorCode, const QString &error)
{
    static const QStringList unreadable = {
        QStringLiteral("METER_DXF_PARSE_FAILED"), QStringLiteral("METER_CAD_SNAPSHOT_UNAVAILABLE"),
        QStringLiteral("METER_INPUT_UNAVAILABLE"), QStringLiteral("METER_FILE_READ_FAILED")};
    static const QStringList unconverted = {QStringLiteral("METER_DWG_CONVERTER_UNAVAILABLE"),
                                            QStringLiteral("METER_DWG_SNAPSHOT_UNAVAILABLE"),
                                            QStringLiteral("METER_DWG_CONVERSION_FAILED")};
    PreflightFailure failure;
    const QString code = errorCode.trimmed();
    if (unreadable.contains(code)) {
        failure = {QObject::tr("图纸读取"), QStringLiteral("CAD-P101"), userFailureReason(CadFailureKind::Conversion, error),
                   QObject::tr("图纸无法读取"), true};
    } else if (unconverted.contains(code)) {
        failure = {QObject::tr("图纸转换"), QStringLiteral("CAD-C101"), userFailureReason(CadFailureKind::Conversion, error),
                   QObject::tr("图纸转换失败"), true};
    } else {
        failure = {QObject::tr("计费核算"), QStringLiteral("CAD-B101"), error.trimmed(),
                   QObject::tr("图纸转换或计费核算失败"), false};
    }
    return failure;
}

QString CadRunRecords::userFailureReason(CadFailureKind kind, const QString &error)
{
    const QString text = error.trimmed();
    // A single Han character anywhere is enough for the whole text to be shown unchanged. An empty
    // text or one without any is replaced by the sentence for its kind.
    for (const QChar c : text) {
        if (c.script() == QChar::Script_Han)
            return text;
    }
    switch (kind) {
    case CadFailureKind::ConverterMissing:
        return QObject::tr("未找到 ODA File Converter，无法读取 DWG。请在“设置”中自动查找或选择 ODA 程序文件。");
    case CadFailureKind::OutputUnwritable:
        return QObject::tr("输出位置只读或没有写入权限，未能保存翻译结果。请选择其他输出位置。");
    case CadFailureKind::DiskFull:
        return QObject::tr("磁盘空间不足，未能保存翻译结果。");
    case CadFailureKind::SourceMissing:
        return QObject::tr("源文件不存在或已被移动。");
    case CadFailureKind::Cancelled:
        return QObject::tr("翻译已取消。");
    case CadFailureKind::Conversion:
        return QObject::tr("图纸无法读取或转换：文件可能已损坏，或其版本不受支持。");
    // These kinds say nothing more precise about the cause, so they share the general message
    // after the switch.
    case CadFailureKind::Task:
    case CadFailureKind::Unclassified:
        break;
    }
    return QObject::tr("图纸翻译未完成，请稍后重试；如仍失败，请联系技术支持。");
}
