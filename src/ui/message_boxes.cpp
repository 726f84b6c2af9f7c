#include "ui/message_boxes.hpp"

#include <QDir>
#include <QFontMetrics>
#include <QScreen>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

#include "storage/app_folders.hpp"

namespace kestrova::ui {

namespace {

std::function<seams::Reply(const seams::Request&)>& responder() {
    static std::function<seams::Reply(const seams::Request&)> current;
    return current;
}

QString title() { return QString::fromUtf8(APP_NAME); }

// What a box shows of its text. The sentence that says what happened comes first and a
// few lines of detail after it; an archiver that prints one line per file would
// otherwise push the buttons off the screen.
constexpr int MAX_WORD = 80;          // characters of one word or path without blanks
constexpr int MAX_LINE = 200;         // characters of one line
constexpr int MAX_DETAIL_LINES = 8;   // lines after the first paragraph
constexpr int MAX_LINES = 12;         // lines in all
constexpr int MAX_SHOWN = 1200;       // characters in all

// Cuts out the middle, so that both ends stay: the end of a path is its file name.
QString elide_middle(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    qsizetype head = limit / 3;
    qsizetype tail_start = text.size() - (limit - head - 1);
    // Never half a character outside the basic plane.
    if (head > 0 && text[head - 1].isHighSurrogate()) --head;
    if (text[tail_start].isLowSurrogate()) ++tail_start;
    return text.left(head) + QChar(0x2026) + text.mid(tail_start);
}

// A word longer than a box is wide (a path, mostly) cannot be wrapped: Qt would cut it at
// the box's edge.
QString bounded_line(const QString& line) {
    static const QRegularExpression long_word(QStringLiteral("\\S{%1,}").arg(MAX_WORD + 1));
    QString out;
    qsizetype done = 0;
    for (auto it = long_word.globalMatch(line); it.hasNext();) {
        const auto match = it.next();
        out += line.mid(done, match.capturedStart() - done);
        out += elide_middle(match.captured(), MAX_WORD);
        done = match.capturedEnd();
    }
    out += line.mid(done);
    return elide_middle(out, MAX_LINE);
}

struct BoxText {
    QString shown;
    bool cut = false;  // the whole text then goes behind "Details"
};

BoxText box_text(const QString& text) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList shown;
    bool cut = false;
    bool in_first_paragraph = true;
    int detail_lines = 0;
    int all_lines = 0;
    qsizetype characters = 0;
    qsizetype index = 0;
    for (; index < lines.size(); ++index) {
        const QString& line = lines[index];
        if (line.trimmed().isEmpty()) {
            in_first_paragraph = in_first_paragraph && shown.isEmpty();
            if (!shown.isEmpty() && !shown.constLast().isEmpty()) shown << QString();
            continue;
        }
        if (all_lines == MAX_LINES || (!in_first_paragraph && detail_lines == MAX_DETAIL_LINES))
            break;
        const QString bounded = bounded_line(line);
        if (characters > 0 && characters + bounded.size() > MAX_SHOWN) break;
        cut = cut || bounded != line;
        shown << bounded;
        characters += bounded.size() + 1;
        ++all_lines;
        if (!in_first_paragraph) ++detail_lines;
    }
    if (index < lines.size()) {
        cut = true;
        if (!shown.isEmpty() && !shown.constLast().isEmpty()) shown << QString();
        shown << QChar(0x2026);
    }
    while (!shown.isEmpty() && shown.constLast().isEmpty()) shown.removeLast();
    // A text that was only reflowed (blank lines collapsed) is still whole.
    return {cut ? shown.join(QLatin1Char('\n')) : text, cut};
}

// Cuts out the middle until the word fits `width`; two thirds of it go to the end, which
// holds a path's file name, and more where the whole name with its separator fits.
QString elide_middle_to_width(const QString& word, const QFontMetrics& metrics, int width) {
    const QString ellipsis(QChar(0x2026));
    const int room = width - metrics.horizontalAdvance(ellipsis);
    qsizetype tail_start = word.size();
    while (tail_start > 0 &&
           metrics.horizontalAdvance(word.mid(tail_start - 1)) <= room * 2 / 3)
        --tail_start;
    const qsizetype separator =
        std::max(word.lastIndexOf(QLatin1Char('/')), word.lastIndexOf(QLatin1Char('\\')));
    if (separator > 0 && separator < tail_start && metrics.horizontalAdvance(word.mid(separator)) <= room)
        tail_start = separator;
    if (tail_start < word.size() && word[tail_start].isLowSurrogate()) ++tail_start;
    const int tail_width = metrics.horizontalAdvance(word.mid(tail_start));
    qsizetype head = 0;
    while (head < tail_start && metrics.horizontalAdvance(word.left(head + 1)) + tail_width <= room)
        ++head;
    if (head > 0 && word[head - 1].isHighSurrogate()) --head;
    return word.left(head) + ellipsis + word.mid(tail_start);
}

// A word wider than the box's text column (a path without blanks, mostly) cannot be
// wrapped: it loses its middle instead. The column is what QMessageBox wraps at, half the
// screen up to 500 px, less the icon and the margins.
QString fit_words(const QString& text, const QMessageBox& box) {
    const QScreen* screen = box.screen();
    const int screen_width = screen != nullptr ? screen->availableGeometry().width() : 1024;
    const int column = std::max(std::min(screen_width / 2, 500) - 120, 120);
    const QFontMetrics metrics(box.font());
    static const QRegularExpression word(QStringLiteral("\\S+"));
    QString out;
    qsizetype done = 0;
    for (auto it = word.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        if (metrics.horizontalAdvance(match.captured()) <= column) continue;
        out += text.mid(done, match.capturedStart() - done);
        out += elide_middle_to_width(match.captured(), metrics, column);
        done = match.capturedEnd();
    }
    return out + text.mid(done);
}

// Shows one box and waits for it; the answer is the button that closed it.
QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button,
                                    QMessageBox::StandardButton escape_button) {
    const BoxText shaped = box_text(text);
    QMessageBox box(icon, title(), QString(), buttons, parent);
    // Paths and archiver output are never markup.
    box.setTextFormat(Qt::PlainText);
    const QString shown = fit_words(shaped.shown, box);
    box.setText(shown);
    // Scrollable, behind its own button: the archiver's whole output stays readable.
    if (shaped.cut || shown != shaped.shown) box.setDetailedText(text);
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
