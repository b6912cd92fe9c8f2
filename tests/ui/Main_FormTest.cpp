/*
 * Drives the updater settings window through QTest clicks and key events so its own signal
 * handling decides each outcome. The tests cover which components and update kind it shows, when
 * OK is enabled, and what OK stores and calls. They also check how failures keep the window open.
 * Each test gets a sandboxed environment, a fresh GlobalUpdaterParams and the Qt UI host. The
 * hooks given to the form are lambdas recording into a Calls instance, which can throw to simulate
 * a failed run or connection.
 */
#include "ui/Main_Form.h"

#include "UiTestUtil.h"
#include "common/ClientVars.h"
#include "common/Exceptions.h"
#include "server/errors/NError.h"
#include "settings/Updater_Params.h"
#include "support/TestSandbox.h"
#include "ui/QtUiHost.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <gtest/gtest.h>

namespace qub {
namespace {

using test::WhenShown;

// A private registry with fresh updater parameters and the Qt windows installed.
class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetClientVars();
        // The root is set before Init so the parameters load from and write to a key of their own.
        SetRegistryRoot(QStringLiteral("\\Software\\QubUiTest\\"));
        TUpdaterParams::Init();
        // SetUiHost answers the host it replaces; putting that host straight back reads the
        // current one without changing it, so TearDown can restore it.
        previousHost_ = SetUiHost(nullptr);
        SetUiHost(previousHost_);
        InstallQtUiHost(true);
    }
    void TearDown() override {
        SetUiHost(previousHost_);
        GlobalUpdaterParams.reset();
        ResetClientVars();
    }

    // Records the calls of the window's hooks.
    struct Calls {
        // One entry per call of the run hook, holding its interactive flag.
        QList<bool> runs;
        int connects = 0;
        // What the second hook reports; when true the form uses the session as it is and skips
        // connecting.
        bool active = false;
        // Optional actions run inside the hooks, here used to throw.
        std::function<void()> connectAction;
        std::function<void()> runAction;
    };
    // The lambdas hold calls by reference, so calls must outlive the form built from them.
    TMainFormHooks Hooks(Calls& calls) {
        return TMainFormHooks{
            [&calls](bool interactive) {
                calls.runs << interactive;
                if (calls.runAction)
                    calls.runAction();
            },
            [&calls] { return calls.active; },
            [&calls] {
                ++calls.connects;
                if (calls.connectAction)
                    calls.connectAction();
            },
        };
    }

    // Each row as "text|checked or unchecked|changeable or fixed", fixed meaning the item is not
    // enabled and cannot be toggled.
    static QStringList Items(const TMainForm& form) {
        QStringList items;
        for (int i = 0; i < form.lstList->count(); ++i) {
            const QListWidgetItem* item = form.lstList->item(i);
            items << QStringLiteral("%1|%2|%3")
                         .arg(item->text())
                         .arg(item->checkState() == Qt::Checked ? "checked" : "unchecked")
                         .arg(item->flags() & Qt::ItemIsEnabled ? "changeable" : "fixed");
        }
        return items;
    }

    test::TestSandbox sandbox_;
    std::shared_ptr<UiHost> previousHost_;
};

// The built-in description yields two rows: the optional connection configuration and the required
// client program, checked and fixed.
TEST_F(MainFormTest, BuiltInDescriptionListsTwoComponents) {
    Calls calls;
    TMainForm form(Hooks(calls));
    EXPECT_EQ(form.windowTitle(), "Обновление клиентской части");
    EXPECT_EQ(Items(form), (QStringList{"Конфигурация подключения|unchecked|changeable",
                                        "Клиентское приложение|checked|fixed"}));
    EXPECT_EQ(form.CountChecked(), 1);
    EXPECT_EQ(form.grpType->title(), "Тип обновления");
    EXPECT_EQ(form.grpList->title(), "Компоненты");
    EXPECT_EQ(form.btnCancel->text(), "Отмена");
}

// The checked button follows UpdateKind(): 1 share, 2 CORBA, 4 external paths. For a stored 3 with
// a taken server the server kind decides. Any other result checks nothing (0, 3 untaken, or server
// kind 3) and leaves OK disabled.
TEST_F(MainFormTest, RadioButtonFollowsTheDerivedKind) {
    struct Case {
        int stored;
        bool taked;
        int server;
        QString expected;
    };
    for (const Case& c :
         {Case{3, true, 4, "ex"}, Case{3, false, 4, ""}, Case{1, true, 4, "share"},
          Case{2, false, 1, "corba"}, Case{4, false, 1, "ex"}, Case{0, true, 2, ""}, Case{3, true, 3, ""}}) {
        GlobalUpdaterParams->Set_UpdateKind(c.stored);
        GlobalUpdaterParams->SetServerUpdateKind(c.server);
        GlobalUpdaterParams->SetTakedServer(c.taked);
        Calls calls;
        TMainForm form(Hooks(calls));
        const QString checked = form.cmbShare->isChecked()      ? "share"
                                : form.cmbCORBA->isChecked()    ? "corba"
                                : form.cmbExPathes->isChecked() ? "ex"
                                                                : "";
        EXPECT_EQ(checked, c.expected) << c.stored << " " << c.server;
        // Each path field and its label are enabled only together with their own radio button.
        EXPECT_EQ(form.edtPath->isEnabled(), c.expected == "share");
        EXPECT_EQ(form.lblPath->isEnabled(), c.expected == "share");
        EXPECT_EQ(form.edtExPathes->isEnabled(), c.expected == "ex");
        EXPECT_EQ(form.lblExPathes->isEnabled(), c.expected == "ex");
        if (c.expected.isEmpty()) {
            EXPECT_FALSE(form.btnOK->isEnabled()) << "no kind chosen: OK stays disabled";
        }
    }
}

// OK needs a checked kind, that kind's field filled in (CORBA has none) and a checked component,
// here the required client one.
TEST_F(MainFormTest, OkNeedsAKindWithItsFolderAndACheckedComponent) {
    Calls calls;
    TMainForm form(Hooks(calls));
    form.show();
    EXPECT_FALSE(form.btnOK->isEnabled());
    QTest::mouseClick(form.cmbShare, Qt::LeftButton);
    ASSERT_TRUE(form.cmbShare->isChecked());
    EXPECT_TRUE(form.edtPath->isEnabled());
    EXPECT_FALSE(form.btnOK->isEnabled()) << "share folder without a path";
    form.edtPath->setFocus();
    QTest::keyClicks(form.edtPath, "/srv/qub");
    EXPECT_TRUE(form.btnOK->isEnabled());
    form.edtPath->clear();
    EXPECT_FALSE(form.btnOK->isEnabled());

    QTest::mouseClick(form.cmbExPathes, Qt::LeftButton);
    EXPECT_FALSE(form.edtPath->isEnabled());
    EXPECT_FALSE(form.btnOK->isEnabled()) << "list without folders";
    // A Cyrillic folder name typed one character at a time.
    form.edtExPathes->setFocus();
    // Key_unknown with a text delivers characters that have no key code, as non-Latin input does.
    for (QChar ch : QStringLiteral("Обмен"))
        QTest::sendKeyEvent(QTest::Click, form.edtExPathes, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    EXPECT_EQ(form.edtExPathes->text(), "Обмен");
    EXPECT_TRUE(form.btnOK->isEnabled());

    QTest::mouseClick(form.cmbCORBA, Qt::LeftButton);
    EXPECT_TRUE(form.btnOK->isEnabled());
    EXPECT_FALSE(form.edtExPathes->isEnabled());
    test::SaveShot(&form, QStringLiteral("settings-window"));
    form.hide();
}

// Only RESOURCE elements become rows, so X is dropped despite REQUIRED; with nothing required no
// row starts checked.
TEST_F(MainFormTest, OnlyOptionalComponentsKeepOkDisabledUntilOneIsChecked) {
    GlobalUpdaterParams->SetResData(
        QStringLiteral("<RESOURCELIST><RESOURCE>"
                       "<RESOURCE NAME=\"A\" CAPTION=\"Отчёты\" REQUIRED=\"0\"/>"
                       "<OTHER NAME=\"X\" CAPTION=\"Не компонент\" REQUIRED=\"1\"/>"
                       "<RESOURCE NAME=\"B\" CAPTION=\"Справка\"/>"
                       "</RESOURCE></RESOURCELIST>"));
    // Kind 2 needs no folder, leaving a checked component as OK's only condition.
    GlobalUpdaterParams->Set_UpdateKind(2);
    Calls calls;
    TMainForm form(Hooks(calls));
    form.show();
    EXPECT_EQ(Items(form), (QStringList{"Отчёты|unchecked|changeable", "Справка|unchecked|changeable"}));
    EXPECT_FALSE(form.btnOK->isEnabled());
    form.lstList->setFocus();
    form.lstList->setCurrentRow(1);
    // Space toggles the current row, and OK follows every change.
    QTest::keyClick(form.lstList, Qt::Key_Space);
    EXPECT_EQ(form.CountChecked(), 1);
    EXPECT_TRUE(form.btnOK->isEnabled());
    QTest::keyClick(form.lstList, Qt::Key_Space);
    EXPECT_EQ(form.CountChecked(), 0);
    EXPECT_FALSE(form.btnOK->isEnabled());
    form.hide();
}

// The form looks for the container with exact case, so a lowercase resource gives an empty list;
// ResData that is not XML makes the constructor throw.
TEST_F(MainFormTest, DescriptionContainerIsMatchedWithExactCase) {
    GlobalUpdaterParams->SetResData(QStringLiteral(
        "<RESOURCELIST><resource><RESOURCE NAME=\"A\" CAPTION=\"a\" REQUIRED=\"1\"/></resource>"
        "</RESOURCELIST>"));
    Calls calls;
    TMainForm form(Hooks(calls));
    EXPECT_EQ(form.lstList->count(), 0);

    GlobalUpdaterParams->SetResData(QStringLiteral("не XML"));
    EXPECT_THROW(TMainForm broken(Hooks(calls)), Exception);
}

// Kind 1 works from a share folder, so OK runs the update interactively without connecting. Both
// field texts are stored, including the one of the unselected kind, and the window closes.
TEST_F(MainFormTest, OkStoresTheChoicesAndRunsTheUpdate) {
    GlobalUpdaterParams->Set_UpdateKind(1);
    Calls calls;
    TMainForm form(Hooks(calls));
    form.show();
    form.edtPath->setText("/mnt/share/qub");
    form.edtExPathes->setText("/a;/b");
    ASSERT_TRUE(form.btnOK->isEnabled());
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    EXPECT_EQ(calls.runs, QList<bool>{true});
    EXPECT_EQ(calls.connects, 0) << "a share folder needs no server";
    EXPECT_FALSE(form.isVisible()) << "a successful run closes the window";
    EXPECT_EQ(GlobalUpdaterParams->Get_UpdateKind(), 1);
    EXPECT_EQ(GlobalUpdaterParams->GetPath(), "/mnt/share/qub");
    EXPECT_EQ(GlobalUpdaterParams->GetExPathes(), "/a;/b");
}

// An exception from the run hook leaves the window shown, OK enabled and no override cursor, so a
// second press can succeed.
TEST_F(MainFormTest, FailedRunKeepsTheWindowOpenForAnotherTry) {
    GlobalUpdaterParams->Set_UpdateKind(4);
    GlobalUpdaterParams->SetExPathes("/x");
    Calls calls;
    calls.runAction = [] { throw ENError(QStringLiteral("Ошибка в процессе обновления.")); };
    TMainForm form(Hooks(calls));
    form.show();
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.btnOK->isEnabled());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    calls.runAction = nullptr;
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    EXPECT_EQ(calls.runs, (QList<bool>{true, true}));
    EXPECT_FALSE(form.isVisible());
}

// For kind 2 without an open session the connect hook runs first. If it throws, a critical box
// appears whose text depends on whether ConnectionIni is set, and nothing runs.
TEST_F(MainFormTest, RemoteConnectionThatCannotConnectShowsTheErrorAndStays) {
    struct Case {
        QString connectionIni;
        QString text;
    };
    for (const Case& c : {Case{"", "Не удалось подключиться к серверу приложения. \r\rНет соединения"},
                          Case{"[SERVER]\nServerMode=HTTP",
                               "Не удалось подключиться к серверу обновлений.\r\rНет соединения"}}) {
        GlobalUpdaterParams->Set_UpdateKind(2);
        GlobalUpdaterParams->SetConnectionIni(c.connectionIni);
        Calls calls;
        calls.connectAction = [] {
            throw ENError(QStringLiteral("<ERROR/>"), QStringLiteral("Нет соединения"), QString(), E_ABORT);
        };
        TMainForm form(Hooks(calls));
        form.show();
        QString shown;
        // The handler is registered before the click because the box appears during it and must be
        // dismissed from the handler.
        WhenShown<QMessageBox>([&shown](QMessageBox* box) {
            shown = box->text();
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            box->buttons().first()->click();
        });
        QTest::mouseClick(form.btnOK, Qt::LeftButton);
        EXPECT_EQ(shown, c.text);
        EXPECT_EQ(calls.connects, 1);
        EXPECT_TRUE(calls.runs.isEmpty());
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(form.btnOK->isEnabled());
        EXPECT_EQ(GlobalUpdaterParams->Get_UpdateKind(), 2) << "stored before connecting";
        form.hide();
    }
    // An open session is used as it is.
    Calls calls;
    calls.active = true;
    TMainForm form(Hooks(calls));
    form.show();
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    EXPECT_EQ(calls.connects, 0);
    EXPECT_EQ(calls.runs, QList<bool>{true});
}

// Cancel and Escape both hide the window; the share choice made first is not stored, since the
// kind stays 3 and nothing runs.
TEST_F(MainFormTest, CancelAndEscapeCloseTheWindowWithoutStoring) {
    GlobalUpdaterParams->Set_UpdateKind(3);
    Calls calls;
    for (int way = 0; way < 2; ++way) {
        TMainForm form(Hooks(calls));
        form.show();
        QTest::mouseClick(form.cmbShare, Qt::LeftButton);
        if (way == 0)
            QTest::mouseClick(form.btnCancel, Qt::LeftButton);
        else
            QTest::keyClick(form.cmbShare, Qt::Key_Escape);
        EXPECT_FALSE(form.isVisible());
    }
    EXPECT_EQ(GlobalUpdaterParams->Get_UpdateKind(), 3);
    EXPECT_TRUE(calls.runs.isEmpty());
}

// The size is fixed: a resize has no effect, minimum equals maximum and no maximize button is
// offered; then no caption may be cut off.
TEST_F(MainFormTest, FixedSizeWindowShowsEveryTextWhole) {
    Calls calls;
    TMainForm form(Hooks(calls));
    form.show();
    const QSize designed = form.size();
    form.resize(form.width() + 100, form.height() + 50);
    EXPECT_EQ(form.size(), designed);
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);

    // Every component caption fits the list beside its check box.
    const QListWidget* list = form.lstList;
    ASSERT_GT(list->count(), 0);
    for (int i = 0; i < list->count(); ++i) {
        const QListWidgetItem* item = list->item(i);
        SCOPED_TRACE(item->text().toStdString());
        const QRect shown = list->visualItemRect(item);
        // A caption fits when its text width plus the check indicator stays within the item's
        // rectangle and that rectangle ends inside the viewport.
        const int textWidth = list->fontMetrics().horizontalAdvance(item->text());
        const int indicator = list->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, list);
        EXPECT_LE(textWidth + indicator, shown.width());
        EXPECT_LE(shown.right(), list->viewport()->width());
    }
    EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
    // Radio buttons, labels and buttons show their whole captions.
    for (QWidget* w :
         std::initializer_list<QWidget*>{form.cmbShare, form.cmbCORBA, form.cmbExPathes, form.lblPath,
                                         form.lblExPathes, form.btnOK, form.btnCancel}) {
        SCOPED_TRACE(w->metaObject()->className());
        // sizeHint is the width needed for the whole caption; the widget must have at least that
        // and stay within its parent.
        EXPECT_LE(w->sizeHint().width(), w->width());
        EXPECT_LE(w->geometry().right(), w->parentWidget()->width());
    }
    test::SaveShot(&form, QStringLiteral("updater-settings-window"));
    form.hide();
}

} // namespace
} // namespace qub
