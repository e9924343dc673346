/*
 * Feeds standard input to the text subcommands one JSON object at a time and puts the command's
 * name in front of error messages. The input is read to its end before the first object is
 * handled, so a command gives no results while its input is still open.
 */
#include "CmdOfficeTextInput.h"

#include "DocTool.h"
#include "ToolSupport.h"

#include <QFile>

#include <cstdio>

bool OfficeTextInput::forEachLine(const QString &command,
                                  const std::function<bool(const QJsonObject &, QString *problem)> &take)
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        DocTool::printError(QStringLiteral("doctool office %1: cannot read standard input").arg(command));
        return false;
    }
    QString error;
    if (!ToolSupport::readJsonLines(QString::fromUtf8(in.readAll()), QStringLiteral("not a JSON object"), take, &error)) {
        DocTool::printError(QStringLiteral("doctool office %1: %2").arg(command, error));
        return false;
    }
    return true;
}

bool OfficeTextInput::stringMember(const QJsonObject &object, const QString &name, QString *value, QString *problem)
{
    const QJsonValue member = object.value(name);
    // A missing member reads as undefined, so this one test covers absence, null and other types;
    // an empty string passes.
    if (!member.isString()) {
        *problem = QStringLiteral("\"%1\" must be a string").arg(name);
        return false;
    }
    *value = member.toString();
    return true;
}
