// Finalisation: answers mapped back onto every entity.

#include "PlannerTests.h"

#include <QTest>

namespace {

// `code` does not depend on `success`, so a successful answer can carry one too, as the
// retained-source cases need. The message is set only on failure.
TranslationResult answer(const QString &id, const QString &text, bool success = true, const QString &code = {})
{
    TranslationResult result;
    result.id = id;
    result.translatedText = text;
    result.success = success;
    // Differs from the 1.0 of direct(), which lets a test see that the confidence came from the
    // model's answer.
    result.confidence = 0.8;
    result.errorCode = code;
    result.errorMessage = success ? QString() : QStringLiteral("model failed");
    return result;
}

TranslationResult direct(const QString &id, const QString &text)
{
    TranslationResult result = answer(id, text);
    result.sourceText = text;
    result.confidence = 1.0;
    return result;
}

// Entities 0 and 1 protect to the same request text and share t000000, one
// mapping each; entity 2 was decided directly; entity 3 has its own request.
struct SharedPlan
{
    // Assembled by hand instead of by the planner, so these tests depend on finalize() and the
    // protection rules but not on how plans are created. Tests change the plan before use, so each
    // one builds its own.
    TranslationPlan plan;

    SharedPlan()
    {
        const auto protection = installedProtection();
        // A4 holds formatted MTEXT while its request below carries only the plain "Valve". The
        // plainMTextProjection flag marks that difference for finalize().
        plan.entities = {textEntity(QStringLiteral("A1"), QStringLiteral("PUMP P-101")),
                         textEntity(QStringLiteral("A2"), QStringLiteral("PUMP P-202")),
                         textEntity(QStringLiteral("A3"), QStringLiteral("GENERAL NOTES")),
                         textEntity(QStringLiteral("A4"), QStringLiteral("{\\fArial|b1;Valve}"), 0, 0, QStringLiteral("0"),
                                    {{QStringLiteral("entityType"), QStringLiteral("MTEXT")},
                                     {QStringLiteral("plainMTextProjection"), true}})};
        const QList<ProtectionOutput> outputs = protection->protectBatch(
            {{QStringLiteral("u0"), QStringLiteral("PUMP P-101"), {}, {}},
             {QStringLiteral("u1"), QStringLiteral("PUMP P-202"), {}, {}},
             {QStringLiteral("u2"), QStringLiteral("Valve"), {}, {}}});
        // Sharing one request is only sound if both texts read the same once P-101 and P-202 are
        // replaced by tokens. The differing spans remain in the two contexts.
        Q_ASSERT(outputs.at(0).protectedText == outputs.at(1).protectedText);
        TranslationRequest shared;
        shared.id = QStringLiteral("t000000");
        shared.text = outputs.at(0).protectedText;
        TranslationRequest own;
        own.id = QStringLiteral("t000001");
        own.text = outputs.at(2).protectedText;
        plan.requests = {shared, own};
        // The fields of a mapping are its protection context, its glossary replacements (none
        // here) and its entity indexes. One answer is thus restored twice, with P-101 for index 0
        // and with P-202 for index 1.
        plan.units.insert(shared.id, TranslationPlanUnit{shared.id,
                                                         {TranslationPlanMapping{outputs.at(0).protectionContext, {}, {0}},
                                                          TranslationPlanMapping{outputs.at(1).protectionContext, {}, {1}}}});
        // Index 3, not 2: entity 2 has a direct result and must not appear in a mapping as well.
        plan.units.insert(own.id, TranslationPlanUnit{own.id, {TranslationPlanMapping{outputs.at(2).protectionContext, {}, {3}}}});
        plan.directResults = {direct(QStringLiteral("A3"), QStringLiteral("总说明"))};
        plan.ok = true;
    }
};

// Uses the same protection unit that produced the contexts in SharedPlan. The dictionary is null
// because these tests finalise without looking anything up, and a new planner per call carries no
// state from one to the next.
QList<TranslationResult> finalize(const TranslationPlan &plan, const QList<TranslationResult> &results)
{
    const TranslationPlanner planner(installedProtection(), nullptr);
    return planner.finalize(plan, results);
}

} // namespace

class FinalizeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The direct results are given in reverse, and the output must follow the entities instead.
    // The answer for t000009 belongs to no unit and must leave no trace.
    void directResultsInEntityOrder()
    {
        TranslationPlan plan;
        plan.entities = {textEntity(QStringLiteral("1"), QStringLiteral("a")), textEntity(QStringLiteral("2"), QStringLiteral("b"))};
        plan.directResults = {direct(QStringLiteral("2"), QStringLiteral("B")), direct(QStringLiteral("1"), QStringLiteral("A"))};
        plan.ok = true;
        const QList<TranslationResult> out = finalize(plan, {answer(QStringLiteral("t000009"), QStringLiteral("stray"))});
        QCOMPARE(out.size(), 2);
        QCOMPARE(out[0].translatedText, QStringLiteral("A"));
        QCOMPARE(out[1].translatedText, QStringLiteral("B"));
    }

    void eachMappingRestoresItsOwnSpans()
    {
        SharedPlan shared;
        // Only the word is swapped. The token standing for the equipment number stays in the text,
        // as a well-behaved translator would leave it.
        const QString translated = shared.plan.requests[0].text.replace(QStringLiteral("PUMP"), QStringLiteral("泵"));
        // The answers are out of order, t000000 is answered twice and t999999 was never asked. The
        // later answer for t000000 replaces "wrong", and the unknown id is ignored.
        const QList<TranslationResult> out =
            finalize(shared.plan, {answer(QStringLiteral("t000001"), QStringLiteral("阀门")),
                                   answer(QStringLiteral("t000000"), QStringLiteral("wrong")),
                                   answer(QStringLiteral("t000000"), translated),
                                   answer(QStringLiteral("t999999"), QStringLiteral("extra"))});
        QCOMPARE(out.size(), 4);
        QCOMPARE(out[0].id, QStringLiteral("A1"));
        QCOMPARE(out[0].translatedText, QStringLiteral("泵 P-101"));
        QCOMPARE(out[1].translatedText, QStringLiteral("泵 P-202"));
        QVERIFY(out[0].success && out[1].success);
        QCOMPARE(out[0].confidence, 0.8);
        QCOMPARE(out[2].translatedText, QStringLiteral("总说明"));
        QCOMPARE(out[3].translatedText, QStringLiteral("阀门"));
        // The source is the entity's own formatted text, not the plain "Valve" that was sent for
        // translation.
        QCOMPARE(out[3].sourceText, QStringLiteral("{\\fArial|b1;Valve}"));
    }

    void oneFailedRestoreFailsOnlyItsGroup()
    {
        SharedPlan shared;
        // Only the second mapping expects this glossary token, and the answer does not contain it.
        // The first mapping uses the same answer without that demand, so the two must end
        // differently.
        shared.plan.units[QStringLiteral("t000000")].mappings[1].glossaryReplacements = {
            GlossaryReplacement{QStringLiteral("__ZVK_G0000__"), QStringLiteral("水泵")}};
        const QString translated = shared.plan.requests[0].text.replace(QStringLiteral("PUMP"), QStringLiteral("泵"));
        const QList<TranslationResult> out = finalize(shared.plan, {answer(QStringLiteral("t000000"), translated)});
        QVERIFY(out[0].success);
        QVERIFY(!out[1].success);
        QCOMPARE(out[1].errorMessage, QStringLiteral("Glossary token __ZVK_G0000__ occurred 0 times"));
        // A failed result still carries the restored text: the protected span is put back although
        // the glossary step found its token 0 times.
        QCOMPARE(out[1].translatedText, QStringLiteral("泵 P-202"));
    }

    void failuresAndGaps()
    {
        SharedPlan shared;
        // When present, this property is reported as the source in place of the entity's text,
        // which is "PUMP P-202" here.
        shared.plan.entities[1].properties.insert(QStringLiteral("unprocessedText"), QStringLiteral("pump p-202"));
        const QList<TranslationResult> out =
            finalize(shared.plan, {answer(QStringLiteral("t000000"), QString(), false, QStringLiteral("MODEL_DOWN"))});
        // A failed answer is copied onto each entity with its own id and source.
        QCOMPARE(out[1].id, QStringLiteral("A2"));
        QCOMPARE(out[1].sourceText, QStringLiteral("pump p-202"));
        QCOMPARE(out[1].errorCode, QStringLiteral("MODEL_DOWN"));
        QCOMPARE(out[1].errorMessage, QStringLiteral("model failed"));
        QVERIFY(!out[1].success);
        // A request without any answer fails its entities with empty error fields.
        QVERIFY(!out[3].success);
        // A4 belongs to t000001, for which no answer was passed. It still gets a result under its
        // own id.
        QCOMPARE(out[3].id, QStringLiteral("A4"));
        QVERIFY(out[3].errorMessage.isEmpty());

        // An entity the plan never placed.
        shared.plan.entities.append(textEntity(QStringLiteral("A5"), QStringLiteral("orphan"), 0, 0, QStringLiteral("0"),
                                               {{QStringLiteral("unprocessedText"), QStringLiteral("raw")}}));
        // A5 is in no mapping and has no direct result, which is a different case from an
        // unanswered request and has its own message.
        const QList<TranslationResult> more = finalize(shared.plan, {});
        QCOMPARE(more.last().errorMessage, QStringLiteral("Translation plan produced no result"));
        // This path reports the plain text "orphan" and not the unprocessedText "raw", unlike the
        // failed answer above.
        QCOMPARE(more.last().sourceText, QStringLiteral("orphan"));
    }

    // Results are kept by entity id. The first mapping stores the P-101 text under A1, the second
    // overwrites it with P-202, and both entities then read that one entry.
    void sameIdTakesTheLastStored()
    {
        SharedPlan shared;
        shared.plan.entities[1].id = QStringLiteral("A1");
        const QString translated = shared.plan.requests[0].text.replace(QStringLiteral("PUMP"), QStringLiteral("泵"));
        const QList<TranslationResult> out = finalize(shared.plan, {answer(QStringLiteral("t000000"), translated)});
        QCOMPARE(out[0].translatedText, QStringLiteral("泵 P-202"));
        QCOMPARE(out[1].translatedText, QStringLiteral("泵 P-202"));
    }

    // `expected` is the text the entity ends up with even when `success` is false, since failed
    // rows return their text too.
    void projectedMText_data()
    {
        QTest::addColumn<bool>("projected");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("message");
        const QString formatted = QStringLiteral("{\\fArial|b1;Valve}");
        // For a projected MTEXT the plain "Valve" would lose the font code, so keeping the source
        // means giving back the entity's formatted text.
        QTest::newRow("retained source keeps the formatted text")
            << true << QStringLiteral("CAD_RETAINED_SOURCE") << QStringLiteral("Valve") << true << formatted << QString();
        QTest::newRow("retained source of plain text is the restored text")
            << false << QStringLiteral("CAD_RETAINED_SOURCE") << QStringLiteral("Valve") << true << QStringLiteral("Valve")
            << QString();
        // The source was reduced to plain text, so a translation that brings in a code such as
        // \fArial; is refused, though its text is still returned.
        QTest::newRow("inline code in the translation")
            << true << QString() << QStringLiteral("\\fArial;阀门") << false << QStringLiteral("\\fArial;阀门")
            << QStringLiteral("Projected MTEXT translation contains inline formatting");
        // A failed restore already fails the entity; the projection check is
        // only made on a successful restore.
        QTest::newRow("restore failure")
            << true << QString() << QStringLiteral("\\fArial;阀门 __ZVK_P7__") << false
            << QStringLiteral("\\fArial;阀门 __ZVK_P7__")
            << QStringLiteral("Protected CAD token identity or relative order changed; Unresolved protection token remains");
    }

    void projectedMText()
    {
        QFETCH(bool, projected);
        QFETCH(QString, code);
        QFETCH(QString, translation);
        QFETCH(bool, success);
        QFETCH(QString, expected);
        QFETCH(QString, message);
        SharedPlan shared;
        // Without the flag the entity counts as ordinary text, although its content still holds
        // the formatting; the flag alone decides which rule applies.
        if (!projected)
            shared.plan.entities[3].properties.remove(QStringLiteral("plainMTextProjection"));
        // Only t000001 is answered, so the entities of t000000 fail here. The checks look at
        // out[3] alone.
        const QList<TranslationResult> out =
            finalize(shared.plan, {answer(QStringLiteral("t000001"), translation, true, code)});
        QCOMPARE(out[3].success, success);
        QCOMPARE(out[3].translatedText, expected);
        // The answer's code passes through unchanged, so the rows that fail on their text keep an
        // empty code and explain themselves by the message.
        QCOMPARE(out[3].errorCode, code);
        QCOMPARE(out[3].errorMessage, message);
        // The lost token travels as a kind beside the message.
        QCOMPARE(out[3].protectedTokensLost, message.startsWith(QLatin1String("Protected CAD token")));
    }
};

std::unique_ptr<QObject> makeFinalizeTest()
{
    return std::make_unique<FinalizeTest>();
}

#include "tst_Finalize.moc"
