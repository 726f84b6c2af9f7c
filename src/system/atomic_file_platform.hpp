#pragma once

// The platform half of atomic_file (atomic_file_posix.cpp, atomic_file_windows.cpp).

#include <filesystem>

namespace kestrova::atomic_file_platform {

// Makes a rename that has returned survive a power cut: POSIX syncs the directories of
// the old and the new name; on Windows the rename was written through already.
void make_rename_durable(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrova::atomic_file_platform
