/*
 * Pins how language codes and texts are classified: cleaning up a code, telling Chinese, CJK,
 * Latin or Cyrillic and Russian codes apart, finding Han characters, and combining these into
 * direction checks. Most tests are tables, where a _data slot supplies the rows and the slot of
 * the same name runs once per row. The last test reads the source tree instead and makes sure that
 * three of the helpers are defined in a single file. No state passes from one test to another.
 */
#include "ClientCoreTests.h"

#include "support/TestSupport.h"
#include "translation/client/LanguageCodes.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QTest>

using namespace CadTranslationDirectionPolicy;

namespace {

class LanguageCodesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalizedCode_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        // Three changes at once: lower case, underscore to hyphen, and the trailing blank removed.
        QTest::newRow("underscore and blank") << QStringLiteral("ZH_Hans ") << QStringLiteral("zh-hans");
        QTest::newRow("plain") << QStringLiteral("EN") << QStringLiteral("en");
        QTest::newRow("empty") << QString() << QString();
    }
    void normalizedCode()
    {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        QCOMPARE(normalizedLanguageCode(code), expected);
    }

    // The three answers are independent. Bare zh is Chinese but not an explicit choice, while
    // zh-SG is an explicit choice but not in the Chinese set, so one check can't stand in for
    // another.
    void codeClasses_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("chinese");
        QTest::addColumn<bool>("cjk");
        QTest::addColumn<bool>("explicitChinese");
        QTest::newRow("zh-Hans") << QStringLiteral("zh-Hans") << true << true << true;
        QTest::newRow("ZH_HANS") << QStringLiteral("ZH_HANS") << true << true << true;
        QTest::newRow("blanks") << QStringLiteral("  zh-hans ") << true << true << true;
        QTest::newRow("zh-Hant") << QStringLiteral("zh-Hant") << true << true << true;
        QTest::newRow("zh_CN") << QStringLiteral("zh_CN") << true << true << true;
        QTest::newRow("zh-TW") << QStringLiteral("zh-TW") << true << true << true;
        QTest::newRow("bare zh") << QStringLiteral("zh") << true << true << false;
        // Codes are matched whole, not by prefix: adding a region to the accepted zh-Hans makes
        // all three answers false.
        QTest::newRow("zh-Hans-CN") << QStringLiteral("zh-Hans-CN") << false << false << false;
        QTest::newRow("zh-SG") << QStringLiteral("zh-SG") << false << false << true;
        QTest::newRow("zh-HK") << QStringLiteral("zh-HK") << false << false << true;
        QTest::newRow("zh-MO") << QStringLiteral("zh-MO") << false << false << true;
        // Upper case on purpose, so the CJK check has to ignore case as well.
        QTest::newRow("ja") << QStringLiteral("JA") << false << true << false;
        QTest::newRow("ko") << QStringLiteral("ko") << false << true << false;
        // The bare ko is CJK, but the form with a region is not.
        QTest::newRow("ko-KR") << QStringLiteral("ko-KR") << false << false << false;
        QTest::newRow("en") << QStringLiteral("en") << false << false << false;
        QTest::newRow("empty") << QString() << false << false << false;
    }
    void codeClasses()
    {
        QFETCH(QString, code);
        QFETCH(bool, chinese);
        QFETCH(bool, cjk);
        QFETCH(bool, explicitChinese);
        QCOMPARE(isChineseLanguageCode(code), chinese);
        QCOMPARE(isCjkLanguageCode(code), cjk);
        QCOMPARE(isExplicitChineseSelection(code), explicitChinese);
    }

    void targets_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("latinOrCyrillic");
        QTest::addColumn<bool>("russian");
        QTest::newRow("pt-BR") << QStringLiteral("pt-BR") << true << false;
        // Unlike the CJK check, this one accepts a region after the language, in any case and with
        // an underscore.
        QTest::newRow("EN_us") << QStringLiteral("EN_us") << true << false;
        // The script part decides here: sr-Latn is accepted, while bare sr further down is not.
        QTest::newRow("sr-Latn") << QStringLiteral("sr-Latn") << true << false;
        QTest::newRow("uz-Cyrl") << QStringLiteral("uz-Cyrl") << true << false;
        QTest::newRow("English") << QStringLiteral("English") << true << false;
        QTest::newRow("fil") << QStringLiteral("fil") << true << false;
        QTest::newRow("ru") << QStringLiteral("ru") << true << true;
        QTest::newRow("ru-RU") << QStringLiteral("ru-RU") << true << true;
        // The leading blank and the capital letter must not matter, and the language name counts
        // like the code.
        QTest::newRow("russian") << QStringLiteral(" Russian") << true << true;
        QTest::newRow("sr") << QStringLiteral("sr") << false << false;
        QTest::newRow("ja") << QStringLiteral("ja") << false << false;
        QTest::newRow("ar") << QStringLiteral("ar") << false << false;
        QTest::newRow("empty") << QString() << false << false;
    }
    void targets()
    {
        QFETCH(QString, code);
        QFETCH(bool, latinOrCyrillic);
        QFETCH(bool, russian);
        QCOMPARE(isLatinOrCyrillicTarget(code), latinOrCyrillic);
        QCOMPARE(isRussianTarget(code), russian);
    }

    void han_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("han");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("latin") << QStringLiteral("PUMP 2") << false;
        QTest::newRow("unified") << QStringLiteral("DN50 阀门") << true;
        // U+3400 is the first character of the Extension A block, and U+F900 in the next row is
        // the first of the compatibility ideographs, so both rows test a lower edge.
        QTest::newRow("extension A") << QString(QChar(0x3400)) << true;
        QTest::newRow("compatibility") << QString(QChar(0xF900)) << true;
        // QString stores U+20000 as two surrogate units, and neither counts as Han. A text made up
        // only of such characters is therefore reported as having none.
        QTest::newRow("supplementary plane only") << QString::fromUcs4(U"\U00020000") << false;
        // Japanese text without kanji is not Han, even though ja is a CJK code.
        QTest::newRow("kana") << QStringLiteral("ポンプ") << false;
    }
    void han()
    {
        QFETCH(QString, text);
        QFETCH(bool, han);
        QCOMPARE(containsHan(text), han);
    }

    // A direction needs three things together: an explicit Chinese source, a fitting target and
    // Han in the text. The last four rows each break one of them.
    void directions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("western");
        QTest::addColumn<bool>("russian");
        QTest::newRow("zh-Hans to en") << QStringLiteral("给水泵") << QStringLiteral("zh-Hans") << QStringLiteral("en") << true << false;
        // Russian also counts as western, so both answers are true here, while en gives only the
        // first.
        QTest::newRow("zh-Hans to ru") << QStringLiteral("给水泵") << QStringLiteral("zh-Hans") << QStringLiteral("ru") << true << true;
        // Bare zh is not an explicit selection, as in codeClasses, so the direction fails although
        // text and target fit.
        QTest::newRow("bare zh source") << QStringLiteral("给水泵") << QStringLiteral("zh") << QStringLiteral("ru") << false << false;
        QTest::newRow("target ja") << QStringLiteral("给水泵") << QStringLiteral("zh-Hans") << QStringLiteral("ja") << false << false;
        QTest::newRow("no Han") << QStringLiteral("PUMP") << QStringLiteral("zh-Hans") << QStringLiteral("ru") << false << false;
        QTest::newRow("empty text") << QString() << QStringLiteral("zh-Hans") << QStringLiteral("en") << false << false;
    }
    void directions()
    {
        QFETCH(QString, text);
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, western);
        QFETCH(bool, russian);
        QCOMPARE(isExplicitChineseToWestern(text, source, target), western);
        QCOMPARE(isExplicitChineseToRussian(text, source, target), russian);
    }

    // Both missed-translation reviews tell the families apart by this one helper.
    void families_data()
    {
        QTest::addColumn<QString>("code");
        // Holds the enum value as an int, and families() casts it back before comparing.
        QTest::addColumn<int>("family");
        QTest::newRow("zh-Hans") << QStringLiteral("zh-Hans") << int(LanguageFamily::Chinese);
        QTest::newRow("name, any case") << QStringLiteral(" Chinese ") << int(LanguageFamily::Chinese);
        QTest::newRow("RU") << QStringLiteral("RU") << int(LanguageFamily::Russian);
        QTest::newRow("russian") << QStringLiteral("russian") << int(LanguageFamily::Russian);
        QTest::newRow("en-US") << QStringLiteral("en-US") << int(LanguageFamily::English);
        QTest::newRow("english") << QStringLiteral("english") << int(LanguageFamily::English);
        QTest::newRow("ja") << QStringLiteral("ja") << int(LanguageFamily::Unknown);
        // auto names no language, so it falls into Unknown together with the empty code and
        // languages outside the three families.
        QTest::newRow("auto") << QStringLiteral("auto") << int(LanguageFamily::Unknown);
        QTest::newRow("empty") << QString() << int(LanguageFamily::Unknown);
    }
    void families()
    {
        QFETCH(QString, code);
        QFETCH(int, family);
        QCOMPARE(languageFamilyOf(code), LanguageFamily(family));
    }

    // Chinese and CJK codes are known in one place; a second definition of
    // these helpers elsewhere in the code would drift apart from them.
    void helpersAreTheOnlyDefinitions()
    {
        const QString home = QStringLiteral("src/translation/client/LanguageCodes.cpp");
        // Matches a return type, one of the three names, a parameter list and an opening brace.
        // "bool isCjkLanguageCode(const QString &code) {" matches, but the same text ending in ";"
        // is a declaration and does not, nor does a call, which has no return type in front.
        const QRegularExpression definition(
            QStringLiteral(R"(\b(?:QString|bool)\s+(?:normalizedLanguageCode|isChineseLanguageCode|isCjkLanguageCode)\s*\([^;{]*\)\s*\{)"));
        QStringList offenders;
        int definitions = 0;
        // Scans these two trees only, so helpers written under tests are not looked at.
        for (const QString &root : {QStringLiteral("src"), QStringLiteral("tools")}) {
            QDirIterator it(TestSupport::sourceDir() + QLatin1Char('/') + root,
                            {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                // Cuts off the source directory and the slash after it, so /a/src/x.h under /a
                // becomes src/x.h and can be compared with home.
                const QString relative = path.mid(TestSupport::sourceDir().size() + 1);
                const QString source = QString::fromUtf8(TestSupport::readFile(path));
                int found = 0;
                // match.next() in the loop header moves past each match. Without it hasNext()
                // would stay true and the loop would never end.
                for (QRegularExpressionMatchIterator match = definition.globalMatch(source); match.hasNext(); match.next())
                    ++found;
                // Matches in the home file are counted, not reported. Any other file with a match
                // is listed once, however many it has.
                if (relative == home) {
                    definitions += found;
                    continue;
                }
                if (found > 0)
                    offenders << relative;
            }
        }
        // One definition for each of the three names. It also keeps the test from passing when the
        // scan finds no files or the pattern no longer fits the code, since the count would then
        // be 0. Adding a name to the pattern means raising this number.
        QCOMPARE(definitions, 3);
        // On failure the message lists the files that hold a second definition.
        QVERIFY2(offenders.isEmpty(), qPrintable(offenders.join(QLatin1String(", "))));
    }
};

} // namespace

// Gives the caller ownership of a new test object, typed as QObject because the class is not
// visible outside this file.
std::unique_ptr<QObject> makeLanguageCodesTest()
{
    return std::make_unique<LanguageCodesTest>();
}

#include "tst_LanguageCodes.moc"
