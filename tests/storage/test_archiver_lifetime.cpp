// The archiver does not outlive a killed program on Windows (the Linux half is in
// test_archiver.cpp): a probe process runs an archive operation whose archiver hangs,
// the probe is killed, and the archiver must end with it.
#include <gtest/gtest.h>

#ifdef _WIN32

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "fake_archiver.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "test_support.hpp"

// Last: the test calls Win32 directly.
#include <windows.h>

#include <tlhelp32.h>

namespace fs = std::filesystem;

namespace kestrova {
namespace {

// Looks the process up in a snapshot of all running ones. The result is 0 both when the snapshot
// fails and when the pid is not in it.
DWORD parent_of(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return parent;
}

TEST(ArchiverLifetime, ArchiverEndsWithAKilledProgram) {
    test::TempDir temp;
    const fs::path probe_dir = temp / "probe";
    test::FakeArchiver fake(probe_dir);
    const fs::path probe = probe_dir / "archive_probe.exe";
    fs::copy_file(test::test_program("archive_probe"), probe);
    test::write_file(temp / "tresor.7z", "x");
    fake.script("t exit 0\nx session\nx hang\n");

    // The probe runs on a second thread, so this one is free to find and kill it while the
    // archiver hangs.
    std::thread runner([&] {
        run_process(probe, {path_to_utf8(temp / "probe-appdata"), "extract", path_to_utf8(temp / "tresor.7z"),
                            path_to_utf8(temp / "ziel"), "pw"});
    });
    const fs::path session = probe_dir / "tools" / "fake_7z.x.session";
    DWORD archiver = 0;
    // Polls up to 2000 times, 10 ms apart, so about 20 seconds at least. A session file that
    // exists but is still empty leaves the id at 0, and the loop goes on.
    for (int i = 0; i < 2000 && archiver == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(session)) continue;
        std::istringstream report(test::read_file(session));
        report >> archiver;
    }
    ASSERT_NE(archiver, 0u) << "the archiver was never seen running";
    // Opened before the kill: the handle keeps naming this very process after it ends, when its id
    // could go to another.
    HANDLE archiver_process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, archiver);
    ASSERT_NE(archiver_process, nullptr);
    // The probe is found as the archiver's parent. An id of 0 makes OpenProcess return null, which
    // the next check catches.
    HANDLE probe_process = OpenProcess(PROCESS_TERMINATE, FALSE, parent_of(archiver));
    ASSERT_NE(probe_process, nullptr);
    TerminateProcess(probe_process, 9);
    CloseHandle(probe_process);
    runner.join();

    // A process handle becomes signalled when the process ends; a timeout after 10 seconds means
    // the archiver still runs.
    const DWORD waited = WaitForSingleObject(archiver_process, 10000);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the archiver outlived the program";
    // Only after a failed check, so the hanging archiver does not stay behind.
    if (waited != WAIT_OBJECT_0) TerminateProcess(archiver_process, 1);
    CloseHandle(archiver_process);
}

}  // namespace
}  // namespace kestrova

#endif
