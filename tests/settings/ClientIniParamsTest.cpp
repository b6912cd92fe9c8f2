/*
 * Checks the client ini view. After SetClientIniFileName and ResetClientIniView, GetClientIniValue
 * looks up keys without regard to case in COMMON, SERVER, the mode's own section and lines outside
 * any section. A CORBA section without ServerMode sets the mode to CORBA. The view is built at the
 * first read and kept until reset; a missing file throws EFOpenError.
 */
#include "settings/ClientIniParams.h"

#include "SettingsFixture.h"
#include "common/Exceptions.h"

using namespace qub;
using qub::test::SettingsFixture;

namespace {

class ClientIniTest : public SettingsFixture {
protected:
    // The reset is needed because a view, once built, keeps its old content.
    void useIni(const QByteArray& content) {
        SetClientIniFileName(sandbox_->writeFile("Qub2Clnt.ini", content));
        ResetClientIniView();
    }
};

} // namespace

// Mode http makes HTTP visible, so CORBA's ORB and the unrelated OTHER section stay hidden.
TEST_F(ClientIniTest, CommonServerAndTheModesSection) {
    useIni("[COMMON]\r\nLibPath=a.ocx\r\n[SERVER]\r\nServerMode=http\r\nHost=h1\r\n"
           "[HTTP]\r\nURL=http://x/\r\n[CORBA]\r\nORB=nope\r\n[OTHER]\r\nZ=1\r\n");
    EXPECT_EQ(GetClientIniValue("libpath"), "a.ocx");
    EXPECT_EQ(GetClientIniValue("ServerMode"), "http");
    EXPECT_EQ(GetClientIniValue("URL"), "http://x/");
    EXPECT_EQ(GetClientIniValue("ORB"), "");
    EXPECT_EQ(GetClientIniValue("Z"), "");
    EXPECT_EQ(GetClientIniValue("Missing"), "");
}

TEST_F(ClientIniTest, CorbaSectionWithoutServerModeMakesTheModeCorba) {
    useIni("[COMMON]\r\nA=1\r\n[CORBA]\r\nNameService=corbaloc:iiop:1.2@h:1/N\r\n");
    EXPECT_EQ(GetClientIniValue("ServerMode"), "CORBA");
    EXPECT_EQ(GetClientIniValue("NameService"), "corbaloc:iiop:1.2@h:1/N");
}

TEST_F(ClientIniTest, PlainLinesWithoutSectionsAreAllVisible) {
    useIni("ServerMode=HTTP\r\nURL=http://y/\r\nExtra = spaced\r\n");
    EXPECT_EQ(GetClientIniValue("ServerMode"), "HTTP");
    EXPECT_EQ(GetClientIniValue("URL"), "http://y/");
    EXPECT_EQ(GetClientIniValue("extra"), "spaced");
}

// "Key=a" sorts before "Key=b", so it wins though it comes later in the file. The two identical
// "Same=1" lines become one.
TEST_F(ClientIniTest, TheLineThatSortsFirstWinsAndDuplicatesAreDropped) {
    useIni("[COMMON]\r\nKey=b\r\nSame=1\r\n[SERVER]\r\nKey=a\r\nSame=1\r\n");
    EXPECT_EQ(GetClientIniValue("KEY"), "a");
    EXPECT_EQ(ClientIniViewLines(), QStringList({"Key=a", "Key=b", "Same=1"}));
}

TEST_F(ClientIniTest, TheViewIsBuiltOnceAndAMissingFileFails) {
    useIni("[COMMON]\r\nA=1\r\n");
    EXPECT_EQ(GetClientIniValue("A"), "1");
    sandbox_->writeFile("Qub2Clnt.ini", "[COMMON]\r\nA=2\r\n");
    EXPECT_EQ(GetClientIniValue("A"), "1");

    SetClientIniFileName(sandbox_->path("nowhere/Qub2Clnt.ini"));
    ResetClientIniView();
    EXPECT_THROW(GetClientIniValue("A"), EFOpenError);
}
