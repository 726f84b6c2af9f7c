#pragma once

// Documents in the working folder that another program still holds open, or has marked as
// open, when a lock is about to start. A save through such a program after the lock lands
// in the plain backup, not in the archive, and is lost with that backup's pruning.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrova {

struct OpenDocument {
    std::filesystem::path relative;  // inside the folder
    std::string program;             // as the system names it; several joined by ", "
};

// How long the system's view may take before the check stops with what it has: the lock
// it guards must not wait on a slow scan.
inline constexpr std::chrono::milliseconds OPEN_DOCUMENTS_TIME_LIMIT{400};

// The documents (regular files) in `folder` that another program holds open or has marked
// as open, each once, sorted by path. Marked: an office owner file beside the document
// (".~lock.NAME#" of LibreOffice, "~$NAME" of Microsoft Office, which is no document
// itself). Held: the system's own view (Linux: the open files of this user's other
// processes; Windows: the Restart Manager). Our own process and the programs it started
// do not count. A system view that fails or passes `time_limit` is written to the log and
// the check goes on with what it found. Throws Error when the folder cannot be listed.
std::vector<OpenDocument> find_open_documents(
    const std::filesystem::path& folder,
    std::chrono::milliseconds time_limit = OPEN_DOCUMENTS_TIME_LIMIT);

}  // namespace kestrova
