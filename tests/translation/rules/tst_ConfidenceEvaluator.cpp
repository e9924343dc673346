/*
 * Checks how a translation is scored against its source. The total is a weighted sum of four
 * checks, format codes 0.4, length 0.25, characters and braces 0.2 and known terms 0.15, and each
 * check may add an issue text. The first test covers the sum, the threshold and the order of the
 * issues, and the second calls the four static checks one by one. The remaining tests cover the
 * clamping of the threshold and evaluation from several threads.
 */
#include "RulesTests.h"

#include "translation/rules/ConfidenceEvaluator.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

// These texts repeat the evaluator's own messages word for word, so a change of wording there has
// to be made here too.
const QString kEmpty = QStringLiteral("Translation is empty");
const QString kTerms = QStringLiteral("Some known CAD terms may be untranslated");
const QString kFormat = QStringLiteral("One or more CAD format codes changed");
const QString kUnusual = QStringLiteral("Translation length changed unusually");
const QString kSubstantial = QStringLiteral("Translation length changed substantially");
const QString kInvalid = QStringLiteral("Translation contains invalid characters");
const QString kBraces = QStringLiteral("Translation has unbalanced format braces");
const QString kBelow = QStringLiteral("Score is below configured threshold");

// Gives a text of known length without terms, codes or braces, so that nothing but the length
// check can react to it.
QString repeated(int n, char c = 'x')
{
    return QString(n, QLatin1Char(c));
}

// Travels through the data table as an int and is cast back in checks.
enum class Check { Terminology, Format, Length, Special };

class ConfidenceEvaluatorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void evaluate_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<double>("threshold");
        QTest::addColumn<double>("score");
        QTest::addColumn<QStringList>("issues");

        // A blank translation ends the evaluation early: the score is 0 and the empty issue stands
        // alone, without the threshold issue even though 0 lies below 0.6.
        QTest::newRow("spaces only") << "Section A" << "   " << 0.6 << 0.0 << QStringList{kEmpty};
        QTest::newRow("spaces only, threshold 0") << "Section A" << " \t" << 0.0 << 0.0 << QStringList{kEmpty};
        QTest::newRow("clean") << "SECTION A-A" << "剖面 A-A" << 0.6 << 1.0 << QStringList{};
        // A known term left in English halves the term check, so the total is 1 - 0.15 * 0.5 =
        // 0.925. Case does not matter.
        QTest::newRow("term kept") << "SECTION A-A" << "section A-A" << 0.6 << 0.925 << QStringList{kTerms};
        // L = 0.25, all else 1: 0.4 + 0.15 + 0.0625 + 0.2
        QTest::newRow("length only, badly") << repeated(10) << repeated(31, 'y') << 0.6 << 0.8125
                                            << QStringList{kUnusual};
        // ... and every format code lost: 0.15 + 0.0625 + 0.2
        QTest::newRow("length and codes") << QString("%%c" + repeated(7)) << repeated(31, 'y') << 0.6 << 0.4125
                                          << QStringList{kFormat, kUnusual, kBelow};
        // The score equals the threshold and is not reported: only a score strictly below it is.
        QTest::newRow("threshold 0.8125 is not below") << repeated(10) << repeated(31, 'y') << 0.8125 << 0.8125
                                                       << QStringList{kUnusual};
        QTest::newRow("threshold 1") << "SECTION A-A" << "section A-A" << 1.0 << 0.925
                                     << QStringList{kTerms, kBelow};
        // every check fails: 0.4*0 + 0.15*0.5 + 0.25*0.25 + 0.2*0
        QTest::newRow("all checks in order") << "%%d datum" << "datum datum datum datum datum\x01" << 0.6 << 0.1375
                                             << QStringList{kTerms, kFormat, kUnusual, kInvalid, kBelow};
    }

    void evaluate()
    {
        QFETCH(QString, source);
        QFETCH(QString, translation);
        QFETCH(double, threshold);
        QFETCH(double, score);
        QFETCH(QStringList, issues);
        ConfidenceEvaluator evaluator;
        evaluator.setThreshold(threshold);
        const ConfidenceEvaluation result = evaluator.evaluate(makeEntity("1", source), translation, QString());
        // The weighted sum is not exact in binary, hence the tolerance. Twelve digits are printed
        // so that a small deviation shows in the message.
        QVERIFY2(std::abs(result.score - score) < 1e-9, qPrintable(QString::number(result.score, 'g', 12)));
        QCOMPARE(result.issues, issues);
    }

    void checks_data()
    {
        QTest::addColumn<int>("check");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<double>("score");
        QTest::addColumn<QString>("issue");
        const int t = int(Check::Terminology), f = int(Check::Format), l = int(Check::Length), s = int(Check::Special);

        // Without a known term in the source there is nothing to lose, so even an unchanged text
        // scores 1.
        QTest::newRow("T no terms") << t << "Valve" << "Valve" << 1.0 << QString();
        QTest::newRow("T term translated") << t << "SECTION B" << "剖面 B" << 1.0 << QString();
        QTest::newRow("T term kept, other case") << t << "SECTION B" << "Section B" << 0.5 << kTerms;
        // One of two terms is kept, which costs half of the possible 0.5 and leaves 0.75.
        QTest::newRow("T one of two kept") << t << "datum elevation" << "DATUM 标高" << 0.75 << kTerms;
        // The check bottoms out at 0.5, even when no term was translated.
        QTest::newRow("T every term kept") << t << "datum" << "datum" << 0.5 << kTerms;

        // Only the codes of the source are counted. With none there, the check passes whatever the
        // translation adds.
        QTest::newRow("F no codes") << f << "plain" << "%%c" << 1.0 << QString();
        // The codes may change places, since they are counted and not compared by position.
        QTest::newRow("F kept") << f << "%%c50\\P{\\Farial|b1;X}" << "{\\Farial|b1;Y}\\P%%c50" << 1.0 << QString();
        // One of the two %%c is left, so the score is 1 / 2. A repeated code has to return as
        // often as it occurred.
        QTest::newRow("F twice to once") << f << "%%c10 %%c20" << "%%c10 20" << 0.5 << kFormat;
        // Unlike the terms, codes are compared with their case.
        QTest::newRow("F case differs") << f << "%%C10" << "%%c10" << 0.0 << kFormat;
        QTest::newRow("F extra codes free") << f << "%%d" << "%%d %%p %%p" << 1.0 << QString();
        // The font name belongs to the code, so switching from simsun to simhei loses the source's
        // only code.
        QTest::newRow("F font group") << f << "{\\Fsimsun;A}" << "{\\Fsimhei;A}" << 0.0 << kFormat;

        // These rows sit close to the limits of the length ratio: 3.1 is unusual, 2.1 substantial
        // and 2.0 still fine; at the lower end 0.4 is fine, 0.3 substantial and 0.1 unusual.
        QTest::newRow("L 31 of 10") << l << repeated(10) << repeated(31) << 0.25 << kUnusual;
        QTest::newRow("L 21 of 10") << l << repeated(10) << repeated(21) << 0.65 << kSubstantial;
        QTest::newRow("L 20 of 10") << l << repeated(10) << repeated(20) << 1.0 << QString();
        QTest::newRow("L 4 of 10") << l << repeated(10) << repeated(4) << 1.0 << QString();
        QTest::newRow("L 3 of 10") << l << repeated(10) << repeated(3) << 0.65 << kSubstantial;
        QTest::newRow("L 1 of 10") << l << repeated(10) << repeated(1) << 0.25 << kUnusual;
        // An empty source must not lead to a division by zero. It is rated like the source of one
        // character in the next row, where 4 / 1 is above the upper limit.
        QTest::newRow("L 4 of 0") << l << "" << repeated(4) << 0.25 << kUnusual;
        QTest::newRow("L 4 of 1") << l << "x" << repeated(4) << 0.25 << kUnusual;
        // Both sides are trimmed, giving 20 / 10. Trimming the source alone would give 21 / 10 and
        // a score of 0.65.
        QTest::newRow("L trimmed") << l << QString("  " + repeated(10) + "  ") << QString(" " + repeated(20)) << 1.0 << QString();

        QTest::newRow("S empty") << s << "" << "" << 1.0 << QString();
        // The number of braces is even, but the closing one comes first, so comparing totals would
        // not be enough.
        QTest::newRow("S closing first") << s << "" << "}{" << 0.3 << kBraces;
        QTest::newRow("S never closed") << s << "" << "{a{b}" << 0.3 << kBraces;
        // Tab, carriage return and line feed are control characters too, but they are allowed.
        QTest::newRow("S tab and line breaks") << s << "" << "{a}\tb\r\nc" << 1.0 << QString();
        QTest::newRow("S replacement char") << s << "" << QString(QChar::ReplacementCharacter) << 0.0 << kInvalid;
        QTest::newRow("S control char") << s << "" << QString("a\x1b") << 0.0 << kInvalid;
        // An invalid character settles the result: the score is 0 and not 0.3, and the stray brace
        // is not reported as well.
        QTest::newRow("S invalid before braces") << s << "" << QString("\x07}") << 0.0 << kInvalid;
    }

    void checks()
    {
        QFETCH(int, check);
        QFETCH(QString, source);
        QFETCH(QString, translation);
        QFETCH(double, score);
        QFETCH(QString, issue);
        QStringList issues;
        // Lies outside the range of scores, so a check value that no case handles fails the
        // comparison below.
        double got = -1;
        switch (Check(check)) {
        case Check::Terminology: got = ConfidenceEvaluator::checkTerminology(source, translation, &issues); break;
        case Check::Format: got = ConfidenceEvaluator::checkFormatIntegrity(source, translation, &issues); break;
        case Check::Length: got = ConfidenceEvaluator::checkLengthChange(source, translation, &issues); break;
        case Check::Special: got = ConfidenceEvaluator::checkSpecialChars(translation, &issues); break;
        }
        QVERIFY2(std::abs(got - score) < 1e-9, qPrintable(QString::number(got, 'g', 12)));
        QCOMPARE(issues, issue.isEmpty() ? QStringList() : QStringList{issue});
    }

    void thresholdIsClamped_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("stored");
        QTest::newRow("inside") << 0.75 << 0.75;
        QTest::newRow("above") << 1.5 << 1.0;
        QTest::newRow("below") << -0.2 << 0.0;
        // NaN has no place in the range, so it needs a defined result; it is stored as 0 and not
        // passed on into later comparisons.
        QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << 0.0;
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << 1.0;
    }

    void thresholdIsClamped()
    {
        QFETCH(double, value);
        QFETCH(double, stored);
        ConfidenceEvaluator evaluator;
        // Also pins the default that applies until a threshold is set.
        QCOMPARE(evaluator.getThreshold(), 0.6);
        evaluator.setThreshold(value);
        QCOMPARE(evaluator.getThreshold(), stored);
    }

    // Concurrent first use of the shared term list and pattern.
    void concurrentEvaluation()
    {
        const ConfidenceEvaluator evaluator;
        std::vector<std::thread> threads;
        // Sized before the threads start, so the vector does not reallocate. Each thread writes to
        // its own element, which needs no lock.
        std::vector<double> scores(8, -1);
        for (int i = 0; i < 8; ++i) {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference and has to outlive the threads, which the joins below ensure.
            threads.emplace_back([&, i] {
                double last = 0;
                for (int n = 0; n < 200; ++n)
                    last = evaluator.evaluate(makeEntity("1", "%%c50 SECTION"), "%%c50 section", QString()).score;
                scores[size_t(i)] = last;
            });
        }
        // Joining makes the written scores visible here. It also comes before the checks, because
        // a failing check leaves the function, and destroying a thread that is still joinable
        // would end the program.
        for (std::thread &thread : threads)
            thread.join();
        // The code and the length are kept and only the term stays untranslated: 1 - 0.15 * 0.5.
        for (double score : scores)
            QVERIFY(std::abs(score - 0.925) < 1e-9);
    }
};

} // namespace

// The class is local to this source, so main reaches it through this function alone.
std::unique_ptr<QObject> makeConfidenceEvaluatorTest()
{
    return std::make_unique<ConfidenceEvaluatorTest>();
}

#include "tst_ConfidenceEvaluator.moc"
