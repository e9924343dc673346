// The readers of sign-in, profile, message, account field and ledger replies:
// which key decides, which object each field is searched in, the list
// reader's depth, message window and order, and the ledger's text rules.

#include "CommerceTests.h"

#include "commerce/backend/CommerceAccountReaders.h"
#include "commerce/backend/CommerceLedgerReader.h"

#include <QJsonArray>
#include <QJsonObject>

using namespace TelvoCommerce;

namespace {

// Wrapping the text in an array lets scalars such as 5 be parsed too, since a JSON document is
// read here as an object or an array at its top.
QJsonValue json(const QByteArray &text)
{
    return QJsonDocument::fromJson("[" + text + "]").array().first();
}

// Joining the ids in list order lets one comparison check both which messages were kept and how
// they were sorted.
QString ids(const QList<AppStartupMessage> &messages)
{
    QStringList list;
    for (const AppStartupMessage &m : messages)
        list.append(m.id);
    return list.join(QLatin1Char(','));
}

// Prints expected times in the same ISO form that session() uses for the parsed ones.
QString utc(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

} // namespace

class AccountReadersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // An empty token column marks a row that must fail; session() then returns early and does not
    // look at the remaining columns.
    void session_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("token"); // empty: AUTH_MISSING_TOKEN
        QTest::addColumn<QString>("expiresAt");
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("nickname");
        // A blank token counts as missing, so the search goes on to "accessToken". The next row
        // differs: a token of the wrong type stops it.
        QTest::newRow("blank token, accessToken used")
            << QByteArray(R"({"token":"  ","accessToken":"A1","username":"u","nickname":"n"})") << "id" << "A1"
            << "" << "u" << "n";
        QTest::newRow("token object hides accessToken")
            << QByteArray(R"({"token":{"v":1},"accessToken":"A1"})") << "id" << "" << "" << "" << "";
        // The scheme word is cut in any letter case together with the blanks and tabs after it,
        // and the end is trimmed: only "xyz" remains.
        QTest::newRow("Bearer any case, any space") << QByteArray("{\"token\":\"bEaReR \\t  xyz \"}") << "id"
                                                    << "xyz" << "" << "id" << "id";
        // The token and its expiry are found two wrappers down. Without a user in the reply, the
        // identity passed in fills both names.
        QTest::newRow("nested token, expiry in seconds")
            << QByteArray(R"({"data":{"session":{"jwt":"J","expiresAt":1700000000}}})") << "13800000000" << "J"
            << utc(1700000000) << "13800000000" << "13800000000";
        // The same moment written in milliseconds: 1700000000000 is divided by 1000 and gives the
        // same time as 1700000000 seconds.
        QTest::newRow("expiry in milliseconds") << QByteArray(R"({"jwt":"J","expireAt":1700000000000})") << "a"
                                                << "J" << utc(1700000000) << "a" << "a";
        // An expiry that cannot be read does not fail the sign-in; the session is delivered with
        // an invalid date.
        QTest::newRow("unreadable expiry stays invalid")
            << QByteArray(R"({"jwt":"J","expiresAt":"soon"})") << "a" << "J" << "" << "a" << "a";
        // The user name in the reply wins over the identity "a", and the nickname follows that
        // user name.
        QTest::newRow("nickname falls back to the reply's user name")
            << QByteArray(R"({"jwt":"J","user":{"username":"zhang"}})") << "a" << "J" << "" << "zhang" << "zhang";
        QTest::newRow("wechat identity") << QByteArray(R"({"authorization":"Bearer W"})") << "wechat" << "W" << ""
                                         << "wechat" << "wechat";
        // The token inside the array element is not looked for; the reply itself has to be an
        // object.
        QTest::newRow("array reply has no token") << QByteArray(R"([{"token":"T"}])") << "a" << "" << "" << "" << "";
    }

    void session()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QString, identity);
        QFETCH(QString, token);
        const CommerceResult<AccountSession> result = parseAccountSession(json(reply), identity);
        if (token.isEmpty()) {
            QVERIFY(!result.ok);
            QCOMPARE(result.error, (CommerceError{QStringLiteral("AUTH_MISSING_TOKEN"),
                                                  QStringLiteral("后台认证成功但未返回 token"), false, false}));
            QVERIFY(result.value.accessToken.isEmpty());
            return;
        }
        QVERIFY(result.ok);
        QCOMPARE(result.value.accessToken, token);
        // An invalid date is turned into empty text, matching the empty cells of the table.
        QTEST(result.value.expiresAt.isValid() ? result.value.expiresAt.toString(Qt::ISODate) : QString(),
              "expiresAt");
        QVERIFY(!result.value.expiresAt.isValid() || result.value.expiresAt.timeSpec() == Qt::UTC);
        QTEST(result.value.profile.username, "username");
        QTEST(result.value.profile.nickname, "nickname");
    }

    // Identity and balance from the profile root, the rest from the whole reply.
    void profileRoots_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("balance");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("gender");
        QTest::addColumn<qint64>("cadPrice");
        // A filled user object becomes the profile root, so the balance of 100 outside it is not
        // read and stays 0. The page price is searched in the whole reply and is found: 3.
        QTest::newRow("balance beside a user object is not seen")
            << QByteArray(R"({"user":{"id":7},"balance":100,"cadPowerPerPage":3})") << qint64(0) << "7" << "保密"
            << qint64(3);
        QTest::newRow("balance inside the user object")
            << QByteArray(R"({"user":{"id":7,"balance":100}})") << qint64(100) << "7" << "保密" << qint64(-1);
        // An empty user object does not become the root. The id, the balance under "power" and the
        // gender are then read from the outer object, with "1,250" giving 1250.
        QTest::newRow("empty user object: whole reply")
            << QByteArray(R"({"user":{},"uid":"u9","power":"1,250","sex":"男"})") << qint64(1250) << "u9" << "男"
            << qint64(-1);
        QTest::newRow("prices found inside the root too")
            << QByteArray(R"({"profile":{"userId":"x","cadPerPage":"12"}})") << qint64(0) << "x" << "保密"
            << qint64(12);
        // An empty gender gets the same default text as a missing one.
        QTest::newRow("empty gender") << QByteArray(R"({"gender":"","id":1})") << qint64(0) << "1" << "保密"
                                      << qint64(-1);
        // An array gives the defaults: balance 0, no id, the default gender and price -1, which
        // stands for a price not given.
        QTest::newRow("not an object") << QByteArray("[1,2]") << qint64(0) << "" << "保密" << qint64(-1);
    }

    void profileRoots()
    {
        QFETCH(QByteArray, reply);
        const AccountProfile profile = parseAccountProfile(json(reply));
        QTEST(profile.balancePoints, "balance");
        QTEST(profile.userId, "userId");
        QTEST(profile.gender, "gender");
        QTEST(profile.cadPowerPerPage, "cadPrice");
    }

    // The numbers are the enum values behind the provider names. Letter case and outer blanks do
    // not matter: " WX " gives 4, like "weixin".
    void providers_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("provider");
        QTest::newRow("WeChat_OAuth") << QByteArray("\"WeChat_OAuth\"") << 4;
        QTest::newRow("weixin") << QByteArray("\"weixin\"") << 4;
        QTest::newRow("wx") << QByteArray("\" WX \"") << 4;
        // "wx" must be the whole text, unlike "wechat", which also counts as a part of
        // "WeChat_OAuth".
        QTest::newRow("wxapp") << QByteArray("\"wxapp\"") << 0;
        QTest::newRow("SMS_CODE") << QByteArray("\"SMS_CODE\"") << 2;
        QTest::newRow("account") << QByteArray("\"account\"") << 1;
        QTest::newRow("accountPassword") << QByteArray("\"accountPassword\"") << 1;
        // The SMS word decides over the account word when both occur, so the order of the checks
        // matters.
        QTest::newRow("account_sms") << QByteArray("\"account_sms\"") << 2;
        QTest::newRow("register") << QByteArray("\"self-register\"") << 3;
        // The number 4 is not taken as the enum value 4; only text names a provider.
        QTest::newRow("number") << QByteArray("4") << 0;
    }

    void providers()
    {
        QFETCH(QByteArray, value);
        // The login type lies outside the user object and is still found, because it is searched
        // in the whole reply and not just in the profile root.
        const QJsonValue reply = json("{\"user\":{\"id\":1},\"data\":{\"loginType\":" + value + "}}");
        QTEST(int(parseAccountProfile(reply).authenticationProvider), "provider");
    }

    void rewardPromptAndPrices()
    {
        // The flags accept "yes" and 1 as true, and a negative quota becomes 0. Prices are rounded
        // with halves away from zero, 2.5 to 3 and -2.5 to -3, while null and unreadable text give
        // -1.
        AccountProfile p = parseAccountProfile(json(
            R"({"bindPhoneRewardPrompt":{"enabled":"yes","shouldShow":1,"freeQuotaPower":-5},)"
            R"("documentPowerPerPage":2.5,"excelPerPage":-2.5,"cadPowerPerPage":null,"pdfPerPage":"abc"})"));
        QCOMPARE(p.bindPhoneRewardPrompt, (BindPhoneRewardPrompt{true, true, true, 0}));
        QCOMPARE(p.documentPowerPerPage, 3);
        QCOMPARE(p.excelPowerPerA4Page, -3);
        QCOMPARE(p.cadPowerPerPage, -1);
        QCOMPARE(p.pdfPowerPerPage, -1);
        // An empty prompt object gives the default prompt; the quota in a neighbouring object must
        // not be picked up.
        p = parseAccountProfile(json(R"({"bindPhoneRewardPrompt":{},"x":{"freeQuotaPower":5}})"));
        QCOMPARE(p.bindPhoneRewardPrompt, BindPhoneRewardPrompt());
        // One known key is enough for the prompt to count as present. Flags that are not given
        // stay false, and "1,000.5" is rounded to 1001.
        p = parseAccountProfile(json(R"({"bindPhoneRewardPrompt":{"freeQuotaPower":"1,000.5"}})"));
        QCOMPARE(p.bindPhoneRewardPrompt, (BindPhoneRewardPrompt{true, false, false, 1001}));
    }

    void meterLimits_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<qint64>("cad");
        QTest::addColumn<qint64>("document");
        QTest::addColumn<qint64>("excel");
        QTest::addColumn<QString>("version");
        // A limit of 0.6 gives 0, although rounding alone would make it 1. The others are rounded
        // as usual: 1.5 gives 2 and "2,000" gives 2000.
        QTest::newRow("0.6, 1.5, text 2,000")
            << QByteArray(R"({"cadCharsPerPage":0.6,"wordCharsPerPage":1.5,"excelCharsPerA4PageLimit":"2,000"})")
            << qint64(0) << qint64(2) << qint64(2000) << "";
        // Once the billing rule has content, only it is searched. The outer 900 and the version
        // "top" are ignored, while "r2" is found one object further down inside the rule.
        QTest::newRow("billing rule object only")
            << QByteArray(R"({"cadCharsPerPage":900,"version":"top",)"
            R"("billingRule":{"documentCharsPerPage":800,"inner":{"ruleVersion":"r2"}}})")
            << qint64(0) << qint64(800) << qint64(0) << "r2";
        // An empty rule object does not hide the outer values: 1200 and "v1" come from the whole
        // reply.
        QTest::newRow("empty billing rule: whole reply")
            << QByteArray(R"({"billingRule":{},"cadCharsPerPageLimit":"1200","version":"v1"})") << qint64(1200)
            << qint64(0) << qint64(0) << "v1";
        // Negative, unreadable and far too large values all end as 0, so none of them reaches the
        // policy as a limit.
        QTest::newRow("negative, word and huge")
            << QByteArray(R"({"cadCharsPerPage":-5,"wordCharsPerPage":"many","excelCharsPerPage":1e300})")
            << qint64(0) << qint64(0) << qint64(0) << "";
    }

    void meterLimits()
    {
        QFETCH(QByteArray, reply);
        // Taken before parsing, so the policy's own timestamp can be checked against a lower bound
        // without a fixed clock.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        const BillingMeterPolicy policy = parseAccountProfile(json(reply)).meterPolicy;
        QTEST(policy.cadCharsPerPage, "cad");
        QTEST(policy.documentCharsPerPage, "document");
        QTEST(policy.excelCharsPerPage, "excel");
        QTEST(policy.version, "version");
        QVERIFY(policy.takenAt >= before && policy.takenAt.timeSpec() == Qt::UTC);
    }

    void lists_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("size");
        const QByteArray one = R"([{"id":"m"}])";
        QTest::newRow("array itself") << one << 1;
        // A listed key that holds an array ends the search even when the array is empty; the
        // filled one under "data" is not reached.
        QTest::newRow("empty outer listed array wins")
            << QByteArray(R"({"items":[],"data":{"items":[{"id":"m"}]}})") << 0;
        // Inside a wrapper the rule differs: an empty array does not settle the matter, and the
        // search moves on to the next wrapper, "result".
        QTest::newRow("empty array below a wrapper goes on")
            << QByteArray(R"({"data":{"items":[]},"result":{"messages":[{"id":"m"}]}})") << 1;
        // The size tells which array was taken: "rows" has one entry and "data" two. Listed keys
        // are tried before wrappers.
        QTest::newRow("listed key before wrappers")
            << QByteArray(R"({"data":[{"id":"a"},{"id":"b"}],"rows":[{"id":"m"}]})") << 1;
        // An array is found at most five keys deep. Five nested "data" keys reach it; a sixth is
        // too many.
        QTest::newRow("five data levels") << QByteArray(R"({"data":{"data":{"data":{"data":{"data":)" + one + "}}}}}")
                                          << 1;
        QTest::newRow("six data levels")
            << QByteArray(R"({"data":{"data":{"data":{"data":{"data":{"data":)" + one + "}}}}}}") << 0;
        // The listed key counts as a level too: five "data" keys plus "items" make six, which is
        // out of reach, while four plus "items" make five.
        QTest::newRow("listed key in the fifth data object")
            << QByteArray(R"({"data":{"data":{"data":{"data":{"data":{"items":)" + one + "}}}}}}") << 0;
        QTest::newRow("listed key in the fourth data object")
            << QByteArray(R"({"data":{"data":{"data":{"data":{"items":)" + one + "}}}}}") << 1;
        QTest::newRow("pagination wrapper") << QByteArray(R"({"pagination":{"rows":)" + one + "}}") << 1;
        QTest::newRow("scalar") << QByteArray("5") << 0;
    }

    void lists()
    {
        QFETCH(QByteArray, reply);
        const QStringList keys{QStringLiteral("items"), QStringLiteral("messages"), QStringLiteral("rows")};
        QTEST(int(jsonList(json(reply), keys).size()), "size");
    }

    void messageWindowAndOrder()
    {
        // A fixed clock makes the borders exact to the second. A message that ends now is kept,
        // one that ended a second ago is dropped, and one that starts in a second is dropped as
        // well.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        const QByteArray reply = R"({"data":{"messages":[)"
            R"({"actionText":"only a button"},)"
            R"("not an object",)"
            R"({"id":"ends-now","expiresAt":1700000000},)"
            R"({"id":"ends-before","expiresAt":1699999999},)"
            R"({"id":"starts-later","startsAt":1700000001},)"
            R"({"id":"a"},)"
            R"({"id":"b"},)"
            R"({"id":"started-ms","startAt":1690000000000},)"
            R"({"id":"started-s","startTime":"1695000000"},)"
            R"({"id":"high","priority":"1,000"},)"
            R"({"id":"low","level":-2.5})"
            R"(]}})";
        const QList<AppStartupMessage> messages = parseStartupMessages(json(reply), now);
        // Priority comes first, 1000 before the default and -3 last. Equal priorities go by start
        // time, newest first, and messages without a start follow; here those stand in descending
        // order of id: ends-now, b, a.
        QCOMPARE(ids(messages), QStringLiteral("high,started-s,started-ms,ends-now,b,a,low"));
        QCOMPARE(messages[0].priority, 1000);
        // The priority was given under "level" as -2.5, which is rounded away from zero to -3.
        QCOMPARE(messages.last().priority, -3);
        // One start is text in seconds and the other a number in milliseconds; both arrive as
        // times in UTC.
        QCOMPARE(messages[1].startsAt, QDateTime::fromSecsSinceEpoch(1695000000, Qt::UTC));
        QCOMPARE(messages[2].startsAt, QDateTime::fromSecsSinceEpoch(1690000000, Qt::UTC));
    }

    void messageFields()
    {
        const QByteArray reply = R"([{"_id":"x","name":"T","body":"B","label":"Go","link":"https://e.example/a b",)"
            R"("times":1.5,"deadline":100000000000,"publishAt":100000000000}])";
        // The clock stands exactly on the start and the end of the message. Read as milliseconds,
        // the same number would be a moment in 1973 and the message would have expired. The LL
        // suffix keeps the multiplication in 64 bits.
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(100000000000LL * 1000, Qt::UTC);
        const QList<AppStartupMessage> messages = parseStartupMessages(json(reply), now);
        QCOMPARE(messages.size(), 1);
        const AppStartupMessage &m = messages.first();
        QCOMPARE(m.id, QStringLiteral("x"));
        QCOMPARE(m.title, QStringLiteral("T"));
        QCOMPARE(m.message, QStringLiteral("B"));
        QCOMPARE(m.buttonText, QStringLiteral("Go"));
        QCOMPARE(m.buttonUrl.toString(QUrl::FullyEncoded), QStringLiteral("https://e.example/a%20b"));
        QCOMPARE(m.frequency, StartupMessageFrequency::Always);
        // The limit 100000000000 still counts seconds.
        QCOMPARE(m.startsAt, now);
        // The reader leaves the time of receipt unset, so code that needs it has to fill it in.
        QVERIFY(!m.receivedAt.isValid());
    }

    // The results are enum values: 2 for always, 1 for daily, 0 for everything else. Words are
    // compared without regard to case or outer blanks.
    void frequencies_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("frequency");
        QTest::newRow("ALWAYS with spaces") << QByteArray("\"  ALWAYS \"") << 2;
        QTest::newRow("daily") << QByteArray("\"Daily\"") << 1;
        QTest::newRow("other word") << QByteArray("\"weekly\"") << 0;
        // Numbers are rounded before they choose a frequency: 1.5 becomes 2 and 0.5 becomes 1. A
        // number outside the known ones, such as 3, falls back to 0.
        QTest::newRow("1.5") << QByteArray("1.5") << 2;
        QTest::newRow("0.5") << QByteArray("0.5") << 1;
        QTest::newRow("2") << QByteArray("2") << 2;
        QTest::newRow("3") << QByteArray("3") << 0;
        QTest::newRow("true") << QByteArray("true") << 0;
        // Text is compared only with the known words, so "2" does not count as the number 2.
        QTest::newRow("text 2") << QByteArray("\"2\"") << 0;
    }

    void frequencies()
    {
        QFETCH(QByteArray, value);
        // A message that has nothing but an id and a frequency is kept, which lets each row look
        // at a single value.
        const QList<AppStartupMessage> messages =
            parseStartupMessages(json("[{\"id\":\"m\",\"frequency\":" + value + "}]"), QDateTime::currentDateTimeUtc());
        QCOMPARE(messages.size(), 1);
        QTEST(int(messages.first().frequency), "frequency");
    }

    void fieldUpdates_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("userId");
        // The id in the user object wins over the outer "uid"; that one is used only when "user"
        // is no object, as in the next row.
        QTest::newRow("number id in the user object") << QByteArray(R"({"user":{"id":42},"uid":"top"})") << "42";
        QTest::newRow("user is a string") << QByteArray(R"({"user":"someone","uid":"u7"})") << "u7";
        QTest::newRow("nothing") << QByteArray(R"({"ok":true})") << "";
        QTest::newRow("array") << QByteArray("[]") << "";
    }

    void fieldUpdates()
    {
        QFETCH(QByteArray, reply);
        // The value is the trimmed argument, not something read from the reply, so even a reply
        // without a user confirms the text that was sent.
        const AccountFieldUpdate update = parseAccountFieldUpdate(json(reply), QStringLiteral("  new name "));
        QTEST(update.userId, "userId");
        QCOMPARE(update.value, QStringLiteral("new name"));
    }

    // The categories are enum values: 1 translation, 2 recharge, 4 adjustment. Without a usable
    // description in the entry, the text is derived from the category.
    void ledgerCategories_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<int>("category");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("description");
        // The refund check runs before the translation checks; otherwise "DWG drawing job" would
        // make this entry a translation.
        QTest::newRow("refund before drawing")
            << QByteArray(R"({"type":"refund","title":"DWG drawing job"})") << 4 << "退款/调整" << "DWG drawing job";
        // Words are matched as parts of longer ones, so "withdraw" counts as a drawing through the
        // "draw" in it. In the next row "context" counts as a document.
        QTest::newRow("withdraw is a drawing") << QByteArray(R"({"remark":"withdraw"})") << 1 << "图纸翻译"
                                               << "withdraw";
        QTest::newRow("context is a document") << QByteArray(R"({"memo":"context"})") << 1 << "文档翻译"
                                               << "context";
        QTest::newRow("voice") << QByteArray(R"({"scene":"ASR"})") << 1 << "语音识别" << "语音识别";
        // An order number of R and seven digits marks a recharge by itself, with no type given.
        // The next row has only five digits and falls to the adjustments, where the type label
        // supplies both texts.
        QTest::newRow("order number is a recharge") << QByteArray(R"({"orderNo":"R2024061"})") << 2 << "充值"
                                                    << "点数充值";
        QTest::newRow("r and five digits is not")
            << QByteArray(R"({"orderNo":"r12345","typeLabel":"Bonus"})") << 4 << "Bonus" << "Bonus";
        QTest::newRow("top up") << QByteArray(R"({"tradeType":"TOP-UP"})") << 2 << "充值" << "点数充值";
        // With nothing to go by, the entry becomes an adjustment with a general label; in the next
        // row the business type serves as the label instead.
        QTest::newRow("nothing known") << QByteArray(R"({"id":"1"})") << 4 << "账务变动" << "账务变动";
        QTest::newRow("scene as label") << QByteArray(R"({"bizType":"gift"})") << 4 << "gift" << "gift";
        QTest::newRow("empty drawing description")
            << QByteArray(R"({"module":"cad"})") << 1 << "图纸翻译" << "图纸翻译扣费";
        // A description with the billing prefix is cut at the colon, so the file name is not
        // shown. Both the full-width and the plain colon have to be recognized.
        QTest::newRow("billing prefix, full-width colon")
            << QByteArray(R"({"scene":"cad","description":"翻译计费：plan.dwg"})") << 1 << "图纸翻译" << "翻译计费";
        QTest::newRow("billing prefix, colon")
            << QByteArray(R"({"scene":"cad","description":"翻译计费:plan.dwg"})") << 1 << "图纸翻译" << "翻译计费";
        // The words that decide the category are also collected from nested objects, and the
        // nested text becomes the description.
        QTest::newRow("nested words count")
            << QByteArray(R"({"detail":{"content":"Excel 表格"}})") << 1 << "文档翻译" << "Excel 表格";
    }

    void ledgerCategories()
    {
        QFETCH(QByteArray, entry);
        const LedgerRecord record = parseLedgerRecord(json(entry).toObject());
        QTEST(int(record.category), "category");
        QTEST(record.categoryLabel, "label");
        QTEST(record.description, "description");
    }

    // A count of -1 means that the entry does not give it, which keeps it apart from a real 0.
    void ledgerCounts_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("quantity");
        QTest::addColumn<qint64>("billable");
        QTest::addColumn<qint64>("planned");
        QTest::addColumn<qint64>("completed");
        // The file count wins over the page count for the displayed quantity, and it also fills
        // the planned files. The pages still become the billable count.
        QTest::newRow("files before pages") << QByteArray(R"({"files":3,"pageCount":12})") << "3 文件" << qint64(12)
                                            << qint64(3) << qint64(-1);
        QTest::newRow("pages") << QByteArray(R"({"pageCount":12})") << "12 页" << qint64(12) << qint64(-1)
                               << qint64(-1);
        // A quantity such as "1/2" is shown as it is and also read as progress: 1 file completed
        // of 2 planned.
        QTest::newRow("quantity text and progress") << QByteArray(R"({"quantity":"1/2"})") << "1/2" << qint64(-1)
                                                    << qint64(2) << qint64(1);
        QTest::newRow("nothing") << QByteArray("{}") << "--" << qint64(-1) << qint64(-1) << qint64(-1);
        // The displayed quantity drops the sign, but the negative number is not accepted as a
        // planned count.
        QTest::newRow("negative files print without sign")
            << QByteArray(R"({"files":-3})") << "3 文件" << qint64(-1) << qint64(-1) << qint64(-1);
        QTest::newRow("fraction units") << QByteArray(R"({"units":2.5})") << "2.5" << qint64(-1) << qint64(-1)
                                        << qint64(-1);
        // A negative page count is treated as not given, while 12.6 in the next row is rounded to
        // 13.
        QTest::newRow("billable -3") << QByteArray(R"({"billablePageCount":-3})") << "--" << qint64(-1) << qint64(-1)
                                     << qint64(-1);
        QTest::newRow("billable 12.6") << QByteArray(R"({"billablePageCount":12.6})") << "--" << qint64(13)
                                       << qint64(-1) << qint64(-1);
        // Billable units stand in for the missing page count only when the entry is a translation;
        // the "gift" entry in the next row keeps -1.
        QTest::newRow("translation takes billable units")
            << QByteArray(R"({"scene":"pdf","billableUnits":4})") << "--" << qint64(4) << qint64(-1) << qint64(-1);
        QTest::newRow("others keep -1") << QByteArray(R"({"scene":"gift","billableUnits":4})") << "--" << qint64(-1)
                                        << qint64(-1) << qint64(-1);
        QTest::newRow("progress with spaces") << QByteArray(R"({"progress":"done 7 / 10"})") << "--" << qint64(-1)
                                              << qint64(10) << qint64(7);
        // An explicit count takes precedence: 5 completed files stay although the progress says 7.
        // The planned count was missing and is filled with 10.
        QTest::newRow("progress keeps a given count")
            << QByteArray(R"({"completedFileCount":5,"fileProgress":"7/10"})") << "--" << qint64(-1) << qint64(10)
            << qint64(5);
        // The first number has 20 digits and does not fit into 64 bits, so the completed count
        // stays -1. The 3 after the slash is still used.
        QTest::newRow("progress digits beyond 64 bits")
            << QByteArray(R"({"progress":"99999999999999999999/3"})") << "--" << qint64(-1) << qint64(3)
            << qint64(-1);
    }

    void ledgerCounts()
    {
        QFETCH(QByteArray, entry);
        const LedgerRecord record = parseLedgerRecord(json(entry).toObject());
        QTEST(record.quantityText, "quantity");
        QTEST(record.billablePageCount, "billable");
        QTEST(record.plannedFileCount, "planned");
        QTEST(record.completedFileCount, "completed");
    }

    void ledgerPointsAndIds()
    {
        const LedgerRecord record = parseLedgerRecord(json(
            R"({"orderId":123456789012345678,"createTime":"2024-03-01T08:00:00+08:00","usedPower":-12.5,)"
            R"("remaining":"1,000","failureFileCount":"2"})").toObject());
        // This id lies above 2 to the power of 53, so a detour through a double would change its
        // last digits. It has to be printed from the exact integer.
        QCOMPARE(record.id, QStringLiteral("123456789012345678"));
        // Eight o'clock at an offset of eight hours is midnight in UTC, the zone in which the
        // record keeps its time.
        QCOMPARE(record.occurredAt, QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC));
        // The sign of the used points is kept and the half is rounded away from zero: -12.5
        // becomes -13.
        QCOMPARE(record.pointsDelta, -13);
        QCOMPARE(record.balanceAfter, 1000);
        QCOMPARE(record.failedFileCount, 2);
    }

    void countTexts_data()
    {
        QTest::addColumn<double>("number");
        QTest::addColumn<QString>("text");
        QTest::newRow("3") << 3.0 << "3";
        // The text leaves out the sign.
        QTest::newRow("-2") << -2.0 << "2";
        QTest::newRow("2.5") << 2.5 << "2.5";
        QTest::newRow("0.125") << 0.125 << "0.125";
        // A value this close to a whole number is printed without decimals, so small
        // floating-point errors do not show.
        QTest::newRow("near whole") << 4.00000001 << "4";
        // The value exceeds a 64-bit integer, yet all digits are written out, with no exponent.
        QTest::newRow("1e20") << 1e20 << "100000000000000000000";
        QTest::newRow("tiny") << 0.0000004 << "0";
    }

    void countTexts()
    {
        QFETCH(double, number);
        QTEST(ledgerCountText(number), "text");
    }

    void ledgerPages_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("total");
        QTest::addColumn<bool>("hasMore");
        QTest::addColumn<qint64>("balance");
        // The entry 5 is no object and is skipped. Without a total in the reply, the two records
        // read are the total.
        QTest::newRow("no total: records read") << QByteArray(R"({"records":[{"id":1},5,{"id":2}]})") << 1 << 2 << 2
                                                << false << qint64(0);
        // The text flag "yes" agrees with the count: two pages of 30 cover 60 of the 61 entries.
        QTest::newRow("61 after page 2") << QByteArray(R"({"data":{"list":[],"total":61,"hasMore":"yes"}})") << 2 << 0
                                         << 61 << true << qint64(0);
        // Here the count decides alone. Two pages of 30 cover exactly 60 entries, so nothing is
        // left; a total given as text works too.
        QTest::newRow("60 after page 2") << QByteArray(R"({"total":"60"})") << 2 << 0 << 60 << false << qint64(0);
        // By the count 970 entries would remain after the first page, but an explicit flag takes
        // precedence.
        QTest::newRow("flag wins") << QByteArray(R"({"total":1000,"hasNext":false})") << 1 << 0 << 1000 << false
                                   << qint64(0);
        // The balance in the summary is preferred to the outer 5, and "7.5" is rounded to 8. A
        // summary without a balance leaves the outer value in force, as a later row shows.
        QTest::newRow("summary balance wins")
            << QByteArray(R"({"balance":5,"summary":{"currentPower":"7.5"}})") << 1 << 0 << 0 << false << qint64(8);
        QTest::newRow("top balance without summary") << QByteArray(R"({"balance":5})") << 1 << 0 << 0 << false
                                                     << qint64(5);
        QTest::newRow("summary without balance") << QByteArray(R"({"balance":5,"summary":{"todayExpense":1}})") << 1
                                                 << 0 << 0 << false << qint64(5);
        // The page number times 30 is 60,000,000,000, more than 32 bits hold. The comparison with
        // the total needs a wider type, or the result could be wrong.
        QTest::newRow("large page does not overflow")
            << QByteArray(R"({"total":2000000000})") << 2000000000 << 0 << 2000000000 << false << qint64(0);
        // A total beyond the range of int is capped at 2147483647 instead of being converted
        // directly, and more pages are still reported.
        QTest::newRow("total beyond int") << QByteArray(R"({"total":1e300})") << 1 << 0 << 2147483647 << true
                                          << qint64(0);
    }

    void ledgerPages()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, page);
        LedgerQuery query;
        query.page = page;
        query.pageSize = 30;
        query.keyword = QStringLiteral(" k ");
        const LedgerPage result = parseLedgerPage(json(reply), query);
        QCOMPARE(result.query.page, page);
        // The query is returned as it was passed in, blanks included; trimming belongs to the text
        // sent to the service.
        QCOMPARE(result.query.keyword, QStringLiteral(" k "));
        QTEST(int(result.records.size()), "records");
        QTEST(result.total, "total");
        QTEST(result.hasMore, "hasMore");
        QTEST(result.balance, "balance");
    }

    void ledgerSummary()
    {
        // Each expense is found under one of several key names and rounded: 1.5 gives 2. A
        // negative expense keeps its sign.
        const LedgerPage page = parseLedgerPage(
            json(R"({"billingSummary":{"todaySpend":1.5,"monthExpense":"2,000","latestSpend":-3}})"), LedgerQuery{});
        QCOMPARE(page.todayExpense, 2);
        QCOMPARE(page.monthExpense, 2000);
        QCOMPARE(page.latestExpense, -3);
        // A summary that is no object gives no expenses, and the outer "todayExpense" of 9 is not
        // used in its place.
        const LedgerPage none = parseLedgerPage(json(R"({"summary":5,"todayExpense":9})"), LedgerQuery{});
        QCOMPARE(none.todayExpense, 0);
    }

    void ledgerQueries_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("pageSize");
        QTest::addColumn<int>("filter");
        QTest::addColumn<int>("dateFilter");
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QString>("query");
        // The filter values 0 and a keyword of blanks add no items; the page, its size and the
        // aggregation are sent regardless.
        QTest::newRow("defaults") << 1 << 30 << 0 << 0 << "  " << "page=1&pageSize=30&aggregation=folder";
        // Out-of-range values are corrected, not refused: a page below 1 becomes 1, and the size
        // is held between 1 and 100.
        QTest::newRow("clamped low") << 0 << 0 << 0 << 0 << "" << "page=1&pageSize=1&aggregation=folder";
        QTest::newRow("clamped high") << -4 << 500 << 0 << 0 << "" << "page=1&pageSize=100&aggregation=folder";
        // The blanks around the keyword go, while & and = inside it are escaped as %26 and %3D so
        // that they cannot be taken for separators.
        QTest::newRow("recharge, week, keyword")
            << 3 << 20 << 2 << 3 << " a&b=c 图 "
            << "page=3&pageSize=20&aggregation=folder&type=recharge&businessType=recharge&dateFilter=week"
               "&keyword=a%26b%3Dc%20%E5%9B%BE";
        QTest::newRow("translation today") << 1 << 30 << 1 << 1 << ""
                                           << "page=1&pageSize=30&aggregation=folder&type=translation"
                                              "&businessType=translation&dateFilter=today";
        // The date filter values are 1 for today, 2 for the month and 3 for the week, so the
        // number does not follow the length of the period.
        QTest::newRow("adjustment month") << 1 << 30 << 4 << 2 << ""
                                          << "page=1&pageSize=30&aggregation=folder&type=adjustment"
                                             "&businessType=adjustment&dateFilter=month";
    }

    void ledgerQueries()
    {
        QFETCH(int, page);
        QFETCH(int, pageSize);
        QFETCH(int, filter);
        QFETCH(int, dateFilter);
        QFETCH(QString, keyword);
        // The integers from the table are cast to the enums, so renumbering either enum changes
        // what these rows test.
        const LedgerQuery query{page, pageSize, LedgerFilter(filter), LedgerDateFilter(dateFilter), keyword};
        QTEST(ledgerQueryText(query), "query");
    }
};

std::unique_ptr<QObject> makeAccountReadersTest()
{
    return std::make_unique<AccountReadersTest>();
}

#include "tst_AccountReaders.moc"
