// Runs killed while the service holds their first charge, and resumed in a
// restarted application: the application in a child process, the commerce
// stand-in holding the first consume and killing the child with SIGKILL the
// moment it arrives; then the restart, the recovery prompt and the rest of
// the run, with every operation charged once.

#include "E2eChild.h"
#include "E2eHarness.h"
#include "support/CommerceStandinWire.h"
#include "support/EventWait.h"
#include "support/OfficeFixtures.h"
#include "support/TestSupport.h"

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

namespace {

using namespace TelvoCommerce;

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

struct FileState
{
    QByteArray sha256;
    QDateTime modified;
    bool operator==(const FileState &) const = default;
};

// Every file below `root`, by path.
QHash<QString, FileState> filesBelow(const QString &root)
{
    QHash<QString, FileState> files;
    for (QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        files.insert(path, {QCryptographicHash::hash(TestSupport::readFile(path), QCryptographicHash::Sha256),
                            QFileInfo(path).lastModified()});
    }
    return files;
}

// SIGKILL for the child whose process id is set, from the stand-in's thread.
struct KillSwitch
{
    std::atomic<qint64> pid{0};
    std::atomic<int> fired{0};
};

} // namespace

class KillResumeTest : public QObject
{
    Q_OBJECT

    E2e::Standins m_standins;

    // Holds the next consume and kills the child as it arrives.
    std::shared_ptr<KillSwitch> armKill()
    {
        auto kill = std::make_shared<KillSwitch>();
        m_standins.commerce->setHeldObserver([kill](const QString &) {
            const qint64 pid = kill->pid.load();
            if (pid > 0 && kill->fired.fetch_add(1) == 0)
                ::kill(pid_t(pid), SIGKILL);
        });
        m_standins.commerce->holdSettlementAnswers(1);
        return kill;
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
        QHash<QString, FileState> inputs;
        AccountFigures before;
        qsizetype requestsBefore = 0;
        QStringList outputSuffixes;
        QString output;
        QSet<QString> charged;                // operations charged before the kill
        QHash<QString, FileState> committed;  // their outputs
    };

    // First start on a fresh home: sign-in, `setup` (a page command), the
    // start of `page`; the first charge that reaches the service kills the
    // child, and by then one file has its output.
    void runUntilKilledAtFirstCharge(E2e::ChildApplication &child, const QJsonObject &setup, const QString &page,
                                     KilledRun *run)
    {
        run->inputs = filesBelow(run->root);
        run->before = accountFigures(*m_standins.commerce);
        QVERIFY(run->before.balance > 0);
        run->requestsBefore = m_standins.commerce->server().requests().size();
        const auto kill = armKill();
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
        QTRY_VERIFY2_WITH_TIMEOUT(!child.isRunning(), qPrintable(child.describe()), 180000);
        QCOMPARE(kill->fired.load(), 1);
        QVERIFY2(child.errors().isEmpty(), qPrintable(child.describe()));
        QVERIFY2(child.modals().size() == 1, qPrintable(child.describe())); // the sign-in only
        for (const auto &[id, units] : consumes(*m_standins.commerce, run->requestsBefore))
            run->charged.insert(id);
        QCOMPARE(run->charged.size(), 1);
        run->committed = outputsBelow(run->output, run->outputSuffixes);
        QVERIFY2(run->committed.size() == 1, qPrintable(QStringList(run->committed.keys()).join(QLatin1Char('\n'))));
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

        const QHash<QString, FileState> outputs = outputsBelow(run.output, run.outputSuffixes);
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

    static QHash<QString, FileState> outputsBelow(const QString &root, const QStringList &suffixes)
    {
        QHash<QString, FileState> outputs = filesBelow(root);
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
};

std::unique_ptr<QObject> makeKillResumeTest()
{
    return std::make_unique<KillResumeTest>();
}

#include "tst_KillResume.moc"
