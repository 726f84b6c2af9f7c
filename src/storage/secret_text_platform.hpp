#pragma once

#include <cstddef>

namespace kestrova::secret_memory {

// At least `size` bytes (one at the least) that are kept out of swap where the system
// allows; throws Error when none can be had.
void* allocate(std::size_t size);
// Wipes the `size` bytes at `memory` and gives them back.
void release(void* memory, std::size_t size) noexcept;

}  // namespace kestrova::secret_memory
