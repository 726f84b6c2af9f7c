// A lock in a run whose move into the store stopped with its record in place: the lock
// settles that move before it packs anything, so a working folder short of the recorded
// copy never replaces the whole archive; with the copy gone it stops and packs nothing.
// The real keyring and 7-Zip.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "storage/config.hpp"
#include "storage/password_protection.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/ui_test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::seams::Kind;

const char* const PASSWORD = "Schlüssel-2024";
const QString FAILED_HEADING =
    "Die Daten konnten nicht sicher verschlüsselt werden.\n\n"
    "Der Arbeitsordner wurde nicht verschoben oder gelöscht.\n\n";
using Tree = std::map<std::string, std::string>;
const Tree WHOLE{{"a.txt", "eins"}, {"unter", "<dir>"}, {"unter/b.txt", "zwei"}};

class LockUnfinishedMoveTest : public WindowTest {
protected:
    fs::path copy() const { return appdata() / "backups" / "Arbeit_2026-01-02_03-04-05"; }
    fs::path record() const { return appdata() / "backup-move.json"; }

    // The archive and the store's copy hold the whole folder; the working folder lacks
    // "a.txt", as a move whose put-back failed leaves it; the record names both.
    void SetUp() override {
        WindowTest::SetUp();
        answer = [](const ui::seams::Request&) { return ui::seams::Reply{ui::Answer::Yes, {}}; };
        fs::remove_all(resources() / "tools");  // the real archiver
        write_file(folder() / "a.txt", "eins");
        write_file(folder() / "unter" / "b.txt", "zwei");
        create_archive(folder(), archive(), PASSWORD);
        copy_tree_preserving(folder(), copy());
        fs::remove(folder() / "a.txt");
        write_file(record(), nlohmann::json{{"source", path_to_utf8(folder())},
                                            {"backup", path_to_utf8(copy())}}
                                 .dump());

        Config config = default_config();
        config["archive_path"] = path_to_utf8(archive());
        config["working_folder"] = path_to_utf8(folder());
        config["password_dpapi"] = dpapi_encrypt(PASSWORD);
        save_config(config);
        window = new_application();
        window->show();
    }

    void lock() {
        asked.clear();
        window->close_application();
        ASSERT_TRUE(wait_until(
            [&] {
                run_deferred_deletes();
                return !window || !lock_running(window);
            },
            60000));
    }

    // The one box of a failed lock, without its fixed heading.
    QString failure_message() const {
        if (asked.size() != 1 || asked[0].kind != Kind::Error ||
            !asked[0].text.startsWith(FAILED_HEADING))
            return {};
        return asked[0].text.mid(FAILED_HEADING.size());
    }

    Tree archive_content() const {
        const fs::path out = temp_ / "ausgepackt";
        fs::remove_all(out);
        extract_archive(archive(), out, PASSWORD);
        return folder_tree(out);
    }
};

TEST_F(LockUnfinishedMoveTest, TheFolderIsMadeWholeBeforeAnythingIsPacked) {
    const std::string archive_before = read_file(archive());

    lock();

    ASSERT_FALSE(window.isNull()) << "the lock went through with a short folder";
    const QString message = failure_message();
    EXPECT_TRUE(message.contains(QString::fromStdString(path_to_utf8(copy())))) << message.toStdString();
    EXPECT_TRUE(read_file(archive()) == archive_before) << "the archive was replaced";
    EXPECT_EQ(folder_tree(folder()), WHOLE);
    EXPECT_FALSE(fs::exists(record()));

    lock();
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(archive_content(), WHOLE);
}

TEST_F(LockUnfinishedMoveTest, WithTheCopyGoneNothingIsPackedAndTheRecordStays) {
    fs::remove_all(copy());
    const std::string archive_before = read_file(archive());
    const std::string record_before = read_file(record());

    lock();

    ASSERT_FALSE(window.isNull());
    const QString message = failure_message();
    EXPECT_TRUE(message.contains(QString::fromStdString("\"" + path_to_utf8(record()) + "\"")))
        << message.toStdString();
    EXPECT_TRUE(read_file(archive()) == archive_before) << "the archive was replaced";
    EXPECT_EQ(read_file(record()), record_before);
    EXPECT_EQ(folder_tree(folder()), (Tree{{"unter", "<dir>"}, {"unter/b.txt", "zwei"}}));
    EXPECT_TRUE(list_backups().empty());

    // The way out the message names: once the record is gone, the folder is used as it is.
    fs::remove(record());
    lock();
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(archive_content(), (Tree{{"unter", "<dir>"}, {"unter/b.txt", "zwei"}}));
}

}  // namespace
}  // namespace kestrova::test
