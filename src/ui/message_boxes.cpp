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
#include <memory>

#include "storage/app_folders.hpp"

namespace kestrova::ui {

namespace {

std::function<seams::Reply(const seams::Request&)>& responder() {
    static std::function<seams::Reply(const seams::Request&)> current;
    return current;
}

QString title() { return QString::fromUtf8(APP_NAME); }

// What a box shows of its text. The sentence that says what happened comes first, a few
// lines of detail after it, and the advice that ends a message last; an archiver that
// prints one line per file would otherwise push the buttons off the screen. Whatever is
// left out is behind "Details".
constexpr int MAX_ROWS = 18;         // wrapped lines in all, blank lines included
constexpr int MAX_ADVICE_LINES = 2;  // an advice is a sentence or two at the end
constexpr int MAX_ADVICE_ROWS = 4;

const QString ELLIPSIS(QChar(0x2026));

// Cuts out the middle until the word fits `width`; two thirds of it go to the end, which
// holds a path's file name, and more where the whole name with its separator fits with
// a quarter left for the start, which says where the path lies.
QString elide_middle_to_width(const QString& word, const QFontMetrics& metrics, int width) {
    const int room = width - metrics.horizontalAdvance(ELLIPSIS);
    qsizetype tail_start = word.size();
    while (tail_start > 0 &&
           metrics.horizontalAdvance(word.mid(tail_start - 1)) <= room * 2 / 3)
        --tail_start;
    const qsizetype separator =
        std::max(word.lastIndexOf(QLatin1Char('/')), word.lastIndexOf(QLatin1Char('\\')));
    if (separator > 0 && separator < tail_start &&
        metrics.horizontalAdvance(word.mid(separator)) <= room - room / 4)
        tail_start = separator;
    if (tail_start < word.size() && word[tail_start].isLowSurrogate()) ++tail_start;
    const int tail_width = metrics.horizontalAdvance(word.mid(tail_start));
    qsizetype head = 0;
    while (head < tail_start && metrics.horizontalAdvance(word.left(head + 1)) + tail_width <= room)
        ++head;
    if (head > 0 && word[head - 1].isHighSurrogate()) --head;
    return word.left(head) + ELLIPSIS + word.mid(tail_start);
}

// A word wider than the column (a path without blanks, mostly) cannot be wrapped: Qt
// would cut it at the box's edge. It loses its middle instead; every other word stays.
QString fit_words(const QString& line, const QFontMetrics& metrics, int column) {
    static const QRegularExpression word(QStringLiteral("\\S+"));
    QString out;
    qsizetype done = 0;
    for (auto it = word.globalMatch(line); it.hasNext();) {
        const auto match = it.next();
        if (metrics.horizontalAdvance(match.captured()) <= column) continue;
        out += line.mid(done, match.capturedStart() - done);
        out += elide_middle_to_width(match.captured(), metrics, column);
        done = match.capturedEnd();
    }
    return out + line.mid(done);
}

// How many lines the label wraps `line` to.
int rows_of(const QString& line, const QFontMetrics& metrics, int column) {
    const QRect wrapped = metrics.boundingRect(QRect(0, 0, column, 1 << 24), Qt::TextWordWrap, line);
    // The first line is one font height, each further one a line spacing.
    const int further = wrapped.height() - metrics.height();
    return 1 + std::max(0, (further + metrics.lineSpacing() / 2) / metrics.lineSpacing());
}

// The longest start of `line`, cut at a blank, that wraps to `rows` lines with " …".
QString first_rows(const QString& line, int rows, const QFontMetrics& metrics, int column) {
    qsizetype low = 0;
    qsizetype high = line.size();
    while (low < high) {
        const qsizetype middle = (low + high + 1) / 2;
        if (rows_of(line.left(middle) + QLatin1Char(' ') + ELLIPSIS, metrics, column) <= rows)
            low = middle;
        else
            high = middle - 1;
    }
    qsizetype end = low;
    if (end < line.size()) {
        const qsizetype blank = line.lastIndexOf(QLatin1Char(' '), end);
        if (blank > 0) end = blank;
    }
    if (end > 0 && line[end - 1].isHighSurrogate()) --end;
    return line.left(end).trimmed() + QLatin1Char(' ') + ELLIPSIS;
}

// The archiver's banner, its scan and its summary of sizes: they say nothing of what
// went wrong, and must not take the visible lines from the line that does.
bool is_archiver_noise(const QString& line) {
    static const QRegularExpression noise(QStringLiteral(
        "^(7-Zip\\b.*(Copyright|Igor Pavlov)|p7zip Version|\\d+-bit locale=|Scanning the drive|Scanning$|"
        "\\d+ (files?|folders?|dirs?)\\b.*bytes|(\\d+ (files?|folders?)(, )?)+$|"
        "(Creating|Updating|Extracting|Testing|Listing|Open) archive:|Add new data to archive:|"
        "Keep old data in archive:|Delete data from archive:|Items to compress:|"
        "Files read from disk:|Archive size:|Everything is Ok|-{2,}$|"
        "(Path|Type|Physical Size|Headers Size|Method|Solid|Blocks|Offset|Tail Size) = |"
        "(Files|Folders|Size|Compressed):\\s*\\d+$)"));
    return noise.match(line.trimmed()).hasMatch();
}

bool is_cause(const QString& line) {
    return line.contains(QStringLiteral("ERROR")) || line.contains(QStringLiteral("WARNING"));
}

// The closing paragraph that tells the user what to do: a sentence or two.
bool is_advice(const QStringList& paragraph, const QFontMetrics& metrics, int column) {
    if (paragraph.isEmpty() || paragraph.size() > MAX_ADVICE_LINES) return false;
    int rows = 0;
    for (const QString& line : paragraph) {
        const QString trimmed = line.trimmed();
        if (is_cause(trimmed) || !trimmed.front().isUpper()) return false;
        if (!QStringLiteral(".!?").contains(trimmed.back())) return false;
        rows += rows_of(line, metrics, column);
    }
    return rows <= MAX_ADVICE_ROWS;
}

struct BoxText {
    QString shown;
    bool cut = false;  // the whole text then goes behind "Details"
};

BoxText box_text(const QString& text, const QFontMetrics& metrics, int column) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    bool substance = false;  // a line that is not the archiver's noise
    for (const QString& line : lines)
        substance = substance || (!line.trimmed().isEmpty() && !is_archiver_noise(line));

    bool cut = false;
    QList<QStringList> paragraphs{{}};
    for (const QString& line : lines) {
        if (line.trimmed().isEmpty()) {
            if (!paragraphs.constLast().isEmpty()) paragraphs.append(QStringList{});
            continue;
        }
        if (substance && is_archiver_noise(line)) {
            cut = true;
            continue;
        }
        const QString fitted = fit_words(line, metrics, column);
        cut = cut || fitted != line;
        paragraphs.last() << fitted;
    }
    if (paragraphs.constLast().isEmpty()) paragraphs.removeLast();

    QStringList advice;
    if (paragraphs.size() >= 2 && is_advice(paragraphs.constLast(), metrics, column))
        advice = paragraphs.takeLast();
    int room = MAX_ROWS;
    for (const QString& line : advice) room -= rows_of(line, metrics, column);
    if (!advice.isEmpty()) --room;  // the blank line before it

    QStringList shown;
    bool stopped = false;
    for (const QStringList& paragraph : paragraphs) {
        if (!shown.isEmpty()) {
            if (room <= 1) {
                stopped = true;
                break;
            }
            shown << QString();
            --room;
        }
        for (const QString& line : paragraph) {
            const int rows = rows_of(line, metrics, column);
            // One row stays for the "…" that says lines follow.
            if (rows <= room - 1 || (rows <= room && &line == &paragraph.constLast() &&
                                      &paragraph == &paragraphs.constLast())) {
                shown << line;
                room -= rows;
                continue;
            }
            // A line longer than the rest of the room shows its start; one that would only
            // take the last row leaves it to the "…".
            if (rows > room && room >= 1) shown << first_rows(line, room, metrics, column);
            stopped = true;
            break;
        }
        if (stopped) break;
    }
    if (stopped) {
        cut = true;
        if (!shown.isEmpty() && !shown.constLast().endsWith(ELLIPSIS)) {
            if (!shown.constLast().isEmpty()) shown << QString();
            shown << ELLIPSIS;
        }
    }
    while (!shown.isEmpty() && shown.constLast().isEmpty()) shown.removeLast();
    if (!advice.isEmpty()) shown << QString() << advice;
    // A text that was only reflowed (blank lines collapsed) is still whole.
    return {cut ? shown.join(QLatin1Char('\n')) : text, cut};
}

// The width QMessageBox wraps its text at: half the screen up to 500 px, less the icon
// and the margins.
int text_column(const QMessageBox& box) {
    const QScreen* screen = box.screen();
    const int screen_width = screen != nullptr ? screen->availableGeometry().width() : 1024;
    return std::max(std::min(screen_width / 2, 500) - 120, 120);
}

// One box, built but not yet shown.
std::unique_ptr<QMessageBox> build_box(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton default_button,
                                       QMessageBox::StandardButton escape_button) {
    auto box = std::make_unique<QMessageBox>(icon, title(), QString(), buttons, parent);
    // Paths and archiver output are never markup.
    box->setTextFormat(Qt::PlainText);
    const BoxText shaped = box_text(text, QFontMetrics(box->font()), text_column(*box));
    box->setText(shaped.shown);
    // Scrollable, behind its own button: the archiver's whole output stays readable.
    if (shaped.cut) box->setDetailedText(text);
    box->setDefaultButton(default_button);
    box->setEscapeButton(escape_button);
    return box;
}

// Shows one box and waits for it; the answer is the button that closed it.
QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button,
                                    QMessageBox::StandardButton escape_button) {
    const auto box = build_box(parent, icon, text, buttons, default_button, escape_button);
    box->exec();
    auto* clicked = box->clickedButton();
    if (!clicked) return escape_button;
    return box->standardButton(clicked);
}

}  // namespace

std::unique_ptr<QMessageBox> warning_question_box(QWidget* parent, const QString& text) {
    return build_box(parent, QMessageBox::Warning, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                     QMessageBox::Yes, QMessageBox::Cancel);
}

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
std::unique_ptr<QMessageBox> error_box(QWidget* parent, const QString& text) {
    return build_box(parent, QMessageBox::Critical, text, QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Ok);
}

void set_responder(std::function<Reply(const Request&)> answer) {
    responder() = std::move(answer);
}
}  // namespace seams

}  // namespace kestrova::ui
