// Measures how long the UI thread stops answering while the program opens the safe: the
// largest gap between the ticks of a 5 ms timer in the event loop, from the login until
// the folder is open, for an archive of many small files and for one of a single big
// file. Target: below 50 ms. The longest gap in the idle second after the open is shown
// beside it: on a loaded machine the scheduler alone makes gaps of that size. Then the
// window is closed, which locks the folder, and the same is measured until it is gone.
//
//   ui_stall_bench [--files N] [--megabytes M] [--dir FOLDER]
//
// The defaults are 20000 small files and a 1024 MB file; --files 0 or --megabytes 0
// leaves a data set out. Run it under scripts/with-keyring.sh (the password is stored
// in the keyring as by the program) with QT_QPA_PLATFORM=offscreen. With STALL_TRACE set
// in the environment, every gap over 20 ms is printed with the time it ended.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_options.hpp"
#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/config.hpp"
#include "storage/password_protection.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/login_dialog.hpp"

namespace fs = std::filesystem;

namespace {

const char* const PASSWORD = "Bench-Passwort-2024";

struct Options {
    std::size_t files = 20000;
    std::size_t megabytes = 1024;
    fs::path dir;
};

Options parse(int argc, char** argv) {
    Options options;
    kestrova::bench::parse_flags(
        argc, argv,
        {{"--files", [&](const std::string& v) { options.files = std::stoul(v); }},
         {"--megabytes", [&](const std::string& v) { options.megabytes = std::stoul(v); }},
         {"--dir", [&](const std::string& v) { options.dir = kestrova::path_from_utf8(v); }}});
    return options;
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Small text files in folders of a hundred, as documents are kept.
void make_small_files(const fs::path& folder, std::size_t count) {
    std::mt19937_64 random(1);
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        const std::size_t words = 50 + random() % 200;
        for (std::size_t w = 0; w < words; ++w) text += "Wort" + std::to_string(random() % 5000) + ' ';
        write_bytes(folder / ("Ordner " + std::to_string(i / 100)) / ("Notiz " + std::to_string(i) + ".txt"),
                    text);
    }
}

// One big file of random bytes, written in pieces.
void make_big_file(const fs::path& file, std::size_t megabytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(2);
    std::string chunk(1 << 20, '\0');
    for (std::size_t m = 0; m < megabytes; ++m) {
        for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            const std::uint64_t word = random();
            std::copy_n(reinterpret_cast<const char*>(&word), 8, chunk.data() + i);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

struct Result {
    double longest_gap_ms = 0;
    double total_ms = 0;
    double idle_gap_ms = 0;  // the longest gap in the second after, with nothing to do
    bool opened = false;
    double lock_gap_ms = 0;  // from the close until the window is gone
    double lock_ms = 0;
    bool locked = false;
};

// Starts the program's main window on `archive`, answers the login and measures the
// gaps between timer ticks until the folder is open.
Result measure_start(const fs::path& work, const fs::path& archive) {
    const fs::path folder = work / "Arbeitsordner";
    fs::remove_all(folder);
    kestrova::Config config = kestrova::default_config();
    config["archive_path"] = kestrova::path_to_utf8(archive);
    config["working_folder"] = kestrova::path_to_utf8(folder);
    config["password_dpapi"] = kestrova::dpapi_encrypt(PASSWORD);
    config["auto_open_explorer"] = false;
    kestrova::save_config(config);

    QPointer<kestrova::ui::Application> window = new kestrova::ui::Application();
    Result result;
    QElapsedTimer clock;
    QElapsedTimer since_tick;
    QElapsedTimer lock_clock;
    bool measuring = false;

    QTimer ticks;
    ticks.setInterval(5);
    ticks.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        if (!window) return;
        if (!measuring) {
            // The login dialog: answer it and start measuring from there.
            if (auto* login = qobject_cast<kestrova::ui::LoginDialog*>(QApplication::activeModalWidget())) {
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                measuring = true;
                clock.start();
                since_tick.start();
                login->login_button->click();
            }
            return;
        }
        const double gap = since_tick.nsecsElapsed() / 1e6;
        since_tick.start();
        if (lock_clock.isValid()) {
            result.lock_gap_ms = std::max(result.lock_gap_ms, gap);
            return;
        }
        if (result.total_ms > 0) {
            // After the open: the same window doing nothing, for the machine's own share.
            result.idle_gap_ms = std::max(result.idle_gap_ms, gap);
            if (clock.nsecsElapsed() / 1e6 > result.total_ms + 1000) {
                if (!result.opened) {
                    QCoreApplication::exit(0);
                    return;
                }
                // Closing the window locks the folder; the window finishes when it is done.
                QObject::connect(window.data(), &kestrova::ui::Application::finished, [&] {
                    result.lock_ms = lock_clock.nsecsElapsed() / 1e6;
                    result.locked = !std::filesystem::exists(folder);
                    QCoreApplication::exit(0);
                });
                lock_clock.start();
                since_tick.start();
                window->close();
            }
            return;
        }
        if (gap > 20 && qEnvironmentVariableIsSet("STALL_TRACE"))
            std::fprintf(stderr, "gap %.1f ms ending at %.0f ms, busy %d\n", gap,
                         clock.nsecsElapsed() / 1e6, int(window->is_busy()));
        result.longest_gap_ms = std::max(result.longest_gap_ms, gap);
        const auto* title = window->findChild<QLabel*>(QStringLiteral("status_title"));
        const QString shown = title ? title->text() : QString();
        if (!window->is_busy() && shown != QStringLiteral("Status: wird geprüft") &&
            shown != QStringLiteral("Status: Verschlüsselt")) {
            result.total_ms = clock.nsecsElapsed() / 1e6;
            result.opened = shown == QStringLiteral("Status: Entschlüsselt");
        }
    });
    ticks.start();
    QApplication::exec();
    ticks.stop();
    delete window.data();
    fs::remove_all(folder);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication toolkit(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    try {
        const Options options = parse(argc, argv);
        const fs::path work = options.dir.empty()
                                  ? fs::temp_directory_path() /
                                        ("kestrova-stall-bench-" + std::to_string(std::random_device{}()))
                                  : options.dir;
        fs::create_directories(work);
        kestrova::seams::set_appdata(work / "appdata");
        kestrova::seams::set_folder_opener([](const fs::path&) {});

        struct Set {
            std::string name;
            std::size_t size;
            void (*make)(const fs::path&, std::size_t);
        };
        const Set sets[] = {
            {std::to_string(options.files) + " kleine Dateien", options.files, make_small_files},
            {"eine Datei von " + std::to_string(options.megabytes) + " MB", options.megabytes,
             [](const fs::path& folder, std::size_t megabytes) {
                 make_big_file(folder / "gross.bin", megabytes);
             }},
        };
        bool all_below = true;
        for (const Set& set : sets) {
            if (set.size == 0) continue;
            const fs::path source = work / "Quelle";
            const fs::path archive = work / "Tresor.7z";
            fs::remove_all(source);
            fs::remove(archive);
            set.make(source, set.size);
            // Fast compression: the bench measures the start, not how long packing takes.
            kestrova::run_7z({"a", "-t7z", kestrova::path_text(archive), ".", "-p", "-mhe=on",
                              "-mx=1", "-y"},
                             source, std::string(PASSWORD));
            fs::remove_all(source);
            const Result result = measure_start(work, archive);
            std::printf("%-32s longest stall %7.1f ms, start %8.0f ms, idle afterwards %5.1f ms%s\n",
                        set.name.c_str(), result.longest_gap_ms, result.total_ms, result.idle_gap_ms,
                        result.opened ? "" : "  (NOT OPENED)");
            std::printf("%-32s longest stall %7.1f ms, lock  %8.0f ms%s\n", "", result.lock_gap_ms,
                        result.lock_ms, result.locked ? "" : "  (NOT LOCKED)");
            std::fflush(stdout);
            all_below = all_below && result.opened && result.longest_gap_ms < 50 && result.locked &&
                        result.lock_gap_ms < 50;
            fs::remove(archive);
        }
        if (options.dir.empty()) fs::remove_all(work);
        std::printf("target < 50 ms: %s\n", all_below ? "met" : "NOT met");
        return all_below ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ui_stall_bench: %s\n", error.what());
        return 2;
    }
}
