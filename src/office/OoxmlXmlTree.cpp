#include "office/OoxmlXmlTree.h"

#include <QXmlStreamReader>

#include <string_view>
#include <unordered_map>

namespace {

std::u16string_view view(QStringView text)
{
    return {reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size())};
}

struct ViewHash
{
    using is_transparent = void;
    size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
};

struct ViewEqual
{
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return a == b; }
};

using NameTable = std::unordered_map<std::u16string, qint32, ViewHash, ViewEqual>;

} // namespace

class OoxmlXmlTree::Builder
{
public:
    explicit Builder(OoxmlXmlTree &tree)
        : m_tree(tree)
    {
    }

    // Interning keeps one copy of each element and attribute name: a sheet
    // repeats the same few names hundreds of thousands of times.
    qint32 intern(QStringView qualified)
    {
        const auto found = m_qualified.find(view(qualified));
        if (found != m_qualified.end())
            return found->second;
        Name name;
        name.qualified = qualified.toString();
        const qsizetype colon = qualified.lastIndexOf(QLatin1Char(':'));
        name.localStart = colon + 1;
        const QStringView local = qualified.sliced(name.localStart);
        const auto localFound = m_local.find(view(local));
        if (localFound != m_local.end()) {
            name.localId = localFound->second;
        } else {
            name.localId = qint32(m_tree.m_localNames.size());
            m_tree.m_localNames.push_back(local.toString());
            m_local.emplace(std::u16string(view(local)), name.localId);
        }
        const qint32 id = qint32(m_tree.m_names.size());
        m_tree.m_names.push_back(std::move(name));
        m_qualified.emplace(std::u16string(view(qualified)), id);
        return id;
    }

    qint32 add(NodeKind kind, qint32 name, QStringView text)
    {
        const qint32 index = qint32(m_tree.m_nodes.size());
        Node node;
        node.kind = kind;
        node.name = name;
        node.parent = m_open.empty() ? none : m_open.back();
        node.end = index + 1;
        node.textOffset = m_tree.m_pool.size();
        node.textLength = qint32(text.size());
        m_tree.m_pool.append(text);
        qint32 &last = m_open.empty() ? m_topLast : m_lastChild.back();
        if (last != none)
            m_tree.m_nodes[size_t(last)].nextSibling = index;
        else if (node.parent != none)
            m_tree.m_nodes[size_t(node.parent)].firstChild = index;
        last = index;
        m_tree.m_nodes.push_back(node);
        return index;
    }

    void open(qint32 index)
    {
        if (m_open.empty() && m_tree.m_root == none)
            m_tree.m_root = index;
        m_open.push_back(index);
        m_lastChild.push_back(none);
    }

    void close()
    {
        m_tree.m_nodes[size_t(m_open.back())].end = qint32(m_tree.m_nodes.size());
        m_open.pop_back();
        m_lastChild.pop_back();
    }

private:
    OoxmlXmlTree &m_tree;
    NameTable m_qualified;
    NameTable m_local;
    std::vector<qint32> m_open;
    std::vector<qint32> m_lastChild;
    qint32 m_topLast = none;
};

OoxmlXmlTree OoxmlXmlTree::parse(const QByteArray &bytes, QString *error)
{
    OoxmlXmlTree tree;
    // Upper bounds rather than guesses: pages of a large reservation that are
    // never written cost no memory, while growing by copies touched twice the
    // pages and cost a third of the parse time on a 21 MiB sheet
    // (bench_office_package). A node or attribute takes at least 4 bytes of XML.
    tree.m_nodes.reserve(size_t(bytes.size() / 8));
    tree.m_attributes.reserve(size_t(bytes.size() / 8));
    tree.m_pool.reserve(bytes.size());
    Builder builder(tree);
    QXmlStreamReader reader(bytes);
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            const qint32 index = builder.add(NodeKind::Element, builder.intern(reader.qualifiedName()), {});
            const QXmlStreamAttributes attributes = reader.attributes();
            Node &node = tree.m_nodes[size_t(index)];
            node.attributeFirst = qint32(tree.m_attributes.size());
            node.attributeCount = qint32(attributes.size());
            for (const QXmlStreamAttribute &attribute : attributes) {
                const QStringView value = attribute.value();
                tree.m_attributes.push_back({builder.intern(attribute.qualifiedName()), qint32(value.size()),
                                             tree.m_pool.size()});
                tree.m_pool.append(value);
            }
            builder.open(index);
            break;
        }
        case QXmlStreamReader::EndElement:
            builder.close();
            break;
        case QXmlStreamReader::Characters:
            builder.add(reader.isCDATA() ? NodeKind::CData : NodeKind::Text, none, reader.text());
            break;
        case QXmlStreamReader::Comment:
            builder.add(NodeKind::Comment, none, reader.text());
            break;
        case QXmlStreamReader::ProcessingInstruction:
            builder.add(NodeKind::ProcessingInstruction, builder.intern(reader.processingInstructionTarget()),
                        reader.processingInstructionData());
            break;
        case QXmlStreamReader::DTD:
            // The reader drops references to external entities silently; a part
            // that declares one would lose text, so it is refused. Nothing is fetched.
            for (const QXmlStreamEntityDeclaration &entity : reader.entityDeclarations()) {
                if (!entity.systemId().isEmpty() || !entity.publicId().isEmpty()) {
                    reader.raiseError(
                        QStringLiteral("External entity '%1' is not allowed.").arg(entity.name()));
                    break;
                }
            }
            break;
        case QXmlStreamReader::EntityReference:
            // Declared but not expanded by the reader: an external entity. Never fetched.
            reader.raiseError(QStringLiteral("External entity reference '%1' is not allowed.").arg(reader.name()));
            break;
        default:
            break;
        }
    }
    if (!reader.hasError() && tree.m_root == none)
        reader.raiseError(QStringLiteral("The document has no root element."));
    if (reader.hasError()) {
        if (error)
            *error = QStringLiteral("XML parse error at %1:%2: %3")
                         .arg(reader.lineNumber())
                         .arg(reader.columnNumber())
                         .arg(reader.errorString());
        return OoxmlXmlTree();
    }
    return tree;
}

QStringView OoxmlXmlTree::qualifiedName(qint32 node) const
{
    const qint32 name = m_nodes[size_t(node)].name;
    return name == none ? QStringView() : QStringView(m_names[size_t(name)].qualified);
}

QStringView OoxmlXmlTree::localName(qint32 node) const
{
    const qint32 name = m_nodes[size_t(node)].name;
    if (name == none)
        return {};
    const Name &entry = m_names[size_t(name)];
    return QStringView(entry.qualified).sliced(entry.localStart);
}

qint32 OoxmlXmlTree::localNameId(QStringView localName) const
{
    for (size_t i = 0; i < m_localNames.size(); ++i) {
        if (m_localNames[i] == localName)
            return qint32(i);
    }
    return none;
}

QStringView OoxmlXmlTree::text(qint32 node) const
{
    const Node &n = m_nodes[size_t(node)];
    return QStringView(m_pool).sliced(n.textOffset, n.textLength);
}

QString OoxmlXmlTree::textContent(qint32 node) const
{
    QString out;
    appendTextContent(node, &out);
    return out;
}

void OoxmlXmlTree::appendTextContent(qint32 node, QString *out) const
{
    for (qint32 i = node, last = end(node); i < last; ++i) {
        const NodeKind k = kind(i);
        if (k == NodeKind::Text || k == NodeKind::CData)
            out->append(text(i));
    }
}

QStringView OoxmlXmlTree::attribute(qint32 node, QStringView qualifiedName) const
{
    const Node &n = m_nodes[size_t(node)];
    for (qint32 i = 0; i < n.attributeCount; ++i) {
        const Attribute &a = m_attributes[size_t(n.attributeFirst + i)];
        if (attributeName(a) == qualifiedName)
            return attributeValue(a);
    }
    return {};
}

QList<OoxmlXmlTree::Attribute> OoxmlXmlTree::attributes(qint32 node) const
{
    const Node &n = m_nodes[size_t(node)];
    return QList<Attribute>(m_attributes.begin() + n.attributeFirst,
                            m_attributes.begin() + n.attributeFirst + n.attributeCount);
}

QStringView OoxmlXmlTree::attributeName(const Attribute &attribute) const
{
    return m_names[size_t(attribute.name)].qualified;
}

QStringView OoxmlXmlTree::attributeValue(const Attribute &attribute) const
{
    return QStringView(m_pool).sliced(attribute.valueOffset, attribute.valueLength);
}
