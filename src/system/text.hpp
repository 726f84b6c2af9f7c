#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrova {

// One step through UTF-8 text: the sequence that starts at `at`. A valid one yields its
// code point; anything else (a stray byte, an overlong form, a surrogate, a code point
// above U+10FFFF, a sequence that breaks off) yields valid == false and the length of
// that maximal invalid piece, at least 1.
struct Utf8Sequence {
    char32_t code = 0;
    std::size_t length = 0;
    bool valid = false;
};
Utf8Sequence decode_utf8_at(std::string_view text, std::size_t at);

// Offset of the first byte that breaks strict UTF-8 (overlong forms, surrogates and
// code points above U+10FFFF included), or npos when the whole text is valid.
std::size_t first_invalid_utf8(std::string_view text);

// A fresh random name part of kRandomTokenLength characters from a-z, 0-9 and '_': file names made with
// it never collide in practice, also where letter case does not count.
inline constexpr std::size_t kRandomTokenLength = 8;
std::string random_token();
// True for text that random_token could have made.
bool is_random_token(std::string_view text);

// The text with A-Z made a-z and every other byte as it was: for comparing ASCII words
// (program output, switches, file suffixes) without regard to case.
std::string lower_ascii(std::string_view text);

// `when` (default: now) in local time, formatted with a strftime pattern.
std::string local_time_text(const char* pattern, std::time_t when = std::time(nullptr));

}  // namespace kestrova
