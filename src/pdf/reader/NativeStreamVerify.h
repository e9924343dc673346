#pragma once

// The reading-layer side of the native stream route: the marks that tie page
// objects to text-show parts and inserted text, and the check that a rewritten
// page changed nothing but the text it meant to change.

#include <set>
#include <string>

namespace plexa::pdfapi {
struct Document;
struct Page;
struct PageObject;
} // namespace plexa::pdfapi

namespace plexa::translation {

// The "Id" of the object's "TelvoNativeStreamPart" mark; -1 when there is
// none, it is negative or not an integer, or the object carries two.
int native_stream_part_id(plexa::pdfapi::PageObject *object);
// The same for "TelvoNativeStreamReplacement".
int native_stream_replacement_id(plexa::pdfapi::PageObject *object);
// Marks inserted text as a replacement with the caller's unit number.
bool mark_native_stream_replacement(plexa::pdfapi::Document *document, plexa::pdfapi::PageObject *object, int id);

// Accepts `candidate` only when its geometry equals `source`'s, every
// character outside the parts `target_ids` (on the source) and outside
// replacement-marked text (on the candidate) is still there within 0.02 pt,
// and the rendering outside those glyphs is the same. False with one message.
bool verify_native_stream_page(plexa::pdfapi::Page *source, plexa::pdfapi::Page *candidate,
                               const std::set<int> &target_ids, std::string *error);

} // namespace plexa::translation
