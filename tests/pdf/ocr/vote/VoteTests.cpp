/*
 * Gives the voting tests their synthetic input and a single entry point. A test can paint a page,
 * write readings as a compact string, put both into an Input and get back a Run holding everything
 * the recognition call returned or wrote.
 */
#include "VoteTests.h"

#include "pdf/ocr/scan/MultiPassRecognition_p.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace VoteTests {

plexa::pdf::PageBitmap page(int width, int height)
{
    plexa::pdf::PageBitmap p;
    p.width = width;
    p.height = height;
    // Four bytes per pixel, all 255: white and opaque.
    p.pixels.assign(std::size_t(width) * std::size_t(height) * 4, 255);
    return p;
}

void fill(plexa::pdf::PageBitmap &page, int x0, int y0, int x1, int y1, std::uint8_t grey)
{
    for (int y = std::max(y0, 0); y < std::min(y1, page.height); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, page.width); ++x) {
            std::uint8_t *p = page.pixels.data() + (std::size_t(y) * std::size_t(page.width) + std::size_t(x)) * 4;
            // The fourth byte is left alone, so painted pixels keep the opacity set by page().
            p[0] = p[1] = p[2] = grey;
        }
}

void diameterSign(plexa::pdf::PageBitmap &page, int cx, int cy, int r)
{
    for (int y = cy - r - 2; y <= cy + r + 2; ++y)
        for (int x = cx - r - 2; x <= cx + r + 2; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            // The ring is the band within one pixel of r. The slash follows offsets whose sum is
            // near zero and sticks out slightly: for r = 10, offset (8, -8) lies at 11.3 and is
            // painted, (9, -9) at 12.7 is not.
            if (std::fabs(d - r) <= 1.0 || (std::abs((x - cx) + (y - cy)) <= 1 && d <= r + 1.5))
                fill(page, x, y, x + 1, y + 1, 0);
        }
}

std::vector<plexa::ocr::RecognizedText> readings(const QString &spec)
{
    std::vector<plexa::ocr::RecognizedText> out;
    for (const QString &item : spec.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        if (item == QLatin1String("-")) {
            out.push_back({});
            continue;
        }
        QString body = item;
        int repeat = 1;
        const qsizetype star = body.lastIndexOf(QLatin1Char('*'));
        if (star > body.lastIndexOf(QLatin1Char('@'))) {
            repeat = body.mid(star + 1).toInt();
            body.truncate(star);
        }
        const qsizetype at = body.lastIndexOf(QLatin1Char('@'));
        const plexa::ocr::RecognizedText reading{body.left(at).toStdString(), body.mid(at + 1).toDouble()};
        for (int i = 0; i < repeat; ++i)
            out.push_back(reading);
    }
    return out;
}

Run recognize(const plexa::pdf::PageBitmap &page, Input input, plexa::ocr::IOcrEngine &primary,
              plexa::ocr::IOcrEngine *independent, plexa::ocr::IOcrEngine *advisory)
{
    const std::size_t n = input.regions.size();
    // These lists run parallel to regions, so each is brought to the same length; input is a copy,
    // and the caller's lists stay as they were.
    input.fromLayout.resize(n, false);
    input.secondary.resize(n, false);
    input.readings.resize(n);
    Run run;
    run.report.page_index = 0;
    run.report.kind = input.kind;
    std::ostringstream votes;
    // The votes go to the stream, while report, accepted and regionTexts are filled in place. The
    // progress callback writes into run by reference.
    run.texts = plexa::scan_pdf::detail::recognize_text_regions_into(
        &votes, page, input.regions, input.fromLayout, {}, input.secondary, input.readings, primary, independent,
        input.minConfidence, advisory, input.englishPasses, input.russianLane,
        input.russianLane ? "rus+eng" : "ch+en", run.report, run.accepted, run.regionTexts,
        [&run](std::size_t done, std::size_t total) { run.progress.emplace_back(done, total); });
    run.votes = votes.str();
    return run;
}

} // namespace VoteTests
