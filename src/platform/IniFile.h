#pragma once
// Ini files with the Windows rules: sections and keys compare without regard
// to case, the order of sections and lines is kept, the first of duplicate
// sections or keys wins, comment and blank lines survive a rewrite.
// 8-bit files are in the ANSI code page; UTF-8 and UTF-16 (LE/BE) files are
// recognised by their byte-order mark, and a file keeps its encoding when saved.
// A file also keeps its line ends: every line read is written back with the
// end it had (CR LF, LF, or none on a last line without one), and a line added
// takes the end of the file's first line, CR LF in a new or one-line file (the
// readers of these files are Windows programs).
// A reader may also take a file without a mark that is valid UTF-8 as UTF-8.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace qub {

// Text encoding of an ini file on disk.
enum class IniEncoding { Ansi, Utf8Bom, Utf16LE, Utf16BE, Utf8 };

// How a file without a byte-order mark is read.
enum class IniUnmarked {
    // Always in the ANSI code page.
    Ansi,
    // As UTF-8 (and written back so, without a mark) when it holds non-ASCII
    // bytes and all of them form valid UTF-8; otherwise in the ANSI code page.
    DetectUtf8,
};

// An ini document held in memory (the in-memory ini of the settings code).
class IniFile {
public:
    // An empty document bound to no file, ANSI encoded.
    IniFile();
    // A document bound to file_name; the file is read when it exists (a missing
    // file is an empty document). Raises EFOpenError naming the file when it
    // exists but cannot be read.
    explicit IniFile(const QString& file_name, IniUnmarked unmarked = IniUnmarked::Ansi);

    // Replaces the content by the file's; a missing file gives an empty document.
    // Raises EFOpenError naming the file when it exists but cannot be read.
    void load_file(const QString& file_name, IniUnmarked unmarked = IniUnmarked::Ansi);
    // Replaces the content by the bytes of a file (encoding found from the BOM,
    // for a file without one as unmarked says).
    void load_bytes(const QByteArray& bytes, IniUnmarked unmarked = IniUnmarked::Ansi);
    // Replaces the content by the lines of a text (encoding stays as it was).
    void load_text(const QString& text);

    // Writes the document to its file in its encoding (atomically: temporary
    // file, then rename). Raises EOSError naming the file on failure; a file
    // without write bits is read-only and is not written.
    void save() const;
    // Writes the document to file_name in its encoding and binds it to that file.
    void save_as(const QString& file_name);
    // The document as text, each line with its own end (see line_end()).
    QString text() const;
    // The document as the bytes it would be saved as (BOM included).
    QByteArray bytes() const;

    // The file the document is bound to (Linux path as given), empty if none.
    QString file_name() const { return file_name_; }
    // Encoding used when saving.
    IniEncoding encoding() const { return encoding_; }
    // Sets the encoding used when saving.
    void set_encoding(IniEncoding e) { encoding_ = e; }
    // The line end an added line gets: the end of the first line read, "\r\n"
    // for a document without one.
    QString line_end() const { return line_end_; }

    // True when the section exists (without regard to case).
    bool section_exists(const QString& section) const;
    // True when the key exists in the first section of that name.
    bool value_exists(const QString& section, const QString& key) const;
    // The value of the first matching key of the first matching section, with
    // surrounding blanks removed (quotes are kept, as the in-memory ini does);
    // def when absent.
    QString read_string(const QString& section, const QString& key, const QString& def = {}) const;
    // The value as a decimal (or $/0x hexadecimal) integer; def when absent or not an integer.
    qint64 read_int(const QString& section, const QString& key, qint64 def = 0) const;
    // The value as an integer, non-zero meaning true; def when absent or not an integer.
    bool read_bool(const QString& section, const QString& key, bool def = false) const;

    // Sets the value of the first matching key, or appends key=value at the end
    // of the section (after its last non-blank line), creating the section at
    // the end of the document when it is missing.
    void write_string(const QString& section, const QString& key, const QString& value);
    // Writes an integer as decimal text.
    void write_int(const QString& section, const QString& key, qint64 value);
    // Writes "1" or "0".
    void write_bool(const QString& section, const QString& key, bool value);

    // Names of all sections in file order (duplicates listed once, first spelling).
    QStringList sections() const;
    // Key names of the first matching section, in file order (each key once).
    QStringList section_keys(const QString& section) const;
    // name=value lines of the first matching section in file order, each key
    // once with its first value.
    QStringList section_values(const QString& section) const;
    // Removes every section of that name with all its lines.
    void erase_section(const QString& section);
    // Removes the key's lines from the first matching section.
    void erase_key(const QString& section, const QString& key);
    // Removes all content.
    void clear();

private:
    struct Line {
        QString raw;   // the line as read (comments, blank lines, headers)
        QString end;   // its line end as read; empty for a last line without one
        QString key;   // key of a key=value line, else empty
        QString value; // value of a key=value line (raw text after '=')
        bool is_key = false;
    };
    struct Section {
        QString name;   // as written; empty for lines before the first header
        QString header; // the header line as read
        QString header_end;
        bool has_header = false;
        QList<Line> lines;
    };
    Section* find_section(const QString& name);
    const Section* find_section(const QString& name) const;
    const Line* find_key(const QString& section, const QString& key) const;

    QList<Section> sections_;
    QString file_name_;
    IniEncoding encoding_ = IniEncoding::Ansi;
    QString line_end_ = QStringLiteral("\r\n");
};

// GetPrivateProfileString: the value of key in section of the file (blanks
// trimmed, one pair of enclosing matching quotes removed), or def when the
// file, section or key is missing. Unreadable existing file: EFOpenError.
QString get_private_profile_string(const QString& section, const QString& key, const QString& def,
                                   const QString& file_name);
// GetPrivateProfileInt: leading decimal digits (with sign) of the value, def when
// the key is missing, 0 when the value has no leading number.
int get_private_profile_int(const QString& section, const QString& key, int def, const QString& file_name);
// GetPrivateProfileString with no key: the key names of the section in file order.
QStringList get_private_profile_keys(const QString& section, const QString& file_name);
// GetPrivateProfileSection: the name=value lines of the section in file order.
QStringList get_private_profile_section(const QString& section, const QString& file_name);
// GetPrivateProfileSectionNames: the section names in file order.
QStringList get_private_profile_section_names(const QString& file_name);
// WritePrivateProfileString: sets key=value (creating the file in the ANSI code
// page, or the section, when missing); a null key removes the section, a null
// value removes the key. Returns false (Windows: FALSE) when the file cannot be
// read or written; last_os_error_text() then says why.
bool write_private_profile_string(const QString& section, const QString& key, const QString& value,
                                  const QString& file_name);

} // namespace qub
