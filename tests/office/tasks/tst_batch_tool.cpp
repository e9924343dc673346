/*
 * Runs `doctool office batch` as a child process and checks its JSON lines, its exit code and the
 * files it writes. One local server answers for the whole class, while init() builds a new input
 * tree for each test. batch() adds the common arguments through batchArgs(), and the tests then
 * parse standard output: the plan line first, then lines that are matched to tasks by their
 * taskId. The exit codes checked are 0 for success, 1 for a failed task or an unreadable input,
 * and 2 for bad arguments.
 */
#include "OfficeTaskTests.h"

#include "../run/OfficeRunSupport.h"

#include "translation/resources/TranslationCache.h"

#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTest>

namespace {

// The error a PDF task must not end with here: it would mean that the task was refused before the
// PDF itself was looked at.
const QString kLeaseRefused = QStringLiteral("PDF translation requires a valid account DeepSeek credential lease.");

// Reuses the arguments of the single-file command, with empty strings in place of its two files.
// This relies on the subcommand standing at index 1 and the two files standing last, so a change
// of that order in translateArgs() breaks every batch test.
QStringList batchArgs(const ChatCompletionsServer &server, const QStringList &extra)
{
    QStringList args = OfficeRun::translateArgs(server, extra, QString(), QString());
    args[1] = QStringLiteral("batch");
    args.removeLast(); // the two files of `office translate`
    args.removeLast();
    return args;
}

// The lines of one task, in order.
QList<QJsonObject> linesOf(const QList<QJsonObject> &lines, const QString &taskId)
{
    QList<QJsonObject> found;
    for (const QJsonObject &line : lines) {
        // A line without a taskId, such as the plan line, yields an empty string here and so
        // matches no real task.
        if (line.value(QStringLiteral("taskId")).toString() == taskId)
            found.append(line);
    }
    return found;
}

} // namespace

// `doctool office batch` as a process against the loopback service.
class OfficeBatchToolTest : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests of the class, so its request count keeps growing and is only useful as a
    // difference.
    ChatCompletionsServer m_server;
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Waits for the process and returns its exit code with both output streams. The paths in
    // `extra` come last: the input folder and, if wanted, the output folder.
    TestSupport::ProcessResult batch(const QStringList &extra)
    {
        return TestSupport::run(OfficeRun::doctool(), batchArgs(m_server, extra), {}, 180000,
                                OfficeRun::keyEnvironment());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        m_server.setHandler(&OfficeRun::pseudoReply);
    }

    // Three documents and one text file that no plan may list. The capital in "Slides.pptx" is
    // deliberate: it sorts after "report.docx" only if letter case is ignored.
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        QVERIFY(QDir().mkpath(path(QStringLiteral("in/sub"))));
        QVERIFY(QFile::copy(OfficeRun::dataDir() + QStringLiteral("/report.docx"), path(QStringLiteral("in/report.docx"))));
        QVERIFY(QFile::copy(OfficeRun::dataDir() + QStringLiteral("/slides.pptx"), path(QStringLiteral("in/Slides.pptx"))));
        QVERIFY(QFile::copy(OfficeRun::dataDir() + QStringLiteral("/shared.xlsx"),
                            path(QStringLiteral("in/sub/shared.xlsx"))));
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("in/notes.txt")), "not a document\n"));
    }

    void cleanup() { m_dir.reset(); }

    // The plan line, then each task's lines from submitted to its one end
    // line; every output written; exit 0.
    void translatesAFolder()
    {
        const QString cache = path(QStringLiteral("cache.sqlite"));
        const TestSupport::ProcessResult run =
            batch({QStringLiteral("--jobs"), QStringLiteral("2"), QStringLiteral("--cache"), cache,
                   path(QStringLiteral("in")), path(QStringLiteral("out"))});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(!OfficeRun::printsKey(run));
        const QList<QJsonObject> lines = TestSupport::jsonLines(run.out);
        QVERIFY(!lines.isEmpty());

        // The plan has to come before any task line, so the first line is taken without searching
        // for it.
        const QJsonObject plan = lines.first();
        QCOMPARE(plan.value(QStringLiteral("event")).toString(), QStringLiteral("plan"));
        QVERIFY(plan.value(QStringLiteral("ok")).toBool());
        QCOMPARE(plan.value(QStringLiteral("outputRoot")).toString(), path(QStringLiteral("out")));
        QCOMPARE(plan.value(QStringLiteral("skippedExisting")).toInt(), 0);
        QCOMPARE(plan.value(QStringLiteral("skippedInsideOutput")).toInt(), 0);
        QStringList relative;
        for (const QJsonValue &item : plan.value(QStringLiteral("items")).toArray())
            relative.append(item.toObject().value(QStringLiteral("relativePath")).toString());
        // The text file is missing from the list, and "report" stands before "Slides" because
        // letter case is ignored.
        QCOMPARE(relative, (QStringList{QStringLiteral("report.docx"), QStringLiteral("Slides.pptx"),
                                        QStringLiteral("sub/shared.xlsx")}));

        // The tool chooses the task ids, so they are collected from the submitted lines. With two
        // jobs the lines of different tasks may be mixed, which is why each task is checked
        // through linesOf().
        QStringList ids;
        for (const QJsonObject &line : lines) {
            if (line.value(QStringLiteral("event")).toString() == QLatin1String("submitted"))
                ids.append(line.value(QStringLiteral("taskId")).toString());
        }
        QCOMPARE(ids.size(), 3);
        QStringList outputs;
        for (const QString &id : std::as_const(ids)) {
            const QList<QJsonObject> own = linesOf(lines, id);
            QCOMPARE(own.first().value(QStringLiteral("event")).toString(), QStringLiteral("submitted"));
            const QJsonObject end = own.last();
            QCOMPARE(end.value(QStringLiteral("event")).toString(), QStringLiteral("completed"));
            const QJsonObject result = end.value(QStringLiteral("result")).toObject();
            QCOMPARE(result.value(QStringLiteral("taskId")).toString(), id);
            QVERIFY(result.value(QStringLiteral("success")).toBool());
            QVERIFY(result.value(QStringLiteral("textUnits")).toInt() > 0);
            outputs.append(result.value(QStringLiteral("outputPath")).toString());
            QVERIFY(QFileInfo(outputs.last()).size() > 0);
            // Leaves out the first and the last line: of five lines, mid(1, 3) gives the middle
            // three. As only progress and log are allowed there, a second end line for the same
            // task would be caught.
            for (const QJsonObject &line : own.mid(1, own.size() - 2)) {
                const QString event = line.value(QStringLiteral("event")).toString();
                QVERIFY2(event == QLatin1String("progress") || event == QLatin1String("log"), qPrintable(event));
            }
        }
        // This sort does respect letter case, so "Slides_cn.pptx" comes before "report_cn.docx",
        // unlike in the plan above.
        outputs.sort();
        QCOMPARE(outputs, (QStringList{path(QStringLiteral("out/Slides_cn.pptx")), path(QStringLiteral("out/report_cn.docx")),
                                       path(QStringLiteral("out/sub/shared_cn.xlsx"))}));

        // Each file's budget is stored under "doctool:" and its relative path.
        TranslationCache stored(cache);
        // The process has ended by now, so what is read here must have been written to the cache
        // file and not just held in memory.
        AiBudgetUsageSummary usage;
        QVERIFY(stored.loadBudgetUsage(QStringLiteral("doctool:sub/shared.xlsx"), &usage));
        QCOMPARE(usage.operationId, QStringLiteral("doctool:sub/shared.xlsx"));

        // A second run finds every output up to date.
        const TestSupport::ProcessResult again =
            batch({path(QStringLiteral("in")), path(QStringLiteral("out"))});
        // This run names no cache file, so the outputs on disk alone decide. With nothing to do,
        // the plan line is the only line and the exit code is still 0.
        QCOMPARE(again.exitCode, 0);
        const QList<QJsonObject> second = TestSupport::jsonLines(again.out);
        QCOMPARE(second.size(), 1);
        QCOMPARE(second.first().value(QStringLiteral("skippedExisting")).toInt(), 3);
    }

    // A PDF task carries the endpoint and key as its lease; a task that fails
    // makes the exit status 1.
    void failedTaskExitsOne()
    {
        // A fourth input with a supported suffix but unusable content: it is planned and submitted
        // like the others and fails only as a task.
        QVERIFY(TestSupport::writeFile(path(QStringLiteral("in/broken.pdf")), "not a PDF"));
        const TestSupport::ProcessResult run =
            batch({QStringLiteral("--mode"), QStringLiteral("after"), path(QStringLiteral("in"))});
        QCOMPARE(run.exitCode, 1);
        const QList<QJsonObject> lines = TestSupport::jsonLines(run.out);
        // No output folder was given, so the default beside the input is used. The mode "after"
        // puts the target tag last, giving "in_en_cn".
        QCOMPARE(lines.first().value(QStringLiteral("outputRoot")).toString(), path(QStringLiteral("in_en_cn")));
        QStringList events;
        for (const QJsonObject &line : lines) {
            const QString event = line.value(QStringLiteral("event")).toString();
            if (event == QLatin1String("failed")) {
                const QString error = line.value(QStringLiteral("errorMessage")).toString();
                QVERIFY(!error.isEmpty());
                // The failure has to come from the broken content, which shows that the lease was
                // accepted.
                QVERIFY2(error != kLeaseRefused, qPrintable(error));
            }
            if (event == QLatin1String("completed") || event == QLatin1String("failed"))
                events.append(event);
        }
        // Tasks may end in any order, so the events are sorted before the comparison.
        events.sort();
        QCOMPARE(events, (QStringList{QStringLiteral("completed"), QStringLiteral("completed"),
                                      QStringLiteral("completed"), QStringLiteral("failed")}));
        // The other three documents are still written when one task fails.
        QVERIFY(QFileInfo::exists(path(QStringLiteral("in_en_cn/report_en_cn.docx"))));
    }

    // Covers the runs that translate nothing: a plan on request, an input that cannot be read and
    // arguments the tool rejects.
    void planOnlyAndRefusals()
    {
        // Taken beforehand because the server has already counted the requests of earlier tests.
        const int requests = m_server.requestCount();
        // Called without batchArgs(), so the tool gets neither the server's address nor a key:
        // planning has to work without them.
        const TestSupport::ProcessResult plan =
            TestSupport::run(OfficeRun::doctool(),
                             {QStringLiteral("office"), QStringLiteral("batch"), QStringLiteral("--from"),
                              QStringLiteral("en"), QStringLiteral("--to"), QStringLiteral("zh-CN"),
                              QStringLiteral("--plan-only"), path(QStringLiteral("in"))});
        QCOMPARE(plan.exitCode, 0);
        const QList<QJsonObject> lines = TestSupport::jsonLines(plan.out);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.first().value(QStringLiteral("items")).toArray().size(), 3);
        QCOMPARE(m_server.requestCount(), requests);

        const TestSupport::ProcessResult missing = batch({path(QStringLiteral("nowhere"))});
        QCOMPARE(missing.exitCode, 1);
        const QJsonObject refused = TestSupport::lastJsonLine(missing.out);
        // The default of true makes the check fail if the field is absent, so a missing "ok"
        // cannot pass for a refusal.
        QCOMPARE(refused.value(QStringLiteral("ok")).toBool(true), false);
        QCOMPARE(refused.value(QStringLiteral("errorMessage")).toString(),
                 QStringLiteral("The document batch input is not a readable directory."));

        // A job count below one, an unknown mode and a third path. These give 2 and not 1, so a
        // caller can tell a wrong command line from work that failed.
        for (const QStringList &bad : {QStringList{QStringLiteral("--jobs"), QStringLiteral("0"), path(QStringLiteral("in"))},
                                       QStringList{QStringLiteral("--mode"), QStringLiteral("sideways"), path(QStringLiteral("in"))},
                                       QStringList{path(QStringLiteral("in")), path(QStringLiteral("a")), path(QStringLiteral("b"))}})
            QCOMPARE(batch(bad).exitCode, 2);
    }
};

std::unique_ptr<QObject> makeOfficeBatchToolTest()
{
    return std::make_unique<OfficeBatchToolTest>();
}

#include "tst_batch_tool.moc"
