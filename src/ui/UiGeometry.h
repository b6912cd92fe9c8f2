#pragma once
// Small helpers shared by the windows: designed sizes scaled to the screen,
// the system's user-interface font, and the screen a window stands on.
#include <QFont>
#include <QRect>

class QWidget;

namespace qub::ui {

// A designed length (pixels at 96 dots per inch) scaled to the screen's resolution.
int Scaled(int designed);
// A designed length scaled like Scaled, and further by how much taller the
// font's lines are than the 13-pixel lines of the designed 8-point font, so
// that texts keep fitting their controls.
int DesignScaled(int designed, const QFont& font);
// The screen's logical resolution in dots per inch (96 when no screen is known).
int ScreenDpi();
// The whole screen's rectangle and its work area (the screen less panels).
QRect ScreenRect();
QRect WorkArea();
// The system's user-interface font, used where Windows would use its icon-title
// font or a fixed Windows font.
QFont SystemUiFont();
// Moves a top-level window so that its frame stands at the centre of the screen.
void CenterOnScreen(QWidget* window);
// Makes a box or dialog about to be shown stand above the run's own
// stay-on-top windows (the progress window) and take the keyboard focus when
// it appears. With own_by_run it becomes a window of the topmost of them (the
// window manager keeps such a window above its owner); call it so only for a
// window that is gone before that owner is. Without it the window stays on top
// itself.
void StandAboveRunWindows(QWidget* window, bool own_by_run);

} // namespace qub::ui
