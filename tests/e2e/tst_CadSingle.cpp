// One drawing translated from the window, as a user does it: sign-in, the
// drawing dropped on the window, the languages and the write mode chosen, the
// start; then the overlay, the report files, the stand-ins' consumes, the
// output read back by our parser and by ezdxf, the checkpoint and outbox rows,
// the account's task log and the untouched input folder.

#include "E2eCadChecks.h"
#include "E2eHarness.h"

#include "app/window/MainWindow.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestKeychain.h"
#include "support/ui/UiTestSupport.h"
#include "ui/views/TranslationCompletionDialog.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QTest>
#include <QTextEdit>

namespace {

const QString kAccount = QStringLiteral("fake-user-1");

} // namespace

class CadSingleScenarioTest : public QObject
{
    Q_OBJECT

    E2eCad::SceneRig m_rig{QStringLiteral("e2e-cad")};

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_rig.start(&error), qPrintable(error));
    }

    // example_2000.dxf en -> zh-CN in replace mode, from a fresh start: the
    // converter's one-time prompt, one consume, the report and its files, the
    // output, the rows the run left and the untouched input folder.
    void drawingReplacedEnToChinese()
    {
        // A machine without the converter sees its one-time prompt on the first DXF run.
        QSettings().remove(QStringLiteral("translation/odaEducationPromptVersion"));
        const QString folder = m_rig.path(QStringLiteral("replace/in"));
        const QString input = E2eCad::copyInto(folder, E2eCad::fixture(QStringLiteral("example_2000.dxf")));
        QVERIFY(!input.isEmpty());
        const E2eCad::TreeState before = E2eCad::treeState(folder);

        E2eCad::DrawingRun run;
        run.input = input;
        run.answers = {QStringLiteral("继续处理 DXF")};
        const E2eCad::DrawingOutcome outcome = m_rig.run(run);
        QVERIFY2(E2eCad::runProblems(outcome).isEmpty(), qPrintable(E2eCad::runProblems(outcome)));
        QCOMPARE(outcome.modals.size(), 2);
        QCOMPARE(outcome.modals.at(1).title, QStringLiteral("DWG 功能需要 ODA File Converter"));

        // The checkpoint of the run: the file's output committed and settled.
        const E2eCad::CheckpointRun checkpoint = E2eCad::checkpointRun(input);
        QVERIFY2(!checkpoint.batchId.isEmpty(), qPrintable(input));
        const QList<E2eCad::CheckpointFile> files = E2eCad::checkpointFiles(checkpoint.batchId);
        QCOMPARE(files.size(), 1);
        const E2eCad::CheckpointFile &file = files.first();
        QCOMPARE(file.workState, QStringLiteral("OUTPUT_COMMITTED"));
        QCOMPARE(file.billingState, QStringLiteral("SETTLED"));
        QVERIFY(file.billingUnits > 0);
        QCOMPARE(QFileInfo(file.outputPath).absoluteFilePath(), QFileInfo(outcome.output).absoluteFilePath());

        // One consume for the file's operation, and its outbox row settled.
        QCOMPARE(E2eCad::consumesFor(*m_rig.standins.commerce, kAccount, file.operationId), 1);
        bool outboxSettled = false;
        for (const E2eCad::OutboxRow &row : E2eCad::outboxRows(kAccount)) {
            if (row.operationId == file.operationId) {
                QCOMPARE(row.state, QStringLiteral("SETTLED"));
                QCOMPARE(row.units, file.billingUnits);
                outboxSettled = true;
            }
        }
        QVERIFY(outboxSettled);

        // The overlay: success, the charge and the balance.
        const TranslationCompletionReport &report = outcome.report;
        QCOMPARE(int(report.tone), int(TranslationCompletionReport::Success));
        QCOMPARE(outcome.overlayBadge, QStringLiteral("完成"));
        QCOMPARE(outcome.overlayTitle, QStringLiteral("翻译完成"));
        QVERIFY(report.chargedPoints > 0);
        QCOMPARE(outcome.overlayCharge, QStringLiteral("已扣费 %1 点").arg(report.chargedPoints));
        QVERIFY(report.balanceKnown);
        QCOMPARE(outcome.overlayBalance, QStringLiteral("%1 点").arg(report.balancePoints));
        QCOMPARE(report.billedPages, file.billingUnits);
        QCOMPARE(report.succeededFiles, 1);

        // The report files in their folder beside the output.
        QVERIFY2(QFileInfo(report.summaryReportPath).isFile(), qPrintable(report.summaryReportPath));
        QCOMPARE(QFileInfo(report.summaryReportPath).fileName(), QStringLiteral("summary.txt"));
        QCOMPARE(QFileInfo(QFileInfo(report.summaryReportPath).absolutePath()).absolutePath(),
                 QDir(QFileInfo(outcome.output).absolutePath()).filePath(QStringLiteral("reports")));
        const QString summary = QString::fromUtf8(TestSupport::readFile(report.summaryReportPath));
        QVERIFY2(summary.contains(QStringLiteral("扣费状态：已扣费 %1 点").arg(report.chargedPoints)), qPrintable(summary));
        if (!report.unresolvedRecords.isEmpty()) {
            QVERIFY(QFileInfo(report.reviewReportPath).isFile());
            QVERIFY(QFileInfo(report.detailReportPath).isFile());
        }

        // The output: our parser and ezdxf read it; it holds the stand-in's answers.
        QString parseError;
        const QHash<QString, QString> inputTexts = E2eCad::drawingTexts(input, &parseError);
        const QHash<QString, QString> outputTexts = E2eCad::drawingTexts(outcome.output, &parseError);
        QVERIFY2(!outputTexts.isEmpty(), qPrintable(parseError));
        QCOMPARE(outputTexts.size(), inputTexts.size());
        QString auditLog;
        QCOMPARE(E2eCad::auditErrors({outcome.output}, &auditLog), QList<int>{0});
        const QStringList answers = E2eCad::standinAnswers(m_rig.standins.chat, outcome.firstChatRequest);
        QVERIFY(!answers.isEmpty());
        const QStringList missing = E2eCad::answersMissingFrom(answers, outputTexts.values());
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));

        // The account's task log holds the user lines of the run.
        const QStringList logLines = E2eCad::taskLogLines(kAccount);
        const QString outputName = QFileInfo(outcome.output).fileName();
        const auto logged = [&](const QString &text) {
            return std::any_of(logLines.begin(), logLines.end(), [&](const QString &line) { return line.endsWith(text); });
        };
        QVERIFY2(logged(QStringLiteral("翻译完成：%1").arg(outputName)), qPrintable(logLines.join(QLatin1Char('\n'))));
        QVERIFY(logged(QStringLiteral("检查通过，输出文件已生成")));
        QVERIFY(logged(QStringLiteral("已扣除 %1 点，当前余额 %2 点").arg(report.chargedPoints).arg(report.balancePoints)));

        const QStringList changes = E2eCad::treeChanges(before, E2eCad::treeState(folder));
        QVERIFY2(changes.isEmpty(), qPrintable(changes.join(QLatin1Char('\n'))));
    }

    // The Chinese drawing to English in append mode, the contrast question
    // answered Yes: every source text stays and each translation is added.
    void chineseDrawingAppendedInEnglish()
    {
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
        const QString folder = m_rig.path(QStringLiteral("append/in"));
        const QString input = E2eCad::copyInto(folder, E2eCad::fixture(QStringLiteral("2013_gh109_1.dxf")));
        QVERIFY(!input.isEmpty());
        const E2eCad::TreeState before = E2eCad::treeState(folder);

        E2eCad::DrawingRun run;
        run.input = input;
        run.source = QStringLiteral("zh-Hans");
        run.target = QStringLiteral("en");
        run.writeMode = QStringLiteral("append");
        run.answers = {QStringLiteral("Yes")};
        const E2eCad::DrawingOutcome outcome = m_rig.run(run);
        QVERIFY2(E2eCad::runProblems(outcome).isEmpty(), qPrintable(E2eCad::runProblems(outcome)));
        QCOMPARE(outcome.modals.size(), 2);
        QCOMPARE(outcome.modals.at(1).title, QStringLiteral("确认对照翻译"));
        QVERIFY2(outcome.report.tone == TranslationCompletionReport::Success
                     || outcome.report.tone == TranslationCompletionReport::Attention,
                 qPrintable(outcome.report.subtitle));
        QCOMPARE(outcome.report.succeededFiles, 1);

        QString parseError;
        const QHash<QString, QString> inputTexts = E2eCad::drawingTexts(input, &parseError);
        const QHash<QString, QString> outputTexts = E2eCad::drawingTexts(outcome.output, &parseError);
        QVERIFY2(!outputTexts.isEmpty(), qPrintable(parseError));
        QVERIFY(outputTexts.size() > inputTexts.size());
        // Each source text is kept where it was; where no clear room was left
        // beside it, the source shows its translation inline ("source / translation").
        for (auto it = inputTexts.cbegin(); it != inputTexts.cend(); ++it) {
            const QString out = outputTexts.value(it.key());
            const QString shown = MTextPlainTextProjection::visibleText(it.value()).simplified();
            const bool inlinePair = out.contains(QLatin1String(" / ")) && !shown.isEmpty()
                                    && MTextPlainTextProjection::visibleText(out).contains(shown);
            QVERIFY2(out == it.value() || inlinePair, qPrintable(it.key() + QLatin1Char(' ') + it.value() + " -> " + out));
        }
        // The added texts hold the stand-in's answers.
        QList<QString> added;
        for (auto it = outputTexts.cbegin(); it != outputTexts.cend(); ++it) {
            if (!inputTexts.contains(it.key()) || inputTexts.value(it.key()) != it.value())
                added << it.value();
        }
        const QStringList answers = E2eCad::standinAnswers(m_rig.standins.chat, outcome.firstChatRequest);
        QVERIFY(!answers.isEmpty());
        const QStringList missing = E2eCad::answersMissingFrom(answers, added);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
        QString auditLog;
        QCOMPARE(E2eCad::auditErrors({outcome.output}, &auditLog), QList<int>{0});

        const QStringList changes = E2eCad::treeChanges(before, E2eCad::treeState(folder));
        QVERIFY2(changes.isEmpty(), qPrintable(changes.join(QLatin1Char('\n'))));
    }

    // A DWG through the converter stand-in with DWG output. The stand-in
    // reads DWG but writes none: the writer keeps the translated drawing as a
    // DXF beside the requested DWG, and the task completes with that DXF,
    // billed, and says so.
    void dwgOutputKeepsTheTranslatedDxf()
    {
        const E2eCad::ConverterStandin converter;
        const QString folder = m_rig.path(QStringLiteral("dwg/in"));
        const QString input = E2eCad::copyInto(folder, E2eCad::fixture(QStringLiteral("example_2000.dwg")));
        QVERIFY(!input.isEmpty());
        const E2eCad::TreeState before = E2eCad::treeState(folder);

        E2eCad::DrawingRun run;
        run.input = input;
        run.outputFormat = QStringLiteral("dwg");
        const E2eCad::DrawingOutcome outcome = m_rig.run(run);
        QVERIFY2(E2eCad::runProblems(outcome).isEmpty(), qPrintable(E2eCad::runProblems(outcome)));
        QCOMPARE(outcome.modals.size(), 1); // the converter is there: no prompt
        QVERIFY(outcome.output.endsWith(QStringLiteral("_cn.dwg")));
        QVERIFY(!QFileInfo::exists(outcome.output));

        const TranslationCompletionReport &report = outcome.report;
        QCOMPARE(int(report.tone), int(TranslationCompletionReport::Attention));
        QCOMPARE(outcome.overlayBadge, QStringLiteral("已输出（DXF）"));
        QCOMPARE(outcome.overlayTitle, QStringLiteral("翻译完成，已输出 DXF"));
        QVERIFY2(report.detail.contains(QStringLiteral("DXF fallback was saved")), qPrintable(report.detail));
        QVERIFY(report.summaryHints.contains(report.detail));
        QVERIFY(report.failures.isEmpty());
        QCOMPARE(report.succeededFiles, 1);
        QVERIFY(report.chargedPoints > 0);
        QCOMPARE(outcome.overlayCharge, QStringLiteral("已扣费 %1 点").arg(report.chargedPoints));

        // Charged once; the checkpoint file committed with the DXF and settled.
        const E2eCad::CheckpointRun checkpoint = E2eCad::checkpointRun(input);
        const QList<E2eCad::CheckpointFile> files = E2eCad::checkpointFiles(checkpoint.batchId);
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.first().workState, QStringLiteral("OUTPUT_COMMITTED"));
        QCOMPARE(files.first().billingState, QStringLiteral("SETTLED"));
        QCOMPARE(E2eCad::consumesFor(*m_rig.standins.commerce, kAccount, files.first().operationId), 1);

        // The translated drawing is kept as a DXF beside the requested DWG.
        const QString kept = QDir(folder).filePath(QFileInfo(outcome.output).completeBaseName() + QStringLiteral(".dxf"));
        QString parseError;
        const QHash<QString, QString> outputTexts = E2eCad::drawingTexts(kept, &parseError);
        QVERIFY2(!outputTexts.isEmpty(), qPrintable(parseError));
        const QStringList answers = E2eCad::standinAnswers(m_rig.standins.chat, outcome.firstChatRequest);
        QVERIFY(!answers.isEmpty());
        const QStringList missing = E2eCad::answersMissingFrom(answers, outputTexts.values());
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
        QString auditLog;
        QCOMPARE(E2eCad::auditErrors({kept}, &auditLog), QList<int>{0});

        const QStringList changes = E2eCad::treeChanges(before, E2eCad::treeState(folder));
        QVERIFY2(changes.isEmpty(), qPrintable(changes.join(QLatin1Char('\n'))));
    }
};

std::unique_ptr<QObject> makeCadSingleScenarioTest()
{
    return std::make_unique<CadSingleScenarioTest>();
}

#include "tst_CadSingle.moc"
