/*
 * Exercises OoxmlXmlTree from reading through editing to writing, with small inline XML and the
 * XML parts of the fixture packages. Nearly every check compares two routes to one result: the
 * quick parse against parseWithReader, a tree against its own reread output, settled units against
 * kept edits, or insertion beside a node against insertion by position. The helpers turn a tree
 * into text first, so a mismatch shows up as differing strings. A slot ending in _data supplies
 * the rows that the slot of the same name fetches, and the test slots build their own trees, so
 * they don't depend on running in a given order.
 */
#include "OfficeTests.h"

#include "office/OoxmlPackage.h"
#include "office/OoxmlXmlTree.h"

#include <QDir>
#include <QTest>

#include <functional>

namespace {

// Passed to insertElement along with a prefixed or plain name, so the tree can tell whether that
// prefix, or the default namespace, already stands for this URI at the insertion point.
const QString drawingMain = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/main");
const QString sheetMain = QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main");

// A failed parse is only warned about here, and the caller gets a tree whose root is none. The
// test then fails at its own comparison, with the warning above it in the log as the cause.
OoxmlXmlTree parsed(const QByteArray &xml)
{
    QString error;
    OoxmlXmlTree tree = OoxmlXmlTree::parse(xml, &error);
    if (tree.root() == OoxmlXmlTree::none)
        qWarning("%s", qPrintable(error));
    return tree;
}

// The part name matters only for the error text. Like parsed, this warns and carries on, so a
// write error shows up as output that differs from what the test expects.
QByteArray serialised(const OoxmlXmlTree &tree)
{
    QString error;
    const QByteArray out = tree.serialise(QStringLiteral("part.xml"), &error);
    if (!error.isEmpty())
        qWarning("%s", qPrintable(error));
    return out;
}

// One line per node in document order: what a reader of the part can see.
QStringList describe(const OoxmlXmlTree &tree)
{
    // The parent's number goes into each line, so two trees that hold the same nodes nested
    // differently don't compare equal. For <a>x</a> the second line is "1 0 |x": kind 1 for text,
    // parent 0, no name, then the text.
    QStringList lines;
    for (qint32 node = 0; node < tree.nodeCount(); ++node) {
        QString line = QString::number(int(tree.kind(node))) + QLatin1Char(' ')
                       + QString::number(tree.parent(node)) + QLatin1Char(' ') + tree.qualifiedName(node)
                       + QLatin1Char('|') + tree.text(node);
        // Attributes are listed in the order the tree gives them, so a round trip that merely
        // reorders them counts as a difference.
        for (const OoxmlXmlTree::Attribute &attribute : tree.attributes(node))
            line += QLatin1Char(' ') + tree.attributeName(attribute) + QLatin1Char('=')
                    + tree.attributeValue(attribute);
        lines.append(line);
    }
    return lines;
}

// The tree as its links show it: "name[text]{attributes}(children)" from
// `node` on along its siblings; an element shows no text, a PI its target and
// data, and only an element has attributes.
QString outline(const OoxmlXmlTree &tree, qint32 node)
{
    // The loop walks siblings and the recursion goes down through first children, so the result
    // depends on the links and not on the node numbers that describe uses.
    QStringList items;
    for (; node != OoxmlXmlTree::none; node = tree.nextSibling(node)) {
        // Nodes other than elements start with their kind number, followed by the name if there is
        // one. The instruction <?p d?> therefore comes out as "4p[d]" and a text node x as "1[x]".
        QString item = tree.isElement(node) ? tree.qualifiedName(node).toString()
                                            : QString::number(int(tree.kind(node))) + tree.qualifiedName(node);
        item += QLatin1Char('[') + tree.text(node) + QLatin1Char(']');
        if (const qsizetype attributes = tree.attributes(node).size())
            item += QLatin1Char('{') + QString::number(attributes) + QLatin1Char('}');
        const qint32 child = tree.firstChild(node);
        if (child != OoxmlXmlTree::none) {
            // A child that names another parent replaces the outline of its level with this
            // message, so the comparison fails and shows both numbers.
            if (tree.parent(child) != node)
                return QStringLiteral("child %1 has parent %2").arg(child).arg(tree.parent(child));
            item += QLatin1Char('(') + outline(tree, child) + QLatin1Char(')');
        }
        items.append(item);
    }
    return items.join(QLatin1Char(' '));
}

// Searches by node number, so of several matches the lowest number wins. copiesAndMovesElements
// relies on this: after v:x has been copied, the search still gives the parsed node and not the
// copy.
qint32 firstNamed(const OoxmlXmlTree &tree, QStringView qualifiedName)
{
    for (qint32 node = 0; node < tree.nodeCount(); ++node) {
        if (tree.isElement(node) && tree.qualifiedName(node) == qualifiedName)
            return node;
    }
    return OoxmlXmlTree::none;
}

using BesideSteps = QList<std::pair<int, bool>>; // (anchor, after); anchor 3 is the first run

// Qt Test runs the private slots as test functions. Since the class has Q_OBJECT and is defined in
// a .cpp file, the moc output has to be included at the end of that same file.
class OoxmlXmlWriterTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // parse -> serialise -> parse gives the same nodes for every XML part of
    // every committed package, and a part with a declaration keeps one saying UTF-8.
    void everyFixturePartRoundTrips()
    {
        const QStringList packages = QDir(OfficeTestFiles::dataDir())
                                         .entryList({QStringLiteral("*.docx"), QStringLiteral("*.xlsx"),
                                                     QStringLiteral("*.pptx"), QStringLiteral("*.PPTX")},
                                                    QDir::Files);
        // Without a lower limit, a wrong data directory would give an empty list and the loops
        // below would pass without testing anything. The count of parts at the end guards the loop
        // in the same way.
        QVERIFY(packages.size() >= 8);
        int parts = 0;
        for (const QString &name : packages) {
            const OoxmlPackage package(OfficeTestFiles::dataDir() + QLatin1Char('/') + name);
            QVERIFY2(package.isReadable(), qPrintable(name + QStringLiteral(": ") + package.errorMessage()));
            for (const QString &path : package.filePaths()) {
                // Packages also hold parts that aren't XML, such as images. Relationship parts are
                // XML in spite of their .rels ending, so they are taken in by name.
                if (!path.endsWith(QStringLiteral(".xml")) && !path.endsWith(QStringLiteral(".rels")))
                    continue;
                const QByteArray bytes = package.fileData(path);
                QString error;
                const OoxmlXmlTree tree = OoxmlXmlTree::parse(bytes, &error);
                if (tree.root() == OoxmlXmlTree::none)
                    continue; // deliberately damaged parts of the edge fixtures
                const QString where = name + QLatin1Char(':') + path;
                const QByteArray out = tree.serialise(path, &error);
                // serialise signals failure with an empty array, which can't be mistaken for a
                // written part because a tree with a root gives at least one tag.
                QVERIFY2(!out.isEmpty(), qPrintable(where + QStringLiteral(": ") + error));
                const OoxmlXmlTree again = OoxmlXmlTree::parse(out, &error);
                QVERIFY2(again.root() != OoxmlXmlTree::none, qPrintable(where + QStringLiteral(": ") + error));
                // Nodes are compared and not bytes, because writing may change quote style, the
                // spelling of references and the declaration without changing what a reader sees.
                QCOMPARE(describe(again), describe(tree));
                // White space in front is skipped only to find out whether the source had a
                // declaration. The output is tested untrimmed, so its declaration has to stand at
                // the very first byte.
                if (bytes.trimmed().startsWith("<?xml"))
                    QVERIFY2(out.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\""), qPrintable(where));
                else
                    QVERIFY2(!out.startsWith("<?xml"), qPrintable(where));
                // Counts the parts that got through the whole round trip; those skipped for a
                // failed parse don't help to reach the limit below.
                ++parts;
            }
        }
        QVERIFY(parts > 40);
    }

    // The quick reading of common parts builds exactly the nodes
    // QXmlStreamReader does, and anything it does not read ends in the
    // reader's own result and message.
    void quickReadingMatchesTheReader_data()
    {
        // One column is enough, as the expected result isn't written down: parseWithReader
        // supplies it for well-formed and malformed rows alike.
        QTest::addColumn<QByteArray>("xml");
        // Packs much ordinary syntax into one row: CR LF after the declaration, both quote styles,
        // the named entities, and one character written three ways, since &#x4E2D;, &#20013; and
        // the bytes E4 B8 AD are all U+4E2D. The four bytes after it are U+1D11E, which takes a
        // surrogate pair in a QString.
        QTest::newRow("common part")
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<a x=\"1\" y='2'>t &amp; "
                          "&#x4E2D;&#20013; \xE4\xB8\xAD \xF0\x9D\x84\x9E<b/>\n  <c:d e:f=\"&lt;&gt;&quot;&apos;\" />"
                          "\t</a  >\n");
        QTest::newRow("no declaration, spaces around") << QByteArray("  <a>x</a>  ");
        QTest::newRow("declaration without encoding") << QByteArray("<?xml version='1.0'?>\n\n<a/>\n");
        QTest::newRow("standalone no") << QByteArray("<?xml version=\"1.0\" standalone=\"no\" ?><a/>");
        QTest::newRow("version 1.1") << QByteArray("<?xml version=\"1.1\"?><a/>");
        // The lone byte E9 is a letter in Latin-1 but not valid UTF-8 here, so this row depends on
        // the declared encoding being followed.
        QTest::newRow("latin-1") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>");
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF<a>x</a>");
        // XML turns CR LF and a single CR into LF on reading, so the text becomes x, y and z on
        // three lines. A reading that copied the bytes straight through would differ.
        QTest::newRow("CR in text") << QByteArray("<a>x\r\ny\rz</a>");
        // In an attribute value a raw tab or line feed is read as a space, while the reference in
        // the next row yields a real line feed. The two rows keep those cases apart.
        QTest::newRow("tab and LF in a value") << QByteArray("<a v=\"x\ty\nz\"/>");
        QTest::newRow("LF reference in a value") << QByteArray("<a v=\"x&#10;y\"/>");
        QTest::newRow("CR reference in text") << QByteArray("<a>x&#13;y</a>");
        // XML forbids this sequence in text but allows it with the bracket escaped, and also
        // inside an attribute value. The next two rows cover those permitted forms.
        QTest::newRow("]]> in text") << QByteArray("<a>x]]>y</a>");
        QTest::newRow("]]&gt; in text") << QByteArray("<a>x]]&gt;y</a>");
        QTest::newRow("> in a value") << QByteArray("<a v=\"]]>\"/>");
        QTest::newRow("< in a value") << QByteArray("<a v=\"<\"/>");
        // This row and the three after it hold characters outside XML's permitted range, given raw
        // and by reference, because a reading has to check both ways in.
        QTest::newRow("control character") << QByteArray("<a>x\x01y</a>");
        QTest::newRow("control reference") << QByteArray("<a>&#1;</a>");
        QTest::newRow("U+FFFE reference") << QByteArray("<a>&#xFFFE;</a>");
        QTest::newRow("U+FFFF") << QByteArray("<a>\xEF\xBF\xBF</a>");
        QTest::newRow("empty reference") << QByteArray("<a>&#x;</a>");
        QTest::newRow("unknown entity") << QByteArray("<a>&nbsp;</a>");
        QTest::newRow("bare ampersand") << QByteArray("<a>x & y</a>");
        QTest::newRow("broken UTF-8") << QByteArray("<a>\xC3</a>");
        QTest::newRow("duplicate attribute") << QByteArray("<a b='1' b='2'/>");
        QTest::newRow("attributes not spaced") << QByteArray("<a b='1'c='2'/>");
        QTest::newRow("unclosed") << QByteArray("<a><b></b>");
        QTest::newRow("mismatched") << QByteArray("<a><b></a>");
        QTest::newRow("two roots") << QByteArray("<a/><b/>");
        QTest::newRow("text before root") << QByteArray("x<a/>");
        QTest::newRow("text after root") << QByteArray("<a/>x");
        // Colons at the start, in the middle twice and at the end of a name, where splitting into
        // prefix and local name is least obvious.
        QTest::newRow("odd names") << QByteArray("<a><:b/><c:d:e/><f:/></a>");
        QTest::newRow("non-ASCII name") << QByteArray("<a\xC3\xA9 b='1'/>");
        QTest::newRow("digit first") << QByteArray("<1a/>");
        QTest::newRow("comment and cdata") << QByteArray("<a><!-- c --><![CDATA[x]]></a>");
        QTest::newRow("empty") << QByteArray();
    }

    // What would cost time or memory beyond the part's bytes is refused with
    // its reason, on both readings, in UTF-8 and UTF-16 alike.
    void boundsRefused_data()
    {
        QTest::addColumn<QByteArray>("xml");
        // Holds the beginning of the reason and not the whole message, so the rows needn't repeat
        // what follows "longer than" or "more than".
        QTest::addColumn<QString>("reason");
        // One character over the cap is the smallest size that must be refused; boundsKept tests
        // the cap itself.
        const QByteArray longValue(OoxmlXmlTree::attributeValueCap + 1, 'v');
        const QByteArray longComment(OoxmlXmlTree::commentCap + 1, 'c');
        QByteArray crowded("<a");
        // The <= is intended: counting from a0 up to and including the cap gives one attribute
        // more than allowed.
        for (int i = 0; i <= OoxmlXmlTree::attributesPerElementCap; ++i)
            crowded += " a" + QByteArray::number(i) + "=\"1\"";
        crowded += "/>";
        QTest::newRow("entities declared") << QByteArray("<!DOCTYPE a [<!ENTITY e \"\">]><a>&e;</a>")
                                           << "it declares entities in a DOCTYPE";
        // Here a2 stands for three a1 and each a1 for three a0, so one reference leads to nine
        // empty ones. The text produced is empty, so a limit on its length would notice nothing;
        // the declaration itself is the ground for refusal.
        QTest::newRow("nested entities expanding to nothing")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY a0 \"\"><!ENTITY a1 \"&a0;&a0;&a0;\">"
                          "<!ENTITY a2 \"&a1;&a1;&a1;\">]><a>&a2;</a>")
            << "it declares entities in a DOCTYPE";
        QTest::newRow("external entity") << QByteArray("<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>")
                                         << "it declares entities in a DOCTYPE";
        QTest::newRow("long attribute value") << "<a v=\"" + longValue + "\"/>" << "an attribute value is longer than";
        QTest::newRow("long value, single quotes") << "<r><a v='" + longValue + "'/></r>"
                                                   << "an attribute value is longer than";
        QTest::newRow("long comment") << "<a><!--" + longComment + "--></a>" << "a comment is longer than";
        QTest::newRow("attributes beyond the cap") << crowded << "an element has more than";
        // Builds UTF-16 little endian by hand: the byte order mark FF FE, then each ASCII
        // character followed by a zero byte. The zero is added as a one-byte array because
        // appending it as a C string would add nothing.
        QByteArray utf16("\xFF\xFE");
        for (const char c : QByteArray("<!DOCTYPE a [<!ENTITY e \"\">]><a>&e;</a>"))
            utf16 += QByteArray(1, c) + QByteArray(1, '\0');
        QTest::newRow("entities declared in UTF-16") << utf16 << "it declares entities in a DOCTYPE";
    }

    void boundsRefused()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, reason);
        // The same input goes through both entry points, so a limit enforced in just one of them
        // fails here.
        for (const bool quick : {true, false}) {
            QString error;
            const OoxmlXmlTree tree = quick ? OoxmlXmlTree::parse(xml, &error) : OoxmlXmlTree::parseWithReader(xml, &error);
            // A refused part gives no partial tree: the root is none, which is the same sign
            // callers get for malformed XML.
            QCOMPARE(tree.root(), OoxmlXmlTree::none);
            QVERIFY2(error.startsWith(QStringLiteral("XML part refused: ") + reason), qPrintable(error));
        }
    }

    // At the caps a part still reads, and many attributes on one element or
    // many elements cost no more than their bytes (the duplicate check is
    // one step per attribute).
    void boundsKept()
    {
        // Reaches three limits in a single part: <a> has exactly the permitted number of
        // attributes, <b> a value of the permitted length, and the comment after them is just as
        // long as allowed.
        QByteArray full("<r><a");
        for (int i = 0; i < OoxmlXmlTree::attributesPerElementCap; ++i)
            full += " a" + QByteArray::number(i) + "=\"1\"";
        full += "/><b v=\"" + QByteArray(OoxmlXmlTree::attributeValueCap, 'v') + "\"/><!--"
            + QByteArray(OoxmlXmlTree::commentCap, 'c') + "--></r>";
        QString error;
        const OoxmlXmlTree tree = OoxmlXmlTree::parse(full, &error);
        QVERIFY2(tree.root() != OoxmlXmlTree::none, qPrintable(error));
        QCOMPARE(tree.attributes(tree.firstChild(tree.root())).size(), OoxmlXmlTree::attributesPerElementCap);
        // <b> is reached as the sibling after <a>, so its value is measured in full and a
        // shortened value would not pass for a successful read.
        QCOMPARE(tree.attribute(tree.nextSibling(tree.firstChild(tree.root())), u"v").size(),
                 OoxmlXmlTree::attributeValueCap);

        // One attribute below the cap, then a second a7, makes exactly the permitted number. The
        // part is thus refused for the repeated name and not for the count, which the check for
        // "redefined" confirms.
        QByteArray duplicate("<a");
        for (int i = 0; i < OoxmlXmlTree::attributesPerElementCap - 1; ++i)
            duplicate += " a" + QByteArray::number(i) + "=\"1\"";
        duplicate += " a7=\"2\"/>";
        QCOMPARE(OoxmlXmlTree::parse(duplicate, &error).root(), OoxmlXmlTree::none);
        QVERIFY2(error.contains(QStringLiteral("redefined")), qPrintable(error));
    }

    void quickReadingMatchesTheReader()
    {
        QFETCH(QByteArray, xml);
        QString quickError, readerError;
        const OoxmlXmlTree quick = OoxmlXmlTree::parse(xml, &quickError);
        const OoxmlXmlTree reader = OoxmlXmlTree::parseWithReader(xml, &readerError);
        // Error texts are compared first. For a malformed row this is the main check, as both
        // trees then lack a root; for a good row both texts have to be empty.
        QCOMPARE(quickError, readerError);
        QCOMPARE(quick.root(), reader.root());
        QCOMPARE(describe(quick), describe(reader));
        QCOMPARE(serialised(quick), serialised(reader));
    }

    // Runs the comparison over real parts. Damaged parts aren't skipped here as they are in the
    // round trip, because both readings have to fail on them with the same message.
    void quickReadingMatchesTheReaderOnEveryFixturePart()
    {
        const QStringList packages = QDir(OfficeTestFiles::dataDir())
                                         .entryList({QStringLiteral("*.docx"), QStringLiteral("*.xlsx"),
                                                     QStringLiteral("*.pptx"), QStringLiteral("*.PPTX")},
                                                    QDir::Files);
        int parts = 0;
        for (const QString &name : packages) {
            const OoxmlPackage package(OfficeTestFiles::dataDir() + QLatin1Char('/') + name);
            for (const QString &path : package.filePaths()) {
                if (!path.endsWith(QStringLiteral(".xml")) && !path.endsWith(QStringLiteral(".rels")))
                    continue;
                const QByteArray bytes = package.fileData(path);
                QString quickError, readerError;
                const OoxmlXmlTree quick = OoxmlXmlTree::parse(bytes, &quickError);
                const OoxmlXmlTree reader = OoxmlXmlTree::parseWithReader(bytes, &readerError);
                const QString where = name + QLatin1Char(':') + path;
                QVERIFY2(quickError == readerError, qPrintable(where));
                QVERIFY2(describe(quick) == describe(reader), qPrintable(where));
                // describe shows parents but not the other links, so those are compared node by
                // node. The equal descriptions just checked mean equal node counts, so every
                // number used here exists in both trees.
                for (qint32 node = 0; node < quick.nodeCount(); ++node) {
                    QVERIFY2(quick.firstChild(node) == reader.firstChild(node)
                                 && quick.nextSibling(node) == reader.nextSibling(node)
                                 && quick.end(node) == reader.end(node),
                             qPrintable(where));
                }
                QVERIFY2(serialised(quick) == serialised(reader), qPrintable(where));
                ++parts;
            }
        }
        QVERIFY(parts > 40);
    }

    // Children and siblings follow from document order alone: nesting, empty
    // elements, nodes around the document element and the last child of a
    // parent that has a next sibling itself.
    void linksFollowDocumentOrder_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("expected");
        // Traces the hard case for sibling links: y is the last child of b, and b is followed by
        // d. The sibling of y must be none, or d would appear inside b as well.
        QTest::newRow("nested")
            << QByteArray("<a><b>x<c/>y</b><d/><e><f><g>z</g></f></e></a>")
            << QStringLiteral("a[](b[](1[x] c[] 1[y]) d[] e[](f[](g[](1[z]))))");
        QTest::newRow("empty document element") << QByteArray("<a/>") << QStringLiteral("a[]");
        // Nodes beside the document element are siblings of it, with kinds 3 for comments and 4
        // for instructions. The leading comment is node 0 here, not the root.
        QTest::newRow("around the document element")
            << QByteArray("<!--c1--><?p d?><a><b/></a><!--c2-->")
            << QStringLiteral("3[c1] 4p[d] a[](b[]) 3[c2]");
        // The counts in braces show attributes without listing them, and the CDATA section keeps
        // kind 2 where plain text has 1.
        QTest::newRow("attributes, cdata and a pi inside")
            << QByteArray("<a x='1'><b y='2' z='3'><![CDATA[q]]></b><?t u?>v</a>")
            << QStringLiteral("a[]{1}(b[]{2}(2[q]) 4t[u] 1[v])");
    }

    void linksFollowDocumentOrder()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, expected);
        for (const bool quick : {true, false}) {
            QString error;
            const OoxmlXmlTree tree = quick ? OoxmlXmlTree::parse(xml, &error) : OoxmlXmlTree::parseWithReader(xml, &error);
            QVERIFY2(tree.root() != OoxmlXmlTree::none, qPrintable(error));
            // Starts at node 0 and not at root(), otherwise a comment or instruction in front of
            // the document element would be left out.
            QCOMPARE(outline(tree, 0), expected);
        }
    }

    // Nodes a rewrite must keep, written as read; the declaration says UTF-8
    // whatever the part declared, keeps standalone and adds no indentation.
    void keepsEveryNodeKind_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        // Three things change here: single quotes become double, utf-8 becomes UTF-8, and the line
        // break after the declaration disappears, as white space outside the document element
        // isn't kept.
        QTest::newRow("declaration, standalone")
            << QByteArray("<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n<a/>")
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a/>");
        QTest::newRow("no declaration") << QByteArray("<a>x</a>") << QByteArray("<a>x</a>");
        // The white space at both ends is content under xml:space, and the CDATA section must come
        // back as a section rather than as escaped text.
        QTest::newRow("white-space text, comment, pi, cdata")
            << QByteArray("<w:t xmlns:w=\"u\" xml:space=\"preserve\">  <!-- c --><?pi data?><![CDATA[<&>]]>\t\n</w:t>")
            << QByteArray("<w:t xmlns:w=\"u\" xml:space=\"preserve\">  <!-- c --><?pi data?><![CDATA[<&>]]>\t\n</w:t>");
        QTest::newRow("escapes") << QByteArray("<a v=\"&quot;&lt;&amp;\">&lt;&amp;&gt;</a>")
                                 << QByteArray("<a v=\"&quot;&lt;&amp;\">&lt;&amp;&gt;</a>");
        // Only entity declarations lead to refusal, so a DOCTYPE that declares just an element is
        // read and written back unchanged.
        QTest::newRow("doctype without entities kept")
            << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>x</a>")
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><a>x</a>");
        // References to characters that UTF-8 can hold are written as the characters themselves:
        // 38144 is U+9500 and 21806 is U+552E.
        QTest::newRow("non-ASCII as UTF-8") << QByteArray("<a v=\"&#38144;\">&#21806;</a>")
                                            << QByteArray("<a v=\"销\">售</a>");
    }

    void keepsEveryNodeKind()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const OoxmlXmlTree tree = parsed(input);
        QCOMPARE(serialised(tree), expected);
    }

    // Characters the parser reads from references but that raw bytes would
    // change (CR, tab and line feed in attributes) must come back the same.
    void referencedWhiteSpaceSurvives()
    {
        // The reread would show a loss: a raw tab or line feed in a value would come back as a
        // space, and a raw CR in text as a line feed. Equality therefore requires these to be
        // written as references.
        const OoxmlXmlTree tree = parsed("<a v=\"x&#9;y&#10;z&#13;\">p&#13;q</a>");
        const OoxmlXmlTree again = parsed(serialised(tree));
        QCOMPARE(describe(again), describe(tree));
        QCOMPARE(again.attribute(again.root(), u"v"), u"x\ty\nz\r");
        QCOMPARE(again.textContent(again.root()), QStringLiteral("p\rq"));
    }

    void dropsForbiddenCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kept");
        QTest::newRow("bell") << QStringLiteral("a\u0007b") << QStringLiteral("ab");
        QTest::newRow("C0 but tab, LF, CR") << QString::fromUtf16(u"\u0001\t\n\r\u001F") << QStringLiteral("\t\n\r");
        QTest::newRow("noncharacters") << QString::fromUtf16(u"x\uFFFE\uFFFFy") << QStringLiteral("xy");
        // The literal is split in two because a \x escape takes as many hex digits as follow it,
        // and b is one. The two surrogates are kept apart by that b, so neither has a partner.
        QTest::newRow("lone surrogates") << QString::fromUtf16(u"a\xD800" "b\xDC00") << QStringLiteral("ab");
        // U+1F600 is stored as the units D83D and DE00. A filter looking at single units would
        // drop both, so the pair has to be recognised as one character.
        QTest::newRow("pair kept") << QString::fromUtf16(u"\U0001F600") << QString::fromUtf16(u"\U0001F600");
    }

    void dropsForbiddenCharacters()
    {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        OoxmlXmlTree tree = parsed("<w:t xmlns:w=\"u\">old</w:t>");
        // The same string goes in as text and as a new attribute value, because tab, LF and CR
        // need different treatment in the two places but must survive in both.
        tree.setText(tree.root(), text);
        tree.setAttribute(tree.root(), u"w:val", text);
        const OoxmlXmlTree again = parsed(serialised(tree));
        QVERIFY(again.root() != OoxmlXmlTree::none);
        QCOMPARE(again.textContent(again.root()), kept);
        QCOMPARE(again.attribute(again.root(), u"w:val").toString(), kept);
    }

    void reportsWriterErrors()
    {
        // The inserted name ends in a lone surrogate, which has no UTF-8 form. Unlike text and
        // values, which lose such characters silently, a name makes writing fail, giving empty
        // output and a message with the part's path.
        OoxmlXmlTree tree = parsed("<a/>");
        // A name is not cleaned: the writer's own complaint must surface.
        tree.insertElement(tree.root(), -1, QString::fromUtf16(u"b\xD800"), {});
        QString error;
        QCOMPARE(tree.serialise(QStringLiteral("xl/worksheets/sheet1.xml"), &error), QByteArray());
        QCOMPARE(error, QStringLiteral("Could not write Office package part xl/worksheets/sheet1.xml"));
    }

    // openpyxl declares xmlns:a on each chart a:p, so a sibling a:p needs its
    // own declaration while a new a:r inside the a:p does not.
    void declaresUnboundPrefix()
    {
        OoxmlXmlTree tree = parsed(
            "<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:rich>"
            "<a:p xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:r><a:t>old</a:t></a:r></a:p>"
            "</c:rich></c:chartSpace>");
        const qint32 rich = firstNamed(tree, u"c:rich");
        const qint32 paragraph = firstNamed(tree, u"a:p");
        // The new paragraph goes after the existing one, outside the reach of that one's xmlns:a.
        // The number returned can be used as a parent at once, so the run and its text are built
        // before anything is written.
        const qint32 added = tree.insertElement(rich, 1, u"a:p", drawingMain);
        const qint32 run = tree.insertElement(added, 0, u"a:r", drawingMain);
        tree.setText(tree.insertElement(run, 0, u"a:t", drawingMain), u"new");
        // Position 0 puts the break in front of the parsed run. It lies inside the paragraph that
        // declares a, so it gets no declaration of its own.
        const qint32 br = tree.insertElement(paragraph, 0, u"a:br", drawingMain);
        QCOMPARE(tree.children(rich), (std::vector<qint32>{paragraph, added}));
        QCOMPARE(tree.children(paragraph).front(), br);
        QCOMPARE(serialised(tree),
                 QByteArray("<c:chartSpace xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:rich>"
                            "<a:p xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:br/><a:r><a:t>old</a:t></a:r></a:p>"
                            "<a:p xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:r><a:t>new</a:t></a:r></a:p>"
                            "</c:rich></c:chartSpace>"));
    }

    // Workbooks from the OpenXML SDK bind SpreadsheetML to x:; a new
    // unprefixed run declares the default namespace, its children need not.
    void declaresDefaultNamespaceForUnprefixedRuns()
    {
        const QByteArray main = sheetMain.toUtf8();
        OoxmlXmlTree tree = parsed("<x:sst xmlns:x=\"" + main + "\"><x:si><x:t>old</x:t></x:si></x:sst>");
        const qint32 item = firstNamed(tree, u"x:si");
        // Removing the old text leaves the item empty, so the new run becomes its sole child and
        // the expected output has no trace of x:t.
        tree.removeNode(firstNamed(tree, u"x:t"));
        const qint32 run = tree.insertElement(item, 0, u"r", sheetMain);
        const qint32 text = tree.insertElement(run, 0, u"t", sheetMain);
        // Without this attribute a consumer may drop the spaces at both ends of the text. The xml
        // prefix is bound by the XML standard itself, so no declaration for it appears in the
        // output.
        tree.setAttribute(text, u"xml:space", u"preserve");
        tree.setText(text, u" 新 ");
        QCOMPARE(serialised(tree), QByteArray("<x:sst xmlns:x=\"" + main + "\"><x:si><r xmlns=\"" + main
                                              + "\"><t xml:space=\"preserve\"> 新 </t></r></x:si></x:sst>"));
        // Where the default namespace is already bound nothing is declared.
        OoxmlXmlTree plain = parsed("<sst xmlns=\"" + main + "\"><si/></sst>");
        plain.insertElement(firstNamed(plain, u"si"), 0, u"r", sheetMain);
        QCOMPARE(serialised(plain), QByteArray("<sst xmlns=\"" + main + "\"><si><r/></si></sst>"));
    }

    void setsAndRemovesAttributes()
    {
        OoxmlXmlTree tree = parsed("<w:rFonts xmlns:w=\"u\" w:ascii=\"A\" w:hint=\"eastAsia\" w:cs=\"C\"/>");
        const qint32 fonts = tree.root();
        // Replacing a value keeps the attribute's place, a new one goes to the end, and removing
        // an absent one does nothing. That is why w:eastAsia follows w:cs in the expected bytes.
        tree.setAttribute(fonts, u"w:ascii", u"Latin");
        tree.setAttribute(fonts, u"w:eastAsia", u"宋体");
        tree.removeAttribute(fonts, u"w:hint");
        tree.removeAttribute(fonts, u"w:absent");
        // The read API still shows the part as parsed.
        QCOMPARE(tree.attribute(fonts, u"w:ascii"), u"A");
        QCOMPARE(serialised(tree),
                 QByteArray("<w:rFonts xmlns:w=\"u\" w:ascii=\"Latin\" w:cs=\"C\" w:eastAsia=\"宋体\"/>"));
    }

    // A run's formatting is copied deep, a hyperlink shallow; a copy or a
    // moved element declares its prefix where it is not bound.
    void copiesAndMovesElements()
    {
        OoxmlXmlTree tree = parsed(
            "<w:body xmlns:w=\"W\"><w:p><w:pPr><w:pageBreakBefore/></w:pPr>"
            "<w:hyperlink r:id=\"rId1\" xmlns:r=\"R\"><w:r><w:rPr><w:b/><!--c--><?p d?><w:sz w:val=\"20\"/></w:rPr>"
            "<w:t>a</w:t></w:r><r:q/></w:hyperlink></w:p><v:x xmlns:v=\"V\"/></w:body>");
        const qint32 body = tree.root();
        const qint32 paragraph = tree.insertElement(body, 0, u"w:p", u"W");
        const qint32 properties = tree.insertElement(paragraph, 0, u"w:pPr", u"W");
        // Moving takes the node out of its old parent but leaves that parent in place, hence the
        // empty <w:pPr/> in the second paragraph of the output.
        tree.moveNode(firstNamed(tree, u"w:pageBreakBefore"), properties, 0);
        // The shallow copy takes the attributes, including the declaration of r, but not the runs.
        // Position -1 appends, so it lands behind the properties.
        const qint32 link = tree.copyElement(firstNamed(tree, u"w:hyperlink"), paragraph, -1, false);
        const qint32 run = tree.insertElement(link, 0, u"w:r", u"W");
        const qint32 runProperties = tree.copyElement(firstNamed(tree, u"w:rPr"), run, 0, true);
        // Changes just the copy: the output has 18 in the new run and still 20 in the source run,
        // so a deep copy must not share its nodes with the source. The comment and the instruction
        // are copied too.
        tree.setAttribute(tree.children(runProperties).back(), u"w:val", u"18");
        tree.copyElement(firstNamed(tree, u"v:x"), run, -1, true);
        // A copy placed inside its own source is copied once.
        tree.copyElement(body, firstNamed(tree, u"v:x"), -1, false);
        // r:q leaves the hyperlink that declares its prefix. At the end of the body r isn't bound,
        // so the element has to carry its own xmlns:r there.
        tree.moveNode(firstNamed(tree, u"r:q"), body, -1);
        QCOMPARE(serialised(tree),
                 QByteArray("<w:body xmlns:w=\"W\"><w:p><w:pPr><w:pageBreakBefore/></w:pPr>"
                            "<w:hyperlink r:id=\"rId1\" xmlns:r=\"R\"><w:r><w:rPr><w:b/><!--c--><?p d?><w:sz w:val=\"18\"/></w:rPr>"
                            "<v:x xmlns:v=\"V\"/></w:r></w:hyperlink></w:p>"
                            "<w:p><w:pPr/><w:hyperlink r:id=\"rId1\" xmlns:r=\"R\"><w:r><w:rPr><w:b/><!--c--><?p d?><w:sz w:val=\"20\"/></w:rPr>"
                            "<w:t>a</w:t></w:r></w:hyperlink></w:p><v:x xmlns:v=\"V\"><w:body xmlns:w=\"W\"/></v:x>"
                            "<r:q xmlns:r=\"R\"/></w:body>"));
    }

    // Settling each unit once it is rewritten writes the same bytes as
    // keeping every edit to the end: new runs, paragraphs added beside,
    // moved and copied nodes, cell runs, carriage returns, a copy partly
    // removed, and edits of the ancestors made after settling.
    void settledUnitsWriteAsKeptEdits()
    {
        using Edit = std::function<void(OoxmlXmlTree &, qint32)>;
        struct Case
        {
            // Passed as the message of the checks in the loop, so a failure names its case.
            const char *name;
            QByteArray xml;
            Edit edit;
            // What settle must return. False stands for an edit that can't be settled with its
            // unit; the output still has to match, just as when it is true.
            bool settles;
        };
        // Looks at children, kinds and names as they are after edits, since the callers search
        // nodes inserted or moved moments before. The result is none when there is no match, and
        // callers test for it where a child may be absent.
        const auto child = [](OoxmlXmlTree &tree, qint32 node, QStringView local) {
            for (const qint32 c : tree.children(node)) {
                if (tree.kindAfterEdits(c) == OoxmlXmlTree::NodeKind::Element && tree.localNameAfterEdits(c) == local)
                    return c;
            }
            return OoxmlXmlTree::none;
        };
        // Four paragraphs with different starting points: one with properties and a section, one
        // whose run has formatting, one empty, and one in a table cell whose row has a fixed
        // height.
        const QByteArray body = "<w:body xmlns:w=\"W\"><w:p><w:pPr><w:spacing w:after=\"4\"/><w:sectPr/></w:pPr>"
                                "<w:r><w:t>a</w:t></w:r></w:p><w:p><w:r><w:rPr><w:b/></w:rPr><w:t>b</w:t></w:r></w:p>"
                                "<w:p/><w:tbl><w:tr><w:trPr><w:trHeight w:hRule=\"exact\"/></w:trPr><w:tc><w:p><w:r>"
                                "<w:t>c</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:body>";
        // A paragraph added beside `p`, found among the listed children or beside it.
        const auto addParagraph = [&](bool after, bool beside) -> Edit {
            // The two flags are captured by value because they are parameters that end with this
            // call, while the returned edit runs later. child can be held by reference, as it
            // lives until the whole test ends.
            return [&child, after, beside](OoxmlXmlTree &tree, qint32 p) {
                const qint32 parent = tree.parentAfterEdits(p);
                qint32 added = OoxmlXmlTree::none;
                if (beside) {
                    added = tree.insertElementBeside(p, after, u"w:p", u"W");
                } else {
                    const std::vector<qint32> siblings = tree.children(parent);
                    // An index names the slot in front of a child, so "after" adds one: for p at
                    // index 1, before gives 1 and after gives 2.
                    const qsizetype at = std::find(siblings.begin(), siblings.end(), p) - siblings.begin() + (after ? 1 : 0);
                    added = tree.insertElement(parent, at, u"w:p", u"W");
                }
                const qint32 properties = child(tree, p, u"pPr");
                if (properties != OoxmlXmlTree::none) {
                    const qint32 copy = tree.copyElement(properties, added, -1, true);
                    tree.removeNode(child(tree, copy, u"sectPr")); // both paragraphs with pPr hold one
                    tree.moveNode(child(tree, properties, u"sectPr"), copy, -1);
                    tree.setAttribute(child(tree, properties, u"spacing"), u"w:after", u"0");
                }
                // Asks for namespace X under the prefix w, which stands for W in this body.
                // Settled and kept writing therefore have to agree about a prefix that is bound,
                // but to something else.
                const qint32 run = tree.insertElement(added, -1, u"w:r", u"X");
                tree.setText(tree.insertElement(run, -1, u"w:t", u"X"), u"y");
                // Climbs to the enclosing table row, which exists only for the paragraph in the
                // cell. The height edit there falls outside the paragraph, and the case still
                // expects settle to succeed.
                qint32 row = parent;
                while (row != OoxmlXmlTree::none && tree.localNameAfterEdits(row) != u"tr")
                    row = tree.parentAfterEdits(row);
                if (row != OoxmlXmlTree::none)
                    tree.setAttribute(child(tree, child(tree, row, u"trPr"), u"trHeight"), u"w:hRule", u"atLeast");
            };
        };
        const QList<Case> cases{
            {"replace", body,
             [&](OoxmlXmlTree &tree, qint32 p) {
                 // Each piece is looked up and created only if missing, because the empty
                 // paragraph has no run and the others have their text or formatting in different
                 // combinations.
                 qint32 run = child(tree, p, u"r");
                 if (run == OoxmlXmlTree::none)
                     run = tree.insertElement(p, -1, u"w:r", u"W");
                 if (const qint32 t = child(tree, run, u"t"); t != OoxmlXmlTree::none)
                     tree.removeNode(t);
                 qint32 properties = child(tree, run, u"rPr");
                 if (properties == OoxmlXmlTree::none)
                     properties = tree.insertElement(run, 0, u"w:rPr", u"W");
                 const qint32 fonts = tree.insertElement(properties, -1, u"w:rFonts", u"W");
                 tree.setAttribute(fonts, u"w:ascii", u"Arial");
                 tree.setAttribute(fonts, u"w:eastAsia", u"SimSun");
                 const qint32 t = tree.insertElement(run, -1, u"w:t", u"W");
                 tree.setAttribute(t, u"xml:space", u"preserve");
                 // The carriage return, ampersand and angle bracket all need escaping, so this
                 // text would show a difference between the two ways of writing.
                 tree.setText(t, u"x\ry & <z>");
             },
             true},
            {"after", body, addParagraph(true, false), true},
            {"before, found beside", body, addParagraph(false, true), true},
            {"after, found beside", body, addParagraph(true, true), true},
            {"cell runs", "<sst xmlns=\"S\"><si><t>a</t></si><si><r><t>b</t></r><r><t>c</t></r></si></sst>",
             [](OoxmlXmlTree &tree, qint32 si) {
                 // Empties the item before adding runs, so a plain text item and one that already
                 // has runs end up the same.
                 tree.removeChildren(si);
                 tree.appendCellRun(si, QStringLiteral("a\r"), {}, false, u"S");
                 tree.appendCellRun(si, QStringLiteral("译文"), u"SimSun", true, u"S");
             },
             true},
            {"cell run outside", "<sst xmlns=\"S\"><si><t>a</t></si><si><t>b</t></si></sst>",
             [](OoxmlXmlTree &tree, qint32 si) {
                 // Appends to the parent of the unit, not to the unit. settle has to say no, and
                 // the edit must still turn up in the output.
                 tree.appendCellRun(tree.parentAfterEdits(si), QStringLiteral("z"), {}, false, u"S");
             },
             false},
        };
        for (const Case &c : cases) {
            // Both trees come from the same bytes, so a node number found in one means the same
            // node in the other. The loops below depend on this.
            OoxmlXmlTree kept = parsed(c.xml);
            OoxmlXmlTree settled = parsed(c.xml);
            const QStringView unit = kept.localName(kept.firstChild(kept.root())) == u"si" ? u"si" : u"p";
            // Units are collected before the first edit, so paragraphs added along the way aren't
            // edited in their turn.
            std::vector<qint32> units;
            for (qint32 node = 0; node < kept.nodeCount(); ++node) {
                if (kept.isElement(node) && kept.localName(node) == unit)
                    units.push_back(node);
            }
            for (const qint32 node : units) {
                c.edit(kept, node);
                // The mark is taken right before the edit and handed to settle right after it, so
                // it delimits exactly the edits made for this unit. Taking it later would leave
                // some of them out.
                const OoxmlXmlTree::EditMark mark = settled.editMark();
                c.edit(settled, node);
                QVERIFY2(settled.settle(node, mark) == c.settles, c.name);
                if (c.settles)
                    QVERIFY2(!settled.settle(node, settled.editMark()), c.name); // once only
            }
            // Edits the root after its units have been settled. The added element must follow
            // content that is already settled in one tree and still pending in the other.
            for (OoxmlXmlTree *tree : {&kept, &settled}) {
                tree->setAttribute(tree->root(), u"v", u"1");
                tree->insertElement(tree->root(), -1, u"w:last", u"W");
            }
            QVERIFY2(settled.hasEdits(), c.name);
            QCOMPARE(serialised(settled), serialised(kept));
        }
    }

    // Elements inserted beside a child land where an insertion at the child's
    // position would, on either side, several on one side, anchors taken out
    // of document order, and when the parent's children are edited later.
    void insertsBesideWhereThePositionWould_data()
    {
        QTest::addColumn<BesideSteps>("steps");
        QTest::addColumn<bool>("thenEditList");
        QTest::newRow("after each") << BesideSteps{{0, true}, {1, true}, {2, true}} << false;
        QTest::newRow("before each") << BesideSteps{{0, false}, {1, false}, {2, false}} << false;
        // Traced for p0 p1 p2: the two steps after give p0 p1 n1 n0 p2, as the newer one lands
        // next to the anchor. The two before then give p0 n2 n3 p1 n1 n0 p2, so on that side the
        // older one comes first.
        QTest::newRow("several on each side")
            << BesideSteps{{1, true}, {1, true}, {1, false}, {1, false}} << false;
        // Anchor 3 lies inside the middle paragraph, so insertions under two different parents are
        // mixed here.
        QTest::newRow("out of order")
            << BesideSteps{{2, false}, {0, true}, {1, true}, {3, true}, {2, true}} << false;
        // Traced: the four steps give n3 p0 n1 p1 n0 p2 n2. The later edit puts w:z at index 2 and
        // removes n0, leaving n3 p0 z n1 p1 p2 n2.
        QTest::newRow("list edited later")
            << BesideSteps{{1, true}, {1, false}, {2, true}, {0, false}} << true;
    }

    void insertsBesideWhereThePositionWould()
    {
        QFETCH(BesideSteps, steps);
        QFETCH(bool, thenEditList);
        const QByteArray xml = "<b xmlns:w=\"W\"><w:p/><w:p><w:r/><w:r/></w:p><w:p/></b>";
        OoxmlXmlTree beside = parsed(xml);
        OoxmlXmlTree positioned = parsed(xml);
        std::vector<qint32> anchors;
        for (qint32 node = 0; node < beside.nodeCount(); ++node) {
            if (beside.isElement(node) && beside.localName(node) == u"p")
                anchors.push_back(node);
        }
        // Comes after the three paragraphs and so gets index 3, the number the rows use for a run.
        anchors.push_back(firstNamed(beside, u"w:r"));
        std::vector<qint32> added;
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const auto [index, after] = steps.at(i);
            const qint32 anchor = anchors.at(size_t(index));
            const qint32 made = beside.insertElementBeside(anchor, after, u"w:n", u"W");
            const std::vector<qint32> siblings = positioned.children(positioned.parentAfterEdits(anchor));
            const qsizetype at = std::find(siblings.begin(), siblings.end(), anchor) - siblings.begin() + (after ? 1 : 0);
            // Both calls must also return the same number. The lines below use made in both trees,
            // which would mark different nodes if the numbering drifted apart.
            QCOMPARE(positioned.insertElement(positioned.parentAfterEdits(anchor), at, u"w:n", u"W"), made);
            // The step number makes the inserted elements tell apart in the output; otherwise two
            // of them in swapped order would give equal bytes.
            for (OoxmlXmlTree *tree : {&beside, &positioned})
                tree->setAttribute(made, u"i", QString::number(i));
            added.push_back(made);
        }
        QVERIFY(beside.hasEdits());
        if (thenEditList) {
            for (OoxmlXmlTree *tree : {&beside, &positioned}) {
                tree->insertElement(tree->root(), 2, u"w:z", u"W");
                tree->removeNode(added.front());
            }
        }
        // Compares just the root's child list by number. The bytes on the next line also cover
        // elements inserted inside the middle paragraph.
        QCOMPARE(beside.children(beside.root()), positioned.children(positioned.root()));
        QCOMPARE(serialised(beside), serialised(positioned));
    }

    void editsOfReplacedTextAndRemovedNodes()
    {
        OoxmlXmlTree tree = parsed("<p><r><t>a<b/>c</t></r><r><t>d</t></r></p>");
        const qint32 first = firstNamed(tree, u"t");
        // Setting text replaces all content, including the element b between the two pieces of
        // text. The second call then replaces the first, so the output is an empty <t/> with no
        // leftover x.
        tree.setText(first, u"x");
        tree.setText(first, u""); // also when the text is empty
        const std::vector<qint32> runs = tree.children(tree.root());
        tree.removeNode(runs.at(1));
        QCOMPARE(serialised(tree), QByteArray("<p><r><t/></r></p>"));
        QVERIFY(tree.hasEdits());
    }
};

} // namespace

// Returns the base type, so the class itself can stay in the unnamed namespace and a caller needs
// no declaration of it.
std::unique_ptr<QObject> makeOoxmlXmlWriterTest()
{
    return std::make_unique<OoxmlXmlWriterTest>();
}

#include "tst_xmlwriter.moc"
