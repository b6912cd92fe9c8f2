#include "ui/UiGeometry.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QScreen>
#include <QWidget>

namespace qub::ui {

int ScreenDpi() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return 96;
    const int dpi = qRound(screen->logicalDotsPerInch());
    return dpi > 0 ? dpi : 96;
}

int Scaled(int designed) {
    return designed * ScreenDpi() / 96;
}

int DesignScaled(int designed, const QFont& font) {
    const double byDpi = ScreenDpi() / 96.0;
    const double byFont = QFontMetrics(font).height() / 13.0;
    return qRound(designed * qMax(byDpi, byFont));
}

QRect ScreenRect() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect(0, 0, 1024, 768);
}

QRect WorkArea() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

QFont SystemUiFont() {
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont);
}

void CenterOnScreen(QWidget* window) {
    const QRect screen = ScreenRect();
    const QSize frame = window->frameGeometry().size();
    window->move(screen.left() + (screen.width() - frame.width()) / 2,
                 screen.top() + (screen.height() - frame.height()) / 2);
}

} // namespace qub::ui
