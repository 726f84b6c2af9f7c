// Lock times and archive sizes: today's way (the whole folder packed with 7-Zip's default
// solid block, then tested) beside the engine's (an update from the old archive in 4 MB
// solid blocks, tested and compared with the folder), on two generated folders:
//   mixed: text, random (incompressible) data and office-like zip containers;
//   small: many small text files.
// For each: a full lock (no archive yet) and a lock after one changed file, wall and CPU
// time, and the archive sizes.
//
//   archive_bench [--megabytes M] [--small-files N] [--only mixed|small] [--new-only]
//                 [--dir FOLDER] [--keep]
//
// Defaults: a 1024 MB mixed folder and 20,000 small files. The data goes to a fresh
// folder under the system's temp dir unless --dir names one (a folder already generated
// there is used again). --new-only leaves today's way out, for big folders on a busy
// machine. CPU time is ours plus the archiver's, which other load on a
// shared machine disturbs far less than wall time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_options.hpp"
#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::size_t megabytes = 1024;
    std::size_t small_files = 20000;
    std::string only;
    bool new_only = false;
    fs::path dir;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options options;
    kestrova::bench::parse_flags(
        argc, argv,
        {{"--megabytes", [&](const std::string& v) { options.megabytes = std::stoul(v); }},
         {"--small-files", [&](const std::string& v) { options.small_files = std::stoul(v); }},
         {"--only", [&](const std::string& v) { options.only = v; }},
         {"--new-only", [&](const std::string&) { options.new_only = true; }, false},
         {"--dir", [&](const std::string& v) { options.dir = kestrova::path_from_utf8(v); }},
         {"--keep", [&](const std::string&) { options.keep = true; }, false}});
    return options;
}

const fs::path& archiver() {
    static const fs::path path = kestrova::seven_zip_path();
    return path;
}

void bare(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
          const std::string& input) {
    auto result = kestrova::run_process(archiver(), arguments, cwd, input, kestrova::ARCHIVER_CREATION_FLAGS);
    if (result.exit_code != 0)
        throw kestrova::Error("archiver failed: " + result.standard_output + result.standard_error);
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string text_of(std::size_t size, std::mt19937_64& random) {
    static const char* words[] = {"Vertrag ", "Rechnung ", "Kontoauszug ", "Steuer ", "2024 ",
                                  "Seite ", "Betrag: ", "EUR\n", "Anlage ", "Übersicht "};
    std::string bytes;
    bytes.reserve(size + 16);
    while (bytes.size() < size) {
        bytes += words[random() % 10];
        bytes += std::to_string(random() % 100000);
        bytes += ' ';
    }
    bytes.resize(size);
    return bytes;
}

std::string noise_of(std::size_t size, std::mt19937_64& random) {
    std::string bytes;
    bytes.reserve(size + 8);
    while (bytes.size() < size) {
        const std::uint64_t word = random();
        bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    bytes.resize(size);
    return bytes;
}

// About `megabytes`: 40 % text files, 30 % random data, 30 % office-like containers
// (zip files of XML text and a picture, deflated, as word processors write them).
void generate_mixed(const fs::path& folder, std::size_t megabytes, const fs::path& scratch) {
    std::mt19937_64 random(20240601);
    const std::uint64_t total = static_cast<std::uint64_t>(megabytes) << 20;
    std::uint64_t text = 0, noise = 0, containers = 0;
    std::size_t i = 0;
    std::uniform_int_distribution<std::size_t> text_size(4 << 10, 2 << 20), noise_size(64 << 10, 16 << 20);
    while (text + noise + containers < total) {
        const fs::path sub = folder / ("ordner_" + std::to_string(i % 12)) / ("teil_" + std::to_string(i % 5));
        if (text * 10 < total * 4) {
            const std::size_t size = text_size(random);
            write_bytes(sub / ("text_" + std::to_string(i) + ".txt"), text_of(size, random));
            text += size;
        }
        if (noise * 10 < total * 3) {
            const std::size_t size = noise_size(random);
            write_bytes(sub / ("daten_" + std::to_string(i) + ".bin"), noise_of(size, random));
            noise += size;
        }
        if (containers * 10 < total * 3) {
            fs::remove_all(scratch);
            write_bytes(scratch / "word" / "document.xml",
                        "<?xml version=\"1.0\"?><w:document>" + text_of(3 << 20, random) + "</w:document>");
            write_bytes(scratch / "word" / "styles.xml", "<w:styles>" + text_of(40 << 10, random) + "</w:styles>");
            write_bytes(scratch / "word" / "media" / "bild.png", noise_of(400 << 10, random));
            const fs::path container = sub / ("dokument_" + std::to_string(i) + ".docx");
            fs::create_directories(sub);
            bare({"a", "-tzip", "-mx=5", kestrova::path_text(fs::absolute(container)), ".", "-y"}, scratch, "");
            containers += fs::file_size(container);
        }
        ++i;
    }
    fs::remove_all(scratch);
}

void generate_small(const fs::path& folder, std::size_t files) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::size_t> size(100, 8 << 10);
    for (std::size_t i = 0; i < files; ++i)
        write_bytes(folder / ("ordner_" + std::to_string(i % 100)) / ("notiz_" + std::to_string(i) + ".txt"),
                    text_of(size(random), random));
}

// One small change: a line appended to the first text file in the middle of the tree.
void change_one_file(const fs::path& folder) {
    std::vector<fs::path> texts;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() == ".txt") texts.push_back(entry.path());
    std::sort(texts.begin(), texts.end());
    if (texts.empty()) throw kestrova::Error("no text file to change");
    std::ofstream(texts[texts.size() / 2], std::ios::binary | std::ios::app) << "Nachtrag\n";
}

struct Cost {
    double wall = 0;
    double cpu = 0;  // user + system, this process and its finished children; 0 if unknown
};

double cpu_seconds() {
#ifdef _WIN32
    return 0;
#else
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
#endif
}

Cost cost_of(const std::function<void()>& work) {
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    work();
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu_start};
}

void print(const char* what, const Cost& cost) {
    std::printf("  %-34s wall %8.2f s   cpu %8.2f s\n", what, cost.wall, cost.cpu);
    std::fflush(stdout);
}

void measure(const char* name, const fs::path& source, const fs::path& work, const std::string& password,
             bool new_only) {
    std::uint64_t bytes = 0;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file()) {
            bytes += entry.file_size();
            ++files;
        }
    std::printf("%s: %zu files, %.1f MiB\n", name, files, static_cast<double>(bytes) / (1 << 20));
    const fs::path old_archive = work / (std::string(name) + "-heute.7z");
    const fs::path new_archive = work / (std::string(name) + "-neu.7z");
    fs::remove(old_archive);
    fs::remove(new_archive);
    const std::string once = password + "\n";

    // Today's lock: the whole folder packed anew and tested, each time.
    auto today = [&] {
        fs::remove(old_archive);
        bare({"a", "-t7z", kestrova::path_text(old_archive), ".", "-p", "-sccUTF-8", "-mhe=on", "-mx=7", "-y"},
             source, once);
        bare({"t", kestrova::path_text(old_archive), "-sccUTF-8", "-y"}, std::nullopt, once);
    };
    auto engine = [&] { kestrova::create_archive(source, new_archive, password); };

    if (!new_only) print("today, full lock (a + t)", cost_of(today));
    print("new, full lock (a + t + compare)", cost_of(engine));
    const auto new_size = fs::file_size(new_archive);
    change_one_file(source);
    if (!new_only) print("today, after one change", cost_of(today));
    print("new, after one change (u + t + cmp)", cost_of(engine));
    if (new_only) {
        std::printf("  archive size: new %llu bytes, after the update %llu bytes\n",
                    static_cast<unsigned long long>(new_size),
                    static_cast<unsigned long long>(fs::file_size(new_archive)));
        return;
    }
    const auto old_size = fs::file_size(old_archive);
    std::printf("  archive size: today %llu bytes, new %llu bytes (%+.2f %%), new after the update %llu bytes\n",
                static_cast<unsigned long long>(old_size), static_cast<unsigned long long>(new_size),
                100.0 * (static_cast<double>(new_size) - static_cast<double>(old_size)) / static_cast<double>(old_size),
                static_cast<unsigned long long>(fs::file_size(new_archive)));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        fs::path work = options.dir;
        if (work.empty())
            work = fs::temp_directory_path() / ("kestrova-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(work);
        kestrova::seams::set_appdata(work / "appdata");
        const std::string password = "Pässwört€ 12";
        std::cout << "archiver: " << kestrova::path_to_utf8(archiver()) << "\n";

        if (options.only.empty() || options.only == "mixed") {
            const fs::path mixed = work / ("gemischt-" + std::to_string(options.megabytes));
            if (!fs::exists(mixed)) generate_mixed(mixed, options.megabytes, work / "container");
            measure("mixed", mixed, work, password, options.new_only);
        }
        if (options.only.empty() || options.only == "small") {
            const fs::path small = work / ("klein-" + std::to_string(options.small_files));
            if (!fs::exists(small)) generate_small(small, options.small_files);
            measure("small", small, work, password, options.new_only);
        }
        std::printf("targets: after one change in 1 GB under 15 s wall; full lock no slower than today; "
                    "size within +0.5 %% on the mixed folder\n");
        if (!options.keep && options.dir.empty()) fs::remove_all(work);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "archive_bench: " << error.what() << "\n";
        return 1;
    }
}
