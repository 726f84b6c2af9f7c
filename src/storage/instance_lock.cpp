/*
 * A function-local static owns the lock, so later calls return true at once and a failed attempt
 * can be repeated.
 */
#include "storage/instance_lock.hpp"

#include "storage/app_folders.hpp"

namespace kestrova {

bool acquire_single_instance() {
    static std::unique_ptr<FileLock> held;
    if (held) return true;
    create_private_directories(APPDATA());
    held = FileLock::try_lock(APPDATA() / "kestrova.lock");
    return held != nullptr;
}

}  // namespace kestrova
