/*
 * Wraps an exclusively locked file handle in an object whose destructor closes the handle and
 * thereby ends the lock. A lock held elsewhere comes back as null, while other failures throw with
 * the file's path.
 */
#include <windows.h>

#include <utility>

#include "storage/error.hpp"
#include "storage/instance_lock.hpp"
#include "storage/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

struct InstanceLock::Held {
    HANDLE handle;
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

InstanceLock::~InstanceLock() { CloseHandle(held_->handle); }

std::unique_ptr<InstanceLock> InstanceLock::try_lock(const fs::path& file) {
    // Handles are not inherited by default, so a child (the archiver) never keeps the lock.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Full sharing lets a second process open the file as well, so a held lock shows up at
    // LockFileEx and not here.
    if (handle == INVALID_HANDLE_VALUE) throw_last_error(path_to_utf8(file));
    OVERLAPPED whole_file{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &whole_file)) {
        // Read the code before CloseHandle, which may overwrite the thread's last error.
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return nullptr;
        throw_system_error(static_cast<int>(code), path_to_utf8(file));
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::make_unique<Held>(Held{handle})));
}

}  // namespace kestrova
