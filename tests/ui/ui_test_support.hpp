#pragma once

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/config.hpp"
#include "storage/test_support.hpp"
#include "ui/application.hpp"
#include "ui/message_boxes.hpp"

namespace kestrova::test {

// The data folder in a temp dir, the file manager recorded instead of started, and every
// message box and chooser answered by `answer` and recorded in `asked`.
class UiTest : public DataFolderTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Texts of the boxes of one kind that were shown, in order.
    std::vector<QString> texts_of(ui::seams::Kind kind) const;
    // The log file's text ("" when there is none yet).
    std::string log_text() const;
    // config.json as it is on disk now.
    Config saved_config() const;
    // A new main window. Its start sequence is stopped unless `run_startup`; then it runs
    // 200 ms later, as in the program. The test owns it; once it has finished, the next
    // run_deferred_deletes() deletes it, as the program's owner does after its event loop.
    ui::Application* new_application(bool run_startup = false);

    std::vector<ui::seams::Request> asked;
    std::function<ui::seams::Reply(const ui::seams::Request&)> answer;
};

// A test of the main window with a resource base of its own, so that a test can put a
// fake archiver into its tools/ (without one there, the engine uses the real archiver
// beside the test program). The window goes only once no worker runs for it.
class WindowTest : public UiTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path archive() const { return temp_ / "Tresor.7z"; }
    std::filesystem::path folder() const { return temp_ / "Arbeit"; }
    std::filesystem::path resources() const { return temp_ / "resources"; }

    QPointer<ui::Application> window;
};

// While it lives, calls `handler` once for every modal dialog that becomes the active
// one (the dialogs run in exec(), so the test acts from inside their event loop).
class ModalDriver {
public:
    explicit ModalDriver(std::function<void(QWidget*)> handler);
    ~ModalDriver();
    ModalDriver(const ModalDriver&) = delete;
    ModalDriver& operator=(const ModalDriver&) = delete;

    // Window titles of the dialogs handled so far, in order.
    std::vector<QString> titles;

private:
    std::function<void(QWidget*)> handler_;
    QPointer<QWidget> handled_;
    QTimer timer_;
};

// A label of the main window found by its object name ("status_title", "status_text",
// "path_label", "logo"); a missing one fails the test and yields an empty stand-in.
QLabel* label_named(const QWidget* window, const char* object_name);

// True while a lock runs on the window: its progress window is open.
bool lock_running(const QWidget* window);

// Runs the event loop until `condition` holds or `timeout_ms` have passed.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000);

// Lets widgets that asked to be deleted go (QObject::deleteLater), and deletes the main
// windows from new_application that have finished. Call it where no dialog's event loop
// runs, as the program deletes its window only after its own event loop.
void run_deferred_deletes();

}  // namespace kestrova::test
