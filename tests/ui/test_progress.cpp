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
#include <QRegularExpression>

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
#include "system/path_text.hpp"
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

TEST(TimeLeftText, RoundsNoFinerThanCanBeKnown) {
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {0, "noch wenige Sekunden"},
        {9.9, "noch wenige Sekunden"},
        {10, "noch etwa 10 Sekunden"},
        {12.4, "noch etwa 10 Sekunden"},
        {12.5, "noch etwa 15 Sekunden"},
        {29, "noch etwa 30 Sekunden"},  // steps of 5 below 30 s
        {34, "noch etwa 30 Sekunden"},  // then of 10
        {36, "noch etwa 40 Sekunden"},
        {54.9, "noch etwa 50 Sekunden"},
        {55, "noch etwa 1 Minute"},
        {89, "noch etwa 1 Minute"},
        {90, "noch etwa 2 Minuten"},
        {180, "noch etwa 3 Minuten"},
        {59 * 60, "noch etwa 59 Minuten"},
        {60 * 60, "noch etwa 1 Stunde"},
        {90 * 60, "noch etwa 2 Stunden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::time_left_text(c.seconds).toStdString(), c.expected) << c.seconds << " s";
}

// A phase's percentages as the archiver reports them: a line from the end of one
// segment to the next, one report per whole percent reached; a segment that keeps the
// percentage is a stall. One of at most 500 ms is reported once, at its end: a jump.
struct Segment {
    qint64 ms;    // duration
    int percent;  // reached at its end
};
struct Report {
    qint64 ms;
    int percent;
};
std::vector<Report> reports_of(const std::vector<Segment>& segments) {
    std::vector<Report> reports{{0, 0}};
    qint64 start = 0;
    int from = 0;
    for (const Segment& segment : segments) {
        if (segment.ms <= 500) {
            reports.push_back({start + segment.ms, segment.percent});
        } else {
            for (int percent = from + 1; percent <= segment.percent; ++percent)
                reports.push_back({start + segment.ms * (percent - from) / (segment.percent - from), percent});
        }
        start += segment.ms;
        from = segment.percent;
    }
    return reports;
}

// The text at `at_ms`, asked for on every report and every 250 ms, as the window does.
std::string estimate_at(const std::vector<Segment>& segments, qint64 at_ms) {
    const std::vector<Report> reports = reports_of(segments);
    ui::TimeLeftEstimate estimate;
    std::size_t next = 0;
    QString text;
    for (qint64 now = 0; now <= at_ms; now += 250) {
        for (; next < reports.size() && reports[next].ms <= now; ++next) {
            estimate.report(reports[next].ms, reports[next].percent);
            text = estimate.text(reports[next].ms);
        }
        text = estimate.text(now);
    }
    return text.toStdString();
}

TEST(TimeLeftEstimate, FollowsTheRecentRateWaitsUntilSteadyAndGrowsInAStall) {
    const std::vector<Segment> steady{{100000, 100}};                      // 1 % a second
    const std::vector<Segment> slow{{600000, 100}};                        // 1 % in 6 s
    const std::vector<Segment> slows_down{{30000, 60}, {80000, 100}};      // 2 %/s, then 0.5 %/s
    const std::vector<Segment> stalls{{50000, 50}, {60000, 50}};           // stops at 50 %
    const std::vector<Segment> jumps{{20000, 20}, {250, 60}, {40000, 100}};  // 20 -> 60 % at once
    const std::vector<Segment> bursts{{20000, 20}, {200, 28}, {200, 36}, {200, 44}, {200, 52}, {200, 60}, {40000, 100}};
    const struct {
        const char* name;
        const std::vector<Segment>& segments;
        qint64 at_ms;
        const char* expected;
    } cases[] = {
        {"the first seconds", steady, 2000, ""},
        {"steady, 80 s left", steady, 20000, "noch etwa 1 Minute"},
        {"steady, 50 s left", steady, 50000, "noch etwa 50 Sekunden"},
        {"steady, 25 s left", steady, 75000, "noch etwa 25 Sekunden"},
        {"steady, 5 s left", steady, 95000, "noch wenige Sekunden"},
        {"done", steady, 100000, ""},
        {"slow, 5 minutes left", slow, 300000, "noch etwa 5 Minuten"},
        // A straight line from the start would say 20 s.
        {"slowed down, 50 s left", slows_down, 60000, "noch etwa 50 Sekunden"},
        {"stall: at its start", stalls, 50000, "noch etwa 50 Sekunden"},
        {"stall: 10 s on", stalls, 60000, "noch etwa 1 Minute"},
        {"stall: 30 s on", stalls, 80000, "noch etwa 2 Minuten"},
        {"stall: 60 s on", stalls, 110000, "noch etwa 3 Minuten"},
        // Right after a jump nothing is known; then the rate since the jump counts, where
        // one taken across it would say 10 s.
        {"jump: just after", jumps, 22000, ""},
        {"jump: 9 s after, 31 s left", jumps, 30000, "noch etwa 30 Sekunden"},
        {"jump in steps: just after", bursts, 22000, ""},
        {"jump in steps: 9 s after, 31 s left", bursts, 30000, "noch etwa 30 Sekunden"},
    };
    for (const auto& c : cases) EXPECT_EQ(estimate_at(c.segments, c.at_ms), c.expected) << c.name;
}

// Seconds that a time-left text claims ("noch wenige Sekunden": below 10); -1: none.
double claimed_seconds(const QString& text) {
    static const QRegularExpression amount("noch etwa (\\d+) (Sekunden|Minuten?|Stunden?)");
    if (text.startsWith("noch wenige Sekunden")) return 5;
    const auto match = amount.match(text);
    if (!match.hasMatch()) return -1;
    const double value = match.captured(1).toDouble();
    const QString unit = match.captured(2);
    return unit.startsWith("Sekunde") ? value : unit.startsWith("Minute") ? value * 60 : value * 3600;
}

// A whole lock or unlock, step after step on one clock, as the window runs it: what the
// text claims every 250 ms against the time truly left, of the step and of the work.
// Nothing claims "wenige Sekunden" while more than ten are left of the work; an earlier
// step's time is said as the step's; where the rate holds, the claim is near the truth.
TEST(WorkTimeLeft, ClaimsNoLessThanIsLeftOverWholeLocksAndUnlocks) {
    using Steps = std::vector<std::vector<Segment>>;
    const struct {
        const char* name;
        Steps steps;
        bool steady;  // the rate of each step holds: its claims are near the truth
    } cases[] = {
        {"a full lock", {{{100000, 100}}, {{30000, 100}}, {{20000, 100}}}, true},
        {"a lock that slows down", {{{30000, 60}, {80000, 100}}, {{30000, 100}}, {{20000, 100}}}, false},
        // An update copies what it keeps at once: the bar is at 81 % after a moment.
        {"an update that jumps first", {{{300, 81}, {18000, 100}}, {{100000, 100}}, {{30000, 100}}}, true},
        {"an unlock", {{{20000, 100}}, {{60000, 100}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qint64 work_end = 0;
        for (const auto& step : c.steps)
            for (const Segment& segment : step) work_end += segment.ms;
        ui::WorkTimeLeft work;
        qint64 start = 0;
        for (std::size_t index = 0; index < c.steps.size(); ++index) {
            const bool last = index + 1 == c.steps.size();
            qint64 step_end = start;
            for (const Segment& segment : c.steps[index]) step_end += segment.ms;
            work.start_step(start, last);
            int step_claims = 0;  // claims said as this step's
            const std::vector<Report> reports = reports_of(c.steps[index]);
            std::size_t next = 0;
            for (qint64 now = start; now < step_end; now += 250) {
                QStringList texts;
                for (; next < reports.size() && start + reports[next].ms <= now; ++next) {
                    work.report(start + reports[next].ms, reports[next].percent);
                    texts << work.text(start + reports[next].ms);
                }
                texts << work.text(now);
                for (const QString& text : texts) {
                    const double claimed = claimed_seconds(text);
                    if (claimed < 0) {
                        EXPECT_EQ(text, "") << now;
                        continue;
                    }
                    const bool of_step = text.endsWith(" für diesen Schritt");
                    EXPECT_EQ(of_step, !last) << text.toStdString() << " at " << now;
                    if (of_step) ++step_claims;
                    const double truth = static_cast<double>((of_step ? step_end : work_end) - now) / 1000;
                    if (text.startsWith("noch wenige Sekunden")) {
                        EXPECT_LE(static_cast<double>(work_end - now) / 1000, 10.0) << "at " << now;
                    }
                    if (c.steady) {
                        EXPECT_NEAR(claimed, truth, std::max(10.0, truth * 0.4))
                            << text.toStdString() << " at " << now;
                    }
                }
            }
            // Each earlier step is long enough to be estimated.
            if (!last) {
                EXPECT_GT(step_claims, 0) << "step " << index + 1;
            }
            start = step_end;
        }
    }
}

// The steps are counted in the phase line; a phase that is not a step has none; the bar
// shows 100 % when a phase reports it.
TEST(ProgressWindowSteps, NameTheStepOfEachArchivePhase) {
    ui::ProgressWindow window(nullptr, "Daten werden verschlüsselt", "Bitte geöffnete Dokumente schließen.",
                              ui::phase_text(ArchivePhase::creating), 2);
    bool progressed = false;
    QObject::connect(&window, &ProgressWindow::progressed, &window, [&] { progressed = true; });
    const auto settle = [&] {
        ASSERT_TRUE(wait_until([&] { return progressed; }, 5000));
        progressed = false;
    };
    EXPECT_EQ(window.phase->text(), "Schritt 1 von 2: Archiv wird erstellt");
    const ArchiveProgress progress = window.archive_progress();
    progress(ArchivePhase::creating, 100);
    settle();
    EXPECT_EQ(window.phase->text(), "Schritt 1 von 2: Archiv wird erstellt");
    EXPECT_EQ(window.bar->text(), "100 %");
    EXPECT_EQ(window.time_left->text(), "");
    progress(ArchivePhase::testing, 0);
    settle();
    EXPECT_EQ(window.phase->text(), "Schritt 2 von 2: Archiv wird geprüft");
    EXPECT_EQ(window.bar->text(), "0 %");
    window.report(ui::BACKUP_PHASE, -1);
    settle();
    EXPECT_EQ(window.phase->text(), "Backup wird angelegt");
    EXPECT_EQ(window.phases_shown,
              (QStringList{"Archiv wird erstellt", "Archiv wird geprüft", "Backup wird angelegt"}));
}

// A second creating phase (the comparison discarded the update, or the update failed
// and the percentage starts again) is the archive made anew, with steps of its own.
TEST(ProgressWindowSteps, AnArchiveMadeAnewAddsItsSteps) {
    using Phase = ArchivePhase;
    const struct {
        const char* name;
        std::vector<std::pair<Phase, int>> reports;
        QStringList lines;  // the phase line after each report
    } cases[] = {
        {"discarded after the comparison",
         {{Phase::creating, 100}, {Phase::testing, 100}, {Phase::comparing, 100}, {Phase::creating, 16},
          {Phase::testing, 50}, {Phase::comparing, 10}},
         {"Schritt 1 von 3: Archiv wird erstellt", "Schritt 2 von 3: Archiv wird geprüft",
          "Schritt 3 von 3: Archiv wird mit dem Arbeitsordner verglichen", "Schritt 4 von 6: Archiv wird neu erstellt",
          "Schritt 5 von 6: Archiv wird geprüft", "Schritt 6 von 6: Archiv wird mit dem Arbeitsordner verglichen"}},
        {"an update that failed",
         {{Phase::creating, 40}, {Phase::creating, 2}, {Phase::creating, 30}, {Phase::testing, 0},
          {Phase::comparing, 0}},
         {"Schritt 1 von 3: Archiv wird erstellt", "Schritt 2 von 4: Archiv wird neu erstellt",
          "Schritt 2 von 4: Archiv wird neu erstellt", "Schritt 3 von 4: Archiv wird geprüft",
          "Schritt 4 von 4: Archiv wird mit dem Arbeitsordner verglichen"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui::ProgressWindow window(nullptr, "Daten werden verschlüsselt", "Bitte geöffnete Dokumente schließen.",
                                  ui::phase_text(ArchivePhase::creating), 3);
        bool progressed = false;
        QObject::connect(&window, &ProgressWindow::progressed, &window, [&] { progressed = true; });
        const ArchiveProgress progress = window.archive_progress();
        QStringList lines;
        for (const auto& [phase, percent] : c.reports) {
            progress(phase, percent);
            ASSERT_TRUE(wait_until([&] { return progressed; }, 5000));
            progressed = false;
            lines << window.phase->text();
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// What a test saw of the progress windows of one window, report by report.
struct Seen {
    QStringList phases;
    QStringList phase_lines;  // the phase line's texts, each change once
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
                seen_.phase_lines << progress->phase->text();
                connect(progress, &ProgressWindow::progressed, this, [this, progress] {
                    seen_.phases = progress->phases_shown;
                    if (seen_.phase_lines.constLast() != progress->phase->text())
                        seen_.phase_lines << progress->phase->text();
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
    // The folder is read beside the test: two steps.
    EXPECT_EQ(seen.phases, (QStringList{"Archiv wird erstellt", "Archiv wird geprüft", "Backup wird angelegt"}));
    EXPECT_EQ(seen.phase_lines, (QStringList{"Schritt 1 von 2: Archiv wird erstellt",
                                             "Schritt 2 von 2: Archiv wird geprüft", "Backup wird angelegt"}));
    EXPECT_TRUE(seen.determinate);
    EXPECT_GT(seen.highest_percent, 0);
    ASSERT_FALSE(fs::exists(folder()));

    // Start: the archive is extracted behind the progress window, which is its test.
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
    EXPECT_EQ(seen.phases, QStringList{"Archiv wird entschlüsselt"});
    EXPECT_EQ(seen.phase_lines, QStringList{"Archiv wird entschlüsselt"});
    // Percentages came; in small solid blocks so small an archive may be unpacked before
    // the archiver's first update past 0 %.
    EXPECT_TRUE(seen.determinate);
    EXPECT_GE(seen.highest_percent, 0);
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
         {"Archiv wird entschlüsselt"}, -1},
        {"extraction at 100 % that then fails", false,
         "x out  37%\\x08\\x08\\x08\\x08100%\\x08\\x08\\x08\\x08    \\x08\\x08\\x08\\x08\\n\n"
         "x err ERROR: Data Error in encrypted file. Wrong password? : Brief.txt\\n\nx exit 2\n",
         false, "Wrong password?", {"Archiv wird entschlüsselt"}, 100},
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
    // The last window seen is the lock's (this archiver reports no percentages; the folder
    // read beside the test does).
    EXPECT_EQ(seen.phases, (QStringList{"Archiv wird erstellt", "Archiv wird geprüft", "Backup wird angelegt"}));
    EXPECT_EQ(seen.windows, 2);
    EXPECT_EQ(seen.headings, (QStringList{"Daten werden entschlüsselt", "Daten werden verschlüsselt"}));
}

}  // namespace
}  // namespace kestrova::test
