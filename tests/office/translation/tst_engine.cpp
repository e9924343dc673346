/*
 * Drives DocumentEngine::execute from a source document to a written package and checks the
 * result, progress, logs, requests sent and output file. Most tests answer through a
 * ScriptedTranslator; the wrong-script test uses the real DeepSeekTranslator against a local HTTP
 * server. Each test starts with its own folder, copy of the report and cache file, and run()
 * builds a new engine on that cache, so two runs inside one test can share answers. Cancelling is
 * steered from the progress and translator callbacks, which lets a test stop the engine at a
 * chosen stage.
 */
#include "office/DocumentModel.h"

#include "office/DocumentCachedTranslation.h"
#include "office/DocumentEngine.h"
#include "office/OoxmlDocument.h"
#include "translation/client/DeepSeekTranslator.h"
#include "translation/resources/TranslationCache.h"

#include "support/ChatCompletionsServer.h"
#include "support/OfficeFixtures.h"
#include "support/ScriptedTranslator.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QTest>

#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Chinese text that keeps every token of the request in order, so that each
// translation restores and passes the reviews.
TranslationResult chineseAnswer(const TranslationRequest &request)
{
    // Two tokens A and B give "译文A 和 B"; a text without tokens gives just "译文". Dropping or
    // reordering a token would send the answer down the repair path instead.
    const QStringList tokens = DocumentCachedTranslation::collectPlaceholderTokens(request.text);
    return ScriptedTranslator::echo(request, QStringLiteral("译文") + tokens.join(QStringLiteral(" 和 ")));
}

QString reportDocx()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/office/data/report.docx");
}

// Latin letters shifted into another script; tokens and the rest stay.
QString inScript(const QString &text, char16_t base, int span)
{
    // The tokens contain Latin letters themselves, so they are cut out and copied unchanged;
    // shifting them would make them impossible to restore.
    static const QRegularExpression token(QStringLiteral("__ZWK_[PG]\\d+__"));
    QString out;
    qsizetype at = 0;
    // Only ASCII letters move. With base 0x0430 and span 32, "p" is 112, 112 % 32 is 16, and the
    // result is U+0440; "P" lands on the same character because 80 % 32 is also 16.
    const auto map = [&](QStringView piece) {
        for (const QChar c : piece)
            out.append(c.isLetter() && c.unicode() < 0x80 ? QChar(char16_t(base + c.unicode() % span)) : c);
    };
    for (auto it = token.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        map(QStringView(text).mid(at, match.capturedStart() - at));
        out.append(match.captured());
        at = match.capturedEnd();
    }
    // The rest after the last token, or the whole text when there was no token and the position is
    // still zero.
    map(QStringView(text).mid(at));
    return out;
}

// What one engine run returned and reported. A percent and its stage are appended together, so the
// same index in both lists belongs to one progress call; a log entry is the level, a space and the
// message.
struct Run
{
    DocumentTaskResult result;
    QList<int> percents;
    QStringList stages;
    QStringList logs;
};

} // namespace

class DocumentEngineTest : public QObject
{
    Q_OBJECT

private:
    // The cache file lives inside this folder, so the folder has to outlast the cache.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<TranslationCache> m_cache;

    // Leaves overwrite at its default, which existingOutputNeedsOverwrite relies on; tests that
    // replace a file switch it on themselves.
    DocumentTaskConfig config(const QString &output) const
    {
        DocumentTaskConfig made;
        made.inputPath = m_dir->filePath(QStringLiteral("report.docx"));
        made.outputPath = output;
        made.sourceLanguage = QStringLiteral("en");
        made.targetLanguage = QStringLiteral("zh-CN");
        return made;
    }

    // The engine exists only for this call, so whatever a second run reuses must come from m_cache
    // and not from the engine's own state. The callbacks write into the local record while execute
    // runs.
    Run run(ITranslator *translator, const DocumentTaskConfig &made, const DocumentEngine::Cancelled &cancel = {})
    {
        Run done;
        DocumentEngine engine(translator, m_cache);
        done.result = engine.execute(
            made,
            [&](int percent, const QString &stage) {
                done.percents.append(percent);
                done.stages.append(stage);
            },
            [&](const QString &level, const QString &message) { done.logs.append(level + QLatin1Char(' ') + message); },
            cancel);
        return done;
    }

private Q_SLOTS:
    // Qt Test calls this before each test function and before each data row, so no row sees files
    // or cached answers of another.
    void init()
    {
        m_dir = TestSupport::makeTempDir();
        // The tests work on a copy because some of them link to the input or name it as the output
        // with overwrite on.
        QVERIFY(QFile::copy(reportDocx(), m_dir->filePath(QStringLiteral("report.docx"))));
        m_cache = std::make_shared<TranslationCache>(m_dir->filePath(QStringLiteral("cache.sqlite")));
    }

    void cleanup()
    {
        // The cache is let go first, since removing the folder deletes the database file beneath
        // it.
        m_cache.reset();
        m_dir.reset();
    }

    void termsDigest()
    {
        QCOMPARE(documentTermsDigest({}),
                 QString::fromLatin1(QCryptographicHash::hash("document-terms-v1\x1f", QCryptographicHash::Sha256)
                                         .toHex()));
        // Pins the exact byte layout: a header, then source, 0x1f, target and 0x1e for each term
        // in list order. The separators keep ("ab", "c") apart from ("a", "bc"). In "\x1fX" the
        // escape ends before X only because X is no hex digit, so a target starting with A to F
        // would need a split literal.
        const QByteArray bytes = QByteArray("document-terms-v1\x1f") + "steel plate\x1f" + QString("钢板").toUtf8()
                               + "\x1e" + "pump\x1fX\x1e";
        QCOMPARE(documentTermsDigest({{QStringLiteral("steel plate"), QStringLiteral("钢板")},
                                      {QStringLiteral("pump"), QStringLiteral("X")}}),
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    }

    void missingDependenciesTouchNothing()
    {
        // Progress, log and cancel callbacks share this counter. The cancel callback would also
        // answer true, so a single call to it would show in the count.
        int callbacks = 0;
        DocumentEngine engine(nullptr, m_cache);
        const DocumentTaskResult result = engine.execute(
            config(m_dir->filePath(QStringLiteral("out.docx"))), [&](int, const QString &) { ++callbacks; },
            [&](const QString &, const QString &) { ++callbacks; }, [&] { return ++callbacks > 0; });
        QVERIFY(!result.success);
        QCOMPARE(result.errorMessage, QStringLiteral("Document translation dependencies are incomplete."));
        QCOMPARE(callbacks, 0);
        QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("out.docx"))));
    }

    // Another name of the source is refused before anything is written,
    // even with overwrite on.
    void outputNamingTheSourceIsRefused_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("same path") << "same";
        QTest::newRow("dot-dot path") << "dotdot";
        QTest::newRow("hard link") << "hardlink";
        QTest::newRow("symlinked folder") << "symlink";
    }

    void outputNamingTheSourceIsRefused()
    {
        QFETCH(QString, how);
        const QString input = m_dir->filePath(QStringLiteral("report.docx"));
        const QByteArray before = TestSupport::readFile(input);
        QString output = input;
        if (how == QLatin1String("dotdot")) {
            QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("sub")));
            // The folder "sub" has to exist, as the system resolves "sub/.." by walking through
            // it.
            output = m_dir->filePath(QStringLiteral("sub/../report.docx"));
        } else if (how == QLatin1String("hardlink")) {
            output = m_dir->filePath(QStringLiteral("linked.docx"));
            // A hard link is a second name with nothing in its path that points to the first, so
            // comparing paths cannot find it; only the identity of the file does.
            QCOMPARE(::link(QFile::encodeName(input).constData(), QFile::encodeName(output).constData()), 0);
        } else if (how == QLatin1String("symlink")) {
            // The link is on the folder, not on the file: the last path component is an ordinary
            // file, and only resolving its parents leads back to the source.
            QVERIFY(QFile::link(m_dir->path(), m_dir->filePath(QStringLiteral("alias"))));
            output = m_dir->filePath(QStringLiteral("alias/report.docx"));
        }
        ScriptedTranslator translator(&chineseAnswer);
        DocumentTaskConfig made = config(output);
        // With overwrite on, the refusal cannot come from the check for an existing output, which
        // would otherwise catch these paths too.
        made.overwrite = true;
        const Run done = run(&translator, made);
        QVERIFY(!done.result.success);
        QCOMPARE(done.result.errorMessage, QStringLiteral("The Office output path must be different from the source "
                                                          "file."));
        // No request was sent and the source bytes are unchanged, so the refusal came before
        // translation and before writing.
        QCOMPARE(translator.requestCount(), 0);
        QCOMPARE(TestSupport::readFile(input), before);
    }

    void existingOutputNeedsOverwrite()
    {
        const QString output = m_dir->filePath(QStringLiteral("out.docx"));
        QVERIFY(QFile::copy(reportDocx(), output));
        ScriptedTranslator translator(&chineseAnswer);
        const Run done = run(&translator, config(output));
        QCOMPARE(done.result.errorMessage,
                 QStringLiteral("The document output already exists; overwrite is disabled."));
        // No progress was reported, so the check runs before extraction starts.
        QVERIFY(done.percents.isEmpty());
    }

    void translatesAndReusesTheCache()
    {
        const QString output = m_dir->filePath(QStringLiteral("out.docx"));
        ScriptedTranslator translator(&chineseAnswer);
        const Run first = run(&translator, config(output));
        QVERIFY2(first.result.success, qPrintable(first.result.errorMessage));
        QCOMPARE(first.result.outputPath, output);
        QVERIFY(QFileInfo::exists(output));
        QVERIFY(first.result.textUnits > 0);
        QVERIFY(first.result.apiUnits >= first.result.canonicalSentences);
        QCOMPARE(first.percents.first(), 2);
        QCOMPARE(first.percents.last(), 100);
        QCOMPARE(first.stages.last(), QStringLiteral("Completed"));
        for (const int step : {8, 10, 27, 75, 82, 88})
            QVERIFY2(first.percents.contains(step), qPrintable(QString::number(step)));
        // Equal neighbours pass this check: progress may stand still but must not go back.
        QVERIFY(std::is_sorted(first.percents.cbegin(), first.percents.cend()));
        QVERIFY(first.logs.first().startsWith(QStringLiteral("INFO Document extraction: ")));
        QVERIFY(!first.result.needsReview);
        QVERIFY(first.result.reviewNotes.isEmpty());

        // The extraction sees the translation in the written package.
        DocumentTaskConfig reread = config(QString());
        // Turns the written package into an input, so the translation is checked through the
        // normal extraction and not just by the file's existence.
        reread.inputPath = output;
        const DocumentModel model = OoxmlDocument::extract(reread);
        QVERIFY(model.ok);
        bool chinese = false;
        for (const DocumentTextUnit &unit : model.units)
            chinese = chinese || unit.text.contains(QStringLiteral("译文"));
        QVERIFY(chinese);

        // Marks where the second run's requests begin in the translator's running list.
        const int asked = translator.requestCount();
        DocumentTaskConfig again = config(output);
        // The first run left a file at this path, and without overwrite the second would be
        // refused.
        again.overwrite = true;
        const Run second = run(&translator, again);
        QVERIFY2(second.result.success, qPrintable(second.result.errorMessage));
        // The echoed classification is no valid answer, so only it is asked again.
        const QList<TranslationRequest> all = translator.requests();
        for (const TranslationRequest &request : all.mid(asked))
            QCOMPARE(request.profile, QStringLiteral("industry-detection"));
        // Each canonical sentence of the second run is answered from the cache, which fits the
        // absence of document requests above.
        QCOMPARE(second.result.cacheHits, second.result.canonicalSentences);
    }

    void cancelBeforeExtraction()
    {
        ScriptedTranslator translator(&chineseAnswer);
        const QString output = m_dir->filePath(QStringLiteral("out.docx"));
        // The callback answers true from the start, so the run ends before its first progress
        // report.
        const Run done = run(&translator, config(output), [] { return true; });
        QCOMPARE(done.result.errorMessage, QStringLiteral("Document translation was cancelled."));
        QVERIFY(done.percents.isEmpty());
        QVERIFY(!QFileInfo::exists(output));
    }

    // The checks after the industry detection, after the phrase pass and
    // after the consistency stage: each ends the run there, writing nothing.
    void cancelAtEachCheck_data()
    {
        QTest::addColumn<int>("seenPercent"); // cancel once this was reported
        QTest::addColumn<int>("lastPercent");
        QTest::addColumn<QStringList>("askedProfiles");
        QTest::newRow("after the industry") << 8 << 8 << QStringList{"industry-detection"};
        // The flag turns true at 10, but the phrase pass goes on reporting up to 25 before the
        // engine looks at it again, hence the different last percent.
        QTest::newRow("after the phrases") << 10 << 25 << QStringList{"industry-detection", "document-phrase"};
        QTest::newRow("after the repairs") << 75 << 75
                                           << QStringList{"industry-detection", "document-phrase", "document"};
    }

    void cancelAtEachCheck()
    {
        QFETCH(int, seenPercent);
        QFETCH(int, lastPercent);
        QFETCH(QStringList, askedProfiles);
        ScriptedTranslator translator(&chineseAnswer);
        const QString output = m_dir->filePath(QStringLiteral("out.docx"));
        QList<int> percents;
        DocumentEngine engine(&translator, m_cache);
        // Calls the engine directly because the cancel callback has to read the percents while
        // they are being collected; run() hands them out only after the end.
        const DocumentTaskResult result = engine.execute(
            config(output), [&](int percent, const QString &) { percents.append(percent); }, {},
            [&] { return percents.contains(seenPercent); });
        QCOMPARE(result.errorMessage, QStringLiteral("Document translation was cancelled."));
        QCOMPARE(percents.last(), lastPercent);
        QVERIFY(!QFileInfo::exists(output));
        // The list is an upper bound: a profile of a later stage fails the test, while a listed
        // profile that was not asked does not.
        for (const TranslationRequest &request : translator.requests())
            QVERIFY2(askedProfiles.contains(request.profile), qPrintable(request.profile));
        // For the last row the bound is too weak by itself, so this also shows that document
        // requests were reached.
        if (seenPercent == 75)
            QCOMPARE(translator.requests().last().profile, QStringLiteral("document"));
    }

    // Every first request fails; the cancel seen during the retries stops
    // them at the next request and nothing is written.
    void cancelStopsTheRepairs()
    {
        // Set inside the translator and read by the engine's cancel callback, so the cancel
        // appears exactly while the first retry is being answered.
        bool cancelled = false;
        int retries = 0;
        ScriptedTranslator translator([&](const TranslationRequest &request) {
            // Only delivery repairs are answered; the other kinds fail, which is what makes the
            // engine start repairing.
            if (request.kind != AiRequestKind::DeliveryRepair) {
                TranslationResult failure;
                failure.id = request.id;
                failure.errorMessage = QStringLiteral("HTTP 503");
                return failure;
            }
            ++retries;
            cancelled = true;
            return chineseAnswer(request);
        });
        const QString output = m_dir->filePath(QStringLiteral("out.docx"));
        DocumentTaskConfig made = config(output);
        // failuresAboveTheCapFailTheRun covers the run without a key; here the run has to get as
        // far as its repairs.
        made.aiBudgetContext.budgetKey = QStringLiteral("budget-1");
        const Run done = run(&translator, made, [&] { return cancelled; });
        QCOMPARE(done.result.errorMessage, QStringLiteral("Document translation was cancelled."));
        // The first retry succeeds, yet the second is not sent, because the flag is seen between
        // the two.
        QCOMPARE(retries, 1);
        QVERIFY(!QFileInfo::exists(output));
        // A completed run reports 82, so its absence shows that this one ended earlier.
        QVERIFY(!done.percents.contains(82));
    }

    // Without a budget key too many failures fail the run, and nothing is
    // written.
    void failuresAboveTheCapFailTheRun()
    {
        ScriptedTranslator translator([](const TranslationRequest &request) {
            TranslationResult failure;
            failure.id = request.id;
            failure.errorMessage = QStringLiteral("HTTP 503");
            return failure;
        });
        const QString output = m_dir->filePath(QStringLiteral("out.docx"));
        const Run done = run(&translator, config(output));
        QVERIFY(!done.result.success);
        // The wording is checked only when there was more than one sentence; the failed result and
        // the absent output must hold for any number.
        if (done.result.canonicalSentences > 1) {
            QVERIFY2(done.result.errorMessage.contains(QStringLiteral(" document translation(s) failed. No output "
                                                                      "was written. ")),
                     qPrintable(done.result.errorMessage));
        }
        QVERIFY(!QFileInfo::exists(output));
        // The elapsed time stays zero on this path.
        QCOMPARE(done.result.elapsedMs, 0);
    }

    // A service that answers in the wrong script: past the failure limit the
    // run stops with the batch answers, without a repair request per text;
    // within it each wrong answer gets its one repair and the run goes on.
    void wrongScriptRepliesStopAtTheFailureLimit_data()
    {
        QTest::addColumn<int>("wrongEvery"); // every n-th text is answered wrongly
        QTest::addColumn<int>("base");
        QTest::addColumn<int>("span");
        QTest::addColumn<bool>("stops");
        QTest::newRow("all in Cyrillic") << 1 << 0x0430 << 32 << true;
        QTest::newRow("all in katakana") << 1 << 0x30A1 << 80 << true;
        // With two, the first, third, fifth and further odd texts are wrong, which is 66 of the
        // 132.
        QTest::newRow("most in Cyrillic") << 2 << 0x0430 << 32 << true;
        // A step of 1000 is larger than the number of texts, so only counter value 0 hits and
        // exactly the first text is answered wrongly.
        QTest::newRow("one in Cyrillic") << 1000 << 0x0430 << 32 << false;
    }

    void wrongScriptRepliesStopAtTheFailureLimit()
    {
        QFETCH(int, wrongEvery);
        QFETCH(int, base);
        QFETCH(int, span);
        QFETCH(bool, stops);
        // Twelve parts in ordered pairs without repeats give 12 * 11 = 132 different sentences, so
        // none of them merge into a shared request.
        const QStringList parts{u"pump"_s, u"valve"_s, u"motor"_s, u"gear"_s, u"belt"_s, u"shaft"_s,
                                u"seal"_s, u"pipe"_s,  u"tank"_s,  u"fan"_s,  u"filter"_s, u"hose"_s};
        QStringList paragraphs;
        for (const QString &first : parts) {
            for (const QString &second : parts) {
                if (first != second)
                    paragraphs.append(QStringLiteral("Inspect the %1 beside the %2 daily").arg(first, second));
            }
        }
        const QString input = m_dir->filePath(QStringLiteral("parts.docx"));
        QVERIFY(writeOfficeFile(input, paragraphs));

        ChatCompletionsServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        // Counts first-time translations into zh-CN only, so classification items and repairs do
        // not shift which texts are wrong.
        int seen = 0;
        int repairItems = 0; // texts asked again
        int items = 0;
        QSet<QString> asked;
        server.setHandler([&](const ChatCompletionsServer::Request &request) {
            QJsonArray out;
            for (const QJsonValue &value : request.items()) {
                const QJsonObject item = value.toObject();
                const QString text = item.value(QStringLiteral("text")).toString();
                // A text seen before counts as a repair, so this lookup has to come before the
                // insert on the next line.
                const bool repair = asked.contains(text);
                asked.insert(text);
                ++items;
                if (repair)
                    ++repairItems;
                const bool translation = item.value(QStringLiteral("target_language")).toString() == u"zh-CN"_s;
                // The order of the conditions matters: the counter advances only when the first
                // two hold. Repairs are therefore answered correctly each time.
                const bool wrong = translation && !repair && seen++ % wrongEvery == 0;
                // A correct answer maps letters into the ideographs: "p" becomes U+4E70, as 112 is
                // below the span of 0x1000.
                const QString translated = wrong ? inScript(text, char16_t(base), span)
                                                 : inScript(text, char16_t(0x4E00), 0x1000);
                // The id is sent back unchanged so that the client can pair the answer with its
                // item.
                out.append(QJsonObject{{QStringLiteral("id"), item.value(QStringLiteral("id"))},
                                       {QStringLiteral("translated"), translated}});
            }
            return ChatCompletionsServer::Reply::items(out);
        });
        DeepSeekTranslator translator;
        translator.setApiUrl(server.url().toString());
        translator.setApiKey(QStringLiteral("sk-office-loopback"));

        const QString output = m_dir->filePath(QStringLiteral("parts-out.docx"));
        DocumentTaskConfig made = config(output);
        made.inputPath = input;
        made.aiBudgetContext.budgetKey = QStringLiteral("budget-1");
        const Run done = run(&translator, made);
        if (stops) {
            QVERIFY(!done.result.success);
            QVERIFY2(done.result.errorMessage.contains(QStringLiteral("failed the translation rules")),
                     qPrintable(done.result.errorMessage));
            QVERIFY2(done.result.errorMessage.contains(QStringLiteral("No output was written.")),
                     qPrintable(done.result.errorMessage));
            QVERIFY(!QFileInfo::exists(output));
            // The engine stopped on the batch answers alone, without asking a single text again.
            QCOMPARE(repairItems, 0);
            // Leaves room for up to 40 items beyond one per paragraph, so at most 172; a repair
            // per text would go well past that.
            QVERIFY2(items <= paragraphs.size() + 40, qPrintable(QString::number(items)));
            // The error returned to the caller must also reach the log, word for word and at level
            // ERROR.
            QVERIFY(done.logs.contains(QStringLiteral("ERROR ") + done.result.errorMessage));
        } else {
            QVERIFY2(done.result.success, qPrintable(done.result.errorMessage));
            QVERIFY(QFileInfo::exists(output));
            // The one wrong answer was asked again, and the correct second answer let the run
            // finish.
            QVERIFY(repairItems >= 1);
        }
    }
};

std::unique_ptr<QObject> makeDocumentEngineTest()
{
    return std::make_unique<DocumentEngineTest>();
}

#include "tst_engine.moc"
