/*
 * Formats into a stack buffer, and a second time into the string only when the text does not fit.
 */
#include "platform/text_format.h"

#include <cstdio>

namespace vorn {

std::string vformat(const char *format, va_list args) {
    char small[256];
    va_list again;
    // The first vsnprintf uses up `args`, so the second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    // 255 characters fit beside the terminator; 256 need the second pass.
    if (length >= 0 && static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else if (length >= 0) {
        text.resize(static_cast<size_t>(length));
        std::vsnprintf(text.data(), text.size() + 1, format, again);
    }
    va_end(again);
    return text;
}

}  // namespace vorn
