// Converts each drawing given on the command line to <output folder>/<n>.dxf
// and prints "<n> <success> <label> <message>" per drawing.
// ZVK_PROBE_STABLE_POLL_MS, when set, shortens the looks at the converter's
// output as the calling test does its own.
#include "product/AppIdentity.h"
#include "cad/dwg/CadServices.h"
#include "cad/dwg/DwgConverter.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));
    QStandardPaths::setTestModeEnabled(true);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2) {
        QTextStream(stderr) << "usage: zvk_dwg_convert_probe <output folder> <drawing>...\n";
        return 2;
    }
    if (const int pollMs = qEnvironmentVariableIntValue("ZVK_PROBE_STABLE_POLL_MS"); pollMs > 0) {
        CadServiceSettings settings;
        settings.converterTimings.stablePollMs = pollMs;
        installCadServiceSettings(settings);
    }
    QTextStream out(stdout);
    int failures = 0;
    for (int i = 1; i < args.size(); ++i) {
        const DwgConversionResult result =
            DwgConverter::convertToDxf(args[i], QDir(args[0]).filePath(QStringLiteral("%1.dxf").arg(i)), false);
        failures += result.success ? 0 : 1;
        out << i << '\t' << result.success << '\t' << result.converterLabel << '\t' << result.errorMessage << '\n';
    }
    return failures == 0 ? 0 : 1;
}
