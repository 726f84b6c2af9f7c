#pragma once

#include <QDialog>
#include <filesystem>

class QScrollArea;

namespace kestrova::ui {

class Application;

// Lists the backup store, newest first, with open, delete and restore for each backup.
// Modal through its input grab; deletes itself when closed.
class BackupDialog : public QDialog {
    Q_OBJECT

public:
    explicit BackupDialog(Application* parent);

    void refresh();
    void delete_backup(const std::filesystem::path& backup);
    void restore_backup(const std::filesystem::path& backup);

    Application* application;
    // Its widget is rebuilt by every refresh and holds one frame per backup.
    QScrollArea* list_area = nullptr;
};

}  // namespace kestrova::ui
