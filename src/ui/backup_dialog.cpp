#include "ui/backup_dialog.hpp"

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "storage/app_folders.hpp"
#include "storage/backup_store.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"
#include "ui/application.hpp"
#include "ui/folder_opening.hpp"
#include "ui/guarded.hpp"
#include "ui/message_boxes.hpp"
#include "ui/theme.hpp"

namespace fs = std::filesystem;

namespace kestrova::ui {

namespace {

// "%d.%m.%Y %H:%M" of the directory's modification time in local time; empty when the
// directory vanished between listing and reading its time.
QString modification_time_text(const fs::path& backup) {
    std::error_code error;
    const auto written = fs::last_write_time(backup, error);
    if (error) return {};
    // libstdc++ before 13 has no clock_cast; MSVC's file_clock has no to_sys.
#if defined(__cpp_lib_chrono) && __cpp_lib_chrono >= 201907L
    const auto system = std::chrono::clock_cast<std::chrono::system_clock>(written);
#else
    const auto system = std::chrono::file_clock::to_sys(written);
#endif
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
    return QString::fromStdString(local_time_text("%d.%m.%Y %H:%M", seconds));
}

QPushButton* row_button(QWidget* row, const QString& text, int width, const QColor& colour) {
    auto* button = new QPushButton(text, row);
    button->setFixedWidth(width);
    theme::style_button(button, colour);
    // The fixed widths leave no room for the theme's wide side padding.
    button->setStyleSheet(button->styleSheet() +
                          QStringLiteral("QPushButton { padding-left: 2px; padding-right: 2px; }"));
    return button;
}

// Runs `work` on a thread of its own while the event loop goes on (an archive may take
// minutes), with `window` taking no input meanwhile; rethrows what `work` threw.
void in_background(QWidget* window, const std::function<void()>& work) {
    std::exception_ptr failure;
    bool done = false;
    QEventLoop waiting;
    // A lock meanwhile would pack the folder that a restore is about to fill, or delete
    // the view an opening fills: the main window holds a close until the work is done.
    Application* application = nullptr;
    for (QWidget* up = window; up && !application; up = up->parentWidget())
        application = qobject_cast<Application*>(up);
    const Application::HeldClose hold(application);
    window->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    {
        std::jthread worker([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            QMetaObject::invokeMethod(
                &waiting,
                [&] {
                    done = true;
                    waiting.quit();
                },
                Qt::QueuedConnection);
        });
        // An exit of the whole program ends this loop early; the work is still waited for.
        while (!done && waiting.exec() == 0) {
        }
    }
    QCoreApplication::sendPostedEvents(&waiting);
    QApplication::restoreOverrideCursor();
    window->setEnabled(true);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

BackupPasswordDialog::BackupPasswordDialog(QWidget* parent, const QString& backup_name,
                                           std::function<bool(const std::string&)> check)
    : QDialog(parent), opens(std::move(check)) {
    setWindowTitle(QString::fromUtf8(APP_NAME) + QStringLiteral(" – Passwort des Backups"));
    setFixedSize(520, 320);
    setModal(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(30, 0, 30, 0);
    column->setSpacing(0);

    auto* heading = new QLabel(backup_name, this);
    heading->setFont(theme::pixel_font(18, true));
    theme::set_text_colour(heading, QColor("#31a6ff"));
    column->addSpacing(26);
    column->addWidget(heading, 0, Qt::AlignHCenter);
    column->addSpacing(10);

    reason = new QLabel(QStringLiteral("Das aktuelle Passwort öffnet dieses Backup nicht. Es wurde "
                                       "wohl vor einer Änderung des Passworts angelegt.\n\nBitte "
                                       "geben Sie das Passwort ein, mit dem es damals verschlüsselt "
                                       "wurde."),
                        this);
    reason->setWordWrap(true);
    reason->setAlignment(Qt::AlignHCenter);
    column->addWidget(reason);
    column->addSpacing(14);

    password_field = theme::password_field(this, QStringLiteral("Früheres Passwort"));
    column->addWidget(password_field, 0, Qt::AlignHCenter);

    error_line = new QLabel(this);
    theme::set_text_colour(error_line, QColor("#ff6670"));
    column->addSpacing(8);
    column->addWidget(error_line, 0, Qt::AlignHCenter);
    column->addSpacing(8);

    column->addWidget(theme::cancel_and_action_row(this, QStringLiteral("Öffnen"), cancel_button, open_button), 0,
                      Qt::AlignHCenter);
    column->addStretch(1);

    connect(cancel_button, &QPushButton::clicked, this, guarded([this] { reject(); }));
    connect(open_button, &QPushButton::clicked, this, guarded([this] { try_password(); }));
    connect(password_field, &QLineEdit::returnPressed, this, guarded([this] { try_password(); }));
    QTimer::singleShot(100, this, guarded([this] {
                           activateWindow();
                           password_field->setFocus(Qt::OtherFocusReason);
                       }));
}

void BackupPasswordDialog::try_password() {
    const std::string typed = password_field->text().toStdString();
    bool opened = false;
    in_background(this, [&] { opened = opens(typed); });
    if (opened) {
        password = typed;
        accept();
        return;
    }
    password_field->clear();
    error_line->setText(QStringLiteral("Dieses Passwort öffnet das Backup nicht."));
    password_field->setFocus(Qt::OtherFocusReason);
}

BackupDialog::BackupDialog(Application* parent) : QDialog(parent), application(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Backups"));
    resize(720, 440);
    setWindowModality(Qt::ApplicationModal);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    list_area = new QScrollArea(this);
    list_area->setWidgetResizable(true);
    list_area->setFrameShape(QFrame::NoFrame);
    layout->addWidget(list_area);

    refresh();
    show();
}

void BackupDialog::refresh() {
    // The old rows go later, not now: refresh may run inside a click on one of their buttons.
    if (QWidget* old_list = list_area->takeWidget()) old_list->deleteLater();

    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);

    const std::vector<fs::path> backups = list_backups();
    if (backups.empty()) {
        auto* none = new QLabel(QStringLiteral("Keine Backups vorhanden."), list);
        none->setAlignment(Qt::AlignHCenter);
        rows->addSpacing(35);
        rows->addWidget(none);
        rows->addSpacing(35);
    }
    for (const fs::path& backup : backups) {
        auto* row = new QFrame(list);
        row->setObjectName(QStringLiteral("backup_row"));
        row->setStyleSheet(QStringLiteral("QFrame#backup_row { background-color: #19232d;"
                                          " border: 1px solid #34414d; border-radius: 8px; }"));
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(0, 0, 0, 0);
        row_layout->setSpacing(0);

        // Which of them anyone who reads the data folder can read.
        const QString kind = is_archive_backup(backup) ? QStringLiteral("verschlüsselt")
                                                       : QStringLiteral("unverschlüsselt");
        auto* label = new QLabel(modification_time_text(backup) + QStringLiteral(" · ") + kind +
                                     QLatin1Char('\n') +
                                     QString::fromStdString(path_to_utf8(backup.filename())),
                                 row);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setContentsMargins(12, 10, 12, 10);
        row_layout->addWidget(label);
        row_layout->addStretch(1);

        auto* restore = row_button(row, QStringLiteral("Wiederherstellen"), 125, theme::BLUE);
        auto* remove = row_button(row, QStringLiteral("Löschen"), 80, QColor("#8b2f35"));
        auto* open = row_button(row, QStringLiteral("Öffnen"), 80, theme::BLUE);
        for (QPushButton* button : {restore, remove, open}) {
            row_layout->addSpacing(5);
            row_layout->addWidget(button);
            row_layout->addSpacing(5);
        }

        connect(open, &QPushButton::clicked, this, guarded([this, backup] { open_backup(backup); }));
        connect(remove, &QPushButton::clicked, this,
                guarded([this, backup] { delete_backup(backup); }));
        connect(restore, &QPushButton::clicked, this,
                guarded([this, backup] { restore_backup(backup); }));

        rows->addSpacing(5);
        rows->addWidget(row);
        rows->addSpacing(5);
    }
    rows->addStretch(1);
    list_area->setWidget(list);
}

void BackupDialog::delete_backup(const fs::path& backup) {
    if (!ask_yes_no(this, QStringLiteral("Dieses Backup endgültig löschen?"))) return;
    try {
        kestrova::delete_backup(backup);
    } catch (const std::exception& error) {
        // The list shows the store as it now is: a backup half deleted is no longer in it.
        log("Löschen fehlgeschlagen: " + path_to_utf8(backup) + ": " + error.what());
        show_error(this, QStringLiteral("Das Backup konnte nicht gelöscht werden.\n\n") +
                             QString::fromUtf8(error.what()));
    }
    refresh();
}

void BackupDialog::restore_backup(const fs::path& backup) {
    // Behind a linked working folder: the files go where the link points, the link stays.
    const fs::path working_folder = application->working_folder();
    if (has_entries(working_folder)) {
        show_error(this, QStringLiteral("Der Arbeitsordner ist nicht leer."));
        return;
    }
    if (!ask_yes_no(this, QStringLiteral("Dieses Backup in den Arbeitsordner kopieren?"))) return;
    if (is_archive_backup(backup)) {
        restore_archive(backup, working_folder);
        return;
    }

    try {
        kestrova::restore_backup(backup, working_folder);
    } catch (const std::exception& error) {
        // Gone since the list was built, or too deep to copy back: the user must see it,
        // and the list must show the store as it now is.
        restore_failed(path_to_utf8(backup) + ": " + error.what(), error);
        return;
    }
    restored(working_folder);
}

void BackupDialog::restore_failed(const std::string& logged, const std::exception& error) {
    log("Wiederherstellung fehlgeschlagen: " + logged);
    show_error(this, QStringLiteral("Das Backup konnte nicht wiederhergestellt werden.\n\n") +
                         QString::fromUtf8(error.what()));
    refresh();
}

void BackupDialog::restored(const fs::path& working_folder) {
    application->set_status(QStringLiteral("entschlüsselt"),
                            QStringLiteral("Das Backup wurde wiederhergestellt."));
    open_folder_in_background(application, working_folder);
    close();
}

void BackupDialog::open_backup(const fs::path& backup) {
    if (!is_archive_backup(backup)) {
        show_folder_or_say(backup);
        return;
    }
    const std::optional<std::string> password = archive_password(backup);
    if (!password) return;
    fs::path view;
    try {
        in_background(this, [&] { view = open_archive_backup(backup, *password); });
    } catch (const std::exception& error) {
        // The archiver's words may name a file inside: the log names the backup alone.
        log("Öffnen fehlgeschlagen: " + path_to_utf8(backup));
        show_error(this, QStringLiteral("Das Backup konnte nicht geöffnet werden.\n\n") +
                             QString::fromUtf8(error.what()));
        refresh();
        return;
    }
    show_folder_or_say(view);
}

void BackupDialog::show_folder_or_say(const fs::path& folder) {
    open_folder_in_background(this, folder, [this, folder](const std::string& failure) {
        show_error(this, QStringLiteral("Der Ordner konnte nicht im %1 geöffnet werden:\n\n%2\n\n%3")
                             .arg(QString::fromStdString(file_manager_name()),
                                  QString::fromStdString(path_to_utf8(folder)), QString::fromStdString(failure)));
    });
}

void BackupDialog::restore_archive(const fs::path& backup, const fs::path& working_folder) {
    const std::optional<std::string> password = archive_password(backup);
    if (!password) return;
    try {
        in_background(this, [&] { restore_archive_backup(backup, working_folder, *password); });
    } catch (const std::exception& error) {
        // The archiver's words may name a file inside: the log names the backup alone.
        restore_failed(path_to_utf8(backup), error);
        return;
    }
    restored(working_folder);
}

std::optional<std::string> BackupDialog::archive_password(const fs::path& backup) {
    std::string current;
    bool opened = false;
    try {
        current = application->password();
        in_background(this, [&] { opened = password_opens_backup(backup, current); });
    } catch (const std::exception&) {
        // A stored password that cannot be read: the user may still know the backup's.
    }
    if (opened) return current;
    BackupPasswordDialog asking(
        this, QString::fromStdString(path_to_utf8(backup.filename())),
        [backup](const std::string& typed) { return password_opens_backup(backup, typed); });
    asking.exec();
    return asking.password;
}

}  // namespace kestrova::ui
