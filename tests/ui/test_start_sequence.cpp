// The start sequence as the program runs it: 200 ms after construction, with the real
// keyring, the real 7-Zip console and modal dialogs answered from their event loops.

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QPushButton>
#include <QtGlobal>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "storage/config.hpp"
#include "storage/fake_archiver.hpp"
#include "storage/password_protection.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/process.hpp"
#include "ui/application.hpp"
#include "ui/login_dialog.hpp"
#include "ui/progress_window.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/ui_test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::Answer;
using ui::LoginDialog;
using ui::SettingsDialog;
using ui::seams::Kind;

// The "ö" makes this multi-byte UTF-8, so it goes into Qt fields through QString::fromUtf8. The
// first-run test searches the configuration file for its ASCII part "richtig", so changing the
// text here means changing that search as well.
const char* const PASSWORD = "richtig-Passwört";

class StartSequenceTest : public UiTest {
protected:
    // Both functions only compute a path below temp_; nothing is created. A test that needs an
    // archive or a folder to exist has to make it itself before calling start().
    fs::path archive() const { return temp_ / "Tresor.7z"; }
    fs::path folder() const { return temp_ / "Arbeit"; }
    QString text(const fs::path& path) const { return QString::fromStdString(path_to_utf8(path)); }

    // A configuration with a stored password, as after an earlier first run.
    Config stored_config() {
        // Builds the object in memory only; a test must still pass it to save_config before
        // start() for the program to see it. Each call runs dpapi_encrypt, so it needs a working
        // keyring.
        Config config = default_config();
        config["archive_path"] = path_to_utf8(archive());
        config["working_folder"] = path_to_utf8(folder());
        config["password_dpapi"] = dpapi_encrypt(PASSWORD);
        return config;
    }

    // Starts the program's main window and lets its start sequence run to its end: the
    // window destroyed, or a status set. `on_dialog` answers each modal dialog.
    void start(const std::function<void(QWidget*)>& on_dialog) {
        // The driver is in place before the wait below lets events run, so it can answer every
        // modal dialog the sequence opens. Without it the first dialog would stay open and the
        // wait would not end as intended.
        window = new_application(true);
        ModalDriver driver(on_dialog);
        // A window that has ended shows up as the QPointer turning null, which happens only once
        // its deferred deletion has run, hence the call on each poll. The null test comes first so
        // that is_busy() and the label are not reached through a null pointer.
        const bool ended = wait_until([&] {
            run_deferred_deletes();
            // The extraction runs behind the progress window with the window busy.
            return !window || (!window->is_busy() &&
                               label_named(window, "status_title")->text() != "Status: wird geprüft");
        });
        // A fatal assertion leaves only this function, not the test that called it. The test then
        // goes on with the failure recorded and with `dialogs` still holding its previous value.
        ASSERT_TRUE(ended) << "the start sequence did not end";
        // Replaces the list instead of adding to it, so a test that calls start() once per case
        // sees the titles of the latest run only.
        dialogs = driver.titles;
    }

    // Answers the login dialog with the right password.
    static void log_in(QWidget* modal) {
        // The cast gives null for other dialogs, such as the extraction's progress window, and
        // these are left alone. Being static, the function can be handed to start() directly as
        // the callback.
        if (auto* login = qobject_cast<LoginDialog*>(modal)) {
            login->password_field->setText(QString::fromUtf8(PASSWORD));
            login->login_button->click();
        }
    }

    // The window goes before the base fixture is taken down. After a run that ended the program
    // the pointer is already null, and deleting null does nothing.
    void TearDown() override {
        delete window.data();
        UiTest::TearDown();
    }

    // Does not own the window: Qt sets it to null when the window is destroyed. The tests read
    // null as "the program ended" and delete a surviving window themselves before starting the
    // next one.
    QPointer<ui::Application> window;
    std::vector<QString> dialogs;
};

TEST_F(StartSequenceTest, FirstRunCancelledEndsAndLeavesOnlyTheDataFolders) {
    // Empty until the dialog callback runs. Comparing it with true below therefore fails both when
    // the window was hidden and when no dialog appeared at all.
    std::optional<bool> shown_behind;
    start([&](QWidget* modal) {
        auto* settings = qobject_cast<SettingsDialog*>(modal);
        // Inside a lambda this returns from the lambda alone, so an unexpected dialog is not
        // answered here, but the null pointer is not used either.
        ASSERT_NE(settings, nullptr);
        EXPECT_TRUE(settings->first_run);
        // Must be read before the click, because cancelling the first-run settings ends the
        // program and destroys the window.
        shown_behind = window->isVisible();
        settings->cancel_button->click();
    });

    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(shown_behind, true);
    EXPECT_EQ(dialogs, std::vector<QString>{"Einstellungen"});
    EXPECT_TRUE(asked.empty());
    std::vector<fs::path> left;
    // The listing is recursive and compared as a whole, so a config.json, a log file or anything
    // placed inside "backups" would make the comparison fail.
    for (const auto& entry : fs::recursive_directory_iterator(appdata())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{appdata() / "backups"});
    EXPECT_TRUE(opened_folders_.empty());
}

TEST_F(StartSequenceTest, FirstRunStoresTheProtectedPasswordThenLogsIn) {
    std::optional<bool> hidden_during_login;
    std::string stored_before_login;
    start([&](QWidget* modal) {
        if (auto* settings = qobject_cast<SettingsDialog*>(modal)) {
            settings->archive_field->setText(text(archive()));
            settings->folder_field->setText(text(folder()));
            settings->password_field->setText(QString::fromUtf8(PASSWORD));
            settings->repeat_field->setText(QString::fromUtf8(PASSWORD));
            settings->save_button->click();
        } else if (qobject_cast<LoginDialog*>(modal)) {
            hidden_during_login = !window->isVisible();
            // Read while the login dialog is still open and before log_in answers it. A file read
            // after start() could not show whether the password was stored before or after the
            // login.
            stored_before_login = read_file(appdata() / "config.json");
            log_in(modal);
        }
    });

    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(dialogs, (std::vector<QString>{"Einstellungen", "Kestrova – Anmeldung"}));
    EXPECT_EQ(hidden_during_login, true);
    EXPECT_TRUE(window->isVisible());
    // Stored before the login, protected: the password's text appears nowhere in the file.
    EXPECT_EQ(stored_before_login.find("richtig"), std::string::npos);
    const Config saved = saved_config();
    EXPECT_FALSE(saved["password_dpapi"].get<std::string>().empty());
    // The search for plain text above would also succeed on a file without any password.
    // Decrypting the saved value proves that the right one was stored and can be read back.
    EXPECT_EQ(dpapi_decrypt(saved["password_dpapi"]), PASSWORD);
    EXPECT_EQ(saved["working_folder"], path_to_utf8(folder()));
    EXPECT_EQ(label_named(window, "path_label")->text(),
              "Archiv: " + text(archive()) + "\nArbeitsordner: " + text(folder()));
    EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Entschlüsselt");
    EXPECT_EQ(label_named(window, "status_text")->text(), "Ein neuer Arbeitsordner wurde angelegt.");
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(opened_folders_, std::vector<fs::path>{folder()});
    EXPECT_TRUE(asked.empty());
}

TEST_F(StartSequenceTest, FirstRunWithoutAKeyringSaysWhyAndEnds) {
    // No Secret Service at this address: storing the password fails for real.
    struct Restore {
        // Taken before qputenv changes the variable below. qgetenv returns an empty array for an
        // unset variable as well as for an empty one, so `was_set` is needed to restore the exact
        // state.
        QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
        bool was_set = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
        // A destructor restores the address on each way out of the test, including the early
        // return made by GTEST_SKIP and a failed ASSERT. Otherwise later tests in the same process
        // would look for the keyring at the dead address.
        ~Restore() {
            if (was_set) qputenv("DBUS_SESSION_BUS_ADDRESS", address);
            else qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    } restore;
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrova-test-bus");
    std::string expected;
    try {
        // This probe does two jobs. When it throws, its message becomes the text the dialog must
        // show later; when it succeeds, a connection is already open, the changed address has no
        // effect and the failure cannot be provoked, so the test is skipped.
        dpapi_encrypt("probe");
        // Only where this process already holds a connection (all tests in one run).
        GTEST_SKIP() << "the keyring connection was made earlier in this process";
    } catch (const Error& error) {
        expected = error.message();
    }

    start([&](QWidget* modal) {
        auto* settings = qobject_cast<SettingsDialog*>(modal);
        ASSERT_NE(settings, nullptr);
        settings->folder_field->setText(text(folder()));
        settings->password_field->setText("12345678");
        settings->repeat_field->setText("12345678");
        settings->save_button->click();
    });

    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(dialogs, std::vector<QString>{"Einstellungen"});
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, Kind::Error);
    EXPECT_EQ(asked[0].text.toStdString(), expected);
    // With an empty expected text the comparison above would also accept an empty message, so this
    // makes sure the user is told something.
    EXPECT_FALSE(expected.empty());
    EXPECT_FALSE(fs::exists(appdata() / "config.json"));
}

// A stored password that no key here opens (a new keyring, another user or machine): the
// user who knows the archive's password may type it; the archive decides whether it is
// right, and it is then stored anew and the start goes on without a login. Without an
// archive the first-run settings set a new one.
TEST_F(StartSequenceTest, AnUnreadableStoredPasswordCanBeTypedAgainAndIsStoredAnew) {
    const fs::path content = temp_ / "Inhalt";
    write_file(content / "Brief.txt", "Hallo");
    enum class Way { Refused, Cancelled, TypedWrongThenRight, NoArchive };
    struct Case {
        const char* name;
        Way way;
    };
    const std::vector<Case> cases{
        {"offer refused", Way::Refused},
        {"password dialog cancelled", Way::Cancelled},
        {"wrong, then the right password", Way::TypedWrongThenRight},
        {"no archive yet", Way::NoArchive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::remove(archive());
        if (c.way != Way::NoArchive) create_archive(content, archive(), PASSWORD);
        Config config = stored_config();
        // Protected elsewhere: well-formed, but no key here opens it.
        config["password_dpapi"] = base64_encode(std::string(60, 'k'));
        save_config(config);
        std::string reason;
        try {
            dpapi_decrypt(config["password_dpapi"].get<std::string>());
        } catch (const UnreadablePassword& error) {
            reason = error.message();
        }
        ASSERT_FALSE(reason.empty());
#ifdef _WIN32
        const QString shown_reason = "Das hinterlegte Passwort konnte unter diesem "
                                     "Windows-Benutzerkonto nicht gelesen werden.";
#else
        // No Windows account to speak of: the precise reason, which the user can act on.
        const QString shown_reason = QString::fromStdString(reason);
#endif
        asked.clear();
        answer = [&](const ui::seams::Request&) {
            return ui::seams::Reply{c.way == Way::Refused ? Answer::No : Answer::Yes, {}};
        };
        const std::string log_before = log_text();
        QString error_line_after_wrong;
        std::optional<bool> settings_first_run;

        start([&](QWidget* modal) {
            if (auto* settings = qobject_cast<SettingsDialog*>(modal)) {
                settings_first_run = settings->first_run;
                settings->cancel_button->click();
                return;
            }
            // The extraction's progress window follows the password dialog.
            auto* login = qobject_cast<LoginDialog*>(modal);
            if (login == nullptr) return;
            if (c.way == Way::Cancelled) {
                login->cancel_button->click();
                return;
            }
            login->password_field->setText("falsch-geraten");
            login->login_button->click();
            error_line_after_wrong = login->error_line->text();
            login->password_field->setText(QString::fromUtf8(PASSWORD));
            login->login_button->click();
            // A refused right password would leave the dialog waiting for a third try.
            if (login->isVisible()) {
                ADD_FAILURE() << "the right password was refused: " << login->error_line->text().toStdString();
                login->cancel_button->click();
            }
        });
        const std::string log = log_text().substr(log_before.size());
        EXPECT_NE(log.find(" | Gespeichertes Passwort konnte nicht gelesen werden: " + reason),
                  std::string::npos) << log;

        ASSERT_FALSE(asked.empty());
        EXPECT_TRUE(asked[0].text.startsWith(shown_reason + "\n\n")) << asked[0].text.toStdString();
        if (c.way == Way::NoArchive) {
            EXPECT_EQ(asked[0].kind, Kind::Information);
            EXPECT_TRUE(asked[0].text.contains("neues Passwort fest")) << asked[0].text.toStdString();
            EXPECT_EQ(settings_first_run, true);
            EXPECT_EQ(dialogs, std::vector<QString>{"Einstellungen"});
            EXPECT_TRUE(window.isNull());
            continue;
        }
        EXPECT_EQ(asked[0].kind, Kind::YesNo);
        EXPECT_TRUE(asked[0].text.endsWith("Passwort jetzt eingeben?"));
        if (c.way != Way::TypedWrongThenRight) {
            EXPECT_TRUE(window.isNull());
            EXPECT_EQ(asked.size(), 1u);
            EXPECT_EQ(saved_config()["password_dpapi"], config["password_dpapi"]);
            EXPECT_NE(log.find(" | Start abgebrochen: " + reason), std::string::npos) << log;
            EXPECT_FALSE(fs::exists(folder()));
            continue;
        }
        // Checked against the archive: the wrong one was refused, the right one opened
        // it, is stored anew and no login followed.
        EXPECT_EQ(error_line_after_wrong, "Passwort falsch. Versuch 1 von 5.");
        ASSERT_FALSE(dialogs.empty());
        EXPECT_EQ(dialogs[0], "Kestrova – Anmeldung");
        EXPECT_EQ(std::count(dialogs.begin(), dialogs.end(), QString("Kestrova – Anmeldung")), 1);
        EXPECT_EQ(asked.size(), 1u);
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(dpapi_decrypt(saved_config()["password_dpapi"]), PASSWORD);
        EXPECT_EQ(label_named(window, "status_text")->text(), "Der Arbeitsordner ist geöffnet und verwendbar.");
        EXPECT_EQ(read_file(folder() / "Brief.txt"), "Hallo");
        // The names are encrypted: a listing proves each typed password, and only the
        // extraction reads the whole archive, once, which is its test.
        const std::regex test_run("7-Zip Exit \\d+: t ");
        EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), test_run), std::sregex_iterator()), 0)
            << log;
        const std::regex extraction("7-Zip Exit 0: x ");
        EXPECT_GE(std::distance(std::sregex_iterator(log.begin(), log.end(), extraction), std::sregex_iterator()), 1)
            << log;
        delete window.data();
    }
}

// An archive whose data is not encrypted opens with any password, so a typed one proves
// nothing: the user sets a new password as at the first run (twice), is told that the
// archive is encrypted with it at the next lock, and logs in with it.
TEST_F(StartSequenceTest, AReenteredPasswordIsNeverTakenFromAnArchiveThatIsNotEncrypted) {
    write_file(temp_ / "Inhalt" / "Brief.txt", "Hallo");
    const ProcessResult made = run_process(seven_zip_path(), {"a", path_to_utf8(archive()), "Brief.txt"},
                                           temp_ / "Inhalt");
    ASSERT_EQ(made.exit_code, 0) << made.standard_output;
    Config config = stored_config();
    config["password_dpapi"] = base64_encode(std::string(60, 'k'));
    save_config(config);
    answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::Yes, {}}; };
    const char* const fresh = "neues-Passwort-1";
    std::optional<bool> settings_first_run;
    bool asked_for_the_archive_password = false;

    start([&](QWidget* modal) {
        if (auto* settings = qobject_cast<SettingsDialog*>(modal)) {
            settings_first_run = settings->first_run;
            settings->password_field->setText(fresh);
            settings->repeat_field->setText(fresh);
            settings->save_button->click();
        } else if (auto* login = qobject_cast<LoginDialog*>(modal)) {
            // The re-entry dialog checks at the archive; the login compares.
            if (login->accepts) asked_for_the_archive_password = true;
            login->password_field->setText(fresh);
            login->login_button->click();
        }
    });

    ASSERT_FALSE(window.isNull());
    EXPECT_FALSE(asked_for_the_archive_password);
    EXPECT_EQ(settings_first_run, true);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].kind, Kind::YesNo);
    EXPECT_EQ(asked[1].kind, Kind::Information);
    EXPECT_TRUE(asked[1].text.contains("nicht verschlüsselt")) << asked[1].text.toStdString();
    EXPECT_TRUE(asked[1].text.contains("Beim nächsten Verschlüsseln wird das Archiv damit verschlüsselt."));
    EXPECT_EQ(dpapi_decrypt(saved_config()["password_dpapi"]), fresh);
    EXPECT_EQ(read_file(folder() / "Brief.txt"), "Hallo");
}

// The program's own event loop carries the status: a start that ends on an error ends
// the program with 1, one the user ends with 0.
TEST_F(StartSequenceTest, AStartThatEndsOnAnErrorGivesStatusOne) {
    write_file(temp_ / "Inhalt" / "Brief.txt", "Hallo");
    create_archive(temp_ / "Inhalt", archive(), PASSWORD);
    for (const bool error : {true, false}) {
        SCOPED_TRACE(error ? "unreadable password, offer refused" : "login cancelled");
        Config config = stored_config();
        // With this value the refused offer ends the start. Without it the stored password is
        // readable, the login dialog opens, and the driver below closes it, which counts as the
        // user ending the program.
        if (error) config["password_dpapi"] = base64_encode(std::string(60, 'k'));
        save_config(config);
        answer = [](const ui::seams::Request&) { return ui::seams::Reply{Answer::No, {}}; };

        // Does not use start(), because its polling would bypass QApplication::exec(), whose
        // return value is what this test checks.
        window = new_application(true);
        // As the program's owner does: the window's end ends the loop with its status.
        QObject::connect(window, &ui::Application::finished, QCoreApplication::instance(),
                         [](int exit_code) { QCoreApplication::exit(exit_code); });
        ModalDriver driver([](QWidget* modal) { modal->close(); });
        QTimer guard;
        guard.setSingleShot(true);
        // If the window never finishes, the loop is ended after 60 s with 99. That value is
        // neither 0 nor 1, so a hang fails the status check in both cases and cannot pass for a
        // normal end.
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        guard.start(60000);
        const int status = QApplication::exec();
        // exec() has returned, so a deletion still pending would no longer be carried out by that
        // loop. Running it here lets the null check below see the window's real end.
        run_deferred_deletes();
        EXPECT_EQ(status, error ? 1 : 0);
        EXPECT_TRUE(window.isNull());
    }
}

TEST_F(StartSequenceTest, FiveWrongPasswordsEndTheProgram) {
    save_config(stored_config());
    start([&](QWidget* modal) {
        auto* login = qobject_cast<LoginDialog*>(modal);
        ASSERT_NE(login, nullptr);
        // Five matches the limit the dialog states in "Versuch 1 von 5". All attempts go to the
        // same dialog; the fifth exhausts the limit, so the loop must not go further. The single
        // message expected below means that the first four refusals did not open a message box.
        for (int attempt = 0; attempt < 5; ++attempt) {
            login->password_field->setText("falsch");
            login->login_button->click();
        }
    });
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(StartSequenceTest, LoginCancelledEndsTheProgram) {
    save_config(stored_config());
    // Closes the dialog as the title bar would, not through its cancel button. The program has to
    // end without a question or an error message.
    start([&](QWidget* modal) { modal->close(); });
    EXPECT_TRUE(window.isNull());
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(StartSequenceTest, AnOldZipConfigurationIsMigratedAsAnswered) {
    const std::string question =
        "Es wurde eine ältere ZIP-Konfiguration gefunden.\n\n"
        "Ja: Neue 7z-Datei verwenden und die alte ZIP ignorieren.\n"
        "Nein: Einstellungen manuell öffnen.\n"
        "Abbrechen: Programm beenden.";
    struct Case {
        const char* name;
        const char* archive_name;
        std::optional<Answer> answer;         // none: no question expected
        std::optional<bool> settings_saved;   // for No: Save or Abbrechen in the settings
        std::optional<std::string> archive;   // archive_path afterwards; none: program ended
    };
    // The expected names show the two rules. "alt.ZIP" counts as an old ZIP whatever its case and
    // becomes "alt.7z" after Yes. "alt.zip.bak" does not end in ".zip", so no question comes, and
    // only its last suffix is exchanged, giving "alt.zip.7z".
    const std::vector<Case> cases{
        {"Yes", "alt.zip", Answer::Yes, std::nullopt, "alt.7z"},
        {"Yes, upper case", "alt.ZIP", Answer::Yes, std::nullopt, "alt.7z"},
        {"Yes, mixed case", "alt.Zip", Answer::Yes, std::nullopt, "alt.7z"},
        {"Cancel", "alt.zip", Answer::Cancel, std::nullopt, std::nullopt},
        {"No, settings saved", "alt.zip", Answer::No, true, "gewählt.7z"},
        {"No, settings cancelled", "alt.zip", Answer::No, false, std::nullopt},
        {"not a zip", "alt.7z", std::nullopt, std::nullopt, "alt.7z"},
        {"zip only inside the name", "alt.zip.bak", std::nullopt, std::nullopt, "alt.zip.7z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases that got through the start created this folder. It must be gone for the
        // status text "Ein neuer Arbeitsordner wurde angelegt." to be checked anew.
        fs::remove_all(folder());
        const fs::path zip = temp_ / c.archive_name;
        // The old ZIP is neither read nor changed nor deleted.
        if (c.answer) write_file(zip, "altes ZIP");
        Config config = stored_config();
        config["archive_path"] = path_to_utf8(zip);
        save_config(config);
        asked.clear();
        answer = [&](const ui::seams::Request&) {
            // Where no question is expected, an unexpected one is answered with Cancel. That ends
            // the program, so the case fails at the window check as well as at the empty `asked`.
            return ui::seams::Reply{c.answer.value_or(Answer::Cancel), {}};
        };

        start([&](QWidget* modal) {
            // The settings are expected only after the answer No, and exactly those cases fill
            // `settings_saved`, which the choice of button dereferences. A new case that leads
            // here must set it too.
            if (auto* settings = qobject_cast<SettingsDialog*>(modal)) {
                EXPECT_FALSE(settings->first_run);
                // Entered before either button is clicked, so the cancelled case also covers a
                // changed field that is then discarded.
                settings->archive_field->setText(text(temp_ / "gewählt.7z"));
                (*c.settings_saved ? settings->save_button : settings->cancel_button)->click();
            } else {
                log_in(modal);
            }
        });

        if (c.answer) {
            ASSERT_FALSE(asked.empty());
            EXPECT_EQ(asked[0].kind, Kind::YesNoCancel);
            EXPECT_EQ(asked[0].text.toStdString(), question);
        } else {
            EXPECT_TRUE(asked.empty());
        }
        if (c.answer) {
            EXPECT_EQ(read_file(zip), "altes ZIP");
        }
        if (!c.archive) {
            EXPECT_TRUE(window.isNull());
            continue;
        }
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(saved_config()["archive_path"], path_to_utf8(temp_ / *c.archive));
        // No 7z file exists at the new path, so the start creates an empty folder. The content of
        // the old ZIP is not taken over.
        EXPECT_EQ(label_named(window, "status_text")->text(), "Ein neuer Arbeitsordner wurde angelegt.");
        delete window.data();
    }
}

TEST_F(StartSequenceTest, OpensTheSafeByFindingExtractingOrCreatingTheFolder) {
    const fs::path content = temp_ / "Inhalt";
    write_file(content / "Brief.txt", "Sehr geehrte Frau Müller");
    write_file(content / "Ordner" / "Notiz ä.txt", "");

    enum class Setup { FolderWithContent, Archive, ArchiveAndEmptyFolder, ForeignArchive, Nothing };
    struct Case {
        const char* name;
        Setup setup;
        bool auto_open;
        const char* title;
        const char* colour;
        const char* details;
        bool extracted;
    };
    const std::vector<Case> cases{
        {"folder with content", Setup::FolderWithContent, true, "Status: Entschlüsselt", "#4bd66b",
         "Ein vorhandener Arbeitsordner wurde wiedergefunden.", false},
        {"folder with content, not opened", Setup::FolderWithContent, false,
         "Status: Entschlüsselt", "#4bd66b", "Ein vorhandener Arbeitsordner wurde wiedergefunden.",
         false},
        {"archive", Setup::Archive, true, "Status: Entschlüsselt", "#4bd66b",
         "Der Arbeitsordner ist geöffnet und verwendbar.", true},
        {"archive and an empty folder, not opened", Setup::ArchiveAndEmptyFolder, false,
         "Status: Entschlüsselt", "#4bd66b", "Der Arbeitsordner ist geöffnet und verwendbar.", true},
        {"archive with another password", Setup::ForeignArchive, true, "Status: Fehler", "#ff6670",
         "Das Archiv konnte nicht entschlüsselt werden.", false},
        {"nothing", Setup::Nothing, true, "Status: Entschlüsselt", "#4bd66b",
         "Ein neuer Arbeitsordner wurde angelegt.", false},
        {"nothing, not opened", Setup::Nothing, false, "Status: Entschlüsselt", "#4bd66b",
         "Ein neuer Arbeitsordner wurde angelegt.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::remove(archive());
        asked.clear();
        opened_folders_.clear();
        switch (c.setup) {
        case Setup::FolderWithContent:
            // The file next to the folder is plain text, not an archive. An attempt to extract it
            // would fail, so the expected good status shows that a folder with content takes
            // precedence over the archive.
            write_file(folder() / "offen.txt", "aus der letzten Sitzung");
            write_file(archive(), "kein Archiv: darf nicht angefasst werden");
            break;
        case Setup::ArchiveAndEmptyFolder:
            // Creates just the empty folder and falls through to make the archive as well. An
            // empty folder must not count as found: the archive is still extracted into it.
            fs::create_directories(folder());
            [[fallthrough]];
        case Setup::Archive:
            create_archive(content, archive(), PASSWORD);
            break;
        case Setup::ForeignArchive:
            create_archive(content, archive(), "ein anderes Passwort");
            break;
        case Setup::Nothing:
            break;
        }
        // Empty when there is no archive. In the "nothing" cases the comparison below is skipped
        // as long as none exists; if the start did create one with content, it would be compared
        // with the empty text and fail.
        const std::string archive_before = fs::exists(archive()) ? read_file(archive()) : "";
        Config config = stored_config();
        // Stored without its suffix: the start normalises it before using it.
        config["archive_path"] = path_to_utf8(temp_ / "Tresor");
        config["auto_open_explorer"] = c.auto_open;
        save_config(config);

        start(log_in);

        // Applies to the failed case too: unlike a cancelled login, an archive that cannot be
        // opened leaves the window standing with the status "Fehler".
        ASSERT_FALSE(window.isNull());
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(label_named(window, "status_title")->text(), c.title);
        EXPECT_EQ(label_named(window, "status_title")->palette().color(QPalette::WindowText).name(), c.colour);
        EXPECT_EQ(label_named(window, "status_text")->text(), c.details);
        EXPECT_EQ(saved_config()["archive_path"], path_to_utf8(archive()));
        EXPECT_EQ(label_named(window, "path_label")->text(),
                  "Archiv: " + text(archive()) + "\nArbeitsordner: " + text(folder()));
        if (fs::exists(archive())) {
            EXPECT_EQ(read_file(archive()), archive_before);
        }

        const bool failed = c.setup == Setup::ForeignArchive;
        // For "archive with another password" auto_open is true but `failed` is too, so no folder
        // may be opened. For "nothing, not opened" the start succeeds and the flag alone keeps the
        // list empty.
        const bool opened = c.auto_open && !failed;
        EXPECT_EQ(opened_folders_, opened ? std::vector<fs::path>{folder()} : std::vector<fs::path>{});
        if (failed) {
            // The archive's test failed first, so no folder was made.
            EXPECT_FALSE(fs::exists(folder()));
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].kind, Kind::Error);
            EXPECT_EQ(asked[0].parent, window.data());
            const QString prefix = "Entschlüsselung fehlgeschlagen.\n\nPrüfen Sie Passwort und Archivdatei.\n\n";
            EXPECT_TRUE(asked[0].text.startsWith(prefix)) << asked[0].text.toStdString();
            // The message must go on after the fixed advice, so that the user also sees the cause
            // of the failure.
            EXPECT_GT(asked[0].text.size(), prefix.size());
        } else {
            EXPECT_TRUE(asked.empty());
            EXPECT_TRUE(fs::is_directory(folder()));
        }
        if (c.extracted) {
            EXPECT_EQ(read_file(folder() / "Brief.txt"), "Sehr geehrte Frau Müller");
            EXPECT_TRUE(fs::exists(folder() / "Ordner" / "Notiz ä.txt"));
        }
        if (c.setup == Setup::FolderWithContent) {
            EXPECT_EQ(read_file(folder() / "offen.txt"), "aus der letzten Sitzung");
            EXPECT_FALSE(fs::exists(folder() / "Brief.txt"));
        }
        delete window.data();
    }
}

// A complete extraction stays "entschlüsselt" whatever the file manager or a hand-edited
// flag does: only the archive itself may make the start fail (and a failed start would
// have the next lock set the good archive aside).
TEST_F(StartSequenceTest, AGoodExtractionStaysGoodWhateverTheFileManagerOrTheFlagDoes) {
    const fs::path content = temp_ / "Inhalt";
    write_file(content / "Brief.txt", "Hallo");
    struct Case {
        const char* name;
        // Holds a configuration value of any type, not a bool, so that text and numbers can be
        // written as a user might. The expected results treat non-empty text and 1 as on, empty
        // text and 0 as off.
        Config flag;
        bool opener_fails;
        bool opened;
    };
    const std::vector<Case> cases{
        {"flag written as text", "ja", false, true},
        {"flag written as 1", 1, false, true},
        {"flag written as 0", 0, false, false},
        {"flag written as empty text", "", false, false},
        {"file manager cannot be started", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        fs::remove(archive());
        create_archive(content, archive(), PASSWORD);
        Config config = stored_config();
        config["auto_open_explorer"] = c.flag;
        save_config(config);
        asked.clear();
        opened_folders_.clear();
        if (c.opener_fails) {
            seams::set_folder_opener([](const fs::path&) -> void {
                throw Error("xdg-open wurde nicht gefunden.");
            });
        } else {
            // Set again for each case, because an opener installed for one case stays in force and
            // a throwing one would otherwise carry over to cases added after it.
            seams::set_folder_opener([this](const fs::path& opened) { opened_folders_.push_back(opened); });
        }

        start(log_in);

        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Entschlüsselt");
        EXPECT_EQ(label_named(window, "status_text")->text(), "Der Arbeitsordner ist geöffnet und verwendbar.");
        EXPECT_TRUE(asked.empty());
        EXPECT_EQ(read_file(folder() / "Brief.txt"), "Hallo");
        EXPECT_EQ(opened_folders_, c.opened ? std::vector<fs::path>{folder()} : std::vector<fs::path>{});
        if (c.opener_fails) {
            // The failure to open the folder reaches the log only; the checks above require that
            // there is no message box and that the status stays good.
            EXPECT_NE(log_text().find("xdg-open wurde nicht gefunden."), std::string::npos) << log_text();
        }
        delete window.data();
    }
}

// While the start extracts, the progress window refuses to close; the user who closes it
// anyway gets the folder locked again as soon as it is open, and the program ends.
TEST_F(StartSequenceTest, ClosingTheProgressWindowDuringTheExtractionLocksOnceTheFolderIsOpen) {
    write_file(temp_ / "Inhalt" / "Brief.txt", "Hallo");
    write_file(temp_ / "Inhalt" / "Ablage" / "Rechnung.pdf", std::string(4096, '\x7f'));
    const auto documents = folder_tree(temp_ / "Inhalt");
    create_archive(temp_ / "Inhalt", archive(), PASSWORD);
    save_config(stored_config());

    // Closed as it appears, before the worker can have ended.
    struct CloseOnShow : QObject {
        bool closed = false;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show && qobject_cast<ui::ProgressWindow*>(watched) && !closed) {
                closed = true;
                auto* progress = static_cast<QWidget*>(watched);
                QMetaObject::invokeMethod(progress, [progress] { progress->close(); }, Qt::QueuedConnection);
            }
            return false;
        }
    } closer;
    qApp->installEventFilter(&closer);
    start(log_in);
    qApp->removeEventFilter(&closer);

    EXPECT_TRUE(closer.closed);
    EXPECT_TRUE(window.isNull());
    EXPECT_FALSE(fs::exists(folder()));
    ASSERT_EQ(list_backups().size(), 1u);
    EXPECT_EQ(folder_tree(list_backups()[0]), documents);
    const fs::path out = temp_ / "ausgepackt";
    ASSERT_NO_THROW(extract_archive(archive(), out, PASSWORD));
    EXPECT_EQ(folder_tree(out), documents);
    // A session about to be locked again is not shown in the file manager.
    EXPECT_TRUE(opened_folders_.empty());
}

// The progress window had the keyboard: once it is gone, the main window has it.
TEST_F(StartSequenceTest, AfterTheExtractionTheMainWindowHasTheKeyboard) {
    write_file(temp_ / "Inhalt" / "Brief.txt", "Hallo");
    create_archive(temp_ / "Inhalt", archive(), PASSWORD);
    save_config(stored_config());
    start(log_in);

    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(label_named(window, "status_text")->text(), "Der Arbeitsordner ist geöffnet und verwendbar.");
    EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == window.data(); }, 2000));
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus != nullptr && window->isAncestorOf(focus))
        << (focus ? focus->metaObject()->className() : "no focus");
}

// The start's extraction failing for a cause the user can act on (the archive engine's
// German sentence for a full disk comes first in its message): that cause is shown, not
// the advice to check the password. Other failures keep that advice.
class StartExtractionFailureTest : public WindowTest {};

TEST_F(StartExtractionFailureTest, AKnownCauseIsShownFirstInsteadOfThePasswordHint) {
    struct Case {
        const char* name;
        const char* output;  // the archiver's, when it extracts
        const char* cause;   // the message's first line after the heading (and the hint)
        bool password_hint;
    };
    const std::vector<Case> cases{
        {"full disk", "ERROR: Brief.txt : No space left on device",
         "Auf dem Datenträger ist nicht genug Speicherplatz frei.", false},
        {"exhausted quota", "Das Speicherkontingent auf dem Datenträger ist erschöpft",
         "Das Speicherkontingent auf dem Datenträger ist erschöpft", false},
        {"another failure", "ERROR: Data Error in encrypted file. Wrong password? : Brief.txt",
         "ERROR: Data Error in encrypted file. Wrong password? : Brief.txt", true},
    };
    const FakeArchiver fake(resources());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        write_file(archive(), "Archiv");
        // Scripts the extraction alone: for the full disk it prints "ERROR: Brief.txt : No space
        // left on device" on the error output and exits with 2, the code 7-Zip uses for a fatal
        // error. The archive's own content is therefore irrelevant.
        fake.script(std::string("x err ") + c.output + "\nx exit 2\n");
        Config config = default_config();
        config["archive_path"] = path_to_utf8(archive());
        config["working_folder"] = path_to_utf8(folder());
        config["password_dpapi"] = dpapi_encrypt(PASSWORD);
        save_config(config);
        asked.clear();

        window = new_application(true);
        ModalDriver driver([](QWidget* modal) {
            if (auto* login = qobject_cast<LoginDialog*>(modal)) {
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                login->login_button->click();
            }
        });
        ASSERT_TRUE(wait_until([&] {
            return !window->is_busy() &&
                   label_named(window, "status_title")->text() != "Status: wird geprüft";
        }));

        EXPECT_EQ(label_named(window, "status_text")->text(), "Das Archiv konnte nicht entschlüsselt werden.");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, Kind::Error);
        const QString heading = "Entschlüsselung fehlgeschlagen.\n\n";
        const QString hint = "Prüfen Sie Passwort und Archivdatei.\n\n";
        const QString cause = QString::fromUtf8(c.cause);
        // The two checks exclude each other. For the full disk the text must be heading plus
        // cause, so the first expects false and the second true. For "another failure" the hint
        // stands between them, which reverses both.
        EXPECT_EQ(asked[0].text.startsWith(heading + hint + cause), c.password_hint)
            << asked[0].text.toStdString();
        EXPECT_EQ(asked[0].text.startsWith(heading + cause), !c.password_hint)
            << asked[0].text.toStdString();
        delete window.data();
    }
}

}  // namespace
}  // namespace kestrova::test
