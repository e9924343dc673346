/*
 * Adds up what a page is made of while the page reader walks it, then sorts the page into a kind.
 * The consumer's callbacks gather counts and placed areas; the area shares and the outline
 * evidence are set only in end_page, so signals read before it still show shares of zero.
 * classify_page works on the finished signals alone and keeps no state.
 */
#include "pdf/ocr/scan/PageClassification.h"

#include "pdf/ocr/scan/AsciiBytes_p.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace plexa::scan_pdf {

PageKind classify_page(const PageSignals &s)
{
    if (s.images == 0 && s.text_objects == 0 && s.path_objects == 0)
        return PageKind::unknown;
    const bool text_signal = s.visible_characters > 3 || s.text_objects > 1;
    const bool busy_vector = s.path_objects > 79 && s.largest_image_share < 0.55;
    const bool raster_led = s.largest_image_share >= 0.55 || s.image_area_share >= 0.7;
    // With no busy drawing, an image share of 0.9 makes a scan even when text is present; at 0.72
    // the same page with two text objects is mixed.
    if (raster_led && !busy_vector && (s.image_area_share >= 0.85 || !text_signal))
        return PageKind::scanned;
    if (raster_led)
        return PageKind::mixed;
    return PageKind::born_digital;
}

const char *page_kind_name(PageKind kind)
{
    switch (kind) {
    case PageKind::scanned: return "scanned";
    case PageKind::mixed: return "mixed";
    case PageKind::born_digital: return "born-digital";
    default: return "unknown";
    }
}

int select_scan_ocr_language_profile(std::string_view language)
{
    std::string code(language);
    for (char &c : code)
        c = detail::to_lower(c);
    // Without a separator find_first_of gives npos and the whole code is kept; "ru-RU" is cut to
    // "ru".
    const std::string primary = code.substr(0, code.find_first_of("-_"));
    return primary == "ru" || primary == "rus" || code == "russian" ? 1 : 0;
}

void SignalConsumer::begin_page(double width, double height)
{
    page_width = width;
    page_height = height;
    page_area = std::max(width * height, 0.0);
    outline_collector.begin_page(plexa::Point2D<double>{width, height});
}

void SignalConsumer::add_path(const plexa::pdf::PathOp *ops, std::size_t count, const plexa::pdf::PathStyle &style)
{
    ++signals.path_objects;
    signals.path_operations += count;
    outline_collector.add_path(ops, count, style);
}

void SignalConsumer::add_text(const plexa::pdf::TextRun &run, const plexa::pdf::TextStyle &style)
{
    if (!style.visible)
        return;
    ++signals.text_objects;
    signals.visible_characters +=
        std::uint64_t(std::count_if(run.text.begin(), run.text.end(), [](wchar_t c) { return std::uint32_t(c) > 0x20; }));
    if (!run.text.empty() && run.font_size > 0)
        native_text_runs.push_back(run);
}

void SignalConsumer::add_image(const plexa::pdf::ImageInfo &image)
{
    ++signals.images;
    const double area = std::fabs(image.width * image.height);
    total_image_area += area;
    if (area >= largest_image_area) {
        largest_image_area = area;
        const bool known = image.pixel_width > 0 && image.pixel_height > 0 && image.width > 0 && image.height > 0;
        // 2550 pixels placed across 612 points give 300 DPI; the smaller axis counts.
        signals.largest_image_dpi = known ? std::min(image.pixel_width * 72.0 / image.width,
                                                     image.pixel_height * 72.0 / image.height)
                                          : 0.0;
    }
}

void SignalConsumer::end_page()
{
    if (page_area > 0) {
        // Overlapping images are summed, so the total can exceed the page and is clamped.
        signals.image_area_share = std::clamp(total_image_area / page_area, 0.0, 1.0);
        signals.largest_image_share = std::clamp(largest_image_area / page_area, 0.0, 1.0);
    }
    signals.outline_text = outline_collector.finish();
}

} // namespace plexa::scan_pdf
