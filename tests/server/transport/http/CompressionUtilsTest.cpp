// Body compression: the framing, the size threshold, the trailing trim, and
// both directions checked against Python's gzip module.
#include "server/transport/http/CompressionUtils.h"

#include "RefServerProcess.h"

#include <QBuffer>
#include <QFile>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace qub;

namespace {

QByteArray text_of_size(int n) {
    QByteArray out;
    while (out.size() < n)
        out += "<FILE NAME=\"abc.dll\" SIZE=\"123\"/>";
    out.truncate(n);
    return out;
}

QByteArray read_stream(const QByteArray& bytes) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    buffer.seek(bytes.size() / 2); // the position must not matter
    return ReadStreamBytes(buffer);
}

// A gzip member of `megabytes` MB of zeros, produced on demand: one
// compressed megabyte ending in a full flush (so that a copy of it needs
// nothing that came before) repeated, then the final block and the trailer.
class ZeroBomb : public QIODevice {
public:
    explicit ZeroBomb(qint64 megabytes) : copies_(megabytes) {
        const QByteArray zeros(1 << 20, '\0');
        z_stream zs{};
        deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
        chunk_ = deflate_all(zs, zeros, Z_FULL_FLUSH);
        tail_ = deflate_all(zs, QByteArray(), Z_FINISH);
        deflateEnd(&zs);
        const uLong one = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(zeros.constData()),
                                uInt(zeros.size()));
        uLong crc = crc32(0, nullptr, 0);
        for (qint64 i = 0; i < megabytes; ++i)
            crc = crc32_combine(crc, one, 1 << 20);
        head_ = QByteArray("gzipv2\x1f\x8b\x08\0\0\0\0\0\0\0", 16);
        for (quint32 v : {quint32(crc), quint32(megabytes << 20)})
            for (int i = 0; i < 4; ++i)
                trailer_ += char((v >> (8 * i)) & 0xFF);
        open(QIODevice::ReadOnly);
    }
    // The whole payload in memory (for the buffer functions).
    QByteArray bytes() {
        seek(0);
        return readAll();
    }
    qint64 size() const override { return head_.size() + copies_ * chunk_.size() + tail_.size() + 8; }
    bool isSequential() const override { return false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        qint64 done = 0;
        for (qint64 at = pos(); done < maxSize && at < size(); at = pos() + done) {
            const qint64 body = head_.size() + copies_ * chunk_.size();
            const QByteArray* part = &head_;
            qint64 offset = at;
            if (at >= body + tail_.size()) {
                part = &trailer_;
                offset = at - body - tail_.size();
            } else if (at >= body) {
                part = &tail_;
                offset = at - body;
            } else if (at >= head_.size()) {
                part = &chunk_;
                offset = (at - head_.size()) % chunk_.size();
            }
            const qint64 n = qMin(maxSize - done, part->size() - offset);
            memcpy(data + done, part->constData() + offset, size_t(n));
            done += n;
        }
        return done;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    static QByteArray deflate_all(z_stream& zs, const QByteArray& in, int flush) {
        QByteArray out(int(deflateBound(&zs, uLong(in.size()))) + 64, '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
        zs.avail_in = uInt(in.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = uInt(out.size());
        deflate(&zs, flush);
        out.truncate(out.size() - zs.avail_out);
        return out;
    }

    qint64 copies_;
    QByteArray head_, chunk_, tail_, trailer_;
};

// The peak resident memory of this process in bytes since the last reset.
qint64 peak_rss() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

// Starts a new peak measurement; false where the kernel does not allow it
// (the peak then counts from the start of the process, a looser bound).
bool reset_peak_rss() {
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace

TEST(CompressionUtils, ThresholdAndExactMemberLayout) {
    QByteArray plain = text_of_size(8192);
    CompressIfLarge(plain);
    EXPECT_EQ(plain, text_of_size(8192)) << "8192 bytes stay plain";

    const QByteArray original = text_of_size(8193);
    QByteArray packed = original;
    CompressIfLarge(packed);
    ASSERT_TRUE(IsCompressed(packed));
    EXPECT_EQ(packed.left(6), QByteArray("gzipv2"));
    // Header: 1F 8B 08, flags 0, mtime 0, xfl 0, os 0.
    EXPECT_EQ(packed.mid(6, 10), QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x00", 10));
    // Trailer: size modulo 2^32, little-endian, ends the payload.
    EXPECT_EQ(packed.right(4), QByteArray("\x01\x20\x00\x00", 4));

    QByteArray back = packed;
    DecompressIfMarked(back);
    EXPECT_EQ(back, original);
    EXPECT_EQ(read_stream(packed), original);
}

TEST(CompressionUtils, PlainPayloadsAndTrailingTrim) {
    EXPECT_EQ(read_stream("OK"), QByteArray("OK"));
    EXPECT_FALSE(IsCompressed("gzipv"));
    EXPECT_EQ(read_stream("gzipv"), QByteArray("gzipv"));
    EXPECT_EQ(read_stream("<a/>\r\n"), QByteArray("<a/>\r\n")) << "plain answers keep CR LF";

    QByteArray packed = QByteArray("<a/>\r\n\0\0", 8);
    CompressBytes(packed, "gzipv2");
    EXPECT_EQ(read_stream(packed), QByteArray("<a/>"));
    QByteArray copy = packed;
    DecompressIfMarked(copy);
    EXPECT_EQ(copy, QByteArray("<a/>"));

    QByteArray blanks(" \t\r\n", 4);
    CompressBytes(blanks, "gzipv2");
    DecompressIfMarked(blanks);
    EXPECT_TRUE(blanks.isEmpty());

    // Round trip of every byte value, ending in a byte of 33 or more.
    QByteArray all;
    for (int i = 0; i < 256 * 50; ++i)
        all += char(i % 256);
    all += '!';
    QByteArray p = all;
    CompressBytes(p, "gzipv2");
    DecompressIfMarked(p);
    EXPECT_EQ(p, all);
}

TEST(CompressionUtils, DamagedMembersRaiseTheDecompressionError) {
    QByteArray good = text_of_size(20000);
    CompressIfLarge(good);
    QByteArray badCrc = good;
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 0x55);
    QByteArray truncated = good.left(good.size() - 20);
    QByteArray badHeader = good;
    badHeader[7] = 0;
    QByteArray reserved = good;
    reserved[9] = char(0x20);
    for (const QByteArray& bad : {badCrc, truncated, badHeader, reserved}) {
        EXPECT_THROW(read_stream(bad), EZDecompressionError);
        QByteArray copy = bad;
        EXPECT_THROW(DecompressIfMarked(copy), EZDecompressionError);
    }
}

TEST(CompressionUtils, MembersOfOtherProducersAreRead) {
    // Python writes a file name, a time and the FNAME flag; all of it is skipped.
    bool ok = false;
    const QByteArray member = test::runPython("import gzip,io,sys\n"
                                              "b=io.BytesIO()\n"
                                              "with gzip.GzipFile(filename='task.xml', mode='wb', fileobj=b, "
                                              "mtime=1234567) as g: g.write(sys.stdin.buffer.read())\n"
                                              "sys.stdout.buffer.write(b.getvalue())\n",
                                              text_of_size(30000), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(read_stream("gzipv2" + member), text_of_size(30000));
}

TEST(CompressionUtils, OurMembersAreReadByPython) {
    QByteArray packed = text_of_size(50000) + "\xd0\x9f\xd1\x80\xd0\xb8";
    const QByteArray original = packed;
    CompressIfLarge(packed);
    bool ok = false;
    const QByteArray out = test::runPython("import gzip,sys\n"
                                           "d=sys.stdin.buffer.read()\n"
                                           "assert d[:6]==b'gzipv2'\n"
                                           "sys.stdout.buffer.write(gzip.decompress(d[6:]))\n",
                                           packed, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, original);
}

TEST(CompressionUtils, BombsStopAtTheLimitWithinBoundedMemory) {
    // An honest member decodes in full, also just below the limit.
    ZeroBomb small(3);
    EXPECT_EQ(read_stream(small.bytes()).size(), 0) << "zeros are trimmed like other trailing bytes";
    QBuffer exact;
    const QByteArray exactBytes = small.bytes();
    exact.setData(exactBytes);
    exact.open(QIODevice::ReadOnly);
    EXPECT_NO_THROW(ReadStreamBytes(exact, 3 << 20));
    exact.seek(0);
    EXPECT_THROW(ReadStreamBytes(exact, (3 << 20) - 1), EAnswerTooLarge);

    // A few MB of compressed zeros (4 GB decoded) in a buffer, and a far larger
    // one (1 TB decoded, 1 GB compressed) read as a stream: both stop at the
    // default limit, naming the key that changes it, and the process's memory
    // stays bounded.
    const bool fresh = reset_peak_rss();
    QByteArray bomb = ZeroBomb(4096).bytes();
    EXPECT_LT(bomb.size(), 8 << 20);
    try {
        DecompressIfMarked(bomb);
        ADD_FAILURE() << "the buffer bomb decoded";
    } catch (const EAnswerTooLarge& e) {
        EXPECT_EQ(e.Message(), "Ответ сервера больше допустимых 64 МБ. Предел задаёт параметр MaxAnswerMB "
                               "раздела [SERVER] файла Qub2Clnt.ini.");
    }
    ZeroBomb huge(1 << 20);
    EXPECT_GT(huge.size(), qint64(1) << 30);
    EXPECT_THROW(ReadStreamBytes(huge), EAnswerTooLarge);
    EXPECT_THROW(ReadStreamBytes(huge, 1 << 20), EAnswerTooLarge);
    const qint64 peak = peak_rss();
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, qint64(200) << 20) << (fresh ? "peak since the reset" : "peak of the whole process");
}
