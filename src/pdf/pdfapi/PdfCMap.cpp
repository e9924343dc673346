/*
 * Reads CMap text into a CMapData and answers lookups from it. A Tokenizer splits the text into
 * tokens, and parse_cmap pulls them one by one, acting on the few operators it knows and adding
 * what their blocks hold to the output. Codes are kept as big-endian numbers, and Unicode targets
 * pass through utf16be_to_utf32. A parent named by usecmap is recorded by name, and
 * merge_parent_cmap joins its data once the caller has parsed it; the lookups then work on the
 * combined tables.
 */
#include "pdf/pdfapi/PdfCMap_p.h"

#include <algorithm>
#include <cctype>

namespace plexa::pdfapi {

namespace {

// Dictionary brackets and skipped literal strings come out as Word tokens too, so a block loop
// that expects Hex ends on them.
struct Token
{
    enum Kind { Hex, Number, Name, Word, ArrayOpen, ArrayClose, End } kind = End;
    std::string text; // hex bytes, digits, name without slash, or the word
};

// Holds a reference to the text, which must outlive the tokenizer. At the end of the text next()
// returns an End token, however often it is called.
class Tokenizer
{
public:
    explicit Tokenizer(const std::string &s) : m_s(s) {}

    Token next()
    {
        while (m_pos < m_s.size()) {
            const char c = m_s[m_pos];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++m_pos;
            } else if (c == '%') {
                while (m_pos < m_s.size() && m_s[m_pos] != '\n' && m_s[m_pos] != '\r')
                    ++m_pos;
            } else {
                break;
            }
        }
        Token t;
        if (m_pos >= m_s.size())
            return t;
        const char c = m_s[m_pos];
        if (c == '<' && m_pos + 1 < m_s.size() && m_s[m_pos + 1] == '<') {
            m_pos += 2;
            t.kind = Token::Word, t.text = "<<";
        } else if (c == '>' && m_pos + 1 < m_s.size() && m_s[m_pos + 1] == '>') {
            m_pos += 2;
            t.kind = Token::Word, t.text = ">>";
        } else if (c == '<') {
            ++m_pos;
            std::string digits;
            // Characters that are not hex digits, such as line breaks within the string, are
            // dropped. An odd count of digits is padded with a zero at the end, so <123> becomes
            // the bytes 12 30.
            while (m_pos < m_s.size() && m_s[m_pos] != '>') {
                if (std::isxdigit(static_cast<unsigned char>(m_s[m_pos])))
                    digits += m_s[m_pos];
                ++m_pos;
            }
            ++m_pos;
            if (digits.size() % 2)
                digits += '0';
            t.kind = Token::Hex;
            for (std::size_t i = 0; i < digits.size(); i += 2)
                t.text += char(std::stoi(digits.substr(i, 2), nullptr, 16));
        } else if (c == '[' || c == ']') {
            ++m_pos;
            t.kind = c == '[' ? Token::ArrayOpen : Token::ArrayClose;
        } else if (c == '(') {
            // Literal strings appear only in headers; skip them whole.
            int depth = 0;
            // The first pass sees the opening bracket and raises depth to 1; nested brackets raise
            // it further. A backslash skips the character after it, so an escaped bracket does not
            // change the depth.
            do {
                if (m_s[m_pos] == '\\')
                    ++m_pos;
                else if (m_s[m_pos] == '(')
                    ++depth;
                else if (m_s[m_pos] == ')')
                    --depth;
                ++m_pos;
            } while (m_pos < m_s.size() && depth > 0);
            t.kind = Token::Word, t.text = "()";
        } else {
            const bool name = c == '/';
            if (name)
                ++m_pos;
            const std::size_t start = m_pos;
            while (m_pos < m_s.size() && !std::isspace(static_cast<unsigned char>(m_s[m_pos]))
                   && std::string("[]<>()/%{}").find(m_s[m_pos]) == std::string::npos)
                ++m_pos;
            if (m_pos == start && !name)
                ++m_pos; // a stray delimiter
            t.text = m_s.substr(start, m_pos - start);
            // Only plain digits make a Number: a sign or a decimal point makes the token a Word,
            // which number() reads as 0.
            t.kind = name ? Token::Name
                          : (!t.text.empty() && std::all_of(t.text.begin(), t.text.end(), [](char ch) {
                                return std::isdigit(static_cast<unsigned char>(ch));
                            }))
                              ? Token::Number
                              : Token::Word;
        }
        return t;
    }

private:
    const std::string &m_s;
    std::size_t m_pos = 0;
};

// Big-endian, from at most the first four bytes: <8140> gives 0x8140. The length is not part of
// the result, so <41> and <0041> give the same code.
uint32_t code_of(const std::string &bytes)
{
    uint32_t v = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(bytes[i]);
    return v;
}

uint32_t number(const Token &t)
{
    if (t.kind == Token::Hex)
        return code_of(t.text);
    // Nine digits at most, so the value fits 32 bits and stoul cannot throw on its range. What is
    // longer or of another kind counts as 0.
    if (t.kind == Token::Number && t.text.size() < 10)
        return uint32_t(std::stoul(t.text));
    return 0;
}

constexpr std::size_t kMaxRange = 65536;

} // namespace

std::u32string utf16be_to_utf32(const std::string &bytes)
{
    std::u32string out;
    // A high surrogate followed by a low one makes one character: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. After an unpaired one only its own two bytes are passed over, so
    // the unit behind it is still read. An odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t u = (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const char32_t lo = (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
            if (lo >= 0xDC00 && lo < 0xE000) {
                out += char32_t(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u < 0xE000)
            continue;
        out += u;
    }
    return out;
}

void CMapData::fill_code_lengths(std::vector<uint8_t> *lengths) const
{
    // Without code spaces the caller's table is left as it was, not cleared.
    if (codeSpaces.empty())
        return;
    lengths->assign(256, 0);
    for (const CodeSpace &space : codeSpaces) {
        // The first byte of a code is its highest one: for the two-byte space 8140 to 9FFC the
        // shift is 8, and the entries 0x81 to 0x9F become 2. Where spaces overlap in their first
        // byte, the one stated first keeps the entry.
        const int shift = 8 * (space.bytes - 1);
        const uint32_t first = (space.low >> shift) & 0xFF, last = (space.high >> shift) & 0xFF;
        for (uint32_t b = first; b <= last && b < 256; ++b)
            if ((*lengths)[b] == 0)
                (*lengths)[b] = uint8_t(space.bytes);
    }
}

bool CMapData::cid_for(uint32_t code, uint32_t *cid) const
{
    // Single codes go before ranges, and among ranges the first that holds the code answers. A
    // range from 0x20 with CID 1 gives code 0x41 the CID 1 + 0x21 = 34. On false, *cid is left
    // untouched.
    auto it = cids.find(code);
    if (it != cids.end()) {
        *cid = it->second;
        return true;
    }
    for (const CidRange &r : cidRanges) {
        if (code >= r.low && code <= r.high) {
            *cid = r.cid + (code - r.low);
            return true;
        }
    }
    return false;
}

void parse_cmap(const std::string &text, CMapData *out)
{
    Tokenizer tokens(text);
    Token previous;
    // The previous token is kept because usecmap comes after its operand: the name has already
    // been read when the operator shows up.
    for (Token t = tokens.next(); t.kind != Token::End; previous = t, t = tokens.next()) {
        if (t.kind == Token::Name && t.text == "WMode") {
            Token v = tokens.next();
            out->vertical = v.kind == Token::Number && v.text == "1";
            continue;
        }
        if (t.kind != Token::Word)
            continue;
        if (t.text == "usecmap" && previous.kind == Token::Name) {
            out->useCMap = previous.text;
        } else if (t.text == "begincodespacerange") {
            // The count written before a begin operator is not used. This loop and the ones below
            // run until a token other than Hex stands where an entry should start, normally the
            // matching end operator, and consume it. Lengths of one to four bytes are enforced
            // here, which the shift in fill_code_lengths depends on.
            for (;;) {
                Token lo = tokens.next();
                if (lo.kind != Token::Hex)
                    break;
                Token hi = tokens.next();
                if (hi.kind != Token::Hex || lo.text.empty() || lo.text.size() > 4)
                    break;
                out->codeSpaces.push_back({int(lo.text.size()), code_of(lo.text), code_of(hi.text)});
            }
        } else if (t.text == "begincidchar") {
            for (;;) {
                Token code = tokens.next();
                if (code.kind != Token::Hex)
                    break;
                out->cids[code_of(code.text)] = number(tokens.next());
            }
        } else if (t.text == "begincidrange") {
            for (;;) {
                Token lo = tokens.next();
                if (lo.kind != Token::Hex)
                    break;
                Token hi = tokens.next();
                Token cid = tokens.next();
                out->cidRanges.push_back({code_of(lo.text), code_of(hi.text), number(cid)});
            }
        } else if (t.text == "beginbfchar") {
            for (;;) {
                Token code = tokens.next();
                if (code.kind != Token::Hex)
                    break;
                Token dst = tokens.next();
                if (dst.kind == Token::Hex)
                    if (std::u32string text = utf16be_to_utf32(dst.text); text.size() <= kMaxCodeCharacters)
                        out->unicode[code_of(code.text)] = std::move(text);
            }
        } else if (t.text == "beginbfrange") {
            for (;;) {
                Token lo = tokens.next();
                if (lo.kind != Token::Hex)
                    break;
                Token hi = tokens.next();
                const uint32_t low = code_of(lo.text), high = code_of(hi.text);
                Token dst = tokens.next();
                if (dst.kind == Token::ArrayOpen) {
                    // One target for each code from low upwards. Items beyond high are still read,
                    // so that parsing goes on behind the array, but they are not stored.
                    uint32_t code = low;
                    for (Token item = tokens.next(); item.kind == Token::Hex; item = tokens.next(), ++code)
                        if (code <= high)
                            if (std::u32string text = utf16be_to_utf32(item.text); text.size() <= kMaxCodeCharacters)
                                out->unicode[code] = std::move(text);
                } else if (dst.kind == Token::Hex && high >= low && high - low < kMaxRange) {
                    // One target for the whole range, its last character counting up: codes 1 to 3
                    // with <0041> read as A, B and C. A base that is empty or too long stores
                    // nothing.
                    std::u32string base = utf16be_to_utf32(dst.text);
                    if (base.size() > kMaxCodeCharacters)
                        base.clear();
                    for (uint32_t code = low; code <= high && !base.empty(); ++code) {
                        out->unicode[code] = base;
                        ++base.back(); // the last unit counts up
                    }
                }
            }
        }
    }
}

void merge_parent_cmap(CMapData *cmap, const CMapData &parent)
{
    // Code spaces are taken as a whole or not at all: a child that states its own gets none of the
    // parent's.
    if (cmap->codeSpaces.empty())
        cmap->codeSpaces = parent.codeSpaces;
    // Single codes: the child's win (insert keeps existing keys); ranges are
    // searched after the child's own.
    cmap->cids.insert(parent.cids.begin(), parent.cids.end());
    cmap->cidRanges.insert(cmap->cidRanges.end(), parent.cidRanges.begin(), parent.cidRanges.end());
    cmap->unicode.insert(parent.unicode.begin(), parent.unicode.end());
    // Either one being vertical is enough, so a child cannot switch a vertical parent back.
    cmap->vertical = cmap->vertical || parent.vertical;
}

} // namespace plexa::pdfapi
