/*
 * Checks how a translated PDF reaches the disk: a copy is saved under a staged name, reopened and
 * compared with expected page sizes and texts, then moved to its final name. Further cases cover
 * the text lookup that verification can draw on, whole-file reads, and the sweep of stages left
 * behind. The test class builds its input with PdfBuilder and works on real files in one temporary
 * folder shared by its slots, so a file name used in one slot must not be reused in another. Two
 * cases step outside that: the sweep gets a folder of its own because it counts what it removes,
 * and the failing save runs in a forked child because its file-size limit would bind the whole
 * process.
 */
#include "PdfTranslationTests.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/PdfPublication.h"
#include "pdf/translation/PdfWritePlace.h"
#include "support/PdfBuilder.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plexa::translation;
namespace pa = plexa::pdfapi;

namespace {

// An open document of the PDF layer, closed with its buffer.
struct OpenDocument
{
    std::vector<std::uint8_t> bytes;
    pa::Document *document = nullptr;
    // The destructor body runs before the members are destroyed, so the document is closed while
    // `bytes` still exists. Moving the close elsewhere must keep that order.
    ~OpenDocument()
    {
        if (document)
            pa::close_document(document);
    }
};

// The text goes into a PDF literal string unescaped, so a label with a backslash or an unbalanced
// parenthesis would break the page. The stream names /F1, which the caller must add to the page's
// resources.
std::string textPage(const std::string &text, double x = 72, double y = 700)
{
    return "BT /F1 12 Tf " + std::to_string(x) + " " + std::to_string(y) + " Td (" + text + ") Tj ET";
}

class PublicationTest : public QObject
{
    Q_OBJECT

    plexa::pdf::PdfiumParser layer; // keeps the PDF layer started
    // One folder for the whole test object, removed with it. Files of earlier slots are therefore
    // still there when later slots run.
    std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
    // Numbers the inputs in1.pdf, in2.pdf and so on, so that each call to write() gets a fresh
    // file and data rows do not overwrite one another.
    int files = 0;

    std::filesystem::path path(const QString &name) const { return dir->filePath(name).toStdString(); }

    std::filesystem::path write(PdfBuilder &pdf)
    {
        // The counter is raised before use, so the first file is in1.pdf.
        const QString file = dir->filePath(QStringLiteral("in%1.pdf").arg(++files));
        // QVERIFY returns without a value and so cannot be used in a function that returns a path;
        // qFatal stops the run instead.
        if (!TestSupport::writeFile(file, pdf.save()))
            qFatal("cannot write %s", qPrintable(file));
        return file.toStdString();
    }

    // Three A4 pages, one label each.
    std::filesystem::path threePages()
    {
        PdfBuilder pdf;
        for (const char *label : {"General notes", "Pump P-101A", "Gate valve"}) {
            const PdfBuilder::Ref page = pdf.addPage(textPage(label));
            pdf.addStandardFont(page, "/F1", "/Helvetica");
        }
        return write(pdf);
    }

    // Expected width and height of each page in points, in page order. Tests that need a wrong
    // size change a copy.
    const std::vector<std::pair<double, double>> a4{{595, 842}, {595, 842}, {595, 842}};

    // The texts of a page's top-level objects: text objects directly, the rest
    // through the replacement marks inside forms.
    std::string pageTexts(const std::filesystem::path &file, bool replacementsOnly)
    {
        OpenDocument doc;
        doc.document = plexa::pdf::load_document_from_file(file, doc.bytes, nullptr);
        // A marker text instead of an empty result: the case that expects no replacements compares
        // with "", and a document that failed to load must not pass for that.
        if (!doc.document)
            return "<no document>";
        // Only the first page is read, so callers put everything they want to see on it.
        pa::Page *page = pa::load_page(doc.document, 0);
        pa::TextPage *text = pa::text_load_page(page);
        std::string out;
        for (int i = 0; i < pa::page_count_objects(page); ++i) {
            pa::PageObject *object = pa::page_get_object(page, i);
            // The marked texts are appended to `out` without separators. In the other mode each
            // object gives a "[trimmed|raw]" pair, the last argument choosing the raw form, so
            // both variants are compared in one string.
            if (replacementsOnly)
                native_replacement_texts(object, text, out);
            else
                out += "[" + text_object_text(object, text, false) + "|" + text_object_text(object, text, true) + "]";
        }
        // Closed in reverse order of loading: text page, page, and then the document through
        // OpenDocument's destructor on return.
        pa::text_close_page(text);
        pa::close_page(page);
        return out;
    }

private Q_SLOTS:
    void savesReopensAndVerifies()
    {
        const std::filesystem::path input = threePages();
        OpenDocument doc;
        doc.document = plexa::pdf::load_document_from_file(input, doc.bytes, nullptr);
        QVERIFY(doc.document);
        // The staged file lies in the same folder as the later output, so publishing it stays
        // within one file system.
        const std::filesystem::path staged = path(QStringLiteral("out.pdf.publish-stage.1.pdf"));
        std::string error;
        QVERIFY2(save_pdf_copy(doc.document, staged, error), error.c_str());

        bool reopened = false;
        bool verified = false;
        // One list per page. Page 2 names "P-101A" before "Pump" although the page reads "Pump
        // P-101A", so the order within a page does not matter. Page 3 holds text but lists none,
        // which requires nothing of it.
        const std::vector<std::vector<std::string>> manifest{{"General notes"}, {"P-101A", "Pump"}, {}};
        QVERIFY2(verify_translated_pdf(staged, 3, a4, manifest, reopened, verified, error), error.c_str());
        QVERIFY(reopened && verified);

        // The staged name is taken now: a second save refuses it and leaves it whole.
        const QByteArray before = TestSupport::readFile(QString::fromStdString(staged.string()));
        QVERIFY(!save_pdf_copy(doc.document, staged, error));
        QCOMPARE(error, std::string("failed to open temporary output file"));
        QCOMPARE(TestSupport::readFile(QString::fromStdString(staged.string())), before);

        // A planted link is not followed.
        const std::filesystem::path target = path(QStringLiteral("victim.txt"));
        QVERIFY(TestSupport::writeFile(QString::fromStdString(target.string()), "keep"));
        const std::filesystem::path link = path(QStringLiteral("planted.pdf"));
        // The link's own name is already taken, so the save has to fail there too. Had it opened
        // the link for writing, victim.txt would have lost its content.
        std::filesystem::create_symlink(target, link);
        QVERIFY(!save_pdf_copy(doc.document, link, error));
        QCOMPARE(TestSupport::readFile(QString::fromStdString(target.string())), QByteArray("keep"));

        // Publication moves the file; the staged name is gone afterwards.
        const std::filesystem::path output = path(QStringLiteral("out.pdf"));
        // The last argument says whether an existing output may be replaced. Nothing is at out.pdf
        // yet, so false is enough here.
        QVERIFY2(publish_translated_pdf(staged, output, error, false), error.c_str());
        QVERIFY(!std::filesystem::exists(staged));
        // The same check after the move shows that the published file is the verified one, not
        // merely a file of that name.
        QVERIFY(verify_translated_pdf(output, 3, a4, manifest, reopened, verified, error));
    }

    // Each failing row changes one thing against the passing row, so the message can only come
    // from that check. In all rows the file itself opens, which is why `reopened` stays true even
    // where verification fails.
    void verificationFailures_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<double>("widen");   // added to page 3's expected width
        QTest::addColumn<int>("manifestPages");
        QTest::addColumn<QString>("expected"); // one more text for page 2
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("reopened");
        QTest::newRow("passes") << 3 << 0.0 << 3 << "" << "" << true;
        QTest::newRow("0.01 pt passes") << 3 << 0.01 << 3 << "" << "" << true;
        QTest::newRow("0.02 pt fails") << 3 << 0.02 << 3 << ""
                                       << "translated PDF failed geometry/text verification" << true;
        QTest::newRow("-0.02 pt fails") << 3 << -0.02 << 3 << ""
                                        << "translated PDF failed geometry/text verification" << true;
        QTest::newRow("page count") << 2 << 0.0 << 3 << "" << "translated PDF page count changed" << true;
        // Page 3 has nothing to check but still needs its entry.
        QTest::newRow("short manifest") << 3 << 0.0 << 2 << ""
                                        << "translated PDF verification manifest is incomplete" << true;
        QTest::newRow("missing text") << 3 << 0.0 << 3 << "Centrifugal"
                                      << "translated PDF is missing searchable text on page 2: Centrifugal" << true;
    }
    void verificationFailures()
    {
        QFETCH(int, pages);
        QFETCH(double, widen);
        QFETCH(int, manifestPages);
        QFETCH(QString, expected);
        QFETCH(QString, error);
        QFETCH(bool, reopened);
        const std::filesystem::path file = threePages();
        // The sizes are cut to the expected page count, so in the "page count" row both inputs
        // agree on two pages and only the three-page file differs from them.
        std::vector<std::pair<double, double>> sizes(a4.begin(), a4.begin() + pages);
        // The third entry exists only when three pages are expected; without the condition the
        // "page count" row would write past the end.
        if (pages == 3)
            sizes[2].first += widen;
        std::vector<std::vector<std::string>> manifest{{"General notes"}, {"Pump P-101A"}, {}};
        // Resizing to 2 drops only page 3's empty list, so no expected text is lost and the
        // missing entry is the sole difference.
        manifest.resize(std::size_t(manifestPages));
        if (!expected.isEmpty())
            manifest[1].push_back(expected.toStdString());
        bool wasReopened = false;
        // Starts as true, the opposite of what the failing rows expect, so a call that left the
        // flag alone would be noticed.
        bool verified = true;
        std::string message;
        const bool ok = verify_translated_pdf(file, pages, sizes, manifest, wasReopened, verified, message);
        // An empty expected message stands for success, so the return value, the flag and the
        // message have to agree with one another.
        QCOMPARE(ok, error.isEmpty());
        QCOMPARE(verified, ok);
        QCOMPARE(wasReopened, reopened);
        QCOMPARE(QString::fromStdString(message), error);
    }

    void missingTextIsCut()
    {
        const std::filesystem::path file = threePages();
        std::string longText;
        // Each round adds 17 characters, so the loop stops after 30 rounds at 510 and the resize
        // cuts the text to 500. The message may quote just the first 160 of them, which ends
        // inside a word, at "Centrif".
        while (longText.size() < 500)
            longText += "Centrifugal pump ";
        longText.resize(500);
        bool reopened = false;
        bool verified = false;
        std::string error;
        QVERIFY(!verify_translated_pdf(file, 3, a4, {{longText}, {}, {}}, reopened, verified, error));
        QCOMPARE(error, "translated PDF is missing searchable text on page 1: " + longText.substr(0, 160));

        QVERIFY(TestSupport::writeFile(dir->filePath(QStringLiteral("junk.pdf")), "not a pdf"));
        // The empty manifest would be an error as well, but the message names the reopening, so a
        // file that cannot be opened is reported first. The call before left `reopened` true,
        // hence the check also shows that the flag is reset.
        QVERIFY(!verify_translated_pdf(path(QStringLiteral("junk.pdf")), 3, a4, {}, reopened, verified, error));
        QVERIFY(!reopened && !verified);
        QCOMPARE(error, std::string("translated PDF could not be reopened"));
    }

    void objectTexts()
    {
        PdfBuilder pdf;
        // The first text has two leading spaces and a trailing tab, which the trimmed form loses
        // and the raw form keeps. The second has nothing to trim, so both forms are equal.
        const PdfBuilder::Ref page = pdf.addPage("BT /F1 12 Tf 72 700 Td (  Gate valve\t) Tj ET "
                                                 "BT /F1 12 Tf 72 500 Td (AB) Tj ET");
        pdf.addStandardFont(page, "/F1", "/Helvetica");
        QCOMPARE(QString::fromStdString(pageTexts(write(pdf), false)), QStringLiteral("[Gate valve|  Gate valve\t][AB|AB]"));
    }

    // The search finds a mark eight forms deep and gives up at nine without an error. Changing the
    // depth limit means changing these rows.
    void replacementsInNestedForms_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<QString>("found");
        QTest::newRow("one form") << 1 << "Deep";
        QTest::newRow("eight forms") << 8 << "Deep";
        QTest::newRow("nine forms") << 9 << "";
    }
    void replacementsInNestedForms()
    {
        QFETCH(int, depth);
        QFETCH(QString, found);
        PdfBuilder pdf;
        // "Unmarked" on the page and "Plain" in the innermost form lie outside the mark, so either
        // of them in the result would mean that ordinary text is taken for a replacement.
        PdfBuilder::Ref owner = pdf.addPage("q /Fm1 Do Q BT /F1 12 Tf 72 700 Td (Unmarked) Tj ET");
        pdf.addStandardFont(owner, "/F1", "/Helvetica");
        // Builds a chain: the page draws /Fm1, that form draws /Fm2, and the last one holds the
        // marked text. With depth 1 the first form is already the innermost.
        for (int level = 1; level <= depth; ++level) {
            const bool innermost = level == depth;
            const std::string content =
                innermost ? "/TelvoNativeStreamReplacement <</Id 3>> BDC BT /F1 12 Tf 72 650 Td (Deep) Tj ET EMC "
                            "BT /F1 12 Tf 72 600 Td (Plain) Tj ET"
                          : "q /Fm" + std::to_string(level + 1) + " Do Q";
            // The new form becomes the owner, so the next one is added to its resources, where the
            // name in its content is looked up.
            owner = pdf.addForm(owner, "/Fm" + std::to_string(level), content, "[0 0 595 842]");
            if (innermost)
                pdf.addStandardFont(owner, "/F1", "/Helvetica");
        }
        QCOMPARE(QString::fromStdString(pageTexts(write(pdf), true)), found);
    }

    void publicationKeepsAnExistingOutput()
    {
        const std::filesystem::path staged = path(QStringLiteral("stage.pdf"));
        const std::filesystem::path output = path(QStringLiteral("taken.pdf"));
        QVERIFY(TestSupport::writeFile(QString::fromStdString(staged.string()), "new"));
        QVERIFY(TestSupport::writeFile(QString::fromStdString(output.string()), "saved meanwhile"));
        std::string error;
        // Without permission to replace, an output that appeared in the meantime wins: it keeps
        // its content and the staged file survives, so the same stage can be published again
        // below.
        QVERIFY(!publish_translated_pdf(staged, output, error, false));
        QCOMPARE(error, std::string("failed to atomically publish translated PDF"));
        QCOMPARE(TestSupport::readFile(QString::fromStdString(output.string())), QByteArray("saved meanwhile"));
        QVERIFY(std::filesystem::exists(staged));
        QVERIFY(publish_translated_pdf(staged, output, error, true));
        QCOMPARE(TestSupport::readFile(QString::fromStdString(output.string())), QByteArray("new"));
        QVERIFY(!publish_translated_pdf(staged, output, error, true)); // nothing left to move
    }

    void readsWholeRegularFiles()
    {
        // Filled beforehand, so the final comparison also shows that a successful read replaces
        // the old content and does not append to it.
        std::vector<std::uint8_t> bytes{1, 2, 3};
        QVERIFY(TestSupport::writeFile(dir->filePath(QStringLiteral("empty.bin")), QByteArray()));
        QVERIFY(!read_file_bytes(path(QStringLiteral("empty.bin")), bytes));
        // A directory can exist and still not be a regular file, so it has to be refused like the
        // empty and the absent one.
        QVERIFY(!read_file_bytes(dir->path().toStdString(), bytes));
        QVERIFY(!read_file_bytes(path(QStringLiteral("absent.bin")), bytes));
        // The length is given because the data starts with a zero byte, at which a plain C string
        // would end. The read must not stop there either.
        QVERIFY(TestSupport::writeFile(dir->filePath(QStringLiteral("four.bin")), QByteArray("\0abc", 4)));
        QVERIFY(read_file_bytes(path(QStringLiteral("four.bin")), bytes));
        QCOMPARE(bytes, (std::vector<std::uint8_t>{0, 'a', 'b', 'c'}));
    }

    // Stages that earlier versions left beside the output (no owner in the
    // name) go once they are old and nobody holds them open; anything else
    // of a like name stays.
    void sweepsUnownedStages_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<QString>("holder"); // "", "self", "child"; "link" makes a link to a stage
        QTest::addColumn<bool>("removed");
        QTest::newRow("old publish stage") << "out.pdf.publish-stage.1734567890123.pdf" << 3600 << "" << true;
        QTest::newRow("old merge stage") << "a b.pdf.native-merge-stage.42.pdf" << 3600 << "" << true;
        QTest::newRow("old OCR stage") << "scan_cn.pdf.ocr-stage.7.pdf" << 3600 << "" << true;
        QTest::newRow("held open by this process") << "out.pdf.publish-stage.2.pdf" << 3600 << "self" << false;
        QTest::newRow("held open by another process") << "out.pdf.publish-stage.3.pdf" << 3600 << "child" << false;
        QTest::newRow("written a minute ago") << "out.pdf.publish-stage.4.pdf" << 60 << "" << false;
        QTest::newRow("a link in a stage's name") << "out.pdf.publish-stage.5.pdf" << 3600 << "link" << false;
        QTest::newRow("no serial") << "out.pdf.publish-stage.pdf" << 3600 << "" << false;
        QTest::newRow("another word") << "out.pdf.final.6.pdf" << 3600 << "" << false;
        QTest::newRow("not a PDF name") << "out.pdf.publish-stage.8.tmp" << 3600 << "" << false;
    }
    void sweepsUnownedStages()
    {
        QFETCH(QString, name);
        QFETCH(int, ageSeconds);
        QFETCH(QString, holder);
        QFETCH(bool, removed);
        // A folder for this row alone: stages that other slots left in the shared folder would
        // change the count.
        const std::unique_ptr<QTemporaryDir> folder = TestSupport::makeTempDir();
        const QString file = folder->filePath(name);
        const QString target = folder->filePath(QStringLiteral("elsewhere.pdf"));
        QVERIFY(TestSupport::writeFile(holder == "link" ? target : file, "%PDF-1.7 partial"));
        if (holder == "link")
            QVERIFY(QFile::link(target, file));
        // Declared outside the condition so that the descriptor stays open until the slot returns,
        // past the sweep.
        QFile self(file);
        QProcess child;
        if (holder == "self")
            QVERIFY(self.open(QIODevice::ReadOnly));
        if (holder == "child") {
            // The child gets the file as its standard input, so a process other than this one
            // holds it open for as long as it sleeps.
            child.setStandardInputFile(file);
            child.start(QStringLiteral("sleep"), {QStringLiteral("600")});
            QVERIFY(child.waitForStarted());
        }
        // The sweep below uses a limit of ten minutes, so 3600 seconds is old enough and 60 is
        // not. Both times of the file are set, access and modification.
        const timespec when{::time(nullptr) - ageSeconds, 0};
        const timespec times[2] = {when, when};
        // Without following links this ages the link itself. The target is aged separately below,
        // so that the link row cannot pass merely because one of the two looks recent.
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
        if (holder == "link")
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(target).constData(), times, 0), 0);

        const int count = write_place::sweep_unowned_stages(folder->path().toStdString(), std::chrono::minutes(10));
        QCOMPARE(count, removed ? 1 : 0);
        // symlink_status looks at the name itself, so a link counts as present whatever becomes of
        // its target.
        QCOMPARE(std::filesystem::exists(std::filesystem::symlink_status(file.toStdString())), !removed);
        if (holder == "link")
            QVERIFY(QFile::exists(target));
        if (holder == "child") {
            child.kill();
            // Waiting ends the child for certain, and with it its descriptor; a sweep right after
            // the kill might still find the file held.
            QVERIFY(child.waitForFinished());
            // Once the holder is gone the stage goes.
            QCOMPARE(write_place::sweep_unowned_stages(folder->path().toStdString(), std::chrono::minutes(10)), 1);
        }
    }

    void saveFailureLeavesNothing()
    {
        // A file-size limit makes the writes fail part way, as a full disk would.
        PdfBuilder pdf;
        std::string content;
        for (int i = 0; i < 400; ++i)
            content += textPage("Line of a long note " + std::to_string(i), 20, 20 + i);
        const PdfBuilder::Ref page = pdf.addPage(content);
        pdf.addStandardFont(page, "/F1", "/Helvetica");
        const std::filesystem::path input = write(pdf);
        const std::filesystem::path staged = path(QStringLiteral("limited.pdf"));
        // The limit set below is per process and its hard part cannot be raised again without
        // privileges, so it is confined to a child. The child reports through its exit code,
        // because a failing QVERIFY there would return into a second copy of the test run.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // By default this signal ends the process when a write passes the limit. Ignored, it
            // lets the write fail with an error that the save has to handle.
            std::signal(SIGXFSZ, SIG_IGN);
            OpenDocument doc;
            doc.document = plexa::pdf::load_document_from_file(input, doc.bytes, nullptr);
            // 600 bytes, far less than the 400 lines of text above. It is set after the input has
            // been loaded and affects only writing.
            const rlimit limit{600, 600};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::string error;
            const bool saved = doc.document && save_pdf_copy(doc.document, staged, error);
            // 0 is the expected failure, 3 a save that went through, and 4 a different error or an
            // input that did not load. _exit follows so that the child runs none of the parent's
            // exit handlers or destructors, which would include removing the shared folder.
            int code = saved ? 3 : error == "PDFium failed to save translated PDF" ? 0 : 4;
            ::_exit(code);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Checked before the exit code, which has a meaning only for a child that was not ended by
        // a signal.
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(!std::filesystem::exists(staged));
    }
};

} // namespace

// The class sits in an unnamed namespace, so the test object is handed out through this function
// as a plain QObject.
std::unique_ptr<QObject> makePublicationTest()
{
    return std::make_unique<PublicationTest>();
}

#include "tst_Publication.moc"
