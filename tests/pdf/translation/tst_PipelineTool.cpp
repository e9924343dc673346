/*
 * Runs the doctool executable as a child process on small PDFs, with a local chat server standing
 * in for the translation service, and has a Python script judge the resulting file. One run yields
 * a ToolRun: events parsed from standard output, plus a result file and a request log written to
 * the temporary directory. The script then reads both files together with the input and output
 * PDFs. The server and the directory are shared by the rows and must be set up before the first
 * run.
 */
#include "PdfRequestLog.h"
#include "PipelineTests.h"

#include "support/ChatCompletionsServer.h"
#include "support/OcrModels.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace PipelineTests;

namespace {

// Reaches the tool only through its environment; the test later searches both output streams for
// this exact text.
const QByteArray kKey = "sk-pipeline-tool-4711";
const char *const kTasn1 = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";

// What one run leaves behind. The event objects stay empty if the tool printed none, and the two
// paths name files that checkOutput() hands to the script.
struct ToolRun
{
    TestSupport::ProcessResult process;
    QList<QJsonObject> progress;
    QList<QJsonObject> logs;
    QJsonObject result;
    QString resultFile;
    QString logFile;
};

// doctool pdf pipeline against the loopback service (pseudo-translations), then
// check_output.py of IN against OUT with the service's request log.
class PipelineToolTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;
    std::unique_ptr<QTemporaryDir> m_dir;

    ToolRun pipeline(const QString &in, const QString &out, const QStringList &extra)
    {
        m_server.reset();
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
        // The command line carries only the name of the environment variable that holds the key,
        // not the key itself. The options in extra go before the two positional paths.
        QStringList args{"pdf", "pipeline", "--endpoint", m_server.url().toString(), "--key-env", "ZVK_PDF_PIPELINE_KEY",
                         "--ca-file", ChatCompletionsServer::caCertificateFile()};
        args += extra;
        args << in << out;
        ToolRun run;
        run.process = TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"), args, {}, 600000,
                                       {QStringLiteral("ZVK_PDF_PIPELINE_KEY=") + QString::fromLatin1(kKey)});
        // Standard output is read as one JSON object per line. Text that does not parse becomes an
        // empty object, whose event name matches no branch, so it is dropped. If several result
        // lines appear, the last one stays.
        for (const QByteArray &line : run.process.out.split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            const QString event = object.value("event").toString();
            if (event == QLatin1String("progress"))
                run.progress << object;
            else if (event == QLatin1String("log"))
                run.logs << object;
            else if (event == QLatin1String("result"))
                run.result = object;
        }
        // The stem comes from the output name, so rows don't overwrite each other's files:
        // english-sheet-out.pdf leads to english-sheet-out.result.json and
        // english-sheet-out.log.jsonl. A run without a result event writes an empty object.
        const QString stem = QFileInfo(out).completeBaseName();
        run.resultFile = m_dir->filePath(stem + ".result.json");
        run.logFile = m_dir->filePath(stem + ".log.jsonl");
        TestSupport::writeFile(run.resultFile, QJsonDocument(run.result).toJson(QJsonDocument::Compact));
        writePdfRequestLog(m_server.requests(), run.logFile);
        return run;
    }

    TestSupport::ProcessResult checkOutput(const QString &in, const ToolRun &run, const QString &out,
                                           const QStringList &extra = {})
    {
        QStringList args{"--input", in, "--output", out, "--log", run.logFile, "--result", run.resultFile,
                         "--doctool", TestSupport::binDir() + QStringLiteral("/doctool")};
        args += extra;
        // When this variable is set and not empty, the PDF, log and result are copied to that
        // directory, and the script gets a work path there named after the output.
        const QString keep = qEnvironmentVariable("ZVK_PIPELINE_KEEP");
        if (!keep.isEmpty()) {
            args << "--tmp" << keep + QLatin1Char('/') + QFileInfo(out).completeBaseName();
            for (const QString &file : {out, run.logFile, run.resultFile}) {
                // QFile::copy() does not replace an existing file, so a copy left by an earlier
                // run has to go first.
                QFile::remove(keep + QLatin1Char('/') + QFileInfo(file).fileName());
                QFile::copy(file, keep + QLatin1Char('/') + QFileInfo(file).fileName());
            }
        }
        // Python expects the script path ahead of the script's own arguments, hence the prepend
        // after the list is complete.
        args.prepend(TestSupport::sourceDir() + QStringLiteral("/tests/pdf/translation/check_output.py"));
        return TestSupport::run(TestSupport::python(), args, {}, 600000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // If the server does not start, QVERIFY leaves the function and Qt Test runs none of the
        // test functions, so pipeline() can rely on a valid URL and directory.
        QVERIFY(m_server.start());
        m_dir = TestSupport::makeTempDir();
    }

    // The options go to doctool and the checks to the script. The --no-cjk check is requested just
    // for the row that translates out of Chinese.
    void translatesAndPassesTheOutputChecks_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("checks");
        QTest::newRow("English sheet to Chinese")
            << committedPdf("english-sheet") << QStringList{"--from", "en", "--to", "zh-CN"} << QStringList{};
        QTest::newRow("Chinese sheet to English")
            << committedPdf("chinese-sheet") << QStringList{"--from", "zh-CN", "--to", "en"} << QStringList{"--no-cjk"};
        QTest::newRow("libtasn1 manual, three pages")
            << QStringLiteral("tasn1-slice") << QStringList{"--from", "en", "--to", "zh-CN"} << QStringList{};
    }

    void translatesAndPassesTheOutputChecks()
    {
        QFETCH(QString, input);
        QFETCH(QStringList, options);
        QFETCH(QStringList, checks);
        // This row's input is a marker, not a path. Pages 5 to 7 of the installed manual are cut
        // out with qpdf, and input is redirected to that slice; without the manual only this row
        // is skipped.
        if (input == QLatin1String("tasn1-slice")) {
            if (!QFileInfo::exists(QString::fromLatin1(kTasn1)))
                QSKIP("libtasn1-doc is not installed");
            input = m_dir->filePath("tasn1-slice.pdf");
            const TestSupport::ProcessResult slice = TestSupport::run(
                "qpdf", {"--empty", "--pages", QString::fromLatin1(kTasn1), "5-7", "--", input});
            QCOMPARE(slice.exitCode, 0);
        }
        const QString out = m_dir->filePath(QFileInfo(input).completeBaseName() + "-out.pdf");
        const ToolRun run = pipeline(input, out, options);
        QVERIFY2(run.process.exitCode == 0, run.process.err.constData());
        QCOMPARE(run.result.value("ok").toBool(), true);
        // Looks at the last progress event, so a progress line printed after the complete stage
        // would fail the row.
        QCOMPARE(run.progress.constLast().value("stage").toString(), QStringLiteral("complete"));
        QVERIFY(run.result.value("translated_units").toInt() > 0);
        QVERIFY(!run.process.out.contains(kKey) && !run.process.err.contains(kKey));
        const TestSupport::ProcessResult checked = checkOutput(input, run, out, checks);
        QVERIFY2(checked.exitCode == 0, QByteArray(checked.out + checked.err).constData());
    }
};

} // namespace

std::unique_ptr<QObject> makePipelineToolTest()
{
    return std::make_unique<PipelineToolTest>();
}

#include "tst_PipelineTool.moc"
