#pragma once
// The Qt windows behind the interfaces the lower layers use (common/UiHooks.h):
// message boxes, the message dialog, the server error dialog and the status
// window. The waiting and progress window stays with the host that was in
// force before (the driver's own, or the headless one).
#include "common/UiHooks.h"

#include <memory>

namespace qub {

// A host that shows the Qt windows; the progress window is made by fallback
// (the headless host when fallback is empty).
std::shared_ptr<UiHost> CreateQtUiHost(std::shared_ptr<UiHost> fallback);

// Installs the Qt host over the one in force. Without a display (no DISPLAY,
// no WAYLAND_DISPLAY, or Qt's offscreen platform) nothing is installed, so
// every box is answered by the headless host, unless evenWithoutDisplay is set
// (tests drive the real windows offscreen). Answers whether it installed.
bool InstallQtUiHost(bool evenWithoutDisplay = false);

// True when windows can be shown to a person: a display is named and Qt does
// not run on its offscreen platform.
bool HasDisplay();

// The platform's message box: Russian button captions, the application title
// as caption, the icon and buttons of the style bits; answers the pressed
// button's id (1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No).
int QtMessageBox(const QString& text, int flags);

} // namespace qub
