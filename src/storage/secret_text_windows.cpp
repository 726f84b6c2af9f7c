// Pages of their own, locked into the working set where Windows allows it (a refusal
// leaves them usable), wiped before they go.

#include <windows.h>

#include <algorithm>

#include "storage/secret_text_platform.hpp"
#include "system/error.hpp"

namespace kestrova::secret_memory {

void* allocate(std::size_t size) {
    const std::size_t bytes = std::max<std::size_t>(size, 1);
    void* memory = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (memory == nullptr) throw Error("Für das Passwort konnte kein geschützter Speicher angelegt werden.");
    VirtualLock(memory, bytes);
    return memory;
}

void release(void* memory, std::size_t size) noexcept {
    if (memory == nullptr) return;
    const std::size_t bytes = std::max<std::size_t>(size, 1);
    SecureZeroMemory(memory, bytes);
    VirtualUnlock(memory, bytes);
    VirtualFree(memory, 0, MEM_RELEASE);
}

}  // namespace kestrova::secret_memory
