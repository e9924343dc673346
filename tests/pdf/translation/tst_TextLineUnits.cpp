/*
 * Checks how the text objects of a PDF page become the line units that are sent to translation.
 * One group of cases builds small PDFs and runs the collector on them, to see which objects are
 * taken, skipped or refused and with what geometry. The other group hands made-up PageTextObject
 * records straight to the unit builder, where position, size, angle and object index can be set
 * exactly; there the helpers make a record, shift it and number the list. Expected values follow
 * from the helpers' simple metrics of half an em per byte, so changing those metrics changes the
 * numbers in the rows.
 */
#include "PdfTranslationTests.h"

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/TextLineUnits.h"
#include "pdf/translation/TextLineUnits_p.h"
#include "support/PdfBuilder.h"
#include "support/PdfFixtures.h"
#include "support/TestSupport.h"

#include <QTest>

#include <cmath>

using namespace plexa::translation;
namespace pa = plexa::pdfapi;

namespace {

// A text object as the collector would record it: an axis-aligned run of
// `text` at baseline (x, y), half an em a byte wide, turned by `angle` about
// its origin.
PageTextObject object(const std::string &text, double x, double y, double size, double angle = 0)
{
    // The box runs from 0.2 em below the baseline to 0.8 em above it. "Pump" at size 10 placed at
    // (100, 500) is 4 x 5 = 20 pt wide and gives bounds of 100 to 120 across and 498 to 508 up.
    PageTextObject o;
    // Not numbered yet. A test sets the index through numbered() or placed().
    o.object_index = -1;
    o.text = text;
    o.font_size = size;
    o.angle = angle;
    // Counts bytes, not characters, so the width is right only for ASCII text.
    const double w = 0.5 * size * double(text.size());
    // Corners in the order start of the baseline side, its end, then the upper end and the upper
    // start. The first edge of the quad therefore runs along the text, which is what the tests for
    // turned text rely on.
    const double u[4] = {0, w, w, 0}, v[4] = {-0.2 * size, -0.2 * size, 0.8 * size, 0.8 * size};
    const double c = std::cos(angle * M_PI / 180), s = std::sin(angle * M_PI / 180);
    // Starts with the bounds inside out, so that the first corner replaces all four values.
    o.left = o.bottom = 1e9;
    o.right = o.top = -1e9;
    for (int k = 0; k < 4; ++k) {
        // Turns the corner counterclockwise about the origin of the text and then moves it to (x,
        // y). At 90 degrees the width goes up the page and the height to the left.
        const double px = x + u[k] * c - v[k] * s, py = y + u[k] * s + v[k] * c;
        o.quad[2 * k] = px;
        o.quad[2 * k + 1] = py;
        o.left = std::min(o.left, px), o.right = std::max(o.right, px);
        o.bottom = std::min(o.bottom, py), o.top = std::max(o.top, py);
    }
    return o;
}

// `o` with its bounds shrunk to the point (x, y), as distances see it.
PageTextObject placed(PageTextObject o, double x, double y, std::int32_t index)
{
    // Only the bounds and the index change; the quad, size and angle stay those of `o`. With left
    // equal to right and bottom equal to top, the centre of the box is exactly (x, y), so
    // distances can be chosen freely.
    o.left = o.right = x;
    o.bottom = o.top = y;
    o.object_index = index;
    return o;
}

// An OCR text without a size of its own: the geometry of a 10 pt run.
PageTextObject ocrObject(const std::string &text, double x, double y, double size)
{
    // Built at size 10 first, so the box has a real extent even when the recorded size is then set
    // to 0, which stands for an unknown one.
    PageTextObject o = object(text, x, y, 10);
    o.font_size = size;
    o.ocr_text = true;
    return o;
}

std::vector<PageTextObject> numbered(std::vector<PageTextObject> objects)
{
    // Overwrites any index set before with the position in the list. Tests that choose their
    // indices through placed() must not call it afterwards.
    for (std::size_t k = 0; k < objects.size(); ++k)
        objects[k].object_index = std::int32_t(k);
    return objects;
}

std::vector<std::string> texts(const std::vector<TextLineUnit> &units)
{
    std::vector<std::string> out;
    for (const TextLineUnit &unit : units)
        out.push_back(unit.text);
    return out;
}

// A QStringList lets QCOMPARE name the first item that differs.
QStringList qlist(const std::vector<std::string> &items)
{
    QStringList out;
    for (const std::string &item : items)
        out << QString::fromStdString(item);
    return out;
}

// Opens a text object and leaves it open, so every use has to add its own ET. The page or form
// also needs /F1 in its resources.
const std::string helvetica = "BT /F1 12 Tf ";

class TextLineUnitsTest : public QObject
{
    Q_OBJECT

    plexa::pdf::PdfiumParser layer; // keeps the PDF layer started

    // A page: a red label, an invisible one, one of spaces only, a turned label
    // drawn at twice its nominal size, one at size 0 (no box), and a form
    // holding a form that holds text; the last text comes after the form.
    void sheet(PdfBuilder &pdf)
    {
        // The red fill is set back with "0 g" after the first label, and the invisible mode is
        // enclosed in q and Q, so neither carries over to the labels that follow. The matrix "0 2
        // -2 0" turns the text by 90 degrees and doubles it, which makes 6 pt appear as 12.
        const PdfBuilder::Ref page =
            pdf.addPage("1 0 0 rg " + helvetica + "72 700 Td (General notes) Tj ET 0 g " + "q "
                        + helvetica + "3 Tr 72 680 Td (Hidden) Tj ET Q " + helvetica + "72 660 Td (   ) Tj ET BT /F1 6 Tf 0 2 -2 0 "
                        + "300 400 Tm (Turned) Tj ET BT /F1 0 Tf 72 450 Td (No size) Tj ET q /Outer Do Q " + helvetica
                        + "72 500 Td (After) Tj ET");
        pdf.addStandardFont(page, "/F1", "/Helvetica");
        // The outer form has no text of its own and needs no font. It serves to show that text is
        // noticed through two levels of forms.
        const PdfBuilder::Ref outer = pdf.addForm(page, "/Outer", "q /Inner Do Q", "[0 0 595 842]");
        const PdfBuilder::Ref inner =
            pdf.addForm(outer, "/Inner", helvetica + "72 300 Td (In a form) Tj ET", "[0 0 595 842]");
        pdf.addStandardFont(inner, "/F1", "/Helvetica");
    }

private Q_SLOTS:
    // The rows differ in one entry: the object of spaces gives an empty text when empty ones are
    // included. The invisible label, the one without a box and the text in the form are left out
    // of both.
    void collectsVisibleTextObjects_data()
    {
        QTest::addColumn<bool>("includeEmpty");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("page flow") << false << QStringList{"General notes", "Turned", "After"};
        QTest::newRow("native-stream route") << true << QStringList{"General notes", "", "Turned", "After"};
    }

    void collectsVisibleTextObjects()
    {
        QFETCH(bool, includeEmpty);
        QFETCH(QStringList, expected);
        PdfBuilder pdf;
        sheet(pdf);
        PdfTranslationTests::TextLoadedPage loaded(pdf.save(), 0);
        QVERIFY(loaded.text);
        // A filled-in text shows that a successful call does not write to `error`.
        std::string error = "untouched";
        std::vector<std::string> notes;
        // The third argument is false here, so text in a form leads to a note and the collection
        // goes on, as "After" in the result shows. refusesFormText passes true.
        const std::vector<PageTextObject> objects =
            collect_page_text_objects(loaded.page, loaded.text, false, error, notes, includeEmpty);
        QCOMPARE(error, std::string("untouched"));
        QStringList got;
        for (const PageTextObject &o : objects)
            got << QString::fromStdString(o.text);
        QCOMPARE(got, expected);
        // Both rows give the same notes, in page order: the size 0 label comes before the form.
        // The invisible label and the spaces are dropped without a note.
        QCOMPARE(qlist(notes), (QStringList{"text object with unreadable bounds was preserved",
                                            "text inside Form XObject was preserved and not translated"}));

        const PageTextObject &red = objects.front();
        // The index is the position of the object on the page, and the red label is drawn first.
        QCOMPARE(red.object_index, 0);
        QCOMPARE(red.fill_r, 255);
        QCOMPARE(red.fill_g, 0);
        QCOMPARE(red.fill_a, 255);
        QCOMPARE(red.font_size, 12.0);
        QCOMPARE(red.angle, 0.0);
        QVERIFY(red.right > red.left && red.top > red.bottom);
        QVERIFY(!red.ocr_text && !red.keep_alone);

        // Counted from the end, because the empty entry of the second row shifts the positions
        // from the front.
        const PageTextObject &turned = objects[objects.size() - 2];
        QCOMPARE(turned.angle, 90.0);
        QCOMPARE(turned.font_size, 12.0); // 6 pt at a scale of 2
        // The quad turns with the text: its first edge runs up the page.
        QVERIFY(std::fabs(turned.quad[0] - turned.quad[2]) < 0.01);
        // Elements 0 and 1 are the first corner, 2 and 3 the second. Equal x and a growing y mean
        // an edge that goes straight up.
        QVERIFY(turned.quad[3] > turned.quad[1] + 10);
    }

    void refusesFormText()
    {
        PdfBuilder pdf;
        sheet(pdf);
        PdfTranslationTests::TextLoadedPage loaded(pdf.save(), 0);
        std::string error;
        std::vector<std::string> notes;
        // "After" stands behind the form and is never reported, and the labels before it do not
        // come back either. The caller gets a whole page or none of it.
        const std::vector<PageTextObject> objects =
            collect_page_text_objects(loaded.page, loaded.text, true, error, notes, false);
        QVERIFY(objects.empty()); // the labels before the form are dropped too
        QCOMPARE(error, std::string("page contains text inside a Form XObject; safe replacement is not enabled"));
        // The note on the size 0 label was made before the form was met and stays. The form itself
        // appears as the error and not as a second note.
        QCOMPARE(qlist(notes), QStringList{"text object with unreadable bounds was preserved"});
    }

    // Covers direct text, text one form further down, a form with a path only, and invisible text.
    // Unlike the collector, this check counts text that is not drawn.
    void formContainsText_data()
    {
        QTest::addColumn<QString>("innerContent");
        QTest::addColumn<bool>("nested");
        QTest::addColumn<bool>("expected");
        QTest::newRow("text in the form") << "BT /F1 12 Tf 10 10 Td (A) Tj ET" << false << true;
        QTest::newRow("text in a nested form") << "BT /F1 12 Tf 10 10 Td (A) Tj ET" << true << true;
        QTest::newRow("only a path") << "0 0 m 10 10 l S" << true << false;
        QTest::newRow("invisible text still counts") << "BT 3 Tr /F1 12 Tf 10 10 Td (A) Tj ET" << false << true;
    }

    void formContainsText()
    {
        QFETCH(QString, innerContent);
        QFETCH(bool, nested);
        QFETCH(bool, expected);
        PdfBuilder pdf;
        const PdfBuilder::Ref page = pdf.addPage("q /Fm Do Q " + helvetica + "72 700 Td (Label) Tj ET");
        pdf.addStandardFont(page, "/F1", "/Helvetica");
        // Without nesting, the tested content goes straight onto the page. With it, a form in
        // between draws another /Fm; the two equal names do not clash because each is looked up in
        // the resources of its own owner.
        PdfBuilder::Ref holder = page;
        if (nested)
            holder = pdf.addForm(page, "/Fm", "q /Fm Do Q", "[0 0 595 842]");
        const PdfBuilder::Ref form = pdf.addForm(holder, "/Fm", innerContent.toStdString(), "[0 0 595 842]");
        pdf.addStandardFont(form, "/F1", "/Helvetica");
        PdfTranslationTests::TextLoadedPage loaded(pdf.save(), 0);
        QVERIFY(loaded.page);
        // The page draws the form first, so it is object 0 and the label is object 1.
        QCOMPARE(form_contains_text(pa::page_get_object(loaded.page, 0)), expected);
        QVERIFY(!form_contains_text(pa::page_get_object(loaded.page, 1))); // a text object is no form
        QVERIFY(!form_contains_text(nullptr));
    }

    void marksOcrTexts()
    {
        std::vector<PageTextObject> objects =
            numbered({object("Valve", 10, 700, 10), object("Valve", 10, 600, 10), object("Pump", 10, 500, 10),
                      object("Tank", 10, 400, 10)});
        plexa::scan_pdf::ReconstructedText evidence;
        // The white space around the word must not prevent the match with "Valve".
        evidence.text = "\t Valve \r\n";
        evidence.from_embedded_evidence = true;
        plexa::scan_pdf::ReconstructedText pump;
        pump.text = "Pump";
        plexa::scan_pdf::ReconstructedText none;
        none.text = "Gate";
        plexa::scan_pdf::ReconstructedText blank;
        blank.text = " \n";
        // The records come in another order than the objects, so they are matched by text and not
        // by position. "Gate" and the blank record match nothing and must mark nothing, which
        // leaves "Tank" as it was.
        mark_ocr_text_objects(objects, {pump, evidence, none, blank});
        QVERIFY(!objects[0].ocr_text); // only the last of two equal texts
        // `keep_alone` follows from_embedded_evidence. "Pump" below is matched by a record without
        // it and gets only the OCR mark.
        QVERIFY(objects[1].ocr_text && objects[1].keep_alone);
        QVERIFY(objects[2].ocr_text && !objects[2].keep_alone);
        QVERIFY(!objects[3].ocr_text);

        // Two equal texts take both objects.
        objects[1].ocr_text = false;
        // With both "Valve" objects unmarked again, the first record takes one and the second has
        // to move on to the other, since an object that is already marked is not used twice.
        mark_ocr_text_objects(objects, {evidence, evidence});
        QVERIFY(objects[1].ocr_text);
        QVERIFY(objects[0].ocr_text);
    }

    void unitIds()
    {
        // The page is counted from zero and printed from one, while the unit number is printed as
        // given. Four digits are a minimum width, so 10000 comes out in full and is not cut.
        QCOMPARE(pdf_unit_id(2, 12), std::string("p0003-r0012"));
        QCOMPARE(pdf_unit_id(0, 10000), std::string("p0001-r10000"));
        QCOMPARE(pdf_unit_id(10000, 1), std::string("p10001-r0001"));
    }

    // No row is true in more than one column. The near misses mark the limits: QTY has the shape
    // of a three-letter code but is a word to translate, "N3" lacks the second letter of "NX10",
    // ABCD is one letter too long for a code and counts as a title, and thirteen words are too
    // many for one.
    void labelClasses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("axis");
        QTest::addColumn<bool>("compact");
        QTest::addColumn<bool>("ole");
        QTest::addColumn<bool>("title");
        QTest::newRow("X1") << "X1" << true << false << false << false;
        QTest::newRow("Y12") << "Y12" << true << false << false << false;
        QTest::newRow("NX10") << "NX10" << true << false << false << false;
        QTest::newRow("ny7") << "ny7" << true << false << false << false;
        QTest::newRow("N3") << "N3" << false << false << false << false;
        QTest::newRow("X") << "X" << false << true << false << false;
        QTest::newRow("XA1") << "XA1" << false << false << false << false;
        QTest::newRow("NX") << "NX" << false << true << false << false;
        QTest::newRow("X12345") << "X12345" << false << false << false << false;
        QTest::newRow("AB") << "AB" << false << true << false << false;
        QTest::newRow("P") << "P" << false << true << false << false;
        QTest::newRow("ABC") << "ABC" << false << true << false << false;
        QTest::newRow("QTY") << "QTY" << false << false << false << false;
        QTest::newRow("Ab") << "Ab" << false << false << false << false;
        QTest::newRow("ABCD") << "ABCD" << false << false << false << true;
        QTest::newRow("OLE") << "Windows OLE Object" << false << false << true << false;
        QTest::newRow("OLE bracketed") << "[windows-ole object]" << false << false << true << false;
        QTest::newRow("OLE split") << "Windows OLEObject" << false << false << false << false;
        QTest::newRow("GENERAL NOTES") << "GENERAL NOTES" << false << false << false << true;
        QTest::newRow("leading space") << "  SECTION A A" << false << false << false << true;
        QTest::newRow("DN50 NOTES") << "DN50 NOTES" << false << false << false << false;
        QTest::newRow("BOP ELEVATION") << "BOP ELEVATION" << false << false << false << false;
        QTest::newRow("Notes") << "Notes" << false << false << false << false;
        QTest::newRow("punctuated") << "NOTE: SEE" << false << false << false << false;
        QTest::newRow("thirteen words") << "A B C D E F G H I J K L M" << false << false << false << false;
    }

    void labelClasses()
    {
        QFETCH(QString, text);
        QFETCH(bool, axis);
        QFETCH(bool, compact);
        QFETCH(bool, ole);
        QFETCH(bool, title);
        const std::string t = text.toStdString();
        // All four checks run on each text, so a row also fixes what the text must not be taken
        // for.
        QCOMPARE(detail::is_geometric_axis_label(t), axis);
        QCOMPARE(detail::is_compact_schematic_code(t), compact);
        QCOMPARE(detail::is_windows_ole_placeholder(t), ole);
        QCOMPARE(detail::is_title_like_label(t), title);
    }

    void dropsLabelsThatAreNotLanguage_data()
    {
        QTest::addColumn<bool>("protect");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QStringList>("notes");
        // With protection, AB and P count as codes and QTY does not. The two placeholder labels
        // share a single note, while axis labels and codes are counted in theirs.
        QTest::newRow("protected")
            << true << QStringList{"QTY", "Pump P-101A"}
            << QStringList{"preserved 2 geometric axis labels as non-language objects",
                           "preserved 2 compact schematic code labels",
                           "preserved Windows OLE placeholder because embedded source content is unavailable"};
        // Without protection only the axis labels X1 and NX10 are dropped; codes and placeholders
        // go on to translation.
        QTest::newRow("unprotected")
            << false << QStringList{"AB", "Windows OLE Object", "QTY", "P", "[windows-ole object]", "Pump P-101A"}
            << QStringList{"preserved 2 geometric axis labels as non-language objects"};
    }

    void dropsLabelsThatAreNotLanguage()
    {
        QFETCH(bool, protect);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, notes);
        std::vector<PageTextObject> objects;
        double y = 800;
        // y is lowered before each label, so they stand at 740, 680 and so on down to 320. At 60
        // pt apart no two 10 pt labels can be joined, and the order of the list is also the
        // reading order.
        for (const char *text : {"X1", "AB", "Windows OLE Object", "QTY", "NX10", "P", "[windows-ole object]",
                                 "Pump P-101A"})
            objects.push_back(object(text, 40, y -= 60, 10));
        objects = numbered(objects);
        std::vector<std::string> got;
        const std::vector<TextLineUnit> units =
            build_text_line_units(1, objects, false, protect, got, nullptr, 595, 842);
        QCOMPARE(qlist(texts(units)), kept);
        QCOMPARE(qlist(got), notes);
        // Ids count the units that were kept, from one, so dropped labels leave no gaps. In the
        // protected row QTY is p0002-r0001 and the pump p0002-r0002, as the page index is 1.
        for (std::size_t k = 0; k < units.size(); ++k) {
            QCOMPARE(units[k].id, pdf_unit_id(1, k + 1));
            QCOMPARE(units[k].index, 1);
            QCOMPARE(units[k].type, std::string("text_line"));
        }
        const TextLineUnit &pump = units.back();
        // The tokens are filled in only under protection, and then have to equal what
        // protected_translation_tokens gives for the same text.
        QCOMPARE(pump.protected_tokens.empty(), !protect);
        if (protect)
            QCOMPARE(pump.protected_tokens, protected_translation_tokens("Pump P-101A"));
    }

    // The expected values are 0 for left, 1 for centred and 2 for right. In the centred row the
    // middles agree: 100 + 25, 115 + 10 and 75 + 50 are all 125. In the right row the ends agree:
    // 100 + 50, 130 + 20 and 50 + 100 are all 150.
    void alignment_data()
    {
        QTest::addColumn<QList<double>>("starts"); // left edge of each line
        QTest::addColumn<QList<double>>("widths"); // characters per line
        QTest::addColumn<bool>("outline");
        QTest::addColumn<QList<int>>("expected");
        // Three ruled lines 14 pt apart, 10 pt text (5 pt a character).
        QTest::newRow("left") << QList<double>{100, 100, 100} << QList<double>{10, 4, 20} << false
                              << QList<int>{0, 0, 0};
        QTest::newRow("centred") << QList<double>{100, 115, 75} << QList<double>{10, 4, 20} << false
                                 << QList<int>{1, 1, 1};
        QTest::newRow("right") << QList<double>{100, 130, 50} << QList<double>{10, 4, 20} << false
                               << QList<int>{2, 2, 2};
    }

    void alignment()
    {
        QFETCH(QList<double>, starts);
        QFETCH(QList<double>, widths);
        QFETCH(bool, outline);
        QFETCH(QList<int>, expected);
        std::vector<PageTextObject> objects;
        // The letters are lower case so that no line looks like a title, a code or an axis label,
        // and position alone decides the alignment.
        for (int k = 0; k < starts.size(); ++k)
            objects.push_back(object(std::string(std::size_t(widths[k]), 'a'), starts[k], 500 - 14 * k, 10));
        objects = numbered(objects);
        std::vector<std::string> notes;
        const std::vector<TextLineUnit> units =
            build_text_line_units(0, objects, outline, false, notes, nullptr, 595, 842);
        QList<int> got;
        for (const TextLineUnit &unit : units)
            got << unit.alignment;
        QCOMPARE(got, expected);
    }

    // A single label has no neighbours to align with, so either its wording or its place decides.
    // At x = 40 its centre is 72.5, far from the page middle, and only a title on an outline page
    // is centred. At 269 the centre is 301.5, still close enough, and at 271 it is 303.5, which is
    // too far.
    void aloneLabelAlignment_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("x");
        QTest::addColumn<bool>("outline");
        QTest::addColumn<int>("expected");
        // 13 bytes at 10 pt: 65 pt wide; the page middle is 297.5.
        QTest::newRow("title on an outline page") << "GENERAL NOTES" << 40.0 << true << 1;
        QTest::newRow("title on a text page") << "GENERAL NOTES" << 40.0 << false << 0;
        QTest::newRow("not title-like") << "DN50 NOTES AA" << 40.0 << true << 0;
        QTest::newRow("on the page middle") << "General notes" << 265.0 << false << 1;
        QTest::newRow("4 pt off the middle") << "General notes" << 269.0 << false << 1;
        QTest::newRow("6 pt off the middle") << "General notes" << 271.0 << false << 0;
    }

    void aloneLabelAlignment()
    {
        QFETCH(QString, text);
        QFETCH(double, x);
        QFETCH(bool, outline);
        QFETCH(int, expected);
        std::vector<PageTextObject> objects = numbered({object(text.toStdString(), x, 500, 10)});
        std::vector<std::string> notes;
        const std::vector<TextLineUnit> units =
            build_text_line_units(0, objects, outline, false, notes, nullptr, 595, 842);
        QCOMPARE(units.size(), std::size_t(1));
        QCOMPARE(units[0].alignment, expected);
    }

    void lineGeometryAndSizes()
    {
        // "Pump" ends at 120 and "P-101A" starts at 123, a gap small enough for one line and wide
        // enough for a space in the text. The turned pair has the same layout upwards: "Turned"
        // ends at y = 130 and "label" starts at 132.
        std::vector<PageTextObject> objects =
            numbered({object("Pump", 100, 500, 10), object("P-101A", 123, 500, 10), object("Tank", 100, 300, 10),
                      object("Turned", 400, 100, 10, 90), object("label", 400, 132, 10, 90)});
        // Only the first object of the line is coloured, so the value in the unit below shows that
        // the first one supplies it.
        objects[0].fill_r = 200;
        std::vector<std::string> notes;
        const std::vector<TextLineUnit> units =
            build_text_line_units(0, objects, false, false, notes, nullptr, 595, 842);
        QCOMPARE(qlist(texts(units)), (QStringList{"Pump P-101A", "Tank", "Turned label"}));

        const TextLineUnit &pump = units[0];
        // The units point into the caller's vector. It has to outlive them and must not grow or be
        // reordered while they are in use.
        QCOMPARE(pump.source_objects, (std::vector<PageTextObject *>{&objects[0], &objects[1]}));
        QVERIFY(pump.has_oriented_box);
        QCOMPARE(pump.source_size, 10.0);
        QCOMPARE(pump.fill_r, 200);
        QVERIFY(pump.line_measure > 0 && pump.line_measure <= 1);
        // The joined line reaches from 100 to 153, so its extent along the baseline is about 53
        // pt, more than either object has alone.
        QVERIFY(pump.umax - pump.umin > 50);
        QVERIFY(!pump.single_line && !pump.cover && pump.line_boxes.empty());

        const TextLineUnit &tank = units[1]; // one object: no box, no size of its own
        QVERIFY(!tank.has_oriented_box);
        QCOMPARE(tank.source_size, 0.0);

        const TextLineUnit &turned = units[2];
        QCOMPARE(turned.angle, 90.0);
        QVERIFY(turned.has_oriented_box);
        // Along the baseline the box runs up the page, across it over the text's height.
        QVERIFY(std::fabs((turned.umax - turned.umin) - (turned.y1 - turned.y0)) < 0.5);
        QVERIFY(std::fabs((turned.vmax - turned.vmin) - (turned.x1 - turned.x0)) < 0.5);
    }

    void separateObjectsStayAlone()
    {
        // The same two objects become one line in lineGeometryAndSizes, so two units here can only
        // come from the request to keep them apart.
        std::vector<PageTextObject> objects = numbered({object("Pump", 100, 500, 10), object("P-101A", 123, 500, 10)});
        std::vector<std::string> notes;
        // Holds object indices; 1 is "P-101A". Naming one object of the pair is enough to separate
        // both.
        const std::set<std::size_t> separate{1};
        QCOMPARE(build_text_line_units(0, objects, false, false, notes, &separate, 595, 842).size(), std::size_t(2));
        // The second call passes no set, so the flag on the object has to do the same work by
        // itself.
        objects[1].keep_alone = true;
        QCOMPARE(build_text_line_units(0, objects, false, false, notes, nullptr, 595, 842).size(), std::size_t(2));
    }

    // Units as a reader sees the page: TeX's word spaces and cairo's cell
    // jumps, both adjustments inside one TJ, give words and separate cells.
    void unitsFromShowAdjustments_data()
    {
        QTest::addColumn<QByteArray>("pdf");
        QTest::addColumn<QStringList>("expected");
        // The numbers in a TJ are thousandths of the font size, and a negative one moves the next
        // glyphs away. Those near -333 are word spaces, while 28 and -28 are kerning inside a
        // word: "c" and "hapter" have to come out as "chapter".
        QTest::newRow("pdfTeX paragraph")
            << pdfTexPage({"(This)-333(c)28(hapter)-334(describ)-28(es)-333(all)-334(the)-333(Nettle)-334(functions,)",
                           "(and)-333(ho)28(w)-334(to)-333(use)-334(them.)"})
            << QStringList{"This chapter describes all the Nettle functions,", "and how to use them."};
        // Four rows of six cells, each cell a unit of its own. "M16x65 螺栓" has a space inside one
        // cell, so a gap of that size must not split it.
        QTest::newRow("cairo table")
            << TestSupport::readFile(TestSupport::sourceDir() + "/tests/pdf/translation/data/cairo-table.pdf")
            << QString::fromUtf8("序号|名称|型号|规格|数量|备注|1|闸阀|Z41H-16C|DN100|2|法兰连接|2|截止阀|J41H-25|DN80|4|"
                                 "M16x65 螺栓|3|止回阀|H44H-16C|DN50|6|水平安装")
                   .split(QLatin1Char('|'));
    }

    void unitsFromShowAdjustments()
    {
        QFETCH(QByteArray, pdf);
        QFETCH(QStringList, expected);
        PdfTranslationTests::TextLoadedPage loaded(pdf, 0);
        QVERIFY(loaded.text);
        std::string error;
        std::vector<std::string> notes;
        std::vector<PageTextObject> objects = collect_page_text_objects(loaded.page, loaded.text, true, error, notes, false);
        QVERIFY2(error.empty(), error.c_str());
        // The objects keep the indices the collector gave them, so the two steps are tested in the
        // way they work together.
        const auto units = build_text_line_units(0, objects, false, false, notes, nullptr, 612, 792);
        QCOMPARE(qlist(texts(units)), expected);
    }

    void ocrSizes_data()
    {
        QTest::addColumn<double>("ownSize");
        QTest::addColumn<QList<double>>("neighbourSizes");
        QTest::addColumn<double>("expected");
        // The size is 1.1 times the median of the neighbours: 10, 10 and 12 have the median 10 and
        // give 11. An own size only lowers the result, so 9 stays and 14 is reduced to 11. With
        // neither, the size remains 0.
        QTest::newRow("from the neighbours") << 0.0 << QList<double>{10, 10, 12} << 11.0;
        QTest::newRow("own size is smaller") << 9.0 << QList<double>{10, 10, 12} << 9.0;
        QTest::newRow("own size is larger") << 14.0 << QList<double>{10, 10, 12} << 11.0;
        QTest::newRow("no neighbours") << 0.0 << QList<double>{} << 0.0;
        // Eight nearest of ten: sizes 1..8 by distance, median 4.5.
        QTest::newRow("eight nearest") << 0.0 << QList<double>{1, 2, 3, 4, 5, 6, 7, 8, 100, 100} << 1.1 * 4.5;
    }

    void ocrSizes()
    {
        QFETCH(double, ownSize);
        QFETCH(QList<double>, neighbourSizes);
        QFETCH(double, expected);
        std::vector<PageTextObject> objects{ocrObject("Scanned label", 200, 400, ownSize)};
        const double cx = (objects[0].left + objects[0].right) / 2, cy = (objects[0].bottom + objects[0].top) / 2;
        // The neighbours stand 10 pt apart to the right, so their order in the list is their order
        // by distance. In the row of ten, the two of size 100 are the farthest and drop out; with
        // all ten counted the median would be 5.5.
        for (int k = 0; k < neighbourSizes.size(); ++k)
            objects.push_back(placed(object("n", 200, 300, neighbourSizes[k]), cx + 10 * (k + 1), cy, 0));
        // Far away (beyond 0.18 of the diagonal) and turned ones do not count.
        objects.push_back(placed(object("far", 0, 0, 2), cx + 190, cy, 0));
        // Lies at distance 0, so it would be the nearest of all if its angle did not rule it out.
        // Either this one or the far one would give the "no neighbours" row a size of 2.2 instead
        // of 0.
        objects.push_back(placed(object("turned", 0, 0, 2, 30), cx, cy, 0));
        objects = numbered(objects);
        std::vector<std::string> notes;
        const std::vector<TextLineUnit> units =
            build_text_line_units(0, objects, false, false, notes, nullptr, 595, 842);
        QVERIFY(units.size() >= 1);
        QCOMPARE(units[0].text, std::string("Scanned label"));
        QVERIFY(units[0].ocr_text);
        QVERIFY2(std::fabs(units[0].source_size - expected) < 1e-9, qPrintable(QString::number(units[0].source_size)));
    }

    void equalDistancesGoByObjectIndex_data()
    {
        QTest::addColumn<bool>("smallerFirst");
        QTest::addColumn<double>("expected");
        // Seven nearer neighbours (1, 1, 1, 100 x 4) and two at one distance
        // (10 and 20) for the eighth place: the median is (eighth + 100) / 2.
        QTest::newRow("size 10 has the lower index") << true << 1.1 * 55;
        QTest::newRow("size 20 has the lower index") << false << 1.1 * 60;
    }

    void equalDistancesGoByObjectIndex()
    {
        QFETCH(bool, smallerFirst);
        QFETCH(double, expected);
        // numbered() is not used in this test, because it would replace the indices that the rows
        // are about.
        std::vector<PageTextObject> objects{ocrObject("Scan", 300, 400, 0)};
        const double cx = (objects[0].left + objects[0].right) / 2, cy = (objects[0].bottom + objects[0].top) / 2;
        int index = 1;
        // The offset and the object index rise together, which puts the seven neighbours 1 to 7 pt
        // away, well inside the 50 pt of the two that compete.
        for (double size : {1, 1, 1, 100, 100, 100, 100})
            objects.push_back(placed(object("n", 0, 0, size), cx + index, cy, index)), ++index;
        // The list order stays the same; only the object indices change.
        objects.push_back(placed(object("a", 0, 0, 10), cx + 50, cy, smallerFirst ? 20 : 21));
        // One stands 50 pt to the right and the other 50 pt above, so the distances are equal and
        // only the object index can decide. If the list order decided instead, both rows would
        // give the same size.
        objects.push_back(placed(object("b", 0, 0, 20), cx, cy + 50, smallerFirst ? 21 : 20));
        std::vector<std::string> notes;
        const std::vector<TextLineUnit> units =
            build_text_line_units(0, objects, false, false, notes, nullptr, 595, 842);
        // Looked up by its OCR mark, because the neighbours lie around the scanned text and its
        // place among the units is not what is tested.
        const auto scan = std::find_if(units.begin(), units.end(), [](const TextLineUnit &u) { return u.ocr_text; });
        QVERIFY(scan != units.end());
        QVERIFY2(std::fabs(scan->source_size - expected) < 1e-9, qPrintable(QString::number(scan->source_size)));
    }
};

} // namespace

std::unique_ptr<QObject> makeTextLineUnitsTest()
{
    return std::make_unique<TextLineUnitsTest>();
}

#include "tst_TextLineUnits.moc"
