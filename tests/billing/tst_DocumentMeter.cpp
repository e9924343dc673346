// Office, text and dispatch rules of the meter, with an independent Python
// count of the same parts as the oracle.

#include "BillingTests.h"

#include "billing/meter/BillingUsageMeter.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>
#include <QTest>

using TelvoApp::BillingUsageMeasurement;
using TelvoApp::BillingUsageMeter;
using TelvoCommerce::BillingScene;

// Tests how the meter counts Office packages and plain text, and which result it gives for unknown
// formats, missing thresholds and unreadable paths. initTestCase has scripts write the sample
// packages into two folders; the data slots pair file names with expected figures, and their test
// slots measure each file through measure(). A second check compares the meter with a Python count
// of the same packages. The rows separate a fallback, which is a successful result carrying a
// code, from a failure, which carries an error code and no billable amounts.
class DocumentMeterTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir = TestSupport::makeTempDir();
    QString m_office;
    QString m_library;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // The threshold is the number of characters per page and goes into the policy. No usage
    // options are passed, so none of these tests depends on protection rules or a target language.
    static BillingUsageMeasurement measure(const QString &file, qint64 threshold = 1000)
    {
        return BillingUsageMeter::measureFile(file, BillingTestSupport::policy(threshold));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_office = path(QStringLiteral("office"));
        // Only the path is set here. The inline script below creates the folder with os.makedirs,
        // which refuses an existing one, so it must not be made beforehand.
        m_library = path(QStringLiteral("library"));
        QVERIFY(!BillingTestSupport::runScript(QStringLiteral("make_office_cases.py"), {m_office, QStringLiteral("--limit")})
                     .isNull());
        // Files written by python-docx and openpyxl (the LibreOffice ones take
        // half a minute: the oracle's own run covers them).
        const TestSupport::ProcessResult library = TestSupport::runPython(
            QStringLiteral("import os, sys; sys.path.insert(0, sys.argv[1]); import make_library_packages as m; "
                           "os.makedirs(sys.argv[2]); m.python_docx(sys.argv[2]); m.openpyxl_workbook(sys.argv[2])"),
            {TestSupport::sourceDir() + QStringLiteral("/tests/office/fixtures"), m_library});
        // The script's error output is the failure message, so a missing Python package shows up
        // by name in the test log.
        QVERIFY2(library.exitCode == 0, library.err.constData());
    }

    void office_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("scene");
        QTest::addColumn<qint64>("units");
        QTest::addColumn<qint64>("characters");
        QTest::addColumn<int>("containers");
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<QString>("code");
        const int doc = int(BillingScene::Document);
        const int xls = int(BillingScene::Excel);
        // By length alone, 2400 characters give (2400 - 1) / 1000 + 1 = 3 units. The next rows
        // keep the same text and change only the page hints.
        QTest::newRow("2400 chars") << "body2400.docx" << doc << 3ll << 2400ll << 1 << false << "";
        // Five rendered breaks mean six pages, which is more than the three from the text length,
        // and the larger number is billed.
        QTest::newRow("5 rendered breaks") << "rendered5.docx" << doc << 6ll << 2400ll << 1 << false << "";
        // A stored count of 2 is below the 3 pages the text needs, so the text wins and a code
        // says why. This is not a fallback, because the body was read.
        QTest::newRow("stored 2 is stale") << "stored2.docx" << doc << 3ll << 2400ll << 1 << false
                                           << "METER_DOCX_STALE_PAGE_METADATA";
        // A stored count above the text length is accepted: 9 against 3 gives 9 units, without any
        // code.
        QTest::newRow("stored 9") << "stored9.docx" << doc << 9ll << 2400ll << 1 << false << "";
        // Two explicit breaks make three pages even though the document holds a single character.
        QTest::newRow("explicit page breaks") << "explicit2.docx" << doc << 3ll << 1ll << 1 << false << "";
        // When the body cannot be read to its end, no characters are reported and the stored page
        // count decides. Without one, as in the next row, one unit remains.
        QTest::newRow("cut off, stored 4") << "cut-stored4.docx" << doc << 4ll << 0ll << 1 << true
                                           << "METER_DOCX_BODY_PARSE_FALLBACK";
        QTest::newRow("cut off") << "cut.docx" << doc << 1ll << 0ll << 1 << true << "METER_DOCX_BODY_PARSE_FALLBACK";
        QTest::newRow("no body, stored 3") << "nobody.docx" << doc << 3ll << 0ll << 1 << true
                                           << "METER_DOCX_BODY_PARSE_FALLBACK";
        QTest::newRow("white space only") << "blank.docx" << doc << 1ll << 0ll << 1 << false << "";
        QTest::newRow("suffix in capitals") << "MIXED.DOCX" << doc << 1ll << 5ll << 1 << false << "";
        // A body that inflates past what its entry declares is not trusted.
        QTest::newRow("lying entry size") << "lying.docx" << doc << 1ll << 0ll << 1 << true
                                          << "METER_DOCX_BODY_PARSE_FALLBACK";
        // The limit is inclusive: a part of exactly 128 MiB is still read, and one byte more gives
        // the fallback with one unit.
        QTest::newRow("exactly 128 MiB") << "limit-exact.docx" << doc << 1ll << 2ll << 1 << false << "";
        QTest::newRow("128 MiB + 1") << "limit-over.docx" << doc << 1ll << 0ll << 1 << true
                                     << "METER_XML_LIMIT_FALLBACK";
        // Pages are rounded up for each sheet, not for the workbook. 1011 characters together
        // would need 2 pages, while a split such as 1001 and 10 gives 2 + 1 = 3.
        QTest::newRow("two sheets") << "sheets.xlsx" << xls << 3ll << 1011ll << 2 << false << "";
        // A workbook without billable text gives zero units and zero containers, unlike a
        // document, which gets at least one of each. The unreadable workbooks below give zeros
        // too, but with the fallback flag set.
        QTest::newRow("numbers only") << "numbers.xlsx" << xls << 0ll << 0ll << 0 << false << "";
        QTest::newRow("_x000D_") << "crlf.xlsm" << xls << 1ll << 4ll << 1 << false << "";
        QTest::newRow("bad sheet") << "badsheet.xlsx" << xls << 0ll << 0ll << 0 << true << "METER_XLSX_XML_FALLBACK";
        QTest::newRow("bad shared strings") << "badshared.xlsx" << xls << 0ll << 0ll << 0 << true
                                            << "METER_XLSX_XML_FALLBACK";
        // Presentations are billed by slide, so the character count stays 0. With no slides found,
        // one unit is charged as a fallback.
        QTest::newRow("two slides") << "two.pptx" << doc << 2ll << 0ll << 2 << false << "";
        QTest::newRow("no slides") << "none.pptx" << doc << 1ll << 0ll << 1 << true << "METER_PPTX_SLIDES_FALLBACK";
    }

    void office()
    {
        QFETCH(QString, file);
        QFETCH(int, scene);
        QFETCH(qint64, units);
        QFETCH(qint64, characters);
        QFETCH(int, containers);
        QFETCH(bool, fallback);
        QFETCH(QString, code);
        const BillingUsageMeasurement m = measure(m_office + QLatin1Char('/') + file);
        // ok must hold for the fallback rows as well: an unreadable part lowers the detail of the
        // result but does not make the measurement fail.
        QVERIFY2(m.ok, qPrintable(m.errorMessage));
        QCOMPARE(int(m.scene), scene);
        QCOMPARE(m.billableUnits, units);
        // The request amount never drops below one, so the numbers-only workbook has 0 billable
        // units but 1 normalized unit.
        QCOMPARE(m.normalizedRequestUnits, qMax<qint64>(1, units));
        QCOMPARE(m.billableCharacters, characters);
        QCOMPARE(m.billableContainers, containers);
        QCOMPARE(m.fallbackUsed, fallback);
        QCOMPARE(m.code, code);
        // The format is the suffix in lower case, which MIXED.DOCX puts to the test.
        QCOMPARE(m.inputFormat, QFileInfo(file).suffix().toLower());
        QCOMPARE(m.policyVersion, QStringLiteral("policy-test"));
        if (code == QLatin1String("METER_DOCX_STALE_PAGE_METADATA"))
            QVERIFY(m.message.contains(QStringLiteral("1000-character")));
    }

    // The Python count of the same parts agrees on every package.
    void oracleAgrees()
    {
        QStringList files;
        for (const QString &dir : {m_office, m_library}) {
            for (const QFileInfo &info : QDir(dir).entryInfoList({QStringLiteral("*.docx"), QStringLiteral("*.xlsx")},
                                                                 QDir::Files)) {
                // Leaves out the damaged packages, where the meter falls back and a plain count
                // has nothing to match, and both limit files. The name filters above ignore case,
                // so MIXED.DOCX takes part, while crlf.xlsm matches neither pattern.
                if (!info.fileName().startsWith(QLatin1String("limit")) && !info.fileName().startsWith(QLatin1String("bad"))
                    && !info.fileName().startsWith(QLatin1String("cut")) && info.fileName() != QLatin1String("lying.docx")
                    && info.fileName() != QLatin1String("nobody.docx"))
                    files.append(info.absoluteFilePath());
            }
        }
        QVERIFY(files.size() >= 10);
        const QByteArray lines = BillingTestSupport::runScript(QStringLiteral("office_oracle.py"), files);
        // The script must end each line with a line break, the last one included, and keep the
        // order of its arguments, because index pairs line and file.
        QCOMPARE(lines.count('\n'), files.size());
        const qint64 threshold = 7; // small, so that sheet pages show in the units
        int index = 0;
        for (const QByteArray &line : lines.trimmed().split('\n')) {
            const QJsonObject row = QJsonDocument::fromJson(line).object();
            const BillingUsageMeasurement m = measure(files.at(index++), threshold);
            QVERIFY(m.ok);
            if (row.contains(QLatin1String("docx"))) {
                // Only characters are compared for documents, since their units can also come from
                // breaks or a stored page count that this count does not give.
                QCOMPARE(m.billableCharacters, row.value(QLatin1String("docx")).toInteger());
                continue;
            }
            qint64 total = 0;
            qint64 units = 0;
            int billed = 0;
            for (const QJsonValue k : row.value(QLatin1String("sheets")).toArray()) {
                if (k.toInteger() > 0) {
                    total += k.toInteger();
                    // Rounds up for each sheet: with the threshold of 7, a sheet of 7 characters
                    // is one unit and a sheet of 8 is (8 - 1) / 7 + 1 = 2. Empty sheets add
                    // neither units nor a container.
                    units += (k.toInteger() - 1) / threshold + 1;
                    ++billed;
                }
            }
            QVERIFY2(m.billableCharacters == total, line.constData());
            QCOMPARE(m.billableUnits, units);
            QCOMPARE(m.billableContainers, billed);
        }
    }

    void plainText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("characters");
        QTest::newRow("empty") << QByteArray() << 0ll;
        // Spaces, tabs and line breaks from ASCII are not counted, which leaves the three letters.
        QTest::newRow("letters and ASCII space") << QByteArray("a b\tc\n") << 3ll;
        QTest::newRow("ideographic space counts") << QString::fromUtf16(u"\u6c49\u3000\u5b57").toUtf8() << 3ll;
        QTest::newRow("no-break space counts") << QByteArray("a\xc2\xa0 b") << 3ll;
        // The byte-order mark is not counted. The literal is split because a hex escape takes
        // every hex digit that follows, so an adjoining "ab" would become part of \xBF.
        QTest::newRow("UTF-8 mark") << QByteArray("\xEF\xBB\xBF" "ab") << 2ll;
        // Four UTF-8 bytes become two UTF-16 units, and plain text is counted in those units.
        QTest::newRow("beyond the BMP counts two") << QByteArray("\xF0\x9F\x98\x80") << 2ll;
        // The explicit length of 9 is needed because the data contains zero bytes that would
        // otherwise end it. It holds the mark, three full units and one stray byte; the space and
        // the stray byte do not count.
        QTest::newRow("UTF-16LE, odd byte") << QByteArray("\xFF\xFE" "a\0 \0b\0\x42", 9) << 2ll;
        QTest::newRow("UTF-16BE") << QByteArray("\xFE\xFF\0a\0\n\x6c\x49", 8) << 2ll;
        // A character split across the decoder's slices counts once.
        QByteArray split(4 * 1024 * 1024 - 1, 'a');
        // The first byte of the Han character is the last byte of the first 4 MiB, and its other
        // two open the next. The total is 4194303 letters, that character and b, which makes
        // 4194305.
        split += "\xe6\xb1\x89" "b";
        QTest::newRow("across a slice") << split << qint64(4 * 1024 * 1024 + 1);
    }

    void plainText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, characters);
        const QString file = path(QStringLiteral("text.txt"));
        QVERIFY(TestSupport::writeFile(file, bytes) || bytes.isEmpty());
        // WriteOnly creates the file or truncates it, so this row measures a truly empty file
        // whatever writeFile did with no bytes.
        if (bytes.isEmpty())
            QFile(file).open(QIODevice::WriteOnly);
        const BillingUsageMeasurement m = measure(file);
        QVERIFY(m.ok);
        QCOMPARE(m.billableCharacters, characters);
        // Empty text is still billed as one unit. The longest row gives 4194304 / 1000 + 1 = 4195.
        QCOMPARE(m.billableUnits, characters == 0 ? 1 : (characters - 1) / 1000 + 1);
        QCOMPARE(m.charactersPerPage, 1000);
        QCOMPARE(m.billableContainers, 1);
    }

    // iconv's UTF-16 output with its byte-order mark reads like the UTF-8 text.
    void utf16ByIconv()
    {
        const QByteArray text = QString::fromUtf16(u"Pump \u6cf5 housing\n\u58f3\u4f53").toUtf8();
        const QString utf8 = path(QStringLiteral("utf8.txt"));
        QVERIFY(TestSupport::writeFile(utf8, text));
        for (const char *encoding : {"UTF-16", "UTF-16BE"}) {
            TestSupport::ProcessResult run = TestSupport::run(
                QStringLiteral("iconv"), {QStringLiteral("-f"), QStringLiteral("UTF-8"), QStringLiteral("-t"),
                                          QString::fromLatin1(encoding), utf8});
            QCOMPARE(run.exitCode, 0);
            // iconv writes no mark for UTF-16BE, so the big-endian one is added; without it
            // nothing would tell the meter that the file is UTF-16.
            if (!run.out.startsWith("\xFE\xFF") && !run.out.startsWith("\xFF\xFE"))
                run.out.prepend("\xFE\xFF");
            const QString utf16 = path(QStringLiteral("utf16.txt"));
            QVERIFY(TestSupport::writeFile(utf16, run.out));
            QCOMPARE(measure(utf16).billableCharacters, measure(utf8).billableCharacters);
        }
        // Fixes the actual count, since the comparison above would also hold if both were wrong
        // alike: 4 for Pump, 1 Han character, 7 for housing and 2 more Han characters.
        QCOMPARE(measure(utf8).billableCharacters, 14);
    }

    void dispatch_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint64>("threshold");
        QTest::addColumn<bool>("ok");
        // Holds the result code in rows that succeed and the error code in rows that fail;
        // dispatch() picks the field by the ok column.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("scene");
        const int doc = int(BillingScene::Document);
        QTest::newRow("no suffix") << "README" << 1000ll << true << "METER_FORMAT_FALLBACK" << "unknown" << doc;
        QTest::newRow("doc") << "old.doc" << 1000ll << true << "METER_FORMAT_FALLBACK" << "doc" << doc;
        QTest::newRow("xlsb") << "old.xlsb" << 1000ll << true << "METER_FORMAT_FALLBACK" << "xlsb" << doc;
        // A missing threshold is an error even for a format that would otherwise only fall back.
        QTest::newRow("doc, no threshold") << "old.doc" << 0ll << false << "BILLING_POLICY_UNAVAILABLE" << "doc" << doc;
        QTest::newRow("txt, no threshold") << "a.txt" << 0ll << false << "BILLING_POLICY_UNAVAILABLE" << "txt" << doc;
        QTest::newRow("docx, no threshold") << "a.docx" << 0ll << false << "BILLING_POLICY_UNAVAILABLE" << "docx" << doc;
        QTest::newRow("xlsx, no threshold") << "a.xlsx" << 0ll << false << "BILLING_POLICY_UNAVAILABLE" << "xlsx"
                                            << int(BillingScene::Excel);
        QTest::newRow("dxf, no threshold") << "a.dxf" << 0ll << false << "BILLING_POLICY_UNAVAILABLE" << "dxf"
                                           << int(BillingScene::Cad);
        // The CAD threshold is tested before the converter.
        QTest::newRow("dwg, no threshold") << "a.dwg" << -1ll << false << "BILLING_POLICY_UNAVAILABLE" << "dwg"
                                           << int(BillingScene::Cad);
        // Slides are counted, not characters, so a threshold of 0 does no harm here.
        QTest::newRow("pptx needs none") << "two.pptx" << 0ll << true << "" << "pptx" << doc;
        // The content is plain text under a .docx name. The suffix chooses the reader, and its
        // failure ends in a fallback, not an error.
        QTest::newRow("not a docx") << "plain.docx" << 1000ll << true << "METER_DOCX_FALLBACK" << "docx" << doc;
    }

    void dispatch()
    {
        QFETCH(QString, name);
        QFETCH(qint64, threshold);
        QFETCH(bool, ok);
        QFETCH(QString, code);
        QFETCH(QString, format);
        QFETCH(int, scene);
        // Only two.pptx is a real package. The other names get a few words of plain text, so the
        // rows without a threshold also show that the policy error comes before any complaint
        // about the content.
        const QString file = name == QLatin1String("two.pptx") ? m_office + QStringLiteral("/two.pptx") : path(name);
        if (!QFileInfo::exists(file))
            QVERIFY(TestSupport::writeFile(file, "plain text"));
        const BillingUsageMeasurement m = measure(file, threshold);
        QCOMPARE(m.ok, ok);
        QCOMPARE(ok ? m.code : m.errorCode, code);
        QCOMPARE(m.inputFormat, format);
        QCOMPARE(int(m.scene), scene);
        QCOMPARE(m.normalizedRequestUnits, ok ? qMax<qint64>(1, m.billableUnits) : 0);
        // A failed measurement must not carry amounts that a cater could bill by mistake, nor a
        // fallback mark or result code.
        if (!ok)
            QVERIFY(m.billableUnits == 0 && m.billableContainers == 0 && !m.fallbackUsed && m.code.isEmpty());
    }

    void unreadableInput()
    {
        const QString dangling = path(QStringLiteral("dangling.docx"));
        // The link target is never created, so the name exists in the folder but leads nowhere.
        QVERIFY(QFile::link(path(QStringLiteral("gone.docx")), dangling));
        for (const QString &input : {m_dir->path(), dangling, path(QStringLiteral("missing.pdf"))}) {
            const BillingUsageMeasurement m = measure(input);
            QVERIFY(!m.ok);
            QCOMPARE(m.errorCode, QStringLiteral("METER_INPUT_UNAVAILABLE"));
            // The policy version is filled in even when the input could not be read, so a failure
            // can still be tied to its policy.
            QCOMPARE(m.policyVersion, QStringLiteral("policy-test"));
        }
    }
};

// Hands the test over as a plain QObject, since its class is known only in this file.
std::unique_ptr<QObject> makeDocumentMeterTest()
{
    return std::make_unique<DocumentMeterTest>();
}

#include "tst_DocumentMeter.moc"
