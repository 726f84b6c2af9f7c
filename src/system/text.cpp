/*
 * Checks and decodes strict UTF-8, makes and recognises random name parts, lowers ASCII letters
 * and formats local time. The validity scan steps through the text with the single-sequence
 * decoder, so both apply the same rules. The token maker and its check share one alphabet and
 * length.
 */
#include "text.hpp"

#include <random>

namespace kestrova {

namespace {

constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";

}  // namespace

// `at` must be below text.size(), since the lead byte is read unchecked.
Utf8Sequence decode_utf8_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    char32_t code = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;  // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    // k counts the bytes accepted so far. A byte that does not fit is left out of the invalid
    // piece, so decoding can resume on it: E2 82 41 yields length 2, then 41 stands alone.
    std::size_t k = 1;
    for (; k < length && at + k < text.size(); ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) break;
        code = (code << 6) | (next & 0x3F);
    }
    if (k < length) return {0xFFFD, k, false};
    return {code, length, true};
}

std::size_t first_invalid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Sequence sequence = decode_utf8_at(text, i);
        if (!sequence.valid) return i;
        i += sequence.length;
    }
    return std::string_view::npos;
}

std::string random_token() {
    // One generator per thread, seeded at its first use, so concurrent calls need no lock.
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kRandomAlphabet.size() - 1);
    std::string token;
    for (std::size_t i = 0; i < kRandomTokenLength; ++i) token += kRandomAlphabet[pick(generator)];
    return token;
}

bool is_random_token(std::string_view text) {
    return text.size() == kRandomTokenLength &&
           text.find_first_not_of(kRandomAlphabet) == std::string_view::npos;
}

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    // Bytes of multi-byte UTF-8 sequences are 0x80 or above and pass unchanged, whatever the
    // locale.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string local_time_text(const char* pattern, std::time_t when) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    char buffer[64];
    // strftime returns 0 when the result and its terminator exceed 64 bytes; the text is then
    // empty.
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, length);
}

}  // namespace kestrova
