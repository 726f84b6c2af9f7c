#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QStringList>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "storage/archive_identity.hpp"
#include "storage/config.hpp"

class QCloseEvent;

namespace kestrova {
class Error;
class SecretText;
}

namespace kestrova::ui {

struct SettingsResult;
class ProgressWindow;
class SessionEnd;
struct LockJob;

// The main window's path lines. A path too long for the window is shortened in the
// middle when painted, so that its end (the file's or folder's own name) stays in view;
// text() and the tooltip keep the whole lines.
class PathLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

    // The lines as painted at the label's present width.
    QStringList shown_lines() const;
    // No width of its own: it takes the column's, however long the paths are.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The main window and owner of everything that lasts one run: the configuration
// record, the busy flag and the status display.
class Application : public QMainWindow {
    Q_OBJECT

public:
    Application();
    ~Application() override;

    // --- main window ---
    void build_left_panel();
    void build_right_panel();
    QPushButton* action_button(QWidget* parent, const QString& title, const QString& subtitle,
                               std::function<void()> command);
    void update_paths();
    void set_status(const QString& state, const QString& details);
    void open_working_folder();

    // --- start sequence ---
    void startup();
    bool migrate_old_configuration();
    std::string password() const;

    // --- lock sequence ---
    void close_application();
    void encryption_failed(ProgressWindow* progress_window, const Error& error);

    // The start's extraction, on the worker thread behind a progress window; its end is
    // handled on the UI thread by extraction_ended (`failure` empty: it went through).
    void extract_in_background(const std::filesystem::path& archive,
                               const std::filesystem::path& folder, bool auto_open);
    void extraction_ended(ProgressWindow* progress_window, const std::filesystem::path& folder,
                          bool auto_open, const std::optional<Error>& failure);

    // --- settings and backups ---
    void open_settings();
    void apply_settings(const SettingsResult& result);
    void open_backups();

    // Ends the run: hides the window for good and tells its owner (`finished`), which
    // leaves the event loop and deletes the window once exec() has returned. Never deletes
    // anything itself: it is often called inside a dialog's or a box's own event loop,
    // whose stack object the window's deletion would take with it. Later calls do nothing.
    void finish(int exit_code = 0);
    bool has_finished() const { return finished_run; }

    // The folder that holds the user's files: the configured working folder, or where it
    // points when it is a link. Throws when the setting is not text.
    std::filesystem::path working_folder() const;

    // Whether a lock (or other long work) runs now; the window refuses to close meanwhile.
    bool is_busy() const { return busy || held_closes > 0 || close_pending; }

    // While one exists, long work outside the lock (a backup's extraction behind a dialog)
    // runs: a close request meanwhile is remembered, and the folder locked once the last
    // one has gone. Null: nothing is held.
    class HeldClose {
    public:
        explicit HeldClose(Application* window);
        ~HeldClose();
        HeldClose(const HeldClose&) = delete;
        HeldClose& operator=(const HeldClose&) = delete;

    private:
        QPointer<Application> window_;
    };
    // Whether a password is stored: only then has a login opened the folder.
    bool has_stored_password() const;

    // Set by the session-end watcher while the session ends (and cleared when a shutdown
    // is called off): nobody is there to read a box then, so what the lock would show
    // is only logged.
    void set_session_ending(bool ending) { session_ending = ending; }

    // The run's settings, for the automatic lock's own keys.
    const Config& configuration() const { return config; }
    // Whether the start failed to extract the archive: the folder was not opened then.
    bool extraction_has_failed() const { return extraction_failed; }

signals:
    void finished(int exit_code);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Watches the start's progress window for the close request it refuses.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Runs on the lock's background thread with its own copy of what it needs;
    // `progress_window` is only handed back to the UI thread, never touched here.
    void worker(const LockJob& job, ProgressWindow* progress_window);
    // Worker side: renames a file at the archive's path that is not the archive this
    // session opened, so that the new archive never takes its place; then tells the UI
    // thread. Afterwards: the new archive is this session's own.
    // Renames an archive at the job's path that is not `expected` beside itself and says so;
    // true when it did. Runs on the lock's thread.
    bool set_aside_foreign_archive(const LockJob& job, const ArchiveIdentity& expected);
    void remember_made_archive(const std::filesystem::path& archive);
    // UI side, at the lock's end: the lock went through and the program ends.
    void lock_went_through(ProgressWindow* progress_window);
    // The box (or, while the session ends, only the log line) about an archive that the
    // lock set aside.
    void tell_about_set_aside(bool locked);

    // --- start sequence: its steps, in their order ---
    // What a step that can end the start leaves: the start goes on, or it is over (the
    // step has said why and ended the run, or left the window for the user).
    enum class StartStep { go_on, ended };
    // The password the start goes on with. `proven`: typed in place of an unreadable one
    // and already proven at the archive, so no login follows. `first_run`: none is usable,
    // the settings in first-run mode set one.
    struct StartPassword {
        std::string text;
        bool proven = false;
        bool first_run = false;
    };
    // The stored password, or, where the store cannot open it, the way round: the user
    // types the archive's password, proven at the archive and stored anew, or sets a new
    // one where no archive holds the old one or the archive is not encrypted.
    StartStep read_stored_password(StartPassword& known);
    StartStep replace_unreadable_password(const std::exception& error, StartPassword& known);
    StartStep retype_archive_password(const std::filesystem::path& archive,
                                      const std::exception& error, StartPassword& known);
    StartStep store_typed_password(std::string typed, StartPassword& known);
    // The settings dialog in first-run mode, then the password it stored.
    StartStep run_first_settings(StartPassword& known);
    StartStep log_in(StartPassword& known);
    // The old ZIP configuration switched over, and the archive path saved in its normal
    // form.
    StartStep settle_archive_path();
    // A move into the backups that a killed lock left half done, finished.
    StartStep complete_interrupted_move();
    // The folder found again, the archive extracted into it, or a new folder made.
    void open_safe();

    // Keeps the password that the login proved for the lock, with the stored value it
    // belongs to; after the settings, takes the new one if they changed it.
    void keep_session_password(const std::string& password);
    void refresh_session_password();

    // Records the archive at `archive` as the one this session opened; `opened` false:
    // the session opened none there, whatever lies there now. Kept in the data folder as
    // well, for the start after a run killed with its folder open.
    void remember_archive(const std::filesystem::path& archive, bool opened);
    // For a working folder that a run left unlocked: the archive that run recorded as
    // opened (none when the record names another path or cannot be read), else, with no
    // record at all, the one there now. `keep_record`: written back for this session.
    void recall_archive(const std::filesystem::path& archive, bool keep_record);

    // The run's state. Tests see it only through the window (widgets by object name)
    // and the files it writes.
    Config config;
    bool busy = false;
    bool finished_run = false;
    // Set by the start sequence when extracting the archive failed: the lock must then not
    // put a new archive in place of one this run never opened.
    bool extraction_failed = false;
    // The archive this session opened (identity.present false: it opened none at that
    // path). A file at the lock's archive path that is not this one, or any file when
    // the path was changed since, is kept aside instead of being replaced. Nothing when
    // it could not be read: the lock then keeps any archive there aside.
    struct OpenedArchive {
        std::filesystem::path path;
        ArchiveIdentity identity;
    };
    std::optional<OpenedArchive> opened_archive;
    // What the lock kept aside, for the message at its end: the new name, and a sentence
    // that says why.
    struct SetAside {
        std::filesystem::path kept;
        QString reason;
    };
    std::optional<SetAside> set_aside;
    bool session_ending = false;
    // The password the login proved, so that neither the extraction nor the lock reads
    // the keyring again (a locked keyring would show an unlock prompt, which nobody
    // answers while the session ends), and the stored value it was read from. None: the
    // lock reads the keyring.
    std::shared_ptr<const SecretText> session_password;
    std::string session_password_stored;
    QLabel* status_title = nullptr;
    QLabel* status_text = nullptr;
    PathLabel* path_label = nullptr;
    QPixmap logo_image;
    // Locks the folder when the user logs off or shuts down while it is open (a child).
    SessionEnd* session_end = nullptr;

    // Set when a close request (the session ending, or the user closing the progress
    // window) came while the start extracted the archive: the folder is locked as soon
    // as it is open.
    bool close_after_extraction = false;
    bool extracting = false;
    // How many HeldClose live now, and whether the close they held is yet to start.
    int held_closes = 0;
    bool close_pending = false;

    // The worker of the lock or of the start's extraction (never both: `busy` guards it);
    // declared last so it is joined before anything it reports to goes.
    std::jthread worker_thread;
};

}  // namespace kestrova::ui
