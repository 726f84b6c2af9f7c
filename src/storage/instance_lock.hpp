#pragma once

#include <filesystem>
#include <memory>

namespace kestrova {

// An exclusive OS lock on a file (flock / LockFileEx). The system drops it when the
// process ends in any way, so the file a crashed run leaves behind never blocks.
class InstanceLock {
public:
    // Nothing when the lock is held elsewhere, by another process or another InstanceLock.
    static std::unique_ptr<InstanceLock> try_lock(const std::filesystem::path& file);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    struct Held;
    explicit InstanceLock(std::unique_ptr<Held> held);
    std::unique_ptr<Held> held_;
};

// Takes "kestrova.lock" in APPDATA for the rest of the process's life. False when another
// copy of the program already runs for this user; the caller then shows
// "Kestrova läuft bereits." and ends before touching anything.
bool acquire_single_instance();

}  // namespace kestrova
