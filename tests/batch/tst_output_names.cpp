// Output names: tags, file names, default folders, earlier outputs, currency.

#include "BatchTests.h"

#include "batch/OutputNamePolicy.h"
#include "support/TestSupport.h"

#include <QTest>

namespace {

// Checks the naming rules of OutputNamePolicy: which tag a language gets, how tags form file and
// folder names, which names count as earlier translations, and when an output is still current.
// Most tests pass paths as mere text, so the files need not exist; only outputCurrency writes real
// files, because it depends on size and modification time. The recognition of outputs is tested
// twice, by the name alone and beside the other drawings of a folder, and the two differ on
// purpose for names such as en.dxf.
class OutputNamesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void languageAbbreviation_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("tag");
        QTest::newRow("zh-CN") << "zh-CN" << "cn";
        // Region and script are ignored for Chinese: every variant gets the same tag, so outputs
        // for zh-CN and zh-TW would have equal names.
        QTest::newRow("zh_TW") << "zh_TW" << "cn";
        QTest::newRow("zh-Hant") << "zh-Hant" << "cn";
        // Surrounding blanks and case are ignored, and some languages are also known by their
        // English name.
        QTest::newRow("Chinese") << " Chinese " << "cn";
        QTest::newRow("en-US") << "en-US" << "en";
        QTest::newRow("English") << "English" << "en";
        QTest::newRow("russian") << "russian" << "ru";
        QTest::newRow("pt-BR") << "pt-BR" << "pt";
        // A three-letter code is used as it stands.
        QTest::newRow("fil") << "fil" << "fil";
        QTest::newRow("auto") << "AUTO" << "auto";
        QTest::newRow("empty") << "" << "translated";
        // A word that is neither a known name nor shaped like a code falls back to "translated",
        // as do empty text and digits.
        QTest::newRow("Deutsch") << "Deutsch" << "translated";
        QTest::newRow("digits") << "12" << "translated";
    }

    void languageAbbreviation()
    {
        QFETCH(QString, code);
        QFETCH(QString, tag);
        QCOMPARE(OutputNamePolicy::languageAbbreviation(code), tag);
    }

    void fileNamesAndFolders()
    {
        const QFileInfo plan(QStringLiteral("/in/plan.dxf"));
        const QString auto_ = QStringLiteral("auto");
        const QString zh = QStringLiteral("zh-CN");
        // The order alone decides which tags appear: TargetOnly drops the source, and the other
        // two write both in the order their names give.
        QCOMPARE(OutputNamePolicy::translatedFileName(plan, auto_, zh, OutputLanguageOrder::TargetOnly), QStringLiteral("plan_cn.dxf"));
        QCOMPARE(OutputNamePolicy::translatedFileName(plan, auto_, zh, OutputLanguageOrder::SourceThenTarget), QStringLiteral("plan_auto_cn.dxf"));
        QCOMPARE(OutputNamePolicy::translatedFileName(plan, auto_, zh, OutputLanguageOrder::TargetThenSource), QStringLiteral("plan_cn_auto.dxf"));
        QCOMPARE(OutputNamePolicy::translatedFileName(plan, auto_, zh, OutputLanguageOrder::TargetOnly, QStringLiteral("dwg")), QStringLiteral("plan_cn.dwg"));
        // In this shorter call the language after the file is the target. A blank third argument
        // changes nothing, and the input's extension is kept.
        QCOMPARE(OutputNamePolicy::translatedFileName(plan, zh, QStringLiteral("  ")), QStringLiteral("plan_cn.dxf"));
        // Only the last extension is split off, so the tag goes behind "a.b". Without an
        // extension, as in the next case, no dot is added.
        QCOMPARE(OutputNamePolicy::translatedFileName(QFileInfo(QStringLiteral("/in/a.b.dxf")), QStringLiteral("ja")), QStringLiteral("a.b_ja.dxf"));
        QCOMPARE(OutputNamePolicy::translatedFileName(QFileInfo(QStringLiteral("/in/README")), QStringLiteral("ja")), QStringLiteral("README_ja"));

        // The result is a sibling of the input folder. The trailing slash has to go first, or the
        // tag would form a folder inside it.
        QCOMPARE(OutputNamePolicy::defaultOutputDirectory(QStringLiteral("/projects/site/drawings/"), QStringLiteral("ja")),
                 QStringLiteral("/projects/site/drawings_ja"));
        QCOMPARE(OutputNamePolicy::defaultOutputDirectory(QStringLiteral("/projects/site/drawings"), QStringLiteral("en"), zh,
                                                          OutputLanguageOrder::SourceThenTarget),
                 QStringLiteral("/projects/site/drawings_en_cn"));
        // The path is cleaned before the tag is added: "./x/.." disappears, which leaves /p/v1.2.
        // The dot in v1.2 belongs to the folder's name and is not taken for an extension.
        QCOMPARE(OutputNamePolicy::defaultOutputDirectory(QStringLiteral("/p/v1.2/./x/.."), zh), QStringLiteral("/p/v1.2_cn"));
        // The root has no name to extend and no parent, so a fixed name is used directly below it.
        QCOMPARE(OutputNamePolicy::defaultOutputDirectory(QStringLiteral("/"), zh), QStringLiteral("/translated_cn"));
        // A number outside the known modes is not an error but falls back to TargetOnly.
        QCOMPARE(OutputNamePolicy::orderFromMode(7), OutputLanguageOrder::TargetOnly);
        QCOMPARE(OutputNamePolicy::orderFromMode(2), OutputLanguageOrder::TargetThenSource);
    }

    // The name alone, as the document batch planner asks.
    void outputNameAlone_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("output");
        QTest::newRow("plan_cn") << "plan_cn.dxf" << true;
        QTest::newRow("plan_en_cn") << "plan_en_cn.dxf" << true;
        QTest::newRow("plan_translated") << "plan_translated.dxf" << true;
        QTest::newRow("PLAN_TRANSLATED") << "PLAN_TRANSLATED.dwg" << true;
        QTest::newRow("plan_CN") << "plan_CN.dxf" << true;
        // By the name alone, a bare tag counts as an output. Beside its folder's drawings, the
        // same form is refused in outputNameInItsFolder.
        QTest::newRow("cn") << "cn.dxf" << true;
        QTest::newRow("en") << "en.dxf" << true;
        QTest::newRow("plan_v2") << "plan_v2.dxf" << false;
        QTest::newRow("plan") << "plan.dxf" << false;
    }

    void outputNameAlone()
    {
        QFETCH(QString, name);
        QFETCH(bool, output);
        QCOMPARE(OutputNamePolicy::isTranslationOutputName(QFileInfo(QStringLiteral("/in/") + name)), output);
    }

    // Beside the other drawings of its folder: only names the policy gives
    // one of them count, in any mode and language.
    void outputNameInItsFolder_data()
    {
        QTest::addColumn<QStringList>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("output");
        const QStringList plan = {QStringLiteral("plan.dxf")};
        QTest::newRow("target only") << plan << "plan_cn.dxf" << true;
        QTest::newRow("source then target") << plan << "plan_auto_cn.dxf" << true;
        QTest::newRow("target then source") << plan << "plan_cn_en.dxf" << true;
        // The extension may differ from the source drawing's, since a DXF can be written out as
        // DWG.
        QTest::newRow("other language, dwg") << plan << "plan_ja.dwg" << true;
        QTest::newRow("tag in upper case") << plan << "plan_CN.dxf" << true;
        QTest::newRow("unknown language") << plan << "plan_translated.dxf" << true;
        QTest::newRow("numbered collision") << plan << "plan_cn_2.dxf" << true;
        // The policy writes two tags at most, so a third means that the name was not made from
        // plan.dxf.
        QTest::newRow("three tags") << plan << "plan_en_de_cn.dxf" << false;
        QTest::newRow("no drawing of that stem") << plan << "floor_pl.dxf" << false;
        QTest::newRow("real drawing ending in de") << QStringList{QStringLiteral("valve.dxf")} << "valve_de_v2.dxf" << false;
        // Nothing called valve exists beside it, so the ending is taken as part of a real
        // drawing's name.
        QTest::newRow("ends in de, alone") << QStringList() << "valve_de.dxf" << false;
        QTest::newRow("bare tag") << plan << "en.dxf" << false;
        QTest::newRow("the drawing itself") << plan << "plan.dxf" << false;
        // The dwg part is accepted because a.DWG is in the folder. The next row has only a.dxf,
        // from which a_dwg_cn.dxf cannot come.
        QTest::newRow("collision form") << QStringList{QStringLiteral("a.dxf"), QStringLiteral("a.DWG")} << "a_dwg_cn.dxf" << true;
        QTest::newRow("collision form of a missing suffix") << QStringList{QStringLiteral("a.dxf")} << "a_dwg_cn.dxf" << false;
        // The stem has underscores of its own, so splitting at the first one would not find it;
        // the rest after the whole stem is what must be tags.
        QTest::newRow("stem with underscores") << QStringList{QStringLiteral("site_plan_v2.dxf")} << "site_plan_v2_en_cn.dxf" << true;
        // A collision number counts only behind a tag, and in the next row only without a leading
        // zero, which is how the planner writes it.
        QTest::newRow("number without tag") << plan << "plan_2.dxf" << false;
        QTest::newRow("zero-led number") << plan << "plan_cn_02.dxf" << false;
    }

    void outputNameInItsFolder()
    {
        QFETCH(QStringList, folder);
        QFETCH(QString, name);
        QFETCH(bool, output);
        // The list includes the name being tested, as a folder scan would give it. A drawing must
        // not count as its own source.
        folder.append(name);
        QCOMPARE(OutputNamePolicy::isTranslationOutputName(QFileInfo(QStringLiteral("/in/") + name),
                                                           FolderDrawingNames(folder)),
                 output);
    }

    void outputCurrency()
    {
        auto dir = TestSupport::makeTempDir();
        const QString source = dir->filePath(QStringLiteral("a.dxf"));
        const QString output = dir->filePath(QStringLiteral("a_cn.dxf"));
        // A fixed time in the past lets the steps below set the files before, at or after it
        // without depending on how fast they run.
        const QDateTime time = QDateTime::currentDateTimeUtc().addSecs(-100);
        QVERIFY(BatchTestFiles::put(source, "x", time));
        QVERIFY(!OutputNamePolicy::isOutputUpToDate(QFileInfo(source), QFileInfo(output)));
        // The output is 10 seconds newer but empty, so it still does not count as done.
        QVERIFY(BatchTestFiles::put(output, "", time.addSecs(10)));
        QVERIFY(!OutputNamePolicy::isOutputUpToDate(QFileInfo(source), QFileInfo(output)));
        // Equal times count as current; one second less, as set below, makes the output stale.
        QVERIFY(BatchTestFiles::put(output, "y", time));
        QVERIFY(OutputNamePolicy::isOutputUpToDate(QFileInfo(source), QFileInfo(output)));
        QVERIFY(BatchTestFiles::setModified(output, time.addSecs(-1)));
        QVERIFY(!OutputNamePolicy::isOutputUpToDate(QFileInfo(source), QFileInfo(output)));
        QVERIFY(!OutputNamePolicy::isOutputUpToDate(QFileInfo(dir->path()), QFileInfo(output)));
    }
};

} // namespace

// Gives callers the class from the unnamed namespace as a QObject that they own.
std::unique_ptr<QObject> makeOutputNamesTest()
{
    return std::make_unique<OutputNamesTest>();
}

#include "tst_output_names.moc"
