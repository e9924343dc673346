// Translates a drawing of 10,000 distinct texts end to end with
// `cadtool translate-drawing` against the loopback chat-completions server,
// which answers every batch after 1 s. With 4 batches in flight the model
// wait is at least ceil(batches / 4) s; the target is a wall time within 10 %
// of that wait plus the parse and write time (measured from the progress
// lines; the industry detection adds one model round before the batches),
// and a CPU time of cadtool during the translate stage under 5 % of
// the wall time. The server runs in this process, so its TLS and JSON work
// is not counted; cadtool's CPU is read from /proc at the progress lines.
//
// usage: bench_cad_translate_drawing [TEXTS]   (ZVK_BENCH_VERBOSE=1: every progress line with its time)

#include "support/ChatCompletionsServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace {

// utime + stime of a running process, in seconds; -1 when it is gone.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the split starts after the last one. The + 2 skips it and the space. Index 0
    // is then the state, the third field of the line, which puts utime (field 14) at index 11 and
    // stime (field 15) at index 12.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // Both values are in clock ticks. With 100 ticks per second, 250 + 50 ticks give 3.0 s, and
    // differences below 0.01 s do not show.
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// "<target>" answers in Chinese-looking text; tokens stay in place.
QString answerFor(const QString &text)
{
    // Matches whole Latin words of two or more letters. "Upper concrete ledge" becomes three times
    // "中文", while digits and single letters stay. An underscore counts as a word character, so
    // there is no word boundary inside a token like __ZVK_P0__ and it survives whole.
    static const QRegularExpression latin(QStringLiteral("(?<!__ZVK_)\\b[A-Za-z]{2,}\\b"));
    QString out = text;
    return out.replace(latin, QStringLiteral("中文"));
}

// Combines 25 x 20 x 20 words into at most 10,000 distinct texts. A larger count still gives
// 10,000, and the order is fixed, so a smaller count gives the beginning of the same list.
QStringList benchTexts(int count)
{
    const QStringList a = {"Upper", "Lower", "Inner", "Outer", "North", "South", "East", "West", "Main", "Spare",
                           "Front", "Rear", "Left", "Right", "Top", "Bottom", "Central", "Side", "Primary",
                           "Secondary", "Temporary", "Permanent", "Auxiliary", "Emergency", "Standby"};
    const QStringList b = {"concrete", "timber", "granite", "copper", "brass", "rubber", "glass", "ceramic",
                           "plaster", "gravel", "asphalt", "marble", "bamboo", "canvas", "leather", "nylon",
                           "wool", "cotton", "zinc", "tin"};
    const QStringList c = {"ledge", "hatch", "railing", "gutter", "lintel", "parapet", "plinth", "soffit", "corbel",
                           "mullion", "transom", "fascia", "coping", "niche", "alcove", "threshold", "skirting",
                           "cornice", "dado", "truss"};
    QStringList texts;
    for (const QString &x : a) {
        for (const QString &y : b) {
            for (const QString &z : c) {
                // Tested before each append, so the list stops at exactly count entries.
                if (texts.size() == count)
                    return texts;
                texts.append(x + QLatin1Char(' ') + y + QLatin1Char(' ') + z);
            }
        }
    }
    return texts;
}

// A batch of translation units ("t000123"), not the industry detection.
bool unitBatch(const ChatCompletionsServer::Request &request)
{
    // One matching item is enough to make the request a batch, and a request without items is
    // none.
    for (const QJsonValue &item : request.items()) {
        if (item.toObject().value(QStringLiteral("id")).toString().startsWith(QLatin1String("t0")))
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // At least one text: an argument that is not a number reads as 0 and is raised to 1.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    // Holds the text list, the drawings and the data folder. It is deleted with its contents when
    // main returns, so each start begins with an empty cache.
    QTemporaryDir scratch;
    const QString textsPath = scratch.filePath(QStringLiteral("texts.json"));
    {
        // The inner block closes the file before the Python script opens it. Without the block the
        // end of the list could still sit in the write buffer.
        QFile file(textsPath);
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(QJsonArray::fromStringList(benchTexts(count))).toJson());
    }
    const QString drawing = scratch.filePath(QStringLiteral("bench.dxf"));
    std::printf("generating %d texts in %s ...\n", count, qPrintable(drawing));
    QProcess::execute(QStringLiteral("/usr/bin/python3"),
                      {QString::fromUtf8(ZVK_BENCH_DIR) + QStringLiteral("/../tests/cad/pipeline/translate/make_drawing.py"),
                       drawing, textsPath});
    // The exit code of the script is not looked at; whether the drawing exists decides if the run
    // goes on.
    if (!QFile::exists(drawing)) {
        std::fprintf(stderr, "no drawing was generated\n");
        return 1;
    }

    ChatCompletionsServer server;
    QString error;
    // Has to succeed before cadtool is started, because the command line below takes its endpoint
    // from server.url().
    if (!server.start(&error)) {
        std::fprintf(stderr, "bench_cad_translate_drawing: %s\n", qPrintable(error));
        return 1;
    }
    server.setHandler([](const ChatCompletionsServer::Request &request) {
        QJsonArray out;
        for (const QJsonValue &value : request.items()) {
            const QJsonObject item = value.toObject();
            // The industry detection expects its own JSON object inside the answer, so it is told
            // apart by its id. Other items get the pseudo-Chinese text, and each answer goes back
            // under the id of its item.
            const bool detection = item.value(QStringLiteral("id")).toString() == QLatin1String("industry-detection");
            const QString answer = detection
                ? QStringLiteral(R"({"industry_code":"general","confidence":0.5,"evidence":[]})")
                : answerFor(item.value(QStringLiteral("text")).toString());
            out.append(QJsonObject{{QStringLiteral("id"), item.value(QStringLiteral("id"))},
                                   {QStringLiteral("translated"), answer}});
        }
        ChatCompletionsServer::Reply reply = ChatCompletionsServer::Reply::items(out, ChatCompletionsServer::usage(900, 300));
        // This second is the round time that modelWait counts below, so the two have to change
        // together.
        reply.delayMs = 1000;
        return reply;
    });

    QProcess cadtool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The key travels in the environment, and the command line names only the variable. The second
    // run uses the same environment.
    environment.insert(QStringLiteral("ZVK_BENCH_KEY"), QStringLiteral("sk-loopback-bench"));
    cadtool.setProcessEnvironment(environment);
    QElapsedTimer timer;
    // A value of -1 means that the matching progress line has not been seen yet, or that the CPU
    // sample failed.
    double translateStart = -1, translateEnd = -1, cpuAtStart = -1, cpuAtEnd = -1;
    // CPU at the first and the last progress line of the network pass.
    double networkStart = -1, networkEnd = -1, cpuNetworkStart = -1, cpuNetworkEnd = -1;
    QByteArray pending;
    // Output arrives in chunks that need not end at a line break. The slot takes complete lines
    // from pending and leaves the remainder for the next call. The times are those at which the
    // lines are read here, which happens while app.exec() runs.
    QObject::connect(&cadtool, &QProcess::readyReadStandardError, [&] {
        pending += cadtool.readAllStandardError();
        qsizetype newline;
        while ((newline = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(newline);
            pending.remove(0, newline + 1);
            // A progress line starts with its percentage. A line without a number there reads as 0
            // and cannot start the translate stage.
            const int percent = line.split(' ').value(0).toInt();
            if (qEnvironmentVariableIsSet("ZVK_BENCH_VERBOSE"))
                std::printf("%8.2f %s\n", timer.nsecsElapsed() / 1e9, line.constData());
            // Taken once, at the first line that reports 27 % or more. The time before it counts
            // as parsing.
            if (percent >= 27 && translateStart < 0) {
                translateStart = timer.nsecsElapsed() / 1e9;
                cpuAtStart = processCpuSeconds(cadtool.processId());
            }
            if (line.contains(" unique units")) {
                const double now = timer.nsecsElapsed() / 1e9;
                const double cpu = processCpuSeconds(cadtool.processId());
                // The first such line fixes the start, while the end moves along with each later
                // one. After the loop the two values span the whole network pass.
                if (networkStart < 0) {
                    networkStart = now;
                    cpuNetworkStart = cpu;
                }
                networkEnd = now;
                cpuNetworkEnd = cpu;
            }
            // Matches this exact line once. The time from here to the exit of cadtool counts as
            // writing.
            if (translateEnd < 0 && line.trimmed() == "75 Translating") {
                translateEnd = timer.nsecsElapsed() / 1e9;
                cpuAtEnd = processCpuSeconds(cadtool.processId());
            }
        }
    });
    // Started before the process, so the wall time includes launching cadtool.
    timer.start();
    // The output path has to stay the last argument, because the second run below replaces exactly
    // that one.
    cadtool.start(QCoreApplication::applicationDirPath() + QStringLiteral("/cadtool"),
                  {QStringLiteral("translate-drawing"), QStringLiteral("--endpoint"), server.url().toString(),
                   QStringLiteral("--key-env"), QStringLiteral("ZVK_BENCH_KEY"), QStringLiteral("--ca-file"),
                   ChatCompletionsServer::caCertificateFile(), QStringLiteral("--from"), QStringLiteral("en"),
                   QStringLiteral("--to"), QStringLiteral("zh-CN"), QStringLiteral("--data-dir"),
                   scratch.filePath(QStringLiteral("data")), drawing, scratch.filePath(QStringLiteral("out.dxf"))});
    double cpuTotal = 0;
    QObject::connect(&cadtool, &QProcess::finished, &app, [&] { app.quit(); });
    // The last /proc sample before the process is reaped gives its total CPU.
    QTimer sampler;
    // Once the process is gone the reading is -1, and the check keeps the last good value. CPU
    // time used after the last sample, up to about 50 ms before the end, is not included.
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const double cpu = processCpuSeconds(cadtool.processId());
        if (cpu >= 0)
            cpuTotal = cpu;
    });
    sampler.start(50);
    app.exec();
    const double wall = timer.nsecsElapsed() / 1e9;

    const QJsonObject outcome = QJsonDocument::fromJson(cadtool.readAllStandardOutput()).object();
    int batches = 0;
    int otherRequests = 0; // the industry detection, one round before the batches
    for (const ChatCompletionsServer::Request &request : server.requests()) {
        // Separates the batches, of which four run at a time, from single requests such as the
        // detection, because the two enter the model wait differently.
        if (unitBatch(request))
            ++batches;
        else
            ++otherRequests;
    }
    // Each round of four batches takes one second, and a started round counts in full: 250 batches
    // give ceil(62.5) = 63 s, and one detection request makes it 64 s.
    const double modelWait = std::ceil(batches / 4.0) * 1.0 + otherRequests * 1.0;
    // Stays 0 when no line reached 27 %, and the write time below is likewise 0 without its end
    // line. The allowance then shrinks to what was really measured.
    const double parse = std::max(0.0, translateStart);
    const double write = translateEnd >= 0 ? std::max(0.0, wall - translateEnd) : 0.0;
    const double target = modelWait + parse + write;
    // Needs both samples. With one missing it becomes -1, and the verdict below reads MISSED
    // instead of passing on a negative number.
    const double stageCpu = cpuAtEnd >= 0 && cpuAtStart >= 0 ? cpuAtEnd - cpuAtStart : -1;

    std::printf("status %s, %d texts, %d translated, %d unresolved\n",
                qPrintable(outcome.value(QStringLiteral("status")).toString()),
                outcome.value(QStringLiteral("texts")).toInt(), outcome.value(QStringLiteral("translated")).toInt(),
                outcome.value(QStringLiteral("unresolved")).toInt());
    std::printf("batches %d (+%d other model request(s)), most in flight %d\n", batches, otherRequests,
                server.maxInFlight());
    std::printf("parse+pre-process %.2f s, translate stage %.2f s, post-process+write %.2f s\n", parse,
                translateEnd - translateStart, write);
    // The 10 % margin applies to the whole sum. With a wait of 64 s and 3 s each for parsing and
    // writing, the limit is 1.1 x 70 = 77 s.
    std::printf("wall %.2f s; target <= %.2f s (1.1 x (model wait %.0f s + parse %.2f s + write %.2f s)) %s\n", wall,
                1.1 * target, modelWait, parse, write, wall <= 1.1 * target ? "OK" : "MISSED");
    std::printf("cadtool CPU in the translate stage %.2f s = %.2f %% of wall; target < 5 %% %s\n", stageCpu,
                100.0 * stageCpu / wall, stageCpu >= 0 && stageCpu < 0.05 * wall ? "OK" : "MISSED");
    std::printf("cadtool CPU in total %.2f s = %.2f %% of wall\n", cpuTotal, 100.0 * cpuTotal / wall);
    // Splits the CPU time of the stage at the first and last line of the network pass. The maximum
    // with 1 avoids a division by zero when no batch was counted.
    std::printf("  of which network pass %.2f s over %.2f s (%.1f ms per batch), before it %.2f s, after it %.2f s\n",
                cpuNetworkEnd - cpuNetworkStart, networkEnd - networkStart,
                1000.0 * (cpuNetworkEnd - cpuNetworkStart) / std::max(1, batches), cpuNetworkStart - cpuAtStart,
                cpuAtEnd - cpuNetworkEnd);

    // Second run on the same data folder: every unit comes from the cache.
    QElapsedTimer cachedTimer;
    cachedTimer.start();
    QProcess second;
    second.setProcessEnvironment(environment);
    // Takes the arguments of the first run without the last one and adds a new output path, so the
    // input drawing, the languages and the data folder stay the same.
    second.start(cadtool.program(), cadtool.arguments().mid(0, cadtool.arguments().size() - 1)
                                        << scratch.filePath(QStringLiteral("out2.dxf")));
    second.waitForFinished(-1);
    const QJsonObject cachedOutcome = QJsonDocument::fromJson(second.readAllStandardOutput()).object();
    // The server list still holds the requests of the first run, so their two counts are
    // subtracted. What remains was sent by the second run, and 0 means that it needed no model.
    std::printf("second run from the cache: %.2f s, %d unit(s) from the cache, %d model request(s)\n",
                cachedTimer.nsecsElapsed() / 1e9, cachedOutcome.value(QStringLiteral("fromCache")).toInt(),
                int(server.requests().size()) - batches - otherRequests);
    // Only the status of the first run decides the exit code. Missed targets and the outcome of
    // the cached run are printed but do not change it.
    return outcome.value(QStringLiteral("status")).toString() == QLatin1String("Completed") ? 0 : 1;
}
