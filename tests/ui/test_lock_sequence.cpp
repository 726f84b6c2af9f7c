// The lock as the user reaches it: the main window's action, the worker on its thread,
// the progress window, and the failure handling, with the real keyring and 7-Zip (a fake
// archiver only where the real one cannot be made to fail or to wait).

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/archive_identity.hpp"
#include "storage/backup_store.hpp"
#include "storage/config.hpp"
#include "storage/fake_archiver.hpp"
#include "storage/password_protection.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/login_dialog.hpp"
#include "ui/progress_window.hpp"
#include "ui/session_end.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/ui_test_support.hpp"

#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::Application;
using ui::ProgressWindow;
using ui::seams::Kind;

const char* const PASSWORD = "Schlüssel-2024";
const QString FAILED_HEADING =
    "Die Daten konnten nicht sicher verschlüsselt werden.\n\n"
    "Der Arbeitsordner wurde nicht verschoben oder gelöscht.\n\n";

class LockSequenceTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        answer = [](const ui::seams::Request&) {
            return ui::seams::Reply{ui::Answer::Yes, {}};
        };
    }

    Config stored_config() const {
        Config config = default_config();
        config["archive_path"] = path_to_utf8(archive());
        config["working_folder"] = path_to_utf8(folder());
        config["password_dpapi"] = dpapi_encrypt(PASSWORD);
        return config;
    }

    // Without tools/ under the resource base the engine falls back to the real archiver
    // beside the test program.
    void use_real_archiver() const { fs::remove_all(resources() / "tools"); }

    // The window of a run that found its working folder, as after a normal start.
    void open_window(const Config& config) {
        save_config(config);
        window = new_application();
        window->show();
    }

    // The program's own start: login with the right password, then whatever it finds.
    void start_window(const Config& config) {
        save_config(config);
        window = new_application(true);
        ModalDriver driver([](QWidget* modal) {
            if (auto* login = qobject_cast<ui::LoginDialog*>(modal)) {
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                login->login_button->click();
            }
        });
        ASSERT_TRUE(wait_until([&] {
            return !window->is_busy() &&
                   label_named(window, "status_title")->text() != "Status: wird geprüft";
        }));
    }

    // "Jetzt verschlüsseln", then the event loop until the lock has ended either way.
    void lock() {
        window->close_application();
        ASSERT_TRUE(wait_until(
            [&] {
                run_deferred_deletes();
                return !window || !lock_running(window);
            },
            60000));
    }

    ProgressWindow* progress_window() const {
        const auto found = window->findChildren<ProgressWindow*>();
        return found.empty() ? nullptr : found.front();
    }

    std::vector<fs::path> leftovers_named(const std::string& part) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp_.path()))
            if (path_to_utf8(entry.path().filename()).find(part) != std::string::npos)
                found.push_back(entry.path());
        return found;
    }

    void write_documents() const {
        write_file(folder() / "Brief an Jörg.txt", "Grüße");
        write_file(folder() / "Ablage" / "2024" / "Rechnung.pdf", std::string(4096, '\x7f'));
    }

    // The archive opens with the password and holds exactly `expected`.
    void expect_archive_holds(const std::map<std::string, std::string>& expected) {
        const fs::path out = temp_ / "ausgepackt";
        fs::remove_all(out);
        ASSERT_NO_THROW(extract_archive(archive(), out, PASSWORD));
        EXPECT_EQ(folder_tree(out), expected);
    }

};

TEST_F(LockSequenceTest, FailuresKeepTheFolderShowTheErrorAndAllowASecondLock) {
    struct Case {
        const char* name;
        // Either a hand-edited config.json (mended on disk before a new start) or a fault
        // arranged while the window is open (repaired before a second lock in it).
        Config hand_edited;
        std::function<void()> arrange;
        QString message;  // the part after the fixed heading; empty: any system text
        bool archive_replaced;
        std::function<void()> repair;
        bool refused_before_work = false;  // the archiver never ran
    };
    const auto nothing = [] {};
    const std::vector<Case> cases{
        {"archiver error", {},
         [this] { FakeArchiver(resources()).script("a err Datenträger voll\na exit 2\n"); },
         "Datenträger voll", false, [this] { use_real_archiver(); }},
        {"empty archive", {},
         [this] { FakeArchiver(resources()).script(""); },
         "Das erzeugte Archiv ist leer oder ungültig.", false,
         [this] { use_real_archiver(); }},
        // A hand-edited count would only fail after the move; it must stop the lock first.
        {"backup_count not a whole number", {{"backup_count", "drei"}}, nothing, "", false, nothing,
         true},
        // As with a full data volume: the lock cannot save the configuration.
        {"configuration cannot be saved", {},
         [this] {
             fs::remove(appdata() / "config.json");
             write_file(appdata() / "config.json" / "blockiert", "");
         },
         "", false, [this] { fs::remove_all(appdata() / "config.json"); }, true},
        {"failed move", {},
         [this] {
             fs::remove_all(appdata() / "backups");
             write_file(appdata() / "backups", "kein Ordner");
         },
         "", true, [this] { fs::remove(appdata() / "backups"); }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_real_archiver();
        write_file(folder() / "alt.txt", "alter Stand");
        create_archive(folder(), archive(), PASSWORD);
        fs::remove_all(folder());
        const std::string old_archive = read_file(archive());
        write_documents();
        const auto documents = folder_tree(folder());

        Config config = stored_config();
        if (!c.hand_edited.is_null()) config.update(c.hand_edited);
        open_window(config);
        c.arrange();
        asked.clear();
        const std::string log_before = log_text();
        lock();

        ASSERT_FALSE(window.isNull());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(progress_window(), nullptr);
        EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Fehler");
        EXPECT_EQ(label_named(window, "status_text")->text(),
                  "Verschlüsselung fehlgeschlagen; der Arbeitsordner blieb erhalten.");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, Kind::Error);
        EXPECT_EQ(asked[0].parent, window.data());
        EXPECT_TRUE(asked[0].text.startsWith(FAILED_HEADING)) << asked[0].text.toStdString();
        const QString message = asked[0].text.mid(FAILED_HEADING.size());
        EXPECT_FALSE(message.isEmpty());
        if (!c.message.isEmpty()) {
            EXPECT_EQ(message, c.message);
        }
        if (std::string(c.name).starts_with("backup_count")) {
            EXPECT_TRUE(message.contains("backup_count")) << message.toStdString();
        }
        if (c.refused_before_work) {
            EXPECT_EQ(log_text().substr(log_before.size()).find("7-Zip"), std::string::npos);
        }
        EXPECT_EQ(folder_tree(folder()), documents);
        if (fs::is_directory(appdata() / "backups")) {
            EXPECT_TRUE(list_backups().empty());
        }
        EXPECT_TRUE(leftovers_named(".tmp.7z").empty());
        if (c.archive_replaced)
            expect_archive_holds(documents);
        else
            EXPECT_EQ(read_file(archive()), old_archive);

        // The user may try again: this time it goes through and the program ends.
        c.repair();
        if (!c.hand_edited.is_null()) {
            delete window.data();
            open_window(stored_config());
        }
        lock();
        EXPECT_TRUE(window.isNull());
        expect_archive_holds(documents);
        EXPECT_FALSE(fs::exists(folder()));
        ASSERT_EQ(list_backups().size(), 1u);
        EXPECT_EQ(folder_tree(list_backups()[0]), documents);

        // Next case from a clean slate.
        fs::remove_all(appdata() / "backups");
        fs::create_directories(appdata() / "backups");
        fs::remove(archive());
    }
}

#ifndef _WIN32

// A place that a hand-edited config.json names and that the lock refuses (the settings
// would not take it) can never be locked: the close says so and ends the program without
// a lock, and nothing on disk changes. The settings may then change the folder although
// it holds files.
TEST_F(LockSequenceTest, AFolderTheLockRefusesEndsTheProgramWithoutALockAndChangesNothing) {
    struct Case {
        const char* name;
        Config hand_edited;
        std::string refusal;
        QString advice;  // the remedy: the place that must change
    };
    const QString another_place = "Einstellungen einen anderen Ort für das Archiv, außerhalb des Arbeitsordners.";
    const QString another_folder = "Einstellungen einen anderen Arbeitsordner.";
    const std::vector<Case> cases{
        {"archive inside the working folder",
         {{"archive_path", path_to_utf8(folder() / "Tresor.7z")}},
         "Das Archiv darf nicht im Arbeitsordner liegen.", another_place},
        {"working folder is the data folder", {{"working_folder", path_to_utf8(appdata())}},
         "Der Datenordner von Kestrova (" + path_to_utf8(appdata()) +
             ") darf nicht im Arbeitsordner liegen.", another_folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_documents();
        write_file(archive(), "altes Archiv");
        Config config = stored_config();
        config.update(c.hand_edited);
        open_window(config);
        asked.clear();
        const std::string log_before = log_text();
        const auto documents = folder_tree(folder());
        window->close_application();
        wait_until([&] {
            run_deferred_deletes();
            return window.isNull();
        });

        EXPECT_TRUE(window.isNull());
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, Kind::Information);
        EXPECT_TRUE(asked[0].text.startsWith(QString::fromStdString(c.refusal)))
            << asked[0].text.toStdString();
        EXPECT_TRUE(asked[0].text.contains("ohne Verschlüsseln beendet"));
        EXPECT_TRUE(asked[0].text.endsWith(c.advice)) << asked[0].text.toStdString();
        const std::string log_after = log_text().substr(log_before.size());
        EXPECT_NE(log_after.find("Beendet ohne Verschlüsseln: " + c.refusal), std::string::npos)
            << log_after;
        EXPECT_EQ(log_after.find("7-Zip"), std::string::npos);
        EXPECT_EQ(folder_tree(folder()), documents);
        EXPECT_EQ(read_file(archive()), "altes Archiv");
        EXPECT_EQ(saved_config()["working_folder"], config["working_folder"]);
        EXPECT_TRUE(list_backups().empty());

        fs::remove_all(folder());
        fs::remove(archive());
    }
}
TEST_F(LockSequenceTest, WhileTheWorkerRunsClicksAndCloseRequestsChangeNothing) {
    write_documents();
    FakeArchiver fake(resources());
    fake.script("a session\na hang\n");
    open_window(stored_config());

    window->close_application();
    const fs::path session = resources() / "tools" / "fake_7z.a.session";
    ASSERT_TRUE(wait_until([&] { return fs::exists(session) && read_file(session).find('\n') != std::string::npos; }));

    ProgressWindow* progress = progress_window();
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), progress);
    EXPECT_EQ(progress->windowTitle(), "Kestrova");
    EXPECT_EQ(progress->size(), QSize(430, 190));
    EXPECT_EQ(progress->minimumSize(), progress->maximumSize());
    EXPECT_EQ(progress->heading->text(), "Daten werden verschlüsselt");
    EXPECT_EQ(progress->heading->font().pixelSize(), 20);
    EXPECT_TRUE(progress->heading->font().bold());
    EXPECT_EQ(progress->hint->text(), "Bitte geöffnete Dokumente schließen.");
    EXPECT_EQ(progress->bar->minimum(), 0);
    EXPECT_EQ(progress->bar->maximum(), 0);  // indeterminate: it moves without a value
    EXPECT_EQ(progress->bar->width(), 330);
    // Over the main window's middle (Qt allows for window frames it can only estimate).
    EXPECT_LE((progress->frameGeometry().center() - window->frameGeometry().center()).manhattanLength(), 20);

    // A second click would save the configuration first: its absence shows whether it ran.
    fs::remove(appdata() / "config.json");
    window->close_application();
    window->close();
    progress->close();
    QTest::keyClick(progress, Qt::Key_Escape);
    // The settings cannot be opened while the lock runs.
    bool settings_opened = false;
    {
        ModalDriver driver([&](QWidget* modal) {
            if (auto* settings = qobject_cast<ui::SettingsDialog*>(modal)) {
                settings_opened = true;
                settings->close();
            }
        });
        window->open_settings();
        QApplication::processEvents();
    }
    EXPECT_FALSE(settings_opened);
    EXPECT_TRUE(lock_running(window));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(window->findChildren<ProgressWindow*>().size(), 1);
    EXPECT_FALSE(fs::exists(appdata() / "config.json"));
    EXPECT_TRUE(asked.empty());

    // The archiver dies: the one lock that ran reports it, once.
    const pid_t pid = std::stoi(read_file(session));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !lock_running(window); }));
    EXPECT_EQ(progress_window(), nullptr);
    EXPECT_EQ(texts_of(Kind::Error).size(), 1u);
    EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Fehler");
    EXPECT_TRUE(fs::exists(folder() / "Brief an Jörg.txt"));
    EXPECT_FALSE(fs::exists(archive()));
}
#endif

// What a close does with the working folder it finds, after a normal start and after a
// start whose extraction failed (the archive there was never opened by this run).
TEST_F(LockSequenceTest, ACloseArchivesOnlyWhatThisRunCouldHaveOpened) {
    enum class Folder { Missing, Empty, WithFile };
    struct Case {
        const char* name;
        bool damaged_archive;
        Folder folder;
        bool archived;  // a lock ran and ended the program
        bool set_aside;
    };
    const std::vector<Case> cases{
        {"normal start, folder gone", false, Folder::Missing, false, false},
        {"normal start, empty folder", false, Folder::Empty, true, false},
        {"failed extraction, no folder", true, Folder::Missing, false, false},
        {"failed extraction, empty folder", true, Folder::Empty, false, false},
        {"failed extraction, folder with a file", true, Folder::WithFile, true, true},
    };
    const std::string damaged = "Dies ist kein 7z-Archiv.";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_real_archiver();
        if (c.damaged_archive) write_file(archive(), damaged);
        Config config = stored_config();
        config["archive_path"] = path_to_utf8(temp_ / "Tresor");  // normalised by the close
        start_window(config);
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(label_named(window, "status_title")->text(), c.damaged_archive ? "Status: Fehler" : "Status: Entschlüsselt");

        fs::remove_all(folder());
        if (c.folder != Folder::Missing) fs::create_directories(folder());
        if (c.folder == Folder::WithFile) write_file(folder() / "neu.txt", "nach dem Fehlschlag geschrieben");
        const auto content = c.folder == Folder::Missing ? std::map<std::string, std::string>{}
                                                         : folder_tree(folder());
        // A blocked store makes the first lock fail after the archive is in place: the
        // second one must not set that new archive aside as well.
        if (c.set_aside) {
            fs::remove_all(appdata() / "backups");
            write_file(appdata() / "backups", "kein Ordner");
            lock();
            ASSERT_FALSE(window.isNull());
            EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Fehler");
            fs::remove(appdata() / "backups");
        }
        const std::string log_before = log_text();
        lock();

        EXPECT_TRUE(window.isNull());
        EXPECT_EQ(saved_config()["archive_path"], path_to_utf8(archive()));
        const std::string log_of_lock = log_text().substr(log_before.size());
        const auto kept = leftovers_named("_nicht-geöffnet_");
        if (c.archived) {
            expect_archive_holds(content);
            EXPECT_FALSE(fs::exists(folder()));
            ASSERT_EQ(list_backups().size(), 1u);
            EXPECT_EQ(folder_tree(list_backups()[0]), content);
        } else {
            EXPECT_EQ(log_of_lock.find("7-Zip"), std::string::npos);
            EXPECT_EQ(fs::exists(folder()), c.folder != Folder::Missing);
            EXPECT_TRUE(list_backups().empty());
            if (c.damaged_archive) {
                EXPECT_EQ(read_file(archive()), damaged);
            }
        }
        if (c.set_aside) {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(read_file(kept[0]), damaged);
            EXPECT_TRUE(std::regex_match(path_to_utf8(kept[0].filename()),
                                         std::regex("Tresor_nicht-geöffnet_\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.7z")))
                << kept[0];
            EXPECT_NE(log_text().find("Nicht geöffnetes Archiv aufbewahrt als: " + path_to_utf8(kept[0])),
                      std::string::npos);
        } else {
            EXPECT_TRUE(kept.empty());
        }

        fs::remove_all(appdata() / "backups");
        fs::create_directories(appdata() / "backups");
        fs::remove_all(folder());
        for (const auto& file : kept) fs::remove(file);
        fs::remove(archive());
        asked.clear();
    }
}

// The archive at the lock's path is replaced only when it is the one this session opened.
// Another one (its drive was missing at the start, or another program or computer put a
// new one there since) is kept beside the new archive and the user is told where; at a
// session end only the log says so.
TEST_F(LockSequenceTest, AnArchiveThisSessionDidNotOpenIsKeptBesideTheNewOne) {
    enum class Change { None, AppearedAfterTheStart, ReplacedDuringTheSession };
    struct Case {
        const char* name;
        Change change;
        bool session_end;
    };
    const std::vector<Case> cases{
        {"the session's own archive", Change::None, false},
        {"appeared after the start", Change::AppearedAfterTheStart, false},
        {"appeared after the start, locked at the session end", Change::AppearedAfterTheStart, true},
        {"replaced during the session", Change::ReplacedDuringTheSession, false},
    };
    use_real_archiver();
    const fs::path earlier = temp_ / "Früher";
    for (int i = 1; i <= 8; ++i) write_file(earlier / ("Dokument " + std::to_string(i) + ".txt"), "alt");
    const fs::path elsewhere = temp_ / "Anderswo";
    write_file(elsewhere / "Fremd.txt", "von einem anderen Computer");
    const fs::path detached = temp_ / "Laufwerk" / "Tresor.7z";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        create_archive(earlier, archive(), PASSWORD);
        Config config = stored_config();
        // The prune would take the last plain copy of what the foreign archive holds.
        config["backup_count"] = 1;
        if (c.change == Change::AppearedAfterTheStart) {
            fs::create_directories(detached.parent_path());
            fs::rename(archive(), detached);
        }
        start_window(config);
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(label_named(window, "status_text")->text(),
                  c.change == Change::AppearedAfterTheStart
                      ? "Ein neuer Arbeitsordner wurde angelegt."
                      : "Der Arbeitsordner ist geöffnet und verwendbar.");
        write_file(folder() / "Neu.txt", "in dieser Sitzung geschrieben");
        const auto locked = folder_tree(folder());

        if (c.change == Change::AppearedAfterTheStart) fs::rename(detached, archive());
        if (c.change == Change::ReplacedDuringTheSession) {
            const fs::path other = temp_ / "anderes.7z";
            create_archive(elsewhere, other, PASSWORD);
            fs::rename(other, archive());
        }
        const std::string foreign = read_file(archive());
        asked.clear();
        const std::string log_before = log_text();
        if (c.session_end) {
            EXPECT_TRUE(window->findChild<ui::SessionEnd*>()->lock_and_wait());
            run_deferred_deletes();
        } else {
            lock();
        }

        ASSERT_TRUE(window.isNull());
        expect_archive_holds(locked);
        ASSERT_EQ(list_backups().size(), 1u);
        EXPECT_EQ(folder_tree(list_backups()[0]), locked);
        const auto kept = leftovers_named("_nicht-geöffnet_");
        const std::string log = log_text().substr(log_before.size());
        if (c.change == Change::None) {
            EXPECT_TRUE(kept.empty());
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(log.find("aufbewahrt"), std::string::npos) << log;
        } else {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(read_file(kept[0]), foreign);
            EXPECT_NE(log.find("Nicht geöffnetes Archiv aufbewahrt als: " + path_to_utf8(kept[0]) +
                               (c.change == Change::AppearedAfterTheStart
                                    ? " (beim Start nicht vorhanden)"
                                    : " (seit dem Start ersetzt oder verändert)")),
                      std::string::npos)
                << log;
            if (c.session_end) {
                EXPECT_TRUE(asked.empty());
            } else {
                ASSERT_EQ(asked.size(), 1u);
                EXPECT_EQ(asked[0].kind, Kind::Information);
                EXPECT_TRUE(asked[0].text.contains(QString::fromStdString(path_to_utf8(kept[0]))))
                    << asked[0].text.toStdString();
                EXPECT_TRUE(asked[0].text.contains(c.change == Change::AppearedAfterTheStart
                                                       ? "Beim Start war dort kein Archiv"
                                                       : "seit dem Start ersetzt"))
                    << asked[0].text.toStdString();
            }
        }

        for (const auto& file : kept) fs::remove(file);
        fs::remove_all(appdata() / "backups");
        fs::create_directories(appdata() / "backups");
        fs::remove(archive());
    }
}

// A run killed with its folder open (the window destroyed without a lock): the next start
// finds the folder again, and its lock replaces only the archive that the killed run
// opened. One that turned up or changed in between is kept beside, as within one run.
TEST_F(LockSequenceTest, AFolderFoundAgainIsLockedAgainstTheArchiveItsRunOpened) {
    enum class Between { Nothing, ArchiveAppeared, ArchiveReplaced, RecordSpoilt, RecordGone };
    struct Case {
        const char* name;
        bool archive_at_first_start;
        Between between;
        // The log's reason for an archive kept beside; none: it is replaced.
        const char* kept_because;
        // False: the close comes before the start has looked at the folder (the session
        // ending during the login).
        bool second_start_looks = true;
        // False: the archive at the first start was made with another password.
        bool opens = true;
    };
    const std::vector<Case> cases{
        {"the archive it extracted", true, Between::Nothing, nullptr},
        {"no archive at the first start, one there at the next", false, Between::ArchiveAppeared,
         " (beim Start nicht vorhanden)"},
        {"the same, closed before the start looked", false, Between::ArchiveAppeared,
         " (beim Start nicht vorhanden)", false},
        {"the archive replaced while the folder was open", true, Between::ArchiveReplaced,
         " (seit dem Start ersetzt oder verändert)"},
        // Nobody can tell which archive the folder came from: nothing is overwritten.
        {"a record that cannot be read", true, Between::RecordSpoilt, " (beim Start nicht vorhanden)"},
        // The one that could not be opened is not replaced by what was written beside it.
        {"an archive the first start could not open", true, Between::Nothing,
         " (beim Start nicht vorhanden)", true, false},
        // A folder left by a version that kept no record: the archive there is taken.
        {"no record", true, Between::RecordGone, nullptr},
    };
    use_real_archiver();
    const fs::path earlier = temp_ / "Früher";
    write_file(earlier / "Dokument.txt", "alt");
    const fs::path elsewhere = temp_ / "Anderswo";
    write_file(elsewhere / "Fremd.txt", "von einem anderen Computer");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.archive_at_first_start)
            create_archive(earlier, archive(), c.opens ? PASSWORD : "ein anderes Passwort");
        start_window(stored_config());
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(label_named(window, "status_text")->text(),
                  !c.archive_at_first_start ? "Ein neuer Arbeitsordner wurde angelegt."
                  : c.opens                 ? "Der Arbeitsordner ist geöffnet und verwendbar."
                                            : "Das Archiv konnte nicht entschlüsselt werden.");
        write_file(folder() / "Neu.txt", "in dieser Sitzung geschrieben");
        const auto locked = folder_tree(folder());
        delete window.data();

        const fs::path other = temp_ / "anderes.7z";
        switch (c.between) {
        case Between::Nothing:
            break;
        case Between::ArchiveAppeared:
        case Between::ArchiveReplaced:
            create_archive(elsewhere, other, PASSWORD);
            fs::rename(other, archive());
            break;
        case Between::RecordSpoilt:
            write_file(opened_archive_record(), "{\"archive\": ");
            break;
        case Between::RecordGone:
            fs::remove(opened_archive_record());
            break;
        }
        const std::string there = read_file(archive());
        if (c.second_start_looks) {
            start_window(stored_config());
            ASSERT_FALSE(window.isNull());
            EXPECT_EQ(label_named(window, "status_text")->text(),
                      "Ein vorhandener Arbeitsordner wurde wiedergefunden.");
        } else {
            open_window(stored_config());
        }
        EXPECT_EQ(folder_tree(folder()), locked);
        asked.clear();
        const std::string log_before = log_text();
        lock();

        ASSERT_TRUE(window.isNull());
        expect_archive_holds(locked);
        const auto kept = leftovers_named("_nicht-geöffnet_");
        const std::string log = log_text().substr(log_before.size());
        if (!c.kept_because) {
            EXPECT_TRUE(kept.empty());
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(log.find("aufbewahrt"), std::string::npos) << log;
        } else {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(read_file(kept[0]), there);
            EXPECT_NE(log.find("Nicht geöffnetes Archiv aufbewahrt als: " + path_to_utf8(kept[0]) +
                               c.kept_because),
                      std::string::npos)
                << log;
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].kind, Kind::Information);
        }
        if (c.between == Between::RecordSpoilt) {
            EXPECT_NE(log_text().find("Der Eintrag des geöffneten Archivs ist unlesbar"), std::string::npos);
        }
        // Locked: no run's folder is open any more.
        EXPECT_FALSE(fs::exists(opened_archive_record()));

        for (const auto& file : kept) fs::remove(file);
        fs::remove_all(appdata() / "backups");
        fs::create_directories(appdata() / "backups");
        fs::remove(archive());
    }
}

// A hand-edited setting that is not text: the lock says so in its own box, and the close
// ends the program when there is no folder to lock, so the window can always be closed.
TEST_F(LockSequenceTest, ASettingThatIsNotTextIsShownAndTheCloseEndsWhenNothingCanBeLocked) {
    struct Case {
        const char* name;
        const char* key;
        bool folder_exists;
        bool window_stays;
    };
    const std::vector<Case> cases{
        {"working folder not text", "working_folder", true, false},
        {"archive path not text, folder with documents", "archive_path", true, true},
        {"archive path not text, no folder", "archive_path", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        if (c.folder_exists) write_documents();
        const auto before = c.folder_exists ? folder_tree(folder()) : std::map<std::string, std::string>{};
        Config config = stored_config();
        config[c.key] = 42;
        asked.clear();
        open_window(config);
        // The title bar's close button, as a user stuck at "wird geprüft" would use it.
        window->close();
        if (!c.window_stays) {
            EXPECT_TRUE(wait_until([&] {
                run_deferred_deletes();
                return window.isNull();
            }, 5000));
        }

        const auto errors = texts_of(Kind::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], FAILED_HEADING + "Die Einstellung \"" + c.key + "\" ist kein Text.");
        EXPECT_EQ(window.isNull(), !c.window_stays);
        if (c.window_stays) {
            EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Fehler");
            EXPECT_FALSE(lock_running(window));
            delete window.data();
        }
        EXPECT_EQ(fs::exists(folder()), c.folder_exists);
        if (c.folder_exists) {
            EXPECT_EQ(folder_tree(folder()), before);
        }
        EXPECT_FALSE(fs::exists(archive()));
        EXPECT_TRUE(list_backups().empty());
    }
}

#ifndef _WIN32
// A working folder that is a link: the files live where it points. The start fills that
// folder, the lock archives and moves its content and leaves the link, and the next start
// fills it again.
TEST_F(LockSequenceTest, ALinkedWorkingFolderIsFilledAndLockedBehindTheLink) {
    use_real_archiver();
    const fs::path target = temp_ / "Ziel";
    fs::create_directories(target);
    fs::create_directory_symlink(target, folder());
    write_file(temp_ / "Inhalt" / "Brief an Jörg.txt", "Grüße");
    write_file(temp_ / "Inhalt" / "Ablage" / "Rechnung.pdf", "PDF");
    create_archive(temp_ / "Inhalt", archive(), PASSWORD);
    auto expected = folder_tree(temp_ / "Inhalt");

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        start_window(stored_config());
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(label_named(window, "status_text")->text(), "Der Arbeitsordner ist geöffnet und verwendbar.");
        EXPECT_TRUE(asked.empty());
        EXPECT_TRUE(fs::is_symlink(folder()));
        EXPECT_EQ(folder_tree(target), expected);

        write_file(target / "neu.txt", "Lauf " + std::to_string(run));
        const auto locked = folder_tree(target);
        lock();
        ASSERT_TRUE(window.isNull());
        // The link stays where the user put it; its folder went into the store.
        EXPECT_TRUE(fs::is_symlink(folder()));
        EXPECT_EQ(fs::read_symlink(folder()), target);
        EXPECT_FALSE(fs::exists(target));
        expect_archive_holds(locked);
        const auto backups = list_backups();
        ASSERT_EQ(backups.size(), static_cast<std::size_t>(run));
        EXPECT_TRUE(std::any_of(backups.begin(), backups.end(),
                                [&](const fs::path& backup) { return folder_tree(backup) == locked; }));
        expected = locked;
    }
}
#endif

}  // namespace
}  // namespace kestrova::test
