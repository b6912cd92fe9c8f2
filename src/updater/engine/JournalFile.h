#pragma once
// The journal file of an update run, kept in the client folder: one record
// per line, each written before the change it describes, then a commit mark
// before the first staged file is put in place and a rollback mark before a
// rollback starts. A run killed at any instant leaves a file from which the
// next start can tell what to finish or undo.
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
    struct Record {
        Kind kind;
        QString name; // full path, as the engine names it
    };
    struct Contents {
        QList<Record> records;
        bool committed = false;
        bool rolledBack = false;
    };

    // The journal file of folder (a path in the system's form).
    explicit JournalFile(const QString& folder);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // The file's path in the system's form.
    static QString PathIn(const QString& folder);
    // The file's own name.
    static const QString& FileName();

    // Appends a record, creating the file on the first one (a file already
    // there belongs to a run not yet recovered: ENError). With durable, the
    // record is on disk when this returns.
    void Append(Kind kind, const QString& name, bool durable);
    // Appends the commit mark and makes the file durable.
    void MarkCommit();
    // Appends the rollback mark (when the file exists) and makes it durable.
    void MarkRollback();
    // True once the file was created by this object and not removed.
    bool IsCreated() const { return fd_ >= 0; }
    // Closes and deletes the file and makes its removal durable.
    void Remove();
    // Takes over an existing file found by Read, for appending marks and removal.
    void Adopt();

    // The records of folder's journal file; none when there is no file. A
    // last line cut short by an interruption is left out. Raises ENError for
    // a file this program did not write.
    static std::optional<Contents> Read(const QString& folder);

private:
    void write_line(const QByteArray& line, bool durable);
    QByteArray encode(const QString& name) const;

    QString folder_;     // system form, with a trailing separator
    QString path_;       // system form
    int fd_ = -1;
    bool folderFlushed_ = false;
};

} // namespace qub
