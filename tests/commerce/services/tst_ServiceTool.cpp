#include "ServiceTests.h"

#include "commerce/services/PlatformSecretStore.h"
#include "commerce/services/SecretStoreNames.h"
#include "commerce/services/StartupMessageStore.h"
#include "support/CommerceStandin.h"
#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace TelvoCommerce;

namespace {

// commercetool's recharge, confirm, invoices, messages and watch against the
// stand-in, on a session saved by its sign-in under a keyring identifier of
// their own.
class ServiceToolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (!PlatformSecretStore().isAvailable())
            QSKIP("No Secret Service: run through scripts/test");
        CommerceStandin::Options options;
        options.startupMessages = QJsonArray{
            QJsonObject{{"id", "m-1"}, {"title", "维护通知"}, {"message", "<b>今晚</b>维护"}, {"priority", 5}}};
        m_standin = std::make_unique<CommerceStandin>(options);
        QString error;
        QVERIFY2(m_standin->start(&error), qPrintable(error));
        // Set before the first run, because sign-in saves the session under this identifier and
        // later runs look for it there.
        m_appId = uniqueSecretService(QStringLiteral("service-tool"));
        // value(0) on an empty list gives an empty object, so a tool that printed nothing fails
        // the comparison and does not crash the test.
        QCOMPARE(run({"sign-in", "--mode", "password", "--account", "demo", "--password-env", "ZVK_TEST_PASSWORD"})
                     .value(0)
                     .value("ok"),
                 QJsonValue(true));
    }

    // The identifier is set in this process first, so that accountSecretService gives the name the
    // tool saved under; it is put back after the removal.
    void cleanupTestCase()
    {
        setApplicationSecretIdentifier(m_appId);
        PlatformSecretStore().remove(accountSecretService(), QStringLiteral("active-session-v1"));
        setApplicationSecretIdentifier(QString());
    }

    // One long chain on purpose: the invoice steps need an order that the confirm step has paid,
    // and that needs the one from recharge.
    void rechargeConfirmAndInvoice()
    {
        QList<QJsonObject> out = run({"recharge", "--plan", "points-1000"});
        QCOMPARE(out.size(), 1);
        const QJsonObject session = out.first().value("session").toObject();
        QCOMPARE(out.first().value("ok"), QJsonValue(true));
        const QJsonObject intent = session.value("intent").toObject();
        const QJsonObject order = session.value("order").toObject();
        // The tool prints the form's size in place of its content.
        QCOMPARE(intent.value("paymentForm").toString(), QStringLiteral("[0 bytes]"));
        QVERIFY(!intent.contains("hasPaymentForm"));
        QVERIFY(intent.value("paymentUrl").toString().startsWith("https://" + CommerceStandin::paymentHost() + "/"));
        QCOMPARE(intent.value("orderId"), order.value("id"));
        QCOMPARE(order.value("planId").toString(), QStringLiteral("points-1000"));
        const QString orderId = order.value("id").toString();

        // A request the service turns down gives exit code 1 and a single line with "ok" false.
        QCOMPARE(run({"recharge", "--plan", "points-9"}, 1),
                 (QList<QJsonObject>{{{"message", "充值套餐不存在，请刷新后重试"}, {"ok", false}}}));

        // Two pending answers and three attempts: attempts 1 and 2 each print a progress line and
        // the third finds the order paid, three lines in all. The zero interval keeps the test
        // from sleeping.
        m_standin->withBackend([](FakeCommerceBackend &b) { b.setPaymentConfirmationPendingAttempts(2); });
        out = run({"confirm", "--order", orderId, "--attempts", "3", "--interval-ms", "0"});
        QCOMPARE(out.size(), 3);
        QCOMPARE(out.at(0), QJsonObject({{"message", "支付结果确认中（1/3）"}, {"progress", true}}));
        QCOMPARE(out.at(1), QJsonObject({{"message", "支付结果确认中（2/3）"}, {"progress", true}}));
        QCOMPARE(out.at(2).value("message").toString(), QStringLiteral("支付已确认"));
        QCOMPARE(out.at(2).value("order").toObject().value("status").toInt(), int(CommerceOrderStatus::Paid));

        // A second order stays pending: the poll ends without confirmation.
        const QString pending =
            run({"recharge", "--plan", "points-1000"}).value(0).value("session").toObject().value("order").toObject().value("id").toString();
        // Five pending answers against one attempt, so the polling gives up first. The last
        // attempt prints the failure, not a progress line.
        m_standin->withBackend([](FakeCommerceBackend &b) { b.setPaymentConfirmationPendingAttempts(5); });
        out = run({"confirm", "--order", pending, "--attempts", "1", "--interval-ms", "0"}, 1);
        QCOMPARE(out, (QList<QJsonObject>{{{"message", "暂未收到支付确认，请稍后重试"}, {"ok", false}}}));

        out = run({"invoices"});
        QCOMPARE(out.size(), 1);
        // Two orders exist by now, but the one still pending cannot be invoiced, so a single order
        // is offered.
        QCOMPARE(out.first().value("availableOrders").toObject().value("rechargeOrders").toArray().size(), 1);
        QCOMPARE(out.first().value("records").toArray(), QJsonArray());

        out = run({"invoices", "--submit", "--email", "a@example.com", "--title", "泰沃", "--company", "--tax-no",
                   "91310000X", "--order", orderId});
        // Submitting prints the new invoice first and then the refreshed lists, where the order
        // has moved from the available ones to the records.
        QCOMPARE(out.size(), 2);
        const QJsonObject submitted = out.first().value("submitted").toObject();
        QCOMPARE(submitted.value("taxNo").toString(), QStringLiteral("91310000X"));
        QCOMPARE(submitted.value("items").toArray().size(), 1);
        QCOMPARE(out.last().value("availableOrders").toObject().value("rechargeOrders").toArray(), QJsonArray());
        QCOMPARE(out.last().value("records").toArray().size(), 1);

        QCOMPARE(run({"invoices", "--submit", "--email", "a@example.com", "--title", "泰沃"}, 1),
                 (QList<QJsonObject>{{{"message", "请至少选择一笔可开发票订单"}, {"ok", false}}}));
        // Invoice details without --submit are a usage error: exit code 2 and no JSON lines,
        // unlike the refusal above.
        QVERIFY(run({"invoices", "--title", "x"}, 2).isEmpty());
    }

    void messagesMergeIntoTheSettingsFile()
    {
        QTemporaryDir dir;
        const QString settings = dir.filePath("messages.ini");
        QList<QJsonObject> out = run({"messages", "--settings", settings});
        QCOMPARE(out.size(), 1);
        const QJsonArray messages = out.first().value("messages").toArray();
        QCOMPARE(messages.size(), 1);
        // Texts stay as the service sent them.
        QCOMPARE(messages.first().toObject().value("message").toString(), QStringLiteral("<b>今晚</b>维护"));
        QCOMPARE(out.first().value("next").toObject().value("id").toString(), QStringLiteral("m-1"));
        QCOMPARE(out.first().value("unread").toInt(), 1);
        const QByteArray ini = TestSupport::readFile(settings);
        // The settings name the account by its derived key, and the next line checks that the raw
        // id appears nowhere.
        QVERIFY(ini.contains(StartupMessageStore::accountKey("fake-user-1").toLatin1()));
        QVERIFY(!ini.contains("fake-user-1"));
        // Merged again, not doubled.
        QCOMPARE(run({"messages", "--settings", settings}).value(0).value("messages").toArray().size(), 1);
    }

    void watchPrintsTheStates()
    {
        QCOMPARE(run({"watch", "--seconds", "1"}), (QList<QJsonObject>{{{"message", ""}, {"state", 1}}}));

        QUrl closed;
        {
            CommerceStandin gone;
            QVERIFY(gone.start());
            closed = gone.baseUrl();
        }
        // Only the first line is compared, since the number of lines printed in two seconds is not
        // fixed here.
        const QList<QJsonObject> out = run({"watch", "--seconds", "2"}, 0, closed);
        QVERIFY(!out.isEmpty());
        QCOMPARE(out.first(), QJsonObject({{"message", "无法连接账户服务器，请检查网络"}, {"state", 3}}));
    }

private:
    // Runs commercetool; its JSON lines.
    QList<QJsonObject> run(const QStringList &args, int expectedExit = 0, const QUrl &baseUrl = {})
    {
        const QStringList global = {"--base-url", (baseUrl.isEmpty() ? m_standin->baseUrl() : baseUrl).toString(),
                                    "--ca-file", CommerceStandin::caCertificateFile(), "--app-id", m_appId,
                                    "--wait-ms", "20000"};
        // The app key and the password travel in the environment; sign-in is given just the name
        // of the password variable.
        const TestSupport::ProcessResult result = TestSupport::run(
            TestSupport::binDir() + "/commercetool", global + args, {}, 60000,
            {"ZVK_COMMERCE_APP_KEY=" + m_standin->appKey(),
             "ZVK_TEST_PASSWORD=" + FakeCommerceBackendOptions().demoPassword,
             "ZVK_COMMERCE_PAYMENT_HOSTS=" + CommerceStandin::paymentHost()});
        if (result.exitCode != expectedExit)
            qWarning() << args << result.exitCode << result.out << result.err;
        // QCOMPARE returns from the enclosing function with a bare return, which would not compile
        // in one that returns a list. The lambda takes that return: the failure is recorded, and
        // run still hands back its lines.
        [&] { QCOMPARE(result.exitCode, expectedExit); }();
        return TestSupport::jsonLines(result.out);
    }

    // Created in initTestCase and shared by the slots. The run helper uses it even when given
    // another URL, because the app key comes from it.
    std::unique_ptr<CommerceStandin> m_standin;
    QString m_appId;
};

} // namespace

std::unique_ptr<QObject> makeServiceToolTest()
{
    return std::make_unique<ServiceToolTest>();
}

#include "tst_ServiceTool.moc"
