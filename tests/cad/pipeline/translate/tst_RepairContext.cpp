/*
 * Tests the building blocks that prepare a repair request and judge its answer: the JSON context
 * sent with it, the hiding of technical runs behind tokens, the comparison of texts and tokens,
 * and the split of a unit into fragments. Most tests call one function directly and parse the JSON
 * it returns, so no translator is involved. The fragment tests follow a fixed order:
 * planFragmentRepair() splits a request, answers are filed under the ids of the planned requests,
 * and assembleFragmentAnswers() joins them again.
 */
#include "TranslateTests.h"

#include "cad/analysis/CadMissedTranslationDetector.h"
#include "cad/pipeline/CadFragmentRepair.h"
#include "cad/pipeline/CadRepairContext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace CadRepairContext;

namespace {

// Text that is not valid JSON, or whose top level is not an object, gives an empty object. The
// checks on its keys then fail in the normal way.
QJsonObject parsed(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// A value that is absent or not an array gives an empty list, so a missing key shows up as a list
// mismatch.
QStringList strings(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &item : value.toArray())
        list.append(item.toString());
    return list;
}

// Builds the finding that a repair context is made from. The status is the same for all tests; the
// reason and the fragments are what they vary.
CadMissedTranslationReview missed(const QString &reason, const QStringList &fragments = {})
{
    CadMissedTranslationReview review;
    review.status = 2;
    review.reason = reason;
    review.untranslatedSourceFragments = fragments;
    return review;
}

// Builds the answer to one fragment. The id must be that of the planned request, since assembly
// looks answers up by it.
TranslationResult answer(const QString &id, const QString &text, double confidence = 0.9, bool success = true)
{
    TranslationResult result;
    result.id = id;
    result.translatedText = text;
    result.confidence = confidence;
    result.success = success;
    return result;
}

} // namespace

class RepairContextTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // In the two expected columns a null QString means that the key must be absent. An empty
    // literal would be stored as a non-null string and would demand that the key exists, so
    // QString() has to be used there.
    void contextKeepsOrWrapsTheUnitContext_data()
    {
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("supplementary");
        QTest::addColumn<QString>("originalContext");   // null: absent
        QTest::addColumn<QString>("layer");              // value of "layer", null: absent

        QTest::newRow("plain words") << "near the pump" << QString() << "near the pump" << QString();
        QTest::newRow("blank") << "   " << QString() << QString() << QString();
        QTest::newRow("context wins over supplementary")
            << R"({"layer":"A-ANNO"})" << R"({"layer":"other","nearby":["x"]})" << QString() << "A-ANNO";
        QTest::newRow("supplementary fills") << "" << R"({"layer":"S-TEXT"})" << QString() << "S-TEXT";
        QTest::newRow("supplementary not an object") << "" << R"(["x"])" << QString() << QString();
    }

    // A context that is a JSON object is taken over key by key, and one in plain words is wrapped
    // as "original_context". Supplementary keys fill gaps without replacing existing ones:
    // "A-ANNO" wins over "other". A blank context or a supplementary array adds nothing.
    void contextKeepsOrWrapsTheUnitContext()
    {
        QFETCH(QString, context);
        QFETCH(QString, supplementary);
        QFETCH(QString, originalContext);
        QFETCH(QString, layer);
        // The arguments after the source are the unit's context, the supplementary context, the
        // previous translation, the finding, and the flags for Chinese to a Western language and
        // Chinese to Russian.
        const QJsonObject object = parsed(buildRepairContext(QStringLiteral("Pump room"), context, supplementary,
                                                             QStringLiteral("Pump 室"), missed(QStringLiteral("r")),
                                                             false, false));
        // Presence is checked apart from the value because an absent key also reads as an empty
        // string.
        QCOMPARE(object.contains(QStringLiteral("original_context")), !originalContext.isNull());
        QCOMPARE(object.value(QStringLiteral("original_context")).toString(), originalContext);
        QCOMPARE(object.contains(QStringLiteral("layer")), !layer.isNull());
        QCOMPARE(object.value(QStringLiteral("layer")).toString(), layer);
        const QJsonObject repair = object.value(QStringLiteral("missed_translation_repair")).toObject();
        // The context names the rule set of the detector that judged the text, so a change of
        // those rules changes the context as well.
        QCOMPARE(repair.value(QStringLiteral("rule_version")).toString(),
                 CadMissedTranslationDetector::semanticFingerprint());
        QCOMPARE(repair.value(QStringLiteral("previous_translation")).toString(), QStringLiteral("Pump 室"));
    }

    // An unchanged translation is useless as a hint, so it is left out and replaced by the list of
    // Chinese runs still to be translated. The token splits the source into runs of two and five
    // characters, and both are listed although the second contains the first.
    void explicitChineseUnchangedSourceListsItsHanRuns()
    {
        // Full-width digits fold to the same NFKC text: still "unchanged".
        const QString source = QStringLiteral("钢筋__ZVK_P0__混凝土钢筋 １");
        const QString previous = QStringLiteral("钢筋__ZVK_P0__混凝土钢筋 1");
        const QJsonObject object = parsed(buildRepairContext(source, QString(), QString(), previous,
                                                             missed(QStringLiteral("unchanged")), true, false));
        const QJsonObject repair = object.value(QStringLiteral("missed_translation_repair")).toObject();
        QCOMPARE(repair.value(QStringLiteral("source_returned_unchanged")).toBool(), true);
        QVERIFY(!repair.contains(QStringLiteral("previous_translation")));
        QCOMPARE(strings(repair.value(QStringLiteral("untranslated_source_fragments"))),
                 QStringList({QStringLiteral("钢筋"), QStringLiteral("混凝土钢筋")}));
        QCOMPARE(strings(repair.value(QStringLiteral("required_placeholders"))),
                 QStringList{QStringLiteral("__ZVK_P0__")});
        QCOMPARE(repair.value(QStringLiteral("explicit_chinese_to_western")).toBool(), true);
        // A flag that is not set is left out and not written as false.
        QVERIFY(!repair.contains(QStringLiteral("explicit_chinese_to_russian")));
        // 8 Han code points: the short focus applies.
        QVERIFY(object.contains(QStringLiteral("short_chinese_focus")));
    }

    // Nine Han characters are too many for the short focus, whereas the seven of the preceding
    // test still receive it.
    void shortFocusStopsAtNineHan()
    {
        const QString nine = QStringLiteral("一二三四五六七八九");
        const QJsonObject object = parsed(buildRepairContext(nine, QString(), QString(), QStringLiteral("x"),
                                                             missed(QStringLiteral("r")), true, false));
        QVERIFY(!object.contains(QStringLiteral("short_chinese_focus")));
    }

    // Fragments supplied by the finding are passed on as they are. The previous text differs from
    // the source, so it is not reported as unchanged; the last argument sets the Russian flag this
    // time.
    void reviewFragmentsMeanSourceChanged()
    {
        const QJsonObject object =
            parsed(buildRepairContext(QStringLiteral("Pump room"), QString(), QString(), QStringLiteral("Pump 房间"),
                                      missed(QStringLiteral("fragment"), {QStringLiteral("Pump")}), false, true));
        const QJsonObject repair = object.value(QStringLiteral("missed_translation_repair")).toObject();
        QCOMPARE(repair.value(QStringLiteral("source_returned_unchanged")).toBool(), false);
        QCOMPARE(strings(repair.value(QStringLiteral("untranslated_source_fragments"))),
                 QStringList{QStringLiteral("Pump")});
        QCOMPARE(repair.value(QStringLiteral("explicit_chinese_to_russian")).toBool(), true);
    }

    // The order of the checks matters where a code matches twice: "HTTP_BATCH_MISMATCH" holds both
    // words and counts as a batch problem. An unknown or empty code ends as a general failure.
    void initialFailureType_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("type");
        QTest::newRow("network any case") << "TRANSLATION_Network_ERROR" << "network";
        QTest::newRow("batch before http") << "HTTP_BATCH_MISMATCH" << "batch_item_mapping";
        QTest::newRow("upstream") << "TRANSLATION_UPSTREAM_ERROR" << "upstream";
        QTest::newRow("rate") << "TRANSLATION_RATE_LIMITED" << "rate_limit";
        QTest::newRow("http") << "TRANSLATION_HTTP_ERROR" << "http";
        QTest::newRow("empty") << "" << "translation_failure";
    }

    // The type is added to a context that already exists, inside its repair object, and the reason
    // written earlier must survive.
    void initialFailureType()
    {
        QFETCH(QString, code);
        QFETCH(QString, type);
        const QString context = buildRepairContext(QStringLiteral("Pump"), QString(), QString(), QString(),
                                                   missed(QStringLiteral("initial_translation_failure")), false, false);
        const QJsonObject repair =
            parsed(withInitialFailureType(context, code)).value(QStringLiteral("missed_translation_repair")).toObject();
        QCOMPARE(repair.value(QStringLiteral("initial_failure_type")).toString(), type);
        QCOMPARE(repair.value(QStringLiteral("previous_translation")).toString(), QString());
        QCOMPARE(repair.value(QStringLiteral("reason")).toString(), QStringLiteral("initial_translation_failure"));
    }

    // Hides the bolt size behind a token so that the model sees just the words, then puts it back
    // into the answer. "地脚螺栓M20×300" becomes "地脚螺栓__ZVK_S0__", and "Anchor bolt __ZVK_S0__"
    // becomes "Anchor bolt M20×300".
    void technicalShellProjectsAndRestores()
    {
        TranslationRequest request = repairRequest(QStringLiteral("t1"), QStringLiteral("地脚螺栓M20×300"),
                                                   QStringLiteral("zh-Hans"), QStringLiteral("en"));
        request.context = QStringLiteral(R"({"cad_technical_expression":{"kind":"bolt"},"missed_translation_repair":{}})");
        const auto projected = projectTechnicalShell(request);
        QVERIFY(projected.has_value());
        QCOMPARE(projected->text, QStringLiteral("地脚螺栓__ZVK_S0__"));
        QCOMPARE(projected->projection.hiddenRuns, QStringList{QStringLiteral("M20×300")});
        // The token is also listed in the context as required, so the model is told to keep it.
        const QJsonObject context = parsed(projected->context);
        QCOMPARE(strings(context.value(QStringLiteral("technical_shell_projection"))
                             .toObject()
                             .value(QStringLiteral("required_placeholders"))),
                 QStringList{QStringLiteral("__ZVK_S0__")});

        // Restoring needs the projection from the same call, because the hidden run is stored
        // there and not in the token.
        const CadTechnicalShellRestore restored =
            restoreTechnicalShell(QStringLiteral("Anchor bolt __ZVK_S0__"), projected->projection);
        QVERIFY(restored.ok);
        QCOMPARE(restored.text, QStringLiteral("Anchor bolt M20×300"));

        // Already projected, all Han, or no Han: no projection.
        request.text = projected->text;
        // A text that already holds a token is refused. A second pass would start again at
        // __ZVK_S0__ and make two different runs share one name.
        QVERIFY(!projectTechnicalShell(request).has_value());
        request.text = QStringLiteral("地脚螺栓");
        QVERIFY(!projectTechnicalShell(request).has_value());
        request.text = QStringLiteral("M20x300");
        QVERIFY(!projectTechnicalShell(request).has_value());
    }

    // Each row breaks one rule: the order, the presence or the uniqueness of the tokens.
    void shellRestoreRefusesDamagedTokens_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("error");
        const QString lost = QStringLiteral("Technical shell placeholders were lost, duplicated or reordered");
        QTest::newRow("swapped") << "__ZVK_S1__ bolt __ZVK_S0__" << lost;
        QTest::newRow("dropped") << "__ZVK_S0__ bolt" << lost;
        QTest::newRow("doubled") << "__ZVK_S0__ __ZVK_S0__ bolt __ZVK_S1__" << lost;
    }

    // Tokens and hidden runs are paired by position, so S0 stands for "2-" and S1 for "M20".
    // Filling in swapped tokens would give a well-formed text with the wrong figures, which is why
    // restoring refuses instead of repairing.
    void shellRestoreRefusesDamagedTokens()
    {
        QFETCH(QString, answer);
        QFETCH(QString, error);
        CadTechnicalShellProjection projection;
        projection.tokens = {QStringLiteral("__ZVK_S0__"), QStringLiteral("__ZVK_S1__")};
        projection.hiddenRuns = {QStringLiteral("2-"), QStringLiteral("M20")};
        const CadTechnicalShellRestore restored = restoreTechnicalShell(answer, projection);
        QVERIFY(!restored.ok);
        QCOMPARE(restored.error, error);
    }

    // Tokens must agree in name, number and order, while the words between them may differ. The
    // comparable text drops what does not count as wording: tokens, CAD formatting codes such as
    // \P and %%c, spaces and punctuation. A text made up of those alone becomes empty, and letters
    // are lower-cased.
    void placeholdersAndComparableText()
    {
        QVERIFY(placeholdersMatch(QStringLiteral("a __ZVK_P0__ b __ZVK_G1__"), QStringLiteral("__ZVK_P0__ x __ZVK_G1__")));
        QVERIFY(!placeholdersMatch(QStringLiteral("a __ZVK_P0__"), QStringLiteral("__ZVK_P0__ __ZVK_P0__")));
        QVERIFY(!placeholdersMatch(QStringLiteral("__ZVK_P0__ __ZVK_P1__"), QStringLiteral("__ZVK_P1__ __ZVK_P0__")));
        QCOMPARE(comparableText(QStringLiteral("{\\fArial;__ZVK_P3__}\\P%%c, -")), QString());
        QCOMPARE(comparableText(QStringLiteral("Pump\\PRoom 1")), QStringLiteral("pumproom1"));
    }

    // The Chinese run becomes a request, and the text beside it stays a literal segment that is
    // joined again later. The fragment's context keeps the industry but drops the layer, and the
    // neighbouring text is given as an anchor for orientation. The left anchor is empty because
    // the run starts the text.
    void anchoredPlanSplitsShortChineseLabels()
    {
        const TranslationRequest request = repairRequest(QStringLiteral("t7"), QStringLiteral("钢筋HRB400"),
                                                         QStringLiteral("zh-Hans"), QStringLiteral("en"),
                                                         QStringLiteral(R"({"industry":"civil","layer":"x"})"));
        const CadFragmentRepairPlan plan = CadFragmentRepair::planFragmentRepair(request, QString());
        QVERIFY(plan.isUsable());
        QVERIFY(plan.explicitChineseToWestern);
        QCOMPARE(plan.requests.size(), 1);
        const TranslationRequest &fragment = plan.requests.first();
        QCOMPARE(fragment.id, QStringLiteral("t7__anchored_chinese_fragment_0"));
        QCOMPARE(fragment.text, QStringLiteral("钢筋"));
        QCOMPARE(fragment.profile, QStringLiteral("cad-soft-quality-repair"));
        QCOMPARE(fragment.kind, AiRequestKind::QualityRepair);
        const QJsonObject context = parsed(fragment.context);
        QCOMPARE(context.value(QStringLiteral("industry")).toString(), QStringLiteral("civil"));
        QVERIFY(!context.contains(QStringLiteral("layer")));
        const QJsonObject anchor = context.value(QStringLiteral("explicit_chinese_anchor_fallback")).toObject();
        QCOMPARE(anchor.value(QStringLiteral("left_anchor")).toString(), QString());
        QCOMPARE(anchor.value(QStringLiteral("right_anchor")).toString(), QStringLiteral("HRB400"));
        QCOMPARE(plan.segments.size(), 2);
        QCOMPARE(plan.segments.at(1).literal, QStringLiteral("HRB400"));
    }

    // Each refused row differs from an accepted label in one respect: too many runs, too great a
    // length, a line break, or nothing between the runs that could serve as an anchor.
    void anchoredPlanLimits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("analysis");
        QTest::addColumn<int>("fragments"); // -1: no plan at all

        QTest::newRow("four runs") << "钢1筋2混3凝" << "" << 4;
        QTest::newRow("five runs") << "钢1筋2混3凝4土" << "" << -1;
        QTest::newRow("49 units") << QStringLiteral("钢筋") + QString(47, QLatin1Char('1')) << "" << -1;
        // The length limit applies to the analysis text as well: the request itself has three
        // characters, but the 2 + 47 = 49 of the analysis rule the plan out.
        QTest::newRow("analysis 49") << "钢筋1" << QStringLiteral("钢筋") + QString(47, QLatin1Char('1')) << -1;
        QTest::newRow("line feed") << "钢筋\nHRB400" << "" << -1;
        QTest::newRow("Han and spaces") << "钢筋 混凝土" << "" << -1;
        QTest::newRow("enumeration comma") << "钢筋、混凝土" << "" << -1;
    }

    void anchoredPlanLimits()
    {
        QFETCH(QString, text);
        QFETCH(QString, analysis);
        QFETCH(int, fragments);
        const TranslationRequest request = repairRequest(QStringLiteral("u"), text, QStringLiteral("zh-Hans"),
                                                         QStringLiteral("en"));
        const CadFragmentRepairPlan plan = CadFragmentRepair::planFragmentRepair(request, analysis);
        QCOMPARE(plan.isUsable(), fragments > 0);
        if (fragments > 0) {
            QCOMPARE(plan.requests.size(), fragments);
            // The first fragment carries the cost of the whole unit and the others carry none, so
            // four fragments still count as one repair.
            for (qsizetype i = 0; i < plan.requests.size(); ++i)
                QCOMPARE(plan.requests.at(i).repairUnits, i == 0 ? 1 : 0);
        }
    }

    // A text with tokens is split at them, and the parts with words become requests. "12-34" has
    // no words, so it remains a literal, and two requests result from three parts between and
    // after the tokens.
    void semanticPlanKeepsTokensAndSpaces()
    {
        const TranslationRequest request = repairRequest(
            QStringLiteral("t2"), QStringLiteral("__ZVK_P0__ 钢筋 __ZVK_G1__ 12-34 __ZVK_P2__ steel"),
            QStringLiteral("zh"), QStringLiteral("en"));
        const CadFragmentRepairPlan plan = CadFragmentRepair::planFragmentRepair(request, QString());
        QVERIFY(plan.isUsable());
        QCOMPARE(plan.requests.size(), 2);
        QCOMPARE(plan.requests.at(0).id, QStringLiteral("t2__semantic_fragment_0"));
        // These fragments are sent with a short fixed context, compared here character for
        // character.
        QCOMPARE(plan.requests.at(0).context, QStringLiteral(R"({"semantic_fragment_repair":true})"));
        QCOMPARE(plan.requests.at(0).context.size(), 33);
        QCOMPARE(plan.requests.at(1).id, QStringLiteral("t2__semantic_fragment_1"));
        QCOMPARE(plan.requests.at(1).text, QStringLiteral("steel"));

        QHash<QString, TranslationResult> answers;
        answers.insert(plan.requests.at(0).id, answer(plan.requests.at(0).id, QStringLiteral("rebar"), 0.7));
        // The second fragment fails, which must not spoil the first.
        answers.insert(plan.requests.at(1).id, answer(plan.requests.at(1).id, QString(), 0.0, false));
        const TranslationResult assembled = CadFragmentRepair::assembleFragmentAnswers(plan, answers);
        QVERIFY(assembled.success);
        // "steel" returns as source text, and all tokens and spaces are where they were. The unit
        // counts as a success because one fragment was usable.
        QCOMPARE(assembled.translatedText, QStringLiteral("__ZVK_P0__ rebar __ZVK_G1__ 12-34 __ZVK_P2__ steel"));
        QCOMPARE(assembled.errorCode, QStringLiteral("CAD_REPAIR_FRAGMENT_PARTIAL"));
        QCOMPARE(assembled.errorMessage, QStringLiteral("1 semantic fragment(s) retained source text"));
        // The failed fragment's 0.0 is left out; the value comes from the usable answer.
        QCOMPARE(assembled.confidence, 0.7);
    }

    // In a plan from Chinese to a Western language, an answer that still holds Han characters is
    // refused, with separate codes for an unchanged and a mixed answer. As this plan has a single
    // fragment, its refusal fails the whole unit.
    void assemblyRefusesHanInWesternAnswers()
    {
        const TranslationRequest request = repairRequest(QStringLiteral("t3"), QStringLiteral("钢筋HRB400"),
                                                         QStringLiteral("zh-Hans"), QStringLiteral("en"));
        const CadFragmentRepairPlan plan = CadFragmentRepair::planFragmentRepair(request, QString());
        QHash<QString, TranslationResult> answers;
        const QString id = plan.requests.first().id;
        answers.insert(id, answer(id, QStringLiteral("钢筋")));
        TranslationResult assembled = CadFragmentRepair::assembleFragmentAnswers(plan, answers);
        QVERIFY(!assembled.success);
        QCOMPARE(assembled.errorCode, QStringLiteral("CAD_REPAIR_FRAGMENT_UNCHANGED_HAN"));
        QCOMPARE(assembled.confidence, 0.0);
        // insert() replaces the earlier answer under the same id, so the same plan can be
        // assembled again.
        answers.insert(id, answer(id, QStringLiteral("Rebar 筋")));
        assembled = CadFragmentRepair::assembleFragmentAnswers(plan, answers);
        QCOMPARE(assembled.errorCode, QStringLiteral("CAD_REPAIR_FRAGMENT_RESIDUAL_HAN"));
        // Without an answer the unit fails with a general code, yet it still carries the full
        // source text, so a caller has something to retain.
        answers.clear();
        assembled = CadFragmentRepair::assembleFragmentAnswers(plan, answers);
        QCOMPARE(assembled.errorCode, QStringLiteral("CAD_REPAIR_FRAGMENT_FAILED"));
        QCOMPARE(assembled.errorMessage, QStringLiteral("Semantic fragment repair returned no usable text"));
        QCOMPARE(assembled.translatedText, QStringLiteral("钢筋HRB400"));
    }
};

// Gives main() an instance of the class, whose definition is local to this file.
std::unique_ptr<QObject> makeRepairContextTest()
{
    return std::make_unique<RepairContextTest>();
}

#include "tst_RepairContext.moc"
