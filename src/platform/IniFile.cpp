/*
 * Reads ini text into a list of sections, each holding its header and its lines verbatim with
 * their own line ends, so that text() rebuilds the file unchanged except for edits. load_file
 * reads the file, load_bytes picks the encoding from a byte-order mark or the unmarked rule, and
 * load_text splits the text into lines; save turns the document back into bytes with bytes() and
 * writes them through QSaveFile. Lookups walk the sections in file order and compare names without
 * regard to case, so the first duplicate wins; a write changes only the matched line's raw text or
 * inserts one new line. The private-profile functions load the file afresh on each call, and the
 * write function saves at once, turning exceptions into the last-error state.
 */
#include "platform/IniFile.h"

#include "common/Exceptions.h"
#include "platform/CodePage.h"
#include "platform/FileSystem.h"
#include "platform/PlatformPrivate.h"
#include "platform/WinPath.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace qub {

namespace {

// Every section and key match goes through this, so "[Main]" and "[MAIN]" are one section.
bool same_name(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// StrToInt rules: optional blanks and sign, decimal digits, or hexadecimal
// after "$" or "0x".
std::optional<qint64> parse_integer(const QString& text) {
    // Example: " -$1F " is trimmed, loses its sign to negative, switches to base 16 on "$", and
    // gives -31.
    QString s = text.trimmed();
    if (s.isEmpty())
        return std::nullopt;
    bool negative = false;
    // Only one sign is taken; in "--5" the second "-" stays and fails the digit check below.
    if (s.front() == QLatin1Char('-') || s.front() == QLatin1Char('+')) {
        negative = s.front() == QLatin1Char('-');
        s.remove(0, 1);
    }
    int base = 10;
    if (s.startsWith(QLatin1Char('$'))) {
        base = 16;
        s.remove(0, 1);
    } else if (s.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        s.remove(0, 2);
    }
    // A lone sign or prefix ("-", "$", "0x") leaves no digits and gives nullopt.
    if (s.isEmpty())
        return std::nullopt;
    // Each remaining character must be a digit of the chosen base, so "12a" fails in decimal and
    // "1 2" fails in either base.
    for (QChar c : s) {
        const bool ok = base == 10 ? (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                                   : QStringLiteral("0123456789abcdefABCDEF").contains(c);
        if (!ok)
            return std::nullopt;
    }
    bool ok = false;
    // A number too large for qint64 makes ok false, so the caller falls back to its default.
    const qint64 v = s.toLongLong(&ok, base);
    if (!ok)
        return std::nullopt;
    return negative ? -v : v;
}

QString strip_quotes(const QString& value) {
    // Only a matching pair at both ends is removed: 'a' gives a, while "a' and a single quote
    // character (size below 2) come back unchanged.
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == QLatin1Char('"') || first == QLatin1Char('\'')) && value.back() == first)
            return value.mid(1, value.size() - 2);
    }
    return value;
}

// True when the bytes hold at least one non-ASCII byte and all of them are
// valid UTF-8, so that decoding and encoding again gives the same bytes. Pure
// ASCII is left to the ANSI code page, which reads and writes it the same.
bool is_utf8_text(const QByteArray& bytes) {
    const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
    if (ascii)
        return false;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    // The round trip also rejects input that decodes without an error flag but would not encode
    // back to the same bytes.
    return !decoder.hasError() && text.toUtf8() == bytes;
}

QString open_error_text(const QString& file, const QString& reason) {
    return QStringLiteral("Не удается открыть файл \"%1\". %2").arg(file, reason);
}

// Reads a whole file; nullopt when it does not exist. Raises EFOpenError
// naming the file when it exists but cannot be read.
std::optional<QByteArray> read_existing_file(const QString& shown_name) {
    // Errors name shown_name, the name as the caller gave it, not the resolved path.
    const QString path = resolve_path(shown_name);
    QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    if (info.isDir())
        throw EFOpenError(open_error_text(shown_name, platform_detail::errno_text(EISDIR)));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // When access says the file is readable, open failed for another reason and EIO is
        // reported; otherwise access's own errno gives the reason.
        const int code = ::access(QFile::encodeName(path).constData(), R_OK) == 0 ? EIO : errno;
        throw EFOpenError(open_error_text(shown_name, platform_detail::errno_text(code)));
    }
    return f.readAll();
}

} // namespace

IniFile::IniFile() = default;

IniFile::IniFile(const QString& file_name, IniUnmarked unmarked) {
    load_file(file_name, unmarked);
}

void IniFile::load_file(const QString& file_name, IniUnmarked unmarked) {
    // Read before file_name_ changes: when it throws, the document keeps its old name and content.
    const std::optional<QByteArray> content = read_existing_file(file_name);
    file_name_ = file_name;
    if (content) {
        load_bytes(*content, unmarked);
    } else {
        // A missing file resets to an empty ANSI document with CR LF, whatever was loaded before.
        clear();
        encoding_ = IniEncoding::Ansi;
        line_end_ = QStringLiteral("\r\n");
    }
}

void IniFile::load_bytes(const QByteArray& bytes, IniUnmarked unmarked) {
    // The byte-order mark is taken off here; a second one after it is a
    // character of the text (U+FEFF), which the decoders would drop as well.
    const auto flags = QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom;
    QString text;
    // A mark is three bytes for UTF-8 and two for UTF-16; it is cut off before decoding and added
    // back by bytes().
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        encoding_ = IniEncoding::Utf8Bom;
        QStringDecoder dec(QStringDecoder::Utf8, flags);
        text = dec.decode(bytes.mid(3));
    } else if (bytes.startsWith("\xFF\xFE")) {
        encoding_ = IniEncoding::Utf16LE;
        QStringDecoder dec(QStringDecoder::Utf16LE, flags);
        text = dec.decode(bytes.mid(2));
    } else if (bytes.startsWith("\xFE\xFF")) {
        encoding_ = IniEncoding::Utf16BE;
        QStringDecoder dec(QStringDecoder::Utf16BE, flags);
        text = dec.decode(bytes.mid(2));
    } else if (unmarked == IniUnmarked::DetectUtf8 && is_utf8_text(bytes)) {
        encoding_ = IniEncoding::Utf8;
        text = QString::fromUtf8(bytes);
    } else {
        encoding_ = IniEncoding::Ansi;
        text = from_ansi(bytes);
    }
    load_text(text);
}

void IniFile::load_text(const QString& text) {
    // clear drops only the sections: encoding_ and file_name_ keep their values.
    clear();
    line_end_ = QStringLiteral("\r\n");
    // Only the first line that has an end sets line_end_; a text without any newline keeps CR LF.
    bool first_end = true;
    // The lines before the first header gather in a section without a header, which is kept only
    // when it has lines.
    Section current; // lines before the first header
    qsizetype at = 0;
    while (at < text.size()) {
        // Lines split on LF alone; a CR counts as part of the end only directly before that LF.
        const qsizetype nl = text.indexOf(QLatin1Char('\n'), at);
        QString raw = text.mid(at, nl < 0 ? -1 : nl - at);
        QString end;
        if (nl >= 0) {
            end = QStringLiteral("\n");
            if (raw.endsWith(QLatin1Char('\r'))) {
                raw.chop(1);
                end = QStringLiteral("\r\n");
            }
            if (first_end)
                line_end_ = end;
            first_end = false;
        }
        at = nl < 0 ? text.size() : nl + 1;
        const QString trimmed = raw.trimmed();
        // The header name is the text between "[" and the first "]", trimmed: "  [ Main ] ;x"
        // gives "Main", and without "]" everything after "[" is taken.
        if (trimmed.startsWith(QLatin1Char('['))) {
            // The section being gathered is stored before a new one starts; an empty leading part
            // without a header is dropped.
            if (current.has_header || !current.lines.isEmpty())
                sections_.append(current);
            current = Section();
            current.has_header = true;
            const qsizetype close = trimmed.indexOf(QLatin1Char(']'));
            current.name = (close < 0 ? trimmed.mid(1) : trimmed.mid(1, close - 1)).trimmed();
            current.header = raw;
            current.header_end = end;
            continue;
        }
        Line line;
        line.raw = raw;
        line.end = end;
        const qsizetype eq = raw.indexOf(QLatin1Char('='));
        // A line starting with ";" is a comment even when it holds "="; "=x" has an empty key and
        // is kept as a plain line.
        if (!trimmed.startsWith(QLatin1Char(';')) && eq >= 0) {
            line.key = raw.left(eq).trimmed();
            line.value = raw.mid(eq + 1).trimmed();
            line.is_key = !line.key.isEmpty();
        }
        // Blank, comment and malformed lines are kept in order too, so a rewrite reproduces them.
        current.lines.append(line);
    }
    if (current.has_header || !current.lines.isEmpty())
        sections_.append(current);
}

QString IniFile::text() const {
    // A line read without an end (the file's last) gets one when something follows it.
    QStringList pieces;
    // pieces alternate raw text and end; an empty end before a new piece (a last line without an
    // end that something now follows) becomes line_end_, so "a=1" with no newline plus an added
    // section gives "a=1\r\n[S]\r\nk=v\r\n".
    const auto put = [&](const QString& raw, const QString& end) {
        if (!pieces.isEmpty() && pieces.back().isEmpty())
            pieces.back() = line_end_;
        pieces.append(raw);
        pieces.append(end);
    };
    for (const Section& s : sections_) {
        if (s.has_header)
            put(s.header, s.header_end);
        for (const Line& l : s.lines)
            put(l.raw, l.end);
    }
    return pieces.join(QString());
}

QByteArray IniFile::bytes() const {
    const QString t = text();
    switch (encoding_) {
    case IniEncoding::Utf8Bom:
        // Utf8Bom gets the mark back; plain Utf8, detected without a mark, is written without one.
        return QByteArray("\xEF\xBB\xBF") + t.toUtf8();
    case IniEncoding::Utf8:
        return t.toUtf8();
    case IniEncoding::Utf16LE: {
        QStringEncoder enc(QStringEncoder::Utf16LE);
        return QByteArray("\xFF\xFE") + QByteArray(enc.encode(t));
    }
    case IniEncoding::Utf16BE: {
        QStringEncoder enc(QStringEncoder::Utf16BE);
        return QByteArray("\xFE\xFF") + QByteArray(enc.encode(t));
    }
    case IniEncoding::Ansi:
        break;
    }
    // Ansi, and any other value, is encoded in the ANSI code page.
    return to_ansi(t);
}

void IniFile::save() const {
    // A document bound to no file cannot be saved and reports ENOENT.
    if (file_name_.isEmpty())
        throw EOSError(QStringLiteral("Не удается создать файл: не задано имя файла"), ENOENT);
    const QString path = resolve_path(file_name_);
    QFileInfo info(path);
    // Write through a link to its target; a read-only file stays unwritten, as on Windows.
    const QString target = info.isSymLink() ? info.canonicalFilePath() : path;
    const auto fail = [&](int code) {
        throw EOSError(QStringLiteral("Не удается создать файл \"%1\". %2")
                           .arg(file_name_, platform_detail::errno_text(code)),
                       code);
    };
    // A file without write bits is read-only for everyone, root included, as on Windows.
    if (info.exists() && (info.isDir() || !(info.permissions() & QFileDevice::WriteOwner)))
        fail(info.isDir() ? EISDIR : EACCES);
    // QSaveFile writes a temporary file and replaces the target only on commit, so a failed write
    // leaves the old file as it was.
    QSaveFile f(target.isEmpty() ? path : target);
    if (!f.open(QIODevice::WriteOnly))
        fail(errno ? errno : EACCES);
    const QByteArray data = bytes();
    if (f.write(data) != data.size() || !f.commit())
        fail(errno ? errno : EIO);
}

void IniFile::save_as(const QString& file_name) {
    // The new name is set before saving, so the document stays bound to it even when save throws.
    file_name_ = file_name;
    save();
}

IniFile::Section* IniFile::find_section(const QString& name) {
    // Only sections with a header match; the leading lines without one are never found, even for
    // an empty name.
    for (Section& s : sections_)
        if (s.has_header && same_name(s.name, name))
            return &s;
    return nullptr;
}

const IniFile::Section* IniFile::find_section(const QString& name) const {
    for (const Section& s : sections_)
        if (s.has_header && same_name(s.name, name))
            return &s;
    return nullptr;
}

const IniFile::Line* IniFile::find_key(const QString& section, const QString& key) const {
    const Section* s = find_section(section);
    if (!s)
        return nullptr;
    // The key is trimmed here; callers trim the section name.
    const QString k = key.trimmed();
    for (const Line& l : s->lines)
        if (l.is_key && same_name(l.key, k))
            return &l;
    return nullptr;
}

bool IniFile::section_exists(const QString& section) const {
    return find_section(section.trimmed()) != nullptr;
}

bool IniFile::value_exists(const QString& section, const QString& key) const {
    return find_key(section.trimmed(), key) != nullptr;
}

QString IniFile::read_string(const QString& section, const QString& key, const QString& def) const {
    const Line* l = find_key(section.trimmed(), key);
    return l ? l->value : def;
}

qint64 IniFile::read_int(const QString& section, const QString& key, qint64 def) const {
    const Line* l = find_key(section.trimmed(), key);
    if (!l)
        return def;
    return parse_integer(l->value).value_or(def);
}

bool IniFile::read_bool(const QString& section, const QString& key, bool def) const {
    // The default passes as 1 or 0: a value like "yes" is not an integer and gives def, while
    // "0x0" gives false.
    return read_int(section, key, def ? 1 : 0) != 0;
}

void IniFile::write_string(const QString& section, const QString& key, const QString& value) {
    const QString sec = section.trimmed();
    const QString k = key.trimmed();
    Section* s = find_section(sec);
    // A missing section goes at the end of the document, its header built as "[name]" with the
    // document's line end.
    if (!s) {
        Section fresh;
        fresh.name = sec;
        fresh.has_header = true;
        fresh.header = QLatin1Char('[') + sec + QLatin1Char(']');
        fresh.header_end = line_end_;
        sections_.append(fresh);
        s = &sections_.back();
    }
    for (Line& l : s->lines) {
        // Only the first matching key changes; later duplicates stay untouched.
        if (l.is_key && same_name(l.key, k)) {
            // A value written again unchanged leaves its line as it was, spacing included.
            if (value == l.value)
                return;
            // The rewritten line keeps the key's spelling as read but loses its spacing; the value
            // stays as given in raw and trimmed in value.
            l.value = value.trimmed();
            l.raw = l.key + QLatin1Char('=') + value;
            return;
        }
    }
    Line line;
    line.end = line_end_;
    line.key = k;
    line.value = value.trimmed();
    line.raw = k + QLatin1Char('=') + value;
    line.is_key = true;
    // After the section's last non-blank line, so a blank line before the next header stays there.
    qsizetype at = s->lines.size();
    while (at > 0 && s->lines[at - 1].raw.trimmed().isEmpty())
        --at;
    s->lines.insert(at, line);
}

void IniFile::write_int(const QString& section, const QString& key, qint64 value) {
    write_string(section, key, QString::number(value));
}

void IniFile::write_bool(const QString& section, const QString& key, bool value) {
    write_string(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

QStringList IniFile::sections() const {
    QStringList out;
    for (const Section& s : sections_) {
        if (!s.has_header)
            continue;
        // A duplicate section is listed once, with the spelling of its first appearance.
        if (!out.contains(s.name, Qt::CaseInsensitive))
            out.append(s.name);
    }
    return out;
}

QStringList IniFile::section_keys(const QString& section) const {
    QStringList out;
    const Section* s = find_section(section.trimmed());
    if (!s)
        return out;
    for (const Line& l : s->lines)
        if (l.is_key && !out.contains(l.key, Qt::CaseInsensitive))
            out.append(l.key);
    return out;
}

QStringList IniFile::section_values(const QString& section) const {
    QStringList out;
    QStringList seen;
    const Section* s = find_section(section.trimmed());
    if (!s)
        return out;
    for (const Line& l : s->lines) {
        // Only a key's first line counts, matching read_string's first-wins rule.
        if (!l.is_key || seen.contains(l.key, Qt::CaseInsensitive))
            continue;
        seen.append(l.key);
        out.append(l.key + QLatin1Char('=') + l.value);
    }
    return out;
}

void IniFile::erase_section(const QString& section) {
    const QString sec = section.trimmed();
    // Every section of that name is removed, while erase_key works only in the first matching
    // section.
    sections_.removeIf([&](const Section& s) { return s.has_header && same_name(s.name, sec); });
}

void IniFile::erase_key(const QString& section, const QString& key) {
    Section* s = find_section(section.trimmed());
    if (!s)
        return;
    const QString k = key.trimmed();
    // All lines of that key in the first matching section go, duplicates included.
    s->lines.removeIf([&](const Line& l) { return l.is_key && same_name(l.key, k); });
}

void IniFile::clear() {
    sections_.clear();
}

// ---- private-profile functions ----

namespace {

// Profiles are always read with the ANSI rule for unmarked files; an unreadable file raises out of
// every reader.
IniFile load_profile(const QString& file_name) {
    IniFile ini;
    ini.load_file(file_name);
    return ini;
}

} // namespace

QString get_private_profile_string(const QString& section, const QString& key, const QString& def,
                                   const QString& file_name) {
    const IniFile ini = load_profile(file_name);
    // A missing key gives def trimmed; a present value is trimmed already and then loses one pair
    // of enclosing quotes.
    if (!ini.value_exists(section, key))
        return def.trimmed();
    return strip_quotes(ini.read_string(section, key));
}

int get_private_profile_int(const QString& section, const QString& key, int def, const QString& file_name) {
    const IniFile ini = load_profile(file_name);
    if (!ini.value_exists(section, key))
        return def;
    const QString v = ini.read_string(section, key).trimmed();
    // Leading digits with an optional sign, as the Windows call reads them.
    qsizetype i = 0;
    bool negative = false;
    if (i < v.size() && (v[i] == QLatin1Char('-') || v[i] == QLatin1Char('+'))) {
        negative = v[i] == QLatin1Char('-');
        ++i;
    }
    qint64 n = 0;
    for (; i < v.size() && v[i] >= QLatin1Char('0') && v[i] <= QLatin1Char('9'); ++i)
        n = (n * 10 + (v[i].unicode() - '0')) & 0xFFFFFFFFLL;
    const auto u = static_cast<quint32>(n);
    // Negation is done on the unsigned value, then cast to int, so "-4294967295" gives 1.
    return static_cast<int>(negative ? 0u - u : u);
}

QStringList get_private_profile_keys(const QString& section, const QString& file_name) {
    return load_profile(file_name).section_keys(section);
}

QStringList get_private_profile_section(const QString& section, const QString& file_name) {
    return load_profile(file_name).section_values(section);
}

QStringList get_private_profile_section_names(const QString& file_name) {
    return load_profile(file_name).sections();
}

bool write_private_profile_string(const QString& section, const QString& key, const QString& value,
                                  const QString& file_name) {
    try {
        // Removing something from a file that does not exist leaves no file behind.
        if ((key.isNull() || value.isNull()) && !QFileInfo::exists(resolve_path(file_name))) {
            platform_detail::clear_last_error();
            return true;
        }
        IniFile ini = load_profile(file_name);
        if (key.isNull())
            ini.erase_section(section);
        else if (value.isNull())
            ini.erase_key(section, key);
        else
            ini.write_string(section, key, value);
        // The file is saved even when nothing changed, for instance when the erased key was
        // absent.
        ini.save();
    } catch (const EOSError& e) {
        // EOSError keeps its own error code; any other Exception, such as a failed read, is
        // reported as EACCES with its message.
        platform_detail::set_last_error(e.ErrorCode, e.Message());
        return false;
    } catch (const Exception& e) {
        platform_detail::set_last_error(EACCES, e.Message());
        return false;
    }
    platform_detail::clear_last_error();
    return true;
}

} // namespace qub
