/*
 * Runs the interactive review of low-confidence translations in Coordinator and checks which text
 * and confidence come out. The post-process step works on a second thread and emits
 * correctionNeeded for an item in doubt; the main thread receives it while it waits in the event
 * loop, and replies through provideCorrection or ends the wait with requestCancel. Services must
 * be installed and the driver's callback set before the step starts, and results are read only
 * after the thread has been joined. The last test takes the same route through a whole execute()
 * call.
 */
#include "PipelineTestSupport.h"

#include "cad/pipeline/Coordinator.h"
#include "support/EventWait.h"

#include <QMetaObject>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <thread>

namespace {

// The drawn text goes into a property only when it is given. The "2 keep source" case depends on
// it: its result is "PUMP as drawn", not the entity's text "PUMP".
TextEntity entity(const QString &id, const QString &text, const QString &unprocessed)
{
    TextEntity one;
    one.id = id;
    one.text = text;
    if (!unprocessed.isEmpty())
        one.properties.insert(QStringLiteral("unprocessedText"), unprocessed);
    return one;
}

// No error message is set here, so the low-confidence message expected in answerDecidesTheText
// must have been added by the post-process step.
TranslationResult answer(const QString &id, const QString &translation, double confidence)
{
    TranslationResult result;
    result.id = id;
    result.translatedText = translation;
    result.confidence = confidence;
    result.success = true;
    return result;
}

struct Announcement
{
    QString handle;
    QString translation;
};

// Runs the post-process step on a pool thread, as a task would, and answers
// each announced item from this (the main) thread through the meta-object
// system, as the main window does.
class ReviewDriver : public QObject
{
public:
    // Must be set before run(), even to a lambda that does nothing, since calling an empty
    // std::function throws.
    std::function<void(Coordinator *, const Announcement &)> onAnnounced;
    QList<Announcement> announced;

    // Blocks until the step has ended, but keeps the event loop of the calling thread turning,
    // because the announcements are delivered through it.
    PostProcessResult run(Coordinator *coordinator, const QList<TextEntity> &entities,
                          const QList<TranslationResult> &results)
    {
        // The driver is the context object and lives in the calling thread, while the signal comes
        // from the step's thread. The automatic connection therefore queues the call, and the
        // lambda runs inside qWaitFor below, never on the step's thread.
        const QMetaObject::Connection connection = connect(
            coordinator, &Coordinator::correctionNeeded, this,
            [this](const TextEntity &item, const QString &translation, QObject *callbackContext) {
                const Announcement one{item.id, translation};
                announced.append(one);
                onAnnounced(qobject_cast<Coordinator *>(callbackContext), one);
            });
        // A plain thread: ThreadSanitizer sees its start and join.
        PostProcessResult value;
        // Only the flag is read while the thread runs. The plain value is written before the flag
        // is set and is read after join().
        std::atomic<bool> finished{false};
        std::thread step([&] {
            value = coordinator->stepPostProcess(entities, results);
            finished = true;
        });
        // A reply that never takes effect would leave the step waiting and join() blocked for
        // good, so a timeout turns into a cancel and the test can go on to fail in its
        // comparisons.
        if (!QTest::qWaitFor([&] { return finished.load(); }, TestSupport::kEventWaitMs)) {
            qWarning("the review did not end; cancelling it");
            coordinator->requestCancel();
        }
        // Has to come before the function is left: the thread's lambda refers to local variables
        // and to the caller's lists.
        step.join();
        disconnect(connection);
        QCoreApplication::processEvents(); // late announcements would show here
        return value;
    }
};

// Calls the slot by name, so the argument types must match its signature. The direct connection
// runs it at once on the calling thread. A failed QVERIFY leaves only this helper, not the test
// that called it.
void reply(Coordinator *coordinator, const QString &handle, const QString &text, int action)
{
    QVERIFY(QMetaObject::invokeMethod(coordinator, "provideCorrection", Qt::DirectConnection,
                                      Q_ARG(QString, handle), Q_ARG(QString, text), Q_ARG(int, action)));
}

TaskConfig interactiveConfig()
{
    TaskConfig config;
    config.inputPath = QStringLiteral("/nowhere/a.dxf");
    config.outputPath = QStringLiteral("/nowhere/b.dxf");
    config.interactiveCorrection = true;
    return config;
}

} // namespace

class CorrectionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A queued signal stores copies of its arguments by their meta type, and correctionNeeded
    // carries a TextEntity from one thread to another.
    void initTestCase() { qRegisterMetaType<TextEntity>(); }

    // The edited text counts for action 1 alone, where even an empty text is taken as the answer.
    // Actions 1 and 2 settle the item: confidence rises to 1.0 and the message is cleared. Action
    // 0 and the unknown 7 leave the translation at 0.5 with its low-confidence message.
    void answerDecidesTheText_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("edited");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<QString>("errorMessage");
        const QString lowConfidence = QStringLiteral("Low confidence; manual review required.");
        QTest::newRow("0 confirm") << 0 << QStringLiteral("ignored") << QStringLiteral("泵") << 0.5 << lowConfidence;
        QTest::newRow("1 edited") << 1 << QStringLiteral("水泵") << QStringLiteral("水泵") << 1.0 << QString();
        QTest::newRow("1 edited empty") << 1 << QString() << QString() << 1.0 << QString();
        QTest::newRow("2 keep source") << 2 << QStringLiteral("ignored") << QStringLiteral("PUMP as drawn") << 1.0
                                       << QString();
        QTest::newRow("unknown action") << 7 << QStringLiteral("ignored") << QStringLiteral("泵") << 0.5
                                        << lowConfidence;
    }
    // Of two results only E1 with 0.5 is announced; E2 with 0.95 passes through untouched. The
    // reply must show in results but not in reviewResults, which keeps the translation from before
    // the answer.
    void answerDecidesTheText()
    {
        QFETCH(int, action);
        QFETCH(QString, edited);
        QFETCH(QString, translation);
        QFETCH(double, confidence);
        QFETCH(QString, errorMessage);

        const PipelineServices services = PipelineServices::scripted();
        Coordinator coordinator(interactiveConfig());
        services.installInto(&coordinator);
        ReviewDriver driver;
        driver.onAnnounced = [&](Coordinator *target, const Announcement &item) {
            reply(target, item.handle, edited, action);
        };
        const QList<TextEntity> entities{entity(QStringLiteral("E1"), QStringLiteral("PUMP"), QStringLiteral("PUMP as drawn")),
                                         entity(QStringLiteral("E2"), QStringLiteral("VALVE"), QString())};
        const PostProcessResult value = driver.run(
            &coordinator, entities,
            {answer(QStringLiteral("E1"), QStringLiteral("泵"), 0.5), answer(QStringLiteral("E2"), QStringLiteral("阀"), 0.95)});

        QCOMPARE(driver.announced.size(), 1);
        QCOMPARE(driver.announced.at(0).handle, QStringLiteral("E1"));
        QCOMPARE(driver.announced.at(0).translation, QStringLiteral("泵"));
        QCOMPARE(value.results.size(), 2);
        const TranslationResult &reviewed = value.results.at(0);
        QCOMPARE(reviewed.translatedText, translation);
        QCOMPARE(reviewed.confidence, confidence);
        QVERIFY(reviewed.success);
        QCOMPARE(reviewed.errorMessage, errorMessage);
        QCOMPARE(value.results.at(1).translatedText, QStringLiteral("阀"));
        // The review list itself stays as the post-processor made it.
        QCOMPARE(value.reviewResults.size(), 1);
        QCOMPARE(value.reviewResults.at(0).translatedText, QStringLiteral("泵"));
    }

    // Two results share the id E1 and both are announced, each with its own translation, so the
    // second question must wait for its own reply.
    void repeatedIdsAreAskedInTurn()
    {
        const PipelineServices services = PipelineServices::scripted();
        Coordinator coordinator(interactiveConfig());
        services.installInto(&coordinator);
        ReviewDriver driver;
        int replies = 0;
        driver.onAnnounced = [&](Coordinator *target, const Announcement &item) {
            // The first announcement gets 甲 and the second 乙. Both replies land in results[0], so
            // 乙 replaces 甲 there and results[1] keeps "b".
            reply(target, item.handle, ++replies == 1 ? QStringLiteral("甲") : QStringLiteral("乙"), 1);
        };
        const PostProcessResult value =
            driver.run(&coordinator, {entity(QStringLiteral("E1"), QStringLiteral("PUMP"), QString())},
                       {answer(QStringLiteral("E1"), QStringLiteral("a"), 0.5),
                        answer(QStringLiteral("E1"), QStringLiteral("b"), 0.4)});
        QCOMPARE(driver.announced.size(), 2);
        QCOMPARE(driver.announced.at(0).translation, QStringLiteral("a"));
        QCOMPARE(driver.announced.at(1).translation, QStringLiteral("b"));
        // Each reply changes the first result of the id only.
        QCOMPARE(value.results.at(0).translatedText, QStringLiteral("乙"));
        QCOMPARE(value.results.at(1).translatedText, QStringLiteral("b"));
    }

    // Interactive correction stays on and the confidence of 0.1 is lower than that of items
    // announced in the other tests, so only enableRules = false can account for the silence.
    void rulesOffAnnounceNothing()
    {
        const PipelineServices services = PipelineServices::scripted();
        TaskConfig config = interactiveConfig();
        config.enableRules = false;
        Coordinator coordinator(config);
        services.installInto(&coordinator);
        ReviewDriver driver;
        // QFAIL returns from the lambda alone; the check that the announced list is empty backs it
        // up in the test itself.
        driver.onAnnounced = [](Coordinator *, const Announcement &) { QFAIL("nothing may be announced"); };
        const QList<TranslationResult> results{answer(QStringLiteral("E1"), QStringLiteral("泵"), 0.1)};
        const PostProcessResult value =
            driver.run(&coordinator, {entity(QStringLiteral("E1"), QStringLiteral("PUMP"), QString())}, results);
        QVERIFY(driver.announced.isEmpty());
        QCOMPARE(value.results.size(), 1);
        QCOMPARE(value.results.at(0).translatedText, QStringLiteral("泵"));
        QCOMPARE(value.results.at(0).confidence, 0.1);
    }

    void earlyAnswerIsTakenWithoutWaiting()
    {
        const PipelineServices services = PipelineServices::scripted();
        Coordinator coordinator(interactiveConfig());
        services.installInto(&coordinator);
        // Given before the step starts, so the coordinator has to keep the reply until E1 comes up
        // for review. The callback below sends nothing, which leaves this as the only source of 早.
        coordinator.provideCorrection(QStringLiteral("E1"), QStringLiteral("早"), 1);
        ReviewDriver driver;
        driver.onAnnounced = [](Coordinator *, const Announcement &) {};
        const PostProcessResult value =
            driver.run(&coordinator, {entity(QStringLiteral("E1"), QStringLiteral("PUMP"), QString())},
                       {answer(QStringLiteral("E1"), QStringLiteral("泵"), 0.5)});
        QCOMPARE(value.results.at(0).translatedText, QStringLiteral("早"));
    }

    // A cancel during the wait for E1 must release the step, leave the translation of E1 as it was
    // and keep E2 from being announced.
    void cancelWhileWaitingEndsTheReview()
    {
        const PipelineServices services = PipelineServices::scripted();
        Coordinator coordinator(interactiveConfig());
        services.installInto(&coordinator);
        ReviewDriver driver;
        driver.onAnnounced = [](Coordinator *target, const Announcement &) { target->requestCancel(); };
        QSignalSpy progress(&coordinator, &Coordinator::progressChanged);
        const PostProcessResult value = driver.run(
            &coordinator,
            {entity(QStringLiteral("E1"), QStringLiteral("PUMP"), QString()),
             entity(QStringLiteral("E2"), QStringLiteral("VALVE"), QString())},
            {answer(QStringLiteral("E1"), QStringLiteral("泵"), 0.5), answer(QStringLiteral("E2"), QStringLiteral("阀"), 0.5)});
        QCOMPARE(driver.announced.size(), 1);
        QCOMPARE(value.results.at(0).translatedText, QStringLiteral("泵"));
        // A step that went on to report more progress after the cancel would fail here.
        QCOMPARE(progress.count(), 1);
        QCOMPARE(progress.at(0).at(0).toInt(), 90);
    }

    // Covers the full run: a cancel given during the review has to end the task as Cancelled
    // before the writer is called.
    void cancelWhileWaitingCancelsTheTask()
    {
        const PipelineServices services = PipelineServices::scripted();
        // The low confidence of 0.3 sends the texts to review; a confident answer would let the
        // task finish with no wait to cancel.
        services.translator->answer = [](const TranslationRequest &request) {
            TranslationResult result = answer(request.id, QStringLiteral("译") + request.text, 0.3);
            result.sourceText = request.text;
            return result;
        };
        Coordinator coordinator(interactiveConfig());
        services.installInto(&coordinator);
        QList<QString> announced;
        connect(&coordinator, &Coordinator::correctionNeeded, this,
                [&](const TextEntity &item, const QString &, QObject *callbackContext) {
                    announced.append(item.id);
                    static_cast<Coordinator *>(callbackContext)->requestCancel();
                });
        TaskResult result;
        std::atomic<bool> finished{false};
        std::thread task([&] {
            result = coordinator.execute();
            finished = true;
        });
        // The outcome is kept and checked only after join(). A failing QVERIFY returns at once,
        // and destroying a thread that is still joinable ends the whole process.
        const bool ended = QTest::qWaitFor([&] { return finished.load(); }, TestSupport::kEventWaitMs);
        if (!ended)
            coordinator.requestCancel();
        task.join();
        QVERIFY(ended);
        QCOMPARE(result.status, TaskStatus::Cancelled);
        QCOMPARE(announced.size(), 1);
        // The cast relies on scripted() having put a RecordingWriter behind the writer pointer.
        QVERIFY(static_cast<RecordingWriter *>(services.writer.get())->calls().isEmpty());
    }
};

std::unique_ptr<QObject> makeCorrectionTest()
{
    return std::make_unique<CorrectionTest>();
}

#include "tst_Correction.moc"
