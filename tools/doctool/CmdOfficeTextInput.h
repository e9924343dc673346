#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

// Input of the office text subcommands: JSON Lines objects on standard input.
namespace OfficeTextInput {

// Hands every non-blank line of standard input to take, in order; prints
// "doctool office NAME: line N: ..." and returns false at the first line that
// is not an object or that take refuses (take sets *problem).
bool forEachLine(const QString &command, const std::function<bool(const QJsonObject &, QString *problem)> &take);

// The string member `name`; false (with *problem) when it is missing or not a string.
bool stringMember(const QJsonObject &object, const QString &name, QString *value, QString *problem);

} // namespace OfficeTextInput
