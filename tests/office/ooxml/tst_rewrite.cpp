/*
 * Runs small XML snippets and strings through the OOXML rewriting functions and compares what
 * comes back with the exact expected text. Most slots come in pairs: the one ending in _data fills
 * a table of rows, and its partner fetches one row, parses or builds the input, makes one edit and
 * compares. Paragraph and cell rows go through the helper rewritten(), which parses, edits and
 * serialises in that order and returns an error message in place of the XML when a step fails.
 * Sheet renames, numbering and formula references parse their own trees or work on plain strings.
 * No state passes from one slot to another, so a row can be added or run alone.
 */
#include "OfficeTests.h"

#include "office/OoxmlRewrite_p.h"
#include "office/OoxmlText.h"

#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace OoxmlRewrite;
using namespace Qt::Literals::StringLiterals;

namespace {

// rewritten() puts one of these into the root tag of a snippet and later removes it by exact text.
// They therefore have to match what the serialiser writes, double quotes included, or the
// declaration stays in the output and the rows no longer compare equal.
const QString W = QString::fromUtf8(R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")");
const QString A = QString::fromUtf8(R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")");
const QString S = QString::fromUtf8(R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")");

// Gives each font slot its own letter so that the expected XML shows where each font went: L in
// w:ascii and w:hAnsi or a:latin, E in the East Asian slot, C in the complex script slot.
RunTarget target(const QString &language)
{
    DocumentFontProfile fonts;
    fonts.latinFont = QStringLiteral("L");
    fonts.eastAsianFont = QStringLiteral("E");
    fonts.complexScriptFont = QStringLiteral("C");
    fonts.ok = true;
    return {fonts, language};
}

Layout layoutNamed(const QString &name)
{
    // Any name other than "before" or "after" becomes Replace, so a misspelt layout in a row runs
    // as a replacement instead of failing here.
    return name == QLatin1String("before") ? Layout::Before : name == QLatin1String("after") ? Layout::After
                                                                                            : Layout::Replace;
}

// The snippet's root with the namespace declaration put in, rewritten by
// `edit` on its first leaf paragraph (or the element named `element`), and
// written back without the declaration so the rows stay readable.
template<typename Edit>
QString rewritten(const QString &xml, const QString &declaration, Edit &&edit, const QString &element = {})
{
    // The first '>' is taken as the end of the root's start tag: "<w:p>..." becomes "<w:p" + "
    // xmlns:w=..." + ">...". A snippet must therefore begin with its root element, without an XML
    // declaration before it, and the root can't be self-closing, or the declaration would land
    // behind its slash.
    const qsizetype close = xml.indexOf(QLatin1Char('>'));
    const QString full = xml.first(close) + QLatin1Char(' ') + declaration + xml.sliced(close);
    QString error;
    OoxmlXmlTree tree = OoxmlXmlTree::parse(full.toUtf8(), &error);
    // The parser's message is returned as if it were the output, so the caller's comparison fails
    // and shows the reason.
    if (tree.root() == OoxmlXmlTree::none)
        return QStringLiteral("parse error: ") + error;
    // Without an element name the first leaf paragraph is edited, so in a snippet that wraps its
    // paragraph in w:body, w:tr or p:txBody it is still the inner w:p or a:p that reaches the
    // edit.
    const qint32 target = element.isEmpty() ? OoxmlText::paragraphs(tree).leaves.value(0, OoxmlXmlTree::none)
                                            : OoxmlText::elementsNamed(tree, tree.root(), element).value(0);
    edit(tree, target);
    // The edit only changes the tree; its effect becomes visible in the bytes written here. A
    // message in error takes the place of the XML, as after parsing.
    const QByteArray out = tree.serialise(QStringLiteral("part.xml"), &error);
    if (!error.isEmpty())
        return error;
    QString text = QString::fromUtf8(out);
    // Removes every occurrence, not just the one on the root. A new element that declares the same
    // namespace again would go unnoticed here, which is why
    // drawingParagraphBesideOneThatDeclaresItsPrefix() parses and serialises by itself.
    text.replace(QLatin1Char(' ') + declaration, QString());
    return text;
}

// Qt Test calls X_data() once and then X() for each row it added, so the names must stay paired,
// and each QFETCH must use the name and type given to addColumn. A failing QCOMPARE or QVERIFY
// returns from the slot at once, and the checks after it don't run for that row.
class OoxmlRewriteTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Header and footer codes stand as {{n}} in the unit text and come back
    // byte for byte; a translation that loses, repeats or reorders a code
    // gives nothing to write.
    void headerFooterCodes_data()
    {
        // The empty string has a meaning in three columns: an empty text skips the round trip, an
        // empty translation skips the join, and an empty written expects the join to give nothing.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("written");
        // Six codes are cut out and numbered from 1 in their order. The quoted font name is one
        // code although it holds a comma, and "&12" ends where the digits end, so "Title" stays as
        // text.
        QTest::newRow("sections, font, size, fields")
            << u"&L&\"Arial,Bold\"&12Title&CPage &P of &N"_s
            << QStringList{u"&L"_s, u"&\"Arial,Bold\""_s, u"&12"_s, u"&C"_s, u"&P"_s, u"&N"_s}
            << u"{{1}}{{2}}{{3}}Title{{4}}Page {{5}} of {{6}}"_s << u"{{1}}{{2}}{{3}}标题{{4}}第 {{5}} 页，共 {{6}} 页"_s
            << u"&L&\"Arial,Bold\"&12标题&C第 &P 页，共 &N 页"_s;
        // "&&" is a literal ampersand and not a code, so the text shows a single "&" and "&U" is
        // {{1}}. On the way back the ampersand is doubled again: "&" + {{1}} becomes "&&" + "&U",
        // which gives the three in a row.
        QTest::newRow("literal ampersand doubled back") << u"R&&D &Ureview"_s << QStringList{u"&U"_s}
                                                        << u"R&D {{1}}review"_s << u"研发&{{1}}评审"_s
                                                        << u"研发&&&U评审"_s;
        // A colour is either six hex digits (FF0000) or a theme number with a signed tint
        // (03+049), and the sign and number after &P or &N belong to the code. Were "+1" left in
        // the text, a translation could change it and shift the page number.
        QTest::newRow("colours and shifted page numbers")
            << u"&KFF0000Red &K03+049theme &P+1 of &N-1"_s
            << QStringList{u"&KFF0000"_s, u"&K03+049"_s, u"&P+1"_s, u"&N-1"_s}
            << u"{{1}}Red {{2}}theme {{3}} of {{4}}"_s << u"{{1}}红 {{2}}主题 {{3}}/{{4}}"_s
            << u"&KFF0000红 &K03+049主题 &P+1/&N-1"_s;
        // The translation begins with a digit right after the size code. Joined directly, "&14"
        // and "3号表" would read as size 143, so a space is put between them; "Sheet" needs none,
        // and the round trip gives "&14Sheet" back.
        QTest::newRow("a digit after a size stays apart") << u"&14Sheet"_s << QStringList{u"&14"_s}
                                                          << u"{{1}}Sheet"_s << u"{{1}}3号表"_s << u"&14 3号表"_s;
        // This row and the next two share one source and break one rule each: {{2}} missing, both
        // marks present but swapped, {{1}} given twice. In each the whole translation is refused;
        // no partly joined string comes back.
        QTest::newRow("mark lost") << u"&CPage &P"_s << QStringList{u"&C"_s, u"&P"_s} << u"{{1}}Page {{2}}"_s
                                   << u"{{1}}页"_s << QString();
        QTest::newRow("marks swapped") << u"&CPage &P"_s << QStringList{u"&C"_s, u"&P"_s} << u"{{1}}Page {{2}}"_s
                                       << u"{{2}}页{{1}}"_s << QString();
        QTest::newRow("mark repeated") << u"&CPage &P"_s << QStringList{u"&C"_s, u"&P"_s} << u"{{1}}Page {{2}}"_s
                                       << u"{{1}}{{1}}页{{2}}"_s << QString();
        // The source itself contains "{{1}}", which could not be told from a mark when joining.
        // The codes are still listed, but the text comes back empty.
        QTest::newRow("text holding braces is not read") << u"&LUse {{1}} here"_s << QStringList{u"&L"_s}
                                                         << QString() << QString() << QString();
    }

    void headerFooterCodes()
    {
        QFETCH(QString, value);
        QFETCH(QStringList, codes);
        QFETCH(QString, text);
        QFETCH(QString, translation);
        QFETCH(QString, written);
        const OoxmlText::HeaderFooterText split = OoxmlText::splitHeaderFooter(value);
        QCOMPARE(split.codes, codes);
        QCOMPARE(split.text, text);
        // Joining the untranslated text must give the source value back unchanged, so that a
        // header nobody translated is not altered by the split alone.
        if (!text.isEmpty())
            QCOMPARE(OoxmlText::joinHeaderFooter(split, text), value);
        if (!translation.isEmpty())
            QCOMPARE(OoxmlText::joinHeaderFooter(split, translation), written);
    }

    // A sheet's headers and footers stand under the sheet and under each
    // custom view: both are found, in document order, with nothing taken
    // from the cells.
    void headerFooterPlaces()
    {
        // The first custom view has no headerFooter and must add nothing; the second has one, and
        // it stands before the sheet's own in the document. The cell text "Cell" is there to show
        // that cells are left out.
        const QByteArray xml = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                               R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>Cell</t></is></c></row>)"
                               R"(</sheetData>)"
                               R"(<customSheetViews><customSheetView guid="{1}"><pageMargins/></customSheetView>)"
                               R"(<customSheetView guid="{2}"><headerFooter><oddHeader>&amp;CView head</oddHeader>)"
                               R"(</headerFooter></customSheetView></customSheetViews>)"
                               R"(<pageMargins/><headerFooter differentFirst="1"><oddHeader>&amp;LHead</oddHeader>)"
                               R"(<oddFooter>&amp;CFoot</oddFooter><firstHeader>First</firstHeader></headerFooter>)"
                               R"(</worksheet>)";
        QString error;
        const OoxmlXmlTree tree = OoxmlXmlTree::parse(xml, &error);
        QVERIFY2(tree.root() != OoxmlXmlTree::none, qPrintable(error));
        QStringList found;
        // Name and text are joined into one string, so one comparison checks which elements were
        // found, their order and their content. textContent() gives "&amp;C" as "&C".
        for (const qint32 element : OoxmlText::headerFooterElements(tree))
            found.append(tree.localName(element).toString() + u"="_s + tree.textContent(element));
        QCOMPARE(found, (QStringList{u"oddHeader=&CView head"_s, u"oddHeader=&LHead"_s, u"oddFooter=&CFoot"_s,
                                     u"firstHeader=First"_s}));
    }

    // The node a binding names, with the prefixes mapped as Word writes them.
    void boundNodes_data()
    {
        QTest::addColumn<QString>("xpath");
        QTest::addColumn<QString>("mappings");
        QTest::addColumn<QString>("found"); // its text, or "@name" for an attribute; empty: none
        // The mapping's prefixes differ from the document's: the path says ns1 and ns0 where the
        // XML says cp and dc. A match therefore has to compare namespace URIs, not prefixes.
        const QString core = u"xmlns:ns0='http://purl.org/dc/elements/1.1/' "
                             u"xmlns:ns1='http://schemas.openxmlformats.org/package/2006/metadata/core-properties' "_s;
        // Double quotes here and single quotes in the mapping above: both forms have to be read.
        // The document for this mapping uses a default namespace, so its elements have no prefix
        // at all.
        const QString own = u"xmlns:ns0=\"urn:plant\""_s;
        QTest::newRow("core title") << u"/ns1:coreProperties[1]/ns0:title[1]"_s << core << u"Report"_s;
        QTest::newRow("no positions") << u"/ns1:coreProperties/ns0:creator"_s << core << u"Ann"_s;
        // A title exists, but in the namespace of ns0. Asking for it under ns1 must find nothing,
        // since an equal local name is not enough.
        QTest::newRow("namespace differs") << u"/ns1:coreProperties[1]/ns1:title[1]"_s << core << QString();
        QTest::newRow("unmapped prefix") << u"/ns1:coreProperties[1]/ns9:title[1]"_s << core << QString();
        // Positions count from 1 among elements of the same name: pump[2] is the second pump,
        // "P-2". With two pumps, pump[3] in the next row finds nothing and doesn't fall back to
        // the last one.
        QTest::newRow("second of a name") << u"/ns0:plant[1]/ns0:pump[2]"_s << own << u"P-2"_s;
        QTest::newRow("past the last") << u"/ns0:plant[1]/ns0:pump[3]"_s << own << QString();
        // For a path ending in an attribute the returned node is the element that carries it, here
        // the first pump, and the attribute's name comes back through the out parameter.
        QTest::newRow("attribute") << u"/ns0:plant[1]/ns0:pump[1]/@tag"_s << own << u"@tag"_s;
        // Paths outside the supported form give no node, even where a full XPath engine could
        // resolve them: this one lacks the leading slash, and the next has last() in place of a
        // number although pumps exist.
        QTest::newRow("relative path") << u"ns0:plant[1]"_s << own << QString();
        QTest::newRow("a function") << u"/ns0:plant[1]/ns0:pump[last()]"_s << own << QString();
    }

    void boundNodes()
    {
        QFETCH(QString, xpath);
        QFETCH(QString, mappings);
        QFETCH(QString, found);
        // The document follows from the path: any xpath containing "coreProperties" runs against
        // the core properties, any other against the plant. A new row has to fit one of the two.
        const QByteArray xml = xpath.contains(u"coreProperties"_s)
            ? QByteArray("<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                         "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Report</dc:title>"
                         "<dc:creator>Ann</dc:creator></cp:coreProperties>")
            : QByteArray("<plant xmlns=\"urn:plant\"><pump tag=\"A\">P-1</pump><pump>P-2</pump></plant>");
        QString error;
        const OoxmlXmlTree tree = OoxmlXmlTree::parse(xml, &error);
        QString attribute;
        const qint32 node = boundNode(tree, xpath, mappings, &attribute);
        // An empty expectation means "no node" and not a node with empty text, so a row can't
        // express a binding to an empty element.
        if (found.isEmpty()) {
            QCOMPARE(node, OoxmlXmlTree::none);
        } else if (found.startsWith(QLatin1Char('@'))) {
            QVERIFY(node != OoxmlXmlTree::none);
            QCOMPARE(attribute, found.sliced(1));
        } else {
            QVERIFY(node != OoxmlXmlTree::none);
            // A path to an element must leave the attribute name empty, because that is how a
            // caller tells the two kinds of result apart.
            QVERIFY(attribute.isEmpty());
            QCOMPARE(tree.textContent(node), found);
        }
    }

    void wordParagraph_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("expected");

        // These strings appear inside many of the expected runs: the fonts near the start of
        // w:rPr, the language near its end, with kept properties such as w:b between them. The
        // schema fixes this order, so swapping them is an error even though the properties are the
        // same.
        const QString fonts = QString::fromUtf8(R"(<w:rFonts w:ascii="L" w:hAnsi="L" w:eastAsia="E" w:cs="C"/>)");
        const QString fr = QString::fromUtf8(R"(<w:lang w:val="fr" w:eastAsia="fr"/>)");
        // The source runs hold 6 and 5 characters. 6/11 of the 16 in "Bonjour le monde" is about
        // 8.7, and the cut stands after the space at 8, giving "Bonjour " and "le monde". Each run
        // keeps its own bold or italic, and xml:space="preserve" keeps the space at the end of the
        // first.
        QTest::newRow("distributed over two runs, formatting kept")
            << "replace" << "fr" << "Bonjour le monde"
            << R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">Hello </w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>World</w:t></w:r></w:p>)"
            << R"(<w:p><w:r><w:rPr>)" + fonts + R"(<w:b/>)" + fr
                   + R"(</w:rPr><w:t xml:space="preserve">Bonjour </w:t></w:r><w:r><w:rPr>)" + fonts + R"(<w:i/>)"
                   + fr + R"(</w:rPr><w:t xml:space="preserve">le monde</w:t></w:r></w:p>)";
        // With a line feed the text is not shared out: the first run takes "Un", a w:br and
        // "deux", and the second is left as an empty w:r without fonts. The tab and break inside
        // the runs go, but the w:tab under w:tabs is a tab stop with the same element name and
        // must stay.
        QTest::newRow("line feed: whole text in the first run, tabs and breaks go, tab stops stay")
            << "replace" << "fr" << "Un\ndeux"
            << R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr><w:r><w:t>One</w:t><w:tab/></w:r><w:r><w:t>two</w:t><w:br/></w:r></w:p>)"
            << R"(<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr><w:r><w:rPr>)" + fonts + fr
                   + R"(</w:rPr><w:t xml:space="preserve">Un</w:t><w:br/><w:t xml:space="preserve">deux</w:t></w:r><w:r/></w:p>)";
        // The source's tab element already makes the indent, so the two spaces at the start of "
        // Texte" are dropped and the text follows the tab as "Texte". Keeping both would indent
        // twice.
        QTest::newRow("leading tab of the source kept")
            << "replace" << "fr" << "  Texte"
            << R"(<w:p><w:r><w:tab/><w:t>Text</w:t></w:r></w:p>)"
            << R"(<w:p><w:r><w:rPr>)" + fonts + fr
                   + R"(</w:rPr><w:tab/><w:t xml:space="preserve">Texte</w:t></w:r></w:p>)";
        // A paragraph whose only run is hidden must come back without any change; not even fonts
        // or language are written to the run.
        QTest::newRow("only hidden text: untouched")
            << "replace" << "fr" << "X"
            << R"(<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>Hidden</w:t></w:r></w:p>)"
            << R"(<w:p><w:r><w:rPr><w:vanish/></w:rPr><w:t>Hidden</w:t></w:r></w:p>)";
        // w:rStyle must stay first and w:rPrChange last, so the fonts go right after the style,
        // and w:rtl and w:lang go after w:b but ahead of the change mark. The w:rPr inside
        // w:rPrChange records the earlier properties and gets nothing new.
        QTest::newRow("new run properties in schema order: after rStyle, before rPrChange")
            << "replace" << "ar-EG" << "نص"
            << R"(<w:p><w:r><w:rPr><w:rStyle w:val="Hyperlink"/><w:b/><w:rPrChange w:id="1"><w:rPr/></w:rPrChange></w:rPr><w:t>Text</w:t></w:r></w:p>)"
            << R"(<w:p><w:r><w:rPr><w:rStyle w:val="Hyperlink"/>)" + fonts
                   + R"(<w:b/><w:rtl/><w:lang w:val="ar-EG" w:eastAsia="ar-EG"/><w:rPrChange w:id="1"><w:rPr/></w:rPrChange></w:rPr><w:t xml:space="preserve">نص</w:t></w:r></w:p>)";
        // The copy gets numId 0 because leaving out w:numPr would let the numbering of style H1
        // through; the source keeps numId 1, so the item is counted once. The page break goes to
        // the paragraph that now comes first. The outer spacing stays 240 before and 120 after,
        // with 0 on both sides of the seam, so the pair takes no extra space.
        QTest::newRow("before: properties without number (numId 0 against its style), section and page break; page break moves; spacing")
            << "before" << "fr" << "Titre"
            << R"(<w:body><w:p><w:pPr><w:pStyle w:val="H1"/><w:pageBreakBefore/><w:numPr><w:numId w:val="1"/></w:numPr><w:spacing w:before="240" w:after="120"/><w:jc w:val="left"/></w:pPr><w:r><w:t>Title</w:t></w:r></w:p></w:body>)"
            << R"(<w:body><w:p><w:pPr><w:pStyle w:val="H1"/><w:pageBreakBefore/><w:numPr><w:numId w:val="0"/></w:numPr><w:spacing w:before="240" w:after="0"/><w:jc w:val="left"/></w:pPr><w:r><w:rPr>)"
                   + fonts + fr
                   + R"(</w:rPr><w:t xml:space="preserve">Titre</w:t></w:r></w:p><w:p><w:pPr><w:pStyle w:val="H1"/><w:numPr><w:numId w:val="1"/></w:numPr><w:spacing w:before="0" w:after="120"/><w:jc w:val="left"/></w:pPr><w:r><w:t>Title</w:t></w:r></w:p></w:body>)";
        // A w:sectPr marks the last paragraph of its section. Left on the source, it would push
        // the translation into the next section, so it moves along. Both paragraphs end up with
        // w:id 2 because this test passes no RevisionIds; copiedRevisionMarksGetNewIds() covers
        // the renumbering.
        QTest::newRow("after: the section break moves to the new paragraph, before the revision mark")
            << "after" << "fr" << "Fin"
            << R"(<w:body><w:p><w:pPr><w:sectPr><w:pgSz w:w="11906"/></w:sectPr><w:pPrChange w:id="2"><w:pPr/></w:pPrChange></w:pPr><w:r><w:t>End</w:t></w:r></w:p></w:body>)"
            << R"(<w:body><w:p><w:pPr><w:pPrChange w:id="2"><w:pPr/></w:pPrChange></w:pPr><w:r><w:t>End</w:t></w:r></w:p><w:p><w:pPr><w:sectPr><w:pgSz w:w="11906"/></w:sectPr><w:pPrChange w:id="2"><w:pPr/></w:pPrChange></w:pPr><w:r><w:rPr>)"
                   + fonts + fr + R"(</w:rPr><w:t xml:space="preserve">Fin</w:t></w:r></w:p></w:body>)";
        // The text is split over the plain run and the linked one, "Voir " and "le site", just as
        // in a replacement. The copied w:hyperlink keeps r:id rId4 and its own declaration of r,
        // so both links use the same relationship.
        QTest::newRow("before: a run in a hyperlink goes into a copy of the hyperlink")
            << "before" << "fr" << "Voir le site"
            << R"(<w:body><w:p><w:r><w:t xml:space="preserve">See </w:t></w:r><w:hyperlink r:id="rId4" xmlns:r="urn:r"><w:r><w:rPr><w:rStyle w:val="Hyperlink"/></w:rPr><w:t>website</w:t></w:r></w:hyperlink></w:p></w:body>)"
            << R"(<w:body><w:p><w:r><w:rPr>)" + fonts + fr
                   + R"(</w:rPr><w:t xml:space="preserve">Voir </w:t></w:r><w:hyperlink r:id="rId4" xmlns:r="urn:r"><w:r><w:rPr><w:rStyle w:val="Hyperlink"/>)"
                   + fonts + fr
                   + R"(</w:rPr><w:t xml:space="preserve">le site</w:t></w:r></w:hyperlink></w:p><w:p><w:r><w:t xml:space="preserve">See </w:t></w:r><w:hyperlink r:id="rId4" xmlns:r="urn:r"><w:r><w:rPr><w:rStyle w:val="Hyperlink"/></w:rPr><w:t>website</w:t></w:r></w:hyperlink></w:p></w:body>)";
        // A second paragraph would be cut off in a row of fixed height, so the rule becomes
        // atLeast while the value stays 300. The source says "Exact" with a capital, so the
        // comparison has to ignore letter case.
        QTest::newRow("after in a row of exact height: the row may grow")
            << "after" << "fr" << "Cellule"
            << R"(<w:tr><w:trPr><w:trHeight w:val="300" w:hRule="Exact"/></w:trPr><w:tc><w:p><w:r><w:t>Cell</w:t></w:r></w:p></w:tc></w:tr>)"
            << R"(<w:tr><w:trPr><w:trHeight w:val="300" w:hRule="atLeast"/></w:trPr><w:tc><w:p><w:r><w:t>Cell</w:t></w:r></w:p><w:p><w:r><w:rPr>)"
                   + fonts + fr + R"(</w:rPr><w:t xml:space="preserve">Cellule</w:t></w:r></w:p></w:tc></w:tr>)";
        // A replacement adds no paragraph, so the fixed height is left as the document has it.
        QTest::newRow("replace in a row of exact height: the row stays")
            << "replace" << "fr" << "Cellule"
            << R"(<w:tr><w:trPr><w:trHeight w:val="300" w:hRule="exact"/></w:trPr><w:tc><w:p><w:r><w:t>Cell</w:t></w:r></w:p></w:tc></w:tr>)"
            << R"(<w:tr><w:trPr><w:trHeight w:val="300" w:hRule="exact"/></w:trPr><w:tc><w:p><w:r><w:rPr>)" + fonts
                   + fr + R"(</w:rPr><w:t xml:space="preserve">Cellule</w:t></w:r></w:p></w:tc></w:tr>)";
        // The style could bring a number, so numId 0 is added although the source has no w:numPr.
        // w:bidi belongs between w:numPr and w:spacing. The source's w:spacing gains before="0"
        // for the seam, written after the attribute that was already there.
        QTest::newRow("right to left: bidi in its place, rtl on the run")
            << "before" << "ar" << "نص"
            << R"(<w:body><w:p><w:pPr><w:pStyle w:val="N"/><w:spacing w:after="0"/><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:t>Text</w:t></w:r></w:p></w:body>)"
            << R"(<w:body><w:p><w:pPr><w:pStyle w:val="N"/><w:numPr><w:numId w:val="0"/></w:numPr><w:bidi/><w:spacing w:after="0"/><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:rPr>)"
                   + fonts + R"(<w:rtl/><w:lang w:val="ar" w:eastAsia="ar"/></w:rPr><w:t xml:space="preserve">نص</w:t></w:r></w:p><w:p><w:pPr><w:pStyle w:val="N"/><w:spacing w:after="0" w:before="0"/><w:rPr><w:b/></w:rPr></w:pPr><w:r><w:t>Text</w:t></w:r></w:p></w:body>)";
        // The copy brings the source's direction with it, and for English both w:bidi and w:rtl
        // must go, which leaves an empty w:pPr. Without a paragraph style no numId 0 is written.
        // The Arabic source keeps its direction.
        QTest::newRow("left to right: copied bidi and rtl go")
            << "after" << "en" << "Text"
            << R"(<w:body><w:p><w:pPr><w:bidi/></w:pPr><w:r><w:rPr><w:rtl/></w:rPr><w:t>نص</w:t></w:r></w:p></w:body>)"
            << R"(<w:body><w:p><w:pPr><w:bidi/></w:pPr><w:r><w:rPr><w:rtl/></w:rPr><w:t>نص</w:t></w:r></w:p><w:p><w:pPr/><w:r><w:rPr><w:rFonts w:ascii="L" w:hAnsi="L" w:eastAsia="E" w:cs="C"/><w:lang w:val="en" w:eastAsia="en"/></w:rPr><w:t xml:space="preserve">Text</w:t></w:r></w:p></w:body>)";
    }

    void wordParagraph()
    {
        QFETCH(QString, layout);
        QFETCH(QString, language);
        QFETCH(QString, translation);
        QFETCH(QString, xml);
        QFETCH(QString, expected);
        const QString out = rewritten(xml, W, [&](OoxmlXmlTree &tree, qint32 paragraph) {
            // The source text is read from the tree with unitText(), so the rows don't have to
            // repeat it and it can't drift from their XML.
            rewriteWordParagraph(tree, paragraph, OoxmlText::unitText(tree, paragraph), translation,
                                 layoutNamed(layout), target(language));
        });
        // Logged before the comparison, because a failing QCOMPARE leaves the function at once.
        if (out != expected)
            qWarning("written: %s", qPrintable(out));
        QCOMPARE(out, expected);
    }

    void drawingParagraph_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("language");
        // A percentage applied to font sizes; 100 means no change.
        QTest::addColumn<int>("scale");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("expected");

        const QString fonts = QString::fromUtf8(R"(<a:latin typeface="L"/><a:ea typeface="E"/><a:cs typeface="C"/>)");
        // 1800 × 120 / 100 = 2160, written to both runs. Attributes that exist are changed in
        // place, so lang stays ahead of sz, and b="1" on the second run is kept. The text is cut
        // at the same place as in the Word row.
        QTest::newRow("distributed, scaled by 120")
            << "replace" << "fr" << 120 << "Bonjour le monde"
            << R"(<a:p><a:r><a:rPr lang="en-US" sz="1800"/><a:t>Hello </a:t></a:r><a:r><a:rPr lang="en-US" sz="1800" b="1"/><a:t>World</a:t></a:r></a:p>)"
            << R"(<a:p><a:r><a:rPr lang="fr" sz="2160">)" + fonts
                   + R"(</a:rPr><a:t xml:space="preserve">Bonjour </a:t></a:r><a:r><a:rPr lang="fr" sz="2160" b="1">)"
                   + fonts + R"(</a:rPr><a:t xml:space="preserve">le monde</a:t></a:r></a:p>)";
        // At 100 the size stays 1800. The run had no lang, so the new one is appended after sz;
        // the expected strings depend on this attribute order.
        QTest::newRow("scale 100 leaves the size")
            << "replace" << "fr" << 100 << "Bonjour"
            << R"(<a:p><a:r><a:rPr sz="1800"/><a:t>Hello</a:t></a:r></a:p>)"
            << R"(<a:p><a:r><a:rPr sz="1800" lang="fr">)" + fonts
                   + R"(</a:rPr><a:t xml:space="preserve">Bonjour</a:t></a:r></a:p>)";
        // In DrawingML a break is a sibling of the runs and not part of one, so the second line
        // needs an a:br and a run of its own. That run copies the first one's properties (b="1"),
        // while the old second run is only emptied. Both additions go before a:endParaRPr, which
        // has to stay last in the paragraph.
        QTest::newRow("two lines: old breaks go, a new break and run before endParaRPr")
            << "replace" << "fr" << 100 << "Un\ndeux"
            << R"(<a:p><a:r><a:rPr b="1"/><a:t>One</a:t></a:r><a:br/><a:r><a:t>two</a:t></a:r><a:endParaRPr lang="en-US"/></a:p>)"
            << R"(<a:p><a:r><a:rPr b="1" lang="fr">)" + fonts
                   + R"(</a:rPr><a:t xml:space="preserve">Un</a:t></a:r><a:r><a:t xml:space="preserve"/></a:r><a:br><a:rPr lang="fr"><a:latin typeface="L"/><a:ea typeface="E"/></a:rPr></a:br><a:r><a:rPr b="1" lang="fr">)"
                   + fonts + R"(</a:rPr><a:t>deux</a:t></a:r><a:endParaRPr lang="en-US"/></a:p>)";
        // The copy loses the bullet through a:buNone, and its hanging indent becomes 0 while marL
        // stays, so its text starts at the same margin as the item's. Space before stays with the
        // upper paragraph and space after with the lower one; unlike in Word, the element at the
        // seam is removed and not set to 0.
        QTest::newRow("before a bulleted paragraph: no bullet, no indent, spacing")
            << "before" << "fr" << 100 << "Point"
            << R"(<p:txBody xmlns:p="urn:p"><a:p><a:pPr marL="342900" indent="-342900"><a:spcBef><a:spcPts val="600"/></a:spcBef><a:spcAft><a:spcPts val="600"/></a:spcAft><a:buFont typeface="Arial"/><a:buChar char="•"/><a:defRPr/></a:pPr><a:r><a:rPr lang="en-US"/><a:t>Item</a:t></a:r><a:endParaRPr lang="en-US"/></a:p></p:txBody>)"
            << R"(<p:txBody xmlns:p="urn:p"><a:p><a:pPr marL="342900" indent="0"><a:spcBef><a:spcPts val="600"/></a:spcBef><a:buNone/><a:defRPr/></a:pPr><a:r><a:rPr lang="fr">)"
                   + fonts
                   + R"(</a:rPr><a:t>Point</a:t></a:r><a:endParaRPr lang="fr"/></a:p><a:p><a:pPr marL="342900" indent="-342900"><a:spcAft><a:spcPts val="600"/></a:spcAft><a:buFont typeface="Arial"/><a:buChar char="•"/><a:defRPr/></a:pPr><a:r><a:rPr lang="en-US"/><a:t>Item</a:t></a:r><a:endParaRPr lang="en-US"/></a:p></p:txBody>)";
        // lvl counts from 0 but the style elements count from 1, so lvl="1" reads a:lvl2pPr. Its
        // 2000 × 80 / 100 = 1600 is written to the run, which had no size; the list style stays as
        // it was because other paragraphs may use it.
        QTest::newRow("size from the list style of the level, scale 80")
            << "replace" << "fr" << 80 << "Bonjour"
            << R"(<p:txBody xmlns:p="urn:p"><a:lstStyle><a:lvl2pPr><a:defRPr sz="2000"/></a:lvl2pPr></a:lstStyle><a:p><a:pPr lvl="1"/><a:r><a:rPr/><a:t>Hello</a:t></a:r></a:p></p:txBody>)"
            << R"(<p:txBody xmlns:p="urn:p"><a:lstStyle><a:lvl2pPr><a:defRPr sz="2000"/></a:lvl2pPr></a:lstStyle><a:p><a:pPr lvl="1"/><a:r><a:rPr lang="fr" sz="1600">)"
                   + fonts + R"(</a:rPr><a:t xml:space="preserve">Bonjour</a:t></a:r></a:p></p:txBody>)";
        // Neither the run nor anything around it gives a size, so 150 has nothing to multiply. No
        // sz is written, since a guessed base could change the title's size by any amount.
        QTest::newRow("chart paragraph without sizes keeps its size")
            << "replace" << "fr" << 150 << "Titre"
            << R"(<c:rich xmlns:c="urn:c"><a:p><a:r><a:t>Title</a:t></a:r></a:p></c:rich>)"
            << R"(<c:rich xmlns:c="urn:c"><a:p><a:r><a:rPr lang="fr">)" + fonts
                   + R"(</a:rPr><a:t xml:space="preserve">Titre</a:t></a:r></a:p></c:rich>)";
        // The schema wants the fonts after the fill and before a:hlinkClick, a:rtl and a:extLst,
        // so appending them at the end would be wrong. The direction is set twice, as rtl="1" on a
        // new a:pPr and on the run, and only in the added paragraph.
        QTest::newRow("fonts before hyperlink, rtl and extLst; right to left")
            << "after" << "ar" << 100 << "نص"
            << R"(<c:rich xmlns:c="urn:c"><a:p><a:r><a:rPr lang="en-US"><a:solidFill/><a:hlinkClick r:id="rId2" xmlns:r="urn:r"/><a:rtl/><a:extLst/></a:rPr><a:t>Link</a:t></a:r></a:p></c:rich>)"
            << R"(<c:rich xmlns:c="urn:c"><a:p><a:r><a:rPr lang="en-US"><a:solidFill/><a:hlinkClick r:id="rId2" xmlns:r="urn:r"/><a:rtl/><a:extLst/></a:rPr><a:t>Link</a:t></a:r></a:p><a:p><a:pPr rtl="1"><a:buNone/></a:pPr><a:r><a:rPr lang="ar" rtl="1"><a:solidFill/>)"
                   + fonts
                   + R"(<a:hlinkClick r:id="rId2" xmlns:r="urn:r"/><a:rtl/><a:extLst/></a:rPr><a:t>نص</a:t></a:r></a:p></c:rich>)";
    }

    void drawingParagraph()
    {
        QFETCH(QString, layout);
        QFETCH(QString, language);
        QFETCH(int, scale);
        QFETCH(QString, translation);
        QFETCH(QString, xml);
        QFETCH(QString, expected);
        const QString out = rewritten(xml, A, [&](OoxmlXmlTree &tree, qint32 paragraph) {
            rewriteDrawingParagraph(tree, paragraph, translation, layoutNamed(layout), target(language), scale);
        });
        if (out != expected)
            qWarning("written: %s", qPrintable(out));
        QCOMPARE(out, expected);
    }

    // openpyxl declares xmlns:a on each chart paragraph: the new one beside
    // it needs its own declaration to stay in the DrawingML namespace.
    void drawingParagraphBesideOneThatDeclaresItsPrefix()
    {
        // The prefix is declared on the paragraph and not on the root, so it is out of scope for a
        // sibling placed before it.
        const QByteArray xml = R"(<c:rich xmlns:c="urn:c"><a:p xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:r><a:t>Title</a:t></a:r></a:p></c:rich>)";
        QString error;
        OoxmlXmlTree tree = OoxmlXmlTree::parse(xml, &error);
        rewriteDrawingParagraph(tree, OoxmlText::paragraphs(tree).leaves.first(), QStringLiteral("Titre"),
                                Layout::Before, target(QStringLiteral("fr")), 100);
        const QByteArray out = tree.serialise(QStringLiteral("chart.xml"), &error);
        // With Layout::Before the added paragraph comes first, so the start of the output is
        // enough to show that it has its own declaration.
        const QByteArray start = R"(<c:rich xmlns:c="urn:c"><a:p xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:pPr>)";
        QVERIFY2(out.startsWith(start), out.constData());
        // Parsing the output again catches a prefix left undeclared anywhere in the part, which
        // the comparison of the start would miss.
        const OoxmlXmlTree again = OoxmlXmlTree::parse(out, &error);
        QVERIFY2(again.root() != OoxmlXmlTree::none, qPrintable(error));
    }

    void cellString_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("translation");
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("declaration");
        QTest::addColumn<QString>("expected");
        // A bold run followed by a phonetic reading. A replacement drops both: sb and eb count
        // characters of the old text, so the reading would point at the wrong ones. The single new
        // run has a font and a charset but no bold.
        const QString source = QString::fromUtf8(R"(<sst><si><r><rPr><b/></rPr><t>Pump</t></r><rPh sb="0" eb="1"><t>p</t></rPh></si></sst>)");
        QTest::newRow("replace, latin font")
            << "replace" << "Pompe" << source << S
            << R"(<sst><si><r><rPr><rFont val="L"/><charset val="1"/></rPr><t xml:space="preserve">Pompe</t></r></si></sst>)";
        // A cell string without runs. To give the translation a font of its own, the bare t has to
        // become an r as well, which is why the source text also moves into a run.
        const QString plain = QStringLiteral("<sst><si><t>Pump</t></si></sst>");
        // A cell has no paragraphs, so the two languages are set apart by a line feed at the end
        // of whichever run comes first: after the translation here, after "Pump" in the next row.
        QTest::newRow("before, CJK translation in the East Asian font")
            << "before" << "泵" << plain << S
            << "<sst><si><r><rPr><rFont val=\"E\"/><charset val=\"1\"/></rPr><t xml:space=\"preserve\">泵\n</t></r><r><t xml:space=\"preserve\">Pump</t></r></si></sst>";
        QTest::newRow("after, kana in the East Asian font")
            << "after" << "ポンプ" << plain << S
            << "<sst><si><r><t xml:space=\"preserve\">Pump\n</t></r><r><rPr><rFont val=\"E\"/><charset val=\"1\"/></rPr><t xml:space=\"preserve\">ポンプ</t></r></si></sst>";
        // The OpenXML SDK binds SpreadsheetML to x:; new unprefixed runs declare the default namespace.
        QTest::newRow("prefixed workbook")
            << "replace" << "Pompe" << R"(<x:sst><x:si><x:t>Pump</x:t></x:si></x:sst>)"
            << R"(xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main")"
            << R"(<x:sst><x:si><r xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><rPr><rFont val="L"/><charset val="1"/></rPr><t xml:space="preserve">Pompe</t></r></x:si></x:sst>)";
    }

    void cellString()
    {
        QFETCH(QString, layout);
        QFETCH(QString, translation);
        QFETCH(QString, xml);
        QFETCH(QString, declaration);
        QFETCH(QString, expected);
        const QString out = rewritten(
            xml, declaration,
            [&](OoxmlXmlTree &tree, qint32 element) {
                // Only the fonts of the target go in, not its language. That 泵 and ポンプ get E while
                // "Pompe" gets L therefore follows from the characters of the translation.
                rewriteCellString(tree, element, OoxmlText::unitText(tree, element), translation, layoutNamed(layout),
                                  target(QStringLiteral("fr")).fonts);
            },
            QStringLiteral("si"));
        QCOMPARE(out, expected);
    }

    void sheetNames_data()
    {
        // A null translation stands for a sheet that keeps its name.
        QTest::addColumn<QStringList>("sheets");
        QTest::addColumn<QStringList>("translations");
        QTest::addColumn<QStringList>("expected");
        const QString forty(40, QLatin1Char('x'));
        // 30 letters and a character outside the BMP across the 31st unit.
        const QString astral = QString(30, QLatin1Char('y')) + QString::fromUtf8("\xF0\x9F\x98\x80") + u"z";
        QTest::newRow("slash") << QStringList{"Q"} << QStringList{"Q1/Q2"} << QStringList{"Q1-Q2"};
        // An apostrophe may stand inside a sheet name but not at its ends, so only the last one is
        // dropped.
        QTest::newRow("inner quotes stay") << QStringList{"A"} << QStringList{"Sales 'final'"} << QStringList{"Sales 'final"};
        // Sheet names are compared without regard to case, so "summary" collides with "Summary"
        // and gets "-2".
        QTest::newRow("two alike") << QStringList{"Sum", "Total"} << QStringList{"Summary", "summary"}
                                   << QStringList{"Summary", "summary-2"};
        // The quotes at the ends go first, and the question mark left between them turns into a
        // hyphen. When nothing at all remains, as with the two quotes in the next row, the name
        // falls back to "Sheet".
        QTest::newRow("only forbidden") << QStringList{"A"} << QStringList{"'?'"} << QStringList{"-"};
        QTest::newRow("empty") << QStringList{"A"} << QStringList{"''"} << QStringList{"Sheet"};
        // The limit is 31 UTF-16 units, so forty letters are cut to the first 31.
        QTest::newRow("forty characters") << QStringList{"A"} << QStringList{forty} << QStringList{forty.left(31)};
        // The pair takes units 31 and 32. A cut at 31 would keep half a character, so the name
        // ends after the 30 letters.
        QTest::newRow("surrogate pair at the cut") << QStringList{"A"} << QStringList{astral}
                                                   << QStringList{astral.left(30)};
        QTest::newRow("control characters dropped") << QStringList{"A"} << QStringList{u"Da\u0007ten"_s}
                                                    << QStringList{"Daten"};
        // The first sheet asks for a name that a later, untranslated sheet still has. Names that
        // stay must count as taken from the start, or two sheets would both be called "Sales".
        QTest::newRow("taken by an untranslated sheet")
            << QStringList{"销售", "Sales"} << QStringList{"Sales", QString()} << QStringList{"Sales-2", "Sales"};
    }

    void sheetNames()
    {
        QFETCH(QStringList, sheets);
        QFETCH(QStringList, translations);
        QFETCH(QStringList, expected);
        QString xml = QStringLiteral("<workbook><sheets>");
        // Names go into the XML without escaping, so the rows can't use an ampersand, a less-than
        // sign or a double quote in sheets.
        for (const QString &name : sheets)
            xml += QString::fromUtf8(R"(<sheet name="%1"/>)").arg(name);
        xml += QStringLiteral("</sheets></workbook>");
        QString error;
        OoxmlXmlTree tree = OoxmlXmlTree::parse(xml.toUtf8(), &error);
        // One renamer serves the whole loop: the row with two alike names works only if the second
        // rename knows what the first one gave out.
        WorksheetRenamer renamer(tree);
        for (qsizetype i = 0; i < translations.size(); ++i) {
            // Tests for null and not for empty, so an empty but non-null translation would still
            // be passed to rename().
            if (!translations.at(i).isNull())
                renamer.rename(i, translations.at(i));
        }
        QStringList names;
        for (const qint32 sheet : OoxmlText::elementsNamed(tree, tree.root(), u"sheet"))
            names.append(tree.attributeAfterEdits(sheet, u"name"));
        QCOMPARE(names, expected);
    }

    void sheetReferences_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("renames"); // old, new, old, new ...
        QTest::addColumn<QString>("expected");
        // A renamed single reference is written in quotes even where the new name could stand
        // bare; only 3-D ranges have bare forms.
        QTest::newRow("bare CJK name") << "销售!A1" << QStringList{"销售", "Sales"} << "'Sales'!A1";
        // One old name is the beginning of the other. The whole quoted name has to match, or "销售"
        // would be replaced inside "销售 (2)".
        QTest::newRow("quoted with a space") << "'销售 (2)'!$A$1" << QStringList{"销售 (2)", "Sales-2", "销售", "Sales"}
                                             << "'Sales-2'!$A$1";
        QTest::newRow("in a formula") << "SUM(Sheet1!A1:A3)+Sheet1!B1" << QStringList{"Sheet1", "Umsatz"}
                                      << "SUM('Umsatz'!A1:A3)+'Umsatz'!B1";
        QTest::newRow("name ending in the old one") << "MySheet1!A1" << QStringList{"Sheet1", "Umsatz"} << "MySheet1!A1";
        // "[1]" points to another workbook, whose Sheet1 is not the one being renamed.
        QTest::newRow("external workbook") << "[1]Sheet1!A1" << QStringList{"Sheet1", "Umsatz"} << "[1]Sheet1!A1";
        QTest::newRow("quote doubled") << "Data!A1" << QStringList{"Data", "O'Neil"} << "'O''Neil'!A1";
        // References are replaced in one pass. Renaming A to B first and then B to A would turn
        // both into A: "A!A1+B!B1" would end as 'A'!A1+'A'!B1.
        QTest::newRow("swap changes each reference once")
            << "A!A1+B!B1" << QStringList{"A", "B", "B", "A"} << "'B'!A1+'A'!B1";
        QTest::newRow("chain") << "'One'!A1&Two!A1" << QStringList{"One", "Two", "Two", "Three"}
                               << "'Two'!A1&'Three'!A1";
        // The quotes enclose both names and the colon together; quoting each end by itself is not
        // how a 3-D range is written.
        QTest::newRow("3-D range renamed as one")
            << "SUM(January:March!B1)" << QStringList{"January", "Jan total", "March", "Mar total"}
            << "SUM('Jan total:Mar total'!B1)";
        // Only one end is renamed, but its apostrophe forces quotes, and these then also enclose
        // the untouched "January".
        QTest::newRow("3-D range, one end renamed") << "SUM(January:March!B1)" << QStringList{"March", "O'Neil"}
                                                   << "SUM('January:O''Neil'!B1)";
        // The old range needed quotes because of its spaces and the new one doesn't, so they are
        // dropped. The single reference after it is quoted as usual, although it has the same new
        // name.
        QTest::newRow("3-D range quoted") << "SUM('Jan 1:Mar 3'!B1)+'Jan 1'!B1"
                                          << QStringList{"Jan 1", "一月", "Mar 3", "三月"}
                                          << "SUM(一月:三月!B1)+'一月'!B1";
        QTest::newRow("3-D range swapped") << "SUM(Sheet1:Sheet2!A1)" << QStringList{"Sheet1", "Sheet2", "Sheet2", "Sheet1"}
                                           << "SUM(Sheet2:Sheet1!A1)";
        QTest::newRow("3-D range of an external workbook") << "SUM([1]Sheet1:Sheet2!A1)"
                                                            << QStringList{"Sheet1", "A", "Sheet2", "B"}
                                                            << "SUM([1]Sheet1:Sheet2!A1)";
        // Here the colon joins two cells and not two sheets. Each Sheet1 is a reference of its
        // own, and the A1 before a colon must not be taken for the first sheet of a range.
        QTest::newRow("range between two sheet cells") << "SUM(Sheet1!A1:Sheet1!B2,A1:Sheet1!B2)"
                                                      << QStringList{"Sheet1", "表"}
                                                      << "SUM('表'!A1:'表'!B2,A1:'表'!B2)";
        // A doubled quote inside a literal doesn't end it, so the middle argument is one string
        // from its first quote to its last and stays as it is. The references on both sides of it
        // still change.
        QTest::newRow("string literals stay") << "IF(Sheet1!A1>0,\"Sheet1!A1 \"\"Sheet1\"\"!A1\",'Sheet1'!B1)"
                                              << QStringList{"Sheet1", "表"}
                                              << "IF('表'!A1>0,\"Sheet1!A1 \"\"Sheet1\"\"!A1\",'表'!B1)";
        QTest::newRow("hyperlink location") << "#'销售'!A1" << QStringList{"销售", "Sales"} << "#'Sales'!A1";
        // English names of letters, digits and "_" stand bare in a 3-D range
        // (LibreOffice reads the quoted range as #NAME?); names a reader could
        // take for a cell, a column, an R1C1 reference or a boolean are quoted.
        const QStringList months{"一月", "January", "三月", "March"};
        QTest::newRow("3-D range, English names bare") << "SUM(一月:三月!B1)" << months << "SUM(January:March!B1)";
        QTest::newRow("3-D range, digits and underscore bare")
            << "COUNTA('一月:三月'!B1)" << QStringList{"一月", "Month_1", "三月", "Q3_2024"} << "COUNTA(Month_1:Q3_2024!B1)";
        // Each name is used as the second end of a range whose first end, January, could stand
        // bare. The quotes around the whole range therefore come from this one name.
        const QList<std::pair<const char *, const char *>> readable{
            {"cell", "AB12"}, {"column", "XFD"}, {"R1C1", "R1C1"}, {"row of R1C1", "R2"}, {"column of R1C1", "c12"},
            {"boolean", "True"}, {"digit first", "2024"}, {"space", "Mar total"}, {"hyphen", "Q-3"}};
        for (const auto &[label, name] : readable)
            QTest::newRow(qPrintable(QStringLiteral("3-D range quoted, %1").arg(QLatin1String(label))))
                << "SUM(一月:三月!B1)" << QStringList{"一月", "January", "三月", QString::fromUtf8(name)}
                << QStringLiteral("SUM('January:%1'!B1)").arg(QString::fromUtf8(name));
        // Column names have at most three letters, so the four letters of "Plan" can't be a column
        // and "Plan2024" can't be a cell; both stay bare. "AB12" and "XFD" above are quoted
        // because they could be.
        QTest::newRow("3-D range, a letter and digits after three letters") << "SUM(一月:三月!B1)"
                                                                             << QStringList{"一月", "Plan", "三月", "Plan2024"}
                                                                             << "SUM(Plan:Plan2024!B1)";
        QTest::newRow("longest name first") << "Sheet 10!A1+'Sheet 1'!A1"
                                            << QStringList{"Sheet 1", "S1", "Sheet 10", "S10"} << "'S10'!A1+'S1'!A1";
    }

    void sheetReferences()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, renames);
        QFETCH(QString, expected);
        // The pairs go into a hash, which drops their order. The result for "Sheet 10" against
        // "Sheet 1" thus can't depend on how a row lists them; the renamer has to pick the right
        // name itself. A last name without a partner would be ignored.
        QHash<QString, QString> map;
        for (qsizetype i = 0; i + 1 < renames.size(); i += 2)
            map.insert(renames.at(i), renames.at(i + 1));
        QCOMPARE(renameSheetReferences(text, map), expected);
        QCOMPARE(quoteSheetName(QStringLiteral("O'Neil")), QStringLiteral("'O''Neil'"));
    }

    // A formula string that names a renamed sheet is told, not rewritten:
    // INDIRECT("Data!A1") and its quoted form; names that only end in the
    // old one and strings without "!" are not.
    void sheetNamesInStrings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("named");
        // Data stands both in the string and as a real reference. Only the string needs reporting,
        // because the reference outside it is simply renamed.
        QTest::newRow("INDIRECT") << "INDIRECT(\"Data!A1\")+Data!B1" << QStringList{"Data"};
        QTest::newRow("quoted inside the string") << "INDIRECT(\"'R&D'!A1\")" << QStringList{"R&D"};
        QTest::newRow("name ending in the old one") << "INDIRECT(\"MyData!A1\")" << QStringList{};
        // The string equals the sheet's name but has no "!", so it is ordinary text being compared
        // and not a reference.
        QTest::newRow("no reference shape") << "IF(A1=\"Data\",1,2)" << QStringList{};
        QTest::newRow("both") << "INDIRECT(\"Data!A1\")&INDIRECT(\"R&D!B2\")" << QStringList{"Data", "R&D"};
    }

    void sheetNamesInStrings()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, named);
        const SheetReferenceRenamer renamer({{QStringLiteral("Data"), QStringLiteral("数据")},
                                             {QStringLiteral("R&D"), QStringLiteral("研发")}});
        QSet<QString> found;
        // apply() does two jobs in one call: it returns the formula with the real references
        // renamed and adds to found the old names seen inside string literals.
        const QString renamed = renamer.apply(text, &found);
        // The new name followed by !A1 and a closing quote could only come from changing the
        // inside of a literal, so its absence shows that the string was left alone.
        QVERIFY(!renamed.contains(QStringLiteral("'数据'!A1\"")));
        QStringList names(found.cbegin(), found.cend());
        // A QSet has no fixed order, so the names are sorted, and the named column has to list
        // them in that order too.
        names.sort();
        QCOMPARE(names, named);
    }

    // Structured references follow renamed table columns, escapes included;
    // other tables, special items and string literals stay.
    void tableColumnReferences_data()
    {
        QTest::addColumn<QString>("formula");
        QTest::addColumn<QString>("expected");
        QTest::newRow("one column") << "SUM(Stock[Qty])" << "SUM(Stock[数量])";
        QTest::newRow("this row") << "Stock[[#This Row],[Qty]]*2" << "Stock[[#This Row],[数量]]*2";
        // The table and column match in another letter case, and "stock" stays as the formula
        // wrote it. The new name "单价 [元]" contains brackets, which get an apostrophe in front of
        // them; bare ones would end the column specifier early.
        QTest::newRow("range of columns, letter case") << "COUNTA(stock[[#Headers],[qty]:[Price]])"
                                                        << "COUNTA(stock[[#Headers],[数量]:[单价 '[元']]])";
        // The formula's "Cost '[USD']" has to be unescaped to "Cost [USD]" before it is looked up,
        // since the map holds plain names.
        QTest::newRow("escaped old name") << "SUM(Stock[Cost '[USD']])" << "SUM(Stock[成本])";
        QTest::newRow("other table") << "SUM(Orders[Qty])" << "SUM(Orders[Qty])";
        QTest::newRow("special item only") << "ROWS(Stock[#Data])" << "ROWS(Stock[#Data])";
        QTest::newRow("string literal") << "\"Stock[Qty]\"&Stock[Qty]" << "\"Stock[Qty]\"&Stock[数量]";
        // The table name must match as a whole; "MyStock" only ends in it.
        QTest::newRow("name ending in the table's") << "MyStock[Qty]" << "MyStock[Qty]";
    }

    void tableColumnReferences()
    {
        QFETCH(QString, formula);
        QFETCH(QString, expected);
        // The keys are in lower case and the new names are plain text without escapes. Lookups
        // therefore have to fold the formula's names to lower case, and escaping is left to the
        // moment of writing.
        const TableColumnRenames renames{
            {QStringLiteral("stock"),
             {{QStringLiteral("qty"), QStringLiteral("数量")},
              {QStringLiteral("price"), QStringLiteral("单价 [元]")},
              {QStringLiteral("cost [usd]"), QStringLiteral("成本")}}}};
        QCOMPARE(renameTableColumns(formula, renames), expected);
        // A line feed becomes _x000a_. Text that already looks like such an escape has its first
        // underscore written as _x005F_; otherwise decoding would turn the literal "_x0041_" into
        // "A". The next line checks the way back.
        QCOMPARE(encodeColumnName(QStringLiteral("A\nB _x0041_")), QStringLiteral("A_x000a_B _x005F_x0041_"));
        QCOMPARE(decodeColumnName(u"A_x000a_B _x005F_x0041_"), QStringLiteral("A\nB _x0041_"));
    }

    // Excel 2010's drop-downs, conditional formats and sparklines in extLst
    // hold their formula in xm:f: it is renamed there and every element stays.
    void referencesInExtensionLists()
    {
        // Four xm:f elements, two of them under one data validation. The prefixes are bound to
        // made-up URIs, so the formulas have to be found by element name and not by Microsoft's
        // namespaces.
        const QByteArray xml
            = R"(<worksheet xmlns:x14="urn:x14" xmlns:xm="urn:xm"><extLst><ext><x14:conditionalFormattings><x14:conditionalFormatting>)"
              R"(<x14:cfRule type="expression"><xm:f>lists!$B$2&gt;0</xm:f></x14:cfRule><xm:sqref>B1</xm:sqref></x14:conditionalFormatting>)"
              R"(</x14:conditionalFormattings></ext><ext><x14:dataValidations count="1"><x14:dataValidation type="list">)"
              R"(<x14:formula1><xm:f>lists!$A$2:$A$22</xm:f></x14:formula1><x14:formula2><xm:f>lists!$B$1</xm:f></x14:formula2>)"
              R"(<xm:sqref>A1:A5</xm:sqref></x14:dataValidation></x14:dataValidations></ext><ext><x14:sparklineGroups>)"
              R"(<x14:sparklineGroup><x14:sparklines><x14:sparkline><xm:f>lists!B2:D2</xm:f><xm:sqref>C1</xm:sqref>)"
              R"(</x14:sparkline></x14:sparklines></x14:sparklineGroup></x14:sparklineGroups></ext></extLst></worksheet>)";
        const SheetReferenceRenamer renamer({{QStringLiteral("lists"), QStringLiteral("译lists")}});
        QString error;
        OoxmlXmlTree tree = OoxmlXmlTree::parse(xml, &error);
        QVERIFY(renamer.repair(tree));
        QString expected = QString::fromUtf8(xml);
        // The expected part is the input with just the text after each ">lists!" changed, so a
        // lost element, a touched xm:sqref or an unescaped &gt; would all fail the comparison.
        expected.replace(QStringLiteral(">lists!"), QStringLiteral(">'译lists'!"));
        QCOMPARE(QString::fromUtf8(tree.serialise(QStringLiteral("sheet.xml"), &error)), expected);
    }

    // Formulas of every kind, hyperlink locations and targets and pivot sources follow;
    // character references and escaped names are read as their text.
    void referencesInParts()
    {
        // The first formula spells 销售 as two character references, and R&D is stored as R&amp;D,
        // so a search in the raw text would miss them. The two relationships have the same target
        // and differ only in type; just the hyperlink may change.
        const QByteArray xml = R"(<worksheet><sheetData><row><c><f>&#38144;&#21806;!A1*2</f></c></row></sheetData>)"
                               R"(<conditionalFormatting><cfRule><formula>'R&amp;D'!$A$1&gt;0</formula></cfRule></conditionalFormatting>)"
                               R"(<dataValidations><dataValidation><formula1>销售!$A:$A</formula1></dataValidation></dataValidations>)"
                               R"(<hyperlinks><hyperlink ref="A1" location="'R&amp;D'!B2"/></hyperlinks>)"
                               R"(<worksheetSource sheet="R&amp;D" ref="A1:B2"/>)"
                               "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" Target=\"#销售!A1\"/>"
                               "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"#销售!A1\"/></worksheet>";
        const SheetReferenceRenamer renamer({{QStringLiteral("销售"), QStringLiteral("Sales")},
                                             {QStringLiteral("R&D"), QStringLiteral("Research")}});
        // mayReferTo() works on the raw bytes, so a part can be ruled out before it is parsed. It
        // must say yes wherever repair() would change something, or a stale reference would stay
        // behind.
        QVERIFY(renamer.mayReferTo(xml));
        QVERIFY(!renamer.mayReferTo("<worksheet><f>Other!A1</f></worksheet>"));
        QString error;
        OoxmlXmlTree tree = OoxmlXmlTree::parse(xml, &error);
        QVERIFY(renamer.repair(tree));
        // Formulas and locations get the quoted form, but worksheetSource holds a bare sheet name
        // and no reference, so it becomes Research without quotes.
        const QString expected = QString::fromUtf8(
            R"(<worksheet><sheetData><row><c><f>'Sales'!A1*2</f></c></row></sheetData>)"
            R"(<conditionalFormatting><cfRule><formula>'Research'!$A$1&gt;0</formula></cfRule></conditionalFormatting>)"
            R"(<dataValidations><dataValidation><formula1>'Sales'!$A:$A</formula1></dataValidation></dataValidations>)"
            R"(<hyperlinks><hyperlink ref="A1" location="'Research'!B2"/></hyperlinks>)"
            R"(<worksheetSource sheet="Research" ref="A1:B2"/>)"
            "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink\" Target=\"#'Sales'!A1\"/>"
            "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"#销售!A1\"/></worksheet>");
        QCOMPARE(QString::fromUtf8(tree.serialise(QStringLiteral("sheet.xml"), &error)), expected);
    }

    void numbering_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expectedFormat");
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<int>("count");
        // The format and the text of the level both change, yet the count is 1: it counts levels
        // and not edits. The counting style has to become decimal too, or "Chapter" would be
        // followed by a Chinese numeral.
        QTest::newRow("chapter") << "en-US" << "chineseCounting" << "第%1章" << "decimal" << "Chapter %1" << 1;
        QTest::newRow("article, Russian") << "ru-RU" << "decimal" << "第%1条" << "decimal" << "Статья %1" << 1;
        QTest::newRow("enumeration comma") << "de" << "decimal" << "%1、" << "decimal" << "%1." << 1;
        QTest::newRow("parentheses") << "fr" << "ideographDigital" << "（%1）" << "decimal" << "(%1)" << 1;
        // Nothing here is Chinese, so the level stays and isn't counted. The next row has Chinese
        // numbering but a Japanese target, where it reads naturally, so it stays as well.
        QTest::newRow("already Western") << "en" << "decimal" << "%1." << "decimal" << "%1." << 0;
        QTest::newRow("Japanese target") << "ja" << "chineseCounting" << "第%1章" << "chineseCounting" << "第%1章" << 0;
    }

    void numbering()
    {
        QFETCH(QString, language);
        QFETCH(QString, format);
        QFETCH(QString, text);
        QFETCH(QString, expectedFormat);
        QFETCH(QString, expectedText);
        QFETCH(int, count);
        // The three values go in with one arg() call on purpose. In a chain of single calls the
        // "%1" inside the level text would be taken for a place marker and overwritten by a later
        // one.
        const QString xml = QString::fromUtf8(R"(<w:numbering %1><w:abstractNum><w:lvl w:ilvl="0"><w:numFmt w:val="%2"/><w:lvlText w:val="%3"/></w:lvl></w:abstractNum></w:numbering>)")
                                .arg(W, format, text);
        QString error;
        OoxmlXmlTree tree = OoxmlXmlTree::parse(xml.toUtf8(), &error);
        QCOMPARE(localizeWordNumbering(tree, language), count);
        const qint32 level = OoxmlText::elementsNamed(tree, tree.root(), u"lvl").first();
        QCOMPARE(tree.attributeAfterEdits(firstChildByLocalName(tree, level, u"numFmt"), u"w:val"), expectedFormat);
        QCOMPARE(tree.attributeAfterEdits(firstChildByLocalName(tree, level, u"lvlText"), u"w:val"), expectedText);
    }

    void split_data()
    {
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("pieces");
        // 6/11 of 16 characters is about 8.7; the nearby space moves the cut to 8, so no word is
        // broken between two runs.
        QTest::newRow("cut after white space") << QStringList{"Hello ", "World"} << "Bonjour le monde"
                                               << QStringList{"Bonjour ", "le monde"};
        // One character for three runs of four each: the shares end at 1/3 and 2/3, nearest to 0
        // and 1, so the middle run gets the "x". There is still one piece per run, and the empty
        // ones clear the old text.
        QTest::newRow("short text leaves empty pieces") << QStringList{"aaaa", "bbbb", "cccc"} << "x"
                                                        << QStringList{"", "x", ""};
        const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
        // The text has 5 UTF-16 units, so the middle is 2.5, right at the pair in units 2 and 3.
        // The cut moves behind it, because half a pair can't be written as UTF-8.
        QTest::newRow("surrogate pair not split") << QStringList{"a", "b"} << QString(u"x" + smile + u"yy")
                                                  << QStringList{QString(u"x" + smile), "yy"};
    }

    void split()
    {
        QFETCH(QStringList, sources);
        QFETCH(QString, text);
        QFETCH(QStringList, pieces);
        QString xml = QStringLiteral("<p>");
        for (const QString &source : sources)
            xml += QStringLiteral("<r><t>%1</t></r>").arg(source);
        xml += QStringLiteral("</p>");
        QString error;
        const OoxmlXmlTree tree = OoxmlXmlTree::parse(xml.toUtf8(), &error);
        // The pieces are matched to the text elements by position, so there must be as many as
        // elements, in document order.
        QCOMPARE(splitAcrossTextElements(tree, text, collectTextElements(tree, tree.root())), pieces);
    }

    void rightToLeft_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("rtl");
        QTest::newRow("ar") << "ar" << true;
        QTest::newRow("ar-EG") << "ar-EG" << true;
        // An underscore separates the region just as a hyphen does, and the next row shows that
        // letter case doesn't matter.
        QTest::newRow("fa_IR") << "fa_IR" << true;
        QTest::newRow("CKB") << "CKB" << true;
        // "arn" begins with "ar" but is another language, so the whole primary subtag has to be
        // compared and not its first letters.
        QTest::newRow("arn") << "arn" << false;
        QTest::newRow("en") << "en" << false;
    }

    void rightToLeft()
    {
        QFETCH(QString, language);
        QFETCH(bool, rtl);
        QCOMPARE(isRightToLeftLanguage(language), rtl);
    }

    // Revision marks copied with the properties into the added paragraph get
    // ids above every id of the part; the source keeps its own.
    void copiedRevisionMarksGetNewIds_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("before") << "before";
        QTest::newRow("after") << "after";
    }

    void copiedRevisionMarksGetNewIds()
    {
        QFETCH(QString, layout);
        // The ids in use are 3 on the paragraph mark, 7 on the insertion around the run, 4 on the
        // run's property change and 12 on the bookmark. The bookmark sits outside the paragraph
        // and has the highest id, so looking at the paragraph alone would start too low.
        const QString xml = QStringLiteral(
            R"(<w:body><w:p><w:pPr><w:rPr><w:ins w:id="3" w:author="A" w:date="2024-01-01T00:00:00Z"/></w:rPr></w:pPr>)"
            R"(<w:ins w:id="7" w:author="A"><w:r><w:rPr><w:b/><w:rPrChange w:id="4" w:author="A"><w:rPr/></w:rPrChange></w:rPr>)"
            R"(<w:t>Text</w:t></w:r></w:ins></w:p><w:bookmarkStart w:id="12" w:name="x"/></w:body>)");
        const QString out = rewritten(xml, W, [&](OoxmlXmlTree &tree, qint32 paragraph) {
            // Made before the rewrite, while the tree still has only the source's ids, and passed
            // by pointer so that the copied marks draw their numbers from it.
            RevisionIds ids(tree);
            rewriteWordParagraph(tree, paragraph, QStringLiteral("Text"), QStringLiteral("文本"), layoutNamed(layout),
                                 target(QStringLiteral("zh-CN")), &ids);
        });
        static const QRegularExpression idPattern(QStringLiteral("w:id=\"([0-9]+)\""));
        QStringList ids;
        for (QRegularExpressionMatchIterator it = idPattern.globalMatch(out); it.hasNext();)
            ids.append(it.next().captured(1));
        QStringList sorted = ids;
        sorted.sort();
        // The set drops repeated values, so equal sizes mean that no id occurs twice in the
        // output.
        QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), ids.size());
        for (const char *kept : {"3", "4", "7", "12"})
            QVERIFY2(ids.contains(QLatin1String(kept)), qPrintable(out));
        // The first free ids after 12 are 13 and 14, one for the copied paragraph mark and one for
        // the copied property change.
        QVERIFY2(ids.contains(QStringLiteral("13")) && ids.contains(QStringLiteral("14")), qPrintable(out));
        // The copied mark changes only its id; author and date stay, so the revision is still
        // credited to the same person and time.
        QVERIFY2(out.contains(QStringLiteral("<w:ins w:id=\"13\" w:author=\"A\" w:date=\"2024-01-01T00:00:00Z\"/>")),
                 qPrintable(out));
    }

    // A bell in a reply would make the writer emit garbage: it is dropped.
    void forbiddenCharactersInTranslations()
    {
        // U+0007 and U+FFFF are both outside the characters XML 1.0 allows, even as character
        // references. Dropping them joins "Te", "xt" and nothing more into "Text".
        const QString out = rewritten(QStringLiteral("<w:p><w:r><w:t>Text</w:t></w:r></w:p>"), W,
                                      [](OoxmlXmlTree &tree, qint32 paragraph) {
                                          rewriteWordParagraph(tree, paragraph, QStringLiteral("Text"),
                                                               u"Te\u0007xt\uFFFF"_s, Layout::Replace,
                                                               target(QStringLiteral("fr")));
                                      });
        QVERIFY2(out.contains(QStringLiteral(">Text</w:t>")), qPrintable(out));
    }
};

} // namespace

// The class has internal linkage, so other test sources can only get at it through this function,
// as a plain QObject that the caller owns. The moc output included below is needed because
// Q_OBJECT stands in a source file and not in a header.
std::unique_ptr<QObject> makeOoxmlRewriteTest()
{
    return std::make_unique<OoxmlRewriteTest>();
}

#include "tst_rewrite.moc"
