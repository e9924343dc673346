/*
 * Checks the text helpers for strings read from drawings: crop size, UTF-8 decoding, digit
 * folding, the dimension and identifier tests, and the repair of misread CAD symbols. Inputs are
 * mostly raw bytes in QByteArray rows, turned into std::string by bytes(), passed to one helper
 * and compared with the expected bytes, code points or bool. No slot keeps state for another.
 * Accepted and rejected rows often stand side by side to fix where a rule stops.
 */
#include "OcrTests.h"

#include "pdf/ocr/engines/DimensionText.h"
#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/engines/Utf8_p.h"

#include <QTest>

using namespace plexa::ocr;

namespace {

// Test rows hold raw bytes; QByteArray keeps them exact.
std::string bytes(const QByteArray &b) { return std::string(b.constData(), std::size_t(b.size())); }

// QtTest finds the private slots through the meta-object and takes the rows for a slot from the
// one named alike plus _data, so such a pair must be renamed together.
class DimensionTextTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cropUsability()
    {
        // Three bytes per pixel: sides of 2 and 3 need 18 bytes, so removing one leaves 17 and the
        // crop stops being usable.
        TextCrop crop{std::vector<std::uint8_t>(2 * 3 * 3), 2, 3};
        QVERIFY(crop.usable());
        crop.pixels.pop_back();
        QVERIFY(!crop.usable());
        QVERIFY(!(TextCrop{std::vector<std::uint8_t>(30), 0, 3}.usable()));
        QVERIFY(!(TextCrop{std::vector<std::uint8_t>(30), 3, 0}.usable()));
        QVERIFY(!(TextCrop{std::vector<std::uint8_t>(30), -1, -1}.usable()));
        // A product of the sides beyond 32 bits must not wrap into "usable".
        QVERIFY(!(TextCrop{std::vector<std::uint8_t>(30), 0x7FFFFFFF, 0x7FFFFFFF}.usable()));
    }

    void decoder_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<uint>>("codePoints");
        QTest::newRow("ascii") << QByteArray("aZ") << QList<uint>{'a', 'Z'};
        QTest::newRow("two three four") << QByteArray("\xC3\x97\xE6\x8A\x80\xF0\x9F\x98\x80")
                                        << QList<uint>{0xD7, 0x6280, 0x1F600};
        // The literal is split because a hex escape takes every hex digit that follows it, and b
        // is one; the same goes for the c in the next row.
        QTest::newRow("stray continuation") << QByteArray("a\x80" "b") << QList<uint>{'a', 'b'};
        QTest::newRow("F8..FF dropped") << QByteArray("\xF8\xFF" "c") << QList<uint>{'c'};
        QTest::newRow("truncated tail stops") << QByteArray("ab\xE6\x8A") << QList<uint>{'a', 'b'};
        // The lead claims three bytes: 'x' and 'y' go with it, 'z' stays.
        QTest::newRow("broken sequence skipped whole") << QByteArray("\xE6xyz") << QList<uint>{'z'};
        QTest::newRow("overlong passes") << QByteArray("\xC0\xAF") << QList<uint>{'/'};
    }

    void decoder()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<uint>, codePoints);
        const std::vector<std::uint32_t> got = detail::decode_utf8(bytes(input));
        QCOMPARE(QList<uint>(got.begin(), got.end()), codePoints);
        // Rows that lose bytes in decoding could not give their input back, so the round trip uses
        // this well-formed row with two, three and four byte sequences.
        if (QByteArray(QTest::currentDataTag()) == "two three four")
            QCOMPARE(detail::encode_utf8(got), bytes(input));
    }

    void digits_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("full-width decimal") << QByteArray("１２．５") << QByteArray("12.5");
        QTest::newRow("full-width minus") << QByteArray("－３") << QByteArray("-3");
        QTest::newRow("full-width plus") << QByteArray("＋９") << QByteArray("+9");
        QTest::newRow("ascii unchanged") << QByteArray("M12 x 30") << QByteArray("M12 x 30");
        QTest::newRow("cjk kept") << QByteArray("技术１") << QByteArray("技术1");
        // Bytes the decoder drops vanish from the result too, even when no full-width digit needs
        // changing.
        QTest::newRow("lone continuation dropped") << QByteArray("1\x80" "2") << QByteArray("12");
        QTest::newRow("truncated tail") << QByteArray("ab\xE6\x8A") << QByteArray("ab");
    }

    void digits()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(normalize_digits(bytes(input))), expected);
    }

    void dimension_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("valid");
        QTest::newRow("times") << QByteArray("2×12") << true;
        // The two cases of the stroked o differ: small ø counts as a dimension character, capital
        // Ø does not, and neither does the Φ further down.
        QTest::newRow("capital O stroke") << QByteArray("Ø12") << false;
        QTest::newRow("small o stroke") << QByteArray("ø12") << true;
        QTest::newRow("degree") << QByteArray("45°") << true;
        QTest::newRow("plus minus") << QByteArray("±0.1") << true;
        QTest::newRow("spaced x") << QByteArray("12 x 30") << true;
        QTest::newRow("tab and star") << QByteArray("4\t*+-.X") << true;
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("letter") << QByteArray("12a") << false;
        QTest::newRow("phi") << QByteArray("Φ12") << false;
        // decode_utf8 drops a stray 0x80, which would leave a plain 12; the row demands that the
        // lost byte still makes the text invalid.
        QTest::newRow("invalid byte") << QByteArray("12\x80") << false;
        QTest::newRow("only invalid bytes") << QByteArray("\xFF") << false;
        QTest::newRow("full-width digit") << QByteArray("１") << false;
    }

    void dimension()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, valid);
        QCOMPARE(validate_dimension_text(bytes(input)), valid);
    }

    // This helper filters instead of rejecting: L, = and Ø are dropped, and what stays keeps its
    // order.
    void keepDimensionCharacters()
    {
        QCOMPARE(QByteArray::fromStdString(detail::keep_dimension_code_points(bytes("L=12×Ø5°"))),
                 QByteArray("12×5°"));
    }

    void identifier_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("compact");
        QTest::newRow("part code") << QByteArray("M12-30A") << true;
        QTest::newRow("too short") << QByteArray("M12") << false;
        QTest::newRow("no digit") << QByteArray("AB-CD-EF") << false;
        QTest::newRow("two spaces") << QByteArray("A1 B2-3 4") << false;
        QTest::newRow("one space") << QByteArray("ZX-2024 015") << true;
        QTest::newRow("no separator") << QByteArray("M1230A") << false;
        QTest::newRow("one digit") << QByteArray("ABCDE-1") << false;
        QTest::newRow("non-ascii") << QByteArray("M12-30A×") << false;
        QTest::newRow("other ascii") << QByteArray("M12-30A#") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // Three letters and digits among many separators fail, while the six in the next row pass,
        // so separators do not make up for missing letters and digits.
        QTest::newRow("all separators") << QByteArray("a1_2:+$-/*.()") << false;
        QTest::newRow("separators and six") << QByteArray("ab12_:+$-/*.()cd") << true;
    }

    void identifier()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, compact);
        QCOMPARE(is_compact_engineering_identifier(bytes(input)), compact);
    }

    void cadSymbols_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // Without both an ASCII letter and a * the text comes back as it was, so 2*$10 and M2×$10
        // keep their $.
        QTest::newRow("no letter") << QByteArray("2*$10") << QByteArray("2*$10");
        QTest::newRow("no star") << QByteArray("M2×$10") << QByteArray("M2×$10");
        QTest::newRow("diameter") << QByteArray("A2*$10") << QByteArray("A2*Φ10");
        QTest::newRow("plus diameter") << QByteArray("A2*+10") << QByteArray("A2*Φ10");
        // A P or q right after the digits that follow a * is taken as a misread 0, so 10P becomes
        // 100. With no digits between, as in A*P, it stays.
        QTest::newRow("misread zero") << QByteArray("A4*10P") << QByteArray("A4*100");
        QTest::newRow("misread zero q") << QByteArray("A4*10q") << QByteArray("A4*100");
        // The non-ASCII run (a misread '×') becomes '*', then '$' before a digit 'Φ'.
        QTest::newRow("misread times") << QByteArray("A*M2×$10") << QByteArray("A*M2*Φ10");
        // Each × is two bytes but turns into a single *, so the run is replaced whole. After that,
        // +3 and $5 follow a * and get their Φ.
        QTest::newRow("two misread times") << QByteArray("A*2×+3 4×$5")
                                            << QByteArray("A*2*Φ3 4*Φ5");
        QTest::newRow("non-ascii letter only") << QByteArray("é*$1") << QByteArray("é*$1");
        QTest::newRow("sign without digit") << QByteArray("A*$x") << QByteArray("A*$x");
        QTest::newRow("p not after star digits") << QByteArray("A*P") << QByteArray("A*P");
    }

    void cadSymbols()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(normalize_cad_dimension_symbols(bytes(input))), expected);
    }
};

} // namespace

std::unique_ptr<QObject> makeDimensionTextTest()
{
    return std::make_unique<DimensionTextTest>();
}

#include "tst_DimensionText.moc"
