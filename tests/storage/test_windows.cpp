// Windows-only behaviour of the storage core and the system layer below it: what a
// child process really receives, the console it gets, network and alias paths, replacing
// a file that is held open, and the real Windows 7-Zip against the Linux one. Under Wine the Linux side is reachable, so
// archives cross between the two there.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_archiver.hpp"
#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "system/atomic_file.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/handle.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "test_support.hpp"

#include <nlohmann/json.hpp>

// Last: the tests below call Win32 directly.
#include <windows.h>

namespace fs = std::filesystem;

namespace kestrova {
namespace {

// ------------------------------------------------------------------ helpers

// What print_args reported: the arguments as the C runtime and as CommandLineToArgvW
// split them, and whether it had a hidden console of its own.
struct Received {
    std::vector<std::string> crt, wide;
    std::string hidden_console;
};

Received parse_received(const std::string& output) {
    Received received;
    size_t pos = 0;
    while (pos < output.size()) {
        const size_t blank = output.find(' ', pos);
        const std::string kind = output.substr(pos, blank - pos);
        if (kind == "hidden-console") {
            const size_t end = output.find('\n', blank);
            received.hidden_console = output.substr(blank + 1, end - blank - 1);
            pos = end + 1;
            continue;
        }
        const size_t colon = output.find(':', blank);
        const size_t length = std::stoul(output.substr(blank + 1, colon - blank - 1));
        const std::string argument = output.substr(colon + 1, length);
        (kind == "crt" ? received.crt : received.wide).push_back(argument);
        pos = colon + 1 + length + 1;  // the argument and its line feed
    }
    return received;
}

bool is_ascii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void make_documents(const fs::path& root) {
    test::write_file(root / path_from_utf8("Übersicht für Jürgen €.txt"), "Grüße\r\n");
    test::write_file(root / path_from_utf8("Ordner mit Leerzeichen") / "a b.bin",
                     std::string("\0\x01\xff", 3));
    fs::create_directories(root / path_from_utf8("leerer Ördner"));
}

const char* const kPassword = "Pässwört€ 12";

// Wine's own entry points: present only when running under Wine.
bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string unix_path(const fs::path& path) {
    using UnixFileName = char*(CDECL*)(const wchar_t*);
    const auto unix_file_name = reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_file_name == nullptr) throw Error("wine_get_unix_file_name is missing");
    char* name = unix_file_name(path.c_str());
    if (name == nullptr) throw Error("no Unix name for " + path_to_utf8(path));
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell script on the Linux side and returns its exit code; its output goes to
// `log`. Wine starts Unix programs detached, without our pipes and without an exit code,
// so the script reports through files and we wait for them.
int run_linux_shell(const std::string& script, const fs::path& work, std::string& log) {
    const std::string out = unix_path(work / "linux.out");
    const std::string rc = unix_path(work / "linux.rc");
    const std::string wrapped = "{ " + script + "\n} > " + shell_quoted(out) + " 2>&1; echo $? > " +
                                shell_quoted(rc + ".part") + "; mv " + shell_quoted(rc + ".part") +
                                " " + shell_quoted(rc);
    start_detached("Z:\\bin\\sh", {"-c", wrapped});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(work / "linux.rc")) {
        if (std::chrono::steady_clock::now() > deadline) throw Error("the Linux shell never ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    log = fs::exists(work / "linux.out") ? test::read_file(work / "linux.out") : "";
    const int code = std::stoi(test::read_file(work / "linux.rc"));
    fs::remove(work / "linux.rc");
    return code;
}

// ------------------------------------------------------------------ command lines

TEST(WindowsChild, ReceivesEveryArgumentAsItWasGiven) {
    test::TempDir temp;
    // A blank in the program's own path too: it is the first thing the child parses.
    const fs::path program = temp / "Pro gram" / "print_args.exe";
    fs::create_directories(program.parent_path());
    fs::copy_file(test::test_program("print_args"), program);

    const std::vector<std::string> arguments = {
        "t",
        "",
        "zwei Wörter",
        "tab\there",
        " ",
        "a\"b",
        "\"",
        "\"\"",
        "a\\\"b",      // a backslash before a quote
        "a\\\\\"b c",  // two of them, inside quotes
        "C:\\Daten\\x.7z",
        "C:\\Daten\\",          // trailing backslash, no quotes needed
        "-oC:\\Mein Ordner\\",  // trailing backslash before the closing quote
        "-oC:\\Mein Ordner\\\\",
        "\\\\server\\share x\\",
        "\\",
        "ends with quote\"",
        "Pässwört€ 12",
    };
    const Received received = parse_received(run_process(program, arguments).standard_output);

    EXPECT_EQ(received.wide, arguments);
    ASSERT_EQ(received.crt.size(), arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
        // The C runtime's argv is in the ANSI code page: compare the ASCII ones.
        if (is_ascii(arguments[i])) {
            EXPECT_EQ(received.crt[i], arguments[i]) << i;
        }
    }
}

// ------------------------------------------------------------------ console

class WindowsConsole : public test::DataFolderTest {
protected:
    void TearDown() override {
        seams::set_resource_base(std::nullopt);
        DataFolderTest::TearDown();
    }
};

TEST_F(WindowsConsole, ArchiverRunsWithAHiddenConsoleOfItsOwn) {
    const fs::path program = test::test_program("print_args");
    EXPECT_EQ(
        parse_received(
            run_process(program, {}, std::nullopt, std::nullopt, ARCHIVER_CREATION_FLAGS).standard_output)
            .hidden_console,
        "yes");
    EXPECT_EQ(parse_received(run_process(program, {}).standard_output).hidden_console, "no");

    // The engine's own start of the archiver: print_args stands in for it.
    const fs::path base = temp_ / "Pro gram";
    fs::create_directories(base / "tools");
    fs::copy_file(program, base / "tools" / "7zr.exe");
    seams::set_resource_base(base);
    const Received received =
        parse_received(run_7z({"t", "C:\\Mein Tresor\\a.7z", "-y"}).standard_output);
    EXPECT_EQ(received.hidden_console, "yes");
    EXPECT_EQ(received.wide, (std::vector<std::string>{"t", "C:\\Mein Tresor\\a.7z", "-y"}));
}

// ------------------------------------------------------------------ paths

TEST(WindowsPaths, NetworkPathsStayNetworkPaths) {
    // GCC's std::filesystem reads these as \server\share on the current drive.
    EXPECT_EQ(path_to_utf8(resolved_absolute("\\\\server\\share\\x\\..")), "\\\\server\\share");
    EXPECT_EQ(path_to_utf8(resolved_absolute("//server/share/a/./b/")), "\\\\server\\share\\a\\b");
    EXPECT_TRUE(same_place("\\\\Server\\Share\\Tresor", "//server/share/x/../tresor"));
    EXPECT_TRUE(lies_inside("\\\\server\\share\\a\\b.7z", "\\\\SERVER\\share\\A"));

    const std::string drive = path_to_utf8(fs::current_path().root_name());
    EXPECT_FALSE(same_place("\\\\server\\share\\x", drive + "\\server\\share\\x"));
    EXPECT_FALSE(lies_inside(drive + "\\server\\share\\x", "\\\\server\\share"));
}

TEST(WindowsPaths, LetterCaseAndShortNamesNameTheSamePlace) {
    test::TempDir temp;
    const fs::path folder = temp / path_from_utf8("Langer Ördnername");
    fs::create_directories(folder / "Sub");
    EXPECT_TRUE(same_place(folder / "sub", path_from_utf8(path_to_utf8(folder) + "\\SUB\\.")));
    EXPECT_TRUE(same_place(folder / "sub" / "fehlt.7z", folder / "SUB" / "FEHLT.7z"));
    EXPECT_FALSE(same_place(folder / "sub" / "a.7z", folder / "sub" / "b.7z"));

    wchar_t short_name[MAX_PATH];
    const DWORD length = GetShortPathNameW(folder.c_str(), short_name, MAX_PATH);
    ASSERT_NE(length, 0u);
    const fs::path alias(std::wstring(short_name, length));
    if (alias == folder) GTEST_SKIP() << "this volume makes no 8.3 names";
    EXPECT_TRUE(same_place(alias / "Sub", folder / "sub"));
    EXPECT_TRUE(same_place(alias / "fehlt" / "x.7z", folder / "FEHLT" / "x.7z"));
    EXPECT_TRUE(lies_inside(alias / "Sub" / "a.7z", folder));
}

class WindowsNetworkPaths : public test::DataFolderTest {};

TEST_F(WindowsNetworkPaths, ArchiveWorkOnAMissingServerMakesNothingOnTheCurrentDrive) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path local_archive = temp_ / "tresor.7z";
    create_archive(source, local_archive, kPassword);

    const fs::path stray = fs::current_path().root_path() / "kestrova-nirgends";
    ASSERT_FALSE(fs::exists(stray));
    // Both fail on the server itself, named as a network path.
    const auto failure = [](const auto& operation) {
        try {
            operation();
        } catch (const Error& error) {
            return error.message();
        }
        return std::string("no error");
    };
    const std::string server = "\\\\kestrova-nirgends\\ablage";
    const std::string create_error =
        failure([&] { create_archive(source, path_from_utf8(server + "\\tresor.7z"), kPassword); });
    EXPECT_NE(create_error.find(server), std::string::npos) << create_error;
    const std::string extract_error = failure([&] {
        extract_archive(local_archive, path_from_utf8(server + "\\Arbeitsordner"), kPassword);
    });
    EXPECT_NE(extract_error.find(server), std::string::npos) << extract_error;
    const bool made_locally = fs::exists(stray);
    std::error_code ignored;
    fs::remove_all(stray, ignored);
    EXPECT_FALSE(made_locally) << path_to_utf8(stray);
}

// ------------------------------------------------------------------ replacing files

TEST(WindowsReplace, ATargetHeldOpenWithoutDeleteSharingKeepsItsOldBytes) {
    test::TempDir temp;
    const fs::path target = temp / path_from_utf8("config ä.json");
    const fs::path temporary = temp / path_from_utf8("config ä.tmp");
    test::write_file(target, "alt");
    {
        // What another program's ordinary open looks like: reading, no delete sharing.
        HANDLE holder =
            CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        try {
            write_file_atomically(temporary, target, "neu");
            ADD_FAILURE() << "replaced a file held open";
        } catch (const Error& error) {
            EXPECT_NE(error.message().find("WinError"), std::string::npos) << error.message();
        }
        CloseHandle(holder);
    }
    EXPECT_EQ(test::read_file(target), "alt");
    EXPECT_FALSE(fs::exists(temporary));

    write_file_atomically(temporary, target, "neu");
    EXPECT_EQ(test::read_file(target), "neu");
    EXPECT_FALSE(fs::exists(temporary));
}

// Starts hold_open on `file` for `hold` and returns once the file is held.
struct Holder {
    Holder(const fs::path& file, std::chrono::milliseconds hold) {
        std::wstring command = L"\"" + test::test_program("hold_open").wstring() + L"\" \"" +
                               file.wstring() + L"\" " + std::to_wstring(hold.count());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &process))
            throw std::runtime_error("cannot start hold_open");
        CloseHandle(process.hThread);
        fs::path marker = file;
        marker += ".held";
        for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!fs::exists(marker)) throw std::runtime_error("hold_open did not open the file");
    }
    ~Holder() {
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hProcess);
    }
    DWORD exit_code() {
        WaitForSingleObject(process.hProcess, 10000);
        DWORD code = 99;
        GetExitCodeProcess(process.hProcess, &code);
        return code;
    }
    PROCESS_INFORMATION process{};
};

TEST(WindowsReplace, WaitsOutAScannerThatHoldsTheNewFileOrTheTargetForAMoment) {
    for (const bool hold_target : {false, true}) {
        SCOPED_TRACE(hold_target ? "target held" : "new file held");
        test::TempDir temp;
        const fs::path target = temp / path_from_utf8("config ä.json");
        const fs::path finished = temp / path_from_utf8("config ä.tmp");
        test::write_file(target, "alt");
        test::write_file(finished, "neu");

        Holder holder(hold_target ? target : finished, std::chrono::milliseconds(400));
        const auto started = std::chrono::steady_clock::now();
        durable_replace(finished, target);
        const auto waited = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(test::read_file(target), "neu");
        EXPECT_FALSE(fs::exists(finished));
        // It really had to wait: the hold was in force when the replace began.
        EXPECT_GE(waited, std::chrono::milliseconds(150));
        EXPECT_EQ(holder.exit_code(), 0u);
    }
}

TEST(WindowsReplace, DirectoryMovesAlsoWaitAndNeverReplace) {
    test::TempDir temp;
    const fs::path from = temp / "neu";
    const fs::path to = temp / path_from_utf8("Ördner");
    test::write_file(from / "datei.txt", "inhalt");
    {
        Holder holder(from / "datei.txt", std::chrono::milliseconds(300));
        rename_directory(from, to);
    }
    EXPECT_EQ(test::read_file(to / "datei.txt"), "inhalt");

    fs::create_directories(from);
    EXPECT_EQ(try_rename_with_retry(from, to, RenameMode::no_replace).value(),
              ERROR_ALREADY_EXISTS);
    EXPECT_EQ(test::read_file(to / "datei.txt"), "inhalt");
}

// ------------------------------------------------------------------ the real archiver

class WindowsArchiver : public test::DataFolderTest {
protected:
    void SetUp() override {
        DataFolderTest::SetUp();
        // The real Windows 7-Zip console, not a stand-in: a PE file named 7zr.exe.
        const fs::path archiver = seven_zip_path();
        ASSERT_TRUE(fs::exists(archiver)) << path_to_utf8(archiver);
        ASSERT_EQ(test::read_file(archiver).substr(0, 2), "MZ");
        const std::string banner = run_process(archiver, {"i"}, std::nullopt, "").standard_output;
        ASSERT_NE(banner.find("7-Zip"), std::string::npos) << banner.substr(0, 200);
    }
};

TEST_F(WindowsArchiver, ExtractionRenamesIntoAnEmptyFolderThatExists) {
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    const fs::path archive = temp_ / path_from_utf8("Mein Tresor") / "daten.7z";
    create_archive(source, archive, kPassword);

    const fs::path parent = temp_ / path_from_utf8("Zielördner mit Leerzeichen");
    const fs::path destination = parent / "Arbeitsordner";
    fs::create_directories(destination);
    extract_archive(archive, destination, kPassword);
    EXPECT_EQ(test::folder_tree(destination), test::folder_tree(source));
    std::vector<fs::path> beside;
    for (const auto& entry : fs::directory_iterator(parent))
        beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<fs::path>{"Arbeitsordner"});

    try {
        extract_archive(archive, parent / "falsch", "Passwort");
        ADD_FAILURE() << "a wrong password extracted";
    } catch (const Error& error) {
        EXPECT_NE(error.message().find("Wrong password"), std::string::npos) << error.message();
    }
    EXPECT_FALSE(fs::exists(parent / "falsch"));
}

// The backup store adds its folder and a timestamped name (about 40 characters) to every
// path of the working folder: a file that fits there must survive the whole round.
TEST_F(WindowsArchiver, AFileNearTheLongPathLimitGoesThroughLockBackupPruneRestoreAndDelete) {
    const fs::path folder = temp_ / "Arbeitsordner";
    fs::path file = folder;
    while (file.wstring().size() < 200) file /= path_from_utf8("Unterordner mit Ümlaut");
    file /= std::string(255 - 1 - file.wstring().size(), 'x') + ".txt";
    ASSERT_EQ(file.wstring().size(), 259u);  // MAX_PATH less the terminating zero
    test::write_file(file, "lang");
    const auto documents = test::folder_tree(folder);
    const fs::path archive = temp_ / "daten.7z";

    // Two locks with one backup kept: the second prunes the first.
    create_archive(folder, archive, kPassword);
    const fs::path first = move_to_backup(folder, 1);
    EXPECT_FALSE(fs::exists(folder));
    ASSERT_GT((first / fs::relative(file, folder)).wstring().size(), 260u);
    EXPECT_EQ(test::folder_tree(first), documents);
    extract_archive(archive, folder, kPassword);
    EXPECT_EQ(test::folder_tree(folder), documents);
    create_archive(folder, archive, kPassword);
    const fs::path second = move_to_backup(folder, 1);
    EXPECT_EQ(list_backups(), std::vector<fs::path>{second});
    EXPECT_FALSE(fs::exists(first));

    restore_backup(second, folder);
    EXPECT_EQ(test::folder_tree(folder), documents);
    fs::remove_all(folder);
    EXPECT_FALSE(fs::exists(folder));
}

// Every Win32 file call of the store takes the long-path form. A name that ends in a
// blank is reached only in that form (the plain form drops the blank and names another
// entry), so each call below finds its entry only when given the long form, under Wine
// too, where plain long paths work.
TEST(WindowsLongPaths, EveryFileCallOfTheStoreTakesTheLongForm) {
    test::TempDir temp;
    fs::path deep = fs::absolute(temp.path());
    fs::path level = deep;
    while (deep.wstring().size() < 300) deep /= path_from_utf8("Unterordner mit Ümlaut");
    for (const auto& part : deep.lexically_relative(level)) {
        level /= part;
        ASSERT_TRUE(CreateDirectoryW(long_path(level).c_str(), nullptr) ||
                    GetLastError() == ERROR_ALREADY_EXISTS);
    }
    const fs::path brief = deep / L"Brief ";
    const fs::path folder = deep / L"Ordner ";
    ASSERT_TRUE(long_path(brief).native().starts_with(LR"(\\?\)"));
    ASSERT_EQ(long_path(brief).native().back(), L' ');
    EXPECT_EQ(long_path(temp.path() / "kurz"), temp.path() / "kurz");
    // Made in the long form by hand: the store's calls take the plain paths.
    auto make_file = [](const fs::path& file) {
        Handle handle(CreateFileW(long_path(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(handle.valid()) << GetLastError();
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(handle.get(), "Hallo", 5, &written, nullptr));
    };
    auto exists = [](const fs::path& entry) {
        return GetFileAttributesW(long_path(entry).c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    ASSERT_NO_FATAL_FAILURE(make_file(brief));
    ASSERT_TRUE(CreateDirectoryW(long_path(folder).c_str(), nullptr));
    ASSERT_NO_FATAL_FAILURE(make_file(folder / L"innen "));
    ASSERT_FALSE(exists(deep / L"Brief"));

    EXPECT_TRUE(has_entries(folder));
    EXPECT_FALSE(file_system::is_link(brief));
    const fs::path copy = deep / L"Kopie ";
    EXPECT_EQ(file_system::copy_file_contents(brief, copy), std::error_code());
    EXPECT_EQ(file_system::copy_metadata(brief, copy, false), std::error_code());
    EXPECT_TRUE(exists(copy));
    EXPECT_EQ(file_system::remove_entry(copy), std::error_code());
    EXPECT_FALSE(exists(copy));
    const fs::path renamed = deep / L"Umbenannt ";
    EXPECT_EQ(file_system::rename_entry(brief, renamed), std::error_code());
    EXPECT_TRUE(exists(renamed));
    EXPECT_NO_THROW(durable_replace(renamed, brief));
    EXPECT_TRUE(exists(brief));
    EXPECT_EQ(file_system::remove_tree(folder, false), std::nullopt);
    EXPECT_FALSE(exists(folder));
    EXPECT_FALSE(has_entries(folder));
    EXPECT_EQ(file_system::remove_tree(deep, false), std::nullopt);
    EXPECT_FALSE(exists(deep));
}

// ------------------------------------------------------------------ deep trees

// The test's own reach into a deep tree: Win32 in the long form, independent of the
// store's calls (the standard library's listing stops near MAX_PATH).
bool exists_long(const fs::path& entry) {
    return GetFileAttributesW(long_path(entry).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void write_long(const fs::path& file, const std::string& bytes) {
    fs::path level;
    for (const auto& part : file.parent_path()) {
        level /= part;
        if (!level.has_relative_path() || exists_long(level)) continue;
        ASSERT_TRUE(CreateDirectoryW(long_path(level).c_str(), nullptr)) << GetLastError();
    }
    Handle handle(CreateFileW(long_path(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(handle.valid()) << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                          nullptr));
}

std::string read_long(const fs::path& file) {
    Handle handle(CreateFileW(long_path(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return "<unreadable>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(handle.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    return bytes;
}

// As test::folder_tree: relative path ('/' separated) to the bytes, "<dir>" for a directory.
void read_tree(const fs::path& root, const std::string& relative,
               std::map<std::string, std::string>& tree) {
    const fs::path folder = relative.empty() ? root : root / path_from_utf8(relative);
    WIN32_FIND_DATAW data;
    HANDLE found = FindFirstFileW(long_path(folder / L"*").c_str(), &data);
    if (found == INVALID_HANDLE_VALUE) {
        tree[relative + "/*"] = "<unlisted>";
        return;
    }
    std::vector<std::string> directories;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::string child = (relative.empty() ? "" : relative + "/") + path_to_utf8(name);
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            tree[child] = "<dir>";
            directories.push_back(child);
        } else {
            tree[child] = read_long(folder / name);
        }
    } while (FindNextFileW(found, &data));
    FindClose(found);
    for (const auto& directory : directories) read_tree(root, directory, tree);
}

std::map<std::string, std::string> read_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    read_tree(root, "", tree);
    return tree;
}

// The last write time in 100 ns steps, 0 when it cannot be read.
unsigned long long written_at(const fs::path& entry) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(long_path(entry).c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
           data.ftLastWriteTime.dwLowDateTime;
}

class WindowsDeepTree : public WindowsArchiver {
protected:
    void TearDown() override {
        // The temp folder's own clean-up cannot reach this deep.
        file_system::remove_tree(fs::absolute(temp_.path()), true);
        WindowsArchiver::TearDown();
    }
};

// A working folder whose tree reaches past 300 characters, on a system without the
// long-path switch: locked, moved into the store, listed, restored with its times,
// completed after a move that was killed while it deleted the folder, and pruned. Under
// Wine as on Windows the standard library's listing fails on such a tree.
TEST_F(WindowsDeepTree, GoesThroughLockMoveListRestoreCompletionAndPrune) {
    const fs::path folder = fs::absolute(temp_.path()) / "Arbeitsordner";
    fs::path deep = folder;
    while (deep.wstring().size() < 300) deep /= path_from_utf8("Unterordner mit Ümlaut");
    const fs::path letter = deep / path_from_utf8("Brief an Jürgen.txt");
    ASSERT_NO_FATAL_FAILURE(write_long(letter, "tief"));
    ASSERT_NO_FATAL_FAILURE(write_long(folder / "oben.txt", "oben"));
    {
        // An old time, which a copy that loses it could not match by chance.
        Handle handle(CreateFileW(long_path(letter).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        const FILETIME old_time{0x5A5A0000u, 0x01D00000u};
        ASSERT_TRUE(handle.valid() && SetFileTime(handle.get(), nullptr, nullptr, &old_time));
    }
    const unsigned long long letter_time = written_at(letter);
    const auto documents = read_tree(folder);
    const std::string letter_key = [&] {
        std::string key = path_to_utf8(letter.lexically_relative(folder));
        std::replace(key.begin(), key.end(), '\\', '/');
        return key;
    }();
    ASSERT_EQ(documents.at(letter_key), "tief");

    // The lock: archived, compared and read back whole.
    const fs::path archive = fs::absolute(temp_.path()) / "daten.7z";
    ASSERT_NO_THROW(create_archive(folder, archive, kPassword));
    const fs::path extracted = fs::absolute(temp_.path()) / "entpackt";
    ASSERT_NO_THROW(extract_archive(archive, extracted, kPassword));
    EXPECT_EQ(read_tree(extracted), documents);

    const fs::path first = move_to_backup(folder, 3);
    EXPECT_FALSE(exists_long(folder));
    EXPECT_EQ(read_tree(first), documents);
    EXPECT_EQ(list_backups(), std::vector<fs::path>{first});

    ASSERT_NO_THROW(restore_backup(first, folder));
    EXPECT_EQ(read_tree(folder), documents);
    EXPECT_EQ(written_at(letter), letter_time);

    // A move killed while it deleted the folder left part of it, and a new file came in:
    // the start puts back what only the copy holds.
    ASSERT_TRUE(DeleteFileW(long_path(letter).c_str()));
    ASSERT_NO_FATAL_FAILURE(write_long(deep / "neu.txt", "neu"));
    test::write_file(APPDATA() / "backup-move.json",
                     nlohmann::json{{"source", path_to_utf8(folder)}, {"backup", path_to_utf8(first)}}
                         .dump());
    std::optional<FinishedMove> finished;
    ASSERT_NO_THROW(finished = finish_interrupted_move());
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(finished->put_back);
    auto completed = documents;
    completed[letter_key.substr(0, letter_key.rfind('/')) + "/neu.txt"] = "neu";
    EXPECT_EQ(read_tree(folder), completed);
    EXPECT_EQ(written_at(letter), letter_time);

    // One backup kept: the second move prunes the first.
    const fs::path second = move_to_backup(folder, 1);
    EXPECT_EQ(list_backups(), std::vector<fs::path>{second});
    EXPECT_FALSE(exists_long(first));
    EXPECT_EQ(read_tree(second), completed);
    // Nothing of the pruned backup is left aside in the data folder.
    WIN32_FIND_DATAW data;
    HANDLE left = FindFirstFileW(long_path(APPDATA() / L".kestrova-*").c_str(), &data);
    EXPECT_EQ(left, INVALID_HANDLE_VALUE) << path_to_utf8(data.cFileName);
    if (left != INVALID_HANDLE_VALUE) FindClose(left);
}

TEST_F(WindowsArchiver, ArchivesCrossBetweenWindowsAndLinux7Zip) {
    if (!under_wine()) GTEST_SKIP() << "needs Wine: the Linux 7-Zip runs beside the Windows one";
    const fs::path source = temp_ / "Arbeitsordner";
    make_documents(source);
    // The password reaches the Linux archiver the way ours does: UTF-8 on its input.
    test::write_file(temp_ / "password", std::string(kPassword) + "\n");
    const std::string password_file = shell_quoted(unix_path(temp_ / "password"));
    // Its own session: no archiver build may read a terminal instead of the input.
    const std::string linux_7z = "LC_ALL=C.UTF-8 setsid -w 7zz";
    std::string log;

    // Windows made, Linux opens.
    const fs::path ours = temp_ / "windows.7z";
    create_archive(source, ours, kPassword);
    const fs::path from_windows = temp_ / "von_windows";
    ASSERT_EQ(run_linux_shell(linux_7z + " x -sccUTF-8 " + shell_quoted(unix_path(ours)) + " -o" +
                                  shell_quoted(unix_path(from_windows)) + " -y < " + password_file,
                              temp_.path(), log),
              0)
        << log;
    EXPECT_EQ(test::folder_tree(from_windows), test::folder_tree(source));

    // Linux made, Windows opens.
    const fs::path theirs = temp_ / "linux.7z";
    ASSERT_EQ(run_linux_shell("cd " + shell_quoted(unix_path(source)) + " && " + linux_7z +
                                  " a -t7z " + shell_quoted(unix_path(theirs)) +
                                  " . -p -sccUTF-8 -mhe=on -y < " + password_file,
                              temp_.path(), log),
              0)
        << log;
    const fs::path from_linux = temp_ / "von_linux";
    extract_archive(theirs, from_linux, kPassword);
    EXPECT_EQ(test::folder_tree(from_linux), test::folder_tree(source));
    // The Linux archive hides its names too: a wrong password cannot even list it.
    EXPECT_THROW(validate_7z_archive(theirs, "falsch"), Error);
}

}  // namespace
}  // namespace kestrova

#endif  // _WIN32
