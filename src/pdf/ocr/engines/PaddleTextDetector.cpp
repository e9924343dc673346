#include "pdf/ocr/engines/PaddleTextDetector.h"

#include "pdf/ocr/engines/OrtSupport_p.h"
#include "pdf/ocr/engines/PaddleTextDetector_p.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <malloc.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>
#include <stdexcept>

namespace plexa::ocr {

namespace detail {

std::vector<TextRegion> extract_text_boxes(const float *map, std::int64_t map_width, std::int64_t map_height,
                                           int image_width, int image_height, std::int64_t padded_width,
                                           std::int64_t padded_height, bool *truncated)
{
    constexpr float threshold = 0.3f;
    std::vector<TextRegion> boxes;
    std::vector<std::uint8_t> visited(std::size_t(map_width * map_height), 0);
    std::vector<std::int64_t> stack; // explicit: a page full of text must not exhaust the call stack
    const double sx = double(padded_width) / double(map_width);
    const double sy = double(padded_height) / double(map_height);

    for (std::int64_t row = 0; row < map_height; ++row) {
        for (std::int64_t col = 0; col < map_width; ++col) {
            const std::int64_t seed = row * map_width + col;
            if (visited[std::size_t(seed)] || !(map[seed] >= threshold))
                continue;
            visited[std::size_t(seed)] = 1;
            stack.push_back(seed);
            double sum = 0.0;
            std::int64_t count = 0;
            std::int64_t minCol = col, maxCol = col, minRow = row, maxRow = row;
            while (!stack.empty()) {
                const std::int64_t cell = stack.back();
                stack.pop_back();
                const std::int64_t r = cell / map_width;
                const std::int64_t c = cell % map_width;
                sum += map[cell];
                ++count;
                minCol = std::min(minCol, c);
                maxCol = std::max(maxCol, c);
                minRow = std::min(minRow, r);
                maxRow = std::max(maxRow, r);
                for (std::int64_t nr = r - 1; nr <= r + 1; ++nr) {
                    if (nr < 0 || nr >= map_height)
                        continue;
                    for (std::int64_t nc = c - 1; nc <= c + 1; ++nc) {
                        if (nc < 0 || nc >= map_width || (nr == r && nc == c))
                            continue;
                        const std::int64_t next = nr * map_width + nc;
                        if (!visited[std::size_t(next)] && map[next] >= threshold) {
                            visited[std::size_t(next)] = 1;
                            stack.push_back(next);
                        }
                    }
                }
            }
            TextRegion box;
            box.x0 = std::clamp(double(minCol) * sx, 0.0, double(image_width));
            box.x1 = std::clamp(double(maxCol + 1) * sx, 0.0, double(image_width));
            box.y0 = std::clamp(double(minRow) * sy, 0.0, double(image_height));
            box.y1 = std::clamp(double(maxRow + 1) * sy, 0.0, double(image_height));
            box.score = sum / double(count);
            if (count < 8 || box.score < 0.5 || box.x1 - box.x0 < 2.0 || box.y1 - box.y0 < 2.0)
                continue;
            boxes.push_back(box);
            if (boxes.size() >= kMaxTextBoxes) {
                if (truncated)
                    *truncated = true;
                return boxes;
            }
        }
    }
    return boxes;
}

CpuTimes read_cpu_times()
{
    CpuTimes times;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const bool masked = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line) && line.compare(0, 3, "cpu") == 0) {
        int cpu = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        // The first line sums every CPU ("cpu " has no number): skipped.
        if (std::sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                        &idle, &iowait, &irq, &softirq, &steal)
            < 5)
            continue;
        if (masked && (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)))
            continue;
        times.busy += user + nice + system + irq + softirq + steal;
        times.idle += idle + iowait;
        ++times.cpus;
    }
    return times;
}

int threads_from_idle_cores(const CpuTimes &before, const CpuTimes &after, int most)
{
    if (before.cpus < 1 || after.cpus != before.cpus || after.busy < before.busy || after.idle < before.idle)
        return 0;
    const std::uint64_t idle = after.idle - before.idle;
    const std::uint64_t total = after.busy - before.busy + idle;
    if (total < std::uint64_t(after.cpus) * 3)
        return 0;
    const double idleCores = double(idle) * double(after.cpus) / double(total);
    return std::clamp(1 + int(std::floor(idleCores)), 1, std::max(std::min(most, after.cpus), 1));
}

void fill_detector_input(const TextCrop &image, std::int64_t padded_height, std::int64_t padded_width,
                         std::vector<float> &buffer)
{
    const std::size_t plane = std::size_t(padded_height * padded_width);
    static constexpr float mean[3] = {0.485f, 0.456f, 0.406f};
    static constexpr float deviation[3] = {0.229f, 0.224f, 0.225f};
    // A byte's value is the same float wherever it stands: looked up, not
    // divided twice per channel of every pixel.
    static const auto table = [] {
        std::array<std::array<float, 256>, 3> values{};
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t v = 0; v < 256; ++v)
                values[c][v] = (float(v) / 255.0f - mean[c]) / deviation[c];
        return values;
    }();
    buffer.resize(plane * 3);
    const std::size_t width = std::size_t(image.width);
    const std::size_t padded = std::size_t(padded_width);
    const std::size_t rows = std::size_t(image.height);
    for (std::size_t c = 0; c < 3; ++c) {
        const float *values = table[c].data();
        const float white = values[255]; // the margin right and below the image
        float *out = buffer.data() + plane * c;
        for (std::size_t y = 0; y < rows; ++y) {
            const std::uint8_t *src = image.pixels.data() + y * width * 3 + c;
            float *dst = out + y * padded;
            for (std::size_t x = 0; x < width; ++x)
                dst[x] = values[src[x * 3]];
            std::fill(dst + width, dst + padded, white);
        }
        std::fill(out + rows * padded, out + plane, white);
    }
}

TextCrop shrink_image(const TextCrop &image, int side)
{
    const int longer = std::max(image.width, image.height);
    if (!image.usable() || longer <= side)
        return {};
    const double scale = double(side) / double(longer);
    TextCrop out;
    out.width = std::max(1, int(std::lround(image.width * scale)));
    out.height = std::max(1, int(std::lround(image.height * scale)));
    out.pixels.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
    // Each output pixel averages the source pixels its footprint starts in:
    // noise averages out instead of aliasing into specks. Every output column
    // sums the same source columns in every row, so the spans are worked out
    // once; integer sums give the same bytes in any order.
    std::vector<int> firsts(std::size_t(out.width));
    std::vector<int> ends(std::size_t(out.width));
    for (int x = 0; x < out.width; ++x) {
        const int from = std::min(image.width, int(std::lround(x / scale)));
        const int to = std::min(image.width, int(std::lround((x + 1) / scale)));
        firsts[std::size_t(x)] = std::min(from, image.width - 1);
        ends[std::size_t(x)] = std::min(image.width, std::max(from + 1, to));
    }
    const std::size_t sourceRow = std::size_t(image.width) * 3;
    std::vector<std::uint32_t> sums(std::size_t(out.width) * 3);
    for (int y = 0; y < out.height; ++y) {
        const int r0 = std::min(image.height - 1, int(std::lround(y / scale)));
        const int r1 = std::max(r0 + 1, std::min(image.height, int(std::lround((y + 1) / scale))));
        std::fill(sums.begin(), sums.end(), 0u);
        for (int r = r0; r < r1; ++r) {
            const std::uint8_t *row = image.pixels.data() + std::size_t(r) * sourceRow;
            std::uint32_t *s = sums.data();
            for (int x = 0; x < out.width; ++x, s += 3) {
                std::uint32_t red = 0;
                std::uint32_t green = 0;
                std::uint32_t blue = 0;
                const std::uint8_t *end = row + std::size_t(ends[std::size_t(x)]) * 3;
                for (const std::uint8_t *p = row + std::size_t(firsts[std::size_t(x)]) * 3; p < end; p += 3) {
                    red += p[0];
                    green += p[1];
                    blue += p[2];
                }
                s[0] += red;
                s[1] += green;
                s[2] += blue;
            }
        }
        std::uint8_t *dst = out.pixels.data() + std::size_t(y) * std::size_t(out.width) * 3;
        const std::uint32_t rows = std::uint32_t(r1 - r0);
        const std::uint32_t *s = sums.data();
        for (int x = 0; x < out.width; ++x, s += 3, dst += 3) {
            const std::uint32_t n = rows * std::uint32_t(ends[std::size_t(x)] - firsts[std::size_t(x)]);
            dst[0] = std::uint8_t((s[0] + n / 2) / n);
            dst[1] = std::uint8_t((s[1] + n / 2) / n);
            dst[2] = std::uint8_t((s[2] + n / 2) / n);
        }
    }
    return out;
}

void unclip_text_boxes(std::vector<TextRegion> &boxes, int width, int height)
{
    const std::vector<TextRegion> kernels = boxes;
    for (TextRegion &box : boxes) {
        const double w = box.x1 - box.x0;
        const double h = box.y1 - box.y0;
        const double grow = w + h > 0 ? kUnclipRatio * w * h / (2.0 * (w + h)) : 0.0;
        box.x0 = std::max(0.0, box.x0 - grow);
        box.y0 = std::max(0.0, box.y0 - grow);
        box.x1 = std::min(double(width), box.x1 + grow);
        box.y1 = std::min(double(height), box.y1 + grow);
    }
    // Small text marks kernels nearly as tall as its lines: grown boxes of
    // lines set close then reach into each other, and a line's crop would
    // hold half of the next. Boxes of separate lines meet half-way instead.
    std::vector<std::size_t> order(boxes.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return kernels[a].y0 < kernels[b].y0; });
    for (std::size_t m = 0; m < order.size(); ++m) {
        const std::size_t a = order[m];
        for (std::size_t n = m + 1; n < order.size(); ++n) {
            const std::size_t b = order[n];
            if (boxes[b].y0 >= boxes[a].y1 && kernels[b].y0 > kernels[a].y1 + (kernels[a].y1 - kernels[a].y0) * 3)
                break;
            const bool columns = std::min(boxes[a].x1, boxes[b].x1) > std::max(boxes[a].x0, boxes[b].x0);
            if (!columns || kernels[b].y0 < kernels[a].y1 || boxes[b].y0 >= boxes[a].y1)
                continue;
            const double meet = std::clamp((boxes[a].y1 + boxes[b].y0) / 2, kernels[a].y1, kernels[b].y0);
            boxes[a].y1 = std::min(boxes[a].y1, meet);
            boxes[b].y0 = std::max(boxes[b].y0, meet);
        }
    }
}

} // namespace detail

PaddleTextDetector::Impl::Impl(const std::string &model_dir) : path(model_dir + "/det.onnx")
{
    kept_memory = detail::KeptRunMemory::shared().register_with(environment);
    single = open_session(1);
    since = detail::read_cpu_times();
}

detail::RecognizerSession PaddleTextDetector::Impl::open_session(int threads)
{
    // A page's tiles need hundreds of MB; kept between pages they would sit
    // under every later stage and page of a rewrite. Within a page the kept
    // run memory serves them, handed back when the page's walk ends.
    return detail::open_session(environment, path, false, threads, prepacked, kept_memory);
}

int PaddleTextDetector::Impl::fixed_thread_count() const
{
    return fixed_threads > 0 ? std::min(fixed_threads, detail::kMostDetectorThreads) : 0;
}

int PaddleTextDetector::Impl::threads_now()
{
    if (const int fixed = fixed_thread_count())
        return fixed;
    // The cores idle since the last run ended (or the detector started),
    // when that is long enough to tell: the choice follows the other page
    // workers and programs as they come and go.
    const detail::CpuTimes now = detail::read_cpu_times();
    if (const int idle = detail::threads_from_idle_cores(since, now, detail::kMostDetectorThreads)) {
        threads = idle;
        since = now;
    }
    return threads;
}

detail::RecognizerSession &PaddleTextDetector::Impl::session_for(int count)
{
    // Each session's helper threads keep working memory of their own, so
    // there are two: one thread, or all of them when the cores are there.
    const int fixed = fixed_thread_count();
    const int wideThreads = fixed > 1 ? fixed : detail::kMostDetectorThreads;
    if (count < wideThreads)
        return single;
    if (!wide.session) {
        if (wide_failed)
            return single;
        try {
            wide = open_session(wideThreads);
        } catch (const Ort::Exception &) {
            wide_failed = true; // one thread reads the same; not loaded again per run
            return single;
        }
    }
    return wide;
}

PaddleTextDetector::PaddleTextDetector(const std::string &model_dir)
    : m_impl(std::make_unique<Impl>(model_dir))
{
}

PaddleTextDetector::~PaddleTextDetector()
{
    keep_working_memory(false);
}

void PaddleTextDetector::keep_working_memory(bool keep)
{
    Impl &d = *m_impl;
    detail::KeptRunMemory &memory = detail::KeptRunMemory::shared();
    if (keep && !d.holder) {
        try {
            d.holder = memory.hold();
        } catch (const std::bad_alloc &) {
            // runs then take fresh memory, as without a hold
        }
    } else if (!keep && d.holder) {
        memory.let_go(d.holder);
        d.holder = 0;
    }
}

bool PaddleTextDetector::last_detection_truncated() const
{
    return m_impl->truncated;
}

std::vector<TextRegion> PaddleTextDetector::detect(const TextCrop &image)
{
    Impl &d = *m_impl;
    d.truncated = false;
    if (!image.usable())
        return {};
    const TextCrop shrunk = detail::shrink_image(image, detail::kMaxDetectorSide);
    const TextCrop &input = shrunk.usable() ? shrunk : image;
    const std::int64_t paddedHeight = (std::int64_t(input.height) + 31) / 32 * 32;
    const std::int64_t paddedWidth = (std::int64_t(input.width) + 31) / 32 * 32;
    std::vector<float> &buffer = d.single.input_buffer;
    detail::fill_detector_input(input, paddedHeight, paddedWidth, buffer);

    // Every thread count gives the same map: the runtime splits each step's
    // outputs between its threads, never a sum.
    detail::RecognizerSession &session = d.session_for(d.threads_now());
    // Only the run's own requests are this detector's to keep: the wide
    // session's weights, loaded just above, are not.
    const Ort::Value output = [&] {
        const detail::KeptRunMemory::RunFor run(d.holder);
        return detail::run_planes(session, buffer, paddedHeight, paddedWidth);
    }();
    if (&session != &d.single) {
        // The helpers' working memory goes back to the allocator's pools of
        // their threads, where the next stage does not reuse it: handed back
        // at once it does not add to the peak (8 pages: 680-690 MB against
        // 770 MB when only the stage's end hands it back).
        ::malloc_trim(0);
    }
    if (d.fixed_threads <= 0)
        d.since = detail::read_cpu_times(); // its own threads' run is not the others' load
    if (!output)
        return {};
    const std::vector<std::int64_t> shape = output.GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 4 || shape[0] != 1 || shape[1] != 1 || shape[2] < 1 || shape[3] < 1
        || output.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error("det.onnx returned an unsupported tensor shape");
    std::vector<TextRegion> boxes = detail::extract_text_boxes(output.GetTensorData<float>(), shape[3], shape[2],
                                                               input.width, input.height, paddedWidth, paddedHeight,
                                                               &d.truncated);
    detail::unclip_text_boxes(boxes, input.width, input.height);
    if (&input != &image) {
        const double sx = double(image.width) / double(input.width);
        const double sy = double(image.height) / double(input.height);
        for (TextRegion &box : boxes) {
            box.x0 = std::min(box.x0 * sx, double(image.width));
            box.x1 = std::min(box.x1 * sx, double(image.width));
            box.y0 = std::min(box.y0 * sy, double(image.height));
            box.y1 = std::min(box.y1 * sy, double(image.height));
        }
    }
    return boxes;
}

std::unique_ptr<ITextDetector> create_paddle_text_detector(const std::string &model_dir)
{
    try {
        return std::make_unique<PaddleTextDetector>(model_dir);
    } catch (...) {
        return nullptr;
    }
}

} // namespace plexa::ocr
