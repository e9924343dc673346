/*
 * Turns the text objects of one page into translation units and tells which of them the content
 * stream can give up. Objects become atoms, atoms are joined into spans, spans into line units,
 * and line units, seen as rows, into paragraphs; the page's drawn rules are handed to the span,
 * line and paragraph steps. The stages are tied by position: `atoms[k]` describes `objects[k]` and
 * `records[k]` describes `lines[k]`, so none of these lists may be reordered while a later step
 * uses it. The finished units point into the caller's `objects`.
 */
#include "pdf/translation/NativeStreamUnits.h"
#include "pdf/translation/NativeStreamUnits_p.h"
#include "pdf/translation/TextLineUnits_p.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/reader/LayoutGeometry_p.h"
#include "pdf/reader/NativeStreamDocument.h"
#include "pdf/reader/NativeStreamVerify.h"
#include "pdf/translation/PdfPublication.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace pa = plexa::pdfapi;

namespace plexa::translation {

namespace {

constexpr double kRadians = 3.14159265358979323846 / 180.0;

// `position` must be the object's place in the page's object list, because later steps use the
// atom's index to find the object again. Fields that need the matrix or the part record keep their
// defaults when either is absent.
layout::NativeTextAtom make_atom(const PageTextObject &object, std::size_t position, pa::TextPage *text_page,
                                 const NativeStreamPage &native)
{
    layout::NativeTextAtom atom;
    atom.index = position;
    atom.text = object.text;
    for (std::size_t k = 0; k < 4; ++k)
        atom.corners[k] = {object.quad[2 * k], object.quad[2 * k + 1]};
    atom.angle = object.angle;
    atom.size = object.font_size;
    atom.color = detail::packed_fill_colour(object);
    atom.object_index = object.object_index;
    // The layer's font handle is per object; spans and paragraphs compare fonts.
    atom.font = static_cast<const pa::Font *>(pa::font_get_identity(pa::text_obj_get_font(object.object)));
    atom.render_mode = pa::text_obj_get_text_render_mode(object.object);
    atom.part_id = native_stream_part_id(object.object);
    const NativeStreamPartInfo *part = native.part_info(atom.part_id);
    if (part) {
        atom.text_object = part->text_object;
        atom.raw_bytes = part->text;
    }
    const std::string untrimmed = text_object_text(object.object, text_page, true);
    atom.leading_space = !untrimmed.empty() && untrimmed.front() == ' ';
    atom.trailing_space = !untrimmed.empty() && untrimmed.back() == ' ';
    pa::FsMatrix m;
    if (pa::page_obj_get_matrix(object.object, &m)) {
        // Turns the origin (e, f) back by the text angle, so parts on one line share a baseline
        // whatever their direction. At 90 degrees an origin of (100, 300) gives baseline -100 and
        // start advance 300.
        const double a = atom.angle * kRadians, c = std::cos(a), s = std::sin(a);
        atom.baseline = c * m.f - s * m.e;
        atom.start_advance = c * m.e + s * m.f;
        float nominal = 0;
        if (part && part->advance && pa::text_obj_get_font_size(object.object, &nominal)) {
            // The advance is taken per unit of font size, then scaled by that size and the length
            // of the matrix's x axis: 2.5 at size 12 with a = 0, b = 2 adds 2.5 * 12 * 2 = 60. A
            // result that is not finite is still stored, so check `advance_known` before reading
            // `end_advance`.
            atom.end_advance = atom.start_advance + *part->advance * nominal * std::hypot(double(m.a), double(m.b));
            atom.advance_known = std::isfinite(atom.end_advance);
        }
    }
    return atom;
}

} // namespace

// Copies the atom with the lowest part id, then lays the unit's own text, angle and box over it.
// The unit's sources must lie in the array that starts at `first_object`, since their atoms are
// found by pointer subtraction.
layout::NativeTextRow detail::native_text_row(const TextLineUnit &unit, std::size_t k,
                                              const std::vector<layout::NativeTextAtom> &atoms,
                                              const PageTextObject *first_object,
                                              const std::set<std::size_t> &separate_atoms,
                                              const std::function<bool(int)> &supports)
{
    layout::NativeTextRow row;
    row.index = k;
    if (unit.source_objects.empty())
        return row;
    auto atom_of = [&](const PageTextObject *object) -> const layout::NativeTextAtom & {
        return atoms[static_cast<std::size_t>(object - first_object)];
    };
    const layout::NativeTextAtom *low = &atom_of(unit.source_objects.front());
    const layout::NativeTextAtom *high = low;
    // Sources need not stand in stream order, so both ends of the part range are searched for
    // instead of taking the first and last source.
    for (const PageTextObject *object : unit.source_objects) {
        const layout::NativeTextAtom &atom = atom_of(object);
        if (atom.part_id < low->part_id)
            low = &atom;
        if (atom.part_id > high->part_id)
            high = &atom;
    }
    // This assignment replaces the whole atom part of the row, its index included, which is why
    // the index is set again right after it.
    static_cast<layout::NativeTextAtom &>(row) = *low;
    row.index = k;
    row.text = unit.text;
    row.angle = unit.angle;
    const double a = unit.angle * kRadians, c = std::cos(a), s = std::sin(a);
    // The inverse of the turn in `make_atom`: at 90 degrees (u, v) = (300, -100) comes back as
    // (100, 300).
    auto page_point = [&](double u, double v) { return layout::LayoutPoint{u * c - v * s, u * s + v * c}; };
    row.corners = {page_point(unit.umin, unit.vmin), page_point(unit.umax, unit.vmin),
                   page_point(unit.umax, unit.vmax), page_point(unit.umin, unit.vmax)};
    row.last_part_id = high->part_id;
    row.last_text_object = high->text_object;
    row.barrier_split = false;
    std::set<std::int32_t> parts;
    bool same_drawing = true;
    for (const PageTextObject *object : unit.source_objects) {
        const layout::NativeTextAtom &atom = atom_of(object);
        row.barrier_split = row.barrier_split || separate_atoms.count(atom.index) > 0;
        parts.insert(atom.part_id);
        // The limits scale with the lowest part's size: at size 10, sizes may differ by 0.01 and
        // baselines by 0.5. One part outside them is enough to make the row mixed.
        if (atom.font != low->font || atom.render_mode != low->render_mode || atom.color != low->color
            || std::fabs(atom.size - low->size) > 0.001 * low->size
            || layout::detail::angle_distance(atom.angle, unit.angle) > 0.01
            || std::fabs(atom.baseline - low->baseline) > 0.05 * low->size)
            same_drawing = false;
    }
    // Without this the font copied from the lowest part would stand for the whole row, though its
    // parts are drawn differently.
    if (!same_drawing)
        row.font = nullptr;
    // The ids must fill their range without a gap: parts 5, 6 and 7 give 3 == 7 - 5 + 1, while 5
    // and 7 give 2 against 3. The set counts a part once even when several sources share it, and
    // the 64-bit subtraction cannot overflow.
    row.contiguous = low->part_id >= 0
                     && std::int64_t(parts.size()) == std::int64_t(high->part_id) - std::int64_t(low->part_id) + 1
                     && std::all_of(parts.begin(), parts.end(), [&](std::int32_t id) { return supports(id); });
    return row;
}

// Stroked paths give a barrier for their straight edges; unstroked ones count only when they are
// filled and thin enough to be a rule. Paths whose draw mode or matrix cannot be read are passed
// over.
std::vector<layout::NativeTextBarrier> native_stream_barriers(pa::Page *page)
{
    std::vector<layout::NativeTextBarrier> barriers;
    const int count = pa::page_count_objects(page);
    for (int index = 0; index < count; ++index) {
        pa::PageObject *object = pa::page_get_object(page, index);
        if (!object || pa::page_obj_get_type(object) != pa::PAGEOBJ_PATH)
            continue;
        int fill = 0;
        bool stroke = false;
        pa::FsMatrix m;
        if (!pa::path_get_draw_mode(object, &fill, &stroke) || !pa::page_obj_get_matrix(object, &m))
            continue;
        if (!stroke) {
            // Word and others draw cell borders as thin filled rectangles:
            // their middle line is the rule.
            if (fill != 0 && pa::path_count_segments(object) <= 6) {
                float left = 0, bottom = 0, right = 0, top = 0;
                if (pa::page_obj_get_bounds(object, &left, &bottom, &right, &top)) {
                    const double w = double(right) - left, h = double(top) - bottom;
                    constexpr double kThin = 2.0;
                    // A rule is at most 2 units thick and at least four times as long as it is
                    // thick: 0.5 by 20 passes as a vertical line at its middle x, a 2 by 2 square
                    // passes neither test. The floor of 0.25 asks for a length of at least 1 even
                    // from a box of zero thickness.
                    if (w >= 0 && h >= 0 && w <= kThin && h >= 4 * std::max(w, 0.25))
                        barriers.push_back({(left + right) / 2.0, double(bottom), (left + right) / 2.0, double(top)});
                    else if (w >= 0 && h >= 0 && h <= kThin && w >= 4 * std::max(h, 0.25))
                        barriers.push_back({double(left), (bottom + top) / 2.0, double(right), (bottom + top) / 2.0});
                }
            }
            continue;
        }
        // `px`, `py` hold the previous point and `sx`, `sy` the start of the subpath; `chained`
        // tells whether a straight edge may start from the previous point.
        double px = 0, py = 0, sx = 0, sy = 0;
        bool chained = false;
        const int segments = pa::path_count_segments(object);
        for (int k = 0; k < segments; ++k) {
            pa::PathSegment *segment = pa::path_get_path_segment(object, k);
            float x = 0, y = 0;
            // An unreadable point breaks the chain, so that no barrier is drawn across the gap it
            // leaves.
            if (!segment || !pa::path_segment_get_point(segment, &x, &y)) {
                chained = false;
                continue;
            }
            const double qx = m.a * x + m.c * y + m.e, qy = m.b * x + m.d * y + m.f;
            const int type = pa::path_segment_get_type(segment);
            if (type == pa::SEGMENT_MOVETO) {
                sx = qx, sy = qy;
            } else if (type == pa::SEGMENT_LINETO && chained) {
                barriers.push_back({px, py, qx, qy});
            }
            chained = type == pa::SEGMENT_LINETO || type == pa::SEGMENT_MOVETO;
            // Closing adds the edge back to the subpath's start: a move, three lines and a close
            // give four barriers. Ending the chain keeps the closing point from starting another
            // edge.
            if (pa::path_segment_get_close(segment) && chained) {
                barriers.push_back({qx, qy, sx, sy});
                chained = false;
            }
            px = qx, py = qy;
        }
    }
    return barriers;
}

void ensure_oriented_box(TextLineUnit &unit)
{
    unit.cover = false;
    unit.single_line = true;
    if (unit.has_oriented_box)
        return;
    // u runs along the text and v across it, so the box is tight for turned text too. With no
    // sources the limits stay infinite, the box test below fails and the unit's own box values are
    // left alone.
    const double a = unit.angle * kRadians, c = std::cos(a), s = std::sin(a);
    double umin = INFINITY, umax = -INFINITY, vmin = INFINITY, vmax = -INFINITY;
    double size = unit.source_size > 0 ? unit.source_size : 0;
    for (const PageTextObject *object : unit.source_objects) {
        for (std::size_t k = 0; k < 4; ++k) {
            const double x = object->quad[2 * k], y = object->quad[2 * k + 1];
            const double u = x * c + y * s, v = -x * s + y * c;
            umin = std::min(umin, u), umax = std::max(umax, u);
            vmin = std::min(vmin, v), vmax = std::max(vmax, v);
        }
        // Keeps the smallest positive size: sources of 12 and 10 give 10, and a unit that already
        // had 9 keeps 9. Sizes of zero or less are ignored.
        if (object->font_size > 0)
            size = size > 0 ? std::min(size, object->font_size) : object->font_size;
    }
    unit.has_oriented_box = umax > umin && vmax > vmin;
    if (unit.has_oriented_box)
        unit.umin = umin, unit.umax = umax, unit.vmin = vmin, unit.vmax = vmax;
    unit.source_size = size;
}

// A page without text objects is a success with no units. The line stage works on the local
// `records`, so its source pointers have to be moved over to `objects` before this returns.
bool build_native_stream_units(pa::Page *page, pa::TextPage *text_page, const NativeStreamPage &native,
                               int page_index, bool refuse_form_text, bool protect_tokens,
                               std::vector<std::string> &notes, std::string &error,
                               std::vector<PageTextObject> &objects, std::vector<TextLineUnit> &units)
{
    objects.clear();
    units.clear();
    std::string collect_error;
    objects = collect_page_text_objects(page, text_page, refuse_form_text, collect_error, notes, true);
    if (!collect_error.empty()) {
        error = collect_error;
        return false;
    }
    if (objects.empty())
        return true;
    // Has to come before the spans are built, because `inset_host` decides below which atoms take
    // part in them.
    fold_inset_signs(objects, text_page);

    std::vector<layout::NativeTextAtom> atoms;
    atoms.reserve(objects.size());
    for (std::size_t k = 0; k < objects.size(); ++k)
        atoms.push_back(make_atom(objects[k], k, text_page, native));
    const std::vector<layout::NativeTextBarrier> barriers = native_stream_barriers(page);
    // Folded signs travel with their hosts, not as spans of their own.
    std::vector<layout::NativeTextAtom> spanned;
    // Leaving atoms out does no harm to the numbering: each atom carries its place in `objects`,
    // not its place in this shorter list.
    spanned.reserve(atoms.size());
    for (std::size_t k = 0; k < atoms.size(); ++k)
        if (objects[k].inset_host < 0)
            spanned.push_back(atoms[k]);
    const std::vector<layout::NativeTextSpan> lines = layout::reconstruct_native_text(spanned, barriers);

    std::vector<PageTextObject> records;
    records.reserve(lines.size());
    std::set<std::size_t> separate_lines, separate_atoms;
    for (const layout::NativeTextSpan &line : lines) {
        // One object lends its remaining fields to the whole line, while text, corners and box are
        // replaced by the line's. `objects` is not empty here, so the upper limit cannot wrap
        // around.
        PageTextObject record = objects[std::min<std::size_t>(line.index, objects.size() - 1)];
        record.text = line.text;
        double l = INFINITY, b = INFINITY, r = -INFINITY, t = -INFINITY;
        for (std::size_t k = 0; k < 4; ++k) {
            record.quad[2 * k] = line.corners[k][0];
            record.quad[2 * k + 1] = line.corners[k][1];
            l = std::min(l, line.corners[k][0]), r = std::max(r, line.corners[k][0]);
            b = std::min(b, line.corners[k][1]), t = std::max(t, line.corners[k][1]);
        }
        record.left = l, record.bottom = b, record.right = r, record.top = t;
        // The outer spaces belong to the first and last atoms of the line, which need not be the
        // object copied above.
        if (!line.atom_indices.empty() && line.atom_indices.back() < objects.size()) {
            record.leading_space = objects[std::size_t(line.atom_indices.front())].leading_space;
            record.trailing_space = objects[std::size_t(line.atom_indices.back())].trailing_space;
        }
        // The same split is noted twice because the numbering differs: the line builder looks
        // lines up by record, `native_text_row` looks parts up by atom.
        if (line.barrier_split) {
            separate_lines.insert(records.size());
            separate_atoms.insert(line.atom_indices.begin(), line.atom_indices.end());
        }
        records.push_back(std::move(record));
    }

    std::vector<TextLineUnit> line_units =
        build_text_line_units(page_index, records, false, protect_tokens, notes, &separate_lines,
                              pa::get_page_width_f(page), pa::get_page_height_f(page), barriers);

    // From here on a unit's sources are the page's text objects, one per part.
    for (TextLineUnit &unit : line_units) {
        // Each source still points at a record, and its offset there is the number of its line.
        // `records` must therefore stay unchanged until this loop has replaced them all.
        std::vector<PageTextObject *> sources;
        for (const PageTextObject *record : unit.source_objects) {
            const layout::NativeTextSpan &line = lines[static_cast<std::size_t>(record - records.data())];
            for (const std::uint64_t atom : line.atom_indices)
                if (atom < objects.size())
                    sources.push_back(&objects[atom]);
        }
        unit.source_objects = std::move(sources);
        ensure_oriented_box(unit);
    }
    // Done before the rows are made, so that the sources a unit ends up with are the ones its row
    // is judged by.
    attach_inset_signs(line_units, objects);

    const std::function<bool(int)> supports = [&native](int id) { return native.supports_part(id); };
    std::vector<layout::NativeTextRow> rows;
    rows.reserve(line_units.size());
    for (std::size_t k = 0; k < line_units.size(); ++k)
        rows.push_back(detail::native_text_row(line_units[k], k, atoms, objects.data(), separate_atoms, supports));

    for (const layout::NativeTextParagraph &paragraph : layout::reconstruct_native_paragraphs(rows, barriers)) {
        if (paragraph.rows.empty() || paragraph.rows.front() >= line_units.size())
            continue;
        TextLineUnit unit = line_units[paragraph.rows.front()];
        // A paragraph of one row keeps its line's unit as it is. A longer one starts from the
        // first line's unit, including its id, and rebuilds what depends on the other lines.
        if (paragraph.rows.size() >= 2) {
            unit.text = paragraph.text;
            unit.alignment = 0;
            unit.source_objects.clear();
            unit.line_boxes.clear();
            for (const std::uint64_t r : paragraph.rows) {
                const TextLineUnit &row = line_units[r];
                unit.source_objects.insert(unit.source_objects.end(), row.source_objects.begin(),
                                           row.source_objects.end());
                // These ranges are measured in each row's own turned frame, so they can be merged
                // only while the joined rows share an angle.
                unit.line_boxes.push_back({row.umin, row.umax, row.vmin, row.vmax});
                unit.x0 = std::min(unit.x0, row.x0), unit.y0 = std::min(unit.y0, row.y0);
                unit.x1 = std::max(unit.x1, row.x1), unit.y1 = std::max(unit.y1, row.y1);
                unit.umin = std::min(unit.umin, row.umin), unit.vmin = std::min(unit.vmin, row.vmin);
                unit.umax = std::max(unit.umax, row.umax), unit.vmax = std::max(unit.vmax, row.vmax);
                // The smallest size and measure win, so lines of size 11 and 10 give a paragraph
                // of size 10.
                unit.source_size = std::min(unit.source_size, row.source_size);
                unit.line_measure = std::min(unit.line_measure, row.line_measure);
            }
            // The codes of every line must come back, not only the first line's.
            if (protect_tokens)
                unit.protected_tokens = protected_translation_tokens(unit.text);
        }
        units.push_back(std::move(unit));
    }
    return true;
}

// Ownership is gathered over all units before any is judged, since a later unit may claim a part
// that an earlier one also uses.
std::vector<bool> native_stream_unit_support(const std::vector<TextLineUnit> &units, const NativeStreamPage &native)
{
    std::map<int, std::set<std::size_t>> owners;
    for (std::size_t m = 0; m < units.size(); ++m)
        for (const PageTextObject *object : units[m].source_objects)
            owners[native_stream_part_id(object->object)].insert(m);
    std::vector<bool> supported(units.size(), false);
    for (std::size_t m = 0; m < units.size(); ++m) {
        bool ok = !units[m].source_objects.empty();
        for (const PageTextObject *object : units[m].source_objects) {
            const int part = native_stream_part_id(object->object);
            // One bad source rules out the whole unit. If part 7 occurs in units 0 and 2 it has
            // two owners and both are refused, while a part listed twice in one unit still has a
            // single owner.
            ok = ok && part >= 0 && native.supports_part(part) && owners[part].size() == 1;
        }
        supported[m] = ok;
    }
    return supported;
}

} // namespace plexa::translation
