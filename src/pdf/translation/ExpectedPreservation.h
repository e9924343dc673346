#pragma once

#include <string_view>

// Source texts a translation is expected to leave as they are: reports count a
// unit with no translation as preserved rather than failed when its text is
// one of these. ASCII rules only; other bytes are neither letters nor digits.
namespace plexa::translation::reporting {

enum class ExpectedPreservationKind : int {
    None = 0,
    EmailAddress = 1,
    ModelOrDrawingCode = 2,
    CompanyName = 3,
};

ExpectedPreservationKind classify_expected_preservation(std::string_view text);
// "email address", "model or drawing code", "company name"; empty otherwise.
std::string_view expected_preservation_label(ExpectedPreservationKind kind);

} // namespace plexa::translation::reporting
