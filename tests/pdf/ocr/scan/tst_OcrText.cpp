/*
 * Pins the behaviour of the OCR text helpers with small literal inputs: role classification, white
 * space and token splitting, match keys, three UTF-8 decoders, and repairs of punctuation, stray
 * letters, unit numbers and dates. Most checks come in pairs, where a slot ending in _data fills a
 * table and Qt Test runs the slot of the same name once for each row. Rows carry raw bytes as
 * QByteArray and are turned into std::string just before the call, so malformed UTF-8 and control
 * bytes reach the helpers unchanged. Many rows sit in pairs on either side of a rule, so a change
 * to a limit shows up as one named row failing. The rows are independent of each other, and the
 * locale test puts back the process locale it changes.
 */
#include "ScanTests.h"

#include "pdf/ocr/engines/TesseractOcr_p.h"
#include "pdf/ocr/engines/Utf8_p.h"
#include "pdf/ocr/scan/OcrText.h"

#include <QTest>

#include <clocale>

using namespace plexa::scan_pdf;

// Table cells are stored by meta type, so the enum needs this before addColumn and QFETCH use it.
// The macro specialises a Qt template and therefore has to stand outside every namespace.
Q_DECLARE_METATYPE(plexa::scan_pdf::OcrTextRole)

namespace {

// The explicit length keeps zero bytes and malformed sequences; building the string from
// constData() alone would stop at the first zero byte.
std::string bytes(const QByteArray &b) { return std::string(b.constData(), std::size_t(b.size())); }
QByteArray qbytes(const std::string &s) { return QByteArray(s.data(), qsizetype(s.size())); }

class OcrTextTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roles_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<OcrTextRole>("role");
        // Text that holds neither a letter nor a digit gives nothing to judge and is expected to
        // be uncertain, whether it is empty, blank or punctuation.
        QTest::newRow("empty") << QByteArray() << OcrTextRole::uncertain;
        QTest::newRow("spaces and tabs") << QByteArray(" \t  \t") << OcrTextRole::uncertain;
        QTest::newRow("brackets only") << QByteArray("()") << OcrTextRole::uncertain;
        QTest::newRow("dashes") << QByteArray("--") << OcrTextRole::uncertain;
        QTest::newRow("chinese") << QByteArray("螺栓 M12") << OcrTextRole::natural;
        QTest::newRow("e-mail") << QByteArray("sales@acme.example") << OcrTextRole::immutable;
        QTest::newRow("at without later dot") << QByteArray("a.b@c") << OcrTextRole::natural;
        QTest::newRow("www lower") << QByteArray("www.acme.test") << OcrTextRole::immutable;
        QTest::newRow("https") << QByteArray("https://acme.test/x") << OcrTextRole::immutable;
        QTest::newRow("company") << QByteArray("ACME Ltd") << OcrTextRole::immutable;
        // The full stop stays on the last token, so "LTD." does not match the suffix "LTD" and the
        // line stays natural. companyAndLabel() pins the same rule on the token level.
        QTest::newRow("company with dot") << QByteArray("ACME LTD.") << OcrTextRole::natural;
        // A company suffix counts only with a name in front of it, so a lone "GmbH" is treated as
        // ordinary text.
        QTest::newRow("company alone") << QByteArray("GmbH") << OcrTextRole::natural;
        QTest::newRow("labelled number") << QByteArray("DWG NO. 12345") << OcrTextRole::immutable;
        QTest::newRow("labelled num colon") << QByteArray("REF NUM: 17") << OcrTextRole::immutable;
        // "Drawing" is not in capitals, so the labelled-number rule that makes "DWG NO. 12345"
        // immutable does not apply. What remains is a line with words and a number, hence mixed.
        QTest::newRow("long label") << QByteArray("Drawing No. 12345") << OcrTextRole::mixed;
        QTest::newRow("thread") << QByteArray("M10x1.5") << OcrTextRole::immutable;
        QTest::newRow("see note") << QByteArray("SEE NOTE 3") << OcrTextRole::mixed;
        QTest::newRow("general notes") << QByteArray("GENERAL NOTES") << OcrTextRole::natural;
        QTest::newRow("numbers") << QByteArray("12.5 / 3") << OcrTextRole::immutable;
        QTest::newRow("percent") << QByteArray("50%") << OcrTextRole::immutable;
        // Letters followed by a digit do not make a code by themselves: "PART1" is still a word,
        // while "ISO9001" and "FLANGE-20A" in the rows below must be kept as they are.
        QTest::newRow("part1 is a word") << QByteArray("PART1") << OcrTextRole::natural;
        QTest::newRow("codes") << QByteArray("A1 ISO9001 ABC-123") << OcrTextRole::immutable;
        QTest::newRow("compact id") << QByteArray("FLANGE-20A") << OcrTextRole::immutable;
        // The bytes E9 74 E9 are not valid UTF-8. The classifier must still return a role for
        // them, and the high bytes do not turn the text into a code.
        QTest::newRow("latin-1 letter") << QByteArray("\xE9t\xE9") << OcrTextRole::natural;
    }
    void roles()
    {
        QFETCH(QByteArray, text);
        QFETCH(OcrTextRole, role);
        QCOMPARE(classify_ocr_text_role(bytes(text)), role);
    }

    void roleNames()
    {
        QCOMPARE(QByteArray(ocr_text_role_name(OcrTextRole::natural)), QByteArray("natural"));
        QCOMPARE(QByteArray(ocr_text_role_name(OcrTextRole::immutable)), QByteArray("immutable"));
        QCOMPARE(QByteArray(ocr_text_role_name(OcrTextRole::mixed)), QByteArray("mixed"));
        QCOMPARE(QByteArray(ocr_text_role_name(OcrTextRole::uncertain)), QByteArray("uncertain"));
        // 7 is none of the four roles, so this checks the fallback name for a value outside the
        // enumerators.
        QCOMPARE(QByteArray(ocr_text_role_name(static_cast<OcrTextRole>(7))), QByteArray("uncertain"));
    }

    // The classes are ASCII whatever the process locale says of high bytes.
    void rolesIgnoreTheLocale()
    {
        const char *previous = std::setlocale(LC_ALL, nullptr);
        // setlocale returns a pointer to storage that a later call may overwrite, so the name is
        // copied before the locale is changed.
        const std::string saved = previous ? previous : "C";
        std::setlocale(LC_ALL, "C.UTF-8");
        // In Latin-1 the C functions see E9 as a lower-case letter and C9 as a capital, which is
        // what would mislead code built on isalpha or toupper. If the system lacks this locale,
        // the call fails and leaves C.UTF-8 in force.
        std::setlocale(LC_CTYPE, "en_US.ISO-8859-1");
        // The literal is split because a hex escape takes every hex digit that follows, so an 'a'
        // directly after E9 would become part of it. The space goes, but the 'a' is not raised, as
        // the text is not pure ASCII.
        QCOMPARE(ocr_match_key("\xE9" "a 1"), std::string("\xE9" "a1"));
        // Were E9 taken for a lower-case letter, it would be cut off as a stray last character,
        // just as "ABCDx" becomes "ABCD" in lineArtifacts_data().
        QCOMPARE(normalize_ocr_line_artifacts("ABCD\xE9"), std::string("ABCD\xE9"));
        QCOMPARE(classify_ocr_text_role("\xC9\xC9 12"), OcrTextRole::natural);
        std::setlocale(LC_ALL, saved.c_str());
    }

    void whitespace_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("mixed white space") << QByteArray("\t a \r\n  b  ") << QByteArray("a b");
        // Control bytes are trimmed from both ends together with the spaces, so nothing is left
        // here. The next row shows that one between two letters is kept.
        QTest::newRow("controls only") << QByteArray("\x01\x02 \x1F") << QByteArray();
        QTest::newRow("inner control stays") << QByteArray("a\x01" "b") << QByteArray("a\x01" "b");
        // Vertical tab is not folded to a space here, although split_ocr_tokens does split at it,
        // as the "all spaces" row of tokens_data() shows.
        QTest::newRow("vt inside stays") << QByteArray("a\x0B" "b") << QByteArray("a\x0B" "b");
        QTest::newRow("utf8 kept") << QByteArray("  螺栓\tM12 ") << QByteArray("螺栓 M12");
    }
    void whitespace()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(qbytes(normalize_ocr_whitespace(bytes(text))), expected);
    }

    void tokens_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<QByteArray>>("tokens");
        // Splitting comes first, then each piece loses its outer punctuation: "[A1]," gives A1,
        // "(B2);" gives B2, and "{}" has nothing left and yields no token.
        QTest::newRow("brackets") << QByteArray("[A1], (B2); {}") << QList<QByteArray>{"A1", "B2"};
        // Only the ends are stripped. "M12(A)" loses its closing bracket but keeps the opening
        // one, which stands inside the token, and so becomes "M12(A".
        QTest::newRow("inner kept") << QByteArray("(M12) M12(A)") << QList<QByteArray>{"M12", "M12(A"};
        QTest::newRow("all spaces") << QByteArray("a\tb\nc\x0B" "d\x0C" "e\rf") << QList<QByteArray>{"a", "b", "c", "d", "e", "f"};
        QTest::newRow("nothing") << QByteArray(" ,; ") << QList<QByteArray>{};
    }
    void tokens()
    {
        QFETCH(QByteArray, text);
        QFETCH(QList<QByteArray>, tokens);
        QList<QByteArray> got;
        for (const std::string &t : split_ocr_tokens(bytes(text)))
            got << qbytes(t);
        QCOMPARE(got, tokens);
    }

    void companyAndLabel()
    {
        QVERIFY(!ends_with_company_suffix({"LTD"}));
        QVERIFY(ends_with_company_suffix({"Acme", "corporation"}));
        QVERIFY(!ends_with_company_suffix({"Acme", "LTD."}));
        QVERIFY(is_labelled_number({"DWG", "NO.", "12345"}));
        // Five tokens is the longest form accepted here; with six the check below fails. The colon
        // after NUMBER is ignored, and the leading tokens may hold digits, hyphens and
        // underscores.
        QVERIFY(is_labelled_number({"A-1", "B_2", "C3", "NUMBER:", "7"}));
        QVERIFY(!is_labelled_number({"DWG", "NO", "12A"}));          // last token holds a letter
        QVERIFY(!is_labelled_number({"Dwg", "NO", "1"}));            // label as written, not upper-cased
        QVERIFY(!is_labelled_number({"DWG", ".:", "1"}));            // label stripped to nothing
        QVERIFY(!is_labelled_number({"NO", "1"}));                   // two tokens
        QVERIFY(!is_labelled_number({"A1", "B1", "C1", "D1", "NO", "1"})); // six tokens
    }

    void matchKeys_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("key");
        // White space is removed from non-ASCII text too, so "Ø 50" and "Ø50" share one key.
        QTest::newRow("diameter") << QByteArray("Ø 50") << QByteArray("Ø50");
        QTest::newRow("dn") << QByteArray("dn-50") << QByteArray("DN50");
        // Spaces and hyphens both disappear and letters are raised, so different spellings of an
        // ASCII code meet in one key: "dn 50-a" gives DN50A.
        QTest::newRow("same key") << QByteArray("dn 50-a") << QByteArray("DN50A");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        // A single non-ASCII character changes the rule for the whole text: the hyphen stays and
        // just the tab is dropped.
        QTest::newRow("non-ascii keeps punctuation") << QByteArray("螺栓-M12\t") << QByteArray("螺栓-M12");
    }
    void matchKeys()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, key);
        QCOMPARE(qbytes(ocr_match_key(bytes(text))), key);
    }

    // Three decoders with three error policies; this pins each on the same bad input.
    void threeDecoders_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QList<uint>>("lenientEngines");
        QTest::addColumn<QList<uint>>("strict");
        QTest::addColumn<QList<uint>>("codePoints");
        QTest::newRow("good") << QByteArray("\xE4\xB8\xAD" "A") << QList<uint>{0x4E2D, 'A'} << QList<uint>{0x4E2D, 'A'}
                              << QList<uint>{0x4E2D, 'A'};
        QTest::newRow("C3") << QByteArray("\xC3") << QList<uint>{} << QList<uint>{} << QList<uint>{};
        // C3 announces a two-byte character but 'A' is no continuation byte. The engines' lenient
        // decoder loses the 'A' with it, while the other two drop C3 alone and go on at the 'A'.
        QTest::newRow("C3 41") << QByteArray("\xC3" "A") << QList<uint>{} << QList<uint>{'A'} << QList<uint>{'A'};
        // The bits combine to D000 + 800 = D800, a surrogate half, which UTF-8 does not allow.
        // Only the lenient decoder passes it on.
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << QList<uint>{0xD800} << QList<uint>{}
                                   << QList<uint>{};
        // C0 80 spells zero in two bytes where one is enough. The strict decoder alone refuses it,
        // which is where it differs from decode_utf8_code_points.
        QTest::newRow("overlong") << QByteArray("\xC0\x80") << QList<uint>{0} << QList<uint>{} << QList<uint>{0};
        QTest::newRow("cut three") << QByteArray("\xE4\xB8") << QList<uint>{} << QList<uint>{} << QList<uint>{};
        QTest::newRow("cut three then A") << QByteArray("\xE4\xB8" "A") << QList<uint>{} << QList<uint>{'A'}
                                          << QList<uint>{'A'};
        QTest::newRow("F8") << QByteArray("\xF8" "A") << QList<uint>{'A'} << QList<uint>{'A'} << QList<uint>{'A'};
        QTest::newRow("stray continuation") << QByteArray("\x80" "A") << QList<uint>{'A'} << QList<uint>{'A'}
                                            << QList<uint>{'A'};
        // The bits give 100000 + 10000 = 110000 hex, one past the last Unicode code point, so a
        // caller of the lenient decoder can receive values outside Unicode.
        QTest::newRow("above 10FFFF") << QByteArray("\xF4\x90\x80\x80") << QList<uint>{0x110000} << QList<uint>{}
                                      << QList<uint>{};
    }
    void threeDecoders()
    {
        QFETCH(QByteArray, input);
        QFETCH(QList<uint>, lenientEngines);
        QFETCH(QList<uint>, strict);
        QFETCH(QList<uint>, codePoints);
        // The decoders may return different containers and element types, so each result is copied
        // to a QList<uint> that compares directly with the table column.
        const auto list = [](const auto &v) {
            QList<uint> out;
            for (auto c : v)
                out << uint(c);
            return out;
        };
        QCOMPARE(list(plexa::ocr::detail::decode_utf8(bytes(input))), lenientEngines);
        QCOMPARE(list(plexa::ocr::detail::decode_utf8_strict(bytes(input))), strict);
        QCOMPARE(list(decode_utf8_code_points(bytes(input))), codePoints);
    }

    void punctuation()
    {
        QCOMPARE(normalize_ocr_equivalent_punctuation("a\u2010b\u2011c\u2012d\u2013e\u2014f\u2212g"),
                 std::string("a-b-c-d-e-f-g"));
        QCOMPARE(normalize_ocr_equivalent_punctuation("\u2018x\u2019 \u201Cy\u201D"), std::string("'x' \"y\""));
        // U+2015 and the ellipsis are not in the replaced set. The final E2 80 is the start of a
        // dash cut short; it must be copied through and not completed or read past the end.
        QCOMPARE(normalize_ocr_equivalent_punctuation("\u2015\u2026\xE2\x80"), std::string("\u2015\u2026\xE2\x80"));
    }

    void lineArtifacts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        // A lower-case last letter after four capitals is taken for a misread mark and removed.
        QTest::newRow("stray last") << QByteArray("ABCDx") << QByteArray("ABCD");
        QTest::newRow("note") << QByteArray("NOTEx") << QByteArray("NOTE");
        QTest::newRow("digits before") << QByteArray("A1B2C3Dx") << QByteArray("A1B2C3D");
        // Four characters are too few for the cut. The next row has five but just three capitals,
        // and it stays unchanged as well.
        QTest::newRow("under five") << QByteArray("ABCx") << QByteArray("ABCx");
        QTest::newRow("three upper only") << QByteArray("AB-Cx") << QByteArray("AB-Cx");
        QTest::newRow("lower before") << QByteArray("Abcdx") << QByteArray("Abcdx");
        // In a line mostly in capitals, words are repaired by raising letters: "DRAWiNG" becomes
        // "DRAWING", and the x of "MAx" is raised to complete MAX instead of being cut off.
        QTest::newRow("mixed words and max") << QByteArray("DRAWiNG NUMBER MAx") << QByteArray("DRAWING NUMBER MAX");
        // Six letters that begin with three capitals are raised as a whole. Five letters, or two
        // leading capitals, are not enough, as the next two rows show.
        QTest::newRow("mixed word") << QByteArray("ABCdef") << QByteArray("ABCDEF");
        QTest::newRow("five letters stay") << QByteArray("ABCde") << QByteArray("ABCde");
        QTest::newRow("two upper start") << QByteArray("ABcdefgh") << QByteArray("ABcdefgh");
        QTest::newRow("max in lower line") << QByteArray("Max speed here") << QByteArray("Max speed here");
        QTest::newRow("four-letter run") << QByteArray("GENERAL NOTES MAXx 1") << QByteArray("GENERAL NOTES MAXx 1");
        // MPa and MHz carry meaning in their case, so they must survive even where the rest of the
        // line is in capitals.
        QTest::newRow("unit in an upper-case line") << QByteArray("MAX PRESSURE 16 MPa, 50 MHz")
                                                    << QByteArray("MAX PRESSURE 16 MPa, 50 MHz");
        // The em dash becomes a hyphen in the same call, so callers need not normalise punctuation
        // beforehand.
        QTest::newRow("dash first") << QByteArray("\u2014ABCDx") << QByteArray("-ABCD");
    }
    void lineArtifacts()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(qbytes(normalize_ocr_line_artifacts(bytes(text))), expected);
    }

    void units_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("expected");
        // Letters that look like digits are corrected in a number joined to mm: the O in "DN5Omm"
        // is read as 0. The prefix and the unit keep their own case, as the next row shows.
        QTest::newRow("dn") << QByteArray("DN5Omm") << QByteArray("DN50mm");
        QTest::newRow("dn lower") << QByteArray("dn5Omm") << QByteArray("dn50mm");
        QTest::newRow("dn body bad") << QByteArray("DNABMM") << QByteArray("DNABMM");
        // S could stand for 5, but without one real digit the token may be a word or code, so it
        // is left alone. "ISOMM" is kept for the same reason, though I, S and O all resemble
        // digits.
        QTest::newRow("no digit") << QByteArray("SMM") << QByteArray("SMM");
        QTest::newRow("iso") << QByteArray("ISOMM") << QByteArray("ISOMM");
        // The unit must touch the number. With a space before MM, "DN1OO" is not corrected.
        QTest::newRow("separate mm") << QByteArray("2x DN1OO MM") << QByteArray("2x DN1OO MM");
        QTest::newRow("eight bytes D") << QByteArray("D12345MM") << QByteArray("D12345MM");
        QTest::newRow("five") << QByteArray("5mm") << QByteArray("5mm");
        QTest::newRow("l2") << QByteArray("l2mm") << QByteArray("12mm");
        QTest::newRow("d") << QByteArray("D5OMM") << QByteArray("D50MM");
        QTest::newRow("s0") << QByteArray("S0MM") << QByteArray("50MM");
        QTest::newRow("hundred") << QByteArray("100mm") << QByteArray("100mm");
        QTest::newRow("q and i") << QByteArray("DN1Q0mm, 2I5mm") << QByteArray("DN100mm, 215mm");
        QTest::newRow("too long") << QByteArray("123456MM") << QByteArray("123456MM");
        // The bytes of Ø end the token on the left, so the number starts at 5 and the symbol
        // itself is untouched.
        QTest::newRow("utf8 separates") << QByteArray("Ø5Omm") << QByteArray("Ø50mm");
        QTest::newRow("inside text") << QByteArray("pipe 5Omm long") << QByteArray("pipe 50mm long");
    }
    void units()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(qbytes(normalize_ocr_engineering_units(bytes(text))), expected);
    }

    void dates_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("leap") << QByteArray("2024-02-29") << true;
        QTest::newRow("not leap") << QByteArray("2023-02-29") << false;
        // The year may come first or last. 2000 is divisible by 400 and so has a 29 February,
        // whereas 1900 in the next row is divisible by 100 only and has none.
        QTest::newRow("day first 2000") << QByteArray("29.02.2000") << true;
        QTest::newRow("1900 not leap") << QByteArray("1900/02/29") << false;
        QTest::newRow("after range") << QByteArray("2201-01-01") << false;
        QTest::newRow("spaces") << QByteArray("2024 - 01 - 05") << true;
        // One separator after the last group is tolerated, but a leading one is rejected further
        // down.
        QTest::newRow("trailing separator") << QByteArray("2024-01-05-") << true;
        QTest::newRow("two digit year") << QByteArray("24-01-05") << false;
        QTest::newRow("month 13") << QByteArray("2024-13-01") << false;
        QTest::newRow("two groups") << QByteArray("2024-01") << false;
        QTest::newRow("leading separator") << QByteArray("-2024-01-05") << false;
        // A group is judged by its value and not its length here: "001" is month 1. The year is
        // stricter, as "24" is refused above.
        QTest::newRow("long month") << QByteArray("2023-001-05") << true;
        QTest::newRow("mixed separators") << QByteArray("05.01/2024") << true;
        QTest::newRow("double separator") << QByteArray("2024--01-05") << false;
        QTest::newRow("four groups") << QByteArray("2024-01-05-1") << false;
        QTest::newRow("day 31 april") << QByteArray("2024-04-31") << false;
        // Twenty nines exceed what 64 bits can hold, so the parser has to reject the group and
        // must not let it wrap round to a plausible month.
        QTest::newRow("huge group") << QByteArray("2024-99999999999999999999-01") << false;
        QTest::newRow("letter") << QByteArray("2024-01-05a") << false;
        QTest::newRow("empty") << QByteArray() << false;
    }
    void dates()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_ocr_calendar_date(bytes(text)), valid);
    }
};

} // namespace

// The test class is local to this translation unit, so callers get it as a plain QObject and own
// it through the returned pointer.
std::unique_ptr<QObject> makeOcrTextTest() { return std::make_unique<OcrTextTest>(); }

#include "tst_OcrText.moc"
