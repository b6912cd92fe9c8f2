// Writes what an X server's screen shows, as a PNG file: the screen's own
// pixels, read from the root window with its inferiors. xwd -root is no use
// for this: where windows use a colormap other than the screen's (Qt gives
// each program one of its own), it reads a window lying wholly within another
// of the same colormap through that other one, so a box over its program's
// main window comes out as the main window's covered part, black.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE.png (the screen of $DISPLAY)\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("QT_SCALE_FACTOR");
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "%s: the screen could not be read or written\n", argv[0]);
        return 1;
    }
    return 0;
}
