/*
 * Takes an exclusive flock without waiting and ties it to the lifetime of a FileLock. The lock
 * belongs to the open file, so closing the descriptor in Held gives it up.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "error.hpp"
#include "file_lock.hpp"
#include "handle.hpp"
#include "path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova {

struct FileLock::Held {
    Descriptor descriptor;
};

FileLock::FileLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}

FileLock::~FileLock() = default;

std::unique_ptr<FileLock> FileLock::try_lock(const fs::path& file) {
    // Close-on-exec: a child that outlives us (xdg-open) must not keep the lock.
    Descriptor descriptor;
    do {
        descriptor.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    } while (!descriptor.valid() && errno == EINTR);
    if (!descriptor.valid()) throw_last_error(path_to_utf8(file));
    int result;
    do {
        result = ::flock(descriptor.get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Held elsewhere is an expected outcome and gives null; other failures throw. A second
        // open in this same process conflicts too, since flock treats each open separately.
        if (errno == EWOULDBLOCK) return nullptr;
        throw_last_error(path_to_utf8(file));
    }
    return std::unique_ptr<FileLock>(
        new FileLock(std::make_unique<Held>(Held{std::move(descriptor)})));
}

}  // namespace kestrova
