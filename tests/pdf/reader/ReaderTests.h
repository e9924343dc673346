#pragma once

#include "pdf/reader/PdfiumParser.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

// Shared helpers of the page reader tests.
namespace ReaderTest {

// Every consumer call of one walk, in order.
struct RecordingConsumer : plexa::pdf::IConsumer
{
    struct Call
    {
        std::string kind; // begin, path, text, image, end
        std::vector<plexa::pdf::PathOp> ops;
        plexa::pdf::PathStyle pathStyle;
        plexa::pdf::TextRun run;
        plexa::pdf::TextStyle textStyle;
        plexa::pdf::ImageInfo image;
        double width = 0, height = 0;
    };
    std::vector<Call> calls;

    void begin_page(double width, double height) override;
    void add_path(const plexa::pdf::PathOp *ops, std::size_t count, const plexa::pdf::PathStyle &style) override;
    void add_text(const plexa::pdf::TextRun &run, const plexa::pdf::TextStyle &style) override;
    void add_image(const plexa::pdf::ImageInfo &image) override;
    void end_page() override;

    std::vector<const Call *> of(const std::string &kind) const;
};

// What the code under test writes on standard error while the capture lives.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    std::string text();

private:
    int saved_ = -1;
    int fd_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

// Writes `bytes` to a file in `dir` and returns its path.
QString writePdf(const QTemporaryDir &dir, const QByteArray &bytes, const QString &name = QStringLiteral("t.pdf"));

} // namespace ReaderTest

std::unique_ptr<QObject> makePageReaderTest();
std::unique_ptr<QObject> makePageWalkTest();
std::unique_ptr<QObject> makePageRenderTest();
std::unique_ptr<QObject> makeOutlineEvidenceTest();
std::unique_ptr<QObject> makeRealInputTest();
