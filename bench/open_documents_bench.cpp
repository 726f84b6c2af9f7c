// How long the check for open documents takes before a lock: a folder of many small files
// (default 20,000 in 200 subfolders, with a few office owner files), checked a number of
// times; the shortest, middle and longest run are printed. The system's view scans every
// process of this user, so the machine's load counts as much as the folder.
//
//   open_documents_bench [--files N] [--runs R]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_options.hpp"
#include "storage/app_folders.hpp"
#include "storage/open_documents.hpp"
#include "system/text.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& file) { std::ofstream(file, std::ios::binary) << "Inhalt"; }

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrova;
    long files = 20000;
    int runs = 10;
    try {
        bench::parse_flags(argc, argv,
                           {{"--files", [&](const std::string& v) { files = std::stol(v); }},
                            {"--runs", [&](const std::string& v) { runs = std::stoi(v); }}});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }

    const fs::path base = fs::temp_directory_path() / ("kestrova-open-bench-" + random_token());
    const fs::path folder = base / "Arbeit";
    // A scan cut short says so in the log: in the bench's own, printed at the end.
    seams::set_appdata(base / "appdata");
    for (long i = 0; i < files; ++i) {
        const fs::path sub = folder / ("Ordner " + std::to_string(i % 200));
        if (i < 200) fs::create_directories(sub);
        write(sub / ("Dokument " + std::to_string(i) + ".odt"));
    }
    // A few documents marked open, as an office suite leaves them.
    for (int i = 0; i < 5; ++i)
        write(folder / ("Ordner " + std::to_string(i)) / (".~lock.Dokument " + std::to_string(i) + ".odt#"));

    std::vector<double> times;
    std::size_t found = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        found = find_open_documents(folder).size();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("files %ld, runs %d: shortest %.1f ms, middle %.1f ms, longest %.1f ms; %zu open\n",
                files, runs, times.front(), times[times.size() / 2], times.back(), found);

    std::error_code ignored;
    if (fs::exists(LOG_FILE(), ignored)) {
        std::ifstream log(LOG_FILE());
        for (std::string line; std::getline(log, line);) std::printf("log: %s\n", line.c_str());
    }
    fs::remove_all(base, ignored);
    return 0;
}
