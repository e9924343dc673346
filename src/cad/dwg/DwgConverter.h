#pragma once

#include <QString>

// The outcome of one conversion.
struct DwgConversionResult
{
    bool success = false;
    bool cacheEntryShared = false; // the cache entry is the converter's own output, moved in
    bool inputLinked = false;
    QString errorMessage;
    QString converterLabel = QStringLiteral("ODA File Converter");
};

// Time limits of conversions. The defaults are the product's; tests may
// shorten them through setTimingsForTesting.
struct DwgConverterTimings
{
    int lockWaitMs = 180000;
    int lockStaleMs = 300000;
    int runTimeoutMs = 180000;
    int stableTimeoutMs = 180000;
};

// Turns DWG drawings (and DXF drawings to be normalised) into ASCII DXF
// snapshots through the external converter. Static operations only; every
// call blocks and belongs on a worker thread.
class DwgConverter
{
public:
    DwgConverter() = delete;

    static bool available();
    static bool isConversionCached(const QString &path);
    static DwgConversionResult convertToDxf(const QString &inputPath, const QString &outputDxfPath,
                                            bool allowSharedSnapshot);
    static DwgConversionResult convertToDxfImpl(const QString &inputPath, const QString &outputDxfPath,
                                                bool allowSharedSnapshot, bool forceAudit);

    // The per-user lock file that lets one converter run at a time.
    static QString converterLockPath();

    static DwgConverterTimings timings();
    static void setTimingsForTesting(const DwgConverterTimings &timings);
};

// Content key of a drawing under which its snapshot is cached.
QString odaConversionCacheKey(const QString &path);
