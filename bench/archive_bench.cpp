// Measures what the archive engine adds to the archiver's own work: create_archive
// against the bare commands it runs ("a" then "t"), and extract_archive against "t" then
// "x", alternating in one run on a generated folder. Prints the ratios (target <= 1.03).
//
//   archive_bench [--files N] [--megabytes M] [--rounds R] [--dir FOLDER] [--keep]
//
// The data goes to a fresh folder under the system's temp dir unless --dir names one.
// Besides wall time it reports CPU time (ours plus the archiver's), which other load on
// a shared machine disturbs far less.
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

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/error.hpp"
#include "storage/path_text.hpp"
#include "storage/process.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::size_t files = 2000;
    std::size_t megabytes = 200;
    int rounds = 3;
    fs::path dir;
    bool keep = false;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw kestrova::Error("missing value after " + flag);
            return argv[++i];
        };
        if (flag == "--files") options.files = std::stoul(value());
        else if (flag == "--megabytes") options.megabytes = std::stoul(value());
        else if (flag == "--rounds") options.rounds = std::stoi(value());
        else if (flag == "--dir") options.dir = kestrova::path_from_utf8(value());
        else if (flag == "--keep") options.keep = true;
        else throw kestrova::Error("unknown option " + flag);
    }
    return options;
}

// Half the files are text-like (compress well), half random bytes (do not compress);
// sizes spread from a few bytes to three times the mean.
std::uint64_t generate(const fs::path& folder, std::size_t files, std::size_t megabytes) {
    std::mt19937_64 random(20240601);
    const std::uint64_t mean = megabytes * 1024 * 1024 / std::max<std::size_t>(files, 1);
    std::uniform_int_distribution<std::uint64_t> size_of(1, 2 * mean);
    static const char* words[] = {"Vertrag ", "Rechnung ", "Kontoauszug ", "Steuer ", "2024 ",
                                  "Seite ", "Betrag: ", "EUR\n", "Anlage ", "Übersicht "};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files; ++i) {
        const fs::path sub = folder / ("ordner_" + std::to_string(i % 40)) /
                             ("teil_" + std::to_string(i % 7));
        fs::create_directories(sub);
        const std::uint64_t size = size_of(random);
        std::string bytes;
        bytes.reserve(size);
        if (i % 2 == 0) {
            while (bytes.size() < size) {
                bytes += words[random() % 10];
                bytes += std::to_string(random() % 100000);
                bytes += ' ';
            }
            bytes.resize(size);
        } else {
            while (bytes.size() < size) {
                const std::uint64_t word = random();
                bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
            }
            bytes.resize(size);
        }
        std::ofstream(sub / ("datei_" + std::to_string(i) + (i % 2 ? ".bin" : ".txt")),
                      std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        total += size;
    }
    return total;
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

void bare(const fs::path& archiver, const std::vector<std::string>& arguments,
          const std::optional<fs::path>& cwd, const std::string& password) {
    auto result = kestrova::run_process(archiver, arguments, cwd, password + "\n",
                                        kestrova::ARCHIVER_CREATION_FLAGS);
    if (result.exit_code != 0)
        throw kestrova::Error("archiver failed: " + result.standard_output + result.standard_error);
}

double median(std::vector<Cost> costs, double Cost::*field) {
    std::vector<double> values;
    for (const auto& cost : costs) values.push_back(cost.*field);
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* what, const std::vector<Cost>& engine, const std::vector<Cost>& bare) {
    const double wall_engine = median(engine, &Cost::wall), wall_bare = median(bare, &Cost::wall);
    const double cpu_engine = median(engine, &Cost::cpu), cpu_bare = median(bare, &Cost::cpu);
    std::printf("%s wall %.3f (median %.2f s vs %.2f s)", what, wall_engine / wall_bare,
                wall_engine, wall_bare);
    if (cpu_bare > 0)
        std::printf(", cpu %.3f (median %.2f s vs %.2f s)", cpu_engine / cpu_bare, cpu_engine,
                    cpu_bare);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        fs::path work = options.dir;
        if (work.empty()) {
            work = fs::temp_directory_path() /
                   ("kestrova-bench-" + std::to_string(std::random_device{}()));
        }
        fs::create_directories(work);
        kestrova::seams::set_appdata(work / "appdata");
        const fs::path source = work / "quelle";
        const fs::path archiver = kestrova::seven_zip_path();
        const std::string password = "Pässwört€ 12";

        std::cout << "archiver: " << kestrova::path_to_utf8(archiver) << "\n";
        if (!fs::exists(source)) {
            const auto total = generate(source, options.files, options.megabytes);
            std::cout << "generated " << options.files << " files, " << total / (1024 * 1024)
                      << " MiB in " << kestrova::path_to_utf8(source) << "\n";
        }

        const fs::path engine_archive = work / "engine.7z";
        const fs::path bare_archive = work / "bare.tmp.7z";
        const fs::path engine_out = work / "engine_out";
        const fs::path bare_out = work / "bare_out";
        const std::string archive_text = kestrova::path_text(bare_archive);

        auto engine_create = [&] { kestrova::create_archive(source, engine_archive, password); };
        auto bare_create = [&] {
            bare(archiver,
                 {"a", "-t7z", archive_text, ".", "-p", "-sccUTF-8", "-mhe=on", "-mx=7", "-y"},
                 source, password);
            bare(archiver, {"t", archive_text, "-sccUTF-8", "-y"}, std::nullopt, password);
        };
        auto engine_extract = [&] {
            kestrova::extract_archive(engine_archive, engine_out, password);
        };
        auto bare_extract = [&] {
            bare(archiver, {"t", archive_text, "-sccUTF-8", "-y"}, std::nullopt, password);
            bare(archiver, {"x", archive_text, "-o" + kestrova::path_text(bare_out), "-sccUTF-8", "-y"},
                 std::nullopt, password);
        };

        std::vector<Cost> create_engine, create_bare, extract_engine, extract_bare;
        for (int round = 0; round < options.rounds; ++round) {
            // Alternate who goes first so that warm caches favour neither side.
            const bool engine_first = round % 2 == 0;
            fs::remove(bare_archive);
            if (engine_first) {
                create_engine.push_back(cost_of(engine_create));
                create_bare.push_back(cost_of(bare_create));
            } else {
                create_bare.push_back(cost_of(bare_create));
                create_engine.push_back(cost_of(engine_create));
            }
            fs::remove_all(engine_out);
            fs::remove_all(bare_out);
            if (engine_first) {
                extract_engine.push_back(cost_of(engine_extract));
                extract_bare.push_back(cost_of(bare_extract));
            } else {
                extract_bare.push_back(cost_of(bare_extract));
                extract_engine.push_back(cost_of(engine_extract));
            }
            std::printf("round %d: create %.2f s, cpu %.2f s (bare %.2f s, cpu %.2f s); "
                        "extract %.2f s, cpu %.2f s (bare %.2f s, cpu %.2f s)\n",
                        round + 1, create_engine.back().wall, create_engine.back().cpu,
                        create_bare.back().wall, create_bare.back().cpu, extract_engine.back().wall,
                        extract_engine.back().cpu, extract_bare.back().wall, extract_bare.back().cpu);
            std::fflush(stdout);
        }
        report("create_archive / (a + t): ", create_engine, create_bare);
        report("extract_archive / (t + x):", extract_engine, extract_bare);
        std::printf("target: <= 1.03\n");
        if (!options.keep && options.dir.empty()) fs::remove_all(work);
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "archive_bench: " << error.what() << "\n";
        return 1;
    }
}
