/*
 * Maps an operating system name and CPU architecture to a fixed platform id and the label shown
 * for it. detect() picks the system name at compile time and goes through forSystem(), which ends
 * in fromId(), so the pairs of id and label are kept in one place. Whatever matches no pair comes
 * back as "unsupported".
 */
#include "cad/dwg/guide/OdaDownloadTarget.h"

#include <QSysInfo>

namespace TelvoApp {

OdaDownloadTarget OdaDownloadTarget::fromId(const QString &id)
{
    if (id == QLatin1String("windows-x64"))
        return {id, QStringLiteral("Windows 版")};
    if (id == QLatin1String("macos-arm64"))
        return {id, QStringLiteral("macOS 版")};
    if (id == QLatin1String("linux-x64"))
        return {id, QStringLiteral("Linux 版")};
    return {QStringLiteral("unsupported"), QStringLiteral("暂不支持的平台")};
}

OdaDownloadTarget OdaDownloadTarget::forSystem(const QString &systemName, const QString &cpuArchitecture)
{
    const QString name = systemName.trimmed().toLower();
    if (name == QLatin1String("macos"))
        return fromId(QStringLiteral("macos-arm64"));
    if (name == QLatin1String("windows"))
        return fromId(QStringLiteral("windows-x64"));
    // The architecture counts for Linux only: " X86_64 " gives linux-x64, while "arm64" falls
    // through to the unsupported target.
    if (name == QLatin1String("linux") && cpuArchitecture.trimmed().toLower() == QLatin1String("x86_64"))
        return fromId(QStringLiteral("linux-x64"));
    return fromId({});
}

OdaDownloadTarget OdaDownloadTarget::detect()
{
#if defined(Q_OS_LINUX)
    return forSystem(QStringLiteral("linux"), QSysInfo::currentCpuArchitecture());
#elif defined(Q_OS_MACOS)
    return forSystem(QStringLiteral("macos"));
#elif defined(Q_OS_WIN)
    return forSystem(QStringLiteral("windows"));
#else
    return fromId({});
#endif
}

} // namespace TelvoApp
