/*
 * Finds the translatable pieces of a parsed OOXML part and turns them into plain text, and
 * rewrites spreadsheet header and footer strings so that their format codes survive translation.
 * loadPart supplies the tree, either the one kept by keepParsedPart or a fresh parse charged to an
 * element budget; the finders then return node numbers in document order, and UnitTextReader reads
 * the text under such a node. splitHeaderFooter and joinHeaderFooter are a pair: the codes taken
 * out by the first must be handed to the second. The kept tree is shared by all callers under a
 * mutex, while a reader reuses its own buffers and so serves one call at a time.
 */
#include "office/OoxmlText.h"

#include "office/OoxmlPackage.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <cctype>
#include <cstring>
#include <vector>

namespace {

// Looks at one UTF-16 unit, so ideographs stored as surrogate pairs do not count.
bool isCjkIdeograph(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x3400 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF);
}

// Trailing tabs go; a tab between two ideographs of a label that ends in a
// colon (日\t期：) only spaced the label out and is dropped.
QString applyTabRules(QStringView raw)
{
    while (raw.endsWith(QLatin1Char('\t')))
        raw.chop(1);
    if (!raw.contains(QLatin1Char('\t')))
        return raw.toString();
    QString out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw.at(i);
        // The left neighbour comes from the output, the right one from the input. In 日\t期： the tab
        // at 1 stands between 日 and 期, j stops at 3 on the colon, and the tab is dropped. Two tabs
        // in a row both stay, since neither has an ideograph on both sides.
        if (c == QLatin1Char('\t') && !out.isEmpty() && isCjkIdeograph(out.back()) && i + 1 < raw.size()
            && isCjkIdeograph(raw.at(i + 1))) {
            qsizetype j = i + 2;
            while (j < raw.size() && (raw.at(j) == QLatin1Char(' ') || raw.at(j) == QChar(0x00A0)))
                ++j;
            if (j < raw.size() && (raw.at(j) == QLatin1Char(':') || raw.at(j) == QChar(0xFF1A)))
                continue;
        }
        out.append(c);
    }
    return out;
}

} // namespace

// The search includes `node` itself and runs over its whole range, as descendants are numbered
// from node up to tree.end(node). Comparing ids avoids a string comparison for each node.
QList<qint32> OoxmlText::elementsNamed(const OoxmlXmlTree &tree, qint32 node, QStringView localName)
{
    QList<qint32> found;
    const qint32 id = tree.localNameId(localName);
    if (node == OoxmlXmlTree::none || id == OoxmlXmlTree::none)
        return found;
    for (qint32 i = node, end = tree.end(node); i < end; ++i) {
        if (tree.hasLocalName(i, id))
            found.append(i);
    }
    return found;
}

OoxmlText::Paragraphs OoxmlText::paragraphs(const OoxmlXmlTree &tree)
{
    const QList<qint32> all = elementsNamed(tree, tree.root(), u"p");
    Paragraphs found;
    found.leaves.reserve(all.size());
    // Nodes are in document order: a paragraph holds another exactly when the
    // next paragraph starts inside its range.
    for (qsizetype i = 0; i < all.size(); ++i) {
        // Comparing with the next paragraph alone is enough. With paragraphs at 10 (end 30), 15
        // (end 20) and 40, 15 < 30 makes 10 an anchor, 40 is not below 20 so 15 is a leaf, and the
        // last one is a leaf as well.
        if (i + 1 < all.size() && all.at(i + 1) < tree.end(all.at(i)))
            found.anchors.append(all.at(i));
        else
            found.leaves.append(all.at(i));
    }
    return found;
}

// Looks in two places only: directly under the root, and in each customSheetView inside
// customSheetViews.
QList<qint32> OoxmlText::headerFooterElements(const OoxmlXmlTree &tree)
{
    QList<qint32> found;
    const auto addHeadersOf = [&](qint32 block) {
        for (qint32 child = tree.firstChild(block); child != OoxmlXmlTree::none; child = tree.nextSibling(child)) {
            if (!tree.isElement(child))
                continue;
            const QStringView name = tree.localName(child);
            if (name == u"oddHeader" || name == u"oddFooter" || name == u"evenHeader" || name == u"evenFooter"
                || name == u"firstHeader" || name == u"firstFooter")
                found.append(child);
        }
    };
    const auto isElementNamed = [&](qint32 node, QStringView name) {
        return tree.isElement(node) && tree.localName(node) == name;
    };
    // Where "headerFooter" may stand: the cell table, nearly all of the
    // sheet, is never walked.
    const qint32 root = tree.root();
    if (root == OoxmlXmlTree::none)
        return found;
    for (qint32 child = tree.firstChild(root); child != OoxmlXmlTree::none; child = tree.nextSibling(child)) {
        if (isElementNamed(child, u"headerFooter")) {
            addHeadersOf(child);
        } else if (isElementNamed(child, u"customSheetViews")) {
            for (qint32 view = tree.firstChild(child); view != OoxmlXmlTree::none; view = tree.nextSibling(view)) {
                if (!isElementNamed(view, u"customSheetView"))
                    continue;
                for (qint32 block = tree.firstChild(view); block != OoxmlXmlTree::none;
                     block = tree.nextSibling(block)) {
                    if (isElementNamed(block, u"headerFooter"))
                        addHeadersOf(block);
                }
            }
        }
    }
    return found;
}

namespace {

// Numbers start at 1, so mark n stands for codes.at(n - 1).
QString headerMark(qsizetype number)
{
    return QStringLiteral("{{%1}}").arg(number);
}

bool isFontSizeCode(QStringView code)
{
    return code.size() >= 2 && code.at(1).isDigit();
}

} // namespace

// Replaces each code by a numbered mark and undoubles "&&". For example &L&12Total && tax &P gives
// the codes &L, &12 and &P and the text {{1}}{{2}}Total & tax {{3}}. The codes put together with
// the text, with its ampersands doubled again, give back the original.
OoxmlText::HeaderFooterText OoxmlText::splitHeaderFooter(const QString &value)
{
    HeaderFooterText split;
    QString text;
    const qsizetype n = value.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('&')) {
            text.append(c);
            ++i;
            continue;
        }
        if (i + 1 < n && value.at(i + 1) == QLatin1Char('&')) {
            text.append(QLatin1Char('&'));
            i += 2;
            continue;
        }
        // `end` is one past the code. An ampersand that closes the string has nothing after it and
        // becomes a code of its own.
        qsizetype end = i + 1;
        if (end < n) {
            const QChar kind = value.at(end++);
            if (kind == QLatin1Char('"')) {
                // &"font,style": to the closing quote.
                while (end < n && value.at(end) != QLatin1Char('"'))
                    ++end;
                // Without a closing quote the loop stops at n, and qMin keeps the slice below
                // inside the string: the whole rest is then the code.
                end = qMin(end + 1, n);
            } else if (kind.isDigit()) {
                while (end < n && value.at(end).isDigit())
                    ++end;
            } else if (kind == QLatin1Char('K') || kind == QLatin1Char('k')) {
                // &KRRGGBB or a theme colour &KTT+SSS.
                const qsizetype limit = qMin(end + 6, n);
                while (end < limit && (isxdigit(value.at(end).toLatin1()) || value.at(end) == QLatin1Char('+')
                                       || value.at(end) == QLatin1Char('-')))
                    ++end;
            } else if (kind == QLatin1Char('P') || kind == QLatin1Char('N')) {
                // &P+1: a page number shifted.
                if (end + 1 < n && (value.at(end) == QLatin1Char('+') || value.at(end) == QLatin1Char('-'))
                    && value.at(end + 1).isDigit()) {
                    end += 2;
                    while (end < n && value.at(end).isDigit())
                        ++end;
                }
            }
        }
        split.codes.append(value.sliced(i, end - i));
        text.append(headerMark(split.codes.size()));
        i = end;
    }
    // A literal "{{" would be taken for a code on the way back.
    const qsizetype marks = split.codes.size();
    qsizetype braces = 0;
    // Each mark brings one "{{", so a higher count means the value had its own. The text is then
    // left empty while the codes stay filled, and callers must check for that.
    for (qsizetype at = text.indexOf(QLatin1String("{{")); at >= 0; at = text.indexOf(QLatin1String("{{"), at + 2))
        ++braces;
    split.text = braces == marks ? text : QString();
    return split;
}

// The marks must appear as 1, 2, 3 and so on, each exactly once; a missing, repeated, reordered or
// unknown one gives an empty string. Text between the marks gets its ampersands doubled, so that
// it cannot form a new code.
QString OoxmlText::joinHeaderFooter(const HeaderFooterText &source, const QString &translation)
{
    static const QRegularExpression mark(QStringLiteral("\\{\\{([0-9]+)\\}\\}"));
    QString out;
    qsizetype at = 0;
    qsizetype expected = 1;
    const auto appendText = [&](QStringView text) {
        if (text.isEmpty())
            return;
        // "&12" followed by "3" would read as a size of 123.
        if (text.front().isDigit() && !out.isEmpty() && expected > 1
            && isFontSizeCode(source.codes.at(expected - 2)) && out.endsWith(source.codes.at(expected - 2)))
            out.append(QLatin1Char(' '));
        for (const QChar c : text) {
            out.append(c);
            if (c == QLatin1Char('&'))
                out.append(c);
        }
    };
    for (auto it = mark.globalMatch(translation); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        appendText(QStringView(translation).mid(at, match.capturedStart() - at));
        // A number too big for toLongLong reads as 0 and is refused too. The size test must come
        // before codes.at below.
        if (match.captured(1).toLongLong() != expected || expected > source.codes.size())
            return {};
        out.append(source.codes.at(expected - 1));
        ++expected;
        at = match.capturedEnd();
    }
    // Catches marks missing at the end, which the loop cannot notice.
    if (expected != source.codes.size() + 1)
        return {};
    appendText(QStringView(translation).sliced(at));
    return out;
}

// The names are looked up once here, so text() compares only ids. To read many elements of one
// tree, keep one reader rather than calling unitText, which builds a new one each time.
OoxmlText::UnitTextReader::UnitTextReader(const OoxmlXmlTree &tree)
    : m_tree(tree)
    , m_run(tree.localNameId(u"r"))
    , m_runProperties(tree.localNameId(u"rPr"))
    , m_vanish(tree.localNameId(u"vanish"))
    , m_webHidden(tree.localNameId(u"webHidden"))
    , m_deleted(tree.localNameId(u"del"))
    , m_movedFrom(tree.localNameId(u"moveFrom"))
    , m_paragraph(tree.localNameId(u"p"))
    , m_paragraphProperties(tree.localNameId(u"pPr"))
    , m_tab(tree.localNameId(u"tab"))
    , m_lineBreak(tree.localNameId(u"br"))
    , m_carriageReturn(tree.localNameId(u"cr"))
    , m_textElement(tree.localNameId(u"t"))
{
}

QString OoxmlText::unitText(const OoxmlXmlTree &tree, qint32 element)
{
    return UnitTextReader(tree).text(element);
}

// Walks the element without recursion, so deep nesting costs heap and not call stack. Deleted and
// moved-away content, properties and hidden runs are passed over whole. `textElements`, when
// given, is appended to and not cleared; it receives the text nodes that were read, in reading
// order.
QString OoxmlText::UnitTextReader::text(qint32 element, QList<qint32> *textElements) const
{
    const OoxmlXmlTree &tree = m_tree;
    const qint32 run = m_run, runProperties = m_runProperties, vanish = m_vanish, webHidden = m_webHidden;
    const qint32 deleted = m_deleted, movedFrom = m_movedFrom, paragraph = m_paragraph;
    const qint32 paragraphProperties = m_paragraphProperties, tab = m_tab, lineBreak = m_lineBreak;
    const qint32 carriageReturn = m_carriageReturn, textElement = m_textElement;
    // An id of none means the tree has no such name, so no node may match it.
    const auto is = [&](qint32 node, qint32 id) { return id != OoxmlXmlTree::none && tree.hasLocalName(node, id); };
    const auto hiddenRun = [&](qint32 node) {
        for (qint32 child = tree.firstChild(node); child != OoxmlXmlTree::none; child = tree.nextSibling(child)) {
            if (!is(child, runProperties))
                continue;
            for (qint32 mark = tree.firstChild(child); mark != OoxmlXmlTree::none; mark = tree.nextSibling(mark)) {
                if (is(mark, vanish) || is(mark, webHidden))
                    return true;
            }
        }
        return false;
    };
    // A paragraph nested in another is a unit of its own in paragraphs(), so reading it here as
    // well would give its text twice. When the element is something other than a paragraph,
    // paragraphs inside it are read.
    const bool readingParagraph = is(element, paragraph);

    // Built in a reused buffer: a workbook reads hundreds of thousands of
    // short strings, and growing a fresh string for each cost more than reading.
    QString &raw = m_raw;
    raw.resize(0);
    std::vector<qint32> &resume = m_resume; // where to go on after a descended element
    resume.clear();
    qint32 node = tree.firstChild(element);
    while (true) {
        if (node == OoxmlXmlTree::none) {
            if (resume.empty())
                break;
            // The saved node can itself be none, when the descended element was the last child;
            // the loop then comes back here and climbs one more level.
            node = resume.back();
            resume.pop_back();
            continue;
        }
        const qint32 next = tree.nextSibling(node);
        if (!tree.isElement(node) || is(node, deleted) || is(node, movedFrom) || is(node, paragraphProperties)
            || is(node, runProperties) || (readingParagraph && is(node, paragraph))
            || (is(node, run) && hiddenRun(node))) {
            node = next;
        } else if (is(node, tab)) {
            raw.append(QLatin1Char('\t'));
            node = next;
        } else if (is(node, lineBreak) || is(node, carriageReturn)) {
            raw.append(QLatin1Char('\n'));
            node = next;
        } else if (is(node, textElement)) {
            tree.appendTextContent(node, &raw);
            if (textElements)
                textElements->append(node);
            node = next;
        } else {
            resume.push_back(next);
            node = tree.firstChild(node);
        }
    }
    // The tab rules see the joined text, as a label and its tab often lie in different runs. The
    // result can therefore be shorter than the pieces put together.
    return applyTabRules(raw);
}

namespace {

// One parsed tree with what identifies it: the package's path, size and time of change, and the
// part's name. A tree whose root is none means nothing is kept.
struct KeptPart
{
    QString package;
    qint64 size = -1;
    QDateTime modified;
    QString part;
    OoxmlXmlTree tree;
};

QMutex keptMutex;
KeptPart kept; // guarded by keptMutex

} // namespace

// Takes over the tree and displaces whatever was kept before, so only the latest part is
// available.
void OoxmlText::keepParsedPart(const OoxmlPackage &package, const QString &part, OoxmlXmlTree &&tree)
{
    const QFileInfo info(package.path());
    KeptPart next{info.absoluteFilePath(), info.size(), info.lastModified(), part, std::move(tree)};
    const QMutexLocker lock(&keptMutex);
    // `next` is declared before the lock and so destroyed after it is released: the old tree,
    // which may be large, is freed without holding up other threads. forgetParsedPart relies on
    // the same order.
    std::swap(kept, next);
}

void OoxmlText::forgetParsedPart()
{
    KeptPart gone;
    const QMutexLocker lock(&keptMutex);
    std::swap(kept, gone);
}

QString OoxmlText::tooManyElementsMessage()
{
    return QStringLiteral("The document is too large to translate: it holds more than %L1 XML elements.")
        .arg(packageElementLimit);
}

QString OoxmlText::tooMuchTextMessage()
{
    return QStringLiteral("The document is too large to translate: it holds more than %L1 characters of text.")
        .arg(packageCharacterLimit);
}

QString OoxmlText::tooManyUnitsMessage()
{
    return QStringLiteral("The document is too large to translate: it holds more than %L1 texts.").arg(packageUnitLimit);
}

// Counts opening tags without parsing: <a><b/>x</a> gives 2. A "<" inside a comment or CDATA
// section may count as well, so the figure is an estimate for the budget and not an exact number.
qint64 OoxmlText::countElements(const QByteArray &bytes)
{
    qint64 count = 0;
    const char *p = bytes.constData();
    const char *const end = p + bytes.size();
    while ((p = static_cast<const char *>(std::memchr(p, '<', size_t(end - p)))) != nullptr) {
        ++p;
        if (p < end && *p != '/' && *p != '?' && *p != '!')
            ++count;
    }
    return count;
}

// On failure returns false with the reason in *message. Without a budget there is no limit; with
// one, each loaded part lowers what is left for the next.
bool OoxmlText::loadPart(const OoxmlPackage &package, const QString &part, OoxmlXmlTree *tree, QString *message,
                         ElementBudget *budget)
{
    const auto take = [&](qint64 elements) {
        if (!budget)
            return true;
        // Using up exactly what is left is allowed. A refusal leaves the budget as it was and
        // clears the tree, which may already hold the kept one.
        if (elements > budget->left) {
            *tree = OoxmlXmlTree();
            *message = tooManyElementsMessage();
            return false;
        }
        budget->left -= elements;
        return true;
    };
    {
        const QFileInfo info(package.path());
        const QMutexLocker lock(&keptMutex);
        // Size and time are compared so that a package changed on disk since then is read again.
        if (kept.tree.root() != OoxmlXmlTree::none && kept.part == part && kept.package == info.absoluteFilePath()
            && kept.size == info.size() && kept.modified == info.lastModified()) {
            *tree = std::move(kept.tree);
            // The tree is moved out, so a kept part serves one load; the next load of it parses
            // again unless it is kept anew.
            kept = KeptPart();
            return take(tree->nodeCount());
        }
    }
    OoxmlPartRead read = package.readPart(part);
    // A missing part parses as an empty document and fails like a broken one.
    if (!read.ok() && read.kind != OoxmlPartRead::Kind::NoSuchPart) {
        *message = read.message;
        return false;
    }
    // Charged before parsing, so a part over the budget never becomes a tree in memory.
    if (!take(countElements(read.data)))
        return false;
    *tree = OoxmlXmlTree::parse(read.data, message);
    return tree->root() != OoxmlXmlTree::none;
}

// Calls `visit` with the cell's node and its index for cells such as <c t="s"><v>5</v></c>, here
// with 5. Cells whose value is not a whole number of 0 or more are passed over. The index is not
// compared with the shared string table, so the visitor must check its upper bound.
void OoxmlText::forEachSharedStringCell(const OoxmlXmlTree &sheet, const std::function<void(qint32, qint64)> &visit)
{
    const qint32 cellId = sheet.localNameId(u"c");
    const qint32 valueId = sheet.localNameId(u"v");
    if (cellId == OoxmlXmlTree::none || valueId == OoxmlXmlTree::none)
        return;
    for (qint32 node = sheet.root(), end = sheet.end(sheet.root()); node < end; ++node) {
        if (!sheet.hasLocalName(node, cellId) || sheet.attribute(node, u"t") != u"s")
            continue;
        for (qint32 child = sheet.firstChild(node); child != OoxmlXmlTree::none; child = sheet.nextSibling(child)) {
            if (!sheet.hasLocalName(child, valueId))
                continue;
            bool number = false;
            const qint64 index = sheet.textContent(child).trimmed().toLongLong(&number);
            if (number && index >= 0)
                visit(node, index);
            // Only the first value element of a cell is read.
            break;
        }
    }
}

bool OoxmlText::hasLetter(const QString &text)
{
    static const QRegularExpression letter(QStringLiteral("\\p{L}"), QRegularExpression::UseUnicodePropertiesOption);
    bool onlyAscii = true;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x80) {
            // Setting bit 0x20 folds capitals onto small letters: "A" (0x41) becomes "a" (0x61),
            // while "[" (0x5B) becomes 0x7B, just past "z".
            if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')
                return true;
        } else {
            onlyAscii = false;
        }
    }
    // The regular expression runs only when no ASCII letter was found and other characters exist.
    // It sees the whole string, so letters stored as surrogate pairs are recognised, which the
    // loop by single units could not do.
    return !onlyAscii && letter.match(text).hasMatch();
}
