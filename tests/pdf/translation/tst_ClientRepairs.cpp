/*
 * Checks how the client decides that a unit still needs translating and how it repairs answers
 * that fall short, with a scripted exchange in place of the network. The text checks are called
 * directly, the targeted retry is run alone on a prepared answer, and the final rescue is reached
 * through a whole client whose earlier stages are made to fail. The stages are told apart by the
 * type of the units in a request, which is what the scripts branch on. The expectations cover the
 * resulting texts, the diagnostics counters and the exact log lines.
 */
#include "PdfTranslationTests.h"
#include "ScriptedProvider.h"

#include "pdf/reader/TranslationQuality.h"
#include "pdf/translation/client/PdfClientRepairs.h"

#include <QTest>

using namespace plexa::translation;
using PdfTranslationTests::request;
using PdfTranslationTests::unit;
using TelvoPdf::TelvoPdfDeepSeekLeaseClient;

namespace {

TranslationResponse translated(std::map<std::string, std::string> translations)
{
    TranslationResponse r;
    r.ok = true;
    r.translations = std::move(translations);
    return r;
}

// Every unit blank, then refused by the targeted retry: what is left for the
// final rescue.
TranslationResponse allFail(const TranslationRequest &r)
{
    TranslationResponse answer;
    answer.ok = true;
    for (const TranslationUnit &u : r.units) {
        // The comparison is exact, so the longer rescue type does not match and would get blanks.
        // Scripts therefore test isRescue() first and use this function for the other stages.
        if (u.type == "must_translate_natural_language")
            answer.failures[u.id] = "gave up";
        else
            answer.translations[u.id] = "";
    }
    return answer;
}

// Looks at the first unit only, since a request carries one stage at a time. The unit list must
// not be empty.
bool isRescue(const TranslationRequest &r)
{
    return r.units.front().type == "must_translate_natural_language_final_rescue";
}

} // namespace

class ClientRepairsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void directionCheck_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("needs");
        // In these rows capitals alone count from four letters on: ABC is left, ABCD is not, and
        // AB5C7 with its three letters is left too. One lower-case letter lowers the bar, so Ab
        // already needs translating. Letters outside ASCII count as letters, as Größe shows.
        for (const auto &[text, needs] : std::initializer_list<std::pair<const char *, bool>>{
                 {"ABC", false}, {"ABCD", true}, {"A12B", false}, {"A12Bc", true}, {"Ab", true},
                 {"AB5C7", false}, {"ABCDE5", true}, {"AB", false}, {"A", false}, {"  ", false},
                 {"设备名称", false}, {"Größe", true}, {"É1", false}})
            QTest::newRow(qPrintable("to zh: " + QString::fromUtf8(text))) << QString::fromUtf8(text) << "en"
                                                                            << "zh-CN" << needs;
        // From Chinese to English the test turns round: Han characters call for translation, and
        // Latin text is taken as already done.
        QTest::newRow("zh to en: han") << "设备名称" << "zh-CN" << "en" << true;
        QTest::newRow("zh to en: latin") << "PUMP" << "zh-CN" << "en" << false;
        // Ordinary words, but a language pair that the check has no rule for, so it asks for
        // nothing.
        QTest::newRow("en to de") << "Pump room" << "en" << "de" << false;
    }

    void directionCheck()
    {
        QFETCH(QString, text);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, needs);
        TranslationUnit u;
        u.id = "a";
        u.text = text.toStdString();
        QCOMPARE(TelvoPdf::unitNeedsTranslation(u, from.toStdString(), to.toStdString()), needs);
    }

    // A text that is one of its own protected tokens stays, whatever its letters.
    void directionCheckSkipsTokens()
    {
        TranslationUnit u = unit("a", "  HTTP://EXAMPLE.COM/Docs ");
        // The next check means something only if unit() really found the address as a token, so
        // that is made sure of first.
        QVERIFY(!u.protected_tokens.empty());
        QVERIFY(!TelvoPdf::unitNeedsTranslation(u, "en", "zh-CN"));
        // Same text, tokens removed: now it needs translating. This proves that the token match,
        // not the letters, gave the first result.
        u.protected_tokens.clear();
        QVERIFY(TelvoPdf::unitNeedsTranslation(u, "en", "zh-CN"));
    }

    void normalizedText()
    {
        // Outer white space goes, each inner run of spaces, tabs and line breaks becomes one
        // space, and letters are lowered.
        QCOMPARE(TelvoPdf::normalizedText(" \tPump\r\n  ROOM 1 \n"), std::string("pump room 1"));
        // The limits of the rule: Ä keeps its case because only ASCII letters are lowered, and a
        // vertical tab is not treated as white space.
        QCOMPARE(TelvoPdf::normalizedText("Ä\vB"), std::string("Ä\vb"));
    }

    void naturalLanguage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("natural");
        QTest::newRow("contact line") << "Contact: info at the site" << "en" << "zh-CN" << true;
        QTest::newRow("codes") << "DN50 PN16" << "en" << "zh-CN" << false;
        // Mail and web addresses do not count as words. Without them only "Mail" is left, which is
        // too little for a sentence.
        QTest::newRow("address only") << "Mail info@acme.com www.acme.com" << "en" << "zh-CN" << false;
        // Capitals alone do not rule a text out. Five words pass here, while the three short
        // pieces of the next row do not.
        QTest::newRow("caps heading") << "GENERAL ARRANGEMENT OF PUMP ROOM" << "en" << "zh-CN" << true;
        QTest::newRow("short caps") << "PUMP ROOM A" << "en" << "zh-CN" << false;
        // Ten digits stand against the six letters of "Item" and "ok", so the line is taken as
        // data, not prose.
        QTest::newRow("numbers outweigh") << "Item 12 34 56 78 90 ok" << "en" << "zh-CN" << false;
        QTest::newRow("one long word with lower") << "Pump A1 B2" << "en" << "zh-CN" << false;
        QTest::newRow("han to english") << "设备名称" << "zh-CN" << "en" << true;
        // A single Han character is not enough, whereas the four in the row above are.
        QTest::newRow("one han") << "设 A" << "zh-CN" << "en" << false;
        QTest::newRow("other pair") << "Contact the site office" << "en" << "de" << false;
    }

    void naturalLanguage()
    {
        QFETCH(QString, text);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, natural);
        QCOMPARE(TelvoPdf::isNaturalLanguageForRescue(text.toStdString(), from.toStdString(), to.toStdString()),
                 natural);
    }

    // The rows vary only what the retry answers for unit b. The ok column is the batch's verdict:
    // a retry that fails or gives a poor text costs just that unit, while a reply that breaks the
    // contract, with an unknown id, two outcomes for one id or a blank reason, fails the batch.
    void targetedRetry_data()
    {
        QTest::addColumn<TranslationResponse>("retryAnswer");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("outcome"); // the failure of b, its translation, or the batch error
        QTest::addColumn<QString>("log");
        const QString retrying = QStringLiteral("INFO PDF DeepSeek retrying 1 incomplete or missing units.");
        QTest::newRow("blank again") << translated({{"b", " "}}) << true
                                     << "DeepSeek still returned an empty or missing translation after targeted retry "
                                        "for id: b"
                                     << retrying;
        QTest::newRow("missing again") << translated({}) << true
                                       << "DeepSeek still returned an empty or missing translation after targeted "
                                          "retry for id: b"
                                       << retrying;
        TranslationResponse refused;
        refused.ok = true;
        refused.failures["b"] = "cannot translate";
        QTest::newRow("failure reason") << refused << true << "targeted retry failed for id b: cannot translate"
                                        << retrying;
        TranslationResponse down;
        down.error = "DeepSeek server error (HTTP 500)";
        QTest::newRow("retry failed") << down << true << "targeted retry failed: DeepSeek server error (HTTP 500)"
                                      << retrying;
        // A default response is not ok and has no error text, so the client has to supply the
        // words "provider failed" itself.
        QTest::newRow("retry failed silently") << TranslationResponse() << true
                                               << "targeted retry failed: provider failed" << retrying;
        // The good translation of b does not save the batch; one id that was not asked for is
        // enough to reject the reply.
        QTest::newRow("unknown id") << translated({{"b", "泵壳盖"}, {"zz", "多余"}}) << false
                                    << "targeted retry returned unknown translation id: zz" << retrying;
        TranslationResponse both = translated({{"b", "泵壳盖"}});
        both.failures["b"] = "x";
        QTest::newRow("both") << both << false
                              << "targeted retry returned both translation and terminal failure for id: b" << retrying;
        TranslationResponse blankReason;
        blankReason.ok = true;
        // A tab is white space only, so the reason counts as empty.
        blankReason.failures["b"] = "\t";
        QTest::newRow("blank reason") << blankReason << false
                                      << "targeted retry returned empty terminal failure for id: b" << retrying;
        // P-101A came back as P-101B. A changed code could name another machine, so the unit fails
        // even though its text is Chinese.
        QTest::newRow("token lost") << translated({{"b", "泵壳盖 P-101B"}}) << true
                                    << "targeted retry response failed validation: provider changed or omitted "
                                       "protected token 'P-101A' for id: b"
                                    << retrying;
        QTest::newRow("still english") << translated({{"b", "Pump housing cover P-101A"}}) << true
                                       << "DeepSeek still returned incomplete natural-language text after targeted "
                                          "retry for id: b"
                                       << retrying;
        // The leading "=" tells the test that the rest is the expected translation of b; without
        // it the text is an expected failure.
        QTest::newRow("translated") << translated({{"b", "泵壳盖 P-101A"}}) << true << "=泵壳盖 P-101A" << retrying;
        // One English word left among Chinese is tolerated after the retry, but leaves a trace: a
        // second log line, joined to the first by "|" just as the test joins the captured lines.
        QTest::newRow("one residue word") << translated({{"b", "泵壳盖 Pump P-101A"}}) << true
                                          << "=泵壳盖 Pump P-101A"
                                          << retrying + "|INFO PDF DeepSeek accepted one bounded technical residue "
                                                        "after targeted retry for b.";
    }

    // Unit b comes back untranslated; a is fine and is not sent again.
    void targetedRetry()
    {
        QFETCH(TranslationResponse, retryAnswer);
        QFETCH(bool, ok);
        QFETCH(QString, outcome);
        QFETCH(QString, log);
        const TranslationRequest batch = request({unit("a", "Cooling pump"), unit("b", "Pump housing cover P-101A")});
        // The answer for b equals its source, which is what marks it as incomplete. The retry
        // works on this object in place, so all later checks read from it.
        TranslationResponse answer = translated({{"a", "冷却泵"}, {"b", "Pump housing cover P-101A"}});
        ScriptedExchange script;
        // Capturing by reference is fine here because the exchange is used only while this
        // function runs.
        script.setAnswer([&retryAnswer](const TranslationRequest &) { return retryAnswer; });
        TelvoPdf::runTargetedRetry(batch, answer, script.hook(), script.logHook());

        const auto calls = script.calls();
        QCOMPARE(calls.size(), std::size_t(1));
        QCOMPARE(calls.front().request.units.size(), std::size_t(1));
        QCOMPARE(calls.front().request.units.front().id, std::string("b"));
        QCOMPARE(calls.front().request.units.front().type, std::string("must_translate_natural_language"));
        QCOMPARE(answer.ok, ok);
        // These counters describe what was wrong with the first answer and what was sent again, so
        // they are the same for all rows, whatever the retry brought.
        QCOMPARE(int(answer.diagnostics.repair_incomplete), 1);
        QCOMPARE(int(answer.diagnostics.repair_requests), 1);
        QCOMPARE(int(answer.diagnostics.repair_units), 1);
        // The good unit keeps its translation even when the retry turns the batch as a whole into
        // an error.
        QCOMPARE(answer.translations.at("a"), std::string("冷却泵"));
        if (!ok) {
            QCOMPARE(QString::fromStdString(answer.error), outcome);
        } else if (outcome.startsWith('=')) {
            QCOMPARE(QString::fromStdString(answer.translations.at("b")), outcome.mid(1));
            QVERIFY(answer.failures.empty());
        } else {
            QCOMPARE(QString::fromStdString(answer.failures.at("b")), outcome);
            // The untranslated text must leave the translations once b is a failure, or the unit
            // would have two outcomes.
            QVERIFY(!answer.translations.count("b"));
            QCOMPARE(int(answer.diagnostics.terminal_failure_units), 1);
        }
        QCOMPARE(script.logLines().join('|'), log);
    }

    void soundAnswerNeedsNoRetry()
    {
        // P-101A comes back unchanged and still counts as done, because a bare code needs no
        // translation. No answer is scripted, as no call may happen.
        TranslationResponse answer = translated({{"a", "冷却泵"}, {"b", "P-101A"}});
        ScriptedExchange script;
        TelvoPdf::runTargetedRetry(request({unit("a", "Cooling pump"), unit("b", "P-101A")}), answer, script.hook(),
                                   script.logHook());
        QVERIFY(script.calls().empty());
        QCOMPARE(int(answer.diagnostics.repair_requests), 0);
        QVERIFY(script.logLines().isEmpty());
    }

    // Twenty-five natural-language failures and one code: the rescue takes
    // twenty, skips the code, and leaves the other five as they were.
    void finalRescueSelection()
    {
        ScriptedExchange script;
        script.setAnswer([](const TranslationRequest &r) { return isRescue(r) ? ScriptedExchange::pseudo(r) : allFail(r); });
        TelvoPdfDeepSeekLeaseClient::Options o;
        o.executeRequest = script.hook();
        o.log = script.logHook();
        TelvoPdfDeepSeekLeaseClient client(o);
        // The code stands first on purpose. If skipping it used up one of the twenty places, the
        // rescue would hold only nineteen sentences.
        TranslationRequest req = request({unit("code", "DN50 PN16")});
        for (int n = 0; n < 25; ++n)
            req.units.push_back(unit("n" + std::to_string(100 + n), "Contact the site office about line " + std::to_string(n)));
        const TranslationResponse r = client.translate(req);
        QVERIFY2(r.ok, r.error.c_str());
        std::vector<ScriptedExchange::Call> rescues;
        for (const auto &call : script.calls())
            if (isRescue(call.request))
                rescues.push_back(call);
        QCOMPARE(rescues.size(), std::size_t(1));
        QCOMPARE(rescues.front().request.units.size(), std::size_t(20));
        // The rescue takes units in request order, n100 to n119, which leaves n120 to n124 over.
        QCOMPARE(rescues.front().request.units.front().id, std::string("n100"));
        // The rescue exchange must not run on the thread that called translate().
        QVERIFY(rescues.front().thread != std::this_thread::get_id());
        QCOMPARE(int(r.diagnostics.final_rescue_requests), 1);
        QCOMPARE(int(r.diagnostics.final_rescue_units), 20);
        QCOMPARE(int(r.diagnostics.final_rescue_success_units), 20);
        QCOMPARE(int(r.diagnostics.final_rescue_skipped_entity), 1);
        QCOMPARE(r.translations.size(), std::size_t(20));
        QCOMPARE(r.failures.size(), std::size_t(6));
        // n124 is the last sentence and so lies beyond the limit. The six failures are the code
        // and the five units left over.
        QVERIFY(r.failures.count("code") && r.failures.count("n124"));
        QCOMPARE(int(r.diagnostics.terminal_failure_units), 26 - 20);
        QVERIFY(script.logLines().contains(QStringLiteral("INFO PDF DeepSeek final rescue for 20 natural-language unit(s).")));
        // The rescued texts are cached: asked again, only the five and the code go out.
        const std::size_t before = script.calls().size();
        QVERIFY(client.translate(req).ok);
        // Only first-pass requests are counted, known by their type text_line. The five and the
        // code fail again and are retried, and those repeats would inflate the sum.
        std::size_t sentAgain = 0;
        for (std::size_t i = before; i < script.calls().size(); ++i)
            if (!isRescue(script.calls()[i].request) && script.calls()[i].request.units.front().type == "text_line")
                sentAgain += script.calls()[i].request.units.size();
        QCOMPARE(sentAgain, std::size_t(6));
    }

    void finalRescueVerdicts_data()
    {
        // Each row is used twice: the number must match what the assessment function returns, and
        // it also tells which client counter has to move.
        QTest::addColumn<QString>("translation");
        QTest::addColumn<int>("verdict");
        QTest::newRow("0 success") << "请联系现场办公室" << 0;
        QTest::newRow("1 mixed") << "请联系现场 site office" << 1;
        // The source itself is returned, while the next row is different English with no Chinese
        // in it; the two are counted under separate reasons.
        QTest::newRow("2 unchanged") << "Please contact the site office" << 2;
        QTest::newRow("3 no target") << "Please contact them" << 3;
        // Chinese characters are present, but the whole English source follows them, so it is not
        // let through as merely mixed.
        QTest::newRow("4 change") << "请联 Please contact the site office" << 4;
    }

    void finalRescueVerdicts()
    {
        QFETCH(QString, translation);
        QFETCH(int, verdict);
        const std::string source = "Please contact the site office";
        // Asks the assessment directly before the client is involved, so a failing row shows at
        // once whether the judgement or its handling changed.
        QCOMPARE(int(quality::assess_final_rescue_translation(source, translation.toStdString(), "en", "zh-CN", {})),
                 verdict);
        ScriptedExchange script;
        script.setAnswer([&translation](const TranslationRequest &r) {
            if (!isRescue(r))
                return allFail(r);
            return translated({{r.units.front().id, translation.toStdString()}});
        });
        TelvoPdfDeepSeekLeaseClient::Options o;
        o.executeRequest = script.hook();
        TelvoPdfDeepSeekLeaseClient client(o);
        const TranslationResponse r = client.translate(request({unit("a", source)}));
        QVERIFY(r.ok);
        // Clean and mixed texts are accepted; verdicts 2 to 4 are refused.
        const bool accepted = verdict <= 1;
        QCOMPARE(r.translations.count("a"), std::size_t(accepted));
        QCOMPARE(r.failures.count("a"), std::size_t(!accepted));
        // A refused rescue leaves the earlier reason in place. The caller still reads why the
        // retry gave up, not how the rescue was judged.
        if (!accepted)
            QCOMPARE(r.failures.at("a"), std::string("targeted retry failed for id a: gave up"));
        const auto &d = r.diagnostics;
        // Exactly one reason counter moves for verdicts 1 to 4. A mixed text raises the success
        // counter as well, since it is accepted.
        QCOMPARE(int(d.final_rescue_success_units), int(accepted));
        QCOMPARE(int(d.final_rescue_mixed), int(verdict == 1));
        QCOMPARE(int(d.final_rescue_rejected_unchanged), int(verdict == 2));
        QCOMPARE(int(d.final_rescue_rejected_no_target), int(verdict == 3));
        QCOMPARE(int(d.final_rescue_rejected_change), int(verdict == 4));
        QCOMPARE(int(d.terminal_failure_units), int(!accepted));
    }

    void finalRescueWithoutEffect_data()
    {
        QTest::addColumn<TranslationResponse>("rescue");
        QTest::addColumn<QString>("warning");
        TranslationResponse down;
        down.error = "DeepSeek service overloaded (HTTP 503)";
        QTest::newRow("ok false") << down
                                  << "WARNING PDF DeepSeek final rescue ended without accepted units: DeepSeek service "
                                     "overloaded (HTTP 503)";
        // The text for a is usable, yet it is dropped with the rest: a reply with an id that was
        // not asked for is ignored as a whole.
        QTest::newRow("unknown id") << translated({{"a", "请联系现场办公室"}, {"zz", "多余"}})
                                    << "WARNING PDF DeepSeek ignored a malformed final rescue response.";
        // Here the flaw is in b's blank reason, and again a's good translation goes down with it.
        TranslationResponse blank = translated({{"a", "请联系现场办公室"}});
        blank.failures["b"] = " ";
        QTest::newRow("blank reason") << blank << "WARNING PDF DeepSeek ignored a malformed final rescue response.";
    }

    void finalRescueWithoutEffect()
    {
        QFETCH(TranslationResponse, rescue);
        QFETCH(QString, warning);
        ScriptedExchange script;
        script.setAnswer([&rescue](const TranslationRequest &r) { return isRescue(r) ? rescue : allFail(r); });
        TelvoPdfDeepSeekLeaseClient::Options o;
        o.executeRequest = script.hook();
        o.log = script.logHook();
        TelvoPdfDeepSeekLeaseClient client(o);
        const TranslationResponse r = client.translate(
            request({unit("a", "Please contact the site office"), unit("b", "Keep the drain valve closed")}));
        // A rescue that brings nothing must not turn the response into an error; the units stay
        // failed as they were before it.
        QVERIFY(r.ok);
        QVERIFY(r.translations.empty());
        QCOMPARE(r.failures.size(), std::size_t(2));
        // The attempt is counted even though it gained nothing.
        QCOMPARE(int(r.diagnostics.final_rescue_requests), 1);
        QCOMPARE(int(r.diagnostics.final_rescue_success_units), 0);
        QCOMPARE(int(r.diagnostics.terminal_failure_units), 2);
        // The warning has to be the last line, so nothing may be logged after the rescue has
        // ended.
        QCOMPARE(script.logLines().last(), warning);
    }
};

std::unique_ptr<QObject> makeClientRepairsTest()
{
    return std::make_unique<ClientRepairsTest>();
}

#include "tst_ClientRepairs.moc"
