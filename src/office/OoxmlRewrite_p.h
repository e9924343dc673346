#pragma once

// The rewrites behind OoxmlDocument::write, one unit element at a time.
// Only src/office and its tests include this header.
//
// Every operation edits the tree of the part being rewritten (the edits are
// recorded in the tree and applied when it is serialised). New children go
// to their place in the schema sequence of their parent, since Word drops
// run properties out of sequence and opens such files as damaged.

#include "office/DocumentFontService.h"
#include "office/OoxmlXmlTree.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <initializer_list>

namespace OoxmlRewrite {

inline const QString wordNamespace = QStringLiteral("http://schemas.openxmlformats.org/wordprocessingml/2006/main");
inline const QString drawingNamespace = QStringLiteral("http://schemas.openxmlformats.org/drawingml/2006/main");
inline const QString sheetNamespace = QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main");

// 0 replace, 1 translation before the source, 2 after (any other value).
enum class Layout { Replace, Before, After };

// The fonts and language written into every changed run.
struct RunTarget
{
    DocumentFontProfile fonts;
    QString language;
};

// --- Shared --------------------------------------------------------------

qint32 firstChildByLocalName(const OoxmlXmlTree &tree, qint32 element, QStringView localName);
// The node itself when it is such an element, else its nearest such ancestor.
qint32 closestByLocalName(const OoxmlXmlTree &tree, qint32 node, QStringView localName);
// The "t" elements the unit text is read from, in reading order.
QList<qint32> collectTextElements(const OoxmlXmlTree &tree, qint32 paragraph);
// One piece per element, cut near the elements' share of the text and
// preferably after white space; a surrogate pair is never split.
QStringList splitAcrossTextElements(const OoxmlXmlTree &tree, const QString &text, const QList<qint32> &elements);
void setPreservedText(OoxmlXmlTree &tree, qint32 element, const QString &text);
bool isRightToLeftLanguage(const QString &language);
// Position of `parent`'s current children at which an element of that local
// name belongs in `sequence`: after the last child that comes earlier in it.
qsizetype sequencePosition(const OoxmlXmlTree &tree, qint32 parent, QStringView localName,
                           const QStringList &sequence);
qint32 insertInSequence(OoxmlXmlTree &tree, qint32 parent, const QString &qualifiedName, const QString &namespaceUri,
                        const QStringList &sequence);
// Removes every child of `element` with that local name (the first only with `firstOnly`).
void removeChildrenNamed(OoxmlXmlTree &tree, qint32 element, QStringView localName, bool firstOnly = false);
qsizetype childPosition(const OoxmlXmlTree &tree, qint32 parent, qint32 child);

// --- WordprocessingML -------------------------------------------------------

// Fresh w:id values for the revision marks (w:ins, w:del, w:rPrChange, ...)
// that a paragraph added beside its source copies with the properties: Word
// takes two marks of one id for one and drops or merges the other. Ids start
// above the largest w:id of the part, read once.
class RevisionIds
{
public:
    explicit RevisionIds(const OoxmlXmlTree &tree);
    // Gives every element under `copy` (a new element) that has a w:id a new one.
    void renumber(OoxmlXmlTree &tree, qint32 copy);

private:
    qint64 m_next = 0;
};

void applyWordRunTarget(OoxmlXmlTree &tree, qint32 run, const RunTarget &target);
// A new "w:r" at `position` of `parent` with the target and the text (tabs,
// line breaks as "w:tab" and "w:br").
qint32 buildWordRun(OoxmlXmlTree &tree, qint32 parent, qsizetype position, const QString &text,
                    const RunTarget &target);
// `revisions`, when given, renumbers the revision marks the added paragraph copies.
void rewriteWordParagraph(OoxmlXmlTree &tree, qint32 paragraph, const QString &unitText, const QString &translation,
                          Layout layout, const RunTarget &target, RevisionIds *revisions = nullptr);
// Chinese list numbering of "word/numbering.xml" made readable for the
// target; the number of levels changed.
qint32 localizeWordNumbering(OoxmlXmlTree &tree, const QString &targetLanguage);

// Content controls bound to custom XML (w:dataBinding): Word and LibreOffice
// show the bound value, not the control's own text, so a control whose text
// the rewrite changed takes the bound value along.
struct BoundValueChange
{
    QString storeItemId;    // w:storeItemID: the data part, "{GUID}"
    QString xpath;          // w:xpath
    QString prefixMappings; // w:prefixMappings
    QString before;         // the control's text as read
    QString after;          // as rewritten
};
// Each bound control of a story, in document order, read before the rewrite
// changes it: whether its bound value is the text it shows (dates, lists,
// pictures, check boxes and controls showing their placeholder are not),
// and then that text as `before`, with its binding.
struct BoundControlValue
{
    bool shownText = false;
    BoundValueChange value; // `after` empty
};
QList<BoundControlValue> boundControlValues(const OoxmlXmlTree &original);
// The bound controls of the rewritten story whose shown text changed, from
// the values read before.
QList<BoundValueChange> boundValueChanges(const QList<BoundControlValue> &before, const OoxmlXmlTree &rewritten);
// The node (or, with `attribute` set, the attribute of the node) a binding
// names in a data part; none when the path is not one Word writes.
qint32 boundNode(const OoxmlXmlTree &data, const QString &xpath, const QString &prefixMappings, QString *attribute);
// Sets the bound value to change.after when it still reads change.before;
// true when it changed.
bool setBoundValue(OoxmlXmlTree &data, const BoundValueChange &change);

// --- DrawingML and cells ----------------------------------------------------

void applyDrawingRunTarget(OoxmlXmlTree &tree, qint32 run, const RunTarget &target);
qint32 buildDrawingRun(OoxmlXmlTree &tree, qint32 parent, qsizetype position, const QString &text,
                       const RunTarget &target);
qint32 buildDrawingBreak(OoxmlXmlTree &tree, qint32 parent, qsizetype position, const RunTarget &target);
void copyDrawingRunProperties(OoxmlXmlTree &tree, qint32 source, qint32 run, qint32 paragraph,
                              const RunTarget &target, qint32 fontScale);
void scaleRunSize(OoxmlXmlTree &tree, qint32 run, qint32 sizeRun, qint32 paragraph, qint32 fontScale);
void rewriteDrawingParagraph(OoxmlXmlTree &tree, qint32 paragraph, const QString &translation, Layout layout,
                             const RunTarget &target, qint32 fontScale);

qint32 buildCellRun(OoxmlXmlTree &tree, qint32 parent, const QString &text, const QString &font,
                    bool withProperties);
void rewriteCellString(OoxmlXmlTree &tree, qint32 element, const QString &unitText, const QString &translation,
                       Layout layout, const DocumentFontProfile &fonts);

// Cells that hold two lines get a format that wraps, or only one line shows:
// a copy of the cell's own format ("xf" of "cellXfs" in "xl/styles.xml") with
// wrapText, made once per format. A row without a height of its own
// (customHeight) gets the one its tallest such cell needs, as Excel stores a
// fitted row: LibreOffice keeps the stored height, and the lines would
// overlap the next row.
class WrappedCellFormats
{
public:
    // `styles` is "xl/styles.xml"; without "cellXfs" nothing is wrapped.
    explicit WrappedCellFormats(OoxmlXmlTree &styles);
    // The index of a format like `format` that wraps (itself when it wraps already).
    qint32 wrapping(qint32 format);
    // Gives the cell ("c" of `sheet`) its wrapping format; true when it changed.
    bool wrapCell(qint32 cell, OoxmlXmlTree &sheet);
    // The same for every cell of `sheet` showing one of the shared strings
    // (index -> lines), rows fitted as by fitRow.
    bool wrapSharedStringCells(OoxmlXmlTree &sheet, const QHash<qint32, qint32> &lines, QSet<QString> *fittedRows);
    // Gives the row of `cell` the height of `lines` lines of the cell's font
    // unless the row has a height of its own; `fittedRows` holds the rows
    // ("r") fitted in this write, which may grow again. True when it changed.
    bool fitRow(qint32 cell, qint32 lines, OoxmlXmlTree &sheet, QSet<QString> *fittedRows) const;
    // The size in points of the font of cell format `format` (11 when unknown).
    double fontPoints(qint32 format) const;
    // True when a format was added, so "xl/styles.xml" must be written.
    bool changed() const { return m_added; }

private:
    OoxmlXmlTree &m_tree;
    qint32 m_cellFormats = OoxmlXmlTree::none;
    QList<qint32> m_fonts; // "font" of "fonts", by fontId
    QList<qint32> m_formats;
    QHash<qint32, qint32> m_wrapping; // format -> wrapping format
    bool m_added = false;
};

// The lines a cell shows for `text` (line feeds, CR LF and CR).
qint32 lineCount(const QString &text);

// --- Worksheet names and references ----------------------------------------

// Gives sheets new names that Excel accepts: no \ / : ? * [ ], no quote at
// either end, at most 31 characters, unique ignoring case.
class WorksheetRenamer
{
public:
    // `tree` is "xl/workbook.xml"; the sheets' current names count as used.
    explicit WorksheetRenamer(OoxmlXmlTree &tree);
    qsizetype sheetCount() const { return m_sheets.size(); }
    // Renames sheet `index` after `translation`; true when its name changed.
    bool rename(qsizetype index, const QString &translation);
    const QHash<QString, QString> &renames() const { return m_renames; }

private:
    OoxmlXmlTree &m_tree;
    QList<qint32> m_sheets;
    QSet<QString> m_used; // case-folded
    QHash<QString, QString> m_renames;
};

QString quoteSheetName(const QString &name);

// Rewrites sheet references for a renaming, in one pass with the longest old
// name tried first, so no reference changes twice. Single sheets and 3-D
// ranges, quoted or bare; text in string literals stays.
class SheetReferenceRenamer
{
public:
    explicit SheetReferenceRenamer(const QHash<QString, QString> &renames);
    // `namedInStrings` receives the old names that string literals refer to
    // ("Data!A1" for INDIRECT): text that cannot be renamed safely.
    QString apply(const QString &text, QSet<QString> *namedInStrings = nullptr) const;
    // False when the part's bytes can hold no reference: no old name, and no
    // "&" that could escape one.
    bool mayReferTo(const QByteArray &bytes) const;
    // Formulas, defined names, conditional formats, validations, hyperlink
    // locations and pivot sources of one part; true when anything changed.
    bool repair(OoxmlXmlTree &tree, QSet<QString> *namedInStrings = nullptr) const;

private:
    // The quoted new name of a sheet or of a 3-D range (`last` null for a
    // single sheet); empty when neither end was renamed.
    QString renamedRange(const QString &first, const QString &last) const;
    void renameBare(QStringView segment, QString *out) const;
    void noteNamesIn(QStringView literal, QSet<QString> *named) const;

    QHash<QString, QString> m_renames;
    QList<QByteArray> m_needles;
    QRegularExpression m_pattern;
};

QString renameSheetReferences(const QString &text, const QHash<QString, QString> &renames);

// --- Tables -------------------------------------------------------------

// A table column name as "tableColumn" stores it (ST_Xstring: a line feed
// is _x000a_, a literal _xHHHH_ is escaped) and back.
QString encodeColumnName(const QString &name);
QString decodeColumnName(QStringView stored);

// Table columns renamed with their header cells: table name (case-folded)
// -> old column name (case-folded) -> new name. Structured references
// (Table1[Sales], Table1[[#This Row],[Sales]]) follow; Excel stores them
// qualified by the table, so only those are read. String literals stay.
using TableColumnRenames = QHash<QString, QHash<QString, QString>>;
QString renameTableColumns(const QString &formula, const TableColumnRenames &renames);

} // namespace OoxmlRewrite
