#pragma once
// The journal file of an update run, kept in the client folder: one record
// per line, each written before the change it describes, then a commit mark
// before the first staged file is put in place and a rollback mark before a
// rollback starts. A run killed at any instant leaves a file from which the
// next start can tell what to finish or undo.
//
// Each line carries the CRC-32 of its text, so that a line cut short by an
// interruption (the last one, never followed by more) is told apart from a
// file damaged or written by someone else. What the file says is checked
// before anything is done with it: only the journal's own names
// ("<target>.~new", "<target>.~del") beneath the folder, no control
// characters, a bounded size. Each record also carries what its file was
// (inode, size, time: a staged file once written, a set-aside one as its
// target was), so that only the very files of the run are ever put in
// place, deleted or put back by the journal.
#include <QList>
#include <QString>
#include <optional>

namespace qub {

class JournalFile {
public:
    // What one record says of a file.
    enum class Kind : char {
        Staged = 'C',   // a staged "<target>.~new"
        Renamed = 'D',  // a target renamed aside to "<target>.~del"
        Linked = 'L',   // a target given the second name "<target>.~del"
    };
    // What a recorded file was when it was recorded; unknown (size < 0) in
    // journals of the first format, which did not keep it.
    struct Identity {
        quint64 inode = 0;
        qint64 size = -1;
        qint64 mtimeMs = 0;
        bool known() const { return size >= 0; }
    };
    struct Record {
        Kind kind;
        QString name; // full path, as the engine names it
        Identity identity;
    };
    struct Contents {
        QList<Record> records;
        bool committed = false;
        bool rolledBack = false;
        // Why the file cannot be taken as written (empty: it can). Records
        // and marks are then only those read before the first bad line.
        QString damage;
    };

    // The journal file of folder (a path in the system's form), or another
    // file of the journal's format in it.
    explicit JournalFile(const QString& folder, const QString& fileName = FileName());
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // The file's path in the system's form.
    static QString PathIn(const QString& folder, const QString& fileName = FileName());
    // The journal's own name.
    static const QString& FileName();
    // The file of set-aside copies a finished run could not delete, for the next start.
    static const QString& PendingFileName();
    // The largest journal file read (bytes) and the longest name (characters).
    static constexpr qint64 kMaxBytes = 64LL * 1024 * 1024;
    static constexpr int kMaxNameChars = 4096;

    // Appends a record, creating the file on the first one (a file already
    // there belongs to a run not yet recovered: ENError). With durable, the
    // record is on disk when this returns.
    void Append(Kind kind, const QString& name, bool durable, const Identity& identity);
    // Appends the commit mark and makes the file durable.
    void MarkCommit();
    // Appends the rollback mark (when the file exists) and makes it durable.
    void MarkRollback();
    // True once the file was created by this object and not removed.
    bool IsCreated() const { return fd_ >= 0; }
    // True when a write failed for lack of space.
    bool DiskFull() const { return diskFull_; }
    // Closes and deletes the file (a run it describes is then complete).
    void Remove();
    // Takes over an existing file found by Read, for appending marks and removal.
    void Adopt();

    // The records of a journal's text; names are joined to folder.
    static Contents Parse(const QByteArray& data, const QString& folder);
    // The records of folder's journal file; none when there is no file. A
    // last line cut short by an interruption is left out. A file that is not
    // a regular file, too large, of another format or damaged gives Contents
    // with damage set. Opening never blocks (a FIFO under the name) and never
    // follows a link. Raises ENError only when the file cannot be looked at.
    static std::optional<Contents> Read(const QString& folder, const QString& fileName = FileName());
    // Moves the file aside under a dated name beside it; answers that name,
    // empty when it could not be moved.
    static QString KeepAside(const QString& folder, const QString& fileName);
    // Writes records and (with committed) the commit mark as the whole file,
    // durably, replacing it in one step; no records removes the file.
    static void WriteWhole(const QString& folder, const QString& fileName, const QList<Record>& records,
                           bool committed);

private:
    void write_line(const QByteArray& line, bool durable);

    QString folder_;     // system form, with a trailing separator
    QString path_;       // system form
    int fd_ = -1;
    bool folderFlushed_ = false;
    bool diskFull_ = false;
};

} // namespace qub
