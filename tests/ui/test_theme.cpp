// Keyboard focus on the dark theme: every kind of focusable widget shows a ring that
// stands out (WCAG non-text contrast, 3:1) against what it sits on, only while it has
// the focus, and without changing any size. Judged from rendered pixels.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "ui/application.hpp"
#include "ui/theme.hpp"
#include "ui/ui_test_support.hpp"

namespace kestrova::test {
namespace {

namespace theme = ui::theme;

// WCAG 2.1 relative luminance and contrast ratio.
double channel(int value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double luminance(QRgb colour) {
    return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) + 0.0722 * channel(qBlue(colour));
}
double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

bool near_ring(QRgb pixel) {
    const QRgb ring = theme::FOCUS_RING.rgb();
    return std::abs(qRed(pixel) - qRed(ring)) <= 12 && std::abs(qGreen(pixel) - qGreen(ring)) <= 12 &&
           std::abs(qBlue(pixel) - qBlue(ring)) <= 12;
}

QImage render(QWidget* widget) { return widget->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// The pixels of the ring's colour in `image`, and the most frequent of them exactly
// (the ring's fully covered pixels; the rest are its anti-aliased edge).
struct Ring {
    int pixels = 0;
    QRgb colour = 0;
};
Ring find_ring(const QImage& image) {
    Ring ring;
    QMap<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QRgb pixel = image.pixel(x, y) & 0xffffff; near_ring(pixel)) {
                ++ring.pixels;
                ++counts[pixel];
            }
    int best = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > best) best = it.value(), ring.colour = it.key();
    return ring;
}

// The colour that fills most of `image`: a widget's own background.
QRgb main_colour(const QImage& image) {
    QMap<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) & 0xffffff];
    QRgb best_colour = 0;
    int best = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > best) best = it.value(), best_colour = it.key();
    return best_colour;
}

// A window that holds one widget of each focusable kind, themed as the program does.
class FocusTest : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        theme::prepare_application();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        const auto add = [&](QWidget* widget) {
            widget->setParent(window.get());
            layout->addWidget(widget);
            return widget;
        };
        blue = static_cast<QPushButton*>(add(new QPushButton("Speichern")));
        theme::style_button(blue, theme::BLUE);
        grey = static_cast<QPushButton*>(add(new QPushButton("Abbrechen")));
        theme::style_button(grey, theme::GREY_BUTTON);
        red = static_cast<QPushButton*>(add(new QPushButton("Löschen")));
        theme::style_button(red, QColor("#8b2f35"));
        action = static_cast<QPushButton*>(add(new QPushButton("Jetzt verschlüsseln\nOrdner sichern")));
        theme::style_button(action, theme::BLUE, true);
        action->setFixedHeight(72);
        plain = static_cast<QPushButton*>(add(new QPushButton("Ja")));  // as in a message box
        field = static_cast<QLineEdit*>(add(new QLineEdit("/home/anna/Kestrova.7z")));
        theme::style_field(field);
        menu = static_cast<QComboBox*>(add(new QComboBox));
        menu->addItems({"3", "5", "10"});
        box = static_cast<QCheckBox*>(add(new QCheckBox("Arbeitsordner nach dem Start im Explorer öffnen")));
        window->resize(480, 420);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        // The focus rests on a widget that is not looked at, the first in the Tab order.
        parking = new QLineEdit(window.get());
        layout->addWidget(parking);
        QWidget::setTabOrder(parking, blue);
        parking->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
    }

    void TearDown() override {
        window.reset();
        UiTest::TearDown();
    }

    std::unique_ptr<QWidget> window;
    QPushButton* blue = nullptr;
    QPushButton* grey = nullptr;
    QPushButton* red = nullptr;
    QPushButton* action = nullptr;
    QPushButton* plain = nullptr;
    QLineEdit* field = nullptr;
    QComboBox* menu = nullptr;
    QCheckBox* box = nullptr;
    QLineEdit* parking = nullptr;
};

TEST_F(FocusTest, EveryKindOfWidgetShowsAVisibleRingOnlyWhileFocusedWithoutChangingSize) {
    const QRgb window_colour = main_colour(render(window.get()));
    EXPECT_EQ(window_colour, theme::WINDOW.rgb() & 0xffffff);

    const struct {
        const char* name;
        QWidget* widget;
        bool on_window;  // the ring sits on the window's colour, not on the widget's own
    } cases[] = {
        {"blue button", blue, false},   {"grey button", grey, false}, {"red button", red, false},
        {"action button", action, false}, {"plain button", plain, false}, {"text field", field, false},
        {"drop-down menu", menu, false},  {"check box", box, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parking->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
        const QSize size = c.widget->size();
        const QSize hint = c.widget->sizeHint();
        const QImage unfocused = render(c.widget);
        EXPECT_EQ(find_ring(unfocused).pixels, 0);

        // By the keyboard, as the ring is for its user.
        for (int press = 0; press < 20 && !c.widget->hasFocus(); ++press)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QApplication::processEvents();
        ASSERT_TRUE(c.widget->hasFocus());
        const QImage focused = render(c.widget);
        EXPECT_EQ(c.widget->size(), size);
        EXPECT_EQ(c.widget->sizeHint(), hint);

        // A closed frame has at least its width's worth of ring pixels.
        const Ring ring = find_ring(focused);
        EXPECT_GE(ring.pixels, c.widget->width()) << ring.pixels;
        const QRgb background = c.on_window ? window_colour : main_colour(unfocused);
        EXPECT_GE(contrast(ring.colour, background), 3.0)
            << std::hex << ring.colour << " on " << background;
        EXPECT_GE(contrast(ring.colour, window_colour), 3.0)
            << std::hex << ring.colour << " on " << window_colour;
    }
}

class MainWindowFocusTest : public UiTest {};

// Tab walks through the main window's buttons, and each step shows where it is.
TEST_F(MainWindowFocusTest, TabMovesAVisibleRing) {
    std::unique_ptr<ui::Application> main_window(new_application());
    main_window->show();
    main_window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main_window.get()));
    QImage before = render(main_window.get());
    EXPECT_EQ(find_ring(before).pixels, 0);
    std::vector<QWidget*> visited;
    for (int press = 1; press <= 4; ++press) {
        SCOPED_TRACE(press);
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : main_window.get(),
                        Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        const QImage now = render(main_window.get());
        EXPECT_NE(now, before);
        EXPECT_GE(find_ring(render(focus)).pixels, focus->width());
        EXPECT_GE(find_ring(now).pixels, focus->width());
        visited.push_back(focus);
        before = now;
    }
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(std::unique(visited.begin(), visited.end()), visited.end()) << "Tab stayed on one widget";
}

}  // namespace
}  // namespace kestrova::test
