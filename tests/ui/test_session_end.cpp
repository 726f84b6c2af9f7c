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

#ifndef _WIN32
// Before Qt: glib's headers use the word that Qt defines as "signals".
#include <libsecret/secret.h>
#endif

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <functional>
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
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/login_dialog.hpp"
#include "ui/program.hpp"
#include "ui/session_end.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/ui_test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <QDBusConnection>
#include <QDBusError>
#include <QElapsedTimer>
#include <QProcess>

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <thread>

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

    // The lock failed `attempts` times: the folder and the old archive are whole, the user
    // was told each time.
    void expect_failed_whole(std::size_t attempts = 1) {
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(label_named(window, "status_title")->text(), "Status: Fehler");
        ASSERT_EQ(texts_of(Kind::Error).size(), attempts);
        for (const QString& text : texts_of(Kind::Error))
            EXPECT_TRUE(text.endsWith("Datenträger voll")) << text.toStdString();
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
// The session-end lock needs nothing from the keyring: the password came with the login.
// Here the keyring becomes unreachable for this process (its bus connection closed), as
// good as a locked one whose prompt nobody answers: the lock still goes through.
TEST_F(SessionEndTest, TheSessionEndLockNeedsNoKeyring) {
    prepare_open_folder();
    start();
    ASSERT_TRUE(watcher()->folder_open());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    ASSERT_TRUE(g_dbus_connection_close_sync(bus, nullptr, nullptr));
    g_object_unref(bus);
    EXPECT_THROW(dpapi_decrypt(saved_config()["password_dpapi"].get<std::string>()), Error);

    EXPECT_TRUE(watcher()->lock_and_wait());
    // The next test reaches the keyring afresh.
    secret_service_disconnect();
    EXPECT_TRUE(texts_of(Kind::Error).empty());
    EXPECT_TRUE(window_gone());
    expect_locked();
}
#endif

// A session end while a dialog or a box of the main window is open runs the lock inside
// that dialog's own event loop. The window finishes there, the dialog returns first, and
// only then does the owner delete the window: the program ends as after any lock.
class SessionEndInsideADialogTest : public SessionEndTest {
protected:
    // Runs the program's own window owner; once the folder is open, `open` opens a dialog
    // or a box; when `is_it` recognises it, the session end comes (as WM_QUERYENDSESSION
    // brings it on Windows).
    void end_the_session_inside(const std::function<void()>& open,
                                const std::function<bool(QWidget*)>& is_it) {
        prepare_open_folder();
        // Real boxes: their own event loop is the point.
        ui::seams::set_responder(nullptr);
        std::unique_ptr<Application> owned(new_application(true));
        window = owned.get();
        QPointer<QWidget> dialog;
        bool seen = false;
        bool locked = false;
        ModalDriver driver([&](QWidget* modal) {
            if (auto* login = qobject_cast<ui::LoginDialog*>(modal)) {
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                login->login_button->click();
            } else if (is_it(modal)) {
                dialog = modal;
                seen = true;
                locked = watcher()->lock_and_wait();
            }
        });
        QTimer opener;
        opener.setInterval(20);
        QObject::connect(&opener, &QTimer::timeout, [&] {
            if (!window || label_named(window, "status_title")->text() != "Status: Entschlüsselt") return;
            opener.stop();
            open();
        });
        opener.start();
        QTimer too_long;
        too_long.setSingleShot(true);
        QObject::connect(&too_long, &QTimer::timeout, [] {
            ADD_FAILURE() << "the program did not end";
            QCoreApplication::exit(3);
        });
        too_long.start(120000);

        EXPECT_EQ(ui::run_main_window(std::move(owned)), 0);
        ASSERT_TRUE(seen) << "the dialog never opened";
        EXPECT_TRUE(locked);
        EXPECT_TRUE(dialog.isNull());
        EXPECT_TRUE(window.isNull());
        expect_locked();
    }
};

TEST_F(SessionEndInsideADialogTest, TheSettingsDialog) {
    end_the_session_inside([&] { window->open_settings(); },
                           [](QWidget* modal) { return qobject_cast<ui::SettingsDialog*>(modal) != nullptr; });
}

// The box of a lock that failed; the session end's lock then goes through.
TEST_F(SessionEndInsideADialogTest, AnErrorBox) {
    end_the_session_inside(
        [&] {
            fail_the_archiver();
            window->close_application();
        },
        [&](QWidget* modal) {
            if (!qobject_cast<QMessageBox*>(modal)) return false;
            fs::remove_all(resources() / "tools");  // the real archiver again
            return true;
        });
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

    // Starts the program as a child (tests/ui/shutdown_child.cpp) on this test's data
    // folder; true once it has said `word` ("login" or "open").
    bool start_program(QProcess& child, const QString& password, const QByteArray& word) {
        child.start(QString::fromStdString(path_to_utf8(executable_directory() / "shutdown_child")),
                    {QString::fromStdString(path_to_utf8(appdata())), password});
        QByteArray said;
        return wait_until(
            [&] {
                said += child.readAllStandardOutput();
                return said.contains(word);
            },
            60000);
    }

    // Waits for the child's end; true when it ended by itself with 0.
    static bool ended_well(QProcess& child) {
        if (!wait_until([&] { return child.state() == QProcess::NotRunning; }, 60000)) return false;
        return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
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

// A lock at shutdown that fails is tried once more; when that fails too, it shows its
// error and leaves everything whole, and lets the shutdown go on at once rather than after
// logind's maximum delay. A shutdown called off takes the inhibitor again, since the
// folder is still open.
TEST_F(LogindTest, AFailedShutdownLockKeepsTheFolderAndLetsGoUntilTheShutdownIsCalledOff) {
    prepare_open_folder();
    start(SessionEnd::Bus::Session);
    ASSERT_TRUE(wait_until([&] { return inhibitor_held(); }));

    fail_the_archiver();
    emit logind.PrepareForShutdown(true);
    ASSERT_TRUE(wait_until([&] { return !inhibitor_held(); }, 60000));
    ASSERT_TRUE(wait_until([&] { return !window->is_busy(); }));
    expect_failed_whole(2);

    emit logind.PrepareForShutdown(false);
    ASSERT_TRUE(wait_until([&] { return logind.calls.size() == 2 && inhibitor_held(); }));

    // The next shutdown, with a working archiver, locks.
    fs::remove_all(resources() / "tools");
    emit logind.PrepareForShutdown(true);
    ASSERT_TRUE(wait_until([&] { return window_gone(); }, 60000));
    expect_locked();
    EXPECT_TRUE(wait_until([&] { return !inhibitor_held(); }));
}

// A shutdown the user forces ends the program while the lock that the shutdown started
// still runs. Wherever the kill lands, the archive opens and holds the old or the new
// documents, an archive still old means the folder is untouched, and every document is
// in the working folder or in a whole backup. The program runs as a child (the main
// window, logged in, watching the session bus where this test's stand-in logind
// answers) and is killed with SIGKILL at times spread over a whole lock.
TEST_F(LogindTest, AShutdownForcedDuringItsLockLeavesArchiveAndDocumentsWhole) {
    using Tree = std::map<std::string, std::string>;
    std::mt19937 random(std::random_device{}());
    // Enough files that a lock lasts long enough to be hit in each of its steps.
    auto write_documents = [&](int round) {
        fs::remove_all(folder());
        for (int i = 0; i < 300; ++i) {
            std::string text;
            for (int w = 0; w < 200; ++w)
                text += "Runde " + std::to_string(round) + " Wort " + std::to_string(random() % 9999) + ' ';
            write_file(folder() / ("Akte " + std::to_string(i % 10)) / ("Brief " + std::to_string(i) + ".txt"),
                       text);
        }
        return folder_tree(folder());
    };
    auto archive_content = [&]() -> std::optional<Tree> {
        const fs::path out = temp_ / "ausgepackt";
        fs::remove_all(out);
        try {
            extract_archive(archive(), out, PASSWORD);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        return folder_tree(out);
    };
    auto backups = [] {
        std::set<fs::path> names;
        for (const auto& backup : list_backups()) names.insert(backup);
        return names;
    };

    prepare_open_folder();
    Tree old_content;
    // Starts the program on the documents and announces the shutdown once it holds
    // its inhibitor; returns when the announcement is out.
    auto start_and_shut_down = [&](QProcess& child) {
        const std::size_t calls_before = logind.calls.size();
        if (!start_program(child, QString::fromUtf8(PASSWORD), "open") ||
            !wait_until([&] { return logind.calls.size() > calls_before && inhibitor_held(); }))
            return false;
        emit logind.PrepareForShutdown(true);
        QApplication::processEvents();
        return true;
    };

    // Two whole locks, to know how long one takes: the first warms the caches, the
    // second is timed.
    Tree content;
    qint64 whole_ms = 1;
    for (int warm = 0; warm < 2; ++warm) {
        content = write_documents(warm);
        QProcess child;
        ASSERT_TRUE(start_and_shut_down(child)) << child.readAllStandardError().toStdString();
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(ended_well(child)) << child.readAllStandardError().toStdString();
        whole_ms = std::max<qint64>(clock.elapsed(), 1);
        // Compared whole, never printed: the trees are large.
        ASSERT_TRUE(archive_content() == content) << "the shutdown's lock did not archive the documents";
    }
    old_content = content;

    // The kills spread evenly over the lock and a little beyond it, each at a random
    // point of its own share.
    const int rounds = 8;
    int killed = 0, archive_new = 0, moved = 0;
    std::uniform_real_distribution<double> within(0.0, 1.0);
    for (int round = 2; round < 2 + rounds; ++round) {
        const auto delay = static_cast<qint64>((round - 2 + within(random)) * whole_ms * 1.1 / rounds);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed " + std::to_string(delay) +
                     " ms into a lock of about " + std::to_string(whole_ms) + " ms");
        content = write_documents(round);
        const std::set<fs::path> backups_before = backups();
        {
            QProcess child;
            ASSERT_TRUE(start_and_shut_down(child)) << child.readAllStandardError().toStdString();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            child.kill();
            ASSERT_TRUE(child.waitForFinished(60000));
            killed += child.exitStatus() == QProcess::CrashExit;
        }
        // The archiver ends with the program; what the next start does comes next.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finish_interrupted_move();

        const std::optional<Tree> in_archive = archive_content();
        ASSERT_TRUE(in_archive.has_value()) << "the archive does not open";
        ASSERT_TRUE(*in_archive == old_content || *in_archive == content)
            << "the archive holds neither the old nor the new documents";
        std::optional<Tree> backup;
        for (const auto& name : backups()) {
            if (backups_before.count(name)) continue;
            ASSERT_FALSE(backup.has_value()) << "two new backups";
            backup = folder_tree(name);
        }
        const Tree left = fs::exists(folder()) ? folder_tree(folder()) : Tree{};
        if (*in_archive == old_content) {
            // The archive is replaced before anything moves.
            EXPECT_TRUE(left == content) << "the archive is old, but the folder changed";
            EXPECT_FALSE(backup.has_value());
        }
        if (backup) {
            EXPECT_TRUE(*backup == content) << "a backup is not whole";
        }
        EXPECT_TRUE(left.empty() || left == content) << "a partial working folder is left";
        EXPECT_TRUE(left == content || (backup && *backup == content)) << "documents are lost";
        if (HasFailure()) return;
        archive_new += *in_archive == content;
        moved += backup.has_value();
        old_content = *in_archive;
    }
    std::cout << "shutdown lock: about " << whole_ms << " ms; " << killed << " of " << rounds
              << " killed, " << archive_new << " with the new archive, " << moved << " moved\n";
    // The kills must have hit, also before the archive was replaced.
    EXPECT_GE(killed, rounds / 4) << "the kills came too late to hit the locks";
    EXPECT_LT(archive_new, rounds) << "no kill came before the archive was replaced";
}

// SIGTERM is what the session's end sends every program once logind's delay is over, or
// where no logind runs: the open folder is locked first, and the program ends with the
// lock. At the login nothing is open: the program ends at once and changes nothing.
TEST_F(LogindTest, TerminationLocksAnOpenFolderFirstAndEndsAtOnceBeforeTheLogin) {
    prepare_open_folder();
    {
        QProcess child;
        ASSERT_TRUE(start_program(child, "-", "login")) << child.readAllStandardError().toStdString();
        child.terminate();
        EXPECT_TRUE(ended_well(child)) << child.readAllStandardError().toStdString();
    }
    EXPECT_EQ(folder_tree(folder()), documents);
    EXPECT_EQ(read_file(archive()), old_archive);
    EXPECT_TRUE(list_backups().empty());

    QProcess child;
    ASSERT_TRUE(start_program(child, QString::fromUtf8(PASSWORD), "open"))
        << child.readAllStandardError().toStdString();
    child.terminate();
    ASSERT_TRUE(ended_well(child)) << child.readAllStandardError().toStdString();
    expect_locked();
}

// The session's end as systemd brings it: SIGTERM and then SIGHUP to every process of the
// session, the archiver of the running lock included (its own session does not take it
// out of the session's cgroup). The lock must go through all the same and the program end
// with it, whether a shutdown or a first SIGTERM started the lock.
TEST_F(LogindTest, TheSessionsSweepDuringTheShutdownLockLeavesTheLockToFinish) {
    // A child process of `parent` (the archiver of the program's lock); 0 when none runs.
    auto child_of = [](qint64 parent) -> pid_t {
        std::error_code error;
        for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
            const std::string pid = it->path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string status;
            try {
                status = read_file(it->path() / "status");
            } catch (const std::exception&) {
                continue;
            }
            if (status.find("\nPPid:\t" + std::to_string(parent) + "\n") != std::string::npos)
                return std::stoi(pid);
        }
        return 0;
    };
    std::mt19937 random(7);
    for (const bool by_shutdown : {true, false}) {
        SCOPED_TRACE(by_shutdown ? "started by the shutdown" : "started by a SIGTERM");
        prepare_open_folder();
        // Enough that the archiver runs for a while, whatever packs it.
        for (int i = 0; i < 8; ++i) {
            std::string noise(1 << 20, '\0');
            for (char& c : noise) c = static_cast<char>(random());
            write_file(folder() / ("Scan " + std::to_string(i) + ".bin"), noise);
        }
        documents = folder_tree(folder());
        const std::size_t backups_before = list_backups().size();

        QProcess child;
        const std::size_t calls_before = logind.calls.size();
        ASSERT_TRUE(start_program(child, QString::fromUtf8(PASSWORD), "open"))
            << child.readAllStandardError().toStdString();
        const qint64 program = child.processId();
        if (by_shutdown) {
            ASSERT_TRUE(wait_until([&] { return logind.calls.size() > calls_before && inhibitor_held(); }));
            emit logind.PrepareForShutdown(true);
        } else {
            ::kill(static_cast<pid_t>(program), SIGTERM);
        }
        pid_t archiver = 0;
        ASSERT_TRUE(wait_until([&] { return (archiver = child_of(program)) != 0; }, 60000))
            << "the lock's archiver never ran";
        for (const int signal_number : {SIGTERM, SIGHUP}) {
            ::kill(static_cast<pid_t>(program), signal_number);
            ::kill(archiver, signal_number);
        }

        ASSERT_TRUE(ended_well(child)) << child.readAllStandardError().toStdString();
        // Through at the first attempt: a lock whose archiver the sweep ended shows its
        // error box before a second attempt.
        const QByteArray said = child.readAllStandardError();
        EXPECT_FALSE(said.contains("box: ")) << said.toStdString();
        const fs::path out = temp_ / "ausgepackt";
        fs::remove_all(out);
        ASSERT_NO_THROW(extract_archive(archive(), out, PASSWORD));
        EXPECT_TRUE(folder_tree(out) == documents) << "the archive does not hold the new documents";
        EXPECT_FALSE(fs::exists(folder()));
        EXPECT_EQ(list_backups().size(), backups_before + 1);
    }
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
