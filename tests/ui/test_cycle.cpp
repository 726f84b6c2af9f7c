// The whole cycle as a user goes through it, with nothing faked but the file manager and
// the answers to message boxes: first run, work, lock, second start, restore, delete.

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>

#include <filesystem>
#include <string>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "ui/application.hpp"
#include "ui/backup_dialog.hpp"
#include "ui/login_dialog.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/ui_test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::Answer;
using ui::seams::Kind;

// The umlaut and the dash lie outside ASCII, so the password must keep its encoding from the
// dialog fields through to the 7-Zip command line.
const char* const PASSWORD = "Ein langes Passwort – mit Ümlauten";

// Matches the beginning of the text only, so a caption may go on after it. With several rows in a
// dialog the first match found is returned, so use it there only when one backup is listed.
QPushButton* button_starting(QWidget* parent, const QString& text) {
    for (auto* button : parent->findChildren<QPushButton*>())
        if (button->text().startsWith(text)) return button;
    return nullptr;
}

class CycleTest : public UiTest {
protected:
    // Neither this path's parent folder nor that of the working folder is created by this class.
    fs::path archive() const { return temp_ / "Tresor" / "Kestrova.7z"; }
    fs::path folder() const { return temp_ / "Dokumente" / "Kestrova-Daten"; }

    void TearDown() override {
        delete window.data();
        UiTest::TearDown();
    }

    // Starts the program as it starts itself and answers its dialogs like the user.
    void start() {
        // One handler serves both starts: it fills in whichever dialog is modal, so a run that
        // shows only the login needs no other code. The driver has to live until the wait below
        // ends, since the dialogs come up while the event loop runs.
        window = new_application(true);
        ModalDriver driver([this](QWidget* modal) {
            if (auto* settings = qobject_cast<ui::SettingsDialog*>(modal)) {
                settings->archive_field->setText(QString::fromStdString(path_to_utf8(archive())));
                settings->folder_field->setText(QString::fromStdString(path_to_utf8(folder())));
                settings->password_field->setText(QString::fromUtf8(PASSWORD));
                settings->repeat_field->setText(QString::fromUtf8(PASSWORD));
                settings->save_button->click();
            } else if (auto* login = qobject_cast<ui::LoginDialog*>(modal)) {
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                login->login_button->click();
            }
        });
        // The extraction runs behind the progress window with the window busy.
        ASSERT_TRUE(wait_until([&] {
            // Both conditions are needed: before the work begins the window is not busy yet, but
            // its title still says that the state is being checked.
            return !window->is_busy() && label_named(window, "status_title")->text() != "Status: wird geprüft";
        }, 60000));
    }

    ui::BackupDialog* open_backups() {
        button_starting(window, "Backups")->click();
        return window->findChild<ui::BackupDialog*>();
    }

    QPointer<ui::Application> window;
};

TEST_F(CycleTest, FirstRunWorkLockStartAgainRestoreAndDelete) {
    answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::Yes, {}}; };

    // First run: settings, login, a new working folder.
    start();
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(label_named(window, "status_text")->text(), "Ein neuer Arbeitsordner wurde angelegt.");
    ASSERT_TRUE(fs::is_directory(folder()));

    // The content covers what gets lost easily: names outside ASCII, deep folders, a larger file,
    // an empty file and an empty directory.
    write_file(folder() / "Übersicht – März.txt", "Umsätze: 1.234,56 €\n");
    write_file(folder() / "日本語.md", "# メモ\n");
    write_file(folder() / "Projekte" / "2024" / "Q3" / "Bericht.txt", std::string(100000, 'x'));
    write_file(folder() / "Leer.bin", "");
    fs::create_directories(folder() / "Ablage" / "noch leer");
    // This snapshot is the measure for the backup, for the second start and for the restore, so
    // nothing may be written to the folder after it.
    const auto documents = folder_tree(folder());

    // Lock through the main window's button: the program ends.
    button_starting(window, "Jetzt verschlüsseln")->click();
    // The window is deleted through the event loop, so each round of the wait must run the
    // deferred deletes before looking at the pointer.
    ASSERT_TRUE(wait_until([&] { run_deferred_deletes(); return window.isNull(); }, 60000));
    EXPECT_TRUE(asked.empty());

    ASSERT_TRUE(fs::is_regular_file(archive()));
    EXPECT_FALSE(fs::exists(folder()));
    // Without the password not even the names can be listed.
    const ProcessResult listing =
        run_process(seven_zip_path(), {"l", path_to_utf8(archive())}, std::nullopt, std::string());
    // 7-Zip can encrypt the contents alone and leave the names readable. A failed listing without
    // any name in it shows that the archive's header is encrypted too.
    EXPECT_NE(listing.exit_code, 0);
    EXPECT_EQ(listing.standard_output.find("Bericht"), std::string::npos);
    EXPECT_EQ(listing.standard_output.find("Übersicht"), std::string::npos);
    const ProcessResult with_password = run_process(
        seven_zip_path(), {"l", "-p" + std::string(PASSWORD), path_to_utf8(archive())});
    // The counter-check: with the password the same listing works, so the failure above came from
    // the missing password and not from a broken archive.
    EXPECT_EQ(with_password.exit_code, 0);
    EXPECT_NE(with_password.standard_output.find("Bericht.txt"), std::string::npos);

    const auto backups = list_backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(folder_tree(backups[0]), documents);
    const std::string log = log_text();
    // Each search starts at the previous hit, so finding all three proves their order: archive
    // created, archive tested, folder moved to the store. If one is missing, its npos makes the
    // later searches fail as well.
    const size_t created = log.find("7-Zip Exit 0: a -t7z ");
    const size_t tested = log.find("7-Zip Exit 0: t ", created);
#ifdef _WIN32
    // The line end is part of the text searched for, so a longer path that merely begins with the
    // backup's path does not match.
    const std::string line_end = "\r\n";  // the log is written for Notepad there
#else
    const std::string line_end = "\n";
#endif
    const size_t backed_up =
        log.find("Backup erstellt: " + path_to_utf8(backups[0]) + line_end, tested);
    EXPECT_NE(created, std::string::npos);
    EXPECT_NE(tested, std::string::npos);
    EXPECT_NE(backed_up, std::string::npos) << log;

    // Second start: the archive is unpacked into exactly what was locked.
    opened_folders_.clear();
    start();
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Entschlüsselt");
    EXPECT_EQ(label_named(window, "status_text")->text(), "Der Arbeitsordner ist geöffnet und verwendbar.");
    EXPECT_EQ(folder_tree(folder()), documents);
    // The list was cleared before this start, so the folder was opened exactly once in it.
    EXPECT_EQ(opened_folders_, std::vector<fs::path>{folder()});

    // The folder is lost; the backup brings it back.
    fs::remove_all(folder());
    ui::BackupDialog* dialog = open_backups();
    ASSERT_NE(dialog, nullptr);
    button_starting(dialog, "Wiederherstellen")->click();
    // The dialog goes away through a deferred delete. Without this call the search for a remaining
    // dialog below could still find the old one.
    run_deferred_deletes();
    EXPECT_EQ(folder_tree(folder()), documents);
    EXPECT_EQ(label_named(window, "status_text")->text(), "Das Backup wurde wiederhergestellt.");
    EXPECT_EQ(window->findChild<ui::BackupDialog*>(), nullptr);

    // Delete: No keeps it, Yes removes it and the list says so.
    dialog = open_backups();
    ASSERT_NE(dialog, nullptr);
    answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::No, {}}; };
    button_starting(dialog, "Löschen")->click();
    EXPECT_TRUE(fs::exists(backups[0]));
    answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::Yes, {}}; };
    // No left the row in place, so the same lookup finds the same backup again.
    button_starting(dialog, "Löschen")->click();
    EXPECT_FALSE(fs::exists(backups[0]));
    const auto labels = dialog->list_area->widget()->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "Keine Backups vorhanden.");
    // The records were never cleared, so this is the whole run: one question for the restore and
    // one for each click on delete. Locking and both starts asked none.
    EXPECT_EQ(texts_of(Kind::YesNo),
              (std::vector<QString>{"Dieses Backup in den Arbeitsordner kopieren?",
                                    "Dieses Backup endgültig löschen?",
                                    "Dieses Backup endgültig löschen?"}));
}

}  // namespace
}  // namespace kestrova::test
