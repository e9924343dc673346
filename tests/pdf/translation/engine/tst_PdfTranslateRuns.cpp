// doctool pdf translate end to end: the real pipeline against the loopback
// service, on the committed sheets and scans and on bad inputs.

#include "EngineTests.h"
#include "../PdfRequestLog.h"

#include "support/ChatCompletionsServer.h"
#include "support/JsonLines.h"
#include "support/PdfBuilder.h"
#include "support/PdfPseudoTranslation.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QSysInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTest>

namespace {

// Runs doctool as a child process against a loopback chat service and checks what its user would
// see: the JSON events, the exit code, the error text and the files left on disk. translate()
// makes a run and sorts its events into a ToolRun, and checkShape() tests the rules common to good
// and failed runs. The server is started once, while init() restores the echo handler and makes a
// new folder with an empty out directory before each test row. The child gets its key through the
// environment, and the argument builder is given only the variable's name.
const QString kRunKeyVariable = QStringLiteral("ZVK_ENGINE_RUN_KEY");
// Held as bytes so that checkShape() can search the raw output and error streams for it.
const QByteArray kKey = "sk-engine-run-secret";

// One run's output split by event.
struct ToolRun
{
    TestSupport::ProcessResult process;
    // Keeps the order in which the lines came, on which the checks for the first and the last
    // event rely.
    QList<QJsonObject> events;
    // Both objects stay empty when no such event came, so reading a flag from them gives false. If
    // a kind came twice, the later event would win.
    QJsonObject billing;
    QJsonObject result;
    // Filled together with stages, so the same index in both lists belongs to the same progress
    // event.
    QList<int> percents;
    QStringList stages;
    QStringList diagnostics;
    QStringList logs;
};

// A PDF of `pages` pages, each with one line of text in Helvetica;
// encrypted with an owner password alone when one is given.
QByteArray textPages(int pages, const std::string &ownerPassword = {})
{
    PdfBuilder builder;
    for (int n = 1; n <= pages; ++n) {
        const PdfBuilder::Ref page =
            builder.addPage("BT /F1 14 Tf 72 720 Td (Pump station drawing sheet " + std::to_string(n) + ") Tj ET");
        // The content stream refers to the font as /F1, so each page needs it in its own resources
        // under that name.
        builder.addStandardFont(page, "/F1", "/Helvetica");
    }
    // The user password stays empty, so the file opens without one even when an owner password is
    // given.
    return builder.save({}, ownerPassword);
}

} // namespace

class PdfTranslateRunsTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Points at m_server. The case of an unreachable service therefore builds its arguments
    // itself, with another address.
    QStringList args(const QString &in, const QString &out, const QStringList &extra) const
    {
        return EngineTests::translateArgs(m_server.url(), kRunKeyVariable, extra, in, out);
    }

    // Runs doctool to its end and sorts its events by kind. Nothing is checked here, so failed
    // runs come back too and the caller decides which exit code is right. An event of a kind not
    // named below is kept in events alone.
    ToolRun translate(const QString &in, const QString &out, const QStringList &extra)
    {
        ToolRun run;
        run.process = TestSupport::run(EngineTests::doctool(),
                                       args(in, out, extra), {}, 300000,
                                       {kRunKeyVariable + QLatin1Char('=') + QString::fromLatin1(kKey)});
        run.events = TestSupport::jsonLines(run.process.out);
        for (const QJsonObject &event : run.events) {
            const QString kind = event.value(QStringLiteral("event")).toString();
            if (kind == QLatin1String("billing"))
                run.billing = event;
            else if (kind == QLatin1String("result"))
                run.result = event;
            else if (kind == QLatin1String("progress")) {
                // toInt() gives 0 for a missing percentage, which checkShape() would then see as a
                // fall once a higher value had been reported.
                run.percents.append(event.value(QStringLiteral("percent")).toInt());
                run.stages.append(event.value(QStringLiteral("stage")).toString());
            } else if (kind == QLatin1String("diagnostic"))
                run.diagnostics.append(event.value(QStringLiteral("message")).toString());
            else if (kind == QLatin1String("log"))
                run.logs.append(event.value(QStringLiteral("message")).toString());
        }
        return run;
    }

    // What every run shows: billing first, result last, a percentage that
    // never falls, whole JSON lines, no key anywhere.
    void checkShape(const ToolRun &run)
    {
        // first() and last() below need at least one event. The error stream is shown because a
        // run that printed no events can explain itself only there.
        QVERIFY2(!run.events.isEmpty(), run.process.err.constData());
        QCOMPARE(run.events.first().value(QStringLiteral("event")).toString(), QStringLiteral("billing"));
        QCOMPARE(run.events.last().value(QStringLiteral("event")).toString(), QStringLiteral("result"));
        for (const QJsonObject &event : run.events)
            QVERIFY(!event.isEmpty());
        // Compares each value with the one before, so repeated values pass, and a run with fewer
        // than two progress events has nothing to compare.
        for (int n = 1; n < run.percents.size(); ++n)
            QVERIFY2(run.percents.at(n) >= run.percents.at(n - 1), qPrintable(QString::number(n)));
        // Both streams are searched, since a key could get out through an error text as well as
        // through an event.
        QVERIFY(!run.process.out.contains(kKey) && !run.process.err.contains(kKey));
        QVERIFY(run.result.value(QStringLiteral("aiUsage")).isObject());
        // These fields must be absent altogether; an empty value would fail too.
        QVERIFY(!run.result.contains(QStringLiteral("taskId")) && !run.result.contains(QStringLiteral("reviewRecords")));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start());
    }

    void init()
    {
        m_server.reset();
        // Put back before each row because some tests install a handler of their own, such as one
        // that refuses every request.
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
        m_dir = TestSupport::makeTempDir();
        // Inputs, reports and caches go beside this directory and not into it, so a listing of out
        // shows just what the runs put there.
        QVERIFY(QDir().mkpath(path(QStringLiteral("out"))));
    }

    void translatesTheSheets_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("English sheet") << "english-sheet.pdf" << "en" << "zh-CN";
        QTest::newRow("Chinese sheet") << "chinese-sheet.pdf" << "zh-CN" << "en";
    }

    void translatesTheSheets()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, from);
        QFETCH(QString, to);
        const QString in = EngineTests::fixture(fixture);
        const QString out = path(QStringLiteral("out/translated.pdf"));
        const ToolRun run = translate(in, out, {QStringLiteral("--from"), from, QStringLiteral("--to"), to,
                                                QStringLiteral("--channel"), QStringLiteral("0")});
        checkShape(run);
        QVERIFY2(run.process.exitCode == 0, run.process.err.constData());
        // Both sheets have two pages, so the expected number is the same for either row.
        QCOMPARE(run.billing.value(QStringLiteral("pages")).toInt(), 2);
        QVERIFY(run.billing.value(QStringLiteral("ok")).toBool());
        QVERIFY(run.result.value(QStringLiteral("success")).toBool());
        QVERIFY(!run.result.value(QStringLiteral("noTranslatedContent")).toBool());
        QCOMPARE(run.result.value(QStringLiteral("outputPath")).toString(), out);
        QVERIFY(run.result.value(QStringLiteral("apiUnits")).toInt() > 0);
        QCOMPARE(run.percents.last(), 100);
        QVERIFY(run.stages.contains(QStringLiteral("Translating PDF text")));
        // The size is checked first so that at(3) below stays in range. The places are fixed: the
        // timing line comes first and the quality line fourth.
        QCOMPARE(run.diagnostics.size() >= 4, true);
        QVERIFY(run.diagnostics.at(0).startsWith(QLatin1String("PDF PERF timing_s engine_wall=")));
        QVERIFY(run.diagnostics.at(3).startsWith(QLatin1String("PDF QUALITY translated_units=")));
        const QJsonObject usage = run.result.value(QStringLiteral("aiUsage")).toObject();
        QCOMPARE(usage.value(QStringLiteral("policyVersion")).toString(), QStringLiteral("local-failsafe-v1"));
        // The operation id ends in the input's file name, so the expected text is put together
        // from the row's fixture.
        QCOMPARE(usage.value(QStringLiteral("operationId")).toString(), QStringLiteral("doctool:") + fixture);
        QVERIFY(usage.value(QStringLiteral("firstPassActualTokens")).toInteger() > 0);
        // Hidden files are listed as well, so a leftover with a leading dot would be found.
        // Comparing with a list of one name fails on any extra file.
        QCOMPARE(QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("translated.pdf")});
    }

    // The output checks of the pipeline on doctool pdf translate's outputs,
    // with the service's request log. The Chinese read-back (Tesseract line by
    // line, minutes on a busy machine) is left to the pipeline's own tests.
    void outputChecks_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("checks");
        QTest::newRow("English sheet") << EngineTests::fixture(QStringLiteral("english-sheet.pdf"))
                                       << QStringList{QStringLiteral("--from"), QStringLiteral("en"),
                                                      QStringLiteral("--to"), QStringLiteral("zh-CN")}
                                       << QStringList{QStringLiteral("--no-cjk")};
        QTest::newRow("Chinese sheet") << EngineTests::fixture(QStringLiteral("chinese-sheet.pdf"))
                                       << QStringList{QStringLiteral("--from"), QStringLiteral("zh-CN"),
                                                      QStringLiteral("--to"), QStringLiteral("en")}
                                       << QStringList{QStringLiteral("--no-cjk")};
        // The input of this row is a marker and not a path: outputChecks() puts the path of a
        // freshly cut file in its place.
        QTest::newRow("libtasn1 manual, three pages")
            << QStringLiteral("tasn1-slice")
            << QStringList{QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"), QStringLiteral("zh-CN")}
            << QStringList{QStringLiteral("--no-cjk")};
    }

    void outputChecks()
    {
        QFETCH(QString, input);
        QFETCH(QStringList, options);
        QFETCH(QStringList, checks);
        // The file is cut here and not in the data function, so that a missing manual skips this
        // row and leaves the two sheets to run.
        if (input == QLatin1String("tasn1-slice")) {
            const QString manual = QStringLiteral("/usr/share/doc/libtasn1-doc/libtasn1.pdf");
            if (!QFileInfo::exists(manual))
                QSKIP("libtasn1-doc is not installed");
            input = path(QStringLiteral("tasn1-slice.pdf"));
            // Starting from an empty document, qpdf copies pages 5 to 7 of the manual, which makes
            // the three pages of the row's name. The exit code is checked so that a failed cut is
            // not taken for a failed translation.
            QCOMPARE(TestSupport::run(QStringLiteral("qpdf"), {QStringLiteral("--empty"), QStringLiteral("--pages"),
                                                                manual, QStringLiteral("5-7"), QStringLiteral("--"), input})
                         .exitCode,
                     0);
        }
        const QString out = path(QStringLiteral("out/translated.pdf"));
        const QString report = path(QStringLiteral("report.json"));
        // The report path is given to doctool here and to the check script below as its --result,
        // so both must use the same file.
        const ToolRun run = translate(input, out, options + QStringList{QStringLiteral("--report"), report});
        checkShape(run);
        QVERIFY2(run.process.exitCode == 0, run.process.err.constData());
        QVERIFY(run.result.value(QStringLiteral("apiUnits")).toInt() > 0);
        const QString log = path(QStringLiteral("requests.jsonl"));
        // Written after the run has ended, when its last request has been received.
        QVERIFY(writePdfRequestLog(m_server.requests(), log));
        // The checks column is appended to the fixed arguments, so a row can adjust the script
        // without a change here. doctool is passed along too, by the same path as the program that
        // was run.
        const TestSupport::ProcessResult checked = TestSupport::run(
            TestSupport::python(),
            QStringList{TestSupport::sourceDir() + QStringLiteral("/tests/pdf/translation/check_output.py"),
                        QStringLiteral("--input"), input, QStringLiteral("--output"), out, QStringLiteral("--log"), log,
                        QStringLiteral("--result"), report, QStringLiteral("--doctool"), EngineTests::doctool()}
                + checks,
            {}, 300000);
        // The script's two streams are joined for the message, so its findings show whichever one
        // it used.
        QVERIFY2(checked.exitCode == 0, QByteArray(checked.out + checked.err).constData());
    }

    // The A6 scan on the default (smart) channel: rewritten by OCR and
    // translated. check_output.py needs the OCR stage file for a scan's boxes,
    // which a published run does not keep.
    void translatesTheScan()
    {
        const QString out = path(QStringLiteral("out/translated.pdf"));
        const ToolRun run = translate(EngineTests::fixture(QStringLiteral("scan-only.pdf")), out,
                                      {QStringLiteral("--from"), QStringLiteral("zh-CN"), QStringLiteral("--to"),
                                       QStringLiteral("en")});
        checkShape(run);
        QVERIFY2(run.process.exitCode == 0, run.process.err.constData());
        QVERIFY(run.result.value(QStringLiteral("apiUnits")).toInt() > 0);
        // An OCR stage in the progress events shows that the scan took the OCR path, which
        // apiUnits alone would not prove.
        QVERIFY(run.stages.contains(QStringLiteral("Running PDF OCR")));
        // The second diagnostic is the OCR timing line. It is compared only up to the cache field,
        // because the figures after that change from run to run.
        QVERIFY(run.diagnostics.at(1).startsWith(QLatin1String("PDF PERF ocr_s pages=1 cache=disabled ")));
        QCOMPARE(QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("translated.pdf")});
    }

    // Inputs the pipeline cannot use: exit 1, a clear reason, nothing written.
    void badInputs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("user password") << "locked";
        QTest::newRow("damaged beyond repair") << "damaged";
        QTest::newRow("text file") << "text";
        QTest::newRow("no pages") << "empty";
    }

    void badInputs()
    {
        QFETCH(QString, kind);
        const QString in = path(QStringLiteral("in.pdf"));
        if (kind == QLatin1String("locked")) {
            PdfBuilder builder;
            builder.addPage("0 0 m 10 10 l S");
            // With a user password set and none given to doctool, the file cannot be opened.
            QVERIFY(TestSupport::writeFile(in, builder.save("user-secret", "owner-secret")));
        } else if (kind == QLatin1String("damaged")) {
            // The catalog names object 9 as its page tree, but the file has no such object, and no
            // cross-reference table or trailer either. A repair has no pages to find.
            QVERIFY(TestSupport::writeFile(in, "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\n%%EOF\n"));
        } else if (kind == QLatin1String("text")) {
            QVERIFY(TestSupport::writeFile(in, "Pump station, general arrangement.\n"));
        } else {
            // A readable PDF without pages, and so the one kind here that expects the code for an
            // empty document.
            QVERIFY(QFile::copy(EngineTests::fixture(QStringLiteral("no-pages.pdf")), in));
        }
        const QString out = path(QStringLiteral("out/translated.pdf"));
        const ToolRun run = translate(in, out, {QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                                                QStringLiteral("zh-CN")});
        checkShape(run);
        QCOMPARE(run.process.exitCode, 1);
        QVERIFY(!run.billing.value(QStringLiteral("ok")).toBool());
        // The same bad input shows twice in a run: as a code in the billing event and as a message
        // in the result event.
        QCOMPARE(run.billing.value(QStringLiteral("errorCode")).toString(),
                 kind == QLatin1String("empty") ? QStringLiteral("PDF_PAGE_COUNT_EMPTY")
                                                : QStringLiteral("PDF_PAGE_COUNT_OPEN_FAILED"));
        const QString message = run.result.value(QStringLiteral("errorMessage")).toString();
        // Ruled out before the next check because every text contains the empty one, so an empty
        // message would pass it and prove nothing.
        QVERIFY(!message.isEmpty());
        QVERIFY(run.process.err.contains(message.toUtf8()));
        QVERIFY(!run.result.value(QStringLiteral("success")).toBool());
        // Neither files, folders nor hidden entries may be left. If some are, the message names
        // the visible ones.
        QVERIFY2(QDir(path(QStringLiteral("out"))).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 qPrintable(QDir(path(QStringLiteral("out"))).entryList().join(QLatin1Char(' '))));
        qInfo("%s: %s", qPrintable(kind), qPrintable(message));
    }

    // Odd but usable inputs translate.
    void usableOddInputs_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("owner password only") << "owner";
        QTest::newRow("truncated, repairable") << "truncated";
    }

    void usableOddInputs()
    {
        QFETCH(QString, kind);
        const QString in = path(QStringLiteral("in.pdf"));
        if (kind == QLatin1String("owner")) {
            // With an owner password alone the file opens without asking for one, so it must be
            // billed and translated like a plain file.
            QVERIFY(TestSupport::writeFile(in, textPages(1, "owner-secret")));
        } else {
            const QByteArray sheet = TestSupport::readFile(EngineTests::fixture(QStringLiteral("english-sheet.pdf")));
            // Cut inside "startxref": qpdf rebuilds the cross-reference table.
            QVERIFY(sheet.contains("startxref"));
            // Keeps two letters of the last startxref, so the file ends in "st" and the offset and
            // end marker after it are gone. The last occurrence is taken because a PDF saved in
            // increments holds the keyword more than once.
            QVERIFY(TestSupport::writeFile(in, sheet.left(sheet.lastIndexOf("startxref") + 2)));
        }
        const QString out = path(QStringLiteral("out/translated.pdf"));
        const ToolRun run = translate(in, out, {QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                                                QStringLiteral("zh-CN"), QStringLiteral("--channel"), QStringLiteral("0")});
        checkShape(run);
        QVERIFY2(run.process.exitCode == 0, run.process.err.constData());
        QVERIFY(run.billing.value(QStringLiteral("ok")).toBool());
        QVERIFY(QFileInfo(out).isFile());
        // This is for information only: the first line of qpdf's answer goes to the test log, and
        // nothing is asserted about the output's encryption.
        const TestSupport::ProcessResult encryption =
            TestSupport::run(QStringLiteral("qpdf"), {QStringLiteral("--show-encryption"), out});
        qInfo("%s output: %s", qPrintable(kind), encryption.out.trimmed().split('\n').first().constData());
    }

    // Raster-only inputs are refused before anything is written.
    void rejections_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("code");
        // On the vector channel a drawing and a photo get different codes, so that the two cases
        // can be told apart. The photo's code is the same on both channels.
        QTest::newRow("line drawing, vector channel")
            << "line-drawing.pdf" << "0" << "ENGINEERING_RASTER_REQUIRES_REGIONAL_OCR";
        QTest::newRow("photo, vector channel") << "photo.pdf" << "0" << "UNSUPPORTED_SCANNED_ONLY_PDF";
        QTest::newRow("photo, smart channel") << "photo.pdf" << "2" << "UNSUPPORTED_SCANNED_ONLY_PDF";
    }

    void rejections()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, channel);
        QFETCH(QString, code);
        const QString out = path(QStringLiteral("out/translated.pdf"));
        const ToolRun run = translate(EngineTests::fixture(fixture), out,
                                      {QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                                       QStringLiteral("zh-CN"), QStringLiteral("--channel"), channel});
        checkShape(run);
        QCOMPARE(run.process.exitCode, 1);
        // For these refusals the bare code is the whole message, so it is compared for equality
        // and not just by its start.
        QCOMPARE(run.result.value(QStringLiteral("errorMessage")).toString(), code);
        QVERIFY(QDir(path(QStringLiteral("out"))).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    }

    // Runs that translate nothing fail with their first cause, and leave
    // nothing at all: a copy of the source under a review name would pass
    // for work done.
    void failuresReportTheirCause_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("reviewCopy");
        QTest::newRow("signed") << "signed" << "signed PDF refused because translation invalidates signatures" << false;
        QTest::newRow("form text") << "form" << "page 1: page contains text inside a Form XObject" << false;
        // The cause stops after the colon because it is matched as the start of the message. What
        // follows comes from the network layer and can differ between systems.
        QTest::newRow("service unreachable") << "unreachable"
                                             << "DeepSeek preflight failed before OCR: DeepSeek transport error: "
                                             << false;
        QTest::newRow("service refusing every request")
            << "refusing" << "DeepSeek preflight failed before OCR: DeepSeek authentication failed (HTTP 401)" << false;
        QTest::newRow("unreadable input") << "unreadable" << "failed to open input PDF" << false;
    }

    void failuresReportTheirCause()
    {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        QFETCH(bool, reviewCopy);
        const QString in = path(QStringLiteral("in.pdf"));
        if (kind == QLatin1String("signed")) {
            PdfBuilder builder;
            // The page has ordinary text in a standard font, so the signature is what sets this
            // file apart from one that translates.
            const PdfBuilder::Ref page = builder.addPage("BT /F1 14 Tf 72 720 Td (Approved for construction) Tj ET");
            builder.addStandardFont(page, "/F1", "/Helvetica");
            builder.addSignatureField(page, "Approval", true);
            QVERIFY(TestSupport::writeFile(in, builder.save()));
        } else if (kind == QLatin1String("form")) {
            QVERIFY(QFile::copy(EngineTests::fixture(QStringLiteral("form-text.pdf")), in));
        } else if (kind == QLatin1String("unreadable")) {
            // A PDF header followed by 4096 bytes that hold no objects, so the file begins like a
            // PDF but cannot be opened as one.
            QVERIFY(TestSupport::writeFile(in, QByteArray("%PDF-1.7\n") + QByteArray(4096, '\x01')));
        } else {
            // The cases about the service get a sound file of two pages, so that the input cannot
            // be the cause of the failure.
            QVERIFY(TestSupport::writeFile(in, textPages(2)));
        }
        QStringList extra{QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                          QStringLiteral("zh-CN"), QStringLiteral("--channel"), QStringLiteral("0")};
        // Must be in place before the run starts, since the preflight request already has to meet
        // the refusal.
        if (kind == QLatin1String("refusing"))
            m_server.setHandler([](const ChatCompletionsServer::Request &) {
                return ChatCompletionsServer::Reply::error(401, QStringLiteral("key revoked"));
            });
        const QString out = path(QStringLiteral("out/translated.pdf"));
        ToolRun run;
        if (kind == QLatin1String("unreachable")) {
            // A port nothing listens on: the server is started and stopped.
            QUrl closed;
            {
                // The inner block ends this server's life before doctool is started and leaves
                // just its address.
                ChatCompletionsServer gone;
                QVERIFY(gone.start());
                closed = gone.url();
            }
            // translate() cannot be used here, as it takes its address from m_server. Only events
            // and result are filled in by hand, because the checks below need nothing else from
            // the sorted events.
            run.process = TestSupport::run(EngineTests::doctool(),
                                           EngineTests::translateArgs(closed, kRunKeyVariable, extra, in, out), {}, 300000,
                                           {kRunKeyVariable + QLatin1Char('=') + QString::fromLatin1(kKey)});
            run.events = TestSupport::jsonLines(run.process.out);
            // last() may not be called on an empty list. A run without events gives an empty
            // reason, which then fails the comparison with the cause.
            run.result = run.events.isEmpty() ? QJsonObject() : run.events.last();
        } else {
            run = translate(in, out, extra);
            checkShape(run);
        }
        QVERIFY2(run.process.exitCode == 1, run.process.err.constData());
        QVERIFY(!run.result.value(QStringLiteral("success")).toBool());
        const QString reason = run.result.value(QStringLiteral("errorMessage")).toString();
        QVERIFY2(reason.startsWith(cause), qPrintable(reason));
        QVERIFY2(!reason.contains(QLatin1String("review")), qPrintable(reason));
        // The user of the command line must get the same reason on the error stream as the result
        // event carries.
        QVERIFY(run.process.err.contains(reason.toUtf8()));
        QVERIFY(!QFile::exists(out));
        const QString review = path(QStringLiteral("out/translated_review.pdf"));
        QCOMPARE(QFile::exists(review), reviewCopy);
        if (reviewCopy) {
            QCOMPARE(TestSupport::readFile(review), TestSupport::readFile(in));
            QVERIFY(run.result.value(QStringLiteral("warnings")).toArray().contains(
                QJsonValue(QStringLiteral("review PDF kept as ") + QFileInfo(review).absoluteFilePath())));
        }
        // Nothing staged is left beside OUT.
        QCOMPARE(QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden).size(), reviewCopy ? 1 : 0);
        qInfo("%s: %s", qPrintable(kind), qPrintable(reason));
    }

    // Killed in the middle of translating a long file: nothing at OUT.
    void killedRunLeavesNoOutput()
    {
        const QString in = path(QStringLiteral("long.pdf"));
        // With 2000 pages the run still has work left when the kill arrives shortly after
        // translating has begun.
        QVERIFY(TestSupport::writeFile(in, textPages(2000)));
        const QString out = path(QStringLiteral("out/translated.pdf"));
        // Driven directly because the test has to act while the child is running, and
        // TestSupport::run() hands back a finished process.
        QProcess process;
        // setProcessEnvironment() replaces the whole environment, so the current one is copied and
        // the key added to it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kRunKeyVariable, QString::fromLatin1(kKey));
        process.setProcessEnvironment(env);
        process.start(EngineTests::doctool(),
                      args(in, out, {QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                                     QStringLiteral("zh-CN"), QStringLiteral("--channel"), QStringLiteral("0")}));
        QVERIFY(process.waitForStarted());
        bool translating = false;
        QByteArray pending;
        // Also ends when the process stops by itself, so a run that fails early reaches the check
        // below and does not loop for ever.
        while (!translating && process.state() == QProcess::Running) {
            // Returns as soon as output arrives. After a second without any, the loop looks at the
            // process state again.
            process.waitForReadyRead(1000);
            pending += process.readAllStandardOutput();
            qsizetype end;
            // A read can end in the middle of a line. Only text up to a line feed is parsed, and
            // the rest stays in pending until more comes. Removing end + 1 bytes drops the line
            // feed too.
            while ((end = pending.indexOf('\n')) >= 0) {
                const QJsonObject line = QJsonDocument::fromJson(pending.left(end)).object();
                pending.remove(0, end + 1);
                if (line.value(QStringLiteral("stage")).toString() == QLatin1String("Translating PDF text"))
                    translating = true;
            }
        }
        // Without this, a run that ended before translating would pass the checks below, having
        // had nothing to leave behind.
        QVERIFY(translating);
        // This signal cannot be caught, so the child has no chance to tidy up and the checks see
        // what a sudden end leaves.
        process.kill(); // SIGKILL
        QVERIFY(process.waitForFinished(30000));
        QVERIFY(!QFile::exists(out));
        // Stages live in the private write folder, never beside OUT.
        const QStringList left = QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    }

    // Below the publication threshold the translation is kept for review
    // only: nothing at OUT, the copy at NAME_review.pdf with the warning,
    // exit 1, and the task needs review with the copy as its output.
    void belowThresholdGoesToReview()
    {
        // Only the first of three lines of equal length is translated (and
        // the service's own preflight).
        m_server.setHandler([](const ChatCompletionsServer::Request &request) {
            // Each unit is answered under its own id, but lines ending in sheet 2 or sheet 3 come
            // back as they were sent. One translated line in three is about 33.3%, well under the
            // threshold of 80%.
            const QJsonObject user = request.pdfUserContent();
            QJsonArray out;
            for (const QJsonValue &value : user.value(QStringLiteral("units")).toArray()) {
                const QJsonObject unit = value.toObject();
                const QString text = unit.value(QStringLiteral("text")).toString();
                out.append(QJsonObject{
                    {QStringLiteral("id"), unit.value(QStringLiteral("id"))},
                    {QStringLiteral("text"), text.endsWith(QLatin1String("sheet 2")) || text.endsWith(QLatin1String("sheet 3"))
                                                 ? text
                                                 : PdfPseudoTranslation::translate(text, {}, QStringLiteral("zh-CN"))}});
            }
            return ChatCompletionsServer::Reply::pdfTranslations(out);
        });
        const QString in = path(QStringLiteral("in.pdf"));
        // Three pages give the lines sheet 1 to sheet 3 that the handler tells apart by their
        // endings, so the page count and the handler must change together.
        QVERIFY(TestSupport::writeFile(in, textPages(3)));
        const QString out = path(QStringLiteral("out/translated.pdf"));
        // Made absolute because the result's output path and the warning are compared with it as
        // text.
        const QString review = QFileInfo(path(QStringLiteral("out/translated_review.pdf"))).absoluteFilePath();
        const ToolRun run = translate(in, out, {QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                                                QStringLiteral("zh-CN"), QStringLiteral("--channel"), QStringLiteral("0")});
        checkShape(run);
        QVERIFY2(run.process.exitCode == 1, run.process.err.constData());
        QVERIFY(!QFile::exists(out));
        QVERIFY(QFile::exists(review));
        // The kept file must differ from the source, which shows that it holds the partial
        // translation and is not a plain copy.
        QVERIFY(TestSupport::readFile(review) != TestSupport::readFile(in));
        const QString reason = run.result.value(QStringLiteral("errorMessage")).toString();
        // One of three is 33.33 and so on. Only the whole part is fixed here, which leaves the
        // number of decimals open.
        QVERIFY2(reason.startsWith(QLatin1String("translation completeness 33.")), qPrintable(reason));
        QVERIFY(reason.endsWith(QLatin1String("% is below the publication threshold 80.0%")));
        QVERIFY(run.result.value(QStringLiteral("needsReview")).toBool());
        // This flag separates the case from a run that translated nothing: there is content, just
        // too little of it to publish.
        QVERIFY(!run.result.value(QStringLiteral("noTranslatedContent")).toBool());
        QCOMPARE(run.result.value(QStringLiteral("outputPath")).toString(), review);
        // The one review note repeats the error message word for word, so the two cannot drift
        // apart.
        QCOMPARE(run.result.value(QStringLiteral("reviewNotes")).toArray(), QJsonArray{reason});
        QVERIFY(run.result.value(QStringLiteral("warnings")).toArray().contains(
            QJsonValue(QStringLiteral("review PDF kept as ") + review)));
        QVERIFY(run.process.err.contains(reason.toUtf8()));
        QCOMPARE(QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QStringLiteral("translated_review.pdf")});
    }

    // A run stages in the private write folder under names that say whose
    // they are, and removes what runs of this host that are gone left there.
    void stagesOfDeadRunsAreSwept()
    {
        // Moves the child's cache into the test folder, so the sweep works on this test's files
        // and leaves the cache of the user running the tests alone.
        const QString cache = path(QStringLiteral("cache"));
        const QString cacheEnv = QStringLiteral("XDG_CACHE_HOME=") + cache;
        const QString in = EngineTests::fixture(QStringLiteral("english-sheet.pdf"));
        const QStringList extra{QStringLiteral("--from"), QStringLiteral("en"), QStringLiteral("--to"),
                                QStringLiteral("zh-CN"), QStringLiteral("--channel"), QStringLiteral("0")};
        // Both runs use the same cache folder. Otherwise the second would not meet the files that
        // are planted after the first.
        const auto runOnce = [&](const QString &out) {
            return TestSupport::run(EngineTests::doctool(), args(in, out, extra), {}, 300000,
                                    {kRunKeyVariable + QLatin1Char('=') + QString::fromLatin1(kKey), cacheEnv});
        };
        QCOMPARE(runOnce(path(QStringLiteral("out/first.pdf"))).exitCode, 0);
        QString folder;
        // The first run has created the folder by now. Its place under the cache is not assumed,
        // so the whole tree is searched for the name.
        for (QDirIterator it(cache, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories); it.hasNext();) {
            const QString next = it.next();
            if (QFileInfo(next).fileName() == QLatin1String("pdf-writes"))
                folder = next;
        }
        QVERIFY2(!folder.isEmpty(), "no private write folder under the cache");
        // A finished run leaves its write folder empty, so everything found there later was
        // planted by this test.
        QVERIFY(QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

        // A process that is gone, and this test, which is not.
        QProcess gone;
        gone.start(QStringLiteral("true"), {});
        QVERIFY(gone.waitForFinished(30000));
        QString host = QSysInfo::machineHostName();
        // Characters other than ASCII letters, digits and the dot become underscores, so a host
        // named pump-01.local appears as pump_01.local. This must match the names doctool expects,
        // or the planted files would not count as this host's.
        for (QChar &c : host)
            if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('.'))
                c = QLatin1Char('_');
        const QString dead = folder + QStringLiteral("/zvk-pdf-%1-%2-publish-stage-1-0.pdf").arg(host).arg(gone.processId());
        const QString alive = folder
                              + QStringLiteral("/zvk-pdf-%1-%2-publish-stage-1-0.pdf").arg(host).arg(QCoreApplication::applicationPid());
        // A process number has a meaning only on its own host, so a file that names another host
        // must stay, whatever its number.
        const QString foreign = folder + QStringLiteral("/zvk-pdf-otherhost.example-%1-publish-stage-1-0.pdf").arg(gone.processId());
        for (const QString &file : {dead, alive, foreign})
            QVERIFY(TestSupport::writeFile(file, "%PDF-1.7\n"));
        // The sweep is left to this second run, as the first was over before the files were
        // planted. The run must also succeed with them in its folder.
        QCOMPARE(runOnce(path(QStringLiteral("out/second.pdf"))).exitCode, 0);
        QVERIFY(!QFile::exists(dead));
        QVERIFY(QFile::exists(alive) && QFile::exists(foreign));
        // entryList() sorts by name unless told otherwise, so first.pdf comes before second.pdf.
        QCOMPARE(QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden),
                 (QStringList{QStringLiteral("first.pdf"), QStringLiteral("second.pdf")}));
    }
};

// The test class is defined in this source file alone, so callers get the object as a plain
// QObject, which they own.
std::unique_ptr<QObject> makePdfTranslateRunsTest()
{
    return std::make_unique<PdfTranslateRunsTest>();
}

#include "tst_PdfTranslateRuns.moc"
