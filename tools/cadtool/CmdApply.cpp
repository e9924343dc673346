#include "CadTool.h"

#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdio>

namespace {

const char usageText[] = "apply --mode replace|append|prepend --translations MAP.json [--source-lang L] "
                         "[--target-lang L] [--font-scale F] [--format dxf|dwg] IN OUT";

int usageError(const QString &message)
{
    CadTool::printError(message);
    CadTool::printError(QStringLiteral("usage: cadtool ") + QLatin1String(usageText));
    return 1;
}

QByteArray jsonValue(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

// One JSON object with the fields in the order of the result record.
void printWriteResult(const WriteResult &result)
{
    const QList<QPair<const char *, QJsonValue>> fields = {
        {"success", result.success},
        {"message", result.message},
        {"warnings", result.warnings},
        {"outputPath", result.outputPath},
        {"textsWritten", result.textsWritten},
        {"editsApplied", result.editsApplied},
        {"contrastCount", result.contrastCount},
        {"elapsedMs", result.elapsedMs},
    };
    QByteArray line = "{";
    for (const auto &[name, value] : fields) {
        if (line.size() > 1)
            line += ',';
        line += '"' + QByteArray(name) + "\":" + jsonValue(value);
    }
    line += "}\n";
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
}

bool loadTranslations(const QString &path, QList<QPair<QString, QString>> *map, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = QStringLiteral("%1 is not a JSON object of entity id to translated text.").arg(path);
        return false;
    }
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isString()) {
            *error = QStringLiteral("The translation of %1 is not a string.").arg(it.key());
            return false;
        }
        map->append({it.key(), it.value().toString()});
    }
    return true;
}

int runApply(const QStringList &args)
{
    QString mode;
    QString mapPath;
    TaskConfig config;
    QStringList paths;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool takesValue = arg == QLatin1String("--mode") || arg == QLatin1String("--translations")
            || arg == QLatin1String("--source-lang") || arg == QLatin1String("--target-lang")
            || arg == QLatin1String("--font-scale") || arg == QLatin1String("--format");
        if (takesValue) {
            if (i + 1 >= args.size())
                return usageError(QStringLiteral("%1 needs a value.").arg(arg));
            const QString value = args.at(++i);
            if (arg == QLatin1String("--mode")) {
                mode = value;
            } else if (arg == QLatin1String("--translations")) {
                mapPath = value;
            } else if (arg == QLatin1String("--source-lang")) {
                config.sourceLang = value;
            } else if (arg == QLatin1String("--target-lang")) {
                config.targetLang = value;
            } else if (arg == QLatin1String("--format")) {
                const QString format = value.trimmed();
                if (format.compare(QLatin1String("dwg"), Qt::CaseInsensitive) == 0)
                    config.outputFormat = CadOutputFormat::Dwg;
                else if (format.compare(QLatin1String("dxf"), Qt::CaseInsensitive) == 0)
                    config.outputFormat = CadOutputFormat::Dxf;
                else
                    return usageError(QStringLiteral("Unknown format %1.").arg(value));
            } else {
                bool ok = false;
                config.drawingFontScale = value.toDouble(&ok);
                if (!ok || !std::isfinite(config.drawingFontScale))
                    return usageError(QStringLiteral("--font-scale needs a number, such as 0.8."));
            }
        } else if (arg.startsWith(QLatin1String("--"))) {
            return usageError(QStringLiteral("Unknown option %1.").arg(arg));
        } else {
            paths << arg;
        }
    }
    if (paths.size() != 2 || mapPath.isEmpty() || mode.isEmpty())
        return usageError(QStringLiteral("apply needs --mode, --translations, IN and OUT."));

    if (mode == QLatin1String("replace"))
        config.cadWriteMode = CadWriteMode::Replace;
    else if (mode == QLatin1String("append"))
        config.cadWriteMode = CadWriteMode::Append;
    else if (mode == QLatin1String("prepend"))
        config.cadWriteMode = CadWriteMode::Prepend;
    else
        return usageError(QStringLiteral("Unknown mode %1.").arg(mode));

    QList<QPair<QString, QString>> translations;
    QString error;
    if (!loadTranslations(mapPath, &translations, &error)) {
        CadTool::printError(error);
        return 1;
    }

    const QString &input = paths.at(0);
    const ParseResult parse = NativeDxfParser().parse(input);
    QHash<QString, QString> sourceTexts;
    for (const TextEntity &entity : parse.entities)
        sourceTexts.insert(entity.id.trimmed().toUpper(), entity.text);
    QList<TranslationResult> results;
    results.reserve(translations.size());
    for (const auto &[id, text] : std::as_const(translations)) {
        TranslationResult result;
        result.id = id;
        result.sourceText = sourceTexts.value(id.trimmed().toUpper());
        result.translatedText = text;
        result.confidence = 1.0;
        result.success = true;
        results.append(result);
    }

    const WriteResult result = CadWriterRouter().writeAsWithConfig(input, results, paths.at(1), parse, config, {});
    printWriteResult(result);
    return result.success ? 0 : 1;
}

const bool registered = CadTool::registerCommand("apply", usageText, &runApply);

} // namespace
