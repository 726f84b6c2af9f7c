#include "ui/progress_window.hpp"

#include <QCloseEvent>
#include <QFont>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "storage/app_folders.hpp"

namespace kestrova::ui {

QString phase_text(ArchivePhase phase) {
    switch (phase) {
    case ArchivePhase::creating:
        return QStringLiteral("Archiv wird erstellt");
    case ArchivePhase::testing:
        return QStringLiteral("Archiv wird geprüft");
    case ArchivePhase::extracting:
        return QStringLiteral("Archiv wird entschlüsselt");
    case ArchivePhase::comparing:
        return QStringLiteral("Archiv wird mit dem Arbeitsordner verglichen");
    }
    return {};
}

QString time_left_text(double seconds) {
    if (seconds < 10) return QStringLiteral("noch wenige Sekunden");
    if (seconds < 55) {
        const int step = seconds < 30 ? 5 : 10;
        const auto rounded = static_cast<long long>(std::lround(seconds / step)) * step;
        return QStringLiteral("noch etwa %1 Sekunden").arg(rounded);
    }
    if (seconds < 90) return QStringLiteral("noch etwa 1 Minute");
    const auto minutes = static_cast<long long>(std::lround(seconds / 60));
    if (minutes < 60) return QStringLiteral("noch etwa %1 Minuten").arg(minutes);
    const auto hours = static_cast<long long>(std::lround(seconds / 3600));
    if (hours == 1) return QStringLiteral("noch etwa 1 Stunde");
    return QStringLiteral("noch etwa %1 Stunden").arg(hours);
}

namespace {

// How long the recent part is over which the rate is taken: the last 20 s, or the last
// quarter of the phase's time so far if that is longer.
qint64 rate_window_ms(qint64 elapsed_ms) { return std::max<qint64>(20000, elapsed_ms / 4); }

// An estimate is steady once its projected ends over this long agree.
constexpr qint64 STEADY_MS = 3000;

}  // namespace

void TimeLeftEstimate::report(qint64 elapsed_ms, int percent) {
    if (!samples_.empty()) {
        const Sample last = samples_.back();
        if (percent == last.percent) return;
        bool restart = percent < last.percent;
        // A jump far faster than the rate so far says nothing about the rate to come:
        // measure afresh from it (and from each further step of it, judged by the rate
        // before it began).
        const double baseline = std::exchange(jump_baseline_, 0.0);
        if (!restart && percent - last.percent >= 5) {
            const double before = seconds_left(last.ms);
            const double rate_before = baseline > 0 ? baseline : before > 0 ? (100.0 - last.percent) / before : 0;
            const double jump_rate =
                (percent - last.percent) * 1000.0 / static_cast<double>(std::max<qint64>(1, elapsed_ms - last.ms));
            if (rate_before <= 0) {
                // No rate yet: a first jump (an update copies what it keeps at once) is
                // no speed at all.
                restart = true;
            } else if (jump_rate > 4 * rate_before) {
                restart = true;
                jump_baseline_ = rate_before;
            }
        }
        if (restart) {
            samples_.clear();
            restart_wait();
        }
    }
    samples_.push_back({elapsed_ms, percent});
}

double TimeLeftEstimate::seconds_left(qint64 elapsed_ms) const {
    if (samples_.size() < 2) return -1;
    const Sample last = samples_.back();
    if (last.percent >= 100) return -1;
    // The newest sample at least a window before the last one, else the first.
    const qint64 window_start = last.ms - rate_window_ms(last.ms);
    Sample reference = samples_.front();
    for (const Sample& sample : samples_) {
        if (sample.ms > window_start) break;
        reference = sample;
    }
    if (reference.percent >= last.percent || reference.ms >= last.ms) return -1;
    const double rate = static_cast<double>(last.percent - reference.percent) / static_cast<double>(last.ms - reference.ms);
    // Where the work is now: on at that rate, but not past the next percentage, which
    // the archiver would have reported. Once that is overdue, the rate up to now falls
    // and the time left grows.
    const qint64 now = std::max(elapsed_ms, last.ms);
    const double reached = last.percent + std::min(0.5, rate * static_cast<double>(now - last.ms));
    const double rate_now = (reached - reference.percent) / static_cast<double>(now - reference.ms);
    return (100.0 - reached) / rate_now / 1000.0;
}

void TimeLeftEstimate::restart_wait() {
    projected_ends_.clear();
    steady_ = false;
    last_end_ = -1;
}

QString TimeLeftEstimate::text(qint64 elapsed_ms) {
    const double seconds = seconds_left(elapsed_ms);
    if (seconds < 0) {
        restart_wait();
        return {};
    }
    const double left_ms = seconds * 1000;
    const double end = static_cast<double>(elapsed_ms) + left_ms;
    // An estimate that moves by a third of itself at once was no estimate: wait again.
    if (steady_ && std::abs(end - last_end_) > std::max(5000.0, left_ms / 3)) restart_wait();
    last_end_ = end;
    if (!steady_) {
        if (projected_ends_.empty()) wait_start_ms_ = elapsed_ms;
        projected_ends_.emplace_back(elapsed_ms, end);
        std::erase_if(projected_ends_, [&](const auto& entry) { return entry.first < elapsed_ms - STEADY_MS; });
        const auto [lowest, highest] = std::minmax_element(
            projected_ends_.begin(), projected_ends_.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
        steady_ = elapsed_ms - wait_start_ms_ >= STEADY_MS && projected_ends_.size() >= 3 &&
                  highest->second - lowest->second <= std::max(3000.0, left_ms / 4);
        if (!steady_) return {};
        projected_ends_.clear();
    }
    return time_left_text(seconds);
}

void WorkTimeLeft::start_step(qint64 now_ms, bool last) {
    step_ = TimeLeftEstimate{};
    step_start_ms_ = now_ms;
    last_ = last;
}

void WorkTimeLeft::report(qint64 now_ms, int percent) { step_.report(now_ms - step_start_ms_, percent); }

QString WorkTimeLeft::text(qint64 now_ms) {
    const QString text = step_.text(now_ms - step_start_ms_);
    if (last_ || text.isEmpty()) return text;
    // Below ten seconds the step's end is near, the work's maybe not: nothing is said.
    if (text == time_left_text(0)) return {};
    return text + QStringLiteral(" für diesen Schritt");
}

ProgressWindow::ProgressWindow(QWidget* parent, const QString& heading_text,
                               const QString& hint_text, const QString& first_phase, int steps)
    : QDialog(parent), steps_(steps), total_steps_(steps) {
    clock_.start();
    setWindowTitle(QString::fromUtf8(APP_NAME));
    setFixedSize(430, 190);
    setWindowModality(Qt::ApplicationModal);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    heading = new QLabel(heading_text, this);
    QFont heading_font = heading->font();
    heading_font.setPixelSize(20);
    heading_font.setBold(true);
    heading->setFont(heading_font);

    phase = new QLabel(this);
    reported_phase_ = first_phase;

    // Minimum and maximum both 0 make the bar indeterminate: it animates as soon as it is
    // visible, driven by the event loop that keeps running behind this window. It turns
    // determinate with the archiver's first percentage.
    bar = new QProgressBar(this);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFormat(QStringLiteral("%p %"));
    bar->setFixedWidth(330);

    time_left = new QLabel(this);
    hint = new QLabel(hint_text, this);

    layout->addSpacing(24);
    layout->addWidget(heading, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(phase, 0, Qt::AlignHCenter);
    layout->addSpacing(6);
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    layout->addSpacing(4);
    layout->addWidget(time_left, 0, Qt::AlignHCenter);
    layout->addSpacing(10);
    layout->addWidget(hint, 0, Qt::AlignHCenter);
    layout->addSpacing(14);
    layout->addStretch(1);

    show_phase({first_phase, true});
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] { show_time_left(); });
}

void ProgressWindow::report(const QString& phase_name, int percent) {
    report_phase(phase_name, percent, false);
}

void ProgressWindow::report_phase(const QString& phase_name, int percent, bool step) {
    {
        std::lock_guard lock(mutex_);
        // The archiver reports only changes of its percentage, which never go back within
        // one run: a step whose percentage falls is the same kind of step run again.
        const bool again = step && phase_name == reported_phase_ && percent >= 0 &&
                           reported_percent_ >= 0 && percent < reported_percent_;
        if (phase_name != reported_phase_ || again) {
            reported_phase_ = phase_name;
            reported_percent_ = -1;
            new_phases_ << NewPhase{phase_name, step};
        }
        if (percent >= 0) reported_percent_ = percent;
        pending_percent_ = percent;
        if (posted_) return;
        posted_ = true;
    }
    QMetaObject::invokeMethod(this, [this] { deliver(); }, Qt::QueuedConnection);
}

ArchiveProgress ProgressWindow::archive_progress() {
    return [this](ArchivePhase archive_phase, int percent) {
        report_phase(phase_text(archive_phase), percent, true);
    };
}

void ProgressWindow::deliver() {
    QList<NewPhase> phases;
    int percent = -1;
    {
        std::lock_guard lock(mutex_);
        phases.swap(new_phases_);
        percent = pending_percent_;
        posted_ = false;
    }
    for (const NewPhase& new_phase : phases) show_phase(new_phase);
    if (percent >= 0) show_percent(percent);
    emit progressed();
}

void ProgressWindow::show_phase(const NewPhase& new_phase) {
    // The first phase is step 1; a bar that starts again from 0 says which step it is.
    QString text = new_phase.text;
    const bool creating = new_phase.step && text == phase_text(ArchivePhase::creating);
    if (new_phase.step && !phases_shown.isEmpty()) {
        // Made anew: the work's steps come once more after those done.
        if (creating && creations_ > 0) {
            total_steps_ = step_ + steps_;
            text = REBUILD_PHASE;
        }
        ++step_;
    }
    if (creating) ++creations_;
    // A work of one step needs no count.
    phase->setText(new_phase.step && total_steps_ > 1 && step_ <= total_steps_
                       ? QStringLiteral("Schritt %1 von %2: %3").arg(step_).arg(total_steps_).arg(text)
                       : text);
    phases_shown << text;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    time_left->clear();
    tick_.stop();
    estimate_.start_step(clock_.elapsed(), !new_phase.step || step_ >= total_steps_);
}

void ProgressWindow::show_percent(int percent) {
    bar->setRange(0, 100);
    bar->setValue(percent);
    bar->setTextVisible(true);
    estimate_.report(clock_.elapsed(), percent);
    show_time_left();
    if (percent >= 100)
        tick_.stop();
    else if (!tick_.isActive())
        tick_.start();
}

void ProgressWindow::show_time_left() {
    time_left->setText(estimate_.text(clock_.elapsed()));
}

void ProgressWindow::reject() {}

void ProgressWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
}

}  // namespace kestrova::ui
