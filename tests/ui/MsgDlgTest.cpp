/*
 * Tests TMsgDlg: button captions and their modal results, keyboard and window-close answers, the
 * error layout with its details button, full-stop handling, copying, folding details, sizing of
 * short and long messages, and how exception texts are split. The Dlg helper builds a dialog
 * through its setters and Init without showing it, so layout can be checked with isVisibleTo.
 * Interactive tests register a WhenShown handler first and then call a blocking static Show
 * function, so the handler must click, press a key or close, or the call would not return.
 */
#include "ui/MsgDlg.h"

#include "UiTestUtil.h"
#include "common/Exceptions.h"
#include "server/errors/NError.h"

#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <gtest/gtest.h>

namespace qub {
namespace {

using test::WhenShown;

// Builds a dialog the way ShowDlg does, without showing it.
struct Dlg {
    // Plain member so each test can reach the dialog's panels and buttons directly.
    TMsgDlg dlg;
    // Type, info, message and buttons are set before Init builds the layout; EXPECT rather than
    // ASSERT lets a failed Init be reported while the test still checks what was built.
    Dlg(TMsgDlgType type, const QString& msg, const QString& info, TMsgDlgButtons buttons) {
        dlg.SetDlgType(type);
        dlg.SetInfo(info);
        dlg.SetDlgMessage(msg);
        dlg.SetDlgBtns(buttons);
        EXPECT_TRUE(dlg.Init());
    }
    // Captions follow RowButtons order, so an empty list means no row buttons were created.
    QStringList Captions() const {
        QStringList captions;
        for (QPushButton* b : dlg.RowButtons())
            captions << b->text();
        return captions;
    }
};

// The expected captions follow the bit order of the flags, not the order passed to msgButtons:
// {mbYesToAll, mbAll, mbNoToAll, mbClose} yields "Все" first. mbHelp alone gives no row button at
// all.
TEST(MsgDlg, ButtonSetsBuildTheirCaptionsInBitOrder) {
    struct Case {
        TMsgDlgButtons buttons;
        QStringList captions;
    };
    const QList<Case> cases = {
        {msgButtons({mbYes, mbNo}), {"Да", "Нет"}},
        {msgButtons({mbNo, mbCancel}), {"Нет", "Нет"}},
        {msgButtons({mbOK}), {QStringLiteral("О") + "K"}},
        {msgButtons({mbAbort, mbRetry, mbIgnore}), {"Отмена", "Повторить", "Игнорировать"}},
        {msgButtons({mbYesToAll, mbAll, mbNoToAll, mbClose}),
         {"Все", "Нет для всех", "Да для всех", "Закрыть"}},
        {msgButtons({mbHelp}), {}},
    };
    for (const Case& c : cases) {
        Dlg d(mtConfirmation, "Продолжить?", QString(), c.buttons);
        EXPECT_EQ(d.Captions(), c.captions);
        // The row panel is shown exactly when there is at least one caption; isVisibleTo answers
        // without the dialog being on screen.
        EXPECT_EQ(d.dlg.pnlButtons->isVisibleTo(&d.dlg), !c.captions.isEmpty());
        // The details button panel stays hidden for a confirmation dialog.
        EXPECT_FALSE(d.dlg.pnlInfoBtns->isVisibleTo(&d.dlg));
    }
}

// Each case picks a row button by its position and names the modal result ShowConfirmation must
// return after it is clicked.
TEST(MsgDlg, ButtonsAnswerTheirModalResults) {
    struct Case {
        TMsgDlgButtons buttons;
        int index;
        int result;
    };
    for (const Case& c :
         {Case{msgButtons({mbYes, mbNo}), 0, mrYes}, Case{msgButtons({mbYes, mbNo}), 1, mrCancel},
          Case{msgButtons({mbNo, mbCancel}), 0, mrCancel}, Case{msgButtons({mbNo, mbCancel}), 1, mrCancel},
          Case{msgButtons({mbOK}), 0, mrOk}, Case{msgButtons({mbAbort, mbRetry, mbIgnore}), 0, mrAbort},
          Case{msgButtons({mbAbort, mbRetry, mbIgnore}), 1, mrRetry},
          Case{msgButtons({mbAbort, mbRetry, mbIgnore}), 2, mrIgnore},
          Case{msgButtons({mbAll, mbNoToAll, mbYesToAll}), 0, mrAll},
          Case{msgButtons({mbAll, mbNoToAll, mbYesToAll}), 1, mrNoToAll},
          Case{msgButtons({mbAll, mbNoToAll, mbYesToAll}), 2, mrYesToAll},
          Case{msgButtons({mbClose}), 0, mrClose}}) {
        // The handler is registered before the blocking call; the ASSERT stops the handler before
        // indexing past the row of buttons.
        WhenShown<TMsgDlg>([&c](TMsgDlg* dlg) {
            ASSERT_GT(dlg->RowButtons().size(), c.index);
            QPushButton* b = dlg->RowButtons().at(c.index);
            ASSERT_TRUE(b->isVisible());
            QTest::mouseClick(b, Qt::LeftButton);
        });
        // Streaming the index names the failing case, since several cases share the same button
        // set.
        EXPECT_EQ(TMsgDlg::ShowConfirmation(nullptr, "Вопрос", c.buttons), c.result) << c.index;
    }
}

TEST(MsgDlg, EnterPressesTheDefaultButton) {
    // With Yes and No, Return yields mrYes, the answer of the default button.
    WhenShown<TMsgDlg>([](TMsgDlg* dlg) { test::PressKey(dlg, Qt::Key_Return); });
    EXPECT_EQ(TMsgDlg::ShowWarning(nullptr, "Внимание", msgButtons({mbYes, mbNo})), mrYes);
}

TEST(MsgDlg, EscapeAnswersTwoOrPressesTheCancelButton) {
    WhenShown<TMsgDlg>([](TMsgDlg* dlg) { test::PressKey(dlg, Qt::Key_Escape); });
    // With zero buttons there is nothing to click, so Escape is the way out and answers mrCancel.
    EXPECT_EQ(TMsgDlg::ShowInformation(nullptr, "Готово", 0), mrCancel) << "no buttons: only Esc leaves";
    WhenShown<TMsgDlg>([](TMsgDlg* dlg) { test::PressKey(dlg, Qt::Key_Escape); });
    // When a cancel-like button exists, Escape presses it: Abort answers mrAbort here rather than
    // mrCancel.
    EXPECT_EQ(TMsgDlg::ShowWarning(nullptr, "Прервать?", msgButtons({mbAbort, mbRetry})), mrAbort);
    // Closing the window answers mrCancel even when the only button is Yes.
    WhenShown<TMsgDlg>([](TMsgDlg* dlg) { dlg->close(); });
    EXPECT_EQ(TMsgDlg::ShowWarning(nullptr, "Закрыть окном", msgButtons({mbYes})), mrCancel);
}

// An error dialog ignores the requested buttons and builds no row buttons; it answers through
// btnOk and unfolds details through btnInfo.
TEST(MsgDlg, ErrorDialogHasOnlyOkAndDetailsButton) {
    Dlg d(mtError, "Сбой", "Подробности сбоя", msgButtons({mbYes, mbNo, mbAbort}));
    EXPECT_TRUE(d.dlg.RowButtons().isEmpty());
    EXPECT_FALSE(d.dlg.pnlButtons->isVisibleTo(&d.dlg));
    EXPECT_TRUE(d.dlg.pnlInfoBtns->isVisibleTo(&d.dlg));
    EXPECT_TRUE(d.dlg.btnOk->isDefault());
    // ">>" is the folded caption; it turns to "<<" once details are unfolded.
    EXPECT_EQ(d.dlg.btnInfo->text(), ">>");
    EXPECT_TRUE(d.dlg.btnInfo->isEnabled());

    WhenShown<TMsgDlg>([](TMsgDlg* dlg) { QTest::mouseClick(dlg->btnOk, Qt::LeftButton); });
    // The result is mrOk although only mbYes was asked for.
    EXPECT_EQ(TMsgDlg::ShowDlg(mtError, nullptr, "Сбой", QString(), msgButtons({mbYes})), mrOk);
    WhenShown<TMsgDlg>([](TMsgDlg* dlg) { test::PressKey(dlg, Qt::Key_Escape); });
    EXPECT_EQ(TMsgDlg::ShowDlg(mtError, nullptr, "Сбой", QString(), 0), mrCancel);
}

// The message is trimmed, including a trailing CRLF, and gets a "." unless it already ends in ".",
// "?" or "!". An empty warning stays empty, while a whitespace-only error becomes "Ошибка.".
TEST(MsgDlg, FullStopIsAppendedOnlyWithoutFinalPunctuation) {
    struct Case {
        TMsgDlgType type;
        QString in;
        QString out;
    };
    for (const Case& c :
         {Case{mtInformation, "Файл скопирован", "Файл скопирован."},
          Case{mtInformation, "  Готово!\r\n", "Готово!"}, Case{mtWarning, "Точно?", "Точно?"},
          Case{mtWarning, "Конец.", "Конец."}, Case{mtWarning, "", ""}, Case{mtError, " \t", "Ошибка."}}) {
        Dlg d(c.type, c.in, QString(), msgButtons({mbOK}));
        EXPECT_EQ(d.dlg.DlgMessage(), c.out);
        // The message area must show the same normalised text that DlgMessage returns.
        EXPECT_EQ(d.dlg.memMsg->toPlainText(), c.out);
    }
}

// The copied text is the message with its full stop, then CRLF, then the details, even though a
// warning never shows its details.
TEST(MsgDlg, CopyTakesMessageAndDetailsEvenWhenDetailsCannotUnfold) {
    Dlg d(mtWarning, "Предупреждение сервера", "Строка 1\r\nСтрока 2", msgButtons({mbOK}));
    EXPECT_FALSE(d.dlg.pnlInfoBtns->isVisibleTo(&d.dlg)) << "only error dialogs unfold details";
    // Shown so that focus and key events reach the child widgets.
    d.dlg.show();
    QApplication::clipboard()->clear();
    // Ctrl+C in the message area wins over the area's own copy.
    d.dlg.memMsg->setFocus();
    QTest::keyClick(d.dlg.memMsg, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Предупреждение сервера.\r\nСтрока 1\r\nСтрока 2"));
    QApplication::clipboard()->clear();
    // Ctrl+C gives the same text when a row button, not the message area, receives it.
    QTest::keyClick(d.dlg.RowButtons().first(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Предупреждение сервера.\r\nСтрока 1\r\nСтрока 2"));
    d.dlg.hide();
}

TEST(MsgDlg, DetailsFoldOutAndBack) {
    {
        // Empty info leaves nothing to unfold, so btnInfo is disabled; the inner block destroys
        // this dialog before the next one.
        Dlg d(mtError, "Нет деталей", QString(), 0);
        EXPECT_FALSE(d.dlg.btnInfo->isEnabled());
    }
    Dlg d(mtError, "Ошибка при обновлении", "Стек вызовов:\r\nmodule.cpp:10\r\nmodule.cpp:20", 0);
    d.dlg.show();
    // Events are processed so the folded layout has settled before its height is taken as the
    // reference.
    QApplication::processEvents();
    const int folded = d.dlg.height();
    // Folded, an error dialog can only grow in width; unfolded also in height.
    EXPECT_EQ(d.dlg.minimumHeight(), d.dlg.maximumHeight());
    EXPECT_EQ(d.dlg.minimumWidth(), d.dlg.width());
    EXPECT_EQ(d.dlg.maximumWidth(), QWIDGETSIZE_MAX);
    QTest::mouseClick(d.dlg.btnInfo, Qt::LeftButton);
    EXPECT_EQ(d.dlg.maximumHeight(), QWIDGETSIZE_MAX);
    // Unfolded, the height range opens up and the current height sits above the minimum.
    EXPECT_LT(d.dlg.minimumHeight(), d.dlg.height());
    EXPECT_TRUE(d.dlg.InfoVisible());
    EXPECT_EQ(d.dlg.btnInfo->text(), "<<");
    EXPECT_GT(d.dlg.height(), folded);
    // The details area holds the info with CRLF turned into LF.
    EXPECT_EQ(d.dlg.memInfo->toPlainText(), "Стек вызовов:\nmodule.cpp:10\nmodule.cpp:20");
    test::SaveShot(&d.dlg, QStringLiteral("message-dialog-error-details"));
    QTest::mouseClick(d.dlg.btnInfo, Qt::LeftButton);
    EXPECT_FALSE(d.dlg.InfoVisible());
    EXPECT_EQ(d.dlg.btnInfo->text(), ">>");
    // Folding again restores exactly the folded height.
    EXPECT_EQ(d.dlg.height(), folded);
    d.dlg.hide();
}

TEST(MsgDlg, ShortMessageIsCentredAndLongOnesWrapOrScroll) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    {
        Dlg d(mtInformation, "Процесс обновления завершен", QString(), msgButtons({mbOK}));
        // The mask drops the vertical alignment bits, so only horizontal centring is compared.
        EXPECT_EQ(d.dlg.memMsg->document()->defaultTextOption().alignment() & Qt::AlignHorizontal_Mask,
                  Qt::AlignHCenter);
        EXPECT_LT(d.dlg.width(), 429);
        d.dlg.show();
        test::SaveShot(&d.dlg, QStringLiteral("message-dialog-information"));
        d.dlg.hide();
    }
    {
        // Sixty words on one line force wrapping: width stays within half the screen plus 20, the
        // top panel grows beyond 60 pixels and no vertical scroll bar appears.
        QString longLine;
        for (int i = 0; i < 60; ++i)
            longLine += QStringLiteral("слово%1 ").arg(i);
        Dlg d(mtWarning, longLine, QString(), msgButtons({mbYes, mbNo}));
        EXPECT_LE(d.dlg.width(), screen.width() / 2 + 20);
        EXPECT_GT(d.dlg.pnlTop->height(), 60) << "wrapped into several lines";
        EXPECT_EQ(d.dlg.memMsg->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        d.dlg.show();
        test::SaveShot(&d.dlg, QStringLiteral("message-dialog-warning-wrapped"));
        d.dlg.hide();
    }
    {
        // Two hundred lines cannot fit, so the message area always scrolls and the dialog stays
        // within a third of the work area plus 40.
        QStringList lines;
        for (int i = 0; i < 200; ++i)
            lines << QStringLiteral("Строка %1").arg(i);
        Dlg d(mtWarning, lines.join("\r\n"), QString(), msgButtons({mbOK}));
        EXPECT_EQ(d.dlg.memMsg->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_LE(d.dlg.height(), work.height() / 3 + 40);
    }
}

TEST(MsgDlg, ShowExceptionTakesTextsFromServerAndComErrors) {
    QString msg, info;
    // An ENError text is split at <ALTERMSG>: the part before becomes the message, the part after
    // becomes the info with LF turned into CRLF.
    TMsgDlg::ExceptionTexts(ENError("Текст<ALTERMSG>Детали\nвторая строка"), msg, info);
    EXPECT_EQ(msg, "Текст");
    EXPECT_EQ(info, "Детали\r\nвторая строка");

    // Error XML gives MESSAGE as the message and ALTERMSG as the info, both read from CDATA.
    TMsgDlg::ExceptionTexts(EOleException("<ERROR><X><MESSAGE><![CDATA[Отказ]]></MESSAGE></"
                                          "X><ALTERMSG><![CDATA[Где\nи как]]></ALTERMSG></ERROR>",
                                          -1),
                            msg, info);
    EXPECT_EQ(msg, "Отказ");
    EXPECT_EQ(info, "Где\r\nи как");

    // Text that does not parse as XML is kept whole as the message, with empty info.
    TMsgDlg::ExceptionTexts(EOleException("Не XML <", -1), msg, info);
    EXPECT_EQ(msg, "Не XML <");
    EXPECT_EQ(info, "");

    // A standard exception gives its what() text; the info is not checked here.
    TMsgDlg::ExceptionTexts(std::runtime_error("plain"), msg, info);
    EXPECT_EQ(msg, "plain");

    QString shownMessage;
    // ShowException opens an error dialog with details enabled, and the shown message gets the
    // appended full stop.
    WhenShown<TMsgDlg>([&](TMsgDlg* dlg) {
        shownMessage = dlg->DlgMessage();
        EXPECT_EQ(dlg->DlgType(), mtError);
        EXPECT_TRUE(dlg->btnInfo->isEnabled());
        dlg->btnOk->click();
    });
    TMsgDlg::ShowException(nullptr, ENError("Нет связи<ALTERMSG>подробно"));
    EXPECT_EQ(shownMessage, "Нет связи.");
}

} // namespace
} // namespace qub
