/*
 * Tries the edit on a one-page clone in memory, so a page that regenerates badly does no harm to
 * the caller's document. The first rendering and the text box have to be taken before the edit,
 * because the comparison needs the untouched state. The clone is then saved and loaded again, so
 * the second rendering shows what a reader of the file would get. Each failure returns through
 * fail with a message, while Opened closes the handles still open.
 */
#include "pdf/reader/VectorEditProbe_p.h"

#include "pdf/pdfapi/PdfApi.h"
#include "pdf/pdfapi/PdfEdit.h"
#include "pdf/reader/ScaledPageRender_p.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace plexa::translation {

namespace pa = plexa::pdfapi;

namespace {

// The size in points is kept beside the pixels because rounding to whole pixels can hide a small
// change of the page size.
struct ProbeRendering
{
    int width = 0;
    int height = 0;
    double width_points = 0;
    double height_points = 0;
    std::vector<std::uint8_t> rgb; // rows top to bottom, red, green, blue
};

bool render(pa::Page *page, double scale, ProbeRendering *out)
{
    ScaledRendering rendering;
    if (!render_scaled_page(page, scale, &rendering))
        return false;
    out->width = rendering.width;
    out->height = rendering.height;
    out->width_points = pa::get_page_width_f(page);
    out->height_points = pa::get_page_height_f(page);
    // Both factors are widened before the product, which could overflow an int on a large
    // rendering.
    out->rgb.resize(static_cast<std::size_t>(rendering.width) * static_cast<std::size_t>(rendering.height) * 3);
    std::uint8_t *rgb = out->rgb.data();
    const std::uint8_t *p = rendering.pixels.data();
    const std::uint8_t *end = p + rendering.pixels.size();
    // The source stores blue, green, red, so the channels are turned round, and the step skips a
    // fourth byte if there is one. `rgb` has room for width x height pixels only, so the source
    // rows must come without padding.
    for (; p < end; p += rendering.bytes_per_pixel) {
        *rgb++ = p[2];
        *rgb++ = p[1];
        *rgb++ = p[0];
    }
    return true;
}

bool save_bytes(pa::Document *document, std::vector<std::uint8_t> *out)
{
    // Deriving from FileWrite lets the callback, which has no capture, get back to the vector
    // through the pointer it is handed.
    struct Sink : pa::FileWrite
    {
        std::vector<std::uint8_t> *bytes = nullptr;
    } sink;
    sink.bytes = out;
    sink.write_block = [](pa::FileWrite *self, const void *data, unsigned long size) -> int {
        // Growing the vector can throw, and the exception must not travel through the library that
        // made the call.
        try {
            const auto *begin = static_cast<const std::uint8_t *>(data);
            auto *bytes = static_cast<Sink *>(self)->bytes;
            bytes->insert(bytes->end(), begin, begin + size);
            return 1;
        } catch (...) {
            return 0;
        }
    };
    return pa::save_as_copy(document, &sink, pa::SAVE_NO_INCREMENTAL);
}

// Closes what the probe opened, on every path.
struct Opened
{
    pa::Document *scratch = nullptr;
    pa::Page *page = nullptr;
    pa::Document *reopened = nullptr;
    pa::Page *reopenedPage = nullptr;
    ~Opened()
    {
        // Pages are closed before the documents they belong to. A handle closed earlier by hand is
        // null and is passed over.
        if (reopenedPage)
            pa::close_page(reopenedPage);
        if (reopened)
            pa::close_document(reopened);
        if (page)
            pa::close_page(page);
        if (scratch)
            pa::close_document(scratch);
    }
};

// Takes the result by value, so what is already known, such as had_text, survives a failure.
VectorPageEditSafety fail(VectorPageEditSafety result, const char *message)
{
    result.error = message;
    return result;
}

} // namespace

std::optional<ExcludedRect> probe_excluded_rect(pa::Page *page, double left, double bottom, double right, double top,
                                                int width, int height)
{
    if (!std::isfinite(left) || !std::isfinite(bottom) || !std::isfinite(right) || !std::isfinite(top))
        return std::nullopt;
    // A box 10 points high gets a margin of 20, one of 2 points gets 6, and one of 30 points gets
    // 36.
    const double margin = std::clamp(2 * (top - bottom), 6.0, 36.0);
    const double xs[2] = {left - margin, right + margin};
    const double ys[2] = {bottom - margin, top + margin};
    // All four corners are mapped, because the vertical axis turns over and a rotated page can
    // swap the axes; no corner is known beforehand to be the smallest.
    int minX = INT_MAX, minY = INT_MAX, maxX = INT_MIN, maxY = INT_MIN;
    for (double x : xs) {
        for (double y : ys) {
            int dx = 0, dy = 0;
            if (!pa::page_to_device(page, 0, 0, width, height, 0, x, y, &dx, &dy))
                return std::nullopt;
            minX = std::min(minX, dx), maxX = std::max(maxX, dx);
            minY = std::min(minY, dy), maxY = std::max(maxY, dy);
        }
    }
    ExcludedRect rect;
    rect.x0 = std::clamp(minX, 0, width);
    rect.y0 = std::clamp(minY, 0, height);
    // The ends are exclusive, hence the + 1, which comes after the limit so that it cannot
    // overflow. At width 100, a maxX of 120 gives 99 + 1 = 100. A box wholly before the first
    // pixel gives 0 and so an empty range.
    rect.x1 = maxX < -1 ? 0 : std::min(maxX, width - 1) + 1;
    rect.y1 = maxY < -1 ? 0 : std::min(maxY, height - 1) + 1;
    return rect;
}

VectorPageEditSafety probe_vector_page_edit_safety(pa::Document *document, int page_index, double scale,
                                                   const std::function<bool(pa::Page *)> &regenerate)
{
    VectorPageEditSafety result;
    if (!document || page_index < 0 || page_index >= pa::get_page_count(document) || !std::isfinite(scale)
        || !(scale > 0))
        return fail(result, "invalid PDF page or scale for vector edit safety probe");
    // Declared first so that it outlives the reopened document reading it in place.
    std::vector<std::uint8_t> saved;
    Opened opened;
    opened.scratch = pa::create_new_document();
    if (!opened.scratch || !pa::import_pages_by_index(opened.scratch, document, &page_index, 1, 0))
        return fail(result, "failed to clone vector edit safety probe page");
    opened.page = pa::load_page(opened.scratch, 0);
    if (!opened.page)
        return fail(result, "failed to load vector edit safety probe page");

    pa::PageObject *text = nullptr;
    float left = 0, bottom = 0, right = 0, top = 0;
    const int count = pa::page_count_objects(opened.page);
    // Ends at the first match, so the four bounds still belong to `text` afterwards.
    for (int i = 0; i < count && !text; ++i) {
        pa::PageObject *object = pa::page_get_object(opened.page, i);
        if (pa::page_obj_get_type(object) == pa::PAGEOBJ_TEXT
            && pa::page_obj_get_bounds(object, &left, &bottom, &right, &top) && right > left && top > bottom)
            text = object;
    }
    if (!text) {
        // Nothing to edit, nothing at risk.
        result.measured = true;
        result.stable = true;
        return result;
    }
    result.had_text = true;

    ProbeRendering before;
    if (!render(opened.page, scale, &before))
        return fail(result, "could not rewrite vector edit safety probe page");
    const std::optional<ExcludedRect> excluded =
        probe_excluded_rect(opened.page, left, bottom, right, top, before.width, before.height);
    static const unsigned short kSpace[] = {u' ', 0};
    // The order matters: the box was read while the old text was in place, and regeneration has to
    // follow the change to carry it into the page content.
    if (!excluded || !pa::text_set_text(text, kSpace) || !regenerate(opened.page))
        return fail(result, "could not rewrite vector edit safety probe page");

    pa::close_page(opened.page);
    // Cleared so that Opened does not close the page a second time.
    opened.page = nullptr;
    // The size is passed on as an int below, so data of 2^31 bytes or more has to stop here.
    if (!save_bytes(opened.scratch, &saved) || saved.empty() || saved.size() >= (std::size_t(1) << 31))
        return fail(result, "could not save vector edit safety probe page");
    pa::close_document(opened.scratch);
    opened.scratch = nullptr;

    ProbeRendering after;
    opened.reopened = pa::load_mem_document(saved.data(), static_cast<int>(saved.size()), nullptr);
    opened.reopenedPage = opened.reopened ? pa::load_page(opened.reopened, 0) : nullptr;
    // Equal dimensions let one index serve both buffers below. The check in points catches what
    // pixels miss: at scale 0.5, one point is only half a pixel.
    if (!opened.reopenedPage || !render(opened.reopenedPage, scale, &after) || after.width != before.width
        || after.height != before.height || std::fabs(after.width_points - before.width_points) > 0.01
        || std::fabs(after.height_points - before.height_points) > 0.01 || before.rgb.empty()
        || before.rgb.size() != after.rgb.size())
        return fail(result, "could not reopen vector edit safety probe page");

    std::uint64_t compared = 0, changed = 0, sum = 0;
    for (int y = 0; y < before.height; ++y) {
        const bool rowExcluded = y >= excluded->y0 && y < excluded->y1;
        for (int x = 0; x < before.width; ++x) {
            // Left out only where row and column both fall inside the rectangle; the rest of such
            // a row is still compared.
            if (rowExcluded && x >= excluded->x0 && x < excluded->x1)
                continue;
            // Byte offset of the red channel: at width 100, x 3 and y 2 give (200 + 3) * 3 = 609.
            const std::size_t at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(before.width)
                                    + static_cast<std::size_t>(x)) * 3;
            int largest = 0;
            for (int c = 0; c < 3; ++c) {
                const int diff = std::abs(int(before.rgb[at + c]) - int(after.rgb[at + c]));
                sum += static_cast<std::uint64_t>(diff);
                largest = std::max(largest, diff);
            }
            ++compared;
            // A pixel counts once, by its worst channel. Differences up to 32, such as slight
            // shifts in edge smoothing, enter only the mean.
            changed += largest > 32;
        }
    }
    result.compared_pixels = compared;
    result.measured = compared > 0;
    // A rectangle that covers the whole rendering leaves no pixels, and the divisions below need
    // at least one.
    if (compared == 0)
        return fail(result, "vector edit safety probe had no comparable pixels");
    result.mean_channel_error = double(sum) / (3.0 * double(compared));
    result.changed_pixel_ratio = double(changed) / double(compared);
    // The first limit catches strong local damage, the second a faint change over the whole page.
    // For 100000 compared pixels, up to 500 may be changed and `sum` may reach 450000.
    result.stable = result.changed_pixel_ratio <= 0.005 && result.mean_channel_error <= 1.5;
    return result;
}

VectorPageEditSafety probe_vector_page_edit_safety(pa::Document *document, int page_index, double scale)
{
    return probe_vector_page_edit_safety(document, page_index, scale, pa::page_generate_content);
}

} // namespace plexa::translation
