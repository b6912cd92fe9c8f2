/*
 * Tests the status window through TStatusFormAdapter and the IStatusForm returned by
 * CreateStatusForm. The tests cover which buttons the flag bits show, the designed texts and
 * starting values, how marquee mode keeps the stored maximum and position, and what ShowModal
 * answers for buttons, keys and Close. They also check what happens to the window when the last
 * reference goes. Every modal test schedules its action with WhenShown before calling ShowModal,
 * because ShowModal blocks in its loop until something inside that loop makes it return.
 */
#include "ui/StatusForm.h"

#include "UiTestUtil.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <gtest/gtest.h>

namespace qub {
namespace {

using test::WhenShown;

// Bit 1 shows the cancel button and bit 2 the background button. The case 4|1 = 5 shows that a
// higher bit changes nothing: only cancel is visible. isVisibleTo(form) asks about each button's
// own visibility while the form itself is still hidden.
TEST(StatusForm, ButtonsFollowTheTwoFlagBits) {
    struct Case {
        int flags;
        bool cancel;
        bool background;
    };
    for (const Case& c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true},
                          Case{3, true, true}, Case{4 | 1, true, false}}) {
        TStatusFormAdapter adapter(c.flags);
        TStatusForm* form = adapter.Form();
        EXPECT_FALSE(form->isVisible()) << "creation must not show the window";
        EXPECT_EQ(form->btnCancel->isVisibleTo(form), c.cancel) << c.flags;
        EXPECT_EQ(form->btnBackground->isVisibleTo(form), c.background) << c.flags;
        EXPECT_EQ(form->btnCancel->text(), QStringLiteral("Отмена"));
        EXPECT_EQ(form->btnBackground->text(), QStringLiteral("Скрыть"));
        // Only the case with both buttons is shown, because comparing the button positions needs
        // the geometry of a laid-out, visible window. The background button must end left of the
        // cancel button.
        if (c.flags == 3) {
            adapter.Show();
            EXPECT_LT(form->btnBackground->geometry().right(), form->btnCancel->geometry().left());
            // A typical report: a long task name and a determinate bar.
            adapter.SetInfo(QStringLiteral("Сравнение файлов клиентской части с эталонной копией на сервере "
                                           "приложений: компоненты «Клиентское приложение» и «Конфигурация "
                                           "подключения», отчёты, справка и служебные программы клиента"));
            adapter.SetMax(10);
            adapter.SetPosition(4);
            // With maximum 10 and position 4, the saved status-window.png shows a bar 40% full
            // under the long task text.
            test::SaveShot(form, QStringLiteral("status-window"));
        }
    }
}

// CreateStatusForm(3) starts with the caption "Выполнение...", empty info, determinate mode and a
// range of 0..100 at position 0. SetInfo is then answered back unchanged.
TEST(StatusForm, DesignedTextsAndEmptyInfo) {
    auto status = CreateStatusForm(3);
    EXPECT_EQ(status->GetCaption(), QStringLiteral("Выполнение..."));
    EXPECT_EQ(status->GetInfo(), QString());
    EXPECT_TRUE(status->GetProgressMode());
    EXPECT_EQ(status->GetMax(), 100);
    EXPECT_EQ(status->GetPosition(), 0);
    status->SetInfo(QStringLiteral("Загрузка файлов"));
    EXPECT_EQ(status->GetInfo(), QStringLiteral("Загрузка файлов"));
}

// In marquee mode the bar's own maximum is 0, yet GetMax and GetPosition still answer the stored
// 10 and 4. The position 7 set during marquee mode is applied when determinate mode returns, so
// the bar then shows maximum 10 and value 7.
TEST(StatusForm, MarqueeKeepsMaximumAndPosition) {
    TStatusFormAdapter adapter(1);
    adapter.SetMax(10);
    adapter.SetPosition(4);
    adapter.SetProgressMode(false);
    EXPECT_FALSE(adapter.GetProgressMode());
    EXPECT_EQ(adapter.Form()->ProgressBar->maximum(), 0) << "a marquee bar has an empty range";
    EXPECT_EQ(adapter.GetMax(), 10);
    EXPECT_EQ(adapter.GetPosition(), 4);
    adapter.SetPosition(7); // reports while the bar moves are kept for later
    adapter.SetProgressMode(true);
    EXPECT_EQ(adapter.Form()->ProgressBar->maximum(), 10);
    EXPECT_EQ(adapter.Form()->ProgressBar->value(), 7);
}

TEST(StatusForm, ModalResultsOfButtonsKeysAndClose) {
    // "Скрыть" hides and answers 1.
    {
        // The action is queued before ShowModal because ShowModal only returns once the click
        // inside its loop has answered.
        TStatusFormAdapter adapter(3);
        WhenShown<TStatusForm>([](TStatusForm* f) { f->btnBackground->click(); });
        EXPECT_EQ(adapter.ShowModal(), mrOk);
        EXPECT_FALSE(adapter.Form()->isVisible());
    }
    // "Отмена" and Esc while it is visible answer 2.
    {
        // One adapter runs two modal loops in turn, so a window cancelled once can be shown
        // modally again.
        TStatusFormAdapter adapter(1);
        WhenShown<TStatusForm>([](TStatusForm* f) { f->btnCancel->click(); });
        EXPECT_EQ(adapter.ShowModal(), mrCancel);
        WhenShown<TStatusForm>([](TStatusForm* f) { QTest::keyClick(f, Qt::Key_Escape); });
        EXPECT_EQ(adapter.ShowModal(), mrCancel);
    }
    // Close called by the program while the loop runs answers 8.
    {
        TStatusFormAdapter adapter(3);
        WhenShown<TStatusForm>([&adapter](TStatusForm*) { adapter.Close(); });
        EXPECT_EQ(adapter.ShowModal(), mrClose);
    }
}

// With flags 2 the cancel button is hidden, so Esc is ignored. After the events are processed, the
// window is still visible and still in its modal loop. Closing it through the title bar's close()
// still answers mrCancel.
TEST(StatusForm, EscapeIsIgnoredWithoutCancelButCloseBoxAnswersTwo) {
    TStatusFormAdapter adapter(2);
    bool stillOpenAfterEsc = false;
    WhenShown<TStatusForm>([&](TStatusForm* f) {
        QTest::keyClick(f, Qt::Key_Escape);
        QApplication::processEvents();
        stillOpenAfterEsc = f->isVisible() && f->InModalLoop();
        f->close(); // the title bar's close box
    });
    EXPECT_EQ(adapter.ShowModal(), mrCancel);
    EXPECT_TRUE(stillOpenAfterEsc);
}

// Hide during the modal loop only hides the window and leaves the loop running. Show makes it
// visible again, and Close then ends the loop with mrClose.
TEST(StatusForm, HideAndShowDuringModalKeepTheLoop) {
    TStatusFormAdapter adapter(3);
    bool hiddenButModal = false;
    bool shownAgain = false;
    WhenShown<TStatusForm>([&](TStatusForm* f) {
        adapter.Hide();
        QApplication::processEvents();
        hiddenButModal = !f->isVisible() && f->InModalLoop();
        adapter.Show();
        QApplication::processEvents();
        shownAgain = f->isVisible();
        adapter.Close();
    });
    EXPECT_EQ(adapter.ShowModal(), mrClose);
    EXPECT_TRUE(hiddenButModal);
    EXPECT_TRUE(shownAgain);
}

// Without a modal loop, the buttons and Esc leave the window visible. Close hides it, and a second
// Close on a hidden, non-modal form changes nothing.
TEST(StatusForm, ModelessButtonsHaveNoEffectAndCloseHides) {
    auto status = CreateStatusForm(3);
    auto* adapter = static_cast<TStatusFormAdapter*>(status.get());
    status->Show();
    EXPECT_TRUE(adapter->Form()->isVisible());
    adapter->Form()->btnBackground->click();
    adapter->Form()->btnCancel->click();
    QTest::keyClick(adapter->Form(), Qt::Key_Escape);
    EXPECT_TRUE(adapter->Form()->isVisible());
    status->Close();
    EXPECT_FALSE(adapter->Form()->isVisible());
    status->Close(); // neither modal nor visible: nothing happens
    EXPECT_FALSE(adapter->Form()->isVisible());
}

// Leaving the scope drops the last reference, which schedules the form for deferred deletion.
// Delivering the DeferredDelete events is what lets the QPointer become null.
TEST(StatusForm, LastReferenceClosesTheWindow) {
    QPointer<TStatusForm> form;
    {
        auto status = CreateStatusForm(1);
        form = static_cast<TStatusFormAdapter*>(status.get())->Form();
        status->Show();
        ASSERT_TRUE(form->isVisible());
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(form.isNull());
}

TEST(StatusForm, ReleasingTheLastReferenceInsideTheModalLoopEndsItSafely) {
    auto status = CreateStatusForm(1);
    IStatusForm* raw = status.get();
    // The owning pointer is emptied from inside the modal loop, so ShowModal is called through
    // raw. The test expects that loop to end with mrClose.
    WhenShown<TStatusForm>([&status](TStatusForm*) { status.reset(); });
    EXPECT_EQ(raw->ShowModal(), mrClose);
    // The form is deleted here, only after ShowModal has returned.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
} // namespace qub
