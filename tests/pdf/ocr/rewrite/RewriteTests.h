#pragma once

#include "pdf/ocr/engines/OcrEngine.h"
#include "pdf/ocr/scan/RewriteOptions.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

std::unique_ptr<QObject> makeRewriterTest();
std::unique_ptr<QObject> makeRealPagesTest();

// The pages of make_pages.py in a folder that lives as long as the process;
// empty with *error set when the script failed.
QString rewriteFixtures(QString *error);

// The saved file with the second file identifier zeroed: it is new on every save.
QByteArray withoutFreshId(QByteArray pdf);

// Finds each band of dark rows of an image as one text box, moved down by
// `shift` band heights (a shifted box lies on blank paper), or cut in two
// side by side at `cut` of its width when that is between 0 and 1. Ink left
// of column `from_x` is not looked at (a detector that misses it).
class InkBandDetector : public plexa::ocr::ITextDetector
{
public:
    explicit InkBandDetector(int shift = 0, double cut = 0, int from_x = 0)
        : m_shift(shift), m_cut(cut), m_from_x(from_x)
    {
    }
    std::vector<plexa::ocr::TextRegion> detect(const plexa::ocr::TextCrop &image) override;
    bool last_detection_truncated() const override { return false; }

private:
    int m_shift;
    double m_cut;
    int m_from_x;
};

// Reads every crop with `answer`.
class AnswerEngine : public plexa::ocr::IOcrEngine
{
public:
    using Answer = std::function<plexa::ocr::RecognizedText(const plexa::ocr::TextCrop &crop)>;
    explicit AnswerEngine(Answer answer) : m_answer(std::move(answer)) {}
    std::vector<plexa::ocr::RecognizedText> recognize(const std::vector<plexa::ocr::TextCrop> &crops,
                                                      const plexa::ocr::OcrOptions &options) override;

private:
    Answer m_answer;
};

// How often each factory of fakeOptions was called.
struct FactoryCalls
{
    int detector = 0;
    int recognizer = 0;
    int structured = 0;
    int advisory = 0;
    int russian_recognizer = 0;
    int russian_structured = 0;
};

// Options whose factories make the fakes: the ink-band detector and a reader
// that reads wide crops (more than 4 : 1) as `wide` and the others as
// `narrow`, at confidence 0.99; no structured, advisory or Russian engine.
plexa::scan_pdf::RewriteOptions fakeOptions(const std::shared_ptr<FactoryCalls> &calls, const std::string &wide,
                                            const std::string &narrow);
