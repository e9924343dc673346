/*
 * Checks the planner without an engine or network: units go into createPlan, hand-made answers go
 * through finalize, and the per-unit results are compared. The tests pin which units share a
 * request, which need none, what the request context holds, and how answers are mapped back with
 * each unit's own spans and control characters. Further tests cover the compact result table, the
 * repeated phrases, and planning on several threads at once. The small helpers fix English to
 * zh-CN as the usual pair, so a test states only what differs.
 */
#include "OfficeTranslationTests.h"

#include "office/DocumentTranslationPlanner.h"
#include "translation/resources/GlossaryMatcher.h"

#include "support/ScriptedTranslator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

#include <thread>

using namespace OfficeTranslationFixtures;

namespace {

// The confidence of 0.8 differs from the 1.0 of units resolved without a request and the 0.0 of
// units that kept their source, so a result shows which way it came.
TranslationResult echoed(const TranslationRequest &request, const QString &translation)
{
    return ScriptedTranslator::echo(request, translation, 0.8);
}

// Every request answered with "[T]" + its text: tokens come back in place.
QList<TranslationResult> echoAll(const DocumentTranslationPlan &plan)
{
    QList<TranslationResult> results;
    for (const TranslationRequest &request : plan.requests())
        results.append(echoed(request, QStringLiteral("[T]") + request.text));
    return results;
}

DocumentTranslationPlan plan(const QList<DocumentTextUnit> &units, const QString &from = QStringLiteral("en"),
                             const QList<DocumentTerm> &terms = {}, const GlossarySnapshot &glossary = {})
{
    return DocumentTranslationPlanner::createPlan(units, from, QStringLiteral("zh-CN"), terms, glossary);
}

QJsonObject contextOf(const TranslationRequest &request)
{
    // Text that is not valid JSON yields an empty object, so the comparisons of keys and locations
    // that follow would fail.
    return QJsonDocument::fromJson(request.context.toUtf8()).object();
}

// Terms of one word or more are found inside texts; "whole" ones only as
// the whole text.
GlossarySnapshot glossaryOf(const QList<QPair<QString, QString>> &pairs, const QString &wholeTerm = {})
{
    // The term marked as whole is picked by comparing its source with wholeTerm, so with the
    // default empty argument the given terms are phrases.
    GlossarySnapshot snapshot;
    for (const auto &[source, target] : pairs) {
        GlossaryTerm term;
        term.matchMode = source == wholeTerm ? QStringLiteral("whole") : QStringLiteral("phrase");
        term.id = source;
        term.sourceTerm = source;
        term.targetTerm = target;
        term.sourceLang = QStringLiteral("en");
        term.targetLang = QStringLiteral("zh-CN");
        snapshot.terms.append(term);
    }
    // Runs after the last append, so the matcher is prepared on the complete list.
    GlossaryMatcher::prepare(&snapshot);
    return snapshot;
}

} // namespace

class DocumentPlannerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalizedKey_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::newRow("case") << "Pump Housing" << "pump housing";
        // Full-width letters and the ideographic space fold to their ordinary forms before
        // lower-casing; lower-casing alone would keep this text apart from "pump housing".
        QTest::newRow("full width") << QStringLiteral("ＰＵＭＰ　Ｈｏｕｓｉｎｇ") << "pump housing";
        QTest::newRow("spacing") << " pump \t\r\n housing  " << "pump housing";
        // Text of white space alone has the empty key.
        QTest::newRow("spaces only") << "   \t " << "";
        QTest::newRow("no-break space folds to a space") << QStringLiteral("pump\u00a0\u00a0housing") << "pump housing";
        // The ligature U+FB01 is one character and becomes the two letters "fi", so the key can be
        // longer than the text.
        QTest::newRow("ligature") << QStringLiteral("ﬁlter Housing") << "filter housing";
    }

    void normalizedKey()
    {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QCOMPARE(DocumentTranslationPlanner::normalizedKey(text), key);
    }

    void sameNormalizedTextSharesOneRequest()
    {
        // The first three texts have the key "check the pump", through case, spacing and
        // full-width letters in turn; the fourth stands alone.
        const QList<DocumentTextUnit> list =
            units({QStringLiteral("Check the pump"), QStringLiteral("CHECK  THE PUMP"),
                   QStringLiteral("ｃｈｅｃｋ the pump"), QStringLiteral("Drain the tank")});
        const DocumentTranslationPlan made = plan(list);
        QVERIFY(made.ok);
        QCOMPARE(made.canonicalCount, 2);
        QCOMPARE(made.requestCount(), 2);
        // The request carries the first unit's spelling, and the group lists its units in document
        // order.
        QCOMPARE(made.request(0).text, QStringLiteral("Check the pump"));
        const std::span<const qint32> grouped = made.plannedRequests.unitIndices(0);
        QCOMPARE(QList<int>(grouped.begin(), grouped.end()), (QList<int>{0, 1, 2}));
        const DocumentUnitResults final =
            DocumentTranslationPlanner::finalize(list, made, echoAll(made), nullptr, nullptr);
        QCOMPARE(final.size(), 4);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(final.value(i).translatedText, QStringLiteral("[T]Check the pump"));
            // Units of one request point to the same record instead of holding copies.
            QCOMPARE(final.record(i), final.record(0)); // one record for the request's units
            QCOMPARE(made.dispositions.value(i), DocumentUnitDisposition::translated);
        }
    }

    // Units that spell a protected span or carry control runs differently
    // get requests of their own: each keeps its own spelling.
    void differentProtectedSpansAreNotMerged_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<int>("requests");
        // The first and third units spell the number alike and share a request; the second has it
        // in lower case and gets its own.
        QTest::newRow("part number") << QStringList{"Part no. ABC-123 housing", "part no. abc-123 housing",
                                                    "Part no. ABC-123 housing"} << 2;
        QTest::newRow("e-mail") << QStringList{"Mail bob@example.com now", "MAIL BOB@EXAMPLE.COM NOW"} << 2;
        // The words may differ in case, as "for" and "FOR" do, but the path may not: "/Docs/A.pdf"
        // and "/docs/a.pdf" can be different pages.
        QTest::newRow("url path") << QStringList{"See https://example.com/Docs/A.pdf for the pump manual",
                                                 "see https://example.com/docs/a.pdf FOR the pump manual"} << 2;
        // The tab and newline around the first text set it apart; the other two differ only in
        // case and share the second request.
        QTest::newRow("control runs") << QStringList{"\tPump check\n", "Pump check", "PUMP CHECK"} << 2;
        QTest::newRow("same spans, other case") << QStringList{"Mail bob@example.com now",
                                                               "MAIL bob@example.com NOW"} << 1;
    }

    void differentProtectedSpansAreNotMerged()
    {
        QFETCH(QStringList, texts);
        QFETCH(int, requests);
        const QList<DocumentTextUnit> list = units(texts);
        const DocumentTranslationPlan made = plan(list);
        QVERIFY(made.ok);
        // The canonical count goes by the normalized key and stays at one, while the number of
        // requests grows with the different spellings.
        QCOMPARE(made.canonicalCount, 1);
        QCOMPARE(made.requestCount(), requests);
        const DocumentUnitResults final =
            DocumentTranslationPlanner::finalize(list, made, echoAll(made), nullptr, nullptr);
        for (qsizetype i = 0; i < list.size(); ++i) {
            // Protects each unit's own text again to learn what finalize must put back. For
            // "\tPump check\n" the result has to start with a tab and "[T]" and end with the
            // newline.
            const ProtectedDocumentText own = DocumentProtection::protect(list.at(i).text, true);
            const QString translated = final.value(i).translatedText;
            QVERIFY2(translated.startsWith(own.leadingControl + QStringLiteral("[T]")), qPrintable(translated));
            QVERIFY2(translated.endsWith(own.trailingControl), qPrintable(translated));
            for (const DocumentProtectionToken &span : own.replacements)
                QVERIFY2(translated.contains(span.span), qPrintable(translated + QStringLiteral(" / ") + span.span));
        }
    }

    void dispositionsByScript_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("disposition"); // -1: a request
        // The column is an int so that -1, which is no disposition, can stand for a unit that is
        // sent out.
        const int request = -1;
        const int protectedOnly = int(DocumentUnitDisposition::protectedOnly);
        const int noSourceScript = int(DocumentUnitDisposition::noSourceScript);
        const int noLetters = int(DocumentUnitDisposition::noLetters);
        QTest::newRow("zh-CN, English paragraph") << "zh-CN" << "Check the pump" << noSourceScript;
        QTest::newRow("zh-CN, Chinese paragraph") << "zh-CN" << QStringLiteral("检查水泵") << request;
        QTest::newRow("auto, English paragraph") << "auto" << "Check the pump" << request;
        QTest::newRow("empty source") << "" << "Check the pump" << request;
        // The language code is read without regard to case, and an underscore works like a hyphen.
        QTest::newRow("zh_TW written with _") << "ZH_tw" << QStringLiteral("檢查水泵") << request;
        QTest::newRow("ru, Russian") << "ru" << QStringLiteral("Проверить насос") << request;
        // The choice of script goes by particular spellings: "ru" and "russian" select Cyrillic,
        // while "ru-ru" is treated as Latin, so the same sentence is sent under one code and kept
        // under the other.
        QTest::newRow("ru-ru falls to Latin") << "ru-ru" << QStringLiteral("Проверить насос") << noSourceScript;
        QTest::newRow("ru-ru, Latin text") << "ru-ru" << "Check the pump" << request;
        QTest::newRow("russian") << "russian" << QStringLiteral("Проверить насос") << request;
        QTest::newRow("sr-Cyrl") << "sr_Cyrl" << QStringLiteral("Провери пумпу") << request;
        QTest::newRow("sr is Latin") << "sr" << QStringLiteral("Провери пумпу") << noSourceScript;
        QTest::newRow("ja kana") << "ja" << QStringLiteral("ポンプを確認") << request;
        // Ideographs alone do not count as Korean text.
        QTest::newRow("ko, Chinese text") << "ko" << QStringLiteral("检查水泵") << noSourceScript;
        QTest::newRow("el") << "el" << QStringLiteral("Έλεγχος αντλίας") << request;
        QTest::newRow("ar") << "ar" << QStringLiteral("فحص المضخة") << request;
        QTest::newRow("hi, Latin text") << "hi" << "Check the pump" << noSourceScript;
        QTest::newRow("de") << "de" << QStringLiteral("Pumpe prüfen") << request;
        QTest::newRow("code only, English") << "en" << "GB/T 1234-2008" << protectedOnly;
        // Protection is decided before script: the code contains Latin letters and no ideographs,
        // yet it is protectedOnly and not noSourceScript.
        QTest::newRow("code only, zh-CN") << "zh-CN" << "GB/T 1234-2008" << protectedOnly;
        QTest::newRow("spaces only") << "en" << "   " << noLetters;
        // Digits are no letters, so this is settled without looking at the source language's
        // script.
        QTest::newRow("digits only, zh-CN") << "zh-CN" << "12 34" << noLetters;
    }

    void dispositionsByScript()
    {
        QFETCH(QString, from);
        QFETCH(QString, text);
        QFETCH(int, disposition);
        const QList<DocumentTextUnit> list = units({text});
        const DocumentTranslationPlan made = plan(list, from);
        QVERIFY(made.ok);
        QCOMPARE(made.dispositions.size(), 1);
        // A unit that is sent out has no text in resolvedTexts; the remaining checks apply only to
        // units the plan answers itself.
        if (disposition < 0) {
            QCOMPARE(made.requestCount(), 1);
            QCOMPARE(made.dispositions.value(0), DocumentUnitDisposition::translated);
            QVERIFY(made.resolvedTexts.isEmpty());
            return;
        }
        QVERIFY(made.requests().isEmpty());
        QCOMPARE(int(made.dispositions.value(0)), disposition);
        // For these dispositions the resolved text is the source text, unchanged even when it is
        // only spaces.
        QCOMPARE(made.resolvedTexts.value(0), text);
        // The plan alone is enough here: with no answers at all, finalize still returns a
        // successful result for the unit.
        const DocumentUnitResults final =
            DocumentTranslationPlanner::finalize(list, made, QList<TranslationResult>{}, nullptr, nullptr);
        QCOMPARE(final.value(0).translatedText, text);
        QCOMPARE(final.value(0).confidence, 1.0);
        QVERIFY(final.value(0).success);
    }

    void wholeTextGlossaryTermNeedsNoRequest()
    {
        const GlossarySnapshot glossary =
            glossaryOf({{QStringLiteral("Centrifugal pump"), QStringLiteral("离心泵")},
                        {QStringLiteral("housing"), QStringLiteral("壳体")}},
                       QStringLiteral("Centrifugal pump"));
        // The spaces around the first text do not prevent the whole-text match and come back
        // around the translation.
        const QList<DocumentTextUnit> list =
            units({QStringLiteral("  Centrifugal pump "), QStringLiteral("Check the housing")});
        const DocumentTranslationPlan made = plan(list, QStringLiteral("en"), {}, glossary);
        QVERIFY(made.ok);
        QCOMPARE(made.requestCount(), 1);
        // The unit counts as translated although nothing was asked, so the number of translated
        // units can exceed those covered by requests.
        QCOMPARE(made.dispositions.value(0), DocumentUnitDisposition::translated);
        QCOMPARE(made.resolvedTexts.value(0), QStringLiteral("  离心泵 "));
        // A term inside a text is a glossary token, put back by finalize.
        const TranslationRequest &request = made.request(0);
        QCOMPARE(request.text, QStringLiteral("Check the __ZWK_G0000__"));
        // Only the one request is answered; finalize takes the first unit from the plan's resolved
        // texts and replaces the token in the second with its glossary target.
        const DocumentUnitResults final = DocumentTranslationPlanner::finalize(
            list, made, {echoed(request, QStringLiteral("检查__ZWK_G0000__"))}, nullptr, nullptr);
        QCOMPARE(final.value(1).translatedText, QStringLiteral("检查壳体"));
        QCOMPARE(final.value(0).translatedText, QStringLiteral("  离心泵 "));
    }

    void requestContextAndIds()
    {
        // Six spellings of one sentence make one request and the ten steps A to J one each, so
        // eleven requests with ids ending in 0 to 10.
        QStringList texts;
        for (int i = 0; i < 6; ++i)
            texts.append(i % 2 ? QStringLiteral("Check the PUMP") : QStringLiteral("check the pump"));
        for (int i = 0; i < 10; ++i)
            texts.append(QStringLiteral("Step %1 of the service").arg(QChar(u'A' + i)));
        QList<DocumentTextUnit> list = units(texts);
        // Gives the third unit a kind of its own, so the third location can be checked to describe
        // that unit and not its neighbours.
        list[2].kind = DocumentUnitKind::Comment;
        const DocumentTranslationPlan made = plan(list);
        QVERIFY(made.ok);
        QCOMPARE(made.requestCount(), 11);
        QCOMPARE(made.request(10).id, QStringLiteral("doc0000010"));
        QCOMPARE(made.request(0).id, QStringLiteral("doc0000000"));
        const TranslationRequest &first = made.request(0);
        QCOMPARE(first.profile, QStringLiteral("document"));
        QCOMPARE(first.sourceLanguage, QStringLiteral("en"));
        QCOMPARE(first.targetLanguage, QStringLiteral("zh-CN"));
        QVERIFY(first.budgetKey.isEmpty());
        QCOMPARE(first.kind, AiRequestKind::Initial);
        const QJsonObject context = contextOf(first);
        QCOMPARE(context.keys(), (QStringList{"consistency_terms", "locations"}));
        const QJsonArray locations = context.value(QStringLiteral("locations")).toArray();
        // The context names at most the first four places of a shared text, while the request
        // still covers its six units, as checked below.
        QCOMPARE(locations.size(), 4);
        QCOMPARE(locations.at(2).toObject(),
                 (QJsonObject{{"part", "word/document.xml"}, {"context", "part=word/document.xml"}, {"kind", 2}}));
        QCOMPARE(context.value(QStringLiteral("consistency_terms")).toArray(), QJsonArray());
        QCOMPARE(made.plannedRequests.unitIndices(0).size(), size_t(6));
        QVERIFY(!first.context.contains(u'\n'));
    }

    // The context is written by hand for speed: byte for byte what
    // QJsonDocument writes for the same object.
    void contextIsTheCompactJsonOfItsObject()
    {
        // Quotes, backslash, control characters, DEL, accented letters, ideographs, a slash and
        // U+2028 are where JSON writers can differ in what they escape.
        const QString awkward = QStringLiteral("q\"uo\\te \b\f\n\r\t \u0001\u001f\u007f é 日本 / </script> \u2028");
        // The two texts differ only in case, so they share one request whose context has to list
        // two locations with different parts and kinds.
        QList<DocumentTextUnit> list = units({QStringLiteral("Check the pump ") + awkward,
                                              QStringLiteral("check the PUMP ") + awkward});
        list[0].previous = awkward;
        list[1].partPath = QStringLiteral("ppt/slides/slide1.xml") + awkward;
        list[1].kind = DocumentUnitKind::Notes;
        const QList<DocumentTerm> terms = {{QStringLiteral("the pump"), awkward}, {awkward, QStringLiteral("x")}};
        const DocumentTranslationPlan made = plan(list, QStringLiteral("auto"), terms);
        QCOMPARE(made.requestCount(), 1);
        QJsonArray locations;
        for (const DocumentTextUnit &u : list)
            locations.append(QJsonObject{{"part", u.partPath}, {"context", u.context()}, {"kind", qint32(u.kind)}});
        QJsonArray listed;
        for (const DocumentTerm &term : terms)
            listed.append(QJsonObject{{"source", term.source}, {"target", term.target}});
        // QJsonObject sorts its keys, so consistency_terms is written before locations whatever
        // the order here; the planner's own writer has to follow that order.
        const QJsonObject object{{"locations", locations}, {"consistency_terms", listed}};
        QCOMPARE(made.request(0).context.toUtf8(), QJsonDocument(object).toJson(QJsonDocument::Compact));
    }

    void consistencyTermsByCaseInsensitiveOccurrence()
    {
        // Two of the terms differ only in case and have different targets; both are listed, in the
        // order of the list, without merging them.
        const QList<DocumentTerm> terms = {{QStringLiteral("PUMP HOUSING"), QStringLiteral("泵壳")},
                                           {QStringLiteral("gasket"), QStringLiteral("垫片")},
                                           {QStringLiteral("pump housing"), QStringLiteral("泵体")},
                                           {QStringLiteral("Ölwanne"), QStringLiteral("油底壳")}};
        // "Ölwanne" is found in "ÖLWANNE", so the comparison folds case beyond ASCII; "gasket"
        // does not occur and is left out.
        const QList<DocumentTextUnit> list =
            units({QStringLiteral("Replace the Pump Housing and the ÖLWANNE"), QStringLiteral("Nothing here")});
        const DocumentTranslationPlan made = plan(list, QStringLiteral("en"), terms);
        const QJsonArray listed =
            contextOf(made.request(0)).value(QStringLiteral("consistency_terms")).toArray();
        QCOMPARE(listed, (QJsonArray{QJsonObject{{"source", "PUMP HOUSING"}, {"target", "泵壳"}},
                                     QJsonObject{{"source", "pump housing"}, {"target", "泵体"}},
                                     QJsonObject{{"source", "Ölwanne"}, {"target", "油底壳"}}}));
        QCOMPARE(contextOf(made.request(1)).value(QStringLiteral("consistency_terms")).toArray(), QJsonArray());
    }

    // The term index only narrows the search: the same terms, in the same
    // order, as asking every term of every text.
    void consistencyTermsAsEveryTermAsked()
    {
        // The fixed seed makes the same terms and texts on each run, so a failure can be repeated.
        QRandomGenerator random(47);
        // Holds letters whose case folding is unusual, such as sharp s, final sigma and the dotted
        // and dotless i, next to a space, ideographs and a hyphen. An index that folds differently
        // from the search would miss terms here.
        const QString alphabet = QStringLiteral("aAbBßsSkKĸÄäΣσςİiIı 日本-");
        auto text = [&](int length) {
            QString made;
            for (int i = 0; i < length; ++i)
                made += alphabet.at(random.bounded(int(alphabet.size())));
            return made;
        };
        QList<DocumentTerm> terms;
        // Terms are one to three characters long, so they occur often. The target is the running
        // number, which keeps equal sources apart and makes a wrong order visible.
        for (int i = 0; i < 200; ++i)
            terms.append({text(1 + random.bounded(3)), QString::number(i)});
        // U+1D400 takes two UTF-16 units, so the index must cope with a term that begins with a
        // surrogate pair; the text added below has a capital X to make case folding matter as
        // well.
        terms.append({QString::fromUcs4(U"\U0001D400x"), QStringLiteral("surrogate")});
        QStringList texts;
        // The alphabet has no digits, so the number at the end keeps the texts different from each
        // other.
        for (int i = 0; i < 300; ++i)
            texts.append(QStringLiteral("word ") + text(random.bounded(30)) + QString::number(i));
        texts.append(QString::fromUcs4(U"see \U0001D400X"));
        const QList<DocumentTextUnit> list = units(texts);
        const DocumentTranslationPlan made = plan(list, QStringLiteral("auto"), terms);
        QVERIFY(made.ok);
        for (qsizetype k = 0; k < made.requestCount(); ++k) {
            const TranslationRequest &request = made.request(k);
            // The terms are looked up in the text of the group's first unit, the one that gives
            // the request its spelling.
            const QString canonical = list.at(made.plannedRequests.unitIndices(k).front()).text;
            QJsonArray expected;
            for (const DocumentTerm &term : terms) {
                // The plain search over the whole list is the reference: the index may only be
                // faster, not find more, less or in another order.
                if (canonical.contains(term.source, Qt::CaseInsensitive))
                    expected.append(QJsonObject{{"source", term.source}, {"target", term.target}});
            }
            QCOMPARE(contextOf(request).value(QStringLiteral("consistency_terms")).toArray(), expected);
        }
    }

    void protectionLossKeepsTheSourceText()
    {
        // The first two units differ in case but have the same address, so they share one request
        // and both are hit when its answer is bad.
        const QList<DocumentTextUnit> list =
            units({QStringLiteral("Mail bob@example.com now"), QStringLiteral("mail bob@example.com NOW"),
                   QStringLiteral("Check the pump")});
        const DocumentTranslationPlan made = plan(list);
        QCOMPARE(made.requestCount(), 2);
        // This answer lacks the token for the address, so the address cannot be put back; the
        // second answer is complete.
        const QList<TranslationResult> results = {echoed(made.request(0), QStringLiteral("立即发邮件")),
                                                  echoed(made.request(1), QStringLiteral("检查泵"))};
        QStringList warnings;
        QStringList failures;
        const DocumentUnitResults final =
            DocumentTranslationPlanner::finalize(list, made, results, &failures, &warnings);
        QVERIFY(failures.isEmpty());
        // One warning covers the lost request and counts its two locations.
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().startsWith(QStringLiteral(
                     "2 Office text location(s) retained their original text because protected content could not "
                     "be restored safely: ")),
                 qPrintable(warnings.first()));
        for (int i = 0; i < 2; ++i) {
            const TranslationResult &r = final.value(i);
            // Each unit falls back to its own spelling, not to the text of the request they
            // shared.
            QCOMPARE(r.translatedText, list.at(i).text);
            // Keeping the source is no failure: success stays true and the failure list stays
            // empty. The zero confidence, the message prefix and the SourceKept origin are what
            // mark it.
            QVERIFY(r.success);
            QCOMPARE(r.confidence, 0.0);
            QVERIFY2(r.errorMessage.startsWith(QStringLiteral("document_protection_fallback: ")),
                     qPrintable(r.errorMessage));
            QVERIFY(r.errorMessage.contains(QStringLiteral("__ZWK_P0__")));
            QCOMPARE(r.origin, TranslationOrigin::SourceKept);
        }
        // The loss stays with its own request; the other answer is used as usual.
        QCOMPARE(final.value(2).translatedText, QStringLiteral("检查泵"));
        QCOMPARE(final.value(2).confidence, 0.8);
    }

    void failedAndMissingResults()
    {
        const QList<DocumentTextUnit> list =
            units({QStringLiteral("Check the pump"), QStringLiteral("check the pump"), QStringLiteral("Drain it")});
        const DocumentTranslationPlan made = plan(list);
        // A failed answer that nevertheless carries text, to show that such text does not reach
        // the unit.
        TranslationResult failed;
        failed.id = made.request(0).id;
        failed.errorMessage = QStringLiteral("upstream refused");
        failed.translatedText = QStringLiteral("partial");
        QStringList failures;
        const DocumentUnitResults final =
            DocumentTranslationPlanner::finalize(list, made, {failed}, &failures, nullptr);
        // Failures are listed per unit and not per request, so one failed request gives two lines.
        // A unit whose request got no answer is listed with an empty message.
        QCOMPARE(failures, (QStringList{list.at(0).key() + QStringLiteral(": upstream refused"),
                                        list.at(1).key() + QStringLiteral(": upstream refused"),
                                        list.at(2).key() + QStringLiteral(": ")}));
        QVERIFY(!final.value(0).success);
        QVERIFY(final.value(0).translatedText.isEmpty());
        QCOMPARE(final.record(1), final.record(0));
        // A missing answer still gets a record, so "has" tells nothing about success and both must
        // be asked.
        QVERIFY(final.has(2) && !final.value(2).success); // no answer at all
        QCOMPARE(final.size(), 3);
    }

    // Answers in the plan's order are kept as the final records; in any
    // other order they are matched by id; the caller's list stays as it was.
    void answersInAnyOrder()
    {
        const QList<DocumentTextUnit> list = units(
            {QStringLiteral("Mail bob@example.com now"), QStringLiteral("Check the pump"), QStringLiteral("check the pump")});
        const DocumentTranslationPlan made = plan(list);
        QCOMPARE(made.requestCount(), 2);
        const QList<TranslationResult> inOrder = echoAll(made);
        // The same answers with their places swapped; taking them by position would give the mail
        // sentence the pump's translation.
        const QList<TranslationResult> reversed{inOrder.at(1), inOrder.at(0)};
        for (const QList<TranslationResult> &answers : {inOrder, reversed}) {
            const DocumentUnitResults final = DocumentTranslationPlanner::finalize(list, made, answers, nullptr, nullptr);
            QCOMPARE(final.value(0).translatedText, QStringLiteral("[T]Mail bob@example.com now"));
            QCOMPARE(final.value(1).translatedText, QStringLiteral("[T]Check the pump"));
            QCOMPARE(final.record(2), final.record(1));
            QVERIFY(answers.at(0).translatedText.startsWith(QStringLiteral("[T]")));
        }
        // Finalize put the address back in its own results, while the caller's answers must still
        // hold the raw token.
        QVERIFY(inOrder.at(0).translatedText.contains(QStringLiteral("__ZWK_P0__")));
        // The copy shares its data with inOrder until one of them is written. Passing it as an
        // rvalue lets finalize take it over, and the last check shows that this did not write
        // through to the original.
        QList<TranslationResult> moved = inOrder;
        const DocumentUnitResults final =
            DocumentTranslationPlanner::finalize(list, made, std::move(moved), nullptr, nullptr);
        QCOMPARE(final.value(0).translatedText, QStringLiteral("[T]Mail bob@example.com now"));
        QVERIFY(inOrder.at(0).translatedText.contains(QStringLiteral("__ZWK_P0__")));
    }

    // The compact table gives back what was put, position by position:
    // set again, messages cleared, empty kept apart from missing.
    void resultTableKeepsEachResultApart()
    {
        TranslationResult first = echoed(plan(units({QStringLiteral("Check the pump")})).request(0),
                                         QStringLiteral("检查泵"));
        first.errorMessage = QStringLiteral("document_quality_repaired");
        first.origin = TranslationOrigin::QualityRepaired;
        TranslationResult failure;
        failure.errorCode = QStringLiteral("HTTP_503");
        failure.errorMessage = QStringLiteral("HTTP 503");
        failure.failureKind = TranslationFailureKind::Batch;
        // A successful result with an empty text, which the table must not confuse with a position
        // that has no translation.
        TranslationResult empty;
        empty.success = true;
        empty.confidence = 0.5;
        empty.protectedTokensLost = true;

        // Fills the table both ways, from a list and by appending, and positions must run on from
        // one to the other.
        DocumentResultTable table(QList<TranslationResult>{first, failure});
        table.append(empty);
        QCOMPARE(table.size(), 3);
        const TranslationResult kept = table.at(0);
        // The table does not store the id and source text, so they come back empty; code that
        // needs them has to take them from the request or unit.
        QVERIFY(kept.id.isEmpty() && kept.sourceText.isEmpty()); // the owner knows them
        QCOMPARE(kept.translatedText, QStringLiteral("检查泵"));
        QCOMPARE(kept.confidence, 0.8);
        QVERIFY(kept.success);
        QCOMPARE(kept.origin, TranslationOrigin::QualityRepaired);
        QCOMPARE(kept.errorMessage, QStringLiteral("document_quality_repaired"));
        QCOMPARE(table.at(1).errorCode, QStringLiteral("HTTP_503"));
        QCOMPARE(table.at(1).failureKind, TranslationFailureKind::Batch);
        QVERIFY(!table.success(1));
        QVERIFY(table.at(2).translatedText.isEmpty() && table.success(2));
        QVERIFY(table.at(2).protectedTokensLost);

        // Set again: the new text, and no message left from before.
        TranslationResult plain = echoed(plan(units({QStringLiteral("Check the valve")})).request(0),
                                         QStringLiteral("检查阀门"));
        // Position 0 held a message and the QualityRepaired origin; the new result has neither, so
        // anything that remains would be left over from before.
        table.set(0, plain);
        QCOMPARE(table.translatedText(0), QStringLiteral("检查阀门"));
        QCOMPARE(table.origin(0), TranslationOrigin::Translated);
        QVERIFY(table.errorMessage(0).isEmpty());
        // Setting one position again must not disturb the text read at another.
        QCOMPARE(table.translatedText(2), QString());
        // Out of range: nothing set, an empty failed result read.
        table.set(7, plain);
        QCOMPARE(table.size(), 3);
        QVERIFY(!table.at(7).success && table.at(-1).translatedText.isEmpty());
        // A table made by size starts with failed entries, so a position that is not filled in
        // does not pass for an answer.
        QCOMPARE(DocumentResultTable(2).size(), 2);
        QVERIFY(!DocumentResultTable(2).success(1));
    }

    void sheetNamesAreProtectedLightly()
    {
        // Both texts are a word followed by a digit. As a sheet name the text is sent out, while
        // as an ordinary unit it counts as a code, is fully protected and needs no request.
        QList<DocumentTextUnit> list = {unit(0, QStringLiteral("Sheet1"), DocumentUnitKind::SheetName),
                                        unit(1, QStringLiteral("Table7"))};
        const DocumentTranslationPlan made = plan(list);
        QCOMPARE(made.requestCount(), 1);
        QCOMPARE(made.request(0).text, QStringLiteral("Sheet1"));
        QCOMPARE(made.dispositions.value(1), DocumentUnitDisposition::protectedOnly);
    }

    void repeatedPhrases_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("phrases");
        // Texts are cut at punctuation, and a piece counts when it is found in two units. Case is
        // ignored for the count, and the result has the last spelling, here the lower-case one.
        QTest::newRow("across units")
            << QStringList{"Check the pump housing. Then drain it", "Drain the oil, check the pump housing"}
            << QStringList{"check the pump housing"};
        // Units are counted, not occurrences, so twice within one unit is not enough.
        QTest::newRow("twice in one unit only")
            << QStringList{"check the pump housing; check the pump housing", "nothing else here"} << QStringList{};
        // Units that are equal as a whole already share a request through their key, so nothing is
        // gained by listing them.
        QTest::newRow("whole unit is no phrase")
            << QStringList{"Check the pump housing", "Check the pump housing"} << QStringList{};
        // In spaced text a phrase needs three words; "CHECK the pump" below is just long enough.
        QTest::newRow("two words are too few")
            << QStringList{"pump housing. first unit", "pump housing. second unit"} << QStringList{};
        QTest::newRow("six ideographs")
            << QStringList{QStringLiteral("检查离心泵壳体。第一"), QStringLiteral("检查离心泵壳体，第二")}
            << QStringList{QStringLiteral("检查离心泵壳体")};
        // Text without spaces is measured in characters instead of words: these five are too few,
        // while the longer piece in the row above passes.
        QTest::newRow("five ideographs are too few")
            << QStringList{QStringLiteral("检查离心泵。第一"), QStringLiteral("检查离心泵，第二")} << QStringList{};
        QTest::newRow("white space simplified, last spelling kept")
            << QStringList{"Check  the   pump: one", "CHECK the pump! two"} << QStringList{"CHECK the pump"};
        const QString longPiece = QStringLiteral("word ").repeated(33).trimmed(); // 164 characters
        QTest::newRow("longer than 160") << QStringList{longPiece + ". a", longPiece + ". b"} << QStringList{};
        // The two short phrases are both 11 characters long, so their first appearance decides,
        // and "bbb ccc ddd" comes first in the first unit. The 20-character phrase precedes them
        // although it appears later.
        QTest::newRow("longest first, ties in order of appearance")
            << QStringList{"bbb ccc ddd. aaa bbb ccc. the long phrase here", "aaa bbb ccc. bbb ccc ddd. x",
                           "the long phrase here. y"}
            << QStringList{"the long phrase here", "bbb ccc ddd", "aaa bbb ccc"};
    }

    void repeatedPhrases()
    {
        QFETCH(QStringList, texts);
        QFETCH(QStringList, phrases);
        QCOMPARE(DocumentTranslationPlanner::repeatedPhrases(units(texts)), phrases);
    }

    // Static patterns and tables are shared: plans made on several threads
    // at once equal the plan made alone.
    void plansFromSeveralThreads()
    {
        QStringList texts;
        for (int i = 0; i < 300; ++i) {
            texts << QStringLiteral("Check pump P-%1 housing. Replace the gasket").arg(i % 40)
                  << QStringLiteral("检查水泵 %1 号壳体，更换垫片").arg(i % 30) << QStringLiteral("Проверить насос %1").arg(i);
        }
        const QList<DocumentTextUnit> list = units(texts);
        const QStringList languages = {"en", "zh-CN", "ru", "auto"};
        QList<QList<TranslationRequest>> alone;
        // These plans are made one after the other on the test's own thread and serve as the
        // reference.
        for (const QString &from : languages)
            alone.append(plan(list, from, {{QStringLiteral("the gasket"), QStringLiteral("垫片")}}).requests());
        // Both lists get their full size before the threads start, so a thread only fills its own
        // slot; appending from the threads would move the storage under the others.
        QList<QList<TranslationRequest>> together(8);
        QList<QStringList> phrases(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // The loop variable is captured by value, because by reference it would have changed
            // by the time the thread reads it. With t % 4 each language is planned by two threads,
            // such as 0 and 4 for "en".
            threads.emplace_back([&, t] {
                together[t] = plan(list, languages.at(t % 4), {{QStringLiteral("the gasket"), QStringLiteral("垫片")}}).requests();
                phrases[t] = DocumentTranslationPlanner::repeatedPhrases(list);
            });
        }
        // The results are read only after the joins, when no thread writes any more.
        for (std::thread &thread : threads)
            thread.join();
        const QStringList expectedPhrases = DocumentTranslationPlanner::repeatedPhrases(list);
        for (int t = 0; t < 8; ++t) {
            QCOMPARE(phrases.at(t), expectedPhrases);
            // Compared before the loop, so indexing the reference list with r stays in range.
            QCOMPARE(together.at(t).size(), alone.at(t % 4).size());
            for (qsizetype r = 0; r < together.at(t).size(); ++r) {
                QCOMPARE(together.at(t).at(r).text, alone.at(t % 4).at(r).text);
                QCOMPARE(together.at(t).at(r).context, alone.at(t % 4).at(r).context);
            }
        }
    }

    void atMost500PhrasesInAStableOrder()
    {
        QStringList texts;
        for (int u = 0; u < 2; ++u) {
            QStringList pieces;
            // Four padded digits give the 700 pieces equal length, so their order depends only on
            // appearance and not on the number.
            for (int i = 0; i < 700; ++i)
                pieces.append(QStringLiteral("phrase number %1 here").arg(i, 4, 10, QLatin1Char('0')));
            // Appended last but longer than the others, so it has to be sorted to the front before
            // the list is cut; cutting first would lose it.
            pieces.append(QStringLiteral("a longer phrase than all others"));
            // The closing piece differs between the two units and has only two words, so it adds
            // no phrase.
            texts.append(pieces.join(QStringLiteral(". ")) + QStringLiteral(". unit %1").arg(u));
        }
        const QStringList phrases = DocumentTranslationPlanner::repeatedPhrases(units(texts));
        QCOMPARE(phrases.size(), 500);
        QCOMPARE(phrases.first(), QStringLiteral("a longer phrase than all others"));
        QCOMPARE(phrases.at(1), QStringLiteral("phrase number 0000 here"));
        // The long phrase takes one of the 500 places and the numbers 0000 to 0498 fill the other
        // 499.
        QCOMPARE(phrases.last(), QStringLiteral("phrase number 0498 here"));
    }
};

std::unique_ptr<QObject> makeDocumentPlannerTest()
{
    return std::make_unique<DocumentPlannerTest>();
}

#include "tst_planner.moc"
