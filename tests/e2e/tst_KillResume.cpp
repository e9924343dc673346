// Runs killed while the service holds their first charge, and resumed in a
// restarted application: the application in a child process, the commerce
// stand-in holding the first consume and killing the child with SIGKILL the
// moment it arrives; then the restart, the recovery prompt and the rest of
// the run, with every operation charged once.

#include "E2eChild.h"
#include "E2eHarness.h"
#include "support/CommerceStandinWire.h"
#include "support/OfficeFixtures.h"
#include "support/TestSupport.h"

#include "commerce/services/PlatformSecretStore.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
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
    if (!QTest::qWaitFor(done, 10000))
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

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_standins.start(&error), qPrintable(error));
        QVERIFY2(TelvoCommerce::PlatformSecretStore().isAvailable(),
                 "no keyring: run in the private D-Bus session of scripts/test");
    }

    // A document folder run of three files, one at a time: killed when the
    // first file's charge reaches the service; the restart offers to resume,
    // and resuming settles the committed file under its checkpoint task and
    // translates only the other two.
    void killedDocumentRunResumesFromThePrompt()
    {
        const std::unique_ptr<QTemporaryDir> dir = TestSupport::makeTempDir();
        const QString root = dir->filePath(QStringLiteral("手册"));
        QVERIFY(writeOfficeFile(root + QStringLiteral("/a-guide.docx"), {QStringLiteral("Start the feed pump.")}));
        QVERIFY(writeOfficeFile(root + QStringLiteral("/b-notes.docx"), {QStringLiteral("Close the cover.")}));
        QVERIFY(writeOfficeFile(root + QStringLiteral("/sub/c-sheet.xlsx"), {QStringLiteral("Pressure")}));
        const QHash<QString, FileState> inputs = filesBelow(root);
        const AccountFigures before = accountFigures(*m_standins.commerce);
        QVERIFY(before.balance > 0);
        const qsizetype requestsBefore = m_standins.commerce->server().requests().size();

        E2e::ChildApplication child(m_standins, dir->filePath(QStringLiteral("home")), QStringLiteral("e2e-kill-document"));
        const auto kill = armKill();
        // The other two files never get their translations in the killed
        // run, so that the kill finds one file done.
        holdTranslationsOf({QStringLiteral("Close the cover."), QStringLiteral("Pressure")});
        QString error;
        QVERIFY2(child.start(&error), qPrintable(error));
        kill->pid = child.processId();

        // Sign-in, the folder, the start; the first charge ends the process.
        QTRY_VERIFY2_WITH_TIMEOUT(child.openModal().value("objectName").toString() == QLatin1String("commerceAuthDialog"),
                                  qPrintable(child.describe()), 60000);
        child.signIn();
        QTRY_VERIFY2_WITH_TIMEOUT(child.state().value("signedIn").toBool() && child.openModal().isEmpty(),
                                  qPrintable(child.describe()), 30000);
        child.send(QJsonObject{{"cmd", "document-folder"}, {"path", root}, {"source", "en"}, {"target", "zh-Hans"},
                               {"mode", 0}});
        QTRY_VERIFY2_WITH_TIMEOUT(child.state().value("documentMode").toBool(), qPrintable(child.describe()), 10000);
        child.send(QJsonObject{{"cmd", "start"}, {"page", "document"}});
        QTRY_VERIFY2_WITH_TIMEOUT(!child.isRunning(), qPrintable(child.describe()), 120000);
        QCOMPARE(kill->fired.load(), 1);
        QVERIFY2(child.errors().isEmpty(), qPrintable(child.describe()));
        QCOMPARE(child.modals().size(), 1); // the sign-in only
        disarmKill();

        // What the killed run left: its charged files' outputs.
        const QList<std::pair<QString, qint64>> charged = consumes(*m_standins.commerce, requestsBefore);
        QSet<QString> chargedIds;
        for (const auto &[id, units] : charged)
            chargedIds.insert(id);
        QCOMPARE(chargedIds.size(), 1);
        // Only the charged file has its output.
        const QString output = child.state().value("documentOutput").toString();
        QVERIFY(!output.isEmpty());
        const QHash<QString, FileState> committed = filesBelow(output);
        QVERIFY2(committed.size() == 1, qPrintable(QStringList(committed.keys()).join(QLatin1Char('\n'))));
        const qsizetype requestsAtRestart = m_standins.commerce->server().requests().size();

        // The restart: the session comes back, and once the update check is
        // done the recovery prompt offers the run.
        QVERIFY2(child.start(&error), qPrintable(error));
        QTRY_VERIFY2_WITH_TIMEOUT(!child.openModal().isEmpty(), qPrintable(child.describe()), 60000);
        const QJsonObject prompt = child.openModal();
        QCOMPARE(prompt.value("title").toString(), QStringLiteral("发现未完成任务"));
        QCOMPARE(prompt.value("text").toString(), QStringLiteral("检测到上次中断的文档翻译任务。"));
        QVERIFY2(prompt.value("informative").toString().contains(QStringLiteral("已完成 1 / 3 个文件，待恢复 2 个。")),
                 qPrintable(prompt.value("informative").toString()));
        QVERIFY(child.state().value("signedIn").toBool());
        QVERIFY(!child.state().value("updateCheckRunning").toBool());
        child.answer(QStringLiteral("恢复任务"));

        // The run goes on in the document mode to its end.
        QTRY_VERIFY2_WITH_TIMEOUT(child.documentLog().contains(QStringLiteral("批量文档完成"))
                                      && !child.state().value("documentUnfinished").toBool(),
                                  qPrintable(child.describe()), 120000);
        QVERIFY(child.state().value("documentMode").toBool());
        const QString log = child.documentLog();
        QVERIFY2(log.contains(QStringLiteral("检测到文件夹断点：已完成 1，待处理 2，源文件缺失 0。")), qPrintable(log));
        // The committed file's charge is settled again under its operation
        // before the other two run.
        QVERIFY2(log.contains(QStringLiteral("正在恢复 1 个已生成输出的计费记录，完成后继续剩余文件。")), qPrintable(log));
        const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Only the two unfinished files run again.
        QVERIFY2(log.contains(QStringLiteral("批量任务：待处理 2 个文档，已跳过 1 个已完成文件")), qPrintable(log));
        QVERIFY2(lines.last().contains(QStringLiteral("批量文档完成：成功 2，失败 0，已取消 0")), qPrintable(log));
        QVERIFY(child.overlayVisible());
        QCOMPARE(child.overlay().value("succeeded").toInt(), 2);
        QCOMPARE(child.modals().size(), 1); // the prompt only
        QVERIFY2(child.errors().isEmpty(), qPrintable(child.describe()));
        int exitCode = -1;
        QVERIFY(child.closeAndWait(30000, &exitCode));
        QCOMPARE(exitCode, 0);
        // The committed output stays as it was; the other two are new.
        QHash<QString, FileState> outputs = filesBelow(output);
        outputs.removeIf([](const auto &entry) { return !entry.key().endsWith(QLatin1String("_cn.docx"))
                                                        && !entry.key().endsWith(QLatin1String("_cn.xlsx")); });
        QVERIFY2(outputs.size() == 3, qPrintable(QStringList(outputs.keys()).join(QLatin1Char('\n'))));
        for (auto it = committed.begin(); it != committed.end(); ++it)
            QVERIFY2(outputs.value(it.key()) == it.value(), qPrintable(it.key()));

        // Each operation charged once: the held one may come again, the
        // other two come new; one ledger line each.
        QSet<QString> allIds = chargedIds;
        qint64 units = 0;
        QHash<QString, qint64> unitsById;
        for (const auto &[id, value] : charged + consumes(*m_standins.commerce, requestsAtRestart)) {
            allIds.insert(id);
            unitsById.insert(id, value);
        }
        QCOMPARE(allIds.size(), 3);
        bool heldSentAgain = false;
        for (const auto &[id, value] : consumes(*m_standins.commerce, requestsAtRestart))
            heldSentAgain |= chargedIds.contains(id);
        QVERIFY(heldSentAgain);
        for (const qint64 value : std::as_const(unitsById))
            units += value;
        const AccountFigures after = accountFigures(*m_standins.commerce);
        QCOMPARE(after.translationLines - before.translationLines, 3);
        QCOMPARE(before.balance - after.balance, units);
        QCOMPARE(filesBelow(root), inputs);
    }
};

std::unique_ptr<QObject> makeKillResumeTest()
{
    return std::make_unique<KillResumeTest>();
}

#include "tst_KillResume.moc"
