#include "ui/theme.hpp"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTranslator>

namespace kestrova::ui::theme {

namespace {

// The focus ring inside `rect`, over what is drawn there already.
void draw_focus_ring(QPainter* painter, const QRect& rect, qreal radius) {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    QPen pen(FOCUS_RING, FOCUS_RING_WIDTH);
    pen.setJoinStyle(Qt::RoundJoin);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    const qreal inset = FOCUS_RING_WIDTH / 2.0;
    painter->drawRoundedRect(QRectF(rect).adjusted(inset, inset, -inset, -inset), radius, radius);
    painter->restore();
}

// Fusion masks passwords with "●"; the program shows "•" everywhere. Fusion's own marks
// of the keyboard focus (a dim outline in the highlight colour, a thin frame round a
// text) are all but invisible on the dark theme: they become the theme's ring, on the
// edge of a button or drop-down menu and round a check box's text. Like Fusion's, the
// ring shows only once the keyboard has moved the focus, not after a click.
class KestrovaStyle : public QProxyStyle {
public:
    KestrovaStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        const bool keyboard_focus =
            (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange);
        if (element == PE_FrameFocusRect) {
            if (!(option->state & State_KeyboardFocusChange)) return;
            // A button's frame comes round its text; the ring goes on its edge. The themed
            // buttons' corners have a radius of 6.
            if (qobject_cast<const QPushButton*>(widget))
                draw_focus_ring(painter, widget->rect(), 6);
            else
                draw_focus_ring(painter, option->rect, 3);
            return;
        }
        if (element == PE_PanelButtonCommand && keyboard_focus) {
            // A button without a style sheet (the message boxes' and choosers').
            QStyleOption unfocused(*option);
            unfocused.state &= ~State_HasFocus;
            QProxyStyle::drawPrimitive(element, &unfocused, painter, widget);
            draw_focus_ring(painter, option->rect, 3);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget) const override {
        const bool keyboard_focus =
            (option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange);
        if (control == CC_ComboBox && keyboard_focus) {
            if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option)) {
                QStyleOptionComboBox unfocused(*combo);
                unfocused.state &= ~State_HasFocus;
                QProxyStyle::drawComplexControl(control, &unfocused, painter, widget);
                draw_focus_ring(painter, option->rect, 3);
                return;
            }
        }
        QProxyStyle::drawComplexControl(control, option, painter, widget);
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
    // No focus rule here: the style puts the focus ring on the button's edge (see
    // KestrovaStyle), over the button's own colour, so focus changes no size.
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
    // The focused border is 1 px wider and the padding 1 px narrower: same size, same text
    // position.
    field->setStyleSheet(QStringLiteral(
                             "QLineEdit { background-color: %1; color: %2; border: 1px solid %3;"
                             " border-radius: 6px; padding: 3px 8px; }"
                             "QLineEdit:focus { border: %4px solid %5; padding: 2px 7px; }")
                             .arg(hex(FIELD), hex(TEXT), hex(FIELD_BORDER), QString::number(FOCUS_RING_WIDTH),
                                  hex(FOCUS_RING)));
    if (masked) field->setEchoMode(QLineEdit::Password);
}

QLineEdit* password_field(QWidget* parent, const QString& placeholder) {
    auto* field = new QLineEdit(parent);
    style_field(field, true);
    field->setFixedSize(320, 42);
    field->setPlaceholderText(placeholder);
    return field;
}

QWidget* cancel_and_action_row(QWidget* parent, const QString& action_text, QPushButton*& cancel,
                               QPushButton*& action) {
    auto* row = new QFrame(parent);
    auto* buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(6, 0, 6, 0);
    buttons->setSpacing(12);
    cancel = new QPushButton(QStringLiteral("Abbrechen"), row);
    style_button(cancel, GREY_BUTTON);
    cancel->setFixedWidth(130);
    action = new QPushButton(action_text, row);
    style_button(action, BLUE);
    action->setFixedWidth(130);
    buttons->addWidget(cancel);
    buttons->addWidget(action);
    return row;
}

}  // namespace kestrova::ui::theme
