// The content-stream parser of the native stream route: it follows only the
// text state that decides glyph advances, and refuses whatever it cannot
// follow, so that a part it reports can be cut out and replaced by a pen
// movement of exactly its width.

#include "pdf/reader/NativeStreamContent_p.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>

namespace plexa::translation {

namespace {

// Walks a page's content through qpdf's parser callbacks: operands gather until an operator
// arrives, which then updates the tracked text state or turns a Tj or TJ into a segment with its
// byte span and its parts. The state in force at a show, together with the widths of the current
// font, gives each part its advance. A part whose advance cannot be computed stays listed without
// one, while broken structure throws and ends the parse. The segments leave the parser after the
// end-of-content check has found no open q or BT.
const char *const kPartMark = "/TelvoNativeStreamPart";
const char *const kReplacementMark = "/TelvoNativeStreamReplacement";

[[noreturn]] void fail(const char *message)
{
    throw std::runtime_error(message);
}

struct SavedTextState
{
    std::string font_name;
    double font_size = 0;
    double char_spacing = 0;
    double word_spacing = 0;
    double render_mode = 0;
};

// Glyph widths in thousandths of the font size. A code absent from the map takes default_width in
// a two-byte font, but makes the advance of a one-byte font fail.
struct FontWidths
{
    bool two_byte = false;
    double default_width = 1000;
    std::map<unsigned, double> widths;
};

unsigned character_code(QPDFObjectHandle object)
{
    if (!object.isInteger())
        fail("invalid character code");
    const long long value = object.getIntValue();
    // The range is checked on the wide integer, before the cast could fold a negative or huge
    // value into a valid code. 65535 is the highest two-byte code.
    if (value < 0 || value > 65535)
        fail("invalid character code");
    return static_cast<unsigned>(value);
}

// A copy of a TJ element that keeps its textual form.
QPDFObjectHandle copy_element(QPDFObjectHandle element)
{
    if (element.isString())
        return QPDFObjectHandle::newString(element.getStringValue());
    if (element.isInteger())
        return QPDFObjectHandle::newInteger(element.getIntValue());
    // Takes the number's text, not a double, so its digits are not rounded. text_show calls
    // number_value() first, so an element that is neither string nor number has already thrown.
    return QPDFObjectHandle::newReal(element.getRealValue());
}

class ContentParser : public QPDFObjectHandle::ParserCallbacks
{
public:
    explicit ContentParser(QPDFObjectHandle page_resources) : resources(std::move(page_resources)) {}

    void contentSize(size_t size) override { content_size = size; }

    void handleObject(QPDFObjectHandle object, size_t offset, size_t length) override;

    void handleEOF() override;

    std::vector<TextShowSegment> segments;
    // The size qpdf announces for the content whose offsets the callbacks report. prepare()
    // compares it with the bytes it pipes out itself.
    std::size_t content_size = 0;

private:
    void require_operands(std::size_t count) const;

    // One operator with its operands: the steps below, each for the
    // operators of one kind.
    void handle_operator(const std::string &op, size_t offset, size_t length);
    // A marked-content operator: the mapping's own marks must not be there yet.
    void check_marked_content();
    void save_state();
    void restore_state();
    void begin_text_object();
    void end_text_object();
    // Tf, Tc, Tw, Tr and ": the state that decides glyph advances.
    void set_text_state(const std::string &op);
    void set_graphics_state();

    void text_show(bool array_operand, size_t offset, size_t length);

    // The same text drawn twice in place: [(AB) 1100 (AB)] with 1100 the
    // width of AB. Such a gap is part of the text, not a split between parts.
    bool overprint(const std::vector<QPDFObjectHandle> &current, const std::vector<QPDFObjectHandle> &elements,
                   std::size_t index, double value);

    static std::string string_bytes(const std::vector<QPDFObjectHandle> &items);

    void flush_part(std::vector<QPDFObjectHandle> &current, TextShowSegment &segment);

    const FontWidths &font_widths();

    static QPDFObjectHandle element_at(QPDFObjectHandle array, std::size_t index);

    static void read_cid_widths(QPDFObjectHandle font, FontWidths &widths);

    static void read_simple_widths(QPDFObjectHandle font, FontWidths &widths);

    double text_advance(const std::vector<QPDFObjectHandle> &items);

    // Empty means that the font is unknown, at the start of the page or after a graphics state
    // with a font of its own. text_advance() refuses to measure then.
    std::string font_name;
    double font_size = 0;
    double char_spacing = 0;
    double word_spacing = 0;
    double render_mode = 0;
    QPDFObjectHandle resources;
    // Keyed by resource name, which is enough because one parser works with one resource
    // dictionary. A font that fails to load leaves no entry.
    std::map<std::string, FontWidths> font_cache;
    std::vector<SavedTextState> saved_states;
    std::vector<QPDFObjectHandle> operands;
    // Byte offset of the first object since the last operator; it has a meaning only while
    // operands_started is set.
    std::size_t operand_offset = 0;
    bool operands_started = false; // an object (stray delimiters too) since the last operator
    bool in_text_object = false;
    int next_part_id = 0;
    // Keeps its number after ET, so in_text_object and not this field tells whether a text object
    // is open.
    int text_object = -1;
    int text_object_count = 0;
};

void ContentParser::handleObject(QPDFObjectHandle object, size_t offset, size_t length)
{
    if (object.isInlineImage())
        fail("inline image unsupported");
    if (!object.isOperator()) {
        if (!operands_started) {
            operand_offset = offset;
            operands_started = true;
        }
        // A stray "]", ">>" or "}" comes as a null of one or two bytes
        // (the word null has four). Readers skip it, and so does this
        // parser; a show's segment still starts at it, so that the part
        // marks of the mapping come first in their operands.
        if (!(object.isNull() && length <= 2))
            operands.push_back(object);
        return;
    }
    // The operands are dropped after each operator, also after those the parser ignores. Otherwise
    // the numbers of a colour operator would count as operands of the next Tj.
    handle_operator(object.getOperatorValue(), offset, length);
    operands.clear();
    operands_started = false;
}

// An unclosed q matters beyond the parse: NativeStreamPage::write() puts the content between q and
// Q when it adds an overlay, and that Q would then close the page's own q instead.
void ContentParser::handleEOF()
{
    if (!operands.empty() || !saved_states.empty() || in_text_object)
        fail("incomplete content");
}

// Demands the exact count, so surplus operands are refused too. The operator steps index
// `operands` without a further check after it.
void ContentParser::require_operands(std::size_t count) const
{
    if (operands.size() != count)
        fail("invalid operator operands");
}

// Only Tj and TJ produce segments. An operator without a branch ends in set_text_state(), which
// does nothing for those it does not know, and its bytes stay outside the segments, to be copied
// unchanged.
void ContentParser::handle_operator(const std::string &op, size_t offset, size_t length)
{
    if (op == "BMC" || op == "BDC")
        check_marked_content();
    else if (op == "q")
        save_state();
    else if (op == "Q")
        restore_state();
    else if (op == "BT")
        begin_text_object();
    else if (op == "ET")
        end_text_object();
    else if (op == "gs")
        set_graphics_state();
    else if (op == "Tj" || op == "TJ")
        text_show(op == "TJ", offset, length);
    else
        set_text_state(op);
}

void ContentParser::check_marked_content()
{
    // The tag is the first operand of BMC and BDC. serialise() writes kPartMark with part ids into
    // the mapping, so a page that already used the name could not be told from the new marks.
    if (!operands.empty() && operands[0].isName()) {
        const std::string name = operands[0].getName();
        if (name == kPartMark || name == kReplacementMark)
            fail("reserved mapping mark already present");
    }
}

void ContentParser::save_state()
{
    // Filled by position: the four numbers share a type, so a changed member order in
    // SavedTextState would swap values here without a compile error.
    saved_states.push_back({font_name, font_size, char_spacing, word_spacing, render_mode});
}

void ContentParser::restore_state()
{
    if (saved_states.empty())
        fail("unbalanced graphics state");
    const SavedTextState &s = saved_states.back();
    font_name = s.font_name;
    font_size = s.font_size;
    char_spacing = s.char_spacing;
    word_spacing = s.word_spacing;
    render_mode = s.render_mode;
    // Must come after the copies above, because `s` refers to the element removed here.
    saved_states.pop_back();
}

void ContentParser::begin_text_object()
{
    if (in_text_object)
        fail("nested text object");
    in_text_object = true;
    // Counts BT operators over the page from 0, so parts shown after the second BT carry 1.
    text_object = text_object_count++;
}

void ContentParser::end_text_object()
{
    if (!in_text_object)
        fail("unbalanced text object");
    // The font and spacings stay as they are, since text state in PDF outlasts ET and applies to
    // the next text object.
    in_text_object = false;
}

void ContentParser::set_text_state(const std::string &op)
{
    if (op == "Tf") {
        require_operands(2);
        if (!operands[0].isName())
            fail("invalid font name");
        font_name = operands[0].getName();
        // Zero and negative sizes are accepted here and refused later by text_advance(), so they
        // cost the parts their advance but do not reject the page.
        font_size = number_value(operands[1]);
    } else if (op == "Tc") {
        require_operands(1);
        char_spacing = number_value(operands[0]);
    } else if (op == "Tw") {
        require_operands(1);
        word_spacing = number_value(operands[0]);
    } else if (op == "Tr") {
        require_operands(1);
        render_mode = number_value(operands[0]);
    } else if (op == "\"") {
        // Operands are word spacing, character spacing and the string. Both spacings stay in force
        // for later shows, hence they are tracked although the string itself becomes no part.
        require_operands(3);
        word_spacing = number_value(operands[0]);
        char_spacing = number_value(operands[1]);
    }
}

void ContentParser::set_graphics_state()
{
    require_operands(1);
    if (!operands[0].isName())
        fail("invalid graphics state");
    QPDFObjectHandle states =
        resources.isDictionary() ? resources.getKey("/ExtGState") : QPDFObjectHandle::newNull();
    QPDFObjectHandle state =
        states.isDictionary() ? states.getKey(operands[0].getName()) : QPDFObjectHandle::newNull();
    // A state that cannot be looked up might set a font, so the page is refused rather than
    // measured with a font that may be out of date.
    if (!state.isDictionary())
        fail("missing graphics state");
    // A font set by the state is one this parser cannot follow.
    if (state.hasKey("/Font"))
        font_name.clear();
}

// Splits one show into parts at large adjustments. With no overprint, [(A) -250 (B) -3000 (C)]
// gives three parts: (A) -250 (B), the lone gap -3000, and (C). Small adjustments stay inside the
// part, since they belong to its advance.
void ContentParser::text_show(bool array_operand, size_t offset, size_t length)
{
    require_operands(1);
    if (!in_text_object)
        fail("text show outside BT");
    std::vector<QPDFObjectHandle> elements;
    if (!array_operand) {
        if (!operands[0].isString())
            fail("invalid Tj");
        elements.push_back(operands[0]);
    } else {
        if (!operands[0].isArray())
            fail("invalid TJ");
        elements = operands[0].getArrayAsVector();
    }
    TextShowSegment segment;
    segment.offset = operand_offset;
    // The span runs from the first operand to the end of the operator: operands from offset 100
    // and a two-byte TJ at 112 give 112 + 2 - 100 = 14 bytes.
    segment.length = offset + length - operand_offset;
    std::vector<QPDFObjectHandle> current;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        QPDFObjectHandle element = elements[i];
        if (element.isString()) {
            current.push_back(copy_element(element));
            continue;
        }
        // Throws for an element that is neither a string nor a finite number, which rejects the
        // page.
        const double value = number_value(element);
        QPDFObjectHandle copy = copy_element(element);
        if (std::fabs(value) < 2000 || overprint(current, elements, i, value)) {
            current.push_back(copy);
            continue;
        }
        // The run before the gap is closed first, so that the parts keep the order of the operand.
        // The gap gets neither id nor text and so cannot be selected for removal.
        flush_part(current, segment);
        TextShowPart gap;
        gap.array = QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{copy});
        segment.parts.push_back(std::move(gap));
    }
    flush_part(current, segment);
    // An empty array still leaves a segment, one without parts; serialise() copies its bytes as
    // they stand.
    segments.push_back(std::move(segment));
}

// Tells whether a large backward gap only returns to the start of the run before it. If (ABCD) is
// 2200 wide, [(ABCD) 2200 (ABCD)] passes: equal bytes, and both runs as wide as the gap. The part
// then has the advance 2200 - 2200 + 2200 = 2200.
bool ContentParser::overprint(const std::vector<QPDFObjectHandle> &current,
                              const std::vector<QPDFObjectHandle> &elements, std::size_t index, double value)
{
    // A positive adjustment moves the pen back; a negative one moves it on and cannot lead to an
    // overprint.
    if (value <= 0 || current.empty())
        return false;
    std::vector<QPDFObjectHandle> rest;
    for (std::size_t j = index + 1; j < elements.size(); ++j) {
        QPDFObjectHandle element = elements[j];
        if (!element.isString() && element.isNumber()) {
            double v = 0;
            try {
                v = number_value(element);
            } catch (const std::runtime_error &) {
                break; // the main walk reports it
            }
            // The run to compare ends at the next large adjustment, the same limit at which
            // text_show considers a split.
            if (std::fabs(v) >= 2000)
                break;
        }
        rest.push_back(element);
    }
    const std::string text = string_bytes(current);
    if (text.empty() || text != string_bytes(rest))
        return false;
    // A run that cannot be measured is no proven overprint, so the exception becomes a plain no
    // and the gap splits the parts.
    try {
        return std::fabs(text_advance(current) - value) <= 1e-6 && std::fabs(text_advance(rest) - value) <= 1e-6;
    } catch (const std::exception &) {
        return false;
    }
}

// Leaves adjustments out, so (A) 20 (B) and (AB) give the same bytes; overprint() compares the
// advances as well for that reason.
std::string ContentParser::string_bytes(const std::vector<QPDFObjectHandle> &items)
{
    std::string bytes;
    for (QPDFObjectHandle item : items)
        if (item.isString())
            bytes += item.getStringValue();
    return bytes;
}

void ContentParser::flush_part(std::vector<QPDFObjectHandle> &current, TextShowSegment &segment)
{
    // Two large gaps in a row, or one at the start of the array, leave nothing between them and
    // must not yield an empty part.
    if (current.empty())
        return;
    TextShowPart part;
    part.text_object = text_object;
    part.text = string_bytes(current);
    part.array = QPDFObjectHandle::newArray(current);
    // Asks for a string element, not for text: an empty string still earns an id, while a run of
    // numbers alone keeps -1.
    bool has_string = false;
    for (QPDFObjectHandle item : current)
        has_string = has_string || item.isString();
    if (has_string) {
        if (next_part_id == INT_MAX)
            fail("too many text parts");
        part.id = next_part_id++;
        try {
            // Computed before either field is set, so a throw leaves both advances empty. Both are
            // present or both absent.
            const double thousandths = text_advance(current);
            part.advance_thousandths = thousandths;
            part.advance = thousandths / 1000;
        } catch (const std::exception &) {
            // Kept without an advance: shown, but never removable.
        }
    }
    segment.parts.push_back(std::move(part));
    current.clear();
}

const FontWidths &ContentParser::font_widths()
{
    auto found = font_cache.find(font_name);
    if (found != font_cache.end())
        return found->second;
    QPDFObjectHandle fonts = resources.isDictionary() ? resources.getKey("/Font") : QPDFObjectHandle::newNull();
    QPDFObjectHandle font = fonts.isDictionary() ? fonts.getKey(font_name) : QPDFObjectHandle::newNull();
    if (!font.isDictionary())
        fail("missing font");
    FontWidths widths;
    QPDFObjectHandle subtype = font.getKey("/Subtype");
    QPDFObjectHandle encoding = font.getKey("/Encoding");
    // A Type0 font with another encoding goes to read_simple_widths(), whose subtype check rejects
    // it.
    if (subtype.isNameAndEquals("/Type0") && encoding.isNameAndEquals("/Identity-H"))
        read_cid_widths(font, widths);
    else
        read_simple_widths(font, widths);
    // The reference stays valid as more fonts are cached, because std::map does not move its
    // elements.
    return font_cache.emplace(font_name, std::move(widths)).first->second;
}

QPDFObjectHandle ContentParser::element_at(QPDFObjectHandle array, std::size_t index)
{
    // Catches a /W array that stops in the middle of an entry, as the caller asks for i + 1 and i
    // + 2 without looking at the size.
    if (index >= static_cast<std::size_t>(array.getArrayNItems()))
        fail("invalid CID widths");
    return array.getArrayItem(static_cast<int>(index));
}

void ContentParser::read_cid_widths(QPDFObjectHandle font, FontWidths &widths)
{
    widths.two_byte = true;
    QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
    if (!descendants.isArray() || descendants.getArrayNItems() != 1)
        fail("unsupported CID font");
    QPDFObjectHandle cid = descendants.getArrayItem(0);
    if (!cid.isDictionary())
        fail("unsupported CID font");
    QPDFObjectHandle cidSubtype = cid.getKey("/Subtype");
    if (!cidSubtype.isNameAndEquals("/CIDFontType0") && !cidSubtype.isNameAndEquals("/CIDFontType2"))
        fail("unsupported CID subtype");
    if (cid.hasKey("/DW"))
        widths.default_width = number_value(cid.getKey("/DW"));
    QPDFObjectHandle w = cid.getKey("/W");
    if (w.isNull())
        return;
    if (!w.isArray())
        fail("invalid CID widths");
    const std::size_t size = static_cast<std::size_t>(w.getArrayNItems());
    // /W mixes two forms: a code with a list, and a range with one width. [10 [500 600] 20 22 700]
    // sets 10 to 500, 11 to 600 and 20 to 22 to 700, with i going 0, 2, 5. A later entry
    // overwrites an earlier one.
    for (std::size_t i = 0; i < size;) {
        const unsigned first = character_code(element_at(w, i));
        QPDFObjectHandle next = element_at(w, i + 1);
        if (next.isArray()) {
            const std::vector<QPDFObjectHandle> list = next.getArrayAsVector();
            // Keeps the last code within 65535: starting at 65535, the list may hold 65536 - 65535
            // = 1 width.
            if (list.size() > 65536u - first)
                fail("invalid CID range");
            for (std::size_t k = 0; k < list.size(); ++k)
                widths.widths[first + static_cast<unsigned>(k)] = number_value(list[k]);
            i += 2;
        } else {
            const unsigned last = character_code(next);
            const double width = number_value(element_at(w, i + 2));
            if (last < first)
                fail("invalid CID range");
            for (unsigned code = first; code <= last; ++code)
                widths.widths[code] = width;
            i += 3;
        }
    }
}

void ContentParser::read_simple_widths(QPDFObjectHandle font, FontWidths &widths)
{
    QPDFObjectHandle subtype = font.getKey("/Subtype");
    if (!font.getKey("/Encoding").isNameAndEquals("/WinAnsiEncoding")
        || !(subtype.isNameAndEquals("/TrueType") || subtype.isNameAndEquals("/Type1")))
        fail("unsupported font encoding");
    const unsigned first = character_code(font.getKey("/FirstChar"));
    QPDFObjectHandle list = font.getKey("/Widths");
    if (!list.isArray())
        fail("missing simple-font widths");
    const std::size_t count = static_cast<std::size_t>(list.getArrayNItems());
    // The first test guards the subtraction in the second, which would wrap for a first code above
    // 256. From code 32 on, 256 - 32 = 224 widths fit.
    if (first > 255 || count > 256 - first)
        fail("invalid simple-font widths");
    for (std::size_t k = 0; k < count; ++k)
        widths.widths[first + static_cast<unsigned>(k)] = number_value(list.getArrayItem(static_cast<int>(k)));
}

// Sums a run in thousandths of the font size. At size 10 with character spacing 0.5, glyphs of 500
// and 600 give 1100 + 2 × 50 = 1200, and an adjustment of 100 after them brings this to 1100.
double ContentParser::text_advance(const std::vector<QPDFObjectHandle> &items)
{
    // The size is a divisor below, so zero must not pass. Render modes other than 0 are not
    // measured.
    if (render_mode != 0 || !(font_size > 0) || font_name.empty())
        fail("unsupported text state");
    const FontWidths &font = font_widths();
    double sum = 0;
    for (QPDFObjectHandle item : items) {
        if (!item.isString()) {
            sum -= number_value(item);
            continue;
        }
        const std::string bytes = item.getStringValue();
        // Codes are read in pairs of bytes, and an odd length would leave half a code at the end.
        if (font.two_byte && bytes.size() % 2 != 0)
            fail("invalid encoded string");
        double total = 0;
        const std::size_t step = font.two_byte ? 2 : 1;
        for (std::size_t i = 0; i < bytes.size(); i += step) {
            unsigned code = static_cast<unsigned char>(bytes[i]);
            // High byte first: 0x01 0x41 becomes 0x0141, which is 321.
            if (font.two_byte)
                code = code << 8 | static_cast<unsigned char>(bytes[i + 1]);
            auto width = font.widths.find(code);
            if (width != font.widths.end())
                total += width->second;
            else if (font.two_byte)
                total += font.default_width;
            else
                fail("missing glyph width");
            // Spacing is given in text-space units and does not scale with the font, so it is
            // divided by the size. It is added after each code, the last one included.
            total += char_spacing * 1000 / font_size;
            // PDF applies word spacing to the single-byte code 32 only, so a two-byte code of the
            // same value gets none.
            if (!font.two_byte && code == 32)
                total += word_spacing * 1000 / font_size;
        }
        if (!std::isfinite(total))
            fail("invalid text advance");
        sum += total;
    }
    // Finite numbers can still overflow when added, so the sum is checked again before it becomes
    // a part's advance.
    if (!std::isfinite(sum))
        fail("invalid text advance");
    return sum;
}

} // namespace

double number_value(QPDFObjectHandle object)
{
    double value = 0;
    if (object.isInteger())
        value = static_cast<double>(object.getIntValue());
    else if (object.isReal())
        value = object.getNumericValue();
    else
        fail("invalid number");
    // Keeps infinities and NaN out of the text state and the widths, where comparisons such as the
    // split limit would give misleading answers.
    if (!std::isfinite(value))
        fail("invalid number");
    return value;
}

// An exception from the parser passes through, so a caller gets the segments of the entire page or
// none.
ParsedTextShows parse_text_shows(QPDFPageObjectHelper &page)
{
    ContentParser parser(page.getAttribute("/Resources", false));
    page.parseContents(&parser);
    ParsedTextShows parsed;
    parsed.segments = std::move(parser.segments);
    parsed.content_size = parser.content_size;
    return parsed;
}

} // namespace plexa::translation
