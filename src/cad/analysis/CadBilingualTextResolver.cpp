#include "cad/analysis/CadBilingualTextResolver.h"

#include "cad/analysis/QualityScript.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>

namespace {

struct LetterCount
{
    int target = 0;
    int all = 0;
};

QualityScript resolverTargetScript(const QString &targetLanguage)
{
    const QString code = targetLanguage.trimmed().toLower();
    if (code.startsWith(QLatin1String("zh")))
        return QualityScript::Han;
    if (code.startsWith(QLatin1String("ru")))
        return QualityScript::Cyrillic;
    if (code.startsWith(QLatin1String("en")))
        return QualityScript::Latin;
    return QualityScript::None;
}

LetterCount countLetters(const QString &text, QualityScript target)
{
    QString letters = text;
    if (letters.contains(QLatin1Char('%')) || letters.contains(QLatin1Char('\\')) || letters.contains(QLatin1Char('{'))
        || letters.contains(QLatin1Char('}')))
        letters = removeMtextCodes(letters, {"cCdDpP", "ACFHQTWacfhqtw", false, true});
    const QualityScriptCounts counts = countQualityScripts(letters);
    LetterCount result;
    result.all = counts[QualityScriptCounts::Han] + counts[QualityScriptCounts::Cyrillic]
        + counts[QualityScriptCounts::Latin];
    result.target = counts.of(target);
    return result;
}

bool bracesBalanced(const QString &text)
{
    int open = 0;
    for (QChar c : text) {
        if (c == QLatin1Char('{')) {
            ++open;
        } else if (c == QLatin1Char('}')) {
            if (--open < 0)
                return false;
        }
    }
    return open == 0;
}

// A known source script that the target shares (es to en, zh to zh-TW,
// ja to zh) leaves letters unable to tell the two languages apart; so does a
// language written in more than one script (sr).
bool sourceScriptTellsLanguagesApart(const QString &sourceLanguage, QualityScript target)
{
    const QString code = sourceLanguage.trimmed().toLower();
    if (code.isEmpty() || code == QLatin1String("auto"))
        return true;
    const QualityScript source = qualityScriptOf(sourceLanguage);
    return source != QualityScript::None && !qualityScriptsOverlap(source, target);
}

} // namespace

CadBilingualTextResolution CadBilingualTextResolver::resolve(const QString &text, const QString &sourceLanguage,
                                                             const QString &targetLanguage)
{
    const QualityScript target = resolverTargetScript(targetLanguage);
    if (target == QualityScript::None || text.trimmed().isEmpty())
        return {};
    if (!sourceScriptTellsLanguagesApart(sourceLanguage, target))
        return {};

    const LetterCount whole = countLetters(text, target);
    if (whole.target > 0 && whole.target == whole.all)
        return {1, text, 0, 1};
    if (whole.target == 0)
        return {};

    static const QRegularExpression lineBreak(QStringLiteral("(?:\\\\P|\\^J|\\r?\\n)"));
    const QStringList parts = text.split(lineBreak);
    if (parts.size() < 2)
        return {};

    enum LineKind { Neither, SourceLine, TargetLine };
    QList<LineKind> kinds;
    int sourceLines = 0;
    int targetLines = 0;
    for (const QString &part : parts) {
        const LetterCount count = countLetters(part, target);
        const int other = count.all - count.target;
        LineKind kind = Neither;
        if (count.target > 0 && (count.target == count.all || (count.target >= 3 && count.target >= other)))
            kind = TargetLine;
        else if (other > 0)
            kind = SourceLine;
        sourceLines += kind == SourceLine;
        targetLines += kind == TargetLine;
        kinds.append(kind);
    }
    if (sourceLines == 0 || targetLines == 0)
        return {};

    // Alternating layouts: a short target line still goes with its parity.
    int preferredParity = -1;
    if (parts.size() >= 4) {
        int score[2] = {0, 0};
        for (qsizetype i = 0; i < kinds.size(); ++i)
            score[i % 2] += kinds.at(i) == TargetLine ? 2 : kinds.at(i) == SourceLine ? -1 : 0;
        if (score[0] != score[1])
            preferredParity = score[0] > score[1] ? 0 : 1;
    }

    QStringList selected;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (kinds.at(i) != TargetLine && int(i % 2) != preferredParity)
            continue;
        const QString line = parts.at(i).trimmed();
        if (!line.isEmpty())
            selected.append(line);
    }
    const QString joined = selected.join(QLatin1String("\\P"));
    if (joined.isEmpty() || !bracesBalanced(joined))
        return {};
    return {2, joined, sourceLines, targetLines};
}

QString CadBilingualTextResolver::semanticFingerprint()
{
    return QStringLiteral("cad-bilingual-target-selector-v2");
}
