/*
 * Pins down the rules between a translation request and the answer a provider gives back: which
 * answers are accepted, which words must survive translation, which texts may stay untranslated,
 * and how usage figures are added up. The first three are tables where a row holds the input and
 * the exact expected outcome, error text included. The counter tests work at the upper limit of 64
 * bits, where sums must stop instead of wrapping. The tests share no state, so rows and functions
 * can be added or reordered freely.
 */
#include "PdfTranslationTests.h"

#include "pdf/translation/ExpectedPreservation.h"

#include <QStringList>
#include <QTest>

#include <limits>

using namespace plexa::translation;
using PdfTranslationTests::request;
using PdfTranslationTests::unit;
using reporting::ExpectedPreservationKind;

// Lets the enum travel through a test data column. The macro specialises a Qt template, so it has
// to stand outside the namespaces and before the first use of the type as a column.
Q_DECLARE_METATYPE(ExpectedPreservationKind)

namespace {

// Builds a response that claims success even when it lists failed units, so a rejection in the
// table comes from the content of the maps and not from the ok flag.
TranslationResponse answer(std::map<std::string, std::string> translations,
                           std::map<std::string, std::string> failures = {})
{
    TranslationResponse r;
    r.ok = true;
    r.translations = std::move(translations);
    r.failures = std::move(failures);
    return r;
}

// Converted lists let QCOMPARE check length, order and content in one step.
QStringList qt(const std::vector<std::string> &values)
{
    QStringList out;
    for (const std::string &v : values)
        out.append(QString::fromStdString(v));
    return out;
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

} // namespace

class ProviderContractTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The message column also holds the verdict: an empty message means the answer must be
    // accepted. Messages are compared in full, so rewording an error in the validator breaks the
    // matching row.
    void validation_data()
    {
        QTest::addColumn<TranslationRequest>("req");
        QTest::addColumn<TranslationResponse>("resp");
        QTest::addColumn<bool>("strict"); // validate_translation_response
        QTest::addColumn<QString>("message"); // "" when valid

        const TranslationRequest ab = request({unit("a", "Pump"), unit("b", "Valve")});
        TranslationResponse failed;
        failed.error = "DeepSeek API key is empty";
        // An empty request with an empty answer is valid, even under the strict check.
        QTest::newRow("no units") << request({}) << answer({}) << true << "";
        QTest::newRow("provider error") << ab << failed << false << "DeepSeek API key is empty";
        // The response is not ok and has no error text of its own, so a general message takes its
        // place. The row above shows that a provider's own text is passed on unchanged.
        QTest::newRow("failed without text") << ab << TranslationResponse{} << false << "translation provider failed";
        QTest::newRow("duplicate request id")
            << request({unit("a", "x"), unit("a", "y")}) << answer({{"a", "1"}}) << false
            << "request contains an empty or duplicate translation id";
        QTest::newRow("empty request id") << request({unit("", "x")}) << answer({}) << false
                                          << "request contains an empty or duplicate translation id";
        // Maps are walked in key order: the smaller wrong id is named.
        QTest::newRow("two unknown ids") << ab << answer({{"a", "泵"}, {"zz", "x"}, {"c", "y"}}) << false
                                         << "provider returned unknown translation id: c";
        // The unit's source text is blank too, but that does not excuse a blank translation.
        // Spaces and tabs alone count as empty.
        QTest::newRow("blank translation of a blank unit")
            << request({unit("a", "  ")}) << answer({{"a", " \t"}}) << false
            << "provider returned empty translation for id: a";
        QTest::newRow("translation and failure, caught at the failure walk")
            << ab << answer({{"a", "泵"}, {"b", "阀"}}, {{"a", "gave up"}}) << false
            << "provider returned both translation and failure for id: a";
        QTest::newRow("unknown failure id") << ab << answer({{"a", "泵"}, {"b", "阀"}}, {{"c", "gave up"}}) << false
                                            << "provider returned unknown terminal failure id: c";
        QTest::newRow("blank failure reason") << ab << answer({{"a", "泵"}}, {{"b", "\n"}}) << false
                                              << "provider returned empty terminal failure for id: b";
        QTest::newRow("omitted") << ab << answer({{"a", "泵"}}) << false
                                 << "provider omitted translation outcome id: b";
        const TranslationRequest pump = request({unit("p1", "Pump P-101A, 12mm")});
        // The protected tokens of this text are 12 and P-101A. The answer still contains 12, but
        // P-101B has replaced P-101A, so that is the token named in the error.
        QTest::newRow("token changed") << pump << answer({{"p1", "泵 P-101B，12毫米"}}) << false
                                       << "provider changed or omitted protected token 'P-101A' for id: p1";
        QTest::newRow("tokens kept anywhere") << pump << answer({{"p1", "12毫米 P-101A 泵"}}) << true << "";
        TranslationRequest twelve = request({unit("a", "12 bar")});
        // Request order is not id order: each check still finds its unit.
        QTest::newRow("unsorted ids, token lost")
            << request({unit("b", "M12 bolt"), unit("a", "M10 nut"), unit("c", "Washer")})
            << answer({{"a", "M10 螺母"}, {"b", "螺栓"}, {"c", "垫圈"}}) << false
            << "provider changed or omitted protected token 'M12' for id: b";
        QTest::newRow("unsorted ids, one omitted")
            << request({unit("c", "x"), unit("a", "y"), unit("b", "z")}) << answer({{"a", "1"}, {"c", "2"}}) << false
            << "provider omitted translation outcome id: b";
        QTest::newRow("unsorted ids, unknown between known")
            << request({unit("c", "x"), unit("a", "y")}) << answer({{"a", "1"}, {"b", "2"}, {"c", "3"}}) << false
            << "provider returned unknown translation id: b";
        // A token only has to occur as a substring: 12 is found inside 120, so the answer passes
        // although the number has changed.
        QTest::newRow("12 inside 120") << twelve << answer({{"a", "120巴"}}) << true << "";
        // Replaces the unit's token list by hand, as the token rows below never produce an empty
        // token. Such an entry must not cause a rejection.
        TranslationRequest emptyToken = request({unit("a", "Pump")});
        emptyToken.units[0].protected_tokens = {""};
        QTest::newRow("empty token ignored") << emptyToken << answer({{"a", "泵"}}) << true << "";
        // This row and the next use the same request and answer and differ only in the strict
        // flag. A unit reported as failed counts as a legitimate outcome, but not as part of a
        // fully translated response.
        QTest::newRow("failure allowed by the outcome check")
            << ab << answer({{"a", "泵"}}, {{"b", "untranslatable"}}) << false << "";
        QTest::newRow("failure refused by the response check")
            << ab << answer({{"a", "泵"}}, {{"b", "untranslatable"}}) << true
            << "translation response contains terminal unit failures";
    }

    void validation()
    {
        QFETCH(TranslationRequest, req);
        QFETCH(TranslationResponse, resp);
        QFETCH(bool, strict);
        QFETCH(QString, message);
        // The marker shows whether the validator wrote to the string. On success the caller's
        // error text must stay as it was, not be cleared.
        std::string error = "untouched";
        const bool valid = strict ? validate_translation_response(req, resp, error)
                                  : validate_translation_outcome(req, resp, error);
        QCOMPARE(valid, message.isEmpty());
        QCOMPARE(QString::fromStdString(error), message.isEmpty() ? QStringLiteral("untouched") : message);
    }

    // The expected lists are in byte order and free of duplicates, not in order of appearance:
    // "Pump P-101A, 12mm" gives 12 before P-101A. A word with digits is kept whole unless it
    // contains lower-case ASCII letters, in which case only its digit runs are kept, so DN50 stays
    // DN50 while dn50 gives 50.
    void tokens_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("tokens");
        QTest::newRow("pump") << "Pump P-101A, 12mm" << QStringList{"12", "P-101A"};
        QTest::newRow("letters only") << "Note A/B" << QStringList{};
        QTest::newRow("codes, dates, decimals") << "DN50 PN16 dn50 2024-01-05 3.5"
                                                << QStringList{"2024-01-05", "3.5", "50", "DN50", "PN16"};
        QTest::newRow("digit runs of mixed words") << "Room101 floor2b" << QStringList{"101", "2"};
        // The address ends at the question mark. The rest, x=1, is treated as an ordinary word and
        // yields its digit 1, which sorts ahead of the address.
        QTest::newRow("url") << "See https://example.com/a-b?x=1 now" << QStringList{"1", "https://example.com/a-b"};
        QTest::newRow("upper-case url") << "HTTP://EXAMPLE.COM" << QStringList{"HTTP://EXAMPLE.COM"};
        // The full stop that ends the sentence stays part of the token, so a translation has to
        // keep the address together with that stop.
        QTest::newRow("e-mail") << "Mail: info@acme.com." << QStringList{"info@acme.com."};
        QTest::newRow("e-mail without digits or dots") << "to a@b" << QStringList{"a@b"};
        QTest::newRow("repeated once") << "M12 and M12" << QStringList{"M12"};
        // Multi-byte characters stay inside a token and are never lower case.
        QTest::newRow("utf-8 inside a token") << "阀门V-12开 ß12 é5x" << QStringList{"5", "ß12", "阀门V-12开"};
        QTest::newRow("utf-8 letters alone") << "设备名称 Größe" << QStringList{};
        QTest::newRow("empty") << "" << QStringList{};
    }

    void tokens()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, tokens);
        QCOMPARE(qt(protected_translation_tokens(text.toStdString())), tokens);
    }

    // Most rows come in near pairs that mark a border between kinds. For example, m12-x is a code
    // because of its hyphen, while room12 is not, and a company suffix needs a name in front of
    // it.
    void classification_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<ExpectedPreservationKind>("kind");
        const auto none = ExpectedPreservationKind::None;
        const auto email = ExpectedPreservationKind::EmailAddress;
        const auto code = ExpectedPreservationKind::ModelOrDrawingCode;
        const auto company = ExpectedPreservationKind::CompanyName;
        QTest::newRow("phone") << "Tel. 010-1234" << none;
        QTest::newRow("company") << "ACME Holdings Ltd." << company;
        QTest::newRow("company GmbH") << "Müller Technik GmbH" << company;
        QTest::newRow("suffix alone") << "Ltd" << none;
        QTest::newRow("code one token") << "DN50-PN16" << code;
        QTest::newRow("code lower with mark") << "m12-x" << code;
        QTest::newRow("digits lower no mark") << "room12" << none;
        // Three letter runs joined by hyphens make a code without any digit, whereas GB/T in the
        // next row does not.
        QTest::newRow("letter runs") << "A-B-C" << code;
        QTest::newRow("standard name") << "GB/T" << none;
        QTest::newRow("address alone") << "info@acme.com" << email;
        QTest::newRow("address with label") << "E-mail address: info@acme.com" << email;
        QTest::newRow("address with Email") << "Email info@acme.com" << email;
        // Only wording that labels the address as e-mail may stand beside it. Any other word, such
        // as Contact, makes the text ordinary and translatable.
        QTest::newRow("address after Contact") << "Contact: info@acme.com" << none;
        QTest::newRow("two addresses") << "a@b.com c@d.com" << none;
        QTest::newRow("dot first in domain") << "a@.com" << none;
        QTest::newRow("no dot in domain") << "a@localhost" << none;
        // Several words need at least two codes, and the remaining words must not be ordinary
        // ones. Here P-101A and DN50 are the codes and PUMP is all capitals; the next two rows
        // fail by writing Pump and by having a single code.
        QTest::newRow("several code words") << "PUMP P-101A DN50" << code;
        QTest::newRow("ordinary word") << "Pump P-101A DN50" << none;
        QTest::newRow("one mixed word") << "PUMP P-101A" << none;
        QTest::newRow("han") << "设备名称" << none;
        QTest::newRow("han with code") << "设备P-101A" << code;
        QTest::newRow("empty") << "" << none;
    }

    void classification()
    {
        QFETCH(QString, text);
        QFETCH(ExpectedPreservationKind, kind);
        QCOMPARE(reporting::classify_expected_preservation(text.toStdString()), kind);
    }

    void labels()
    {
        using reporting::expected_preservation_label;
        QCOMPARE(expected_preservation_label(ExpectedPreservationKind::EmailAddress), "email address");
        QCOMPARE(expected_preservation_label(ExpectedPreservationKind::ModelOrDrawingCode), "model or drawing code");
        QCOMPARE(expected_preservation_label(ExpectedPreservationKind::CompanyName), "company name");
        // None and the value 4, which has no label, both give an empty text, so a caller can test
        // for emptiness.
        QVERIFY(expected_preservation_label(ExpectedPreservationKind::None).empty());
        QVERIFY(expected_preservation_label(ExpectedPreservationKind(4)).empty());
    }

    // Merging adds the second record into the first and returns a reference to the first, which
    // the address comparisons confirm. Sums stop at the maximum: kMax - 1 plus 5 gives kMax, while
    // 3 plus 4 units gives the plain 7.
    void mergesSaturate()
    {
        TranslationTokenUsage a;
        a.total_tokens = kMax;
        a.prompt_tokens = kMax - 1;
        a.units = 3;
        a.reported = true;
        TranslationTokenUsage b;
        b.total_tokens = 1;
        b.prompt_tokens = 5;
        b.units = 4;
        b.incomplete = true;
        QCOMPARE(&merge_token_usage(a, b), &a);
        QCOMPARE(a.total_tokens, kMax);
        QCOMPARE(a.prompt_tokens, kMax);
        QCOMPARE(a.units, std::uint64_t(7));
        // Flags set on either side survive: reported comes from a and incomplete from b.
        QVERIFY(a.reported && a.incomplete && !a.cache_consistent);

        // Every counter of the table takes part, in field order.
        TranslationDiagnostics d;
        TranslationDiagnostics one;
        const auto &counters = translation_diagnostics_counters();
        // Even entries start at their own index and odd ones at the maximum. After adding 1, entry
        // 2 must hold 3 and entry 3 must still hold kMax. The distinct even values would expose
        // two even entries that point to the same field.
        for (std::size_t i = 0; i < counters.size(); ++i) {
            d.*counters[i].field = i % 2 ? kMax : i;
            one.*counters[i].field = 1;
        }
        d.attempt_seconds = 1.25;
        one.attempt_seconds = 0.5;
        QCOMPARE(&merge_translation_diagnostics(d, one), &d);
        for (std::size_t i = 0; i < counters.size(); ++i)
            QCOMPARE(d.*counters[i].field, i % 2 ? kMax : i + 1);
        // The seconds are a floating-point sum outside the counter table, so they are merged and
        // checked separately: 1.25 + 0.5 = 1.75.
        QCOMPARE(d.attempt_seconds, 1.75);
        // The first label, the last label and the field at index 16 fix the table's order.
        // Inserting or moving a counter before these positions requires an update here.
        QCOMPARE(counters.front().label, "client_calls");
        QCOMPARE(counters.back().label, "isolation_pruned_units");
        QCOMPARE(&(d.*counters[16].field), &d.repair_incomplete);
    }

    // Without usage or fallback counts the result reports no requests. With fallback counts alone
    // it is built from them: kMax + 2 stops at kMax, one request is assumed, and the units are the
    // 2 in the request. It is marked incomplete as well as reported.
    void effectiveUsage()
    {
        const TranslationRequest req = request({unit("a", "x"), unit("b", "y")});
        TranslationResponse r;
        QCOMPARE(effective_token_usage(req, r).requests, std::uint64_t(0));
        r.fallback_prompt_tokens = kMax;
        r.fallback_completion_tokens = 2;
        TranslationTokenUsage u = effective_token_usage(req, r);
        QCOMPARE(u.total_tokens, kMax);
        QCOMPARE(u.prompt_tokens, kMax);
        QCOMPARE(u.requests, std::uint64_t(1));
        QCOMPARE(u.units, std::uint64_t(2));
        QVERIFY(u.reported && u.incomplete);
        // The fallback counts are still set at this point, yet the response's own request count
        // wins over the assumed 1.
        r.usage.requests = 3;
        QCOMPARE(effective_token_usage(req, r).requests, std::uint64_t(3));
    }
};

// Ownership passes to the caller, who can delete through the base pointer because QObject's
// destructor is virtual.
std::unique_ptr<QObject> makeProviderContractTest()
{
    return std::make_unique<ProviderContractTest>();
}

#include "tst_ProviderContract.moc"
