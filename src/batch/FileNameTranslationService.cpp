/*
 * Swaps the stem inside each planned output name for its translation. The result is first filled
 * with the planned paths, then each distinct stem with a letter is sent once in a single batch,
 * and a last pass builds the final name of every item. Answers are matched to stems by request id,
 * not by position. A stem without a usable answer stands in for its own translation, so that pass
 * needs no separate failure path.
 */
#include "batch/FileNameTranslationService.h"

#include "batch/OutputNamePolicy.h"
#include "translation/client/ITranslator.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

namespace {

constexpr qsizetype kMaxRequestLength = 240;
constexpr qsizetype kMaxStemLength = 180;
// File systems allow 255 bytes a name: 180 Chinese characters would be 540.
// The rest is left for the language tags, a collision number and the suffix.
constexpr qsizetype kMaxStemBytes = 200;

QString absoluteSlashPath(const QString &path)
{
    return QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// Decides whether a stem is worth a request: "2024-03" has no letter and keeps its name without a
// call to the translator.
bool hasLetter(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x80 ? ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) : c.isLetter())
            return true;
    }
    return false;
}

// The length test keeps a single quote character from counting as both the opening and the closing
// one.
bool wrappedIn(const QString &text, QChar quote)
{
    return text.size() >= 2 && text.startsWith(quote) && text.endsWith(quote);
}

QString pathIn(const QString &folder, const QString &name)
{
    return QDir::cleanPath(folder + QLatin1Char('/') + name);
}

} // namespace

QString OutputNameTranslationResult::outputPathFor(const QString &inputPath, const QString &fallback) const
{
    return outputPaths.value(absoluteSlashPath(inputPath), fallback);
}

// The order of the steps matters. Enclosing quotes go first, or they would turn into "_" with the
// other forbidden characters. Reserved device names are tested last, on the stem as it will be
// used: "con" becomes "_con", while "console" stays. The fallback is returned as given, without
// these steps.
QString FileNameTranslationService::sanitizeStem(const QString &candidate, const QString &fallback)
{
    QString stem = candidate.trimmed();
    if (wrappedIn(stem, u'"') || wrappedIn(stem, u'\''))
        stem = stem.mid(1, stem.size() - 2).trimmed();
    for (QChar &c : stem) {
        if (c.unicode() < 0x20 || QStringView(u"<>:\"/\\|?*").contains(c))
            c = u'_';
    }
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    stem.replace(blanks, QStringLiteral(" "));
    // Windows drops dots and spaces at the end of a name, so the file would not carry the name
    // that was planned.
    while (stem.endsWith(u'.') || stem.endsWith(u' '))
        stem.chop(1);
    if (stem.size() > kMaxStemLength || stem.toUtf8().size() > kMaxStemBytes) {
        // Shortens until both limits hold. 100 Chinese characters take 300 bytes, so keep falls
        // from 100 to 66, which is 198 bytes. The second test steps back once more when the cut
        // would split a surrogate pair.
        qsizetype keep = qMin(stem.size(), kMaxStemLength);
        while (keep > 0 && (QStringView(stem).left(keep).toUtf8().size() > kMaxStemBytes
                            || (keep < stem.size() && stem.at(keep).isLowSurrogate())))
            --keep;
        stem = stem.left(keep).trimmed();
    }
    static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])$"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (reserved.match(stem).hasMatch())
        stem.prepend(u'_');
    return stem.isEmpty() ? fallback : stem;
}

OutputNameTranslationResult FileNameTranslationService::translate(const QList<OutputNameTranslationItem> &items,
                                                                  const QString &sourceLanguage,
                                                                  const QString &targetLanguage,
                                                                  ITranslator *translator,
                                                                  const AiBudgetContext &budget)
{
    OutputNameTranslationResult result;
    for (const OutputNameTranslationItem &item : items)
        result.outputPaths.insert(absoluteSlashPath(item.inputPath), item.outputPath);

    QList<TranslationRequest> requests;
    QHash<QString, QString> requestOfStem;
    if (translator) {
        for (const OutputNameTranslationItem &item : items) {
            const QString stem = QFileInfo(item.inputPath).completeBaseName();
            // Files that share a stem, such as "plan.dwg" and "plan.dxf", share one request and
            // get the same translation.
            if (!hasLetter(stem) || requestOfStem.contains(stem))
                continue;
            TranslationRequest request;
            // Ids run from "filename-000001" in the order the stems are first met.
            request.id = QStringLiteral("filename-%1").arg(requests.size() + 1, 6, 10, QLatin1Char('0'));
            request.text = stem.left(kMaxRequestLength);
            request.context = QStringLiteral("{\"content_type\":\"file_name\",\"preserve_identifiers\":true}");
            request.sourceLanguage = sourceLanguage;
            request.targetLanguage = targetLanguage;
            request.profile = QStringLiteral("filename");
            request.budgetKey = budget.budgetKey.trimmed();
            // Keyed by the full stem although the text sent may be cut, since the last pass looks
            // up the full stem.
            requestOfStem.insert(stem, request.id);
            requests.append(request);
        }
    }

    QHash<QString, QString> translated; // request id -> text
    if (!requests.isEmpty()) {
        if (!budget.budgetKey.trimmed().isEmpty())
            translator->beginBudget(budget);
        const QList<TranslationResult> answers = translator->translateBatchWithProgressLimited(requests, 1, {});
        for (const TranslationResult &answer : answers) {
            // Failed and blank answers are left out, which makes the count below fall short and
            // adds one warning for the whole batch.
            if (answer.success && !answer.translatedText.trimmed().isEmpty())
                translated.insert(answer.id, answer.translatedText);
        }
        if (translated.size() < requests.size())
            result.warnings.append(
                QStringLiteral("Some file names could not be translated and kept their original names."));
    }

    QSet<QString> assigned;
    for (const OutputNameTranslationItem &item : items) {
        const QString stem = QFileInfo(item.inputPath).completeBaseName();
        // A stem that was not sent or not answered yields empty text here, and sanitizeStem() then
        // returns the original stem.
        const QString newStem = sanitizeStem(translated.value(requestOfStem.value(stem)), stem);
        const QFileInfo planned(item.outputPath);
        const QString plannedBase = planned.completeBaseName();
        // Whatever the plan put after the stem is kept: with the stem "plan", a planned "plan_x"
        // gives the tail "_x". If the planned name does not begin with the stem, the tail is the
        // abbreviation of the target language.
        const QString tail = plannedBase.startsWith(stem)
            ? plannedBase.mid(stem.size())
            : QLatin1Char('_') + OutputNamePolicy::languageAbbreviation(targetLanguage);
        const QString suffix = planned.suffix();
        const QString dot = suffix.isEmpty() ? QString() : QStringLiteral(".");
        const QString folder = planned.path();
        QString path = pathIn(folder, newStem + tail + dot + suffix);
        // Different stems can have the same translation, so names that were distinct in the plan
        // may meet here. The second one gets "_2" after the tail; case is ignored in the
        // comparison.
        for (int number = 2; assigned.contains(absoluteSlashPath(path).toCaseFolded()); ++number)
            path = pathIn(folder, QStringLiteral("%1_%2%3%4").arg(newStem + tail, QString::number(number), dot, suffix));
        assigned.insert(absoluteSlashPath(path).toCaseFolded());
        result.outputPaths.insert(absoluteSlashPath(item.inputPath), path);
    }
    return result;
}
