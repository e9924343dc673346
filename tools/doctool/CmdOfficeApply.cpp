/*
 * Writes a translated copy of an office document from ready-made translations or from a test
 * pattern, without calling a translator. The options fill a DocumentTaskConfig, extraction yields
 * the text units, and each translation is stored under its unit's position in that list. Fonts are
 * resolved from the collected translations before the write, and the outcome is printed as one
 * JSON line. Problems in the command line or the map are reported as usage errors with exit code
 * 2, before anything is written; a failed extraction or write exits with 1.
 */
#include "DocTool.h"

#include "office/DocumentFontService.h"
#include "office/OoxmlDocument.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

// doctool office apply (--translations MAP.json | --fake PATTERN) [options] IN OUT:
// writes IN's translation to OUT. MAP.json maps unit keys (as extract prints
// them) to translations; units it leaves out keep their source text.
namespace {

// The same text serves the error output and the command registration, so a new option needs adding
// only once here.
const char usageText[] = "office apply (--translations MAP.json | --fake PATTERN) [--mode replace|before|after] "
                         "[--to LANG] [--font NAME] [--font-scale PERCENT] [--no-sheet-names] [--no-comments] "
                         "[--no-numbering] [--overwrite] IN OUT";

// Returns 2 so that callers can report a problem and leave in one statement. Without a problem
// text, only the usage line appears.
int officeApplyUsage(const QString &problem = {})
{
    if (!problem.isEmpty())
        DocTool::printError(QStringLiteral("doctool office apply: ") + problem);
    DocTool::printError(QStringLiteral("usage: doctool ") + QLatin1String(usageText));
    return 2;
}

// When extraction fails no fonts have been chosen yet, and the caller passes a default profile.
void printResult(const OoxmlWriteResult &result, const DocumentFontProfile &fonts)
{
    DocTool::printJsonLine({{QStringLiteral("success"), result.success},
                            {QStringLiteral("errorMessage"), result.errorMessage},
                            {QStringLiteral("warnings"), QJsonArray::fromStringList(result.warnings)},
                            {QStringLiteral("outputPath"), result.outputPath},
                            {QStringLiteral("writtenUnits"), result.writtenUnits},
                            {QStringLiteral("translatedSheetNames"), result.translatedSheetNames},
                            {QStringLiteral("localizedNumberingLevels"), result.localizedNumberingLevels},
                            {QStringLiteral("latinFont"), fonts.latinFont},
                            {QStringLiteral("eastAsianFont"), fonts.eastAsianFont},
                            {QStringLiteral("complexScriptFont"), fonts.complexScriptFont}});
}

int runApply(const QStringList &args)
{
    DocumentTaskConfig config;
    QString mapPath;
    QString pattern;
    bool fake = false;
    QStringList files;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool takesValue = arg == QLatin1String("--translations") || arg == QLatin1String("--fake")
            || arg == QLatin1String("--mode") || arg == QLatin1String("--to") || arg == QLatin1String("--font")
            || arg == QLatin1String("--font-scale");
        // Testing this once up front keeps every args.at(++i) below in range. With "--to" as the
        // last argument, i + 1 equals the size and the command stops. An option that takes a value
        // must therefore be listed in takesValue as well as have its own branch.
        if (takesValue && i + 1 >= args.size())
            return officeApplyUsage(arg + QStringLiteral(" needs a value"));
        if (arg == QLatin1String("--translations")) {
            mapPath = args.at(++i);
        } else if (arg == QLatin1String("--fake")) {
            pattern = args.at(++i);
            // A separate flag records that --fake was given, so an empty pattern still counts as a
            // choice.
            fake = true;
        } else if (arg == QLatin1String("--mode")) {
            const QString mode = args.at(++i);
            if (mode == QLatin1String("replace"))
                config.mode = DocumentTranslationMode::Replace;
            else if (mode == QLatin1String("before"))
                config.mode = DocumentTranslationMode::Before;
            else if (mode == QLatin1String("after"))
                config.mode = DocumentTranslationMode::After;
            else
                return officeApplyUsage(QStringLiteral("unknown mode ") + mode);
        } else if (arg == QLatin1String("--to")) {
            config.targetLanguage = args.at(++i);
        } else if (arg == QLatin1String("--font")) {
            config.targetFont = args.at(++i);
        } else if (arg == QLatin1String("--font-scale")) {
            bool ok = false;
            // toInt accepts only a complete number: "110" passes and "110%" fails. No range is
            // checked here.
            config.presentationFontScalePercent = args.at(++i).toInt(&ok);
            if (!ok)
                return officeApplyUsage(QStringLiteral("--font-scale needs a whole number"));
        } else if (arg == QLatin1String("--no-sheet-names")) {
            config.translateSheetNames = false;
        } else if (arg == QLatin1String("--no-comments")) {
            config.includeCommentsAndNotes = false;
        } else if (arg == QLatin1String("--no-numbering")) {
            config.localizeWordNumbering = false;
        } else if (arg == QLatin1String("--overwrite")) {
            config.overwrite = true;
        } else if (arg.startsWith(QLatin1String("--"))) {
            // Only a leading "--" marks an option; anything else, even "-x", is taken as a file
            // name.
            return officeApplyUsage(QStringLiteral("unknown option ") + arg);
        } else {
            files.append(arg);
        }
    }
    // Exactly one source of translations is allowed. With both given the test is true == true,
    // with neither false == false, and both end in the usage text.
    if (files.size() != 2 || fake == !mapPath.isEmpty())
        return officeApplyUsage();
    config.inputPath = files.at(0);
    config.outputPath = files.at(1);

    QJsonObject map;
    if (!fake) {
        QFile file(mapPath);
        if (!file.open(QIODevice::ReadOnly))
            return officeApplyUsage(QStringLiteral("cannot read ") + mapPath);
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
        // Malformed JSON leaves a null document, which is not an object either, so this check
        // covers syntax errors as well as arrays.
        if (!document.isObject())
            return officeApplyUsage(mapPath + QStringLiteral(" is not a JSON object of unit keys"));
        map = document.object();
    }

    DocumentModel model = OoxmlDocument::extract(config);
    OoxmlWriteResult result;
    result.outputPath = config.outputPath;
    if (!model.ok) {
        result.errorMessage = model.error;
        printResult(result, {});
        return 1;
    }
    // Only the texts and where they go reach the write: a TranslationResult
    // per unit, or the unit list with its keys, cost more than the part's
    // tree on a document of tiny paragraphs.
    OoxmlTranslations translations(model.units.size());
    // Holds an entry only for units the map leaves out. With --fake it stays empty, because each
    // unit gets a text.
    QHash<QString, DocumentUnitDisposition> dispositions;
    QStringList translatedTexts;
    if (!fake) {
        qsizetype matched = 0; // unit keys are unique
        for (qsizetype position = 0; position < model.units.size(); ++position) {
            const DocumentTextUnit &unit = model.units.at(position);
            const auto value = map.constFind(unit.key());
            if (value == map.constEnd()) {
                dispositions.insert(unit.key(), DocumentUnitDisposition::fallback);
                continue;
            }
            // A missing key falls back to the source text, but a key with a null or a number is an
            // error that ends the command.
            if (!value->isString())
                return officeApplyUsage(
                    QStringLiteral("the translation of %1 is not a string").arg(unit.key()));
            ++matched;
            translatedTexts.append(value->toString());
            translations.set(position, translatedTexts.last());
        }
        // Since each match uses up a different map entry, equal counts prove that no entry is left
        // over, and the key set is built only on a mismatch. With 5 entries and 4 matches, the
        // search below names the stray key.
        if (matched != map.size()) {
            QSet<QString> keys;
            for (const DocumentTextUnit &unit : std::as_const(model.units))
                keys.insert(unit.key());
            for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
                if (!keys.contains(it.key()))
                    return officeApplyUsage(QStringLiteral("no unit has the key ") + it.key());
            }
        }
    }
    // Has to follow the key checks, which walk model.units; from here on the source texts are read
    // through units.
    const OoxmlWriteUnits units = OoxmlWriteUnits::take(model, dispositions);
    if (fake) {
        for (qsizetype position = 0; position < units.size(); ++position) {
            // Each "%s" is replaced, so "[%s]" turns "Hello" into "[Hello]". A pattern without
            // "%s" gives all units the same text.
            QString translatedText = pattern;
            translatedText.replace(QLatin1String("%s"), units.text(position));
            translatedTexts.append(translatedText);
            translations.set(position, translatedText);
        }
    }

    const DocumentFontProfile fonts = DocumentFontService::resolve(config.targetLanguage, config.targetFont,
                                                                   translatedTexts);
    // The list was needed only to choose fonts, so it is let go before the write; translations is
    // what the write receives.
    translatedTexts = {};
    result = OoxmlDocument::write(config, model, units, translations, fonts);
    printResult(result, fonts);
    return result.success ? 0 : 1;
}

const bool officeApplyRegistered = DocTool::registerCommand("office", "apply", usageText, &runApply);

} // namespace
