/*
 * Checks which role, confidence, title field and evidence the classifier gives to texts. One group
 * of tests classifies a single text, so that content, layer and properties alone decide; another
 * puts a value near a title label and varies scope and distance, since a label can change the role
 * of a text close to it. The rest covers the role keys, the direct check for context-qualified
 * codes, conflicting labels and a whole title block. Expected values are written out as literals,
 * so a changed rule in the classifier needs a matching change here.
 */
#include "FragmentTestHelpers.h"

#include "cad/analysis/CadTextRoleClassifier.h"

#include <QTest>

using FragmentTests::text;

namespace {

// The slots share no state and can run in any order; firstPass and titleValues run once for each
// row of their _data slot.
class RoleClassifierTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyAndOneToOne()
    {
        QVERIFY(CadTextRoleClassifier::classify({}).isEmpty());
        // The empty text in the middle must keep its slot in the result. If it were dropped, the
        // identifier would move from index 2 to index 1 and callers that match by position would
        // read the wrong role.
        const QList<TextEntity> texts
            = { text("1", "Fire pump", 0, 0), text("2", "", 0, 0), text("3", "A-101", 0, 0) };
        const QList<CadTextRoleAssessment> roles = CadTextRoleClassifier::classify(texts);
        QCOMPARE(roles.size(), 3);
        QCOMPARE(roles.at(0).role, CadTextRole::GeneralText);
        QCOMPARE(roles.at(1).role, CadTextRole::Unknown);
        QCOMPARE(roles.at(2).role, CadTextRole::Identifier);
    }

    // Each row names the text, its layer and its properties, then the four parts of the expected
    // assessment. Several rows come in pairs that differ in one input, to show which input
    // decides.
    void firstPass_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("layer");
        QTest::addColumn<QVariantMap>("properties");
        QTest::addColumn<QString>("role");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("evidence");

        const QVariantMap none;
        const QString label = QStringLiteral("exact_title_field_label");
        // These label rows expect letter case, a closing colon or full stop, and full-width
        // letters and spaces not to matter: the full-width row has to give the same field as "Dwg
        // No.".
        QTest::newRow("Drawing Title:") << "Drawing Title:"
                                        << "0" << none << "title_label" << 0.99 << "drawing_title" << label;
        QTest::newRow("Dwg No.") << "Dwg No."
                                 << "0" << none << "title_label" << 0.99 << "drawing_number" << label;
        QTest::newRow("Rev.") << "Rev."
                              << "0" << none << "title_label" << 0.99 << "revision" << label;
        QTest::newRow("full-width label")
            << "ＤＷＧ　ＮＯ"
            << "0" << none << "title_label" << 0.99 << "drawing_number" << label;

        const QString attribute = QStringLiteral("explicit_attribute_field");
        // The tag names the field, so the content needs no label nearby to become a title value.
        QTest::newRow("ATTRIB title tag")
            << "Main plant layout"
            << "0" << QVariantMap { { "entityType", "ATTRIB" }, { "attributeTag", "DWG_TITLE" } }
            << "drawing_title_value" << 0.99 << "drawing_title" << attribute;
        // Here the tag says nothing and the prompt supplies the field. A drawing number gets the
        // role identifier with its field filled in, and the attribute evidence at 0.99 comes
        // before the structured pattern that E-201 would meet at 0.98. The entity type is in lower
        // case on purpose.
        QTest::newRow("ATTDEF prompt") << "E-201"
                                       << "0"
                                       << QVariantMap { { "entityType", "attdef" }, { "attributeTag", "X1" },
                                              { "attributePrompt", "Drawing No" } }
                                       << "identifier" << 0.99 << "drawing_number" << attribute;
        // The same tag without an attribute entity type is ignored, and the text falls back to
        // natural language at 0.6.
        QTest::newRow("TEXT with a title tag is no attribute")
            << "Main plant layout"
            << "0" << QVariantMap { { "attributeTag", "DWG_TITLE" } } << "general_text" << 0.6 << ""
            << "natural_language";

        const QString structured = QStringLiteral("structured_identifier");
        // Codes that stand on their own, on a plain layer: lower case, blanks around the colon of
        // a scale and a month of one digit are accepted.
        for (const char *code :
            { "A-101", "a-101", "1:100", "1 : 50", "2024-05-01", "2024/5/01", "E2.03", "Level-2" })
            QTest::newRow(code) << code << "0" << none << "identifier" << 0.98 << "" << structured;
        // Without a separator the same letters and digits are not enough, and no other rule takes
        // them either.
        QTest::newRow("A101") << "A101"
                              << "0" << none << "unknown" << 0.0 << ""
                              << "";

        const QString qualified = QStringLiteral("context_qualified_technical_identifier");
        // Two letters alone prove little; the layer makes them a code. This rule comes before the
        // equipment context, which the same layer would also satisfy, as the row with a blank
        // shows.
        QTest::newRow("AB on EQUIP-TAG") << "AB"
                                         << "EQUIP-TAG" << none << "identifier" << 0.98 << "" << qualified;
        // The block name can supply the context too, here in lower case while the layer says
        // nothing.
        QTest::newRow("AB in a spec block")
            << "AB"
            << "0" << QVariantMap { { "blockName", "pump-spec" } } << "identifier" << 0.98 << "" << qualified;
        // The counterpart to the two rows above: with no context from layer or block, the same
        // text is plain language.
        QTest::newRow("AB on 0") << "AB"
                                 << "0" << none << "general_text" << 0.6 << ""
                                 << "natural_language";
        QTest::newRow("Han code on ANNOT") << "消1"
                                           << "ANNOT" << none << "identifier" << 0.98 << "" << qualified;
        QTest::newRow("Han code on 编号层") << "泵A12"
                                            << "编号" << none << "identifier" << 0.98 << "" << qualified;
        // Paired with the next row: the text stays the same and the layer moves it from identifier
        // at 0.98 to general text at 0.6.
        QTest::newRow("model code on M-TAG") << "FCU-ab"
                                             << "M-TAG" << none << "identifier" << 0.98 << "" << qualified;
        QTest::newRow("model code on 0") << "FCU-ab"
                                         << "0" << none << "general_text" << 0.6 << ""
                                         << "natural_language";
        // A blank breaks the code pattern, so the text drops to the next rule that fits its layer.
        QTest::newRow("code with a blank") << "AB C"
                                           << "EQUIP-TAG" << none << "equipment_label" << 0.82 << ""
                                           << "equipment_context";

        QTest::newRow("X") << "X"
                           << "0" << none << "unknown" << 0.0 << ""
                           << "";
        // The layer is enough to give a role even to an empty text.
        QTest::newRow("empty on LEGEND") << ""
                                         << "LEGEND" << none << "legend_item" << 0.82 << ""
                                         << "legend_context";
        QTest::newRow("room layer") << "Plant room"
                                    << "A-ROOM-NAME" << none << "room_name" << 0.82 << ""
                                    << "space_context";
        // The layout name works as context just as the layer name does in the row above.
        QTest::newRow("space layout")
            << "Lobby"
            << "0" << QVariantMap { { "layoutName", "Space plan" } } << "room_name" << 0.82 << ""
            << "space_context";
        // The layer names both contexts, and legend is expected to win, so the order of these two
        // rules matters.
        QTest::newRow("legend before room") << "Plant room"
                                            << "LEGEND-ROOM" << none << "legend_item" << 0.82 << ""
                                            << "legend_context";
        QTest::newRow("equipment") << "Pump"
                                   << "M-EQUIP" << none << "equipment_label" << 0.82 << ""
                                   << "equipment_context";
        // The name of the inserted block counts as well, again in lower case.
        QTest::newRow("device insert")
            << "Pump"
            << "0" << QVariantMap { { "insertBlockName", "device-1" } } << "equipment_label" << 0.82 << ""
            << "equipment_context";
        QTest::newRow("Han text") << "消防泵"
                                  << "0" << none << "general_text" << 0.6 << ""
                                  << "natural_language";
    }

    void firstPass()
    {
        QFETCH(QString, content);
        QFETCH(QString, layer);
        QFETCH(QVariantMap, properties);
        // The text is classified alone, so no label nearby can change the outcome.
        TextEntity entity = text(QStringLiteral("1"), content, 0, 0, 2.5, properties);
        entity.layer = layer;
        QFETCH(QString, role);
        QFETCH(double, confidence);
        QFETCH(QString, field);
        QFETCH(QString, evidence);
        // value(0) returns a default assessment if the list comes back empty, so the row fails on
        // a comparison instead of reading past the end.
        const CadTextRoleAssessment a = CadTextRoleClassifier::classify({ entity }).value(0);
        // Comparing keys rather than enum values puts readable names into a failure message.
        QCOMPARE(CadTextRoleClassifier::roleKey(a.role), role);
        QCOMPARE(a.confidence, confidence);
        QCOMPARE(a.titleField, field);
        QCOMPARE(a.evidence, evidence);
    }

    void roleKeys()
    {
        // The position of each key is the numeric value of its role, from 0 for unknown to 10 for
        // general_text. Inserting a role in the middle of the enum shifts the rest and breaks this
        // test.
        const QStringList keys = { "unknown", "identifier", "title_label", "drawing_title_value",
            "project_name_value", "revision_description_value", "room_name", "legend_item", "equipment_label",
            "brand_or_company", "general_text" };
        for (int value = 0; value < keys.size(); ++value)
            QCOMPARE(CadTextRoleClassifier::roleKey(CadTextRole(value)), keys.at(value));
        // 11 and -1 lie just outside the two ends of the range and have to fall back to the key of
        // Unknown.
        QCOMPARE(CadTextRoleClassifier::roleKey(CadTextRole(11)), QStringLiteral("unknown"));
        QCOMPARE(CadTextRoleClassifier::roleKey(CadTextRole(-1)), QStringLiteral("unknown"));
        // The literal is repeated here so that the fingerprint cannot change unnoticed.
        QCOMPARE(CadTextRoleClassifier::semanticFingerprint(), QStringLiteral("cad-text-role-v3"));
    }

    void contextQualifiedDirectly()
    {
        // The layer set below stays in place for the later checks, so the two refusals after it
        // are due to the text alone.
        TextEntity entity = text(QStringLiteral("1"), QStringLiteral("AB"), 0, 0);
        QVERIFY(!CadTextRoleClassifier::isContextQualifiedTechnicalIdentifier(entity));
        entity.layer = QStringLiteral("p-tag");
        QVERIFY(CadTextRoleClassifier::isContextQualifiedTechnicalIdentifier(
            entity)); // the names are upper-cased...
        entity.text = QStringLiteral("ab");
        QVERIFY(
            !CadTextRoleClassifier::isContextQualifiedTechnicalIdentifier(entity)); // ...the pattern is not
        // Upper case like the accepted AB, but five letters with no digit do not fit the pattern.
        entity.text = QStringLiteral("ABCDE");
        QVERIFY(!CadTextRoleClassifier::isContextQualifiedTechnicalIdentifier(entity));
    }

    // A value beside a label of its block; label 'DRAWING TITLE' at (0, 0), height 2.5.
    void titleValues_data()
    {
        // The rows vary scope first (insert, block, layer, layout, section) and then distance.
        // Offsets are from the label to the value in drawing units, with y growing upwards, so a
        // value under its label has a negative dy.
        QTest::addColumn<QVariantMap>("labelProperties");
        QTest::addColumn<QString>("labelLayer");
        QTest::addColumn<QVariantMap>("valueProperties");
        QTest::addColumn<QString>("valueLayer");
        QTest::addColumn<QString>("valueText");
        QTest::addColumn<double>("dx");
        QTest::addColumn<double>("dy");
        QTest::addColumn<QString>("role");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<QString>("evidence");

        const QVariantMap insert { { "insertHandle", "2A" } };
        const QVariantMap block { { "blockName", "TB" } };
        const QString general = QStringLiteral("general_text");
        const QString title = QStringLiteral("drawing_title_value");
        const QString sameInsert = QStringLiteral("same_insert_near_title_label");
        const QString observed = QStringLiteral("observed_near_title_label");
        const QString natural = QStringLiteral("natural_language");
        const QString value = QStringLiteral("Main plant layout");
        // Distances count in heights of the label, not of the value: 7.5 / 2.5 = 3, while the
        // value itself is 2.0 high.
        QTest::newRow("same insert, 3 heights lower") << insert << "A-ANNO" << insert << "A-ANNO" << value
                                                      << 0.0 << -7.5 << title << 0.96 << sameInsert;
        // A shared insert handle is enough by itself; the layers may differ.
        QTest::newRow("same insert, other layer")
            << insert << "A-ANNO" << insert << "X" << value << 0.0 << -7.5 << title << 0.96 << sameInsert;
        // Without an insert the evidence is weaker: 0.9 when the layer or the block is named as a
        // title block, in either case of letters, and 0.8 for plain names. Each of these stays
        // below the 0.96 of a shared insert.
        QTest::newRow("same block on TITLEBLOCK") << block << "TITLEBLOCK" << block << "titleblock" << value
                                                  << 0.0 << -7.5 << title << 0.9 << observed;
        QTest::newRow("block named TITLEBLOCK") << QVariantMap { { "blockName", "TitleBlock" } } << "A-ANNO"
                                                << QVariantMap { { "blockName", "TitleBlock" } } << "A-ANNO"
                                                << value << 0.0 << -7.5 << title << 0.9 << observed;
        QTest::newRow("same block, plain names")
            << block << "A-ANNO" << block << "A-ANNO" << value << 0.0 << -7.5 << title << 0.8 << observed;
        // With just a block in common the layers have to match as well, so the value keeps the
        // role of the first pass.
        QTest::newRow("same block, other layer")
            << block << "A-ANNO" << block << "A-TEXT" << value << 0.0 << -7.5 << general << 0.6 << natural;
        // A layout missing on one side does not stand in the way; two layouts that are both set
        // and differ do, as the next row shows.
        QTest::newRow("one layout empty")
            << QVariantMap { { "blockName", "TB" }, { "layoutName", "Layout1" } } << "A-ANNO" << block
            << "A-ANNO" << value << 0.0 << -7.5 << title << 0.8 << observed;
        QTest::newRow("two layouts") << QVariantMap { { "blockName", "TB" }, { "layoutName", "Layout1" } }
                                     << "A-ANNO"
                                     << QVariantMap { { "blockName", "TB" }, { "layoutName", "Layout2" } }
                                     << "A-ANNO" << value << 0.0 << -7.5 << general << 0.6 << natural;
        // Sections are stricter than layouts: one side says BLOCKS, the other has no section set,
        // and the pair is refused.
        QTest::newRow("other section")
            << QVariantMap { { "blockName", "TB" }, { "dxfSection", "BLOCKS" } } << "A-ANNO" << block
            << "A-ANNO" << value << 0.0 << -7.5 << general << 0.6 << natural;
        QTest::newRow("another block") << block << "A-ANNO" << QVariantMap { { "blockName", "TB2" } }
                                       << "A-ANNO" << value << 0.0 << -7.5 << general << 0.6 << natural;
        // The same layer and a short distance do not connect two texts that share neither an
        // insert nor a block.
        QTest::newRow("no block, no insert") << QVariantMap {} << "A-ANNO" << QVariantMap {} << "A-ANNO"
                                             << value << 0.0 << -7.5 << general << 0.6 << natural;
        // 250 / 2.5 = 100 heights is too far, while 200 / 2.5 = 80 in the next row is still
        // accepted.
        QTest::newRow("100 heights right")
            << insert << "A" << insert << "A" << value << 250.0 << 0.0 << general << 0.6 << natural;
        QTest::newRow("80 heights right")
            << insert << "A" << insert << "A" << value << 200.0 << 0.0 << title << 0.96 << sameInsert;
        // The limit downwards includes its end: 25 / 2.5 = 10 heights passes, and 25.01, which is
        // 10.004 heights, does not.
        QTest::newRow("10 heights lower")
            << insert << "A" << insert << "A" << value << 0.0 << -25.0 << title << 0.96 << sameInsert;
        QTest::newRow("beyond 10 heights lower")
            << insert << "A" << insert << "A" << value << 0.0 << -25.01 << general << 0.6 << natural;
        // A value under its label may start to the left of it, here by 20 / 2.5 = 8 heights.
        QTest::newRow("8 heights aside, lower")
            << insert << "A" << insert << "A" << value << -20.0 << -5.0 << title << 0.96 << sameInsert;
        // A value may start a little before its label and 3.0 / 2.5 = 1.2 heights above it and
        // still count as on the same line.
        QTest::newRow("2 heights before, same line")
            << insert << "A" << insert << "A" << value << -5.0 << 3.0 << title << 0.96 << sameInsert;
        // Close enough and in the same insert, but a single letter is not taken as a title.
        QTest::newRow("one letter") << insert << "A" << insert << "A"
                                    << "X" << 0.0 << -7.5 << "unknown" << 0.0 << "";
        // A text that the first pass found to be an identifier is not turned into a title by a
        // label nearby.
        QTest::newRow("identifier kept")
            << insert << "A" << insert << "A"
            << "A-101" << 0.0 << -7.5 << "identifier" << 0.98 << "structured_identifier";
        // A role taken from the layer does give way: without the label this text would be a room
        // name at 0.82.
        QTest::newRow("room name becomes a title")
            << insert << "A" << insert << "A-ROOM" << value << 0.0 << -7.5 << title << 0.96 << sameInsert;
    }

    void titleValues()
    {
        QFETCH(QVariantMap, labelProperties);
        QFETCH(QString, labelLayer);
        QFETCH(QVariantMap, valueProperties);
        QFETCH(QString, valueLayer);
        QFETCH(QString, valueText);
        QFETCH(double, dx);
        QFETCH(double, dy);
        QFETCH(QString, role);
        QFETCH(double, confidence);
        QFETCH(QString, evidence);

        // The label is 2.5 high and the value 2.0, so a distance measured with the wrong height
        // shows up in the rows at the limits.
        TextEntity label
            = text(QStringLiteral("L"), QStringLiteral("DRAWING TITLE"), 0, 0, 2.5, labelProperties);
        label.layer = labelLayer;
        TextEntity value = text(QStringLiteral("V"), valueText, dx, dy, 2.0, valueProperties);
        value.layer = valueLayer;
        // The value has to get the same role when it is listed before its label, which a single
        // pass that looks back at earlier labels could not give.
        for (const QList<TextEntity> &order :
            { QList<TextEntity> { label, value }, QList<TextEntity> { value, label } }) {
            const QList<CadTextRoleAssessment> roles = CadTextRoleClassifier::classify(order);
            // Results follow the order of the input, so the value is at index 0 or 1 depending on
            // which list is in use.
            const CadTextRoleAssessment a
                = order.first().id == QLatin1String("V") ? roles.at(0) : roles.at(1);
            QCOMPARE(CadTextRoleClassifier::roleKey(a.role), role);
            QCOMPARE(a.confidence, confidence);
            QCOMPARE(a.evidence, evidence);
            // Rows that end in another role have no column for the field, so it is checked for
            // title values alone.
            if (role == QLatin1String("drawing_title_value"))
                QCOMPARE(a.titleField, QStringLiteral("drawing_title"));
        }
    }

    void conflictingAndIdentifierValuedLabels()
    {
        // One handle for the five texts, so scope never decides here and the outcome rests on
        // places and fields.
        const QVariantMap insert { { "insertHandle", "2A" } };
        const QList<TextEntity> texts = {
            text("L1", "DRAWING TITLE", 0, 0, 2.5, insert),
            text("L2", "PROJECT NAME", 0, -12.5, 2.5, insert), // the value lies 2 heights under it
            text("V", "Main plant layout", 0, -7.5, 2.5, insert),
            text("L3", "DWG NO", 100, 0, 2.5, insert),
            text("W", "Issued for tender", 100, -5, 2.5, insert),
        };
        // V lies 7.5 / 2.5 = 3 heights below L1 and 5 / 2.5 = 2 heights above L2, within reach of
        // two labels for different fields. Neither wins: V loses even its general role and reports
        // the conflict. W is 2 heights below a drawing number label and keeps its first-pass role,
        // since plain words under such a label do not become a value.
        const QList<CadTextRoleAssessment> roles = CadTextRoleClassifier::classify(texts);
        QCOMPARE(roles.at(2),
            (CadTextRoleAssessment {
                CadTextRole::Unknown, 0.0, QString(), QStringLiteral("conflicting_title_field_evidence") }));
        QCOMPARE(roles.at(4),
            (CadTextRoleAssessment {
                CadTextRole::GeneralText, 0.6, QString(), QStringLiteral("natural_language") }));
    }

    void titleBlockFixture()
    {
        const FragmentTests::Analysis analysis
            = FragmentTests::analyse(FragmentTests::loadFixture("title-block.json"));
        // Lookups below go by id, so the total is checked first to catch a text that is missing or
        // added.
        QCOMPARE(analysis.roles.size(), 12);
        // A failed comparison returns from this lambda alone, so the remaining ids are still
        // checked and one run can report several wrong roles.
        const auto check = [&](const char *id, const char *role, double confidence, const char *field,
                               const char *evidence) {
            const CadTextRoleAssessment a = analysis.roles.value(QString::fromLatin1(id));
            QCOMPARE(CadTextRoleClassifier::roleKey(a.role), QString::fromLatin1(role));
            QCOMPARE(a.confidence, confidence);
            QCOMPARE(a.titleField, QString::fromLatin1(field));
            QCOMPARE(a.evidence, QString::fromLatin1(evidence));
        };
        check("T1", "title_label", 0.99, "drawing_title", "exact_title_field_label");
        // Two texts get the same title field, so one field can have more than one value, as when a
        // title runs over two lines.
        check("T2", "drawing_title_value", 0.96, "drawing_title", "same_insert_near_title_label");
        check("T3", "drawing_title_value", 0.96, "drawing_title", "same_insert_near_title_label");
        check("T4", "title_label", 0.99, "drawing_number", "exact_title_field_label");
        // Identifiers keep an empty title field in this block, although it also holds labels for
        // the drawing number and the scale.
        check("T5", "identifier", 0.98, "", "structured_identifier");
        check("T6", "title_label", 0.99, "revision", "exact_title_field_label");
        check("T7", "general_text", 0.6, "", "natural_language");
        check("T8", "title_label", 0.99, "project_name", "exact_title_field_label");
        check("T9", "project_name_value", 0.96, "project_name", "same_insert_near_title_label");
        check("T10", "title_label", 0.99, "scale", "exact_title_field_label");
        check("T11", "identifier", 0.98, "", "structured_identifier");
        check("T12", "general_text", 0.6, "", "natural_language");
    }
};

} // namespace

// The class is hidden in the unnamed namespace; the caller gets sole ownership of the new object
// through the base type.
std::unique_ptr<QObject> FragmentTests::makeRoleClassifierTest()
{
    return std::make_unique<RoleClassifierTest>();
}

#include "tst_role_classifier.moc"
