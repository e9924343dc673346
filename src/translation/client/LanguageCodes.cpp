/*
 * Answers questions about language codes and picks out the texts that the Chinese-to-Western rules
 * apply to. A code is first brought to one spelling, then compared with fixed names or looked up
 * by its base, the part before the first hyphen; languageFamilyOf instead compares prefixes on its
 * own trimmed copy. The direction checks at the end join a source test, a target test and a scan
 * of the text for Han characters. The functions share no changing state: the one static is a
 * constant set built on first use.
 */
#include "translation/client/LanguageCodes.h"

#include <QSet>
#include <QStringList>

namespace {

// Expects the output of normalizedLanguageCode: "pt-br" gives "pt", while "pt_BR" would come back
// whole because it holds no hyphen.
QString baseOfNormalized(const QString &normalized)
{
    const qsizetype dash = normalized.indexOf(QLatin1Char('-'));
    return dash < 0 ? normalized : normalized.left(dash);
}

// Base codes of languages written in Latin or Cyrillic script.
const QSet<QString> &latinOrCyrillicBaseCodes()
{
    // Built once on the first call, which C++ makes thread-safe for a local static; later calls
    // share the same set by reference.
    static const QSet<QString> codes = [] {
        const QStringList list{
            QStringLiteral("af"), QStringLiteral("az"), QStringLiteral("be"), QStringLiteral("bg"),
            QStringLiteral("cs"), QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("es"),
            QStringLiteral("fil"), QStringLiteral("fr"), QStringLiteral("hr"), QStringLiteral("ht"),
            QStringLiteral("hu"), QStringLiteral("id"), QStringLiteral("it"), QStringLiteral("kk"),
            QStringLiteral("ky"), QStringLiteral("mk"), QStringLiteral("ms"), QStringLiteral("nl"),
            QStringLiteral("pl"), QStringLiteral("pt"), QStringLiteral("ro"), QStringLiteral("ru"),
            QStringLiteral("so"), QStringLiteral("sv"), QStringLiteral("tg"), QStringLiteral("tr"),
            QStringLiteral("uk"), QStringLiteral("vi"),
        };
        return QSet<QString>(list.begin(), list.end());
    }();
    return codes;
}

bool isHanCodePoint(char32_t c)
{
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

} // namespace

LanguageFamily languageFamilyOf(const QString &code)
{
    const QString c = code.trimmed().toLower();
    // Comparing just the start makes "zh_CN" and "zh-CN" match alike, so the separator needs no
    // conversion here.
    if (c.startsWith(QLatin1String("zh")) || c == QLatin1String("chinese"))
        return LanguageFamily::Chinese;
    if (c.startsWith(QLatin1String("ru")) || c == QLatin1String("russian"))
        return LanguageFamily::Russian;
    if (c.startsWith(QLatin1String("en")) || c == QLatin1String("english"))
        return LanguageFamily::English;
    return LanguageFamily::Unknown;
}

QString normalizedLanguageCode(const QString &code)
{
    QString normalized = code.trimmed().toLower();
    normalized.replace(QLatin1Char('_'), QLatin1Char('-'));
    return normalized;
}

bool isChineseLanguageCode(const QString &code)
{
    const QString c = normalizedLanguageCode(code);
    return c == QLatin1String("zh") || c == QLatin1String("zh-cn") || c == QLatin1String("zh-tw")
        || c == QLatin1String("zh-hans") || c == QLatin1String("zh-hant");
}

bool isCjkLanguageCode(const QString &code)
{
    if (isChineseLanguageCode(code))
        return true;
    const QString c = normalizedLanguageCode(code);
    return c == QLatin1String("ja") || c == QLatin1String("ko");
}

namespace CadTranslationDirectionPolicy {

bool isExplicitChineseSelection(QString code)
{
    // A script or region was named: every Chinese code but the bare "zh",
    // plus the regional codes that are not Chinese codes of their own.
    const QString c = normalizedLanguageCode(code);
    if (c == QLatin1String("zh-sg") || c == QLatin1String("zh-hk") || c == QLatin1String("zh-mo"))
        return true;
    return c != QLatin1String("zh") && isChineseLanguageCode(c);
}

bool isLatinOrCyrillicTarget(QString code)
{
    const QString c = normalizedLanguageCode(code);
    // A script suffix decides before the base is looked at: "sr-Latn" passes although "sr" is not
    // in the set.
    if (c.endsWith(QLatin1String("-latn")) || c.endsWith(QLatin1String("-cyrl")))
        return true;
    if (latinOrCyrillicBaseCodes().contains(baseOfNormalized(c)))
        return true;
    return c == QLatin1String("english") || c == QLatin1String("russian");
}

bool isRussianTarget(QString code)
{
    const QString c = normalizedLanguageCode(code);
    // The whole base has to match, so "ru-RU" passes but a longer base that merely begins with
    // "ru" does not.
    return baseOfNormalized(c) == QLatin1String("ru") || c == QLatin1String("russian");
}

bool containsHan(QString text)
{
    const char16_t *p = reinterpret_cast<const char16_t *>(text.constData());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        // The length test comes before p[i + 1] is read, so a high surrogate at the very end stays
        // unpaired; it then lies outside the Han ranges.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            c = QChar::surrogateToUcs4(char16_t(c), p[i + 1]);
            ++i;
        }
        if (isHanCodePoint(c))
            return true;
    }
    return false;
}

bool isExplicitChineseToWestern(QString text, QString sourceLanguage, QString targetLanguage)
{
    // The code tests come first, so the text is scanned just for a matching language pair.
    return isExplicitChineseSelection(sourceLanguage) && isLatinOrCyrillicTarget(targetLanguage)
        && containsHan(text);
}

bool isExplicitChineseToRussian(QString text, QString sourceLanguage, QString targetLanguage)
{
    // Narrower than isExplicitChineseToWestern: a target accepted here also passes
    // isLatinOrCyrillicTarget.
    return isExplicitChineseSelection(sourceLanguage) && isRussianTarget(targetLanguage)
        && containsHan(text);
}

} // namespace CadTranslationDirectionPolicy
