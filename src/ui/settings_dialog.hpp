#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "storage/config.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace kestrova::ui {

// What Save hands back; paths as path text.
struct SettingsResult {
    std::string archive_path;
    std::string working_folder;
    std::optional<std::string> password;  // none: keep the current one
    long long backup_count = 3;
    bool auto_open_explorer = true;
    // The automatic lock ("Automatisch verschlüsseln").
    bool auto_lock_screen = false;
    bool auto_lock_idle = false;
    long long auto_lock_minutes = 15;
    bool encrypted_backups = ENCRYPTED_BACKUPS_DEFAULT;
};

// Edits the paths, the password, the number of backups and the automatic opening of the
// working folder. It checks what was entered and changes nothing itself; the caller runs
// it with exec() and reads `result` afterwards.
class SettingsDialog : public QDialog {
    Q_OBJECT

public:
    SettingsDialog(QWidget* parent, const Config& config, bool first_run = false);

    void choose_archive();
    void choose_folder();
    void save();

    bool first_run = false;
    // Present once Save has passed every check.
    std::optional<SettingsResult> result;

    QLineEdit* archive_field = nullptr;
    QLineEdit* folder_field = nullptr;
    QLineEdit* password_field = nullptr;
    QLineEdit* repeat_field = nullptr;
    QLabel* note = nullptr;
    QComboBox* backups_menu = nullptr;
    QCheckBox* auto_open_box = nullptr;
    QCheckBox* lock_on_screen_box = nullptr;
    QCheckBox* lock_when_idle_box = nullptr;
    QSpinBox* idle_minutes_box = nullptr;
    QCheckBox* encrypted_backups_box = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* save_button = nullptr;
};

}  // namespace kestrova::ui
