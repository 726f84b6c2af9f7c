#pragma once

#include <QFileSystemWatcher>
#include <QObject>

namespace kestrova::ui {

// Lives in the running copy for the whole run: a second copy's request (appended to
// come_forward_file()) brings this copy's foremost window to the front and activates it.
// A file and not a local socket: the Windows build has no network module, and the data
// folder already tells the copies of one user apart.
class ComeForward : public QObject {
    Q_OBJECT

public:
    explicit ComeForward(QObject* parent = nullptr);

signals:
    // After a request was handled.
    void came_forward();

private:
    void check();

    QFileSystemWatcher watcher_;
};

// Raises and activates the window the user would want: the open dialog or box, or else
// the visible main window. Nothing when neither is shown (the start is still on its way).
void bring_program_forward();

// In the second copy, before it shows "Kestrova läuft bereits.": lets the running copy
// take the foreground (Windows gives it to the program the user just started) and asks
// it to come forward. Best effort: a failure only means the window stays where it is.
void let_running_copy_come_forward() noexcept;

}  // namespace kestrova::ui
