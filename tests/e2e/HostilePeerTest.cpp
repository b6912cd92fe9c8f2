// A server (or anything on the way to it) that answers far more than any real
// answer, or trickles its answer to keep the connection alive: every run ends,
// with the limit or the bound that ended it named in the log, the client
// folder as it was and the client started again, on both HTTP back-ends; the
// updater's peak memory stays near the answer limit, whatever the body.
#include "e2e/E2EFixture.h"

using namespace qub::e2e;

namespace {

// The answer limit of these runs, and what the updater may use besides it:
// the program itself, its libraries and its own buffers of a small run. The
// runs keep one request in flight: each answer in flight may take the limit.
// The program alone peaks near 40 MB; a back-end that reads ahead of what the
// run takes adds tens of megabytes more, which this margin leaves no room for.
constexpr int kLimitMB = 32;
constexpr qint64 kMarginKB = 56 * 1024;
// Beside the limit, what reading a body may cost over a run that read none
// (the answer refused from its announced length): the transport's buffers.
constexpr qint64 kReadingKB = 16 * 1024;

const std::map<QString, QByteArray> kBefore = {
    {"changed.bpl", "old library"},
    {"same.dat", "the same on both sides"},
};

class HostilePeer : public E2E, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        E2E::SetUp();
        writeFile(ref_ + "/changed.bpl", "new library, longer than the old one");
        writeFile(ref_ + "/same.dat", "the same on both sides");
        // Three pieces, so that the run is well under way when the hostile answer comes.
        writeFile(ref_ + "/big.dat", pattern(250000, 3));
        for (const auto& [name, content] : kBefore)
            writeFile(client_ + "/" + name, content);
    }

    struct Run {
        int exitCode = -1;
        qint64 peakKB = 0;
    };

    // One automatic run against a server that plays faults (those of the
    // tests apply from the second get_file request on, one piece per request, so that a request the
    // run sends again meets them too); httpKeys go to section HTTP. The updater runs under a
    // cap of its address space, so that a run whose answer is not bounded
    // fails instead of taking the machine's memory.
    Run run(const QString& faults, const QString& httpKeys) {
        forgetEarlierRuns();
        RefServer server(box_, QStringLiteral("ref%1").arg(++runs_), refArgs({"--faults", faults}));
        EXPECT_TRUE(server.started());
        writeFile(
            client_ + "/Qub2Clnt.ini",
            QStringLiteral("[COMMON]\r\nRequestsInFlight=1\r\nBatchCount=1\r\n[SERVER]\r\nServerMode=HTTP\r\n"
                           "MaxAnswerMB=%1\r\n[HTTP]\r\nURL=%2\r\nHttpLib=%3\r\n%4")
                .arg(kLimitMB)
                .arg(server.url(), QString::fromLatin1(GetParam()), httpKeys)
                .toUtf8());
        const QString peakFile = box_.path("peak.kb");
        QFile::remove(peakFile);
        QProcess p;
        p.setWorkingDirectory(client_);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(QStringLiteral(QUB_MAXRSS), {peakFile, "4096", client_ + "/updater", "/UPDATEMODE"});
        EXPECT_TRUE(p.waitForStarted(10000));
        EXPECT_TRUE(p.waitForFinished(180000)) << "the run did not end";
        Run r;
        r.exitCode = p.exitCode();
        r.peakKB = qub::test::readFile(peakFile).trimmed().toLongLong();
        // The server saw the hostile request: the run got that far.
        EXPECT_GE(server.tasks("get_file").size(), 2);
        return r;
    }

    // The run failed, rolled back and started the client again, and its log names why.
    void expectFailedRun(const Run& r, const QString& why) {
        EXPECT_EQ(r.exitCode, 2) << logText().toStdString();
        std::map<QString, QByteArray> now;
        for (const auto& [name, content] : snapshot(client_))
            if (!name.endsWith(".~new"))
                now[name] = content;
        EXPECT_TRUE(now == kBefore) << names(now).size() << " files: " << logText().toStdString();
        EXPECT_TRUE(logText().contains(why)) << logText().toStdString();
        EXPECT_TRUE(waitFor([&] { return calls().size() == 1; }, 30000))
            << "the client was not started again";
    }

    int runs_ = 0;
};

// Each answer is refused at the limit: from its announced length when it has
// one, as it arrives when it has none, as it unpacks when it is compressed.
TEST_P(HostilePeer, AnswersPastTheLimitAreRefusedWithinBoundedMemory) {
    const struct {
        const char* what;
        const char* fault;
        QString why;
    } cases[] = {
        // First: the run that reads no body gives what the program costs by itself.
        {"4 GB announced", R"({"kind":"flood","size":4294967296,"content_length":4294967296})",
         QStringLiteral("Сервер объявил ответ размером 4294967296 байт, больше допустимых %1 МБ")
             .arg(kLimitMB)},
        {"1 GB without a length", R"({"kind":"flood","size":1073741824,"content_length":"none"})",
         QStringLiteral("Ответ сервера больше допустимых %1 МБ").arg(kLimitMB)},
        {"1 GB packed into 1 MB", R"({"kind":"flood","size":1073741824,"compressed":true})",
         QStringLiteral("Ответ сервера больше допустимых %1 МБ").arg(kLimitMB)},
    };
    qint64 withoutBodyKB = -1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString faults = QStringLiteral(R"([{"when":{"action":"get_file"},"skip":1,)") +
                               QString::fromLatin1(c.fault).mid(1) + QStringLiteral("]");
        const Run r = run(faults, QString());
        expectFailedRun(r, c.why);
        EXPECT_TRUE(logText().contains("MaxAnswerMB")) << logText().toStdString();
        EXPECT_GT(r.peakKB, 0);
        EXPECT_LT(r.peakKB, kLimitMB * 1024 + kMarginKB) << "peak resident memory, kB";
        // A body read costs the limit and the transport's buffers, however fast it comes.
        if (withoutBodyKB < 0)
            withoutBodyKB = r.peakKB;
        else
            EXPECT_LT(r.peakKB, withoutBodyKB + kLimitMB * 1024 + kReadingKB)
                << "peak resident memory, kB, against " << withoutBodyKB << " kB without a body";
        std::cout << "[ peak ] " << GetParam() << ", " << c.what << ": " << r.peakKB / 1024 << " MB\n";
    }
}

// A peer that keeps the connection alive with a byte now and then, never idle
// for the receive time-out: the minimum rate ends one run, the time-out of the
// whole exchange the other.
TEST_P(HostilePeer, TricklingAnswersEndTheRun) {
    const struct {
        const char* what;
        int intervalMs;
        QString httpKeys;
        const char* why;
    } cases[] = {
        {"2 bytes a second", 500, "MinSpeed=64\r\nMinSpeedTime=2\r\n", "MinSpeedTime"},
        {"a byte every 70 s", 70000, "MinSpeed=1\r\nMinSpeedTime=600\r\nRequestTimeout=3\r\n",
         "RequestTimeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString faults = QStringLiteral(R"([{"when":{"action":"get_file"},"skip":1,)"
                                              R"("kind":"drip","size":100000,"interval_ms":%1}])")
                                   .arg(c.intervalMs);
        expectFailedRun(run(faults, c.httpKeys), QString::fromLatin1(c.why));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, HostilePeer, ::testing::Values("INDY", "WINHTTP"));

} // namespace
