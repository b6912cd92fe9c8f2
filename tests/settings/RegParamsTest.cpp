#include "settings/RegParams.h"

#include "SettingsFixture.h"

using namespace qub;
using qub::test::SettingsFixture;

namespace {

// A parameter set with one parameter of each stored type.
class SampleParams : public TParams {
public:
    SampleParams() { SetCurrentSection("Sample"); }
    void SetDefaults() override {
        SetValue("Count", QVariant(3));
        SetValue("Enabled", QVariant(true));
        SetValue("Name", QVariant(QStringLiteral("по умолчанию")));
    }
};

// A set whose defaults are declared with an unsupported variant type.
class BadParams : public TParams {
public:
    explicit BadParams(QVariant v) : value(std::move(v)) {}
    void SetDefaults() override { SetValue("Bad", value); }
    QVariant value;
};

int firstCalls = 0;
int secondCalls = 0;
void firstListener() {
    ++firstCalls;
}
void secondListener() {
    ++secondCalls;
}

class RegParamsTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        firstCalls = secondCalls = 0;
    }
    QString key() const { return RegistryRoot() + "Sample"; }
};

} // namespace

TEST_F(RegParamsTest, LoadGivesDefaultsForMissingValuesAndCreatesTheKey) {
    SampleParams p;
    EXPECT_FALSE(registry_key_exists(RegHive::CurrentUser, key()));
    p.Load();
    EXPECT_TRUE(registry_key_exists(RegHive::CurrentUser, key()));
    EXPECT_EQ(p.GetValue("count"), QVariant(3));
    EXPECT_EQ(p.GetValue("Enabled"), QVariant(true));
    EXPECT_EQ(p.GetValue("Name"), QVariant(QStringLiteral("по умолчанию")));
    // Loading writes nothing back.
    EXPECT_FALSE(stored(key(), "Count"));
    EXPECT_EQ(p.Names(), QStringList({"Count", "Enabled", "Name"}));
}

TEST_F(RegParamsTest, SetValueWritesThroughOnlyWhenTheValueChanges) {
    SampleParams p;
    p.Load();
    p.addListener("Count", firstListener);
    p.addListener("Count", firstListener); // once only
    p.addListener("COUNT", secondListener);

    p.SetValue("Count", QVariant(3)); // the value it already has
    EXPECT_EQ(firstCalls, 0);
    EXPECT_FALSE(stored(key(), "Count"));

    p.SetValue("Count", QVariant(9));
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 1);
    ASSERT_TRUE(stored(key(), "Count"));
    EXPECT_EQ(stored(key(), "Count")->type, RegType::DWord);
    EXPECT_EQ(stored(key(), "Count")->dword, 9u);

    p.SetValue("Enabled", QVariant(false));
    EXPECT_EQ(stored(key(), "Enabled")->dword, 0u);
    p.SetValue("Name", QVariant(QStringLiteral("новое")));
    EXPECT_EQ(stored(key(), "Name")->text, "новое");

    p.removeListener("Count", firstListener);
    p.removeListener("Count", firstListener); // not there any more: nothing
    p.removeListener("Name", firstListener);  // no listener list: nothing
    p.SetValue("Count", QVariant(10));
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 2);

    // A second set reads what the first wrote.
    SampleParams again;
    again.Load();
    EXPECT_EQ(again.GetValue("Count"), QVariant(10));
    EXPECT_EQ(again.GetValue("Enabled"), QVariant(false));
    EXPECT_EQ(again.GetValue("Name"), QVariant(QStringLiteral("новое")));
}

TEST_F(RegParamsTest, ReloadPutsDefaultsBackAndRunsListenersOfChangedOnes) {
    SampleParams p;
    p.Load();
    p.SetValue("Count", QVariant(5));
    p.addListener("Count", firstListener);
    p.addListener("Name", secondListener);
    p.Load();
    // Count went back to its default during the reset, then was read as 5 again.
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(p.GetValue("Count"), QVariant(5));
}

TEST_F(RegParamsTest, UnknownNamesAndUnsupportedTypesFail) {
    SampleParams p;
    p.Load();
    const auto message = [](auto&& call) {
        try {
            call();
        } catch (const Exception& e) {
            return e.Message();
        }
        return QStringLiteral("<no error>");
    };
    EXPECT_EQ(message([&] { p.GetValue("Nope"); }), "Параметр Nope не найден");
    EXPECT_EQ(message([&] { p.addListener("Nope", firstListener); }), "Параметр Nope не найден");
    EXPECT_EQ(message([&] { p.removeListener("Nope", firstListener); }), "Параметр Nope не найден");

    BadParams big(QVariant(qint64(1) << 40));
    EXPECT_EQ(message([&] { big.Load(); }), "Параметр int64 пока не обрабатывается");
    BadParams real(QVariant(1.5));
    EXPECT_EQ(message([&] { real.Load(); }), "Неверный тип параметра");
    // The failed reset leaves the set in normal mode: a later value is written through.
    real.value = QVariant(7);
    real.SetValue("Other", QVariant(1));
    EXPECT_TRUE(stored(RegistryRoot() + "Params", "Other"));
}

TEST_F(RegParamsTest, WrongRegistryTypeStopsLoadKeepingEarlierValues) {
    auto k = RegistryKey::open(RegHive::CurrentUser, key(), true);
    k->write_dword("Count", 11);
    k->write_dword("Enabled", 0);
    k->write_dword("Name", 1); // a number where a text belongs
    SampleParams p;
    try {
        p.Load();
        FAIL() << "loaded";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid data type for 'Name'");
    }
    EXPECT_EQ(p.GetValue("Count"), QVariant(11));
    EXPECT_EQ(p.GetValue("Enabled"), QVariant(false));
    EXPECT_EQ(p.GetValue("Name"), QVariant(QStringLiteral("по умолчанию")));

    // A wrong type early in name order leaves the later ones at their defaults.
    k->write_string("Count", "11");
    k->write_string("Name", "ok");
    SampleParams q;
    EXPECT_THROW(q.Load(), Exception);
    EXPECT_EQ(q.GetValue("Count"), QVariant(3));
    EXPECT_EQ(q.GetValue("Enabled"), QVariant(true));
}
