#pragma once
// Driving modal windows from a test: an action runs once the expected window
// has become the active modal window, and screenshots go to the build folder.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace qub::test {

// Runs action with the first modal (or, for modeless forms, visible top-level)
// window of type W once one appears; gives up after a while so that a failed
// test never hangs.
template <class W> void WhenShown(std::function<void(W*)> action, int attempts = 500) {
    QTimer::singleShot(10, qApp, [action, attempts] {
        W* window = qobject_cast<W*>(QApplication::activeModalWidget());
        if (!window) {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* candidate = qobject_cast<W*>(w); candidate && candidate->isVisible())
                    window = candidate;
        }
        if (window) {
            action(window);
            return;
        }
        if (attempts > 0)
            WhenShown<W>(action, attempts - 1);
    });
}

// Sends a key press and release to whatever has the focus inside the window.
inline void PressKey(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    QTest::keyClick(target, key, modifiers);
}

// Saves a picture of the window into the build folder and answers its path.
inline QString SaveShot(QWidget* window, const QString& name) {
    QDir().mkpath(QStringLiteral(QUB_UI_SHOTS_DIR));
    const QString path = QStringLiteral(QUB_UI_SHOTS_DIR) + QLatin1Char('/') + name + QStringLiteral(".png");
    window->grab().save(path);
    return path;
}

} // namespace qub::test
