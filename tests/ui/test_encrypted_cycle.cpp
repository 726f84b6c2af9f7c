// The whole cycle with backups kept encrypted, nothing faked but the file manager and the
// answers to message boxes: after each real lock no byte and no name of the documents is
// readable outside the archive and its encrypted backups: not in the data folder, not
// beside the working folder, not in a thumbnail cache.

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QPointer>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/backup_dialog.hpp"
#include "ui/login_dialog.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/ui_test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::Answer;

const char* const PASSWORD = "Ein langes Passwort – mit Ümlauten";

QPushButton* button_starting(QWidget* parent, const QString& text) {
    for (auto* button : parent->findChildren<QPushButton*>())
        if (button->text().startsWith(text)) return button;
    return nullptr;
}

// Names and contents that occur nowhere else.
const std::map<std::string, std::string> DOCUMENTS = {
    {"Kündigungsschreiben-Zebrafink.txt", "Geheimer Inhalt Quokka-4711, nur im Archiv\n"},
    {"Akten/Steuerbescheid-Wombat.txt", std::string(20000, 'W') + "Wombat-Zahl 0815"},
    {"Fotos/Urlaub-Kakadu.bin", "\x01\x02Kakadu-Bytes-9931\xff\xfe"},
};

class EncryptedCycleTest : public UiTest {
protected:
    fs::path archive() const { return temp_ / "Tresor" / "Kestrova.7z"; }
    fs::path folder() const { return temp_ / "Dokumente" / "Kestrova-Daten"; }

    void TearDown() override {
        delete window.data();
        UiTest::TearDown();
    }

    void start() {
        window = new_application(true);
        ModalDriver driver([this](QWidget* modal) {
            if (auto* settings = qobject_cast<ui::SettingsDialog*>(modal)) {
                settings->archive_field->setText(QString::fromStdString(path_to_utf8(archive())));
                settings->folder_field->setText(QString::fromStdString(path_to_utf8(folder())));
                settings->password_field->setText(QString::fromUtf8(PASSWORD));
                settings->repeat_field->setText(QString::fromUtf8(PASSWORD));
                EXPECT_FALSE(settings->encrypted_backups_box->isChecked()) << "on by default";
                EXPECT_EQ(settings->encrypted_backups_box->text(),
                          "Backups verschlüsselt aufbewahren (empfohlen)");
                settings->encrypted_backups_box->setChecked(true);
                settings->save_button->click();
            } else if (auto* login = qobject_cast<ui::LoginDialog*>(modal)) {
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                login->login_button->click();
            }
        });
        ASSERT_TRUE(wait_until([&] {
            return !window->is_busy() &&
                   label_named(window, "status_title")->text() != "Status: wird geprüft";
        }, 60000));
    }

    void lock() {
        button_starting(window, "Jetzt verschlüsseln")->click();
        ASSERT_TRUE(wait_until([&] {
            run_deferred_deletes();
            return window.isNull();
        }, 60000));
    }

    // Every file under the places searched whose name or bytes give a document away.
    std::vector<std::string> readable_documents() const {
        std::vector<fs::path> places = {appdata(), folder().parent_path()};
        const char* cache = std::getenv("XDG_CACHE_HOME");
        const char* home = std::getenv("HOME");
        if (cache && *cache)
            places.push_back(fs::path(cache) / "thumbnails");
        else if (home && *home)
            places.push_back(fs::path(home) / ".cache" / "thumbnails");
        std::vector<std::string> found;
        for (const fs::path& place : places) {
            std::error_code error;
            if (!fs::exists(place, error)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(place)) {
                const std::string path = path_to_utf8(entry.path());
                const std::string bytes = entry.is_regular_file() ? read_file(entry.path()) : "";
                for (const auto& [relative, content] : DOCUMENTS) {
                    const std::string name = path_to_utf8(fs::path(relative).filename().stem());
                    if (path.find(name) != std::string::npos || bytes.find(name) != std::string::npos)
                        found.push_back(path + ": the name " + name);
                    if (bytes.find(content) != std::string::npos)
                        found.push_back(path + ": the content of " + relative);
                }
            }
        }
        return found;
    }

    QPointer<ui::Application> window;
};

TEST_F(EncryptedCycleTest, NoDocumentIsReadableOutsideTheArchiveAndItsBackups) {
    answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::Yes, {}}; };

    start();
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(saved_config()["encrypted_backups"], true);
    for (const auto& [relative, content] : DOCUMENTS) write_file(folder() / relative, content);
    const auto first = folder_tree(folder());
    lock();
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(list_backups().empty()) << "the first lock had no archive to keep";
    EXPECT_EQ(readable_documents(), std::vector<std::string>{});

    // Second run: one document more; the lock keeps the first archive as the backup.
    start();
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(folder_tree(folder()), first);
    write_file(folder() / "Neu-Pelikan.txt", "zweite Fassung");
    lock();
    const auto backups = list_backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(is_archive_backup(backups[0]));
    EXPECT_EQ(readable_documents(), std::vector<std::string>{});
    EXPECT_NE(log_text().find("Backup erstellt: " + path_to_utf8(backups[0])), std::string::npos);

    // Third run: the folder is removed by hand; the backup brings the first version back,
    // "Öffnen" shows it in the data folder, and the lock takes that view away too.
    start();
    ASSERT_FALSE(window.isNull());
    fs::remove_all(folder());
    window->open_backups();
    auto* dialog = window->findChild<ui::BackupDialog*>();
    ASSERT_NE(dialog, nullptr);
    QApplication::processEvents();
    button_starting(dialog, "Öffnen")->click();
    const fs::path view = BACKUP_VIEW_ROOT() / backups[0].stem();
    EXPECT_EQ(opened_folders_.back(), view);
    EXPECT_EQ(folder_tree(view), first);
    button_starting(dialog, "Wiederherstellen")->click();
    run_deferred_deletes();
    EXPECT_EQ(folder_tree(folder()), first);
    EXPECT_EQ(label_named(window, "status_text")->text(), "Das Backup wurde wiederhergestellt.");
    lock();
    EXPECT_FALSE(fs::exists(BACKUP_VIEW_ROOT()));
    EXPECT_EQ(list_backups().size(), 2u);
    EXPECT_EQ(readable_documents(), std::vector<std::string>{});
}

// A close while an archive backup is restored (the session ending, the automatic lock)
// waits for the restore: the lock then packs the restored documents, never the emptied
// folder the restore was about to fill, and nothing is left readable after the end.
TEST_F(EncryptedCycleTest, ACloseDuringARestoreLocksTheRestoredFolder) {
    answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::Yes, {}}; };
    start();
    ASSERT_FALSE(window.isNull());
    for (const auto& [relative, content] : DOCUMENTS) write_file(folder() / path_from_utf8(relative), content);
    lock();
    start();
    ASSERT_FALSE(window.isNull());
    write_file(folder() / "Neu.txt", "zweite Fassung");
    lock();
    ASSERT_EQ(list_backups().size(), 1u);

    start();
    ASSERT_FALSE(window.isNull());
    // Emptied to take the older state.
    fs::remove_all(folder());
    fs::create_directories(folder());
    window->open_backups();
    auto* dialog = window->findChild<ui::BackupDialog*>();
    ASSERT_NE(dialog, nullptr);
    QApplication::processEvents();
    QPointer<ui::Application> closing = window;
    QTimer::singleShot(0, [closing] {
        if (closing) closing->close();
    });
    button_starting(dialog, "Wiederherstellen")->click();
    ASSERT_TRUE(wait_until(
        [&] {
            run_deferred_deletes();
            return window.isNull();
        },
        20000))
        << log_text();

    const fs::path scratch = temp_ / "pruefung";
    extract_archive(archive(), scratch, PASSWORD);
    std::map<std::string, std::string> expected;
    for (const auto& [relative, content] : DOCUMENTS) expected[relative] = content;
    std::map<std::string, std::string> held = folder_tree(scratch);
    for (auto it = held.begin(); it != held.end();) it = it->second == "<dir>" ? held.erase(it) : std::next(it);
    EXPECT_EQ(held, expected);
    EXPECT_EQ(readable_documents(), std::vector<std::string>{});
}

#ifndef _WIN32
// A lock refused (a link in the folder) and an update packed anew are logged without a
// document's name while the backups are kept encrypted.
TEST_F(EncryptedCycleTest, RefusedLocksAreLoggedWithoutTheDocumentsNames) {
    start();
    ASSERT_FALSE(window.isNull());
    for (const auto& [relative, content] : DOCUMENTS) write_file(folder() / path_from_utf8(relative), content);
    fs::create_symlink("/etc/hostname", folder() / "Verweis-Goldammer");
    button_starting(window, "Jetzt verschlüsseln")->click();
    ASSERT_TRUE(wait_until([&] { return !window->is_busy(); }, 60000));
    ASSERT_FALSE(window.isNull());
    EXPECT_NE(log_text().find("Verschlüsselung abgelehnt, Links oder Sonderdateien im Arbeitsordner: 1 Dokument"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find("Goldammer"), std::string::npos) << log_text();
    fs::remove(folder() / "Verweis-Goldammer");
    lock();
    EXPECT_EQ(readable_documents(), std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace kestrova::test
