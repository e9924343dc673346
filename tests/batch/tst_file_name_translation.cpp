// File-name translation through the real translator and the loopback
// chat-completions server, and the cleaning of translated stems.

#include "BatchTests.h"

#include "batch/FileNameTranslationService.h"
#include "support/ChatCompletionsServer.h"
#include "translation/client/DeepSeekTranslator.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

namespace {

// Runs FileNameTranslationService against the real DeepSeekTranslator, which talks to a
// ChatCompletionsServer on loopback. A test fills m_answers, plans items as pairs of input and
// output path, and calls translate; the translator posts the stems, the handler set in init looks
// each one up in m_answers, and the test compares the resulting paths and warnings. The server is
// started once and shared, so init has to clear its requests, answers and handler before each
// test. sanitizeStem is also tested directly, as a table of candidate and cleaned stem.
class FileNameTranslationTest : public QObject
{
    Q_OBJECT

    ChatCompletionsServer m_server;
    QHash<QString, QString> m_answers; // source text -> answer; missing: a failed item

    // Reads the server's address at the time of the call, so the server has to be started first.
    // The 5 ms backoff base keeps a retried request from slowing the tests.
    std::unique_ptr<DeepSeekTranslator> translator()
    {
        auto translator = std::make_unique<DeepSeekTranslator>();
        translator->setApiUrl(m_server.url().toString());
        translator->setApiKey(QStringLiteral("sk-loopback-test"));
        translator->setRetryBackoffBaseMs(5);
        return translator;
    }

    // The texts and ids the translator sent, in order.
    QList<QPair<QString, QString>> sentItems() const
    {
        // Flattens all recorded requests into one list of id and text, so a test need not know how
        // the stems were split into batches. A text sent twice would appear twice.
        QList<QPair<QString, QString>> sent;
        for (const ChatCompletionsServer::Request &request : m_server.requests()) {
            for (const QJsonValue &value : request.items()) {
                const QJsonObject item = value.toObject();
                sent.append({item.value(QStringLiteral("id")).toString(), item.value(QStringLiteral("text")).toString()});
            }
        }
        return sent;
    }

private Q_SLOTS:
    // Starts the server once for the whole class; translator() depends on the URL this gives.
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    // The handler is installed again for every test because failedBatchKeepsThePlannedNames
    // replaces it. It captures this and reads m_answers when a request arrives, so a test may fill
    // the answers after init has run.
    void init()
    {
        m_server.reset();
        m_answers.clear();
        m_server.setHandler([this](const ChatCompletionsServer::Request &request) {
            QJsonArray out;
            for (const QJsonValue &value : request.items()) {
                const QJsonObject item = value.toObject();
                const QString text = item.value(QStringLiteral("text")).toString();
                // A text without an answer is left out of an otherwise good reply. This fails a
                // single item while the rest of its batch succeeds, unlike an HTTP error, which
                // fails them all.
                if (!m_answers.contains(text))
                    continue;
                out.append(QJsonObject{{QStringLiteral("id"), item.value(QStringLiteral("id"))},
                                       {QStringLiteral("translated"), m_answers.value(text)}});
            }
            return ChatCompletionsServer::Reply::items(out);
        });
    }

    void sanitizeStem_data()
    {
        QTest::addColumn<QString>("candidate");
        QTest::addColumn<QString>("stem");
        QTest::newRow("plain") << "  Valve General Drawing " << "Valve General Drawing";
        QTest::newRow("double quotes and dot") << "\"Floor Plan.\"" << "Floor Plan";
        QTest::newRow("single quotes") << "' Floor Plan '" << "Floor Plan";
        // Quotes are stripped only as a pair. A lone one stays in the text and is then replaced
        // like any other forbidden character.
        QTest::newRow("one quote only") << "\"Plan" << "_Plan";
        QTest::newRow("separators") << "a/b\\c:d*e?f|g<h>i" << "a_b_c_d_e_f_g_h_i";
        // Removing the trailing dots leaves nothing, so the fallback is returned.
        QTest::newRow("dot dot") << ".." << "fallback";
        // Only the slashes change. Without them the dots are plain characters within one file name
        // and no longer climb out of the folder.
        QTest::newRow("climbing path") << "../../etc/passwd" << ".._.._etc_passwd";
        // The NUL is added as a QChar, apart from the literals. A tab becomes an underscore like
        // other control characters and is not treated as a blank.
        QTest::newRow("NUL and tab") << QStringLiteral("a") + QChar(0) + QStringLiteral("b\tc") << "a_b_c";
        // U+3000, the ideographic space, counts as a blank, so the whole mixed run shrinks to one
        // ordinary space.
        QTest::newRow("blank runs") << "a  \u3000 b" << "a b";
        QTest::newRow("trailing dots and spaces") << "Plan . . ." << "Plan";
        QTest::newRow("only spaces and dots") << " . . " << "fallback";
        // CON is a reserved device name on Windows. The underscore in front makes it an ordinary
        // name; as the next rows show, case does not matter, and only a whole stem is matched.
        QTest::newRow("CON") << "CON" << "_CON";
        QTest::newRow("lpt9") << "lpt9" << "_lpt9";
        QTest::newRow("com0 is not reserved") << "com0" << "com0";
        QTest::newRow("CON with more") << "CON plan" << "CON plan";
        // Two limits apply: 180 UTF-16 units and 200 UTF-8 bytes. ASCII meets the first one first,
        // so 300 letters become 180.
        QTest::newRow("300 ASCII bytes") << QString(300, u'x') << QString(180, u'x');
        // Each of these characters takes 3 bytes in UTF-8, so the byte limit decides: 66 of them
        // make 198 bytes, and a 67th would make 201.
        QTest::newRow("300 bytes of Chinese") << QString(100, QChar(0x9600)) << QString(66, QChar(0x9600));
        // The emoji takes 4 bytes in UTF-8 and two UTF-16 units. One letter and 49 emoji make 197
        // bytes; the 3 bytes left over cannot hold another, and half a surrogate pair must not
        // remain.
        QTest::newRow("cut inside a pair") << QStringLiteral("a") + QString::fromUcs4(U"\U0001F600").repeated(60)
                                           << QStringLiteral("a") + QString::fromUcs4(U"\U0001F600").repeated(49);
        // The cut after 180 units falls just behind the blank, so trailing blanks have to be
        // trimmed after cutting as well, which leaves 179.
        QTest::newRow("cut at a blank") << QString(179, u'x') + QStringLiteral(" yz") << QString(179, u'x');
    }

    void sanitizeStem()
    {
        QFETCH(QString, candidate);
        QFETCH(QString, stem);
        const QString clean = FileNameTranslationService::sanitizeStem(candidate, QStringLiteral("fallback"));
        QCOMPARE(clean, stem);
        // The limit counts bytes, not characters. It leaves 55 of the 255 bytes that common Linux
        // file systems allow for a name, for tags, number and extension.
        QVERIFY(clean.toUtf8().size() <= 200);
    }

    void namesOfARun()
    {
        // The first answer comes with quotes and a dot to show that answers pass through the
        // cleaning. Two stems share the answer "Floor Plan", and 失败 has none, so it becomes the
        // failed item.
        m_answers = {{QStringLiteral("阀门总图"), QStringLiteral("\"Valve General Drawing.\"")},
                     {QStringLiteral("平面图"), QStringLiteral("Floor Plan")},
                     {QStringLiteral("平面布置"), QStringLiteral("Floor Plan")},
                     {QStringLiteral("plan"), QStringLiteral("Plan")},
                     {QStringLiteral("设备"), QStringLiteral("CON")}};
        const QList<OutputNameTranslationItem> items = {
            {QStringLiteral("/in/a/阀门总图.dxf"), QStringLiteral("/out/a/阀门总图_en.dxf")},
            {QStringLiteral("/in/平面图.dxf"), QStringLiteral("/out/平面图_en.dxf")},
            {QStringLiteral("/in/平面布置.dwg"), QStringLiteral("/out/平面布置_dwg_en.dxf")},
            {QStringLiteral("/in/a/plan.dxf"), QStringLiteral("/out/a/plan_auto_en.dxf")},
            {QStringLiteral("/in/b/plan.dxf"), QStringLiteral("/out/b/plan_auto_en.dxf")},
            {QStringLiteral("/in/12-345.dxf"), QStringLiteral("/out/12-345_en.dxf")},
            {QStringLiteral("/in/设备.dxf"), QStringLiteral("/out/renamed.dxf")},
            {QStringLiteral("/in/失败.dxf"), QStringLiteral("/out/失败_en.dxf")},
        };
        auto client = translator();
        AiBudgetContext budget;
        const OutputNameTranslationResult result =
            FileNameTranslationService::translate(items, QStringLiteral("zh-CN"), QStringLiteral("en"), client.get(), budget);
        // Only the stem is replaced: folder, language tags and extension stay as planned.
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/a/阀门总图.dxf")), QStringLiteral("/out/a/Valve General Drawing_en.dxf"));
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/平面图.dxf")), QStringLiteral("/out/Floor Plan_en.dxf"));
        // The same translation as the line above in the same folder, yet no number is added,
        // because the planned _dwg part already keeps the names apart.
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/平面布置.dwg")), QStringLiteral("/out/Floor Plan_dwg_en.dxf"));
        // Both plan.dxf inputs share one request and one answer. They lie in different output
        // folders, so their equal names do not collide.
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/a/plan.dxf")), QStringLiteral("/out/a/Plan_auto_en.dxf"));
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/b/plan.dxf")), QStringLiteral("/out/b/Plan_auto_en.dxf"));
        // A stem without letters is not sent and keeps its name.
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/12-345.dxf")), QStringLiteral("/out/12-345_en.dxf"));
        // The planned name renamed.dxf does not contain the input's stem. The result is built from
        // the cleaned answer, here _CON, and the target tag.
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/设备.dxf")), QStringLiteral("/out/_CON_en.dxf"));
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/失败.dxf")), QStringLiteral("/out/失败_en.dxf"));
        // One warning stands for the whole run, however many names fail.
        QCOMPARE(result.warnings, QStringList{QStringLiteral("Some file names could not be translated and kept their original names.")});

        // One request per distinct stem with letters, numbered in order.
        const QList<QPair<QString, QString>> sent = sentItems();
        QStringList texts;
        for (const auto &[id, text] : sent)
            texts.append(text);
        // Sorting makes the comparison independent of the order in which requests arrive. The
        // eight items yield six texts: plan is sent once for two inputs, and 12-345 not at all.
        texts.sort();
        QCOMPARE(texts, QStringList({QStringLiteral("plan"), QStringLiteral("失败"), QStringLiteral("平面图"),
                                     QStringLiteral("平面布置"), QStringLiteral("设备"), QStringLiteral("阀门总图")}));
        QStringList ids;
        for (const auto &[id, text] : sent)
            ids.append(id);
        // The zero-padded numbers sort as text in numeric order, so the first and last id show the
        // range from 1 to 6.
        ids.sort();
        QCOMPARE(ids.first(), QStringLiteral("filename-000001"));
        QCOMPARE(ids.last(), QStringLiteral("filename-000006"));
    }

    // Two stems answered alike in one folder, and a planned name the
    // translation meets: the later one is numbered.
    void equalTranslationsAreNumbered()
    {
        m_answers = {{QStringLiteral("平面图"), QStringLiteral("Floor Plan")},
                     {QStringLiteral("平面布置图"), QStringLiteral("floor plan")}};
        const QList<OutputNameTranslationItem> items = {
            {QStringLiteral("/in/平面图.dxf"), QStringLiteral("/out/平面图_en.dxf")},
            {QStringLiteral("/in/平面布置图.dxf"), QStringLiteral("/out/平面布置图_en.dxf")},
            {QStringLiteral("/in/Floor Plan.dxf"), QStringLiteral("/out/Floor Plan_en.dxf")},
        };
        auto client = translator();
        const OutputNameTranslationResult result = FileNameTranslationService::translate(
            items, QStringLiteral("zh-CN"), QStringLiteral("en"), client.get(), AiBudgetContext());
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/平面图.dxf")), QStringLiteral("/out/Floor Plan_en.dxf"));
        // Names are compared without regard to case, so "floor plan" meets "Floor Plan". It keeps
        // its own spelling, and the number goes between the tag and the extension.
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/平面布置图.dxf")), QStringLiteral("/out/floor plan_en_2.dxf"));
        // This stem has no answer and keeps its planned name, but that name is already taken.
        // Ignoring case, _2 is taken too, so it gets _3.
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/Floor Plan.dxf")), QStringLiteral("/out/Floor Plan_en_3.dxf"));
    }

    // Each run asks with the input path it holds, relative or absolute: both
    // find the translated name; an input the result does not name keeps the
    // output it has.
    void outputOfAnInputHoweverSpelled()
    {
        m_answers = {{QStringLiteral("平面图"), QStringLiteral("Floor Plan")}};
        const QString relative = QStringLiteral("in/平面图.dxf");
        const QList<OutputNameTranslationItem> items = {{relative, QStringLiteral("/out/平面图_en.dxf")}};
        auto client = translator();
        const OutputNameTranslationResult result = FileNameTranslationService::translate(
            items, QStringLiteral("zh-CN"), QStringLiteral("en"), client.get(), AiBudgetContext());
        const QString named = QStringLiteral("/out/Floor Plan_en.dxf");
        QCOMPARE(result.outputPathFor(relative, QStringLiteral("/out/kept.dxf")), named);
        // The absolute path is built from the current directory, against which the relative one
        // resolves, so both mean the same input.
        QCOMPARE(result.outputPathFor(QDir::current().absoluteFilePath(relative), QStringLiteral("/out/kept.dxf")), named);
        // The lookup goes by the whole path: an equal file name in another folder does not match
        // and returns the fallback output.
        QCOMPARE(result.outputPathFor(QStringLiteral("/elsewhere/平面图.dxf"), QStringLiteral("/out/kept.dxf")),
                 QStringLiteral("/out/kept.dxf"));
    }

    void withoutTranslator()
    {
        const QList<OutputNameTranslationItem> items = {
            {QStringLiteral("/in/平面图.dxf"), QStringLiteral("/out/平面图_en.dxf")},
            {QStringLiteral("/in/b.dxf"), QStringLiteral("/out/b_en.dxf")},
        };
        // A null translator is a valid argument: every item still gets an entry with its planned
        // output, and nothing is reported as failed.
        const OutputNameTranslationResult result = FileNameTranslationService::translate(
            items, QStringLiteral("zh-CN"), QStringLiteral("en"), nullptr, AiBudgetContext());
        QCOMPARE(result.outputPaths.size(), 2);
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/b.dxf")), QStringLiteral("/out/b_en.dxf"));
        QVERIFY(result.warnings.isEmpty());
        QCOMPARE(m_server.requestCount(), 0);
    }

    void failedBatchKeepsThePlannedNames()
    {
        // Status 400 fails the whole request rather than one item. The planned name, both tags
        // included, must come back unchanged with a single warning.
        m_server.setHandler([](const ChatCompletionsServer::Request &) {
            return ChatCompletionsServer::Reply::error(400, QStringLiteral("bad request"));
        });
        const QList<OutputNameTranslationItem> items = {
            {QStringLiteral("/in/平面图.dxf"), QStringLiteral("/out/平面图_cn_en.dxf")},
        };
        auto client = translator();
        const OutputNameTranslationResult result = FileNameTranslationService::translate(
            items, QStringLiteral("zh-CN"), QStringLiteral("en"), client.get(), AiBudgetContext());
        QCOMPARE(result.outputPaths.value(QStringLiteral("/in/平面图.dxf")), QStringLiteral("/out/平面图_cn_en.dxf"));
        QCOMPARE(result.warnings.size(), 1);
    }
};

} // namespace

// The test class is local to this source, so callers get it as a plain QObject that they own.
std::unique_ptr<QObject> makeFileNameTranslationTest()
{
    return std::make_unique<FileNameTranslationTest>();
}

#include "tst_file_name_translation.moc"
