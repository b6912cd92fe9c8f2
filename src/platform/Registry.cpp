#include "platform/Registry.h"
namespace qub {
class RegistryDb {};
qint64 RegValue::size() const { return 0; }
QString registry_file(RegHive) { return {}; }
void set_registry_file(RegHive, const QString&) {}
QString hive_name(RegHive h) { return h == RegHive::LocalMachine ? QStringLiteral("HKEY_LOCAL_MACHINE") : QStringLiteral("HKEY_CURRENT_USER"); }
std::unique_ptr<RegistryKey> RegistryKey::open(RegHive, const QString&, bool, bool) { return nullptr; }
RegistryKey::RegistryKey(RegHive h, QString p, QString l, bool r, std::shared_ptr<RegistryDb> d)
    : hive_(h), path_(std::move(p)), lpath_(std::move(l)), read_only_(r), db_(std::move(d)) {}
RegistryKey::~RegistryKey() = default;
void RegistryKey::check_writable() const {}
bool RegistryKey::value_exists(const QString&) const { return false; }
std::optional<RegValue> RegistryKey::read_value(const QString&) const { return std::nullopt; }
RegType RegistryKey::value_type(const QString&) const { return RegType::None; }
qint64 RegistryKey::value_size(const QString&) const { return -1; }
void RegistryKey::write_string(const QString&, const QString&, RegType) {}
void RegistryKey::write_dword(const QString&, quint32) {}
void RegistryKey::write_binary(const QString&, const QByteArray&) {}
void RegistryKey::write_value(const QString&, const RegValue&) {}
bool RegistryKey::delete_value(const QString&) { return false; }
QStringList RegistryKey::subkey_names() const { return {}; }
QStringList RegistryKey::value_names() const { return {}; }
bool RegistryKey::has_subkeys() const { return false; }
bool registry_key_exists(RegHive, const QString&) { return false; }
void registry_create_key(RegHive, const QString&) {}
bool registry_delete_key(RegHive, const QString&) { return false; }
void registry_copy_tree(RegHive, const QString&, const QString&) {}
} // namespace qub
