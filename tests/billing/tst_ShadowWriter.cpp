// The shadow report writer on real files and folders.

#include "BillingTests.h"

#include "billing/shadow/BillingShadowReportWriter.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

using TelvoApp::BillingShadowReportWriter;
using TelvoApp::BillingUsageMeasurement;

namespace {

// A successful document measurement with figures that agree: 2400 characters at 1000 per page are
// 2.4 pages, charged as 3 units. The format is in capitals on purpose, since the report must
// contain "docx".
BillingUsageMeasurement measured()
{
    BillingUsageMeasurement m;
    m.ok = true;
    m.scene = TelvoCommerce::BillingScene::Document;
    m.billableUnits = 3;
    m.normalizedRequestUnits = 3;
    m.billableCharacters = 2400;
    m.charactersPerPage = 1000;
    m.billableContainers = 1;
    m.inputFormat = QStringLiteral("DOCX");
    m.algorithmVersion = QStringLiteral("telvo-source-meter-v5");
    return m;
}

// Returns the permission bits without the file type, so a private file gives 0600. If stat fails
// the result is -1, which no expected mode can equal.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

// Each test function, and each data row, gets a new temporary folder from init(). Reports, locks
// and sizes from one test therefore cannot affect the next.
class ShadowWriterTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    // The default limit is 10 MiB (10 * 1024 * 1024), far more than these tests write; only the
    // size test passes a smaller one.
    BillingShadowReportWriter::Options enabledIn(const QString &name, qint64 maxBytes = 10485760) const
    {
        BillingShadowReportWriter::Options options;
        options.directory = m_dir->filePath(name);
        options.enabled = true;
        options.maxBytes = maxBytes;
        return options;
    }

private Q_SLOTS:
    void init() { m_dir = TestSupport::makeTempDir(); }

    // The limit is held between 65536 and 104857600 bytes: 0 is raised to the lower bound, 65537
    // stays as it is and 200000000 is cut to the upper bound.
    void options_data()
    {
        QTest::addColumn<qint64>("maxBytes");
        QTest::addColumn<qint64>("limit");
        // The ll suffix makes the values qint64, the type the columns were declared with; Qt Test
        // does not convert a plain int.
        QTest::newRow("0") << 0ll << 65536ll;
        QTest::newRow("65536") << 65536ll << 65536ll;
        QTest::newRow("65537") << 65537ll << 65537ll;
        QTest::newRow("200000000") << 200000000ll << 104857600ll;
    }

    void options()
    {
        QFETCH(qint64, maxBytes);
        QFETCH(qint64, limit);
        BillingShadowReportWriter::Options options;
        options.maxBytes = maxBytes;
        // A directory of blanks counts as not set and selects the default below the application's
        // data folder.
        options.directory = QStringLiteral("  ");
        const BillingShadowReportWriter writer(options);
        QCOMPARE(writer.maxBytes(), limit);
        QCOMPARE(writer.reportDirectory(),
                 QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath("billing-shadow"));
        // Reporting has to be asked for: untouched options leave the writer off.
        QVERIFY(!writer.isEnabled());

        // Blanks around a real name are part of it and are kept; the relative name is resolved
        // against the current folder.
        options.directory = QStringLiteral(" spaced ");
        QCOMPARE(BillingShadowReportWriter(options).reportDirectory(), QDir::current().absoluteFilePath(" spaced "));
    }

    void disabledWritesNothing()
    {
        BillingShadowReportWriter::Options options = enabledIn(QStringLiteral("off"));
        options.enabled = false;
        BillingShadowReportWriter writer(options);
        // Old text in the error string shows whether a successful call clears it.
        QString error = QStringLiteral("stale");
        QVERIFY(writer.recordMeasurement(QStringLiteral("t"), measured(), &error));
        QVERIFY(error.isEmpty());
        // A default measurement is not marked ok and is refused even by a disabled writer, so a
        // wrong caller is noticed without reporting being switched on.
        QVERIFY(!writer.recordMeasurement(QStringLiteral("t"), BillingUsageMeasurement(), &error));
        QCOMPARE(error, QStringLiteral("Only successful aggregate measurements can be reported."));
        QVERIFY(writer.recordFailure(QStringLiteral("t"), QStringLiteral("X")));
        // Not even the folder may appear while the writer is off.
        QVERIFY(!QFileInfo::exists(options.directory));
    }

    // Writes two measurements and three failures, then checks the same five records in the CSV and
    // the JSON lines file.
    void recordsAndFiles()
    {
        // Neither level of this path exists yet, so the writer has to create both.
        BillingShadowReportWriter writer(enabledIn(QStringLiteral("nested/reports")));
        QString error;
        BillingUsageMeasurement first = measured();
        // The blank is not allowed in this field and must come out as "v_5".
        first.algorithmVersion = QStringLiteral("v 5");
        // The task id is cut from 200 to 128 characters.
        QVERIFY2(writer.recordMeasurement(QString(200, QLatin1Char('a')), first, &error), qPrintable(error));
        // Folder and files are open to their owner alone, since the reports tell what a user has
        // worked on.
        QCOMPARE(modeOf(writer.reportDirectory()), 0700);
        QCOMPARE(modeOf(writer.currentJsonlPath()), 0600);
        QCOMPARE(modeOf(writer.currentCsvPath()), 0600);

        QByteArray csv = TestSupport::readFile(writer.currentCsvPath());
        const qsizetype headerEnd = csv.indexOf('\n');
        // Pins the header to 210 bytes plus the line feed. Adding or renaming a column changes
        // this number.
        QCOMPARE(headerEnd + 1, 211); // the header line with its line feed
        QVERIFY(csv.startsWith("schema_version,recorded_at_utc,task_id,"));

        // Each character outside the allowed set becomes one underscore, so this id of two
        // characters gives "__", not one underscore per UTF-8 byte.
        QVERIFY(writer.recordMeasurement(QStringLiteral("\u4efb\u52a1"), measured()));
        // A blank id turns into "unknown-task", and the DWG code alone is enough for the writer to
        // fill in the scene "cad" and the format "dwg".
        QVERIFY(writer.recordFailure(QStringLiteral("  "), QStringLiteral("METER_DWG_CONVERSION_FAILED")));
        // This code does not lead to a scene or format, so both are written as "unknown".
        QVERIFY(writer.recordFailure(QStringLiteral("t4"), QStringLiteral("METER_PDF_PAGE_COUNT_FAILED")));
        // A failure without a code still needs one in the report and gets METER_UNKNOWN_FAILURE.
        QVERIFY(writer.recordFailure(QStringLiteral("t5"), QString()));

        csv = TestSupport::readFile(writer.currentCsvPath());
        const QList<QByteArray> rows = csv.split('\n');
        QCOMPARE(rows.size(), 7); // header, five rows, the empty tail
        QCOMPARE(csv.count("schema_version"), 1);
        QVERIFY(rows.at(1).contains(QByteArray(",\"" + QByteArray(128, 'a') + "\",\"measured\",\"v_5\",\"document\",\"docx\",3,3,2400,1,false,false,\"OK\"")));
        QVERIFY(rows.at(2).contains(",\"__\",\"measured\","));
        QVERIFY(rows.at(3).contains(",\"unknown-task\",\"failed\",\"telvo-source-meter-v5\",\"cad\",\"dwg\",0,0,0,0,false,false,\"METER_DWG_CONVERSION_FAILED\""));
        QVERIFY(rows.at(4).contains(",\"unknown\",\"unknown\","));
        QVERIFY(rows.at(5).endsWith(",\"METER_UNKNOWN_FAILURE\""));

        const QList<QByteArray> lines = TestSupport::readFile(writer.currentJsonlPath()).split('\n');
        // Five records and the empty tail; unlike the CSV, this file has no header.
        QCOMPARE(lines.size(), 6);
        const QByteArray &line = lines.at(0);
        // The names are in alphabetical order, the order in which QJsonObject writes its members.
        const QStringList order{"algorithmVersion", "billableCharacters", "billableContainers", "billableUnits", "code",
                                "convertedCadSnapshotUsed", "fallbackUsed", "inputFormat", "normalizedRequestUnits",
                                "outcome", "recordedAtUtc", "scene", "schemaVersion", "taskId"};
        qsizetype last = -1;
        for (const QString &member : order) {
            const qsizetype at = line.indexOf(QByteArray('"' + member.toUtf8() + "\":"));
            // A missing member has position -1, which is never above last, so this one check
            // covers both presence and order.
            QVERIFY2(at > last, qPrintable(member));
            last = at;
        }
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        // The loop above found 14 names; the size rules out a member it does not know.
        QCOMPARE(object.size(), 14);
        QCOMPARE(object.value("schemaVersion").toInt(), 1);
        QCOMPARE(object.value("billableCharacters").toInteger(), 2400);
        QVERIFY(QDateTime::fromString(object.value("recordedAtUtc").toString(), Qt::ISODateWithMs).isValid());
        QVERIFY(object.value("recordedAtUtc").toString().endsWith(QLatin1Char('Z')));
    }

    void sizeLimitLeavesFilesAlone()
    {
        BillingShadowReportWriter writer(enabledIn(QStringLiteral("full"), 65536));
        QVERIFY(writer.recordMeasurement(QStringLiteral("t"), measured()));
        QFile jsonl(writer.currentJsonlPath());
        QVERIFY(jsonl.open(QIODevice::Append));
        // Fills the file up to 36 bytes below the limit, that is to 65500 bytes. A record with its
        // 14 member names is much longer than that, so the next one cannot fit.
        jsonl.write(QByteArray(65536 - 36 - jsonl.size(), 'x'));
        jsonl.close();
        QCOMPARE(QFileInfo(writer.currentJsonlPath()).size(), 65536 - 36);
        const QByteArray before = TestSupport::readFile(writer.currentJsonlPath());
        const QByteArray csvBefore = TestSupport::readFile(writer.currentCsvPath());
        QString error;
        QVERIFY(!writer.recordMeasurement(QStringLiteral("t"), measured(), &error));
        QCOMPARE(error, QStringLiteral("Billing shadow report reached its configured size limit."));
        QCOMPARE(TestSupport::readFile(writer.currentJsonlPath()), before);
        // The CSV still has room, but must not grow either: a row in only one of the files would
        // make the two reports disagree.
        QCOMPARE(TestSupport::readFile(writer.currentCsvPath()), csvBefore);
    }

    void lockOfAnotherProcess()
    {
        BillingShadowReportWriter writer(enabledIn(QStringLiteral("locked")));
        // The first record creates the report folder, which the lock file needs.
        QVERIFY(writer.recordMeasurement(QStringLiteral("t"), measured()));
        const QString lockPath = QDir(writer.reportDirectory()).filePath(QStringLiteral(".writer.lock"));

        // A child process holds the lock until its input closes.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZVK_BILLING_HOLD_LOCK"), lockPath);
        child.setProcessEnvironment(env);
        // Starts this same test program again; the variable in its environment tells it to hold
        // the lock instead of running tests.
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(30000));
        // The child reports only after it has the lock. Writing before this line arrives would be
        // a race between the two processes.
        QCOMPARE(child.readLine().trimmed(), QByteArray("locked"));
        QString error;
        QVERIFY(!writer.recordMeasurement(QStringLiteral("t"), measured(), &error));
        QCOMPARE(error, QStringLiteral("Another process is writing the billing shadow report."));
        // End of input makes the child release the lock and exit, after which the same writer must
        // succeed without being set up again.
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(30000));
        QVERIFY2(writer.recordMeasurement(QStringLiteral("t"), measured(), &error), qPrintable(error));
    }

    // A lock left behind must not block reporting for good. Age and a dead owner are tested apart,
    // each with the other reason ruled out.
    void staleLocks()
    {
        BillingShadowReportWriter writer(enabledIn(QStringLiteral("stale")));
        QVERIFY(writer.recordMeasurement(QStringLiteral("t"), measured()));
        const QString lockPath = QDir(writer.reportDirectory()).filePath(QStringLiteral(".writer.lock"));
        // Writes a lock file by hand with process id, program name and host name, one per line.
        // Only the process id differs between the two cases.
        const auto writeLock = [&](qint64 pid) {
            return TestSupport::writeFile(lockPath, QByteArray::number(pid) + '\n'
                                                        + QCoreApplication::applicationName().toUtf8() + '\n'
                                                        + QSysInfo::machineHostName().toUtf8() + '\n');
        };

        // A live owner, but the lock is older than 30 s: taken over.
        QVERIFY(writeLock(QCoreApplication::applicationPid()));
        QFile old(lockPath);
        QVERIFY(old.open(QIODevice::ReadWrite));
        // Sets the time back by 60 s, well past the 30 s limit. The file has to be open for
        // setFileTime to work.
        QVERIFY(old.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        old.close();
        QString error;
        QVERIFY2(writer.recordMeasurement(QStringLiteral("t"), measured(), &error), qPrintable(error));

        // A fresh lock of a process that has ended: taken at once.
        QProcess gone;
        gone.start(QStringLiteral("true"), {});
        QVERIFY(gone.waitForStarted());
        // Read before waiting for the end, because QProcess gives 0 once the process is no longer
        // running.
        const qint64 pid = gone.processId();
        QVERIFY(gone.waitForFinished());
        // Just written, so it is far from 30 s old and only the dead owner can explain the
        // takeover.
        QVERIFY(writeLock(pid));
        QVERIFY2(writer.recordMeasurement(QStringLiteral("t"), measured(), &error), qPrintable(error));
    }
};

// The caller takes ownership; the test's folder is removed along with it.
std::unique_ptr<QObject> makeShadowWriterTest()
{
    return std::make_unique<ShadowWriterTest>();
}

#include "tst_ShadowWriter.moc"
