// Plan creation: annotation, texts decided locally, groups, protection,
// dictionary, contexts and requests.

#include "PlannerTests.h"

#include "support/EntityListFixtures.h"
#include "translation/resources/GlossaryMatcher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QFileInfo>
#include <QTest>

namespace {

// Plans small drawings and checks what becomes of each text: answered on the spot, kept as it is,
// or sent in a request with masked text and context. A Run holds the inputs of one planning call,
// and the tests change just the fields they are about. The outcome is then looked up by entity id
// for direct results and by entity index for requests. Several tests go on through finalize with a
// fake translator, to see that masked parts and shared answers return to the right entities.
const QVariantMap kModel{{QStringLiteral("dxfSection"), QStringLiteral("ENTITIES")}};

// The entity type makes the planner read formatting codes in the text; kModel has the same section
// but no type.
QVariantMap mtext()
{
    return {{QStringLiteral("entityType"), QStringLiteral("MTEXT")}, {QStringLiteral("dxfSection"), QStringLiteral("ENTITIES")}};
}

// A dictionary whose answers the test writes.
class ScriptedDictionary : public ICadDictionary
{
public:
    // A text that is not listed yields a default-constructed match, which the planner takes as no
    // hit.
    QHash<QString, CadDictionaryMatch> exact;                     // by text
    QHash<QString, QList<CadDictionarySuggestion>> suggested;     // by text
    // Mutable because look-ups are const. It keeps the order of the queries as well as their
    // number.
    mutable QStringList exactQueries;

    // Only the text counts here. The hash compares it exactly, so "general  notes" would not find
    // "GENERAL NOTES".
    CadDictionaryMatch lookupExact(const QString &text, const QString &, const QString &, const QString &,
                                   bool) const override
    {
        exactQueries.append(text);
        return exact.value(text);
    }
    QList<CadDictionarySuggestion> suggestions(const QString &text, const QString &, const QString &, const QString &,
                                               bool, int limit) const override
    {
        // The caller's limit is kept, as the planner may ask for fewer suggestions than the test
        // has listed.
        return suggested.value(text).mid(0, limit);
    }
    QString fingerprint() const override { return QStringLiteral("scripted"); }
};

struct Run
{
    QString from = QStringLiteral("en");
    QString to = QStringLiteral("zh-CN");
    GlossarySnapshot glossary;
    CadWriteMode mode = CadWriteMode::Replace;
    std::shared_ptr<const IProtectionUnit> protection = installedProtection();
    // Tests that must rule out answers or hints from the installed dictionary set this to null.
    std::shared_ptr<const ICadDictionary> dictionary = installedDictionary();
    QList<CadAxisSegment> segments;

    // A new planner is made for each call and the Run stays unchanged, so a test can alter one
    // field and plan again.
    TranslationPlan plan(const QList<TextEntity> &entities) const
    {
        return TranslationPlanner(protection, dictionary)
            .createPlan(entities, from, to, QString(), false, glossary, mode, segments);
    }
};

QString directTextOf(const TranslationPlan &plan, const QString &id)
{
    for (const TranslationResult &result : plan.directResults) {
        if (result.id == id)
            return result.translatedText;
    }
    // A marker instead of an empty string, so that "no direct result" cannot be mistaken for an
    // empty translation.
    return QStringLiteral("<none>");
}

// The request whose unit maps entity `index`.
const TranslationRequest *requestOf(const TranslationPlan &plan, qsizetype index)
{
    // The result points into the plan's own request list. It holds only while that plan is neither
    // changed nor replaced, and two entities share a request exactly when their pointers are
    // equal. Null means that no request covers the entity.
    for (const TranslationRequest &request : plan.requests) {
        for (const TranslationPlanMapping &mapping : plan.units.value(request.id).mappings) {
            if (mapping.entityIndexes.contains(index))
                return &request;
        }
    }
    return nullptr;
}

QJsonObject contextOf(const TranslationRequest *request)
{
    // A null request and an empty context both give an empty object, so a missing context shows up
    // as a failed comparison and not as a crash.
    return request ? QJsonDocument::fromJson(request->context.toUtf8()).object() : QJsonObject();
}

GlossarySnapshot glossary(const QList<QPair<QString, QString>> &terms, const QString &mode)
{
    GlossarySnapshot snapshot;
    for (const auto &[source, target] : terms) {
        GlossaryTerm term;
        term.id = source;
        term.sourceTerm = source;
        term.targetTerm = target;
        term.matchMode = mode;
        snapshot.terms.append(term);
    }
    // Preparation comes after the last term is in place, because it works on the filled snapshot.
    GlossaryMatcher::prepare(&snapshot);
    return snapshot;
}

std::shared_ptr<TamperedProtection> tampered(TamperedProtection::Tamper tamper)
{
    // The function may alter the installed unit's outputs before the planner sees them. An empty
    // function leaves them alone, which is enough for counting calls.
    return std::make_shared<TamperedProtection>(installedProtection(), std::move(tamper));
}

} // namespace

class PlanCreationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyDrawing()
    {
        Run run;
        const auto protection = tampered({});
        run.protection = protection;
        const TranslationPlan plan = run.plan({});
        QVERIFY(plan.ok);
        QVERIFY(plan.requests.isEmpty() && plan.directResults.isEmpty() && plan.units.isEmpty());
        // Counts cannot be negative, so a sum of 0 means that all four are 0.
        QCOMPARE(plan.entityCount + plan.uniqueTextCount + plan.apiUnitCount + plan.fullyProtectedCount, 0);
        // The protection unit is called once even when there is nothing to protect.
        QCOMPARE(protection->protectCalls.loadRelaxed(), 1);
    }

    void groupsByNormalisedText()
    {
        const TranslationPlan plan = Run().plan({textEntity(QStringLiteral("1"), QStringLiteral("Pump Room")),
                                                 textEntity(QStringLiteral("2"), QStringLiteral("PUMP  ROOM")),
                                                 textEntity(QStringLiteral("3"), QStringLiteral("Pump-Room"))});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        // Case and repeated blanks do not separate texts, but a hyphen does: "PUMP  ROOM" joins
        // "Pump Room", while "Pump-Room" forms its own group.
        QCOMPARE(plan.uniqueTextCount, 2);
        QCOMPARE(plan.requests.size(), 2);
        QCOMPARE(plan.units.value(QStringLiteral("t000000")).mappings.first().entityIndexes, (QList<qsizetype>{0, 1}));
        const TranslationRequest &request = plan.requests.first();
        // The spelling of the first entity in the group is the one sent.
        QCOMPARE(request.text, QStringLiteral("Pump Room"));
        QCOMPARE(request.context, QString()); // nothing to say: empty, not "{}"
        QCOMPARE(request.profile, QStringLiteral("cad"));
        QCOMPARE(request.sourceLanguage, QStringLiteral("en"));
        QCOMPARE(request.repairUnits, 1);
        // Plain texts give a request that must stay whole; in mtextProjection a group with an
        // MTEXT entity gives a segmentable one.
        QVERIFY(!request.segmentable);
        // Every entity carries its role.
        QCOMPARE(plan.entities[0].properties.value(QStringLiteral("cadRoleFingerprint")).toString(),
                 QStringLiteral("cad-text-role-v3"));
    }

    void withoutProtectionUnit()
    {
        Run run;
        run.protection = nullptr;
        // The second text is empty on purpose: it needs no translation, yet it gets no direct
        // result either once planning fails.
        const TranslationPlan plan = run.plan({textEntity(QStringLiteral("1"), QStringLiteral("Pump Room")),
                                               textEntity(QStringLiteral("2"), QString())});
        QVERIFY(!plan.ok);
        QCOMPARE(plan.error, QStringLiteral("Protection unit is not configured"));
        QCOMPARE(plan.entityCount, 2);
        QVERIFY(plan.directResults.isEmpty() && plan.requests.isEmpty());
        // Roles are written before the missing unit is noticed, so the failed plan still carries
        // annotated entities.
        QVERIFY(plan.entities[0].properties.contains(QStringLiteral("cadRole")));
    }

    void mtextProjection()
    {
        // Without their codes the first text reads "Pump Room", like the second, and the third has
        // nothing left but a height code.
        const TranslationPlan plan = Run().plan(
            {textEntity(QStringLiteral("1"), QStringLiteral("{\\fArial|b1;Pump Room}"), 0, 0, QStringLiteral("0"), mtext()),
             textEntity(QStringLiteral("2"), QStringLiteral("Pump Room"), 100, 0, QStringLiteral("0"), kModel),
             textEntity(QStringLiteral("3"), QStringLiteral("{\\H2.5x;}"), 200, 0, QStringLiteral("0"), mtext())});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        // The entity keeps the raw text; the plain reading is used for grouping and for the
        // request.
        QCOMPARE(plan.entities[0].text, QStringLiteral("{\\fArial|b1;Pump Room}"));
        QVERIFY(plan.entities[0].properties.value(QStringLiteral("plainMTextProjection")).toBool());
        QCOMPARE(plan.requests.size(), 1);
        QCOMPARE(plan.requests[0].text, QStringLiteral("Pump Room"));
        QVERIFY(plan.requests[0].segmentable);
        QCOMPARE(plan.units.value(QStringLiteral("t000000")).mappings.first().entityIndexes, (QList<qsizetype>{0, 1}));
        // Nothing visible: kept as parsed.
        QCOMPARE(directTextOf(plan, QStringLiteral("3")), QStringLiteral("{\\H2.5x;}"));
        // The text with no visible content counts as fully protected.
        QCOMPARE(plan.fullyProtectedCount, 1);

        FunctionTranslator translator;
        const QList<TranslationResult> results =
            TranslationPlanner(installedProtection(), nullptr).finalize(plan, translator.translateBatch(plan.requests));
        // The fake translator puts the target language in front of the text. Results follow the
        // order of the entities, and the one answer serves both of them; the font code does not
        // come back.
        QCOMPARE(results[0].translatedText, QStringLiteral("zh-CN:Pump Room"));
        QCOMPARE(results[1].translatedText, QStringLiteral("zh-CN:Pump Room"));
        // The source text of a result is the raw one, codes included.
        QCOMPARE(results[0].sourceText, QStringLiteral("{\\fArial|b1;Pump Room}"));
    }

    void glossaryAnswersFirst()
    {
        Run run;
        run.from = QStringLiteral("auto");
        // The first term is already Chinese, the target language, and the second looks like audit
        // metadata. Either could be settled without the glossary, so both show that the glossary
        // is asked before those rules.
        run.glossary = glossary({{QStringLiteral("泵房"), QStringLiteral("水泵房")},
                                 {QStringLiteral("FILE PATH: C:\\Users\\pat\\A-101.dwg"), QStringLiteral("路径")}},
                                QStringLiteral("whole"));
        const TranslationPlan plan = run.plan({textEntity(QStringLiteral("1"), QStringLiteral("泵房")),
                                               textEntity(QStringLiteral("2"), QStringLiteral("FILE PATH: C:\\Users\\pat\\A-101.dwg")),
                                               textEntity(QStringLiteral("3"), QStringLiteral("FILE PATH: C:\\Users\\pat\\B-7.dwg"))});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        QCOMPARE(directTextOf(plan, QStringLiteral("1")), QStringLiteral("水泵房"));
        QCOMPARE(directTextOf(plan, QStringLiteral("2")), QStringLiteral("路径"));
        // Glossary answers are counted together with dictionary hits.
        QCOMPARE(plan.exactDictionaryHitCount, 2);
        // The Chinese text was answered by its term, so it is not also counted as being in the
        // target language.
        QCOMPARE(plan.alreadyTargetCount, 0);
        // Audit metadata that is no glossary term stays as it is.
        QVERIFY(plan.entities[2].properties.value(QStringLiteral("drawingAuditMetadata")).toBool());
        QCOMPARE(directTextOf(plan, QStringLiteral("3")), QStringLiteral("FILE PATH: C:\\Users\\pat\\B-7.dwg"));
        QCOMPARE(plan.fullyProtectedCount, 1);
    }

    void listMarkers_data()
    {
        QTest::addColumn<QString>("text");
        // An empty expectation means that the text must not be taken as a list marker.
        QTest::addColumn<QString>("expected");
        QTest::newRow("full-width parentheses") << QStringLiteral("（三）") << QStringLiteral("(3)");
        QTest::newRow("enumeration comma") << QStringLiteral("十二、") << QStringLiteral("12.");
        QTest::newRow("full-width colon") << QStringLiteral("五：") << QStringLiteral("5:");
        // Outer blanks disappear in the result, unlike the punctuation in the other rows.
        QTest::newRow("bare") << QStringLiteral(" 三 ") << QStringLiteral("3");
        QTest::newRow("closing parenthesis") << QStringLiteral("七)") << QStringLiteral("7)");
        QTest::newRow("ASCII parentheses") << QStringLiteral("(十)") << QStringLiteral("(10)");
        QTest::newRow("twenty") << QStringLiteral("二十.") << QStringLiteral("20.");
        // The units add up: 1 x 100, a filler zero, and 5 give 105.
        QTest::newRow("hundred and five") << QStringLiteral("一百零五") << QStringLiteral("105");
        // 3 x 1000 plus 2 x 100 gives 3200, and the ideographic full stop becomes a plain one.
        QTest::newRow("thousands") << QStringLiteral("三千二百。") << QStringLiteral("3200.");
        // With no unit characters the digits are read one by one, so the zero keeps its place.
        QTest::newRow("positional") << QStringLiteral("二〇二四") << QStringLiteral("2024");
        // Ten before hundred is no well-formed number and must not be guessed at.
        QTest::newRow("units out of order") << QStringLiteral("十百") << QString();
        QTest::newRow("not numerals") << QStringLiteral("第三章") << QString();
        // An ASCII opening parenthesis does not pair with a full-width closing one.
        QTest::newRow("mixed parentheses") << QStringLiteral("(三）") << QString();
        // All nine characters are digits and would read as 123456789, so the length alone rules
        // this one out.
        QTest::newRow("too long") << QStringLiteral("一二三四五六七八九") << QString();
    }

    void listMarkers()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        Run run;
        run.from = QStringLiteral("zh-Hans");
        run.to = QStringLiteral("en");
        // With no dictionary and an empty glossary, a hit can come from the marker rule alone,
        // which makes the hit count a fair test of it.
        run.dictionary = nullptr;
        const TranslationPlan plan = run.plan({textEntity(QStringLiteral("1"), text)});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        if (expected.isEmpty()) {
            // The count is checked rather than the direct text, because a text that is no marker
            // may still be settled in some other way.
            QCOMPARE(plan.exactDictionaryHitCount, 0);
        } else {
            QCOMPARE(directTextOf(plan, QStringLiteral("1")), expected);
            QCOMPARE(plan.exactDictionaryHitCount, 1);
        }
        // Plain "zh" is no explicit choice: no marker test.
        run.from = QStringLiteral("zh");
        // This runs for every row, so the convertible ones must lose their hit as well.
        QCOMPARE(run.plan({textEntity(QStringLiteral("1"), text)}).exactDictionaryHitCount, 0);
    }

    void bilingualTexts_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("expected");
        QTest::newRow("replace") << int(CadWriteMode::Replace) << QStringLiteral("Pump room");
        // Beside the source: its own text as parsed, which the bilingual
        // writer recognises as no translation and leaves alone (its plain
        // reading, with symbol codes as characters, could pass for a new text).
        QTest::newRow("append") << int(CadWriteMode::Append) << QStringLiteral("泵房\\PPump room");
        QTest::newRow("prepend") << int(CadWriteMode::Prepend) << QStringLiteral("泵房\\PPump room");
    }

    void bilingualTexts()
    {
        QFETCH(int, mode);
        QFETCH(QString, expected);
        Run run;
        run.from = QStringLiteral("zh-Hans");
        run.to = QStringLiteral("en");
        // The mode travels through the data table as an int and is cast back here.
        run.mode = CadWriteMode(mode);
        // One MTEXT holds the Chinese line, a paragraph break and its English version. The second
        // entity is plain English, already the target language.
        const TranslationPlan plan = run.plan({textEntity(QStringLiteral("1"), QStringLiteral("泵房\\PPump room"), 0, 0,
                                                          QStringLiteral("0"), mtext()),
                                               textEntity(QStringLiteral("2"), QStringLiteral("Pump room"))});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        // In replace mode the English half alone becomes the result; beside the source the whole
        // text stays.
        QCOMPARE(directTextOf(plan, QStringLiteral("1")), expected);
        // The two-language text counts as a selection in all three modes, even where its text
        // stays as it was, and the plain English one is counted separately.
        QCOMPARE(plan.bilingualSelectionCount, 1);
        QCOMPARE(plan.alreadyTargetCount, 1);
        QVERIFY(plan.requests.isEmpty());
    }

    void nothingLeftToTranslate()
    {
        const TranslationPlan plan = Run().plan({textEntity(QStringLiteral("1"), QStringLiteral("DN100")),
                                                 textEntity(QStringLiteral("2"), QStringLiteral("dn100")),
                                                 textEntity(QStringLiteral("3"), QStringLiteral("   "))});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        QVERIFY(plan.requests.isEmpty());
        // Entities are counted here, not groups: the two spellings of DN100 and the blank text
        // make three.
        QCOMPARE(plan.fullyProtectedCount, 3);
        // A kept text returns in its own spelling and not in that of the first entity in its
        // group.
        QCOMPARE(directTextOf(plan, QStringLiteral("2")), QStringLiteral("dn100"));
    }

    void dictionary()
    {
        auto dictionary = std::make_shared<ScriptedDictionary>();
        CadDictionaryMatch safe;
        safe.found = true;
        // This flag decides whether a match may answer alone. "GENERAL NOTES" has it and needs no
        // request; "NOTES" is found as well but lacks it, and so goes out with a hint.
        safe.standaloneSafe = true;
        safe.targetText = QStringLiteral("总说明");
        dictionary->exact.insert(QStringLiteral("GENERAL NOTES"), safe);
        CadDictionaryMatch unsafe = safe;
        unsafe.standaloneSafe = false;
        unsafe.targetText = QStringLiteral("说明");
        dictionary->exact.insert(QStringLiteral("NOTES"), unsafe);
        // The same entry is offered as a suggestion, which is how its target reaches the request
        // after the exact match was not used.
        dictionary->suggested.insert(QStringLiteral("NOTES"),
                                     {CadDictionarySuggestion{QStringLiteral("gen.notes"), QStringLiteral("NOTES"),
                                                              QStringLiteral("说明"), QStringLiteral("general"), 1.0, false}});
        Run run;
        run.dictionary = dictionary;
        const TranslationPlan plan = run.plan({textEntity(QStringLiteral("1"), QStringLiteral("GENERAL NOTES"), 0, 0, QStringLiteral("0"), kModel),
                                               textEntity(QStringLiteral("2"), QStringLiteral("general  notes"), 9, 0, QStringLiteral("0"), kModel),
                                               textEntity(QStringLiteral("3"), QStringLiteral("NOTES"), 0, 10, QStringLiteral("0"), kModel)});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        // One look-up per group, with the group's first text.
        QCOMPARE(dictionary->exactQueries, (QStringList{QStringLiteral("GENERAL NOTES"), QStringLiteral("NOTES")}));
        QCOMPARE(directTextOf(plan, QStringLiteral("2")), QStringLiteral("总说明"));
        // Hits are counted per entity: one look-up answered the two spellings of "GENERAL NOTES".
        QCOMPARE(plan.exactDictionaryHitCount, 2);
        QCOMPARE(plan.fuzzyHintUnitCount, 1);
        QCOMPARE(plan.requests.size(), 1);
        const QJsonObject context = contextOf(requestOf(plan, 2));
        const QJsonObject hint = context.value(QStringLiteral("dictionary_suggestions")).toArray().first().toObject();
        QCOMPARE(hint.value(QStringLiteral("suggested_target")).toString(), QStringLiteral("说明"));
        // The hint is marked as non-binding even at a similarity of 1.0.
        QVERIFY(hint.value(QStringLiteral("non_binding")).toBool());
        QCOMPARE(hint.value(QStringLiteral("similarity")).toDouble(), 1.0);
        // From (0, 10) the first spelling is 10 away and the second, at (9, 0), about 13.5, so the
        // capitals come first.
        QCOMPARE(context.value(QStringLiteral("nearbyTexts")).toArray().first().toString(), QStringLiteral("GENERAL NOTES"));
        QCOMPARE(plan.contextVariantCount, 1);
        // The context is compact JSON on one line, ending with an array.
        QVERIFY(plan.requests[0].context.endsWith(QStringLiteral("]}")) && !plan.requests[0].context.contains(QLatin1Char('\n')));
    }

    void variantsAndSharedRequests()
    {
        auto dictionary = std::make_shared<ScriptedDictionary>();
        // The suggestion for the singular form gives this group a context of its own. "PUMP P-101"
        // and "PUMP P-202" have no suggestion here.
        dictionary->suggested.insert(QStringLiteral("GENERAL NOTE"),
                                     {CadDictionarySuggestion{QStringLiteral("gen.general-notes"), QStringLiteral("GENERAL NOTES"),
                                                              QStringLiteral("总说明"), QStringLiteral("general"), 0.92, false}});
        Run run;
        run.dictionary = dictionary;
        // Three occurrences of one text lie 1000 apart, each with a label 5 above it: "Level 1"
        // twice and "Roof" once. The pumps stand far off so that they are nobody's nearest text.
        const TranslationPlan plan = run.plan(
            {textEntity(QStringLiteral("1"), QStringLiteral("GENERAL NOTE"), 0, 0, QStringLiteral("0"), kModel),
             textEntity(QStringLiteral("2"), QStringLiteral("Level 1"), 0, 5, QStringLiteral("0"), kModel),
             textEntity(QStringLiteral("3"), QStringLiteral("GENERAL NOTE"), 1000, 0, QStringLiteral("0"), kModel),
             textEntity(QStringLiteral("4"), QStringLiteral("Level 1"), 1000, 5, QStringLiteral("0"), kModel),
             textEntity(QStringLiteral("5"), QStringLiteral("general note"), 2000, 0, QStringLiteral("0"), kModel),
             textEntity(QStringLiteral("6"), QStringLiteral("Roof"), 2000, 5, QStringLiteral("0"), kModel),
             textEntity(QStringLiteral("7"), QStringLiteral("PUMP P-101"), 5000, 0, QStringLiteral("0"), kModel),
             textEntity(QStringLiteral("8"), QStringLiteral("PUMP P-202"), 9000, 0, QStringLiteral("0"), kModel)});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        QCOMPARE(plan.contextVariantCount, 2);
        const TranslationRequest *first = requestOf(plan, 0);
        // Entities 0 and 2 are far apart but have the same surroundings, so they share a request.
        // Entity 4 belongs to the same text group and still gets its own, because its surroundings
        // differ.
        QVERIFY(first && first == requestOf(plan, 2) && first != requestOf(plan, 4));
        // Neighbour texts are masked too before they enter a context: the 1 of "Level 1" has
        // become a token.
        QCOMPARE(contextOf(first).value(QStringLiteral("nearbyTexts")).toArray().first().toString(),
                 QStringLiteral("Level __ZVK_P0__"));
        QCOMPARE(contextOf(requestOf(plan, 4)).value(QStringLiteral("nearbyTexts")).toArray().first().toString(),
                 QStringLiteral("Roof"));
        // Two groups that protect to one text share one request, one mapping each.
        const TranslationRequest *pump = requestOf(plan, 6);
        QVERIFY(pump && pump == requestOf(plan, 7));
        // One mapping per group is needed because the token stands for P-101 in one and for P-202
        // in the other.
        QCOMPARE(plan.units.value(pump->id).mappings.size(), 2);

        FunctionTranslator echo;
        const QString violation = roundTripViolation(TranslationPlanner(run.protection, run.dictionary), plan, echo);
        QVERIFY2(violation.isEmpty(), qPrintable(violation));
        const QList<TranslationResult> results =
            TranslationPlanner(run.protection, nullptr).finalize(plan, echo.translateBatch(plan.requests));
        // Both results come from one answer, and each gets its own identifier back.
        QCOMPARE(results[6].translatedText, QStringLiteral("zh-CN:PUMP P-101"));
        QCOMPARE(results[7].translatedText, QStringLiteral("zh-CN:PUMP P-202"));
    }

    void titleValues()
    {
        // Entity type and tag together make the text a title value; the tag names the field.
        const QVariantMap titleAttribute{{QStringLiteral("entityType"), QStringLiteral("ATTRIB")},
                                         {QStringLiteral("attributeTag"), QStringLiteral("DRAWING_TITLE")},
                                         {QStringLiteral("dxfSection"), QStringLiteral("ENTITIES")}};
        Run run;
        run.dictionary = nullptr;
        QList<TextEntity> entities{
            textEntity(QStringLiteral("1"), QStringLiteral("GROUND FLOOR PLAN"), 0, 0, QStringLiteral("0"), titleAttribute),
            textEntity(QStringLiteral("2"), QStringLiteral("GROUND FLOOR PLAN"), 500, 0, QStringLiteral("0"), titleAttribute)};
        TranslationPlan plan = run.plan(entities);
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        QCOMPARE(plan.requests.size(), 1);
        const QJsonObject context = contextOf(&plan.requests[0]);
        // The role is the whole context here: no neighbour texts and no hints are added.
        QCOMPARE(context.keys(), QStringList{QStringLiteral("cad_semantics")});
        const QJsonObject semantics = context.value(QStringLiteral("cad_semantics")).toObject();
        QCOMPARE(semantics.value(QStringLiteral("cad_role")).toString(), QStringLiteral("drawing_title_value"));
        QCOMPARE(semantics.value(QStringLiteral("cad_field")).toString(), QStringLiteral("drawing_title"));
        // The rule version equals the role fingerprint written on the entities, so the two must
        // change together.
        QCOMPARE(semantics.value(QStringLiteral("rule_version")).toString(), QStringLiteral("cad-text-role-v3"));
        QCOMPARE(semantics.value(QStringLiteral("guidance")).toString(),
                 QStringLiteral("translate natural language; preserve identifiers"));

        // One occurrence that is not a confident title value: no role context for the group.
        entities.append(textEntity(QStringLiteral("3"), QStringLiteral("GROUND FLOOR PLAN"), 900, 900, QStringLiteral("0"), kModel));
        // The third entity has the same text but no title attribute. All three still form one
        // group with one request.
        plan = run.plan(entities);
        QCOMPARE(plan.requests.size(), 1);
        QCOMPARE(plan.requests[0].context, QString());
    }

    void shortChineseLabelGetsRepairContext()
    {
        Run run;
        run.from = QStringLiteral("zh-Hans");
        run.to = QStringLiteral("en");
        run.dictionary = nullptr;
        // The first label has two spellings of one text above it, at 3 and 6, then other labels at
        // 9 and 12. A second occurrence of the label stands 100 to the right with neighbours of
        // its own.
        const QList<TextEntity> entities{
            textEntity(QStringLiteral("1"), QStringLiteral("泵房"), 0, 0, QStringLiteral("0"), kModel),
            textEntity(QStringLiteral("2"), QStringLiteral("一层 平面"), 0, 3, QStringLiteral("0"), kModel),
            textEntity(QStringLiteral("3"), QStringLiteral("一层  平面"), 0, 6, QStringLiteral("0"), kModel),
            textEntity(QStringLiteral("4"), QStringLiteral("水泵"), 0, 9, QStringLiteral("0"), kModel),
            textEntity(QStringLiteral("5"), QStringLiteral("阀门"), 0, 12, QStringLiteral("0"), kModel),
            textEntity(QStringLiteral("6"), QStringLiteral("泵房"), 100, 0, QStringLiteral("0"), kModel),
            textEntity(QStringLiteral("7"), QStringLiteral("消防"), 100, 3, QStringLiteral("0"), kModel),
            textEntity(QStringLiteral("8"), QStringLiteral("配电"), 100, 6, QStringLiteral("0"), kModel)};
        TranslationPlan plan = run.plan(entities);
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        const TranslationRequest *label = requestOf(plan, 0);
        // Checked first, because the pointer is used directly below.
        QVERIFY(label);
        QCOMPARE(label->context, QString()); // the repair context is not sent
        // The neighbours travel in a field of their own, apart from the context that is sent.
        const QJsonArray nearby =
            QJsonDocument::fromJson(label->nearbyContext.toUtf8()).object().value(QStringLiteral("nearbyTexts")).toArray();
        QCOMPARE(nearby.size(), 4);
        QCOMPARE(nearby.at(0).toString(), QStringLiteral("一层 平面"));
        // The second spelling, at distance 6, is merged with the first, so the next entry is the
        // text at 9. The merging also explains why labels near the second occurrence are needed to
        // reach four entries.
        QCOMPARE(nearby.at(1).toString(), QStringLiteral("水泵"));

        run.from = QStringLiteral("zh");
        // Replacing the plan ends the life of the request that label points to, so the request is
        // looked up again.
        plan = run.plan(entities);
        // Plain "zh" does not count as an explicit choice of script here either, just as for list
        // markers.
        QCOMPARE(requestOf(plan, 0)->nearbyContext, QString());
    }

    void technicalExpression()
    {
        Run run;
        run.from = QStringLiteral("zh-Hans");
        run.to = QStringLiteral("en");
        run.dictionary = nullptr;
        // The size code is protected and the Chinese word for steel pipe remains, so the request
        // carries a mixed technical expression.
        const TranslationPlan plan = run.plan({textEntity(QStringLiteral("1"), QStringLiteral("DN100钢管"))});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        QCOMPARE(plan.requests.size(), 1);
        const QJsonObject expression =
            contextOf(&plan.requests[0]).value(QStringLiteral("cad_technical_expression")).toObject();
        // The fragments list what is left to translate once DN100 has been set aside.
        QCOMPARE(expression.value(QStringLiteral("source_fragments")).toArray(), QJsonArray{QStringLiteral("钢管")});
        QCOMPARE(expression.value(QStringLiteral("rule_version")).toString(), QStringLiteral("cad-tech-expression-v2"));
        QCOMPARE(plan.contextVariantCount, 1);
    }

    void fragments()
    {
        EntityListFixtures::EntityList wrapped;
        QString error;
        QVERIFY2(EntityListFixtures::load(EntityListFixtures::fixturePath(QStringLiteral("wrapped-lines.json")), &wrapped, &error),
                 qPrintable(error));
        Run run;
        // The axis segments belong to the fixture and go into the plan with its texts; they are
        // replaced below when the second fixture is loaded.
        run.segments = wrapped.segments;
        const TranslationPlan plan = run.plan(wrapped.texts);
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        QVERIFY(plan.fragmentGroupCount >= 1);
        QVERIFY(plan.entities[0].properties.contains(QStringLiteral("cadFragmentGroup")));
        QCOMPARE(plan.entities[0].properties.value(QStringLiteral("cadFragmentFingerprint")).toString(),
                 QStringLiteral("cad-fragment-context-v3"));
        // Positions start at 0: the first entity is the first of two lines, and its companion is
        // the line at position 1.
        const QJsonObject group = contextOf(requestOf(plan, 0)).value(QStringLiteral("fragment_group")).toObject();
        QCOMPARE(group.value(QStringLiteral("companion_text")).toString(), QStringLiteral("control panel"));
        QCOMPARE(group.value(QStringLiteral("position")).toInt(), 0);
        QCOMPARE(group.value(QStringLiteral("line_count")).toInt(), 2);
        QCOMPARE(group.value(QStringLiteral("companion_position")).toInt(), 1);

        EntityListFixtures::EntityList glyphs;
        QVERIFY2(EntityListFixtures::load(EntityListFixtures::fixturePath(QStringLiteral("glyph-run.json")), &glyphs, &error),
                 qPrintable(error));
        run.from = QStringLiteral("zh-Hans");
        run.to = QStringLiteral("en");
        run.segments = glyphs.segments;
        const TranslationPlan glyphPlan = run.plan(glyphs.texts);
        QVERIFY2(planViolation(glyphPlan).isEmpty(), qPrintable(planViolation(glyphPlan)));
        int preserved = 0;
        for (qsizetype i = 0; i < glyphPlan.entities.size(); ++i) {
            if (glyphPlan.entities[i].properties.value(QStringLiteral("cadFragmentPreserveSourceGroup")).toBool()) {
                ++preserved;
                // Entities marked to preserve their source group must have a direct result equal
                // to their own text.
                QCOMPARE(directTextOf(glyphPlan, glyphPlan.entities[i].id), glyphPlan.entities[i].text);
            }
        }
        // Without this minimum the loop would also pass if no entity had been marked at all.
        QVERIFY(preserved >= 3);
    }

    void protectionFaults_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("error");
        // The number of requests that the plan still holds when it stops. Outputs are handled in
        // order, so a fault in the second one leaves the request of the first.
        QTest::addColumn<int>("requestsKept");
        QTest::newRow("second output failed") << 0 << QStringLiteral("Protection failed for u000001: rules broke") << 1;
        // A missing output is noticed before any output is handled, so no request is built.
        QTest::newRow("output missing") << 1 << QStringLiteral("Protection unit returned an incomplete batch") << 0;
        QTest::newRow("unknown group") << 2 << QStringLiteral("Protection unit returned an unknown group u999999") << 0;
        QTest::newRow("group twice") << 3 << QStringLiteral("Protection unit returned group u000000 twice") << 1;
    }

    void protectionFaults()
    {
        QFETCH(int, fault);
        QFETCH(QString, error);
        QFETCH(int, requestsKept);
        Run run;
        // The fault number is captured by value, since the function runs later, inside the
        // planning call.
        run.protection = tampered([fault](QList<ProtectionOutput> &outputs) {
            if (fault == 0) {
                outputs[1].success = false;
                outputs[1].error = QStringLiteral("rules broke");
            } else if (fault == 1) {
                outputs.removeLast();
            } else if (fault == 2) {
                outputs[0].id = QStringLiteral("u999999");
            } else {
                outputs[1].id = outputs[0].id;
            }
        });
        // Three different texts give three groups and so three outputs, enough for each fault to
        // find the ones it changes.
        const TranslationPlan plan = run.plan({textEntity(QStringLiteral("1"), QStringLiteral("Pump Room")),
                                               textEntity(QStringLiteral("2"), QStringLiteral("Valve chamber")),
                                               textEntity(QStringLiteral("3"), QStringLiteral("Stair core"))});
        QVERIFY(!plan.ok);
        QCOMPARE(plan.error, error);
        QCOMPARE(plan.requests.size(), requestsKept);
        // The unit count stays 0 after a failure, even when a request has already been built.
        QCOMPARE(plan.apiUnitCount, 0);
    }

    void outputsInAnyOrder()
    {
        Run run;
        run.protection = tampered([](QList<ProtectionOutput> &outputs) { std::reverse(outputs.begin(), outputs.end()); });
        run.dictionary = nullptr;
        const TranslationPlan plan = run.plan({textEntity(QStringLiteral("1"), QStringLiteral("Pump Room")),
                                               textEntity(QStringLiteral("2"), QStringLiteral("Valve chamber"))});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        // Requests follow the order of the outputs, so the second text now comes first.
        QCOMPARE(plan.requests[0].text, QStringLiteral("Valve chamber"));
        // The mapping goes by the id of the output and not by its position: t000000 belongs to
        // entity 1.
        QCOMPARE(plan.units.value(QStringLiteral("t000000")).mappings.first().entityIndexes, QList<qsizetype>{1});
    }

    void glossaryTokensComeBack()
    {
        Run run;
        // In phrase mode the term may stand inside a longer text, and "Fire pump" matches despite
        // its capital.
        run.glossary = glossary({{QStringLiteral("fire pump"), QStringLiteral("消防泵")}}, QStringLiteral("phrase"));
        const TranslationPlan plan = run.plan({textEntity(QStringLiteral("1"), QStringLiteral("Fire pump P-101 start"))});
        QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
        // Glossary terms and protected identifiers get separate kinds of token, so each can be
        // restored by its own rule.
        QCOMPARE(plan.requests[0].text, QStringLiteral("__ZVK_G0000__ __ZVK_P0__ start"));
        FunctionTranslator echo;
        const QString violation = roundTripViolation(TranslationPlanner(run.protection, run.dictionary), plan, echo);
        QVERIFY2(violation.isEmpty(), qPrintable(violation));
        const QList<TranslationResult> results =
            TranslationPlanner(run.protection, nullptr).finalize(plan, echo.translateBatch(plan.requests));
        // The glossary token comes back as the target term, while the identifier returns exactly
        // as it was in the source.
        QCOMPARE(results[0].translatedText, QStringLiteral("zh-CN:消防泵 P-101 start"));
    }

    // Every invariant of a usable plan, and an echo round trip, on every
    // entity-list fixture.
    void invariantsOnEntityFixtures_data()
    {
        QTest::addColumn<QString>("path");
        // The file name is a placeholder used to find the fixture folder; no such file has to
        // exist.
        const QDir dir(QFileInfo(EntityListFixtures::fixturePath(QStringLiteral("x.json"))).absolutePath());
        // Sorting by name keeps the rows in the same order on every machine, and each row is named
        // after its file so that a failure points to it.
        for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(name)) << dir.filePath(name);
    }

    void invariantsOnEntityFixtures()
    {
        QFETCH(QString, path);
        EntityListFixtures::EntityList list;
        QString error;
        QVERIFY2(EntityListFixtures::load(path, &list, &error), qPrintable(error));
        // Both settings matter because some rules, such as the one for list markers, need an
        // explicit choice of Chinese script.
        for (const QString &from : {QStringLiteral("auto"), QStringLiteral("zh-Hans")}) {
            Run run;
            run.from = from;
            run.to = QStringLiteral("en");
            run.segments = list.segments;
            const TranslationPlan plan = run.plan(list.texts);
            QVERIFY2(planViolation(plan).isEmpty(), qPrintable(planViolation(plan)));
            FunctionTranslator echo;
            // The round trip starts from a valid plan, which is why the invariants are checked
            // before it.
            const QString violation = roundTripViolation(TranslationPlanner(run.protection, run.dictionary), plan, echo);
            QVERIFY2(violation.isEmpty(), qPrintable(violation));
        }
    }
};

// Hands the test object to a runner as a plain QObject, since its class is not visible outside
// this source file.
std::unique_ptr<QObject> makePlanCreationTest()
{
    return std::make_unique<PlanCreationTest>();
}

#include "tst_PlanCreation.moc"
