#pragma once
// One run at a time per folder, whoever starts it and from whichever machine:
// an advisory lock (flock) on a file in the folder, which every process of
// this machine sees (and, on most network file systems, every machine), and
// beside it the run's own file created exclusively, naming the host and the
// process that hold the folder, for the file systems whose flock stays on one
// machine. While held, the owner file is touched every minute, so that
// another machine can tell a live holder from one that vanished.
#include <QString>
#include <memory>

namespace qub {

class FolderLock {
public:
    enum class Result {
        Taken,       // the folder is this process's until release
        Busy,        // another run holds it: Holder() names its host
        Unavailable, // the lock files cannot be made here (a folder nobody may write)
    };

    // What the run holding the folder does: a staging run only prepares
    // copies beside the client files and gives the folder up when asked.
    enum class Purpose { Update, Stage };

    // A lock on folder (a path in the system's form); nothing is taken yet.
    explicit FolderLock(const QString& folder, Purpose purpose = Purpose::Update);
    // Releases the lock when held.
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock without waiting. A holder that is provably gone (its
    // process ended on this host, or its owner file untouched for longer than
    // kStaleSeconds on another host) is replaced: TakenOver() then describes it.
    Result Take();
    // Gives the folder back and removes both lock files.
    void Release();

    // After Busy with a staging holder: asks that run to stop at its next
    // safe point (the request file in the folder, which a holder on any
    // machine watches, and a signal when it runs on this machine) and takes
    // the folder as soon as it is given up. A staging run of this machine
    // that has not given it up after timeout_ms is ended (a staging run may
    // be killed at any point). Busy when the folder is still held after
    // that, or a run that is not staging took it meanwhile.
    Result TakeFromStaging(int timeout_ms);
    // True once a run that needs the folder asked the staging run holding it
    // to stop (the request file exists); any thread.
    static bool StopRequested(int dir_fd);
    // Removes a request to stop (a staging run that takes the folder removes
    // one left for an earlier holder).
    void ClearStopRequest();
    // The signal by which a run of this machine asks a staging run to stop.
    static constexpr int kStopSignal = 10; // SIGUSR1

    // The host of the run that holds the folder (after Busy).
    const QString& Holder() const { return holder_; }
    // The run that holds the folder is a staging run (after Busy).
    bool HolderIsStaging() const { return holderStaging_; }
    // "<host>, процесс <pid>" of a stale holder that Take replaced; empty otherwise.
    const QString& TakenOver() const { return takenOver_; }
    // Why the lock could not be made (after Unavailable).
    const QString& Reason() const { return reason_; }

    // The names of the two files in the folder.
    static const QString& LockFileName();
    static const QString& OwnerFileName();
    static const QString& StopFileName();
    // An owner file untouched this long (seconds) belongs to a run that is gone.
    static constexpr int kStaleSeconds = 600;
    // How often a holder touches its owner file (seconds).
    static constexpr int kRefreshSeconds = 60;

private:
    Result take_flock();
    Result take_owner();
    bool owner_is_stale(const QByteArray& content, long long mtime_ns);
    void start_refresh();

    QString folder_;
    Purpose purpose_ = Purpose::Update;
    bool holderStaging_ = false;
    QByteArray holderOwner_; // the owner file of the holder found Busy
    QString holder_;
    QString takenOver_;
    QString reason_;
    int dirFd_ = -1;
    int lockFd_ = -1;
    int ownerFd_ = -1;
    bool flockHeld_ = false;
    unsigned long long ownerDevice_ = 0;
    unsigned long long ownerInode_ = 0;
    QByteArray ownerContent_;
    struct Refresh;
    std::unique_ptr<Refresh> refresh_;
};

} // namespace qub
