// Speed of the PDF document engine beside its targets, each in the same run:
//   countPdfPages <= 1.5x `qpdf --show-npages` (gnucobol.pdf, valgrind_manual.pdf, a 2,000-page file)
//   execute's own work around the pipeline < 5 ms per task
//   one page holding a 30000 x 30000 image (make_translation_pdfs.py huge-image)
//   through doctool pdf translate: ends within 60 s under 1 GiB peak RSS
//   (GNU time -v), with a rejection or a translation
//   how long a task waiting for the PDF engine takes to return once cancelled
//   (target: within one 100 ms slice)
//   how long a cancel waits on a running PDF task whose service answers
//   each request after 2 s (the pipeline has no cancellation point once it
//   holds the PDF engine): a figure, no target
// usage: bench_pdf_engine

#include "BenchSupport.h"

#include "pdf/translation/engine/PdfDocumentEngine_p.h"
#include "pdf/translation/engine/PdfPageCount.h"
#include "support/ChatCompletionsServer.h"
#include "support/PdfBuilder.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace plexa::translation;

namespace {

// Returns the shortest of the runs, so a run slowed by other load on the machine does not count.
// With runs at 0 the result stays 1e30.
template<typename F>
double bestSeconds(int runs, F &&f)
{
    double best = 1e30;
    for (int n = 0; n < runs; ++n) {
        QElapsedTimer timer;
        timer.start();
        f();
        best = std::min(best, timer.nsecsElapsed() / 1e9);
    }
    return best;
}

// Builds the long document in memory, one text line per page. The sheet number goes into each
// page's content stream, so no two pages have the same content.
QByteArray textPages(int pages)
{
    PdfBuilder builder;
    for (int n = 1; n <= pages; ++n) {
        const PdfBuilder::Ref page =
            builder.addPage("BT /F1 14 Tf 72 720 Td (Pump station drawing sheet " + std::to_string(n) + ") Tj ET");
        // The resource name must match the /F1 that the content stream selects with Tf. The font
        // is added to each page on its own.
        builder.addStandardFont(page, "/F1", "/Helvetica");
    }
    return builder.save();
}

// Times both counters on the same file and prints one line. The last output of each side stays in
// count and qpdfOut, because the lambdas write to these outer variables on every run.
void countBeside(const QString &what, const QString &path)
{
    TelvoPdf::PdfPageCountResult count;
    const double ours = bestSeconds(5, [&] { count = TelvoPdf::countPdfPages(path); });
    QByteArray qpdfOut;
    // The timer wraps the whole call, so starting the qpdf process is part of its time, while
    // countPdfPages runs inside this process.
    const double qpdf = bestSeconds(5, [&] {
        BenchSupport::runSeconds(QStringLiteral("qpdf"), {QStringLiteral("--show-npages"), path}, &qpdfOut);
    });
    const double ratio = ours / qpdf;
    // The verdict needs three things: a ratio of at most 1.5, a successful count and the same
    // number as qpdf printed. A fast but different count therefore prints OVER too. With 0.03 s
    // against 0.02 s the ratio is 1.50, which still passes.
    std::printf("countPdfPages %-22s %5lld pages (qpdf %5s) %8.4f s  qpdf %8.4f s  ratio %5.2f  target <= 1.5  %s\n",
                qPrintable(what), static_cast<long long>(count.pages), qpdfOut.trimmed().constData(), ours, qpdf, ratio,
                ratio <= 1.5 && count.ok && QByteArray::number(count.pages) == qpdfOut.trimmed() ? "ok" : "OVER");
    std::fflush(stdout);
}

// The settings shared by the tasks that run in this process. Overwrite is on because callers run
// many tasks against one output path, as the 300 rounds of engineOverhead do.
DocumentTaskConfig task(const QString &input, const QString &output, const QUrl &endpoint)
{
    DocumentTaskConfig config;
    config.inputPath = input;
    config.outputPath = output;
    config.overwrite = true;
    config.pdfTranslationChannel = 0;
    config.credential.apiKey = "sk-bench";
    config.credential.chatCompletionsUrl = endpoint;
    return config;
}

// The engine around a pipeline that answers at once with a 3-page report.
void engineOverhead(const QTemporaryDir &scratch, const QString &input)
{
    PdfTranslateResult canned;
    canned.ok = true;
    canned.translated_units = 40;
    canned.preserved_units = 25;
    canned.source_chars = 4000;
    canned.translated_chars = 3000;
    canned.notes = {"run note"};
    for (int p = 0; p < 3; ++p) {
        PdfPageReport page;
        page.page = p;
        page.notes = {"page note"};
        // Each page gets 20 regions, of which r = 0, 3, ... 18 are translated: 7 translated and 13
        // preserved. The first id on the first page is p0001-r1000.
        for (int r = 0; r < 20; ++r) {
            PdfRegionReport region;
            region.id = "p000" + std::to_string(p + 1) + "-r" + std::to_string(1000 + r);
            region.status = r % 3 == 0 ? "translated" : "preserved";
            region.source = std::string(120, 'a');
            page.regions.push_back(region);
        }
        canned.pages.push_back(page);
    }
    const QString output = scratch.filePath(QStringLiteral("overhead/out.pdf"));
    double standInSeconds = 0;
    // Stands in for the translation pipeline. It ignores the client, writes a file holding just a
    // PDF header line, reports progress once and returns a copy of the canned report with the path
    // it was given.
    const auto run = [&](std::shared_ptr<ITranslationClient>, const std::string &, const std::string &out,
                         const PdfTranslateOptions &options) {
        QElapsedTimer timer;
        timer.start();
        QFile file(QString::fromStdString(out));
        if (file.open(QIODevice::WriteOnly))
            file.write("%PDF-1.7\n");
        file.close();
        PdfTranslateResult result = canned;
        result.output_path = out;
        options.progress(PdfTranslateProgress{"translate", 1, 3, 5, 10, 0, "halfway"});
        standInSeconds += timer.nsecsElapsed() / 1e9;
        return result;
    };
    const int tasks = 300;
    std::atomic<int> lines{0};
    // One counter serves both sink arguments of executePdfTask. The figure printed later is the
    // sum over both, divided by the number of tasks with integer division.
    const auto sink = [&lines](const QString &, const QString &) { ++lines; };
    QElapsedTimer timer;
    timer.start();
    for (int n = 0; n < tasks; ++n) {
        const DocumentTaskResult result = TelvoPdf::detail::executePdfTask(
            task(input, output, QUrl(QStringLiteral("https://127.0.0.1:9/chat/completions"))),
            [](int, const QString &) {}, sink, {}, sink, run);
        if (!result.success) {
            std::printf("engine overhead: task failed: %s\n", qPrintable(result.errorMessage));
            return;
        }
    }
    const double perTask = (timer.nsecsElapsed() / 1e9 - standInSeconds) / tasks * 1000;
    std::printf("execute around the pipeline %12.3f ms per task (%d tasks, %d lines each)  target < 5 ms  %s\n",
                perTask, tasks, lines.load() / tasks, perTask < 5 ? "ok" : "OVER");
    std::fflush(stdout);
}

// A cancel set at the first "Translating PDF text" while every reply takes 2 s.
void cancelWait(const QTemporaryDir &scratch, const QString &input)
{
    ChatCompletionsServer server;
    QString error;
    if (!server.start(&error)) {
        std::printf("cancel wait: no loopback service: %s\n", qPrintable(error));
        return;
    }
    server.setHandler([](const ChatCompletionsServer::Request &request) {
        ChatCompletionsServer::Reply reply = ChatCompletionsServer::pdfEcho(request);
        reply.delayMs = 2000;
        return reply;
    });
    std::atomic<bool> cancel{false};
    QElapsedTimer sinceCancel;
    DocumentTaskResult result;
    QElapsedTimer whole;
    whole.start();
    std::thread worker([&] {
        result = TelvoPdf::PdfDocumentEngine().execute(
            task(input, scratch.filePath(QStringLiteral("cancel/out.pdf")), server.url()),
            [&](int, const QString &stage) {
                // The test on cancel lets only the first report of this stage start the timer; a
                // later one would restart it and shorten the figure. The timer starts before the
                // flag is set, so the whole wait is counted.
                if (!cancel && stage == QLatin1String("Translating PDF text")) {
                    sinceCancel.start();
                    cancel = true;
                }
            },
            {}, [&cancel] { return cancel.load(); }, {});
    });
    // The join must come before the reads below: result and sinceCancel are written on the worker
    // thread without a lock.
    worker.join();
    // If the stage was never reported, the timer was never started and the figure is -1 instead of
    // a time.
    const double waited = sinceCancel.isValid() ? sinceCancel.nsecsElapsed() / 1e9 : -1;
    std::printf("cancel wait on a running task  %8.3f s after the cancel (run %.3f s, %d requests at 2 s each, "
                "success=%d)  figure only\n",
                waited, whole.nsecsElapsed() / 1e9, server.requestCount(), int(result.success));
    std::fflush(stdout);
}

// A second task waits behind one that holds the engine; cancelled at
// random moments of its wait, it returns within one 100 ms slice.
void cancelWhileWaiting(const QString &input, const QTemporaryDir &scratch)
{
    std::timed_mutex &engine = TelvoPdf::detail::pdfJobMutex();
    // Held by this thread through all rounds, so no task can get past its wait for the engine. A
    // timed_mutex must be unlocked by the thread that locked it, which is why the unlock stays in
    // this function.
    engine.lock();
    double worst = 0;
    double sum = 0;
    const int rounds = 20;
    for (int n = 0; n < rounds; ++n) {
        std::atomic<bool> cancel{false};
        std::atomic<bool> waiting{false};
        QElapsedTimer sinceCancel;
        std::thread worker([&] {
            TelvoPdf::detail::executePdfTask(
                task(input, scratch.filePath(QStringLiteral("waiting/out.pdf")),
                     QUrl(QStringLiteral("https://127.0.0.1:9/chat/completions"))),
                [&waiting](int, const QString &stage) {
                    // The text must match the engine's stage name exactly. The loop below leaves
                    // only once this flag is set, so a renamed stage would keep it polling.
                    if (stage == QLatin1String("Waiting for PDF engine"))
                        waiting = true;
                },
                {}, [&cancel] { return cancel.load(); }, {}, {});
        });
        while (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Spreads the cancels over the 100 ms slice. The product is taken first, then the
        // remainder: rounds 0 to 3 wait 0, 37, 74 and 11 ms, and the 20 rounds give 20 different
        // delays.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * n % 100));
        sinceCancel.start();
        cancel = true;
        // The join ends the measured span and also keeps the flags alive long enough, since the
        // worker holds references to variables of this round.
        worker.join();
        const double ms = sinceCancel.nsecsElapsed() / 1e6;
        worst = std::max(worst, ms);
        sum += ms;
    }
    engine.unlock();
    std::printf("cancel while waiting for the engine  mean %6.1f ms  worst %6.1f ms (%d rounds)  target <= 100 ms  %s\n",
                sum / rounds, worst, rounds, worst <= 100 ? "ok" : "OVER");
    std::fflush(stdout);
}

// doctool pdf translate on the huge image page under GNU time, per channel.
void hugeImagePage(const QTemporaryDir &scratch)
{
    const QString script = QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/../tests/data/pdf/make_translation_pdfs.py");
    BenchSupport::runSeconds(QStringLiteral("/usr/bin/python3"), {script, scratch.path(), QStringLiteral("huge-image")});
    const QString input = scratch.filePath(QStringLiteral("huge-image.pdf"));
    if (!QFileInfo::exists(input)) {
        std::printf("huge image page: %s did not write huge-image.pdf\n", qPrintable(script));
        return;
    }
    ChatCompletionsServer server;
    if (!server.start())
        return;
    server.setHandler(&ChatCompletionsServer::pdfEcho);
    // doctool is looked up beside this program, so both must be built into the same directory.
    const QString doctool = QCoreApplication::applicationDirPath() + QStringLiteral("/doctool");
    for (const QString &channel : {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}) {
        const QString output = scratch.filePath(QStringLiteral("huge-%1.pdf").arg(channel));
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The key reaches doctool through its environment; --key-env passes only the name of the
        // variable.
        env.insert(QStringLiteral("ZVK_BENCH_KEY"), QStringLiteral("sk-bench"));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral("/usr/bin/time"),
                      {QStringLiteral("-v"), doctool, QStringLiteral("pdf"), QStringLiteral("translate"),
                       QStringLiteral("--endpoint"), server.url().toString(), QStringLiteral("--key-env"),
                       QStringLiteral("ZVK_BENCH_KEY"), QStringLiteral("--ca-file"),
                       ChatCompletionsServer::caCertificateFile(), QStringLiteral("--from"), QStringLiteral("en"),
                       QStringLiteral("--to"), QStringLiteral("zh-CN"), QStringLiteral("--channel"), channel, input,
                       output});
        // Waits without a time limit, so a slow run is measured and printed as OVER instead of
        // being cut off. This thread runs no event loop meanwhile, so the loopback server must be
        // able to answer without it.
        process.waitForFinished(-1);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        // Only the last line of standard output is read as JSON. Splitting empty output still
        // gives one empty element, so last() is valid; text that is not JSON gives an empty
        // message.
        const QByteArray last = process.readAllStandardOutput().trimmed().split('\n').last();
        const QString message = QJsonDocument::fromJson(last).object().value(QStringLiteral("errorMessage")).toString();
        // GNU time writes its report to standard error, where doctool's own messages may stand
        // too, so each figure is found by its label. Returns the rest of that line, or an empty
        // string if the label is absent.
        const auto field = [&err](const QString &name) {
            const qsizetype at = err.indexOf(name);
            return at < 0 ? QString() : err.mid(at + name.size()).section(QLatin1Char('\n'), 0, 0).trimmed();
        };
        const QString wall = field(QStringLiteral("Elapsed (wall clock) time (h:mm:ss or m:ss):"));
        const double rssMiB = field(QStringLiteral("Maximum resident set size (kbytes):")).toDouble() / 1024;
        const QStringList parts = wall.split(QLatin1Char(':'));
        // Reads the m:ss form, so 1:05.50 becomes 65.5 s. A run of an hour or more has three parts
        // and a missing field has one; both give -1, which fails the check below.
        const double seconds = parts.size() == 2 ? parts[0].toDouble() * 60 + parts[1].toDouble() : -1;
        // GNU time passes on the exit status of the command. The statuses 0, 1 and 3 count as an
        // orderly end, so a rejection can pass as well as a translation.
        const bool crashed = process.exitCode() != 0 && process.exitCode() != 1 && process.exitCode() != 3;
        std::printf("30000x30000 image page, channel %s  %7.2f s  peak %7.1f MiB  exit %d  %s  target < 60 s, < 1024 MiB"
                    "  %s\n",
                    qPrintable(channel), seconds, rssMiB, process.exitCode(),
                    qPrintable(message.isEmpty() ? QStringLiteral("translated") : message),
                    !crashed && seconds >= 0 && seconds < 60 && rssMiB < 1024 ? "ok" : "OVER");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QTemporaryDir scratch;
    QStringList files = BenchSupport::plainDocuments({QStringLiteral("/usr/share/doc/gnucobol3/gnucobol.pdf.gz"),
                                                      QStringLiteral("/usr/share/doc/valgrind/valgrind_manual.pdf.gz")},
                                                     scratch);
    const QString long2000 = scratch.filePath(QStringLiteral("pages-2000.pdf"));
    {
        // The block closes the file at its end, so the bytes are on disk before either counter
        // opens it.
        QFile file(long2000);
        if (file.open(QIODevice::WriteOnly))
            file.write(textPages(2000));
    }
    files << long2000;
    for (const QString &file : files)
        countBeside(QFileInfo(file).fileName(), file);

    const QString sheet = QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/../tests/data/pdf/translation/english-sheet.pdf");
    // The order matters for the engine mutex: cancelWhileWaiting holds it and gives it back before
    // cancelWait runs a real task that needs it.
    engineOverhead(scratch, sheet);
    cancelWhileWaiting(sheet, scratch);
    hugeImagePage(scratch);
    cancelWait(scratch, sheet);
    // Missed targets appear only in the printed lines; they do not change the exit status.
    return 0;
}
