// CAD measurement: weights, layouts against ezdxf, the index contract with
// the pair reader, and DWG input through the converter stand-in.

#include "BillingTests.h"

#include "billing/meter/BillingUsageMeter.h"
#include "billing/meter/CadBillingLayouts.h"
#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/NativeDxfParser.h"
#include "cad/dxf/ParseResult.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

using TelvoApp::BillingMeterInternals;
using TelvoApp::BillingUsageMeasurement;
using TelvoApp::BillingUsageMeter;
using TelvoApp::BillingUsageOptions;

namespace {

// Tests CAD billing at three levels: the weight of a single string, the assignment of drawing text
// to layout keys, and the totals measured for whole files. initTestCase fills a temporary folder
// with generated drawings and collects the real ones, and the later slots draw on both, so it has
// to run first. A parse gives entities and text locations, readCadBillingLayouts turns them into
// one key per entity, and the results are compared with fixed numbers or with the output of Python
// scripts. The DWG slot steers the converter through environment variables that it unsets at its
// end.
BillingUsageOptions ruleOptions(const QString &target = QString())
{
    BillingUsageOptions options;
    options.protectionRulesPath = BillingTestSupport::protectionRules();
    options.targetLanguage = target;
    return options;
}

QString standIn()
{
    return TestSupport::sourceDir() + QStringLiteral("/tools/odafc-standin/odafc-standin");
}

// Offsets of every group-0 code line, as the pair reader reports them.
QSet<qint64> objectStarts(const QString &path)
{
    // A set is enough, since the caller only asks whether an offset is present. A file that cannot
    // be opened gives an empty set, so the caller's check fails at the first text location instead
    // of passing unnoticed.
    QSet<qint64> starts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return starts;
    DxfPairStreamReader reader(&file);
    DxfPairRecord record;
    QString error;
    while (reader.next(&record, &error, [](int) { return false; })) {
        // codeOffset is the position of the code line itself, not of the value after it.
        // DxfTextLocation::entityStart must use the same point, or no offset would match.
        if (record.code == 0)
            starts.insert(record.codeOffset);
    }
    return starts;
}

// Keeps what stands before the first tilde, in capitals: "2f~1" becomes "2F", and an id without a
// tilde is kept whole. The result is looked up as an exact key in the oracle's JSON, so case
// matters.
QString baseHandle(const QString &id)
{
    return id.section(QLatin1Char('~'), 0, 0).toUpper();
}

} // namespace

class CadMeterTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir = TestSupport::makeTempDir();
    // Empty until initTestCase sets it, so generated() gives useful paths only after that.
    QString m_generated;
    // Fixture drawings come first, then the library sample. oracleAndIndexContract puts this list
    // ahead of the generated files and uses its size as the border between the two kinds.
    QStringList m_realDrawings;

    QString generated(const QString &name) const { return m_generated + QLatin1Char('/') + name; }

private Q_SLOTS:
    void initTestCase()
    {
        m_generated = m_dir->filePath(QStringLiteral("dxf"));
        // A null result is how runScript reports failure here. Qt Test skips the other slots when
        // initTestCase fails, so none of them runs on a half-filled folder.
        QVERIFY(!BillingTestSupport::runScript(QStringLiteral("make_layout_dxfs.py"), {m_generated}).isNull());
        // The macro also declares the fixtures variable used below, which is why
        // dwgThroughConverter has to invoke it again in its own scope.
        ZVK_REQUIRE_FIXTURES(fixtures);
        for (const QFileInfo &info : QDir(fixtures + QStringLiteral("/cad")).entryInfoList({QStringLiteral("*.dxf")}))
            m_realDrawings.append(info.absoluteFilePath());
        const QString librecad = TestSupport::librecadDataDir();
        if (!librecad.isEmpty()) {
            QStringList library;
            QDirIterator files(librecad + QStringLiteral("/library"), {QStringLiteral("*.dxf")}, QDir::Files,
                               QDirIterator::Subdirectories);
            while (files.hasNext())
                library.append(files.next());
            // QDirIterator promises no order, so without sorting each machine could pick other
            // drawings. The bound in the loop below counts the whole list: 8 fixture drawings
            // leave room for 100 from the library, while a library of 600 files ends the loop
            // earlier, after the 50 indexes 0, 12, ... 588.
            library.sort();
            // Every 12th drawing, up to 100: spread over the library's folders.
            for (qsizetype i = 0; i < library.size() && m_realDrawings.size() < 100 + 8; i += 12)
                m_realDrawings.append(library.at(i));
        }
    }

    void weight_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("weight");
        // The 7 is made of one each for a, 1 and 2, nothing for the space, and two for each of the
        // two Han characters.
        QTest::newRow("letter, digits, space, Han") << QStringLiteral("a12 \u6c49\u5b57") << 7ll;
        // Digits count in the row above but not here: this text and the next have no letter at
        // all, so the whole text weighs nothing.
        QTest::newRow("decimal number") << QStringLiteral("12.50") << 0ll;
        QTest::newRow("symbols") << QStringLiteral("5 \u00b1 0.1 %") << 0ll;
        QTest::newRow("empty") << QString() << 0ll;
        QTest::newRow("Han only") << QStringLiteral("\u6cf5") << 2ll;
        // One character held in two UTF-16 units. It must be recognised as a single Han character
        // and weigh the same as the one in the row above.
        QTest::newRow("Han beyond the BMP") << QString::fromUcs4(U"\U00020000") << 2ll;
        // Both special spaces weigh nothing here, so only the three letters count. The plain-text
        // meter differs: tst_DocumentMeter.cpp expects it to count these same two spaces.
        QTest::newRow("no-break and ideographic space") << QStringLiteral("a\u00a0b\u3000c") << 3ll;
        QTest::newRow("kana is a letter, weight 1") << QStringLiteral("\u30dd\u30f3\u30d7") << 3ll;
    }

    void weight()
    {
        QFETCH(QString, text);
        QFETCH(qint64, weight);
        QCOMPARE(BillingMeterInternals::cadBillingWeight(text), weight);
    }

    // A Python twin weighs every text of the real drawings the same way.
    void weightTwinAgrees()
    {
        // texts and weights grow in step, so index i means the same text in both and in the
        // script's answer.
        QJsonArray texts;
        QList<qint64> weights;
        const NativeDxfParser parser;
        for (const QString &drawing : std::as_const(m_realDrawings)) {
            const ParseResult parse = parser.parseNativeDxf(drawing);
            for (const TextEntity &entity : parse.entities) {
                texts.append(entity.text);
                weights.append(BillingMeterInternals::cadBillingWeight(entity.text));
            }
        }
        // Without a minimum, an empty list of drawings would make the comparison below pass with
        // nothing compared.
        QVERIFY2(texts.size() > 50, qPrintable(QString::number(texts.size())));
        const QString file = m_dir->filePath(QStringLiteral("texts.json"));
        QVERIFY(TestSupport::writeFile(file, QJsonDocument(texts).toJson(QJsonDocument::Compact)));
        const QJsonArray twin =
            QJsonDocument::fromJson(BillingTestSupport::runScript(QStringLiteral("weight_twin.py"), {file})).array();
        // Failed or malformed script output parses to an empty array, so it stops here and never
        // reaches the loop.
        QCOMPARE(twin.size(), weights.size());
        for (qsizetype i = 0; i < weights.size(); ++i)
            QVERIFY2(twin.at(i).toInteger() == weights.at(i), qPrintable(texts.at(i).toString()));
    }

    void layouts_data()
    {
        QTest::addColumn<QString>("file");
        // Keys must be listed in sorted order, because layouts() sorts what it finds before
        // comparing. An empty list goes with the whole-drawing algorithm version, and a row with
        // keys goes with the per-layout one.
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<qint64>("units");
        QTest::addColumn<qint64>("characters");
        QTest::addColumn<QString>("version");
        const QString whole = QStringLiteral("telvo-source-meter-v5");
        const QString perLayout = QStringLiteral("telvo-cad-layout-meter-v1");
        // At 1000 characters a page, 1500 characters give (1500 - 1) / 1000 + 1 = 2 units.
        QTest::newRow("model only") << "model-only.dxf" << QStringList() << 2ll << 1500ll << whole;
        // No characters but two units: each listed layout is billed at least one, even when it is
        // empty. The invisible row shows the same with one layout.
        QTest::newRow("two empty layouts") << "two-layouts.dxf" << QStringList{"tab:layout1", "tab:sheet b"} << 2ll
                                           << 0ll << perLayout;
        // The expected characters are half the letter count, 2100 / 2 = 1050, and (1050 - 1) /
        // 1000 + 1 = 2 units. Billing the raw 2100 would give 3.
        QTest::newRow("2100 letters in a layout") << "one-layout-2100.dxf" << QStringList{"tab:layout1"} << 2ll
                                                  << 1050ll << perLayout;
        QTest::newRow("Han layout name") << "han-layout.dxf" << QStringList{"tab:layout1", "tab:\u5e03\u5c402"} << 2ll
                                         << 8ll << perLayout;
        QTest::newRow("invisible") << "invisible.dxf" << QStringList{"tab:layout1"} << 1ll << 0ll << perLayout;
        QTest::newRow("R12 paper space") << "r12-paper.dxf" << QStringList{"block:*paper_space"} << 1ll << 5ll
                                         << perLayout;
        QTest::newRow("unnamed paper block, reactors") << "paper-block-one.dxf" << QStringList{"tab:alpha"} << 1ll
                                                       << 11ll << perLayout;
    }

    void layouts()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, keys);
        QFETCH(qint64, units);
        QFETCH(qint64, characters);
        QFETCH(QString, version);
        // This parse serves only the key check. The figures further down come from measureFile,
        // which starts again from the path, so both ways into the layout code are covered.
        const ParseResult parse = NativeDxfParser().parseNativeDxf(generated(file));
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        const TelvoApp::CadBillingLayouts layouts = TelvoApp::readCadBillingLayouts(parse);
        QVERIFY2(layouts.error.isEmpty(), qPrintable(layouts.error));
        QStringList found;
        for (const QByteArray &key : layouts.layoutKeys)
            found.append(QString::fromUtf8(key));
        found.sort();
        QCOMPARE(found, keys);

        const BillingUsageMeasurement m =
            BillingUsageMeter::measureFile(generated(file), BillingTestSupport::policy(), ruleOptions());
        QVERIFY2(m.ok, qPrintable(m.errorMessage));
        QCOMPARE(m.billableUnits, units);
        QCOMPARE(m.billableCharacters, characters);
        QCOMPARE(m.algorithmVersion, version);
        // The page size comes from the default test policy and is reported even for drawings
        // billed as a whole.
        QCOMPARE(m.charactersPerPage, 1000);
    }

    void layoutErrors()
    {
        const NativeDxfParser parser;
        ParseResult two = parser.parseNativeDxf(generated(QStringLiteral("paper-block-two.dxf")));
        QVERIFY(two.success);
        // Error texts are compared in full, so rewording one in the meter means changing it here
        // too.
        QCOMPARE(TelvoApp::readCadBillingLayouts(two).error, QStringLiteral("CAD 纸空间块关联了多个布局，未计算费用。"));

        ParseResult shortIndex = parser.parseNativeDxf(generated(QStringLiteral("han-layout.dxf")));
        // The entities stay as they were while the index loses one entry. That mismatch has to
        // surface as an error, not as a layout result that leaves one text out.
        shortIndex.textLocations.removeLast();
        QCOMPARE(TelvoApp::readCadBillingLayouts(shortIndex).error, QStringLiteral("CAD 计费快照的文字索引不完整。"));

        // The snapshot changed after parsing: other size, then same size other bytes.
        const QString copy = m_dir->filePath(QStringLiteral("changed.dxf"));
        // Works on a copy because oracleAndIndexContract later reads the generated han-layout.dxf
        // and needs it unchanged.
        QVERIFY(QFile::copy(generated(QStringLiteral("han-layout.dxf")), copy));
        // The parse must come before the file is rewritten: the test depends on a result that
        // describes the old bytes while the disk holds the new ones.
        const ParseResult parsed = parser.parseNativeDxf(copy);
        QByteArray bytes = TestSupport::readFile(copy);
        const qsizetype at = bytes.indexOf("pump cover");
        // Four bytes replace four, so the file size cannot give the change away and the meter has
        // to notice the different contents.
        bytes.replace(at, 4, "PUMP");
        QVERIFY(TestSupport::writeFile(copy, bytes));
        const BillingUsageMeasurement m = BillingUsageMeter::measureParsedCad(parsed, BillingTestSupport::policy(),
                                                                              ruleOptions());
        QCOMPARE(m.errorCode, QStringLiteral("METER_CAD_LAYOUT_UNAVAILABLE"));
        QCOMPARE(m.errorMessage, QStringLiteral("CAD 计费期间 DXF 快照发生变化，请重试。"));
        // measureParsedCad reports dwg as the input format even though the path here ends in .dxf.
        QCOMPARE(m.inputFormat, QStringLiteral("dwg"));
        QVERIFY(!m.convertedCadSnapshotUsed);
    }

    // ezdxf's owner, block record and layout give every text the same key,
    // and every index entry starts where the pair reader sees an object start.
    void oracleAndIndexContract()
    {
        // Real drawings stay in front, because the last check in the loop tells them apart by
        // index alone. Files starting with paper-block are left out; paper-block-two.dxf would
        // fail the check for an empty layout error, as layoutErrors shows.
        QStringList drawings = m_realDrawings;
        for (const QString &name : QDir(m_generated).entryList({QStringLiteral("*.dxf")}))
            if (!name.startsWith(QLatin1String("paper-block")))
                drawings.append(generated(name));
        const QByteArray lines = BillingTestSupport::runScript(QStringLiteral("layout_oracle.py"), drawings);
        // Trimming first matters: a closing line break would otherwise add an empty row and upset
        // the size check. Row d must belong to drawing d, so the script has to answer in argument
        // order.
        const QList<QByteArray> rows = lines.trimmed().split('\n');
        QCOMPARE(rows.size(), drawings.size());
        const NativeDxfParser parser;
        int compared = 0;
        for (qsizetype d = 0; d < drawings.size(); ++d) {
            const ParseResult parse = parser.parseNativeDxf(drawings.at(d));
            QVERIFY2(parse.success, qPrintable(drawings.at(d)));
            // Offsets are compared against the file that the parse result names as indexed, since
            // they are positions in that file.
            const QSet<qint64> starts = objectStarts(parse.indexedDxfPath);
            for (const DxfTextLocation &location : parse.textLocations)
                QVERIFY2(starts.contains(location.entityStart),
                         qPrintable(QStringLiteral("%1: text %2 starts at %3, which is no object start")
                                        .arg(drawings.at(d), location.id)
                                        .arg(location.entityStart)));
            const TelvoApp::CadBillingLayouts layouts = TelvoApp::readCadBillingLayouts(parse);
            QVERIFY2(layouts.error.isEmpty(), qPrintable(drawings.at(d) + layouts.error));
            const QJsonObject expected = QJsonDocument::fromJson(rows.at(d)).object().value(QLatin1String("keys")).toObject();
            // entityLayoutKeys runs parallel to parse.entities, so one index serves both.
            for (qsizetype i = 0; i < parse.entities.size(); ++i) {
                const QString handle = baseHandle(parse.entities.at(i).id);
                if (!expected.contains(handle))
                    continue; // invisible, or a kind ezdxf keeps elsewhere
                QVERIFY2(QString::fromUtf8(layouts.entityLayoutKeys.at(i)) == expected.value(handle).toString(),
                         qPrintable(QStringLiteral("%1 %2: %3 vs %4")
                                        .arg(drawings.at(d), handle, QString::fromUtf8(layouts.entityLayoutKeys.at(i)),
                                             expected.value(handle).toString())));
                ++compared;
            }
            // No real drawing here has paper-space content: billed as a whole.
            if (d < m_realDrawings.size())
                QVERIFY2(layouts.layoutKeys.isEmpty(), qPrintable(drawings.at(d)));
        }
        // The loop above skips handles the oracle does not know. This minimum keeps a run in which
        // nearly everything was skipped from passing.
        QVERIFY2(compared > 500, qPrintable(QString::number(compared)));
    }

    void textRules()
    {
        const QString file = m_dir->filePath(QStringLiteral("rules.dxf"));
        const QByteArray script =
            "import ezdxf,sys\n"
            "d=ezdxf.new('R2000'); m=d.modelspace()\n"
            "for t in ['12.50', 'pump', '\\u6cf5\\u4f53', '   ', 'M12x1.5 bolt']: m.add_text(t)\n"
            "d.saveas(sys.argv[1])\n";
        QCOMPARE(TestSupport::runPython(QString::fromUtf8(script), {file}).exitCode, 0);
        const auto policy = BillingTestSupport::policy();
        const BillingUsageMeasurement all = BillingUsageMeter::measureFile(file, policy, ruleOptions());
        QVERIFY2(all.ok, qPrintable(all.errorMessage));
        // Chinese text is not billed when the target is Chinese; the resolver
        // is not asked without a target.
        const BillingUsageMeasurement toChinese = BillingUsageMeter::measureFile(file, policy, ruleOptions("zh-CN"));
        QVERIFY(toChinese.ok);
        // Comparing differences avoids fixing the totals of the other texts. Only the
        // two-character Han text drops out: one container, and weight 4 halved to 2 characters.
        QCOMPARE(all.billableContainers - toChinese.billableContainers, 1);
        QCOMPARE(all.billableCharacters - toChinese.billableCharacters, 2);

        BillingUsageOptions missing;
        // No test creates none.json. The threshold is valid, so the rules file is the only thing
        // wrong, and the measurement must fail instead of billing without protection rules.
        missing.protectionRulesPath = m_dir->filePath(QStringLiteral("none.json"));
        const BillingUsageMeasurement noRules = BillingUsageMeter::measureFile(file, policy, missing);
        QCOMPARE(noRules.errorCode, QStringLiteral("METER_CAD_PROTECTION_UNAVAILABLE"));
        QVERIFY(!noRules.errorMessage.isEmpty());
    }

    void dwgThroughConverter()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        const QString cache = m_dir->filePath(QStringLiteral("oda"));
        // qputenv changes the whole process, so both variables are unset at the end of the slot;
        // otherwise later tests would inherit them.
        qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", cache.toUtf8());
        // Points to a path where nothing exists, so the first measurement has to report that no
        // converter is available. The scene must still be Cad in that failure.
        qputenv("ZVK_ODA_FILE_CONVERTER", m_dir->filePath(QStringLiteral("no-converter")).toUtf8());
        const auto policy = BillingTestSupport::policy();
        const BillingUsageMeasurement none =
            BillingUsageMeter::measureFile(fixtures + QStringLiteral("/cad/2000_Leader.dwg"), policy, ruleOptions());
        QCOMPARE(none.errorCode, QStringLiteral("METER_DWG_CONVERTER_UNAVAILABLE"));
        QCOMPARE(none.scene, TelvoCommerce::BillingScene::Cad);

        if (!QFileInfo::exists(TestSupport::sourceDir() + QStringLiteral("/tools/odafc-standin/node_modules")))
            QFAIL("tools/odafc-standin/node_modules is missing: run scripts/install-deps");
        // The variable changes between two measurements in one process. The meter therefore has to
        // look the converter up again on a later call; remembering the first failure would break
        // the loop below.
        qputenv("ZVK_ODA_FILE_CONVERTER", standIn().toUtf8());
        for (const char *name : {"2000_Leader", "r11_entities-2d"}) {
            const QString stem = fixtures + QStringLiteral("/cad/") + QLatin1String(name);
            const BillingUsageMeasurement dwg =
                BillingUsageMeter::measureFile(stem + QStringLiteral(".dwg"), policy, ruleOptions());
            const BillingUsageMeasurement dxf =
                BillingUsageMeter::measureFile(stem + QStringLiteral(".dxf"), policy, ruleOptions());
            QVERIFY2(dwg.ok, qPrintable(dwg.errorMessage));
            QVERIFY(dwg.convertedCadSnapshotUsed);
            QVERIFY(!dxf.convertedCadSnapshotUsed);
            // Each drawing exists as DWG and as DXF, and the two results are compared with each
            // other instead of with fixed numbers. Conversion must not change what is billed.
            QCOMPARE(dwg.billableUnits, dxf.billableUnits);
            QCOMPARE(dwg.billableCharacters, dxf.billableCharacters);
            QCOMPARE(dwg.billableContainers, dxf.billableContainers);
            QCOMPARE(dwg.inputFormat, QStringLiteral("dwg"));
        }
        // Conversion leftovers count as a failure, hidden ones included, at any depth below the
        // cache folder.
        QDirIterator left(cache, {QStringLiteral("zvk-billing-dwg-*")}, QDir::AllEntries | QDir::Hidden,
                          QDirIterator::Subdirectories);
        // next() may be called only while hasNext() is true, hence the second test inside the
        // message.
        QVERIFY2(!left.hasNext(), qPrintable(left.hasNext() ? left.next() : QString()));

        // A snapshot the converter made, measured directly.
        const BillingUsageMeasurement missing =
            BillingUsageMeter::measureConvertedCadSnapshot(m_dir->filePath(QStringLiteral("gone.dxf")), policy);
        QCOMPARE(missing.errorCode, QStringLiteral("METER_CAD_SNAPSHOT_UNAVAILABLE"));
        QCOMPARE(missing.inputFormat, QStringLiteral("dwg"));
        qunsetenv("ZVK_ODA_FILE_CONVERTER");
        qunsetenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH");
    }
};

// The class is visible only in this file, so callers get it as a QObject, whose virtual destructor
// lets the pointer delete it properly. Q_OBJECT in a .cpp file is also why the .moc file is
// included at the end.
std::unique_ptr<QObject> makeCadMeterTest()
{
    return std::make_unique<CadMeterTest>();
}

#include "tst_CadMeter.moc"
