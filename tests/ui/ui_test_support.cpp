/*
 * Fixtures and helpers that let UI tests run without a person at the screen. A responder installed
 * in SetUp receives the program's requests, stores them in `asked` and replies through `answer`,
 * while a ModalDriver polls for real modal dialogs and acts inside their event loops. Main windows
 * that emit `finished` are queued in a list shared by the whole process, and
 * run_deferred_deletes() empties it, at the latest in TearDown.
 */
#include "ui/ui_test_support.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <QTimer>

#include <filesystem>
#include <vector>

#include "storage/app_folders.hpp"
#include "ui/progress_window.hpp"

namespace kestrova::test {

void UiTest::SetUp() {
    DataFolderTest::SetUp();
    ui::seams::set_responder([this](const ui::seams::Request& request) {
        asked.push_back(request);
        return answer ? answer(request) : ui::seams::Reply{};
    });
}

void UiTest::TearDown() {
    // The responder captures `this`, so it must not outlive the fixture.
    ui::seams::set_responder(nullptr);
    // Windows that asked to go must be gone before the data folder is reset.
    run_deferred_deletes();
    DataFolderTest::TearDown();
}

void WindowTest::SetUp() {
    UiTest::SetUp();
    std::filesystem::create_directories(resources());
    std::filesystem::copy(executable_directory() / "assets", resources() / "assets",
                          std::filesystem::copy_options::recursive);
    seams::set_resource_base(resources());
}

void WindowTest::TearDown() {
    // A worker must never outlive the window it reports to.
    if (window) wait_until([&] { return !window || !window->is_busy(); }, 120000);
    // The QPointer is null if the window has already been deleted, which makes this delete a
    // no-op.
    delete window.data();
    seams::set_resource_base(std::nullopt);
    UiTest::TearDown();
}

Config UiTest::saved_config() const {
    return Config::parse(read_file(appdata() / "config.json"));
}

namespace {
// QPointers, so a window that a test deletes itself reads as null here and is not deleted twice.
std::vector<QPointer<ui::Application>>& finished_windows() {
    static std::vector<QPointer<ui::Application>> windows;
    return windows;
}
}  // namespace

ui::Application* UiTest::new_application(bool run_startup) {
    auto* application = new ui::Application();
    // Only queued here: deleting the window inside its own signal would destroy the sender while
    // it is still emitting.
    QObject::connect(application, &ui::Application::finished, application,
                     [application] { finished_windows().emplace_back(application); });
    if (!run_startup) {
        auto* timer = application->findChild<QTimer*>(QStringLiteral("startup_timer"));
        // EXPECT, since gtest's ASSERT macros only work in functions that return void.
        EXPECT_NE(timer, nullptr);
        if (timer) timer->stop();
    }
    return application;
}

std::vector<QString> UiTest::texts_of(ui::seams::Kind kind) const {
    std::vector<QString> texts;
    for (const auto& request : asked)
        if (request.kind == kind) texts.push_back(request.text);
    return texts;
}

std::string UiTest::log_text() const {
    const auto file = appdata() / "kestrova.log";
    return std::filesystem::exists(file) ? read_file(file) : std::string();
}

ModalDriver::ModalDriver(std::function<void(QWidget*)> handler) : handler_(std::move(handler)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == handled_) return;
        // Later ticks skip this dialog while it stays active. Once it is destroyed the QPointer
        // turns null, so a new dialog at the same address still counts as new.
        handled_ = modal;
        titles.push_back(modal->windowTitle());
        handler_(modal);
    });
    timer_.start();
}

ModalDriver::~ModalDriver() { timer_.stop(); }

QLabel* label_named(const QWidget* window, const char* object_name) {
    if (auto* label = window->findChild<QLabel*>(QString::fromLatin1(object_name))) return label;
    ADD_FAILURE() << "no label named " << object_name;
    static QLabel* const stand_in = new QLabel;
    return stand_in;
}

bool lock_running(const QWidget* window) {
    // Judged by the child object's existence, not its visibility.
    return !window->findChildren<ui::ProgressWindow*>().empty();
}

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!condition()) {
        if (clock.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void run_deferred_deletes() {
    std::vector<QPointer<ui::Application>> finished;
    // Swapped out first, so a window that finishes during the deletes joins the next round instead
    // of changing the vector being looped over.
    finished.swap(finished_windows());
    for (const auto& window : finished) delete window.data();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace kestrova::test
