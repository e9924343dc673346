#include "OcrTests.h"

#include "pdf/ocr/engines/PaddleTextDetector.h"
#include "pdf/ocr/engines/PaddleTextDetector_p.h"

#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <malloc.h>
#include <set>
#include <vector>

using namespace plexa::ocr;
using namespace OcrTests;

namespace {

struct Map
{
    int width;
    int height;
    std::vector<float> cells;
    Map(int w, int h) : width(w), height(h), cells(std::size_t(w) * std::size_t(h), 0.0f) {}
    void set(int x, int y, float p) { cells[std::size_t(y) * std::size_t(width) + std::size_t(x)] = p; }
    void block(int x0, int y0, int x1, int y1, float p)
    {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                set(x, y, p);
    }
    std::vector<TextRegion> boxes(bool *truncated = nullptr, int scale = 1) const
    {
        return detail::extract_text_boxes(cells.data(), width, height, width * scale, height * scale,
                                          width * scale, height * scale, truncated);
    }
};

QString describe(const std::vector<TextRegion> &boxes)
{
    QStringList out;
    for (const TextRegion &b : boxes)
        out << QStringLiteral("%1,%2,%3,%4").arg(b.x0).arg(b.y0).arg(b.x1).arg(b.y1);
    return out.join(QLatin1Char(' '));
}

class DetectorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void components()
    {
        Map map(20, 10);
        map.block(0, 0, 7, 1, 1.0f);       // 7 cells: too few
        map.block(0, 3, 4, 5, 0.49f);      // 8 cells, mean 0.49: too faint
        map.block(10, 3, 14, 5, 0.5f);     // 8 cells, mean 0.5: kept
        map.block(16, 0, 17, 8, 0.9f);     // one column wide: kept, 1 x 8 cells scaled by 2 below
        QCOMPARE(describe(map.boxes()), QStringLiteral("10,3,14,5"));
        QCOMPARE(describe(map.boxes(nullptr, 2)), QStringLiteral("32,0,34,16 20,6,28,10"));

        // Cells below 0.3 are background; a component's score is its mean.
        Map mixed(6, 3);
        mixed.block(0, 0, 6, 2, 1.0f);
        mixed.block(0, 1, 3, 2, 0.3f);
        mixed.block(3, 2, 6, 3, 0.29f);
        const auto boxes = mixed.boxes();
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(describe(boxes), QStringLiteral("0,0,6,2"));
        QVERIFY(qAbs(boxes[0].score - (9 * 1.0 + 3 * double(0.3f)) / 12) < 1e-12);
    }

    void cornersJoinAndScanOrder()
    {
        Map map(12, 8);
        map.block(0, 0, 3, 3, 1.0f);
        map.block(3, 3, 6, 6, 1.0f); // touches the first only at a corner
        map.block(8, 1, 12, 3, 1.0f);
        map.block(7, 5, 11, 7, 1.0f);
        // By the component's top row, then its leftmost cell there.
        QCOMPARE(describe(map.boxes()), QStringLiteral("0,0,6,6 8,1,12,3 7,5,11,7"));
    }

    void boxLimit()
    {
        // 2025 separate 2 x 4 marks.
        Map dense(135, 225);
        for (int y = 0; y < 45; ++y)
            for (int x = 0; x < 45; ++x)
                dense.block(x * 3, y * 5, x * 3 + 2, y * 5 + 4, 1.0f);
        bool truncated = false;
        auto boxes = dense.boxes(&truncated);
        QCOMPARE(boxes.size(), std::size_t(2000));
        QVERIFY(truncated);
        QCOMPARE(describe({boxes.back()}), QStringLiteral("57,220,59,224")); // the 2000th in scan order
        Map sparse(135, 225);
        sparse.block(0, 0, 4, 4, 1.0f);
        truncated = false;
        QCOMPARE(sparse.boxes(&truncated).size(), std::size_t(1));
        QVERIFY(!truncated);
    }

    void mapScaledAndClamped()
    {
        // A 4 x 2 map over a 128 x 64 input of a 100 x 50 image: 32-pixel cells.
        Map map(4, 2);
        map.block(0, 0, 4, 2, 1.0f);
        const auto boxes =
            detail::extract_text_boxes(map.cells.data(), 4, 2, 100, 50, 128, 64, nullptr);
        QCOMPARE(describe(boxes), QStringLiteral("0,0,100,50"));
    }

    void darknessModel()
    {
        OCR_REQUIRE_SYNTHETIC(dir, "dark");
        auto detector = create_paddle_text_detector(dir);
        QVERIFY(detector);

        // 100 x 50 runs padded white to 128 x 64; ink at the edges stays inside the image.
        // The marked kernels grow to their lines: 1.5 x area / perimeter on
        // every side (30 x 10: 5.625; 10 x 10: 3.75), clamped to the image.
        TextCrop image = whiteCrop(100, 50);
        fillRect(image, 10, 10, 40, 20, 0);
        fillRect(image, 90, 40, 100, 50, 0);
        auto boxes = detector->detect(image);
        QCOMPARE(describe(boxes), QStringLiteral("4.375,4.375,45.625,25.625 86.25,36.25,100,50"));
        QVERIFY(qAbs(boxes[0].score - 1.0) < 1e-6);
        QVERIFY(!detector->last_detection_truncated());

        // 2250 dots: truncated; a blank image after it is not.
        TextCrop dots = whiteCrop(250, 225);
        for (int y = 0; y < 45; ++y)
            for (int x = 0; x < 50; ++x)
                fillRect(dots, x * 5, y * 5, x * 5 + 3, y * 5 + 3, 0);
        QCOMPARE(detector->detect(dots).size(), std::size_t(2000));
        QVERIFY(detector->last_detection_truncated());
        QVERIFY(detector->detect(whiteCrop(64, 64)).empty());
        QVERIFY(!detector->last_detection_truncated());

        // An image longer than the model's side is detected on an averaged
        // copy of 960 px; the boxes come back in the image's own pixels.
        TextCrop wide = whiteCrop(1920, 200);
        fillRect(wide, 200, 100, 800, 120, 0);
        boxes = detector->detect(wide);
        QCOMPARE(boxes.size(), std::size_t(1));
        QVERIFY2(boxes[0].x0 < 200 && boxes[0].x1 > 800 && boxes[0].y0 < 100 && boxes[0].y1 > 120,
                 qPrintable(describe(boxes)));
        QVERIFY(boxes[0].x1 <= 1920 && boxes[0].y1 <= 200);

        // Unusable images: no boxes, and the flag of the call before is gone.
        detector->detect(dots);
        QVERIFY(detector->detect(TextCrop{std::vector<std::uint8_t>(10), 100, 50}).empty());
        QVERIFY(!detector->last_detection_truncated());
        QVERIFY(detector->detect(TextCrop{}).empty());
    }

    // Kernels of lines set close: their grown boxes would reach into each
    // other and meet half-way instead, never inside a kernel; a line beside
    // them (other columns) keeps its growth.
    void grownLinesMeetHalfWay()
    {
        std::vector<TextRegion> boxes{{0, 10, 200, 20, 1}, {0, 26, 200, 36, 1}, {300, 26, 500, 36, 1}};
        detail::unclip_text_boxes(boxes, 600, 100);
        // 200 x 10 grows by 1.5 x 2000 / 420 = 7.14 on each side.
        QVERIFY(qAbs(boxes[0].y0 - (10 - 7.142857)) < 1e-4);
        QVERIFY(qAbs(boxes[0].y1 - 23.0) < 1e-9);
        QVERIFY(qAbs(boxes[1].y0 - 23.0) < 1e-9);
        QVERIFY(qAbs(boxes[1].y1 - (36 + 7.142857)) < 1e-4);
        QVERIFY(qAbs(boxes[2].y0 - (26 - 7.142857)) < 1e-4);
        QVERIFY(qAbs(boxes[0].x0) < 1e-9);
    }

    // Threads for a detection from two samples of the CPUs' times: the
    // caller's own and one per whole core left idle, within the cap and the
    // CPUs; none when the samples cannot tell.
    void idleCores_data()
    {
        QTest::addColumn<int>("cpus");
        QTest::addColumn<qulonglong>("busy");
        QTest::addColumn<qulonglong>("idle");
        QTest::addColumn<int>("most");
        QTest::addColumn<int>("threads");
        QTest::newRow("all idle, capped") << 13 << 0ull << 1300ull << 4 << 4;
        QTest::newRow("all busy") << 13 << 1300ull << 0ull << 4 << 1;
        QTest::newRow("two cores idle") << 13 << 1100ull << 200ull << 4 << 3;
        QTest::newRow("just under three idle") << 13 << 1001ull << 299ull << 4 << 3;
        QTest::newRow("under one idle") << 13 << 1250ull << 50ull << 4 << 1;
        QTest::newRow("one CPU, idle") << 1 << 0ull << 100ull << 4 << 1;
        QTest::newRow("two CPUs, idle") << 2 << 0ull << 200ull << 4 << 2;
        QTest::newRow("cap of one") << 8 << 0ull << 800ull << 1 << 1;
        QTest::newRow("too short to tell") << 13 << 10ull << 28ull << 4 << 0;
        QTest::newRow("three ticks a CPU") << 13 << 0ull << 39ull << 4 << 4;
    }
    void idleCores()
    {
        QFETCH(int, cpus);
        QFETCH(qulonglong, busy);
        QFETCH(qulonglong, idle);
        QFETCH(int, most);
        QFETCH(int, threads);
        const detail::CpuTimes before{5000, 7000, cpus};
        const detail::CpuTimes after{5000 + busy, 7000 + idle, cpus};
        QCOMPARE(detail::threads_from_idle_cores(before, after, most), threads);
    }

    void idleCoresUnusableSamples()
    {
        const detail::CpuTimes before{100, 100, 4};
        QCOMPARE(detail::threads_from_idle_cores({}, {200, 500, 4}, 4), 0);
        QCOMPARE(detail::threads_from_idle_cores(before, {200, 500, 3}, 4), 0); // other CPUs
        QCOMPARE(detail::threads_from_idle_cores(before, {50, 500, 4}, 4), 0);  // a counter went back
        QCOMPARE(detail::threads_from_idle_cores(before, {200, 50, 4}, 4), 0);
        // This machine's CPUs as this process may use them.
        const detail::CpuTimes now = detail::read_cpu_times();
        QVERIFY(now.cpus >= 1);
        QVERIFY(now.busy + now.idle > 0);
    }

    // The model input: planes R, G, B of (value / 255 - mean) / deviation,
    // the image at the top left and white beyond it, each float exactly the
    // one the normalisation gives.
    void detectorInput_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("paddedWidth");
        QTest::addColumn<int>("paddedHeight");
        QTest::newRow("exact fit") << 64 << 32 << 64 << 32;
        QTest::newRow("margin right") << 40 << 32 << 64 << 32;
        QTest::newRow("margin below") << 64 << 20 << 64 << 32;
        QTest::newRow("both margins") << 37 << 19 << 64 << 32;
    }
    void detectorInput()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, paddedWidth);
        QFETCH(int, paddedHeight);
        TextCrop image;
        image.width = width;
        image.height = height;
        image.pixels.resize(std::size_t(width) * std::size_t(height) * 3);
        // Every byte value in every channel, at different places per channel.
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = std::uint8_t((i * 7 + i / 3) % 256);
        std::vector<float> buffer(5, 42.0f); // earlier contents and size do not matter
        detail::fill_detector_input(image, paddedHeight, paddedWidth, buffer);
        const std::size_t plane = std::size_t(paddedWidth) * std::size_t(paddedHeight);
        QCOMPARE(buffer.size(), plane * 3);
        const float mean[3] = {0.485f, 0.456f, 0.406f};
        const float deviation[3] = {0.229f, 0.224f, 0.225f};
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < paddedHeight; ++y)
                for (int x = 0; x < paddedWidth; ++x) {
                    const std::uint8_t value =
                        x < width && y < height
                            ? image.pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3 + std::size_t(c)]
                            : 255;
                    const float expected = (float(value) / 255.0f - mean[c]) / deviation[c];
                    const float got = buffer[plane * std::size_t(c) + std::size_t(y) * std::size_t(paddedWidth)
                                             + std::size_t(x)];
                    if (std::memcmp(&got, &expected, sizeof got) != 0)
                        QFAIL(qPrintable(QStringLiteral("plane %1 at %2,%3: %4, not %5")
                                             .arg(c).arg(x).arg(y).arg(double(got)).arg(double(expected))));
                }
    }

    // The detector's shrunk image: each pixel the rounded mean of the source
    // pixels its footprint starts in, per channel, as a plain loop over the
    // footprint gives it; no image when the longer side already fits.
    void shrunkImage_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("side");
        QTest::newRow("a tile") << 1536 << 1536 << 960;
        QTest::newRow("an edge tile") << 1536 << 601 << 960;
        QTest::newRow("just over") << 961 << 700 << 960;
        QTest::newRow("to a third") << 301 << 97 << 100;
        QTest::newRow("thin column") << 3 << 2000 << 960;
        QTest::newRow("fits") << 960 << 960 << 960;
    }
    void shrunkImage()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, side);
        TextCrop image;
        image.width = width;
        image.height = height;
        image.pixels.resize(std::size_t(width) * std::size_t(height) * 3);
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = std::uint8_t((i * 131 + i / 5 + i / 977) % 256);
        const TextCrop out = detail::shrink_image(image, side);
        if (std::max(width, height) <= side) {
            QVERIFY(!out.usable());
            return;
        }
        const double scale = double(side) / double(std::max(width, height));
        QCOMPARE(out.width, std::max(1, int(std::lround(width * scale))));
        QCOMPARE(out.height, std::max(1, int(std::lround(height * scale))));
        QCOMPARE(out.pixels.size(), std::size_t(out.width) * std::size_t(out.height) * 3);
        const auto edge = [&](int i, int size) { return std::min(size, int(std::lround(i / scale))); };
        for (int y = 0; y < out.height; ++y) {
            const int r0 = std::min(height - 1, edge(y, height));
            const int r1 = std::max(r0 + 1, edge(y + 1, height));
            for (int x = 0; x < out.width; ++x) {
                const int c0 = std::min(edge(x, width), width - 1);
                const int c1 = std::min(width, std::max(edge(x, width) + 1, edge(x + 1, width)));
                const std::uint32_t n = std::uint32_t((r1 - r0) * (c1 - c0));
                for (int k = 0; k < 3; ++k) {
                    std::uint32_t sum = 0;
                    for (int r = r0; r < r1; ++r)
                        for (int c = c0; c < c1; ++c)
                            sum += image.pixels[(std::size_t(r) * std::size_t(width) + std::size_t(c)) * 3
                                                + std::size_t(k)];
                    const auto expected = std::uint8_t((sum + n / 2) / n);
                    const std::uint8_t got = out.pixels[(std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 3
                                                        + std::size_t(k)];
                    if (got != expected)
                        QFAIL(qPrintable(QStringLiteral("at %1,%2 channel %3: %4, not %5")
                                             .arg(x).arg(y).arg(k).arg(got).arg(expected)));
                }
            }
        }
    }

    // A large block a holder's run frees is kept for that holder while it
    // holds; it serves the next request of its rounded size from the same
    // holder's runs, and any other large request of them first frees every
    // block kept for it. Blocks of other holders' runs, or asked for outside
    // any run (weights, detectors that do not hold), are not touched.
    void keptRunMemory_data()
    {
        constexpr qulonglong mb = detail::KeptRunMemory::kLeastKeptBlock;
        QTest::addColumn<int>("holders");
        QTest::addColumn<int>("freer");          // holder whose run asks for and frees the block; -1: no run
        QTest::addColumn<int>("asker");          // holder whose run asks next; -1: no run
        QTest::addColumn<qulonglong>("freed");   // size of the block released
        QTest::addColumn<qulonglong>("asked");   // the next request
        QTest::addColumn<qulonglong>("kept");    // bytes kept after the release
        QTest::addColumn<bool>("reused");        // the request gets the released block
        QTest::addColumn<qulonglong>("left");    // bytes still kept after the request
        QTest::newRow("nobody holds") << 0 << -1 << -1 << 2 * mb << 2 * mb << 0ull << false << 0ull;
        QTest::newRow("same size") << 1 << 0 << 0 << 2 * mb << 2 * mb << 2 * mb << true << 0ull;
        QTest::newRow("same rounded size") << 1 << 0 << 0 << 2 * mb + 1 << 2 * mb + 60 << 2 * mb + 64 << true << 0ull;
        QTest::newRow("two holders") << 2 << 0 << 0 << 3 * mb << 3 * mb << 3 * mb << true << 0ull;
        QTest::newRow("small block") << 1 << 0 << 0 << mb - 64 << mb - 64 << 0ull << false << 0ull;
        QTest::newRow("larger request") << 1 << 0 << 0 << 2 * mb << 3 * mb << 2 * mb << false << 0ull;
        QTest::newRow("smaller request") << 1 << 0 << 0 << 3 * mb << 2 * mb << 3 * mb << false << 0ull;
        QTest::newRow("held, no run") << 1 << -1 << -1 << 2 * mb << 2 * mb << 0ull << false << 0ull;
        QTest::newRow("held, asked outside a run") << 1 << 0 << -1 << 2 * mb << 2 * mb << 2 * mb << false << 2 * mb;
        QTest::newRow("another holder, same size") << 2 << 0 << 1 << 2 * mb << 2 * mb << 2 * mb << false << 2 * mb;
        QTest::newRow("another holder, other size") << 2 << 1 << 0 << 2 * mb << 3 * mb << 2 * mb << false << 2 * mb;
    }
    void keptRunMemory()
    {
        QFETCH(int, holders);
        QFETCH(int, freer);
        QFETCH(int, asker);
        QFETCH(qulonglong, freed);
        QFETCH(qulonglong, asked);
        QFETCH(qulonglong, kept);
        QFETCH(bool, reused);
        QFETCH(qulonglong, left);
        using Holder = detail::KeptRunMemory::Holder;
        detail::KeptRunMemory memory;
        std::vector<Holder> held;
        for (int i = 0; i < holders; ++i)
            held.push_back(memory.hold());
        QCOMPARE(std::set<Holder>(held.begin(), held.end()).size(), held.size());
        const auto holderOf = [&](int index) { return index >= 0 ? held[std::size_t(index)] : Holder(0); };
        void *first = nullptr;
        {
            const detail::KeptRunMemory::RunFor run(holderOf(freer));
            first = memory.allocate(freed);
            QVERIFY(first);
            QCOMPARE(reinterpret_cast<std::uintptr_t>(first) % 64, std::uintptr_t(0));
            std::memset(first, 1, freed);
        }
        // Freed anywhere: whose run asked for it decides.
        memory.release(first);
        QCOMPARE(memory.kept_bytes(), std::size_t(kept));
        void *second = nullptr;
        {
            const detail::KeptRunMemory::RunFor run(holderOf(asker));
            second = memory.allocate(asked);
        }
        QVERIFY(second);
        if (reused)
            QCOMPARE(second, first);
        else if (left > 0)
            QVERIFY(second != first); // the first still lies kept
        // Taken again or freed for the other size: nothing lies kept beside it.
        QCOMPARE(memory.kept_bytes(), std::size_t(left));
        std::memset(second, 2, asked);
        memory.release(second);
        const std::size_t askerKept =
            asker >= 0 && asked >= detail::KeptRunMemory::kLeastKeptBlock ? (asked + 63) / 64 * 64 : 0;
        QCOMPARE(memory.kept_bytes(), std::size_t(left) + askerKept);
        // Each holder's going frees its own blocks and no other's.
        for (int i = 0; i < holders; ++i) {
            memory.let_go(held[std::size_t(i)]);
            QCOMPARE(memory.kept_bytes(), (asker > i ? askerKept : 0) + (freer > i ? std::size_t(left) : 0));
        }
        // Letting go again, or of nobody, is harmless.
        for (const Holder holder : held)
            memory.let_go(holder);
        memory.let_go(0);
        memory.release(nullptr);
        QCOMPARE(memory.kept_bytes(), std::size_t(0));
    }

    // Every block not kept goes back to the heap when released: small ones
    // (which take no lock), large ones nobody may keep, and those of a
    // holder that let go before they were released.
    void keptRunMemoryGivesBack_data()
    {
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("held");     // a holder's run asks for them
        QTest::addColumn<bool>("letGo");    // the holder lets go before they are released
        constexpr qulonglong mb = detail::KeptRunMemory::kLeastKeptBlock;
        QTest::newRow("small, nobody holds") << 4096ull << 2000 << false << false;
        QTest::newRow("small, a holder's run") << 4096ull << 2000 << true << false;
        QTest::newRow("just below the kept size") << mb - 64 << 16 << true << false;
        QTest::newRow("large, no run") << 2 * mb << 16 << false << false;
        QTest::newRow("large, holder gone") << 2 * mb << 16 << true << true;
    }
    void keptRunMemoryGivesBack()
    {
        QFETCH(qulonglong, size);
        QFETCH(int, count);
        QFETCH(bool, held);
        QFETCH(bool, letGo);
        detail::KeptRunMemory memory;
        const detail::KeptRunMemory::Holder holder = memory.hold();
        std::vector<void *> blocks(std::size_t(count), nullptr);
        const auto inUse = [] {
            const struct mallinfo2 info = ::mallinfo2();
            return info.uordblks + info.hblkhd;
        };
        const std::size_t before = inUse();
        {
            const detail::KeptRunMemory::RunFor run(held ? holder : 0);
            for (void *&block : blocks) {
                block = memory.allocate(size);
                QVERIFY(block);
                std::memset(block, 3, size);
            }
        }
        const std::size_t total = std::size_t(size) * std::size_t(count);
        QVERIFY(inUse() >= before + total);
        if (letGo)
            memory.let_go(holder);
        for (void *block : blocks)
            memory.release(block);
        QCOMPARE(memory.kept_bytes(), std::size_t(0));
        const std::size_t after = inUse();
        QVERIFY2(after < before + total / 4, qPrintable(QStringLiteral("%1 bytes in use before, %2 after")
                                                            .arg(qulonglong(before)).arg(qulonglong(after))));
        memory.let_go(holder);
    }

    void unsupportedMapAndMissingModel()
    {
        OCR_REQUIRE_SYNTHETIC(dir, "det2");
        auto detector = create_paddle_text_detector(dir);
        QVERIFY(detector);
        try {
            detector->detect(whiteCrop(40, 40));
            QFAIL("no error for a two-plane map");
        } catch (const std::runtime_error &e) {
            QCOMPARE(std::string(e.what()), std::string("det.onnx returned an unsupported tensor shape"));
        }
        OCR_REQUIRE_SYNTHETIC(empty, "fixed");
        QVERIFY(!create_paddle_text_detector(empty));
        QVERIFY(!create_paddle_text_detector("/nonexistent"));
    }
};

} // namespace

std::unique_ptr<QObject> makeDetectorTest()
{
    return std::make_unique<DetectorTest>();
}

#include "tst_Detector.moc"
