#pragma once

// What the archive engine's tests share: the fixtures (the real archiver, or the fake one
// where the engine looks for it), documents to lock, and the archiver used by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_archiver.hpp"
#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "test_support.hpp"

// The POSIX calls the tests make: signals, file modes, process ids and path limits.
#ifndef _WIN32
#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace kestrova::archive_test {

namespace fs = std::filesystem;

inline const char* const kPasswords[] = {"Pässwört€ 12", "  Pass wort  "};

inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(path_to_utf8(entry.path().filename()));
    return names;
}

inline void make_documents(const fs::path& root) {
    test::write_file(root / "Brief.txt", "Sehr geehrte Damen und Herren,\r\n");
    test::write_file(root / "Unterordner" / "Grüße €.txt", std::string("null\0byte\n", 10));
    std::string noise(200000, '\0');
    std::mt19937 random(7);
    for (char& c : noise) c = static_cast<char>(random());
    test::write_file(root / "a" / "b" / "c" / "tief.bin", noise);
    fs::create_directories(root / "leer");
}

// `size` bytes that do not compress, the same for the same seed.
inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// The same, made a 32-bit word at a time: quicker for many megabytes.
inline std::string random_words(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        const auto word = random();
        std::memcpy(&bytes[i], &word, 4);
    }
    return bytes;
}

inline std::string password_switch(const std::string& password) { return "-p" + password; }

// The archiver itself, with the password on its command line: what a user of the
// archiver would do by hand.
inline int run_archiver_by_hand(const std::vector<std::string>& arguments,
                                const std::optional<fs::path>& cwd = std::nullopt) {
    return run_process(seven_zip_path(), arguments, cwd, "").exit_code;
}

class ArchiveTest : public test::DataFolderTest {
protected:
    // The log's messages, without their time stamps.
    std::vector<std::string> logged() const {
        std::vector<std::string> messages;
        if (!fs::exists(LOG_FILE())) return messages;
        std::istringstream in(test::read_file(LOG_FILE()));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            messages.push_back(line.substr(line.find(" | ") + 3));
        }
        return messages;
    }
};

// The fake archiver stands where the engine looks for the archiver.
class FakeArchiveTest : public ArchiveTest {
protected:
    void SetUp() override {
        ArchiveTest::SetUp();
        seams::set_resource_base(temp_ / "app");
    }
    void TearDown() override {
        seams::set_resource_base(std::nullopt);
        ArchiveTest::TearDown();
    }
    test::FakeArchiver fake_{temp_ / "app"};
};

// How many log lines hold `text`.
inline std::size_t logged_with(const std::vector<std::string>& messages, const std::string& text) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.find(text) != std::string::npos;
    }));
}

#ifndef _WIN32
inline pid_t parent_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}
#endif

}  // namespace kestrova::archive_test
