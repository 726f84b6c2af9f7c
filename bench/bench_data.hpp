#pragma once

// The folders the archive benchmark packs, and the record that proves an extracted
// folder equal to its source.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace kestrova::bench {

// About `megabytes` MiB of documents, about 9,700 files a GiB, in a tree of up to three
// levels: text files (compressible), JPEG-like pictures (a small header, then noise),
// zip containers of texts and pictures, office files (zip with deflated XML inside).
// The same for the same size on every run and machine.
void generate_documents(const std::filesystem::path& folder, std::size_t megabytes);

// `files` small text files (100 bytes to 8 KiB) in 100 folders.
void generate_small_files(const std::filesystem::path& folder, std::size_t files);

struct HeldFile {
    bool directory = false;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;  // zlib's CRC-32 of the whole file
};

// Relative path (UTF-8, "/" between components) to what is there.
using Manifest = std::map<std::string, HeldFile>;

Manifest manifest_of(const std::filesystem::path& folder);
HeldFile file_record(const std::filesystem::path& file);

// Throws Error naming the first paths at which `found` differs from `expected`.
void require_equal(const Manifest& expected, const Manifest& found, const std::string& what);

}  // namespace kestrova::bench
