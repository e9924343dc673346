/*
 * Checks the geometry and text predicates that decide whether two drawing texts may belong
 * together: rotation, line height, candidacy, CAD scope, separating lines and neighbouring
 * columns. Most cases are tables that put values just inside and just outside a limit, with a slot
 * that builds the entities for a row and makes the call. Rows that vary an entity's properties
 * start from one plain text and change what the row names. Predicates that compare two equal
 * partners are called in both orders, since their answer must not depend on which text comes
 * first.
 */
#include "FragmentTestHelpers.h"

#include "cad/analysis/CadFragmentGeometry_p.h"
#include "cad/analysis/CadTextRoleClassifier_p.h"

#include <QTest>

#include <limits>

using namespace CadFragmentGeometry;
using FragmentTests::text;

namespace {

// The role is the one thing that varies between candidate rows; the remaining fields are the same
// in each call, so a differing result cannot come from them.
CadTextRoleAssessment roleOf(CadTextRole role)
{
    return CadTextRoleAssessment { role, 0.6, QString(), QString() };
}

class FragmentGeometryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Angles are brought into the range from 0 up to but not including 360: -90 becomes 270, 720.5
    // becomes 0.5 and 360 becomes 0. A numeric string is converted, while a missing or unreadable
    // value counts as no rotation.
    void rotation_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<double>("degrees");
        QTest::newRow("missing") << QVariant() << 0.0;
        QTest::newRow("-90") << QVariant(-90.0) << 270.0;
        QTest::newRow("720.5") << QVariant(720.5) << 0.5;
        QTest::newRow("360") << QVariant(360.0) << 0.0;
        QTest::newRow("text 45") << QVariant(QStringLiteral("45")) << 45.0;
        QTest::newRow("not a number") << QVariant(QStringLiteral("abc")) << 0.0;
    }

    void rotation()
    {
        QFETCH(QVariant, value);
        QFETCH(double, degrees);
        TextEntity entity = text("1", "Fire pump", 0, 0);
        // An invalid QVariant marks the row without a rotation. The key is then left out
        // altogether, so the row tests an absent property and not an empty one.
        if (value.isValid())
            entity.properties.insert(QStringLiteral("rotation"), value);
        QCOMPARE(textRotationDegrees(entity), degrees);
    }

    // Rotations are compared around the circle: 359.8 and 0.1 are 0.3 apart, not 359.7. A
    // difference of 0.4 passes and 0.6 fails. Heights are measured against the larger one: 0.35 of
    // 2.35 is just under 15 %, while 0.4 of 2.4 is nearly 17 %. Two zero heights are equal but
    // still fail, as they give no scale to measure by.
    void lineMetrics_data()
    {
        QTest::addColumn<double>("rotationA");
        QTest::addColumn<double>("rotationB");
        QTest::addColumn<double>("heightA");
        QTest::addColumn<double>("heightB");
        QTest::addColumn<bool>("compatible");
        QTest::newRow("359.8 and 0.1") << 359.8 << 0.1 << 2.0 << 2.0 << true;
        QTest::newRow("0 and 0.6") << 0.0 << 0.6 << 2.0 << 2.0 << false;
        QTest::newRow("-0.4 and 0") << -0.4 << 0.0 << 2.0 << 2.0 << true;
        QTest::newRow("2.0 and 2.35") << 0.0 << 0.0 << 2.0 << 2.35 << true;
        QTest::newRow("2.0 and 2.4") << 0.0 << 0.0 << 2.0 << 2.4 << false;
        QTest::newRow("two zero heights") << 0.0 << 0.0 << 0.0 << 0.0 << false;
    }

    void lineMetrics()
    {
        QFETCH(double, rotationA);
        QFETCH(double, rotationB);
        QFETCH(double, heightA);
        QFETCH(double, heightB);
        QFETCH(bool, compatible);
        const TextEntity a = text("a", "Fire pump", 0, 0, heightA, { { "rotation", rotationA } });
        const TextEntity b = text("b", "Fire pump", 0, 0, heightB, { { "rotation", rotationB } });
        QCOMPARE(hasCompatibleLineMetrics(a, b), compatible);
        QCOMPARE(hasCompatibleLineMetrics(b, a), compatible);
    }

    // Each row expects two answers: whether the text may join a fragment at all, and whether it
    // may be a line of a Chinese paragraph. The second is the stricter test, and no row expects it
    // to be true while the first is false.
    void candidate_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QVariantMap>("properties");
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("candidate");
        QTest::addColumn<bool>("cjkLine");

        // Roles travel through the table as int and are cast back to CadTextRole in candidate().
        const int general = int(CadTextRole::GeneralText);
        const QVariantMap none;
        QTest::newRow("Fire pump") << "Fire pump" << none << general << true << false;
        QTest::newRow("Pumps") << "Pumps" << none << general << true << false;
        // A single word of four letters is taken for an identifier and turned away, whereas the
        // five letters of 'Pumps' one row earlier are enough to pass.
        QTest::newRow("Pump") << "Pump" << none << general << false << false;
        QTest::newRow("AHU") << "AHU" << none << general << false << false;
        QTest::newRow("DN-100") << "DN-100" << none << general << false << false;
        QTest::newRow("A1") << "A1" << none << general << false << false;
        // An MTEXT that already holds a line break, written as \P, \p or a real line feed, is not
        // a candidate. The entity type is matched without regard to case, as the next row shows
        // with 'mtext'.
        QTest::newRow("MTEXT with \\P")
            << "Fire\\Ppump" << QVariantMap { { "entityType", "MTEXT" } } << general << false << false;
        QTest::newRow("MTEXT with \\p")
            << "Fire\\ppump" << QVariantMap { { "entityType", "mtext" } } << general << false << false;
        QTest::newRow("MTEXT with a line feed")
            << "Fire\npump" << QVariantMap { { "entityType", "MTEXT" } } << general << false << false;
        QTest::newRow("MTEXT") << "Fire pump" << QVariantMap { { "entityType", "MTEXT" } } << general << true
                               << false;
        QTest::newRow("ATTRIB") << "Fire pump" << QVariantMap { { "entityType", "ATTRIB" } } << general
                                << false << false;
        // From here to the project value row the text stays 'Fire pump', so the role alone
        // decides. Labels, identifiers, legend items and revision descriptions are refused, while
        // unknown texts, room names and title or project values may still be wrapped over several
        // lines.
        QTest::newRow("identifier role")
            << "Fire pump" << none << int(CadTextRole::Identifier) << false << false;
        QTest::newRow("title label role")
            << "Fire pump" << none << int(CadTextRole::TitleLabel) << false << false;
        QTest::newRow("legend role") << "Fire pump" << none << int(CadTextRole::LegendItem) << false << false;
        QTest::newRow("equipment role")
            << "Fire pump" << none << int(CadTextRole::EquipmentLabel) << false << false;
        QTest::newRow("revision role")
            << "Fire pump" << none << int(CadTextRole::RevisionDescriptionValue) << false << false;
        QTest::newRow("unknown role") << "Fire pump" << none << int(CadTextRole::Unknown) << true << false;
        QTest::newRow("room role") << "Fire pump" << none << int(CadTextRole::RoomName) << true << false;
        QTest::newRow("title value role")
            << "Fire pump" << none << int(CadTextRole::DrawingTitleValue) << true << false;
        QTest::newRow("project value role")
            << "Fire pump" << none << int(CadTextRole::ProjectNameValue) << true << false;
        QTest::newRow("220 units") << QString(220, QLatin1Char('a')) << none << general << true << false;
        QTest::newRow("221 units") << QString(221, QLatin1Char('a')) << none << general << false << false;
        QTest::newRow("blanks do not count")
            << QStringLiteral("  Fire   pump  ") << none << general << true << false;
        QTest::newRow("skip") << "Fire pump" << QVariantMap { { "skip", true } } << general << false << false;
        QTest::newRow("invisible") << "Fire pump" << QVariantMap { { "visibilityFlag", 1 } } << general
                                   << false << false;
        QTest::newRow("audit metadata")
            << "Fire pump" << QVariantMap { { "drawingAuditMetadata", true } } << general << false << false;
        QTest::newRow("zero height") << "Fire pump" << QVariantMap { { "height", 0.0 } } << general << false
                                     << false;
        // Values that are not finite must be refused up front, since comparisons with NaN are
        // false and could let a text slip past a distance check written the other way round.
        QTest::newRow("NaN x") << "Fire pump" << QVariantMap { { "x", qQNaN() } } << general << false
                               << false;
        QTest::newRow("infinite height")
            << "Fire pump" << QVariantMap { { "height", qInf() } } << general << false << false;
        QTest::newRow("NaN rotation")
            << "Fire pump" << QVariantMap { { "rotation", qQNaN() } } << general << false << false;
        QTest::newRow("Chinese TEXT") << "消防水泵" << none << general << true << true;
        // The same characters stay a general candidate as MTEXT but are no longer a paragraph
        // line. In the next row '消A' has the two letters a candidate needs, but one Han character
        // is not enough for a paragraph line.
        QTest::newRow("Chinese MTEXT")
            << "消防水泵" << QVariantMap { { "entityType", "MTEXT" } } << general << true << false;
        QTest::newRow("one Han unit") << "消A" << none << general << true << false;
    }

    void candidate()
    {
        QFETCH(QString, content);
        QFETCH(QVariantMap, properties);
        QFETCH(int, role);
        QFETCH(bool, candidate);
        QFETCH(bool, cjkLine);
        TextEntity entity = text("1", content, 0, 0);
        // skip, height and x are members of the entity, so these keys have to be routed to them.
        // Left to the last branch they would end up as properties and the members would keep their
        // normal values. A new row that changes another member needs its own branch here.
        for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
            if (it.key() == QLatin1String("skip"))
                entity.skip = it->toBool();
            else if (it.key() == QLatin1String("height"))
                entity.height = it->toDouble();
            else if (it.key() == QLatin1String("x"))
                entity.x = it->toDouble();
            else
                entity.properties.insert(it.key(), it.value());
        }
        QCOMPARE(isFragmentCandidate(entity, roleOf(CadTextRole(role))), candidate);
        QCOMPARE(isCjkLineCandidate(entity, roleOf(CadTextRole(role))), cjkLine);
    }

    void textTests()
    {
        // Identifiers include short words in any case, codes joined by '-' or '/', and the empty
        // string, so empty text is ruled out by the same check.
        for (const char *identifier : { "Pump", "AHU", "DN-100", "A-101", "gb/t-50", "A1", "the", "x", "" })
            QVERIFY2(looksLikeIdentifier(QString::fromUtf8(identifier)), identifier);
        // A blank between words is enough to make it ordinary text, even when the first word is a
        // code, as in 'A-101 pump'. The two Han characters are not an identifier although they are
        // short.
        for (const char *words : { "Pumps", "Fire pump", "A-101 pump", "消防" })
            QVERIFY2(!looksLikeIdentifier(QString::fromUtf8(words)), words);

        // Blanks after the mark are ignored, and the full-width marks count like the ASCII ones.
        // In '1.5 m' below, the point is inside the text and not at its end, so the sentence stays
        // open.
        for (const char *ending : { "Pump room.", "Done!  ", "Why?", "试验。", "完成！", "是否？" })
            QVERIFY2(endsSentence(QString::fromUtf8(ending)), ending);
        for (const char *open : { "Pump room", "and", "1.5 m", "试验" })
            QVERIFY2(!endsSentence(QString::fromUtf8(open)), open);

        QVERIFY(containsLineBreak(QStringLiteral("a\\Pb")));
        QVERIFY(containsLineBreak(QStringLiteral("a\\pb")));
        QVERIFY(containsLineBreak(QStringLiteral("a\nb")));
        // A carriage return is not a line break here, and neither is a P without its backslash.
        QVERIFY(!containsLineBreak(QStringLiteral("a\rb P")));

        QVERIFY(hasTwoLetters(QStringLiteral("消防")));
        // The two letters need not be adjacent or ASCII: the digit between é and ü does not
        // matter. 'A1' has one letter and fails.
        QVERIFY(hasTwoLetters(QStringLiteral("é1ü")));
        QVERIFY(!hasTwoLetters(QStringLiteral("A1")));
    }

    // Scopes are bucketed by this key, so texts the case-insensitive compare
    // calls equal must never land in two buckets.
    void caseInsensitiveKeyFollowsTheCompare()
    {
        // The names are chosen where case folding is awkward: the long s, the Kelvin sign U+212A,
        // three forms of sigma, dotted and dotless i, the digraph ǆ in three cases, a letter pair
        // outside the 16-bit range and two lone surrogates.
        const QStringList names = { "a-text", "A-TEXT", "Straße", "STRASSE", "strasse", "ſ", "s", "S", "K",
            "\u212A", "k", "Σ", "σ", "ς", "İ", "i", "ı", "I", "ǅ", "ǆ", "Ǆ", "𐐀", "𐐨", QString(QChar(0xD801)),
            QString(QChar(0xDC00)), "Ａ", "ａ", "" };
        for (const QString &a : names) {
            for (const QString &b : names) {
                // The rule runs one way. Names that compare equal must have equal keys, but two
                // different names may share a key without failing this test.
                if (QString::compare(a, b, Qt::CaseInsensitive) == 0)
                    QVERIFY2(
                        CadTextRoleRules::caseInsensitiveKey(a) == CadTextRoleRules::caseInsensitiveKey(b),
                        qPrintable(a + QStringLiteral(" / ") + b));
            }
        }
    }

    // Layer and style ignore case, and block and layout names ignore outer blanks as well. A value
    // on one side and none on the other counts as different, so a text from an insert, another
    // section or paper space does not match a plain one.
    void sameScope_data()
    {
        QTest::addColumn<QVariantMap>("a");
        QTest::addColumn<QVariantMap>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("layer case") << QVariantMap { { "layer", "A-TEXT" } }
                                    << QVariantMap { { "layer", "a-text" } } << true;
        QTest::newRow("style case") << QVariantMap { { "style", "Standard" } }
                                    << QVariantMap { { "style", "STANDARD" } } << true;
        QTest::newRow("other layer") << QVariantMap { { "layer", "A-TEXT" } }
                                     << QVariantMap { { "layer", "A-TXT" } } << false;
        QTest::newRow("block blanks and case")
            << QVariantMap { { "blockName", " B1 " } } << QVariantMap { { "blockName", "b1" } } << true;
        QTest::newRow("insert and none")
            << QVariantMap { { "insertHandle", "2F" } } << QVariantMap {} << false;
        QTest::newRow("section") << QVariantMap { { "dxfSection", "BLOCKS" } } << QVariantMap {} << false;
        QTest::newRow("paper space") << QVariantMap { { "paperSpace", 1 } } << QVariantMap {} << false;
        QTest::newRow("layout") << QVariantMap { { "layoutName", "Layout1" } }
                                << QVariantMap { { "layoutName", "LAYOUT1 " } } << true;
    }

    void sameScope()
    {
        QFETCH(QVariantMap, a);
        QFETCH(QVariantMap, b);
        QFETCH(bool, same);
        // Layer and style are set on the entity itself and everything else goes into its
        // properties, which lets a row state both kinds in a single map.
        const auto make = [](const QVariantMap &properties) {
            TextEntity entity = text("1", "Fire pump", 0, 0);
            for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
                if (it.key() == QLatin1String("layer"))
                    entity.layer = it->toString();
                else if (it.key() == QLatin1String("style"))
                    entity.style = it->toString();
                else
                    entity.properties.insert(it.key(), it.value());
            }
            return entity;
        };
        QCOMPARE(sameCadScope(make(a), make(b)), same);
        QCOMPARE(sameCadScope(make(b), make(a)), same);
    }

    // Upper line at (0, 10), lower at (0, 6.5), height 2.5: lineTop 9.5,
    // lineBottom 7.0, the window along the text is [-1.25, 1.25].
    void axisSeparator_data()
    {
        QTest::addColumn<QList<CadAxisSegment>>("segments");
        QTest::addColumn<QString>("upperSection");
        QTest::addColumn<bool>("separated");
        const auto line = [](double x1, double y1, double x2, double y2, const char *section = "ENTITIES") {
            CadAxisSegment s;
            s.x1 = x1;
            s.y1 = y1;
            s.x2 = x2;
            s.y2 = y2;
            s.dxfSection = QString::fromLatin1(section);
            return s;
        };
        QTest::newRow("none") << QList<CadAxisSegment> {} << "ENTITIES" << false;
        QTest::newRow("halfway") << QList<CadAxisSegment> { line(-10, 8.25, 10, 8.25) } << "ENTITIES" << true;
        QTest::newRow("reversed ends")
            << QList<CadAxisSegment> { line(10, 8.25, -10, 8.25) } << "ENTITIES" << true;
        QTest::newRow("reaches the window")
            << QList<CadAxisSegment> { line(1.25, 8.25, 20, 8.25) } << "ENTITIES" << true;
        QTest::newRow("stops short") << QList<CadAxisSegment> { line(1.3, 8.25, 20, 8.25) } << "ENTITIES"
                                     << false;
        QTest::newRow("at lineTop") << QList<CadAxisSegment> { line(-10, 9.5, 10, 9.5) } << "ENTITIES"
                                    << false;
        QTest::newRow("just under lineTop")
            << QList<CadAxisSegment> { line(-10, 9.49, 10, 9.49) } << "ENTITIES" << true;
        QTest::newRow("at lineBottom")
            << QList<CadAxisSegment> { line(-10, 7.0, 10, 7.0) } << "ENTITIES" << false;
        QTest::newRow("other section")
            << QList<CadAxisSegment> { line(-10, 8.25, 10, 8.25, "BLOCKS") } << "ENTITIES" << false;
        QTest::newRow("section blanks and case")
            << QList<CadAxisSegment> { line(-10, 8.25, 10, 8.25, " entities ") } << "ENTITIES" << true;
        // When the upper text names no section there is nothing to compare, so a segment from any
        // section may separate. The rows before show that a named section must match, apart from
        // blanks and case.
        QTest::newRow("upper without section")
            << QList<CadAxisSegment> { line(-10, 8.25, 10, 8.25, "BLOCKS") } << "" << true;
        // Both ends, 7.5 and 9.0, lie between the bounds, so it is the slope that rules this line
        // out: it climbs 1.5 over 20 units. The next row climbs 0.2 over the same length and still
        // separates.
        QTest::newRow("slanted across")
            << QList<CadAxisSegment> { line(-10, 7.5, 10, 9.0) } << "ENTITIES" << false;
        QTest::newRow("slightly slanted")
            << QList<CadAxisSegment> { line(-10, 8.15, 10, 8.35) } << "ENTITIES" << true;
        QTest::newRow("vertical") << QList<CadAxisSegment> { line(0, 0, 0, 20) } << "ENTITIES" << false;
        QTest::newRow("not finite") << QList<CadAxisSegment> { line(-qInf(), 8.25, 10, 8.25),
            line(qQNaN(), 8, 1, 8) } << "ENTITIES"
                                    << false;
    }

    void axisSeparator()
    {
        QFETCH(QList<CadAxisSegment>, segments);
        QFETCH(QString, upperSection);
        // The row's section is given to the upper text alone; the lower one gets none from the
        // row. The matching rows therefore show that the upper text's section is the one compared
        // with the segment.
        const TextEntity upper = text("u", "Fire pump and", 0, 10, 2.5, { { "dxfSection", upperSection } });
        const TextEntity lower = text("l", "control panel", 0, 6.5, 2.5);
        QTEST(hasAxisSeparatorBetween(upper, lower, segments), "separated");
    }

    // Lines at (0, 10) and (0, 6.5), height 2.5, with texts beside them.
    void gridNeighbours_data()
    {
        QTest::addColumn<QList<TextEntity>>("besides");
        QTest::addColumn<bool>("grid");
        QTest::newRow("a column 10 heights right") << QList<TextEntity> { text("a", "Supply fan", 25, 10),
            text("b", "Return fan", 25, 6.5) } << true;
        QTest::newRow("a column 10 heights left") << QList<TextEntity> { text("a", "Supply fan", -25, 10),
            text("b", "Return fan", -25, 6.5) } << true;
        QTest::newRow("cells one height apart") << QList<TextEntity> { text("a", "Supply fan", 25, 10),
            text("b", "Return fan", 27.5, 6.5) } << true;
        QTest::newRow("cells further apart")
            << QList<TextEntity> { text("a", "Supply fan", 25, 10), text("b", "Return fan", 28, 6.5) }
            << false;
        QTest::newRow("beside one line only")
            << QList<TextEntity> { text("a", "Supply fan", 25, 10) } << false;
        QTest::newRow("2 heights away")
            << QList<TextEntity> { text("a", "Supply fan", 5, 10), text("b", "Return fan", 5, 6.5) } << false;
        QTest::newRow("81 heights away")
            << QList<TextEntity> { text("a", "Supply fan", 202.5, 10), text("b", "Return fan", 202.5, 6.5) }
            << false;
        // The first cell is 0.7 above its line, a little over a quarter of the height, and no
        // longer counts as being beside it.
        QTest::newRow("off the line")
            << QList<TextEntity> { text("a", "Supply fan", 25, 10.7), text("b", "Return fan", 25, 6.5) }
            << false;
        QTest::newRow("not candidates")
            << QList<TextEntity> { text("a", "AHU-1", 25, 10), text("b", "AHU-2", 25, 6.5) } << false;
        // One tall text halfway between the lines, 1.75 from both, is not a column. It takes a
        // separate cell for each line.
        QTest::newRow("one text beside both lines")
            << QList<TextEntity> { text("a", "Supply fan", 25, 8.25, 20.0) } << false;
        // Same place and text as in the first row; the layer alone differs, which is enough to put
        // the cell outside the scope.
        TextEntity other = text("b", "Return fan", 25, 6.5);
        other.layer = QStringLiteral("OTHER");
        QTest::newRow("other scope") << QList<TextEntity> { text("a", "Supply fan", 25, 10), other } << false;
    }

    void gridNeighbours()
    {
        QFETCH(QList<TextEntity>, besides);
        // The pair has to stay at indexes 0 and 1, because hasGridNeighbours() is told which lines
        // to examine by index. The row's texts are appended after them.
        QList<TextEntity> texts = { text("u", "Fire pump and", 0, 10), text("l", "control panel", 0, 6.5) };
        texts += besides;
        // Roles come from the real classifier and not from roleOf(), so a row's outcome also
        // depends on how its texts are classified.
        const QList<CadTextRoleAssessment> roles = CadTextRoleClassifier::classify(texts);
        QTEST(hasGridNeighbours(0, 1, texts, roles), "grid");
        // Roles that do not match the texts in number, or an index one past the end, must give
        // false and not a read outside the list. Both checks run for every row, including those
        // where a grid is present.
        QVERIFY(!hasGridNeighbours(0, 1, texts, roles.mid(1)));
        QVERIFY(!hasGridNeighbours(0, texts.size(), texts, roles));
    }
};

} // namespace

// Hands out the test object from the unnamed namespace above; the caller takes ownership.
std::unique_ptr<QObject> FragmentTests::makeFragmentGeometryTest()
{
    return std::make_unique<FragmentGeometryTest>();
}

#include "tst_fragment_geometry.moc"
