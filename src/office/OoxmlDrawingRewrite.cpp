/*
 * Writes translated text into DrawingML paragraphs and spreadsheet cell strings by editing an
 * OoxmlXmlTree in place. The Replace layout refills the paragraph's own text elements, while the
 * other layouts build a sibling paragraph before or after it. Text is spread over the source's
 * text elements so that a piece can take the formatting of the run it belongs to. A run first gets
 * its language, fonts and direction, then its scaled size, which is looked up through run,
 * paragraph and list style. Cell strings are emptied and rebuilt as one or two runs.
 */
#include "office/OoxmlRewrite_p.h"

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace OoxmlRewrite {

namespace {

// Children of a:rPr and a:pPr in the order the DrawingML schema fixes.
const QStringList &drawingRunSequence()
{
    // Order matters: a new a:latin has to land after fills and effects but before a:ea, and Office
    // may reject a part whose children are out of order.
    static const QStringList sequence{u"ln"_s,      u"noFill"_s,   u"solidFill"_s, u"gradFill"_s,     u"blipFill"_s,
                                      u"pattFill"_s, u"grpFill"_s, u"effectLst"_s, u"effectDag"_s,    u"highlight"_s,
                                      u"uLnTx"_s,   u"uLn"_s,      u"uFillTx"_s,   u"uFill"_s,        u"latin"_s,
                                      u"ea"_s,      u"cs"_s,       u"sym"_s,       u"hlinkClick"_s,   u"hlinkMouseOver"_s,
                                      u"rtl"_s,     u"extLst"_s};
    return sequence;
}

const QStringList &drawingParagraphSequence()
{
    // The bullet itself (buNone, buAutoNum, buChar or buBlip) follows its colour, size and font,
    // so an added a:buNone goes behind those and before tabLst.
    static const QStringList sequence{u"lnSpc"_s,   u"spcBef"_s, u"spcAft"_s,  u"buClrTx"_s,   u"buClr"_s,
                                      u"buSzTx"_s,  u"buSzPct"_s, u"buSzPts"_s, u"buFontTx"_s, u"buFont"_s,
                                      u"buNone"_s,  u"buAutoNum"_s, u"buChar"_s, u"buBlip"_s,  u"tabLst"_s,
                                      u"defRPr"_s,  u"extLst"_s};
    return sequence;
}

const QRegularExpression &lineBreaks()
{
    // The two-character line end stands first in the pattern, so "a\r\nb" gives two lines and not
    // three with an empty one between.
    static const QRegularExpression pattern(QStringLiteral("\r\n|\r|\n"));
    return pattern;
}

// The attribute is removed for a left-to-right language, not just left unset, because the
// properties may be a copy of a right-to-left source's.
void setDirection(OoxmlXmlTree &tree, qint32 element, const QString &language)
{
    if (isRightToLeftLanguage(language))
        tree.setAttribute(element, u"rtl", u"1");
    else
        tree.removeAttribute(element, u"rtl");
}

// The "sz" of an element; 0 when missing, not a number, negative or too large.
qint64 sizeOf(const OoxmlXmlTree &tree, qint32 element)
{
    if (element == OoxmlXmlTree::none)
        return 0;
    bool ok = false;
    const qint32 size = tree.attributeAfterEdits(element, u"sz").toInt(&ok);
    return ok && size > 0 ? size : 0;
}

// Passes none through, so lookups can be nested without a check at each step.
qint32 childOf(const OoxmlXmlTree &tree, qint32 element, QStringView localName)
{
    return element == OoxmlXmlTree::none ? OoxmlXmlTree::none : firstChildByLocalName(tree, element, localName);
}

// The size the list style of the paragraph's text body gives its level.
qint64 listStyleSize(const OoxmlXmlTree &tree, qint32 paragraph)
{
    const qint32 body = closestByLocalName(tree, tree.parentAfterEdits(paragraph), u"txBody");
    if (body == OoxmlXmlTree::none)
        return 0;
    const qint32 properties = childOf(tree, paragraph, u"pPr");
    qint64 level = 0;
    // A missing or unreadable level counts as the first one, level 0.
    if (properties != OoxmlXmlTree::none && tree.hasAttributeAfterEdits(properties, u"lvl")) {
        bool ok = false;
        level = tree.attributeAfterEdits(properties, u"lvl").toInt(&ok);
        if (!ok)
            level = 0;
    }
    // Levels count from 0 but the style names from 1: lvl="2" reads lvl3pPr. A value out of range
    // is held to 0..8, so 12 reads lvl9pPr.
    const qint32 levelStyle
        = childOf(tree, childOf(tree, body, u"lstStyle"), QStringLiteral("lvl%1pPr").arg(qBound(qint64(0), level, qint64(8)) + 1));
    return sizeOf(tree, childOf(tree, levelStyle, u"defRPr"));
}

} // namespace

// Edits the properties the run already has, so its bold, colour and size stay; only language, the
// three fonts and the direction change.
void applyDrawingRunTarget(OoxmlXmlTree &tree, qint32 run, const RunTarget &target)
{
    qint32 properties = firstChildByLocalName(tree, run, u"rPr");
    // a:rPr has to come before a:t in a run, hence position 0.
    if (properties == OoxmlXmlTree::none)
        properties = tree.insertElement(run, 0, u"a:rPr", drawingNamespace);
    tree.setAttribute(properties, u"lang", target.language);
    const std::pair<QString, QString> slots[] = {{u"latin"_s, target.fonts.latinFont},
                                                 {u"ea"_s, target.fonts.eastAsianFont},
                                                 {u"cs"_s, target.fonts.complexScriptFont}};
    for (const auto &[slot, font] : slots) {
        qint32 element = firstChildByLocalName(tree, properties, slot);
        // A missing font element can't just be appended: hlinkClick or extLst may already be there
        // and must stay behind it.
        if (element == OoxmlXmlTree::none)
            element = insertInSequence(tree, properties, u"a:"_s + slot, drawingNamespace, drawingRunSequence());
        tree.setAttribute(element, u"typeface", font);
    }
    setDirection(tree, properties, target.language);
}

qint32 buildDrawingRun(OoxmlXmlTree &tree, qint32 parent, qsizetype position, const QString &text,
                       const RunTarget &target)
{
    const qint32 run = tree.insertElement(parent, position, u"a:r", drawingNamespace);
    applyDrawingRunTarget(tree, run, target);
    // Added after applyDrawingRunTarget() has put a:rPr in front, so the text ends up second, as
    // the schema wants.
    const qint32 textElement = tree.insertElement(run, -1, u"a:t", drawingNamespace);
    tree.setText(textElement, text);
    return run;
}

qint32 buildDrawingBreak(OoxmlXmlTree &tree, qint32 parent, qsizetype position, const RunTarget &target)
{
    const qint32 lineBreak = tree.insertElement(parent, position, u"a:br", drawingNamespace);
    // The properties are new and empty, so appending a:latin and then a:ea already gives the
    // schema's order and no sequence lookup is needed.
    const qint32 properties = tree.insertElement(lineBreak, -1, u"a:rPr", drawingNamespace);
    tree.setAttribute(properties, u"lang", target.language);
    if (isRightToLeftLanguage(target.language))
        tree.setAttribute(properties, u"rtl", u"1");
    tree.setAttribute(tree.insertElement(properties, -1, u"a:latin", drawingNamespace), u"typeface",
                      target.fonts.latinFont);
    tree.setAttribute(tree.insertElement(properties, -1, u"a:ea", drawingNamespace), u"typeface",
                      target.fonts.eastAsianFont);
    return lineBreak;
}

// Gives a freshly built run the look of source. The two must be different runs, as the run's own
// properties are dropped before those of source are looked up.
void copyDrawingRunProperties(OoxmlXmlTree &tree, qint32 source, qint32 run, qint32 paragraph,
                              const RunTarget &target, qint32 fontScale)
{
    removeChildrenNamed(tree, run, u"rPr");
    const qint32 properties = firstChildByLocalName(tree, source, u"rPr");
    if (properties != OoxmlXmlTree::none)
        tree.copyElement(properties, run, 0, true);
    // Has to follow the copy, which brings along the language and fonts of the source text.
    applyDrawingRunTarget(tree, run, target);
    scaleRunSize(tree, run, source, paragraph, fontScale);
}

// Sets an explicit size on run, worked out from the size of sizeRun. Passing the same run for both
// is fine once; a second call would read the size just set and scale it again.
void scaleRunSize(OoxmlXmlTree &tree, qint32 run, qint32 sizeRun, qint32 paragraph, qint32 fontScale)
{
    // At 100 nothing is written, so a run that inherits its size goes on inheriting it.
    if (fontScale == 100)
        return;
    // The nearest size wins: the run's own, then the paragraph's default run properties, then its
    // end mark, then the list style of the text body.
    qint64 base = sizeOf(tree, childOf(tree, sizeRun, u"rPr"));
    if (base <= 0)
        base = sizeOf(tree, childOf(tree, childOf(tree, paragraph, u"pPr"), u"defRPr"));
    if (base <= 0)
        base = sizeOf(tree, childOf(tree, paragraph, u"endParaRPr"));
    if (base <= 0)
        base = listStyleSize(tree, paragraph);
    // With no size found there is nothing to scale, and the run keeps what it inherits.
    if (base <= 0)
        return;
    const qint64 scale = qBound(50, fontScale, 150);
    // Sizes are in hundredths of a point. Adding 0.5 before the cut to an integer rounds: 1050 at
    // 85 percent is 892.5 and becomes 893. The bounds are 1 and 4000 points.
    const qint64 size = qBound(qint64(100), qint64(double(scale) * double(base) / 100.0 + 0.5), qint64(400000));
    const qint32 properties = firstChildByLocalName(tree, run, u"rPr");
    if (properties != OoxmlXmlTree::none)
        tree.setAttribute(properties, u"sz", QString::number(size));
}

void rewriteDrawingParagraph(OoxmlXmlTree &tree, qint32 paragraph, const QString &translation, Layout layout,
                             const RunTarget &target, qint32 fontScale)
{
    // Without a text element there is nothing to carry the translation, and the paragraph stays
    // untouched in every layout.
    const QList<qint32> elements = collectTextElements(tree, paragraph);
    if (elements.isEmpty())
        return;

    if (layout == Layout::Replace) {
        const QStringList lines = translation.split(lineBreaks());
        // One line over several elements: each element gets its own piece, so mixed formatting
        // survives, and breaks already in the paragraph stay where they are.
        if (lines.size() == 1 && elements.size() >= 2) {
            const QStringList pieces = splitAcrossTextElements(tree, translation, elements);
            for (qsizetype i = 0; i < elements.size(); ++i) {
                setPreservedText(tree, elements.at(i), pieces.at(i));
                const qint32 run = closestByLocalName(tree, elements.at(i), u"r");
                if (run != OoxmlXmlTree::none) {
                    applyDrawingRunTarget(tree, run, target);
                    scaleRunSize(tree, run, run, paragraph, fontScale);
                }
            }
            return;
        }
        // Otherwise the first line goes into the first element and the rest are emptied, not
        // removed. The split gives at least one line, even for an empty translation.
        for (qsizetype i = 0; i < elements.size(); ++i)
            setPreservedText(tree, elements.at(i), i == 0 ? lines.first() : QString());
        const qint32 run = closestByLocalName(tree, elements.first(), u"r");
        if (run != OoxmlXmlTree::none) {
            applyDrawingRunTarget(tree, run, target);
            scaleRunSize(tree, run, run, paragraph, fontScale);
        }
        // The old breaks belong to the old text; the loop below makes new ones from the
        // translation's lines. Nodes of the subtree lie between paragraph and its end.
        for (qint32 node = paragraph + 1; node < tree.end(paragraph); ++node) {
            if (tree.isElement(node) && tree.localName(node) == u"br")
                tree.removeNode(node);
        }
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // Looked up anew for each line, because every pass moves a:endParaRPr, which must stay
            // last. With pPr, r and endParaRPr, the first pass puts the break at 2 and the run at
            // 3, and the next pass starts at 4.
            const qint32 end = firstChildByLocalName(tree, paragraph, u"endParaRPr");
            const qsizetype at = end == OoxmlXmlTree::none ? -1 : childPosition(tree, paragraph, end);
            buildDrawingBreak(tree, paragraph, at, target);
            const qint32 added = buildDrawingRun(tree, paragraph, at < 0 ? -1 : at + 1, lines.at(i), target);
            // The first run was scaled above, so 100 is passed here: at 80 percent, 1800 became
            // 1440, and a second scaling would make it 1152.
            if (run != OoxmlXmlTree::none)
                copyDrawingRunProperties(tree, run, added, paragraph, target, 100);
        }
        return;
    }

    const qint32 added = tree.insertElementBeside(paragraph, layout == Layout::After, u"a:p", drawingNamespace);
    if (added == OoxmlXmlTree::none)
        return;
    const qint32 sourceProperties = firstChildByLocalName(tree, paragraph, u"pPr");
    if (sourceProperties != OoxmlXmlTree::none)
        tree.copyElement(sourceProperties, added, -1, true);
    qint32 properties = firstChildByLocalName(tree, added, u"pPr");
    // The schema wants a:pPr first in the paragraph, and a:buNone below needs it as its parent.
    if (properties == OoxmlXmlTree::none)
        properties = tree.insertElement(added, 0, u"a:pPr", drawingNamespace);

    // No bullet, number or hanging indent of its own.
    for (const qint32 child : tree.children(properties)) {
        if (tree.kindAfterEdits(child) == OoxmlXmlTree::NodeKind::Element
            && tree.localNameAfterEdits(child).startsWith(u"bu"))
            tree.removeNode(child);
    }
    // Removing the bullet children is not enough, since a bullet can also be inherited from the
    // list style; a:buNone switches that off.
    insertInSequence(tree, properties, u"a:buNone"_s, drawingNamespace, drawingParagraphSequence());
    if (tree.hasAttributeAfterEdits(properties, u"indent"))
        tree.setAttribute(properties, u"indent", u"0");
    setDirection(tree, properties, target.language);

    const QStringList pieces = splitAcrossTextElements(tree, translation, elements);
    for (qsizetype i = 0; i < elements.size(); ++i) {
        const qint32 source = closestByLocalName(tree, elements.at(i), u"r");
        // An empty piece still gives one empty line, and so one run for its element.
        const QStringList lines = pieces.at(i).split(lineBreaks());
        for (qsizetype line = 0; line < lines.size(); ++line) {
            if (line > 0)
                buildDrawingBreak(tree, added, -1, target);
            const qint32 run = buildDrawingRun(tree, added, -1, lines.at(line), target);
            // The source paragraph is passed, not the new one, so that a missing size is looked up
            // in the source's properties and text body.
            if (source != OoxmlXmlTree::none)
                copyDrawingRunProperties(tree, source, run, paragraph, target, fontScale);
        }
    }
    // Copied after the runs, as a:endParaRPr closes a paragraph.
    const qint32 end = firstChildByLocalName(tree, paragraph, u"endParaRPr");
    if (end != OoxmlXmlTree::none)
        tree.setAttribute(tree.copyElement(end, added, -1, true), u"lang", target.language);

    // Drops the spacing on the two sides that face each other, so the pair reads as one block. The
    // source's properties are changed only now, after they were copied, so the new paragraph keeps
    // the outer spacing.
    if (layout == Layout::Before) {
        removeChildrenNamed(tree, properties, u"spcAft", true);
        if (sourceProperties != OoxmlXmlTree::none)
            removeChildrenNamed(tree, sourceProperties, u"spcBef", true);
    } else {
        if (sourceProperties != OoxmlXmlTree::none)
            removeChildrenNamed(tree, sourceProperties, u"spcAft", true);
        removeChildrenNamed(tree, properties, u"spcBef", true);
    }
}

// --- Cell strings --------------------------------------------------------------

qint32 buildCellRun(OoxmlXmlTree &tree, qint32 parent, const QString &text, const QString &font,
                    bool withProperties)
{
    return tree.appendCellRun(parent, text, font, withProperties, sheetNamespace);
}

void rewriteCellString(OoxmlXmlTree &tree, qint32 element, const QString &unitText, const QString &translation,
                       Layout layout, const DocumentFontProfile &fonts)
{
    // One character from these ranges (CJK with kana, Hangul syllables, compatibility ideographs)
    // is enough to choose the East Asian font for the whole translation.
    static const QRegularExpression eastAsian(QStringLiteral("[\\x{2e80}-\\x{9fff}\\x{ac00}-\\x{d7af}\\x{f900}-\\x{faff}]"));
    // The old runs go first; the original text is written again from unitText where the layout
    // keeps it.
    tree.removeChildren(element);
    const QString font = translation.contains(eastAsian) ? fonts.eastAsianFont : fonts.latinFont;
    switch (layout) {
    case Layout::Replace:
        buildCellRun(tree, element, translation, font, true);
        break;
    case Layout::Before:
        // The newline sits at the end of the first run, so both texts share one cell. The
        // original's run has no properties of its own.
        buildCellRun(tree, element, translation + QLatin1Char('\n'), font, true);
        buildCellRun(tree, element, unitText, QString(), false);
        break;
    case Layout::After:
        buildCellRun(tree, element, unitText + QLatin1Char('\n'), QString(), false);
        buildCellRun(tree, element, translation, font, true);
        break;
    }
}

} // namespace OoxmlRewrite
