/*
 * Checks source and translation pairs from standard input for text that was left untranslated.
 * runReview takes both languages from the options, and for each line validates the members before
 * it calls DocumentMissedTranslationDetector::review and prints the answer. Fragments that were
 * found are output, not failure: the exit status is 1 only when the input is refused, and 2 for
 * wrong usage.
 */
#include "CmdOfficeTextInput.h"
#include "DocTool.h"

#include "office/DocumentMissedTranslationDetector.h"

#include <QJsonArray>

// doctool office review --from L --to L: {"source", "translated"[,
// "protectedFragments"]} per input line; per line the source fragments the
// translation left unchanged.
namespace {

// Looks up an option that is stored as name=value. For the name "--from" and the flag "--from=en"
// it skips 6 + 1 characters and returns "en". The first match wins, and a missing option and an
// empty value both give an empty string, which runReview treats as wrong usage.
QString optionValue(const QStringList &flags, const QString &name)
{
    for (const QString &flag : flags) {
        if (flag.startsWith(name + QLatin1Char('=')))
            return flag.mid(name.size() + 1);
    }
    return {};
}

int runReview(const QStringList &args)
{
    const DocTool::Options options =
        DocTool::parseOptions(args, {}, {QStringLiteral("--from"), QStringLiteral("--to")});
    const QString from = optionValue(options.flags, QStringLiteral("--from"));
    const QString to = optionValue(options.flags, QStringLiteral("--to"));
    if (!options.error.isEmpty() || !options.positional.isEmpty() || options.page != 0 || from.isEmpty()
        || to.isEmpty()) {
        DocTool::printError(QStringLiteral("usage: doctool office review --from L --to L < JSONL"));
        return 2;
    }
    const bool ok = OfficeTextInput::forEachLine(QStringLiteral("review"), [&](const QJsonObject &in, QString *problem) {
        QString source;
        QString translated;
        if (!OfficeTextInput::stringMember(in, QStringLiteral("source"), &source, problem)
            || !OfficeTextInput::stringMember(in, QStringLiteral("translated"), &translated, problem))
            return false;
        QStringList fragments;
        if (in.contains(QStringLiteral("protectedFragments"))) {
            const QJsonValue value = in.value(QStringLiteral("protectedFragments"));
            const QJsonArray array = value.toArray();
            for (const QJsonValue &item : array) {
                // Stopping early leaves fragments shorter than the array, which the size check
                // below picks up: ["a", 3, "b"] gives 1 against 3.
                if (!item.isString())
                    break;
                fragments.append(item.toString());
            }
            // isArray is needed beside the sizes, because a value that is not an array converts to
            // an empty one and 0 would equal 0.
            if (!value.isArray() || fragments.size() != array.size()) {
                *problem = QStringLiteral("\"protectedFragments\" must be an array of strings");
                return false;
            }
        }
        const DocumentMissedTranslationReview review =
            DocumentMissedTranslationDetector::review(source, translated, from, to, fragments);
        DocTool::printJsonLine({{QStringLiteral("untranslatedFragments"), QJsonArray::fromStringList(review.untranslatedFragments)},
                                {QStringLiteral("reason"), review.reason}});
        return true;
    });
    return ok ? 0 : 1;
}

const bool officeReviewRegistered = DocTool::registerCommand("office", "review",
    "office review --from L --to L < JSONL {\"source\", \"translated\"[, \"protectedFragments\"]}",
    &runReview);

} // namespace
