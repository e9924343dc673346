/*
 * Turns the text objects of one PDF page into line units that can be translated and written back.
 * collect_page_text_objects records the visible text, mark_ocr_text_objects flags the records that
 * came from OCR, and build_text_line_units joins records into lines, works out alignment and OCR
 * font size, and drops labels that are not language. Units hold pointers into the caller's vector
 * of records, so that vector must not grow or shrink while units are in use. Atom indices are
 * positions in that same vector, which is how a reconstructed line finds its objects again.
 */
#include "pdf/translation/TextLineUnits.h"
#include "pdf/translation/TextLineUnits_p.h"

#include "pdf/ocr/scan/ScanRecords.h"
#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/LayoutGeometry_p.h"
#include "pdf/reader/TextLineReconstructor.h"
#include "pdf/translation/PdfPublication.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pa = plexa::pdfapi;

namespace plexa::translation {

namespace {

using layout::detail::is_digit;
using layout::detail::is_letter;
using layout::detail::is_lower;
using layout::detail::is_upper;
using layout::detail::normalize_angle;
using layout::detail::trim_blank;

constexpr double kDegrees = 180.0 / 3.14159265358979323846;

// Angles outside the finite range read as 0 rather than poisoning every test.
double finite_angle(double degrees)
{
    const double angle = normalize_angle(degrees);
    return std::isfinite(angle) ? angle : 0.0;
}

double angle_gap(double a, double b)
{
    return std::fabs(finite_angle(a - b));
}

// Sorts its own copy, so the caller's order stays. An empty list gives 0, which cap_size ignores;
// 8, 10, 12, 20 gives 11.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Lowers `size` to `candidate`, or sets it when it is unknown.
void cap_size(double &size, double candidate)
{
    if (!(candidate > 0))
        return;
    size = size <= 0 ? candidate : std::min(size, candidate);
}


layout::TextAtom make_atom(const PageTextObject &object, std::size_t position, bool separate)
{
    layout::TextAtom atom;
    // The position in the caller's vector, not the page object index; build_text_line_units uses
    // it to get from a line back to its objects.
    atom.index = position;
    atom.text = object.text;
    for (std::size_t k = 0; k < 4; ++k)
        atom.corners[k] = {object.quad[2 * k], object.quad[2 * k + 1]};
    atom.angle = object.angle;
    atom.size = object.font_size;
    atom.color = detail::packed_fill_colour(object);
    atom.style = object.ocr_text ? 1 : 0;
    atom.object_index = object.object_index;
    atom.isolated = object.keep_alone || separate;
    atom.leading_space = object.leading_space;
    atom.trailing_space = object.trailing_space;
    return atom;
}

// Where a unit's edges lie along its own baseline and across it.
struct Edges
{
    bool horizontal = true;
    double thickness = 1;
    double start = 0;
    double end = 0;
    double middle = 0;
    double cross = 0;
    double angle = 0;
};

// Start and end follow the reading direction: at 0 degrees a line starts at x0, at 180 degrees at
// x1, at 90 degrees at y0. A slanted line counts as horizontal or vertical by whichever of cosine
// and sine is larger. The floor of 1 on thickness keeps the limits that alignment_of derives from
// it above zero for flat boxes.
Edges edges_of(const TextLineUnit &unit)
{
    Edges e;
    const double radians = unit.angle / kDegrees;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    e.angle = unit.angle;
    e.horizontal = std::fabs(c) >= std::fabs(s);
    if (e.horizontal) {
        e.thickness = std::max(unit.y1 - unit.y0, 1.0);
        e.start = c >= 0 ? unit.x0 : unit.x1;
        e.end = c >= 0 ? unit.x1 : unit.x0;
        e.cross = (unit.y0 + unit.y1) / 2;
    } else {
        e.thickness = std::max(unit.x1 - unit.x0, 1.0);
        e.start = s >= 0 ? unit.y0 : unit.y1;
        e.end = s >= 0 ? unit.y1 : unit.y0;
        e.cross = (unit.x0 + unit.x1) / 2;
    }
    e.middle = (e.start + e.end) / 2;
    return e;
}

// Returns 0 for start, 1 for centre and 2 for end, by counting the nearby parallel lines that
// share each edge with this one. Centre and end need a strict lead over both others: a neighbour
// with the same start and width adds one to all three counts, which gives 0.
int alignment_of(const TextLineUnit &unit, const std::vector<Edges> &all, std::size_t self, bool outline_page,
                 double page_width, double page_height)
{
    const Edges &u = all[self];
    const double tolerance = std::max(0.35 * u.thickness, 1.5);
    int starts = 0, ends = 0, middles = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Edges &v = all[k];
        if (k == self || v.horizontal != u.horizontal || angle_gap(u.angle, v.angle) > 2.0)
            continue;
        const double distance = std::fabs(u.cross - v.cross);
        const double span = std::max(u.thickness, v.thickness);
        // With a span of 10 the distance must be over 7.5, which leaves out pieces of the same
        // line, and at most 120; with a span of 5 the upper limit is 72, not 60.
        if (!(distance > 0.75 * span && distance <= std::max(12 * span, 72.0)))
            continue;
        starts += std::fabs(u.start - v.start) <= tolerance;
        ends += std::fabs(u.end - v.end) <= tolerance;
        middles += std::fabs(u.middle - v.middle) <= tolerance;
    }
    if (middles > starts && middles > ends)
        return 1;
    if (ends > starts && ends > middles)
        return 2;
    if (starts >= 1)
        return 0;
    if (outline_page && detail::is_title_like_label(unit.text))
        return 1;
    const double extent = u.horizontal ? page_width : page_height;
    if (extent > 0 && std::fabs(u.middle - extent / 2) <= std::max(u.thickness / 2, 2.0))
        return 1;
    return 0;
}

// Lowers a known size in two steps: to the median of the unit's own objects, then to 1.1 times the
// median of nearby text that did not come from OCR. Own sizes around 14 beside text of 10 end at
// 11. Without usable neighbours the first result stands.
void size_ocr_unit(TextLineUnit &unit, const std::vector<PageTextObject> &objects, double page_width,
                   double page_height)
{
    std::vector<double> own;
    for (const PageTextObject *object : unit.source_objects)
        if (object->font_size > 0)
            own.push_back(object->font_size);
    cap_size(unit.source_size, median(own));

    const double diagonal = std::hypot(page_width, page_height);
    const double cx = (unit.x0 + unit.x1) / 2;
    const double cy = (unit.y0 + unit.y1) / 2;
    struct Neighbour
    {
        double distance;
        std::int32_t object_index;
        std::size_t position;
        double size;
    };
    std::vector<Neighbour> neighbours;
    for (std::size_t k = 0; k < objects.size(); ++k) {
        const PageTextObject &object = objects[k];
        if (object.ocr_text || !(object.font_size > 0) || angle_gap(object.angle, unit.angle) > 8.0)
            continue;
        const double distance =
            std::hypot((object.left + object.right) / 2 - cx, (object.bottom + object.top) / 2 - cy);
        // On a 600 by 800 page the diagonal is 1000, so neighbours may be up to 180 away. With no
        // page size there is no distance limit.
        if (diagonal > 0 && !(distance <= 0.18 * diagonal))
            continue;
        neighbours.push_back({distance, object.object_index, k, object.font_size});
    }
    // Equal distances go by object index, so a page gives the same sizes on every run.
    std::sort(neighbours.begin(), neighbours.end(), [](const Neighbour &a, const Neighbour &b) {
        if (a.distance != b.distance)
            return a.distance < b.distance;
        if (a.object_index != b.object_index)
            return a.object_index < b.object_index;
        return a.position < b.position;
    });
    std::vector<double> sizes;
    for (std::size_t k = 0; k < neighbours.size() && k < 8; ++k)
        sizes.push_back(neighbours[k].size);
    const double m = median(sizes);
    if (m > 0)
        cap_size(unit.source_size, 1.1 * m);
}

// remove_if calls the predicate once for each unit and keeps the order of those that stay. The
// counting predicate in build_text_line_units depends on that.
template <typename Predicate>
std::size_t drop_units(std::vector<TextLineUnit> &units, Predicate predicate)
{
    const auto kept = std::remove_if(units.begin(), units.end(), predicate);
    const auto dropped = static_cast<std::size_t>(units.end() - kept);
    units.erase(kept, units.end());
    return dropped;
}

} // namespace

namespace detail {

// Red goes in the top byte and alpha in the lowest, so opaque red packs to 0xFF0000FF. Clamping
// comes before the cast because a negative value would otherwise turn into a huge one and spill
// into the other channels.
std::uint32_t packed_fill_colour(const PageTextObject &object)
{
    auto channel = [](std::int32_t v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
    return channel(object.fill_r) << 24 | channel(object.fill_g) << 16 | channel(object.fill_b) << 8
           | channel(object.fill_a);
}

// A word here is an unbroken run of letters: "SECTION A-A" has 9 letters in 3 words and passes.
// One lower-case letter or one of the listed marks rejects the text at once, while digits only
// separate words.
bool is_title_like_label(const std::string &text)
{
    int letters = 0, words = 0;
    bool in_word = false;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == ',' || b == '.' || b == '/' || b == ':' || b == ';' || b == '\\' || is_lower(b))
            return false;
        const bool letter = is_letter(b);
        letters += letter;
        words += letter && !in_word;
        in_word = letter;
    }
    if (letters < 4 || words < 1 || words > 12)
        return false;
    std::size_t begin = 0;
    while (begin < text.size() && layout::detail::is_white(static_cast<unsigned char>(text[begin])))
        ++begin;
    // No lower case is left, so the text is already upper-cased.
    const std::string rest = text.substr(begin);
    return rest.rfind("DN", 0) != 0 && rest.rfind("BOP", 0) != 0;
}

bool is_geometric_axis_label(const std::string &text)
{
    if (text.size() < 2 || text.size() > 5)
        return false;
    std::size_t at = 0;
    // A leading N counts as a prefix only from three characters on: "NX1" is checked from the X,
    // while "NX" is checked from the N and fails. "X1" and "Y12" pass, "X1A" does not.
    if (text.size() >= 3 && (text[0] == 'N' || text[0] == 'n'))
        at = 1;
    const char axis = text[at];
    if (axis != 'X' && axis != 'Y' && axis != 'x' && axis != 'y')
        return false;
    if (at + 1 >= text.size())
        return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at + 1), text.end(),
                       [](char ch) { return is_digit(static_cast<unsigned char>(ch)); });
}

bool is_compact_schematic_code(const std::string &text)
{
    // "QTY" has the shape of a code but is excluded, so build_text_line_units leaves it in for
    // translation. A digit anywhere, as in "P1", also means no code.
    if (text.empty() || text.size() > 3 || text == "QTY")
        return false;
    return std::all_of(text.begin(), text.end(), [](char ch) { return is_upper(static_cast<unsigned char>(ch)); });
}

// Folds case and turns each run of other characters into one space before searching, so
// "[Windows-OLE Object]" becomes "windows ole object" and matches.
bool is_windows_ole_placeholder(const std::string &text)
{
    std::string normal;
    bool gap = false;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (is_letter(b) || is_digit(b)) {
            if (gap && !normal.empty())
                normal += ' ';
            gap = false;
            normal += zvk::ascii::to_lower(ch);
        } else {
            gap = true;
        }
    }
    return normal.find("windows ole object") != std::string::npos;
}

} // namespace detail

std::string pdf_unit_id(int page_index, std::size_t unit_number)
{
    char id[64];
    std::snprintf(id, sizeof id, "p%04lld-r%04zu", static_cast<long long>(page_index) + 1, unit_number);
    return id;
}

// Stops at the first text object at any depth. The render mode is not looked at, so invisible text
// inside a form counts too. Null and non-form objects give false.
bool form_contains_text(pa::PageObject *object)
{
    if (!object || pa::page_obj_get_type(object) != pa::PAGEOBJ_FORM)
        return false;
    // The layer bounds form nesting, so the recursion is bounded too.
    const int count = pa::form_obj_count_objects(object);
    for (int i = 0; i < count; ++i) {
        pa::PageObject *child = pa::form_obj_get_object(object, static_cast<unsigned long>(i));
        if (!child)
            continue;
        if (pa::page_obj_get_type(child) == pa::PAGEOBJ_TEXT || form_contains_text(child))
            return true;
    }
    return false;
}

std::vector<PageTextObject> collect_page_text_objects(pa::Page *page, pa::TextPage *text_page, bool refuse_form_text,
                                                      std::string &error, std::vector<std::string> &notes,
                                                      bool include_empty)
{
    std::vector<PageTextObject> objects;
    const int count = pa::page_count_objects(page);
    for (int index = 0; index < count; ++index) {
        pa::PageObject *object = pa::page_get_object(page, index);
        if (!object)
            continue;
        const int type = pa::page_obj_get_type(object);
        if (type == pa::PAGEOBJ_FORM && form_contains_text(object)) {
            // Refusing gives up the whole page, including records already collected. The caller
            // has to look at error, because a page without text gives an empty list as well.
            if (refuse_form_text) {
                error = "page contains text inside a Form XObject; safe replacement is not enabled";
                return {};
            }
            notes.push_back("text inside Form XObject was preserved and not translated");
            continue;
        }
        // Render mode 3 draws nothing in PDF, so such text is left out along with the non-text
        // objects.
        if (type != pa::PAGEOBJ_TEXT || pa::text_obj_get_text_render_mode(object) == 3)
            continue;
        PageTextObject record;
        record.object = object;
        record.object_index = index;
        const std::string untrimmed = text_object_text(object, text_page, true);
        record.text = trim_blank(untrimmed);
        if (record.text.empty() && !include_empty)
            continue;
        // A show of spaces alone is a word break on both sides.
        record.leading_space = !untrimmed.empty() && (untrimmed.front() == ' ' || untrimmed.front() == '\t');
        record.trailing_space = !untrimmed.empty() && (untrimmed.back() == ' ' || untrimmed.back() == '\t');
        float left = 0, bottom = 0, right = 0, top = 0;
        // The negated comparisons also reject NaN, so each record that is kept has a box with
        // positive width and height.
        if (!pa::page_obj_get_bounds(object, &left, &bottom, &right, &top) || !(right > left) || !(top > bottom)) {
            notes.push_back("text object with unreadable bounds was preserved");
            continue;
        }
        record.left = left;
        record.bottom = bottom;
        record.right = right;
        record.top = top;
        pa::FsQuadPointsF quad;
        if (pa::page_obj_get_rotated_bounds(object, &quad))
            record.quad = {quad.x1, quad.y1, quad.x2, quad.y2, quad.x3, quad.y3, quad.x4, quad.y4};
        else
            record.quad = {record.left, record.bottom, record.right, record.bottom,
                           record.right, record.top, record.left, record.top};
        float size = 0;
        if (pa::text_obj_get_font_size(object, &size) && size > 0)
            record.font_size = size;
        pa::FsMatrix matrix;
        // The angle comes from the matrix's horizontal axis, so a = 0, b = 1 gives 90. The font
        // size is scaled by the length of its vertical axis: size 1 under a matrix of 12 0 0 12
        // gives 12.
        if (pa::page_obj_get_matrix(object, &matrix)) {
            record.angle = finite_angle(std::atan2(double(matrix.b), double(matrix.a)) * kDegrees);
            const double scale = std::hypot(double(matrix.c), double(matrix.d));
            if (record.font_size > 0 && scale > 0)
                record.font_size *= scale;
        }
        unsigned int r = 0, g = 0, b = 0, a = 255;
        pa::page_obj_get_fill_color(object, &r, &g, &b, &a);
        record.fill_r = static_cast<std::int32_t>(std::min(r, 255u));
        record.fill_g = static_cast<std::int32_t>(std::min(g, 255u));
        record.fill_b = static_cast<std::int32_t>(std::min(b, 255u));
        record.fill_a = static_cast<std::int32_t>(std::min(a, 255u));
        objects.push_back(std::move(record));
    }
    return objects;
}

// Matches by trimmed text from the end of both lists, and each object can be taken once. With
// objects "A", "B", "A" and one OCR text "A", the last object is marked and the first stays
// native. A text that finds no object is passed over.
void mark_ocr_text_objects(std::vector<PageTextObject> &objects,
                           const std::vector<plexa::scan_pdf::ReconstructedText> &texts)
{
    std::vector<bool> taken(objects.size(), false);
    for (auto text = texts.rbegin(); text != texts.rend(); ++text) {
        const std::string wanted = trim_blank(text->text);
        if (wanted.empty())
            continue;
        for (std::size_t k = objects.size(); k-- > 0;) {
            if (taken[k] || objects[k].text != wanted)
                continue;
            objects[k].ocr_text = true;
            objects[k].keep_alone = text->from_embedded_evidence;
            taken[k] = true;
            break;
        }
    }
}

std::vector<TextLineUnit> build_text_line_units(int page_index, std::vector<PageTextObject> &objects,
                                                bool outline_page, bool protect, std::vector<std::string> &notes,
                                                const std::set<std::size_t> *separate_objects, double page_width,
                                                double page_height,
                                                const std::vector<layout::NativeTextBarrier> &rules)
{
    std::vector<layout::TextAtom> atoms;
    atoms.reserve(objects.size());
    // Records with an inset host get no atom of their own. The atom still carries k, so the
    // skipped ones do not shift the mapping.
    for (std::size_t k = 0; k < objects.size(); ++k)
        if (objects[k].inset_host < 0)
            atoms.push_back(make_atom(objects[k], k, separate_objects && separate_objects->count(k)));

    const layout::TextLineReconstructor reconstructor(layout::TextLineReconstructionOptions{
        3.0, 0.6, 2.0, 0.35, 1.8, 0.72, 0.6, 0.16});
    const std::vector<layout::TextLine> lines = reconstructor.reconstruct(atoms, rules);

    std::vector<TextLineUnit> units;
    units.reserve(lines.size());
    for (const layout::TextLine &line : lines) {
        if (line.atom_indices.empty())
            continue;
        TextLineUnit unit;
        unit.index = page_index;
        unit.type = "text_line";
        unit.text = line.text;
        unit.x0 = line.min_x;
        unit.y0 = line.min_y;
        unit.x1 = line.max_x;
        unit.y1 = line.max_y;
        unit.angle = line.angle;
        for (const std::uint64_t atom : line.atom_indices)
            if (atom < objects.size())
                unit.source_objects.push_back(&objects[atom]);
        if (unit.source_objects.empty())
            continue;
        // The first object speaks for the whole line: its OCR flag and colour become the unit's.
        const PageTextObject &first = *unit.source_objects.front();
        unit.ocr_text = first.ocr_text;
        unit.fill_r = first.fill_r;
        unit.fill_g = first.fill_g;
        unit.fill_b = first.fill_b;
        unit.fill_a = first.fill_a;
        unit.line_measure = line.confidence;
        // A single object sets no oriented box and no source size here; for an OCR unit,
        // size_ocr_unit can still supply the size.
        if (line.atom_indices.size() >= 2 && line.min_u < line.max_u && line.min_v < line.max_v) {
            unit.has_oriented_box = true;
            unit.umin = line.min_u;
            unit.umax = line.max_u;
            unit.vmin = line.min_v;
            unit.vmax = line.max_v;
            unit.source_size = line.size;
        }
        units.push_back(std::move(unit));
    }
    attach_inset_signs(units, objects);

    // Every unit against every other, before any is dropped.
    std::vector<Edges> edges;
    edges.reserve(units.size());
    for (const TextLineUnit &unit : units)
        edges.push_back(edges_of(unit));
    // Relies on edges and units sharing indices, which drop_units would break by shifting the
    // units.
    for (std::size_t k = 0; k < units.size(); ++k)
        units[k].alignment = alignment_of(units[k], edges, k, outline_page, page_width, page_height);

    for (TextLineUnit &unit : units)
        if (unit.ocr_text)
            size_ocr_unit(unit, objects, page_width, page_height);

    // Applies even when protect is off. Dropping a unit takes only its line out of the result; its
    // objects stay in the caller's list.
    const std::size_t axis_labels =
        drop_units(units, [](const TextLineUnit &unit) { return detail::is_geometric_axis_label(unit.text); });
    if (axis_labels > 0)
        notes.push_back("preserved " + std::to_string(axis_labels) + " geometric axis labels as non-language objects");

    if (protect) {
        std::size_t codes = 0, placeholders = 0;
        drop_units(units, [&](const TextLineUnit &unit) {
            if (detail::is_windows_ole_placeholder(unit.text)) {
                ++placeholders;
                return true;
            }
            if (detail::is_compact_schematic_code(unit.text)) {
                ++codes;
                return true;
            }
            return false;
        });
        if (codes > 0)
            notes.push_back("preserved " + std::to_string(codes) + " compact schematic code labels");
        if (placeholders > 0)
            notes.push_back("preserved Windows OLE placeholder because embedded source content is unavailable");
    }

    // Numbered after the drops, so ids run from r0001 without gaps, and a change to a filter above
    // also changes the ids.
    for (std::size_t k = 0; k < units.size(); ++k) {
        units[k].id = pdf_unit_id(page_index, k + 1);
        if (protect)
            units[k].protected_tokens = protected_translation_tokens(units[k].text);
    }
    return units;
}

// Fills in what is known from the source line alone; the other fields of the region keep their
// defaults.
PdfRegionReport source_region_report(const TextLineUnit &unit)
{
    PdfRegionReport region;
    region.id = unit.id;
    region.source = unit.text;
    region.source_chars = count_pdf_chars(unit.text);
    region.source_objects = unit.source_objects.size();
    region.line_measure = unit.line_measure;
    return region;
}

} // namespace plexa::translation
