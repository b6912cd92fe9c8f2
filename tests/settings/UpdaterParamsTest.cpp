/*
 * Tests the updater parameter set over a sandboxed registry. Init creates the global instance and
 * loads defaults or stored values, and setters write through at once. The file also covers the
 * derived update kind, the built-in resource description and its required names, and the
 * connection ini laid over the client ini. TearDown drops GlobalUpdaterParams before the base
 * fixture detaches the registry files, so no instance outlives its sandbox. Failures are compared
 * by the Message of the Exception that message() catches.
 */
#include "SettingsFixture.h"
#include "common/NXMLUtils.h"
#include "platform/IniFile.h"
#include "settings/Updater_Params.h"

using namespace qub;
using qub::test::SettingsFixture;

namespace {

class UpdaterParamsTest : public SettingsFixture {
protected:
    void TearDown() override {
        GlobalUpdaterParams.reset();
        SettingsFixture::TearDown();
    }
    // Answers the Message of an Exception thrown by call, or "<no error>" when it returns;
    // exceptions of other types still escape into the test.
    QString message(const std::function<void()>& call) {
        try {
            call();
        } catch (const Exception& e) {
            return e.Message();
        }
        return "<no error>";
    }
};

} // namespace

// On an empty registry Init installs GlobalUpdaterParams with every default and creates the
// Updater key under RegistryRoot().
TEST_F(UpdaterParamsTest, InitLoadsDefaultsFromAFreshRegistry) {
    TUpdaterParams::Init();
    ASSERT_TRUE(GlobalUpdaterParams);
    TUpdaterParams& p = *GlobalUpdaterParams;
    EXPECT_EQ(p.CurrentSection(), "Updater");
    EXPECT_EQ(p.Reg().RootSection(), RegistryRoot());
    EXPECT_EQ(p.Get_UpdateKind(), 3);
    EXPECT_EQ(p.GetServerUpdateKind(), 1);
    EXPECT_EQ(p.GetCheckUpdate(), 1);
    EXPECT_EQ(p.GetPath(), "");
    EXPECT_EQ(p.GetExPathes(), "");
    EXPECT_FALSE(p.isTakedServer());
    EXPECT_TRUE(registry_key_exists(RegHive::CurrentUser, RegistryRoot() + "Updater"));
}

// Values stored before Init are the ones loaded, and each setter writes to the registry at once:
// strings as RegType::String, numbers as DWORDs.
TEST_F(UpdaterParamsTest, StoredValuesAreReadAndChangesWrittenAtOnce) {
    auto k = RegistryKey::open(RegHive::CurrentUser, RegistryRoot() + "Updater", true);
    k->write_dword("UpdateKind", 4);
    k->write_string("ExPathes", "\\\\srv\\a;D:\\b");
    TUpdaterParams::Init();
    EXPECT_EQ(GlobalUpdaterParams->Get_UpdateKind(), 4);
    EXPECT_EQ(GlobalUpdaterParams->GetExPathes(), "\\\\srv\\a;D:\\b");
    GlobalUpdaterParams->SetPath("\\\\srv\\share");
    EXPECT_EQ(stored(RegistryRoot() + "Updater", "Path")->text, "\\\\srv\\share");
    EXPECT_EQ(stored(RegistryRoot() + "Updater", "Path")->type, RegType::String);
    GlobalUpdaterParams->SetServerUpdateKind(2);
    EXPECT_EQ(stored(RegistryRoot() + "Updater", "ServerUpdateKind")->dword, 2u);
}

// UpdateKind() gives the server kind only when the stored kind is 3 and the server is taken,
// otherwise the stored kind: {3, true, 2} gives 2, {3, false, 2} gives 3, {1, true, 2} gives 1.
TEST_F(UpdaterParamsTest, UpdateKindFollowsTheServerOnlyForKindThree) {
    struct Case {
        int userKind;
        bool taken;
        int serverKind;
        int expected;
    };
    const Case cases[] = {
        {3, false, 2, 3}, {3, true, 2, 2}, {3, true, 4, 4}, {1, true, 2, 1},
        {2, true, 1, 2},  {4, true, 2, 4}, {0, true, 2, 0},
    };
    TUpdaterParams p;
    p.Load();
    for (const Case& c : cases) {
        // All three inputs are set in every case, so nothing carries over from the one before.
        p.Set_UpdateKind(c.userKind);
        p.SetServerUpdateKind(c.serverKind);
        p.SetTakedServer(c.taken);
        EXPECT_EQ(p.UpdateKind(), c.expected) << c.userKind << " " << c.taken << " " << c.serverKind;
    }
}

// The built-in ResData is one line of XML rooted at RESOURCELIST; required=true names UPDATER and
// CLIENT, and required=false adds INI, in document order.
TEST_F(UpdaterParamsTest, BuiltInDescription) {
    TUpdaterParams p;
    EXPECT_FALSE(p.ResData().contains('\n'));
    const IXMLNode root = p.GetResData();
    EXPECT_EQ(root.nodeName(), "RESOURCELIST");
    EXPECT_EQ(XMLPr::GetAttr(root, "CAPTION").toString(), "Список ресурсов");
    EXPECT_EQ(TUpdaterParams::GetResNames(root, true), QStringList({"UPDATER", "CLIENT"}));
    EXPECT_EQ(TUpdaterParams::GetResNames(root, false), QStringList({"INI", "UPDATER", "CLIENT"}));

    // The CLIENT component lists the client program in upper case first.
    const IXMLNode container = XMLPr::GetChildNode(root, "RESOURCE");
    QStringList captions;
    QStringList clientMasks;
    // Non-element children are skipped, so captions holds just the three components in document
    // order.
    for (const XmlNode& component : container.childNodes()) {
        if (!component.isElement())
            continue;
        captions.append(XMLPr::GetAttr(component, "CAPTION").toString());
        if (XMLPr::GetAttr(component, "NAME").toString() == "CLIENT") {
            for (const XmlNode& item : XMLPr::GetChildNode(component, "ITEM").childNodes())
                if (item.isElement())
                    clientMasks.append(XMLPr::GetAttr(item, "PATH").toString());
        }
    }
    EXPECT_EQ(captions, QStringList({"Конфигурация подключения", "Обновление клиентской части",
                                     "Клиентское приложение"}));
    EXPECT_EQ(clientMasks, QStringList({"DRAVIK.EXE", "*.OCX", "BRISMET.BAT", "*.BPL"}));
}

// The container is found whatever its case, and any element child counts whatever its tag, but
// only a REQUIRED of exactly "1" makes it required. So A and B are named, while C ("01") and D
// (none) are not.
TEST_F(UpdaterParamsTest, ResNamesOfOtherDescriptions) {
    // A container written in lower case is still found here.
    const IXMLNode lower = XMLPr::LoadRootNode(
        "<RESOURCELIST><resource><RESOURCE NAME=\"A\" REQUIRED=\"1\"/><X NAME=\"B\" REQUIRED=\"1\"/>"
        "<RESOURCE NAME=\"C\" REQUIRED=\"01\"/><RESOURCE NAME=\"D\"/></resource></RESOURCELIST>");
    EXPECT_EQ(TUpdaterParams::GetResNames(lower, true), QStringList({"A", "B"}));
    // No container: no names.
    EXPECT_TRUE(TUpdaterParams::GetResNames(XMLPr::LoadRootNode("<RESOURCELIST/>"), true).isEmpty());
    // A required component without NAME fails.
    const IXMLNode nameless = XMLPr::LoadRootNode("<L><RESOURCE><RESOURCE REQUIRED=\"1\"/></RESOURCE></L>");
    EXPECT_EQ(message([&] { TUpdaterParams::GetResNames(nameless, true); }),
              "XMLPr: XML node \"RESOURCE\" has no attribute \"NAME\"");
}

// ResData is parsed on each GetResData call; the error message ends with the text that failed to
// parse.
TEST_F(UpdaterParamsTest, ResDataThatIsNoXmlFails) {
    TUpdaterParams p;
    p.SetResData("plain text, no markup");
    EXPECT_EQ(message([&] { p.GetResData(); }), "XML format error: root not found!\r\rplain text, no markup");
}

// CreateConnectionIniFile starts from the client ini. Without ConnectionIni that ini comes back
// unchanged. With one, its sections merge in by name regardless of case: its keys replace (Host)
// or add (Port, HTTP), and untouched keys (ServerMode, COMMON) stay.
TEST_F(UpdaterParamsTest, ConnectionIniIsLaidOverTheClientIni) {
    const QByteArray client = "[COMMON]\r\nLibPath=x\r\n[SERVER]\r\nServerMode=HTTP\r\nHost=main\r\n";
    SetClientIniFileName(sandbox_->writeFile("client/Qub2Clnt.ini", client));
    TUpdaterParams p;

    auto same = p.CreateConnectionIniFile();
    EXPECT_EQ(same->sections(), QStringList({"COMMON", "SERVER"}));
    EXPECT_EQ(same->read_string("SERVER", "Host"), "main");

    p.SetConnectionIni("[server]\r\nHost=update\r\nPort=8080\r\n[HTTP]\r\nURL=http://u/\r\n");
    auto merged = p.CreateConnectionIniFile();
    EXPECT_EQ(merged->read_string("SERVER", "Host"), "update");
    EXPECT_EQ(merged->read_string("SERVER", "Port"), "8080");
    EXPECT_EQ(merged->read_string("SERVER", "ServerMode"), "HTTP");
    EXPECT_EQ(merged->read_string("HTTP", "URL"), "http://u/");
    EXPECT_EQ(merged->read_string("COMMON", "LibPath"), "x");
    // Nothing reaches the disk.
    EXPECT_EQ(qub::test::readFile(ClientIniFileName()), client);
}

// Load throws on a value of the wrong registry type, but Init has already installed
// GlobalUpdaterParams, so the partly loaded set remains.
TEST_F(UpdaterParamsTest, AFailingLoadLeavesTheSetInPlace) {
    auto k = RegistryKey::open(RegHive::CurrentUser, RegistryRoot() + "Updater", true);
    k->write_string("CheckUpdate", "1"); // a text where a number belongs
    k->write_dword("ServerUpdateKind", 2);
    EXPECT_EQ(message([] { TUpdaterParams::Init(); }), "Invalid data type for 'CheckUpdate'");
    ASSERT_TRUE(GlobalUpdaterParams);
    // Names load in sorted order: CheckUpdate fails first, so nothing after it was read.
    EXPECT_EQ(GlobalUpdaterParams->GetServerUpdateKind(), 1);
}
