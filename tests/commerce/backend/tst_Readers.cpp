// The shared reply readers, with the number faults they must not have:
// undefined conversions of huge or non-finite numbers, and 64-bit ids
// garbled into exponent notation.

#include "CommerceTests.h"

#include "commerce/backend/CommerceJson.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

using namespace TelvoCommerce;

namespace {

// One JSON value from its text: numbers keep the form Qt gives them.
QJsonValue parsed(const QByteArray &json)
{
    // A JSON document holds an array or object at its top level, so a bare `42` or `"a"` is
    // wrapped in brackets and taken out again. Malformed text leaves the array empty, and first()
    // then gives an undefined value.
    return QJsonDocument::fromJson("[" + json + "]").array().first();
}

} // namespace

// Table-driven checks of the JSON readers: Qt Test runs each `x_data` slot to fill a table, then
// runs `x` once per row. Rows carry JSON as raw bytes, so Qt's own parser decides whether a number
// becomes an integer or a double before the reader sees it. Readers with a default get one that no
// successful row expects (-777, or -1.0), or are tried with both defaults, so that a fallback
// cannot pass for a real reading.
class ReadersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Numbers written as C's %.15g, asked of python3 over the same texts.
    void textOfFractionalNumbersMatchesPrintf()
    {
        // The same text goes to Python and to Qt's parser, so no C++ literal stands between them.
        // Samples cover both notations and the cut at 15 digits: 123456789.123456789 becomes
        // 123456789.123457, and 1e20 becomes 1e+20.
        const QList<QByteArray> numbers{"1.0",  "2.5",   "0.1",   "-0.5", "1e20",  "1.5e-7", "3.141592653589793",
                                        "1e21", "1.25e-5", "100000.5", "123456789.123456789", "1.5e-300",
                                        "-2.5e300", "0.000123"};
        // Prints one result per line in argument order, so line i of the output belongs to
        // numbers[i].
        QStringList script{QStringLiteral("import sys"),
                           QStringLiteral("print('\\n'.join('%.15g' % float(a) for a in sys.argv[1:]))")};
        QStringList args;
        for (const QByteArray &n : numbers)
            args.append(QString::fromLatin1(n));
        const TestSupport::ProcessResult python = TestSupport::runPython(script.join(QLatin1Char('\n')), args);
        QCOMPARE(python.exitCode, 0);
        // Without trimmed() the final newline would add an empty last element and the size check
        // below would fail.
        const QList<QByteArray> expected = python.out.trimmed().split('\n');
        // Must come before the loop, which indexes both lists with the same i.
        QCOMPARE(expected.size(), numbers.size());
        for (qsizetype i = 0; i < numbers.size(); ++i) {
            const QJsonValue value = parsed(numbers[i]);
            // isDouble() holds for integers too, so this catches a text that did not parse as a
            // number, and names it in the failure message.
            QVERIFY2(value.isDouble(), numbers[i].constData());
            QCOMPARE(jsonText(value), QString::fromLatin1(expected[i]));
        }
    }

    void text_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("text");
        // Above 2^53, where a double no longer holds every integer. Through %.15g this id would
        // come out as 1.23456789012346e+17.
        QTest::newRow("64-bit id in full") << QByteArray("123456789012345678") << "123456789012345678";
        QTest::newRow("largest id") << QByteArray("9223372036854775807") << "9223372036854775807";
        QTest::newRow("negative id") << QByteArray("-9223372036854775808") << "-9223372036854775808";
        QTest::newRow("small integer") << QByteArray("42") << "42";
        QTest::newRow("15 digits") << QByteArray("123456789012345") << "123456789012345";
        // Qt holds an integral 1e15 as an integer, so every digit is written.
        QTest::newRow("integral exponent form") << QByteArray("1e15") << "1000000000000000";
        // Ten times the largest qint64, so no integer form is possible and the 15-digit double
        // format applies, rounding ...85477|58 up to ...85478.
        QTest::newRow("beyond 64 bits is a double") << QByteArray("92233720368547758070") << "9.22337203685478e+19";
        // Blanks are removed at the ends; the one between the letters stays.
        QTest::newRow("string trimmed") << QByteArray("\"  a b \"") << "a b";
        QTest::newRow("true") << QByteArray("true") << "true";
        QTest::newRow("false") << QByteArray("false") << "false";
        // Null, arrays and objects have no text form and give an empty string, not their JSON.
        QTest::newRow("null") << QByteArray("null") << "";
        QTest::newRow("array") << QByteArray("[1]") << "";
        QTest::newRow("object") << QByteArray("{\"a\":1}") << "";
    }

    void text()
    {
        QFETCH(QByteArray, json);
        QTEST(jsonText(parsed(json)), "text");
    }

    // Points, cents and counts: exact where exact, rounded half away from
    // zero, and the default for what cannot be held in 64 bits.
    void wholeNumbers_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("expected"); // -777: the default
        QTest::newRow("1e300") << QByteArray("1e300") << qint64(-777);
        QTest::newRow("-1e300") << QByteArray("-1e300") << qint64(-777);
        // 2^63, one more than the largest qint64. As a JSON number it becomes a double, and the
        // largest qint64 converted to double rounds up to that same value, so a range check in
        // doubles has to exclude the bound itself.
        QTest::newRow("text beyond 64 bits") << QByteArray("\"9223372036854775808\"") << qint64(-777);
        QTest::newRow("number beyond 64 bits") << QByteArray("9223372036854775808") << qint64(-777);
        QTest::newRow("text with separator") << QByteArray("\"-1,200\"") << qint64(-1200);
        // Tells the rounding rule apart from half-to-even, which would give 2 and -2 here.
        QTest::newRow("2.5") << QByteArray("2.5") << qint64(3);
        QTest::newRow("-2.5") << QByteArray("-2.5") << qint64(-3);
        QTest::newRow("text 2.5") << QByteArray("\"2.5\"") << qint64(3);
        // 2^53 + 1: passing through a double would turn it into 9007199254740992, so number and
        // text alike must be read as integers first.
        QTest::newRow("above 2^53 exact") << QByteArray("9007199254740993") << qint64(9007199254740993LL);
        QTest::newRow("text above 2^53 exact") << QByteArray("\"9007199254740993\"") << qint64(9007199254740993LL);
        QTest::newRow("largest") << QByteArray("9223372036854775807") << qint64(9223372036854775807LL);
        // Written as a subtraction because C++ applies the minus after reading the literal, and
        // 9223372036854775808 does not fit a signed 64-bit type.
        QTest::newRow("smallest") << QByteArray("-9223372036854775808") << qint64(-9223372036854775807LL - 1);
        // Text conversion to double can accept "nan" and "inf", so a successful conversion is not
        // enough; the result must also be finite.
        QTest::newRow("text nan") << QByteArray("\"nan\"") << qint64(-777);
        QTest::newRow("text inf") << QByteArray("\"inf\"") << qint64(-777);
        QTest::newRow("text 1e400") << QByteArray("\"1e400\"") << qint64(-777);
        QTest::newRow("text word") << QByteArray("\"ten\"") << qint64(-777);
        // A boolean is not a number here: true gives the default, not 1.
        QTest::newRow("boolean") << QByteArray("true") << qint64(-777);
        QTest::newRow("null") << QByteArray("null") << qint64(-777);
        QTest::newRow("text 1,250") << QByteArray("\"1,250\"") << qint64(1250);
        QTest::newRow("12.5") << QByteArray("12.5") << qint64(13);
    }

    void wholeNumbers()
    {
        QFETCH(QByteArray, json);
        QTEST(jsonInteger(parsed(json), -777), "expected");
    }

    void numbers_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<double>("expected");
        QTest::newRow("number") << QByteArray("2.5") << 2.5;
        QTest::newRow("text with separators") << QByteArray("\"1,200\"") << 1200.0;
        QTest::newRow("text with exponent") << QByteArray("\"1.5e3\"") << 1500.0;
        QTest::newRow("text word") << QByteArray("\"abc\"") << -1.0;
        QTest::newRow("text inf") << QByteArray("\"inf\"") << -1.0;
        QTest::newRow("boolean") << QByteArray("true") << -1.0;
        // Empty text counts as unreadable and gives the default rather than 0.
        QTest::newRow("empty text") << QByteArray("\"\"") << -1.0;
    }

    void numbers()
    {
        QFETCH(QByteArray, json);
        QTEST(jsonNumber(parsed(json), -1.0), "expected");
    }

    void firstValue_data()
    {
        QTest::addColumn<QByteArray>("json");
        // Wrapped in an array because a JSON document cannot hold a bare string or number.
        QTest::addColumn<QByteArray>("found"); // as a one-element array
        const QStringList keys{QStringLiteral("token"), QStringLiteral("accessToken")};
        // A blank string does not end the search, but the value that is found comes back
        // untrimmed, as " A ".
        QTest::newRow("blank string skipped") << QByteArray(R"({"token":"  ","accessToken":" A "})") << QByteArray(R"([" A "])");
        QTest::newRow("null skipped") << QByteArray(R"({"token":null,"accessToken":1})") << QByteArray("[1]");
        // Only null and blank strings are passed over in these rows; an empty object counts as
        // present and hides the usable accessToken after it.
        QTest::newRow("first present key decides") << QByteArray(R"({"token":{},"accessToken":"A"})") << QByteArray("[{}]");
        QTest::newRow("nested data") << QByteArray(R"({"data":{"token":"T"}})") << QByteArray(R"(["T"])");
        // QJsonObject walks its keys in sorted order, so "a" comes before "b" whatever the text
        // order. The search goes down into a.x before trying b, although b's token lies less deep.
        QTest::newRow("nested in key order") << QByteArray(R"({"b":{"token":"B"},"a":{"x":{"token":"A"}}})")
                                             << QByteArray(R"(["A"])");
        // This row and the next fix the depth limit: the object under a.b.c.d is still searched,
        // the one under e is not.
        QTest::newRow("four levels down") << QByteArray(R"({"a":{"b":{"c":{"d":{"token":"D"}}}}})") << QByteArray(R"(["D"])");
        QTest::newRow("five levels down") << QByteArray(R"({"a":{"b":{"c":{"d":{"e":{"token":"E"}}}}}})")
                                          << QByteArray("[null]");
        QTest::newRow("arrays not searched") << QByteArray(R"({"a":[{"token":"T"}]})") << QByteArray("[null]");
        QTest::newRow("not an object") << QByteArray(R"([{"token":"T"}])") << QByteArray("[null]");
    }

    void firstValue()
    {
        QFETCH(QByteArray, json);
        // object() of an array document is empty, so the array case is chosen explicitly;
        // otherwise the "not an object" row would test an empty object instead.
        const QJsonValue value = QJsonDocument::fromJson(json).isArray() ? QJsonValue(QJsonDocument::fromJson(json).array())
                                                                        : QJsonValue(QJsonDocument::fromJson(json).object());
        const QJsonValue found = jsonFirstValue(value, {QStringLiteral("token"), QStringLiteral("accessToken")});
        // An undefined value stored in a QJsonArray becomes null, which is why rows where nothing
        // is found expect [null].
        QTEST(QJsonDocument(QJsonArray{found}).toJson(QJsonDocument::Compact), "found");
    }

    void times_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QDateTime>("expected");
        // 2023-11-14T22:13:20Z, the moment the ISO rows below spell out.
        const QDateTime instant = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        QTest::newRow("seconds") << QByteArray("1700000000") << instant;
        QTest::newRow("milliseconds") << QByteArray("1700000000000") << instant;
        QTest::newRow("seconds as text") << QByteArray("\"1700000000\"") << instant;
        QTest::newRow("seconds rounded") << QByteArray("1699999999.5") << instant;
        // The unit is chosen by size: 100000000000 is still seconds (the year 5138), while one
        // more is read as milliseconds (1973).
        QTest::newRow("limit is seconds") << QByteArray("100000000000")
                                          << QDateTime::fromSecsSinceEpoch(100000000000LL, Qt::UTC);
        QTest::newRow("above the limit is milliseconds")
            << QByteArray("100000000001") << QDateTime::fromMSecsSinceEpoch(100000000001LL, Qt::UTC);
        QTest::newRow("ISO with milliseconds") << QByteArray("\"2023-11-14T22:13:20.250Z\"")
                                               << instant.addMSecs(250);
        // 06:13:20 at +08:00 is 22:13:20 UTC on the day before, the same instant.
        QTest::newRow("ISO with offset") << QByteArray("\"2023-11-15T06:13:20+08:00\"") << instant;
        // Text without a zone is local time. The expected value is built with the machine's own
        // zone, so the row holds wherever the test runs.
        QTest::newRow("local time") << QByteArray("\"2024-01-02 03:04:05\"")
                                    << QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::LocalTime).toUTC();
        QTest::newRow("garbage") << QByteArray("\"soon\"") << QDateTime();
        QTest::newRow("empty") << QByteArray("\"\"") << QDateTime();
        QTest::newRow("null") << QByteArray("null") << QDateTime();
        QTest::newRow("1e300") << QByteArray("1e300") << QDateTime();
        // Fits 64 bits as seconds, but multiplying by 1000 for milliseconds would overflow, so the
        // result has to be an invalid time.
        QTest::newRow("seconds that overflow milliseconds") << QByteArray("-9000000000000000000") << QDateTime();
    }

    void times()
    {
        QFETCH(QByteArray, json);
        QFETCH(QDateTime, expected);
        const QDateTime time = jsonTime(parsed(json));
        QCOMPARE(time.isValid(), expected.isValid());
        if (expected.isValid()) {
            QCOMPARE(time, expected);
            // QDateTime equality compares instants, so a local time could pass the line above; the
            // UTC form needs its own check.
            QCOMPARE(time.timeSpec(), Qt::UTC);
        }
    }

    void booleans_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("defaultValue");
        QTest::addColumn<bool>("expected");
        QTest::newRow("Yes") << QByteArray("\"Yes\"") << false << true;
        // "off" is not among the known words. Trying it with both defaults shows that the default
        // comes back, not a fixed answer.
        QTest::newRow("off is unknown") << QByteArray("\"off\"") << true << true;
        QTest::newRow("off is unknown, default false") << QByteArray("\"off\"") << false << false;
        QTest::newRow("DISABLED") << QByteArray("\" DISABLED \"") << true << false;
        QTest::newRow("n") << QByteArray("\"n\"") << true << false;
        QTest::newRow("number 0") << QByteArray("0") << true << false;
        // Any reading through an integer would cut 0.5 to 0 and give false; the number itself is
        // compared with zero.
        QTest::newRow("number 0.5") << QByteArray("0.5") << false << true;
        QTest::newRow("text 1") << QByteArray("\"1\"") << false << true;
        QTest::newRow("false") << QByteArray("false") << true << false;
        QTest::newRow("null") << QByteArray("null") << true << true;
    }

    void booleans()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, defaultValue);
        QTEST(jsonBool(parsed(json), defaultValue), "expected");
    }
};

// The caller owns the test object and needs nothing of its type but QObject, so the class can stay
// in this source file.
std::unique_ptr<QObject> makeReadersTest()
{
    return std::make_unique<ReadersTest>();
}

#include "tst_Readers.moc"
