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

// A character of a sheet name that needs no quotes.
bool isNameCharacter(QChar c)
{
    return c.isLetterOrNumber() || c.isMark() || c == QLatin1Char('_') || c == QLatin1Char('.')
        || c == QLatin1Char('\\') || c.isSurrogate();
}

// A name that reads as a cell or a column (A1, XFD1048576, AB), an R1C1
// reference (R1C1, R2, C3) or a boolean; bare in a 3-D range it would be
// taken for that.
bool readsAsReference(const QString &name)
{
    static const QRegularExpression shapes(
        QStringLiteral("^(?:[A-Za-z]{1,3}[0-9]*|[Rr][0-9]*(?:[Cc][0-9]*)?|[Cc][0-9]*|TRUE|FALSE)$"),
        QRegularExpression::CaseInsensitiveOption);
    return shapes.match(name).hasMatch();
}

// A name that stands bare at an end of a 3-D range: letters, digits and "_",
// not a digit first (2024:2025 is a range of rows) and read as no reference.
bool isPlainName(const QString &name)
{
    if (name.isEmpty() || !(name.front().isLetter() || name.front() == QLatin1Char('_')))
        return false;
    const bool plain = std::all_of(name.begin(), name.end(), [](QChar c) {
        return c == QLatin1Char('_') || (!c.isSurrogate() && c.isLetterOrNumber());
    });
    return plain && !readsAsReference(name);
}

// Excel 2010's validations and formats in extLst hold their formula in an
// "xm:f" child ("x14:formula1"/"xm:f"): the child is renamed on its own, and
// the wrapper keeps it, since text in its place breaks the schema.
bool holdsElement(const OoxmlXmlTree &tree, qint32 node)
{
    for (qint32 child = tree.firstChild(node); child != OoxmlXmlTree::none; child = tree.nextSibling(child)) {
        if (tree.isElement(child))
            return true;
    }
    return false;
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
    QStringList bare;
    for (const QString &name : std::as_const(names)) {
        bare.append(QRegularExpression::escape(name));
        if (!name.isEmpty())
            m_needles.append(name.toUtf8());
    }
    if (names.isEmpty())
        return;
    // Outside quotes a reference starts a token: not after a name character,
    // a "$" or the "]" of an external workbook. A 3-D range First:Last! is
    // taken whole, whichever of its ends was renamed; its first name neither
    // follows a "!" (Sheet1!A1:Sheet1!B2) nor reads as a cell.
    static const QString token = QStringLiteral("[\\p{L}\\p{N}\\p{M}_.\\\\]+");
    m_pattern = QRegularExpression(QStringLiteral("(?<![\\p{L}\\p{N}\\p{M}_.\\]$])"
                                                  "(?:(?<!!)(?![A-Za-z]{1,3}[0-9]+:)(%1):(%1)|(%2))!")
                                       .arg(token, bare.join(QLatin1Char('|'))),
                                   QRegularExpression::UseUnicodePropertiesOption);
}

QString SheetReferenceRenamer::renamedRange(const QString &first, const QString &last) const
{
    const QString newFirst = m_renames.value(first, first);
    if (last.isNull())
        return newFirst == first ? QString() : quoteSheetName(newFirst);
    const QString newLast = m_renames.value(last, last);
    if (newFirst == first && newLast == last)
        return {};
    // A 3-D range of plain names (一月:三月, January:March) stays bare, the one
    // form every reader takes: the quoted 'First:Last' is Excel's, but
    // LibreOffice 7.4 reads it as #NAME? (and COUNTA over it as 1). Any
    // other pair is quoted as one.
    if (isPlainName(newFirst) && isPlainName(newLast))
        return newFirst + QLatin1Char(':') + newLast;
    return quoteSheetName(newFirst + QLatin1Char(':') + newLast);
}

void SheetReferenceRenamer::renameBare(QStringView segment, QString *out) const
{
    qsizetype done = 0;
    QRegularExpressionMatchIterator matches = m_pattern.globalMatch(segment);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString replacement = match.hasCaptured(3) ? renamedRange(match.captured(3), QString())
                                                         : renamedRange(match.captured(1), match.captured(2));
        if (replacement.isEmpty())
            continue;
        out->append(segment.sliced(done, match.capturedStart() - done));
        out->append(replacement);
        out->append(QLatin1Char('!'));
        done = match.capturedEnd();
    }
    out->append(segment.sliced(done));
}

void SheetReferenceRenamer::noteNamesIn(QStringView literal, QSet<QString> *named) const
{
    if (!named || !literal.contains(QLatin1Char('!')))
        return;
    for (auto it = m_renames.cbegin(); it != m_renames.cend(); ++it) {
        const QString &old = it.key();
        if (old.isEmpty())
            continue;
        // Inside a formula's string the quotes are the formula's: '' stands for '.
        const QString quoted = quoteSheetName(old) + QLatin1Char('!');
        if (literal.contains(quoted))
            named->insert(old);
        for (qsizetype at = literal.indexOf(old); at >= 0; at = literal.indexOf(old, at + 1)) {
            const qsizetype after = at + old.size();
            if (after < literal.size() && literal.at(after) == QLatin1Char('!')
                && (at == 0 || !isNameCharacter(literal.at(at - 1)))) {
                named->insert(old);
                break;
            }
        }
    }
}

QString SheetReferenceRenamer::apply(const QString &text, QSet<QString> *namedInStrings) const
{
    if (m_renames.isEmpty() || !text.contains(QLatin1Char('!')))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    const QStringView view(text);
    const qsizetype n = text.size();
    qsizetype bare = 0; // start of the unquoted stretch not yet copied
    qsizetype i = 0;
    while (i < n) {
        const QChar c = view.at(i);
        if (c == QLatin1Char('[')) {
            // An external workbook's index ([1]Sheet1:Sheet2!) or the columns of
            // a table (Table1[[#This Row],[Sales]]): neither names our sheets.
            renameBare(view.sliced(bare, i - bare), &out);
            qsizetype end = i;
            for (int depth = 0; end < n;) {
                const QChar at = view.at(end++);
                depth += at == QLatin1Char('[') ? 1 : at == QLatin1Char(']') ? -1 : 0;
                if (depth == 0)
                    break;
            }
            while (end < n && (isNameCharacter(view.at(end)) || view.at(end) == QLatin1Char(':')))
                ++end;
            out.append(view.sliced(i, end - i));
            i = bare = end;
            continue;
        }
        if (c != QLatin1Char('"') && c != QLatin1Char('\'')) {
            ++i;
            continue;
        }
        // Both quotes close at a lone quote; a doubled one stands for itself.
        qsizetype close = i + 1;
        while (close < n && (view.at(close) != c || (close + 1 < n && view.at(close + 1) == c)))
            close += view.at(close) == c ? 2 : 1;
        renameBare(view.sliced(bare, i - bare), &out);
        const qsizetype after = qMin(close + 1, n);
        QString replacement;
        // A string literal is the user's text, never a reference; one that
        // names a renamed sheet (INDIRECT("Data!A1")) is told to the caller.
        if (c == QLatin1Char('"'))
            noteNamesIn(view.sliced(i + 1, qMax<qsizetype>(0, close - i - 1)), namedInStrings);
        if (c == QLatin1Char('\'') && after < n && view.at(after) == QLatin1Char('!')
            && (i == 0 || view.at(i - 1) != QLatin1Char(']'))) {
            QString name = view.sliced(i + 1, close - i - 1).toString();
            name.replace(u"''"_s, u"'"_s);
            // An external workbook ('[1]Sheet' or a path) is not ours.
            if (!name.contains(QLatin1Char(']'))) {
                const qsizetype colon = name.indexOf(QLatin1Char(':'));
                replacement = colon < 0 ? renamedRange(name, QString())
                                        : renamedRange(name.first(colon), name.sliced(colon + 1));
            }
        }
        if (replacement.isEmpty())
            out.append(view.sliced(i, after - i));
        else
            out.append(replacement);
        i = bare = after;
    }
    renameBare(view.sliced(bare), &out);
    return out == text ? text : out;
}

bool SheetReferenceRenamer::mayReferTo(const QByteArray &bytes) const
{
    if (bytes.contains('&'))
        return true;
    return std::any_of(m_needles.begin(), m_needles.end(),
                       [&](const QByteArray &needle) { return bytes.contains(needle); });
}

bool SheetReferenceRenamer::repair(OoxmlXmlTree &tree, QSet<QString> *namedInStrings) const
{
    bool changed = false;
    const qint32 formula = tree.localNameId(u"f");
    const qint32 firstFormula = tree.localNameId(u"formula1");
    const qint32 secondFormula = tree.localNameId(u"formula2");
    const qint32 conditionFormula = tree.localNameId(u"formula");
    const qint32 definedName = tree.localNameId(u"definedName");
    const qint32 hyperlink = tree.localNameId(u"hyperlink");
    const qint32 source = tree.localNameId(u"worksheetSource");
    const qint32 relationship = tree.localNameId(u"Relationship");
    const auto is = [&](qint32 node, qint32 id) { return id != OoxmlXmlTree::none && tree.hasLocalName(node, id); };
    for (qint32 node = tree.root(), end = tree.end(tree.root()); node < end; ++node) {
        if (!tree.isElement(node))
            continue;
        if (is(node, formula) || is(node, firstFormula) || is(node, secondFormula) || is(node, conditionFormula)
            || is(node, definedName)) {
            if (tree.firstChild(node) == OoxmlXmlTree::none || holdsElement(tree, node))
                continue;
            const QString text = tree.textContent(node);
            const QString renamed = apply(text, namedInStrings);
            if (renamed != text) {
                tree.setText(node, renamed);
                changed = true;
            }
        } else if (is(node, relationship)) {
            // A shape's link to a place in the workbook: Target="#'Sheet'!A1".
            const QStringView target = tree.attribute(node, u"Target");
            if (!target.startsWith(QLatin1Char('#')) || !tree.attribute(node, u"Type").endsWith(u"/hyperlink"))
                continue;
            const QString renamed = apply(target.toString());
            if (renamed != target) {
                tree.setAttribute(node, u"Target", renamed);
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

QString encodeColumnName(const QString &name)
{
    static const QRegularExpression escape(QStringLiteral("_(x[0-9A-Fa-f]{4}_)"));
    QString out = name;
    out.replace(escape, QStringLiteral("_x005F_\\1"));
    out.replace(QLatin1Char('\r'), QStringLiteral("_x000d_"));
    out.replace(QLatin1Char('\n'), QStringLiteral("_x000a_"));
    return out;
}

QString decodeColumnName(QStringView stored)
{
    static const QRegularExpression escape(QStringLiteral("_x([0-9A-Fa-f]{4})_"));
    QString out;
    qsizetype done = 0;
    QRegularExpressionMatchIterator it = escape.globalMatch(stored);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out.append(stored.sliced(done, match.capturedStart() - done));
        out.append(QChar(char16_t(match.captured(1).toUShort(nullptr, 16))));
        done = match.capturedEnd();
    }
    out.append(stored.sliced(done));
    return out;
}

namespace {

// Inside brackets a ' escapes the next character.
QString unescapeSpecifier(QStringView text)
{
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\'') && i + 1 < text.size())
            ++i;
        out.append(text.at(i));
    }
    return out;
}

QString escapeSpecifier(const QString &name)
{
    QString out;
    for (const QChar c : name) {
        if (c == QLatin1Char('[') || c == QLatin1Char(']') || c == QLatin1Char('#') || c == QLatin1Char('\''))
            out.append(QLatin1Char('\''));
        out.append(c);
    }
    return out;
}

// The end of the bracket group opening at `open` (one past its "]"), or -1.
qsizetype bracketEnd(QStringView text, qsizetype open)
{
    int depth = 0;
    for (qsizetype i = open; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\'')) {
            ++i;
        } else if (c == QLatin1Char('[')) {
            ++depth;
        } else if (c == QLatin1Char(']') && --depth == 0) {
            return i + 1;
        }
    }
    return -1;
}

QString renamedSpecifier(QStringView inner, const QHash<QString, QString> &columns)
{
    if (inner.startsWith(QLatin1Char('#')))
        return inner.toString();
    const auto found = columns.constFind(unescapeSpecifier(inner).toCaseFolded());
    return found == columns.cend() ? inner.toString() : escapeSpecifier(*found);
}

// The group "[...]" after a table name with its column specifiers renamed.
QString renamedGroup(QStringView group, const QHash<QString, QString> &columns)
{
    const QStringView body = group.sliced(1, group.size() - 2);
    // Nested items begin with "["; a bracket in a single name is escaped.
    if (!body.trimmed().startsWith(QLatin1Char('[')))
        return QLatin1Char('[') + renamedSpecifier(body, columns) + QLatin1Char(']');
    QString out = QStringLiteral("[");
    for (qsizetype i = 0; i < body.size();) {
        if (body.at(i) != QLatin1Char('[')) {
            out.append(body.at(i++));
            continue;
        }
        const qsizetype end = bracketEnd(body, i);
        if (end < 0) {
            out.append(body.sliced(i));
            break;
        }
        out.append(QLatin1Char('[') + renamedSpecifier(body.sliced(i + 1, end - i - 2), columns) + QLatin1Char(']'));
        i = end;
    }
    return out + QLatin1Char(']');
}

} // namespace

QString renameTableColumns(const QString &formula, const TableColumnRenames &renames)
{
    if (renames.isEmpty() || !formula.contains(QLatin1Char('[')))
        return formula;
    const QStringView text(formula);
    QString out;
    qsizetype done = 0;
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('"')) {
            qsizetype close = i + 1;
            while (close < text.size() && (text.at(close) != c || (close + 1 < text.size() && text.at(close + 1) == c)))
                close += text.at(close) == c ? 2 : 1;
            i = close + 1;
            continue;
        }
        if (!isNameCharacter(c) || (i > 0 && isNameCharacter(text.at(i - 1)))) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && isNameCharacter(text.at(end)))
            ++end;
        const auto table = renames.constFind(text.sliced(i, end - i).toString().toCaseFolded());
        const qsizetype groupEnd = end < text.size() && text.at(end) == QLatin1Char('[') && table != renames.cend()
                                       && (i == 0 || text.at(i - 1) != QLatin1Char(']'))
            ? bracketEnd(text, end)
            : -1;
        if (groupEnd < 0) {
            i = end;
            continue;
        }
        out.append(text.sliced(done, end - done));
        out.append(renamedGroup(text.sliced(end, groupEnd - end), *table));
        done = i = groupEnd;
    }
    if (done == 0)
        return formula;
    out.append(text.sliced(done));
    return out;
}

} // namespace OoxmlRewrite
