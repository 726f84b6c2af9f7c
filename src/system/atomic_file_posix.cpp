/*
 * Swaps a file in under its final name so that a power cut should leave either the old content or
 * the complete new one. The order carries this: the data is synced first, then the name is
 * changed, then the directory holding the new name is synced. write_file_atomically creates the
 * temporary file itself, while durable_replace starts from one that is already written.
 * try_rename_with_retry hands failures back as an error code; the other steps throw.
 */
#include "atomic_file.hpp"

#include <string>
#include <system_error>

#include "atomic_file_platform.hpp"
#include "error.hpp"
#include "handle.hpp"
#include "path_text.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// close() reports late write errors on some file systems (NFS), so it is checked.
void close_or_throw(Descriptor& fd, const fs::path& path) {
    // release() gives up ownership before the close, so the destructor cannot close the same
    // number again. EINTR is not retried: on Linux the descriptor is already gone by then, and its
    // number may belong to another thread's file.
    if (::close(fd.release()) != 0 && errno != EINTR) throw_last_error(path_to_utf8(path));
}

void fsync_or_throw(int fd, const fs::path& path) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) throw_last_error(path_to_utf8(path));
    }
}

// A bare name such as "a.txt" has an empty parent, which open() would reject; its directory is
// ".".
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

}  // namespace

std::error_code try_rename_with_retry(const fs::path& from, const fs::path& to,
                                      RenameMode mode) noexcept {
    if (mode == RenameMode::replace_file) {
        if (std::rename(from.c_str(), to.c_str()) == 0) return {};
        return std::error_code(errno, std::generic_category());
    }
#ifdef RENAME_NOREPLACE
    // The kernel checks and renames in one step here, so an existing target yields EEXIST and is
    // never replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL (the file system lacks the flag) and ENOSYS (the kernel lacks the call) fall through
    // to the plain rename below; other errors are final.
    if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());
#endif
    // File systems without RENAME_NOREPLACE: check first, then rename.
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link at the target also counts as
    // existing.
    if (fs::exists(fs::symlink_status(to, error)))
        return std::make_error_code(std::errc::file_exists);
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

void durable_replace(const fs::path& finished, const fs::path& target) {
    {
        // Read access is enough: fsync writes out the file's data whichever descriptor wrote it.
        Descriptor fd(::open(finished.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) throw_last_error(path_to_utf8(finished));
        fsync_or_throw(fd.get(), finished);
        close_or_throw(fd, finished);
    }
    rename_with_retry(finished, target);
    sync_directory(parent_or_current(target));
}

void write_file_atomically(const fs::path& temporary, const fs::path& target,
                           std::string_view bytes, bool private_to_user) {
    try {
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
            // write() may take less than asked: if 6 of 10 bytes go through, the next round sends
            // the remaining 4 from offset 6. Empty input skips the loop and gives an empty file.
            written += static_cast<std::size_t>(done);
        }
        fsync_or_throw(fd.get(), temporary);
        close_or_throw(fd, temporary);
        rename_with_retry(temporary, target);
        sync_directory(parent_or_current(target));
    } catch (...) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from hiding the original exception. If
        // only the directory sync failed, the temporary name is already gone and the target holds
        // the new content.
        fs::remove(temporary, ignored);
        throw;
    }
}

void atomic_file_platform::make_rename_durable(const fs::path& from, const fs::path& to) {
    sync_directory(parent_or_current(to));
    fs::path from_parent = parent_or_current(from);
    std::error_code error;
    // A rename within one directory needs one sync. If the comparison itself fails it yields
    // false, and the old parent is synced as well.
    if (!fs::equivalent(from_parent, parent_or_current(to), error)) sync_directory(from_parent);
}

}  // namespace kestrova
