#pragma once

#include <filesystem>
#include <memory>

namespace kestrova {

// An exclusive OS lock on a file (flock / LockFileEx). The system drops it when the
// process ends in any way, so the file a crashed run leaves behind never blocks.
class FileLock {
public:
    // Nothing when the lock is held elsewhere, by another process or another FileLock.
    static std::unique_ptr<FileLock> try_lock(const std::filesystem::path& file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    struct Held;
    explicit FileLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

}  // namespace kestrova
