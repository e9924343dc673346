/*
 * Checks how translate_with_isolation recovers from a bad provider answer, with a scripted client
 * in place of a network. Each test sets a lambda that plays the provider, passes a request with
 * units u1, u2 and so on, and then compares the ids sent in each call, the units that ended as
 * translations or failures, and the usage and diagnostics totals. The third argument turns
 * isolation on or off. The tests share no state, since each builds its own client.
 */
#include "PdfTranslationTests.h"

#include "pdf/translation/UnitIsolation.h"

#include <QTest>

#include <set>
#include <functional>

using namespace plexa::translation;
using PdfTranslationTests::request;
using PdfTranslationTests::unit;

namespace {

// Answers each call from `answer`, recording the ids it was sent.
class ScriptedClient : public ITranslationClient
{
public:
    // Must be set before translate() runs, as calling an empty std::function throws. `call` counts
    // from 1, so a script can fail the first call and answer the later ones.
    std::function<TranslationResponse(const TranslationRequest &, int call)> answer;
    std::vector<std::vector<std::string>> calls;

    TranslationResponse preflight() override { return {}; }
    TranslationResponse translate(const TranslationRequest &request) override
    {
        std::vector<std::string> ids;
        for (const TranslationUnit &u : request.units)
            ids.push_back(u.id);
        // Recorded before answering, which makes calls.size() the number of the current call: 1 on
        // the first.
        calls.push_back(ids);
        return answer(request, int(calls.size()));
    }
};

// Every unit translated, except those in `omit`; usage of one request.
TranslationResponse answerAll(const TranslationRequest &r, std::set<std::string> omit = {})
{
    TranslationResponse response;
    // ok stays true even when units are omitted, so the gap has to be found by comparing ids, not
    // by reading a flag.
    response.ok = true;
    for (const TranslationUnit &u : r.units)
        if (!omit.count(u.id))
            response.translations[u.id] = "译" + u.text;
    response.usage.requests = 1;
    response.usage.prompt_tokens = 10;
    response.retry_usage.requests = 1; // what the provider spent beyond its first attempts
    response.diagnostics.attempts = 1;
    return response;
}

// Sizes are text lengths, which the split weighs: sized({5, 5}) gives u1 and u2 with five x's
// each.
TranslationRequest sized(std::initializer_list<int> sizes)
{
    TranslationRequest r = request({});
    int n = 0;
    for (const int size : sizes)
        r.units.push_back(unit("u" + std::to_string(++n), std::string(std::size_t(size), 'x')));
    return r;
}

using Calls = std::vector<std::vector<std::string>>;

} // namespace

class UnitIsolationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void validWholeAnswer()
    {
        ScriptedClient client;
        client.answer = [](const TranslationRequest &r, int) { return answerAll(r); };
        const IsolatedTranslation out = translate_with_isolation(client, sized({3, 4, 5}), true);
        QCOMPARE(client.calls.size(), std::size_t(1));
        QCOMPARE(out.translations.size(), std::size_t(3));
        QVERIFY(out.failures.empty());
        QCOMPARE(int(out.usage.requests), 1);
        QCOMPARE(int(out.retry_usage.requests), 1);
        QCOMPARE(int(out.diagnostics.attempts), 1);
        // The first call counts in usage but not as an isolation call, hence 0 here after one
        // call.
        QCOMPARE(int(out.diagnostics.isolation_calls), 0);
    }

    // One unit omitted, nothing advertised: split in two, each half sent once;
    // the half that fails again fails whole with its own error.
    void omittedUnitSplits()
    {
        ScriptedClient client;
        client.answer = [](const TranslationRequest &r, int) { return answerAll(r, {"u2"}); };
        const IsolatedTranslation out = translate_with_isolation(client, sized({5, 5, 5, 5}), true);
        // The weights 5, 5, 5, 5 cut evenly into 10 and 10. The half with u2 is not cut again, so
        // no call carries u1 alone.
        QCOMPARE(client.calls, (Calls{{"u1", "u2", "u3", "u4"}, {"u1", "u2"}, {"u3", "u4"}}));
        QCOMPARE(out.translations.size(), std::size_t(2));
        QVERIFY(out.translations.count("u3") && out.translations.count("u4"));
        // u1 was translated in both calls that carried it, yet it shares the failure of its half,
        // and the message names u2.
        QCOMPARE(out.failures.at("u1"), std::string("provider omitted translation outcome id: u2"));
        QCOMPARE(out.failures.at("u2"), std::string("provider omitted translation outcome id: u2"));
        QCOMPARE(int(out.diagnostics.isolation_calls), 2);
        QCOMPARE(int(out.diagnostics.isolation_splits), 1);
        QCOMPARE(int(out.diagnostics.isolation_resubmitted_units), 4);
        QCOMPARE(int(out.diagnostics.isolation_pruned_units), 0);
        QCOMPARE(int(out.usage.requests), 3);
        QCOMPARE(int(out.retry_usage.requests), 1 + 2);
    }

    // An advertised partial with an id outside the request spoils the whole set: u1 is known but
    // comes with zz, so it is not kept and both units are sent again.
    void unknownAdvertisedPartial()
    {
        ScriptedClient client;
        client.answer = [](const TranslationRequest &r, int call) {
            TranslationResponse response = answerAll(r);
            if (call == 1) {
                response.ok = false;
                response.error = "DeepSeek returned malformed response JSON";
                response.validated_partials = {{"u1", "译"}, {"zz", "x"}};
            }
            return response;
        };
        const IsolatedTranslation out = translate_with_isolation(client, sized({1, 1}), true);
        // Nothing resolved: the two are split and each answered alone.
        QCOMPARE(client.calls, (Calls{{"u1", "u2"}, {"u1"}, {"u2"}}));
        QCOMPARE(out.translations.size(), std::size_t(2));
        QCOMPARE(int(out.diagnostics.isolation_pruned_units), 0);
        QCOMPARE(int(out.diagnostics.isolation_splits), 1);
    }

    // With one unit there is nothing to split, so the outcome is final after one call. The failure
    // reports the unknown id in place of the provider's own error.
    void unknownAdvertisedPartialAlone()
    {
        ScriptedClient client;
        client.answer = [](const TranslationRequest &, int) {
            TranslationResponse response;
            response.error = "DeepSeek returned malformed response JSON";
            response.validated_partials = {{"zz", "x"}};
            return response;
        };
        const IsolatedTranslation out = translate_with_isolation(client, sized({1}), true);
        QCOMPARE(client.calls.size(), std::size_t(1));
        QCOMPARE(out.failures.at("u1"), std::string("provider advertised unknown validated partial id: zz"));
    }

    // A one-unit request is never resubmitted.
    void oneUnit()
    {
        ScriptedClient client;
        client.answer = [](const TranslationRequest &r, int) {
            TranslationResponse response = answerAll(r);
            // P-101 is only the start of the protected token P-101A; a shortened token counts as
            // lost.
            response.translations["u1"] = "lost P-101";
            return response;
        };
        TranslationRequest r = request({unit("u1", "Pump P-101A")});
        const IsolatedTranslation out = translate_with_isolation(client, r, true);
        QCOMPARE(client.calls.size(), std::size_t(1));
        QCOMPARE(out.failures.at("u1"), std::string("provider changed or omitted protected token 'P-101A' for id: u1"));
        QCOMPARE(int(out.diagnostics.isolation_splits), 0);
    }

    // Without isolation the advertised failures keep their reasons and the
    // rest fail with the call's error, after one call.
    void isolationOffWithAdvertisedFailures()
    {
        ScriptedClient client;
        client.answer = [](const TranslationRequest &, int) {
            TranslationResponse response;
            response.error = "duplicate translation id across batches: u4";
            response.failures = {{"u1", "reason one"}, {"u3", "reason three"}};
            return response;
        };
        const IsolatedTranslation out = translate_with_isolation(client, sized({2, 2, 2, 2}), false);
        QCOMPARE(client.calls.size(), std::size_t(1));
        QCOMPARE(out.failures.at("u1"), std::string("reason one"));
        QCOMPARE(out.failures.at("u3"), std::string("reason three"));
        // The message does not name u2, but no advertised failure covers u2 either, so it takes
        // the call's error word for word.
        QCOMPARE(out.failures.at("u2"), std::string("duplicate translation id across batches: u4"));
        QCOMPARE(out.failures.at("u4"), std::string("duplicate translation id across batches: u4"));
        // u1 and u3 count as pruned even though no second call follows.
        QCOMPARE(int(out.diagnostics.isolation_pruned_units), 2);
        QVERIFY(out.translations.empty());
    }

    // Partials and failures vouched for are kept; the rest goes once more, whole.
    void resolvedThenRemainingResent()
    {
        ScriptedClient client;
        client.answer = [](const TranslationRequest &r, int call) {
            if (call > 1)
                return answerAll(r);
            TranslationResponse response;
            // The error names u4 alone, yet u3 goes again too: what remains is the four units less
            // those with an outcome, u1 and u2.
            response.error = "provider omitted translation outcome id: u4";
            response.validated_partials = {{"u1", "译1"}};
            response.failures = {{"u2", "untranslatable"}};
            return response;
        };
        const IsolatedTranslation out = translate_with_isolation(client, sized({2, 2, 2, 2}), true);
        QCOMPARE(client.calls, (Calls{{"u1", "u2", "u3", "u4"}, {"u3", "u4"}}));
        QCOMPARE(out.translations.at("u1"), std::string("译1"));
        QCOMPARE(out.failures.at("u2"), std::string("untranslatable"));
        // u1 comes from the partial, u3 and u4 from the second call; u2 is in failures only.
        QCOMPARE(out.translations.size(), std::size_t(3));
        QCOMPARE(int(out.diagnostics.isolation_pruned_units), 2);
        QCOMPARE(int(out.diagnostics.isolation_calls), 1);
        QCOMPARE(int(out.diagnostics.isolation_splits), 0);
    }

    // A partial has to pass a check of its own: a single space counts as empty. The failure joins
    // the partial's id with the reason the check gave, and the response error "x" does not appear.
    void invalidAdvertisedPartial()
    {
        ScriptedClient client;
        client.answer = [](const TranslationRequest &, int) {
            TranslationResponse response;
            response.error = "x";
            response.validated_partials = {{"u1", " "}};
            return response;
        };
        const IsolatedTranslation out = translate_with_isolation(client, sized({1}), true);
        QCOMPARE(out.failures.at("u1"),
                 std::string("provider advertised invalid validated partial id: u1: provider returned empty "
                             "translation for id: u1"));
    }

    void splitPoint_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<int>("firstHalf");
        // Cutting after one unit leaves 10 against 11, after two 11 against 10.
        QTest::newRow("10 1 10: the smaller point wins a tie") << QList<int>{10, 1, 10} << 1;
        // Weighed as 0, every cut would tie and the smaller point, 1, would win; with weight 1 the
        // cut after two leaves 2 against 2.
        QTest::newRow("empty texts weigh 1") << QList<int>{0, 0, 0, 0} << 2;
        // No cut is even; after three units 3 stands against 30, closer than 2 against 31.
        QTest::newRow("heavy last") << QList<int>{1, 1, 1, 30} << 3;
    }

    // Reads the split point from the sizes of the second and third calls. The first call must fail
    // with nothing resolved to force a split, and both halves must succeed so that no further call
    // follows.
    void splitPoint()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(int, firstHalf);
        TranslationRequest r = request({});
        for (int i = 0; i < sizes.size(); ++i)
            r.units.push_back(unit("u" + std::to_string(i + 1), std::string(std::size_t(sizes[i]), 'x')));
        ScriptedClient client;
        client.answer = [](const TranslationRequest &req, int call) {
            return call == 1 ? TranslationResponse{} : answerAll(req);
        };
        translate_with_isolation(client, r, true);
        // Must come first: a failed QCOMPARE leaves the slot before calls[1] and calls[2] are
        // indexed.
        QCOMPARE(client.calls.size(), std::size_t(3));
        QCOMPARE(int(client.calls[1].size()), firstHalf);
        QCOMPARE(int(client.calls[2].size()), sizes.size() - firstHalf);
    }
};

// The test class is defined only in this file, so the caller gets it as a QObject and owns it.
std::unique_ptr<QObject> makeUnitIsolationTest()
{
    return std::make_unique<UnitIsolationTest>();
}

#include "tst_UnitIsolation.moc"
