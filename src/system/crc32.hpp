#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrova {

// The CRC-32 that zip and 7z store for each file (polynomial 0xEDB88320, reflected).
// Start with 0 and feed the bytes in pieces: crc = crc32_update(crc, piece, size).
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace kestrova
