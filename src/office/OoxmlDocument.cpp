/*
 * Reads the translatable texts of a Word, Excel or PowerPoint package into a DocumentModel, and
 * packs such a model into the compact units used for writing. extract() chooses the kind by file
 * suffix and lets one Extraction go through the parts, loading them one after another into a
 * shared tree and appending units for texts that hold a letter. A unit's index is its element's
 * position in the part, counted before any filtering, so the key does not depend on what was
 * skipped. Exceeded limits are only flagged while units are appended and are reported at the next
 * load or at the end.
 */
#include "office/OoxmlDocument.h"

#include "office/OoxmlMemory_p.h"
#include "office/OoxmlPackage.h"
#include "office/OoxmlText.h"
#include "office/OoxmlXmlTree.h"

#include <QFileInfo>

#include <iterator>
#include <vector>

namespace {

// Counted in UTF-16 units: how much of the start of the preceding paragraph goes along with a
// unit.
const qsizetype previousTextLimit = 240;

// Keeps out what shares a folder with the wanted parts, such as
// "xl/worksheets/_rels/sheet1.xml.rels".
bool endsWithXml(const QString &path)
{
    return path.endsWith(QLatin1String(".xml"), Qt::CaseInsensitive);
}

// The first characters of a text, never ending in half a surrogate pair.
QString leading(const QString &text, qsizetype count)
{
    if (text.size() <= count)
        return text;
    // With a count of 240, a high surrogate at index 239 would lose its other half, so 239 units
    // are kept. The size test above makes the index valid for a count of at least 1.
    if (text.at(count - 1).isHighSurrogate())
        --count;
    return text.left(count);
}

// Works on one package for one run: the element budget, the character count and the limit flags
// add up over its parts and are not reset. It holds references, so the package and the model must
// outlive it.
class Extraction
{
public:
    Extraction(const OoxmlPackage &package, DocumentModel &model)
        : m_package(package)
        , m_model(model)
    {
    }

    // Every part is read into m_tree; the largest stays for the write.
    // Refused once the package holds too many elements or texts.
    bool load(const QString &part, OoxmlXmlTree *tree, QString *message)
    {
        // Has to come before m_treePart changes and the next part is parsed, because it files the
        // old tree under the old part's name.
        keepIfLargest();
        m_treePart = part;
        // A limit passed in the part before ends the run here, without parsing another part.
        if (!withinUnitLimit(message))
            return false;
        return OoxmlText::loadPart(m_package, part, tree, message, &m_elements);
    }

    // Fills *message only when it returns false; if both limits were passed, the text limit is the
    // one reported.
    bool withinUnitLimit(QString *message) const
    {
        if (m_overTextLimit) {
            *message = OoxmlText::tooMuchTextMessage();
            return false;
        }
        if (!m_overUnitLimit)
            return true;
        *message = OoxmlText::tooManyUnitsMessage();
        return false;
    }

    // For the end of a successful run: it gives the largest tree away, and no part should be
    // loaded after it.
    void keepLargest()
    {
        keepIfLargest();
        if (m_largest.root() != OoxmlXmlTree::none)
            OoxmlText::keepParsedPart(m_package, m_largestPart, std::move(m_largest));
    }

    // Loads the part and appends its paragraphs as units of the given kind. It returns false only
    // when the load fails, with the part's path put before the error; a limit passed while
    // appending shows up later.
    bool paragraphUnits(const QString &part, DocumentUnitKind kind)
    {
        OoxmlXmlTree &tree = m_tree;
        QString message;
        if (!load(part, &tree, &message)) {
            m_model.error = part + QStringLiteral(": ") + message;
            return false;
        }
        const OoxmlText::UnitTextReader reader(tree);
        const OoxmlText::Paragraphs paragraphs = OoxmlText::paragraphs(tree);
        // An upper bound, since paragraphs without a letter are dropped below.
        reserveUnits(paragraphs.leaves.size() + paragraphs.anchors.size());
        QString previous; // never empty once set: a unit's text holds a letter
        // Leaf paragraphs and those anchoring a text box are numbered apart,
        // so a text box adds a unit without moving the others' keys. The own
        // text of an anchor ("Objective" beside its box) reads without the
        // paragraphs inside it. Both lists merge back into document order.
        qsizetype leaves = 0;
        qsizetype anchors = 0;
        while (leaves < paragraphs.leaves.size() || anchors < paragraphs.anchors.size()) {
            // Takes the list whose next node number is smaller, or the one that is left. Leaves at
            // nodes 5 and 20 with an anchor at 12 come out as leaf 0, anchor 0, leaf 1.
            const bool anchor = anchors < paragraphs.anchors.size()
                && (leaves == paragraphs.leaves.size()
                    || paragraphs.anchors.at(anchors) < paragraphs.leaves.at(leaves));
            const qint32 paragraph = anchor ? paragraphs.anchors.at(anchors) : paragraphs.leaves.at(leaves);
            // The counter moves on before the letter test, so a paragraph that is skipped still
            // uses up its number and the later keys stay put.
            const qsizetype position = anchor ? anchors++ : leaves++;
            QString text = reader.text(paragraph);
            if (!OoxmlText::hasLetter(text))
                continue;
            // Must be taken before `previous` is replaced by this paragraph's own text. Paragraphs
            // without a letter never get here, so the text before is that of the last unit in this
            // part.
            QString before = leading(previous, previousTextLimit);
            previous = text;
            append(part, anchor ? DocumentUnitLocation::AnchorParagraph : DocumentUnitLocation::Paragraph, kind,
                   position, std::move(text), std::move(before));
        }
        return true;
    }

    // A worksheet's page headers and footers, their codes as "{{n}}".
    void headerFooterUnits(const OoxmlXmlTree &tree, const QString &part)
    {
        const QList<qint32> elements = OoxmlText::headerFooterElements(tree);
        for (qsizetype position = 0; position < elements.size(); ++position) {
            QString text = OoxmlText::splitHeaderFooter(tree.textContent(elements.at(position))).text;
            if (OoxmlText::hasLetter(text))
                append(part, DocumentUnitLocation::HeaderFooter, DocumentUnitKind::Body, position, std::move(text));
        }
    }

    // The elements of one name under the document element ("si", "is").
    // With `shown`, only the elements whose position it marks.
    void cellUnits(const OoxmlXmlTree &tree, const QString &part, QStringView element,
                   DocumentUnitLocation location, const std::vector<bool> *shown = nullptr)
    {
        const OoxmlText::UnitTextReader reader(tree);
        const QList<qint32> elements = OoxmlText::elementsNamed(tree, tree.root(), element);
        reserveUnits(elements.size());
        for (qsizetype position = 0; position < elements.size(); ++position) {
            // The marks reach only as far as the highest index a cell used; positions past the end
            // count as not shown, and an empty vector leaves out all of them.
            if (shown && (size_t(position) >= shown->size() || !(*shown)[size_t(position)]))
                continue;
            QString text = reader.text(elements.at(position));
            if (OoxmlText::hasLetter(text))
                append(part, location, DocumentUnitKind::Body, position, std::move(text));
        }
    }

    // Marks the shared strings that cells of the sheet show (t="s", the
    // index in "v"); a string no cell shows is neither translated nor billed.
    static void markSharedStrings(const OoxmlXmlTree &tree, std::vector<bool> *shown)
    {
        // Far beyond any real table; a damaged index must not allocate gigabytes.
        constexpr qint64 indexLimit = qint64(1) << 26;
        // The marks of several sheets gather in one vector, which grows to the highest index met:
        // index 7 makes it 8 entries long, and a later 3 just sets a flag. At one bit an entry, as
        // vector<bool> usually packs them, the limit of 67,108,864 entries takes 8 MB.
        OoxmlText::forEachSharedStringCell(tree, [shown](qint32, qint64 index) {
            if (index >= indexLimit)
                return;
            if (size_t(index) >= shown->size())
                shown->resize(size_t(index) + 1);
            (*shown)[size_t(index)] = true;
        });
    }

    // Reads the workbook part first, then sheets, drawings and charts in package order, and the
    // shared strings last. `tree` is the same m_tree that paragraphUnits() loads into, so node
    // numbers from one part must not be used after the next load.
    bool workbook(const DocumentTaskConfig &config)
    {
        const QString workbookPart = QStringLiteral("xl/workbook.xml");
        OoxmlXmlTree &tree = m_tree;
        QString message;
        if (!load(workbookPart, &tree, &message)) {
            m_model.error = message;
            return false;
        }
        if (config.translateSheetNames) {
            const QList<qint32> sheets = OoxmlText::elementsNamed(tree, tree.root(), u"sheet");
            for (qsizetype position = 0; position < sheets.size(); ++position) {
                QString name = tree.attribute(sheets.at(position), u"name").toString();
                if (OoxmlText::hasLetter(name))
                    append(workbookPart, DocumentUnitLocation::SheetName, DocumentUnitKind::SheetName, position,
                           std::move(name));
            }
        }

        // Shared strings come after the sheets, whose cells say which of them
        // are shown; their units keep their place before the sheets' units.
        const QString sharedStrings = QStringLiteral("xl/sharedStrings.xml");
        const bool hasSharedStrings = m_model.partPaths.contains(sharedStrings);
        // Where the shared strings will be put in: after the sheet names, which are the only units
        // so far.
        const qsizetype sharedAt = m_model.units.size();
        std::vector<bool> shown;

        for (const QString &part : std::as_const(m_model.partPaths)) {
            const bool worksheet = part.startsWith(QLatin1String("xl/worksheets/"));
            if ((worksheet || part.startsWith(QLatin1String("xl/macrosheets/"))
                 || part.startsWith(QLatin1String("xl/dialogsheets/")))
                && endsWithXml(part)) {
                // Macro and dialog sheets yield no units of their own here; they are read only to
                // learn which shared strings they show.
                if (!worksheet && !hasSharedStrings)
                    continue;
                if (!load(part, &tree, &message)) {
                    m_model.error = part + QStringLiteral(": ") + message;
                    return false;
                }
                if (hasSharedStrings)
                    markSharedStrings(tree, &shown);
                if (worksheet) {
                    cellUnits(tree, part, u"is", DocumentUnitLocation::InlineString);
                    headerFooterUnits(tree, part);
                }
            } else if ((part.startsWith(QLatin1String("xl/drawings/")) || part.startsWith(QLatin1String("xl/charts/")))
                       && endsWithXml(part)) {
                if (!paragraphUnits(part, DocumentUnitKind::Body))
                    return false;
            }
        }

        if (hasSharedStrings) {
            if (!load(sharedStrings, &tree, &message)) {
                m_model.error = message;
                return false;
            }
            // Sets the sheets' units aside, fills in the shared strings and puts the rest back.
            // With 3 sheet names, 10 units from sheets and 50 shared strings, the list is cut to
            // 3, grows to 53 and ends at 63.
            QList<DocumentTextUnit> later(std::make_move_iterator(m_model.units.begin() + sharedAt),
                                          std::make_move_iterator(m_model.units.end()));
            m_model.units.resize(sharedAt);
            cellUnits(tree, sharedStrings, u"si", DocumentUnitLocation::SharedString, &shown);
            // The units go back directly and not through append(), which would count their
            // characters a second time.
            m_model.units.reserve(m_model.units.size() + later.size());
            for (DocumentTextUnit &unit : later)
                m_model.units.append(std::move(unit));
        }
        return true;
    }

    bool wordDocument(const DocumentTaskConfig &config)
    {
        for (const QString &part : std::as_const(m_model.partPaths)) {
            // The prefixes cover numbered parts such as "word/header1.xml". Their relationship
            // files lie under "word/_rels/" and so do not match.
            const bool story = part == QLatin1String("word/document.xml") || part.startsWith(QLatin1String("word/header"))
                || part.startsWith(QLatin1String("word/footer")) || part == QLatin1String("word/endnotes.xml")
                || part == QLatin1String("word/comments.xml") || part == QLatin1String("word/footnotes.xml");
            if (!story)
                continue;
            const bool comments = part.contains(QLatin1String("comments"));
            // One setting governs comments, footnotes and endnotes alike, but only comments get a
            // kind of their own below; notes that are included count as body text.
            if (!config.includeCommentsAndNotes
                && (comments || part.contains(QLatin1String("footnotes")) || part.contains(QLatin1String("endnotes"))))
                continue;
            if (!paragraphUnits(part, comments ? DocumentUnitKind::Comment : DocumentUnitKind::Body))
                return false;
        }
        return true;
    }

    bool presentation(const DocumentTaskConfig &config)
    {
        for (const QString &part : std::as_const(m_model.partPaths)) {
            const bool notes = part.startsWith(QLatin1String("ppt/notesSlides/"));
            // The slash at the end matters: "ppt/slideLayouts/" and "ppt/slideMasters/" do not
            // match, so texts of layouts and masters are not listed.
            const bool body = part.startsWith(QLatin1String("ppt/slides/")) || part.startsWith(QLatin1String("ppt/diagrams/"))
                || part.startsWith(QLatin1String("ppt/charts/"));
            if (!(notes || body) || !endsWithXml(part) || (notes && !config.includeCommentsAndNotes))
                continue;
            if (!paragraphUnits(part, notes ? DocumentUnitKind::Notes : DocumentUnitKind::Body))
                return false;
        }
        return true;
    }

private:
    // Room for the units of a part at once: a list grown step by step leaves
    // its earlier copies behind as free heap the process still holds.
    void reserveUnits(qsizetype more)
    {
        // The cap bounds the extra room by the number of units a package may have, however many
        // elements the part holds.
        m_model.units.reserve(m_model.units.size() + qMin<qsizetype>(more, OoxmlText::packageUnitLimit));
        // Comes after the reserve, which may move the list to another block, and covers the whole
        // capacity rather than the part in use.
        OoxmlMemory::adviseHugePages(m_model.units.constData(), size_t(m_model.units.capacity()) * sizeof(DocumentTextUnit));
    }

    // Of two trees with equally many nodes the earlier one stays. The reset at the end frees a
    // smaller tree before the next part is parsed, and gives a moved one a defined empty state.
    void keepIfLargest()
    {
        if (m_tree.root() != OoxmlXmlTree::none && m_tree.nodeCount() > m_largest.nodeCount()) {
            m_largest = std::move(m_tree);
            m_largestPart = m_treePart;
        }
        m_tree = OoxmlXmlTree();
    }

    // Adds one unit, or raises a flag and drops it. The unit limit itself is still allowed: only
    // the unit after it sets the flag. Callers are not told, so they carry on until
    // withinUnitLimit() is asked.
    void append(const QString &part, DocumentUnitLocation location, DocumentUnitKind kind, qint64 index,
                QString text, QString previous = {})
    {
        // Past a limit the package is refused: nothing more is kept.
        if (m_model.units.size() >= OoxmlText::packageUnitLimit) {
            m_overUnitLimit = true;
            return;
        }
        m_characters += text.size();
        if (m_characters > OoxmlText::packageCharacterLimit) {
            m_overTextLimit = true;
            return;
        }
        DocumentTextUnit unit;
        unit.partPath = part;
        unit.location = location;
        unit.kind = kind;
        unit.index = index;
        unit.text = std::move(text);
        unit.previous = std::move(previous);
        m_model.units.append(std::move(unit));
    }

    const OoxmlPackage &m_package;
    DocumentModel &m_model;
    OoxmlText::ElementBudget m_elements;
    bool m_overUnitLimit = false;
    bool m_overTextLimit = false;
    qint64 m_characters = 0; // of the units' texts
    OoxmlXmlTree m_tree;
    QString m_treePart;
    OoxmlXmlTree m_largest;
    QString m_largestPart;
};

} // namespace

// Copies the units into parallel stores in which the position in the model's list is the shared
// index. A first pass adds up the characters so that the text pool can reserve its room once; the
// second fills it. The model is not changed.
template<typename Untouched>
OoxmlWriteUnits OoxmlWriteUnits::from(const DocumentModel &model, const Untouched &untouched)
{
    OoxmlWriteUnits units;
    const qsizetype count = model.units.size();
    units.m_places.resize(size_t(count));
    units.m_texts = OoxmlTextPool(count);
    qsizetype characters = 0;
    for (const DocumentTextUnit &unit : std::as_const(model.units))
        characters += unit.text.size();
    units.m_texts.reserveCharacters(characters);
    // Each path is stored once and units refer to it by number: units in parts A, A, B, A get 0,
    // 0, 1, 0.
    QHash<QString, qint32> partIndex;
    for (qsizetype position = 0; position < count; ++position) {
        const DocumentTextUnit &unit = model.units.at(position);
        auto found = partIndex.constFind(unit.partPath);
        if (found == partIndex.cend()) {
            // The number is the list's size before the path is appended, which is just the place
            // the path then takes.
            found = partIndex.insert(unit.partPath, qint32(units.m_parts.size()));
            units.m_parts.append(unit.partPath);
        }
        Place &place = units.m_places[size_t(position)];
        place.index = unit.index;
        place.part = *found;
        place.location = quint8(unit.location);
        place.untouched = untouched(position, unit);
        units.m_texts.set(position, unit.text);
    }
    return units;
}

namespace {

// Whether a disposition found by key keeps its unit as it is.
struct UntouchedByKey
{
    // Only a reference, so the functor must not outlive the table it was made from.
    const QHash<QString, DocumentUnitDisposition> &dispositions;
    bool operator()(qsizetype, const DocumentTextUnit &unit) const
    {
        // Saves building a key string for each unit when there is nothing to look up.
        if (dispositions.isEmpty())
            return false;
        const auto found = dispositions.constFind(unit.key());
        // A unit missing from the table is not held back; only an entry other than `translated`
        // keeps it as it is.
        return found != dispositions.cend() && *found != DocumentUnitDisposition::translated;
    }
};

} // namespace

OoxmlWriteUnits OoxmlWriteUnits::take(DocumentModel &model, const QHash<QString, DocumentUnitDisposition> &dispositions)
{
    OoxmlWriteUnits units = from(model, UntouchedByKey{dispositions});
    // Frees the list only once from() has copied what the write needs.
    model.units = {};
    return units;
}

OoxmlWriteUnits OoxmlWriteUnits::of(const DocumentModel &model,
                                    const QHash<QString, DocumentUnitDisposition> &dispositions)
{
    return from(model, UntouchedByKey{dispositions});
}

// A list shorter than the units is accepted: positions past its end count as having no disposition
// and stay open to the write.
OoxmlWriteUnits OoxmlWriteUnits::take(DocumentModel &model, const QList<DocumentUnitDisposition> &dispositions)
{
    OoxmlWriteUnits units = from(model, [&dispositions](qsizetype position, const DocumentTextUnit &) {
        return position < dispositions.size() && dispositions.at(position) != DocumentUnitDisposition::translated;
    });
    model.units = {};
    return units;
}

// The key is put together on demand from the stored part, location and index, so no key string is
// held per unit.
QString OoxmlWriteUnits::key(qsizetype unit) const
{
    return DocumentTextUnit::keyOf(part(unit), location(unit), index(unit));
}

// Gives back a model with `ok` set, or one with an error and no units. Kind and file size are
// filled in even for a refused file.
DocumentModel OoxmlDocument::extract(const DocumentTaskConfig &config)
{
    DocumentModel model;
    const QFileInfo info(config.inputPath);
    // Only the suffix decides, in upper or lower case; the content is not looked at to tell the
    // kinds apart.
    const QString suffix = info.suffix().toLower();
    model.kind = suffix == QLatin1String("docx") ? DocumentKind::Docx
        : suffix == QLatin1String("xlsx")        ? DocumentKind::Xlsx
        : suffix == QLatin1String("pptx")        ? DocumentKind::Pptx
                                                 : DocumentKind::Unsupported;
    model.fileSize = info.size();
    if (model.kind == DocumentKind::Unsupported) {
        model.error = QStringLiteral("Only DOCX, XLSX and PPTX documents are supported.");
        return model;
    }
    // Drops a tree kept from an earlier run before this package is read.
    OoxmlText::forgetParsedPart();
    const OoxmlPackage package(config.inputPath);
    if (!package.isReadable()) {
        model.error = package.errorMessage();
        return model;
    }
    // Has to be set before the extraction runs, as its methods go through the model's part list.
    model.partPaths = package.filePaths();
    Extraction extraction(package, model);
    bool read = false;
    switch (model.kind) {
    case DocumentKind::Docx:
        read = extraction.wordDocument(config);
        break;
    case DocumentKind::Xlsx:
        read = extraction.workbook(config);
        break;
    case DocumentKind::Pptx:
        read = extraction.presentation(config);
        break;
    case DocumentKind::Unsupported:
        break;
    }
    // load() checks the limits only before it reads a part, so one passed in the last part is
    // first noticed here.
    if (read && !extraction.withinUnitLimit(&model.error))
        read = false;
    model.ok = read;
    // No squeeze: the list grew by realloc, so the tail it never used was
    // never touched and costs no memory, while a squeeze copied the whole
    // list (+27 MB at the peak with 250,000 paragraphs, bench_office_rewrite).
    if (read)
        extraction.keepLargest();
    else
        model.units.clear();
    return model;
}
