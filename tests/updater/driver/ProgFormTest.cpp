/*
 * Tests the progress window TProgForm: its DPI-scaled layout and texts, how SetStatus moves the
 * bar one step per call and wraps past the maximum, and how SetTransfer switches the bar to a
 * share in thousandths of the bytes. Stop requests from the button or Escape go through the
 * process-wide UiHost. Tests that swap the host with SetUiHost keep the host it returns and put it
 * back, so later tests see the host they started with. Screenshots are saved under the build
 * folder, and pixel checks confirm that labels were actually painted.
 */
#include "updater/driver/ProgForm.h"

#include "common/EndOfSession.h"
#include "updater/driver/RootProcess.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

using namespace qub;

TEST(ProgFormTest, LayoutStepsAndScreenshot) {
    TProgForm form;
    // Every expected geometry below is a 96-DPI design value scaled by the screen's logical DPI;
    // at 144 DPI the scale is 1.5, so the width 584 becomes qRound(876.0) = 876.
    const double scale = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 96.0;
    EXPECT_EQ(form.size(), QSize(qRound(584 * scale), qRound(80 * scale)));
    EXPECT_EQ(form.StopButton->text(), "Прервать");
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(form.Image1->geometry(),
              QRect(qRound(10 * scale), qRound(20 * scale), qRound(40 * scale), qRound(40 * scale)));
    EXPECT_EQ(form.StatusLabel->geometry().topLeft(), QPoint(qRound(60 * scale), qRound(6 * scale)));
    EXPECT_EQ(form.TransferLabel->geometry().topLeft(), QPoint(qRound(60 * scale), qRound(28 * scale)));
    EXPECT_EQ(form.TransferLabel->text(), "");
    EXPECT_EQ(form.ProgressBar->geometry().size(), QSize(qRound(425 * scale), qRound(16 * scale)));
    EXPECT_EQ(form.GetMax(), 100);
    EXPECT_EQ(form.GetPosition(), 0);

    form.SetCaption("Обновление файлов программы");
    form.SetStatusText("Ожидание завершения клиента");
    form.Show();
    EXPECT_TRUE(form.isVisible());
    // Escape asks whether to stop; answered "Нет" (the default), nothing stops and the window stays.
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(EndOfSessionRequested());
    // Each SetStatus is one step whatever its text, so three calls from position 0 leave the bar
    // at 3.
    for (int i = 0; i < 3; ++i)
        form.SetStatus("Ожидание завершения клиента");
    EXPECT_EQ(form.GetPosition(), 3);
    EXPECT_EQ(form.windowTitle(), "Обновление файлов программы");
    EXPECT_EQ(form.StatusLabel->text(), "Ожидание завершения клиента");

    // Past the maximum the bar starts again from the minimum.
    form.SetMax(4);
    form.SetStatus("x");
    // Position 3 plus one step reaches the new maximum 4, which is still inside the range.
    EXPECT_EQ(form.GetPosition(), 4);
    form.SetStatus("Копируется файл: DRAVIK.EXE");
    // From 4 the next step would be 5, beyond the maximum, so the bar goes back to the minimum 0.
    EXPECT_EQ(form.GetPosition(), 0);
    // Back to a range of 100; after the next step the screenshot shows the bar at 4 of 100.
    form.SetMax(100);
    form.SetPosition(3);
    form.SetStatus("Ожидание завершения клиента");

    const QImage shot = form.grab().toImage();
    ASSERT_FALSE(shot.isNull());
    const QString file = QStringLiteral(QUB_BINARY_DIR "/tests/updater/driver/progform.png");
    QDir().mkpath(QStringLiteral(QUB_BINARY_DIR "/tests/updater/driver"));
    EXPECT_TRUE(shot.save(file, "PNG"));
    // The status line is drawn: its area is not a single flat colour.
    const QRect label = form.StatusLabel->geometry();
    const QImage text = shot.copy(label);
    bool varied = false;
    // Each pixel is compared with the first one of its row, so x starts at 1; a label with no
    // painted text gives one colour across every row.
    for (int y = 0; y < text.height() && !varied; ++y)
        for (int x = 1; x < text.width() && !varied; ++x)
            varied = text.pixel(x, y) != text.pixel(0, y);
    EXPECT_TRUE(varied);
}

TEST(ProgFormTest, LowerLayersGetTheFormThroughTheUiHost) {
    // SetUiHost answers the host it replaces, so setting nullptr and at once restoring it reads
    // the current host without leaving it changed.
    std::shared_ptr<UiHost> before = SetUiHost(nullptr);
    SetUiHost(before);
    InstallProgressWindowHost();
    std::unique_ptr<IProgressWindow> window = GetUiHost().CreateProgressWindow();
    EXPECT_NE(dynamic_cast<TProgForm*>(window.get()), nullptr);
    // Other windows are still answered by the host that was there before.
    EXPECT_EQ(GetUiHost().IsInteractive(), before ? before->IsInteractive() : false);
    // Puts back the host present before InstallProgressWindowHost, so later tests do not get
    // progress windows from it.
    SetUiHost(before);
}

// The area of a widget in a grab of its window holds more than one colour.
bool drawn(const QImage& shot, const QRect& area) {
    const QImage part = shot.copy(area);
    // The same row-by-row comparison against column 0; it returns at the first differing pixel,
    // and an empty area gives false.
    for (int y = 0; y < part.height(); ++y)
        for (int x = 1; x < part.width(); ++x)
            if (part.pixel(x, y) != part.pixel(0, y))
                return true;
    return false;
}

TEST(ProgFormTest, SecondLineShowsTheBytesAndTheBarFollowsThemInPlaceOfFiles) {
    TProgForm form;
    form.SetCaption("Обновление файлов программы");
    form.Show();
    form.SetMax(3);
    form.SetStatus("Копируется файл: big.bpl");
    // One step from 0 with a maximum of 3 gives position 1.
    EXPECT_EQ(form.GetPosition(), 1);

    // The second argument is the share in thousandths: 512 of 2048 MB is a quarter, so the bar
    // changes to maximum 1000 and value 250.
    form.SetTransfer("Передано 512,0 из 2048,0 МБ, 8,3 МБ/с, осталось 3 мин 05 с", 250);
    // qWaitFor keeps processing events until the text appears, so the label may be updated after
    // SetTransfer has returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.TransferLabel->text().startsWith("Передано 512,0"); }));
    EXPECT_EQ(form.ProgressBar->maximum(), 1000);
    EXPECT_EQ(form.ProgressBar->value(), 250);
    // Another file changes the status line, not the bar.
    form.SetStatus("Удаляется файл: Reports\\old.dat");
    // The backslash of the path is shown as a slash on the status line.
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.StatusLabel->text() == "Удаляется файл: Reports/old.dat"; }));
    EXPECT_EQ(form.ProgressBar->value(), 250);
    // A line without a share leaves the bar where it is.
    form.SetTransfer("Передано 600,0 МБ", -1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.TransferLabel->text() == "Передано 600,0 МБ"; }));
    EXPECT_EQ(form.ProgressBar->value(), 250);
    // 1536 of 2048 MB is three quarters, so the share is 750.
    form.SetTransfer("Передано 1536,0 из 2048,0 МБ, 8,3 МБ/с, осталось 1 мин 02 с", 750);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form.ProgressBar->value() == 750; }));

    const QImage shot = form.grab().toImage();
    QDir().mkpath(QStringLiteral(QUB_BINARY_DIR "/tests/updater/driver"));
    EXPECT_TRUE(shot.save(QStringLiteral(QUB_BINARY_DIR "/tests/updater/driver/progform-bytes.png"), "PNG"));
    EXPECT_TRUE(drawn(shot, form.TransferLabel->geometry()));
    // The line is not cut: its text fits the label's width.
    EXPECT_LE(form.TransferLabel->fontMetrics().horizontalAdvance(form.TransferLabel->text()),
              form.TransferLabel->width());

    // Counting files again from a new maximum on.
    form.SetMax(5);
    form.SetStatus("Копируется файл: a.bpl");
    EXPECT_EQ(form.GetMax(), 5);
    form.Hide();
    // Once file steps are counted again, the bar keeps the file maximum 5 from SetMax, not the
    // byte range of 1000.
    EXPECT_EQ(form.ProgressBar->maximum(), 5);
}

// Answers every box with "Да" and keeps what it was asked.
class AnsweringHost : public UiHost {
public:
    // Only MessageBox is answered here, with mrYes and a record of its text; the other dialogs and
    // windows come from the wrapped host.
    explicit AnsweringHost(std::shared_ptr<UiHost> inner) : inner_(std::move(inner)) {}
    int MessageBox(const QString& text, int) override {
        asked << text;
        return mrYes;
    }
    int MessageDialog(TMsgDlgType type, const QString& message, const QString& info, TMsgDlgButtons b) override {
        return inner_->MessageDialog(type, message, info, b);
    }
    int ErrorDialog(const ErrorDialogData& data) override { return inner_->ErrorDialog(data); }
    IStatusFormPtr CreateStatusForm(int flags) override { return inner_->CreateStatusForm(flags); }
    std::unique_ptr<IProgressWindow> CreateProgressWindow() override { return inner_->CreateProgressWindow(); }
    bool IsInteractive() const override { return true; }
    QStringList asked;

private:
    std::shared_ptr<UiHost> inner_;
};

// "Прервать" or Escape asks first and then stops the run; once the commit began
// nothing is asked and nothing stopped, since the run finishes anyway.
TEST(ProgFormTest, StopIsAskedBeforeTheCommitAndNeitherAskedNorTakenOnceItBegan) {
    const struct {
        const char* name;
        bool commitBegun;
        bool byEscape;
    } cases[] = {
        {"button before the commit", false, false},
        {"Escape before the commit", false, true},
        {"button once the commit began", true, false},
        {"Escape once the commit began", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the stop flag before each case, so UserStopRequested reflects only this case's
        // presses.
        ResetEndOfSession();
        auto host = std::make_shared<AnsweringHost>(CreateHeadlessUiHost());
        std::shared_ptr<UiHost> before = SetUiHost(host);
        {
            TProgForm form;
            form.show();
            if (c.commitBegun)
                form.CommitBegins();
            // Two presses, so the second must neither ask again nor change the outcome of the
            // first.
            for (int press = 0; press < 2; ++press) {
                if (c.byEscape)
                    QTest::keyClick(&form, Qt::Key_Escape);
                else
                    form.StopButton->click();
            }
            // Before the commit only the first press asks; once the commit has begun neither press
            // asks.
            EXPECT_EQ(host->asked.size(), c.commitBegun ? 0 : 1);
            if (!c.commitBegun)
                EXPECT_TRUE(host->asked.value(0).startsWith(QStringLiteral("Прервать обновление?")));
            // The answer "Да" stops the run only when the commit had not begun.
            EXPECT_EQ(UserStopRequested(), !c.commitBegun);
            // In all four cases the button ends up disabled.
            EXPECT_FALSE(form.StopButton->isEnabled());
        }
        SetUiHost(before);
        // Clears the flag again so this case's stop does not reach later tests.
        ResetEndOfSession();
    }
}
