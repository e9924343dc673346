/*
 * Drives each office package through extraction, repeated-phrase translation, planning, cached
 * translation and finalizing, then checks the text that comes back unit by unit. The order is
 * fixed: the phrase pass yields the terms the plan needs, the plan yields the requests, and
 * finalizing needs both the plan and the results. One server serves all rows, while translator,
 * glossary and cache are built anew for each row.
 */
#include "OfficeTranslationTests.h"

#include "office/DocumentCachedTranslation.h"
#include "office/OoxmlDocument.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/GlossaryMatcher.h"
#include "translation/resources/TranslationCache.h"

#include "support/ChatCompletionsServer.h"
#include "support/TestSupport.h"

#include <QFileInfo>
#include <QTest>

using namespace DocumentCachedTranslation;

// Every fixture package through the whole path against the loopback
// chat-completions service, which echoes each item as "<target>:" + text.
class OfficeRoundTripTest : public QObject
{
    Q_OBJECT

private:
    ChatCompletionsServer m_server;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        // A failed check in initTestCase() makes Qt Test skip the data rows, so none runs without
        // a listening server.
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }

    void echoThroughTheService_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString &path : OfficeTranslationFixtures::packages())
            QTest::newRow(qPrintable(QFileInfo(path).fileName())) << path;
    }

    void echoThroughTheService()
    {
        QFETCH(QString, path);
        m_server.reset();
        DocumentTaskConfig config;
        config.inputPath = path;
        const DocumentModel model = OoxmlDocument::extract(config);
        QVERIFY2(model.ok, qPrintable(model.error));
        // A copy, because model is const and three more units are appended after the extracted
        // ones.
        QList<DocumentTextUnit> units = model.units;
        // Spans the protection must carry through unchanged, beside the file's own texts.
        units.append(OfficeTranslationFixtures::unit(900, QStringLiteral("Mail bob@example.com about the pump")));
        // Differs from unit 900 only in case, so a result mixed up between the two would show the
        // wrong spelling of the address.
        units.append(OfficeTranslationFixtures::unit(901, QStringLiteral("MAIL BOB@EXAMPLE.COM ABOUT THE PUMP")));
        units.append(OfficeTranslationFixtures::unit(902, QStringLiteral("\tSee GB/T 1234-2008 for the pump housing\n")));

        GlossarySnapshot glossary;
        // std::pair deduces const char* for both members, so literals of different lengths still
        // form one list type.
        for (const auto &[source, target] : {std::pair{"pump", "泵"}, std::pair{"housing", "壳体"}}) {
            GlossaryTerm term;
            term.id = QString::fromUtf8(source);
            term.sourceTerm = QString::fromUtf8(source);
            term.targetTerm = QString::fromUtf8(target);
            glossary.terms.append(term);
        }
        GlossaryMatcher::prepare(&glossary);

        DeepSeekTranslator translator;
        translator.setApiUrl(m_server.url().toString());
        translator.setApiKey(QStringLiteral("sk-office-loopback"));
        const auto dir = TestSupport::makeTempDir();
        // The cache file sits in this row's own directory, so answers stored by an earlier row
        // cannot stand in for server requests. dir is declared first and therefore outlives the
        // cache.
        TranslationCache cache(dir->filePath(QStringLiteral("document-translation-cache.sqlite")));

        int hits = 0;
        int apiUnits = 0;
        QStringList issues;
        const QList<DocumentTerm> terms = translateRepeatedPhrases(
            &translator, &cache, DocumentTranslationPlanner::repeatedPhrases(units), QStringLiteral("auto"),
            QStringLiteral("zh-CN"), IndustryDetectionResult(), &hits, &apiUnits, 2, {}, &issues, QString());
        QVERIFY2(issues.isEmpty(), qPrintable(issues.join('\n')));
        const DocumentTranslationPlan plan =
            DocumentTranslationPlanner::createPlan(units, QStringLiteral("auto"), QStringLiteral("zh-CN"), terms, glossary);
        QVERIFY2(plan.ok, qPrintable(plan.error));
        const QList<TranslationResult> results = translateCached(&translator, &cache, plan.requests(),
                                                                 QStringLiteral("round-trip"), &hits, &apiUnits, 2, {});
        // The count comes from the plan, not from units.size(); finalize() is what brings the
        // results back to one per unit.
        QCOMPARE(results.size(), plan.requestCount());
        QVERIFY(m_server.requestCount() >= 1);
        QStringList failures;
        QStringList warnings;
        const DocumentUnitResults final =
            DocumentTranslationPlanner::finalize(units, plan, results, &failures, &warnings);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join('\n')));
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        QCOMPARE(final.size(), units.size());
        QCOMPARE(plan.dispositions.size(), units.size());

        // One index addresses units, final and the plan, which the size checks above make valid.
        // The first failing check returns from the function and ends the row.
        for (qsizetype i = 0; i < units.size(); ++i) {
            const DocumentTextUnit &unit = units.at(i);
            QVERIFY2(final.has(i), qPrintable(unit.key()));
            const TranslationResult result = final.value(i);
            QVERIFY2(result.success, qPrintable(unit.key() + QStringLiteral(": ") + result.errorMessage));
            // Text the plan resolved itself need not carry the echo prefix, so only its source
            // text is compared.
            if (plan.resolvedTexts.contains(int(i))) {
                QCOMPARE(result.sourceText, unit.text);
                continue;
            }
            // Protection is computed again from the original text, giving the expected spans
            // without relying on the plan.
            const ProtectedDocumentText own = DocumentProtection::protect(
                unit.text, unit.kind != DocumentUnitKind::SheetName);
            const QString &translated = result.translatedText;
            // Uses contains() because leading control characters come before the prefix: with a
            // leading tab, "zh-CN:" starts at index 1 at the earliest.
            QVERIFY2(translated.contains(QStringLiteral("zh-CN:")), qPrintable(translated));
            // An empty leadingControl passes, since every string starts with the empty string.
            QVERIFY2(translated.startsWith(own.leadingControl), qPrintable(translated));
            QVERIFY2(translated.endsWith(own.trailingControl), qPrintable(translated));
            for (const DocumentProtectionToken &span : own.replacements)
                QVERIFY2(translated.contains(span.span), qPrintable(translated + QStringLiteral(" / ") + span.span));
            QVERIFY2(!translated.contains(QStringLiteral("__ZWK_")), qPrintable(translated));
            // Matching runs on own.text, so target terms are expected only for matches in the text
            // as protection leaves it. If both terms match in unit 902, its result must hold 泵 and
            // 壳体.
            const GlossaryProtectionResult glossed =
                GlossaryMatcher::protect(own.text, glossary, QStringLiteral("ZWK"));
            for (const GlossaryReplacement &replacement : glossed.replacements)
                QVERIFY2(translated.contains(replacement.targetTerm), qPrintable(translated));
        }
    }
};

std::unique_ptr<QObject> makeOfficeRoundTripTest()
{
    return std::make_unique<OfficeRoundTripTest>();
}

#include "tst_roundtrip.moc"
