#pragma once

// A program that is not ours holding a file open, as an editor the user started does:
// hold_open, started through a shell that leaves it behind, so that its parent is not
// this test. POSIX only; the Windows system view is asked through the Restart Manager.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fake_archiver.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"

namespace kestrova::test {

class DetachedHolder {
public:
    // Returns once `file` is held; it stays held for `hold`.
    DetachedHolder(const std::filesystem::path& file, std::chrono::milliseconds hold) {
        const ProcessResult started = run_process(
            "/bin/sh", {"-c", "\"$0\" \"$1\" \"$2\" </dev/null >/dev/null 2>&1 & echo $!",
                        path_to_utf8(test_program("hold_open")), path_to_utf8(file),
                        std::to_string(hold.count())});
        process_ = std::stol(started.standard_output);
        std::filesystem::path marker = file;
        marker += ".held";
        for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!std::filesystem::exists(marker)) throw std::runtime_error("hold_open did not open the file");
        std::filesystem::remove(marker);
    }
    ~DetachedHolder() {
        if (running()) ::kill(static_cast<pid_t>(process_), SIGKILL);
    }
    DetachedHolder(const DetachedHolder&) = delete;
    DetachedHolder& operator=(const DetachedHolder&) = delete;

    // Init collects it once it has ended.
    bool running() const { return ::kill(static_cast<pid_t>(process_), 0) == 0 || errno != ESRCH; }

    bool wait_until_ended(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !running();
    }

private:
    long process_ = -1;
};

}  // namespace kestrova::test
