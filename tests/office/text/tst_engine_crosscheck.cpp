/*
 * Checks that the span patterns find the same places in a text through the project's own C++ code
 * and through Python's regex module. The corpus and the pattern sources go into one JSON file, and
 * the embedded script reads it in a single run and prints one row per text, in input order. The
 * test then computes its own spans for each text, converts them to code point offsets and compares
 * them with the row at the same index.
 */
#include "OfficeTextTests.h"

#include "office/DocumentTextPatterns_p.h"

#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace DocumentTextPatterns;

namespace {

// Debian's python3-regex runs the same pattern texts. Its only notation
// difference: \x{HHHH} is written \uHHHH there.
const char *const kScript = R"PY(
import json, sys, regex
data = json.load(open(sys.argv[1], encoding="utf-8"))
def compiled(source):
    return regex.compile(regex.sub(r"\\x\{([0-9a-fA-F]{4})\}", lambda m: "\\u" + m.group(1), source))
sets = {name: compiled(source) for name, source in data["sets"].items()}
whole = compiled(data["wholeCode"])
out = []
for text in data["texts"]:
    row = {name: [[m.start(), m.end()] for m in pattern.finditer(text)] for name, pattern in sets.items()}
    row["wholeCode"] = whole.search(text) is not None
    out.append(row)
json.dump(out, sys.stdout)
)PY";

// Code points before a UTF-16 offset (Python counts code points).
qsizetype codePointOffset(const QString &text, qsizetype offset)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < offset; ++i) {
        // The low half of a surrogate pair adds nothing, while a lone surrogate counts as one. For
        // "a𝐀b", offset 3 stands before the b and gives 2.
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()))
            ++count;
    }
    return count;
}

// Gives [start, end] pairs with an exclusive end, the shape the script builds from m.start() and
// m.end(). The end is converted as an offset of its own, because a surrogate pair inside the span
// makes its length differ between the two countings.
QJsonArray ours(const QString &text, SpanSet set)
{
    QJsonArray result;
    for (const Span &span : spans(text, set))
        result.append(QJsonArray{codePointOffset(text, span.start), codePointOffset(text, span.start + span.length)});
    return result;
}

class EngineCrosscheckTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pythonRegexFindsTheSameSpans()
    {
        // The random part is plain, since a character that the engines classify differently would
        // fail the test without a fault in the patterns.
        const QStringList texts = OfficeTextCorpus::examples() + OfficeTextCorpus::fixtureUnitTexts()
            + OfficeTextCorpus::randomTexts(1500, 80, 105, true) + OfficeTextCorpus::longRuns(300);
        // The names under "sets" come back as keys of each row, next to "wholeCode", so no set may
        // take that name.
        QJsonObject input{{QStringLiteral("sets"), QJsonObject{{QStringLiteral("strict"), strictSpanSource()},
                                                               {QStringLiteral("light"), lightSpanSource()},
                                                               {QStringLiteral("technical"), technicalSource()}}},
                          {QStringLiteral("wholeCode"), wholeCodeSource()},
                          {QStringLiteral("texts"), QJsonArray::fromStringList(texts)}};
        // The folder is removed when dir is destroyed, so dir has to stay in scope until the
        // script has read the file.
        auto dir = TestSupport::makeTempDir();
        const QString path = dir->filePath(QStringLiteral("corpus.json"));
        QVERIFY(TestSupport::writeFile(path, QJsonDocument(input).toJson(QJsonDocument::Compact)));
        const TestSupport::ProcessResult run =
            TestSupport::run(TestSupport::python(), {QStringLiteral("-c"), QString::fromUtf8(kScript), path});
        // A pattern that Python cannot compile raises an exception, which ends the script with a
        // non-zero code and a traceback in err.
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QJsonArray theirs = QJsonDocument::fromJson(run.out).array();
        // Rows carry no text of their own and are paired by index. Output that is not valid JSON
        // parses to an empty array and stops here.
        QCOMPARE(theirs.size(), texts.size());

        // The names must match the keys under "sets" above; a name absent from the row reads as an
        // empty array.
        const struct
        {
            const char *name;
            SpanSet set;
        } sets[] = {{"strict", SpanSet::Strict}, {"light", SpanSet::Light}, {"technical", SpanSet::Technical}};
        int compared = 0;
        for (qsizetype i = 0; i < texts.size(); ++i) {
            const QString &text = texts.at(i);
            const QJsonObject row = theirs.at(i).toObject();
            for (const auto &entry : sets) {
                const QJsonArray mine = ours(text, entry.set);
                const QJsonArray python = row.value(QLatin1String(entry.name)).toArray();
                QVERIFY2(mine == python, qPrintable(QStringLiteral("%1 spans of \"%2\": ours %3, python-regex %4")
                                                        .arg(QLatin1String(entry.name), text.left(100),
                                                             QString::fromUtf8(QJsonDocument(mine).toJson(QJsonDocument::Compact)),
                                                             QString::fromUtf8(QJsonDocument(python).toJson(QJsonDocument::Compact)))));
                compared += int(mine.size());
            }
            // This pattern is compared as a yes or no, not by position. Both sides search anywhere
            // in the text.
            QVERIFY2(wholeCode().match(text).hasMatch() == row.value(QStringLiteral("wholeCode")).toBool(),
                     qPrintable(QStringLiteral("whole code of \"%1\"").arg(text.left(100))));
        }
        // Two empty results compare equal, so patterns that match nothing would pass the loop. The
        // count adds up spans over the three sets, not texts.
        QVERIFY(compared > 500);
    }
};

} // namespace

std::unique_ptr<QObject> makeEngineCrosscheckTest()
{
    return std::make_unique<EngineCrosscheckTest>();
}

#include "tst_engine_crosscheck.moc"
