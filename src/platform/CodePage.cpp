#include "platform/CodePage.h"

#include "common/Exceptions.h"

#include <QHash>
#include <QMutex>
#include <cerrno>
#include <iconv.h>
#include <memory>

namespace qub {

namespace {

QMutex g_mutex;
QString g_override;

QString normalized_name(QString name) {
    name = name.trimmed();
    bool numeric = false;
    name.toInt(&numeric);
    if (numeric)
        name.prepend(QStringLiteral("CP"));
    return name;
}

// An iconv descriptor closed on scope exit.
class Converter {
public:
    Converter(const QString& to, const QString& from) {
        cd_ = iconv_open(to.toLatin1().constData(), from.toLatin1().constData());
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw EConvertError(QStringLiteral("Unknown code page: %1 -> %2").arg(from, to));
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts input; on an input sequence that cannot be converted, skips
    // skip(rest) bytes and appends replacement to the output.
    template <class Skip> QByteArray run(const QByteArray& input, const QByteArray& replacement, Skip skip) {
        QByteArray out;
        out.reserve(input.size() * 2 + 16);
        char* in = const_cast<char*>(input.constData());
        size_t in_left = static_cast<size_t>(input.size());
        char buffer[4096];
        while (in_left > 0) {
            char* o = buffer;
            size_t o_left = sizeof buffer;
            size_t r = iconv(cd_, &in, &in_left, &o, &o_left);
            out.append(buffer, static_cast<qsizetype>(sizeof buffer - o_left));
            if (r != static_cast<size_t>(-1))
                continue;
            if (errno == E2BIG)
                continue;
            // EILSEQ or EINVAL (truncated sequence at the end): replace one unit.
            size_t n = skip(in, in_left);
            if (n == 0 || n > in_left)
                n = in_left;
            in += n;
            in_left -= n;
            out.append(replacement);
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        char* o = buffer;
        size_t o_left = sizeof buffer;
        iconv(cd_, nullptr, nullptr, &o, &o_left);
        out.append(buffer, static_cast<qsizetype>(sizeof buffer - o_left));
        return out;
    }

    // Converts one byte; answers 0, or the errno of iconv's refusal (EILSEQ:
    // no character; EINVAL: the first byte of a longer sequence).
    int convert_byte(char byte, QByteArray& out) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char* in = &byte;
        size_t in_left = 1;
        char buffer[64];
        char* o = buffer;
        size_t o_left = sizeof buffer;
        const int error = iconv(cd_, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1) ? errno : 0;
        iconv(cd_, nullptr, nullptr, &o, &o_left);
        out = QByteArray(buffer, static_cast<qsizetype>(sizeof buffer - o_left));
        return error;
    }

private:
    iconv_t cd_;
};

// Length of the UTF-8 sequence starting at p (1 for a stray byte).
size_t utf8_length(const char* p, size_t left) {
    const auto c = static_cast<unsigned char>(*p);
    size_t n = 1;
    if (c >= 0xF0)
        n = 4;
    else if (c >= 0xE0)
        n = 3;
    else if (c >= 0xC0)
        n = 2;
    return n <= left ? n : left;
}

// A single-byte code page as two tables. A byte the code page leaves
// undefined (0x98 in Windows-1251) decodes to the character of the same
// number (U+0098, a C1 control character), as the client's platform maps
// it, and that character encodes back to the byte: 8-bit texts survive a
// round trip byte for byte.
struct SingleByteTable {
    char16_t chars[256] = {};
    bool defined[256] = {};
    QHash<char16_t, char> bytes;
};

// The tables of a code page, built once per name; null for a code page whose
// characters take more than one byte (or one byte more than one character),
// which iconv then converts directly.
std::shared_ptr<const SingleByteTable> single_byte_table(const QString& name) {
    static QMutex mutex;
    static QHash<QString, std::shared_ptr<const SingleByteTable>> cache;
    QMutexLocker lock(&mutex);
    if (const auto it = cache.constFind(name); it != cache.constEnd())
        return *it;
    auto table = std::make_shared<SingleByteTable>();
    bool single = true;
    {
        Converter conv(QStringLiteral("UTF-8"), name);
        for (int b = 0; b < 256 && single; ++b) {
            QByteArray out;
            const int error = conv.convert_byte(char(b), out);
            const QString text = QString::fromUtf8(out);
            if (error == EILSEQ)
                continue; // undefined
            if (error != 0 || text.size() != 1) {
                single = false; // part of a longer sequence, or several characters
            } else {
                table->chars[b] = text[0].unicode();
                table->defined[b] = true;
            }
        }
    }
    if (single) {
        for (int b = 0; b < 256; ++b)
            if (table->defined[b])
                table->bytes.insert(table->chars[b], char(b));
        for (int b = 0; b < 256; ++b) {
            if (table->defined[b])
                continue;
            // U+FFFD when that character already belongs to another byte.
            const char16_t c = table->bytes.contains(char16_t(b)) ? u'\uFFFD' : char16_t(b);
            table->chars[b] = c;
            if (c != u'\uFFFD')
                table->bytes.insert(c, char(b));
        }
    }
    std::shared_ptr<const SingleByteTable> result = single ? std::move(table) : nullptr;
    cache.insert(name, result);
    return result;
}

} // namespace

QString ansi_code_page() {
    {
        QMutexLocker lock(&g_mutex);
        if (!g_override.isEmpty())
            return g_override;
    }
    const QString env = normalized_name(qEnvironmentVariable("QUB_ANSI_CODEPAGE"));
    return env.isEmpty() ? QStringLiteral("CP1251") : env;
}

void set_ansi_code_page(const QString& iconv_name) {
    QMutexLocker lock(&g_mutex);
    g_override = normalized_name(iconv_name);
}

QByteArray encode_code_page(const QString& text, const QString& iconv_name) {
    if (text.isEmpty())
        return {};
    const QString name = normalized_name(iconv_name);
    if (const auto table = single_byte_table(name)) {
        QByteArray out;
        out.reserve(text.size());
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text[i].unicode();
            // A character outside the basic plane is one '?', not two.
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate())
                ++i;
            out.append(table->bytes.value(c, '?'));
        }
        return out;
    }
    Converter conv(name, QStringLiteral("UTF-8"));
    return conv.run(text.toUtf8(), QByteArrayLiteral("?"), utf8_length);
}

QString decode_code_page(const QByteArray& bytes, const QString& iconv_name) {
    if (bytes.isEmpty())
        return {};
    const QString name = normalized_name(iconv_name);
    if (const auto table = single_byte_table(name)) {
        QString out(bytes.size(), Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            out[i] = QChar(table->chars[static_cast<unsigned char>(bytes[i])]);
        return out;
    }
    Converter conv(QStringLiteral("UTF-8"), name);
    // Single-byte code pages: one invalid byte at a time.
    const QByteArray utf8 =
        conv.run(bytes, QStringLiteral("\uFFFD").toUtf8(), [](const char*, size_t) -> size_t { return 1; });
    return QString::fromUtf8(utf8);
}

QByteArray to_ansi(const QString& text) {
    return encode_code_page(text, ansi_code_page());
}

QString from_ansi(const QByteArray& bytes) {
    return decode_code_page(bytes, ansi_code_page());
}

bool fits_ansi(const QString& text) {
    return from_ansi(to_ansi(text)) == text;
}

} // namespace qub
