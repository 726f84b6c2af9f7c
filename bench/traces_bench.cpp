// How long the lock's clean-up of the desktop's traces takes after the folder was moved
// into the backups: the moved folder listed, every file's thumbnail name worked out and
// looked up in a thumbnail cache that also holds other pictures, and a recent-files list
// rewritten without the folder's entries. The target is below a second for 20,000 files.
//
//   traces_bench [--files N] [--other-thumbnails M] [--bookmarks B] [--runs R]
//
// Defaults: 20,000 files in 100 subfolders, a thumbnail in two sizes for every fourth of
// them, 20,000 thumbnails of other files, 1,000 bookmarks of which half point into the
// folder. Each run builds the caches anew in a fresh temp folder and times the clean-up
// alone. On Windows the Recent folder is empty (only the listing is timed there).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_options.hpp"
#include "storage/app_folders.hpp"
#include "storage/desktop_traces.hpp"
#include "system/path_text.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrova::desktop_traces::file_uri;
using kestrova::desktop_traces::md5_hex;

namespace {

struct Options {
    std::size_t files = 20000;
    std::size_t other_thumbnails = 20000;
    std::size_t bookmarks = 1000;
    int runs = 3;
};

void set_variable(const char* name, const fs::path& value) {
#ifdef _WIN32
    _wputenv_s(fs::path(name).wstring().c_str(), value.wstring().c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

void touch(const fs::path& file, const std::string& bytes = {}) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

double run_once(const Options& options, const fs::path& root) {
    const fs::path folder = root / "Kestrova-Daten";
    const fs::path cache = root / "cache" / "thumbnails";
    const fs::path data = root / "data";
    for (const char* size : {"normal", "large"}) fs::create_directories(cache / size);
    fs::create_directories(data);
    set_variable("XDG_CACHE_HOME", root / "cache");
    set_variable("XDG_DATA_HOME", data);
    set_variable("APPDATA", root / "appdata");

    for (std::size_t i = 0; i < options.files; ++i) {
        const fs::path dir = folder / ("Ordner " + std::to_string(i % 100));
        if (i < 100) fs::create_directories(dir);
        const fs::path file = dir / ("Dokument " + std::to_string(i) + ".odt");
        touch(file);
        if (i % 4 == 0)
            for (const char* size : {"normal", "large"})
                touch(cache / size / (md5_hex(file_uri(file)) + ".png"), "png");
    }
    for (std::size_t i = 0; i < options.other_thumbnails; ++i)
        touch(cache / "normal" / (md5_hex("file:///other/" + std::to_string(i)) + ".png"), "png");

    std::string xbel = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\">\n";
    for (std::size_t i = 0; i < options.bookmarks; ++i) {
        const std::string href = i % 2 == 0 ? file_uri(folder / ("Dokument " + std::to_string(i) + ".odt"))
                                            : "file:///other/" + std::to_string(i) + ".txt";
        xbel += "  <bookmark href=\"" + href + "\" added=\"2024-03-01T10:00:00Z\">\n"
                "    <info><metadata owner=\"http://freedesktop.org\"/></info>\n  </bookmark>\n";
    }
    xbel += "</xbel>";
    touch(data / "recently-used.xbel", xbel);

    const fs::path moved = root / "backups" / "moved";
    fs::create_directories(moved.parent_path());
    fs::rename(folder, moved);

    const auto start = Clock::now();
    const kestrova::TraceCounts counts = kestrova::remove_desktop_traces_after_move(folder, moved);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "  " << counts.thumbnails << " thumbnails, " << counts.recent
              << " recent entries removed, " << counts.failed << " failed: " << seconds * 1000
              << " ms\n";
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    kestrova::bench::parse_flags(
        argc, argv,
        {{"--files", [&](const std::string& v) { options.files = std::stoul(v); }},
         {"--other-thumbnails", [&](const std::string& v) { options.other_thumbnails = std::stoul(v); }},
         {"--bookmarks", [&](const std::string& v) { options.bookmarks = std::stoul(v); }},
         {"--runs", [&](const std::string& v) { options.runs = std::stoi(v); }}});

    const fs::path base = fs::temp_directory_path() / ("kestrova-traces-bench-" + std::to_string(std::rand()));
    // The clean-up's log line goes there too, not into the user's data folder.
    kestrova::seams::set_appdata(base / "appdata");
    std::cout << options.files << " files, " << options.other_thumbnails << " other thumbnails, "
              << options.bookmarks << " bookmarks\n";
    double best = 1e9;
    for (int run = 0; run < options.runs; ++run) {
        const fs::path root = base / std::to_string(run);
        best = std::min(best, run_once(options, root));
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
    std::cout << "best: " << best * 1000 << " ms (target below 1000 ms)\n";
    return 0;
}
