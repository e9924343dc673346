/*
 * Puts translated text into WordprocessingML trees, either in place of a paragraph's own text or
 * as a new paragraph beside it, and turns Chinese list numbering into decimal. A paragraph rewrite
 * gathers the text elements extraction read, cuts the translation into one piece for each, writes
 * the pieces and stamps the runs with the target fonts and language. Properties go in through a
 * rank lookup in fixed name sequences, because the schema orders them. Steps build on earlier
 * edits of the same tree, so lookups mostly ask for its state after edits, and the order of
 * removing, moving and inserting matters.
 */
#include "office/OoxmlRewrite_p.h"

#include "office/OoxmlText.h"

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace OoxmlRewrite {

namespace {

using Kind = OoxmlXmlTree::NodeKind;

// Asks for kind and name after edits, so that elements inserted earlier in the same rewrite are
// matched as well as parsed ones.
bool isElementNamed(const OoxmlXmlTree &tree, qint32 node, QStringView localName)
{
    return tree.kindAfterEdits(node) == Kind::Element && tree.localNameAfterEdits(node) == localName;
}

// Run properties in the order the WordprocessingML schema fixes; revision
// marks last.
const QStringList &wordRunSequence()
{
    // Built once. The index of a name here is the rank sequencePosition compares, so moving an
    // entry changes where new run properties land.
    static const QStringList sequence{
        u"rStyle"_s,     u"rFonts"_s,   u"b"_s,         u"bCs"_s,        u"i"_s,          u"iCs"_s,
        u"caps"_s,       u"smallCaps"_s, u"strike"_s,   u"dstrike"_s,    u"outline"_s,    u"shadow"_s,
        u"emboss"_s,     u"imprint"_s,  u"noProof"_s,   u"snapToGrid"_s, u"vanish"_s,     u"webHidden"_s,
        u"color"_s,      u"spacing"_s,  u"w"_s,         u"kern"_s,       u"position"_s,   u"sz"_s,
        u"szCs"_s,       u"highlight"_s, u"u"_s,        u"effect"_s,     u"bdr"_s,        u"shd"_s,
        u"fitText"_s,    u"vertAlign"_s, u"rtl"_s,      u"cs"_s,         u"em"_s,         u"lang"_s,
        u"eastAsianLayout"_s, u"specVanish"_s, u"oMath"_s, u"rPrChange"_s};
    return sequence;
}

// The same ranking for the children of "pPr". The paragraph mark's "rPr", the section break and
// the revision mark close the list, so anything else added later must stand before them.
const QStringList &wordParagraphSequence()
{
    static const QStringList sequence{
        u"pStyle"_s,        u"keepNext"_s,     u"keepLines"_s,     u"pageBreakBefore"_s, u"framePr"_s,
        u"widowControl"_s,  u"numPr"_s,        u"suppressLineNumbers"_s, u"pBdr"_s,      u"shd"_s,
        u"tabs"_s,          u"suppressAutoHyphens"_s, u"kinsoku"_s, u"wordWrap"_s,       u"overflowPunct"_s,
        u"topLinePunct"_s,  u"autoSpaceDE"_s,  u"autoSpaceDN"_s,   u"bidi"_s,            u"adjustRightInd"_s,
        u"snapToGrid"_s,    u"spacing"_s,      u"ind"_s,           u"contextualSpacing"_s, u"mirrorIndents"_s,
        u"suppressOverlap"_s, u"jc"_s,         u"textDirection"_s, u"textAlignment"_s,   u"textboxTightWrap"_s,
        u"outlineLvl"_s,    u"divId"_s,        u"cnfStyle"_s,      u"rPr"_s,             u"sectPr"_s,
        u"pPrChange"_s};
    return sequence;
}

// Tab, plain and no-break space and the wider Unicode spaces, up to the ideographic space (0x3000)
// that Chinese text indents with. Line breaks are not in the set, so a leading break ends the
// count in leadingSpaceLength.
bool isLeadingSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == 0x09 || u == 0x20 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x202F
        || u == 0x205F || u == 0x3000;
}

// Counts UTF-16 units. An empty text gives 0 and a text of spaces alone gives its full length, so
// the result is always a valid cut for first() and sliced().
qsizetype leadingSpaceLength(const QString &text)
{
    qsizetype n = 0;
    while (n < text.size() && isLeadingSpace(text.at(n)))
        ++n;
    return n;
}

// Appends the text to `run` as "w:t", "w:br" and "w:tab" children.
void appendWordRunText(OoxmlXmlTree &tree, qint32 run, const QString &text)
{
    // Plain characters gather here until a break, a tab or the end writes them as one "w:t";
    // flushing first keeps the order. "a\r\n\tb" becomes "w:t" a, "w:br", "w:tab", "w:t" b. With
    // nothing pending no empty "w:t" is written.
    QString pending;
    const auto flush = [&] {
        if (pending.isEmpty())
            return;
        const qint32 t = tree.insertElement(run, -1, u"w:t", wordNamespace);
        setPreservedText(tree, t, pending);
        pending.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            flush();
            tree.insertElement(run, -1, u"w:br", wordNamespace);
            // A "\r\n" pair is one line break, so its second half is skipped.
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
        } else if (c == QLatin1Char('\t')) {
            flush();
            tree.insertElement(run, -1, u"w:tab", wordNamespace);
        } else {
            pending.append(c);
        }
    }
    flush();
}

// The paragraph's own tabs and breaks, not its tab stops nor those of
// paragraphs nested in it.
void removeParagraphBreaks(OoxmlXmlTree &tree, qint32 paragraph)
{
    // Nodes are collected first and removed after the walk, so the walk runs over an unchanged
    // tree.
    QList<qint32> found;
    for (qint32 node = paragraph + 1; node < tree.end(paragraph); ++node) {
        if (!tree.isElement(node))
            continue;
        const QStringView name = tree.localName(node);
        if (name != u"tab" && name != u"br" && name != u"cr")
            continue;
        // A nearer "p" than this one means the node sits in a nested paragraph, such as a text
        // box, and must stay.
        bool keep = closestByLocalName(tree, tree.parent(node), u"p") != paragraph;
        // Climbs from the node to the paragraph; passing through the paragraph's own "pPr" marks a
        // tab stop definition, which is formatting and not text.
        for (qint32 up = tree.parent(node); !keep && up != paragraph; up = tree.parent(up))
            keep = tree.localName(up) == u"pPr" && tree.parent(up) == paragraph;
        if (!keep)
            found.append(node);
    }
    for (const qint32 node : std::as_const(found))
        tree.removeNode(node);
}

// Inserts at position 0 because "pPr" has to be the first child of a paragraph. The result is none
// only when there is no "pPr" and `create` is false.
qint32 paragraphProperties(OoxmlXmlTree &tree, qint32 paragraph, bool create)
{
    const qint32 found = firstChildByLocalName(tree, paragraph, u"pPr");
    if (found != OoxmlXmlTree::none || !create)
        return found;
    return tree.insertElement(paragraph, 0, u"w:pPr", wordNamespace);
}

// Sets spacing "before" or "after" to 0 where the paragraph has a spacing element.
void zeroSpacing(OoxmlXmlTree &tree, qint32 paragraph, const QString &side)
{
    // A paragraph without its own spacing element is left alone, so whatever its style sets stays
    // in force.
    const qint32 properties = firstChildByLocalName(tree, paragraph, u"pPr");
    const qint32 spacing
        = properties == OoxmlXmlTree::none ? OoxmlXmlTree::none : firstChildByLocalName(tree, properties, u"spacing");
    if (spacing == OoxmlXmlTree::none)
        return;
    // Writes to the attribute name already there, prefixed or not, so that the element does not
    // end up with both; a new attribute gets the prefix.
    const QString prefixed = QStringLiteral("w:") + side;
    const QString name = tree.hasAttributeAfterEdits(spacing, prefixed) ? prefixed
        : tree.hasAttributeAfterEdits(spacing, side)                    ? side
                                                                        : prefixed;
    tree.setAttribute(spacing, name, u"0");
}

// Moves the first child `name` of the source's properties to the new
// paragraph's, replacing one there.
void moveParagraphProperty(OoxmlXmlTree &tree, qint32 source, qint32 target, QStringView name)
{
    const qint32 from = firstChildByLocalName(tree, source, u"pPr");
    const qint32 moved = from == OoxmlXmlTree::none ? OoxmlXmlTree::none : firstChildByLocalName(tree, from, name);
    if (moved == OoxmlXmlTree::none)
        return;
    const qint32 to = paragraphProperties(tree, target, true);
    // The old property goes before the position is worked out, so the index fits the child list
    // the moved node enters.
    removeChildrenNamed(tree, to, name, true);
    tree.moveNode(moved, to, sequencePosition(tree, to, name, wordParagraphSequence()));
}

// A table row of exact height would cut off the paragraph added to it, so "exact" becomes
// "atLeast" and the old height stays as a minimum. Rows with another rule or none, and paragraphs
// outside a table, are not changed.
void letRowGrow(OoxmlXmlTree &tree, qint32 paragraph)
{
    const qint32 row = closestByLocalName(tree, paragraph, u"tr");
    const qint32 rowProperties = row == OoxmlXmlTree::none ? OoxmlXmlTree::none : firstChildByLocalName(tree, row, u"trPr");
    if (rowProperties == OoxmlXmlTree::none)
        return;
    for (const qint32 child : tree.children(rowProperties)) {
        if (!isElementNamed(tree, child, u"trHeight"))
            continue;
        const QString name = tree.hasAttributeAfterEdits(child, u"w:hRule") ? QStringLiteral("w:hRule")
            : tree.hasAttributeAfterEdits(child, u"hRule")                  ? QStringLiteral("hRule")
                                                                            : QStringLiteral("w:hRule");
        if (tree.attributeAfterEdits(child, name).compare(u"exact", Qt::CaseInsensitive) == 0)
            tree.setAttribute(child, name, u"atLeast");
    }
}

} // namespace

// --- Shared ------------------------------------------------------------------

qint32 firstChildByLocalName(const OoxmlXmlTree &tree, qint32 element, QStringView localName)
{
    for (const qint32 child : tree.children(element)) {
        if (isElementNamed(tree, child, localName))
            return child;
    }
    return OoxmlXmlTree::none;
}

// The search begins with `node` itself and then climbs through the parents as they stand after
// edits.
qint32 closestByLocalName(const OoxmlXmlTree &tree, qint32 node, QStringView localName)
{
    for (qint32 at = node; at != OoxmlXmlTree::none; at = tree.parentAfterEdits(at)) {
        if (isElementNamed(tree, at, localName))
            return at;
    }
    return OoxmlXmlTree::none;
}

// Uses the reader that defines the unit text, so the elements are the ones whose text was
// translated, in reading order. Hidden, deleted and moved-away text is not among them and is
// therefore not overwritten.
QList<qint32> collectTextElements(const OoxmlXmlTree &tree, qint32 paragraph)
{
    QList<qint32> elements;
    OoxmlText::UnitTextReader(tree).text(paragraph, &elements);
    return elements;
}

// Returns one piece per element, which joined give `text` again. Each cut falls in proportion to
// the old lengths, then moves to a nearby space. With old lengths 2 and 6 and "Total amount due"
// (16 characters), the share is 2/8 of 16 = 4; the nearest cut after a space is 6, giving "Total "
// and "amount due".
QStringList splitAcrossTextElements(const OoxmlXmlTree &tree, const QString &text, const QList<qint32> &elements)
{
    QStringList pieces;
    if (elements.isEmpty())
        return pieces;
    QList<qint64> weights;
    qint64 total = 0;
    for (const qint32 element : elements) {
        // An empty element still weighs 1, which keeps the total above zero for the division
        // below.
        const qint64 weight = qMax<qint64>(1, tree.textContent(element).size());
        weights.append(weight);
        total += weight;
    }
    const qsizetype length = text.size();
    qsizetype done = 0;
    qint64 sum = 0;
    for (qsizetype i = 0; i + 1 < elements.size(); ++i) {
        sum += weights.at(i);
        const double share = double(sum) / double(total) * double(length);
        // Held between the previous cut and the end of the text, so that cuts never run backwards
        // and no slice gets a negative length.
        const qsizetype near = qMax(done, qMin(length, qsizetype(std::round(share))));
        qsizetype cut = near;
        bool found = false;
        // Tries distances 0 to 12, forward before backward, for a cut just behind a space. The
        // bounds keep such a cut from leaving this piece or the remainder empty. Without a space
        // in reach, as in Chinese text, the proportional cut stands.
        for (qsizetype j = 0; j <= 12 && !found; ++j) {
            for (const qsizetype at : {near + j, near - j}) {
                if (at > done && at < length && text.at(at - 1).isSpace()) {
                    cut = at;
                    found = true;
                    break;
                }
            }
        }
        // Half a surrogate pair on each side would be dropped when written.
        if (cut > done && cut < length && text.at(cut - 1).isHighSurrogate() && text.at(cut).isLowSurrogate())
            ++cut;
        pieces.append(text.sliced(done, cut - done));
        done = cut;
    }
    pieces.append(text.sliced(done));
    return pieces;
}

// Without "preserve", spaces at the ends of the element may be dropped on reading, and
// splitAcrossTextElements leaves its pieces ending in just such a space.
void setPreservedText(OoxmlXmlTree &tree, qint32 element, const QString &text)
{
    tree.setAttribute(element, u"xml:space", u"preserve");
    tree.setText(element, text);
}

// Matches a bare code or one followed by "-" or "_", in any case: "ar" and "ar-SA" match, "arn"
// does not. Reading the character behind the prefix is within bounds, since a text that starts
// with the code but differs from it must be longer.
bool isRightToLeftLanguage(const QString &language)
{
    static const QStringList rightToLeft{u"ar"_s, u"he"_s, u"fa"_s, u"ur"_s,
                                         u"ps"_s, u"dv"_s, u"yi"_s, u"ckb"_s};
    const QString code = language.toLower();
    for (const QString &candidate : rightToLeft) {
        if (code == candidate
            || (code.startsWith(candidate)
                && (code.at(candidate.size()) == QLatin1Char('-') || code.at(candidate.size()) == QLatin1Char('_'))))
            return true;
    }
    return false;
}

// The place just after the last child that ranks before `localName`. Inserting "numPr" among
// "pStyle" and "jc" gives 1, since only "pStyle" ranks lower. Children unknown to the sequence are
// passed over, and a name that is itself unknown goes behind every known child. The index counts
// non-element children too.
qsizetype sequencePosition(const OoxmlXmlTree &tree, qint32 parent, QStringView localName,
                           const QStringList &sequence)
{
    const qsizetype rank = sequence.indexOf(localName);
    const std::vector<qint32> children = tree.children(parent);
    qsizetype position = 0;
    for (qsizetype i = 0; i < qsizetype(children.size()); ++i) {
        if (tree.kindAfterEdits(children[size_t(i)]) != Kind::Element)
            continue;
        const qsizetype childRank = sequence.indexOf(tree.localNameAfterEdits(children[size_t(i)]));
        if (childRank >= 0 && (rank < 0 || childRank < rank))
            position = i + 1;
    }
    return position;
}

qint32 insertInSequence(OoxmlXmlTree &tree, qint32 parent, const QString &qualifiedName, const QString &namespaceUri,
                        const QStringList &sequence)
{
    // The sequences hold local names, so the prefix is cut off; a name without a colon is kept
    // whole, as lastIndexOf then gives -1.
    const QStringView local = QStringView(qualifiedName).sliced(qualifiedName.lastIndexOf(QLatin1Char(':')) + 1);
    return tree.insertElement(parent, sequencePosition(tree, parent, local, sequence), qualifiedName, namespaceUri);
}

// Looks at direct children only, so a former value recorded deeper, inside "rPrChange" or
// "pPrChange", is kept.
void removeChildrenNamed(OoxmlXmlTree &tree, qint32 element, QStringView localName, bool firstOnly)
{
    for (const qint32 child : tree.children(element)) {
        if (isElementNamed(tree, child, localName)) {
            tree.removeNode(child);
            if (firstOnly)
                return;
        }
    }
}

// Gives -1 when `child` is not among the children. Test for that before using the result as an
// insert position, where -1 means append.
qsizetype childPosition(const OoxmlXmlTree &tree, qint32 parent, qint32 child)
{
    const std::vector<qint32> children = tree.children(parent);
    const auto found = std::find(children.begin(), children.end(), child);
    return found == children.end() ? -1 : qsizetype(found - children.begin());
}

// --- WordprocessingML --------------------------------------------------------

void applyWordRunTarget(OoxmlXmlTree &tree, qint32 run, const RunTarget &target)
{
    // Existing properties are extended and not replaced, so bold, colour or size of the run
    // survive. New ones go in at position 0, as "rPr" must come before the run's content.
    qint32 properties = firstChildByLocalName(tree, run, u"rPr");
    if (properties == OoxmlXmlTree::none)
        properties = tree.insertElement(run, 0, u"w:rPr", wordNamespace);
    qint32 fonts = firstChildByLocalName(tree, properties, u"rFonts");
    if (fonts == OoxmlXmlTree::none)
        fonts = insertInSequence(tree, properties, u"w:rFonts"_s, wordNamespace, wordRunSequence());
    // Word picks the font by the script of each character, so all four slots are set: "ascii" and
    // "hAnsi" for Latin and similar text, "eastAsia" and "cs" for the others.
    tree.setAttribute(fonts, u"w:ascii", target.fonts.latinFont);
    tree.setAttribute(fonts, u"w:hAnsi", target.fonts.latinFont);
    tree.setAttribute(fonts, u"w:eastAsia", target.fonts.eastAsianFont);
    tree.setAttribute(fonts, u"w:cs", target.fonts.complexScriptFont);
    qint32 language = firstChildByLocalName(tree, properties, u"lang");
    if (language == OoxmlXmlTree::none)
        language = insertInSequence(tree, properties, u"w:lang"_s, wordNamespace, wordRunSequence());
    tree.setAttribute(language, u"w:val", target.language);
    tree.setAttribute(language, u"w:eastAsia", target.language);
    // Handled both ways: a run taken from a right-to-left source would otherwise keep "rtl" under
    // a left-to-right translation.
    if (isRightToLeftLanguage(target.language)) {
        if (firstChildByLocalName(tree, properties, u"rtl") == OoxmlXmlTree::none)
            insertInSequence(tree, properties, u"w:rtl"_s, wordNamespace, wordRunSequence());
    } else {
        removeChildrenNamed(tree, properties, u"rtl", true);
    }
}

// Appends when `position` is -1. Breaks and tabs in `text` become elements of the same run.
qint32 buildWordRun(OoxmlXmlTree &tree, qint32 parent, qsizetype position, const QString &text,
                    const RunTarget &target)
{
    const qint32 run = tree.insertElement(parent, position, u"w:r", wordNamespace);
    applyWordRunTarget(tree, run, target);
    appendWordRunText(tree, run, text);
    return run;
}

RevisionIds::RevisionIds(const OoxmlXmlTree &tree)
{
    // Takes in the "w:id" of every element, not just revision marks. An id that is no number reads
    // as 0 and has no effect; a tree without ids starts at 1.
    qint64 largest = 0;
    for (qint32 node = 0; node < tree.nodeCount(); ++node) {
        if (!tree.isElement(node))
            continue;
        const QStringView id = tree.attribute(node, u"w:id");
        if (!id.isNull())
            largest = qMax(largest, id.toLongLong());
    }
    m_next = largest + 1;
}

// Gives each element of a copied subtree that carries a "w:id" a fresh one, since the copy repeats
// those of its source. The counter runs on between calls: with 41 the largest id in the tree, the
// first copy's ids start at 42 and the next copy goes on from there.
void RevisionIds::renumber(OoxmlXmlTree &tree, qint32 copy)
{
    std::vector<qint32> pending{copy};
    while (!pending.empty()) {
        const qint32 node = pending.back();
        pending.pop_back();
        if (tree.kindAfterEdits(node) != OoxmlXmlTree::NodeKind::Element)
            continue;
        if (tree.hasAttributeAfterEdits(node, u"w:id"))
            tree.setAttribute(node, u"w:id", QString::number(m_next++));
        const std::vector<qint32> children = tree.children(node);
        // Pushed in reverse so that the first child is popped first and the ids rise in document
        // order.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
}

// Replace edits the paragraph itself; the other layouts leave its text alone and build a second
// paragraph before or after it. A paragraph with no text elements is not touched. Only the leading
// spaces of `unitText` are used, and `revisions` may be null, in which case copied ids stay as
// they are.
void rewriteWordParagraph(OoxmlXmlTree &tree, qint32 paragraph, const QString &unitText, const QString &translation,
                          Layout layout, const RunTarget &target, RevisionIds *revisions)
{
    const QList<qint32> elements = collectTextElements(tree, paragraph);
    if (elements.isEmpty())
        return;
    // The source's indent takes the place of the translation's: a source starting with two
    // ideographic spaces and the answer " Party A" give those two spaces and "Party A". When the
    // source has no leading space, the translation is used unchanged.
    const qsizetype lead = leadingSpaceLength(unitText);
    const QString text = lead > 0 ? unitText.first(lead) + translation.sliced(leadingSpaceLength(translation))
                                  : translation;

    if (layout == Layout::Replace) {
        // A text element cannot carry a break or tab as markup, so only a text without them is
        // spread over the existing elements, which keeps the formatting of each run.
        const bool oneLine = !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))
            && !text.contains(QLatin1Char('\t'));
        if (elements.size() >= 2 && oneLine) {
            const QStringList pieces = splitAcrossTextElements(tree, text, elements);
            for (qsizetype i = 0; i < elements.size(); ++i)
                setPreservedText(tree, elements.at(i), pieces.at(i));
            for (const qint32 element : elements) {
                const qint32 run = closestByLocalName(tree, element, u"r");
                if (run != OoxmlXmlTree::none)
                    applyWordRunTarget(tree, run, target);
            }
            // The translation is one line here, so tabs and breaks left between the old runs would
            // split it.
            removeParagraphBreaks(tree, paragraph);
            return;
        }
        // With one element, or with breaks or tabs to write, the whole text goes into the first
        // element's run and takes its formatting. The run is looked up before the elements are
        // removed, because the search climbs from the element.
        const qint32 run = closestByLocalName(tree, elements.first(), u"r");
        if (run == OoxmlXmlTree::none)
            return;
        for (const qint32 element : elements)
            tree.removeNode(element);
        // Comes before appendWordRunText, so the old breaks are gone before the run receives its
        // new ones.
        removeParagraphBreaks(tree, paragraph);
        applyWordRunTarget(tree, run, target);
        appendWordRunText(tree, run, text);
        return;
    }

    // On failure nothing has been changed yet, so the paragraph stays as it was.
    const qint32 added = tree.insertElementBeside(paragraph, layout == Layout::After, u"w:p", wordNamespace);
    if (added == OoxmlXmlTree::none)
        return;
    const qint32 sourceProperties = firstChildByLocalName(tree, paragraph, u"pPr");
    if (sourceProperties != OoxmlXmlTree::none) {
        const qint32 copy = tree.copyElement(sourceProperties, added, -1, true);
        // Copied properties may hold tracked changes, whose ids would otherwise occur twice.
        if (revisions)
            revisions->renumber(tree, copy);
        // Read before the removal below, which would hide that the source was a list item. Section
        // and page breaks are dropped from the copy because a second one would break again; where
        // the new paragraph has to carry the break, it is moved over further down.
        const bool numbered = firstChildByLocalName(tree, copy, u"numPr") != OoxmlXmlTree::none;
        for (const QStringView name : {u"sectPr", u"numPr", u"pageBreakBefore"})
            removeChildrenNamed(tree, copy, name, true);
        // A list style (List Number, List Bullet) numbers the paragraph by
        // itself; numId 0 turns that off, so only the source item counts.
        if (numbered || firstChildByLocalName(tree, copy, u"pStyle") != OoxmlXmlTree::none) {
            const qint32 numbering = insertInSequence(tree, copy, u"w:numPr"_s, wordNamespace, wordParagraphSequence());
            const qint32 id = tree.insertElement(numbering, -1, u"w:numId", wordNamespace);
            tree.setAttribute(id, u"w:val", u"0");
        }
    }
    if (isRightToLeftLanguage(target.language)) {
        const qint32 properties = paragraphProperties(tree, added, true);
        if (firstChildByLocalName(tree, properties, u"bidi") == OoxmlXmlTree::none)
            insertInSequence(tree, properties, u"w:bidi"_s, wordNamespace, wordParagraphSequence());
    } else {
        // Asked for without creating, so a paragraph that has no properties does not gain an empty
        // "pPr".
        const qint32 properties = paragraphProperties(tree, added, false);
        if (properties != OoxmlXmlTree::none)
            removeChildrenNamed(tree, properties, u"bidi", true);
    }

    const QStringList pieces = splitAcrossTextElements(tree, text, elements);
    bool appended = false;
    for (qsizetype i = 0; i < elements.size(); ++i) {
        // An empty piece needs no run. With a single element the run is still written, even for an
        // empty text.
        if (pieces.at(i).isEmpty() && elements.size() > 1)
            continue;
        qint32 container = added;
        // The link is copied without its runs, and the new run goes inside, so the translated
        // words stay clickable. It counts only if it belongs to this paragraph: for a text box
        // paragraph the search can climb to a link around the whole box. Two text elements in one
        // link give two copies of it.
        const qint32 link = closestByLocalName(tree, elements.at(i), u"hyperlink");
        if (link != OoxmlXmlTree::none
            && closestByLocalName(tree, tree.parentAfterEdits(link), u"p") == paragraph)
            container = tree.copyElement(link, added, -1, false);
        const qint32 run = tree.insertElement(container, -1, u"w:r", wordNamespace);
        const qint32 sourceRun = closestByLocalName(tree, elements.at(i), u"r");
        const qint32 sourceRunProperties
            = sourceRun == OoxmlXmlTree::none ? OoxmlXmlTree::none : firstChildByLocalName(tree, sourceRun, u"rPr");
        // Copied before applyWordRunTarget, which then overrides just the fonts, language and
        // direction and leaves the rest of the source's look.
        if (sourceRunProperties != OoxmlXmlTree::none) {
            const qint32 copy = tree.copyElement(sourceRunProperties, run, 0, true);
            if (revisions)
                revisions->renumber(tree, copy);
        }
        applyWordRunTarget(tree, run, target);
        appendWordRunText(tree, run, pieces.at(i));
        appended = true;
    }
    // Reached when the text is empty and there were several elements: the new paragraph still gets
    // one run in the target format.
    if (!appended)
        buildWordRun(tree, added, -1, text, target);

    // The new paragraph now comes first, so it must carry the page break, or the break would fall
    // between the two. Zeroing the facing sides of the spacing keeps the pair together.
    if (layout == Layout::Before) {
        moveParagraphProperty(tree, paragraph, added, u"pageBreakBefore");
        zeroSpacing(tree, added, u"after"_s);
        zeroSpacing(tree, paragraph, u"before"_s);
    } else {
        // A section ends with the paragraph that holds its "sectPr", so this must sit in the later
        // of the two; left on the source, it would push the translation into the next section.
        moveParagraphProperty(tree, paragraph, added, u"sectPr");
        zeroSpacing(tree, paragraph, u"after"_s);
        zeroSpacing(tree, added, u"before"_s);
    }
    letRowGrow(tree, paragraph);
}

// --- Numbering -----------------------------------------------------------------

qint32 localizeWordNumbering(OoxmlXmlTree &tree, const QString &targetLanguage)
{
    // Changes the numbering levels in place and returns how many it handled. The target is matched
    // by its beginning, so "en-US" counts as "en"; for a target outside the list nothing is
    // changed and the result is 0.
    const QString target = targetLanguage.toLower();
    static const QStringList readable{u"en"_s, u"ru"_s, u"fr"_s, u"de"_s, u"es"_s, u"it"_s};
    if (std::none_of(readable.begin(), readable.end(), [&](const QString &code) { return target.startsWith(code); }))
        return 0;
    static const QRegularExpression chineseMarks(QStringLiteral("[第章条节篇部、（）]"));
    const QStringList chineseFormats{u"chineseCounting"_s,          u"chineseCountingThousand"_s,
                                     u"chineseLegalSimplified"_s,   u"ideographDigital"_s,
                                     u"ideographTraditional"_s,     u"ideographLegalTraditional"_s,
                                     u"taiwaneseCountingThousand"_s};
    const bool russian = target.startsWith(u"ru");
    // Each pattern must match the whole level text, and the captured placeholder is carried over:
    // "第%1章" becomes "Chapter %1". Russian has its own words; the other listed languages take the
    // English ones.
    const QList<std::pair<QRegularExpression, QString>> headings{
        {QRegularExpression(QStringLiteral("^\\s*第(%[1-9])章\\s*$")), russian ? u"Глава \\1"_s : u"Chapter \\1"_s},
        {QRegularExpression(QStringLiteral("^\\s*第(%[1-9])条\\s*$")), russian ? u"Статья \\1"_s : u"Article \\1"_s},
        {QRegularExpression(QStringLiteral("^\\s*第(%[1-9])节\\s*$")), russian ? u"Раздел \\1"_s : u"Section \\1"_s}};
    // The name found for reading is used again for writing, so a value without prefix is not
    // joined by a second, prefixed one.
    const auto valueName = [&](qint32 element) {
        return tree.hasAttributeAfterEdits(element, u"w:val") ? QStringLiteral("w:val") : QStringLiteral("val");
    };

    qint32 count = 0;
    for (const qint32 level : OoxmlText::elementsNamed(tree, tree.root(), u"lvl")) {
        const qint32 format = firstChildByLocalName(tree, level, u"numFmt");
        const qint32 levelText = firstChildByLocalName(tree, level, u"lvlText");
        const QString formatValue
            = format == OoxmlXmlTree::none ? QString() : tree.attributeAfterEdits(format, valueName(format));
        QString textValue
            = levelText == OoxmlXmlTree::none ? QString() : tree.attributeAfterEdits(levelText, valueName(levelText));
        // Either sign is enough: a Chinese number format, or Chinese marks in the level text. A
        // level that already counts in decimals but reads "第%1章" still gets its text rewritten
        // below; one with neither sign is skipped and not counted.
        if (format != OoxmlXmlTree::none && chineseFormats.contains(formatValue))
            tree.setAttribute(format, valueName(format), u"decimal");
        else if (!textValue.contains(chineseMarks))
            continue;
        if (levelText != OoxmlXmlTree::none) {
            for (const auto &[pattern, replacement] : headings)
                textValue.replace(pattern, replacement);
            // Full-width brackets and the ideographic comma get their Latin counterparts: "（%1）"
            // becomes "(%1)" and "%1、" becomes "%1.".
            textValue.replace(QChar(0xFF08), QLatin1Char('('));
            textValue.replace(QChar(0xFF09), QLatin1Char(')'));
            textValue.replace(QChar(0x3001), QLatin1Char('.'));
            tree.setAttribute(levelText, valueName(levelText), textValue);
        }
        // Once per level, whether its format, its text or both were written.
        ++count;
    }
    return count;
}

} // namespace OoxmlRewrite
