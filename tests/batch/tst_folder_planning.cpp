// Input classification and CAD folder planning on real folder trees, and
// `cadtool plan-folder` run as a process.

#include "BatchTests.h"

#include "batch/BatchFilePlanner.h"
#include "batch/InputPathClassifier.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <unistd.h>

namespace {

// Creates real folder trees and checks how BatchFilePlanner turns them into input and output
// pairs, how InputPathClassifier sorts a path into a kind, and what cadtool plan-folder prints for
// a tree. A test creates its files with put, plans the "in" folder through plan(), and compares
// the result as text lines from outputs(). Everything lies below m_dir, which init replaces before
// each test, so no test sees another's files. Expected lists are in the planner's own order, and
// several cases need symbolic links and a case-sensitive file system.
class FolderPlanningTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &relative) const { return m_dir->filePath(relative); }

    // Missing parent folders are created along with the files. A failed QVERIFY here returns from
    // this helper only, so the calling test runs on although it is already marked as failed.
    void put(const QStringList &relatives)
    {
        for (const QString &relative : relatives)
            QVERIFY(BatchTestFiles::put(path(relative)));
    }

    // One line per item, in plan order, so that a comparison covers the order and the pairing as
    // well as the names.
    static QStringList outputs(const BatchFilePlan &plan)
    {
        QStringList list;
        for (const BatchFileItem &item : plan.items)
            list.append(item.relativeInputPath + QStringLiteral(" -> ") + item.outputPath);
        return list;
    }

    // Always plans "in" from auto to zh-CN. An empty output lets the planner choose its default
    // folder beside the input, such as in_cn.
    BatchFilePlan plan(const QString &output = QString(), CadWriteMode mode = CadWriteMode::Replace,
                       CadOutputFormat format = CadOutputFormat::Dxf) const
    {
        return BatchFilePlanner::createPlan(path(QStringLiteral("in")), output, QStringLiteral("auto"),
                                            QStringLiteral("zh-CN"), mode, format);
    }

private Q_SLOTS:
    // Assigning a new directory drops the previous one, so each test starts with an empty tree.
    void init() { m_dir = TestSupport::makeTempDir(); }

    // The worked example: colliding names are flagged with their suffix.
    void example()
    {
        // With DXF output, a.dxf and a.dwg would both become a_cn.dxf, so each carries its old
        // extension in its name. b.DWG has no rival in its folder and gets the plain form.
        put({QStringLiteral("in/a.dxf"), QStringLiteral("in/a.dwg"), QStringLiteral("in/sub/b.DWG")});
        const BatchFilePlan result = plan();
        QVERIFY2(result.ok, qPrintable(result.error));
        QCOMPARE(result.inputRoot, path(QStringLiteral("in")));
        QCOMPARE(result.outputRoot, path(QStringLiteral("in_cn")));
        QCOMPARE(outputs(result), QStringList({
                                      QStringLiteral("a.dwg -> ") + path(QStringLiteral("in_cn/a_dwg_cn.dxf")),
                                      QStringLiteral("a.dxf -> ") + path(QStringLiteral("in_cn/a_dxf_cn.dxf")),
                                      QStringLiteral("sub/b.DWG -> ") + path(QStringLiteral("in_cn/sub/b_cn.dxf")),
                                  }));
        QCOMPARE(result.items[0].inputPath, path(QStringLiteral("in/a.dwg")));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("in_cn")))); // planning creates nothing

        // Prepend puts the target tag before the source tag, in the folder name as in the file
        // names. The DWG format sets the extension of every output, whatever the input was.
        const BatchFilePlan bilingual = plan(QString(), CadWriteMode::Prepend, CadOutputFormat::Dwg);
        QCOMPARE(bilingual.outputRoot, path(QStringLiteral("in_cn_auto")));
        QCOMPARE(bilingual.items[2].outputPath, path(QStringLiteral("in_cn_auto/sub/b_cn_auto.dwg")));
    }

    void replanSkipsCurrentOutputs()
    {
        put({QStringLiteral("in/a.dxf"), QStringLiteral("in/b.dxf"), QStringLiteral("in/c/d.dwg")});
        const BatchFilePlan first = plan();
        QCOMPARE(first.items.size(), 3);
        // The outputs are stamped 5 seconds ahead so that they are clearly newer than the inputs
        // just written.
        for (const BatchFileItem &item : first.items)
            QVERIFY(BatchTestFiles::put(item.outputPath, "translated", QDateTime::currentDateTimeUtc().addSecs(5)));
        // At 60 seconds ahead this input is newer than its output at 5, which makes that output
        // stale.
        BatchTestFiles::put(first.items[1].inputPath, "changed", QDateTime::currentDateTimeUtc().addSecs(60));
        put({QStringLiteral("in/e.dxf")});
        const BatchFilePlan again = plan();
        // a.dxf and c/d.dwg are current and skipped. The changed b.dxf and the new e.dxf remain.
        QCOMPARE(again.skippedCompletedCount, 2);
        QCOMPARE(again.items.size(), 2);
        // A stale output is planned under its earlier name again, so a new run replaces it instead
        // of adding a second file.
        QCOMPARE(again.items[0].outputPath, first.items[1].outputPath);
        QCOMPARE(again.items[1].outputPath, path(QStringLiteral("in_cn/e_cn.dxf")));
    }

    void emptyFolderAndErrors()
    {
        QVERIFY(QDir().mkpath(path(QStringLiteral("in"))));
        // An existing folder without drawings is a valid plan with no items; only a folder that is
        // missing or unreadable is an error.
        const BatchFilePlan empty = plan();
        QVERIFY(empty.ok);
        QVERIFY(empty.items.isEmpty());
        const BatchFilePlan missing = BatchFilePlanner::createPlan(path(QStringLiteral("nothing")), QString(), QStringLiteral("ja"));
        QVERIFY(!missing.ok);
        QCOMPARE(missing.error, QStringLiteral("The batch input folder does not exist or is not readable."));
    }

    // Folders are compared as the file system compares them: on this
    // case-sensitive volume "IN" is another folder, a link to the input is
    // the input itself.
    void outputFolderComparedAsTheFileSystemDoes()
    {
        put({QStringLiteral("in/a.dxf")});
        const QString refused = QStringLiteral("The translation output folder must be different from the input folder.");
        // No "sub" folder exists here, so the path has to be cleaned as text before it is
        // compared.
        const BatchFilePlan same = plan(path(QStringLiteral("in/./sub/..")));
        QVERIFY(!same.ok);
        QCOMPARE(same.error, refused);
        // A refused plan still carries both roots, already in their cleaned form.
        QCOMPARE(same.outputRoot, same.inputRoot);

        // The text of the two paths differs, so this is only caught by resolving the link.
        QVERIFY(QFile::link(path(QStringLiteral("in")), path(QStringLiteral("alias"))));
        const BatchFilePlan viaLink = plan(path(QStringLiteral("alias")));
        QVERIFY(!viaLink.ok);
        QCOMPARE(viaLink.error, refused);

        const BatchFilePlan otherCase = plan(path(QStringLiteral("IN")));
        QVERIFY2(otherCase.ok, qPrintable(otherCase.error));
        QCOMPARE(otherCase.items.size(), 1);
        QCOMPARE(otherCase.items[0].outputPath, path(QStringLiteral("IN/a_cn.dxf")));
    }

    void outputFolderInsideTheInput()
    {
        // outside.dxf begins with the same letters as the output folder "out" but is not in it, so
        // a comparison by bare text prefix would wrongly skip it.
        put({QStringLiteral("in/a.dxf"), QStringLiteral("in/out/old_cn.dxf"), QStringLiteral("in/out/deep/x.dwg"),
             QStringLiteral("in/Out/b.dxf"), QStringLiteral("in/outside.dxf")});
        const BatchFilePlan result = plan(path(QStringLiteral("in/out")));
        QVERIFY2(result.ok, qPrintable(result.error));
        // Counts old_cn.dxf and also deep/x.dwg: everything below the output folder is left out,
        // at any depth and whatever its name.
        QCOMPARE(result.skippedInOutputCount, 2);
        // "Out" is another folder on this volume: planned.
        QCOMPARE(outputs(result), QStringList({
                                      QStringLiteral("a.dxf -> ") + path(QStringLiteral("in/out/a_cn.dxf")),
                                      QStringLiteral("Out/b.dxf -> ") + path(QStringLiteral("in/out/Out/b_cn.dxf")),
                                      QStringLiteral("outside.dxf -> ") + path(QStringLiteral("in/out/outside_cn.dxf")),
                                  }));
        // Reached through a link, the output folder is still the output folder.
        QVERIFY(QFile::link(path(QStringLiteral("in/out")), path(QStringLiteral("out-link"))));
        QCOMPARE(plan(path(QStringLiteral("out-link"))).skippedInOutputCount, 2);
    }

    void namesThatCollideInCaseOnly()
    {
        // Adding the extension does not separate these two, since DXF is written in lower case and
        // the names still match when case is ignored. The second one therefore also gets the
        // number _2.
        put({QStringLiteral("in/Part.dxf"), QStringLiteral("in/part.DXF")});
        const BatchFilePlan result = plan();
        QCOMPARE(outputs(result), QStringList({
                                      QStringLiteral("Part.dxf -> ") + path(QStringLiteral("in_cn/Part_dxf_cn.dxf")),
                                      QStringLiteral("part.DXF -> ") + path(QStringLiteral("in_cn/part_dxf_cn_2.dxf")),
                                  }));
    }

    // Earlier outputs are the names the policy gives another drawing of the
    // folder; drawings that merely end in a language tag are planned.
    void earlierOutputsOfTheFolder()
    {
        // Three names derive from plan.dxf: plan_cn.dxf, plan_en_ja.dwg and plan_cn_2.dxf. Neither
        // their extension nor their languages have to match the current run.
        put({QStringLiteral("in/plan.dxf"), QStringLiteral("in/plan_cn.dxf"), QStringLiteral("in/plan_en_ja.dwg"),
             QStringLiteral("in/plan_cn_2.dxf"), QStringLiteral("in/floor_pl.dxf"), QStringLiteral("in/valve_de.dxf"),
             QStringLiteral("in/en.dxf"), QStringLiteral("in/sub/plan_cn.dxf")});
        const BatchFilePlan result = plan();
        // The other names stay in the plan: no floor or valve drawing exists beside floor_pl and
        // valve_de, en.dxf is a tag without a stem, and sub/plan_cn.dxf has no plan drawing in its
        // own folder.
        QCOMPARE(result.skippedCompletedCount, 3);
        QStringList planned;
        for (const BatchFileItem &item : result.items)
            planned.append(item.relativeInputPath);
        QCOMPARE(planned, QStringList({QStringLiteral("en.dxf"), QStringLiteral("floor_pl.dxf"),
                                       QStringLiteral("plan.dxf"), QStringLiteral("sub/plan_cn.dxf"),
                                       QStringLiteral("valve_de.dxf")}));
    }

    void classify_data()
    {
        // The kind is compared as a plain number, so changing a value of the classifier's result
        // breaks these rows. The extension is matched without regard to case.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("kind");
        QTest::newRow("missing") << QStringList() << "none" << 0;
        QTest::newRow("dxf") << QStringList{QStringLiteral("x/a.DXF")} << "x/a.DXF" << 1;
        QTest::newRow("dwg") << QStringList{QStringLiteral("x/a.dwg")} << "x/a.dwg" << 1;
        QTest::newRow("pdf") << QStringList{QStringLiteral("x/a.Pdf")} << "x/a.Pdf" << 2;
        QTest::newRow("other file") << QStringList{QStringLiteral("x/a.txt")} << "x/a.txt" << 6;
        QTest::newRow("cad folder") << QStringList{QStringLiteral("x/a.dxf"), QStringLiteral("x/n.txt")} << "x" << 3;
        QTest::newRow("document folder") << QStringList{QStringLiteral("x/a.docx")} << "x" << 4;
        // The drawing lies three folders down and the PDF at the top, so the search has to go deep
        // and must not stop at the first match to report both.
        QTest::newRow("deep dxf, pdf on top") << QStringList{QStringLiteral("x/1/2/3/a.dxf"), QStringLiteral("x/b.pdf")} << "x" << 5;
        QTest::newRow("neither") << QStringList{QStringLiteral("x/a.txt")} << "x" << 7;
        // Hidden files and the contents of hidden folders do not count, which gives the same kind
        // as a folder with nothing usable.
        QTest::newRow("hidden drawing only") << QStringList{QStringLiteral("x/.a.dxf"), QStringLiteral("x/.h/b.dxf")} << "x" << 7;
        // A link given as the folder itself gets the same answer as a missing path, while the next
        // row accepts a file reached through that link.
        QTest::newRow("link to a folder") << QStringList{QStringLiteral("x/a.dxf")} << "link" << 0;
        QTest::newRow("link to a file") << QStringList{QStringLiteral("x/a.dxf")} << "link/a.dxf" << 1;
    }

    void classify()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, target);
        QFETCH(int, kind);
        put(files);
        // The "missing" row creates no files, so the folder is made here to give the link a real
        // target in every row.
        QDir().mkpath(path(QStringLiteral("x")));
        QVERIFY(QFile::link(path(QStringLiteral("x")), path(QStringLiteral("link"))));
        QCOMPARE(InputPathClassifier::classify(path(target)), kind);
    }

    // A tree with links (one a loop), hidden files, an unreadable folder and
    // the output folder inside it, planned by the tool as another user would
    // (root reads every folder, so the tool runs without that power).
    void planFolderTool()
    {
        // Only five of these files are to be reported: a.dxf, a_cn.dxf, notes.pdf, out/old_cn.dxf
        // and sub/e.DWG. Hidden files, the locked folder's content and the links add nothing to
        // the counts.
        put({QStringLiteral("in/a.dxf"), QStringLiteral("in/a_cn.dxf"), QStringLiteral("in/notes.pdf"),
             QStringLiteral("in/.hidden.dxf"), QStringLiteral("in/.cache/c.dxf"), QStringLiteral("in/locked/d.dxf"),
             QStringLiteral("in/out/old_cn.dxf"), QStringLiteral("in/sub/e.DWG")});
        // Points back to the root of the tree, so a scan that followed links would meet the same
        // files again and again.
        QVERIFY(QFile::link(path(QStringLiteral("in")), path(QStringLiteral("in/sub/loop"))));
        QVERIFY(QFile::link(path(QStringLiteral("in/a.dxf")), path(QStringLiteral("in/link.dxf"))));
        QVERIFY(QFile::setPermissions(path(QStringLiteral("in/locked")), QFileDevice::Permissions()));

        const QString cadtool = TestSupport::binDir() + QStringLiteral("/cadtool");
        QStringList args = {QStringLiteral("plan-folder"), QStringLiteral("--from"), QStringLiteral("auto"),
                            QStringLiteral("--to"),         QStringLiteral("zh-CN"),  QStringLiteral("--mode"),
                            QStringLiteral("append"),       path(QStringLiteral("in")), path(QStringLiteral("in/out"))};
        QString program = cadtool;
        // Root passes permission checks through two capabilities. Dropping them from the bounding
        // set keeps the tool from regaining them when it is executed, so the locked folder is
        // unreadable for it too.
        if (::geteuid() == 0) {
            program = QStringLiteral("/usr/bin/setpriv");
            args = QStringList{QStringLiteral("--bounding-set"), QStringLiteral("-dac_override,-dac_read_search"),
                               cadtool} + args;
        }
        const TestSupport::ProcessResult run = TestSupport::run(program, args);
        // Restores the owner's access before the first check on the run. A failing check returns
        // at once, and the temporary directory could then not be emptied.
        QFile::setPermissions(path(QStringLiteral("in/locked")), QFileDevice::Permissions(0x7700));
        QVERIFY2(run.exitCode == 0, run.err.constData());

        // The summary goes to the error stream and the file lines to standard output, so the two
        // are checked apart. The total is the sum of the parts: 2 + 2 + 1 = 5.
        QVERIFY2(run.err.contains("plan-folder: 5 file(s) in "), run.err.constData());
        QVERIFY2(run.err.contains(": 2 to translate, 2 skipped, 1 ignored"), run.err.constData());

        QHash<QString, QJsonObject> lines;
        for (const QByteArray &line : run.out.split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            // QJsonObject returns its keys sorted, hence the alphabetical list. Each line must
            // have all five, even when output or reason is empty.
            QCOMPARE(object.keys(), QStringList({QStringLiteral("action"), QStringLiteral("input"),
                                                 QStringLiteral("kind"), QStringLiteral("output"),
                                                 QStringLiteral("reason")}));
            // Keyed by path relative to the input. A file reported twice would overwrite its entry
            // and show up as a wrong size below.
            lines.insert(QDir(path(QStringLiteral("in"))).relativeFilePath(object.value(QStringLiteral("input")).toString()),
                         object);
        }
        QCOMPARE(lines.size(), 5);
        // An unknown file or key yields an empty value and no error, so a comparison with an empty
        // string proves something only together with the checks of that file's action.
        const auto field = [&](const char *file, const char *key) {
            return lines.value(QString::fromLatin1(file)).value(QLatin1String(key)).toVariant();
        };
        QCOMPARE(field("a.dxf", "action").toString(), QStringLiteral("translate"));
        // Append puts the source tag before the target tag, the reverse of the order that Prepend
        // gives.
        QCOMPARE(field("a.dxf", "output").toString(), path(QStringLiteral("in/out/a_auto_cn.dxf")));
        QCOMPARE(field("a.dxf", "kind").toInt(), 1);
        QCOMPARE(field("a.dxf", "reason").toString(), QString());
        QCOMPARE(field("sub/e.DWG", "output").toString(), path(QStringLiteral("in/out/sub/e_auto_cn.dxf")));
        QCOMPARE(field("a_cn.dxf", "action").toString(), QStringLiteral("skip"));
        // Only the start of the reason is compared; it names the plan counter that the file was
        // added to.
        QVERIFY(field("a_cn.dxf", "reason").toString().startsWith(QStringLiteral("skippedCompletedCount")));
        QCOMPARE(field("out/old_cn.dxf", "action").toString(), QStringLiteral("skip"));
        QVERIFY(field("out/old_cn.dxf", "reason").toString().startsWith(QStringLiteral("skippedInOutputCount")));
        QCOMPARE(field("notes.pdf", "action").toString(), QStringLiteral("ignore"));
        QCOMPARE(field("notes.pdf", "kind").toInt(), 2);
        QCOMPARE(field("notes.pdf", "output").toString(), QString());

        // An unknown mode is an error in the arguments and gives exit code 2, unlike a plan that
        // is refused, which gives 1.
        const TestSupport::ProcessResult bad = TestSupport::run(
            cadtool, {QStringLiteral("plan-folder"), QStringLiteral("--from"), QStringLiteral("auto"), QStringLiteral("--to"),
                      QStringLiteral("ja"), QStringLiteral("--mode"), QStringLiteral("sideways"), path(QStringLiteral("in")),
                      path(QStringLiteral("out"))});
        QCOMPARE(bad.exitCode, 2);
        // The mode may also be given as a number: 0 is accepted here, and the run fails only
        // because input and output are the same folder.
        const TestSupport::ProcessResult same = TestSupport::run(
            cadtool, {QStringLiteral("plan-folder"), QStringLiteral("--from"), QStringLiteral("auto"), QStringLiteral("--to"),
                      QStringLiteral("ja"), QStringLiteral("--mode"), QStringLiteral("0"), path(QStringLiteral("in")),
                      path(QStringLiteral("in"))});
        QCOMPARE(same.exitCode, 1);
        QVERIFY(same.err.contains("must be different"));

        // An empty folder: no file line, but an answer all the same.
        QVERIFY(QDir().mkpath(path(QStringLiteral("empty"))));
        // Standard output stays empty, so a caller learns from exit code 0 and the summary that
        // the folder was read and held nothing.
        const TestSupport::ProcessResult empty = TestSupport::run(
            cadtool, {QStringLiteral("plan-folder"), QStringLiteral("--from"), QStringLiteral("auto"), QStringLiteral("--to"),
                      QStringLiteral("zh-CN"), QStringLiteral("--mode"), QStringLiteral("replace"),
                      path(QStringLiteral("empty")), path(QStringLiteral("empty-out"))});
        QCOMPARE(empty.exitCode, 0);
        QCOMPARE(empty.out, QByteArray());
        QVERIFY2(empty.err.contains("plan-folder: 0 file(s) in "), empty.err.constData());
        QVERIFY2(empty.err.contains(": 0 to translate, 0 skipped, 0 ignored"), empty.err.constData());
    }
};

} // namespace

// Hands out the otherwise unreachable class as a QObject owned by the caller.
std::unique_ptr<QObject> makeFolderPlanningTest()
{
    return std::make_unique<FolderPlanningTest>();
}

#include "tst_folder_planning.moc"
