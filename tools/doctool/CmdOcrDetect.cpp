/*
 * Finds text boxes in one image and can also read them. Detection runs first; with --read, each
 * box is widened, cut out and passed to the recognizer in a single batch. Boxes, crops and
 * readings are matched by index, so their order must not change on the way. Printing starts after
 * both steps have succeeded, so a failure leaves no partial list on stdout.
 */
#include "DocTool.h"
#include "OcrToolSupport.h"

#include "pdf/ocr/engines/PaddleTextDetector.h"

#include <QElapsedTimer>

#include <cmath>
#include <cstdio>

// doctool ocr detect [--models DIR] [--read] IMAGE: the detector's boxes, one
// tab-separated line each; --read adds the reading of each box grown as the
// scan rewriter grows a region before reading it.
namespace {

int runOcrDetect(const QStringList &args)
{
    const DocTool::Options options =
        DocTool::parseOptions(args, {QStringLiteral("--read")}, {QStringLiteral("--models")});
    if (!options.error.isEmpty() || options.positional.size() != 1) {
        DocTool::printError(options.error.isEmpty() ? QStringLiteral("usage: doctool ocr detect [--models DIR] [--read] IMAGE")
                                                    : options.error);
        return 2;
    }
    const plexa::ocr::TextCrop image = DocTool::loadCrop(options.positional.first());
    if (!image.usable()) {
        DocTool::printError(QStringLiteral("cannot read image %1").arg(options.positional.first()));
        return 1;
    }
    const std::string models = DocTool::ocrModelsDir(options.flags).toStdString();
    auto detector = plexa::ocr::create_paddle_text_detector(models);
    // A missing engine gives status 2, like a usage error, while an unreadable image or an
    // exception gives 1.
    if (!detector) {
        DocTool::printError(QStringLiteral("doctool: engine unavailable: detector"));
        return 2;
    }
    // Started once the detector has been created, so creating it is not part of the reported time.
    QElapsedTimer timer;
    timer.start();
    std::vector<plexa::ocr::TextRegion> boxes;
    std::vector<plexa::ocr::RecognizedText> readings;
    qint64 ms = 0;
    try {
        boxes = detector->detect(image);
        ms = timer.elapsed(); // the detection alone
        if (options.flags.contains(QLatin1String("--read"))) {
            // The recognizer is created just when readings are wanted, so plain detection does not
            // depend on it.
            auto engine = plexa::ocr::create_paddle_ocr_engine(models);
            if (!engine) {
                DocTool::printError(QStringLiteral("doctool: engine unavailable: paddle"));
                return 2;
            }
            std::vector<plexa::ocr::TextCrop> crops;
            for (const plexa::ocr::TextRegion &box : boxes) {
                // Both margins are taken from the box height, so a long line gets the same side
                // margin as a short one of equal height. Each margin is at least one pixel, even
                // for tiny boxes.
                const double h = box.y1 - box.y0;
                const int padX = std::max(1, int(std::lround(plexa::ocr::kDetectedCropMarginX * h)));
                const int padY = std::max(1, int(std::lround(plexa::ocr::kDetectedCropMarginY * h)));
                // Rounds outwards so that no part of the box is cut off. QRect's two corners are
                // inclusive, hence the -1: with y0 = 10.2, y1 = 29.7 and padY = 2 the rows run
                // from 8 to 31, 24 in all.
                const QRect rect(QPoint(int(std::floor(box.x0)) - padX, int(std::floor(box.y0)) - padY),
                                 QPoint(int(std::ceil(box.x1)) + padX - 1, int(std::ceil(box.y1)) + padY - 1));
                // One crop is added per box, without skipping any, which keeps crop i and box i
                // together.
                crops.push_back(DocTool::cutCrop(image, rect));
            }
            readings = engine->recognize(crops, plexa::ocr::OcrOptions{});
        }
    } catch (const std::exception &e) {
        DocTool::printError(QString::fromUtf8(e.what()));
        return 1;
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const plexa::ocr::TextRegion &b = boxes[i];
        std::printf("%.1f\t%.1f\t%.1f\t%.1f\t%.3f", b.x0, b.y0, b.x1, b.y1, b.score);
        // Without --read the list of readings is empty, so the line ends after the score and has
        // five columns instead of seven.
        if (i < readings.size())
            std::printf("\t%.3f\t%s", readings[i].confidence, readings[i].text.c_str());
        std::printf("\n");
    }
    // The summary goes to stderr, which leaves just box lines on stdout for other programs to
    // read.
    std::fprintf(stderr, "boxes=%zu truncated=%d ms=%lld\n", boxes.size(),
                 detector->last_detection_truncated() ? 1 : 0, static_cast<long long>(ms));
    return 0;
}

const bool ocrDetectRegistered = DocTool::registerCommand("ocr", "detect",
    "ocr detect [--models DIR] [--read] IMAGE  text boxes (and their readings) of an image", &runOcrDetect);

} // namespace
