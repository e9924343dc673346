#include "GlossaryViewsTests.h"

#include "support/ui/UiTestSupport.h"
#include "translation/resources/GlossaryRepository.h"
#include "ui/views/GlossaryPage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

const char threeTerms[] = R"([{"source":"PUMP","target":"泵","sourceLang":"en"},
    {"source":"FAN","target":"风机","sourceLang":"en"},{"source":"","target":"空"}])";

void writeLegacy(const QString &root, const QByteArray &json)
{
    QVERIFY(QDir(root).mkpath(QStringLiteral("glossary")));
    QFile file(root + QStringLiteral("/glossary/terms.v1.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
}

} // namespace

class LegacyGlossaryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QVERIFY(m_root.isValid());
        qputenv("ZVK_LEGACY_GLOSSARY_ROOT", m_root.path().toUtf8());
        qunsetenv("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT");
        qunsetenv("ZVK_AUTO_ACCEPT_LEGACY_GLOSSARY_IMPORT");
        QDir(m_root.path() + QStringLiteral("/glossary")).removeRecursively();
    }

    void offeredOncePerAccount_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("saved");
        QTest::addColumn<bool>("marked");
        QTest::newRow("array of three, yes")
            << QByteArray(threeTerms) << QStringList{"&Yes", "OK"}
            << QStringList{"检测到旧版 TelvoCAD 术语 3 条，是否复制到当前版本？\n旧版数据不会被修改。", "已复制 2 条旧版术语。"}
            << 2 << true;
        QTest::newRow("array of three, no") << QByteArray(threeTerms) << QStringList{"&No"}
                                            << QStringList{"检测到旧版 TelvoCAD 术语 3 条，是否复制到当前版本？\n旧版数据不会被修改。"}
                                            << 0 << false;
        QTest::newRow("object with terms")
            << QByteArray(R"({"terms":[{"source":"PUMP","target":"泵","sourceLang":"en"}]})") << QStringList{"&Yes", "OK"}
            << QStringList{"检测到旧版 TelvoCAD 术语 1 条，是否复制到当前版本？\n旧版数据不会被修改。", "已复制 1 条旧版术语。"}
            << 1 << true;
        QTest::newRow("empty array") << QByteArray("[]") << QStringList{} << QStringList{} << 0 << false;
        QTest::newRow("other object") << QByteArray(R"({"items":[1]})") << QStringList{} << QStringList{} << 0 << false;
        QTest::newRow("broken") << QByteArray("[{") << QStringList{} << QStringList{} << 0 << false;
        QTest::newRow("blank") << QByteArray("  \n") << QStringList{} << QStringList{} << 0 << true;
    }

    void offeredOncePerAccount()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, texts);
        QFETCH(int, saved);
        QFETCH(bool, marked);
        writeLegacy(m_root.path(), json);
        QTemporaryDir dir;
        auto repository = std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("g.sqlite")));
        repository->setAccountScope(QStringLiteral("account-a"));
        UiTest::ModalAnswerer answerer;
        for (const QString &answer : answers)
            answerer.answer(answer);
        GlossaryPage page(repository);
        page.show();
        QTRY_COMPARE(answerer.pendingAnswers(), 0);
        QTest::qWait(30);
        QCOMPARE(answerer.failures(), QStringList());
        QStringList seen;
        for (const UiTest::ModalRecord &record : answerer.records())
            seen << record.text;
        QCOMPARE(seen, texts);
        QCOMPARE(repository->listAll().size(), saved);
        QCOMPARE(repository->migrationCompleted(), marked);

        // The same account again: asked again only while pending.
        if (!answers.isEmpty())
            answerer.answer(QStringLiteral("&No"));
        page.resetForAccountChange();
        QTest::qWait(30);
        QCOMPARE(answerer.records().size(), texts.size() + (!answers.isEmpty() && !marked ? 1 : 0));
        if (!answers.isEmpty()) {
            // Another account: the repository keeps the old glossary with the
            // first account of the database, so the page does not ask again.
            const qsizetype before = answerer.records().size();
            repository->setAccountScope(QStringLiteral("account-b"));
            page.resetForAccountChange();
            QTest::qWait(30);
            QVERIFY(repository->migrationCompleted());
            QCOMPARE(answerer.records().size(), before);
        }
        QCOMPARE(answerer.failures(), QStringList());
    }

    void switches_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("saved");
        QTest::newRow("disabled") << QByteArray("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT") << QByteArray("1") << 0;
        QTest::newRow("auto accept") << QByteArray("ZVK_AUTO_ACCEPT_LEGACY_GLOSSARY_IMPORT") << QByteArray("1") << 2;
        QTest::newRow("disable set to 2") << QByteArray("ZVK_DISABLE_LEGACY_GLOSSARY_IMPORT") << QByteArray("2") << -1;
    }

    void switches()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        QFETCH(int, saved);
        writeLegacy(m_root.path(), threeTerms);
        qputenv(variable.constData(), value);
        QTemporaryDir dir;
        auto repository = std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("g.sqlite")));
        repository->setAccountScope(QStringLiteral("account-a"));
        UiTest::ModalAnswerer answerer;
        if (saved < 0)
            answerer.answer(QStringLiteral("&No"));
        GlossaryPage page(repository);
        page.show();
        QTest::qWait(50);
        QCOMPARE(answerer.failures(), QStringList());
        QCOMPARE(answerer.records().size(), saved < 0 ? 1 : 0);
        QCOMPARE(repository->listAll().size(), std::max(saved, 0));
        qunsetenv(variable.constData());
    }

    void nothingWithoutAccount()
    {
        writeLegacy(m_root.path(), threeTerms);
        QTemporaryDir dir;
        auto repository = std::make_shared<GlossaryRepository>(dir.filePath(QStringLiteral("g.sqlite")));
        UiTest::ModalAnswerer answerer;
        GlossaryPage page(repository);
        page.show();
        QTest::qWait(50);
        QCOMPARE(answerer.failures(), QStringList());
        QVERIFY(answerer.records().isEmpty());
    }

private:
    QTemporaryDir m_root;
};

std::unique_ptr<QObject> makeLegacyGlossaryTest()
{
    return std::make_unique<LegacyGlossaryTest>();
}

#include "tst_LegacyGlossary.moc"
