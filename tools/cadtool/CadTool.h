#pragma once

#include "ModelAccess.h"
#include "ToolSupport.h"

#include <QByteArray>
#include <QStringList>
#include <QUrl>

#include <functional>

class DeepSeekTranslator;
class QJsonObject;

// A cadtool subcommand: receives the arguments after its name, returns the
// exit status. Each subcommand registers itself from its own source file:
//   static const bool registered = CadTool::registerCommand("dump", "...", &runDump);
namespace CadTool {

using Runner = int (*)(const QStringList &args);

bool registerCommand(const char *name, const char *usage, Runner runner);

// Helpers shared by the subcommands.
using ToolSupport::printError;    // one line on stderr
using ToolSupport::printJsonLine; // compact JSON + '\n' on stdout
QString readAllStdin();

using ToolSupport::JsonLineHandler; // one JSON Lines object in, false + problem to refuse it
using ToolSupport::readJsonLines;   // every non-blank line handed on in order; "line N: ..." on error

// Adds the CA certificates of a PEM file to the ones Qt trusts by default.
using ToolSupport::trustCaFile;

// The model endpoint and the key from the environment (tools/toolsupport).
using ToolSupport::ModelAccess;

} // namespace CadTool
