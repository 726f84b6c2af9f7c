#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace kestrova::ui::theme {

// The one blue of themed buttons, and the colours that several windows share.
inline const QColor BLUE{"#1f6aa5"};
inline const QColor BLUE_HOVER{"#195a8d"};
inline const QColor BLUE_PRESSED{"#144a75"};
inline const QColor TEXT{"#dce4ee"};
inline const QColor WINDOW{"#1c242c"};
inline const QColor FIELD{"#222c36"};
inline const QColor FIELD_BORDER{"#3a4856"};
inline const QColor GREY_BUTTON{"#4b5563"};
// The keyboard focus: a 2 px ring, light enough to stand out at 3:1 or more against the
// buttons' colours, the fields and the window.
inline const QColor FOCUS_RING{"#9fd3ff"};
inline constexpr int FOCUS_RING_WIDTH = 2;
inline constexpr int NORMAL_FONT_PIXELS = 13;

// Once per process: Fusion with a dark palette, "•" as the password mask, fonts in
// pixels, and Qt's German texts for the standard buttons of boxes and choosers.
void prepare_application();

// The default font at `pixels` pixels (never points: sizes are screen units).
QFont pixel_font(int pixels, bool bold = false);

// Text colour of a label through its palette, so fonts set on it stay untouched.
void set_text_colour(QWidget* widget, const QColor& colour);

// A flat button with rounded corners in `colour`; `left_aligned` for two-line action buttons.
void style_button(QPushButton* button, const QColor& colour, bool left_aligned = false);

// A text field on the dark theme; `masked` shows every character as "•".
void style_field(QLineEdit* field, bool masked = false);

// The small dialogs' password field: masked, 320 × 42, with `placeholder`.
QLineEdit* password_field(QWidget* parent, const QString& placeholder);

// The small dialogs' last row: "Abbrechen" in grey and the action in blue, 130 wide each;
// the buttons are handed back through `cancel` and `action`.
QWidget* cancel_and_action_row(QWidget* parent, const QString& action_text, QPushButton*& cancel,
                               QPushButton*& action);

}  // namespace kestrova::ui::theme
