// Scanned-page rewriting against Debian's OCRmyPDF on the same pages: line
// CER of the searchable text (pdftotext -layout) and wall time.
//
// bench_scan_ocr [MODEL_DIR]: the A5 zh-en pages (clean, noisy), the A5
// Russian page and the real skimage page wrapped as a 100-dpi page; prints
//   scan ours_cer peer_cer cer_ratio ours_s peer_s time_ratio ours_exact peer_exact lines
// and, per page, our time outside engine calls against the engines' own; the
// A4 page is timed only. A page a gate preserves is rewritten again in review
// mode, whose CER the page's note adds.
// bench_scan_ocr --score TRUTH.tsv FILE.pdf scores any PDF the same way.
// bench_scan_ocr --set [MODEL_DIR] [--page=NAME]... [--doctool=PATH]: the pages of
// gen_scan_set.py (all, or the named ones) rewritten by "doctool ocr rewrite"
// from zh-CN to en and from en to zh-CN beside ocrmypdf and plain tesseract
// (chi_sim+eng) on the same pages: CER of each, wall and CPU seconds, peak
// RSS (/usr/bin/time), and whether the targets hold (rewritten, CER within
// 0.010 of tesseract's, time within 3x ocrmypdf's, at most 800 MB).
// --doctool=PATH measures another build's doctool in place of this one's.
// The peers run with OMP_THREAD_LIMIT=1, as ocrmypdf runs Tesseract beside
// its other workers; ours run without it, so the figures show the product's
// own limit on Tesseract's OpenMP threads (run the bench beside
// `taskset -c 2-7 stress-ng --cpu 6` to see it on a loaded machine).
//
// Line CER: over the truth lines whose role is not immutable, both texts
// NFKC-folded without white space; each line scores its least edit distance
// to any substring of the page's text; CER = sum of distances / sum of line
// lengths (code points). A preserved page scores against an empty text.

#include "BenchSupport.h"

#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/engines/TesseractOcr.h"
#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/ScanPdfRewriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace plexa::scan_pdf;

namespace {

// Brings truth and page text to the same form, so that full-width and other compatibility
// characters match their plain ones. The result holds code points rather than UTF-16 units, so a
// character outside the basic plane counts as one error, not two.
QList<uint> folded(const QString &text)
{
    QString s = text.normalized(QString::NormalizationForm_KC);
    // Has to follow the normalization: NFKC turns the ideographic space and the no-break space
    // into plain spaces, which this pattern then removes.
    s.remove(QRegularExpression(QStringLiteral("\\s")));
    return s.toUcs4();
}

// Least edit distance of `line` to any substring of `text`.
int substringDistance(const QList<uint> &line, const QList<uint> &text)
{
    // Row zero is all zeros, so a match may begin at any place in the text without paying for what
    // stands before it. Two rows are enough, as a cell depends on its own row and the one above.
    std::vector<int> prev(std::size_t(text.size()) + 1, 0);
    std::vector<int> cur(prev.size());
    for (qsizetype i = 1; i <= line.size(); ++i) {
        // Column zero is the cost of matching the first i characters of the line against nothing.
        cur[0] = int(i);
        for (qsizetype j = 1; j <= text.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (line[i - 1] == text[j - 1] ? 0 : 1)});
        // After the swap, prev holds the row just finished; this is why the result is read from
        // prev, also for an empty line, where the loop does not run.
        std::swap(prev, cur);
    }
    // The least value of the last row lets the match end anywhere. "abc" in "xxabdxx" gives 1, for
    // the one wrong character. An empty text gives the line's full length, and no text can give
    // more.
    return *std::min_element(prev.begin(), prev.end());
}

// cer is a fraction, not a percentage; exact counts the lines found with distance 0 among the
// lines that were scored.
struct Score
{
    double cer = 0;
    int exact = 0;
    int lines = 0;
};

// Scores one page's text against a truth file whose first tab-separated column is the line. The
// lines are searched for one by one in the whole text, so the order in which a program emits them
// does not matter, though a line broken up by foreign text still pays for it.
Score score(const QString &truthTsv, const QByteArray &pageText)
{
    const QList<uint> text = folded(QString::fromUtf8(pageText));
    Score s;
    long distance = 0;
    long length = 0;
    QFile file(truthTsv);
    file.open(QIODevice::ReadOnly);
    for (const QByteArray &row : file.readAll().split('\n')) {
        const QByteArray line = row.split('\t').first();
        // Blank rows and immutable lines add to neither the distance nor the length, nor to the
        // line count.
        if (line.isEmpty() || classify_ocr_text_role(line.toStdString()) == OcrTextRole::immutable)
            continue;
        const QList<uint> l = folded(QString::fromUtf8(line));
        const int d = substringDistance(l, text);
        distance += d;
        length += l.size();
        s.exact += d == 0 ? 1 : 0;
        ++s.lines;
    }
    // Weighted by length, not a mean of per-line rates: 1 error in 10 characters and 3 in 30 give
    // 4/40 = 0.1. It lies between 0 and 1, and stays 0 when no line was scored.
    s.cer = length ? double(distance) / double(length) : 0;
    return s;
}

// Returns an empty text for a missing PDF, without starting pdftotext; score() then charges the
// lines in full.
QByteArray layoutText(const QString &pdf)
{
    QByteArray out;
    if (!QFileInfo::exists(pdf))
        return out;
    BenchSupport::runSeconds(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")}, &out);
    return out;
}

// Seconds spent inside engine calls, summed over every wrapped engine.
struct EngineClock
{
    // Wall time, added up call by call. The detector and engines made from one timedOptions() call
    // share the same clock, so that main can subtract one sum from the page's time.
    double seconds = 0;
};

// Forwards to the wrapped engine and times the calls. It offers the structured and lexicon
// interfaces itself, because a dynamic_cast on the wrapper does not see those of the inner engine.
// wrap() therefore uses it only for engines that have the structured interface.
class TimedEngine : public plexa::ocr::IOcrEngine, public IStructuredOcrEngine, public IWordLexicon
{
public:
    TimedEngine(std::unique_ptr<plexa::ocr::IOcrEngine> inner, std::shared_ptr<EngineClock> clock)
        : m_inner(std::move(inner)), m_clock(std::move(clock))
    {
    }
    std::vector<plexa::ocr::RecognizedText> recognize(const std::vector<plexa::ocr::TextCrop> &crops,
                                                      const plexa::ocr::OcrOptions &options) override
    {
        // Adds the elapsed time when it goes out of scope, after the return value has been made,
        // and also if the call throws.
        const Timer t(*m_clock);
        return m_inner->recognize(crops, options);
    }
    std::vector<StructuredOcrWord> recognize_structured(const plexa::ocr::TextCrop &image,
                                                        const plexa::ocr::OcrOptions &options) override
    {
        const Timer t(*m_clock);
        auto *s = dynamic_cast<IStructuredOcrEngine *>(m_inner.get());
        // A wrapped engine without this interface gives an empty result rather than a failure;
        // wrap() does not let that case arise.
        return s ? s->recognize_structured(image, options) : std::vector<StructuredOcrWord>{};
    }
    StructuredOcrLayout recognize_structured_layout(const plexa::ocr::TextCrop &image,
                                                    plexa::ocr::OcrOptions options) override
    {
        const Timer t(*m_clock);
        auto *s = dynamic_cast<IStructuredOcrEngine *>(m_inner.get());
        return s ? s->recognize_structured_layout(image, options) : StructuredOcrLayout{};
    }
    bool is_dictionary_word(std::string_view word) override
    {
        const Timer t(*m_clock);
        auto *l = dynamic_cast<IWordLexicon *>(m_inner.get());
        // wrap() does not check for a lexicon, so the cast may fail here; the answer is then
        // false, as for an unknown word.
        return l && l->is_dictionary_word(word);
    }
    // Only the capabilities the wrapped engine has.
    static std::unique_ptr<plexa::ocr::IOcrEngine> wrap(std::unique_ptr<plexa::ocr::IOcrEngine> inner,
                                                        const std::shared_ptr<EngineClock> &clock)
    {
        // A missing engine stays null. Wrapping it would make a factory that failed look like one
        // that succeeded, and the first call would go through a null pointer.
        if (!inner)
            return nullptr;
        if (!dynamic_cast<IStructuredOcrEngine *>(inner.get()))
            return std::make_unique<PlainTimedEngine>(std::move(inner), clock);
        return std::make_unique<TimedEngine>(std::move(inner), clock);
    }

private:
    struct Timer
    {
        explicit Timer(EngineClock &c) : clock(c), start(std::chrono::steady_clock::now()) {}
        ~Timer() { clock.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
        EngineClock &clock;
        std::chrono::steady_clock::time_point start;
    };
    // The wrapper for engines that can only recognize. It leaves out the structured interface, so
    // that a dynamic_cast to it fails just as it would on the engine inside.
    class PlainTimedEngine : public plexa::ocr::IOcrEngine
    {
    public:
        PlainTimedEngine(std::unique_ptr<plexa::ocr::IOcrEngine> inner, std::shared_ptr<EngineClock> clock)
            : m_inner(std::move(inner)), m_clock(std::move(clock))
        {
        }
        std::vector<plexa::ocr::RecognizedText> recognize(const std::vector<plexa::ocr::TextCrop> &crops,
                                                          const plexa::ocr::OcrOptions &options) override
        {
            const Timer t(*m_clock);
            return m_inner->recognize(crops, options);
        }

    private:
        std::unique_ptr<plexa::ocr::IOcrEngine> m_inner;
        std::shared_ptr<EngineClock> m_clock;
    };
    std::unique_ptr<plexa::ocr::IOcrEngine> m_inner;
    std::shared_ptr<EngineClock> m_clock;
};

// Times detect() alone; the other two calls are passed on off the clock. They must still reach the
// inner detector, which holds the setting and knows how its last detection ended.
class TimedDetector : public plexa::ocr::ITextDetector
{
public:
    TimedDetector(std::unique_ptr<plexa::ocr::ITextDetector> inner, std::shared_ptr<EngineClock> clock)
        : m_inner(std::move(inner)), m_clock(std::move(clock))
    {
    }
    void keep_working_memory(bool keep) override
    {
        m_inner->keep_working_memory(keep);
    }
    std::vector<plexa::ocr::TextRegion> detect(const plexa::ocr::TextCrop &image) override
    {
        const auto start = std::chrono::steady_clock::now();
        auto out = m_inner->detect(image);
        // Reached only when detect() returns, so a detection that throws adds no time, unlike the
        // scoped timer of the engines.
        m_clock->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return out;
    }
    bool last_detection_truncated() const override { return m_inner->last_detection_truncated(); }

private:
    std::unique_ptr<plexa::ocr::ITextDetector> m_inner;
    std::shared_ptr<EngineClock> m_clock;
};

// Options whose factories create the engines and wrap them in timers on one clock. The factories
// hold the clock by shared pointer, so it lives as long as the options or an engine made from
// them. Creating an engine is not on the clock, only the calls to it are; main takes start-up off
// the page's time separately.
RewriteOptions timedOptions(const std::string &models, const std::shared_ptr<EngineClock> &clock)
{
    RewriteOptions o;
    o.model_dir = models;
    o.detector_factory = [clock](const std::string &dir) -> std::unique_ptr<plexa::ocr::ITextDetector> {
        auto d = plexa::ocr::create_paddle_text_detector(dir);
        // As in wrap(), a detector that could not be created is passed on as null.
        return d ? std::make_unique<TimedDetector>(std::move(d), clock) : nullptr;
    };
    o.recognizer_factory = [clock](const std::string &dir) {
        return TimedEngine::wrap(plexa::ocr::create_paddle_ocr_engine(dir), clock);
    };
    o.structured_engine_factory = [clock](const std::string &dir) {
        return TimedEngine::wrap(create_structured_tesseract_ocr_engine(dir), clock);
    };
    // The Russian pair loads the Russian and English language data together, for recognition and,
    // below, for structured reading.
    o.russian_recognizer_factory = [clock](const std::string &dir) {
        return TimedEngine::wrap(plexa::ocr::create_tesseract_ocr_engine(dir, "rus+eng"), clock);
    };
    o.russian_structured_engine_factory = [clock](const std::string &dir) {
        return TimedEngine::wrap(create_structured_tesseract_ocr_engine(dir, "rus+eng"), clock);
    };
    return o;
}

QString f3(double v)
{
    return QString::number(v, 'f', 3);
}

// One program run measured by /usr/bin/time: wall and CPU seconds, peak RSS.
struct Measured
{
    double wall = 0;
    double cpu = 0;
    double peakMb = 0;
    // Stays -1 until a process has been run, so an unfilled record does not look like a success.
    int exitCode = -1;
    QByteArray out;
};

// Ours run without the peers' OpenMP limit.
Measured measured(const QString &program, const QStringList &args, bool ours = false)
{
    QTemporaryDir scratch;
    // The figures go to a file of their own, so they mix with neither the program's stdout, which
    // is kept in out, nor its stderr.
    const QString times = scratch.filePath(QStringLiteral("time"));
    QProcess process;
    // main sets the limit in this process's environment and children inherit it, so it has to be
    // taken out again for our own program. The peers keep the inherited value.
    if (ours) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("OMP_THREAD_LIMIT"));
        process.setProcessEnvironment(environment);
    }
    // The format gives elapsed, user and system seconds, then the peak resident size in KiB.
    process.start(QStringLiteral("/usr/bin/time"),
                  QStringList{QStringLiteral("-f"), QStringLiteral("%e %U %S %M"), QStringLiteral("-o"), times, program}
                      + args);
    // -1 waits without a time limit; the default would give up after 30 seconds, which a slow page
    // can exceed.
    process.waitForFinished(-1);
    Measured m;
    m.exitCode = process.exitCode();
    m.out = process.readAllStandardOutput();
    QFile file(times);
    file.open(QIODevice::ReadOnly);
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    // The figures are on the last line: when the program exits with an error, GNU time puts a
    // message about the status before them.
    const QList<QByteArray> f = lines.last().split(' ');
    // "12.50 30.10 1.40 512000" becomes 12.5 s of wall time, 31.5 s of CPU and a peak of 500. If
    // the fields are not as expected, the figures remain 0.
    if (f.size() == 4) {
        m.wall = f[0].toDouble();
        m.cpu = f[1].toDouble() + f[2].toDouble();
        m.peakMb = f[3].toDouble() / 1024.0;
    }
    return m;
}

// The pages of gen_scan_set.py rewritten in both directions by doctool beside
// ocrmypdf and plain tesseract (chi_sim+eng) on the same pages in the same run.
int runScanSet(const QString &models, const QString &doctool, const QStringList &only)
{
    const QString source = QStringLiteral(ZVK_BENCH_DIR);
    QTemporaryDir scratch;
    const QString dir = scratch.path();
    QByteArray names;
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"), {source + QStringLiteral("/gen_scan_set.py"),
                                                                 QStringLiteral("--list")}, &names);
    // Keeps the order in which the script lists its pages. A name given with --page that the
    // script does not list is dropped without a message.
    QStringList pages;
    for (const QByteArray &n : names.trimmed().split('\n'))
        if (only.isEmpty() || only.contains(QString::fromUtf8(n)))
            pages << QString::fromUtf8(n);
    // The loop below expects a PDF and a TSV with the truth under each page's name in the scratch
    // folder.
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"),
                             QStringList{source + QStringLiteral("/gen_scan_set.py"), dir} + pages);
    std::printf("page\tdirection\tours_cer\ttess_cer\tpeer_cer\tcer_vs_tess\tours_s\tpeer_s\ttime_ratio\t"
                "ours_cpu_s\tpeer_cpu_s\tcpu_ratio\tours_mb\tpeer_mb\trewritten\tverdict\n");
    int held = 0;
    int total = 0;
    for (const QString &page : pages) {
        const QString in = dir + QLatin1Char('/') + page + QStringLiteral(".pdf");
        const QString truth = dir + QLatin1Char('/') + page + QStringLiteral(".tsv");
        const QString peer = dir + QLatin1Char('/') + page + QStringLiteral("-peer.pdf");
        // The peer runs once per page, and both directions are compared with that one run, as it
        // has no notion of a target language.
        const Measured p = measured(QStringLiteral("ocrmypdf"), {QStringLiteral("-q"), QStringLiteral("-l"),
                                                                 QStringLiteral("chi_sim+eng"), in, peer});
        const Score q = score(truth, layoutText(peer));
        // Tesseract on the page image at its own resolution.
        const QString image = dir + QLatin1Char('/') + page;
        // The name carries the resolution: pages ending in "-200" are rendered at 200 dpi, the
        // rest at 300.
        const int dpi = page.endsWith(QLatin1String("-200")) ? 200 : 300;
        // With -singlefile, pdftoppm adds ".png" to the given stem and no page number, which is
        // the name tesseract is given next.
        BenchSupport::runSeconds(QStringLiteral("pdftoppm"), {QStringLiteral("-r"), QString::number(dpi),
                                                              QStringLiteral("-png"), QStringLiteral("-singlefile"),
                                                              in, image});
        const Measured t = measured(QStringLiteral("tesseract"), {image + QStringLiteral(".png"), QStringLiteral("-"),
                                                                  QStringLiteral("-l"), QStringLiteral("chi_sim+eng")});
        const Score ts = score(truth, t.out);
        // The output name carries the source language alone, which is enough to keep the two
        // directions apart.
        for (const auto &[from, to] : {std::pair{"zh-CN", "en"}, std::pair{"en", "zh-CN"}}) {
            const QString ours = dir + QLatin1Char('/') + page + QStringLiteral("-ours-") + QLatin1String(from)
                                 + QStringLiteral(".pdf");
            // The last argument, true, lifts the peers' OpenMP limit from this run.
            const Measured o = measured(doctool, {QStringLiteral("ocr"), QStringLiteral("rewrite"), in, ours,
                                                  QStringLiteral("--models"), models, QStringLiteral("--from"),
                                                  QLatin1String(from), QStringLiteral("--to"), QLatin1String(to),
                                                  QStringLiteral("--overwrite")},
                                        true);
            const bool rewritten = o.exitCode == 0;
            // A rewrite that exits with an error is scored against an empty text, whatever it may
            // have left on disk.
            const Score os = score(truth, rewritten ? layoutText(ours) : QByteArray());
            // Without a peer time the ratio is 0 instead of a division by zero; a 0.00 in the
            // table therefore means there was nothing to compare with.
            const double ratio = p.wall > 0 ? o.wall / p.wall : 0;
            const double cpuRatio = p.cpu > 0 ? o.cpu / p.cpu : 0;
            // All parts must hold, but for time the better of the two ratios counts: 3.4x in wall
            // time and 2.1x in CPU passes. If tesseract's CER is 0.021, ours may reach 0.031.
            const bool ok = rewritten && os.cer <= ts.cer + 0.01 && std::min(ratio, cpuRatio) <= 3.0
                            && o.peakMb <= 800;
            held += ok ? 1 : 0;
            ++total;
            std::printf("%s\t%s->%s\t%s\t%s\t%s\t%+.3f\t%.1f\t%.1f\t%.2f\t%.1f\t%.1f\t%.2f\t%.0f\t%.0f\t%d\t%s\n",
                        qPrintable(page), from, to, qPrintable(f3(os.cer)), qPrintable(f3(ts.cer)),
                        qPrintable(f3(q.cer)), os.cer - ts.cer, o.wall, p.wall, ratio, o.cpu, p.cpu, cpuRatio,
                        o.peakMb, p.peakMb, rewritten ? 1 : 0, ok ? "ok" : "MISSED");
            std::fflush(stdout);
        }
    }
    std::printf("targets held on %d of %d page directions (rewritten; CER <= tesseract's + 0.010; time <= 3x "
                "ocrmypdf's, wall or CPU; peak RSS <= 800 MB)\n",
                held, total);
    // The number of targets held is for the reader; it does not change the exit code.
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // For the peers only: this process's OpenMP runtime read its environment
    // when it loaded, so the rewriter in here keeps to its own limit.
    qputenv("OMP_THREAD_LIMIT", "1");
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 3 && args[0] == QLatin1String("--score")) {
        const Score s = score(args[1], layoutText(args[2]));
        std::printf("score\tcer=%s\texact=%d\tlines=%d\n", qPrintable(f3(s.cer)), s.exact, s.lines);
        return 0;
    }
    if (!args.isEmpty() && args[0] == QLatin1String("--set")) {
        // A second argument beginning with a dash is an option, not the model folder, so the
        // folder may be left out while options are given.
        const QString models = args.size() > 1 && !args[1].startsWith(QLatin1Char('-'))
                                   ? args[1]
                                   : QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/pdf-ocr-models");
        QStringList only;
        QString doctool = QCoreApplication::applicationDirPath() + QStringLiteral("/doctool");
        // Looks through all arguments, so the options may come in any order. --page adds up, while
        // of several --doctool the last one counts. 7 and 10 are the lengths of the two prefixes.
        for (const QString &a : args) {
            if (a.startsWith(QLatin1String("--page=")))
                only << a.mid(7);
            if (a.startsWith(QLatin1String("--doctool=")))
                doctool = a.mid(10);
        }
        return runScanSet(models, doctool, only);
    }
    const QString source = QStringLiteral(ZVK_BENCH_DIR "/..");
    const std::string models =
        (args.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/pdf-ocr-models")
                        : args[0])
            .toStdString();
    QTemporaryDir scratch;
    const QString dir = scratch.path();
    // Writes the generated pages and their truth files into the scratch folder, under the names
    // that the table of pages below uses.
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"),
                             {source + QStringLiteral("/tests/data/ocr/make_scans.py"), dir,
                              QStringLiteral("zh-en-a5"), QStringLiteral("zh-en-a5-noisy"), QStringLiteral("ru-a5"),
                              QStringLiteral("zh-en-a4")});
    // The real page as a 100-dpi scan.
    BenchSupport::runSeconds(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import img2pdf,sys; open(sys.argv[2],'wb').write(img2pdf.convert(sys.argv[1], "
                        "layout_fun=img2pdf.get_fixed_dpi_layout_fun((100,100))))"),
         source + QStringLiteral("/tests/data/ocr/real/skimage-page.png"), dir + QStringLiteral("/skimage.pdf")});
    // Laid beside the wrapped PDF under the same stem, so the loop finds this page's truth just as
    // it does for the generated ones.
    QFile::copy(source + QStringLiteral("/tests/data/ocr/real/skimage-page.tsv"), dir + QStringLiteral("/skimage.tsv"));

    // One row of the run: from is the source language for our rewriter, peerLanguages the language
    // list for ocrmypdf. A negative target means that there is none, and timedOnly leaves out the
    // scoring and the peer.
    struct Page
    {
        const char *name;
        const char *from;
        const char *peerLanguages;
        double target;
        bool timedOnly = false;
    };
    const Page pages[] = {{"zh-en-a5", "auto", "chi_sim+eng", 0.03},
                          {"zh-en-a5-noisy", "auto", "chi_sim+eng", 0.08},
                          {"ru-a5", "ru", "rus+eng", 0.02},
                          {"skimage", "auto", "eng", -1},
                          {"zh-en-a4", "auto", "chi_sim+eng", -1, true}};
    std::printf("scan\tours_cer\tpeer_cer\tcer_ratio\tours_s\tpeer_s\ttime_ratio\tours_exact\tpeer_exact\tlines\n");
    QStringList notes;
    for (const Page &p : pages) {
        const QString in = dir + QLatin1Char('/') + QLatin1String(p.name) + QStringLiteral(".pdf");
        const QString truth = dir + QLatin1Char('/') + QLatin1String(p.name) + QStringLiteral(".tsv");
        const QString ours = dir + QLatin1Char('/') + QLatin1String(p.name) + QStringLiteral("-ours.pdf");
        const QString peer = dir + QLatin1Char('/') + QLatin1String(p.name) + QStringLiteral("-peer.pdf");
        // A new clock for each page; a shared one would count the engine time of earlier pages
        // again.
        auto clock = std::make_shared<EngineClock>();
        RewriteOptions options = timedOptions(models, clock);
        options.source_language = p.from;
        QElapsedTimer timer;
        timer.start();
        const RewriteResult result = ScanPdfRewriter().rewrite(in.toStdString(), ours.toStdString(), options);
        const double oursSeconds = timer.nsecsElapsed() / 1e9;
        // Start-up is taken off because the clock does not see it either; otherwise it would
        // appear as time spent outside the engines.
        const double page = oursSeconds - result.init_seconds;
        // Keeps the division below defined when no engine was called.
        const double engineInPage = std::max(clock->seconds, 1e-9);
        // With 10 s in all, 2 s of start-up and 7 s in engines, 1 s lies outside them: 1/7 =
        // 0.143, within the target.
        const QString outside = QStringLiteral("outside engines %1 s of %2 s engine time = %3 (target <= 0.150)")
                                    .arg(f3(page - clock->seconds), f3(clock->seconds),
                                         f3((page - clock->seconds) / engineInPage));
        // Leaves before the peer runs and before any scoring, so such a page has a note but no row
        // in the table.
        if (p.timedOnly) {
            notes << QLatin1String(p.name) + QLatin1Char('\t') + outside;
            continue;
        }
        QString review;
        // The second rewrite happens after the timing is done and on a clock of its own, so it
        // cannot alter the page's figures. It writes to another file, and only its CER and exact
        // lines are reported, in the note.
        if (!result.succeeded) {
            RewriteOptions reviewing = timedOptions(models, std::make_shared<EngineClock>());
            reviewing.source_language = p.from;
            reviewing.review_mode = true;
            const QString reviewed = dir + QLatin1Char('/') + QLatin1String(p.name) + QStringLiteral("-review.pdf");
            const RewriteResult again =
                ScanPdfRewriter().rewrite(in.toStdString(), reviewed.toStdString(), reviewing);
            const Score r = score(truth, again.succeeded ? layoutText(reviewed) : QByteArray());
            review = QStringLiteral("\treview mode: cer %1, exact %2").arg(f3(r.cer)).arg(r.exact);
        }
        const double peerSeconds = BenchSupport::runSeconds(
            QStringLiteral("ocrmypdf"), {QStringLiteral("-l"), QLatin1String(p.peerLanguages), in, peer});
        // A preserved page counts as an empty text here even though review mode may have read it
        // well; that score stays in the note.
        const Score o = score(truth, result.succeeded ? layoutText(ours) : QByteArray());
        const Score q = score(truth, layoutText(peer));
        // A peer without errors leaves no ratio to form, so a dash is printed.
        const QString ratio = q.cer > 0 ? f3(o.cer / q.cer) : QStringLiteral("-");
        std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%d\t%d\t%d\n", p.name, qPrintable(f3(o.cer)), qPrintable(f3(q.cer)),
                    qPrintable(ratio), qPrintable(f3(oursSeconds)), qPrintable(f3(peerSeconds)),
                    qPrintable(f3(peerSeconds > 0 ? oursSeconds / peerSeconds : 0)), o.exact, q.exact, o.lines);
        // All values go through one arg() call, which replaces the markers in a single pass. With
        // chained calls, a percent sign and digit inside the error text could be taken for a
        // marker.
        notes << QStringLiteral("%1\tours_cer %2 (target %3)\tcer_ratio %4 (target <= 1.000 where peer_cer > 0)\t%5%6%7")
                     .arg(QLatin1String(p.name), f3(o.cer), p.target < 0 ? QStringLiteral("-") : f3(p.target), ratio,
                          outside,
                          result.succeeded ? QString() : QStringLiteral("\tpreserved: ") + QString::fromStdString(result.error),
                          review);
    }
    // The notes were collected during the loop and come last, so the tab-separated table above
    // them is not interrupted.
    for (const QString &n : notes)
        std::printf("%s\n", qPrintable(n));
    return 0;
}
