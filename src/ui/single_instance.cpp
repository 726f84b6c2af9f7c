#include "ui/single_instance.hpp"

#include <QApplication>
#include <QFile>
#include <QWidget>

#include "storage/app_folders.hpp"
#include "storage/instance_lock.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/single_instance_platform.hpp"

namespace kestrova::ui {

namespace {

QString request_file() { return QString::fromStdString(path_to_utf8(come_forward_file())); }

}  // namespace

ComeForward::ComeForward(QObject* parent) : QObject(parent) {
    try {
        create_private_directories(APPDATA());
    } catch (...) {
        return;  // the program's own start reports a data folder it cannot make
    }
    QFile file(request_file());
    // Requests of an earlier run are old news.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    file.close();
    watcher_.addPath(request_file());
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { check(); });
}

void ComeForward::check() {
    QFile file(request_file());
    // A file replaced or removed is no longer watched: watch it anew.
    if (!watcher_.files().contains(request_file())) {
        if (file.open(QIODevice::WriteOnly | QIODevice::Append)) file.close();
        watcher_.addPath(request_file());
    }
    if (file.size() == 0) return;
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.close();
    bring_program_forward();
    emit came_forward();
}

void bring_program_forward() {
    QWidget* window = QApplication::activeModalWidget();
    if (window == nullptr) {
        for (QWidget* candidate : QApplication::topLevelWidgets())
            if (qobject_cast<Application*>(candidate) != nullptr && candidate->isVisible()) {
                window = candidate;
                break;
            }
    }
    if (window == nullptr) return;
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
}

void let_running_copy_come_forward() noexcept {
    try {
        single_instance_platform::allow_others_to_take_foreground();
        ask_running_copy_to_come_forward();
    } catch (...) {
    }
}

}  // namespace kestrova::ui
