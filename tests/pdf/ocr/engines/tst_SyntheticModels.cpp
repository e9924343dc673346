#include "OcrTests.h"

#include "pdf/ocr/engines/PaddleOcrEngine_p.h"
#include "pdf/ocr/engines/PaddleV5Advisory.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

using namespace plexa::ocr;
using namespace OcrTests;

namespace {

QStringList texts(const std::vector<RecognizedText> &readings)
{
    QStringList out;
    for (const RecognizedText &r : readings)
        out << QString::fromStdString(r.text);
    return out;
}

// Two words at height 48: ink in columns [20, 36) and [45, 60), a 9-column
// gap between. Read whole, every 8-column step holds ink: one 'a'.
TextCrop twoWords()
{
    TextCrop line = whiteCrop(320, 48);
    fillRect(line, 20, 10, 36, 38, 100);
    fillRect(line, 45, 10, 60, 38, 100);
    return line;
}

bool copyInto(const std::string &from, const QString &to)
{
    QFile::remove(to);
    return QFile::copy(QString::fromStdString(from), to);
}

class SyntheticModelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsEveryCropInOrder()
    {
        OCR_REQUIRE_SYNTHETIC(dir, "fixed");
        auto engine = create_paddle_ocr_engine(dir);
        QVERIFY(engine);
        QVERIFY(engine->recognize({}, OcrOptions{}).empty());

        // Unusable crops keep their place and read as nothing, without a model run.
        const std::vector<TextCrop> crops{whiteCrop(100, 48), TextCrop{{}, 0, 48},
                                          TextCrop{std::vector<std::uint8_t>(5), 2, 2}, whiteCrop(30, 10)};
        const auto readings = engine->recognize(crops, OcrOptions{});
        QCOMPARE(texts(readings), (QStringList{"aab", "", "", "aab"}));
        QCOMPARE(readings[0].confidence, double(0.6f));
        QCOMPARE(readings[1].confidence, 0.0);
        QCOMPARE(readings[2].confidence, 0.0);

        OcrOptions numeric;
        numeric.numeric_only = true;
        QCOMPARE(texts(engine->recognize({whiteCrop(100, 48)}, numeric)), QStringList{""});
    }

    void workerPools()
    {
        OCR_REQUIRE_SYNTHETIC(dir, "fixed");
        PaddleOcrEngine engine(dir, 48, 320);
        // 1 crop on the caller's thread, then 2, 4 and 4 workers (no more
        // than the cores): the pool holds the handles of workers 1..3 and
        // stops growing at three, each running the main handle's loaded
        // model (one copy of the weights) with an input buffer of its own.
        const std::size_t most = std::min<std::size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1);
        for (const auto &[count, pool] : std::vector<std::pair<int, std::size_t>>{
                 {1, 0}, {2, std::min<std::size_t>(1, most)}, {5, most}, {9, most}}) {
            std::vector<TextCrop> crops;
            QStringList expected;
            for (int i = 0; i < count; ++i) {
                crops.push_back(i % 3 == 1 ? TextCrop{} : whiteCrop(60 + i, 48));
                expected << (i % 3 == 1 ? "" : "aab");
            }
            QCOMPARE(texts(engine.recognize(crops, OcrOptions{})), expected);
            QCOMPARE(engine.impl().general_pool.size(), pool);
        }
        const detail::RecognizerSession &main = engine.impl().general_session;
        for (const auto &handle : engine.impl().general_pool) {
            QCOMPARE(handle->session.get(), main.session.get());
            QVERIFY(handle->input_buffer.data() != main.input_buffer.data());
        }
        QVERIFY(engine.impl().english_pool.empty());
    }

    // Page readers call one engine from several threads at once: each call
    // reads with sessions no other call holds, so every reading is the one
    // a lone call gives, and the pool stays at three beside the main session
    // (fewer on fewer cores).
    void callsSideBySide()
    {
        OCR_REQUIRE_SYNTHETIC(ink, "ink");
        PaddleOcrEngine engine(ink, 48, 320);
        // Lines of one to four blobs and of several widths (buffers of
        // several sizes); every third an unusable crop.
        std::vector<TextCrop> crops;
        for (int i = 0; i < 23; ++i) {
            if (i % 3 == 2) {
                crops.push_back(TextCrop{});
                continue;
            }
            TextCrop line = whiteCrop(160 + 40 * (i % 5), 48);
            for (int b = 0; b <= i % 4; ++b)
                fillRect(line, 8 + 32 * b, 10, 16 + 32 * b, 38, 100);
            crops.push_back(line);
        }
        OcrOptions english;
        english.language = "en";
        const QStringList alone = texts(engine.recognize(crops, OcrOptions{}));
        const QStringList aloneEnglish = texts(engine.recognize(crops, english));
        QVERIFY(alone.contains(QStringLiteral("aaaa")));

        constexpr int kThreads = 4;
        std::vector<QStringList> seen(kThreads * 6);
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                try {
                    for (int k = 0; k < 6; ++k)
                        seen[std::size_t(t * 6 + k)] = texts(engine.recognize(crops, k % 2 ? english : OcrOptions{}));
                } catch (...) {
                    failed = true;
                }
            });
        for (std::thread &t : threads)
            t.join();
        QVERIFY(!failed);
        for (std::size_t k = 0; k < seen.size(); ++k)
            QCOMPARE(seen[k], k % 2 ? aloneEnglish : alone);
        QCOMPARE(engine.impl().general_pool.size(), std::min<std::size_t>(3, std::max(1u, std::thread::hardware_concurrency()) - 1));
        QVERIFY(engine.impl().lent.empty());
    }

    // A pass that differs only in its word re-reading takes the whole-line
    // reading an earlier pass made of the same pixels: an engine that read
    // the crops first reads them as a fresh engine does, in every mode.
    void lineReadingsReused()
    {
        OCR_REQUIRE_SYNTHETIC(ink, "ink");
        TextCrop blobs = whiteCrop(100, 48);
        fillRect(blobs, 8, 10, 16, 38, 100);
        fillRect(blobs, 40, 10, 48, 38, 100);
        TextCrop moved = whiteCrop(100, 48); // same size, other pixels
        fillRect(moved, 8, 10, 16, 38, 100);
        const std::vector<TextCrop> crops{twoWords(), blobs, moved, twoWords()};
        OcrOptions english;
        english.language = "en";
        OcrOptions numeric = english;
        numeric.numeric_only = true;
        for (const OcrOptions &second : {english, numeric, OcrOptions{}}) {
            PaddleOcrEngine fresh(ink, 48, 320);
            const QStringList alone = texts(fresh.recognize(crops, second));
            PaddleOcrEngine warm(ink, 48, 320);
            warm.recognize(crops, OcrOptions{});
            QCOMPARE(texts(warm.recognize(crops, second)), alone);
        }
        PaddleOcrEngine engine(ink, 48, 320);
        QCOMPARE(texts(engine.recognize(crops, OcrOptions{})), (QStringList{"a", "aa", "a", "a"}));
        QCOMPARE(texts(engine.recognize(crops, english)), (QStringList{"a a", "aa", "a", "a a"}));
        RecognizedText kept;
        QVERIFY(engine.impl().line_readings.find(blobs, &engine.impl().general_dictionary, false, kept));
        QCOMPARE(kept.text, std::string("aa"));
        QVERIFY(!engine.impl().line_readings.find(blobs, &engine.impl().general_dictionary, true, kept));
        TextCrop other = whiteCrop(100, 48);
        QVERIFY(!engine.impl().line_readings.find(other, &engine.impl().general_dictionary, false, kept));
    }

    void runtimeFailures()
    {
        OCR_REQUIRE_SYNTHETIC(dir, "onewidth");
        auto engine = create_paddle_ocr_engine(dir);
        QVERIFY(engine);
        QCOMPARE(texts(engine->recognize({whiteCrop(100, 48)}, OcrOptions{})), QStringList{"aab"});
        // One crop: the runtime's own exception. Several: the first worker's message.
        QVERIFY_THROWS_EXCEPTION(Ort::Exception, engine->recognize({whiteCrop(400, 48)}, OcrOptions{}));
        try {
            engine->recognize({whiteCrop(100, 48), whiteCrop(400, 48), whiteCrop(100, 48)}, OcrOptions{});
            QFAIL("no worker error");
        } catch (const std::runtime_error &e) {
            QVERIFY2(QByteArray(e.what()).startsWith("OCR worker failed: "), e.what());
            QVERIFY2(QByteArray(e.what()).size() > 20, e.what());
        }
        // The lock was released: the engine reads on.
        QCOMPARE(texts(engine->recognize({whiteCrop(100, 48), whiteCrop(50, 48)}, OcrOptions{})),
                 (QStringList{"aab", "aab"}));

        OCR_REQUIRE_SYNTHETIC(rank2, "rank2");
        engine = create_paddle_ocr_engine(rank2);
        QVERIFY(engine);
        const auto readings = engine->recognize({whiteCrop(100, 48)}, OcrOptions{});
        QCOMPARE(readings[0].text, std::string());
        QCOMPARE(readings[0].confidence, 0.0);
    }

    void factoriesWithoutTheirFiles()
    {
        OCR_REQUIRE_SYNTHETIC(detector, "dark");
        QVERIFY(!create_paddle_ocr_engine(detector));
        QVERIFY(!create_paddle_ocr_engine("/nonexistent"));
        QVERIFY(!plexa::scan_pdf::create_paddle_v5_advisory_ocr_engine(detector));

        // A model without its keys, and keys beside something that is no model.
        QTemporaryDir tmp;
        OCR_REQUIRE_SYNTHETIC(fixed, "fixed");
        QVERIFY(copyInto(fixed + "/rec.onnx", tmp.filePath("rec.onnx")));
        QVERIFY(!create_paddle_ocr_engine(tmp.path().toStdString()));
        QVERIFY(copyInto(fixed + "/ppocr_keys_v1.txt", tmp.filePath("ppocr_keys_v1.txt")));
        QVERIFY(create_paddle_ocr_engine(tmp.path().toStdString()));
        QVERIFY(copyInto(fixed + "/ppocr_keys_v1.txt", tmp.filePath("rec.onnx")));
        QVERIFY(!create_paddle_ocr_engine(tmp.path().toStdString()));

        OCR_REQUIRE_SYNTHETIC(mismatch, "v5bad");
        QVERIFY(!plexa::scan_pdf::create_paddle_v5_advisory_ocr_engine(mismatch));
    }

    void englishModel()
    {
        OCR_REQUIRE_SYNTHETIC(ink, "ink");
        QTemporaryDir tmp;
        for (const char *name : {"rec.onnx", "ppocr_keys_v1.txt"})
            QVERIFY(copyInto(ink + "/" + name, tmp.filePath(QLatin1String(name))));
        const std::string dir = tmp.path().toStdString();

        // "en" without English files reads with the general model.
        PaddleOcrEngine general(dir, 48, 320);
        QVERIFY(!general.impl().english_session);
        OcrOptions english;
        english.language = "en";
        QCOMPARE(texts(general.recognize({twoWords(), twoWords()}, english)), (QStringList{"a a", "a a"}));
        QVERIFY(general.impl().english_pool.empty());

        // English files that do not load are passed over in silence.
        QVERIFY(copyInto(ink + "/ppocr_keys_v1.txt", tmp.filePath("en_dict.txt")));
        QVERIFY(copyInto(ink + "/ppocr_keys_v1.txt", tmp.filePath("rec_en.onnx")));
        PaddleOcrEngine broken(dir, 48, 320);
        QVERIFY(!broken.impl().english_session);
        QVERIFY(broken.impl().english_dictionary.empty());

        // A loadable English model gets its dictionary with a trailing space
        // and its own pool.
        QVERIFY(copyInto(ink + "/rec.onnx", tmp.filePath("rec_en.onnx")));
        PaddleOcrEngine both(dir, 48, 320);
        QVERIFY(both.impl().english_session);
        QCOMPARE(both.impl().english_dictionary, (std::vector<std::string>{"blank", "a", " "}));
        QCOMPARE(texts(both.recognize({twoWords(), twoWords()}, english)), (QStringList{"a a", "a a"}));
        QCOMPARE(both.impl().english_pool.size(), std::size_t(1));
        QVERIFY(both.impl().general_pool.empty());
    }

    void inkReadings()
    {
        OCR_REQUIRE_SYNTHETIC(ink, "ink");
        auto engine = create_paddle_ocr_engine(ink);
        QVERIFY(engine);
        OcrOptions english;
        english.language = "en";
        OcrOptions numeric = english;
        numeric.numeric_only = true;
        // Left-aligned ink: blobs separated by a blank step read as separate characters.
        TextCrop blobs = whiteCrop(100, 48);
        fillRect(blobs, 8, 10, 16, 38, 100);
        fillRect(blobs, 40, 10, 48, 38, 100);
        QCOMPARE(texts(engine->recognize({blobs}, OcrOptions{})), QStringList{"aa"});
        // A tiny line (enlarged first) reads the same.
        TextCrop tiny = whiteCrop(50, 12);
        fillRect(tiny, 4, 2, 8, 10, 100);
        fillRect(tiny, 20, 2, 24, 10, 100);
        QCOMPARE(texts(engine->recognize({tiny}, OcrOptions{})), QStringList{"aa"});
        // Word by word only for "en", never for dimension texts.
        QCOMPARE(texts(engine->recognize({twoWords()}, OcrOptions{})), QStringList{"a"});
        QCOMPARE(texts(engine->recognize({twoWords()}, english)), QStringList{"a a"});
        QCOMPARE(texts(engine->recognize({twoWords()}, numeric)), QStringList{""});
    }

    void secondOpinion()
    {
        OCR_REQUIRE_SYNTHETIC(dir, "v5ink");
        auto engine = plexa::scan_pdf::create_paddle_v5_advisory_ocr_engine(dir);
        QVERIFY(engine);
        QVERIFY(engine->recognize({}, OcrOptions{}).empty());
        TextCrop narrow = whiteCrop(200, 48); // below 5 x height: no word re-reading
        fillRect(narrow, 20, 10, 36, 38, 100);
        fillRect(narrow, 45, 10, 60, 38, 100);
        const std::vector<TextCrop> crops{twoWords(), TextCrop{}, narrow, twoWords(), twoWords()};
        const auto readings = engine->recognize(crops, OcrOptions{});
        QCOMPARE(texts(readings), (QStringList{"a a", "", "a", "a a", "a a"}));
        QCOMPARE(readings[0].confidence, 1.0);
        QCOMPARE(readings[1].confidence, 0.0);
        QCOMPARE(texts(engine->recognize({narrow}, OcrOptions{})), QStringList{"a"});
    }
};

} // namespace

std::unique_ptr<QObject> makeSyntheticModelTest()
{
    return std::make_unique<SyntheticModelTest>();
}

#include "tst_SyntheticModels.moc"
