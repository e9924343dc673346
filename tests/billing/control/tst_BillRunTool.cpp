#include "BillingControlTests.h"

#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "support/EventWait.h"
#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include <csignal>

using namespace BillingControlTests;

namespace {

// The database is read with the sqlite3 program and not through the repository class, so the check
// does not depend on the code that wrote the file.
QByteArray sqlite(const QString &file, const QString &sql)
{
    return TestSupport::run(QStandardPaths::findExecutable(QStringLiteral("sqlite3")), {file, sql}, {}, 30000)
        .out.trimmed();
}

// Whether the process has stopped itself (state T in /proc).
bool stopped(qint64 pid)
{
    // The line has the form "123 (name) T ...". The name can itself contain blanks and brackets,
    // so the state is looked for after the last closing bracket: one for the bracket, one for the
    // blank.
    const QByteArray stat = TestSupport::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    // If the process is gone the text is empty, no bracket is found and the answer is false.
    return close > 0 && stat.mid(close + 2, 1) == "T";
}

} // namespace

// commercetool bill-run as a child process against the stand-in, killed
// with SIGKILL at the points where a charge could be lost or doubled, then
// resumed from its journal.
class BillRunToolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!PlatformSecretStore().isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        QVERIFY(m_rig.start());
        // A new application id for each run of the class keeps the stored session apart from a
        // real user's and from other test runs.
        m_appId = QStringLiteral("org.zvk-test.bill-run.%1").arg(QUuid::createUuid().toString(QUuid::Id128));
        // The password is passed by the name of an environment variable, which toolEnv() fills in.
        QCOMPARE(run({"sign-in", "--mode", "password", "--account", "demo", "--password-env", "ZVK_TEST_PASSWORD"})
                     .exitCode,
                 0);
        QVERIFY(makeOfficeCases(m_inputs.path()));
        // Thirty inputs: numbers divisible by 3 copy cut-stored4.docx, which makes ten, and the
        // other twenty copy stored2.docx. The numbers are padded to two digits, so file-02 sorts
        // before file-10 and name order equals number order.
        QVERIFY(QDir().mkpath(m_inputs.filePath("run30")));
        for (int i = 0; i < 30; ++i)
            QVERIFY(QFile::copy(m_inputs.filePath(i % 3 ? "stored2.docx" : "cut-stored4.docx"),
                                m_inputs.filePath(QStringLiteral("run30/file-%1.docx").arg(i, 2, 10, QChar('0')))));
    }

    void init()
    {
        // Replacing the folder drops the journal and outbox of the test before.
        m_data = std::make_unique<QTemporaryDir>();
        QVERIFY(m_data->isValid());
        m_balanceBefore = m_rig.balance();
        m_consumedAtStart = int(m_rig.requestsTo(kConsumePath).size());
    }

    void cleanup()
    {
        // A test that failed half way may leave a reply held, which would block later commands.
        m_rig.standin.releaseHeld();
    }

    void cleanupTestCase()
    {
        // Empty when the class was skipped before an id was made; then no session was stored
        // either.
        if (m_appId.isEmpty())
            return;
        // The identifier is global to this process, so it is set for the removal and put back
        // afterwards.
        setApplicationSecretIdentifier(m_appId);
        PlatformSecretStore().remove(accountSecretService(), QStringLiteral("active-session-v1"));
        setApplicationSecretIdentifier(QString());
    }

    // A clean run: one line per settled task, then the count; a second
    // run of the same journal charges nothing more.
    void runAndResumeChargeOnce()
    {
        const QStringList files{m_inputs.filePath("stored2.docx"), m_inputs.filePath("stored9.docx")};
        TestSupport::ProcessResult result = run(QStringList{"bill-run", "--journal", journal(), "--scene", "document",
                                                            "--data-dir", m_data->path()} + files);
        QCOMPARE(result.exitCode, 0);
        QList<QJsonObject> lines = TestSupport::jsonLines(result.out);
        // Two settled lines, one for each file, and the closing count.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0).value("event").toString(), QStringLiteral("settled"));
        QCOMPARE(lines.at(0).value("settlement").toObject().value("status").toInt(), 1);
        QCOMPARE(lines.last(), (QJsonObject{{"event", "done"}, {"settled", 2}, {"waiting", 0}}));
        // stored2.docx and stored9.docx are charged 2 + 9 = 11 points.
        QCOMPARE(m_rig.balance(), m_balanceBefore - 11);
        // The resumed run reports the same two settled tasks from the journal, and the check below
        // shows that nothing was charged again.
        result = run({"bill-run", "--resume", journal(), "--data-dir", m_data->path()});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(TestSupport::lastJsonLine(result.out), (QJsonObject{{"event", "done"}, {"settled", 2}, {"waiting", 0}}));
        checkChargedOnce();
        // A new run must not overwrite an existing journal, which may be the record of unfinished
        // charges. It is refused with exit code 2, and so is resuming from a file that is no
        // journal.
        QCOMPARE(run({"bill-run", "--journal", journal(), "--data-dir", m_data->path()}, 2).exitCode, 2);
        QCOMPARE(run({"bill-run", "--resume", m_inputs.filePath("stored2.docx")}, 2).exitCode, 2);
    }

    // preflight of a folder (the files a run takes, in walk order) with a
    // caller's id; access installs the lease and prints no key.
    void preflightAndAccessCommands()
    {
        const QString ids = QDir(m_data->path()).filePath("ids.json");
        const QString chosen = m_inputs.filePath("run30/file-03.docx");
        // The blanks around the id are deliberate: the descriptor must carry it trimmed.
        QVERIFY(TestSupport::writeFile(ids, QJsonDocument(QJsonObject{{chosen, " op-chosen "}}).toJson()));
        TestSupport::ProcessResult result = run({"preflight", "--scene", "document", "--ids", ids, "--data-dir",
                                                 m_data->path(), m_inputs.filePath("run30")});
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.err.contains("PREFLIGHT 30/30"));
        const QJsonObject out = TestSupport::lastJsonLine(result.out);
        QCOMPARE(out.value("ok").toBool(), true);
        const QJsonArray inputs = out.value("inputs").toArray();
        QCOMPARE(inputs.size(), 30);
        QCOMPARE(inputs.at(0).toObject().value("path").toString(), m_inputs.filePath("run30/file-00.docx"));
        QCOMPARE(inputs.at(3).toObject().value("descriptor").toObject().value("operationId").toString(),
                 QStringLiteral("op-chosen"));
        const QString requestId = out.value("requestId").toString();
        // Inputs without an id of their own get the request id and their position counted from
        // one, so index 4 ends in -5. The chosen id at index 3 does not shift the numbers after
        // it.
        QCOMPARE(inputs.at(4).toObject().value("descriptor").toObject().value("operationId").toString(),
                 requestId + "-5");
        const QJsonObject descriptor = inputs.at(0).toObject().value("descriptor").toObject();
        QCOMPARE(descriptor.value("scene").toString(), QStringLiteral("document"));
        QCOMPARE(descriptor.value("metadata").toObject().value("inputFormat").toString(), QStringLiteral("docx"));
        const QJsonObject estimate = out.value("estimate").toObject();
        // The whole list of keys is compared, so a field added to or dropped from the estimate
        // fails here.
        QCOMPARE(QStringList(estimate.keys()), (QStringList{"balanceAfter", "balanceKnown", "canAfford", "currentBalance",
                                                           "estimatedPoints", "reason", "units"}));
        QCOMPARE(out.value("parsedSnapshots").toArray(), QJsonArray());
        // A preflight gives an estimate and must leave the balance as it was.
        QCOMPARE(m_rig.balance(), m_balanceBefore);

        // "plans" is not a scene the tool knows, which makes this a usage error with exit code 2,
        // unlike the 1 of a refused request below.
        result = run({"preflight", "--scene", "plans", m_inputs.filePath("stored2.docx")}, 2);
        QCOMPARE(result.exitCode, 2);

        result = run({"access", "--no-install"}, 1);
        QCOMPARE(TestSupport::lastJsonLine(result.out).value("code").toString(),
                 QStringLiteral("LEASE_INSTALLATION_DISABLED"));
        result = run({"access"});
        QCOMPARE(result.exitCode, 0);
        const QJsonObject access = TestSupport::lastJsonLine(result.out);
        QCOMPARE(access.value("ok").toBool(), true);
        QVERIFY(access.value("access").toObject().value("credentialGeneration").toInteger() >= 1);
        QCOMPARE(access.value("translator").toObject().value("hasUsableCredential").toBool(), true);
        // The generation granted must be the one the translator holds, otherwise the grant would
        // refer to another key.
        QCOMPARE(access.value("translator").toObject().value("credentialGeneration"),
                 access.value("access").toObject().value("credentialGeneration"));
        // Neither the name of the key field nor the text of the offline grant may show up in the
        // output.
        QVERIFY(!result.out.contains("apiKey"));
        QVERIFY(!result.out.contains("mock-provider-grant"));
    }

    // A folder holding an unreadable drawing among readable ones: preflight
    // and bill-run bill the readable ones and list the other with its reason.
    void unreadableDrawingInAFolder()
    {
        const QString folder = QDir(m_data->path()).filePath("mixed");
        QVERIFY(QDir().mkpath(folder));
        // Hand-written R12 drawings of one and two texts.
        const auto drawing = [](const QStringList &texts) -> QByteArray {
            // A DXF file is a run of line pairs, a group code and then its value. The header names
            // the format version, and each text becomes a TEXT entity on layer 0 at the origin,
            // 2.5 high, with its words under code 1.
            QByteArray dxf = "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1009\n0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
            for (const QString &text : texts)
                dxf += "0\nTEXT\n8\n0\n10\n0.0\n20\n0.0\n30\n0.0\n40\n2.5\n1\n" + text.toUtf8() + "\n";
            return dxf + "0\nENDSEC\n0\nEOF\n";
        };
        QVERIFY(TestSupport::writeFile(folder + "/a.dxf", drawing({"GENERAL NOTES"})));
        QVERIFY(TestSupport::writeFile(folder + "/c.dxf", drawing({"SECTION A-A", "DETAIL 3"})));
        // What a damaged copy can hold: binary junk under the drawing's name.
        QVERIFY(TestSupport::writeFile(folder + "/b.dxf", QByteArray("\x00\x01garbage\xff", 11).repeated(40)));
        // The tool reports absolute paths, so the expected one is made absolute too.
        const QString broken = QDir(folder).absoluteFilePath("b.dxf");

        // The readable two alone, given by name, for the figures.
        TestSupport::ProcessResult result = run({"preflight", "--data-dir", m_data->path(), folder + "/a.dxf",
                                                 folder + "/c.dxf"});
        QCOMPARE(result.exitCode, 0);
        const QJsonObject alone = TestSupport::lastJsonLine(result.out);
        // With nothing unreadable the field is left out, not written as an empty list.
        QVERIFY(!alone.contains("unreadable"));

        result = run({"preflight", "--data-dir", m_data->path(), folder});
        QCOMPARE(result.exitCode, 0);
        QJsonObject out = TestSupport::lastJsonLine(result.out);
        QCOMPARE(out.value("ok").toBool(), true);
        QStringList paths;
        for (const QJsonValue &input : out.value("inputs").toArray())
            paths.append(QFileInfo(input.toObject().value("path").toString()).fileName());
        // The readable drawings keep their order, and the damaged one between them leaves no gap.
        QCOMPARE(paths, (QStringList{"a.dxf", "c.dxf"}));
        const QJsonArray unreadable = out.value("unreadable").toArray();
        QCOMPARE(unreadable.size(), 1);
        QCOMPARE(unreadable.at(0).toObject().value("path").toString(), broken);
        QCOMPARE(unreadable.at(0).toObject().value("code").toString(), QStringLiteral("METER_DXF_PARSE_FAILED"));
        QVERIFY(!unreadable.at(0).toObject().value("message").toString().isEmpty());
        // The damaged drawing must add nothing to the price, so the estimate equals that of the
        // two readable files alone.
        QCOMPARE(out.value("estimate").toObject().value("estimatedPoints"),
                 alone.value("estimate").toObject().value("estimatedPoints"));

        result = run({"bill-run", "--journal", journal(), "--data-dir", m_data->path(), folder});
        QCOMPARE(result.exitCode, 0);
        out = TestSupport::lastJsonLine(result.out);
        QCOMPARE(out.value("settled").toInt(), 2);
        QCOMPARE(out.value("waiting").toInt(), 0);
        // The run must list the same file with the same reason as the preflight did.
        QCOMPARE(out.value("unreadable").toArray(), unreadable);
        // The damaged file gets no task in the journal, so a resume does not wait for it.
        QCOMPARE(journalTasks().size(), 2);
        checkChargedOnce();

        // Given by name, or with nothing readable in the folder, it is refused as before.
        QCOMPARE(run({"preflight", "--data-dir", m_data->path(), broken}, 1).exitCode, 1);
        const QString bad = QDir(m_data->path()).filePath("bad");
        QVERIFY(QDir().mkpath(bad));
        QVERIFY(QFile::copy(broken, bad + "/only.dxf"));
        QCOMPARE(run({"preflight", "--data-dir", m_data->path(), bad}, 1).exitCode, 1);
    }

    void killedAtAFixedPoint_data()
    {
        QTest::addColumn<QString>("point");
        // Three stages of one charge: planned but not sent, sent but not answered, and booked on
        // the server with the answer not yet received.
        QTest::newRow("journal written, nothing settled") << "journal";
        QTest::newRow("consume reply held") << "held";
        QTest::newRow("charge booked, answer held") << "booked";
    }

    void killedAtAFixedPoint()
    {
        QFETCH(QString, point);
        const QStringList files{m_inputs.filePath("stored2.docx"), m_inputs.filePath("stored9.docx"),
                                m_inputs.filePath("cut-stored4.docx")};
        QStringList env;
        if (point == QLatin1String("journal"))
            env.append(QStringLiteral("ZVK_BILL_RUN_STOP_AFTER_JOURNAL=1"));
        else if (point == QLatin1String("held"))
            m_rig.standin.enqueueFor(kConsumePath, [] {
                // This scripted reply holds no settlement and is kept back, so the tool dies
                // waiting, with no word on whether it was charged.
                LoopbackHttpsServer::Reply reply = LoopbackHttpsServer::Reply::json(200, "{}");
                reply.holdUntilReleased = true;
                return reply;
            }());
        else
            m_rig.standin.holdSettlementAnswers(1);
        QProcess tool;
        startTool(tool, QStringList{"bill-run", "--journal", journal(), "--scene", "document", "--data-dir",
                                    m_data->path()} + files, env);
        if (point == QLatin1String("journal")) {
            // In this case the tool stops itself once the journal is written, so the kill lands at
            // an exact point instead of racing the first charge.
            QVERIFY(QTest::qWaitFor([&] { return stopped(tool.processId()); }, TestSupport::kEventWaitMs));
            QVERIFY(QFile::exists(journal()));
        } else {
            // One held answer shows that the tool's request has reached the server and the tool is
            // now waiting.
            QVERIFY(QTest::qWaitFor([&] { return m_rig.standin.heldCount() == 1; }, TestSupport::kEventWaitMs));
        }
        // Counted before the kill, so requests of the resumed run cannot blur it.
        const int consumedBeforeKill = int(m_rig.requestsTo(kConsumePath).size());
        ::kill(pid_t(tool.processId()), SIGKILL);
        QVERIFY(tool.waitForFinished(TestSupport::kEventWaitMs));
        // Confirms that the signal ended the tool and that it had not already finished by itself.
        QCOMPARE(tool.exitStatus(), QProcess::CrashExit);
        // Nothing may be sent for settlement before the journal is on disk; otherwise a charge
        // could exist that no resume knows about.
        if (point == QLatin1String("journal"))
            QCOMPARE(consumedBeforeKill, m_consumedAtStart);
        // The points are already gone although the tool never heard so. The resumed run has to
        // recognise that charge and not make a second one.
        if (point == QLatin1String("booked"))
            QVERIFY(m_rig.balance() < m_balanceBefore);
        // The held answer belongs to a dead process; it is let go before the resumed run talks to
        // the server.
        m_rig.standin.releaseHeld();

        const TestSupport::ProcessResult resumed = run({"bill-run", "--resume", journal(), "--data-dir", m_data->path()});
        // Exit code 3 is accepted beside 0, because the check that follows flushes the outbox
        // itself and judges the state after that.
        QVERIFY2(resumed.exitCode == 0 || resumed.exitCode == 3, resumed.err.constData());
        checkChargedOnce();
    }

    // Killed 20 times at random points of a 30-file run, each time picked
    // up again from the journal once one exists.
    void killedAtRandomPoints()
    {
        // The fixed seed repeats the same waits in each run, though what the tool is doing when
        // they end still depends on the machine.
        QRandomGenerator random(58);
        const QStringList fresh{"bill-run", "--journal", journal(), "--scene", "document", "--data-dir",
                                m_data->path(), m_inputs.filePath("run30")};
        const QStringList resume{"bill-run", "--resume", journal(), "--data-dir", m_data->path()};
        int killed = 0;
        for (int i = 0; i < 20; ++i) {
            QProcess tool;
            // A kill can come before the journal exists, and then there is nothing to resume. Once
            // it exists a fresh start would be refused, so the file decides which command is used.
            startTool(tool, QFile::exists(journal()) ? resume : fresh);
            // The first kill comes before any run can end, so a fast tool is killed at least once.
            QTest::qWait(i == 0 ? 5 : int(random.bounded(150, 1500)));
            // The tool may have finished during the wait. Such a round is not counted as a kill.
            if (tool.state() != QProcess::NotRunning) {
                ::kill(pid_t(tool.processId()), SIGKILL);
                ++killed;
                QVERIFY(tool.waitForFinished(TestSupport::kEventWaitMs));
            }
        }
        QVERIFY(killed > 0);
        // One undisturbed run finishes what the killed ones left.
        const TestSupport::ProcessResult last = run(QFile::exists(journal()) ? resume : fresh);
        QVERIFY2(last.exitCode == 0 || last.exitCode == 3, last.err.constData());
        // All thirty files must be in the journal, one task for each, however many starts it took.
        QCOMPARE(journalTasks().size(), 30);
        checkChargedOnce();
    }

private:
    QString journal() const { return QDir(m_data->path()).filePath(QStringLiteral("run-journal.json")); }

    QStringList toolArgs(const QStringList &args) const
    {
        // The connection options go before the command and its own arguments. The wait is capped
        // at 30 s, well inside the 120 s that run() allows the process.
        return QStringList{"--base-url", m_rig.standin.baseUrl().toString(), "--ca-file",
                           CommerceStandin::caCertificateFile(), "--app-id", m_appId, "--wait-ms", "30000"}
            + args;
    }

    QStringList toolEnv() const
    {
        // App key and password are passed through the environment and so stay out of the argument
        // list, which other processes can read.
        return {"ZVK_COMMERCE_APP_KEY=" + m_rig.standin.appKey(),
                "ZVK_TEST_PASSWORD=" + FakeCommerceBackendOptions().demoPassword};
    }

    TestSupport::ProcessResult run(const QStringList &args, int expectedExit = 0)
    {
        const TestSupport::ProcessResult result =
            TestSupport::run(TestSupport::binDir() + "/commercetool", toolArgs(args), {}, 120000, toolEnv());
        // The expected code decides just whether the output is logged; the caller still has to
        // compare the exit code itself.
        if (result.exitCode != expectedExit)
            qWarning() << args << result.exitCode << result.out << result.err;
        return result;
    }

    void startTool(QProcess &tool, const QStringList &args, const QStringList &extraEnv = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Split at the first equals sign, so a value may contain more of them: "A=b=c" sets A to
        // "b=c".
        for (const QString &pair : toolEnv() + extraEnv)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        tool.setProcessEnvironment(env);
        tool.start(TestSupport::binDir() + "/commercetool", toolArgs(args));
        QVERIFY(tool.waitForStarted(TestSupport::kEventWaitMs));
    }

    QJsonArray journalTasks() const
    {
        // A missing or unreadable journal gives an empty array, which checkChargedOnce() rejects
        // instead of passing with nothing to compare.
        return QJsonDocument::fromJson(TestSupport::readFile(journal())).object().value("tasks").toArray();
    }

    // After a flush every journal operation is SETTLED, the stand-in holds
    // one ledger line per charge, and the balance fell by the estimate.
    void checkChargedOnce()
    {
        // Deferred rows are included so that charges set aside for a later try are settled now and
        // not left open.
        const TestSupport::ProcessResult flushed =
            run({"outbox", "--flush", "--include-deferred", "--rows", "--data-dir", m_data->path()});
        QCOMPARE(flushed.exitCode, 0);
        QHash<QString, QJsonObject> rows;
        // The output also holds lines that describe no row; those without an operation id are
        // passed over.
        for (const QJsonObject &row : TestSupport::jsonLines(flushed.out))
            if (row.contains("operationId"))
                rows.insert(row.value("operationId").toString(), row);
        const QJsonArray tasks = journalTasks();
        QVERIFY(!tasks.isEmpty());
        // Equal sizes mean the outbox holds no operation the journal does not know, and lacks
        // none.
        QCOMPARE(rows.size(), tasks.size());
        qint64 estimated = 0;
        const QHash<QString, int> ledger = ledgerLines();
        for (const QJsonValue &value : tasks) {
            const QJsonObject descriptor = value.toObject().value("descriptor").toObject();
            const QJsonObject row = rows.value(descriptor.value("operationId").toString());
            QCOMPARE(row.value("state").toString(), QStringLiteral("SETTLED"));
            // A charge that was lost counts 0 and a doubled one 2, so both fail.
            QCOMPARE(ledger.value(row.value("serverRecordId").toString()), 1);
            estimated += descriptor.value("units").toInteger();
        }
        // The balance may fall by the sum of the journal's units and no more: tasks of 2 and 9
        // units take 11 points.
        QCOMPARE(m_rig.balance(), m_balanceBefore - estimated);
        // The tool may have been killed in the middle of a write, so the database file itself is
        // checked for damage.
        QCOMPARE(sqlite(QDir(m_data->path()).filePath("commerce-billing-outbox.sqlite"), "PRAGMA integrity_check"),
                 QByteArray("ok"));
    }

    // Ledger lines per record id, over every page.
    QHash<QString, int> ledgerLines()
    {
        // Lines of earlier tests are counted as well, but under their own record ids, so they do
        // not disturb the lookup.
        QHash<QString, int> counts;
        // The upper limit ends the loop even if the server keeps reporting more: 99 pages of 100
        // lines.
        for (int page = 1; page < 100; ++page) {
            std::optional<CommerceResult<LedgerPage>> answer;
            LedgerQuery query;
            query.page = page;
            query.pageSize = 100;
            m_rig.backend.fetchLedger(m_rig.account.accessTokenForBackendService(), query,
                                      [&](CommerceResult<LedgerPage> r) { answer = std::move(r); });
            // A failed or missing page ends the count early. An id that was not reached then reads
            // as 0, so the check fails instead of passing unnoticed.
            if (!QTest::qWaitFor([&] { return answer.has_value(); }, TestSupport::kEventWaitMs) || !answer->ok)
                break;
            for (const LedgerRecord &line : answer->value.records)
                ++counts[line.id];
            if (!answer->value.hasMore)
                break;
        }
        return counts;
    }

    Rig m_rig;
    QString m_appId;
    QTemporaryDir m_inputs;
    // Held by pointer so that init() can swap in a new folder; the old one is removed with its
    // object.
    std::unique_ptr<QTemporaryDir> m_data;
    qint64 m_balanceBefore = 0;
    int m_consumedAtStart = 0;
};

std::unique_ptr<QObject> makeBillRunToolTest()
{
    return std::make_unique<BillRunToolTest>();
}

#include "tst_BillRunTool.moc"
