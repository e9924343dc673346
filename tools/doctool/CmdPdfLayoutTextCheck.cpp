/*
 * Runs the translation quality checks on texts given as JSON Lines and prints one line of verdicts
 * for each. Every verdict is worked out from the same strings and none depends on another, so
 * "afterRetry" and "finalRescue" appear even when "accepted" is true. The verdicts do not touch
 * the exit code: 0 means that the input was read, not that the translations passed.
 */
#include "DocTool.h"
#include "CmdPdfLayoutJson.h"

#include "pdf/reader/TranslationQuality.h"

using namespace plexa::translation::quality;

// doctool pdf text-check: JSON Lines {"source","translation","from","to",
// "protected":[...],"extracted"} in; the script and language verdicts out, with
// the options every caller passes.
namespace {

int runTextCheck(const QStringList &args)
{
    if (!args.isEmpty()) {
        DocTool::printError(QStringLiteral("usage: doctool pdf text-check"));
        return 2;
    }
    QList<QJsonObject> objects;
    QString error;
    // The whole input is parsed first, so one malformed line stops the command before any verdict
    // is printed.
    if (!DocTool::parseJsonLines(DocTool::readStandardInput(), &objects, &error)) {
        DocTool::printError(error);
        return 1;
    }
    // Shared by the first assessment and the check after a retry, so both judge by the same
    // limits. The final rescue check takes no options.
    const TranslationQualityOptions callers{4, 0.2, 0.0};
    for (const QJsonObject &o : objects) {
        // A missing or non-string field reads as an empty string, so no object is refused for
        // lacking one; the checks then run on the empty text.
        const std::string source = o.value("source").toString().toStdString();
        const std::string translation = o.value("translation").toString().toStdString();
        const std::string from = o.value("from").toString().toStdString();
        const std::string to = o.value("to").toString().toStdString();
        std::vector<std::string> protectedTokens;
        for (const QJsonValue &token : o.value("protected").toArray())
            protectedTokens.push_back(token.toString().toStdString());
        const TranslationQualityAssessment assessment =
            assess_directional_translation(source, translation, from, to, protectedTokens, callers);
        QJsonObject line{
            {"requiresTranslation", text_requires_translation_for_direction(source, from, to)},
            {"accepted", assessment.accepted},
            {"unchanged", assessment.unchanged},
            {"ratio", DocTool::point(assessment.ratio)},
            {"afterRetry", acceptable_after_targeted_retry(source, translation, from, to, protectedTokens, callers)},
            {"finalRescue", QString::fromLatin1(final_rescue_verdict_name(assess_final_rescue_translation(
                                source, translation, from, to, protectedTokens)))},
        };
        // Tests for the key and not for its text, so an empty "extracted" is compared too. A line
        // without "searchable" means that no extracted text was given.
        if (o.contains("extracted"))
            line.insert("searchable",
                        searchable_text_equivalent(translation, o.value("extracted").toString().toStdString()));
        DocTool::printJsonLine(line);
    }
    return 0;
}

const bool pdfLayoutTextCheckRegistered = DocTool::registerCommand("pdf", "text-check",
    "pdf text-check                        script and language checks (JSON Lines on stdin)", &runTextCheck);

} // namespace
