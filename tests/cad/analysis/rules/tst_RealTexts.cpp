/*
 * Runs the rule classes over the distinct texts of real drawings, with each text standing as its
 * own translation, and pins what they answer. The first slot parses the drawings into one list of
 * texts and puts them through the protection unit into a second list; the later slots read both
 * lists by the same index and leave them unchanged, which is what lets eight threads share them.
 * One helper folds the answers of all the rule classes into a single line, used for the dump and
 * for the comparison between threads. The last slot leaves the lists aside and checks the
 * command-line program through its JSON output and exit codes.
 */
#include "RulesTests.h"

#include "cad/analysis/CadBilingualTextResolver.h"
#include "cad/analysis/CadIdentifierTests.h"
#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/analysis/CadTechnicalExpressionClassifier.h"
#include "cad/analysis/TranslationQualityRules.h"
#include "cad/dxf/NativeDxfParser.h"
#include "support/TestSupport.h"
#include "translation/client/LanguageCodes.h"
#include "translation/resources/RuleProtectionUnit.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <thread>
#include <vector>

namespace {

// An unchanged translation is what a model returns for a text it would not
// touch: Chinese and Russian texts go to English, the rest to Chinese.
QString targetFor(const QString &text)
{
    // Text with neither script falls to the last branch, so "SCALE" and also a bare "1200" go to
    // zh, while one Cyrillic letter is enough for en.
    return CadTranslationDirectionPolicy::containsHan(text) || text.contains(QRegularExpression(QStringLiteral("\\p{Cyrillic}")))
        ? QStringLiteral("en")
        : QStringLiteral("zh");
}

// The protection unit and the cadtool run both take this file, so they work from the same rules.
QString rulesPath()
{
    return TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-protection.json");
}

// Every verdict of the rules for one text, as one line.
QString verdicts(const QString &text, const QString &protectedText)
{
    // The direction comes from the raw text, because the protected text can be empty.
    const QString to = targetFor(text);
    const auto auto_ = QStringLiteral("auto");
    // Passing the text twice makes it an unchanged translation, for this detector and for the
    // quality rules below.
    const CadMissedTranslationReview missed = CadMissedTranslationDetector::review(text, text, auto_, to);
    const TranslationQualityReview quality = TranslationQualityRules::review(text, text, auto_, to);
    QStringList codes;
    for (const TranslationQualityIssue &issue : quality.issues)
        codes.append(TranslationQualityRules::issueCodeName(issue.code));
    // This call needs the placeholders, so it gets the protected text. Its target is fixed to en,
    // as in the protection run of initTestCase, even where `to` is zh.
    const CadTechnicalExpressionAssessment technical =
        CadTechnicalExpressionClassifier::assess(protectedText, auto_, QStringLiteral("en"));
    const CadBilingualTextResolution resolution = CadBilingualTextResolver::resolve(text, auto_, to);
    // Nine columns, parted by tabs. Lists inside a column are joined with | or a comma, and the
    // three yes/no answers print as 1 or 0.
    return QStringList{to, QString::number(missed.status), missed.untranslatedSourceFragments.join(QLatin1Char('|')),
                       codes.join(QLatin1Char(',')), technical.sourceFragments.join(QLatin1Char('|')),
                       QString::number(resolution.kind),
                       QString::number(CadIdentifierTests::isProtectedStyleIdentifier(text)),
                       QString::number(CadMissedTranslationDetector::isDeterministicEngineeringExpression(text)),
                       QString::number(CadMissedTranslationDetector::isDrawingAuditMetadata(text))}
        .join(QLatin1Char('\t'));
}

} // namespace

// Qt Test runs initTestCase first and runs no other slot if it fails, so the slots below can rely
// on filled lists.
class RealTextsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void disputedVerdicts_data();
    void disputedVerdicts();
    void technicalExpressionsOfProtectedTexts();
    void sameVerdictsFromEightThreads();
    void cadtoolReview();

private:
    QStringList m_texts;            // unique texts of the drawings, in first-seen order
    // Entry i belongs to entry i of m_texts; a text that could not be protected still takes its
    // place here.
    QStringList m_protected;        // as the protection unit leaves them (empty when nothing to translate)
};

void RealTextsTest::initTestCase()
{
    // The macro brings `fixtures`, the directory used below, into scope.
    ZVK_REQUIRE_FIXTURES(fixtures);
    QStringList drawings;
    // Without the Subdirectories flag this stays in the one directory, unlike the library walk
    // below.
    QDirIterator fixtureFiles(fixtures + QStringLiteral("/cad"), {QStringLiteral("*.dxf")}, QDir::Files);
    while (fixtureFiles.hasNext())
        drawings.append(fixtureFiles.next());
    const QString librecad = TestSupport::librecadDataDir();
    if (!librecad.isEmpty()) {
        QDirIterator libraryFiles(librecad + QStringLiteral("/library"), {QStringLiteral("*.dxf")}, QDir::Files,
                                  QDirIterator::Subdirectories);
        while (libraryFiles.hasNext())
            drawings.append(libraryFiles.next());
    }
    // QDirIterator promises no order. Sorting fixes which drawing shows a text first, and with it
    // the indexes, the protection ids and the order of the dump.
    drawings.sort();
    QSet<QString> seen;
    const NativeDxfParser parser;
    for (const QString &drawing : std::as_const(drawings)) {
        const ParseResult result = parser.parse(drawing);
        for (const TextEntity &entity : result.entities) {
            // Trimming only decides whether a text is blank. Uniqueness goes by the untrimmed
            // text, so "GND" and " GND" are two entries.
            if (!entity.text.trimmed().isEmpty() && !seen.contains(entity.text)) {
                seen.insert(entity.text);
                m_texts.append(entity.text);
            }
        }
    }
    // With few or no texts the later loops would pass without having tested much.
    QVERIFY2(m_texts.size() > 100, qPrintable(QStringLiteral("only %1 texts").arg(m_texts.size())));

    const RuleProtectionUnit unit(rulesPath());
    // An empty fingerprint is taken as the sign that the rules did not load; lastError then says
    // why.
    QVERIFY2(!unit.fingerprint().isEmpty(), qPrintable(unit.lastError()));
    QList<ProtectionInput> inputs;
    for (qsizetype i = 0; i < m_texts.size(); ++i)
        inputs.append(ProtectionInput{QString::number(i), m_texts.at(i), QStringLiteral("auto"), QStringLiteral("en")});
    // Outputs are matched to texts by position, not by id, so this needs one output per input in
    // input order. A failed one becomes an empty string instead of being left out, which would
    // shift all later entries.
    for (const ProtectionOutput &output : unit.protectBatch(inputs))
        m_protected.append(output.success ? output.protectedText : QString());

    // ZVK_DUMP_TEXT_VERDICTS=FILE writes every verdict, for checking by hand.
    const QString dump = qEnvironmentVariable("ZVK_DUMP_TEXT_VERDICTS");
    if (!dump.isEmpty()) {
        QFile file(dump);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (qsizetype i = 0; i < m_texts.size(); ++i) {
            QString text = m_texts.at(i);
            // A line break inside a text would split its row in the dump. Just the printed copy is
            // changed; the verdicts come from the original.
            text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
            file.write((text + QLatin1Char('\t') + verdicts(m_texts.at(i), m_protected.at(i)) + QLatin1Char('\n')).toUtf8());
        }
    }
}

void RealTextsTest::disputedVerdicts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("status");   // of the unchanged translation, source auto

    // Texts of the drawings on which a drafter would argue with the rules'
    // verdict on an unchanged translation (1: may stay, 2: should have been
    // translated). The rows pin what the rules say.
    // Translated by the rules, kept by a drafter:
    QTest::newRow("relay contact NO beside NC and COM") << QStringLiteral("NO") << 2;
    QTest::newRow("company names") << QStringLiteral("KONSEXPERT\\~&\\~RIBBONSOFT") << 2;
    QTest::newRow("designer initials placeholder") << QStringLiteral("DDil") << 2;
    QTest::newRow("GOST sheet letter") << QStringLiteral("а") << 2;
    QTest::newRow("GD&T frame in the gdt font") << QStringLiteral("{\\Fgdt;r}%%v1%%v2%%v%%v%%v^J10") << 2;
    // Kept by the rules, translated by a drafter:
    QTest::newRow("title block SCALE (SCALE: is translated)") << QStringLiteral("SCALE") << 1;
    QTest::newRow("title block YOUR NAME") << QStringLiteral("YOUR NAME") << 1;
    QTest::newRow("title block TODAY'S DATE") << QStringLiteral("TODAY'S DATE") << 1;
    QTest::newRow("title block DWG TITLE") << QStringLiteral("DWG TITLE") << 1;
    QTest::newRow("Esperanto word ETIKEDO") << QStringLiteral("ETIKEDO") << 1;
    QTest::newRow("Esperanto word ATRIBUTO (ATTRIBUTE is translated)") << QStringLiteral("ATRIBUTO") << 1;
    // Agreed, for contrast:
    QTest::newRow("SCALE:") << QStringLiteral("SCALE:") << 2;
    QTest::newRow("ATTRIBUTE") << QStringLiteral("ATTRIBUTE") << 2;
    QTest::newRow("GND") << QStringLiteral("GND") << 1;
    QTest::newRow("block name") << QStringLiteral("V-COFFEETABLE") << 1;
    QTest::newRow("Chinese room name") << QStringLiteral("天正单行文字输入") << 2;
}

void RealTextsTest::disputedVerdicts()
{
    QFETCH(QString, text);
    QFETCH(int, status);
    // A row is worth pinning while some drawing contains its text, so a changed set of drawings
    // shows up here and not as a puzzling status.
    QVERIFY2(m_texts.contains(text), "the text no longer comes out of the drawings");
    QCOMPARE(CadMissedTranslationDetector::review(text, text, QStringLiteral("auto"), targetFor(text)).status, status);
}

void RealTextsTest::technicalExpressionsOfProtectedTexts()
{
    // Only Chinese texts with protected spans qualify.
    int detected = 0;
    for (qsizetype i = 0; i < m_texts.size(); ++i) {
        // The arguments match those in verdicts(), so this looks at the same answers as the
        // technical column there.
        const CadTechnicalExpressionAssessment assessment = CadTechnicalExpressionClassifier::assess(
            m_protected.at(i), QStringLiteral("auto"), QStringLiteral("en"));
        if (!assessment.detected)
            continue;
        ++detected;
        // Detection rests on a placeholder in the protected text and on Han in the original; the
        // two checks hold the classifier to both.
        QVERIFY(m_protected.at(i).contains(QLatin1String("__ZVK_P")));
        QVERIFY(CadTranslationDirectionPolicy::containsHan(m_texts.at(i)));
        // Only the first character is looked up. Removing a token joins the runs beside it, so
        // 钢筋__ZVK_P0__钢筋 gives the fragment 钢筋钢筋, which need not occur in the original as a whole.
        for (const QString &fragment : assessment.sourceFragments)
            QVERIFY2(m_texts.at(i).contains(fragment.left(1)), qPrintable(fragment));
    }
    // If nothing were detected, the loop would have checked nothing.
    QVERIFY(detected >= 1);
}

void RealTextsTest::sameVerdictsFromEightThreads()
{
    // The reference is computed on this thread before any other starts.
    QStringList expected;
    for (qsizetype i = 0; i < m_texts.size(); ++i)
        expected.append(verdicts(m_texts.at(i), m_protected.at(i)));

    // All eight lists exist before the first thread runs, so the vector does not move them and
    // each thread can hold a reference to its own.
    std::vector<QStringList> results(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([this, t, &results] {
            // Each thread walks the texts from another starting point.
            const qsizetype n = m_texts.size();
            QStringList &out = results[size_t(t)];
            out.resize(n);
            for (qsizetype k = 0; k < n; ++k) {
                // With 400 texts, thread 3 starts at 3 * 400 / 8 = 150 and wraps to 0 at k = 250.
                // Each index is met once, and the threads are mostly busy with different texts at
                // any moment.
                const qsizetype i = (k + t * n / 8) % n;
                // Results are stored by text index, not in the order of the walk, so the lists
                // compare directly with `expected`.
                out[i] = verdicts(m_texts.at(i), m_protected.at(i));
            }
        });
    }
    // Joining comes before the comparison: the lists must be complete, and a failed QCOMPARE
    // returns at once, which would destroy running threads and end the process.
    for (std::thread &thread : threads)
        thread.join();
    for (const QStringList &result : results)
        QCOMPARE(result, expected);
}

void RealTextsTest::cadtoolReview()
{
    const QString cadtool = TestSupport::binDir() + QStringLiteral("/cadtool");
    // Four input lines, one of them blank, must give three result lines.
    const QByteArray input =
        "{\"source\": \"配电箱 总开关\", \"translated\": \"Distribution box 总开关\"}\n"
        "\n"
        "{\"source\": \"钢筋 %%13212@200\", \"translated\": \"Rebar 12@200Rebar 12@200Rebar 12@200\"}\n"
        "{\"source\": \"AHU-1\", \"translated\": \"\"}\n";
    const TestSupport::ProcessResult run = TestSupport::run(
        cadtool, {QStringLiteral("review"), QStringLiteral("--rules"), rulesPath(), QStringLiteral("--from"),
                  QStringLiteral("zh"), QStringLiteral("--to"), QStringLiteral("en")},
        input);
    // The exit code stays 0 although the third text has a blocking issue; findings are reported in
    // the JSON, not by the exit code.
    QCOMPARE(run.exitCode, 0);
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    // QJsonObject returns its keys sorted, so this list has to be alphabetical. Comparing whole
    // lists also catches an added key.
    const QStringList keys{QStringLiteral("hasBlockingIssue"), QStringLiteral("issues"),
                           QStringLiteral("missedTranslation"), QStringLiteral("needsRetry"),
                           QStringLiteral("technicalExpression"), QStringLiteral("text")};
    QList<QJsonObject> objects;
    for (const QByteArray &line : lines) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        QCOMPARE(object.keys(), keys);
        objects.append(object);
    }
    // The translation still holds 总开关, which counts as missed without raising a quality issue.
    QCOMPARE(objects[0].value(QLatin1String("missedTranslation")).toBool(), true);
    QCOMPARE(objects[0].value(QLatin1String("technicalExpression")).toBool(), false);
    QCOMPARE(objects[0].value(QLatin1String("issues")).toArray().size(), 0);

    // The three copies come back as one. The repetition is still listed as an issue, yet no retry
    // is asked for.
    QCOMPARE(objects[1].value(QLatin1String("text")).toString(), QStringLiteral("Rebar 12@200"));
    QCOMPARE(objects[1].value(QLatin1String("technicalExpression")).toBool(), true);
    const QJsonObject repeated = objects[1].value(QLatin1String("issues")).toArray().first().toObject();
    QCOMPARE(repeated.keys(), (QStringList{QStringLiteral("blocking"), QStringLiteral("code"),
                                            QStringLiteral("message"), QStringLiteral("retry")}));
    QCOMPARE(repeated.value(QLatin1String("code")).toString(), QStringLiteral("exact_repeated_output"));
    QCOMPARE(objects[1].value(QLatin1String("needsRetry")).toBool(), false);

    // An empty translation blocks under its own code and does not count as a missed one.
    QCOMPARE(objects[2].value(QLatin1String("hasBlockingIssue")).toBool(), true);
    QCOMPARE(objects[2].value(QLatin1String("issues")).toArray().first().toObject().value(QLatin1String("code")).toString(),
             QStringLiteral("empty_translation"));
    QCOMPARE(objects[2].value(QLatin1String("missedTranslation")).toBool(), false);

    // A source that is a number is bad input: exit code 1, with the line named counting from 1.
    // Leaving out the languages, as in the run after it, gives 2.
    const TestSupport::ProcessResult bad = TestSupport::run(
        cadtool, {QStringLiteral("review"), QStringLiteral("--from"), QStringLiteral("zh"), QStringLiteral("--to"),
                  QStringLiteral("en")},
        "{\"source\": 1}\n");
    QCOMPARE(bad.exitCode, 1);
    QVERIFY(bad.err.contains("line 1"));
    const TestSupport::ProcessResult missing = TestSupport::run(cadtool, {QStringLiteral("review")}, "");
    QCOMPARE(missing.exitCode, 2);
}

std::unique_ptr<QObject> makeRealTextsTest()
{
    // The class is visible in this file alone, so callers own it as a plain QObject, whose virtual
    // destructor makes deleting it through that type correct.
    return std::make_unique<RealTextsTest>();
}

#include "tst_RealTexts.moc"
