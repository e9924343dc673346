/*
 * Starts the process and hands its arguments to one command. Commands add themselves to a shared
 * table through registerCommand while static objects are initialised, so the table is filled
 * before main searches it. Main sets the application identity, starts the CAD services and then
 * runs the command, whose result becomes the exit code.
 */
#include "CadTool.h"
#include "product/AppIdentity.h"
#include "cad/dwg/CadServices.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <string>

namespace {

ToolSupport::CommandTable<CadTool::Runner> &commands()
{
    // Created on first use, since registrations in other files may run before the static objects
    // of this one.
    static ToolSupport::CommandTable<CadTool::Runner> table;
    return table;
}

int usage()
{
    return commands().printUsage(QStringLiteral("usage: cadtool COMMAND [ARGS...]"));
}

} // namespace

bool CadTool::registerCommand(const char *name, const char *usageText, Runner runner)
{
    return commands().add(name, usageText, runner);
}

QString CadTool::readAllStdin()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(in.readAll());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(AppIdentity::applicationVersion));

    // DWG input, and DXF normalisation, go through the external converter
    // when one is found; leftovers of killed runs are removed.
    startCadServices();

    QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.first() == QLatin1String("--help") || args.first() == QLatin1String("-h"))
        return usage();
    // Taking the name off the list leaves the command with its own arguments only.
    const std::string name = args.takeFirst().toStdString();
    const CadTool::Runner *runner = commands().find(name);
    if (!runner) {
        CadTool::printError(QStringLiteral("cadtool: unknown command '%1'").arg(QString::fromStdString(name)));
        return usage();
    }
    const int rc = (*runner)(args);
    std::fflush(stdout);
    return rc;
}
