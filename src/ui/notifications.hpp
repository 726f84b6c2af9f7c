#pragma once

// Desktop notifications, for what the program has to say while nobody looks at its
// window: Linux over org.freedesktop.Notifications, Windows as the tray icon's message.

#include <QString>
#include <memory>

class QWidget;

namespace kestrova::ui {

class Notifications {
public:
    explicit Notifications(QWidget* window);
    ~Notifications();

    // Shows `text` under APP_NAME, in place of the last one this showed. Returns at once.
    void show(const QString& text);
    // The same, and waits (briefly) until the desktop has it: the program may end next.
    void show_before_exit(const QString& text);

    class Platform;

private:
    std::unique_ptr<Platform> platform_;
};

}  // namespace kestrova::ui
