// The rules of the update check: reading the service's reply, the order of
// versions, availability and mandatoriness, and the approved links.

#include "UpdateTests.h"

#include "app/update/AppUpdateManifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <functional>

using namespace TelvoUpdate;

// Runs the update rules of TelvoUpdate through Qt Test tables. A slot ending in _data fills rows,
// and the slot of the same name then runs once per row, fetching the columns by name. Reply bodies
// are built by json() or padded() or written as raw bytes, and the results wanted are built from
// manifest(). The rules are given testSettings() except where the build defaults themselves are
// under test. Registering the two types with the meta-type system lets them serve as table
// columns.
Q_DECLARE_METATYPE(TelvoUpdate::AppUpdateManifest)
Q_DECLARE_METATYPE(TelvoUpdate::AppUpdateManifestError)

namespace {

// Hosts of a build other than the defaults, so that the rules are seen to
// follow the settings they are given.
BuildSettings testSettings()
{
    // Both hosts must differ from the build defaults, because buildDefaultsServeTheShortForms()
    // expects an installer link and a page that suit the defaults to be refused under these
    // settings.
    BuildSettings s = BuildSettings::defaults();
    s.productWebSite = QUrl(QStringLiteral("https://www.telvo.test"));
    s.installerDownloadHost = QStringLiteral("dl.telvo.test");
    return s;
}

// QJsonObject keeps its keys sorted, so the order in which a row lists them does not reach the
// bytes. A row about which key wins tests the parser's own order of preference, not the order in
// the reply.
QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// `object` as JSON followed by spaces up to exactly `size` bytes.
QByteArray padded(const QJsonObject &object, qsizetype size)
{
    // JSON allows white space after the root value, so the padding changes the size and nothing
    // else. The compact body {"version":"1.0.0"} has 19 bytes, so a size of 262144 adds 262125
    // spaces. The size asked for must not be below that of the body.
    QByteArray body = json(object);
    body.append(size - body.size(), ' ');
    return body;
}

// The page expected whenever a reply offers no approved one. Its host must stay in step with
// productWebSite in testSettings(), or the rows built from a plain manifest() fail.
const QString defaultPage = QStringLiteral("https://www.telvo.test/download.html");
// 64 hex digits, which decode to the 32 bytes of a SHA-256 digest. The first half has lower-case
// letters and the second upper-case ones, so the installer rows also show that both are read.
const QString digest = QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF");

// The result for a reply that carries a version and nothing else of use. The change runs last, so
// a row names only what differs and may replace the page too. A row that expects a plain
// manifest() therefore also asserts that its odd or refused value left no trace in the other
// fields.
AppUpdateManifest manifest(const QString &version, const std::function<void(AppUpdateManifest &)> &change = {})
{
    AppUpdateManifest m;
    m.version = version;
    m.updatePageUrl = QUrl(defaultPage);
    if (change)
        change(m);
    return m;
}

// Counting starts at 1, so numbered(30, "n") is exactly the beginning of numbered(40, "n"). That
// is what lets a row check that the first entries are kept, in their order.
QStringList numbered(int count, const QString &prefix)
{
    QStringList texts;
    for (int i = 1; i <= count; ++i)
        texts << prefix + QString::number(i);
    return texts;
}

class UpdateRulesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Several bodies break more than one rule or carry a valid version beside the fault. The error
    // expected then fixes the order of the checks: size, JSON object, the service's own verdict,
    // presence of a version, form of the version.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<AppUpdateManifestError>("error");
        QTest::addColumn<QString>("message");
        using E = AppUpdateManifestError;
        const QString invalid = QStringLiteral("更新服务返回了无效数据。");
        // The text used when the service reports failure without a message that is text; a message
        // that is text replaces it.
        const QString business = QStringLiteral("更新服务返回业务错误。");
        const QString noVersion = QStringLiteral("更新清单缺少版本号。");
        const QString badVersion = QStringLiteral("更新清单中的版本号格式无效。");

        // One byte over the limit of 262144, which accepted_data() shows to be allowed. The body
        // is valid JSON, so size alone can be the reason for refusal.
        QTest::newRow("262145 bytes of valid JSON")
            << padded({{"version", "1.0.0"}}, 262145) << E::TooLarge << QStringLiteral("更新清单超过允许大小。");
        QTest::newRow("262145 bytes of garbage: size first")
            << QByteArray(262145, 'x') << E::TooLarge << QStringLiteral("更新清单超过允许大小。");
        QTest::newRow("empty body") << QByteArray() << E::InvalidData << invalid;
        QTest::newRow("not JSON") << QByteArray("<html>502</html>") << E::InvalidData << invalid;
        QTest::newRow("truncated object") << QByteArray("{\"version\":\"1.0") << E::InvalidData << invalid;
        // Being valid JSON is not enough: the root has to be an object, even if a version could be
        // found inside the array.
        QTest::newRow("array root") << QByteArray("[{\"version\":\"1.0.0\"}]") << E::InvalidData << invalid;
        QTest::newRow("string root") << QByteArray("\"1.0.0\"") << E::InvalidData << invalid;

        QTest::newRow("success false, message text")
            << json({{"success", false}, {"message", "服务维护中"}, {"version", "1.0.0"}}) << E::ServiceError
            << QStringLiteral("服务维护中");
        // An empty message is still text, so it is passed on and the general wording does not take
        // its place. The expected QString() equals any empty string here; the null check in
        // refusals() tells the two apart.
        QTest::newRow("success false, empty message kept")
            << json({{"success", false}, {"message", ""}}) << E::ServiceError << QString();
        QTest::newRow("success false, message a number")
            << json({{"success", false}, {"message", 7}, {"version", "1.0.0"}}) << E::ServiceError << business;
        QTest::newRow("success false, no message") << json({{"success", false}}) << E::ServiceError << business;
        QTest::newRow("code 0") << json({{"code", 0}, {"version", "1.0.0"}}) << E::ServiceError << business;
        QTest::newRow("code 201 with message")
            << json({{"code", 201}, {"message", "no"}, {"version", "1.0.0"}}) << E::ServiceError << QStringLiteral("no");
        // A code that is present must be a number equal to an accepted value. Text and null are
        // refused instead of being converted or treated as absent, while a reply with no code at
        // all passes.
        QTest::newRow("code 200 as text")
            << json({{"code", "200"}, {"version", "1.0.0"}}) << E::ServiceError << business;
        QTest::newRow("code null")
            << QByteArray(R"({"code":null,"version":"1.0.0"})") << E::ServiceError << business;
        // Cutting the number to an integer before comparing would turn 200.5 into 200 and let this
        // reply through.
        QTest::newRow("code 200.5") << QByteArray(R"({"code":200.5,"version":"1.0.0"})") << E::ServiceError << business;
        QTest::newRow("success true does not excuse a bad code")
            << json({{"success", true}, {"code", 500}, {"version", "1.0.0"}}) << E::ServiceError << business;

        QTest::newRow("no version") << json({{"title", "x"}}) << E::MissingVersion << noVersion;
        QTest::newRow("version a number") << json({{"version", 1.4}}) << E::MissingVersion << noVersion;
        QTest::newRow("version and latestVersion blank")
            << json({{"version", "  "}, {"latestVersion", ""}}) << E::MissingVersion << noVersion;
        // Once data is an object it is the only place searched. The version at the root is not a
        // fallback, although it is valid.
        QTest::newRow("version outside the chosen payload")
            << json({{"version", "1.0.0"}, {"data", QJsonObject{{"title", "x"}}}}) << E::MissingVersion << noVersion;
        QTest::newRow("version 1.4.x") << json({{"version", "1.4.x"}}) << E::InvalidVersion << badVersion;
        // The largest int32 is 2147483647, so this part is one too large. It must be refused, not
        // wrapped to a negative number; compareVersions_data() has the largest part that is still
        // valid.
        QTest::newRow("version part above int32")
            << json({{"version", "2147483648.0"}}) << E::InvalidVersion << badVersion;
        QTest::newRow("version with empty part") << json({{"version", "1..2"}}) << E::InvalidVersion << badVersion;
        QTest::newRow("version with empty pre-release")
            << json({{"version", "1.2-"}}) << E::InvalidVersion << badVersion;
        // This row expects success. The number 3 is not text and is passed over, and v1 is a valid
        // version with its prefix. It is also the row that requires a null error message in
        // refusals().
        QTest::newRow("latestVersion invalid after a number version")
            << json({{"version", 3}, {"latestVersion", "v1"}, {"x", 0}}) << E::None << QString();
    }

    void refusals()
    {
        QFETCH(QByteArray, body);
        QFETCH(AppUpdateManifestError, error);
        QFETCH(QString, message);
        const AppUpdateManifestParseResult result = parseAppUpdateManifest(body, testSettings());
        QCOMPARE(result.error, error);
        QCOMPARE(result.ok, error == AppUpdateManifestError::None);
        QCOMPARE(result.errorMessage, message);
        // Tells a null message from an empty one, which the comparison above treats as equal. With
        // no error the message must be null; with an error it must not be, even when empty. For
        // the empty service message the right side is false, so the parser has to return an empty
        // string that is not null.
        QCOMPARE(result.errorMessage.isNull(), message.isNull() && error == AppUpdateManifestError::None);
    }

    void accepted_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<AppUpdateManifest>("expected");

        QTest::newRow("exactly 262144 bytes") << padded({{"version", "1.0.0"}}, 262144) << manifest("1.0.0");
        // Only the boolean false counts as a failure report, so the text "false" does not refuse
        // the reply.
        QTest::newRow("success given as text is ignored")
            << json({{"success", "false"}, {"code", 200}, {"version", "1.0.0"}}) << manifest("1.0.0");
        QTest::newRow("success true, code 200")
            << json({{"success", true}, {"code", 200}, {"version", "1.0.0"}}) << manifest("1.0.0");
        // Each level holds a different version, so the result shows which object was chosen: 2.0.0
        // means data.update, 0.2 would mean data and 0.1 the root. The row also shows 20000 to be
        // a success code beside 200.
        QTest::newRow("code 20000, manifest in data.update")
            << json({{"code", 20000},
                     {"version", "0.1"},
                     {"data", QJsonObject{{"version", "0.2"}, {"update", QJsonObject{{"version", "2.0.0"}}}}}})
            << manifest("2.0.0");
        QTest::newRow("manifest in data") << json({{"data", QJsonObject{{"version", "2.1"}}}}) << manifest("2.1");
        QTest::newRow("manifest in update")
            << json({{"data", "x"}, {"update", QJsonObject{{"version", "2.2"}}}}) << manifest("2.2");
        QTest::newRow("data that is not an object is passed over")
            << json({{"data", QJsonArray{1}}, {"version", "2.3"}}) << manifest("2.3");
        QTest::newRow("blank version beside latestVersion")
            << json({{"version", " "}, {"latestVersion", "v1.4"}}) << manifest("v1.4");
        QTest::newRow("version trimmed, build suffix kept")
            << json({{"version", "  1.2.3-rc.1+77 "}}) << manifest("1.2.3-rc.1+77");
        // A bad minimum does not refuse the manifest, unlike a bad version. It is left empty,
        // which availability_data() treats as no minimum.
        QTest::newRow("invalid minimum dropped")
            << json({{"version", "1.2.0"}, {"minSupportedVersion", "1.x"}}) << manifest("1.2.0");
        // The search goes on past values that are not text and past blank ones: 5 and " " are
        // skipped and the third key gives 1.1.
        QTest::newRow("minimum from the first text key")
            << json({{"version", "1.2.0"}, {"minSupportedVersion", 5}, {"minimumVersion", " "}, {"minVersion", "1.1"}})
            << manifest("1.2.0", [](AppUpdateManifest &m) { m.minimumVersion = QStringLiteral("1.1"); });
        // The limits count UTF-16 units, not bytes. The 130 characters of the name take 390 bytes
        // in UTF-8 and are still cut to 120 characters.
        QTest::newRow("title from name, texts cut")
            << json({{"version", "1.0"},
                     {"title", ""},
                     {"name", QString(130, QChar(u'新'))},
                     {"description", QString(2100, QChar(u'x'))}})
            << manifest("1.0", [](AppUpdateManifest &m) {
                   m.title = QString(120, QChar(u'新'));
                   m.summary = QString(2000, QChar(u'x'));
               });
        // The title has 119 letters and a pair of two units, 121 in all. A plain cut at 120 would
        // keep half of the pair, so the cut falls back to 119.
        QTest::newRow("a cut does not split a surrogate pair")
            << json({{"version", "1.0"}, {"title", QString(QString(119, QChar(u'a')) + QStringLiteral("😀"))}})
            << manifest("1.0", [](AppUpdateManifest &m) { m.title = QString(119, QChar(u'a')); });
        // Both the ASCII and the full-width semicolon separate notes. Pieces are trimmed and empty
        // ones dropped, so the doubled separators here add no blank notes.
        QTest::newRow("notes text split at semicolons and line breaks")
            << json({{"version", "1.0"}, {"notes", QStringLiteral(" 修复崩溃；加快打开;;\r\n\n 新增导出 ")}})
            << manifest("1.0", [](AppUpdateManifest &m) {
                   m.releaseNotes = {QStringLiteral("修复崩溃"), QStringLiteral("加快打开"), QStringLiteral("新增导出")};
               });
        QTest::newRow("notes of separators only") << json({{"version", "1.0"}, {"notes", ";；\n"}}) << manifest("1.0");
        QTest::newRow("40 notes give the first 30")
            << json({{"version", "1.0"}, {"releaseNotes", QJsonArray::fromStringList(numbered(40, "n"))}})
            << manifest("1.0", [](AppUpdateManifest &m) { m.releaseNotes = numbered(30, "n"); });
        // The limit of 30 counts the notes kept, not the elements read. The blank text, the number
        // and the object are dropped, "a" is the first note, and c1 to c29 fill the rest.
        QTest::newRow("30 kept after blank and non-text elements")
            << json({{"version", "1.0"},
                     {"changes", QJsonArray::fromVariantList(QVariantList{" ", 4, QVariantMap{}, "  a  "}
                                                             + QJsonArray::fromStringList(numbered(35, "c")).toVariantList())}})
            << manifest("1.0", [](AppUpdateManifest &m) { m.releaseNotes = QStringList{"a"} + numbered(29, "c"); });
        QTest::newRow("a 600-character note is cut to 500")
            << json({{"version", "1.0"}, {"changelog", QJsonArray{QString(600, QChar(u'z'))}}})
            << manifest("1.0", [](AppUpdateManifest &m) { m.releaseNotes = {QString(500, QChar(u'z'))}; });
        // Notes keys differ from the title and version keys: an empty text ends the search. The 5
        // is skipped, changelog gives no notes, and the "x" in changes is not reached.
        QTest::newRow("notes keys: a number is passed over, an empty text is used")
            << json({{"version", "1.0"}, {"releaseNotes", 5}, {"changelog", ""}, {"changes", QJsonArray{"x"}}})
            << manifest("1.0");
        QTest::newRow("array elements are not split")
            << json({{"version", "1.0"}, {"notes", QJsonArray{"a; b"}}})
            << manifest("1.0", [](AppUpdateManifest &m) { m.releaseNotes = {QStringLiteral("a; b")}; });
        QTest::newRow("release time with milliseconds")
            << json({{"version", "1.0"}, {"releaseDate", "2024-05-01T10:00:00.123Z"}})
            << manifest("1.0", [](AppUpdateManifest &m) {
                   m.publishedAt = QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0, 123), Qt::UTC);
               });
        // 18:00 at an offset of +08:00 is 10:00 UTC. The number under the first key is not read as
        // a date, so the second key is used.
        QTest::newRow("release time with offset, second key")
            << json({{"version", "1.0"}, {"releaseDate", 20240501}, {"publishedAt", "2024-05-01T18:00:00+08:00"}})
            << manifest("1.0", [](AppUpdateManifest &m) {
                   m.publishedAt = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC);
               });
        QTest::newRow("unreadable release time") << json({{"version", "1.0"}, {"date", "yesterday"}}) << manifest("1.0");
        QTest::newRow("mandatory true, force true")
            << json({{"version", "1.0"}, {"mandatory", true}, {"force", true}})
            << manifest("1.0", [](AppUpdateManifest &m) { m.mandatory = m.forced = true; });
        // Only JSON booleans set the flags. Text or numbers that look true leave both of them
        // false.
        QTest::newRow("mandatory as text or number is false")
            << json({{"version", "1.0"}, {"mandatory", "true"}, {"force", 1}, {"required", "yes"}}) << manifest("1.0");
        // A false force does not settle the matter: a true required still sets the forced flag.
        QTest::newRow("force false, required true")
            << json({{"version", "1.0"}, {"force", false}, {"required", true}})
            << manifest("1.0", [](AppUpdateManifest &m) { m.forced = true; });
        QTest::newRow("approved page kept with its path, query and port")
            << json({{"version", "1.0"}, {"downloadPageUrl", "https://Telvo.test:8443/dl?x=1#mac"}})
            << manifest("1.0", [](AppUpdateManifest &m) { m.updatePageUrl = QUrl("https://Telvo.test:8443/dl?x=1#mac"); });
        QTest::newRow("page from a later key")
            << json({{"version", "1.0"}, {"downloadPageUrl", " "}, {"updatePageUrl", "https://www.telvo.test/new"}})
            << manifest("1.0", [](AppUpdateManifest &m) { m.updatePageUrl = QUrl("https://www.telvo.test/new"); });
        QTest::newRow("page on a foreign host")
            << json({{"version", "1.0"}, {"pageUrl", "https://telvo.test.evil.example/download.html"}}) << manifest("1.0");
        QTest::newRow("page over plain http")
            << json({{"version", "1.0"}, {"pageURL", "http://www.telvo.test/download.html"}}) << manifest("1.0");
        QTest::newRow("empty page") << json({{"version", "1.0"}, {"downloadPageURL", ""}}) << manifest("1.0");
        // The host and the .exe ending are matched without regard to case, while the link keeps
        // its spelling. The installer takes its version from the manifest.
        QTest::newRow("installer on the download host, .EXE")
            << json({{"version", "1.5"}, {"downloadUrl", "https://DL.telvo.test/Setup-1.5.EXE"}, {"sha256", digest}})
            << manifest("1.5", [](AppUpdateManifest &m) {
                   m.installer = AppUpdateInstaller{QUrl("https://DL.telvo.test/Setup-1.5.EXE"),
                                                    QByteArray::fromHex(digest.toLatin1()), QStringLiteral("1.5")};
               });
        QTest::newRow("installer on the product site, port 443")
            << json({{"version", "1.5"}, {"downloadURL", "https://telvo.test:443/a.exe"}, {"sha256", digest}})
            << manifest("1.5", [](AppUpdateManifest &m) {
                   m.installer = AppUpdateInstaller{QUrl("https://telvo.test:443/a.exe"),
                                                    QByteArray::fromHex(digest.toLatin1()), QStringLiteral("1.5")};
               });
        // Each row using this spoils one condition and keeps the rest valid, so a failure points
        // at a single rule. The manifest itself is still accepted and merely has no installer.
        const auto noInstaller = [](const char *url, const QString &sha) {
            return json({{"version", "1.5"}, {"downloadUrl", url}, {"sha256", sha}});
        };
        QTest::newRow("installer port 8443") << noInstaller("https://dl.telvo.test:8443/a.exe", digest) << manifest("1.5");
        QTest::newRow("installer with user info")
            << noInstaller("https://user:pw@dl.telvo.test/a.exe", digest) << manifest("1.5");
        QTest::newRow("installer with fragment") << noInstaller("https://dl.telvo.test/a.exe#x", digest) << manifest("1.5");
        QTest::newRow("installer .dmg") << noInstaller("https://dl.telvo.test/a.dmg", digest) << manifest("1.5");
        QTest::newRow("installer over http") << noInstaller("http://dl.telvo.test/a.exe", digest) << manifest("1.5");
        QTest::newRow("installer on a foreign host") << noInstaller("https://cdn.example.net/a.exe", digest) << manifest("1.5");
        QTest::newRow("installer with 63 hex digits") << noInstaller("https://dl.telvo.test/a.exe", digest.left(63))
                                                      << manifest("1.5");
        // The length is right but the digits are not. QByteArray::fromHex() skips characters that
        // are not hex, so the digits have to be checked as well as the length of the text.
        QTest::newRow("installer with a non-hex digest")
            << noInstaller("https://dl.telvo.test/a.exe", QString(64, QChar(u'g'))) << manifest("1.5");
        QTest::newRow("installer without digest") << noInstaller("https://dl.telvo.test/a.exe", QString()) << manifest("1.5");
    }

    void accepted()
    {
        QFETCH(QByteArray, body);
        QFETCH(AppUpdateManifest, expected);
        const AppUpdateManifestParseResult result = parseAppUpdateManifest(body, testSettings());
        QVERIFY2(result.ok, qPrintable(result.errorMessage));
        QCOMPARE(result.error, AppUpdateManifestError::None);
        QVERIFY(result.errorMessage.isEmpty());
        const AppUpdateManifest &m = result.manifest;
        QCOMPARE(m.version, expected.version);
        QCOMPARE(m.minimumVersion, expected.minimumVersion);
        QCOMPARE(m.title, expected.title);
        QCOMPARE(m.summary, expected.summary);
        QCOMPARE(m.releaseNotes, expected.releaseNotes);
        // Validity is compared first because an invalid time has no meaningful instant. The
        // instants are then compared in milliseconds, so it does not matter in which time zone the
        // parser stores the result.
        QCOMPARE(m.publishedAt.isValid(), expected.publishedAt.isValid());
        if (expected.publishedAt.isValid())
            QCOMPARE(m.publishedAt.toMSecsSinceEpoch(), expected.publishedAt.toMSecsSinceEpoch());
        QCOMPARE(m.updatePageUrl, expected.updatePageUrl);
        // A failed QCOMPARE returns from the slot, so the installer is read below only when both
        // sides have one.
        QCOMPARE(m.installer.has_value(), expected.installer.has_value());
        if (expected.installer) {
            QCOMPARE(m.installer->url, expected.installer->url);
            // Checks the length apart from the expected value, which would be short as well if the
            // digest constant were damaged.
            QCOMPARE(m.installer->sha256.size(), 32);
            QCOMPARE(m.installer->sha256, expected.installer->sha256);
            QCOMPARE(m.installer->version, expected.installer->version);
        }
        QCOMPARE(m.mandatory, expected.mandatory);
        QCOMPARE(m.forced, expected.forced);
        // Holds for each accepted row, whether the page came from the reply or is the default one.
        QVERIFY(isApprovedDownloadPage(m.updatePageUrl, testSettings()));
    }

    // Long notes are decoded only as far as needed; the result must be the
    // whole text trimmed and cut, whatever the white space around it.
    void longNotesMatchTrimmedAndCut_data()
    {
        QTest::addColumn<QString>("note");
        const QString spaces(3000, QChar(u' '));
        const QString ideographicSpaces(1500, QChar(0x3000));
        QTest::newRow("long Chinese") << QString(3000, QChar(u'修'));
        QTest::newRow("leading spaces") << QString(QString(100, QChar(u' ')) + QString(3000, QChar(u'x')));
        QTest::newRow("leading spaces past the head") << QString(spaces + spaces + QStringLiteral("x"));
        // Trimming does not touch the inner gap, so the result is "abc" and 497 spaces. Trailing
        // spaces that appear only through the cut must stay.
        QTest::newRow("short text, long gap, one more letter") << QString(QStringLiteral("abc") + spaces + QStringLiteral("d"));
        // Trimming comes before the cut: the result is 499 letters, where cutting first would
        // leave a space at the end.
        QTest::newRow("letter just inside the limit") << QString(QString(499, QChar(u'a')) + spaces);
        QTest::newRow("letter at the limit") << QString(QString(500, QChar(u'a')) + spaces);
        QTest::newRow("ideographic spaces") << QString(ideographicSpaces + QString(2000, QChar(u'字')) + ideographicSpaces);
        // After the "x", 249 pairs fill 499 units and unit 500 is the first half of the next pair,
        // so the result has 499 units. In the row below, 250 pairs fit the limit exactly.
        QTest::newRow("pairs across the cut") << QString(QStringLiteral("x") + QString(QStringLiteral("😀")).repeated(1500));
        QTest::newRow("pairs only") << QString(QStringLiteral("😀")).repeated(1500);
        // These characters take from one to four bytes in UTF-8, so a position in bytes cannot
        // stand in for one in UTF-16 units.
        QTest::newRow("mixed widths") << QString(QStringLiteral("aé修😀 ")).repeated(600);
    }

    void longNotesMatchTrimmedAndCut()
    {
        QFETCH(QString, note);
        // The plain way to get the result, decoding everything, serves as the reference. The order
        // matters: trim, cut to 500 units, then drop a high surrogate left alone at the end.
        QString expected = note.trimmed().left(500);
        if (!expected.isEmpty() && expected.back().isHighSurrogate())
            expected.chop(1);
        // The note is given twice so that stopping early in the first must still leave the parser
        // at the right place to read the second.
        const QByteArray body = json({{"version", "1.0"}, {"notes", QJsonArray{note, note}}});
        QByteArray escaped = body;
        escaped.replace("\xe4\xbf\xae", "\\u4fee"); // the same text written with escapes
        // An escape takes six bytes where the raw character takes three, so the same note has
        // another length in the body. Rows without this character simply run twice with equal
        // bytes.
        for (const QByteArray &bytes : {body, escaped}) {
            const AppUpdateManifestParseResult result = parseAppUpdateManifest(bytes, testSettings());
            QVERIFY(result.ok);
            QCOMPARE(result.manifest.releaseNotes, QStringList({expected, expected}));
        }
    }

    void buildDefaultsServeTheShortForms()
    {
        const BuildSettings build = BuildSettings::defaults();
        QVERIFY(!build.installerDownloadHost.isEmpty());
        // The page offered is refused, so the parser has to fall back to the default page. That
        // page depends on the settings, which makes it visible which ones the short form used.
        const QByteArray body = json({{"version", "1.0"}, {"downloadPageUrl", "https://elsewhere.invalid/"}});
        const AppUpdateManifestParseResult result = parseAppUpdateManifest(body);
        QVERIFY(result.ok);
        QCOMPARE(result.manifest, parseAppUpdateManifest(body, build).manifest);
        QCOMPARE(result.manifest.updatePageUrl, productDownloadPage(build));
        QCOMPARE(productDownloadPage(build).path(), QStringLiteral("/download.html"));
        const QUrl installer(QStringLiteral("https://%1/setup.exe").arg(build.installerDownloadHost));
        // The same link is approved by the short form and refused under testSettings(). The pair
        // shows that the short form applies the build's hosts and does not simply approve more.
        // The page checks below work the same way.
        QVERIFY(isApprovedInstallerUrl(installer));
        QVERIFY(!isApprovedInstallerUrl(installer, testSettings()));
        QVERIFY(isApprovedDownloadPage(productDownloadPage(build)));
        QVERIFY(!isApprovedDownloadPage(productDownloadPage(build), testSettings()));
        // A product site configured without "www." gives the same two forms.
        BuildSettings bare = testSettings();
        bare.productWebSite = QUrl(QStringLiteral("https://telvo.test/"));
        QCOMPARE(productDownloadPage(bare), QUrl(defaultPage));
    }

    void compareVersions_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        QTest::addColumn<int>("expected"); // -2: absent
        // An expected value of -2 stands for no result, as it lies outside the -1, 0 and 1 used
        // for an order. The texts are decoded as UTF-8 for the sake of the full-width digit in the
        // last row.
        const auto row = [](const char *name, const char *l, const char *r, int e) {
            QTest::newRow(name) << QString::fromUtf8(l) << QString::fromUtf8(r) << e;
        };
        row("1.2.0 = 1.2", "1.2.0", "1.2", 0);
        row("1.2 = 1.2.0", "1.2", "1.2.0", 0);
        row("leading zeros", "0.9.025", "0.9.25", 0);
        row("v prefix and blanks", " V1.0 ", "1.0.0", 0);
        row("1.10 > 1.9", "1.10", "1.9", 1);
        row("1.9 < 1.10", "1.9", "1.10", -1);
        row("longer list decides", "1.2.0.1", "1.2", 1);
        row("release before pre-release", "1.3.0-beta.2", "1.3.0", -1);
        row("release after pre-release", "1.3.0", "1.3.0-beta.2", 1);
        row("numeric identifiers", "1.3.0-beta.10", "1.3.0-beta.2", 1);
        row("text after number", "1.3.0-rc", "1.3.0-1", 1);
        row("number before text", "1.3.0-1", "1.3.0-rc", -1);
        row("fewer identifiers older", "1.3.0-beta", "1.3.0-beta.1", -1);
        row("more identifiers newer", "1.3.0-beta.1", "1.3.0-beta", 1);
        row("build suffix ignored", "1.3.0+7", "1.3.0+9", 0);
        row("pre-release case ignored", "1.0-RC1", "1.0-rc1", 0);
        row("alphabetical", "1.0-alpha", "1.0-beta", -1);
        // The identifiers are a, empty, b against a, b. The empty one sorts before b, giving -1;
        // dropping it would make the two versions equal.
        row("empty identifiers kept", "1.0-a..b", "1.0-a.b", -1);
        // The number is 2 to the power of 64, one more than a uint64 holds. It is therefore
        // treated as text, and text ranks above the number 2.
        row("identifier above uint64 is text", "1.0-18446744073709551616", "1.0-2", 1);
        // 2 and 02 are equal as numbers, so their text decides, and "2" sorts after "0". Leading
        // zeros thus count in a pre-release, although they do not in the main parts.
        row("equal numbers then compared as text", "1.0-2.a", "1.0-02.a", 1);
        row("largest int32 part", "2147483647", "2147483646.9", 1);
        row("part above int32", "2147483648", "1.0", -2);
        row("invalid right", "1.0", "1.0.x", -2);
        row("empty left", "", "1.0", -2);
        row("two prefixes", "vv1.0", "1.0", -2);
        row("negative part", "1.-1", "1.0", -2);
        row("full-width digits", "１.0", "1.0", -2);
    }

    void compareVersions()
    {
        QFETCH(QString, left);
        QFETCH(QString, right);
        QFETCH(int, expected);
        const std::optional<int> result = compareAppVersions(left, right);
        QCOMPARE(result.value_or(-2), expected);
        // Ties the two functions together: a comparison has a result exactly when both texts are
        // valid versions. A change to what counts as valid must reach both.
        QCOMPARE(isValidAppVersion(left) && isValidAppVersion(right), result.has_value());
    }

    // The two flag columns are what the manifest says; available and mandatory are the answers
    // wanted. An update is mandatory only if it is also available, so a flag or a high minimum has
    // no effect when the offered version is not newer.
    void availability_data()
    {
        QTest::addColumn<QString>("offered");
        QTest::addColumn<QString>("minimum");
        QTest::addColumn<bool>("mandatoryFlag");
        QTest::addColumn<bool>("forcedFlag");
        QTest::addColumn<QString>("running");
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("mandatory");
        QTest::newRow("newer, minimum above running") << "1.1.0" << "1.0.5" << false << false << "1.0.0" << true << true;
        // The minimum is the oldest version still supported, so running exactly that version does
        // not make the update mandatory.
        QTest::newRow("newer, minimum equal to running") << "1.1.0" << "1.0.0" << false << false << "1.0.0" << true << false;
        QTest::newRow("newer, no minimum") << "1.1.0" << "" << false << false << "1.0.0" << true << false;
        QTest::newRow("same version marked mandatory") << "1.0.0" << "" << true << false << "1.0.0" << false << false;
        QTest::newRow("older version, minimum above running")
            << "0.9.0" << "2.0" << false << false << "1.0.0" << false << false;
        QTest::newRow("newer marked mandatory") << "9.9.9" << "" << true << false << "0.9.025" << true << true;
        QTest::newRow("newer marked forced") << "1.0.1" << "" << false << true << "1.0.0" << true << true;
        QTest::newRow("pre-release of the running version") << "1.0.0-rc.1" << "" << true << false << "1.0.0" << false << false;
        // "dev" cannot be compared with any version, so nothing is offered and the mandatory flag
        // has no effect.
        QTest::newRow("running version invalid") << "2.0" << "1.5" << true << false << "dev" << false << false;
        // 1.10 is newer than 1.9, and 1.9 is below 1.9.1, so the update is mandatory. Compared as
        // text, 1.10 would sort before 1.9 and not be offered.
        QTest::newRow("minimum compared as versions") << "1.10" << "1.9.1" << false << false << "1.9" << true << true;
    }

    void availability()
    {
        QFETCH(QString, offered);
        QFETCH(QString, minimum);
        QFETCH(bool, mandatoryFlag);
        QFETCH(bool, forcedFlag);
        QFETCH(QString, running);
        QFETCH(bool, available);
        QFETCH(bool, mandatory);
        AppUpdateManifest m = manifest(offered);
        // The fields are set directly, without the parser, so the two rules are tested on their
        // own. An empty minimum means that there is none.
        m.minimumVersion = minimum;
        m.mandatory = mandatoryFlag;
        m.forced = forcedFlag;
        QCOMPARE(isUpdateAvailable(m, running), available);
        QCOMPARE(isMandatoryUpdate(m, running), mandatory);
    }

    void downloadPages_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("approved");
        QTest::newRow("www form") << "https://www.telvo.test/download.html" << true;
        QTest::newRow("bare form, any path, query, port") << "https://telvo.test:8080/x?y=1#z" << true;
        QTest::newRow("upper-case scheme and host") << "HTTPS://WWW.TELVO.TEST/" << true;
        QTest::newRow("plain http") << "http://www.telvo.test/download.html" << false;
        // This is the installer host of testSettings(). It is approved for installers but not for
        // pages, so the two lists of hosts must stay separate.
        QTest::newRow("other subdomain") << "https://dl.telvo.test/" << false;
        // The host ends with the letters of the product domain. A plain test of the ending would
        // approve it, so whole host names have to be compared.
        QTest::newRow("suffix of a foreign host") << "https://eviltelvo.test/" << false;
        QTest::newRow("product domain inside a foreign host") << "https://telvo.test.evil.example/" << false;
        QTest::newRow("user info on the product host") << "https://a@telvo.test/" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("relative") << "/download.html" << false;
        QTest::newRow("other scheme") << "ftp://telvo.test/" << false;
    }

    void downloadPages()
    {
        QFETCH(QString, url);
        QFETCH(bool, approved);
        QCOMPARE(isApprovedDownloadPage(QUrl(url, QUrl::TolerantMode), testSettings()), approved);
    }

    // Stricter than the rule for pages: a port other than 443 or a fragment is refused here, and
    // the path must end in .exe. In return the download host is approved beside the product site.
    void installerUrls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("approved");
        QTest::newRow("download host") << "https://dl.telvo.test/Setup.exe" << true;
        QTest::newRow("download host, upper case") << "https://DL.TELVO.TEST/SETUP.EXE" << true;
        QTest::newRow("product www host") << "https://www.telvo.test/a/b.exe" << true;
        QTest::newRow("port 443") << "https://dl.telvo.test:443/a.exe" << true;
        QTest::newRow("query after .exe") << "https://dl.telvo.test/a.exe?sig=1" << true;
        QTest::newRow("port 8443") << "https://dl.telvo.test:8443/a.exe" << false;
        QTest::newRow("user name") << "https://u@dl.telvo.test/a.exe" << false;
        QTest::newRow("password only") << "https://:p@dl.telvo.test/a.exe" << false;
        QTest::newRow("fragment") << "https://dl.telvo.test/a.exe#frag" << false;
        // QUrl keeps an empty fragment apart from none at all, so the rule has to ask whether
        // there is a fragment, not whether its text is empty.
        QTest::newRow("empty fragment") << "https://dl.telvo.test/a.exe#" << false;
        QTest::newRow(".dmg") << "https://dl.telvo.test/a.dmg" << false;
        // The ending is looked for in the path alone. A query may follow it, as in the approved
        // row with a.exe?sig=1, but cannot supply it.
        QTest::newRow(".exe only in the query") << "https://dl.telvo.test/a?f=.exe" << false;
        QTest::newRow("plain http") << "http://dl.telvo.test/a.exe" << false;
        QTest::newRow("foreign host") << "https://dl.telvo.test.evil.example/a.exe" << false;
        QTest::newRow("subdomain of the download host") << "https://x.dl.telvo.test/a.exe" << false;
        QTest::newRow("empty") << "" << false;
    }

    void installerUrls()
    {
        QFETCH(QString, url);
        QFETCH(bool, approved);
        QCOMPARE(isApprovedInstallerUrl(QUrl(url, QUrl::TolerantMode), testSettings()), approved);
    }
};

} // namespace

// The class is local to this file, so it is handed out as a plain QObject, which is all that Qt
// Test needs to find and run its slots. The caller owns the object.
std::unique_ptr<QObject> makeUpdateRulesTest()
{
    return std::make_unique<UpdateRulesTest>();
}

#include "tst_UpdateRules.moc"
