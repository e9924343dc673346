/*
 * Decides whether a rewritten page may stand in for its source page. Geometry is compared first,
 * then character positions, then pixels, and the first mismatch ends the check with its message.
 * Marks on the page objects sort characters into edited and kept: kept ones must match in code and
 * box, while edited ones only supply rectangles that are left out of the pixel comparison. The
 * helpers that read and write marks share the same name constants, so text marked as a replacement
 * before the check is recognised during it.
 */
#include "pdf/reader/NativeStreamVerify.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/ScaledPageRender_p.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace plexa::translation {

namespace pa = plexa::pdfapi;

namespace {

// Both names must stay plain ASCII and short, because mark_name gives back an empty string for
// anything else and the mark would then never match.
const char *const kPartMark = "TelvoNativeStreamPart";
const char *const kReplacementMark = "TelvoNativeStreamReplacement";

struct CharacterBox
{
    double left = 0, bottom = 0, right = 0, top = 0;
    // Gives boxes of one character code a fixed order, left edge first, so two pages can be
    // compared index by index whatever order their text comes in. The ordering needs finite
    // values, which collect_characters checks before storing a box.
    bool operator<(const CharacterBox &o) const
    {
        return std::tie(left, bottom, right, top) < std::tie(o.left, o.bottom, o.right, o.top);
    }
};

using CharacterMap = std::map<unsigned, std::vector<CharacterBox>>;

// Names longer than this are no marks of ours.
constexpr unsigned long kMaxNameBytes = 256;

std::string mark_name(pa::PageObjectMark *mark)
{
    unsigned long length = 0;
    // The first call only asks for the size in bytes; a name that is empty or too long is dropped
    // before anything is allocated.
    if (!pa::page_obj_mark_get_name(mark, nullptr, 0, &length) || length < 2 || length > kMaxNameBytes)
        return {};
    // The name arrives as 16-bit units, so the byte count is halved and rounded up: 44 bytes give
    // 22 units.
    std::vector<unsigned short> buffer((length + 1) / 2, 0);
    if (!pa::page_obj_mark_get_name(mark, buffer.data(), static_cast<unsigned long>(buffer.size() * 2), &length))
        return {};
    std::string name;
    for (unsigned short unit : buffer) {
        if (unit == 0)
            break;
        if (unit >= 0x80)
            return {};
        name += static_cast<char>(unit);
    }
    return name;
}

// Marks with other names are skipped, but a wanted mark without a usable Id makes the whole result
// -1, even when an earlier one was valid.
int mark_id(pa::PageObject *object, const char *wanted)
{
    const int count = pa::page_obj_count_marks(object);
    if (count < 1)
        return -1;
    int found = -1;
    for (int i = 0; i < count; ++i) {
        pa::PageObjectMark *mark = pa::page_obj_get_mark(object, static_cast<unsigned long>(i));
        if (!mark || mark_name(mark) != wanted)
            continue;
        int value = -1;
        if (!pa::page_obj_mark_get_param_int_value(mark, "Id", &value) || value < 0)
            return -1;
        // Two marks of one name are ambiguous.
        if (found >= 0)
            return -1;
        found = value;
    }
    return found;
}

struct CollectedCharacters
{
    // Boxes of characters that must survive, grouped by character code.
    CharacterMap kept;
    std::vector<CharacterBox> edited;
};

// Fails as a whole when one visible character has no object or no finite box, since a character
// left out here would go unchecked. The text page is closed on that path too.
bool collect_characters(pa::Page *page, const std::set<int> &target_ids, CollectedCharacters *out)
{
    pa::TextPage *text = pa::text_load_page(page);
    if (!text)
        return false;
    bool ok = true;
    pa::PageObject *lastObject = nullptr;
    bool lastEdited = false;
    const int count = pa::text_count_chars(text);
    if (count < 0)
        ok = false;
    for (int i = 0; ok && i < count; ++i) {
        const int generated = pa::text_is_generated(text, i);
        if (generated < 0) {
            ok = false;
            break;
        }
        if (generated == 1)
            continue;
        const unsigned code = pa::text_get_unicode(text, i);
        // Tab, line feed, carriage return and space are passed over before the object and box are
        // looked up, so whitespace can neither fail the page nor count as a difference.
        if (code == 9 || code == 10 || code == 13 || code == 32)
            continue;
        pa::PageObject *object = pa::text_get_text_object(text, i);
        CharacterBox box;
        if (!object || !pa::text_get_char_box(text, i, &box.left, &box.right, &box.bottom, &box.top)
            || !std::isfinite(box.left) || !std::isfinite(box.right) || !std::isfinite(box.bottom)
            || !std::isfinite(box.top)) {
            ok = false;
            break;
        }
        // A text object's characters come one after another: its marks are read once.
        if (object != lastObject) {
            const int part = native_stream_part_id(object);
            // The candidate is collected with an empty target set, so there only a replacement
            // mark makes text edited; a part mark alone leaves it among the kept characters.
            lastEdited = (part >= 0 && target_ids.count(part)) || native_stream_replacement_id(object) >= 0;
            lastObject = object;
        }
        if (lastEdited)
            out->edited.push_back(box);
        else
            out->kept[code].push_back(box);
    }
    pa::text_close_page(text);
    for (auto &entry : out->kept)
        std::sort(entry.second.begin(), entry.second.end());
    return ok;
}

// Half a pixel per point: enough to see a drawing change, small to compare.
constexpr double kScale = 0.5;

// BGRA rows without padding, as the layer's BITMAP_BGRA holds them.
bool render(pa::Page *page, ScaledRendering *out)
{
    return render_scaled_page(page, kScale, out) && out->format == pa::BITMAP_BGRA;
}

// Sets the mask over one glyph box, widened by 1.5 points on each side to take in edge pixels. All
// four corners are mapped because page rotation can swap or flip the axes, so no single corner is
// sure to be the minimum.
bool mark_box(pa::Page *page, const CharacterBox &box, int width, int height, std::vector<bool> &mask)
{
    const double grow = 1.5;
    const double xs[2] = {box.left - grow, box.right + grow};
    const double ys[2] = {box.bottom - grow, box.top + grow};
    int minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool first = true;
    for (double x : xs) {
        for (double y : ys) {
            int dx = 0, dy = 0;
            if (!pa::page_to_device(page, 0, 0, width, height, 0, x, y, &dx, &dy))
                return false;
            if (first) {
                minX = maxX = dx;
                minY = maxY = dy;
                first = false;
            }
            minX = std::min(minX, dx), maxX = std::max(maxX, dx);
            minY = std::min(minY, dy), maxY = std::max(maxY, dy);
        }
    }
    // The uneven limits make a box off the page cover nothing: at width 300, x from 310 to 320
    // becomes 300 to 299, and -20 to -5 becomes 0 to -1, so the loops do not run.
    minX = std::clamp(minX, 0, width), minY = std::clamp(minY, 0, height);
    maxX = std::clamp(maxX, -1, width - 1), maxY = std::clamp(maxY, -1, height - 1);
    for (int y = minY; y <= maxY; ++y)
        for (int x = minX; x <= maxX; ++x)
            mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = true;
    return true;
}

// A box missing on both pages counts as equal, one missing on a single page as a difference.
bool same_box(bool (*get)(pa::Page *, float *, float *, float *, float *), pa::Page *a, pa::Page *b)
{
    float av[4] = {}, bv[4] = {};
    const bool ha = get(a, &av[0], &av[1], &av[2], &av[3]);
    const bool hb = get(b, &bv[0], &bv[1], &bv[2], &bv[3]);
    if (ha != hb)
        return false;
    if (!ha)
        return true;
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(av[i]) || !std::isfinite(bv[i]) || std::fabs(double(av[i]) - double(bv[i])) > 0.01)
            return false;
    return true;
}

bool verify(pa::Page *source, pa::Page *candidate, const std::set<int> &target_ids, std::string *error)
{
    auto failed = [error](const char *message) {
        if (error)
            *error = message;
        return false;
    };
    if (!source || !candidate || pa::page_get_rotation(source) != pa::page_get_rotation(candidate)
        || std::fabs(double(pa::get_page_width_f(source)) - pa::get_page_width_f(candidate)) > 0.01
        || std::fabs(double(pa::get_page_height_f(source)) - pa::get_page_height_f(candidate)) > 0.01
        || !same_box(pa::page_get_media_box, source, candidate) || !same_box(pa::page_get_crop_box, source, candidate))
        return failed("native stream page geometry changed");
    CollectedCharacters before, after;
    if (!collect_characters(source, target_ids, &before))
        return failed("native stream source character mapping could not be verified");
    // No target ids are passed, so a part meant to be removed but still present shows up as an
    // extra kept character.
    if (!collect_characters(candidate, {}, &after))
        return failed("native stream candidate character mapping could not be verified");
    // With equal numbers of distinct codes, finding each source code in the candidate also proves
    // that the candidate has no additional ones.
    if (before.kept.size() != after.kept.size())
        return failed("native stream character sets changed");
    for (const auto &[code, boxes] : before.kept) {
        auto other = after.kept.find(code);
        if (other == after.kept.end() || other->second.size() != boxes.size())
            return failed("native stream changed non-target characters");
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            const CharacterBox &a = boxes[i], &b = other->second[i];
            if (std::fabs(a.left - b.left) > 0.02 || std::fabs(a.bottom - b.bottom) > 0.02
                || std::fabs(a.right - b.right) > 0.02 || std::fabs(a.top - b.top) > 0.02)
                return failed("native stream moved non-target characters");
        }
    }
    ScaledRendering first, second;
    if (!render(source, &first) || !render(candidate, &second) || first.width != second.width
        || first.height != second.height)
        return failed("native stream appearance could not be rendered");
    // One flag per pixel, row by row, in the same order as the bitmap. Both pages mark into it, so
    // the places of removed and of inserted glyphs are all excluded; one size serves both because
    // the renderings were just found equal in size.
    std::vector<bool> mask(static_cast<std::size_t>(first.width) * static_cast<std::size_t>(first.height), false);
    for (const CharacterBox &box : before.edited)
        if (!mark_box(source, box, first.width, first.height, mask))
            return failed("native stream source mask could not be mapped");
    for (const CharacterBox &box : after.edited)
        if (!mark_box(candidate, box, first.width, first.height, mask))
            return failed("native stream replacement mask could not be mapped");
    std::uint64_t compared = 0, changed = 0, sum = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i])
            continue;
        const std::uint8_t *p = first.pixels.data() + i * 4, *q = second.pixels.data() + i * 4;
        int largest = 0;
        // Only the three colour bytes are compared; the fourth, alpha, is ignored.
        for (int c = 0; c < 3; ++c) {
            const int diff = std::abs(int(p[c]) - int(q[c]));
            sum += static_cast<std::uint64_t>(diff);
            largest = std::max(largest, diff);
        }
        ++compared;
        if (largest > 32)
            ++changed;
    }
    // Two limits work together: the mean difference catches a faint change over a wide area, the
    // share of changed pixels a strong local one. With 120,000 pixels compared, more than 600
    // differing by over 32 in some channel fail the page. A fully masked page fails as well, since
    // nothing was compared.
    if (compared == 0 || double(sum) / (3.0 * double(compared)) > 1.5 || double(changed) / double(compared) > 0.005)
        return failed("native stream changed drawing appearance outside edited glyphs");
    return true;
}

} // namespace

int native_stream_part_id(pa::PageObject *object)
{
    return mark_id(object, kPartMark);
}

int native_stream_replacement_id(pa::PageObject *object)
{
    return mark_id(object, kReplacementMark);
}

// The id must not be negative and an object should be marked once: mark_id reads a negative Id or
// a second mark of this name as -1, and the text would then count as kept.
bool mark_native_stream_replacement(pa::Document *document, pa::PageObject *object, int id)
{
    pa::PageObjectMark *mark = pa::page_obj_add_mark(object, kReplacementMark);
    return mark && pa::page_obj_mark_set_int_param(document, object, mark, "Id", id);
}

bool verify_native_stream_page(pa::Page *source, pa::Page *candidate, const std::set<int> &target_ids,
                               std::string *error)
{
    if (error)
        error->clear();
    // Turns exceptions, such as a failed allocation for the mask or the character lists, into an
    // ordinary false with a message.
    try {
        return verify(source, candidate, target_ids, error);
    } catch (const std::exception &) {
        if (error)
            *error = "native stream verification resources are unavailable";
        return false;
    }
}

} // namespace plexa::translation
