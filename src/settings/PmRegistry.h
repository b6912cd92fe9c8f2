#pragma once
// Typed registry access below one key named by a root section and a section:
// the key is opened on demand (and created when missing), values are read
// strictly or with a default, and every write closes the key again.
#include "common/DateTime.h"
#include "common/Exceptions.h"
#include "platform/Registry.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace qub {

// Standard access rights of a registry key.
enum RegAccessRights : quint32 {
    KEY_ALL_ACCESS = 0xF003F,
    KEY_READ = 0x20019,
    KEY_WRITE = 0x20006,
};

// A failure of the registry accessor (wrong data type, data that cannot be read or written).
class ERegistryException : public Exception {
public:
    using Exception::Exception;
    QString className() const override { return QStringLiteral("ERegistryException"); }
};

// The registry accessor: one hive, one open key at a time, values typed as the
// Windows registry keeps them (integers REG_DWORD, texts REG_SZ/REG_EXPAND_SZ,
// doubles and currency as 8 bytes of REG_BINARY).
class RegistryAccessor {
public:
    RegistryAccessor() = default;

    // The hive keys are opened in; changing it closes the open key.
    RegHive RootKey() const { return hive_; }
    void SetRootKey(RegHive hive);
    // The access right asked for when a key is opened (KEY_READ opens keys read-only).
    quint32 Access() const { return access_; }
    void SetAccess(quint32 access) { access_ = access; }

    // Closes the open key and opens the key at path (from the hive's root), creating it
    // (and its parents) when can_create is set; false when it is missing or cannot be opened.
    bool OpenKey(const QString& path, bool can_create);
    // Closes the open key (nothing when none is open).
    void CloseKey();
    // The path of the open key, empty when none is open.
    QString CurrentPath() const;
    // True while a key is open.
    bool HasCurrentKey() const { return key_ != nullptr; }

    // True when the key at path exists.
    bool KeyExists(const QString& path) const;
    // Deletes the key at path with everything below it; false when it did not exist or failed.
    bool DeleteKey(const QString& path);
    // True when the open key holds the value.
    bool ValueExists(const QString& name) const;
    // Deletes a value of the open key; false when there was none (or no key is open).
    bool DeleteValue(const QString& name);
    // The stored type of a value of the open key, RegType::None when absent.
    RegType GetDataType(const QString& name) const;

    // Readers: the value of the open key; ERegistryException "Invalid data type for '%s'"
    // when it is stored with another type, "Failed to get data for '%s'" when it is missing.
    int ReadInteger(const QString& name) const;
    bool ReadBool(const QString& name) const;
    QString ReadString(const QString& name) const;
    double ReadFloat(const QString& name) const;
    // Currency: 8 bytes of fixed point with four decimals.
    double ReadCurrency(const QString& name) const;
    TDateTime ReadDate(const QString& name) const;
    TDateTime ReadDateTime(const QString& name) const;
    TDateTime ReadTime(const QString& name) const;
    // Copies up to buf_size bytes of a REG_BINARY value into buffer and answers their count;
    // a larger value fails with "Failed to get data for '%s'".
    int ReadBinaryData(const QString& name, QByteArray& buffer, int buf_size) const;

    // Writers into the open key; ERegistryException "Failed to set data for '%s'" on failure.
    void WriteInteger(const QString& name, int value);
    void WriteBool(const QString& name, bool value);
    void WriteString(const QString& name, const QString& value);
    void WriteExpandString(const QString& name, const QString& value);
    void WriteFloat(const QString& name, double value);
    void WriteCurrency(const QString& name, double value);
    void WriteDate(const QString& name, TDateTime value);
    void WriteDateTime(const QString& name, TDateTime value);
    void WriteTime(const QString& name, TDateTime value);
    // Stores the first buf_size bytes of buffer as REG_BINARY.
    void WriteBinaryData(const QString& name, const QByteArray& buffer, int buf_size);

private:
    RegValue readTyped(const QString& name) const;
    double readDouble(const QString& name) const;
    void writeValue(const QString& name, const RegValue& value);

    RegHive hive_ = RegHive::CurrentUser;
    quint32 access_ = KEY_ALL_ACCESS;
    std::unique_ptr<RegistryKey> key_;
};

// The registry hive a component works in.
enum TTypeSection { tHKEY_LOCAL_MACHINE, tHKEY_CURRENT_USER };
// The access asked for when the component opens its key.
enum TTypeAccess { tKEY_ALL_ACCESS, tKEY_READ, tKEY_WRITE };

// A registry key named by RootSection + Section, opened on demand, with typed reads
// (strict or with a default) and writes that close the key afterwards.
class TPmRegistry {
public:
    TPmRegistry();
    // A component without owner whose Section is aSection.
    static std::unique_ptr<TPmRegistry> CreateSection(const QString& aSection);
    virtual ~TPmRegistry();
    TPmRegistry(const TPmRegistry&) = delete;
    TPmRegistry& operator=(const TPmRegistry&) = delete;

    // The key below the root section (no leading "\").
    QString Section() const { return FSection; }
    void SetSection(const QString& value) { FSection = value; }
    // The root section; stored with a final "\" unless it is empty. Default "\Software\".
    QString RootSection() const { return FRootSection; }
    void SetRootSection(const QString& value);
    // The hive: HKEY_LOCAL_MACHINE for tHKEY_LOCAL_MACHINE, else HKEY_CURRENT_USER.
    TTypeSection TypeSection() const { return FTypeSection; }
    void SetTypeSection(TTypeSection value);
    // The access right asked for when the key is opened.
    TTypeAccess TypeAccess() const { return FTypeAccess; }
    void SetTypeAccess(TTypeAccess value);
    // The accessor underneath.
    RegistryAccessor& Reg() { return *FReg; }

    // Closes any open key and opens RootSection + Section, creating it when missing;
    // Exception "Impossible to open section in the registry, the path:  %s" on failure.
    void Open();
    // Closes the open key.
    void Close();
    // Opens the key and tells whether it holds the value.
    bool ValueExists(const QString& name);
    // Deletes the key RootSection + Section with everything below it.
    bool DeleteKey();
    // Deletes a value from the key that is open now.
    bool DeleteValue(const QString& name);
    // Nothing for an empty text; "Empty" (any case) clears the section, any other text becomes it.
    void SetSectionWithRules(const QString& aSection);
    // The hive's name followed by the key path, as error messages show it.
    QString FullPathText() const;

    // Strict reads: Exception "Parameter %s not found in the registry, the path: %s" when
    // the value is missing; the key stays open.
    bool ReadBool(const QString& name);
    double ReadCurrency(const QString& name);
    TDateTime ReadDate(const QString& name);
    TDateTime ReadDateTime(const QString& name);
    double ReadFloat(const QString& name);
    int ReadInteger(const QString& name);
    QString ReadString(const QString& name);
    TDateTime ReadTime(const QString& name);
    int ReadBinaryData(const QString& name, QByteArray& buffer, int buf_size);

    // Reads with a default: the stored value when it exists, else def; the key stays open.
    bool ReadBool(const QString& name, bool def);
    double ReadCurrency(const QString& name, double def);
    TDateTime ReadDate(const QString& name, TDateTime def);
    TDateTime ReadDateTime(const QString& name, TDateTime def);
    double ReadFloat(const QString& name, double def);
    int ReadInteger(const QString& name, int def);
    QString ReadString(const QString& name, const QString& def);
    TDateTime ReadTime(const QString& name, TDateTime def);

    // Writes: open, write, close (also when the write fails).
    void WriteBool(const QString& name, bool value);
    void WriteCurrency(const QString& name, double value);
    void WriteDate(const QString& name, TDateTime value);
    void WriteDateTime(const QString& name, TDateTime value);
    void WriteFloat(const QString& name, double value);
    void WriteInteger(const QString& name, int value);
    void WriteString(const QString& name, const QString& value);
    void WriteExpandString(const QString& name, const QString& value);
    void WriteTime(const QString& name, TDateTime value);
    void WriteBinaryData(const QString& name, const QByteArray& buffer, int buf_size);

private:
    void requireValue(const QString& name);
    template <typename Fn> void writeAndClose(Fn&& write);

    std::unique_ptr<RegistryAccessor> FReg;
    QString FSection;
    TTypeSection FTypeSection = tHKEY_CURRENT_USER;
    TTypeAccess FTypeAccess = tKEY_ALL_ACCESS;
    QString FRootSection = QStringLiteral("\\Software\\");
};

} // namespace qub
