// Files held open, Linux half: the descriptors of this user's processes in /proc. A process
// of another user, or one that does not let us look (its /proc entry unreadable), is
// passed over; so is one that ends while we look.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/open_documents_platform.hpp"
#include "system/error.hpp"
#include "system/handle.hpp"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// A directory stream over a descriptor, closed with it.
class DirectoryStream {
public:
    explicit DirectoryStream(int fd) : stream_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
        if (fd >= 0 && !stream_) ::close(fd);
    }
    ~DirectoryStream() {
        if (stream_) ::closedir(stream_);
    }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    explicit operator bool() const { return stream_ != nullptr; }
    int fd() const { return ::dirfd(stream_); }
    const dirent* next() { return ::readdir(stream_); }

private:
    DIR* stream_;
};

bool is_number(const char* name) {
    if (*name == '\0') return false;
    for (; *name; ++name)
        if (*name < '0' || *name > '9') return false;
    return true;
}

// A small file of /proc, read whole ("" when it cannot be read).
std::string read_small(int directory, const char* name) {
    Descriptor file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    char buffer[512];
    const ssize_t length = ::read(file.get(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// The parent's id from /proc/PID/stat, whose second field (the name, in parentheses)
// may itself hold blanks and parentheses: the fields after it follow the last ')'.
long parent_of(int process_directory) {
    const std::string stat = read_small(process_directory, "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return -1;
    // ") S PPID ..."
    return std::strtol(stat.c_str() + close + 4, nullptr, 10);
}

std::string link_target(int directory, const char* name) {
    char buffer[4096];
    const ssize_t length = ::readlinkat(directory, name, buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The name the system gives the process: its comm, which the kernel cuts at 15 bytes; a
// longer executable's name that starts with it is the whole one.
std::string program_name(int process_directory) {
    std::string comm = read_small(process_directory, "comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    constexpr std::size_t COMM_LIMIT = 15;
    if (comm.size() >= COMM_LIMIT || comm.empty()) {
        const std::string executable = link_target(process_directory, "exe");
        const std::string name = executable.substr(executable.rfind('/') + 1);
        if (!name.empty() && name.compare(0, comm.size(), comm) == 0) return name;
    }
    return comm;
}

}  // namespace

SystemView held_files(const fs::path& folder, const std::vector<fs::path>&,
                      std::chrono::steady_clock::time_point deadline) {
    SystemView view;
    DirectoryStream proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) throw_last_error("/proc");

    std::string prefix = folder.native();
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    const uid_t user = ::geteuid();
    const long self = static_cast<long>(::getpid());
    std::size_t looked_at = 0;

    while (const dirent* entry = proc.next()) {
        if (!is_number(entry->d_name)) continue;
        if (std::chrono::steady_clock::now() > deadline) {
            view.stopped = "/proc nach " + std::to_string(looked_at) + " Prozessen abgebrochen";
            break;
        }
        const long process = std::strtol(entry->d_name, nullptr, 10);
        if (process == self) continue;
        Descriptor directory(::openat(proc.fd(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory) continue;
        struct stat owner {};
        if (::fstat(directory.get(), &owner) != 0 || owner.st_uid != user) continue;
        DirectoryStream descriptors(
            ::openat(directory.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!descriptors) continue;
        ++looked_at;

        std::vector<std::string> inside;
        while (const dirent* fd = descriptors.next()) {
            if (fd->d_name[0] == '.') continue;
            std::string target = link_target(descriptors.fd(), fd->d_name);
            if (target.size() > prefix.size() && target.compare(0, prefix.size(), prefix) == 0)
                inside.push_back(std::move(target));
        }
        if (inside.empty()) continue;
        // What we started ourselves (the archiver, the file manager's opener) is ours;
        // a program the user opened from such a file manager is a grandchild and counts.
        if (parent_of(directory.get()) == self) continue;
        const std::string program = program_name(directory.get());
        for (std::string& target : inside) view.held.push_back({fs::path(std::move(target)), program});
    }
    return view;
}

}  // namespace kestrova
