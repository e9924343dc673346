/*
 * Checks the steps around the recogniser models on small crops and score rows built by hand, with
 * no model loaded. The slots follow a reading from end to end: a crop is enlarged, cut into
 * windows or words and turned into model input, then score rows become text, and texts are
 * stitched, cleaned or weighed against each other. Line and v5 inputs differ in plane order and
 * width limit, and their decoders differ in how they rate confidence, so each has its own slots.
 * The last test slot covers the threads that share out crops. The class has no fields, so the
 * slots depend on neither each other nor their order.
 */
#include "OcrTests.h"

#include "pdf/ocr/engines/OrtSupport_p.h"
#include "pdf/ocr/engines/PaddleOcrEngine_p.h"
#include "pdf/ocr/engines/PaddleV5Advisory_p.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace plexa::ocr;
using namespace OcrTests;

namespace {

using Ranges = std::vector<std::pair<int, int>>;

std::vector<std::string> dict(std::initializer_list<const char *> labels)
{
    // Index 0 is taken by the blank, so the labels passed in start at class 1: dict({"a", "b"})
    // makes a class 1 and b class 2.
    std::vector<std::string> out{"blank"};
    for (const char *l : labels)
        out.emplace_back(l);
    return out;
}

// Widths of the word crops of a line.
std::vector<int> wordWidths(const TextCrop &line)
{
    std::vector<int> widths;
    for (const TextCrop &word : detail::split_word_crops(line)) {
        widths.push_back(word.width);
        // A word crop keeps the full height of its line. The lone -1 equals no real list of
        // widths, so a wrong height fails the caller's comparison.
        if (word.height != line.height)
            return {-1};
    }
    return widths;
}

// Qt Test runs each private slot as a test and calls a slot named with the suffix _data first to
// fill its rows. Q_OBJECT in a .cpp file is why the generated .moc is included at the end.
class RecognizerStepsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void enlargement()
    {
        // Two pixels, black and white: centre-aligned samples 0, .25, .75, 1 of the way.
        TextCrop crop = whiteCrop(2, 1);
        fillRect(crop, 0, 0, 1, 1, 0);
        const TextCrop big = detail::enlarge_crop(crop, 2);
        QCOMPARE(big.width, 4);
        QCOMPARE(big.height, 2);
        for (int row = 0; row < 2; ++row) {
            // A row is 4 pixels of 3 bytes, so 12 bytes, and steps of 3 read the first channel.
            // Output column 1 samples at (1 + 0.5) * 2 / 4 - 0.5 = 0.25, which gives 63.75 and
            // rounds to 64. Columns 0 and 3 fall outside the pixel centres and take the edge
            // values.
            const std::uint8_t *p = big.pixels.data() + std::size_t(row) * 12;
            QCOMPARE((std::vector<int>{p[0], p[3], p[6], p[9]}), (std::vector<int>{0, 64, 191, 255}));
        }
        const TextCrop line = detail::enlarge_crop(whiteCrop(100, 10), 2);
        QCOMPARE(line.width, 200);
        QCOMPARE(line.height, 20);
        // A 5 by 5 crop needs 75 bytes and this one has 2; enlarging it must give an unusable
        // crop, not read past the buffer.
        QVERIFY(!detail::enlarge_crop(TextCrop{{1, 2}, 5, 5}, 2).usable());
    }

    void lineInput_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("modelWidth");
        QTest::addColumn<int>("lineWidth"); // columns holding the line, the rest padding
        QTest::newRow("minimum width") << 100 << 48 << 320 << 100;
        // The line keeps its 330 columns; only the model width goes up to the next multiple of 8,
        // 42 * 8 = 336, and the 6 extra columns are padding.
        QTest::newRow("rounded up to 8") << 330 << 48 << 336 << 330;
        // Past 1600 columns the line itself is squeezed, so it fills the whole input and leaves no
        // padding.
        QTest::newRow("squeezed to the limit") << 2000 << 48 << 1600 << 1600;
        // Height 24 doubles to 48, so 100 columns become 200, and the minimum width of 320 pads
        // the rest.
        QTest::newRow("scaled up") << 100 << 24 << 320 << 200;
        QTest::newRow("one pixel") << 1 << 1 << 320 << 48;
    }

    void lineInput()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, modelWidth);
        QFETCH(int, lineWidth);
        // Starts with one stale value, so the size and content checks also show that the call
        // replaces what the buffer held.
        std::vector<float> buffer{7.0f};
        QCOMPARE(detail::fill_line_input(whiteCrop(width, height), 48, 320, buffer), modelWidth);
        QCOMPARE(buffer.size(), std::size_t(3 * 48 * modelWidth));
        for (int c = 0; c < 3; ++c) {
            for (int y : {0, 47}) {
                // The input is planar: three planes one after another, each of 48 rows of
                // modelWidth floats. Plane c, row y therefore starts c * 48 + y rows in.
                const float *row = buffer.data() + (c * 48 + y) * modelWidth;
                // White (255) maps to 1 and padding is -1, the value of black, so the two columns
                // either side of lineWidth pin down where the line ends.
                QCOMPARE(row[lineWidth - 1], 1.0f);
                if (lineWidth < modelWidth) {
                    QCOMPARE(row[lineWidth], -1.0f);
                    QCOMPARE(row[modelWidth - 1], -1.0f);
                }
            }
        }
    }

    void lineInputPlanesAndUnusable()
    {
        TextCrop red = whiteCrop(48, 48);
        for (std::size_t i = 0; i < red.pixels.size(); i += 3)
            red.pixels[i + 1] = red.pixels[i + 2] = 0;
        std::vector<float> buffer;
        QCOMPARE(detail::fill_line_input(red, 48, 320, buffer), 320);
        // The red crop has 255 in its first channel only, so the first plane is 1 and the two
        // after it, each 48 * 320 floats on, are -1.
        QCOMPARE(buffer[0], 1.0f);
        QCOMPARE(buffer[48 * 320], -1.0f);
        QCOMPARE(buffer[2 * 48 * 320], -1.0f);

        // An unusable crop is padding only, at the minimum width.
        QCOMPARE(detail::fill_line_input(TextCrop{{}, 500, 48}, 48, 320, buffer), 504);
        // The stated width still sets the input size though there are no pixels: 500 rounds up to
        // 63 * 8 = 504. The crop without any size below falls back to 320.
        QVERIFY(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == -1.0f; }));
        QCOMPARE(detail::fill_line_input(TextCrop{}, 48, 320, buffer), 320);
    }

    // The model lines (both recognisers') and an enlarged crop sample each
    // channel as sample_bilinear does: every float and byte equal to the one it gives,
    // down and up, on crops of every byte value.
    void bilinearSamplesAsSampled_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("wide line, scaled down") << 731 << 97;
        QTest::newRow("short line, scaled up") << 57 << 13;
        QTest::newRow("one column") << 1 << 30;
        QTest::newRow("one row") << 40 << 1;
        QTest::newRow("model height") << 333 << 48;
    }
    void bilinearSamplesAsSampled()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        TextCrop crop;
        crop.width = width;
        crop.height = height;
        crop.pixels.resize(std::size_t(width) * std::size_t(height) * 3);
        // A fixed pattern, so a failure repeats exactly. The odd factor 151 makes neighbouring
        // bytes differ widely, and i / 7 shifts the sequence as it goes: byte 1 is 151, byte 7 is
        // (1057 + 1) % 256 = 34.
        for (std::size_t i = 0; i < crop.pixels.size(); ++i)
            crop.pixels[i] = std::uint8_t((i * 151 + i / 7) % 256);

        // Each model's input: its planes (in its order) against the reference.
        const auto checkPlanes = [&](const char *model, const std::vector<float> &buffer, int modelWidth,
                                     int scaled, bool reversed) {
            const std::size_t plane = std::size_t(48) * std::size_t(modelWidth);
            QCOMPARE(buffer.size(), plane * 3);
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < 48; ++y)
                    for (int x = 0; x < modelWidth; ++x) {
                        // Columns from scaled onward are padding and must hold exactly -1.
                        float expected = -1.0f;
                        if (x < scaled) {
                            // Maps the centre of an output pixel back to source coordinates. The
                            // same formula serves scaling up and down, since only the ratio of the
                            // sizes changes.
                            const double v = detail::sample_bilinear(crop, (x + 0.5) * width / scaled - 0.5,
                                                                     (y + 0.5) * height / 48 - 0.5, c);
                            expected = float((v / 255.0 - 0.5) * 2.0);
                        }
                        // With reversed planes, crop channel 0 is looked up in plane 2 and channel
                        // 2 in plane 0; channel 1 stays in the middle.
                        const float got = buffer[std::size_t(reversed ? 2 - c : c) * plane
                                                 + std::size_t(y) * std::size_t(modelWidth) + std::size_t(x)];
                        // Compares bits, because QCOMPARE on floats allows a small relative
                        // difference and would let a slightly different calculation pass.
                        if (std::memcmp(&got, &expected, sizeof got) != 0)
                            QFAIL(qPrintable(QStringLiteral("%1 channel %2 at %3,%4: %5, not %6")
                                                 .arg(QLatin1String(model)).arg(c).arg(x).arg(y)
                                                 .arg(double(got)).arg(double(expected))));
                    }
        };
        std::vector<float> buffer;
        const int modelWidth = detail::fill_line_input(crop, 48, 320, buffer);
        // The last number is how many columns hold the line: 731 by 97 scales to 361.7, so 362
        // columns within a model width of 368. The 40 by 1 crop would scale to 1920 and is held to
        // the model width.
        checkPlanes("line", buffer, modelWidth,
                    int(std::min<double>(std::round(48.0 / height * width), modelWidth)), false);
        // A failed check inside the lambda returns only from the lambda, so the slot has to ask
        // whether it failed and stop by itself.
        if (QTest::currentTestFailed())
            return;
        // The same buffer is filled again, so nothing of the earlier input may survive. Here the
        // line has at least one column and the planes come in reverse order.
        const int v5Width = plexa::scan_pdf::detail::fill_v5_input(crop, buffer);
        checkPlanes("v5 line", buffer, v5Width,
                    std::min(std::max(int(std::lround(double(width) * 48 / height)), 1), v5Width), true);
        if (QTest::currentTestFailed())
            return;

        for (const int factor : {2, 3, 4}) {
            const TextCrop big = detail::enlarge_crop(crop, factor);
            QCOMPARE(big.width, width * factor);
            QCOMPARE(big.height, height * factor);
            // k walks the enlarged bytes in storage order: row by row, pixel by pixel, three
            // channels each. The loops must stay nested in this order.
            std::size_t k = 0;
            for (int y = 0; y < big.height; ++y)
                for (int x = 0; x < big.width; ++x)
                    for (int c = 0; c < 3; ++c, ++k) {
                        // Bytes are rounded to the nearest value, not cut off; a plain cast would
                        // turn 63.75 into 63 where 64 is due.
                        const double v = std::round(detail::sample_bilinear(
                            crop, (x + 0.5) * width / big.width - 0.5, (y + 0.5) * height / big.height - 0.5, c));
                        const auto expected = std::uint8_t(std::clamp(v, 0.0, 255.0));
                        if (big.pixels[k] != expected)
                            QFAIL(qPrintable(QStringLiteral("x%1 at %2,%3 channel %4: %5, not %6")
                                                 .arg(factor).arg(x).arg(y).arg(c).arg(big.pixels[k]).arg(expected)));
                    }
        }
    }

    void windows_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<Ranges>("windows");
        // At height 20 a window is 562 columns wide and the next starts at 461, so neighbours
        // share 101 columns. That overlap gives two readings common text to be stitched on.
        QTest::newRow("ratio 35") << 700 << 20 << Ranges{{0, 562}, {461, 700}};
        QTest::newRow("model height") << 2000 << 48 << Ranges{{0, 1350}, {1107, 2000}};
        QTest::newRow("exact fit") << 562 << 20 << Ranges{{0, 562}};
        // Starts advance by 461: 0, 461, 922. The last window is cut at the line's end, 1400,
        // instead of being moved back to full width.
        QTest::newRow("three") << 1400 << 20 << Ranges{{0, 562}, {461, 1023}, {922, 1400}};
    }

    void windows()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        // The alias is needed here: the comma in the written-out pair type would split the macro's
        // arguments.
        QFETCH(Ranges, windows);
        QCOMPARE(detail::line_windows(width, height, 48), windows);
    }

    void stitching_data()
    {
        QTest::addColumn<QByteArray>("stitched");
        QTest::addColumn<QByteArray>("next");
        QTest::addColumn<QByteArray>("expected"); // "<none>" when the windows are abandoned
        QTest::newRow("overlap") << QByteArray("abcde") << QByteArray("cdefg") << QByteArray("abcdefg");
        // Both "ab" and "abab" end the first text and begin the second. Joining on the shorter one
        // would give "abababx", repeating characters that were read twice.
        QTest::newRow("longest overlap wins") << QByteArray("abab") << QByteArray("ababx") << QByteArray("ababx");
        // The whole of the next reading is already at the end of the stitched one, so nothing is
        // added.
        QTest::newRow("contained") << QByteArray("abc") << QByteArray("bc") << QByteArray("abc");
        QTest::newRow("nothing shared") << QByteArray("abc") << QByteArray("xyz") << QByteArray("<none>");
        QTest::newRow("whole characters") << QByteArray("ab技") << QByteArray("技术") << QByteArray("ab技术");
        // The shared byte C3 is only the first half of a two-byte character, so it is no overlap.
        // The literal is split before "b" because b is a hex digit and would be taken into the
        // escape.
        QTest::newRow("not inside a character") << QByteArray("a\xC3") << QByteArray("\xC3\x97" "b")
                                                << QByteArray("<none>");
    }

    void stitching()
    {
        QFETCH(QByteArray, stitched);
        QFETCH(QByteArray, next);
        QFETCH(QByteArray, expected);
        // The result is empty when no overlap is found, which differs from a join that yields an
        // empty text.
        const auto joined = detail::stitch_reading(stitched.toStdString(), next.toStdString());
        QCOMPARE(joined ? QByteArray::fromStdString(*joined) : QByteArray("<none>"), expected);
    }

    void wordSplit()
    {
        // Gaps of 5 and 9 columns at height 40: the minimum gap is 7, so two words.
        TextCrop line = whiteCrop(600, 40);
        fillRect(line, 10, 5, 200, 35, 0);
        fillRect(line, 205, 5, 350, 35, 0);
        fillRect(line, 359, 5, 590, 35, 0);
        // The first two blocks join into columns 10 to 350, 340 wide, and the last is 231 wide.
        // Each word crop gets 3 columns of margin on both sides: 346 and 237.
        QCOMPARE(wordWidths(line), (std::vector<int>{346, 237}));
        // Faint grey (205) is no ink; a one-column speck is no word.
        fillRect(line, 0, 0, 5, 40, 205);
        // The speck lies 7 columns before the first word, enough for a gap, so it stands alone and
        // is dropped. Had it been joined, the first width would change.
        fillRect(line, 2, 5, 3, 35, 0);
        QCOMPARE(wordWidths(line), (std::vector<int>{346, 237}));

        // Only 2..40 words split; narrow lines and blank lines never do.
        for (const int words : {1, 40, 41}) {
            // Words are 4 columns wide with 8 between them, so each is clearly separate and only
            // their number decides.
            TextCrop many = whiteCrop(words * 12 + 8, 20);
            for (int w = 0; w < words; ++w)
                fillRect(many, 4 + w * 12, 2, 8 + w * 12, 18, 0);
            // A line that is not split gives an empty list, not one crop of the whole line.
            QCOMPARE(detail::split_word_crops(many).size(), std::size_t(words == 40 ? 40 : 0));
        }
        // The two blocks are 30 columns apart, a plain word gap, so only the width of 99 keeps
        // this line whole.
        TextCrop narrow = whiteCrop(99, 20);
        fillRect(narrow, 5, 2, 30, 18, 0);
        fillRect(narrow, 60, 2, 90, 18, 0);
        QVERIFY(detail::split_word_crops(narrow).empty());
        QVERIFY(detail::split_word_crops(whiteCrop(400, 20)).empty());
        QVERIFY(detail::split_word_crops(TextCrop{{0, 0, 0}, 400, 20}).empty());
    }

    void cropColumns()
    {
        TextCrop crop = whiteCrop(6, 2);
        fillRect(crop, 2, 0, 3, 2, 0);
        // The end column is exclusive: columns 1, 2 and 3 are kept, with the ink in the middle.
        QCOMPARE(inkColumns(detail::crop_columns(crop, 1, 4)), std::string(".#."));
        QCOMPARE(detail::crop_columns(crop, 1, 4).height, 2);
        // An empty range, a negative start and an end past the width of 6 each give an unusable
        // crop; the range is not clamped to fit.
        QVERIFY(!detail::crop_columns(crop, 4, 4).usable());
        QVERIFY(!detail::crop_columns(crop, -1, 3).usable());
        QVERIFY(!detail::crop_columns(crop, 2, 7).usable());
    }

    void visibleBytes()
    {
        // Counts bytes, not characters, and skips white space. With true only the ASCII bytes a, b
        // and 1 count; with false the three bytes of 技 are added, making 6.
        QCOMPARE(detail::count_visible("a b\t\n\v\f\r技1", true), 3);
        QCOMPARE(detail::count_visible("a b\t\n\v\f\r技1", false), 6);
    }

    void ctcDecoding()
    {
        // blank a b; rows: a .9, a .8, blank, a .7, b .6, class 3 (beyond the labels) .95.
        const std::vector<float> rows{0.05f, 0.9f, 0.05f, 0, 0.1f, 0.8f, 0.1f, 0, 0.9f, 0.1f, 0, 0,
                                      0.1f, 0.7f, 0.2f, 0, 0.2f, 0.1f, 0.6f, 0.1f, 0, 0, 0.05f, 0.95f};
        // The first two steps merge into one a, and the blank lets the next a count as new. The
        // last step has no label and adds no text.
        RecognizedText reading = detail::decode_ctc(rows.data(), 6, 4, dict({"a", "b"}));
        QCOMPARE(reading.text, std::string("aab"));
        // The lowest character step is b at 0.6. The expected value is widened from float because
        // 0.6f and 0.6 differ as doubles.
        QCOMPARE(reading.confidence, double(0.6f));
        // Ties go to the lowest class; no character gives the lowest step.
        const std::vector<float> blanks{0.5f, 0.5f, 0.0f, 0.7f, 0.3f, 0.0f};
        // The first step is a tie at 0.5 and goes to class 0, the blank, so no a appears.
        reading = detail::decode_ctc(blanks.data(), 2, 3, dict({"a", "b"}));
        QCOMPARE(reading.text, std::string());
        QCOMPARE(reading.confidence, double(0.5f));
        // A character outside the labels still lowers the confidence.
        const std::vector<float> outside{0.0f, 0.9f, 0.1f, 0.0f, 0.0f, 0.4f};
        reading = detail::decode_ctc(outside.data(), 2, 3, dict({"a"}));
        QCOMPARE(reading.text, std::string("a"));
        QCOMPARE(reading.confidence, double(0.4f));

        const auto labels = dict({"a", "b"});
        // decode_seq merges repeats, and skipped indices separate them: the last 2 follows -1, so
        // it gives a second b. Indices 5 and -1 have no label and are passed over.
        QCOMPARE(decode_seq({1, 1, 0, 1, 2, 5, -1, 2}, labels), std::string("aabb"));
        // Takes the indices as already merged, so the two leading 1s both give an a; blanks and
        // indices without a label are still skipped.
        QCOMPARE(decode_collapsed_indices({1, 1, 0, 1, 2, 5, -1, 2}, labels), std::string("aaabb"));
        QCOMPARE(decode_seq({}, labels), std::string());
    }

    void numericCleanup_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<double>("confidence");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("full width") << QByteArray("１２．５") << 0.3 << QByteArray("12.5");
        QTest::newRow("label dropped") << QByteArray("L=12") << 0.9 << QByteArray("12");
        // The same text as the row above, but at 0.6 the reading is dropped whole instead of
        // losing just its label.
        QTest::newRow("weak label") << QByteArray("L=12") << 0.6 << QByteArray();
        QTest::newRow("no dimension left") << QByteArray("abc") << 0.9 << QByteArray();
        QTest::newRow("diameter kept lower case") << QByteArray("Ø12×3") << 0.8 << QByteArray("12×3");
    }

    void numericCleanup()
    {
        QFETCH(QByteArray, text);
        QFETCH(double, confidence);
        QFETCH(QByteArray, expected);
        RecognizedText reading{text.toStdString(), confidence};
        // Works in place and touches only the text: the confidence stays as it was even when the
        // text ends up empty.
        detail::clean_numeric_reading(reading);
        QCOMPARE(QByteArray::fromStdString(reading.text), expected);
        QCOMPARE(reading.confidence, confidence);
    }

    void v5Input()
    {
        std::vector<float> buffer;
        QCOMPARE(plexa::scan_pdf::detail::fill_v5_input(whiteCrop(10, 48), buffer), 320);
        QCOMPARE(buffer[9], 1.0f);
        QCOMPARE(buffer[10], -1.0f);
        // 1000 by 10 would scale to 4800 columns and is squeezed to 3200, twice the limit of the
        // other line input, so even the last column holds the line.
        QCOMPARE(plexa::scan_pdf::detail::fill_v5_input(whiteCrop(1000, 10), buffer), 3200);
        QCOMPARE(buffer[3199], 1.0f);
        QCOMPARE(plexa::scan_pdf::detail::fill_v5_input(TextCrop{}, buffer), 320);
        // Planes B, G, R.
        TextCrop red = whiteCrop(48, 48);
        for (std::size_t i = 0; i < red.pixels.size(); i += 3)
            red.pixels[i + 1] = red.pixels[i + 2] = 0;
        plexa::scan_pdf::detail::fill_v5_input(red, buffer);
        QCOMPARE(buffer[0], -1.0f);
        QCOMPARE(buffer[2 * 48 * 320], 1.0f);
    }

    void v5Decoding()
    {
        // Twelve kept characters: the confidence is the second lowest, (12 - 1) / 10 = 1.
        std::vector<float> rows;
        // Sorted, these begin 0.2, 0.3, 0.9. Index 1 gives 0.3, so one poor character among twelve
        // does not set the confidence alone.
        const float probs[12] = {0.9f, 0.2f, 0.95f, 0.3f, 0.99f, 0.98f, 0.97f, 0.96f, 0.94f, 0.93f, 0.92f, 0.91f};
        for (int i = 0; i < 12; ++i) {
            // The blank's score is a quarter of the character's, so a wins its step even at 0.2.
            // The blank row after it keeps neighbouring a's from merging.
            rows.insert(rows.end(), {probs[i] / 4, probs[i], 0.0f}); // a
            rows.insert(rows.end(), {1.0f, 0.0f, 0.0f});                // blank
        }
        const auto labels = dict({"a", " "});
        plexa::ocr::RecognizedText reading = plexa::scan_pdf::detail::decode_v5(rows.data(), 24, 3, labels);
        QCOMPARE(reading.text, std::string(12, 'a'));
        QCOMPARE(reading.confidence, double(0.3f));
        // Fewer than five: the lowest.
        reading = plexa::scan_pdf::detail::decode_v5(rows.data(), 4, 3, labels);
        QCOMPARE(reading.text, std::string("aa"));
        QCOMPARE(reading.confidence, double(0.2f));
        // Starting 3 floats in skips the first row, leaving one blank step. No character means
        // confidence 0 here, whereas decode_ctc reports the lowest step.
        reading = plexa::scan_pdf::detail::decode_v5(rows.data() + 3, 1, 3, labels);
        QCOMPARE(reading.text, std::string());
        QCOMPARE(reading.confidence, 0.0);
    }

    void v5WordAcceptance_data()
    {
        QTest::addColumn<QString>("whole");
        QTest::addColumn<double>("wholeConfidence");
        QTest::addColumn<QString>("words");
        QTest::addColumn<double>("wordsConfidence");
        QTest::addColumn<bool>("accepted");
        // The added space does not count against the words, and a fall in confidence of 0.35 is
        // still accepted; the next row falls by 0.37 and is refused.
        QTest::newRow("same digits") << "M12X30" << 0.9 << "M12 X30" << 0.55 << true;
        QTest::newRow("much less sure") << "M12X30" << 0.9 << "M12 X30" << 0.53 << false;
        // The digits must agree exactly, 1230 against 1238, and no gain in confidence makes up for
        // a change.
        QTest::newRow("one digit differs") << "M12X30" << 0.5 << "M12 X38" << 1.0 << false;
        QTest::newRow("a digit lost") << "M12X30" << 0.5 << "M12 X3" << 1.0 << false;
        // Without digits the amount of text decides: one letter fewer is refused even at full
        // confidence.
        QTest::newRow("shorter") << "steel plate" << 0.5 << "steel plat" << 1.0 << false;
        QTest::newRow("no digits to keep") << "steelplate" << 0.5 << "steel plate" << 0.3 << true;
    }

    void v5WordAcceptance()
    {
        QFETCH(QString, whole);
        QFETCH(double, wholeConfidence);
        QFETCH(QString, words);
        QFETCH(double, wordsConfidence);
        QFETCH(bool, accepted);
        QCOMPARE(plexa::scan_pdf::detail::accept_word_reading({whole.toStdString(), wholeConfidence},
                                                              {words.toStdString(), wordsConfidence}),
                 accepted);
    }

    void workers()
    {
        // Every item read once, on four threads, none of them the caller;
        // each worker keeps its own thread (its session is its own).
        std::mutex mutex;
        std::vector<std::pair<std::size_t, std::thread::id>> reads(9);
        std::vector<int> times(9, 0);
        const auto error = detail::run_crop_workers(9, 4, [&](std::size_t w, std::size_t i) {
            const std::lock_guard lock(mutex);
            // Each item has its own slot, so the slots need no order; the lock makes each call's
            // updates one step.
            reads[i] = {w, std::this_thread::get_id()};
            ++times[i];
        });
        QVERIFY(!error);
        QCOMPARE(times, std::vector<int>(9, 1));
        std::map<std::size_t, std::thread::id> threadOf;
        std::set<std::thread::id> threads;
        for (const auto &[w, thread] : reads) {
            QVERIFY(w < 4);
            // emplace keeps an existing entry, so a worker's later items are compared with the
            // thread of its first. Not every worker has to appear.
            QVERIFY(threadOf.emplace(w, thread).first->second == thread);
            threads.insert(thread);
        }
        QVERIFY(!threads.count(std::this_thread::get_id()));

        // A worker held on a long item leaves the rest to the others: worker
        // of item 0 waits until every other item is read.
        std::atomic<int> others{0};
        // 99 is no worker number, so an unset value cannot pass for one of the workers 0 to 3.
        std::atomic<std::size_t> slowWorker{99};
        std::vector<std::size_t> readBy(9, 99);
        const auto balanced = detail::run_crop_workers(9, 4, [&](std::size_t w, std::size_t i) {
            if (i == 0) {
                slowWorker = w;
                // Bounded, so that items dealt to this worker fail the test instead of hanging it.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                // If an item were tied to this worker, the count would stay below 8 until the
                // deadline. The worker would then read that item itself and the check below would
                // find its number.
                while (others.load() < 8 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            } else {
                // Written without a lock because each item writes only its own element; the number
                // shared by all is atomic.
                readBy[i] = w;
                ++others;
            }
        });
        QVERIFY(!balanced);
        for (std::size_t i = 1; i < 9; ++i)
            QVERIFY(readBy[i] != slowWorker.load());

        // A failing worker stops; the others read on and the message comes back.
        std::vector<int> done(9, 0);
        const auto failure = detail::run_crop_workers(9, 4, [&](std::size_t, std::size_t i) {
            if (i == 1)
                throw std::runtime_error("bad crop");
            done[i] = 1;
        });
        // An empty result would turn into "none" and fail the comparison, so this also proves that
        // the failure was reported.
        QCOMPARE(failure.value_or("none"), std::string("bad crop"));
        // Only item 1 is missing: the remaining workers also take what the stopped one would have
        // read.
        QCOMPARE(done, (std::vector<int>{1, 0, 1, 1, 1, 1, 1, 1, 1}));
    }
};

} // namespace

// The class is in an unnamed namespace, so other files can create the test only through this
// function. The caller owns the object.
std::unique_ptr<QObject> makeRecognizerStepsTest()
{
    return std::make_unique<RecognizerStepsTest>();
}

#include "tst_RecognizerSteps.moc"
