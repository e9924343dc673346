/*
 * Checks the native stream route in-process, from opening a document and preparing a page, through
 * removing parts and drawing an overlay, to merging one-page patches back into the source. Most
 * tests compare exact content streams or the summary from describeParts(), because the route has
 * to keep every byte it does not mean to change. Where the look of the page matters, the result is
 * also read through the reading layer, which needs the library set up in initTestCase(). Small
 * fonts with round widths make the expected advances easy to add up by hand. Refusals are tested
 * as closely as successes: a fixed message, and emptied output for writes and merges.
 */
#include "NstreamTests.h"

#include "pdf/pdfapi/PdfApi.h"
#include "support/PdfBuilder.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <QTest>

using namespace NstreamTest;
using plexa::translation::NativeStreamDocument;
using plexa::translation::NativeStreamPage;
using plexa::translation::NativeStreamPatch;
namespace pdfapi = plexa::pdfapi;

namespace {

// One fixed message per operation. The tests compare the whole text, so a change of wording in the
// route has to be repeated here.
const char *const kPrepareFailed = "native stream page structure is not supported";
const char *const kWriteFailed = "native stream replacement could not be written safely";
const char *const kMergeFailed = "native stream page merge failed";
const char *const kOpenFailed = "native stream source could not be opened safely";

// With `compress` false, streams without a filter stay unfiltered; with true the writer compresses
// them.
Bytes written(QPDF &pdf, bool compress)
{
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setCompressStreams(compress);
    writer.write();
    std::shared_ptr<Buffer> b = writer.getBufferSharedPointer();
    return Bytes(b->getBuffer(), b->getBuffer() + b->getSize());
}

// The bytes are not copied by qpdf, so the vector must stay alive and unchanged while the returned
// object is still being read.
std::unique_ptr<QPDF> loaded(const Bytes &pdf)
{
    auto q = std::make_unique<QPDF>();
    q->processMemoryFile("test", reinterpret_cast<const char *>(pdf.data()), pdf.size());
    return q;
}

// Three pages sharing one font, whose descriptor holds an unfiltered stream
// (the patches carry it compressed).
Bytes sharedFontDocument()
{
    QPDF pdf;
    pdf.emptyPDF();
    // Made indirect so that the three pages refer to one object; a direct dictionary would be
    // written out once per page.
    QPDFObjectHandle font = pdf.makeIndirectObject(QPDFObjectHandle::parse(helveticaFont()));
    QPDFObjectHandle descriptor =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 >>"));
    // fontUse() recognises this stream by its length of 4000, so the two numbers belong together,
    // and no other stream in these tests may have that length.
    descriptor.replaceKey("/Payload", QPDFObjectHandle::newStream(&pdf, std::string(4000, 'x')));
    font.replaceKey("/FontDescriptor", descriptor);
    for (const char *word : {"(Alpha)", "(Beta)", "(Gamma)"}) {
        QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 595 842] >>");
        QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
        fonts.replaceKey("/F1", font);
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", fonts);
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents",
                        QPDFObjectHandle::newStream(&pdf, std::string("BT /F1 12 Tf 72 700 Td ") + word + " Tj ET"));
        // `false` appends at the end, so the page order is Alpha, Beta, Gamma.
        QPDFPageDocumentHelper(pdf).addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
    }
    return written(pdf, false);
}

// Tells how far a file shares its fonts. The object ids in `pageFonts` can be compared only with
// others from the same file, because writing a PDF may renumber its objects.
struct FontUse
{
    int fonts = 0;    // font dictionaries in the file
    int payloads = 0; // streams holding the shared descriptor's data
    std::vector<QPDFObjGen> pageFonts; // /F1 of each page
    std::vector<double> firstWidths;   // its first width
};

FontUse fontUse(const Bytes &pdf)
{
    std::unique_ptr<QPDF> q = loaded(pdf);
    FontUse use;
    for (QPDFObjectHandle object : q->getAllObjects()) {
        if (object.isDictionary() && object.getKey("/Type").isNameAndEquals("/Font"))
            ++use.fonts;
        // The size is that of the decoded data, so the payload is counted whether or not the file
        // holds it compressed.
        if (object.isStream() && object.getStreamData()->getSize() == 4000)
            ++use.payloads;
    }
    for (QPDFPageObjectHelper page : QPDFPageDocumentHelper(*q).getAllPages()) {
        // getAttribute() also finds resources inherited from the page tree; `false` asks it not to
        // copy shared ones.
        QPDFObjectHandle font = page.getAttribute("/Resources", false).getKey("/Font").getKey("/F1");
        use.pageFonts.push_back(font.getObjGen());
        use.firstWidths.push_back(font.getKey("/Widths").getArrayItem(0).getNumericValue());
    }
    return use;
}

// Fonts beside /F1: /F2 four glyphs A-D of 550, /F3 MacRoman, /F4 without an
// encoding, /F5 a Type0 Identity-H font with /W and /DW.
Bytes fontsPage(const std::string &content, const std::string &extraKey = {}, const std::string &extraValue = {})
{
    PdfBuilder builder;
    PdfBuilder::Ref page = builder.addPage(content);
    builder.addResource(page, "/Font", "/F1", helveticaFont());
    builder.addResource(page, "/Font", "/F2",
                        "<< /Type /Font /Subtype /TrueType /BaseFont /Four /Encoding /WinAnsiEncoding "
                        "/FirstChar 65 /LastChar 68 /Widths [550 550 550 550] >>");
    builder.addResource(page, "/Font", "/F3",
                        "<< /Type /Font /Subtype /TrueType /BaseFont /Mac /Encoding /MacRomanEncoding "
                        "/FirstChar 65 /LastChar 65 /Widths [600] >>");
    builder.addResource(page, "/Font", "/F4",
                        "<< /Type /Font /Subtype /TrueType /BaseFont /Plain /FirstChar 65 /LastChar 65 "
                        "/Widths [600] >>");
    builder.addResource(page, "/Font", "/F5",
                        "<< /Type /Font /Subtype /Type0 /BaseFont /Cid /Encoding /Identity-H /DescendantFonts "
                        "[ << /Type /Font /Subtype /CIDFontType2 /BaseFont /Cid /DW 300 "
                        "/W [1 [500 600] 10 20 700] >> ] >>");
    // This graphics state sets a font of its own, unlike /GSA, which leaves the current font
    // alone.
    builder.addResource(page, "/ExtGState", "/GSF", "<< /Font [ null 12 ] >>");
    builder.addResource(page, "/ExtGState", "/GSA", "<< /CA 1 >>");
    if (!extraKey.empty())
        builder.setPageKey(page, extraKey, extraValue);
    return bytes(builder.save());
}

// The page's characters through the reading layer, and each one's pen position.
struct PageChars
{
    std::u32string text;
    std::vector<std::pair<double, double>> origins;
};

PageChars pageChars(const Bytes &pdf)
{
    PageChars out;
    pdfapi::Document *document = pdfapi::load_mem_document64(pdf.data(), pdf.size(), nullptr);
    // An unreadable file gives an empty result, which a test expecting text reports as a mismatch.
    if (!document)
        return out;
    pdfapi::Page *page = pdfapi::load_page(document, 0);
    pdfapi::TextPage *text = pdfapi::text_load_page(page);
    for (int i = 0; i < pdfapi::text_count_chars(text); ++i) {
        // Generated characters are put in by text extraction and do not come from a show. Keeping
        // them would shift the indices by which positions before and after a removal are compared.
        if (pdfapi::text_is_generated(text, i))
            continue;
        double x = 0, y = 0;
        pdfapi::text_get_char_origin(text, i, &x, &y);
        out.text += char32_t(pdfapi::text_get_unicode(text, i));
        out.origins.emplace_back(x, y);
    }
    // Closed in the reverse order of opening, as each object depends on the one before it.
    pdfapi::text_close_page(text);
    pdfapi::close_page(page);
    pdfapi::close_document(document);
    return out;
}

} // namespace

class NativeStreamDocumentTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The library is set up once for the whole class, before any test calls pageChars().
    void initTestCase() { pdfapi::init_library(); }
    void cleanupTestCase() { pdfapi::destroy_library(); }

    void markingWrapsEachPartInItsMark()
    {
        // Even a plain Tj is rewritten as a TJ array inside its mark, while the bytes around the
        // show stay as they were.
        const std::unique_ptr<NativeStreamPage> page = prepare(helveticaPage("BT /F1 12 Tf (Hello) Tj ET"));
        QVERIFY(page);
        QCOMPARE(pageContent(page->mapping_pdf()),
                 std::string("BT /F1 12 Tf /TelvoNativeStreamPart << /Id 0 >> BDC\n[ (Hello) ] TJ\nEMC\n ET"));
        // Gaps stay outside any mark.
        const std::unique_ptr<NativeStreamPage> split =
            prepare(helveticaPage("BT /F1 12 Tf [(A) -3000 (B)] TJ ET"));
        QVERIFY(split);
        QCOMPARE(pageContent(split->mapping_pdf()),
                 std::string("BT /F1 12 Tf /TelvoNativeStreamPart << /Id 0 >> BDC\n[ (A) ] TJ\nEMC\n[ -3000 ] TJ\n"
                             "/TelvoNativeStreamPart << /Id 1 >> BDC\n[ (B) ] TJ\nEMC\n ET"));
    }

    void partsAndAdvances_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("parts");
        auto row = [](const char *name, const char *content, const char *parts) {
            QTest::newRow(name) << QString::fromLatin1(content) << QString::fromLatin1(parts);
        };
        // The parts column reads id@textObject:text:advance, with the advance in multiples of the
        // font size. For "Hello" that is 2278 / 1000 = 2.278, whatever the size of 12.
        row("Tj", "BT /F1 12 Tf (Hello) Tj ET", "0@0:Hello:2.278*");
        // A negative number in TJ moves the pen forward, so the joined part measures 667 + 120 +
        // 667 = 1454 thousandths.
        row("small adjustment joins", "BT /F1 12 Tf [(A) -120 (B)] TJ ET", "0@0:AB:1.454*");
        row("large gap splits", "BT /F1 12 Tf [(A) -3000 (B)] TJ ET", "0@0:A:0.667*|1@0:B:0.667*");
        // ABCD is 4 × 550 = 2200 wide. Moving back by exactly 2200 prints the same text over
        // itself, so both strings form one part: 2200 - 2200 + 2200 = 2200.
        row("overprint", "BT /F2 10 Tf [(ABCD) 2200 (ABCD)] TJ ET", "0@0:ABCDABCD:2.200*");
        row("overprint real", "BT /F2 10 Tf [(ABCD) 2200.0 (ABCD)] TJ ET", "0@0:ABCDABCD:2.200*");
        // 2400 is not the width of the text before it, so this is a jump and not an overprint, and
        // the show is split.
        row("not the width", "BT /F2 10 Tf [(ABCD) 2400 (ABCD)] TJ ET", "0@0:ABCD:2.200*|1@0:ABCD:2.200*");
        row("negative never overprints", "BT /F2 10 Tf [(ABCD) -2200 (ABCD)] TJ ET",
            "0@0:ABCD:2.200*|1@0:ABCD:2.200*");
        // The distance fits, but the second string differs, so it does not repeat the first.
        row("other text", "BT /F2 10 Tf [(ABCD) 2200 (DCBA)] TJ ET", "0@0:ABCD:2.200*|1@0:DCBA:2.200*");
        // An adjustment without text takes no id, so the first real string is still part 0.
        row("gap only", "BT /F1 12 Tf [-2500] TJ (A) Tj ET", "0@0:A:0.667*");
        row("empty array", "BT /F1 12 Tf [] TJ (A) Tj ET", "0@0:A:0.667*");
        row("numbers only", "BT /F1 12 Tf [10 20] TJ (A) Tj ET", "0@0:A:0.667*");
        // Invisible text is listed with its id, but it has no advance and is not supported. The
        // following rows reach the same state by a zero size, an absent or unknown font, or an
        // encoding that is not measured.
        row("invisible", "BT /F1 12 Tf 3 Tr (A) Tj ET", "0@0:A:-");
        row("size 0", "BT /F1 0 Tf (A) Tj ET", "0@0:A:-");
        row("no font", "BT (A) Tj ET", "0@0:A:-");
        row("missing font", "BT /F9 12 Tf (A) Tj ET", "0@0:A:-");
        row("MacRoman", "BT /F3 12 Tf (A) Tj ET", "0@0:A:-");
        row("no encoding", "BT /F4 12 Tf (A) Tj ET", "0@0:A:-");
        // /F2 has widths for codes 65 to 68 only. Z is 90, and one unknown glyph leaves the whole
        // part without an advance.
        row("missing glyph width", "BT /F2 12 Tf (AZ) Tj ET", "0@0:AZ:-");
        // 667 + 278 + 667 = 1612 thousandths, plus 2.4 / 12 = 0.2 for the single space, gives
        // 1.812.
        row("word spacing", "BT /F1 12 Tf 2.4 Tw (A B) Tj ET", "0@0:A B:1.812*");
        // Character spacing counts after both glyphs: 1.334 + 2 × 1.2 / 12 = 1.534.
        row("char spacing", "BT /F1 12 Tf 1.2 Tc (AB) Tj ET", "0@0:AB:1.534*");
        // The codes 1, 2, 5 and 16 measure 500 + 600 + 300 + 700 = 2100; code 5 has no entry in /W
        // and takes the default.
        row("two-byte widths", "BT /F5 10 Tf <0001000200050010> Tj ET",
            "0@0:\\x00\\x01\\x00\\x02\\x00\\x05\\x00\\x10:2.100*");
        // Word spacing applies to the single-byte code 32, not to a two-byte code of the same
        // value, so only the default width of 300 is left.
        row("two-byte no word spacing", "BT /F5 10 Tf 5 Tw <0020> Tj ET", "0@0:\\x00 :0.300*");
        // Three bytes cannot be divided into two-byte codes, so no width is worked out.
        row("odd two-byte string", "BT /F5 10 Tf <000100> Tj ET", "0@0:\\x00\\x01\\x00:-");
        // /GSA keeps the font and the advance. After /GSF the current font is no longer known,
        // until the next Tf sets one again.
        row("gs with a font", "BT /F1 12 Tf /GSA gs (A) Tj /GSF gs (A) Tj /F1 12 Tf (B) Tj ET",
            "0@0:A:0.667*|1@0:A:-|2@0:B:0.667*");
        // The strings of ' and " get no ids, but the state they set still counts. The operands 1
        // and 24 are word and character spacing, so AB measures 1.334 + 2 × 24 / 12 = 5.334.
        row("quote operators", "BT /F1 12 Tf (X) ' 1 24 (Y) \" (AB) Tj ET", "0@0:AB:5.334*");
        // Both the invisible mode and the zero size are set inside q and dropped by Q, so the text
        // is measured with the earlier state.
        row("q Q restores", "BT /F1 12 Tf q 3 Tr /F1 0 Tf Q (A) Tj ET", "0@0:A:0.667*");
        // Ids run on across the page, while the number after @ counts text objects from 0.
        row("text objects", "BT /F1 12 Tf (A) Tj ET BT /F1 12 Tf (B) Tj [(C) -4000 (D)] TJ ET",
            "0@0:A:0.667*|1@1:B:0.667*|2@1:C:0.722*|3@1:D:0.722*");
        // Readers skip a delimiter that closes nothing.
        row("stray delimiters", "BT /F1 12 Tf ] [(A) -3000 (B)] TJ >> (C) Tj } ET ]",
            "0@0:A:0.667*|1@0:B:0.667*|2@0:C:0.722*");
    }

    void partsAndAdvances()
    {
        QFETCH(QString, content);
        QFETCH(QString, parts);
        std::string error;
        const std::unique_ptr<NativeStreamPage> page = prepare(fontsPage(content.toStdString()), 0, &error);
        QVERIFY2(page, error.c_str());
        QCOMPARE(QString::fromStdString(describeParts(*page)), parts);
        // -1 is never a valid id; asking for it must answer null or false and not reach into the
        // parts.
        QVERIFY(!page->part_info(-1));
        QVERIFY(!page->supports_part(-1));
    }

    // The mapping keeps the page's bytes around its shows: a show of nothing
    // stays as it stands (leaving it out joined "BT" and "ET" across a NUL
    // into one token), and a stray delimiter before a show goes with the show
    // it stands in front of, so that the part mark comes first.
    void mappingKeepsTheBytesAroundShows_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("mapping");
        QTest::addColumn<QByteArray>("removed");
        // The explicit length of 9 is needed because the literal holds a NUL, where the plain
        // constructor would stop. The empty third column marks a row without a part to remove.
        QTest::newRow("empty show before a NUL") << QByteArray("BT[]TJ\0ET", 9) << QByteArray("BT[]TJ\0ET", 9)
                                                 << QByteArray();
        QTest::newRow("stray bracket before a show")
            << QByteArray("BT /F1 12 Tf ] (A) Tj ET ]")
            << QByteArray("BT /F1 12 Tf /TelvoNativeStreamPart << /Id 0 >> BDC\n[ (A) ] TJ\nEMC\n ET ]")
            << QByteArray("BT /F1 12 Tf [ -667 ] TJ ET ]");
    }

    void mappingKeepsTheBytesAroundShows()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, mapping);
        QFETCH(QByteArray, removed);
        std::string error;
        const std::unique_ptr<NativeStreamPage> page = prepare(helveticaPage(content.toStdString()), 0, &error);
        QVERIFY2(page, error.c_str());
        QCOMPARE(QByteArray::fromStdString(pageContent(page->mapping_pdf())), mapping);
        if (removed.isEmpty())
            return;
        std::vector<std::uint8_t> out;
        QVERIFY(page->write({0}, {}, &out, &error));
        QCOMPARE(QByteArray::fromStdString(pageContent(out)), removed);
    }

    void contentArrayOfStreams()
    {
        // The text object opens in the first stream and closes in the second, so the streams have
        // to be read as one content.
        const Bytes pdf = splitContents(helveticaPage(""), {"BT /F1 12 Tf (A) Tj", "[(B) -3000 (C)] TJ ET"});
        const std::unique_ptr<NativeStreamPage> page = prepare(pdf);
        QVERIFY(page);
        QCOMPARE(describeParts(*page), std::string("0@0:A:0.667*|1@0:B:0.667*|2@0:C:0.722*"));
        std::vector<std::uint8_t> out;
        std::string error;
        QVERIFY(page->write({1}, {}, &out, &error));
        // The gap left by B is written into the array that held it, in front of the -3000 that was
        // already there, so C keeps its place.
        QCOMPARE(pageContent(out), std::string("BT /F1 12 Tf (A) Tj\n[ -667 -3000 (C) ] TJ ET"));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("content");
        auto row = [](const char *name, const char *content) {
            QTest::newRow(name) << QString::fromLatin1(content);
        };
        row("no text show", "0 0 m 10 10 l S BT ET");
        // This row and those after it leave something open at the end of the page or close what
        // was never opened. Graphics state, text objects and operands all have to balance.
        row("open q", "q BT /F1 12 Tf (A) Tj ET");
        row("open BT", "BT /F1 12 Tf (A) Tj");
        row("pending operands", "BT /F1 12 Tf (A) Tj ET 1 0 0");
        row("nested BT", "BT BT /F1 12 Tf (A) Tj ET ET");
        row("unbalanced ET", "BT /F1 12 Tf (A) Tj ET ET");
        row("unbalanced Q", "Q BT /F1 12 Tf (A) Tj ET");
        // The marks this route writes itself may not already be on the page, since ids read back
        // later could not be told apart.
        row("part mark", "/TelvoNativeStreamPart << /Id 1 >> BDC BT /F1 12 Tf (A) Tj ET EMC");
        row("replacement mark", "/TelvoNativeStreamReplacement BMC BT /F1 12 Tf (A) Tj ET EMC");
        row("inline image", "BI /W 1 /H 1 /CS /G /BPC 8 ID \x7f EI BT /F1 12 Tf (A) Tj ET");
        // A show counts only inside BT and ET, even if a text object follows.
        row("show outside BT", "(A) Tj BT ET");
        row("Tj of a number", "BT /F1 12 Tf 5 Tj ET");
        row("TJ of a string", "BT /F1 12 Tf (A) TJ ET");
        row("Tj two operands", "BT /F1 12 Tf (A) (B) Tj ET");
        row("TJ with a name", "BT /F1 12 Tf [(A) /N] TJ ET");
        row("Tf one operand", "BT /F1 Tf (A) Tj ET");
        row("Tf font not a name", "BT 12 12 Tf (A) Tj ET");
        row("Tc not a number", "BT /F1 12 Tf /x Tc (A) Tj ET");
        // The page's resources hold /GSA and /GSF but no /GSX, so the effect on the font cannot be
        // known.
        row("gs missing", "/GSX gs BT /F1 12 Tf (A) Tj ET");
        row("gs not a name", "1 gs BT /F1 12 Tf (A) Tj ET");
        // The " operator takes three operands, two numbers and a string; here one number is
        // absent.
        row("double quote short", "BT /F1 12 Tf 1 (A) \" (A) Tj ET");
    }

    void refusals()
    {
        QFETCH(QString, content);
        std::string error;
        QVERIFY(!prepare(fontsPage(content.toStdString()), 0, &error));
        QCOMPARE(error, std::string(kPrepareFailed));
    }

    void userUnit()
    {
        std::string error;
        QVERIFY(!prepare(fontsPage("BT /F1 12 Tf (A) Tj ET", "/UserUnit", "2"), 0, &error));
        QCOMPARE(error, std::string(kPrepareFailed));
        QVERIFY(!prepare(fontsPage("BT /F1 12 Tf (A) Tj ET", "/UserUnit", "/One"), 0, &error));
        // A /UserUnit of 1 is the default and changes nothing, so it is accepted as an integer and
        // as a real number.
        QVERIFY(prepare(fontsPage("BT /F1 12 Tf (A) Tj ET", "/UserUnit", "1"), 0, &error));
        QVERIFY(prepare(fontsPage("BT /F1 12 Tf (A) Tj ET", "/UserUnit", "1.0"), 0, &error));
    }

    void openRefusals()
    {
        NativeStreamDocument document;
        std::string error;
        // Without a successful open() there is no page to prepare, and the refusal carries the
        // same message as an unsupported page.
        QVERIFY(!document.prepare(0, &error));
        QCOMPARE(error, std::string(kPrepareFailed));
        QVERIFY(!document.open({}, &error));
        QCOMPARE(error, std::string(kOpenFailed));
        const std::string junk = "%PDF-1.4\nnot a PDF at all";
        QVERIFY(!document.open(Bytes(junk.begin(), junk.end()), &error));
        PdfBuilder builder;
        PdfBuilder::Ref page = builder.addPage("BT /F1 12 Tf (A) Tj ET");
        builder.addResource(page, "/Font", "/F1", helveticaFont());
        QVERIFY(!document.open(bytes(builder.save("", "owner")), &error));
        QCOMPARE(error, std::string(kOpenFailed));
        // A failed open keeps the document opened before.
        QVERIFY(document.open(helveticaPage("BT /F1 12 Tf (A) Tj ET"), &error));
        QVERIFY(error.empty());
        QVERIFY(!document.open(Bytes(junk.begin(), junk.end()), &error));
        // Works on the document opened two steps earlier, although the junk was passed in between.
        QVERIFY(document.prepare(0, &error));
        QVERIFY(error.empty());
        // The file has one page, so 1 is just past the end; -1 is refused as well.
        QVERIFY(!document.prepare(1, &error));
        QVERIFY(!document.prepare(-1, &error));
    }

    void removalKeepsFollowingTextInPlace()
    {
        const Bytes source = helveticaPage("BT /F1 12 Tf 72 700 Td (Hello) Tj ( World) Tj ET");
        const std::unique_ptr<NativeStreamPage> page = prepare(source);
        QVERIFY(page);
        std::vector<std::uint8_t> out;
        std::string error;
        QVERIFY(page->write({0}, {}, &out, &error));
        QVERIFY(error.empty());
        // The width of "Hello" stays as -2278. At 12 points that moves the pen 2278 / 1000 × 12 =
        // 27.336 points to the right, just where " World" started before.
        QCOMPARE(pageContent(out), std::string("BT /F1 12 Tf 72 700 Td [ -2278 ] TJ ( World) Tj ET"));
        const PageChars before = pageChars(source), after = pageChars(out);
        QCOMPARE(before.text, std::u32string(U"Hello World"));
        QCOMPARE(after.text, std::u32string(U" World"));
        for (std::size_t i = 0; i < after.origins.size(); ++i) {
            // Index i + 5 skips the five letters of "Hello", so each remaining character is
            // compared with itself in the source.
            QVERIFY(std::abs(after.origins[i].first - before.origins[i + 5].first) < 1e-3);
            QVERIFY(std::abs(after.origins[i].second - before.origins[i + 5].second) < 1e-3);
        }
        // A second write of the same page is independent of the first.
        std::vector<std::uint8_t> second;
        QVERIFY(page->write({1}, {}, &second, &error));
        QCOMPARE(pageContent(second), std::string("BT /F1 12 Tf 72 700 Td (Hello) Tj [ -2889 ] TJ ET"));
        // With nothing selected and no overlay, the content comes out unchanged.
        QVERIFY(page->write({}, {}, &second, &error));
        QCOMPARE(pageContent(second), pageContent(source));
    }

    void writeRefusals_data()
    {
        QTest::addColumn<QList<int>>("selection");
        QTest::addColumn<int>("overlayPages");
        QTest::newRow("gap part") << QList<int>{-1} << 0;
        QTest::newRow("unknown id") << QList<int>{7} << 0;
        QTest::newRow("no advance") << QList<int>{1} << 0;
        QTest::newRow("overlay without removal") << QList<int>{} << 1;
        QTest::newRow("two-page overlay") << QList<int>{0} << 2;
        // A negative page count stands for an overlay of 40 bytes that are no PDF.
        QTest::newRow("damaged overlay") << QList<int>{0} << -1;
    }

    void writeRefusals()
    {
        QFETCH(QList<int>, selection);
        QFETCH(int, overlayPages);
        // Part 0 can be removed. Part 1 is drawn in the invisible mode, so it exists but has no
        // advance, and the -3000 between them is a gap without an id.
        const std::unique_ptr<NativeStreamPage> page =
            prepare(helveticaPage("BT /F1 12 Tf [(A) -3000] TJ 3 Tr (B) Tj ET"));
        QVERIFY(page);
        QVERIFY(page->supports_part(0) && !page->supports_part(1) && page->part_info(1));
        Bytes overlay;
        if (overlayPages > 0) {
            PdfBuilder builder;
            for (int i = 0; i < overlayPages; ++i)
                builder.addPage("0 0 m 1 1 l S");
            overlay = bytes(builder.save());
        } else if (overlayPages < 0) {
            overlay = Bytes(40, 'x');
        }
        // Filled beforehand, so that the last check proves that a refused write clears the output
        // and does not just leave it alone.
        std::vector<std::uint8_t> out(3, 1);
        std::string error;
        QVERIFY(!page->write(std::set<int>(selection.begin(), selection.end()), overlay, &out, &error));
        QCOMPARE(error, std::string(kWriteFailed));
        QVERIFY(out.empty());
    }

    void overlayDrawnOverThePage()
    {
        PdfBuilder builder;
        PdfBuilder::Ref ref = builder.addPage("BT /F1 12 Tf 72 700 Td (Hello) Tj ( World) Tj ET");
        builder.addResource(ref, "/Font", "/F1", helveticaFont());
        // The overlay's name must not clash with what the page already holds.
        builder.addForm(ref, "/TelvoNativeOverlay0", "", "[0 0 1 1]");
        const std::unique_ptr<NativeStreamPage> page = prepare(bytes(builder.save()));
        QVERIFY(page);
        const Bytes overlay = helveticaPage("BT /F1 20 Tf 72 650 Td (Overlay) Tj ET");
        std::vector<std::uint8_t> out;
        std::string error;
        QVERIFY2(page->write({0}, overlay, &out, &error), error.c_str());
        // The page's own content is enclosed in q and Q, so its graphics state does not carry over
        // into the overlay. The overlay gets the suffix 1 because the page already has a form
        // ending in 0.
        QCOMPARE(pageContent(out), std::string("q\nBT /F1 12 Tf 72 700 Td [ -2278 ] TJ ( World) Tj ET\n"
                                               "\nQ\nq\n/TelvoNativeOverlay1 Do\nQ\n"));
        QCOMPARE(pageChars(out).text, std::u32string(U" WorldOverlay"));
        // Empty overlay with a removal: the text goes, nothing comes.
        QVERIFY(page->write({0, 1}, {}, &out, &error));
        QCOMPARE(pageChars(out).text, std::u32string());
    }

    // Patches carry a copy of their page's resources; what equals the
    // source's keeps the source's objects, what differs comes from the patch.
    void mergeSharesUnchangedResources()
    {
        const Bytes source = sharedFontDocument();
        QCOMPARE(fontUse(source).fonts, 1);
        NativeStreamDocument document;
        std::string error;
        QVERIFY(document.open(source, &error));
        std::vector<NativeStreamPatch> patches(2);
        // Pages 0 and 2 are patched. Page 1 stays untouched, so its font shows which object the
        // source's own font became in the merged file.
        patches[0].page_index = 0;
        patches[1].page_index = 2;
        QVERIFY(document.prepare(0, &error)->write({0}, helveticaPage("BT /F1 12 Tf 72 650 Td (New) Tj ET"),
                                                   &patches[0].pdf, &error));
        QVERIFY(document.prepare(2, &error)->write({0}, {}, &patches[1].pdf, &error));
        // The patch carries its own copy of the payload, so the single payload after the merge is
        // a result of the merge and not of the input.
        QCOMPARE(fontUse(patches[1].pdf).payloads, 1);

        std::vector<std::uint8_t> merged;
        QVERIFY2(document.merge(source, patches, &merged, &error), error.c_str());
        FontUse use = fontUse(merged);
        QCOMPARE(use.fonts, 2); // the shared one and the overlay's
        QCOMPARE(use.payloads, 1);
        // Equal object ids mean that the patched pages point to the very font object used by the
        // page that was not patched.
        QCOMPARE(use.pageFonts[0], use.pageFonts[1]);
        QCOMPARE(use.pageFonts[2], use.pageFonts[1]);
        QCOMPARE(pageContent(merged, 0), pageContent(patches[0].pdf));
        QCOMPARE(pageContent(merged, 2), pageContent(patches[1].pdf));
        // pageChars() reads page 0, where "Alpha" was removed and only the overlay's word is left.
        QCOMPARE(pageChars(merged).text, std::u32string(U"New"));
        std::unique_ptr<QPDF> mergedPdf = loaded(merged);
        QPDFObjectHandle firstPage = mergedPdf->getAllPages().at(0);
        QVERIFY(firstPage.getKey("/Resources").getKey("/XObject").isDictionary());

        // A patch whose font differs keeps its own.
        std::unique_ptr<QPDF> changed = loaded(patches[1].pdf);
        QPDFObjectHandle font =
            QPDFPageDocumentHelper(*changed).getAllPages().at(0).getAttribute("/Resources", false).getKey("/Font")
                .getKey("/F1");
        // One different width is enough to make the font unequal to the source's. 999 replaces the
        // 278 of code 32, the entry that fontUse() records.
        font.getKey("/Widths").setArrayItem(0, QPDFObjectHandle::newInteger(999));
        // written() has finished reading the old buffer before the assignment replaces it, which
        // matters because `changed` still refers to those bytes.
        patches[1].pdf = written(*changed, true);
        QVERIFY2(document.merge(source, patches, &merged, &error), error.c_str());
        use = fontUse(merged);
        // The shared font, the overlay's font and the changed one.
        QCOMPARE(use.fonts, 3);
        QCOMPARE(use.payloads, 2); // a changed font comes whole, with its descriptor
        QCOMPARE(use.pageFonts[0], use.pageFonts[1]);
        QVERIFY(use.pageFonts[2] != use.pageFonts[1]);
        QCOMPARE(use.firstWidths, (std::vector<double>{278, 278, 999}));
    }

    void mergePutsPatchesInPlace()
    {
        PdfBuilder builder;
        for (const char *word : {"(Alpha)", "(Beta)", "(Gamma)"}) {
            PdfBuilder::Ref ref = builder.addPage(std::string("BT /F1 12 Tf 72 700 Td ") + word + " Tj ET");
            builder.addResource(ref, "/Font", "/F1", helveticaFont());
        }
        const Bytes source = bytes(builder.save());
        NativeStreamDocument document;
        std::string error;
        QVERIFY(document.open(source, &error));
        std::vector<NativeStreamPatch> patches;
        // Prepared out of page order on purpose of the checks below: patches[0] belongs to page 2
        // and patches[1] to page 0, so a merge that went by position in the list would fail.
        for (int index : {2, 0}) {
            std::unique_ptr<NativeStreamPage> page = document.prepare(index, &error);
            QVERIFY(page);
            NativeStreamPatch patch;
            patch.page_index = index;
            QVERIFY(page->write({0}, helveticaPage("BT /F1 12 Tf 72 700 Td (New) Tj ET"), &patch.pdf, &error));
            patches.push_back(std::move(patch));
        }
        std::vector<std::uint8_t> merged;
        QVERIFY2(document.merge(source, patches, &merged, &error), error.c_str());
        QCOMPARE(pageContent(merged, 1), pageContent(source, 1));
        QCOMPARE(pageContent(merged, 0), pageContent(patches[1].pdf));
        QCOMPARE(pageContent(merged, 2), pageContent(patches[0].pdf));
        // The gap left by "Alpha": 667 + 222 + 556 + 556 + 556 = 2557.
        QVERIFY(pageContent(merged, 0).find("[ -2557 ] TJ") != std::string::npos);

        // Refusals: a page twice, a page outside, and a patch of two pages.
        QVERIFY(!document.merge(source, {patches[0], patches[0]}, &merged, &error));
        QCOMPARE(error, std::string(kMergeFailed));
        QVERIFY(merged.empty());
        NativeStreamPatch outside = patches[0];
        outside.page_index = 3;
        QVERIFY(!document.merge(source, {outside}, &merged, &error));
        outside.page_index = -1;
        QVERIFY(!document.merge(source, {outside}, &merged, &error));
        outside.page_index = 1;
        // The page index is valid now, so the refusal is due to the patch itself: `source` has
        // several pages where a patch holds one.
        outside.pdf = source;
        QVERIFY(!document.merge(source, {outside}, &merged, &error));
        // An empty source is refused even with nothing to merge, while a readable source with an
        // empty patch list is accepted.
        QVERIFY(!document.merge({}, {}, &merged, &error));
        QVERIFY(document.merge(source, {}, &merged, &error));
    }

    void mergeGeometryChecks_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("same") << 595.0 << "" << "" << true;
        // The two media box rows enclose the tolerance: a difference of 0.005 passes and one of
        // 0.02 does not.
        QTest::newRow("media box 0.005 off") << 595.005 << "" << "" << true;
        QTest::newRow("media box 0.02 off") << 595.02 << "" << "" << false;
        QTest::newRow("rotated") << 595.0 << "/Rotate" << "90" << false;
        // Stating the default rotation leaves the geometry the same, so the comparison goes by the
        // value and not by whether the key is present.
        QTest::newRow("rotate 0 stated") << 595.0 << "/Rotate" << "0" << true;
        QTest::newRow("crop box") << 595.0 << "/CropBox" << "[0 0 300 300]" << false;
    }

    void mergeGeometryChecks()
    {
        QFETCH(double, width);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        // The patch is made from a page with the row's geometry, while the merge below uses the
        // plain 595 × 842 page as its source.
        const std::unique_ptr<NativeStreamPage> page =
            prepare(helveticaPage("BT /F1 12 Tf (A) Tj ET", width, 842, key.toStdString(), value.toStdString()));
        QVERIFY(page);
        NativeStreamPatch patch;
        patch.page_index = 0;
        std::string error;
        QVERIFY(page->write({0}, {}, &patch.pdf, &error));
        NativeStreamDocument document;
        std::vector<std::uint8_t> merged;
        // This document has not opened anything; merge() works from the source bytes it is given.
        QCOMPARE(document.merge(helveticaPage("BT /F1 12 Tf (A) Tj ET"), {patch}, &merged, &error), accepted);
        QCOMPARE(merged.empty(), !accepted);
    }
};

// Hands the test out as a plain QObject, so main() needs no declaration of the class.
std::unique_ptr<QObject> makeNativeStreamDocumentTest()
{
    return std::make_unique<NativeStreamDocumentTest>();
}

#include "tst_NativeStreamDocument.moc"
