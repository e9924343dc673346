/*
 * Runs DocumentProtection on texts from standard input so that its effect can be seen line by
 * line. runProtect protects each text and, when a translation comes with it, restores that
 * translation against the same protected text. Output is written as the lines are handled, so
 * results printed before a refused line remain. A restore that reports violations is a normal
 * result and does not change the exit status.
 */
#include "CmdOfficeTextInput.h"
#include "DocTool.h"

#include "office/DocumentProtection.h"

#include <QJsonArray>

// doctool office protect [--light]: {"text"[, "translated"]} per input line;
// per line the protected text, its tokens, the fragments a translation must
// keep and, with "translated", the restored translation.
namespace {

int runProtect(const QStringList &args)
{
    const DocTool::Options options = DocTool::parseOptions(args, {QStringLiteral("--light")});
    // The option parser is shared, so what this command has no use for, positional arguments and a
    // page, is turned down here.
    if (!options.error.isEmpty() || !options.positional.isEmpty() || options.page != 0) {
        DocTool::printError(QStringLiteral("usage: doctool office protect [--light] < JSONL"));
        return 2;
    }
    // Strict is the default and --light switches it off. The same value goes to protect and
    // reviewProtectedFragments, so the tokens and the fragments of one line describe the same
    // mode.
    const bool strict = !options.flags.contains(QStringLiteral("--light"));
    const bool ok = OfficeTextInput::forEachLine(QStringLiteral("protect"), [&](const QJsonObject &in, QString *problem) {
        QString text;
        if (!OfficeTextInput::stringMember(in, QStringLiteral("text"), &text, problem))
            return false;
        QString translated;
        // Presence decides, not content: an empty string is restored like other translations,
        // while null is present but not a string and stops the run with an error.
        const bool hasTranslation = in.contains(QStringLiteral("translated"));
        if (hasTranslation && !OfficeTextInput::stringMember(in, QStringLiteral("translated"), &translated, problem))
            return false;

        const ProtectedDocumentText protectedText = DocumentProtection::protect(text, strict);
        QJsonArray tokens;
        for (const DocumentProtectionToken &replacement : protectedText.replacements)
            tokens.append(QJsonObject{{QStringLiteral("token"), replacement.token}, {QStringLiteral("span"), replacement.span}});
        QJsonObject out{{QStringLiteral("text"), protectedText.text},
                        {QStringLiteral("tokens"), tokens},
                        {QStringLiteral("leadingControl"), protectedText.leadingControl},
                        {QStringLiteral("trailingControl"), protectedText.trailingControl},
                        {QStringLiteral("fullyProtected"), protectedText.fullyProtected},
                        {QStringLiteral("fragments"),
                         QJsonArray::fromStringList(DocumentProtection::reviewProtectedFragments(text, strict))}};
        if (hasTranslation) {
            // Needs the protectedText made from this line's text, since it holds the tokens and
            // the spans they stand for.
            const RestoredDocumentText restored = DocumentProtection::restore(translated, protectedText);
            out.insert(QStringLiteral("restored"),
                       QJsonObject{{QStringLiteral("text"), restored.text},
                                   {QStringLiteral("ok"), restored.ok},
                                   {QStringLiteral("violations"), QJsonArray::fromStringList(restored.violations)}});
        }
        DocTool::printJsonLine(out);
        return true;
    });
    return ok ? 0 : 1;
}

const bool officeProtectRegistered = DocTool::registerCommand(
    "office", "protect", "office protect [--light] < JSONL {\"text\"[, \"translated\"]}", &runProtect);

} // namespace
