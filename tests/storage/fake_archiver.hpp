#pragma once

// The fake archiver (programs/fake_7z.cpp), copied into a test's own folder so that
// each test has its own script and records.

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "storage/app_folders.hpp"
#include "test_support.hpp"

namespace kestrova::test {

#ifdef _WIN32
inline constexpr const char* kExeSuffix = ".exe";
inline constexpr const char* kArchiverFile = "7zr.exe";
#else
inline constexpr const char* kExeSuffix = "";
inline constexpr const char* kArchiverFile = "7zz";
#endif

// A program built beside the tests, by its name without suffix.
inline std::filesystem::path test_program(const std::string& name) {
    return executable_directory() / (name + kExeSuffix);
}

class FakeArchiver {
public:
    // Installs the fake as root/tools/<archiver file>, where the engine looks for it
    // when the resource base is `root`.
    explicit FakeArchiver(const std::filesystem::path& root) : tools_(root / "tools") {
        std::filesystem::create_directories(tools_);
        path_ = tools_ / kArchiverFile;
        std::filesystem::copy_file(test_program("fake_7z"), path_);
    }
    const std::filesystem::path& path() const { return path_; }
    void script(std::string_view lines) const { write_file(tools_ / "fake_7z.script", lines); }
    // What the run of `command` recorded: "args", "cwd", "stdin" or "session".
    std::string recorded(const std::string& command, const std::string& kind) const {
        return read_file(tools_ / ("fake_7z." + command + "." + kind));
    }
    std::vector<std::string> recorded_args(const std::string& command) const {
        std::vector<std::string> lines;
        std::istringstream in(recorded(command, "args"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    std::filesystem::path tools_;
    std::filesystem::path path_;
};

}  // namespace kestrova::test
