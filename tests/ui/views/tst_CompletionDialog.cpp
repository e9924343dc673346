/*
 * Checks the completion dialog and the report files it writes after a translation run. Two
 * builders make a drawing run and a document run; materializeReportFiles turns such a record into
 * a summary, an issue list and a CSV and fills in their paths, which the tests compare with stored
 * files. The other tests show the record in a dialog over a plain window and look at sizes,
 * colours, texts, opened URLs and the clipboard. File names hold the local time, so initTestCase
 * fixes the time zone before the tests run.
 */
#include "ViewsTests.h"

#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/WindowChrome.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <ctime>

namespace {

using Report = TranslationCompletionReport;

// 2026-03-04 05:06:07 UTC.
const qint64 finishedAt = 1772600767000;

QString dataPath(const QString &name)
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/ui/views/data/") + name;
}

// A file as the expected files hold it: the temporary folder as "<out>".
QByteArray normalised(const QString &path, const QString &root)
{
    // The temporary folder differs from run to run and its path appears in the reports, so it is
    // replaced in the bytes before comparing. The file on disk is not changed.
    QByteArray bytes = TestSupport::readFile(path);
    return bytes.replace(root.toUtf8(), "<out>");
}

// Compares one report with its stored copy. A failing QCOMPARE leaves this helper and not the
// calling test, so the caller goes on to its next file and one run can report several differences.
void compareWithExpected(const QString &actualPath, const QString &root, const QString &expectedName)
{
    const QByteArray actual = normalised(actualPath, root);
    // With this variable set, the stored file is overwritten with the current result before the
    // comparison. That run therefore accepts whatever was written, and the changed data files have
    // to be read by hand.
    if (qEnvironmentVariableIsSet("ZVK_UPDATE_EXPECTED"))
        TestSupport::writeFile(dataPath(expectedName), actual);
    // The text comparison comes first because its failure message is readable. The byte comparison
    // after it catches what decoding hides, such as invalid UTF-8 bytes that turn into replacement
    // characters.
    QCOMPARE(QString::fromUtf8(actual), QString::fromUtf8(TestSupport::readFile(dataPath(expectedName))));
    QCOMPARE(actual, TestSupport::readFile(dataPath(expectedName)));
}

Report drawingRun(const QString &output)
{
    Report r;
    r.tone = Report::Attention;
    r.title = QStringLiteral("需复核");
    r.subtitle = QStringLiteral("翻译已输出，部分结果需复核");
    r.totalFiles = 3;
    r.succeededFiles = 2;
    r.failedFiles = 1;
    r.processedFiles = 2;
    r.billedPages = 4;
    r.billingText = QStringLiteral("已扣费 4 点");
    // 3723000 ms, the same value as the last row of durations_data, which formats as 1 小时 2 分.
    r.durationMs = 62 * 60000 + 3000;
    r.balancePoints = 96;
    r.balanceKnown = true;
    r.outputPath = output;
    r.runId = QStringLiteral("1234-abcd-ef");
    r.outputBaseName = QStringLiteral("plan");
    r.finishedAtMs = finishedAt;
    UnresolvedTranslationRecord u;
    u.inputFile = output + QStringLiteral("/a.dxf");
    u.handle = QStringLiteral("1F");
    u.layer = QStringLiteral("TEXT");
    // A text with a leading equals sign is an awkward value for the CSV, since spreadsheets read
    // such a cell as a formula.
    u.sourceText = QStringLiteral("=SUM(A1)");
    u.finalText = QStringLiteral("=SUM(A1)");
    u.detail = QStringLiteral("Unresolved: kept");
    r.unresolvedRecords << u;
    CadFailureArtifact f;
    f.inputPath = output + QStringLiteral("/b.dxf");
    f.expectedOutputPath = output + QStringLiteral("/b_zh.dxf");
    f.artifactPath = output + QStringLiteral("/b.dxf.err");
    f.stage = QStringLiteral("parse");
    f.code = QStringLiteral("E_PARSE");
    f.reason = QStringLiteral("bad group code");
    r.failures << f;
    // The second failure is a copy of the first whose artifact path differs just in letter case,
    // apart from the shared folder.
    f.artifactPath = output + QStringLiteral("/B.DXF.err");
    r.failures << f;
    // The first three hints are one hint in different dress: outer spaces, lower case and
    // full-width letters. With the empty one dropped, drawingRunFiles expects two to remain,
    // "Check A" in its first spelling and the font hint.
    r.hints = {QStringLiteral("  Check A "), QStringLiteral("check a"), QStringLiteral("Ｃｈｅｃｋ Ａ"), QString(),
               QStringLiteral("字体缺失")};
    r.summaryHints = {QStringLiteral("部分文字保留原文")};
    return r;
}

// Sets no title, tone or base name, so the defaults of the record and a folder name taken from the
// output path are tested too.
Report documentRun(const QString &output, bool reviewRequired)
{
    Report r;
    r.totalFiles = 1;
    r.succeededFiles = 1;
    r.processedFiles = 1;
    r.billedPages = 0;
    r.durationMs = 61000;
    r.outputPath = output;
    r.runId = QStringLiteral("doc-0001");
    r.finishedAtMs = finishedAt;
    r.reviewRequired = reviewRequired;
    // The values fill the record in the order of its fields, so reordering those fields would mix
    // them up here without a compile error. Quotes, a leading plus and a line break are the cases
    // that need care in a CSV cell.
    r.reviewRecords << DocumentReviewRecord{QStringLiteral("u1"), QStringLiteral("word/document.xml"),
                                            QStringLiteral("He said \"hi\""), QStringLiteral("+1 line\nnext"),
                                            QStringLiteral("kept")};
    return r;
}

// Stands in for the desktop's file manager on the private session bus.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList shown;

public Q_SLOTS:
    // The slot's name and parameter types are its D-Bus signature: a string list and a string.
    // Renaming it or changing a type would make the caller's request miss it.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId);
        shown << uris;
    }
};

class CompletionDialogTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Qt Test runs this before the first test. Setting the variable is not enough once the C
        // library has read the zone, so tzset() loads it again. Shanghai is UTC+8, which turns
        // 05:06:07 into 13:06:07.
        qputenv("TZ", "Asia/Shanghai");
        tzset();
    }

    // The record travels in queued signals: a registered type whose default
    // value carries the defaults.
    void recordDefaults()
    {
        // With a null source pointer the variant holds a default-constructed record, the same
        // state a registered type starts from.
        const QVariant value(QMetaType::fromType<Report>(), nullptr);
        const Report r = value.value<Report>();
        QCOMPARE(r.tone, Report::Success);
        QCOMPARE(r.title, QStringLiteral("完成"));
        QCOMPARE(r.subtitle, QStringLiteral("翻译完成"));
        // -1 is distinct from 0 here: copyReport shows that 0 is printed as zero pages with
        // nothing charged.
        QCOMPARE(r.billedPages, qint64(-1));
        QCOMPARE(r.hintCount, -1);
        QCOMPARE(r.reviewCount, -1);
        QVERIFY(!r.reviewRequired && !r.balanceKnown);
        // Pins the number behind the name, because the rows of toneAndValidation_data pass tones
        // as plain integers.
        QCOMPARE(int(Report::Pending), 4);
    }

    void drawingRunFiles()
    {
        QTemporaryDir dir;
        Report r = drawingRun(dir.path());
        TranslationCompletionDialog::materializeReportFiles(&r);
        // Local time of the stamp: 13:06:07 in Shanghai.
        const QString folder = dir.path() + QStringLiteral("/reports/plan_20260304-130607_1234abcd");
        QCOMPARE(r.summaryReportPath, folder + QStringLiteral("/summary.txt"));
        QCOMPARE(r.reviewReportPath, folder + QStringLiteral("/issues.txt"));
        QCOMPARE(r.detailReportPath, folder + QStringLiteral("/issues.csv"));
        QCOMPARE(r.hints, (QStringList{QStringLiteral("Check A"), QStringLiteral("字体缺失")}));
        compareWithExpected(r.summaryReportPath, dir.path(), QStringLiteral("drawing-summary.txt"));
        compareWithExpected(r.reviewReportPath, dir.path(), QStringLiteral("drawing-issues.txt"));
        compareWithExpected(r.detailReportPath, dir.path(), QStringLiteral("drawing-issues.csv"));
    }

    void documentRunFiles_data()
    {
        QTest::addColumn<bool>("reviewRequired");
        QTest::newRow("review required") << true;
        QTest::newRow("review not required") << false;
    }
    void documentRunFiles()
    {
        QFETCH(bool, reviewRequired);
        QTemporaryDir dir;
        const QString output = dir.path() + QStringLiteral("/报告_zh.docx");
        // The file has to exist so that the output path names a file; the reports folder then goes
        // beside it and not below it.
        TestSupport::writeFile(output, "x");
        Report r = documentRun(output, reviewRequired);
        TranslationCompletionDialog::materializeReportFiles(&r);
        // No base name is set, so the stem comes from the file name without its suffix. The id
        // doc-0001 becomes doc0001, seven characters and not padded.
        const QString folder = dir.path() + QStringLiteral("/reports/报告_zh_20260304-130607_doc0001");
        // The issue list exists just when a review is required, and its path stays empty
        // otherwise. The CSV is written in both cases with the same content, hence one stored file
        // for both rows.
        QCOMPARE(r.reviewReportPath.isEmpty(), !reviewRequired);
        QCOMPARE(QFileInfo::exists(folder + QStringLiteral("/issues.txt")), reviewRequired);
        const QString tag = reviewRequired ? QStringLiteral("required") : QStringLiteral("optional");
        compareWithExpected(r.summaryReportPath, dir.path(), QStringLiteral("document-%1-summary.txt").arg(tag));
        compareWithExpected(r.detailReportPath, dir.path(), QStringLiteral("document-issues.csv"));
        if (reviewRequired)
            compareWithExpected(r.reviewReportPath, dir.path(), QStringLiteral("document-issues.txt"));
    }

    void noOutputPathWritesNothing()
    {
        // An output path of spaces counts as none. The call must then leave the record as it was:
        // preset paths stay, and even the hints are not tidied.
        Report r = drawingRun(QStringLiteral("  "));
        r.summaryReportPath = QStringLiteral("/nowhere/summary.txt");
        const Report before = r;
        TranslationCompletionDialog::materializeReportFiles(&r);
        QCOMPARE(r.summaryReportPath, before.summaryReportPath);
        QCOMPARE(r.reviewReportPath, before.reviewReportPath);
        QCOMPARE(r.detailReportPath, before.detailReportPath);
        QCOMPARE(r.hints, before.hints);
        QVERIFY(!QFileInfo::exists(r.summaryReportPath));
    }

    void folderNames_data()
    {
        QTest::addColumn<QString>("baseName");
        QTest::addColumn<QString>("runId");
        QTest::addColumn<QString>("stem");
        QTest::addColumn<QString>("idPart");
        // The colon and the question mark each become an underscore and the trailing dots are
        // dropped, so a:b?.. gives a_b_.
        QTest::newRow("reserved characters") << "a:b?.." << "1234-abcd-ef" << "a_b_" << "1234abcd";
        // con is a reserved device name on Windows, so it gets an underscore in front.
        QTest::newRow("device name") << "con" << "x" << "_con" << "x";
        // 100 characters are cut to 72.
        QTest::newRow("long") << QString(100, QLatin1Char('s')) << "ab" << QString(72, QLatin1Char('s')) << "ab";
        // A blank base name gives out, which is also the name of the output folder here. An id
        // without letters or digits leaves nothing to use; the empty idPart tells the test to
        // expect eight hex digits instead.
        QTest::newRow("blank stem, punctuation id") << "  " << "--..!!" << "out" << "";
    }
    void folderNames()
    {
        QFETCH(QString, baseName);
        QFETCH(QString, runId);
        QFETCH(QString, stem);
        QFETCH(QString, idPart);
        QTemporaryDir dir;
        QDir().mkpath(dir.path() + QStringLiteral("/out"));
        Report r = documentRun(dir.path() + QStringLiteral("/out"), false);
        r.outputBaseName = baseName;
        r.runId = runId;
        TranslationCompletionDialog::materializeReportFiles(&r);
        const QString name = QFileInfo(QFileInfo(r.summaryReportPath).absolutePath()).fileName();
        // Taking the parent folder twice from the summary path must end at out/reports, so no
        // character in the base name has opened a further folder level.
        QCOMPARE(QFileInfo(QFileInfo(r.summaryReportPath).absolutePath()).absolutePath(),
                 dir.path() + QStringLiteral("/out/reports"));
        const QString prefix = stem + QStringLiteral("_20260304-130607_");
        QVERIFY2(name.startsWith(prefix), qPrintable(name));
        if (idPart.isEmpty())
            QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{8}$")).match(name.mid(prefix.size())).hasMatch(),
                     qPrintable(name));
        else
            QCOMPARE(name.mid(prefix.size()), idPart);
    }

    void issueCountsFromLists()
    {
        QTemporaryDir dir;
        Report r = drawingRun(dir.path());
        r.unresolvedRecords.clear();
        r.failures.removeLast();
        r.hints = {QStringLiteral("one"), QStringLiteral("two")};
        TranslationCompletionDialog::materializeReportFiles(&r);
        const QStringList lines = QString::fromUtf8(TestSupport::readFile(r.reviewReportPath)).split(QLatin1Char('\n'));
        // Two hints and one failure make 3. The record's hintCount is still -1, so the number
        // comes from the lists. With no unresolved records the text review line must be missing.
        QCOMPARE(lines.mid(0, 2), (QStringList{QStringLiteral("处理提示：3 项"), QStringLiteral("记录合计：3 项")}));
        QVERIFY(!lines.join(QLatin1Char('\n')).contains(QStringLiteral("文本复核")));
    }

    // The CSV cannot go where a folder stands: the notice replaces its path
    // and the summary is still written.
    void csvWriteFailure()
    {
        QTemporaryDir dir;
        const QString blocked = dir.path() + QStringLiteral("/blocked.csv");
        QDir().mkpath(blocked);
        Report r = documentRun(dir.path(), false);
        // A path set beforehand is used in place of the generated one, which is how the test
        // steers the CSV onto a folder.
        r.detailReportPath = blocked;
        TranslationCompletionDialog::materializeReportFiles(&r);
        QVERIFY(r.detailReportPath.isEmpty());
        // documentRun sets no summary hints, so the single entry is the notice about the failed
        // write.
        QCOMPARE(r.summaryHints.size(), 1);
        QVERIFY(r.summaryHints.first().startsWith(QStringLiteral("无法写入详细复核报告：")));
        const QString summary = QString::fromUtf8(TestSupport::readFile(r.summaryReportPath));
        // The summary ends with the notice and names no detail file, so the CSV has to be tried
        // before the summary is put together.
        QVERIFY(summary.endsWith(QStringLiteral("\n提示：") + r.summaryHints.first()));
        QVERIFY(!summary.contains(QStringLiteral("详细记录")));
    }

    void durations_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        // One second is the smallest duration shown, so zero and negative values come out as 1 秒.
        QTest::newRow("zero") << qint64(0) << "1 秒";
        QTest::newRow("negative") << qint64(-5000) << "1 秒";
        QTest::newRow("59.4 s") << qint64(59400) << "59 秒";
        // Milliseconds are rounded to whole seconds before the split into units: 59.5 s becomes 60
        // s and so one minute, while 59.4 s stays at 59.
        QTest::newRow("59.5 s") << qint64(59500) << "1 分";
        QTest::newRow("61 s") << qint64(61000) << "1 分 1 秒";
        QTest::newRow("60 min") << qint64(3600000) << "1 小时";
        // From one hour on the seconds are left out, and a unit that is zero is not shown, as the
        // 60 min row has it.
        QTest::newRow("62 min 3 s") << qint64(3723000) << "1 小时 2 分";
    }
    void durations()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(TranslationCompletionDialog::formatDuration(ms), text);
    }

    void cardGeometry_data()
    {
        QTest::addColumn<QSize>("parent");
        QTest::addColumn<QSize>("card");
        QTest::addColumn<QList<int>>("heights");
        // The small window loses 30 pixels each way, 500 to 470 and 380 to 350. The large one
        // reaches the upper size of 530 by 394. The heights are listed in the order primary,
        // detail, output.
        QTest::newRow("small") << QSize(500, 380) << QSize(470, 350) << QList<int>{52, 48, 45};
        QTest::newRow("large") << QSize(1000, 800) << QSize(530, 394) << QList<int>{59, 54, 51};
    }
    void cardGeometry()
    {
        QFETCH(QSize, parent);
        QFETCH(QSize, card);
        QFETCH(QList<int>, heights);
        QWidget window;
        window.resize(parent);
        TranslationCompletionDialog dialog(&window);
        window.show();
        dialog.showReport(Report());
        // The dialog itself covers its parent completely; the card is a smaller frame within it.
        QCOMPARE(dialog.geometry(), QRect(QPoint(), parent));
        QCOMPARE(dialog.findChild<QFrame *>(QStringLiteral("translationCompletionCard"))->size(), card);
        // The order must match the heights column. Frames without the role property yield an empty
        // string and are passed over.
        const char *roles[] = {"primary", "detail", "output"};
        for (int i = 0; i < 3; ++i)
            for (QFrame *frame : dialog.findChildren<QFrame *>())
                if (frame->property("completionMetricRole").toString() == QLatin1String(roles[i]))
                    QCOMPARE(frame->height(), heights.at(i));
    }

    // The card opens over a window whose title bar shares its parent: the
    // title bar's × still takes the click.
    void titleBarCloseReachableOverCard()
    {
        QWidget window;
        window.resize(900, 700);
        auto *layout = new QVBoxLayout(&window);
        auto *chrome = new WindowChrome(&window);
        layout->addWidget(chrome);
        layout->addWidget(new QWidget(&window), 1);
        TranslationCompletionDialog dialog(&window);
        window.show();
        dialog.showReport(Report());
        QVERIFY(dialog.isVisible());
        auto *close = chrome->findChild<QPushButton *>(QStringLiteral("windowCloseButton"));
        QVERIFY(close);
        // childAt() works in the coordinates of the window, so the centre of the button is mapped
        // there first.
        const QPoint centre = close->mapTo(&window, close->rect().center());
        QCOMPARE(window.childAt(centre), close);
        QSignalSpy closing(chrome, &WindowChrome::closeRequested);
        // The click goes to whatever childAt() finds. Sent straight to the button it would arrive
        // even with the dialog lying on top, and the test would prove nothing.
        QTest::mouseClick(window.childAt(centre), Qt::LeftButton);
        QCOMPARE(closing.count(), 1);
    }

    void toneAndValidation_data()
    {
        QTest::addColumn<int>("tone");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<QColor>("badge");
        QTest::newRow("cancelled") << 3 << 0 << "未完成" << QColor("#b42318") << QColor("#eef3f0");
        // The failure count decides the validation text: two failed files give 未通过 although the
        // tone is success. The badge still follows the tone and keeps the success tint.
        QTest::newRow("success with failures") << 0 << 2 << "未通过" << QColor("#b42318") << QColor("#eef8f6");
        QTest::newRow("pending") << 4 << 0 << "已通过" << QColor("#16825d") << QColor("#fff8eb");
        QTest::newRow("failed") << 2 << 0 << "未通过" << QColor("#b42318") << QColor("#fff7f6");
        QTest::newRow("attention") << 1 << 0 << "已通过" << QColor("#16825d") << QColor("#fff8eb");
        // A number outside the known tones is shown like success.
        QTest::newRow("unknown tone") << 9 << 0 << "已通过" << QColor("#16825d") << QColor("#eef8f6");
    }
    void toneAndValidation()
    {
        QFETCH(int, tone);
        QFETCH(int, failed);
        QFETCH(QString, text);
        QFETCH(QColor, colour);
        QFETCH(QColor, badge);
        QWidget window;
        window.resize(900, 700);
        TranslationCompletionDialog dialog(&window);
        window.show();
        Report r;
        r.tone = Report::Tone(tone);
        r.failedFiles = failed;
        dialog.showReport(r);
        auto *label = dialog.findChild<QLabel *>(QStringLiteral("translationCompletionValidationStatus"));
        QCOMPARE(label->text(), text);
        const QImage value = label->grab().toImage();
        // Smoothed letter edges blend with the background, so a wide tolerance is used and one
        // matching pixel is enough.
        QVERIFY(pixelsNear(value, colour, 30) > 0);
        const QImage badgeImage = dialog.findChild<QLabel *>(QStringLiteral("translationCompletionBadge"))->grab().toImage();
        // The badge background is a flat tint close to those of the other tones, so the tolerance
        // is just 3. The rectangle counts image pixels, which equal widget coordinates at a
        // display scale of 1.
        QVERIFY(pixelsNear(badgeImage, badge, 3, QRect(20, 12, 16, 6)) > 0);
    }

    // A long folder path keeps both ends in view and fits the card, measured
    // with the font a style sheet gives the label, not the default one.
    void longOutputPathElidedInTheMiddle()
    {
        QTemporaryDir dir;
        const QString deep = dir.path() + QStringLiteral("/项目资料/二期工程/给排水专业/施工图/第三版/翻译输出目录");
        QVERIFY(QDir().mkpath(deep));
        QWidget window;
        window.setStyleSheet(QStringLiteral("QLabel#translationCompletionOutputPath { font-size: 19px; }"));
        window.resize(900, 700);
        TranslationCompletionDialog dialog(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        Report r = drawingRun(dir.path());
        // Replaces the output path after the record is built, so the file paths within the record
        // stay short and the label gets the long one.
        r.outputPath = deep;
        dialog.showReport(r);
        auto *label = dialog.findChild<QLabel *>(QStringLiteral("translationCompletionOutputPath"));
        // U+2026 is the ellipsis. The text is polled because the width it has to fit is known only
        // after layout.
        QTRY_VERIFY(label->text().contains(QChar(0x2026)));
        // Four characters of the real path are enough to show that the beginning was kept.
        QVERIFY(label->text().startsWith(dir.path().left(4)));
        QVERIFY(label->text().endsWith(QStringLiteral("翻译输出目录")));
        QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width(),
                 qPrintable(label->text()));
    }

    void textsAndLinks()
    {
        QTemporaryDir dir;
        const QString output = dir.path() + QStringLiteral("/out.dxf");
        TestSupport::writeFile(output, "x");
        QWidget window;
        window.resize(900, 700);
        TranslationCompletionDialog dialog(&window);
        window.show();
        Report r = drawingRun(dir.path());
        r.outputPath = output;
        // This detail text appears in place of the subtitle that drawingRun sets. Its markup must
        // be shown literally, which the rich text check below covers, since text() returns the
        // same string either way.
        r.detail = QStringLiteral("<b>x</b>");
        r.billedPages = -1;
        dialog.showReport(r);
        // Returns a plain widget that the callers cast without a check, so each name must belong
        // to a widget of the type it is cast to.
        auto find = [&](const char *name) { return dialog.findChild<QWidget *>(QString::fromLatin1(name)); };
        QCOMPARE(static_cast<QLabel *>(find("translationCompletionSubtitle"))->text(), QStringLiteral("<b>x</b>"));
        QVERIFY(UiTest::richTextProblems(&dialog).isEmpty());
        QVERIFY2(UiTest::textFitProblems(&dialog).isEmpty(), qPrintable(UiTest::textFitProblems(&dialog).join('\n')));
        QCOMPARE(static_cast<QLabel *>(find("translationCompletionOutputTitle"))->text(), QStringLiteral("输出文件"));
        QCOMPARE(static_cast<QLabel *>(find("translationCompletionOutputPath"))->text(), QStringLiteral("out.dxf"));
        auto *open = static_cast<QPushButton *>(find("translationCompletionOpenOutput"));
        auto *reveal = static_cast<QPushButton *>(find("translationCompletionRevealOutput"));
        QCOMPARE(open->text(), QStringLiteral("打开文件"));
        QVERIFY(open->isEnabled() && reveal->isVisible() && reveal->isEnabled());

        UiTest::clearOpenedUrls();
        open->click();
        reveal->click();
        UiTest::clickButton(&dialog, QStringLiteral("总报告"));
        UiTest::clickButton(&dialog, QStringLiteral("复核记录"));
        // The paths are read from the dialog's own record, which holds the files made while
        // showing it.
        const QString reports = QFileInfo(dialog.report().summaryReportPath).absolutePath();
        // Open gives the file and reveal its folder. Both report buttons open the folder that
        // holds the reports and not the single file, so it is expected twice.
        QCOMPARE(UiTest::openedUrls(), (QList<QUrl>{QUrl::fromLocalFile(output), QUrl::fromLocalFile(dir.path()),
                                                   QUrl::fromLocalFile(reports), QUrl::fromLocalFile(reports)}));

        // A folder output: no reveal; a missing one: nothing opens.
        r = documentRun(dir.path() + QStringLiteral("/missing"), false);
        // The same dialog takes a second record, so the button text, enabled state and visibility
        // left by the first one have to be replaced.
        dialog.showReport(r);
        QVERIFY(!open->isEnabled() && !reveal->isVisible());
        QCOMPARE(open->text(), QStringLiteral("打开目录"));
        UiTest::clearOpenedUrls();
        TranslationCompletionDialog::openOutput(r.outputPath);
        TranslationCompletionDialog::revealInFileManager(r.outputPath);
        QVERIFY(UiTest::openedUrls().isEmpty());
    }

    // Reveal of a file asks the file manager; with none answering, the folder opens.
    void revealAsksTheFileManager()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            QSKIP("no session bus (scripts/test provides one)");
        QTemporaryDir dir;
        const QString file = dir.path() + QStringLiteral("/out.dxf");
        TestSupport::writeFile(file, "x");
        FakeFileManager manager;
        const QString service = QStringLiteral("org.freedesktop.FileManager1");
        // The object is registered before the name, so a caller that finds the service also finds
        // the object behind it.
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(service));
        UiTest::clearOpenedUrls();
        TranslationCompletionDialog::revealInFileManager(file);
        // Unregistered before the checks, because a failing check leaves the function and would
        // keep the name taken. The second half of the test also needs a bus on which nobody
        // answers.
        bus.unregisterService(service);
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        QCOMPARE(manager.shown, QStringList{QUrl::fromLocalFile(file).toString()});
        QVERIFY(UiTest::openedUrls().isEmpty());

        TranslationCompletionDialog::revealInFileManager(file);
        QCOMPARE(UiTest::openedUrls(), QList<QUrl>{QUrl::fromLocalFile(dir.path())});
        // Still one entry: the second reveal went to the folder and did not reach the fake
        // manager.
        QCOMPARE(manager.shown.size(), 1);
    }

    void copyReport()
    {
        QWidget window;
        window.resize(900, 700);
        TranslationCompletionDialog dialog(&window);
        window.show();
        Report r;
        r.billedPages = 0;
        dialog.showReport(r);
        auto *copy = dialog.findChild<QPushButton *>(QStringLiteral("translationCompletionCopy"));
        copy->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), TranslationCompletionDialog::reportText(dialog.report()));
        // Zero pages is a known value and is printed together with the line saying that nothing
        // was charged.
        QVERIFY(QGuiApplication::clipboard()->text().contains(QStringLiteral("计费页数：0 页\n扣费状态：未产生扣费")));
        QCOMPARE(copy->text(), QStringLiteral("已复制"));
        const auto timers = copy->findChildren<QTimer *>();
        QCOMPARE(timers.size(), 1);
        // The interval is checked before shortenTimers changes it. After that the test can watch
        // the button text return without waiting the full 1.4 s.
        QCOMPARE(timers.first()->interval(), 1400);
        UiTest::shortenTimers(copy);
        QTRY_COMPARE(copy->text(), QStringLiteral("复制报告"));
        UiTest::clickButton(&dialog, QStringLiteral("关闭"));
        QVERIFY(dialog.isHidden());
    }
};

} // namespace

std::unique_ptr<QObject> makeCompletionDialogTest()
{
    return std::make_unique<CompletionDialogTest>();
}

#include "tst_CompletionDialog.moc"
