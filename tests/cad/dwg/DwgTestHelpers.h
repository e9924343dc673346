#pragma once

#include "cad/dwg/CadServices.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QString>

// Converters and drawings shared by the converter tests.
namespace DwgTestHelpers {

inline constexpr qint64 kGiB = 1073741824;

// The scripted fake converter (ZVK_FAKE_ODA_SCRIPT).
inline QString fakeConverter()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/fakeconverter/fake_oda_converter.py");
}

// The real stand-in: DWG to DXF only.
inline QString standIn()
{
    return TestSupport::sourceDir() + QStringLiteral("/tools/odafc-standin/odafc-standin");
}

// The smallest ASCII DXF with one TEXT.
inline QByteArray smallDxf(const QByteArray &text)
{
    return "0\r\nSECTION\r\n2\r\nENTITIES\r\n0\r\nTEXT\r\n5\r\n2A\r\n1\r\n" + text
           + "\r\n0\r\nENDSEC\r\n0\r\nEOF\r\n";
}

// A volume with room for any cache.
inline OdaVolumeInfo roomyVolume(const QString &)
{
    OdaVolumeInfo info;
    info.valid = true;
    info.totalBytes = 100 * kGiB;
    info.availableBytes = 1024 * kGiB;
    info.device = "/dev/test";
    info.rootPath = QStringLiteral("/");
    return info;
}

// Time limits for the fake converter, which writes each output whole before
// it returns: looks and waits far shorter than a real converter needs.
// Threads started together reach the output queue within a few
// milliseconds: a gathering of `gatherMs` takes them all.
inline DwgConverterTimings fakeConverterTimings(int gatherMs, int batchMs = 20000)
{
    DwgConverterTimings t;
    t.runTimeoutMs = 20000;
    t.stableTimeoutMs = 20000;
    t.lockWaitMs = 20000;
    t.inputGateWaitMs = 20000;
    t.outputGatherMs = gatherMs;
    t.batchTimeoutOverrideMs = batchMs;
    t.directoryExitGraceMs = 3000;
    t.stablePollMs = 50;
    t.directoryPollMs = 100;
    t.directoryUntouchedMs = 300;
    t.directoryQuietMs = 500;
    t.directoryAbnormalGraceMs = 500;
    return t;
}

// Settings with room on every volume and the given time limits.
inline CadServiceSettings roomySettings(const DwgConverterTimings &timings)
{
    CadServiceSettings settings;
    settings.converterTimings = timings;
    settings.volumeQuery = roomyVolume;
    return settings;
}

// Replace one part of the installed settings; the rest stays.
inline void installTimings(const DwgConverterTimings &timings)
{
    CadServiceSettings settings = installedCadServiceSettings();
    settings.converterTimings = timings;
    installCadServiceSettings(settings);
}

inline void installVolumeQuery(const OdaCacheStorage::VolumeQuery &query)
{
    CadServiceSettings settings = installedCadServiceSettings();
    settings.volumeQuery = query;
    installCadServiceSettings(settings);
}

} // namespace DwgTestHelpers
