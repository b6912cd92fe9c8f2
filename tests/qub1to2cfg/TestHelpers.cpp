/*
 * Gives the editor tests three helpers: Windows-1251 bytes, a second reading of ini files through
 * Python's configparser, and ModalDriver. ModalDriver polls every 10 ms for the active modal
 * widget and hands it to actions queued from pressOk, pressButton and answerInput. Actions must be
 * queued before the click or show that opens the dialog, because the timer fires only while that
 * dialog's own event loop runs. Each action fills a BoxSeen, and record adds the button captions
 * and an optional screenshot.
 */
#include "TestHelpers.h"

#include "platform/CodePage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QInputDialog>
#include <QJsonDocument>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <algorithm>
#include <gtest/gtest.h>

namespace qub::test {

QByteArray cp1251(const QString& text) {
    return encode_code_page(text, QStringLiteral("CP1251"));
}

QJsonObject readIniWithPython(const QString& path, const QString& encoding) {
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral(QUB_SOURCE_DIR "/tests/qub1to2cfg/read_ini.py"), path, encoding});
    // The wait lasts at most 60 seconds. A timeout, a python3 that cannot start, or a nonzero exit
    // all fail the test and return an empty object, so later lookups in it find nothing.
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << "python3 read_ini.py failed: " << python.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

QString iniValue(const QJsonObject& file, const char* section, const char* key) {
    const QJsonValue value = file.value(QString::fromUtf8(section)).toObject().value(QString::fromUtf8(key));
    // Absent keys and non-string values both give a null QString, which lets callers tell a
    // missing key from an empty value.
    return value.isString() ? value.toString() : QString();
}

ModalDriver::ModalDriver() {
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, &ModalDriver::poll);
    timer_.start();
}

ModalDriver::~ModalDriver() = default;

void ModalDriver::expect(std::function<void(QWidget*)> action) {
    actions_.append(std::move(action));
}

void ModalDriver::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    // Ticks with no modal widget, or with one not yet visible, are skipped, so an action never
    // gets a dialog before it is shown.
    if (!modal || !modal->isVisible())
        return;
    if (actions_.isEmpty()) {
        // With no action left, the dialog is closed instead of left open, since an open modal
        // would hold the test inside its exec loop forever. Its title is kept for unexpected().
        unexpected_.append(modal->windowTitle());
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        return;
    }
    // The action leaves the queue before it runs, so a nested dialog it opens is matched with the
    // next action, not the same one.
    auto action = actions_.takeFirst();
    action(modal);
}

QString ScreenshotPath(const QString& name) {
    const QString folder = QStringLiteral(QUB_BINARY_DIR "/tests/qub1to2cfg/screenshots");
    QDir().mkpath(folder);
    return folder + u'/' + name + QStringLiteral(".png");
}

namespace {

// The captions of the dialog's push buttons from left to right, and its picture when asked for.
void record(BoxSeen* seen, QWidget* dialog) {
    QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>();
    // Sorting by x in the dialog's own coordinates gives the left-to-right order a user sees,
    // whatever order findChildren returns.
    std::sort(buttons.begin(), buttons.end(), [dialog](QPushButton* a, QPushButton* b) {
        return a->mapTo(dialog, QPoint()).x() < b->mapTo(dialog, QPoint()).x();
    });
    seen->buttons.clear();
    for (QPushButton* b : buttons)
        if (b->isVisible())
            seen->buttons.append(b->text());
    // Only visible buttons are recorded; the screenshot is taken only when the test named one in
    // shot.
    if (!seen->shot.isEmpty()) {
        EXPECT_TRUE(dialog->grab().save(ScreenshotPath(seen->shot)));
    }
}

} // namespace

std::function<void(QWidget*)> pressOk(BoxSeen* seen) {
    return pressButton(seen, QStringLiteral("ОК"));
}

std::function<void(QWidget*)> pressButton(BoxSeen* seen, const QString& caption) {
    return [seen, caption](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) {
            ADD_FAILURE() << "expected a message box, got " << w->metaObject()->className();
            w->close();
            return;
        }
        seen->shown = true;
        seen->title = box->windowTitle();
        seen->text = box->text();
        seen->icon = box->icon();
        record(seen, box);
        for (QAbstractButton* b : box->buttons()) {
            // Mnemonic ampersands are removed before comparing, so a caption such as "&Да" matches
            // "Да".
            if (b->text().remove(u'&') == caption) {
                b->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << caption.toStdString() << " in the box " << box->text().toStdString();
        // When no button matches, the box is rejected so that its exec loop ends and the test can
        // go on.
        box->reject();
    };
}

std::function<void(QWidget*)> answerInput(BoxSeen* seen, const QString& new_text) {
    return [seen, new_text](QWidget* w) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        if (!dialog) {
            ADD_FAILURE() << "expected an input dialog, got " << w->metaObject()->className();
            w->close();
            return;
        }
        seen->shown = true;
        seen->title = dialog->windowTitle() + u'|' + dialog->labelText();
        seen->text = dialog->textValue();
        // A null new_text means cancel. An empty but non-null string is still typed in and
        // accepted.
        if (!new_text.isNull())
            dialog->setTextValue(new_text);
        // The answer is set before recording, so a requested screenshot shows the dialog with the
        // typed text.
        record(seen, dialog);
        if (new_text.isNull()) {
            dialog->reject();
        } else {
            dialog->setTextValue(new_text);
            dialog->accept();
        }
    };
}

} // namespace qub::test
