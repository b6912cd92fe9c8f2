#pragma once
// The registry: one SQLite database per hive. HKEY_CURRENT_USER lives in
// $XDG_CONFIG_HOME/qub/registry-hkcu.db (XDG_CONFIG_HOME defaulting to
// ~/.config), HKEY_LOCAL_MACHINE in /etc/qub/registry-hklm.db (QUB_REGISTRY_HKLM
// or QUB_REGISTRY_HKCU name another file). Key paths use "\" (leading and
// trailing "\" ignored); key and value names compare without regard to case
// and keep the spelling of their creation. Every write is one transaction and
// waits for a busy database, so several processes can write the same key.
// Failures of the database raise EOSError naming the database file.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace qub {

// The two hives.
enum class RegHive { CurrentUser, LocalMachine };

// Value types, numbered as in the Windows registry.
enum class RegType : int { None = 0, String = 1, ExpandString = 2, Binary = 3, DWord = 4 };

// A value as stored: its type and its data (REG_SZ/REG_EXPAND_SZ: UTF-16 text
// kept as a QString; REG_DWORD: 32 bits; REG_BINARY: bytes).
struct RegValue {
    RegType type = RegType::None;
    QString text;
    quint32 dword = 0;
    QByteArray binary;
    // Size in bytes as the Windows registry reports it (texts: UTF-16 with the terminating zero).
    qint64 size() const;
};

// The database file of a hive (after applying the environment overrides).
QString registry_file(RegHive hive);
// Overrides the database file of a hive for this process (empty: back to default).
void set_registry_file(RegHive hive, const QString& path);
// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
QString hive_name(RegHive hive);

class RegistryDb;

// An open key. Opening never keeps the database busy; each call is its own
// short transaction.
class RegistryKey {
public:
    // Opens a key; with create it and its missing parents are created, without
    // it an absent key gives nullptr. read_only forbids writes through the key.
    static std::unique_ptr<RegistryKey> open(RegHive hive, const QString& path, bool create,
                                             bool read_only = false);

    // The hive of the key.
    RegHive hive() const { return hive_; }
    // The key path as given to open, without leading or trailing "\".
    QString path() const { return path_; }

    // True when the value exists (an empty name is the key's default value).
    bool value_exists(const QString& name) const;
    // The stored value, nullopt when absent.
    std::optional<RegValue> read_value(const QString& name) const;
    // The value's type, RegType::None when absent.
    RegType value_type(const QString& name) const;
    // The value's size in bytes (see RegValue::size), -1 when absent.
    qint64 value_size(const QString& name) const;

    // Stores a REG_SZ value (or REG_EXPAND_SZ with type ExpandString).
    void write_string(const QString& name, const QString& value, RegType type = RegType::String);
    // Stores a REG_DWORD value.
    void write_dword(const QString& name, quint32 value);
    // Stores a REG_BINARY value.
    void write_binary(const QString& name, const QByteArray& value);
    // Stores a value with its own type.
    void write_value(const QString& name, const RegValue& value);
    // Deletes a value; false when it did not exist.
    bool delete_value(const QString& name);

    // Names of the direct subkeys, in order of creation.
    QStringList subkey_names() const;
    // Names of the values, in order of creation.
    QStringList value_names() const;
    // True when the key has at least one subkey.
    bool has_subkeys() const;

    ~RegistryKey();

private:
    RegistryKey(RegHive hive, QString path, QString lpath, bool read_only, std::shared_ptr<RegistryDb> db);
    void check_writable() const;
    RegHive hive_;
    QString path_;
    QString lpath_;
    bool read_only_;
    std::shared_ptr<RegistryDb> db_;
};

// True when the key exists.
bool registry_key_exists(RegHive hive, const QString& path);
// Creates the key and its missing parents; raises EOSError naming the file on failure.
void registry_create_key(RegHive hive, const QString& path);
// Deletes the key with all its subkeys and values; false when it did not exist.
bool registry_delete_key(RegHive hive, const QString& path);
// Copies every value and subkey of from (recursively) into to, creating to;
// existing values of to are overwritten, others kept. Raises EOSError when
// from does not exist or to lies inside from.
void registry_copy_tree(RegHive hive, const QString& from, const QString& to);

} // namespace qub
