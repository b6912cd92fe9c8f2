// Whole-program runs: the built updater copied into a sandboxed client folder
// beside the stand-in client, the reference server (or a scripted one) on a
// free port, and the result read from the client folder, the log, the
// client's record of its starts and the server's record of requests.
#include "common/NSysUtils.h"
#include "e2e/E2EFixture.h"
#include "e2e/ScriptedServer.h"
#include "platform/NamedMutex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <zlib.h>

using qub::test::ScriptedServer;
using namespace qub::e2e;

namespace {

// The reference and the client folder differ in every way a run handles. changed.bpl differs,
// same.dat is identical, Reports/new.txt, big.dat and empty.dat exist only in the reference, and
// gone.bpl exists only in the client. After the run the client's component files must equal the
// reference exactly.
TEST_F(E2E, ServerUpdateBringsTheClientFolderInLineAndRelaunchesTheClient) {
    writeFile(ref_ + "/changed.bpl", "new content of the library");
    writeFile(client_ + "/changed.bpl", "old");
    writeFile(ref_ + "/same.dat", "the same on both sides");
    writeFile(client_ + "/same.dat", "the same on both sides");
    writeFile(ref_ + "/Reports/new.txt", "Отчёт, новый");
    writeFile(client_ + "/gone.bpl", "no longer in the reference");
    writeFile(ref_ + "/big.dat", pattern(250000, 1));
    writeFile(ref_ + "/empty.dat", QByteArray());
    // The modification time is recorded before the run. An identical file must be left alone, not
    // rewritten with the same bytes, so its time must not move.
    const QDateTime sameTime = QFileInfo(client_ + "/same.dat").lastModified();

    // refArgs passes --delete-extra, which is how gone.bpl, absent from the reference, ends up in
    // the server's answer as a file to delete.
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    // One request at a time: the server sees the pieces in the order the run asks for them.
    writeIni(server.url(), "RequestsInFlight=1\r\n");
    // Waits for "Connection close: ok", for a second entry in the client's start record and for
    // every program in the client folder to end, so the checks below read finished state.
    runAutomaticUpdate();

    // snapshot leaves out the program files, the ini and the client's call log, so only the
    // component files are compared.
    const auto reference = snapshot(ref_);
    const auto result = snapshot(client_);
    // The names are compared first so that a failure prints readable lists; the map comparison
    // then also checks every byte.
    EXPECT_EQ(names(result), names(reference));
    EXPECT_TRUE(result == reference);
    // The staging suffixes .~new and .~del must both be gone once a successful run has committed.
    EXPECT_FALSE(stagedFilesLeft(".~new"));
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    EXPECT_EQ(QFileInfo(client_ + "/same.dat").lastModified(), sameTime);

    // Started once by the test, once by the updater: its switches less /UPDATEMODE, plus /AFTERUPDATE.
    EXPECT_EQ(calls(), (QStringList{"--start-updater=auto /NOSPLASH", relaunchLine()}));
    // An automatic run shows no completion box (a box shown without a display is logged).
    EXPECT_FALSE(logText().contains("Процесс обновления завершен")) << logText().toStdString();

    // Each fragment is searched only after the line that matched the one before it. Other lines
    // may fall in between, but a swapped pair fails. "Changed files: 5" counts changed.bpl,
    // Reports/new.txt, big.dat, empty.dat and gone.bpl; same.dat is not among them.
    expectLogInOrder({"Updater is starting..", "Controller stopping...", "Update kind: 3",
                      "Update from server...", "Synchronize...", "Changed files: 5",
                      "Копируется файл: ", "Удаляется файл: ",
                      // What changed: changed.bpl replaced; Reports/new.txt, big.dat and empty.dat
                      // added; gone.bpl deleted; 250 047 bytes moved.
                      "Заменено файлов: 1, добавлено: 3, удалено: 1, передано 0,2 МБ ",
                      "Starting Dravik.exe " + relaunchLine(), "Updater finished", "Connection closing...",
                      "Connection close: ok"});

    // The large file travels in pieces of at most 100000 bytes, the empty one in one request.
    QList<QString> bigOffsets;
    // tasks("get_file") includes each piece request, with the task text the server recorded. The
    // attributes are read from that text with taskAttribute.
    QList<QString> emptyOffsets;
    for (const QJsonObject& r : server.tasks("get_file")) {
        // 250000 bytes in pieces of at most 100000 give offsets 0, 100000 and 200000. The last
        // piece carries the remaining 50000 bytes.
        if (taskAttribute(r, "file_name") == "big.dat")
            bigOffsets.append(taskAttribute(r, "offset"));
        // A zero-byte file still costs one request at offset 0, so the client ends up with an
        // empty file rather than none.
        if (taskAttribute(r, "file_name") == "empty.dat")
            emptyOffsets.append(taskAttribute(r, "offset"));
        // Every piece request, for any file, must carry the same max_size.
        EXPECT_EQ(taskAttribute(r, "max_size"), "100000");
        // same.dat is never fetched, because the comparison found it unchanged.
        EXPECT_NE(taskAttribute(r, "file_name"), "same.dat");
    }
    // The order of the offsets is checked as well, which relies on RequestsInFlight=1 sending the
    // pieces one after another.
    EXPECT_EQ(bigOffsets, (QList<QString>{"0", "100000", "200000"}));
    EXPECT_EQ(emptyOffsets, (QList<QString>{"0"}));
    // The updater's own component is never asked for.
    const QList<QJsonObject> compare = server.tasks("compare_files");
    ASSERT_EQ(compare.size(), 1);
    // The request names the CLIENT resource but never UPDATER, although the description lists
    // both.
    EXPECT_TRUE(compare[0].value("task").toString().contains("<RESOURCE NAME=\"CLIENT\"/>"));
    EXPECT_FALSE(compare[0].value("task").toString().contains("NAME=\"UPDATER\""));
}

// The run fails partway through. Only the second get_file gets an error ("skip":1,"times":1),
// after one piece has already arrived. Every planned change must be undone, and the client must
// still be started again.
TEST_F(E2E, FailedDownloadRollsEverythingBackAndStillRelaunchesTheClient) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(ref_ + "/b.bpl", "new b");
    writeFile(client_ + "/b.bpl", "old b");
    writeFile(ref_ + "/Reports/c.txt", "new c");
    writeFile(client_ + "/gone.dat", "to be deleted");
    // Taken before the server starts, so it holds a.bpl, b.bpl and gone.dat as they were.
    const auto before = snapshot(client_);

    // The fault applies only to CLIENTUPDATE requests whose action is get_file, and it carries the
    // error code and message the log is expected to repeat.
    RefServer server(box_, "ref",
                     refArgs({"--faults", R"([{"when":{"root":"CLIENTUPDATE","action":"get_file"},)"
                                          R"("kind":"error","skip":1,"times":1,"code":11,)"
                                          R"("message":"Файл временно недоступен"}])"}));
    // Without a started server and a known port, the ini below would point nowhere.
    ASSERT_TRUE(server.started());
    // One request at a time: nothing is asked for after the failing piece
    // (with requests in flight, see InFlightTest).
    writeIni(server.url(), "RequestsInFlight=1\r\n");
    // The relaunch is expected even though the run fails.
    runAutomaticUpdate();

    // Staged downloads may stay for reuse; every client file is as it was.
    auto after = snapshot(client_);
    // Staged .~new copies may be kept for a later run to reuse, so they are dropped from the
    // comparison. Everything else must match the snapshot taken before.
    for (auto it = after.begin(); it != after.end();)
        it = it->first.endsWith(".~new") ? after.erase(it) : std::next(it);
    EXPECT_EQ(names(after), names(before));
    EXPECT_TRUE(after == before);
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    // Two requests only: the piece that arrived and the one that failed. With one request in
    // flight, nothing is asked for after the error.
    EXPECT_EQ(server.tasks("get_file").size(), 2);
    // The error text reaches the log inside the updater's own error frame, including its "\n\r"
    // line break.
    EXPECT_TRUE(
        logText().contains("Ошибка в процессе обновления. \n\rТекст ошибки: Файл временно недоступен"))
        << logText().toStdString();
    // value(1) is the relaunch, because the first entry is the test's own start of the client.
    EXPECT_EQ(calls().value(1), relaunchLine());
    // "Changed files: 4" counts a.bpl, b.bpl, Reports/c.txt and gone.dat.
    expectLogInOrder({"Changed files: 4", "Ошибка в процессе обновления.", "Starting Dravik.exe",
                      "Updater finished", "Connection close: ok"});
}

// The server answers compare_files with a background job that completes only after three status
// polls. The updater must keep polling and then carry the run through as usual.
TEST_F(E2E, CompareAnsweredAsABackgroundJobIsPolledToItsEnd) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer server(
        box_, "ref",
        refArgs({"--faults", R"([{"when":{"action":"compare_files"},"kind":"job","polls":3}])"}));
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    runAutomaticUpdate();

    // The comparison is recorded once, even though its answer was a job rather than the file list.
    const QList<QJsonObject> compare = server.tasks("compare_files");
    ASSERT_EQ(compare.size(), 1);
    EXPECT_TRUE(compare[0].value("answer").toString().startsWith("job started:"));
    // Polls are counted by the record's "method" field, not by "action", so they are looked up in
    // records() directly.
    int polls = 0;
    for (const QJsonObject& r : server.records())
        polls += r.value("method").toString() == "job_get_status" ? 1 : 0;
    // At least one poll is required. The exact number depends on the updater's timing.
    EXPECT_GE(polls, 1);
    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "new a");
    EXPECT_EQ(calls().value(1), relaunchLine());
}

// A main server that knows the description but has no reference folder tells the client, through
// the update_server_ini attribute, to use a second server. The whole update session, from login to
// logout, must take place on that second server.
TEST_F(E2E, SeparateUpdateServerTakesTheRunsRequests) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer updateServer(box_, "update", refArgs());
    ASSERT_TRUE(updateServer.started());
    // The main server has no reference folder: only the update server can answer.
    const QString ini = QStringLiteral("[HTTP]\r\nURL=%1\r\n").arg(updateServer.url());
    // No --reference and no --delete-extra are passed, so this server cannot answer a comparison.
    RefServer mainServer(box_, "main",
                         {"--description", descriptionFile_, "--attr", "update_server_ini=" + ini});
    ASSERT_TRUE(mainServer.started());
    writeIni(mainServer.url());
    runAutomaticUpdate();

    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "new a");
    // The main server gets no comparison and no file request. All of that work moved to the update
    // server.
    EXPECT_EQ(mainServer.tasks("compare_files").size(), 0);
    EXPECT_EQ(mainServer.tasks("get_file").size(), 0);
    EXPECT_EQ(updateServer.tasks("compare_files").size(), 1);
    EXPECT_EQ(updateServer.tasks("get_file").size(), 1);
    // One login and one logout on the update server: it opens and closes a session of its own.
    EXPECT_EQ(updateServer.tasks("login").size(), 1);
    EXPECT_EQ(updateServer.tasks("logout").size(), 1);
    // The log shows the switch to the update server, the reconnection, the synchronisation and the
    // switch back, in that order.
    expectLogInOrder({"Update from server...", "Switching to update server..", "Open connection...",
                      "Synchronize...", "Switching back to main server..", "Starting Dravik.exe",
                      "Updater finished"});
}

// Two update server settings conflict. The updater-params name the working update server, while
// the attribute names a port nobody listens on. A successful update shows that the params were
// used.
TEST_F(E2E, UpdateServerFromTheUpdaterParamsWinsOverTheAttribute) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer updateServer(box_, "update", refArgs());
    ASSERT_TRUE(updateServer.started());
    // closedPort gives a port with no listener, so a connection to this URL would fail.
    const QString unreachable = QStringLiteral("[HTTP]\r\nURL=http://127.0.0.1:%1/\r\n").arg(closedPort());
    // The params use plain "\n" line breaks inside <ini>, unlike the "\r\n" of the attribute.
    const QString params =
        QStringLiteral("<PARAMS><ini>[HTTP]\nURL=%1\n</ini></PARAMS>").arg(updateServer.url());
    RefServer mainServer(box_, "main",
                         {"--description", descriptionFile_, "--attr", "update_server_ini=" + unreachable,
                          "--updater-params", params});
    ASSERT_TRUE(mainServer.started());
    writeIni(mainServer.url());
    runAutomaticUpdate();

    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "new a") << logText().toStdString();
    // One file request on the update server, for a.bpl.
    EXPECT_EQ(updateServer.tasks("get_file").size(), 1);
}

// No server is listening and there is no display. The updater logs the connection failure, skips
// the settings window it would otherwise show, and ends without touching the client folder.
TEST_F(E2E, UnreachableServerWithoutDisplayEndsWithoutTouchingFiles) {
    writeFile(client_ + "/a.bpl", "old a");
    const auto before = snapshot(client_);
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort()));
    // false: no relaunch is awaited, because this path ends without starting the client again.
    runAutomaticUpdate(false);

    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_EQ(calls().size(), 1); // the settings window would follow: the client is not relaunched
    expectLogInOrder({"Updater is starting..", "Не удалось подключиться к серверу приложения.",
                      "Settings window not shown (no display)", "Updater finished", "Connection close: ok"});
    // The run never reaches the point where the controller is stopped.
    EXPECT_FALSE(logText().contains("Controller stopping..."));
}

// An automatic run whose server cannot be reached has updated nothing: a
// script or a client that starts it must never read its end as a success.
TEST_F(E2E, AnAutomaticRunThatNeverReachesItsServerDoesNotEndWithSuccess) {
    // a.bpl differs from the reference, so any run that did reach a server would change it. "old
    // a" at the end shows that nothing was updated.
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    // One server answers every request with HTTP 503; the other resets every connection.
    RefServer failing(box_, "failing", refArgs({"--faults", R"([{"kind":"http_status","status":503}])"}));
    ASSERT_TRUE(failing.started());
    RefServer dropping(box_, "dropping", refArgs({"--faults", R"([{"kind":"drop_reset"}])"}));
    ASSERT_TRUE(dropping.started());
    // Each case pairs a label for SCOPED_TRACE with the URL that the ini points at.
    const struct {
        const char* name;
        QString url;
    } cases[] = {
        {"nobody listening", QStringLiteral("http://127.0.0.1:%1/").arg(closedPort())},
        {"every answer an HTTP error", failing.url()},
        {"every connection dropped", dropping.url()},
    };
    // The same client folder is used for all three cases. Each case clears the log and the call
    // record first, so its checks see only its own run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forgetEarlierRuns();
        writeIni(c.url);
        // The updater is started directly, without the client, so its exit code can be read.
        QProcess updater;
        updater.setWorkingDirectory(client_);
        updater.start(client_ + "/updater", {"/UPDATEMODE"});
        // The wait is long because each case retries an unreachable server before giving up.
        ASSERT_TRUE(updater.waitForFinished(120000));
        EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
        // Exit code 2 is what each of the three failures must end with. A normal exit with code 0
        // would read as success.
        EXPECT_EQ(updater.exitCode(), 2) << logText().toStdString();
        EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "old a");
        EXPECT_TRUE(logText().contains("Не удалось подключиться к серверу приложения.")) << logText().toStdString();
    }
}

// Two starts without /UPDATEMODE. The first has no ini and fails at start-up. The second has an
// ini, reads the description and then stops where the settings window would open, without updating
// anything.
TEST_F(E2E, WithoutUpdateModeOrIniFileNothingRunsHeadless) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());

    // No ini file: the start-up fails with the system's error.
    QProcess updater;
    updater.setWorkingDirectory(client_);
    // client_ holds no Qub2Clnt.ini yet, because SetUp writes none.
    updater.start(client_ + "/updater", {});
    ASSERT_TRUE(updater.waitForFinished(60000));
    // Only a nonzero code is required; the exact value is not checked.
    EXPECT_NE(updater.exitCode(), 0);
    EXPECT_TRUE(logText().contains("ENError: Не найден файл параметров \"")) << logText().toStdString();

    // Without /UPDATEMODE the settings window would be shown: nothing is updated.
    writeIni(server.url());
    // The same QProcess is started again; the first run has finished by now.
    updater.start(client_ + "/updater", {});
    ASSERT_TRUE(updater.waitForFinished(60000));
    EXPECT_EQ(updater.exitCode(), 0);
    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "old a");
    // One description request shows the server was reached; no comparison shows the update never
    // began.
    EXPECT_EQ(server.tasks("get_resource_description").size(), 1);
    EXPECT_EQ(server.tasks("compare_files").size(), 0);
    expectLogInOrder({"Settings window not shown (no display): started without /UPDATEMODE",
                      "Updater finished", "Connection close: ok"});
    // The client's start record does not exist, so the client was never started.
    EXPECT_FALSE(QFile::exists(client_ + "/Dravik.exe.calls.log"));
}

// The server's default kind 1, together with a share folder, makes the run copy from the folder
// rather than compare with the server. The client folder must end up like the share's component
// files.
TEST_F(E2E, ShareUpdateChosenByTheServersDefaultKind) {
    const QString share = box_.path("share");
    writeFile(share + "/korvel.dll", "library");
    writeFile(share + "/a.bpl", "from the share");
    writeFile(share + "/Reports/r.txt", "report from the share");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/gone.dat", "not in the share");
    RefServer server(
        box_, "ref",
        refArgs({"--attr", "client_update_type_default=1", "--attr", "client_share_folder=" + share}));
    // The server still has a reference folder, but the run must not use it.
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    runAutomaticUpdate();

    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "from the share");
    EXPECT_EQ(qub::test::readFile(client_ + "/Reports/r.txt"), "report from the share");
    EXPECT_FALSE(QFile::exists(client_ + "/gone.dat"));
    // No comparison request is sent, because the share was the source.
    EXPECT_EQ(server.tasks("compare_files").size(), 0);
    // The counts are a.bpl replaced, Reports/r.txt added and gone.dat deleted: one of each.
    expectLogInOrder({"Update kind: 1", "Копируется файл: a.bpl",
                      "Заменено файлов: 1, добавлено: 1, удалено: 1, передано менее 0,1 МБ ", "Starting Dravik.exe",
                      "Updater finished"});
    EXPECT_EQ(calls().value(1), relaunchLine());
}

// The description the scripted server publishes, as an attribute value.
QString scriptedDescription() {
    // Escapes the description for use inside an XML attribute, and turns each CRLF into a space so
    // the value stays on one line.
    QString description = QString::fromUtf8(kDescription).toHtmlEscaped();
    description.replace("\r\n", " ");
    return "<CLIENTUPDATE client_resource_description=\"" + description + "\"/>";
}

// A scripted answer announces a part_size that disagrees with the bytes it carries. The run must
// fail before the delete of gone.dat or the replacement of a.bpl is committed.
TEST_F(E2E, PieceDisagreeingWithItsPartSizeFailsTheRun) {
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/gone.dat", "would be deleted");
    const auto before = snapshot(client_);
    ScriptedServer server;
    // ScriptedServer replays a fixed answer for each action, so the test decides exactly what the
    // updater receives.
    server.answer("get_resource_description", scriptedDescription());
    server.answer("compare_files", "<CLIENTUPDATE><FILES><FILE action=\"delete\" NAME=\"gone.dat\"/>"
                                   "<FILE action=\"copy\" NAME=\"a.bpl\"/></FILES></CLIENTUPDATE>");
    // Three bytes announced as five.
    server.answer("get_file", "<CLIENTUPDATE part_size=\"5\" finished=\"1\" time=\"2024-01-02T03:04:06.000\">"
                              "<FILE>bmV3</FILE></CLIENTUPDATE>");
    // The scripted server listens on its own port, which the ini points at.
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
    runAutomaticUpdate();

    // The failed piece may leave a.bpl.~new behind, so it is removed before the comparison.
    auto after = snapshot(client_);
    after.erase("a.bpl.~new");
    EXPECT_TRUE(after == before);
    EXPECT_FALSE(stagedFilesLeft(".~del"));
    // The failure is logged as an assertion from inside the updater; the test matches its exact
    // text.
    EXPECT_TRUE(logText().contains("Текст ошибки: Assertion failure (ClientUpdateUtils, line 594)"))
        << logText().toStdString();
    EXPECT_EQ(calls().value(1), relaunchLine());
}

// Three entries in one answer. x.bpl has the action "update", which the updater does not carry
// out. a.bpl has a staged copy whose checksum the server confirms. \KORVEL.DLL is a library that
// is in use. Each must be handled without a needless download.
TEST_F(E2E, StagedCopyReusedLibraryKeptAsideAndUnknownActionsCounted) {
    // A staged copy left by an earlier run whose checksum the server confirms.
    const QByteArray staged = "staged earlier";
    // zlib's crc32 starting from 0 gives the same value the server puts in the CRC attribute, so
    // the staged copy counts as confirmed.
    const quint32 crc =
        quint32(crc32(0, reinterpret_cast<const Bytef*>(staged.constData()), uInt(staged.size())));
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/a.bpl.~new", staged);
    writeFile(client_ + "/korvel.dll", "library in use");
    // The files are prepared before the server is created. The updater reads them only once it is
    // started.
    ScriptedServer server;
    server.answer("get_resource_description", scriptedDescription());
    server.answer("compare_files", QStringLiteral("<CLIENTUPDATE><FILES>"
                                                  "<FILE action=\"update\" NAME=\"x.bpl\"/>"
                                                  "<FILE action=\"copy\" NAME=\"a.bpl\" CRC=\"%1\"/>"
                                                  "<FILE action=\"copy\" NAME=\"\\KORVEL.DLL\"/>"
                                                  "</FILES></CLIENTUPDATE>")
                                       .arg(crc));
    // The only get_file answer: one finished piece of three bytes, used for the library.
    server.answer("get_file", "<CLIENTUPDATE part_size=\"3\" finished=\"1\" time=\"2024-01-02T03:04:05.000\">"
                              "<FILE>bmV3</FILE></CLIENTUPDATE>");
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
    runAutomaticUpdate();

    // a.bpl takes the staged copy's content, which proves it was reused and not downloaded again.
    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), staged) << logText().toStdString();
    // The library in use keeps its content. The new one is written beside it under the name with a
    // leading underscore.
    EXPECT_EQ(qub::test::readFile(client_ + "/korvel.dll"), "library in use");
    EXPECT_EQ(qub::test::readFile(client_ + "/_KORVEL.DLL"), "new");
    // DOS time: odd seconds go down to the even second below.
    EXPECT_EQ(QFileInfo(client_ + "/_KORVEL.DLL").lastModified(),
              QDateTime(QDate(2024, 1, 2), QTime(3, 4, 4)));
    // One request only, for the library. a.bpl came from its staged copy and x.bpl was skipped.
    EXPECT_EQ(server.actions().count("get_file"), 1);
    // The entry with action "update" creates no file.
    EXPECT_FALSE(QFile::exists(client_ + "/x.bpl"));
    EXPECT_FALSE(stagedFilesLeft(".~new"));
    // "Changed files: 3" counts all three entries, including the one that is not carried out.
    expectLogInOrder({"Changed files: 3", "Starting Dravik.exe", "Updater finished"});
    // No checksum was announced for the library: it is taken, but said to be unchecked.
    EXPECT_TRUE(logText().contains("Файл /KORVEL.DLL не проверен: сервер не сообщил его контрольную сумму"))
        << logText().toStdString();
}

// One name in the answer climbs out of the client folder with "..\". The whole answer is refused
// before any file is fetched, deleted or replaced, and nothing appears beside the client folder.
TEST_F(E2E, ServerNameReachingOutsideTheClientFolderIsRefusedWithNothingChanged) {
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/gone.dat", "would be deleted");
    const auto before = snapshot(client_);

    ScriptedServer server;
    server.answer("get_resource_description", scriptedDescription());
    server.answer("compare_files", "<CLIENTUPDATE><FILES>"
                                   "<FILE action=\"delete\" NAME=\"gone.dat\"/>"
                                   "<FILE action=\"copy\" NAME=\"a.bpl\"/>"
                                   "<FILE action=\"copy\" NAME=\"..\\evil.bpl\"/>"
                                   "</FILES></CLIENTUPDATE>");
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
    // The relaunch is still expected after the refusal.
    runAutomaticUpdate();

    EXPECT_TRUE(snapshot(client_) == before);
    // box_.root() is the folder that holds client_, so this is the place the name "..\evil.bpl"
    // points to.
    EXPECT_FALSE(QFile::exists(box_.root() + "/evil.bpl"));
    EXPECT_FALSE(server.actions().contains("get_file"));
    // The log shows the refused name with a forward slash instead of the backslash.
    EXPECT_TRUE(logText().contains("../evil.bpl")) << logText().toStdString();
    expectLogInOrder(
        {"Changed files: 3", "Ошибка в процессе обновления.", "Starting Dravik.exe", "Updater finished"});
    EXPECT_EQ(calls().value(1), relaunchLine());
}

// The client's Reports is a link into a folder outside the client folder. The reference's
// Reports/r.txt would have to be written through it. The run is refused, and the outside folder
// stays empty.
TEST_F(E2E, ServerNameLeadingThroughALinkOutsideTheClientFolderIsRefused) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(ref_ + "/Reports/r.txt", "report");
    const QString outside = box_.path("outside");
    QDir().mkpath(outside);
    // The link is made before the snapshot, so the snapshot lists whatever lies behind it as it
    // was.
    ASSERT_TRUE(QFile::link(outside, client_ + "/Reports"));
    const auto before = snapshot(client_);
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    runAutomaticUpdate();

    EXPECT_TRUE(snapshot(client_) == before);
    EXPECT_TRUE(QDir(outside).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_EQ(server.tasks("get_file").size(), 0);
    // "Changed files: 2" counts a.bpl and Reports/r.txt. Because the refusal comes before any
    // change, a.bpl stays as it was too.
    expectLogInOrder(
        {"Changed files: 2", "Ошибка в процессе обновления.", "Starting Dravik.exe", "Updater finished"});
}

// The same zlib checksum as the updater's and the server's. It is used for expected CRC attributes
// (decimal) and for log messages (through crcText).
quint32 crcOf(const QByteArray& data) {
    return quint32(crc32(0, reinterpret_cast<const Bytef*>(data.constData()), uInt(data.size())));
}

// Eight upper-case hex digits, padded with zeros. For example, 0x1a2b becomes "00001A2B".
QString crcText(quint32 crc) {
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0')).toUpper();
}

// A download that is not the file the comparison announced (a piece with
// other content, or the end announced too early) fails the run before the
// commit with the file named, leaves no bad staged copy behind, and the next
// run (the server telling the truth again) succeeds.
TEST_F(E2E, DownloadDisagreeingWithTheAnnouncedChecksumIsNeverCommitted) {
    // content is what the reference holds and the server announces. received is what the faulty
    // piece makes the updater stage.
    struct Case {
        const char* fault;
        const char* file;
        QByteArray content;
        QByteArray received;
    };
    const QByteArray big = pattern(250000, 7);
    QByteArray corrupted = "new content of a";
    // Flipping every bit of the first byte keeps the size but changes the checksum. The message
    // must then show equal sizes and different checksums.
    corrupted[0] = char(~corrupted[0]);
    const Case cases[] = {
        {"corrupt_piece", "a.bpl", "new content of a", corrupted},
        {"early_finished", "big.dat", big, big.left(100000)},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // The other file comes first in the answer and arrives intact.
        const QString other = QStringLiteral("0_other_%1.bpl").arg(index);
        // The index keeps each round's file names apart. The first round's files stay in both
        // folders, already brought in line, and must not count as changes in the second round.
        const QString gone = QStringLiteral("gone_%1.dat").arg(index++);
        writeFile(ref_ + "/" + c.file, c.content);
        writeFile(client_ + "/" + c.file, "old");
        writeFile(ref_ + "/" + other, "other, fetched first");
        writeFile(client_ + "/" + gone, "would be deleted");
        const auto before = snapshot(client_);
        // The fault names its piece: with requests in flight the server does
        // not see them in the run's order.
        RefServer server(box_, c.fault,
                         refArgs({"--faults", QStringLiteral(R"([{"when":{"action":"get_file",)"
                                                             R"("attrs":{"file_name":"%2","offset":"0"}},)"
                                                             R"("kind":"%1","times":1}])")
                                                  .arg(c.fault, c.file)}));
        ASSERT_TRUE(server.started());
        writeIni(server.url());
        // Clears the previous round's log and relaunch record, so that runAutomaticUpdate waits
        // for this run's lines.
        forgetEarlierRuns();
        runAutomaticUpdate();

        auto after = snapshot(client_);
        // A staged copy that failed the check must be deleted, not kept for reuse.
        EXPECT_EQ(after.count(QString(c.file) + ".~new"), 0u) << "the bad copy stayed for reuse";
        // The other file's staged copy is good, and it may stay, because the run failed before the
        // commit.
        after.erase(other + ".~new");
        EXPECT_TRUE(after == before) << logText().toStdString();
        EXPECT_FALSE(stagedFilesLeft(".~del"));
        // The message gives the received size and checksum first and the announced ones second.
        // For early_finished that means 100000 bytes against 250000.
        const QString message =
            QStringLiteral("Файл %1 получен с ошибкой: размер %2 байт, контрольная сумма %3, "
                           "а сервер сообщил: размер %4 байт, контрольная сумма %5")
                .arg(c.file)
                .arg(c.received.size())
                .arg(crcText(crcOf(c.received)))
                .arg(c.content.size())
                .arg(crcText(crcOf(c.content)));
        EXPECT_TRUE(logText().contains(message)) << message.toStdString() << "\n" << logText().toStdString();

        // The server tells the truth again: the next run brings everything in line.
        forgetEarlierRuns();
        runAutomaticUpdate();
        EXPECT_EQ(qub::test::readFile(client_ + "/" + c.file), c.content) << logText().toStdString();
        EXPECT_EQ(qub::test::readFile(client_ + "/" + other), "other, fetched first");
        // gone is deleted in this second run, which shows the first run had only held the deletion
        // back.
        EXPECT_FALSE(QFile::exists(client_ + "/" + gone));
        EXPECT_FALSE(stagedFilesLeft(".~new"));
        EXPECT_FALSE(stagedFilesLeft(".~del"));
    }
}

// Links planted in the client folder: a case variant of a real folder and a
// file, both leading out. The inventory never follows them (so an honest
// server with --delete-extra sees nothing of the outside to delete), a name
// the server gives through one of them is refused with the reason before
// anything changes, and nothing outside is read, written or deleted.
TEST_F(E2E, LinksPlantedInTheClientFolderNeverLeadOutside) {
    const QString outside = box_.path("outside");
    writeFile(outside + "/r.txt", "outside report");
    writeFile(outside + "/secret.bpl", "outside library");
    const auto outsideBefore = snapshot(outside);
    writeFile(client_ + "/Reports/r.txt", "old report");
    writeFile(client_ + "/a.bpl", "old a");
    // "reports" differs from the real "Reports" only in case, so on this file system both exist
    // side by side.
    ASSERT_TRUE(QFile::link(outside, client_ + "/reports"));
    ASSERT_TRUE(QFile::link(outside + "/secret.bpl", client_ + "/b.bpl"));
    writeFile(ref_ + "/Reports/r.txt", "new report");
    writeFile(ref_ + "/a.bpl", "new a");
    {
        // Each block has its own server, destroyed at its closing brace, so the next block can
        // start another.
        RefServer server(box_, "honest", refArgs());
        ASSERT_TRUE(server.started());
        writeIni(server.url());
        runAutomaticUpdate();
        // The real Reports folder is updated through its own name, not through the link.
        EXPECT_EQ(qub::test::readFile(client_ + "/Reports/r.txt"), "new report") << logText().toStdString();
        EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "new a");
        // The links themselves survive; the update neither removes nor replaces them.
        EXPECT_TRUE(QFileInfo(client_ + "/reports").isSymLink());
        EXPECT_TRUE(QFileInfo(client_ + "/b.bpl").isSymLink());
        const QString compare = server.tasks("compare_files").value(0).value("task").toString();
        // The inventory skipped both links, so the comparison request names neither the outside
        // file nor the link.
        EXPECT_FALSE(compare.contains("secret")) << compare.toStdString();
        EXPECT_FALSE(compare.contains("NAME=\"reports")) << compare.toStdString();
        EXPECT_TRUE(logText().contains("Ссылка ведёт за пределы папки и пропущена: "))
            << logText().toStdString();
        EXPECT_EQ(snapshot(outside), outsideBefore);
    }
    {
        // The reference has the linked file: the server asks for it to be copied.
        writeFile(ref_ + "/b.bpl", "new b");
        // a.bpl is changed in the reference as well, so the refusal can be seen to stop an update
        // that would otherwise happen.
        writeFile(ref_ + "/a.bpl", "newer a");
        const auto before = snapshot(client_);
        RefServer server(box_, "linked-file", refArgs());
        ASSERT_TRUE(server.started());
        writeIni(server.url());
        forgetEarlierRuns();
        runAutomaticUpdate();
        // The refusal of b.bpl stops the whole run, so even a.bpl keeps its content.
        EXPECT_TRUE(snapshot(client_) == before) << logText().toStdString();
        EXPECT_EQ(server.tasks("get_file").size(), 0);
        EXPECT_TRUE(logText().contains("Недопустимое имя файла \"b.bpl\": оно указывает за пределы папки"))
            << logText().toStdString();
        EXPECT_EQ(snapshot(outside), outsideBefore);
        // Removed so the reference holds no file that is reached through the link.
        QFile::remove(ref_ + "/b.bpl");
    }
    {
        // A crafted answer: a file written and one deleted through the case-variant link.
        const auto before = snapshot(client_);
        ScriptedServer server;
        server.answer("get_resource_description", scriptedDescription());
        // Both the delete and the copy lead through the lower-case link, and both are refused
        // before any change. The copy of a.bpl does not go ahead either.
        server.answer("compare_files", "<CLIENTUPDATE><FILES>"
                                       "<FILE action=\"copy\" NAME=\"a.bpl\"/>"
                                       "<FILE action=\"delete\" NAME=\"reports\\r.txt\"/>"
                                       "<FILE action=\"copy\" NAME=\"reports\\evil.bpl\"/>"
                                       "</FILES></CLIENTUPDATE>");
        writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
        forgetEarlierRuns();
        runAutomaticUpdate();
        EXPECT_TRUE(snapshot(client_) == before) << logText().toStdString();
        EXPECT_FALSE(server.actions().contains("get_file"));
        // The refused name is logged with a forward slash.
        EXPECT_TRUE(
            logText().contains("Недопустимое имя файла \"reports/r.txt\": оно указывает за пределы папки"))
            << logText().toStdString();
        EXPECT_EQ(snapshot(outside), outsideBefore);
        EXPECT_FALSE(QFile::exists(outside + "/evil.bpl"));
    }
}

// A client folder on a full disk: a run whose announced downloads cannot fit
// is refused before anything changes; a file that grows past the free space
// while it is staged fails with the plain message and everything is rolled back.
TEST_F(E2E, FullDiskIsSaidPlainlyAndChangesNothing) {
    // The folder where SetUp placed the programs, kept as the source for copying them onto the
    // small disk.
    const QString programs = client_;
    qint64 needed = 0;
    for (const QString& program : {QStringLiteral("Dravik.exe"), QStringLiteral("updater")})
        needed += QFileInfo(programs + "/" + program).size();
    // The disk is sized for the two programs plus 512 KiB. SmallDisk rounds this up to whole
    // 4096-byte blocks when it mounts.
    SmallDisk disk(box_.path("disk"), needed + 512 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.reason().toStdString()
                     << "): the full-disk test needs root or a mount namespace";
    // From here on every fixture helper works in the small disk's folder.
    client_ = box_.path("disk");
    for (const QString& program : {QStringLiteral("Dravik.exe"), QStringLiteral("updater")})
        ASSERT_TRUE(QFile::copy(programs + "/" + program, client_ + "/" + program));
    // Permissions are set on the copies from the originals, so both programs can still be started
    // from the small disk.
    QFile::setPermissions(client_ + "/updater", QFile::permissions(programs + "/updater"));
    QFile::setPermissions(client_ + "/Dravik.exe", QFile::permissions(programs + "/Dravik.exe"));
    const qint64 free = disk.free();
    // The free space must be large enough for the small files and small enough that the huge.dat
    // sizes below (free + 100000, free + 300000) stay cheap to build.
    ASSERT_GT(free, 64 * 1024);
    ASSERT_LT(free, 4 * 1024 * 1024);

    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/gone.dat", "would be deleted");
    {
        // Announced sizes larger than the free space: refused before the first change.
        writeFile(ref_ + "/huge.dat", pattern(int(free + 100000), 3));
        const auto before = snapshot(client_);
        RefServer server(box_, "early", refArgs());
        ASSERT_TRUE(server.started());
        writeIni(server.url());
        runAutomaticUpdate();
        EXPECT_TRUE(snapshot(client_) == before) << logText().toStdString();
        // No piece is fetched: the space check comes before the first download.
        EXPECT_EQ(server.tasks("get_file").size(), 0);
        EXPECT_FALSE(stagedFilesLeft(".~new"));
        EXPECT_TRUE(
            logText().contains(QStringLiteral("Недостаточно места на диске для обновления: нужно %1 байт, "
                                              "свободно ")
                                   .arg(free + 100000 + 5)))
            << logText().toStdString();
        // "Changed files: 3" counts a.bpl, huge.dat and gone.dat.
        expectLogInOrder({"Changed files: 3", "Недостаточно места на диске", "Ошибка в процессе обновления.",
                          "Starting Dravik.exe"});
    }
    {
        // The file fits as announced, then grows past the free space before it is fetched.
        writeFile(ref_ + "/huge.dat", "small at first");
        const auto before = snapshot(client_);
        // Only the first piece request is held back for three seconds.
        RefServer server(
            box_, "grows",
            refArgs({"--faults", R"([{"when":{"action":"get_file"},"kind":"delay","delay_ms":3000,)"
                                 R"("times":1}])"}));
        ASSERT_TRUE(server.started());
        // One request at a time, each piece alone: the delayed first piece
        // holds back the request for huge.dat until the file has grown.
        writeIni(server.url(), "RequestsInFlight=1\r\nBatchCount=1\r\n");
        forgetEarlierRuns();
        // Set by the grower thread and read after join, so the outcome is known whether or not the
        // wait succeeded.
        std::atomic<bool> grown{false};
        // Waits until the comparison has been recorded, then grows the reference file to free +
        // 300000 bytes, before the delayed first piece lets the run move on to huge.dat.
        std::thread grower([&] {
            if (waitFor([&] { return !server.tasks("compare_files").isEmpty(); }, 60000)) {
                writeFile(ref_ + "/huge.dat", pattern(int(free + 300000), 4));
                grown = true;
            }
        });
        runAutomaticUpdate();
        // Joined before any check, so the thread never outlives the server it reads.
        grower.join();
        // If the comparison was never seen, the file never grew and the run proved nothing.
        ASSERT_TRUE(grown.load());
        // Either nothing was staged, or only a.bpl's staged copy remains. The second comparison
        // runs only when the first fails.
        EXPECT_TRUE(snapshot(client_) == before || [&] {
            auto after = snapshot(client_);
            after.erase("a.bpl.~new");
            return after == before;
        }()) << logText().toStdString();
        // The partly written huge.dat staging file must not remain.
        EXPECT_FALSE(QFile::exists(client_ + "/huge.dat.~new"));
        EXPECT_FALSE(stagedFilesLeft(".~del"));
        // The message names the full path of the staging file that could not be written.
        EXPECT_TRUE(logText().contains("Диск заполнен: не удалось записать файл " + client_ + "/huge.dat.~new (нужно "))
            << logText().toStdString();
        expectLogInOrder(
            {"Changed files: 3", "Диск заполнен", "Ошибка в процессе обновления.", "Starting Dravik.exe"});
    }
}

// The comparison request must describe the name, size, time with milliseconds, and decimal
// checksum of each file that a CLIENT mask matches. notes.txt matches none of the masks and must
// not appear.
TEST_F(E2E, CompareRequestDescribesEveryClientFileOfTheComponentsOnly) {
    writeFile(client_ + "/a.bpl", "abc");
    writeFile(client_ + "/b.DAT", QByteArray(70000, 'x'));
    writeFile(client_ + "/Reports/r.txt", "отчёт");
    writeFile(client_ + "/notes.txt", "not a component's file");
    const QDateTime when(QDate(2024, 1, 2), QTime(3, 4, 5, 678));
    // Each file is opened for writing only so that setFileTime can give it the same time,
    // including 678 milliseconds.
    for (const QString name : {"a.bpl", "b.DAT", "Reports/r.txt"}) {
        QFile f(client_ + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    }
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    runAutomaticUpdate();

    const QList<QJsonObject> compare = server.tasks("compare_files");
    ASSERT_EQ(compare.size(), 1);
    const QString task = compare[0].value("task").toString();
    QStringList files;
    // Only the FILE elements that carry a NAME are collected, in the order the request lists them.
    const QRegularExpression element(QStringLiteral("<FILE NAME=[^>]*/>"));
    for (auto it = element.globalMatch(task); it.hasNext();)
        files.append(it.next().captured(0));
    // Builds the expected element. The CRC is written in decimal here, unlike the hex of the log
    // messages.
    const auto described = [](const char* name, const QByteArray& content) {
        return QStringLiteral("<FILE NAME=\"%1\" SIZE=\"%2\" TIME=\"2024-01-02T03:04:05.678\" CRC=\"%3\"/>")
            .arg(QString::fromUtf8(name))
            .arg(content.size())
            .arg(crcOf(content));
    };
    // Name, size, time and checksum of each file of the component's masks, in that order.
    EXPECT_EQ(files, (QStringList{described("a.bpl", "abc"), described("b.DAT", QByteArray(70000, 'x')),
                                  described("Reports\\r.txt", QStringLiteral("отчёт").toUtf8())}))
        << task.toStdString();
    // The request lists only the CLIENT resource.
    EXPECT_TRUE(task.contains("<RESOURCE><RESOURCE NAME=\"CLIENT\"/></RESOURCE>")) << task.toStdString();
}

// The ChecksumCache setting decides whether checksums are kept on disk between runs. Missing or 1
// keeps them; 0 or OFF keeps none.
TEST_F(E2E, ChecksumCacheKeptBetweenRunsUnlessTheIniTurnsItOff) {
    writeFile(ref_ + "/a.bpl", "abc");
    writeFile(client_ + "/a.bpl", "abc");
    // The cache folder is found through XDG_CACHE_HOME, the same variable the updater reads.
    const QString cacheFolder = qEnvironmentVariable("XDG_CACHE_HOME") + "/qub/checksums";
    const struct {
        const char* common; // the [COMMON] section of the client ini
        bool kept;
    } cases[] = {
        {"", true},
        {"[COMMON]\r\nChecksumCache=0\r\n", false},
        {"[COMMON]\r\nChecksumCache=OFF\r\n", false},
        {"[COMMON]\r\nChecksumCache=1\r\n", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.common);
        // Cleared before each round, so files found afterwards come from this round alone.
        QDir(cacheFolder).removeRecursively();
        // A new server per round, with its own port and its own record.
        RefServer server(box_, QStringLiteral("round%1").arg(round++), refArgs());
        ASSERT_TRUE(server.started());
        // Written directly instead of through writeIni, because the case text already carries its
        // [COMMON] header, or none at all.
        writeFile(client_ + "/Qub2Clnt.ini",
                  (QString::fromUtf8(c.common) +
                   QStringLiteral("[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=%1\r\n").arg(server.url()))
                      .toUtf8());
        forgetEarlierRuns();
        runAutomaticUpdate();
        // a.bpl is identical on both sides, so every round has nothing to update. Only the cache
        // differs.
        EXPECT_TRUE(logText().contains("Changed files: 0")) << logText().toStdString();
        EXPECT_EQ(!QDir(cacheFolder).entryList(QDir::Files).isEmpty(), c.kept);
    }
}

// Neither staged copy may be reused. a.bpl's staged content has a checksum other than the one
// announced, and b.bpl has none announced. Both are downloaded again.
TEST_F(E2E, StagedCopyWithAnotherChecksumOrWithoutOneIsDownloadedAgain) {
    // a.bpl: a copy staged by an earlier run that is not what the server now has.
    // b.bpl: a staged copy the server gives no checksum for: nothing vouches for it.
    writeFile(client_ + "/a.bpl", "old a");
    writeFile(client_ + "/a.bpl.~new", "stale");
    writeFile(client_ + "/b.bpl", "old b");
    writeFile(client_ + "/b.bpl.~new", "new");
    // The server answers each get_file with the same three-byte piece, so both files end with that
    // content.
    ScriptedServer server;
    server.answer("get_resource_description", scriptedDescription());
    // The announced checksum is that of "new", which differs from the staged "stale".
    server.answer("compare_files", QStringLiteral("<CLIENTUPDATE><FILES>"
                                                  "<FILE action=\"copy\" NAME=\"a.bpl\" CRC=\"%1\"/>"
                                                  "<FILE action=\"copy\" NAME=\"b.bpl\"/>"
                                                  "</FILES></CLIENTUPDATE>")
                                       .arg(crcOf("new")));
    server.answer("get_file", "<CLIENTUPDATE part_size=\"3\" finished=\"1\" time=\"2024-01-02T03:04:06.000\">"
                              "<FILE>bmV3</FILE></CLIENTUPDATE>");
    writeIni(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
    runAutomaticUpdate();

    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "new") << logText().toStdString();
    EXPECT_EQ(qub::test::readFile(client_ + "/b.bpl"), "new");
    // Two downloads. Even b.bpl's staged copy, which already holds "new", is not trusted without a
    // checksum.
    EXPECT_EQ(server.actions().count("get_file"), 2);
    EXPECT_FALSE(stagedFilesLeft(".~new"));
}

// Qt's own switches given to the client must reach the relaunched client unchanged and in their
// order. Only --start-updater=auto is dropped, and /ROOTPROCESS and /AFTERUPDATE are added.
TEST_F(E2E, SwitchesQtKnowsReachTheClientUnchanged) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    // "-session X1" and the other pairs are switches with values; each value must stay next to its
    // switch.
    const QStringList qtSwitches = {"-reverse", "-session", "X1", "-style", "fusion", "-platform", "xcb"};
    QProcess client;
    client.setWorkingDirectory(client_);
    client.start(client_ + "/Dravik.exe", QStringList{"--start-updater=auto", "/NOSPLASH"} + qtSwitches);
    ASSERT_TRUE(client.waitForStarted(10000));
    clientPid_ = client.processId();
    ASSERT_TRUE(client.waitForFinished(30000));
    // The relaunch is waited for before the end of the session. Either order would do, because
    // both must happen.
    ASSERT_TRUE(waitFor([&] { return calls().size() >= 2; })) << logText().toStdString();
    ASSERT_TRUE(waitFor([&] { return logLines().contains("Connection close: ok"); }));

    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "new a");
    // /NOSPLASH keeps its place before the Qt switches, and the added switches come last.
    EXPECT_EQ(calls().value(1), QStringLiteral("/NOSPLASH -reverse -session X1 -style fusion -platform xcb "
                                               "/ROOTPROCESS:%1 /AFTERUPDATE")
                                    .arg(clientPid_));
}

// Kinds that name a folder still update from the server: the folder list is
// not probed in an automatic run, and the share kind has no path.
TEST_F(E2E, FolderKindsWithoutAFolderToUseUpdateFromTheServer) {
    const QString list = box_.path("listed");
    writeFile(list + "/a.bpl", "from the folder list");
    // The listed folder looks like a usable product folder, so only the kind's rule keeps it from
    // being used.
    writeFile(list + "/korvel.dll", "library"); // a reachable folder of the product
    const struct {
        const char* kind;
        QStringList attrs;
    } cases[] = {
        {"4", {"--attr", "client_update_type_default=4", "--attr", "client_pathes_list=" + list}},
        {"1", {"--attr", "client_update_type_default=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // The same clearing as forgetEarlierRuns, so each case waits for its own run.
        QFile::remove(qEnvironmentVariable("XDG_DATA_HOME") + "/ClientUpdater/ClientLog/QubBoot.log");
        QFile::remove(client_ + "/Dravik.exe.calls.log");
        writeFile(ref_ + "/a.bpl", "from the server");
        writeFile(client_ + "/a.bpl", "old a");
        // refArgs adds the case's attributes after the reference arguments.
        RefServer server(box_, QStringLiteral("ref") + c.kind, refArgs(c.attrs));
        ASSERT_TRUE(server.started());
        writeIni(server.url());
        runAutomaticUpdate();

        EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "from the server") << logText().toStdString();
        // One comparison in each case shows the server was the source.
        EXPECT_EQ(server.tasks("compare_files").size(), 1);
        expectLogInOrder({QStringLiteral("Update kind: ") + c.kind, "Update from server...", "Starting Dravik.exe"});
    }
}

// A share path that the client passes on through --engine-params overrides the server's folder
// list. The given folder becomes the source, and the relaunched client receives the same path.
TEST_F(E2E, SharePathGivenByTheClientIsTheSourceOfAFolderListRun) {
    const QString list = box_.path("listed");
    const QString share = box_.path("given");
    writeFile(list + "/a.bpl", "from the folder list");
    writeFile(share + "/a.bpl", "from the given folder");
    writeFile(share + "/korvel.dll", "library"); // a folder of the product has its library
    writeFile(list + "/korvel.dll", "library");
    writeFile(ref_ + "/a.bpl", "from the server");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer server(
        box_, "ref",
        refArgs({"--attr", "client_update_type_default=4", "--attr", "client_pathes_list=" + list}));
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    QProcess client;
    client.setWorkingDirectory(client_);
    client.start(client_ + "/Dravik.exe",
                 {"--start-updater=auto", "--engine-params=/UPDATESHAREPATH:" + share, "/NOSPLASH"});
    ASSERT_TRUE(client.waitForStarted(10000));
    ASSERT_TRUE(client.waitForFinished(30000));
    ASSERT_TRUE(waitFor([&] { return calls().size() >= 2; })) << logText().toStdString();

    // The content comes from neither the server nor the folder list.
    EXPECT_EQ(qub::test::readFile(client_ + "/a.bpl"), "from the given folder") << logText().toStdString();
    EXPECT_EQ(server.tasks("compare_files").size(), 0);
    // The share path is handed on to the client with the other switches.
    EXPECT_TRUE(calls().value(1).contains("/UPDATESHAREPATH:" + share)) << calls().value(1).toStdString();
}

// A held instance lock stands for a client still running. The updater must commit the update but
// start the client again only after the lock is gone.
TEST_F(E2E, ClientIsStartedAgainOnlyOnceItsInstanceLockIsGone) {
    writeFile(ref_ + "/a.bpl", "new a");
    writeFile(client_ + "/a.bpl", "old a");
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    // A client of the same instance still holds its lock while the update ends.
    bool existed = true;
    // existed tells whether another holder already had the lock. It must be false, so that this
    // test is the one holding it.
    std::unique_ptr<qub::NamedMutex> clientLock =
        qub::NamedMutex::create(QStringLiteral("Velori Soft Mutex: ClientUpdater_"), &existed);
    ASSERT_TRUE(clientLock);
    ASSERT_FALSE(existed);

    QProcess updater;
    updater.setWorkingDirectory(client_);
    // Started without /ROOTPROCESS, so the relaunch line below carries none.
    updater.start(client_ + "/updater", {"/UPDATEMODE", "/NOSPLASH"});
    ASSERT_TRUE(updater.waitForStarted(10000));
    ASSERT_TRUE(waitFor([&] { return qub::test::readFile(client_ + "/a.bpl") == "new a"; }))
        << logText().toStdString();
    // The update is committed; while the lock is held the client must not be started.
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(QFile::exists(client_ + "/Dravik.exe.calls.log")) << "started while its lock was held";
        QThread::msleep(50);
    }
    // Releasing the lock is what lets the updater go on to the relaunch.
    clientLock.reset();
    ASSERT_TRUE(updater.waitForFinished(60000));
    ASSERT_TRUE(waitFor([&] { return !calls().isEmpty(); })) << logText().toStdString();
    // Exactly one start, with /NOSPLASH and /AFTERUPDATE and nothing else.
    EXPECT_EQ(calls(), QStringList{"/NOSPLASH /AFTERUPDATE"});
}

TEST_F(E2E, ProgramsCarryTheProjectsVersionAndTheQuitLineNamesIt) {
    // Both programs must report the version the build was configured with, and their own file
    // names.
    for (const char* program : {"updater", "qub1to2cfg"}) {
        SCOPED_TRACE(program);
        qub::TFileVersionInfo info;
        info.Init(binDir() + "/" + program);
        EXPECT_EQ(info.GetVerStr(true), QStringLiteral(QUB_VERSION));
        EXPECT_EQ(info.GetStringValue("ProductVersion"), QStringLiteral(QUB_VERSION));
        EXPECT_EQ(info.GetStringValue("OriginalFilename"), QString::fromLatin1(program));
    }

    // The end of the session reaches an updater that waits for its client.
    QProcess root;
    // A sleeping process is given to the updater as its root process, so the updater waits for it
    // after the update.
    root.start("sleep", {"30"});
    ASSERT_TRUE(root.waitForStarted(10000));
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    writeIni(server.url());
    QProcess updater;
    updater.setWorkingDirectory(client_);
    updater.start(client_ + "/updater",
                  {"/UPDATEMODE", QStringLiteral("/ROOTPROCESS:%1").arg(root.processId())});
    ASSERT_TRUE(updater.waitForStarted(10000));
    // By this line the update has been carried out and the updater is waiting.
    ASSERT_TRUE(waitFor([&] { return logLines().contains("Controller stopping..."); }))
        << logText().toStdString();
    // On this platform QProcess::terminate sends SIGTERM. The updater must still end its session
    // and log its quit line.
    updater.terminate();
    EXPECT_TRUE(waitFor([&] { return logText().contains("successfully quitted."); }))
        << logText().toStdString();
    // The quit line names the project's version.
    EXPECT_TRUE(
        logLines().contains(QStringLiteral("ClientUpdater Client %1 successfully quitted.").arg(QUB_VERSION)))
        << logText().toStdString();
    // Cleanup: the sleeping process and, if needed, the updater are ended so the test leaves
    // nothing running.
    root.kill();
    root.waitForFinished(10000);
    if (!updater.waitForFinished(60000))
        updater.kill();
}

} // namespace
