#include "ui/folder_opening.hpp"

#include <QMetaObject>
#include <QObject>

#include <exception>
#include <utility>

#include "storage/app_folders.hpp"

namespace kestrova::ui {

void open_folder_in_background(QWidget* owner, const std::filesystem::path& folder,
                               std::function<void(const std::string& failure)> on_failure) {
    QPointer<QWidget> window(owner);
    auto failed = [window, on_failure](const std::string& failure) {
        log("Der Arbeitsordner konnte nicht im Dateimanager geöffnet werden: " + failure);
        if (window && on_failure) on_failure(failure);
    };
    // Lives on the UI thread for the rest of the run, so that a failure the launcher
    // reports later always has somewhere to go; a window gone by then gets nothing.
    static QObject* relay = new QObject;
    try {
        open_explorer(folder, [failed](const std::string& failure) {
            QMetaObject::invokeMethod(relay, [failed, failure] { failed(failure); }, Qt::QueuedConnection);
        });
    } catch (const std::exception& error) {
        failed(error.what());
    }
}

}  // namespace kestrova::ui
