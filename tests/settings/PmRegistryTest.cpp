/*
 * Checks TPmRegistry against the test registry store. reg() opens section Test under a root, whose
 * full path is `key`, and the fixture's stored() shows the raw typed value. Each write opens and
 * closes the key, while reads leave it open. A missing value read without a default throws
 * Exception naming the hive path, and a value of the wrong type throws ERegistryException.
 */
#include "settings/PmRegistry.h"

#include "SettingsFixture.h"

#include <QtEndian>

using namespace qub;
using qub::test::SettingsFixture;

namespace {

class PmRegistryTest : public SettingsFixture {
protected:
    std::unique_ptr<TPmRegistry> reg() {
        auto r = TPmRegistry::CreateSection(QStringLiteral("Test"));
        // Root plus section gives exactly the `key` path that stored() and registry_key_exists
        // look at.
        r->SetRootSection(QStringLiteral("\\Software\\Velori\\Unit"));
        return r;
    }
    const QString key = QStringLiteral("\\Software\\Velori\\Unit\\Test");
};

} // namespace

TEST_F(PmRegistryTest, ValuesAreStoredWithTheRegistryEncodings) {
    auto r = reg();
    r->WriteInteger("Int", -5);
    r->WriteBool("Bool", true);
    r->WriteString("Text", "Привет");
    r->WriteExpandString("Expand", "%HOME%\\x");
    r->WriteFloat("Float", 2.5);
    r->WriteCurrency("Money", 12.3456);
    r->WriteDateTime("When", 45000.75);
    r->WriteBinaryData("Bin", QByteArray("\x01\x02\x03", 3), 2);
    // Every write closes the key again.
    EXPECT_FALSE(r->Reg().HasCurrentKey());

    // -5 as a DWORD is its two's complement, 0xFFFFFFFB.
    EXPECT_EQ(stored(key, "Int")->type, RegType::DWord);
    EXPECT_EQ(stored(key, "Int")->dword, 0xFFFFFFFBu);
    EXPECT_EQ(stored(key, "Bool")->dword, 1u);
    EXPECT_EQ(stored(key, "Text")->type, RegType::String);
    EXPECT_EQ(stored(key, "Expand")->type, RegType::ExpandString);
    // A float is kept as the 8 little-endian bytes of a double, in a binary value.
    const RegValue f = *stored(key, "Float");
    ASSERT_EQ(f.type, RegType::Binary);
    ASSERT_EQ(f.binary.size(), 8);
    EXPECT_EQ(qFromLittleEndian<double>(f.binary.constData()), 2.5);
    // Currency is a 64-bit integer scaled by 10000: 12.3456 is stored as 123456.
    const RegValue m = *stored(key, "Money");
    ASSERT_EQ(m.binary.size(), 8);
    EXPECT_EQ(qFromLittleEndian<qint64>(m.binary.constData()), 123456);
    // The size argument 2 stores only the first two of the three bytes.
    EXPECT_EQ(stored(key, "Bin")->binary, QByteArray("\x01\x02", 2));

    EXPECT_EQ(r->ReadInteger("Int"), -5);
    EXPECT_TRUE(r->ReadBool("Bool"));
    EXPECT_EQ(r->ReadString("Text"), "Привет");
    // A text reads back from REG_EXPAND_SZ unexpanded.
    EXPECT_EQ(r->ReadString("Expand"), "%HOME%\\x");
    EXPECT_EQ(r->ReadFloat("Float"), 2.5);
    EXPECT_DOUBLE_EQ(r->ReadCurrency("Money"), 12.3456);
    EXPECT_EQ(r->ReadDateTime("When"), 45000.75);
    QByteArray buffer;
    // The buffer may hold 16 bytes, and the count actually read, 2, is returned.
    EXPECT_EQ(r->ReadBinaryData("Bin", buffer, 16), 2);
    EXPECT_EQ(buffer, QByteArray("\x01\x02", 2));
    // Reads leave the key open.
    EXPECT_TRUE(r->Reg().HasCurrentKey());
}

TEST_F(PmRegistryTest, BoolIsTrueForAnyNonZeroNumber) {
    // Written straight through RegistryKey with 7, not through WriteBool.
    auto k = RegistryKey::open(RegHive::CurrentUser, key, true);
    k->write_dword("B", 7);
    EXPECT_TRUE(reg()->ReadBool("B"));
}

TEST_F(PmRegistryTest, StrictReadsNameTheMissingValueAndThePath) {
    auto r = reg();
    try {
        r->ReadInteger("Absent");
        FAIL() << "no error";
    } catch (const ERegistryException&) {
        FAIL() << "wrong class";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Parameter Absent not found in the registry, the path: "
                               "HKEY_CURRENT_USER\\Software\\Velori\\Unit\\Test");
    }
    // Reading with a default gives the default and creates the key.
    EXPECT_EQ(r->ReadInteger("Absent", 42), 42);
    EXPECT_EQ(r->ReadString("Absent", "d"), "d");
    EXPECT_TRUE(registry_key_exists(RegHive::CurrentUser, key));
}

// A default does not cover a wrong type: ReadInteger("S", 1) still throws, since a default applies
// only to a missing value.
TEST_F(PmRegistryTest, WrongDataTypeFailsWithTheAccessorsMessage) {
    auto r = reg();
    r->WriteString("S", "5");
    r->WriteInteger("I", 5);
    r->WriteBinaryData("Short", QByteArray("\x01\x02\x03\x04", 4), 4);
    const auto expectInvalid = [](auto&& read, const QString& name) {
        try {
            read();
            ADD_FAILURE() << "no error for " << name.toStdString();
        } catch (const ERegistryException& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("Invalid data type for '%1'").arg(name));
            EXPECT_EQ(e.className(), "ERegistryException");
        }
    };
    expectInvalid([&] { r->ReadInteger("S"); }, "S");
    expectInvalid([&] { r->ReadInteger("S", 1); }, "S");
    expectInvalid([&] { r->ReadString("I"); }, "I");
    expectInvalid([&] { r->ReadFloat("I"); }, "I");
    // Binary data of another size than 8 bytes is no double.
    expectInvalid([&] { r->ReadFloat("Short"); }, "Short");
    QByteArray buffer;
    // The 4 stored bytes do not fit a buffer of 2, which throws.
    EXPECT_THROW(r->ReadBinaryData("Short", buffer, 2), ERegistryException);
}

// A root gets a trailing backslash, while an empty root stays empty. SetSectionWithRules keeps the
// section on "", clears it on "EMPTY", and sets any other name.
TEST_F(PmRegistryTest, SectionAndRootRules) {
    auto r = reg();
    r->SetRootSection("\\Software\\X");
    EXPECT_EQ(r->RootSection(), "\\Software\\X\\");
    r->SetRootSection("");
    EXPECT_EQ(r->RootSection(), "");
    EXPECT_EQ(TPmRegistry().RootSection(), "\\Software\\");

    r->SetSection("Keep");
    r->SetSectionWithRules("");
    EXPECT_EQ(r->Section(), "Keep");
    r->SetSectionWithRules("EMPTY");
    EXPECT_EQ(r->Section(), "");
    r->SetSectionWithRules("Other");
    EXPECT_EQ(r->Section(), "Other");
}

TEST_F(PmRegistryTest, DeleteKeyAndValue) {
    auto r = reg();
    r->WriteInteger("A", 1);
    r->WriteInteger("B", 2);
    EXPECT_TRUE(r->ValueExists("A"));
    EXPECT_TRUE(r->DeleteValue("A"));
    EXPECT_FALSE(r->ValueExists("A"));
    // Close drops the open key, so DeleteValue fails, while DeleteKey still removes the key.
    r->Close();
    // Without an open key there is nothing to delete from.
    EXPECT_FALSE(r->DeleteValue("B"));
    EXPECT_TRUE(r->DeleteKey());
    EXPECT_FALSE(registry_key_exists(RegHive::CurrentUser, key));
}

TEST_F(PmRegistryTest, LocalMachineHiveAndUnopenableKey) {
    auto r = reg();
    // Writes then go to the LocalMachine hive only, which the CurrentUser check confirms.
    r->SetTypeSection(tHKEY_LOCAL_MACHINE);
    r->WriteInteger("M", 3);
    auto k = RegistryKey::open(RegHive::LocalMachine, key, false);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->read_value("M")->dword, 3u);
    EXPECT_FALSE(registry_key_exists(RegHive::CurrentUser, key));

    // A hive whose database cannot be created (a file stands where its folder belongs).
    const QString blocker = sandbox_->writeFile("blocker", "x");
    // The path runs under a plain file, so the database folder cannot be created and Open throws
    // with the LocalMachine path.
    set_registry_file(RegHive::LocalMachine, blocker + "/sub/x.db");
    try {
        r->Open();
        FAIL() << "opened";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Impossible to open section in the registry, the path:  "
                               "HKEY_LOCAL_MACHINE\\Software\\Velori\\Unit\\Test");
    }
}
