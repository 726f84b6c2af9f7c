#pragma once

#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrova::ui {

// Shows the folder in the file manager without holding up the window, which the launcher
// could for seconds. A failure, at once or reported by the launcher later, is logged and
// handed to `on_failure` on the UI thread while `owner` still exists. Call on the UI thread.
void open_folder_in_background(QWidget* owner, const std::filesystem::path& folder,
                               std::function<void(const std::string& failure)> on_failure = {});

}  // namespace kestrova::ui
