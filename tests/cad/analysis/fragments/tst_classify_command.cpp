/*
 * Runs the built cadtool as a child process and checks what its classify command prints, one JSON
 * object per text. The output of dump on the same file serves as the reference for entities, order
 * and error text. A drawing generated during the test adds exact expectations for groups and
 * roles. Runs made through cadtoolRun share one cache folder, which initTestCase must create
 * first.
 */
#include "FragmentTestHelpers.h"

#include "cad/analysis/CadFragmentContextDetector_p.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString cadtool()
{
    return TestSupport::binDir() + QStringLiteral("/cadtool");
}

class ClassifyCommandTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_cache; // converter snapshots, shared by the rows

    // DWG needs the converter stand-in; DXF is read natively, which keeps
    // the rows quick (with a converter present, DXF is normalised through it).
    TestSupport::ProcessResult cadtoolRun(const QStringList &args)
    {
        // Points the tool at a private cache, so the user's own is left alone and classify and
        // dump can share a converted drawing. The path must be the last argument, since its ending
        // selects the converter setting; the match is case-sensitive.
        QStringList env = { QStringLiteral("XDG_CACHE_HOME=") + m_cache->path() };
        if (args.last().endsWith(QLatin1String(".dwg")))
            env.append(QStringLiteral("ZVK_ODA_FILE_CONVERTER=") + TestSupport::sourceDir()
                + QStringLiteral("/tools/odafc-standin/odafc-standin"));
        else
            env.append(QStringLiteral("ZVK_ODA_FILE_CONVERTER")); // removed
        return TestSupport::run(cadtool(), args, {}, 170000, env);
    }

    static QList<QJsonObject> jsonLines(const QByteArray &out)
    {
        QList<QJsonObject> objects;
        for (const QByteArray &line : out.split('\n')) {
            // Splitting leaves an empty piece after the final line feed. A line that is not a JSON
            // object is kept as an empty object, so the key check fails on it instead of missing
            // it.
            if (!line.isEmpty())
                objects.append(QJsonDocument::fromJson(line).object());
        }
        return objects;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_cache = TestSupport::makeTempDir();
        QVERIFY(m_cache);
    }

    void everyDrawing_data()
    {
        QTest::addColumn<QString>("path");
        QString error;
        const QString fixtures = TestSupport::fixturesDir(&error);
        // Without the fixtures the table stays empty.
        if (fixtures.isEmpty())
            return;
        for (const QString &name :
            QDir(fixtures + QStringLiteral("/cad")).entryList({ QStringLiteral("*.dxf") }))
            QTest::newRow(qPrintable(name)) << fixtures + QStringLiteral("/cad/") + name;
        // DWG goes through the converter stand-in, as with `cadtool dump`; each
        // conversion takes seconds, so two versions stand for the rest.
        for (const char *name : { "2013_gh109_1.dwg", "example_2007.dwg" })
            QTest::newRow(name) << fixtures + QStringLiteral("/cad/") + QLatin1String(name);
    }

    void everyDrawing()
    {
        // Has to come before QFETCH, because an empty table has no path to fetch.
        ZVK_REQUIRE_FIXTURES(fixtures);
        QFETCH(QString, path);
        const TestSupport::ProcessResult run = cadtoolRun({ QStringLiteral("classify"), path });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const TestSupport::ProcessResult dump = cadtoolRun({ QStringLiteral("dump"), path });
        QCOMPARE(dump.exitCode, 0);
        const QList<QJsonObject> lines = jsonLines(run.out);
        const QList<QJsonObject> dumped = jsonLines(dump.out);
        // Equal counts are needed first, as the loop below pairs line i of classify with line i of
        // dump.
        QCOMPARE(lines.size(), dumped.size());
        QVERIFY(!lines.isEmpty());

        const QSet<QString> keys = { "id", "text", "role", "fragmentGroup", "fragmentCandidate" };
        const QSet<QString> roles = { "unknown", "identifier", "title_label", "drawing_title_value",
            "project_name_value", "revision_description_value", "room_name", "legend_item", "equipment_label",
            "brand_or_company", "general_text" };
        // A group id is 16 lower-case hex digits; a text outside any group has an empty string
        // instead.
        static const QRegularExpression groupId(QStringLiteral("^[0-9a-f]{16}$"));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QJsonObject &object = lines.at(i);
            const QStringList present = object.keys();
            // Compared as sets, so a missing key and an extra one both fail.
            QCOMPARE(QSet<QString>(present.cbegin(), present.cend()), keys);
            QCOMPARE(object.value("id"), dumped.at(i).value("id"));
            QCOMPARE(object.value("text"), dumped.at(i).value("text"));
            QVERIFY(roles.contains(object.value("role").toString()));
            QVERIFY(object.value("fragmentCandidate").isBool());
            const QString group = object.value("fragmentGroup").toString();
            QVERIFY(group.isEmpty() || groupId.match(group).hasMatch());
        }
    }

    void binaryDxfFailsAsDumpDoes()
    {
        ZVK_REQUIRE_FIXTURES(fixtures);
        const QString path = fixtures + QStringLiteral("/cad/example_2000.dxfb");
        const TestSupport::ProcessResult run = cadtoolRun({ QStringLiteral("classify"), path });
        const TestSupport::ProcessResult dump = cadtoolRun({ QStringLiteral("dump"), path });
        QCOMPARE(run.exitCode, 1);
        // The message is compared with that of dump, not with a fixed text, so its wording may
        // change as long as both commands agree.
        QCOMPARE(run.err, dump.err);
        QVERIFY(run.out.isEmpty());
    }

    // A drawing written by ezdxf with a glyph column and a wrapped pair turned by 30 degrees.
    void groupsOfAGeneratedDrawing()
    {
        // The glyphs stand at y 106.6, 103.3 and 100, a step of 3.3 for a height of 3. The second
        // line of the pair lies 3.5 below the first, measured across the 30 degree direction: 3.5
        // * sin 30 = 1.75 in x and 3.5 * cos 30 = 3.0311 down in y.
        const QString path = m_cache->filePath(QStringLiteral("groups.dxf"));
        const TestSupport::ProcessResult made = TestSupport::runPython(QStringLiteral(R"(
import sys, ezdxf
doc = ezdxf.new('R2010')
msp = doc.modelspace()
for i, ch in enumerate('消防泵'):
    msp.add_text(ch, height=3, dxfattribs={'insert': (100, 106.6 - 3.3 * i), 'layer': 'TEXT-CN'})
msp.add_text('Fire protection pump and', height=2.5,
             dxfattribs={'insert': (0, 10), 'layer': 'A-NOTE', 'rotation': 30})
msp.add_text('control panel', height=2.5,
             dxfattribs={'insert': (1.75, 10 - 3.0311), 'layer': 'A-NOTE', 'rotation': 30})
msp.add_text('DN-100', height=2.5, dxfattribs={'insert': (0, 50), 'layer': 'A-NOTE'})
doc.saveas(sys.argv[1])
)"),
            { path });
        QVERIFY2(made.exitCode == 0, made.err.constData());
        const TestSupport::ProcessResult run = cadtoolRun({ QStringLiteral("classify"), path });
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QList<QJsonObject> lines = jsonLines(run.out);
        // Three glyphs, two wrapped lines and one code, in the order the script adds them; the
        // indexes below depend on it.
        QCOMPARE(lines.size(), 6);
        const QStringList glyphIds = { lines.at(0).value("id").toString(), lines.at(1).value("id").toString(),
            lines.at(2).value("id").toString() };
        // The expected id is computed from the relation and the ids the tool printed, with the
        // detector's own function.
        const QString glyphGroup
            = CadFragmentDetection::fragmentGroupId(QStringLiteral("vertical_glyph_run"), glyphIds);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(lines.at(i).value("fragmentGroup").toString(), glyphGroup);
            // Being in a group does not make a text a candidate: the glyphs have a group id and
            // still report false.
            QCOMPARE(lines.at(i).value("fragmentCandidate").toBool(), false);
        }
        // This id is pinned as a literal. As group ids are made from the relation and the member
        // ids, adding entities ahead of the pair in the script can change it.
        QCOMPARE(lines.at(3).value("fragmentGroup").toString(), QStringLiteral("29431a2bc2b271bf"));
        QCOMPARE(lines.at(4).value("fragmentGroup").toString(), QStringLiteral("29431a2bc2b271bf"));
        QCOMPARE(lines.at(3).value("role").toString(), QStringLiteral("general_text"));
        QCOMPARE(lines.at(3).value("fragmentCandidate").toBool(), true);
        QCOMPARE(lines.at(5).value("role").toString(), QStringLiteral("identifier"));
        QCOMPARE(lines.at(5).value("fragmentCandidate").toBool(), false);
        // The code stands alone, so it must have no group at all.
        QCOMPARE(lines.at(5).value("fragmentGroup").toString(), QString());
    }

    // Wrong usage exits with 2, a file that cannot be read with 1, so a script can tell them
    // apart.
    void badArguments()
    {
        QCOMPARE(TestSupport::run(cadtool(), { QStringLiteral("classify") }).exitCode, 2);
        QCOMPARE(TestSupport::run(
                     cadtool(), { QStringLiteral("classify"), QStringLiteral("--x"), QStringLiteral("y") })
                     .exitCode,
            2);
        const TestSupport::ProcessResult missing = TestSupport::run(
            cadtool(), { QStringLiteral("classify"), QStringLiteral("/nonexistent/none.dxf") });
        QCOMPARE(missing.exitCode, 1);
        QVERIFY(!missing.err.isEmpty());
        // Nothing may reach standard output on failure, or a reader of the JSON lines could take
        // it for a result.
        QVERIFY(missing.out.isEmpty());
    }
};

} // namespace

// Defined outside the unnamed namespace, since the header declares it for main; the class itself
// stays local.
std::unique_ptr<QObject> FragmentTests::makeClassifyCommandTest()
{
    return std::make_unique<ClassifyCommandTest>();
}

#include "tst_classify_command.moc"
