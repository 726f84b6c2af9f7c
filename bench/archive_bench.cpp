// The engine's unlock and lock beside the bare archiver steps they are measured against,
// in one run, on a generated folder:
//   unlock:                extract_archive  vs  7zz t ARCHIVE + 7zz x ARCHIVE -oDIR
//   lock after one change: create_archive with the old archive there
//                          vs  7zz u OLD . -u- -up0q0r2x2y2z1w2!TEMP ... + t TEMP + l -slt TEMP
//   full lock:             create_archive with no archive  vs  7zz a -t7z TEMP . ... + t TEMP
//   archive size:          the engine's archive vs the bare one
// The bare steps use the switches the engine used when this benchmark was written
// (-mhe=on -mx=7 -ms=4m, password on standard input, -sccUTF-8 -y), so the ratio
// engine/bare shows what later changes of the engine gained. Each side unlocks the
// archive it locked itself. Wall time and CPU time (this process and its children),
// for the cores the process may use.
//
//   archive_bench [--megabytes M] [--small-files N] [--only mixed|small]
//                 [--cores N | --both] [--repeat K] [--dir FOLDER] [--keep]
//
// Defaults: 1024 MiB of mixed documents and 20,000 small files, on all cores. --cores N
// pins the process (and so every archiver it starts) to N cores; --both measures on all
// cores and then on 2. Bare and engine runs alternate, K times each (default 1), and
// the best of them counts, so that load from elsewhere hits both alike. Every extracted
// folder is compared with the source (paths, sizes, CRC-32): a fast but wrong run fails.
// The data goes to a fresh folder under the system's temp dir unless --dir names one;
// a folder generated there is used again.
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
#include <thread>
#include <vector>

#include "bench_data.hpp"
#include "bench_options.hpp"
#include "bench_platform.hpp"
#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kestrova::bench;

namespace {

struct Options {
    std::size_t megabytes = 1024;
    std::size_t small_files = 20000;
    std::string only;
    unsigned cores = 0;  // 0: every core the process may use
    bool both = false;
    unsigned repeat = 1;
    fs::path dir;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options options;
    parse_flags(argc, argv,
                {{"--megabytes", [&](const std::string& v) { options.megabytes = std::stoul(v); }},
                 {"--small-files", [&](const std::string& v) { options.small_files = std::stoul(v); }},
                 {"--only", [&](const std::string& v) { options.only = v; }},
                 {"--cores", [&](const std::string& v) { options.cores = static_cast<unsigned>(std::stoul(v)); }},
                 {"--both", [&](const std::string&) { options.both = true; }, false},
                 {"--repeat", [&](const std::string& v) { options.repeat = static_cast<unsigned>(std::stoul(v)); }},
                 {"--dir", [&](const std::string& v) { options.dir = kestrova::path_from_utf8(v); }},
                 {"--keep", [&](const std::string&) { options.keep = true; }, false}});
    if (!options.only.empty() && options.only != "mixed" && options.only != "small")
        throw kestrova::Error("--only takes mixed or small");
    if (options.repeat == 0) throw kestrova::Error("--repeat takes 1 or more");
    if (options.both && options.cores != 0) throw kestrova::Error("--both measures all cores and 2; drop --cores");
    if (options.megabytes == 0 || options.small_files == 0) throw kestrova::Error("nothing to measure");
    return options;
}

const fs::path& archiver() {
    static const fs::path path = kestrova::seven_zip_path();
    return path;
}

// One bare archiver run, with the password on its input as often as it asks.
void bare(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd, const std::string& password,
          int asks = 1) {
    std::string input;
    for (int i = 0; i < asks; ++i) input += password + "\n";
    auto result = kestrova::run_process(archiver(), arguments, cwd, input, kestrova::ARCHIVER_CREATION_FLAGS);
    if (result.exit_code != 0)
        throw kestrova::Error("archiver failed (" + arguments.front() + "): " + result.standard_output +
                              result.standard_error);
}

struct Cost {
    double wall = 0;
    double cpu = 0;  // negative when unknown
};

Cost cost_of(const std::function<void()>& work) {
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    work();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return {wall, cpu_start < 0 ? -1 : cpu_seconds() - cpu_start};
}

// The best of several runs, wall and CPU each.
struct Best {
    std::optional<Cost> cost;
    void add(const Cost& run) {
        if (!cost) {
            cost = run;
            return;
        }
        cost->wall = std::min(cost->wall, run.wall);
        cost->cpu = std::min(cost->cpu, run.cpu);
    }
};

struct Row {
    std::string step;
    Cost engine;
    Cost bare;
};

struct Table {
    std::string title;
    std::vector<Row> rows;
    std::uintmax_t engine_size = 0, bare_size = 0;
    std::string load_before, load_after;
};

std::string seconds(double value) {
    if (value < 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", value);
    return text;
}

std::string ratio(double engine, double bare) {
    if (engine < 0 || bare <= 0) return "n/a";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", engine / bare);
    return text;
}

void print_table(const Table& table) {
    std::printf("\n%s (load %s at start, %s at end)\n", table.title.c_str(), table.load_before.c_str(),
                table.load_after.c_str());
    std::printf("  %-24s %11s %11s %6s   %11s %11s %6s\n", "step", "engine wall", "bare wall", "ratio", "engine cpu",
                "bare cpu", "ratio");
    for (const Row& row : table.rows)
        std::printf("  %-24s %11s %11s %6s   %11s %11s %6s\n", row.step.c_str(), seconds(row.engine.wall).c_str(),
                    seconds(row.bare.wall).c_str(), ratio(row.engine.wall, row.bare.wall).c_str(),
                    seconds(row.engine.cpu).c_str(), seconds(row.bare.cpu).c_str(),
                    ratio(row.engine.cpu, row.bare.cpu).c_str());
    std::printf("  %-24s %11llu %11llu %+.2f %% (bytes, engine against bare)\n", "archive size",
                static_cast<unsigned long long>(table.engine_size), static_cast<unsigned long long>(table.bare_size),
                100.0 * (static_cast<double>(table.engine_size) - static_cast<double>(table.bare_size)) /
                    static_cast<double>(table.bare_size));
    std::fflush(stdout);
}

// The one small change between two locks: the text file in the middle of the tree grows
// by a line, a different one each time; the file gets its content back at the end.
class SmallChange {
public:
    SmallChange(const fs::path& folder, Manifest& manifest) : manifest_(manifest) {
        for (const auto& [key, held] : manifest)
            if (!held.directory && key.ends_with(".txt")) texts_.push_back(key);
        if (texts_.empty()) throw kestrova::Error("no text file to change");
        key_ = texts_[texts_.size() / 2];
        file_ = folder / kestrova::path_from_utf8(key_);
        std::ifstream in(file_, std::ios::binary);
        original_.assign(std::istreambuf_iterator<char>(in), {});
        original_record_ = manifest.at(key_);
    }
    SmallChange(const SmallChange&) = delete;
    SmallChange& operator=(const SmallChange&) = delete;
    ~SmallChange() {
        write(original_);
        manifest_[key_] = original_record_;
    }

    void make() {
        write(original_ + "Nachtrag " + std::string(++count_, '+') + "\n");
        manifest_[key_] = file_record(file_);
    }

private:
    void write(const std::string& bytes) {
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    Manifest& manifest_;
    std::vector<std::string> texts_;
    std::string key_;
    fs::path file_;
    std::string original_;
    HeldFile original_record_;
    std::size_t count_ = 0;
};

void remove_tree(const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// Runs the bare and the engine side `repeat` times each, alternating which goes first.
// Outside the timing, `before_pair` prepares what both sides then find alike (a file
// changed), and `before_run` what each side needs (its archive removed, its extracted
// folder checked and removed), told whether the bare side runs next; then the file
// system's pending writes go to disk, so that neither side pays for the other's.
struct Sides {
    std::function<void()> before_pair = [] {};
    std::function<void(bool bare)> before_run = [](bool) {};
    std::function<void()> engine;
    std::function<void()> bare;
};

Row compare(const std::string& step, unsigned repeat, const Sides& sides) {
    Best best_engine, best_bare;
    for (unsigned i = 0; i < repeat; ++i) {
        sides.before_pair();
        for (int half = 0; half < 2; ++half) {
            const bool bare_now = (half == 0) == (i % 2 == 0);
            sides.before_run(bare_now);
            flush_file_system();
            (bare_now ? best_bare : best_engine).add(cost_of(bare_now ? sides.bare : sides.engine));
        }
    }
    Row row{step, *best_engine.cost, *best_bare.cost};
    std::printf("  %-24s engine %s, bare %s wall\n", step.c_str(), seconds(row.engine.wall).c_str(),
                seconds(row.bare.wall).c_str());
    std::fflush(stdout);
    return row;
}

Table measure(const std::string& name, const fs::path& source, Manifest& manifest, const fs::path& work,
              const std::string& password, unsigned repeat) {
    Table table;
    table.load_before = load_average();
    table.title = name + ", " + std::to_string(usable_cores()) + " cores, best of " + std::to_string(repeat);
    std::printf("\n%s\n", table.title.c_str());
    std::fflush(stdout);

    const fs::path engine_archive = work / (name + "-engine.7z");
    const fs::path bare_archive = work / (name + "-bare.7z");
    const fs::path bare_temporary = work / (name + "-bare.tmp.7z");
    const fs::path engine_out = work / (name + "-entpackt-engine");
    const fs::path bare_out = work / (name + "-entpackt-bare");
    const std::string temporary = kestrova::path_text(bare_temporary);
    // The switches the engine passed to every lock when this benchmark was written.
    const std::vector<std::string> packing = {"-t7z", "-p", "-sccUTF-8", "-mhe=on", "-mx=7", "-ms=4m", "-y"};
    auto with_packing = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), packing.begin(), packing.end());
        return arguments;
    };
    auto bare_test = [&](const fs::path& archive) {
        bare({"t", kestrova::path_text(archive), "-sccUTF-8", "-y"}, std::nullopt, password);
    };
    // What the engine does once its archive is tested: the new one takes the old one's place.
    auto bare_replace = [&] { fs::rename(bare_temporary, bare_archive); };

    Sides full;
    full.before_run = [&](bool bare_side) {
        if (bare_side) {
            fs::remove(bare_archive);
            fs::remove(bare_temporary);
        } else {
            fs::remove(engine_archive);
        }
    };
    full.engine = [&] { kestrova::create_archive(source, engine_archive, password); };
    full.bare = [&] {
        bare(with_packing({"a", temporary, "."}), source, password);
        bare_test(bare_temporary);
        bare_replace();
    };
    const Row full_lock = compare("full lock", repeat, full);
    table.engine_size = fs::file_size(engine_archive);
    table.bare_size = fs::file_size(bare_archive);

    SmallChange change(source, manifest);
    Sides update;
    update.before_pair = [&] { change.make(); };
    update.engine = full.engine;  // the old archive is there now
    update.bare = [&] {
        fs::remove(bare_temporary);
        bare(with_packing({"u", kestrova::path_text(bare_archive), ".", "-u-", "-up0q0r2x2y2z1w2!" + temporary}),
             source, password, 2);
        bare_test(bare_temporary);
        bare({"l", "-slt", temporary, "-sccUTF-8", "-y"}, std::nullopt, password);
        bare_replace();
    };
    const Row changed_lock = compare("lock after one change", repeat, update);

    // The archives as the change left them: their extraction proves the locks as well.
    bool engine_extracted = false, bare_extracted = false;
    auto check = [&](bool& extracted, const fs::path& folder, const std::string& what) {
        if (extracted) require_equal(manifest, manifest_of(folder), what);
        extracted = false;
        remove_tree(folder);
    };
    Sides unlock;
    unlock.before_run = [&](bool bare_side) {
        if (bare_side)
            check(bare_extracted, bare_out, "the bare extracted folder");
        else
            check(engine_extracted, engine_out, "the engine's extracted folder");
    };
    unlock.engine = [&] {
        kestrova::extract_archive(engine_archive, engine_out, password);
        engine_extracted = true;
    };
    unlock.bare = [&] {
        bare_test(bare_archive);
        bare({"x", kestrova::path_text(bare_archive), "-o" + kestrova::path_text(bare_out), "-sccUTF-8", "-y"},
             std::nullopt, password);
        bare_extracted = true;
    };
    const Row unlocked = compare("unlock", repeat, unlock);
    unlock.before_run(true);
    unlock.before_run(false);
    std::printf("  checked: both extracted folders equal the source (%zu entries: paths, sizes, CRC-32)\n",
                manifest.size());
    table.rows = {unlocked, changed_lock, full_lock};
    table.load_after = load_average();
    return table;
}

// A folder generated earlier is used again; the marker beside it says it is complete.
fs::path prepared(const fs::path& folder, const std::function<void(const fs::path&)>& generate) {
    fs::path marker = folder;
    marker += ".fertig";
    if (!fs::exists(marker)) {
        remove_tree(folder);
        const auto start = Clock::now();
        generate(folder);
        std::ofstream(marker) << "complete\n";
        std::printf("generated %s in %.1f s\n", kestrova::path_to_utf8(folder).c_str(),
                    std::chrono::duration<double>(Clock::now() - start).count());
    }
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        fs::path work = options.dir;
        if (work.empty())
            work = fs::temp_directory_path() / ("kestrova-bench-" + std::to_string(std::random_device{}()));
        fs::create_directories(work);
        work = fs::absolute(work);
        kestrova::seams::set_appdata(work / "appdata");
        const std::string password = "Pässwört€ 12";
        const std::string load_at_start = load_average();
        std::printf("machine: %u cores (nproc), this process may use %u; load average %s at start\n",
                    std::thread::hardware_concurrency(), usable_cores(), load_at_start.c_str());
        std::printf("archiver: %s\n", kestrova::path_to_utf8(archiver()).c_str());

        struct Folder {
            std::string name;
            fs::path path;
        };
        std::vector<Folder> folders;
        if (options.only.empty() || options.only == "mixed")
            folders.push_back({"mixed", prepared(work / ("gemischt-" + std::to_string(options.megabytes)),
                                                 [&](const fs::path& f) { generate_documents(f, options.megabytes); })});
        if (options.only.empty() || options.only == "small")
            folders.push_back(
                {"small", prepared(work / ("klein-" + std::to_string(options.small_files)),
                                   [&](const fs::path& f) { generate_small_files(f, options.small_files); })});

        std::vector<unsigned> core_counts;
        if (options.both)
            core_counts = {0, 2};
        else
            core_counts = {options.cores};

        std::vector<Table> tables;
        for (const Folder& folder : folders) {
            Manifest manifest = manifest_of(folder.path);
            std::uintmax_t bytes = 0, files = 0;
            for (const auto& [key, held] : manifest)
                if (!held.directory) {
                    bytes += held.size;
                    ++files;
                }
            std::printf("%s: %llu files, %.1f MiB in %s\n", folder.name.c_str(), static_cast<unsigned long long>(files),
                        static_cast<double>(bytes) / (1 << 20), kestrova::path_to_utf8(folder.path).c_str());
            for (unsigned cores : core_counts) {
                // Before any archiver starts: children inherit the process's cores.
                use_cores(cores);
                tables.push_back(measure(folder.name, folder.path, manifest, work, password, options.repeat));
            }
            use_cores(0);
        }
        for (const Table& table : tables) print_table(table);
        std::printf("\nratio: engine / bare (below 1: the engine is faster); load average %s at start, %s at end\n",
                    load_at_start.c_str(), load_average().c_str());
        if (!options.keep && options.dir.empty()) remove_tree(work);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "archive_bench: " << error.what() << "\n";
        return 1;
    }
}
