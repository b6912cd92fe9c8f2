// Body compression: the framing, the size threshold, the trailing trim, and
// both directions checked against Python's gzip module.
#include "server/transport/http/CompressionUtils.h"

#include "RefServerProcess.h"

#include <QBuffer>
#include <gtest/gtest.h>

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
