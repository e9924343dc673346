#pragma once

#include "billing/meter/BillingUsageMeasurement.h"

#include <QMutex>
#include <QObject>
#include <QString>

namespace TelvoApp {

// Appends shadow-metering results to "measurements-<yyyyMMdd>.jsonl" and
// ".csv" in an owner-only folder. Records carry counts, version ids, codes
// and a sanitised task id: never a path, document text or error message.
// Every record opens, appends and closes under a mutex and the cross-process
// lock file ".writer.lock"; safe from any thread. Failures are false with an
// English text; nothing throws.
class BillingShadowReportWriter : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString directory;         // empty: "billing-shadow" in the application data folder
        qint64 maxBytes = 10485760; // per file, clamped to 64 KiB .. 100 MiB
        bool enabled = false;
    };

    struct Entry
    {
        QString recordedAtUtc;
        QString taskId;
        QString outcome;
        QString algorithmVersion;
        QString scene;
        QString inputFormat;
        qint64 billableUnits = 0;
        qint64 normalizedRequestUnits = 0;
        qint64 billableCharacters = 0;
        qint32 billableContainers = 0;
        bool fallbackUsed = false;
        bool convertedCadSnapshotUsed = false;
        QString code;
    };

    explicit BillingShadowReportWriter(QObject *parent = nullptr);
    explicit BillingShadowReportWriter(const Options &options, QObject *parent = nullptr);

    void setEnabled(bool enabled);
    bool isEnabled() const;
    QString reportDirectory() const;
    qint64 maxBytes() const;
    QString currentJsonlPath() const;
    QString currentCsvPath() const;

    bool recordMeasurement(const QString &taskId, const BillingUsageMeasurement &measurement, QString *error = nullptr);
    bool recordFailure(const QString &taskId, const QString &errorCode, QString *error = nullptr);
    bool record(const Entry &entry, QString *error = nullptr);

    static constexpr qint64 minimumBytes = 65536;
    static constexpr qint64 maximumBytes = 104857600;

private:
    QString pathFor(const QString &suffix) const;

    mutable QMutex m_mutex;
    QString m_directory;
    qint64 m_maxBytes = 0;
    bool m_enabled = false;
};

} // namespace TelvoApp
