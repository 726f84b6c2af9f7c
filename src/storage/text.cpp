/*
 * Validates UTF-8 without decoding code points, and formats times as local text. The lead byte
 * sets a sequence's length and narrows the range of its second byte, which is enough to rule out
 * the forbidden forms.
 */
#include "storage/text.hpp"

namespace kestrova {

std::size_t first_invalid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;  // overlong
            if (c == 0xED) high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;  // overlong
            if (c == 0xF4) high = 0x8F;  // beyond U+10FFFF
        } else {
            // Stray continuation bytes, the always overlong 0xC0 and 0xC1, and everything from
            // 0xF5 up cannot start a sequence.
            return i;
        }
        // Keeps the loop below inside the text; a sequence cut short is reported at its lead byte,
        // so "a\xE2\x82" gives 1.
        if (text.size() - i < length) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

std::string local_time_text(const char* pattern, std::time_t when) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    char buffer[64];
    // strftime returns 0 when the result and its terminator exceed the 64 bytes, which yields an
    // empty string.
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, length);
}

}  // namespace kestrova
