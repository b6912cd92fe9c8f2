#include "platform/CodePage.h"

#include "common/Exceptions.h"

#include <QMutex>
#include <cerrno>
#include <iconv.h>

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
    Converter conv(normalized_name(iconv_name), QStringLiteral("UTF-8"));
    return conv.run(text.toUtf8(), QByteArrayLiteral("?"), utf8_length);
}

QString decode_code_page(const QByteArray& bytes, const QString& iconv_name) {
    if (bytes.isEmpty())
        return {};
    Converter conv(QStringLiteral("UTF-8"), normalized_name(iconv_name));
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
