/*
 * Reads one Office file through OoxmlDocument::extract and prints what it found as JSON lines.
 * runExtract turns the arguments into a DocumentTaskConfig, prints a summary of the model, then
 * walks its units in the order the model holds them. The name functions turn enumerators into
 * strings of that output, so a changed spelling there changes what its readers have to match. The
 * exit status is 2 for wrong usage, 1 when the model is not ok and 0 otherwise.
 */
#include "DocTool.h"

#include "office/OoxmlDocument.h"

#include <QJsonObject>

namespace {

QString kindName(DocumentKind kind)
{
    // There is no default label, so a compiler that checks switches can report an enumerator added
    // later. Unsupported breaks out and shares the last return with values that have no case.
    switch (kind) {
    case DocumentKind::Docx:
        return QStringLiteral("docx");
    case DocumentKind::Xlsx:
        return QStringLiteral("xlsx");
    case DocumentKind::Pptx:
        return QStringLiteral("pptx");
    case DocumentKind::Unsupported:
        break;
    }
    return QStringLiteral("unsupported");
}

QString locationName(DocumentUnitLocation location)
{
    switch (location) {
    case DocumentUnitLocation::Paragraph:
        return QStringLiteral("paragraph");
    case DocumentUnitLocation::SharedString:
        return QStringLiteral("sharedString");
    case DocumentUnitLocation::InlineString:
        return QStringLiteral("inlineString");
    case DocumentUnitLocation::SheetName:
        return QStringLiteral("sheetName");
    case DocumentUnitLocation::AnchorParagraph:
        return QStringLiteral("anchorParagraph");
    case DocumentUnitLocation::HeaderFooter:
        return QStringLiteral("headerFooter");
    }
    // A value without a case ends here and shows up as an empty string in the JSON.
    return {};
}

QString unitKindName(DocumentUnitKind kind)
{
    switch (kind) {
    case DocumentUnitKind::Body:
        return QStringLiteral("body");
    case DocumentUnitKind::SheetName:
        return QStringLiteral("sheetName");
    case DocumentUnitKind::Comment:
        return QStringLiteral("comment");
    case DocumentUnitKind::Notes:
        return QStringLiteral("notes");
    }
    return {};
}

// doctool office extract [--no-sheet-names] [--no-comments] FILE: the text
// units of an Office file, one JSON object per line after the summary.
int runExtract(const QStringList &args)
{
    DocumentTaskConfig config;
    QStringList files;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--no-sheet-names"))
            config.translateSheetNames = false;
        else if (arg == QLatin1String("--no-comments"))
            config.includeCommentsAndNotes = false;
        else if (arg.startsWith(QLatin1String("--")))
            files.append(QString()); // unknown option: usage below
        else
            files.append(arg);
    }
    if (files.size() != 1 || files.first().isEmpty()) {
        DocTool::printError(QStringLiteral("usage: doctool office extract [--no-sheet-names] [--no-comments] FILE"));
        return 2;
    }
    config.inputPath = files.first();
    const DocumentModel model = OoxmlDocument::extract(config);
    // This comes before model.ok decides the exit status, so a failed extraction still delivers
    // its error text in the summary.
    DocTool::printJsonLine({{QStringLiteral("kind"), kindName(model.kind)},
                            {QStringLiteral("ok"), model.ok},
                            {QStringLiteral("error"), model.error},
                            {QStringLiteral("fileSize"), model.fileSize},
                            {QStringLiteral("partCount"), qint64(model.partPaths.size())},
                            {QStringLiteral("unitCount"), qint64(model.units.size())}});
    for (const DocumentTextUnit &unit : model.units) {
        DocTool::printJsonLine({{QStringLiteral("key"), unit.key()},
                                {QStringLiteral("part"), unit.partPath},
                                {QStringLiteral("location"), locationName(unit.location)},
                                {QStringLiteral("kind"), unitKindName(unit.kind)},
                                {QStringLiteral("index"), unit.index},
                                {QStringLiteral("text"), unit.text},
                                {QStringLiteral("context"), unit.context()}});
    }
    return model.ok ? 0 : 1;
}

// The initializer performs the registration during static initialization, so the command exists
// once this object file is linked in.
const bool officeExtractRegistered = DocTool::registerCommand(
    "office", "extract", "office extract [--no-sheet-names] [--no-comments] FILE", &runExtract);

} // namespace
