// The backups dialog over a store laid out by hand: listing order and row texts, open,
// delete and restore, each through its row's own button.

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/config.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/backup_dialog.hpp"
#include "ui/ui_test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::Answer;
using ui::BackupDialog;
using ui::seams::Kind;

// A modification time from a local calendar time, so the row text is known exactly.
fs::file_time_type local_time(int year, int month, int day, int hour, int minute) {
    // std::tm counts years from 1900 and months from 0, so 30.11.2023 becomes tm_year 123 and
    // tm_mon 10. The braces zero the seconds, so the time falls on a full minute.
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    // A negative value lets mktime work out whether summer time applied on that date. A fixed 0
    // would shift dates in summer by an hour where the zone has summer time, and the row texts
    // would no longer match.
    local.tm_isdst = -1;
    const auto system = std::chrono::system_clock::from_time_t(std::mktime(&local));
#if defined(__cpp_lib_chrono) && __cpp_lib_chrono >= 201907L
    return std::chrono::clock_cast<std::chrono::file_clock>(system);
#else
    return std::chrono::file_clock::from_sys(system);
#endif
}

// Tests lay out the store with make_backup first and call open_dialog afterwards. The tests that
// change the store behind an open dialog do so on purpose.
class BackupDialogTest : public UiTest {
protected:
    fs::path store() const { return appdata() / "backups"; }
    fs::path folder() const { return temp_ / "Arbeit"; }

    // The configuration is saved before the window is created, so the window finds the test's
    // paths whenever it reads them. The working folder itself is not created here, so a test
    // starts with it missing.
    void SetUp() override {
        UiTest::SetUp();
        Config config = default_config();
        config["archive_path"] = path_to_utf8(temp_ / "Tresor.7z");
        config["working_folder"] = path_to_utf8(folder());
        save_config(config);
        window = new_application();
        window->show();
    }

    void TearDown() override {
        // The QPointer does not own the window, so it is deleted here, before the base class
        // clears up. If the window is already gone the pointer is null and the delete does
        // nothing.
        delete window.data();
        UiTest::TearDown();
    }

    // A backup directory with a little content, last changed at `time`.
    fs::path make_backup(const std::string& name, fs::file_time_type time) const {
        const fs::path backup = store() / path_from_utf8(name);
        write_file(backup / "Notizen.txt", name);
        // An empty file and, below, an empty directory are the entries a careless copy would drop.
        // The restore test compares whole trees, so it notices either one missing.
        write_file(backup / "Unterordner" / "leer.bin", "");
        fs::create_directories(backup / "Ohne Inhalt");
        // Creating entries changes the directory's own modification time, so the wanted time has
        // to be set after the content is written.
        set_write_time(backup, time);
        return backup;
    }

    // std::filesystem cannot change a directory's time on Windows: it opens it as a file.
    static void set_write_time(const fs::path& directory, fs::file_time_type time) {
#ifdef _WIN32
        // FILETIME counts 100 ns from 1601.
        const auto since_1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
            fs::file_time_type::clock::to_sys(time).time_since_epoch());
        // Dividing by 100 turns nanoseconds into 100 ns ticks, and the constant is the span from
        // 1601 to 1970 in such ticks. One second after 1970 gives 10000000 + 116444736000000000 =
        // 116444736010000000.
        const auto ticks =
            static_cast<ULONGLONG>(since_1970.count() / 100) + 116444736000000000ULL;
        // FILETIME takes the low half first. The plain cast to DWORD keeps the lower 32 bits, and
        // the shift brings down the upper 32.
        const FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
        // FILE_WRITE_ATTRIBUTES is the access right that SetFileTime needs.
        HANDLE handle = CreateFileW(directory.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        // A failed ASSERT returns from this function only, which is why it must return void. The
        // test is marked as failed, but make_backup still carries on and returns its path.
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // The two null pointers leave the creation and access times as they are.
        EXPECT_TRUE(SetFileTime(handle, nullptr, nullptr, &written));
        CloseHandle(handle);
#else
        fs::last_write_time(directory, time);
#endif
    }

    // The call returns while the dialog is still open, so a test can go on to click in it.
    // Processing the events lets the layout settle, which the checks of positions and widths rely
    // on. The result is null if no dialog came up.
    BackupDialog* open_dialog() {
        window->open_backups();
        auto* dialog = window->findChild<BackupDialog*>();
        if (dialog) QApplication::processEvents();
        return dialog;
    }

    // The rows of the current list, top to bottom.
    static std::vector<QWidget*> rows(BackupDialog* dialog) {
        std::vector<QWidget*> found;
        // Call this again after a click instead of keeping old row pointers, since the dialog may
        // have listed the store anew. Layout items without a widget, such as spacers, and widgets
        // with another object name, such as a notice, are skipped.
        QLayout* list = dialog->list_area->widget()->layout();
        for (int i = 0; i < list->count(); ++i)
            if (QWidget* row = list->itemAt(i)->widget(); row && row->objectName() == "backup_row")
                found.push_back(row);
        return found;
    }

    static QString row_text(QWidget* row) { return row->findChild<QLabel*>()->text(); }

    static QPushButton* button(QWidget* row, const QString& text) {
        for (auto* candidate : row->findChildren<QPushButton*>())
            if (candidate->text() == text) return candidate;
        return nullptr;
    }

    // It turns null by itself when the window is destroyed, so it never dangles.
    QPointer<ui::Application> window;
};

TEST_F(BackupDialogTest, AStoreWithoutDirectoriesShowsOnlyTheNotice) {
    write_file(store() / "notiz.txt", "keine Sicherung");  // a file is never a backup

    BackupDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Backups");
    EXPECT_EQ(dialog->size(), QSize(720, 440));
    EXPECT_EQ(QApplication::activeModalWidget(), dialog);
    // findChildren searches all levels, so the label of a stray row for notiz.txt would be counted
    // here too.
    const auto labels = dialog->list_area->widget()->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels[0]->text(), "Keine Backups vorhanden.");
    EXPECT_TRUE(dialog->list_area->widget()->findChildren<QPushButton*>().empty());
    EXPECT_TRUE(fs::exists(store() / "notiz.txt"));
}

TEST_F(BackupDialogTest, RowsFollowModificationTimesNotNames) {
    make_backup("a_Arbeit_ältester", local_time(2021, 3, 4, 5, 6));
    make_backup("b_Arbeit_neuester", local_time(2023, 11, 30, 23, 59));
    make_backup("c_Arbeit_mittlerer", local_time(2022, 1, 2, 13, 0));

    BackupDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    const auto shown = rows(dialog);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(row_text(shown[0]), "30.11.2023 23:59 · unverschlüsselt\nb_Arbeit_neuester");
    EXPECT_EQ(row_text(shown[1]), "02.01.2022 13:00 · unverschlüsselt\nc_Arbeit_mittlerer");
    EXPECT_EQ(row_text(shown[2]), "04.03.2021 05:06 · unverschlüsselt\na_Arbeit_ältester");

    // Left to right each row ends with restore, delete, open.
    for (QWidget* row : shown) {
        QPushButton* restore = button(row, "Wiederherstellen");
        QPushButton* remove = button(row, "Löschen");
        QPushButton* open = button(row, "Öffnen");
        ASSERT_TRUE(restore && remove && open);
        EXPECT_LT(restore->x(), remove->x());
        EXPECT_LT(remove->x(), open->x());
        EXPECT_EQ(restore->width(), 125);
        EXPECT_EQ(remove->width(), 80);
        EXPECT_EQ(open->width(), 80);
    }
}

TEST_F(BackupDialogTest, DeleteAsksAndRemovesOnlyOnYes) {
    const fs::path older = make_backup("Arbeit_2024-01-01_10-00-00", local_time(2024, 1, 1, 10, 0));
    const fs::path newer = make_backup("Arbeit_2024-02-01_10-00-00", local_time(2024, 2, 1, 10, 0));
    BackupDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);

    answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::No, {}}; };
    button(rows(dialog)[0], "Löschen")->click();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, Kind::YesNo);
    EXPECT_EQ(asked[0].text, "Dieses Backup endgültig löschen?");
    EXPECT_EQ(asked[0].parent, dialog);
    EXPECT_TRUE(fs::exists(newer));
    EXPECT_EQ(rows(dialog).size(), 2u);

    answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::Yes, {}}; };
    button(rows(dialog)[0], "Löschen")->click();
    EXPECT_FALSE(fs::exists(newer));
    EXPECT_TRUE(fs::exists(older));
    const auto left = rows(dialog);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(row_text(left[0]).endsWith("Arbeit_2024-01-01_10-00-00"));
}

#ifndef _WIN32

// Unmounts whatever is mounted under `root`, also where a rename has taken it.
struct UnmountUnder {
    fs::path root;
    ~UnmountUnder() {
        std::istringstream table(read_file("/proc/self/mounts"));
        for (std::string device, target, rest; table >> device >> target && std::getline(table, rest);)
            if (target.rfind(root.string(), 0) == 0) {
                EXPECT_EQ(std::system(("umount '" + target + "'").c_str()), 0);
            }
    }
};

// A delete that fails says why and shows the store as it now is: a backup that a mount
// point inside stopped half-way is no longer listed (it would pass for the newest), one
// that is a mount point itself stays whole with its time. Needs root to mount.
TEST_F(BackupDialogTest, AFailedDeleteShowsTheErrorAndTheStoreAsItNowIs) {
    struct Case {
        const char* name;
        bool mount_inside;  // else: the backup itself is the mount point
        std::size_t rows_after;
    };
    const Case cases[] = {{"a mount point inside", true, 1}, {"the backup a mount point", false, 2}};
    const auto mount = [](const fs::path& at) {
        fs::create_directories(at);
        return std::system(("mount -t tmpfs -o size=256k tmpfs '" + at.string() + "' 2>/dev/null")
                               .c_str()) == 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path older = make_backup("Arbeit_2024-01-01_10-00-00", local_time(2024, 1, 1, 10, 0));
        const fs::path newer = store() / "Arbeit_2024-02-01_10-00-00";
        fs::path mounted = c.mount_inside ? newer / "innen" : newer;
        if (!mount(mounted)) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
        auto unmount = std::make_unique<UnmountUnder>(temp_.path());
        write_file(mounted / "x.txt", "x");
        make_backup(path_to_utf8(newer.filename()), local_time(2024, 2, 1, 10, 0));
        BackupDialog* dialog = open_dialog();
        ASSERT_NE(dialog, nullptr);
        asked.clear();
        answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::Yes, {}}; };

        button(rows(dialog)[0], "Löschen")->click();

        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[1].kind, Kind::Error);
        EXPECT_TRUE(asked[1].text.startsWith("Das Backup konnte nicht gelöscht werden.\n\n"))
            << asked[1].text.toStdString();
        EXPECT_EQ(asked[1].parent, dialog);
        const auto shown = rows(dialog);
        ASSERT_EQ(shown.size(), c.rows_after);
        EXPECT_TRUE(row_text(shown.back()).endsWith("Arbeit_2024-01-01_10-00-00"));
        if (!c.mount_inside) {
            EXPECT_EQ(row_text(shown[0]), "01.02.2024 10:00 · unverschlüsselt\nArbeit_2024-02-01_10-00-00");
            EXPECT_EQ(read_file(newer / "x.txt"), "x");
        }
        dialog->close();
        run_deferred_deletes();
        unmount.reset();
        fs::remove_all(store());
        for (const auto& entry : fs::directory_iterator(appdata()))
            if (path_to_utf8(entry.path().filename()).rfind(".kestrova-discard-", 0) == 0)
                fs::remove_all(entry.path());
    }
}

#endif

TEST_F(BackupDialogTest, RestoreFillsOnlyAnEmptyOrMissingWorkingFolder) {
    // A linked working folder: the files go where the link points, the link stays.
    enum class Start { Missing, Empty, WithFile, LinkToMissing, LinkToFile };
    struct Case {
        const char* name;
        Start start;
        Answer answer;
        bool restored;
    };
    // The answer counts only where the question is asked. For a folder with a file it is Yes, so a
    // refusal there cannot come from the answer.
    const std::vector<Case> cases{
        {"missing folder", Start::Missing, Answer::Yes, true},
        {"empty folder", Start::Empty, Answer::Yes, true},
        {"folder with a file", Start::WithFile, Answer::Yes, false},
        {"answered No", Start::Empty, Answer::No, false},
#ifndef _WIN32
        {"link to a missing folder", Start::LinkToMissing, Answer::Yes, true},
        {"link to a folder with a file", Start::LinkToFile, Answer::Yes, false},
#endif
    };
    const fs::path target = temp_ / "Ziel";
    const auto backup_time = local_time(2024, 5, 6, 7, 8);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path backup = make_backup("Arbeit_2024-05-06_07-08-00", backup_time);
        const auto backup_content = folder_tree(backup);
        // make_backup sets only the directory's time, so the file's time is whatever writing it
        // gave and has to be read here, before the restore.
        const auto file_time = fs::last_write_time(backup / "Notizen.txt");
        const bool linked = c.start == Start::LinkToMissing || c.start == Start::LinkToFile;
        const bool with_file = c.start == Start::WithFile || c.start == Start::LinkToFile;
        if (c.start == Start::LinkToFile) fs::create_directories(target);
        // For LinkToMissing the target was not created above, so this link dangles. For LinkToFile
        // the target exists, and the file written below through folder() lands in it.
        if (linked) fs::create_directory_symlink(target, folder());
        if (c.start == Start::Empty || c.start == Start::WithFile) fs::create_directories(folder());
        if (with_file) write_file(folder() / "offen.txt", "ungesichert");
        const auto content_now = [&] {
            // fs::exists follows links, so a dangling link counts as missing and gives an empty
            // map, without folder_tree having to walk a path that is not there.
            return fs::exists(folder()) ? folder_tree(folder()) : std::map<std::string, std::string>{};
        };
        const auto before = content_now();
        asked.clear();
        opened_folders_.clear();
        // The cases share one window. A known text set beforehand shows later whether a refused
        // restore touched the status.
        window->set_status("verschlüsselt", "vorher");
        answer = [&](const ui::seams::Request&) { return ui::seams::Reply{c.answer, {}}; };

        // A successful restore destroys the dialog, and the QPointer lets the checks below see
        // that instead of holding a stale address.
        QPointer<BackupDialog> dialog = open_dialog();
        ASSERT_FALSE(dialog.isNull());
        button(rows(dialog)[0], "Wiederherstellen")->click();
        run_deferred_deletes();

        if (with_file) {
            // A single box means the refusal comes in place of the question, not after it.
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].kind, Kind::Error);
            EXPECT_EQ(asked[0].text, "Der Arbeitsordner ist nicht leer.");
            EXPECT_EQ(asked[0].parent, dialog.data());
        } else {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].kind, Kind::YesNo);
            EXPECT_EQ(asked[0].text, "Dieses Backup in den Arbeitsordner kopieren?");
        }
        EXPECT_EQ(folder_tree(backup), backup_content);  // the backup stays in the store
        if (c.restored) {
            EXPECT_EQ(folder_tree(folder()), backup_content);
            // Copying entries into a folder gives it the time of the copy, so equal times show
            // that the backup's own time was put back. Through a link this reads the time of the
            // target.
            EXPECT_EQ(fs::last_write_time(folder()), backup_time);
            EXPECT_EQ(fs::last_write_time(folder() / "Notizen.txt"), file_time);
            EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Entschlüsselt");
            EXPECT_EQ(label_named(window, "status_text")->text(), "Das Backup wurde wiederhergestellt.");
            // With a linked folder the path handed to the file manager is the link's target, not
            // the link.
            EXPECT_EQ(opened_folders_, std::vector<fs::path>{linked ? target : folder()});
            EXPECT_EQ(fs::is_symlink(folder()), linked);
            EXPECT_TRUE(dialog.isNull());
        } else {
            EXPECT_EQ(fs::exists(folder()), c.start != Start::Missing && c.start != Start::LinkToMissing);
            EXPECT_EQ(content_now(), before);
            EXPECT_EQ(label_named(window, "status_text")->text(), "vorher");
            EXPECT_TRUE(opened_folders_.empty());
            ASSERT_FALSE(dialog.isNull());
            // A refused restore leaves the dialog open. It has to go before the next case, because
            // open_dialog takes the first BackupDialog it finds under the shared window.
            dialog->close();
            run_deferred_deletes();
        }
        // remove_all deletes a link itself and does not follow it, so the target needs its own
        // call. A path that does not exist is no error.
        fs::remove_all(folder());
        fs::remove_all(target);
        fs::remove_all(backup);
    }
}

// A restore that fails says why, keeps the dialog and lists the store as it now is.
TEST_F(BackupDialogTest, AFailedRestoreShowsTheErrorAndRefreshesTheList) {
    struct Case {
        const char* name;
        bool removed;  // else: a backup holding an entry that cannot be copied
        std::size_t rows_after;
    };
    std::vector<Case> cases{{"removed since the listing", true, 0}};
#ifndef _WIN32
    cases.push_back({"an entry that cannot be copied", false, 1});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path backup = make_backup("Arbeit_2024-04-04_04-04-04", local_time(2024, 4, 4, 4, 4));
#ifndef _WIN32
        if (!c.removed) {
            // A named pipe is neither a file, a directory nor a link, so it can be listed in the
            // backup but not copied like the rest.
            ASSERT_EQ(::mkfifo((backup / "rohr").c_str(), 0600), 0);
        }
#endif
        asked.clear();
        window->set_status("verschlüsselt", "vorher");
        answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::Yes, {}}; };
        QPointer<BackupDialog> dialog = open_dialog();
        ASSERT_FALSE(dialog.isNull());
        ASSERT_EQ(rows(dialog).size(), 1u);
        // The backup goes only after the dialog has listed it, so its row and button are still
        // there to click.
        if (c.removed) fs::remove_all(backup);

        button(rows(dialog)[0], "Wiederherstellen")->click();
        run_deferred_deletes();

        // First comes the question, answered Yes, then the error, so the error is at index 1.
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[1].kind, Kind::Error);
        EXPECT_TRUE(asked[1].text.startsWith("Das Backup konnte nicht wiederhergestellt werden.\n\n"))
            << asked[1].text.toStdString();
        EXPECT_TRUE(asked[1].text.contains(QString::fromStdString(path_to_utf8(backup.filename()))))
            << asked[1].text.toStdString();
        EXPECT_EQ(asked[1].parent, dialog.data());
        ASSERT_FALSE(dialog.isNull());
        // The removed backup drops out of the refreshed list, while the one with the pipe is still
        // in the store and keeps its row.
        EXPECT_EQ(rows(dialog).size(), c.rows_after);
        // In the pipe case other entries may have been copied before the failure, so this also
        // checks that no half-filled working folder stays behind.
        EXPECT_FALSE(fs::exists(folder()));
        EXPECT_EQ(label_named(window, "status_text")->text(), "vorher");
        dialog->close();
        run_deferred_deletes();
        fs::remove_all(backup);
    }
}

TEST_F(BackupDialogTest, OpenOnABackupRemovedSinceTheListingCreatesItEmpty) {
    const fs::path backup = make_backup("Arbeit_2024-03-03_03-03-03", local_time(2024, 3, 3, 3, 3));
    BackupDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    fs::remove_all(backup);

    button(rows(dialog)[0], "Öffnen")->click();

    EXPECT_EQ(opened_folders_, std::vector<fs::path>{backup});
    EXPECT_TRUE(fs::is_directory(backup));
    // Opening brings back only the directory, not its former content.
    EXPECT_TRUE(fs::is_empty(backup));
}

}  // namespace
}  // namespace kestrova::test
