// The program's main window as a child process, for the test that kills it while a
// shutdown's lock runs: it starts on the offscreen platform with the data folder given,
// logs in with the password given ("-": leaves the login dialog open), and asks logind on
// the session bus (where the test's stand-in answers) instead of the system bus. It
// prints "login" when the login dialog is shown and "open" once the folder is open; a
// lock that went through ends it with 0. A message box is printed, never shown.
//
//   shutdown_child DATA_FOLDER PASSWORD
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "storage/app_folders.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"
#include "ui/login_dialog.hpp"
#include "ui/message_boxes.hpp"
#include "ui/program.hpp"
#include "ui/session_end.hpp"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication toolkit(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: shutdown_child DATA_FOLDER PASSWORD\n");
        return 2;
    }
    QApplication::setQuitOnLastWindowClosed(false);
    kestrova::seams::set_appdata(kestrova::path_from_utf8(argv[1]));
    kestrova::seams::set_folder_opener([](const std::filesystem::path&) {});
    kestrova::ui::seams::set_responder([](const kestrova::ui::seams::Request& request) {
        std::fprintf(stderr, "box: %s\n", request.text.toUtf8().constData());
        return kestrova::ui::seams::Reply{};
    });
    kestrova::ui::SessionEnd::use_bus_for_tests(kestrova::ui::SessionEnd::Bus::Session);
    const QString password = QString::fromUtf8(argv[2]);

    auto owned = std::make_unique<kestrova::ui::Application>();
    QPointer<kestrova::ui::Application> window = owned.get();
    bool said_login = false;
    bool said_open = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* login = qobject_cast<kestrova::ui::LoginDialog*>(QApplication::activeModalWidget())) {
            if (!said_login) {
                said_login = true;
                std::printf("login\n");
                std::fflush(stdout);
            }
            if (password == QStringLiteral("-")) return;
            login->password_field->setText(password);
            login->login_button->click();
            return;
        }
        const auto* title = window ? window->findChild<QLabel*>(QStringLiteral("status_title")) : nullptr;
        if (!said_open && title && title->text() == QStringLiteral("Status: Entschlüsselt")) {
            said_open = true;
            std::printf("open\n");
            std::fflush(stdout);
        }
    });
    poll.start();
    // As the program does: the window's owner runs the event loop until it has finished.
    return kestrova::ui::run_main_window(std::move(owned));
}
