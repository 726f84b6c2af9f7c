#include "ui/backup_dialog.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <ctime>
#include <string>
#include <system_error>

#include "storage/app_folders.hpp"
#include "storage/backup_store.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "system/text.hpp"
#include "ui/application.hpp"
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

}  // namespace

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

        auto* label = new QLabel(modification_time_text(backup) + QLatin1Char('\n') +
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

        connect(open, &QPushButton::clicked, this, guarded([backup] { open_explorer(backup); }));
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

    try {
        kestrova::restore_backup(backup, working_folder);
    } catch (const std::exception& error) {
        // Gone since the list was built, or too deep to copy back: the user must see it,
        // and the list must show the store as it now is.
        log("Wiederherstellung fehlgeschlagen: " + path_to_utf8(backup) + ": " + error.what());
        show_error(this, QStringLiteral("Das Backup konnte nicht wiederhergestellt werden.\n\n") +
                             QString::fromUtf8(error.what()));
        refresh();
        return;
    }

    application->set_status(QStringLiteral("entschlüsselt"),
                            QStringLiteral("Das Backup wurde wiederhergestellt."));
    open_explorer(working_folder);
    close();
}

}  // namespace kestrova::ui
