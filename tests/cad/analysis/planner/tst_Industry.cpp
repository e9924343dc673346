// Industry detection: sampling, reply evaluation, context, cache.

#include "PlannerTests.h"

#include "cad/analysis/IndustryDetector.h"
#include "cad/analysis/IndustryDetector_p.h"
#include "support/TestSupport.h"
#include "translation/resources/TranslationCache.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// Five distinct samples that clear every content filter, shared by the tests that need a detection
// to get as far as the translator. The evidence snippets used with it are matched against these
// texts, so changing a line here can turn an adopted reply into a refused one.
const QList<QString> kPumpStation{
    QStringLiteral("CENTRIFUGAL PUMP P-101"), QStringLiteral("Suction header DN200"),
    QStringLiteral("Discharge valve V-12"), QStringLiteral("Pressure gauge PG-3"),
    QStringLiteral("Motor control centre MCC-1")};

// Confidence is a QJsonValue, not a double, so that a row can also put a string there and test how
// the wrong JSON type is handled.
QString reply(const QString &code, const QJsonValue &confidence, const QStringList &evidence)
{
    QJsonObject object{{QStringLiteral("industry_code"), code}, {QStringLiteral("confidence"), confidence},
                       {QStringLiteral("evidence"), QJsonArray::fromStringList(evidence)}};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Builds a translator callback that gives the same answer to every request. With success false,
// the message becomes the error text that translatorFailures expects to find again as the
// detection reason.
FunctionTranslator::Answer replying(const QString &text, bool success = true, const QString &message = {})
{
    // Captures by value, since the arguments are often temporaries that are gone by the time the
    // translator calls the lambda.
    return [=](const TranslationRequest &request) {
        TranslationResult result;
        result.id = request.id;
        result.translatedText = text;
        result.success = success;
        result.errorMessage = message;
        return result;
    };
}

} // namespace

// Qt Test runs each private slot as a test and feeds a slot from the _data slot of the same name,
// one run per row. Sampling is tested directly through IndustrySampling, reply checking through
// evaluateResponse without a translator, and the whole path through detect with a scripted
// FunctionTranslator that records its requests.
class IndustryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The second row has four entries but only two samples: "Pump room" and "Valve". The
    // upper-case spelling with two blanks and the one with a full-width P both fold into the
    // first, and "x" is too short to count. Two is still too few; cachedDetectionMakesNoRequest
    // shows that three are enough to ask.
    void tooLittleContentAsksNobody_data()
    {
        QTest::addColumn<QList<QString>>("lines");
        QTest::newRow("no lines") << QList<QString>();
        QTest::newRow("two distinct samples")
            << QList<QString>{QStringLiteral("Pump room"), QStringLiteral("PUMP  ROOM\n\nValve"), QStringLiteral("x"),
                              QStringLiteral("\uFF30ump room")};
    }

    void tooLittleContentAsksNobody()
    {
        QFETCH(QList<QString>, lines);
        // Needs no scripted answer, because the test demands that no request reaches it.
        FunctionTranslator translator;
        const IndustryDetectionResult result =
            IndustryDetector::detect(&translator, nullptr, lines, QStringLiteral("cad_drawing"), QStringLiteral("en"));
        QCOMPARE(result.reason, QStringLiteral("insufficient_content_for_industry_analysis"));
        QVERIFY(!result.requested);
        QVERIFY(translator.requests().isEmpty());
        // Uses the full pump station list, so the reason can only come from the null translator
        // and not from a lack of content.
        QCOMPARE(IndustryDetector::detect(nullptr, nullptr, kPumpStation, QStringLiteral("cad_drawing"), {}).reason,
                 QStringLiteral("industry_analyzer_not_configured"));
    }

    void collectingSamples()
    {
        // Longer than a sample may be: of the 700 characters the first 500 are kept.
        const QString longLine = QString(700, QLatin1Char('a'));
        const QList<QString> samples = IndustrySampling::collectSamples(
            {QStringLiteral("  Pump   room \r\n\r\nValve"), QStringLiteral("PUMP ROOM"), QStringLiteral("\uFF50ump room"),
             QStringLiteral("V"), longLine});
        // Entries are split at line breaks, blanks are trimmed and collapsed, and empty lines
        // vanish. Of texts that differ only in case or character width the first spelling stays,
        // so "Pump room" wins over the two later forms. The single "V" is dropped, and the order
        // of the input is kept.
        QCOMPARE(samples, (QList<QString>{QStringLiteral("Pump room"), QStringLiteral("Valve"), longLine.left(500)}));
    }

    void scoring()
    {
        // Pins the weights with a short mixed text: 10 characters score 44. The 402 characters
        // below score only 440, so length alone must not let a long text outrank many short,
        // telling ones.
        QCOMPARE(IndustrySampling::sampleScore(QStringLiteral("AB-12 pump")), 44);
        QCOMPARE(IndustrySampling::sampleScore(QString(300, QLatin1Char('7')) + QString(100, QLatin1Char('x'))
                                               + QStringLiteral("1a")),
                 240 + 20 + 160 + 20);
    }

    // One sample more than may be chosen, so exactly one has to go and the test can tell which.
    void choosing161()
    {
        QList<QString> samples;
        // Index 1 gets the two-letter text, the poorest of the list; the number in each other text
        // keeps them distinct.
        for (int i = 0; i < 161; ++i)
            samples.append(i == 1 ? QStringLiteral("ab") : QStringLiteral("sample number %1 of the drawing").arg(i));
        const QList<qsizetype> chosen = IndustrySampling::chooseIndexes(samples);
        QCOMPARE(chosen.size(), 160);
        // The indexes must come back ascending, so that the samples keep the order they have in
        // the drawing whatever order they were picked in.
        QVERIFY(std::is_sorted(chosen.cbegin(), chosen.cend()));
        // Half of the 160 places are spread evenly from the first to the last sample. Integer
        // division gives 0 for i = 0, 2 for i = 1, 157 for i = 78 and 160 for i = 79. The step is
        // at least 2, so all 80 indexes differ, and index 1 is not among them. The other 80 places
        // go to 80 of the 81 samples left.
        for (int i = 0; i < 80; ++i)
            QVERIFY(chosen.contains(qsizetype(i * 160 / 79)));
        QVERIFY(chosen.contains(0) && chosen.contains(2) && chosen.contains(157) && chosen.contains(160));
        // The lowest score is the one left out.
        QVERIFY(!chosen.contains(1));
    }

    void characterBudget()
    {
        QList<QString> lines;
        // Each line is 450 characters: three digits, a blank and 446 letters. That is below the
        // cut at 500, and the number keeps the lines from being merged as duplicates.
        for (int i = 0; i < 30; ++i)
            lines.append(QStringLiteral("%1 ").arg(i, 3, 10, QLatin1Char('0')) + QString(446, QLatin1Char('m')));
        lines.append(QString(290, QLatin1Char('q')));
        lines.append(QStringLiteral("short tail"));
        const QList<QString> sent = IndustrySampling::contentSamples(lines);
        // A 27th long line would make 12150 characters and is refused, while 11700 + 290 + 10
        // comes to exactly 12000 and is accepted. A sample that does not fit is therefore skipped
        // and does not end the selection.
        QCOMPARE(sent.size(), 28); // 26 long ones fill 11700; the two short ones still fit
        QCOMPARE(sent.at(26).size(), 290);
        QCOMPARE(sent.last(), QStringLiteral("short tail"));
    }

    void replies_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("code");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("applied");
        // Each snippet lies in a different sample of kPumpStation: the first, the third and the
        // fifth. "centrifugal pump" is in lower case on purpose, as the match ignores case.
        const QStringList three{QStringLiteral("centrifugal pump"), QStringLiteral("Discharge valve"),
                                QStringLiteral("MCC-1")};
        // A confidence above 1 is read as a percentage, so 99 becomes 0.99 and passes the gate.
        QTest::newRow("percent 99 adopted") << reply(QStringLiteral("process_petrochemical"), 99, three)
                                            << QStringLiteral("high_confidence_industry_adopted")
                                            << QStringLiteral("process_petrochemical") << 0.99 << true << true;
        // The boundary between the two scales: 1 means certainty, not one per cent. The code is
        // trimmed and lower-cased before it is looked up.
        QTest::newRow("1 is 100 per cent") << reply(QStringLiteral(" Automotive "), 1, three)
                                           << QStringLiteral("high_confidence_industry_adopted")
                                           << QStringLiteral("automotive") << 1.0 << true << true;
        // The threshold itself does not pass; the confidence must be greater than 0.98. The reply
        // still counts as valid and keeps its code and confidence, only applied stays false.
        QTest::newRow("exactly 0.98") << reply(QStringLiteral("automotive"), 0.98, three)
                                      << QStringLiteral("industry_confidence_not_above_98_percent")
                                      << QStringLiteral("automotive") << 0.98 << true << false;
        QTest::newRow("0.5") << reply(QStringLiteral("automotive"), 0.5, three)
                             << QStringLiteral("industry_confidence_not_above_98_percent") << QStringLiteral("automotive")
                             << 0.5 << true << false;
        // Code and confidence would pass here, so the missing third snippet alone decides.
        QTest::newRow("two snippets") << reply(QStringLiteral("automotive"), 0.99, three.mid(0, 2))
                                      << QStringLiteral("insufficient_verified_industry_evidence")
                                      << QStringLiteral("automotive") << 0.99 << true << false;
        // "general" is a valid answer but is not applied, even with full confidence and enough
        // evidence.
        QTest::newRow("general") << reply(QStringLiteral("general"), 1.0, three)
                                 << QStringLiteral("model_selected_general_translation") << QStringLiteral("general")
                                 << 1.0 << true << false;
        // Out of range on either scale, as 150 would be 1.5. An invalid reply loses its code as
        // well: the result falls back to "general" with confidence 0.
        QTest::newRow("150") << reply(QStringLiteral("automotive"), 150, three)
                             << QStringLiteral("invalid_industry_confidence") << QStringLiteral("general") << 0.0 << false
                             << false;
        QTest::newRow("negative") << reply(QStringLiteral("automotive"), -0.1, three)
                                  << QStringLiteral("invalid_industry_confidence") << QStringLiteral("general") << 0.0
                                  << false << false;
        // A number written as a string is not converted. It shares its reason with an unknown
        // code, unlike a number that is out of range.
        QTest::newRow("confidence as text") << reply(QStringLiteral("automotive"), QStringLiteral("0.99"), three)
                                            << QStringLiteral("invalid_industry_code_or_confidence")
                                            << QStringLiteral("general") << 0.0 << false << false;
        QTest::newRow("unknown code") << reply(QStringLiteral("space_mining"), 0.99, three)
                                      << QStringLiteral("invalid_industry_code_or_confidence")
                                      << QStringLiteral("general") << 0.0 << false << false;
        // Well-formed JSON, but an array where an object is required.
        QTest::newRow("not an object") << QStringLiteral("[1,2]") << QStringLiteral("invalid_industry_response")
                                       << QStringLiteral("general") << 0.0 << false << false;
    }

    void replies()
    {
        // Inside this slot the fetched variable hides the helper function of the same name.
        QFETCH(QString, reply);
        QFETCH(QString, reason);
        QFETCH(QString, code);
        QFETCH(double, confidence);
        QFETCH(bool, valid);
        QFETCH(bool, applied);
        const IndustryDetectionResult result = IndustryDetector::evaluateResponse(reply, kPumpStation);
        QCOMPARE(result.reason, reason);
        QCOMPARE(result.code, code);
        // QCOMPARE allows doubles a small relative tolerance, so 99 turned into a fraction need
        // not match 0.99 to the last bit.
        QCOMPARE(result.confidence, confidence);
        QCOMPARE(result.validResponse, valid);
        QCOMPARE(result.applied, applied);
        // Holds for the invalid rows too: a reply that was refused still means that the model was
        // asked.
        QVERIFY(result.requested);
        // A valid reply also gets a display name, which must be more than a copy of the code. This
        // includes "general" and the rows that are not applied.
        if (valid)
            QVERIFY(!result.name.isEmpty() && result.name != code);
    }

    void evidenceChecks()
    {
        // "Fire pump" occurs in samples 0 and 2, so the repeated snippets below are refused for
        // being repeats, even though a sample that holds them is still unused.
        const QList<QString> samples{QStringLiteral("Fire pump FP-1"), QStringLiteral("Sprinkler riser"),
                                     QStringLiteral("fire pump room"), QStringLiteral("Alarm valve")};
        const IndustryDetectionResult result = IndustryDetector::evaluateResponse(
            reply(QStringLiteral("fire_safety"), 0.99,
                  {QStringLiteral("Fire  pump"),      // accepted, sample 0
                   QStringLiteral("FIRE PUMP"),       // the same snippet in other case
                   QStringLiteral("pump"),            // lies inside an accepted one
                   QStringLiteral("Fire pump FP-1"),  // contains an accepted one
                   QStringLiteral("x"),               // one letter
                   QStringLiteral("deluge system"),   // in no sample
                   QStringLiteral("Sprinkler riser"), // accepted, sample 1
                   QStringLiteral("riser"),           // only in a used sample (and inside an accepted one)
                   QStringLiteral("alarm VALVE")}),   // accepted, sample 3
            samples);
        // Accepted snippets keep the spelling of the reply apart from collapsed blanks: "Fire
        // pump" loses one, while "alarm VALVE" keeps its capitals although the sample reads "Alarm
        // valve".
        QCOMPARE(result.evidence,
                 (QStringList{QStringLiteral("Fire pump"), QStringLiteral("Sprinkler riser"), QStringLiteral("alarm VALVE")}));
        // Six refused snippets do no harm as long as three are accepted.
        QVERIFY(result.applied);

        // A snippet that only a used sample holds is refused.
        const IndustryDetectionResult reused = IndustryDetector::evaluateResponse(
            reply(QStringLiteral("fire_safety"), 0.99,
                  {QStringLiteral("Sprinkler riser"), QStringLiteral("Sprinkler"), QStringLiteral("Alarm valve"),
                   QStringLiteral("FP-1")}),
            {QStringLiteral("Sprinkler riser"), QStringLiteral("Alarm valve"), QStringLiteral("Fire pump FP-1")});
        // "Sprinkler riser", "Alarm valve" and "FP-1" each take a sample of their own.
        QCOMPARE(reused.evidence.size(), 3);
        QVERIFY(!reused.evidence.contains(QStringLiteral("Sprinkler")));
    }

    void translatorFailures()
    {
        FunctionTranslator failing(replying({}, false, QStringLiteral("BATCH: service unavailable")));
        IndustryDetectionResult result =
            IndustryDetector::detect(&failing, nullptr, kPumpStation, QStringLiteral("cad_drawing"), QStringLiteral("en"));
        // The translator's message is passed on unchanged as the reason.
        QCOMPARE(result.reason, QStringLiteral("BATCH: service unavailable"));
        QVERIFY(result.requested);
        QVERIFY(!result.applied);
        QCOMPARE(result.code, QStringLiteral("general"));
        // Without a message a fixed reason steps in, so that a failed detection does not end with
        // an empty one.
        FunctionTranslator silent(replying({}, false));
        result = IndustryDetector::detect(&silent, nullptr, kPumpStation, QStringLiteral("cad_drawing"), {});
        QCOMPARE(result.reason, QStringLiteral("industry_analysis_failed"));
    }

    void requestShape()
    {
        // The reply only has to be well formed; what matters here is the request that was
        // recorded.
        FunctionTranslator translator(replying(reply(QStringLiteral("general"), 1.0, {})));
        IndustryDetector::detect(&translator, nullptr, kPumpStation, QStringLiteral("cad_drawing"), QStringLiteral("en"),
                                 QStringLiteral("budget-7"));
        QCOMPARE(translator.requests().size(), 1);
        const TranslationRequest request = translator.requests().first();
        QCOMPARE(request.id, QStringLiteral("industry-detection"));
        QCOMPARE(request.profile, QStringLiteral("industry-detection"));
        // The target is a fixed marker, not a language, while the source language passes through
        // as given.
        QCOMPARE(request.targetLanguage, QStringLiteral("industry-classification"));
        QCOMPARE(request.sourceLanguage, QStringLiteral("en"));
        QCOMPARE(request.budgetKey, QStringLiteral("budget-7"));
        // Compared as exact text, so any extra member or other spacing in the context fails the
        // test.
        QCOMPARE(request.context, QStringLiteral("{\"source_kind\":\"cad_drawing\"}"));
        const QJsonObject text = QJsonDocument::fromJson(request.text.toUtf8()).object();
        QCOMPARE(text.value(QStringLiteral("source_kind")).toString(), QStringLiteral("cad_drawing"));
        // All five lines arrive, since none is a duplicate, too short or beyond the budget.
        QCOMPARE(text.value(QStringLiteral("content_samples")).toArray().size(), kPumpStation.size());
        QVERIFY(!request.segmentable);
    }

    void cachedDetectionMakesNoRequest()
    {
        // Declared before the cache, so that the cache object is destroyed first and the directory
        // with its file is removed afterwards.
        const auto dir = TestSupport::makeTempDir();
        TranslationCache cache(dir->filePath(QStringLiteral("cache.sqlite")));
        // Must pass the gate on both counts: 0.995 is above 0.98, and the three snippets come from
        // samples 0, 1 and 3.
        const QString adopted = reply(QStringLiteral("process_petrochemical"), 0.995,
                                      {QStringLiteral("centrifugal pump"), QStringLiteral("Suction header"),
                                       QStringLiteral("Pressure gauge")});
        FunctionTranslator first(replying(adopted));
        const IndustryDetectionResult a =
            IndustryDetector::detect(&first, &cache, kPumpStation, QStringLiteral("cad_drawing"), QStringLiteral("en"));
        QVERIFY(a.applied);
        QCOMPARE(first.requests().size(), 1);

        // Its answer is not JSON, so if it were asked after all, the result checks would fail
        // along with the request count.
        FunctionTranslator second(replying(QStringLiteral("not consulted")));
        const IndustryDetectionResult b =
            IndustryDetector::detect(&second, &cache, kPumpStation, QStringLiteral("cad_drawing"), QStringLiteral("en"));
        QCOMPARE(second.requests().size(), 0);
        // A detection answered from the cache still reports requested as true, although this call
        // sent nothing.
        QVERIFY(b.applied && b.requested);
        QCOMPARE(b.evidence, a.evidence);

        // An invalid reply is never cached: the next run asks again.
        const QList<QString> other{QStringLiteral("Boiler B-1"), QStringLiteral("Feed water pump"), QStringLiteral("Stack")};
        // One translator serves both calls, so its two recorded requests prove that the second
        // call asked again.
        FunctionTranslator invalid(replying(QStringLiteral("no json")));
        QCOMPARE(IndustryDetector::detect(&invalid, &cache, other, QStringLiteral("cad_drawing"), {}).reason,
                 QStringLiteral("invalid_industry_response"));
        IndustryDetector::detect(&invalid, &cache, other, QStringLiteral("cad_drawing"), {});
        QCOMPARE(invalid.requests().size(), 2);
    }

    void context()
    {
        IndustryDetectionResult adopted;
        adopted.code = QStringLiteral("automotive");
        adopted.name = QStringLiteral("Automotive");
        adopted.applied = true;
        // With no context before it, the result is an object whose only member is "industry".
        const QJsonObject industry = QJsonDocument::fromJson(IndustryDetector::augmentContext({}, adopted).toUtf8()).object();
        QCOMPARE(industry.keys(), QStringList{QStringLiteral("industry")});
        const QJsonObject member = industry.value(QStringLiteral("industry")).toObject();
        QCOMPARE(member.value(QStringLiteral("code")).toString(), QStringLiteral("automotive"));
        QVERIFY(member.value(QStringLiteral("confidence_gate_passed")).toBool());
        QVERIFY(member.value(QStringLiteral("terminology_policy")).toString().startsWith(QStringLiteral("Use established")));

        // Context that is not a JSON object is kept as text under "local_context".
        const QJsonObject wrapped =
            QJsonDocument::fromJson(IndustryDetector::augmentContext(QStringLiteral("near door"), adopted).toUtf8()).object();
        QCOMPARE(wrapped.value(QStringLiteral("local_context")).toString(), QStringLiteral("near door"));
        QVERIFY(wrapped.contains(QStringLiteral("industry")));

        const QString merged = IndustryDetector::augmentContext(
            QStringLiteral("{\"nearbyTexts\":[\"A\"],\"industry\":{\"code\":\"old\"}}"), adopted);
        // QJsonObject writes its keys in sorted order, which makes these text comparisons stable.
        // The old "industry" member is replaced and "nearbyTexts" survives untouched.
        QVERIFY(merged.startsWith(QStringLiteral("{\"industry\":{\"code\":\"automotive\"")));
        QVERIFY(merged.endsWith(QStringLiteral(",\"nearbyTexts\":[\"A\"]}")));

        // Keeps the code "automotive" and clears only applied, which shows that the flag decides
        // and not the code.
        IndustryDetectionResult notApplied = adopted;
        notApplied.applied = false;
        QCOMPARE(IndustryDetector::augmentContext(QStringLiteral("near door"), notApplied), QStringLiteral("near door"));
        QList<TranslationRequest> requests(2);
        requests[0].context = QStringLiteral("{\"a\":1}");
        IndustryDetector::applyToRequests(&requests, notApplied);
        QCOMPARE(requests[1].context, QString());
        IndustryDetector::applyToRequests(&requests, adopted);
        // A null list must be accepted without effect.
        IndustryDetector::applyToRequests(nullptr, adopted);
        QVERIFY(requests[0].context.contains(QStringLiteral("\"a\":1")));
        QVERIFY(requests[1].context.startsWith(QStringLiteral("{\"industry\":")));

        QCOMPARE(IndustryDetector::semanticFingerprint(adopted), QStringLiteral("industry-detection-v1:automotive"));
        // A result that is not applied gets the fingerprint of "general" whatever code it carries,
        // matching the context, which it leaves unchanged.
        QCOMPARE(IndustryDetector::semanticFingerprint(notApplied), QStringLiteral("industry-detection-v1:general"));
        QCOMPARE(IndustryDetector::fingerprint(), QStringLiteral("industry-detection-v1"));
        QCOMPARE(IndustryDetector::acceptanceThreshold(), 0.98);
    }
};

// The class is visible only in this source file, so the test runner gets it as a plain QObject
// that it then owns.
std::unique_ptr<QObject> makeIndustryTest()
{
    return std::make_unique<IndustryTest>();
}

#include "tst_Industry.moc"
