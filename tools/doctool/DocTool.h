#pragma once

#include "ToolSupport.h"

#include <QJsonArray>
#include <QStringList>

class QJsonObject;

// A doctool subcommand, named by its group and name ("pdf" "info"): receives
// the arguments after the two words, returns the exit status (0, 1 with a
// message on stderr, 2 for usage). Each registers itself from its own source
// file:
//   static const bool registered = DocTool::registerCommand("pdf", "info", "pdf info FILE", &runPdfInfo);
namespace DocTool {

using Runner = int (*)(const QStringList &args);

bool registerCommand(const char *group, const char *name, const char *usage, Runner runner);

using ToolSupport::printError;
using ToolSupport::printJsonLine;
using ToolSupport::printJsonLineNow;

// A point value rounded to 3 decimals; an array of such values.
double point(double value);
QJsonArray points(std::initializer_list<double> values);

// Shared option parsing: [--page N] (1-based), flags, and positional arguments.
struct Options
{
    int page = 0; // 0: every page
    QStringList flags;
    QStringList positional;
    QString error;
};
Options parseOptions(const QStringList &args, const QStringList &knownFlags, const QStringList &valueOptions = {});

} // namespace DocTool
