/*
 * Reads the text regions of a page with several OCR passes and lets their readings vote on what
 * each region says. Layout readings that already agree are released first; the other regions go
 * through in batches of crops, each cut into image variants. Every pass returns readings in crop
 * order, and the region lists in the batch's VoteContext lead each reading back to its region. The
 * decisions fill the released texts, the two per-region outputs, the report and, when a stream is
 * given, a debug table.
 */
#include "pdf/ocr/scan/MultiPassRecognition.h"

#include "pdf/ocr/engines/DimensionText.h"
#include "pdf/ocr/engines/PaddleTextDetector.h"
#include "pdf/ocr/engines/StructuredTesseract.h"
#include "pdf/ocr/engines/TesseractOcr.h"
#include "pdf/ocr/scan/AsciiBytes_p.h"
#include "pdf/ocr/scan/MultiPassRecognition_p.h"
#include "pdf/ocr/scan/DecimalText_p.h"
#include "pdf/ocr/scan/OcrEvidenceTests.h"
#include "pdf/ocr/scan/OcrImageVariants.h"
#include "pdf/ocr/scan/OcrImageVariants_p.h"
#include "pdf/ocr/scan/OcrText.h"
#include "pdf/ocr/scan/OcrVoting.h"
#include "pdf/ocr/scan/TextRegionDetection_p.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <locale>
#include <memory>
#include <system_error>
#include <unordered_map>

namespace plexa::scan_pdf {

using plexa::ocr::OcrGranularity;
using plexa::ocr::OcrOptions;
using plexa::ocr::RecognizedText;
using plexa::ocr::TextCrop;
using plexa::ocr::TextRegion;

namespace detail {
// The three row writers of VotesTable must keep to these 17 columns, empty ones included; a column
// added here has to be added in each of them.
const char *const kVotesTableHeader = "region\tx0\ty0\tx1\ty1\tstructured\twinner\tgeneral\tenglish\tindependent\t"
                                      "advisor\tcontextual\tconfidence\tscore\trunner_up\trunner_up_text\treleased\n";
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using detail::six_decimals;

// Layout readings and crop readings both pass through here before their match keys are built, so
// the same text from two sources falls under one key.
std::string normalized_reading(const std::string &text)
{
    return normalize_ocr_engineering_units(normalize_ocr_line_artifacts(normalize_ocr_whitespace(text)));
}

std::size_t count_if_bytes(std::string_view text, bool (*test)(unsigned char))
{
    // Passing the char to an unsigned char parameter turns the bytes of UTF-8 sequences into 128
    // to 255 instead of negative values. The count is of bytes, not of characters.
    return std::size_t(std::count_if(text.begin(), text.end(), [test](char c) { return test(c); }));
}

bool has_digit(std::string_view text)
{
    return count_if_bytes(text, detail::is_digit) > 0;
}

// Long, mostly letters and not a compact code: prose rather than a designation.
bool alphabetic_text(std::string_view text, std::string_view key)
{
    // Integer form of a 60% share: a key of 8 bytes needs 5 letters (50 against 48), one of 10
    // needs 6.
    return key.size() >= 8 && !plexa::ocr::is_compact_engineering_identifier(text)
           && count_if_bytes(key, detail::is_letter) * 10 >= key.size() * 6;
}

bool flag_at(const std::vector<bool> &flags, std::size_t i)
{
    // A flag list may be shorter than the region list; what it does not cover counts as false.
    return i < flags.size() && flags[i];
}

std::uint64_t fnv1a_64(const TextCrop &crop)
{
    // FNV-1a, with the sizes folded in first so that a 2 × 3 and a 3 × 2 crop with the same bytes
    // start apart. The hash only picks a bucket; same_crop decides whether two crops are equal.
    constexpr std::uint64_t prime = 1099511628211ull;
    std::uint64_t hash = 14695981039346656037ull;
    const auto fold = [&](std::uint64_t value) {
        hash ^= value;
        hash *= prime;
    };
    fold(static_cast<std::uint64_t>(static_cast<std::int64_t>(crop.width)));
    fold(static_cast<std::uint64_t>(static_cast<std::int64_t>(crop.height)));
    for (std::uint8_t byte : crop.pixels)
        fold(byte);
    return hash;
}

bool same_crop(const TextCrop &a, const TextCrop &b)
{
    // Compares every byte, because equal hashes do not prove equal pixels and a false match would
    // give one region the text of another.
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// The votes table of one page; every write is a no-op without a stream.
class VotesTable
{
public:
    explicit VotesTable(std::ostream *out) : m_out(out)
    {
        if (!m_out)
            return;
        // The classic locale keeps the decimal point and leaves out digit grouping, whatever
        // global locale the process has set.
        m_out->imbue(std::locale::classic());
        *m_out << detail::kVotesTableHeader;
    }

    void released_before_ocr(std::size_t index, const TextRegion &box, const std::string &text, double confidence)
    {
        // The 2 under contextual and the score of 2.0 are constants, not counts: three agreeing
        // layout readings are written as 2 as well.
        if (!m_out)
            return;
        start(index, box);
        *m_out << "\t1\t" << text << "\t0\t0\t0\t0\t2\t" << confidence << "\t2.0\t0\t\t1\n";
    }

    void voted(std::size_t index, const TextRegion &box, bool structured, const VoteDecision &d)
    {
        if (!m_out)
            return;
        start(index, box);
        const VoteCandidate &w = d.winner;
        *m_out << '\t' << (structured ? 1 : 0) << '\t' << w.display_text << '\t' << w.general_votes << '\t'
               << w.english_votes << '\t' << w.independent_votes << '\t' << w.advisor_votes << '\t'
               << w.contextual_votes << '\t' << w.best_confidence << '\t' << w.vote_score << '\t'
               << (d.has_runner_up ? d.runner_up.vote_score : 0.0) << '\t'
               << (d.has_runner_up ? d.runner_up.display_text : std::string()) << '\t' << (d.released ? 1 : 0)
               << '\n';
    }

    void no_candidate(std::size_t index, const TextRegion &box, bool structured)
    {
        if (!m_out)
            return;
        start(index, box);
        *m_out << '\t' << (structured ? 1 : 0) << "\t\t0\t0\t0\t0\t0\t0\t0\t0\t\t0\n";
    }

private:
    void start(std::size_t index, const TextRegion &box)
    {
        *m_out << index << '\t' << box.x0 << '\t' << box.y0 << '\t' << box.x1 << '\t' << box.y1;
    }

    std::ostream *m_out;
};

// The table file when the debug folder is named and usable; null otherwise.
std::unique_ptr<std::ofstream> open_debug_votes_table(std::int32_t page_index)
{
    const char *dir = std::getenv("PLEXA_SCAN_DEBUG_DIR");
    if (!dir || !*dir)
        return nullptr;
    // With an error code the folder call does not throw, so a debug folder that cannot be made
    // costs the page its table and nothing else.
    std::error_code error;
    const std::filesystem::path folder(dir);
    std::filesystem::create_directories(folder, error);
    if (error)
        return nullptr;
    // The index is widened before 1 is added, so the largest 32-bit value does not overflow; page
    // 0 gives "page-1-ocr-votes.tsv". A second run on the same page replaces the file.
    auto file = std::make_unique<std::ofstream>(
        folder / ("page-" + std::to_string(std::int64_t(page_index) + 1) + "-ocr-votes.tsv"),
        std::ios::binary | std::ios::trunc);
    if (!file->is_open())
        return nullptr;
    return file;
}

// One group of readings taken to say the same. `agreeing` includes the reading that opened the
// group; text and confidence come from the same reading.
struct StableReadingEntry
{
    std::string best_text;
    double best_confidence = 0;
    std::int32_t agreeing = 0;
};

// The text at least two layout readings agree on, with the highest confidence.
const StableReadingEntry *stable_reading(const std::vector<RecognizedText> &readings, bool russian_lane,
                                         std::map<std::string, StableReadingEntry> &entries)
{
    // A reading joins the group with its own key, or in the Russian lane the first group whose
    // current best text agrees with it. That best text can change as readings arrive, so their
    // order matters. The result points into `entries`, which the caller has to keep alive while
    // using it; map nodes do not move when others are added.
    for (const RecognizedText &reading : readings) {
        std::string text = normalized_reading(reading.text);
        const std::string key = ocr_match_key(text);
        if (key.empty())
            continue;
        StableReadingEntry *entry = nullptr;
        if (auto it = entries.find(key); it != entries.end())
            entry = &it->second;
        for (auto it = entries.begin(); !entry && russian_lane && it != entries.end(); ++it)
            if (plexa::ocr::russian_ocr_readings_agree(it->second.best_text, text))
                entry = &it->second;
        if (!entry)
            entry = &entries[key];
        entry->agreeing += 1;
        // A longer text may win with a confidence up to 0.06 lower. Against a best of 0.90, a
        // longer reading at 0.85 takes over (0.91 against 0.90), and the group's confidence
        // becomes 0.85.
        if (entry->best_text.empty() || reading.confidence > entry->best_confidence
            || (reading.confidence + 0.06 >= entry->best_confidence && text.size() > entry->best_text.size())) {
            entry->best_text = std::move(text);
            entry->best_confidence = reading.confidence;
        }
    }
    const StableReadingEntry *stable = nullptr;
    // Groups of a single reading are no agreement. On equal confidence the first key in map order
    // stays.
    for (const auto &[key, entry] : entries)
        if (entry.agreeing >= 2 && (!stable || entry.best_confidence > stable->best_confidence))
            stable = &entry;
    return stable;
}

// Decides whether agreeing layout readings may go out without any crop being read. Each limit is
// the larger of a fixed value and `F`, so the caller can make the test stricter but not looser.
bool releases_stable_prose(const std::string &text, double confidence, bool russian_lane, double F)
{
    const std::string key = ocr_match_key(text);
    if (key.size() < 6)
        return false;
    const std::vector<std::uint32_t> points = decode_utf8_code_points(text);
    // One code point of the Cyrillic blocks is enough here, and digits are allowed, as this comes
    // before the digit test below.
    if (russian_lane && confidence >= std::max(0.88, F)
        && std::any_of(points.begin(), points.end(), [](std::uint32_t p) { return p >= 0x400 && p <= 0x52F; }))
        return true;
    // A misread digit changes a value without looking wrong, so a key with digits is left to the
    // crop passes and their vote.
    if (has_digit(key))
        return false;
    const bool alphabetic = alphabetic_text(text, key);
    // Code points beyond ASCII all count as letters here, while alphabetic_text counts bytes with
    // the byte test.
    const auto letters = std::count_if(points.begin(), points.end(), [](std::uint32_t p) {
        return p > 0x7F || (p < 0x80 && detail::is_letter(static_cast<unsigned char>(p)));
    });
    const bool prose_like = key.size() >= 6 && letters >= 4
                            && (text.find('/') != std::string::npos
                                || count_if_bytes(text, detail::is_space) > 0);
    if (alphabetic)
        return confidence >= std::max(0.9, F);
    return prose_like && confidence >= std::max(0.92, F);
}

// The general and english passes already agree confidently, alone or with the layout.
bool agreed_without_advice(const PrimaryTally &tally, double F)
{
    // Tells whether a region can do without the advisor. General and english must each have read
    // the same key at least twice, that is, in two variants of the crop. A third source,
    // independent or layout, then makes a best confidence of 0.84 enough; without one, only long,
    // mostly alphabetic text without digits passes, at 0.92.
    for (const auto &[key, e] : tally) {
        if (e.general_count < 2 || e.english_count < 2)
            continue;
        const int lanes = int(e.general_count > 0) + int(e.english_count > 0) + int(e.independent_count > 0)
                          + int(e.structured_count > 0);
        if (lanes >= 3 && e.best_confidence >= std::max(0.84, F))
            return true;
        if (key.size() >= 8 && !has_digit(key) && alphabetic_text(e.best_text, key)
            && e.best_confidence >= std::max(0.92, F))
            return true;
    }
    return false;
}

// `count` names the counter to raise, so one function serves every lane. On equal confidence the
// text that came first stays, which makes the order of the tally calls matter.
void tally_reading(PrimaryTally &tally, const RecognizedText &reading, std::int32_t PrimaryTallyEntry::*count)
{
    std::string text = normalized_reading(reading.text);
    const std::string key = ocr_match_key(text);
    if (key.empty())
        return;
    PrimaryTallyEntry &entry = tally[key];
    entry.*count += 1;
    if (entry.best_text.empty() || entry.best_confidence < reading.confidence) {
        entry.best_text = std::move(text);
        entry.best_confidence = reading.confidence;
    }
}

// Runs one pass: its time is added whatever happens, a failure is logged.
template<typename Pass>
void guarded_pass(Pass &&pass, double &seconds, const char *failure, std::vector<std::string> &log)
{
    // A pass that throws leaves its target as it was, since the assignment never happens. The
    // votes then go on with the readings of the other passes.
    const Clock::time_point start = Clock::now();
    try {
        pass();
    } catch (const std::exception &e) {
        log.push_back(std::string(failure) + e.what());
    }
    seconds += seconds_since(start);
}

// Sums over all batches; the first four are seconds. While the independent thread runs it writes
// only `independent` and `independent_duplicates`, and the calling thread must stay away from
// those two. The general and english passes both add to `primary_duplicates`, so one repeated crop
// can count twice there.
struct Totals
{
    double general = 0;
    double english = 0;
    double independent = 0;
    double advisor = 0;
    std::uint64_t primary_crops = 0;
    std::uint64_t independent_crops = 0;
    std::uint64_t advisor_crops = 0;
    std::uint64_t advisor_skipped = 0;
    std::uint64_t primary_duplicates = 0;
    std::uint64_t independent_duplicates = 0;
    std::uint64_t advisor_duplicates = 0;
};

std::string timing_line(const Totals &t)
{
    return "OCR recognition timing: general=" + six_decimals(t.general) + "s, english=" + six_decimals(t.english)
           + "s, independent=" + six_decimals(t.independent) + "s, advisor=" + six_decimals(t.advisor)
           + "s; primary-crops=" + std::to_string(t.primary_crops)
           + ", independent-crops=" + std::to_string(t.independent_crops)
           + ", advisor-crops=" + std::to_string(t.advisor_crops)
           + ", advisor-skipped-regions=" + std::to_string(t.advisor_skipped)
           + ", exact-duplicate-primary-inferences=" + std::to_string(t.primary_duplicates)
           + ", exact-duplicate-independent-inferences=" + std::to_string(t.independent_duplicates)
           + ", exact-duplicate-advisor-inferences=" + std::to_string(t.advisor_duplicates);
}

// The region's crop with the margin its kind needs.
TextCrop region_crop(const plexa::pdf::PageBitmap &page, const TextRegion &r, bool layout, bool has_readings)
{
    // The margins grow with the box height. A layout box 20 px high with readings gets 5 px at the
    // sides and 4 px above and below (4.4 rounded); without readings 1 px and 3 px. Floor and ceil
    // act before the margin, so a side from 10.6 to 50.2 is cut from 5 to 56.
    const double h = std::max(1.0, r.y1 - r.y0);
    const double fx = !layout ? plexa::ocr::kDetectedCropMarginX : has_readings ? 0.25 : 0.06;
    const double fy = !layout ? plexa::ocr::kDetectedCropMarginY : has_readings ? 0.22 : 0.16;
    const int pad_x = std::max(1, int(std::round(h * fx)));
    const int pad_y = std::max(1, int(std::round(h * fy)));
    return crop_page_bitmap(page, page.width, page.height, int(std::floor(r.x0)) - pad_x,
                            int(std::floor(r.y0)) - pad_y, int(std::ceil(r.x1)) + pad_x,
                            int(std::ceil(r.y1)) + pad_y);
}

// "x0,y0-x1,y1" in whole pixels.
std::string box_text(const TextRegion &r)
{
    const auto px = [](double v) { return std::to_string(std::lround(v)); };
    return px(r.x0) + "," + px(r.y0) + "-" + px(r.x1) + "," + px(r.y1);
}

// Both ways of release end here. The ink colour is taken from the page's pixels inside the
// region's own box, not from the widened crop.
ReconstructedText released_text(const plexa::pdf::PageBitmap &page, const TextRegion &box, std::string text,
                                double confidence)
{
    ReconstructedText out;
    out.text = std::move(text);
    out.confidence = confidence;
    out.x0 = box.x0;
    out.y0 = box.y0;
    out.x1 = box.x1;
    out.y1 = box.y1;
    const InkColor ink = estimate_text_foreground(page.pixels, page.width, page.height, box);
    out.ink_red = ink.red;
    out.ink_green = ink.green;
    out.ink_blue = ink.blue;
    return out;
}

} // namespace

void tally_primary_readings(std::vector<PrimaryTally> &tallies, const std::vector<RecognizedText> &readings,
                            const std::vector<std::size_t> &crop_regions, PrimaryTallyLane lane)
{
    // Reading `i` belongs to the region `crop_regions[i]`, an index into `tallies`. Readings
    // beyond the list, or regions beyond the tallies, are passed over, so a pass that failed and
    // returned nothing adds nothing.
    std::int32_t PrimaryTallyEntry::*count = &PrimaryTallyEntry::general_count;
    if (lane == PrimaryTallyLane::english)
        count = &PrimaryTallyEntry::english_count;
    else if (lane == PrimaryTallyLane::independent)
        count = &PrimaryTallyEntry::independent_count;
    for (std::size_t i = 0; i < readings.size() && i < crop_regions.size(); ++i)
        if (crop_regions[i] < tallies.size())
            tally_reading(tallies[crop_regions[i]], readings[i], count);
}

// Lets the engine read equal crops once and hands the reading to each of them. For crops A, B, A
// the distinct list is 0, 1 and the owners are 0, 1, 0: the engine gets two crops, the caller
// three readings, and `duplicates` grows by 1. The engine has to answer in the order of its input.
std::vector<RecognizedText> recognize_with_duplicate_reuse(plexa::ocr::IOcrEngine &engine,
                                                            const std::vector<TextCrop> &crops,
                                                            const OcrOptions &options, bool reuse,
                                                            std::uint64_t &duplicates)
{
    if (!reuse || crops.size() < 2)
        return engine.recognize(crops, options);
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> buckets; // hash -> distinct indices
    std::vector<std::size_t> distinct;                                    // crop index of each distinct crop
    std::vector<std::size_t> owner(crops.size());                         // distinct index of each crop
    for (std::size_t i = 0; i < crops.size(); ++i) {
        std::vector<std::size_t> &bucket = buckets[fnv1a_64(crops[i])];
        auto same = std::find_if(bucket.begin(), bucket.end(),
                                 [&](std::size_t d) { return same_crop(crops[distinct[d]], crops[i]); });
        if (same != bucket.end()) {
            owner[i] = *same;
            continue;
        }
        owner[i] = distinct.size();
        bucket.push_back(distinct.size());
        distinct.push_back(i);
    }
    // With no repeats the original list is used and no crop is copied.
    if (distinct.size() == crops.size())
        return engine.recognize(crops, options);
    duplicates += crops.size() - distinct.size();
    std::vector<TextCrop> unique;
    unique.reserve(distinct.size());
    for (std::size_t i : distinct)
        unique.push_back(crops[i]);
    const std::vector<RecognizedText> read = engine.recognize(unique, options);
    // The output keeps one entry per input crop even when the engine returns fewer readings; those
    // left over are empty. The callers rely on equal positions to find the region.
    std::vector<RecognizedText> out(crops.size());
    for (std::size_t i = 0; i < crops.size(); ++i)
        if (owner[i] < read.size())
            out[i] = read[owner[i]];
    return out;
}

std::vector<ReconstructedText> detail::recognize_text_regions_into(
    std::ostream *votes, const plexa::pdf::PageBitmap &page, const std::vector<TextRegion> &regions,
    const std::vector<bool> &from_layout, const std::vector<bool> &took_detected,
    const std::vector<bool> &secondary_candidate,
    const std::vector<std::vector<RecognizedText>> &readings, plexa::ocr::IOcrEngine &primary_engine,
    plexa::ocr::IOcrEngine *independent_engine, double min_confidence, plexa::ocr::IOcrEngine *advisory_engine,
    bool english_passes, bool russian_lane, std::string_view lane, PageRewriteReport &report,
    std::vector<bool> &accepted_regions, std::vector<std::string> &region_texts, const RecognitionProgress &progress)
{
    const std::size_t n = regions.size();
    const double F = min_confidence;
    std::vector<ReconstructedText> result;
    accepted_regions.assign(n, false);
    region_texts.assign(n, std::string());
    Totals totals;
    // Equal crops are shared only within one pass over one batch, so a repeat in the next batch is
    // read again. The batch size counts regions: 64 regions in up to four variants make at most
    // 256 primary crops.
    const bool reuse = !russian_lane && report.kind == PageKind::scanned;
    const std::size_t batch_size = report.kind == PageKind::scanned ? 64 : 192;
    const std::string lane_name(lane);
    // The independent engine may also serve as the dictionary of the vote; without an engine, or
    // with one that has no lexicon, this is null. The vote uses it after the independent thread
    // has ended, so the engine is not called from two threads at once.
    IWordLexicon *lexicon = dynamic_cast<IWordLexicon *>(independent_engine);
    VotesTable table(votes);
    // readings_of returns a reference, so the empty list has to outlive the call of the lambda.
    static const std::vector<RecognizedText> no_readings;
    const auto readings_of = [&](std::size_t i) -> const std::vector<RecognizedText> & {
        return i < readings.size() ? readings[i] : no_readings;
    };

    // Layout prose read alike at least twice is released without crop OCR.
    std::vector<bool> released(n, false);
    std::size_t released_early = 0;
    for (std::size_t i = 0; i < std::min(n, readings.size()); ++i) {
        if (!flag_at(from_layout, i) || readings[i].size() < 2)
            continue;
        // Declared outside stable_reading because `stable` points into it until the end of this
        // iteration.
        std::map<std::string, StableReadingEntry> entries;
        const StableReadingEntry *stable = stable_reading(readings[i], russian_lane, entries);
        if (!stable || !releases_stable_prose(stable->best_text, stable->best_confidence, russian_lane, F))
            continue;
        // From here on this flag keeps the region out of the crops, the contextual votes and the
        // final decision.
        released[i] = true;
        accepted_regions[i] = true;
        region_texts[i] = stable->best_text;
        // Early releases come before every voted text, so `result` does not follow the order of
        // the regions.
        result.push_back(released_text(page, regions[i], stable->best_text, stable->best_confidence));
        ++released_early;
        table.released_before_ocr(i, regions[i], stable->best_text, stable->best_confidence);
    }

    // Named by their boxes: the page's log carries no document text.
    std::vector<std::string> unsure;
    std::vector<std::size_t> unsure_regions;
    const OcrOptions general_options{lane_name, false, OcrGranularity::word};
    const OcrOptions english_options{"en", false, OcrGranularity::word};
    const OcrOptions retry_options{lane_name, false, OcrGranularity::block};

    // Within a batch, regions are counted from its start: with batches of 64, region 70 is slot 6
    // of the second one. The candidates, the tallies and all region lists of the context use that
    // slot, while the outputs use the full index.
    for (std::size_t s = 0; s < n; s += batch_size) {
        const std::size_t end = std::min(s + batch_size, n);
        const std::size_t count = end - s;
        VoteContext context;
        context.russian_lane = russian_lane;
        context.candidates.resize(count);
        std::vector<TextCrop> primary_crops;
        std::vector<std::size_t> primary_variant;
        std::vector<TextCrop> independent_crops;

        for (std::size_t i = s; i < end; ++i) {
            if (released[i])
                continue;
            // A layout region that took over a detected box is cut with the margins of detected
            // boxes.
            const bool layout_margins = flag_at(from_layout, i) && !flag_at(took_detected, i);
            TextCrop crop = region_crop(page, regions[i], layout_margins, !readings_of(i).empty());
            // A region without a usable crop adds nothing to the passes, but is still decided
            // below from its layout readings.
            if (crop.width <= 0 || crop.height <= 0)
                continue;
            // A secondary candidate is read in its first two variants only.
            const bool secondary = flag_at(secondary_candidate, i);
            std::vector<OcrImageVariant> variants = detail::make_first_ocr_variants(std::move(crop), secondary ? 2 : 4);
            // The independent engine reads the first two variants, and only the first of a
            // secondary candidate.
            const std::size_t independent_count = !independent_engine ? 0 : std::min<std::size_t>(secondary ? 1 : 2, variants.size());
            for (std::size_t v = 0; v < variants.size(); ++v) {
                if (v < independent_count) {
                    // Copied here because the primary list moves the same image away a few lines
                    // below; the other order would hand over an emptied crop.
                    independent_crops.push_back(variants[v].image);
                    context.independent_regions.push_back(i - s);
                }
                // These three lists grow together: entry `k` of each describes the same primary
                // crop.
                primary_variant.push_back(v);
                context.primary_regions.push_back(i - s);
                primary_crops.push_back(std::move(variants[v].image));
            }
        }
        totals.primary_crops += primary_crops.size();

        // The independent engine reads on a thread of its own while the
        // primary engine's passes run here: they share no engine and no
        // result, and its failures are logged after theirs, as in turn.
        std::vector<RecognizedText> independent;
        std::vector<RecognizedText> retry;
        std::vector<std::string> independent_log;
        const auto independent_pass = [&] {
            guarded_pass([&] {
                independent = recognize_with_duplicate_reuse(*independent_engine, independent_crops,
                                                             general_options, reuse,
                                                             totals.independent_duplicates);
                std::vector<TextCrop> retry_crops;
                // A crop is read again, as a block instead of a word, when its reading is absent,
                // blank or below 0.75. The first reading stays and votes too. Should the retry
                // throw, `independent` is already filled and is kept.
                for (std::size_t k = 0; k < independent_crops.size(); ++k) {
                    if (k < independent.size() && independent[k].confidence >= 0.75
                        && !normalize_ocr_whitespace(independent[k].text).empty())
                        continue;
                    retry_crops.push_back(independent_crops[k]);
                    context.retry_regions.push_back(context.independent_regions[k]);
                }
                if (!retry_crops.empty())
                    retry = recognize_with_duplicate_reuse(*independent_engine, retry_crops, retry_options, reuse,
                                                           totals.independent_duplicates);
            }, totals.independent, "independent OCR pass failed: ", independent_log);
        };
        // Declared after all that the thread writes to. If this scope is left by an exception, the
        // future is destroyed first, and the destructor of a future from std::async waits for the
        // thread, so the thread never writes to lists that are gone.
        std::future<void> independent_reading;
        if (independent_engine && !independent_crops.empty()) {
            try {
                independent_reading = std::async(std::launch::async, independent_pass);
            } catch (const std::system_error &) {
                independent_pass(); // no thread to be had: in turn
            }
        }

        std::vector<RecognizedText> general;
        guarded_pass([&] {
            general = recognize_with_duplicate_reuse(primary_engine, primary_crops, general_options, reuse,
                                                     totals.primary_duplicates);
        }, totals.general, "OCR recognition failed: ", report.log);

        std::vector<RecognizedText> english;
        // Reads the same crops as the general pass, so `primary_regions` serves both. It runs even
        // when the general pass has failed.
        guarded_pass([&] {
            if (english_passes)
                english = recognize_with_duplicate_reuse(primary_engine, primary_crops, english_options, reuse,
                                                         totals.primary_duplicates);
        }, totals.english, "English OCR pass failed: ", report.log);

        // Only after this wait may `independent`, `retry`, the retry regions and the thread's log
        // be read. The future is not valid when the pass ran in turn or not at all.
        if (independent_reading.valid())
            independent_reading.get();
        report.log.insert(report.log.end(), independent_log.begin(), independent_log.end());
        totals.independent_crops += independent_crops.size();

        std::vector<RecognizedText> advice;
        // Without english passes no region could meet the agreement test, which needs two english
        // readings, so the advisor is tied to them. The tallies serve only to choose its crops;
        // the vote below starts again from the readings themselves.
        if (advisory_engine && english_passes && !primary_crops.empty()) {
            std::vector<PrimaryTally> tallies(count);
            tally_primary_readings(tallies, general, context.primary_regions, PrimaryTallyLane::general);
            tally_primary_readings(tallies, english, context.primary_regions, PrimaryTallyLane::english);
            tally_primary_readings(tallies, independent, context.independent_regions, PrimaryTallyLane::independent);
            for (std::size_t i = s; i < end; ++i)
                for (const RecognizedText &reading : readings_of(i))
                    tally_reading(tallies[i - s], reading, &PrimaryTallyEntry::structured_count);
            std::vector<bool> needs_advice(count, true);
            // Secondary candidates never go to the advisor, whatever their readings say.
            for (std::size_t i = s; i < end; ++i) {
                if (flag_at(secondary_candidate, i) || agreed_without_advice(tallies[i - s], F)) {
                    needs_advice[i - s] = false;
                    ++totals.advisor_skipped;
                }
            }
            std::vector<TextCrop> advisory_crops;
            // Only the variants 0 and 2 are sent, so the advisor sees at most two crops of a
            // region. `advisory_regions` grows in step with the crops.
            for (std::size_t k = 0; k < primary_crops.size(); ++k) {
                if (!needs_advice[context.primary_regions[k]] || (primary_variant[k] != 0 && primary_variant[k] != 2))
                    continue;
                advisory_crops.push_back(primary_crops[k]);
                context.advisory_regions.push_back(context.primary_regions[k]);
            }
            totals.advisor_crops += advisory_crops.size();
            guarded_pass([&] {
                advice = recognize_with_duplicate_reuse(*advisory_engine, advisory_crops, english_options, reuse,
                                                        totals.advisor_duplicates);
            }, totals.advisor, "advisory OCR pass failed: ", report.log);
        }

        // `k` is a position within one pass, so each pass has to go in under its own source; a
        // wrong one would look up the region in another pass's list.
        const auto add_all = [&](const std::vector<RecognizedText> &pass, VoteSource source) {
            for (std::size_t k = 0; k < pass.size(); ++k)
                add_vote_reading(context, k, pass[k], source);
        };
        add_all(general, VoteSource::general);
        add_all(english, VoteSource::english);
        add_all(independent, VoteSource::independent);
        add_all(retry, VoteSource::independent_retry);
        add_all(advice, VoteSource::advisor);
        // Layout readings belong to a region and not to a crop, so they go straight to its
        // candidates.
        for (std::size_t i = s; i < end; ++i)
            if (!released[i])
                for (const RecognizedText &reading : readings_of(i))
                    add_region_vote_reading(context.candidates[i - s], russian_lane, reading, VoteSource::contextual);

        for (std::size_t i = s; i < end; ++i) {
            if (released[i])
                continue;
            const bool structured = flag_at(from_layout, i);
            VoteRegion region;
            region.box = regions[i];
            region.from_layout = structured;
            region.pixels = &page.pixels;
            region.width = page.width;
            region.height = page.height;
            region.lexicon = lexicon;
            region.russian_lane = russian_lane;
            region.min_confidence = F;
            // True for a detected region that only the general pass reads. The advisor need not be
            // tested, as it does not run without english passes.
            region.sole_reader = !english_passes && !independent_engine && !flag_at(from_layout, i);
            const VoteDecision decision = resolve_region_vote(context.candidates[i - s], region);
            // The region keeps its empty text and stays unaccepted, as set at the start of the
            // call.
            if (!decision.has_winner) {
                table.no_candidate(i, regions[i], structured);
                ++report.layout_rejected;
                continue;
            }
            // The winner's display text is stored whether or not it is released. Accepted and
            // released are separate answers: an accepted region that is not released counts as
            // rejected in the report and gives no text in `result`.
            region_texts[i] = decision.winner.display_text;
            accepted_regions[i] = decision.accepted;
            table.voted(i, regions[i], structured, decision);
            if (!decision.released) {
                ++report.layout_rejected;
                if (decision.unsure) {
                    unsure.push_back("line read unsure kept as drawn at " + box_text(regions[i]) + " (confidence "
                                     + six_decimals(decision.winner.best_confidence) + ")");
                    unsure_regions.push_back(i);
                }
                continue;
            }
            // The text put out is `released_text`, while `region_texts` keeps the display text;
            // the two may differ.
            result.push_back(released_text(page, regions[i], decision.released_text, decision.winner.best_confidence));
        }
        // Called on the calling thread once a batch is decided. `end` includes the regions
        // released early, so the last call reports `n` of `n`.
        if (progress)
            progress(end, n);
    }

    // Collected over all batches and added here, so these lines stand together after the failures
    // of the passes.
    report.log.insert(report.log.end(), unsure.begin(), unsure.end());
    // An unsure line that stands alone keeps its ink and loses nothing, so
    // the completeness audit need not ask for it; one that shares its line
    // with other pieces still holds them back, so no line is half replaced.
    for (const std::size_t i : unsure_regions) {
        bool alone = true;
        const TextRegion &a = regions[i];
        const double ha = std::max(a.y1 - a.y0, 1.0);
        // A layout region skips the loop and counts as alone at once. This has to wait until every
        // batch is decided, since a neighbour may lie in a later one.
        for (std::size_t j = 0; j < n && alone && !flag_at(from_layout, i); ++j) {
            if (j == i || !accepted_regions[j] || flag_at(from_layout, j))
                continue;
            const TextRegion &b = regions[j];
            const double hb = std::max(b.y1 - b.y0, 1.0);
            const double overlap = std::max(std::min(a.y1, b.y1) - std::max(a.y0, b.y0), 0.0);
            const double gap = std::max(std::max(a.x0, b.x0) - std::min(a.x1, b.x1), 0.0);
            // Two pieces share a line when they overlap by at least 45% of the lower height and
            // the gap is small enough. For heights of 20 with 10 px in common that is 0.5, and the
            // gap may reach 120 px; for heights of 10 the limit is 80. The test is the same from
            // both sides, so the order of the unsure regions does not change the outcome.
            alone = overlap / std::min(ha, hb) < 0.45 || gap > std::max(6 * std::max(ha, hb), 80.0);
        }
        if (alone)
            accepted_regions[i] = false;
    }
    if (released_early > 0)
        report.log.push_back("released " + std::to_string(released_early)
                             + " stable structured prose regions before crop OCR");
    // Written on every call that gets this far, also when there were no regions; the sums are then
    // zero.
    report.log.push_back(timing_line(totals));
    return result;
}

std::vector<ReconstructedText> recognize_text_regions(
    const plexa::pdf::PageBitmap &page, const std::vector<TextRegion> &regions, const std::vector<bool> &from_layout,
    const std::vector<bool> &took_detected,
    const std::vector<bool> &secondary_candidate, const std::vector<std::vector<RecognizedText>> &readings,
    plexa::ocr::IOcrEngine &primary_engine, plexa::ocr::IOcrEngine *independent_engine, double min_confidence,
    plexa::ocr::IOcrEngine *advisory_engine, bool english_passes, bool russian_lane, std::string_view lane,
    PageRewriteReport &report, std::vector<bool> &accepted_regions, std::vector<std::string> &region_texts,
    const RecognitionProgress &progress)
{
    // Kept open for the whole call, closed when it ends.
    const std::unique_ptr<std::ofstream> table = open_debug_votes_table(report.page_index);
    // Without a debug folder the pointer is null and the table writes nothing; the recognition
    // itself runs the same way.
    return detail::recognize_text_regions_into(table.get(), page, regions, from_layout, took_detected,
                                               secondary_candidate, readings, primary_engine, independent_engine,
                                               min_confidence, advisory_engine, english_passes, russian_lane, lane, report,
                                               accepted_regions, region_texts, progress);
}

} // namespace plexa::scan_pdf
