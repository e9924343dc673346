#pragma once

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

} // namespace DwgTestHelpers
