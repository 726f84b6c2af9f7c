#pragma once

// The archiver's reading runs (an extraction, a lock's test) split over several
// processes by solid block: every block is decoded once, by one process, and the
// processes run at once, about one a core.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/archive_listing.hpp"

namespace kestrova {

// What one archiver process is given: the names of whole blocks (as the archive lists
// them), and how many bytes they hold unpacked. No names: the whole archive.
struct ArchivePart {
    std::vector<std::string> names;
    std::uintmax_t bytes = 0;
};

// Shares the archive's blocks out in their order to at most `processes` parts of about
// equal bytes (a part gets at least 16 MiB), each block whole in one part; the first
// part also gets the empty files and empty folders. A name selects a folder with
// everything under it, so folders that hold entries are named by none: their files
// make them. One part for the whole archive when there is only one part to make, or
// when a name could not stand in a list file (a line break or another control
// character, or bytes that are no UTF-8), or when two names share a key.
std::vector<ArchivePart> split_by_block(const HeldEntries& entries, unsigned processes);

// A piece of work that runs beside the archiver's processes, on a thread of its own: it
// reports its share of `bytes` in percent to the function it is given, which throws to
// stop it when another run failed.
struct BesideWork {
    std::function<void(const std::function<void(int percent)>& on_percent)> run;
    std::uintmax_t bytes = 0;
};

// Runs `command` ("x" or "t") on `archive`, once for each part and all at once, in
// `cwd` when given, with the password on each one's input and "-mmt" shared out so that
// the processes together use the usable cores. Each part's names go into a list file in
// the data folder, readable by the user alone and removed when its run ends (what a
// killed run left there goes at the next). The percentage of all bytes done, the
// beside work's included, goes to `on_percent` on the calling thread. The first failure
// ends every other process and the beside work, and is thrown once they have ended;
// an exception from `on_percent` does the same.
void run_split(const std::string& command, const std::filesystem::path& archive,
               const std::optional<std::filesystem::path>& cwd, const std::string& password,
               const std::vector<ArchivePart>& parts, const std::function<void(int percent)>& on_percent,
               const BesideWork& beside = {});

}  // namespace kestrova
