#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/app_folders.hpp"
#include "storage/backup_store.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using namespace kestrova;
using kestrova::test::read_file;
using kestrova::test::write_file;

namespace {

using namespace std::chrono_literals;

// The name part that a move at local time `when` gives a backup.
std::string stamp_at(std::time_t when) { return local_time_text("%Y-%m-%d_%H-%M-%S", when); }

// Gives a file or directory the time `age` before one moment fixed for the whole run,
// so equal ages give equal times.
void set_age(const fs::path& path, std::chrono::seconds age) {
#ifdef _WIN32
    // The standard library cannot set a directory's time here.
    static const FILETIME now = [] {
        FILETIME time;
        GetSystemTimeAsFileTime(&time);
        return time;
    }();
    ULARGE_INTEGER value{{now.dwLowDateTime, now.dwHighDateTime}};
    value.QuadPart -= static_cast<ULONGLONG>(age.count()) * 10'000'000ULL;
    const FILETIME time{value.LowPart, value.HighPart};
    HANDLE handle = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << path;
    EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &time)) << path;
    CloseHandle(handle);
#else
    static const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(path, now - age);
#endif
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> result;
    for (const auto& path : paths) result.push_back(path_to_utf8(path.filename()));
    return result;
}

std::set<std::string> store_entries(const fs::path& folder = BACKUP_ROOT()) {
    std::set<std::string> result;
    if (!fs::exists(folder)) return result;
    for (const auto& entry : fs::directory_iterator(folder))
        result.insert(path_to_utf8(entry.path().filename()));
    return result;
}

class BackupStore : public test::DataFolderTest {
protected:
    // A small working folder "Arbeit" with a nested file, last changed `age` ago.
    fs::path make_working_folder(std::chrono::seconds age = 0s) {
        const fs::path folder = temp_ / "work" / "Arbeit";
        write_file(folder / "a.txt", "eins");
        write_file(folder / "unter" / "b.txt", "zwei");
        set_age(folder / "unter", age);
        set_age(folder, age);
        return folder;
    }
};

TEST_F(BackupStore, MoveWithinOneVolumeRenamesKeepingTheFolderTime) {
    const fs::path folder = make_working_folder(3h);
    const auto before_time = fs::last_write_time(folder);
    const std::time_t start = std::time(nullptr);

    const fs::path backup = move_to_backup(folder, 3);

    const std::time_t end = std::time(nullptr);
    EXPECT_EQ(backup.parent_path(), BACKUP_ROOT());
    std::set<std::string> allowed;
    for (std::time_t t = start; t <= end; ++t) allowed.insert("Arbeit_" + stamp_at(t));
    EXPECT_TRUE(allowed.count(path_to_utf8(backup.filename()))) << backup;
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(read_file(backup / "unter" / "b.txt"), "zwei");
    EXPECT_EQ(fs::last_write_time(backup), before_time);
}

TEST_F(BackupStore, NameTakesTheFirstFreeCounter) {
    // Names for this second and the next two are taken up to counter 1 (a directory and a
    // file), so the move lands on counter 2 whichever of those seconds it sees.
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t <= now + 2; ++t) {
        fs::create_directories(BACKUP_ROOT() / ("Arbeit_" + stamp_at(t)));
        write_file(BACKUP_ROOT() / ("Arbeit_" + stamp_at(t) + "_1"), "Datei, kein Backup");
    }
    const fs::path backup = move_to_backup(make_working_folder(), 100);

    const std::string name = path_to_utf8(backup.filename());
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Arbeit_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_2)")))
        << name;
    EXPECT_EQ(read_file(backup / "a.txt"), "eins");
    EXPECT_EQ(read_file(BACKUP_ROOT() / ("Arbeit_" + stamp_at(now) + "_1")), "Datei, kein Backup");
}

TEST_F(BackupStore, ListsDirectoriesNewestFirstEqualTimesInListingOrder) {
    EXPECT_TRUE(list_backups().empty());  // no store yet

    const fs::path root = BACKUP_ROOT();
    for (const char* name : {"b", "a", "c"}) fs::create_directories(root / name);
    // Enough equal times that an unstable sort would shuffle them.
    std::vector<std::string> equal;
    for (int i = 0; i < 40; ++i) equal.push_back("gleich" + std::to_string(i));
    for (const auto& name : equal) fs::create_directories(root / name);
    write_file(root / "notiz.txt", "neueste Datei, aber kein Backup");
    set_age(root / "b", 1h);
    set_age(root / "c", 2h);
    set_age(root / "a", 3h);
    for (const auto& name : equal) set_age(root / name, 5h);

    std::vector<std::string> expected = {"b", "c"};
#ifndef _WIN32
    // A link to a directory counts with its target's time; a dangling link not at all.
    const fs::path target = temp_ / "anderswo";
    fs::create_directories(target);
    set_age(target, 150min);
    fs::create_directory_symlink(target, root / "verweis");
    fs::create_symlink(temp_ / "nirgends", root / "kaputt");
    expected.push_back("verweis");
#endif
    expected.push_back("a");
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = path_to_utf8(entry.path().filename());
        if (name.rfind("gleich", 0) == 0) expected.push_back(name);
    }

    EXPECT_EQ(names(list_backups()), expected);
}

struct PruneCase {
    long long keep;
    bool new_is_oldest;  // the moved folder was last changed before every other backup
    std::set<std::string> kept_others;
};

void PrintTo(const PruneCase& c, std::ostream* out) {
    *out << "keep " << c.keep << (c.new_is_oldest ? ", new backup oldest" : ", new backup newest");
}

class BackupPruning : public BackupStore, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(BackupPruning, KeepsTheNewBackupAndTheNewestOthers) {
    const PruneCase& c = GetParam();
    for (int i = 1; i <= 4; ++i) {
        const fs::path old = BACKUP_ROOT() / ("alt" + std::to_string(i));
        write_file(old / "inhalt" / "x.txt", "alt");
        set_age(old, std::chrono::hours(5 - i));  // alt4 is the newest
    }
    write_file(BACKUP_ROOT() / "notiz.txt", "bleibt");
    set_age(BACKUP_ROOT() / "notiz.txt", 24h);

    const fs::path backup = move_to_backup(make_working_folder(c.new_is_oldest ? 10h : 0s), c.keep);

    std::set<std::string> expected = c.kept_others;
    expected.insert(path_to_utf8(backup.filename()));
    expected.insert("notiz.txt");
    EXPECT_EQ(store_entries(), expected);
    EXPECT_EQ(read_file(backup / "a.txt"), "eins");
    EXPECT_EQ(read_file(BACKUP_ROOT() / "notiz.txt"), "bleibt");
}

INSTANTIATE_TEST_SUITE_P(KeepCounts, BackupPruning,
                         ::testing::Values(PruneCase{-2, false, {}}, PruneCase{0, false, {}},
                                           PruneCase{1, false, {}},
                                           PruneCase{3, false, {"alt4", "alt3"}},
                                           PruneCase{5, false, {"alt4", "alt3", "alt2", "alt1"}},
                                           PruneCase{0, true, {}}, PruneCase{1, true, {}},
                                           PruneCase{3, true, {"alt4", "alt3"}}));

TEST_F(BackupStore, CopyFailsAtOnceWhenTheDestinationCannotBeCreated) {
    write_file(temp_ / "quelle" / "a.txt", "a");
    write_file(temp_ / "datei", "kein Ordner");
    EXPECT_THROW(copy_tree_preserving(temp_ / "quelle", temp_ / "datei" / "ziel"), Error);
    EXPECT_EQ(read_file(temp_ / "datei"), "kein Ordner");
}

TEST_F(BackupStore, RestoreFillsAMissingOrEmptyWorkingFolderAndRefusesAFullOne) {
    const fs::path backup = BACKUP_ROOT() / "Arbeit_2026-01-02_03-04-05";
    write_file(backup / "a.txt", "eins");
    write_file(backup / "unter" / "b.txt", "zwei");
    const auto expected = test::folder_tree(backup);
    const fs::path work = temp_ / "work" / "Arbeit";

    restore_backup(backup, work);  // missing, its parent too
    EXPECT_EQ(test::folder_tree(work), expected);
    EXPECT_EQ(store_entries(work.parent_path()), std::set<std::string>{"Arbeit"});

    try {
        restore_backup(backup, work);
        ADD_FAILURE() << "a working folder with entries was restored over";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Der Arbeitsordner ist nicht leer.");
    }
    EXPECT_EQ(test::folder_tree(work), expected);

    fs::remove_all(work);
    fs::create_directories(work);
    restore_backup(backup, work);  // empty
    EXPECT_EQ(test::folder_tree(work), expected);
    EXPECT_EQ(store_entries(work.parent_path()), std::set<std::string>{"Arbeit"});
    EXPECT_EQ(store_entries(APPDATA()), std::set<std::string>{"backups"});
}

// A move record as a lock writes it before deleting the working folder, and the state a
// kill may leave the working folder in; the next start finishes the deletion only when
// what is left is part of the whole copy in the store, and otherwise puts back what the
// folder lacks, leaving what the user changed there as it is.
using Tree = std::map<std::string, std::string>;

struct InterruptedMove {
    const char* name;
    Tree left;   // relative path to content; empty: no working folder
    Tree after;  // empty: the rest was deleted
};

class MoveRecord : public BackupStore {
protected:
    fs::path backup() const { return BACKUP_ROOT() / "Arbeit_2026-01-02_03-04-05"; }
    fs::path work() const { return temp_ / "work" / "Arbeit"; }
    fs::path record() const { return APPDATA() / "backup-move.json"; }

    // The whole copy, what the kill left of the working folder, and the record.
    void lay_out(const Tree& left) const {
        write_file(backup() / "a.txt", "eins");
        write_file(backup() / "unter" / "b.txt", "zwei");
        for (const auto& [relative, content] : left) {
            const fs::path file = work() / path_from_utf8(relative);
            const fs::path copy = backup() / path_from_utf8(relative);
            write_file(file, content);
            // A file the move left has the time of the copy in the store, to the last tick
            // (the standard library sets whole seconds only on Windows).
            if (fs::exists(copy) && read_file(copy) == content) {
                ASSERT_EQ(file_system::copy_metadata(copy, file, false), std::error_code());
            }
        }
        write_file(record(), nlohmann::json{{"source", path_to_utf8(work())},
                                            {"backup", path_to_utf8(backup())}}
                                 .dump());
    }
};

class FinishInterruptedMove : public MoveRecord,
                              public ::testing::WithParamInterface<InterruptedMove> {};

TEST_P(FinishInterruptedMove, DeletesOnlyWhatTheStoreHoldsWholeAndNeverGoesOnPartial) {
    const InterruptedMove& c = GetParam();
    lay_out(c.left);

    const auto finished = finish_interrupted_move();

    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->backup, backup());
    EXPECT_EQ(finished->put_back, !c.after.empty());
    if (c.after.empty()) {
        EXPECT_FALSE(fs::exists(work()));
    } else {
        EXPECT_EQ(test::folder_tree(work()), c.after);
    }
    EXPECT_EQ(test::folder_tree(backup()), (Tree{{"a.txt", "eins"}, {"unter", "<dir>"}, {"unter/b.txt", "zwei"}}));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(finish_interrupted_move(), std::nullopt);  // once only
}

void PrintTo(const InterruptedMove& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(
    WorkingFolderStates, FinishInterruptedMove,
    ::testing::Values(
        InterruptedMove{"deleted", {}, {}},
        InterruptedMove{"partly deleted", {{"unter/b.txt", "zwei"}}, {}},
        InterruptedMove{"an office lock file beside the rest",
                        {{"unter/b.txt", "zwei"}, {".~lock.a.txt#", "x"}},
                        {{".~lock.a.txt#", "x"}, {"a.txt", "eins"}, {"unter", "<dir>"}, {"unter/b.txt", "zwei"}}},
        InterruptedMove{"a file the copy lacks",
                        {{"neu.txt", "neu"}},
                        {{"neu.txt", "neu"}, {"a.txt", "eins"}, {"unter", "<dir>"}, {"unter/b.txt", "zwei"}}},
        InterruptedMove{"a changed file",
                        {{"a.txt", "anders"}},
                        {{"a.txt", "anders"}, {"unter", "<dir>"}, {"unter/b.txt", "zwei"}}}));

// A record whose whole copy is gone, or that names none, says nothing of what the
// working folder lacks: the start and the lock stop, the record and the folder stay as
// they are, and the message names the record file as the way out. Without the folder
// there is nothing to settle and the record goes.
TEST_F(MoveRecord, ARecordWithoutItsCopyStopsStartAndLockAndStays) {
    struct Case {
        const char* name;
        bool folder_left;
        bool readable;
        bool stops;
    };
    const Case cases[] = {{"copy gone, folder left", true, true, true},
                          {"record names nothing", true, false, true},
                          {"copy and folder gone", false, true, false}};
    const std::pair<const char*, std::function<void()>> callers[] = {
        {"start", [] { finish_interrupted_move(); }}, {"lock", [] { settle_unfinished_move(); }}};
    for (const Case& c : cases) {
        for (const auto& [caller, call] : callers) {
            SCOPED_TRACE(std::string(c.name) + ", " + caller);
            lay_out(c.folder_left ? Tree{{"unter/b.txt", "zwei"}} : Tree{});
            fs::remove_all(backup());
            if (!c.readable) write_file(record(), "{\"source\": 7}");
            const std::string record_text = read_file(record());
            const auto folder_before =
                fs::exists(work()) ? test::folder_tree(work()) : std::map<std::string, std::string>{};

            if (c.stops) {
                try {
                    call();
                    ADD_FAILURE() << "went on without the copy";
                } catch (const Error& e) {
                    EXPECT_NE(e.message().find("\"" + path_to_utf8(record()) + "\""),
                              std::string::npos)
                        << e.message();
                }
                EXPECT_EQ(read_file(record()), record_text);
                EXPECT_EQ(test::folder_tree(work()), folder_before);
            } else {
                EXPECT_NO_THROW(call());
                EXPECT_FALSE(fs::exists(record()));
            }
            fs::remove_all(temp_ / "work");
            fs::remove(record());
        }
    }
}

#ifndef _WIN32

// What cannot be put back keeps the record and stops the start with a message that
// names the whole copy; the next start puts back the rest.
TEST_F(MoveRecord, APutBackThatFailsKeepsTheRecordAndNamesTheWholeCopy) {
    lay_out({{"neu.txt", "neu"}});
    ASSERT_EQ(::mkfifo((backup() / "rohr").c_str(), 0600), 0);

    try {
        finish_interrupted_move();
        ADD_FAILURE() << "a partial put-back passed";
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("\"" + path_to_utf8(backup()) + "\""), std::string::npos)
            << e.message();
        EXPECT_NE(e.message().find("rohr"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(fs::exists(record()));

    fs::remove(backup() / "rohr");
    const auto finished = finish_interrupted_move();
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(finished->put_back);
    EXPECT_EQ(test::folder_tree(work()),
              (Tree{{"neu.txt", "neu"}, {"a.txt", "eins"}, {"unter", "<dir>"}, {"unter/b.txt", "zwei"}}));
    EXPECT_FALSE(fs::exists(record()));
}

// A lock tried again after a move whose put-back failed archives a folder that lacks
// part of the recorded copy: the move puts it back and refuses, the copy stays; the
// next move goes through as usual.
TEST_F(MoveRecord, AMoveWhileAnotherIsUnfinishedPutsBackAndRefuses) {
    lay_out({{"unter/b.txt", "zwei"}});
    const auto store_before = store_entries();

    try {
        move_to_backup(work(), 1);
        ADD_FAILURE() << "a folder short of the recorded copy was moved";
    } catch (const Error& e) {
        EXPECT_NE(e.message().find(path_to_utf8(backup())), std::string::npos) << e.message();
    }
    EXPECT_EQ(test::folder_tree(work()), (Tree{{"a.txt", "eins"}, {"unter", "<dir>"}, {"unter/b.txt", "zwei"}}));
    EXPECT_EQ(store_entries(), store_before);
    EXPECT_FALSE(fs::exists(record()));

    const fs::path made = move_to_backup(work(), 1);
    EXPECT_EQ(list_backups(), std::vector<fs::path>{made});
}

#endif

#ifndef _WIN32

// What a tree holds, entry by entry: kind, mode, modification time (ns), content or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> result;
    auto record = [&](const fs::path& path, const std::string& relative) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) throw Error("lstat " + path.string());
        std::string value = std::to_string(info.st_mode) + " " +
                            std::to_string(info.st_mtim.tv_sec) + "." +
                            std::to_string(info.st_mtim.tv_nsec) + " ";
        if (S_ISLNK(info.st_mode))
            value += "-> " + fs::read_symlink(path).string();
        else if (S_ISREG(info.st_mode))
            value += read_file(path);
        result[relative] = value;
    };
    record(root, ".");
    for (const auto& entry : fs::recursive_directory_iterator(root))
        record(entry.path(), entry.path().lexically_relative(root).string());
    return result;
}

void set_times(const fs::path& path, long seconds_ago) {
    const struct timespec times[2] = {{std::time(nullptr) - seconds_ago, 0},
                                      {std::time(nullptr) - seconds_ago, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Files and folders of every kind a working folder may hold, each with a time of its own.
void fill_working_folder(const fs::path& folder) {
    write_file(folder / "brief.txt", "Hallo");
    write_file(folder / "leer.txt", "");
    write_file(folder / "Ünïcödé ß.txt", "äöü");
    write_file(folder / "nur-lesen.txt", "fest");
    write_file(folder / "unter" / "tief" / "daten.bin", std::string("\0\1\2\xff", 4));
    fs::create_directories(folder / "unter" / "leer");
    write_file(folder / "gesperrt" / "innen.txt", "drin");
    fs::create_symlink("brief.txt", folder / "verweis");
    fs::create_symlink("nirgends", folder / "kaputt");
    fs::permissions(folder / "brief.txt", fs::perms(0640));
    fs::permissions(folder / "nur-lesen.txt", fs::perms(0400));
    long age = 100;
    for (const char* file : {"brief.txt", "leer.txt", "Ünïcödé ß.txt", "nur-lesen.txt",
                             "unter/tief/daten.bin", "gesperrt/innen.txt", "verweis", "kaputt"})
        set_times(folder / file, age += 1000);
    // Directories last, deepest first: filling them changed their times.
    for (const char* directory : {"unter/tief", "unter/leer", "unter", "gesperrt", "."})
        set_times(folder / directory, age += 1000);
    fs::permissions(folder / "gesperrt", fs::perms(0500));
}

// Runs `chattr {flag}` on a path; false when the file system or the user cannot.
bool chattr(const char* flag, const fs::path& path) {
    const std::string command =
        std::string("chattr ") + flag + " '" + path.string() + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

// Takes the immutable mark off again, so the temp folders can be removed.
struct Immutable {
    fs::path path;
    bool set = chattr("+i", path);
    ~Immutable() {
        if (set) chattr("-i", path);
    }
};

TEST_F(BackupStore, PruningFollowsNoLinks) {
    const fs::path outside = temp_ / "anderswo";
    write_file(outside / "innen-ziel" / "bleibt.txt", "1");
    write_file(outside / "backup-ziel" / "bleibt.txt", "2");
    const fs::path old = BACKUP_ROOT() / "alt";
    write_file(old / "datei.txt", "weg");
    fs::create_directory_symlink(outside / "innen-ziel", old / "innen");
    set_age(old, 2h);
    fs::create_directory_symlink(outside / "backup-ziel", BACKUP_ROOT() / "verweis");
    set_age(outside / "backup-ziel", 3h);

    const fs::path backup = move_to_backup(make_working_folder(), 1);

    // The old backup is gone, its inner link removed as a link; a link among the
    // backups stays with what it names.
    EXPECT_EQ(store_entries(), (std::set<std::string>{path_to_utf8(backup.filename()), "verweis"}));
    EXPECT_TRUE(fs::is_symlink(BACKUP_ROOT() / "verweis"));
    EXPECT_EQ(read_file(outside / "innen-ziel" / "bleibt.txt"), "1");
    EXPECT_EQ(read_file(outside / "backup-ziel" / "bleibt.txt"), "2");
}

TEST_F(BackupStore, FailedRenameWithinOneVolumeChangesNothing) {
    const fs::path folder = make_working_folder();
    fill_working_folder(folder);
    const auto before = snapshot(folder);
    Immutable fixed{folder};
    if (!fixed.set) GTEST_SKIP() << "chattr +i does not work here (needs root and ext4 or tmpfs)";

    EXPECT_THROW(move_to_backup(folder, 3), Error);

    EXPECT_EQ(snapshot(folder), before);
    EXPECT_TRUE(store_entries().empty());
}

TEST_F(BackupStore, CopyGoesOnPastEntriesItCannotCopyAndFailsOnceAtTheEnd) {
    const fs::path source = temp_ / "quelle";
    fill_working_folder(source);
    ASSERT_EQ(::mkfifo((source / "unter" / "rohr").c_str(), 0600), 0);
    set_times(source / "unter", 50);
    auto expected = snapshot(source);
    expected.erase("unter/rohr");
    const fs::path destination = temp_ / "neu" / "tiefer" / "ziel";

    try {
        copy_tree_preserving(source, destination);
        ADD_FAILURE() << "copy of a pipe did not fail";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("rohr"), std::string::npos) << e.what();
    }

    EXPECT_EQ(snapshot(destination), expected);
}

TEST_F(BackupStore, RestoreThatFailsLeavesNothingBehind) {
    const fs::path backup = BACKUP_ROOT() / "Arbeit_2026-01-02_03-04-05";
    write_file(backup / "a.txt", "eins");
    ASSERT_EQ(::mkfifo((backup / "rohr").c_str(), 0600), 0);
    const fs::path work = temp_ / "work" / "Arbeit";

    EXPECT_THROW(restore_backup(backup, work), Error);

    EXPECT_TRUE(store_entries(work.parent_path()).empty());
    EXPECT_EQ(store_entries(APPDATA()), std::set<std::string>{"backups"});
}

// A tree whose deepest file lies further down than PATH_MAX, made from the open
// directories above it (no single call could name it).
void make_deep_tree(const fs::path& top) {
    fs::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name(200, 'd');
    for (int level = 0; level < 25; ++level) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    const int file = ::openat(fd, "tief.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(fd);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "tief", 4), 4);
    ::close(file);
}

// A backup deeper than a path can name cannot be copied back, but the prune removes it
// whole and leaves no discarded plain documents behind; what a killed prune left of
// such a tree goes with the next prune.
TEST_F(BackupStore, APruneRemovesATreeDeeperThanAPathCanName) {
    const fs::path deep = BACKUP_ROOT() / "Arbeit_2020-01-01_00-00-00";
    ASSERT_NO_FATAL_FAILURE(make_deep_tree(deep));
    ASSERT_NO_FATAL_FAILURE(make_deep_tree(APPDATA() / ".kestrova-discard-abcd1234"));

    EXPECT_THROW(restore_backup(deep, temp_ / "wieder" / "Arbeit"), Error);
    EXPECT_FALSE(fs::exists(temp_ / "wieder" / "Arbeit"));

    const fs::path made = move_to_backup(make_working_folder(), 1);

    EXPECT_EQ(list_backups(), std::vector<fs::path>{made});
    EXPECT_EQ(store_entries(APPDATA()), std::set<std::string>{"backups"});
    EXPECT_TRUE(store_entries(temp_ / "wieder").empty());
}

// Small tmpfs mounts for faults a delete really meets; all that are left under `root`
// (also where a rename has taken them) go when it does.
struct Mounts {
    fs::path root;
    bool mount(const fs::path& at) const {
        fs::create_directories(at);
        return std::system(("mount -t tmpfs -o size=256k tmpfs '" + at.string() + "' 2>/dev/null")
                               .c_str()) == 0;
    }
    ~Mounts() { unmount_all(); }
    void unmount_all() const {
        std::vector<std::string> targets;
        std::istringstream table(read_file("/proc/self/mounts"));
        for (std::string device, target, rest; table >> device >> target && std::getline(table, rest);)
            if (target.rfind(root.string(), 0) == 0) targets.push_back(target);
        for (auto it = targets.rbegin(); it != targets.rend(); ++it)
            (void)!std::system(("umount '" + *it + "'").c_str());
    }
};

// A delete that stops part-way never leaves the backup listed with a new time (the next
// prune would then take a newer backup instead); one that cannot start touches nothing.
TEST_F(BackupStore, ADeleteThatFailsLeavesNoHalfDeletedBackupListed) {
    enum class Fault { None, MountInside, IsMountPoint, StoreElsewhereMountInside, UnfinishedMove };
    struct Case {
        const char* name;
        Fault fault;
        bool fails;
        bool listed_after;
    };
    const Case cases[] = {
        {"nothing in the way", Fault::None, false, false},
        {"a mount point inside", Fault::MountInside, true, false},
        {"the backup a mount point", Fault::IsMountPoint, true, true},
        {"a store on another volume, a mount point inside", Fault::StoreElsewhereMountInside, true,
         true},
        {"the copy of an unfinished move", Fault::UnfinishedMove, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mounts mounts{temp_.path()};
        std::unique_ptr<test::TempDir> elsewhere;
        if (c.fault == Fault::StoreElsewhereMountInside) {
            elsewhere = std::make_unique<test::TempDir>("/dev/shm");
            fs::remove_all(BACKUP_ROOT());
            fs::create_directory_symlink(elsewhere->path(), BACKUP_ROOT());
            mounts.root = elsewhere->path();
        }
        const fs::path backup = BACKUP_ROOT() / "Arbeit_2024-01-01_10-00-00";
        if (c.fault == Fault::IsMountPoint && !mounts.mount(backup)) GTEST_SKIP() << "needs root";
        write_file(backup / "a.txt", "eins");
        if (c.fault == Fault::MountInside || c.fault == Fault::StoreElsewhereMountInside) {
            if (!mounts.mount(backup / "innen")) GTEST_SKIP() << "needs root";
            write_file(backup / "innen" / "x.txt", "x");
        }
        if (c.fault == Fault::UnfinishedMove)
            write_file(APPDATA() / "backup-move.json",
                       nlohmann::json{{"source", path_to_utf8(temp_ / "work" / "Arbeit")},
                                      {"backup", path_to_utf8(backup)}}
                           .dump());
        set_age(backup, 2h);
        const auto time_before = fs::last_write_time(backup);

        bool failed = false;
        try {
            delete_backup(backup);
        } catch (const Error& e) {
            failed = true;
            if (c.fault == Fault::MountInside) {
                EXPECT_NE(e.message().find(".kestrova-discard-"), std::string::npos) << e.message();
            }
        }
        EXPECT_EQ(failed, c.fails);
        EXPECT_EQ(list_backups().size(), c.listed_after ? 1u : 0u);
        if (c.listed_after) {
            EXPECT_EQ(fs::last_write_time(backup), time_before);
        }
        if (c.fault == Fault::IsMountPoint || c.fault == Fault::UnfinishedMove) {
            EXPECT_EQ(read_file(backup / "a.txt"), "eins");
        }
        if (c.fault == Fault::MountInside) {
            // Once the fault is gone, the next delete takes what the failed one left.
            mounts.unmount_all();
            write_file(BACKUP_ROOT() / "anderes" / "b.txt", "b");
            delete_backup(BACKUP_ROOT() / "anderes");
        }
        if (c.fault != Fault::UnfinishedMove) {
            EXPECT_EQ(store_entries(APPDATA()), std::set<std::string>{"backups"});
        }
        // Next case from a clean slate.
        mounts.unmount_all();
        fs::remove_all(APPDATA());
        fs::create_directories(BACKUP_ROOT());
    }
}

// A file whose path in the store, with the longest name a move may give its backup
// ("Arbeit_{timestamp}_{nnn}"), comes to the system's limit (PATH_MAX 4096 with its NUL)
// is accepted, and its backup copies back; one character more is refused before any
// work, naming the file.
TEST_F(BackupStore, ALockRefusesAFolderWhoseBackupCouldNotBeCopiedBack) {
    const fs::path work = temp_ / "work" / "Arbeit";
    const std::size_t limit = *file_system::path_limits(temp_.path()).path;
    ASSERT_EQ(limit, 4095u);
    const std::size_t in_store = (BACKUP_ROOT() / "Arbeit_2026-01-02_03-04-05_123").native().size();
    for (const std::size_t over : {0, 1}) {
        SCOPED_TRACE(over ? "one character too long" : "at the limit");
        // Folders of 200 characters, then a file name that makes up the rest.
        std::size_t room = limit - in_store - 1 + over;
        fs::path relative;
        while (room > 250) {
            relative /= std::string(200, 'd');
            room -= 201;
        }
        relative /= std::string(room - 4, 'f') + ".txt";
        write_file(work / relative, "tief");
        write_file(work / "a.txt", "eins");

        if (over) {
            try {
                check_backup_fits(work);
                ADD_FAILURE() << "a backup that could not be copied back was accepted";
            } catch (const Error& e) {
                EXPECT_NE(e.message().find(path_to_utf8(work / relative)), std::string::npos)
                    << e.message().substr(0, 200);
            }
        } else {
            ASSERT_NO_THROW(check_backup_fits(work));
            const auto before = test::folder_tree(work);
            const fs::path backup = move_to_backup(work, 3);
            ASSERT_NO_THROW(restore_backup(backup, work));
            EXPECT_EQ(test::folder_tree(work), before);
        }
        fs::remove_all(temp_ / "work");
        fs::remove_all(BACKUP_ROOT());
    }
}

// A data folder on a volume that a small tmpfs fills; needs root (skipped otherwise).
class FullVolume : public BackupStore {
protected:
    void SetUp() override {
        BackupStore::SetUp();
        volume_ = temp_ / "voll";
        fs::create_directories(volume_);
        const std::string command =
            "mount -t tmpfs -o size=256k tmpfs '" + volume_.string() + "' 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
        if (!mounted_) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        seams::set_appdata(volume_ / "appdata");
    }
    void TearDown() override {
        if (mounted_) {
            EXPECT_EQ(std::system(("umount '" + volume_.string() + "'").c_str()), 0);
        }
        BackupStore::TearDown();
    }

    fs::path volume_;
    bool mounted_ = false;
};

TEST_F(FullVolume, AMoveIntoAFullStoreSaysTheDiskIsFull) {
    const fs::path folder = make_working_folder();
    write_file(folder / "gross.bin", std::string(1 << 20, 'x'));
    const auto before = snapshot(folder);

    try {
        move_to_backup(folder, 3);
        ADD_FAILURE() << "the move into a full store did not fail";
    } catch (const Error& e) {
        const std::string message = e.message();
        EXPECT_NE(message.find("Der Datenträger ist voll"), std::string::npos) << message;
        EXPECT_EQ(message.find("Input/output"), std::string::npos) << message;
    }
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_TRUE(store_entries().empty());
    EXPECT_EQ(store_entries(APPDATA()), std::set<std::string>{"backups"});
}

// The working folder on one file system and the data folder on another.
class CrossVolume : public BackupStore {
protected:
    void SetUp() override {
        BackupStore::SetUp();
        struct stat here {};
        ASSERT_EQ(::stat(temp_.path().c_str(), &here), 0);
        for (const char* candidate : {"/dev/shm", "/tmp", "/var/tmp"}) {
            struct stat there {};
            if (::stat(candidate, &there) == 0 && there.st_dev != here.st_dev &&
                ::access(candidate, W_OK) == 0) {
                other_ = std::make_unique<test::TempDir>(candidate);
                break;
            }
        }
        if (!other_) GTEST_SKIP() << "no second file system for a cross-volume move";
        seams::set_appdata(other_->path() / "appdata");
    }

    std::unique_ptr<test::TempDir> other_;
};

TEST_F(CrossVolume, MoveCopiesEverythingWithTimesModesAndLinksThenDeletesTheSource) {
    const fs::path folder = temp_ / "work" / "Arbeit";
    fill_working_folder(folder);
    const auto before = snapshot(folder);
    // What a run killed during its copy left beside the store.
    write_file(APPDATA() / ".kestrova-backup-copy-abcd1234" / "halb.txt", "halb");

    const fs::path backup = move_to_backup(folder, 3);

    EXPECT_EQ(backup.parent_path(), BACKUP_ROOT());
    EXPECT_EQ(snapshot(backup), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(store_entries(APPDATA()), std::set<std::string>{"backups"});
}

TEST_F(CrossVolume, DeletionStoppedPartWayPutsTheWorkingFolderBackWhole) {
    const fs::path folder = temp_ / "work" / "Arbeit";
    fill_working_folder(folder);
    // Deletion goes in name order: everything before "z-ordner/zz-fest.txt" goes first.
    write_file(folder / "a-erste.txt", "erste");
    write_file(folder / "z-ordner" / "a.txt", "vor dem festen");
    write_file(folder / "z-ordner" / "zz-fest.txt", "lässt sich nicht löschen");
    set_times(folder / "z-ordner", 40);
    set_times(folder, 30);
    // A second name for the first file shows whether it was deleted and put back.
    fs::create_hard_link(folder / "a-erste.txt", temp_ / "zweiter-name");
    const auto before = snapshot(folder);
    Immutable fixed{folder / "z-ordner" / "zz-fest.txt"};
    if (!fixed.set) GTEST_SKIP() << "chattr +i does not work here (needs root and ext4 or tmpfs)";

    try {
        move_to_backup(folder, 3);
        ADD_FAILURE() << "move did not fail";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("zz-fest.txt"), std::string::npos) << e.what();
    }

    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(fs::hard_link_count(temp_ / "zweiter-name"), 1u) << "deletion never started";
    EXPECT_TRUE(store_entries().empty());
    EXPECT_EQ(store_entries(APPDATA()), std::set<std::string>{"backups"});
}

#endif  // _WIN32

}  // namespace
