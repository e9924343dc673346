// commercetool meter end to end on folders of real files.

#include "BillingTests.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// Runs the built commercetool with its meter command as a separate process and checks exit codes,
// printed JSON and report files. meter() starts the tool and lines() turns its output into one
// object per line, which the two slots then inspect. One slot measures a small folder tree that it
// builds itself; the other uses the shared drawings for wrong arguments, a missing threshold and a
// successful run.
class MeterToolTest : public QObject
{
    Q_OBJECT

    static TestSupport::ProcessResult meter(const QStringList &args)
    {
        return TestSupport::run(TestSupport::binDir() + QStringLiteral("/commercetool"),
                                QStringList{QStringLiteral("meter")} + args);
    }

    static QList<QJsonObject> lines(const QByteArray &out)
    {
        // Empty output still splits into one empty piece and so gives one empty object. The number
        // of lines therefore has to be checked along with their contents.
        QList<QJsonObject> objects;
        for (const QByteArray &line : out.trimmed().split('\n'))
            objects.append(QJsonDocument::fromJson(line).object());
        return objects;
    }

private Q_SLOTS:
    void folderInPathOrder()
    {
        const auto dir = TestSupport::makeTempDir();
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("in/b/.hidden")));
        QVERIFY(QDir(dir->path()).mkpath(QStringLiteral("elsewhere")));
        const QString in = dir->filePath(QStringLiteral("in"));
        // Six files are written but three are expected: the hidden file, the file in the hidden
        // folder and the one reachable only through the linked folder must be left out.
        for (const char *name : {"in/z.txt", "in/a.txt", "in/b/c.txt", "in/.skip.txt", "in/b/.hidden/h.txt",
                                 "elsewhere/e.txt"})
            QVERIFY(TestSupport::writeFile(dir->filePath(QLatin1String(name)), "word"));
        QVERIFY(QFile::link(dir->filePath(QStringLiteral("elsewhere")), dir->filePath(QStringLiteral("in/linked"))));

        const auto run = meter({QStringLiteral("--doc-chars"), QStringLiteral("1000"), QStringLiteral("--policy-version"),
                                QStringLiteral("v9"), QStringLiteral("--shadow-report"),
                                dir->filePath(QStringLiteral("report")), in});
        QCOMPARE(run.exitCode, 0);
        const QList<QJsonObject> out = lines(run.out);
        // Three measurements and one closing line for the shadow report.
        QCOMPARE(out.size(), 4);
        // Order goes by whole path, so b/c.txt stands between the two top-level files instead of
        // after them.
        const QStringList expected{QStringLiteral("a.txt"), QStringLiteral("b/c.txt"), QStringLiteral("z.txt")};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(out.at(i).value("path").toString(), QDir(in).absoluteFilePath(expected.at(i)));
            const QJsonObject m = out.at(i).value("measurement").toObject();
            // Pins the number of JSON fields, so adding or dropping one in the tool means changing
            // this too. The 4 characters below are the word written into each file.
            QCOMPARE(m.size(), 16);
            QCOMPARE(m.value("billableCharacters").toInteger(), 4);
            QCOMPARE(m.value("policyVersion").toString(), QStringLiteral("v9"));
            QCOMPARE(m.value("scene").toString(), QStringLiteral("document"));
        }
        const QJsonObject report = out.at(3).value("shadowReport").toObject();
        // The JSON report has one line for each measured file, and the CSV has one line more.
        QCOMPARE(TestSupport::readFile(report.value("jsonl").toString()).count('\n'), 3);
        QCOMPARE(TestSupport::readFile(report.value("csv").toString()).count('\n'), 4);
    }

    void exitCodes()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        QCOMPARE(meter({}).exitCode, 2);
        // The path is valid, so the value that is not a number is the only reason for exit code 2.
        QCOMPARE(meter({QStringLiteral("--cad-chars"), QStringLiteral("many"), fixtures}).exitCode, 2);
        // Thresholds default to 0: a drawing cannot be measured.
        const auto unmeasured = meter({fixtures + QStringLiteral("/cad/2000_Leader.dxf")});
        // Exit code 1 means that the tool ran but a file was not measured. The reason is still
        // printed as JSON, in contrast to code 2 for wrong arguments.
        QCOMPARE(unmeasured.exitCode, 1);
        QCOMPARE(lines(unmeasured.out).at(0).value("measurement").toObject().value("errorCode").toString(),
                 QStringLiteral("BILLING_POLICY_UNAVAILABLE"));
        // The same drawing succeeds once a threshold and a rules file are given, so the failure
        // above came from the missing settings and not from the file.
        const auto measured = meter({QStringLiteral("--cad-chars"), QStringLiteral("1000"), QStringLiteral("--rules"),
                                     BillingTestSupport::protectionRules(), QStringLiteral("--to"), QStringLiteral("zh-CN"),
                                     fixtures + QStringLiteral("/cad/2000_Leader.dxf")});
        QCOMPARE(measured.exitCode, 0);
        QVERIFY(lines(measured.out).at(0).value("measurement").toObject().value("ok").toBool());
    }
};

// Returned as a QObject because the class itself is not visible outside this file.
std::unique_ptr<QObject> makeMeterToolTest()
{
    return std::make_unique<MeterToolTest>();
}

#include "tst_MeterTool.moc"
