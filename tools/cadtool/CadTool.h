#pragma once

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

// The model endpoint (https only) and API key of a subcommand that calls the
// model. The key is read only from the environment variable named on the
// command line, never from the command line itself, and is wiped once handed
// to a translator or when this goes out of scope.
class ModelAccess
{
public:
    ModelAccess() = default;
    ~ModelAccess();
    ModelAccess(const ModelAccess &) = delete;
    ModelAccess &operator=(const ModelAccess &) = delete;

    // A blank key, or one with characters other than printable ASCII (which
    // could inject headers), is refused. Errors come without the subcommand's prefix.
    bool read(const QString &endpoint, const QString &keyEnv, QString *error);
    // Sets the translator's URL and key, then wipes the key.
    void applyTo(DeepSeekTranslator *translator);

private:
    QUrl m_endpoint;
    QByteArray m_key;
};

} // namespace CadTool
