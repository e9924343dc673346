/*
 * Checks how GlossaryMatcher normalises languages, domains and match modes, and how it turns a
 * term list into a SHA-256 fingerprint and a prepared snapshot. The fingerprint is held against a
 * second implementation: term lists go as JSON to a Python script, which normalises them by its
 * own tables and prints digests to compare. Further tests pin which fields count towards the
 * fingerprint and when a snapshot counts as prepared. The script's tables and the rows of the
 * normalisation tests describe the same mapping, so a change of that mapping has to reach both.
 */
#include "GlossaryTests.h"

#include "support/TestSupport.h"
#include "translation/resources/GlossaryMatcher.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using GlossaryTests::term;

namespace {

// Canonical fingerprint computed by Python's own JSON writer, with its own
// reading of the normalisation tables.
const char *pythonFingerprint = R"PY(
import hashlib, json, sys
def lang(v):
    t = v.strip(); k = t.lower().replace('_', '-')
    if k in ('', 'auto', 'all', '*'): return 'auto'
    if k in ('zh', 'zh-cn', 'zh-hans') or t == '简体中文': return 'zh-Hans'
    if k in ('zh-tw', 'zh-hant') or t == '繁体中文': return 'zh-Hant'
    return k
def domain(v):
    t = v.strip(); k = t.lower()
    if k in ('', 'all', 'common') or t == '通用': return 'common'
    if k in ('cad', 'drawing') or t == '图纸': return 'drawing'
    if k in ('doc', 'document') or t == '文档': return 'document'
    if k in ('ppt', 'pptx'): return 'pptx'
    if k in ('txt', 'text'): return 'txt'
    return t
def mode(v):
    k = v.strip().lower()
    if k in ('whole', 'full', 'entire'): return 'whole'
    if k in ('exact', 'case-insensitive'): return k
    return 'phrase'
for terms in json.load(sys.stdin):
    doc = {'schema': 2, 'terms': [{
        'source': t['sourceTerm'].strip(), 'target': t['targetTerm'].strip(),
        'sourceLang': lang(t['sourceLang']), 'targetLang': lang(t['targetLang']),
        'domain': domain(t['domain']), 'matchMode': mode(t['matchMode']),
        'priority': min(10, max(1, t['priority']))} for t in terms]}
    data = json.dumps(doc, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8')
    print(hashlib.sha256(data).hexdigest())
)PY";

// Passes the values raw, with blanks, aliases and out-of-range priorities left in, so that the
// script has to normalise them itself. The keys must stay the ones the script reads, since a
// missing key makes it stop with a KeyError.
QJsonObject toJson(const GlossaryTerm &t)
{
    QJsonObject o;
    o.insert(QLatin1String("sourceTerm"), t.sourceTerm);
    o.insert(QLatin1String("targetTerm"), t.targetTerm);
    o.insert(QLatin1String("sourceLang"), t.sourceLang);
    o.insert(QLatin1String("targetLang"), t.targetLang);
    o.insert(QLatin1String("domain"), t.domain);
    o.insert(QLatin1String("matchMode"), t.matchMode);
    o.insert(QLatin1String("priority"), t.priority);
    return o;
}

// Builds on term() for the text, mode and priority and then overwrites the language and domain
// fields, so a case can give unnormalised values for all of them.
GlossaryTerm full(const QString &source, const QString &target, const QString &sourceLang,
                  const QString &targetLang, const QString &domain, const QString &mode, int priority)
{
    GlossaryTerm t = term(source, target, mode, priority);
    t.sourceLang = sourceLang;
    t.targetLang = targetLang;
    t.domain = domain;
    return t;
}

} // namespace

// Qt Test pairs each slot with the _data function of the same name: the table is filled first,
// then the slot runs once per row and QFETCH reads the columns by name.
class GlossaryTermsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void normalizeLanguage_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // By the script's route this value is trimmed to "zh_CN", lower-cased with "_" turned into
        // "-" to give "zh-cn", and only then looked up, which yields zh-Hans.
        QTest::newRow("zh_CN with blanks") << QStringLiteral("  zh_CN ") << QStringLiteral("zh-Hans");
        QTest::newRow("ZH_CN") << QStringLiteral("ZH_CN") << QStringLiteral("zh-Hans");
        QTest::newRow("zh") << QStringLiteral("zh") << QStringLiteral("zh-Hans");
        QTest::newRow("简体中文") << QStringLiteral("简体中文") << QStringLiteral("zh-Hans");
        QTest::newRow("ZH-TW") << QStringLiteral("ZH-TW") << QStringLiteral("zh-Hant");
        QTest::newRow("zh-Hant") << QStringLiteral("zh-Hant") << QStringLiteral("zh-Hant");
        QTest::newRow("繁体中文") << QStringLiteral("繁体中文") << QStringLiteral("zh-Hant");
        QTest::newRow("star") << QStringLiteral("*") << QStringLiteral("auto");
        QTest::newRow("empty") << QString() << QStringLiteral("auto");
        QTest::newRow("ALL") << QStringLiteral("ALL") << QStringLiteral("auto");
        // Codes outside the Chinese and "auto" groups are still lower-cased and hyphenated, so two
        // spellings of one code give the same fingerprint.
        QTest::newRow("Fr_CA") << QStringLiteral("Fr_CA") << QStringLiteral("fr-ca");
        QTest::newRow("EN_us") << QStringLiteral("EN_us") << QStringLiteral("en-us");
        // Only the listed Chinese codes are folded. Another region keeps its own code instead of
        // falling back to zh-Hans or zh-Hant.
        QTest::newRow("zh-HK not mapped") << QStringLiteral("zh-HK") << QStringLiteral("zh-hk");
        QTest::newRow("ja") << QStringLiteral("ja") << QStringLiteral("ja");
    }
    void normalizeLanguage()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(GlossaryMatcher::normalizeLanguage(input), expected);
    }

    void normalizeDomain_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Text with blanks") << QStringLiteral(" Text ") << QStringLiteral("txt");
        QTest::newRow("PPT") << QStringLiteral("PPT") << QStringLiteral("pptx");
        QTest::newRow("图纸") << QStringLiteral("图纸") << QStringLiteral("drawing");
        QTest::newRow("CAD") << QStringLiteral("CAD") << QStringLiteral("drawing");
        QTest::newRow("doc") << QStringLiteral("doc") << QStringLiteral("document");
        QTest::newRow("文档") << QStringLiteral("文档") << QStringLiteral("document");
        QTest::newRow("通用") << QStringLiteral("通用") << QStringLiteral("common");
        QTest::newRow("empty") << QString() << QStringLiteral("common");
        QTest::newRow("all") << QStringLiteral("All") << QStringLiteral("common");
        // Known aliases are matched without regard to case, but an unknown domain is only trimmed.
        // "Marine" and "marine" therefore remain two domains, as do "PDF" and "pdf" below.
        QTest::newRow("Marine keeps case") << QStringLiteral("  Marine ") << QStringLiteral("Marine");
        QTest::newRow("PDF stays") << QStringLiteral("PDF") << QStringLiteral("PDF");
        QTest::newRow("pdf") << QStringLiteral("pdf") << QStringLiteral("pdf");
    }
    void normalizeDomain()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(GlossaryMatcher::normalizeDomain(input), expected);
    }

    void normalizeMatchMode_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("Full") << QStringLiteral("Full") << QStringLiteral("whole");
        QTest::newRow("ENTIRE") << QStringLiteral("ENTIRE") << QStringLiteral("whole");
        QTest::newRow("whole") << QStringLiteral(" whole ") << QStringLiteral("whole");
        QTest::newRow("Exact") << QStringLiteral("Exact") << QStringLiteral("exact");
        QTest::newRow("case-insensitive") << QStringLiteral("Case-Insensitive") << QStringLiteral("case-insensitive");
        // Both an empty and an unknown mode fall back to "phrase", so a bad value changes how a
        // term matches but is not reported as an error.
        QTest::newRow("empty") << QString() << QStringLiteral("phrase");
        QTest::newRow("unknown") << QStringLiteral("fuzzy") << QStringLiteral("phrase");
    }
    void normalizeMatchMode()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(GlossaryMatcher::normalizeMatchMode(input), expected);
    }

    void fingerprintMatchesPythonCanonicalJson()
    {
        // The lists aim at places where two JSON writers may differ: the empty list, quotes and
        // backslashes, control characters, U+007F, characters outside the BMP and "</". The last
        // target, U+2028 with U+00A0, is all white space and is trimmed to an empty string.
        // Priorities 0, 42 and -3 are clamped to 1, 10 and 1.
        const QList<QList<GlossaryTerm>> lists = {
            {},
            {term(QStringLiteral("pump"), QStringLiteral("泵"))},
            {full(QStringLiteral("  \"Quoted\" \\ back "), QStringLiteral("引号“”"), QStringLiteral("EN_us"),
                  QStringLiteral("zh_CN"), QStringLiteral("CAD"), QStringLiteral("Full"), 0),
             full(QStringLiteral("ctl\x01\x1f\t\nx"), QStringLiteral("目标\u007f\b\f\r"), QStringLiteral("ja"),
                  QStringLiteral("繁体中文"), QStringLiteral("Marine"), QStringLiteral("exact"), 42)},
            {full(QStringLiteral("𠀀𝄞 emoji 😀"), QStringLiteral("非 BMP 𩸽"), QStringLiteral("fr"),
                  QStringLiteral("zh-Hant"), QStringLiteral("图纸"), QStringLiteral("case-insensitive"), -3),
             full(QStringLiteral("水泵房"), QStringLiteral("pump room </script>"), QStringLiteral("zh"),
                  QStringLiteral("en"), QStringLiteral("ppt"), QStringLiteral("whole"), 7),
             term(QStringLiteral("Ω ≥ ±"), QStringLiteral("\u2028\u00a0"))},
        };
        // All lists travel in one array of arrays, so Python starts once and prints one digest per
        // list, in input order. The empty list is appended too and gets its own line.
        QJsonArray input;
        for (const auto &list : lists) {
            QJsonArray array;
            for (const GlossaryTerm &t : list)
                array.append(toJson(t));
            input.append(array);
        }
        const auto result = TestSupport::run(TestSupport::python(), {QStringLiteral("-c"), QString::fromUtf8(pythonFingerprint)},
                                             QJsonDocument(input).toJson());
        QVERIFY2(result.exitCode == 0, result.err.constData());
        // Without trimming, the newline after the last digest would yield an extra empty item and
        // upset the size check below, which also keeps expected.at(i) within range.
        const QList<QByteArray> expected = result.out.trimmed().split('\n');
        QCOMPARE(expected.size(), lists.size());
        for (qsizetype i = 0; i < lists.size(); ++i) {
            QCOMPARE(GlossaryMatcher::semanticFingerprint(lists.at(i)), QString::fromLatin1(expected.at(i)));
        }
    }

    void emptyListIsDigestOfEmptyDocument()
    {
        // The literal is the canonical form in full: keys sorted, no blanks after the separators,
        // and schema 2 inside the hashed text. A change of the schema number thus changes every
        // fingerprint.
        const QString expected = QString::fromLatin1(
            QCryptographicHash::hash("{\"schema\":2,\"terms\":[]}", QCryptographicHash::Sha256).toHex());
        QCOMPARE(GlossaryMatcher::semanticFingerprint({}), expected);
        // That string is the value a fresh snapshot carries before prepare(), so it must differ
        // from the fingerprint of a list that is really empty.
        QVERIFY(expected != u"glossary-v2-empty");
    }

    void fingerprintIgnoresBookkeeping()
    {
        GlossaryTerm a = term(QStringLiteral("pump"), QStringLiteral("泵"));
        GlossaryTerm b = a;
        b.id = QStringLiteral("x");
        b.note = QStringLiteral("note");
        b.active = false;
        b.updatedAtMs = 123;
        // Unlike the fields above, the source term does count towards the fingerprint. It makes no
        // difference here because the surrounding blanks and the tab are trimmed before hashing.
        b.sourceTerm = QStringLiteral("  pump\t");
        QCOMPARE(GlossaryMatcher::semanticFingerprint({a}), GlossaryMatcher::semanticFingerprint({b}));
    }

    void fingerprintSeesContent()
    {
        const GlossaryTerm a = term(QStringLiteral("pump"), QStringLiteral("泵"));
        const GlossaryTerm b = term(QStringLiteral("valve"), QStringLiteral("阀"));
        // Terms are hashed in list order and not sorted first, so reordering a glossary gives a
        // new fingerprint. Case in the source term counts as well, as the next check shows.
        QVERIFY(GlossaryMatcher::semanticFingerprint({a, b}) != GlossaryMatcher::semanticFingerprint({b, a}));
        const GlossaryTerm upper = term(QStringLiteral("PUMP"), QStringLiteral("泵"));
        QVERIFY(GlossaryMatcher::semanticFingerprint({a}) != GlossaryMatcher::semanticFingerprint({upper}));
    }

    void priorityIsClampedInFingerprint()
    {
        // Everything but the priority is fixed, so two results can differ only through the
        // clamping to 1..10.
        const auto fp = [](int priority) {
            return GlossaryMatcher::semanticFingerprint({term(QStringLiteral("a"), QStringLiteral("b"),
                                                              QStringLiteral("phrase"), priority)});
        };
        QCOMPARE(fp(0), fp(1));
        QCOMPARE(fp(-3), fp(1));
        QCOMPARE(fp(42), fp(10));
        // Guards against a fingerprint that leaves the priority out, which would pass the three
        // comparisons above.
        QVERIFY(fp(5) != fp(1));
    }

    void snapshotPreparation()
    {
        GlossarySnapshot snapshot;
        // An empty snapshot is not prepared by default: the placeholder fingerprint stands until
        // prepare() replaces it with the digest of the empty list.
        QCOMPARE(snapshot.fingerprint, QStringLiteral("glossary-v2-empty"));
        QVERIFY(!GlossaryMatcher::isPrepared(snapshot));
        GlossaryMatcher::prepare(&snapshot);
        QVERIFY(GlossaryMatcher::isPrepared(snapshot));
        QCOMPARE(snapshot.fingerprint, GlossaryMatcher::semanticFingerprint({}));

        snapshot.terms.append(term(QStringLiteral("pump"), QStringLiteral("泵")));
        // Editing a snapshot after prepare() makes it stale. The old index is still attached at
        // this point, so isPrepared() has to look at more than whether an index exists.
        snapshot.fingerprint = QStringLiteral("other");
        QVERIFY(!GlossaryMatcher::isPrepared(snapshot));
        // The copy is taken while both snapshots hold the same index. The second prepare() must
        // attach a new one to the original and leave the copy's pointer as it was.
        const GlossarySnapshot copy = snapshot;
        GlossaryMatcher::prepare(&snapshot);
        QVERIFY(GlossaryMatcher::isPrepared(snapshot));
        QVERIFY(copy.compiledIndex != snapshot.compiledIndex); // earlier copies keep their index
        // A null snapshot must be accepted without a crash; there is no result to check.
        GlossaryMatcher::prepare(nullptr);
    }
};

// The .moc file has to be included below because the Q_OBJECT class is defined in a .cpp file.
GLOSSARY_TEST(GlossaryTermsTest)
#include "tst_glossary_terms.moc"
