#pragma once

// A folder's whole content in one comparable value, for the tests that pack, restore
// and unpack working folders.

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "storage/path_text.hpp"
#include "storage/test_support.hpp"

namespace kestrova::test {

// Relative path (UTF-8, '/' separated) to the file's bytes; directories map to "<dir>".
inline std::map<std::string, std::string> folder_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string relative = path_to_utf8(entry.path().lexically_relative(root));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        tree[relative] = entry.is_directory() ? "<dir>" : read_file(entry.path());
    }
    return tree;
}

}  // namespace kestrova::test
