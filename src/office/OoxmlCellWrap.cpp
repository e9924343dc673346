#include "office/OoxmlRewrite_p.h"

#include "office/OoxmlText.h"

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace OoxmlRewrite {

WrappedCellFormats::WrappedCellFormats(OoxmlXmlTree &styles)
    : m_tree(styles)
{
    if (styles.root() == OoxmlXmlTree::none)
        return;
    m_cellFormats = firstChildByLocalName(styles, styles.root(), u"cellXfs");
    if (m_cellFormats == OoxmlXmlTree::none)
        return;
    for (const qint32 child : styles.children(m_cellFormats)) {
        if (styles.isElement(child) && styles.localName(child) == u"xf")
            m_formats.append(child);
    }
}

qint32 WrappedCellFormats::wrapping(qint32 format)
{
    const auto known = m_wrapping.constFind(format);
    if (known != m_wrapping.cend())
        return *known;
    if (format < 0 || format >= m_formats.size())
        return format;
    const qint32 source = m_formats.at(format);
    const qint32 alignment = firstChildByLocalName(m_tree, source, u"alignment");
    const QString wraps = alignment == OoxmlXmlTree::none ? QString() : m_tree.attributeAfterEdits(alignment, u"wrapText");
    if (wraps == u"1" || wraps == u"true") {
        m_wrapping.insert(format, format);
        return format;
    }
    // A copy of the cell's own format, so font, border and number format stay.
    const qint32 copy = m_tree.copyElement(source, m_cellFormats, -1, true);
    qint32 copiedAlignment = firstChildByLocalName(m_tree, copy, u"alignment");
    if (copiedAlignment == OoxmlXmlTree::none) {
        const QStringView name = m_tree.qualifiedName(source);
        const qsizetype colon = name.indexOf(QLatin1Char(':'));
        const QStringView prefix = colon < 0 ? QStringView() : name.first(colon);
        QString uri = m_tree.namespaceUri(source, prefix);
        if (uri.isEmpty())
            uri = sheetNamespace;
        // Alignment comes first among the children of a format.
        copiedAlignment = m_tree.insertElement(
            copy, 0, colon < 0 ? u"alignment"_s : prefix.toString() + u":alignment"_s, uri);
    }
    m_tree.setAttribute(copiedAlignment, u"wrapText", u"1");
    m_tree.setAttribute(copy, u"applyAlignment", u"1");
    const auto added = qint32(m_formats.size());
    m_formats.append(copy);
    m_added = true;
    if (m_tree.hasAttributeAfterEdits(m_cellFormats, u"count"))
        m_tree.setAttribute(m_cellFormats, u"count", QString::number(m_formats.size()));
    m_wrapping.insert(format, added);
    return added;
}

bool WrappedCellFormats::wrapCell(qint32 cell, OoxmlXmlTree &sheet)
{
    if (m_cellFormats == OoxmlXmlTree::none || cell == OoxmlXmlTree::none)
        return false;
    const QString style = sheet.attributeAfterEdits(cell, u"s");
    bool valid = true;
    const qint32 format = style.isEmpty() ? 0 : style.toInt(&valid);
    if (!valid)
        return false;
    const qint32 wrapped = wrapping(format);
    if (wrapped == format)
        return false;
    sheet.setAttribute(cell, u"s", QString::number(wrapped));
    return true;
}

bool WrappedCellFormats::wrapSharedStringCells(OoxmlXmlTree &sheet, const QSet<qint32> &strings)
{
    bool changed = false;
    OoxmlText::forEachSharedStringCell(sheet, [&](qint32 cell, qint64 index) {
        if (index <= std::numeric_limits<qint32>::max() && strings.contains(qint32(index)))
            changed = wrapCell(cell, sheet) || changed;
    });
    return changed;
}

} // namespace OoxmlRewrite
