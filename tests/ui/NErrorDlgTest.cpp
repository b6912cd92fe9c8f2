/*
 * Tests TNErrorDlg: how ignorable and "ignore all" flags choose the title and buttons, how a
 * server error XML turns into a list of entries with flags and images, the copy format, fallbacks
 * when the answer has no list, which tabs unfolding shows depending on content and the "developer"
 * variable, and how each fold state keeps its height. Init takes the server answer, the message,
 * the details, the ignorable flag and the ignore-all flag in that order; ErrorDialogData carries
 * the same five values for ShowDlg.
 */
#include "ui/NErrorDlg.h"

#include "UiTestUtil.h"
#include "server/errors/NError.h"

#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace qub {
namespace {

using test::WhenShown;

// Sets the environment variable "developer" for one test.
class DeveloperEnv {
public:
    // A null value removes the variable; any other value sets it exactly as given.
    explicit DeveloperEnv(const char* value) {
        if (value)
            qputenv("developer", value);
        else
            qunsetenv("developer");
    }
    // The destructor removes the variable rather than restoring an earlier value.
    ~DeveloperEnv() { qunsetenv("developer"); }
};

// Three lower-case list items with flags 0, 1 and no flags attribute; the second message is split
// over two CDATA sections that are read as one text.
const QString kThreeErrors = QStringLiteral(
    "<ERROR code=\"5\"><MESSAGE><![CDATA[Общее]]></MESSAGE>"
    "<error-list>"
    "<ITEM flags=\"0\"><MESSAGE><![CDATA[Первая ошибка]]></MESSAGE></ITEM>"
    "<ITEM flags=\"1\"><MESSAGE><![CDATA[Предупреждение: ]]><![CDATA[остаток меньше нуля]]></MESSAGE></ITEM>"
    "<ITEM><MESSAGE><![CDATA[Третья ошибка, длинная: счёт 40101810 не найден в справочнике "
    "лицевых счетов получателя бюджетных средств]]></MESSAGE></ITEM>"
    "</error-list></ERROR>");

// Without ignoring, canIgnoreAll changes nothing: Cancel is the only button, captioned "OK" and
// default, and the message becomes one entry with flags 0.
TEST(NErrorDlg, NonIgnorableErrorShowsOnlyOk) {
    for (bool canIgnoreAll : {false, true}) {
        TNErrorDlg dlg;
        dlg.Init(QString(), "Сервер отказал", "детали", false, canIgnoreAll);
        EXPECT_EQ(dlg.panTitleMsg->text(), "Ошибки при выполнении операции.");
        EXPECT_FALSE(dlg.btnYes->isVisibleTo(&dlg));
        EXPECT_FALSE(dlg.btnYesToAll->isVisibleTo(&dlg));
        EXPECT_TRUE(dlg.btnCancel->isVisibleTo(&dlg));
        EXPECT_EQ(dlg.btnCancel->text(), "OK");
        EXPECT_TRUE(dlg.btnCancel->isDefault());
        ASSERT_EQ(dlg.Entries().size(), 1);
        EXPECT_EQ(dlg.Entries().at(0).Msg, "Сервер отказал");
        EXPECT_EQ(dlg.Entries().at(0).Flags, 0);
    }
    WhenShown<TNErrorDlg>([](TNErrorDlg* dlg) { test::PressKey(dlg, Qt::Key_Return); });
    // Return presses the default Cancel, so the answer is mrCancel.
    EXPECT_EQ(TNErrorDlg::ShowDlg(ErrorDialogData{QString(), "Сбой", QString(), false, true}), mrCancel);
}

// An ignorable error asks in its title, makes Yes the default, captions Cancel "Нет" and gives its
// single entry flags 1; Yes to all stays hidden without canIgnoreAll.
TEST(NErrorDlg, IgnorableErrorAsksAndAnswers) {
    {
        TNErrorDlg dlg;
        dlg.Init(QString(), "Остаток отрицательный", QString(), true, false);
        EXPECT_EQ(dlg.panTitleMsg->text(), "Ошибки при выполнении операции. Игнорировать?");
        EXPECT_TRUE(dlg.btnYes->isVisibleTo(&dlg));
        EXPECT_TRUE(dlg.btnYes->isDefault());
        EXPECT_FALSE(dlg.btnYesToAll->isVisibleTo(&dlg));
        EXPECT_EQ(dlg.btnCancel->text(), "Нет");
        EXPECT_EQ(dlg.Entries().at(0).Flags, 1);
    }
    struct Case {
        const char* button;
        int result;
    };
    // Each answer is named by a short word; Escape and closing the window both count as Cancel.
    for (const Case& c : {Case{"yes", mrYes}, Case{"all", mrYesToAll}, Case{"no", mrCancel},
                          Case{"esc", mrCancel}, Case{"close", mrCancel}}) {
        WhenShown<TNErrorDlg>([&c](TNErrorDlg* dlg) {
            // With both flags set, Yes to all is visible.
            ASSERT_TRUE(dlg->btnYesToAll->isVisible());
            const QString b = c.button;
            if (b == "yes")
                QTest::mouseClick(dlg->btnYes, Qt::LeftButton);
            else if (b == "all")
                QTest::mouseClick(dlg->btnYesToAll, Qt::LeftButton);
            else if (b == "no")
                QTest::mouseClick(dlg->btnCancel, Qt::LeftButton);
            else if (b == "esc")
                test::PressKey(dlg, Qt::Key_Escape);
            else
                dlg->close();
        });
        EXPECT_EQ(TNErrorDlg::ShowDlg(ErrorDialogData{QString(), "Можно пропустить", QString(), true, true}),
                  c.result)
            << c.button;
    }
}

TEST(NErrorDlg, ReadsLowerCaseErrorListWithImagesAndCopiesIt) {
    DeveloperEnv env(nullptr);
    TNErrorDlg dlg;
    // The message argument is not used, because the answer carries its own list.
    dlg.Init(kThreeErrors, "не используется", "Подробности\r\nвторая строка", true, true);
    const QList<TNodeData> entries = dlg.Entries();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0].Msg, "Первая ошибка");
    EXPECT_EQ(entries[1].Msg, "Предупреждение: остаток меньше нуля");
    EXPECT_EQ(entries[0].Flags & 1, 0);
    EXPECT_EQ(entries[1].Flags & 1, 1);
    EXPECT_EQ(entries[2].Flags, 0) << "a missing flags attribute is an error entry";
    // The raw answer is kept in the response view.
    EXPECT_TRUE(dlg.edtResponse->toPlainText().contains("error-list"));

    dlg.show();
    QApplication::processEvents();
    // The second entry is drawn with the amber image, the others with the red one.
    const QImage shot = dlg.trvData->viewport()->grab().toImage();
    auto imageColour = [&](int row) {
        const QRect r = dlg.trvData->visualItemRect(dlg.trvData->topLevelItem(row));
        const qreal ratio = shot.devicePixelRatio();
        // A point inside the triangle, left of the exclamation mark.
        const int imageTop = r.top() + (r.height() - 24) / 2;
        return shot.pixelColor(QPoint(int((r.left() + 6) * ratio), int((imageTop + 19) * ratio)));
    };
    EXPECT_GT(imageColour(0).red(), 150);
    EXPECT_LT(imageColour(0).green(), 90);
    // Amber is told from red by a high green and a low blue value.
    EXPECT_GT(imageColour(1).red(), 200);
    EXPECT_GT(imageColour(1).green(), 140);
    EXPECT_LT(imageColour(1).blue(), 80);
    test::SaveShot(&dlg, QStringLiteral("error-dialog-three-entries"));

    QApplication::clipboard()->clear();
    QTest::keyClick(dlg.trvData, Qt::Key_C, Qt::ControlModifier);
    // Each entry is followed by "\r\r" and the details are appended as given, CRLF included.
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("Первая ошибка\r\rПредупреждение: остаток меньше нуля\r\r"
                             "Третья ошибка, длинная: счёт 40101810 не найден в справочнике лицевых счетов "
                             "получателя бюджетных средств\r\rПодробности\r\nвторая строка"));
    // Ctrl+C in a memo copies the same, not the memo's selection.
    dlg.btnDetailsClick();
    QApplication::clipboard()->clear();
    dlg.edtAltMsg->setFocus();
    QTest::keyClick(dlg.edtAltMsg, Qt::Key_A, Qt::ControlModifier);
    // Ctrl+A selecting the whole memo shows the memo does receive keys, so the following Ctrl+C
    // reaching the list format is the dialog's own copy.
    EXPECT_EQ(dlg.edtAltMsg->textCursor().selectedText().size(), dlg.edtAltMsg->toPlainText().size());
    QTest::keyClick(dlg.edtAltMsg, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith("Первая ошибка\r\r"));
    dlg.hide();
}

// An upper-case ERROR-LIST is read too, whatever its item tags are called; an item without MESSAGE
// gives an empty entry, which copying leaves out, so only "Вторая\r\r" remains.
TEST(NErrorDlg, EmptyMessagesAreSkippedWhenCopying) {
    TNErrorDlg dlg;
    dlg.Init("<E><ERROR-LIST><A flags='1'/><B><MESSAGE><![CDATA[Вторая]]></MESSAGE></B></ERROR-LIST></E>", "",
             "", false, false);
    ASSERT_EQ(dlg.Entries().size(), 2);
    EXPECT_EQ(dlg.Entries().at(0).Msg, "");
    dlg.actCopyInfoExecute();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Вторая\r\r"));
}

// Without a list the single entry is the message argument, flagged 1 when ignorable; for the
// non-list cases marked rawShown the response view shows the answer unchanged.
TEST(NErrorDlg, AnswerWithoutListOrNotXmlFallsBackToTheMessage) {
    struct Case {
        QString response;
        bool ignorable;
        bool rawShown;
    };
    for (const Case& c : {Case{"<ERROR><MESSAGE><![CDATA[x]]></MESSAGE></ERROR>", true, false},
                          Case{"QUB-0042 отказ в доступе", false, true}, Case{"<broken", true, true},
                          Case{"<?xml version='1.0'?><!-- только комментарий -->", false, true}}) {
        TNErrorDlg dlg;
        dlg.Init(c.response, "Сообщение", QString(), c.ignorable, false);
        ASSERT_EQ(dlg.Entries().size(), 1) << c.response.toStdString();
        EXPECT_EQ(dlg.Entries().at(0).Msg, "Сообщение");
        EXPECT_EQ(dlg.Entries().at(0).Flags, c.ignorable ? 1 : 0);
        if (c.rawShown) {
            EXPECT_EQ(dlg.edtResponse->toPlainText(), c.response);
        }
    }
}

TEST(NErrorDlg, UnfoldShowsTabsByContentAndDeveloperMode) {
    {
        DeveloperEnv env(nullptr);
        TNErrorDlg dlg;
        dlg.Init(kThreeErrors, "m", QString(), false, false);
        // While folded no tab is visible.
        EXPECT_TRUE(dlg.VisibleTabs().isEmpty()) << "folded: no tab strip";
        dlg.btnDetailsClick();
        // With no details and developer mode off, unfolding shows only the error tab.
        EXPECT_EQ(dlg.VisibleTabs(), QStringList{"Ошибка"});
        EXPECT_EQ(dlg.ActivePage(), "Ошибка");
    }
    struct Case {
        const char* developer;
        bool response;
    };
    // Only the exact value "1" enables the server answer tab; "0", "yes" and "1 " with a trailing
    // space do not.
    for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{"yes", false}, Case{"1 ", false}}) {
        DeveloperEnv env(c.developer);
        TNErrorDlg dlg;
        dlg.Init(kThreeErrors, "m", "Детали", true, false);
        dlg.btnDetailsClick();
        EXPECT_TRUE(dlg.DetailsUnfolded());
        const QStringList expected = c.response ? QStringList{"Ошибка", "Подробно", "Ответ сервера"}
                                                : QStringList{"Ошибка", "Подробно"};
        EXPECT_EQ(dlg.VisibleTabs(), expected) << c.developer;
        // With details present, unfolding opens the details tab.
        EXPECT_EQ(dlg.ActivePage(), "Подробно");
        if (c.response) {
            dlg.show();
            test::SaveShot(&dlg, QStringLiteral("error-dialog-unfolded"));
            dlg.hide();
        }
        // Folding hides all tabs and returns to the error page.
        dlg.btnDetailsClick();
        EXPECT_TRUE(dlg.VisibleTabs().isEmpty());
        EXPECT_EQ(dlg.ActivePage(), "Ошибка");
    }
    {
        DeveloperEnv env("1");
        TNErrorDlg dlg;
        // Developer mode alone is not enough: without an answer there is no answer tab.
        dlg.Init(QString(), "m", QString(), false, false);
        dlg.btnDetailsClick();
        EXPECT_EQ(dlg.VisibleTabs(), QStringList{"Ошибка"}) << "no answer: no answer tab";
    }
}

TEST(NErrorDlg, FoldingRemembersTheHeightOfEachState) {
    const int screenHeight = QGuiApplication::primaryScreen()->geometry().height();
    TNErrorDlg dlg;
    dlg.Init(QString(), "Одна строка", "Детали", true, false);
    dlg.show();
    QApplication::processEvents();
    const int folded = dlg.height();
    // On showing, the folded window fits the single-entry list in under a third of the screen.
    EXPECT_LT(folded, screenHeight / 3 + 1) << "the window fits the list on showing";

    dlg.btnDetailsClick(); // first unfold: a third of the screen
    // The first unfold takes a third of the screen height unless the minimum is larger: a
    // 1080-pixel screen gives 360.
    EXPECT_EQ(dlg.height(), qMax(dlg.minimumHeight(), screenHeight / 3));
    // A height set by resize while unfolded is kept for the next unfold.
    dlg.resize(dlg.width(), dlg.height() + 57);
    const int resized = dlg.height();
    dlg.btnDetailsClick(); // fold: back to the folded height
    EXPECT_EQ(dlg.height(), folded);
    dlg.btnDetailsClick(); // unfold: the height the user gave it
    EXPECT_EQ(dlg.height(), resized);
    dlg.hide();
}

TEST(NErrorDlg, ShowDlgOfAnENErrorUsesItsAnswerAndIgnoreEntries) {
    ENError e("Текст<ALTERMSG>Детали");
    // With an ignore parameter added and the second ShowDlg argument true, Yes to all is visible,
    // and clicking it answers mrYesToAll.
    e.AddIgnoreParam("7", "p");
    QStringList seen;
    WhenShown<TNErrorDlg>([&](TNErrorDlg* dlg) {
        seen << dlg->Entries().at(0).Msg << QString::number(dlg->btnYesToAll->isVisible());
        dlg->btnYesToAll->click();
    });
    EXPECT_EQ(TNErrorDlg::ShowDlg(e, true), mrYesToAll);
    // The entry is the text before <ALTERMSG>, and QString::number of true gives "1".
    EXPECT_EQ(seen, (QStringList{"Текст", "1"}));
}

TEST(NErrorDlg, ListImagesAreRedAndAmberTriangles) {
    const QImage error = TNErrorDlg::ListImage(0).toImage();
    const QImage warning = TNErrorDlg::ListImage(1).toImage();
    // The image is 24 logical pixels wide, so its pixel width scales with the device pixel ratio.
    EXPECT_EQ(error.width(), 24 * int(error.devicePixelRatio()));
    EXPECT_EQ(error.pixelColor(0, 0).alpha(), 0) << "corners are transparent";
    // A point in the lower left quarter, inside the triangle, tells the red error image from the
    // amber warning image.
    const QColor e = error.pixelColor(error.width() / 4 + 2, error.height() * 3 / 4);
    const QColor w = warning.pixelColor(warning.width() / 4 + 2, warning.height() * 3 / 4);
    EXPECT_GT(e.red(), 180);
    EXPECT_LT(e.green(), 80);
    EXPECT_GT(w.red(), 200);
    EXPECT_GT(w.green(), 140);
}

} // namespace
} // namespace qub
