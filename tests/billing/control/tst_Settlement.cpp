/*
 * Drives the billing controller against a local server that stands in for the billing backend.
 * Each test function starts from the Rig and the approved preflight of two documents that init()
 * builds. It binds a task to one of those inputs, settles it and compares what the signal reports
 * with the outbox rows, the balance and the requests the server received. A task has to be
 * registered before usage is attached to it or it is settled; only recovered usage skips
 * registration. Signal spies are created before the call they watch, because some settlements are
 * answered inside settleTask itself.
 */
#include "BillingControlTests.h"

#include "records/TranslationTypes.h"
#include "support/EventWait.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace BillingControlTests;

namespace {

// The values are picked to show conversion mistakes: 5000000000 does not fit in 32 bits, and scene
// 3 has to come out as "excel". The detailed flag decides between the short and the long set of
// metadata keys.
AiBudgetUsageSummary usageSummary(const QString &budgetKey, bool detailed)
{
    AiBudgetUsageSummary s;
    s.budgetKey = budgetKey;
    s.policyVersion = QStringLiteral("budget-v2");
    s.keyAlias = QStringLiteral("alias-1");
    s.poolId = QStringLiteral("pool-a");
    s.scene = 3;
    s.billableUnits = 5000000000LL;
    s.firstPassActualTokens = 17;
    s.retryRequests = 2;
    s.budgetExhausted = true;
    s.detailedTokenUsageReporting = detailed;
    s.detailObserved = true;
    s.retryCacheMissTokens = 9;
    return s;
}

} // namespace

class SettlementTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once, before the first test. The documents are only read afterwards, so
    // all tests can share them.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(makeOfficeCases(m_dir.path()));
    }

    // Qt Test calls this before each test function and again for each data row, so balances,
    // requests and outbox rows don't carry over between them.
    void init()
    {
        m_rig = std::make_unique<Rig>();
        QVERIFY(m_rig->start());
        std::optional<PreflightResult> r =
            m_rig->prepareAndWait({path("stored2.docx"), path("stored9.docx")}, BillingScene::Document);
        QVERIFY(r && r->ok);
        // The approval covers exactly the two paths passed above. Tests rely on this when they
        // expect cut.docx to be refused.
        m_preflight = r->value;
    }

    void cleanup()
    {
        // A test that fails between holding an answer and releasing it returns early, so the
        // release is repeated here before the rig is destroyed.
        m_rig->standin.releaseHeld();
        m_rig.reset();
    }

    void tasksAreBoundOnce()
    {
        TranslationBillingController &c = *m_rig->controller;
        QString error;
        // Registration trims the task id, so " t1 " is stored as "t1". The lookup does not trim,
        // which is why the padded id is not found on the next line.
        QVERIFY(c.registerTask(QStringLiteral(" t1 "), path("stored2.docx"), m_preflight, &error));
        QVERIFY(!c.hasRegisteredTask(QStringLiteral(" t1 ")));
        QVERIFY(c.hasRegisteredTask(QStringLiteral("t1")));
        // The unit count comes from the approved preflight, 2 for stored2.docx. An unknown task
        // gives 0 and not an error.
        QCOMPARE(c.registeredUnits(QStringLiteral("t1")), 2);
        QCOMPARE(c.registeredUnits(QStringLiteral("nobody")), 0);
        // A bound id stays bound: it is refused even for another input that the same preflight
        // approved.
        QVERIFY(!c.registerTask(QStringLiteral("t1"), path("stored9.docx"), m_preflight, &error));
        QCOMPARE(error, QStringLiteral("翻译任务已绑定计费记录"));
        // A blank id and an input outside the preflight are refused with the same message.
        for (const auto &[task, input] : {std::pair{QStringLiteral(" "), path("stored2.docx")},
                                          std::pair{QStringLiteral("t9"), path("cut.docx")}}) {
            QVERIFY(!c.registerTask(task, input, m_preflight, &error));
            QCOMPARE(error, QStringLiteral("翻译任务与已通过的计费预估不匹配"));
        }
        QVERIFY(!c.registerTask(QStringLiteral("t9"), path("cut.docx"), m_preflight)); // no error text asked

        // Two tasks of one input share its operation: one settlement at a time.
        QVERIFY(c.registerTask(QStringLiteral("t2"), path("stored2.docx"), m_preflight));
        QSignalSpy finished(&c, &TranslationBillingController::taskSettlementFinished);
        QVERIFY(c.settleTask(QStringLiteral("t1"), &error));
        // The refusal follows the operation, not the task id: t2 never began settling, yet it is
        // told that a settlement is running because t1 holds the shared operation.
        QVERIFY(!c.settleTask(QStringLiteral("t2"), &error));
        QCOMPARE(error, QStringLiteral("该翻译任务正在结算"));
        QVERIFY(!c.settleTask(QStringLiteral("t1"), &error));
        QVERIFY(!c.settleTask(QStringLiteral("nobody"), &error));
        QCOMPARE(error, QStringLiteral("翻译任务没有待结算计费记录"));
        // Dropping the waiting twin leaves the first one's settlement alone.
        c.abandonTask(QStringLiteral("t2"));
        // The wait runs the event loop and succeeds only on an emission that comes after it
        // starts, so it suits settlements that need a server answer. Once the task is reported,
        // its registration is gone.
        QVERIFY(finished.wait(TestSupport::kEventWaitMs));
        QCOMPARE(finished.first().at(0).toString(), QStringLiteral("t1"));
        QVERIFY(!c.hasRegisteredTask(QStringLiteral("t1")));
    }

    // Settled: the outbox row is SETTLED and the balance fell by its points.
    void aSettledTaskIsChargedOnce()
    {
        TranslationBillingController &c = *m_rig->controller;
        // Read before settling, since the charge is checked as a difference: 9 units must take 9
        // points from this value.
        const qint64 before = m_rig->balance();
        QVERIFY(c.registerTask(QStringLiteral("t"), path("stored9.docx"), m_preflight));
        QSignalSpy finished(&c, &TranslationBillingController::taskSettlementFinished);
        QVERIFY(c.settleTask(QStringLiteral("t")));
        QVERIFY(finished.wait(TestSupport::kEventWaitMs));
        // The signal carries the task id as argument 0 and the settlement as argument 1. Status 1
        // goes with a completed charge here.
        const auto settlement = finished.first().at(1).value<BillingSettlement>();
        QCOMPARE(settlement.status, 1);
        QCOMPARE(settlement.chargedPower, 9);
        QCOMPARE(m_rig->balance(), before - 9);
        // The operation id was fixed at preflight, per input path. Finding the same id in the
        // outbox row ties the charge to that approval.
        const QString operation = m_preflight.descriptors.value(path("stored9.docx")).operationId;
        const CommerceResult<QList<BillingOutboxRecord>> rows =
            m_rig->repository.records(m_rig->account.stableAccountScopeForBillingService());
        QVERIFY(rows.ok);
        QCOMPARE(rows.value.size(), 1);
        QCOMPARE(rows.value.first().usage.operationId, operation);
        QCOMPARE(BillingOutboxRepository::stateKey(rows.value.first().state), QStringLiteral("SETTLED"));
        // The request count guards against a second charge for one task, and pageCount must be the
        // approved 9 units.
        QCOMPARE(m_rig->requestsTo(kConsumePath).size(), 1);
        QCOMPARE(m_rig->requestsTo(kConsumePath).first().value("pageCount").toInteger(), 9);
    }

    // A task approved for one account ends after another account signed in
    // (the document page's tasks settle the same way): it settles for the
    // account of its preflight, held in the outbox until that account is
    // back; the account signed in meanwhile is never charged.
    void aTaskSettlesForItsPreflightsAccount()
    {
        TranslationBillingController &c = *m_rig->controller;
        // Kept now because the account's current scope changes with the next sign-in, while the
        // outbox rows are still looked up under this one.
        const QString owner = m_rig->account.stableAccountScopeForBillingService();
        QVERIFY(!owner.isEmpty());
        QCOMPARE(m_preflight.accountScope, owner);
        const qint64 before = m_rig->balance();
        QVERIFY(c.registerTask(QStringLiteral("t"), path("stored9.docx"), m_preflight));

        AuthRequest other;
        other.mode = AuthMode::Register;
        other.account = QStringLiteral("second-user");
        other.password = QStringLiteral("another-pass-9");
        m_rig->account.authenticate(other);
        // The first account may still count as signed in right after authenticate(), so the wait
        // also requires a different scope and no work in progress.
        QVERIFY(QTest::qWaitFor([&] { return m_rig->account.isAuthenticated() && !m_rig->account.isBusy()
                                             && m_rig->account.stableAccountScopeForBillingService() != owner; },
                                TestSupport::kEventWaitMs));
        // A known balance makes a wrong charge visible: taking the 9 points from this account
        // would leave 991 and not 1000.
        m_rig->standin.withBackend([](FakeCommerceBackend &b) {
            b.editProfile(QStringLiteral("second-user"), [](AccountProfile &p) { p.balancePoints = 1000; });
        });

        QSignalSpy finished(&c, &TranslationBillingController::taskSettlementFinished);
        QVERIFY(c.settleTask(QStringLiteral("t")));
        // The signal has already been emitted at this point, so calling wait() would only run into
        // its timeout. Status 3 means held in the outbox, and it ends the task's registration like
        // a charge does.
        QCOMPARE(finished.size(), 1); // answered inside the call
        QCOMPARE(finished.first().at(1).value<BillingSettlement>().status, 3);
        QVERIFY(!c.hasRegisteredTask(QStringLiteral("t")));
        // Lets the event loop run for a while, so that a request sent by mistake would reach the
        // server before the next check.
        QTest::qWait(100);
        QVERIFY(m_rig->requestsTo(kConsumePath).isEmpty());
        QCOMPARE(m_rig->balance(), qint64(1000));
        const CommerceResult<QList<BillingOutboxRecord>> waiting = m_rig->repository.records(owner);
        QVERIFY(waiting.ok);
        QCOMPARE(waiting.value.size(), 1);
        QCOMPARE(waiting.value.first().state, BillingOutboxState::Pending);

        // Signing the first account in again is enough to send the held row; the test calls no
        // flush.
        QVERIFY(m_rig->signIn());
        QVERIFY(QTest::qWaitFor([&] { return m_rig->requestsTo(kConsumePath).size() == 1; }, TestSupport::kEventWaitMs));
        // The server has the request before the client has handled the answer, so the balance is
        // polled until it has dropped.
        QTRY_COMPARE_WITH_TIMEOUT(m_rig->balance(), before - 9, TestSupport::kEventWaitMs);
        QCOMPARE(m_rig->repository.records(owner).value.first().state, BillingOutboxState::Settled);
    }

    // Each busy reply answers one settlement request. With 1, the first attempt gets 503 and the
    // retry succeeds, giving status 1. With 2, the retry gets 503 as well and the task ends with
    // status 2.
    void retryAnswers_data()
    {
        QTest::addColumn<int>("busyReplies");
        QTest::addColumn<int>("finalStatus");
        QTest::newRow("2 then 1") << 1 << 1;
        QTest::newRow("2 twice") << 2 << 2;
    }

    // The first "retry scheduled" answer keeps the task waiting; the
    // outcome of the retry (here sent by a flush) finishes it.
    void retryAnswers()
    {
        QFETCH(int, busyReplies);
        QFETCH(int, finalStatus);
        TranslationBillingController &c = *m_rig->controller;
        // Queued before settling, so that the first request already meets a busy reply.
        for (int i = 0; i < busyReplies; ++i)
            m_rig->standin.enqueueFor(kConsumePath, LoopbackHttpsServer::Reply::json(503, "{\"code\":503}"));
        QVERIFY(c.registerTask(QStringLiteral("t"), path("stored2.docx"), m_preflight));
        QSignalSpy finished(&c, &TranslationBillingController::taskSettlementFinished);
        QVERIFY(c.settleTask(QStringLiteral("t")));
        QVERIFY(QTest::qWaitFor([&] { return m_rig->requestsTo(kConsumePath).size() == 1; }, TestSupport::kEventWaitMs));
        // The request has arrived, but its 503 may not have been handled yet. The pause gives a
        // premature signal time to appear before the count is checked.
        QTest::qWait(200);
        QCOMPARE(finished.size(), 0);
        QVERIFY(c.hasRegisteredTask(QStringLiteral("t")));
        m_rig->service.flushOutbox(true);
        QVERIFY(finished.wait(TestSupport::kEventWaitMs));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(1).value<BillingSettlement>().status, finalStatus);
        QVERIFY(!c.hasRegisteredTask(QStringLiteral("t")));
    }

    void abandonedInFlightIsNeverReported()
    {
        TranslationBillingController &c = *m_rig->controller;
        m_rig->standin.holdSettlementAnswers(1);
        QVERIFY(c.registerTask(QStringLiteral("t"), path("stored2.docx"), m_preflight));
        QSignalSpy finished(&c, &TranslationBillingController::taskSettlementFinished);
        QVERIFY(c.settleTask(QStringLiteral("t")));
        // Waits until the server holds the answer, so the abandon surely happens while the request
        // is in flight.
        QVERIFY(QTest::qWaitFor([&] { return m_rig->standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        c.abandonTask(QStringLiteral("t"));
        QVERIFY(!c.hasRegisteredTask(QStringLiteral("t")));
        // Watching the service shows that the answer did arrive. Without this, a missing task
        // signal could simply mean that nothing had come back yet.
        QSignalSpy answered(&m_rig->service, &BillingService::settlementReady);
        m_rig->standin.releaseHeld();
        QVERIFY(answered.wait(TestSupport::kEventWaitMs));
        QTest::qWait(50);
        QCOMPARE(finished.size(), 0);
    }

    // With settlement switched off the service answers nothing: the task
    // stays in settlement until the caller abandons it.
    void unansweredSettlementWaitsForAbandon()
    {
        // A second rig is used beside the one from init(), and the preflight made with that first
        // rig is still accepted for registration here.
        Rig off(false);
        QVERIFY(off.start());
        TranslationBillingController &c = *off.controller;
        QVERIFY(c.registerTask(QStringLiteral("t"), path("stored2.docx"), m_preflight));
        QSignalSpy finished(&c, &TranslationBillingController::taskSettlementFinished);
        QSignalSpy messages(&off.service, &BillingService::billingMessageChanged);
        QVERIFY(c.settleTask(QStringLiteral("t")));
        QTest::qWait(200);
        QCOMPARE(finished.size(), 0);
        QVERIFY(!messages.isEmpty());
        QString error;
        // The task still counts as settling, so a second attempt is refused. Only abandonTask ends
        // that state in this setup.
        QVERIFY(!c.settleTask(QStringLiteral("t"), &error));
        QCOMPARE(error, QStringLiteral("该翻译任务正在结算"));
        c.abandonTask(QStringLiteral("t"));
        QVERIFY(!c.hasRegisteredTask(QStringLiteral("t")));
        QCOMPARE(off.requestsTo(kConsumePath).size(), 0);
    }

    // Signed out when the task ends: the settlement is held in the outbox
    // for the task's account and the task hears so at once; nothing is sent.
    void signedOutSettlementIsHeldForItsAccount()
    {
        TranslationBillingController &c = *m_rig->controller;
        // Read before logging out, because the held row is looked up under this scope afterwards.
        const QString owner = m_rig->account.stableAccountScopeForBillingService();
        QVERIFY(c.registerTask(QStringLiteral("t"), path("stored2.docx"), m_preflight));
        m_rig->account.logout();
        QVERIFY(QTest::qWaitFor([&] { return !m_rig->account.isAuthenticated(); }, TestSupport::kEventWaitMs));
        QSignalSpy finished(&c, &TranslationBillingController::taskSettlementFinished);
        QVERIFY(c.settleTask(QStringLiteral("t")));
        // No wait is needed: the held result, status 3, is delivered before settleTask returns.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(1).value<BillingSettlement>().status, 3);
        QVERIFY(!c.hasRegisteredTask(QStringLiteral("t")));
        QCOMPARE(m_rig->repository.records(owner).value.value(0).state, BillingOutboxState::Pending);
        QTest::qWait(100);
        QCOMPARE(m_rig->requestsTo(kConsumePath).size(), 0);
    }

    void aiUsageMetadataKeys()
    {
        TranslationBillingController &c = *m_rig->controller;
        QVERIFY(c.registerTask(QStringLiteral("t"), path("stored2.docx"), m_preflight));
        // Usage is refused when its budget key is blank after trimming or when the task is not
        // registered.
        QVERIFY(!c.attachAiUsage(QStringLiteral("t"), usageSummary(QStringLiteral("  "), false)));
        QVERIFY(!c.attachAiUsage(QStringLiteral("nobody"), usageSummary(QStringLiteral("k"), false)));

        // Without detailed reporting the map has 15 keys; with it 9 more are added, giving 24. The
        // type ids are compared too, because toLongLong() would also convert a value stored under
        // another type.
        const QVariantMap plain = TranslationBillingController::aiUsageMetadata(usageSummary("k", false));
        QCOMPARE(plain.size(), 15);
        QCOMPARE(plain.value("scene").toString(), QStringLiteral("excel"));
        QCOMPARE(plain.value("billableUnits").typeId(), QMetaType::LongLong);
        QCOMPARE(plain.value("billableUnits").toLongLong(), 5000000000LL);
        QCOMPARE(plain.value("retryRequests").typeId(), QMetaType::Int);
        QCOMPARE(plain.value("budgetExhausted").toBool(), true);
        const QVariantMap detailed = TranslationBillingController::aiUsageMetadata(usageSummary("k", true));
        QCOMPARE(detailed.size(), 24);
        QCOMPARE(detailed.value("detailedTokenUsageAvailable").toBool(), true);
        QCOMPARE(detailed.value("retryCacheMissTokens").toLongLong(), 9);
        AiBudgetUsageSummary incomplete = usageSummary("k", true);
        // An incomplete detail turns the availability flag off even though the summary asks for
        // details and has observed them. Scene 7 has no name of its own and becomes "unknown".
        incomplete.detailIncomplete = true;
        incomplete.scene = 7;
        const QVariantMap partial = TranslationBillingController::aiUsageMetadata(incomplete);
        QCOMPARE(partial.value("detailedTokenUsageAvailable").toBool(), false);
        QCOMPARE(partial.value("scene").toString(), QStringLiteral("unknown"));

        // The summary travels with the settlement.
        QVERIFY(c.attachAiUsage(QStringLiteral("t"), usageSummary(QStringLiteral("k"), false)));
        QSignalSpy finished(&c, &TranslationBillingController::taskSettlementFinished);
        QVERIFY(c.settleTask(QStringLiteral("t")));
        QVERIFY(finished.wait(TestSupport::kEventWaitMs));
        const QJsonObject sent = m_rig->requestsTo(kConsumePath).first().value("aiUsageSummary").toObject();
        QCOMPARE(sent.value("keyAlias").toString(), QStringLiteral("alias-1"));
        QCOMPARE(sent.size(), 15);
    }

    // Slashes, backslashes, whitespace and control characters count as separators. A run of them
    // becomes one space and the ends are trimmed, so "a/b\c" gives "a b c" and a name of
    // separators alone gives nothing. Names are cut at 160 characters: 200 go in, 160 come out.
    void billingGroups_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("expectedName"); // empty: no group
        QTest::newRow("separators") << " g1 " << "a/b\\c" << 3 << "a b c";
        QTest::newRow("runs and controls") << "g" << "  x//\\\\ y\t\n z\x7f " << 1 << "x y z";
        QTest::newRow("no files") << "g" << "a/b\\c" << 0 << "";
        QTest::newRow("blank id") << "  " << "name" << 2 << "";
        QTest::newRow("only separators") << "g" << "/\\/" << 2 << "";
        QTest::newRow("long name") << "g" << QString(200, 'n') << 2 << QString(160, 'n');
    }

    void billingGroups()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(int, count);
        QFETCH(QString, expectedName);
        const QVariantMap group = TranslationBillingController::billingGroupMetadata(id, name, count);
        // Attaching writes into the preflight it is given, so a copy is used and the original can
        // be checked at the end.
        TranslationBillingPreflight copy = m_preflight;
        const bool attached = m_rig->controller->attachBillingGroup(&copy, id, name, count);
        // Attaching must succeed exactly when the metadata is not empty: a blank id, a blank
        // cleaned name or a count of zero refuses the group.
        QCOMPARE(attached, !expectedName.isEmpty());
        QVERIFY(!m_rig->controller->attachBillingGroup(nullptr, id, name, count));
        if (expectedName.isEmpty()) {
            QVERIFY(group.isEmpty());
            return;
        }
        QCOMPARE(group, (QVariantMap{{"id", id.trimmed()}, {"type", "folder"}, {"displayName", expectedName},
                                     {"plannedFileCount", count}}));
        // The group goes to every descriptor of the preflight, not just to one input. The const
        // view keeps the loop from detaching the shared container.
        for (const UsageDescriptor &d : std::as_const(copy.descriptors))
            QCOMPARE(d.metadata.value("billingGroup").toMap(), group);
        QVERIFY(!m_preflight.descriptors.cbegin()->metadata.contains("billingGroup"));
    }

    // Settles from a descriptor built by hand, with no registered task and no preflight. The
    // operation id and the units therefore have to be complete in the descriptor itself, and 0
    // units are refused.
    void recoveredUsage()
    {
        TranslationBillingController &c = *m_rig->controller;
        QString error;
        const UsageDescriptor noUnits{QStringLiteral("op-r"), BillingScene::Cad, QString(), 0, {}};
        QVERIFY(!c.settleRecoveredUsage(QStringLiteral("r"), noUnits, &error));
        QCOMPARE(error, QStringLiteral("恢复计费记录缺少任务号、操作号或计费单位"));
        const UsageDescriptor usage{QStringLiteral(" op-r "), BillingScene::Cad, QString(), 2, {}};
        QSignalSpy finished(&c, &TranslationBillingController::taskSettlementFinished);
        QVERIFY(c.settleRecoveredUsage(QStringLiteral(" r "), usage, &error));
        // A different task id does not help: the operation is already being recovered, and it may
        // run only once at a time.
        QVERIFY(!c.settleRecoveredUsage(QStringLiteral("r2"), usage, &error));
        QCOMPARE(error, QStringLiteral("该断点计费记录正在恢复"));
        QVERIFY(finished.wait(TestSupport::kEventWaitMs));
        // Both ids are trimmed: " r " is reported as "r", and " op-r " appears as "op-r" inside
        // the request id.
        QCOMPARE(finished.first().at(0).toString(), QStringLiteral("r"));
        QCOMPARE(m_rig->requestsTo(kConsumePath).first().value("requestId").toString(),
                 QStringLiteral("telvo-cad:op-r:final"));
    }

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Removes the directory and the generated documents when the test object is destroyed, so it
    // has to outlive every single test.
    QTemporaryDir m_dir;
    // Replaced for each test. The controller references taken in the tests are valid only until
    // cleanup() resets it.
    std::unique_ptr<Rig> m_rig;
    TranslationBillingPreflight m_preflight;
};

std::unique_ptr<QObject> makeSettlementTest()
{
    return std::make_unique<SettlementTest>();
}

#include "tst_Settlement.moc"
