#include "storage/atomic_file.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "storage/error.hpp"
#include "storage/handle.hpp"
#include "storage/path_text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kestrova {

namespace {

#ifdef _WIN32

// Win32 refuses paths of MAX_PATH characters and more (directories: 12 fewer) unless
// they carry the \\?\ prefix, or the manifest and a registry switch both allow them.
// The prefix turns off Win32's own clean-up, so the path is cleaned here first.
std::wstring win32_path(const fs::path& path) {
    std::wstring text = path.wstring();
    if (text.size() < MAX_PATH - 12 || !path.is_absolute() || text.starts_with(LR"(\\?\)"))
        return text;
    text = path.lexically_normal().make_preferred().wstring();
    if (text.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + text.substr(2);
    return LR"(\\?\)" + text;
}

#else

// close() reports late write errors on some file systems (NFS), so it is checked.
void close_or_throw(Descriptor& fd, const fs::path& path) {
    if (::close(fd.release()) != 0 && errno != EINTR) throw_last_error(path_to_utf8(path));
}

void fsync_or_throw(int fd, const fs::path& path) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) throw_last_error(path_to_utf8(path));
    }
}

fs::path parent_or_current(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Without this the new directory entry may still be lost in a power cut although the
// rename call has returned.
void sync_directory(const fs::path& directory) {
    Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw_last_error(path_to_utf8(directory));
    while (::fsync(fd.get()) != 0) {
        // Some file systems cannot sync a directory; there is nothing more to do there.
        if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) break;
        if (errno != EINTR) throw_last_error(path_to_utf8(directory));
    }
}

#endif

}  // namespace

std::error_code try_rename_with_retry(const fs::path& from, const fs::path& to,
                                      RenameMode mode) noexcept {
#ifdef _WIN32
    // WRITE_THROUGH: the call returns only once the rename is on the disk. No
    // MOVEFILE_COPY_ALLOWED: another volume is reported, not copied silently.
    DWORD flags = MOVEFILE_WRITE_THROUGH;
    if (mode == RenameMode::replace_file) flags |= MOVEFILE_REPLACE_EXISTING;
    // The bound a virus scanner's look at a new file fits in, as LLVM measured it.
    constexpr int kAttempts = 200;
    constexpr auto kPause = std::chrono::milliseconds(10);
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(win32_path(from).c_str(), win32_path(to).c_str(), flags)) return {};
        code = GetLastError();
        if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) ||
            attempt == kAttempts)
            break;
        std::this_thread::sleep_for(kPause);
    }
    return std::error_code(static_cast<int>(code), std::system_category());
#else
    if (mode == RenameMode::replace_file) {
        if (std::rename(from.c_str(), to.c_str()) == 0) return {};
        return std::error_code(errno, std::generic_category());
    }
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());
#endif
    // File systems without RENAME_NOREPLACE: check first, then rename.
    std::error_code error;
    if (fs::exists(fs::symlink_status(to, error)))
        return std::make_error_code(std::errc::file_exists);
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return std::error_code(errno, std::generic_category());
#endif
}

void rename_with_retry(const fs::path& from, const fs::path& to, RenameMode mode) {
    if (const std::error_code error = try_rename_with_retry(from, to, mode))
        throw_system_error(error, path_to_utf8(to));
}

void durable_replace(const fs::path& finished, const fs::path& target) {
#ifdef _WIN32
    {
        Handle file(CreateFileW(win32_path(finished).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) throw_last_error(path_to_utf8(finished));
        if (!FlushFileBuffers(file.get())) throw_last_error(path_to_utf8(finished));
    }
    rename_with_retry(finished, target);
#else
    {
        Descriptor fd(::open(finished.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) throw_last_error(path_to_utf8(finished));
        fsync_or_throw(fd.get(), finished);
        close_or_throw(fd, finished);
    }
    rename_with_retry(finished, target);
    sync_directory(parent_or_current(target));
#endif
}

void write_file_atomically(const fs::path& temporary, const fs::path& target,
                           std::string_view bytes, bool private_to_user) {
    try {
#ifdef _WIN32
        (void)private_to_user;  // the user's profile folder is already private
        Handle file(CreateFileW(win32_path(temporary).c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) throw_last_error(path_to_utf8(temporary));
        std::size_t written = 0;
        while (written < bytes.size()) {
            DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
            DWORD done = 0;
            if (!WriteFile(file.get(), bytes.data() + written, chunk, &done, nullptr))
                throw_last_error(path_to_utf8(temporary));
            written += done;
        }
        if (!FlushFileBuffers(file.get())) throw_last_error(path_to_utf8(temporary));
        file.close();
        rename_with_retry(temporary, target);
#else
        mode_t mode = private_to_user ? 0600 : 0666;
        Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (fd.get() < 0) throw_last_error(path_to_utf8(temporary));
        // A leftover temporary file keeps its old mode through O_CREAT.
        if (private_to_user && ::fchmod(fd.get(), 0600) != 0)
            throw_last_error(path_to_utf8(temporary));
        std::size_t written = 0;
        while (written < bytes.size()) {
            ssize_t done = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
            if (done < 0) {
                if (errno == EINTR) continue;
                throw_last_error(path_to_utf8(temporary));
            }
            written += static_cast<std::size_t>(done);
        }
        fsync_or_throw(fd.get(), temporary);
        close_or_throw(fd, temporary);
        rename_with_retry(temporary, target);
        sync_directory(parent_or_current(target));
#endif
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void rename_directory(const fs::path& from, const fs::path& to) {
    // Like the Windows call, never replace an existing (empty) directory.
    rename_with_retry(from, to, RenameMode::no_replace);
#ifndef _WIN32
    sync_directory(parent_or_current(to));
    fs::path from_parent = parent_or_current(from);
    std::error_code error;
    if (!fs::equivalent(from_parent, parent_or_current(to), error)) sync_directory(from_parent);
#endif
}

}  // namespace kestrova
