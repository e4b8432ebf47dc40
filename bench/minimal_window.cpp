// SPDX-License-Identifier: GPL-3.0-or-later
// The yardstick for the program's start-up time: the least a Qt Widgets program does to show a
// window of the main window's size and caption.

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tonvare"));
    window.resize(331, 55);
    window.show();
    return QApplication::exec();
}
