#include "ui/theme.hpp"

#include <QApplication>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPalette>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QTranslator>

namespace kestrova::ui::theme {

namespace {

// Fusion masks passwords with "●"; the program shows "•" everywhere.
class KestrovaStyle : public QProxyStyle {
public:
    KestrovaStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

QPalette dark_palette() {
    QPalette palette;
    const QColor disabled_text{"#6b7785"};
    palette.setColor(QPalette::Window, WINDOW);
    palette.setColor(QPalette::WindowText, TEXT);
    palette.setColor(QPalette::Base, FIELD);
    palette.setColor(QPalette::AlternateBase, QColor{"#26313c"});
    palette.setColor(QPalette::ToolTipBase, QColor{"#2b3743"});
    palette.setColor(QPalette::ToolTipText, TEXT);
    palette.setColor(QPalette::PlaceholderText, QColor{"#7d8a97"});
    palette.setColor(QPalette::Text, TEXT);
    palette.setColor(QPalette::Button, QColor{"#2b3743"});
    palette.setColor(QPalette::ButtonText, TEXT);
    palette.setColor(QPalette::BrightText, QColor{"#ffffff"});
    palette.setColor(QPalette::Light, QColor{"#3a4856"});
    palette.setColor(QPalette::Midlight, QColor{"#303c48"});
    palette.setColor(QPalette::Mid, QColor{"#24303b"});
    palette.setColor(QPalette::Dark, QColor{"#141b22"});
    palette.setColor(QPalette::Shadow, QColor{"#0b1015"});
    palette.setColor(QPalette::Highlight, BLUE);
    palette.setColor(QPalette::HighlightedText, QColor{"#ffffff"});
    palette.setColor(QPalette::Link, QColor{"#31a6ff"});
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled_text);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled_text);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled_text);
    return palette;
}

QString hex(const QColor& colour) { return colour.name(QColor::HexRgb); }

}  // namespace

void prepare_application() {
    static bool prepared = false;
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (prepared || !application) return;
    prepared = true;

    QApplication::setStyle(new KestrovaStyle);
    QApplication::setPalette(dark_palette());
    QFont font = QApplication::font();
    font.setPixelSize(NORMAL_FONT_PIXELS);
    QApplication::setFont(font);

    // "Ja", "Nein", "Abbrechen" and the choosers' texts come from Qt's own translations.
    auto* translator = new QTranslator(application);
#ifdef Q_OS_WIN
    // No Qt installed on Windows: the program brings them along in translations/.
    const QString translations =
        QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
#else
    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#endif
    if (translator->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                         QStringLiteral("_"), translations))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
}

QFont pixel_font(int pixels, bool bold) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

void set_text_colour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

void style_button(QPushButton* button, const QColor& colour, bool left_aligned) {
    const QColor hover = colour == BLUE ? BLUE_HOVER : colour.lighter(115);
    const QColor pressed = colour == BLUE ? BLUE_PRESSED : colour.darker(115);
    QString sheet = QStringLiteral(
                        "QPushButton { background-color: %1; color: #ffffff; border: none;"
                        " border-radius: 6px; padding: 5px 16px; %4 }"
                        "QPushButton:hover { background-color: %2; }"
                        "QPushButton:pressed { background-color: %3; }"
                        "QPushButton:disabled { background-color: #3a4550; color: #8a96a3; }")
                        .arg(hex(colour), hex(hover), hex(pressed),
                             left_aligned ? QStringLiteral("text-align: left; padding-left: 14px; padding-right: 2px;")
                                          : QString());
    button->setStyleSheet(sheet);
    // Return in a dialog must never press a button by itself.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setCursor(Qt::PointingHandCursor);
}

void style_field(QLineEdit* field, bool masked) {
    field->setStyleSheet(QStringLiteral(
                             "QLineEdit { background-color: %1; color: %2; border: 1px solid %3;"
                             " border-radius: 6px; padding: 3px 8px; }"
                             "QLineEdit:focus { border-color: #31a6ff; }")
                             .arg(hex(FIELD), hex(TEXT), hex(FIELD_BORDER)));
    if (masked) field->setEchoMode(QLineEdit::Password);
}

}  // namespace kestrova::ui::theme
