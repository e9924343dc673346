#pragma once

// Internal to the OCR engines and their tests.

#include "pdf/ocr/engines/OrtSupport_p.h"
#include "pdf/ocr/engines/PaddleTextDetector.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plexa::ocr::detail {

inline constexpr std::size_t kMaxTextBoxes = 2000;
// The model sees at most this many pixels along an image's longer side: its
// memory grows with the input's area, and text of a 300 dpi scan stays well
// above the smallest height it finds.
inline constexpr int kMaxDetectorSide = 960;
// The model marks a shrunk kernel of each text line; the text spans this many
// times the kernel's area over its perimeter beyond it on every side.
inline constexpr double kUnclipRatio = 1.5;

// Time the CPUs this process may run on spent busy and idle, in clock ticks
// summed over those CPUs; `cpus` is 0 when /proc/stat cannot be read.
struct CpuTimes
{
    std::uint64_t busy = 0; // user, nice, system, interrupts and time stolen by the host
    std::uint64_t idle = 0; // idle and waiting on I/O
    int cpus = 0;
};
CpuTimes read_cpu_times();

// A run gains little beyond this many threads.
inline constexpr int kMostDetectorThreads = 3;

// Threads for a detection: the caller's own and one more for each whole core
// left idle from `before` to `after`, at most `most` and the CPUs. 0 when the samples do
// not tell: unusable, of other CPUs, or under about three ticks per CPU apart.
int threads_from_idle_cores(const CpuTimes &before, const CpuTimes &after, int most);

// Fills buffer with the model input of a usable image: [3, padded_height,
// padded_width], planes R, G, B normalised, the image at the top left and
// white beyond it.
void fill_detector_input(const TextCrop &image, std::int64_t padded_height, std::int64_t padded_width,
                         std::vector<float> &buffer);

// Boxes of the 8-connected components of map cells >= 0.3, scaled from the
// map to the padded input and clamped to the image; kept when they have at
// least 8 cells, a mean of at least 0.5 and a size of at least 2 x 2. Stops
// at kMaxTextBoxes and sets *truncated.
std::vector<TextRegion> extract_text_boxes(const float *map, std::int64_t map_width, std::int64_t map_height,
                                           int image_width, int image_height, std::int64_t padded_width,
                                           std::int64_t padded_height, bool *truncated);

// The image scaled down by an area average so that its longer side is `side`
// pixels; an empty crop when it is not longer (or not usable).
TextCrop shrink_image(const TextCrop &image, int side);

// Each kernel box grown by kUnclipRatio x area / perimeter on every side,
// clamped to width x height; where the grown boxes of two lines one above
// the other (sharing columns, kernels apart) overlap, both end half-way
// between their grown edges, never inside a kernel.
void unclip_text_boxes(std::vector<TextRegion> &boxes, int width, int height);

} // namespace plexa::ocr::detail

namespace plexa::ocr {

struct PaddleTextDetector::Impl
{
    explicit Impl(const std::string &model_dir); // throws Ort::Exception
    Ort::Env environment{ORT_LOGGING_LEVEL_WARNING, "plexa_text_detector"};
    std::string path;
    Ort::PrepackedWeightsContainer prepacked;
    detail::RecognizerSession single; // one thread; its buffer holds every run's input
    detail::RecognizerSession wide;   // kMostDetectorThreads (or fixed_threads), opened when first wanted
    bool wide_failed = false;         // its model could not be opened: one thread from then on
    detail::CpuTimes since; // when the last run ended
    int threads = 1;        // the latest choice
    int fixed_threads = 0;  // when positive, every run takes this many
    bool truncated = false;
    detail::KeptRunMemory::Holder holder = 0; // this detector's hold on the kept run memory; 0: none
    bool kept_memory = false; // the sessions take it (registered on the environment)

    detail::RecognizerSession open_session(int threads);
    // fixed_threads within 1..kMostDetectorThreads; 0 when not fixed.
    int fixed_thread_count() const;
    int threads_now();
    // The wide session for kMostDetectorThreads or more, else (or when it
    // cannot be opened) the single one.
    detail::RecognizerSession &session_for(int count);
};

} // namespace plexa::ocr
