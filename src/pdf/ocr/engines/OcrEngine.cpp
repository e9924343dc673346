/*
 * Checks a crop's size against its pixel bytes by division, so no product can overflow.
 */
#include "pdf/ocr/engines/OcrEngine.h"

namespace plexa::ocr {

bool TextCrop::usable() const
{
    return width >= 1 && height >= 1
        && pixels.size() / 3 / static_cast<std::size_t>(width) >= static_cast<std::size_t>(height);
}

} // namespace plexa::ocr
