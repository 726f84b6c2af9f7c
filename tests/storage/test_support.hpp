#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kestrova::test {

// A fresh folder under the system's temp dir, removed (as far as possible) at the end.
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const {
        return path_ / relative;
    }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view bytes);

// A folder's whole content as one comparable value: relative path (UTF-8, '/'
// separated) to the file's bytes; directories map to "<dir>".
std::map<std::string, std::string> folder_tree(const std::filesystem::path& root);

// The program's data folder points into a fresh temp dir for each test; the file
// manager is never really started (opened folders are recorded instead).
class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path appdata() const { return temp_ / "appdata"; }

    TempDir temp_;
    std::vector<std::filesystem::path> opened_folders_;
};

}  // namespace kestrova::test
