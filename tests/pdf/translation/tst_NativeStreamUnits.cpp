/*
 * Checks how the text of a PDF page is grouped into translation units, and the helpers this
 * grouping rests on. Whole pages go through Mapped, which opens the document, prepares page 0,
 * loads its mapping page and builds the units from it. The sign and OCR tests also use the object
 * route, where text objects are collected, marked or folded, and only then built into units. The
 * remaining tests call native_stream_barriers, detail::native_text_row and ensure_oriented_box
 * directly on small made-up input.
 */
#include "PdfTranslationTests.h"

#include "../nstream/NstreamTests.h"
#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/NativeStreamDocument.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/NativeStreamUnits.h"
#include "pdf/translation/NativeStreamUnits_p.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QTest>

#include <map>

using namespace plexa::translation;
namespace pa = plexa::pdfapi;
namespace layout = plexa::translation::layout;

namespace {

// Table labels in one text object, split by a cell rule when `rules`, and a
// note of four lines below; text in Helvetica with widths, so every part is removable.
std::string sheetContent(bool rules)
{
    std::string content;
    // Without the rules only distance separates the labels: with Helvetica's standard widths "Pump
    // " ends at 55 + 28.9 = 83.9 and "Valve" starts at 85, so they read as one line. The upright
    // rule at 84.5 passes through that gap and must split them.
    if (rules)
        content += "0.5 w 50 700 m 300 700 l S 50 680 m 300 680 l S 84.5 680 m 84.5 700 l S ";
    content += "BT /F1 10 Tf 55 686 Td (Pump ) Tj 30 0 Td (Valve) Tj ET ";
    // The second line is much shorter than its neighbours, so the note comes out whole only if a
    // short line does not end it.
    const char *lines[] = {"The pump is fitted to the", "base and the", "frame of the unit with", "bolts M12 and nuts"};
    for (int k = 0; k < 4; ++k)
        content += "BT /F1 10 Tf 50 " + std::to_string(600 - 12 * k) + " Td (" + lines[k] + ") Tj ET ";
    return content;
}

// A prepared page's mapping page, loaded, with its units.
struct Mapped
{
    // Members are destroyed in reverse order, so the mapping page goes before the prepared page,
    // and that before the document. The unique_ptr members also rule out copying, so the raw text
    // handle below has a single owner.
    std::unique_ptr<NativeStreamDocument> document = std::make_unique<NativeStreamDocument>();
    std::unique_ptr<NativeStreamPage> native;
    std::unique_ptr<NstreamTest::LoadedPage> mapping;
    pa::TextPage *text = nullptr;
    // Units refer to their source objects by pointer, so the objects are kept beside them and must
    // stay unchanged while the units are in use.
    std::vector<PageTextObject> objects;
    std::vector<TextLineUnit> units;
    std::vector<std::string> notes;
    bool ok = false;

    // Each step needs the one before it. A failed open or prepare returns early with ok false and
    // no units; the error text is dropped, so a test sees only ok.
    Mapped(const NstreamTest::Bytes &pdf, bool protect)
    {
        std::string error;
        if (!document->open(pdf, &error) || !(native = document->prepare(0, &error)))
            return;
        mapping = std::make_unique<NstreamTest::LoadedPage>(native->mapping_pdf());
        text = pa::text_load_page(mapping->page());
        ok = build_native_stream_units(mapping->page(), text, *native, 0, true, protect, notes, error, objects, units);
    }
    // Closes the text page while the page it was loaded from is still open, as members are
    // destroyed only after this body. The pointer is null when construction stopped early.
    ~Mapped()
    {
        if (text)
            pa::text_close_page(text);
    }
};

QStringList unitTexts(const std::vector<TextLineUnit> &units)
{
    QStringList out;
    for (const TextLineUnit &unit : units)
        out << QString::fromStdString(unit.text);
    return out;
}

// A source object with a quad of `width` x 10 at (x, 100).
PageTextObject sourceObject(double x, double width, double size = 10)
{
    // The quad goes round from the lower left corner: (x, 98), (x + width, 98), (x + width, 108),
    // (x, 108). The box thus reaches 2 below and 8 above the baseline of 100, and the four edges
    // set next must agree with it.
    PageTextObject o;
    o.quad = {x, 98, x + width, 98, x + width, 108, x, 108};
    o.left = x, o.right = x + width, o.bottom = 98, o.top = 108;
    o.font_size = size;
    return o;
}

// The layer is all that the tests share; each makes its own pages, text handles and units, so they
// don't depend on their order.
class NativeStreamUnitsTest : public QObject
{
    Q_OBJECT

    plexa::pdf::PdfiumParser layer; // keeps the PDF layer started

private Q_SLOTS:
    void initTestCase()
    {
        if (!NativeStreamDocument::available())
            QSKIP("the native stream route is not built in");
    }

    // The four note lines become one unit with single spaces between them in both rows; only the
    // labels depend on the rules.
    void unitsOfAMappingPage_data()
    {
        QTest::addColumn<bool>("rules");
        QTest::addColumn<QStringList>("texts");
        const QString note = "The pump is fitted to the base and the frame of the unit with bolts M12 and nuts";
        QTest::newRow("cell rule keeps labels apart") << true << QStringList{"Pump", "Valve", note};
        QTest::newRow("without rules one line") << false << QStringList{"Pump Valve", note};
    }
    void unitsOfAMappingPage()
    {
        QFETCH(bool, rules);
        QFETCH(QStringList, texts);
        Mapped mapped(NstreamTest::helveticaPage(sheetContent(rules)), true);
        QVERIFY(mapped.ok);
        QCOMPARE(unitTexts(mapped.units).join(" | "), texts.join(" | "));

        // Every part belongs to exactly one unit.
        std::map<int, int> owners;
        // Counts the units that hold each part id. The six shown strings give six parts with or
        // without rules, since rules change the grouping and not the parts. A count of 2 would
        // mean that two units claim the same source text.
        for (const TextLineUnit &unit : mapped.units)
            for (const PageTextObject *object : unit.source_objects)
                ++owners[native_stream_part_id(object->object)];
        QCOMPARE(int(owners.size()), 6);
        for (const auto &[part, count] : owners) {
            QVERIFY(part >= 0);
            QCOMPARE(count, 1);
        }

        for (const TextLineUnit &unit : mapped.units) {
            QVERIFY(!unit.cover && unit.single_line && unit.has_oriented_box);
        }
        // The note stands lowest on the page and so comes last. The comparison of texts above
        // returns on a mismatch, so back() has a unit to refer to.
        const TextLineUnit &note = mapped.units.back();
        QCOMPARE(note.line_boxes.size(), std::size_t(4));
        QCOMPARE(note.alignment, 0);
        // One source object for each line. In the id checked next, the labels have used up 1 and 2
        // when the rule splits them, so the note gets 3; as a single line they use only 1, and it
        // gets 2.
        QCOMPARE(note.source_objects.size(), std::size_t(4));
        // The id of the note's first line, which followed the labels.
        QCOMPARE(QString::fromStdString(note.id), rules ? QStringLiteral("p0001-r0003") : QStringLiteral("p0001-r0002"));
        // Codes of later lines are protected too.
        QVERIFY(std::find(note.protected_tokens.begin(), note.protected_tokens.end(), "M12")
                != note.protected_tokens.end());
        // Line boxes run top down and the unit's box holds them all.
        for (std::size_t k = 0; k < note.line_boxes.size(); ++k) {
            // v grows upwards, so each line's top edge must lie below that of the line before it.
            const OrientedExtent &box = note.line_boxes[k];
            QVERIFY(box.umin >= note.umin && box.umax <= note.umax && box.vmin >= note.vmin && box.vmax <= note.vmax);
            if (k > 0)
                QVERIFY(box.vmax < note.line_boxes[k - 1].vmax);
        }
    }

    // Pages as office producers write them (tests/data/pdf/gen_office_fixtures.py):
    // one unit per table cell, ruled or only lined up, and words that meet at
    // a font change keep their space.
    void officePages_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("LibreOffice table, rules drawn row by row")
            << "lo-table.pdf"
            << QStringList{"阀门及管件表", "名称", "型号", "规格", "数量", "材料", "闸阀", "Z41H-16C", "DN100",
                           "2", "WCB", "垫片", "缠绕垫", "DN100 PN16", "6", "304+石墨"};
        // Equal texts in different cells stay separate units: PN16 is expected three times, once
        // for each row of the table.
        QTest::newRow("reportlab GRID, cells nearly touching")
            << "rl-grid.pdf"
            << QStringList{"Item", "Size", "Rating", "Qty", "Material", "Gate valve", "DN100", "PN16", "6", "WCB",
                           "Gasket", "DN100", "PN16", "12", "304+graphite", "Stud bolt", "M16x70", "PN16", "16",
                           "Carbon steel"};
        // With no rules to go by, columns are told apart by position alone, and neighbouring dates
        // must not run together into one unit.
        QTest::newRow("Calc sheet without grid lines")
            << "lo-sheet.pdf"
            << QStringList{"sheet", "Date", "Start", "End", "Qty", "01/11/2017", "01/11/2017", "05/11/2017", "12",
                           "02/11/2017", "03/11/2017", "07/11/2017", "4", "03/11/2017", "04/11/2017", "09/11/2017",
                           "8", "Page 1"};
        QTest::newRow("font changes at spaces")
            << "lo-fonts.pdf"
            << QStringList{"This is your total effectively connected income", "Torque 120 N·m in each bolt",
                           "法兰连接 GB/T 9119"};
        // A sign must neither lose nor gain a space: "CO₂ line" keeps the one after the sign, and
        // "Note⁵:" has none.
        QTest::newRow("signs from a fallback font in the lines' gaps")
            << "lo-symbols.pdf"
            << QStringList{"Bolt hole ⌀18, four places", "Note⁵: see page 5", "Vent the CO₂ line", "CO₂ content",
                           "Purge with CO₂"};
    }
    void officePages()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, expected);
        // Read from the source tree at run time. The check for empty data fails first when the
        // file can't be read, so this doesn't look like an error in the mapping.
        const QByteArray pdf =
            TestSupport::readFile(TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/office/") + file);
        QVERIFY(!pdf.isEmpty());
        Mapped mapped(NstreamTest::bytes(pdf), false);
        QVERIFY(mapped.ok);
        QCOMPARE(unitTexts(mapped.units).join(" | "), expected.join(" | "));
    }

    // A sign drawn from a second font as an object of its own: folded into
    // the line whose gap it fills, with the word-gap rule deciding the
    // spaces, on both routes; a sign over the line's own glyphs is no gap's
    // and stays apart. "Heat to 120" is 51.7 pt wide at 10 pt from x 50.
    void signsInLineGaps_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("sources"); // of the first unit
        // In a TJ array -600 moves the pen right by 600/1000 of 10 pt, which is 6 pt. The first
        // part ends at 50 + 51.7 = 101.7 and the second starts at 107.7. Left unfilled, this gap
        // reads as a space: "Heat to 120 C max".
        const QString host = QStringLiteral("BT /F1 10 Tf 50 100 Td [(Heat to 120) -600 (C max)] TJ ET ");
        // The sign is 400/1000 of 10 pt wide, which is 4 pt. From 102.5 it reaches 106.5, leaving
        // 0.8 pt before it and 1.2 pt after it, too little for a space on either side.
        QTest::newRow("in the gap, abutting both sides")
            << host + "BT /F2 10 Tf 102.5 100 Td (\\260) Tj ET" << QStringList{"Heat to 120°C max"} << 2;
        // From 101.7 the sign reaches 105.7 and leaves 2 pt before the C, which must count as a
        // space. The limit for a word gap at this size therefore lies between 1.2 and 2 pt.
        QTest::newRow("in the gap, a word gap after it")
            << host + "BT /F2 10 Tf 101.7 100 Td (\\260) Tj ET" << QStringList{"Heat to 120° C max"} << 2;
        QTest::newRow("over the line's glyphs")
            << host + "BT /F2 10 Tf 60 100 Td (\\260) Tj ET" << QStringList{"Heat to 120 C max", "°"} << 1;
        // The sign fits the gap in x but stands 20 pt lower, so x alone must not decide.
        QTest::newRow("on another line")
            << host + "BT /F2 10 Tf 102.5 80 Td (\\260) Tj ET" << QStringList{"Heat to 120 C max", "°"} << 1;
    }
    void signsInLineGaps()
    {
        QFETCH(QString, content);
        QFETCH(QStringList, expected);
        QFETCH(int, sources);
        PdfBuilder builder;
        const PdfBuilder::Ref page = builder.addPage(content.toStdString(), 595, 842);
        builder.addResource(page, "/Font", "/F1", NstreamTest::helveticaFont());
        // The content's \260 is octal for 176, the degree sign in WinAnsiEncoding, so the width
        // table needs only that one code.
        builder.addResource(page, "/Font", "/F2",
                            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
                            "/FirstChar 176 /LastChar 176 /Widths [400] >>");
        const NstreamTest::Bytes pdf = NstreamTest::bytes(builder.save());

        Mapped mapped(pdf, true);
        QVERIFY(mapped.ok);
        QCOMPARE(unitTexts(mapped.units), expected);
        QCOMPARE(int(mapped.units.front().source_objects.size()), sources);
        // The sign reaches the model inside a protected token.
        const std::vector<std::string> &tokens = mapped.units.front().protected_tokens;
        // The first unit must have a protected token with the sign exactly when the sign was
        // folded into it, which is when it has 2 sources.
        QCOMPARE(std::any_of(tokens.begin(), tokens.end(),
                             [](const std::string &token) { return token.find("°") != std::string::npos; }),
                 sources == 2);

        // The same bytes go through the object route and must give the same units. Collecting and
        // folding both take the open text page, which can be closed before the units are built
        // from the objects. Folding has to come before that building, or the sign would become a
        // unit of its own.
        NstreamTest::LoadedPage loaded(pdf);
        pa::TextPage *text = pa::text_load_page(loaded.page());
        std::string error;
        std::vector<std::string> notes;
        std::vector<PageTextObject> objects =
            collect_page_text_objects(loaded.page(), text, false, error, notes, false);
        fold_inset_signs(objects, text);
        pa::text_close_page(text);
        const std::vector<TextLineUnit> units =
            build_text_line_units(0, objects, false, true, notes, nullptr, 595, 842);
        QCOMPARE(unitTexts(units), expected);
        QCOMPARE(int(units.front().source_objects.size()), sources);
    }

    // On the object route the texts OCR wrote back are marked before signs
    // fold: an OCR line is found by its text as written, and an OCR text
    // neither takes a sign into its gap nor goes into another line's.
    void ocrTextsAreMarkedBeforeSignsFold_data()
    {
        QTest::addColumn<QStringList>("ocr");     // texts written back by OCR
        QTest::addColumn<bool>("wholePage");      // OCR read the whole page
        QTest::addColumn<QStringList>("expected"); // unit text, "(ocr)" after an OCR unit
        QTest::newRow("native line and sign")
            << QStringList{} << false << QStringList{"Heat to 120°C max"};
        // The OCR text is listed as it was written, without the sign. Had the sign been folded
        // first, the line would read "Heat to 120°C max", match nothing in the list and pass for
        // native text.
        QTest::newRow("OCR line, native sign in its gap")
            << QStringList{"Heat to 120 C max"} << false << QStringList{"Heat to 120 C max (ocr)", "°"};
        QTest::newRow("OCR sign in a native line's gap")
            << QStringList{"°"} << false << QStringList{"Heat to 120 C max", "° (ocr)"};
        // The list is empty, so both marks come from wholePage alone.
        QTest::newRow("page read whole by OCR")
            << QStringList{} << true << QStringList{"Heat to 120 C max (ocr)", "° (ocr)"};
    }
    void ocrTextsAreMarkedBeforeSignsFold()
    {
        QFETCH(QStringList, ocr);
        QFETCH(bool, wholePage);
        QFETCH(QStringList, expected);
        PdfBuilder builder;
        const PdfBuilder::Ref page = builder.addPage(
            "BT /F1 10 Tf 50 100 Td [(Heat to 120) -600 (C max)] TJ ET BT /F2 10 Tf 102.5 100 Td (\\260) Tj ET", 595,
            842);
        builder.addResource(page, "/Font", "/F1", NstreamTest::helveticaFont());
        builder.addResource(page, "/Font", "/F2",
                            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
                            "/FirstChar 176 /LastChar 176 /Widths [400] >>");
        NstreamTest::LoadedPage loaded(NstreamTest::bytes(builder.save()));
        std::vector<plexa::scan_pdf::ReconstructedText> written;
        for (const QString &text : std::as_const(ocr)) {
            plexa::scan_pdf::ReconstructedText made;
            made.text = text.toStdString();
            written.push_back(made);
        }
        pa::TextPage *text = pa::text_load_page(loaded.page());
        std::string error;
        std::vector<std::string> notes;
        std::vector<PageTextObject> objects =
            collect_page_text_objects(loaded.page(), text, false, error, notes, false);
        // A TJ array makes one text object whatever moves it contains; the sign is the second.
        QCOMPARE(objects.size(), std::size_t(2));
        // Marking takes the text page and so runs before it is closed. The test makes no
        // fold_inset_signs call of its own, yet the first row expects the folded text.
        mark_page_text_objects(objects, text, written, wholePage);
        pa::text_close_page(text);
        const std::vector<TextLineUnit> units = build_text_line_units(0, objects, false, true, notes, nullptr, 595, 842);
        QStringList found;
        for (const TextLineUnit &unit : units)
            found << QString::fromStdString(unit.text) + (unit.ocr_text ? " (ocr)" : "");
        QCOMPARE(found, expected);
    }

    void barriers_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("count");
        QTest::newRow("stroked polyline") << "10 10 m 100 10 l 100 50 l S" << 2;
        QTest::newRow("filled only") << "10 10 m 100 10 l 100 50 l f" << 0;
        // The re operator draws a closed path, and its closing side counts like the other three.
        QTest::newRow("closed stroked rectangle") << "10 10 90 40 re S" << 4;
        // The line-to after the curve starts no barrier; the one after it does.
        QTest::newRow("after a curve") << "10 10 m 20 20 30 20 40 10 c 60 10 l 80 10 l S" << 1;
        // The matrix doubles all lengths, so x 10 to 20 must come back as 20 to 40: barriers are
        // given in page coordinates, not in those of the path.
        QTest::newRow("turned by its matrix") << "q 2 0 0 2 0 0 cm 10 10 m 20 10 l S Q" << 1;
    }
    void barriers()
    {
        QFETCH(QString, content);
        QFETCH(int, count);
        NstreamTest::LoadedPage page(NstreamTest::helveticaPage(content.toStdString()));
        const std::vector<layout::NativeTextBarrier> found = native_stream_barriers(page.page());
        QCOMPARE(int(found.size()), count);
        // The count check above returns on a mismatch, so found[0] exists here.
        if (QTest::currentDataTag() == QByteArray("turned by its matrix")) {
            QCOMPARE(found[0].x0, 20.0);
            QCOMPARE(found[0].x1, 40.0);
        }
    }

    // Rows of units whose source objects carry the given parts.
    void rows_data()
    {
        QTest::addColumn<QList<int>>("parts");
        QTest::addColumn<QList<int>>("unsupported");
        QTest::addColumn<bool>("otherFont");
        QTest::addColumn<bool>("contiguous");
        QTest::newRow("4 5 6") << QList<int>{4, 5, 6} << QList<int>{} << false << true;
        QTest::newRow("4 5 7") << QList<int>{4, 5, 7} << QList<int>{} << false << false;
        QTest::newRow("6 unsupported") << QList<int>{4, 5, 6} << QList<int>{6} << false << false;
        // As numbers -1 and 0 follow each other, but -1 stands for an object without a part, so
        // the row must not pass as contiguous.
        QTest::newRow("unmarked") << QList<int>{-1, 0} << QList<int>{} << false << false;
        // A second font leaves the row contiguous but takes away its common font, so row.font must
        // be null.
        QTest::newRow("second font") << QList<int>{4, 5, 6} << QList<int>{} << true << true;
    }
    void rows()
    {
        QFETCH(QList<int>, parts);
        QFETCH(QList<int>, unsupported);
        QFETCH(bool, otherFont);
        QFETCH(bool, contiguous);
        // Made-up addresses that only tell two fonts apart. They point to no object, so
        // native_text_row may compare them but not read through them.
        const auto *fontA = reinterpret_cast<const pa::Font *>(0x10), *fontB = reinterpret_cast<const pa::Font *>(0x20);
        std::vector<PageTextObject> objects;
        std::vector<layout::NativeTextAtom> atoms;
        for (int k = 0; k < int(parts.size()); ++k) {
            objects.push_back(sourceObject(50 + 30 * k, 28));
            layout::NativeTextAtom atom;
            // Equals the object's position in the vector whose start is passed to native_text_row
            // below.
            atom.index = std::uint64_t(k);
            atom.part_id = parts[k];
            atom.text_object = 7;
            atom.size = 10;
            atom.baseline = 100;
            atom.font = otherFont && k == 1 ? fontB : fontA;
            atom.render_mode = 0;
            atoms.push_back(atom);
        }
        // Pointers into objects are taken only after the loop above, since push_back may move the
        // elements while the vector grows.
        TextLineUnit unit;
        unit.text = "joined";
        // Sources out of part order: the row still starts at the smallest part.
        for (int k = int(objects.size()); k-- > 0;)
            unit.source_objects.push_back(&objects[std::size_t(k)]);
        ensure_oriented_box(unit);
        // The predicate returns true for a supported part. With 6 unsupported it breaks the run 4,
        // 5, 6, which has no gap in its numbers.
        const layout::NativeTextRow row = detail::native_text_row(
            unit, 3, atoms, objects.data(), {}, [&](int id) { return !unsupported.contains(id); });
        QCOMPARE(row.contiguous, contiguous);
        QCOMPARE(row.font == nullptr, otherFont);
        QCOMPARE(row.index, std::uint64_t(3));
        QCOMPARE(row.part_id, *std::min_element(parts.begin(), parts.end()));
        QCOMPARE(row.last_part_id, *std::max_element(parts.begin(), parts.end()));
        QCOMPARE(row.text, std::string("joined"));
        // The left edge of the object at x 50, though that object was added to the unit last.
        QCOMPARE(row.corners[0][0], 50.0);
    }

    void orientedBox()
    {
        std::vector<PageTextObject> objects{sourceObject(50, 20, 12), sourceObject(72, 20, 9)};
        TextLineUnit unit;
        // Set to true so that the check below proves the call clears it.
        unit.cover = true;
        unit.source_objects = {&objects[0], &objects[1]};
        ensure_oriented_box(unit);
        QVERIFY(!unit.cover && unit.single_line && unit.has_oriented_box);
        // The objects span 50 to 70 and 72 to 92, so one box from 50 to 92 holds both. Their sizes
        // are 12 and 9, and the unit takes 9.
        QCOMPARE(unit.umin, 50.0);
        QCOMPARE(unit.umax, 92.0);
        QCOMPARE(unit.vmin, 98.0);
        QCOMPARE(unit.vmax, 108.0);
        QCOMPARE(unit.source_size, 9.0);

        // A unit with a box keeps it and its size.
        TextLineUnit boxed = unit;
        // The sources would give 92 and 9, so finding 500 and 30 afterwards shows that an existing
        // box and size are left alone. single_line is cleared here and must be set again even so.
        boxed.umax = 500;
        boxed.source_size = 30;
        boxed.single_line = false;
        ensure_oriented_box(boxed);
        QVERIFY(boxed.single_line);
        QCOMPARE(boxed.umax, 500.0);
        QCOMPARE(boxed.source_size, 30.0);
    }
};

} // namespace

// Gives the test runner its only access to the class in the unnamed namespace; the caller owns the
// result.
std::unique_ptr<QObject> makeNativeStreamUnitsTest()
{
    return std::make_unique<NativeStreamUnitsTest>();
}

#include "tst_NativeStreamUnits.moc"
