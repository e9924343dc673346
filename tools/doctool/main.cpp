/*
 * Runs the doctool command line: looks up a two-word command in a table and hands the remaining
 * arguments to its runner, whose result becomes the exit status. Runners enter the table through
 * registerCommand, which has to happen before main looks a command up. The file also holds what
 * runners share: parseOptions for their arguments, and point and points for the numbers in their
 * JSON.
 */
#include "DocTool.h"

#include "product/AppIdentity.h"

#include <QGuiApplication>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

ToolSupport::CommandTable<DocTool::Runner> &commands()
{
    // A function-local static is built on first use, so registerCommand works even from the
    // initialisers of other source files, whose order relative to this one is not fixed.
    static ToolSupport::CommandTable<DocTool::Runner> table;
    return table;
}

int usage()
{
    return commands().printUsage(QStringLiteral("usage: doctool COMMAND [ARGS...]"), " (pages count from 1)");
}

} // namespace

bool DocTool::registerCommand(const char *group, const char *name, const char *usageText, Runner runner)
{
    // The key is group and name joined by one space, and main builds its lookup name the same way.
    return commands().add(std::string(group) + ' ' + name, usageText, runner);
}

double DocTool::point(double value)
{
    // JSON has no NaN or infinity, so these become 0. Other values keep three decimals: 12.34567
    // gives 12.346, and -0.0002 rounds to -0 and is returned as plain 0.
    if (!std::isfinite(value))
        return 0;
    const double rounded = std::round(value * 1000) / 1000;
    return rounded == 0 ? 0 : rounded; // no "-0"
}

QJsonArray DocTool::points(std::initializer_list<double> values)
{
    QJsonArray array;
    for (double v : values)
        array.append(point(v));
    return array;
}

// Sorts arguments into page, flags and positionals, and stops at the first error, so callers must
// check `error` before using the rest.
DocTool::Options DocTool::parseOptions(const QStringList &args, const QStringList &knownFlags,
                                       const QStringList &valueOptions)
{
    Options options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--page") || valueOptions.contains(arg)) {
            if (i + 1 >= args.size()) {
                options.error = QStringLiteral("%1 needs a value").arg(arg);
                return options;
            }
            // Takes the next argument whatever it looks like, even one starting with "--", and
            // moves i past it so that it is not parsed again.
            const QString value = args.at(++i);
            if (arg == QLatin1String("--page")) {
                bool ok = false;
                options.page = value.toInt(&ok);
                if (!ok || options.page < 1) {
                    options.error = QStringLiteral("--page needs a page number from 1");
                    return options;
                }
            } else {
                // Stored in joined form, so "--models DIR" becomes "--models=DIR", the form in
                // which ocrModelsDir looks for it.
                options.flags << arg + QLatin1Char('=') + value;
            }
        } else if (arg.startsWith(QLatin1String("--"))) {
            // Flags must match a known one in full. An argument with a single dash does not get
            // here and counts as positional.
            if (!knownFlags.contains(arg)) {
                options.error = QStringLiteral("unknown option '%1'").arg(arg);
                return options;
            }
            options.flags << arg;
        } else {
            options.positional << arg;
        }
    }
    return options;
}

int main(int argc, char **argv)
{
    // Font metrics need a GUI application; no window is ever shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt chooses its platform plugin while this object is constructed, so the variable must be set
    // before; a value already in the environment is kept.
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppIdentity::organizationName));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppIdentity::applicationName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(AppIdentity::applicationVersion));
    // Read back from Qt, which has removed the options it handles itself; mid(1) drops the program
    // name.
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.first() == QLatin1String("--help"))
        return usage();
    // Commands are two words: a group and a name ("pdf info").
    if (args.size() >= 2) {
        const QString name = args.at(0) + QLatin1Char(' ') + args.at(1);
        // An unknown name gives a null pointer and falls through to the error below, as does a
        // single word.
        if (const DocTool::Runner *runner = commands().find(name.toStdString())) {
            const int rc = (*runner)(args.mid(2));
            std::fflush(stdout);
            return rc;
        }
    }
    DocTool::printError(QStringLiteral("doctool: unknown command '%1'").arg(args.mid(0, 2).join(QLatin1Char(' '))));
    return usage();
}
