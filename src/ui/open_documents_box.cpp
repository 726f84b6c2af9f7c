#include "ui/open_documents_box.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <string>
#include <utility>

#include "storage/app_folders.hpp"
#include "system/path_text.hpp"
#include "ui/application.hpp"

namespace fs = std::filesystem;

namespace kestrova::ui {

namespace {

std::function<OpenDocumentsAnswer(const seams::Request&)>& responder() {
    static std::function<OpenDocumentsAnswer(const seams::Request&)> current;
    return current;
}

std::function<std::vector<OpenDocument>(const fs::path&)>& check() {
    static std::function<std::vector<OpenDocument>(const fs::path&)> current;
    return current;
}

// While the box is open (also when a test answers it).
bool asking = false;

// Documents named in the box; the rest are counted.
constexpr int MAX_NAMED = 8;
// Characters of one path: a box grows as wide as its longest word.
constexpr qsizetype MAX_PATH_SHOWN = 70;

QString shown_path(const fs::path& relative) {
    QString path = QDir::toNativeSeparators(QString::fromStdString(path_to_utf8(relative)));
    if (path.size() <= MAX_PATH_SHOWN) return path;
    // Its end is the document's own name.
    qsizetype tail = path.size() - (MAX_PATH_SHOWN * 2 / 3);
    qsizetype head = MAX_PATH_SHOWN / 3 - 1;
    if (path[tail].isLowSurrogate()) ++tail;
    if (head > 0 && path[head - 1].isHighSurrogate()) --head;
    return path.left(head) + QChar(0x2026) + path.mid(tail);
}

QString named(const OpenDocument& document) {
    return shown_path(document.relative) + QStringLiteral(" (") +
           QString::fromStdString(document.program) + QLatin1Char(')');
}

std::string listed_for_log(const std::vector<OpenDocument>& documents) {
    std::vector<std::string> named;
    for (const OpenDocument& document : documents)
        named.push_back(path_to_utf8(document.relative) + " (" + document.program + ")");
    return documents_for_log(named);
}

// Close requests of the window system (a window's close button, Alt+F4) arrive
// spontaneous; those of the session's end are QWidget::close() calls, which do not. The
// window's closeEvent is not told which, so the close that is being delivered is noted
// here as it passes, until the event loop takes up the next event.
QPointer<QWidget>& spontaneously_closing() {
    static QPointer<QWidget> widget;
    return widget;
}

class CloseWatch : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && event->spontaneous() && watched->isWidgetType()) {
            spontaneously_closing() = static_cast<QWidget*>(watched);
            QTimer::singleShot(0, this, [] { spontaneously_closing() = nullptr; });
        }
        return false;
    }
};

void watch_closes() {
    auto* application = QCoreApplication::instance();
    application->installEventFilter(new CloseWatch(application));
}

}  // namespace

// From the application's construction on: the first close may already be the user's.
Q_COREAPP_STARTUP_FUNCTION(watch_closes)

QString open_documents_text(const std::vector<OpenDocument>& documents) {
    QStringList names;
    for (const OpenDocument& document : documents) {
        if (names.size() == MAX_NAMED) break;
        names << named(document);
    }
    // One document a line: a name with blanks wraps badly beside others.
    if (documents.size() > static_cast<std::size_t>(MAX_NAMED))
        names << QStringLiteral("… und %1 weitere").arg(documents.size() - MAX_NAMED);
    const QString list = names.join(QLatin1Char('\n'));
    return QStringLiteral("Noch geöffnet: ") + list +
           QStringLiteral("\n\nWas danach noch darin gespeichert wird, kommt nicht mehr ins "
                          "Archiv, sondern nur in das unverschlüsselte Backup. Bitte speichern "
                          "und schließen Sie die Dokumente und prüfen Sie dann erneut.");
}

std::unique_ptr<QMessageBox> open_documents_box(QWidget* parent, const QString& text) {
    // Return checks again: locking past open documents is never the default.
    auto box = warning_question_box(parent, text);
    box->button(QMessageBox::Yes)->setText(QStringLiteral("Erneut prüfen"));
    box->button(QMessageBox::No)->setText(QStringLiteral("Trotzdem verschlüsseln"));
    box->button(QMessageBox::Cancel)->setText(QStringLiteral("Abbrechen"));
    // The longer texts widen the buttons: the box takes its size from them now.
    box->adjustSize();
    return box;
}

OpenDocumentsAnswer ask_about_open_documents(QWidget* parent, const QString& text) {
    if (auto& answer = responder()) return answer({seams::Kind::YesNoCancel, parent, text});
    const std::unique_ptr<QMessageBox> box = open_documents_box(parent, text);
    box->exec();
    QAbstractButton* clicked = box->clickedButton();
    if (!clicked) return OpenDocumentsAnswer::cancel;
    switch (box->standardButton(clicked)) {
    case QMessageBox::Yes:
        return OpenDocumentsAnswer::check_again;
    case QMessageBox::No:
        return OpenDocumentsAnswer::lock_anyway;
    default:
        return OpenDocumentsAnswer::cancel;
    }
}

bool lock_asked_by_user(const QWidget* window, const QObject* sender) {
    // Taken once: a later close, the session end's say, must not pass for this one.
    const bool closed_by_user = std::exchange(spontaneously_closing(), nullptr) == window;
#if QT_CONFIG(sessionmanager)
    if (qApp->isSavingSession()) return false;
#endif
    // With a box or dialog open the window takes no input, so this lock was not asked for
    // there: a session end has come meanwhile. The click that opened the box may still be
    // on the stack and pass for the sender.
    if (asking || QApplication::activeModalWidget() != nullptr) return false;
    return closed_by_user || qobject_cast<const QAbstractButton*>(sender) != nullptr;
}

bool lock_despite_open_documents(Application* window, const fs::path& folder) {
    const QPointer<Application> guard(window);
    asking = true;
    const auto done = qScopeGuard([] { asking = false; });
    for (;;) {
        std::vector<OpenDocument> documents;
        try {
            documents = check() ? check()(folder) : find_open_documents(folder);
        } catch (const std::exception& failure) {
            // A check that cannot tell must not keep the folder from being locked.
            log(std::string("Prüfung auf geöffnete Dokumente fehlgeschlagen: ") + text_for_log(failure.what()));
            return true;
        }
        if (documents.empty()) return true;

        const OpenDocumentsAnswer answer = ask_about_open_documents(window, open_documents_text(documents));
        // The box's event loop ran on: a session end may have locked meanwhile.
        if (!guard || guard->is_busy() || guard->has_finished()) return false;
        switch (answer) {
        case OpenDocumentsAnswer::lock_anyway:
            log("Trotz geöffneter Dokumente verschlüsselt: " + listed_for_log(documents));
            return true;
        case OpenDocumentsAnswer::cancel:
            return false;
        case OpenDocumentsAnswer::check_again:
            break;
        }
    }
}

namespace seams {
void set_open_documents_responder(std::function<OpenDocumentsAnswer(const Request&)> answer) {
    responder() = std::move(answer);
}

void set_open_documents_check(std::function<std::vector<OpenDocument>(const fs::path&)> replacement) {
    check() = std::move(replacement);
}
}  // namespace seams

}  // namespace kestrova::ui
