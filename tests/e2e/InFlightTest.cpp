// get_file requests in flight: whatever their number, a run leaves the same
// client folder, makes the same file operations in the same order (the
// journal's writes and the commit's renames included), writes the same log
// and asks the server for the same pieces as a run that sends one request at
// a time; a run that fails in the middle rolls everything back and leaves no
// request running behind it.
#include "e2e/E2EFixture.h"

#include <algorithm>
#include <set>

using namespace qub::e2e;

namespace {

// What one run leaves behind.
struct RunOutcome {
    int exitCode = -1;
    std::map<QString, QByteArray> files; // the client folder, staged files included
    QStringList fileOps;                 // every file operation in the client folder, in order
    QStringList log;                     // the log without time stamps
    QString logText;                     // the log as written
    std::set<QString> requests;          // the protocol requests the server received, as a set
    QList<QJsonObject> records;          // the requests the server carried out, batches' sub-tasks one by one
    QList<QJsonObject> rawRecords;       // the server's record, in the order it was written
    QString errors;                      // what the updater wrote to stderr (its qub.ahead lines included)
};

// A change set: the reference folder and the client folder before the run.
struct ChangeSet {
    const char* name;
    std::map<QString, QByteArray> reference;
    std::map<QString, QByteArray> client;
    QString faults;         // refserver fault rules, empty for none
    QStringList logShows;   // texts the log must show (with one request at a time as with several)
};

QString requestKey(const QJsonObject& r) {
    QString key = r.value("method").toString() + ' ' + r.value("root").toString() + ' ' +
                  r.value("action").toString();
    if (r.value("action").toString() == "get_file")
        key += ' ' + taskAttribute(r, "file_name") + '@' + taskAttribute(r, "offset");
    return key;
}

class InFlight : public E2E {
protected:
    // One run of the updater with the given number of requests in flight on
    // the change set, from a clean state.
    RunOutcome run(const ChangeSet& set, int inFlight, int batchCount = 1, int batchKB = 1024) {
        const QString tag = QStringLiteral("%1-%2-%3-%4")
                                .arg(QString::fromLatin1(set.name))
                                .arg(inFlight)
                                .arg(batchCount)
                                .arg(++runs_);
        QDir(ref_).removeRecursively();
        QDir().mkpath(ref_);
        for (const auto& [name, content] : set.reference)
            writeFile(ref_ + "/" + name, content);
        for (const QFileInfo& entry :
             QDir(client_).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (kProgramFiles.contains(entry.fileName()))
                continue;
            if (entry.isDir())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
        for (const auto& [name, content] : set.client)
            writeFile(client_ + "/" + name, content);
        forgetEarlierRuns();

        QStringList args = refArgs(serverArgs_);
        if (!set.faults.isEmpty())
            args << "--faults" << set.faults;
        RefServer server(box_, tag, args);
        EXPECT_TRUE(server.started());
        writeIni(server.url(), QStringLiteral("RequestsInFlight=%1\r\nBatchCount=%2\r\nBatchKB=%3\r\n")
                                   .arg(inFlight)
                                   .arg(batchCount)
                                   .arg(batchKB));

        const QString opsLog = box_.path(tag + ".ops");
        QProcess p;
        p.setWorkingDirectory(client_);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", QUB_KILLPOINT_LIB);
        env.insert("QUB_KILL_DIR", client_);
        env.insert("QUB_KILL_LOG", opsLog);
        env.insert("QT_LOGGING_RULES", "qub.ahead.debug=true");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        p.start(client_ + "/updater", {"/UPDATEMODE"});
        EXPECT_TRUE(p.waitForStarted(10000));
        if (whileRunning_)
            whileRunning_(server);
        EXPECT_TRUE(p.waitForFinished(120000)) << "the updater did not end";
        // The client it starts again ends before the next run.
        EXPECT_TRUE(waitFor([&] { return calls().size() >= 1; }, 30000));
        EXPECT_TRUE(waitForProgramsToEnd());

        RunOutcome out;
        out.exitCode = p.exitCode();
        out.errors = QString::fromUtf8(p.readAllStandardError());
        out.files = snapshot(client_);
        // "<number> <call> <path>": the numbers differ by the operations of other folders only.
        for (const QByteArray& line : qub::test::readFile(opsLog).trimmed().split('\n'))
            out.fileOps << QString::fromUtf8(line.mid(line.indexOf(' ') + 1));
        // The commit flushes the folders it renamed in, in no set order (as
        // two runs with one request at a time show): such a run of folder
        // flushes counts as a set.
        for (qsizetype i = 0; i < out.fileOps.size();) {
            qsizetype j = i;
            while (j < out.fileOps.size() && out.fileOps[j].startsWith("fsync ") &&
                   QFileInfo(out.fileOps[j].mid(6)).isDir())
                ++j;
            std::sort(out.fileOps.begin() + i, out.fileOps.begin() + j);
            i = qMax(j, i + 1);
        }
        out.log = logLines();
        out.logText = logText();
        out.records = server.records();
        out.rawRecords = server.rawRecords();
        // Protocol requests only: on a shared machine a stray client of
        // another test may reach a port this server took over.
        for (const QJsonObject& r : out.records)
            if (!r.value("method").toString().isEmpty())
                out.requests.insert(requestKey(r));
        return out;
    }

    int runs_ = 0;
    QStringList serverArgs_;                      // further refserver options of the runs
    std::function<void(RefServer&)> whileRunning_; // what the test does while the updater runs

    // What the run left sent ahead and untaken when it ended, as it says on qub.ahead.
    static int withdrawnAtTheEnd(const RunOutcome& o) {
        static const QRegularExpression line(QStringLiteral("withdrawn at the end of the run: (\\d+)"));
        const auto m = line.match(o.errors);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    }

    // The most get_file requests the server was handling at once.
    static int mostRunning(const RunOutcome& o) {
        int most = 0;
        for (const QJsonObject& r : o.rawRecords)
            if (r.value("action").toString() == "get_file" || r.value("root").toString() == "TASK")
                most = std::max(most, r.value("running").toInt());
        return most;
    }

    static std::set<QString> pieces(const RunOutcome& o) {
        std::set<QString> out;
        for (const QString& r : o.requests)
            if (r.contains(" get_file "))
                out.insert(r.mid(r.lastIndexOf(' ') + 1));
        return out;
    }

    void expectSameRun(const RunOutcome& one, const RunOutcome& many) {
        EXPECT_EQ(many.exitCode, one.exitCode);
        EXPECT_EQ(names(many.files), names(one.files));
        EXPECT_TRUE(many.files == one.files) << "staged or client files differ";
        EXPECT_EQ(many.fileOps.join('\n').toStdString(), one.fileOps.join('\n').toStdString());
        // The whole log, lines of several lines (a message's) included, without
        // what the clock decides: the time stamps, the progress lines and the
        // time an update took, and a request sent again because its kept-alive
        // connection ended (which connection a request finds is the timing's).
        const auto unstamped = [](const QString& text) {
            static const QRegularExpression stamp(QStringLiteral("(^|\r\n)\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d "));
            static const QRegularExpression progress(QStringLiteral("(^|\r\n)(Передано|HTTP: the kept-alive) [^\r]*"));
            static const QRegularExpression took(QStringLiteral("( передано [^\r]*? МБ) [^\r]*"));
            return QString(text)
                .replace(stamp, QStringLiteral("\\1"))
                .replace(progress, QString())
                .replace(took, QStringLiteral("\\1"))
                .toStdString();
        };
        EXPECT_EQ(unstamped(many.logText), unstamped(one.logText));
    }
};

const QByteArray kLarge = pattern(1050000, 3); // eleven pieces, the last one short

const ChangeSet kSets[] = {
    {"several-files",
     {{"a.bpl", "new a"},
      {"b.bpl", pattern(230000, 8)},
      {"Reports/r0.txt", pattern(1000, 20)},
      {"Reports/r1.txt", pattern(4000, 21)},
      {"Reports/r2.txt", pattern(7000, 22)},
      {"Reports/r3.txt", pattern(99999, 23)},
      {"Reports/r4.txt", pattern(100000, 24)},
      {"Reports/r5.txt", pattern(100001, 25)},
      {"same.dat", "the same"}},
     {{"a.bpl", "old a"}, {"b.bpl", pattern(230000, 9)}, {"same.dat", "the same"}, {"gone.dat", "deleted"}},
     QString()},
    {"one-large-file", {{"big.dat", kLarge}}, {{"big.dat", pattern(400000, 4)}}, QString()},
    {"empty-files",
     {{"empty.dat", QByteArray()}, {"emptied.dat", QByteArray()}, {"z.bpl", "after the empty ones"}},
     {{"emptied.dat", "had content"}},
     QString()},
    // Warnings and hints riding on pieces are shown as they come, in the run's order.
    {"warnings-and-hints",
     {{"big.dat", kLarge}, {"z.bpl", "last"}},
     {},
     R"([{"when":{"action":"get_file","attrs":{"file_name":"big.dat","offset":"500000"}},)"
     R"("kind":"warnings","messages":["Предупреждение к части файла"]},)"
     R"({"when":{"action":"get_file","attrs":{"file_name":"z.bpl"}},)"
     R"("kind":"hints","messages":["Подсказка к файлу","Вторая подсказка"]}])",
     {"Предупреждение к части файла", "1. Подсказка к файлу", "2. Вторая подсказка"}},
};

// How a run sends its get_file requests: how many in flight, and how many of
// them (and how many KB of pieces) one batch request carries.
struct Sending {
    int inFlight;
    int batchCount;
    int batchKB;
};

const Sending kSendings[] = {{2, 1, 1024},
                             {4, 1, 1024},
                             {16, 1, 1024},
                             {1, 64, 1024},
                             {4, 64, 1024},
                             // batches cut by their bytes: a large file's pieces one by one
                             {4, 3, 150}};

std::map<QString, QByteArray> manySmallFiles() {
    std::map<QString, QByteArray> files;
    for (int i = 0; i < 40; ++i)
        files[QStringLiteral("Reports/s%1.txt").arg(i, 2, 10, QLatin1Char('0'))] =
            pattern(1000 + 97 * i, 30 + i);
    return files;
}

std::string joined(const std::set<QString>& keys) {
    return QStringList(keys.begin(), keys.end()).join('\n').toStdString();
}

// The requests that carried get_file pieces, a batch counted once.
int pieceRequests(const RunOutcome& o) {
    int n = 0;
    for (const QJsonObject& r : o.rawRecords)
        n += r.value("action").toString() == "get_file" || r.value("root").toString() == "TASK" ? 1 : 0;
    return n;
}

TEST_F(InFlight, RequestsInFlightAndBatchesGiveTheRunOfOneRequestAtATime) {
    std::vector<ChangeSet> sets(std::begin(kSets), std::end(kSets));
    sets.push_back({"many-small-files", manySmallFiles(), {{"Reports/s00.txt", "old"}}, QString(), {}});
    for (const ChangeSet& set : sets) {
        SCOPED_TRACE(set.name);
        const RunOutcome one = run(set, 1);
        ASSERT_EQ(one.exitCode, 0);
        // The one-at-a-time run itself brings the folder in line with the reference.
        EXPECT_TRUE(one.files == set.reference) << one.log.join('\n').toStdString();
        for (const QString& text : set.logShows)
            EXPECT_TRUE(one.logText.contains(text)) << text.toStdString() << "\n" << one.logText.toStdString();
        for (const Sending& sending : kSendings) {
            SCOPED_TRACE(QStringLiteral("in flight %1, batch %2/%3 KB")
                             .arg(sending.inFlight)
                             .arg(sending.batchCount)
                             .arg(sending.batchKB)
                             .toStdString());
            const RunOutcome many = run(set, sending.inFlight, sending.batchCount, sending.batchKB);
            expectSameRun(one, many);
            EXPECT_EQ(joined(many.requests), joined(one.requests));
            EXPECT_LE(mostRunning(many), sending.inFlight);
            if (sending.batchCount > 1) {
                // Batches did carry the pieces, no more of them and no more bytes than allowed.
                EXPECT_LT(pieceRequests(many), pieceRequests(one));
                for (const QJsonObject& r : many.rawRecords) {
                    if (r.value("root").toString() != "TASK")
                        continue;
                    EXPECT_LE(r.value("sub_tasks").toArray().size(), sending.batchCount);
                }
                if (sending.batchCount >= 16 && QByteArray(set.name) == "many-small-files")
                    EXPECT_LE(pieceRequests(many) * 16, int(set.reference.size()) + 15);
            }
            // The pieces of a large file did travel side by side, over several connections.
            if (set.reference.count("big.dat") && sending.batchCount == 1) {
                std::set<int> ports;
                for (const QJsonObject& r : many.records)
                    if (r.value("action").toString() == "get_file")
                        ports.insert(r.value("remote_port").toInt());
                EXPECT_GT(ports.size(), 1u);
            }
        }
    }
}

// A sub-task that fails in the middle of a batch is met where the run reaches
// it, as its own request would be: the pieces the server carried out, the
// error shown, the log and the rolled-back folder are those of one request at
// a time. A server that refuses batches gets single requests, with one line
// in the log that says so.
TEST_F(InFlight, AFailedSubTaskOrARefusedBatchGivesTheRunOfOneRequestAtATime) {
    const std::map<QString, QByteArray> client = {{"a.bpl", "old a"}, {"c.bpl", "old c"}, {"gone.dat", "x"}};
    const std::map<QString, QByteArray> reference = {
        {"a.bpl", "new a"}, {"b.bpl", "new b"}, {"c.bpl", "new c"}, {"d.bpl", "new d"}};
    const QString failing =
        R"([{"when":{"action":"get_file","attrs":{"file_name":"c.bpl"}},"kind":"error","code":11,)"
        R"("message":"Файл временно недоступен"},)"
        R"({"when":{"action":"get_file","attrs":{"file_name":"b.bpl"}},"kind":"warnings","messages":["Про b"]}])";
    {
        const ChangeSet set{"failed-sub-task", reference, client, failing, {}};
        const RunOutcome one = run(set, 1);
        EXPECT_NE(one.exitCode, 0);
        EXPECT_TRUE(one.logText.contains("Файл временно недоступен")) << one.logText.toStdString();
        EXPECT_TRUE(one.logText.contains("Про b")) << one.logText.toStdString();
        for (int inFlight : {1, 4}) {
            SCOPED_TRACE(inFlight);
            const RunOutcome batched = run(set, inFlight, 64);
            expectSameRun(one, batched);
            EXPECT_EQ(joined(batched.requests), joined(one.requests));
            // All four pieces went in one batch, which stopped at the failing one.
            ASSERT_EQ(pieceRequests(batched), 1);
            auto after = batched.files;
            for (auto it = after.begin(); it != after.end();)
                it = it->first.endsWith(".~new") ? after.erase(it) : std::next(it);
            EXPECT_TRUE(after == client) << batched.logText.toStdString();
            EXPECT_EQ(batched.files.count("c.bpl.~new"), 0u);
        }
    }
    {
        const ChangeSet set{
            "refused-batch",
            {{"big.dat", kLarge}, {"z.bpl", "new z"}},
            {{"z.bpl", "old z"}},
            R"([{"when":{"root":"TASK"},"kind":"error","code":4,"message":"Неизвестный объект сервера: TASK"}])",
            {}};
        const RunOutcome one = run(set, 1);
        ASSERT_EQ(one.exitCode, 0);
        for (int inFlight : {1, 4}) {
            SCOPED_TRACE(inFlight);
            RunOutcome refused = run(set, inFlight, 64);
            EXPECT_EQ(refused.exitCode, 0);
            EXPECT_TRUE(refused.files == set.reference) << refused.logText.toStdString();
            EXPECT_EQ(joined(refused.requests), joined(one.requests));
            EXPECT_EQ(refused.logText.count("Сервер не принимает пакеты запросов"), 1)
                << refused.logText.toStdString();
            // Without that line the log is the one-at-a-time run's.
            QStringList lines = refused.logText.split("\r\n");
            lines.removeIf(
                [](const QString& l) { return l.contains("Сервер не принимает пакеты запросов"); });
            refused.logText = lines.join("\r\n");
            expectSameRun(one, refused);
            int batches = 0;
            for (const QJsonObject& r : refused.rawRecords)
                batches += r.value("root").toString() == "TASK" ? 1 : 0;
            EXPECT_GE(batches, 1);
            EXPECT_LE(batches, 2 * inFlight);
        }
    }
}

// A piece in the middle of a large file fails while the pieces after it are
// already asked for, one of them slowly.
TEST_F(InFlight, AFailingPieceInTheMiddleRollsEverythingBackAndLeavesNoRequestRunning) {
    struct Case {
        const char* name;
        const char* failure; // the rule for big.dat at offset 300000
        const char* inLog;
        bool stopsThere; // the run asks for nothing after the failing piece
    };
    const Case cases[] = {
        {"server-error", R"("kind":"error","code":11,"message":"Файл временно недоступен")",
         "Файл временно недоступен", true},
        // Found by the file's checksum once all of it has arrived.
        {"corrupt-piece", R"("kind":"corrupt_piece")", "получен с ошибкой", false},
        // No answer at all, every time: the connection-lost handling of one request at a time.
        {"connection-reset", R"("kind":"drop_reset")", "Нет соединения с сервером приложений.", true},
    };
    const std::map<QString, QByteArray> client = {
        {"a.bpl", "old a"}, {"big.dat", pattern(500000, 5)}, {"z.bpl", "old z"}, {"gone.dat", "to be deleted"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChangeSet set{
            c.name,
            {{"a.bpl", "new a"}, {"big.dat", kLarge}, {"z.bpl", "new z"}},
            client,
            QStringLiteral(R"([{"when":{"action":"get_file","attrs":{"file_name":"big.dat","offset":"300000"}},%1},)"
                           R"({"when":{"action":"get_file","attrs":{"file_name":"big.dat","offset":"400000"}},)"
                           R"("kind":"delay","delay_ms":1500}])")
                .arg(QString::fromUtf8(c.failure))};
        const RunOutcome one = run(set, 1);
        const RunOutcome four = run(set, 4);
        expectSameRun(one, four);
        EXPECT_TRUE(four.log.join('\n').contains(QString::fromUtf8(c.inLog))) << four.log.join('\n').toStdString();

        // Everything rolled back: every client file has its old content, and
        // only a staged copy that passed its checks may stay for reuse.
        auto after = four.files;
        for (auto it = after.begin(); it != after.end();)
            it = it->first.endsWith(".~new") ? after.erase(it) : std::next(it);
        EXPECT_TRUE(after == client) << four.log.join('\n').toStdString();
        EXPECT_EQ(four.files.count("big.dat.~new"), 0u);
        if (four.files.count("a.bpl.~new"))
            EXPECT_EQ(four.files.at("a.bpl.~new"), "new a");
        EXPECT_EQ(four.files.count("z.bpl.~new"), 0u);

        // Every piece the one-at-a-time run asked for was asked for; the
        // others (at most the eight sent ahead of the run) come after the
        // failing one. While the slow piece was held, no more than four ran at once.
        const std::set<QString> onePieces = pieces(one), fourPieces = pieces(four);
        for (const QString& p : onePieces)
            EXPECT_TRUE(fourPieces.count(p)) << p.toStdString();
        EXPECT_LE(fourPieces.size(), onePieces.size() + 8);
        EXPECT_LE(mostRunning(four), 4);
        if (c.stopsThere) {
            EXPECT_FALSE(onePieces.count("big.dat@400000"));
            EXPECT_TRUE(fourPieces.count("big.dat@400000"));
            for (const QString& p : fourPieces)
                if (!onePieces.count(p))
                    EXPECT_TRUE(p.startsWith("big.dat@") && p.mid(8).toLongLong() > 300000) << p.toStdString();
        }

        // The slow piece was answered before the session's logout: the run
        // waited for every request it had in flight before it ended.
        qsizetype slow = -1, logout = -1;
        for (qsizetype i = 0; i < four.records.size(); ++i) {
            if (requestKey(four.records[i]).endsWith(" get_file big.dat@400000"))
                slow = i;
            if (four.records[i].value("action").toString() == "logout")
                logout = i;
        }
        ASSERT_GE(slow, 0);
        ASSERT_GE(logout, 0);
        EXPECT_LT(slow, logout);
    }
}

// A piece sent ahead whose request failed on its way (the connection reset,
// or an HTTP failure status instead of an answer) is not taken as the run's
// failure: the run asks for it again itself when it gets there, as one
// request at a time would have asked for it then. The pieces after it are
// slow, so the run asks again while they all run: it waits for its turn
// rather than running one request more than allowed.
TEST_F(InFlight, APieceSentAheadThatFailedOnItsWayIsAskedForAgainByTheRun) {
    for (const char* fault : {R"("kind":"drop_reset")", R"("kind":"http_status","status":503)"}) {
        SCOPED_TRACE(fault);
        QString slow;
        for (int offset = 600000; offset <= 1000000; offset += 100000)
            slow += QStringLiteral(
                        R"(,{"when":{"action":"get_file","attrs":{"file_name":"big.dat","offset":"%1"}},)"
                        R"("kind":"delay","delay_ms":300})")
                        .arg(offset);
        const ChangeSet set{
            "failed-once",
            {{"big.dat", kLarge}, {"z.bpl", "new z"}},
            {{"z.bpl", "old z"}},
            QStringLiteral(
                R"([{"when":{"action":"get_file","attrs":{"file_name":"big.dat","offset":"500000"}},)"
                R"(%1,"times":1}%2])")
                .arg(QString::fromUtf8(fault), slow)};
        const RunOutcome four = run(set, 4);
        EXPECT_EQ(four.exitCode, 0);
        EXPECT_TRUE(four.files == set.reference) << four.logText.toStdString();
        int asked = 0;
        for (const QJsonObject& r : four.records)
            asked += requestKey(r).endsWith(" get_file big.dat@500000") ? 1 : 0;
        EXPECT_EQ(asked, 2);
        EXPECT_LE(mostRunning(four), 4);
        // Nothing of the failure reached the run: no question, no message.
        EXPECT_EQ(four.logText.indexOf("Нет соединения"), -1) << four.logText.toStdString();
        EXPECT_EQ(four.logText.indexOf("Ошибка"), -1) << four.logText.toStdString();
    }
}

// A piece whose answer the run refuses (the request's worker reads answers
// ahead of the run) fails the run with the run's own message, exactly as
// one request at a time does, and everything is rolled back.
TEST_F(InFlight, APieceTheRunRefusesFailsTheRunAsOneRequestAtATime) {
    struct Case {
        const char* name;
        const char* body; // the answer for big.dat at offset 300000, JSON-escaped
        const char* inLog;
    };
    const Case cases[] = {
        {"bad-base64",
         R"(<CLIENTUPDATE file_name=\"big.dat\" part_size=\"3\" finished=\"0\"><FILE>@@@@</FILE></CLIENTUPDATE>)",
         "Ответ сервера содержит неверные данные файла big.dat"},
        {"no-file-element", R"(<CLIENTUPDATE file_name=\"big.dat\" part_size=\"0\" finished=\"0\"/>)",
         "child node with name \"FILE\" not found"},
        {"not-well-formed", R"(<CLIENTUPDATE><FILE>QUJD</CLIENTUPDATE>)", "Start-end tags mismatch"},
        {"wrong-part-size",
         R"(<CLIENTUPDATE file_name=\"big.dat\" part_size=\"7\" finished=\"0\"><FILE>QUJD</FILE></CLIENTUPDATE>)",
         "Assertion failure"},
    };
    const std::map<QString, QByteArray> client = {{"big.dat", pattern(500000, 5)}, {"z.bpl", "old z"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChangeSet set{
            c.name,
            {{"big.dat", kLarge}, {"z.bpl", "new z"}},
            client,
            QStringLiteral(
                R"([{"when":{"action":"get_file","attrs":{"file_name":"big.dat","offset":"300000"}},)"
                R"("kind":"answer","body":"%1"}])")
                .arg(QString::fromUtf8(c.body))};
        const RunOutcome one = run(set, 1);
        const RunOutcome four = run(set, 4);
        EXPECT_NE(one.exitCode, 0);
        expectSameRun(one, four);
        EXPECT_TRUE(four.logText.contains(QString::fromUtf8(c.inLog))) << four.logText.toStdString();
        auto after = four.files;
        for (auto it = after.begin(); it != after.end();)
            it = it->first.endsWith(".~new") ? after.erase(it) : std::next(it);
        EXPECT_TRUE(after == client) << four.logText.toStdString();
        EXPECT_EQ(four.files.count("big.dat.~new"), 0u);
    }
}

// While the run waits for a piece, twice RequestsInFlight requests are out
// ahead of it, that piece included, and never more. The server holds the
// second file's piece: the pieces of the files after it up to that window
// reach the server while it is held, and nothing beyond it ever does. The
// held piece then fails the run, which withdraws what it had sent ahead.
TEST_F(InFlight, TwiceTheLimitOfRequestsWaitAheadOfTheRunAndNoMore) {
    std::map<QString, QByteArray> reference;
    for (int i = 0; i < 16; ++i)
        reference[QStringLiteral("f%1.bpl").arg(i, 2, 10, QLatin1Char('0'))] = pattern(1000 + i, 40 + i);
    const ChangeSet set{"window", reference, {{"f00.bpl", "old"}},
                        R"([{"when":{"action":"get_file","attrs":{"file_name":"f01.bpl"}},"kind":"hold"},)"
                        R"({"when":{"action":"get_file","attrs":{"file_name":"f01.bpl"}},"kind":"error",)"
                        R"("code":11,"message":"Файл временно недоступен"}])"};
    const auto piecesUpTo = [](int last) {
        std::set<QString> out;
        for (int i = 0; i <= last; ++i)
            out.insert(QStringLiteral("f%1.bpl@0").arg(i, 2, 10, QLatin1Char('0')));
        return out;
    };
    for (int limit : {2, 3, 4}) {
        SCOPED_TRACE(limit);
        const int window = 2 * limit;
        // f00 taken, f01 waited for, and the rest of the window after it: f02 … f<window>.
        const std::set<QString> expected = piecesUpTo(window);
        whileRunning_ = [&](RefServer& server) {
            std::set<QString> got;
            const bool reached = waitFor([&] {
                got.clear();
                for (const QJsonObject& r : server.records())
                    if (r.value("action").toString() == "get_file")
                        got.insert(taskAttribute(r, "file_name") + '@' + taskAttribute(r, "offset"));
                got.insert("f01.bpl@0"); // recorded once its answer leaves
                return server.held() == QStringList{"f01.bpl@0"} && got.size() >= expected.size();
            });
            EXPECT_TRUE(reached) << joined(got);
            EXPECT_EQ(joined(got), joined(expected));
            EXPECT_EQ(server.release("f01.bpl@0"), 1);
        };
        const RunOutcome o = run(set, limit);
        whileRunning_ = nullptr;
        EXPECT_NE(o.exitCode, 0);
        EXPECT_TRUE(o.logText.contains("Файл временно недоступен")) << o.logText.toStdString();
        EXPECT_TRUE(o.files.count("f00.bpl") && o.files.at("f00.bpl") == "old");
        EXPECT_EQ(joined(pieces(o)), joined(expected));
        EXPECT_EQ(withdrawnAtTheEnd(o), window - 1) << o.errors.toStdString();
        EXPECT_LE(mostRunning(o), limit);
    }
}

// A server that answers smaller pieces than the run asks for answers at other
// offsets than the run planned: the run goes past the pieces it sent ahead
// for the planned ones (the server answered them all) and lets each answer
// go as it does, rather than keeping them to the end of the run.
TEST_F(InFlight, AnswersSentAheadThatTheRunWentPastAreNotKept) {
    serverArgs_ = {"--part-size", "30000"};
    std::map<QString, QByteArray> reference;
    for (int i = 0; i < 5; ++i)
        reference[QStringLiteral("%1.dat").arg(QChar('a' + i))] = pattern(250000, 60 + i);
    reference["z.bpl"] = "last";
    const ChangeSet set{"went-past", reference, {}, QString()};
    for (int limit : {2, 4}) {
        SCOPED_TRACE(limit);
        const RunOutcome o = run(set, limit);
        EXPECT_EQ(o.exitCode, 0);
        EXPECT_TRUE(o.files == set.reference) << differences(o.files, set.reference);
        // The planned pieces the run never asked for were sent ahead and answered.
        const std::set<QString> asked = pieces(o);
        for (int i = 0; i < 5; ++i)
            for (const char* offset : {"@100000", "@200000"})
                EXPECT_TRUE(asked.count(QStringLiteral("%1.dat").arg(QChar('a' + i)) + offset))
                    << QChar('a' + i).toLatin1() << offset;
        EXPECT_EQ(withdrawnAtTheEnd(o), 0) << o.errors.toStdString();
    }
    serverArgs_.clear();
}

} // namespace
