#pragma once
// Named mutexes between processes of the same user: a lock file (flock) in the
// private runtime folder, named from the mutex name with every character
// outside [A-Za-z0-9._-] percent-encoded (UTF-8). The lock vanishes when its
// holder ends, however it ends.
#include <QString>
#include <memory>

namespace qub {

class NamedMutex {
public:
    // CreateMutex(initially owned): opens or creates the mutex and tries to own
    // it at once. already_existed (when given) is set when another holder owns
    // it; then this object does not own it. Raises EOSError naming the lock
    // file when the file cannot be created.
    static std::unique_ptr<NamedMutex> create(const QString& name, bool* already_existed = nullptr);
    // OpenMutex: succeeds only when some process holds the mutex now; never
    // creates a held lock. nullptr when nobody holds it.
    static std::unique_ptr<NamedMutex> open_existing(const QString& name);
    // True when some process (this one included) holds the mutex.
    static bool is_held(const QString& name);
    // Lock file path for a mutex name.
    static QString lock_file_path(const QString& name);

    // Tries to own the mutex, waiting up to timeout_ms (0: no wait, -1: forever).
    bool acquire(int timeout_ms = 0);
    // Gives up ownership (the handle stays usable).
    void release();
    // True while this object owns the mutex.
    bool owned() const { return owned_; }
    // The mutex name.
    QString name() const { return name_; }

    // Releases ownership and closes the handle.
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

private:
    NamedMutex(QString name, int fd);
    QString name_;
    int fd_ = -1;
    bool owned_ = false;
};

} // namespace qub
