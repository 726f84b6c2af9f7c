#pragma once
// What the kill tests share: document trees to lock and compare, and the child process
// that a test kills at a random moment. The process part is POSIX only, as those tests
// are; the listing of a folder serves other tests as well.

#include <filesystem>
#include <set>
#include <string>

namespace kestrova::test {

// The names in `folder`; empty when it is gone.
std::set<std::string> entries(const std::filesystem::path& folder);

}  // namespace kestrova::test

#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "test_support.hpp"

namespace kestrova::test {

inline constexpr const char* kKillPassword = "Kill-Test ä€";

// What a series times its runs with and spreads its kills over.
using Clock = std::chrono::steady_clock;

// Relative path to content; directories end in '/'.
using Tree = std::map<std::string, std::string>;

// `folders` folders of `files_per_folder` documents of 40 lines each, an empty folder and
// a name with non-ASCII characters; every file's text names `version`.
Tree document_tree(int version, int folders, int files_per_folder);

void write_tree(const std::filesystem::path& root, const Tree& tree);
Tree read_tree(const std::filesystem::path& root);

// What the archive holds, read with the real archiver; nullopt when it does not open.
std::optional<Tree> archive_content(const std::filesystem::path& archive,
                                    const std::filesystem::path& scratch,
                                    const std::string& password = kKillPassword);

// True while anything is at `path`, a dangling link included.
bool exists_now(const std::filesystem::path& path);

// Nothing beside the archive: a killed run's temporary archive goes with the next lock.
void clear_beside_archive(const std::filesystem::path& archive);

// A temp folder on a file system other than that of `here`, or nothing.
std::unique_ptr<TempDir> on_other_volume(const std::filesystem::path& here);

// The archiver runs in a session of its own and outlives a killed parent; as subreaper
// the test inherits it and ends it too, as a crash of the whole program would.
void kill_orphans();

// The lock_child program under test, its standard output on a pipe.
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Blocks until the child has written `line` (true) or closed its output (false).
    bool wait_for_line(const std::string& line);

    void kill();

    // Reaps the child; true when the signal ended it, false when it ran to its end
    // (then its exit code must be 0).
    bool wait();

    // False once the child has ended (it is reaped then; wait() still tells how).
    bool running();

private:
    pid_t pid_ = 0;
    int output_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string seen_;
};

// A series of runs of a child killed at random moments: this process is the subreaper of
// what the child starts, and each test draws its moments from a seed it records.
class KillSeries : public DataFolderTest {
protected:
    void SetUp() override;

    unsigned seed_ = 0;
    std::mt19937 random_;
};

}  // namespace kestrova::test

#endif  // _WIN32
