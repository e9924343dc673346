/*
 * Checks how DocumentBatchPlanner turns an input folder into pairs of input and output paths,
 * using real files, links and file times. Each test function or data row starts with a fresh
 * temporary folder from init(), builds its own tree under in(), calls createPlan() and compares
 * the items, the skip counts and the two roots. Nothing is translated here: where a test needs an
 * earlier output, makeFile() writes it by hand. The factory at the end returns the test as a plain
 * QObject, so its caller does not need the class.
 */
#include "OfficeTaskTests.h"

#include "office/DocumentBatchPlanner.h"

#include "support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTest>

#include <unistd.h>

namespace {

// Creates the parent folders first, because opening a file for writing does not create them. The
// default content is one byte rather than none, since an empty output would not count as up to
// date.
bool makeFile(const QString &path, const QByteArray &bytes = "x")
{
    return QDir().mkpath(QFileInfo(path).absolutePath()) && TestSupport::writeFile(path, bytes);
}

// The file has to be open before its time can be set, and ReadWrite opens it without truncating
// it. Call this after makeFile(), because a later write would move the time back to now.
bool setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(time, QFileDevice::FileModificationTime);
}

// Keeps the order of the plan, so comparing the result checks the sorting as well as the
// selection.
QStringList relativePaths(const DocumentBatchPlan &plan)
{
    QStringList paths;
    for (const DocumentBatchItem &item : plan.items)
        paths.append(item.relativePath);
    return paths;
}

} // namespace

// Folder batches planned on real trees in a temporary folder.
class DocumentBatchPlannerTest : public QObject
{
    Q_OBJECT

private:
    // Deleting the QTemporaryDir removes the folder with its content, so cleanup() only has to
    // reset the pointer.
    std::unique_ptr<QTemporaryDir> m_dir;

    // The canonical form, as plans report the input root.
    QString root() const { return QFileInfo(m_dir->path()).canonicalFilePath(); }
    // Without an argument this gives the folder itself with no trailing slash, the form in which
    // plan.inputRoot is compared. It only builds a path; the tests create what they need.
    QString in(const QString &relative = {}) const
    {
        const QString folder = root() + QStringLiteral("/in");
        return relative.isEmpty() ? folder : folder + QLatin1Char('/') + relative;
    }

private Q_SLOTS:
    void init() { m_dir = TestSupport::makeTempDir(); }
    void cleanup() { m_dir.reset(); }

    // The decision rests on the last suffix of the file name, in any letter case. So "c.tar.pdf"
    // counts as pdf, while "old.doc" is refused although its suffix begins like docx. None of
    // these paths is created, so the answer must come from the name alone.
    void supportedDocuments_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("supported");
        QTest::newRow("docx") << QStringLiteral("/x/a.docx") << true;
        QTest::newRow("upper") << QStringLiteral("/x/A.XLSX") << true;
        QTest::newRow("pptx") << QStringLiteral("b.PpTx") << true;
        QTest::newRow("pdf") << QStringLiteral("c.tar.pdf") << true;
        QTest::newRow("doc") << QStringLiteral("old.doc") << false;
        QTest::newRow("text") << QStringLiteral("notes.txt") << false;
        // The dot belongs to the folder here; the file "readme" has no suffix.
        QTest::newRow("dotted folder") << QStringLiteral("/x.docx/readme") << false;
        QTest::newRow("bare suffix") << QStringLiteral("docx") << false;
    }

    void supportedDocuments()
    {
        QFETCH(QString, path);
        QFETCH(bool, supported);
        QCOMPARE(DocumentBatchPlanner::isSupportedDocument(path), supported);
    }

    // What the walk lists, what it skips and in which order the items come.
    void walkOfARealTree()
    {
        // The names cover a subfolder, mixed letter case for the sorting, two unsupported types, a
        // hidden file and a visible name in a hidden folder. With zh-CN as target,
        // "report_cn.docx" is exactly the output name of "report.docx", whereas "manual_de.docx"
        // has no "manual.docx" beside it.
        for (const char *name : {"a/B.docx", "a/c.pdf", "Z.xlsx", "notes.txt", "drawing.dxf", ".hidden.docx",
                                 ".private/inside.docx", "report.docx", "report_cn.docx", "manual_de.docx"})
            QVERIFY(makeFile(in(QLatin1String(name))));
        // The link targets lie outside the input folder, so a walk that entered the linked folder
        // would show up as an extra item "linkedFolder/real.docx".
        QVERIFY(makeFile(root() + QStringLiteral("/elsewhere/real.docx")));
        QVERIFY(QFile::link(root() + QStringLiteral("/elsewhere/real.docx"), in(QStringLiteral("linked.docx"))));
        QVERIFY(QFile::link(root() + QStringLiteral("/elsewhere"), in(QStringLiteral("linkedFolder"))));

        // This folder does not exist yet, so no planned document can be skipped for having a
        // current output there.
        const QString out = root() + QStringLiteral("/out");
        const DocumentBatchPlan plan =
            DocumentBatchPlanner::createPlan(in(), out, QStringLiteral("en"), QStringLiteral("zh-CN"),
                                             DocumentTranslationMode::Replace);
        QVERIFY(plan.ok);
        QCOMPARE(plan.errorMessage, QString());
        QCOMPARE(plan.inputRoot, in());
        QCOMPARE(plan.outputRoot, out);
        // Letter case ignored; the linked file listed under its own name; the
        // output of report.docx beside it skipped; a source that merely ends
        // in a language tag planned.
        QCOMPARE(relativePaths(plan),
                 (QStringList{QStringLiteral("a/B.docx"), QStringLiteral("a/c.pdf"), QStringLiteral("linked.docx"),
                              QStringLiteral("manual_de.docx"), QStringLiteral("report.docx"), QStringLiteral("Z.xlsx")}));
        // The one skipped file is report_cn.docx. Unsupported files, hidden files and the linked
        // folder are left out without being counted.
        QCOMPARE(plan.skippedExisting, 1);
        QCOMPARE(plan.skippedInsideOutput, 0);
        // Compares a whole item: the input path, the output path and the relative path. The
        // subfolder "a" is repeated below the output root, and the tag goes between base name and
        // suffix, so "a/B.docx" becomes "a/B_cn.docx".
        QCOMPARE(plan.items.at(0), (DocumentBatchItem{in(QStringLiteral("a/B.docx")), out + QStringLiteral("/a/B_cn.docx"),
                                                      QStringLiteral("a/B.docx")}));
        // The path of the link is kept and not replaced by its target in "elsewhere".
        QCOMPARE(plan.items.at(2).inputPath, in(QStringLiteral("linked.docx")));
        // The tag already in the name stays and the new one is added after it: "manual_de" becomes
        // "manual_de_cn".
        QCOMPARE(plan.items.at(3).outputPath, out + QStringLiteral("/manual_de_cn.docx"));
    }

    // Every file at or below the output folder is counted and never planned,
    // however the output folder is named.
    void outputFolderInsideInput_data()
    {
        // Apart from "nested", the rows name the same folder in/out in different ways, so
        // comparing the paths as plain text would miss some of them. In "unclean" the folder in/a
        // is never created, so the file system cannot follow that path and the ".." has to be
        // resolved in the text.
        QTest::addColumn<QString>("input");  // relative to the temporary folder
        QTest::addColumn<QString>("output"); // relative to the temporary folder
        QTest::addColumn<QString>("files");  // the folder holding the three files, relative
        QTest::newRow("plain") << "in" << "in/out" << "in/out";
        QTest::newRow("trailing slash") << "in" << "in/out/" << "in/out";
        QTest::newRow("unclean") << "in" << "in/a/../out" << "in/out";
        QTest::newRow("link to the output") << "in" << "in/outLink" << "in/out";
        QTest::newRow("input through a link") << "inLink" << "inLink/out" << "in/out";
        QTest::newRow("nested") << "in" << "in/out/deeper" << "in/out/deeper";
    }

    // Both links are made in every row, whether the row uses them or not. That also shows that
    // in/outLink, which lies inside the input, does not make the walk count the same files twice.
    void outputFolderInsideInput()
    {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, files);
        QVERIFY(makeFile(in(QStringLiteral("source.docx"))));
        for (const char *name : {"/earlier_cn.docx", "/other.docx", "/readme.txt"})
            QVERIFY(makeFile(root() + QLatin1Char('/') + files + QLatin1String(name)));
        QVERIFY(QFile::link(in(QStringLiteral("out")), in(QStringLiteral("outLink"))));
        QVERIFY(QFile::link(in(), root() + QStringLiteral("/inLink")));

        const DocumentBatchPlan plan =
            DocumentBatchPlanner::createPlan(root() + QLatin1Char('/') + input, root() + QLatin1Char('/') + output,
                                             QStringLiteral("zh-CN"));
        QVERIFY(plan.ok);
        // Also holds for the row that enters through inLink: the plan reports the resolved folder,
        // not the link.
        QCOMPARE(plan.inputRoot, in());
        // The three are the two documents and readme.txt, so below the output folder the file type
        // does not matter for the count.
        QCOMPARE(plan.skippedInsideOutput, 3);
        QCOMPARE(plan.skippedExisting, 0);
        QCOMPARE(relativePaths(plan), QStringList{QStringLiteral("source.docx")});
    }

    // An output counts as up to date when it is not empty and not older than its source.
    void upToDateOutputs()
    {
        // An hour in the past, so a file written during the test is newer than its source unless
        // its time is set back.
        const QDateTime then = QDateTime::currentDateTimeUtc().addSecs(-3600);
        for (const char *name : {"current.docx", "stale.xlsx", "empty.pptx", "missing.pdf"}) {
            QVERIFY(makeFile(in(QLatin1String(name))));
            QVERIFY(setModified(in(QLatin1String(name)), then));
        }
        const QString out = root() + QStringLiteral("/out");
        QVERIFY(makeFile(out + QStringLiteral("/current_cn.docx")));
        QVERIFY(makeFile(out + QStringLiteral("/stale_cn.xlsx")));
        QVERIFY(setModified(out + QStringLiteral("/stale_cn.xlsx"), then.addSecs(-60)));
        // Written just now and so newer than its source, but with no bytes; the file time alone
        // would let it pass.
        QVERIFY(makeFile(out + QStringLiteral("/empty_cn.pptx"), QByteArray()));
        QVERIFY(setModified(in(QStringLiteral("current.docx")), then)); // equal times count as current
        QVERIFY(setModified(out + QStringLiteral("/current_cn.docx"), then));

        DocumentBatchPlan plan = DocumentBatchPlanner::createPlan(in(), out, QStringLiteral("zh-CN"));
        QVERIFY(plan.ok);
        QCOMPARE(relativePaths(plan), (QStringList{QStringLiteral("empty.pptx"), QStringLiteral("missing.pdf"),
                                                   QStringLiteral("stale.xlsx")}));
        // Only current.docx is skipped. The stale output is 60 seconds older than its source, the
        // empty one has no content and the missing one does not exist.
        QCOMPARE(plan.skippedExisting, 1);

        // Once every output is written after its source, nothing is left.
        for (const DocumentBatchItem &item : std::as_const(plan.items))
            QVERIFY(makeFile(item.outputPath, "translated"));
        // The same call again: the three outputs just written join current_cn.docx, which makes
        // four skipped.
        plan = DocumentBatchPlanner::createPlan(in(), out, QStringLiteral("zh-CN"));
        QVERIFY(plan.ok);
        QVERIFY(plan.items.isEmpty());
        QCOMPARE(plan.skippedExisting, 4);
    }

    // The tags of output names and of the default output folder follow the mode.
    void modeNameOrders_data()
    {
        // With "en" as source and "zh-CN" as target the tags are "en" and "cn". Replace uses the
        // target tag alone, Before puts the target tag first and After puts it last.
        QTest::addColumn<DocumentTranslationMode>("mode");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("folder");
        QTest::newRow("replace") << DocumentTranslationMode::Replace << "report_cn.docx" << "in_cn";
        QTest::newRow("before") << DocumentTranslationMode::Before << "report_cn_en.docx" << "in_cn_en";
        QTest::newRow("after") << DocumentTranslationMode::After << "report_en_cn.docx" << "in_en_cn";
        // A mode value beyond the named ones is treated like Replace and does not make the plan
        // fail.
        QTest::newRow("out of range") << DocumentTranslationMode(7) << "report_cn.docx" << "in_cn";
    }

    void modeNameOrders()
    {
        QFETCH(DocumentTranslationMode, mode);
        QFETCH(QString, name);
        QFETCH(QString, folder);
        QVERIFY(makeFile(in(QStringLiteral("sub/report.docx"))));
        // An output path of blanks counts as not given, so the plan falls back to the default
        // folder beside the input. That folder must be the one defaultOutputDirectory() reports
        // for the same arguments.
        const DocumentBatchPlan plan = DocumentBatchPlanner::createPlan(in(), QStringLiteral("  "), QStringLiteral("en"),
                                                                        QStringLiteral("zh-CN"), mode);
        QVERIFY(plan.ok);
        QCOMPARE(plan.outputRoot, root() + QLatin1Char('/') + folder);
        QCOMPARE(DocumentBatchPlanner::defaultOutputDirectory(in(), QStringLiteral("en"), QStringLiteral("zh-CN"), mode),
                 plan.outputRoot);
        QCOMPARE(plan.items.size(), 1);
        QCOMPARE(plan.items.first().outputPath, plan.outputRoot + QStringLiteral("/sub/") + name);
    }

    // A readable folder without documents is a valid plan with no items, not an error. The output
    // root is still filled in, here from the target tag alone: "in" becomes "in_ja".
    void emptyFolder()
    {
        QVERIFY(QDir().mkpath(in()));
        const DocumentBatchPlan plan = DocumentBatchPlanner::createPlan(in(), QString(), QStringLiteral("ja"));
        QVERIFY(plan.ok);
        QVERIFY(plan.items.isEmpty());
        QCOMPARE(plan.skippedExisting + plan.skippedInsideOutput, 0);
        QCOMPARE(plan.outputRoot, root() + QStringLiteral("/in_ja"));
        QCOMPARE(DocumentBatchPlanner::defaultOutputDirectory(in(), QStringLiteral("ja")), plan.outputRoot);
    }

    // The value only selects the setup in the test below; each row expects the same message and
    // the same empty plan.
    void unreadableInput_data()
    {
        QTest::addColumn<QString>("what");
        QTest::newRow("missing") << "missing";
        QTest::newRow("file") << "file";
        QTest::newRow("empty") << "empty";
        QTest::newRow("no permission") << "no permission";
    }

    void unreadableInput()
    {
        QFETCH(QString, what);
        // init() does not create this folder, so for the row "missing" the path is left as it is.
        QString input = in();
        if (what == QLatin1String("file")) {
            input = in(QStringLiteral("a.docx"));
            QVERIFY(makeFile(input));
        } else if (what == QLatin1String("empty")) {
            input.clear();
        } else if (what == QLatin1String("no permission")) {
            // Permission bits do not stop root from reading, so the folder would still be listed
            // and the row could not fail as expected.
            if (::geteuid() == 0)
                QSKIP("root reads every folder");
            QVERIFY(makeFile(in(QStringLiteral("a.docx"))));
            QVERIFY(QFile::setPermissions(in(), QFileDevice::Permissions()));
        }
        const DocumentBatchPlan plan = DocumentBatchPlanner::createPlan(input, root() + QStringLiteral("/out"),
                                                                        QStringLiteral("zh-CN"));
        // Has to come before the checks, because a failing check leaves the function at once and
        // the locked folder could then not be emptied by cleanup(). In rows where the folder does
        // not exist the call fails, and its result is ignored.
        QFile::setPermissions(in(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(!plan.ok);
        QCOMPARE(plan.errorMessage, QStringLiteral("The document batch input is not a readable directory."));
        // A refused plan carries no roots, not even the output root that was passed in.
        QCOMPARE(plan.inputRoot, QString());
        QCOMPARE(plan.outputRoot, QString());
        QVERIFY(plan.items.isEmpty());
    }
};

std::unique_ptr<QObject> makeDocumentBatchPlannerTest()
{
    return std::make_unique<DocumentBatchPlannerTest>();
}

#include "tst_batch_planner.moc"
