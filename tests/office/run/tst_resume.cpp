/*
 * Checks that a translation cut off by a kill can be finished from its cache. One uninterrupted
 * run gives the reference document and cache; a second run is killed while the server holds back
 * its third batch, then started again on the same cache file. The server's request log shows what
 * was sent in each phase, so it is reset between them, and rows() reads the cache files directly
 * to compare what was stored.
 */
#include "OfficeRunSupport.h"

#include "support/JsonLines.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>

using namespace OfficeRun;

namespace {

// Every row of a query on a cache file, each row's columns joined by "|".
QStringList rows(const QString &database, const QString &sql)
{
    QStringList out;
    const QString name = QStringLiteral("office-resume-") + database;
    {
        // The inner block ends the life of the query and the connection handle before
        // removeDatabase(), which must not be called while they are in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(database);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        // A file that cannot be opened yet, or a query that fails, gives an empty list, so the
        // test can poll while doctool is still setting up its cache.
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql)) {
                while (query.next()) {
                    QStringList columns;
                    for (int i = 0; i < query.record().count(); ++i)
                        columns.append(query.value(i).toString());
                    out.append(columns.join(QLatin1Char('|')));
                }
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

// Sorted by key, so two caches compare equal whatever order their rows were written in.
const QString kEntries =
    QStringLiteral("SELECT cache_key, original_text, translated_text, confidence FROM translation_cache ORDER BY 1");
const QString kRecovery = QStringLiteral("SELECT cache_key FROM translation_recovery");

// The texts of the translation requests (not the classification) in order.
QStringList sentTexts(const QList<ChatCompletionsServer::Request> &requests)
{
    QStringList texts;
    for (const ChatCompletionsServer::Request &request : requests) {
        if (isIndustryRequest(request))
            continue;
        for (const QJsonValue &item : request.items())
            texts.append(item.toObject().value(QStringLiteral("text")).toString());
    }
    return texts;
}

} // namespace

class OfficeResumeTest : public QObject
{
    Q_OBJECT

private:
    ChatCompletionsServer m_server;
    std::unique_ptr<QTemporaryDir> m_work;

    QString work(const QString &name) const { return m_work->filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        m_work = TestSupport::makeTempDir();
        QVERIFY(makeRunPackages(work(QStringLiteral("run"))));
    }

    // A run killed while its third batch waits for the reply: the rerun on
    // the same cache sends only what the first two batches did not answer,
    // and ends with the output and cache of a run never interrupted.
    void killedRunResumes()
    {
        const QString input = work(QStringLiteral("run/many.docx"));
        // With one request in flight, a batch is sent only after the previous one was answered,
        // which fixes which sentences are done at the kill.
        const QStringList oneAtATime{QStringLiteral("--concurrency"), QStringLiteral("1"), QStringLiteral("--cache")};

        m_server.reset();
        m_server.setHandler(&pseudoReply);
        const QString whole = work(QStringLiteral("whole.sqlite"));
        const TestSupport::ProcessResult reference =
            translate(m_server, oneAtATime + QStringList{whole}, input, work(QStringLiteral("whole.docx")));
        QVERIFY2(reference.exitCode == 0, reference.out.right(1000).constData());
        const QStringList all = sentTexts(m_server.requests());
        QCOMPARE(all.size(), 100);

        // The third translation batch is held until the process is gone.
        m_server.reset();
        auto batches = std::make_shared<QAtomicInt>(0);
        m_server.setHandler([batches](const ChatCompletionsServer::Request &request) {
            ChatCompletionsServer::Reply reply = pseudoReply(request);
            // fetchAndAddOrdered() returns the count before the addition, so 2 means the third
            // batch. The classification is tested first and is never counted.
            if (!isIndustryRequest(request) && batches->fetchAndAddOrdered(1) == 2)
                reply.holdUntilReleased = true;
            return reply;
        });
        const QString resumed = work(QStringLiteral("resumed.sqlite"));
        const QString output = work(QStringLiteral("resumed.docx"));
        // Started through QProcess because the test has to act while doctool is still running.
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Splits at the first '=' only, so a value may contain that character itself.
        for (const QString &pair : keyEnvironment())
            environment.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        process.setProcessEnvironment(environment);
        process.start(doctool(), translateArgs(m_server, oneAtATime + QStringList{resumed}, input, output));
        QVERIFY(process.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(), 4, 60000); // the classification and three batches
        // The two answered batches are checkpointed before the kill.
        QTRY_COMPARE_WITH_TIMEOUT(rows(resumed, kRecovery).size(), 60, 60000);
        process.kill();
        QVERIFY(process.waitForFinished());
        // CrashExit proves that the kill ended the process and that it had not finished by itself.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QVERIFY(!QFileInfo::exists(output));
        // Batches hold 30 sentences, so the first 60 texts are the two answered batches; the texts
        // after them belong to the held one.
        const QStringList answered = sentTexts(m_server.requests()).mid(0, 60);

        m_server.reset();
        m_server.setHandler(&pseudoReply);
        const TestSupport::ProcessResult rerun =
            translate(m_server, oneAtATime + QStringList{resumed}, input, output);
        QVERIFY2(rerun.exitCode == 0, rerun.out.right(1000).constData());
        const QStringList sent = sentTexts(m_server.requests());
        // The 30 sentences of the held batch and the 10 that were never sent: 100 - 60 = 40.
        QCOMPARE(sent.size(), 40);
        for (const QString &text : sent)
            QVERIFY2(!answered.contains(text), qPrintable(text));
        // Together with the check above, this shows that the rerun filled the gap exactly: nothing
        // asked twice, nothing left out.
        QCOMPARE(QSet<QString>(sent.cbegin(), sent.cend()) + QSet<QString>(answered.cbegin(), answered.cend()),
                 QSet<QString>(all.cbegin(), all.cend()));
        QCOMPARE(TestSupport::lastJsonLine(rerun.out).value(QStringLiteral("cacheHits")).toInt(), 60);

        QCOMPARE(TestSupport::readFile(output), TestSupport::readFile(work(QStringLiteral("whole.docx"))));
        const QStringList entries = rows(resumed, kEntries);
        QCOMPARE(entries.size(), 101); // the sentences and the classification
        QCOMPARE(entries, rows(whole, kEntries));
        // The checkpoint rows must be gone once a run completes, resumed or not.
        QVERIFY(rows(resumed, kRecovery).isEmpty());
        QVERIFY(rows(whole, kRecovery).isEmpty());
    }
};

std::unique_ptr<QObject> makeOfficeResumeTest()
{
    return std::make_unique<OfficeResumeTest>();
}

#include "tst_resume.moc"
