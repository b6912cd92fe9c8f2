/*
 * Tests the Qt UI host: when it installs, how MessageBox flags become QMessageBox buttons whose
 * clicks turn into result ids under the application title, and that message, error and status
 * requests open TMsgDlg, TNErrorDlg and TStatusForm. QtHostScope installs the host for one test
 * and puts back the one active before it.
 */
#include "ui/QtUiHost.h"

#include "UiTestUtil.h"
#include "ui/MsgDlg.h"
#include "ui/NErrorDlg.h"
#include "ui/StatusForm.h"

#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

namespace qub {
namespace {

using test::WhenShown;

// Installs the Qt host for one test and puts the previous one back.
class QtHostScope {
public:
    QtHostScope() {
        // SetUiHost returns the host it replaces, so swapping in null and straight back just reads
        // the current host.
        previous_ = SetUiHost(nullptr);
        SetUiHost(previous_);
        // The argument true installs the Qt host even without a display.
        EXPECT_TRUE(InstallQtUiHost(true));
    }
    ~QtHostScope() { SetUiHost(previous_); }

private:
    std::shared_ptr<UiHost> previous_;
};

// Clicks the message box button with the caption.
void ClickBoxButton(const QString& caption) {
    WhenShown<QMessageBox>([caption](QMessageBox* box) {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == caption) {
                b->click();
                return;
            }
        ADD_FAILURE() << "no button " << caption.toStdString();
        box->reject();
    });
}

// On the offscreen platform an unforced install declines, while the forced install in QtHostScope
// gives an interactive host.
TEST(QtUiHost, WithoutDisplayNothingIsInstalledUnlessAsked) {
    EXPECT_FALSE(HasDisplay()) << "tests run on the offscreen platform";
    EXPECT_FALSE(InstallQtUiHost(false));
    QtHostScope scope;
    EXPECT_TRUE(GetUiHost().IsInteractive());
}

TEST(QtUiHost, MessageBoxesAnswerButtonIdsAndCarryTheTitle) {
    QtHostScope scope;
    // The title is changed for this test and restored at the end.
    const QString oldTitle = GetApplicationTitle();
    SetApplicationTitle("Обновление клиентской части");
    QString title;
    QStringList captions;
    WhenShown<QMessageBox>([&title, &captions](QMessageBox* box) {
        title = box->windowTitle();
        for (QAbstractButton* b : box->buttons())
            captions << b->text();
        test::SaveShot(box, "message-box-update-completed");
        box->buttons().first()->click();
    });
    // With only an information icon the box has one button, and clicking it returns 1.
    EXPECT_EQ(GetUiHost().MessageBox("Процесс обновления завершен", MB_ICONINFORMATION), 1);
    EXPECT_EQ(title, "Обновление клиентской части");
    // The completion box speaks Russian: its one button is "ОК" in Cyrillic letters.
    EXPECT_EQ(captions, QStringList{QStringLiteral("ОК")});

    const QString lost = QStringLiteral("Нет соединения с сервером приложений.\r\rПопробовать восстановить?");
    ClickBoxButton("Да");
    // MB_YESNO gives "Да" and "Нет", answering mrYes and mrNo.
    EXPECT_EQ(GetUiHost().MessageBox(lost, MB_YESNO | MB_ICONERROR | MB_TASKMODAL), mrYes);
    ClickBoxButton("Нет");
    EXPECT_EQ(GetUiHost().MessageBox(lost, MB_YESNO | MB_ICONERROR | MB_TASKMODAL), mrNo);
    ClickBoxButton("Отмена");
    EXPECT_EQ(GetUiHost().MessageBox("?", MB_OKCANCEL), mrCancel);
    WhenShown<QMessageBox>([](QMessageBox* box) {
        test::SaveShot(box, "message-box-connection-lost");
        QTest::keyClick(box, Qt::Key_Return);
    });
    // Return presses the first button of a Yes/No box.
    EXPECT_EQ(GetUiHost().MessageBox(lost, MB_YESNO | MB_ICONERROR), mrYes) << "Enter takes the first button";
    SetApplicationTitle(oldTitle);
}

TEST(QtUiHost, DialogsAndStatusWindowAreTheQtOnes) {
    QtHostScope scope;
    WhenShown<TMsgDlg>([](TMsgDlg* dlg) { dlg->RowButtons().at(1)->click(); });
    EXPECT_EQ(GetUiHost().MessageDialog(mtConfirmation, "Удалить?", QString(), msgButtons({mbYes, mbNo})),
              mrCancel);

    WhenShown<TNErrorDlg>([](TNErrorDlg* dlg) { dlg->btnYes->click(); });
    EXPECT_EQ(GetUiHost().ErrorDialog(ErrorDialogData{QString(), "Пропустить?", QString(), true, false}),
              mrYes);

    // The status form comes wrapped in TStatusFormAdapter; closing it from the handler ends
    // ShowModal with mrClose.
    IStatusFormPtr status = GetUiHost().CreateStatusForm(1);
    ASSERT_NE(dynamic_cast<TStatusFormAdapter*>(status.get()), nullptr);
    WhenShown<TStatusForm>([&status](TStatusForm*) { status->Close(); });
    EXPECT_EQ(status->ShowModal(), mrClose);

    EXPECT_NE(GetUiHost().CreateProgressWindow(), nullptr) << "made by the previous host";
}

} // namespace
} // namespace qub
