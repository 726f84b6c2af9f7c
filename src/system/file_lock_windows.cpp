/*
 * Takes an exclusive LockFileEx lock without waiting and ties it to the lifetime of a FileLock,
 * whose Held keeps the locked handle. A lock held elsewhere gives null, while other failures
 * throw.
 */
#include <windows.h>

#include <utility>

#include "error.hpp"
#include "file_lock.hpp"
#include "handle.hpp"
#include "path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

struct FileLock::Held {
    Handle handle;
};

FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

FileLock::~FileLock() = default;

std::unique_ptr<FileLock> FileLock::try_lock(const fs::path& file) {
    // Handles are not inherited by default, so a child (the archiver) never keeps the lock.
    Handle handle(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) throw_last_error(path_to_utf8(file));
    // The zeroed structure sets the offset to 0, and the call locks one byte from there. That is
    // enough, as each try_lock asks for the same byte, even in an empty file.
    OVERLAPPED whole_file{};
    if (!LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &whole_file)) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return nullptr;
        throw_system_error(static_cast<int>(code), path_to_utf8(file));
    }
    return std::unique_ptr<FileLock>(
        new FileLock(std::make_unique<Held>(Held{std::move(handle)})));
}

}  // namespace kestrova
