/*
 * Turns the outcome of one shadow measurement into a JSON line and a CSV row and appends both to
 * files named after the current day. recordMeasurement and recordFailure clean their inputs into
 * an Entry and hand it to record, which does the file work. record reads the switch, prepares the
 * folder, takes the lock file, tests both files against the size limit, then writes the JSONL
 * before the CSV. The mutex guards the folder, limit and switch, and pathFor relies on its callers
 * to hold it.
 */
#include "billing/shadow/BillingShadowReportWriter.h"

#include "billing/meter/BillingUsageMeter.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QStandardPaths>

namespace TelvoApp {

namespace {

// The columns must stay in the order in which record builds its row. The header is written just
// when the file is missing or empty, so a changed column list does not reach a file already begun.
const QByteArray csvHeader =
    "schema_version,recorded_at_utc,task_id,outcome,algorithm_version,scene,input_format,billable_units,"
    "normalized_request_units,billable_characters,billable_containers,fallback_used,converted_cad_snapshot_used,"
    "code\n";

constexpr QFileDevice::Permissions ownerFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// On Unix a folder without the execute bit cannot be entered, so the folder needs it on top of
// read and write.
constexpr QFileDevice::Permissions ownerFolder = ownerFile | QFileDevice::ExeOwner;

// Only ASCII letters, digits and "-.:_" survive; the rest become "_".
QString sanitized(const QString &text, int limit, const QString &fallback)
{
    // A disallowed UTF-16 unit becomes one underscore, so "a b/c" gives "a_b_c" and a character
    // outside the basic plane gives two. The fallback is used for blank text and is returned as
    // given, neither cleaned nor cut.
    QString result = text.trimmed();
    for (QChar &c : result) {
        const char16_t u = c.unicode();
        const bool kept = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
                          || u == '.' || u == ':' || u == '_';
        if (!kept)
            c = QLatin1Char('_');
    }
    // Cutting after the replacement means the text is plain ASCII by now, so the limit counts
    // bytes as well as characters.
    result.truncate(limit);
    return result.isEmpty() ? fallback : result;
}

// CSV quoting: inner quotes are doubled, so a"b becomes "a""b", and a comma inside the text stays
// within its field.
QByteArray quoted(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('"', "\"\"");
    return '"' + bytes + '"';
}

QString nowUtc()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

// Returns false with a reason in error, which must point to a string. A failed write may leave
// part of the bytes in the file.
bool appendBytes(const QString &path, const QByteArray &bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = file.errorString();
        return false;
    }
    // Permissions are set on each append before the bytes are written, so a file just created is
    // closed to others before it holds data.
    if (!file.setPermissions(ownerFile)) {
        *error = QStringLiteral("Could not enforce owner-only report file permissions.");
        return false;
    }
    // A short write counts as a failure. The flush hands Qt's buffer to the system here, where an
    // error can still be reported; close() returns nothing.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        *error = file.errorString().isEmpty() ? QStringLiteral("Could not flush the billing shadow report.")
                                              : file.errorString();
        return false;
    }
    file.close();
    return true;
}

} // namespace

// Default options leave the writer switched off, so nothing is written until setEnabled(true).
BillingShadowReportWriter::BillingShadowReportWriter(QObject *parent)
    : BillingShadowReportWriter(Options(), parent)
{
}

// The limit is clamped here once and does not change later: 0 becomes 65536 and 200000000 becomes
// 104857600.
BillingShadowReportWriter::BillingShadowReportWriter(const Options &options, QObject *parent)
    : QObject(parent)
    , m_maxBytes(qBound(minimumBytes, options.maxBytes, maximumBytes))
    , m_enabled(options.enabled)
{
    // A relative folder is made absolute at construction, so a later change of the working
    // directory does not move the reports.
    if (!options.directory.trimmed().isEmpty())
        m_directory = QFileInfo(options.directory).absoluteFilePath();
    else
        m_directory = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
                          .filePath(QStringLiteral("billing-shadow"));
}

// record keeps the mutex through its file work, so this call waits for a write in progress. After
// setEnabled(false) returns, no record writes until the writer is switched on again.
void BillingShadowReportWriter::setEnabled(bool enabled)
{
    const QMutexLocker lock(&m_mutex);
    m_enabled = enabled;
}

bool BillingShadowReportWriter::isEnabled() const
{
    const QMutexLocker lock(&m_mutex);
    return m_enabled;
}

QString BillingShadowReportWriter::reportDirectory() const
{
    const QMutexLocker lock(&m_mutex);
    return m_directory;
}

qint64 BillingShadowReportWriter::maxBytes() const
{
    const QMutexLocker lock(&m_mutex);
    return m_maxBytes;
}

// Takes no lock, because QMutex is not recursive and the callers already hold it. The name follows
// the local date while the records carry UTC, so a record made near midnight can show a
// neighbouring date.
QString BillingShadowReportWriter::pathFor(const QString &suffix) const
{
    return QDir(m_directory).filePath(QStringLiteral("measurements-%1.%2")
                                          .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")), suffix));
}

QString BillingShadowReportWriter::currentJsonlPath() const
{
    const QMutexLocker lock(&m_mutex);
    return pathFor(QStringLiteral("jsonl"));
}

QString BillingShadowReportWriter::currentCsvPath() const
{
    const QMutexLocker lock(&m_mutex);
    return pathFor(QStringLiteral("csv"));
}

// An unsuccessful measurement is refused before the switch is read, so it returns false even while
// reporting is off.
bool BillingShadowReportWriter::recordMeasurement(const QString &taskId, const BillingUsageMeasurement &measurement,
                                                  QString *error)
{
    if (error)
        error->clear();
    if (!measurement.ok) {
        if (error)
            *error = QStringLiteral("Only successful aggregate measurements can be reported.");
        return false;
    }
    Entry entry;
    entry.recordedAtUtc = nowUtc();
    entry.taskId = sanitized(taskId, 128, QStringLiteral("unknown-task"));
    entry.outcome = QStringLiteral("measured");
    entry.algorithmVersion = sanitized(measurement.algorithmVersion, 64, BillingUsageMeter::algorithmVersion());
    entry.scene = BillingUsageMeter::sceneName(measurement.scene);
    entry.inputFormat = sanitized(measurement.inputFormat.toLower(), 16, QStringLiteral("unknown"));
    // Negative counts are raised to zero, so -5 is reported as 0 and sums over the report cannot
    // shrink.
    entry.billableUnits = qMax<qint64>(0, measurement.billableUnits);
    entry.normalizedRequestUnits = qMax<qint64>(0, measurement.normalizedRequestUnits);
    entry.billableCharacters = qMax<qint64>(0, measurement.billableCharacters);
    entry.billableContainers = qMax<qint32>(0, measurement.billableContainers);
    entry.fallbackUsed = measurement.fallbackUsed;
    entry.convertedCadSnapshotUsed = measurement.convertedCadSnapshotUsed;
    entry.code = sanitized(measurement.code, 64, QStringLiteral("OK"));
    return record(entry, error);
}

// The error code is the only hint about the input: one that isDwgFailureCode accepts gives scene
// "cad" and format "dwg", and other codes give "unknown" for both. The counts keep the zeros of a
// fresh Entry.
bool BillingShadowReportWriter::recordFailure(const QString &taskId, const QString &errorCode, QString *error)
{
    Entry entry;
    entry.recordedAtUtc = nowUtc();
    entry.taskId = sanitized(taskId, 128, QStringLiteral("unknown-task"));
    entry.outcome = QStringLiteral("failed");
    entry.algorithmVersion = BillingUsageMeter::algorithmVersion();
    const bool dwg = BillingUsageMeter::isDwgFailureCode(errorCode);
    entry.scene = dwg ? QStringLiteral("cad") : QStringLiteral("unknown");
    entry.inputFormat = dwg ? QStringLiteral("dwg") : QStringLiteral("unknown");
    entry.code = sanitized(errorCode, 64, QStringLiteral("METER_UNKNOWN_FAILURE"));
    return record(entry, error);
}

// Returns true without writing when the writer is off, so true does not prove that a record
// exists. The entry's texts are written as they come; cleaning them is the job of whoever builds
// the Entry.
bool BillingShadowReportWriter::record(const Entry &entry, QString *error)
{
    // Gives the code below one string to write to, whether or not the caller asked for the reason.
    QString ignored;
    QString &why = error ? *error : ignored;
    why.clear();
    const QMutexLocker lock(&m_mutex);
    if (!m_enabled)
        return true;
    if (!QDir().mkpath(m_directory)) {
        why = QStringLiteral("Could not create the billing shadow report directory.");
        return false;
    }
    if (!QFile::setPermissions(m_directory, ownerFolder)) {
        why = QStringLiteral("Could not enforce owner-only report directory permissions.");
        return false;
    }
    // The lock file is released when this object leaves scope, so the returns below need no
    // unlock. It is declared after the mutex lock and therefore released first.
    QLockFile lockFile(QDir(m_directory).filePath(QStringLiteral(".writer.lock")));
    // A lock file older than 30 seconds counts as stale and may be taken over. tryLock waits up to
    // one second, and the calling thread waits with it.
    lockFile.setStaleLockTime(30000);
    if (!lockFile.tryLock(1000)) {
        why = QStringLiteral("Another process is writing the billing shadow report.");
        return false;
    }

    const QString jsonlPath = pathFor(QStringLiteral("jsonl"));
    const QString csvPath = pathFor(QStringLiteral("csv"));
    const QJsonObject object{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("recordedAtUtc"), entry.recordedAtUtc},
        {QStringLiteral("taskId"), entry.taskId},
        {QStringLiteral("outcome"), entry.outcome},
        {QStringLiteral("algorithmVersion"), entry.algorithmVersion},
        {QStringLiteral("scene"), entry.scene},
        {QStringLiteral("inputFormat"), entry.inputFormat},
        {QStringLiteral("billableUnits"), entry.billableUnits},
        {QStringLiteral("normalizedRequestUnits"), entry.normalizedRequestUnits},
        {QStringLiteral("billableCharacters"), entry.billableCharacters},
        {QStringLiteral("billableContainers"), entry.billableContainers},
        {QStringLiteral("fallbackUsed"), entry.fallbackUsed},
        {QStringLiteral("convertedCadSnapshotUsed"), entry.convertedCadSnapshotUsed},
        {QStringLiteral("code"), entry.code},
    };
    // QJsonObject keeps its members sorted by name: the order of the files.
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    // The leading 1 is the same schema version as in the JSON object, so both have to be raised
    // together.
    const QByteArray row = "1," + quoted(entry.recordedAtUtc) + ',' + quoted(entry.taskId) + ','
                           + quoted(entry.outcome) + ',' + quoted(entry.algorithmVersion) + ',' + quoted(entry.scene)
                           + ',' + quoted(entry.inputFormat) + ',' + QByteArray::number(entry.billableUnits) + ','
                           + QByteArray::number(entry.normalizedRequestUnits) + ','
                           + QByteArray::number(entry.billableCharacters) + ','
                           + QByteArray::number(entry.billableContainers) + ','
                           + (entry.fallbackUsed ? "true" : "false") + ','
                           + (entry.convertedCadSnapshotUsed ? "true" : "false") + ',' + quoted(entry.code) + '\n';
    // Sizes are read while the lock file is held, so another writer that respects it cannot grow
    // the files between this check and the appends.
    const QFileInfo csvInfo(csvPath);
    const bool headerDue = !csvInfo.exists() || csvInfo.size() == 0;
    const qint64 jsonlSize = QFileInfo(jsonlPath).size();
    const qint64 csvGrowth = row.size() + (headerDue ? csvHeader.size() : 0);
    // Both files are checked before either is written, so a full CSV does not leave a JSONL line
    // without its row. With a limit of 65536, a JSONL file of 65400 bytes and a line of 200, the
    // sum 65600 refuses both.
    if (jsonlSize + line.size() > m_maxBytes || (headerDue ? 0 : csvInfo.size()) + csvGrowth > m_maxBytes) {
        why = QStringLiteral("Billing shadow report reached its configured size limit.");
        return false;
    }
    if (!appendBytes(jsonlPath, line, &why))
        return false;
    // A failure here leaves the JSONL line in place, so a caller that simply tries again would add
    // that line twice.
    QString csvError;
    if (!appendBytes(csvPath, headerDue ? csvHeader + row : row, &csvError)) {
        why = QStringLiteral("JSONL was written, but CSV append failed: %1").arg(csvError);
        return false;
    }
    return true;
}

} // namespace TelvoApp
