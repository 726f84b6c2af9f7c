// The CRC-32 that the comparison after a lock sets against the sums 7-Zip lists.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "system/crc32.hpp"

namespace kestrova {
namespace {

std::uint32_t crc_of(std::string_view text) { return crc32_update(0, text.data(), text.size()); }

TEST(Crc32, GivesTheKnownSums) {
    const struct {
        std::string_view input;
        std::uint32_t expected;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases) EXPECT_EQ(crc_of(c.input), c.expected) << '"' << c.input << '"';
}

TEST(Crc32, PiecesGiveTheSumOfTheWhole) {
    // Long enough for any word-at-a-time path, with splits off every alignment.
    std::string bytes(4099, '\0');
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    const std::uint32_t whole = crc_of(bytes);
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{7},
                              std::size_t{2048}, std::size_t{4098}, bytes.size()}) {
        const std::uint32_t first = crc32_update(0, bytes.data(), split);
        EXPECT_EQ(crc32_update(first, bytes.data() + split, bytes.size() - split), whole) << split;
    }
    EXPECT_EQ(crc32_update(crc_of("1234"), "56789", 5), 0xCBF43926u);
}

TEST(Crc32, AnEmptyPieceLeavesTheSum) {
    // An empty vector's data() may be null, as a read that got nothing may hand over.
    const std::vector<char> nothing;
    EXPECT_EQ(crc32_update(0xCBF43926u, nullptr, 0), 0xCBF43926u);
    EXPECT_EQ(crc32_update(0xCBF43926u, nothing.data(), 0), 0xCBF43926u);
}

}  // namespace
}  // namespace kestrova
