// ".err" failure notes: path, exact bytes, replacement and a failed rewrite.

#include "BatchTests.h"

#include "batch/CadFailureArtifactWriter.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

namespace {

// Drives the static calls of CadFailureArtifactWriter and compares both the returned record and
// the bytes on disk with fixed expectations. The slots share only the temporary folder, which
// init() replaces before each one, so they can run in any order. Within a slot the order does
// matter: a note is written first, then read back, overwritten or removed. Failures are provoked
// through the file system itself, by a size limit or a file standing where a folder is needed.
class FailureNotesTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

private Q_SLOTS:
    // Qt Test calls this before every test slot. Assigning the new pointer destroys the previous
    // QTemporaryDir, so notes from one slot cannot be seen by the next.
    void init() { m_dir = TestSupport::makeTempDir(); }

    void paths()
    {
        // The folder comes from the expected output but the name from the input, extension
        // included: plan.dwg gives plan.dwg.err, not plan_cn.dxf.err.
        QCOMPARE(CadFailureArtifactWriter::artifactPath(QStringLiteral("/in/site/plan.dwg"), QStringLiteral("/out/site/plan_cn.dxf")),
                 QStringLiteral("/out/site/plan.dwg.err"));
        // An expected path of blanks counts as absent, so the note falls back to the input's
        // folder.
        QCOMPARE(CadFailureArtifactWriter::artifactPath(QStringLiteral("/in/site/plan.dwg"), QStringLiteral("   ")),
                 QStringLiteral("/in/site/plan.dwg.err"));
        QCOMPARE(CadFailureArtifactWriter::artifactPath(QStringLiteral(" "), QStringLiteral("/out/x.dxf")), QString());
        // A trailing slash leaves no file name to build on, which yields an empty path just as a
        // blank input does.
        QCOMPARE(CadFailureArtifactWriter::artifactPath(QStringLiteral("/in/site/"), QString()), QString());
    }

    void noteBytes()
    {
        const QString input = m_dir->filePath(QStringLiteral("in/site/阀门.dwg"));
        const QString expected = m_dir->filePath(QStringLiteral("out/site/阀门_cn.dxf"));
        // Preset so that the comparison after the call proves a successful write clears the
        // caller's error text.
        QString error = QStringLiteral("stale");
        // The padding around stage, code and reason must be gone from the record and from the
        // file. The slot never creates out/site, so the writer has to.
        const CadFailureArtifact note = CadFailureArtifactWriter::write(
            input, expected, QStringLiteral(" 图纸翻译 "), QStringLiteral(" CAD-T101 "), QStringLiteral(" 翻译服务超时 "), &error);
        QCOMPARE(error, QString());
        const QString notePath = m_dir->filePath(QStringLiteral("out/site/阀门.dwg.err"));
        QCOMPARE(note.artifactPath, notePath);
        QCOMPARE(note.stage, QStringLiteral("图纸翻译"));
        QCOMPARE(note.code, QStringLiteral("CAD-T101"));
        QCOMPARE(note.reason, QStringLiteral("翻译服务超时"));
        const QByteArray bytes = TestSupport::readFile(notePath);
        const QByteArray wanted = QByteArray("错误编码：CAD-T101\n输入文件：") + input.toUtf8() + "\n预期输出："
            + expected.toUtf8() + "\n错误文件：" + notePath.toUtf8()
            + "\n失败阶段：图纸翻译\n失败原因：翻译服务超时\n处理结果：未生成可用输出文件，本文件未计入成功结果。\n";
        QCOMPARE(bytes, wanted);
        QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));

        // Defaults for what was left empty; the record keeps it empty.
        const CadFailureArtifact bare = CadFailureArtifactWriter::write(input, QString(), {}, {}, {}, &error);
        QCOMPARE(bare.code, QString());
        QCOMPARE(bare.artifactPath, input + QStringLiteral(".err"));
        const QByteArray defaults = TestSupport::readFile(bare.artifactPath);
        QVERIFY(defaults.startsWith("错误编码：CAD-F101\n"));
        QVERIFY(defaults.contains("\n预期输出：\n"));
        QVERIFY(defaults.contains("\n失败阶段：图纸处理\n失败原因：未生成可用输出文件\n"));
    }

    void longReasonIsCut()
    {
        const CadFailureArtifact note = CadFailureArtifactWriter::write(
            m_dir->filePath(QStringLiteral("a.dxf")), QString(), {}, {}, QString(5000, QChar(0x9519)));
        // The cut counts UTF-16 units, not bytes: 5000 characters become 4000 plus three dots,
        // 4003 in all, though each of these characters takes three bytes in UTF-8.
        QCOMPARE(note.reason.size(), 4003);
        QVERIFY(note.reason.endsWith(QStringLiteral("...")));
        QVERIFY(TestSupport::readFile(note.artifactPath).contains(QByteArray(note.reason.toUtf8() + "\n处理结果")));
    }

    // A second note replaces the first whole; one that cannot be written
    // leaves the first as it was.
    void rewriteReplacesOrKeeps()
    {
        const QString input = m_dir->filePath(QStringLiteral("in/a.dxf"));
        const QString expected = m_dir->filePath(QStringLiteral("out/a_cn.dxf"));
        QString error;
        CadFailureArtifactWriter::write(input, expected, {}, QStringLiteral("CAD-C101"), QStringLiteral("first"), &error);
        const CadFailureArtifact second = CadFailureArtifactWriter::write(input, expected, {}, QStringLiteral("CAD-S101"),
                                                                          QStringLiteral("second"), &error);
        const QByteArray kept = TestSupport::readFile(second.artifactPath);
        QVERIFY(kept.contains("CAD-S101") && !kept.contains("first"));
        QCOMPARE(QDir(m_dir->filePath(QStringLiteral("out"))).entryList(QDir::Files), QStringList{QStringLiteral("a.dxf.err")});

        // A file-size limit below the new note makes its write fail (the
        // limit binds root too, unlike permissions).
        rlimit saved{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write return an error instead.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // Only the soft limit is lowered, so it can be raised again without privileges. The
        // 3000-character reason alone outgrows the short note kept so far.
        small.rlim_cur = rlim_t(kept.size());
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        // QVERIFY and QCOMPARE return from the slot on failure, so the result is checked only
        // after the limit and the signal handler are restored; otherwise later tests would inherit
        // both.
        CadFailureArtifactWriter::write(input, expected, {}, QStringLiteral("CAD-R101"), QString(3000, u'x'), &error);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        QVERIFY2(error.startsWith(QStringLiteral("Could not write the CAD failure artifact: ")), qPrintable(error));
        QCOMPARE(TestSupport::readFile(second.artifactPath), kept);
        QCOMPARE(QDir(m_dir->filePath(QStringLiteral("out"))).entryList(QDir::Files), QStringList{QStringLiteral("a.dxf.err")});

        QVERIFY(CadFailureArtifactWriter::remove(input, expected, &error));
        QVERIFY(!QFileInfo::exists(second.artifactPath));
        error = QStringLiteral("stale");
        // Removing a note that is already gone counts as success and also clears the error.
        QVERIFY(CadFailureArtifactWriter::remove(input, expected, &error));
        QCOMPARE(error, QString());
    }

    void unwritableFolder()
    {
        // A regular file takes the place of a parent folder, so creating file/sub fails whatever
        // the user's permissions.
        QVERIFY(BatchTestFiles::put(m_dir->filePath(QStringLiteral("file")), "x"));
        QString error;
        const CadFailureArtifact note = CadFailureArtifactWriter::write(
            m_dir->filePath(QStringLiteral("a.dxf")), m_dir->filePath(QStringLiteral("file/sub/a_cn.dxf")), {}, {}, {}, &error);
        QCOMPARE(error, QStringLiteral("Could not create the CAD failure artifact directory."));
        // The record still names the intended path although nothing was written there.
        QCOMPARE(note.artifactPath, m_dir->filePath(QStringLiteral("file/sub/a.dxf.err")));
        CadFailureArtifactWriter::write(QStringLiteral(" "), QString(), {}, {}, {}, &error);
        QCOMPARE(error, QStringLiteral("Could not determine the CAD failure artifact path."));
    }
};

} // namespace

std::unique_ptr<QObject> makeFailureNotesTest()
{
    return std::make_unique<FailureNotesTest>();
}

#include "tst_failure_notes.moc"
