/*
 * Runs whole PDF translations against a loopback chat-completions server and checks what each run
 * reports, publishes and leaves on disk. Helpers at the top find, generate or write input PDFs.
 * The test class turns one call of detail::translate_pdf into a Run record holding the result, the
 * progress events and the files found beside the output, and the tests compare that record with
 * exact stages, notes and error texts. The server and the generated inputs are shared by the
 * tests, while the output folder and the server's handler are set anew before each of them.
 */
#include "PipelineTests.h"

#include "pdf/translation/PdfTranslator.h"
#include "pdf/translation/PdfTranslator_p.h"
#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"
#include "pdf/ocr/scan/PageReconstruction_p.h"
#include "support/ChatCompletionsServer.h"
#include "support/OcrModels.h"
#include "support/PdfPseudoTranslation.h"
#include "support/TestSupport.h"
#include "../nstream/NstreamTests.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QRectF>
#include <QTest>

using namespace plexa::translation;

namespace PipelineTests {

// Gives a path only and does not check that the file exists, so a misspelled name shows up later,
// when the file is copied or translated.
QString committedPdf(const QString &name)
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/translation/") + name + QStringLiteral(".pdf");
}

// Makes a PDF with the Python script on first use and returns its path, or an empty string when
// the script fails. Callers have to check for the empty string.
QString generatedPdf(const QString &dir, const QString &name)
{
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".pdf");
    // A file already in the folder is reused without a second script run, so tests that share the
    // folder also share the file and must not modify it.
    if (QFileInfo::exists(path))
        return path;
    const TestSupport::ProcessResult made = TestSupport::run(
        TestSupport::python(),
        {TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/make_translation_pdfs.py"), dir, name}, {}, 300000);
    // The script's error output goes to the test log, because the caller sees just an empty path
    // and could not tell why.
    if (made.exitCode != 0) {
        qWarning("%s", made.err.constData());
        return {};
    }
    // Exit code 0 alone is not trusted: the script must also have written the file under the
    // expected name.
    return QFileInfo::exists(path) ? path : QString();
}

// Returns the digest in hex, or an empty array if the file cannot be opened. An empty result
// therefore means "no readable file", which run() uses to recognise an absent input.
QByteArray fileSha256(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// Lists what lies in the folder beyond the expected names, hidden and system files included, so
// that leftovers with a leading dot are found too. An expected name that is absent is not
// reported: an empty result does not prove that the expected files exist.
QStringList strayFiles(const QString &dir, const QStringList &expected)
{
    QStringList stray = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : expected)
        stray.removeAll(name);
    return stray;
}

} // namespace PipelineTests

namespace {

using namespace PipelineTests;
using NstreamTest::Bytes;
namespace pa = plexa::pdfapi;
namespace fs = std::filesystem;

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// Rules and two labels of eleven visible characters each, in Helvetica with widths.
std::string twoLabels()
{
    // "Pump housing" counts 4 + 7 and "Valve spring" 5 + 6 visible characters. The equal counts
    // matter: with one label untranslated, completeness is 11 / 22 = 0.5 exactly. Changing a label
    // changes the percentages expected further down.
    return "0.5 w 40 760 m 300 760 l S 40 640 m 300 640 l S "
           "BT /F1 10 Tf 50 700 Td (Pump housing) Tj ET BT /F1 10 Tf 50 680 Td (Valve spring) Tj ET";
}

// Lines of two text objects each, under a rule.
std::string splitLines()
{
    // Td moves relative to the start of the current line, so the second word of each line starts
    // at x = 50 + 30 = 80. Two Tj operators a line over two lines give the four source objects
    // that the removal test counts.
    return "0.5 w 40 760 m 300 760 l S "
           "BT /F1 10 Tf 50 700 Td (Pump ) Tj 30 0 Td (housing) Tj ET "
           "BT /F1 10 Tf 50 680 Td (Valve ) Tj 30 0 Td (spring) Tj ET";
}

// Returns the path written, or an empty string when writing failed, the same convention as
// generatedPdf().
QString writePdf(const QString &dir, const QString &name, const Bytes &pdf)
{
    const QString path = dir + QLatin1Char('/') + name;
    return TestSupport::writeFile(path, NstreamTest::toQByteArray(pdf)) ? path : QString();
}

// What one translation left behind, filled by the test class's run(). It is a plain copy of the
// facts, so tests can go on reading it after a second run has started.
struct Run
{
    // Holds the outcome even when the run failed: error, notes and page reports are compared in
    // both cases.
    PdfTranslateResult result;
    // In the order received. Tests address some events by index, counted from the front or from
    // the back.
    std::vector<PdfTranslateProgress> events;
    QStringList files; // in the output folder afterwards
    // Compares digests taken before and after the run. It is also true when the input could not be
    // read beforehand, so it says nothing about an absent input.
    bool inputUnchanged = false;

    // Stage names in event order with repeats kept, so a whole list can be compared and the last
    // entry tells how the run ended.
    QStringList stages() const
    {
        QStringList out;
        for (const PdfTranslateProgress &event : events)
            out << QString::fromStdString(event.stage);
        return out;
    }
    // Matches a whole note, not a part of one, so the expected text must include prefixes such as
    // "page 1: ".
    bool hasNote(const std::string &note) const
    {
        return std::find(result.notes.begin(), result.notes.end(), note) != result.notes.end();
    }
};

// Every region status of every page, in order.
QStringList statuses(const PdfTranslateResult &result)
{
    // Flattens pages and regions into one list. Comparing it with a literal list checks the number
    // of regions and their order as well as each status.
    QStringList out;
    for (const PdfPageReport &page : result.pages)
        for (const PdfRegionReport &region : page.regions)
            out << QString::fromStdString(region.status);
    return out;
}

// The pseudo-translation of every unit but those showing `text`, which are left out of the answer.
ChatCompletionsServer::Reply answerAllBut(const ChatCompletionsServer::Request &request, const char *text)
{
    // The request carries its units as JSON. Each answer is tied to its unit by the id copied
    // back, so a unit can be dropped without shifting the answers of the others.
    const QJsonObject user = request.pdfUserContent();
    QJsonArray translations;
    for (const QJsonValue &value : user.value("units").toArray()) {
        const QJsonObject unit = value.toObject();
        // The whole unit text has to match. If the line were grouped differently, nothing would be
        // left out and the tests that count on a failing unit would see it translated.
        if (unit.value("text").toString() == QLatin1String(text))
            continue;
        // The tokens a unit declares as protected are handed to the pseudo-translation along with
        // its text.
        QStringList tokens;
        for (const QJsonValue &token : unit.value("protected_tokens").toArray())
            tokens << token.toString();
        translations.append(QJsonObject{
            {"id", unit.value("id")},
            {"text", PdfPseudoTranslation::translate(unit.value("text").toString(), tokens,
                                                     user.value("target_language").toString())}});
    }
    return ChatCompletionsServer::Reply::pdfTranslations(translations);
}

// Stands for a rewrite that cannot be done at all. Nothing is measured then, and the guard's note
// ends in "could not rewrite vector edit safety probe page" instead of figures.
bool failProbe(pa::Page *)
{
    return false;
}

// A disposable rewrite that paints the page black: the probe measures a change.
bool blackenProbe(pa::Page *page)
{
    // 595 by 842 points is an A4 page, so the box hides whatever was drawn before it.
    pa::PageObject *box = pa::page_obj_create_new_rect(0, 0, 595, 842);
    pa::path_set_draw_mode(box, 1, false);
    pa::page_insert_object(page, box);
    // An inserted object becomes part of the page content only when the content is generated
    // again. Without this call the page could still compare as unchanged.
    return pa::page_generate_content(page);
}

// Qt Test runs initTestCase() once, then init() before each test function and again before each
// data row. A failed QVERIFY or QCOMPARE returns from the function it stands in, so checks placed
// first protect the indexing and cleanup that follow. As the class with Q_OBJECT is defined in a
// .cpp file, the .moc include at the end of the file is needed to build it.
class PdfPipelineTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;
    // Kept apart from m_out so that generated inputs outlive a single test and never appear in the
    // file lists compared for the output folder.
    std::unique_ptr<QTemporaryDir> m_inputs; // generated once for the program
    // Replaced in init(), so paths obtained from out() are valid within one test function or data
    // row only.
    std::unique_ptr<QTemporaryDir> m_out;
    // Path of the two-label PDF, written once and used as input by several tests. They write their
    // results to m_out, never to this path.
    QString m_twoLabels;

    // Builds a new client for each run from the run's own languages, pointed at the loopback
    // server.
    std::shared_ptr<ITranslationClient> client(const PdfTranslateOptions &options)
    {
        TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options o;
        o.apiKey = "sk-loopback";
        o.endpoint = m_server.url();
        o.sourceLanguage = QString::fromStdString(options.source_language);
        o.targetLanguage = QString::fromStdString(options.target_language);
        // One request at a time and no transport retries keep the exchange with the server
        // predictable, so that request counts and event orders can be compared.
        o.concurrency = 1;
        o.transportRetries = 0;
        return std::make_shared<TelvoPdf::TelvoPdfDeepSeekLeaseClient>(o);
    }

    // The base for most option sets: whatever a test does not change afterwards keeps the default
    // of PdfTranslateOptions, including overwrite, signed input and form text.
    static PdfTranslateOptions english()
    {
        PdfTranslateOptions options;
        options.source_language = "en";
        options.target_language = "zh-CN";
        return options;
    }

    // One run into the output folder; the client may be replaced by a null one.
    Run run(const QString &input, const QString &output, PdfTranslateOptions options,
            const detail::PdfTranslatorHooks &hooks = {}, bool withClient = true)
    {
        // The local record has the method's name and hides it for the rest of the body.
        Run run;
        // Has to be taken before translating, as it is the only record of the input's former
        // bytes.
        const QByteArray before = fileSha256(input);
        // The options are a copy, so the caller's own receiver is replaced here without changing
        // the caller's object. A test that needs its own receiver has to call the translator
        // directly. The lambda refers to the local record and is used only while the call below
        // runs.
        options.progress = [&run](const PdfTranslateProgress &event) { run.events.push_back(event); };
        // The shared pointer must stay alive through the call, since translate_pdf receives just
        // the raw pointer. Without a client that pointer is null, which is an input under test.
        const std::shared_ptr<ITranslationClient> provider = withClient ? client(options) : nullptr;
        run.result = detail::translate_pdf(provider.get(), utf8(input), utf8(output), options, hooks);
        // An empty first digest means there was no readable input, and then there is nothing to
        // compare. Otherwise the bytes must be the same.
        run.inputUnchanged = before.isEmpty() || fileSha256(input) == before;
        // Reads the folder named by the output path, which need not be m_out. Hidden and system
        // files are listed too, so a staged file left behind makes the comparison fail.
        run.files = QDir(QFileInfo(output).absolutePath())
                        .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        return run;
    }

    // Builds a path in the current output folder without creating anything.
    QString out(const QString &name) const { return m_out->filePath(name); }

    // Generates into the shared input folder. Tests with a local variable called input have to
    // write this->input(), because the variable hides the method.
    QString input(const QString &name)
    {
        const QString path = generatedPdf(m_inputs->path(), name);
        // The warning adds the name of the input, which the callers' bare "not empty" check would
        // not show.
        if (path.isEmpty())
            qWarning("cannot make %s", qPrintable(name));
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // If a check fails here, Qt Test skips the test functions, so they can rely on a running
        // server and an existing m_twoLabels.
        QVERIFY(m_server.start());
        m_inputs = TestSupport::makeTempDir();
        m_twoLabels = writePdf(m_inputs->path(), "two-labels.pdf", NstreamTest::helveticaPage(twoLabels()));
        QVERIFY(!m_twoLabels.isEmpty());
    }

    void init()
    {
        // Puts the server back before each test or data row, so a handler that leaves units out
        // cannot affect the next one. Tests that need another answer set their handler after this
        // point.
        m_server.reset();
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
        m_out = TestSupport::makeTempDir();
    }

    // The events of a whole run, in order, and the verified output.
    void reportsEveryStageOfARun()
    {
        const Run r = run(committedPdf("english-sheet"), out("sheet.pdf"), english());
        QVERIFY2(r.result.ok, r.result.error.c_str());
        QVERIFY(r.inputUnchanged);
        // The published file is alone in its folder: no staged or review file remains beside it.
        QCOMPARE(r.files, QStringList{"sheet.pdf"});
        QVERIFY(r.result.output_reopened && r.result.output_verified);
        QCOMPARE(r.result.page_count, 2);
        QCOMPARE(r.result.vector_pages, 2);

        struct Expected
        {
            // One row for each progress event. The page index counts from 0, and -1 marks an event
            // about the whole document.
            const char *stage;
            int page;
            // What is counted changes with the stage: pages while analysing, units while
            // extracting, translating and laying out, and source characters in the final event.
            std::uint64_t done, total;
            // Compared as a prefix in every row, so a row may stop before a figure that depends on
            // the extracted text.
            const char *message; // a prefix for the classification lines
        };
        // Taken from the result itself rather than written as literals. The table thus checks that
        // events and page reports agree, not how many units the sample has.
        const std::uint64_t units0 = r.result.pages.at(0).units, units1 = r.result.pages.at(1).units;
        const std::uint64_t done0 = r.result.pages.at(0).translated_units, done1 = r.result.pages.at(1).translated_units;
        const std::uint64_t chars = r.result.source_chars;
        // Counts regions that hold a candidate, whatever became of them later. That is the figure
        // of "provider response received", whereas "page layout regenerated" reports translated
        // units, and the two may differ.
        auto answered = [&r](int page) {
            std::uint64_t n = 0;
            for (const PdfRegionReport &region : r.result.pages.at(std::size_t(page)).regions)
                n += !region.candidate.empty();
            return n;
        };
        // The order is part of the contract: the whole document is classified and checked first,
        // then each page goes through extract, translate and layout before the next page starts,
        // and saving and reopening come last.
        const std::vector<Expected> expected = {
            {"preflight", -1, 0, 0, "validating input and translation service"},
            {"analyze", -1, 0, 0, "classifying vector, scanned, and mixed pages"},
            {"preflight", -1, 0, 0, "validating translation service"},
            {"analyze", -1, 0, 2, "document classification: pure-vector, pages=2, vector=2, mixed=0, scanned=0, "
                                  "unknown=0, auto OCR pages=0, route=pure vector direct text"},
            {"analyze", 0, 1, 2, "page classification: born-digital, native chars="},
            {"analyze", 1, 2, 2, "page classification: born-digital, native chars="},
            {"analyze", -1, 2, 2, "page classification complete"},
            {"analyze", -1, 0, 2, "checking native vector page appearance stability"},
            {"analyze", 0, 1, 2, "native vector page passed appearance stability"},
            {"extract", 0, 0, 0, "extracting and grouping editable text"},
            {"extract", 0, units0, units0, "text extraction complete"},
            {"translate", 0, 0, units0, "sending page text to provider"},
            {"translate", 0, answered(0), units0, "provider response received"},
            {"layout", 0, 0, units0, "fitting translated text and preserving alignment"},
            {"layout", 0, done0, units0, "page layout regenerated"},
            {"extract", 1, 0, 0, "extracting and grouping editable text"},
            {"extract", 1, units1, units1, "text extraction complete"},
            {"translate", 1, 0, units1, "sending page text to provider"},
            {"translate", 1, answered(1), units1, "provider response received"},
            {"layout", 1, 0, units1, "fitting translated text and preserving alignment"},
            {"layout", 1, done1, units1, "page layout regenerated"},
            {"verify", -1, 0, 0, "saving temporary PDF"},
            {"verify", -1, 0, 0, "reopening PDF and checking geometry/searchable text"},
            {"complete", -1, chars, chars, "translation complete"},
        };
        // Must come before the loop, which indexes the events by the table's positions. A
        // differing count ends the test here.
        QCOMPARE(r.events.size(), expected.size());
        double elapsed = 0;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const PdfTranslateProgress &event = r.events[k];
            // Names the event by position and message, because a bare failure inside the loop
            // would not tell which row differed.
            const QString where = QStringLiteral("event %1: %2").arg(k).arg(QString::fromStdString(event.message));
            QVERIFY2(event.stage == expected[k].stage, qPrintable(where));
            QVERIFY2(event.page == expected[k].page, qPrintable(where));
            QVERIFY2(event.done == expected[k].done && event.total == expected[k].total, qPrintable(where));
            QVERIFY2(event.message.rfind(expected[k].message, 0) == 0, qPrintable(where));
            // The first two events are sent with a page count of 0; from the third on it is 2.
            QVERIFY2(event.page_count == (k < 2 ? 0 : 2), qPrintable(where));
            // Equal times are accepted, as two events may fall within one tick of the clock. Going
            // backwards is not.
            QVERIFY(event.elapsed_seconds >= elapsed);
            elapsed = event.elapsed_seconds;
        }
        // The table pins just the start of this line, since the character count follows it. The
        // end, which names the route of page 1, is checked here.
        QVERIFY(QString::fromStdString(r.events[4].message).endsWith(", route=direct vector"));
        // The e-mail address and the company name keep their source; nothing
        // else is left untranslated.
        QStringList kept = statuses(r.result);
        // What remains after removing the translated entries is compared as a full list, so an
        // unexpected status of any other kind fails the test.
        kept.removeAll("translated");
        QCOMPARE(kept, (QStringList{"expected_preserved", "expected_preserved"}));
        QCOMPARE(r.result.expected_preserved_units, std::uint64_t(2));
        // Completeness is a ratio of characters, not of units: a long untranslated line weighs
        // more than a short one.
        QCOMPARE(r.result.completeness, double(r.result.translated_chars) / double(r.result.source_chars));
        // Success and the request for review are independent: this run is published and still asks
        // for a look.
        QVERIFY(r.result.review_required);
        QVERIFY(r.result.total_seconds >= r.result.provider_seconds);
        // Each of the two pages is sent to the provider, so there are at least two requests.
        QVERIFY(r.result.usage.requests >= 2);
    }

    // Failing plainly: no analysis, no review copy, the failed event last.
    void failsPlainlyOnBadPaths_data()
    {
        QTest::addColumn<QString>("spelling");
        // A prefix of the expected message, so that a row may end where a path from the temporary
        // folder would follow.
        QTest::addColumn<QString>("error");
        QTest::newRow("no client") << "no client" << "translation client is unavailable";
        QTest::newRow("missing input") << "missing" << "input PDF does not exist: ";
        QTest::newRow("same path") << "same" << "PDF translation never overwrites the source";
        QTest::newRow("through ..") << "dotdot" << "PDF translation never overwrites the source";
        QTest::newRow("through a linked folder") << "link" << "PDF translation never overwrites the source";
        QTest::newRow("output exists") << "exists" << "output exists; choose another path or use --overwrite";
        QTest::newRow("no output folder") << "nofolder" << "output directory does not exist";
    }

    void failsPlainlyOnBadPaths()
    {
        QFETCH(QString, spelling);
        QFETCH(QString, error);
        // The source is a copy in the output folder, so the rows that aim the output at the input
        // can reach it by several spellings and never touch the committed file.
        const QString source = out("in.pdf");
        QVERIFY(QFile::copy(committedPdf("english-sheet"), source));
        QString input = source, output = out("result.pdf");
        if (spelling == QLatin1String("missing"))
            input = out("absent.pdf");
        else if (spelling == QLatin1String("same"))
            output = source;
        else if (spelling == QLatin1String("dotdot")) {
            // The folder must exist for "sub/../in.pdf" to lead back to the source on disk. As
            // text this path differs from the source path, so comparing strings would not be
            // enough.
            QVERIFY(QDir(m_out->path()).mkdir("sub"));
            output = m_out->path() + "/sub/../in.pdf";
        } else if (spelling == QLatin1String("link")) {
            // The link points at the output folder itself, so linked/in.pdf is the source file
            // under another name.
            QVERIFY(QFile::link(m_out->path(), out("linked")));
            output = out("linked/in.pdf");
        } else if (spelling == QLatin1String("exists"))
            QVERIFY(TestSupport::writeFile(output, "older output"));
        else if (spelling == QLatin1String("nofolder"))
            output = out("none/result.pdf");
        PdfTranslateOptions options = english();
        options.review_mode = true; // never a review copy when failing plainly
        // With overwriting allowed, the "output exists" check cannot be what stops these two rows.
        // The "same" row leaves it off, although its output exists too, and so shows that the
        // overwriting-the-source message takes precedence.
        options.overwrite = spelling == QLatin1String("dotdot") || spelling == QLatin1String("link");
        const Run r = run(input, output, options, {}, spelling != QLatin1String("no client"));
        QVERIFY(!r.result.ok);
        QVERIFY2(r.result.error.rfind(utf8(error), 0) == 0, r.result.error.c_str());
        // Exactly two events: the run ends in preflight, before any analysis event.
        QCOMPARE(r.stages(), (QStringList{"preflight", "failed"}));
        QCOMPARE(r.events.back().message, r.result.error);
        // A plain failure reports its duration. A refused publication leaves it at 0, as the test
        // of a document without text shows.
        QVERIFY(r.result.total_seconds > 0);
        QVERIFY(!r.result.review_required);
        QVERIFY(r.inputUnchanged);
        // Needed besides inputUnchanged, which holds trivially in the "missing" row. This compares
        // the source copy with the committed file in all rows.
        QCOMPARE(fileSha256(source), fileSha256(committedPdf("english-sheet")));
        if (spelling == QLatin1String("exists"))
            QCOMPARE(TestSupport::readFile(output), QByteArray("older output"));
        // These paths are rejected before any text is sent to the service.
        QCOMPARE(m_server.requestCount(), 0);
    }

    void keysTheOcrCacheByEverythingThatShapesTheStage()
    {
        PdfTranslateOptions a = english();
        a.ocr_model_dir = "/models";
        const fs::path input = utf8(committedPdf("scan-only"));
        const std::string key = detail::ocr_cache_key(input, a);
        // The key serves as a file name in the cache folder, so its length is pinned.
        QCOMPARE(key.size(), std::size_t(16));
        // The same input and options must give the same key, or a stored stage would never be
        // found again.
        QCOMPARE(detail::ocr_cache_key(input, a), key);
        PdfTranslateOptions b = a;
        b.source_language = "zh-CN";
        b.target_language = "en";
        QVERIFY(detail::ocr_cache_key(input, b) != key); // OCR lanes follow the source language
        // Each case starts again from a, so that a changed key can be put down to the one option
        // set after it.
        b = a;
        b.font_path = "/fonts/other.ttf";
        QVERIFY(detail::ocr_cache_key(input, b) != key);
        b = a;
        b.ocr_model_dir = "/other-models";
        QVERIFY(detail::ocr_cache_key(input, b) != key);
        b = a;
        b.channel = 2; // the channel routes pages; the stage of a scan is the same
        QCOMPARE(detail::ocr_cache_key(input, b), key);
        // Same options, another input: stages of different documents must not share an entry.
        QVERIFY(detail::ocr_cache_key(utf8(committedPdf("scan-mixed")), a) != key);
    }

    // Refusing publication: nothing published, no failed event, no total time.
    void refusesADocumentWithoutText()
    {
        const QString input = this->input("no-text");
        QVERIFY(!input.isEmpty());
        // Not const, because the variable takes the second run's record further down.
        Run r = run(input, out("none.pdf"), english());
        QVERIFY(!r.result.ok);
        QCOMPARE(r.result.error, std::string("no safely editable text was found"));
        // A refused publication can be told from a plain failure by two signs: there is no
        // "failed" event, and the total time stays 0.
        QVERIFY(!r.stages().contains("failed"));
        QCOMPARE(r.result.total_seconds, 0.0);
        QCOMPARE(r.files, QStringList());
        QVERIFY(r.inputUnchanged);

        // Review mode keeps nothing either: there is no translation to
        // review, and a copy of the source would pass for one.
        PdfTranslateOptions review = english();
        review.review_mode = true;
        r = run(input, out("review.pdf"), review);
        QVERIFY(!r.result.ok);
        QCOMPARE(r.result.error, std::string("no safely editable text was found"));
        QVERIFY(!r.result.review_required);
        QVERIFY(r.result.review_path.empty());
        QCOMPARE(r.files, QStringList());
        // The page report still gives the reason, even though no file is kept.
        QCOMPARE(r.result.pages.at(0).notes, std::vector<std::string>{"no directly editable text on page"});
    }

    // Half the characters translated: below the default threshold, at
    // thresholds clamped to 1 and to 0, and kept for review (never at the
    // output, and the run is no success).
    void holdsCompletenessAgainstTheThreshold_data()
    {
        // Values outside 0 to 1 are given on purpose; the percentage in the expected message shows
        // which threshold was applied.
        QTest::addColumn<double>("threshold");
        QTest::addColumn<bool>("review");
        QTest::addColumn<QString>("error");
        // One label of 11 characters out of 22 is translated, so 11 / 22 = 50.0%, which is less
        // than 80.0%.
        QTest::newRow("default") << 0.8 << false
                                 << "translation completeness 50.0% is below the publication threshold 80.0%";
        // Applied as it stands, 1.5 would appear as 150.0% in the message. The expected 100.0%
        // shows the clamping.
        QTest::newRow("1.5 is 1") << 1.5 << false
                                  << "translation completeness 50.0% is below the publication threshold 100.0%";
        // An empty error marks the row that publishes: 50.0% is not below a threshold of 0.
        QTest::newRow("-1 is 0") << -1.0 << false << "";
        QTest::newRow("review") << 0.8 << true
                                << "translation completeness 50.0% is below the publication threshold 80.0%";
    }

    void holdsCompletenessAgainstTheThreshold()
    {
        QFETCH(double, threshold);
        QFETCH(bool, review);
        QFETCH(QString, error);
        // The service never answers "Valve spring".
        m_server.setHandler([](const ChatCompletionsServer::Request &request) { return answerAllBut(request, "Valve spring"); });
        PdfTranslateOptions options = english();
        options.publication_threshold = threshold;
        options.review_mode = review;
        const Run r = run(m_twoLabels, out("labels.pdf"), options);
        // The label that got no answer becomes a failed region, while its neighbour on the same
        // page is still translated.
        QCOMPARE(statuses(r.result), (QStringList{"translated", "translation_failed"}));
        QCOMPARE(r.result.completeness, 0.5);
        QVERIFY(r.inputUnchanged);
        // The rows without review mode that stay below the threshold: refused without a "failed"
        // event and without any file.
        if (!error.isEmpty() && !review) {
            QVERIFY(!r.result.ok);
            QCOMPARE(QString::fromStdString(r.result.error), error);
            QVERIFY(!r.stages().contains("failed"));
            QCOMPARE(r.files, QStringList());
            return;
        }
        if (review) {
            QVERIFY(!r.result.ok);
            QCOMPARE(QString::fromStdString(r.result.error), error);
            QVERIFY(r.result.review_required);
            // The copy's name is the output's with "_review" before the extension, so labels.pdf
            // gives labels_review.pdf, and the result reports it as an absolute path.
            QCOMPARE(QString::fromStdString(r.result.review_path), QFileInfo(out("labels_review.pdf")).absoluteFilePath());
            QVERIFY(r.hasNote("review PDF published instead of the output: " + error.toStdString()));
            QCOMPARE(r.files, QStringList{"labels_review.pdf"});
            // The copy is the verified translation, not the source.
            const QString text = QString::fromUtf8(TestSupport::run("pdftotext", {out("labels_review.pdf"), "-"}).out);
            // The unanswered label keeps its source text and the other one no longer shows its
            // own, which neither the untouched source nor a complete translation would satisfy.
            QVERIFY2(text.contains("Valve spring") && !text.contains("Pump housing"), qPrintable(text));
            return;
        }
        // Reached only by the row with threshold -1. Half the text is enough to publish there, but
        // the run still asks for review.
        QVERIFY2(r.result.ok, r.result.error.c_str());
        QVERIFY(r.result.review_required);
        QCOMPARE(r.files, QStringList{"labels.pdf"});
    }

    // Strict policy: the first unit that fails ends the run, with its reason.
    void strictPolicyFailsAtTheFirstFailingUnit()
    {
        // Leaves out the first label of the page, so the failure comes before anything has been
        // translated and placed.
        m_server.setHandler([](const ChatCompletionsServer::Request &request) { return answerAllBut(request, "Pump housing"); });
        PdfTranslateOptions options = english();
        options.failure_policy = 1;
        // Switched on to show that review mode yields no copy when the run ends this way.
        options.review_mode = true;
        const Run r = run(m_twoLabels, out("strict.pdf"), options);
        QVERIFY(!r.result.ok);
        // Messages count pages from 1, whereas the events and the page list count from 0.
        QVERIFY2(QString::fromStdString(r.result.error).startsWith("page 1 translation failed: "),
                 r.result.error.c_str());
        QCOMPARE(r.stages().constLast(), QStringLiteral("failed"));
        // Nothing verified was translated: no review copy.
        QVERIFY(!r.result.review_required);
        QCOMPARE(r.files, QStringList());
        QVERIFY(r.inputUnchanged);
    }

    // Lines whose translation keeps a sign the output font lacks (the
    // diameter sign, a superscript or subscript digit) are all translated:
    // the signs are drawn from the fallback font. LibreOffice draws each sign
    // as an object of its own font in its line's gap: it is translated with
    // its line, drawn once, and nothing is drawn over other text. Default
    // channel, both routes.
    void signsTheOutputFontLacksAreDrawn_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("native");
        // The number of regions expected. A sign drawn as an object of its own must not add one,
        // so it has to join its line.
        QTest::addColumn<int>("lines");
        QTest::newRow("reportlab, one object a line, native stream") << "rl-symbols.pdf" << true << 3;
        QTest::newRow("reportlab, one object a line, page objects") << "rl-symbols.pdf" << false << 3;
        QTest::newRow("LibreOffice, signs in the gaps, native stream") << "lo-symbols.pdf" << true << 5;
        QTest::newRow("LibreOffice, signs in the gaps, page objects") << "lo-symbols.pdf" << false << 5;
    }
    void signsTheOutputFontLacksAreDrawn()
    {
        QFETCH(QString, file);
        QFETCH(bool, native);
        QFETCH(int, lines);
        const QString input = TestSupport::sourceDir() + QStringLiteral("/tests/data/pdf/office/") + file;
        PdfTranslateOptions options = english();
        options.native_stream = native;
        const Run r = run(input, out("signs.pdf"), options);
        QVERIFY2(r.result.ok, r.result.error.c_str());
        // Compares with a list of as many "translated" entries as there are lines, so one region
        // too many fails just as an untranslated one does.
        QCOMPARE(statuses(r.result), QStringList(lines, QStringLiteral("translated")));
        QCOMPARE(r.result.preserved_units, std::uint64_t(0));
        // The source's text is read with the same tool, so the sign counts below are compared like
        // with like.
        const QString before = QString::fromUtf8(TestSupport::run("pdftotext", {input, "-"}).out);
        const QString text = QString::fromUtf8(TestSupport::run("pdftotext", {out("signs.pdf"), "-"}).out);
        for (const QString &sign : {QStringLiteral("⌀"), QStringLiteral("⁵"), QStringLiteral("₂")}) {
            QVERIFY2(text.contains(sign), qPrintable(text));
            // A lower count would mean a lost sign; a higher one, a sign drawn with the new line
            // while its source object stayed.
            QCOMPARE(text.count(sign), before.count(sign));
        }
        for (const char *english : {"Bolt hole", "see page", "Vent the"})
            QVERIFY2(!text.contains(QLatin1String(english)), qPrintable(text));
        // No two words of the output overlap.
        const QString layout =
            QString::fromUtf8(TestSupport::run("pdftotext", {"-bbox", out("signs.pdf"), "-"}).out);
        // The raw string needs the delimiter re because the pattern itself contains a parenthesis
        // followed by a quote, which would end a plain raw string. Groups 1 to 4 are the corners
        // of the box and group 5 is the word.
        const QRegularExpression word(
            QStringLiteral(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re"));
        std::vector<std::pair<QString, QRectF>> words;
        for (auto it = word.globalMatch(layout); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            words.push_back({m.captured(5), QRectF(QPointF(m.captured(1).toDouble(), m.captured(2).toDouble()),
                                                   QPointF(m.captured(3).toDouble(), m.captured(4).toDouble()))});
        }
        // Without this check, a pattern that matched nothing would let the overlap loop pass with
        // no pair compared.
        QVERIFY(words.size() >= std::size_t(lines));
        for (std::size_t i = 0; i < words.size(); ++i)
            for (std::size_t j = i + 1; j < words.size(); ++j) {
                // Boxes that do not meet give an empty rectangle with area 0. Starting j at i + 1
                // tests each pair once and no word against itself.
                const QRectF both = words[i].second.intersected(words[j].second);
                // Allows slight contact between neighbouring boxes, measured as an area. A strip
                // of 0.04 by 10 points gives 0.4 and passes; one of 0.1 by 10 gives 1.0 and fails.
                QVERIFY2(both.width() * both.height() <= 0.5,
                         qPrintable(words[i].first + QStringLiteral(" over ") + words[j].first));
            }
    }

    // Lines of two objects each: every source object goes, counted once.
    void removesEverySourceObjectOfTranslatedLines()
    {
        const QString input = writePdf(m_out->path(), "split.pdf", NstreamTest::helveticaPage(splitLines()));
        const Run r = run(input, out("split-out.pdf"), english());
        QVERIFY2(r.result.ok, r.result.error.c_str());
        const PdfPageReport &page = r.result.pages.at(0);
        QCOMPARE(page.units, std::uint64_t(2));
        // Two lines of two objects each: 2 + 2 = 4. Counting only the first object of a line would
        // give 2.
        QCOMPARE(page.regions.at(0).source_objects + page.regions.at(1).source_objects, std::uint64_t(4));
        QCOMPARE(r.result.removed_source_objects, std::uint64_t(4));
        // Looks into the written file, not into the report, so the object counts are independent
        // of what the run says it removed.
        NstreamTest::LoadedPage output(NstreamTest::bytes(TestSupport::readFile(out("split-out.pdf"))));
        QVERIFY(output.page());
        int texts = 0, paths = 0;
        // Each comparison adds 1 or 0 to its counter. Objects of other types are passed over.
        for (int k = 0; k < pa::page_count_objects(output.page()); ++k) {
            const int type = pa::page_obj_get_type(pa::page_get_object(output.page(), k));
            texts += type == pa::PAGEOBJ_TEXT;
            paths += type == pa::PAGEOBJ_PATH;
        }
        // The one rule of the source survives, which shows that removing the text did not take the
        // drawing with it.
        QCOMPARE(paths, 1);
        // At least one text object for each translated line. There may be more, as a line can be
        // drawn in several objects.
        QVERIFY(texts >= 2);
        const QByteArray text = TestSupport::run("pdftotext", {out("split-out.pdf"), "-"}).out;
        QVERIFY(!text.contains("Pump") && !text.contains("housing") && !text.contains("Valve"));
    }

    // A page whose probe fails: the native-stream route takes it, and its
    // patch is merged and verified; without that route the guard keeps it.
    void unstablePagesTakeTheNativeRouteOrAreGuarded_data()
    {
        // Whether the native-stream route is open to the page. If it is closed, an unstable page
        // has to keep its source text.
        QTest::addColumn<bool>("native");
        // Whether the probe gets as far as comparing pictures. This picks the hook and the ending
        // of the expected note.
        QTest::addColumn<bool>("measured");
        QTest::newRow("native stream") << true << false;
        QTest::newRow("guard, probe failed") << false << false;
        QTest::newRow("guard, probe measured") << false << true;
    }

    void unstablePagesTakeTheNativeRouteOrAreGuarded()
    {
        QFETCH(bool, native);
        QFETCH(bool, measured);
        PdfTranslateOptions options = english();
        options.native_stream = native;
        // On for the guarded rows, to show that even then no review copy is kept when nothing was
        // translated.
        options.review_mode = !native;
        detail::PdfTranslatorHooks hooks;
        // The hook replaces the disposable rewrite used to judge the page, so instability can be
        // produced with an ordinary input that would otherwise pass.
        hooks.probe_regenerate = measured ? &blackenProbe : &failProbe;
        const Run r = run(m_twoLabels, out("guarded.pdf"), options, hooks);
        // Guarded, nothing is translated: the run fails with the guard's
        // reason and keeps no copy.
        QCOMPARE(r.result.ok, native);
        QVERIFY(r.inputUnchanged);
        QCOMPARE(r.files, native ? QStringList{"guarded.pdf"} : QStringList());
        const PdfPageReport &page = r.result.pages.at(0);
        // A probe that failed must not be reported as a measurement, whichever route the page
        // takes afterwards.
        QCOMPARE(page.probe_measured, measured);
        if (native) {
            QCOMPARE(page.route, std::string("native-stream-vector"));
            QCOMPARE(statuses(r.result), (QStringList{"translated", "translated"}));
            QCOMPARE(r.result.translated_units, std::uint64_t(2));
            QVERIFY(r.result.output_verified);
            QVERIFY(r.stages().contains("layout"));
            const QString text = QString::fromUtf8(TestSupport::run("pdftotext", {out("guarded.pdf"), "-"}).out);
            QVERIFY(!text.contains("Pump") && !text.contains("Valve"));
            // The last three events are the two of "verify" and "complete", so the fourth from the
            // end is the last one about the page.
            QVERIFY(r.events.at(r.events.size() - 4).message == "native stream page verified without drawing regeneration");
            // qpdf returns 0 only if it found neither errors nor warnings, so the merged file's
            // structure needs no repair.
            QCOMPARE(TestSupport::run("qpdf", {"--check", out("guarded.pdf")}).exitCode, 0);
            return;
        }
        std::string message =
            "native vector text preserved because a disposable PDFium rewrite changed drawing colors or patterns";
        // Both notes share their beginning. A measured probe goes on with its figures in
        // parentheses, a failed one with the reason after a colon.
        message += measured ? " (mean RGB error=" : ": could not rewrite vector edit safety probe page";
        QVERIFY(page.visual_guard);
        QCOMPARE(statuses(r.result), (QStringList{"visual_guard_preserved", "visual_guard_preserved"}));
        QCOMPARE(page.preserved_units, std::uint64_t(2));
        QCOMPARE(r.result.preserved_units, std::uint64_t(2));
        QVERIFY(!r.result.review_required);
        QCOMPARE(page.notes.size(), std::size_t(1));
        QVERIFY2(page.notes.front().rfind(message, 0) == 0, page.notes.front().c_str());
        // The same text appears in four places: the page note, the region detail, the run's note
        // with a "page 1: " prefix and the error. Changing its wording affects them all.
        QVERIFY(page.regions.front().detail == page.notes.front());
        QVERIFY(r.hasNote("page 1: " + page.notes.front()));
        QCOMPARE(r.result.error, "no translation region succeeded: " + page.notes.front());
        // Pins the format of the figures, three decimals and a percent sign, but not their values,
        // which depend on rendering.
        if (measured)
            QVERIFY(QString::fromStdString(page.notes.front()).contains(QRegularExpression(
                "\\(mean RGB error=\\d+\\.\\d{3}, changed pixels=\\d+\\.\\d{3}%\\)$")));
    }

    void refusesSignedInputUnlessAllowed()
    {
        const QString input = this->input("signed");
        QVERIFY(!input.isEmpty());
        PdfTranslateOptions options = english();
        // Signed input is refused by default and as a plain failure, with a "failed" event at the
        // end.
        Run r = run(input, out("signed-out.pdf"), options);
        QVERIFY(!r.result.ok);
        QCOMPARE(r.result.error, std::string("signed PDF refused because translation invalidates signatures"));
        QCOMPARE(r.stages().constLast(), QStringLiteral("failed"));
        QCOMPARE(r.files, QStringList());
        QVERIFY(r.inputUnchanged);
        options.allow_signed = true;
        // Uses the same output path as the first run. That works without overwriting because the
        // refused run left no file there.
        r = run(input, out("signed-out.pdf"), options);
        QVERIFY2(r.result.ok, r.result.error.c_str());
        QCOMPARE(r.files, QStringList{"signed-out.pdf"});
    }

    void refusesOrKeepsFormText()
    {
        PdfTranslateOptions options = english();
        Run r = run(committedPdf("form-text"), out("form.pdf"), options);
        QVERIFY(!r.result.ok);
        // By default, text inside a form stops the run, with the page named in the error.
        QVERIFY2(QString::fromStdString(r.result.error).startsWith("page 1: "), r.result.error.c_str());
        QCOMPARE(r.files, QStringList());
        options.refuse_form_text = false;
        r = run(committedPdf("form-text"), out("form.pdf"), options);
        QVERIFY2(r.result.ok, r.result.error.c_str());
        QVERIFY(!r.result.pages.at(0).notes.empty());
        const QByteArray text = TestSupport::run("pdftotext", {out("form.pdf"), "-"}).out;
        // With the refusal switched off, the text in the nested form keeps its source wording
        // while the page's own text is translated. A note on the page records that something was
        // left.
        QVERIFY(text.contains("Text in a nested form"));
        QVERIFY(!text.contains("Pump house"));
    }

    // Channel 0: scanned pages keep their raster text, no OCR runs.
    void vectorOnlyChannelLeavesScansAlone()
    {
        PdfTranslateOptions options = english();
        options.source_language = "zh-CN";
        options.target_language = "en";
        options.channel = 0;
        // No completeness lies below 0, so the untranslated scan cannot hold back publication.
        options.publication_threshold = 0;
        const Run r = run(committedPdf("scan-mixed"), out("mixed.pdf"), options);
        QVERIFY2(r.result.ok, r.result.error.c_str());
        QVERIFY(!r.stages().contains("ocr"));
        QCOMPARE(r.result.ocr_pages, 0);
        QVERIFY(r.hasNote("vector-only channel preserved all raster text without OCR"));
        // The first page is the scan. It keeps a report of its own that says why its text was left
        // alone.
        const PdfPageReport &scan = r.result.pages.at(0);
        QCOMPARE(scan.kind, std::string("scanned"));
        QCOMPARE(scan.route, std::string("vector-only"));
        QVERIFY(std::find(scan.notes.begin(), scan.notes.end(),
                          "raster text preserved because the vector-only channel was selected")
                != scan.notes.end());
        // The channel still does its work on the vector text, so the run is more than a plain
        // copy.
        QVERIFY(r.result.translated_units > 0);
        // Event 3 is the document classification line, whose end names the route chosen for the
        // whole document.
        QVERIFY(QString::fromStdString(r.events.at(3).message).endsWith(", route=isolated vector-only direct text"));
    }

    // A scan the OCR stage refuses stays a picture: the run names it, reads
    // as partial, and its text counts against completeness even when it was
    // refused before anything was read.
    void countsARefusedScanAgainstCompleteness()
    {
        // Declares models, the folder passed to the options below.
        ZVK_REQUIRE_OCR_MODELS(models);
        PdfTranslateOptions options = english();
        options.source_language = "zh-CN";
        options.target_language = "en";
        options.channel = 1;
        options.ocr_model_dir = utf8(models);
        options.review_mode = true; // else a stage with no page rewritten fails the run
        plexa::scan_pdf::detail::InjectedPageFaults faults;
        faults.page_analysis = true;
        // The fault is injected through a global pointer to a local object, so it must not stay
        // set after this function returns.
        plexa::scan_pdf::detail::injected_page_faults = &faults;
        const Run r = run(committedPdf("scan-mixed"), out("mixed.pdf"), options);
        // Cleared before the first check on purpose: a failing check returns at once and would
        // leave the pointer aimed at a dead object for the tests that follow.
        plexa::scan_pdf::detail::injected_page_faults = nullptr;
        QVERIFY2(r.result.ok, r.result.error.c_str());
        QVERIFY(r.hasNote("OCR page 1 kept as raster, not translated: page structure analysis failed; page preserved"));
        QVERIFY(r.result.review_required);
        QCOMPARE(r.result.scan_pages_rewritten, 0);
        const PdfPageReport &scan = r.result.pages.at(0);
        QCOMPARE(scan.translated_chars, std::uint64_t(0));
        // A scan refused before its text was read has no known length, so it is counted as one
        // character. With 0 it would not lower completeness at all.
        QCOMPARE(scan.source_chars, std::uint64_t(1));
        QCOMPARE(scan.ocr_source_chars, std::uint64_t(1));
        QCOMPARE(scan.completeness, 0.0);
        const PdfPageReport &text = r.result.pages.at(1);
        QVERIFY(text.translated_chars > 0);
        QCOMPARE(text.completeness, 1.0);
        QCOMPARE(r.result.source_chars, text.source_chars + 1);
        // The text page is complete, so only the scan's one character is lacking. With 99
        // characters on the text page this gives 99 / 100 = 0.99.
        QCOMPARE(r.result.completeness, double(text.translated_chars) / double(text.source_chars + 1));
        QVERIFY(r.result.completeness < 1.0);
    }

    // A cached OCR stage stands in for the rewriter; a later failure keeps no
    // review copy (the stage holds no translation). One with another page
    // count is ignored.
    void reusesAVerifiedOcrStage()
    {
        const QString cache = out("cache");
        QVERIFY(QDir().mkpath(cache));
        PdfTranslateOptions options = english();
        // If the cached stage were not used, the run would fail on these models. Reaching the font
        // error instead shows that the cache was taken.
        options.ocr_model_dir = "/nonexistent/models"; // the rewriter would fail
        options.ocr_cache_dir = utf8(cache);
        options.font_path = "/nonexistent/font.ttf";    // fails after the OCR stage
        options.review_mode = true;
        const QString input = committedPdf("scan-only");
        // The key depends on the font path and the model folder, so it must be computed after both
        // are set. Changing either later would make the run look for another file.
        const QString entry = cache + QLatin1Char('/')
                              + QString::fromStdString(detail::ocr_cache_key(utf8(input), options)) + ".pdf";
        // The entry's content need not come from the scan for this test. It is accepted with the
        // same number of pages, one.
        QVERIFY(QFile::copy(committedPdf("form-text"), entry)); // one page, as the scan
        Run r = run(input, out("review.pdf"), options);
        QVERIFY(!r.result.ok);
        QVERIFY(r.result.ocr_cache_hit);
        // A page taken from the cache counts as rewritten, just as if the OCR stage had run now.
        QCOMPARE(r.result.scan_pages_rewritten, 1);
        QCOMPARE(r.result.error, std::string("failed to read output font: /nonexistent/font.ttf"));
        QVERIFY(!r.result.review_required);
        // Neither the output nor its "_review" variant may exist: the OCR stage alone is not a
        // translation.
        QVERIFY(!QFile::exists(out("review.pdf")) && !QFile::exists(out("review_review.pdf")));
        QVERIFY(r.stages().contains("ocr"));
        bool reused = false;
        for (const PdfTranslateProgress &event : r.events)
            reused = reused || event.message == "reused verified OCR cache";
        QVERIFY(reused);
        QCOMPARE(r.events.back().message, r.result.error);
        QVERIFY(r.inputUnchanged);

        // Two pages where the input has one: the rewriter runs (and fails on the missing models).
        QFile::remove(entry);
        // QFile::copy refuses to replace an existing file, so the first entry has to be removed
        // before this.
        QVERIFY(QFile::copy(committedPdf("english-sheet"), entry));
        r = run(input, out("review2.pdf"), options);
        QVERIFY(!r.result.ok);
        QVERIFY(!r.result.ocr_cache_hit);
        QVERIFY2(QString::fromStdString(r.result.error).startsWith("scanned-page reconstruction failed: "),
                 r.result.error.c_str());
        QVERIFY(!QFile::exists(out("review2_review.pdf")));
        // The entry that did not fit is ignored but neither deleted nor replaced, and the failed
        // rewriter adds nothing to the cache folder. The digest check confirms that its bytes are
        // unchanged.
        QCOMPARE(QDir(cache).entryList(QDir::Files), QStringList{QFileInfo(entry).fileName()});
        QCOMPARE(fileSha256(entry), fileSha256(committedPdf("english-sheet")));
    }

    // Inputs the analysis refuses, and one qpdf repairs: the input is never
    // touched and nothing staged is left behind.
    void leavesNothingBehindOnFailure_data()
    {
        QTest::addColumn<QString>("name");
        // Whether the run should publish. Damage and encryption as such do not decide it: the
        // repairable file and the one with just an owner password go through.
        QTest::addColumn<bool>("ok");
        QTest::newRow("user password") << "encrypted-user" << false;
        QTest::newRow("owner password only") << "encrypted-owner" << true;
        QTest::newRow("truncated, repairable") << "truncated-repairable" << true;
        QTest::newRow("truncated, broken") << "truncated-broken" << false;
        QTest::newRow("text named .pdf") << "text-named-pdf" << false;
    }

    void leavesNothingBehindOnFailure()
    {
        QFETCH(QString, name);
        QFETCH(bool, ok);
        const QString input = this->input(name);
        QVERIFY(!input.isEmpty());
        PdfTranslateOptions options = english();
        options.review_mode = true;
        const Run r = run(input, out("out.pdf"), options);
        QVERIFY(r.inputUnchanged);
        QCOMPARE(r.result.ok, ok);
        if (ok) {
            // The folder listing includes hidden files, so this also shows that nothing staged
            // outlives a successful run.
            QCOMPARE(r.files, QStringList{"out.pdf"});
            return;
        }
        QVERIFY(!r.result.error.empty());
        // Unlike a document without text, an input that cannot be read is a plain failure and ends
        // with the "failed" event.
        QCOMPARE(r.stages().constLast(), QStringLiteral("failed"));
        // An unreadable input stops at its first cause, with no review copy.
        QVERIFY2(!QString::fromStdString(r.result.error).contains("review"), r.result.error.c_str());
        QVERIFY(!r.result.review_required);
        QCOMPARE(r.files, QStringList());
    }

    // A receiver that throws changes nothing.
    void ignoresAThrowingProgressReceiver()
    {
        PdfTranslateOptions options = english();
        int calls = 0;
        // Set on the options passed straight to the translator, because run() would replace the
        // receiver with its own.
        options.progress = [&calls](const PdfTranslateProgress &) {
            ++calls;
            throw std::runtime_error("receiver failed");
        };
        const PdfTranslator translator(client(options));
        const PdfTranslateResult result = translator.translate(utf8(m_twoLabels), utf8(out("labels.pdf")), options);
        QVERIFY2(result.ok, result.error.c_str());
        // The count shows that the receiver goes on being called after its first exception and is
        // not dropped. Success alone would not show that.
        QVERIFY(calls > 10);
    }

    // An existing output is replaced only when the run publishes.
    void replacesAnExistingOutputOnlyAtPublication()
    {
        QVERIFY(TestSupport::writeFile(out("sheet.pdf"), "older output"));
        PdfTranslateOptions options = english();
        options.overwrite = true;
        // With overwriting allowed, this run gets past the output check and is refused later for
        // lack of text, which is the case where the old file could be lost.
        Run r = run(input("no-text"), out("sheet.pdf"), options);
        QVERIFY(!r.result.ok);
        QCOMPARE(TestSupport::readFile(out("sheet.pdf")), QByteArray("older output"));
        r = run(committedPdf("english-sheet"), out("sheet.pdf"), options);
        QVERIFY2(r.result.ok, r.result.error.c_str());
        // The old file's text does not begin with this PDF header, so the output really was
        // replaced.
        QVERIFY(TestSupport::readFile(out("sheet.pdf")).startsWith("%PDF-"));
        QCOMPARE(r.files, QStringList{"sheet.pdf"});
    }

    // A run removes what killed runs of earlier versions staged beside the
    // output long ago; a stage written just now may be a live run's and stays.
    void sweepsOldStagesBesideTheOutput()
    {
        // Named after this run's own output, while the fresh one belongs to another output in the
        // same folder.
        const QString old = out("labels.pdf.publish-stage.1734567890123.pdf");
        const QString fresh = out("other.pdf.publish-stage.1734567890999.pdf");
        QVERIFY(TestSupport::writeFile(old, "%PDF-1.7 cut short"));
        QVERIFY(TestSupport::writeFile(fresh, "%PDF-1.7 being written"));
        // One hour back. The time is set after the file is written, since writing would make the
        // file look new again.
        const timespec when{::time(nullptr) - 3600, 0};
        // The first entry is the access time and the second the modification time; both are set to
        // the same moment.
        const timespec times[2] = {when, when};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(old).constData(), times, 0), 0);
        const Run r = run(m_twoLabels, out("labels.pdf"), english());
        QVERIFY2(r.result.ok, r.result.error.c_str());
        // The old stage is gone and the fresh one stays. The list is in name order, so labels.pdf
        // comes first.
        QCOMPARE(r.files, (QStringList{"labels.pdf", QFileInfo(fresh).fileName()}));
    }
};

} // namespace

// The class is local to this file, so other code gets the tests through this factory as a plain
// QObject, which the caller owns.
std::unique_ptr<QObject> makePdfPipelineTest()
{
    return std::make_unique<PdfPipelineTest>();
}


#include "tst_PdfPipeline.moc"
