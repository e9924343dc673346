/*
 * Checks a translated PDF against its source and a JSON manifest, and reports the outcome as one
 * JSON line plus an exit status. The manifest is read first, then the source is analysed for its
 * page count and page sizes, and all of this goes into the check of the candidate. Status 2 stands
 * for wrong usage, 1 for unreadable input or a failed check.
 */
#include "DocTool.h"

#include "pdf/translation/PdfDocumentAnalysis.h"
#include "pdf/translation/PdfPublication.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

using namespace plexa::translation;

// doctool pdf verify-output --manifest M.json SOURCE CANDIDATE: reopens a
// translated PDF and checks it against the source's page geometry and the
// texts the manifest lists per page. M.json: {"pages": [[text, ...], ...],
// "nativePages": [page numbers from 1 whose content stream was replaced]}.
namespace {

const QString kPdfVerifyOutputUsage
    = QStringLiteral("usage: doctool pdf verify-output --manifest M.json SOURCE CANDIDATE");

bool readManifest(const QString &path, std::vector<std::vector<std::string>> *pages, std::set<int> *nativePages,
                  QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(path);
        return false;
    }
    QJsonParseError parse;
    const QJsonDocument json = QJsonDocument::fromJson(file.readAll(), &parse);
    // object() gives an empty object when parsing failed or the root is not an object, so root can
    // be taken before the test below rejects those cases.
    const QJsonObject root = json.object();
    if (parse.error != QJsonParseError::NoError || !json.isObject() || !root.value("pages").isArray()) {
        *error = QStringLiteral("%1: expected {\"pages\": [[text, ...], ...], \"nativePages\": [...]}").arg(path);
        return false;
    }
    // A page's place in the array is its page index, so a page without texts still needs an empty
    // array to keep the later ones aligned.
    for (const QJsonValue &page : root.value("pages").toArray()) {
        std::vector<std::string> texts;
        for (const QJsonValue &text : page.toArray())
            texts.push_back(text.toString().toStdString());
        pages->push_back(std::move(texts));
    }
    for (const QJsonValue &page : root.value("nativePages").toArray()) {
        // toInt() gives 0 for a value that is not a whole number, so this test refuses strings and
        // fractions too. Page 3 is stored as index 2, and a missing nativePages key leaves the set
        // empty.
        if (page.toInt() < 1) {
            *error = QStringLiteral("%1: nativePages holds page numbers from 1").arg(path);
            return false;
        }
        nativePages->insert(page.toInt() - 1);
    }
    return true;
}

int runPdfVerifyOutput(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {}, {QStringLiteral("--manifest")});
    QString manifestPath;
    for (const QString &flag : options.flags)
        if (flag.startsWith(QLatin1String("--manifest=")))
            manifestPath = flag.mid(11);
    // A page number is refused because the check covers the whole document.
    if (!options.error.isEmpty() || options.positional.size() != 2 || manifestPath.isEmpty() || options.page != 0) {
        DocTool::printError(options.error.isEmpty() ? kPdfVerifyOutputUsage : options.error);
        return 2;
    }
    std::vector<std::vector<std::string>> manifest;
    std::set<int> nativePages;
    QString error;
    if (!readManifest(manifestPath, &manifest, &nativePages, &error)) {
        DocTool::printError(error);
        return 1;
    }
    const PdfDocumentAnalysis source = analyze_pdf_document(options.positional.at(0).toStdString());
    if (!source.ok) {
        DocTool::printError(QStringLiteral("source: %1").arg(QString::fromStdString(source.error)));
        return 1;
    }
    bool reopened = false, verified = false;
    std::string message;
    verify_translated_pdf(options.positional.at(1).toStdString(), source.page_count, source.page_sizes, manifest,
                          reopened, verified, message, &nativePages);
    // Printed before the verdict is tested, so a failed check still gives the JSON line as well as
    // the error and status 1.
    DocTool::printJsonLine(QJsonObject{
        {"reopened", reopened},
        {"verified", verified},
        {"error", QString::fromStdString(message)},
    });
    if (!verified) {
        DocTool::printError(QString::fromStdString(message));
        return 1;
    }
    return 0;
}

const bool pdfVerifyOutputRegistered = DocTool::registerCommand("pdf", "verify-output",
    "pdf verify-output --manifest M.json SOURCE CANDIDATE  reopen and check a translated PDF",
    &runPdfVerifyOutput);

} // namespace
