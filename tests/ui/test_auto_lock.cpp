// The automatic lock, with the real keyring and 7-Zip and the desktop's real signals on
// the tests' private session bus (stand-in services, desktop_stand_in.hpp); its clock is
// shortened, not waited for. On Windows the session's lock message is fed to the
// program's native event filter.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/backup_store.hpp"
#include "storage/config.hpp"
#include "storage/password_protection.hpp"
#include "system/file_system.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/auto_lock.hpp"
#include "ui/countdown_window.hpp"
#include "ui/login_dialog.hpp"
#include "ui/program.hpp"
#include "ui/settings_dialog.hpp"
#include "ui/ui_test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wtsapi32.h>
#else
#include <QDBusConnection>
#include <QDBusError>

#include "ui/desktop_stand_in.hpp"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrova::test {

namespace {

using ui::Application;
using ui::AutoLock;

const char* const PASSWORD = "Schlüssel-2024";

// Short enough that a test never waits long: one "minute" of the setting is 1 s, the
// countdown 2 s.
AutoLock::Options short_clock() {
    AutoLock::Options options;
    options.timing.tick = 20ms;
    options.timing.minute = 1s;
    options.timing.second = 20ms;
    options.timing.countdown_seconds = 100;
    options.timing.retry = 50ms;
    options.logind_bus = AutoLock::Bus::Session;
    return options;
}

class AutoLockTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        AutoLock::use_options_for_tests(short_clock());
    }

    void TearDown() override {
        WindowTest::TearDown();
        AutoLock::use_options_for_tests(std::nullopt);
    }

    // An archive and the folder that the last run left open, untouched for two hours;
    // `settings` are laid over the configuration (nothing: a config.json from before the
    // automatic lock).
    void prepare_open_folder(const Config& settings = Config::object()) {
        write_file(folder() / "alt.txt", "alter Stand");
        create_archive(folder(), archive(), PASSWORD);
        fs::remove_all(folder());
        write_file(folder() / "Brief an Jörg.odt", "Grüße");
        write_file(folder() / "Ablage" / "2024" / "Rechnung.pdf", std::string(64, '\x7f'));
        age_folder();
        documents = folder_tree(folder());

        Config config = default_config();
        config["archive_path"] = path_to_utf8(archive());
        config["working_folder"] = path_to_utf8(folder());
        config["password_dpapi"] = dpapi_encrypt(PASSWORD);
        for (const auto& [key, value] : settings.items()) config[key] = value;
        save_config(config);
    }

    void age_folder() {
        const auto long_ago = fs::file_time_type::clock::now() - 2h;
        // The system's own call: the standard library cannot set a folder's time on Windows.
        for (const auto& entry : fs::recursive_directory_iterator(folder()))
            ASSERT_FALSE(file_system::set_modified_time(entry.path(), long_ago))
                << path_to_utf8(entry.path());
    }

    static Config idle_after_one_minute() {
        return Config{{ui::AUTO_LOCK_IDLE_KEY, true}, {ui::AUTO_LOCK_MINUTES_KEY, 1}};
    }

    // The program's own start with the login, up to the open folder.
    void start() {
        window = new_application(true);
        ModalDriver driver([&](QWidget* modal) {
            if (auto* login = qobject_cast<ui::LoginDialog*>(modal)) {
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                login->login_button->click();
            }
        });
        ASSERT_TRUE(wait_until(
            [&] { return label_named(window, "status_title")->text() == "Status: Entschlüsselt"; }));
    }

    AutoLock* auto_lock() const { return window ? window->findChild<AutoLock*>() : nullptr; }

    bool window_gone() {
        run_deferred_deletes();
        return window.isNull();
    }

    // Lets `probes` more looks at the session and the folder pass.
    void let_probes_pass(int probes = 10) {
        const int until = auto_lock()->probes() + probes;
        ASSERT_TRUE(wait_until([&] { return !auto_lock() || auto_lock()->probes() >= until; }));
    }

    void expect_locked() {
        const fs::path out = temp_ / "ausgepackt";
        ASSERT_NO_THROW(extract_archive(archive(), out, PASSWORD));
        EXPECT_EQ(folder_tree(out), documents);
        EXPECT_FALSE(fs::exists(folder()));
        ASSERT_EQ(list_backups().size(), 1u);
    }

    void expect_open() {
        ASSERT_FALSE(window.isNull());
        EXPECT_FALSE(window->has_finished());
        EXPECT_EQ(folder_tree(folder()), documents);
        EXPECT_TRUE(list_backups().empty());
    }

    std::map<std::string, std::string> documents;
};

// The settings: a configuration from before keeps both triggers off, a first run
// suggests the screen lock, and what is saved is what the window reads.
TEST_F(AutoLockTest, TheSettingsGroupStartsOffForOldConfigurationsAndOnForTheScreenAtFirstRun) {
    {
        ui::SettingsDialog old(nullptr, default_config(), false);
        EXPECT_FALSE(old.lock_on_screen_box->isChecked());
        EXPECT_FALSE(old.lock_when_idle_box->isChecked());
        EXPECT_EQ(old.idle_minutes_box->value(), 15);
        EXPECT_FALSE(old.idle_minutes_box->isEnabled());
        // Nothing of the dialog is cut off: its layout fits in it. (Where the platform has
        // no fonts at all, as Wine's offscreen tests, every character measures alike and
        // widths say nothing.)
        EXPECT_GE(old.height(), old.sizeHint().height());
        if (!QFontDatabase::families().isEmpty()) {
            EXPECT_GE(old.width(), old.sizeHint().width());
        }
    }
    ui::SettingsDialog first(nullptr, default_config(), true);
    EXPECT_TRUE(first.lock_on_screen_box->isChecked());
    EXPECT_FALSE(first.lock_when_idle_box->isChecked());

    Config config = default_config();
    config["working_folder"] = path_to_utf8(folder());
    config["archive_path"] = path_to_utf8(archive());
    ui::SettingsDialog dialog(nullptr, config, false);
    dialog.lock_when_idle_box->setChecked(true);
    EXPECT_TRUE(dialog.idle_minutes_box->isEnabled());
    dialog.idle_minutes_box->setValue(240);
    dialog.idle_minutes_box->setValue(999);  // beyond the range: its top
    dialog.save();
    ASSERT_TRUE(dialog.result);
    window = new_application();
    window->apply_settings(*dialog.result);
    const Config saved = saved_config();
    EXPECT_EQ(saved[ui::AUTO_LOCK_SCREEN_KEY], false);
    EXPECT_EQ(saved[ui::AUTO_LOCK_IDLE_KEY], true);
    EXPECT_EQ(saved[ui::AUTO_LOCK_MINUTES_KEY], 240);
    ui::SettingsDialog again(nullptr, saved, false);
    EXPECT_TRUE(again.lock_when_idle_box->isChecked());
    EXPECT_EQ(again.idle_minutes_box->value(), 240);
}

#ifndef _WIN32
class AutoLockBusTest : public AutoLockTest {
protected:
    void SetUp() override {
        AutoLockTest::SetUp();
        if (!QDBusConnection::sessionBus().isConnected())
            GTEST_SKIP() << "no D-Bus session bus (run under scripts/with-keyring.sh)";
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "desktop-stand-in"));
        ASSERT_TRUE(bus->isConnected());
        const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals;
        ASSERT_TRUE(bus->registerObject("/org/freedesktop/login1", &manager, exported));
        ASSERT_TRUE(bus->registerObject(ui_path(LogindManagerStandIn::OUR_SESSION), &our_session, exported));
        ASSERT_TRUE(bus->registerObject(ui_path(LogindManagerStandIn::OTHER_SESSION), &other_session, exported));
        ASSERT_TRUE(bus->registerObject("/org/freedesktop/ScreenSaver", &freedesktop_saver, exported));
        ASSERT_TRUE(bus->registerObject("/org/gnome/ScreenSaver", &gnome_saver, exported));
        // The program waits for this one's answer on its UI thread before it ends.
        notifications = new NotificationsStandIn;
        notifications->moveToThread(&notification_thread);
        notification_thread.start();
        // A connection of its own, whose objects all live in that thread.
        bool registered = false;
        QMetaObject::invokeMethod(
            notifications,
            [&] {
                notification_bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
                    QDBusConnection::SessionBus, "notifications-stand-in"));
                registered = notification_bus->registerObject("/org/freedesktop/Notifications",
                                                              notifications, QDBusConnection::ExportAllSlots) &&
                             notification_bus->registerService("org.freedesktop.Notifications");
            },
            Qt::BlockingQueuedConnection);
        ASSERT_TRUE(registered);
        for (const char* name : SERVICES)
            ASSERT_TRUE(bus->registerService(name)) << bus->lastError().message().toStdString();
        // Like the desktop's screensaver: there is no input while the test runs.
        freedesktop_saver.idle_ms = 3600 * 1000;
    }

    void TearDown() override {
        if (bus) {
            for (const char* name : SERVICES) bus->unregisterService(name);
            for (const char* path : {"/org/freedesktop/login1", "/org/freedesktop/ScreenSaver",
                                     "/org/gnome/ScreenSaver"})
                bus->unregisterObject(path);
            bus->unregisterObject(LogindManagerStandIn::OUR_SESSION);
            bus->unregisterObject(LogindManagerStandIn::OTHER_SESSION);
            bus.reset();
            QDBusConnection::disconnectFromBus("desktop-stand-in");
        }
        if (notification_bus) {
            QMetaObject::invokeMethod(
                notifications,
                [&] {
                    notification_bus->unregisterService("org.freedesktop.Notifications");
                    notification_bus->unregisterObject("/org/freedesktop/Notifications");
                    notification_bus.reset();
                    QDBusConnection::disconnectFromBus("notifications-stand-in");
                },
                Qt::BlockingQueuedConnection);
        }
        notification_thread.quit();
        notification_thread.wait();
        delete notifications;
        AutoLockTest::TearDown();
    }

    static QString ui_path(const QString& path) { return path; }

    // Started, and the window has found our logind session.
    void start_watched() {
        start();
        ASSERT_TRUE(wait_until([&] { return manager.asked > 0; }));
        // The answer's way back and the signal's subscription.
        let_probes_pass(5);
    }

    bool said_locked() const {
        for (const QString& body : notifications->bodies())
            if (body.startsWith("Kestrova hat den Arbeitsordner um ") && body.endsWith(" verschlüsselt."))
                return true;
        return false;
    }

    static constexpr const char* SERVICES[] = {"org.freedesktop.login1", "org.freedesktop.ScreenSaver",
                                               "org.gnome.ScreenSaver"};
    std::unique_ptr<QDBusConnection> bus;
    LogindManagerStandIn manager;
    LogindSessionStandIn our_session;
    LogindSessionStandIn other_session;
    FreedesktopScreenSaverStandIn freedesktop_saver;
    GnomeScreenSaverStandIn gnome_saver;
    NotificationsStandIn* notifications = nullptr;
    std::unique_ptr<QDBusConnection> notification_bus;
    QThread notification_thread;
};

// Each signal the desktops send when the screen locks locks the folder with the real
// archiver, and a notification says when; another user's session locking, or a
// configuration without the setting, changes nothing.
TEST_F(AutoLockBusTest, EachScreenLockSignalLocksTheFolderAndSaysWhen) {
    struct Case {
        const char* name;
        std::function<void()> lock_the_screen;
    };
    const Case cases[] = {
        {"logind Lock", [this] { emit our_session.Lock(); }},
        {"org.freedesktop.ScreenSaver", [this] { emit freedesktop_saver.ActiveChanged(true); }},
        {"org.gnome.ScreenSaver", [this] { emit gnome_saver.ActiveChanged(true); }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(temp_ / "ausgepackt");
        fs::remove_all(BACKUP_ROOT());
        fs::create_directories(BACKUP_ROOT());
        fs::remove(archive());
        prepare_open_folder({{ui::AUTO_LOCK_SCREEN_KEY, true}});
        start_watched();
        if (testing::Test::HasFatalFailure()) return;

        emit other_session.Lock();
        emit freedesktop_saver.ActiveChanged(false);
        let_probes_pass();
        expect_open();

        each.lock_the_screen();
        ASSERT_TRUE(wait_until([&] { return window_gone(); }, 60000));
        expect_locked();
        EXPECT_TRUE(wait_until([&] { return said_locked(); })) << notifications->bodies().join("|").toStdString();
        EXPECT_NE(log_text().find("Automatisch verschlüsselt um "), std::string::npos);
    }
}

TEST_F(AutoLockBusTest, AConfigurationWithoutTheNewKeysIgnoresTheScreenLock) {
    prepare_open_folder();
    start_watched();
    emit our_session.Lock();
    emit gnome_saver.ActiveChanged(true);
    let_probes_pass();
    expect_open();
    EXPECT_EQ(auto_lock()->state(), AutoLock::State::watching);
}

// Documents still open elsewhere hold the automatic lock: a notification names them, and
// the next attempt after they are closed locks.
TEST_F(AutoLockBusTest, OpenDocumentsHoldTheLockUntilTheyAreClosed) {
    prepare_open_folder({{ui::AUTO_LOCK_SCREEN_KEY, true}});
    start_watched();
    const fs::path owner_file = folder() / ".~lock.Brief an Jörg.odt#";
    write_file(owner_file, "Jörg,rechner,/home/joerg,01.01.2024 10:00,");

    emit our_session.Lock();
    ASSERT_TRUE(wait_until([&] { return auto_lock()->state() == AutoLock::State::waiting_for_documents; }));
    ASSERT_TRUE(wait_until([&] { return !notifications->bodies().isEmpty(); }));
    // How many, not which: the desktop keeps its notifications after the program ends.
    EXPECT_TRUE(notifications->bodies().front().contains("sobald das geöffnete Dokument geschlossen ist"))
        << notifications->bodies().front().toStdString();
    EXPECT_FALSE(notifications->bodies().front().contains("Jörg")) << notifications->bodies().front().toStdString();
    // Several attempts, one notification.
    let_probes_pass();
    EXPECT_EQ(folder_tree(folder()).count("Brief an Jörg.odt"), 1u);
    EXPECT_FALSE(window->has_finished());
    EXPECT_EQ(notifications->bodies().size(), 1);

    fs::remove(owner_file);
    ASSERT_TRUE(wait_until([&] { return window_gone(); }, 60000));
    expect_locked();
    EXPECT_TRUE(wait_until([&] { return said_locked(); }));
}

// Unlocked before the documents were closed: the user is back, and nothing is locked.
TEST_F(AutoLockBusTest, UnlockingTheScreenCallsOffALockThatWaitsForDocuments) {
    prepare_open_folder({{ui::AUTO_LOCK_SCREEN_KEY, true}});
    start_watched();
    const fs::path owner_file = folder() / "~$Rechnung.docx";
    write_file(folder() / "Rechnung.docx", "x");
    write_file(owner_file, "Jörg");
    documents = folder_tree(folder());

    emit gnome_saver.ActiveChanged(true);
    ASSERT_TRUE(wait_until([&] { return auto_lock()->state() == AutoLock::State::waiting_for_documents; }));
    emit our_session.Unlock();
    ASSERT_TRUE(wait_until([&] { return auto_lock()->state() == AutoLock::State::watching; }));
    fs::remove(owner_file);
    documents = folder_tree(folder());
    let_probes_pass();
    expect_open();
}

// After N minutes without input and without a change: the countdown. "Später" puts it
// off by N minutes; "Jetzt verschlüsseln" locks.
TEST_F(AutoLockBusTest, TheIdleCountdownCanBePutOffAndThenLocksAtOnce) {
    prepare_open_folder(idle_after_one_minute());
    start_watched();
    ASSERT_TRUE(wait_until([&] { return auto_lock()->countdown() != nullptr; }));
    QPointer<ui::CountdownWindow> countdown = auto_lock()->countdown();
    EXPECT_TRUE(countdown->isVisible());
    EXPECT_TRUE(countdown->message->text().contains("Sekunden"));
    countdown->later_button->click();
    EXPECT_TRUE(wait_until([&] {
        run_deferred_deletes();
        return countdown.isNull();
    }));
    EXPECT_EQ(auto_lock()->state(), AutoLock::State::watching);
    // Put off by one "minute" (1 s here); the probes come every 20 ms.
    let_probes_pass(10);
    EXPECT_EQ(auto_lock()->countdown(), nullptr);
    expect_open();

    ASSERT_TRUE(wait_until([&] { return auto_lock()->countdown() != nullptr; }));
    auto_lock()->countdown()->lock_button->click();
    ASSERT_TRUE(wait_until([&] { return window_gone(); }, 60000));
    expect_locked();
    EXPECT_TRUE(wait_until([&] { return said_locked(); }));
}

// Recent input, or a change in the folder, keeps the countdown away.
TEST_F(AutoLockBusTest, RecentInputOrARecentChangeKeepsTheCountdownAway) {
    struct Case {
        const char* name;
        uint idle_ms;
        bool touch_a_file;
    };
    for (const Case& each : {Case{"input a moment ago", 200, false}, Case{"a file saved just now", 3600 * 1000, true}}) {
        SCOPED_TRACE(each.name);
        fs::remove(archive());
        prepare_open_folder(idle_after_one_minute());
        freedesktop_saver.idle_ms = each.idle_ms;
        if (each.touch_a_file) {
            // The minute counts from this change, so it must stay for longer than the probes.
            auto options = short_clock();
            options.timing.minute = 60s;
            AutoLock::use_options_for_tests(options);
            write_file(folder() / "Ablage" / "neu.txt", "gerade gespeichert");
            documents = folder_tree(folder());
        }
        start_watched();
        let_probes_pass(15);
        EXPECT_EQ(auto_lock()->countdown(), nullptr);
        expect_open();
        window->deleteLater();
        run_deferred_deletes();
        fs::remove_all(folder());
        AutoLock::use_options_for_tests(short_clock());
    }
}

// The countdown runs out while the settings dialog is open: the dialog does not hold the
// lock, which runs inside its event loop; the program ends as after any lock.
TEST_F(AutoLockBusTest, TheCountdownRunsOutAndLocksPastAnOpenDialog) {
    prepare_open_folder(idle_after_one_minute());
    ui::seams::set_responder(nullptr);
    std::unique_ptr<Application> owned(new_application(true));
    window = owned.get();
    QPointer<QWidget> dialog;
    ModalDriver driver([&](QWidget* modal) {
        if (auto* login = qobject_cast<ui::LoginDialog*>(modal)) {
            login->password_field->setText(QString::fromUtf8(PASSWORD));
            login->login_button->click();
        } else if (qobject_cast<ui::SettingsDialog*>(modal)) {
            dialog = modal;
        }
    });
    bool opened = false;
    QTimer opener;
    opener.setInterval(20);
    QObject::connect(&opener, &QTimer::timeout, [&] {
        if (!window || label_named(window, "status_title")->text() != "Status: Entschlüsselt") return;
        opener.stop();
        opened = true;
        window->open_settings();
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
    EXPECT_TRUE(opened);
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(window.isNull());
    expect_locked();
    EXPECT_TRUE(wait_until([&] { return said_locked(); }));
}

// Before the login nothing of ours is open: a screen lock then is not remembered.
TEST_F(AutoLockBusTest, AScreenLockBeforeTheLoginLocksNothing) {
    prepare_open_folder({{ui::AUTO_LOCK_SCREEN_KEY, true}});
    window = new_application(true);
    bool signalled = false;
    ModalDriver driver([&](QWidget* modal) {
        if (auto* login = qobject_cast<ui::LoginDialog*>(modal)) {
            wait_until([&] { return manager.asked > 0; });
            emit our_session.Lock();
            signalled = true;
            QTimer::singleShot(300, login, [login] {
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                login->login_button->click();
            });
        }
    });
    ASSERT_TRUE(wait_until([&] { return label_named(window, "status_title")->text() == "Status: Entschlüsselt"; }));
    EXPECT_TRUE(signalled);
    let_probes_pass();
    expect_open();
    EXPECT_EQ(auto_lock()->state(), AutoLock::State::watching);
}
#endif

#ifdef _WIN32
// The session's lock reaches the program as WM_WTSSESSION_CHANGE through its event loop's
// native event filter. Wine sends no such message when nothing locks its desktop, so the
// message is given to the filters as the event loop would.
TEST_F(AutoLockTest, TheSessionLockMessageLocksTheFolder) {
    prepare_open_folder({{ui::AUTO_LOCK_SCREEN_KEY, true}});
    start();
    MSG message{};
    message.hwnd = reinterpret_cast<HWND>(window->winId());
    message.message = WM_WTSSESSION_CHANGE;
    message.wParam = WTS_SESSION_UNLOCK;
    qintptr result = 0;
    QAbstractEventDispatcher::instance()->filterNativeEvent("windows_generic_MSG", &message, &result);
    let_probes_pass();
    expect_open();

    message.wParam = WTS_SESSION_LOCK;
    QAbstractEventDispatcher::instance()->filterNativeEvent("windows_generic_MSG", &message, &result);
    ASSERT_TRUE(wait_until([&] { run_deferred_deletes(); return window.isNull(); }, 60000));
    expect_locked();
}
#endif

}  // namespace

}  // namespace kestrova::test
