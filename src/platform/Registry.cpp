/*
 * Keeps a registry in SQLite, one database file per hive. Table reg_keys stores each key's
 * lower-case path, its path as written and its lower-case parent; reg_values stores values keyed
 * by lower-case key path and lower-case name, keeping the name as written. connect caches one
 * connection per file in each thread and reopens when the file was replaced; RegistryDb wraps it
 * with prepared statements (Stmt) and immediate write transactions (Write) that create the tables
 * on first use. RegistryKey holds a shared connection and a normalized path; every lookup is by
 * lower-case text, and writes first create missing parent keys.
 */
#include "platform/Registry.h"

#include "common/Exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <cerrno>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>

namespace qub {

namespace {

// Guards the two override paths, which set_registry_file may change while other threads read them.
QMutex g_files_mutex;
QString g_hkcu_override;
QString g_hklm_override;

// Milliseconds a write waits for another process's transaction to end.
constexpr int kBusyTimeoutMs = 60000;

// Drops empty parts, e.g. "\Software\\App\" gives "Software\App"; an empty result stands for the
// hive root.
QString normalize_key(const QString& path) {
    QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    return parts.join(QLatin1Char('\\'));
}

// E.g. "A\B\C" gives "C"; a path with no backslash is returned whole.
QString last_name(const QString& path) {
    const qsizetype i = path.lastIndexOf(QLatin1Char('\\'));
    return i < 0 ? path : path.mid(i + 1);
}

} // namespace

// One open database file. Each thread keeps its own connections.
class RegistryDb {
public:
    // dev and ino identify the file at opening time so connect can tell when it was deleted or
    // replaced.
    RegistryDb(QString file, sqlite3* db, bool writable, dev_t dev, ino_t ino)
        : file_(std::move(file)), db_(db), writable_(writable), dev_(dev), ino_(ino) {}
    ~RegistryDb() { sqlite3_close_v2(db_); }
    RegistryDb(const RegistryDb&) = delete;
    RegistryDb& operator=(const RegistryDb&) = delete;

    const QString& file() const { return file_; }
    bool writable() const { return writable_; }
    bool same_file(dev_t dev, ino_t ino) const { return dev == dev_ && ino == ino_; }
    // True when the tables exist (another process may have made them since we looked).
    bool has_schema() {
        // Only a positive answer is cached; a negative one is asked again each time because
        // another process may create the tables.
        if (!has_schema_) {
            Stmt s(*this, "SELECT count(*) FROM sqlite_master WHERE name IN ('reg_keys', 'reg_values')");
            s.step();
            // 2 means both tables are present.
            has_schema_ = s.integer(0) == 2;
        }
        return has_schema_;
    }

    // Turns a SQLite error into EOSError. Extended result codes are on, so the primary code is the
    // low byte, e.g. SQLITE_BUSY_SNAPSHOT (517) gives 5, SQLITE_BUSY, and EBUSY; a damaged file
    // gives EIO, read-only or permission errors EACCES.
    [[noreturn]] void fail(int rc, const QString& doing) const {
        QString reason = QString::fromUtf8(sqlite3_errmsg(db_));
        if (reason.isEmpty() || rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT)
            reason = QString::fromUtf8(sqlite3_errstr(rc));
        const int primary = rc & 0xFF;
        if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT)
            throw EOSError(QStringLiteral("The registry database \"%1\" is damaged (%2) while %3")
                               .arg(file_, reason, doing),
                           EIO);
        throw EOSError(QStringLiteral("Registry database \"%1\": %2 while %3").arg(file_, reason, doing),
                       primary == SQLITE_READONLY || primary == SQLITE_PERM ? EACCES
                       : primary == SQLITE_BUSY                             ? EBUSY
                                                                            : EIO);
    }

    // A prepared statement, finalized on scope exit.
    class Stmt {
    public:
        Stmt(const RegistryDb& db, const char* sql) : db_(db) {
            // A failed prepare throws, leaving stmt_ null, which the destructor's sqlite3_finalize
            // accepts as a no-op.
            const int rc = sqlite3_prepare_v2(db.db_, sql, -1, &stmt_, nullptr);
            if (rc != SQLITE_OK)
                db.fail(rc, QStringLiteral("preparing a query"));
        }
        ~Stmt() { sqlite3_finalize(stmt_); }
        Stmt(const Stmt&) = delete;
        Stmt& operator=(const Stmt&) = delete;

        Stmt& bind(int i, const QString& v) {
            const QByteArray u = v.toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, since u is destroyed when bind
            // returns.
            sqlite3_bind_text(stmt_, i, u.constData(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
            return *this;
        }
        Stmt& bind(int i, qint64 v) {
            sqlite3_bind_int64(stmt_, i, v);
            return *this;
        }
        Stmt& bind_blob(int i, const QByteArray& v) {
            sqlite3_bind_blob(stmt_, i, v.constData(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            return *this;
        }
        // Steps once; true when a row is available.
        bool step() {
            // Any result other than a row or done throws through fail, which never returns.
            const int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_ROW)
                return true;
            if (rc == SQLITE_DONE)
                return false;
            db_.fail(rc, QStringLiteral("accessing the registry"));
        }
        // Steps to the end, discarding any rows; used for statements that change data.
        void run() {
            while (step()) {
            }
        }
        QString text(int col) const {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
            // Uses the byte count, so embedded NUL characters survive; an SQL NULL gives a null
            // QString.
            return p ? QString::fromUtf8(p, sqlite3_column_bytes(stmt_, col)) : QString();
        }
        qint64 integer(int col) const { return sqlite3_column_int64(stmt_, col); }
        QByteArray blob(int col) const {
            const void* p = sqlite3_column_blob(stmt_, col);
            return p ? QByteArray(static_cast<const char*>(p), sqlite3_column_bytes(stmt_, col))
                     : QByteArray();
        }
        int column_type(int col) const { return sqlite3_column_type(stmt_, col); }

    private:
        const RegistryDb& db_;
        sqlite3_stmt* stmt_ = nullptr;
    };

    void exec(const char* sql, const QString& doing) const {
        char* err = nullptr;
        // The error text is freed here; fail takes the reason from sqlite3_errmsg instead.
        const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        sqlite3_free(err);
        if (rc != SQLITE_OK)
            fail(rc, doing);
    }

    // A write transaction taken at once (BEGIN IMMEDIATE), so that two writers
    // queue on the busy timeout instead of failing on a lock upgrade.
    class Write {
    public:
        explicit Write(RegistryDb& db) : db_(db) {
            // Refused before any transaction starts, for files opened read-only.
            if (!db.writable_)
                throw EOSError(
                    QStringLiteral("Registry database \"%1\": the file cannot be written").arg(db.file_),
                    EACCES);
            db.exec("BEGIN IMMEDIATE", QStringLiteral("starting a change"));
            // Tables are created inside the same transaction, so two processes creating them are
            // serialized.
            db.ensure_schema();
        }
        void commit() {
            db_.exec("COMMIT", QStringLiteral("saving a change"));
            done_ = true;
        }
        ~Write() {
            // Rolls back when the scope is left before commit, e.g. by an exception; the result is
            // ignored because a destructor must not throw.
            if (!done_)
                sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;

    private:
        RegistryDb& db_;
        bool done_ = false;
    };

    void ensure_schema() {
        if (has_schema_)
            return;
        // IF NOT EXISTS because another process may have made the tables; the parent index serves
        // subkey listings and has_subkeys.
        exec("CREATE TABLE IF NOT EXISTS reg_keys("
             " lpath TEXT PRIMARY KEY, path TEXT NOT NULL, parent TEXT NOT NULL);"
             "CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(parent);"
             "CREATE TABLE IF NOT EXISTS reg_values("
             " lpath TEXT NOT NULL, lname TEXT NOT NULL, name TEXT NOT NULL,"
             " type INTEGER NOT NULL, data, PRIMARY KEY(lpath, lname));",
             QStringLiteral("creating the tables"));
        has_schema_ = true;
    }

    // Creates the key and its missing parents (inside a write transaction).
    void create_chain(const QString& path) {
        // E.g. "Software\App" inserts ("software", "Software", "") then ("software\app",
        // "Software\App", "software"); OR IGNORE leaves existing rows, so a key keeps the case it
        // was first created with.
        const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        QString current;
        for (const QString& part : parts) {
            const QString parent = current.toLower();
            current = current.isEmpty() ? part : current + QLatin1Char('\\') + part;
            Stmt(*this, "INSERT OR IGNORE INTO reg_keys(lpath, path, parent) VALUES(?1, ?2, ?3)")
                .bind(1, current.toLower())
                .bind(2, current)
                .bind(3, parent)
                .run();
        }
    }

    bool key_exists(const QString& lpath) {
        // The empty path is the hive root, which always exists.
        if (lpath.isEmpty())
            return true;
        if (!has_schema())
            return false;
        Stmt s(*this, "SELECT 1 FROM reg_keys WHERE lpath = ?1");
        s.bind(1, lpath);
        return s.step();
    }

private:
    QString file_;
    sqlite3* db_;
    bool writable_;
    dev_t dev_;
    ino_t ino_;
    bool has_schema_ = false;
};

namespace {

// Connections are opened with SQLITE_OPEN_NOMUTEX, so each thread keeps its own, keyed by file
// path.
thread_local std::map<QString, std::shared_ptr<RegistryDb>> t_connections;

bool stat_file(const QString& file, struct stat& st) {
    return ::stat(QFile::encodeName(file).constData(), &st) == 0;
}

// The connection to a hive's database; nullptr when the file is missing and
// create is false. Raises EOSError naming the file when it cannot be opened.
std::shared_ptr<RegistryDb> connect(RegHive hive, bool create) {
    const QString file = registry_file(hive);
    struct stat st {};
    bool exists = stat_file(file, st);
    // A cached connection is reused only while the file exists with the same device and inode;
    // otherwise it is dropped from the cache, while keys already holding it keep it through
    // shared_ptr.
    if (auto it = t_connections.find(file); it != t_connections.end()) {
        if (exists && it->second->same_file(st.st_dev, st.st_ino))
            return it->second;
        t_connections.erase(it);
    }
    if (!exists && !create)
        return nullptr;
    if (!exists) {
        const QString folder = QFileInfo(file).absolutePath();
        if (!QDir().mkpath(folder))
            throw EOSError(
                QStringLiteral("Cannot create the registry folder \"%1\" for \"%2\"").arg(folder, file),
                EACCES);
    }
    const QByteArray name = QFile::encodeName(file);
    sqlite3* db = nullptr;
    bool writable = true;
    // Read-write first, creating the file only when create is set.
    int rc = sqlite3_open_v2(name.constData(), &db,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // An existing file that cannot be opened read-write is opened read-only; writable false then
    // makes every Write throw EACCES.
    if (rc != SQLITE_OK && exists) {
        sqlite3_close_v2(db);
        db = nullptr;
        writable = false;
        rc = sqlite3_open_v2(name.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    if (rc != SQLITE_OK) {
        // db can be null when SQLite could not allocate a handle, so the generic text for rc is
        // used then.
        const QString reason = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw EOSError(QStringLiteral("Cannot open the registry database \"%1\": %2").arg(file, reason),
                       EACCES);
    }
    // Writers wait up to 60 s for another process's transaction instead of failing at once.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    // Stat again because the file may have just been created; on failure the ids stay zero.
    if (!stat_file(file, st))
        st = {};
    auto conn = std::make_shared<RegistryDb>(file, db, writable, st.st_dev, st.st_ino);
    // Reading the schema finds a file that is no database at once.
    if (!conn->has_schema() && writable) {
        // An empty write transaction, whose constructor creates the tables.
        RegistryDb::Write w(*conn);
        w.commit();
    }
    t_connections[file] = conn;
    return conn;
}

// Strings are read as text, DWord as an integer cut to 32 bits, and every other type as a blob.
RegValue value_from(const RegistryDb::Stmt& s, int type_col, int data_col) {
    RegValue v;
    v.type = static_cast<RegType>(s.integer(type_col));
    switch (v.type) {
    case RegType::String:
    case RegType::ExpandString:
        v.text = s.text(data_col);
        break;
    case RegType::DWord:
        v.dword = static_cast<quint32>(s.integer(data_col));
        break;
    default:
        v.binary = s.blob(data_col);
        break;
    }
    return v;
}

void bind_value(RegistryDb::Stmt& s, int type_col, int data_col, const RegValue& v) {
    s.bind(type_col, static_cast<qint64>(v.type));
    switch (v.type) {
    case RegType::String:
    case RegType::ExpandString:
        // A null string is stored as empty text, not SQL NULL, so reading it back gives an empty
        // string.
        s.bind(data_col, v.text.isNull() ? QStringLiteral("") : v.text);
        break;
    case RegType::DWord:
        s.bind(data_col, static_cast<qint64>(v.dword));
        break;
    default:
        s.bind_blob(data_col, v.binary.isNull() ? QByteArray("") : v.binary);
        break;
    }
}

} // namespace

// Mirrors UTF-16 text with its terminator, e.g. "abc" gives (3 + 1) * 2 = 8 bytes.
qint64 RegValue::size() const {
    switch (type) {
    case RegType::String:
    case RegType::ExpandString:
        return (text.size() + 1) * 2;
    case RegType::DWord:
        return 4;
    case RegType::Binary:
        return binary.size();
    case RegType::None:
        break;
    }
    // None and any value outside the named types report the binary size.
    return binary.size();
}

QString registry_file(RegHive hive) {
    {
        // The lock covers only the overrides; environment and defaults are read after it is
        // released.
        QMutexLocker lock(&g_files_mutex);
        const QString& o = hive == RegHive::LocalMachine ? g_hklm_override : g_hkcu_override;
        if (!o.isEmpty())
            return o;
    }
    if (hive == RegHive::LocalMachine) {
        const QString env = qEnvironmentVariable("QUB_REGISTRY_HKLM");
        return env.isEmpty() ? QStringLiteral("/etc/qub/registry-hklm.db") : env;
    }
    const QString env = qEnvironmentVariable("QUB_REGISTRY_HKCU");
    if (!env.isEmpty())
        return env;
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/qub/registry-hkcu.db");
}

// An empty path restores the default lookup; since connections are cached by file path, the next
// connect opens the new file.
void set_registry_file(RegHive hive, const QString& path) {
    QMutexLocker lock(&g_files_mutex);
    (hive == RegHive::LocalMachine ? g_hklm_override : g_hkcu_override) = path;
}

QString hive_name(RegHive hive) {
    return hive == RegHive::LocalMachine ? QStringLiteral("HKEY_LOCAL_MACHINE")
                                         : QStringLiteral("HKEY_CURRENT_USER");
}

// A missing file still yields the root key with no connection; write_value opens the file later. A
// missing non-root key yields nullptr unless create is set.
std::unique_ptr<RegistryKey> RegistryKey::open(RegHive hive, const QString& path, bool create,
                                               bool read_only) {
    const QString key = normalize_key(path);
    const QString lkey = key.toLower();
    std::shared_ptr<RegistryDb> db = connect(hive, create);
    if (!db) {
        if (!lkey.isEmpty())
            return nullptr;
    } else if (create && !lkey.isEmpty()) {
        // Creating the key and its parents runs in one write transaction.
        RegistryDb::Write w(*db);
        db->create_chain(key);
        w.commit();
    } else if (!db->key_exists(lkey)) {
        return nullptr;
    }
    return std::unique_ptr<RegistryKey>(new RegistryKey(hive, key, lkey, read_only, db));
}

RegistryKey::RegistryKey(RegHive hive, QString path, QString lpath, bool read_only,
                         std::shared_ptr<RegistryDb> db)
    : hive_(hive), path_(std::move(path)), lpath_(std::move(lpath)), read_only_(read_only),
      db_(std::move(db)) {}

RegistryKey::~RegistryKey() = default;

void RegistryKey::check_writable() const {
    if (read_only_)
        throw EOSError(QStringLiteral("The registry key \"%1\\%2\" is open for reading only")
                           .arg(hive_name(hive_), path_),
                       EACCES);
}

std::optional<RegValue> RegistryKey::read_value(const QString& name) const {
    if (!db_ || !db_->has_schema())
        return std::nullopt;
    RegistryDb::Stmt s(*db_, "SELECT type, data FROM reg_values WHERE lpath = ?1 AND lname = ?2");
    // Names match without regard to case.
    s.bind(1, lpath_).bind(2, name.toLower());
    if (!s.step())
        return std::nullopt;
    return value_from(s, 0, 1);
}

bool RegistryKey::value_exists(const QString& name) const {
    return read_value(name).has_value();
}

RegType RegistryKey::value_type(const QString& name) const {
    const auto v = read_value(name);
    return v ? v->type : RegType::None;
}

qint64 RegistryKey::value_size(const QString& name) const {
    const auto v = read_value(name);
    // -1 when the value does not exist.
    return v ? v->size() : -1;
}

void RegistryKey::write_value(const QString& name, const RegValue& value) {
    check_writable();
    // A root key opened before the file existed connects now, creating the file.
    if (!db_)
        db_ = connect(hive_, true);
    RegistryDb::Write w(*db_);
    // Recreates the key and parents in case another handle deleted them since opening.
    db_->create_chain(path_);
    RegistryDb::Stmt s(*db_,
                       "INSERT INTO reg_values(lpath, lname, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                       " ON CONFLICT(lpath, lname) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.bind(1, lpath_).bind(2, name.toLower()).bind(3, name);
    bind_value(s, 4, 5, value);
    s.run();
    w.commit();
}

void RegistryKey::write_string(const QString& name, const QString& value, RegType type) {
    RegValue v;
    // Any type other than ExpandString is stored as String.
    v.type = type == RegType::ExpandString ? RegType::ExpandString : RegType::String;
    v.text = value;
    write_value(name, v);
}

void RegistryKey::write_dword(const QString& name, quint32 value) {
    RegValue v;
    v.type = RegType::DWord;
    v.dword = value;
    write_value(name, v);
}

void RegistryKey::write_binary(const QString& name, const QByteArray& value) {
    RegValue v;
    v.type = RegType::Binary;
    v.binary = value;
    write_value(name, v);
}

bool RegistryKey::delete_value(const QString& name) {
    check_writable();
    if (!db_ || !db_->has_schema())
        return false;
    RegistryDb::Write w(*db_);
    RegistryDb::Stmt s(*db_, "DELETE FROM reg_values WHERE lpath = ?1 AND lname = ?2");
    s.bind(1, lpath_).bind(2, name.toLower());
    s.run();
    // changes() counts rows removed by the last DELETE on this connection, read before commit.
    RegistryDb::Stmt c(*db_, "SELECT changes()");
    c.step();
    const bool any = c.integer(0) > 0;
    w.commit();
    return any;
}

QStringList RegistryKey::subkey_names() const {
    QStringList out;
    if (!db_ || !db_->has_schema())
        return out;
    // rowid order is insertion order, so subkeys come in the order they were created.
    RegistryDb::Stmt s(*db_, "SELECT path FROM reg_keys WHERE parent = ?1 ORDER BY rowid");
    s.bind(1, lpath_);
    while (s.step())
        out.append(last_name(s.text(0)));
    return out;
}

QStringList RegistryKey::value_names() const {
    QStringList out;
    if (!db_ || !db_->has_schema())
        return out;
    RegistryDb::Stmt s(*db_, "SELECT name FROM reg_values WHERE lpath = ?1 ORDER BY rowid");
    s.bind(1, lpath_);
    while (s.step())
        out.append(s.text(0));
    return out;
}

bool RegistryKey::has_subkeys() const {
    if (!db_ || !db_->has_schema())
        return false;
    RegistryDb::Stmt s(*db_, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
    s.bind(1, lpath_);
    return s.step();
}

bool registry_key_exists(RegHive hive, const QString& path) {
    const QString lkey = normalize_key(path).toLower();
    auto db = connect(hive, false);
    // Without a file only the hive root exists.
    if (!db)
        return lkey.isEmpty();
    return db->key_exists(lkey);
}

void registry_create_key(RegHive hive, const QString& path) {
    // The returned key is discarded; only the creation matters.
    RegistryKey::open(hive, path, true);
}

bool registry_delete_key(RegHive hive, const QString& path) {
    const QString lkey = normalize_key(path).toLower();
    if (lkey.isEmpty())
        throw EOSError(QStringLiteral("The root of %1 cannot be deleted").arg(hive_name(hive)), EACCES);
    auto db = connect(hive, false);
    if (!db || !db->has_schema())
        return false;
    RegistryDb::Write w(*db);
    // Checked inside the write transaction so no other process can change the answer before the
    // delete.
    if (!db->key_exists(lkey))
        return false;
    // Matches the key and everything below it by a prefix ending in a backslash, e.g. "a\b"
    // removes "a\b" and "a\b\c" but not "a\bc".
    const char* keys_sql =
        "DELETE FROM reg_keys WHERE lpath = ?1 OR substr(lpath, 1, length(?1) + 1) = ?1 || '\\'";
    const char* values_sql =
        "DELETE FROM reg_values WHERE lpath = ?1 OR substr(lpath, 1, length(?1) + 1) = ?1 || '\\'";
    RegistryDb::Stmt(*db, keys_sql).bind(1, lkey).run();
    RegistryDb::Stmt(*db, values_sql).bind(1, lkey).run();
    w.commit();
    return true;
}

void registry_copy_tree(RegHive hive, const QString& from, const QString& to) {
    const QString src = normalize_key(from);
    const QString dst = normalize_key(to);
    const QString lsrc = src.toLower();
    const QString ldst = dst.toLower();
    const QString shown_src = hive_name(hive) + QLatin1Char('\\') + src;
    // Refuses copying onto itself, from the root, or into its own subtree, e.g. "A" into "A\B".
    if (ldst == lsrc || lsrc.isEmpty() || ldst.startsWith(lsrc + QLatin1Char('\\')))
        throw EOSError(QStringLiteral("Cannot copy the registry key \"%1\" into \"%2\"").arg(shown_src, to),
                       EINVAL);
    auto db = connect(hive, true);
    RegistryDb::Write w(*db);
    // Thrown inside the transaction, so the Write destructor rolls it back.
    if (!db->key_exists(lsrc))
        throw EOSError(QStringLiteral("The registry key \"%1\" does not exist").arg(shown_src), ENOENT);
    // The target key exists afterwards even when the source has no subkeys or values.
    db->create_chain(dst);
    // Gather first, then write: the copy must not see its own new rows.
    QStringList sub_paths; // paths below src, relative, keeping their case
    {
        RegistryDb::Stmt s(*db,
                           "SELECT path FROM reg_keys WHERE substr(lpath, 1, length(?1) + 1) = ?1 || '\\'"
                           " ORDER BY rowid");
        s.bind(1, lsrc);
        while (s.step())
            sub_paths.append(s.text(0).mid(src.size() + 1));
    }
    struct ValueRow {
        QString rel;
        QString name;
        RegValue value;
    };
    QList<ValueRow> values;
    {
        RegistryDb::Stmt s(*db, "SELECT lpath, name, type, data FROM reg_values WHERE lpath = ?1"
                                " OR substr(lpath, 1, length(?1) + 1) = ?1 || '\\' ORDER BY rowid");
        s.bind(1, lsrc);
        while (s.step()) {
            const QString lpath = s.text(0);
            // Values of the source key itself get an empty relative path and land on dst.
            values.append({lpath.size() > lsrc.size() ? lpath.mid(lsrc.size() + 1) : QString(), s.text(1),
                           value_from(s, 2, 3)});
        }
    }
    for (const QString& rel : sub_paths)
        db->create_chain(dst + QLatin1Char('\\') + rel);
    for (const ValueRow& row : values) {
        // Target key paths are stored lower-case, matching the lpath that create_chain wrote.
        const QString target = (row.rel.isEmpty() ? dst : dst + QLatin1Char('\\') + row.rel).toLower();
        RegistryDb::Stmt s(
            *db, "INSERT INTO reg_values(lpath, lname, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                 " ON CONFLICT(lpath, lname) DO UPDATE SET type = excluded.type, data = excluded.data");
        s.bind(1, target).bind(2, row.name.toLower()).bind(3, row.name);
        bind_value(s, 4, 5, row.value);
        s.run();
    }
    // Every key and value is written in this one transaction, so other processes see the whole
    // copy or none of it.
    w.commit();
}

} // namespace qub
