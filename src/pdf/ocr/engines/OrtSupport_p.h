#pragma once

// Internal to the OCR engines and their tests: what the ONNX Runtime engines
// share (sessions, dictionaries, crop workers).

#include "pdf/ocr/engines/OcrEngine.h"

#include <onnxruntime_cxx_api.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plexa::ocr::detail {

// One loaded model ready to run on one thread at a time. Handles made by
// share_session run the same loaded model side by side: the runtime allows
// runs of one session from several threads, and the weights and the working
// memory it keeps are then held once, not once per thread.
struct RecognizerSession
{
    std::shared_ptr<Ort::Session> session;
    std::string input_name;
    std::string output_name;
    std::vector<float> input_buffer; // this handle's own, reused by every run on it
};

// `threads` intra-op threads (at least one), all graph optimisations; throws
// Ort::Exception. Without `arena` the session's working memory is returned
// after every run instead of being kept, grown in doublings, for the next one.
// With more than one thread the helpers spin between the steps of a run (a
// woken thread came too late for the short steps) and stop when it returns.
// Sessions of one model opened with one `prepacked` container hold its
// weights in the runtime's own layout once between them.
RecognizerSession open_session(Ort::Env &env, const std::string &path, bool arena = true, int threads = 1,
                               OrtPrepackedWeightsContainer *prepacked = nullptr);

// Another handle on the model `session` loaded, with an input buffer of its own.
RecognizerSession share_session(const RecognizerSession &session);

// Runs the session once on its input_buffer as a [1, 3, height, width] float
// tensor (no copy). Returns the first output, or an empty value when the run
// gave none.
Ort::Value run_planes(RecognizerSession &session, std::int64_t height, std::int64_t width);
// The same with the input in `buffer` instead of the session's own.
Ort::Value run_planes(RecognizerSession &session, std::vector<float> &buffer, std::int64_t height, std::int64_t width);

// Labels of a CTC model: "blank", then the file's non-empty lines (LF ends a
// line, one CR before it is dropped). Throws std::runtime_error
// "dict file not found: " + path when the file cannot be opened.
std::vector<std::string> load_dictionary(const std::string &path);

bool file_opens(const std::string &path);

// Reads `count` items on `workers` threads, each taking the next item not
// yet taken (items are taken in order) as it becomes free. A worker stops at
// its first std::exception, the others read on; the first message is
// returned (none when all succeeded) after every thread has been joined.
std::optional<std::string> run_crop_workers(std::size_t count, std::size_t workers,
                             const std::function<void(std::size_t worker, std::size_t item)> &read);

} // namespace plexa::ocr::detail
