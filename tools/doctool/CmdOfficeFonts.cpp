/*
 * Collects the texts from standard input and asks DocumentFontService::resolve once for a font
 * profile that suits them together. The result is a single JSON line, printed after the input has
 * been read to its end. Wrong arguments give 2 and refused input gives 1.
 */
#include "CmdOfficeTextInput.h"
#include "DocTool.h"

#include "office/DocumentFontService.h"

#include <QJsonArray>

// doctool office fonts --to L [--font NAME]: the target fonts for the
// translated texts read as {"text"} lines, chosen among the installed fonts.
namespace {

int runFonts(const QStringList &args)
{
    QString to;
    QString font;
    bool usage = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // An option at the very end has no value and falls through to usage. The next argument is
        // taken as the value whatever it looks like: `--to --font X` sets to to "--font", and X
        // then counts as wrong usage.
        if ((arg == QLatin1String("--to") || arg == QLatin1String("--font")) && i + 1 < args.size())
            (arg == QLatin1String("--to") ? to : font) = args.at(++i);
        else
            usage = true;
    }
    if (usage || to.isEmpty()) {
        DocTool::printError(QStringLiteral("usage: doctool office fonts --to L [--font NAME] < JSONL"));
        return 2;
    }
    QStringList texts;
    const bool ok = OfficeTextInput::forEachLine(QStringLiteral("fonts"), [&](const QJsonObject &in, QString *problem) {
        QString text;
        if (!OfficeTextInput::stringMember(in, QStringLiteral("text"), &text, problem))
            return false;
        texts.append(text);
        return true;
    });
    // forEachLine has already printed the problem, so nothing is added here.
    if (!ok)
        return 1;
    const DocumentFontProfile profile = DocumentFontService::resolve(to, font, texts);
    DocTool::printJsonLine({{QStringLiteral("latinFont"), profile.latinFont},
                            {QStringLiteral("eastAsianFont"), profile.eastAsianFont},
                            {QStringLiteral("complexScriptFont"), profile.complexScriptFont},
                            {QStringLiteral("notes"), QJsonArray::fromStringList(profile.notes)},
                            {QStringLiteral("ok"), profile.ok}});
    return 0;
}

const bool officeFontsRegistered = DocTool::registerCommand(
    "office", "fonts", "office fonts --to L [--font NAME] < JSONL {\"text\"}", &runFonts);

} // namespace
