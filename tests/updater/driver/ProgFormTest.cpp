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
    const double scale = QGuiApplication::primaryScreen()->logicalDotsPerInch() / 96.0;
    EXPECT_EQ(form.size(), QSize(qRound(584 * scale), qRound(58 * scale)));
    EXPECT_EQ(form.StopButton->text(), "Прервать");
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(form.Image1->geometry(),
              QRect(qRound(10 * scale), qRound(10 * scale), qRound(40 * scale), qRound(40 * scale)));
    EXPECT_EQ(form.StatusLabel->geometry().topLeft(), QPoint(qRound(60 * scale), qRound(6 * scale)));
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
    for (int i = 0; i < 3; ++i)
        form.SetStatus("Ожидание завершения клиента");
    EXPECT_EQ(form.GetPosition(), 3);
    EXPECT_EQ(form.windowTitle(), "Обновление файлов программы");
    EXPECT_EQ(form.StatusLabel->text(), "Ожидание завершения клиента");

    // Past the maximum the bar starts again from the minimum.
    form.SetMax(4);
    form.SetStatus("x");
    EXPECT_EQ(form.GetPosition(), 4);
    form.SetStatus("Копируется файл: DRAVIK.EXE");
    EXPECT_EQ(form.GetPosition(), 0);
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
    for (int y = 0; y < text.height() && !varied; ++y)
        for (int x = 1; x < text.width() && !varied; ++x)
            varied = text.pixel(x, y) != text.pixel(0, y);
    EXPECT_TRUE(varied);
}

TEST(ProgFormTest, LowerLayersGetTheFormThroughTheUiHost) {
    std::shared_ptr<UiHost> before = SetUiHost(nullptr);
    SetUiHost(before);
    InstallProgressWindowHost();
    std::unique_ptr<IProgressWindow> window = GetUiHost().CreateProgressWindow();
    EXPECT_NE(dynamic_cast<TProgForm*>(window.get()), nullptr);
    // Other windows are still answered by the host that was there before.
    EXPECT_EQ(GetUiHost().IsInteractive(), before ? before->IsInteractive() : false);
    SetUiHost(before);
}
