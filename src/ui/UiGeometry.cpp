/*
 * Gives screen metrics with fixed fallbacks when no screen exists, scales designed lengths from a
 * 96-DPI design, and positions top-level windows. StandAboveRunWindows puts a window above any
 * visible stay-on-top window and attaches RaiseWhenShown, which raises and activates the window
 * once it is shown.
 */
#include "ui/UiGeometry.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace qub::ui {

int ScreenDpi() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, or with a non-positive DPI, the designed 96 is used.
    if (!screen)
        return 96;
    const int dpi = qRound(screen->logicalDotsPerInch());
    return dpi > 0 ? dpi : 96;
}

int Scaled(int designed) {
    // Integer scaling truncates: 10 at 144 DPI gives 15, and 5 at 120 DPI gives 6.
    return designed * ScreenDpi() / 96;
}

int DesignScaled(int designed, const QFont& font) {
    const double byDpi = ScreenDpi() / 96.0;
    // The design font is 13 pixels high. At 96 DPI with a 16-pixel font, the factor is max(1.0,
    // 1.23), so 100 becomes 123.
    const double byFont = QFontMetrics(font).height() / 13.0;
    return qRound(designed * qMax(byDpi, byFont));
}

QRect ScreenRect() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect(0, 0, 1024, 768);
}

QRect WorkArea() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Unlike ScreenRect, this leaves out the space taken by panels and docks.
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

QFont SystemUiFont() {
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont);
}

namespace {

// Raises the window and gives it the keyboard once it is shown.
class RaiseWhenShown : public QObject {
public:
    // As a child of the window, the filter is deleted with it.
    explicit RaiseWhenShown(QWidget* window) : QObject(window) { window->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* window = static_cast<QWidget*>(watched);
            // Deferred to the next event-loop turn, after the show has been handled; the window as
            // context drops the call if the window is destroyed first.
            QTimer::singleShot(0, window, [window] {
                // The offscreen platform has no stacking order or focus to change.
                if (QGuiApplication::platformName() != QLatin1String("offscreen"))
                    window->raise();
                window->activateWindow();
            });
        }
        // Returning false lets the Show event still reach the window.
        return false;
    }
};

} // namespace

void StandAboveRunWindows(QWidget* window, bool own_by_run) {
    // Installs the filter only once per window.
    if (window->findChild<RaiseWhenShown*>(QString(), Qt::FindDirectChildrenOnly) == nullptr)
        new RaiseWhenShown(window);
    QWidget* owner = nullptr;
    // The last visible stay-on-top top-level window that is neither this window nor one of its
    // descendants becomes the owner.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != window && w->isVisible() && (w->windowFlags() & Qt::WindowStaysOnTopHint) &&
            !window->isAncestorOf(w))
            owner = w;
    if (!owner)
        return;
    const Qt::WindowFlags flags = window->windowFlags() | Qt::WindowStaysOnTopHint;
    // Only a parentless window is reparented, and only when asked; otherwise it just gains the
    // stay-on-top flag.
    if (own_by_run && window->parentWidget() == nullptr)
        window->setParent(owner, flags);
    else
        window->setWindowFlags(flags);
}

void CenterOnScreen(QWidget* window) {
    const QRect screen = ScreenRect();
    const QSize frame = window->frameGeometry().size();
    window->move(screen.left() + (screen.width() - frame.width()) / 2,
                 screen.top() + (screen.height() - frame.height()) / 2);
}

} // namespace qub::ui
