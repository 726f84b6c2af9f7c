#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrova {

// Offset of the first byte that breaks strict UTF-8 (overlong forms, surrogates and
// code points above U+10FFFF included), or npos when the whole text is valid.
std::size_t first_invalid_utf8(std::string_view text);

// `when` (default: now) in local time, formatted with a strftime pattern.
std::string local_time_text(const char* pattern, std::time_t when = std::time(nullptr));

}  // namespace kestrova
