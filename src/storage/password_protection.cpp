/*
 * Converts between raw bytes and Base64 text in groups of 24 bits, and adds the two checks that
 * the platform halves put around their decryption. On the way to a readable password, stored_bytes
 * decodes the stored value first and checked_utf8 tests the opened bytes last. Both report bad
 * data as UnreadablePassword, so a caller can tell a broken value from other errors.
 */
#include "storage/password_protection.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "storage/password_protection_platform.hpp"
#include "system/error.hpp"
#include "system/text.hpp"

namespace kestrova {

// ---------------------------------------------------------------------------------------
// Base64 (RFC 4648, standard alphabet, "=" padding). Written here rather than taken from
// a crypto library because the Windows build links none.

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" too, which is why base64_decode has to test for padding separately.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(const std::string& bytes) {
    std::string out;
    // Four symbols for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Without the unsigned casts, a byte from 0x80 up could be sign-extended over the bytes
        // above it. "Man" becomes 0x4D616E, split into 19, 22, 5 and 46, hence "TWFu".
        const std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                                    static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                    static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Alphabet[group >> 18 & 63];
        out += kBase64Alphabet[group >> 12 & 63];
        out += kBase64Alphabet[group >> 6 & 63];
        out += kBase64Alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits: a lone "M" is 0x4D0000, giving 19 and 16, hence
        // "TQ==".
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64Alphabet[group >> 18 & 63];
        out += kBase64Alphabet[group >> 12 & 63];
        out += rest == 2 ? kBase64Alphabet[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(const std::string& text) {
    // Collect the alphabet's characters and "=", skipping everything else (line breaks,
    // blanks); only non-ASCII is refused outright.
    std::string symbols;
    symbols.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) throw Error("Ungültiger Base64-Text: Er enthält ein Nicht-ASCII-Zeichen.");
        if (c == '=' || base64_value(c) >= 0) symbols += ch;
    }
    // Zero symbols pass this test, so empty text, or text made up only of skipped characters,
    // decodes to an empty string.
    if (symbols.size() % 4 != 0)
        throw Error("Ungültiger Base64-Text: Die Zeichen ergeben keine ganzen Vierergruppen.");

    std::string out;
    out.reserve(symbols.size() / 4 * 3);
    for (std::size_t i = 0; i < symbols.size(); i += 4) {
        const bool last = i + 4 == symbols.size();
        int padding = 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = symbols[i + k];
            if (c == '=') {
                // Padding only closes the last group, and only its last one or two places.
                if (!last || k < 2) throw Error("Ungültiger Base64-Text: falsch gesetztes \"=\".");
                ++padding;
                // Shifting in six zero bits keeps the real bytes in their places: "TQ==" ends as
                // 0x4D0000, and with two paddings only 0x4D is written.
                group <<= 6;
                continue;
            }
            // Refuses a symbol that follows padding within the group, as in "TQ=A".
            if (padding > 0) throw Error("Ungültiger Base64-Text: falsch gesetztes \"=\".");
            group = group << 6 |
                    static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(c)));
        }
        out += static_cast<char>(group >> 16 & 0xFF);
        if (padding < 2) out += static_cast<char>(group >> 8 & 0xFF);
        if (padding < 1) out += static_cast<char>(group & 0xFF);
    }
    return out;
}

namespace password_platform {

std::string checked_utf8(std::string bytes) {
    if (first_invalid_utf8(bytes) != std::string_view::npos)
        throw UnreadablePassword("Das gespeicherte Passwort ist kein gültiger UTF-8-Text.");
    return bytes;
}

std::string stored_bytes(const std::string& value) {
    try {
        return base64_decode(value);
    } catch (const UnreadablePassword&) {
        // UnreadablePassword derives from Error, so its handler must stand before the general one
        // to pass it on unchanged.
        throw;
    } catch (const Error& error) {
        throw UnreadablePassword(error.message());
    }
}

}  // namespace password_platform

}  // namespace kestrova
