/*
 * Checks how DeepSeekTranslator stores its settings and credentials, and how SecretText copies and
 * wipes keys. Tests change a translator through its setters or by installing a credential
 * snapshot, then read the outcome from the copy that settings() returns, from
 * credentialGeneration() and from cacheIdentity(). The lease tests start from validSnapshot() and
 * alter it as needed, so a refusal can be traced to the altered field. The last test runs
 * translations without a key and expects a failed result for each request.
 */
#include "ClientCoreTests.h"

#include "translation/client/DeepSeekTranslator.h"
#include "translation/client/SecretText.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <functional>

using SnapshotChange = std::function<void(DeepSeekCredentialSnapshot &)>;
// QTest data columns and QFETCH need a registered metatype, which a std::function does not have by
// itself.
Q_DECLARE_METATYPE(SnapshotChange)
// Sets a value through the setter and reads back what was stored.
using ClampedSetting = std::function<double(DeepSeekTranslator &, double)>;
Q_DECLARE_METATYPE(ClampedSetting)

namespace {

const QString kLeaseUrl = QStringLiteral("https://lease.example.test/v1/chat/completions");

// A snapshot that installs successfully. The blanks around key, scope, alias and pool and the
// mixed-case model are deliberate: the tests expect the stored values to be trimmed and
// lowercased, so " lease-1 " has to come back as "lease-1".
DeepSeekCredentialSnapshot validSnapshot(quint64 generation = 7)
{
    DeepSeekCredentialSnapshot snapshot;
    snapshot.apiKey = QByteArrayLiteral("  sk-lease-secret-0123456789\n");
    snapshot.chatCompletionsUrl = QUrl(kLeaseUrl);
    snapshot.model = QStringLiteral("DeepSeek-V4-Pro");
    // The same instant written with a UTC+8 offset, so a test can see that the stored expiry has
    // been converted to UTC.
    snapshot.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600).toOffsetFromUtc(8 * 3600);
    snapshot.accountScope = QStringLiteral(" lease-1 ");
    snapshot.generation = generation;
    snapshot.keyAlias = QStringLiteral(" alias-a ");
    snapshot.poolId = QStringLiteral(" pool-1 ");
    snapshot.policy.version = QStringLiteral("policy-v3");
    snapshot.policy.enabled = true;
    snapshot.policy.cad.maxRetryRequestsPerFile = 5;
    return snapshot;
}

// An empty view passes as well, because all_of over nothing is true. A caller that needs the
// length preserved has to check it separately.
bool allZero(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() == 0; });
}

class TranslatorSettingsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void defaults()
    {
        DeepSeekTranslator translator;
        const DeepSeekTranslator::Settings s = translator.settings();
        QVERIFY(s.apiKey.isEmpty());
        QCOMPARE(s.apiUrl.scheme(), QStringLiteral("https"));
        QVERIFY(s.apiUrl.path().endsWith(QLatin1String("/chat/completions")));
        QCOMPARE(s.model, QStringLiteral("deepseek-v4-flash"));
        QCOMPARE(s.maxConcurrent, 3);
        QCOMPARE(s.maxTokens, 8192);
        QCOMPARE(s.timeoutMs, 90000);
        QCOMPARE(s.batchSize, 30);
        QCOMPARE(s.batchMaxCharacters, 9000);
        QVERIFY(!s.leased);
        QCOMPARE(s.budgetPolicy.utf8BytesPerToken, 3);
        QCOMPARE(s.budgetPolicy.safetyFactor, 1.15);
        QCOMPARE(s.budgetPolicy.pdf.largeThreshold, qint64(100000));
        // Even a margin of 0 is not met, since there is no key at all.
        QVERIFY(!translator.hasUsableCredential(0));
        // The identity joins a fixed prefix, the endpoint and the model with bars. The API key is
        // not part of it, so changing the key alone leaves the identity as it was.
        QCOMPARE(translator.cacheIdentity(),
                 QStringLiteral("deepseek-json-batch-v1|%1|deepseek-v4-flash").arg(s.apiUrl.toString()));
    }

    void modelNames_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("stored");
        QTest::newRow("pro mixed case") << QStringLiteral("  DeepSeek-V4-Pro ") << QStringLiteral("deepseek-v4-pro");
        QTest::newRow("other") << QStringLiteral("gpt-4") << QStringLiteral("deepseek-v4-flash");
        QTest::newRow("empty") << QString() << QStringLiteral("deepseek-v4-flash");
    }
    void modelNames()
    {
        QFETCH(QString, model);
        DeepSeekTranslator translator;
        // Starts from the pro model, so that falling back to flash shows as a real change. On a
        // fresh translator the default is already flash, and a setter that ignored "gpt-4" would
        // pass too.
        translator.setModel(QStringLiteral("deepseek-v4-pro"));
        translator.setModel(model);
        QTEST(translator.settings().model, "stored");
    }

    void apiUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("taken");
        // QUrl lowercases the scheme while parsing, so the upper-case spelling counts as https and
        // compares equal to the stored URL.
        QTest::newRow("https") << QStringLiteral("HTTPS://api.example.test/chat/completions") << true;
        QTest::newRow("http") << QStringLiteral("http://api.example.test/chat/completions") << false;
        QTest::newRow("relative") << QStringLiteral("/chat/completions") << false;
        QTest::newRow("garbage") << QStringLiteral("::not a url::") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void apiUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, taken);
        DeepSeekTranslator translator;
        const QUrl before = translator.settings().apiUrl;
        translator.setApiUrl(url);
        // A refused URL must leave the previous endpoint in place rather than clear it.
        QCOMPARE(translator.settings().apiUrl, taken ? QUrl(url) : before);
    }

    void clamps_data()
    {
        QTest::addColumn<ClampedSetting>("setting");
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("stored");
        // Pairs an int setter with the Settings field it writes, through member pointers, and
        // returns a function that sets a value and reads the field back. Values travel as double
        // so that one table can serve both the int settings and the temperature; the whole numbers
        // used here convert to double and back without loss.
        const auto intSetting = [](void (DeepSeekTranslator::*set)(int), int DeepSeekTranslator::Settings::*field) {
            // Captured by value, because the returned function outlives this call and its
            // parameters.
            return ClampedSetting([set, field](DeepSeekTranslator &t, double v) {
                (t.*set)(int(v));
                return double(t.settings().*field);
            });
        };
        const ClampedSetting concurrency = intSetting(&DeepSeekTranslator::setMaxConcurrent, &DeepSeekTranslator::Settings::maxConcurrent);
        const ClampedSetting batchSize = intSetting(&DeepSeekTranslator::setBatchSize, &DeepSeekTranslator::Settings::batchSize);
        const ClampedSetting maxTokens = intSetting(&DeepSeekTranslator::setMaxTokens, &DeepSeekTranslator::Settings::maxTokens);
        const ClampedSetting timeout = intSetting(&DeepSeekTranslator::setTimeoutMs, &DeepSeekTranslator::Settings::timeoutMs);
        const ClampedSetting characters = intSetting(&DeepSeekTranslator::setBatchMaxCharacters, &DeepSeekTranslator::Settings::batchMaxCharacters);
        const ClampedSetting temperature([](DeepSeekTranslator &t, double v) {
            t.setTemperature(v);
            return t.settings().temperature;
        });
        // Out-of-range rows expect the nearest limit back instead of a refusal: 100 max tokens
        // become 256, and 100000 become 32768. The "characters in range" row guards against a
        // setter that changes acceptable values.
        QTest::newRow("concurrency 0") << concurrency << 0.0 << 1.0;
        QTest::newRow("concurrency 64") << concurrency << 64.0 << 16.0;
        QTest::newRow("batch size 500") << batchSize << 500.0 << 100.0;
        QTest::newRow("batch size 0") << batchSize << 0.0 << 1.0;
        QTest::newRow("max tokens 100") << maxTokens << 100.0 << 256.0;
        QTest::newRow("max tokens 100000") << maxTokens << 100000.0 << 32768.0;
        QTest::newRow("timeout 10") << timeout << 10.0 << 1000.0;
        QTest::newRow("timeout 400000") << timeout << 400000.0 << 300000.0;
        QTest::newRow("characters 1") << characters << 1.0 << 256.0;
        QTest::newRow("characters 40000") << characters << 40000.0 << 30000.0;
        QTest::newRow("characters in range") << characters << 5000.0 << 5000.0;
        QTest::newRow("temperature 5") << temperature << 5.0 << 2.0;
        QTest::newRow("temperature -1") << temperature << -1.0 << 0.0;
        // NaN compares false with every number, so a clamp written with plain comparisons can let
        // it through. The stored value is expected to be 0.
        QTest::newRow("temperature NaN") << temperature << std::numeric_limits<double>::quiet_NaN() << 0.0;
    }
    void clamps()
    {
        QFETCH(ClampedSetting, setting);
        QFETCH(double, value);
        QFETCH(double, stored);
        DeepSeekTranslator translator;
        // Moves the temperature off both limits first, so that a setter which ignored its argument
        // would read back 1 and fail the rows expecting 0 or 2.
        translator.setTemperature(1.0);
        QCOMPARE(setting(translator, value), stored);
    }

    // Each row spoils one field of an otherwise acceptable snapshot, so the refusal can have no
    // other cause.
    void refusedLeases_data()
    {
        QTest::addColumn<SnapshotChange>("change");
        // Generation 0 is what credentialGeneration() reports when no lease is installed, so a
        // real lease cannot use it.
        QTest::newRow("generation 0") << SnapshotChange([](DeepSeekCredentialSnapshot &s) { s.generation = 0; });
        QTest::newRow("blank account scope") << SnapshotChange([](DeepSeekCredentialSnapshot &s) { s.accountScope = QStringLiteral("  "); });
        QTest::newRow("invalid expiry") << SnapshotChange([](DeepSeekCredentialSnapshot &s) { s.expiresAt = QDateTime(); });
        QTest::newRow("http endpoint") << SnapshotChange([](DeepSeekCredentialSnapshot &s) {
            s.chatCompletionsUrl = QUrl(QStringLiteral("http://lease.example.test/chat/completions"));
        });
        QTest::newRow("invalid endpoint") << SnapshotChange([](DeepSeekCredentialSnapshot &s) { s.chatCompletionsUrl = QUrl(); });
        QTest::newRow("blank key") << SnapshotChange([](DeepSeekCredentialSnapshot &s) { s.apiKey = QByteArrayLiteral(" \t"); });
        // A line break inside a key would add headers of the service's choosing.
        QTest::newRow("CR LF in key") << SnapshotChange([](DeepSeekCredentialSnapshot &s) {
            s.apiKey = QByteArrayLiteral("sk-abc\r\nX-Injected: 1");
        });
        QTest::newRow("blank in key") << SnapshotChange([](DeepSeekCredentialSnapshot &s) { s.apiKey = QByteArrayLiteral("sk a"); });
        QTest::newRow("non-ASCII key") << SnapshotChange([](DeepSeekCredentialSnapshot &s) { s.apiKey = "sk-\xc3\xa9"; });
    }
    // Installing is all or nothing: after a refusal the earlier lease, generation 3, must still be
    // fully in force.
    void refusedLeases()
    {
        QFETCH(SnapshotChange, change);
        DeepSeekTranslator translator;
        QVERIFY(translator.installCredentialLease(validSnapshot(3)));
        const QString identity = translator.cacheIdentity();
        // The second snapshot differs from the installed one in generation, model and endpoint, so
        // a partly applied refusal would show in the generation or the cache identity.
        DeepSeekCredentialSnapshot snapshot = validSnapshot(9);
        snapshot.model = QStringLiteral("other");
        snapshot.chatCompletionsUrl = QUrl(QStringLiteral("https://other.example.test/chat/completions"));
        // Applied last, because the endpoint rows have to override the URL set just above.
        change(snapshot);
        QVERIFY(!translator.installCredentialLease(snapshot));
        QCOMPARE(translator.credentialGeneration(), quint64(3));
        QCOMPARE(translator.settings().accountScope, QStringLiteral("lease-1"));
        QCOMPARE(translator.cacheIdentity(), identity);
    }

    // Follows one lease from installation to removal: values are normalised on the way in, the
    // endpoint and model setters have no effect while it lasts, and clearing takes away the
    // credential but not the endpoint and model.
    void installAndClearLease()
    {
        DeepSeekTranslator translator;
        translator.setMaxConcurrent(5);
        const DeepSeekCredentialSnapshot snapshot = validSnapshot();
        QVERIFY(translator.installCredentialLease(snapshot));
        DeepSeekTranslator::Settings s = translator.settings();
        QCOMPARE(s.apiKey.view(), QStringView(u"sk-lease-secret-0123456789"));
        QCOMPARE(s.apiUrl, QUrl(kLeaseUrl));
        QCOMPARE(s.model, QStringLiteral("deepseek-v4-pro"));
        QVERIFY(s.leased);
        QCOMPARE(s.leaseExpiresAt.timeSpec(), Qt::UTC);
        // QDateTime compares instants, so this holds although the snapshot uses a UTC+8 offset and
        // the stored value is in UTC.
        QCOMPARE(s.leaseExpiresAt, snapshot.expiresAt);
        QCOMPARE(s.accountScope, QStringLiteral("lease-1"));
        QCOMPARE(s.keyAlias, QStringLiteral("alias-a"));
        QCOMPARE(s.poolId, QStringLiteral("pool-1"));
        QCOMPARE(s.budgetPolicy.version, QStringLiteral("policy-v3"));
        QCOMPARE(s.budgetPolicy.cad.maxRetryRequestsPerFile, 5);
        // The concurrency set before the lease survives it.
        QCOMPARE(s.maxConcurrent, 5);
        QCOMPARE(translator.credentialGeneration(), quint64(7));
        QVERIFY(translator.hasUsableCredential(300));
        const QString leasedIdentity = QStringLiteral("deepseek-json-batch-v1|%1|deepseek-v4-pro").arg(kLeaseUrl);
        QCOMPARE(translator.cacheIdentity(), leasedIdentity);

        // Endpoint and model are the lease's while it lasts.
        translator.setApiUrl(QStringLiteral("https://mine.example.test/chat/completions"));
        translator.setModel(QStringLiteral("deepseek-v4-flash"));
        QCOMPARE(translator.cacheIdentity(), leasedIdentity);

        translator.clearCredentialLease();
        s = translator.settings();
        QVERIFY(s.apiKey.isEmpty());
        QVERIFY(!s.leased);
        QVERIFY(!s.leaseExpiresAt.isValid());
        QVERIFY(s.accountScope.isEmpty() && s.keyAlias.isEmpty() && s.poolId.isEmpty());
        QVERIFY(s.budgetPolicy.version.isEmpty());
        QVERIFY(!s.budgetPolicy.enabled);
        QCOMPARE(translator.credentialGeneration(), quint64(0));
        QVERIFY(!translator.hasUsableCredential(0));
        // Endpoint and model stay as the lease left them, so the cache identity does not change
        // when the lease goes.
        QCOMPARE(translator.cacheIdentity(), leasedIdentity);
    }

    // The margin is the number of seconds of validity that must remain. With 200 seconds left, a
    // margin of 300 fails and one of 100 passes; the gap of about 100 seconds on either side keeps
    // a slow run from changing the answer.
    void usableCredentialMargin()
    {
        DeepSeekTranslator translator;
        DeepSeekCredentialSnapshot snapshot = validSnapshot();
        snapshot.expiresAt = QDateTime::currentDateTimeUtc().addSecs(200);
        QVERIFY(translator.installCredentialLease(snapshot));
        QVERIFY(!translator.hasUsableCredential(300));
        QVERIFY(translator.hasUsableCredential(100));
        QVERIFY(translator.hasUsableCredential(-1000)); // a negative margin counts as 0
        QVERIFY(translator.hasApiKey());

        // An expiry in the past is accepted at installation, unlike an invalid date, and is judged
        // when the credential is asked for. Reinstalling generation 7 over itself is accepted too.
        snapshot.expiresAt = QDateTime::currentDateTimeUtc().addSecs(-1);
        QVERIFY(translator.installCredentialLease(snapshot));
        QVERIFY(!translator.hasUsableCredential(0));
        QCOMPARE(translator.credentialGeneration(), quint64(7)); // an expired lease stays installed
    }

    // Setting an own key ends the lease: the scope is emptied and the generation returns to 0. The
    // key alias and the budget policy stay, unlike after clearCredentialLease().
    void ownKey()
    {
        DeepSeekTranslator translator;
        QVERIFY(translator.installCredentialLease(validSnapshot()));
        translator.setApiKey(QStringLiteral("  sk-own  "));
        const DeepSeekTranslator::Settings s = translator.settings();
        QCOMPARE(s.apiKey.view(), QStringView(u"sk-own"));
        QVERIFY(!s.leased);
        QVERIFY(s.accountScope.isEmpty());
        QCOMPARE(translator.credentialGeneration(), quint64(0));
        QCOMPARE(s.keyAlias, QStringLiteral("alias-a"));
        QCOMPARE(s.budgetPolicy.version, QStringLiteral("policy-v3"));
        // The margin is far beyond the hour the lease had left, so this shows that an own key
        // carries no expiry.
        QVERIFY(translator.hasUsableCredential(100000));
        // Without a lease the endpoint is the user's to set again.
        translator.setApiUrl(QStringLiteral("https://mine.example.test/chat/completions"));
        QCOMPARE(translator.settings().apiUrl.host(), QStringLiteral("mine.example.test"));
    }

    void ownKeyMustBePrintableAscii_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("taken");
        QTest::newRow("plain") << QStringLiteral(" sk-Ab_9.~ ") << true;
        QTest::newRow("CR LF") << QStringLiteral("sk-a\r\nX-Injected: 1") << false;
        QTest::newRow("tab inside") << QStringLiteral("sk-a\tb") << false;
        QTest::newRow("DEL") << QStringLiteral("sk-a\x7f") << false;
        QTest::newRow("non-ASCII") << QStringLiteral("sk-\u00e9") << false;
    }
    // A refused key also removes the one set before it, so hasApiKey() turns false instead of
    // "sk-before" staying in use. A refused lease behaves the other way and keeps its predecessor.
    void ownKeyMustBePrintableAscii()
    {
        QFETCH(QString, key);
        QFETCH(bool, taken);
        DeepSeekTranslator translator;
        translator.setApiKey(QStringLiteral("sk-before"));
        translator.setApiKey(key);
        QCOMPARE(translator.hasApiKey(), taken);
        if (taken)
            QCOMPARE(translator.settings().apiKey.view(), QStringView(key).trimmed());
    }

    // A rejection names the generation it was issued for and takes effect only when that is the
    // installed one. With generation 7 installed, reports for 0 and 6 change nothing, while 7
    // drops the key and emits the signal with that number. Alias and policy outlive the rejection.
    void rejectedCredential()
    {
        DeepSeekTranslator translator;
        QSignalSpy spy(&translator, &DeepSeekTranslator::credentialRejected);
        QVERIFY(translator.installCredentialLease(validSnapshot(7)));
        translator.invalidateRejectedCredential(0);
        translator.invalidateRejectedCredential(6); // late rejection of an older lease
        QCOMPARE(spy.count(), 0);
        QVERIFY(translator.settings().leased);

        translator.invalidateRejectedCredential(7);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toULongLong(), quint64(7));
        const DeepSeekTranslator::Settings s = translator.settings();
        QVERIFY(s.apiKey.isEmpty());
        QVERIFY(!s.leased);
        QCOMPARE(s.credentialGeneration, quint64(0));
        QCOMPARE(s.keyAlias, QStringLiteral("alias-a"));
        QCOMPARE(s.budgetPolicy.version, QStringLiteral("policy-v3"));

        // The generation is 0 by now, so a repeated report for 7 no longer matches and no second
        // signal is sent.
        translator.invalidateRejectedCredential(7);
        QCOMPARE(spy.count(), 1);
    }

    // Copies of the key never share storage, so the wipe of one reaches no
    // other and each copy wipes its own characters.
    void secretCopiesAreIndependent()
    {
        SecretText original(u"sk-secret");
        SecretText copy = original;
        // Storage is compared before anything is written: the copies must already be separate, not
        // split apart by the first change.
        QVERIFY(copy.view().data() != original.view().data());
        SecretText assigned;
        assigned = original;
        QVERIFY(assigned.view().data() != original.view().data());

        original.overwrite();
        // overwrite() zeroes the characters in place and keeps the length, 9 for "sk-secret",
        // whereas clear() further down leaves the text empty.
        QCOMPARE(original.size(), 9);
        QVERIFY(allZero(original.view()));
        QCOMPARE(copy.view(), QStringView(u"sk-secret"));
        copy.overwrite();
        QVERIFY(allZero(copy.view()));
        QCOMPARE(assigned.view(), QStringView(u"sk-secret"));

        SecretText moved = std::move(assigned);
        // The source must be empty after the move, so that moving does not leave a second copy of
        // the key behind.
        QVERIFY(assigned.isEmpty());
        QCOMPARE(moved.view(), QStringView(u"sk-secret"));
        moved.clear();
        QVERIFY(moved.isEmpty());
    }

    // Temporary copies of a key are wiped in place, shared buffers included;
    // bytes the array does not own are left alone.
    void temporaryCopiesAreWiped()
    {
        QByteArray bytes = QByteArrayLiteral("Bearer sk-secret");
        // The literal's data is static and not owned by the array. Detaching gives it a heap
        // buffer of its own, which wipe() can overwrite.
        bytes.detach();
        // Shares the buffer with bytes and keeps it alive after wipe() has emptied bytes, so the
        // pointer taken below stays valid. Being const, it cannot detach when read.
        const QByteArray shared = bytes;
        const char *data = shared.constData();
        SecretText::wipe(bytes);
        QVERIFY(bytes.isEmpty());
        QVERIFY(std::all_of(data, data + shared.size(), [](char c) { return c == 0; }));

        QString text = QStringLiteral("sk-secret");
        text.detach();
        const QString sharedText = text;
        SecretText::wipe(text);
        QVERIFY(text.isEmpty());
        QVERIFY(allZero(sharedText));

        static const char raw[] = "sk-raw";
        // The array merely points at the constant characters, 6 of them without the terminator.
        // Writing through it would be undefined behaviour, so wipe() has to leave them as they
        // are.
        QByteArray view = QByteArray::fromRawData(raw, 6);
        SecretText::wipe(view);
        QCOMPARE(QByteArray(raw), QByteArray("sk-raw"));
    }

    // A run works on its own copy of the settings: replacing or clearing the
    // lease must not leave the translator's key shared with that copy.
    void runCopiesDoNotShareTheKey()
    {
        DeepSeekTranslator translator;
        QVERIFY(translator.installCredentialLease(validSnapshot(1)));
        DeepSeekTranslator::Settings run = translator.settings();
        DeepSeekTranslator::Settings other = translator.settings();
        // Two calls to settings() must give two buffers; otherwise the overwrite below would also
        // zero the key held by the other run.
        QVERIFY(run.apiKey.view().data() != other.apiKey.view().data());

        DeepSeekCredentialSnapshot next = validSnapshot(2);
        next.apiKey = QByteArrayLiteral("sk-next");
        QVERIFY(translator.installCredentialLease(next));
        QCOMPARE(run.apiKey.view(), QStringView(u"sk-lease-secret-0123456789")); // the run keeps its credential
        QCOMPARE(translator.settings().apiKey.view(), QStringView(u"sk-next"));

        run.apiKey.overwrite(); // what the end of the run does to its copy
        QVERIFY(allZero(run.apiKey.view()));
        QCOMPARE(other.apiKey.view(), QStringView(u"sk-lease-secret-0123456789"));
        translator.clearCredentialLease();
        QVERIFY(translator.settings().apiKey.isEmpty());
    }

    // Until the network exchange exists every request fails visibly.
    void translationWithoutKeyFailsPerItem()
    {
        DeepSeekTranslator translator;
        // An empty batch gives an empty list, with no error result even though the key is missing.
        QVERIFY(translator.translateBatch({}).isEmpty());
        const RequestList requests{
            makeRequest(QStringLiteral("t000000"), QStringLiteral("给水泵"), QStringLiteral("zh-Hans"), QStringLiteral("en")),
            makeRequest(QStringLiteral("t000001"), QStringLiteral("阀门"), QStringLiteral("zh-Hans"), QStringLiteral("en")),
        };
        // One result per request is expected, in request order, carrying the id and source text
        // along so that a caller can match failures to their items.
        const QList<TranslationResult> results = translator.translateBatch(requests);
        QCOMPARE(results.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(results[i].id, requests[i].id);
            QCOMPARE(results[i].sourceText, requests[i].text);
            QVERIFY(!results[i].success);
            QVERIFY(results[i].translatedText.isEmpty());
            QCOMPARE(results[i].errorCode, QStringLiteral("CREDENTIAL_MISSING"));
            QCOMPARE(results[i].errorMessage, QStringLiteral("CONFIG: DeepSeek API key is not configured."));
        }
        const TranslationResult one = translator.translate(requests[1]);
        QCOMPARE(one.id, requests[1].id);
        QVERIFY(!one.success);
    }
};

} // namespace

std::unique_ptr<QObject> makeTranslatorSettingsTest()
{
    return std::make_unique<TranslatorSettingsTest>();
}

#include "tst_TranslatorSettings.moc"
