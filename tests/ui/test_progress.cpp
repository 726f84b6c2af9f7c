// What the progress window shows while the lock and the start work: the phases in
// order, a bar that turns determinate with the archiver's percentages, the time left;
// and the start's extraction running behind it while the window keeps answering. The
// real archiver shows the ordinary course, the fake one the odd output.

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/config.hpp"
#include "storage/fake_archiver.hpp"
#include "storage/password_protection.hpp"
#include "storage/path_text.hpp"
#include "ui/application.hpp"
#include "ui/login_dialog.hpp"
#include "ui/progress_window.hpp"
#include "ui/ui_test_support.hpp"

namespace fs = std::filesystem;

namespace kestrova::test {
namespace {

using ui::Application;
using ui::ProgressWindow;
using ui::seams::Kind;

const char* const PASSWORD = "Fortschritt-2024";

TEST(TimeLeftText, EstimatesOnlyOnceItMeansSomething) {
    struct Case {
        qint64 elapsed_ms;
        int percent;
        const char* expected;
    };
    const std::vector<Case> cases{
        {2999, 50, ""},                               // the first seconds: no guess
        {10000, 2, ""},                               // below a few percent
        {10000, 100, ""},                             // done
        {10000, 0, ""},
        {3000, 50, "noch wenige Sekunden"},           // 3 s left
        {40000, 50, "noch wenige Sekunden"},          // 40 s
        {45000, 50, "noch etwa 1 Minute"},            // 45 s
        {89000, 50, "noch etwa 1 Minute"},
        {90000, 50, "noch etwa 2 Minuten"},           // 90 s rounds up
        {60000, 25, "noch etwa 3 Minuten"},           // 180 s
        {3000, 3, "noch etwa 2 Minuten"},             // 97 s
        {59 * 60000, 50, "noch etwa 59 Minuten"},
        {60 * 60000, 50, "noch etwa 1 Stunde"},
        {89 * 60000, 50, "noch etwa 1 Stunde"},
        {90 * 60000, 50, "noch etwa 2 Stunden"},
        {10 * 60000, 4, "noch etwa 4 Stunden"},       // 240 min
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::time_left_text(c.elapsed_ms, c.percent).toStdString(), c.expected)
            << c.elapsed_ms << " ms, " << c.percent << " %";
    }
}

// What a test saw of the progress windows of one window, report by report.
struct Seen {
    QStringList phases;
    int windows = 0;
    int highest_percent = -1;
    bool determinate = false;
    QStringList headings;
};

// Connects to every progress window that the watched window opens (when it is shown,
// so fully built) and records what it showed after each report, up to its last.
class ProgressWatch : public QObject {
public:
    ProgressWatch(QWidget* window, Seen& seen) : seen_(seen) { window->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ChildPolished) {
            auto* child = static_cast<QChildEvent*>(event)->child();
            if (auto* progress = qobject_cast<ProgressWindow*>(child); progress && !known_.contains(progress)) {
                // A later window may be built where a deleted one was.
                known_ << progress;
                connect(progress, &QObject::destroyed, this, [this, progress] { known_.removeAll(progress); });
                ++seen_.windows;
                seen_.headings << progress->heading->text();
                seen_.phases = progress->phases_shown;
                connect(progress, &ProgressWindow::progressed, this, [this, progress] {
                    seen_.phases = progress->phases_shown;
                    if (progress->bar->maximum() > 0) {
                        seen_.determinate = true;
                        seen_.highest_percent = std::max(seen_.highest_percent, progress->bar->value());
                        EXPECT_TRUE(progress->bar->text().endsWith("%")) << progress->bar->text().toStdString();
                    }
                });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    Seen& seen_;
    QList<QObject*> known_;
};

class ProgressTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        Config config = default_config();
        config["archive_path"] = path_to_utf8(archive());
        config["working_folder"] = path_to_utf8(folder());
        config["password_dpapi"] = dpapi_encrypt(PASSWORD);
        config["auto_open_explorer"] = true;
        save_config(config);
    }

    // The program's start up to the login; what follows runs in the event loop.
    void start() {
        window = new_application(true);
        watch = std::make_unique<ProgressWatch>(window, seen);
        driver = std::make_unique<ModalDriver>([](QWidget* modal) {
            if (auto* login = qobject_cast<ui::LoginDialog*>(modal)) {
                login->password_field->setText(QString::fromUtf8(PASSWORD));
                login->login_button->click();
            }
        });
    }

    // Until the start or the lock has ended: the window gone, or a final status shown.
    bool wait_for_end(int timeout_ms = 120000) {
        return wait_until(
            [&] {
                run_deferred_deletes();
                if (!window) return true;
                const QString title = label_named(window, "status_title")->text();
                return !window->is_busy() && title != "Status: wird geprüft" &&
                       title != "Status: Verschlüsselt";
            },
            timeout_ms);
    }

    QString status() const { return label_named(window, "status_title")->text(); }

    Seen seen;
    std::unique_ptr<ProgressWatch> watch;
    std::unique_ptr<ModalDriver> driver;
};

// Incompressible, so the archiver takes long enough to report several steps.
void write_random_files(const fs::path& folder, int count, std::size_t bytes) {
    std::mt19937 random(7);
    std::string data(bytes, '\0');
    for (int i = 0; i < count; ++i) {
        for (char& c : data) c = static_cast<char>(random());
        write_file(folder / ("Datei " + std::to_string(i) + ".bin"), data);
    }
}

TEST_F(ProgressTest, TheRealArchiverShowsItsPhasesAndPercentagesWhenLockingAndOpening) {
    fs::remove_all(resources() / "tools");
    write_random_files(folder(), 4, 6 << 20);
    const auto tree = folder_tree(folder());

    // Lock: an open folder, as after a start that found it.
    window = new_application();
    watch = std::make_unique<ProgressWatch>(window, seen);
    window->show();
    window->close_application();
    ASSERT_TRUE(wait_for_end());
    EXPECT_TRUE(window.isNull()) << "the lock did not go through";
    EXPECT_EQ(seen.windows, 1);
    EXPECT_EQ(seen.headings, QStringList{"Daten werden verschlüsselt"});
    EXPECT_EQ(seen.phases,
              (QStringList{"Archiv wird erstellt", "Archiv wird geprüft", "Backup wird angelegt"}));
    EXPECT_TRUE(seen.determinate);
    EXPECT_GT(seen.highest_percent, 0);
    ASSERT_FALSE(fs::exists(folder()));

    // Start: the archive is tested and extracted behind the progress window.
    seen = Seen{};
    start();
    ASSERT_TRUE(wait_for_end());
    ASSERT_FALSE(window.isNull());
    EXPECT_EQ(status(), "Status: Entschlüsselt");
    EXPECT_EQ(label_named(window, "status_text")->text(), "Der Arbeitsordner ist geöffnet und verwendbar.");
    EXPECT_EQ(opened_folders_, std::vector<fs::path>{folder()});
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(folder_tree(folder()), tree);
    EXPECT_EQ(seen.windows, 1);
    EXPECT_EQ(seen.headings, QStringList{"Daten werden entschlüsselt"});
    EXPECT_EQ(seen.phases, (QStringList{"Archiv wird geprüft", "Archiv wird entschlüsselt"}));
    EXPECT_TRUE(seen.determinate);
    EXPECT_GT(seen.highest_percent, 0);
    EXPECT_FALSE(lock_running(window));
}

// Output the real archiver does not give: none at all, or 100 % and then a failure.
TEST_F(ProgressTest, OddArchiverOutputLeavesTheBarHonestAndTheFailureHandlingIntact) {
    FakeArchiver fake(resources());
    struct Case {
        const char* name;
        bool lock;  // else the start's extraction
        const char* script;
        bool succeeds;
        const char* quoted;  // the archiver's words in the error box
        QStringList phases;
        int highest_percent;  // -1: the bar never left its indeterminate mode
    };
    const std::vector<Case> cases{
        {"extraction without any percentage", false, "x sleep 200\nx fill Brief.txt\n", true, "",
         {"Archiv wird geprüft"}, -1},
        {"extraction at 100 % that then fails", false,
         "x out  37%\\x08\\x08\\x08\\x08100%\\x08\\x08\\x08\\x08    \\x08\\x08\\x08\\x08\\n\n"
         "x err ERROR: Data Error in encrypted file. Wrong password? : Brief.txt\\n\nx exit 2\n",
         false, "Wrong password?", {"Archiv wird geprüft", "Archiv wird entschlüsselt"}, 100},
        {"lock at 100 % that then fails", true,
         "a out   5%\\x08\\x08\\x08\\x08100%\\x08\\x08\\x08\\x08    \\x08\\x08\\x08\\x08\\n\na err WARNING: Brief.txt: Zugriff verweigert\\n\na exit 1\n",
         false, "Zugriff verweigert", {"Archiv wird erstellt"}, 100},
        {"lock without any percentage that fails", true, "a err Kein Platz\\n\na exit 2\n", false, "Kein Platz",
         {"Archiv wird erstellt"}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.script(c.script);
        fs::remove_all(folder());
        fs::remove(archive());
        asked.clear();
        opened_folders_.clear();
        seen = Seen{};
        if (c.lock) {
            write_file(folder() / "Brief.txt", "Hallo");
            window = new_application();
            watch = std::make_unique<ProgressWatch>(window, seen);
            window->show();
            window->close_application();
        } else {
            write_file(archive(), "vom Fake geprüft");
            start();
        }
        ASSERT_TRUE(wait_for_end());
        ASSERT_FALSE(window.isNull());
        EXPECT_EQ(seen.windows, 1);
        EXPECT_EQ(seen.phases, c.phases);
        EXPECT_EQ(seen.highest_percent, c.highest_percent);
        EXPECT_EQ(seen.determinate, c.highest_percent >= 0);
        EXPECT_FALSE(lock_running(window));
        if (c.succeeds) {
            EXPECT_EQ(status(), "Status: Entschlüsselt");
            EXPECT_EQ(read_file(folder() / "Brief.txt"), "partial");
            EXPECT_TRUE(asked.empty());
        } else {
            EXPECT_EQ(status(), "Status: Fehler");
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0].kind, Kind::Error);
            // The archiver's own words reach the box, the percentages do not.
            const std::string text = asked[0].text.toStdString();
            EXPECT_NE(text.find(c.quoted), std::string::npos) << text;
            EXPECT_EQ(text.find("100%"), std::string::npos) << text;
            if (c.lock) {
                EXPECT_EQ(read_file(folder() / "Brief.txt"), "Hallo");
            } else {
                EXPECT_FALSE(fs::exists(folder()));
            }
        }
        driver.reset();
        watch.reset();
        delete window.data();
    }
}

// A session that ends while the start extracts: the close is not lost but waits for the
// folder to be open and then locks it, so no documents stay in plain text.
TEST_F(ProgressTest, ACloseDuringTheExtractionLocksTheFolderOnceItIsOpen) {
    FakeArchiver fake(resources());
    fake.script("x sleep 1500\nx fill Brief.txt\na archive 300\n");
    write_file(archive(), "vom Fake geprüft");
    start();
    ASSERT_TRUE(wait_until([&] { return window && lock_running(window); }));
    // The window keeps answering while the archiver works.
    EXPECT_EQ(label_named(window, "status_text")->text(), "Das Archiv wird entschlüsselt …");

    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->is_busy());

    ASSERT_TRUE(wait_until([&] { run_deferred_deletes(); return window.isNull(); }, 60000));
    EXPECT_TRUE(asked.empty());
    // Nothing was opened for a session that is ending; the folder went into the store.
    EXPECT_TRUE(opened_folders_.empty());
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(fs::file_size(archive()), 300u);
    EXPECT_NE(log_text().find("Backup erstellt: "), std::string::npos) << log_text();
    // The last window seen is the lock's (this archiver reports no percentages).
    EXPECT_EQ(seen.phases, (QStringList{"Archiv wird erstellt", "Backup wird angelegt"}));
    EXPECT_EQ(seen.windows, 2);
    EXPECT_EQ(seen.headings, (QStringList{"Daten werden entschlüsselt", "Daten werden verschlüsselt"}));
}

}  // namespace
}  // namespace kestrova::test
