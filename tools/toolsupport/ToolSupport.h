#pragma once

#include <QString>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

class QJsonObject;

// Output and set-up shared by the developer tools.
namespace ToolSupport {

void printJsonLine(const QJsonObject &object); // compact JSON + '\n' on stdout
// The same, flushed at once and whole, from any thread: for progress lines a
// reader follows while the work runs.
void printJsonLineNow(const QJsonObject &object);
void printError(const QString &message);       // one line on stderr

// Adds the CA certificates of a PEM file to the ones Qt trusts by default,
// for this process.
bool trustCaFile(const QString &path, QString *error);

// Takes one JSON Lines object; returns false with *problem set to refuse it.
using JsonLineHandler = std::function<bool(const QJsonObject &object, QString *problem)>;
// Hands every non-blank line of input, which must be a JSON object, to take,
// in order. Stops at the first line that is not an object or that take
// refuses, with *error "line N: " + notObject or take's problem.
bool readJsonLines(const QString &input, const QString &notObject, const JsonLineHandler &take, QString *error);

// The subcommands of a tool, by name, each with its usage line. Subcommands
// add themselves from their own source files at start-up.
template <typename Runner>
class CommandTable
{
public:
    bool add(const std::string &name, const char *usage, Runner runner)
    {
        m_commands[name] = Command{usage, runner};
        return true;
    }

    // Null when there is no such command.
    const Runner *find(const std::string &name) const
    {
        const auto it = m_commands.find(name);
        return it == m_commands.end() ? nullptr : &it->second.runner;
    }

    // `head`, then "commands" + `note` and every usage line, on stderr; returns 2.
    int printUsage(const QString &head, const char *note = "") const
    {
        QString text = head + QStringLiteral("\n\ncommands") + QString::fromUtf8(note) + QStringLiteral(":\n");
        for (const auto &[name, command] : m_commands)
            text += QStringLiteral("  ") + QString::fromUtf8(command.usage) + QLatin1Char('\n');
        const QByteArray bytes = text.toUtf8();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        return 2;
    }

private:
    struct Command
    {
        const char *usage;
        Runner runner;
    };
    std::map<std::string, Command> m_commands;
};

} // namespace ToolSupport
