/*
 * Checks PlatformSecretStore against a real Secret Service on the session bus. Slots write, read
 * and remove items under names taken from uniqueSecretService, then look at the same items from
 * outside the store through raw D-Bus calls and secret-tool. Two states, a locked keyring and a
 * bus with no provider, are tried in a child process: runLockedKeyringChild and runNoProviderChild
 * do the work there and print one JSON object, which the lockedKeyringFailsAndKeepsItem and
 * noProvider slots parse and judge. The children make no checks of their own, so an expectation is
 * changed in the slot and a recorded value in the child.
 */
#include "ServiceTests.h"

#include "AccountTestSupport.h"

#include "commerce/services/AccountService.h"
#include "commerce/services/PlatformSecretStore.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <cstdio>

using TelvoCommerce::PlatformSecretStore;
using AccountTests::kAccount;

namespace {

// Blocks for up to 10 seconds. A failure comes back as an error message rather than an exception,
// so callers look at the reply's type before they trust its arguments.
QDBusMessage secretServiceCall(const QString &method, const QVariantList &args)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), method);
    call.setArguments(args);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
}

// Whether the Secret Service holds an item with these attributes, locked or not.
bool itemExists(const QString &service, const QString &account)
{
    // QtDBus can marshal a string map held in a QVariant only once its type is registered; without
    // this the SearchItems call could not be sent.
    qDBusRegisterMetaType<QMap<QString, QString>>();
    QMap<QString, QString> attributes;
    attributes.insert(QStringLiteral("server"), service);
    attributes.insert(QStringLiteral("user"), account);
    const QDBusMessage reply = secretServiceCall(QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
    // SearchItems answers with two lists of object paths, the unlocked items and the locked ones.
    // An error reply counts as no item.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2)
        return false;
    // Looking at both lists is what lets the locked child find its item after the keyring has been
    // locked.
    for (const QVariant &list : reply.arguments()) {
        if (!qdbus_cast<QList<QDBusObjectPath>>(list).isEmpty())
            return true;
    }
    return false;
}

// The parent parses the child's whole output as one JSON document, so a child calls this once and
// prints nothing else to stdout.
void printJson(const QJsonObject &object)
{
    std::fputs(QJsonDocument(object).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fflush(stdout);
}

// Each slot that stores something picks its own service name and removes its items at the end, so
// the slots do not depend on one another's order. The class sits in a .cpp file, which is why the
// generated moc file is included at the bottom.
class SecretStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A skip raised in initTestCase skips every test in the class, so a machine without a provider
    // reports a skip and not a row of failures.
    void initTestCase()
    {
        if (!PlatformSecretStore().isAvailable())
            QSKIP("No Secret Service on the session bus: run through scripts/test");
    }

    // Reading and removing treat an absent item differently: read reports a lasting error that is
    // neither retryable nor a sign of an expired login, while remove succeeds with the value true,
    // so it can be repeated.
    void missingItem()
    {
        PlatformSecretStore store;
        const QString service = uniqueSecretService(QStringLiteral("missing"));
        const auto read = store.read(service, kAccount);
        QVERIFY(!read.ok);
        QCOMPARE(read.error.code, QStringLiteral("SECRET_NOT_FOUND"));
        QCOMPARE(read.error.message, QStringLiteral("安全存储中没有登录状态"));
        QVERIFY(!read.error.retryable);
        QVERIFY(!read.error.authenticationExpired);

        const auto removed = store.remove(service, kAccount);
        QVERIFY(removed.ok);
        QVERIFY(removed.value);
    }

    // Each row spoils one argument and keeps the other two valid, so a failure points at a single
    // check. Spaces and tabs count as blank just as an empty string does.
    void invalidArguments_data()
    {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QString>("account");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("service of spaces") << QStringLiteral("   ") << kAccount << QByteArray("x");
        QTest::newRow("empty account") << QStringLiteral("org.zvk-test.args") << QString() << QByteArray("x");
        QTest::newRow("account of tabs") << QStringLiteral("org.zvk-test.args") << QStringLiteral("\t ")
                                         << QByteArray("x");
        QTest::newRow("empty data") << QStringLiteral("org.zvk-test.args") << kAccount << QByteArray();
    }

    void invalidArguments()
    {
        QFETCH(QString, service);
        QFETCH(QString, account);
        QFETCH(QByteArray, data);
        PlatformSecretStore store;
        const auto written = store.write(service, account, data);
        QVERIFY(!written.ok);
        QCOMPARE(written.error.code, QStringLiteral("SECRET_INVALID_ARGUMENT"));
        QCOMPARE(written.error.message, QStringLiteral("安全存储参数无效"));
        // The "empty data" row has a valid service and account, and read and remove take no data,
        // so they have nothing to reject there.
        if (!data.isEmpty()) {
            QCOMPARE(store.read(service, account).error.code, QStringLiteral("SECRET_INVALID_ARGUMENT"));
            QCOMPARE(store.remove(service, account).error.code, QStringLiteral("SECRET_INVALID_ARGUMENT"));
        }
    }

    // A second write under the same names replaces the first. A write of empty data is refused
    // before it touches the item: the read after it still gives "second".
    void writeReplacesAndEmptyWriteKeepsItem()
    {
        PlatformSecretStore store;
        const QString service = uniqueSecretService(QStringLiteral("replace"));
        QVERIFY(store.write(service, kAccount, "first").ok);
        QVERIFY(store.write(service, kAccount, "second").ok);
        QCOMPARE(store.read(service, kAccount).value, QByteArray("second"));

        QCOMPARE(store.write(service, kAccount, QByteArray()).error.code, QStringLiteral("SECRET_INVALID_ARGUMENT"));
        QCOMPARE(store.read(service, kAccount).value, QByteArray("second"));

        // One item, holding the second data.
        const QByteArray listed = secretTool({QStringLiteral("search"), QStringLiteral("--all"),
                                              QStringLiteral("server"), service, QStringLiteral("user"), kAccount});
        // secret-tool heads each item it lists with its object path in square brackets, so
        // counting "[/" counts items. Two would mean that the second write had added an item
        // beside the first.
        QCOMPARE(listed.count("[/"), 1);

        QVERIFY(store.remove(service, kAccount).ok);
        QCOMPARE(store.read(service, kAccount).error.code, QStringLiteral("SECRET_NOT_FOUND"));
        QVERIFY(!itemExists(service, kAccount));
    }

    // Names are compared exactly as given. Blank names are refused, but a name with text in it is
    // not trimmed: "x" and "x " hold separate data, and removing one leaves the other.
    void trailingSpaceNamesAnotherItem()
    {
        PlatformSecretStore store;
        const QString service = uniqueSecretService(QStringLiteral("space"));
        QVERIFY(store.write(service, kAccount, "plain").ok);
        QVERIFY(store.write(service + QLatin1Char(' '), kAccount, "spaced").ok);
        QCOMPARE(store.read(service, kAccount).value, QByteArray("plain"));
        QCOMPARE(store.read(service + QLatin1Char(' '), kAccount).value, QByteArray("spaced"));
        QVERIFY(store.remove(service + QLatin1Char(' '), kAccount).ok);
        QCOMPARE(store.read(service, kAccount).value, QByteArray("plain"));
        QVERIFY(store.remove(service, kAccount).ok);
    }

    // The bytes go in and out unchanged, and other Secret Service clients
    // see the same item: secret-tool reads it, and what it stores is read.
    void bytesRoundTripWithOtherClients()
    {
        PlatformSecretStore store;
        const QString service = uniqueSecretService(QStringLiteral("bytes"));
        // The explicit length keeps the zero byte and the "b" after it; built from the bare
        // literal, the array would end at "a".
        QByteArray bytes("a\0b", 3);
        bytes += QStringLiteral("登录状态").toUtf8();
        // 0xff cannot occur in UTF-8, so the data as a whole is not valid text and would be
        // damaged by any pass through a string.
        bytes += char(0xff);
        QVERIFY(store.write(service, kAccount, bytes).ok);
        QCOMPARE(store.read(service, kAccount).value, bytes);

        const QByteArray looked = secretTool({QStringLiteral("lookup"), QStringLiteral("server"), service,
                                              QStringLiteral("user"), kAccount});
        // Other clients see the store's binary data as base64 text, so the output is decoded
        // before it is compared.
        QCOMPARE(QByteArray::fromBase64(looked.trimmed()), bytes);
        QVERIFY(store.remove(service, kAccount).ok);

        // The opposite direction: secret-tool stores plain JSON text with the type attribute
        // "plaintext", and the store has to return it as it is, without base64 decoding.
        const QString planted = uniqueSecretService(QStringLiteral("planted"));
        const QByteArray text = QStringLiteral("{\"token\":\"令牌\"}").toUtf8();
        // Starts at -1 so that the check below fails if no exit code is ever written to it.
        int exitCode = -1;
        secretTool({QStringLiteral("store"), QStringLiteral("--label=zvk test"), QStringLiteral("xdg:schema"),
                    QStringLiteral("org.qt.keychain"), QStringLiteral("server"), planted, QStringLiteral("user"),
                    kAccount, QStringLiteral("type"), QStringLiteral("plaintext")},
                   text, &exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(store.read(planted, kAccount).value, text);
        QVERIFY(store.remove(planted, kAccount).ok);
        QVERIFY(!itemExists(planted, kAccount));
    }

    // Locking the shared keyring would break parallel tests: the child runs
    // under its own bus and keyring.
    void lockedKeyringFailsAndKeepsItem()
    {
        const QByteArray out = runChildSession(QStringLiteral("--child-locked"), true);
        const QJsonObject child = QJsonDocument::fromJson(out).object();
        // Output that is not JSON parses to an empty object, which makes "written" false; the raw
        // output is then shown as the failure text.
        QVERIFY2(child.value(QStringLiteral("written")).toBool(), out.constData());
        QVERIFY(child.value(QStringLiteral("locked")).toBool());
        QCOMPARE(child.value(QStringLiteral("readCode")).toString(), QStringLiteral("SECRET_READ_FAILED"));
        QCOMPARE(child.value(QStringLiteral("readMessage")).toString(), QStringLiteral("系统钥匙串已锁定，请解锁后重试"));
        QCOMPARE(child.value(QStringLiteral("removeCode")).toString(), QStringLiteral("SECRET_REMOVE_FAILED"));
        QCOMPARE(child.value(QStringLiteral("writeCode")).toString(), QStringLiteral("SECRET_WRITE_FAILED"));
        QVERIFY(child.value(QStringLiteral("itemKept")).toBool());
    }

    void noProvider()
    {
        const QByteArray out = runChildSession(QStringLiteral("--child-no-provider"), false);
        const QJsonObject child = QJsonDocument::fromJson(out).object();
        // A missing key also reads as false, so the check on the next line would pass for a child
        // that printed nothing. Asking for the key first rules that out.
        QVERIFY2(child.contains(QStringLiteral("available")), out.constData());
        QVERIFY(!child.value(QStringLiteral("available")).toBool());
        QCOMPARE(child.value(QStringLiteral("readCode")).toString(), QStringLiteral("SECRET_READ_FAILED"));
        QVERIFY(child.value(QStringLiteral("signedIn")).toBool());
        QVERIFY(!child.value(QStringLiteral("persisted")).toBool());
        // The exact list matters: one more entry would mean that the user had been told about the
        // missing keyring.
        QCOMPARE(child.value(QStringLiteral("messages")).toArray(),
                 QJsonArray({QStringLiteral("正在刷新资料..."), QStringLiteral("资料已从后台同步")}));
    }
};

} // namespace

// The write has to come before the lock, because the later steps need an existing item that they
// fail to read, remove or replace. The service name can be fixed since the child has a keyring to
// itself.
int runLockedKeyringChild()
{
    PlatformSecretStore store;
    const QString service = QStringLiteral("org.zvk-test.locked");
    QJsonObject out;
    out.insert(QStringLiteral("written"), store.write(service, kAccount, "kept").ok);
    // Lock takes object paths, not alias names, so the default collection's path is looked up
    // first. On an error reply value(0) gives an invalid variant and the path stays empty.
    const QDBusMessage alias = secretServiceCall(QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    const QDBusObjectPath collection = alias.arguments().value(0).value<QDBusObjectPath>();
    const QDBusMessage locked = secretServiceCall(
        QStringLiteral("Lock"), {QVariant::fromValue(QList<QDBusObjectPath>{collection})});
    // Records that the call was answered without an error; the read below shows whether the lock
    // took effect.
    out.insert(QStringLiteral("locked"), locked.type() == QDBusMessage::ReplyMessage);
    const auto read = store.read(service, kAccount);
    out.insert(QStringLiteral("readCode"), read.error.code);
    out.insert(QStringLiteral("readMessage"), read.error.message);
    out.insert(QStringLiteral("removeCode"), store.remove(service, kAccount).error.code);
    out.insert(QStringLiteral("writeCode"), store.write(service, kAccount, "other").error.code);
    // Asks the service directly, since the store cannot read while locked. It proves that the item
    // exists, not what data it holds.
    out.insert(QStringLiteral("itemKept"), itemExists(service, kAccount));
    printJson(out);
    return 0;
}

int runNoProviderChild()
{
    PlatformSecretStore store(3000);
    QJsonObject out;
    out.insert(QStringLiteral("available"), store.isAvailable());
    out.insert(QStringLiteral("readCode"), store.read(QStringLiteral("org.zvk-test.none"), kAccount).error.code);

    // The account service signs in for this process only, and says nothing
    // about the missing keyring.
    TelvoCommerce::FakeCommerceBackend backend;
    // Declared after the backend and the store, so it is destroyed before both and its pointers to
    // them stay valid for its whole life.
    TelvoCommerce::AccountService service(&backend);
    QStringList messages;
    // Connected before start so that messages sent during startup are recorded too.
    QObject::connect(&service, &TelvoCommerce::AccountService::profileMessageChanged,
                     [&messages](const QString &message, bool) { messages << message; });
    service.setSecretStore(&store);
    service.start();
    service.authenticate(AccountTests::demoSignIn());
    // The result of the wait is dropped on purpose: if it runs out, the values below are recorded
    // as they stand and the parent's checks fail on them.
    static_cast<void>(TestSupport::waitUntilQuiet(
        [&] { return service.isAuthenticated() && !service.isBusy() && backend.pendingReplies() == 0; }));
    out.insert(QStringLiteral("signedIn"), service.isAuthenticated());
    out.insert(QStringLiteral("persisted"), service.isSessionPersisted());
    out.insert(QStringLiteral("messages"), QJsonArray::fromStringList(messages));
    printJson(out);
    return 0;
}

// The class is local to this file, so the runner gets it as a plain QObject.
std::unique_ptr<QObject> makeSecretStoreTest()
{
    return std::make_unique<SecretStoreTest>();
}

#include "tst_SecretStore.moc"
