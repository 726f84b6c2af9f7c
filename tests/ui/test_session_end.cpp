// The lock at logoff and shutdown, with the real keyring and 7-Zip (the fake archiver
// only to make a lock fail).
//
// Linux: no systemd-logind runs on the machines that run these tests, so a stand-in
// org.freedesktop.login1 service (logind_stand_in.hpp) answers on the private session bus
// that scripts/with-keyring.sh starts, and the session-end watcher under test is pointed
// at that bus instead of the system bus.
//
// Windows: WM_QUERYENDSESSION is sent to the main window's real handle; that needs the
// "windows" platform (under Wine on a display), not offscreen.

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "storage/config.hpp"
#include "storage/fake_archiver.hpp"
#include "storage/password_protection.hpp"
#include "storage/path_text.hpp"
#include "ui/application.hpp"
#include "ui/login_dialog.hpp"
#include "ui/session_end.hpp"
#include "ui/ui_test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <QDBusConnection>
#include <QDBusError>

#include "ui/logind_stand_in.hpp"
#endif

namespace fs = std::filesystem;

namespace kestrova::test {

namespace {

using ui::Application;
using ui::SessionEnd;
using ui::seams::Kind;

const char* const PASSWORD = "Schlüssel-2024";

class SessionEndTest : public WindowTest {
protected:
    void TearDown() override {
        WindowTest::TearDown();
        SessionEnd::use_bus_for_tests(SessionEnd::Bus::System);
    }

    // An archive with an older state, and the folder that the last run left open with
    // newer documents: the start finds it and uses it as it is.
    void prepare_open_folder() {
        write_file(folder() / "alt.txt", "alter Stand");
        create_archive(folder(), archive(), PASSWORD);
        fs::remove_all(folder());
        write_file(folder() / "Brief an Jörg.txt", "Grüße");
        write_file(folder() / "Ablage" / "2024" / "Rechnung.pdf", std::string(64, '\x7f'));
        documents = folder_tree(folder());
        old_archive = read_file(archive());

        Config config = default_config();
        config["archive_path"] = path_to_utf8(archive());
        config["working_folder"] = path_to_utf8(folder());
        config["password_dpapi"] = dpapi_encrypt(PASSWORD);
        save_config(config);
    }

    // The program's own start with the login; `bus` chooses where logind is asked.
    void start(SessionEnd::Bus bus = SessionEnd::Bus::System) {
        SessionEnd::use_bus_for_tests(bus);
        window = new_application(true);
        ModalDriver driver([&](QWidget* modal) {
            if (auto* login = qobject_cast<ui::LoginDialog*>(modal)) {
                folder_open_at_login = watcher()->folder_open();
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                login->login_button->click();
            }
        });
        ASSERT_TRUE(
            wait_until([&] { return label_named(window, "status_title")->text() == "Status: Entschlüsselt"; }));
    }

    SessionEnd* watcher() { return window->findChild<SessionEnd*>(); }

    bool window_gone() {
        run_deferred_deletes();
        return window.isNull();
    }

    // The lock went through: the new archive holds the documents, the folder is in the
    // backup store and no longer where it was.
    void expect_locked() {
        const fs::path out = temp_ / "ausgepackt";
        ASSERT_NO_THROW(extract_archive(archive(), out, PASSWORD));
        EXPECT_EQ(folder_tree(out), documents);
        EXPECT_FALSE(fs::exists(folder()));
        ASSERT_EQ(list_backups().size(), 1u);
        EXPECT_EQ(folder_tree(list_backups()[0]), documents);
    }

    // The lock failed: the folder and the old archive are whole, the user was told.
    void expect_failed_whole() {
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Fehler");
        ASSERT_EQ(texts_of(Kind::Error).size(), 1u);
        EXPECT_TRUE(texts_of(Kind::Error)[0].endsWith("Datenträger voll"))
            << texts_of(Kind::Error)[0].toStdString();
        EXPECT_EQ(folder_tree(folder()), documents);
        EXPECT_EQ(read_file(archive()), old_archive);
        EXPECT_TRUE(list_backups().empty());
    }

    void fail_the_archiver() const {
        FakeArchiver(resources()).script("a err Datenträger voll\na exit 2\n");
    }

    std::map<std::string, std::string> documents;
    std::string old_archive;
    bool folder_open_at_login = true;
};

// The path that Qt's session management takes (commitDataRequest; WM_QUERYENDSESSION on
// Windows): the session end waits for the lock and learns whether it went through.
TEST_F(SessionEndTest, ASessionEndWaitsForTheLockAndLearnsWhetherItWentThrough) {
    prepare_open_folder();
    start();
    EXPECT_FALSE(folder_open_at_login);
    ASSERT_TRUE(watcher()->folder_open());

    fail_the_archiver();
    EXPECT_FALSE(watcher()->lock_and_wait());
    expect_failed_whole();
    EXPECT_FALSE(window->is_busy());
    EXPECT_TRUE(watcher()->folder_open());

    fs::remove_all(resources() / "tools");  // the real archiver again
    EXPECT_TRUE(watcher()->lock_and_wait());
    EXPECT_TRUE(window_gone());
    expect_locked();
}

#ifndef _WIN32
class LogindTest : public SessionEndTest {
protected:
    void SetUp() override {
        SessionEndTest::SetUp();
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "no D-Bus session bus (run under scripts/with-keyring.sh)";
        standin_bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "logind-stand-in"));
        ASSERT_TRUE(standin_bus->isConnected());
        ASSERT_TRUE(standin_bus->registerObject(
            "/org/freedesktop/login1", &logind,
            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(standin_bus->registerService("org.freedesktop.login1"))
            << standin_bus->lastError().message().toStdString();
    }

    void TearDown() override {
        if (standin_bus) {
            standin_bus->unregisterService("org.freedesktop.login1");
            standin_bus->unregisterObject("/org/freedesktop/login1");
            standin_bus.reset();
            QDBusConnection::disconnectFromBus("logind-stand-in");
        }
        SessionEndTest::TearDown();
    }

    bool inhibitor_held() const {
        return !logind.calls.empty() && logind.held(logind.calls.back());
    }

    LogindStandIn logind;
    std::unique_ptr<QDBusConnection> standin_bus;
};

TEST_F(LogindTest, ShutdownRunsTheLockWhileTheInhibitorHoldsAndThenLetsGo) {
    prepare_open_folder();
    start(SessionEnd::Bus::Session);

    ASSERT_TRUE(wait_until([&] { return inhibitor_held(); }));
    ASSERT_EQ(logind.calls.size(), 1u);
    EXPECT_EQ(logind.calls[0].what, "shutdown");
    EXPECT_EQ(logind.calls[0].who, "Kestrova");
    EXPECT_EQ(logind.calls[0].why, "Kestrova verschlüsselt den Arbeitsordner …");
    EXPECT_EQ(logind.calls[0].mode, "delay");

    emit logind.PrepareForShutdown(true);
    ASSERT_TRUE(wait_until([&] { return window_gone(); }, 60000));
    expect_locked();
    EXPECT_TRUE(wait_until([&] { return !inhibitor_held(); }));
    EXPECT_EQ(logind.calls.size(), 1u);
}

// A lock at shutdown that fails shows its error and leaves everything whole; it lets the
// shutdown go on at once rather than after logind's maximum delay. A shutdown called off
// takes the inhibitor again, since the folder is still open.
TEST_F(LogindTest, AFailedShutdownLockKeepsTheFolderAndLetsGoUntilTheShutdownIsCalledOff) {
    prepare_open_folder();
    start(SessionEnd::Bus::Session);
    ASSERT_TRUE(wait_until([&] { return inhibitor_held(); }));

    fail_the_archiver();
    emit logind.PrepareForShutdown(true);
    ASSERT_TRUE(wait_until([&] { return !inhibitor_held(); }, 60000));
    ASSERT_TRUE(wait_until([&] { return !window->is_busy(); }));
    expect_failed_whole();

    emit logind.PrepareForShutdown(false);
    ASSERT_TRUE(wait_until([&] { return logind.calls.size() == 2 && inhibitor_held(); }));

    // The next shutdown, with a working archiver, locks.
    fs::remove_all(resources() / "tools");
    emit logind.PrepareForShutdown(true);
    ASSERT_TRUE(wait_until([&] { return window_gone(); }, 60000));
    expect_locked();
    EXPECT_TRUE(wait_until([&] { return !inhibitor_held(); }));
}

// Without a working folder open there is nothing to hold and nothing to lock.
TEST_F(LogindTest, BeforeTheLoginNothingIsHeldAndAShutdownChangesNothing) {
    prepare_open_folder();
    SessionEnd::use_bus_for_tests(SessionEnd::Bus::Session);
    window = new_application();
    emit logind.PrepareForShutdown(true);
    QApplication::processEvents();
    EXPECT_FALSE(wait_until([&] { return !logind.calls.empty() || window_gone(); }, 500));
    EXPECT_EQ(folder_tree(folder()), documents);
    EXPECT_EQ(read_file(archive()), old_archive);
}
#endif

#ifdef _WIN32
// What Windows does at logoff: WM_QUERYENDSESSION to the main window. The answer is
// TRUE (the session may end) only once the folder is locked.
TEST_F(SessionEndTest, QueryEndSessionLocksOrCancelsTheSessionEnd) {
    if (QGuiApplication::platformName() != "windows")
        GTEST_SKIP() << "needs the windows platform for a real window handle, not " << QGuiApplication::platformName().toStdString();
    prepare_open_folder();
    start();
    const auto handle = reinterpret_cast<HWND>(window->winId());

    fail_the_archiver();
    EXPECT_EQ(SendMessageW(handle, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 0);
    expect_failed_whole();
    // The session end was called off: Windows says so.
    SendMessageW(handle, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);

    fs::remove_all(resources() / "tools");
    EXPECT_EQ(SendMessageW(handle, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 1);
    EXPECT_TRUE(window_gone());
    expect_locked();
}
#endif

}  // namespace
}  // namespace kestrova::test
