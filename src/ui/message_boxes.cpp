#include "ui/message_boxes.hpp"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "storage/app_folders.hpp"

namespace kestrova::ui {

namespace {

std::function<seams::Reply(const seams::Request&)>& responder() {
    static std::function<seams::Reply(const seams::Request&)> current;
    return current;
}

QString title() { return QString::fromUtf8(APP_NAME); }

// Shows one box and waits for it; the answer is the button that closed it.
QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button,
                                    QMessageBox::StandardButton escape_button) {
    QMessageBox box(icon, title(), text, buttons, parent);
    box.setDefaultButton(default_button);
    box.setEscapeButton(escape_button);
    box.exec();
    auto* clicked = box.clickedButton();
    if (!clicked) return escape_button;
    return box.standardButton(clicked);
}

}  // namespace

void show_error(QWidget* parent, const QString& text) {
    if (auto& answer = responder()) {
        answer({seams::Kind::Error, parent, text});
        return;
    }
    run_box(parent, QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok,
            QMessageBox::Ok);
}

void show_information(QWidget* parent, const QString& text) {
    if (auto& answer = responder()) {
        answer({seams::Kind::Information, parent, text});
        return;
    }
    run_box(parent, QMessageBox::Information, text, QMessageBox::Ok, QMessageBox::Ok,
            QMessageBox::Ok);
}

bool ask_yes_no(QWidget* parent, const QString& text) {
    if (auto& answer = responder())
        return answer({seams::Kind::YesNo, parent, text}).answer == Answer::Yes;
    return run_box(parent, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
                   QMessageBox::Yes, QMessageBox::No) == QMessageBox::Yes;
}

Answer ask_yes_no_cancel(QWidget* parent, const QString& text) {
    if (auto& answer = responder()) return answer({seams::Kind::YesNoCancel, parent, text}).answer;
    switch (run_box(parent, QMessageBox::Question, text,
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes,
                    QMessageBox::Cancel)) {
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    default:
        return Answer::Cancel;
    }
}

QString choose_save_file(QWidget* parent, const QString& title, const QString& default_suffix,
                         const QString& filter) {
    if (auto& answer = responder()) return answer({seams::Kind::SaveFile, parent, title}).chosen;
    QFileDialog dialog(parent, title, QString(), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // Qt wants the suffix without its dot.
    QString suffix = default_suffix;
    if (suffix.startsWith(QLatin1Char('.'))) suffix.remove(0, 1);
    dialog.setDefaultSuffix(suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
}

QString choose_folder(QWidget* parent, const QString& title) {
    if (auto& answer = responder()) return answer({seams::Kind::Folder, parent, title}).chosen;
    const QString folder = QFileDialog::getExistingDirectory(parent, title, QString());
    return folder.isEmpty() ? QString() : QDir::toNativeSeparators(folder);
}

namespace seams {
void set_responder(std::function<Reply(const Request&)> answer) {
    responder() = std::move(answer);
}
}  // namespace seams

}  // namespace kestrova::ui
