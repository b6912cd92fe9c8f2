/*
 * Tests the registry stored in one database file per hive: typed values and key paths matched
 * without regard to case, copying and deleting key trees, a machine hive file that appears only
 * once written, a damaged file reported by name, and three processes writing one key at once.
 * Opening with true as the third argument creates missing keys. With false, a missing key yields
 * nullptr.
 */
#include "platform/Registry.h"

#include "ChildRoles.h"
#include "common/Exceptions.h"
#include "support/TestSandbox.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace qub;
using qub::test::TestSandbox;

TEST(Registry, TypedValuesWithoutRegardToCase) {
    TestSandbox box;
    EXPECT_EQ(registry_file(RegHive::CurrentUser), box.root() + "/home/.config/qub/registry-hkcu.db");
    // Nothing is written yet, so opening without creating finds no key.
    EXPECT_EQ(RegistryKey::open(RegHive::CurrentUser, "\\Software\\Velori\\", false), nullptr);
    auto key = RegistryKey::open(RegHive::CurrentUser, "\\Software\\Velori\\ClientUpdater\\3.17\\", true);
    ASSERT_NE(key, nullptr);
    key->write_string("Path", "C:\\Клиент");
    key->write_string("Expand", "%TEMP%\\x", RegType::ExpandString);
    key->write_dword("Mode", 0xFFFFFFFFu);
    key->write_binary("When", QByteArray("\x00\x01\x02", 3));
    // An empty name stores the key's default value.
    key->write_string("", "default value");

    auto again =
        RegistryKey::open(RegHive::CurrentUser, "software\\VELORI\\clientupdater\\3.17", false, true);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->read_value("PATH")->text, "C:\\Клиент");
    EXPECT_EQ(again->value_type("path"), RegType::String);
    // C:\Клиент is 9 UTF-16 units; with the terminating zero that makes 10 units of 2 bytes, which
    // is 20.
    EXPECT_EQ(again->value_size("Path"), (9 + 1) * 2); // UTF-16 with the final zero
    EXPECT_EQ(again->read_value("expand")->type, RegType::ExpandString);
    EXPECT_EQ(again->read_value("expand")->text, "%TEMP%\\x"); // kept unexpanded
    EXPECT_EQ(again->read_value("mode")->dword, 0xFFFFFFFFu);
    EXPECT_EQ(again->value_size("Mode"), 4);
    EXPECT_EQ(again->read_value("WHEN")->binary, QByteArray("\x00\x01\x02", 3));
    EXPECT_EQ(again->value_type("When"), RegType::Binary);
    EXPECT_EQ(again->read_value("")->text, "default value");
    EXPECT_FALSE(again->value_exists("none"));
    EXPECT_EQ(again->value_type("none"), RegType::None);
    EXPECT_EQ(again->value_size("none"), -1);
    // Names come back in the order they were first written, in their stored spelling, with the
    // default value as an empty name.
    EXPECT_EQ(again->value_names(), (QStringList{"Path", "Expand", "Mode", "When", ""}));
    EXPECT_THROW(again->write_dword("x", 1), EOSError); // opened for reading

    // A value written again under another case keeps its first spelling and takes the new type.
    key->write_dword("PATH", 5);
    EXPECT_EQ(key->read_value("Path")->type, RegType::DWord);
    EXPECT_EQ(key->value_names().first(), "Path");
    // Deleting ignores case and reports whether a value was there, so a second delete gives false.
    EXPECT_TRUE(key->delete_value("path"));
    EXPECT_FALSE(key->delete_value("path"));

    auto parent = RegistryKey::open(RegHive::CurrentUser, "Software\\Velori", false);
    // Only direct children are listed, so 3.17 below ClientUpdater does not appear.
    EXPECT_EQ(parent->subkey_names(), (QStringList{"ClientUpdater"}));
    EXPECT_TRUE(parent->has_subkeys());
    EXPECT_TRUE(registry_key_exists(RegHive::CurrentUser, "SOFTWARE\\velori\\ClientUpdater\\3.17"));
}

TEST(Registry, DeleteAndCopyTrees) {
    TestSandbox box;
    const QString base = "Software\\Velori\\ClientUpdater\\";
    {
        auto k = RegistryKey::open(RegHive::CurrentUser, base + "3.16\\Updater", true);
        k->write_string("UpdateKind", "share");
        k->write_dword("Count", 3);
        RegistryKey::open(RegHive::CurrentUser, base + "3.16", true)->write_string("Top", "t");
        registry_create_key(RegHive::CurrentUser, base + "3.16\\Empty\\Deep");
        RegistryKey::open(RegHive::CurrentUser, base + "3.160", true)->write_string("Other", "o");
    }
    registry_copy_tree(RegHive::CurrentUser, base + "3.16", base + "3.17");
    auto copy = RegistryKey::open(RegHive::CurrentUser, base + "3.17", false);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->read_value("top")->text, "t");
    // Subkeys keep the order they were created in the source.
    EXPECT_EQ(copy->subkey_names(), (QStringList{"Updater", "Empty"}));
    auto updater = RegistryKey::open(RegHive::CurrentUser, base + "3.17\\updater", false);
    EXPECT_EQ(updater->read_value("UpdateKind")->text, "share");
    EXPECT_EQ(updater->read_value("Count")->dword, 3u);
    EXPECT_TRUE(registry_key_exists(RegHive::CurrentUser, base + "3.17\\Empty\\Deep"));
    // 3.160 begins with 3.16 but is a sibling, so copying 3.16 must match whole path parts, not
    // text prefixes.
    EXPECT_FALSE(registry_key_exists(RegHive::CurrentUser, base + "3.17\\Other"));  // 3.160 is no subkey
    EXPECT_TRUE(registry_key_exists(RegHive::CurrentUser, base + "3.16\\Updater")); // the source stays
    EXPECT_THROW(registry_copy_tree(RegHive::CurrentUser, base + "3.15", base + "3.18"), EOSError);
    // A missing source, or a target inside the source's own tree, throws EOSError.
    EXPECT_THROW(registry_copy_tree(RegHive::CurrentUser, base + "3.16", base + "3.16\\Inner"), EOSError);

    // Deleting takes the whole subtree, and a second delete of the key that is gone returns false.
    EXPECT_TRUE(registry_delete_key(RegHive::CurrentUser, base + "3.16"));
    EXPECT_FALSE(registry_key_exists(RegHive::CurrentUser, base + "3.16\\Updater"));
    EXPECT_FALSE(registry_delete_key(RegHive::CurrentUser, base + "3.16"));
    EXPECT_TRUE(registry_key_exists(RegHive::CurrentUser, base + "3.160"));
    EXPECT_EQ(RegistryKey::open(RegHive::CurrentUser, base + "3.160", false)->read_value("other")->text, "o");
    EXPECT_TRUE(registry_key_exists(RegHive::CurrentUser, base + "3.17\\Updater"));
}

TEST(Registry, MissingMachineHiveIsEmptyAndNotCreated) {
    TestSandbox box;
    const QString file = box.root() + "/etc/registry-hklm.db";
    set_registry_file(RegHive::LocalMachine, file);
    EXPECT_FALSE(registry_key_exists(RegHive::LocalMachine, "Software"));
    EXPECT_EQ(RegistryKey::open(RegHive::LocalMachine, "Software", false), nullptr);
    // Lookups in a missing hive file act as an empty hive and leave the file uncreated; the first
    // write below creates it.
    EXPECT_FALSE(QFile::exists(file));
    registry_create_key(RegHive::LocalMachine, "Software\\X");
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_FALSE(registry_key_exists(RegHive::CurrentUser, "Software\\X")); // hives are apart
    // The redirect is undone with an empty path before the test ends.
    set_registry_file(RegHive::LocalMachine, QString());
}

TEST(Registry, CorruptDatabaseNamesTheFile) {
    TestSandbox box;
    const QString file = box.writeFile("home/.config/qub/registry-hkcu.db",
                                       QByteArray("this is no database, just text ").repeated(200));
    // The open runs twice, so after the first failure a second open must fail the same way, naming
    // the file and calling it damaged, rather than succeed.
    for (int round = 0; round < 2; ++round) {
        try {
            RegistryKey::open(RegHive::CurrentUser, "Software", true);
            FAIL() << "no error";
        } catch (const EOSError& e) {
            EXPECT_TRUE(e.Message().contains(file)) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains("damaged")) << e.Message().toStdString();
        }
    }
    // Even an existence check reports the damage instead of answering false.
    EXPECT_THROW(registry_key_exists(RegHive::CurrentUser, "Software"), EOSError);
}

TEST(Registry, TwoProcessesWritingTheSameKeyLoseNothing) {
    TestSandbox box;
    const int count = 150;
    auto first = qub::test::start_child("registry-write", {"a", QString::number(count)});
    // Both children and the loop below write the same key at once. Each write in the loop reopens
    // the key, so every write competes with the children.
    auto second = qub::test::start_child("registry-write", {"b", QString::number(count)});
    // This process writes into the same key meanwhile.
    for (int i = 0; i < count; ++i)
        RegistryKey::open(RegHive::CurrentUser, "Software\\Race", true)
            ->write_dword(QStringLiteral("c_%1").arg(i), i);
    EXPECT_EQ(qub::test::read_child_line(*first), "done");
    EXPECT_EQ(qub::test::read_child_line(*second), "done");
    first->waitForFinished(30000);
    second->waitForFinished(30000);
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_EQ(second->exitCode(), 0);
    auto key = RegistryKey::open(RegHive::CurrentUser, "Software\\Race", false);
    ASSERT_NE(key, nullptr);
    const QStringList names = key->value_names();
    // With count 150 this is 451 names. Every a_, b_ and c_ value must then be present with its
    // own number, so no writer's change was lost.
    EXPECT_EQ(names.size(), 3 * count + 1);
    for (const char* prefix : {"a", "b", "c"})
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(key->read_value(QStringLiteral("%1_%2").arg(prefix).arg(i))->dword, quint32(i));
}
