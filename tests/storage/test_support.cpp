/*
 * Gives storage tests throwaway folders, byte-exact file access and a fixture that redirects
 * global hooks. The fixture's temp folder is a member, so it exists before SetUp points the hooks
 * at it and is removed only after TearDown has reset them. Tree snapshots read contents through
 * the same binary reader, so two folders compare byte for byte.
 */
#include "test_support.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include "storage/app_folders.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {

TempDir::TempDir(const fs::path& base) {
    std::random_device device;
    for (;;) {
        fs::path candidate = base / ("kestrova-test-" + std::to_string(device()));
        std::error_code error;
        // False without an error means the folder already exists, so the loop draws another
        // number.
        if (fs::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
        if (error) throw Error("cannot create temp dir: " + error.message());
    }
}

TempDir::~TempDir() {
    std::error_code error;
    // Tests may leave read-only folders behind; open them up before removing.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Runs before the increment descends into the folder. Links are skipped because
        // permissions() would follow them and change their target.
        if (it->is_directory(error) && !it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(path_, error);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("cannot read " + file.string());
    std::ostringstream out;
    // An empty file sets failbit on out, yet str() still returns "".
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    // Binary mode keeps "\r\n" from becoming "\r\r\n" on Windows.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Error("cannot write " + file.string());
}

std::map<std::string, std::string> folder_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = path_to_utf8(entry.path().lexically_relative(root));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        tree[relative] = entry.is_directory() ? "<dir>" : read_file(entry.path());
    }
    return tree;
}

void DataFolderTest::SetUp() {
    seams::set_appdata(appdata());
    // The lambda holds this, so TearDown must clear it before the fixture is destroyed.
    seams::set_folder_opener([this](const fs::path& folder) { opened_folders_.push_back(folder); });
}

void DataFolderTest::TearDown() {
    seams::set_appdata(std::nullopt);
    seams::set_folder_opener(nullptr);
}

}  // namespace kestrova::test
