/*
 * Tests the translation code on fixture PDFs along two paths: in process, through calls such as
 * analyze_pdf_document and the pageUnits helper, and from outside, by starting doctool and
 * checking its exit code, stderr and JSON lines. The in-process path loads a page, collects its
 * text objects, marks those that match OCR texts and then groups them into units, and that order
 * matters because each step works on the records of the one before. Expected values come from
 * pdftotext and pdfimages, from literals about the fixtures, or from the in-process result when
 * doctool's output is compared with it. The test class holds one parser object for its whole life,
 * so the slots can load pages without starting the PDF layer themselves.
 */
#include "PdfTranslationTests.h"

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/PdfDocumentAnalysis.h"
#include "pdf/translation/TextLineUnits.h"
#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plexa::translation;
namespace pa = plexa::pdfapi;

// The fixture PDFs of tests/data/pdf/make_translation_pdfs.py, read by the
// analysis, the text-line units and doctool's pdf subcommands, checked
// against poppler's tools where they overlap.
namespace {

QString fixture(const QString &name)
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/translation/") + name + QStringLiteral(".pdf");
}

QString doctoolProgram()
{
    return TestSupport::binDir() + QStringLiteral("/doctool");
}

// Code points above U+0020 of poppler's text of one page.
std::uint64_t popplerChars(const QString &file, int page)
{
    // The same number for -f and -l limits pdftotext to one page, counted from 1, and "-" sends
    // the text to stdout.
    const TestSupport::ProcessResult text = TestSupport::run(
        QStringLiteral("pdftotext"), {"-f", QString::number(page), "-l", QString::number(page), file, "-"});
    std::uint64_t count = 0;
    // Counting goes over UTF-32, so a character outside the BMP counts once and not as two
    // surrogates. The limit drops spaces, line breaks and the form feed pdftotext writes after a
    // page.
    for (const char32_t c : QString::fromUtf8(text.out).toUcs4())
        count += c > 0x20;
    return count;
}

struct PopplerImage
{
    int page = 0;
    int width = 0;
    int height = 0;
    double ppi = 0; // the smaller of x-ppi and y-ppi
};

// Parses the table that "pdfimages -list" prints, one record per image row. If the tool yields no
// output the list is empty, and a page with images then fails on its count.
std::vector<PopplerImage> popplerImages(const QString &file)
{
    const TestSupport::ProcessResult list = TestSupport::run(QStringLiteral("pdfimages"), {"-list", file});
    std::vector<PopplerImage> images;
    for (const QByteArray &line : list.out.split('\n')) {
        // Columns are split on runs of blanks. The ones used are 0 page, 3 width, 4 height, 12
        // x-ppi and 13 y-ppi.
        const QStringList f = QString::fromLatin1(line).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
        bool number = false;
        // The size test comes first, so f[0] is not touched on a blank line. The comma expression
        // runs toInt only to set number, which skips the heading row, whose first field is the
        // word "page"; the row of dashes has too few fields.
        if (f.size() < 14 || (f[0].toInt(&number), !number))
            continue;
        images.push_back({f[0].toInt(), f[3].toInt(), f[4].toInt(), std::min(f[12].toDouble(), f[13].toDouble())});
    }
    return images;
}

// A fixture page with its text page.
struct FixturePage : PdfTranslationTests::TextLoadedPage
{
    // The file's bytes are read here and handed to the base class. The index counts from 0, unlike
    // the page numbers given to poppler and to doctool's --page.
    FixturePage(const QString &file, int index)
        : TextLoadedPage(TestSupport::readFile(file), index)
    {
    }
};

// The units of one fixture page as the page flow builds them.
struct PageUnits
{
    std::vector<PageTextObject> objects;
    std::vector<TextLineUnit> units;
    std::vector<std::string> notes;
    std::string error;

    // Matches the whole text exactly and returns the first such unit, or null if there is none.
    // The pointer refers into units, so it is valid only while this PageUnits lives and its vector
    // is unchanged.
    const TextLineUnit *find(const std::string &text) const
    {
        for (const TextLineUnit &unit : units)
            if (unit.text == text)
                return &unit;
        return nullptr;
    }
};

// Repeats the page flow for one page. A page that does not load gives an error and no units; an
// error from the collection is stored but does not stop the later steps, so a test that depends on
// a clean collection has to check error itself.
PageUnits pageUnits(const QString &file, int index, bool protect,
                    const std::vector<plexa::scan_pdf::ReconstructedText> &ocr = {})
{
    PageUnits result;
    FixturePage page(file, index);
    if (!page.text) {
        result.error = "page not loaded";
        return result;
    }
    // The true asks for a page with text inside a Form XObject to be refused; formTextOnAFixture
    // checks both settings of this argument.
    result.objects = collect_page_text_objects(page.page, page.text, true, result.error, result.notes, false);
    // Has to run before the units are built, since the units' ocr_text is expected to reflect the
    // marks on their objects. With the default empty list no OCR text is given to match.
    mark_ocr_text_objects(result.objects, ocr);
    // The page size is read here while the page handle is still open; page is destroyed when this
    // function returns.
    result.units = build_text_line_units(index, result.objects, false, protect, result.notes, nullptr,
                                         pa::get_page_width(page.page), pa::get_page_height(page.page));
    // The handles die with the page; the tests read only the records.
    for (PageTextObject &object : result.objects)
        object.object = nullptr;
    return result;
}

// Qt compares string lists entry by entry and reports the first index that differs, which makes a
// failed check of the notes readable.
QStringList qstrings(const std::vector<std::string> &items)
{
    QStringList out;
    for (const std::string &item : items)
        out << QString::fromStdString(item);
    return out;
}

// Expected with and without protection, so both rows of dropsOnTheSheet_data share it.
const QString axisNote = QStringLiteral("preserved 8 geometric axis labels as non-language objects");

// Qt Test runs a slot once per row of the slot with the same name plus _data. The names and types
// in addColumn must agree with the QFETCH lines of the partner, or the fetch fails at run time.
// The slots share only the layer member and read the fixtures without changing them, so they do
// not depend on each other's order.
class TranslationFixturesTest : public QObject
{
    Q_OBJECT

    plexa::pdf::PdfiumParser layer; // keeps the PDF layer started

private Q_SLOTS:
    void analysisAgreesWithPoppler_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("hiddenChars"); // render-mode-3 text pdftotext reads on page 1
        // The 18 is the length of "Invisible layer text" without its blanks: 9 + 5 + 4.
        // titleBlockAlignments checks that the same text does not become a unit.
        QTest::newRow("english sheet") << "english-sheet" << "pure-vector" << 18;
        QTest::newRow("chinese sheet") << "chinese-sheet" << "pure-vector" << 18;
        QTest::newRow("form text") << "form-text" << "pure-vector" << 0;
        QTest::newRow("scan only") << "scan-only" << "scanned-only" << 0;
        QTest::newRow("scan and text") << "scan-mixed" << "mixed-vector-scan" << 0;
        QTest::newRow("line drawing") << "line-drawing" << "scanned-only" << 0;
        QTest::newRow("photo") << "photo" << "scanned-only" << 0;
    }

    void analysisAgreesWithPoppler()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(int, hiddenChars);
        const QString file = fixture(name);
        const PdfDocumentAnalysis analysis = analyze_pdf_document(file.toStdString());
        QVERIFY2(analysis.ok, analysis.error.c_str());
        QCOMPARE(QString::fromLatin1(pdf_document_kind_name(analysis.document_kind)), kind);
        const std::vector<PopplerImage> images = popplerImages(file);
        // Pages count from 1 here to suit poppler, hence the page - 1 when indexing page_signals.
        for (int page = 1; page <= analysis.page_count; ++page) {
            const plexa::scan_pdf::PageSignals &signals = analysis.page_signals[std::size_t(page - 1)];
            // pdftotext also reads invisible text, which the analysis must leave out of its
            // visible count, so the known hidden characters of page 1 are taken off. The
            // subtraction is unsigned: if poppler found fewer than hiddenChars, the value would
            // wrap to a huge number and the comparison would fail.
            const auto expectedChars = popplerChars(file, page) - std::uint64_t(page == 1 ? hiddenChars : 0);
            QCOMPARE(signals.visible_characters, expectedChars);
            std::uint64_t count = 0;
            // Stays 0 on a page without images, so the analysis must then report a resolution of 0
            // within the tolerance below.
            double largestPpi = 0;
            for (const PopplerImage &image : images) {
                if (image.page != page)
                    continue;
                ++count;
                largestPpi = image.ppi; // one image a page in these files
            }
            QCOMPARE(signals.images, count);
            // The tolerance of 1 is needed because pdfimages lists its ppi values rounded, while
            // the analysis reports a fractional number.
            QVERIFY2(std::fabs(signals.largest_image_dpi - largestPpi) <= 1,
                     qPrintable(QStringLiteral("page %1: %2 against %3").arg(page).arg(signals.largest_image_dpi)
                                    .arg(largestPpi)));
        }
    }

    void emptyDocument()
    {
        const PdfDocumentAnalysis analysis = analyze_pdf_document(fixture("no-pages").toStdString());
        // A document without pages is a failure with its own message, not an empty success, and
        // its kind stays uncertain.
        QVERIFY(!analysis.ok);
        QCOMPARE(analysis.error, std::string("input PDF has no pages"));
        QCOMPARE(analysis.document_kind, PdfDocumentKind::uncertain);
    }

    void qualification_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("qualified");
        // The analysis calls both files scanned-only, so this test covers the further step that
        // separates a line drawing from a photo.
        QTest::newRow("line drawing") << "line-drawing" << true;
        QTest::newRow("photo") << "photo" << false;
    }

    void qualification()
    {
        QFETCH(QString, name);
        QFETCH(bool, qualified);
        const std::filesystem::path file = fixture(name).toStdString();
        const ScanOnlyQualification q = qualify_scan_only_document(file, analyze_pdf_document(file));
        QCOMPARE(q.qualified, qualified);
        // Each file counts for at most one page here, so the number of qualifying pages follows
        // directly from the verdict.
        QCOMPARE(q.qualifying_pages, qualified ? 1 : 0);
        // One entry, the page's own, whatever the verdict.
        QVERIFY2(QRegularExpression("^page 1 dpi=\\d+ white=[0-9.]+ edge=[0-9.]+ axis=[0-9.]+ runs=[0-9.]+ score=\\d+$")
                     .match(QString::fromStdString(q.summary))
                     .hasMatch(),
                 q.summary.c_str());
    }

    // A 30000 x 30000 RGB page (2.7 GB decoded): the analysis reads sizes only.
    void hugeImageIsNotDecoded()
    {
        // The image is generated into a temporary directory at run time. At 3 bytes a pixel, 30000
        // x 30000 gives 2,700,000,000 bytes, far above the memory limit checked below.
        const auto dir = TestSupport::makeTempDir();
        const TestSupport::ProcessResult made = TestSupport::run(
            TestSupport::python(),
            {TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/make_translation_pdfs.py"), dir->path(),
             QStringLiteral("huge-image")});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        // The paths are turned into byte arrays before the fork, so the child only passes on
        // pointers that are ready.
        const QByteArray file = dir->filePath(QStringLiteral("huge-image.pdf")).toLocal8Bit();
        const QByteArray out = dir->filePath(QStringLiteral("analysis.json")).toLocal8Bit();
        const QByteArray tool = doctoolProgram().toLocal8Bit();
        // The process is started by hand because wait4 returns the resource usage of exactly this
        // child, which the peak memory check needs.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // Sends the child's stdout to a file, so the parent can wait without having to drain a
            // pipe.
            if (FILE *sink = std::freopen(out.constData(), "w", stdout); !sink)
                ::_exit(127);
            ::execl(tool.constData(), tool.constData(), "pdf", "analyze", file.constData(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        QCOMPARE(::wait4(child, &status, 0, &usage), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // On Linux ru_maxrss is in KiB, so 300 * 1024 stands for 300 MiB. Decoding the whole image
        // would exceed that about nine times.
        QVERIFY2(usage.ru_maxrss < 300 * 1024, qPrintable(QStringLiteral("peak %1 KiB").arg(usage.ru_maxrss)));
        const QList<QJsonObject> lines = TestSupport::jsonLines(TestSupport::readFile(QString::fromLocal8Bit(out)));
        // One line for the document, then one for its single page.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[1].value("images").toInt(), 1);
        // 30000 / 842 * 72 is about 2565.3, which rounds to 2565. The L suffix matches the long
        // that lround returns, as QCOMPARE wants both sides of one type.
        QCOMPARE(std::lround(lines[1].value("largestImageDpi").toDouble()), 2565L); // 30000 px over 842 pt
        QCOMPARE(lines[0].value("documentKindName").toString(), QStringLiteral("scanned-only"));
    }

    void titleBlockAlignments_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("labels"); // rows of: start, centre, end
        // Keep three labels to a row in the order start, centre, end, because the test derives the
        // expected alignment from the position in the list.
        QTest::newRow("english") << "english-sheet"
                                 << QStringList{"Drawn by",   "PUMP STATION",        "Scale 1:50",
                                                "Checked by", "General arrangement", "Rev. C",
                                                "Approved",   "Sheet 1 of 2",        "Date 2026-01-15"};
        QTest::newRow("chinese") << "chinese-sheet"
                                 << QStringList{"设计", "泵站",        "比例 1:50", "校对", "总体布置",
                                                "版本 C", "审核", "第1页 共2页", "日期 2026-01-15"};
    }

    void titleBlockAlignments()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, labels);
        const PageUnits page = pageUnits(fixture(name), 0, true);
        QVERIFY2(page.error.empty(), page.error.c_str());
        for (int k = 0; k < labels.size(); ++k) {
            const TextLineUnit *unit = page.find(labels[k].toStdString());
            QVERIFY2(unit, qPrintable(labels[k]));
            // The column in the list is the alignment: index 0 "Drawn by" gives 0 for start, index
            // 1 "PUMP STATION" gives 1 for centre and index 2 "Scale 1:50" gives 2 for end.
            QCOMPARE(unit->alignment, k % 3);
        }
        // The four-line note starts at its margin.
        QCOMPARE(page.units[1].alignment, 0);
        QCOMPARE(page.units[4].alignment, 0);
        // Unit ids follow the order of the list without gaps. The page argument counts from 0 and
        // the unit number from 1, so the first unit here gets pdf_unit_id(0, 1).
        for (std::size_t k = 0; k < page.units.size(); ++k)
            QCOMPARE(page.units[k].id, pdf_unit_id(0, k + 1));
        QVERIFY(!page.find("Invisible layer text"));
    }

    void turnedLabel_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::newRow("english") << "english-sheet" << "Section A-A";
        QTest::newRow("chinese") << "chinese-sheet" << "剖面 A-A";
    }

    void turnedLabel()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        const PageUnits page = pageUnits(fixture(name), 0, false);
        const TextLineUnit *unit = page.find(text.toStdString());
        QVERIFY(unit);
        QCOMPARE(unit->angle, 90.0);
        // The label is drawn in two pieces that must be joined into one unit; finding it by its
        // full text already depends on that.
        QCOMPARE(unit->source_objects.size(), std::size_t(2));
        QVERIFY(unit->has_oriented_box);
        QCOMPARE(unit->source_size, 11.5); // the median of its 12 and 11 pt pieces
        // u runs up the page along the label, v across it.
        QVERIFY(std::fabs((unit->umax - unit->umin) - (unit->y1 - unit->y0)) < 0.01);
        QVERIFY(std::fabs((unit->vmax - unit->vmin) - (unit->x1 - unit->x0)) < 0.01);
        // The oriented box is in page coordinates and not relative to the label: at 90 degrees u
        // equals y, so umin has to be y0 and not 0.
        QVERIFY(std::fabs(unit->umin - unit->y0) < 0.01);
    }

    void dropsOnTheSheet_data()
    {
        QTest::addColumn<bool>("protect");
        QTest::addColumn<QStringList>("notes");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<QStringList>("dropped");
        // With protection on, the compact code "AB" and the OLE placeholder are dropped and each
        // leaves a note. The axis labels "X1" and "Y3" are dropped in both rows.
        QTest::newRow("protected")
            << true
            << QStringList{axisNote, "preserved 1 compact schematic code labels",
                           "preserved Windows OLE placeholder because embedded source content is unavailable"}
            << QStringList{"QTY", "ACME Holdings Ltd."} << QStringList{"AB", "Windows OLE Object", "X1", "Y3"};
        QTest::newRow("unprotected") << false << QStringList{axisNote}
                                     << QStringList{"QTY", "AB", "Windows OLE Object"} << QStringList{"X1", "Y3"};
    }

    void dropsOnTheSheet()
    {
        QFETCH(bool, protect);
        QFETCH(QStringList, notes);
        QFETCH(QStringList, kept);
        QFETCH(QStringList, dropped);
        const PageUnits page = pageUnits(fixture("english-sheet"), 0, protect);
        // Compares the whole list, so an extra note, a missing one or a changed order fails.
        QCOMPARE(qstrings(page.notes), notes);
        for (const QString &text : kept)
            QVERIFY2(page.find(text.toStdString()), qPrintable(text));
        for (const QString &text : dropped)
            QVERIFY2(!page.find(text.toStdString()), qPrintable(text));
        const TextLineUnit *note = page.find("4. Pump P-101A runs on duty.");
        QVERIFY(note);
        // The sentence stays a unit in both modes; protection only decides whether tokens inside
        // it are recorded.
        QCOMPARE(note->protected_tokens.empty(), !protect);
    }

    void formTextOnAFixture()
    {
        FixturePage page(fixture("form-text"), 0);
        QVERIFY(page.text);
        std::string error;
        std::vector<std::string> notes;
        // In the strict mode one piece of form text refuses the whole page: no objects come back,
        // not even the ordinary "Pump house", and the reason is in error.
        QVERIFY(collect_page_text_objects(page.page, page.text, true, error, notes, false).empty());
        QCOMPARE(error, std::string("page contains text inside a Form XObject; safe replacement is not enabled"));
        // The same string serves both calls, so the message of the refused one is removed first.
        error.clear();
        const std::vector<PageTextObject> objects =
            collect_page_text_objects(page.page, page.text, false, error, notes, false);
        QCOMPARE(objects.size(), std::size_t(1));
        QCOMPARE(objects[0].text, std::string("Pump house"));
        // notes is not cleared between the calls, so this also shows that the refused call left no
        // note behind.
        QCOMPARE(qstrings(notes), QStringList{"text inside Form XObject was preserved and not translated"});
    }

    void ocrTextsOnTheSheet()
    {
        plexa::scan_pdf::ReconstructedText owner;
        owner.text = "ACME Holdings Ltd.";
        plexa::scan_pdf::ReconstructedText contact;
        contact.text = "E-mail: info@example.com";
        // This flag is the only difference in kind between the two OCR texts; it is expected to
        // arrive as keep_alone on the matching page object, while owner leaves it at its default.
        contact.from_embedded_evidence = true;
        const PageUnits page = pageUnits(fixture("english-sheet"), 0, false, {owner, contact});
        const TextLineUnit *ownerUnit = page.find(owner.text);
        const TextLineUnit *contactUnit = page.find(contact.text);
        // Checked before the lines below dereference the two pointers.
        QVERIFY(ownerUnit && contactUnit);
        QVERIFY(ownerUnit->ocr_text && contactUnit->ocr_text);
        QVERIFY(!ownerUnit->source_objects.front()->keep_alone);
        QVERIFY(contactUnit->source_objects.front()->keep_alone);
        // Its own 10 pt is below 1.1 x the 10 pt labels around it.
        QCOMPARE(ownerUnit->source_size, 10.0);
        // A text that was not in the OCR list must stay unmarked.
        QVERIFY(!page.find("Drawn by")->ocr_text);
    }

    void toolRuns_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stderrHas");
        const QString sheet = fixture("english-sheet");
        // Exit code 2 with the usage text stands for a wrong command line, and 1 for a document or
        // page that cannot be processed. --barriers without --native counts as a wrong command
        // line, and so does verify-output without --manifest.
        QTest::newRow("units, no file") << QStringList{"pdf", "units"} << 2 << "usage";
        QTest::newRow("units, form text") << QStringList{"pdf", "units", fixture("form-text")} << 1
                                          << "page 1: page contains text inside a Form XObject";
        QTest::newRow("units, no such page") << QStringList{"pdf", "units", "--page", "3", sheet} << 1 << "page";
        QTest::newRow("units, barriers alone") << QStringList{"pdf", "units", "--barriers", sheet} << 2 << "usage";
        QTest::newRow("analyze, no pages") << QStringList{"pdf", "analyze", fixture("no-pages")} << 1
                                           << "input PDF has no pages";
        QTest::newRow("analyze, two files") << QStringList{"pdf", "analyze", sheet, sheet} << 2 << "usage";
        QTest::newRow("verify, no manifest") << QStringList{"pdf", "verify-output", sheet, sheet} << 2 << "usage";
    }

    void toolRuns()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, stderrHas);
        const TestSupport::ProcessResult run = TestSupport::run(doctoolProgram(), args);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(QString::fromUtf8(run.err).contains(stderrHas), run.err.constData());
    }

    void toolUnits()
    {
        const auto dir = TestSupport::makeTempDir();
        const QString ocr = dir->filePath(QStringLiteral("ocr.tsv"));
        QVERIFY(TestSupport::writeFile(ocr, "ACME Holdings Ltd.\t1\n"));
        const TestSupport::ProcessResult run = TestSupport::run(
            doctoolProgram(), {"pdf", "units", "--page", "1", "--protect", "--ocr", ocr, fixture("english-sheet")});
        QCOMPARE(run.exitCode, 0);
        const QList<QJsonObject> lines = TestSupport::jsonLines(run.out);
        // The reference is built without OCR texts although the tool gets one, so the equal line
        // count below also requires that marking a text neither adds nor removes units or notes.
        const PageUnits page = pageUnits(fixture("english-sheet"), 0, true);
        QCOMPARE(lines.size(), qsizetype(page.units.size() + page.notes.size()));
        std::map<QString, QJsonObject> byText;
        // Relies on the tool printing the units first and the notes after them, in the same order
        // as the in-process lists.
        for (qsizetype k = 0; k < qsizetype(page.units.size()); ++k)
            byText[lines[k].value("text").toString()] = lines[k];
        for (qsizetype k = 0; k < qsizetype(page.notes.size()); ++k)
            QCOMPARE(lines[qsizetype(page.units.size()) + k].value("note").toString(),
                     QString::fromStdString(page.notes[std::size_t(k)]));

        // at() throws if the text is missing, where operator[] would add an empty object and hide
        // the cause.
        const QJsonObject turned = byText.at("Section A-A");
        // QJsonObject returns its keys sorted, so the expected list must be alphabetical. The
        // comparison is exact, and a new field in the tool's output has to be added here.
        QCOMPARE(turned.keys(), (QStringList{"alignment", "angle", "box", "chars", "id", "lineMeasure", "ocr",
                                             "orientedBox", "protectedTokens", "sourceObjects", "sourceSize", "text"}));
        // Blanks are not counted: "Section" has 7 characters and "A-A" has 3.
        QCOMPARE(turned.value("chars").toInt(), 10);
        QCOMPARE(turned.value("sourceObjects").toArray().size(), 2);
        QCOMPARE(turned.value("orientedBox").toArray().size(), 4);
        QCOMPARE(turned.value("sourceSize").toDouble(), 11.5);
        const QJsonObject scale = byText.at("Scale 1:50");
        QCOMPARE(scale.value("alignment").toInt(), 2);
        // The field is present but null for a unit that is not turned, so readers can rely on the
        // key.
        QVERIFY(scale.value("orientedBox").isNull());
        QCOMPARE(scale.value("protectedTokens").toArray(), QJsonArray{"1:50"});
        // Points come with at most 3 decimals.
        for (const QJsonValue v : scale.value("box").toArray())
            QCOMPARE(std::round(v.toDouble() * 1000) / 1000, v.toDouble());
        QVERIFY(byText.at("ACME Holdings Ltd.").value("ocr").toBool());
        QVERIFY(!byText.at("Drawn by").value("ocr").toBool());

        const TestSupport::ProcessResult allowed =
            TestSupport::run(doctoolProgram(), {"pdf", "units", "--allow-form-text", fixture("form-text")});
        QCOMPARE(allowed.exitCode, 0);
        const QList<QJsonObject> formLines = TestSupport::jsonLines(allowed.out);
        // One unit for the ordinary text and one note for the preserved form text.
        QCOMPARE(formLines.size(), 2);
        QCOMPARE(formLines[0].value("id").toString(), QStringLiteral("p0001-r0001"));
        QCOMPARE(formLines[1].value("note").toString(),
                 QStringLiteral("text inside Form XObject was preserved and not translated"));
    }

    // The native-stream mapping's units: each part in one unit, table rules as
    // barriers after the units.
    void toolNativeUnits()
    {
        const TestSupport::ProcessResult run = TestSupport::run(
            doctoolProgram(), {"pdf", "units", "--native", "--barriers", "--page", "1", fixture("english-sheet")});
        QCOMPARE(run.exitCode, 0);
        const QList<QJsonObject> lines = TestSupport::jsonLines(run.out);
        // Collects the part numbers across all units of the page; insert reports false for a
        // number seen before, which would mean two units claim the same part.
        std::set<int> parts;
        int units = 0, barriers = 0;
        for (const QJsonObject &line : lines) {
            if (line.contains("barrier")) {
                ++barriers;
                QCOMPARE(line.value("barrier").toArray().size(), 4);
                continue;
            }
            // Notes have none of the unit fields and are skipped before the order check, so their
            // position is left open.
            if (line.contains("note"))
                continue;
            QCOMPARE(barriers, 0); // units come first
            ++units;
            QVERIFY(line.value("supported").isBool());
            QVERIFY(line.value("lineBoxes").isArray());
            QVERIFY(!line.value("parts").toArray().isEmpty());
            for (const QJsonValue part : line.value("parts").toArray())
                QVERIFY2(parts.insert(part.toInt()).second, "a part in two units");
        }
        // Without these two checks, output with no units or no barriers would pass the loop
        // unnoticed.
        QVERIFY(units > 0);
        QVERIFY(barriers > 0);
    }

    void toolAnalyze()
    {
        const TestSupport::ProcessResult run =
            TestSupport::run(doctoolProgram(), {"pdf", "analyze", "--qualify", fixture("scan-mixed")});
        QCOMPARE(run.exitCode, 0);
        const QList<QJsonObject> lines = TestSupport::jsonLines(run.out);
        // The document line, two page lines and, because of --qualify, a closing line with the
        // verdict.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0].value("documentKind").toInt(), 1);
        QCOMPARE(lines[0].value("documentKindName").toString(), QStringLiteral("mixed-vector-scan"));
        QCOMPARE(lines[0].value("scannedPages").toInt(), 1);
        QCOMPARE(lines[0].value("bornDigitalPages").toInt(), 1);
        QCOMPARE(lines[1].value("page").toInt(), 1);
        QCOMPARE(lines[1].value("kind").toString(), QStringLiteral("scanned"));
        QCOMPARE(lines[2].value("kind").toString(), QStringLiteral("born-digital"));
        QCOMPARE(lines[2].value("visibleCharacters").toInt(), 22);
        for (const char *key : {"visibleTextObjects", "nativeTextZones", "pathObjects", "pathOperations", "images",
                                "rasterCoverage", "maxImageCoverage", "largestImageDpi", "candidatePaths",
                                "groupedPathShare", "confidence", "embeddedTextEvidence", "width", "height"})
            QVERIFY2(lines[1].contains(key), key);
        // A document that does not qualify is a normal result: the exit code above is still 0 and
        // the reason is in summary.
        QCOMPARE(lines[3].value("qualified").toBool(), false);
        QCOMPARE(lines[3].value("summary").toString(), QStringLiteral("document is not structurally scan-only"));

        const TestSupport::ProcessResult drawing =
            TestSupport::run(doctoolProgram(), {"pdf", "analyze", "--qualify", fixture("line-drawing")});
        QCOMPARE(drawing.exitCode, 0);
        // The verdict is the last line, so it can be read without knowing how many page lines come
        // before it.
        const QJsonObject last = TestSupport::lastJsonLine(drawing.out);
        QVERIFY(last.value("qualified").toBool());
        QCOMPARE(last.value("qualifyingPages").toInt(), 1);
        QCOMPARE(last.value("pageDpi").toArray().size(), 1);
    }

    void toolVerifyOutput_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        // The manifest holds one list of texts per page, in page order. The sheet needs two lists,
        // which is why the manifest with a single list is reported as incomplete even though its
        // text is on page 1.
        QTest::newRow("found") << QByteArray(R"({"pages":[["Drawn by","Section A-A"],["pump details"]]})") << 0
                               << "";
        QTest::newRow("missing text") << QByteArray(R"({"pages":[["Drawn by"],["Gate valve"]]})") << 1
                                      << "translated PDF is missing searchable text on page 2: Gate valve";
        QTest::newRow("short manifest") << QByteArray(R"({"pages":[["Drawn by"]]})") << 1
                                        << "translated PDF verification manifest is incomplete";
    }

    void toolVerifyOutput()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        const auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath(QStringLiteral("m.json"));
        QVERIFY(TestSupport::writeFile(path, manifest));
        const QString sheet = fixture("english-sheet");
        const TestSupport::ProcessResult run =
            TestSupport::run(doctoolProgram(), {"pdf", "verify-output", "--manifest", path, sheet, sheet});
        QCOMPARE(run.exitCode, exitCode);
        const QJsonObject result = TestSupport::lastJsonLine(run.out);
        // Also true in the failing rows: the file could be opened, and only the check of its texts
        // or of the manifest failed.
        QCOMPARE(result.value("reopened").toBool(), true);
        QCOMPARE(result.value("verified").toBool(), exitCode == 0);
        QCOMPARE(result.value("error").toString(), error);
    }
};

} // namespace

// The class is in an unnamed namespace, so other source files can get at it only through this
// function, as a plain QObject that the caller owns. The moc file is included at the end because
// the Q_OBJECT class is defined in a source file.
std::unique_ptr<QObject> makeTranslationFixturesTest()
{
    return std::make_unique<TranslationFixturesTest>();
}

#include "tst_TranslationFixtures.moc"
