/*
 * Lets one process at a time hold an operating system lock on a file in the application folder.
 * The outcome is three-way: a lock object when it is free, null when another holder has it, an
 * exception when the file cannot be opened or locked. The lock lives as long as its open handle,
 * so a leftover file blocks nothing.
 */
#include "ui/single_instance.hpp"

#include "storage/app_folders.hpp"
#include "storage/error.hpp"
#include "storage/path_text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kestrova::ui {

std::unique_ptr<InstanceLock> InstanceLock::try_lock(const fs::path& file) {
#ifdef _WIN32
    // Handles are not inherited by default, so a child (the archiver) never keeps the lock.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw_last_error(path_to_utf8(file));
    // Zero offset and length 1 lock just the first byte, which may lie past the end of an empty
    // file.
    OVERLAPPED whole_file{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &whole_file)) {
        // Read before CloseHandle, which may overwrite the error code.
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return nullptr;
        throw_system_error(static_cast<int>(code), path_to_utf8(file));
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(handle));
#else
    // Close-on-exec: a child that outlives us (xdg-open) must not keep the lock.
    int descriptor;
    do {
        descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) throw_last_error(path_to_utf8(file));
    int result;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int code = errno;
        ::close(descriptor);
        // Held elsewhere is an expected answer, not an error.
        if (code == EWOULDBLOCK) return nullptr;
        throw_system_error(code, path_to_utf8(file));
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(descriptor));
#endif
}

// Closing releases the lock; the file stays on disk.
InstanceLock::~InstanceLock() {
#ifdef _WIN32
    CloseHandle(static_cast<HANDLE>(handle_));
#else
    ::close(descriptor_);
#endif
}

bool acquire_single_instance() {
    // Static, so the lock lasts until the process exits; after a failed try it stays null and a
    // later call tries again.
    static std::unique_ptr<InstanceLock> held;
    if (held) return true;
    create_private_directories(APPDATA());
    held = InstanceLock::try_lock(APPDATA() / "kestrova.lock");
    return held != nullptr;
}

}  // namespace kestrova::ui
