/*
 * Keeps the stored values that content controls are bound to in step with the text the controls
 * show. Before a rewrite, boundControlValues() records the shown text and the binding of the bound
 * controls; afterwards boundValueChanges() reads the rewritten tree and pairs the controls by
 * position. setBoundValue() then finds the data node through boundNode() and stores the new text
 * there, provided that the node still holds what the control showed before. The pairing works
 * because both sides list their controls with boundControls(), so its selection rules must stay
 * the same for the two trees.
 */
#include "office/OoxmlRewrite_p.h"
#include "office/OoxmlText.h"

#include <QRegularExpression>

namespace OoxmlRewrite {

namespace {

// Controls whose bound value is not their shown text (a date stored as
// xsd:dateTime, the value of a list entry, a picture, a check box) or that
// hold no value of their own.
bool boundValueIsShownText(const OoxmlXmlTree &tree, qint32 properties)
{
    for (qint32 child = tree.firstChild(properties); child != OoxmlXmlTree::none; child = tree.nextSibling(child)) {
        if (!tree.isElement(child))
            continue;
        const QStringView name = tree.localName(child);
        // One such child is enough to rule the control out. With showingPlcHdr the control shows
        // its placeholder, so its text says nothing about the bound value.
        if (name == u"date" || name == u"dropDownList" || name == u"comboBox" || name == u"picture"
            || name == u"checkbox" || name == u"docPartObj" || name == u"docPartList" || name == u"group"
            || name == u"citation" || name == u"bibliography" || name == u"equation" || name == u"showingPlcHdr")
            return false;
    }
    return true;
}

// What a control shows: its paragraphs one a line, or its runs.
QString shownText(const OoxmlXmlTree &tree, qint32 content)
{
    const OoxmlText::UnitTextReader reader(tree);
    const QList<qint32> paragraphs = OoxmlText::elementsNamed(tree, content, u"p");
    // A control inside a paragraph wraps runs and has no paragraph of its own, so its content is
    // read as one text.
    if (paragraphs.isEmpty())
        return reader.text(content);
    QStringList lines;
    for (const qint32 paragraph : paragraphs)
        lines.append(reader.text(paragraph));
    return lines.join(QLatin1Char('\n'));
}

// Node numbers within the tree that was searched; they mean nothing in another tree, so the two
// trees are matched by list position instead.
struct Control
{
    qint32 properties = OoxmlXmlTree::none;
    qint32 binding = OoxmlXmlTree::none;
    qint32 content = OoxmlXmlTree::none;
};

// Every content control with a data binding, in document order.
QList<Control> boundControls(const OoxmlXmlTree &tree)
{
    QList<Control> controls;
    for (const qint32 sdt : OoxmlText::elementsNamed(tree, tree.root(), u"sdt")) {
        Control control;
        control.properties = firstChildByLocalName(tree, sdt, u"sdtPr");
        control.content = firstChildByLocalName(tree, sdt, u"sdtContent");
        if (control.properties == OoxmlXmlTree::none || control.content == OoxmlXmlTree::none)
            continue;
        control.binding = firstChildByLocalName(tree, control.properties, u"dataBinding");
        if (control.binding != OoxmlXmlTree::none)
            controls.append(control);
    }
    return controls;
}

// Resolves the element's own prefix at the element. For "cp:title" the colon is at 2 and the
// prefix is "cp"; without a colon the empty prefix asks for the default namespace.
QString namespaceOf(const OoxmlXmlTree &tree, qint32 element)
{
    const QStringView name = tree.qualifiedName(element);
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    return tree.namespaceUri(element, colon < 0 ? QStringView() : name.first(colon));
}

} // namespace

QList<BoundControlValue> boundControlValues(const OoxmlXmlTree &original)
{
    QList<BoundControlValue> values;
    // Most stories bind nothing: no walk for them.
    if (original.localNameId(u"dataBinding") == OoxmlXmlTree::none)
        return values;
    for (const Control &control : boundControls(original)) {
        BoundControlValue value;
        // A control whose value is not its text still gets an entry, with empty strings, because
        // boundValueChanges() matches the entries by index.
        value.shownText = boundValueIsShownText(original, control.properties);
        if (value.shownText) {
            value.value.before = shownText(original, control.content);
            value.value.storeItemId = original.attribute(control.binding, u"w:storeItemID").toString();
            value.value.xpath = original.attribute(control.binding, u"w:xpath").toString();
            value.value.prefixMappings = original.attribute(control.binding, u"w:prefixMappings").toString();
        }
        values.append(value);
    }
    return values;
}

QList<BoundValueChange> boundValueChanges(const QList<BoundControlValue> &before, const OoxmlXmlTree &rewritten)
{
    QList<BoundValueChange> changes;
    const QList<Control> after = boundControls(rewritten);
    // The rewrite adds no control, so both lists name the same controls.
    if (before.size() != after.size())
        return changes;
    for (qsizetype i = 0; i < before.size(); ++i) {
        const BoundControlValue &was = before.at(i);
        if (!was.shownText || was.value.xpath.isEmpty())
            continue;
        // The copy carries the store item, path and prefix mappings along, so that only the new
        // text has to be filled in.
        BoundValueChange change = was.value;
        change.after = shownText(rewritten, after.at(i).content);
        if (change.before != change.after)
            changes.append(change);
    }
    return changes;
}

// Follows the path step by step and returns the element it ends at. For a last step such as
// "@name" it returns the element that carries the attribute and puts the name in *attribute, which
// is cleared when the path ends at an element. A path outside this simple form, or one that leads
// nowhere, gives none.
qint32 boundNode(const OoxmlXmlTree &data, const QString &xpath, const QString &prefixMappings, QString *attribute)
{
    // Word writes absolute paths of named steps with positions:
    // /ns1:coreProperties[1]/ns0:title[1], the prefixes mapped as
    // "xmlns:ns0='http://purl.org/dc/elements/1.1/' xmlns:ns1='...'".
    static const QRegularExpression mapping(QStringLiteral("xmlns(?::([^\\s=]+))?\\s*=\\s*(['\"])(.*?)\\2"));
    // The groups are the "@", the prefix, the local name and the position: "ns0:title[1]" gives
    // "ns0", "title" and "1". Steps such as "*", "text()" or an empty one from "//" do not match,
    // and the lookup ends there.
    static const QRegularExpression step(
        QStringLiteral("^(@)?(?:([A-Za-z_][\\w.-]*):)?([A-Za-z_][\\w.-]*)(?:\\[([0-9]+)\\])?$"));
    QHash<QString, QString> namespaces;
    for (auto it = mapping.globalMatch(prefixMappings); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        namespaces.insert(match.captured(1), match.captured(3));
    }
    if (!xpath.startsWith(QLatin1Char('/')) || data.root() == OoxmlXmlTree::none)
        return OoxmlXmlTree::none;
    const QStringList steps = xpath.sliced(1).split(QLatin1Char('/'));
    qint32 node = OoxmlXmlTree::none; // the document, above the root element
    for (qsizetype s = 0; s < steps.size(); ++s) {
        const QRegularExpressionMatch match = step.match(steps.at(s));
        if (!match.hasMatch())
            return OoxmlXmlTree::none;
        const bool isAttribute = match.capturedLength(1) > 0;
        const QString prefix = match.captured(2);
        const QString local = match.captured(3);
        if (!prefix.isEmpty() && !namespaces.contains(prefix))
            return OoxmlXmlTree::none;
        const QString uri = namespaces.value(prefix);
        if (isAttribute) {
            // Only a last step, and only an attribute without a namespace.
            if (s + 1 != steps.size() || node == OoxmlXmlTree::none || !prefix.isEmpty())
                return OoxmlXmlTree::none;
            *attribute = local;
            return node;
        }
        // A step without a position means the first match. A position of 0 finds nothing, since
        // the count below goes to -1 and not to 0.
        qsizetype wanted = match.capturedLength(4) > 0 ? match.captured(4).toLongLong() : 1;
        qint32 found = OoxmlXmlTree::none;
        const auto matches = [&](qint32 element) {
            return data.isElement(element) && data.localName(element) == local && namespaceOf(data, element) == uri;
        };
        // Above the root there is just one element to choose, so no position but 1 can match.
        if (node == OoxmlXmlTree::none) {
            if (wanted == 1 && matches(data.root()))
                found = data.root();
        } else {
            for (qint32 child = data.firstChild(node); child != OoxmlXmlTree::none; child = data.nextSibling(child)) {
                // The countdown runs for matching siblings alone: for "title[2]" the first title
                // takes it from 2 to 1 and the second to 0, whatever stands between them.
                if (matches(child) && --wanted == 0) {
                    found = child;
                    break;
                }
            }
        }
        if (found == OoxmlXmlTree::none)
            return OoxmlXmlTree::none;
        node = found;
    }
    attribute->clear();
    return node;
}

// Returns whether the data tree was changed; each refusal comes before the first write, so false
// leaves the tree as it was.
bool setBoundValue(OoxmlXmlTree &data, const BoundValueChange &change)
{
    QString attribute;
    const qint32 node = boundNode(data, change.xpath, change.prefixMappings, &attribute);
    if (node == OoxmlXmlTree::none)
        return false;
    // Only a value that was in step with the control follows it.
    const QString value = attribute.isEmpty() ? data.textContent(node) : data.attribute(node, attribute).toString();
    // Whitespace is evened out on both sides, as shown paragraphs are joined by line breaks while
    // the stored value may use spaces: "A\nB" and "A  B" both compare as "A B".
    if (value.simplified() != change.before.simplified())
        return false;
    if (!attribute.isEmpty()) {
        data.setAttribute(node, attribute, change.after);
        return true;
    }
    // A node with element children is not a value.
    for (qint32 child = data.firstChild(node); child != OoxmlXmlTree::none; child = data.nextSibling(child)) {
        if (data.isElement(child))
            return false;
    }
    data.setText(node, change.after);
    return true;
}

} // namespace OoxmlRewrite
