// A folder of drawings translated from the window: real drawings two levels
// deep beside a link, a drawing cut in half, an empty drawing and an output
// already up to date; then the run log, the failure notes, the report, the
// stand-in's consumes, the checkpoint and outbox rows, the outputs read back
// and the untouched input folder.

#include "E2eCadChecks.h"
#include "E2eHarness.h"

#include "batch/BatchFilePlanner.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "commerce/backend/FakeCommerceBackend.h"
#include "support/CommerceStandin.h"
#include "support/TestSupport.h"
#include "ui/views/TranslationPageView.h"
#include "ui/views/TranslationTaskPanel.h"
#include "app/window/MainWindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTextEdit>
#include <QTest>

namespace {

const QString kDemoAccount = QStringLiteral("fake-user-1");

// The drawings of the folder run and the ones that cannot be translated.
struct FolderInput
{
    QString root;
    QStringList drawings; // translatable, by absolute path
    QStringList broken;   // cut and empty
    QString upToDate;     // the drawing whose output is current
};

FolderInput makeFolder(const QString &root)
{
    FolderInput in;
    in.root = root;
    const QString librecad = TestSupport::librecadDataDir() + QStringLiteral("/library/");
    in.drawings << E2eCad::copyInto(root, E2eCad::fixture(QStringLiteral("example_2000.dxf")))
                << E2eCad::copyInto(root, E2eCad::fixture(QStringLiteral("r11_entities-2d.dxf")))
                << E2eCad::copyInto(root + QStringLiteral("/立面"), E2eCad::fixture(QStringLiteral("2000_Leader.dxf")))
                << E2eCad::copyInto(root + QStringLiteral("/立面"), E2eCad::fixture(QStringLiteral("example_r12.dxf")))
                << E2eCad::copyInto(root + QStringLiteral("/立面/library"),
                                    librecad + QStringLiteral("plan/architect/Complete-Lib-V.dxf"))
                << E2eCad::copyInto(root + QStringLiteral("/立面/library"), librecad + QStringLiteral("misc/a3.dxf"));
    // Cut at half its lines, after a group code: the value never comes.
    const QList<QByteArray> r12 = TestSupport::readFile(E2eCad::fixture(QStringLiteral("example_r12.dxf"))).split('\n');
    const qsizetype half = r12.size() / 2 | 1;
    const QString cut = root + QStringLiteral("/立面/cut.dxf");
    TestSupport::writeFile(cut, r12.mid(0, half).join('\n'));
    const QString empty = root + QStringLiteral("/empty.dxf");
    TestSupport::writeFile(empty, QByteArray());
    in.broken << cut << empty;
    // A link to a drawing: the planner leaves links alone.
    QFile::link(in.drawings.first(), root + QStringLiteral("/立面/link.dxf"));
    in.upToDate = in.drawings.at(1);
    return in;
}

} // namespace

class CadFolderScenarioTest : public QObject
{
    Q_OBJECT

    E2eCad::SceneRig m_rig{QStringLiteral("e2e-cad-folder")};

private Q_SLOTS:
    void initTestCase()
    {
        if (TestSupport::librecadDataDir().isEmpty())
            QFAIL("Debian's librecad-data is missing: run scripts/install-deps");
        QString error;
        QVERIFY2(m_rig.start(&error), qPrintable(error));
        QSettings().setValue(QStringLiteral("translation/odaEducationPromptVersion"), 1);
    }

    // Replace, en -> zh-CN, on the whole folder: the broken drawings end as
    // failed files with their notes, the others are translated, billed once
    // each in the folder's billing group, settled and audited.
    void folderReplacedEnToChinese()
    {
        const FolderInput in = makeFolder(m_rig.path(QStringLiteral("replace/图纸")));
        for (const QString &drawing : in.drawings)
            QVERIFY(!drawing.isEmpty());
        // The output of one drawing is already there and newer than it.
        const QString outputRoot =
            BatchFilePlanner::defaultOutputDirectory(in.root, QStringLiteral("en"), QStringLiteral("zh-Hans"), CadWriteMode::Replace);
        BatchFilePlan plan = BatchFilePlanner::createPlan(in.root, outputRoot, QStringLiteral("en"), QStringLiteral("zh-Hans"),
                                                          CadWriteMode::Replace, CadOutputFormat::Dxf);
        QVERIFY2(plan.ok, qPrintable(plan.error));
        QString doneOutput;
        for (const BatchFileItem &item : std::as_const(plan.items)) {
            if (item.inputPath == QFileInfo(in.upToDate).absoluteFilePath())
                doneOutput = item.outputPath;
        }
        QVERIFY(!doneOutput.isEmpty());
        QVERIFY(!E2eCad::copyInto(QFileInfo(doneOutput).absolutePath(), in.upToDate, QFileInfo(doneOutput).fileName()).isEmpty());
        QFile(doneOutput).setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime);
        plan = BatchFilePlanner::createPlan(in.root, outputRoot, QStringLiteral("en"), QStringLiteral("zh-Hans"),
                                            CadWriteMode::Replace, CadOutputFormat::Dxf);
        const E2eCad::TreeState before = E2eCad::treeState(in.root);
        const E2eCad::TreeState doneBefore = E2eCad::treeState(QFileInfo(doneOutput).absolutePath());
        const int consumesBefore = int(E2eCad::consumeBodies(*m_rig.standins.commerce).size());

        E2eCad::DrawingRun run;
        run.input = in.root;
        const E2eCad::DrawingOutcome outcome = m_rig.run(run);
        QVERIFY2(E2eCad::runProblems(outcome).isEmpty(), qPrintable(E2eCad::runProblems(outcome)));
        QCOMPARE(outcome.modals.size(), 1); // the sign-in, nothing else
        QCOMPARE(QDir::cleanPath(outcome.output), QDir::cleanPath(outputRoot));

        // The log, from the plan's counts to the batch's end.
        const int planned = int(plan.items.size());
        QCOMPARE(planned, in.drawings.size() + in.broken.size() - 1);
        QCOMPARE(plan.skippedCompletedCount, 1);
        const QStringList lines = outcome.log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const auto lineIndex = [&](const QString &text) {
            for (qsizetype i = 0; i < lines.size(); ++i)
                if (lines.at(i).endsWith(text))
                    return int(i);
            return -1;
        };
        // The counts come from the run's checkpoint, made from the plan: the
        // up-to-date drawing is not in it, and nothing of it is committed yet.
        const int first = lineIndex(QStringLiteral("批量任务：待处理 %1 个图纸，已跳过 0 个已完成文件").arg(planned));
        const int last = lineIndex(QStringLiteral("批量翻译完成：成功 %1，失败 %2，已取消 0")
                                       .arg(planned - in.broken.size())
                                       .arg(in.broken.size()));
        QVERIFY2(first >= 0 && last > first, qPrintable(lines.mid(qMax(0, int(lines.size()) - 8)).join(QLatin1Char('\n'))));
        QCOMPARE(outcome.overallProgress, 100);

        // The overlay: needs attention, the broken drawings listed with their notes.
        const TranslationCompletionReport &report = outcome.report;
        QCOMPARE(int(report.tone), int(TranslationCompletionReport::Attention));
        QCOMPARE(outcome.overlayBadge, QStringLiteral("需处理"));
        QCOMPARE(report.failedFiles, int(in.broken.size()));
        QCOMPARE(report.succeededFiles, planned - int(in.broken.size()));
        QStringList failedInputs;
        QHash<QString, QString> failureCodes; // input path -> code
        for (const CadFailureArtifact &note : report.failures) {
            failedInputs << QFileInfo(note.inputPath).fileName();
            failureCodes.insert(QFileInfo(note.inputPath).absoluteFilePath(), note.code);
            // A drawing the measurement cannot read is filed under reading.
            QVERIFY2(note.code == QLatin1String("CAD-P101") || note.code == QLatin1String("CAD-T101"), qPrintable(note.code));
            QVERIFY2(QFileInfo(note.artifactPath).isFile(), qPrintable(note.artifactPath));
            QCOMPARE(QFileInfo(note.artifactPath).absolutePath(), QFileInfo(note.expectedOutputPath).absolutePath());
        }
        failedInputs.sort();
        QCOMPARE(failedInputs, (QStringList{QStringLiteral("cut.dxf"), QStringLiteral("empty.dxf")}));
        const QString issues = QString::fromUtf8(TestSupport::readFile(report.reviewReportPath));
        QVERIFY2(issues.contains(QStringLiteral("cut.dxf")) && issues.contains(QStringLiteral("empty.dxf")), qPrintable(issues));
        QVERIFY(QFileInfo(report.summaryReportPath).isFile());

        // The checkpoint: the run completed, its finished files settled.
        const E2eCad::CheckpointRun checkpoint = E2eCad::checkpointRun(in.root);
        QVERIFY(!checkpoint.batchId.isEmpty());
        QCOMPARE(checkpoint.status, QStringLiteral("COMPLETED"));
        const QList<E2eCad::CheckpointFile> files = E2eCad::checkpointFiles(checkpoint.batchId);
        QStringList finishedOutputs;
        QSet<QString> operations;
        for (const E2eCad::CheckpointFile &file : files) {
            if (in.broken.contains(file.inputPath)) {
                // A drawing the preflight could not measure never left PENDING;
                // a task that failed is FAILED.
                const QString code = failureCodes.value(QFileInfo(file.inputPath).absoluteFilePath());
                QCOMPARE(file.workState, (code == QLatin1String("CAD-P101") || code == QLatin1String("CAD-B101")) ? QStringLiteral("PENDING") : QStringLiteral("FAILED"));
                continue;
            }
            QCOMPARE(file.workState, QStringLiteral("OUTPUT_COMMITTED"));
            QCOMPARE(file.billingState, QStringLiteral("SETTLED"));
            finishedOutputs << file.outputPath;
            operations.insert(file.operationId);
        }
        QCOMPARE(finishedOutputs.size(), planned - int(in.broken.size()));

        // One consume per finished file, in the folder's billing group; the outbox rows settled.
        const QList<QJsonObject> consumes = E2eCad::consumeBodies(*m_rig.standins.commerce).mid(consumesBefore);
        QCOMPARE(consumes.size(), finishedOutputs.size());
        for (const QJsonObject &body : consumes) {
            const QJsonObject group = body.value(QStringLiteral("billingGroup")).toObject();
            QVERIFY2(!group.isEmpty(), qPrintable(QString::fromUtf8(QJsonDocument(body).toJson())));
            QCOMPARE(group.value(QStringLiteral("displayName")).toString(), QStringLiteral("图纸"));
        }
        for (const QString &operation : std::as_const(operations))
            QCOMPARE(E2eCad::consumesFor(*m_rig.standins.commerce, kDemoAccount, operation), 1);
        for (const E2eCad::OutboxRow &row : E2eCad::outboxRows(kDemoAccount)) {
            if (operations.contains(row.operationId))
                QCOMPARE(row.state, QStringLiteral("SETTLED"));
        }

        // The outputs pass ezdxf's audit; the up-to-date one was left alone.
        QString auditLog;
        QCOMPARE(E2eCad::auditErrors(finishedOutputs, &auditLog), QList<int>(finishedOutputs.size(), 0));
        QVERIFY(!finishedOutputs.contains(doneOutput));
        QVERIFY(E2eCad::treeChanges(doneBefore, E2eCad::treeState(QFileInfo(doneOutput).absolutePath())).isEmpty());
        QCOMPARE(files.size(), planned);

        const QStringList changes = E2eCad::treeChanges(before, E2eCad::treeState(in.root));
        QVERIFY2(changes.isEmpty(), qPrintable(changes.join(QLatin1Char('\n'))));
    }

    // Append into a second output folder chosen by hand: every output keeps
    // its drawing's texts and adds the stand-in's translations.
    void folderAppendedIntoSecondOutput()
    {
        const FolderInput in = makeFolder(m_rig.path(QStringLiteral("append/图纸")));
        const QString secondOutput = m_rig.path(QStringLiteral("append/对照输出"));
        const E2eCad::TreeState before = E2eCad::treeState(in.root);

        E2eCad::DrawingRun run;
        run.input = in.root;
        run.writeMode = QStringLiteral("append");
        run.output = secondOutput;
        run.answers = {QStringLiteral("Yes")}; // 确认对照翻译
        const E2eCad::DrawingOutcome outcome = m_rig.run(run);
        QVERIFY2(E2eCad::runProblems(outcome).isEmpty(), qPrintable(E2eCad::runProblems(outcome)));
        QCOMPARE(outcome.modals.size(), 2);
        QCOMPARE(outcome.modals.at(1).title, QStringLiteral("确认对照翻译"));
        QCOMPARE(QDir::cleanPath(outcome.report.outputPath), QDir::cleanPath(secondOutput));
        QCOMPARE(outcome.report.succeededFiles, int(in.drawings.size()));
        QCOMPARE(outcome.report.failedFiles, int(in.broken.size()));

        const E2eCad::CheckpointRun checkpoint = E2eCad::checkpointRun(in.root);
        QCOMPARE(QDir::cleanPath(checkpoint.outputRoot), QDir::cleanPath(secondOutput));
        QList<QString> added;
        QStringList outputs;
        for (const E2eCad::CheckpointFile &file : E2eCad::checkpointFiles(checkpoint.batchId)) {
            if (in.broken.contains(file.inputPath))
                continue;
            QCOMPARE(file.workState, QStringLiteral("OUTPUT_COMMITTED"));
            QVERIFY2(file.outputPath.startsWith(secondOutput + QLatin1Char('/')), qPrintable(file.outputPath));
            outputs << file.outputPath;
            QString error;
            const QHash<QString, QString> source = E2eCad::drawingTexts(file.inputPath, &error);
            const QHash<QString, QString> output = E2eCad::drawingTexts(file.outputPath, &error);
            QVERIFY2(!output.isEmpty(), qPrintable(file.outputPath + QLatin1Char(' ') + error));
            // Each source text stays where it was; the translation comes beside
            // it, as a text of its own or after it in the same value.
            for (auto it = source.cbegin(); it != source.cend(); ++it)
                QVERIFY2(output.value(it.key()).contains(it.value()),
                         qPrintable(file.inputPath + QLatin1Char(' ') + it.key() + QLatin1Char(' ') + it.value()
                                    + QStringLiteral(" -> ") + output.value(it.key())));
            for (auto it = output.cbegin(); it != output.cend(); ++it) {
                if (source.value(it.key()) != it.value())
                    added << it.value();
            }
        }
        QCOMPARE(outputs.size(), int(in.drawings.size()));
        const QStringList answers = E2eCad::standinAnswers(m_rig.standins.chat, outcome.firstChatRequest);
        QVERIFY(!answers.isEmpty());
        const QStringList missing = E2eCad::answersMissingFrom(answers, added);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
        QString auditLog;
        QCOMPARE(E2eCad::auditErrors(outputs, &auditLog), QList<int>(outputs.size(), 0));

        const QStringList changes = E2eCad::treeChanges(before, E2eCad::treeState(in.root));
        QVERIFY2(changes.isEmpty(), qPrintable(changes.join(QLatin1Char('\n'))));
    }

    // DWG inputs beside a DXF, with DWG output, through the converter
    // stand-in: the drawings are converted smallest first, and as the
    // stand-in writes no DWG each translation is kept as a DXF.
    void dwgFolderKeepsTranslatedDxf()
    {
        const E2eCad::ConverterStandin converter;
        const QString root = m_rig.path(QStringLiteral("dwg/图纸"));
        const QStringList inputs{E2eCad::copyInto(root, E2eCad::fixture(QStringLiteral("example_2000.dwg"))),
                                 E2eCad::copyInto(root + QStringLiteral("/详图"), E2eCad::fixture(QStringLiteral("r11_entities-2d.dwg"))),
                                 E2eCad::copyInto(root, E2eCad::fixture(QStringLiteral("2000_Leader.dxf")))};
        for (const QString &input : inputs)
            QVERIFY(!input.isEmpty());
        const E2eCad::TreeState before = E2eCad::treeState(root);

        E2eCad::DrawingRun run;
        run.input = root;
        run.outputFormat = QStringLiteral("dwg");
        const E2eCad::DrawingOutcome outcome = m_rig.run(run);
        QVERIFY2(E2eCad::runProblems(outcome).isEmpty(), qPrintable(E2eCad::runProblems(outcome)));
        QCOMPARE(outcome.modals.size(), 1);

        // Converted first, smallest first: the exact billing follows the snapshots.
        const QStringList lines = outcome.log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList measured;
        for (const QString &line : lines) {
            const qsizetype at = line.indexOf(QStringLiteral("正在精确核算："));
            if (at >= 0)
                measured << line.mid(at + 7);
        }
        QCOMPARE(measured, (QStringList{QStringLiteral("详图/r11_entities-2d.dwg"), QStringLiteral("2000_Leader.dxf"),
                                        QStringLiteral("example_2000.dwg")}));
        const qsizetype converting = outcome.log.indexOf(QStringLiteral("正在转换 2 个 DWG 并规范化 1 个 DXF"));
        QVERIFY2(converting >= 0 && converting < outcome.log.indexOf(QStringLiteral("正在精确核算：")), qPrintable(outcome.log));

        // Each drawing's translation kept as a DXF, and the report says so.
        const TranslationCompletionReport &report = outcome.report;
        QCOMPARE(int(report.tone), int(TranslationCompletionReport::Attention));
        QCOMPARE(outcome.overlayBadge, QStringLiteral("已输出"));
        QCOMPARE(outcome.overlayTitle, QStringLiteral("翻译完成，部分文件已降级输出"));
        QCOMPARE(report.succeededFiles, 3);
        const E2eCad::CheckpointRun checkpoint = E2eCad::checkpointRun(root);
        QStringList kept;
        QStringList audited;
        for (const E2eCad::CheckpointFile &file : E2eCad::checkpointFiles(checkpoint.batchId)) {
            QCOMPARE(file.workState, QStringLiteral("OUTPUT_COMMITTED"));
            QVERIFY2(file.outputPath.endsWith(QStringLiteral(".dxf")), qPrintable(file.outputPath));
            const QString warning = QStringLiteral("DWG 未生成，已输出译文 DXF：%1").arg(QFileInfo(file.outputPath).fileName());
            QVERIFY2(outcome.log.contains(warning), qPrintable(warning));
            QVERIFY(report.summaryHints.contains(warning));
            kept << file.outputPath;
            QString error;
            QVERIFY2(!E2eCad::drawingTexts(file.outputPath, &error).isEmpty(), qPrintable(file.outputPath + error));
            // The stand-in's DXF of the R11 drawing is already one ezdxf cannot
            // read (a POLYLINE without its SEQEND); its translation is too.
            if (!file.inputPath.endsWith(QStringLiteral("r11_entities-2d.dwg")))
                audited << file.outputPath;
        }
        QCOMPARE(kept.size(), 3);
        QString auditLog;
        QVERIFY2(E2eCad::auditErrors(audited, &auditLog) == QList<int>(audited.size(), 0), qPrintable(auditLog));

        // The run's work folder of staged translations is gone.
        const QString workFolder = QDir(OdaCacheStorage(QString(), 0).workPath())
                                       .filePath(QStringLiteral("zvk-oda-deferred-%1").arg(checkpoint.batchId));
        QVERIFY2(!QFileInfo::exists(workFolder), qPrintable(workFolder));

        const QStringList changes = E2eCad::treeChanges(before, E2eCad::treeState(root));
        QVERIFY2(changes.isEmpty(), qPrintable(changes.join(QLatin1Char('\n'))));
    }

    // Prices of 10 points a page warn in the rough estimate; the stand-in
    // charges a point per page, and a balance of 1 point covers one drawing:
    // the batch pauses at the second, and after a recharge "充值后继续"
    // takes it to the end.
    void folderPausesForPointsAndResumes()
    {
        const auto setFigures = [this](qint64 balance) {
            m_rig.standins.commerce->withBackend([balance](TelvoCommerce::FakeCommerceBackend &fake) {
                fake.editProfile(QStringLiteral("demo"), [balance](TelvoCommerce::AccountProfile &profile) {
                    profile.cadPowerPerPage = 10;
                    profile.balancePoints = balance;
                    profile.meterPolicy.cadCharsPerPage = 2000;
                });
            });
        };
        setFigures(1);
        const QString root = m_rig.path(QStringLiteral("pause/图纸"));
        const QStringList inputs{E2eCad::copyInto(root, E2eCad::fixture(QStringLiteral("r11_entities-2d.dxf"))),
                                 E2eCad::copyInto(root, E2eCad::fixture(QStringLiteral("example_r12.dxf"))),
                                 E2eCad::copyInto(root, E2eCad::fixture(QStringLiteral("2000_Leader.dxf")))};
        const E2eCad::TreeState before = E2eCad::treeState(root);
        const int consumesBefore = int(E2eCad::consumeBodies(*m_rig.standins.commerce).size());

        E2eCad::DrawingRun run;
        run.input = root;
        // "余额可能不足": go on; the pause box: later, from the button.
        run.answers = {QStringLiteral("Yes"), QStringLiteral("稍后")};
        QString buttonWhilePaused;
        run.steps.append(E2eCad::DrawingRun::Step{QStringLiteral("paused for points"),
                          // The recharge comes after the first drawing's charge has
                          // been answered: a settlement from before it would
                          // report the old balance after the recharge and pause
                          // the batch again (the window believes the last
                          // settlement's balance).
                          [](MainWindow &window) {
                              return window.drawingView()->startButton()->text() == QStringLiteral("充值后继续")
                                  && !QApplication::activeModalWidget()
                                  && window.drawingView()->taskPanel()->logEdit()->toPlainText().contains(
                                      QStringLiteral("已扣除"));
                          },
                          [&](MainWindow &window) {
                              buttonWhilePaused = window.drawingView()->startButton()->text();
                              setFigures(5000);
                              window.drawingView()->startButton()->click();
                          }});
        const E2eCad::DrawingOutcome outcome = m_rig.run(run);
        setFigures(5000);
        QVERIFY2(E2eCad::runProblems(outcome).isEmpty(), qPrintable(E2eCad::runProblems(outcome)));
        QCOMPARE(outcome.modals.size(), 3);
        QCOMPARE(outcome.modals.at(1).title, QStringLiteral("余额可能不足"));
        QCOMPARE(outcome.modals.at(2).title, QStringLiteral("余额不足，任务已暂停"));
        QCOMPARE(buttonWhilePaused, QStringLiteral("充值后继续"));
        // Its counts: one drawing done or under way, two waiting (the paused
        // one goes back ahead of the last), the current one asking a point
        // while none is free.
        static const QRegularExpression counts(QStringLiteral("已完成 (\\d+) 个，正在处理 (\\d+) 个，等待处理 (\\d+) 个"));
        const QRegularExpressionMatch match = counts.match(outcome.modals.at(2).text);
        QVERIFY2(match.hasMatch(), qPrintable(outcome.modals.at(2).text));
        QCOMPARE(match.captured(1).toInt() + match.captured(2).toInt(), 1);
        QCOMPARE(match.captured(3).toInt(), 2);
        QVERIFY2(outcome.modals.at(2).text.contains(QStringLiteral("预计需要 1 点")), qPrintable(outcome.modals.at(2).text));
        QVERIFY(outcome.log.contains(QStringLiteral("正在重新核验余额并继续批量任务")));
        QVERIFY2(outcome.log.contains(QStringLiteral("批量翻译完成：成功 3，失败 0，已取消 0")), qPrintable(outcome.log));

        // The R11 drawing has no handles, so its texts cannot be pointed at a
        // style with a Chinese font: the card says so.
        QCOMPARE(int(outcome.report.tone), int(TranslationCompletionReport::Attention));
        QCOMPARE(outcome.report.detail, QStringLiteral("所有文件均已按所选格式输出，部分文件有版面提示"));
        QCOMPARE(outcome.report.succeededFiles, 3);
        QCOMPARE(E2eCad::consumeBodies(*m_rig.standins.commerce).size() - consumesBefore, 3);
        const E2eCad::CheckpointRun checkpoint = E2eCad::checkpointRun(root);
        QCOMPARE(checkpoint.status, QStringLiteral("COMPLETED"));
        qint64 units = 0;
        for (const E2eCad::CheckpointFile &file : E2eCad::checkpointFiles(checkpoint.batchId)) {
            QCOMPARE(file.workState, QStringLiteral("OUTPUT_COMMITTED"));
            QCOMPARE(file.billingState, QStringLiteral("SETTLED"));
            units += file.billingUnits;
        }
        QCOMPARE(outcome.report.chargedPoints, units);

        const QStringList changes = E2eCad::treeChanges(before, E2eCad::treeState(root));
        QVERIFY2(changes.isEmpty(), qPrintable(changes.join(QLatin1Char('\n'))));
    }
};

std::unique_ptr<QObject> makeCadFolderScenarioTest()
{
    return std::make_unique<CadFolderScenarioTest>();
}

#include "tst_CadFolder.moc"
