#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QTimer>

#include <mutex>
#include <utility>
#include <vector>

#include "storage/archive.hpp"

class QLabel;
class QProgressBar;

namespace kestrova::ui {

// What the window says about a phase of the archive work.
QString phase_text(ArchivePhase phase);
inline const QString BACKUP_PHASE = QStringLiteral("Backup wird angelegt");
// The creating phase when it comes a second time in one work.
inline const QString REBUILD_PHASE = QStringLiteral("Archiv wird neu erstellt");

// A time left in words, rounded no finer than it can be known: "noch wenige Sekunden"
// below 10 s, then seconds in steps of 5 and 10, from a minute on minutes, then hours.
QString time_left_text(double seconds);

// The time a phase has left, from its percentages as they arrive. The rate is taken over
// the recent part of the phase (the last 20 s, or the last quarter of its time if that
// is longer), so a phase that slows down is not judged by its fast start. Between
// reports the estimate counts down; once the next percentage is overdue (a stall), the
// rate is taken up to now, so the estimate grows. Nothing is shown until the estimate
// has held steady for a few seconds; a jump in the percentage (far faster than the rate
// so far, or any before a rate is known), or an estimate that suddenly moves by much,
// starts that wait again, measuring only from there on.
class TimeLeftEstimate {
public:
    // `percent` reached at `elapsed_ms` since the phase began.
    void report(qint64 elapsed_ms, int percent);
    // The text to show at `elapsed_ms` (not before the last report); empty while there is
    // no steady estimate, and once the phase is complete. Called on every report and
    // every second in between: the calls are what the steadiness is judged on.
    QString text(qint64 elapsed_ms);

private:
    // Seconds left at `elapsed_ms`; negative: no estimate.
    double seconds_left(qint64 elapsed_ms) const;
    void restart_wait();

    struct Sample {
        qint64 ms;
        int percent;
    };
    std::vector<Sample> samples_;
    // The projected end (ms since the phase began) at each call of text() of the last
    // few seconds, while waiting for a steady estimate.
    std::vector<std::pair<qint64, double>> projected_ends_;
    qint64 wait_start_ms_ = 0;
    bool steady_ = false;
    double last_end_ = -1;
    double jump_baseline_ = 0;  // during a jump: the rate (percent a second) before it
};

// The time left of the whole work, step by step. Only the last step's time is the work's:
// what the steps after the current one will take is not known before they run, so an
// earlier step's time is said as that step's ("… für diesen Schritt"), and "noch wenige
// Sekunden" only in the last step. Times are ms on any one clock, never going back.
class WorkTimeLeft {
public:
    // A new step begins at `now_ms`; `last`: no step follows it.
    void start_step(qint64 now_ms, bool last);
    void report(qint64 now_ms, int percent);
    // As TimeLeftEstimate::text, for the step that runs.
    QString text(qint64 now_ms);

private:
    TimeLeftEstimate step_;
    qint64 step_start_ms_ = 0;
    bool last_ = true;
};

// Shown over the main window while a worker locks or opens the folder. It is
// application-modal, so nothing else takes input, and it refuses to be closed: only the
// work's outcome ends it. A dialog, so that it opens centred over the main window.
// The archive phases are the work's steps, counted as they come ("Schritt 2 von 3");
// `steps` is how many the caller's work has. An archive that is created a second time
// (the comparison discarded an update, or the update failed) is made anew with steps of
// its own, which are added to the count.
class ProgressWindow : public QDialog {
    Q_OBJECT

public:
    ProgressWindow(QWidget* parent, const QString& heading_text, const QString& hint_text,
                   const QString& first_phase, int steps);

    // Called from the worker thread, as often as the archiver reports: the newest state
    // reaches the window through one queued call at a time, so a fast archiver cannot
    // flood the event loop; no phase is skipped. `percent` below 0: none yet.
    // The window must outlive the calls: the worker reports only before its outcome,
    // and only the outcome's handling destroys the window. A phase reported here is not
    // one of the steps.
    void report(const QString& phase, int percent);
    // The same as a callback for the archive engine: each of its phases is a step.
    ArchiveProgress archive_progress();

    QLabel* heading = nullptr;
    QLabel* phase = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* time_left = nullptr;
    QLabel* hint = nullptr;
    // Every phase shown so far, in order (without the step).
    QStringList phases_shown;

public slots:
    void reject() override;  // Escape

signals:
    // After the newest report has been shown.
    void progressed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct NewPhase {
        QString text;
        bool step;
    };
    void report_phase(const QString& phase, int percent, bool step);
    void deliver();
    void show_phase(const NewPhase& new_phase);
    void show_percent(int percent);
    void show_time_left();

    const int steps_;
    int total_steps_;              // grows when the archive is made anew
    int step_ = 1;
    int creations_ = 0;            // creating phases shown so far
    QElapsedTimer clock_;
    WorkTimeLeft estimate_;
    QTimer tick_;                  // the time left moves on between reports
    std::mutex mutex_;
    QString reported_phase_;       // worker side: the phase of the last report
    int reported_percent_ = -1;    // and its percentage
    QList<NewPhase> new_phases_;   // phases not yet shown
    int pending_percent_ = -1;
    bool posted_ = false;          // a delivery is queued
};

}  // namespace kestrova::ui
