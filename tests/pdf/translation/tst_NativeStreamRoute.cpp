/*
 * Takes one PDF page at a time through the native stream translation and checks what comes out,
 * from the report down to the merged file. Apart from the test that starts doctool, the tests
 * build a small page and pass it to route(), which runs detail::translate_native_stream_page and
 * gathers status, error, report, patch and stages in a Run. Translations come from the real client
 * talking to a loopback server, or from the in-process Provider, which can answer or refuse chosen
 * units. The font bytes and the server are set up once in initTestCase and shared.
 */
#include "PdfTranslationTests.h"

#include "../nstream/NstreamTests.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/PdfiumParser.h"
#include "pdf/translation/NativeStreamPageTranslation.h"
#include "pdf/translation/NativeStreamPageTranslation_p.h"
#include "pdf/translation/TextLineUnits.h"
#include "pdf/translation/client/TelvoPdfDeepSeekLeaseClient.h"
#include "support/ChatCompletionsServer.h"
#include "support/PdfBuilder.h"
#include "support/PdfPseudoTranslation.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRectF>
#include <QTemporaryDir>
#include <QTest>

using namespace plexa::translation;
namespace pa = plexa::pdfapi;
using NstreamTest::Bytes;

namespace {

// If this file can't be opened, fontBytes() returns empty bytes and initTestCase fails, so the
// font must be installed at exactly this path.
const char *const kNoto = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// Labels in table cells and a note of four lines, in Helvetica with widths.
std::string sheet()
{
    // The upright rule at x 84.5 falls between the labels. With Helvetica's standard widths "Pump
    // " runs from 55 to 83.9 at 10 pt, and "Valve" starts at 55 + 30 = 85. Moving a label or the
    // rule can join the two cells and change the counts of units and regions checked below.
    std::string content = "0.5 w 50 700 m 300 700 l S 50 680 m 300 680 l S 84.5 680 m 84.5 700 l S ";
    content += "BT /F1 10 Tf 55 686 Td (Pump ) Tj 30 0 Td (Valve) Tj ET ";
    const char *lines[] = {"The pump is fitted to the", "base and the", "frame of the unit with", "bolts M12 and nuts"};
    // The baselines are 600, 588, 576 and 564. With the two labels this makes 6 shown strings but
    // only 3 units, as the four lines form one note.
    for (int k = 0; k < 4; ++k)
        content += "BT /F1 10 Tf 50 " + std::to_string(600 - 12 * k) + " Td (" + lines[k] + ") Tj ET ";
    return content;
}

// Pseudo-translations, with answers or failures by unit text.
class Provider : public ITranslationClient
{
public:
    // Keyed by the exact text of a unit as the route built it. If lines come to be joined
    // differently, the entry is missed and the unit gets its pseudo-translation instead.
    std::map<std::string, std::string> answers;
    std::set<std::string> failing;
    TranslationResponse preflight() override { return {}; }
    TranslationResponse translate(const TranslationRequest &request) override
    {
        TranslationResponse response;
        response.ok = true; // refusals are terminal failures of a valid answer
        for (const TranslationUnit &unit : request.units) {
            // A refusal wins over a prepared answer, and each unit lands in exactly one of
            // failures and translations.
            if (failing.count(unit.text))
                response.failures[unit.id] = "refused";
            else if (answers.count(unit.text))
                response.translations[unit.id] = answers.at(unit.text);
            else
                response.translations[unit.id] =
                    PdfPseudoTranslation::translate(unit.text, unit.protected_tokens, request.target_language);
        }
        response.usage.requests = 1;
        response.usage.units = request.units.size();
        return response;
    }
};

// A page with /F1 Helvetica with widths and /F2 Courier without.
Bytes withCourier(const std::string &content)
{
    PdfBuilder builder;
    const PdfBuilder::Ref page = builder.addPage(content);
    builder.addResource(page, "/Font", "/F1", NstreamTest::helveticaFont());
    builder.addStandardFont(page, "/F2", "/Courier");
    return NstreamTest::bytes(builder.save());
}

Bytes fontBytes()
{
    QFile file(QString::fromLatin1(kNoto));
    return file.open(QIODevice::ReadOnly) ? NstreamTest::bytes(file.readAll()) : Bytes{};
}

// What one route() call left behind. Status -1 means the document did not open and the route was
// never called. In the cases below, 1 is a finished page, 0 a page given up for its font or
// content, and 2 a strict page lost to a failed translation, layout or final check.
struct Run
{
    std::int32_t status = -1;
    std::string error;
    PdfTranslateResult result;
    PdfPageReport report;
    NativeStreamPatch patch;
    // One text for each translated region; pdftotext must find it again in the merged page.
    std::vector<std::string> expected;
    std::vector<std::string> stages;
};

Run route(const Bytes &pdf, ITranslationClient &client, const PdfTranslateOptions &options, const Bytes &font,
          const detail::NativeStreamRouteHooks &hooks = {})
{
    Run run;
    NativeStreamDocument document;
    if (!document.open(pdf, &run.error))
        return run;
    NstreamTest::LoadedPage source(pdf);
    // A note set beforehand shows that the route adds to the notes it is given: a finished page
    // keeps this one in front, and with any status but 1 it must be the only one.
    run.report.notes = {"kept"};
    // The progress callback stores one stage name per call, so a test that compares stages also
    // fixes how many calls are made.
    run.status = detail::translate_native_stream_page(
        document, source.page(), 0, client, options, font, {}, run.result, run.report, run.patch, run.expected,
        run.error, [&run](const std::string &stage, std::uint64_t, std::uint64_t, const std::string &) {
            run.stages.push_back(stage);
        },
        hooks);
    return run;
}

QStringList statuses(const PdfPageReport &report)
{
    QStringList out;
    for (const PdfRegionReport &region : report.regions)
        out << QString::fromStdString(region.status);
    return out;
}

// A translation laid out over several lines comes back from pdftotext with line breaks that the
// expected text need not have, so both sides are compared without whitespace.
QString squeezed(QString text)
{
    return text.remove(QRegularExpression(QStringLiteral("\\s+")));
}

// The page rendered by the layer at one pixel a point, on white.
QImage render(pa::Page *page)
{
    const int w = int(pa::get_page_width(page)), h = int(pa::get_page_height(page));
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::white);
    // The bitmap draws straight into the image's memory, so it takes the image's own stride and is
    // destroyed before the image is returned. On a little-endian machine ARGB32 stores its bytes
    // as B, G, R, A, which is what BITMAP_BGRA names; changing one format without the other would
    // mix up the colours.
    pa::Bitmap *bitmap = pa::bitmap_create_ex(w, h, pa::BITMAP_BGRA, image.bits(), int(image.bytesPerLine()));
    pa::render_page_bitmap(bitmap, page, 0, 0, w, h, 0, 0);
    pa::bitmap_destroy(bitmap);
    return image;
}

// Q_OBJECT in a class defined in a source file needs the moc output included after it, as the last
// line here does. Qt Test runs initTestCase first, and a slot's _data partner fills the table its
// rows come from.
class NativeStreamRouteTest : public QObject
{
    Q_OBJECT

    plexa::pdf::PdfiumParser layer; // keeps the PDF layer started
    ChatCompletionsServer m_server;
    Bytes m_font;

private Q_SLOTS:
    void initTestCase()
    {
        // A skip here skips the whole class. It comes before the font is read and the server
        // started, so a build without the route needs neither.
        if (!NativeStreamDocument::available())
            QSKIP("the native stream route is not built in");
        m_font = fontBytes();
        QVERIFY(!m_font.empty());
        QVERIFY(m_server.start());
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
    }

    // The real client against the loopback service: every unit translated,
    // the patch merged, checked by qpdf and poppler, nothing else drawn anew.
    void translatesAPageThroughTheService()
    {
        TelvoPdf::TelvoPdfDeepSeekLeaseClient::Options o;
        o.apiKey = "sk-loopback";
        o.endpoint = m_server.url();
        o.concurrency = 1;
        TelvoPdf::TelvoPdfDeepSeekLeaseClient client(o);
        PdfTranslateOptions options;
        options.source_language = "en";
        options.protect_tokens = true;
        const Bytes pdf = NstreamTest::helveticaPage(sheet());
        Run run = route(pdf, client, options, m_font);
        QVERIFY2(run.status == 1, run.error.c_str());
        QVERIFY(run.error.empty());
        QCOMPARE(statuses(run.report), (QStringList{"translated", "translated", "translated"}));
        QCOMPARE(run.report.route, std::string("native-stream-vector"));
        // Two labels and four note lines were taken out, 6 objects for 3 units.
        QCOMPARE(run.report.removed_source_objects, std::uint64_t(6));
        QCOMPARE(run.report.translated_units, std::uint64_t(3));
        QVERIFY(!run.report.visual_guard);
        QCOMPARE(run.report.completeness, 1.0);
        QCOMPARE(run.report.notes.front(), std::string("kept"));
        QCOMPARE(run.patch.page_index, 0);
        QVERIFY(!run.patch.pdf.empty());
        QCOMPARE(run.expected.size(), std::size_t(3));
        QVERIFY(run.result.usage.requests >= 1);
        QCOMPARE(run.stages, (std::vector<std::string>{"translate", "layout"}));

        // route() has closed its own document by now, so the patch is merged through a newly
        // opened one, into the same bytes it was made from.
        NativeStreamDocument document;
        std::string error;
        QVERIFY(document.open(pdf, &error));
        Bytes merged;
        QVERIFY2(document.merge(pdf, {run.patch}, &merged, &error), error.c_str());
        QTemporaryDir dir;
        const QString path = dir.filePath("merged.pdf");
        QVERIFY(TestSupport::writeFile(path, NstreamTest::toQByteArray(merged)));
        QProcess qpdf;
        qpdf.start("qpdf", {"--check", path});
        QVERIFY(qpdf.waitForFinished(60000));
        QCOMPARE(qpdf.exitCode(), 0);
        const QString text = squeezed(QString::fromUtf8(NstreamTest::runTool("pdftotext", {path, "-"})));
        for (const std::string &expected : run.expected)
            QVERIFY2(text.contains(squeezed(QString::fromStdString(expected))), expected.c_str());
        // If the source words can no longer be extracted, they were removed from the page and not
        // just painted over.
        for (const char *source : {"Pump", "Valve", "fitted", "bolts"})
            QVERIFY2(!text.contains(QLatin1String(source)), source);

        // Pixels change only where the source text stood.
        NstreamTest::LoadedPage before(pdf), after(merged);
        const QImage a = render(before.page()), b = render(after.page());
        QCOMPARE(a.size(), b.size());
        // Page coordinates with y upwards. The first box spans y 683 to 696 around the labels on
        // baseline 686, the second y 561 to 610 around the baselines 564 to 600. Widened by 2 pt,
        // the first reaches from 681 to 698, so the level rules at 680 and 700 stay outside and
        // any change to them is counted there.
        const std::vector<QRectF> boxes = {QRectF(55, 683, 60, 13), QRectF(50, 561, 120, 49)};
        int outside = 0, inside = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                if (a.pixel(x, y) == b.pixel(x, y))
                    continue;
                // Image rows run down while page y runs up, so the pixel's centre is flipped: on a
                // page 842 pt high, row 0 has its centre at 841.5. One pixel is one point, so
                // nothing is scaled.
                const QPointF point(x + 0.5, a.height() - y - 0.5);
                bool in = false;
                for (const QRectF &box : boxes)
                    in = in || box.adjusted(-2, -2, 2, 2).contains(point);
                (in ? inside : outside) += 1;
            }
        QCOMPARE(outside, 0);
        // Without this, a merge that changed nothing would pass the check above.
        QVERIFY(inside > 0);
    }

    // Policy 0 lets a page finish with some units left as they were, while policy 1 rejects the
    // whole page for a single bad unit.
    void outcomes_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<int>("policy");
        QTest::addColumn<QString>("answerFor"); // unit text answered with `answer`
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("fail");   // the provider refuses `answerFor`
        QTest::addColumn<bool>("noFont");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("regions");
        const QString table = QString::fromStdString(sheet());
        // 400 characters cannot fit the cell of a five-letter label, so layout fails for the
        // second unit while its neighbours succeed.
        const QString tooLong = QString(400, QChar(0x6CF5));
        QTest::newRow("no font") << table << 0 << "" << "" << false << true << 0
                                 << "native stream output font is unavailable" << QStringList{};
        QTest::newRow("does not fit") << table << 0 << "Valve" << tooLong << false << false << 1 << ""
                                      << QStringList{"translated", "layout_failed", "translated"};
        QTest::newRow("does not fit, strict") << table << 1 << "Valve" << tooLong << false << false << 2
                                              << "native stream translation did not fit its source region"
                                              << QStringList{};
        QTest::newRow("refused") << table << 0 << "Pump" << "" << true << false << 1 << ""
                                 << QStringList{"translation_failed", "translated", "translated"};
        QTest::newRow("refused, strict") << table << 1 << "Pump" << "" << true << false << 2
                                         << "native stream translation failed" << QStringList{};
        // The provider is set to refuse this text, yet the region must read expected_preserved and
        // not translation_failed as in the "refused" row. With nothing translated, the page still
        // finishes with status 1, but without a patch.
        QTest::newRow("code kept") << "BT /F1 10 Tf 50 600 Td (info@example.com) Tj ET" << 0 << "info@example.com"
                                   << "" << true << false << 1 << "" << QStringList{"expected_preserved"};
        // A font without widths: its parts cannot be removed exactly.
        const QString unsupported = "BT /F2 10 Tf 50 750 Td (Drain cock) Tj ET " + table;
        // The Courier line stands at y 750, above the table, so its region comes first. The strict
        // row after this one ends with status 0 and not 2, unlike a refused or oversized
        // translation.
        QTest::newRow("unsupported unit") << unsupported << 0 << "" << "" << false << false << 1 << ""
                                          << QStringList{"visual_guard_preserved", "translated", "translated",
                                                         "translated"};
        QTest::newRow("unsupported, strict") << unsupported << 1 << "" << "" << false << false << 0
                                             << "native stream strict page has unsupported regions" << QStringList{};
        QTest::newRow("only an axis label") << "BT /F1 10 Tf 50 600 Td (X12) Tj ET" << 0 << "" << "" << false << false << 0
                                 << "native stream page has no mapped translation units" << QStringList{};
    }
    void outcomes()
    {
        QFETCH(QString, content);
        QFETCH(int, policy);
        QFETCH(QString, answerFor);
        QFETCH(QString, answer);
        QFETCH(bool, fail);
        QFETCH(bool, noFont);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QStringList, regions);
        Provider provider;
        // With fail set, answerFor names the text to refuse and answer is ignored. With both
        // unset, the provider gives pseudo-translations only.
        if (fail)
            provider.failing.insert(answerFor.toStdString());
        else if (!answerFor.isEmpty())
            provider.answers[answerFor.toStdString()] = answer.toStdString();
        PdfTranslateOptions options;
        options.failure_policy = policy;
        const Run run = route(withCourier(content.toStdString()), provider, options,
                              noFont ? Bytes{} : m_font);
        QCOMPARE(run.status, status);
        QCOMPARE(QString::fromStdString(run.error), error);
        // Any status but 1 must leave the report without regions or new notes, so no half-filled
        // report reaches the caller.
        if (status != 1) {
            QCOMPARE(run.report.notes, std::vector<std::string>{"kept"});
            QVERIFY(run.report.regions.empty());
            return;
        }
        QCOMPARE(statuses(run.report).join(","), regions.join(","));
        // A patch exists exactly when at least one region was translated.
        QCOMPARE(run.patch.pdf.empty(), !regions.contains("translated"));
        QCOMPARE(int(run.expected.size()), int(regions.count("translated")));
    }

    // doctool pdf native-page: the route on one page of a file, exit codes by status.
    void toolRunsTheRoute_data()
    {
        QTest::addColumn<QString>("font");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("status");
        QTest::newRow("translated") << QString::fromLatin1(kNoto) << 0 << 1;
        // An unreadable font path ends in the route's own error with status 0, which the tool
        // turns into exit code 3 without writing an output file.
        QTest::newRow("no font") << "/nonexistent.ttf" << 3 << 0;
    }
    void toolRunsTheRoute()
    {
        QFETCH(QString, font);
        QFETCH(int, exitCode);
        QFETCH(int, status);
        QTemporaryDir dir;
        const QString in = dir.filePath("in.pdf"), out = dir.filePath("out.pdf");
        QVERIFY(TestSupport::writeFile(in, NstreamTest::toQByteArray(NstreamTest::helveticaPage(sheet()))));
        // The command line carries only the name of the environment variable; the key itself is
        // set in the child's environment.
        const TestSupport::ProcessResult run = TestSupport::run(
            TestSupport::binDir() + "/doctool",
            {"pdf", "native-page", "--page", "1", "--endpoint", m_server.url().toString(), "--key-env",
             "ZVK_PDF_TEST_KEY", "--ca-file", ChatCompletionsServer::caCertificateFile(), "--from", "en", "--to",
             "zh-CN", "--font", font, in, out},
            {}, 60000, {QStringLiteral("ZVK_PDF_TEST_KEY=sk-loopback")});
        QCOMPARE(run.exitCode, exitCode);
        // The whole trimmed output must parse as one JSON object. Other text on standard output
        // would leave the object empty and fail the checks below.
        const QJsonObject line = QJsonDocument::fromJson(run.out.trimmed()).object();
        QCOMPARE(line.value("status").toInt(), status);
        QCOMPARE(QFileInfo::exists(out), status == 1);
        if (status == 1) {
            const QJsonObject report = line.value("report").toObject();
            QCOMPARE(report.value("route").toString(), QStringLiteral("native-stream-vector"));
            QCOMPARE(report.value("translated_units").toInt(), 3);
            QCOMPARE(report.value("regions").toArray().size(), 3);
        } else {
            QCOMPARE(line.value("error").toString(), QStringLiteral("native stream output font is unavailable"));
        }
    }

    // The final write or its check failing keeps the page as it was.
    void finalCheckFailureKeepsThePage()
    {
        Provider provider;
        detail::NativeStreamRouteHooks hooks;
        // Returning false fails the page after its units were translated and laid out. All 3 units
        // then count as preserved, and completeness is 0.0 where a good run has 1.0.
        hooks.final_patch = [](Bytes &) { return false; };
        PdfTranslateOptions options;
        Run run = route(NstreamTest::helveticaPage(sheet()), provider, options, m_font, hooks);
        QCOMPARE(run.status, 1);
        QVERIFY(run.patch.pdf.empty());
        QVERIFY(run.expected.empty());
        QCOMPARE(run.report.translated_units, std::uint64_t(0));
        QCOMPARE(run.report.preserved_units, std::uint64_t(3));
        QVERIFY(run.report.visual_guard);
        QCOMPARE(run.report.completeness, 0.0);
        for (const PdfRegionReport &region : run.report.regions) {
            QCOMPARE(region.status, std::string("verification_failed"));
            QCOMPARE(region.detail, std::string("native stream final page verification failed"));
        }
        QCOMPARE(run.report.notes.back(), std::string("native stream final verification failed; original page preserved"));

        // Under the strict policy the same failure gives status 2 and an error, where the run
        // above finished with status 1 and put the reason in each region.
        options.failure_policy = 1;
        run = route(NstreamTest::helveticaPage(sheet()), provider, options, m_font, hooks);
        QCOMPARE(run.status, 2);
        QCOMPARE(run.error, std::string("native stream final page verification failed"));
    }
};

} // namespace

// The class is in an unnamed namespace, so other sources can reach it only through this function.
// The caller owns the object.
std::unique_ptr<QObject> makeNativeStreamRouteTest()
{
    return std::make_unique<NativeStreamRouteTest>();
}

#include "tst_NativeStreamRoute.moc"
