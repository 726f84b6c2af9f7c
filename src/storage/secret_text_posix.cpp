// libsodium's guarded allocation: locked against swapping (mlock) where the limits
// allow, between guard pages, and wiped by sodium_free.

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "storage/secret_text_platform.hpp"
#include "system/error.hpp"

namespace kestrova::secret_memory {

void* allocate(std::size_t size) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = sodium_init() >= 0; });
    void* memory = ready ? sodium_malloc(std::max<std::size_t>(size, 1)) : nullptr;
    if (memory == nullptr) throw Error("Für das Passwort konnte kein geschützter Speicher angelegt werden.");
    return memory;
}

void release(void* memory, std::size_t) noexcept {
    if (memory != nullptr) sodium_free(memory);
}

}  // namespace kestrova::secret_memory
