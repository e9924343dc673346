/*
 * Runs one Tesseract instance in two ways: over ready-made crops, each read as a block or a single
 * line, and over a whole image, where sparse-text segmentation finds lines and words with their
 * boxes. The factory checks the language list and its data files before starting Tesseract. Page
 * mode, image and results all live in the shared instance, so each entry point sets its own mode,
 * and the whole-image calls copy their results out before clearing it. The same instance answers
 * dictionary lookups.
 */
#include "pdf/ocr/engines/StructuredTesseract.h"

#include "base/AsciiBytes.h"
#include "pdf/ocr/engines/CropImage_p.h"
#include "pdf/ocr/engines/TesseractOcr_p.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace plexa::scan_pdf {

using plexa::ocr::OcrGranularity;
using plexa::ocr::OcrOptions;
using plexa::ocr::RecognizedText;
using plexa::ocr::TextCrop;

namespace {


// Each '+'-separated code non-empty (a trailing '+' too), of letters, digits,
// '_' and '-', with its data file present.
bool structuredLanguagesUsable(const std::filesystem::path &tessdata, const std::string &languages)
{
    if (languages.empty())
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = languages.find('+', start);
        // For "rus+eng" the parts are "rus" and, from index 4, "eng". "eng+" yields an empty
        // second part and is refused.
        const std::string part = languages.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (part.empty())
            return false;
        for (const char c : part) {
            // The code becomes part of a file name below, so dots and path separators are not
            // accepted.
            if (!zvk::ascii::is_letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '-')
                return false;
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(tessdata / (part + ".traineddata"), ec))
            return false;
        if (plus == std::string::npos)
            return true;
        start = plus + 1;
    }
}

class StructuredTesseractEngine final : public plexa::ocr::IOcrEngine, public IStructuredOcrEngine, public IWordLexicon
{
public:
    explicit StructuredTesseractEngine(plexa::ocr::detail::TessApi api) : m_api(std::move(api)) {}

    std::vector<RecognizedText> recognize(const std::vector<TextCrop> &crops, const OcrOptions &options) override
    {
        std::vector<RecognizedText> result(crops.size());
        if (!m_api)
            return result;
        // Set on every call, since a whole-image reading leaves the instance in sparse-text mode.
        // Word granularity is read as a single line here.
        m_api->SetPageSegMode(options.granularity == OcrGranularity::block ? tesseract::PSM_SINGLE_BLOCK
                                                                            : tesseract::PSM_SINGLE_LINE);
        for (std::size_t i = 0; i < crops.size(); ++i) {
            const TextCrop &crop = crops[i];
            // Tesseract reads small print better at about 120 px of line height.
            const int factor = plexa::ocr::detail::tesseract_enlargement_factor(crop.height);
            if (crop.usable() && factor > 1) {
                result[i] = plexa::ocr::detail::recognize_enlarged_with_api(*m_api, crop, factor);
            } else {
                result[i] = plexa::ocr::detail::recognize_with_api(*m_api, crop);
            }
        }
        return result;
    }

    std::vector<StructuredOcrWord> recognize_structured(const TextCrop &image, const OcrOptions &options) override
    {
        const tesseract::PageIteratorLevel level =
            options.granularity == OcrGranularity::word ? tesseract::RIL_WORD : tesseract::RIL_TEXTLINE;
        std::vector<StructuredOcrWord> out;
        if (recognize_page(image))
            out = items(level);
        // Clearing drops the image and results but keeps the loaded language data. It must come
        // after items(), whose iterator reads those results; the returned words own their text.
        if (m_api)
            m_api->Clear();
        return out;
    }

    // Lines and words come from the same page segmentation, so one reading gives both.
    StructuredOcrLayout recognize_structured_layout(const TextCrop &image, OcrOptions) override
    {
        StructuredOcrLayout out;
        if (recognize_page(image)) {
            out.lines = items(tesseract::RIL_TEXTLINE);
            out.words = items(tesseract::RIL_WORD);
        }
        if (m_api)
            m_api->Clear();
        return out;
    }

    bool is_dictionary_word(std::string_view word) override
    {
        // ASCII letters only, whatever the process locale says of bytes >= 0x80.
        if (!m_api || word.empty() || !std::all_of(word.begin(), word.end(), zvk::ascii::is_letter))
            return false;
        // The copy gives the lookup a terminated string, and folding the case makes "HELLO" and
        // "hello" get the same answer.
        std::string lower(word);
        for (char &c : lower) {
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        }
        return m_api->IsValidWord(lower.c_str()) != 0;
    }

private:
    // Leaves the results in the instance for items() to read. False means there is nothing to
    // iterate: no instance, an unusable image or a failed recognition.
    bool recognize_page(const TextCrop &image)
    {
        if (!m_api || !image.usable())
            return false;
        plexa::ocr::detail::keep_openmp_on_calling_thread();
        m_api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
        plexa::ocr::detail::set_tesseract_image(*m_api, image);
        // Must follow the image, because the resolution belongs to the image now set. It is a
        // fixed 300, whatever the scan's real resolution.
        m_api->SetSourceResolution(300);
        return m_api->Recognize(nullptr) == 0;
    }

    // Every item of `level` of the last recognised page.
    std::vector<StructuredOcrWord> items(tesseract::PageIteratorLevel level)
    {
        std::vector<StructuredOcrWord> words;
        // The caller owns the iterator and, below, the text array; both are freed before the
        // instance is cleared.
        const std::unique_ptr<tesseract::ResultIterator> it(m_api->GetIterator());
        if (!it)
            return words;
        do {
            // In a do-while loop, continue jumps to the condition, so a skipped item still
            // advances the iterator.
            if (!it->IsAtBeginningOf(level))
                continue;
            int left = 0, top = 0, right = 0, bottom = 0;
            if (!it->BoundingBox(level, &left, &top, &right, &bottom) || right <= left || bottom <= top)
                continue;
            const std::unique_ptr<char[]> text(it->GetUTF8Text(level));
            if (!text)
                continue;
            std::string cleaned = plexa::ocr::detail::trim_recognized_text(text.get());
            if (cleaned.empty())
                continue;
            // Tesseract's confidence runs from 0 to 100: 87 becomes 0.87, and the clamp holds
            // stray values within 0 to 1.
            words.push_back({std::move(cleaned), std::clamp(double(it->Confidence(level)) / 100.0, 0.0, 1.0),
                             double(left), double(top), double(right), double(bottom)});
        } while (it->Next(level));
        return words;
    }

    plexa::ocr::detail::TessApi m_api;
};

} // namespace

std::unique_ptr<plexa::ocr::IOcrEngine> create_structured_tesseract_ocr_engine(const std::string &model_dir,
                                                                               const std::string &languages)
{
    try {
        const std::filesystem::path tessdata = std::filesystem::path(model_dir) / "tessdata";
        // Checked first so that a missing data file gives null without starting Tesseract.
        if (!structuredLanguagesUsable(tessdata, languages))
            return nullptr;
        plexa::ocr::detail::TessApi api = plexa::ocr::detail::create_tesseract_api(tessdata.string(), languages);
        if (!api)
            return nullptr;
        return std::make_unique<StructuredTesseractEngine>(std::move(api));
    } catch (...) {
        // Path and allocation failures also end as null, so callers have one case to handle.
        return nullptr;
    }
}

std::unique_ptr<plexa::ocr::IOcrEngine> create_structured_tesseract_ocr_engine(const std::string &model_dir)
{
    return create_structured_tesseract_ocr_engine(model_dir, "eng");
}

} // namespace plexa::scan_pdf
