#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

class QIODevice;
class QXmlStreamWriter;

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// A compact, read-only tree of one XML part, built with QXmlStreamReader
// without namespace processing. Everything a rewrite must keep survives:
// qualified names, xmlns attributes, white-space-only text, CDATA, comments
// and processing instructions. Nodes sit in document order in one array, so
// a node's descendants are the nodes from node + 1 up to end(node).
//
// Changes are recorded beside the parsed nodes and applied by serialise(), so
// reading stays as fast as it is for extraction and the read API above the
// edits always shows the part as parsed. Nodes a change creates get ids from
// nodeCount() upward; they are valid for the edit calls only.
//
// Nothing is fetched and nothing expands: a DOCTYPE declaring entities is
// refused (Office never writes one), and so are attribute values, comments
// and attribute lists beyond the caps below, each with its reason, so that
// time and memory follow the bytes of the part.
class OoxmlXmlTree
{
public:
    enum class NodeKind : quint8 { Element, Text, CData, Comment, ProcessingInstruction };

    // In characters (UTF-16 code units, or bytes of UTF-8). Word's largest
    // values (VML's o:gfxdata) stay far below; an element of Office has a
    // few dozen attributes, namespace declarations included.
    static constexpr qsizetype attributeValueCap = qsizetype(16) << 20;
    static constexpr qsizetype commentCap = qsizetype(1) << 20;
    static constexpr qint32 attributesPerElementCap = 256;

    struct Attribute
    {
        qint32 name;        // qualified-name id
        qint32 valueLength;
        qsizetype valueOffset;
    };

    static constexpr qint32 none = -1;

    OoxmlXmlTree();
    ~OoxmlXmlTree();
    OoxmlXmlTree(OoxmlXmlTree &&other) noexcept;
    OoxmlXmlTree &operator=(OoxmlXmlTree &&other) noexcept;

    // Parses `bytes`; on failure the tree is empty and `error` holds
    // "XML parse error at LINE:COLUMN: MESSAGE".
    static OoxmlXmlTree parse(const QByteArray &bytes, QString *error);
    // The same, always through QXmlStreamReader. parse() reads the common
    // form of a part (UTF-8; elements, attributes and text only) itself and
    // comes here for anything else, errors included; kept public so the two
    // readings can be compared.
    static OoxmlXmlTree parseWithReader(const QByteArray &bytes, QString *error);

    qint32 root() const { return m_root; } // the document element, or none
    qint32 nodeCount() const { return qint32(m_nodes.size()); }

    NodeKind kind(qint32 node) const { return m_nodes[size_t(node)].kind; }
    bool isElement(qint32 node) const { return kind(node) == NodeKind::Element; }
    qint32 parent(qint32 node) const { return m_nodes[size_t(node)].parent; }
    // Both follow from document order: a node's first descendant is its first
    // child, and the node after its descendants is its next sibling when it
    // shares the parent.
    qint32 firstChild(qint32 node) const
    {
        return m_nodes[size_t(node)].end > node + 1 ? node + 1 : none;
    }
    qint32 nextSibling(qint32 node) const
    {
        const Node &n = m_nodes[size_t(node)];
        return n.end < nodeCount() && m_nodes[size_t(n.end)].parent == n.parent ? n.end : none;
    }
    qint32 end(qint32 node) const { return m_nodes[size_t(node)].end; } // one past the last descendant

    // Element qualified name ("w:p") and local name ("p"); a PI's target.
    QStringView qualifiedName(qint32 node) const;
    QStringView localName(qint32 node) const;
    // Id of a local name for fast comparisons; none when no node has it.
    qint32 localNameId(QStringView localName) const;
    bool hasLocalName(qint32 node, qint32 localId) const
    {
        const Node &n = m_nodes[size_t(node)];
        return n.kind == NodeKind::Element && m_names[size_t(n.name)].localId == localId;
    }

    // Text, CDATA and comment content; a PI's data.
    QStringView text(qint32 node) const;
    // Concatenated text and CDATA of the node's descendants.
    QString textContent(qint32 node) const;
    void appendTextContent(qint32 node, QString *out) const;
    QStringView attribute(qint32 node, QStringView qualifiedName) const;
    QList<Attribute> attributes(qint32 node) const;
    QStringView attributeName(const Attribute &attribute) const;
    QStringView attributeValue(const Attribute &attribute) const;

    // --- Edits -------------------------------------------------------------

    // Replaces every child of `element` with one text node holding `text`
    // (characters XML 1.0 forbids are dropped).
    void setText(qint32 element, QStringView text);
    // Inserts a new element before the child at `position` of `parent`'s
    // current children (appended when position is out of range) and returns
    // its id. When the prefix of `qualifiedName` (or the default namespace for
    // an unprefixed name) is not bound to `namespaceUri` where it lands, the
    // new element declares it.
    qint32 insertElement(qint32 parent, qsizetype position, QStringView qualifiedName,
                         QStringView namespaceUri);
    // The same, just before `sibling` (just after it with `after`), found
    // without listing the parent's children: a paragraph added beside each
    // of a body's hundreds of thousands stays linear. None without a parent.
    qint32 insertElementBeside(qint32 sibling, bool after, QStringView qualifiedName, QStringView namespaceUri);
    // Removes `node` (original or new) and its descendants from its parent.
    void removeNode(qint32 node);
    void removeChildren(qint32 element);
    // Moves `node` with its descendants under `parent` at `position` (as for
    // insertElement), declaring its prefix there when it is bound otherwise.
    void moveNode(qint32 node, qint32 parent, qsizetype position);
    // Inserts a copy of element `source` (its attributes; with `deep`, its
    // children too, edits included) and returns the copy's id.
    qint32 copyElement(qint32 source, qint32 parent, qsizetype position, bool deep);
    // Sets (replacing in place, else appending) or removes an attribute by its
    // qualified name; values lose characters XML 1.0 forbids.
    void setAttribute(qint32 element, QStringView qualifiedName, QStringView value);
    void removeAttribute(qint32 element, QStringView qualifiedName);
    // Appends to `parent` the unprefixed rich-text run of a cell string, as
    // insertElement and setAttribute would build it: "r" holding, with
    // `withProperties`, "rPr" with "rFont" val=`font` and "charset" val="1",
    // then "t" with xml:space="preserve" and `text`. It is kept as one compact
    // record rather than six general nodes, since a workbook can take
    // hundreds of thousands of them; its id serves removeNode and the
    // AfterEdits queries, and it takes no other edits.
    qint32 appendCellRun(qint32 parent, const QString &text, QStringView font, bool withProperties,
                         QStringView namespaceUri);

    bool hasEdits() const
    {
        return !m_editedChildren.empty() || !m_editedAttributes.empty() || !m_settled.empty() || !m_beside.empty();
    }

    // Where the edits stand, for settle().
    struct EditMark
    {
        qint32 newNodes = 0;
        qint32 cellRuns = 0;
    };
    EditMark editMark() const { return {qint32(m_newNodes.size()), qint32(m_cellRuns.size())}; }
    // Writes original element `node` with the edits in it, and each new node
    // made since `mark` outside it (a paragraph added beside it), as serialise()
    // will write them, and keeps only those bytes: the records of the edits go.
    // A rewrite that gives every text hundreds of bytes of records settles
    // each unit once it is done with it. Neither `node`, its descendants nor
    // the new nodes may be edited or read after edits again; the ancestors
    // may. False, with nothing changed, when `node` cannot be settled (a cell
    // run made outside it, or the writer failed).
    bool settle(qint32 node, const EditMark &mark);
    // The qualified name of an element or the content of a text, new ones included.
    QString qualifiedNameAfterEdits(qint32 node) const;
    // Kind, local name, parent and attributes with the edits applied; new nodes included.
    NodeKind kindAfterEdits(qint32 node) const;
    QString localNameAfterEdits(qint32 node) const;
    qint32 parentAfterEdits(qint32 node) const;
    bool hasAttributeAfterEdits(qint32 element, QStringView qualifiedName) const;
    QString attributeAfterEdits(qint32 element, QStringView qualifiedName) const;
    // The children of `node` with the edits applied.
    std::vector<qint32> children(qint32 node) const;
    // The URI `prefix` (empty: the default namespace) is bound to at `node`,
    // edits included; empty when unbound.
    QString namespaceUri(qint32 node, QStringView prefix) const;

    // The part as UTF-8 without indentation: a declaration saying UTF-8 when
    // the part had one, every other node as read, the edits applied. On a
    // writer error returns an empty array and sets `error` to
    // "Could not write Office package part PART".
    QByteArray serialise(const QString &partName, QString *error) const;
    // The same into `device`: false, with `error` set, on a writer error.
    bool serialise(QIODevice &device, const QString &partName, QString *error) const;
    // Where settled edits go once they outgrow memory (a temporary file in
    // `folder`, on the output's file system; the system's temporary folder
    // when empty). Set before the first settle().
    void spoolEditsIn(const QString &folder) { m_spoolFolder = folder; }

    // `text` without the characters XML 1.0 forbids: C0 controls other than
    // tab, LF and CR, U+FFFE, U+FFFF and unpaired surrogates.
    static QString withoutForbiddenCharacters(QStringView text);
    // The same, sharing `text` when it has none of them.
    static QString withoutForbiddenCharacters(const QString &text);

private:
    using AttributeList = std::vector<std::pair<QString, QString>>;
    struct NewNode
    {
        NodeKind kind = NodeKind::Element;
        qint32 parent = none;
        QString nameOrText; // qualified name of an element or PI target, content of a text
        QString data;       // a PI's data
        std::vector<qint32> children;
        AttributeList attributes;
        QString namespaceUri; // of an element, as created
        qint32 fragment = none; // settled: written as this fragment
    };
    struct ViewHash
    {
        using is_transparent = void;
        size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
    };

    struct CellRun
    {
        qint32 parent = none;
        bool declaresNamespace = false;
        bool withProperties = false;
        QString text;
        QString font;
        QString namespaceUri;
    };
    // Cell runs take ids from here up, far above any parsed or new node.
    static constexpr qint32 cellRunBase = 0x40000000;

    bool isNew(qint32 node) const { return node >= nodeCount(); }
    bool isCellRun(qint32 node) const { return node >= cellRunBase; }
    const NewNode &newNode(qint32 node) const { return m_newNodes[size_t(node - nodeCount())]; }
    const CellRun &cellRun(qint32 node) const { return m_cellRuns[size_t(node - cellRunBase)]; }
    std::vector<qint32> &editableChildren(qint32 node);
    AttributeList &editableAttributes(qint32 element);
    AttributeList currentAttributes(qint32 element) const;
    qint32 addNewNode(NodeKind kind, qint32 parent, QString nameOrText);
    QString interned(QStringView text, qsizetype longest = 48);
    // The edited children or attributes of a node; a new node always has them.
    const std::vector<qint32> *editedChildrenOf(qint32 node) const;
    const AttributeList *editedAttributesOf(qint32 element) const;
    void place(qint32 node, qint32 parent, qsizetype position);
    // Whether `prefix` (empty: the default namespace) is bound to `uri` at `node`.
    bool isBound(qint32 node, QStringView prefix, QStringView uri) const;
    void declareWhereUnbound(qint32 element, QStringView qualifiedName, const QString &namespaceUri);
    // Appends `child` to `out` with the new nodes inserted beside it.
    void appendWithNeighbours(std::vector<qint32> &out, qint32 child) const;
    // Drops what is kept beside `anchor`, once a child list or a fragment holds it.
    void forgetNeighbours(qint32 anchor);

    // Bits of Node::edits: the node has an entry in m_editedAttributes or
    // m_editedChildren, so serialising looks there only for such nodes.
    static constexpr quint8 attributesEdited = 1;
    static constexpr quint8 childrenEdited = 2;
    static constexpr quint8 moved = 4;   // has an entry in m_movedParents
    static constexpr quint8 settled = 8; // written as a fragment (m_settled)
    static constexpr quint8 neighbours = 16; // has entries in m_beside

    // 24 bytes: a part of tiny paragraphs holds about one node per 8 bytes
    // of XML, so each field here costs three times the part's size in all.
    struct Node
    {
        NodeKind kind = NodeKind::Element;
        quint8 edits = 0;
        qint32 name = none;
        qint32 parent = none;
        qint32 end = 0;
        // An element's first attribute and their count; for the other kinds,
        // where its text starts in m_pool and its length. Parts are at most
        // 2 GiB (parse).
        quint32 start = 0;
        qint32 length = 0;

        qint32 attributeFirst() const { return qint32(start); }
        qint32 attributeCount() const { return kind == NodeKind::Element ? length : 0; }
    };
    struct Name
    {
        QString qualified;
        qsizetype localStart = 0;
        qint32 localId = 0;
    };
    class Builder;
    class QuickReader;
    struct Walk;
    struct Fragments;
    // Writes the nodes of `stack` (last first) and their descendants with the
    // edits; settled nodes as their fragments.
    void writeNodes(QXmlStreamWriter &writer, QIODevice &device, std::vector<qint32> &stack, Walk *walk) const;
    void writeFragment(QXmlStreamWriter &writer, QIODevice &device, qint32 fragment) const;
    qint32 settledFragment(qint32 node) const; // none: settled as parsed
    // Room for the nodes, attributes and text of `bytes` (upper bounds).
    void reserveFor(const QByteArray &bytes);

    std::vector<Node> m_nodes;
    std::vector<Attribute> m_attributes;
    std::vector<Name> m_names;
    std::vector<QString> m_localNames; // by local id
    QString m_pool;                    // text, comments, PI data, attribute values
    qint32 m_root = none;
    bool m_hasDeclaration = false;
    bool m_standalone = false;
    QString m_version;
    QString m_doctype; // as read; written after the declaration

    // Edits: new nodes, changed child lists and changed attribute lists.
    std::deque<NewNode> m_newNodes; // no copying and no doubled peak as it grows
    std::deque<CellRun> m_cellRuns;
    std::unordered_map<qint32, std::vector<qint32>> m_editedChildren;
    std::unordered_map<qint32, AttributeList> m_editedAttributes;
    std::unordered_map<qint32, qint32> m_movedParents; // original node -> new parent
    // New nodes inserted beside an original child of a parent whose child
    // list was never edited, by anchor and then in insertion order; `node`
    // is none once the parent's list is edited and holds it.
    struct Beside
    {
        qint32 anchor;
        qint32 node;
        bool after;
    };
    std::vector<Beside> m_beside;
    std::unordered_map<std::u16string, QString, ViewHash, std::equal_to<>> m_interned;
    // Settled edits: original nodes with their fragments (by node), and the
    // fragments' bytes. Held apart so a moved tree keeps its writer's buffer.
    std::vector<std::pair<qint32, qint32>> m_settled;
    std::unique_ptr<Fragments> m_fragments;
    QString m_spoolFolder;
};
