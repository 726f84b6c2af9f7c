#include "storage/atomic_file.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "storage/error.hpp"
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

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void close() {
        if (valid()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

void move_replacing(const fs::path& from, const fs::path& to) {
    // WRITE_THROUGH: the call returns only once the rename is on the disk.
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw_last_error(path_to_utf8(to));
}

#else

// Closes the descriptor on every path; errno survives for the caller's report.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // close() reports late write errors on some file systems (NFS), so it is checked.
    void close(const fs::path& path) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw_last_error(path_to_utf8(path));
    }

private:
    int fd_;
};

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

void rename_synced(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) throw_last_error(path_to_utf8(to));
    sync_directory(parent_or_current(to));
}

#endif

}  // namespace

void durable_replace(const fs::path& finished, const fs::path& target) {
#ifdef _WIN32
    {
        Handle file(CreateFileW(finished.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) throw_last_error(path_to_utf8(finished));
        if (!FlushFileBuffers(file.get())) throw_last_error(path_to_utf8(finished));
    }
    move_replacing(finished, target);
#else
    {
        Descriptor fd(::open(finished.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) throw_last_error(path_to_utf8(finished));
        fsync_or_throw(fd.get(), finished);
        fd.close(finished);
    }
    rename_synced(finished, target);
#endif
}

void write_file_atomically(const fs::path& temporary, const fs::path& target,
                           std::string_view bytes, bool private_to_user) {
    try {
#ifdef _WIN32
        (void)private_to_user;  // the user's profile folder is already private
        Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) throw_last_error(path_to_utf8(temporary));
        std::size_t written = 0;
        while (written < bytes.size()) {
            DWORD chunk = static_cast<DWORD>(
                std::min<std::size_t>(bytes.size() - written, 1u << 30));
            DWORD done = 0;
            if (!WriteFile(file.get(), bytes.data() + written, chunk, &done, nullptr))
                throw_last_error(path_to_utf8(temporary));
            written += done;
        }
        if (!FlushFileBuffers(file.get())) throw_last_error(path_to_utf8(temporary));
        file.close();
        move_replacing(temporary, target);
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
        fd.close(temporary);
        rename_synced(temporary, target);
#endif
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void rename_directory(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    // No MOVEFILE_COPY_ALLOWED: a move across volumes fails instead of copying.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        throw_last_error(path_to_utf8(to));
#else
    // Like the Windows call, never replace an existing (empty) directory.
    bool renamed = false;
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        renamed = true;
    else if (errno != EINVAL && errno != ENOSYS)
        throw_last_error(path_to_utf8(to));
#endif
    if (!renamed) {
        // File systems without RENAME_NOREPLACE: check first, then rename.
        std::error_code error;
        if (fs::exists(fs::symlink_status(to, error))) throw_system_error(EEXIST, path_to_utf8(to));
        if (std::rename(from.c_str(), to.c_str()) != 0) throw_last_error(path_to_utf8(to));
    }
    sync_directory(parent_or_current(to));
    fs::path from_parent = parent_or_current(from);
    std::error_code error;
    if (!fs::equivalent(from_parent, parent_or_current(to), error))
        sync_directory(from_parent);
#endif
}

}  // namespace kestrova
