/*
 * Runs the doctool binary as a separate process on small generated PDFs and checks its exit code,
 * its JSON output and the files it leaves. Each test writes its inputs into a fresh temporary
 * directory, calls one or more `pdf` subcommands and parses what they print. The longest test
 * chains them: the mapping written by native-parts and the output of native-write are both handed
 * to verify. The others cover refused writes, a changed page size and the probe for vector edits.
 */
#include "NstreamTests.h"

#include "support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace NstreamTest;

namespace {

// Two shows in one text object, hence two parts: id 0 is "Hello" and id 1 is " world" with its
// leading space.
const std::string kHelloLine = "BT /F1 12 Tf 72 700 Td (Hello) Tj ( world) Tj ET";

// Text that is not a JSON object gives an empty object. Lookups then return defaults such as 0,
// false or "", so a check against a default does not prove that the key was there.
QJsonObject jsonLine(const QByteArray &line)
{
    return QJsonDocument::fromJson(line).object();
}

TestSupport::ProcessResult doctool(const QStringList &args)
{
    return TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"), args);
}

} // namespace

// The doctool subcommands of the native stream route, run as processes.
class DocToolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before every test function and every data row, so no files carry over
    // from one to the next.
    void init() { m_dir = TestSupport::makeTempDir(); }

    // Parts listed one per line; the mapping written beside; removal with an
    // overlay verified, merged and accepted by `pdf verify` with its targets.
    void listWriteAndVerify()
    {
        const QString in = path("in.pdf"), mapping = path("mapping.pdf"), overlay = path("overlay.pdf"),
                      out = path("out.pdf");
        QVERIFY(TestSupport::writeFile(in, toQByteArray(helveticaPage(kHelloLine))));
        // The overlay text carries replacement id 0, the same id that native-write removes below,
        // and sits where "Hello" started.
        QVERIFY(TestSupport::writeFile(overlay, toQByteArray(overlayPage(u"Hola", 72, 700, 0))));

        auto parts = doctool({"pdf", "native-parts", "--page", "1", in, "--mapping", mapping});
        QCOMPARE(parts.exitCode, 0);
        const QList<QByteArray> lines = parts.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 2);
        const QJsonObject first = jsonLine(lines[0]);
        QCOMPARE(first.value("id").toInt(), 0);
        QCOMPARE(first.value("textObject").toInt(), 0);
        // The bytes of the shown string in hexadecimal: 48 65 6c 6c 6f is "Hello".
        QCOMPARE(first.value("bytes").toString(), QStringLiteral("48656c6c6f"));
        QVERIFY(first.value("supported").toBool());
        // The advance is in units of the font size; the widths of "Hello" add up to 2278
        // thousandths, so about 2.278 is expected.
        QVERIFY(first.value("advance").toDouble() > 2);
        QCOMPARE(jsonLine(lines[1]).value("bytes").toString(), QStringLiteral("20776f726c64"));
        // Id 1 in the mapping shows that the second show was marked as well, not just the first.
        QVERIFY(pageContent(bytes(TestSupport::readFile(mapping))).find("/TelvoNativeStreamPart << /Id 1 >> BDC")
                != std::string::npos);

        auto written = doctool({"pdf", "native-write", "--page", "1", "--remove", "0", "--overlay", overlay,
                                "--verify", in, out});
        QCOMPARE(written.exitCode, 0);
        const QJsonObject result = jsonLine(written.out.trimmed());
        QCOMPARE(result.value("page").toInt(), 1);
        QCOMPARE(result.value("removed").toInt(), 1);
        // The reported byte count has to match the file on disk.
        QCOMPARE(qint64(result.value("bytes").toDouble()), QFileInfo(out).size());
        // An independent reader checks the result: the overlay's word is there, the second part
        // survived and the removed one is gone.
        const QByteArray text = runTool(QStringLiteral("pdftotext"), {"-raw", out, "-"});
        QVERIFY(text.contains("Hola"));
        QVERIFY(text.contains("world"));
        QVERIFY(!text.contains("Hello"));

        // Naming id 0 as a target tells verify that this part was meant to change, so the missing
        // "Hello" is accepted.
        auto verified = doctool({"pdf", "verify", "--targets", "0", mapping, out});
        QCOMPARE(verified.exitCode, 0);
        QCOMPARE(jsonLine(verified.out.trimmed()), (QJsonObject{{"ok", true}, {"error", ""}}));
        // Without the target the removed word counts as lost.
        auto refused = doctool({"pdf", "verify", mapping, out});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY(!jsonLine(refused.out.trimmed()).value("ok").toBool());
        QVERIFY(!jsonLine(refused.out.trimmed()).value("error").toString().isEmpty());
    }

    // Every failure exits 1 with the fixed message and leaves OUT as it was.
    void writeFailuresKeepOut_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");
        const QString line = QString::fromStdString(kHelloLine);
        // The line has only ids 0 and 1, so 7 names no part.
        QTest::newRow("unknown part") << line << QStringList{"--page", "1", "--remove", "7"}
                                      << "native stream replacement could not be written safely";
        // The tool counts pages from 1 and the file has one page, so 2 is outside. The refusal
        // comes with the message for page structure, not the one for writing.
        QTest::newRow("no such page") << line << QStringList{"--page", "2", "--remove", "0"}
                                      << "native stream page structure is not supported";
        QTest::newRow("no text") << "0 0 m 100 100 l S" << QStringList{"--page", "1", "--remove", "0"}
                                 << "native stream page structure is not supported";
    }
    void writeFailuresKeepOut()
    {
        QFETCH(QString, content);
        QFETCH(QStringList, options);
        QFETCH(QString, message);
        const QString in = path("in.pdf"), out = path("out.pdf");
        QVERIFY(TestSupport::writeFile(in, toQByteArray(helveticaPage(content.toStdString()))));
        // OUT exists beforehand with known content, so the comparison below notices both an
        // overwritten and a deleted file.
        QVERIFY(TestSupport::writeFile(out, "kept"));
        auto result = doctool(QStringList{"pdf", "native-write"} + options + QStringList{in, out});
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
        QCOMPARE(TestSupport::readFile(out), QByteArray("kept"));
        // The two files are in.pdf and out.pdf.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files).size(), 2); // no temporary left behind
    }

    void verifyRefusesGeometry()
    {
        const QString source = path("source.pdf"), candidate = path("candidate.pdf");
        QVERIFY(TestSupport::writeFile(source, toQByteArray(helveticaPage(kHelloLine))));
        // Same content on a page 0.02 wider, so only the geometry can cause the refusal. The
        // answer still arrives as JSON on standard output, along with exit code 1.
        QVERIFY(TestSupport::writeFile(candidate, toQByteArray(helveticaPage(kHelloLine, 595.02))));
        auto result = doctool({"pdf", "verify", source, candidate});
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(jsonLine(result.out.trimmed()),
                 (QJsonObject{{"ok", false}, {"error", "native stream page geometry changed"}}));
    }

    void probe_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("stable");
        QTest::addColumn<QString>("error");
        QTest::newRow("default") << QStringList{} << 0 << true << "";
        QTest::newRow("page and scale") << QStringList{"--page", "1", "--scale", "1"} << 0 << true << "";
        QTest::newRow("zero scale") << QStringList{"--scale", "0"} << 1 << false
                                    << "invalid PDF page or scale for vector edit safety probe";
        QTest::newRow("no such page") << QStringList{"--page", "3"} << 1 << false
                                      << "invalid PDF page or scale for vector edit safety probe";
    }
    void probe()
    {
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(bool, stable);
        QFETCH(QString, error);
        const QString in = path("in.pdf");
        // A grey rectangle beside the text gives the page vector graphics as well as something to
        // count as text.
        QVERIFY(TestSupport::writeFile(in, toQByteArray(helveticaPage("0.5 g 50 50 200 100 re f 0 g " + kHelloLine))));
        auto result = doctool(QStringList{"pdf", "probe"} + options + QStringList{in});
        QCOMPARE(result.exitCode, exitCode);
        const QJsonObject json = jsonLine(result.out.trimmed());
        // One column serves several fields: a refused probe measures nothing, so `stable`,
        // `measured` and `hadText` are all false and no pixels are compared.
        QCOMPARE(json.value("stable").toBool(), stable);
        QCOMPARE(json.value("measured").toBool(), stable);
        QCOMPARE(json.value("hadText").toBool(), stable);
        QCOMPARE(json.value("error").toString(), error);
        QCOMPARE(json.value("changedPixelRatio").toDouble(), 0.0);
        QCOMPARE(json.value("comparedPixels").toDouble() > 0, stable);
        QVERIFY(json.contains("meanChannelError"));
    }

private:
    QString path(const char *name) const { return m_dir->filePath(QString::fromLatin1(name)); }
    // Set by init(); path() must not be called before that.
    std::unique_ptr<QTemporaryDir> m_dir;
};

std::unique_ptr<QObject> makeDocToolTest()
{
    return std::make_unique<DocToolTest>();
}

#include "tst_DocTool.moc"
