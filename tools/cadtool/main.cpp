#include "CadTool.h"
#include "app/AppIdentity.h"
#include "cad/dwg/CadServices.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cstdio>
#include <map>
#include <string>

namespace {

struct Command
{
    const char *usage;
    CadTool::Runner runner;
};

std::map<std::string, Command> &commands()
{
    static std::map<std::string, Command> table;
    return table;
}

int usage()
{
    QTextStream err(stderr);
    err << "usage: cadtool COMMAND [ARGS...]\n\ncommands:\n";
    for (const auto &[name, command] : commands())
        err << "  " << command.usage << '\n';
    return 2;
}

} // namespace

bool CadTool::registerCommand(const char *name, const char *usageText, Runner runner)
{
    commands()[name] = Command{usageText, runner};
    return true;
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
    const std::string name = args.takeFirst().toStdString();
    const auto it = commands().find(name);
    if (it == commands().end()) {
        CadTool::printError(QStringLiteral("cadtool: unknown command '%1'").arg(QString::fromStdString(name)));
        return usage();
    }
    const int rc = it->second.runner(args);
    std::fflush(stdout);
    return rc;
}
