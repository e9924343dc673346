#pragma once

#include <QStringList>

class QJsonObject;

// A cadtool subcommand: receives the arguments after its name, returns the
// exit status. Each subcommand registers itself from its own source file:
//   static const bool registered = CadTool::registerCommand("dump", "...", &runDump);
namespace CadTool {

using Runner = int (*)(const QStringList &args);

bool registerCommand(const char *name, const char *usage, Runner runner);

// Helpers shared by the subcommands.
void printJsonLine(const QJsonObject &object);   // compact JSON + '\n' on stdout
void printError(const QString &message);         // one line on stderr
QString readAllStdin();
// Adds the CA certificates of a PEM file to the ones Qt trusts by default.
bool trustCaFile(const QString &path, QString *error);

} // namespace CadTool
