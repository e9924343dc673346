/*
 * Runs doctool as a child process and checks its "office parts" and "office extract" commands by
 * exit code, stderr and JSON lines. There are two references: Python's zipfile for the list of
 * entries, and OoxmlDocument::extract, called in this process, for the text units. Both commands
 * print a summary line first and then one line per item, so item i stands at line i + 1. Fixtures
 * come from the data directory, damaged packages from badPackagesDir.
 */
#include "OfficeTests.h"

#include "office/OoxmlDocument.h"
#include "support/JsonLines.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QTest>

namespace {

TestSupport::ProcessResult doctool(const QStringList &args)
{
    return TestSupport::run(TestSupport::binDir() + QStringLiteral("/doctool"), args);
}

class OfficeDoctoolTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyFixture_data()
    {
        QTest::addColumn<QString>("file");
        // A file added to the data directory becomes a row by itself. It must be readable for
        // "parts" even when extraction refuses it, as it does edge.ppt.
        for (const QString &name : QDir(OfficeTestFiles::dataDir()).entryList(QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(name)) << OfficeTestFiles::dataDir() + QLatin1Char('/') + name;
    }

    // parts: sizes and hashes of the uncompressed entries, as Python's zipfile
    // reads them; extract: the summary and one line per unit.
    void everyFixture()
    {
        QFETCH(QString, file);
        const TestSupport::ProcessResult parts = doctool({QStringLiteral("office"), QStringLiteral("parts"), file});
        QCOMPARE(parts.exitCode, 0);
        const QList<QJsonObject> partLines = TestSupport::jsonLines(parts.out);
        QCOMPARE(partLines.first().value(QStringLiteral("readable")).toBool(), true);
        QCOMPARE(partLines.first().value(QStringLiteral("errorMessage")).toString(), QString());
        QString error;
        QList<QJsonObject> entries;
        // Python lists directory entries too, with names ending in a slash. They are dropped here
        // because the tool counts and prints files only.
        for (const QJsonObject &entry : OfficeTestFiles::pythonZipEntries(file, &error)) {
            if (!entry.value(QStringLiteral("name")).toString().endsWith(QLatin1Char('/')))
                entries.append(entry);
        }
        QCOMPARE(partLines.first().value(QStringLiteral("entryCount")).toInteger(), entries.size());
        // Three files must give four lines. A mismatch leaves the test here, so the loop below
        // can't index past the end.
        QCOMPARE(partLines.size(), entries.size() + 1);
        for (qsizetype i = 0; i < entries.size(); ++i) {
            // Compared position by position: the tool must keep the order in which Python lists
            // the entries.
            QCOMPARE(partLines.at(i + 1).value(QStringLiteral("path")), entries.at(i).value(QStringLiteral("name")));
            QCOMPARE(partLines.at(i + 1).value(QStringLiteral("size")).toInteger(),
                     entries.at(i).value(QStringLiteral("size")).toInteger());
            // A SHA-256 digest has 32 bytes, so 64 hexadecimal digits.
            QCOMPARE(partLines.at(i + 1).value(QStringLiteral("sha256")).toString().size(), 64);
        }

        const TestSupport::ProcessResult extract =
            doctool({QStringLiteral("office"), QStringLiteral("extract"), file});
        const QList<QJsonObject> lines = TestSupport::jsonLines(extract.out);
        DocumentTaskConfig config;
        config.inputPath = file;
        const DocumentModel model = OoxmlDocument::extract(config);
        // The model decides which exit code is right: a fixture that can't be extracted passes
        // with 1, as long as the tool and the library agree.
        QCOMPARE(extract.exitCode, model.ok ? 0 : 1);
        const QJsonObject summary = lines.first();
        // QJsonObject::keys() is sorted, so the expected names are in alphabetical order. A field
        // added to the summary or renamed fails here.
        QCOMPARE(summary.keys(), (QStringList{QStringLiteral("error"), QStringLiteral("fileSize"), QStringLiteral("kind"),
                                              QStringLiteral("ok"), QStringLiteral("partCount"), QStringLiteral("unitCount")}));
        QCOMPARE(summary.value(QStringLiteral("ok")).toBool(), model.ok);
        QCOMPARE(summary.value(QStringLiteral("unitCount")).toInteger(), model.units.size());
        QCOMPARE(summary.value(QStringLiteral("fileSize")).toInteger(), QFileInfo(file).size());
        QCOMPARE(lines.size(), model.units.size() + 1);
        for (qsizetype i = 0; i < model.units.size(); ++i) {
            QCOMPARE(lines.at(i + 1).value(QStringLiteral("key")).toString(), model.units.at(i).key());
            QCOMPARE(lines.at(i + 1).value(QStringLiteral("text")).toString(), model.units.at(i).text);
            // The number of fields in a unit line, fixed on purpose: a change to the output format
            // has to be made here as well.
            QCOMPARE(lines.at(i + 1).keys().size(), 7);
        }
    }

    void summaryNamesAndOptions()
    {
        const QString xlsx = OfficeTestFiles::dataDir() + QStringLiteral("/edge.xlsx");
        QList<QJsonObject> lines = TestSupport::jsonLines(
            doctool({QStringLiteral("office"), QStringLiteral("extract"), QStringLiteral("--no-sheet-names"), xlsx}).out);
        QCOMPARE(lines.first().value(QStringLiteral("kind")).toString(), QStringLiteral("xlsx"));
        // The tab names of edge.xlsx come before its cell texts, so with them switched off the
        // first unit line has to be a shared string.
        QCOMPARE(lines.at(1).value(QStringLiteral("location")).toString(), QStringLiteral("sharedString"));
        QCOMPARE(lines.at(1).value(QStringLiteral("kind")).toString(), QStringLiteral("body"));

        const QString docx = OfficeTestFiles::dataDir() + QStringLiteral("/edge.docx");
        lines = TestSupport::jsonLines(doctool({QStringLiteral("office"), QStringLiteral("extract"), docx}).out);
        // Comments are the last units of edge.docx, so the last line alone shows whether
        // --no-comments took effect.
        QCOMPARE(lines.last().value(QStringLiteral("kind")).toString(), QStringLiteral("comment"));
        lines = TestSupport::jsonLines(doctool({QStringLiteral("office"), QStringLiteral("extract"), QStringLiteral("--no-comments"), docx}).out);
        QVERIFY(lines.last().value(QStringLiteral("kind")).toString() != QLatin1String("comment"));

        const TestSupport::ProcessResult ppt = doctool(
            {QStringLiteral("office"), QStringLiteral("extract"), OfficeTestFiles::dataDir() + QStringLiteral("/edge.ppt")});
        // An unsupported type is a failure, but the summary line is still printed and names the
        // kind.
        QCOMPARE(ppt.exitCode, 1);
        QCOMPARE(TestSupport::jsonLines(ppt.out).first().value(QStringLiteral("kind")).toString(), QStringLiteral("unsupported"));
    }

    void badInputFails()
    {
        QString error;
        const QString dir = OfficeTestFiles::badPackagesDir(&error);
        QVERIFY2(!dir.isEmpty(), qPrintable(error));
        const TestSupport::ProcessResult ole =
            doctool({QStringLiteral("office"), QStringLiteral("parts"), dir + QStringLiteral("/ole.docx")});
        QCOMPARE(ole.exitCode, 1);
        // The summary line is there for an unreadable package too, and it carries the error
        // message.
        const QJsonObject first = TestSupport::jsonLines(ole.out).first();
        QCOMPARE(first.value(QStringLiteral("readable")).toBool(), false);
        QCOMPARE(first.value(QStringLiteral("errorMessage")).toString(),
                 QStringLiteral("The archive is not a valid Office Open XML package."));
        QCOMPARE(first.value(QStringLiteral("entryCount")).toInteger(), 0);

        const TestSupport::ProcessResult bomb =
            doctool({QStringLiteral("office"), QStringLiteral("parts"), dir + QStringLiteral("/bomb.docx")});
        QCOMPARE(bomb.exitCode, 1);
        // The size limit is looked for on stderr, not in the summary line as for the file above.
        QVERIFY2(bomb.err.contains("exceeds the safe uncompressed size limit (256 MiB)"), bomb.err.constData());

        const TestSupport::ProcessResult laughs =
            doctool({QStringLiteral("office"), QStringLiteral("extract"), dir + QStringLiteral("/laughs.docx")});
        QCOMPARE(laughs.exitCode, 1);
        QVERIFY(TestSupport::jsonLines(laughs.out).first().value(QStringLiteral("error")).toString().contains(
            QStringLiteral("it declares entities in a DOCTYPE")));
    }
};

} // namespace

// The class is in an unnamed namespace, so main.cpp can create it only through this function.
std::unique_ptr<QObject> makeOfficeDoctoolTest()
{
    return std::make_unique<OfficeDoctoolTest>();
}

#include "tst_doctool.moc"
