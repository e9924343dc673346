/*
 * Pins down the exact texts behind the page's two fingerprints and checks how a stored run is
 * restored from them. The input fingerprint is a SHA-1 over fields joined by '|', the
 * configuration fingerprint a SHA-256 over compact JSON. The tests build these texts by hand, so a
 * changed field, order or separator fails here; such a change would also stop a stored fingerprint
 * from matching the page's new one. The restore tests then feed a payload and fingerprint to a
 * fresh page and look at which controls, paths and run state it took over.
 */
#include "DocumentPageProbe.h"
#include "DocumentPageTests.h"

#include "batch/BatchCheckpointTypes.h"
#include "office/DocumentBatchPlanner.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Creates missing parent folders first. With the default content the file is one byte long.
bool touchFile(const QString &path, const QByteArray &bytes = QByteArrayLiteral("x"))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    return TestSupport::writeFile(path, bytes);
}

QString sha1(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex());
}

QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Milliseconds since the epoch, the unit the fingerprint texts use for file times.
qint64 mtime(const QString &path)
{
    return QFileInfo(path).lastModified().toMSecsSinceEpoch();
}

void setModified(const QString &path, qint64 ms)
{
    QFile file(path);
    // ReadWrite opens the file without truncating it, so its size stays the same and only the time
    // changes. A failing QVERIFY leaves just this helper, and the calling test goes on.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::fromMSecsSinceEpoch(ms), QFileDevice::FileModificationTime));
}

// The page's options as the tests set them.
void configure(DocumentPageProbe &probe)
{
    QVERIFY(selectComboData(probe.source(), QStringLiteral("en")));
    QVERIFY(selectComboData(probe.target(), QStringLiteral("ja")));
    // folderFingerprint() pairs this 2 with DocumentTranslationMode::After when it makes its own
    // plan.
    QVERIFY(selectComboData(probe.writeMode(), 2));
    probe.font()->setCurrentFont(QFont(QStringLiteral("DejaVu Sans")));
    // Set after the languages and the mode, so the value ends at 90 whatever those changes did to
    // it.
    probe.fontScale()->setValue(90);
    QVERIFY(selectComboData(probe.pdfChannel(), 1));
}

} // namespace

class CheckpointIdentityTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so nothing an earlier page
    // saved can preset the next one.
    void init() { clearPageSettings(); }

    void singleFileFingerprint()
    {
        QTemporaryDir dir;
        const QString input = dir.filePath("report.docx");
        QVERIFY(touchFile(input, "twelve bytes"));
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        configure(probe);
        const QString output = dir.filePath("out/report_ja.docx");
        // Starts as true, so the later check proves that the call itself writes false.
        bool pdf = true;
        // The 12 is the size of the content written above. Both paths are in the text as given,
        // and the last five fields are the values configure() set.
        const QString text = QStringList{"DOC-FILE", input, output, "12", QString::number(mtime(input)), "en", "ja", "2",
                                         "DejaVu Sans", "90", "1"}
                                 .join('|');
        QCOMPARE(page.inputFingerprint(input, output, &pdf), sha1(text));
        QVERIFY(!pdf);
        // A new output name is a new job.
        QVERIFY(page.inputFingerprint(input, dir.filePath("other.docx")) != sha1(text));
        // The processing mode is not part of it.
        probe.processingMode()->setCurrentIndex(2);
        QCOMPARE(page.inputFingerprint(input, output), sha1(text));
        // Nothing to translate.
        QVERIFY(page.inputFingerprint(dir.filePath("missing.docx"), output, &pdf).isEmpty());
        QVERIFY(!pdf);

        // The upper-case suffix checks that a PDF is recognised whatever the case of its
        // extension.
        const QString pdfInput = dir.filePath("plan.PDF");
        QVERIFY(touchFile(pdfInput));
        QVERIFY(!page.inputFingerprint(pdfInput, dir.filePath("plan_ja.PDF"), &pdf).isEmpty());
        QVERIFY(pdf);
    }

    void folderFingerprint()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath("docs");
        QVERIFY(touchFile(root + "/b.docx", "bb"));
        QVERIFY(touchFile(root + "/sub/a.pdf", "a"));
        QVERIFY(touchFile(root + "/ignored.txt"));
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        configure(probe);
        const QString output = dir.filePath("out");
        // The same planner arguments give the expected items and their order. Three files exist,
        // but the .txt is not planned, which leaves two.
        const DocumentBatchPlan plan =
            DocumentBatchPlanner::createPlan(root, output, "en", "ja", DocumentTranslationMode::After);
        QCOMPARE(plan.items.size(), 2);
        // One line per planned file: path, size and time. For b.docx, which holds "bb", that is
        // its path, then 2, then its milliseconds.
        QStringList lines;
        for (const DocumentBatchItem &item : plan.items)
            lines << QStringList{item.inputPath, QString::number(QFileInfo(item.inputPath).size()),
                                 QString::number(mtime(item.inputPath))}
                         .join('|');
        // The first "2" stands where the single-file text has the write mode; the second, which
        // has no counterpart there, equals the two planned items. The file lines form the last
        // field, separated by line breaks.
        const QString text = QStringList{"DOC-FOLDER", plan.inputRoot, plan.outputRoot, "en", "ja", "2", "DejaVu Sans",
                                         "2", QString::number(plan.skippedExisting), "90", "1", lines.join('\n')}
                                 .join('|');
        bool pdf = false;
        const QString first = page.inputFingerprint(root, output, &pdf);
        QCOMPARE(first, sha1(text));
        // One PDF among the planned files is enough, even in a subfolder.
        QVERIFY(pdf);

        // Each of these is a new job.
        setModified(root + "/b.docx", mtime(root + "/b.docx") + 5000);
        const QString touched = page.inputFingerprint(root, output);
        QVERIFY(touched != first);
        QVERIFY(touchFile(root + "/c.xlsx"));
        const QString added = page.inputFingerprint(root, output);
        QVERIFY(added != touched);
        QVERIFY(QFile::remove(root + "/c.xlsx"));
        // Removing the extra file brings back the earlier value: the fingerprint depends on what
        // the folder holds now, not on what happened to it.
        QCOMPARE(page.inputFingerprint(root, output), touched);
        QVERIFY(page.inputFingerprint(root, dir.filePath("out2")) != touched);
        probe.fontScale()->setValue(91);
        QVERIFY(page.inputFingerprint(root, output) != touched);

        // A folder with nothing to plan.
        QVERIFY(QDir().mkpath(dir.filePath("empty")));
        // The flag is still true from the first call, so this also checks that an empty result
        // resets it.
        QVERIFY(page.inputFingerprint(dir.filePath("empty"), output, &pdf).isEmpty());
        QVERIFY(!pdf);
    }

    void configurationFingerprint()
    {
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        configure(probe);
        // QJsonObject keeps its keys sorted, so the text is alphabetical whatever the order of
        // insertion. It holds no path, so one configuration has the same fingerprint for any
        // folder.
        const QByteArray json = R"({"mode":2,"pdfTranslationChannel":1,"presentationFontScalePercent":90,"schema":4,)"
                                R"("sourceLanguage":"en","strictConsistency":true,"targetFont":"DejaVu Sans",)"
                                R"("targetLanguage":"ja","translateSheetNames":true,"westernizeChineseNumbering":true})";
        QCOMPARE(page.batchConfigFingerprint(), sha256(json));
        probe.processingMode()->setCurrentIndex(0);
        QCOMPARE(page.batchConfigFingerprint(), sha256(json));
        page.setTranslateFileNames(true);
        // The key is present only when the option is on, so the text without it stays as it was.
        // It sorts between "targetLanguage" and "translateSheetNames".
        QByteArray withNames = json;
        withNames.replace(R"("targetLanguage":"ja",)", R"("targetLanguage":"ja","translateFileNames":true,)");
        QCOMPARE(page.batchConfigFingerprint(), sha256(withNames));

        // The payload is readable because a restore has to set the controls from it; the hash can
        // only be compared. It has its own schema number and leaves out the three fixed flags of
        // the configuration text.
        QCOMPARE(page.recoveryPayload(),
                 QStringLiteral(R"({"mode":2,"pdfTranslationChannel":1,"presentationFontScalePercent":90,"schema":2,)"
                                R"("sourceLanguage":"en","targetFont":"DejaVu Sans","targetLanguage":"ja",)"
                                R"("translateFileNames":true})"));
    }

    void restoreStartsTheRun()
    {
        QTemporaryDir dir;
        QVERIFY(touchFile(dir.filePath("docs/a.docx")));
        BatchRecoveryRun run;
        {
            // The first page is gone before the settings are cleared, so the second can learn the
            // options only from `run`.
            DocumentTranslationPage original;
            DocumentPageProbe probe(original);
            QVERIFY(selectComboData(probe.source(), QStringLiteral("zh-Hans")));
            QVERIFY(selectComboData(probe.target(), QStringLiteral("en")));
            QVERIFY(selectComboData(probe.writeMode(), 1));
            probe.font()->setCurrentFont(QFont(QStringLiteral("DejaVu Sans")));
            probe.fontScale()->setValue(120); // not the rule's 68
            original.setTranslateFileNames(true);
            run.batchId = "batch-1";
            run.sourceRoot = dir.filePath("docs");
            run.outputRoot = dir.filePath("chosen-out");
            // Taken after all options are set. A restore succeeds only if the new page arrives at
            // this same value.
            run.configFingerprint = original.batchConfigFingerprint();
            run.resumePayload = original.recoveryPayload();
        }
        clearPageSettings();
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QVERIFY(page.restoreRecoveryRun(run));
        QCOMPARE(probe.source()->currentData().toString(), QStringLiteral("zh-Hans"));
        QCOMPARE(probe.writeMode()->currentData().toInt(), 1);
        QCOMPARE(probe.fontScale()->value(), 120);
        QVERIFY(probe.fileNames()->isChecked());
        QCOMPARE(probe.input()->text(), run.sourceRoot);
        QCOMPARE(probe.output()->text(), run.outputRoot);
        // The restored output path counts as chosen, not as one the page derived itself.
        QVERIFY(!probe.automaticOutputPath());
        QCOMPARE(probe.activeBatchId(), QStringLiteral("batch-1"));
        QVERIFY(probe.resumeRequested());
        QVERIFY(page.folderInputMode());

        // The start runs on the next turn of the loop; without a scheduler it
        // says so.
        UiTest::ModalAnswerer answerer;
        answerer.answer(QStringLiteral("OK"));
        QVERIFY(QTest::qWaitFor([&] { return answerer.records().size() == 1; }, TestSupport::kEventWaitMs));
        QCOMPARE(answerer.records().first().title, QStringLiteral("未就绪"));
        QCOMPARE(answerer.records().first().text, QStringLiteral("文档调度器未配置。"));
    }

    void restoreRefused_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<bool>("fingerprintFromPayload");
        // Shows how far the restore got: "en" means the payload was turned down before its source
        // language was set, "ja" that a later field failed. Controls already set are not rolled
        // back.
        QTest::addColumn<QString>("expectSource"); // after the refusal
        QTest::addColumn<int>("expectChannel");
        // Set only for the row that passes the payload's fields and fails at the fingerprint; the
        // paths are filled in before that comparison.
        QTest::addColumn<bool>("restoredInput");
        QTest::newRow("empty payload") << "" << false << "en" << 2 << false;
        QTest::newRow("not json") << "{mode" << false << "en" << 2 << false;
        QTest::newRow("array") << "[]" << false << "en" << 2 << false;
        QTest::newRow("unknown source")
            << R"({"sourceLanguage":"xx","targetLanguage":"ja","mode":0})" << false << "en" << 2 << false;
        QTest::newRow("unknown mode")
            << R"({"sourceLanguage":"ja","targetLanguage":"en","mode":5})" << false << "ja" << 2 << false;
        QTest::newRow("unknown channel")
            << R"({"sourceLanguage":"ja","targetLanguage":"en","pdfTranslationChannel":9})" << false << "ja" << 2
            << false;
        // Arial is substituted by another family on a machine without it.
        QTest::newRow("font the combo cannot select")
            << R"({"sourceLanguage":"ja","targetLanguage":"en","targetFont":"Arial"})" << true << "ja" << 2 << true;
    }
    void restoreRefused()
    {
        QFETCH(QString, payload);
        QFETCH(bool, fingerprintFromPayload);
        QFETCH(QString, expectSource);
        QFETCH(int, expectChannel);
        QFETCH(bool, restoredInput);
        // With the family installed the fingerprints could match and the restore would succeed, so
        // there would be no refusal to test.
        if (fingerprintFromPayload && QFontDatabase::families().contains(QStringLiteral("Arial")))
            QSKIP("Arial is installed here");
        QTemporaryDir dir;
        QVERIFY(touchFile(dir.filePath("a.docx")));
        BatchRecoveryRun run;
        run.batchId = "batch-2";
        run.sourceRoot = dir.filePath("a.docx");
        run.outputRoot = dir.filePath("a_en.docx");
        run.resumePayload = payload;
        if (fingerprintFromPayload) {
            // What a machine that has the family would have stored.
            QJsonObject object{{"mode", 0},           {"pdfTranslationChannel", 2},
                               {"presentationFontScalePercent", 100},
                               {"schema", 4},         {"sourceLanguage", "ja"},
                               {"strictConsistency", true},
                               {"targetFont", "Arial"},
                               {"targetLanguage", "en"},
                               {"translateSheetNames", true},
                               {"westernizeChineseNumbering", true}};
            // The order of the initialisers does not matter, because the object sorts its keys.
            // Mode 0, channel 2 and scale 100 are missing from this row's payload, so the font is
            // meant to be the only difference.
            run.configFingerprint = sha256(QJsonDocument(object).toJson(QJsonDocument::Compact));
        }
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        QVERIFY(!page.restoreRecoveryRun(run));
        QCOMPARE(probe.source()->currentData().toString(), expectSource);
        QCOMPARE(probe.pdfChannel()->currentData().toInt(), expectChannel);
        QCOMPARE(probe.input()->text(), restoredInput ? run.sourceRoot : QString());
        // A refused restore may leave controls changed, but it must not leave a batch id or a
        // resume request behind.
        QVERIFY(probe.activeBatchId().isEmpty());
        QVERIFY(!probe.resumeRequested());
    }

    void restoreDefaultsAndRunningRefusal()
    {
        QTemporaryDir dir;
        QVERIFY(touchFile(dir.filePath("a.docx")));
        BatchRecoveryRun run;
        run.batchId = "batch-3";
        run.sourceRoot = dir.filePath("a.docx");
        run.outputRoot = dir.filePath("out.docx");
        run.resumePayload = R"({"sourceLanguage":"ja","targetLanguage":"en"})";
        DocumentTranslationPage page;
        DocumentPageProbe probe(page);
        // Moved away from 2, so that the 2 expected at the end can only come from the restore.
        QVERIFY(selectComboData(probe.pdfChannel(), 0));
        page.setTranslationRunningUi(true, false);
        QVERIFY(!page.restoreRecoveryRun(run));
        // The payload asks for "ja"; the unchanged "en" shows that a running page refuses before
        // it touches this control.
        QCOMPARE(probe.source()->currentData().toString(), QStringLiteral("en"));
        page.setTranslationRunningUi(false, false);
        // Fingerprint mismatch (none stored), but the absent channel became 2.
        QVERIFY(!page.restoreRecoveryRun(run));
        QCOMPARE(probe.pdfChannel()->currentData().toInt(), 2);
        QCOMPARE(probe.writeMode()->currentData().toInt(), 0);
    }
};

// The class is defined only in this file, so callers get it as a plain QObject that they own.
std::unique_ptr<QObject> makeCheckpointIdentityTest()
{
    return std::make_unique<CheckpointIdentityTest>();
}

#include "tst_CheckpointIdentity.moc"
