#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>

#include <memory>
#include <vector>

// A compact, read-only tree of one XML part, built with QXmlStreamReader
// without namespace processing. Everything a rewrite must keep survives:
// qualified names, xmlns attributes, white-space-only text, CDATA, comments
// and processing instructions. Nodes sit in document order in one array, so
// a node's descendants are the nodes from node + 1 up to end(node).
//
// Nothing is fetched: external entities are refused, and entity expansion is
// bounded by the reader (billion laughs fail with the reader's message).
class OoxmlXmlTree
{
public:
    enum class NodeKind : quint8 { Element, Text, CData, Comment, ProcessingInstruction };

    struct Attribute
    {
        qint32 name;        // qualified-name id
        qint32 valueLength;
        qsizetype valueOffset;
    };

    static constexpr qint32 none = -1;

    // Parses `bytes`; on failure the tree is empty and `error` holds
    // "XML parse error at LINE:COLUMN: MESSAGE".
    static OoxmlXmlTree parse(const QByteArray &bytes, QString *error);

    qint32 root() const { return m_root; } // the document element, or none
    qint32 nodeCount() const { return qint32(m_nodes.size()); }

    NodeKind kind(qint32 node) const { return m_nodes[size_t(node)].kind; }
    bool isElement(qint32 node) const { return kind(node) == NodeKind::Element; }
    qint32 parent(qint32 node) const { return m_nodes[size_t(node)].parent; }
    qint32 firstChild(qint32 node) const { return m_nodes[size_t(node)].firstChild; }
    qint32 nextSibling(qint32 node) const { return m_nodes[size_t(node)].nextSibling; }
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

private:
    struct Node
    {
        NodeKind kind = NodeKind::Element;
        qint32 name = none;
        qint32 parent = none;
        qint32 firstChild = none;
        qint32 nextSibling = none;
        qint32 end = 0;
        qint32 attributeFirst = 0;
        qint32 attributeCount = 0;
        qint32 textLength = 0;
        qsizetype textOffset = 0;
    };
    struct Name
    {
        QString qualified;
        qsizetype localStart = 0;
        qint32 localId = 0;
    };
    class Builder;

    std::vector<Node> m_nodes;
    std::vector<Attribute> m_attributes;
    std::vector<Name> m_names;
    std::vector<QString> m_localNames; // by local id
    QString m_pool;                    // text, comments, PI data, attribute values
    qint32 m_root = none;
};
