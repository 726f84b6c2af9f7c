#pragma once

#include <QString>
#include <functional>
#include <memory>

class QMessageBox;
class QWidget;

namespace kestrova::ui {

// Message boxes and file choosers go through these functions, so tests can answer them.
// Every box has APP_NAME as title and `parent` as parent; buttons are in German.
enum class Answer { Yes, No, Cancel };

void show_error(QWidget* parent, const QString& text);
void show_information(QWidget* parent, const QString& text);
bool ask_yes_no(QWidget* parent, const QString& text);
Answer ask_yes_no_cancel(QWidget* parent, const QString& text);  // closed: Cancel
// Empty result: nothing chosen.
QString choose_save_file(QWidget* parent, const QString& title, const QString& default_suffix,
                         const QString& filter);
QString choose_folder(QWidget* parent, const QString& title);
// A warning box with Yes (the default), No and Cancel (also Escape), built as every box here
// (the text shaped to fit, the whole behind "Details" when cut) but not shown, for a caller
// that names its own buttons.
std::unique_ptr<QMessageBox> warning_question_box(QWidget* parent, const QString& text);

namespace seams {
// What a test sees of one box or chooser, and how it answers.
enum class Kind { Error, Information, YesNo, YesNoCancel, SaveFile, Folder };
struct Request {
    Kind kind;
    QWidget* parent;
    QString text;  // message text, or the chooser's title
};
struct Reply {
    Answer answer = Answer::Cancel;  // for the question boxes
    QString chosen;                  // for the choosers
};
// When set, every box and chooser calls this instead of showing a real window.
void set_responder(std::function<Reply(const Request&)> responder);
// The error box as show_error shows it, built but not shown (for the screenshots).
std::unique_ptr<QMessageBox> error_box(QWidget* parent, const QString& text);
}  // namespace seams

}  // namespace kestrova::ui
