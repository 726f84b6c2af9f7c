#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file_system.hpp"
#include "handle.hpp"

namespace fs = std::filesystem;

namespace kestrova::file_system {

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_link(const fs::path& path) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

std::error_code entry_status(const fs::path& path, bool follow, EntryStatus& status) {
    std::error_code error;
    status = {};
    status.type = (follow ? fs::status(path, error) : fs::symlink_status(path, error)).type();
    if (error) return error;
    if (status.type == fs::file_type::regular) {
        status.size = fs::file_size(path, error);
        if (error) return error;
    }
    if (status.type == fs::file_type::regular || status.type == fs::file_type::directory)
        status.modified = fs::last_write_time(path, error);
    return error;
}

std::error_code list_names(const fs::path& directory, std::vector<fs::path>& names) {
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename());
    return error;
}

std::error_code create_directory(const fs::path& path) {
    std::error_code error;
    if (!fs::create_directory(path, error) && !error)
        error = std::make_error_code(std::errc::file_exists);
    return error;
}

std::error_code create_private_directory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    return last_error();
}

std::error_code create_new_file(const fs::path& path) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return last_error();
    return {};
}

std::error_code create_directories(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path, error);
    return error;
}

std::error_code remove_entry(const fs::path& path) {
    if (std::remove(path.c_str()) == 0) return {};
    return last_error();
}

void allow_removal_inside(const fs::path& directory) {
    // A directory without write access keeps its entries even from their owner.
    struct stat info {};
    if (::lstat(directory.c_str(), &info) == 0 && (info.st_mode & S_IRWXU) != S_IRWXU)
        ::chmod(directory.c_str(), (info.st_mode & 07777) | S_IRWXU);
}

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// Removes `name` in the directory `parent` (AT_FDCWD: `name` is a path); `path` is its
// full path, for the report only. Each level is reached from the open directory above
// it, so no call ever sees a path longer than one name.
std::optional<RemoveFailure> remove_at(int parent, const char* name, const fs::path& path,
                                       bool keep_going) {
    std::optional<RemoveFailure> first;
    auto note = [&](const fs::path& where, std::error_code error) {
        if (!first) first = RemoveFailure{where, error};
    };
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        note(path, last_error());
        return first;
    }
    const bool directory = S_ISDIR(info.st_mode);
    if (directory) {
        // A directory without write access keeps its entries even from their owner.
        // A failure shows when the entries inside resist; it is reported there.
        if ((info.st_mode & S_IRWXU) != S_IRWXU)
            (void)!::fchmodat(parent, name, (info.st_mode & 07777) | S_IRWXU, 0);
        const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::unique_ptr<DIR, DirectoryCloser> listing(fd < 0 ? nullptr : ::fdopendir(fd));
        if (!listing) {
            const std::error_code error = last_error();
            if (fd >= 0) ::close(fd);
            note(path, error);
            if (!keep_going) return first;
        } else {
            std::vector<std::string> children;
            for (;;) {
                errno = 0;
                const dirent* entry = ::readdir(listing.get());
                if (entry == nullptr) {
                    if (errno != 0) {
                        note(path, last_error());
                        if (!keep_going) return first;
                    }
                    break;
                }
                const std::string child = entry->d_name;
                if (child != "." && child != "..") children.push_back(child);
            }
            std::sort(children.begin(), children.end());
            for (const auto& child : children) {
                if (auto failure =
                        remove_at(::dirfd(listing.get()), child.c_str(), path / child, keep_going)) {
                    note(failure->path, failure->error);
                    if (!keep_going) return first;
                }
            }
        }
    }
    if (::unlinkat(parent, name, directory ? AT_REMOVEDIR : 0) != 0) note(path, last_error());
    return first;
}

}  // namespace

std::optional<RemoveFailure> remove_tree(const fs::path& path, bool keep_going) {
    return remove_at(AT_FDCWD, path.c_str(), path, keep_going);
}

std::error_code copy_file_contents(const fs::path& from, const fs::path& to) {
    // The standard library's copy turns a full disk into EIO; this loop keeps the errno.
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.get() < 0) return last_error();
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return last_error();
    // One buffer per thread: a tree of many small files would otherwise pay for a fresh
    // megabyte each.
    static thread_local std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) break;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.get(), buffer.data() + done,
                                        static_cast<std::size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            done += put;
        }
    }
    // Late write errors (a full disk on some file systems) surface at close.
    if (::close(out.release()) != 0 && errno != EINTR) return last_error();
    return {};
}

std::error_code copy_metadata(const fs::path& from, const fs::path& to, bool follow) {
    struct stat info {};
    if ((follow ? ::stat(from.c_str(), &info) : ::lstat(from.c_str(), &info)) != 0)
        return last_error();
    if (!S_ISLNK(info.st_mode)) {
        // Ownership only where the system allows it (as owner nothing changes); before the
        // mode, since a change of owner clears set-id bits.
        if (::lchown(to.c_str(), info.st_uid, info.st_gid) != 0) {
            // ignored: a user may not give files away
        }
        if (::chmod(to.c_str(), info.st_mode & 07777) != 0) return last_error();
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return {};
}

std::error_code set_modified_time(const fs::path& path, fs::file_time_type time) {
    const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(time).time_since_epoch());
    const std::chrono::seconds whole = std::chrono::floor<std::chrono::seconds>(since_1970);
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(whole.count()), static_cast<long>((since_1970 - whole).count())}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    return {};
}

std::error_code copy_link(const fs::path& from, const fs::path& to) {
    std::error_code error;
    const fs::path target = fs::read_symlink(from, error);
    if (error) return error;
    fs::create_symlink(target, to, error);
    return error;
}

std::error_code rename_entry(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return last_error();
}

bool is_other_volume(const std::error_code& error) { return error.value() == EXDEV; }

PathLimits path_limits(const fs::path& directory) {
    PathLimits limits;
    const long name_max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    if (name_max > 0) limits.name = static_cast<std::size_t>(name_max);
    const long path_max = ::pathconf(directory.c_str(), _PC_PATH_MAX);
    if (path_max > 0) limits.path = static_cast<std::size_t>(path_max) - 1;  // it counts the NUL
    return limits;
}

std::error_code flush_to_disk(const fs::path& folder) {
#ifdef __linux__
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    if (::syncfs(fd.get()) != 0) return last_error();
#else
    (void)folder;
    ::sync();
#endif
    return {};
}

}  // namespace kestrova::file_system
