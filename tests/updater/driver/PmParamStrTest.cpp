#include "updater/driver/PmParamStr.h"

#include <gtest/gtest.h>

using namespace qub;

namespace {

// Keeps the process-wide switch list of one test apart from the others.
class SwitchList : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CommandLineParams(); }
    void TearDown() override { SetCommandLineParams(saved_); }
    QStringList saved_;
};

} // namespace

TEST_F(SwitchList, NamesCompareWithoutCaseAndValuesFollowTheFirstColon) {
    SetCommandLineParams({"/rootprocess:1234", "/PREFIX", "/INI:C:\\My Files\\a.ini", "/UpdateMode"});
    EXPECT_TRUE(ParamExists("/ROOTPROCESS"));
    EXPECT_EQ(ParamValue("/ROOTPROCESS", "0"), "1234");
    // A bare switch exists but has no value; an absent one gives the default.
    EXPECT_TRUE(ParamExists("/prefix"));
    EXPECT_EQ(ParamValue("/PREFIX", "dflt"), "");
    EXPECT_FALSE(ParamExists("/REGNAME"));
    EXPECT_EQ(ParamValue("/REGNAME", "dflt"), "dflt");
    // Only the first colon separates: the drive colon stays in the value.
    EXPECT_EQ(ParamValue("/ini"), "C:\\My Files\\a.ini");
    EXPECT_TRUE(ParamExists("/UPDATEMODE"));
    // A switch name is a whole name, not a prefix.
    EXPECT_FALSE(ParamExists("/UPDATE"));
}

TEST_F(SwitchList, BareSwitchBeforeValuedOneGivesTheValue) {
    SetCommandLineParams({"/PREFIX", "/PREFIX:x"});
    EXPECT_EQ(ParamValue("/PREFIX", "d"), "x");
}

TEST_F(SwitchList, ParamsTextQuotesWhatNeedsIt) {
    struct Case {
        QStringList args;
        QString text;
    };
    const Case cases[] = {
        {{"/INI:C:\\My Files\\a.ini", "/PREFIX:x"}, "\"/INI:C:\\My Files\\a.ini\" /PREFIX:x"},
        {{""}, "\"\""},
        {{}, ""},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"a\tb", "plain"}, "\"a\tb\" plain"},
        {{"/A", "", "/B"}, "/A \"\" /B"},
        {{"/ИМЯ:Значение"}, "/ИМЯ:Значение"},
    };
    for (const Case& c : cases) {
        SetCommandLineParams(c.args);
        EXPECT_EQ(ParamsText(), c.text) << c.args.join('|').toStdString();
        // What ParamsText writes reads back as the same arguments.
        EXPECT_EQ(SplitParamsText(ParamsText()), c.args) << c.text.toStdString();
    }
}

TEST_F(SwitchList, RemoveParamRemovesOnlyTheFirstWholeMatch) {
    SetCommandLineParams({"/UPDATEMODE:1", "/updatemode", "/A", "/UPDATEMODE"});
    RemoveParam("/UPDATEMODE");
    EXPECT_EQ(CommandLineParams(), QStringList({"/UPDATEMODE:1", "/A", "/UPDATEMODE"}));
    RemoveParam("/NOTHERE");
    EXPECT_EQ(CommandLineParams().size(), 3);
}

TEST_F(SwitchList, InitFromArgvLeavesOutTheProgram) {
    char prog[] = "updater";
    char a1[] = "/ROOTPROCESS:7";
    char a2[] = "/PREFIX:\xd0\xb0"; // UTF-8 Cyrillic a
    char* argv[] = {prog, a1, a2, nullptr};
    InitCommandLineParams(3, argv);
    EXPECT_EQ(CommandLineParams(), QStringList({"/ROOTPROCESS:7", QString::fromUtf8("/PREFIX:\xd0\xb0")}));
}
