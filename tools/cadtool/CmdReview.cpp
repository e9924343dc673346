#include "CadTool.h"
#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/analysis/CadTechnicalExpressionClassifier.h"
#include "cad/analysis/TranslationQualityRules.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

// cadtool review [--rules FILE] --from L --to L: one {"source", "translated"}
// pair per input line, one review object per output line.
namespace {

struct ReviewPair
{
    QString source;
    QString translated;
};

bool readPairs(const QString &input, QList<ReviewPair> *pairs, QString *error)
{
    const QString notPair = QStringLiteral("not a JSON object with string \"source\" and \"translated\"");
    return CadTool::readJsonLines(
        input, notPair,
        [&](const QJsonObject &object, QString *problem) {
            const QJsonValue source = object.value(QLatin1String("source"));
            const QJsonValue translated = object.value(QLatin1String("translated"));
            if (!source.isString() || !translated.isString()) {
                *problem = notPair;
                return false;
            }
            pairs->append(ReviewPair{source.toString(), translated.toString()});
            return true;
        },
        error);
}

QJsonObject reviewLine(const ReviewPair &pair, const ProtectionOutput &protection, const QString &from,
                       const QString &to)
{
    const TranslationQualityReview review = TranslationQualityRules::review(pair.source, pair.translated, from, to);
    QJsonArray issues;
    for (const TranslationQualityIssue &issue : review.issues) {
        QJsonObject item;
        item.insert(QStringLiteral("code"), TranslationQualityRules::issueCodeName(issue.code));
        item.insert(QStringLiteral("message"), issue.message);
        item.insert(QStringLiteral("retry"), issue.retry);
        item.insert(QStringLiteral("blocking"), issue.blocking);
        issues.append(item);
    }
    const CadMissedTranslationReview missed = CadMissedTranslationDetector::review(pair.source, pair.translated, from, to);
    const bool technical =
        protection.success && CadTechnicalExpressionClassifier::assess(protection.protectedText, from, to).detected;

    QJsonObject line;
    line.insert(QStringLiteral("text"), review.text);
    line.insert(QStringLiteral("issues"), issues);
    line.insert(QStringLiteral("needsRetry"), review.needsRetry());
    line.insert(QStringLiteral("hasBlockingIssue"), review.hasBlockingIssue());
    line.insert(QStringLiteral("missedTranslation"), missed.status == 2);
    line.insert(QStringLiteral("technicalExpression"), technical);
    return line;
}

int runReview(const QStringList &args)
{
    QString rulesPath = QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/rules/cad-protection.json");
    QString from;
    QString to;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (i + 1 < args.size() && arg == QLatin1String("--rules")) {
            rulesPath = args.at(++i);
        } else if (i + 1 < args.size() && arg == QLatin1String("--from")) {
            from = args.at(++i);
        } else if (i + 1 < args.size() && arg == QLatin1String("--to")) {
            to = args.at(++i);
        } else {
            CadTool::printError(QStringLiteral("review: unexpected argument '%1'").arg(arg));
            return 2;
        }
    }
    if (from.trimmed().isEmpty() || to.trimmed().isEmpty()) {
        CadTool::printError(QStringLiteral("review: --from and --to are required"));
        return 2;
    }

    QList<ReviewPair> pairs;
    QString error;
    if (!readPairs(CadTool::readAllStdin(), &pairs, &error)) {
        CadTool::printError(QStringLiteral("review: ") + error);
        return 1;
    }
    const RuleProtectionUnit unit(rulesPath);
    if (unit.fingerprint().isEmpty()) {
        CadTool::printError(unit.lastError());
        return 1;
    }
    QList<ProtectionInput> inputs;
    for (qsizetype i = 0; i < pairs.size(); ++i)
        inputs.append(ProtectionInput{QString::number(i), pairs.at(i).source, from, to});
    const QList<ProtectionOutput> protections = unit.protectBatch(inputs);
    for (qsizetype i = 0; i < pairs.size(); ++i)
        CadTool::printJsonLine(reviewLine(pairs.at(i), protections.value(i), from, to));
    return 0;
}

const bool reviewRegistered = CadTool::registerCommand("review",
    "review [--rules FILE] --from L --to L   quality and missed-translation review of JSON Lines "
    "{\"source\", \"translated\"} from stdin",
    &runReview);

} // namespace
