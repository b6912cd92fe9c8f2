// CLIENTUPDATE: the published update settings, the comparison of the
// client's files with the reference folder, and files in pieces. Names from
// requests never leave the reference folder.
#include "Protocol.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <fnmatch.h>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <zlib.h>

namespace refserver {

namespace {

// What the comparison needs of a file's status: which file it is, its size and its times.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtim {};
    struct timespec ctim {};

    static Stamp of(const struct stat& st) {
        return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
               mtim.tv_nsec == o.mtim.tv_nsec && ctim.tv_sec == o.ctim.tv_sec &&
               ctim.tv_nsec == o.ctim.tv_nsec;
    }
};

struct RefFile {
    std::string name; // UTF-8, relative, "\\" separated, as spelled in the reference folder
    std::string key;  // the name as compared (upper_key)
    Stamp st;
};

// The key a name is compared by: upper case, as the client compares without
// regard to case. Plain ASCII names (nearly all) skip the text conversion.
std::string upper_key(std::string_view utf8) {
    std::string out(utf8);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toUpper().toStdString();
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// fnmatch without regard to case, for patterns of "*", "?" and ASCII
// letters matched against ASCII names (an installation's usual masks and
// names) without the C library's wide-character round trip per name.
bool ascii_glob(const char* p, const char* n) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*n) {
        if (*p == '*') {
            star = ++p;
            resume = n;
        } else if (*p && (*p == '?' || std::tolower(static_cast<unsigned char>(*p)) ==
                                           std::tolower(static_cast<unsigned char>(*n)))) {
            ++p;
            ++n;
        } else if (star) {
            p = star;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*')
        ++p;
    return *p == 0;
}

bool plain_ascii(const char* s, bool pattern) {
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) >= 0x80 || (pattern && (*s == '[' || *s == '\\')))
            return false;
    return true;
}

bool mask_match(const std::string& pattern, const char* name) {
    if (pattern == "*.*")
        return true;
    if (plain_ascii(pattern.c_str(), true) && plain_ascii(name, false))
        return ascii_glob(pattern.c_str(), name);
    return fnmatch(pattern.c_str(), name, FNM_CASEFOLD) == 0;
}

// One folder to list for a mask: its path, its name relative to the
// reference ("\\" separated) and the mask level it is matched against.
struct Visit {
    std::string folder;
    std::string dir;
    size_t offset = 0;
};

// The files one folder gave: their names one after the other in one buffer,
// so that the listing threads hardly allocate (they would wait on each other
// in the allocator).
struct Listed {
    struct File {
        size_t offset;
        size_t length;
        Stamp st;
    };
    std::string names;
    std::vector<File> files;
};

// Lists one folder: its files matching the level go to files, its matching
// sub-folders (unless this is the last level) to subs.
void list_one(const Visit& v, const std::vector<std::string>& parts, Listed& files,
              std::vector<Visit>& subs) {
    DIR* d = ::opendir(v.folder.c_str());
    if (!d)
        return;
    const std::string& pattern = parts[v.offset];
    const bool last = v.offset + 1 >= parts.size();
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        // Names that cannot match are never looked at further.
        if (!mask_match(pattern, e->d_name))
            continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, 0) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (!last)
                subs.push_back({v.folder + "/" + e->d_name,
                                v.dir.empty() ? std::string(e->d_name) : v.dir + "\\" + e->d_name,
                                v.offset + 1});
        } else if (S_ISREG(st.st_mode)) {
            const size_t length = std::strlen(e->d_name);
            files.files.push_back({files.names.size(), length, Stamp::of(st)});
            files.names.append(e->d_name, length);
        }
    }
    ::closedir(d);
}

// Lists the files matching one mask (levels split at "\\"), like the client's
// inventory: one directory read per folder, each entry's status taken once,
// the folders of one level read on several threads. A name that two folders
// of different spelling both give keeps the one listed first, as before.
void build(const std::string& root, const std::vector<std::string>& parts, std::vector<RefFile>& out) {
    std::vector<Visit> level{{root, "", 0}};
    while (!level.empty()) {
        std::vector<Listed> files(level.size());
        std::vector<std::vector<Visit>> subs(level.size());
        std::atomic<size_t> next{0};
        const auto work = [&] {
            for (size_t i; (i = next++) < level.size();)
                list_one(level[i], parts, files[i], subs[i]);
        };
        std::vector<std::thread> workers;
        const size_t count =
            std::min<size_t>(level.size(), std::max(1u, std::thread::hardware_concurrency()));
        for (size_t i = 1; i < count; ++i)
            workers.emplace_back(work);
        work();
        for (std::thread& t : workers)
            t.join();
        std::vector<Visit> below;
        size_t count_files = 0;
        for (const Listed& l : files)
            count_files += l.files.size();
        out.reserve(out.size() + count_files);
        for (size_t i = 0; i < level.size(); ++i) {
            const std::string& dir = level[i].dir;
            for (const Listed::File& f : files[i].files) {
                RefFile& r = out.emplace_back();
                r.name.reserve(dir.size() + 1 + f.length);
                if (!dir.empty())
                    r.name.append(dir).push_back('\\');
                r.name.append(files[i].names, f.offset, f.length);
                r.key = upper_key(r.name);
                r.st = f.st;
            }
            std::move(subs[i].begin(), subs[i].end(), std::back_inserter(below));
        }
        level = std::move(below);
    }
}

quint32 read_crc(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw ProtocolError(11, "Не удалось прочитать файл " + path.toStdString());
    uLong crc = crc32(0, nullptr, 0);
    char buf[65536];
    qint64 n;
    while ((n = f.read(buf, sizeof buf)) > 0)
        crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(n));
    return static_cast<quint32>(crc);
}

// The reference files' checksums, kept while a file stays the same (device,
// inode, size, modification and change times), so that a comparison does not
// read the whole reference folder each time. A file younger than a second when
// it was read may still change within the same tick of the file system's
// clock, so its checksum is not kept.
class CrcCache {
public:
    static CrcCache& instance() {
        static CrcCache cache;
        return cache;
    }

    // Fills crcs[i] for every file whose checksum is kept (one lock for the
    // whole list); answers the indexes of the others, which must be read.
    std::vector<size_t> lookup(const std::vector<RefFile>& refs, std::vector<quint32>& crcs) {
        std::vector<size_t> misses;
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < refs.size(); ++i) {
            auto it = entries_.find(Id{refs[i].st.dev, refs[i].st.ino});
            if (it != entries_.end() && it->second.st == refs[i].st)
                crcs[i] = it->second.crc;
            else
                misses.push_back(i);
        }
        return misses;
    }

    // Keeps a checksum read at the real time started (seconds), unless the
    // file was younger than a second then.
    void store(const RefFile& file, quint32 crc, time_t started) {
        if (std::max(file.st.mtim.tv_sec, file.st.ctim.tv_sec) + 1 >= started)
            return;
        std::lock_guard lock(mutex_);
        entries_[Id{file.st.dev, file.st.ino}] = Entry{file.st, crc};
    }

private:
    struct Entry {
        Stamp st;
        quint32 crc;
    };
    // A file is known by its device and inode, whatever name it is listed under.
    using Id = std::pair<dev_t, ino_t>;
    struct IdHash {
        size_t operator()(const Id& id) const {
            return std::hash<quint64>()(quint64(id.first) * 0x9E3779B97F4A7C15ULL ^ quint64(id.second));
        }
    };
    std::mutex mutex_;
    std::unordered_map<Id, Entry, IdHash> entries_;
};

std::string date_time_text(const QDateTime& t) {
    const QString date = t.date().toString("yyyy-MM-dd");
    const QString time = t.time().toString("HH:mm:ss.zzz");
    if (date == "1899-12-30")
        return time == "00:00:00.000" ? "" : time.toStdString();
    return (time == "00:00:00.000" ? date : date + "T" + time).toStdString();
}

// Finds a reference file by a client-side name: levels matched without regard
// to case; drive letters, network prefixes, "." and ".." levels are refused.
QString resolve(const QString& reference, const std::string& requested) {
    QString name = QString::fromStdString(requested);
    name.replace('/', '\\');
    while (name.startsWith('\\'))
        name.remove(0, 1);
    const QStringList parts = name.split('\\', Qt::SkipEmptyParts);
    if (name.isEmpty() || name.contains(':') || parts.isEmpty())
        throw ProtocolError(12, "Недопустимое имя файла: " + requested);
    QString dir = QDir(reference).canonicalPath();
    const QString base = dir;
    // Levels that are no links keep the path canonical, so only a path with a
    // link on the way needs resolving again (one lstat per level instead).
    bool linked = false;
    bool regular = false;
    for (const QString& part : parts) {
        if (part == "." || part == "..")
            throw ProtocolError(12, "Недопустимое имя файла: " + requested);
        // The exact spelling wins over others, so when it exists no listing is needed.
        struct stat st {};
        if (::lstat(QFile::encodeName(dir + "/" + part).constData(), &st) == 0) {
            dir += "/" + part;
            linked = linked || S_ISLNK(st.st_mode);
            regular = S_ISREG(st.st_mode);
            continue;
        }
        const QStringList entries =
            QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        QString found;
        for (const QString& e : entries) {
            if (e == part) {
                found = e;
                break;
            }
            if (found.isEmpty() && e.compare(part, Qt::CaseInsensitive) == 0)
                found = e;
        }
        if (found.isEmpty())
            throw ProtocolError(13, "Файл не найден: " + requested);
        dir += "/" + found;
        // Known only by the listing: its kind is asked below.
        linked = true;
    }
    if (!linked) {
        if (!regular)
            throw ProtocolError(12, "Недопустимое имя файла: " + requested);
        return dir;
    }
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    if (!canonical.startsWith(base + "/") || !QFileInfo(canonical).isFile())
        throw ProtocolError(12, "Недопустимое имя файла: " + requested);
    return canonical;
}

std::string description(const Config& cfg) {
    if (!cfg.description_file.empty()) {
        QFile f(QString::fromStdString(cfg.description_file));
        if (!f.open(QIODevice::ReadOnly))
            throw ProtocolError(14, "Нет описания ресурсов: " + cfg.description_file);
        return f.readAll().toStdString();
    }
    return cfg.description.empty() ? default_description() : cfg.description;
}

// Line breaks travel as the texts "&#13;" and "&#10;" inside the attribute.
std::string encode_line_breaks(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\r')
            out += "&#13;";
        else if (c == '\n')
            out += "&#10;";
        else
            out += c;
    }
    return out;
}

std::string resource_description(const Config& cfg) {
    pugi::xml_document doc;
    pugi::xml_node r = doc.append_child("CLIENTUPDATE");
    r.append_attribute("client_resource_description") = encode_line_breaks(description(cfg)).c_str();
    for (const auto& [k, v] : cfg.resource_attributes)
        r.append_attribute(k.c_str()) = v.c_str();
    if (!cfg.client_updater_params.empty())
        r.append_child("client_updater_params")
            .append_child(pugi::node_cdata)
            .set_value(cfg.client_updater_params.c_str());
    return xml_text(r);
}

std::string compare_files(const Config& cfg, pugi::xml_node task) {
    if (cfg.reference_dir.empty())
        throw ProtocolError(15, "Эталонная папка не задана");
    pugi::xml_document desc;
    if (!desc.load_string(description(cfg).c_str()))
        throw ProtocolError(14, "Описание ресурсов не разобрано");
    std::vector<QString> wanted;
    for (pugi::xml_node r : task.child("RESOURCE").children("RESOURCE"))
        wanted.push_back(QString::fromUtf8(r.attribute("NAME").value()));
    QStringList masks;
    for (pugi::xml_node comp : desc.document_element().child("RESOURCE").children("RESOURCE")) {
        const QString name = QString::fromUtf8(comp.attribute("NAME").value());
        bool asked = false;
        for (const QString& w : wanted)
            asked = asked || w.compare(name, Qt::CaseInsensitive) == 0;
        if (!asked)
            continue;
        for (pugi::xml_node item : comp.child("ITEM").children()) {
            const QString path = QString::fromUtf8(item.attribute("PATH").value());
            if (!path.isEmpty() && !masks.contains(path, Qt::CaseInsensitive))
                masks << path;
        }
    }
    const std::string root = QFile::encodeName(QString::fromStdString(cfg.reference_dir)).toStdString();
    std::vector<RefFile> reference;
    for (const QString& mask : masks) {
        std::vector<std::string> parts;
        for (const QString& part : mask.split('\\'))
            parts.push_back(part.toStdString());
        build(root, parts, reference);
    }
    const auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
    std::stable_sort(reference.begin(), reference.end(), by_key);
    reference.erase(std::unique(reference.begin(), reference.end(),
                                [](const RefFile& a, const RefFile& b) { return a.key == b.key; }),
                    reference.end());

    struct ClientFile {
        std::string key;
        pugi::xml_node node;
    };
    std::vector<ClientFile> client;
    for (pugi::xml_node f : task.child("FILE").children("FILE"))
        client.push_back({upper_key(f.attribute("NAME").value()), f});
    std::stable_sort(client.begin(), client.end(), by_key);
    client.erase(std::unique(client.begin(), client.end(),
                             [](const ClientFile& a, const ClientFile& b) { return a.key == b.key; }),
                 client.end());

    pugi::xml_document doc;
    pugi::xml_node answer = doc.append_child("CLIENTUPDATE");
    pugi::xml_node files = answer.append_child("FILES");
    // The reference files' CRC-32s, read by several threads at once; a file
    // that cannot be read fails the task as the first such file in name order.
    std::vector<quint32> crcs(reference.size());
    std::vector<std::exception_ptr> failures(reference.size());
    const std::vector<size_t> misses = CrcCache::instance().lookup(reference, crcs);
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t m; (m = next++) < misses.size();) {
            const size_t i = misses[m];
            try {
                const time_t started = ::time(nullptr);
                std::string full = root + "/" + reference[i].name;
                std::replace(full.begin() + static_cast<std::ptrdiff_t>(root.size()), full.end(), '\\', '/');
                crcs[i] = read_crc(QFile::decodeName(QByteArray::fromStdString(full)));
                CrcCache::instance().store(reference[i], crcs[i], started);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> workers;
    const size_t count = std::min<size_t>(misses.size() / 8, std::max(1u, std::thread::hardware_concurrency()));
    for (size_t i = 1; i < count; ++i)
        workers.emplace_back(work);
    work();
    for (std::thread& t : workers)
        t.join();
    // Both lists in name order: one pass finds the pairs, the reference's
    // own files and the client's extra ones.
    std::vector<const ClientFile*> extra;
    size_t c = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        if (failures[i])
            std::rethrow_exception(failures[i]);
        const RefFile& ref = reference[i];
        while (c < client.size() && client[c].key < ref.key)
            extra.push_back(&client[c++]);
        const bool paired = c < client.size() && client[c].key == ref.key;
        const pugi::xml_node mine = paired ? client[c++].node : pugi::xml_node();
        if (paired && mine.attribute("SIZE").as_llong(-1) == ref.st.size &&
            static_cast<quint32>(mine.attribute("CRC").as_ullong()) == crcs[i])
            continue;
        pugi::xml_node f = files.append_child("FILE");
        f.append_attribute("action") = "copy";
        f.append_attribute("NAME") = ref.name.c_str();
        f.append_attribute("CRC") = static_cast<unsigned long long>(crcs[i]);
        f.append_attribute("SIZE") = static_cast<long long>(ref.st.size);
    }
    while (c < client.size())
        extra.push_back(&client[c++]);
    if (cfg.delete_extra) {
        // In the order of the client's names.
        for (const ClientFile* file : extra) {
            pugi::xml_node f = files.append_child("FILE");
            f.append_attribute("action") = "delete";
            f.append_attribute("NAME") = file->node.attribute("NAME").value();
        }
    }
    return xml_text(answer);
}

// Writes the standard base64 form of n bytes (with "=" padding) to dst, two
// characters per table lookup; answers the characters written.
size_t encode_base64(const unsigned char* src, size_t n, char* dst) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const auto pairs = [] {
        std::array<char[2], 4096> t{};
        for (int v = 0; v < 4096; ++v) {
            t[static_cast<size_t>(v)][0] = alphabet[v >> 6];
            t[static_cast<size_t>(v)][1] = alphabet[v & 63];
        }
        return t;
    }();
    char* const start = dst;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = unsigned(src[i]) << 16 | unsigned(src[i + 1]) << 8 | unsigned(src[i + 2]);
        std::memcpy(dst, pairs[v >> 12], 2);
        std::memcpy(dst + 2, pairs[v & 0xFFF], 2);
        dst += 4;
    }
    if (i < n) {
        const unsigned v = unsigned(src[i]) << 16 | (i + 1 < n ? unsigned(src[i + 1]) << 8 : 0u);
        dst[0] = alphabet[v >> 18];
        dst[1] = alphabet[(v >> 12) & 63];
        dst[2] = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        dst[3] = '=';
        dst += 4;
    }
    return static_cast<size_t>(dst - start);
}

// One piece of a file as answered: its base64 and its size.
struct Piece {
    std::string base64;
    long long size = 0;
};

// The pieces last answered, so that a file asked for by many clients (or
// again by one) is read and encoded once while it stays unchanged: an entry
// counts only for the same file (device and inode) with the same size and
// modification time. The oldest pieces go first when the cache is full.
class PieceCache {
public:
    static PieceCache& instance() {
        static PieceCache cache;
        return cache;
    }

    std::shared_ptr<const Piece> find(const std::string& key, const struct stat& st) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end())
            return nullptr;
        if (!(it->second.st == Stamp::of(st))) {
            drop(it);
            return nullptr;
        }
        order_.splice(order_.end(), order_, it->second.position);
        return it->second.piece;
    }

    void put(const std::string& key, const struct stat& st, std::shared_ptr<const Piece> piece) {
        const size_t cost = piece->base64.size() + key.size() + 128;
        if (cost > kLimit / 4)
            return;
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(key); it != entries_.end())
            drop(it);
        while (bytes_ + cost > kLimit && !order_.empty())
            drop(entries_.find(order_.front()));
        order_.push_back(key);
        entries_.emplace(key, Entry{Stamp::of(st), std::move(piece), std::prev(order_.end()), cost});
        bytes_ += cost;
    }

    // Enough for the answers of a large installation.
    static constexpr size_t kLimit = size_t(512) << 20;

private:
    struct Entry {
        Stamp st;
        std::shared_ptr<const Piece> piece;
        std::list<std::string>::iterator position;
        size_t cost;
    };

    void drop(std::map<std::string, Entry>::iterator it) {
        bytes_ -= it->second.cost;
        order_.erase(it->second.position);
        entries_.erase(it);
    }

    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::list<std::string> order_;
    size_t bytes_ = 0;
};

// The modification time of a file as answered (local time); the conversion
// is kept per thread for the last stamp seen, since a file's pieces share it.
std::string answered_time(const struct stat& st) {
    thread_local struct timespec last {};
    thread_local bool known = false;
    thread_local std::string text;
    if (!known || last.tv_sec != st.st_mtim.tv_sec || last.tv_nsec != st.st_mtim.tv_nsec) {
        text = date_time_text(QDateTime::fromMSecsSinceEpoch(
            static_cast<qint64>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::LocalTime));
        last = st.st_mtim;
        known = true;
    }
    return text;
}

// Reads one piece into a buffer of the thread that is reused, never cleared;
// answers the bytes read.
std::string_view read_piece_bytes(int fd, const struct stat& st, long long offset, long long max_size,
                                  const std::string& requested) {
    thread_local std::unique_ptr<unsigned char[]> buffer;
    thread_local size_t capacity = 0;
    long long want = 0;
    if (offset >= 0 && offset < st.st_size)
        want = std::min<long long>(max_size, st.st_size - offset);
    if (static_cast<size_t>(want) > capacity) {
        buffer.reset(new unsigned char[static_cast<size_t>(want)]);
        capacity = static_cast<size_t>(want);
    }
    long long got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, buffer.get() + got, static_cast<size_t>(want - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ProtocolError(11, "Не удалось прочитать файл " + requested);
        if (n == 0)
            break;
        got += n;
    }
    return {reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(got)};
}

// Appends the base64 of bytes to out, encoded in place.
void append_base64(std::string& out, std::string_view bytes) {
    const size_t at = out.size();
    out.resize(at + (bytes.size() + 2) / 3 * 4);
    out.resize(at + encode_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                  out.data() + at));
}

// Reads and encodes one piece for the cache.
std::shared_ptr<const Piece> read_piece(int fd, const struct stat& st, long long offset, long long max_size,
                                        const std::string& requested) {
    auto piece = std::make_shared<Piece>();
    const std::string_view bytes = read_piece_bytes(fd, st, offset, max_size, requested);
    piece->size = static_cast<long long>(bytes.size());
    append_base64(piece->base64, bytes);
    return piece;
}

std::string get_file(const Config& cfg, pugi::xml_node task) {
    if (cfg.reference_dir.empty())
        throw ProtocolError(15, "Эталонная папка не задана");
    const std::string requested = task.attribute("file_name").value();
    const QString path = resolve(QString::fromStdString(cfg.reference_dir), requested);
    long long max_size = task.attribute("max_size").as_llong(100000);
    if (max_size <= 0)
        max_size = 100000;
    if (cfg.part_size > 0)
        max_size = std::min<long long>(max_size, cfg.part_size);
    const long long offset = task.attribute("offset").as_llong(0);
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ProtocolError(11, "Не удалось прочитать файл " + requested);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw ProtocolError(11, "Не удалось прочитать файл " + requested);
    // A file whose pieces would not all fit is read and encoded straight
    // into each answer: going through it in order would only push every
    // piece out of the cache before it is asked for again.
    const bool cached = static_cast<size_t>(st.st_size) / 3 * 4 <= PieceCache::kLimit / 2;
    std::shared_ptr<const Piece> piece;
    std::string_view bytes;
    if (cached) {
        const std::string key =
            native.toStdString() + '\n' + std::to_string(offset) + '\n' + std::to_string(max_size);
        piece = PieceCache::instance().find(key, st);
        if (!piece) {
            piece = read_piece(fd, st, offset, max_size, requested);
            PieceCache::instance().put(key, st, piece);
        }
    } else {
        bytes = read_piece_bytes(fd, st, offset, max_size, requested);
    }
    const long long size = piece ? piece->size : static_cast<long long>(bytes.size());
    pugi::xml_document doc;
    pugi::xml_node answer = doc.append_child("CLIENTUPDATE");
    answer.append_attribute("file_name") = requested.c_str();
    answer.append_attribute("part_size") = size;
    answer.append_attribute("finished") = offset + size >= st.st_size ? "1" : "0";
    answer.append_attribute("time") = answered_time(st).c_str();
    // The piece's base64 (which needs no escaping) goes into the printed text
    // in place of a one-character stand-in, sparing the DOM a copy of it and
    // the printer a scan of it.
    answer.append_child("FILE").append_child(pugi::node_pcdata).set_value("=");
    const std::string text = xml_text(answer);
    const size_t at = text.rfind("<FILE>=</FILE>") + 6;
    std::string out;
    out.reserve(text.size() + (piece ? piece->base64.size() : (bytes.size() + 2) / 3 * 4));
    out.append(text, 0, at);
    if (piece)
        out.append(piece->base64);
    else
        append_base64(out, bytes);
    out.append(text, at + 1, std::string::npos);
    return out;
}

} // namespace

std::string handle_client_update(ServerState& st, pugi::xml_node task) {
    Config cfg;
    {
        std::lock_guard lock(st.mutex);
        cfg = st.cfg;
    }
    const std::string action = task.attribute("action").value();
    if (action == "get_resource_description")
        return resource_description(cfg);
    if (action == "compare_files")
        return compare_files(cfg, task);
    if (action == "get_file")
        return get_file(cfg, task);
    throw ProtocolError(5, "Неизвестное действие CLIENTUPDATE: " + action);
}

} // namespace refserver
