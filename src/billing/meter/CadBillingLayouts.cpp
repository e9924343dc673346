/*
 * Streams through a DXF snapshot a second time and works out which paper-space layout each parsed
 * text lies in. A group 0 closes the object before it and opens the next; closing files the object
 * as a block record, a layout, a block boundary or an entity. Entities are at first only noted as
 * contexts, because the LAYOUT objects that name their layouts stand in a later section. Keys are
 * resolved once at the end, and handed out only after size and digest match those of the parsed
 * file.
 */
#include "billing/meter/CadBillingLayouts.h"

#include "cad/dxf/DxfPairStreamReader.h"
#include "cad/dxf/ParseResult.h"

#include <QFile>
#include <QHash>

#include <map>

namespace TelvoApp {

namespace {

// What the reader knows of one visible entity.
struct ObjectContext
{
    QByteArray owner;  // upper case
    QByteArray layout; // group 410, lower case
    bool paperSpace = false;

    bool operator==(const ObjectContext &) const = default;
};

// Must mix the same fields that operator== compares, since contexts serve as keys of a QSet and a
// QHash.
size_t qHash(const ObjectContext &context, size_t seed = 0)
{
    return qHashMulti(seed, context.owner, context.layout, context.paperSpace);
}

// A code that takeObjectValue() handles must be listed here too, or pair() drops it before it gets
// there.
bool keptCode(int code)
{
    switch (code) {
    case 0: case 1: case 2: case 5: case 60: case 66: case 67: case 100: case 102: case 330: case 410:
        return true;
    default:
        return false;
    }
}

// "*paper_space" followed by nothing but decimal digits (lower case input).
bool isPaperSpaceBlock(const QByteArray &name)
{
    static const QByteArray prefix("*paper_space");
    if (!name.startsWith(prefix))
        return false;
    // "*paper_space" and "*paper_space12" pass, "*paper_space_a" does not.
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        if (name.at(i) < '0' || name.at(i) > '9')
            return false;
    }
    return true;
}

// Values gathered between two group 0 pairs. startObject() replaces the whole struct, so nothing
// carries over from one object to the next.
struct CurrentObject
{
    QByteArray type; // empty: not read
    // Byte offset of the object's group 0 code, compared with the text locations' entityStart.
    qint64 start = -1;
    QByteArray handle;
    QByteArray subclass;
    bool seenSubclass = false;
    QByteArray name;
    bool hasName = false;
    QByteArray layoutName;        // AcDbLayout group 1
    QByteArray layoutBlockRecord; // AcDbLayout group 330
    QByteArray owner;
    bool hasOwner = false;
    QByteArray layout;            // group 410
    bool invisible = false;
    bool entitiesFollow = false;
    bool paperSpace = false;
    int groupDepth = 0;
};

// The latest INSERT, kept while ATTRIB entities follow it, so that they can take over its context
// and invisibility.
struct CurrentInsert
{
    bool active = false;
    QByteArray handle;
    ObjectContext context;
    bool invisible = false;
    bool entitiesFollow = false;
};

class LayoutReader
{
public:
    explicit LayoutReader(const ParseResult &parse)
        : m_parse(parse)
    {
        // Several texts may start at one offset, hence a list of indexes for each. The sorted map
        // lets finishEntity() walk the offsets with one forward cursor.
        for (qsizetype i = 0; i < parse.textLocations.size(); ++i)
            m_starts[parse.textLocations.at(i).entityStart].append(int(i));
        m_nextStart = m_starts.begin();
    }

    // Values are views into the reader's buffer: copied only when kept.
    void pair(int code, QByteArrayView raw, qint64 codeOffset)
    {
        // The old object must be finished first: startObject() overwrites it and may clear the
        // section and block state that finish() reads.
        if (code == 0) {
            finish();
            startObject(raw.trimmed().toByteArray().toUpper(), codeOffset);
            return;
        }
        // Has to come before the type check below, because a SECTION marker leaves the object type
        // empty and its name would be skipped.
        if (m_expectSectionName && code == 2) {
            m_section = raw.trimmed().toByteArray().toUpper();
            m_expectSectionName = false;
            return;
        }
        CurrentObject &o = m_object;
        if (o.type.isEmpty() || !keptCode(code))
            return;
        const QByteArrayView value = raw.trimmed();
        if (code == 102) {
            takeGroupMark(value);
            return;
        }
        if (o.groupDepth == 0)
            takeObjectValue(code, value);
    }

    // Asks m_lastType because the end record, like the section markers, leaves m_object.type
    // empty.
    bool atEndOfFile() const { return m_lastType == "EOF"; }

    // After the last pair: the keys of every context seen.
    CadBillingLayouts result()
    {
        // Files an object still open when the stream stops without an end record; after one there
        // is nothing left to file.
        finish();
        CadBillingLayouts layouts;
        // Texts that get no context, such as invisible ones, keep the empty key that model space
        // also has.
        layouts.entityLayoutKeys.resize(m_parse.entities.size());
        QHash<QByteArray, QByteArray> derived;
        if (!deriveUnnamedPaperLayouts(&derived, &layouts.error))
            return layouts;
        QHash<ObjectContext, QByteArray> keys;
        if (!keyContexts(derived, &keys, &layouts))
            return layouts;
        // Each context here was also put into m_contexts, so it has a key. The index is in range
        // because readCadBillingLayouts() has checked that texts and entities are equal in number.
        for (const auto &[index, context] : std::as_const(m_textContexts))
            layouts.entityLayoutKeys[index] = keys.value(context);
        return layouts;
    }

private:
    // A 102 group ("{ACAD_REACTORS" ... "}"): what lies inside belongs to
    // the application, not to the object.
    void takeGroupMark(QByteArrayView value)
    {
        CurrentObject &o = m_object;
        if (value.startsWith('{'))
            ++o.groupDepth;
        else if (value.endsWith('}') && o.groupDepth > 0)
            --o.groupDepth;
    }

    // A value of the object outside any 102 group.
    void takeObjectValue(int code, QByteArrayView value)
    {
        CurrentObject &o = m_object;
        // Codes 60, 66, 67 and 410 count only before the first subclass marker, as in files
        // without markers, or under AcDbEntity. Under another subclass the same number can mean
        // something else.
        const bool entityFields = !o.seenSubclass || o.subclass == "AcDbEntity";
        const bool layoutObject = o.subclass == "AcDbLayout";
        switch (code) {
        case 5:
            o.handle = value.toByteArray().toUpper();
            break;
        case 100:
            o.subclass = value.toByteArray();
            o.seenSubclass = true;
            break;
        case 2:
            if ((o.type == "BLOCK" || o.type == "BLOCK_RECORD") && !o.hasName) {
                o.name = value.toByteArray().toLower();
                o.hasName = true;
            }
            break;
        case 1:
            if (layoutObject)
                o.layoutName = value.toByteArray().toLower();
            break;
        case 330:
            // Group 330 has two roles: under AcDbLayout it names the block record of the layout,
            // and the last one wins; before any subclass marker the first one is the owner.
            if (layoutObject) {
                o.layoutBlockRecord = value.toByteArray().toUpper();
            } else if (!o.seenSubclass && !o.hasOwner) {
                o.owner = value.toByteArray().toUpper();
                o.hasOwner = true;
            }
            break;
        case 60:
            if (entityFields && value == "1")
                o.invisible = true;
            break;
        case 66:
            if (entityFields && value == "1")
                o.entitiesFollow = true;
            break;
        case 67:
            if (entityFields && value == "1")
                o.paperSpace = true;
            break;
        case 410:
            if (entityFields)
                o.layout = value.toByteArray().toLower();
            break;
        default:
            break;
        }
    }

    // The layout of each paper-space block no LAYOUT object names, from the
    // group 410 of its entities (owner -> layout name); false with `error`
    // when one block's entities name two layouts.
    bool deriveUnnamedPaperLayouts(QHash<QByteArray, QByteArray> *derived, QString *error) const
    {
        for (const ObjectContext &context : std::as_const(m_contexts)) {
            // Only non-empty names other than "model" are learned, and a LAYOUT object's name
            // takes precedence over anything derived here.
            if (!isPaperSpaceBlock(m_blockNameByHandle.value(context.owner)) || context.layout.isEmpty()
                || context.layout == "model" || m_layoutByBlockRecord.contains(context.owner))
                continue;
            const QByteArray known = derived->value(context.owner);
            // If one entity of block 1B says "a" and another says "b", the block cannot be given
            // one layout, and the whole result fails.
            if (!known.isEmpty() && known != context.layout) {
                *error = QStringLiteral("CAD 纸空间块关联了多个布局，未计算费用。");
                return false;
            }
            derived->insert(context.owner, context.layout);
        }
        return true;
    }

    // The layout key of every context, and the set of keys in `layouts`;
    // false with its error when a paper-space entity belongs to no layout.
    bool keyContexts(const QHash<QByteArray, QByteArray> &derived, QHash<ObjectContext, QByteArray> *keys,
                     CadBillingLayouts *layouts) const
    {
        for (const ObjectContext &context : std::as_const(m_contexts)) {
            const QByteArray key = keyOf(context, derived);
            // An empty key is accepted for model space, but not for an entity flagged as paper
            // space. With version AC1015, group 67 set, no group 410 and an unknown owner, this is
            // an error; with AC1009 keyOf() would have returned "block:*paper_space".
            if (key.isEmpty() && context.paperSpace && context.layout != "model") {
                layouts->error = QStringLiteral("无法确定部分 CAD 纸空间图元所属的布局，未计算费用。");
                return false;
            }
            if (!key.isEmpty())
                layouts->layoutKeys.insert(key);
            keys->insert(context, key);
        }
        return true;
    }

    // Goes from the strongest evidence to the weakest: the owner block, its LAYOUT object, the
    // derived name, the entity's own group 410, the block name, and last the file version. An
    // owner tied to "sheet1" gives "tab:sheet1" even if the entity says "sheet2". Empty means
    // model space or undecided; keyContexts() tells them apart.
    QByteArray keyOf(const ObjectContext &context, const QHash<QByteArray, QByteArray> &derived) const
    {
        const QByteArray ownerBlock = m_blockNameByHandle.value(context.owner);
        if (ownerBlock == "*model_space")
            return {};
        const auto named = m_layoutByBlockRecord.constFind(context.owner);
        if (named != m_layoutByBlockRecord.cend() && *named == "model")
            return {};
        QByteArray ownerLayout = named != m_layoutByBlockRecord.cend() ? *named : QByteArray();
        if (ownerLayout.isEmpty())
            ownerLayout = derived.value(context.owner);
        if (!ownerLayout.isEmpty() && ownerLayout != "model")
            return "tab:" + ownerLayout;
        if (!context.layout.isEmpty() && context.layout != "model")
            return "tab:" + context.layout;
        // No layout name is known, so the block itself separates the sheets: "*paper_space0"
        // becomes "block:*paper_space0".
        if (isPaperSpaceBlock(ownerBlock))
            return "block:" + ownerBlock;
        const QString &version = m_parse.dxfVersion;
        if (context.paperSpace
            && (version == QLatin1String("AC1009") || version == QLatin1String("AC1012")
                || version == QLatin1String("AC1014")))
            return "block:*paper_space";
        return {};
    }

    bool inPaperBlock() const { return m_blockActive && isPaperSpaceBlock(m_blockName); }

    void startObject(const QByteArray &type, qint64 start)
    {
        m_object = CurrentObject();
        m_object.start = start;
        m_lastType = type;
        // Section boundaries drop the block and INSERT state, so an unclosed block cannot reach
        // into the next section. The type stays empty, which makes finish() ignore the marker.
        if (type == "SECTION" || type == "ENDSEC" || type == "EOF") {
            m_section.clear();
            m_blockActive = false;
            m_blockName.clear();
            m_blockHandle.clear();
            m_insert = CurrentInsert();
            m_expectSectionName = type == "SECTION";
            return;
        }
        // Within BLOCKS, entities are read only inside paper-space blocks; the contents of other
        // blocks add no context. The BLOCK object has been finished by the time its first entity
        // starts, so inPaperBlock() is already right.
        bool read = false;
        if (m_section == "ENTITIES")
            read = true;
        else if (m_section == "BLOCKS")
            read = type == "BLOCK" || type == "ENDBLK" || inPaperBlock();
        else if (m_section == "TABLES")
            read = type == "BLOCK_RECORD";
        else if (m_section == "OBJECTS")
            read = type == "LAYOUT";
        if (read)
            m_object.type = type;
    }

    void finish()
    {
        CurrentObject &o = m_object;
        if (o.type.isEmpty())
            return;
        if (o.type == "BLOCK_RECORD" && m_section == "TABLES") {
            if (!o.handle.isEmpty()) {
                m_blockNameByHandle.insert(o.handle, o.name);
                m_blockHandleByName.insert(o.name, o.handle);
            }
        } else if (o.type == "LAYOUT" && m_section == "OBJECTS") {
            if (!o.layoutBlockRecord.isEmpty() && !o.layoutName.isEmpty())
                m_layoutByBlockRecord.insert(o.layoutBlockRecord, o.layoutName);
        } else if (o.type == "BLOCK" && m_section == "BLOCKS") {
            m_blockActive = true;
            m_blockName = o.name;
            // The owner of a BLOCK is its block record. Without one, the record is looked up by
            // name, which needs TABLES to have been read before BLOCKS.
            m_blockHandle = o.hasOwner && !o.owner.isEmpty() ? o.owner : m_blockHandleByName.value(o.name);
            if (isPaperSpaceBlock(o.name)) {
                // With no handle at all, the name stands in for it. Entities of "*paper_space"
                // then have the owner "*paper_space", which maps to itself and can still give
                // "block:*paper_space".
                if (m_blockHandle.isEmpty())
                    m_blockHandle = o.name;
                if (!m_blockNameByHandle.contains(m_blockHandle))
                    m_blockNameByHandle.insert(m_blockHandle, o.name);
            }
            m_insert = CurrentInsert();
        } else if (o.type == "ENDBLK" && m_section == "BLOCKS") {
            m_blockActive = false;
            m_blockName.clear();
            m_blockHandle.clear();
            m_insert = CurrentInsert();
        } else {
            finishEntity(o);
        }
        // Makes a second finish() do nothing, so result() cannot file the same object twice.
        o.type.clear();
    }

    // Settles the context of one entity, notes it if the entity is visible, and ties it to the
    // texts that start at the same offset.
    void finishEntity(const CurrentObject &o)
    {
        ObjectContext context{o.owner, o.layout, o.paperSpace};
        bool invisible = o.invisible;
        const bool isAttrib = o.type == "ATTRIB";
        // An ATTRIB belongs to the INSERT before it if it names that handle as owner, or if it
        // says nothing of its own place and the INSERT announced followers. It then also inherits
        // invisibility.
        if (isAttrib && m_insert.active
            && (o.owner == m_insert.handle
                || (o.owner.isEmpty() && o.layout.isEmpty() && !o.paperSpace && m_insert.entitiesFollow))) {
            context = m_insert.context;
            invisible = invisible || m_insert.invisible;
        } else if (m_section == "BLOCKS") {
            // Inside a block the enclosing block decides the owner, whatever the entity itself
            // states.
            context.owner = m_blockHandle;
        }
        // An ATTRIB leaves the INSERT in place for the next ATTRIB; any other entity ends it.
        if (!isAttrib) {
            m_insert = CurrentInsert();
            if (o.type == "INSERT")
                m_insert = CurrentInsert{true, o.handle, context, invisible, o.entitiesFollow};
        }
        // Comes after the INSERT update, so a hidden INSERT still hides its attributes. A layout
        // with nothing but viewports gets no key.
        if (invisible || o.type == "SEQEND" || o.type == "VIEWPORT" || o.type == "VERTEX")
            return;
        m_contexts.insert(context);
        // Text starts are visited in file order, as the objects are.
        while (m_nextStart != m_starts.end() && m_nextStart->first < o.start)
            ++m_nextStart;
        // Only an exact offset matches. With texts at 100 and 250 and the object at 100 invisible,
        // the loop above passes 100 and the object at 250 still finds its text.
        if (m_nextStart != m_starts.end() && m_nextStart->first == o.start) {
            for (int index : std::as_const(m_nextStart->second))
                m_textContexts.append({index, context});
            ++m_nextStart;
        }
    }

    // Held by reference: the parse result must outlive the reader.
    const ParseResult &m_parse;
    std::map<qint64, QList<int>> m_starts;
    std::map<qint64, QList<int>>::iterator m_nextStart;
    QByteArray m_section;
    QByteArray m_lastType;
    bool m_expectSectionName = false;
    CurrentObject m_object;
    bool m_blockActive = false;
    QByteArray m_blockName;
    QByteArray m_blockHandle;
    CurrentInsert m_insert;
    QHash<QByteArray, QByteArray> m_blockNameByHandle;
    QHash<QByteArray, QByteArray> m_blockHandleByName;
    // Filled from OBJECTS, so it is complete only once the whole file has been read.
    QHash<QByteArray, QByteArray> m_layoutByBlockRecord;
    // Entities with equal owner, layout and flag share one entry, so each combination is resolved
    // once.
    QSet<ObjectContext> m_contexts;
    QList<std::pair<int, ObjectContext>> m_textContexts;
};

} // namespace

CadBillingLayouts readCadBillingLayouts(const ParseResult &parse)
{
    CadBillingLayouts layouts;
    QFile file(parse.indexedDxfPath);
    if (parse.indexedDxfPath.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        layouts.error = QStringLiteral("无法读取 CAD 计费所需的 DXF 快照。");
        return layouts;
    }
    // Text location i describes entity i, so unequal counts would assign keys to the wrong texts.
    if (parse.textLocations.size() != parse.entities.size()) {
        layouts.error = QStringLiteral("CAD 计费快照的文字索引不完整。");
        return layouts;
    }

    LayoutReader reader(parse);
    DxfPairStreamReader pairs(&file);
    DxfPairView pair;
    QString error;
    while (pairs.nextView(&pair, &error)) {
        reader.pair(pair.code, pair.value, pair.codeOffset);
        if (pair.code == 0 && reader.atEndOfFile()) {
            // Bytes after the end record still belong to the digest.
            pairs.skipToEnd(&error);
            break;
        }
    }
    // Covers a failed read as well as a failed skip to the end; the digest means nothing after
    // either.
    if (!error.isEmpty()) {
        layouts.error = error;
        return layouts;
    }
    // The digest is known only after the last byte, so no key leaves this function before the
    // check. A file changed since parsing would have shifted the offsets that the texts are
    // matched by.
    if (pairs.bytesRead() != parse.indexedSize || pairs.sha256() != parse.indexedSha256) {
        layouts.error = QStringLiteral("CAD 计费期间 DXF 快照发生变化，请重试。");
        return layouts;
    }
    return reader.result();
}

} // namespace TelvoApp
