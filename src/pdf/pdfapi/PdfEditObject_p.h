#pragma once

// What the editing calls keep on each page object: where the operator that
// drew it lies in the page's content, and who owns it now.

#include <cstddef>
#include <memory>
#include <string>

namespace plexa::pdfapi {

struct EmbeddedFont;
struct DocumentCore;

struct ObjectEdit
{
    static constexpr std::size_t npos = std::string::npos;
    // Byte offsets in the page's content as qpdf parses it (its streams
    // joined): the first operand, the operator, the end of the operator.
    // npos for an object the editing calls made.
    std::size_t start = npos, opStart = npos, end = npos;
    // Text: the show's whole advance in text space, and the horizontal
    // scaling it was drawn with.
    double pen = 0, hScale = 1;
    // Owned by a page's list (false: made or removed, the caller owns it).
    bool onPage = true;
    // An object read from the content whose state a call changed: its
    // operator is taken out and the object drawn anew after the content.
    bool changed = false;
    // The loaded font a new text object uses; null for the page's own fonts.
    std::shared_ptr<EmbeddedFont> font;
    // The document a create call made the object for (images and text need it).
    std::weak_ptr<DocumentCore> document;
    bool fromContent() const { return start != npos; }
};

} // namespace plexa::pdfapi
