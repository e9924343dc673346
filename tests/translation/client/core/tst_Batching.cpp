/*
 * Pins down how translation requests are sorted into batches. Table-driven slots first cover the
 * building blocks: script families, character counts, weights, limits, label detection and
 * fragment groups. The split() slot then runs whole request lists through a DeepSeekTranslator
 * with its initial settings and compares the ids batch by batch, while plannedSums() looks at the
 * limits and sums that planTranslationBatches() reports. Expected batches are mostly built from
 * the same lists with idsOf() and chunked(), so ids must be unique within a list for a wrong order
 * to show.
 */
#include "ClientCoreTests.h"

#include "translation/client/DeepSeekTranslator.h"
#include "translation/client/TranslationBatching.h"

#include <QTest>

#include <functional>

namespace {

using BatchIds = QList<QStringList>;

// count requests "<prefix>0", "<prefix>1", ... with the text made by textOf.
RequestList series(const QString &prefix, int count, const std::function<QString(int)> &textOf,
                   const QString &source, const QString &target, const QString &profile = QStringLiteral("cad"))
{
    RequestList requests;
    for (int i = 0; i < count; ++i)
        requests.append(makeRequest(prefix + QString::number(i), textOf(i), source, target, profile));
    return requests;
}

QStringList idsOf(const RequestList &requests)
{
    QStringList ids;
    for (const TranslationRequest &request : requests)
        ids << request.id;
    return ids;
}

// The expected result of a plain cut by count: 31 ids with size 28 give batches of 28 and 3, as
// mid() stops at the end of the list. No ids give no batches, and the size must be above zero for
// the loop to advance.
BatchIds chunked(const QStringList &ids, int size)
{
    BatchIds batches;
    for (qsizetype i = 0; i < ids.size(); i += size)
        batches << ids.mid(i, size);
    return batches;
}

QString groupContext(const QString &groupId, int position)
{
    // The id is inserted without JSON escaping, so it must not contain quotes, backslashes or
    // percent signs.
    return QStringLiteral(R"({"fragment_group":{"group_id":"%1","position":%2}})").arg(groupId).arg(position);
}

// Texts that are not short labels: 'RM 0', 'RM 1', ...
QString roomNumber(int i)
{
    return QStringLiteral("RM %1").arg(i);
}

QString pumpLabel(int i)
{
    // The counterpart of roomNumber(): labels() expects "PUMP ROOM 2" to be a short label and "RM
    // 101" not to be one. The split rows swap one for the other to choose how a request is
    // classed.
    return QStringLiteral("PUMP ROOM %1").arg(i);
}

class BatchingTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void scriptFamilies_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("family");
        // The family travels as an int, so the enum needs no registration with Qt's meta-type
        // system for the table or for failure output.
        const auto row = [](const char *code, ScriptFamily family) {
            QTest::newRow(code) << QString::fromLatin1(code) << int(family);
        };
        row("", ScriptFamily::Unknown);
        row("und", ScriptFamily::Unknown);
        // Upper case on purpose: the code must be recognised whatever its case.
        row("AUTO", ScriptFamily::Unknown);
        row("zh-Hans", ScriptFamily::Chinese);
        row("zh-SG", ScriptFamily::Chinese);
        row("ja", ScriptFamily::JapaneseKorean);
        row("ko-KR", ScriptFamily::JapaneseKorean);
        row("ru", ScriptFamily::Cyrillic);
        row("kk", ScriptFamily::Cyrillic);
        // Together with the next row this shows that a script subtag outweighs the language's
        // default: "sr-Cyrl" is Cyrillic, plain "sr" is Latin.
        row("sr-Cyrl", ScriptFamily::Cyrillic);
        row("sr", ScriptFamily::Latin);
        row("en", ScriptFamily::Latin);
        row("ar", ScriptFamily::OtherScript);
        row("hy", ScriptFamily::OtherScript);
        row("zh_CN", ScriptFamily::Latin); // '_' is no separator here: base "zh_cn"
    }
    void scriptFamilies()
    {
        QFETCH(QString, code);
        QFETCH(int, family);
        QCOMPARE(int(scriptFamilyOf(code)), family);
    }

    void baseCodeKeepsUnderscore()
    {
        // Blanks are trimmed and letters lowered, but only a hyphen ends the base code: "EN-us"
        // becomes "en", while "zh_CN" stays whole.
        QCOMPARE(baseLanguageCode(QStringLiteral(" zh_CN ")), QStringLiteral("zh_cn"));
        QCOMPARE(baseLanguageCode(QStringLiteral("EN-us")), QStringLiteral("en"));
    }

    void characterCounts()
    {
        // A surrogate pair (U+20000, Han) counts once.
        const QString text = QStringLiteral("泵Ab Жポ한1") + QString::fromUcs4(U"\U00020000");
        const ScriptCharacterCounts counts = countScriptCharacters(text);
        // The pump character and U+20000.
        QCOMPARE(counts.han, 2);
        QCOMPARE(counts.latin, 2);
        QCOMPARE(counts.cyrillic, 1);
        // One katakana and one Hangul character share this counter.
        QCOMPARE(counts.kanaHangul, 2);
        // The blank and the digit 1; characters of no listed script are counted, not dropped.
        QCOMPARE(counts.other, 2);
    }

    void weights_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("target");
        QTest::addColumn<qint64>("weight");
        QTest::newRow("abc to zh") << QStringLiteral("abc") << QStringLiteral("zh-Hans") << qint64(16);
        QTest::newRow("two Han to en") << QStringLiteral("阀门") << QStringLiteral("en") << qint64(16);
        // An empty text still has a weight. Against these 14, the two Han characters in the row
        // above add 2.
        QTest::newRow("empty text") << QString() << QStringLiteral("en") << qint64(14);
        QTest::newRow("context-free Cyrillic") << QStringLiteral("Насос") << QStringLiteral("ru") << qint64(17);
        // Without a known target language the weight is 0, which matches the missing token limit
        // of such requests in limits().
        QTest::newRow("unknown target") << QStringLiteral("abc") << QStringLiteral("auto") << qint64(0);
    }
    void weights()
    {
        QFETCH(QString, text);
        QFETCH(QString, target);
        QFETCH(qint64, weight);
        TranslationRequest request = makeRequest(QStringLiteral("t"), text, QStringLiteral("en"), target);
        // Every row gets the same long context, so the expected weights hold only if the context
        // is left out of the sum.
        request.context = QStringLiteral(R"({"nearbyTexts":["a long context that does not count"]})");
        QCOMPARE(requestWeight(request), weight);
    }

    void limits_data()
    {
        QTest::addColumn<TranslationRequest>("request");
        QTest::addColumn<QList<qint64>>("expected"); // items, source, payload, tokens, scriptAware
        const qint64 unlimited = std::numeric_limits<qint64>::max();
        const QString han = QStringLiteral("给水泵");
        // In the script-aware rows that are not repairs, the payload is one and a half times the
        // source sum, up to 12000: 4500 gives 6750 and 7500 gives 11250, but 9000 gives 12000 and
        // not 13500. The 5898 tokens are 72 percent of the 8192 passed in, rounded down.
        QTest::newRow("cad en to zh") << makeRequest({}, QStringLiteral("Pump"), QStringLiteral("en"), QStringLiteral("zh-Hans"))
                                      << QList<qint64>{30, 9000, 12000, 5898, 1};
        QTest::newRow("cad zh to ru") << makeRequest({}, han, QStringLiteral("zh-Hans"), QStringLiteral("ru"))
                                      << QList<qint64>{18, 4500, 6750, 5898, 1};
        QTest::newRow("cad zh to en") << makeRequest({}, han, QStringLiteral("zh-Hans"), QStringLiteral("en"))
                                      << QList<qint64>{28, 8500, 12000, 5898, 1};
        // The kind is still Initial here; the profile name alone makes this a repair. Its source
        // sum of 5525 is 65 percent of the 8500 in the ordinary row above, and 4505 tokens are 55
        // percent of 8192.
        QTest::newRow("quality repair zh to en")
            << makeRequest({}, han, QStringLiteral("zh-Hans"), QStringLiteral("en"), QStringLiteral("cad-quality-repair"))
            << QList<qint64>{12, 5525, 7000, 4505, 1};
        QTest::newRow("cad zh to de") << makeRequest({}, han, QStringLiteral("zh"), QStringLiteral("de"))
                                      << QList<qint64>{24, 7500, 11250, 5898, 1};
        // The Han text stands in for the missing source language, so the limits equal those of the
        // zh-Hans to ru row.
        QTest::newRow("unknown source guessed Chinese to ru")
            << makeRequest({}, han, QStringLiteral("auto"), QStringLiteral("ru")) << QList<qint64>{18, 4500, 6750, 5898, 1};
        // Digits give no hint of a script, so this pair gets limits of its own, looser than those
        // for a Chinese source.
        QTest::newRow("unknown source unguessed to ru")
            << makeRequest({}, QStringLiteral("12"), QStringLiteral("auto"), QStringLiteral("ru"))
            << QList<qint64>{22, 5500, 8250, 5898, 1};
        // With no usable target the caller's 30 items and 9000 characters stay as they are, the
        // payload gets the same 9000, and no token limit applies.
        QTest::newRow("target auto") << makeRequest({}, han, QStringLiteral("zh-Hans"), QStringLiteral("auto"))
                                     << QList<qint64>{30, 9000, 9000, unlimited, 0};
        QTest::newRow("filename keeps plain limits")
            << makeRequest({}, han, QStringLiteral("zh-Hans"), QStringLiteral("en"), QStringLiteral("filename"))
            << QList<qint64>{30, 9000, 9000, unlimited, 0};
        // The kind outweighs the profile: as a retry, the same file name gets the limits of the
        // quality repair row and no longer the plain ones.
        QTest::newRow("filename retry is a repair")
            << makeRequest({}, han, QStringLiteral("zh-Hans"), QStringLiteral("en"), QStringLiteral("filename"),
                           AiRequestKind::NetworkRetry)
            << QList<qint64>{12, 5525, 7000, 4505, 1};
        // Repairs shrink an already small pair further: 18 items become 10 and 4500 characters
        // become 2925, with a payload of twice that.
        QTest::newRow("repair zh to ru")
            << makeRequest({}, han, QStringLiteral("zh-Hans"), QStringLiteral("ru"), QStringLiteral("cad"), AiRequestKind::SplitRetry)
            << QList<qint64>{10, 2925, 5850, 4505, 1};
        QTest::newRow("protection repair")
            << makeRequest({}, QStringLiteral("Pump"), QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("document"),
                           AiRequestKind::ProtectionRepair)
            << QList<qint64>{10, 3500, 7000, 4505, 1};
        QTest::newRow("repair with placeholder text")
            << makeRequest({}, QStringLiteral("__ZWK_P0__ Pump"), QStringLiteral("en"), QStringLiteral("zh"),
                           QStringLiteral("document-quality-repair"))
            << QList<qint64>{10, 3500, 7000, 4505, 1};
    }
    void limits()
    {
        QFETCH(TranslationRequest, request);
        QFETCH(QList<qint64>, expected);
        // The three numbers are the caller's upper bounds for items, source characters and reply
        // tokens; the expected columns follow from them and change when they do.
        const RequestBatchLimits limits = batchLimitsFor(request, 30, 9000, 8192);
        // Packed into one list in the order of the `expected` column, with the flag as 1 or 0, so
        // a failure names the index of the limit that differs.
        const QList<qint64> actual{limits.maxItems, limits.maxSourceCharacters, limits.maxPayloadCharacters,
                                   limits.maxResponseTokens, limits.scriptAware ? 1 : 0};
        QCOMPARE(actual, expected);
    }

    void labels_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("label");
        QTest::newRow("PUMP ROOM 2") << QStringLiteral("PUMP ROOM 2") << true;
        // Set against "FAN P12" below, this marks the border: both are a word and a code, but only
        // this one counts as a label.
        QTest::newRow("VALVE V12") << QStringLiteral("VALVE V12") << true;
        QTest::newRow("B2") << QStringLiteral("B2") << false;
        QTest::newRow("RM 101") << QStringLiteral("RM 101") << false;
        QTest::newRow("FAN P12") << QStringLiteral("FAN P12") << false;
        QTest::newRow("two lines") << QStringLiteral("PUMP\nROOM") << false;
        // The escaped backslash puts a literal \P into the text, the paragraph break of MTEXT, so
        // this must be treated like the row with two lines.
        QTest::newRow("MTEXT paragraph") << QStringLiteral("PUMP\\PROOM") << false;
        // With the font code and the braces removed, "PUMP ROOM" remains and decides the result.
        QTest::newRow("MTEXT codes removed") << QStringLiteral("{\\fArial|b1;PUMP ROOM}") << true;
        QTest::newRow("placeholder is a blank") << QStringLiteral("__ZVK_P0__PUMP ROOM") << true;
        QTest::newRow("URL") << QStringLiteral("SEE WWW.EXAMPLE.COM") << false;
        QTest::newRow("mail") << QStringLiteral("Mail pump@example.com") << false;
        QTest::newRow("seven runs") << QStringLiteral("ONE TWO THREE FOUR FIVE SIX SEVEN") << false;
        // 11 characters and 75 dots make 86, so the length alone rules the text out although it
        // begins with two proper words.
        QTest::newRow("longer than 80") << QString(QStringLiteral("WATER PUMP ") + QString(75, QLatin1Char('.'))) << false;
        QTest::newRow("empty") << QString() << false;
    }
    void labels()
    {
        QFETCH(QString, text);
        QFETCH(bool, label);
        QCOMPARE(isShortNaturalLanguageCadLabel(text), label);
    }

    void fragmentGroups_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("context");
        QTest::addColumn<QString>("nearby");
        QTest::addColumn<bool>("structured");
        QTest::addColumn<bool>("grouped");
        QTest::addColumn<QString>("groupId");
        QTest::addColumn<int>("position");
        const QString han = QStringLiteral("泵");
        // An empty id and position -1 are the values for a request outside any group; the rows
        // with rejected groups expect them too.
        QTest::newRow("none") << han << QString() << QString() << false << false << QString() << -1;
        // The blanks around the id are trimmed, so differently padded ids still meet in one group.
        QTest::newRow("group") << han << QStringLiteral(R"({"fragment_group":{"group_id":" g1 ","position":2}})")
                               << QString() << true << true << QStringLiteral("g1") << 2;
        // A fragment_group with an unusable id or position still makes the request structured,
        // just not grouped. That difference decides where the request lands in the zh to ru order
        // of split().
        QTest::newRow("empty id") << han << groupContext(QString(), 1) << QString() << true << false << QString() << -1;
        QTest::newRow("negative position") << han << groupContext(QStringLiteral("g"), -1) << QString() << true << false
                                           << QString() << -1;
        QTest::newRow("fractional position")
            << han << QStringLiteral(R"({"fragment_group":{"group_id":"g","position":1.5}})") << QString() << true
            << false << QString() << -1;
        // When both fields carry a group, the request's own context wins and the nearby one is
        // ignored.
        QTest::newRow("context before nearby") << han << groupContext(QStringLiteral("a"), 1)
                                               << groupContext(QStringLiteral("b"), 0) << true << true
                                               << QStringLiteral("a") << 1;
        // A context that is not JSON is passed over without an error, and the nearby context is
        // read instead.
        QTest::newRow("nearby only") << han << QStringLiteral("not json") << groupContext(QStringLiteral("b"), 0)
                                     << true << true << QStringLiteral("b") << 0;
        // An empty object is enough: the presence of the key makes the request structured.
        QTest::newRow("technical expression") << han << QStringLiteral(R"({"cad_technical_expression":{}})")
                                              << QString() << true << false << QString() << -1;
        // Here the placeholder token in the text does it, with no context at all.
        QTest::newRow("placeholder") << QStringLiteral("__ZVK_P0__ 泵") << QString() << QString() << true << false
                                     << QString() << -1;
    }
    void fragmentGroups()
    {
        QFETCH(QString, text);
        QFETCH(QString, context);
        QFETCH(QString, nearby);
        TranslationRequest request = makeRequest(QStringLiteral("t"), text, QStringLiteral("zh-Hans"),
                                                 QStringLiteral("ru"), QStringLiteral("cad"),
                                                 AiRequestKind::Initial, context);
        // makeRequest() has no parameter for this field.
        request.nearbyContext = nearby;
        const FragmentGroupInfo info = fragmentGroupInfo(request);
        // QTEST compares with the column of the given name, so these strings must match those in
        // fragmentGroups_data().
        QTEST(info.structured, "structured");
        QTEST(info.grouped, "grouped");
        QTEST(info.groupId, "groupId");
        QTEST(info.position, "position");
    }

    void split_data()
    {
        QTest::addColumn<RequestList>("requests");
        QTest::addColumn<BatchIds>("expected");
        const QString zhHans = QStringLiteral("zh-Hans");
        const QString en = QStringLiteral("en");
        const QString ru = QStringLiteral("ru");

        QTest::newRow("empty") << RequestList() << BatchIds();
        QTest::newRow("one") << RequestList{makeRequest(QStringLiteral("a"), QStringLiteral("泵"), zhHans, en)}
                             << BatchIds{{QStringLiteral("a")}};

        // 31 short texts zh -> en: 28 a batch.
        RequestList zhEn = series(QStringLiteral("z"), 31, [](int) { return QStringLiteral("给水泵"); }, zhHans, en);
        // 31 texts of 3 characters add up to 93, far below the character limits, so the item limit
        // alone makes the cut: 28 and 3.
        QTest::newRow("31 zh to en") << zhEn << chunked(idsOf(zhEn), 28);

        // A text beyond every limit forms a batch of its own and is not cut.
        RequestList oversized{makeRequest(QStringLiteral("s1"), QStringLiteral("泵"), zhHans, en),
                              makeRequest(QStringLiteral("huge"), QString(20000, QChar(0x6CF5)), zhHans, en),
                              makeRequest(QStringLiteral("s2"), QStringLiteral("泵"), zhHans, en)};
        // The two small texts would fit together, yet s2 is not moved back to s1 past the large
        // one: the order of the requests is kept.
        QTest::newRow("oversized text alone")
            << oversized << BatchIds{{QStringLiteral("s1")}, {QStringLiteral("huge")}, {QStringLiteral("s2")}};

        // "" and "cad" count as CAD elsewhere but never share a batch.
        QTest::newRow("blank and cad profiles")
            << RequestList{makeRequest(QStringLiteral("a"), QStringLiteral("泵"), zhHans, en, QString()),
                           makeRequest(QStringLiteral("b"), QStringLiteral("泵"), zhHans, en, QStringLiteral("cad"))}
            << BatchIds{{QStringLiteral("a")}, {QStringLiteral("b")}};

        // Target "auto": only the batch size and text-plus-context characters bound it.
        RequestList autoTarget = series(QStringLiteral("u"), 3, [](int) { return QString(5000, QLatin1Char('x')); },
                                        en, QStringLiteral("auto"));
        // The first text and its context count 4000 + 5, the second text 4990, together 8995 and
        // so within 9000. The third text, still 5000 long, would pass that limit and opens a new
        // batch.
        autoTarget[0].text = QString(4000, QLatin1Char('x'));
        autoTarget[0].context = QStringLiteral("\"ctx\"");
        autoTarget[1].text = QString(4990, QLatin1Char('x'));
        QTest::newRow("target auto not script-aware")
            << autoTarget << BatchIds{{QStringLiteral("u0"), QStringLiteral("u1")}, {QStringLiteral("u2")}};

        // 40 initial en -> zh texts, 5 of them labels: the others first (30
        // a batch), the labels after them in a batch of their own.
        RequestList enZh = series(QStringLiteral("e"), 40, roomNumber, en, zhHans);
        QStringList others, labels;
        for (int i = 0; i < 40; ++i) {
            // Picks the indexes 3, 11, 19, 27 and 35, spread out so that the labels have to be
            // gathered from the whole list.
            if (i % 8 == 3) {
                enZh[i].text = pumpLabel(i);
                labels << enZh[i].id;
            } else {
                others << enZh[i].id;
            }
        }
        // 35 other texts give batches of 30 and 5, and the 5 labels follow as a third kind of
        // batch.
        QTest::newRow("en to zh labels separated") << enZh << (chunked(others, 30) << labels);

        // Labels: at most 20 a batch.
        RequestList manyLabels = series(QStringLiteral("l"), 26, pumpLabel, en, zhHans);
        // One text that is no label goes first and ends up alone. The 25 labels after it make
        // batches of 20 and 5.
        manyLabels[0].text = roomNumber(0);
        const QStringList labelIds = idsOf(manyLabels).mid(1);
        QTest::newRow("label batches of 20")
            << manyLabels << (BatchIds{{QStringLiteral("l0")}} << chunked(labelIds, 20));

        // Labels: at most 3000 text code units a batch. Each label is 167
        // (w1..w9) or 168 code units long, so w1..w17 fill 2847 of them.
        RequestList longLabels = series(
            QStringLiteral("w"), 22,
            [](int i) -> QString { return QStringLiteral("PUMP ROOM %1 ").arg(i) + QString(150, QLatin1Char(' ')) + QStringLiteral("NORTH"); },
            en, zhHans);
        longLabels[0].text = roomNumber(0);
        const QStringList longIds = idsOf(longLabels);
        // Nine labels of 167 and eight of 168 give 2847; one more would make 3015, so w18 opens
        // the last batch, which holds w18 to w21. With 17 labels in the batch before it, the limit
        // of 20 items is not what cuts here.
        QTest::newRow("label characters")
            << longLabels << BatchIds{{QStringLiteral("w0")}, longIds.mid(1, 17), longIds.mid(18)};

        // 20 or fewer: no separation, whatever the labels.
        RequestList twenty = series(QStringLiteral("n"), 20, roomNumber, en, zhHans);
        twenty[3].text = pumpLabel(3);
        // The label at index 3 stays in its place: the whole list is one batch in its input order.
        QTest::newRow("20 en to zh not separated") << twenty << BatchIds{idsOf(twenty)};

        // zh -> ru: plain texts first, then groups in id and position order,
        // then structured ungrouped ones in their order.
        RequestList zhRu{
            makeRequest(QStringLiteral("g2p1"), QStringLiteral("泵"), zhHans, ru, QStringLiteral("cad"), AiRequestKind::Initial, groupContext(QStringLiteral("g2"), 1)),
            makeRequest(QStringLiteral("plain1"), QStringLiteral("泵"), zhHans, ru),
            makeRequest(QStringLiteral("g1p2"), QStringLiteral("泵"), zhHans, ru, QStringLiteral("cad"), AiRequestKind::Initial, groupContext(QStringLiteral("g1"), 2)),
            makeRequest(QStringLiteral("tech"), QStringLiteral("泵"), zhHans, ru, QStringLiteral("cad"), AiRequestKind::Initial, QStringLiteral(R"({"cad_technical_expression":{"kind":"unit"}})")),
            makeRequest(QStringLiteral("g1p0"), QStringLiteral("泵"), zhHans, ru, QStringLiteral("cad"), AiRequestKind::Initial, groupContext(QStringLiteral("g1"), 0)),
            makeRequest(QStringLiteral("plain2"), QStringLiteral("泵"), zhHans, ru),
        };
        // All six texts would fit into one batch, so the cut comes from the class of the requests:
        // the plain ones never mix with the structured ones. Group g1 precedes g2 although g2
        // arrives first, and inside g1 position 0 precedes 2; the gap between the positions does
        // not matter.
        QTest::newRow("zh to ru groups last")
            << zhRu
            << BatchIds{{QStringLiteral("plain1"), QStringLiteral("plain2")},
                        {QStringLiteral("g1p0"), QStringLiteral("g1p2"), QStringLiteral("g2p1"), QStringLiteral("tech")}};

        RequestList single{zhRu[0]};
        QTest::newRow("single zh to ru") << single << BatchIds{{QStringLiteral("g2p1")}};

        // One request of another kind turns the ordering off.
        RequestList mixedKinds = zhRu;
        // This was the first plain request. With it changed, neither sorting nor the cut between
        // plain and structured texts takes place, and all six stay in one batch in input order.
        mixedKinds[1].kind = AiRequestKind::QualityRepair;
        QTest::newRow("zh to ru with a repair not reordered")
            << mixedKinds
            << BatchIds{{QStringLiteral("g2p1"), QStringLiteral("plain1"), QStringLiteral("g1p2"), QStringLiteral("tech"),
                         QStringLiteral("g1p0"), QStringLiteral("plain2")}};
    }
    void split()
    {
        QFETCH(RequestList, requests);
        QFETCH(BatchIds, expected);
        DeepSeekTranslator translator;
        // The expected values rest on the settings a newly built translator has; changing those
        // defaults changes the batches here.
        const QList<RequestList> batches = translator.splitBatches(requests, translator.settings());
        BatchIds actual;
        for (const RequestList &batch : batches)
            actual << idsOf(batch);
        QCOMPARE(actual, expected);
        // The count announced beforehand must agree with the batches really made.
        QCOMPARE(translator.plannedBatchCount(requests), int(expected.size()));
    }

    // The limits and sums a batch was cut against.
    void plannedSums()
    {
        RequestList requests = series(QStringLiteral("e"), 22, pumpLabel, QStringLiteral("en"), QStringLiteral("zh-Hans"));
        // The only text that is no label, so it gets the first batch to itself; the other 21
        // requests are labels and split into 20 and 1.
        requests[0].text = QStringLiteral("RM 1");
        requests[0].context = QStringLiteral(R"({"a":1})");
        const QList<PlannedTranslationBatch> batches = planTranslationBatches(requests, 30, 9000, 8192);
        QCOMPARE(batches.size(), 3);
        // Class 0 is the batch of ordinary texts, class 2 the batches of labels.
        QCOMPARE(batches[0].batchClass, 0);
        QCOMPARE(batches[0].sourceCharacters, 4);
        // The source sum counts the 4 characters of "RM 1" alone; the payload adds the 7 of the
        // context.
        QCOMPARE(batches[0].payloadCharacters, 4 + 7);
        // The reply estimate starts from a fixed overhead per batch, to which the weight of its
        // requests is added.
        QCOMPARE(batches[0].responseTokens, kBatchReplyOverheadTokens + requestWeight(requests[0]));
        QCOMPARE(batches[0].limits.maxItems, 30);
        QCOMPARE(batches[1].batchClass, 2);
        QCOMPARE(batches[1].requests.size(), 20);
        // Label batches carry tighter limits than the 30 items and 9000 characters passed in, and
        // their payload is again one and a half times the source sum.
        QCOMPARE(batches[1].limits.maxItems, 20);
        QCOMPARE(batches[1].limits.maxSourceCharacters, 3000);
        QCOMPARE(batches[1].limits.maxPayloadCharacters, 4500);
        QCOMPARE(batches[2].requests.size(), 1);
    }
};

} // namespace

std::unique_ptr<QObject> makeBatchingTest()
{
    // The class sits in an unnamed namespace, so this function is the way for main() to get at it.
    return std::make_unique<BatchingTest>();
}

#include "tst_Batching.moc"
