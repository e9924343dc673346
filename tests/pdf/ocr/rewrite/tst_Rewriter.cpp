#include "RewriteTests.h"

#include "pdf/ocr/scan/DecimalText_p.h"
#include "pdf/ocr/scan/MemoryGate.h"
#include "pdf/ocr/scan/PageReconstruction_p.h"
#include "pdf/ocr/scan/ScanPdfRewriter.h"
#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace plexa::scan_pdf;

namespace {

enum class Variant { none, secondPageOnly, patchesOfNoText, boxOnBlankPaper, lineInTwoPieces, unreadablePage,
                     failingReference };

// Injects page faults for the calling thread while it lives.
struct InjectFaults
{
    explicit InjectFaults(const detail::InjectedPageFaults &faults) { detail::injected_page_faults = &faults; }
    ~InjectFaults() { detail::injected_page_faults = nullptr; }
};

enum class Setup { none, missingInput, dotSpelling, hardLink, outputDirectory, existingOutput, noModels, notPdf,
                   factoryThrows, nullDetector, signedInput };

QByteArray sha256(const QString &path)
{
    return QCryptographicHash::hash(TestSupport::readFile(path), QCryptographicHash::Sha256).toHex();
}

std::string lastLog(const RewriteResult &result)
{
    return result.pages.empty() || result.pages.front().log.empty() ? std::string() : result.pages.front().log.back();
}

bool logHas(const RewriteResult &result, const std::string &line)
{
    for (const PageRewriteReport &page : result.pages)
        for (const std::string &l : page.log)
            if (l == line)
                return true;
    return false;
}

// Every log line and the error, for failure messages.
QByteArray account(const RewriteResult &result)
{
    QByteArray text;
    for (const PageRewriteReport &page : result.pages)
        for (const std::string &l : page.log)
            text += QByteArray::fromStdString(l) + '\n';
    return text + QByteArray::fromStdString(result.error);
}

// What a run reports of each page, in report order; times left out.
QStringList pageAccounts(const RewriteResult &result)
{
    QStringList pages;
    for (const PageRewriteReport &page : result.pages) {
        QString line = QStringLiteral("%1 kind=%2 rewritten=%3 |").arg(page.page_index).arg(int(page.kind)).arg(page.rewritten);
        for (const std::string &l : page.log)
            if (l.find(" timing: ") == std::string::npos)
                line += QString::fromStdString(l) + QLatin1Char('|');
        for (const ReconstructedText &t : page.texts)
            line += QStringLiteral("%1@%2,%3,%4,%5|").arg(QString::fromStdString(t.text)).arg(t.x0).arg(t.y0).arg(t.x1).arg(t.y1);
        pages << line;
    }
    return pages;
}

// A resident limit for runGate: the process holds `base` and what each
// stage inside really took.
struct Resident
{
    double limit = std::numeric_limits<double>::infinity();
    double base = 0;
    QList<double> real;
};

} // namespace

Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Variant)

class RewriterTest : public QObject
{
    Q_OBJECT

    QString m_pages;
    QTemporaryDir m_out;

    std::string page(const char *name) const { return QString(m_pages + QLatin1Char('/') + QLatin1String(name)).toStdString(); }
    std::string out(const char *name) const { return m_out.filePath(QLatin1String(name)).toStdString(); }
    // A 300 dpi gray render as poppler draws it; null when it fails.
    QImage renderGray(const QString &pdf, const QString &name) const
    {
        const QString prefix = m_out.filePath(name);
        const auto run = TestSupport::run(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QStringLiteral("300"),
                                                                       QStringLiteral("-gray"),
                                                                       QStringLiteral("-singlefile"), pdf, prefix});
        return run.exitCode == 0 ? QImage(prefix + QStringLiteral(".pgm")) : QImage();
    }

    // The typed two-column page of make_scans.py as the rewriter renders it
    // (300 dpi, RGBA) and its truth lines in their ink boxes.
    std::vector<ReconstructedText> m_typedLines;
    plexa::pdf::PageBitmap m_typedBitmap;
    void loadTypedPage()
    {
        if (m_typedBitmap.width > 0)
            return;
        const QString dir = m_out.filePath(QStringLiteral("typed"));
        QDir().mkpath(dir);
        const auto made = TestSupport::makeScans(dir, {QStringLiteral("latin-columns-a6")});
        if (made.exitCode != 0)
            QFAIL(made.err.constData());
        const QString prefix = dir + QStringLiteral("/page");
        const auto rendered = TestSupport::run(QStringLiteral("pdftoppm"),
                                               {QStringLiteral("-r"), QStringLiteral("300"), QStringLiteral("-png"),
                                                QStringLiteral("-singlefile"), dir + QStringLiteral("/latin-columns-a6.pdf"), prefix});
        if (rendered.exitCode != 0)
            QFAIL(rendered.err.constData());
        const QImage image = QImage(prefix + QStringLiteral(".png")).convertToFormat(QImage::Format_RGBA8888);
        m_typedBitmap.width = image.width();
        m_typedBitmap.height = image.height();
        m_typedBitmap.pixels.resize(std::size_t(image.width()) * image.height() * 4);
        for (int y = 0; y < image.height(); ++y)
            std::memcpy(m_typedBitmap.pixels.data() + std::size_t(y) * image.width() * 4, image.constScanLine(y),
                        std::size_t(image.width()) * 4);
        for (const QByteArray &row : TestSupport::readFile(dir + QStringLiteral("/latin-columns-a6.tsv")).split('\n')) {
            const QList<QByteArray> f = row.split('\t');
            if (f.size() < 5)
                continue;
            ReconstructedText t;
            t.text = f[0].toStdString();
            t.confidence = 0.96;
            t.x0 = f[1].toDouble();
            t.y0 = f[2].toDouble();
            t.x1 = f[3].toDouble();
            t.y1 = f[4].toDouble();
            m_typedLines.push_back(t);
        }
    }
    const std::vector<ReconstructedText> &typedPageLines()
    {
        loadTypedPage();
        return m_typedLines;
    }
    const plexa::pdf::PageBitmap &typedPageBitmap()
    {
        loadTypedPage();
        return m_typedBitmap;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        m_pages = rewriteFixtures(&error);
        QVERIFY2(!m_pages.isEmpty(), qPrintable(error));
    }

    void entryErrors_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QString>("error");
        QTest::newRow("missing input") << Setup::missingInput << "input PDF does not exist: ";
        QTest::newRow("dot spelling of the input") << Setup::dotSpelling
                                                   << "scan rewriting never overwrites the source PDF";
        QTest::newRow("hard link to the input")
            << Setup::hardLink << "scan rewriting never overwrites the source PDF";
        QTest::newRow("output is a directory")
            << Setup::outputDirectory << "output already exists; choose another path or enable overwrite";
        QTest::newRow("existing output")
            << Setup::existingOutput << "output already exists; choose another path or enable overwrite";
        QTest::newRow("no model folder") << Setup::noModels << "complete OCR model directory is required";
        QTest::newRow("not a PDF") << Setup::notPdf << "failed to open input PDF";
        QTest::newRow("factory throws")
            << Setup::factoryThrows << "OCR initialization failed: no models here";
        QTest::newRow("no detector") << Setup::nullDetector << "OCR detector or recognizer is unavailable";
        QTest::newRow("signed")
            << Setup::signedInput << "signed PDF refused: rewriting would invalidate signatures";
    }
    void entryErrors()
    {
        QFETCH(Setup, setup);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString input = dir.filePath(QStringLiteral("in.pdf"));
        QVERIFY(QFile::copy(QString::fromStdString(page(setup == Setup::signedInput ? "signed.pdf" : "one-line.pdf")),
                            input));
        std::string in = input.toStdString();
        std::string output = dir.filePath(QStringLiteral("out.pdf")).toStdString();
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, "STEEL PLATE SHEET", "");
        QByteArray before;
        switch (setup) {
        case Setup::missingInput:
            in = dir.filePath(QStringLiteral("missing.pdf")).toStdString();
            error += QString::fromStdString(in);
            break;
        case Setup::dotSpelling:
            in = dir.path().toStdString() + "/./in.pdf";
            output = input.toStdString();
            options.overwrite = true;
            break;
        case Setup::hardLink:
            QCOMPARE(::link(input.toLocal8Bit().constData(), output.c_str()), 0);
            options.overwrite = true;
            break;
        case Setup::outputDirectory: QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("out.pdf"))); break;
        case Setup::existingOutput:
            before = "keep me";
            QVERIFY(TestSupport::writeFile(QString::fromStdString(output), before));
            break;
        case Setup::noModels: options.model_dir.clear(); break;
        case Setup::notPdf: QVERIFY(TestSupport::writeFile(input, "not a pdf")); break;
        case Setup::factoryThrows:
            options.recognizer_factory = [](const std::string &) -> std::unique_ptr<plexa::ocr::IOcrEngine> {
                throw std::runtime_error("no models here");
            };
            break;
        case Setup::nullDetector:
            options.detector_factory = [](const std::string &) { return std::unique_ptr<plexa::ocr::ITextDetector>(); };
            break;
        default: break;
        }
        const QByteArray inputHash = sha256(input);
        const RewriteResult result = ScanPdfRewriter().rewrite(in, output, options);
        QCOMPARE(QString::fromStdString(result.error), error);
        QVERIFY(!result.succeeded);
        QVERIFY(result.pages.empty());
        QCOMPARE(sha256(input), inputHash);
        if (!before.isEmpty())
            QCOMPARE(TestSupport::readFile(QString::fromStdString(output)), before);
        if (setup == Setup::missingInput || setup == Setup::notPdf || setup == Setup::signedInput)
            QVERIFY(!std::filesystem::exists(output));
    }

    void signedAllowed()
    {
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, "STEEL PLATE SHEET", "");
        options.allow_signed = true;
        const RewriteResult result = ScanPdfRewriter().rewrite(page("signed.pdf"), out("signed.pdf"), options);
        QVERIFY2(result.succeeded, result.error.c_str());
        QCOMPARE(result.pages_rewritten, 1);
    }

    void clamps_data()
    {
        QTest::addColumn<double>("base");
        QTest::addColumn<double>("high");
        QTest::addColumn<int>("tile");
        QTest::addColumn<int>("overlap");
        QTest::addColumn<double>("share");
        QTest::addColumn<QList<double>>("expected"); // base, high, tile, overlap, min_confidence, required_coverage
        QTest::newRow("low resolutions")
            << 50.0 << 40.0 << 1536 << 128 << 0.5 << QList<double>{96, 96, 1536, 128, 0.5, 0.5};
        QTest::newRow("high resolutions") << 700.0 << 900.0 << 1536 << 128 << 0.5
                                          << QList<double>{600, 600, 1536, 128, 0.5, 0.5};
        QTest::newRow("high below base") << 300.0 << 200.0 << 1536 << 128 << 0.5
                                         << QList<double>{300, 300, 1536, 128, 0.5, 0.5};
        QTest::newRow("small tile")
            << 300.0 << 450.0 << 100 << 90 << 1.5 << QList<double>{300, 450, 128, 64, 1, 1};
        QTest::newRow("negative overlap") << 300.0 << 450.0 << 1536 << -5 << -0.5
                                          << QList<double>{300, 450, 1536, 0, 0, 0};
        QTest::newRow("not a number") << qQNaN() << qQNaN() << 1536 << 128 << qQNaN()
                                      << QList<double>{96, 96, 1536, 128, 0, 0};
    }
    void clamps()
    {
        QFETCH(double, base);
        QFETCH(double, high);
        QFETCH(int, tile);
        QFETCH(int, overlap);
        QFETCH(double, share);
        QFETCH(QList<double>, expected);
        RewriteOptions options;
        options.base_dpi = base;
        options.high_dpi = high;
        options.tile_size = tile;
        options.tile_overlap = overlap;
        options.min_confidence = share;
        options.required_coverage = share;
        const RewriteOptions c = clamp_rewrite_options(options);
        QCOMPARE((QList<double>{c.base_dpi, c.high_dpi, double(c.tile_size), double(c.tile_overlap), c.min_confidence,
                                c.required_coverage}),
                 expected);
    }

    void englishPasses_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("engines");
        QTest::newRow("zh to en") << "zh-CN" << "en" << 0;
        QTest::newRow("zh to ja") << "zh-CN" << "ja" << 1;
        QTest::newRow("auto to zh") << "auto" << "zh-CN" << 1;
    }
    void englishPasses()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, engines);
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, "STEEL PLATE SHEET", "");
        options.source_language = from.toStdString();
        options.target_language = to.toStdString();
        options.pages = {4};
        const RewriteResult result = ScanPdfRewriter().rewrite(page("one-line.pdf"), out("lanes.pdf"), options);
        QCOMPARE(lastLog(result), std::string("page preserved because it was not selected for OCR reconstruction"));
        QCOMPARE(calls->structured, engines);
        QCOMPARE(calls->advisory, engines);
        QCOMPARE(calls->detector, 1);
    }

    void russianEngines_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("factory"); // 0 fakes returning null, 1 defaults, 2 throwing
        QTest::addColumn<int>("calls");
        QTest::addColumn<QString>("error");
        const QString missing = QStringLiteral("Russian scan OCR requires tessdata/rus.traineddata and tessdata/eng.traineddata");
        QTest::newRow("mixed page only") << "mixed.pdf" << 0 << 0
                                         << QStringLiteral("no pure scanned page found (mixed=1, born-digital=0, "
                                                           "unknown=0); all pages were preserved. The selected PDF "
                                                           "may already contain editable text or vector content. Open "
                                                           "the original image-only scanned PDF; a reconstructed PDF "
                                                           "should not be processed again. No PDF was written.");
        QTest::newRow("scanned page") << "one-line.pdf" << 0 << 1 << missing;
        QTest::newRow("model folder without rus") << "one-line.pdf" << 1 << 0 << missing;
        QTest::newRow("factory throws") << "one-line.pdf" << 2 << 1
                                        << QStringLiteral("Russian scan OCR initialization failed: no rus");
    }
    void russianEngines()
    {
        QFETCH(QString, file);
        QFETCH(int, factory);
        QFETCH(int, calls);
        QFETCH(QString, error);
        auto made = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(made, "STEEL PLATE SHEET", "");
        options.source_language = "ru";
        QTemporaryDir models;
        if (factory == 1) {
            options.model_dir = models.path().toStdString();
            options.russian_recognizer_factory = nullptr;
            options.russian_structured_engine_factory = nullptr;
        } else if (factory == 2) {
            options.russian_recognizer_factory = [made](const std::string &) -> std::unique_ptr<plexa::ocr::IOcrEngine> {
                ++made->russian_recognizer;
                throw std::runtime_error("no rus");
            };
        }
        const RewriteResult result =
            ScanPdfRewriter().rewrite(page(file.toLatin1().constData()), out("russian.pdf"), options);
        QCOMPARE(QString::fromStdString(result.error), error);
        QCOMPARE(made->russian_recognizer, calls);
        QVERIFY(result.pages.size() == (file == QLatin1String("mixed.pdf") ? 1u : 0u));
        QVERIFY(!std::filesystem::exists(out("russian.pdf")));
    }

    void debianDocument()
    {
        const std::string doc = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";
        if (!std::filesystem::exists(doc))
            QSKIP("Debian's shared-mime-info documentation is not installed");
        auto calls = std::make_shared<FactoryCalls>();
        const RewriteResult result =
            ScanPdfRewriter().rewrite(doc, out("doc.pdf"), fakeOptions(calls, "STEEL PLATE SHEET", ""));
        const QString error = QString::fromStdString(result.error);
        QVERIFY2(error.startsWith(QStringLiteral("no pure scanned page found (mixed=0, born-digital=%1, unknown=0);")
                                      .arg(result.page_count)),
                 qPrintable(error));
        QVERIFY(error.endsWith(QStringLiteral("No PDF was written.")));
        QVERIFY(!std::filesystem::exists(out("doc.pdf")));
    }

    // A page that goes all the way, with every progress stage in order; a
    // receiver that throws on every call changes nothing.
    void progressStages()
    {
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, "STEEL PLATE SHEET", "");
        QStringList stages;
        options.progress = [&](int page, const std::string &stage, std::size_t done, std::size_t total) {
            stages << QStringLiteral("%1 %2 %3 %4").arg(page).arg(QString::fromStdString(stage)).arg(done).arg(total);
        };
        const QString input = QString::fromStdString(page("one-line.pdf"));
        const QByteArray hash = sha256(input);
        const RewriteResult result = ScanPdfRewriter().rewrite(input.toStdString(), out("progress.pdf"), options);
        QVERIFY2(result.succeeded, result.error.c_str());
        QCOMPARE(result.pages_rewritten, 1);
        QCOMPARE(result.pages.front().texts.size(), 1u);
        QCOMPARE(result.pages.front().texts.front().text, std::string("STEEL PLATE SHEET"));
        QCOMPARE(result.pages.front().render_dpi, 300.0);
        QCOMPARE(sha256(input), hash);
        const std::size_t regions = result.pages.front().detected_regions;
        QCOMPARE(stages, (QStringList{"0 page-analysis 0 0", "0 render 0 0", "0 detect 0 0",
                                      QStringLiteral("0 detect-complete %1 %1").arg(regions), "0 structure 0 0",
                                      QStringLiteral("0 recognize 0 %1").arg(regions),
                                      QStringLiteral("0 recognize-complete 1 %1").arg(regions), "0 cleanup 0 1",
                                      "0 page-complete 1 1"}));

        options.progress = [](int, const std::string &, std::size_t, std::size_t) { throw std::runtime_error("x"); };
        const RewriteResult again = ScanPdfRewriter().rewrite(input.toStdString(), out("progress-2.pdf"), options);
        QVERIFY2(again.succeeded, again.error.c_str());
        QCOMPARE(again.pages.front().texts.front().text, result.pages.front().texts.front().text);
        QCOMPARE(again.pages.front().log.size(), result.pages.front().log.size());
    }

    // Pages read by several workers come out as a serial run writes them:
    // the same file, the same reports in page order and the same progress
    // in the same order, all of it given on the caller's thread. Between the
    // two rewritten scans a mixed page and a scan whose old ink would remain
    // are preserved.
    void parallelPagesMatchSerial()
    {
        struct Run
        {
            QByteArray file;
            RewriteResult result;
            QStringList progress;
            bool callerThread = true;
            int detectors = 0;
            std::mutex lock;
            std::set<std::thread::id> readers; // threads the recogniser was called on
        };
        const std::thread::id caller = std::this_thread::get_id();
        const auto run = [&](int workers, const char *name, double budget = RewriteOptions{}.memory_budget_mb,
                             double resident = 0) {
            auto calls = std::make_shared<FactoryCalls>();
            RewriteOptions options = fakeOptions(calls, "", "");
            options.page_workers = workers;
            options.memory_budget_mb = budget;
            if (resident > 0)
                options.resident_memory = [resident] { return resident; };
            auto r = std::make_unique<Run>();
            Run *seen = r.get();
            options.recognizer_factory = [seen](const std::string &) {
                return std::make_unique<AnswerEngine>([seen](const plexa::ocr::TextCrop &crop) {
                    {
                        const std::lock_guard<std::mutex> hold(seen->lock);
                        seen->readers.insert(std::this_thread::get_id());
                    }
                    const std::string text = crop.width > 4 * crop.height ? "STEEL PLATE SHEET" : "BOLT";
                    return plexa::ocr::RecognizedText{text, 0.99};
                });
            };
            options.progress = [seen, caller](int page, const std::string &stage, std::size_t done, std::size_t total) {
                seen->progress << QStringLiteral("%1 %2 %3 %4").arg(page).arg(QString::fromStdString(stage)).arg(done).arg(total);
                seen->callerThread = seen->callerThread && std::this_thread::get_id() == caller;
            };
            r->result = ScanPdfRewriter().rewrite(page("four-pages.pdf"), out(name), options);
            r->file = withoutFreshId(TestSupport::readFile(QString::fromStdString(out(name))));
            r->detectors = calls->detector;
            return r;
        };
        const auto serial = run(1, "serial.pdf");
        QVERIFY2(serial->result.succeeded, account(serial->result).constData());
        QCOMPARE(serial->result.pages_rewritten, 2);
        QCOMPARE(serial->result.pages_preserved, 2);
        QCOMPARE(serial->result.pages.at(0).texts.size(), 2u);
        QCOMPARE(serial->readers, std::set<std::thread::id>{caller});
        // Two workers in the default budget read layouts beside detections,
        // three take turns, three with room to spare overlap again, and
        // three in a budget with no room for stages run each stage alone.
        // Each run prepares a page ahead of its workers; two workers with no
        // room run each stage alone beside that page's kept raster. Two
        // workers in a process that already holds more than the budget run
        // each stage alone too.
        const struct
        {
            int workers;
            double budget;
            const char *name;
            double resident;
        } parallelRuns[] = {{2, RewriteOptions{}.memory_budget_mb, "parallel-2.pdf", 0},
                            {3, RewriteOptions{}.memory_budget_mb, "parallel-3.pdf", 0},
                            {3, 1e6, "parallel-3-overlapping.pdf", 0},
                            {3, 300.0, "parallel-3-alone.pdf", 0},
                            {2, 300.0, "parallel-2-alone.pdf", 0},
                            {2, RewriteOptions{}.memory_budget_mb, "parallel-2-resident-full.pdf", 1e6}};
        RewriteOptions roomy;
        roomy.memory_budget_mb = 1e6;
        RewriteOptions cramped;
        cramped.memory_budget_mb = 300;
        QVERIFY(stages_may_overlap(RewriteOptions{}, 2) && !stages_may_overlap(RewriteOptions{}, 3)
                && stages_may_overlap(roomy, 3) && stage_memory_mb(cramped, 3) == 0);
        for (const auto &[workers, budget, name, resident] : parallelRuns) {
            const auto parallel = run(workers, name, budget, resident);
            QVERIFY2(parallel->result.succeeded, account(parallel->result).constData());
            // Read on the workers, with the one detector.
            QVERIFY(!parallel->readers.empty() && !parallel->readers.count(caller));
            QCOMPARE(parallel->detectors, 1);
            QVERIFY(!parallel->file.isEmpty());
            QVERIFY(parallel->file == serial->file);
            QCOMPARE(pageAccounts(parallel->result), pageAccounts(serial->result));
            QCOMPARE(parallel->result.notes, serial->result.notes);
            QCOMPARE(parallel->progress, serial->progress);
            QVERIFY(parallel->callerThread);
        }
    }

    // Pages that do not qualify are kept as they were and named in their
    // reports, while the pages that do are rewritten: the document is not
    // refused for them. The kept pages (a mixed page, a scan whose old ink
    // would remain) render as in the input and carry the input's text.
    void unqualifiedPagesKeptAsTheyWere()
    {
        auto calls = std::make_shared<FactoryCalls>();
        const std::string input = page("four-pages.pdf");
        const RewriteResult result =
            ScanPdfRewriter().rewrite(input, out("kept.pdf"), fakeOptions(calls, "STEEL PLATE SHEET", ""));
        QVERIFY2(result.succeeded, account(result).constData());
        QVERIFY2(result.pages_rewritten == 2 && result.pages_preserved == 2, account(result).constData());
        QCOMPARE(result.pages.size(), 4u);
        QVERIFY(result.pages[0].rewritten && !result.pages[1].rewritten && !result.pages[2].rewritten
                && result.pages[3].rewritten);
        QCOMPARE(result.pages[1].log.back(), std::string("non-scanned page preserved by safety policy"));
        QVERIFY2(result.pages[2].log.back().rfind("old text ink remains after cleanup: ", 0) == 0,
                 result.pages[2].log.back().c_str());
        QVERIFY(result.pages[1].texts.empty() && result.pages[2].texts.empty());

        plexa::pdf::PdfiumParser before;
        plexa::pdf::PdfiumParser after;
        QVERIFY(before.open(input) && after.open(out("kept.pdf")));
        for (const int kept : {1, 2}) {
            plexa::pdf::PageBitmap a;
            plexa::pdf::PageBitmap b;
            QVERIFY(before.render_page(kept, 1.0, a) && after.render_page(kept, 1.0, b));
            QCOMPARE(b.width, a.width);
            QCOMPARE(b.height, a.height);
            QVERIFY2(a.pixels == b.pixels, qPrintable(QStringLiteral("page %1 changed").arg(kept + 1)));
            QVERIFY(after.page_text(kept) == before.page_text(kept));
        }
        for (const int rewritten : {0, 3})
            QVERIFY(after.page_text(rewritten).find(L"STEEL") != std::wstring::npos);
    }

    // The budget that holds `workers` page workers (and a page prepared
    // ahead for several) beside stages that need `stages` MB at once.
    static double budgetFor(int workers, double stages)
    {
        const double ahead = workers > 1 ? kPreparedPageMb : 0;
        return (kEnginesMb + workers * kPageWorkerMb + ahead + stages) / (1 - kStageHeadroomShare);
    }

    void workerCount_data()
    {
        QTest::addColumn<int>("setting");
        QTest::addColumn<double>("budget");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("cores");
        QTest::addColumn<int>("workers");
        const double overlap = kDetectStageMb + kLayoutStageMb;
        QTest::newRow("one page") << 0 << 1e6 << 1 << 16 << 1;
        QTest::newRow("set count") << 4 << 800.0 << 8 << 2 << 4;
        QTest::newRow("set count above the pages") << 6 << 800.0 << 3 << 16 << 3;
        QTest::newRow("cores") << 0 << 1e6 << 16 << 7 << 2;
        QTest::newRow("one core") << 0 << 1e6 << 8 << 1 << 1;
        QTest::newRow("memory") << 0 << budgetFor(3, overlap) + 0.5 * kPageWorkerMb << 16 << 64 << 3;
        // A budget that holds three workers in turn or two overlapping gives two.
        QTest::newRow("overlap before a worker")
            << 0 << std::max(budgetFor(3, kDetectStageMb), budgetFor(2, overlap) + 1) << 16 << 64 << 2;
        QTest::newRow("budget below one worker") << 0 << 100.0 << 8 << 16 << 1;
        QTest::newRow("default budget") << 0 << RewriteOptions{}.memory_budget_mb << 16 << 64 << 2;
        QTest::newRow("pages") << 0 << 1e6 << 2 << 64 << 2;
    }
    void workerCount()
    {
        QFETCH(int, setting);
        QFETCH(double, budget);
        QFETCH(int, pages);
        QFETCH(int, cores);
        QFETCH(int, workers);
        RewriteOptions options;
        options.page_workers = setting;
        options.memory_budget_mb = budget;
        QCOMPARE(page_worker_count(options, std::size_t(pages), unsigned(cores)), std::size_t(workers));
    }

    // The stages overlap only where the budget holds the workers and a
    // detection beside a layout reading: on at the default budget with the
    // two workers it gives on many cores, off just below it and for a third
    // worker. One worker's stages are those of one page and always may.
    void stageOverlap_data()
    {
        QTest::addColumn<double>("budget");
        QTest::addColumn<int>("workers");
        QTest::addColumn<bool>("overlap");
        const double two = budgetFor(2, kDetectStageMb + kLayoutStageMb);
        QTest::newRow("default budget, one worker") << RewriteOptions{}.memory_budget_mb << 1 << true;
        QTest::newRow("default budget, two workers") << RewriteOptions{}.memory_budget_mb << 2 << true;
        QTest::newRow("default budget, three workers") << RewriteOptions{}.memory_budget_mb << 3 << false;
        QTest::newRow("just the need of two") << two + 0.01 << 2 << true;
        QTest::newRow("just below the need of two") << two - 1 << 2 << false;
        QTest::newRow("one worker, tiny budget") << 100.0 << 1 << true;
        QTest::newRow("no worker counts as one") << 100.0 << 0 << true;
    }
    void stageOverlap()
    {
        QFETCH(double, budget);
        QFETCH(int, workers);
        QFETCH(bool, overlap);
        RewriteOptions options;
        options.memory_budget_mb = budget;
        QCOMPARE(stages_may_overlap(options, std::size_t(workers)), overlap);
    }

    // The room the stages share: the budget less the engines, the pages in
    // flight and the headroom, never below nothing; unlimited for one
    // worker, so a lone page never waits at the gate.
    void stageMemory_data()
    {
        QTest::addColumn<double>("budget");
        QTest::addColumn<int>("workers");
        QTest::addColumn<double>("room");
        const double unlimited = std::numeric_limits<double>::infinity();
        QTest::newRow("one worker") << 800.0 << 1 << unlimited;
        QTest::newRow("one worker, tiny budget") << 10.0 << 1 << unlimited;
        QTest::newRow("no worker counts as one") << 800.0 << 0 << unlimited;
        QTest::newRow("two workers")
            << 800.0 << 2 << 800.0 * (1 - kStageHeadroomShare) - kEnginesMb - 2 * kPageWorkerMb;
        QTest::newRow("three workers")
            << 800.0 << 3 << 800.0 * (1 - kStageHeadroomShare) - kEnginesMb - 3 * kPageWorkerMb;
        QTest::newRow("budget below the engines") << 100.0 << 2 << 0.0;
    }
    void stageMemory()
    {
        QFETCH(double, budget);
        QFETCH(int, workers);
        QFETCH(double, room);
        RewriteOptions options;
        options.memory_budget_mb = budget;
        const double got = stage_memory_mb(options, std::size_t(workers));
        if (std::isinf(room))
            QVERIFY2(std::isinf(got), qPrintable(QString::number(got)));
        else
            QVERIFY2(std::abs(got - room) < 1e-6, qPrintable(QStringLiteral("%1 != %2").arg(got).arg(room)));
    }

    // Stages come one after another at a gate of `capacity` MB with the
    // costs given. `waves` names who holds at once: the first wave once all
    // came, each next one once the wave before has left. Stages go in in
    // the order they came (a small one never passes a waiting large one),
    // one larger than the gate runs alone, none is left waiting, and the
    // gate never holds more than its room but for one stage alone. Stages
    // named in `first` come first: they go in ahead of those in line, in the
    // order they came, and nothing passes one while it waits.
    void memoryGate_data()
    {
        QTest::addColumn<double>("capacity");
        QTest::addColumn<QList<double>>("costs");
        QTest::addColumn<QString>("waves");
        QTest::addColumn<QList<int>>("first");
        const double unlimited = std::numeric_limits<double>::infinity();
        QTest::newRow("all fit")
            << 300.0 << QList<double>{100, 100, 100} << QStringLiteral("0 1 2") << QList<int>{};
        QTest::newRow("exactly full")
            << 300.0 << QList<double>{100, 200} << QStringLiteral("0 1") << QList<int>{};
        QTest::newRow("the third waits")
            << 250.0 << QList<double>{100, 100, 100} << QStringLiteral("0 1|2") << QList<int>{};
        QTest::newRow("no passing a waiting large stage")
            << 250.0 << QList<double>{100, 200, 50} << QStringLiteral("0|1 2") << QList<int>{};
        QTest::newRow("larger than the gate runs alone")
            << 100.0 << QList<double>{150, 40, 40} << QStringLiteral("0|1 2") << QList<int>{};
        QTest::newRow("larger than the gate waits to be alone")
            << 200.0 << QList<double>{100, 300, 50} << QStringLiteral("0|1|2") << QList<int>{};
        QTest::newRow("no room at all")
            << 0.0 << QList<double>{10, 10} << QStringLiteral("0|1") << QList<int>{};
        QTest::newRow("free stages") << 0.0 << QList<double>{0, 0} << QStringLiteral("0 1") << QList<int>{};
        QTest::newRow("unlimited")
            << unlimited << QList<double>{500, 500, 500} << QStringLiteral("0 1 2") << QList<int>{};
        QTest::newRow("a first stage goes ahead of those in line")
            << 250.0 << QList<double>{200, 200, 100} << QStringLiteral("0|2|1") << QList<int>{2};
        QTest::newRow("nothing passes a waiting first stage")
            << 250.0 << QList<double>{200, 100, 50} << QStringLiteral("0|1 2") << QList<int>{1};
        QTest::newRow("first stages in the order they came")
            << 250.0 << QList<double>{200, 200, 50} << QStringLiteral("0|1 2") << QList<int>{1, 2};
        QTest::newRow("a first stage larger than the gate waits to be alone")
            << 200.0 << QList<double>{100, 300, 50} << QStringLiteral("0|1|2") << QList<int>{1};
        // The rewriter's own stages at the default budget: two workers read
        // a layout beside a detection while a commit waits; three do not
        // (their layout reading waits, then goes beside the commit).
        RewriteOptions defaults;
        const QList<double> stages{kDetectStageMb, kLayoutStageMb, kCommitStageMb, kRecognizeStageMb};
        QTest::newRow("default budget, two workers")
            << stage_memory_mb(defaults, 2) << stages << QStringLiteral("0 1|2 3") << QList<int>{};
        QTest::newRow("default budget, three workers")
            << stage_memory_mb(defaults, 3) << stages << QStringLiteral("0|1 2 3") << QList<int>{};
    }
    void memoryGate()
    {
        QFETCH(double, capacity);
        QFETCH(QList<double>, costs);
        QFETCH(QString, waves);
        QFETCH(QList<int>, first);
        runGate(capacity, 0, costs, waves, first);
    }

    // Memory kept outside the stages (a page prepared ahead) takes room
    // from them, but a stage with no other stage beside it still goes in, so
    // none waits for ever on memory that only a waiting thread lets go.
    void gateKeptMemory_data()
    {
        QTest::addColumn<double>("capacity");
        QTest::addColumn<double>("kept");
        QTest::addColumn<QList<double>>("costs");
        QTest::addColumn<QString>("waves");
        QTest::newRow("kept memory takes room")
            << 250.0 << 100.0 << QList<double>{100, 100} << QStringLiteral("0|1");
        QTest::newRow("what fits beside it goes in")
            << 250.0 << 50.0 << QList<double>{100, 100} << QStringLiteral("0 1");
        QTest::newRow("a lone stage goes in beside it")
            << 100.0 << 100.0 << QList<double>{50, 50} << QStringLiteral("0|1");
        QTest::newRow("a lone stage in a gate with no room")
            << 0.0 << 10.0 << QList<double>{10, 10} << QStringLiteral("0|1");
        // The rewriter's own stages at the default budget, a page prepared
        // ahead: two workers still read a layout beside a detection.
        RewriteOptions defaults;
        const QList<double> stages{kDetectStageMb, kLayoutStageMb, kCommitStageMb, kRecognizeStageMb};
        QTest::newRow("default budget, two workers, a page ahead")
            << stage_memory_mb(defaults, 2) << kPreparedPageMb << stages << QStringLiteral("0 1|2 3");
        QTest::newRow("default budget, three workers, a page ahead")
            << stage_memory_mb(defaults, 3) << kPreparedPageMb << stages << QStringLiteral("0|1 2|3");
    }
    void gateKeptMemory()
    {
        QFETCH(double, capacity);
        QFETCH(double, kept);
        QFETCH(QList<double>, costs);
        QFETCH(QString, waves);
        runGate(capacity, kept, costs, waves, {});
    }

    // Letting kept memory go lets in the stage that waited for its room.
    void gateKeptMemoryLetGo()
    {
        MemoryGate gate(250);
        gate.keep(100);
        QCOMPARE(gate.held(), 100.0);
        std::mutex lock;
        std::condition_variable changed;
        bool leave = false;
        int holding = 0;
        std::vector<std::thread> stages;
        const auto letAllGo = qScopeGuard([&] {
            {
                const std::lock_guard<std::mutex> hold(lock);
                leave = true;
            }
            changed.notify_all();
            for (std::thread &t : stages)
                t.join();
        });
        for (int i = 0; i < 2; ++i) {
            stages.emplace_back([&] {
                const MemoryGate::Hold hold(gate, 100);
                std::unique_lock<std::mutex> l(lock);
                ++holding;
                changed.notify_all();
                changed.wait(l, [&] { return leave; });
            });
            QTRY_COMPARE_WITH_TIMEOUT(gate.holders() + gate.waiting(), std::size_t(i + 1), 60000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(gate.holders(), std::size_t(1), 60000);
        QCOMPARE(gate.waiting(), std::size_t(1));
        gate.let_go(100);
        QTRY_COMPARE_WITH_TIMEOUT(gate.holders(), std::size_t(2), 60000);
        QCOMPARE(gate.held(), 200.0);
        const auto inside = [&] {
            const std::lock_guard<std::mutex> hold(lock);
            return holding;
        };
        QTRY_COMPARE_WITH_TIMEOUT(inside(), 2, 60000);
    }

    // The process's memory as the system counts it grows with what is
    // written to.
    void residentMemoryRead()
    {
        const double before = process_resident_mb();
        QVERIFY(before > 0);
        std::vector<char> block(64u << 20);
        std::memset(block.data(), 1, block.size());
        const double after = process_resident_mb();
        QVERIFY2(after - before >= 48, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(after)));
        QCOMPARE(block.back(), char(1));
    }

    // The stage costs are estimates: with a resident limit a stage goes in
    // only while what the process holds now (`base` and what the stages
    // inside really took, `real`) and its cost fit the limit, and a stage
    // that waits for it goes in once a release brings the memory down. A
    // stage alone goes in whatever the process holds, and the estimates
    // still count.
    void memoryGateResident_data()
    {
        QTest::addColumn<double>("capacity");
        QTest::addColumn<double>("kept");
        QTest::addColumn<double>("limit");
        QTest::addColumn<double>("base");
        QTest::addColumn<QList<double>>("costs");
        QTest::addColumn<QList<double>>("real");
        QTest::addColumn<QString>("waves");
        QTest::newRow("as estimated")
            << 1000.0 << 0.0 << 300.0 << 0.0 << QList<double>{100, 100} << QList<double>{100, 100}
            << QStringLiteral("0 1");
        QTest::newRow("more than estimated: the next waits for a release")
            << 1000.0 << 0.0 << 300.0 << 0.0 << QList<double>{100, 100} << QList<double>{250, 100}
            << QStringLiteral("0|1");
        QTest::newRow("memory outside the stages, just fits")
            << 1000.0 << 0.0 << 300.0 << 200.0 << QList<double>{50, 50} << QList<double>{50, 50}
            << QStringLiteral("0 1");
        QTest::newRow("memory outside the stages, too much")
            << 1000.0 << 0.0 << 300.0 << 220.0 << QList<double>{50, 50} << QList<double>{50, 50}
            << QStringLiteral("0|1");
        QTest::newRow("a lone stage whatever is resident")
            << 1000.0 << 0.0 << 300.0 << 1000.0 << QList<double>{50, 50} << QList<double>{10, 10}
            << QStringLiteral("0|1");
        QTest::newRow("no passing a stage that waits for memory")
            << 1000.0 << 0.0 << 300.0 << 0.0 << QList<double>{100, 100, 10} << QList<double>{250, 100, 10}
            << QStringLiteral("0|1 2");
        QTest::newRow("the estimates still count")
            << 150.0 << 0.0 << 1e6 << 0.0 << QList<double>{100, 100} << QList<double>{0, 0}
            << QStringLiteral("0|1");
        // The rewriter's two workers at the default budget, a page ahead
        // kept: a layout reading goes beside a detection while the process
        // holds what leaves the limit room for both, not once it holds more.
        RewriteOptions defaults;
        const double outside = resident_limit_mb(defaults) - kDetectStageMb - kLayoutStageMb - 1;
        const QList<double> stages{kDetectStageMb, kLayoutStageMb};
        QTest::newRow("default budget, room for both")
            << stage_memory_mb(defaults, 2) << kPreparedPageMb << resident_limit_mb(defaults) << outside << stages
            << stages << QStringLiteral("0 1");
        QTest::newRow("default budget, the process grown past it")
            << stage_memory_mb(defaults, 2) << kPreparedPageMb << resident_limit_mb(defaults) << outside + 31
            << stages << stages << QStringLiteral("0|1");
    }
    void memoryGateResident()
    {
        QFETCH(double, capacity);
        QFETCH(double, kept);
        QFETCH(double, limit);
        QFETCH(double, base);
        QFETCH(QList<double>, costs);
        QFETCH(QList<double>, real);
        QFETCH(QString, waves);
        runGate(capacity, kept, costs, waves, {}, Resident{limit, base, real});
    }

    // A reading that throws counts as unknown: the stage beside another
    // goes in, and no ticket is left unserved.
    void memoryGateResidentReadingThrows()
    {
        MemoryGate gate(1000);
        gate.set_resident_limit(300, []() -> double { throw std::runtime_error("unreadable"); });
        const MemoryGate::Hold inside(gate, 100);
        std::thread beside([&] { const MemoryGate::Hold hold(gate, 100); });
        beside.join();
        std::thread next([&] { const MemoryGate::Hold hold(gate, 100); });
        next.join();
        QCOMPARE(gate.holders(), std::size_t(1));
        QCOMPARE(gate.waiting(), std::size_t(0));
    }

    // Runs the stages of `costs` through a gate of `capacity` that keeps
    // `kept` MB outside them; see memoryGate.
    static void runGate(double capacity, double kept, const QList<double> &costs, const QString &waves,
                        const QList<int> &first, const Resident &resident = Resident())
    {
        MemoryGate gate(capacity);
        gate.keep(kept);
        // Read with the gate locked: its own lock is taken with no other.
        std::mutex residentLock;
        double residentNow = resident.base;
        const auto grow = [&](double mb) {
            const std::lock_guard<std::mutex> hold(residentLock);
            residentNow += mb;
        };
        if (!resident.real.isEmpty())
            gate.set_resident_limit(resident.limit, [&] {
                const std::lock_guard<std::mutex> hold(residentLock);
                return residentNow;
            });
        std::mutex lock;
        std::condition_variable changed;
        std::vector<int> state(std::size_t(costs.size()), 0); // 0 waiting, 1 holding, 2 told to leave
        bool overfull = false;
        std::vector<std::thread> stages;
        // Whatever fails, every stage is let go before the threads are joined.
        const auto letAllGo = qScopeGuard([&] {
            {
                const std::lock_guard<std::mutex> hold(lock);
                for (int &s : state)
                    s = 2;
            }
            changed.notify_all();
            for (std::thread &t : stages)
                t.join();
        });
        for (qsizetype i = 0; i < costs.size(); ++i) {
            stages.emplace_back([&, i] {
                const MemoryGate::Hold hold(gate, costs[i],
                                            first.contains(int(i)) ? MemoryGate::Turn::first
                                                                   : MemoryGate::Turn::in_line);
                // What the stage takes, and gives back before it leaves.
                const double took = i < resident.real.size() ? resident.real[i] : 0.0;
                grow(took);
                {
                    std::unique_lock<std::mutex> l(lock);
                    if (gate.holders() > 1 && gate.held() > capacity)
                        overfull = true;
                    if (state[std::size_t(i)] == 0)
                        state[std::size_t(i)] = 1;
                    changed.notify_all();
                    changed.wait(l, [&] { return state[std::size_t(i)] == 2; });
                }
                grow(-took);
            });
            // The next comes once this one holds (what it took counted) or
            // waits in line.
            const auto inside = [&] {
                const std::lock_guard<std::mutex> hold(lock);
                return std::size_t(std::count_if(state.begin(), state.end(), [](int s) { return s != 0; }));
            };
            QTRY_COMPARE_WITH_TIMEOUT(inside() + gate.waiting(), std::size_t(i + 1), 60000);
        }
        const auto holding = [&] {
            const std::lock_guard<std::mutex> hold(lock);
            QStringList who;
            for (std::size_t i = 0; i < state.size(); ++i)
                if (state[i] == 1)
                    who << QString::number(i);
            return who.join(QLatin1Char(' '));
        };
        for (const QString &wave : waves.split(QLatin1Char('|'))) {
            QTRY_COMPARE_WITH_TIMEOUT(holding(), wave, 60000);
            {
                const std::lock_guard<std::mutex> hold(lock);
                for (const QString &i : wave.split(QLatin1Char(' ')))
                    state[std::size_t(i.toInt())] = 2;
            }
            changed.notify_all();
        }
        QTRY_COMPARE_WITH_TIMEOUT(gate.holders() + gate.waiting(), std::size_t(0), 60000);
        QCOMPARE(gate.held(), kept);
        const std::lock_guard<std::mutex> hold(lock);
        QVERIFY(!overfull);
    }

    void preserveLines_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("wide");
        QTest::addColumn<QString>("narrow");
        QTest::addColumn<Variant>("variant");
        QTest::addColumn<bool>("review");
        QTest::addColumn<QString>("line");
        const QString steel = QStringLiteral("STEEL PLATE SHEET");
        QTest::newRow("structure analysis") << "one-line.pdf" << steel << "" << Variant::unreadablePage << false
                                            << "page structure analysis failed; page preserved";
        QTest::newRow("non-scanned") << "mixed.pdf" << steel << "" << Variant::none << false
                                     << "non-scanned page preserved by safety policy";
        QTest::newRow("not selected") << "one-line.pdf" << steel << "" << Variant::secondPageOnly << false
                                      << "page preserved because it was not selected for OCR reconstruction";
        QTest::newRow("too large to render") << "huge.pdf" << steel << "" << Variant::none << false
                                             << "page rasterization failed; page preserved";
        QTest::newRow("nothing read") << "one-line.pdf" << "" << "" << Variant::none << false
                                      << "no high-confidence OCR text; page preserved";
        QTest::newRow("no pixel ownership") << "one-line.pdf" << steel.repeated(6) << "" << Variant::none << false
                                            << "no OCR region established safe pixel ownership; page preserved";
        QTest::newRow("layout safety") << "one-line.pdf" << QStringLiteral("STEEL PLATE SHEE") + QChar(0xE000) << ""
                                       << Variant::none << false << "all OCR text failed layout safety; page preserved";
        QTest::newRow("no ink under the text") << "one-line.pdf" << steel << "" << Variant::boxOnBlankPaper << false
                                               << "no safe foreground mask; page preserved";
        QTest::newRow("old ink remains") << "ink-block.pdf" << steel << "" << Variant::none << false
                                         << "old text ink remains after cleanup: ";
        QTest::newRow("reference render") << "one-line.pdf" << steel << "" << Variant::failingReference << false
                                          << "failed to create pre-rewrite visual audit reference";
        QTest::newRow("local patches required")
            << "mixed.pdf" << steel << "" << Variant::patchesOfNoText << false
            << "regional OCR skipped because vector-safe local patches could not be guaranteed";
        // Review mode releases only low coverage and residual ink, and
        // coverage only when the audit kept some text.
        QTest::newRow("review: incomplete line") << "one-line.pdf" << steel << "" << Variant::lineInTwoPieces << true
                                                 << "destructive OCR coverage below qualification threshold: 0.000000";
        QTest::newRow("review: no pixel ownership") << "one-line.pdf" << steel.repeated(6) << "" << Variant::none << true
                                                    << "no OCR region established safe pixel ownership; page preserved";
        QTest::newRow("review: layout safety") << "one-line.pdf" << QStringLiteral("STEEL PLATE SHEE") + QChar(0xE000)
                                               << "" << Variant::none << true
                                               << "all OCR text failed layout safety; page preserved";
        QTest::newRow("review: no ink under the text") << "one-line.pdf" << steel << "" << Variant::boxOnBlankPaper
                                                       << true << "no safe foreground mask; page preserved";
        QTest::newRow("review: reference render") << "one-line.pdf" << steel << "" << Variant::failingReference << true
                                                  << "failed to create pre-rewrite visual audit reference";
        QTest::newRow("review: local patches required")
            << "mixed.pdf" << steel << "" << Variant::patchesOfNoText << true
            << "regional OCR skipped because vector-safe local patches could not be guaranteed";
    }
    void preserveLines()
    {
        QFETCH(QString, file);
        QFETCH(QString, wide);
        QFETCH(QString, narrow);
        QFETCH(Variant, variant);
        QFETCH(bool, review);
        QFETCH(QString, line);
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, wide.toStdString(), narrow.toStdString());
        options.review_mode = review;
        detail::InjectedPageFaults faults;
        switch (variant) {
        case Variant::secondPageOnly: options.pages = {1}; break;
        case Variant::patchesOfNoText:
            options.scanned_pages_only = false;
            options.require_local_patches = true;
            options.max_patch_texts = 0;
            break;
        case Variant::boxOnBlankPaper:
            options.detector_factory = [](const std::string &) { return std::make_unique<InkBandDetector>(3); };
            break;
        case Variant::lineInTwoPieces:
            // Two thirds read clearly as one piece; the last third is read by
            // every pass but too weakly to be written, so the line is incomplete.
            options.detector_factory = [](const std::string &) { return std::make_unique<InkBandDetector>(0, 0.67); };
            options.recognizer_factory = [](const std::string &) {
                return std::make_unique<AnswerEngine>([](const plexa::ocr::TextCrop &crop) {
                    return crop.width > 6 * crop.height ? plexa::ocr::RecognizedText{"STEEL PLATE", 0.99}
                                                        : plexa::ocr::RecognizedText{"SHEET", 0.5};
                });
            };
            break;
        case Variant::unreadablePage: faults.page_analysis = true; break;
        case Variant::failingReference: faults.reference_render = true; break;
        case Variant::none: break;
        }
        const InjectFaults injected(faults);
        const RewriteResult result =
            ScanPdfRewriter().rewrite(page(file.toLatin1().constData()), out(QTest::currentDataTag()), options);
        QVERIFY2(result.pages_rewritten == 0 && result.pages_preserved == 1, account(result).constData());
        QVERIFY2(QString::fromStdString(lastLog(result)).startsWith(line), account(result).constData());
        // Review mode publishes the unchanged copy; otherwise nothing is written.
        QCOMPARE(result.succeeded, review);
        QCOMPARE(std::filesystem::exists(out(QTest::currentDataTag())), review);
    }

    // Review mode goes on past the two gates it releases, logging the gate
    // and the release: a second line read too weakly to be written leaves
    // the page below the coverage threshold, and a square of ink too thick
    // to repaint from the paper leaves old ink.
    void reviewReleases_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("gate");
        QTest::addColumn<QString>("release");
        QTest::newRow("coverage") << "two-lines.pdf" << "destructive OCR coverage below qualification threshold: "
                                  << "review mode released independently verified OCR regions below the whole-page "
                                     "coverage threshold";
        QTest::newRow("residual ink") << "ink-block.pdf" << "old text ink remains after cleanup: "
                                      << "review mode retained the partial cleanup for inspection";
    }
    void reviewReleases()
    {
        QFETCH(QString, file);
        QFETCH(QString, gate);
        QFETCH(QString, release);
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, "STEEL PLATE SHEET", "");
        // 'BOLT' is read by every pass, so its region counts, but its
        // readings split between 'BOLT' and 'B0LT', so none is written. (A
        // line read alike but unsure would be kept as drawn and not counted.)
        options.recognizer_factory = [](const std::string &) {
            auto reads = std::make_shared<int>(0);
            return std::make_unique<AnswerEngine>([reads](const plexa::ocr::TextCrop &crop) {
                return crop.width > 4 * crop.height ? plexa::ocr::RecognizedText{"STEEL PLATE SHEET", 0.99}
                                                    : plexa::ocr::RecognizedText{(*reads)++ % 2 ? "BOLT" : "B0LT", 0.5};
            });
        };
        for (const bool review : {false, true}) {
            options.review_mode = review;
            const std::string output = out(qPrintable(QStringLiteral("%1-%2.pdf").arg(QTest::currentDataTag()).arg(review)));
            const RewriteResult result = ScanPdfRewriter().rewrite(page(file.toLatin1().constData()), output, options);
            QCOMPARE(result.pages.size(), 1u);
            const std::vector<std::string> &log = result.pages.front().log;
            const auto at = std::find_if(log.begin(), log.end(), [&](const std::string &l) {
                return QString::fromStdString(l).startsWith(gate);
            });
            QVERIFY2(at != log.end(), account(result).constData());
            if (!review) {
                QVERIFY2(!result.succeeded && at + 1 == log.end(), account(result).constData());
                continue;
            }
            QVERIFY2(result.succeeded && result.pages_rewritten == 1, account(result).constData());
            QVERIFY(at + 1 != log.end());
            QCOMPARE(QString::fromStdString(*(at + 1)), release);
            QCOMPARE(result.pages.front().texts.size(), 1u);
            QCOMPARE(result.pages.front().texts.front().text, std::string("STEEL PLATE SHEET"));
        }
    }

    // The refusal speaks of the pages asked for: a page left out is never
    // named, and empty pages are not said to hold editable text.
    void refusalOfSelectedPages_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QList<int>>("pages");
        QTest::addColumn<QString>("error");
        const QString empty = QStringLiteral("no pure scanned page found (mixed=0, born-digital=0, unknown=1); all "
                                             "pages were preserved. The selected pages hold no scanned image to "
                                             "read. No PDF was written.");
        QTest::newRow("second page asked")
            << "two-pages.pdf" << QList<int>{1}
            << "scanned-page OCR safety qualification failed; page 2: no high-confidence OCR text; page preserved "
               "(coverage=0.000000, required=0.950000); no PDF was written.";
        QTest::newRow("every page") << "two-pages.pdf" << QList<int>{}
                                    << "scanned-page OCR safety qualification failed; page 1: no high-confidence OCR "
                                       "text; page preserved (coverage=0.000000, required=0.950000); no PDF was "
                                       "written.";
        QTest::newRow("empty page") << "blank.pdf" << QList<int>{} << empty;
        QTest::newRow("empty page asked beside a mixed one") << "mixed-blank.pdf" << QList<int>{1} << empty;
        QTest::newRow("mixed page beside an empty one")
            << "mixed-blank.pdf" << QList<int>{}
            << "no pure scanned page found (mixed=1, born-digital=0, unknown=1); all pages were preserved. The "
               "selected PDF may already contain editable text or vector content. Open the original image-only "
               "scanned PDF; a reconstructed PDF should not be processed again. No PDF was written.";
    }
    void refusalOfSelectedPages()
    {
        QFETCH(QString, file);
        QFETCH(QList<int>, pages);
        QFETCH(QString, error);
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, "", "");
        options.pages.assign(pages.begin(), pages.end());
        const std::string output = out(qPrintable(QStringLiteral("refusal-%1.pdf").arg(QTest::currentDataTag())));
        const RewriteResult result = ScanPdfRewriter().rewrite(page(file.toLatin1().constData()), output, options);
        QVERIFY(!result.succeeded);
        QCOMPARE(QString::fromStdString(result.error), error);
        QVERIFY(!std::filesystem::exists(output));
    }

    // A drop cap beside a rewritten line is not part of the line's reading:
    // its ink stays as drawn, and the line's text is in the text layer.
    void inkNotRedrawnStays()
    {
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, "HE STEEL PLATE", "");
        options.detector_factory = [](const std::string &) { return std::make_unique<InkBandDetector>(0, 0, 399); };
        const QString input = QString::fromStdString(page("drop-cap.pdf"));
        const std::string output = out("drop-cap.pdf");
        const RewriteResult result = ScanPdfRewriter().rewrite(input.toStdString(), output, options);
        QVERIFY2(result.succeeded && result.pages_rewritten == 1, account(result).constData());

        const QImage before = renderGray(input, QStringLiteral("drop-cap-in"));
        const QImage after = renderGray(QString::fromStdString(output), QStringLiteral("drop-cap-out"));
        QVERIFY(!before.isNull() && !after.isNull());
        QCOMPARE(after.size(), before.size());
        // The cap lies left of column 399 and the line starts at 400. The
        // page image may be placed a pixel apart, so its ink is counted.
        int inkBefore = 0;
        int inkAfter = 0;
        for (int y = 0; y < before.height(); ++y)
            for (int x = 0; x < 399; ++x) {
                inkBefore += qGray(before.pixel(x, y)) < 128;
                inkAfter += qGray(after.pixel(x, y)) < 128;
            }
        QVERIFY2(inkBefore > 5000, qPrintable(QString::number(inkBefore)));
        QVERIFY2(std::abs(inkAfter - inkBefore) <= inkBefore / 50,
                 qPrintable(QStringLiteral("cap ink %1 before, %2 after").arg(inkBefore).arg(inkAfter)));
        const auto text = TestSupport::run(QStringLiteral("pdftotext"), {QString::fromStdString(output), QStringLiteral("-")});
        QCOMPARE(text.exitCode, 0);
        QVERIFY2(text.out.contains("HE STEEL PLATE"), text.out.constData());
    }

    // A reading that covers only part of its line must not cost the rest:
    // every word of the line is either in the text layer or still drawn.
    void partialReadingLosesNothing_data()
    {
        QTest::addColumn<QString>("reading");
        QTest::addColumn<double>("confidence");
        QTest::newRow("first word only") << "STEEL" << 0.99;
        QTest::newRow("two of three words") << "STEEL PLATE" << 0.99;
        QTest::newRow("unsure reading") << "STEEL PLATE SHEET" << 0.4;
    }
    void partialReadingLosesNothing()
    {
        QFETCH(QString, reading);
        QFETCH(double, confidence);
        RewriteOptions options = fakeOptions(std::make_shared<FactoryCalls>(), "", "");
        const std::string text = reading.toStdString();
        options.recognizer_factory = [text, confidence](const std::string &) {
            return std::make_unique<AnswerEngine>([text, confidence](const plexa::ocr::TextCrop &) {
                return plexa::ocr::RecognizedText{text, confidence};
            });
        };
        options.review_mode = true; // publishes even what the gates hold back
        const QString input = QString::fromStdString(page("one-line.pdf"));
        const std::string output = out(qPrintable(QStringLiteral("partial-%1.pdf").arg(QTest::currentDataTag())));
        const RewriteResult result = ScanPdfRewriter().rewrite(input.toStdString(), output, options);
        QVERIFY2(result.succeeded, account(result).constData());
        const QImage before = renderGray(input, QStringLiteral("partial-in"));
        const QImage after = renderGray(QString::fromStdString(output), QStringLiteral("partial-out"));
        QVERIFY(!before.isNull() && !after.isNull());
        const QByteArray layer =
            TestSupport::run(QStringLiteral("pdftotext"), {QString::fromStdString(output), QStringLiteral("-")}).out;
        // Columns of the line's ink in the source, word by word.
        int inkLeft = before.width();
        int inkRight = -1;
        for (int y = 280; y < 400; ++y)
            for (int x = 0; x < before.width(); ++x)
                if (qGray(before.pixel(x, y)) < 128) {
                    inkLeft = std::min(inkLeft, x);
                    inkRight = std::max(inkRight, x);
                }
        QVERIFY(inkRight > inkLeft);
        const QStringList words{QStringLiteral("STEEL"), QStringLiteral("PLATE"), QStringLiteral("SHEET")};
        for (int w = 0; w < 3; ++w) {
            if (layer.contains(words[w].toLatin1()))
                continue;
            // Not in the text layer: its ink must still be on the page.
            const int a = inkLeft + (inkRight - inkLeft) * (3 * w + 1) / 9;
            const int b = inkLeft + (inkRight - inkLeft) * (3 * w + 2) / 9;
            int inkBefore = 0;
            int inkAfter = 0;
            for (int y = 280; y < 400; ++y)
                for (int x = a; x < b; ++x) {
                    inkBefore += qGray(before.pixel(x, y)) < 128;
                    inkAfter += qGray(after.pixel(x, y)) < 128;
                }
            QVERIFY2(inkAfter * 10 >= inkBefore * 9,
                     qPrintable(QStringLiteral("%1 lost: ink %2 -> %3; layer '%4'\n%5")
                                    .arg(words[w]).arg(inkBefore).arg(inkAfter)
                                    .arg(QString::fromUtf8(layer.trimmed()), QString::fromUtf8(account(result)))));
        }
    }

    // A line its reader is unsure of keeps its ink and gets no text, though
    // every image variant of it reads alike; the page's log names it, and the
    // page is rewritten without it. Read sure, the same line is written.
    // "BOLT" stands for the blurred line.
    void unsureLineKeptAsDrawn_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<bool>("written");
        QTest::newRow("sole reader, unsure") << "zh-CN" << 0.6 << false;
        QTest::newRow("sole reader, sure") << "zh-CN" << 0.9 << true;
        QTest::newRow("two passes, unsure") << "auto" << 0.6 << false;
    }
    void unsureLineKeptAsDrawn()
    {
        QFETCH(QString, from);
        QFETCH(double, confidence);
        QFETCH(bool, written);
        RewriteOptions options = fakeOptions(std::make_shared<FactoryCalls>(), "", "");
        options.recognizer_factory = [confidence](const std::string &) {
            return std::make_unique<AnswerEngine>([confidence](const plexa::ocr::TextCrop &crop) {
                return crop.width > 4 * crop.height ? plexa::ocr::RecognizedText{"STEEL PLATE SHEET", 0.99}
                                                    : plexa::ocr::RecognizedText{"BOLT", confidence};
            });
        };
        options.source_language = from.toStdString();
        options.target_language = "en";
        const QString input = QString::fromStdString(page("two-lines.pdf"));
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression(QStringLiteral("\\W+")),
                                                                                  QStringLiteral("-"));
        const std::string output = out(qPrintable(QStringLiteral("unsure-%1.pdf").arg(tag)));
        const RewriteResult result = ScanPdfRewriter().rewrite(input.toStdString(), output, options);
        QVERIFY2(result.succeeded && result.pages_rewritten == 1, account(result).constData());
        const QByteArray layer =
            TestSupport::run(QStringLiteral("pdftotext"), {QString::fromStdString(output), QStringLiteral("-")}).out;
        QVERIFY2(layer.contains("STEEL PLATE SHEET"), layer.constData());
        QCOMPARE(layer.contains("BOLT"), written);
        int named = 0;
        for (const std::string &line : result.pages.front().log)
            named += line.rfind("line read unsure kept as drawn at ", 0) == 0 ? 1 : 0;
        QCOMPARE(named, written ? 0 : 1);

        const QImage before = renderGray(input, QStringLiteral("unsure-in"));
        const QImage after = renderGray(QString::fromStdString(output), QStringLiteral("unsure-out"));
        QVERIFY(!before.isNull() && !after.isNull());
        // "BOLT" is drawn from (120, 560) in 64 px type.
        int inkBefore = 0;
        int inkAfter = 0;
        for (int y = 540; y < 660; ++y)
            for (int x = 100; x < 420; ++x) {
                inkBefore += qGray(before.pixel(x, y)) < 128;
                inkAfter += qGray(after.pixel(x, y)) < 128;
            }
        QVERIFY(inkBefore > 1000);
        if (!written)
            QVERIFY2(std::abs(inkAfter - inkBefore) <= inkBefore / 50,
                     qPrintable(QStringLiteral("ink %1 before, %2 after").arg(inkBefore).arg(inkAfter)));
    }

    // A line read twice is written once: a reading held by a larger one of
    // the same line goes; two readings of one line that disagree both go,
    // leaving the line as drawn. Other lines and neighbouring cells stay.
    void doubledLineReadings_data()
    {
        QTest::addColumn<QStringList>("texts"); // text x0 y0 x1 y1
        QTest::addColumn<QStringList>("kept");
        QTest::newRow("piece inside its line") << QStringList{"STEEL PLATE SHEET|100|100|700|160", "PLATE|300|102|450|158"}
                                               << QStringList{"STEEL PLATE SHEET"};
        QTest::newRow("same line offset, readings disagree")
            << QStringList{"GB/T 9119, bolts M16x65|100|100|700|160", "GB/T 9119 bolts M16x6S|140|106|740|166"}
            << QStringList{};
        QTest::newRow("same reading offset") << QStringList{"BOLT M16|100|100|400|160", "BOLT M16|130|104|430|164"}
                                             << QStringList{"BOLT M16"};
        QTest::newRow("two lines") << QStringList{"STEEL PLATE|100|100|700|160", "BOLT M16|100|200|400|260"}
                                   << QStringList{"STEEL PLATE", "BOLT M16"};
        QTest::newRow("cells side by side") << QStringList{"Flange|100|100|300|160", "DN50|310|100|500|160"}
                                            << QStringList{"Flange", "DN50"};
        QTest::newRow("boxes touching") << QStringList{"Flange|100|100|300|160", "DN50|290|100|500|160"}
                                        << QStringList{"Flange", "DN50"};
        QTest::newRow("third line untouched")
            << QStringList{"A B C|100|100|400|160", "X Y|120|100|420|160", "Qty 4|100|300|300|360"}
            << QStringList{"Qty 4"};
    }
    void doubledLineReadings()
    {
        QFETCH(QStringList, texts);
        QFETCH(QStringList, kept);
        std::vector<ReconstructedText> items;
        for (const QString &row : texts) {
            const QStringList f = row.split(QLatin1Char('|'));
            ReconstructedText t;
            t.text = f[0].toStdString();
            t.confidence = 0.99;
            t.x0 = f[1].toDouble();
            t.y0 = f[2].toDouble();
            t.x1 = f[3].toDouble();
            t.y1 = f[4].toDouble();
            items.push_back(t);
        }
        const std::size_t dropped = detail::drop_doubled_line_readings(items);
        QStringList got;
        for (const ReconstructedText &t : items)
            got << QString::fromStdString(t.text);
        QCOMPARE(got, kept);
        QCOMPARE(dropped, std::size_t(texts.size() - kept.size()));
    }

    // Typed serif lines read exactly are kept, in boxes drawn on their ink's
    // edge (as a layout reader's word boxes are: the grey edge of the last
    // glyph lies a pixel outside), just round it, or grown as a detector
    // grows them; a reading of only the first half of a line's words, or a
    // box that ends inside the line, is dropped, whatever the other lines do.
    void typedLinesReadWholeAreKept_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<double>("grow"); // of the ink box, in line heights
        QTest::addColumn<bool>("dropped");
        QTest::newRow("exact, boxes on the ink's edge") << "none" << 0.0 << false;
        QTest::newRow("exact, tight boxes") << "none" << 0.1 << false;
        QTest::newRow("exact, grown boxes") << "none" << 0.4 << false;
        QTest::newRow("first half of the words") << "half-words" << 0.1 << true;
        QTest::newRow("first half, grown boxes") << "half-words" << 0.4 << true;
        QTest::newRow("box ends inside the line") << "half-box" << 0.1 << true;
    }
    void typedLinesReadWholeAreKept()
    {
        QFETCH(QString, change);
        QFETCH(double, grow);
        QFETCH(bool, dropped);
        const std::vector<ReconstructedText> lines = typedPageLines();
        QVERIFY(lines.size() > 20);
        const plexa::pdf::PageBitmap &bitmap = typedPageBitmap();
        QVERIFY(bitmap.width > 0);
        std::vector<ReconstructedText> texts = lines;
        std::set<std::string> changed;
        for (ReconstructedText &t : texts) {
            const double h = t.y1 - t.y0;
            t.x0 -= grow * h;
            t.x1 += grow * h;
            t.y0 -= grow * h / 2;
            t.y1 += grow * h / 2;
            const QStringList words = QString::fromStdString(t.text).split(QLatin1Char(' '));
            if (words.size() >= 4 && change == QLatin1String("half-words")) {
                t.text = words.mid(0, words.size() / 2).join(QLatin1Char(' ')).toStdString();
                changed.insert(t.text);
            } else if (words.size() >= 4 && change == QLatin1String("half-box")) {
                t.x1 = t.x0 + 0.5 * (t.x1 - t.x0);
                changed.insert(t.text);
            }
        }
        QVERIFY(dropped == !changed.empty());
        const std::size_t count = detail::drop_texts_short_of_their_line(bitmap, texts);
        QStringList gone;
        std::set<std::string> kept;
        for (const ReconstructedText &t : texts)
            kept.insert(t.text);
        for (const ReconstructedText &t : lines)
            if (!kept.count(t.text) && !changed.count(t.text))
                gone << QString::fromStdString(t.text);
        QVERIFY2(gone.isEmpty() || dropped, qPrintable(gone.join(QStringLiteral(" | "))));
        QCOMPARE(count, changed.size());
        for (const std::string &text : changed)
            QVERIFY2(!kept.count(text), text.c_str());
        QCOMPARE(texts.size(), lines.size() - changed.size());
    }

    // With no page rewritten, review mode publishes an unchanged copy.
    void reviewMode()
    {
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions nothing = fakeOptions(calls, "", "");
        nothing.review_mode = true;
        const RewriteResult unchanged = ScanPdfRewriter().rewrite(page("one-line.pdf"), out("unchanged.pdf"), nothing);
        QVERIFY2(unchanged.succeeded, unchanged.error.c_str());
        QCOMPARE(unchanged.pages_rewritten, 0);
        QVERIFY(std::find(unchanged.notes.begin(), unchanged.notes.end(),
                          "review mode published an unchanged copy because no OCR region passed all local "
                          "replacement gates")
                != unchanged.notes.end());
        QVERIFY(std::filesystem::is_regular_file(out("unchanged.pdf")));
    }

    void mixedPageLocatedAtBaseDpi()
    {
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, "STEEL PLATE SHEET", "");
        options.scanned_pages_only = false;
        const RewriteResult result = ScanPdfRewriter().rewrite(page("mixed.pdf"), out("mixed.pdf"), options);
        QVERIFY2(result.succeeded, result.error.c_str());
        const PageRewriteReport &report = result.pages.front();
        QCOMPARE(report.kind, PageKind::mixed);
        QCOMPARE(report.render_dpi, 450.0);
        QVERIFY(logHas(result, "vector text located at base DPI and recognized from high-resolution crops"));
        QVERIFY(report.local_patches);
    }

    // A block of solid ink is no text candidate: the prefilter would keep
    // nothing, so recognition's own gates decide.
    void residualPrefilter()
    {
        auto calls = std::make_shared<FactoryCalls>();
        RewriteOptions options = fakeOptions(calls, "STEEL PLATE SHEET", "");
        options.scanned_pages_only = false;
        options.residual_outline_ocr = true;
        const RewriteResult result = ScanPdfRewriter().rewrite(page("mixed-block.pdf"), out("residual.pdf"), options);
        QVERIFY2(logHas(result, "residual outline OCR linguistic prefilter retained 0 candidates; falling back to "
                                "recognition-stage gates"),
                 account(result).constData());
    }
};

std::unique_ptr<QObject> makeRewriterTest()
{
    return std::make_unique<RewriterTest>();
}

#include "tst_Rewriter.moc"
