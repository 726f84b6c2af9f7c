#pragma once

// What both halves of open_documents share: the system's view of files held open.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova {

struct HeldFile {
    std::filesystem::path path;  // absolute, as the system names it
    std::string program;
};

struct SystemView {
    std::vector<HeldFile> held;
    // Empty when the view is whole; else why it stopped short (for the log).
    std::string stopped;
};

// The files under `folder` (absolute, links resolved) that other processes of this user
// hold open; `files` are the folder's documents in the same form (the Windows half asks
// about each of them). Stops with what it has once `deadline` has passed. Throws Error
// when the system cannot be asked at all.
SystemView held_files(const std::filesystem::path& folder,
                      const std::vector<std::filesystem::path>& files,
                      std::chrono::steady_clock::time_point deadline);

}  // namespace kestrova
