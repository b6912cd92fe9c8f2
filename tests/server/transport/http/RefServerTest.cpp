// The reference server's side of the protocol, as the update engine and the
// session rely on it: client update comparison and pieces, batches, fetch
// packets, and the fault switches. Requests go through the HTTP connection.
#include "RefServerProcess.h"
#include "platform/IniFile.h"
#include "server/errors/NError.h"
#include "server/transport/http/HTTPIntf.h"
#include "support/TestSandbox.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <zlib.h>

using namespace qub;

namespace {

// Fills n bytes with (i * 31 + seed) mod 256, so each seed gives its own fixed content (seed 1
// starts 1, 32, 63, ...). With n = 0 the result is empty, which is how a.bpl becomes an empty
// file.
QByteArray pattern_bytes(int n, int seed) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}

// zlib CRC-32 of the whole array, starting from 0. Tests put this value into the client's CRC
// attributes and expect it back in copy actions. An empty array gives 0, hence "copy a.bpl 0".
quint32 crc_of(const QByteArray& b) {
    return static_cast<quint32>(
        crc32(0, reinterpret_cast<const Bytef*>(b.constData()), static_cast<uInt>(b.size())));
}

// Each test lays out a reference tree in its sandbox, launches refserver on it, and speaks to it
// only through a TfxHTTPConnection aimed at the server's root URL. answer_ keeps the last raw
// answer so failures can print it.
class RefServer : public ::testing::Test {
protected:
    // Builds a reference of a 250000-byte client, a 1000-byte updater, an empty .bpl, reports at
    // two folder levels and an ini. Starts the server on it with the fixed arguments followed by
    // `extra`. It must run before ask(), which needs conn_.
    void start(const QStringList& extra = {}) {
        QDir().mkpath(sandbox_.path("ref/Reports/Old"));
        sandbox_.writeFile("ref/DRAVIK.EXE", pattern_bytes(250000, 1));
        sandbox_.writeFile("ref/updater.exe", pattern_bytes(1000, 2));
        sandbox_.writeFile("ref/a.bpl", pattern_bytes(0, 3));
        sandbox_.writeFile("ref/Reports/r1.rpt", pattern_bytes(10, 4));
        sandbox_.writeFile("ref/Reports/Old/r0.rpt", pattern_bytes(10, 5));
        sandbox_.writeFile("ref/config.ini", "[x]");
        // Three resources: UPDATER and CLIENT are required, INI is not. Item masks use backslash
        // folders ("Reports\*.*"). The CR LF after the opening tag is what
        // ResourceDescriptionAndSettings expects back escaped as character references.
        sandbox_.writeFile(
            "desc.xml",
            "<RESOURCELIST CAPTION=\"c\">\r\n<RESOURCE>"
            "<RESOURCE NAME=\"UPDATER\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"UPDATER.EXE\"/></ITEM></RESOURCE>"
            "<RESOURCE NAME=\"CLIENT\" REQUIRED=\"1\"><ITEM><ITEM PATH=\"DRAVIK.EXE\"/><ITEM PATH=\"*.BPL\"/>"
            "<ITEM PATH=\"Reports\\*.*\"/></ITEM></RESOURCE>"
            "<RESOURCE NAME=\"INI\" REQUIRED=\"0\"><ITEM><ITEM PATH=\"*.INI\"/></ITEM></RESOURCE>"
            "</RESOURCE></RESOURCELIST>");
        // The --attr value and the --updater-params text are read back unchanged by
        // ResourceDescriptionAndSettings.
        QStringList args{"--reference",      sandbox_.path("ref"),
                         "--description",    sandbox_.path("desc.xml"),
                         "--attr",           "client_update_type_default=2",
                         "--updater-params", "<params><ini>[SERVER]\nServerMode=HTTP</ini></params>"};
        server_ = std::make_unique<test::RefServerProcess>(sandbox_.path("srv"), args + extra);
        // Ends start() when the server did not come up, so no connection is built on port -1.
        ASSERT_TRUE(server_->running());
        // The connection takes its server address from the URL key of the HTTP section.
        IniFile ini;
        ini.write_string("HTTP", "URL", server_->url("/"));
        conn_ = std::make_unique<TfxHTTPConnection>(&ini);
    }
    // Sends the task with ProcessJob's second argument true and keeps the raw text in answer_. It
    // then parses the text. When the answer is not XML, load_string fails and the returned
    // document has no element, so every attribute read from it is an empty string.
    pugi::xml_document ask(const QString& task) {
        pugi::xml_document doc;
        answer_ = conn_->ProcessJob(task, true);
        doc.load_string(answer_.toUtf8().constData());
        return doc;
    }

    test::TestSandbox sandbox_;
    std::unique_ptr<test::RefServerProcess> server_;
    std::unique_ptr<TfxHTTPConnection> conn_;
    QString answer_;
};

// The description travels as an XML attribute, so its CR LF arrive as &#13;&#10;. The default
// update type and the updater params come straight from the command line.
TEST_F(RefServer, ResourceDescriptionAndSettings) {
    start();
    auto doc = ask("<CLIENTUPDATE action=\"get_resource_description\"/>");
    const pugi::xml_node root = doc.document_element();
    const QString desc = QString::fromUtf8(root.attribute("client_resource_description").value());
    EXPECT_TRUE(desc.startsWith("<RESOURCELIST CAPTION=\"c\">&#13;&#10;<RESOURCE>")) << desc.toStdString();
    EXPECT_STREQ(root.attribute("client_update_type_default").value(), "2");
    EXPECT_STREQ(root.child("client_updater_params").text().get(),
                 "<params><ini>[SERVER]\nServerMode=HTTP</ini></params>");
}

TEST_F(RefServer, CompareFilesByComponentMasksAndCrc) {
    // With --delete-extra, client files that match no reference file come back as deletes. Here
    // those are gone.bpl and Another.bpl, both matched by the *.BPL mask but absent from the
    // reference.
    start({"--delete-extra"});
    // A name beyond ASCII matches whatever the letter case of either side.
    sandbox_.writeFile("ref/Reports/Отчёт.rpt", pattern_bytes(20, 6));
    // Only UPDATER and CLIENT are asked for, so config.ini never appears. dravik.exe matches
    // DRAVIK.EXE by name without regard to case and by CRC, so it is left out. UPDATER.EXE carries
    // CRC 1, which differs from its content, so it is copied. Both reports match. a.bpl is missing
    // on the client, so it is copied with CRC 0.
    const QString task =
        QString("<CLIENTUPDATE action=\"compare_files\"><FILE>"
                "<FILE NAME=\"dravik.exe\" SIZE=\"250000\" TIME=\"2020-01-01T00:00:00.000\" CRC=\"%1\"/>"
                "<FILE NAME=\"UPDATER.EXE\" SIZE=\"1000\" TIME=\"2020-01-01\" CRC=\"1\"/>"
                "<FILE NAME=\"Reports\\r1.rpt\" SIZE=\"10\" TIME=\"\" CRC=\"%2\"/>"
                "<FILE NAME=\"gone.bpl\" SIZE=\"5\" TIME=\"\" CRC=\"7\"/>"
                "<FILE NAME=\"REPORTS\\ОТЧЁТ.RPT\" SIZE=\"20\" TIME=\"\" CRC=\"%3\"/>"
                "<FILE NAME=\"Another.bpl\" SIZE=\"5\" TIME=\"\" CRC=\"7\"/>"
                "</FILE><RESOURCE><RESOURCE NAME=\"UPDATER\"/><RESOURCE "
                "NAME=\"client\"/></RESOURCE></CLIENTUPDATE>")
            .arg(crc_of(pattern_bytes(250000, 1)))
            .arg(crc_of(pattern_bytes(10, 4)))
            .arg(crc_of(pattern_bytes(20, 6)));
    auto doc = ask(task);
    QStringList actions;
    for (pugi::xpath_node n : doc.select_nodes("//FILE"))
        actions << QString("%1 %2 %3")
                       .arg(n.node().attribute("action").value(), n.node().attribute("NAME").value(),
                            n.node().attribute("CRC").value());
    // The list is compared in order, so the answer's order (copies first, then deletes) is checked
    // too. A delete carries no CRC, which leaves a trailing space.
    EXPECT_EQ(actions, QStringList({QString("copy a.bpl 0"),
                                    QString("copy updater.exe %1").arg(crc_of(pattern_bytes(1000, 2))),
                                    "delete Another.bpl ", "delete gone.bpl "}))
        << answer_.toStdString();
}

// Masks match names as the shell's patterns without regard to case ("*"
// also before a leading dot, "?" one character, classes in brackets), for
// plain ASCII names as for others.
TEST_F(RefServer, MasksMatchWithoutRegardToCase) {
    // Files picked to fall on both sides of each mask below: x.dat.bak, R22.txt, ab.x and zeta.cfg
    // must not match, while their neighbours must.
    for (const char* name :
         {"one.dat", "TWO.Dat", "x.dat.bak", ".hidden.dat", "r1.txt", "R22.txt", "aXbYc.x", "abc.x", "ab.x",
          "xray.CFG", "zeta.cfg", "Счёт.dat", "Счёт.txt", "Sub/q", "Sub/Внутри.bin"})
        sandbox_.writeFile(QString("masks/") + QString::fromUtf8(name), "x");
    // Traced: *.DAT takes one.dat, TWO.Dat, .hidden.dat and the Cyrillic .dat. R?.TXT takes r1.txt
    // but not R22.txt. A*B*C.X takes abc.x and aXbYc.x but not ab.x. [xy]*.cfg takes xray.CFG
    // only. S?B\* takes both files under Sub.
    sandbox_.writeFile("masks-desc.xml",
                       "<RESOURCELIST><RESOURCE><RESOURCE NAME=\"ALL\" REQUIRED=\"1\"><ITEM>"
                       "<ITEM PATH=\"*.DAT\"/><ITEM PATH=\"R?.TXT\"/><ITEM PATH=\"A*B*C.X\"/>"
                       "<ITEM PATH=\"[xy]*.cfg\"/><ITEM PATH=\"S?B\\*\"/>"
                       "</ITEM></RESOURCE></RESOURCE></RESOURCELIST>");
    // This test builds its own reference and description instead of calling start(), so the server
    // and connection setup is repeated here.
    server_ = std::make_unique<test::RefServerProcess>(
        sandbox_.path("srv"),
        QStringList{"--reference", sandbox_.path("masks"), "--description", sandbox_.path("masks-desc.xml")});
    ASSERT_TRUE(server_->running());
    IniFile ini;
    ini.write_string("HTTP", "URL", server_->url("/"));
    conn_ = std::make_unique<TfxHTTPConnection>(&ini);
    // An empty client FILE list means every reference file matched by ALL comes back as a copy.
    auto doc =
        ask("<CLIENTUPDATE action=\"compare_files\"><FILE/><RESOURCE><RESOURCE NAME=\"ALL\"/></RESOURCE>"
            "</CLIENTUPDATE>");
    QStringList copied;
    // Only copy actions are gathered, and both lists are sorted, so answer order does not matter
    // here. Names come back with backslash folder separators (Sub\q).
    for (pugi::xpath_node n : doc.select_nodes("//FILE[@action='copy']"))
        copied << QString::fromUtf8(n.node().attribute("NAME").value());
    copied.sort();
    QStringList expected{
        ".hidden.dat", "one.dat",  "TWO.Dat", QString::fromUtf8("Счёт.dat"),       "r1.txt", "abc.x",
        "aXbYc.x",     "xray.CFG", "Sub\\q",  QString::fromUtf8("Sub\\Внутри.bin")};
    expected.sort();
    EXPECT_EQ(copied, expected) << answer_.toStdString();
}

// Offsets follow the bytes received so far. For the 250000-byte file with max_size 100000 that
// gives offsets 0, 100000 and 200000, with a last piece of 50000 bytes marked finished="1". The
// cap of 10 requests keeps a server that never finishes from hanging the test. The leading
// backslash and the changed case of the name are accepted.
TEST_F(RefServer, FilesInPiecesHonouringOffsetAndSize) {
    start();
    QByteArray got;
    QList<int> offsets;
    bool finished = false;
    while (!finished && offsets.size() < 10) {
        offsets << got.size();
        auto doc = ask(QString("<CLIENTUPDATE action=\"get_file\" file_name=\"\\Dravik.exe\" "
                               "max_size=\"100000\" offset=\"%1\"/>")
                           .arg(got.size()));
        const pugi::xml_node root = doc.document_element();
        const QByteArray piece = QByteArray::fromBase64(root.child("FILE").text().get());
        EXPECT_EQ(root.attribute("part_size").as_int(), piece.size());
        // 23 characters, the length of the yyyy-MM-ddThh:mm:ss.zzz form used for TIME in
        // compare_files.
        EXPECT_EQ(QString(root.attribute("time").value()).size(), 23);
        got += piece;
        finished = std::string(root.attribute("finished").value()) == "1";
    }
    EXPECT_EQ(offsets, QList<int>({0, 100000, 200000}));
    EXPECT_EQ(got, pattern_bytes(250000, 1));
    // Pieces of every length modulo 3 are in the standard base64 form, padding included.
    for (int size = 1; size <= 6; ++size) {
        auto piece = ask(QString("<CLIENTUPDATE action=\"get_file\" file_name=\"Reports\\r1.rpt\" "
                                 "max_size=\"%1\" offset=\"3\"/>")
                             .arg(size));
        EXPECT_EQ(QByteArray(piece.document_element().child("FILE").text().get()),
                  pattern_bytes(10, 4).mid(3, size).toBase64())
            << size;
    }

    // The empty file answers in one piece: size 0 and finished at once.
    auto empty =
        ask("<CLIENTUPDATE action=\"get_file\" file_name=\"a.bpl\" max_size=\"100000\" offset=\"0\"/>");
    EXPECT_STREQ(empty.document_element().attribute("finished").value(), "1");
    EXPECT_STREQ(empty.document_element().attribute("part_size").value(), "0");

    // A parent step, a drive path and a walk up out of a folder are all refused. The answer is an
    // "error:" text rather than XML, so ProcessJob is called directly instead of ask().
    for (const char* bad : {"..\\outside.txt", "C:\\x", "Reports\\..\\..\\desc.xml"}) {
        const QString a = conn_->ProcessJob(
            QString("<CLIENTUPDATE action=\"get_file\" file_name=\"%1\" max_size=\"10\" offset=\"0\"/>")
                .arg(bad),
            true);
        EXPECT_TRUE(a.startsWith("error:<ERROR code=\"12\">")) << bad << ": " << a.toStdString();
    }
}

// A name is served only while everything it goes through stays inside the
// reference: links inside are followed, links leading out (or to nothing) and
// folders are refused, and letter case is matched at every level.
TEST_F(RefServer, FileNamesResolveOnlyInsideTheReference) {
    // Lies in the sandbox, beside the reference but outside it. Links that lead out point here.
    sandbox_.writeFile("outside.txt", "secret");
    start();
    const QString ref = sandbox_.path("ref");
    // Links are made after start(), so the server meets them only when resolving a request. They
    // cover absolute and relative links to a file inside, a link to a folder inside, absolute and
    // relative links out, a link to the sandbox root, and a link to a missing file.
    ASSERT_TRUE(QFile::link(ref + "/Reports/r1.rpt", ref + "/abs-inside.rpt"));
    ASSERT_TRUE(QFile::link("Reports/r1.rpt", ref + "/rel-inside.rpt"));
    ASSERT_TRUE(QFile::link(ref + "/Reports", ref + "/Linked"));
    ASSERT_TRUE(QFile::link(sandbox_.path("outside.txt"), ref + "/out.txt"));
    ASSERT_TRUE(QFile::link("../outside.txt", ref + "/Reports/up.txt"));
    ASSERT_TRUE(QFile::link(sandbox_.root(), ref + "/Up"));
    ASSERT_TRUE(QFile::link(ref + "/missing.txt", ref + "/dangling.txt"));
    // Code 12 is expected for names that leave the reference, dangle or name a folder. Code 13 is
    // expected for names that resolve inside but to nothing, including a path going through a file
    // (a.bpl\x).
    const struct {
        const char* name;
        QByteArray content; // empty: refused with the code below
        const char* code;
    } cases[] = {
        {"Reports\\r1.rpt", pattern_bytes(10, 4), ""},
        {"REPORTS\\R1.RPT", pattern_bytes(10, 4), ""},
        {"abs-inside.rpt", pattern_bytes(10, 4), ""},
        {"Rel-Inside.rpt", pattern_bytes(10, 4), ""},
        {"Linked\\r1.rpt", pattern_bytes(10, 4), ""},
        {"linked\\Old\\r0.rpt", pattern_bytes(10, 5), ""},
        {"out.txt", {}, "12"},
        {"Reports\\up.txt", {}, "12"},
        {"Up\\outside.txt", {}, "12"},
        {"dangling.txt", {}, "12"},
        {"Reports", {}, "12"},
        {"Linked", {}, "12"},
        {"Reports\\none.rpt", {}, "13"},
        {"a.bpl\\x", {}, "13"},
    };
    for (const auto& c : cases) {
        const QString a = conn_->ProcessJob(
            QString("<CLIENTUPDATE action=\"get_file\" file_name=\"%1\" max_size=\"100\" offset=\"0\"/>")
                .arg(c.name),
            true);
        if (c.content.isEmpty()) {
            EXPECT_TRUE(a.startsWith(QString("error:<ERROR code=\"%1\">").arg(c.code)))
                << c.name << ": " << a.toStdString();
            continue;
        }
        pugi::xml_document doc;
        // ASSERT stops the whole test at the first answer that will not parse, after naming the
        // file.
        ASSERT_TRUE(doc.load_string(a.toUtf8().constData())) << c.name << ": " << a.toStdString();
        EXPECT_EQ(QByteArray::fromBase64(doc.document_element().child("FILE").text().get()), c.content)
            << c.name;
    }
}

// The fault fails every DATASETFETCH with code 44. The batch holds two PUBLIC tasks before it and
// one after. Three children come back (true, true, false), so the fourth sub-task is never run,
// and the error text sits in errStr of the last child.
TEST_F(RefServer, BatchesStopAtTheFirstFailedSubTask) {
    start();
    ASSERT_TRUE(
        server_->setFaults(R"([{"when":{"root":"DATASETFETCH"},"kind":"error","code":44,"message":"нет"}])"));
    const QString answer = conn_->ProcessJob(
        "<TASK><PUBLIC action=\"verify_cert\" cert=\"x\"/><PUBLIC action=\"verify_cert\" cert=\"y\"/>"
        "<DATASETFETCH action=\"fetch\" providerName=\"TEST_PROVIDER\"/><PUBLIC action=\"verify_cert\" "
        "cert=\"z\"/></TASK>",
        false);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(answer.toUtf8().constData()));
    QStringList completed;
    for (pugi::xml_node n : doc.document_element().children())
        completed << n.attribute("completed").value();
    EXPECT_EQ(completed, QStringList({"true", "true", "false"}));
    const QString err = QString::fromUtf8(doc.document_element().last_child().child("errStr").text().get());
    EXPECT_TRUE(err.startsWith("<ERROR code=\"44\">")) << err.toStdString();
}

// maxRows 2 of the provider's 3 records gives rowCount 2 and finished="0". Fields end with ';',
// and a ';' or line break inside a value is escaped with a backslash. Header values and deleted
// keys come in their own CDATA blocks.
TEST_F(RefServer, FetchPacketsAndMetadata) {
    start();
    const QString answer = conn_->ProcessJob(
        "<DATASETFETCH action=\"fetch\" providerName=\"TEST_PROVIDER\" maxRows=\"2\" zip_result=\"1\"/>",
        false);
    EXPECT_TRUE(answer.contains(
        "recordCount=\"3\" fieldCount=\"3\" rowCount=\"2\" headerCount=\"1\" deletedCount=\"2\""));
    EXPECT_TRUE(answer.contains("finished=\"0\""));
    EXPECT_TRUE(answer.contains("<HEADER><![CDATA[7.25;]]></HEADER>"));
    EXPECT_TRUE(answer.contains("<DELETED><![CDATA[17;18;]]></DELETED>"));
    EXPECT_TRUE(answer.contains(
        QString::fromUtf8("<RESULT><![CDATA[1;Счёт\\; первый;10.50\n2;line\\\nbreak;0\n]]></RESULT>")))
        << answer.toStdString();
    EXPECT_TRUE(conn_->ProcessJob("<DATASETFETCH action=\"fetch\" providerName=\"NOPE\"/>", false)
                    .startsWith("error:"));
}

TEST_F(RefServer, ErrorTextsAndTransportFaults) {
    start();
    // Every rule matches PUBLIC; skip and times spread them over successive requests. Request 1
    // gets the qub error, 2 the exception, 3 and 4 a reset, 5 status 503, and 6 a normal answer.
    // The third call below uses both requests 3 and 4, because libcurl repeats it once.
    ASSERT_TRUE(server_->setFaults(R"([
        {"when":{"root":"PUBLIC"},"kind":"qub","code":1234,"message":"сбой","times":1},
        {"when":{"root":"PUBLIC"},"kind":"exception","code":3,"message":"m","details":"d","skip":1,"times":1},
        {"when":{"root":"PUBLIC"},"kind":"drop_reset","skip":2,"times":2},
        {"when":{"root":"PUBLIC"},"kind":"http_status","status":503,"skip":4,"times":1}])"));
    const QString task = "<PUBLIC action=\"verify_cert\" cert=\"x\"/>";
    // A qub fault comes back as plain text "QUB-<code>: <message>", not as XML.
    EXPECT_EQ(conn_->ProcessJob(task, false), QString::fromUtf8("QUB-1234: сбой"));
    EXPECT_EQ(conn_->ProcessJob(task, false),
              "exception:<ERROR code=\"3\"><MESSAGE><![CDATA[m]]></MESSAGE><ALTERMSG><![CDATA[d]]></ALTERMSG>"
              "<ALTERMSGE><![CDATA[d]]></ALTERMSGE></ERROR>");
    // libcurl sends a request again once when a kept-alive connection was
    // reset before any answer, so the reset is repeated for the fresh one.
    try {
        conn_->ProcessJob(task, false);
        FAIL() << "no exception";
    } catch (const ENError& e) {
        EXPECT_EQ(e.Code(), E_ABORT) << "a reset connection is the no-connection error of the first back-end";
    }
    // The fifth request's 503 status surfaces as a thrown Exception rather than as an answer text.
    EXPECT_THROW(conn_->ProcessJob(task, false), Exception);
    EXPECT_EQ(conn_->ProcessJob(task, false), "<PUBLIC verified=\"1\"/>");
    // Counted from the end: the last record is the sixth, successful request, so the 503 is just
    // before it and the two resets before that.
    const auto recs = server_->records();
    EXPECT_EQ(recs[recs.size() - 3]["answer_dropped"].toString(), "reset");
    EXPECT_EQ(recs[recs.size() - 4]["answer_dropped"].toString(), "reset");
    EXPECT_EQ(recs[recs.size() - 2]["answer_status"].toInt(), 503);
}

} // namespace

// The tests' stand-in for a server out of reach: nothing can listen on the
// port while the test program runs, whoever binds it and however.
TEST(ClosedPort, RefusesConnectionsAndCannotBeTaken) {
    // Each call hands out another port, as the EXPECT_NE checks. Binding fails both on localhost
    // and on every address. A connect is refused outright rather than left waiting, which is
    // checked within 10 seconds.
    const int port = test::closedPort();
    ASSERT_GT(port, 0);
    EXPECT_NE(test::closedPort(), port);
    QTcpServer taker; // Qt binds with SO_REUSEADDR, as the reference server does
    EXPECT_FALSE(taker.listen(QHostAddress::LocalHost, quint16(port)));
    EXPECT_FALSE(QTcpServer().listen(QHostAddress::Any, quint16(port)));
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    EXPECT_FALSE(socket.waitForConnected(10000));
    EXPECT_EQ(socket.error(), QAbstractSocket::ConnectionRefusedError);
}
