#include "ui/settings_dialog.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/config.hpp"
#include "storage/password_protection.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/auto_lock.hpp"
#include "ui/guarded.hpp"
#include "ui/message_boxes.hpp"
#include "ui/theme.hpp"

namespace kestrova::ui {

namespace {

const QStringList BACKUP_CHOICES{"1", "2", "3", "5", "10"};

QString shown_value(const Config& config, const char* key) {
    return QString::fromStdString(setting_shown(config, key));
}

// 7-Zip reads the password up to the first line end, so an archive made with such a
// password would open with less than the user chose.
bool has_control_character(const QString& text) {
    // Whole code points are tested, so a character outside the basic plane is judged once and not
    // as two surrogates. The control category includes tab, line feed and DEL; an ordinary space
    // passes.
    const auto characters = text.toUcs4();
    return std::any_of(characters.begin(), characters.end(), [](char32_t character) {
        return QChar::category(character) == QChar::Other_Control;
    });
}

// The backups entry as a whole number ("5", " +5 ", "-1"); anything else fails, and only
// a hand-edited configuration can put such a value into the menu.
long long whole_number(const QString& text) {
    const std::string trimmed = trim_unicode_space(text.toStdString());
    std::string_view digits = trimmed;
    // std::from_chars takes a minus but no plus, so a plus is skipped by hand: " +5 " is trimmed
    // to "+5", becomes "5" and gives 5.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Parsing stops at the first character that does not fit, so the end is compared too: "5x"
    // reads 5, stops before the x and fails. A number too large for long long comes back as an
    // error code.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        throw Error("Backups behalten: \"" + text.toStdString() + "\" ist keine ganze Zahl.");
    return value;
}

// One grid cell: the widget with its own space around it, placed in the cell as given.
QWidget* cell(QWidget* parent, QWidget* content, int left, int top, int right, int bottom,
              Qt::Alignment alignment) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(content, 0, alignment);
    return box;
}

}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, const Config& config, bool first_run_mode)
    : QDialog(parent), first_run(first_run_mode) {
    theme::prepare_application();
    setWindowTitle(QStringLiteral("Einstellungen"));
    setModal(true);
    // No field takes the focus when the dialog opens: the dialog keeps it itself.
    setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::OtherFocusReason);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(1, 1);

    auto* heading = new QLabel(QStringLiteral("Einstellungen"), this);
    heading->setFont(theme::pixel_font(25, true));
    grid->addWidget(cell(this, heading, 22, 22, 22, 16, Qt::AlignLeft), 0, 0, 1, 3);

    auto add_label = [&](int row, const QString& text) {
        grid->addWidget(cell(this, new QLabel(text, this), 22, 9, 22, 9, Qt::AlignLeft), row, 0);
    };
    auto add_field = [&](int row, QWidget* field, Qt::Alignment alignment) {
        grid->addWidget(cell(this, field, 8, 9, 8, 9, alignment), row, 1);
    };
    auto add_chooser = [&](int row, void (SettingsDialog::*choose)()) {
        auto* button = new QPushButton(QStringLiteral("Auswählen"), this);
        theme::style_button(button, theme::BLUE);
        button->setFixedWidth(100);
        connect(button, &QPushButton::clicked, this, guarded([this, choose] { (this->*choose)(); }));
        grid->addWidget(cell(this, button, 0, 9, 22, 9, Qt::AlignLeft), row, 2);
    };

    add_label(1, QStringLiteral("7z-Archiv"));
    archive_field = new QLineEdit(shown_value(config, "archive_path"), this);
    theme::style_field(archive_field);
    archive_field->setFixedWidth(410);
    add_field(1, archive_field, Qt::AlignHCenter);
    add_chooser(1, &SettingsDialog::choose_archive);

    add_label(2, QStringLiteral("Arbeitsordner"));
    folder_field = new QLineEdit(shown_value(config, "working_folder"), this);
    theme::style_field(folder_field);
    folder_field->setFixedWidth(410);
    add_field(2, folder_field, Qt::AlignHCenter);
    add_chooser(2, &SettingsDialog::choose_folder);

    add_label(3, QStringLiteral("Neues Passwort"));
    password_field = new QLineEdit(this);
    theme::style_field(password_field, true);
    password_field->setFixedWidth(280);
    add_field(3, password_field, Qt::AlignLeft);

    add_label(4, QStringLiteral("Wiederholen"));
    repeat_field = new QLineEdit(this);
    theme::style_field(repeat_field, true);
    repeat_field->setFixedWidth(280);
    add_field(4, repeat_field, Qt::AlignLeft);

    note = new QLabel(first_run ? QStringLiteral("Beim ersten Start ist ein Passwort erforderlich.")
                                : QStringLiteral("Leer lassen, um das aktuelle Passwort beizubehalten."),
                      this);
    theme::set_text_colour(note, QColor("#9aa7b4"));
    grid->addWidget(cell(this, note, 8, 0, 8, 0, Qt::AlignLeft), 5, 1);

    add_label(6, QStringLiteral("Backups behalten"));
    backups_menu = new QComboBox(this);
    backups_menu->addItems(BACKUP_CHOICES);
    backups_menu->setFixedWidth(100);
    const QString backups =
        config.contains("backup_count") ? shown_value(config, "backup_count") : QStringLiteral("3");
    if (const auto index = BACKUP_CHOICES.indexOf(backups); index >= 0) {
        backups_menu->setCurrentIndex(static_cast<int>(index));
    } else {
        // A hand-edited value that is not an entry is shown, and handed back, unchanged.
        QPalette palette = backups_menu->palette();
        palette.setColor(QPalette::PlaceholderText, palette.color(QPalette::ButtonText));
        backups_menu->setPalette(palette);
        backups_menu->setPlaceholderText(backups);
        backups_menu->setCurrentIndex(-1);
    }
    add_field(6, backups_menu, Qt::AlignLeft);

    // "Explorer" on Windows; elsewhere the file manager by its common name.
    auto_open_box = new QCheckBox(
        QStringLiteral("Arbeitsordner nach dem Start im %1 öffnen").arg(QString::fromStdString(file_manager_name())),
        this);
    auto_open_box->setChecked(setting_flag(config, "auto_open_explorer", true));
    grid->addWidget(cell(this, auto_open_box, 8, 15, 8, 15, Qt::AlignLeft), 7, 1);
    encrypted_backups_box = new QCheckBox(QStringLiteral("Backups verschlüsselt aufbewahren (empfohlen)"), this);
    encrypted_backups_box->setChecked(
        setting_flag(config, ENCRYPTED_BACKUPS_KEY, ENCRYPTED_BACKUPS_DEFAULT));
    grid->addWidget(cell(this, encrypted_backups_box, 8, 0, 8, 15, Qt::AlignLeft), 8, 1);

    // A configuration from before these settings keeps both off until the user chooses;
    // a first run suggests the lock with the screen.
    auto* auto_lock = new QGroupBox(QStringLiteral("Automatisch verschlüsseln"), this);
    auto* auto_lock_rows = new QVBoxLayout(auto_lock);
    auto_lock_rows->setContentsMargins(14, 10, 14, 12);
    auto_lock_rows->setSpacing(8);
    lock_on_screen_box = new QCheckBox(QStringLiteral("beim Sperren des Bildschirms"), auto_lock);
    lock_on_screen_box->setChecked(first_run || setting_flag(config, AUTO_LOCK_SCREEN_KEY, false));
    auto_lock_rows->addWidget(lock_on_screen_box);
    auto* idle_row = new QHBoxLayout;
    idle_row->setSpacing(6);
    lock_when_idle_box = new QCheckBox(QStringLiteral("nach"), auto_lock);
    lock_when_idle_box->setChecked(!first_run && setting_flag(config, AUTO_LOCK_IDLE_KEY, false));
    idle_minutes_box = new QSpinBox(auto_lock);
    idle_minutes_box->setRange(static_cast<int>(AUTO_LOCK_MIN_MINUTES), static_cast<int>(AUTO_LOCK_MAX_MINUTES));
    long long minutes = AUTO_LOCK_DEFAULT_MINUTES;
    try {
        minutes = setting_whole_number(config, AUTO_LOCK_MINUTES_KEY, AUTO_LOCK_DEFAULT_MINUTES);
    } catch (const Error&) {
        // A hand-edited value that is no number: the default is offered instead.
    }
    idle_minutes_box->setValue(static_cast<int>(std::clamp(minutes, AUTO_LOCK_MIN_MINUTES, AUTO_LOCK_MAX_MINUTES)));
    idle_minutes_box->setEnabled(lock_when_idle_box->isChecked());
    idle_minutes_box->setAccessibleName(QStringLiteral("Minuten"));
    connect(lock_when_idle_box, &QCheckBox::toggled, idle_minutes_box, &QSpinBox::setEnabled);
    auto* idle_text = new QLabel(QStringLiteral("Minuten ohne Eingabe und ohne Änderung im Arbeitsordner"), auto_lock);
    idle_text->setBuddy(idle_minutes_box);
    // Wraps rather than widening the dialog where the fonts run wide.
    idle_text->setWordWrap(true);
    idle_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    idle_row->addWidget(lock_when_idle_box);
    idle_row->addWidget(idle_minutes_box);
    idle_row->addWidget(idle_text, 1);
    auto_lock_rows->addLayout(idle_row);
    grid->addWidget(cell(this, auto_lock, 22, 6, 22, 0, {}), 9, 0, 1, 3);

    auto* button_row = new QWidget(this);
    auto* buttons = new QHBoxLayout(button_row);
    buttons->setContentsMargins(6, 0, 6, 0);
    buttons->setSpacing(12);
    cancel_button = new QPushButton(QStringLiteral("Abbrechen"), button_row);
    theme::style_button(cancel_button, theme::GREY_BUTTON);
    save_button = new QPushButton(QStringLiteral("Speichern"), button_row);
    theme::style_button(save_button, theme::BLUE);
    buttons->addWidget(cancel_button);
    buttons->addWidget(save_button);
    grid->addWidget(cell(this, button_row, 22, 28, 22, 28, Qt::AlignRight), 10, 0, 1, 3);
    grid->setRowStretch(11, 1);
    // 720 wide as it always was; as tall as its content needs (the automatic lock's group,
    // wrapped texts), and never shorter than 520.
    setFixedSize(720, std::max({520, sizeHint().height(), heightForWidth(720)}));

    connect(cancel_button, &QPushButton::clicked, this, guarded([this] { reject(); }));
    connect(save_button, &QPushButton::clicked, this, guarded([this] { save(); }));
}

void SettingsDialog::choose_archive() {
    const QString chosen = ui::choose_save_file(this, QStringLiteral("7z-Archiv auswählen"),
                                                QStringLiteral(".7z"),
                                                QStringLiteral("7-Zip-Archiv (*.7z)"));
    if (!chosen.isEmpty()) archive_field->setText(chosen);
}

void SettingsDialog::choose_folder() {
    // The ui:: prefix is needed: inside this method the plain name would find the member function
    // choose_folder, not the free one.
    const QString chosen = ui::choose_folder(this, QStringLiteral("Arbeitsordner auswählen"));
    if (!chosen.isEmpty()) folder_field->setText(chosen);
}

void SettingsDialog::save() {
    const std::filesystem::path archive = normalize_archive_path(archive_field->text().toStdString());
    const std::string folder_text = trim_unicode_space(folder_field->text().toStdString());
    const QString password = password_field->text();
    const QString repeat = repeat_field->text();

    if (folder_text.empty()) {
        show_error(this, QStringLiteral("Bitte einen Arbeitsordner auswählen."));
        return;
    }
    const std::filesystem::path folder = path_from_utf8(folder_text);
    // Places the lock would refuse: the user could open such a folder but never lock it.
    if (const auto refusal = lock_refusal(folder, archive)) {
        QString text = QString::fromStdString(*refusal);
        if (same_place(APPDATA(), folder) || lies_inside(APPDATA(), folder))
            text += QStringLiteral("\n\nBitte wählen Sie einen eigenen Ordner für Ihre Dateien, "
                                   "der den Datenordner nicht enthält, zum Beispiel \"") +
                    QString::fromStdString(setting_text(default_config(), "working_folder")) +
                    QStringLiteral("\".");
        show_error(this, text);
        return;
    }
    if (has_control_character(password)) {
        show_error(this, QStringLiteral("Das Passwort darf keine Zeilenumbrüche oder andere unsichtbare Zeichen enthalten."));
        return;
    }
    if (first_run && password.isEmpty()) {
        show_error(this, QStringLiteral("Bitte ein Passwort festlegen."));
        return;
    }
    if (!password.isEmpty()) {
        if (password != repeat) {
            show_error(this, QStringLiteral("Die Passwörter stimmen nicht überein."));
            return;
        }
        // Characters, not bytes and not UTF-16 units.
        if (password.toUcs4().size() < 8) {
            show_error(this, QStringLiteral("Das Passwort muss mindestens 8 Zeichen lang sein."));
            return;
        }
    }

    SettingsResult built;
    built.archive_path = path_text(archive);
    built.working_folder = clean_path_text(folder_text);
    if (!password.isEmpty()) built.password = password.toStdString();
    built.backup_count = whole_number(backups_menu->currentIndex() >= 0
                                          ? backups_menu->currentText()
                                          : backups_menu->placeholderText());
    built.auto_open_explorer = auto_open_box->isChecked();
    built.auto_lock_screen = lock_on_screen_box->isChecked();
    built.auto_lock_idle = lock_when_idle_box->isChecked();
    built.auto_lock_minutes = idle_minutes_box->value();
    built.encrypted_backups = encrypted_backups_box->isChecked();
    result = std::move(built);
    accept();
}

void Application::apply_settings(const SettingsResult& settings) {
    config["archive_path"] = path_text(normalize_archive_path(settings.archive_path));
    config["working_folder"] = settings.working_folder;
    config["backup_count"] = settings.backup_count;
    config["auto_open_explorer"] = settings.auto_open_explorer;
    config[AUTO_LOCK_SCREEN_KEY] = settings.auto_lock_screen;
    config[AUTO_LOCK_IDLE_KEY] = settings.auto_lock_idle;
    config[AUTO_LOCK_MINUTES_KEY] = settings.auto_lock_minutes;
    config[std::string(ENCRYPTED_BACKUPS_KEY)] = settings.encrypted_backups;
    if (settings.password && !settings.password->empty())
        config["password_dpapi"] = dpapi_encrypt(*settings.password);
    set_log_names_documents(!settings.encrypted_backups);
    save_config(config);
    update_paths();
}

void Application::open_settings() {
    if (busy) return;
    SettingsDialog dialog(this, config, false);
    dialog.exec();
    if (!dialog.result) return;

    // A hand-edited working_folder that is not text names no folder a session could hold
    // open: the new settings repair it.
    std::optional<std::filesystem::path> current_folder;
    try {
        current_folder = path_from_utf8(setting_text(config, "working_folder"));
    } catch (const Error&) {
    }
    // A folder the lock refuses could never be locked: it may be changed, and stays as it is.
    bool lockable = true;
    // The archive path is the configured one, not the newly entered one, because the question is
    // whether the present folder can be locked. If a path here raises an Error, `lockable` stays
    // true and the check below still applies.
    if (current_folder) {
        try {
            lockable = !lock_refusal(folder_behind_link(*current_folder),
                                         normalize_archive_path(setting_text(config, "archive_path")));
        } catch (const Error&) {
        }
    }
    // `current_folder` is tested first because the later conditions dereference it. Moving from a
    // lockable folder with files in it to another place is refused; a different spelling of the
    // same place, or leaving an empty folder, goes through.
    if (current_folder && lockable &&
        !same_place(*current_folder, path_from_utf8(dialog.result->working_folder)) &&
        has_entries(folder_behind_link(*current_folder))) {
        // Nothing is applied in this case, not even the settings that have nothing to do with the
        // folder.
        show_error(this, QStringLiteral(
                             "Der Arbeitsordner kann während einer geöffneten Sitzung nicht geändert werden."));
        return;
    }
    apply_settings(*dialog.result);
    show_information(this, QStringLiteral("Die Einstellungen wurden gespeichert."));
}

}  // namespace kestrova::ui
