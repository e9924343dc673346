/*
 * Parses an XML part into a flat array of nodes, records edits beside it by node id, and writes
 * the result back as XML. parse() tries a byte-level reader first and falls back to
 * QXmlStreamReader; both fill the tree through one builder, with texts and attribute values in a
 * shared character pool. Edits leave the parsed nodes in place, apart from flags that say which
 * side table to consult: new nodes, cell runs, child and attribute lists, neighbours, moved
 * parents. settle() writes finished edits to a spool and releases their records, and serialise()
 * merges parsed nodes, tables and spooled fragments in document order.
 */
#include "office/OoxmlXmlTree.h"

#include "office/OoxmlMemory_p.h"
#include "office/OoxmlSpool_p.h"

#include <QBuffer>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <unordered_map>


namespace {

using OoxmlMemory::adviseHugePages;

// The view borrows the characters, so it holds only as long as the text it was made from.
std::u16string_view view(QStringView text)
{
    return {reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size())};
}

// With is_transparent here and in ViewEqual, the name tables can be searched by a view. Otherwise
// each lookup of a name already known would have to build a std::u16string first.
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

// The bytes of settled edits, and the writer that appends them.
struct OoxmlXmlTree::Fragments
{
    // A byte range of the spool. Its index in `spans` is the fragment id that m_settled and
    // NewNode::fragment hold, so spans may be dropped from the end only, and only before an id has
    // been handed out.
    struct Span
    {
        qsizetype offset;
        qsizetype size;
    };

    explicit Fragments(const QString &folder)
        : spool(folder)
    {
        writer.setAutoFormatting(false);
    }

    // Declared before the writer, which takes its address: members are initialised in the order
    // they are declared.
    OoxmlSpool spool;
    QXmlStreamWriter writer{&spool};
    std::vector<Span> spans;
};

// What a settling walk counts: the new nodes and cell runs from the given
// ids up that it reached, and the original nodes it wrote that had edits.
struct OoxmlXmlTree::Walk
{
    qint64 touched = 0; // new nodes, cell runs and edited originals written
    qint32 newFrom = 0;
    // settle() compares this with the number of new nodes that exist from newFrom up. Only when
    // the two agree has each of them been written, so that their records can go.
    qint64 newReached = 0;
    qint32 runsFrom = 0;
    qint64 runsReached = 0;
    // Collected during the walk and acted on after it, because the edits must still be there if
    // writing fails.
    std::vector<qint32> editedOriginals;
};

// These members are defaulted here rather than in the class because destroying or moving the
// unique_ptr to Fragments needs the complete type, which exists from this point on.
OoxmlXmlTree::OoxmlXmlTree() = default;
OoxmlXmlTree::~OoxmlXmlTree() = default;
OoxmlXmlTree::OoxmlXmlTree(OoxmlXmlTree &&other) noexcept = default;
OoxmlXmlTree &OoxmlXmlTree::operator=(OoxmlXmlTree &&other) noexcept = default;

// Appends nodes in document order for both parse paths. The stack of open elements supplies the
// parent, and nodes are handed out as indices because the node array may still grow. A caller adds
// an element, fills in its attribute range, then calls open(), and later close() once for each
// open().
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
        // Without a colon lastIndexOf() gives -1, so the local name starts at 0. For "x:row" the
        // colon is at 1 and the local name starts at 2.
        const qsizetype colon = qualified.lastIndexOf(QLatin1Char(':'));
        name.localStart = colon + 1;
        const QStringView local = qualified.sliced(name.localStart);
        const auto localFound = m_local.find(view(local));
        // Names that differ only in prefix share a local id: "x:row" and "row" are two entries of
        // m_names but one of m_localNames.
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
        // A node ends right after itself until close() extends it, which is already right for
        // texts, comments and the other kinds without children.
        node.end = index + 1;
        if (kind != NodeKind::Element) {
            // For these kinds start and length give a range of the pool. For an element the same
            // two fields give a range of m_attributes, which the caller fills in.
            node.start = quint32(m_tree.m_pool.size());
            node.length = qint32(text.size());
            m_tree.m_pool.append(text);
        }
        m_tree.m_nodes.push_back(node);
        return index;
    }

    void open(qint32 index)
    {
        // Only the first element opened at the top level becomes the root; a comment before it is
        // added without open() and leaves m_root alone.
        if (m_open.empty() && m_tree.m_root == none)
            m_tree.m_root = index;
        m_open.push_back(index);
    }

    void close()
    {
        // The ids from an element up to its end are its whole subtree. With the root as 0, a child
        // as 1 and the child's text as 2, closing the child sets its end to 3, the id its next
        // sibling will get.
        m_tree.m_nodes[size_t(m_open.back())].end = qint32(m_tree.m_nodes.size());
        m_open.pop_back();
    }

private:
    OoxmlXmlTree &m_tree;
    NameTable m_qualified;
    NameTable m_local;
    std::vector<qint32> m_open;
};

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Narrower than XML allows: a name that starts with a non-ASCII letter or a colon is left to the
// stream reader.
bool isNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isNameChar(char c)
{
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':';
}

// The characters XML 1.0 allows, which leaves out the surrogates and U+FFFE and U+FFFF. It is
// applied to numeric references; characters written directly are checked as decode() goes.
bool isXmlChar(char32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
        || (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace

// Reads the form nearly every part takes (UTF-8; a declaration, then
// elements, attributes, text and the predefined and character references)
// straight from the bytes, about three times as fast as QXmlStreamReader on a
// large sheet (bench_office_package). It builds the nodes the reader would,
// and gives up on anything else, errors included, so the reader handles that
// and reports it in its own words.
class OoxmlXmlTree::QuickReader
{
public:
    QuickReader(const QByteArray &bytes, OoxmlXmlTree &tree, Builder &builder);
    bool read();

private:
    // An element whose end tag is still to come.
    struct Open
    {
        // Points into the input, so the name in an end tag can be compared byte for byte without a
        // copy. The input must outlive the reader.
        const char *name;
        qsizetype length;
    };
    // Where a step of read() leaves the document: more to read, read whole,
    // or in a form left to the reader.
    enum class Step { more, done, refused };

    bool prolog();
    Step text(const std::vector<Open> &open);
    Step endTag(std::vector<Open> &open);
    Step startTag(std::vector<Open> &open);
    bool attributes(qint32 element, qint32 first, bool *empty);
    Step afterRoot();
    bool startsWith(const char *text) const;
    void skipSpace();
    // An ASCII name with at most one colon, neither first nor last.
    qsizetype nameLength();
    qint32 intern(const char *name, qsizetype length);
    // Pseudo-attribute NAME="VALUE" of the declaration, after white space.
    bool pseudoAttribute(const char *name, QByteArray *value);
    // `= "value"` after a name: the value's start, with the reader on its
    // closing quote; null when there is none.
    const char *quotedValue();
    bool declaration();
    // Anything beyond the caps goes to the reader's path, which refuses it
    // with its reason.
    bool attribute(qint32 first, qint32 element);
    // UTF-8 (already checked) to UTF-16 with the references resolved; false
    // for what the reader would change or refuse: CR, white space the value
    // normalisation would turn into spaces, '<' in a value, "]]>", other
    // entities, and characters XML does not allow.
    bool decode(const char *p, const char *end, bool value);
    // The character of the reference at `p` ("&name;"); where it ends, or
    // null for one the reader would refuse or resolve otherwise.
    static const char *reference(const char *p, const char *end, char32_t *code);

    const char *m_p;
    const char *const m_end;
    OoxmlXmlTree &m_tree;
    Builder &m_builder;
    // A buffer reused for each name, as m_text is for each text or value. What decode() leaves in
    // m_text must be copied to the pool before the next call overwrites it.
    QString m_name;
    QString m_text;
    std::vector<qint32> m_lastElement; // by name id
};

inline OoxmlXmlTree::QuickReader::QuickReader(const QByteArray &bytes, OoxmlXmlTree &tree, Builder &builder)
    : m_p(bytes.constData())
    , m_end(bytes.constData() + bytes.size())
    , m_tree(tree)
    , m_builder(builder)
{
}

// Runs one step per text or tag until the root has closed. On false the tree may be partly filled,
// so the caller must throw it away, as parse() does, and not hand it to the stream reader.
inline bool OoxmlXmlTree::QuickReader::read()
{
    if (!prolog())
        return false;
    std::vector<Open> open;
    while (m_p < m_end) {
        // Whatever starts with '<' but is no end tag goes to startTag(). A comment, a CDATA
        // section or a processing instruction is refused there, since no name begins with '!' or
        // '?'.
        Step step;
        if (*m_p != '<')
            step = text(open);
        else if (m_p + 1 < m_end && m_p[1] == '/')
            step = endTag(open);
        else
            step = startTag(open);
        if (step != Step::more)
            return step == Step::done;
    }
    // The input ended while elements were still open; the stream reader then reports the error and
    // its position.
    return false;
}

// The declaration, if any, and the start of the root element.
inline bool OoxmlXmlTree::QuickReader::prolog()
{
    // Checking the whole input once lets decode() combine the bytes of a character without testing
    // how many follow or whether they are continuation bytes.
    if (!QByteArrayView(m_p, m_end - m_p).isValidUtf8())
        return false;
    if (startsWith("<?xml") && !declaration())
        return false;
    skipSpace();
    // A comment, a DOCTYPE, a processing instruction or a byte-order mark ahead of the root fails
    // this test and sends the part to the stream reader.
    return startsWith("<") && m_p + 1 < m_end && isNameStart(m_p[1]);
}

inline OoxmlXmlTree::QuickReader::Step OoxmlXmlTree::QuickReader::text(const std::vector<Open> &open)
{
    if (open.empty())
        return Step::refused;
    const char *const start = m_p;
    while (m_p < m_end && *m_p != '<')
        ++m_p;
    if (!decode(start, m_p, false))
        return Step::refused;
    m_builder.add(NodeKind::Text, none, m_text);
    return Step::more;
}

inline OoxmlXmlTree::QuickReader::Step OoxmlXmlTree::QuickReader::endTag(std::vector<Open> &open)
{
    // read() has already seen both characters of "</".
    m_p += 2;
    const char *const name = m_p;
    const qsizetype length = nameLength();
    // The lengths are compared first, so memcmp() runs over two names of equal length. An end tag
    // that does not match the innermost open element is an error for the stream reader to
    // describe.
    if (length == 0 || open.empty() || open.back().length != length
        || std::memcmp(open.back().name, name, size_t(length)) != 0)
        return Step::refused;
    skipSpace();
    if (m_p >= m_end || *m_p != '>')
        return Step::refused;
    ++m_p;
    m_builder.close();
    open.pop_back();
    return open.empty() ? afterRoot() : Step::more;
}

inline OoxmlXmlTree::QuickReader::Step OoxmlXmlTree::QuickReader::startTag(std::vector<Open> &open)
{
    ++m_p;
    const char *const name = m_p;
    const qsizetype length = nameLength();
    if (length == 0)
        return Step::refused;
    // The node goes in before its attributes are read because its index is what attribute() uses
    // to recognise a duplicate on the same element.
    const qint32 index = m_builder.add(NodeKind::Element, intern(name, length), {});
    const qint32 first = qint32(m_tree.m_attributes.size());
    bool empty = false;
    if (!attributes(index, first, &empty))
        return Step::refused;
    // Filled in once the tag is complete. The attributes of one element lie next to each other, so
    // the first index and the growth of the array describe them: from 40 to 43 entries gives start
    // 40 and length 3.
    Node &node = m_tree.m_nodes[size_t(index)];
    node.start = quint32(first);
    node.length = qint32(m_tree.m_attributes.size()) - first;
    m_builder.open(index);
    if (!empty) {
        open.push_back({name, length});
        return Step::more;
    }
    // An empty element is opened and closed as well, so that "<a/>" as the whole document still
    // becomes the root. Its end stays its own index plus 1.
    m_builder.close();
    return open.empty() ? afterRoot() : Step::more;
}

// The attributes of a start tag and its end, "/>" setting `empty`.
inline bool OoxmlXmlTree::QuickReader::attributes(qint32 element, qint32 first, bool *empty)
{
    while (true) {
        // Remembered before the space is skipped, because an attribute must be set off by white
        // space while '>' and "/>" need none: a="1"b="2" is refused at the second name.
        const bool spaced = m_p < m_end && isSpace(*m_p);
        skipSpace();
        if (m_p >= m_end)
            return false;
        if (*m_p == '>') {
            ++m_p;
            return true;
        }
        if (*m_p == '/') {
            if (m_p + 1 >= m_end || m_p[1] != '>')
                return false;
            m_p += 2;
            *empty = true;
            return true;
        }
        if (!spaced || !attribute(first, element))
            return false;
    }
}

// Once the root element closes, only white space may follow.
inline OoxmlXmlTree::QuickReader::Step OoxmlXmlTree::QuickReader::afterRoot()
{
    skipSpace();
    return m_p == m_end ? Step::done : Step::refused;
}

inline bool OoxmlXmlTree::QuickReader::startsWith(const char *text) const
{
    const size_t length = std::strlen(text);
    return size_t(m_end - m_p) >= length && std::memcmp(m_p, text, length) == 0;
}

inline void OoxmlXmlTree::QuickReader::skipSpace()
{
    while (m_p < m_end && isSpace(*m_p))
        ++m_p;
}

// Moves past the name and returns its length, or 0 for a name to leave to the stream reader. On 0
// the position may have moved already, which does not matter because the callers then give up on
// the part.
inline qsizetype OoxmlXmlTree::QuickReader::nameLength()
{
    const char *const start = m_p;
    if (m_p >= m_end || !isNameStart(*m_p))
        return 0;
    int colons = 0;
    // Adds 1 for each colon. "x:row" passes with one, while "a:b:c" has two and "a:" ends in one,
    // and both give 0 below.
    while (m_p < m_end && isNameChar(*m_p))
        colons += *m_p++ == ':';
    // A byte of 0x80 or more means that the name goes on with a non-ASCII character. Testing for
    // the end of the input first keeps that byte from being read past it; a name cannot be the
    // last thing in a document anyway.
    if (colons > 1 || m_p[-1] == ':' || m_p == m_end || (*m_p & 0x80))
        return 0;
    return m_p - start;
}

inline qint32 OoxmlXmlTree::QuickReader::intern(const char *name, qsizetype length)
{
    // nameLength() let only ASCII through, so each byte is one character.
    m_name.resize(length);
    QChar *out = m_name.data();
    for (qsizetype i = 0; i < length; ++i)
        out[i] = QLatin1Char(name[i]);
    return m_builder.intern(m_name);
}

inline bool OoxmlXmlTree::QuickReader::pseudoAttribute(const char *name, QByteArray *value)
{
    const char *const before = m_p;
    skipSpace();
    // When the name is not next, the position goes back to before the white space, so that the
    // following optional pseudo-attribute finds the space it requires.
    if (m_p == before || !startsWith(name)) {
        m_p = before;
        return false;
    }
    m_p += std::strlen(name);
    const char *const start = quotedValue();
    if (!start)
        return false;
    *value = QByteArray(start, m_p - start);
    ++m_p;
    return true;
}

inline const char *OoxmlXmlTree::QuickReader::quotedValue()
{
    skipSpace();
    if (m_p >= m_end || *m_p != '=')
        return nullptr;
    ++m_p;
    skipSpace();
    if (m_p >= m_end || (*m_p != '"' && *m_p != '\''))
        return nullptr;
    // Only the same kind of quote ends the value, so "it's" in double quotes is read whole.
    const char quote = *m_p++;
    const char *const start = m_p;
    while (m_p < m_end && *m_p != quote)
        ++m_p;
    return m_p < m_end ? start : nullptr;
}

inline bool OoxmlXmlTree::QuickReader::declaration()
{
    // Steps over "<?xml", which prolog() has matched. The three pseudo-attributes are then tried
    // in the one order XML permits.
    m_p += 5;
    QByteArray version, encoding, standalone;
    if (!pseudoAttribute("version", &version) || version != "1.0")
        return false;
    // Another declared encoding is left to the stream reader even though the bytes are valid
    // UTF-8, since they may stand for other characters in that encoding.
    if (pseudoAttribute("encoding", &encoding) && encoding.toLower() != "utf-8")
        return false;
    if (pseudoAttribute("standalone", &standalone) && standalone != "yes" && standalone != "no")
        return false;
    skipSpace();
    if (!startsWith("?>"))
        return false;
    m_p += 2;
    m_tree.m_hasDeclaration = true;
    m_tree.m_version = QStringLiteral("1.0");
    // An absent pseudo-attribute leaves the array empty, which reads as not standalone.
    m_tree.m_standalone = standalone == "yes";
    return true;
}

inline bool OoxmlXmlTree::QuickReader::attribute(qint32 first, qint32 element)
{
    const char *const name = m_p;
    const qsizetype length = nameLength();
    if (length == 0 || qint32(m_tree.m_attributes.size()) - first >= OoxmlXmlTree::attributesPerElementCap)
        return false;
    const qint32 id = intern(name, length);
    // Each name remembers the last element it was met on: a duplicate is
    // found in one step, however many attributes the element has.
    if (size_t(id) >= m_lastElement.size())
        m_lastElement.resize(size_t(id) + 1, none);
    // In <c r="1" r="2"> the second r finds this element's index already stored and the part is
    // refused. The next c has another index, so nothing needs clearing between elements.
    if (m_lastElement[size_t(id)] == element)
        return false;
    m_lastElement[size_t(id)] = element;
    const char *const start = quotedValue();
    // The length is tested before decoding, so an oversized value is not expanded into m_text
    // first.
    if (!start || m_p - start > OoxmlXmlTree::attributeValueCap || !decode(start, m_p, true))
        return false;
    ++m_p;
    // The value's offset is the size of the pool before the value is appended, so the entry has to
    // be pushed first.
    m_tree.m_attributes.push_back({id, qint32(m_text.size()), m_tree.m_pool.size()});
    m_tree.m_pool.append(m_text);
    return true;
}

// Leaves the decoded text in m_text. The range ends at '<', at a quote or at the end of the input,
// so it does not cut a multi-byte character in two.
inline bool OoxmlXmlTree::QuickReader::decode(const char *p, const char *end, bool value)
{
    const char *const start = p;
    // One UTF-16 unit per input byte is enough room for the unchecked writes below: two to three
    // bytes give one unit, four give two, and the shortest reference, such as "&lt;", takes four
    // bytes for one unit. The surplus is cut off at the end.
    m_text.resize(end - p);
    char16_t *out = reinterpret_cast<char16_t *>(m_text.data());
    char16_t *const begin = out;
    while (p < end) {
        const auto c = uchar(*p);
        // The common case, ASCII that stands for itself. Only '&', '<', '>', control characters
        // and multi-byte characters go on to the branches below.
        if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>') {
            *out++ = c;
            ++p;
            continue;
        }
        char32_t code = 0;
        if (c == '&') {
            p = reference(p, end, &code);
            if (!p)
                return false;
        } else if (c == '>') {
            // The sequence "]]>" is forbidden in text but allowed in a value. The distance test
            // keeps the look back inside this text, and since raw bytes are compared, a bracket
            // written as a reference does not count.
            if (!value && p - start >= 2 && p[-1] == ']' && p[-2] == ']')
                return false;
            code = '>';
            ++p;
        } else if (c == '<') {
            return false;
        } else if (c < 0x20) {
            // Tab and line feed stay as they are in text. In a value a reader would turn them into
            // spaces, and a carriage return is changed by line-end handling in both, so those go
            // to the stream reader.
            if (value || (c != '\t' && c != '\n'))
                return false;
            code = c;
            ++p;
        } else if (c < 0xE0) {
            // The bytes 0xC3 0xA9 give 3 << 6 | 0x29, which is 0xE9, "é". A stray continuation
            // byte cannot arrive here because the input was checked as UTF-8.
            code = char32_t(c & 0x1F) << 6 | char32_t(p[1] & 0x3F);
            p += 2;
        } else if (c < 0xF0) {
            code = char32_t(c & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | char32_t(p[2] & 0x3F);
            p += 3;
            // The check for valid UTF-8 already rules out encoded surrogates, but these two are
            // valid UTF-8 and still not allowed in XML.
            if (code == 0xFFFE || code == 0xFFFF)
                return false;
        } else {
            code = char32_t(c & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6
                | char32_t(p[3] & 0x3F);
            p += 4;
        }
        // Characters past U+FFFF take two units: U+1F600 becomes 0xD83D 0xDE00.
        if (code >= 0x10000) {
            *out++ = QChar::highSurrogate(code);
            *out++ = QChar::lowSurrogate(code);
        } else {
            *out++ = char16_t(code);
        }
    }
    m_text.resize(out - begin);
    return true;
}

inline const char *OoxmlXmlTree::QuickReader::reference(const char *p, const char *end, char32_t *code)
{
    char32_t found = 0;
    const char *const semicolon = static_cast<const char *>(std::memchr(p, ';', size_t(end - p)));
    if (!semicolon)
        return nullptr;
    // The name without '&' and ';'. For "&#65;" it is "#65".
    const std::string_view name(p + 1, size_t(semicolon - p - 1));
    if (name == "lt")
        found = '<';
    else if (name == "gt")
        found = '>';
    else if (name == "amp")
        found = '&';
    else if (name == "quot")
        found = '"';
    else if (name == "apos")
        found = '\'';
    else if (name.size() >= 2 && name.size() <= 8 && name[0] == '#') {
        // With at most 8 characters the number has up to 7 decimal or 6 hexadecimal digits, so
        // `found` cannot overflow. That still covers the highest character, "#x10FFFF"; longer
        // forms with leading zeros go to the stream reader.
        const bool hex = name[1] == 'x';
        // "&#x;" has no digits and would otherwise count as character 0.
        if (hex && name.size() == 2)
            return nullptr;
        for (size_t i = hex ? 2 : 1; i < name.size(); ++i) {
            // Setting bit 0x20 turns 'A' to 'F' into lower case, so both cases share one branch:
            // "#x4A" gives 4 * 16 + 10 = 74, "J".
            const char d = name[i];
            if (d >= '0' && d <= '9')
                found = found * (hex ? 16 : 10) + char32_t(d - '0');
            else if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f')
                found = found * 16 + char32_t((d | 0x20) - 'a' + 10);
            else
                return nullptr;
        }
        // References to tab, line feed and carriage return are valid XML but are left to the
        // stream reader along with the control characters that are not.
        if (found < 0x20 || !isXmlChar(found))
            return nullptr;
    } else {
        return nullptr;
    }
    *code = found;
    return semicolon + 1;
}

namespace {

// Texts are found by 32-bit offsets into the pool, which holds at most one
// character per byte read.
constexpr qsizetype largestPart = 0x7fffffff;

// Works on bytes and on UTF-16 units alike, since the patterns are plain ASCII. Too little input
// left is simply no match.
template <typename C>
bool startsAt(const C *p, const C *end, const char *text)
{
    for (; *text; ++text, ++p) {
        if (p >= end || *p != C(uchar(*text)))
            return false;
    }
    return true;
}

// The first `text` at or after `p`; `end` when there is none.
template <typename C>
const C *findFrom(const C *p, const C *end, const char *text)
{
    // Comparing the first character here spares a call to startsAt() at each position.
    const C first = C(uchar(*text));
    for (; p < end; ++p) {
        if (*p == first && startsAt(p, end, text))
            return p;
    }
    return end;
}

// One linear pass over a part for what the stream reader would spend
// unbounded memory or time on: an entity declaration, an attribute value or a
// comment beyond its cap, an element with more attributes than its cap (the
// reader checks duplicates pairwise). Empty when none is found.
template <typename C>
QString outOfBounds(const C *p, const C *const end)
{
    using Caps = OoxmlXmlTree;
    while (p < end) {
        while (p < end && *p != C('<'))
            ++p;
        if (p >= end)
            break;
        // Comments and CDATA sections also begin with "<!", so they must be tested before the
        // DOCTYPE branch. Both are skipped whole, because a '<' or a quote inside them opens no
        // tag and no value.
        if (startsAt(p, end, "<!--")) {
            const C *const close = findFrom(p + 4, end, "-->");
            if (close - p - 4 > Caps::commentCap)
                return QStringLiteral("XML part refused: a comment is longer than %L1 characters.").arg(Caps::commentCap);
            p = close + 3;
        } else if (startsAt(p, end, "<![CDATA[")) {
            p = findFrom(p + 9, end, "]]>") + 3;
        } else if (startsAt(p, end, "<!")) {
            // A DOCTYPE with its internal subset: Office never writes entity
            // declarations, and their expansion is unbounded in cost.
            bool subset = false;
            // A '>' ends the DOCTYPE only outside the brackets; inside them it closes one
            // declaration, and the scan for "<!ENTITY" goes on.
            for (++p; p < end; ++p) {
                if (*p == C('['))
                    subset = true;
                else if (subset && *p == C(']'))
                    subset = false;
                else if (subset && startsAt(p, end, "<!ENTITY"))
                    return QStringLiteral("XML part refused: it declares entities in a DOCTYPE, which Office never writes.");
                else if (!subset && *p == C('>'))
                    break;
            }
        } else if (startsAt(p, end, "<?")) {
            p = findFrom(p + 2, end, "?>") + 2;
        } else {
            qint64 attributes = 0;
            // Counts quoted values, one for each attribute, instead of parsing names. A '>' within
            // quotes is skipped with its value, so <a b="x>y" c='1'> counts two. End tags come
            // this way too and count none.
            for (++p; p < end && *p != C('>'); ++p) {
                if (*p != C('"') && *p != C('\''))
                    continue;
                const C quote = *p;
                const C *const start = ++p;
                while (p < end && *p != quote)
                    ++p;
                if (p - start > Caps::attributeValueCap)
                    return QStringLiteral("XML part refused: an attribute value is longer than %L1 characters.")
                        .arg(Caps::attributeValueCap);
                if (++attributes > Caps::attributesPerElementCap)
                    return QStringLiteral("XML part refused: an element has more than %L1 attributes.")
                        .arg(Caps::attributesPerElementCap);
                if (p >= end)
                    break;
            }
        }
    }
    return {};
}

QString outOfBounds(const QByteArray &bytes)
{
    const auto *const data = reinterpret_cast<const uchar *>(bytes.constData());
    const qsizetype size = bytes.size();
    // A part in UTF-16 (a byte-order mark, or "<" as two bytes) is scanned as such.
    const bool littleEndian = size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == '<' && data[1] == 0));
    const bool bigEndian = size >= 2 && ((data[0] == 0xFE && data[1] == 0xFF) || (data[0] == 0 && data[1] == '<'));
    if (littleEndian || bigEndian) {
        // Pairs of bytes become units so that the patterns match: 3C 00 in little-endian order
        // gives 0x003C, '<'. An odd last byte is left out.
        std::vector<char16_t> units(size_t(size / 2));
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = littleEndian ? char16_t(data[2 * i] | data[2 * i + 1] << 8)
                                    : char16_t(data[2 * i] << 8 | data[2 * i + 1]);
        return outOfBounds(units.data(), units.data() + units.size());
    }
    return outOfBounds(data, data + size);
}

QString tooLargeMessage()
{
    return QStringLiteral("XML parse error at 1:1: the part is larger than 2 GiB");
}

} // namespace

// Takes the quick path and, when that gives up, starts over from the first byte with the stream
// reader. A refusal by the quick path is no error in itself; whether the part is accepted, and
// with what message, is then up to parseWithReader().
OoxmlXmlTree OoxmlXmlTree::parse(const QByteArray &bytes, QString *error)
{
    if (bytes.size() > largestPart) {
        *error = tooLargeMessage();
        return {};
    }
    {
        // This block ends the quick tree's life before the second parse, so a refused part does
        // not hold two sets of reserved arrays at once. It also makes sure that no half-built
        // nodes or names carry over.
        OoxmlXmlTree tree;
        tree.reserveFor(bytes);
        Builder builder(tree);
        if (QuickReader(bytes, tree, builder).read() && tree.m_root != none)
            return tree;
    }
    return parseWithReader(bytes, error);
}

void OoxmlXmlTree::reserveFor(const QByteArray &bytes)
{
    OoxmlXmlTree &tree = *this;
    // Upper bounds rather than guesses: pages of a large reservation that are
    // never written cost no memory, while growing by copies touched twice the
    // pages and cost a third of the parse time on a 21 MiB sheet
    // (bench_office_package). A node or attribute takes at least 4 bytes of XML.
    tree.m_nodes.reserve(size_t(bytes.size() / 8));
    tree.m_attributes.reserve(size_t(bytes.size() / 8));
    // A byte of input yields at most one character, so the pool does not grow by copying while
    // parsing.
    tree.m_pool.reserve(bytes.size());
    // The capacity is passed rather than the size because the arrays are still empty at this
    // point.
    adviseHugePages(tree.m_nodes.data(), tree.m_nodes.capacity() * sizeof(Node));
    adviseHugePages(tree.m_attributes.data(), tree.m_attributes.capacity() * sizeof(Attribute));
    adviseHugePages(tree.m_pool.constData(), size_t(tree.m_pool.capacity()) * sizeof(QChar));
}

OoxmlXmlTree OoxmlXmlTree::parseWithReader(const QByteArray &bytes, QString *error)
{
    if (bytes.size() > largestPart) {
        *error = tooLargeMessage();
        return {};
    }
    // Runs before the stream reader is created, since the reader would already have spent the time
    // and memory that the caps are there to limit.
    const QString refused = outOfBounds(bytes);
    if (!refused.isEmpty()) {
        *error = refused;
        return {};
    }
    OoxmlXmlTree tree;
    tree.reserveFor(bytes);
    Builder builder(tree);
    QXmlStreamReader reader(bytes);
    // With namespace processing off, xmlns declarations arrive as ordinary attributes. isBound()
    // and namespaceUri() search for them there, and writing gives them back with the prefixes
    // unchanged.
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartDocument:
            tree.m_hasDeclaration = !reader.documentVersion().isEmpty();
            tree.m_version = reader.documentVersion().toString();
            tree.m_standalone = reader.isStandaloneDocument();
            break;
        case QXmlStreamReader::StartElement: {
            const qint32 index = builder.add(NodeKind::Element, builder.intern(reader.qualifiedName()), {});
            const QXmlStreamAttributes attributes = reader.attributes();
            // The reference stays valid through the loop below, which adds names, attributes and
            // characters but no nodes.
            Node &node = tree.m_nodes[size_t(index)];
            node.start = quint32(tree.m_attributes.size());
            node.length = qint32(attributes.size());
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
            // CDATA keeps a kind of its own so that it is written back as CDATA and not as escaped
            // text.
            builder.add(reader.isCDATA() ? NodeKind::CData : NodeKind::Text, none, reader.text());
            break;
        case QXmlStreamReader::Comment:
            builder.add(NodeKind::Comment, none, reader.text());
            break;
        case QXmlStreamReader::ProcessingInstruction:
            // The target is stored as the node's name and the data as its text, so qualifiedName()
            // and text() give the two halves.
            builder.add(NodeKind::ProcessingInstruction, builder.intern(reader.processingInstructionTarget()),
                        reader.processingInstructionData());
            break;
        case QXmlStreamReader::DTD:
            // Kept as raw text, outside the nodes; serialise() writes it back after the
            // declaration.
            tree.m_doctype = reader.text().toString();
            // The reader drops references to external entities silently; a part
            // that declares one would lose text, so it is refused. Nothing is fetched.
            for (const QXmlStreamEntityDeclaration &entity : reader.entityDeclarations()) {
                // An external entity is recognised by its system or public id. raiseError() also
                // makes atEnd() true, which ends the parse loop.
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
    // Any error, from the reader or raised above, yields an empty tree, which serialise() refuses
    // to write because it has no root. Nodes read before the error are dropped.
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

// Searches the distinct local names of the part, so the cost does not grow with the number of
// nodes. Names that occur only on new nodes are not in this table and give `none`, as unknown ones
// do.
qint32 OoxmlXmlTree::localNameId(QStringView localName) const
{
    for (size_t i = 0; i < m_localNames.size(); ++i) {
        if (m_localNames[i] == localName)
            return qint32(i);
    }
    return none;
}

// For a processing instruction this is its data. The view points into the pool, so it must not
// outlive the tree.
QStringView OoxmlXmlTree::text(qint32 node) const
{
    const Node &n = m_nodes[size_t(node)];
    if (n.kind == NodeKind::Element)
        return {};
    return QStringView(m_pool).sliced(n.start, n.length);
}

QString OoxmlXmlTree::textContent(qint32 node) const
{
    QString out;
    appendTextContent(node, &out);
    return out;
}

void OoxmlXmlTree::appendTextContent(qint32 node, QString *out) const
{
    // A subtree is one run of ids, so a plain loop reaches all descendants in document order
    // without recursion. It reads the tree as parsed: edited texts are not seen here. Comments and
    // processing instructions are left out.
    for (qint32 i = node, last = end(node); i < last; ++i) {
        const NodeKind k = kind(i);
        if (k == NodeKind::Text || k == NodeKind::CData)
            out->append(text(i));
    }
}

QStringView OoxmlXmlTree::attribute(qint32 node, QStringView qualifiedName) const
{
    const Node &n = m_nodes[size_t(node)];
    // An absent attribute gives a null view, which is what hasAttributeAfterEdits() tests for.
    for (qint32 i = 0; i < n.attributeCount(); ++i) {
        const Attribute &a = m_attributes[size_t(n.attributeFirst() + i)];
        if (attributeName(a) == qualifiedName)
            return attributeValue(a);
    }
    return {};
}

QList<OoxmlXmlTree::Attribute> OoxmlXmlTree::attributes(qint32 node) const
{
    const Node &n = m_nodes[size_t(node)];
    return QList<Attribute>(m_attributes.begin() + n.attributeFirst(),
                            m_attributes.begin() + n.attributeFirst() + n.attributeCount());
}

QStringView OoxmlXmlTree::attributeName(const Attribute &attribute) const
{
    return m_names[size_t(attribute.name)].qualified;
}

QStringView OoxmlXmlTree::attributeValue(const Attribute &attribute) const
{
    return QStringView(m_pool).sliced(attribute.valueOffset, attribute.valueLength);
}

// --- Edits -------------------------------------------------------------------

QString OoxmlXmlTree::withoutForbiddenCharacters(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            continue;
        if (c == 0xFFFE || c == 0xFFFF)
            continue;
        // A pair is copied whole and a half on its own is dropped: 0xD83D followed by "a" leaves
        // just "a", because the next round looks at "a" afresh.
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
                out.append(text[i]);
                out.append(text[++i]);
            }
            continue;
        }
        if (QChar::isLowSurrogate(c))
            continue;
        out.append(text[i]);
    }
    return out;
}

namespace {

bool isForbidden(char16_t c)
{
    return (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF
        || QChar::isSurrogate(c);
}

} // namespace

// Text with nothing to drop comes back as the same implicitly shared string, so the usual call
// copies no characters.
QString OoxmlXmlTree::withoutForbiddenCharacters(const QString &text)
{
    // Surrogates send the text the slow way, which keeps the valid pairs.
    for (const QChar c : text) {
        if (isForbidden(c.unicode()))
            return withoutForbiddenCharacters(QStringView(text));
    }
    return text;
}

// Only records the node and its parent; the caller has to put the id into a child list or into
// m_beside, or it is not written. New ids follow the parsed ones: in a tree of 100 parsed nodes
// the first new node is 100, at index 0 of m_newNodes. Element names repeat and are shared, while
// texts are moved in.
qint32 OoxmlXmlTree::addNewNode(NodeKind kind, qint32 parent, QString nameOrText)
{
    NewNode node;
    node.kind = kind;
    node.parent = parent;
    node.nameOrText = kind == NodeKind::Element ? interned(nameOrText) : std::move(nameOrText);
    m_newNodes.push_back(std::move(node));
    return nodeCount() + qint32(m_newNodes.size()) - 1;
}

// A rewrite adds the same few names and values to every cell or run: shared
// copies spare an allocation each (bench_office_rewrite).
QString OoxmlXmlTree::interned(QStringView text, qsizetype longest)
{
    // Longer strings are copied without being remembered, so the table does not fill with values
    // that hardly recur.
    if (text.size() > longest)
        return text.toString();
    const std::u16string_view key(reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size()));
    const auto found = m_interned.find(key);
    if (found != m_interned.end())
        return found->second;
    QString copy = text.toString();
    m_interned.emplace(std::u16string(key), copy);
    return copy;
}

// Null means that the children are as parsed, possibly with neighbours beside them, and an empty
// list means that there are none. Callers must keep the two apart. The flag on the node spares a
// hash lookup for the nodes that were not edited.
const std::vector<qint32> *OoxmlXmlTree::editedChildrenOf(qint32 node) const
{
    static const std::vector<qint32> noChildren;
    if (isCellRun(node))
        return &noChildren;
    if (isNew(node))
        return &newNode(node).children;
    if (!(m_nodes[size_t(node)].edits & childrenEdited))
        return nullptr;
    const auto edited = m_editedChildren.find(node);
    return edited == m_editedChildren.end() ? nullptr : &edited->second;
}

// The same contract as editedChildrenOf(): null for attributes as parsed. A cell run reports none,
// although writing it produces some, because its record is expanded only by writeNodes().
const OoxmlXmlTree::AttributeList *OoxmlXmlTree::editedAttributesOf(qint32 element) const
{
    static const AttributeList noAttributes;
    if (isCellRun(element))
        return &noAttributes;
    if (isNew(element))
        return &newNode(element).attributes;
    if (!(m_nodes[size_t(element)].edits & attributesEdited))
        return nullptr;
    const auto edited = m_editedAttributes.find(element);
    return edited == m_editedAttributes.end() ? nullptr : &edited->second;
}

// New nodes and cell runs carry their current parent. A parsed node keeps the parent it was read
// with, and a move is recorded beside it, so parent() alone gives the old place.
qint32 OoxmlXmlTree::parentAfterEdits(qint32 node) const
{
    if (isCellRun(node))
        return cellRun(node).parent;
    if (isNew(node))
        return newNode(node).parent;
    const auto moved = m_movedParents.find(node);
    return moved != m_movedParents.end() ? moved->second : parent(node);
}

QString OoxmlXmlTree::qualifiedNameAfterEdits(qint32 node) const
{
    if (isCellRun(node))
        return QStringLiteral("r");
    return isNew(node) ? newNode(node).nameOrText : qualifiedName(node).toString();
}

OoxmlXmlTree::NodeKind OoxmlXmlTree::kindAfterEdits(qint32 node) const
{
    if (isCellRun(node))
        return NodeKind::Element;
    return isNew(node) ? newNode(node).kind : kind(node);
}

QString OoxmlXmlTree::localNameAfterEdits(qint32 node) const
{
    if (isCellRun(node))
        return QStringLiteral("r");
    if (!isNew(node))
        return localName(node).toString();
    // Without a colon the search gives -1, and slicing from 0 returns the whole name.
    const QString &name = newNode(node).nameOrText;
    return name.sliced(name.lastIndexOf(QLatin1Char(':')) + 1);
}

bool OoxmlXmlTree::hasAttributeAfterEdits(qint32 element, QStringView qualifiedName) const
{
    const AttributeList *edited = editedAttributesOf(element);
    if (!edited)
        return !attribute(element, qualifiedName).isNull();
    return std::any_of(edited->begin(), edited->end(),
                       [&](const auto &entry) { return entry.first == qualifiedName; });
}

QString OoxmlXmlTree::attributeAfterEdits(qint32 element, QStringView qualifiedName) const
{
    const AttributeList *edited = editedAttributesOf(element);
    if (!edited)
        return attribute(element, qualifiedName).toString();
    for (const auto &[name, value] : *edited) {
        if (name == qualifiedName)
            return value;
    }
    return {};
}

void OoxmlXmlTree::place(qint32 node, qint32 parent, qsizetype position)
{
    std::vector<qint32> &list = editableChildren(parent);
    // A negative or too large position means the end, so -1 appends.
    if (position < 0 || position > qsizetype(list.size()))
        position = qsizetype(list.size());
    list.insert(list.begin() + position, node);
}

// Adds an xmlns attribute only if the element's prefix does not already stand for this namespace
// at its place. The element must have its parent recorded first, since the search runs upwards,
// and an element that copies attributes must have them by now, or a declaration among them would
// be missed.
void OoxmlXmlTree::declareWhereUnbound(qint32 element, QStringView qualifiedName, const QString &namespaceUri)
{
    const qsizetype colon = qualifiedName.indexOf(QLatin1Char(':'));
    const QStringView prefix = colon < 0 ? QStringView() : qualifiedName.first(colon);
    if (isNew(element))
        m_newNodes[size_t(element - nodeCount())].namespaceUri = namespaceUri;
    // Under a new element of the same prefix and namespace the binding is
    // known: no walk up to the root for every part of a new run.
    const qint32 parent = parentAfterEdits(element);
    if (parent != none && isNew(parent) && newNode(parent).namespaceUri == namespaceUri) {
        const QString &parentName = newNode(parent).nameOrText;
        const qsizetype parentColon = parentName.indexOf(QLatin1Char(':'));
        if ((parentColon < 0 ? QStringView() : QStringView(parentName).first(parentColon)) == prefix)
            return;
    }
    if (isBound(element, prefix, namespaceUri))
        return;
    const QString declaration
        = prefix.isEmpty() ? QStringLiteral("xmlns") : QStringLiteral("xmlns:") + prefix.toString();
    setAttribute(element, declaration, namespaceUri);
}

namespace {

// Compares entries with bare anchor ids in either order, so the binary searches over m_beside need
// no dummy entry.
struct BesideOrder
{
    template<typename A, typename B>
    bool operator()(const A &a, const B &b) const
    {
        return anchorOf(a) < anchorOf(b);
    }
    template<typename T>
    static qint32 anchorOf(const T &entry)
    {
        if constexpr (std::is_integral_v<T>)
            return entry;
        else
            return entry.anchor;
    }
};

} // namespace

// The child must be a parsed node. With B1 then B2 inserted before A, and C1 then C2 after it, the
// result is B1, B2, A, C2, C1.
void OoxmlXmlTree::appendWithNeighbours(std::vector<qint32> &out, qint32 child) const
{
    if (!(m_nodes[size_t(child)].edits & neighbours)) {
        out.push_back(child);
        return;
    }
    // As insertions at the anchor's position would leave them: those before
    // it in insertion order, those after it latest first.
    const auto [first, last] = std::equal_range(m_beside.begin(), m_beside.end(), child, BesideOrder());
    for (auto it = first; it != last; ++it) {
        // An entry whose node is `none` was given up by forgetNeighbours() and is only still there
        // to avoid shifting the rest.
        if (!it->after && it->node != none)
            out.push_back(it->node);
    }
    out.push_back(child);
    for (auto it = last; it != first; --it) {
        if (std::prev(it)->after && std::prev(it)->node != none)
            out.push_back(std::prev(it)->node);
    }
}

// Returns a copy, so a caller may change child lists while it goes through the result, as
// copyElement() does.
std::vector<qint32> OoxmlXmlTree::children(qint32 node) const
{
    if (const std::vector<qint32> *edited = editedChildrenOf(node))
        return *edited;
    std::vector<qint32> out;
    for (qint32 child = firstChild(node); child != none; child = nextSibling(child))
        appendWithNeighbours(out, child);
    return out;
}

// The first edit of a parsed element's children turns them into a list of ids, and from then on
// that list alone decides what is a child and in which order. Reading the children afterwards no
// longer follows the parsed siblings.
std::vector<qint32> &OoxmlXmlTree::editableChildren(qint32 node)
{
    if (isNew(node))
        return m_newNodes[size_t(node - nodeCount())].children;
    const auto edited = m_editedChildren.find(node);
    if (edited != m_editedChildren.end())
        return edited->second;
    // The flag is set while the table has no entry yet. children() below therefore finds nothing
    // in editedChildrenOf() and falls back to the parsed siblings with their neighbours, which is
    // the list wanted here.
    m_nodes[size_t(node)].edits |= childrenEdited;
    std::vector<qint32> &list = m_editedChildren.emplace(node, children(node)).first->second;
    // The list now holds the neighbours: they are no longer kept beside.
    for (qint32 child = firstChild(node); child != none; child = nextSibling(child))
        forgetNeighbours(child);
    return list;
}

void OoxmlXmlTree::forgetNeighbours(qint32 anchor)
{
    Node &n = m_nodes[size_t(anchor)];
    if (!(n.edits & neighbours))
        return;
    n.edits &= quint8(~neighbours);
    const auto [first, last] = std::equal_range(m_beside.begin(), m_beside.end(), anchor, BesideOrder());
    if (last == m_beside.end()) {
        m_beside.erase(first, last); // anchors come in document order: the usual case
    } else {
        // Elsewhere in the table the entries are emptied but keep their anchor, so the order that
        // the binary searches depend on is undisturbed and nothing has to move.
        for (auto it = first; it != last; ++it)
            it->node = none;
    }
}

OoxmlXmlTree::AttributeList &OoxmlXmlTree::editableAttributes(qint32 element)
{
    if (isNew(element))
        return m_newNodes[size_t(element - nodeCount())].attributes;
    const auto edited = m_editedAttributes.find(element);
    if (edited != m_editedAttributes.end())
        return edited->second;
    // As in editableChildren(), the flag comes before the entry, and currentAttributes() then
    // reads the parsed attributes.
    m_nodes[size_t(element)].edits |= attributesEdited;
    return m_editedAttributes.emplace(element, currentAttributes(element)).first->second;
}

OoxmlXmlTree::AttributeList OoxmlXmlTree::currentAttributes(qint32 element) const
{
    if (const AttributeList *edited = editedAttributesOf(element))
        return *edited;
    AttributeList list;
    {
        const Node &n = m_nodes[size_t(element)];
        for (qint32 i = 0; i < n.attributeCount(); ++i) {
            const Attribute &a = m_attributes[size_t(n.attributeFirst() + i)];
            list.emplace_back(attributeName(a).toString(), attributeValue(a).toString());
        }
    }
    return list;
}

void OoxmlXmlTree::setText(qint32 element, QStringView text)
{
    // One new text node replaces all former children. Their records stay, but nothing in this
    // element's list refers to them any more.
    const qint32 node = addNewNode(NodeKind::Text, element, withoutForbiddenCharacters(text));
    editableChildren(element) = {node};
}

qint32 OoxmlXmlTree::insertElement(qint32 parent, qsizetype position, QStringView qualifiedName,
                                   QStringView namespaceUri)
{
    const qint32 node = addNewNode(NodeKind::Element, parent, qualifiedName.toString());
    place(node, parent, position);
    // The few namespace URIs are shared, not copied into every new element.
    declareWhereUnbound(node, qualifiedName, interned(namespaceUri, 1024));
    return node;
}

// Inserting next to a parsed node whose parent has no edited list is recorded in m_beside, so the
// parent's children are not copied into a list for one insertion. Otherwise the element goes into
// the existing list. Gives `none` for a node without a parent, since nothing may be added at the
// top level.
qint32 OoxmlXmlTree::insertElementBeside(qint32 sibling, bool after, QStringView qualifiedName,
                                         QStringView namespaceUri)
{
    const qint32 parent = parentAfterEdits(sibling);
    if (parent == none)
        return none;
    if (isNew(sibling) || isCellRun(sibling) || editedChildrenOf(parent)) {
        const std::vector<qint32> &list = editableChildren(parent);
        const auto found = std::find(list.begin(), list.end(), sibling);
        const qsizetype at = found == list.end() ? -1 : qsizetype(found - list.begin());
        // For a sibling at index 2, before means position 2 and after means 3.
        return insertElement(parent, at + (after ? 1 : 0), qualifiedName, namespaceUri);
    }
    const qint32 node = addNewNode(NodeKind::Element, parent, qualifiedName.toString());
    const Beside entry{sibling, node, after};
    // The table is sorted by anchor, and entries of one anchor stay in the order of insertion,
    // which appendWithNeighbours() relies on. Edits made in document order just append.
    if (m_beside.empty() || m_beside.back().anchor <= sibling)
        m_beside.push_back(entry);
    else
        m_beside.insert(std::upper_bound(m_beside.begin(), m_beside.end(), sibling, BesideOrder()), entry);
    m_nodes[size_t(sibling)].edits |= neighbours;
    declareWhereUnbound(node, qualifiedName, interned(namespaceUri, 1024));
    return node;
}

void OoxmlXmlTree::moveNode(qint32 node, qint32 parent, qsizetype position)
{
    const bool element = isNew(node) ? newNode(node).kind == NodeKind::Element : isElement(node);
    QString name;
    QString uri;
    if (element) {
        // The namespace is looked up while the node is still at its old place, because the
        // declaration may sit on an ancestor that the new place does not have.
        name = qualifiedNameAfterEdits(node);
        const qsizetype colon = name.indexOf(QLatin1Char(':'));
        uri = namespaceUri(node, colon < 0 ? QStringView() : QStringView(name).first(colon));
    }
    // Has to come before the new parent is recorded: removeNode() finds the list to take the node
    // from through the current parent.
    removeNode(node);
    if (isNew(node))
        m_newNodes[size_t(node - nodeCount())].parent = parent;
    else {
        m_movedParents[node] = parent;
        m_nodes[size_t(node)].edits |= moved;
    }
    // The position counts without the node itself. Moving a to position 2 within a, b, c first
    // leaves b, c and then gives b, c, a.
    place(node, parent, position);
    if (element)
        declareWhereUnbound(node, name, uri);
}

// Copies an element as it stands after edits, with its attributes and, when `deep`, its
// descendants. The result consists of new nodes only, so changing the copy leaves the source
// alone.
qint32 OoxmlXmlTree::copyElement(qint32 source, qint32 parent, qsizetype position, bool deep)
{
    const QString name = qualifiedNameAfterEdits(source);
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    const QString uri = namespaceUri(source, colon < 0 ? QStringView() : QStringView(name).first(colon));
    const qint32 copy = addNewNode(NodeKind::Element, parent, name);
    place(copy, parent, position);
    // Copied before the declaration check, so a declaration the source
    // carries counts, and one the copy needs is added only once.
    editableAttributes(copy) = currentAttributes(source);
    declareWhereUnbound(copy, name, uri);
    if (!deep)
        return copy;
    // Breadth first keeps each parent's children in order without recursion.
    std::vector<std::pair<qint32, qint32>> queue{{source, copy}};
    for (size_t next = 0; next < queue.size(); ++next) {
        // `from` is an element of the source and `to` its copy, whose children are still to be
        // made. Only elements are queued, as other kinds have no children.
        const auto [from, to] = queue[next];
        for (const qint32 child : children(from)) {
            if (child >= copy)
                continue; // made by this copy: a copy placed inside its source
            NewNode created;
            if (isNew(child)) {
                created.kind = newNode(child).kind;
                created.nameOrText = newNode(child).nameOrText;
                created.data = newNode(child).data;
            } else {
                created.kind = kind(child);
                if (created.kind == NodeKind::Element)
                    created.nameOrText = qualifiedName(child).toString();
                else if (created.kind == NodeKind::ProcessingInstruction) {
                    created.nameOrText = qualifiedName(child).toString();
                    created.data = text(child).toString();
                } else
                    created.nameOrText = text(child).toString();
            }
            // Kept because `created` is moved into the array before the kind is needed again.
            const NodeKind childKind = created.kind;
            created.parent = to;
            m_newNodes.push_back(std::move(created));
            const qint32 made = nodeCount() + qint32(m_newNodes.size()) - 1;
            editableChildren(to).push_back(made);
            if (childKind == NodeKind::Element) {
                editableAttributes(made) = currentAttributes(child);
                queue.emplace_back(child, made);
            }
        }
    }
    return copy;
}

void OoxmlXmlTree::removeChildren(qint32 element)
{
    if (isNew(element)) {
        editableChildren(element).clear();
        return;
    }
    // An empty list straight away: no copy of the children it drops.
    m_nodes[size_t(element)].edits |= childrenEdited;
    // An edited list takes precedence over neighbours kept beside the old children, so those are
    // dropped from the element as well.
    m_editedChildren[element].clear();
}

void OoxmlXmlTree::removeNode(qint32 node)
{
    const qint32 from = parentAfterEdits(node);
    if (from == none)
        return; // the prolog and the document element stay
    // Making the list first also fixes the removed node's neighbours in it, so they stay where
    // they were when their anchor goes.
    std::vector<qint32> &list = editableChildren(from);
    std::erase(list, node);
}

void OoxmlXmlTree::setAttribute(qint32 element, QStringView qualifiedName, QStringView value)
{
    QString clean = withoutForbiddenCharacters(value);
    // An equal length means that nothing was dropped, so the value can be shared through the
    // table; a shortened text is stored as it is.
    if (clean.size() == value.size())
        clean = interned(value);
    AttributeList &list = editableAttributes(element);
    // An existing attribute keeps its place in the list, and a new one goes to the end.
    for (auto &[name, current] : list) {
        if (name == qualifiedName) {
            current = std::move(clean);
            return;
        }
    }
    list.emplace_back(interned(qualifiedName), std::move(clean));
}

// Stores a whole run as one record instead of separate nodes for r, rPr, rFont, charset, t and the
// text. writeNodes() expands it; to the reading methods it is an element "r" without attributes or
// children.
qint32 OoxmlXmlTree::appendCellRun(qint32 parent, const QString &text, QStringView font, bool withProperties,
                                   QStringView namespaceUri)
{
    CellRun run;
    run.parent = parent;
    run.withProperties = withProperties;
    run.text = withoutForbiddenCharacters(text);
    if (withProperties) {
        run.font = withoutForbiddenCharacters(font);
        if (run.font.size() == font.size())
            run.font = interned(font);
    }
    run.namespaceUri = interned(namespaceUri);
    // As declareWhereUnbound decides for a new "r" (it has no attributes yet,
    // so its binding is its parent's); its children share its namespace.
    const bool underSameNew = parent != none && isNew(parent) && !isCellRun(parent)
        && newNode(parent).namespaceUri == run.namespaceUri && !newNode(parent).nameOrText.contains(QLatin1Char(':'));
    // Decided once, at the time of appending, so the parent must already be in its place with its
    // declarations. Writing a run then needs no walk up the tree.
    run.declaresNamespace = !underSameNew && !isBound(parent, {}, run.namespaceUri);
    m_cellRuns.push_back(std::move(run));
    // Runs are numbered from cellRunBase, apart from the new nodes, and the id minus that base is
    // the index in m_cellRuns.
    const qint32 id = cellRunBase + qint32(m_cellRuns.size()) - 1;
    place(id, parent, -1);
    return id;
}

void OoxmlXmlTree::removeAttribute(qint32 element, QStringView qualifiedName)
{
    AttributeList &list = editableAttributes(element);
    std::erase_if(list, [&](const auto &entry) { return entry.first == qualifiedName; });
}

// The nearest declaration of the prefix decides, even if it names another namespace, because it
// hides those further up. The walk follows the parents after edits, and on each element the edited
// attributes replace the parsed ones.
bool OoxmlXmlTree::isBound(qint32 node, QStringView prefix, QStringView uri) const
{
    if (prefix == u"xml")
        return uri == u"http://www.w3.org/XML/1998/namespace";
    // No declaration string built: this runs for every new cell run.
    const auto declares = [&](QStringView name) {
        if (prefix.isEmpty())
            return name == u"xmlns";
        // "xmlns:" has 6 characters, so for the prefix "x" only a name of 7 can match. The length
        // test settles most names without comparing text.
        return name.size() == prefix.size() + 6 && name.startsWith(u"xmlns:") && name.sliced(6) == prefix;
    };
    for (qint32 at = node; at != none; at = parentAfterEdits(at)) {
        if (const AttributeList *edited = editedAttributesOf(at)) {
            for (const auto &[name, value] : *edited) {
                if (declares(name))
                    return value == uri;
            }
        } else if (isElement(at)) {
            const Node &n = m_nodes[size_t(at)];
            for (qint32 i = 0; i < n.attributeCount(); ++i) {
                const Attribute &a = m_attributes[size_t(n.attributeFirst() + i)];
                if (declares(attributeName(a)))
                    return attributeValue(a) == uri;
            }
        }
    }
    // Without any declaration the prefix stands for no namespace, which matches an empty URI and
    // nothing else.
    return uri.isEmpty();
}

// The same walk as isBound(), returning the URI of the nearest declaration. An empty result means
// undeclared or explicitly cleared with xmlns="".
QString OoxmlXmlTree::namespaceUri(qint32 node, QStringView prefix) const
{
    if (prefix == u"xml")
        return QStringLiteral("http://www.w3.org/XML/1998/namespace");
    const QString declaration
        = prefix.isEmpty() ? QStringLiteral("xmlns") : QStringLiteral("xmlns:") + prefix.toString();
    for (qint32 at = node; at != none; at = parentAfterEdits(at)) {
        if (const AttributeList *edited = editedAttributesOf(at)) {
            for (const auto &[name, value] : *edited) {
                if (name == declaration)
                    return value;
            }
        } else if (isElement(at)) {
            const Node &n = m_nodes[size_t(at)];
            for (qint32 i = 0; i < n.attributeCount(); ++i) {
                const Attribute &a = m_attributes[size_t(n.attributeFirst() + i)];
                if (attributeName(a) == declaration)
                    return attributeValue(a).toString();
            }
        }
    }
    return {};
}

namespace {

// The writer leaves a carriage return raw, which a reader turns into a line
// feed; written as a reference it comes back as read.
void writeText(QXmlStreamWriter &writer, QStringView text)
{
    qsizetype from = 0;
    // For "a", a carriage return and "b" this writes a&#13;b, in three calls. Text without a
    // carriage return takes one.
    for (qsizetype cr = text.indexOf(u'\r'); cr >= 0; cr = text.indexOf(u'\r', from)) {
        if (cr > from)
            writer.writeCharacters(text.sliced(from, cr - from).toString());
        writer.writeEntityReference(QStringLiteral("#13"));
        from = cr + 1;
    }
    if (from < text.size())
        writer.writeCharacters(text.sliced(from).toString());
}

} // namespace

// Takes nodes from the top of `stack`, so callers put them there in reverse document order. With
// `walk` set it also counts what it writes, which settle() needs; serialise() passes null. The
// tree itself is not changed either way.
void OoxmlXmlTree::writeNodes(QXmlStreamWriter &writer, QIODevice &device, std::vector<qint32> &stack,
                              Walk *walk) const
{
    // An explicit stack: a deeply nested part must not exhaust the call stack.
    // A negative entry closes the element ~entry.
    while (!stack.empty()) {
        const qint32 node = stack.back();
        stack.pop_back();
        // The complement of an id is negative for id 0 too, where a plain minus sign would give 0
        // again.
        if (node < 0) {
            writer.writeEndElement();
            continue;
        }
        if (isCellRun(node)) {
            if (walk) {
                ++walk->touched;
                // The comparison adds 1 for a run made since the mark and 0 for an older one.
                walk->runsReached += node - cellRunBase >= walk->runsFrom;
            }
            const CellRun &run = cellRun(node);
            writer.writeStartElement(QStringLiteral("r"));
            if (run.declaresNamespace)
                writer.writeAttribute(QStringLiteral("xmlns"), run.namespaceUri);
            if (run.withProperties) {
                writer.writeStartElement(QStringLiteral("rPr"));
                writer.writeStartElement(QStringLiteral("rFont"));
                writer.writeAttribute(QStringLiteral("val"), run.font);
                writer.writeEndElement();
                writer.writeStartElement(QStringLiteral("charset"));
                writer.writeAttribute(QStringLiteral("val"), QStringLiteral("1"));
                writer.writeEndElement();
                writer.writeEndElement();
            }
            writer.writeStartElement(QStringLiteral("t"));
            // Without this attribute a spreadsheet program may strip leading and trailing spaces
            // of the text.
            writer.writeAttribute(QStringLiteral("xml:space"), QStringLiteral("preserve"));
            writeText(writer, run.text);
            writer.writeEndElement();
            writer.writeEndElement();
            continue;
        }
        if (isNew(node)) {
            const NewNode &created = newNode(node);
            if (walk) {
                ++walk->touched;
                walk->newReached += node >= walk->newFrom;
            }
            // The children and attributes of a settled new node have been released, so its bytes
            // in the spool are the only full form left.
            if (created.fragment != none) {
                writeFragment(writer, device, created.fragment);
                continue;
            }
            if (created.kind == NodeKind::Text) {
                writeText(writer, created.nameOrText);
                continue;
            }
            if (created.kind == NodeKind::CData) {
                writer.writeCDATA(created.nameOrText);
                continue;
            }
            if (created.kind == NodeKind::Comment) {
                writer.writeComment(created.nameOrText);
                continue;
            }
            if (created.kind == NodeKind::ProcessingInstruction) {
                writer.writeProcessingInstruction(created.nameOrText, created.data);
                continue;
            }
            writer.writeStartElement(created.nameOrText);
        } else {
            const Node &n = m_nodes[size_t(node)];
            // The flag alone does not mean that there is a fragment: a unit that was settled
            // without changes has none and is written from the parsed nodes. Where there is one,
            // edits made to the node later are not looked at.
            if (n.edits & settled) {
                const qint32 fragment = settledFragment(node);
                if (fragment != none) {
                    writeFragment(writer, device, fragment);
                    continue;
                }
            }
            // Neighbours do not count here, because they change what stands next to the node and
            // not the node itself.
            if (walk && (n.edits & (attributesEdited | childrenEdited | moved))) {
                ++walk->touched;
                walk->editedOriginals.push_back(node);
            }
            switch (n.kind) {
            case NodeKind::Text:
                writeText(writer, text(node));
                continue;
            case NodeKind::CData:
                writer.writeCDATA(text(node).toString());
                continue;
            case NodeKind::Comment:
                writer.writeComment(text(node).toString());
                continue;
            case NodeKind::ProcessingInstruction:
                writer.writeProcessingInstruction(qualifiedName(node).toString(), text(node).toString());
                continue;
            case NodeKind::Element:
                break;
            }
            writer.writeStartElement(qualifiedName(node).toString());
        }
        if (const AttributeList *edited = editedAttributesOf(node)) {
            for (const auto &[name, value] : *edited)
                writer.writeAttribute(name, value);
        } else {
            const Node &n = m_nodes[size_t(node)];
            for (qint32 i = 0; i < n.attributeCount(); ++i) {
                const Attribute &a = m_attributes[size_t(n.attributeFirst() + i)];
                writer.writeAttribute(attributeName(a).toString(), attributeValue(a).toString());
            }
        }
        // Pushed under the children, so it is popped, and the element closed, after the last of
        // them.
        stack.push_back(~node);
        if (const std::vector<qint32> *changed = editedChildrenOf(node)) {
            stack.insert(stack.end(), changed->rbegin(), changed->rend());
        } else {
            // The children are collected in document order, then only the part above the mark is
            // reversed. The closing entry and the nodes still waiting below it must keep their
            // places.
            const size_t mark = stack.size();
            for (qint32 child = firstChild(node); child != none; child = nextSibling(child))
                appendWithNeighbours(stack, child);
            std::reverse(stack.begin() + qsizetype(mark), stack.end());
        }
    }
}

void OoxmlXmlTree::writeFragment(QXmlStreamWriter &writer, QIODevice &device, qint32 fragment) const
{
    // Empty characters close a pending start tag, as the fragment's first
    // node would have; then the bytes go straight to the device.
    writer.writeCharacters(QString());
    const Fragments::Span span = m_fragments->spans[size_t(fragment)];
    OoxmlSpool &spool = m_fragments->spool;
    // The device is the spool itself when a unit being settled contains one settled before. The
    // old bytes are then read into memory before they are appended to the same spool.
    if (&device == &spool)
        device.write(spool.readAll(span.offset, span.size));
    else
        spool.copyTo(span.offset, span.size, device);
}

qint32 OoxmlXmlTree::settledFragment(qint32 node) const
{
    // The table is sorted by node id and has at most one entry for a node, since settle() turns
    // down a node that is already settled. `none` must sort no later than any fragment id for this
    // search to land on the entry.
    const auto found = std::lower_bound(m_settled.begin(), m_settled.end(), std::pair<qint32, qint32>(node, none));
    return found != m_settled.end() && found->first == node ? found->second : none;
}

// Writes the element `node`, and the new nodes made outside it since `mark`, to the spool, then
// releases the records of their edits. On false nothing has been released and the edits are still
// written from memory. After true the methods that read edits show the parsed state of the edited
// originals again; the edits live on in the fragment, which writeNodes() copies out.
bool OoxmlXmlTree::settle(qint32 node, const EditMark &mark)
{
    if (isNew(node) || !isElement(node) || (m_nodes[size_t(node)].edits & settled))
        return false;
    const qint32 firstNew = nodeCount() + mark.newNodes;
    const qint32 newEnd = nodeCount() + qint32(m_newNodes.size());
    // True for a parent made since the mark and for a parsed one within the subtree. For a node 10
    // that ends at 20, parent 12 is inside and parent 5 is not; a new node from before the mark is
    // not either.
    const auto inside = [&](qint32 parent) {
        return parent >= firstNew || (parent != none && !isNew(parent) && parent >= node && parent < end(node));
    };
    // A run has no fragment field, so one appended outside the unit could not be replaced by
    // spooled bytes. The unit then stays in memory.
    for (qint32 run = mark.cellRuns; run < qint32(m_cellRuns.size()); ++run) {
        const qint32 parent = m_cellRuns[size_t(run)].parent;
        if (!isCellRun(parent) && !inside(parent))
            return false;
    }
    // The new nodes placed outside `node`: each becomes a fragment of its own.
    std::vector<qint32> roots{node};
    for (qint32 id = firstNew; id < newEnd; ++id) {
        if (!inside(newNode(id).parent))
            roots.push_back(id);
    }
    // When those are just the nodes added beside it, they are written with it
    // as one fragment and need no records after: a paragraph added beside
    // each of 250,000 kept some 34 MB of them.
    std::vector<qint32> together{node};
    if (roots.size() > 1 && (m_nodes[size_t(node)].edits & neighbours)) {
        std::vector<qint32> around;
        appendWithNeighbours(around, node);
        std::vector<qint32> sortedAround = around;
        std::sort(sortedAround.begin(), sortedAround.end());
        if (sortedAround == roots) { // roots are in id order, the node first
            together = std::move(around);
            roots = {node};
        }
    }
    if (!m_fragments)
        m_fragments = std::make_unique<Fragments>(m_spoolFolder);
    Fragments &fragments = *m_fragments;
    Walk walk;
    // The records of separate roots must stay, since child lists elsewhere hold their ids, so only
    // ids above the last root can be freed. With 100 parsed nodes, new ids 100 to 105 and roots
    // 100 and 103, counting starts at 104.
    walk.newFrom = roots.size() > 1 ? roots.back() + 1 : firstNew;
    walk.runsFrom = mark.cellRuns;
    // The state to return to if a write fails: spans and bytes from here on are cut off again.
    const size_t firstSpan = fragments.spans.size();
    const qint64 firstByte = fragments.spool.size();
    for (const qint32 root : roots) {
        const qint64 offset = fragments.spool.size();
        std::vector<qint32> stack{root};
        // Reversed because writeNodes() takes the last entry first.
        if (root == node)
            stack.assign(together.rbegin(), together.rend());
        writeNodes(fragments.writer, fragments.spool, stack, &walk);
        fragments.spans.push_back({offset, fragments.spool.size() - offset});
        // A unit left as parsed (a paragraph only added to) is written as parsed.
        if (root == node && walk.touched == 0) {
            fragments.spans.pop_back();
            fragments.spool.truncate(offset);
        }
    }
    // Up to here no flag and no table of edits has changed, so cutting the spool back is all it
    // takes to undo the attempt.
    if (fragments.writer.hasError() || !fragments.spool.healthy()) {
        fragments.spans.resize(firstSpan);
        fragments.spool.truncate(firstByte);
        return false;
    }

    qint32 fragment = qint32(firstSpan);
    m_nodes[size_t(node)].edits |= settled;
    if (together.size() > 1)
        forgetNeighbours(node);
    // The counts differ only when the unit's own span was withdrawn as unchanged. Then it gets no
    // entry in m_settled, and the first span belongs to the first of the other roots.
    if (fragments.spans.size() - firstSpan == roots.size()) {
        const std::pair<qint32, qint32> entry(node, fragment++);
        if (m_settled.empty() || m_settled.back().first < node)
            m_settled.push_back(entry);
        else
            m_settled.insert(std::lower_bound(m_settled.begin(), m_settled.end(), entry), entry);
    }
    // The spans were written in the order of `roots`, so counting up gives each its fragment. The
    // record stays as a placeholder with its name and parent, while its contents are released.
    for (size_t i = 1; i < roots.size(); ++i) {
        NewNode &root = m_newNodes[size_t(roots[i] - nodeCount())];
        root.fragment = fragment++;
        root.children = {};
        root.attributes = {};
        root.data = {};
    }
    // Only originals that the walk wrote are cleared. The settled and neighbours flags are kept:
    // one leads to the fragment, the other to entries in m_beside that are still in use.
    for (const qint32 original : walk.editedOriginals) {
        Node &n = m_nodes[size_t(original)];
        if (n.edits & childrenEdited)
            m_editedChildren.erase(original);
        if (n.edits & attributesEdited)
            m_editedAttributes.erase(original);
        if (n.edits & moved)
            m_movedParents.erase(original);
        n.edits &= settled | neighbours;
    }
    // New nodes and cell runs all written into the fragments are no longer
    // referred to: their ids are free for the next edits.
    if (walk.newReached == newEnd - walk.newFrom)
        m_newNodes.resize(size_t(walk.newFrom - nodeCount()));
    if (walk.runsReached == qint64(m_cellRuns.size()) - mark.cellRuns)
        m_cellRuns.resize(size_t(mark.cellRuns));
    return true;
}

QByteArray OoxmlXmlTree::serialise(const QString &partName, QString *error) const
{
    QByteArray out;
    if (m_root == none) {
        if (error)
            *error = QStringLiteral("Could not write Office package part %1").arg(partName);
        return out;
    }
    // Room for the whole part up front: growing by copies doubled the peak.
    // Pages reserved but never written cost no memory.
    out.reserve(qsizetype(m_pool.size()) * 3 + qsizetype(m_nodes.size()) * 16
                + qsizetype(m_newNodes.size() + m_cellRuns.size()) * 96
                + (m_fragments ? m_fragments->spool.size() : 0) + 4096);
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (!serialise(buffer, partName, error))
        return {};
    return out;
}

// Writes to the device as it goes, so the part need not be in memory as a whole. On false some
// bytes may have been written already, and the caller has to discard them.
bool OoxmlXmlTree::serialise(QIODevice &device, const QString &partName, QString *error) const
{
    const auto fail = [&] {
        if (error)
            *error = QStringLiteral("Could not write Office package part %1").arg(partName);
        return false;
    };
    if (m_root == none)
        return fail();
    QXmlStreamWriter writer(&device);
    writer.setAutoFormatting(false);
    if (m_hasDeclaration) {
        const QString version = m_version.isEmpty() ? QStringLiteral("1.0") : m_version;
        // Standalone is written only when it is "yes"; a declared "no" reads the same as none and
        // is left out.
        if (m_standalone)
            writer.writeStartDocument(version, true);
        else
            writer.writeStartDocument(version);
    }
    if (!m_doctype.isEmpty())
        writer.writeDTD(m_doctype);

    std::vector<qint32> stack;
    // Starts at the first parsed node and not at the root, so comments and processing instructions
    // before and after the root element are written in their places.
    for (qint32 node = 0; node != none; node = nextSibling(node))
        stack.push_back(node);
    std::reverse(stack.begin(), stack.end());
    writeNodes(writer, device, stack, nullptr);
    // No writeEndDocument(): every element is closed, and it would add a line feed.
    if (writer.hasError() || (m_fragments && !m_fragments->spool.healthy()))
        return fail();
    return true;
}
