/*
 * Makes cells show text of several lines, by giving them a wrapping format and their rows enough
 * height. wrapSharedStringCells walks a sheet's shared-string cells and passes each one it has a
 * line count for to wrapCell, then to fitRow. Edits land in two trees: new formats go into the
 * styles tree the object was built on, style numbers and row heights into the sheet. Both rest on
 * the format list, where a format's position is the number a cell's `s` attribute holds.
 */
#include "office/OoxmlRewrite_p.h"

#include "office/OoxmlText.h"

#include <cmath>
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
    // Document order must be kept and other nodes skipped, or the positions would no longer match
    // the numbers in the cells.
    for (const qint32 child : styles.children(m_cellFormats)) {
        if (styles.isElement(child) && styles.localName(child) == u"xf")
            m_formats.append(child);
    }
    const qint32 fonts = firstChildByLocalName(styles, styles.root(), u"fonts");
    if (fonts == OoxmlXmlTree::none)
        return;
    for (const qint32 child : styles.children(fonts)) {
        if (styles.isElement(child) && styles.localName(child) == u"font")
            m_fonts.append(child);
    }
}

double WrappedCellFormats::fontPoints(qint32 format) const
{
    constexpr double standard = 11;
    if (format < 0 || format >= m_formats.size())
        return standard;
    bool valid = false;
    const qint32 font = m_tree.attributeAfterEdits(m_formats.at(format), u"fontId").toInt(&valid);
    if (!valid || font < 0 || font >= m_fonts.size())
        return standard;
    const qint32 size = firstChildByLocalName(m_tree, m_fonts.at(font), u"sz");
    // Without a size element `valid` is still true from the font number, so the 0 is what leads to
    // the standard size.
    const double points = size == OoxmlXmlTree::none ? 0 : m_tree.attributeAfterEdits(size, u"val").toDouble(&valid);
    return valid && points >= 1 && points <= 409 ? points : standard;
}

bool WrappedCellFormats::fitRow(qint32 cell, qint32 lines, OoxmlXmlTree &sheet, QSet<QString> *fittedRows) const
{
    const qint32 row = cell == OoxmlXmlTree::none ? OoxmlXmlTree::none : closestByLocalName(sheet, cell, u"row");
    if (row == OoxmlXmlTree::none || lines < 2)
        return false;
    const QString number = sheet.attributeAfterEdits(row, u"r");
    const QString custom = sheet.attributeAfterEdits(row, u"customHeight");
    // Fitting a row sets customHeight too, so fittedRows tells such rows from those that came with
    // a fixed height. A later cell with more lines can then still raise the row.
    if ((custom == u"1" || custom == u"true") && !(fittedRows && !number.isEmpty() && fittedRows->contains(number)))
        return false;
    bool valid = true;
    const QString style = sheet.attributeAfterEdits(cell, u"s");
    const qint32 format = style.isEmpty() ? 0 : style.toInt(&valid);
    // Excel's line for a font is about 1.36 times its size (15 points for
    // 11); a quarter point up, the unit Excel stores, and at most its 409.
    const double perLine = fontPoints(valid ? format : 0) * 1.36;
    // Two lines at 11 points need 11 * 1.36 * 2 = 29.92, which rounds up to 30.
    const double needed = qMin(409.0, std::ceil(perLine * lines * 4) / 4);
    const double current = sheet.attributeAfterEdits(row, u"ht").toDouble(&valid);
    // A missing or unreadable height fails to parse and counts as too low.
    if (valid && current >= needed)
        return false;
    sheet.setAttribute(row, u"ht", QString::number(needed));
    sheet.setAttribute(row, u"customHeight", u"1");
    if (fittedRows && !number.isEmpty())
        fittedRows->insert(number);
    return true;
}

qint32 lineCount(const QString &text)
{
    qint32 lines = 1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A CR LF pair counts once, at its LF, so "a\r\nb\rc" has three lines; empty text has one.
        if (text.at(i) == QLatin1Char('\n') || (text.at(i) == QLatin1Char('\r')
                                                && (i + 1 == text.size() || text.at(i + 1) != QLatin1Char('\n'))))
            ++lines;
    }
    return lines;
}

qint32 WrappedCellFormats::wrapping(qint32 format)
{
    // Cells that share a format also share its one wrapping copy, however many there are.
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
        // The new element takes the prefix of its format: `x:xf` gets `x:alignment`.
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
    // Taken before the append: with five formats, numbered 0 to 4, the copy becomes 5 and the
    // count 6.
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
    // The same number back means the format already wraps or is out of range, so the cell stays as
    // it is.
    if (wrapped == format)
        return false;
    sheet.setAttribute(cell, u"s", QString::number(wrapped));
    return true;
}

bool WrappedCellFormats::wrapSharedStringCells(OoxmlXmlTree &sheet, const QHash<qint32, qint32> &lines,
                                               QSet<QString> *fittedRows)
{
    bool changed = false;
    OoxmlText::forEachSharedStringCell(sheet, [&](qint32 cell, qint64 index) {
        // Checked before narrowing, as a cut-off index could match another string's entry.
        if (index > std::numeric_limits<qint32>::max())
            return;
        const auto found = lines.constFind(qint32(index));
        if (found == lines.cend())
            return;
        // The calls stand left of `||` so that an earlier change can't skip them. A cell still
        // gets wrapped when its row keeps its height.
        changed = wrapCell(cell, sheet) || changed;
        changed = fitRow(cell, *found, sheet, fittedRows) || changed;
    });
    return changed;
}

} // namespace OoxmlRewrite
