#pragma once
// Helpers of the engine tests: real folders in a sandbox, files with chosen
// contents and last-write times, a snapshot of a folder tree to compare two
// trees, and a UI host that records what the progress window was told.
#include "common/ClientVars.h"
#include "common/UiHooks.h"
#include "common/Utils.h"
#include "support/TestSandbox.h"
#include "updater/engine/ClientUpdateClasses.h"
#include "updater/engine/ClientUpdateUtils.h"
#include "settings/Updater_Params.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

// Texts in test messages and failed expectations.
inline std::ostream& operator<<(std::ostream& os, const QString& s) {
    return os << s.toStdString();
}

namespace qub::test {

// A fixed base time, so that tests never depend on the clock.
inline QDateTime baseTime() {
    return QDateTime(QDate(2024, 5, 17), QTime(10, 20, 30, 123), Qt::UTC);
}

// Writes a file (parents created) with the given last-write time.
inline QString writeAt(const QString& path, const QByteArray& content, const QDateTime& time = baseTime()) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(content);
    f.close();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    const qint64 ms = time.toMSecsSinceEpoch();
    qint64 sec = ms / 1000, rem = ms % 1000;
    if (rem < 0) {
        rem += 1000;
        --sec;
    }
    times[1].tv_sec = sec;
    times[1].tv_nsec = rem * 1000000;
    utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
    return path;
}

inline QByteArray contentOf(const QString& path) {
    return readFile(path);
}

// What a tree holds: relative path (with "/") -> size, last-write ms, content digest.
struct Entry {
    qint64 size = 0;
    qint64 mtime = 0;
    QByteArray digest;
    bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<QString, Entry>;

inline void PrintTo(const Entry& e, std::ostream* os) {
    *os << "size=" << e.size << " mtime=" << e.mtime << " md5=" << e.digest.toStdString();
}

inline Snapshot snapshot(const QString& root) {
    Snapshot result;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        Entry e;
        e.size = info.size();
        e.mtime = info.lastModified().toMSecsSinceEpoch();
        e.digest = QCryptographicHash::hash(readFile(info.filePath()), QCryptographicHash::Md5).toHex();
        result[QDir(root).relativeFilePath(info.filePath())] = e;
    }
    return result;
}

inline std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    for (const auto& [name, e] : s)
        os << "\n  " << name.toStdString() << " size=" << e.size << " mtime=" << e.mtime
           << " md5=" << e.digest.toStdString();
    return os;
}

// The progress window's calls, in order, as text lines.
struct ProgressRecord {
    QStringList events;
    // Every second line the window was given, and the bar's thousandths with it.
    QStringList transfers;
    QList<int> permilles;
    int windows = 0;
    int open = 0;
};

class RecordingProgressWindow : public IProgressWindow {
public:
    explicit RecordingProgressWindow(ProgressRecord& record) : record_(record) {
        ++record_.windows;
        ++record_.open;
    }
    ~RecordingProgressWindow() override {
        --record_.open;
        record_.events << QStringLiteral("freed");
    }
    void SetCaption(const QString& caption) override { record_.events << "caption " + caption; }
    void SetStatusText(const QString& text) override { record_.events << "label " + text; }
    int GetMax() const override { return max_; }
    void SetMax(int value) override {
        max_ = value;
        record_.events << QStringLiteral("max %1").arg(value);
    }
    int GetPosition() const override { return position_; }
    void SetPosition(int value) override { position_ = value; }
    void SetStatus(const QString& value) override {
        ++position_;
        record_.events << "status " + value;
    }
    void SetTransfer(const QString& line, int permille) override {
        record_.transfers << line;
        record_.permilles << permille;
    }
    void Show() override { record_.events << QStringLiteral("show"); }
    void Hide() override { record_.events << QStringLiteral("hide"); }

private:
    ProgressRecord& record_;
    int max_ = 100;
    int position_ = 0;
};

// The headless host, except that progress windows record their calls.
class RecordingUiHost : public UiHost {
public:
    explicit RecordingUiHost(ProgressRecord& record) : record_(record), base_(CreateHeadlessUiHost()) {}
    int MessageBox(const QString& text, int flags) override { return base_->MessageBox(text, flags); }
    int MessageDialog(TMsgDlgType type, const QString& message, const QString& info,
                      TMsgDlgButtons buttons) override {
        return base_->MessageDialog(type, message, info, buttons);
    }
    int ErrorDialog(const ErrorDialogData& data) override { return base_->ErrorDialog(data); }
    IStatusFormPtr CreateStatusForm(int flags) override { return base_->CreateStatusForm(flags); }
    std::unique_ptr<IProgressWindow> CreateProgressWindow() override {
        return std::make_unique<RecordingProgressWindow>(record_);
    }
    bool IsInteractive() const override { return false; }

private:
    ProgressRecord& record_;
    std::shared_ptr<UiHost> base_;
};

// A sandbox with a log folder, short retry pauses, and the process-wide engine
// state put back afterwards.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogDir(box.path("log/x").section('/', 0, -2));
        SetMoveFileAsideRetryDelay(1);
        UseCRC = false;
        ShowProgress = false;
        ResetClientVars();
        GlobalUpdaterParams = std::make_unique<TUpdaterParams>();
    }
    void TearDown() override {
        TUpdaterTransaction::GlobalFreeInstance();
        GlobalUpdaterParams.reset();
        ShowProgress = false;
        UseCRC = false;
        SetMoveFileAsideRetryDelay(500);
        SetUiHost(nullptr);
    }
    // A folder below the sandbox, created, without trailing separator.
    QString dir(const QString& relative) const {
        const QString p = box.path(relative + "/.keep").section('/', 0, -2);
        QDir().mkpath(p);
        return p;
    }
    // The log file's text.
    QString logText() const { return QString::fromUtf8(readFile(LogFileName())); }

    TestSandbox box;
};

} // namespace qub::test
