// The updater with a real display: an X server (Xvfb) with a window manager
// (openbox), where stacking order and keyboard focus are the window manager's
// and not the test's. Skipped, with the reason, where they cannot be started.
#include "E2EFixture.h"

#include <QCoreApplication>
#include <QImage>
#include <QProcessEnvironment>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <tuple>
#include <utility>

namespace qub::e2e {
namespace {

// An X server with a window manager for one test.
class XDisplay {
public:
    XDisplay() {
        for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
                problem_ = QStringLiteral("%1 is not installed (scripts/setup installs it)").arg(tool);
                return;
            }
        }
        for (int n = 90 + int(QCoreApplication::applicationPid() % 100); n < 400 && display_.isEmpty(); n += 7) {
            if (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            server_.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), "-screen", "0", "1280x1024x24",
                                                   "-nolisten", "tcp"});
            if (!server_.waitForStarted(10000))
                break;
            if (waitFor([&] {
                    return QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
                           server_.state() == QProcess::NotRunning;
                }, 30000) &&
                server_.state() == QProcess::Running)
                display_ = QStringLiteral(":%1").arg(n);
            else
                server_.kill(), server_.waitForFinished(5000);
        }
        if (display_.isEmpty()) {
            problem_ = QStringLiteral("Xvfb could not be started");
            return;
        }
        wm_.setProcessEnvironment(env());
        wm_.start(QStringLiteral("openbox"), {});
        if (!wm_.waitForStarted(10000) ||
            !waitFor([&] { return !run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("not found"); },
                     30000)) {
            problem_ = QStringLiteral("openbox could not be started");
        }
    }
    ~XDisplay() {
        for (QProcess* p : {&wm_, &server_}) {
            p->terminate();
            if (!p->waitForFinished(5000))
                p->kill();
            p->waitForFinished(5000);
        }
    }
    // Why the display cannot be used; empty when it can.
    QString problem() const { return problem_; }
    // The environment of a program on this display.
    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.remove(QStringLiteral("QT_QPA_PLATFORM"));
        e.remove(QStringLiteral("WAYLAND_DISPLAY"));
        e.insert(QStringLiteral("DISPLAY"), display_);
        return e;
    }
    // Runs an X tool on the display; its standard output.
    QString run(const char* program, const QStringList& args) const {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(QLatin1String(program), args);
        p.waitForFinished(30000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    // The managed windows from bottom to top of the stacking order.
    QList<qulonglong> stacking() const {
        QList<qulonglong> ids;
        const QString out = run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"});
        for (const auto& m : QRegularExpression(QStringLiteral("0x[0-9a-fA-F]+")).globalMatch(out))
            ids.append(m.captured(0).toULongLong(nullptr, 16));
        return ids;
    }
    qulonglong active() const {
        const auto m = QRegularExpression(QStringLiteral("window id # (0x[0-9a-fA-F]+)"))
                           .match(run("xprop", {"-root", "_NET_ACTIVE_WINDOW"}));
        return m.hasMatch() ? m.captured(1).toULongLong(nullptr, 16) : 0;
    }
    QString title(qulonglong id) const {
        const auto m = QRegularExpression(QStringLiteral("= \"(.*)\""))
                           .match(run("xprop", {"-id", QString::number(id), "_NET_WM_NAME"}));
        return m.hasMatch() ? m.captured(1) : QString();
    }
    // The whole screen as it shows it, read from the server's screen (see screengrab.cpp
    // for why not xwd).
    QImage screenshot() const {
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("screen.png"));
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(QStringLiteral(QUB_SCREENGRAB), {file});
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            ADD_FAILURE() << "screen grab: " << p.readAllStandardError().toStdString();
            return {};
        }
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

private:
    QProcess server_;
    QProcess wm_;
    QString display_;
    QString problem_;
};

QString screenshotPath(const QString& name) {
    const QString folder = QStringLiteral(QUB_BINARY_DIR "/tests/e2e/screenshots");
    QDir().mkpath(folder);
    return folder + u'/' + name + QStringLiteral(".png");
}

using DisplayTest = E2E;

// Starts the client folder's updater; its output goes to the test's.
bool startUpdater(QProcess& updater, const QString& client, const QProcessEnvironment& env,
                  const QStringList& args = {QStringLiteral("/UPDATEMODE")}) {
    updater.setProcessEnvironment(env);
    updater.setWorkingDirectory(client);
    updater.setProcessChannelMode(QProcess::ForwardedChannels);
    updater.start(client + "/updater", args);
    return updater.waitForStarted(10000);
}

// The progress window and the titled window stacked above it (0 for either not shown).
std::pair<qulonglong, qulonglong> progressAndWindowAbove(const XDisplay& x) {
    qulonglong progress = 0, above = 0;
    for (qulonglong id : x.stacking()) {
        const QString t = x.title(id);
        if (t == QStringLiteral("Обновление файлов программы"))
            progress = id;
        else if (progress && !t.isEmpty())
            above = id;
    }
    return {progress, above};
}

TEST_F(DisplayTest, LostConnectionQuestionStandsAboveTheProgressWindowAndIsAnsweredByKeyboard) {
    XDisplay x;
    if (!x.problem().isEmpty())
        GTEST_SKIP() << "no X display with a window manager: " << x.problem().toStdString();

    writeFile(ref_ + "/a.bpl", pattern(300000, 1));
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(ref_ + "/Reports/b.dat", pattern(200000, 2));
    writeFile(client_ + "/gone.dat", "to be deleted");
    const auto before = snapshot(client_);
    // The first piece arrives, then every request for more loses its connection.
    RefServer server(box_, "ref",
                     refArgs({"--part-size", "65536", "--faults",
                              R"([{"when":{"root":"CLIENTUPDATE","action":"get_file"},"kind":"drop_reset","skip":1}])"}));
    ASSERT_TRUE(server.started());
    writeIni(server.url(), "RequestsInFlight=1\r\n");

    QProcess client;
    client.setProcessEnvironment(x.env());
    client.setWorkingDirectory(client_);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(client_ + "/Dravik.exe", {"--start-updater=auto", "/NOSPLASH"});
    ASSERT_TRUE(client.waitForStarted(10000));
    clientPid_ = client.processId();
    ASSERT_TRUE(client.waitForFinished(30000));

    // The question opens while the progress window is up.
    qulonglong progress = 0, question = 0;
    ASSERT_TRUE(waitFor([&] {
        std::tie(progress, question) = progressAndWindowAbove(x);
        return progress && question && logText().contains(QStringLiteral("Попробовать восстановить?"));
    })) << logText().toStdString();
    // Above it in the window manager's stacking order, and with the keyboard.
    ASSERT_TRUE(waitFor([&] { return x.active() == question; }, 30000))
        << "active " << x.active() << ", question " << question;
    const QList<qulonglong> order = x.stacking();
    EXPECT_GT(order.indexOf(question), order.indexOf(progress));
    EXPECT_EQ(order.back(), question);
    const QImage shot = x.screenshot();
    EXPECT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(screenshotPath(QStringLiteral("question-above-progress-window"))));

    // "Нет" by keyboard: Tab from the default "Да", then Enter.
    x.run("xdotool", {"key", "--clearmodifiers", "Tab"});
    x.run("xdotool", {"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(waitFor([&] { return logLines().contains("Connection close: ok"); })) << logText().toStdString();
    ASSERT_TRUE(waitFor([&] { return calls().size() >= 2; })) << logText().toStdString();
    EXPECT_EQ(calls().value(1), relaunchLine());

    auto after = snapshot(client_);
    for (auto it = after.begin(); it != after.end();)
        it = it->first.endsWith(".~new") ? after.erase(it) : std::next(it);
    EXPECT_TRUE(after == before) << testing::PrintToString(names(after));
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    expectLogInOrder({"Потеряно соединение с сервером приложений: ", "Попробовать восстановить?",
                      "Ответ пользователя: Нет", "Update aborted", "Starting Dravik.exe", "Connection close: ok"});
}

// The id of the managed window with that title, 0 when there is none.
qulonglong windowTitled(const XDisplay& x, const QString& title) {
    for (qulonglong id : x.stacking())
        if (x.title(id) == title)
            return id;
    return 0;
}

// The area of a managed window on the screen, its frame left out.
QRect windowArea(const XDisplay& x, qulonglong id) {
    const QString out = x.run("xwininfo", {"-id", QString::number(id)});
    const auto field = [&](const char* name) {
        const auto m = QRegularExpression(QLatin1String(name) + QStringLiteral(":\\s+(-?\\d+)")).match(out);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    const QRect area(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
    return area.left() >= 0 && area.top() >= 0 && area.width() > 0 && area.height() > 0 ? area : QRect();
}

// Takes pictures of the screen until the top window is painted (more than a
// colour or two in it) and two pictures in a row are the same: the windows
// have painted what they were last told. Fails the test when the top window
// is never painted.
QImage settledScreenshot(const XDisplay& x) {
    QImage last;
    for (int i = 0; i < 100; ++i) {
        const QList<qulonglong> order = x.stacking();
        const QRect area = order.isEmpty() ? QRect() : windowArea(x, order.back());
        QImage next = x.screenshot();
        // Below the title bar and within the frame, which the window manager paints;
        // a painted window has text and buttons in it, more than a colour or two.
        const QImage top = area.isEmpty() ? QImage() : next.copy(area.adjusted(8, area.height() / 3, -8, -8));
        QSet<QRgb> colours;
        for (int y = 0; y < top.height() && colours.size() < 3; y += 2)
            for (int col = 0; col < top.width() && colours.size() < 3; col += 2)
                colours.insert(top.pixel(col, y));
        const bool painted = colours.size() >= 3;
        if (painted && next == last)
            return next;
        last = painted ? next : QImage();
    }
    ADD_FAILURE() << "the top window was never painted";
    return last.isNull() ? x.screenshot() : last;
}

TEST_F(DisplayTest, StopOnTheProgressWindowRollsBackKeepsStagedCopiesAndStartsTheClient) {
    XDisplay x;
    if (!x.problem().isEmpty())
        GTEST_SKIP() << "no X display with a window manager: " << x.problem().toStdString();
    const struct {
        const char* when;
        const char* faults;
        QString field; // recorded field and value that show the run is at that moment
        QString value;
    } cases[] = {
        {"during a download", R"([{"when":{"action":"get_file"},"kind":"delay","delay_ms":60000,"skip":1}])",
         "action", "get_file"},
        {"during the job wait", R"([{"when":{"action":"get_file"},"kind":"job","polls":100000,"skip":1}])",
         "method", "job_get_status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        forgetEarlierRuns();
        QDir(client_).removeRecursively();
        QDir().mkpath(client_);
        for (const QString& program : {QStringLiteral("Dravik.exe"), QStringLiteral("updater")})
            ASSERT_TRUE(QFile::copy(binDir() + "/" + program, client_ + "/" + program));
        writeFile(ref_ + "/a.bpl", pattern(100000, 1));
        writeFile(client_ + "/a.bpl", "old a");
        writeFile(ref_ + "/b.bpl", pattern(300000, 2));
        writeFile(client_ + "/b.bpl", "old b");
        writeFile(client_ + "/gone.dat", "to be deleted");
        const auto before = snapshot(client_);
        RefServer server(box_, QStringLiteral("ref-") + c.value, refArgs({"--faults", c.faults}));
        ASSERT_TRUE(server.started());
        // One piece per request, so that the fault meets the second request.
        writeIni(server.url(), "RequestsInFlight=1\r\nBatchCount=1\r\n");

        QProcess updater;
        ASSERT_TRUE(startUpdater(updater, client_, x.env()));

        // The run is at the moment; Escape on the progress window asks first.
        qulonglong progress = 0;
        ASSERT_TRUE(waitFor([&] {
            progress = windowTitled(x, QStringLiteral("Обновление файлов программы"));
            int seen = 0;
            for (const QJsonObject& r : server.records())
                seen += r.value(c.field).toString() == c.value ? 1 : 0;
            return progress && seen >= (c.field == "action" ? 2 : 1);
        })) << logText().toStdString();
        if (c.field == "method") {
            // A job the server runs in the background is waited for under the progress
            // window (a waiting task shows no status window of its own): it is on top,
            // painted, and says what the run is doing.
            EXPECT_EQ(x.stacking().value(x.stacking().size() - 1), progress);
            EXPECT_TRUE(settledScreenshot(x).save(screenshotPath(QStringLiteral("progress-window-during-job-wait"))));
        }
        x.run("xdotool", {"windowactivate", "--sync", QString::number(progress)});
        x.run("xdotool", {"key", "--clearmodifiers", "Escape"});
        ASSERT_TRUE(waitFor([&] { return logText().contains(QStringLiteral("Прервать обновление?")); }))
            << logText().toStdString();
        ASSERT_TRUE(waitFor([&] {
            const QList<qulonglong> order = x.stacking();
            return !order.isEmpty() && order.back() != progress && x.active() == order.back();
        }, 30000));
        if (c.field == "action") {
            const QImage shot = x.screenshot();
            EXPECT_TRUE(shot.save(screenshotPath(QStringLiteral("stop-question-above-progress-window"))));
        }
        // "Да" (the default is "Нет"): Tab, then Enter.
        x.run("xdotool", {"key", "--clearmodifiers", "Tab"});
        x.run("xdotool", {"key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(updater.waitForFinished(120000)) << logText().toStdString();
        EXPECT_EQ(updater.exitCode(), 7) << logText().toStdString();

        // Every client file as before; the finished download stays staged for the next run.
        auto after = snapshot(client_);
        EXPECT_EQ(after[QStringLiteral("a.bpl.~new")], pattern(100000, 1));
        for (auto it = after.begin(); it != after.end();)
            it = it->first.endsWith(".~new") ? after.erase(it) : std::next(it);
        EXPECT_TRUE(after == before) << testing::PrintToString(names(after));
        EXPECT_FALSE(stagedFilesLeft(".~del"));
        expectLogInOrder({"Прервать обновление?", "Ответ пользователя: Да",
                          "Обновление прервано пользователем: изменения отменены", "Starting Dravik.exe",
                          "Updater finished"});
        EXPECT_TRUE(waitFor([&] { return calls().size() >= 1; }, 30000));
    }
}

// Copies the updater and the client into a fresh client folder.
void freshClientFolder(const QString& client) {
    QDir(client).removeRecursively();
    QDir().mkpath(client);
    for (const QString& program : {QStringLiteral("Dravik.exe"), QStringLiteral("updater")})
        ASSERT_TRUE(QFile::copy(binDir() + "/" + program, client + "/" + program));
}

// Whether the process has stopped itself (QUB_KILL_SIGNAL=STOP) or has ended.
bool stoppedOrGone(qint64 pid) {
    const QByteArray stat = qub::test::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    const char state = close >= 0 && close + 2 < stat.size() ? stat[close + 2] : 'Z';
    return state == 'T' || state == 't' || state == 'Z';
}

TEST_F(DisplayTest, StopOnceTheCommitBeganIsNotAskedAndTheUpdateFinishes) {
    XDisplay x;
    if (!x.problem().isEmpty())
        GTEST_SKIP() << "no X display with a window manager: " << x.problem().toStdString();
    writeFile(ref_ + "/a.bpl", pattern(100000, 1));
    writeFile(ref_ + "/b.bpl", pattern(300000, 2));
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    const auto prepare = [&] {
        forgetEarlierRuns();
        freshClientFolder(client_);
        writeFile(client_ + "/a.bpl", "old a");
        writeFile(client_ + "/b.bpl", "old b");
        writeFile(client_ + "/gone.dat", "to be deleted");
        writeIni(server.url(), "RequestsInFlight=1\r\nBatchCount=1\r\n");
    };
    const auto start = [&](QProcess& updater, const QMap<QString, QString>& more) {
        QProcessEnvironment env = x.env();
        env.insert("LD_PRELOAD", QUB_KILLPOINT_LIB);
        env.insert("QUB_KILL_DIR", client_);
        for (auto it = more.begin(); it != more.end(); ++it)
            env.insert(it.key(), it.value());
        return startUpdater(updater, client_, env);
    };

    // A first run numbers the file operations: the commit begins by putting
    // the first new file in place.
    prepare();
    const QString opsLog = box_.path("ops.log");
    {
        QProcess updater;
        ASSERT_TRUE(start(updater, {{"QUB_KILL_LOG", opsLog}}));
        ASSERT_TRUE(updater.waitForFinished(120000)) << logText().toStdString();
        ASSERT_EQ(updater.exitCode(), 0) << logText().toStdString();
        // The client it starts again records its start before the folder is made afresh.
        ASSERT_TRUE(waitFor([&] { return calls().size() >= 1; }, 30000));
    }
    int firstRename = 0;
    for (const QByteArray& line : qub::test::readFile(opsLog).split('\n'))
        if (firstRename == 0 && line.contains(" rename") && line.contains(".~new"))
            firstRename = line.split(' ').value(0).toInt();
    ASSERT_GT(firstRename, 0) << qub::test::readFile(opsLog).toStdString();

    // The second run is held there, inside its commit, with its window up.
    prepare();
    QProcess updater;
    ASSERT_TRUE(start(updater, {{"QUB_KILL_AT", QString::number(firstRename)}, {"QUB_KILL_SIGNAL", "STOP"}}));
    ASSERT_TRUE(waitFor([&] { return stoppedOrGone(updater.processId()); })) << logText().toStdString();
    ASSERT_EQ(updater.state(), QProcess::Running) << logText().toStdString();
    const qulonglong progress = windowTitled(x, QStringLiteral("Обновление файлов программы"));
    ASSERT_NE(progress, 0u);
    // "Прервать" is shown disabled before the commit starts.
    EXPECT_TRUE(settledScreenshot(x).save(screenshotPath(QStringLiteral("progress-window-during-commit"))));
    // The user stops it meanwhile; the window sees the key once the run goes on.
    x.run("xdotool", {"windowactivate", "--sync", QString::number(progress)});
    x.run("xdotool", {"key", "--clearmodifiers", "Escape"});
    ::kill(pid_t(updater.processId()), SIGCONT);

    // No question: the run finishes as if nothing was pressed.
    ASSERT_TRUE(updater.waitForFinished(120000)) << logText().toStdString();
    EXPECT_EQ(updater.exitCode(), 0) << logText().toStdString();
    const auto after = snapshot(client_);
    EXPECT_EQ(names(after), names(snapshot(ref_)));
    EXPECT_TRUE(after == snapshot(ref_));
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    EXPECT_FALSE(stagedFilesLeft(".~new"));
    EXPECT_FALSE(logText().contains(QStringLiteral("Прервать обновление?"))) << logText().toStdString();
    EXPECT_FALSE(logText().contains(QStringLiteral("изменения отменены"))) << logText().toStdString();
    expectLogInOrder({"Заменено файлов: 2, добавлено: 0, удалено: 1, ", "Starting Dravik.exe", "Updater finished"});
    EXPECT_TRUE(waitFor([&] { return calls().size() >= 1; }, 30000));
}

TEST_F(DisplayTest, ProgressWindowShowsTheBytesOfALargeFileWhileItDownloadsAtScaleOneAndTwo) {
    XDisplay x;
    if (!x.problem().isEmpty())
        GTEST_SKIP() << "no X display with a window manager: " << x.problem().toStdString();
    for (const char* scale : {"1", "2"}) {
        SCOPED_TRACE(scale);
        forgetEarlierRuns();
        freshClientFolder(client_);
        writeFile(ref_ + "/big.dat", pattern(2500000, 5));
        writeFile(client_ + "/big.dat", "old big");
        const auto before = snapshot(client_);
        // Pieces come slowly enough for a rate; the thirteenth does not come (the
        // server records a request once answered: twelve records, and it waits).
        RefServer server(box_, QStringLiteral("ref-scale") + scale,
                         refArgs({"--faults", R"([{"when":{"action":"get_file"},"kind":"delay","delay_ms":150},
                                   {"when":{"action":"get_file"},"kind":"delay","delay_ms":60000,"skip":12,"times":1}])"}));
        ASSERT_TRUE(server.started());
        writeIni(server.url(), "RequestsInFlight=1\r\nBatchCount=1\r\n");

        QProcessEnvironment env = x.env();
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), QLatin1String(scale));
        QProcess updater;
        ASSERT_TRUE(startUpdater(updater, client_, env));

        qulonglong progress = 0;
        ASSERT_TRUE(waitFor([&] {
            progress = windowTitled(x, QStringLiteral("Обновление файлов программы"));
            return progress && server.tasks("get_file").size() >= 12;
        })) << logText().toStdString();
        const QImage shot = settledScreenshot(x);
        EXPECT_TRUE(shot.save(screenshotPath(QStringLiteral("progress-window-bytes-scale%1").arg(scale))));

        // Stopped by the user: nothing changed, the finished pieces are no file yet.
        x.run("xdotool", {"windowactivate", "--sync", QString::number(progress)});
        x.run("xdotool", {"key", "--clearmodifiers", "Escape"});
        ASSERT_TRUE(waitFor([&] { return logText().contains(QStringLiteral("Прервать обновление?")); }))
            << logText().toStdString();
        ASSERT_TRUE(waitFor([&] {
            const QList<qulonglong> order = x.stacking();
            return !order.isEmpty() && order.back() != progress && x.active() == order.back();
        }, 30000));
        x.run("xdotool", {"key", "--clearmodifiers", "Tab"});
        x.run("xdotool", {"key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(updater.waitForFinished(120000)) << logText().toStdString();
        EXPECT_EQ(updater.exitCode(), 7) << logText().toStdString();
        // The client started again records its start; waited for, so that it never
        // writes into the next scale's fresh folder.
        EXPECT_TRUE(waitFor([&] { return calls().size() >= 1; }, 30000));
        EXPECT_TRUE(snapshot(client_) == before) << testing::PrintToString(names(snapshot(client_)));
        // A user sees the window: no progress lines in the log.
        EXPECT_FALSE(logText().contains(QStringLiteral("Передано "))) << logText().toStdString();
    }
}

TEST_F(DisplayTest, ServerErrorDialogStandsAboveTheProgressWindowAndIsAnsweredByKeyboard) {
    XDisplay x;
    if (!x.problem().isEmpty())
        GTEST_SKIP() << "no X display with a window manager: " << x.problem().toStdString();
    writeFile(ref_ + "/a.bpl", pattern(300000, 1));
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/gone.dat", "to be deleted");
    // The second piece meets an error the user may pass over, once.
    RefServer server(box_, "ref",
                     refArgs({"--faults", R"([{"when":{"action":"get_file"},"kind":"error","code":7301,
                               "message":"Файл временно недоступен","ignorable":true,"skip":1,"times":1}])"}));
    ASSERT_TRUE(server.started());
    writeIni(server.url(), "RequestsInFlight=1\r\nBatchCount=1\r\n");

    QProcess updater;
    ASSERT_TRUE(startUpdater(updater, client_, x.env()));

    qulonglong progress = 0, dialog = 0;
    ASSERT_TRUE(waitFor([&] {
        std::tie(progress, dialog) = progressAndWindowAbove(x);
        return progress && dialog && logText().contains(QStringLiteral("Файл временно недоступен"));
    })) << logText().toStdString();
    ASSERT_TRUE(waitFor([&] { return x.active() == dialog; }, 30000))
        << "active " << x.active() << ", dialog " << dialog;
    const QList<qulonglong> order = x.stacking();
    EXPECT_GT(order.indexOf(dialog), order.indexOf(progress));
    EXPECT_EQ(order.back(), dialog);
    EXPECT_TRUE(settledScreenshot(x).save(screenshotPath(QStringLiteral("server-error-dialog-above-progress-window"))));

    // "Да" (pass over it) is the default: Enter, and the run goes on to its end.
    x.run("xdotool", {"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(updater.waitForFinished(120000)) << logText().toStdString();
    EXPECT_EQ(updater.exitCode(), 0) << logText().toStdString();
    auto after = snapshot(client_);
    EXPECT_EQ(names(after), names(snapshot(ref_)));
    EXPECT_TRUE(after == snapshot(ref_));
    expectLogInOrder({"Файл временно недоступен", "Ответ пользователя: Да",
                      "Заменено файлов: 1, добавлено: 0, удалено: 1, передано 0,3 МБ ", "Updater finished"});
}

// The settings window "Обновление клиентской части" on the display, active.
qulonglong activeSettingsWindow(const XDisplay& x) {
    qulonglong id = 0;
    waitFor([&] {
        id = windowTitled(x, QStringLiteral("Обновление клиентской части"));
        return id && x.active() == id;
    }, 60000);
    return id;
}

// A window other than the settings window is on top and has the keyboard.
bool boxAboveSettingsWindow(const XDisplay& x, qulonglong settings) {
    return waitFor([&] {
        const QList<qulonglong> order = x.stacking();
        return !order.isEmpty() && order.back() != settings && x.active() == order.back();
    }, 60000);
}

TEST_F(DisplayTest, SettingsWindowEndsWithTheStatusOfItsLastRunAndTheEndBoxSaysWhatChanged) {
    XDisplay x;
    if (!x.problem().isEmpty())
        GTEST_SKIP() << "no X display with a window manager: " << x.problem().toStdString();
    writeFile(ref_ + "/a.bpl", pattern(300000, 1));
    writeFile(ref_ + "/Reports/new.dat", pattern(1000, 2));
    const struct {
        const char* name;
        QStringList okRuns; // what each OK ends with, in order: the text its box shows
        int exitCode;
    } cases[] = {
        {"closed without a run", {}, 0},
        {"a failed run, then closed", {"Ошибка в процессе обновления"}, 2},
        {"a failed run, then one that succeeds", {"Ошибка в процессе обновления", "Процесс обновления завершен"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forgetEarlierRuns();
        freshClientFolder(client_);
        writeFile(client_ + "/a.bpl", "old a");
        writeFile(client_ + "/gone.dat", "to be deleted");
        // The server has the window choose the remote connection. The first download
        // of a.bpl arrives damaged: that run fails; the next one succeeds.
        RefServer server(box_, QStringLiteral("ref%1").arg(&c - cases),
                         refArgs({"--attr", "client_update_type_default=2", "--faults",
                                  R"([{"when":{"action":"get_file"},"kind":"corrupt_piece","times":1}])"}));
        ASSERT_TRUE(server.started());
        writeIni(server.url(), "RequestsInFlight=1\r\n");
        QProcess updater;
        ASSERT_TRUE(startUpdater(updater, client_, x.env(), QStringList()));
        const qulonglong settings = activeSettingsWindow(x);
        ASSERT_NE(settings, 0u) << logText().toStdString();

        for (const QString& ends : c.okRuns) {
            const qsizetype boxesBefore = logText().count(ends);
            const qsizetype answersBefore = logText().count(QStringLiteral("Ответ пользователя: ОК"));
            // OK is the default button.
            x.run("xdotool", {"windowactivate", "--sync", QString::number(settings)});
            x.run("xdotool", {"key", "--clearmodifiers", "Return"});
            ASSERT_TRUE(waitFor([&] { return logText().count(ends) > boxesBefore; })) << logText().toStdString();
            ASSERT_TRUE(boxAboveSettingsWindow(x, settings));
            // Every box is painted where it stands, over the settings window.
            const QImage shot = settledScreenshot(x);
            if (ends == "Процесс обновления завершен") {
                EXPECT_TRUE(shot.save(screenshotPath(QStringLiteral("end-box-with-summary"))));
                // The box, and the log with it, say what changed.
                EXPECT_TRUE(logText().contains(QRegularExpression(
                    QStringLiteral("Процесс обновления завершен\\s+Заменено файлов: 1, добавлено: 1, удалено: 1, "
                                   "передано 0,3 МБ "))))
                    << logText().toStdString();
            }
            x.run("xdotool", {"key", "--clearmodifiers", "Return"});
            ASSERT_TRUE(waitFor([&] {
                return logText().count(QStringLiteral("Ответ пользователя: ОК")) > answersBefore;
            })) << logText().toStdString();
        }
        // Escape closes the settings window; after a successful run it has closed itself.
        if (!c.okRuns.endsWith("Процесс обновления завершен")) {
            x.run("xdotool", {"windowactivate", "--sync", QString::number(settings)});
            x.run("xdotool", {"key", "--clearmodifiers", "Escape"});
        }
        ASSERT_TRUE(updater.waitForFinished(120000)) << logText().toStdString();
        EXPECT_EQ(updater.exitCode(), c.exitCode) << logText().toStdString();
        // Gone from the display before the next case looks for its window.
        EXPECT_TRUE(waitFor([&] { return windowTitled(x, QStringLiteral("Обновление клиентской части")) == 0; }));
        const auto after = snapshot(client_);
        if (c.exitCode == 0 && !c.okRuns.isEmpty()) {
            EXPECT_EQ(after, snapshot(ref_));
        } else {
            EXPECT_EQ(after.at(QStringLiteral("a.bpl")), "old a");
            EXPECT_EQ(after.at(QStringLiteral("gone.dat")), "to be deleted");
            EXPECT_FALSE(after.count(QStringLiteral("Reports/new.dat")));
        }
    }
}

} // namespace
} // namespace qub::e2e
