// Builds the one main window and runs the event loop until that window has finished.

#include <QApplication>

#include "ui/program.hpp"

int main(int argc, char** argv) {
    QApplication toolkit(argc, argv);
    return kestrova::ui::run_program();
}
