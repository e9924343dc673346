// doctool pdf translate and pdf count, run as child processes against the
// loopback service.

#include "EngineTests.h"

#include "support/ChatCompletionsServer.h"
#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTest>

namespace {

// The tests pass this name on the command line and put the key itself into the child's
// environment.
const QString kKeyVariable = QStringLiteral("ZVK_ENGINE_TEST_KEY");

// The names of everything in a folder.
QStringList entries(const QString &folder)
{
    // Hidden entries are listed too, so a leftover file whose name starts with a dot also shows.
    // Sorting by name lets two listings be compared directly.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace

// Each test function starts doctool as a child process and judges it from outside: exit code,
// output streams, files and the number of requests that reached the server. One server lasts for
// the whole class, while init() renews its state and the temporary folder before every data row.
class PdfTranslateToolTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;
    // Null until the first init(), so path() must not be used in initTestCase(). Assigning a new
    // folder destroys the previous object.
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // usage() edits this list by position: it takes the first two elements as the command words
    // and the last one as OUT. Keep that order if the arguments change.
    QStringList translateArgs(const QString &in, const QString &out, const QStringList &extra = {}) const
    {
        return EngineTests::translateArgs(m_server.url(), kKeyVariable,
                                          QStringList{QStringLiteral("--from"), QStringLiteral("en"),
                                                      QStringLiteral("--to"), QStringLiteral("zh-CN")}
                                              + extra,
                                          in, out);
    }

    TestSupport::ProcessResult translate(const QString &in, const QString &out, const QStringList &extra = {})
    {
        return TestSupport::run(EngineTests::doctool(), translateArgs(in, out, extra), {}, 120000,
                                {kKeyVariable + QStringLiteral("=sk-tool-secret")});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_server.start());
    }

    void init()
    {
        // The tests compare requestCount() with 0, so a row must not inherit requests from the one
        // before it.
        m_server.reset();
        m_server.setHandler(&ChatCompletionsServer::pdfEcho);
        m_dir = TestSupport::makeTempDir();
    }

    void count()
    {
        const QString sheet = EngineTests::fixture(QStringLiteral("english-sheet.pdf"));
        const QString empty = EngineTests::fixture(QStringLiteral("no-pages.pdf"));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("text.pdf")), "plain text\n"));
        // The same file is given twice and must give two lines, so repeated inputs are not merged.
        const TestSupport::ProcessResult all =
            TestSupport::run(EngineTests::doctool(), {QStringLiteral("pdf"), QStringLiteral("count"), sheet, sheet});
        QCOMPARE(all.exitCode, 0);
        const QList<QJsonObject> lines = TestSupport::jsonLines(all.out);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), (QJsonObject{{QStringLiteral("path"), sheet},
                                           {QStringLiteral("ok"), true},
                                           {QStringLiteral("pages"), 2},
                                           {QStringLiteral("errorCode"), QString()},
                                           {QStringLiteral("errorMessage"), QString()}}));

        // One good file is followed by a text file, a PDF without pages and a folder. A failing
        // input must not stop the later ones: all four get a line, and the exit code becomes 1.
        const TestSupport::ProcessResult mixed = TestSupport::run(
            EngineTests::doctool(), {QStringLiteral("pdf"), QStringLiteral("count"), sheet, path(QStringLiteral("text.pdf")), empty,
                        m_dir->path()});
        QCOMPARE(mixed.exitCode, 1);
        const QList<QJsonObject> answers = TestSupport::jsonLines(mixed.out);
        QCOMPARE(answers.size(), 4);
        QStringList codes;
        for (const QJsonObject &line : answers)
            codes.append(line.value(QStringLiteral("errorCode")).toString());
        // Comparing the whole list checks the order as well: answers follow the arguments, and the
        // good file has an empty code.
        QCOMPARE(codes, (QStringList{QString(), QStringLiteral("PDF_PAGE_COUNT_OPEN_FAILED"),
                                     QStringLiteral("PDF_PAGE_COUNT_EMPTY"),
                                     QStringLiteral("PDF_PAGE_COUNT_INPUT_UNAVAILABLE")}));
        // No files at all is a usage problem with exit code 2, unlike the 1 for a file that fails.
        QCOMPARE(TestSupport::run(EngineTests::doctool(), {QStringLiteral("pdf"), QStringLiteral("count")}).exitCode, 2);
    }

    // Usage problems: exit 2, nothing sent, nothing written, the key never shown.
    void usage_data()
    {
        // The tag selects the branch in usage(). "files" is handled by the final else, so a
        // mistyped tag would also run as the row without OUT.
        QTest::addColumn<QString>("problem");
        QTest::newRow("variable missing") << "missing";
        QTest::newRow("plain http") << "http";
        QTest::newRow("channel 3") << "channel";
        QTest::newRow("no OUT") << "files";
    }

    void usage()
    {
        QFETCH(QString, problem);
        const QString in = EngineTests::fixture(QStringLiteral("english-sheet.pdf"));
        const QString out = path(QStringLiteral("out.pdf"));
        // Starts from a complete command line, and each branch spoils one thing. The http branch
        // needs the server URL in the list exactly as toString() writes it, since indexOf() would
        // otherwise give -1, an invalid index. The channel branch inserts its option after the two
        // command words.
        QStringList args = translateArgs(in, out);
        QStringList env{kKeyVariable + QStringLiteral("=sk-tool-secret")};
        if (problem == QLatin1String("missing"))
            env = {kKeyVariable};
        else if (problem == QLatin1String("http"))
            args[args.indexOf(m_server.url().toString())] = QStringLiteral("http://127.0.0.1:9/chat/completions");
        else if (problem == QLatin1String("channel"))
            args = QStringList{args.at(0), args.at(1), QStringLiteral("--channel"), QStringLiteral("3")} + args.mid(2);
        else
            args.removeLast();
        const TestSupport::ProcessResult run = TestSupport::run(EngineTests::doctool(), args, {}, 60000, env);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QVERIFY(run.err.contains("usage: doctool pdf translate"));
        QVERIFY(!run.err.contains("sk-tool-secret"));
        QCOMPARE(m_server.requestCount(), 0);
        // IN is read from the fixtures and not copied here, so the folder starts empty and any
        // entry would come from the run.
        QVERIFY(entries(m_dir->path()).isEmpty());
    }

    // The engine's own refusals: exit 1, the reason on stderr and in the
    // result, OUT and its folder as they were.
    void refusals_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("existing OUT") << "exists" << "The PDF output already exists; overwrite is disabled.";
        QTest::newRow("OUT is IN through a link") << "link"
                                                  << "The PDF output path must be different from the source file.";
        QTest::newRow("OUT is IN through dot-dot") << "dotdot"
                                                   << "The PDF output path must be different from the source file.";
    }

    void refusals()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        const QString in = path(QStringLiteral("in.pdf"));
        // Works on a copy, because two rows make OUT lead back to IN and a failed refusal could
        // overwrite the source.
        QVERIFY(QFile::copy(EngineTests::fixture(QStringLiteral("english-sheet.pdf")), in));
        const QByteArray source = TestSupport::readFile(in);
        QString out;
        if (kind == QLatin1String("exists")) {
            out = path(QStringLiteral("out.pdf"));
            QVERIFY(TestSupport::writeFile(out, "older output"));
        } else if (kind == QLatin1String("link")) {
            out = path(QStringLiteral("alias.pdf"));
            QVERIFY(QFile::link(in, out));
        } else {
            // The folder must really exist, or the file system could not resolve "sub/../in.pdf"
            // to in.pdf.
            QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("sub")));
            out = path(QStringLiteral("sub/../in.pdf"));
        }
        // Taken after the setup, so the link, the older output or "sub" counts as already there.
        const QStringList before = entries(m_dir->path());
        // The rows where OUT is IN pass --overwrite, so the refusal cannot come from the ban on
        // existing files: permission to overwrite must not extend to the source.
        const TestSupport::ProcessResult run = translate(in, out, kind == QLatin1String("exists") ? QStringList() : QStringList{QStringLiteral("--overwrite")});
        QCOMPARE(run.exitCode, 1);
        const QJsonObject result = TestSupport::lastJsonLine(run.out);
        QCOMPARE(result.value(QStringLiteral("event")).toString(), QStringLiteral("result"));
        QCOMPARE(result.value(QStringLiteral("errorMessage")).toString(), message);
        QVERIFY(run.err.contains(message.toUtf8()));
        QCOMPARE(entries(m_dir->path()), before);
        QCOMPARE(TestSupport::readFile(in), source);
        if (kind == QLatin1String("exists"))
            QCOMPARE(TestSupport::readFile(out), QByteArray("older output"));
        QCOMPARE(m_server.requestCount(), 0);
    }

    // Channel 1 of a doctool without models beside it names the folder it
    // looked for; a model folder where it was started is not taken instead.
    void channelOneWithoutModels()
    {
        // The tool is copied into app/bin so that its own location, and with it the model folder
        // it expects, lies inside the temporary folder.
        const QString bin = path(QStringLiteral("app/bin"));
        QVERIFY(QDir().mkpath(bin));
        const QString copy = QDir(bin).filePath(QStringLiteral("doctool"));
        QVERIFY(QFile::copy(EngineTests::doctool(), copy));
        QVERIFY(QFile::setPermissions(copy, QFile::permissions(EngineTests::doctool())));
        // Decoys: two model folders under the working directory, which a lookup by relative path
        // would find.
        const QString started = path(QStringLiteral("started"));
        QVERIFY(QDir().mkpath(QDir(started).filePath(QStringLiteral("pdf-ocr-models"))));
        QVERIFY(QDir().mkpath(QDir(started).filePath(QStringLiteral("tools/pdf_translate/model"))));
        const QString out = path(QStringLiteral("out/out.pdf"));

        QProcess process;
        // setProcessEnvironment() replaces the whole environment, so the key is added to a copy of
        // the current one.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(kKeyVariable, QStringLiteral("sk-tool-secret"));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(started);
        process.start(copy, translateArgs(EngineTests::fixture(QStringLiteral("english-sheet.pdf")), out,
                                          {QStringLiteral("--channel"), QStringLiteral("1")}));
        // Also false if the copy could not be started; the limit is 60 seconds.
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 1);
        const QByteArray stdoutBytes = process.readAllStandardOutput();
        const QJsonObject result = TestSupport::lastJsonLine(stdoutBytes);
        // The expected folder is a sibling of bin: from app/bin, one level up and into Resources
        // gives app/Resources/pdf-ocr-models.
        QCOMPARE(result.value(QStringLiteral("errorMessage")).toString(),
                 QStringLiteral("Source PDF OCR model directory was not found: ")
                     + QDir::cleanPath(path(QStringLiteral("app/Resources/pdf-ocr-models"))));
        // The first line already reports the two pages, so billing is announced before the missing
        // models end the run.
        const QJsonObject billing = TestSupport::jsonLines(stdoutBytes).first();
        QCOMPARE(billing.value(QStringLiteral("event")).toString(), QStringLiteral("billing"));
        QCOMPARE(billing.value(QStringLiteral("pages")).toInt(), 2);
        QVERIFY(!QFile::exists(out));
        QCOMPARE(m_server.requestCount(), 0);
    }
};

// The class is local to this source file, so callers get it as a plain QObject; Qt Test finds the
// slots through the meta-object.
std::unique_ptr<QObject> makePdfTranslateToolTest()
{
    return std::make_unique<PdfTranslateToolTest>();
}

#include "tst_PdfTranslateTool.moc"
