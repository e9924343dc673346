// OCR engines on ONNX Runtime: the text detector on a 1536 x 1536 tile and the
// line recogniser on 64 crops of 48 x 400, each against bare Session::Run
// calls on tensors of the same shape, and 4 crop workers against 1.
// usage: bench_ocr_engines [MODEL_DIR]   (default ../Resources/pdf-ocr-models)

#include "pdf/ocr/engines/OrtSupport_p.h"
#include "pdf/ocr/engines/PaddleOcrEngine_p.h"
#include "pdf/ocr/engines/PaddleTextDetector.h"
#include "pdf/ocr/engines/PaddleTextDetector_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

using namespace plexa::ocr;

namespace {

// Paints the same sample text on baselines from fontPixels + 4 downwards, lineStep apart, then
// packs the image as RGB rows of 3 bytes a pixel. For the tile, baselines run 38, 98, ... 1478,
// which makes 25 lines.
TextCrop paint(int width, int height, int fontPixels, int lineStep)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(Qt::white);
    QPainter painter(&image);
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
    font.setPixelSize(fontPixels);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QString text = QStringLiteral("Material: Q235 steel 技术要求 ZX-2024-015 M12-30A");
    for (int y = fontPixels + 4; y < height; y += lineStep)
        painter.drawText(8, y, text);
    painter.end();
    TextCrop crop{{}, width, height};
    for (int y = 0; y < height; ++y) {
        const uchar *line = image.constScanLine(y);
        // Copies width * 3 bytes a row, not the stride: QImage pads scan lines to 4 bytes, so a
        // width of 401 would have 1203 bytes of pixels in a 1204-byte line.
        crop.pixels.insert(crop.pixels.end(), line, line + std::ptrdiff_t(width) * 3);
    }
    return crop;
}

// The best of `rounds` runs, in seconds.
double best(int rounds, const std::function<void()> &work)
{
    double result = 1e30;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        result = std::min(result, timer.nsecsElapsed() / 1e9);
    }
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QGuiApplication is constructed, since the platform plugin is chosen there.
    // A platform set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string models = argc > 1 ? argv[1]
        : QString(QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/pdf-ocr-models")).toStdString();
    auto detector = create_paddle_text_detector(models);
    std::unique_ptr<PaddleOcrEngine> engine;
    // The recogniser reports failure by throwing, the detector by a null pointer. Catching here
    // prints the reason, and the check below then ends the run for either.
    try {
        engine = std::make_unique<PaddleOcrEngine>(models, 48, 320);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "no recogniser in %s: %s\n", models.c_str(), e.what());
    }
    if (!detector || !engine) {
        std::fprintf(stderr, "OCR models missing in %s (run scripts/install-deps, then cmake)\n", models.c_str());
        return 1;
    }
    // Declared before the bare sessions so that it is destroyed after them; a session needs its
    // environment alive.
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");

    // Detector: one 1536 x 1536 tile of text lines.
    const TextCrop tile = paint(1536, 1536, 34, 60);
    std::size_t boxes = 0;
    const double detect = best(3, [&] { boxes = detector->detect(tile).size(); });
    detail::RecognizerSession bareDetector = detail::open_session(env, models + "/det.onnx");
    // Filled once, outside the timed work, so the bare figure holds only the runs, while detect()
    // is timed whole. The ratio is therefore the detector's overhead: 1.05 s against 1.00 s gives
    // 1.05.
    detail::fill_detector_input(tile, 1536, 1536, bareDetector.input_buffer);
    const double detectBare = best(3, [&] { detail::run_planes(bareDetector, 1536, 1536); });
    std::printf("detect 1536x1536: %.3f s (%zu boxes), bare Session::Run %.3f s, ratio %.3f (target <= 1.10)\n",
                detect, boxes, detectBare, detect / detectBare);

    // Recogniser: 64 line crops of 48 x 400, one at a time on the caller's thread.
    const TextCrop line = paint(400, 48, 26, 1000);
    const std::vector<TextCrop> crops(64, line);
    // One crop per call leaves nothing to share out between workers. Building each one-element
    // vector is part of the measured time.
    const double single = best(3, [&] {
        for (const TextCrop &crop : crops)
            engine->recognize({crop}, OcrOptions{});
    });
    detail::RecognizerSession bareRecognizer = detail::open_session(env, models + "/rec.onnx");
    // One filled buffer serves all 64 runs of each round. The 48 and 320 match the values the
    // engine was constructed with.
    detail::fill_line_input(line, 48, 320, bareRecognizer.input_buffer);
    const double singleBare = best(3, [&] {
        for (std::size_t i = 0; i < crops.size(); ++i)
            detail::run_planes(bareRecognizer, 48, 400);
    });
    std::printf("recognize 64 x (48x400), 1 worker: %.3f s, bare Session::Run %.3f s, ratio %.3f (target <= 1.10)\n",
                single, singleBare, single / singleBare);

    engine->recognize(crops, OcrOptions{}); // creates the worker sessions
    const double parallel = best(3, [&] { engine->recognize(crops, OcrOptions{}); });
    // Speed-up divides the one-crop-per-call time by the batch time: 3.2 s against 0.8 s prints
    // 4.00. The thread count may print as 0 where the platform cannot tell.
    std::printf("recognize 64 x (48x400), 4 workers: %.3f s, speed-up %.2f x over 1 (target >= 3 with 4 free cores; "
                "%u hardware threads)\n",
                parallel, single / parallel, std::thread::hardware_concurrency());
    return 0;
}
