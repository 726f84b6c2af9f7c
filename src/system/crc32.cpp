#include "crc32.hpp"

#include <zlib.h>

#include <limits>

namespace kestrova {

// zlib's sum runs about four times as fast as a slicing-by-four table of our own, and
// its length type takes any buffer in one call.
static_assert(std::numeric_limits<z_size_t>::max() >= std::numeric_limits<std::size_t>::max());

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
    // zlib reads a null buffer as a request for the start value and answers 0, which would
    // drop the sum so far: an empty piece (an empty vector's data() may be null) leaves it.
    if (size == 0) return crc;
    return static_cast<std::uint32_t>(crc32_z(crc, static_cast<const Bytef*>(data), size));
}

}  // namespace kestrova
