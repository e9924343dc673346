#pragma once

#include "app/cadrun/CadRunSettings.h"
#include "batch/BatchCheckpointTypes.h"
#include "cad/dxf/CadFailureKind.h"
#include "records/TaskConfig.h"
#include "commerce/backend/UsageDescriptor.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include <memory>

class ITranslator;
class QLockFile;

// A folder run's cost guess from file sizes alone, before any file is measured.
struct CadRoughEstimate
{
    int files = 0;
    qint64 bytes = 0;
    qint64 lowPages = 0;
    qint64 highPages = 0;
    qint64 lowPoints = 0;
    qint64 highPoints = 0;
};

// The run's work folder where deferred DWG tasks stage their translated DXF,
// held against the converter's start-up maintenance of other instances for
// as long as `hold` lives.
struct CadDeferredWorkFolder
{
    QString path;
    std::shared_ptr<QLockFile> hold;

    bool isValid() const { return hold != nullptr; }
};

namespace CadRunRecords {

// The page's keys: "prepend", "append", else replace; "dwg", else DXF
// (trimmed, any case).
CadWriteMode writeModeFromKey(const QString &key);
CadOutputFormat outputFormatFromKey(const QString &key);

// The fingerprint's JSON: compact, keys sorted (font scale: the record's
// drawingFontScale). Schema 2 with eight members;
// a DWG output or translated file names add three and make it schema 3.
QByteArray configFingerprintJson(const CadRunSettings &settings);
// Lower-case hexadecimal SHA-256 of configFingerprintJson.
QString configFingerprint(const CadRunSettings &settings);
// The compact JSON from which a stored run restores the drawing page.
QString recoveryPayload(const CadRunSettings &settings);

// Sizes in bytes (negative counts as 0); prices in points per billed drawing
// page and characters per billed page, both above 0.
CadRoughEstimate roughEstimate(const QList<qint64> &sizes, qint64 pointsPerPage, qint64 charsPerPage);

// A committed file whose usage was recorded but never settled.
bool hasRecoverableUsage(const BatchCheckpointFile &file);
QString recoveredSettlementKey(const QString &fileId);
// The usage sent for such a file; billingGroup empty for a run without a group.
TelvoCommerce::UsageDescriptor recoveredUsage(const BatchCheckpointFile &file, const QVariantMap &billingGroup);

// "zvk-oda-deferred-<runId>" under the converter cache's work path (a new
// UUID without braces when runId is empty), made and held; invalid when the
// folder cannot be made or another live process holds it.
CadDeferredWorkFolder openDeferredWorkFolder(const QString &runId);

// What a drawing's failure means to the user, in Chinese: a reason already
// in Chinese as it is, the pipeline's English by its kind. The English
// itself belongs in the diagnostic log.
QString userFailureReason(CadFailureKind kind, const QString &error);

// How a drawing whose billing measurement failed is filed: a drawing that
// could not be read ("图纸读取", CAD-P101) or converted ("图纸转换", CAD-C101)
// by what happened, anything else under billing (CAD-B101). The reason is
// the Chinese text of userFailureReason for a read or conversion fault, the
// billing service's message otherwise.
struct PreflightFailure
{
    QString stage;
    QString code;
    QString reason;
    QString rowStage; // the task table's stage text
    bool unread = false;
};
PreflightFailure preflightFailure(const QString &errorCode, const QString &error);

} // namespace CadRunRecords

// Closes a task's AI retry budget when it leaves scope while armed: a task
// that was not submitted must not leave its budget open in the translator.
class CadPreflightBudgetGuard
{
public:
    CadPreflightBudgetGuard(ITranslator *translator, QString budgetKey, bool armed = true);
    ~CadPreflightBudgetGuard();
    CadPreflightBudgetGuard(const CadPreflightBudgetGuard &) = delete;
    CadPreflightBudgetGuard &operator=(const CadPreflightBudgetGuard &) = delete;

    void arm() { m_armed = true; }
    void disarm() { m_armed = false; }
    bool armed() const { return m_armed; }

private:
    ITranslator *m_translator;
    QString m_budgetKey;
    bool m_armed;
};
