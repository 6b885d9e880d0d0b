#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication::setOrganizationName("Veloran");
    QApplication::setApplicationName("Veloran");
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle("Veloran");
    QPalette dark = window.palette();
    dark.setColor(QPalette::Window, QColor(0x0b, 0x0b, 0x10));
    window.setPalette(dark);
    window.setAutoFillBackground(true);
    window.setMinimumSize(802, 520);
    window.resize(1320, 860);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.move(screen->availableGeometry().center() - window.rect().center());
    window.show();
    return app.exec();
}
