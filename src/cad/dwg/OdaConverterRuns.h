#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QProcess;

// Running the external converter and judging what it produced. Free
// functions of the converter module; no state, no locks (the caller holds
// the converter lock around a run).

struct ConverterRunResult
{
    // The bound that ended a failed run, as far as can be told.
    enum class Limit { None, Time, Memory };

    bool ok = false;   // started, ended normally within its time, exit code 0
    QString details;   // the converter's own output, or why the run failed
    Limit limit = Limit::None;
};

struct ExpectedConverterOutput
{
    QString baseName;  // empty: any file with the suffix
    QString suffix;    // "dxf" or "dwg", any letter case
};

ConverterRunResult runOdaFileConverter(const QString &program, const QStringList &arguments, int timeoutMs);
// The converter runs in a process group of its own ...
void configureOdaProcess(QProcess *process, const QString &program, const QStringList &arguments);
// ... which this ends as a whole (the converter and whatever it started).
void killOdaProcess(QProcess *process);
QString readConverterDetails(QProcess *process);
QString findConverterOutput(const QString &outputFolder, const ExpectedConverterOutput &expected);
bool waitForStableConverterOutputs(const QString &outputFolder, const QList<ExpectedConverterOutput> &expected,
                                   int timeoutMs, QString *error);
// Not binary, a SECTION in its head and EOF for its last line; `lastLines`,
// when given, takes the last `count` non-empty lines of its tail (trimmed,
// last first).
bool isCompleteAsciiDxf(const QString &path, QList<QByteArray> *lastLines = nullptr, int count = 1);
bool hasDrawableDxfContent(const QString &path);
bool validateDxfArtifact(const QString &path, qint64 sourceSize, QString *error);
bool isValidDwgArtifact(const QString &path);
QString describeConverterArtifacts(const QString &folder);

// True when `bytes` begin with the binary DXF sentinel.
bool startsWithBinaryDxfSentinel(const QByteArray &bytes);
