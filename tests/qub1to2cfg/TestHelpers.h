#pragma once
// Helpers of the editor's tests: fixture files in Windows-1251, an independent
// ini reader (Python's configparser) and a driver for modal dialogs.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

class QWidget;

namespace qub::test {

// The text in Windows-1251, as the converter's files are written.
QByteArray cp1251(const QString& text);

// The file read by Python's configparser in the given encoding:
// {section: {key: value}}, keys as written. Fails the test when Python fails.
QJsonObject readIniWithPython(const QString& path, const QString& encoding);

// The value of key in section of a readIniWithPython result (null when absent).
QString iniValue(const QJsonObject& file, const char* section, const char* key);

// Answers modal dialogs as they open: each one is handed to the next queued
// action; one that opens when no action is left is recorded and rejected.
class ModalDriver : public QObject {
public:
    ModalDriver();
    ~ModalDriver() override;
    // Queues the action for the next modal dialog.
    void expect(std::function<void(QWidget*)> action);
    // Actions not yet used.
    int pending() const { return int(actions_.size()); }
    // Window titles of dialogs that opened without an action.
    QStringList unexpected() const { return unexpected_; }

private:
    void poll();
    QList<std::function<void(QWidget*)>> actions_;
    QStringList unexpected_;
    QTimer timer_;
};

// What a message box showed.
struct BoxSeen {
    QString title;
    QString text;
    int icon = -1;
    bool shown = false;
    // Captions of its buttons, left to right.
    QStringList buttons;
    // When set before the box opens: a picture of the box is saved under this
    // name (see ScreenshotPath).
    QString shot;
};

// Where a test's picture of a window named name goes: the screenshots folder
// of the editor's tests in the build folder.
QString ScreenshotPath(const QString& name);
// An action for ModalDriver that records a message box and presses OK.
std::function<void(QWidget*)> pressOk(BoxSeen* seen);
// An action for ModalDriver that records a message box and presses the button with that caption.
std::function<void(QWidget*)> pressButton(BoxSeen* seen, const QString& caption);
// An action for ModalDriver that records an input dialog's title, prompt and
// text, then accepts it with new_text (or cancels when new_text is null).
std::function<void(QWidget*)> answerInput(BoxSeen* seen, const QString& new_text);

} // namespace qub::test
