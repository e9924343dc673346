#include "RewriteTests.h"

#include "support/TestSupport.h"

#include <QTemporaryDir>

#include <cmath>

std::vector<plexa::ocr::TextRegion> InkBandDetector::detect(const plexa::ocr::TextCrop &image)
{
    std::vector<plexa::ocr::TextRegion> boxes;
    if (!image.usable())
        return boxes;
    const auto dark = [&](int x, int y) {
        const std::uint8_t *p = &image.pixels[(std::size_t(y) * image.width + x) * 3];
        return p[0] + p[1] + p[2] < 3 * 128;
    };
    int top = -1;
    int left = image.width;
    int right = -1;
    for (int y = 0; y <= image.height; ++y) {
        int rowLeft = image.width;
        int rowRight = -1;
        for (int x = std::max(m_from_x, 0); y < image.height && x < image.width; ++x)
            if (dark(x, y)) {
                rowLeft = std::min(rowLeft, x);
                rowRight = x;
            }
        if (rowRight >= 0) {
            if (top < 0)
                top = y;
            left = std::min(left, rowLeft);
            right = std::max(right, rowRight);
        } else if (top >= 0) {
            const double dy = double(m_shift) * (y - top);
            if (m_cut > 0 && m_cut < 1) {
                const double at = std::round(left + m_cut * (right + 1 - left));
                boxes.push_back({double(left), double(top), at, double(y), 0.9});
                boxes.push_back({at, double(top), double(right + 1), double(y), 0.9});
            } else if (y + dy <= image.height) {
                boxes.push_back({double(left), top + dy, double(right + 1), y + dy, 0.9});
            }
            top = -1;
            left = image.width;
            right = -1;
        }
    }
    return boxes;
}

std::vector<plexa::ocr::RecognizedText> AnswerEngine::recognize(const std::vector<plexa::ocr::TextCrop> &crops,
                                                                const plexa::ocr::OcrOptions &)
{
    std::vector<plexa::ocr::RecognizedText> out;
    for (const plexa::ocr::TextCrop &crop : crops)
        out.push_back(m_answer(crop));
    return out;
}

plexa::scan_pdf::RewriteOptions fakeOptions(const std::shared_ptr<FactoryCalls> &calls, const std::string &wide,
                                            const std::string &narrow)
{
    plexa::scan_pdf::RewriteOptions options;
    options.model_dir = "/nonexistent-models";
    options.detector_factory = [calls](const std::string &) {
        ++calls->detector;
        return std::make_unique<InkBandDetector>();
    };
    options.recognizer_factory = [calls, wide, narrow](const std::string &) {
        ++calls->recognizer;
        return std::make_unique<AnswerEngine>([wide, narrow](const plexa::ocr::TextCrop &crop) {
            const std::string &text = crop.width > 4 * crop.height ? wide : narrow;
            return plexa::ocr::RecognizedText{text, text.empty() ? 0.0 : 0.99};
        });
    };
    options.structured_engine_factory = [calls](const std::string &) {
        ++calls->structured;
        return std::unique_ptr<plexa::ocr::IOcrEngine>();
    };
    options.advisory_engine_factory = [calls](const std::string &) {
        ++calls->advisory;
        return std::unique_ptr<plexa::ocr::IOcrEngine>();
    };
    options.russian_recognizer_factory = [calls](const std::string &) {
        ++calls->russian_recognizer;
        return std::unique_ptr<plexa::ocr::IOcrEngine>();
    };
    options.russian_structured_engine_factory = [calls](const std::string &) {
        ++calls->russian_structured;
        return std::unique_ptr<plexa::ocr::IOcrEngine>();
    };
    return options;
}

QByteArray withoutFreshId(QByteArray pdf)
{
    const qsizetype id = pdf.lastIndexOf("/ID [<");
    const qsizetype second = id < 0 ? -1 : pdf.indexOf("><", id);
    const qsizetype end = second < 0 ? -1 : pdf.indexOf(">]", second);
    if (end > second + 2)
        pdf.replace(second + 2, end - second - 2, QByteArray(end - second - 2, '0'));
    return pdf;
}

QString rewriteFixtures(QString *error)
{
    static std::unique_ptr<QTemporaryDir> dir;
    static QString failure;
    if (!dir && failure.isEmpty()) {
        auto made = TestSupport::makeTempDir();
        const auto run = TestSupport::run(
            TestSupport::python(),
            {TestSupport::sourceDir() + QStringLiteral("/tests/pdf/ocr/rewrite/make_pages.py"), made->path()});
        if (run.exitCode == 0)
            dir = std::move(made);
        else
            failure = QString::fromUtf8(run.err);
    }
    if (!dir) {
        if (error)
            *error = QStringLiteral("make_pages.py failed: ") + failure;
        return {};
    }
    return dir->path();
}
