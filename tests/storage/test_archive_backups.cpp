// Backups kept as archives, with the real archiver: the lock keeps the archive it replaces
// and deletes the plain folder, the store counts both kinds together, and an archive
// backup is opened and restored by extracting it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kill_support.hpp"
#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "system/error.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace kestrova;
using kestrova::test::entries;
using kestrova::test::folder_tree;
using kestrova::test::read_file;
using kestrova::test::write_file;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPassword = "Archiv-Passwort ä€";

std::map<std::string, std::string> extracted(const fs::path& archive, const fs::path& scratch,
                                             const std::string& password = kPassword) {
    fs::remove_all(scratch);
    extract_archive(archive, scratch, password);
    return folder_tree(scratch);
}

class ArchiveBackups : public test::DataFolderTest {
protected:
    fs::path archive() const { return temp_ / "ablage" / "Tresor.7z"; }
    fs::path work() const { return temp_ / "arbeit" / "Arbeit"; }
    fs::path store() const { return appdata() / "backups"; }

    // The working folder in version `v`: names and bytes that say which it is.
    std::map<std::string, std::string> fill(int v) {
        fs::remove_all(work());
        const std::string n = std::to_string(v);
        write_file(work() / ("Brief-" + n + ".txt"), "Inhalt " + n);
        write_file(work() / "Akten" / "Vertrag.txt", "Vertrag in Fassung " + n);
        return folder_tree(work());
    }
};

// Three locks: the first has no archive to keep; each later one keeps the archive it
// replaced, byte for byte, and leaves nothing of the folder beside it.
TEST_F(ArchiveBackups, EachLockKeepsTheArchiveItReplacesAndDeletesThePlainFolder) {
    const auto first = fill(1);
    EXPECT_EQ(lock_keeping_archive(work(), archive(), kPassword, 3), std::nullopt);
    EXPECT_FALSE(fs::exists(work()));
    EXPECT_TRUE(list_backups().empty());
    EXPECT_EQ(extracted(archive(), temp_ / "x"), first);

    std::vector<std::string> archives{read_file(archive())};
    for (int v = 2; v <= 3; ++v) {
        SCOPED_TRACE("lock " + std::to_string(v));
        const auto content = fill(v);
        const auto kept = lock_keeping_archive(work(), archive(), kPassword, 3);
        ASSERT_TRUE(kept.has_value());
        EXPECT_TRUE(is_archive_backup(*kept));
        EXPECT_EQ(kept->parent_path(), store());
        const std::string name = path_to_utf8(kept->filename());
        EXPECT_EQ(name.rfind("Arbeit_", 0), 0u) << name;
        EXPECT_EQ(name.substr(name.size() - 3), ".7z");
        EXPECT_EQ(read_file(*kept), archives.back()) << "not the replaced archive";
        EXPECT_EQ(extracted(archive(), temp_ / "x"), content);
        EXPECT_FALSE(fs::exists(work()));
        // Nothing of the folder beside it, nothing but the store and the log in the data folder.
        EXPECT_TRUE(entries(work().parent_path()).empty());
        EXPECT_EQ(entries(appdata()), (std::set<std::string>{"backups", "kestrova.log"}));
        archives.push_back(read_file(archive()));
    }
    const auto backups = list_backups();
    ASSERT_EQ(backups.size(), 2u);
    // Newest first: the archive of the second lock, then that of the first.
    EXPECT_EQ(extracted(backups[0], temp_ / "x"), fill(2));
    EXPECT_EQ(read_file(backups[1]), archives[0]);
}

// One count for both kinds: plain folders from before the option and archives.
TEST_F(ArchiveBackups, ThePruneCountsFoldersAndArchivesTogether) {
    fill(1);
    lock_keeping_archive(work(), archive(), kPassword, 3);
    // Older backups of both kinds, and a file that is no backup.
    write_file(store() / "Arbeit_alt-1" / "a.txt", "alt");
    write_file(store() / "Arbeit_alt-2.7z", "kein echtes Archiv, aber ein Backup");
    write_file(store() / "Arbeit_alt-3" / "b.txt", "älter");
    write_file(store() / "notiz.txt", "kein Backup");
    // The system's own call: the standard library cannot set a folder's time on Windows.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [path, age] : {std::pair{store() / "Arbeit_alt-1", 100s},
                                    {store() / "Arbeit_alt-2.7z", 200s},
                                    {store() / "Arbeit_alt-3", 300s},
                                    {archive(), 50s}})
        ASSERT_FALSE(file_system::set_modified_time(path, now - age)) << path_to_utf8(path);

    fill(2);
    const auto kept = lock_keeping_archive(work(), archive(), kPassword, 3);
    ASSERT_TRUE(kept.has_value());
    std::vector<std::string> listed;
    for (const auto& backup : list_backups()) listed.push_back(path_to_utf8(backup.filename()));
    EXPECT_EQ(listed, (std::vector<std::string>{path_to_utf8(kept->filename()), "Arbeit_alt-1",
                                                "Arbeit_alt-2.7z"}));
    EXPECT_TRUE(fs::exists(store() / "notiz.txt"));
}

// A lock that fails after keeping the archive takes the kept double out again; one that
// finds the archive already kept (a lock killed after keeping it) does not keep it twice.
TEST_F(ArchiveBackups, AFailedLockKeepsTheFolderAndNoDoubleOfTheArchive) {
    fill(1);
    lock_keeping_archive(work(), archive(), kPassword, 3);
    const std::string old_archive = read_file(archive());

    const auto content = fill(2);
    EXPECT_THROW(lock_keeping_archive(work(), archive(), "mit\nZeilenumbruch", 3), Error);
    EXPECT_EQ(folder_tree(work()), content);
    EXPECT_EQ(read_file(archive()), old_archive);
    EXPECT_TRUE(list_backups().empty()) << "the double of the unchanged archive stayed";

    // What a killed lock leaves: the archive under a backup name in the store.
    fs::create_directories(store());
    fs::create_hard_link(archive(), store() / "Arbeit_2026-01-01_00-00-00.7z");
    const auto kept = lock_keeping_archive(work(), archive(), kPassword, 3);
    EXPECT_EQ(kept, store() / "Arbeit_2026-01-01_00-00-00.7z");
    EXPECT_EQ(list_backups().size(), 1u);
    EXPECT_EQ(read_file(*kept), old_archive);
}

// What a killed lock or a view left is deleted at the next start; a record that names
// anything but a folder of our own removal is never followed.
TEST_F(ArchiveBackups, PlainLeftoversGoButARecordNeverTakesAnotherFolder) {
    const fs::path half = work().parent_path() / path_from_utf8(".kd-" + random_token());
    write_file(half / "Akten" / "Vertrag.txt", "Rest");
    write_file(BACKUP_VIEW_ROOT() / "Arbeit_2026-01-01_00-00-00" / "Brief.txt", "Ansicht");
    const fs::path record = appdata() / "folder-removal.json";
    write_file(record, nlohmann::json{{"folder", path_to_utf8(half)}}.dump());

    remove_plain_leftovers();
    EXPECT_FALSE(fs::exists(half));
    EXPECT_FALSE(fs::exists(BACKUP_VIEW_ROOT()));
    EXPECT_FALSE(fs::exists(record));

    // A damaged or foreign record: the working folder it names stays.
    const auto content = fill(1);
    write_file(record, nlohmann::json{{"folder", path_to_utf8(work())}}.dump());
    remove_plain_leftovers();
    EXPECT_EQ(folder_tree(work()), content);
    EXPECT_FALSE(fs::exists(record));
}

// Restore and open extract the backup; an old password opens a backup made with it, the
// current one does not.
TEST_F(ArchiveBackups, RestoreAndOpenExtractTheBackupWithThePasswordItWasMadeWith) {
    const auto old_content = fill(1);
    lock_keeping_archive(work(), archive(), "Altes Passwort 1", 3);
    fill(2);
    const auto kept = lock_keeping_archive(work(), archive(), kPassword, 3);
    ASSERT_TRUE(kept.has_value());

    EXPECT_TRUE(password_opens_backup(*kept, "Altes Passwort 1"));
    EXPECT_FALSE(password_opens_backup(*kept, kPassword));
    EXPECT_TRUE(password_opens_backup(archive(), kPassword));

    // A working folder with entries is refused and left as it is.
    write_file(work() / "neu.txt", "neu");
    try {
        restore_archive_backup(*kept, work(), "Altes Passwort 1");
        ADD_FAILURE() << "a full working folder was not refused";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), "Der Arbeitsordner ist nicht leer.");
    }
    EXPECT_EQ(entries(work()), std::set<std::string>{"neu.txt"});
    fs::remove(work() / "neu.txt");
    EXPECT_THROW(restore_archive_backup(*kept, work(), kPassword), Error);
    EXPECT_TRUE(fs::is_empty(work()));
    restore_archive_backup(*kept, work(), "Altes Passwort 1");
    EXPECT_EQ(folder_tree(work()), old_content);
    EXPECT_EQ(entries(work().parent_path()), std::set<std::string>{"Arbeit"});

    const fs::path view = open_archive_backup(*kept, "Altes Passwort 1");
    EXPECT_EQ(view, BACKUP_VIEW_ROOT() / kept->stem());
    EXPECT_EQ(folder_tree(view), old_content);
    // Opened again in the same run: what the user did there stays.
    write_file(view / "Notiz.txt", "eigene");
    EXPECT_EQ(open_archive_backup(*kept, "Altes Passwort 1"), view);
    EXPECT_TRUE(fs::exists(view / "Notiz.txt"));
    remove_plain_leftovers();
    EXPECT_FALSE(fs::exists(BACKUP_VIEW_ROOT()));
}

}  // namespace
