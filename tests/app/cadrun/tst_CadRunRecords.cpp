// The CAD run's pieces that need no window: the checkpoint fingerprint and
// payload, the rough estimate, recovered usage, the budget guard and the held
// work folder of deferred DWG output.
#include "CadRunTests.h"

#include "app/cadrun/CadRunRecords.h"
#include "cad/dwg/OdaCacheStorage.h"
#include "cad/dxf/CadContrastLayoutEngine.h"
#include "support/ScriptedTranslator.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Lower-case hex, two characters per byte, so the 32 bytes of a SHA-256 digest become the 64
// characters the fingerprint test expects.
QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Baseline for the fingerprint and payload tests. Only the two languages are set here; the rest
// keeps what CadRunSettings starts with. The expected JSON below spells those out (1800 chunk
// characters, threshold 0.6, font scale 100, write mode "replace"), so changing a default there
// means changing the rows too.
CadRunSettings defaults()
{
    CadRunSettings settings;
    settings.sourceLanguage = QStringLiteral("auto");
    settings.targetLanguage = QStringLiteral("zh-CN");
    return settings;
}

// Runs the converter's start-up maintenance in a second process of this program.
bool runMaintenanceElsewhere()
{
    // The same executable is started again with the maintenance switch, so the clean-up meets a
    // folder held by a different process, as it would with two running instances. A crash counts
    // as failure even if the exit code reads 0.
    const TestSupport::ProcessResult result = TestSupport::run(
        QCoreApplication::applicationFilePath(), {QString::fromLatin1(kOdaMaintenanceSwitch)}, {}, 60000);
    return result.exitCode == 0 && !result.crashed;
}

} // namespace

// Qt Test calls each private slot as a test; a slot ending in _data first fills the table that the
// slot of the same name then reads row by row. Most tests build their own settings and compare
// pure results. The deferred folder test is the exception: it changes an environment variable of
// the whole process and touches the disk.
class CadRunRecordsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fingerprintIsTheHashOfSortedCompactJson_data()
    {
        QTest::addColumn<QString>("outputFormat");
        QTest::addColumn<bool>("translateNames");
        QTest::addColumn<int>("members");
        QTest::addColumn<QByteArray>("json");
        // The four members that every variant shares, in sorted order. "cadOutputFormat" sorts
        // before them and "schema" after them, which is why the rows can wrap this block
        // unchanged. The layout version is read from the engine, so a new layout version alters
        // the expected text, and with it the hash, without editing the rows.
        const QByteArray common = "\"chunkCharacters\":1800,\"confidenceThreshold\":0.6,\"drawingFontScale\":100,"
                                  "\"layoutProfile\":\""
            + CadContrastLayoutEngine::semanticVersion().toUtf8() + "\",";
        // With dxf output and names kept, neither the format nor the name switch is recorded: four
        // common members plus schema, two languages and write mode make 8. Either departure from
        // this case moves to schema 3, which records both extra members and so has 10.
        QTest::newRow("dxf, names kept: schema 2")
            << "dxf" << false << 8
            << "{" + common + "\"schema\":2,\"sourceLanguage\":\"auto\",\"targetLanguage\":\"zh-CN\",\"writeMode\":\"replace\"}";
        QTest::newRow("dwg: schema 3")
            << "dwg" << false << 10
            << "{\"cadOutputFormat\":\"dwg\"," + common
                   + "\"schema\":3,\"sourceLanguage\":\"auto\",\"targetLanguage\":\"zh-CN\",\"translateFileNames\":false,"
                     "\"writeMode\":\"replace\"}";
        QTest::newRow("dxf, names translated: schema 3")
            << "dxf" << true << 10
            << "{\"cadOutputFormat\":\"dxf\"," + common
                   + "\"schema\":3,\"sourceLanguage\":\"auto\",\"targetLanguage\":\"zh-CN\",\"translateFileNames\":true,"
                     "\"writeMode\":\"replace\"}";
        // The format is compared case-sensitively and recorded as given. "DXF" therefore takes
        // schema 3 and gets another fingerprint than "dxf", although both spell the same format.
        QTest::newRow("upper-case DXF is not dxf")
            << "DXF" << false << 10
            << "{\"cadOutputFormat\":\"DXF\"," + common
                   + "\"schema\":3,\"sourceLanguage\":\"auto\",\"targetLanguage\":\"zh-CN\",\"translateFileNames\":false,"
                     "\"writeMode\":\"replace\"}";
    }

    void fingerprintIsTheHashOfSortedCompactJson()
    {
        QFETCH(QString, outputFormat);
        QFETCH(bool, translateNames);
        QFETCH(int, members);
        QFETCH(QByteArray, json);
        CadRunSettings settings = defaults();
        settings.outputFormat = outputFormat;
        settings.translateFileNames = translateNames;
        // The comparison is byte for byte, because the hash covers these exact bytes: a space,
        // another key order or another number format would change the fingerprint.
        QCOMPARE(CadRunRecords::configFingerprintJson(settings), json);
        // Parsing the expected text guards the table itself: broken JSON would give 0 members, and
        // a key written twice would be counted once.
        QCOMPARE(QJsonDocument::fromJson(json).object().size(), members);
        const QString fingerprint = CadRunRecords::configFingerprint(settings);
        QCOMPARE(fingerprint, sha256Hex(json));
        QCOMPARE(fingerprint.size(), 64);
    }

    void fingerprintFollowsEveryRecordedSetting()
    {
        const QString base = CadRunRecords::configFingerprint(defaults());
        // Equal settings must give an equal fingerprint, otherwise the inequality checks below
        // would pass for any unstable value.
        QCOMPARE(CadRunRecords::configFingerprint(defaults()), base);
        CadRunSettings changed = defaults();
        changed.sourceLanguage = QStringLiteral("en");
        QVERIFY(CadRunRecords::configFingerprint(changed) != base);
        // Each case starts again from the defaults, so a difference can come only from the one
        // setting changed.
        changed = defaults();
        changed.drawingFontScale = 90;
        QVERIFY(CadRunRecords::configFingerprint(changed) != base);
        changed = defaults();
        changed.confidenceThreshold = 0.75;
        // The JSON is checked here instead of the hash, so the test also sees how the threshold is
        // written. 0.75 has an exact binary form, and the trailing comma rules out extra digits.
        QVERIFY(CadRunRecords::configFingerprintJson(changed).contains("\"confidenceThreshold\":0.75,"));
    }

    // The recovery payload has its own schema number and a fixed set of seven members. Unlike the
    // fingerprint, it names the output format and the name switch under their plain setting names
    // and leaves out chunk size, threshold and layout version. Every control except the target
    // language is moved off the baseline, so a value taken from the wrong place would show.
    void payloadIsCompactJsonOfTheControls()
    {
        CadRunSettings settings = defaults();
        settings.sourceLanguage = QStringLiteral("en");
        settings.writeMode = QStringLiteral("append");
        settings.outputFormat = QStringLiteral("dwg");
        settings.drawingFontScale = 80;
        settings.translateFileNames = true;
        QCOMPARE(CadRunRecords::recoveryPayload(settings),
                 QStringLiteral("{\"drawingFontScale\":80,\"outputFormat\":\"dwg\",\"schema\":1,\"sourceLanguage\":\"en\","
                                "\"targetLanguage\":\"zh-CN\",\"translateFileNames\":true,\"writeMode\":\"append\"}"));
    }

    void roughEstimate_data()
    {
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<qint64>("points");
        QTest::addColumn<qint64>("chars");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("low");
        QTest::addColumn<qint64>("high");
        const qint64 mib = 1048576;
        // The expected values fit one page per 200 × chars bytes for the low guess and per 20 ×
        // chars for the high one, rounded up over the total. Here 3145728 / 400000 gives 8 pages
        // and 3145728 / 40000 gives 79, times 10 points: 80 and 790. Rounding each file on its own
        // would give 9 pages and 90 points.
        QTest::newRow("three files of 1 MiB") << QList<qint64>{mib, mib, mib} << qint64(10) << qint64(2000)
                                              << 3 * mib << qint64(80) << qint64(790);
        // Tiny files: one page each at least, and the high guess never below the low one.
        QTest::newRow("tiny files count one page each")
            << QList<qint64>{10, 150, 19} << qint64(7) << qint64(2000) << qint64(179) << qint64(21) << qint64(21);
        // The negative size adds nothing to the bytes, yet its file is still counted: 400000 bytes
        // at 1000 characters give 2 and 20, and the file count stays 2.
        QTest::newRow("a negative size counts as 0")
            << QList<qint64>{-500, 400000} << qint64(1) << qint64(1000) << qint64(400000) << qint64(2) << qint64(20);
        // The sum of the sizes already passes the qint64 maximum by 5, and the points per page
        // would overflow once more. Both steps must stop at the maximum instead of wrapping to a
        // negative amount.
        QTest::newRow("points saturate") << QList<qint64>{std::numeric_limits<qint64>::max(), 5} << qint64(1000000)
                                         << qint64(1) << std::numeric_limits<qint64>::max()
                                         << std::numeric_limits<qint64>::max() << std::numeric_limits<qint64>::max();
    }

    void roughEstimate()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(qint64, points);
        QFETCH(qint64, chars);
        QFETCH(qint64, bytes);
        QFETCH(qint64, low);
        QFETCH(qint64, high);
        const CadRoughEstimate estimate = CadRunRecords::roughEstimate(sizes, points, chars);
        QCOMPARE(estimate.files, int(sizes.size()));
        QCOMPARE(estimate.bytes, bytes);
        QCOMPARE(estimate.lowPoints, low);
        QCOMPARE(estimate.highPoints, high);
    }

    void recoveredUsage_data()
    {
        QTest::addColumn<int>("workState");
        QTest::addColumn<int>("billingState");
        QTest::addColumn<qint64>("units");
        QTest::addColumn<QString>("operationId");
        QTest::addColumn<bool>("recoverable");
        // The one recoverable row: work state 3, billing state 1, units above zero and an
        // operation id. Every row after it changes exactly one of these, so each condition is
        // shown to be needed by itself.
        QTest::newRow("committed, billing pending") << 3 << 1 << qint64(2) << "op-1" << true;
        QTest::newRow("no units") << 3 << 1 << qint64(0) << "op-1" << false;
        QTest::newRow("no operation id") << 3 << 1 << qint64(2) << "" << false;
        QTest::newRow("already settled") << 3 << 2 << qint64(2) << "op-1" << false;
        QTest::newRow("billing none") << 3 << 0 << qint64(2) << "op-1" << false;
        QTest::newRow("not committed") << 2 << 1 << qint64(2) << "op-1" << false;
    }

    void recoveredUsage()
    {
        QFETCH(int, workState);
        QFETCH(int, billingState);
        QFETCH(qint64, units);
        QFETCH(QString, operationId);
        QFETCH(bool, recoverable);
        BatchCheckpointFile file;
        file.fileId = QStringLiteral("f7");
        // The table holds plain integers that are cast to the enums, so renumbering either enum
        // shifts the meaning of the rows.
        file.workState = BatchWorkState(workState);
        file.billingState = BatchBillingState(billingState);
        file.billingUnits = units;
        file.operationId = operationId;
        QCOMPARE(CadRunRecords::hasRecoverableUsage(file), recoverable);
        // The key depends on the file id alone, so recovering the same file again yields the same
        // settlement key.
        QCOMPARE(CadRunRecords::recoveredSettlementKey(file.fileId), QStringLiteral("cad-checkpoint-f7"));
        const QVariantMap group{{QStringLiteral("id"), QStringLiteral("b1")}};
        // The descriptor is built for the unrecoverable rows as well: recoveredUsage copies the
        // fields without judging them. Callers have to ask hasRecoverableUsage first.
        const TelvoCommerce::UsageDescriptor usage = CadRunRecords::recoveredUsage(file, group);
        QCOMPARE(usage.operationId, operationId);
        QCOMPARE(usage.units, units);
        QCOMPARE(usage.scene, TelvoCommerce::BillingScene::Cad);
        QVERIFY(usage.customScene.isEmpty());
        QCOMPARE(usage.metadata.value(QStringLiteral("billingGroup")).toMap(), group);
        // An empty group leaves the metadata wholly empty, rather than holding a "billingGroup"
        // entry with nothing in it.
        QVERIFY(CadRunRecords::recoveredUsage(file, {}).metadata.isEmpty());
    }

    void userFailureReason_data()
    {
        QTest::addColumn<int>("kind"); // a CadFailureKind
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("reason");
        const QString unreadable = QStringLiteral("图纸无法读取或转换：文件可能已损坏，或其版本不受支持。");
        const QString general = QStringLiteral("图纸翻译未完成，请稍后重试；如仍失败，请联系技术支持。");
        const QString unwritable = QStringLiteral("输出位置只读或没有写入权限，未能保存翻译结果。请选择其他输出位置。");
        QTest::newRow("both readers failed")
            << int(CadFailureKind::Conversion)
            << QStringLiteral("ODA normalization failed: exit 1 Native DXF fallback failed: bad group code") << unreadable;
        QTest::newRow("read-only output") << int(CadFailureKind::OutputUnwritable)
                                          << QStringLiteral("Could not write /mnt/out/a.dxf: Read-only file system")
                                          << unwritable;
        // The path contains "dwg", a word that could pass for a conversion problem. The kind still
        // decides, so the user is told about the output location.
        QTest::newRow("missing folder named dwg") << int(CadFailureKind::OutputUnwritable)
                                                  << QStringLiteral("Output directory does not exist: /out/dwg")
                                                  << unwritable;
        QTest::newRow("full disk") << int(CadFailureKind::DiskFull)
                                   << QStringLiteral("Not enough free disk space for the translated DXF output.")
                                   << QStringLiteral("磁盘空间不足，未能保存翻译结果。");
        QTest::newRow("source gone") << int(CadFailureKind::SourceMissing) << QStringLiteral("Input file does not exist: /a.dxf")
                                     << QStringLiteral("源文件不存在或已被移动。");
        QTest::newRow("cancelled") << int(CadFailureKind::Cancelled) << QStringLiteral("Writing cancelled.")
                                   << QStringLiteral("翻译已取消。");
        QTest::newRow("converter missing") << int(CadFailureKind::ConverterMissing)
                                           << QStringLiteral("DWG parsing requires ODA File Converter.")
                                           << QStringLiteral("未找到 ODA File Converter，无法读取 DWG。请在“设置”中自动查找或选择 ODA 程序文件。");
        // A task error that is already Chinese is shown as it is, with the surrounding blanks
        // trimmed. The English error of the next row has the same kind but is replaced by the
        // general sentence.
        QTest::newRow("already Chinese") << int(CadFailureKind::Task) << QStringLiteral(" 任务调度器拒绝提交 ")
                                         << QStringLiteral("任务调度器拒绝提交");
        QTest::newRow("task") << int(CadFailureKind::Task) << QStringLiteral("AI retry budget exhausted") << general;
        // Words of an unnamed failure decide nothing.
        QTest::newRow("unclassified naming the converter")
            << int(CadFailureKind::Unclassified) << QStringLiteral("ODA File Converter is not installed; disk full")
            << general;
    }

    // The cause a user reads for a failed drawing is Chinese whatever the
    // pipeline said.
    void userFailureReason()
    {
        QFETCH(int, kind);
        QFETCH(QString, error);
        QFETCH(QString, reason);
        QCOMPARE(CadRunRecords::userFailureReason(CadFailureKind(kind), error), reason);
    }

    void preflightFailure_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("customerCode");
        QTest::addColumn<QString>("reason");
        QTest::newRow("legacy code page") << "METER_DXF_PARSE_FAILED"
                                          << "Unsupported legacy DXF code page 'UNDEFINED'." << "图纸读取" << "CAD-P101"
                                          // the reason follows the failure's kind, not its words
                                          << "图纸无法读取或转换：文件可能已损坏，或其版本不受支持。";
        QTest::newRow("both readers failed")
            << "METER_DXF_PARSE_FAILED" << "ODA normalization failed: exit 1 Native DXF fallback failed: bad group code"
            << "图纸读取" << "CAD-P101" << "图纸无法读取或转换：文件可能已损坏，或其版本不受支持。";
        QTest::newRow("dwg not converted") << "METER_DWG_CONVERSION_FAILED" << "ODA conversion produced no DXF."
                                           << "图纸转换" << "CAD-C101"
                                           << "图纸无法读取或转换：文件可能已损坏，或其版本不受支持。";
        // The billing row keeps its own Chinese text, trimmed, and gets a CAD-B code. It is the
        // one row where the drawing does not count as unread.
        QTest::newRow("billing service") << "BILLING_POLICY_UNAVAILABLE" << " 计费策略不可用 " << "计费核算"
                                         << "CAD-B101" << "计费策略不可用";
    }

    // A drawing that cannot be read fails while it is measured for billing;
    // it is filed under reading, with a Chinese reason.
    void preflightFailure()
    {
        QFETCH(QString, code);
        QFETCH(QString, error);
        const CadRunRecords::PreflightFailure failure = CadRunRecords::preflightFailure(code, error);
        // QTEST fetches the expected value from the named column itself, which is why three
        // columns have no QFETCH above. The input column is already called "code", so the expected
        // one is "customerCode".
        QTEST(failure.stage, "stage");
        QTEST(failure.code, "customerCode");
        QTEST(failure.reason, "reason");
        // The unread flag is tied to the code family: true for the CAD-P and CAD-C rows, false for
        // CAD-B.
        QCOMPARE(failure.unread, !failure.code.startsWith(QLatin1String("CAD-B")));
    }

    // The guard acts in its destructor, so each case has its own block and the events are read
    // after all blocks have closed. The translator is declared first because the guards point to
    // it and must be gone before it is.
    void budgetGuardClosesOnlyWhileArmed()
    {
        ScriptedTranslator translator;
        {
            // Without a third argument the guard starts armed, so leaving the block finishes the
            // budget of task-a.
            CadPreflightBudgetGuard guard(&translator, QStringLiteral("task-a"));
        }
        {
            CadPreflightBudgetGuard guard(&translator, QStringLiteral("task-b"));
            guard.disarm();
        }
        {
            // Started disarmed and armed later: this guard must finish its budget just like one
            // armed from the beginning.
            CadPreflightBudgetGuard guard(&translator, QStringLiteral("task-c"), false);
            guard.arm();
        }
        {
            // A guard with no translator, or with an empty task id, must do nothing on
            // destruction: no crash for the first and no event with an empty id for the second.
            CadPreflightBudgetGuard guard(nullptr, QStringLiteral("task-d"));
            CadPreflightBudgetGuard blank(&translator, QString());
        }
        // The whole list is compared, so an extra event, a repeated finish or a wrong order fails
        // as well.
        QCOMPARE(translator.budgetEvents(), (QStringList{QStringLiteral("finish:task-a"), QStringLiteral("finish:task-c")}));
    }

    void deferredWorkFolderOutlivesAnotherInstancesMaintenance()
    {
        const auto base = TestSupport::makeTempDir();
        // This must be set before any storage object or deferred folder is asked for, since it
        // moves the converter's default base into the temporary folder. The next check confirms
        // that it took effect before anything is created or removed there.
        qputenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH", base->path().toUtf8());
        const QString work = OdaCacheStorage(QString(), 0).workPath();
        // Both sides are cleaned so that differing separators or redundant path parts do not count
        // as a difference.
        QCOMPARE(QDir::cleanPath(work), QDir::cleanPath(base->path() + QStringLiteral("/work")));

        CadDeferredWorkFolder folder = CadRunRecords::openDeferredWorkFolder(QStringLiteral("batch-1"));
        QVERIFY(folder.isValid());
        QCOMPARE(folder.path, QDir(work).filePath(QStringLiteral("zvk-oda-deferred-batch-1")));
        QVERIFY(QFileInfo(folder.path).isDir());
        // A file inside the folder lets the later check show that the contents survived as well,
        // not just an emptied directory.
        QVERIFY(TestSupport::writeFile(folder.path + QStringLiteral("/task-1.dxf"), "0\nEOF\n"));
        // A second hold of the same run's folder is refused while the first lives.
        QVERIFY(!CadRunRecords::openDeferredWorkFolder(QStringLiteral("batch-1")).isValid());

        // A leftover of an ended run beside it, which the maintenance must take,
        // shows that it really ran on this work folder.
        const QString leftover = QDir(work).filePath(QStringLiteral("zvk-oda-deferred-ended"));
        // This folder is made directly, without a hold, and has the same name prefix as the held
        // one. The hold is thus the difference that decides which of the two the maintenance
        // removes.
        QVERIFY(QDir().mkpath(leftover));
        QVERIFY(runMaintenanceElsewhere());
        QVERIFY(!QFileInfo::exists(leftover));
        QVERIFY(QFileInfo::exists(folder.path + QStringLiteral("/task-1.dxf")));

        // Dropping the hold does not clear folder.path, so the path can still be checked below.
        // The second maintenance run then has to remove the folder together with its file.
        folder.hold.reset();
        QVERIFY(runMaintenanceElsewhere());
        QVERIFY(!QFileInfo::exists(folder.path));

        // An empty run id still gives a usable folder: the name is the usual prefix followed by a
        // 36-character suffix, rather than the bare prefix, which every run without an id would
        // share.
        const CadDeferredWorkFolder fresh = CadRunRecords::openDeferredWorkFolder(QString());
        QVERIFY(fresh.isValid());
        QVERIFY(QFileInfo(fresh.path).fileName().startsWith(QStringLiteral("zvk-oda-deferred-")));
        QCOMPARE(QFileInfo(fresh.path).fileName().size(), int(qstrlen("zvk-oda-deferred-")) + 36);
        // The variable belongs to the whole process, so it is removed to keep later tests off this
        // temporary base.
        qunsetenv("ZVK_TEST_ODA_DEFAULT_BASE_PATH");
    }
};

// Handing the test out as a QObject keeps the class private to this source file. The caller owns
// it and may delete it through the base pointer, since QObject has a virtual destructor.
std::unique_ptr<QObject> makeCadRunRecordsTest()
{
    return std::make_unique<CadRunRecordsTest>();
}

#include "tst_CadRunRecords.moc"
