#include "office/OoxmlRewrite_p.h"

#include "office/OoxmlText.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace OoxmlRewrite {

namespace {

const qsizetype sheetNameLimit = 31;

// The first `count` UTF-16 units, never ending in half a surrogate pair.
QString cut(const QString &text, qsizetype count)
{
    if (text.size() <= count)
        return text;
    if (count > 0 && text.at(count - 1).isHighSurrogate())
        --count;
    return text.first(count);
}

QString validSheetName(const QString &translation)
{
    static const QRegularExpression forbidden(QStringLiteral("[\\\\/:?*\\[\\]]"));
    QString name = OoxmlXmlTree::withoutForbiddenCharacters(translation);
    name.replace(forbidden, u"-"_s);
    name = name.simplified();
    qsizetype from = 0;
    while (from < name.size() && name.at(from) == QLatin1Char('\''))
        ++from;
    qsizetype to = name.size();
    while (to > from && name.at(to - 1) == QLatin1Char('\''))
        --to;
    name = name.sliced(from, to - from);
    if (name.isEmpty())
        return u"Sheet"_s;
    if (name.size() > sheetNameLimit)
        name = cut(name, sheetNameLimit).trimmed();
    return name;
}

} // namespace

WorksheetRenamer::WorksheetRenamer(OoxmlXmlTree &tree)
    : m_tree(tree)
    , m_sheets(OoxmlText::elementsNamed(tree, tree.root(), u"sheet"))
{
    for (const qint32 sheet : std::as_const(m_sheets))
        m_used.insert(tree.attributeAfterEdits(sheet, u"name").toCaseFolded());
}

bool WorksheetRenamer::rename(qsizetype index, const QString &translation)
{
    const qint32 sheet = m_sheets.at(index);
    const QString old = m_tree.attributeAfterEdits(sheet, u"name");
    m_used.remove(old.toCaseFolded());
    const QString base = validSheetName(translation);
    QString name = base;
    for (qint64 n = 2; m_used.contains(name.toCaseFolded()); ++n) {
        const QString suffix = QStringLiteral("-%1").arg(n);
        name = cut(base, sheetNameLimit - suffix.size()).trimmed() + suffix;
    }
    m_used.insert(name.toCaseFolded());
    m_tree.setAttribute(sheet, u"name", name);
    if (name == old)
        return false;
    m_renames.insert(old, name);
    return true;
}

QString quoteSheetName(const QString &name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('\''), u"''"_s);
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

SheetReferenceRenamer::SheetReferenceRenamer(const QHash<QString, QString> &renames)
    : m_renames(renames)
{
    QStringList names = renames.keys();
    // Longest first, so a name that ends another (Sheet1, MySheet1) never
    // takes the other's references.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    QStringList quoted;
    QStringList bare;
    for (const QString &name : std::as_const(names)) {
        const QString quotedName = quoteSheetName(name);
        m_byQuoted.insert(quotedName, quoteSheetName(renames.value(name)));
        quoted.append(QRegularExpression::escape(quotedName));
        bare.append(QRegularExpression::escape(name));
        if (!name.isEmpty())
            m_needles.append(name.toUtf8());
    }
    if (names.isEmpty())
        return;
    // A bare name counts only where it starts a reference: not after a
    // name character, a dot or the "]" of an external workbook.
    m_pattern = QRegularExpression(QStringLiteral("(?:(%1)|(?<![A-Za-z0-9_.\\]])(%2))!")
                                       .arg(quoted.join(QLatin1Char('|')), bare.join(QLatin1Char('|'))));
}

QString SheetReferenceRenamer::apply(const QString &text) const
{
    if (m_renames.isEmpty() || !text.contains(QLatin1Char('!')))
        return text;
    QString out;
    qsizetype done = 0;
    QRegularExpressionMatchIterator matches = m_pattern.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString replacement = match.hasCaptured(1) ? m_byQuoted.value(match.captured(1))
                                                         : quoteSheetName(m_renames.value(match.captured(2)));
        out += QStringView(text).sliced(done, match.capturedStart() - done);
        out += replacement;
        out += QLatin1Char('!');
        done = match.capturedEnd();
    }
    if (done == 0)
        return text;
    out += QStringView(text).sliced(done);
    return out;
}

bool SheetReferenceRenamer::mayReferTo(const QByteArray &bytes) const
{
    if (bytes.contains('&'))
        return true;
    return std::any_of(m_needles.begin(), m_needles.end(),
                       [&](const QByteArray &needle) { return bytes.contains(needle); });
}

bool SheetReferenceRenamer::repair(OoxmlXmlTree &tree) const
{
    bool changed = false;
    const qint32 formula = tree.localNameId(u"f");
    const qint32 firstFormula = tree.localNameId(u"formula1");
    const qint32 secondFormula = tree.localNameId(u"formula2");
    const qint32 conditionFormula = tree.localNameId(u"formula");
    const qint32 definedName = tree.localNameId(u"definedName");
    const qint32 hyperlink = tree.localNameId(u"hyperlink");
    const qint32 source = tree.localNameId(u"worksheetSource");
    const auto is = [&](qint32 node, qint32 id) { return id != OoxmlXmlTree::none && tree.hasLocalName(node, id); };
    for (qint32 node = tree.root(), end = tree.end(tree.root()); node < end; ++node) {
        if (!tree.isElement(node))
            continue;
        if (is(node, formula) || is(node, firstFormula) || is(node, secondFormula) || is(node, conditionFormula)
            || is(node, definedName)) {
            if (tree.firstChild(node) == OoxmlXmlTree::none)
                continue;
            const QString text = tree.textContent(node);
            const QString renamed = apply(text);
            if (renamed != text) {
                tree.setText(node, renamed);
                changed = true;
            }
        } else if (is(node, hyperlink) || is(node, source)) {
            const QStringView name = is(node, hyperlink) ? u"location" : u"sheet";
            const QStringView value = tree.attribute(node, name);
            if (value.isNull())
                continue;
            // A pivot source names the sheet alone, a hyperlink a reference.
            const QString renamed = is(node, source) ? m_renames.value(value.toString(), value.toString())
                                                     : apply(value.toString());
            if (renamed != value) {
                tree.setAttribute(node, name, renamed);
                changed = true;
            }
        }
    }
    return changed;
}

QString renameSheetReferences(const QString &text, const QHash<QString, QString> &renames)
{
    return SheetReferenceRenamer(renames).apply(text);
}

} // namespace OoxmlRewrite
