// The settings dialog's checks and result, and open_settings / apply_settings on the
// main window (real keyring for the protected password).

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "storage/config.hpp"
#include "storage/password_protection.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/ui_test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::SettingsDialog;
using ui::seams::Kind;

// Shared ground for both fixtures: one builds a SettingsDialog on its own from a Config and reads
// its fields, the boxes it asked for and its result, the other drives the same dialog through the
// main window. Message boxes and choosers land in `asked`, which grows until a test clears it. A
// dialog hands its values back in `result`, which stays empty while Save is refused; the window's
// part is then checked in the saved configuration, the path label and a reopened dialog.
class SettingsDialogTest : public UiTest {
protected:
    // Starts from the defaults, so keys other than the two paths hold default values. Nothing is
    // written or created here: the paths need not exist, and a window sees the configuration only
    // after save_config.
    Config config_with(const fs::path& archive, const fs::path& folder) {
        Config config = default_config();
        config["archive_path"] = path_to_utf8(archive);
        config["working_folder"] = path_to_utf8(folder);
        return config;
    }
    // The same UTF-8 conversion as in config_with, so a field can be compared with a path
    // character by character, umlauts included.
    QString text(const fs::path& path) const { return QString::fromStdString(path_to_utf8(path)); }
};

TEST_F(SettingsDialogTest, IsFilledFromTheConfigurationAndNamesItsMode) {
    Config config = config_with(temp_ / "a.7z", temp_ / "Arbeit");
    config["backup_count"] = 5;
    config["auto_open_explorer"] = false;
    for (bool first_run : {true, false}) {
        SettingsDialog dialog(nullptr, config, first_run);
        EXPECT_EQ(dialog.windowTitle(), "Einstellungen");
        // 720 wide; taller than 520 only as far as its content (the automatic lock's group) needs.
        EXPECT_EQ(dialog.width(), 720);
        EXPECT_GE(dialog.height(), 520);
        EXPECT_GE(dialog.height(), dialog.sizeHint().height());
        EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
        EXPECT_EQ(dialog.archive_field->text(), text(temp_ / "a.7z"));
        EXPECT_EQ(dialog.folder_field->text(), text(temp_ / "Arbeit"));
        EXPECT_EQ(dialog.password_field->text(), "");
        EXPECT_EQ(dialog.repeat_field->text(), "");
        EXPECT_EQ(dialog.backups_menu->currentText(), "5");
        EXPECT_FALSE(dialog.auto_open_box->isChecked());
        EXPECT_EQ(dialog.note->text(), first_run
                                           ? "Beim ersten Start ist ein Passwort erforderlich."
                                           : "Leer lassen, um das aktuelle Passwort beizubehalten.");
        dialog.password_field->setText("geheim");
        EXPECT_EQ(dialog.password_field->displayText(), "••••••");
        EXPECT_EQ(dialog.repeat_field->echoMode(), QLineEdit::Password);

        // Opened, the dialog gives no field the input focus.
        dialog.show();
        EXPECT_TRUE(wait_until([&] { return QApplication::focusWidget() != nullptr; }, 2000));
        EXPECT_EQ(qobject_cast<QLineEdit*>(QApplication::focusWidget()), nullptr);
    }
}

TEST_F(SettingsDialogTest, SaveChecksInOrderAndShowsOnlyTheFirstFailure) {
    const fs::path folder = temp_ / "Arbeit";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        QString archive;
        QString folder;
        QString password;
        QString repeat;
        bool first_run;
        QString error;  // empty: accepted
    };
    // This archive and this folder lie side by side in the temporary folder and break no path
    // rule. The password cases use the pair so that the checks reach the passwords.
    const QString a = text(temp_ / "Tresor.7z");
    const QString f = text(folder);
    const QString control_refused = "Das Passwort darf keine Zeilenumbrüche oder andere unsichtbare Zeichen enthalten.";
    // A lock would move the configuration and the backups into the archive: the message
    // says what to choose instead.
    const QString data_folder_refused =
        "Der Datenordner von Kestrova (" + text(appdata()) +
        ") darf nicht im Arbeitsordner liegen.\n\nBitte wählen Sie einen eigenen Ordner für Ihre "
        "Dateien, der den Datenordner nicht enthält, zum Beispiel \"" +
        QString::fromStdString(setting_text(default_config(), "working_folder")) + "\".";
    // The first parent_path drops the "x" and gives the temporary folder, the second its parent:
    // for /tmp/t this is /tmp/anderswo.7z. The archive therefore lies beside the temporary folder
    // and not in it.
    const QString elsewhere = text((temp_ / "x").parent_path().parent_path() / "anderswo.7z");
    // Cases that break two rules pin the order of the checks: an empty folder comes before
    // differing passwords and before control characters, and a control character before a
    // differing repeat or a short password. Places are compared after normalising, so
    // "x/../Tresor.7z" and "Tresor.7z/" count as one. The length counts characters and not bytes:
    // seven umlauts are too short although they take 14 bytes.
    const std::vector<Case> cases{
        {"folder is the data folder", a, text(appdata()), "", "", false, data_folder_refused},
        {"folder is the data folder, first run", a, text(appdata()), "12345678", "12345678", true,
         data_folder_refused},
        {"folder holds the data folder", elsewhere, text(appdata().parent_path()), "", "", true,
         data_folder_refused},
        {"empty folder", a, "", "", "", false, "Bitte einen Arbeitsordner auswählen."},
        {"blank folder", a, " \t\u00a0 ", "", "", false, "Bitte einen Arbeitsordner auswählen."},
        {"folder before passwords", a, "", "12345678", "anders", true,
         "Bitte einen Arbeitsordner auswählen."},
        {"same .7z text in both", a, a, "", "", false,
         "Archiv und Arbeitsordner dürfen nicht identisch sein."},
        {"same place, other spelling", text(temp_ / "x" / ".." / "Tresor.7z"), a + "/", "", "",
         true, "Archiv und Arbeitsordner dürfen nicht identisch sein."},
        {"archive inside the folder", text(folder / "Tresor.7z"), f, "", "", false,
         "Das Archiv darf nicht im Arbeitsordner liegen."},
        {"archive deep inside the folder", text(folder / "a" / "b"), f, "", "", true,
         "Das Archiv darf nicht im Arbeitsordner liegen."},
        {"first run needs a password", a, f, "", "", true, "Bitte ein Passwort festlegen."},
        // 7-Zip would cut the password at a line end: refused before the other password
        // checks, even when the repeat differs or the password is short.
        {"line feed", a, f, "Zeile1\nZeile2-lang", "Zeile1\nZeile2-lang", true, control_refused},
        {"carriage return, repeat differs", a, f, "Zeile1\rZeile2", "anders", false, control_refused},
        {"tab in a short password", a, f, "a\tb", "a\tb", false, control_refused},
        {"escape", a, f, QString("geheim\x1b" "123"), QString("geheim\x1b" "123"), false, control_refused},
        {"C1 control", a, f, QString::fromUtf8("geheim\u0085" "123"),
         QString::fromUtf8("geheim\u0085" "123"), false, control_refused},
        {"folder before control characters", a, "", "a\nb", "a\nb", false,
         "Bitte einen Arbeitsordner auswählen."},
        {"blanks, quotes and backslashes are no control characters", a, f, " \"a\\b%!' ",
         " \"a\\b%!' ", false, ""},
        {"passwords differ", a, f, "12345678", "12345679", false,
         "Die Passwörter stimmen nicht überein."},
        {"passwords differ in case", a, f, "Geheim123", "geheim123", true,
         "Die Passwörter stimmen nicht überein."},
        {"7 characters", a, f, "1234567", "1234567", false,
         "Das Passwort muss mindestens 8 Zeichen lang sein."},
        {"7 characters in 14 bytes", a, f, "äöüäöüä", "äöüäöüä", true,
         "Das Passwort muss mindestens 8 Zeichen lang sein."},
        {"8 characters", a, f, "12345678", "12345678", true, ""},
        {"8 non-ASCII characters", a, f, "äöüßäöü€", "äöüßäöü€", false, ""},
        {"normal mode keeps the password; repeat ignored", a, f, "", "irgendwas", false, ""},
        // Normalised first: the same text without .7z names two places.
        {"same text without a suffix", f, f, "", "", false, ""},
        {"folder that does not exist yet", a, text(temp_ / "neu" / "Ordner"), "", "", false, ""},
    };
    for (const Case& c : cases) {
        // The list would otherwise carry over from the case before, and the count of exactly one
        // message below would fail.
        asked.clear();
        // A fresh dialog for each case, because an accepted one is closed and keeps its result.
        SettingsDialog dialog(nullptr, default_config(), c.first_run);
        dialog.show();
        dialog.archive_field->setText(c.archive);
        dialog.folder_field->setText(c.folder);
        dialog.password_field->setText(c.password);
        dialog.repeat_field->setText(c.repeat);
        // click() runs the save handler before it returns, so the outcome can be checked straight
        // away without waiting.
        dialog.save_button->click();
        if (c.error.isEmpty()) {
            EXPECT_TRUE(asked.empty()) << c.name;
            EXPECT_TRUE(dialog.result.has_value()) << c.name;
            EXPECT_FALSE(dialog.isVisible()) << c.name;
        } else {
            // Exactly one box, even where several rules are broken. The refused dialog stays open
            // without a result, so the user can correct the entry.
            ASSERT_EQ(asked.size(), 1u) << c.name;
            EXPECT_EQ(asked[0].kind, Kind::Error) << c.name;
            EXPECT_EQ(asked[0].text, c.error) << c.name;
            EXPECT_EQ(asked[0].parent, &dialog) << c.name;
            EXPECT_FALSE(dialog.result.has_value()) << c.name;
            EXPECT_TRUE(dialog.isVisible()) << c.name;
        }
    }
}

TEST_F(SettingsDialogTest, ResultHoldsNormalisedPathsAndTheChosenValues) {
    struct Case {
        QString archive;
        QString folder;
        QString password;
        int backups_index;
        bool auto_open;
        std::string archive_result;
        std::string folder_result;
        // Holds no value when the password field was left blank, which is different from a
        // password that was set.
        std::optional<std::string> password_result;
        long long backups_result;
    };
    const std::string t = path_to_utf8(temp_.path());
    // Normalised paths use the system's separator.
    const std::string s(1, static_cast<char>(fs::path::preferred_separator));
    // Blanks around a path go, the no-break space included, and "//Arbeit/./" shrinks to
    // "/Arbeit". The archive gets .7z in place of its last suffix or, without one, appended:
    // "daten.ZIP" gives "daten.7z", "daten.tar.gz" gives "daten.tar.7z". A relative folder stays
    // relative.
    const std::vector<Case> cases{
        {text(temp_ / "daten"), QString::fromStdString("  " + t + "//Arbeit/./  "), "", 0, false,
         t + s + "daten.7z", t + s + "Arbeit", std::nullopt, 1},
        {text(temp_ / "daten.ZIP"), text(temp_ / path_from_utf8("Ärbeit")), "Pässwort 8", 4,
         true, t + s + "daten.7z", t + s + "Ärbeit", "Pässwort 8", 10},
        {QString::fromStdString(" " + t + "/daten.tar.gz\u00a0"), "relativ/ordner", "", 3, true,
         t + s + "daten.tar.7z", "relativ" + s + "ordner", std::nullopt, 5},
    };
    for (const Case& c : cases) {
        SettingsDialog dialog(nullptr, default_config(), false);
        dialog.show();
        dialog.archive_field->setText(c.archive);
        dialog.folder_field->setText(c.folder);
        dialog.password_field->setText(c.password);
        // The repeat gets the same text, so the comparison passes. Where the password is blank
        // both are blank, which the normal mode accepts.
        dialog.repeat_field->setText(c.password);
        // Chosen by position, but the result holds the entry's number: index 0 gives 1, index 3
        // gives 5 and index 4 gives 10.
        dialog.backups_menu->setCurrentIndex(c.backups_index);
        dialog.auto_open_box->setChecked(c.auto_open);
        dialog.save_button->click();
        ASSERT_TRUE(dialog.result.has_value()) << c.archive.toStdString();
        EXPECT_EQ(dialog.result->archive_path, c.archive_result);
        EXPECT_EQ(dialog.result->working_folder, c.folder_result);
        EXPECT_EQ(dialog.result->password, c.password_result);
        EXPECT_EQ(dialog.result->backup_count, c.backups_result);
        EXPECT_EQ(dialog.result->auto_open_explorer, c.auto_open);
    }
}

TEST_F(SettingsDialogTest, BackupValuesFromAHandEditedFileAreShownUnchanged) {
    struct Case {
        // A single configuration value rather than a whole configuration, so that one table can
        // hold numbers and texts, as a hand-edited file can.
        Config value;
        QString shown;
        std::optional<long long> handed_back;  // none: Save fails without a message
    };
    // None of these is an entry of the menu. The whole number 4 comes back as it is and the text
    // "7" as the number 7, while 2.5 and "viele" give no whole number and stop Save.
    for (const Case& c : {Case{4, "4", 4}, Case{"7", "7", 7}, Case{2.5, "2.5", std::nullopt},
                          Case{"viele", "viele", std::nullopt}}) {
        Config config = config_with(temp_ / "a.7z", temp_ / "Arbeit");
        config["backup_count"] = c.value;
        asked.clear();
        SettingsDialog dialog(nullptr, config, false);
        dialog.show();
        // Index -1 means that no entry is selected. The value from the file shows as the
        // placeholder instead, so it is visible without becoming a choice.
        EXPECT_EQ(dialog.backups_menu->currentIndex(), -1);
        EXPECT_EQ(dialog.backups_menu->placeholderText(), c.shown);
        dialog.save_button->click();
        EXPECT_TRUE(asked.empty());
        if (c.handed_back) {
            ASSERT_TRUE(dialog.result.has_value()) << c.shown.toStdString();
            EXPECT_EQ(dialog.result->backup_count, *c.handed_back);
        } else {
            EXPECT_FALSE(dialog.result.has_value()) << c.shown.toStdString();
            EXPECT_TRUE(dialog.isVisible());
            // Choosing an entry lets Save through.
            dialog.backups_menu->setCurrentIndex(1);
            dialog.save_button->click();
            ASSERT_TRUE(dialog.result.has_value());
            EXPECT_EQ(dialog.result->backup_count, 2);
        }
    }
    // Looked up once after the loop: it shows that a silent failure reached the log, but not how
    // many did.
    EXPECT_NE(log_text().find("Aktion abgebrochen: "), std::string::npos);
}

TEST_F(SettingsDialogTest, ChoosersReplaceTheFieldOnlyWhenSomethingWasChosen) {
    SettingsDialog dialog(nullptr, config_with(temp_ / "a.7z", temp_ / "Arbeit"), false);
    // The lambda below holds this by reference, so clearing it later changes what the choosers are
    // given.
    QString chosen = "/anders/neu.7z";
    // The reply carries a path together with Answer::Cancel, and the fields still change: the
    // choosers go by the path and not by the button.
    answer = [&](const ui::seams::Request&) { return ui::seams::Reply{ui::Answer::Cancel, chosen}; };

    dialog.choose_archive();
    dialog.choose_folder();
    EXPECT_EQ(dialog.archive_field->text(), "/anders/neu.7z");
    EXPECT_EQ(dialog.folder_field->text(), "/anders/neu.7z");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].kind, Kind::SaveFile);
    EXPECT_EQ(asked[0].text, "7z-Archiv auswählen");
    EXPECT_EQ(asked[0].parent, &dialog);
    EXPECT_EQ(asked[1].kind, Kind::Folder);
    EXPECT_EQ(asked[1].text, "Arbeitsordner auswählen");

    // An empty path stands for a chooser that was closed without a choice. Both fields must keep
    // the earlier text.
    chosen.clear();
    dialog.choose_archive();
    dialog.choose_folder();
    EXPECT_EQ(dialog.archive_field->text(), "/anders/neu.7z");
    EXPECT_EQ(dialog.folder_field->text(), "/anders/neu.7z");
}

// open_settings and apply_settings on the main window.
class OpenSettingsTest : public SettingsDialogTest {
protected:
    // The configuration is saved before the window is made, because the window takes its settings
    // from it at the start. Neither the archive nor the folder is created here; tests that need
    // the folder make it.
    void SetUp() override {
        SettingsDialogTest::SetUp();
        Config config = config_with(temp_ / "Tresor.7z", temp_ / "Arbeit");
        config["password_dpapi"] = dpapi_encrypt("altes Passwort");
        save_config(config);
        window.reset(new_application());
    }
    // Members are destroyed only after TearDown has returned. Without this reset the window would
    // outlive the base fixture's clean-up.
    void TearDown() override {
        window.reset();
        SettingsDialogTest::TearDown();
    }

    // Opens the settings from the main window; `fill` edits the dialog, which is then
    // saved, or cancelled when `save` is false.
    std::vector<QString> open_settings_and(const std::function<void(SettingsDialog&)>& fill,
                                           bool save = true) {
        // The driver must exist before open_settings is called, since that call returns only after
        // the dialog has closed. Inside the lambda a failed ASSERT leaves just the lambda, which
        // keeps the null dialog from being used.
        ModalDriver driver([&](QWidget* modal) {
            auto* dialog = qobject_cast<SettingsDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            EXPECT_FALSE(dialog->first_run);
            fill(*dialog);
            (save ? dialog->save_button : dialog->cancel_button)->click();
        });
        window->open_settings();
        return driver.titles;
    }

    // What the window now holds, as the settings dialog shows it.
    std::pair<QString, QString> shown_folder_and_backups() {
        std::pair<QString, QString> shown;
        open_settings_and(
            [&](SettingsDialog& dialog) {
                // Copies the texts while the dialog is still there. It is then cancelled, so
                // looking changes nothing.
                shown = {dialog.folder_field->text(), dialog.backups_menu->currentText()};
            },
            false);
        return shown;
    }

    std::unique_ptr<ui::Application> window;
};

TEST_F(OpenSettingsTest, AFolderChangeIsRefusedWhileTheCurrentFolderHoldsEntries) {
    // An empty file and an empty subfolder: either one is enough to count as an entry.
    for (const char* entry : {"datei.txt", "unterordner"}) {
        fs::remove_all(temp_ / "Arbeit");
        if (std::string(entry) == "unterordner")
            fs::create_directories(temp_ / "Arbeit" / entry);
        else
            write_file(temp_ / "Arbeit" / entry, "");
        const Config before = saved_config();
        const QString paths_before = label_named(window.get(), "path_label")->text();
        asked.clear();

        // Changes the folder, the backup count and the password together, so that a result applied
        // in part would show.
        open_settings_and([&](SettingsDialog& dialog) {
            dialog.folder_field->setText(text(temp_ / "Neu"));
            dialog.backups_menu->setCurrentText("10");
            dialog.password_field->setText("neues Passwort");
            dialog.repeat_field->setText("neues Passwort");
        });

        // The dialog itself accepts these values. The refusal comes from the window, which is why
        // the window is the parent of the box.
        ASSERT_EQ(asked.size(), 1u) << entry;
        EXPECT_EQ(asked[0].kind, Kind::Error);
        EXPECT_EQ(asked[0].text,
                  "Der Arbeitsordner kann während einer geöffneten Sitzung nicht geändert werden.");
        EXPECT_EQ(asked[0].parent, window.get());
        // Nothing of the result is applied, not even the other values.
        EXPECT_EQ(saved_config(), before) << entry;
        EXPECT_EQ(label_named(window.get(), "path_label")->text(), paths_before) << entry;
        // The saved configuration shows the state on disk, the reopened dialog the one in the
        // window's memory. Both must be unchanged.
        EXPECT_EQ(shown_folder_and_backups(), std::make_pair(text(temp_ / "Arbeit"), QString("3")))
            << entry;
    }
}

// A hand-edited folder that the lock refuses can never be locked: it may be changed even
// though it holds files (the data folder always does), and stays as it is.
TEST_F(OpenSettingsTest, AFolderTheLockRefusesMayBeChangedThoughItHoldsEntries) {
    Config config = saved_config();
    config["working_folder"] = path_to_utf8(appdata());
    save_config(config);
    // The running window still holds the old settings, so a new one is made to start with the
    // edited folder.
    window.reset(new_application());
    const auto before = folder_tree(appdata() / "backups");
    asked.clear();

    open_settings_and([&](SettingsDialog& dialog) { dialog.folder_field->setText(text(temp_ / "Neu")); });

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, Kind::Information);
    EXPECT_EQ(asked[0].text, "Die Einstellungen wurden gespeichert.");
    EXPECT_EQ(saved_config()["working_folder"], path_to_utf8(temp_ / "Neu"));
    EXPECT_EQ(folder_tree(appdata() / "backups"), before);
    EXPECT_FALSE(fs::exists(temp_ / "Neu"));
}

TEST_F(OpenSettingsTest, ChangesApplyWhenTheCurrentFolderIsEmptyOrMissing) {
    for (bool folder_exists : {true, false}) {
        fs::remove_all(temp_ / "Arbeit");
        if (folder_exists) fs::create_directories(temp_ / "Arbeit");
        // The first round leaves the window set to "Neu1", which nobody creates. That is the
        // missing current folder of the second round, and "Neu2" makes its change a real one
        // again.
        const fs::path new_folder = temp_ / (folder_exists ? "Neu1" : "Neu2");
        asked.clear();

        open_settings_and([&](SettingsDialog& dialog) {
            dialog.folder_field->setText(text(new_folder));
            dialog.backups_menu->setCurrentText("10");
        });

        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].kind, Kind::Information);
        EXPECT_EQ(asked[0].text, "Die Einstellungen wurden gespeichert.");
        EXPECT_EQ(asked[0].parent, window.get());
        EXPECT_EQ(saved_config()["working_folder"], path_to_utf8(new_folder));
        EXPECT_EQ(saved_config()["backup_count"], 10);
        EXPECT_EQ(shown_folder_and_backups(), std::make_pair(text(new_folder), QString("10")));
        // A path change moves nothing and makes no folder.
        EXPECT_FALSE(fs::exists(new_folder));
    }
}

TEST_F(OpenSettingsTest, ApplySettingsProtectsANewPasswordAndKeepsTheOldOneOtherwise) {
    const std::string old_stored = saved_config()["password_dpapi"];
    ui::SettingsResult result{path_to_utf8(temp_ / "neu.zip"), path_to_utf8(temp_ / "Ordner"),
                              std::nullopt, 2, false};

    // Called without the dialog, so nobody has normalised the paths yet: the window itself must
    // turn "neu.zip" into "neu.7z".
    window->apply_settings(result);
    Config saved = saved_config();
    EXPECT_EQ(saved["password_dpapi"], old_stored);
    EXPECT_EQ(saved["archive_path"], path_to_utf8(temp_ / "neu.7z"));
    EXPECT_EQ(saved["working_folder"], path_to_utf8(temp_ / "Ordner"));
    EXPECT_EQ(saved["backup_count"], 2);
    EXPECT_EQ(saved["auto_open_explorer"], false);
    EXPECT_EQ(label_named(window.get(), "path_label")->text(),
              text(temp_ / "neu.7z").prepend("Archiv: ") + "\nArbeitsordner: " + text(temp_ / "Ordner"));

    result.password = "";  // an empty password keeps the old one as well
    window->apply_settings(result);
    EXPECT_EQ(saved_config()["password_dpapi"], old_stored);

    result.password = "Nëues Passwort";
    window->apply_settings(result);
    saved = saved_config();
    const std::string stored = saved["password_dpapi"];
    EXPECT_NE(stored, old_stored);
    // Searches for the plain ASCII part of the password, which must not be readable in the stored
    // text.
    EXPECT_EQ(stored.find("Passwort"), std::string::npos);
    // The window, unlike the file, gives the password back in clear, and it must be the new one
    // without a restart.
    EXPECT_EQ(window->password(), "Nëues Passwort");
    EXPECT_EQ(saved.begin().key(), "archive_path");  // the known keys keep their order
}

}  // namespace
}  // namespace kestrova::test
