// The main window: a picture on the left; heading, status box, the four actions, the
// configured paths and the version on the right. It owns the run's configuration.

#include "ui/application.hpp"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QIcon>
#include <QImageReader>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "storage/app_folders.hpp"
#include "storage/archive.hpp"
#include "storage/secret_text.hpp"
#include "system/error.hpp"
#include "system/path_text.hpp"
#include "ui/auto_lock.hpp"
#include "ui/folder_opening.hpp"
#include "ui/guarded.hpp"
#include "ui/message_boxes.hpp"
#include "ui/session_end.hpp"
#include "ui/theme.hpp"

namespace kestrova::ui {

namespace {

// The width is half of the initial window width of 1180. The picture never rescales, so at the
// minimum window of 1040 by 650 the left half is 520 wide and the centred picture loses 35 pixels
// on each side and 10 at top and bottom.
constexpr int LOGO_WIDTH = 590;
constexpr int LOGO_HEIGHT = 670;

QString to_qstring(const std::filesystem::path& path) {
    return QString::fromStdString(path_to_utf8(path));
}

QString shown_value(const Config& config, const char* key) {
    return QString::fromStdString(setting_shown(config, key));
}

// One element of a stacked column, with the space above and below it.
void add_spaced(QBoxLayout* layout, QWidget* widget, int above, int below,
                Qt::Alignment alignment = Qt::AlignLeft) {
    if (above > 0) layout->addSpacing(above);
    // With the default left alignment a widget keeps its own preferred width. Callers that pass {}
    // clear the alignment, which lets the widget fill the column's width.
    layout->addWidget(widget, 0, alignment);
    if (below > 0) layout->addSpacing(below);
}

QFrame* filled_frame(QWidget* parent, const QColor& background) {
    auto* frame = new QFrame(parent);
    // A child widget paints no background of its own by default; without this flag the colour set
    // in the palette below would not show.
    frame->setAutoFillBackground(true);
    QPalette palette = frame->palette();
    palette.setColor(QPalette::Window, background);
    frame->setPalette(palette);
    // Both halves take their width from the grid alone, never from their content.
    frame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    return frame;
}

// Keeps the window's minimum and size within the screen it is on: a laptop of 1366 × 768
// at 125 % has 1093 × 614 units less its taskbar, fewer than the minimum, and a window
// larger than its screen is cut off at the right and at the bottom. The frame around the
// window counts once the window is shown and its frame known.
class ScreenFit : public QObject {
public:
    ScreenFit(QWidget* window, QSize minimum) : QObject(window), window_(window), minimum_(minimum) {
        window->installEventFilter(this);
        fit();
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            if (!watching_screen_ && window_->windowHandle() != nullptr) {
                watching_screen_ = true;
                connect(window_->windowHandle(), &QWindow::screenChanged, this, [this] { fit(); });
            }
            fit();
        }
        return false;
    }

private:
    void fit() {
        QScreen* screen = window_->screen();
        if (screen == nullptr) return;
        if (screen != watched_screen_) {
            if (watched_screen_ != nullptr) disconnect(watched_screen_, nullptr, this, nullptr);
            watched_screen_ = screen;
            connect(screen, &QScreen::availableGeometryChanged, this, [this] { fit(); });
        }
        QMargins frame;
        if (window_->isVisible()) {
            const QRect outer = window_->frameGeometry();
            const QRect inner = window_->geometry();
            frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                             outer.right() - inner.right(), outer.bottom() - inner.bottom());
        }
        const QSize room = screen->availableGeometry().size().shrunkBy(frame);
        window_->setMinimumSize(minimum_.boundedTo(room));
        if (window_->width() > room.width() || window_->height() > room.height())
            window_->resize(window_->size().boundedTo(room));
    }

    QWidget* window_;
    const QSize minimum_;
    QScreen* watched_screen_ = nullptr;
    bool watching_screen_ = false;
};

}  // namespace

Error error_in_flight() {
    try {
        // Rethrows the exception being handled so that the handlers below can sort it by type.
        // With none in flight, a bare throw ends the program through std::terminate.
        throw;
    } catch (const Error& caught) {
        // Tried before std::exception, so an Error is handed on as it is instead of being rebuilt
        // from its what() text.
        return caught;
    } catch (const std::exception& caught) {
        return Error(caught.what());
    } catch (...) {
        return Error("Unbekannter Fehler");
    }
}

void run_guarded(const std::function<void()>& action) noexcept {
    try {
        action();
    } catch (const std::exception& error) {
        try {
            log(std::string("Aktion abgebrochen: ") + text_for_log(error.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            log("Aktion abgebrochen: unbekannter Fehler");
        } catch (...) {
        }
    }
}

Application::Application() {
    theme::prepare_application();
    config = load_config();
    // With the backups kept encrypted, the log names no document.
    set_log_names_documents(!setting_flag(config, ENCRYPTED_BACKUPS_KEY, ENCRYPTED_BACKUPS_DEFAULT));
    busy = false;
    // Until the start has looked, the archive known to this session is the one a folder
    // left unlocked came from, or the one there as the program starts. The record stays
    // as it is: a start that ends before the folder is looked at changes nothing.
    try {
        recall_archive(normalize_archive_path(setting_text(config, "archive_path")), false);
    } catch (const std::exception&) {
    }
    hide();

    setWindowTitle(QString::fromUtf8(APP_NAME));
    resize(1180, 720);
    setMinimumSize(1040, 650);
    new ScreenFit(this, QSize(1040, 650));
    try {
        const QIcon icon(to_qstring(resource_path("assets/app_icon.ico")));
        if (!icon.isNull()) setWindowIcon(icon);
    } catch (...) {
        // A missing icon is no reason not to start.
    }

    auto* central = new QWidget(this);
    auto* grid = new QGridLayout(central);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(0, 1);
    setCentralWidget(central);

    build_left_panel();
    build_right_panel();
    session_end = new SessionEnd(this);

    // Named, so a test can stop it to drive the window alone.
    auto* startup_timer = new QTimer(this);
    startup_timer->setObjectName(QStringLiteral("startup_timer"));
    startup_timer->setSingleShot(true);
    connect(startup_timer, &QTimer::timeout, this, guarded([this] { startup(); }));
    startup_timer->start(200);
    // Locks by itself when the screen is locked or nobody used the folder for a while.
    new AutoLock(this);
}

// Destroying the members joins worker_thread first, so this blocks until a running worker() has
// returned. Calls still queued to the window are dropped with its QObject part, after the join.
Application::~Application() = default;

void Application::build_left_panel() {
    auto* grid = static_cast<QGridLayout*>(centralWidget()->layout());
    QFrame* frame = filled_frame(centralWidget(), QColor("#051525"));
    grid->addWidget(frame, 0, 0);

    const std::filesystem::path picture = resource_path("assets/logo_panel.jpg");
    QImageReader reader(to_qstring(picture));
    const QImage image = reader.read();
    // A failed read gives a null image, not an exception. Unlike the icon, the picture is
    // required.
    if (image.isNull())
        throw Error("Das Bild " + path_to_utf8(picture) + " konnte nicht gelesen werden: " +
                    reader.errorString().toStdString());
    // Shown at its fixed size, whatever the window's size.
    logo_image = QPixmap::fromImage(
        image.scaled(LOGO_WIDTH, LOGO_HEIGHT, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));

    auto* layout = new QGridLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setRowStretch(0, 1);
    layout->setColumnStretch(0, 1);
    auto* label = new QLabel(frame);
    label->setObjectName(QStringLiteral("logo"));
    label->setPixmap(logo_image);
    label->setAlignment(Qt::AlignCenter);
    // Otherwise the label would claim at least the pixmap's full size. Ignoring it lets the label
    // shrink with its half, and the centred alignment then cuts the edges evenly.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    layout->addWidget(label, 0, 0);
}

void Application::build_right_panel() {
    auto* grid = static_cast<QGridLayout*>(centralWidget()->layout());
    QFrame* frame = filled_frame(centralWidget(), QColor("#151d25"));
    grid->addWidget(frame, 0, 1);

    auto* frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    // The column never shrinks below its natural height: a window lower than its content
    // cuts off the bottom instead of squeezing the buttons. It never scrolls.
    auto* clip = new QScrollArea(frame);
    clip->setFrameShape(QFrame::NoFrame);
    clip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    clip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    clip->setWidgetResizable(true);
    clip->setFocusPolicy(Qt::NoFocus);
    clip->viewport()->setAutoFillBackground(false);
    frame_layout->addWidget(clip);
    auto* body = new QWidget;
    body->setAutoFillBackground(false);
    body->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(55, 48, 55, 48);
    column->setSpacing(0);

    auto* heading = new QLabel(QString::fromUtf8(APP_NAME), body);
    heading->setFont(theme::pixel_font(34, true));
    theme::set_text_colour(heading, QColor("#31a6ff"));
    add_spaced(column, heading, 0, 0);

    auto* tagline = new QLabel(QStringLiteral("Ihre Daten werden sicher verschlüsselt und geschützt.\n"
                                              "Einfach. Sicher. Kestrova."),
                               body);
    tagline->setFont(theme::pixel_font(17));
    tagline->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    add_spaced(column, tagline, 8, 25);

    auto* status_box = new QFrame(body);
    status_box->setObjectName(QStringLiteral("statusBox"));
    status_box->setStyleSheet(QStringLiteral(
        "QFrame#statusBox { background-color: #19232d; border: 1px solid #34414d;"
        " border-radius: 8px; }"));
    auto* status_layout = new QVBoxLayout(status_box);
    status_layout->setContentsMargins(21, 15, 21, 15);
    status_layout->setSpacing(0);
    status_title = new QLabel(QStringLiteral("Status: wird geprüft"), status_box);
    status_title->setObjectName(QStringLiteral("status_title"));
    status_title->setFont(theme::pixel_font(18, true));
    status_layout->addWidget(status_title);
    status_layout->addSpacing(2);
    status_text = new QLabel(QStringLiteral("Bitte einen Moment …"), status_box);
    status_text->setObjectName(QStringLiteral("status_text"));
    status_text->setWordWrap(true);
    status_layout->addWidget(status_text);
    add_spaced(column, status_box, 0, 20, {});

    auto* actions = new QWidget(body);
    auto* actions_layout = new QVBoxLayout(actions);
    actions_layout->setContentsMargins(0, 0, 0, 0);
    actions_layout->setSpacing(0);
    action_button(actions, QStringLiteral("Ordner im %1 öffnen").arg(QString::fromStdString(file_manager_name())),
                  QStringLiteral("Den entschlüsselten Arbeitsordner anzeigen"),
                  [this] { open_working_folder(); });
    action_button(actions, QStringLiteral("Jetzt verschlüsseln"),
                  QStringLiteral("Ordner sichern und Kestrova schließen"),
                  [this] { close_application(); });
    action_button(actions, QStringLiteral("Einstellungen"),
                  QStringLiteral("Speicherorte, Passwort und Backups ändern"),
                  [this] {
                      // A new password there is the one the lock must use.
                      try {
                          open_settings();
                      } catch (...) {
                          refresh_session_password();
                          throw;
                      }
                      refresh_session_password();
                  });
    action_button(actions, QStringLiteral("Backups"),
                  QStringLiteral("Gesicherte Arbeitsordner öffnen oder wiederherstellen"),
                  [this] { open_backups(); });
    add_spaced(column, actions, 0, 0, {});

    path_label = new PathLabel(body);
    path_label->setObjectName(QStringLiteral("path_label"));
    path_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    path_label->setTextFormat(Qt::PlainText);
    theme::set_text_colour(path_label, QColor("#9aa7b4"));
    // Across the column, so that a long path is shortened to the column's width; the
    // text itself stays at the left as the other lines.
    add_spaced(column, path_label, 20, 0, {});

    auto* version = new QLabel(QStringLiteral("Version ") + QString::fromUtf8(APP_VERSION), body);
    theme::set_text_colour(version, QColor("#72808d"));
    add_spaced(column, version, 5, 0);

    column->addStretch(1);
    clip->setWidget(body);
}

QPushButton* Application::action_button(QWidget* parent, const QString& title,
                                        const QString& subtitle, std::function<void()> command) {
    auto* button = new QPushButton(title + QLatin1Char('\n') + subtitle, parent);
    QFont font = theme::pixel_font(15, true);
    // A hair tighter, so the longest subtitle fits the half window with wide fonts too.
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.2);
    button->setFont(font);
    button->setFixedHeight(72);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    theme::style_button(button, theme::BLUE, true);
    connect(button, &QPushButton::clicked, this, guarded(std::move(command)));
    // The cast gives null when the parent has no box layout; the button is then merely a child and
    // the caller has to place it. In the action column each button takes 8 + 72 + 8 = 88 pixels,
    // four of them 352.
    if (auto* layout = qobject_cast<QBoxLayout*>(parent->layout())) {
        layout->addSpacing(8);
        layout->addWidget(button);
        layout->addSpacing(8);
    }
    return button;
}

void Application::update_paths() {
    // shown_lines() relies on this form: one line per path, with ": " between label and path. Call
    // this again after a change to the configuration, since the label holds a copy of the text.
    const QString lines = QStringLiteral("Archiv: ") + shown_value(config, "archive_path") +
                          QStringLiteral("\nArbeitsordner: ") + shown_value(config, "working_folder");
    path_label->setText(lines);
    path_label->setToolTip(lines);
}

QStringList PathLabel::shown_lines() const {
    QStringList lines = text().split(QLatin1Char('\n'));
    // The margin lies inside the contents rectangle on both sides; paintEvent() takes off the same
    // amount, so the measured and the painted width agree.
    const int width = contentsRect().width() - 2 * margin();
    const QFontMetrics metrics = fontMetrics();
    for (QString& line : lines) {
        if (metrics.horizontalAdvance(line) <= width) continue;
        // Each line is "Label: path". The label and the path's last component stay whole
        // where they fit; what is cut comes from the middle of the folders between them.
        const qsizetype label_end = line.indexOf(QStringLiteral(": "));
        // For "Archiv: C:\Daten\a.7z" the separator is found at 6, so the path starts at 8. The
        // drive's colon is no match, as no space follows it. Without a separator the whole line
        // counts as path.
        const qsizetype path_start = label_end < 0 ? 0 : label_end + 2;
        // One past the last slash of either kind: 17 in that example, which gives the folders
        // "C:\Daten\" and the name "a.7z". With no slash, -1 + 1 = 0 lies before the path, hence
        // the two std::max calls below.
        const qsizetype name_start =
            std::max(line.lastIndexOf(QLatin1Char('/')), line.lastIndexOf(QLatin1Char('\\'))) + 1;
        const QString label = line.left(path_start);
        const QString name = line.mid(std::max(name_start, path_start));
        const QString folders = line.mid(path_start, std::max<qsizetype>(name_start - path_start, 0));
        // May be negative when label and name alone are too wide. The elided folders then come
        // back empty, and the line is shortened as a whole instead.
        const int room = width - metrics.horizontalAdvance(label) - metrics.horizontalAdvance(name);
        const QString shortened = metrics.elidedText(folders, Qt::ElideMiddle, room);
        line = !folders.isEmpty() && !shortened.isEmpty()
                   ? label + shortened + name
                   : metrics.elidedText(line, Qt::ElideMiddle, width);
    }
    return lines;
}

// With a width of 0 the label must be added without a horizontal alignment; aligned left, the
// layout would give it no width at all.
QSize PathLabel::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

QSize PathLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void PathLabel::paintEvent(QPaintEvent*) {
    // Shortened again at every paint, so a resize shows more or less of each path.
    QPainter painter(this);
    // QLabel's own painting is replaced completely, so the frame has to be drawn here as well.
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    style()->drawItemText(&painter, area, QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shown_lines().join(QLatin1Char('\n')),
                          foregroundRole());
}

void Application::set_status(const QString& state, const QString& details) {
    static const std::map<QString, QColor> colours{
        {QStringLiteral("entschlüsselt"), QColor("#4bd66b")},
        {QStringLiteral("verschlüsselt"), QColor("#31a6ff")},
        {QStringLiteral("fehler"), QColor("#ff6670")},
    };
    // The lookup is case-sensitive, so callers must pass the lower-case words of the table; any
    // other state is shown in white.
    const auto found = colours.find(state);
    const QColor colour = found != colours.end() ? found->second : QColor("#ffffff");
    // Turns "fehler" into "Fehler". An empty state stays empty.
    const QString word = state.left(1).toUpper() + state.mid(1).toLower();
    status_title->setText(QStringLiteral("Status: ") + word);
    theme::set_text_colour(status_title, colour);
    status_text->setText(details);
}

void Application::open_working_folder() {
    const std::filesystem::path folder = working_folder();
    create_private_directories(folder);
    // The user asked for it: a file manager that did not come is said, with the folder,
    // which they can then open by hand.
    open_folder_in_background(this, folder, [this, folder](const std::string& failure) {
        show_error(this, QStringLiteral("Der Arbeitsordner konnte nicht im %1 geöffnet werden:\n\n%2\n\n%3")
                             .arg(QString::fromStdString(file_manager_name()), to_qstring(folder),
                                  QString::fromStdString(failure)));
    });
}

std::filesystem::path Application::working_folder() const {
    return folder_behind_link(path_from_utf8(setting_text(config, "working_folder")));
}

void Application::finish(int exit_code) {
    if (finished_run) return;
    // Set before the signal goes out, so a slot that calls finish() again returns at once. The
    // first exit code wins: finish(1) followed by finish() reports 1.
    finished_run = true;
    hide();
    emit finished(exit_code);
}

void Application::closeEvent(QCloseEvent* event) {
    // The window never closes by itself: the lock decides whether the program ends.
    event->ignore();
    // Behind the progress window's grab only a close that is not the user's (the session
    // ending) gets here during the extraction: the folder is locked once it is open.
    if (extracting || held_closes > 0) {
        close_after_extraction = true;
        return;
    }
    run_guarded([this] { close_application(); });
}

Application::HeldClose::HeldClose(Application* window) : window_(window) {
    if (window_) ++window_->held_closes;
}

Application::HeldClose::~HeldClose() {
    if (!window_ || --window_->held_closes > 0) return;
    // The close that came meanwhile, after the caller's own handling of the work's end.
    if (!window_->extracting && std::exchange(window_->close_after_extraction, false)) {
        // Busy until it starts: a session end waiting for the lock must not see a gap.
        window_->close_pending = true;
        QTimer::singleShot(0, window_.data(), [window = window_] {
            if (!window) return;
            window->close_pending = false;
            // The next piece of such work may have begun meanwhile: it holds the close again.
            if (window->held_closes > 0 || window->extracting) {
                window->close_after_extraction = true;
                return;
            }
            run_guarded([&] { window->close_application(); });
        });
    }
}

bool Application::eventFilter(QObject* watched, QEvent* event) {
    // The progress window refuses to close; the user who asked means the folder to be
    // locked again once it is open.
    if (extracting && event->type() == QEvent::Close && watched->parent() == this)
        close_after_extraction = true;
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace kestrova::ui
