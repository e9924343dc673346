#pragma once

#include <QString>

class QJsonObject;

// Output and set-up shared by the developer tools.
namespace ToolSupport {

void printJsonLine(const QJsonObject &object); // compact JSON + '\n' on stdout
void printError(const QString &message);       // one line on stderr

// Adds the CA certificates of a PEM file to the ones Qt trusts by default,
// for this process.
bool trustCaFile(const QString &path, QString *error);

} // namespace ToolSupport
