#pragma once

#include <QDialog>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace kestrova::ui {

class Application;

// Lists the backup store, newest first, with open, delete and restore for each backup:
// plain folders ("unverschlüsselt") and archives ("verschlüsselt"). An archive is opened
// by extracting it into BACKUP_VIEW_ROOT and restored by extracting it, with the current
// password or, when that does not open it, the one it was made with.
// Modal through its input grab; deletes itself when closed.
class BackupDialog : public QDialog {
    Q_OBJECT

public:
    explicit BackupDialog(Application* parent);

    void refresh();
    void delete_backup(const std::filesystem::path& backup);
    void restore_backup(const std::filesystem::path& backup);
    void open_backup(const std::filesystem::path& backup);

    Application* application;
    // Its widget is rebuilt by every refresh and holds one frame per backup.
    QScrollArea* list_area = nullptr;

private:
    // After a restore: the failure shown with the store as it now is (`logged` is what the
    // log says), or the restored folder shown and the dialog closed.
    void restore_failed(const std::string& logged, const std::exception& error);
    void restored(const std::filesystem::path& working_folder);
    // Shows a backup's folder in the file manager; one that did not come is said.
    void show_folder_or_say(const std::filesystem::path& folder);
    void restore_archive(const std::filesystem::path& backup,
                         const std::filesystem::path& working_folder);
    // The password that opens an archive backup: the current one, or one the user types.
    std::optional<std::string> archive_password(const std::filesystem::path& backup);
};

// Asks, like the login, for the password of an archive backup that the current password
// does not open, and says why. `opens` checks a typed password (on a thread of its own,
// the windows keep answering); any number of attempts, until one opens it or the user
// cancels. Run with exec(); `password` holds the one that opened it.
class BackupPasswordDialog : public QDialog {
    Q_OBJECT

public:
    BackupPasswordDialog(QWidget* parent, const QString& backup_name,
                         std::function<bool(const std::string&)> opens);

    // The "Öffnen" button and Return in the field.
    void try_password();

    std::function<bool(const std::string&)> opens;
    std::optional<std::string> password;
    QLabel* reason = nullptr;
    QLineEdit* password_field = nullptr;
    QLabel* error_line = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* open_button = nullptr;
};

}  // namespace kestrova::ui
