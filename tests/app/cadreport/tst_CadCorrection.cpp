// A task that asks the user about its translated texts, run by the window's
// real scheduler on a small drawing with the loopback chat-completions server,
// each question answered in the window's modal review dialog.
#include "CadReportTests.h"
#include "CadRunHarness.h"

#include "cad/dxf/NativeDxfParser.h"
#include "cad/pipeline/Scheduler.h"
#include "support/EventWait.h"
#include "support/TestSupport.h"
#include "support/ui/UiTestSupport.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/LearnDB.h"
#include "translation/rules/LearningEngine.h"
#include "translation/rules/PostProcessor.h"
#include "ui/views/InteractiveCorrectionDialog.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextEdit>
#include <QtTest>

#include <memory>

namespace {

// What the user does with one review dialog.
struct Answer
{
    QString button; // empty: the dialog is closed
    bool remember = false;
    QString edited; // the editor's text before the button
};

// An R12 drawing of one TEXT per line of `texts`, handles 1A0, 1A1, ...
QByteArray smallDrawing(const QStringList &texts)
{
    // Each DXF item is a pair of lines, a group code and then its value, so every piece added here
    // must keep that pairing or the rest of the drawing is misread.
    QByteArray dxf = "  0\nSECTION\n  2\nHEADER\n  9\n$ACADVER\n  1\nAC1009\n  0\nENDSEC\n"
                     "  0\nSECTION\n  2\nENTITIES\n";
    for (int i = 0; i < texts.size(); ++i) {
        // Handles are upper-case hex counted up from 1A0, and each text sits 10 units above the
        // one before: i = 2 gives handle 1A2 at y = 20.0. The tests look up results by these
        // handles.
        dxf += "  0\nTEXT\n  5\n" + QByteArray::number(0x1A0 + i, 16).toUpper() + "\n  8\n0\n 10\n0.0\n 20\n"
            + QByteArray::number(i * 10) + ".0\n 30\n0.0\n 40\n2.5\n  1\n" + texts.at(i).toUtf8() + "\n";
    }
    dxf += "  0\nENDSEC\n  0\nEOF\n";
    return dxf;
}

// Answers the next review dialog as `answer` says.
void answerDialog(UiTest::ModalAnswerer &answerer, const Answer &answer, QStringList *asked)
{
    // The answer is copied because the dialog opens long after the caller's loop variable has
    // gone. The list is reached through a pointer, so it has to live until the last dialog is
    // answered.
    answerer.answerWith([answer, asked](QWidget *modal) {
        auto *dialog = qobject_cast<InteractiveCorrectionDialog *>(modal);
        // A failed check returns from this lambda only and the test function runs on, which is why
        // the tests look at the answerer's failures afterwards.
        QVERIFY2(dialog, qPrintable(UiTest::describe(modal)));
        asked->append(dialog->findChild<QLabel *>(QStringLiteral("secondaryLabel"))->text());
        // An empty edit leaves the editor with the text the dialog put there.
        if (!answer.edited.isEmpty())
            dialog->findChild<QTextEdit *>()->setPlainText(answer.edited);
        // The box is set before the button, since pressing the button or rejecting ends the
        // dialog.
        dialog->findChild<QCheckBox *>()->setChecked(answer.remember);
        if (answer.button.isEmpty())
            dialog->reject();
        else
            QVERIFY(UiTest::clickButton(dialog, answer.button));
    });
}

} // namespace

// Each test builds its own window, scheduler and learning database through openWindow(), which has
// to come before the other helpers because they use h and learning. Qt Test calls cleanup() after
// each test, also after a failed one.
class CadCorrectionTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<CadRunHarness> h;
    std::shared_ptr<LearnDB> learning;
    std::unique_ptr<LearningEngine> engine;

    // The window's scheduler asks about every translation.
    bool openWindow(QString *error)
    {
        h = std::make_unique<CadRunHarness>();
        if (!h->open(error))
            return false;
        // Requests go to the harness's loopback server, so the key only has to be present.
        h->translator->setApiUrl(h->chat.url().toString());
        h->translator->setApiKey(QStringLiteral("sk-correction-test"));
        auto postProcessor = std::make_shared<PostProcessor>();
        // The tests need a question for each text, so the threshold is put at 1.0 to keep
        // translations from being applied unasked.
        postProcessor->setAutoApplyThreshold(1.0);
        h->scheduler->setPostProcessor(postProcessor);
        learning = std::make_shared<LearnDB>(h->dir.filePath(QStringLiteral("learning.sqlite")));
        engine = std::make_unique<LearningEngine>(learning);
        // The window is given a plain pointer; the engine stays owned by this test object.
        h->window->setLearningEngine(engine.get());
        return true;
    }

    // Every row of learning.sqlite, read through a connection of its own.
    QList<QVariantMap> learningRows() const
    {
        // The list stays empty when the file can't be opened or the query fails, just as it does
        // for a table without rows.
        QList<QVariantMap> rows;
        const QString name = QStringLiteral("cadreport-learning-check");
        {
            // The inner block ends the lives of the database handle and the query before
            // removeDatabase(), which Qt requires: a connection removed while still in use draws a
            // warning and leaves its queries invalid.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(learning->databasePath());
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(QStringLiteral("SELECT * FROM corrections"))) {
                    while (query.next()) {
                        // Rows are keyed by column name, so the checks don't depend on the order
                        // of the columns.
                        QVariantMap row;
                        for (int i = 0; i < query.record().count(); ++i)
                            row.insert(query.record().fieldName(i), query.value(i));
                        rows << row;
                    }
                }
            }
        }
        QSqlDatabase::removeDatabase(name);
        return rows;
    }

    // Writes the input drawing into the harness's directory and returns a task for it: "valves"
    // reads valves.dxf and writes valves.zh.dxf.
    TaskConfig interactiveTask(const QStringList &texts, const QString &name)
    {
        TaskConfig config;
        config.inputPath = h->dir.filePath(name + QStringLiteral(".dxf"));
        config.outputPath = h->dir.filePath(name + QStringLiteral(".zh.dxf"));
        TestSupport::writeFile(config.inputPath, smallDrawing(texts));
        config.sourceLang = QStringLiteral("en");
        config.targetLang = QStringLiteral("zh-CN");
        config.interactiveCorrection = true;
        // Answers are matched to texts purely by order, so the texts should be handled one at a
        // time.
        config.concurrency = 1;
        return config;
    }

private Q_SLOTS:
    void cleanup()
    {
        // The engine was built on the learning database, whose file lies in the harness's
        // directory, so they are released in that order and the harness last.
        engine.reset();
        learning.reset();
        h.reset();
    }

    // Each answer goes back to the waiting task, which goes on to the next
    // text and writes what was chosen; only an edit the user asked to
    // remember becomes a correction record.
    void answersReachTheTask()
    {
        QString error;
        QVERIFY2(openWindow(&error), qPrintable(error));
        const QStringList texts{QStringLiteral("Open the valve slowly"), QStringLiteral("Close the drain line"),
                                QStringLiteral("Check the pump seal"), QStringLiteral("Vent the upper tank"),
                                QStringLiteral("Clean the inlet filter")};
        // Answers pair with texts by index, so the second belongs to handle 1A1. It alone has both
        // an edit and the remember flag; the third drops the flag, and the others set it without
        // an edit, so just one record may result.
        const QList<Answer> answers{
            {QStringLiteral("Confirm AI translation"), true, QString()},
            {QStringLiteral("Use edited text"), true, QStringLiteral("关闭排水管线")},
            {QStringLiteral("Use edited text"), false, QStringLiteral("检查泵密封件")},
            {QStringLiteral("Keep original"), true, QString()},
            {QString(), true, QString()},
        };
        UiTest::ModalAnswerer answerer;
        QStringList asked;
        // All answers are queued before the task starts, because the dialogs open while the test
        // is waiting below.
        for (const Answer &answer : answers)
            answerDialog(answerer, answer, &asked);

        QSignalSpy completed(h->scheduler.get(), &Scheduler::taskCompleted);
        QSignalSpy failed(h->scheduler.get(), &Scheduler::taskFailed);
        const TaskConfig config = interactiveTask(texts, QStringLiteral("valves"));
        const QString taskId = h->scheduler->submitTask(config, QStringLiteral("5f3c9a21-correction"));
        QVERIFY(!taskId.isEmpty());
        // Waiting for either signal lets a failed task end the wait at once instead of running
        // into the timeout.
        QTRY_VERIFY_WITH_TIMEOUT(completed.count() + failed.count() == 1, 60000);
        // The emptiness is asked again inside the message because first() is invalid on an empty
        // spy and the message may be evaluated even when the check passes.
        QVERIFY2(failed.isEmpty(), failed.isEmpty() ? "" : qPrintable(failed.first().at(1).toString()));
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        QCOMPARE(answerer.pendingAnswers(), 0);
        QCOMPARE(asked.size(), texts.size());
        QVERIFY2(asked.first().startsWith(QStringLiteral("Handle 1A0")), qPrintable(asked.first()));
        // The dialog shows the first eight characters of the task id, 5f3c9a21 out of
        // 5f3c9a21-correction.
        for (const QString &where : std::as_const(asked))
            QVERIFY2(where.endsWith(QStringLiteral("Task 5f3c9a21")), qPrintable(where));

        // The drawing holds the chosen texts: the machine's, the edits, the sources.
        const ParseResult written = NativeDxfParser().parse(config.outputPath);
        QVERIFY2(written.success, qPrintable(written.errorMessage));
        QHash<QString, QString> byHandle;
        for (const TextEntity &entity : written.entities)
            byHandle.insert(entity.id, entity.text);
        // Entities sharing a handle would collapse into one entry, so a full count also shows that
        // the handles stayed distinct.
        QCOMPARE(byHandle.size(), texts.size());
        QCOMPARE(byHandle.value(QStringLiteral("1A1")), QStringLiteral("关闭排水管线"));
        QCOMPARE(byHandle.value(QStringLiteral("1A2")), QStringLiteral("检查泵密封件"));
        QCOMPARE(byHandle.value(QStringLiteral("1A3")), texts.at(3));
        // The server's wording isn't fixed in this test, so it is enough that the text differs
        // from the source.
        QVERIFY(byHandle.value(QStringLiteral("1A0")) != texts.at(0));
        QCOMPARE(byHandle.value(QStringLiteral("1A4")), texts.at(4)); // closed: kept as drawn

        const QList<QVariantMap> rows = learningRows();
        QCOMPARE(rows.size(), 1);
        const QVariantMap &row = rows.first();
        QCOMPARE(row.value(QStringLiteral("task_id")).toString(), taskId);
        QCOMPARE(row.value(QStringLiteral("entity_handle")).toString(), QStringLiteral("1A1"));
        QCOMPARE(row.value(QStringLiteral("original_text")).toString(), texts.at(1));
        QCOMPARE(row.value(QStringLiteral("corrected_text")).toString(), QStringLiteral("关闭排水管线"));
        QCOMPARE(row.value(QStringLiteral("category")).toString(), QStringLiteral("General"));
        QCOMPARE(row.value(QStringLiteral("reason")).toString(), QStringLiteral("interactive-review"));
        QVERIFY(!row.value(QStringLiteral("id")).toString().isEmpty());
        QVERIFY(row.value(QStringLiteral("timestamp")).toLongLong() > 0);
        // The machine's text is stored beside the user's edit, so the record holds both sides of
        // the correction.
        QVERIFY(!row.value(QStringLiteral("ai_translation")).toString().isEmpty());
        QVERIFY(row.value(QStringLiteral("user_id")).toString().isEmpty());
        QCOMPARE(row.value(QStringLiteral("high_priority")).toInt(), 0);
    }

    // The task ends while its question is open: the dialog still closes, and
    // once the task's owner is gone the answer is not sent anywhere.
    void taskEndsWhileTheDialogIsOpen()
    {
        // A call on the freed coordinator shows as QObject lacking the method.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("provideCorrection")));
        QString error;
        QVERIFY2(openWindow(&error), qPrintable(error));
        UiTest::ModalAnswerer answerer;
        QSignalSpy cancelled(h->scheduler.get(), &Scheduler::taskCancelled);
        // The lambdas below capture this by reference before it has a value; submitTask() fills it
        // in before the wait in which the dialog opens.
        QString taskId;
        // The task's coordinator, seen before the window's dialog opens.
        QPointer<QObject> coordinator;
        // Qt calls slots in the order they were connected. The window is detached and attached
        // again around the test's own connection, so the coordinator is noted before the window's
        // slot blocks in its modal dialog.
        h->window->setScheduler(nullptr);
        QObject::connect(h->scheduler.get(), &Scheduler::taskCorrectionNeeded, h->window.get(),
                         [&](const QString &, const TextEntity &, const QString &, QObject *context) {
                             coordinator = context;
                         });
        h->window->setScheduler(h->scheduler.get());
        bool ownerGone = false;
        answerer.answerWith([&](QWidget *modal) {
            // The guard closes the dialog on every way out, including a failed check that returns
            // early; otherwise the modal loop would go on running. The slot is called by name
            // because a plain QWidget has no reject().
            const auto closeModal = qScopeGuard([modal] { QMetaObject::invokeMethod(modal, "reject"); });
            QVERIFY(coordinator);
            h->scheduler->cancelTask(taskId);
            // This wait runs a nested event loop, so the cancellation is delivered while the
            // dialog is still open.
            QTRY_VERIFY_WITH_TIMEOUT(cancelled.count() == 1, TestSupport::kEventWaitMs);
            // The scheduler keeps each task's coordinator; its end ends them.
            h->window->setScheduler(nullptr);
            // The window lets go of the scheduler first so that it isn't left with a pointer to a
            // destroyed one. The QPointer then turns null, which proves the coordinator is gone
            // before the dialog closes.
            h->scheduler.reset();
            QVERIFY(!coordinator);
            // Reached only when every check above has passed, so it doubles as a sign that the
            // lambda ran to its end.
            ownerGone = true;
        });
        const TaskConfig config = interactiveTask({QStringLiteral("Open the valve slowly")}, QStringLiteral("gone"));
        taskId = h->scheduler->submitTask(config, QString());
        QVERIFY(!taskId.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(answerer.pendingAnswers() == 0, 60000);
        QVERIFY2(answerer.failures().isEmpty(), qPrintable(answerer.failures().join(QLatin1Char('\n'))));
        // A used-up answer doesn't show that the lambda has finished or that the dialog has
        // closed, so both are waited for here.
        QTRY_VERIFY(ownerGone && !QApplication::activeModalWidget());
        // An unanswered question must leave neither a correction record nor an output drawing.
        QVERIFY(learningRows().isEmpty());
        QVERIFY(!QFileInfo::exists(config.outputPath));
    }
};

// Hands the test object to the caller, who owns it, without exposing the class outside this
// source.
std::unique_ptr<QObject> makeCadCorrectionTest()
{
    return std::make_unique<CadCorrectionTest>();
}

#include "tst_CadCorrection.moc"
