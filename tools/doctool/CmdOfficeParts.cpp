/*
 * Lists the parts of an Office package with a size and a hash, so that two packages can be
 * compared part by part. runParts opens the package, prints a summary line, and then reads and
 * prints one part at a time in the order of filePaths.
 */
#include "DocTool.h"

#include "office/OoxmlPackage.h"

#include <QCryptographicHash>
#include <QJsonObject>

namespace {

// doctool office parts FILE: the package's file entries with their
// uncompressed size and SHA-256.
int runParts(const QStringList &args)
{
    if (args.size() != 1) {
        DocTool::printError(QStringLiteral("usage: doctool office parts FILE"));
        return 2;
    }
    const OoxmlPackage package(args.first());
    const QStringList paths = package.filePaths();
    // An unreadable package gets this line too, as it carries the error message.
    DocTool::printJsonLine({{QStringLiteral("readable"), package.isReadable()},
                            {QStringLiteral("errorMessage"), package.errorMessage()},
                            {QStringLiteral("entryCount"), qint64(paths.size())}});
    if (!package.isReadable())
        return 1;
    for (const QString &path : paths) {
        const OoxmlPartRead part = package.readPart(path);
        // The first part that fails ends the run, and the lines printed before it stay in the
        // output.
        if (!part.ok()) {
            DocTool::printError(part.message);
            return 1;
        }
        DocTool::printJsonLine(
            {{QStringLiteral("path"), path},
             {QStringLiteral("size"), qint64(part.data.size())},
             {QStringLiteral("sha256"),
              QString::fromLatin1(QCryptographicHash::hash(part.data, QCryptographicHash::Sha256).toHex())}});
    }
    return 0;
}

const bool officePartsRegistered
    = DocTool::registerCommand("office", "parts", "office parts FILE", &runParts);

} // namespace
