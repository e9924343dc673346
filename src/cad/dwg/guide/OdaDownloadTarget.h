#pragma once

#include <QString>

namespace TelvoApp {

// The platform whose converter installer the guide looks for. A value.
struct OdaDownloadTarget
{
    QString id;    // "windows-x64", "macos-arm64", "linux-x64" or "unsupported"
    QString label; // shown in the guide's texts

    static OdaDownloadTarget fromId(const QString &id);
    // "macos", "windows", "linux" (trimmed, any case) and the CPU architecture
    // as QSysInfo names it; the vendor ships Linux for x86_64 only.
    static OdaDownloadTarget forSystem(const QString &systemName, const QString &cpuArchitecture = QStringLiteral("x86_64"));
    // This machine.
    static OdaDownloadTarget detect();
    bool isSupported() const { return id != QLatin1String("unsupported"); }

    friend bool operator==(const OdaDownloadTarget &, const OdaDownloadTarget &) = default;
};

} // namespace TelvoApp
