/*
 * Runs the translation library's token finder and preservation classifier over texts from stdin,
 * with no PDF and no provider involved. Each input object gives one output line, in the same
 * order.
 */
#include "CmdPdfLayoutJson.h"
#include "DocTool.h"

#include "pdf/translation/ExpectedPreservation.h"
#include "pdf/translation/TranslationProvider.h"

// doctool pdf tokens: per JSON Lines {"text"} on stdin, the protected tokens of
// the text and its expected-preservation label ("" for none).
namespace {

int runTokens(const QStringList &args)
{
    if (!args.isEmpty()) {
        DocTool::printError(QStringLiteral("usage: doctool pdf tokens < JSONL"));
        return 2;
    }
    QList<QJsonObject> objects;
    QString error;
    // The whole input is parsed before the first line is printed, so a malformed line gives an
    // error and no partial output.
    if (!DocTool::parseJsonLines(DocTool::readStandardInput(), &objects, &error)) {
        DocTool::printError(error);
        return 1;
    }
    for (const QJsonObject &o : objects) {
        // A missing or non-string "text" becomes an empty string and still gets its output line,
        // which keeps input and output in step.
        const std::string text = o.value(QLatin1String("text")).toString().toStdString();
        QJsonArray tokens;
        for (const std::string &token : plexa::translation::protected_translation_tokens(text))
            tokens.append(QString::fromStdString(token));
        // The label is a string_view, which need not end in a zero, so it is converted below with
        // its explicit length.
        const std::string_view label = plexa::translation::reporting::expected_preservation_label(
            plexa::translation::reporting::classify_expected_preservation(text));
        DocTool::printJsonLine(QJsonObject{
            {"text", QString::fromStdString(text)},
            {"tokens", tokens},
            {"expected", QString::fromUtf8(label.data(), qsizetype(label.size()))},
        });
    }
    return 0;
}

const bool pdfTokensRegistered = DocTool::registerCommand("pdf", "tokens",
    "pdf tokens                            protected tokens and expected preservation (JSON Lines)",
    &runTokens);

} // namespace
