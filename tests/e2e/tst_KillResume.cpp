// Runs killed while the service holds one of their charges, and resumed in a
// restarted application: the application in a child process, the commerce
// stand-in holding a consume and killing the child with SIGKILL the moment
// it arrives; then the restart, the recovery prompt and the rest of the run,
// or, for a run killed at its last charge, the report made up at the start,
// with every operation charged once.

#include "E2eChild.h"
#include "E2eHarness.h"
#include "support/CommerceStandinWire.h"
#include "support/EventWait.h"
#include "support/OfficeFixtures.h"
#include "support/TestSupport.h"

#include "batch/BatchCheckpointStore.h"
#include "commerce/services/PlatformSecretStore.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <unistd.h>

using namespace TelvoCommerce;

namespace {

// The demo account as the service keeps it: balance and translation lines.
struct AccountFigures
{
    qint64 balance = -1;
    int translationLines = -1;
};

AccountFigures accountFigures(CommerceStandin &standin)
{
    struct Result
    {
        QMutex mutex;
        AccountFigures figures;
        bool done = false;
    };
    auto result = std::make_shared<Result>();
    standin.withBackend([result](FakeCommerceBackend &backend) {
        AuthRequest request;
        request.account = QStringLiteral("demo");
        request.password = backend.options().demoPassword;
        backend.authenticate(request, [&backend, result](CommerceResult<AccountSession> session) {
            if (!session.ok) {
                QMutexLocker lock(&result->mutex);
                result->done = true;
                return;
            }
            LedgerQuery query;
            query.filter = LedgerFilter::Translation;
            backend.fetchLedger(session.value.accessToken, query, [result](CommerceResult<LedgerPage> page) {
                QMutexLocker lock(&result->mutex);
                if (page.ok)
                    result->figures = {page.value.balance, page.value.total};
                result->done = true;
            });
        });
    });
    const auto done = [result] {
        QMutexLocker lock(&result->mutex);
        return result->done;
    };
    if (!QTest::qWaitFor(done, TestSupport::kEventWaitMs))
        return {};
    QMutexLocker lock(&result->mutex);
    return result->figures;
}

// The consumes the stand-in saw, from `from` on: operation id and units.
QList<std::pair<QString, qint64>> consumes(CommerceStandin &standin, qsizetype from = 0)
{
    QList<std::pair<QString, qint64>> list;
    const QList<LoopbackHttpsServer::Request> requests = standin.server().requests();
    for (qsizetype i = from; i < requests.size(); ++i) {
        if (!requests.at(i).path.endsWith("/translation-billing/consume"))
            continue;
        const UsageDescriptor usage = CommerceStandinWire::usage(QJsonDocument::fromJson(requests.at(i).body).object());
        list.append({usage.operationId, usage.units});
    }
    return list;
}

struct StoredFile
{
    QByteArray sha256;
    QDateTime modified;
    bool operator==(const StoredFile &) const = default;
};

// Every file below `root`, by path.
QHash<QString, StoredFile> filesBelow(const QString &root)
{
    QHash<QString, StoredFile> files;
    for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        files.insert(path, {QCryptographicHash::hash(TestSupport::readFile(path), QCryptographicHash::Sha256),
                            QFileInfo(path).lastModified()});
    }
    return files;
}

// SIGKILL for the child whose process id is set, from the stand-in's thread,
// at the consume numbered `at` (from 1); the ones before it are answered.
struct KillSwitch
{
    int at = 1;
    std::atomic<qint64> pid{0};
    std::atomic<int> arrived{0};
    std::atomic<int> fired{0};
};

// The checkpoint store the child's window uses, below its home.
QString checkpointFileBelow(const QString &home)
{
    QDirIterator it(home, {QStringLiteral("batch-checkpoints.sqlite")}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

// The report folders written below an output folder.
QStringList reportFolders(const QString &output)
{
    return QDir(output + QStringLiteral("/reports")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

} // namespace

class KillResumeTest : public QObject
{
    Q_OBJECT

    E2e::Standins m_standins;

    // Holds the next `at` consumes and kills the child as the last of them
    // arrives (booked by the service, its answer lost); those before it wait
    // for releaseEarlierAnswers().
    std::shared_ptr<KillSwitch> armKill(int at = 1)
    {
        auto kill = std::make_shared<KillSwitch>();
        kill->at = at;
        m_standins.commerce->setHeldObserver([kill](const QString &) {
            const qint64 pid = kill->pid.load();
            if (kill->arrived.fetch_add(1) + 1 == kill->at && pid > 0 && kill->fired.fetch_add(1) == 0)
                ::kill(pid_t(pid), SIGKILL);
        });
        m_standins.commerce->holdSettlementAnswers(at);
        return kill;
    }

    // The answers held before the kill go out: the killing consume's own is
    // kept by the stand-in until the child is gone, as the kill comes first.
    void releaseEarlierAnswers(const KillSwitch &kill)
    {
        if (kill.fired.load() == 0 && m_standins.commerce->heldCount() > 0)
            m_standins.commerce->releaseHeld();
    }

    // Requests of the chat stand-in that carry one of these texts are never
    // answered, until disarmKill().
    void holdTranslationsOf(const QStringList &texts)
    {
        m_standins.chat.setHandler([texts](const ChatCompletionsServer::Request &request) {
            for (const QString &text : texts) {
                if (request.body.contains(text.toUtf8())) {
                    ChatCompletionsServer::Reply never;
                    never.never = true;
                    return never;
                }
            }
            return ChatCompletionsServer::pseudoTranslation(request);
        });
    }

    void disarmKill()
    {
        m_standins.chat.setHandler(&ChatCompletionsServer::pseudoTranslation);
        m_standins.commerce->holdSettlementAnswers(0);
        m_standins.commerce->setHeldObserver({});
        // The killed client's connection is gone; the answer goes nowhere.
        m_standins.commerce->releaseHeld();
    }

    // A run killed at its first charge, and what it left.
    struct KilledRun
    {
        QString root;
        QHash<QString, StoredFile> inputs;
        AccountFigures before;
        qsizetype requestsBefore = 0;
        QStringList outputSuffixes;
        QString output;
        QSet<QString> charged;                // operations charged before the kill
        QHash<QString, StoredFile> committed;  // their outputs
    };

    // First start on a fresh home: sign-in, `setup` (a page command), the
    // start of `page`; the first charge that reaches the service kills the
    // child, and by then one file has its output.
    void runUntilKilledAtFirstCharge(E2e::ChildApplication &child, const QJsonObject &setup, const QString &page,
                                     KilledRun *run)
    {
        runUntilKilledAtCharge(child, setup, page, 1, run);
    }

    // The same, killed at the charge numbered `at`: by then `at` files have
    // their outputs and their charges are booked.
    void runUntilKilledAtCharge(E2e::ChildApplication &child, const QJsonObject &setup, const QString &page, int at,
                                KilledRun *run)
    {
        run->inputs = filesBelow(run->root);
        run->before = accountFigures(*m_standins.commerce);
        QVERIFY(run->before.balance > 0);
        run->requestsBefore = m_standins.commerce->server().requests().size();
        const auto kill = armKill(at);
        const auto disarm = qScopeGuard([this] { disarmKill(); });
        QString error;
        QVERIFY2(child.start(&error), qPrintable(error));
        kill->pid = child.processId();
        QTRY_VERIFY2_WITH_TIMEOUT(child.openModal().value("objectName").toString() == QLatin1String("commerceAuthDialog"),
                                  qPrintable(child.describe()), 60000);
        child.signIn();
        QTRY_VERIFY2_WITH_TIMEOUT(child.state().value("signedIn").toBool() && child.openModal().isEmpty(),
                                  qPrintable(child.describe()), TestSupport::kEventWaitMs);
        child.send(setup);
        const QString outputKey = page == QLatin1String("document") ? "documentOutput" : "drawingOutput";
        QTRY_VERIFY2_WITH_TIMEOUT(!child.state().value(outputKey).toString().isEmpty(), qPrintable(child.describe()),
                                  TestSupport::kEventWaitMs);
        run->output = child.state().value(outputKey).toString();
        child.send(QJsonObject{{"cmd", "start"}, {"page", page}});
        QVERIFY2(QTest::qWaitFor([&] {
                     releaseEarlierAnswers(*kill);
                     return !child.isRunning();
                 }, 180000),
                 qPrintable(child.describe()));
        QCOMPARE(kill->fired.load(), 1);
        QVERIFY2(child.errors().isEmpty(), qPrintable(child.describe()));
        QVERIFY2(child.modals().size() == 1, qPrintable(child.describe())); // the sign-in only
        for (const auto &[id, units] : consumes(*m_standins.commerce, run->requestsBefore))
            run->charged.insert(id);
        QCOMPARE(run->charged.size(), at);
        run->committed = outputsBelow(run->output, run->outputSuffixes);
        QVERIFY2(run->committed.size() == at, qPrintable(QStringList(run->committed.keys()).join(QLatin1Char('\n'))));
    }

    // After the restart: the session came back without a sign-in, and once
    // the update check is done the recovery prompt offers the killed run.
    void expectRecoveryPrompt(E2e::ChildApplication &child, const QString &text, const QString &counts)
    {
        QTRY_VERIFY2_WITH_TIMEOUT(child.openModal().value("title").toString() == QStringLiteral("发现未完成任务"),
                                  qPrintable(child.describe()), 60000);
        const QJsonObject prompt = child.openModal();
        QCOMPARE(prompt.value("text").toString(), text);
        QVERIFY2(prompt.value("informative").toString().contains(counts), qPrintable(prompt.value("informative").toString()));
        QVERIFY(child.state().value("signedIn").toBool());
        QVERIFY(!child.state().value("updateCheckRunning").toBool());
    }

    // The resumed run has ended: the window closes with code 0; the
    // committed output stays as it was and the others are new; each
    // operation is charged once (the held one may come again, the others
    // come new), one ledger line each, and the balance falls by exactly
    // their units; no input changed.
    void verifyResumedRun(E2e::ChildApplication &child, const KilledRun &run, int files)
    {
        QVERIFY2(child.errors().isEmpty(), qPrintable(child.describe()));
        int exitCode = -1;
        QVERIFY(child.closeAndWait(30000, &exitCode));
        QCOMPARE(exitCode, 0);

        const QHash<QString, StoredFile> outputs = outputsBelow(run.output, run.outputSuffixes);
        QVERIFY2(outputs.size() == files, qPrintable(QStringList(outputs.keys()).join(QLatin1Char('\n'))));
        for (auto it = run.committed.begin(); it != run.committed.end(); ++it)
            QVERIFY2(outputs.value(it.key()) == it.value(), qPrintable(it.key()));

        QHash<QString, qint64> unitsById;
        int heldSent = 0;
        for (const auto &[id, units] : consumes(*m_standins.commerce, run.requestsBefore)) {
            heldSent += run.charged.contains(id) ? 1 : 0;
            unitsById.insert(id, units);
        }
        QCOMPARE(unitsById.size(), files);
        QVERIFY(heldSent >= 2); // held, then settled again after the restart
        qint64 units = 0;
        for (const qint64 value : std::as_const(unitsById))
            units += value;
        const AccountFigures after = accountFigures(*m_standins.commerce);
        QCOMPARE(after.translationLines - run.before.translationLines, files);
        QCOMPARE(run.before.balance - after.balance, units);
        QCOMPARE(filesBelow(run.root), run.inputs);
    }

    // Waits for the end of a resumed CAD run; returns its log.
    static QString waitForCadRunEnd(E2e::ChildApplication &child)
    {
        QTest::qWaitFor([&child] {
            return child.drawingLog().contains(QStringLiteral("批量翻译完成")) && !child.state().value("cadRunActive").toBool()
                && child.state().value("activeTasks").toInt() == 0;
        }, 180000);
        return child.drawingLog();
    }

    static QHash<QString, StoredFile> outputsBelow(const QString &root, const QStringList &suffixes)
    {
        QHash<QString, StoredFile> outputs = filesBelow(root);
        outputs.removeIf([&suffixes](const auto &entry) {
            for (const QString &suffix : suffixes) {
                if (entry.key().endsWith(suffix))
                    return false;
            }
            return true;
        });
        return outputs;
    }

    // DXF runs go on without the converter's one-time prompt; one drawing at
    // a time, so that the kill finds one drawing done.
    static void useOneDrawingAtATime(E2e::ChildApplication &child)
    {
        child.setSetting(QStringLiteral("translation/odaEducationPromptVersion"), QStringLiteral("1"));
        child.setSetting(QStringLiteral("translation/processingConcurrency"), QStringLiteral("1"));
    }

    // The drawing folder of the CAD scenes, two levels deep; `files` of the
    // three, smallest first.
    static QString makeDrawingFolder(const QString &fixtures, const QString &root, int files)
    {
        const QList<std::pair<QString, QString>> copies{
            {QStringLiteral("r11_entities-2d.dxf"), QStringLiteral("r11_entities-2d.dxf")},
            {QStringLiteral("2000_Leader.dxf"), QStringLiteral("sub/2000_Leader.dxf")},
            {QStringLiteral("example_r12.dxf"), QStringLiteral("sub/deeper/example_r12.dxf")},
        };
        for (int i = 0; i < files; ++i) {
            const QString target = root + QLatin1Char('/') + copies.at(i).second;
            QDir().mkpath(QFileInfo(target).path());
            if (!QFile::copy(fixtures + QStringLiteral("/cad/") + copies.at(i).first, target))
                return {};
        }
        return root;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_standins.start(&error), qPrintable(error));
        QVERIFY2(TelvoCommerce::PlatformSecretStore().isAvailable(),
                 "no keyring: run in the private D-Bus session of scripts/test");
    }

    // A document folder run of three files: killed when the first file's
    // charge reaches the service (the other two never get their
    // translations); the restart offers to resume, and resuming settles the
    // committed file under its checkpoint task and translates only the other
    // two.
    void killedDocumentRunResumesFromThePrompt()
    {
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        KilledRun run;
        run.root = dir->filePath(QStringLiteral("手册"));
        run.outputSuffixes = {QStringLiteral("_cn.docx"), QStringLiteral("_cn.xlsx")};
        QVERIFY(writeOfficeFile(run.root + QStringLiteral("/a-guide.docx"), {QStringLiteral("Start the feed pump.")}));
        QVERIFY(writeOfficeFile(run.root + QStringLiteral("/b-notes.docx"), {QStringLiteral("Close the cover.")}));
        QVERIFY(writeOfficeFile(run.root + QStringLiteral("/sub/c-sheet.xlsx"), {QStringLiteral("Pressure")}));
        E2e::ChildApplication child(m_standins, dir->filePath(QStringLiteral("home")), QStringLiteral("e2e-kill-document"));
        holdTranslationsOf({QStringLiteral("Close the cover."), QStringLiteral("Pressure")});
        runUntilKilledAtFirstCharge(child,
                                    QJsonObject{{"cmd", "document-folder"}, {"path", run.root}, {"source", "en"},
                                                {"target", "zh-Hans"}, {"mode", 0}},
                                    QStringLiteral("document"), &run);
        if (QTest::currentTestFailed())
            return;

        QString error;
        QVERIFY2(child.start(&error), qPrintable(error));
        expectRecoveryPrompt(child, QStringLiteral("检测到上次中断的文档翻译任务。"),
                             QStringLiteral("已完成 1 / 3 个文件，待恢复 2 个。"));
        if (QTest::currentTestFailed())
            return;
        child.answer(QStringLiteral("恢复任务"));

        // The run goes on in the document mode to its end.
        QTRY_VERIFY2_WITH_TIMEOUT(child.documentLog().contains(QStringLiteral("批量文档完成"))
                                      && !child.state().value("documentUnfinished").toBool(),
                                  qPrintable(child.describe()), 120000);
        QVERIFY(child.state().value("documentMode").toBool());
        const QString log = child.documentLog();
        QVERIFY2(log.contains(QStringLiteral("检测到文件夹断点：已完成 1，待处理 2，源文件缺失 0。")), qPrintable(log));
        // The committed file's charge is settled again under its checkpoint
        // task before the other two run.
        QVERIFY2(log.contains(QStringLiteral("正在恢复 1 个已生成输出的计费记录，完成后继续剩余文件。")), qPrintable(log));
        QCOMPARE(child.settledTasks().filter(QRegularExpression(QStringLiteral("^document-checkpoint-.+"))).size(), 1);
        QVERIFY2(log.contains(QStringLiteral("批量任务：待处理 2 个文档，已跳过 1 个已完成文件")), qPrintable(log));
        const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(lines.last().contains(QStringLiteral("批量文档完成：成功 2，失败 0，已取消 0")), qPrintable(log));
        QVERIFY(child.overlayVisible());
        // The card counts the whole job, the file the killed run wrote too.
        QCOMPARE(child.overlay().value("succeeded").toInt(), 3);
        QCOMPARE(child.modals().size(), 1); // the prompt only
        verifyResumedRun(child, run, 3);
    }

    // A CAD folder run of three drawings, one at a time, killed when the
    // first drawing's charge reaches the service. The restart restores the
    // session; the prompt is put off, and a start on the same folder picks
    // up the checkpoint: the committed drawing settles under its checkpoint
    // task, and only the other two run.
    void killedCadFolderResumesOnTheSameFolder()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        KilledRun run;
        run.root = makeDrawingFolder(fixtures, dir->filePath(QStringLiteral("in")), 3);
        run.outputSuffixes = {QStringLiteral(".dxf")};
        QVERIFY(!run.root.isEmpty());
        E2e::ChildApplication child(m_standins, dir->filePath(QStringLiteral("home")), QStringLiteral("e2e-kill-cad"));
        useOneDrawingAtATime(child);
        runUntilKilledAtFirstCharge(child, QJsonObject{{"cmd", "drawing-path"}, {"path", run.root}},
                                    QStringLiteral("drawing"), &run);
        if (QTest::currentTestFailed())
            return;

        QString error;
        QVERIFY2(child.start(&error), qPrintable(error));
        expectRecoveryPrompt(child, QStringLiteral("检测到上次中断的图纸翻译任务。"),
                             QStringLiteral("已完成 1 / 3 个文件，待恢复 2 个。"));
        if (QTest::currentTestFailed())
            return;
        child.answer(QStringLiteral("稍后处理"));
        QTRY_VERIFY2_WITH_TIMEOUT(child.openModal().isEmpty(), qPrintable(child.describe()), TestSupport::kEventWaitMs);
        child.send(QJsonObject{{"cmd", "drawing-path"}, {"path", run.root}});
        QTRY_VERIFY2_WITH_TIMEOUT(child.state().value("drawingOutput").toString() == run.output,
                                  qPrintable(child.describe()), TestSupport::kEventWaitMs);
        child.send(QJsonObject{{"cmd", "start"}, {"page", "drawing"}});

        const QString log = waitForCadRunEnd(child);
        QVERIFY2(log.contains(QStringLiteral("检测到文件夹断点：已完成 1，待处理 2，源文件缺失 0。")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("批量任务：待处理 2 个图纸，已跳过 1 个已完成文件")), qPrintable(log));
        QCOMPARE(child.settledTasks().filter(QRegularExpression(QStringLiteral("^cad-checkpoint-.+"))).size(), 1);
        // The report counts every drawing of the resumed run.
        QVERIFY2(log.contains(QStringLiteral("批量翻译完成：成功 2，失败 0，已取消 0")), qPrintable(log));
        QVERIFY(child.overlayVisible());
        // The card counts the whole batch: the drawing written before the kill too.
        QCOMPARE(child.overlay().value("total").toInt(), 3);
        QCOMPARE(child.overlay().value("succeeded").toInt(), 3);
        QCOMPARE(child.modals().size(), 1); // the prompt only
        verifyResumedRun(child, run, 3);
    }

    // A CAD folder run of two drawings killed at its first charge; after the
    // restart the update dialog of a newer version comes first, then the
    // recovery prompt, which resumes the run to its end.
    void killedCadRunResumesFromThePrompt()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        KilledRun run;
        run.root = makeDrawingFolder(fixtures, dir->filePath(QStringLiteral("图纸")), 2);
        run.outputSuffixes = {QStringLiteral(".dxf")};
        QVERIFY(!run.root.isEmpty());
        E2e::ChildApplication child(m_standins, dir->filePath(QStringLiteral("home")),
                                    QStringLiteral("e2e-kill-cad-prompt"));
        useOneDrawingAtATime(child);
        runUntilKilledAtFirstCharge(child, QJsonObject{{"cmd", "drawing-path"}, {"path", run.root}},
                                    QStringLiteral("drawing"), &run);
        if (QTest::currentTestFailed())
            return;

        m_standins.commerce->setUpdateManifest(QJsonObject{{"version", "1.2.0"}, {"title", ""},
                                                           {"releaseNotes", QJsonArray{"更快的图纸解析"}}});
        const auto defaultManifest = qScopeGuard([this] { m_standins.commerce->setUpdateManifest(QJsonValue()); });
        QString error;
        QVERIFY2(child.start(&error), qPrintable(error));
        QTRY_VERIFY2_WITH_TIMEOUT(!child.openModal().isEmpty(), qPrintable(child.describe()), 60000);
        QCOMPARE(child.openModal().value("title").toString(), QStringLiteral("检查更新"));
        child.answer(QStringLiteral("×"));
        expectRecoveryPrompt(child, QStringLiteral("检测到上次中断的图纸翻译任务。"),
                             QStringLiteral("已完成 1 / 2 个文件，待恢复 1 个。"));
        if (QTest::currentTestFailed())
            return;
        child.answer(QStringLiteral("恢复任务"));

        const QString log = waitForCadRunEnd(child);
        QVERIFY2(log.contains(QStringLiteral("检测到文件夹断点：已完成 1，待处理 1，源文件缺失 0。")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("批量翻译完成：成功 1，失败 0，已取消 0")), qPrintable(log));
        QCOMPARE(child.modals().size(), 2); // the update dialog and the prompt
        verifyResumedRun(child, run, 2);
    }

    // A folder run of two files killed as the charge of its last output
    // reaches the service: every output is written and charged, no report.
    // The restart offers nothing: it finishes the run from its checkpoint,
    // says so once, settles the rows without a new charge, leaves the
    // outputs as they were, writes the report folder and archives the run,
    // so that no later start finds anything to offer or to finish.
    void killedAfterLastOutputIsReportedAtRestart_data()
    {
        QTest::addColumn<QString>("page");
        QTest::newRow("document folder") << QStringLiteral("document");
        QTest::newRow("drawing folder") << QStringLiteral("drawing");
    }

    void killedAfterLastOutputIsReportedAtRestart()
    {
        QFETCH(QString, page);
        const bool document = page == QLatin1String("document");
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        const QString home = dir->filePath(QStringLiteral("home"));
        KilledRun run;
        QJsonObject setup;
        if (document) {
            run.root = dir->filePath(QStringLiteral("手册"));
            run.outputSuffixes = {QStringLiteral("_cn.docx")};
            QVERIFY(writeOfficeFile(run.root + QStringLiteral("/a-guide.docx"), {QStringLiteral("Start the feed pump.")}));
            QVERIFY(writeOfficeFile(run.root + QStringLiteral("/sub/b-notes.docx"), {QStringLiteral("Close the cover.")}));
            setup = QJsonObject{{"cmd", "document-folder"}, {"path", run.root}, {"source", "en"},
                                {"target", "zh-Hans"}, {"mode", 0}};
        } else {
            ZVK_REQUIRE_FIXTURES(fixtures);
            run.root = makeDrawingFolder(fixtures, dir->filePath(QStringLiteral("图纸")), 2);
            QVERIFY(!run.root.isEmpty());
            run.outputSuffixes = {QStringLiteral(".dxf")};
            setup = QJsonObject{{"cmd", "drawing-path"}, {"path", run.root}};
        }
        E2e::ChildApplication child(m_standins, home, QStringLiteral("e2e-kill-unreported-") + page);
        if (!document)
            useOneDrawingAtATime(child);
        runUntilKilledAtCharge(child, setup, page, 2, &run);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(reportFolders(run.output).isEmpty());

        const qsizetype restartFrom = m_standins.commerce->server().requests().size();
        QString error;
        QVERIFY2(child.start(&error), qPrintable(error));
        const QString notice = QStringLiteral("上次%1翻译已写出全部输出，但在生成报告前中断；现按断点记录核对计费并补写报告。")
                                   .arg(document ? QStringLiteral("文档") : QStringLiteral("图纸"));
        const auto log = [&child, document] { return document ? child.documentLog() : child.drawingLog(); };
        // The run's end, or a box that stops it.
        QTRY_VERIFY2_WITH_TIMEOUT(!child.openModal().isEmpty()
                                      || (log().contains(notice) && child.overlayVisible()
                                          && !child.state().value("cadRunActive").toBool()
                                          && !child.state().value("documentUnfinished").toBool()
                                          && child.state().value("activeTasks").toInt() == 0),
                                  qPrintable(child.describe()), 180000);
        QVERIFY2(child.modals().isEmpty(), qPrintable(child.describe())); // no prompt, no box
        QVERIFY2(log().count(notice) == 1, qPrintable(log()));
        QCOMPARE(child.state().value("documentMode").toBool(), document);
        QCOMPARE(child.overlay().value("total").toInt(), 2);
        QCOMPARE(child.overlay().value("succeeded").toInt(), 2);
        QCOMPARE(child.overlay().value("failed").toInt(), 0);
        const QString account = child.state().value("account").toString();
        QVERIFY(!account.isEmpty());

        // The report folder of the whole run.
        const QStringList reports = reportFolders(run.output);
        QCOMPARE(reports.size(), 1);
        const QString summary = QString::fromUtf8(
            TestSupport::readFile(run.output + QStringLiteral("/reports/") + reports.first() + QStringLiteral("/summary.txt")));
        QVERIFY2(summary.contains(QStringLiteral("成功：2")) && summary.contains(QStringLiteral("失败：0")),
                 qPrintable(summary));

        // Each charge booked before the kill goes out at most once more, for
        // the answer the kill lost, and under its own operation.
        QHash<QString, int> sentAgain;
        for (const auto &[id, units] : consumes(*m_standins.commerce, restartFrom)) {
            QVERIFY2(run.charged.contains(id), qPrintable(id));
            ++sentAgain[id];
        }
        for (auto it = sentAgain.cbegin(); it != sentAgain.cend(); ++it)
            QVERIFY2(it.value() <= 1, qPrintable(QStringLiteral("%1 sent %2 times").arg(it.key()).arg(it.value())));
        verifyResumedRun(child, run, 2);
        if (QTest::currentTestFailed())
            return;

        // Nothing is left for the next start to offer or to finish.
        const QString checkpoints = checkpointFileBelow(home);
        QVERIFY(!checkpoints.isEmpty());
        BatchCheckpointStore store(checkpoints);
        QVERIFY2(store.recoverableRuns(account, &error).isEmpty() && error.isEmpty(), qPrintable(error));
        QVERIFY2(store.unreportedRuns(account, &error).isEmpty() && error.isEmpty(), qPrintable(error));
    }
};

std::unique_ptr<QObject> makeKillResumeTest()
{
    return std::make_unique<KillResumeTest>();
}

#include "tst_KillResume.moc"
