/*
 * Checks GlossaryCsvCodec in both directions, on bytes alone and without a repository. Encoding
 * tests compare exact output, decoding tests feed in hand-made or iconv-made bytes, and a
 * randomised round trip ties the two together. Decoding has two levels of failure that the tests
 * keep apart: a file error leaves no terms at all, while a bad record only adds a message and is
 * skipped. The slots ending in _data supply the rows for the slot of the same name.
 */
#include "GlossaryTests.h"

#include "support/TestSupport.h"
#include "translation/resources/GlossaryCsvCodec.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// The UTF-8 byte order mark, which the encoder puts in front of the header.
const QByteArray bom("\xEF\xBB\xBF");
// The header is written without quotes, unlike the cells below it, and its lines end in CR LF.
const QByteArray header("sourceTerm,targetTerm,sourceLang,targetLang,domain,matchMode,priority,active,note,id\r\n");

GlossaryCsvDecodeResult decodeUtf8(const QString &text)
{
    return GlossaryCsvCodec::decode(text.toUtf8());
}

} // namespace

class GlossaryCsvTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // An empty list still gives a readable file: the mark and the header line.
    void encodeEmptyList()
    {
        QCOMPARE(GlossaryCsvCodec::encode({}), bom + header);
    }

    void encodeQuotesEveryField()
    {
        GlossaryTerm t = GlossaryTests::term(QStringLiteral("say \"hi\""), QStringLiteral("泵"));
        t.active = false;
        t.priority = 7;
        // The blanks matter: the guard has to go in front of them, since the formula check looks
        // past leading blanks.
        t.note = QStringLiteral("  =SUM(A1:A2)");
        t.id = QStringLiteral("id-1");
        // The languages, the domain and the match mode are the defaults that term() leaves in
        // place. Numbers and flags are quoted like text, and each inner quote is doubled.
        const QByteArray expected = bom + header
                                    + QStringLiteral("\"say \"\"hi\"\"\",\"泵\",\"en\",\"zh-Hans\",\"common\",\"phrase\","
                                                     "\"7\",\"false\",\"\u200B  =SUM(A1:A2)\",\"id-1\"\r\n")
                                          .toUtf8();
        QCOMPARE(GlossaryCsvCodec::encode({t}), expected);
    }

    // A cell that looks like a formula is written so that a spreadsheet
    // shows it as text: it does not start with = + - @ any more.
    void formulaCellsAreGuarded_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("equals") << "=1+1";
        QTest::newRow("plus") << "+cmd|' /C calc'!A0";
        QTest::newRow("minus") << "-2+3";
        QTest::newRow("at") << "@SUM(1)";
        QTest::newRow("blank then equals") << " \t=HYPERLINK(\"x\")";
    }
    void formulaCellsAreGuarded()
    {
        QFETCH(QString, value);
        GlossaryTerm t = GlossaryTests::term(QStringLiteral("a"), QStringLiteral("b"));
        t.note = value;
        // The domain gets the trimmed value and the note the full one, because only the note is
        // expected to keep its outer blanks through the reader.
        t.domain = value.trimmed();
        const QByteArray bytes = GlossaryCsvCodec::encode({t});
        QString escaped = value;
        escaped.replace(QLatin1String("\""), QLatin1String("\"\""));
        // The pattern covers a whole cell from comma to comma, so the guard must be the first
        // character inside the quotes. Inner quotes are doubled first to match the written form.
        QVERIFY(bytes.contains(QStringLiteral(",\"\u200B%1\",").arg(escaped).toUtf8()));
        const GlossaryCsvDecodeResult decoded = GlossaryCsvCodec::decode(bytes);
        QVERIFY(decoded.error.isEmpty());
        QCOMPARE(decoded.terms.size(), 1);
        // The guard is for the spreadsheet only; reading the file back must give the value without
        // it.
        QCOMPARE(decoded.terms.first().note, value);
        QCOMPARE(decoded.terms.first().domain, value.trimmed());
    }

    void roundTripOfRandomTerms()
    {
        // The pieces are the characters that matter to quoting, line splitting, trimming and the
        // formula guard, plus characters outside the basic plane, which take two QChars each.
        const QStringList pieces = {
            QStringLiteral("a"), QStringLiteral("Z"), QStringLiteral("水泵"), QStringLiteral("\""),
            QStringLiteral("\"\""), QStringLiteral(","), QStringLiteral("\r\n"), QStringLiteral("\r"),
            QStringLiteral("\n"), QStringLiteral("\t"), QStringLiteral("="), QStringLiteral("+"),
            QStringLiteral("-"), QStringLiteral("@"), QStringLiteral(" "), QStringLiteral("𠀀😀"),
            QStringLiteral("\u200B"), QStringLiteral("'"), QStringLiteral(";"), QStringLiteral("\u3000")};
        // A fixed seed gives the same 300 terms on each run, so a failure can be repeated.
        QRandomGenerator random(7);
        const auto randomText = [&](bool trimmed) {
            QString text;
            const int n = int(random.bounded(8));
            for (int i = 0; i < n; ++i)
                text += pieces.at(random.bounded(int(pieces.size())));
            // Trimming comes before the check for the guard marker, because it can expose one: a
            // blank followed by U+200B and "a" trims to U+200B and "a", and would lose its first
            // character in the reader. The "x" also keeps trimmed fields from being empty, as a
            // blank required field would get the record skipped.
            if (trimmed)
                text = text.trimmed();
            // A leading zero-width space is the reader's guard marker.
            if (text.startsWith(QChar(0x200B)) || (trimmed && text.isEmpty()))
                text.prepend(QLatin1Char('x'));
            return text;
        };
        QList<GlossaryTerm> terms;
        for (int i = 0; i < 300; ++i) {
            GlossaryTerm t;
            t.sourceTerm = randomText(true);
            t.targetTerm = randomText(true);
            t.sourceLang = randomText(true);
            t.targetLang = randomText(true);
            t.domain = randomText(true);
            t.matchMode = randomText(true);
            // Stays within 1 to 10; a value outside would be limited by the reader and no longer
            // compare equal.
            t.priority = 1 + int(random.bounded(10));
            t.active = random.bounded(2) == 1;
            t.note = randomText(false);
            // About a third of the terms have no identifier, which must come back empty and not be
            // filled in by the codec.
            t.id = random.bounded(3) == 0 ? QString() : randomText(true);
            terms.append(t);
        }
        const GlossaryCsvDecodeResult decoded = GlossaryCsvCodec::decode(GlossaryCsvCodec::encode(terms));
        QCOMPARE(decoded.error, QString());
        QCOMPARE(decoded.skipped, 0);
        QCOMPARE(decoded.terms.size(), terms.size());
        for (qsizetype i = 0; i < terms.size(); ++i)
            QCOMPARE(decoded.terms.at(i), terms.at(i));
    }

    void encodingsMadeByIconv_data()
    {
        QTest::addColumn<QString>("encoding");
        // Tells whether the text itself starts with U+FEFF before conversion. The plain UTF-16 row
        // leaves it out because iconv adds a mark there, and the GB rows test recognition without
        // any mark.
        QTest::addColumn<bool>("markInText");
        QTest::newRow("UTF-8 with mark") << "UTF-8" << true;
        QTest::newRow("UTF-8 without mark") << "UTF-8" << false;
        QTest::newRow("UTF-16LE with mark") << "UTF-16LE" << true;
        QTest::newRow("UTF-16BE with mark") << "UTF-16BE" << true;
        QTest::newRow("UTF-16 (iconv's own mark)") << "UTF-16" << false;
        QTest::newRow("GB18030") << "GB18030" << false;
        QTest::newRow("GBK") << "GBK" << false;
    }
    void encodingsMadeByIconv()
    {
        QFETCH(QString, encoding);
        QFETCH(bool, markInText);
        // One sample covers several reader rules: blanks around a header name, LF between records
        // but CR LF inside a quoted field, doubled quotes, blank optional cells, and no columns
        // for match mode or identifier.
        const QString text = QStringLiteral(
            "原文, 译文 ,源语言,目标语言,领域,优先级,启用,备注\n"
            "离心泵,centrifugal pump,zh-CN,en,图纸,8,是,\"含逗号,和\"\"引号\"\"\r\n第二行\"\n"
            "阀门,valve,zh,en,,,,\n");
        auto dir = TestSupport::makeTempDir();
        const QString source = dir->filePath(QStringLiteral("source.csv"));
        QVERIFY(TestSupport::writeFile(source, ((markInText ? QStringLiteral("\uFEFF") : QString()) + text).toUtf8()));
        const auto converted = TestSupport::run(QStringLiteral("iconv"),
                                                {QStringLiteral("-f"), QStringLiteral("UTF-8"),
                                                 QStringLiteral("-t"), encoding, source});
        QVERIFY2(converted.exitCode == 0, converted.err.constData());
        // Makes sure that a conversion took place; otherwise a row could pass while testing plain
        // UTF-8 again.
        QVERIFY(converted.out != text.toUtf8() || encoding == u"UTF-8");

        const GlossaryCsvDecodeResult decoded = GlossaryCsvCodec::decode(converted.out);
        QCOMPARE(decoded.error, QString());
        QCOMPARE(decoded.terms.size(), 2);
        const GlossaryTerm &first = decoded.terms.at(0);
        QCOMPARE(first.sourceTerm, QStringLiteral("离心泵"));
        QCOMPARE(first.targetTerm, QStringLiteral("centrifugal pump"));
        QCOMPARE(first.sourceLang, QStringLiteral("zh-CN"));
        QCOMPARE(first.domain, QStringLiteral("图纸"));
        QCOMPARE(first.priority, 8);
        QCOMPARE(first.active, true);
        // Inside quotes the line break is kept as it is, and each doubled quote becomes one.
        QCOMPARE(first.note, QStringLiteral("含逗号,和\"引号\"\r\n第二行"));
        const GlossaryTerm &second = decoded.terms.at(1);
        QCOMPARE(second.sourceTerm, QStringLiteral("阀门"));
        QCOMPARE(second.domain, QString());     // the column is present but blank
        QCOMPARE(second.matchMode, QStringLiteral("phrase")); // no such column
        // Unlike the domain, a blank priority does take the default.
        QCOMPARE(second.priority, 5);
    }

    // Each row describes the same term under other header names, so the checks are shared. Letter
    // case, spaces, underscores and hyphens in the English names make no difference.
    void headerSpellings_data()
    {
        QTest::addColumn<QString>("headerLine");
        QTest::addColumn<QString>("row");
        QTest::newRow("English variants") << "Source Term,target_term,SOURCE-LANG,Target Lang" << "pump,泵,en,zh";
        QTest::newRow("short English") << "source,target,sourceLang,targetLang" << "pump,泵,en,zh";
        QTest::newRow("Chinese, blanks around commas, any order")
            << "目标语言 , 原文 , 译文 ,  源语言" << "zh,pump,泵,en";
        QTest::newRow("long Chinese") << "原文术语,目标译文,源语言,目标语言" << "pump,泵,en,zh";
        // Both the second and the last column mean the source term. The term must be "pump" from
        // the earlier one, and the unknown column "x" must not shift the others.
        QTest::newRow("unknown cell, first of two wins")
            << "x,原文,译文,源语言,目标语言,source" << "?,pump,泵,en,zh,ignored";
    }
    void headerSpellings()
    {
        QFETCH(QString, headerLine);
        QFETCH(QString, row);
        // The row has no line break after it, so the reader must also finish a record at the end
        // of the input.
        const auto decoded = decodeUtf8(headerLine + QLatin1Char('\n') + row);
        QCOMPARE(decoded.error, QString());
        QCOMPARE(decoded.terms.size(), 1);
        QCOMPARE(decoded.terms.first().sourceTerm, QStringLiteral("pump"));
        QCOMPARE(decoded.terms.first().targetTerm, QStringLiteral("泵"));
        QCOMPARE(decoded.terms.first().sourceLang, QStringLiteral("en"));
        QCOMPARE(decoded.terms.first().targetLang, QStringLiteral("zh"));
    }

    void fileRefusals_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        // The length is given because the literal holds a zero byte. Two bytes of mark leave three
        // bytes of text, which cannot be whole UTF-16 units. The literal is split so that "a" is
        // not read as part of the hex escape.
        QTest::newRow("odd UTF-16") << QByteArray("\xFF\xFE" "a\0b", 5) << "UTF-16 CSV 文件长度无效";
        QTest::newRow("neither UTF-8 nor GB18030") << QByteArray("a,b\n\xFF\xFF,c") << "CSV 文件编码无法识别，请使用 UTF-8、UTF-16 或 GB18030/GBK 编码";
        QTest::newRow("quote inside field") << QByteArray("ab\"c,d\n") << "CSV 中存在位置无效的双引号";
        // A blank may follow a closing quote, but a second quoted part may not.
        QTest::newRow("quote after closing quote") << QByteArray("\"ab\" \"c\"\n") << "CSV 中存在位置无效的双引号";
        QTest::newRow("text after closing quote") << QByteArray("\"ab\"c,d\n") << "CSV 引号字段结束后存在无效字符";
        QTest::newRow("unclosed quotes") << QByteArray("a,\"b\nc\n") << "CSV 中存在未闭合的双引号";
        QTest::newRow("empty file") << QByteArray() << "CSV 文件为空";
        QTest::newRow("only UTF-16 mark") << QByteArray("\xFF\xFE") << "CSV 文件为空";
        // Records whose cells are all blank are passed over in the search for the header, so this
        // file counts as empty and not as one with missing columns.
        QTest::newRow("only blank records") << QByteArray(" , \r\n\r\n\t\n") << "CSV 文件为空";
        // The message uses the codec's own column names, even when the file has Chinese headers.
        QTest::newRow("missing sourceLang") << QByteArray("原文,译文,目标语言\nA,B,zh\n") << "CSV 缺少必填列：sourceLang";
        QTest::newRow("missing all required") << QByteArray("note\n") << "CSV 缺少必填列：sourceTerm, targetTerm, sourceLang, targetLang";
    }
    void fileRefusals()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        const GlossaryCsvDecodeResult decoded = GlossaryCsvCodec::decode(bytes);
        QCOMPARE(decoded.error, error);
        QVERIFY(decoded.terms.isEmpty());
    }

    // Blanks between a closing quote and the comma are dropped, including the ideographic space
    // U+3000. Other text there is refused, as fileRefusals shows.
    void quotedFieldMayBeFollowedByBlanks()
    {
        const auto decoded = decodeUtf8(QStringLiteral("sourceTerm,targetTerm,sourceLang,targetLang\n\"a\" ,\"b\"\u3000,en,zh\n"));
        QCOMPARE(decoded.error, QString());
        QCOMPARE(decoded.terms.size(), 1);
        QCOMPARE(decoded.terms.first().targetTerm, QStringLiteral("b"));
    }

    void recordChecks_data()
    {
        QTest::addColumn<QString>("rows");
        QTest::addColumn<int>("accepted");
        QTest::addColumn<QStringList>("messages");
        // The expected priority and active state are compared only for accepted rows; rejected
        // rows carry 0 and false as fillers.
        QTest::addColumn<int>("priority");
        QTest::addColumn<bool>("active");
        const QStringList none;
        QTest::newRow("priority limited") << "a,b,en,zh,12,yes" << 1 << QStringList{"第 2 行优先级已限制为 10"} << 10 << true;
        QTest::newRow("priority below range") << "a,b,en,zh,-4,Off" << 1 << QStringList{"第 2 行优先级已限制为 1"} << 1 << false;
        QTest::newRow("priority blank") << "a,b,en,zh, ,启用" << 1 << none << 5 << true;
        QTest::newRow("priority abc") << "a,b,en,zh,abc," << 0 << QStringList{"第 2 行优先级无效，已跳过"} << 0 << false;
        QTest::newRow("priority 3.5") << "a,b,en,zh,3.5," << 0 << QStringList{"第 2 行优先级无效，已跳过"} << 0 << false;
        // This is a whole number, yet it is rejected and not limited to 10, because it does not
        // fit in 32 bits.
        QTest::newRow("priority beyond 32 bits") << "a,b,en,zh,99999999999," << 0 << QStringList{"第 2 行优先级无效，已跳过"} << 0 << false;
        QTest::newRow("active YES") << "a,b,en,zh,2,YES" << 1 << none << 2 << true;
        QTest::newRow("active 停用") << "a,b,en,zh,2,停用" << 1 << none << 2 << false;
        QTest::newRow("active maybe") << "a,b,en,zh,2,maybe" << 0 << QStringList{"第 2 行启用状态无效，已跳过"} << 0 << false;
        // The priority is handled before the active state, so one record can leave two messages: 0
        // is limited to 1, then "maybe" rejects the record.
        QTest::newRow("limited then invalid active")
            << "a,b,en,zh,0,maybe" << 0 << QStringList{"第 2 行优先级已限制为 1", "第 2 行启用状态无效，已跳过"} << 0 << false;
        QTest::newRow("missing target") << "a, ,en,zh" << 0 << QStringList{"第 2 行缺少必填内容，已跳过"} << 0 << false;
        QTest::newRow("too short record takes defaults") << "a,b,en,zh" << 1 << none << 5 << true;
        // Row numbers count non-blank records, not lines of text. The header is 1, "a" is 2 and
        // "c" is 3, although "c" stands further down in the file; a record of bare commas is blank
        // too.
        QTest::newRow("blank lines do not count")
            << "\n\n,,\na,b,en,zh\n\nc,,en,zh" << 1 << QStringList{"第 3 行缺少必填内容，已跳过"} << 5 << true;
    }
    void recordChecks()
    {
        QFETCH(QString, rows);
        QFETCH(int, accepted);
        QFETCH(QStringList, messages);
        QFETCH(int, priority);
        QFETCH(bool, active);
        const auto decoded = decodeUtf8(QStringLiteral("sourceTerm,targetTerm,sourceLang,targetLang,priority,active\n") + rows);
        QCOMPARE(decoded.error, QString());
        QCOMPARE(decoded.terms.size(), accepted);
        QCOMPARE(decoded.messages, messages);
        // A limited priority gives a message but keeps the record, so the skip count cannot be
        // compared with the number of messages.
        const int skips = int(std::count_if(messages.cbegin(), messages.cend(),
                                            [](const QString &m) { return m.endsWith(QStringLiteral("已跳过")); }));
        QCOMPARE(decoded.skipped, skips);
        if (accepted == 1) {
            const GlossaryTerm &t = decoded.terms.first();
            QCOMPARE(t.priority, priority);
            QCOMPARE(t.active, active);
            // There is no domain column here, so the default applies. A column that is present but
            // blank gives an empty domain, as encodingsMadeByIconv expects.
            QCOMPARE(t.domain, QStringLiteral("common"));
            QCOMPARE(t.note, QString());
            QCOMPARE(t.updatedAtMs, 0);
        }
    }

    // The reader removes one leading U+200B from a cell, quoted or not, whether or not a formula
    // follows. Two in front of "a" therefore leave one.
    void zeroWidthSpaceIsDroppedOnce()
    {
        const auto decoded = decodeUtf8(QStringLiteral(
            "sourceTerm,targetTerm,sourceLang,targetLang,note\n\u200B\u200Ba,\"\u200Bb\",en,zh,\u200B=x\n"));
        QCOMPARE(decoded.terms.size(), 1);
        QCOMPARE(decoded.terms.first().sourceTerm, QStringLiteral("\u200Ba"));
        QCOMPARE(decoded.terms.first().targetTerm, QStringLiteral("b"));
        QCOMPARE(decoded.terms.first().note, QStringLiteral("=x"));
    }

    // A valid UTF-8 file may hold U+FFFD itself; it must not be read as GB18030.
    void utf8WithReplacementCharacterStaysUtf8()
    {
        const auto decoded = decodeUtf8(QStringLiteral("原文,译文,源语言,目标语言\n坏\uFFFD字,bad,zh,en\n"));
        QCOMPARE(decoded.error, QString());
        QCOMPARE(decoded.terms.size(), 1);
        QCOMPARE(decoded.terms.first().sourceTerm, QStringLiteral("坏\uFFFD字"));
    }
};

// The class is defined in a source file, so its moc output has to be included below it.
GLOSSARY_TEST(GlossaryCsvTest)
#include "tst_glossary_csv.moc"
