/*
 * Extracts text units from Office packages in this process and checks them against three things:
 * keys and texts written out here for the edge files, what Python libraries read from the same
 * files, and the errors expected for damaged packages. The helpers form one path: a file name
 * becomes a DocumentTaskConfig, OoxmlDocument::extract turns it into a DocumentModel, and the
 * tests compare its units as pairs or look them up by key. A key is the part path, a number for
 * the location and an index, joined by "#", so numbering is tested as strictly as text. One test
 * looks at OoxmlXmlTree directly.
 */
#include "OfficeTests.h"

#include "office/OoxmlDocument.h"
#include "office/OoxmlText.h"
#include "office/OoxmlXmlTree.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTest>

namespace {

using Pairs = QList<QPair<QString, QString>>; // key, text

// Both switches are on by default, so a test that doesn't name them gets tab names, comments and
// notes as well.
DocumentModel extractFile(const QString &path, bool sheetNames = true, bool comments = true)
{
    DocumentTaskConfig config;
    config.inputPath = path;
    config.translateSheetNames = sheetNames;
    config.includeCommentsAndNotes = comments;
    return OoxmlDocument::extract(config);
}

DocumentModel extractData(const QString &name, bool sheetNames = true, bool comments = true)
{
    return extractFile(OfficeTestFiles::dataDir() + QLatin1Char('/') + name, sheetNames, comments);
}

// Turns a model into a plain list, so that one QCOMPARE covers the number, order, keys and texts
// of its units.
Pairs keysAndTexts(const DocumentModel &model)
{
    Pairs pairs;
    for (const DocumentTextUnit &unit : model.units)
        pairs.append({unit.key(), unit.text});
    return pairs;
}

// Returns a pointer into model.units, or null if no unit has the key. The model must stay alive
// and unchanged while the pointer is used, so don't pass a temporary.
const DocumentTextUnit *unitWithKey(const DocumentModel &model, const QString &key)
{
    for (const DocumentTextUnit &unit : model.units) {
        if (unit.key() == key)
            return &unit;
    }
    return nullptr;
}

// A failed run is only a warning here. Output that isn't a JSON object gives an empty one, and the
// callers catch that because they require non-empty results.
QJsonObject crossCheck(const QString &path)
{
    const TestSupport::ProcessResult run = TestSupport::run(
        TestSupport::python(), {OfficeTestFiles::fixtureScript(QStringLiteral("crosscheck.py")), path});
    if (run.exitCode != 0)
        qWarning("%s", run.err.constData());
    return QJsonDocument::fromJson(run.out).object();
}

class OoxmlExtractionTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void wordUnits()
    {
        const DocumentModel model = extractData(QStringLiteral("edge.docx"));
        QVERIFY2(model.ok, qPrintable(model.error));
        QCOMPARE(model.kind, DocumentKind::Docx);
        QCOMPARE(model.fileSize, QFileInfo(OfficeTestFiles::dataDir() + QStringLiteral("/edge.docx")).size());
        // The start of the paragraph keys in the main part: with u"3" appended it gives
        // "word/document.xml#0#3".
        const QString d = QStringLiteral("word/document.xml#0#");
        // Indexes 1 and 2 are absent because a paragraph without a unit still uses up its number.
        // Closing such gaps would change the key of each later paragraph.
        const Pairs expected = {
            {d + u"0", QStringLiteral("Title")},
            {d + u"3", QStringLiteral("Text")},
            {d + u"4", QStringLiteral("Shown")},                    // hidden runs left out
            {d + u"5", QStringLiteral("Kept added")},               // deleted and moved-away text out, inserted in
            {d + u"6", QStringLiteral("Label")},                    // both trailing tabs go
            {d + u"7", QStringLiteral("a\tb")},
            {d + u"8", QStringLiteral("日期：")},
            {d + u"9", QStringLiteral("日期 \u00a0:x")},
            {d + u"10", QStringLiteral("日\t期x")},
            {d + u"11", QStringLiteral("two words")},               // a run holding one space
            // The paragraph anchoring the box is a unit of its own sort, so
            // the paragraphs keep their numbers.
            {QStringLiteral("word/document.xml#4#0"), QStringLiteral("Anchor")},
            {d + u"12", QStringLiteral("Inside box")},
            {d + u"13", QStringLiteral("Second box")},
            {d + u"14", QStringLiteral("Linked text\nnext linefield")},
            {d + u"15", QStringLiteral("Control tag")},
            {d + u"16", QStringLiteral("Cdata & more")},
            {QStringLiteral("word/header1.xml#0#0"), QStringLiteral("Header text")},
            {QStringLiteral("word/footer2.xml#0#0"), QStringLiteral("Footer text")},
            {QStringLiteral("word/footnotes.xml#0#0"), QStringLiteral("Foot note")},
            {QStringLiteral("word/endnotes.xml#0#0"), QStringLiteral("End note")},
            {QStringLiteral("word/comments.xml#0#0"), QStringLiteral("Comment text")},
        };
        QCOMPARE(keysAndTexts(model), expected);
        const DocumentTextUnit &first = model.units.at(0);
        QCOMPARE(first.context(), QStringLiteral("part=word/document.xml"));
        QCOMPARE(first.partPath, QStringLiteral("word/document.xml"));
        QCOMPARE(first.location, DocumentUnitLocation::Paragraph);
        // The context adds the text of the unit before it, here "Title", which is the previous
        // unit and not the previous paragraph.
        QCOMPARE(model.units.at(1).context(), QStringLiteral("part=word/document.xml; previous=Title"));
        // Position and index differ: the second unit of the list is paragraph 3.
        QCOMPARE(model.units.at(1).index, 3);
        // Position 10 is "Anchor", between paragraphs 11 and 12. It has its own location, yet it
        // takes part in the chain of previous texts: it follows "two words" and comes before
        // "Inside box".
        QCOMPARE(model.units.at(10).location, DocumentUnitLocation::AnchorParagraph);
        QCOMPARE(model.units.at(10).context(), QStringLiteral("part=word/document.xml; previous=two words"));
        QCOMPARE(model.units.at(11).context(), QStringLiteral("part=word/document.xml; previous=Anchor"));
        // The header is the first unit of its part, so it has no previous text: the chain doesn't
        // run on from document.xml.
        QCOMPARE(model.units.at(16).context(), QStringLiteral("part=word/header1.xml"));
        QCOMPARE(model.units.last().kind, DocumentUnitKind::Comment);
        // Position 18 is the footnote. In Word files footnotes count as body text, and only the
        // comment has a kind of its own.
        QCOMPARE(model.units.at(18).kind, DocumentUnitKind::Body);
        // The package spells this folder "Word", and partPaths keeps that spelling, while the unit
        // keys above use "word".
        QVERIFY(model.partPaths.contains(QStringLiteral("Word/document.xml")));
    }

    void commentsAndNotesSwitch()
    {
        const DocumentModel word = extractData(QStringLiteral("edge.docx"), true, false);
        QVERIFY(word.ok);
        for (const DocumentTextUnit &unit : word.units) {
            // The word "notes" covers both footnotes.xml and endnotes.xml, so one switch has to
            // remove three parts.
            QVERIFY2(!unit.partPath.contains(QLatin1String("comments")) && !unit.partPath.contains(QLatin1String("notes")),
                     qPrintable(unit.key()));
        }
        // Headers are neither comments nor notes and must stay.
        QVERIFY(unitWithKey(word, QStringLiteral("word/header1.xml#0#0")));

        const DocumentModel slides = extractData(QStringLiteral("edge.PPTX"), true, false);
        QVERIFY(slides.ok);
        // Only the speaker note is gone. The slide texts keep the indexes 0 and 2 that they have
        // with notes included.
        QCOMPARE(keysAndTexts(slides), (Pairs{{QStringLiteral("ppt/slides/slide1.xml#0#0"), QStringLiteral("Slide title")},
                                              {QStringLiteral("ppt/slides/slide1.xml#0#2"), QStringLiteral("Body point")}}));
    }

    void presentationUnits()
    {
        const DocumentModel model = extractData(QStringLiteral("edge.PPTX"));
        QVERIFY2(model.ok, qPrintable(model.error));
        QCOMPARE(model.kind, DocumentKind::Pptx);
        QCOMPARE(model.units.size(), 3);
        QCOMPARE(model.units.at(1).context(), QStringLiteral("part=ppt/slides/slide1.xml; previous=Slide title"));
        // The note comes after the texts of the slide and, unlike a Word footnote, has the kind
        // Notes.
        const DocumentTextUnit &note = model.units.at(2);
        QCOMPARE(note.key(), QStringLiteral("ppt/notesSlides/notesSlide1.xml#0#0"));
        QCOMPARE(note.kind, DocumentUnitKind::Notes);
        QCOMPARE(note.text, QStringLiteral("Speaker note"));

        const DocumentModel ppt = extractData(QStringLiteral("edge.ppt"));
        QVERIFY(!ppt.ok);
        QCOMPARE(ppt.kind, DocumentKind::Unsupported);
        QCOMPARE(ppt.error, QStringLiteral("Only DOCX, XLSX and PPTX documents are supported."));
        // The size is filled in even for a file that is refused.
        QVERIFY(ppt.fileSize > 0);
    }

    void workbookUnits()
    {
        const DocumentModel model = extractData(QStringLiteral("edge.xlsx"));
        QVERIFY2(model.ok, qPrintable(model.error));
        QCOMPARE(model.kind, DocumentKind::Xlsx);
        // The middle number of the key goes with the location: 3 for a tab name, 1 for a shared
        // string, 2 for an inline string, 0 for the chart paragraph. Tab names come first, then
        // shared strings, sheets and charts. Skipped entries keep their index here too: "Données"
        // is 2 because "2024" is 1.
        const Pairs expected = {
            {QStringLiteral("xl/workbook.xml#3#0"), QStringLiteral("Summary")},
            {QStringLiteral("xl/workbook.xml#3#2"), QStringLiteral("Données")},   // "2024" and no name: no units
            {QStringLiteral("xl/sharedStrings.xml#1#0"), QStringLiteral("Alpha")},
            {QStringLiteral("xl/sharedStrings.xml#1#2"), QStringLiteral("Rich text")},
            {QStringLiteral("xl/sharedStrings.xml#1#3"), QStringLiteral("東京トウキョウ")}, // phonetic run read too
            {QStringLiteral("xl/worksheets/sheet1.xml#2#0"), QStringLiteral("Inline one")},
            {QStringLiteral("xl/worksheets/sheet1.xml#2#2"), QStringLiteral("Inline rich")},
            {QStringLiteral("xl/charts/chart1.XML#0#0"), QStringLiteral("Chart title")},
        };
        // "Left over" (#1#4) is shown by no cell: neither translated nor billed.
        QCOMPARE(keysAndTexts(model), expected);
        QCOMPARE(model.units.at(0).kind, DocumentUnitKind::SheetName);
        QCOMPARE(model.units.at(0).location, DocumentUnitLocation::SheetName);
        // Tab names and cell texts are described in words, and an inline string also names its
        // sheet. The chart title has the same "part=" form as paragraphs in Word files.
        QCOMPARE(model.units.at(0).context(), QStringLiteral("Excel worksheet tab name"));
        QCOMPARE(model.units.at(2).context(), QStringLiteral("Excel shared cell text"));
        QCOMPARE(model.units.at(5).context(), QStringLiteral("Excel inline cell text; part=xl/worksheets/sheet1.xml"));
        QCOMPARE(model.units.at(5).location, DocumentUnitLocation::InlineString);
        QCOMPARE(model.units.at(7).context(), QStringLiteral("part=xl/charts/chart1.XML"));

        const DocumentModel noNames = extractData(QStringLiteral("edge.xlsx"), false, true);
        // Exactly the two tab names, "Summary" and "Données", disappear: 8 units become 6.
        QCOMPARE(noNames.units.size(), expected.size() - 2);
        for (const DocumentTextUnit &unit : noNames.units)
            QVERIFY(unit.location != DocumentUnitLocation::SheetName);

        const DocumentModel noShared = extractData(QStringLiteral("noshared.xlsx"));
        QVERIFY2(noShared.ok, qPrintable(noShared.error));
        QCOMPARE(noShared.units.size(), 4);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("errorStart");
        // The message must begin with errorStart and end with errorPart. What lies between is left
        // open, and a row with an empty errorPart checks the beginning only.
        QTest::addColumn<QString>("errorPart");
        // The expected text stops after the line number, so the column and the wording of the
        // parser may change.
        QTest::newRow("broken XML") << QStringLiteral("broken-xml.docx")
                                    << QStringLiteral("word/document.xml: XML parse error at 1:") << QString();
        QTest::newRow("billion laughs")
            << QStringLiteral("laughs.docx") << QStringLiteral("word/document.xml: XML part refused: ")
            << QStringLiteral("it declares entities in a DOCTYPE, which Office never writes.");
        QTest::newRow("external entity") << QStringLiteral("external-entity.docx")
                                         << QStringLiteral("word/document.xml: XML part refused: ")
                                         << QStringLiteral("it declares entities in a DOCTYPE, which Office never writes.");
        // The part is named twice: once by the prefix that errors in a part get, and once inside
        // the message about reading it.
        QTest::newRow("understated size")
            << QStringLiteral("understated.docx")
            << QStringLiteral("word/document.xml: Could not read Office package part word/document.xml: ") << QString();
        QTest::newRow("text file") << QStringLiteral("text.docx")
                                   << QStringLiteral("The archive is not a valid Office Open XML package.") << QString();
        QTest::newRow("missing") << QStringLiteral("missing.pptx")
                                 << QStringLiteral("The Office package is not a readable ZIP archive.") << QString();
        // Refused before they take gigabytes: the texts once read, the
        // elements before the part is parsed.
        QTest::newRow("too many texts") << QStringLiteral("crowded.docx")
                                        << QStringLiteral("The document is too large to translate: it holds more than ")
                                        << QStringLiteral(" texts.");
        // The limit itself stands between the two checked pieces, so it can be changed without
        // touching these rows.
        QTest::newRow("too much text") << QStringLiteral("wordy.docx")
                                       << QStringLiteral("The document is too large to translate: it holds more than ")
                                       << QStringLiteral(" characters of text.");
        QTest::newRow("too many elements")
            << QStringLiteral("dense.docx")
            << QStringLiteral("word/document.xml: The document is too large to translate: it holds more than ")
            << QStringLiteral(" XML elements.");
    }

    void failures()
    {
        QFETCH(QString, file);
        QFETCH(QString, errorStart);
        QFETCH(QString, errorPart);
        QString error;
        const QString dir = OfficeTestFiles::badPackagesDir(&error);
        // Stops with the output of the generator, rather than with a misleading error about a
        // package that was never written.
        QVERIFY2(!dir.isEmpty(), qPrintable(error));
        const DocumentModel model = extractFile(dir + QLatin1Char('/') + file);
        QVERIFY(!model.ok);
        // A refused document must not hand over the texts read before the error, or part of it
        // could pass for the whole.
        QVERIFY(model.units.isEmpty());
        QVERIFY2(model.error.startsWith(errorStart), qPrintable(model.error));
        QVERIFY2(model.error.endsWith(errorPart), qPrintable(model.error));
    }

    // A workbook without its workbook part: the load message alone.
    void missingWorkbookPart()
    {
        QString error;
        const QString dir = OfficeTestFiles::badPackagesDir(&error);
        auto temp = TestSupport::makeTempDir();
        const QString copy = temp->filePath(QStringLiteral("book.xlsx"));
        // The package holds a Word document. Under a name ending in .xlsx it is read as a
        // workbook, and the workbook part is then not found.
        QVERIFY(QFile::copy(dir + QStringLiteral("/zip64.docx"), copy));
        const DocumentModel model = extractFile(copy);
        QVERIFY(!model.ok);
        // The message starts without a part path, unlike the "broken XML" row, where
        // "word/document.xml: " comes first.
        QVERIFY2(model.error.startsWith(QStringLiteral("XML parse error at ")), qPrintable(model.error));
    }

    // The tree keeps what a rewrite must write back.
    void treeKeepsWhitespaceAndNames()
    {
        QString error;
        // A small paragraph with the things a careless parser drops: a namespace declaration, a
        // comment, a text of one space, a line break between elements and a processing
        // instruction.
        const OoxmlXmlTree tree = OoxmlXmlTree::parse(
            "<w:p xmlns:w=\"urn:w\"><!--c--><w:r><w:t xml:space=\"preserve\"> </w:t></w:r>\n<?pi x?></w:p>", &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const qint32 root = tree.root();
        QCOMPARE(tree.qualifiedName(root), QStringLiteral("w:p"));
        // Namespace declarations can be read like other attributes, under their full name.
        QCOMPARE(tree.attribute(root, u"xmlns:w"), QStringLiteral("urn:w"));
        QCOMPARE(tree.kind(tree.firstChild(root)), OoxmlXmlTree::NodeKind::Comment);
        // The search goes by the local name: u"t" finds the element written as w:t.
        const QList<qint32> texts = OoxmlText::elementsNamed(tree, root, u"t");
        QCOMPARE(texts.size(), 1);
        // The space is the whole text of the run. If it were trimmed, the words on either side
        // would run together in the rewritten document.
        QCOMPARE(tree.textContent(texts.first()), QStringLiteral(" "));
        QCOMPARE(tree.attribute(texts.first(), u"xml:space"), QStringLiteral("preserve"));
        // Nodes are numbered in document order and end() is one past the last node inside an
        // element. For the root that is the node count, and the last node is the processing
        // instruction, which is written last.
        QCOMPARE(tree.end(root), tree.nodeCount());
        QCOMPARE(tree.kind(tree.nodeCount() - 1), OoxmlXmlTree::NodeKind::ProcessingInstruction);

        const OoxmlXmlTree broken = OoxmlXmlTree::parse("<a><b></a>", &error);
        // On failure there is no partial tree: root() is none, and error gives the line and
        // column.
        QCOMPARE(broken.root(), OoxmlXmlTree::none);
        QVERIFY2(error.startsWith(QStringLiteral("XML parse error at 1:")), qPrintable(error));
    }

    void matchesPythonDocx_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("python-docx") << QStringLiteral("report.docx");
        QTest::newRow("LibreOffice notes") << QStringLiteral("notes.docx");
    }

    void matchesPythonDocx()
    {
        QFETCH(QString, file);
        const DocumentModel model = extractData(file);
        QVERIFY2(model.ok, qPrintable(model.error));
        // The script answers with one array per part path. Each row has an index, and either a
        // text or an "aside" mark that takes it out of the comparison.
        const QJsonObject parts = crossCheck(OfficeTestFiles::dataDir() + QLatin1Char('/') + file)
                                      .value(QStringLiteral("parts")).toObject();
        QVERIFY(!parts.isEmpty());
        int compared = 0;
        for (auto it = parts.begin(); it != parts.end(); ++it) {
            // Indexes set aside in this part. The first loop has to finish before the second,
            // which uses the full set to excuse units.
            QSet<qint64> aside;
            for (const QJsonValue &row : it.value().toArray()) {
                const QJsonObject object = row.toObject();
                const qint64 index = object.value(QStringLiteral("index")).toInteger();
                if (object.value(QStringLiteral("aside")).toBool()) {
                    aside.insert(index);
                    continue;
                }
                // Builds the same key as the extractor from the script's numbering: index 3 in
                // word/document.xml becomes "word/document.xml#0#3". The two must therefore count
                // paragraphs alike.
                const QString key = it.key() + QStringLiteral("#0#") + QString::number(index);
                const DocumentTextUnit *unit = unitWithKey(model, key);
                QVERIFY2(unit, qPrintable(key));
                QCOMPARE(unit->text, object.value(QStringLiteral("text")).toString());
                ++compared;
            }
            // No unit that python-docx does not see.
            for (const DocumentTextUnit &unit : model.units) {
                // The other direction: a unit whose index the script neither lists nor sets aside
                // is text that the extractor found where there should be none.
                if (unit.partPath == it.key() && !aside.contains(unit.index)) {
                    bool seen = false;
                    for (const QJsonValue &row : it.value().toArray())
                        seen = seen || row.toObject().value(QStringLiteral("index")).toInteger() == unit.index;
                    QVERIFY2(seen, qPrintable(unit.key()));
                }
            }
        }
        // Without a minimum, an answer with nearly all rows set aside would pass although hardly
        // any text was compared.
        QVERIFY(compared >= 3);
    }

    void matchesOpenpyxl_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("openpyxl") << QStringLiteral("figures.xlsx");
        QTest::newRow("LibreOffice shared strings") << QStringLiteral("shared.xlsx");
    }

    void matchesOpenpyxl()
    {
        QFETCH(QString, file);
        const DocumentModel model = extractData(file);
        QVERIFY2(model.ok, qPrintable(model.error));
        const QJsonObject cells = crossCheck(OfficeTestFiles::dataDir() + QLatin1Char('/') + file);
        QStringList sheets;
        for (const QJsonValue &title : cells.value(QStringLiteral("sheets")).toArray()) {
            // Titles without a letter, such as "2024", give no unit, so they are taken out of the
            // script's list by the same rule.
            if (OoxmlText::hasLetter(title.toString()))
                sheets.append(title.toString());
        }
        // Indexes of shared strings that are left out of our side of the comparison. The script's
        // own list of strings is used as it comes.
        QSet<qint64> asideShared;
        for (const QJsonValue &index : cells.value(QStringLiteral("asideShared")).toArray())
            asideShared.insert(index.toInteger());
        // A set, because a shared string is one unit however many cells show it: the same text in
        // five cells counts once on both sides.
        QSet<QString> strings;
        for (const QJsonValue &text : cells.value(QStringLiteral("strings")).toArray())
            strings.insert(text.toString());

        QStringList ourSheets;
        QSet<QString> ourStrings;
        for (const DocumentTextUnit &unit : model.units) {
            // Units at other locations, such as chart titles, are passed over, since the
            // comparison is about tabs and cells only.
            if (unit.location == DocumentUnitLocation::SheetName)
                ourSheets.append(unit.text);
            else if (unit.location == DocumentUnitLocation::InlineString
                     || (unit.location == DocumentUnitLocation::SharedString && !asideShared.contains(unit.index)))
                ourStrings.insert(unit.text);
        }
        // Tabs are compared as lists, so their order counts. Cell texts are compared as sets, so
        // theirs doesn't.
        QCOMPARE(ourSheets, sheets);
        QCOMPARE(ourStrings, strings);
        // Two empty sets would be equal too. This makes sure that there was something to compare.
        QVERIFY(!strings.isEmpty());
    }

    // Every real-producer file reads without error, with its notes and charts.
    void producerFilesRead()
    {
        const DocumentModel slides = extractData(QStringLiteral("slides.pptx"));
        QVERIFY2(slides.ok, qPrintable(slides.error));
        QStringList texts;
        bool notes = false;
        for (const DocumentTextUnit &unit : slides.units) {
            texts.append(unit.text);
            // Both the kind and the text must match: the same words found as body text on a slide
            // would not do.
            notes = notes || (unit.kind == DocumentUnitKind::Notes && unit.text == QLatin1String("Mention the safety rules"));
        }
        // On failure the message lists the texts that were found, joined by "|".
        QVERIFY2(notes, qPrintable(texts.join(u'|')));
        QVERIFY(texts.contains(QStringLiteral("Replace the filter every month")));
        QVERIFY(texts.contains(QStringLiteral("Kosten 2024")));
        // A bare number is no unit, while "Kosten 2024" above is one because it contains letters.
        QVERIFY(!texts.contains(QStringLiteral("1000")));

        const DocumentModel figures = extractData(QStringLiteral("figures.xlsx"));
        bool chartTitle = false;
        for (const DocumentTextUnit &unit : figures.units)
            chartTitle = chartTitle || (unit.partPath.startsWith(QLatin1String("xl/charts/")) && unit.text == QLatin1String("Counts per part"));
        QVERIFY(chartTitle);
    }
};

} // namespace

// Hands the test to main.cpp, which can't name a class from the unnamed namespace above.
std::unique_ptr<QObject> makeOoxmlExtractionTest()
{
    return std::make_unique<OoxmlExtractionTest>();
}

#include "tst_extraction.moc"
