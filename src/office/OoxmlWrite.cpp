/*
 * Applies finished translations to the parts of an Office package and writes the result as a new
 * package. Each part's units are rewritten in one pass, and the passes after it bring along what
 * depended on the old text: bound data, cell wrapping, table columns and sheet references. Every
 * changed part is serialised into a spool held by part name, and most later passes read a part
 * through that map first, so they build on earlier edits instead of undoing them. The passes
 * therefore have a fixed order, and the first failure ends the run with its message in the shared
 * result. The package is written once all of them have succeeded.
 */
#include "office/OoxmlDocument.h"

#include "office/OoxmlPackage.h"
#include "office/OoxmlRewrite_p.h"
#include "office/OoxmlSpool_p.h"
#include "office/OoxmlWritePlace_p.h"
#include "office/OoxmlText.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <vector>

using namespace OoxmlRewrite;


namespace {

// After leaves the switch and is returned below it, so a value outside the enum also gets a
// layout.
Layout layoutOf(DocumentTranslationMode mode)
{
    switch (mode) {
    case DocumentTranslationMode::Replace:
        return Layout::Replace;
    case DocumentTranslationMode::Before:
        return Layout::Before;
    case DocumentTranslationMode::After:
        break;
    }
    return Layout::After;
}

// The role settles what a unit's index counts in a part, which units the part accepts and how they
// are rewritten.
enum class PartRole { SharedStrings, Workbook, Worksheet, Paragraphs };

// Goes by the path alone, and whatever matches no spreadsheet path counts as paragraphs. The
// worksheet prefix also matches "xl/worksheets/_rels/sheet1.xml.rels", so callers that walk the
// whole package must test for the ".xml" ending too.
PartRole roleOf(const QString &part)
{
    if (part == QLatin1String("xl/sharedStrings.xml"))
        return PartRole::SharedStrings;
    if (part == QLatin1String("xl/workbook.xml"))
        return PartRole::Workbook;
    if (part.startsWith(QLatin1String("xl/worksheets/")))
        return PartRole::Worksheet;
    return PartRole::Paragraphs;
}

// Filters out units whose kind does not belong in the part, because their index would count a
// different sort of element. Shared strings accept any location, as every unit there names an
// entry of the one table.
bool takesLocation(PartRole role, DocumentUnitLocation location)
{
    switch (role) {
    case PartRole::SharedStrings:
        return true;
    case PartRole::Workbook:
        return location == DocumentUnitLocation::SheetName;
    case PartRole::Worksheet:
        return location == DocumentUnitLocation::InlineString || location == DocumentUnitLocation::HeaderFooter;
    case PartRole::Paragraphs:
        break;
    }
    return location == DocumentUnitLocation::Paragraph || location == DocumentUnitLocation::AnchorParagraph;
}

// The second sort of element a part's units may name, beside the main one.
bool secondSort(DocumentUnitLocation location)
{
    return location == DocumentUnitLocation::AnchorParagraph || location == DocumentUnitLocation::HeaderFooter;
}

// Carries one write from the first part to the last. It keeps references to the arguments, so they
// must outlive it. A step that returns false has left its reason in the result, and no further
// step should run then.
class Writer
{
public:
    Writer(const DocumentTaskConfig &config, const DocumentModel &model, const OoxmlWriteUnits &units,
           const OoxmlTranslations &translations, const DocumentFontProfile &fonts, const OoxmlPackage &package,
           OoxmlWriteResult &result);

    // Must run before the other passes: it collects the sheet renames, the shared strings of
    // several lines and the bound controls as read, which those passes consume.
    bool rewriteParts();

    // Changes something only in a Word document with the option set and a numbering part;
    // otherwise it succeeds at once.
    bool localizeNumbering();

    // Also notes the old sheet names met inside formula strings, which `referenceWarnings`
    // reports, so the warnings are complete only after this pass.
    bool repairSheetReferences();

    // A table's columns are named after its header cells ("tableColumn" of
    // "xl/tables/tableN.xml"; Excel repairs a workbook where they differ): a
    // translated header renames its column, and structured references follow.
    bool keepTablesInStep();

    // Bound content controls (a cover page's title) show the bound value,
    // so a control the rewrite changed writes its text into the data part.
    bool keepBoundValuesInStep();

    // Sheets named inside formula strings keep their old names there: the
    // formulas (INDIRECT and the like) fail once the sheet is renamed.
    QStringList referenceWarnings() const;

    // Cells showing a shared string of two lines wrap; the inline ones were
    // done with their sheet.
    bool wrapTwoLineCells();

    const OoxmlPackage::Replacements &replacements() const { return m_replacements; }

private:
    // A part as the output will hold it so far: rewritten, or as read.
    QByteArray currentBytes(const QString &part) const;

    // On malformed XML the tree has no root, the error names the part and the caller must stop.
    bool parseCurrent(const QString &part, const QByteArray &bytes, OoxmlXmlTree *tree);

    static QString stylesPart() { return QStringLiteral("xl/styles.xml"); }
    static QString sharedStringsPart() { return QStringLiteral("xl/sharedStrings.xml"); }

    // A table part with the cell of each of its columns' headers ("B2").
    struct TableHeaders
    {
        QString part;
        OoxmlXmlTree tree;
        QStringList headers; // cell of each tableColumn
    };
    // The shared strings as written so far, read when a header first needs them.
    struct SharedStrings
    {
        // Stays empty until a header cell of the shared type is met, then serves every later sheet
        // of the pass.
        std::optional<OoxmlXmlTree> tree;
        // The entries in document order, because a cell refers to its string by position.
        QList<qint32> items;
    };
    bool keepSheetTablesInStep(const QString &sheet, SharedStrings *strings, TableColumnRenames *renames);
    bool readTableHeaders(const QStringList &tables, std::vector<TableHeaders> *read, QSet<QString> *wanted);
    bool renameTableColumnsOf(TableHeaders *table, const OoxmlXmlTree &sheetTree, const QHash<QString, qint32> &cells,
                              SharedStrings *strings, TableColumnRenames *renames);
    // The text of a header cell, shared or inline; false when the shared strings do not parse.
    bool headerCellText(const OoxmlXmlTree &sheetTree, qint32 cell, SharedStrings *strings, QString *text);

    // The parts bindings name by store item id: the document properties by
    // their fixed ids, custom XML items by the id of their properties part.
    QHash<QString, QString> boundDataParts() const;

    // The parts of the package that the relationships of `source` name with
    // a type ending in `typeSuffix`, in their order; external targets are
    // no parts.
    QStringList relationshipTargets(const QString &source, QStringView typeSuffix) const;

    // A cell string's text as Excel compares it with a column name: its runs, not its phonetic guide.
    static QString plainText(const OoxmlXmlTree &tree, qint32 element);

    static QString columnLetters(qint64 column);

    bool repairStructuredReferences(const TableColumnRenames &renames);

    // Differences of white space alone do not count: "Net  total " and "Net total" are the same
    // text.
    static bool sameText(const QString &source, const QString &translation);

    // The lines of a rewritten cell: the translation's, and the source's beside it.
    qint32 shownLines(const QString &source, const QString &translation) const;

    bool twoLines(const QString &translation) const;

    // The workbook's cell formats, loaded on first use; null with the
    // error set when "xl/styles.xml" does not load. A workbook without one
    // wraps nothing.
    WrappedCellFormats *cellFormats();

    bool store(const QString &part, const OoxmlXmlTree &tree);

    // A sheet's header or footer takes its translation with its codes kept;
    // headers have no room for two languages, so every layout replaces.
    // False when the translation lost a code (the source stays).
    static bool rewriteHeaderFooter(OoxmlXmlTree &tree, qint32 element, const QString &translation);

    // Whether no two units of the part rewrite the same element.
    bool eachElementOnce(PartRole role, const QList<qint32> &units, qsizetype elements, qsizetype others) const;

    // One part's rewrite as it goes: the part's tree, the elements its
    // units name, and what its units share.
    struct PartRewrite
    {
        // Names the part both for loading and for the replacement stored at the end.
        QString part;
        PartRole role = PartRole::Paragraphs;
        OoxmlXmlTree tree;
        QList<qint32> elements;
        QList<qint32> others; // anchor paragraphs, or a sheet's headers and footers
        // Set for the workbook part only; it takes the sheet names one by one and hands over the
        // renames at the end.
        std::optional<WorksheetRenamer> renamer;
        // Set only for Word stories whose layout keeps the source beside the translation.
        std::optional<RevisionIds> revisions;
        std::optional<OoxmlText::UnitTextReader> reader;
        // True when an element can be settled as soon as its unit is rewritten, since no other
        // unit will come back to it.
        bool settles = false;
    };

    bool rewritePart(const QString &part, const QList<qint32> &units);
    bool loadForRewrite(PartRewrite *rewrite);
    void findUnitElements(PartRewrite *rewrite) const;
    // False only when the write must stop (`m_result` says why).
    bool rewriteUnit(PartRewrite *rewrite, qint32 position, bool *taken);
    bool rewriteCellUnit(PartRewrite *rewrite, qint32 position, qint32 element, const QString &text,
                         qint32 *settled);
    void rewriteParagraphUnit(PartRewrite *rewrite, qint32 element, const QString &text);

    const DocumentTaskConfig &m_config;
    const DocumentModel &m_model; // kind and parts
    const OoxmlWriteUnits &m_units;
    const OoxmlTranslations &m_translations;
    const OoxmlPackage &m_package;
    OoxmlWriteResult &m_result;
    const RunTarget m_target;
    const Layout m_layout;
    const QString m_spoolFolder; // beside the output
    // The output's changed parts. Storing a part again replaces its earlier spool, so an entry
    // holds the sum of the edits only if the later pass started from the current bytes.
    OoxmlPackage::Replacements m_replacements;
    // Old sheet name to new one, filled while the workbook part is rewritten and empty when no
    // sheet changed its name.
    QHash<QString, QString> m_renames;
    QSet<QString> m_namedInStrings; // old sheet names met in formula strings
    QHash<qint32, qint32> m_twoLineStrings; // shared strings of two lines or more: index -> lines
    QHash<QString, QSet<QString>> m_fittedRows; // by sheet part: rows ("r") given a height here
    QSet<QString> m_changedDataParts; // bound data parts given a control's new text
    QHash<QString, QList<BoundControlValue>> m_boundBefore; // by story: its bound controls as read
    // Declared before the formats that edit it, so it is also destroyed after them.
    std::optional<OoxmlXmlTree> m_styles;
    std::optional<WrappedCellFormats> m_cellFormats; // edits m_styles
};

// The spool folder derives from the absolute path of the output, not from that of the input.
Writer::Writer(const DocumentTaskConfig &config, const DocumentModel &model, const OoxmlWriteUnits &units,
       const OoxmlTranslations &translations, const DocumentFontProfile &fonts, const OoxmlPackage &package,
       OoxmlWriteResult &result)
    : m_config(config)
    , m_model(model)
    , m_units(units)
    , m_translations(translations)
    , m_package(package)
    , m_result(result)
    , m_target{fonts, config.targetLanguage}
    , m_layout(layoutOf(config.mode))
    , m_spoolFolder(OoxmlWritePlace::folderFor(QFileInfo(config.outputPath).absolutePath()))
{

}

// Sorts the unit positions by part first, so that each part is loaded, rewritten and stored once
// however the units are spread over the list.
bool Writer::rewriteParts()
{
    // One list for each part, indexed by the unit's part index, which must lie within the parts
    // list as it is not checked here. Positions stay in ascending order within a list.
    std::vector<QList<qint32>> byPart(size_t(m_units.parts().size())); // positions in the unit list
    for (qsizetype position = 0; position < m_units.size(); ++position)
        byPart[size_t(m_units.partIndex(position))].append(qint32(position));
    for (qsizetype part = 0; part < m_units.parts().size(); ++part) {
        if (!rewritePart(m_units.parts().at(part), byPart[size_t(part)]))
            return false;
    }
    return true;
}

bool Writer::localizeNumbering()
{
    const QString part = QStringLiteral("word/numbering.xml");
    if (m_model.kind != DocumentKind::Docx || !m_config.localizeWordNumbering || !m_model.partPaths.contains(part))
        return true;
    OoxmlXmlTree tree;
    QString message;
    if (!OoxmlText::loadPart(m_package, part, &tree, &message)) {
        m_result.errorMessage = message;
        return false;
    }
    m_result.localizedNumberingLevels = localizeWordNumbering(tree, m_config.targetLanguage);
    // With no level changed nothing is stored, and the part gets no replacement.
    return m_result.localizedNumberingLevels == 0 || store(part, tree);
}

bool Writer::repairSheetReferences()
{
    // Without a renamed sheet every reference still holds, so no part has to be read.
    if (m_renames.isEmpty())
        return true;
    const SheetReferenceRenamer renamer(m_renames);
    for (const QString &part : m_model.partPaths) {
        // Relationship parts are searched beside the XML parts, since the target of a link can
        // name a sheet. Parts with other endings, such as images, are not XML and are passed over.
        if (!part.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive)
            && !part.endsWith(QLatin1String(".rels"), Qt::CaseInsensitive))
            continue;
        const QByteArray bytes = currentBytes(part);
        // A look at the raw bytes spares parsing the parts that cannot contain a renamed sheet.
        if (!renamer.mayReferTo(bytes))
            continue;
        OoxmlXmlTree tree;
        if (!parseCurrent(part, bytes, &tree))
            return false;
        if (renamer.repair(tree, &m_namedInStrings) && !store(part, tree))
            return false;
    }
    return true;
}

bool Writer::keepTablesInStep()
{
    if (m_model.kind != DocumentKind::Xlsx)
        return true;
    // A header cell holding a shared string changes its text without its sheet being rewritten.
    // Once the shared strings were replaced, every sheet has to be checked; otherwise only the
    // sheets rewritten themselves.
    const bool stringsChanged = m_replacements.contains(sharedStringsPart());
    SharedStrings strings;
    TableColumnRenames renames;
    for (const QString &sheet : m_model.partPaths) {
        // The ending keeps out the sheets' relationship parts, which carry the same path prefix.
        if (roleOf(sheet) != PartRole::Worksheet || !sheet.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive)
            || (!stringsChanged && !m_replacements.contains(sheet)))
            continue;
        if (!keepSheetTablesInStep(sheet, &strings, &renames))
            return false;
    }
    // Formulas are repaired only after all sheets are done, because a formula on one sheet may
    // refer to a table on another.
    return renames.isEmpty() || repairStructuredReferences(renames);
}

// Goes from the sheet to its tables through the relationships, then looks up the header cells in
// the sheet as written so far, so that the columns take the translated text.
bool Writer::keepSheetTablesInStep(const QString &sheet, SharedStrings *strings, TableColumnRenames *renames)
{
    const QStringList tables = relationshipTargets(sheet, u"/table");
    if (tables.isEmpty())
        return true;
    // The header row of each table, read before the sheet so that
    // only those cells are looked up.
    std::vector<TableHeaders> read;
    // Addresses of all header cells of the sheet's tables in one set, so a single walk over the
    // cells serves every table.
    QSet<QString> wanted;
    if (!readTableHeaders(tables, &read, &wanted))
        return false;
    // Happens when none of the tables has a header row, and spares parsing the sheet.
    if (wanted.isEmpty())
        return true;
    OoxmlXmlTree sheetTree;
    if (!parseCurrent(sheet, currentBytes(sheet), &sheetTree))
        return false;
    QHash<QString, qint32> cells; // "A1" -> c, header cells only
    for (const qint32 cell : OoxmlText::elementsNamed(sheetTree, sheetTree.root(), u"c")) {
        // Upper case matches the form in which the header addresses were built.
        const QString address = sheetTree.attribute(cell, u"r").toString().toUpper();
        if (wanted.contains(address))
            cells.insert(address, cell);
    }
    for (TableHeaders &table : read) {
        if (!renameTableColumnsOf(&table, sheetTree, cells, strings, renames))
            return false;
    }
    return true;
}

// Works out the header addresses from the table's top left corner and its number of columns. A
// table with ref "B2:D10" and three columns gives "B2", "C2" and "D2". A table without a header
// row or a usable ref is left out, so its column names stay.
bool Writer::readTableHeaders(const QStringList &tables, std::vector<TableHeaders> *read, QSet<QString> *wanted)
{
    for (const QString &table : tables) {
        TableHeaders entry{table, {}, {}};
        if (!parseCurrent(table, currentBytes(table), &entry.tree))
            return false;
        const qint32 root = entry.tree.root();
        // Takes only the first corner of the range, with or without dollar signs: "$B$2:$D$10"
        // gives "B" and "2".
        static const QRegularExpression corner(QStringLiteral("^\\$?([A-Za-z]{1,3})\\$?([0-9]+)"));
        const QRegularExpressionMatch start = corner.match(entry.tree.attribute(root, u"ref"));
        // A missing count means that there is a header row; only an explicit "0" says there is
        // none.
        if (!start.hasMatch() || entry.tree.attribute(root, u"headerRowCount") == u"0")
            continue;
        qint64 column = 0;
        // Reads the letters as a number in base 26 with digits from 1 to 26, so "A" is 1 and "AB"
        // is 1 * 26 + 2 = 28. `columnLetters` is the inverse.
        for (const QChar c : start.captured(1).toUpper())
            column = column * 26 + (c.unicode() - 'A' + 1);
        for (qsizetype i = 0, n = OoxmlText::elementsNamed(entry.tree, root, u"tableColumn").size(); i < n; ++i) {
            // The column advances with each tableColumn while the row stays that of the corner.
            entry.headers.append(columnLetters(column++) + start.captured(2));
            wanted->insert(entry.headers.last());
        }
        // Holds one address for each tableColumn in the same order, which `renameTableColumnsOf`
        // relies on when it indexes both lists alike.
        read->push_back(std::move(entry));
    }
    return true;
}

// Compares each column name with the text now in its header cell, and stores the table only if a
// name differed. The old and new names go into the renames for the formula pass.
bool Writer::renameTableColumnsOf(TableHeaders *table, const OoxmlXmlTree &sheetTree,
                                  const QHash<QString, qint32> &cells, SharedStrings *strings,
                                  TableColumnRenames *renames)
{
    OoxmlXmlTree &tableTree = table->tree;
    const qint32 root = tableTree.root();
    QHash<QString, QString> columns;
    const QList<qint32> tableColumns = OoxmlText::elementsNamed(tableTree, root, u"tableColumn");
    for (qsizetype i = 0; i < tableColumns.size(); ++i) {
        const qint32 tableColumn = tableColumns.at(i);
        const auto cell = cells.constFind(table->headers.at(i));
        // A header cell missing from the sheet gives no text to compare, so the column keeps its
        // name.
        if (cell == cells.cend())
            continue;
        QString text;
        if (!headerCellText(sheetTree, *cell, strings, &text))
            return false;
        // The attribute holds the name in an encoded form; both names are compared decoded, and
        // the new one is encoded again when it is set.
        const QString old = decodeColumnName(tableTree.attribute(tableColumn, u"name"));
        // The text is empty also for a cell that is neither a shared nor an inline string, so such
        // a header leaves the column name alone.
        if (text.isEmpty() || text == old)
            continue;
        tableTree.setAttribute(tableColumn, u"name", encodeColumnName(text));
        // Keyed by the case-folded old name, since formulas may spell a column in another case;
        // the value keeps the new name's own case.
        columns.insert(old.toCaseFolded(), text);
    }
    if (columns.isEmpty())
        return true;
    // The renames are filed under both names the table carries, so a formula is matched by either.
    // When the two are equal, the second insert only repeats the first.
    for (const QStringView name : {tableTree.attribute(root, u"displayName"), tableTree.attribute(root, u"name")}) {
        if (!name.isEmpty())
            (*renames)[name.toString().toCaseFolded()].insert(columns);
    }
    return store(table->part, tableTree);
}

// Leaves the text untouched for any other cell type, for a shared cell without a value and for an
// index outside the table. Those cases are no failure, and the caller sees an empty text.
bool Writer::headerCellText(const OoxmlXmlTree &sheetTree, qint32 cell, SharedStrings *strings, QString *text)
{
    const QStringView type = sheetTree.attribute(cell, u"t");
    if (type == u"s") {
        // Parsed once and kept for the following headers and sheets. The current bytes are read
        // because the column must match the translated string, not the source.
        if (!strings->tree) {
            strings->tree.emplace();
            if (!parseCurrent(sharedStringsPart(), currentBytes(sharedStringsPart()), &*strings->tree))
                return false;
            strings->items = OoxmlText::elementsNamed(*strings->tree, strings->tree->root(), u"si");
        }
        const qint32 value = firstChildByLocalName(sheetTree, cell, u"v");
        bool valid = false;
        // Without a value element the index is -1 and `valid` stays false, so either test below
        // rejects it.
        const qint64 index
            = value == OoxmlXmlTree::none ? -1 : sheetTree.textContent(value).trimmed().toLongLong(&valid);
        if (valid && index >= 0 && index < strings->items.size())
            *text = plainText(*strings->tree, strings->items.at(index));
    } else if (type == u"inlineStr") {
        const qint32 inlineString = firstChildByLocalName(sheetTree, cell, u"is");
        if (inlineString != OoxmlXmlTree::none)
            *text = plainText(sheetTree, inlineString);
    }
    return true;
}

// Compares each rewritten story's bound controls with those remembered before the rewrite, and
// carries only the differences into the data parts. A story without bound controls or without a
// replacement is skipped before it is parsed.
bool Writer::keepBoundValuesInStep()
{
    if (m_model.kind != DocumentKind::Docx)
        return true;
    QHash<QString, QString> dataParts; // store item id (upper case) -> part
    bool dataPartsRead = false;
    // One tree for each data part across all stories. Two stories bound to the same part add their
    // edits to the same tree, where separate copies would overwrite each other.
    std::map<QString, OoxmlXmlTree> edited; // data part -> its tree as edited
    for (const QString &part : m_model.partPaths) {
        const auto bound = m_boundBefore.constFind(part);
        if (bound == m_boundBefore.cend() || !m_replacements.contains(part))
            continue;
        OoxmlXmlTree rewritten;
        if (!parseCurrent(part, currentBytes(part), &rewritten))
            return false;
        const QList<BoundValueChange> changes = boundValueChanges(*bound, rewritten);
        if (changes.isEmpty())
            continue;
        // The bindings are resolved on the first real change, so a document whose bound controls
        // kept their text does not pay for it.
        if (!dataPartsRead) {
            dataParts = boundDataParts();
            dataPartsRead = true;
        }
        for (const BoundValueChange &change : changes) {
            const QString data = dataParts.value(change.storeItemId.toUpper());
            // A binding to a store that the package does not hold has nothing to update and is no
            // error.
            if (data.isEmpty())
                continue;
            auto tree = edited.find(data);
            if (tree == edited.end()) {
                OoxmlXmlTree parsed;
                if (!parseCurrent(data, currentBytes(data), &parsed))
                    return false;
                tree = edited.emplace(data, std::move(parsed)).first;
            }
            if (setBoundValue(tree->second, change))
                m_changedDataParts.insert(data);
        }
    }
    // Stores wait until all stories have been seen, so a shared data part is serialised once. A
    // tree that took no edit is dropped.
    for (const auto &[part, tree] : edited) {
        if (m_changedDataParts.contains(part) && !store(part, tree))
            return false;
    }
    return true;
}

QStringList Writer::referenceWarnings() const
{
    QStringList names(m_namedInStrings.cbegin(), m_namedInStrings.cend());
    // A set has no dependable order; sorting gives the same warnings in the same order on each
    // run.
    names.sort();
    QStringList warnings;
    for (const QString &name : std::as_const(names))
        warnings.append(QStringLiteral("Formula text names the renamed sheet \"%1\" (now \"%2\"); "
                                       "such references (INDIRECT and the like) are not rewritten and "
                                       "may no longer resolve.")
                            .arg(name, m_renames.value(name)));
    return warnings;
}

// Applies the line counts gathered from the shared strings to the cells that show them, then
// stores the styles. It must follow `rewriteParts`, which gathers those counts and may already
// have added formats for inline cells.
bool Writer::wrapTwoLineCells()
{
    if (!m_twoLineStrings.isEmpty()) {
        for (const QString &part : m_model.partPaths) {
            if (roleOf(part) != PartRole::Worksheet || !part.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive))
                continue;
            const QByteArray bytes = currentBytes(part);
            // A sheet without a cell of the shared type has nothing to wrap here. Both quote
            // styles are valid XML, so both are tried before the sheet is passed over.
            if (!bytes.contains("t=\"s\"") && !bytes.contains("t='s'"))
                continue;
            OoxmlXmlTree tree;
            if (!parseCurrent(part, bytes, &tree))
                return false;
            WrappedCellFormats *formats = cellFormats();
            if (formats == nullptr)
                return false;
            // The set of fitted rows is the one the inline cells of this sheet used, so heights
            // given during the rewrite are known here too.
            if (formats->wrapSharedStringCells(tree, m_twoLineStrings, &m_fittedRows[part]) && !store(part, tree))
                return false;
        }
    }
    // The styles are stored once, after the last sheet could add a format. Without loaded formats,
    // or with none added, the styles part gets no replacement.
    return !m_cellFormats || !m_cellFormats->changed() || store(stylesPart(), *m_styles);
}

// The whole part comes into memory, from its spool if a pass has stored it and from the package
// otherwise.
QByteArray Writer::currentBytes(const QString &part) const
{
    const auto replaced = m_replacements.constFind(part);
    return replaced != m_replacements.cend() ? (*replaced)->readAll(0, (*replaced)->size())
                                             : m_package.fileData(part);
}

bool Writer::parseCurrent(const QString &part, const QByteArray &bytes, OoxmlXmlTree *tree)
{
    QString message;
    *tree = OoxmlXmlTree::parse(bytes, &message);
    if (tree->root() != OoxmlXmlTree::none)
        return true;
    m_result.errorMessage = part + QStringLiteral(": ") + message;
    return false;
}

// Maps store ids in upper case to part names, and callers must look them up in upper case as well,
// since the case of an id carries no meaning.
QHash<QString, QString> Writer::boundDataParts() const
{
    QHash<QString, QString> parts;
    // Drops empty ids and parts that the package lacks, so every part returned can be read.
    const auto add = [&](const QString &id, const QString &part) {
        if (!id.isEmpty() && m_model.partPaths.contains(part))
            parts.insert(id.toUpper(), part);
    };
    add(QStringLiteral("{6C3C8BC8-F283-45AE-878A-BAB7291924A1}"), QStringLiteral("docProps/core.xml"));
    add(QStringLiteral("{6668398D-A668-4E3E-A5EB-62B293D839F1}"), QStringLiteral("docProps/app.xml"));
    // Finds custom XML items by their relationship parts: "customXml/_rels/item1.xml.rels" leads
    // to "customXml/item1.xml", whose properties part carries the id.
    static const QRegularExpression itemRels(QStringLiteral("^customXml/_rels/([^/]+\\.xml)\\.rels$"));
    for (const QString &rels : m_model.partPaths) {
        const QRegularExpressionMatch match = itemRels.match(rels);
        if (!match.hasMatch())
            continue;
        const QString item = QStringLiteral("customXml/") + match.captured(1);
        for (const QString &props : relationshipTargets(item, u"/customXmlProps")) {
            QString error;
            const OoxmlXmlTree properties = OoxmlXmlTree::parse(m_package.fileData(props), &error);
            // A properties part that does not parse only leaves its item unbound; the write goes
            // on.
            if (properties.root() == OoxmlXmlTree::none)
                continue;
            for (const OoxmlXmlTree::Attribute &attribute : properties.attributes(properties.root())) {
                const QStringView name = properties.attributeName(attribute);
                // The attribute normally carries a namespace prefix, as in "ds:itemID", and the
                // prefix is free to differ.
                if (name == u"itemID" || name.endsWith(u":itemID"))
                    add(properties.attributeValue(attribute).toString(), item);
            }
        }
    }
    return parts;
}

// For "xl/worksheets/sheet1.xml" it reads "xl/worksheets/_rels/sheet1.xml.rels", where the target
// "../tables/table1.xml" becomes "xl/tables/table1.xml". A missing or malformed relationship part
// gives an empty list and sets no error.
QStringList Writer::relationshipTargets(const QString &source, QStringView typeSuffix) const
{
    // Is -1 for a part at the package root; the folder is then empty, and `slash + 1` takes the
    // whole name.
    const qsizetype slash = source.lastIndexOf(QLatin1Char('/'));
    const QString folder = source.first(qMax<qsizetype>(slash, 0));
    const QString rels = (slash < 0 ? QString() : folder + QLatin1Char('/')) + QStringLiteral("_rels/")
        + source.sliced(slash + 1) + QStringLiteral(".rels");
    if (!m_model.partPaths.contains(rels))
        return {};
    QString error;
    const OoxmlXmlTree tree = OoxmlXmlTree::parse(currentBytes(rels), &error);
    QStringList targets;
    if (tree.root() == OoxmlXmlTree::none)
        return targets;
    for (const qint32 relationship : OoxmlText::elementsNamed(tree, tree.root(), u"Relationship")) {
        // Only the end of the type is compared, because the strict and transitional forms of the
        // format use different URIs for the same relationship. The slash in the suffix keeps
        // "/table" from matching "/pivotTable".
        if (!tree.attribute(relationship, u"Type").endsWith(typeSuffix)
            || tree.attribute(relationship, u"TargetMode") == u"External")
            continue;
        const QString target = tree.attribute(relationship, u"Target").toString();
        // A target with a leading slash counts from the package root, any other from the folder of
        // the source part.
        const QString path = target.startsWith(QLatin1Char('/'))
            ? target.sliced(1)
            : QDir::cleanPath(slash < 0 ? target : folder + QLatin1Char('/') + target);
        if (m_model.partPaths.contains(path))
            targets.append(path);
    }
    return targets;
}

// Joins the text of all runs below the element. A "t" directly inside "rPh" holds the phonetic
// guide and is left out.
QString Writer::plainText(const OoxmlXmlTree &tree, qint32 element)
{
    QString text;
    for (const qint32 t : OoxmlText::elementsNamed(tree, element, u"t")) {
        const qint32 parent = tree.parent(t);
        if (parent == OoxmlXmlTree::none || tree.localName(parent) != u"rPh")
            tree.appendTextContent(t, &text);
    }
    return text;
}

QString Writer::columnLetters(qint64 column)
{
    QString letters;
    // There is no digit for zero, hence the `column - 1`: 28 gives "B" and leaves 1, which gives
    // "A", so "AB". 26 gives "Z" and leaves 0. Zero or less gives an empty string.
    for (; column > 0; column = (column - 1) / 26)
        letters.prepend(QChar(char16_t('A' + (column - 1) % 26)));
    return letters;
}

// Applies the renamed columns to the formulas of all XML parts, going by the table names under
// which the renames are filed.
bool Writer::repairStructuredReferences(const TableColumnRenames &renames)
{
    // The table names are already case-folded, so the bytes are lowered before the search. This
    // cheap test decides which parts are worth parsing.
    QList<QByteArray> needles;
    for (auto it = renames.cbegin(); it != renames.cend(); ++it)
        needles.append(it.key().toUtf8());
    for (const QString &part : m_model.partPaths) {
        if (!part.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive))
            continue;
        const QByteArray bytes = currentBytes(part);
        const QByteArray folded = bytes.toLower();
        if (!std::any_of(needles.cbegin(), needles.cend(), [&](const QByteArray &needle) { return folded.contains(needle); }))
            continue;
        OoxmlXmlTree tree;
        if (!parseCurrent(part, bytes, &tree))
            return false;
        bool changed = false;
        // A subtree occupies one unbroken range of node numbers, so counting from the root to its
        // end visits every node without recursion.
        for (qint32 node = tree.root(), end = tree.end(tree.root()); node < end; ++node) {
            if (!tree.isElement(node))
                continue;
            const QStringView name = tree.localName(node);
            // Formulas stand in cells, defined names, calculated and total columns of tables,
            // conditional formats and data validations, each under its own element name.
            if (name != u"f" && name != u"definedName" && name != u"calculatedColumnFormula"
                && name != u"totalsRowFormula" && name != u"formula" && name != u"formula1" && name != u"formula2")
                continue;
            const qint32 child = tree.firstChild(node);
            // Only an element with a single text child is rewritten. This passes over empty
            // formulas, such as the cells that follow a shared one, and elements with children,
            // which `setText` would flatten.
            if (child == OoxmlXmlTree::none || tree.nextSibling(child) != OoxmlXmlTree::none || tree.isElement(child))
                continue;
            const QString text = tree.textContent(node);
            const QString renamed = renameTableColumns(text, renames);
            if (renamed != text) {
                tree.setText(node, renamed);
                changed = true;
            }
        }
        if (changed && !store(part, tree))
            return false;
    }
    return true;
}

bool Writer::sameText(const QString &source, const QString &translation)
{
    return source == translation || source.simplified() == translation.simplified();
}

// Beside the source both texts take room: a translation of one line with a source of two gives 1 +
// 2 = 3 lines, while Replace counts the translation's one.
qint32 Writer::shownLines(const QString &source, const QString &translation) const
{
    return lineCount(translation) + (m_layout == Layout::Replace ? 0 : lineCount(source));
}

// With the source kept beside it, even a translation of one line makes a cell of at least two.
// Under Replace only a line break in the translation does.
bool Writer::twoLines(const QString &translation) const
{
    return m_layout != Layout::Replace || translation.contains(QLatin1Char('\n'))
        || translation.contains(QLatin1Char('\r'));
}

// The returned pointer stays owned by the writer. Every caller adds to the same formats, so the
// styles part can be stored once at the end.
WrappedCellFormats *Writer::cellFormats()
{
    if (!m_cellFormats) {
        // A workbook without a styles part goes on with this empty tree.
        m_styles.emplace();
        QString message;
        if (m_model.partPaths.contains(stylesPart())
            && !OoxmlText::loadPart(m_package, stylesPart(), &*m_styles, &message)) {
            m_result.errorMessage = stylesPart() + QStringLiteral(": ") + message;
            // Takes the unfinished tree away again, so the two optionals are either both set or
            // both empty.
            m_styles.reset();
            return nullptr;
        }
        m_cellFormats.emplace(*m_styles);
    }
    return &*m_cellFormats;
}

// The map changes only after a complete write. A failed one leaves the part's earlier replacement
// in place and sets the error.
bool Writer::store(const QString &part, const OoxmlXmlTree &tree)
{
    // Straight into a spool: the rewritten part never sits whole in memory.
    auto bytes = std::make_shared<OoxmlSpool>(m_spoolFolder);
    QString error;
    // The spool is asked as well, because a write into it can fail without the serialiser giving a
    // message; the general text below covers that case.
    if (!tree.serialise(*bytes, part, &error) || !bytes->healthy()) {
        m_result.errorMessage
            = error.isEmpty() ? QStringLiteral("Could not write Office package part %1").arg(part) : error;
        return false;
    }
    m_replacements.insert(part, std::move(bytes));
    return true;
}

bool Writer::rewriteHeaderFooter(OoxmlXmlTree &tree, qint32 element, const QString &translation)
{
    const OoxmlText::HeaderFooterText source = OoxmlText::splitHeaderFooter(tree.textContent(element));
    const QString value = OoxmlText::joinHeaderFooter(source, translation);
    // An empty result means the translation could not be joined with the codes, so the element is
    // not touched.
    if (value.isEmpty())
        return false;
    tree.setText(element, value);
    return true;
}

bool Writer::eachElementOnce(PartRole role, const QList<qint32> &units, qsizetype elements, qsizetype others) const
{
    // Both sorts of element share one list of marks, the second sort after the first: with 3
    // elements and 2 others, index 1 of the others is slot 4.
    std::vector<bool> seen(size_t(elements + others), false);
    for (const qint32 position : units) {
        const qint64 index = m_units.index(position);
        const bool second = secondSort(m_units.location(position));
        // Units that `rewriteUnit` would skip for their location or index cannot collide. Units
        // marked untouched still count, which at worst delays settling.
        if (!takesLocation(role, m_units.location(position)) || index < 0 || index >= (second ? others : elements))
            continue;
        const size_t slot = size_t(second ? elements + index : index);
        if (seen[slot])
            return false;
        seen[slot] = true;
    }
    return true;
}

// Everything that must see the part as read is prepared before the first unit is rewritten. The
// part is stored only if at least one unit was taken.
bool Writer::rewritePart(const QString &part, const QList<qint32> &units)
{
    PartRewrite rewrite;
    rewrite.part = part;
    rewrite.role = roleOf(part);
    if (!loadForRewrite(&rewrite))
        return false;
    // The element lists are fixed before any edit, because unit indexes count the elements of the
    // part as read.
    findUnitElements(&rewrite);
    OoxmlXmlTree &tree = rewrite.tree;
    // Read while the story is as parsed: the bound values follow what the
    // rewrite changes, and the story need not be parsed again for it.
    if (rewrite.role == PartRole::Paragraphs && m_model.kind == DocumentKind::Docx) {
        QList<BoundControlValue> bound = boundControlValues(tree);
        if (!bound.isEmpty())
            m_boundBefore.insert(part, std::move(bound));
    }
    if (rewrite.role == PartRole::Workbook)
        rewrite.renamer.emplace(tree);
    if (rewrite.role == PartRole::Paragraphs && m_model.kind == DocumentKind::Docx && m_layout != Layout::Replace)
        rewrite.revisions.emplace(tree);
    // Made for every role, though only the paragraph rewrite asks it for text.
    rewrite.reader.emplace(tree);
    // Sheet names are all kept in the renamer, so the workbook part has no element to settle after
    // each unit.
    rewrite.settles = rewrite.role != PartRole::Workbook
        && eachElementOnce(rewrite.role, units, rewrite.elements.size(), rewrite.others.size());
    bool taken = false;
    for (const qint32 position : units) {
        if (!rewriteUnit(&rewrite, position, &taken))
            return false;
    }
    if (rewrite.renamer) {
        // Handed to the writer's own map because the renamer ends with this part, while references
        // in other parts are repaired much later.
        for (auto it = rewrite.renamer->renames().cbegin(); it != rewrite.renamer->renames().cend(); ++it)
            m_renames.insert(it.key(), it.value());
    }
    return !taken || store(part, tree);
}

bool Writer::loadForRewrite(PartRewrite *rewrite)
{
    QString message;
    if (!OoxmlText::loadPart(m_package, rewrite->part, &rewrite->tree, &message)) {
        m_result.errorMessage = rewrite->part + QStringLiteral(": ") + message;
        return false;
    }
    // Edits go into the spool folder as well, which keeps a large part's new text out of memory.
    rewrite->tree.spoolEditsIn(m_spoolFolder);
    return true;
}

// The order of these lists is a contract: a unit's index is a place in one of them, so they must
// be built the same way as when the document was read.
void Writer::findUnitElements(PartRewrite *rewrite) const
{
    const OoxmlXmlTree &tree = rewrite->tree;
    switch (rewrite->role) {
    case PartRole::SharedStrings:
        rewrite->elements = OoxmlText::elementsNamed(tree, tree.root(), u"si");
        break;
    case PartRole::Workbook:
        rewrite->elements = OoxmlText::elementsNamed(tree, tree.root(), u"sheet");
        break;
    case PartRole::Worksheet:
        rewrite->elements = OoxmlText::elementsNamed(tree, tree.root(), u"is");
        rewrite->others = OoxmlText::headerFooterElements(tree);
        break;
    case PartRole::Paragraphs: {
        OoxmlText::Paragraphs paragraphs = OoxmlText::paragraphs(tree);
        // Paragraphs that hold no others go into the main list and those anchoring a text box into
        // the second, matching `secondSort`.
        rewrite->elements = std::move(paragraphs.leaves);
        rewrite->others = std::move(paragraphs.anchors);
        break;
    }
    }
}

// Units that do not belong here, are marked untouched or have an index out of range are skipped
// without an error. `taken` is set as soon as a unit has a translation, even if its text is then
// left as it was.
bool Writer::rewriteUnit(PartRewrite *rewrite, qint32 position, bool *taken)
{
    const PartRole role = rewrite->role;
    if (!takesLocation(role, m_units.location(position)) || m_units.untouched(position))
        return true;
    const qint64 index = m_units.index(position);
    const DocumentUnitLocation location = m_units.location(position);
    // The location decides which of the two lists the index counts in; the same number means
    // different elements in each.
    const QList<qint32> &sort = secondSort(location) ? rewrite->others : rewrite->elements;
    if (index < 0 || index >= sort.size())
        return true;
    const std::optional<QString> translation = m_translations.find(position);
    // A unit without a translation stops the whole write, so no output appears with parts of it
    // still in the source language.
    if (!translation) {
        m_result.errorMessage = QStringLiteral("Missing successful translation for %1").arg(m_units.key(position));
        return false;
    }
    *taken = true;
    OoxmlXmlTree &tree = rewrite->tree;
    const qint32 element = sort.at(index);
    const QString &text = *translation;
    // A translation that reads as its source (a code, a name, "a")
    // keeps the one copy: two would break lookups and counts on the
    // cell and say a paragraph twice.
    if (m_layout != Layout::Replace && role != PartRole::Workbook && sameText(m_units.text(position), text)) {
        ++m_result.writtenUnits;
        return true;
    }
    // Taken before the first edit of the unit, so that settling covers just the edits made since.
    const OoxmlXmlTree::EditMark mark = tree.editMark();
    // An anchor holds the paragraphs of its text box, units of their own.
    qint32 settled = location == DocumentUnitLocation::AnchorParagraph ? OoxmlXmlTree::none : element;
    if (location == DocumentUnitLocation::HeaderFooter) {
        // When the codes cannot be kept, the source stays and the unit is not counted, but the
        // write continues.
        if (!rewriteHeaderFooter(tree, element, text))
            return true;
        ++m_result.writtenUnits;
        if (rewrite->settles)
            tree.settle(settled, mark);
        return true;
    }
    switch (role) {
    case PartRole::SharedStrings:
    case PartRole::Worksheet:
        if (!rewriteCellUnit(rewrite, position, element, text, &settled))
            return false;
        break;
    case PartRole::Workbook:
        // Counted apart from the written units, and only if the renamer reports a change.
        if (rewrite->renamer->rename(index, text))
            ++m_result.translatedSheetNames;
        break;
    case PartRole::Paragraphs:
        rewriteParagraphUnit(rewrite, element, text);
        break;
    }
    // Each unit is done with once rewritten.
    if (rewrite->settles && settled != OoxmlXmlTree::none)
        tree.settle(settled, mark);
    return true;
}

// Rewrites the string and, if the cell will show more than one line, sees to wrapping. An inline
// string has its one cell at hand, while a shared string may show in many cells on many sheets and
// is only noted for `wrapTwoLineCells`.
bool Writer::rewriteCellUnit(PartRewrite *rewrite, qint32 position, qint32 element, const QString &text,
                             qint32 *settled)
{
    OoxmlXmlTree &tree = rewrite->tree;
    rewriteCellString(tree, element, m_units.text(position), text, m_layout, m_target.fonts);
    ++m_result.writtenUnits;
    if (!twoLines(text))
        return true;
    const qint32 lines = shownLines(m_units.text(position), text);
    if (rewrite->role == PartRole::SharedStrings) {
        // Keyed by the string's place in the table, the same number that cells of the shared type
        // hold.
        m_twoLineStrings.insert(qint32(m_units.index(position)), lines);
        return true;
    }
    WrappedCellFormats *formats = cellFormats();
    if (formats == nullptr)
        return false;
    *settled = closestByLocalName(tree, element, u"c");
    // The unit now ends with the whole cell and not its "is" element, because the wrapping format
    // is set on the cell; the caller settles that cell.
    formats->wrapCell(*settled, tree);
    formats->fitRow(*settled, lines, tree, &m_fittedRows[rewrite->part]);
    return true;
}

// The element's prefix decides, not only the kind of document: a Word package also holds DrawingML
// paragraphs ("a:p"), for instance in charts, and these take the drawing rewrite.
void Writer::rewriteParagraphUnit(PartRewrite *rewrite, qint32 element, const QString &text)
{
    OoxmlXmlTree &tree = rewrite->tree;
    // Word paragraphs get the source text from the reader and the revision ids if there are any;
    // under Replace the pointer is null. The font scale applies to presentations alone, so other
    // drawing text stays at 100 percent.
    if (m_model.kind == DocumentKind::Docx
        && !tree.qualifiedName(element).startsWith(QLatin1String("a:"), Qt::CaseInsensitive))
        rewriteWordParagraph(tree, element, rewrite->reader->text(element), text, m_layout, m_target,
                             rewrite->revisions ? &*rewrite->revisions : nullptr);
    else
        rewriteDrawingParagraph(tree, element, text, m_layout, m_target,
                                m_model.kind == DocumentKind::Pptx ? m_config.presentationFontScalePercent : 100);
    ++m_result.writtenUnits;
}

} // namespace

// All texts share one character buffer, and a position holds only a start and a length. A start of
// -1 marks a position not yet set, and a negative count gives an empty pool.
OoxmlTextPool::OoxmlTextPool(qsizetype count)
    : m_starts(size_t(qMax<qsizetype>(count, 0)), -1)
    , m_lengths(size_t(qMax<qsizetype>(count, 0)), 0)
{
}

// A position out of range is ignored. Setting a position twice points it at the new text, while
// the old characters stay in the buffer.
void OoxmlTextPool::set(qsizetype position, QStringView text)
{
    if (position < 0 || position >= size())
        return;
    // The start is the buffer's length before the text is added: after "ab", the text "cde" starts
    // at 2 with length 3.
    m_starts[size_t(position)] = m_characters.size();
    m_lengths[size_t(position)] = qint32(text.size());
    m_characters.append(text);
}

// Adds a new position at the end, where `set` fills one that exists already.
void OoxmlTextPool::append(QStringView text)
{
    m_starts.push_back(m_characters.size());
    m_lengths.push_back(qint32(text.size()));
    m_characters.append(text);
}

// The view points into the shared buffer, so it must not be kept across a later `set` or `append`,
// which may move the characters.
QStringView OoxmlTextPool::view(qsizetype position) const
{
    if (!has(position))
        return {};
    return QStringView(m_characters).mid(m_starts[size_t(position)], m_lengths[size_t(position)]);
}

QString OoxmlTextPool::text(qsizetype position) const
{
    if (!has(position))
        return {};
    if (m_lengths[size_t(position)] == 0)
        return QStringLiteral(""); // set, so empty rather than null
    return view(position).toString();
}

OoxmlTranslations::OoxmlTranslations(qsizetype unitCount)
    : m_texts(unitCount)
{
}

// Turns results filed by unit key into a list by position in the model's units, the numbering the
// writer uses.
OoxmlTranslations OoxmlTranslations::fromResults(const DocumentModel &model,
                                                 const QHash<QString, TranslationResult> &results)
{
    OoxmlTranslations translations(model.units.size());
    for (qsizetype position = 0; position < model.units.size(); ++position) {
        const auto found = results.constFind(model.units.at(position).key());
        // A missing or failed result leaves the position unset, which is not the same as a
        // translation that is empty.
        if (found != results.cend() && found->success)
            translations.set(position, found->translatedText);
    }
    return translations;
}

// Both the units and the translations are built from the same model here, which keeps their
// positions in step.
OoxmlWriteResult OoxmlDocument::write(const DocumentTaskConfig &config, const DocumentModel &model,
                                      const QHash<QString, TranslationResult> &translations,
                                      const DocumentFontProfile &fonts,
                                      const QHash<QString, DocumentUnitDisposition> &dispositions)
{
    return write(config, model, OoxmlWriteUnits::of(model, dispositions),
                 OoxmlTranslations::fromResults(model, translations), fonts);
}

// Runs the whole write. The result counts as a success only at the very end, so each earlier
// return hands back the error with `success` not set here.
OoxmlWriteResult OoxmlDocument::write(const DocumentTaskConfig &config, const DocumentModel &model,
                                      const OoxmlWriteUnits &units, const OoxmlTranslations &translations,
                                      const DocumentFontProfile &fonts)
{
    OoxmlWriteResult result;
    result.outputPath = config.outputPath;
    const OoxmlPackage package(config.inputPath);
    if (!package.isReadable()) {
        result.errorMessage = package.errorMessage();
        return result;
    }
    Writer writer(config, model, units, translations, fonts, package, result);
    // The chain stops at the first failure. `rewriteParts` leads because the others read what it
    // gathers, and the table pass needs the translated header strings. The sheet references come
    // last and so see the formulas that the table pass has already changed.
    const bool rewritten = writer.rewriteParts() && writer.keepBoundValuesInStep() && writer.wrapTwoLineCells()
        && writer.localizeNumbering()
        && writer.keepTablesInStep() && writer.repairSheetReferences();
    // Runs whether the passes succeeded or not, hence its place before the return.
    OoxmlText::forgetParsedPart();
    if (!rewritten)
        return result;
    QString error;
    // Receives only the changed parts. An existing output is subject to the overwrite setting.
    if (!package.writeSpooled(config.outputPath, writer.replacements(), config.overwrite, &error)) {
        result.errorMessage = error;
        return result;
    }
    result.warnings = fonts.notes;
    // Asked only now, because the names met in formula strings are gathered by the last pass.
    result.warnings.append(writer.referenceWarnings());
    result.success = true;
    return result;
}
