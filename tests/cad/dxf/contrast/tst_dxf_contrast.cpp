/*
 * Tests the writing of bilingual DXF drawings, in which a translation is placed beside its source
 * text or on the same line. Most layout cases build a small drawing from group codes and values,
 * parse it, lay the translations out into a plan of placements and compare that plan with
 * positions and heights computed here. The writer cases go on to write an output, parse it again
 * and look at its bytes. Whole drawings are also handed, source and output together, to a Python
 * script whose JSON report is compared with the plan. The slots share a folder renewed for each
 * test row and a temporary folder set up once before the first write.
 */
#include "cad/dxf/CadContrastEntityRecords.h"
#include "cad/dxf/CadChineseTextStyles.h"
#include "cad/dxf/CadContrastLayoutEngine.h"
#include "cad/dxf/CadContrastReadBack.h"
#include "cad/dxf/CadTextInk.h"
#include "cad/dxf/DxfLocationIndex.h"
#include "cad/dxf/DxfParts.h"
#include "cad/dxf/DxfTextCodecs.h"
#include "cad/dxf/DxfVersion.h"
#include "cad/dxf/NativeCadContrastWriter.h"
#include "cad/dxf/NativeDxfWriterSupport.h"
#include "cad/dxf/MTextPlainTextProjection.h"
#include "cad/dxf/NativeDxfParser.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <QTextCodec>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using Kind = CadContrastPlacementKind;

// The id is kept exactly as given, because several tests pass ids in lower case or with blanks
// around them to see that they still reach the right text. A test that wants a failed result
// clears the success flag afterwards, as layoutSkips does.
TranslationResult ok(const QString &id, const QString &text)
{
    TranslationResult result;
    result.id = id;
    result.translatedText = text;
    result.success = true;
    return result;
}

// Seventeen significant digits are enough for a finite double to survive the trip through decimal
// text, so the parser gets the very coordinate a test computed and a tolerance of 1e-9 measures
// the layout, not the fixture.
QString num(double v)
{
    return QString::number(v, 'g', 17);
}

// The order of the pairs matters to callers: the handle's pair sits at index 2 and 3, where
// handlesAndScales cuts it out to get a text without a handle, and extra pairs go after the value
// in group 1. Without alignment groups the point in 10 and 20 is the left end of the baseline.
QStringList text(const QString &handle, double x, double y, double h, const QString &value,
                 const QStringList &extra = {})
{
    return QStringList{"0", "TEXT", "5", handle, "100", "AcDbEntity", "8", "0", "100", "AcDbText",
                       "10", num(x), "20", num(y), "30", "0", "40", num(h), "1", value}
        + extra;
}

// The reference width in group 41 is 0, so the source sets no column width of its own. The
// attachment point goes into group 71 unchecked, which lets the attachments test pass 0 and 12,
// outside the valid range of 1 to 9.
QStringList mtext(const QString &handle, double x, double y, double h, const QString &value, int attachment = 1,
                  const QStringList &extra = {})
{
    return QStringList{"0", "MTEXT", "5", handle, "100", "AcDbEntity", "8", "0", "100", "AcDbMText",
                       "10", num(x), "20", num(y), "30", "0", "40", num(h), "41", "0",
                       "71", QString::number(attachment), "1", value}
        + extra;
}

// Cells in the tests are drawn from four separate LINE records, not from one closed outline, so
// the layout has to find the cell around a text by itself.
QStringList line(const QString &handle, double x1, double y1, double x2, double y2)
{
    return QStringList{"0", "LINE", "5", handle, "100", "AcDbEntity", "8", "0", "100", "AcDbLine",
                       "10", num(x1), "20", num(y1), "30", "0", "11", num(x2), "21", num(y2), "31", "0"};
}

// A minimal drawing: header, optional block definition, entities.
struct Drawing
{
    // AC1018 lies below 1021, so by default bytes() escapes characters outside ASCII. Tests that
    // want a UTF-8 drawing set a later version such as AC1027.
    QString version = QStringLiteral("AC1018");
    // The highest known handle takes the seed in: with 300 and a text A1 the first new handle is
    // 301, which many tests expect. A seed below the handles in use does not pull it down: with
    // seed 100 and a text 2F5 the next handle is 2F6.
    QString handseed = QStringLiteral("300"); // empty: no $HANDSEED
    // Texts put here belong to block B1. The layout gives them an inline translation instead of an
    // entity of their own, so this is the short way for a test to reach that case.
    QStringList blockEntities;
    QStringList entities;

    // Puts codes and values on lines of their own in strict alternation, so a list handed in with
    // an odd number of entries would turn the following values into codes. The pieces must come in
    // the order of the file: header, blocks, entities, end marker.
    QByteArray bytes() const
    {
        QStringList p = {"0", "SECTION", "2", "HEADER", "9", "$ACADVER", "1", version};
        // An empty seed drops the variable together with its value, so the parser finds no seed
        // and the writer has none to update; insertionHandlesAndSeed checks that none is added
        // either.
        if (!handseed.isEmpty())
            p << "9" << "$HANDSEED" << "5" << handseed;
        p << "0" << "ENDSEC";
        if (!blockEntities.isEmpty()) {
            // The block record takes handle 20 and its end record 21, so texts of a test have to
            // use other handles.
            p << "0" << "SECTION" << "2" << "BLOCKS" << "0" << "BLOCK" << "5" << "20" << "8" << "0" << "2" << "B1"
              << "70" << "0" << "10" << "0" << "20" << "0" << "30" << "0" << "3" << "B1" << blockEntities << "0"
              << "ENDBLK" << "5" << "21" << "8" << "0" << "0" << "ENDSEC";
        }
        p << "0" << "SECTION" << "2" << "ENTITIES" << entities << "0" << "ENDSEC" << "0" << "EOF";
        const QString text = p.join(QLatin1Char('\n')) + QLatin1Char('\n');
        if (dxfVersionNumber(version) >= 1021)
            return text.toUtf8();
        // Before AC1021 a drawing is in its code page (ANSI_1252 when it
        // names none): other characters go as \U+ escapes, as AutoCAD writes them.
        QByteArray out;
        // The loop works on UTF-16 units, so a character beyond U+FFFF becomes two escapes, one
        // per surrogate. The hex number is padded to four digits: é is E9 and goes out as \U+00E9.
        for (const QChar c : text) {
            if (c.unicode() < 0x80)
                out += char(c.unicode());
            else
                out += "\\U+" + QByteArray::number(c.unicode(), 16).toUpper().rightJustified(4, '0');
        }
        return out;
    }
};

// The source language has to be named, since the bilingual layout refuses a blank one and "auto".
// A scale of 1.0 lets a translation take the full height of its source where there is room, so a
// smaller height in a test comes from the layout's own limits.
TaskConfig config(CadWriteMode mode = CadWriteMode::Append, double scale = 1.0)
{
    TaskConfig c;
    c.sourceLang = QStringLiteral("en");
    c.cadWriteMode = mode;
    c.drawingFontScale = scale;
    return c;
}

// The pointer leads into the plan's own list, so it stays valid as long as the plan lives and its
// placements are not changed. The key must be spelt as the plan holds it, trimmed and in upper
// case. A key without a placement gives null.
const CadContrastPlacement *placementOf(const CadContrastLayoutPlan &plan, const QString &key)
{
    for (const CadContrastPlacement &placement : plan.placements) {
        if (placement.key == key)
            return &placement;
    }
    return nullptr;
}

// Letter case is ignored on both sides and the first match wins. A missing id gives a marker text
// rather than an empty string, so a failed comparison tells a lost entity from one whose text is
// empty.
QString textOf(const ParseResult &parse, const QString &id)
{
    for (const TextEntity &entity : parse.entities) {
        if (entity.id.toUpper() == id.toUpper())
            return entity.text;
    }
    return QStringLiteral("<missing>");
}

// Takes LF and CRLF files alike by dropping one CR at the end of a line. Since a record ends with
// a line end, the list has an empty last entry; loops that read code and value pairs stop before
// it with their test of i + 1.
QList<QByteArray> lines(const QByteArray &bytes)
{
    QList<QByteArray> out = bytes.split('\n');
    for (QByteArray &l : out) {
        if (l.endsWith('\r'))
            l.chop(1);
    }
    return out;
}

// Translation of every text with letters: a Chinese prefix before its plain text.
QList<TranslationResult> translateAll(const ParseResult &parse)
{
    // Results keep the order of the parsed texts, and with it the order in which new handles are
    // given out.
    QList<TranslationResult> results;
    for (const TextEntity &entity : parse.entities) {
        // The codes are stripped first, so that the letters of a code such as \H do not count as
        // letters of the text. The cut at 40 characters keeps translations of long notes short.
        const QString plain = CadContrastLayoutEngine::stripMTextCodes(entity.text).left(40);
        bool letters = false;
        for (QChar c : plain)
            letters = letters || c.isLetter();
        // A text without a letter, such as the dimension 12.5, gets no result at all. The Chinese
        // prefix makes sure that a translation differs from its source, since one that merely
        // repeats it would be passed over as unchanged.
        if (letters)
            results.append(ok(entity.id, QStringLiteral("中文译文 ") + plain));
    }
    return results;
}

// The script has several commands that the tests use: make, crowded and r12 produce drawings, and
// check compares a source with its output and prints a JSON report.
QString scriptPath()
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/cad/dxf/contrast/contrast_drawings.py");
}

} // namespace

// Slots do not build on one another's files: init() gives each test row an empty folder, so fixed
// names such as in.dxf and out.dxf cannot meet leftovers. The helpers build, write and check
// drawings. A QVERIFY that fails inside a helper returns from that helper alone; the calling slot
// runs on, but is still reported as failed.
class DxfContrastTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    // Lives for the whole run, unlike m_dir, because TMPDIR points at it from initTestCase() on
    // and the writer's temporary copies are looked for there.
    std::unique_ptr<QTemporaryDir> m_tmp;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    // Leaves the drawing on disk under the given name. Tests that go on to the writer rely on this
    // and open in.dxf again after calling layout(); a second call with the same name replaces the
    // file.
    ParseResult parseOf(const Drawing &drawing, const QString &name = QStringLiteral("in.dxf"))
    {
        const QString file = path(name);
        TestSupport::writeFile(file, drawing.bytes());
        return NativeDxfParser().parseNativeDxf(file);
    }

    // Wraps the free function mtext() for inlineKeepsTheSource, where a fetched flag of the same
    // name hides it. The fixed handle B0 is the one that test translates.
    QStringList mtextIn(double height, const QString &value) const
    {
        return mtext("B0", 0, 0, height, value);
    }

    // A failed parse is printed and still passed on, because the layout answers it with an
    // unsuccessful plan. The parser's own message is then in the log next to the failed check of
    // the test.
    CadContrastLayoutPlan layout(const Drawing &drawing, const QList<TranslationResult> &results,
                                 const TaskConfig &c = config())
    {
        const ParseResult parse = parseOf(drawing);
        if (!parse.success)
            qWarning() << parse.errorMessage;
        return CadContrastLayoutEngine::build(parse, results, c, {});
    }

    // What the plan gives beside its placements is what the writer would
    // look up and parse: each key's first location, the last new handle.
    static QString besideDiffers(const ParseResult &parse, const CadContrastLayoutPlan &plan)
    {
        // Both lists must run in parallel, one location for each placement, before the loop may
        // index them with the same i.
        if (plan.firstLocations.size() != size_t(plan.placements.size()))
            return QStringLiteral("%1 locations for %2 placements")
                .arg(plan.firstLocations.size())
                .arg(plan.placements.size());
        const DxfLocationIndex index(parse);
        quint64 last = 0;
        for (qsizetype i = 0; i < plan.placements.size(); ++i) {
            const CadContrastPlacement &placement = plan.placements.at(i);
            if (plan.firstLocations[size_t(i)] != index.first(placement.key))
                return QStringLiteral("placement %1 (%2): location %3").arg(i).arg(placement.key).arg(plan.firstLocations[size_t(i)]);
            // Inline and empty placements take no new handle, so they must not raise the expected
            // last one. A stack of several TEXT lines takes a run of handles, which is why
            // contrastLastHandle() is asked instead of reading the placement's first handle.
            if (placement.kind != CadContrastPlacementKind::None && placement.kind != CadContrastPlacementKind::Inline)
                last = std::max(last, contrastLastHandle(placement));
        }
        return last == plan.lastNewHandle ? QString() : QStringLiteral("last handle %1, not %2").arg(plan.lastNewHandle).arg(last);
    }

    // Relies on the private temporary folder set in initTestCase(): in the system's own folder,
    // copies of another process running at the same time would be found too.
    QStringList contrastTemporaries() const
    {
        return QDir(QDir::tempPath()).entryList({QStringLiteral("zvk-contrast-*")}, QDir::Files);
    }

    // Writes with the bilingual writer and checks the output with the
    // independent reader; returns its report.
    QJsonObject writeAndCheck(const QString &source, CadWriteMode mode, WriteResult *written,
                              QList<TranslationResult> *used = nullptr)
    {
        const ParseResult parse = NativeDxfParser().parse(source);
        if (!parse.success) {
            written->message = parse.errorMessage;
            return {};
        }
        const QList<TranslationResult> results = translateAll(parse);
        if (used)
            *used = results;
        // The output goes into the test's folder with the mode in its name, so the append and
        // prepend outputs of one source stand side by side and neither replaces the source.
        const QString output = path(QFileInfo(source).completeBaseName()
                                    + (mode == CadWriteMode::Prepend ? "_prepend.dxf" : "_append.dxf"));
        *written = NativeCadContrastWriter().writeAsWithConfig(source, results, output, parse, config(mode), {});
        if (!written->success)
            return {};
        const TestSupport::ProcessResult run = TestSupport::run(TestSupport::python(),
                                                                {scriptPath(), "check", source, output});
        // A failing script is not an error here: its output then gives an empty JSON object or one
        // with error counts, and verifyReport() turns both into a failure.
        if (run.exitCode != 0)
            qWarning() << run.err;
        return QJsonDocument::fromJson(run.out).object();
    }

    // Compares the script's report with the plan in both directions: nothing outside the plan may
    // have changed in the source, and each new text of the plan must be in the output with its own
    // text and layer.
    void verifyReport(const QString &name, const QJsonObject &report, const ParseResult &parse,
                      const CadContrastLayoutPlan &plan)
    {
        QVERIFY2(!report.isEmpty(), qPrintable(name));
        // The default of -1 makes a report that lacks the count fail, where toInt() alone would
        // read a missing entry as 0 errors.
        QCOMPARE(report.value("recoverErrors").toInt(-1), 0);
        QCOMPARE(report.value("auditErrors").toInt(-1), 0);
        QVERIFY2(report.value("errors").toArray().isEmpty(),
                 qPrintable(name + ": " + QJsonDocument(report.value("errors").toArray()).toJson()));
        // Only the placed texts' values, heights and styles, the header's
        // $HANDSEED and the STYLE table count may differ from the source.
        QSet<QString> placed;
        // Inline placements change the value of the source record itself, the others leave it
        // alone, so the two sets allow different group codes below.
        QSet<QString> inlined;
        for (const CadContrastPlacement &p : plan.placements) {
            // One record can hold several texts, whose keys carry a suffix after "~", as in
            // 1A~TX0001. The report names records, so the part before it, 1A, is what has to be
            // compared.
            placed.insert(p.key.section(QLatin1Char('~'), 0, 0));
            if (p.kind == Kind::Inline)
                inlined.insert(p.key.section(QLatin1Char('~'), 0, 0));
        }
        for (const QJsonValue &value : report.value("changed").toArray()) {
            const QString handle = value.toArray().at(0).toString();
            const int code = value.toArray().at(1).toInt();
            // Records without a handle (R11 and older) carry "#TYPE" labels
            // and cannot be told apart: any of them may be a placed text.
            const bool anonymous = handle.startsWith(QLatin1Char('#')) && handle != QLatin1String("#SECTION");
            // Codes under which a text's value can stand in different records. They may differ for
            // inlined texts alone: a changed group 1 on a record that got a separate new text
            // fails the test.
            const bool valueCode = code == 1 || code == 3 || code == 2 || code == 304;
            // Three cases are let through: group 5 in the header section for the handle seed,
            // group 70 for the table count, and group 40 or 7 of placed records. Group 70 is
            // accepted on records of whatever handle, so this check does not notice other changes
            // under that code.
            const bool allowed = (handle == QLatin1String("#SECTION") && code == 5) || code == 70
                || ((placed.contains(handle) || anonymous) && (code == 40 || code == 7))
                || ((inlined.contains(handle) || anonymous) && valueCode);
            QVERIFY2(allowed, qPrintable(QStringLiteral("%1: group %2 of %3 changed").arg(name).arg(code).arg(handle)));
        }
        const QJsonObject newTexts = report.value("newTexts").toObject();
        int newCount = 0;
        // A stack of TEXT lines counts once per line, since each line is a record of its own; an
        // MTEXT counts once however many paragraphs it has. Two placements, a stack of 2 and an
        // MTEXT, make 3.
        for (const CadContrastPlacement &p : plan.placements)
            newCount += p.kind == Kind::NewText ? p.textLines : p.kind == Kind::NewMText ? 1 : 0;
        // Without handles there is no key by which to look up a new text, so the count is all that
        // can be compared here and the rest of the check is left out.
        if (contrastRecordsWithoutHandles(parse)) {
            // New texts without handles: counted by the reader, checked by id
            // in the bilingual rendering test.
            QCOMPARE(report.value("handlelessNew").toInt(-1), newCount);
            return;
        }
        QCOMPARE(newTexts.size(), newCount);
        for (const CadContrastPlacement &p : plan.placements) {
            if (p.kind == Kind::Inline)
                continue;
            // The translation has to be split by the writer's own function, so that line i here is
            // the text of the record with handle i. A placement of one line is taken whole, even
            // when its text holds a break, as in an MTEXT.
            const QStringList lines = p.textLines > 1 ? contrastTextLines(p.translatedText) : QStringList{p.translatedText};
            for (qint32 i = 0; i < p.textLines; ++i) {
                const QString handle = contrastRecordHandle(p, i);
                QVERIFY2(newTexts.contains(handle), qPrintable(name + " " + handle));
                // Blanks are simplified on both sides, because the reader may return paragraph
                // breaks and runs of blanks in another form; a difference in the characters
                // themselves still fails.
                QCOMPARE(newTexts.value(handle).toObject().value("text").toString().simplified(),
                         lines.value(i).simplified());
                QCOMPARE(newTexts.value(handle).toObject().value("layer").toString(), p.layer);
            }
        }
    }

private Q_SLOTS:
    // Runs once before all slots. The variable has to be set before the first write, and the
    // comparison at the end proves that Qt really took the folder; otherwise the tests that look
    // for leftover copies would search in the wrong place and pass.
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        m_tmp = TestSupport::makeTempDir();
        // A private temporary folder, so leftover temporary copies can be seen.
        qputenv("TMPDIR", m_tmp->path().toUtf8());
        QCOMPARE(QDir::tempPath(), QDir(m_tmp->path()).absolutePath());
    }
    // Qt calls this before each row of a data-driven test as well as before each plain slot.
    // Replacing the pointer deletes the folder of the row before.
    void init() { m_dir = TestSupport::makeTempDir(); }

    // ---- records, encodings and shared heights ----

    void versionTests_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("utf8");
        QTest::addColumn<bool>("markers");
        QTest::newRow("AC1021") << "AC1021" << true << true;
        QTest::newRow("ac1032 ") << "ac1032 " << true << true;
        QTest::newRow("AC1018") << "AC1018" << false << true;
        QTest::newRow("AC1015") << "AC1015" << false << true;
        QTest::newRow("AC1009") << "AC1009" << false << false;
        QTest::newRow("unknown") << "unknown" << false << false;
        QTest::newRow("AC99999999999") << "AC99999999999" << false << false;
    }
    void versionTests()
    {
        QFETCH(QString, version);
        QFETCH(bool, utf8);
        QFETCH(bool, markers);
        QCOMPARE(dxfVersionUsesUtf8(version), utf8);
        QCOMPARE(dxfVersionHasSubclassMarkers(version), markers);
    }

    void textEncoding()
    {
        // U+1F600 minus 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten,
        // 0x200, give DE00.
        QCOMPARE(encodeDxfText(QString::fromUcs4(U"\U0001F600"), false), QByteArray("\\U+D83D\\U+DE00"));
        // A tab is legal inside a value and stays, but a raw line feed would end the value's line
        // and shift all following pairs, so it has to leave as an escape.
        QCOMPARE(encodeDxfText(QStringLiteral("é\tx\n"), false), QByteArray("\\U+00E9\tx\\U+000A"));
        QCOMPARE(encodeDxfText(QStringLiteral("é"), true), QStringLiteral("é").toUtf8());
        // CR followed by LF is one break, not two, and each of the three line end styles gives a
        // single paragraph code.
        QCOMPARE(mtextParagraphBreaks(QStringLiteral("a\r\nb\rc\nd")), QStringLiteral("a\\Pb\\Pc\\Pd"));
    }

    void mtextRecord()
    {
        // The smallest placement the record builder can work with here; what is not set, such as
        // alignment and extrusion, keeps the defaults of the structure.
        CadContrastPlacement p;
        p.kind = Kind::NewMText;
        p.handle = QStringLiteral("2F1");
        p.ownerHandle = QStringLiteral("1F");
        p.layer = QStringLiteral("0");
        p.style = QStringLiteral("STANDARD");
        // A value line takes at most 220 characters, so 499 make chunks of 220, 220 and 59. All
        // but the last go out under group 3 and the last under group 1, which tells a reader that
        // the text is complete.
        p.translatedText = QString(499, QLatin1Char('a'));
        p.translationHeight = 2.5;
        // The first flag asks for UTF-8 and the second for subclass markers. The second call below
        // turns both off and takes CRLF line ends.
        const QList<QByteArray> l = lines(buildContrastEntityRecord(p, true, true, "\n"));
        QList<int> codes;
        for (qsizetype i = 0; i + 1 < l.size(); i += 2)
            codes << l.at(i).toInt();
        // The order is part of the contract: the markers in group 100 come before the groups of
        // their class, the chunks in group 3 before group 1.
        QCOMPARE(codes, (QList<int>{0, 5, 330, 100, 8, 100, 10, 20, 30, 40, 41, 3, 3, 1, 7, 50, 71, 73, 44}));
        QCOMPARE(l.at(23).size(), 220);
        QCOMPARE(l.at(25).size(), 220);
        QCOMPARE(l.at(27).size(), 59);
        QCOMPARE(l.at(35), QByteArray("2"));
        QCOMPARE(l.at(37), QByteArray("0.78"));

        p.translatedText = QStringLiteral("one\r\ntwo");
        const QByteArray record = buildContrastEntityRecord(p, false, false, "\r\n");
        QVERIFY(record.contains("\r\n1\r\none\\Ptwo\r\n"));
        // Without markers there must be no group 100 at all, which is what drawings older than
        // AC1015 need.
        QVERIFY(!record.contains("\r\n100\r\n"));
    }

    void textRecord_data()
    {
        QTest::addColumn<int>("h");
        QTest::addColumn<int>("v");
        QTest::addColumn<bool>("aligned");
        // Alignments 3 and 5 stretch a text between two points, and a placement has one point.
        // They are therefore written like a left aligned text, without group 72 and without a
        // second point.
        QTest::newRow("left") << 0 << 0 << false;
        QTest::newRow("center") << 1 << 0 << true;
        QTest::newRow("top") << 0 << 3 << true;
        QTest::newRow("aligned") << 3 << 0 << false;
        QTest::newRow("fit") << 5 << 0 << false;
    }
    void textRecord()
    {
        QFETCH(int, h);
        QFETCH(int, v);
        QFETCH(bool, aligned);
        CadContrastPlacement p;
        p.kind = Kind::NewText;
        p.handle = QStringLiteral("A");
        p.layer = QStringLiteral("0");
        p.style = QStringLiteral("STANDARD");
        // A TEXT holds one line, so both the paragraph code and the line feed have to come out as
        // a blank.
        p.translatedText = QStringLiteral("a\\Pb\nc");
        p.horizontalAlignment = h;
        p.verticalAlignment = v;
        p.x = 1.5;
        p.y = 2;
        p.hasExtrusion = true;
        p.extrusionZ = -1;
        const QByteArray record = buildContrastEntityRecord(p, true, true, "\n");
        QVERIFY(record.contains("\n1\na b c\n"));
        QCOMPARE(record.contains("\n72\n"), aligned);
        // An aligned text takes its position from group 11, and a reader ignores group 10 then.
        // The same point must therefore stand in both, or the text would be drawn elsewhere.
        QCOMPARE(record.contains("\n11\n1.5\n21\n2\n31\n0.0\n"), aligned);
        QCOMPARE(record.contains("\n73\n"), aligned);
        // The extrusion is the last part of the record. With 0, 0 and -1 the text lies in a plane
        // seen from behind, so losing it would mirror the text.
        QVERIFY(record.endsWith("210\n0\n220\n0\n230\n-1\n"));
    }

    // A new record's table names go out in the drawing's own code page.
    void namesInLegacyCodePage()
    {
        CadContrastPlacement p;
        p.kind = Kind::NewText;
        p.handle = QStringLiteral("A");
        p.layer = QStringLiteral("Слой");
        p.style = QStringLiteral("Стиль");
        p.layoutName = QStringLiteral("Лист");
        p.translatedText = QStringLiteral("译文");
        QTextCodec *cp1251 = DxfTextCodecs::codecForName(QStringLiteral("Windows-1251"));
        // The codec may be absent in a Qt build, and it is dereferenced in the next lines.
        QVERIFY(cp1251);
        const QByteArray record = buildContrastEntityRecord(p, false, true, "\n", cp1251);
        // Names must match the entries of the drawing's tables byte by byte, otherwise a reader
        // would take them for another layer or style. The text itself needs no match and goes out
        // in escapes.
        QVERIFY(record.contains(QByteArray("\n8\n" + cp1251->fromUnicode(p.layer) + "\n")));
        QVERIFY(record.contains(QByteArray("\n7\n" + cp1251->fromUnicode(p.style) + "\n")));
        QVERIFY(record.contains(QByteArray("\n410\n" + cp1251->fromUnicode(p.layoutName) + "\n")));
        QVERIFY(record.contains("\n1\n\\U+8BD1\\U+6587\n"));
        // A name the page cannot hold is escaped, never replaced by "?".
        p.layer = QStringLiteral("层");
        QVERIFY(buildContrastEntityRecord(p, false, true, "\n", cp1251).contains("\n8\n\\U+5C42\n"));
        // UTF-8 drawings keep UTF-8 names whatever codec is passed.
        p.layer = QStringLiteral("Слой");
        QVERIFY(buildContrastEntityRecord(p, true, true, "\n", cp1251).contains(QByteArray("\n8\n" + p.layer.toUtf8() + "\n")));
    }

    void sharedHeights()
    {
        QList<CadContrastEdit> edits;
        // The index writes into the list it was given, so the list has to outlive it. Requests
        // with the same position in the file are merged into one edit.
        SharedTextHeightIndex index(edits);
        // Four requests for the height at offset 100: 1.5 starts the edit, 1.35 lowers it and
        // warns, another 1.35 agrees, and 1.4 is larger and changes nothing. The smallest height
        // wins, as it is the one that fits all texts sharing the value.
        index.requestHeight(DxfValueSlot{40, 100, 3}, QStringLiteral("A:height"), 1.5);
        index.requestHeight(DxfValueSlot{40, 100, 3}, QStringLiteral("B:height"), 1.35);
        index.requestHeight(DxfValueSlot{40, 100, 3}, QStringLiteral("C:height"), 1.35);
        index.requestHeight(DxfValueSlot{40, 100, 3}, QStringLiteral("D:height"), 1.4);
        QCOMPARE(edits.size(), 1);
        QCOMPARE(edits.at(0).bytes, QByteArray("1.35"));
        QVERIFY(edits.at(0).active);
        QCOMPARE(index.warnings().size(), 1);
        QVERIFY(index.warnings().at(0).startsWith("Shared DXF text requested different height scales near B:height"));

        index.requestHeight(DxfValueSlot{40, 200, 3}, QStringLiteral("E:height"), 2);
        // The same offset with another length means that the two requests do not agree on which
        // bytes to replace. The edit is switched off with its first value kept, and a later
        // smaller height, 1 here, no longer changes it.
        index.requestHeight(DxfValueSlot{40, 200, 4}, QStringLiteral("F:height"), 2);
        index.requestHeight(DxfValueSlot{40, 200, 3}, QStringLiteral("G:height"), 1);
        QCOMPARE(edits.size(), 2);
        QVERIFY(!edits.at(1).active);
        QCOMPARE(edits.at(1).bytes, QByteArray("2"));
        QCOMPARE(index.warnings().size(), 2);
        QVERIFY(index.warnings().at(1).contains("inconsistent near F:height"));

        // Many slots and no reserve: each keeps its own edit, and a repeat
        // far from its first request finds it. The digits of a height are
        // those of its own value: -0 is not 0.
        QList<CadContrastEdit> many;
        // Built without an expected size, so the table behind it has to grow several times while
        // it holds entries that must be found again.
        SharedTextHeightIndex grown(many);
        for (int i = 0; i < 5000; ++i)
            grown.requestHeight(DxfValueSlot{40, 1000 + 37 * i, 3}, QStringLiteral("first"), i % 2 ? 2.5 : 1.25);
        // Eleven slots are asked for again, from 0 to 4990 in steps of 499. Since 0.5 is below
        // both first heights it wins, and the number of edits must stay as it was.
        for (int i = 0; i < 5000; i += 499)
            grown.requestHeight(DxfValueSlot{40, 1000 + 37 * i, 3}, QStringLiteral("again"), 0.5);
        // These offsets lie beyond the last one of the loop, 1000 + 37 * 4999 = 185963, so they
        // open slots of their own and bring the count to 5002.
        grown.requestHeight(DxfValueSlot{40, 900000, 3}, QStringLiteral("zero"), 0.0);
        grown.requestHeight(DxfValueSlot{40, 900100, 3}, QStringLiteral("negative zero"), -0.0);
        QCOMPARE(many.size(), 5002);
        for (int i = 0; i < 5000; ++i) {
            const CadContrastEdit &edit = many.at(i);
            QCOMPARE(edit.offset, qint64(1000 + 37 * i));
            // The order of the edits is that of the first requests, whatever the table does
            // inside, so edit i belongs to slot i.
            QCOMPARE(edit.bytes, QByteArray(i % 499 == 0 ? "0.5" : i % 2 ? "2.5" : "1.25"));
        }
        QCOMPARE(many.at(5000).bytes, DxfWriteSupport::formatDxfReal(0.0));
        QCOMPARE(many.at(5001).bytes, DxfWriteSupport::formatDxfReal(-0.0));
    }

    // A slot warns once, however often it is asked again and however much
    // the table grew in between.
    void sharedHeightsWarnOncePerSlot()
    {
        QList<CadContrastEdit> edits;
        SharedTextHeightIndex index(edits);
        // One slot gets a height conflict and the other a length conflict, the two reasons for a
        // warning, before the table has grown.
        index.requestHeight(DxfValueSlot{40, 64, 3}, QStringLiteral("A"), 2.0);
        index.requestHeight(DxfValueSlot{40, 64, 3}, QStringLiteral("B"), 1.0);
        index.requestHeight(DxfValueSlot{40, 96, 3}, QStringLiteral("C"), 2.0);
        index.requestHeight(DxfValueSlot{40, 96, 4}, QStringLiteral("D"), 2.0);
        for (int i = 0; i < 3000; ++i)
            index.requestHeight(DxfValueSlot{40, 1000 + 16 * i, 3}, QStringLiteral("grow"), 1.5);
        // Both conflicts come back after 3000 further slots. The height still falls to 0.5, but no
        // third warning may appear: growing must carry over the mark that a slot has already
        // warned.
        index.requestHeight(DxfValueSlot{40, 64, 3}, QStringLiteral("E"), 0.5);
        index.requestHeight(DxfValueSlot{40, 96, 5}, QStringLiteral("F"), 2.0);
        QCOMPARE(index.warnings().size(), 2);
        QVERIFY(index.warnings().at(0).contains("near B"));
        QVERIFY(index.warnings().at(1).contains("inconsistent near D"));
        QCOMPARE(edits.at(0).bytes, QByteArray("0.5"));
        QVERIFY(!edits.at(1).active);
        // Two slots from the start and 3000 from the loop; the repeated requests add none.
        QCOMPARE(edits.size(), 3002);
    }

    // The open-addressed table of handles and offsets: a repeated key finds
    // its entry (sized once or grown on the way), keys that share their low
    // or high bits stay apart, and an absent key has no entry.
    void keyTable_data()
    {
        QTest::addColumn<bool>("sized");
        QTest::newRow("sized once") << true;
        QTest::newRow("grown") << false;
    }

    void keyTable()
    {
        QFETCH(bool, sized);
        // The entry type for the table: a counter that says by used() whether it is taken. The
        // loop below adds a hit right after it takes an entry, so no entry taken stays at 0 hits.
        struct Count
        {
            int hits = 0;
            bool used() const { return hits > 0; }
        };
        // Zero and the value with all bits set are ordinary keys here, so the table cannot use
        // either as its sign for an empty place. The last two lie next to each other but far above
        // the counted handles.
        QList<quint64> keys{0, 1, ~quint64(0), quint64(1) << 63, quint64(1) << 44, (quint64(1) << 44) + 1};
        for (quint64 i = 0; i < 4000; ++i) {
            // The groups do not overlap except at one point: i << 20 is 0 for i = 0, a key that is
            // already in the list. Of 16006 keys 16005 are different.
            keys << 0x100 + i;                 // handles counting up
            keys << (i << 20);                 // equal low bits
            keys << (i << 52) + 7;             // equal but for the top bits
            keys << 0xFFFFFFFF00000000ull + i; // 16 hex digits
        }
        DxfKeyTable<Count> table(sized ? size_t(keys.size()) : 0);
        QSet<quint64> distinct;
        for (int round = 0; round < 2; ++round) {
            for (const quint64 key : std::as_const(keys)) {
                // The reference from slot() is used before the next call, because a table that
                // grows may move its entries.
                bool added = false;
                Count &count = table.slot(key, &added);
                QCOMPARE(added, !distinct.contains(key));
                distinct.insert(key);
                ++count.hits;
            }
        }
        QCOMPARE(table.size(), size_t(distinct.size()));
        QHash<quint64, int> expected;
        // Two rounds give 2 hits for each time a key stands in the list. Key 0 stands there twice
        // and must therefore end with 4.
        for (const quint64 key : std::as_const(keys))
            expected[key] += 2;
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            const Count *count = table.find(it.key());
            QVERIFY(count);
            QCOMPARE(count->hits, it.value());
        }
        // Keys just outside the groups: 4000 is one past the last i, and 1 << 62 equals 1024 << 52
        // without the 7 that the group adds.
        for (const quint64 absent : {quint64(2), quint64(0x100 + 4000), quint64(4000) << 20, quint64(1) << 62})
            QVERIFY(!table.find(absent));
    }

    // ---- layout ----

    // Every chunk runs once; the caller's chunks (thread 0) on the calling
    // thread, each followed there by after(); one thread runs them in order.
    void chunkRuns_data()
    {
        QTest::addColumn<int>("chunks");
        QTest::addColumn<int>("threads");
        QTest::newRow("no chunk") << 0 << 4;
        QTest::newRow("one chunk") << 1 << 4;
        QTest::newRow("one thread") << 7 << 1;
        QTest::newRow("many chunks") << 1000 << 4;
        QTest::newRow("more threads than chunks") << 3 << 8;
    }

    void chunkRuns()
    {
        QFETCH(int, chunks);
        QFETCH(int, threads);
        QThread *const caller = QThread::currentThread();
        // The counters start at 0 by explicit assignment, as a default-built atomic need not hold
        // a value before C++20. At least one is allocated so that the row without chunks has a
        // valid array.
        std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[size_t(std::max(chunks, 1))]);
        for (int c = 0; c < chunks; ++c)
            runs[size_t(c)] = 0;
        std::atomic<bool> wrongThread{false};
        std::vector<qsizetype> callerOrder; // written by the caller's chunks only
        // Thread number 0 stands for the calling thread and the others for helpers, and both
        // directions are checked: work marked 0 must run on the caller, and other work must not.
        // The callback can run at once, so all it refers to is set up before.
        DxfChunkRun run(chunks, threads, [&](int thread, qsizetype chunk) {
            if (thread < 0 || thread >= threads || (thread == 0) != (QThread::currentThread() == caller))
                wrongThread = true;
            // This vector has no lock. That holds because thread 0 alone writes to it and the
            // checks read it after join().
            if (thread == 0)
                callerOrder.push_back(chunk);
            ++runs[size_t(chunk)];
            return true;
        });
        qsizetype afterCalls = 0;
        qsizetype lastPrefix = 0;
        bool prefixWent = false;
        // The callback given to join() runs after each chunk of the caller. It may read the
        // finished prefix while helpers still work, so the prefix can grow in between but must not
        // go back or pass the number of chunks.
        QVERIFY(run.join([&] {
            wrongThread = wrongThread || QThread::currentThread() != caller;
            ++afterCalls;
            const qsizetype prefix = run.donePrefix();
            prefixWent = prefixWent || prefix < lastPrefix || prefix > chunks;
            lastPrefix = prefix;
            return true;
        }));
        QVERIFY(!wrongThread);
        QVERIFY(!prefixWent);
        // After a full run the prefix covers all chunks; this and the single run of each chunk
        // show that none was left out or done twice.
        QCOMPARE(run.donePrefix(), qsizetype(chunks));
        for (int c = 0; c < chunks; ++c)
            QCOMPARE(runs[size_t(c)].load(), 1);
        QCOMPARE(afterCalls, qsizetype(callerOrder.size()));
        // The caller may skip chunks that helpers took, but those it gets come in rising order.
        // With one thread it gets them all.
        QVERIFY(std::is_sorted(callerOrder.begin(), callerOrder.end()));
        if (threads == 1)
            QCOMPARE(qsizetype(callerOrder.size()), qsizetype(chunks));
        QCOMPARE(runDxfChunks(chunks, threads, [](int, qsizetype) { return true; }), true);
    }

    // A chunk that answers false, stop() and an after() that answers false
    // each end the run: no chunk starts after it.
    void chunkRunStops()
    {
        for (const int threads : {1, 4}) {
            // The first chunk stops the run while every other thread holds
            // one chunk: at most one chunk per thread runs.
            std::atomic<DxfChunkRun *> self{nullptr};
            std::atomic<bool> stopped{false};
            std::atomic<int> ran{0};
            DxfChunkRun run(1000, threads, [&](int, qsizetype chunk) {
                ++ran;
                if (chunk == 0) {
                    // A helper can start chunk 0 before the constructor has returned and self is
                    // set, so it waits for the pointer. With one thread the chunk runs inside
                    // join(), when the pointer is already there.
                    while (!self.load())
                        QThread::yieldCurrentThread();
                    self.load()->stop();
                    stopped = true;
                    return false;
                }
                // Without this wait a quick helper could finish its chunk and take further ones
                // before the stop, and the number of chunks run would say nothing.
                while (!stopped.load())
                    QThread::yieldCurrentThread();
                return true;
            });
            self = &run;
            QVERIFY(!run.join());
            QVERIFY(run.stopped());
            QVERIFY2(ran.load() >= 1 && ran.load() <= threads, qPrintable(QString::number(ran.load())));
            QVERIFY(run.donePrefix() < 1000);
        }
        int ran = 0;
        // Chunks 0 to 8 answer true and chunk 9 false, so ten have run when the run ends; the
        // comma expression counts the call before it answers.
        QVERIFY(!runDxfChunks(50, 1, [&](int, qsizetype chunk) { return ++ran, chunk < 9; }));
        QCOMPARE(ran, 10);
        ran = 0;
        DxfChunkRun cancelled(50, 1, [&](int, qsizetype) { return ++ran, true; });
        int afterCalls = 0;
        // The third call answers false after the third chunk. That chunk itself was finished, so
        // it belongs to the prefix.
        QVERIFY(!cancelled.join([&] { return ++afterCalls < 3; }));
        QCOMPARE(ran, 3);
        QCOMPARE(cancelled.donePrefix(), qsizetype(3));
    }

    // A thrown exception stops the run like a false answer; join() re-throws
    // the first one, once; a run destroyed without join() drops it (no
    // exception may leave the destructor, which would end the process).
    void chunkRunThrows_data()
    {
        QTest::addColumn<int>("thrower"); // the thread whose chunks throw; -1: every thread
        QTest::addColumn<bool>("joined");
        QTest::newRow("helper, joined") << 1 << true;
        QTest::newRow("helper, destroyed unjoined") << 1 << false;
        QTest::newRow("caller") << 0 << true;
        QTest::newRow("every thread, joined") << -1 << true;
        QTest::newRow("every helper, destroyed unjoined") << -1 << false;
    }
    void chunkRunThrows()
    {
        QFETCH(int, thrower);
        QFETCH(bool, joined);
        constexpr int threads = 4;
        constexpr qsizetype chunks = 1000;
        // As in chunkRunStops(), the shared values stand before the run and therefore outlive its
        // threads.
        std::atomic<DxfChunkRun *> self{nullptr};
        std::atomic<int> ran{0};
        std::atomic<int> threw{0};
        // Held by a pointer so that the test can destroy the run at a chosen moment and look at
        // the counters afterwards.
        auto run = std::make_unique<DxfChunkRun>(chunks, threads, [&](int thread, qsizetype chunk) {
            ++ran;
            if (thrower < 0 || thread == thrower) {
                ++threw;
                throw std::runtime_error("chunk " + std::to_string(chunk));
            }
            // The others hold their chunk until the throw has stopped the
            // run: no thread may start another one after it.
            while (!self.load() || !self.load()->stopped())
                QThread::yieldCurrentThread();
            return true;
        });
        self = run.get();
        // The caller works inside join(). Without join() the three helpers do all there is to do,
        // which is why the limit at the end is one lower.
        if (joined) {
            int caught = 0;
            try {
                run->join();
            } catch (const std::runtime_error &error) {
                ++caught;
                QVERIFY(QByteArray(error.what()).startsWith("chunk "));
            }
            QCOMPARE(caught, 1);
            // The exception was handed over by the first call, so a second call reports the
            // stopped run by false and does not throw again.
            QVERIFY(!run->join());
        } else {
            // Nothing waits for the helpers here, so the test has to give them time to throw.
            // Destroying the run earlier could end it before that.
            QTRY_VERIFY_WITH_TIMEOUT(run->stopped(), 60000);
        }
        QVERIFY(run->stopped());
        QVERIFY(threw.load() >= 1);
        // Destroying the run ends its threads, so the count read after it is final.
        run.reset();
        QVERIFY2(ran.load() <= (joined ? threads : threads - 1), qPrintable(QString::number(ran.load())));
    }

    // Modes are numbers here: 0 is replace, 1 append and 2 prepend. The last two rows break
    // several rules at once to fix the order of the checks: a failed parse comes before the
    // replace mode, and that before the source language.
    void layoutRefusals_data()
    {
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("message");
        const QString autoMessage = QStringLiteral("对照翻译必须明确选择源语言，不能使用自动识别。");
        QTest::newRow("AUTO") << true << 1 << "AUTO" << autoMessage;
        QTest::newRow(" auto ") << true << 2 << " auto " << autoMessage;
        QTest::newRow("blank") << true << 1 << "   " << autoMessage;
        // An undetermined language, named as such, passes, because the refusal is for automatic
        // detection and for a blank.
        QTest::newRow("und") << true << 1 << "und" << QString();
        QTest::newRow("replace first") << true << 0 << "auto"
                                       << "Contrast layout engine cannot build a replace-mode plan.";
        QTest::newRow("parse first") << false << 0 << "auto" << "broken drawing";
    }
    void layoutRefusals()
    {
        QFETCH(bool, parsed);
        QFETCH(int, mode);
        QFETCH(QString, language);
        QFETCH(QString, message);
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "Valve");
        ParseResult parse = parseOf(d);
        if (!parsed) {
            // The parse itself was fine; it is marked as failed afterwards to see that its message
            // is handed on unchanged.
            parse.success = false;
            parse.errorMessage = QStringLiteral("broken drawing");
        }
        TaskConfig c = config(CadWriteMode(mode));
        c.sourceLang = language;
        int calls = 0;
        const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(
            parse, {ok("A1", "阀门")}, c, [&](qint64, qint64) { return ++calls > 0; });
        QCOMPARE(plan.success, message.isEmpty());
        QCOMPARE(plan.errorMessage, message);
        QCOMPARE(plan.placements.size(), message.isEmpty() ? 1 : 0);
        // Pins the version string of the layout, so a change to it has to be made here as well.
        QCOMPARE(CadContrastLayoutEngine::semanticVersion(), QStringLiteral("cad-contrast-layout-v11"));
    }

    // A text without codes comes back with its blanks simplified, whether
    // it was simple already (and is shared) or not.
    void plainTextsSimplified_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("simple") << QStringLiteral("Gate valve 2");
        QTest::newRow("simple Chinese") << QStringLiteral("闸阀 二");
        QTest::newRow("one character") << QStringLiteral("x");
        QTest::newRow("blank only") << QStringLiteral(" ");
        QTest::newRow("leading blank") << QStringLiteral(" Gate");
        QTest::newRow("trailing blank") << QStringLiteral("Gate ");
        QTest::newRow("two spaces") << QStringLiteral("Gate  valve");
        QTest::newRow("tab") << QStringLiteral("Gate\tvalve");
        QTest::newRow("line break") << QStringLiteral("Gate\nvalve");
        QTest::newRow("no-break space") << QStringLiteral("Gate\u00a0valve");
        QTest::newRow("ideographic space") << QStringLiteral("闸阀\u3000二");
        QTest::newRow("next line") << QStringLiteral("a\u0085b");
    }

    void plainTextsSimplified()
    {
        QFETCH(QString, text);
        QCOMPARE(CadContrastLayoutEngine::stripMTextCodes(text), text.simplified());
    }

    // MTEXT codes that never reach a ";" stay text; a million of them is
    // one linear scan, not one rescan of the rest per code.
    void openCodesScanLinearly()
    {
        // \H2; and \L go, as do the braces and the sign %%c. The second \H finds no semicolon
        // before the end and stays as text, like the last \Q, which leaves a\Hbcd\Q.
        QCOMPARE(CadContrastLayoutEngine::stripMTextCodes(QStringLiteral("\\H2;a\\Hb{c}\\L%%cd\\Q")),
                 QStringLiteral("a\\Hbcd\\Q"));
        // A code runs to the next semicolon whatever stands between: \H\W2; is one code. The
        // semicolon after x belongs to no code and stays.
        QCOMPARE(CadContrastLayoutEngine::stripMTextCodes(QStringLiteral("\\H\\W2;x;\\f")), QStringLiteral("x;\\f"));
        // Two million characters without a semicolon: a search for the end that starts anew at
        // each code would read about 10^12 characters.
        const QString open = QStringLiteral("\\H").repeated(1000000);
        QCOMPARE(CadContrastLayoutEngine::stripMTextCodes(open + QStringLiteral("Valve")), open + QStringLiteral("Valve"));
        QCOMPARE(MTextPlainTextProjection::visibleText(open + QStringLiteral("x")), open + QStringLiteral("x"));
        QCOMPARE(MTextPlainTextProjection::visibleText(QStringLiteral("a\\H\\Hb;c\\Q")), QStringLiteral("ac\\Q"));

        Drawing d;
        d.entities << mtext("A1", 0, 0, 2.5, open + QStringLiteral("Valve"));
        const CadContrastLayoutPlan plan = layout(d, {ok("A1", "阀门")});
        QVERIFY2(plan.success, qPrintable(plan.errorMessage));
        QCOMPARE(plan.placements.size(), 1);
        // layout() left the drawing in in.dxf. The same text goes through the writer as well,
        // whose reading back of the output has to cope with it too.
        const ParseResult parse = NativeDxfParser().parse(path("in.dxf"));
        const WriteResult written = NativeCadContrastWriter().writeAsWithConfig(
            path("in.dxf"), {ok("A1", "阀门")}, path("out.dxf"), parse, config(), {});
        QVERIFY2(written.success, qPrintable(written.message));
        QCOMPARE(written.textsWritten, 1);
    }

    // Comparison keys of plain Latin and CJK texts are built without the
    // normalisation passes: they must equal what NFKC, case folding and the
    // letter filter give, and variants must still meet.
    void comparisonKeys_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("variant");
        QTest::addColumn<bool>("same");
        // The literals are UTF-16, so a row can name exact code points, such as a letter followed
        // by its combining accent.
        const auto u = [](const char16_t *text) { return QString::fromUtf16(text); };
        QTest::newRow("case") << u(u"Gate VALVE 2") << u(u"gate valve 2") << true;
        QTest::newRow("spacing") << u(u"  阀 门\t1 ") << u(u"阀门1") << true;
        QTest::newRow("punctuation") << u(u"A-A, (B)") << u(u"aab") << true;
        QTest::newRow("full width") << u(u"\uFF21\uFF42\uFF43 阀门") << u(u"Abc阀门") << true;
        QTest::newRow("full-width comma") << u(u"阀门\uFF0C泵") << u(u"阀门泵") << true;
        QTest::newRow("nfd") << u(u"Re\u0301sume\u0301") << u(u"R\u00E9sum\u00E9") << true;
        QTest::newRow("ligature") << u(u"\uFB01lter") << u(u"filter") << true;
        // STRASSE folds to strasse, while ß stays one letter, so the keys differ. A full folding
        // to ss would make them equal and change which texts count as unchanged.
        QTest::newRow("sharp s, simple folding") << u(u"STRASSE") << u(u"stra\u00DFe") << false;
        QTest::newRow("compat ideograph") << u(u"\uF900") << u(u"\u8C48") << true;
        QTest::newRow("ext A and B") << u(u"\u3400\U00020000") << u(u"\u3400\U00020000") << true;
        QTest::newRow("hangul jamo") << u(u"\u1100\u1161") << u(u"\uAC00") << true;
        QTest::newRow("codes") << u(u"{\\H2;Valve}\\PBody") << u(u"valve body") << true;
        QTest::newRow("different") << u(u"阀门") << u(u"闸门") << false;
        QTest::newRow("digits differ") << u(u"Pump 1") << u(u"Pump 2") << false;
        // A text of signs and blanks alone has an empty key, the same as an empty text.
        QTest::newRow("empty") << QString() << u(u" - ") << true;
    }
    void comparisonKeys()
    {
        QFETCH(QString, text);
        QFETCH(QString, variant);
        QFETCH(bool, same);
        // The plain way to build a key, kept here as the measure for the faster one: strip the
        // codes, normalise to NFKC, fold the case and keep letters and digits.
        const auto reference = [](const QString &value) {
            const QString folded = CadContrastLayoutEngine::stripMTextCodes(value)
                                       .normalized(QString::NormalizationForm_KC)
                                       .toCaseFolded();
            QString out;
            for (qsizetype i = 0; i < folded.size(); ++i) {
                const QChar c = folded.at(i);
                // A character beyond U+FFFF has to be judged as a whole, since a lone surrogate is
                // no letter; without this branch ideographs of extension B would vanish from the
                // key.
                if (c.isHighSurrogate() && i + 1 < folded.size() && folded.at(i + 1).isLowSurrogate()) {
                    if (QChar::isLetterOrNumber(QChar::surrogateToUcs4(c, folded.at(i + 1))))
                        out += folded.mid(i, 2);
                    ++i;
                } else if (c.isLetterOrNumber()) {
                    out += c;
                }
            }
            return out;
        };
        const QString key = CadContrastLayoutEngine::contrastComparisonKey(text);
        QCOMPARE(key, reference(text));
        QCOMPARE(CadContrastLayoutEngine::contrastComparisonKey(variant), reference(variant));
        // The keys are compared with the reference first, so a failure here means that the
        // expected answer of the row is at odds with the rules, not the quick path.
        QCOMPARE(key == CadContrastLayoutEngine::contrastComparisonKey(variant), same);
    }

    // The check parses the touched records as the edits will leave them
    // while the copy runs; an output that does not hold exactly those bytes
    // is read itself, and its own text decides.
    void readBackFollowsTheOutput_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<bool>("holds");
        QTest::newRow("as planned") << QByteArray("Pump") << true;
        QTest::newRow("other bytes") << QByteArray("Pomp") << false;
    }
    void readBackFollowsTheOutput()
    {
        QFETCH(QByteArray, written);
        QFETCH(bool, holds);
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "Valve") << text("A2", 0, 50, 2.5, "Gate");
        const ParseResult parse = parseOf(d);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        // The slot gives the place of the value in the source file. "Valve" has five bytes and the
        // planned "Pump" four, so all that follows moves by one byte in the output.
        const DxfValueSlot slot = parse.textLocations.at(0).valueSlots.first();
        const DxfByteEdits edits = {DxfByteEdit{slot.offset, slot.length, QByteArray("Pump")}};
        CadContrastReadBackPlan plan;
        // Asks for the check of A1 alone; A2 is not touched by the edit and must not add a second
        // span.
        QVERIFY(planContrastReadBack(parse, edits, {QStringLiteral("A1")},
                                     {CadContrastExpectedText{QStringLiteral("A1"), QStringLiteral("Pump")}}, "\n",
                                     &plan));
        QCOMPARE(plan.spans.size(), size_t(1));
        // Made from the source and the edits before the output exists, so it shows the record as
        // it should become.
        CadContrastExpectedReadBack expected(parse, edits, plan);

        QByteArray output = d.bytes();
        // Both variants have four bytes, so the output has the planned size and layout and can
        // differ from the plan in its content alone.
        output.replace(slot.offset, slot.length, written);
        TestSupport::writeFile(path("out.dxf"), output);
        QFile file(path("out.dxf"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        CadContrastVerdicts verdicts;
        // Reading succeeds in both rows. A wrong text is not an error of the call but a verdict,
        // which the last line looks at.
        QVERIFY(readBackContrastVerdicts(file, plan, &expected, &verdicts));
        QCOMPARE(verdicts.size(), size_t(1));
        QCOMPARE(verdicts.front() == CadContrastVerdict::Holds, holds);
    }

    // A read id finds its checked text exactly when its key is the checked
    // key: handles by value, other ids by name.
    void expectedIndexKeys_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("read");
        QTest::addColumn<bool>("found");
        QTest::newRow("handle") << "1A" << "1A" << true;
        QTest::newRow("lower case") << "1A" << "1a" << true;
        QTest::newRow("blanks") << "1A" << " 1a\t" << true;
        QTest::newRow("other handle") << "1A" << "1B" << false;
        QTest::newRow("zero") << "0" << "0" << true;
        QTest::newRow("leading zero read") << "1A" << "01A" << false;
        QTest::newRow("leading zero kept") << "01A" << "01a" << true;
        QTest::newRow("leading zero only") << "01A" << "1A" << false;
        QTest::newRow("16 digits") << "FFFFFFFFFFFFFFFF" << "ffffffffffffffff" << true;
        QTest::newRow("17 digits") << "10000000000000000" << "10000000000000000" << true;
        QTest::newRow("17 digits, not 16") << "10000000000000000" << "1000000000000000" << false;
        QTest::newRow("sub-text") << "1A~TX0001" << "1a~tx0001" << true;
        QTest::newRow("sub-text of another") << "1A~TX0001" << "1A~TX0002" << false;
        QTest::newRow("not hex") << "PUMP" << "pump" << true;
    }
    void expectedIndexKeys()
    {
        QFETCH(QString, key);
        QFETCH(QString, read);
        QFETCH(bool, found);
        QCOMPARE(DxfLocationIndex::keyOf(read) == key, found);
        CadContrastExpectedIndex index;
        // Two entries of their own, one a handle and one a name, show at the end that the key of
        // the row has disturbed neither of them.
        QCOMPARE(index.insert(QStringLiteral("7"), 0), 0);
        QCOMPARE(index.insert(QStringLiteral("X7"), 1), 1);
        QCOMPARE(index.insert(key, 2), 2);
        QCOMPARE(index.insert(key, 3), 2); // known: its first index stays
        QCOMPARE(index.value(key), 2);
        // An id that was not asked for gives -1, so the reader can pass over the untouched texts
        // of an output.
        QCOMPARE(index.ofReadId(read), found ? 2 : -1);
        QCOMPARE(index.ofReadId(QStringLiteral("7")), 0);
        QCOMPARE(index.ofReadId(QStringLiteral("x7")), 1);
    }

    void layoutSkips()
    {
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "Valve") << text("A2", 0, 100, 2.5, "12.5")
                   << text("A3", 0, 200, 2.5, "Pump") << text("A4", 100, 0, 2.5, "Gate");
        int calls = 0;
        const ParseResult parse = parseOf(d);
        // Empty list: success, no progress.
        CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(parse, {}, config(), [&](qint64, qint64) {
            ++calls;
            return true;
        });
        QVERIFY(plan.success);
        QCOMPARE(calls, 0);

        TranslationResult failed = ok("A4", "闸门");
        failed.success = false;
        // The first result for a text decides, found without regard to case and blanks. VALVE. has
        // the same key as Valve, so A1 counts as unchanged and its later translation is not used;
        // A3 takes 泵 and not the second offer. The unknown id ZZ is passed over in silence here,
        // though the writer refuses one.
        plan = CadContrastLayoutEngine::build(parse,
                                              {ok("a1 ", "VALVE."), ok("A1", "阀门"), ok("A2", "十二点五"),
                                               ok(" a3", "泵"), ok("A3", "另一个"), failed, ok("ZZ", "无"),
                                               ok("A4", "   ")},
                                              config(), {});
        QVERIFY(plan.success);
        QCOMPARE(plan.skippedUnchangedCount, 2);
        QCOMPARE(plan.placements.size(), 1);
        QCOMPARE(plan.placements.at(0).key, QStringLiteral("A3"));
        QCOMPARE(plan.placements.at(0).translatedText, QStringLiteral("泵"));
        // The texts passed over take no handle, so the one placement gets the first after the seed
        // of 300.
        QCOMPARE(plan.placements.at(0).handle, QStringLiteral("301"));
    }

    void layoutCancel()
    {
        // A hundred texts, each far enough from the next to be placed, and above the 64 after
        // which progress is reported again.
        Drawing d;
        for (int i = 0; i < 100; ++i)
            d.entities << text(QString::number(0x100 + i, 16), 0, i * 10, 2.5, "Valve");
        QList<TranslationResult> results;
        for (int i = 0; i < 100; ++i)
            results << ok(QString::number(0x100 + i, 16), "阀门");
        QList<qint64> seen;
        const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(
            parseOf(d), results, config(), [&](qint64 done, qint64 total) {
                seen << done;
                return total == 100 && done < 64;
            });
        QVERIFY(!plan.success);
        QCOMPARE(plan.errorMessage, QStringLiteral("Contrast layout cancelled."));
        // Progress comes before the first result and after each 64. The second report answers
        // false, since 64 is not below 64, and no third may follow.
        QCOMPARE(seen, (QList<qint64>{0, 64}));
    }

    // A drawing laid out on several threads reports its progress on the
    // calling thread, in result order, and a cancel stops it there.
    void layoutCancelOnThreads()
    {
        Drawing d;
        QList<TranslationResult> results;
        // The texts stand in rows of a hundred, 100 units apart at height 2.5, so none is close
        // enough to hold back the translation of another.
        for (int i = 0; i < 5000; ++i) {
            const QString handle = QString::number(0x100 + i, 16);
            d.entities << text(handle, (i % 100) * 100.0, (i / 100) * 100.0, 2.5, "Valve");
            results << ok(handle, "阀门");
        }
        const ParseResult parse = parseOf(d);
        QList<qint64> seen;
        bool elsewhere = false;
        const CadContrastLayoutPlan plan =
            CadContrastLayoutEngine::build(parse, results, config(), [&](qint64 done, qint64 total) {
                elsewhere = elsewhere || QThread::currentThread() != qApp->thread();
                seen << done;
                return total == 5000 && done < 1024;
            });
        QVERIFY(!plan.success);
        QCOMPARE(plan.failureKind, CadFailureKind::Cancelled);
        QVERIFY(plan.placements.isEmpty());
        QVERIFY(!elsewhere);
        QList<qint64> expected;
        // Reports at 0, 64 and so on up to 1024, which is 17. No report may come after the one
        // that cancelled, even if threads are already further.
        for (qint64 i = 0; i <= 1024; i += 64)
            expected << i;
        QCOMPARE(seen, expected);

        seen.clear();
        const CadContrastLayoutPlan done = CadContrastLayoutEngine::build(parse, results, config(),
                                                                          [&](qint64 at, qint64) {
                                                                              seen << at;
                                                                              return true;
                                                                          });
        QVERIFY(done.success);
        QCOMPARE(done.placements.size(), qsizetype(5000));
        QCOMPARE(besideDiffers(parse, done), QString());
        // Multiples of 64 from 0 to 4992 are 5000 / 64 + 1 = 79 reports, and one more at the last
        // result, 4999, makes 80.
        QCOMPARE(seen.size(), qsizetype(5000 / 64 + 2));
        QCOMPARE(seen.last(), qint64(4999));
        QVERIFY(std::is_sorted(seen.cbegin(), seen.cend()));
    }

    void nearbyTranslation_data()
    {
        QTest::addColumn<QStringList>("neighbour");
        QTest::addColumn<bool>("skipped");
        // At height 2.5 a neighbour 3 units off is near and one 11 units off is not. The same text
        // is needed, not one that contains it, and it must lie in the same space and direction;
        // 359 degrees is one degree away from 0, not 359.
        QTest::newRow("same layout") << text("B1", 0, -3, 2.5, "阀门") << true;
        QTest::newRow("contains") << text("B1", 3, 3, 2.5, "阀门 阀门 阀门 阀门") << false;
        QTest::newRow("far") << text("B1", 0, -11, 2.5, "阀门") << false;
        QTest::newRow("paper space") << text("B1", 0, -3, 2.5, "阀门", {"67", "1"}) << false;
        QTest::newRow("rotated 90") << text("B1", 0, -3, 2.5, "阀门", {"50", "90"}) << false;
        QTest::newRow("rotated 359") << text("B1", 0, -3, 2.5, "阀门", {"50", "359"}) << true;
    }
    void nearbyTranslation()
    {
        QFETCH(QStringList, neighbour);
        QFETCH(bool, skipped);
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "Valve") << neighbour;
        const CadContrastLayoutPlan plan = layout(d, {ok("A1", "阀门")});
        QVERIFY(plan.success);
        QCOMPARE(plan.skippedExistingCount, skipped ? 1 : 0);
        QCOMPARE(plan.placements.size(), skipped ? 0 : 1);
    }

    // A text thousands of times taller than the others, or at absurd
    // coordinates, must neither hang the neighbour search nor change its answer.
    void hugeTextsAreBounded_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("neighbourX");
        QTest::addColumn<bool>("skipped");
        // The reach grows with the text: at height 1e12 a neighbour three heights away counts and
        // one five heights away does not, the same measure as for small texts.
        QTest::newRow("tall, neighbour inside") << 0.0 << 1e12 << 3e12 << true;
        QTest::newRow("tall, neighbour outside") << 0.0 << 1e12 << 5e12 << false;
        QTest::newRow("absurd height") << 0.0 << 1e300 << 1e6 << true;
        QTest::newRow("absurd coordinates") << 1e300 << 2.5 << 1e300 << true;
        QTest::newRow("absurd both") << 1e300 << 1e300 << -1e300 << true;
        // x plus a few heights is beyond the largest double here, so the bounds of the search
        // become infinite; the neighbour must still be found.
        QTest::newRow("overflowing") << 1.7e308 << 1e308 << 0.0 << true;
    }
    void hugeTextsAreBounded()
    {
        QFETCH(double, x);
        QFETCH(double, height);
        QFETCH(double, neighbourX);
        QFETCH(bool, skipped);
        Drawing d;
        // Fifty small notes next to the huge text. Were the search to step through the area in
        // units fit for these, the rows with 1e300 would not end.
        for (int i = 0; i < 50; ++i)
            d.entities << text(QString::number(0x100 + i, 16), i * 30, 0, 2.5, "Note");
        d.entities << text("A1", x, 0, height, "Valve") << text("B1", neighbourX, 0, 2.5, "阀门");
        const CadContrastLayoutPlan plan = layout(d, {ok("A1", "阀门")});
        QVERIFY(plan.success);
        QCOMPARE(plan.skippedExistingCount, skipped ? 1 : 0);
        if (!skipped)
            QVERIFY(std::isfinite(plan.placements.at(0).translationHeight));
    }

    // Sums and products near the double range overflow to inf: such a
    // placement is refused with a warning, the others still placed.
    void nonFinitePlacementsAreRefused()
    {
        Drawing d;
        // The translation of A1 would go below y = -1.7e308 by about its height of 1e308, past the
        // limit of about 1.8e308. A2 is ordinary and shows that the rest of the plan goes on.
        d.entities << text("A1", 0, -1.7e308, 1e308, "Valve") << text("A2", 0, 0, 2.5, "Gate");
        const CadContrastLayoutPlan plan = layout(d, {ok("A1", "阀门"), ok("A2", "闸门")});
        QVERIFY(plan.success);
        QCOMPARE(besideDiffers(parseOf(d), plan), QString());
        QCOMPARE(plan.placements.size(), 1);
        QCOMPARE(plan.placements.first().key, QStringLiteral("A2"));
        QCOMPARE(plan.placements.first().handle, QStringLiteral("301")); // the refused one took none
        QVERIFY(plan.warnings.contains(QStringLiteral("实体 A1 的坐标或字高超出可计算范围，未写入对照译文。")));

        const QString in = path("in.dxf");
        const WriteResult written = NativeCadContrastWriter().writeAsWithConfig(
            in, {ok("A1", "阀门"), ok("A2", "闸门")}, path("out.dxf"), NativeDxfParser().parse(in), config(), {});
        QVERIFY2(written.success, qPrintable(written.message));
        const QByteArray out = TestSupport::readFile(path("out.dxf")).toLower();
        // Looked for in the whole output in lower case, so the words of the fixture must not
        // contain either string; Valve and Gate do not.
        QVERIFY(!out.contains("inf") && !out.contains("nan"));
    }

    void inlinePlacements()
    {
        Drawing d;
        d.blockEntities << text("B0", 0, 0, 2.0, "Inside");
        // An INSERT with 66 set to 1 is followed by its attributes up to the SEQEND record. The
        // attribute 41 belongs to the insert, and a new entity between them would break that
        // chain, so its translation has to go into its own value.
        d.entities << QStringList{"0", "INSERT", "5", "40", "8", "0", "2", "B1", "66", "1", "10", "0", "20", "0",
                                  "30", "0"}
                   << QStringList{"0", "ATTRIB", "5", "41", "330", "40", "100", "AcDbEntity", "8", "0", "100",
                                  "AcDbText", "10", "0", "20", "0", "30", "0", "40", "2.0", "1", "Engineer", "100",
                                  "AcDbAttribute", "2", "NAME", "70", "0"}
                   << QStringList{"0", "SEQEND", "5", "42", "8", "0"}
                   << mtext("43", 50, 50, 2, "{\\fArial;Bold} text");
        // The font scale of 0.9 does not enter the inline height: it stays at 0.68 of the source,
        // 1.36 for a height of 2.
        TaskConfig c = config(CadWriteMode::Prepend, 0.9);
        // MTEXT 43 has no result and must get no placement, so two are expected.
        const CadContrastLayoutPlan plan = layout(d, {ok("B0", "内部"), ok("41", "工程师")}, c);
        QVERIFY2(plan.success, qPrintable(plan.errorMessage));
        QCOMPARE(plan.placements.size(), 2);
        for (const CadContrastPlacement &p : plan.placements) {
            QCOMPARE(p.kind, Kind::Inline);
            QCOMPARE(p.inlineScale, 0.68);
            QCOMPARE(p.newSourceHeight, 0.68 * 2.0);
            // An inline placement changes an existing record and has no handle of its own.
            QVERIFY(p.handle.isEmpty());
        }
        QCOMPARE(placementOf(plan, "B0")->inlineText, QStringLiteral("内部 / Inside"));
        QCOMPARE(placementOf(plan, "41")->inlineText, QStringLiteral("工程师 / Engineer"));
        // Inline placements in blocks and attributes count as fallbacks, even though no warning
        // belongs to them.
        QCOMPARE(plan.fallbackCount, 2);

        // The source keeps its own codes, in a group of their own in an
        // MTEXT value; the translation's braces and backslashes are literal.
        QCOMPARE(CadContrastLayoutEngine::buildInlineContrastText("\\{b\\} \\\\", "译 \\\\", CadWriteMode::Append, true),
                 QStringLiteral("{\\{b\\} \\\\} / 译 \\\\"));
        // A one-line text's value has no codes: it is shown as it stands.
        QCOMPARE(CadContrastLayoutEngine::buildInlineContrastText("{\\fArial;x}", "译", CadWriteMode::Append, false),
                 QStringLiteral("{\\fArial;x} / 译"));
    }

    // The inline fallback keeps the source's own codes (line breaks,
    // heights, %% signs) and is never taller than the source, however
    // small it is.
    void inlineKeepsTheSource_data()
    {
        // The rows change one thing at a time. With codes in an MTEXT the source is wrapped in
        // braces, so that \H0.7x ends with it and does not shrink the translation; without codes
        // there are no braces, and a TEXT gets none because its value would show them.
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("mtext");
        QTest::addColumn<double>("height");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("expected");
        QTest::newRow("MTEXT lines and heights, append")
            << int(CadWriteMode::Append) << true << 2.5 << "\\H0.7x;Pump\\Pinlet" << "{\\H0.7x;Pump\\Pinlet} / 泵入口";
        QTest::newRow("MTEXT lines and heights, prepend")
            << int(CadWriteMode::Prepend) << true << 2.5 << "\\H0.7x;Pump\\Pinlet" << "泵入口 / {\\H0.7x;Pump\\Pinlet}";
        QTest::newRow("MTEXT without codes") << int(CadWriteMode::Append) << true << 2.5 << "Pump inlet"
                                             << "Pump inlet / 泵入口";
        QTest::newRow("TEXT with a diameter sign") << int(CadWriteMode::Append) << false << 2.5 << "%%c20 Pump inlet"
                                                   << "%%c20 Pump inlet / 泵入口";
        // 0.68 of 0.0001 is 0.000068. A fixed lower limit for heights would raise this above the
        // source.
        QTest::newRow("tiny TEXT") << int(CadWriteMode::Append) << false << 0.0001 << "Pump inlet"
                                   << "Pump inlet / 泵入口";
    }

    void inlineKeepsTheSource()
    {
        QFETCH(int, mode);
        QFETCH(bool, mtext);
        QFETCH(double, height);
        QFETCH(QString, source);
        QFETCH(QString, expected);
        Drawing d;
        // The fetched flag hides the free function mtext(), so the record comes from the member
        // instead.
        d.blockEntities << (mtext ? this->mtextIn(height, source) : text("B0", 0, 0, height, source));
        const CadContrastLayoutPlan plan = layout(d, {ok("B0", "泵入口")}, config(CadWriteMode(mode)));
        QCOMPARE(plan.placements.size(), 1);
        const CadContrastPlacement &p = plan.placements.at(0);
        QCOMPARE(p.kind, Kind::Inline);
        QCOMPARE(p.inlineText, expected);
        QVERIFY2(p.newSourceHeight <= height, qPrintable(QString::number(p.newSourceHeight)));
        QCOMPARE(p.newSourceHeight, 0.68 * height);

        // Written and read back as planned.
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(
            in, {ok("B0", "泵入口")}, path("out.dxf"), NativeDxfParser().parse(in), config(CadWriteMode(mode)), {});
        QVERIFY2(result.success, qPrintable(result.message));
        const ParseResult back = NativeDxfParser().parse(path("out.dxf"));
        QCOMPARE(textOf(back, "B0"), expected);
        // The block text is the one entity of the drawing, as an inline translation adds none, so
        // the first entry is the changed source.
        QCOMPARE(back.entities.value(0).height, 0.68 * height);
    }

    // A crowded row: the inline line keeps the gap of a new text from the
    // next text on its line, or the translation goes below at the smallest
    // safe height instead.
    void inlineKeepsItsClearance_data()
    {
        QTest::addColumn<double>("nextX");
        QTest::addColumn<double>("belowY");
        QTest::addColumn<bool>("inlined");
        // Three neighbours, two distances: the row of the source leaves room in the first case, A3
        // is too near along the line in the second, and A2 is half a unit higher in the third,
        // which brings its ascenders too close.
        QTest::newRow("next text far along") << 30.0 << 6.0 << true;
        QTest::newRow("next text within the gap") << 18.3 << 6.0 << false;
        // The row below's ascenders within the gap under the inline line.
        QTest::newRow("row below within the gap") << 30.0 << 6.5 << false;
    }

    void inlineKeepsItsClearance()
    {
        QFETCH(double, nextX);
        QFETCH(double, belowY);
        QFETCH(bool, inlined);
        Drawing d;
        d.entities << text("A1", 0, 10, 2.5, "Drawn by") << text("A2", 0, belowY, 2.5, "Checked")
                   << text("A3", nextX, 10, 2.5, "Approved");
        const CadContrastLayoutPlan plan = layout(d, {ok("A1", "设计人员")});
        QCOMPARE(plan.placements.size(), 1);
        const CadContrastPlacement &p = plan.placements.at(0);
        // When the line does not fit, the translation still gets written, as a text below the
        // source at the smallest safe height, and the warning asks for a look at it.
        QCOMPARE(p.kind, inlined ? Kind::Inline : Kind::NewText);
        if (!inlined)
            QVERIFY(!p.warning.isEmpty());
    }

    // Inside a block (its insert scaled and rotated) and in an insert's
    // attributes the source's own line is the only place: it keeps a new
    // text's clearance from the next text of its row, in the coordinates
    // they share, shrinking down to the smallest safe height, where a
    // warning says so. A text already drawn over the source is not one
    // to clear.
    void inlineInBlocksKeepsItsClearance_data()
    {
        QTest::addColumn<double>("gap"); // between the row's text starts, in block units
        QTest::addColumn<int>("words"); // of the translation, four characters each
        QTest::addColumn<int>("expected"); // 0 kept, 1 shrunk to the gap, 2 smallest
        // The last column names the outcome: the usual 0.68 of the source, a height fitted to the
        // gap, or the lower limit of 0.15 with a warning. The gap of 3 puts the next text over the
        // source itself, where no height could clear it.
        QTest::newRow("next text far along") << 40.0 << 1 << 0;
        QTest::newRow("next text within the line") << 14.0 << 1 << 1;
        QTest::newRow("long translation, smallest line too long") << 14.0 << 10 << 2;
        QTest::newRow("next text over the source") << 3.0 << 1 << 0;
    }

    void inlineInBlocksKeepsItsClearance()
    {
        QFETCH(double, gap);
        QFETCH(int, words);
        QFETCH(int, expected);
        const QString in = path("crowded.dxf");
        const TestSupport::ProcessResult made =
            TestSupport::run(TestSupport::python(), {scriptPath(), "crowded", in, QString::number(gap)});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        const ParseResult parse = NativeDxfParser().parse(in);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        // Handles are chosen by the script, so a text is found by its content. The id is brought
        // into the form of a plan key, which placementOf() needs.
        const auto idOf = [&](const QString &text) {
            for (const TextEntity &entity : parse.entities) {
                if (entity.text == text)
                    return DxfLocationIndex::keyOf(entity.id);
            }
            return QString();
        };
        struct Row
        {
            QString source;
            QString translation;
            double height; // the source's
            // The gap measured in the units of the row itself. The second row has twice the height
            // and twice the gap of the first, so both must shrink by the same share.
            double along;  // to the next text's start
        };
        const Row rows[] = {{"Drawn by", QStringLiteral("设计人员").repeated(words), 2.5, gap},
                            {"Checked", QStringLiteral("校对人员").repeated(words), 5.0, 2.0 * gap}};
        QList<TranslationResult> results;
        for (const Row &row : rows) {
            QVERIFY(!idOf(row.source).isEmpty());
            results.append(ok(idOf(row.source), row.translation));
        }
        const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(parse, results, config(), {});
        QVERIFY2(plan.success, qPrintable(plan.errorMessage));
        QCOMPARE(plan.placements.size(), 2);
        QCOMPARE(plan.fallbackCount, 2);
        for (const Row &row : rows) {
            const CadContrastPlacement *p = placementOf(plan, idOf(row.source));
            QVERIFY(p);
            QCOMPARE(p->kind, Kind::Inline);
            QCOMPARE(p->inlineText, row.source + QStringLiteral(" / ") + row.translation);
            const double h = p->newSourceHeight;
            // The room the line takes up at its height: the estimated width and the gap of a
            // quarter height. Both shrink with h, so the height that fits can be checked by
            // comparing this with the distance to the next text.
            const double line = CadContrastLayoutEngine::estimateTextWidth(p->inlineText, h) + 0.25 * h;
            QVERIFY2(h <= 0.68 * row.height, qPrintable(row.source));
            switch (expected) {
            case 0:
                QCOMPARE(h, 0.68 * row.height);
                QVERIFY(p->warning.isEmpty());
                break;
            case 1:
                // The line has to fit and also use more than 99 percent of the room, so a layout
                // that shrinks more than needed fails as well.
                QVERIFY2(line <= row.along && line > 0.99 * row.along, qPrintable(QString::number(line)));
                QVERIFY(p->warning.isEmpty());
                break;
            default:
                // 0.15 of the height is 0.375 for the first row and 0.75 for the second. The line
                // is still longer than the room there, which is why the warning is due.
                QCOMPARE(h, 0.15 * row.height);
                QVERIFY(line > row.along);
                QVERIFY(!p->warning.isEmpty());
                QVERIFY(plan.warnings.contains(p->warning));
                break;
            }
        }

        // Written and read back as planned.
        const WriteResult written =
            NativeCadContrastWriter().writeAsWithConfig(in, results, path("out.dxf"), parse, config(), {});
        QVERIFY2(written.success, qPrintable(written.message));
        const ParseResult back = NativeDxfParser().parse(path("out.dxf"));
        QVERIFY2(back.success, qPrintable(back.errorMessage));
        for (const Row &row : rows) {
            const CadContrastPlacement *p = placementOf(plan, idOf(row.source));
            QCOMPARE(textOf(back, p->key), p->inlineText);
            for (const TextEntity &entity : back.entities) {
                if (DxfLocationIndex::keyOf(entity.id) == p->key)
                    QVERIFY2(qAbs(entity.height - p->newSourceHeight) <= 1e-9 * row.height, qPrintable(row.source));
            }
        }
    }

    void newEntityKinds_data()
    {
        QTest::addColumn<QStringList>("source");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<int>("kind");
        QTest::newRow("mtext short") << mtext("A1", 0, 0, 2.5, "Valve") << "阀" << int(Kind::NewMText);
        // The source of 66 characters leaves enough width for 72 narrow letters, so the length
        // alone decides between the two rows: 72 stay a TEXT and 73 become an MTEXT.
        QTest::newRow("text 72 fits") << text("A1", 0, 0, 2.5, QString(60, 'x') + " Valve") << QString(72, 'i')
                                      << int(Kind::NewText);
        QTest::newRow("text 73") << text("A1", 0, 0, 2.5, QString(60, 'x') + " Valve") << QString(73, 'i')
                                 << int(Kind::NewMText);
        // Thirty ideographs are well below 72 characters but far wider than the five letters of
        // the source, so the width decides here.
        QTest::newRow("text too wide") << text("A1", 0, 0, 2.5, "Valve") << QString(30, QChar(0x4E2D))
                                       << int(Kind::NewMText);
        QTest::newRow("line break") << text("A1", 0, 0, 2.5, "Valve") << "阀\n门" << int(Kind::NewMText);
    }
    void newEntityKinds()
    {
        QFETCH(QStringList, source);
        QFETCH(QString, translation);
        QFETCH(int, kind);
        Drawing d;
        d.entities << source;
        const CadContrastLayoutPlan plan = layout(d, {ok("A1", translation)});
        QCOMPARE(plan.placements.size(), 1);
        QCOMPARE(int(plan.placements.at(0).kind), kind);
        // A column width belongs to an MTEXT alone; a TEXT cannot wrap, and its width must stay 0.
        QCOMPARE(plan.placements.at(0).mtextWidth > 0, kind == int(Kind::NewMText));
    }

    void geometry_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<double>("rotation");
        QTest::addColumn<double>("ux");
        QTest::addColumn<double>("uy");
        // The unit vector points up from the baseline. At 90 degrees up is (-1, 0), so an appended
        // translation, which goes down, moves to the right: x = 10 + off while y stays 20.
        QTest::newRow("append") << 1 << 0.0 << 0.0 << 1.0;
        QTest::newRow("prepend") << 2 << 0.0 << 0.0 << 1.0;
        QTest::newRow("append rotated 90") << 1 << 90.0 << -1.0 << 0.0;
        QTest::newRow("prepend rotated 90") << 2 << 90.0 << -1.0 << 0.0;
    }
    void geometry()
    {
        QFETCH(int, mode);
        QFETCH(double, rotation);
        QFETCH(double, ux);
        QFETCH(double, uy);
        Drawing d;
        d.entities << text("A1", 10, 20, 2.5, "Valve", {"50", num(rotation)});
        const CadContrastLayoutPlan plan = layout(d, {ok("A1", "阀门")}, config(CadWriteMode(mode)));
        const CadContrastPlacement &p = plan.placements.at(0);
        QCOMPARE(p.kind, Kind::NewText);
        // "Valve" has no descender; the ideographs' ink is the Chinese
        // style's font's, at 2.5; a gap of 0.25 of the larger height.
        const CadFontInk ink = cadTrueTypeFontInk(QString::fromLatin1(cadChineseFontFile));
        const double gap = 0.25 * 2.5;
        // When appended, the translation hangs below the baseline, so its own height above its
        // baseline and the gap count. When prepended, the source's height of 1.5 above the
        // baseline, the depth of the translation and the gap add up.
        const double off = mode == 1 ? ink.hanAbove * 2.5 + gap : CadFontInk().latinAbove * 1.5 + ink.hanBelow * 2.5 + gap;
        const double s = mode == 1 ? -1.0 : 1.0;
        QVERIFY(std::abs(p.x - (10 + s * off * ux)) < 1e-9);
        QVERIFY(std::abs(p.y - (20 + s * off * uy)) < 1e-9);
        // The source shrinks to 0.6 of its height, 1.5, while the translation keeps the full 2.5
        // because nothing is in the way. The gap of 0.625 comes from the larger of the two.
        QCOMPARE(p.newSourceHeight, 2.5 * 0.6);
        QCOMPARE(p.translationHeight, 2.5);
        QCOMPARE(p.rotation, rotation);
    }

    void attachments_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("append");
        QTest::addColumn<int>("prepend");
        // The column of the attachment point is kept and the row follows the side: below the
        // source it hangs from its top (1 to 3), above it stands on its bottom (7 to 9). Point 5
        // is the middle column, so it gives 2 and 8; values outside 1 to 9 count as 1.
        QTest::newRow("5") << 5 << 2 << 8;
        QTest::newRow("0") << 0 << 1 << 7;
        QTest::newRow("12") << 12 << 1 << 7;
        QTest::newRow("9") << 9 << 3 << 9;
    }
    void attachments()
    {
        QFETCH(int, source);
        QFETCH(int, append);
        QFETCH(int, prepend);
        Drawing d;
        d.entities << mtext("A1", 0, 0, 2.5, "Valve", source);
        QCOMPARE(layout(d, {ok("A1", "阀门")}, config(CadWriteMode::Append)).placements.at(0).attachmentPoint, append);
        QCOMPARE(layout(d, {ok("A1", "阀门")}, config(CadWriteMode::Prepend)).placements.at(0).attachmentPoint,
                 prepend);
    }

    void handlesAndScales_data()
    {
        QTest::addColumn<QString>("seed");
        QTest::addColumn<QString>("sourceHandle");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QString>("firstHandle");
        QTest::addColumn<double>("height");
        // The scale is held between 0.4 and 1: 0.2 gives 0.4 * 2.5 = 1.0, and 1.5 gives no more
        // than the 2.5 of the source. The seed equals the source's handle here, so the next one,
        // 2F1, is the first free.
        QTest::newRow("2F0") << "2F0" << "2F0" << 0.2 << "2F1" << 0.4 * 2.5;
        // Without handles the reader numbers the text 1; the new text follows it.
        QTest::newRow("no handles") << "" << "" << 1.5 << "2" << 2.5;
    }
    void handlesAndScales()
    {
        QFETCH(QString, seed);
        QFETCH(QString, sourceHandle);
        QFETCH(double, scale);
        QFETCH(QString, firstHandle);
        QFETCH(double, height);
        Drawing d;
        d.handseed = seed;
        QStringList t = text(sourceHandle, 0, 0, 2.5, "Valve");
        // Cuts the code 5 and its value out of the record, at index 2 and 3 as text() builds it.
        if (sourceHandle.isEmpty())
            t.remove(2, 2);
        d.entities << t;
        const ParseResult parse = parseOf(d);
        QVERIFY(!parse.entities.isEmpty());
        const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(
            parse, {ok(parse.entities.at(0).id, "阀门")}, config(CadWriteMode::Append, scale), {});
        QCOMPARE(plan.placements.size(), 1);
        QCOMPARE(plan.placements.at(0).handle, firstHandle);
        QCOMPARE(plan.placements.at(0).translationHeight, height);
    }

    // A text in a table cell drawn with lines: the translation shrinks to
    // the room left between the source's ink and the cell line, never
    // crossing it while it can still shrink. The cell is found as well
    // among the same grid repeated below it (sheets stacked in a drawing),
    // and where its right edge is one long line through all of them.
    void tightCells_data()
    {
        QTest::addColumn<double>("bottom");
        QTest::addColumn<double>("rotation");
        QTest::addColumn<QString>("expect");
        QTest::addColumn<int>("repeated"); // 0 alone, 1 repeated below, 2 and a long right edge
        // room = (y - bottom) - 0.15 H with y = 10, H = 2.5; "Valve" has no descender
        QTest::newRow("roomy") << 0.0 << 0.0 << "full" << 0;
        QTest::newRow("reduced") << 7.15 << 0.0 << "reduced" << 0;
        QTest::newRow("minimum") << 8.75 << 0.0 << "small" << 0;
        QTest::newRow("no room") << 9.9 << 0.0 << "floor" << 0;
        QTest::newRow("rotated") << 8.75 << 10.0 << "full" << 0;
        QTest::newRow("reduced, grid repeated below") << 7.15 << 0.0 << "reduced" << 1;
        QTest::newRow("reduced, one long right edge") << 7.15 << 0.0 << "reduced" << 2;
    }
    void tightCells()
    {
        QFETCH(double, bottom);
        QFETCH(double, rotation);
        QFETCH(QString, expect);
        QFETCH(int, repeated);
        Drawing d;
        d.entities << line("50", -5, bottom, 60, bottom) << line("51", -5, 20, 60, 20) << line("52", -5, bottom, -5, 20);
        if (repeated == 2)
            d.entities << line("53", 60, -3000, 60, 20);
        else
            d.entities << line("53", 60, bottom, 60, 20);
        for (int k = 1; repeated > 0 && k <= 40; ++k) {
            const double dy = -50.0 * k;
            // Steps of 4 and a further digit at the end keep the handles apart: the first grid
            // gets 1040 to 1043, away from 50 to 53 and from A1.
            const QString handle = QString::number(0x100 + 4 * k, 16).toUpper();
            d.entities << line(handle + "0", -5, bottom + dy, 60, bottom + dy)
                       << line(handle + "1", -5, 20 + dy, 60, 20 + dy)
                       << line(handle + "2", -5, bottom + dy, -5, 20 + dy)
                       << line(handle + "3", 60, bottom + dy, 60, 20 + dy);
        }
        d.entities << text("A1", 0, 10, 2.5, "Valve", {"50", num(rotation)});
        const CadContrastLayoutPlan plan = layout(d, {ok("A1", "阀门")});
        const CadContrastPlacement &p = plan.placements.at(0);
        QCOMPARE(p.newSourceHeight, 2.5 * 0.54);
        const CadFontInk ink = cadTrueTypeFontInk(QString::fromLatin1(cadChineseFontFile));
        const double h = p.translationHeight;
        // The distance from the baseline to the bottom line less a margin of 0.15 of the height,
        // 0.375.
        const double room = 10 - bottom - 0.15 * 2.5;
        // The ink of the translation above and below its baseline and the gap to the source. Where
        // the height was fitted this must equal the room to within rounding, so a layout that is
        // too careful fails like one that crosses the line.
        const double used = (ink.hanAbove + ink.hanBelow) * h + 0.25 * std::max(p.newSourceHeight, h);
        const bool warned = expect == QLatin1String("small") || expect == QLatin1String("floor");
        if (expect == QLatin1String("full")) {
            QCOMPARE(h, 2.5);
        } else if (expect == QLatin1String("reduced")) {
            QVERIFY2(h >= 0.4 * 2.5 && h < 2.5, qPrintable(QString::number(h)));
            QVERIFY2(std::abs(used - room) < 1e-9, qPrintable(QString::number(used - room)));
        } else if (expect == QLatin1String("small")) {
            // Below 0.4 H it still shrinks to the room instead of crossing the line.
            QVERIFY2(h < 0.4 * 2.5 && h > 0.15 * 2.5, qPrintable(QString::number(h)));
            QVERIFY2(std::abs(used - room) < 1e-9, qPrintable(QString::number(used - room)));
        } else {
            // With no room left, the height stops at 0.15 of the source, 0.375, rather than going
            // towards zero.
            QCOMPARE(h, 0.15 * 2.5);
        }
        if (expect != QLatin1String("floor") && rotation == 0.0) {
            // The translation's lowest ink stays above the cell line.
            QVERIFY2(p.y - ink.hanBelow * h >= bottom + 0.15 * 2.5 - 1e-9, qPrintable(QString::number(p.y)));
        }
        QCOMPARE(!p.warning.isEmpty(), warned);
        QCOMPARE(plan.warnings.size(), warned ? 1 : 0);
        QCOMPARE(plan.fallbackCount, warned ? 1 : 0);
        // A warned placement counts as a fallback although it is still a text of its own.
        if (warned)
            QCOMPARE(p.warning, QStringLiteral("实体 A1 的对照空间较紧，译文已使用最小安全字号写入，建议检查局部排版。"));
    }

    // A translation made from a text's visible form (Ø for %%c) goes into
    // the drawing with the source's codes, which SHX fonts draw; one that
    // only echoes the source is no translation at all.
    void specialCodesInNewTexts()
    {
        // A2 holds a diameter sign and <>, and its translation is the same in visible form, so it
        // counts as unchanged. In the others Ø, ° and ± go back to %%c, %%d and %%p.
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "%%c20 HOLE") << mtext("A2", 0, 20, 2.5, "\\A1;%%c<>")
                   << text("A3", 0, 40, 2.5, "%%d45 %%p0.1 ANGLE");
        const CadContrastLayoutPlan plan =
            layout(d, {ok("A1", "Ø20 孔"), ok("A2", "Ø<>"), ok("A3", "°45 ±0.1 角度")});
        QCOMPARE(plan.placements.size(), 2);
        QCOMPARE(plan.skippedUnchangedCount, 1);
        QCOMPARE(placementOf(plan, "A1")->translatedText, QStringLiteral("%%c20 孔"));
        QCOMPARE(placementOf(plan, "A3")->translatedText, QStringLiteral("%%d45 %%p0.1 角度"));
    }

    // Dense title blocks: a translation keeps its gap from the ink of every
    // other text on its side of the source, not only from its own source.
    void neighbourClearance_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<double>("nx");
        QTest::addColumn<double>("ny");
        QTest::addColumn<QString>("expect");
        // The source stands at y = 10. A row on the side where the translation goes, 4 below or 16
        // above, makes it shrink; the same rows on the other side, a column at x = 60 or a row at
        // -20 leave it at 2.5.
        QTest::newRow("row below, append") << int(CadWriteMode::Append) << 0.0 << 4.0 << "shrinks";
        QTest::newRow("row above, prepend") << int(CadWriteMode::Prepend) << 0.0 << 16.0 << "shrinks";
        QTest::newRow("row below, centred further right") << int(CadWriteMode::Append) << 8.0 << 4.0 << "shrinks";
        QTest::newRow("row above, append") << int(CadWriteMode::Append) << 0.0 << 16.0 << "full";
        QTest::newRow("row below, prepend") << int(CadWriteMode::Prepend) << 0.0 << 4.0 << "full";
        QTest::newRow("column beside") << int(CadWriteMode::Append) << 60.0 << 4.0 << "full";
        QTest::newRow("far below") << int(CadWriteMode::Append) << 0.0 << -20.0 << "full";
        // No readable height fits between the rows: the source line shows both.
        // (The inline line keeps a new text's gap from the row below too.)
        QTest::newRow("rows too close, append") << int(CadWriteMode::Append) << 0.0 << 6.0 << "inline";
        QTest::newRow("rows too close, prepend") << int(CadWriteMode::Prepend) << 0.0 << 13.5 << "inline";
    }
    void neighbourClearance()
    {
        QFETCH(int, mode);
        QFETCH(double, nx);
        QFETCH(double, ny);
        QFETCH(QString, expect);
        const bool prepend = mode == int(CadWriteMode::Prepend);
        Drawing d;
        d.entities << text("A1", 0, 10, 2.5, "Drawn by") << text("A2", nx, ny, 2.5, "Checked");
        const CadContrastLayoutPlan plan = layout(d, {ok("A1", "设计人员")}, config(CadWriteMode(mode)));
        QCOMPARE(plan.placements.size(), 1);
        const CadContrastPlacement &p = plan.placements.at(0);
        // Neither shrinking to clear a neighbour nor going inline is worth a warning, as long as
        // the result is readable and keeps its gap.
        QVERIFY(p.warning.isEmpty());
        if (expect == QLatin1String("inline")) {
            QCOMPARE(p.kind, Kind::Inline);
            QCOMPARE(p.inlineText, prepend ? QStringLiteral("设计人员 / Drawn by") : QStringLiteral("Drawn by / 设计人员"));
            QCOMPARE(plan.fallbackCount, 1);
            return;
        }
        QCOMPARE(p.kind, Kind::NewText);
        if (expect == QLatin1String("full")) {
            QCOMPARE(p.translationHeight, 2.5);
            return;
        }
        QVERIFY2(p.translationHeight < 2.5, qPrintable(QString::number(p.translationHeight)));
        // The reach of the ink is given per unit of height and depends on the letters, so it is
        // multiplied by the height in use. The translation is measured with the Chinese font and
        // the neighbour with the default values.
        const CadInkReach own = cadTextInkReach(QStringLiteral("设计人员"),
                                                cadTrueTypeFontInk(QString::fromLatin1(cadChineseFontFile)));
        const CadInkReach other = cadTextInkReach(QStringLiteral("Checked"), CadFontInk());
        if (prepend) {
            const double translationTop = p.y + own.above * p.translationHeight;
            const double neighbourBottom = ny - other.below * 2.5;
            // At least 0.15 of the source's height, 0.375, must stay between the two inks; the
            // small term allows for rounding.
            QVERIFY2(translationTop <= neighbourBottom - 0.15 * 2.5 + 1e-9,
                     qPrintable(QStringLiteral("%1 %2").arg(translationTop).arg(neighbourBottom)));
        } else {
            const double translationBottom = p.y - own.below * p.translationHeight;
            const double neighbourTop = ny + other.above * 2.5;
            QVERIFY2(translationBottom >= neighbourTop + 0.15 * 2.5 - 1e-9,
                     qPrintable(QStringLiteral("%1 %2").arg(translationBottom).arg(neighbourTop)));
        }
    }

    // ---- writer ----

    void writerRefusals()
    {
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "Valve");
        // The parse is used for all calls below, so the file must not change in between; the
        // comparison with its first bytes proves that no refused call has touched it.
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        const QByteArray before = TestSupport::readFile(in);
        const ParseResult parse = NativeDxfParser().parse(in);
        const QList<TranslationResult> results = {ok("A1", "阀门")};
        NativeCadContrastWriter writer;
        const QString protect = QStringLiteral("对照翻译为保护源图纸，不允许直接覆盖输入文件。");
        QCOMPARE(writer.write(in, results).message, protect);
        QCOMPARE(writer.write(in, results, parse).message, protect);
        QCOMPARE(writer.writeWithConfig(in, results, parse, config(), {}).message, protect);
        // The calls without an output path refuse because they would replace the input. With a
        // replace task the answer is the wrong mode instead, so that check comes first.
        QCOMPARE(writer.writeWithConfig(in, results, parse, config(CadWriteMode::Replace), {}).message,
                 QStringLiteral("Contrast writer received a replace-mode task."));
        QCOMPARE(writer.writeAs(in, results, path("out.dwg"), parse).message,
                 QStringLiteral("Translated contrast output must be an ASCII .dxf file."));
        QCOMPARE(writer.writeAs(in, results, in, parse).message,
                 QStringLiteral("对照翻译禁止覆盖源文件，请选择新的输出文件名。"));
        QCOMPARE(writer.writeAs(in, results, path("missing/out.dxf"), parse).message,
                 QStringLiteral("Output directory does not exist: %1").arg(path("missing")));
        // A parse without the digest of the source cannot prove that the file is still the same,
        // so it must not be used for writing. The message is cleared too, to get the general
        // wording.
        ParseResult broken = parse;
        broken.indexedSha256.clear();
        broken.errorMessage.clear();
        QCOMPARE(writer.writeAs(in, results, path("out.dxf"), broken).message,
                 QStringLiteral("The source drawing index is incomplete."));
        TaskConfig autoLanguage = config();
        autoLanguage.sourceLang = QStringLiteral("auto");
        QCOMPARE(writer.writeAsWithConfig(in, results, path("out.dxf"), parse, autoLanguage, {}).message,
                 QStringLiteral("对照翻译必须明确选择源语言，不能使用自动识别。"));
        QCOMPARE(TestSupport::readFile(in), before);
        // Stands before the write to OUT.DXF: on a file system that ignores case, that output
        // would be found under this name as well.
        QVERIFY(!QFile::exists(path("out.dxf")));

        // Upper-case suffix, and the overloads without a parse or a configuration.
        const WriteResult upper = writer.writeAs(in, results, path("OUT.DXF"));
        QVERIFY2(upper.success, qPrintable(upper.message));
        QCOMPARE(upper.textsWritten, 1);
        // Read back by the handle of the new text, the first after the seed.
        QCOMPARE(textOf(NativeDxfParser().parse(path("OUT.DXF")), "301"), QStringLiteral("阀门"));
    }

    // What replace mode refuses, append and prepend refuse too: unknown ids,
    // control characters, unpaired surrogates, values above 8 MiB.
    void writerRefusesWhatReplaceRefuses_data()
    {
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("extraId");
        QTest::addColumn<int>("crowd"); // ordinary texts around A1, half before it
        QTest::addColumn<QString>("message");
        // The id is given in lower case and reported in upper case, the form of the index.
        QTest::newRow("unknown id") << QStringLiteral("阀门") << QStringLiteral("f1") << 0
                                    << "1 translated text handle(s) were not found in the indexed DXF: F1";
        // The length is given because a conversion without one would stop at the NUL and lose the
        // rest.
        QTest::newRow("NUL") << QString::fromUtf16(u"阀\0门", 3) << QString() << 0
                             << "Translation for handle A1 contains an unsupported control character.";
        QTest::newRow("escape character") << QStringLiteral("阀\x1b门") << QString() << 0
                                          << "Translation for handle A1 contains an unsupported control character.";
        QTest::newRow("lone surrogate") << QStringLiteral("阀门") + QChar(0xDE00) << QString() << 0
                                        << "Translation for handle A1 contains an unpaired surrogate.";
        // One character more than 8 * 1024 * 1024 = 8388608. At one byte per letter this is just
        // above the limit.
        QTest::newRow("above 8 MiB") << QString(8388609, QLatin1Char('v')) << QString() << 0
                                     << "Translation for handle A1 exceeds the 8 MiB safety limit.";
        // Records built on threads while the edits are planned: the refusal
        // still stops the write.
        QTest::newRow("escape character among many") << QStringLiteral("阀\x1b门") << QString() << 3000
                                                     << "Translation for handle A1 contains an unsupported control "
                                                        "character.";
        QTest::newRow("lone surrogate among many") << QStringLiteral("阀门") + QChar(0xDE00) << QString() << 3000
                                                   << "Translation for handle A1 contains an unpaired surrogate.";
    }
    void writerRefusesWhatReplaceRefuses()
    {
        QFETCH(QString, translation);
        QFETCH(QString, extraId);
        QFETCH(int, crowd);
        QFETCH(QString, message);
        Drawing d;
        // A UTF-8 drawing, where the text would go out as its own bytes and not in escapes that
        // could hide a bad character.
        d.version = QStringLiteral("AC1027");
        QList<TranslationResult> results;
        const auto ordinary = [&](int i) {
            const QString id = QString::number(0x1000 + i, 16).toUpper();
            // The rows begin at y = 20, which leaves the row at 0 to A1, and the ids begin at
            // 1000, away from A1 and F1.
            d.entities << text(id, 100.0 * (i % 50), 20.0 * (i / 50 + 1), 2.5, QStringLiteral("Valve %1").arg(i));
            results << ok(id, QStringLiteral("阀门 %1").arg(i));
        };
        // With a crowd of 3000 the bad result stands after 1500 good ones and before 1500 more, so
        // it is neither in the first nor in the last part of the work.
        for (int i = 0; i < crowd / 2; ++i)
            ordinary(i);
        d.entities << text("A1", 0, 0, 2.5, "Valve");
        results << ok("A1", translation);
        for (int i = crowd / 2; i < crowd; ++i)
            ordinary(i);
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        if (!extraId.isEmpty())
            results << ok(extraId, QStringLiteral("x"));
        // The same message is expected in both modes, and no output may exist after the refusal,
        // not even an incomplete one.
        for (CadWriteMode mode : {CadWriteMode::Append, CadWriteMode::Prepend}) {
            const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(
                in, results, path("out.dxf"), NativeDxfParser().parse(in), config(mode), {});
            QVERIFY(!result.success);
            QCOMPARE(result.message, message);
            QVERIFY(!QFile::exists(path("out.dxf")));
        }
    }

    // A TEXT shows one line: a CR becomes a space, never a raw CR.
    // An MTEXT chunk never ends between the halves of a character.
    // A mirrored TEXT (group 71: 2 backward, 4 upside down) reads mirrored:
    // its translation beside it copies the flags; other bits stay its own.
    void mirroredTextsGetMirroredTranslations_data()
    {
        QTest::addColumn<QString>("flags");
        QTest::addColumn<QByteArray>("expected"); // group 71 of the new TEXT; empty: none
        // The second text, A2, has no flags in any row. It shows that the flags of A1 do not pass
        // on to the next new text.
        QTest::newRow("backward") << "2" << QByteArray("2");
        QTest::newRow("upside down") << "4" << QByteArray("4");
        QTest::newRow("both") << "6" << QByteArray("6");
        QTest::newRow("plain") << "0" << QByteArray();
        QTest::newRow("no group 71") << QString() << QByteArray();
    }

    void mirroredTextsGetMirroredTranslations()
    {
        QFETCH(QString, flags);
        QFETCH(QByteArray, expected);
        for (const CadWriteMode mode : {CadWriteMode::Append, CadWriteMode::Prepend}) {
            Drawing d;
            d.entities << text("A1", 0, 0, 2.5, "Valve", flags.isEmpty() ? QStringList{}
                                                                        : QStringList{"71", flags})
                       << text("A2", 0, 100, 2.5, "Gate");
            const QString in = path("in.dxf");
            TestSupport::writeFile(in, d.bytes());
            const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(
                in, {ok("A1", QStringLiteral("阀门")), ok("A2", QStringLiteral("闸门"))}, path("out.dxf"),
                NativeDxfParser().parse(in), config(mode), {});
            QVERIFY2(result.success, qPrintable(result.message));
            // The new TEXTs come right after their sources, in order.
            const QList<QByteArray> out = lines(TestSupport::readFile(path("out.dxf")));
            QList<QByteArray> generation; // group 71 of each new TEXT, "" when none
            bool inNew = false;
            // Reads code and value pairs. A TEXT counts as new when its handle is neither A1 nor
            // A2, and the group 71 that follows belongs to it until the next group 0.
            for (qsizetype i = 0; i + 1 < out.size(); i += 2) {
                if (out.at(i).trimmed() == "0") {
                    inNew = out.at(i + 1) == "TEXT" && i + 3 < out.size() && out.at(i + 2).trimmed() == "5"
                        && out.at(i + 3) != "A1" && out.at(i + 3) != "A2";
                    if (inNew)
                        generation.append(QByteArray());
                } else if (inNew && out.at(i).trimmed() == "71") {
                    generation.last() = out.at(i + 1).trimmed();
                }
            }
            // One entry per new TEXT, in the order of the sources. Null and empty byte arrays
            // compare equal, so an entry without the group matches the empty expectation.
            QCOMPARE(generation, (QList<QByteArray>{expected, QByteArray()}));
            const ParseResult back = NativeDxfParser().parse(path("out.dxf"));
            QVERIFY2(back.success, qPrintable(back.errorMessage));
            // Two sources and their two translations.
            QCOMPARE(back.entities.size(), 4);
        }
    }

    void writtenValuesFollowTheLineRules()
    {
        for (const QString &version : {QStringLiteral("AC1027"), QStringLiteral("AC1018")}) {
            Drawing d;
            d.version = version;
            d.entities << text("A1", 0, 0, 2.5, "Valve") << text("A2", 0, 100, 2.5, "Gate")
                       << mtext("A3", 0, 200, 2.5, "Pump");
            const QString in = path("in.dxf");
            TestSupport::writeFile(in, d.bytes());
            // 219 letters put the character's first half at place 220, the size of a full chunk,
            // and its second half at 221. The cut has to come before or after the pair for the
            // text to read back whole.
            const QString astral = QString(219, QLatin1Char('x')) + QString::fromUcs4(U"\U0001F600") + "y";
            const QList<TranslationResult> results = {ok("A1", QStringLiteral("阀\r门")),
                                                      ok("A2", QStringLiteral("闸\r\n门\n阀")),
                                                      ok("A3", astral)};
            const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(
                in, results, path("out.dxf"), NativeDxfParser().parse(in), config(), {});
            QVERIFY2(result.success, qPrintable(version + ": " + result.message));
            const QByteArray out = TestSupport::readFile(path("out.dxf"));
            // The drawing was written with LF alone, so a CR anywhere in the output would come
            // from a translation.
            QVERIFY(!out.contains('\r'));
            const ParseResult back = NativeDxfParser().parse(path("out.dxf"));
            QStringList texts;
            for (const TextEntity &entity : back.entities)
                texts << entity.text;
            QVERIFY2(texts.contains(QStringLiteral("阀 门")), qPrintable(texts.join(" | ")));
            // A line feed makes the translation an MTEXT: paragraphs.
            QVERIFY2(texts.contains(QStringLiteral("闸\\P门\\P阀")), qPrintable(texts.join(" | ")));
            QVERIFY2(texts.contains(astral), qPrintable(version));
        }
    }

    // "Already translated nearby" leaves a text without its translation:
    // the caller is told how many.
    void nearbySkipsAreCounted()
    {
        Drawing d;
        // B1 already holds the translation of A1 three units below it, so one result is passed
        // over and one is placed.
        d.entities << text("A1", 0, 0, 2.5, "Valve") << text("B1", 0, -3, 2.5, "阀门")
                   << text("A2", 0, 100, 2.5, "Gate");
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(
            in, {ok("A1", "阀门"), ok("A2", "闸门")}, path("out.dxf"), NativeDxfParser().parse(in), config(), {});
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.textsWritten, 1);
        // The count has to be the first line, since the list of warnings is cut at its end when it
        // grows too long.
        QCOMPARE(result.warnings.split(QLatin1Char('\n')).first(),
                 QStringLiteral("1 translation(s) were not placed: the same translation already stands next to "
                                "the source text."));
    }

    // Someone edits the drawing after it was parsed (same size, other
    // bytes): the copy's own digest refuses it and nothing is written.
    void sourceChangedAfterParse()
    {
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "Valve") << text("A2", 0, 10, 2.5, "Gate");
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        const ParseResult parse = NativeDxfParser().parse(in);
        QByteArray bytes = TestSupport::readFile(in);
        // One letter for another keeps the size of the file, so a check of the size could not
        // notice the change.
        bytes.replace("Gate", "Gata");
        TestSupport::writeFile(in, bytes);
        const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(in, {ok("A1", "阀门")}, path("out.dxf"),
                                                                               parse, config(), {});
        QVERIFY(!result.success);
        QCOMPARE(result.message, QStringLiteral("The indexed DXF source changed before contrast writing."));
        QVERIFY(!QFile::exists(path("out.dxf")));
        QVERIFY(contrastTemporaries().isEmpty());

        // Now the size differs as well; the answer has to be the same message.
        bytes.chop(10);
        TestSupport::writeFile(in, bytes);
        QCOMPARE(NativeCadContrastWriter()
                     .writeAsWithConfig(in, {ok("A1", "阀门")}, path("out.dxf"), parse, config(), {})
                     .message,
                 QStringLiteral("The indexed DXF source changed before contrast writing."));
    }

    // A text-dense drawing goes through the layout in batches on several
    // threads and its edits are sorted in parts: each text is placed once,
    // by its first result (a repeat in any letter case, in the same part, a
    // later part or a later batch, is passed over), the handles follow the
    // results' order, and the written drawing reads back as planned.
    void manyTextsPlacedOnceInResultOrder()
    {
        Drawing d;
        // The seed lies above the last source handle, which is 85CF for 34000 texts from 100 on,
        // so new handles begin at 100000.
        d.handseed = QStringLiteral("FFFFF");
        const int count = 34000;
        QStringList handles;
        for (int i = 0; i < count; ++i) {
            const QString handle = QString::number(0x100 + i, 16).toUpper();
            handles << handle;
            d.entities += text(handle, (i % 200) * 100.0, (i / 200) * 100.0, 2.5, QStringLiteral("Valve %1").arg(i));
        }
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        const ParseResult parse = NativeDxfParser().parseNativeDxf(in);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        QList<TranslationResult> results;
        QList<TranslationResult> late;
        for (int i = 0; i < count; ++i) {
            results.append(ok(handles.at(i), QStringLiteral("阀门 %1").arg(i)));
            // 3091 repeats follow their first result directly and 4858 come after all the others,
            // which makes 41949 results for 34000 texts. Their text differs from the first, so a
            // wrong choice shows in the output.
            if (i % 11 == 0) // right after: the same part of the same batch
                results.append(ok(handles.at(i).toLower(), QStringLiteral("重复 %1").arg(i)));
            if (i % 7 == 0) // after every first result: later batches
                late.append(ok(QLatin1Char(' ') + handles.at(i) + QLatin1Char(' '), QStringLiteral("重复 %1").arg(i)));
        }
        results += late;

        const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(parse, results, config(), {});
        QVERIFY2(plan.success, qPrintable(plan.errorMessage));
        QCOMPARE(plan.placements.size(), qsizetype(count));
        for (int i = 0; i < count; ++i) {
            const CadContrastPlacement &p = plan.placements.at(i);
            QCOMPARE(p.key, handles.at(i));
            QCOMPARE(p.translatedText, QStringLiteral("阀门 %1").arg(i));
            QCOMPARE(p.kind, Kind::NewText);
            // Threads finish in no fixed order, yet handle i must belong to result i. The
            // placements are therefore compared one by one with a count that runs without gaps.
            QCOMPARE(p.handle, QString::number(parse.maxHandle + 1 + quint64(i), 16).toUpper());
        }

        const WriteResult written =
            NativeCadContrastWriter().writeAsWithConfig(in, results, path("out.dxf"), parse, config(), {});
        QVERIFY2(written.success, qPrintable(written.message));
        QCOMPARE(written.textsWritten, count);
        const ParseResult reread = NativeDxfParser().parseNativeDxf(path("out.dxf"));
        QVERIFY2(reread.success, qPrintable(reread.errorMessage));
        QHash<QString, QString> texts;
        for (const TextEntity &entity : reread.entities)
            texts.insert(entity.id, entity.text);
        // Texts are stored by id, so a handle given out twice would make the number smaller than
        // two per source.
        QCOMPARE(texts.size(), 2 * count);
        for (int i = 0; i < count; ++i) {
            QCOMPARE(texts.value(handles.at(i)), QStringLiteral("Valve %1").arg(i));
            QCOMPARE(texts.value(QString::number(parse.maxHandle + 1 + quint64(i), 16).toUpper()), QStringLiteral("阀门 %1").arg(i));
        }
    }

    void nothingToPlaceStillCommits()
    {
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "Valve");
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        // VALVE has the same comparison key as Valve, so the plan is empty. The output must still
        // appear, as a copy with the same bytes.
        const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(
            in, {ok("A1", "VALVE")}, path("out.dxf"), NativeDxfParser().parse(in), config(), {});
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.textsWritten, 0);
        QCOMPARE(result.editsApplied, 0);
        QCOMPARE(TestSupport::readFile(path("out.dxf")), TestSupport::readFile(in));
    }

    void insertionHandlesAndSeed_data()
    {
        QTest::addColumn<QString>("seed");
        QTest::addColumn<QString>("eol");
        QTest::newRow("seed, LF") << "100" << "\n";
        QTest::newRow("seed, CRLF") << "100" << "\r\n";
        QTest::newRow("no seed") << "" << "\n";
    }
    void insertionHandlesAndSeed()
    {
        QFETCH(QString, seed);
        QFETCH(QString, eol);
        Drawing d;
        d.handseed = seed;
        d.entities << mtext("2F0", 0, 0, 2.5, "Valve\\Pbody") << text("2F5", 0, 30, 2.5, "Gate");
        // The seed of 100 is lower than the handles in use, 2F0 and 2F5. The new ones must follow
        // the highest of them, as 2F6 and 2F7, and the seed becomes the next free one, 2F8.
        QByteArray bytes = d.bytes();
        if (eol == QLatin1String("\r\n"))
            bytes.replace("\n", "\r\n");
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, bytes);
        const ParseResult parse = NativeDxfParser().parse(in);
        const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(
            in, {ok("2F0", "阀门\n阀体"), ok("2F5", "闸门")}, path("out.dxf"), parse, config(), {});
        QVERIFY2(result.success, qPrintable(result.message));
        QCOMPARE(result.textsWritten, 2);
        const QByteArray out = TestSupport::readFile(path("out.dxf"));
        const QByteArray e = eol.toLatin1();
        // Builds the lines of a record with the line end of the row, so each search also proves
        // that the inserted records keep the line ends of the drawing.
        const auto seq = [&e](std::initializer_list<const char *> parts) {
            QByteArray out;
            for (const char *part : parts)
                out += QByteArray(part) + e;
            return out;
        };
        // The new MTEXT follows its source record, before the next group 0.
        const qsizetype source = out.indexOf(seq({"5", "2F0"}));
        const qsizetype inserted = out.indexOf(seq({"0", "MTEXT", "5", "2F6"}));
        const qsizetype next = out.indexOf(seq({"0", "TEXT", "5", "2F5"}));
        QVERIFY(source > 0 && inserted > source && next > inserted);
        QVERIFY(out.contains(seq({"0", "TEXT", "5", "2F7"})));
        // AC1018 is no UTF-8 version, so the translation stands in escapes, with its line break as
        // a paragraph code between them.
        QVERIFY(out.contains(seq({"\\U+9600\\U+95E8\\P\\U+9600\\U+4F53"})));
        if (seed.isEmpty())
            QVERIFY(!out.contains("$HANDSEED"));
        else
            QVERIFY(out.contains(seq({"$HANDSEED", "5", "2F8"})));
        const ParseResult reread = NativeDxfParser().parse(path("out.dxf"));
        QCOMPARE(textOf(reread, "2F0"), QStringLiteral("Valve\\Pbody"));
        QCOMPARE(textOf(reread, "2F7"), QStringLiteral("闸门"));
        // The source shrank to make room.
        QCOMPARE(out.count(QByteArray(e + "40" + e + "1.5" + e)), 2);
    }

    void cancelDuringCopy()
    {
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "Valve");
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        QList<qint64> seen;
        const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(
            in, {ok("A1", "阀门")}, path("out.dxf"), NativeDxfParser().parse(in), config(),
            [&](qint64 done, qint64 total) {
                // Progress is counted in millionths of the whole work, not in bytes. Another total
                // answers false and would show up as a cancel.
                if (total != 1000000)
                    return false;
                seen << done;
                return done < 550000;
            });
        QVERIFY(!result.success);
        QCOMPARE(result.message, QStringLiteral("Writing cancelled."));
        QVERIFY(!QFile::exists(path("out.dxf")));
        QVERIFY(contrastTemporaries().isEmpty());
        // The cancel takes effect at the first report from 550000 on, and none may follow it. The
        // upper bound shows that reports come often enough during the copy for a cancel to be
        // quick.
        QVERIFY(!seen.isEmpty() && seen.last() >= 550000 && seen.last() <= 800000);

        QList<qint64> all;
        const WriteResult done = NativeCadContrastWriter().writeAsWithConfig(
            in, {ok("A1", "阀门")}, path("out.dxf"), NativeDxfParser().parse(in), config(),
            [&](qint64 value, qint64) {
                all << value;
                return true;
            });
        QVERIFY(done.success);
        QVERIFY(std::is_sorted(all.cbegin(), all.cend()));
        QCOMPARE(all.last(), 1000000);
        QVERIFY(contrastTemporaries().isEmpty());
    }

    // The patched copy is the output's own save file: checked before it
    // replaces an older output, a cancel at the check keeps that output,
    // and nothing but the output is left in its folder either way. Block
    // texts (inline) and model-space texts (new entities) are read back in
    // their own sections.
    void writesThroughTheOutputsSaveFile()
    {
        Drawing d;
        d.blockEntities << text("B2", 0, 0, 2.5, "Block label");
        d.entities << text("A1", 0, 0, 2.5, "Valve") << mtext("A2", 0, 40, 2.5, "Pipe\\Psupport");
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        const QDir folder(m_dir->filePath("out"));
        QVERIFY(QDir().mkpath(folder.path()));
        const QString out = folder.filePath("out.dxf");
        // An output from before, with content that is no drawing, so it is easy to see whether it
        // was replaced.
        TestSupport::writeFile(out, "older output");
        const ParseResult parse = NativeDxfParser().parse(in);
        const QList<TranslationResult> results = {ok("A1", "阀门"), ok("A2", "管道支架"), ok("B2", "块标签")};

        const WriteResult cancelled = NativeCadContrastWriter().writeAsWithConfig(
            in, results, out, parse, config(), [](qint64 done, qint64) { return done < 950000; });
        QVERIFY(!cancelled.success);
        QCOMPARE(cancelled.message, QStringLiteral("Writing cancelled."));
        QCOMPARE(TestSupport::readFile(out), QByteArray("older output"));
        // Hidden files are listed too, since a save file left behind could have such a name.
        QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden), QStringList{"out.dxf"});

        const WriteResult written = NativeCadContrastWriter().writeAsWithConfig(in, results, out, parse, config(), {});
        QVERIFY2(written.success, qPrintable(written.message));
        QCOMPARE(written.textsWritten, 3);
        QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden), QStringList{"out.dxf"});
        QVERIFY(contrastTemporaries().isEmpty());
        const ParseResult reread = NativeDxfParser().parse(out);
        QCOMPARE(textOf(reread, "A1"), QStringLiteral("Valve"));
        QCOMPARE(textOf(reread, "B2"), QStringLiteral("Block label / 块标签"));
    }

    void warningsAreCapped()
    {
        Drawing d;
        QList<TranslationResult> results;
        for (int i = 0; i < 12; ++i) {
            // Twelve cells side by side, each from x - 5 to x + 60, 100 units apart, with the
            // bottom line at 8.75: the room that brings the warning about tight space in
            // tightCells.
            const double x = i * 100;
            const QString h = QString::number(0x100 + i * 8, 16).toUpper();
            d.entities << line(QString::number(0x101 + i * 8, 16), x - 5, 8.75, x + 60, 8.75)
                       << line(QString::number(0x102 + i * 8, 16), x - 5, 20, x + 60, 20)
                       << line(QString::number(0x103 + i * 8, 16), x - 5, 8.75, x - 5, 20)
                       << line(QString::number(0x104 + i * 8, 16), x + 60, 8.75, x + 60, 20)
                       << text(h, x, 10, 2.5, "Valve");
            results << ok(h, "阀门");
        }
        const QString in = path("in.dxf");
        TestSupport::writeFile(in, d.bytes());
        const WriteResult result = NativeCadContrastWriter().writeAsWithConfig(
            in, results, path("out.dxf"), NativeDxfParser().parse(in), config(), {});
        QVERIFY2(result.success, qPrintable(result.message));
        // At least twelve placements give a warning, yet the list has ten lines. The number of
        // bilingual texts next to it is not cut.
        QCOMPARE(result.warnings.split('\n').size(), 10);
        QCOMPARE(result.contrastCount, 12);
    }

    // ---- whole drawings, checked by an independent reader ----

    void generatedDrawings()
    {
        const TestSupport::ProcessResult made =
            TestSupport::run(TestSupport::python(), {scriptPath(), "make", m_dir->path()});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        // The script prints the paths of the drawings as a JSON list. The lower limit on their
        // number keeps the test from passing with an empty list.
        const QJsonArray paths = QJsonDocument::fromJson(made.out).array();
        QVERIFY(paths.size() >= 12);
        for (const QJsonValue &value : paths)
            checkBothModes(value.toString());
    }

    void realDrawings()
    {
        // Provides the folder of the sample files under the name fixtures, used in the lines that
        // follow.
        ZVK_REQUIRE_FIXTURES(fixtures);
        QStringList files;
        for (const char *name : {"example_2000.dxf", "example_r12.dxf", "2013_gh109_1.dxf", "2000_TS1.dxf",
                                 "2000_Leader.dxf", "r11_entities-2d.dxf"})
            files << fixtures + QStringLiteral("/cad/") + QLatin1String(name);
        const QString librecad = TestSupport::librecadDataDir();
        if (!librecad.isEmpty()) {
            // Title-block sheets: texts in cells drawn with lines.
            for (const char *name : {"/library/sheets/A4H.dxf", "/library/misc/a3.dxf"}) {
                const QString sample = librecad + QLatin1String(name);
                if (QFile::exists(sample))
                    files << sample;
            }
        }
        for (const QString &file : files) {
            // The work is done on a copy, because outputs are written into the test's folder and
            // the samples themselves must stay as they are.
            const QString copy = path(QFileInfo(file).fileName());
            QVERIFY(QFile::copy(file, copy));
            checkBothModes(copy);
        }
    }

    // An R12 drawing has no MTEXT and no subclass markers: a bilingual copy
    // of a Chinese title block translated into English gets TEXT records
    // only, one per line of a translation with line breaks, and opens clean.
    void legacyDrawingsGetTextOnly_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("handles"); // all, nohandles, noseed (handles but no $HANDSEED)
        QTest::newRow("append") << int(CadWriteMode::Append) << "all";
        QTest::newRow("prepend") << int(CadWriteMode::Prepend) << "all";
        QTest::newRow("append, handles off") << int(CadWriteMode::Append) << "nohandles";
        QTest::newRow("prepend, handles off") << int(CadWriteMode::Prepend) << "nohandles";
        QTest::newRow("append, no $HANDSEED") << int(CadWriteMode::Append) << "noseed";
        QTest::newRow("prepend, no $HANDSEED") << int(CadWriteMode::Prepend) << "noseed";
    }
    void legacyDrawingsGetTextOnly()
    {
        // One argument more asks the script for a drawing without handles or without a seed; for
        // "all" it is left out.
        QFETCH(int, mode);
        QFETCH(QString, handles);
        const QString source = path(QStringLiteral("r12.dxf"));
        QStringList args{scriptPath(), "r12", source};
        if (handles != QLatin1String("all"))
            args << handles;
        const TestSupport::ProcessResult made = TestSupport::run(TestSupport::python(), args);
        QVERIFY2(made.exitCode == 0, made.err.constData());
        const ParseResult parse = NativeDxfParser().parse(source);
        QVERIFY2(parse.success, qPrintable(parse.errorMessage));
        QCOMPARE(parse.dxfVersion, QStringLiteral("AC1009"));
        // The seed's place is known in the full drawing alone, while handles can be found without
        // a seed. The two lines make sure that the script really produced the state the row names.
        QCOMPARE(parse.handseedValueOffset >= 0, handles == QLatin1String("all"));
        QCOMPARE(parse.maxHandle > 0, handles != QLatin1String("nohandles"));

        // The second entry has a paragraph code and must become two TEXT records. The third is
        // long, which in a newer drawing would ask for an MTEXT with a column.
        const QHash<QString, QString> english = {
            {"技术要求", "TECHNICAL REQUIREMENTS"},
            {"未注圆角半径为2", "Fillet radii not shown: R2\\Pas per note 3"},
            {"材料", "Material: structural steel Q235B, hot-dip galvanised after welding, see the list"},
            {"审核", "Checked"},
            {"设计人员", "Designer"},
            {"设计", "Design"},
        };
        QList<TranslationResult> results;
        for (const TextEntity &entity : parse.entities) {
            // A text missing from the table would get an empty translation and drop out of the
            // test without notice, so it fails here.
            QVERIFY2(english.contains(entity.text), qPrintable(entity.text));
            results.append(ok(entity.id, english.value(entity.text)));
        }
        TaskConfig c = config(CadWriteMode(mode));
        c.sourceLang = QStringLiteral("zh-CN");
        c.targetLang = QStringLiteral("en");
        const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(parse, results, c, {});
        QVERIFY(plan.success);
        QCOMPARE(besideDiffers(parse, plan), QString());
        int stacks = 0;
        for (const CadContrastPlacement &p : plan.placements) {
            QVERIFY(p.kind == Kind::NewText || p.kind == Kind::Inline);
            if (p.textLines > 1) {
                ++stacks;
                QCOMPARE(p.textLines, 2);
                // The second line follows the first down the text's own up vector.
                QVERIFY(p.lineStepY < 0 && std::abs(p.lineStepX) < 1e-9);
            }
        }
        // One entry of the table has a line break, so exactly one placement may have more than one
        // line.
        QCOMPARE(stacks, 1);

        const QString output = path(QStringLiteral("r12_out.dxf"));
        const WriteResult written = NativeCadContrastWriter().writeAsWithConfig(source, results, output, parse, c, {});
        QVERIFY2(written.success, qPrintable(written.message));
        const TestSupport::ProcessResult run =
            TestSupport::run(TestSupport::python(), {scriptPath(), "check", source, output});
        QVERIFY2(run.exitCode == 0, run.err.constData());
        const QJsonObject report = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(report.value("readError").toString(), QString());
        // Neither markers nor other text types may appear, since a reader of this version does not
        // know them.
        QCOMPARE(report.value("subclassMarkers").toInt(-1), 0);
        QCOMPARE(report.value("textTypes").toArray(), QJsonArray{QStringLiteral("TEXT")});
        verifyReport(QStringLiteral("r12"), report, parse, plan);

        // No new handle without a $HANDSEED; the stack reads back line by line.
        const auto handlePairs = [](const QString &file) { return TestSupport::dxfGroupCount(file, "5"); };
        if (handles == QLatin1String("all"))
            QVERIFY(handlePairs(output) > handlePairs(source));
        else
            QCOMPARE(handlePairs(output), handlePairs(source));
        const ParseResult reread = NativeDxfParser().parse(output);
        QVERIFY2(reread.success, qPrintable(reread.errorMessage));
        // The pointers lead into reread, which stays unchanged to the end of the test. The two
        // lines of the stack are found by their text, as they may have no handles.
        QHash<QString, const TextEntity *> byText;
        for (const TextEntity &entity : reread.entities)
            byText.insert(entity.text, &entity);
        const TextEntity *first = byText.value(QStringLiteral("Fillet radii not shown: R2"));
        const TextEntity *second = byText.value(QStringLiteral("as per note 3"));
        QVERIFY(first && second);
        QVERIFY(second->y < first->y);
        QCOMPARE(second->x, first->x);
    }

    void cadtoolApply_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("below");
        QTest::newRow("append") << "append" << true;
        QTest::newRow("prepend") << "prepend" << false;
    }
    void cadtoolApply()
    {
        QFETCH(QString, mode);
        QFETCH(bool, below);
        Drawing d;
        d.entities << text("A1", 0, 0, 2.5, "Valve");
        TestSupport::writeFile(path("in.dxf"), d.bytes());
        // The tool takes its translations as one JSON object from handle to text, in UTF-8.
        TestSupport::writeFile(path("map.json"), QStringLiteral("{\"A1\": \"阀门\"}").toUtf8());
        const TestSupport::ProcessResult run = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/cadtool"),
            {"apply", "--mode", mode, "--source-lang", "en", "--translations", path("map.json"), path("in.dxf"),
             path("out.dxf")});
        QCOMPARE(run.exitCode, 0);
        const QJsonObject line = QJsonDocument::fromJson(run.out).object();
        // The number of keys and the start of the line, with its order of fields, are fixed here,
        // because other programs read this output.
        QCOMPARE(line.keys().size(), 8);
        QVERIFY(line.value("success").toBool());
        QCOMPARE(line.value("textsWritten").toInt(), 1);
        QVERIFY(run.out.startsWith("{\"success\":true,\"message\":\"\",\"warnings\":\""));
        // A drawing without a STYLE table: its STANDARD style draws no
        // Chinese and none can be added, which the result says.
        QVERIFY2(line.value("warnings").toString().contains(QLatin1String("A1")), run.out.constData());
        const ParseResult out = NativeDxfParser().parse(path("out.dxf"));
        for (const TextEntity &entity : out.entities) {
            if (entity.id == QLatin1String("301"))
                QCOMPARE(entity.y < 0, below);
        }
        QCOMPARE(textOf(out, "301"), QStringLiteral("阀门"));

        // Without an explicit source language the bilingual modes refuse.
        const TestSupport::ProcessResult refused = TestSupport::run(
            TestSupport::binDir() + QStringLiteral("/cadtool"),
            {"apply", "--mode", mode, "--translations", path("map.json"), path("in.dxf"), path("out2.dxf")});
        // The refusal shows in the exit code and in the JSON line, and it leaves no output file.
        QCOMPARE(refused.exitCode, 1);
        QVERIFY(refused.out.contains("\"success\":false"));
        QVERIFY(!QFile::exists(path("out2.dxf")));
    }

private:
    // Writes a source in both modes and compares each output with the script's report and with a
    // plan built anew.
    void checkBothModes(const QString &source)
    {
        const QByteArray before = TestSupport::readFile(source);
        const ParseResult parse = NativeDxfParser().parse(source);
        QVERIFY2(parse.success, qPrintable(source + ": " + parse.errorMessage));
        for (CadWriteMode mode : {CadWriteMode::Append, CadWriteMode::Prepend}) {
            const QString name = QFileInfo(source).fileName() + (mode == CadWriteMode::Append ? " append" : " prepend");
            WriteResult written;
            QList<TranslationResult> results;
            const QJsonObject report = writeAndCheck(source, mode, &written, &results);
            QVERIFY2(written.success, qPrintable(name + ": " + written.message));
            // The writer does not hand out its plan, so it is built a second time from the same
            // parse, results and settings. This works because the same input gives the same
            // handles and positions.
            const CadContrastLayoutPlan plan = CadContrastLayoutEngine::build(parse, results, config(mode), {});
            QVERIFY(written.textsWritten == plan.placements.size());
            verifyReport(name, report, parse, plan);
            // Sources of new entities read back unchanged.
            const ParseResult reread = NativeDxfParser().parse(written.outputPath);
            for (const CadContrastPlacement &p : plan.placements) {
                // The source of an inline placement now holds both languages and is left out. In
                // the other cases just height and style may change, so the text must come back as
                // it was parsed.
                if (p.kind != Kind::Inline)
                    QCOMPARE(textOf(reread, p.key), p.sourceText);
            }
        }
        // Looked at after both writes, so a change made by either mode would be seen.
        QCOMPARE(TestSupport::readFile(source), before);
    }
};

// Creates a core application without a display, which is enough for the parser and the layout and
// gives layoutCancelOnThreads the main thread it compares with.
QTEST_GUILESS_MAIN(DxfContrastTest)
#include "tst_dxf_contrast.moc"
