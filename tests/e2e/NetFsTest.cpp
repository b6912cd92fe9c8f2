// The client folder on a network file system: a FUSE mount made by the test
// over a folder of its own, shown as a network client shows it (an inode
// number per name, hard links that do not show as one file, locks that stay
// on one mount). Updates end in line with obsolete files deleted, a kill at
// any file operation on the mount is recovered (also on the mount made
// again, with other inode numbers), and two updaters on two
// mounts of one folder do not both run.
#include "e2e/E2EFixture.h"

#include <QDirIterator>
#include <QStandardPaths>
#include <QSysInfo>
#include <csignal>
#include <iostream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace qub::e2e;

namespace {

bool isJournalFile(const QString& name) {
    return name.endsWith(".~new") || name.endsWith(".~del") || name.startsWith(".~update-");
}

std::map<QString, QByteArray> clientFiles(const QString& folder) {
    auto files = snapshot(folder);
    for (auto it = files.begin(); it != files.end();)
        it = isJournalFile(it->first) ? files.erase(it) : std::next(it);
    return files;
}

QStringList journalFiles(const QString& folder, const QString& suffix) {
    QStringList out;
    for (const auto& [name, content] : snapshot(folder))
        if (name.endsWith(suffix))
            out << name;
    return out;
}

dev_t deviceOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
}

// Why FUSE mounts cannot be made here; empty when they can.
QString fuseMissing() {
    if (QStringLiteral(QUB_LOOPFS).isEmpty())
        return "the FUSE test file system was not built (libfuse3 missing)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is missing or not usable";
    if (QStandardPaths::findExecutable("fusermount3").isEmpty())
        return "fusermount3 is missing";
    return QString();
}

// A mount of the test file system, taken down with its owner.
class LoopMount {
public:
    LoopMount(const QString& backing, const QString& at, const QStringList& options) : at_(at) {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // Taken before the file system starts: it may be mounted before this line runs otherwise.
        const dev_t before = deviceOf(at);
        process_.start(QStringLiteral(QUB_LOOPFS), options + QStringList{backing, at, "-f"});
        mounted_ = process_.waitForStarted(10000) &&
                   waitFor([&] { return process_.state() != QProcess::Running || deviceOf(at) != before; }, 60000) &&
                   process_.state() == QProcess::Running;
    }
    ~LoopMount() {
        QProcess::execute("fusermount3", {"-u", "-z", at_});
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool mounted() const { return mounted_; }
    // What the file system said, and how it ended if it did.
    std::string diagnosis() {
        QString text = QString::fromLocal8Bit(process_.readAll());
        if (process_.state() == QProcess::NotRunning)
            text += QStringLiteral(" (ended with status %1)").arg(process_.exitCode());
        return text.toStdString();
    }

private:
    QString at_;
    QProcess process_;
    bool mounted_ = false;
};

struct Outcome {
    bool crashed = false;
    int exitCode = -1;
};

const std::map<QString, QByteArray> kOld = {
    {"changed.bpl", "old library"},
    {"obsolete.bpl", "no longer in the reference"},
    {"Reports/old.txt", "an old report"},
    {"same.dat", "the same on both sides"},
};

std::map<QString, QByteArray> newState() {
    return {
        {"changed.bpl", "new library, longer than the old one"},
        {"same.dat", "the same on both sides"},
        {"Reports/new.txt", "Отчёт, новый"},
        {"big.dat", pattern(150000, 7)},
    };
}

class NetFs : public E2E {
protected:
    void SetUp() override {
        const QString missing = fuseMissing();
        if (!missing.isEmpty())
            GTEST_SKIP() << "FUSE unavailable: " << missing.toStdString();
        E2E::SetUp();
        // The installation lives on the "server"; the client folder is its mount.
        backing_ = box_.path("server-side");
        ASSERT_TRUE(QDir().rename(client_, backing_));
        ASSERT_TRUE(QDir().mkpath(client_));
    }
    void TearDown() override { mounts_.clear(); }

    // Mounts the installation at folder; skips the test when the mount cannot be made.
    void mount(const QString& folder, const QString& links = "lie", const QStringList& more = {}) {
        QDir().mkpath(folder);
        const bool first = !mountedOnce_;
        mounts_.push_back(std::make_unique<LoopMount>(backing_, folder, QStringList{"--links=" + links} + more));
        if (mounts_.back()->mounted()) {
            mountedOnce_ = true;
            return;
        }
        // Only the test's first mount tells whether FUSE works here at all.
        if (first)
            GTEST_SKIP() << "FUSE mount could not be made at " << folder.toStdString() << ": "
                         << mounts_.back()->diagnosis();
        FAIL() << "FUSE mount could not be made again at " << folder.toStdString() << ": "
               << mounts_.back()->diagnosis();
    }

    Outcome runUpdater(const QString& folder, const QMap<QString, QString>& env = {},
                       const std::function<void(QProcess&)>& whileRunning = {}) {
        QProcess p;
        p.setWorkingDirectory(folder);
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (auto it = env.begin(); it != env.end(); ++it)
            e.insert(it.key(), it.value());
        p.setProcessEnvironment(e);
        p.setProcessChannelMode(QProcess::ForwardedChannels);
        p.start(folder + "/updater", {"/UPDATEMODE"});
        EXPECT_TRUE(p.waitForStarted(10000));
        if (whileRunning)
            whileRunning(p);
        EXPECT_TRUE(p.waitForFinished(180000)) << "the updater did not end";
        // A file deleted or replaced while the kernel has not yet released it
        // (releases come after close, unordered) is only hidden by the FUSE
        // layer until the release arrives: waited for, so that what the run
        // left is what is looked at. One that stays is seen as a stray file.
        waitFor([&] { return !hiddenLeft(); }, 30000);
        return {p.exitStatus() == QProcess::CrashExit, p.exitCode()};
    }

    bool hiddenLeft() const {
        QDirIterator it(backing_, {".fuse_hidden*"}, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        return it.hasNext();
    }

    // Empties the client folder but for the programs and writes files into it, older than the reference.
    void resetClient(const std::map<QString, QByteArray>& files) {
        for (const QFileInfo& entry : QDir(client_).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                                  QDir::Hidden | QDir::System)) {
            if (kProgramFiles.contains(entry.fileName()))
                continue;
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
        for (const auto& [name, content] : files) {
            writeFile(client_ + "/" + name, content);
            QFile f(client_ + "/" + name);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            f.setFileTime(QDateTime::currentDateTime().addDays(-30), QFileDevice::FileModificationTime);
        }
    }

    // A server (kind "server") or share (kind "share") source holding after; the ini of the client points to it.
    std::unique_ptr<RefServer> startSource(const QString& kind, std::map<QString, QByteArray>& after,
                                           const QString& name) {
        if (kind == "share") {
            const QString share = box_.path("share");
            after["korvel.dll"] = "library";
            for (const auto& [name, content] : after)
                writeFile(share + "/" + name, content);
            return std::make_unique<RefServer>(box_, name,
                                               refArgs({"--attr", "client_update_type_default=1", "--attr",
                                                        "client_share_folder=" + share}));
        }
        for (const auto& [name, content] : after)
            writeFile(ref_ + "/" + name, content);
        return std::make_unique<RefServer>(box_, name, refArgs());
    }

    QString backing_;
    std::vector<std::unique_ptr<LoopMount>> mounts_;
    bool mountedOnce_ = false;
};

// Hard links that the mount makes but does not show as one file, and hard
// links it refuses: either way the obsolete files go and the run says so.
TEST_F(NetFs, UpdatesEndInLineWithObsoleteFilesDeleted) {
    const struct {
        const char* source;
        const char* links;
    } cases[] = {{"share", "real"}, {"server", "lie"}, {"share", "lie"}, {"server", "fail"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " update, links " + c.links);
        mounts_.clear();
        mount(client_, c.links);
        if (IsSkipped() || HasFatalFailure())
            return;
        auto after = newState();
        auto before = kOld;
        auto server = startSource(c.source, after, QStringLiteral("ref-%1-%2").arg(c.source, c.links));
        ASSERT_TRUE(server->started());
        if (QString(c.source) == "share")
            before["korvel.dll"] = "library";
        resetClient(before);
        writeIni(server->url());
        forgetEarlierRuns();
        const Outcome o = runUpdater(client_);
        EXPECT_EQ(o.exitCode, 0) << logText().toStdString();
        EXPECT_TRUE(clientFiles(client_) == after) << logText().toStdString();
        // What the server side holds, not only what the mount shows.
        EXPECT_TRUE(clientFiles(backing_) == after);
        EXPECT_EQ(journalFiles(backing_, ".~del"), QStringList());
        EXPECT_EQ(journalFiles(backing_, ".~new"), QStringList());
        EXPECT_TRUE(logText().contains("Удаляется файл: ") && logText().contains("obsolete.bpl"));
        const int renameNotes = int(logText().count("set aside by renaming them"));
        if (QString(c.links) == "real")
            EXPECT_EQ(renameNotes, 0) << logText().toStdString();
        else
            EXPECT_GE(renameNotes, 1) << logText().toStdString();
        // A second run finds nothing to do.
        forgetEarlierRuns();
        EXPECT_EQ(runUpdater(client_).exitCode, 0);
        EXPECT_TRUE(logText().contains("Changed files: 0") || !logText().contains("Копируется файл"))
            << logText().toStdString();
        QDir(box_.path("share")).removeRecursively();
        QDir(ref_).removeRecursively();
        QDir().mkpath(ref_);
    }
}

// Killed at each file operation it makes on the mount in turn; the next start
// (its server out of reach, so only its recovery acts) leaves the folder
// wholly old or wholly new with no set-aside copy, and a later run completes it.
TEST_F(NetFs, KilledAtEveryFileOperationOnTheMountIsRecovered) {
    mount(client_);
    if (IsSkipped())
        return;
    const auto after = newState();
    for (const auto& [name, content] : after)
        writeFile(ref_ + "/" + name, content);
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    const QString opsLog = box_.path("ops.log");
    resetClient(kOld);
    writeIni(server.url());
    const Outcome dry = runUpdater(client_, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                             {"QUB_KILL_DIR", client_},
                                             {"QUB_KILL_LOG", opsLog}});
    ASSERT_EQ(dry.exitCode, 0) << logText().toStdString();
    ASSERT_TRUE(clientFiles(client_) == after) << logText().toStdString();
    const QList<QByteArray> ops = qub::test::readFile(opsLog).trimmed().split('\n');
    ASSERT_GT(ops.size(), 5);
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort());
    for (int k = 1; k <= ops.size(); ++k) {
        SCOPED_TRACE("killed at " + ops[k - 1].toStdString());
        resetClient(kOld);
        writeIni(server.url());
        forgetEarlierRuns();
        const QString killedOps = box_.path(QStringLiteral("ops-%1.log").arg(k));
        const Outcome killed = runUpdater(client_, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                                    {"QUB_KILL_DIR", client_},
                                                    {"QUB_KILL_AT", QString::number(k)},
                                                    {"QUB_KILL_LOG", killedOps}});
        ASSERT_TRUE(killed.crashed);
        writeIni(unreachable);
        runUpdater(client_);
        const auto recovered = clientFiles(client_);
        EXPECT_TRUE(recovered == kOld || recovered == after)
            << "the next start left a mixed folder\nagainst the old files:\n"
            << differences(recovered, kOld) << "against the new files:\n"
            << differences(recovered, after) << logText().toStdString();
        EXPECT_EQ(journalFiles(backing_, ".~del"), QStringList()) << logText().toStdString();
        EXPECT_EQ(journalFiles(backing_, ".~update-journal"), QStringList());
        writeIni(server.url());
        EXPECT_EQ(runUpdater(client_).exitCode, 0) << logText().toStdString();
        if (clientFiles(backing_) != after) {
            const std::string backing = differences(clientFiles(backing_), after);
            const std::string mount = differences(clientFiles(client_), after);
            // Whether the file system itself was still to catch up (a file closed after the run).
            const bool later = waitFor([&] { return clientFiles(backing_) == after; }, 10000);
            ADD_FAILURE() << backing << "seen through the mount:\n"
                          << mount << "in line 10 s later: " << (later ? "yes" : "no") << "\n"
                          << "the killed run's operations:\n"
                          << qub::test::readFile(killedOps).toStdString() << logText().toStdString();
        }
        EXPECT_EQ(journalFiles(backing_, ".~del"), QStringList());
        EXPECT_EQ(journalFiles(backing_, ".~new"), QStringList());
        if (HasFailure())
            return;
    }
}

// Inode numbers on a FUSE mount last only while the kernel keeps the node.
// Killed in its commit, the run is recovered on the mount made again (as
// after a restart of the machine), where the very files it staged and set
// aside show other numbers: the recovery still completes the run.
TEST_F(NetFs, RecoveredOnTheMountMadeAgain) {
    mount(client_);
    if (IsSkipped())
        return;
    const auto after = newState();
    for (const auto& [name, content] : after)
        writeFile(ref_ + "/" + name, content);
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    const QString opsLog = box_.path("ops.log");
    resetClient(kOld);
    writeIni(server.url());
    const Outcome dry = runUpdater(client_, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                             {"QUB_KILL_DIR", client_},
                                             {"QUB_KILL_LOG", opsLog}});
    ASSERT_EQ(dry.exitCode, 0) << logText().toStdString();
    const QList<QByteArray> ops = qub::test::readFile(opsLog).trimmed().split('\n');
    // From the first staged file's rename into place on, the journal holds the commit mark.
    int first = 0;
    while (first < ops.size() && !(ops[first].contains(" rename") && ops[first].endsWith(".~new")))
        ++first;
    ASSERT_LT(first, ops.size());
    // The files the run staged or set aside, with the inode numbers the mount shows; newest name first.
    const auto journalInodes = [&] {
        std::map<QString, ino_t, std::greater<>> out;
        for (const QString& suffix : {QStringLiteral(".~new"), QStringLiteral(".~del")})
            for (const QString& name : journalFiles(backing_, suffix)) {
                struct stat st {};
                if (::lstat(QFile::encodeName(client_ + "/" + name).constData(), &st) == 0)
                    out[name] = st.st_ino;
            }
        return out;
    };
    const QString unreachable = QStringLiteral("http://127.0.0.1:%1/").arg(closedPort());
    int renumbered = 0;
    for (int k = first + 1; k <= ops.size(); ++k) {
        SCOPED_TRACE("killed at " + ops[k - 1].toStdString());
        resetClient(kOld);
        writeIni(server.url());
        forgetEarlierRuns();
        const QString killedOps = box_.path(QStringLiteral("ops-%1.log").arg(k));
        const Outcome killed = runUpdater(client_, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                                    {"QUB_KILL_DIR", client_},
                                                    {"QUB_KILL_AT", QString::number(k)},
                                                    {"QUB_KILL_LOG", killedOps}});
        ASSERT_TRUE(killed.crashed);
        const auto before = journalInodes();
        mounts_.clear();
        mount(client_);
        // Looked up in another order than the run made them: new node numbers.
        const auto again = journalInodes();
        ASSERT_EQ(again.size(), before.size());
        if (again != before)
            ++renumbered;
        writeIni(unreachable);
        runUpdater(client_);
        EXPECT_TRUE(clientFiles(backing_) == after)
            << differences(clientFiles(backing_), after) << logText().toStdString();
        EXPECT_FALSE(logText().contains(QRegularExpression("не тот, что был отложен|Файл не перенесён|Файл не удалён")))
            << logText().toStdString();
        EXPECT_EQ(journalFiles(backing_, ".~del"), QStringList());
        EXPECT_EQ(journalFiles(backing_, ".~new"), QStringList());
        EXPECT_EQ(journalFiles(backing_, ".~update-journal"), QStringList());
        if (HasFailure())
            return;
    }
    // Otherwise the case is not shown at all.
    EXPECT_GT(renumbered, 0);

    // Without the number, a staged file of another size is still not the run's own.
    resetClient(kOld);
    writeIni(server.url());
    forgetEarlierRuns();
    ASSERT_TRUE(runUpdater(client_, {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                     {"QUB_KILL_DIR", client_},
                                     {"QUB_KILL_AT", QString::number(first + 1)}})
                    .crashed);
    mounts_.clear();
    ASSERT_TRUE(QFile::exists(backing_ + "/changed.bpl.~new"));
    writeFile(backing_ + "/changed.bpl.~new", "placed by someone else");
    mount(client_);
    writeIni(unreachable);
    runUpdater(client_);
    EXPECT_TRUE(logText().contains("Файл не перенесён: " + client_ + "/changed.bpl.~new")) << logText().toStdString();
    EXPECT_NE(qub::test::readFile(backing_ + "/changed.bpl"), "placed by someone else");
}

// A mount that loses what is written to one file while it reports it
// written: the run reads the folder back after its commit and fails with the
// file named and its own exit status.
TEST_F(NetFs, FolderNotInLineAfterTheCommitFailsTheRun) {
    mount(client_, "lie", {"--lose-writes=big.dat"});
    if (IsSkipped())
        return;
    const auto after = newState();
    for (const auto& [name, content] : after)
        writeFile(ref_ + "/" + name, content);
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    resetClient(kOld);
    writeIni(server.url());
    const Outcome o = runUpdater(client_);
    EXPECT_FALSE(o.crashed);
    EXPECT_EQ(o.exitCode, 8) << logText().toStdString();
    EXPECT_TRUE(logText().contains(QRegularExpression("Обновление не подтверждено папкой клиента: [^\\r\\n]*big\\.dat "
                                                      "\\(контрольная сумма")))
        << logText().toStdString();
    // Everything else of the run is in place; the obsolete files are gone.
    auto rest = clientFiles(backing_);
    rest.erase("big.dat");
    auto expected = after;
    expected.erase("big.dat");
    EXPECT_TRUE(rest == expected) << logText().toStdString();
    EXPECT_EQ(journalFiles(backing_, ".~del"), QStringList());
}

// Many new files in a few folders: each folder is listed a few times per
// run, not again for every file (a listing costs round trips on a network
// file system, and reading it per file makes a run quadratic in the files).
TEST_F(NetFs, FoldersAreListedPerRunNotPerFile) {
    const QString requests = box_.path("requests.log");
    mount(client_, "lie", {"--log=" + requests});
    if (IsSkipped())
        return;
    constexpr int kFiles = 120;
    auto after = newState();
    for (int i = 0; i < kFiles; ++i) {
        after[QStringLiteral("n%1.bpl").arg(i, 3, 10, QLatin1Char('0'))] = "new in the root " + QByteArray::number(i);
        after[QStringLiteral("Reports/r%1.txt").arg(i, 3, 10, QLatin1Char('0'))] = "new report " + QByteArray::number(i);
    }
    for (const auto& [name, content] : after)
        writeFile(ref_ + "/" + name, content);
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    resetClient(kOld);
    writeIni(server.url());
    ASSERT_TRUE(QFile::resize(requests, 0));
    const Outcome o = runUpdater(client_);
    EXPECT_EQ(o.exitCode, 0) << logText().toStdString();
    EXPECT_TRUE(clientFiles(backing_) == after) << logText().toStdString();
    std::map<QByteArray, int> listings, kinds;
    int all = 0;
    for (const QByteArray& line : qub::test::readFile(requests).split('\n')) {
        if (line.isEmpty())
            continue;
        ++all;
        ++kinds[line.left(line.indexOf(' '))];
        if (line.startsWith("opendir "))
            ++listings[line.mid(8)];
    }
    std::string counts;
    for (const auto& [folder, n] : listings)
        counts += folder.toStdString() + ": " + std::to_string(n) + "\n";
    // Two folders (the root and Reports); a reading
    // for each phase of the run is fine, one per new file is not.
    int total = 0;
    for (const auto& [folder, n] : listings) {
        EXPECT_LE(n, 12) << folder.toStdString() << " listed too often:\n" << counts;
        total += n;
    }
    std::cout << "[ requests ] " << all << " file-system requests for " << 2 * kFiles << " new files:";
    for (const auto& [kind, n] : kinds)
        std::cout << " " << kind.toStdString() << " " << n;
    std::cout << "\n" << total << " listings:\n" << counts;
}

// Two mounts of one folder stand for two machines: flock on one does not
// reach the other. The updater on the second finds the folder busy and ends
// with status 4, naming the host; the first completes its run.
TEST_F(NetFs, SecondMachineFindsTheFolderBusy) {
    mount(client_);
    const QString other = box_.path("client-on-other-machine");
    mount(other);
    if (IsSkipped())
        return;
    const auto after = newState();
    for (const auto& [name, content] : after)
        writeFile(ref_ + "/" + name, content);
    RefServer server(box_, "ref", refArgs());
    ASSERT_TRUE(server.started());
    resetClient(kOld);
    writeIni(server.url());
    // The first run stops as it writes its first staged file, holding the folder.
    const Outcome first = runUpdater(client_,
                                     {{"LD_PRELOAD", QUB_KILLPOINT_LIB},
                                      {"QUB_KILL_DIR", client_},
                                      {"QUB_KILL_MATCH", ".~new"},
                                      {"QUB_KILL_AT", "1"},
                                      {"QUB_KILL_SIGNAL", "STOP"}},
                                     [&](QProcess& running) {
                                         const QString stat = QStringLiteral("/proc/%1/stat").arg(running.processId());
                                         ASSERT_TRUE(waitFor([&] {
                                             return qub::test::readFile(stat).contains(") T ");
                                         }));
                                         // The other machine's own session: its own runtime folder.
                                         const QString runtime = box_.path("other-machine-runtime");
                                         QDir().mkpath(runtime);
                                         QFile::setPermissions(runtime, QFileDevice::ReadOwner |
                                                                            QFileDevice::WriteOwner |
                                                                            QFileDevice::ExeOwner);
                                         const Outcome second = runUpdater(other, {{"XDG_RUNTIME_DIR", runtime}});
                                         EXPECT_FALSE(second.crashed);
                                         EXPECT_EQ(second.exitCode, 4);
                                         EXPECT_TRUE(logText().contains("Обновление уже выполняется на " +
                                                                        QSysInfo::machineHostName()))
                                             << logText().toStdString();
                                         EXPECT_FALSE(logText().contains("Не завершено прерванное обновление"));
                                         ::kill(pid_t(running.processId()), SIGCONT);
                                     });
    EXPECT_EQ(first.exitCode, 0) << logText().toStdString();
    EXPECT_TRUE(clientFiles(backing_) == after);
    EXPECT_EQ(journalFiles(backing_, ".~del"), QStringList());
}

} // namespace
