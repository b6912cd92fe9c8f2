/*
 * Typed registry values in two layers. RegistryAccessor holds a hive, an access right and at most
 * one open RegistryKey, and turns each typed read or write into a RegValue: DWord for integers and
 * booleans, String or ExpandString for text, eight little-endian Binary bytes for doubles, dates
 * and currency. Failures become ERegistryException or a false result. TPmRegistry owns an
 * accessor, names its key as FRootSection + FSection, reopens it (creating it when missing) before
 * each read and closes it after each write. DeleteValue acts on whatever key an earlier call left
 * open.
 */
#include "settings/PmRegistry.h"

#include <QtEndian>
#include <cmath>
#include <cstring>

namespace qub {

namespace {

QString invalidType(const QString& name) {
    return QStringLiteral("Invalid data type for '%1'").arg(name);
}
QString getFailed(const QString& name) {
    return QStringLiteral("Failed to get data for '%1'").arg(name);
}
QString setFailed(const QString& name) {
    return QStringLiteral("Failed to set data for '%1'").arg(name);
}

// The bytes are little-endian on any host, the layout readDouble and ReadCurrency expect.
QByteArray doubleBytes(double value) {
    QByteArray bytes(sizeof(double), '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

} // namespace

// ---------------------------------------------------------------- RegistryAccessor

void RegistryAccessor::SetRootKey(RegHive hive) {
    // The open key belongs to the old hive, so only a real change closes it.
    if (hive == hive_)
        return;
    CloseKey();
    hive_ = hive;
}

bool RegistryAccessor::OpenKey(const QString& path, bool can_create) {
    CloseKey();
    try {
        // Only exactly KEY_READ opens read-only; KEY_WRITE and KEY_ALL_ACCESS both open writable.
        // Any Exception from the open leaves no key open and makes the result false.
        const bool read_only = access_ == KEY_READ;
        key_ = RegistryKey::open(hive_, path, can_create, read_only);
    } catch (const Exception&) {
        key_.reset();
    }
    return key_ != nullptr;
}

void RegistryAccessor::CloseKey() {
    key_.reset();
}

QString RegistryAccessor::CurrentPath() const {
    return key_ ? key_->path() : QString();
}

// An error while checking answers false, the same as a missing key.
bool RegistryAccessor::KeyExists(const QString& path) const {
    try {
        return registry_key_exists(hive_, path);
    } catch (const Exception&) {
        return false;
    }
}

bool RegistryAccessor::DeleteKey(const QString& path) {
    try {
        return registry_delete_key(hive_, path);
    } catch (const Exception&) {
        return false;
    }
}

// Without an open key this answers false; it never opens one.
bool RegistryAccessor::ValueExists(const QString& name) const {
    return key_ && key_->value_exists(name);
}

bool RegistryAccessor::DeleteValue(const QString& name) {
    if (!key_)
        return false;
    try {
        return key_->delete_value(name);
    } catch (const Exception&) {
        return false;
    }
}

RegType RegistryAccessor::GetDataType(const QString& name) const {
    return key_ ? key_->value_type(name) : RegType::None;
}

// Shared by all readers: no open key and a missing value both give "Failed to get data"; callers
// check the type.
RegValue RegistryAccessor::readTyped(const QString& name) const {
    std::optional<RegValue> value;
    if (key_)
        value = key_->read_value(name);
    if (!value)
        throw ERegistryException(getFailed(name));
    return *value;
}

int RegistryAccessor::ReadInteger(const QString& name) const {
    const RegValue value = readTyped(name);
    if (value.type != RegType::DWord)
        throw ERegistryException(invalidType(name));
    // WriteInteger(-1) stores 4294967295, and this cast reads it back as -1.
    return static_cast<int>(value.dword);
}

bool RegistryAccessor::ReadBool(const QString& name) const {
    // Any nonzero DWord is true, 2 as well as 1.
    return ReadInteger(name) != 0;
}

QString RegistryAccessor::ReadString(const QString& name) const {
    const RegValue value = readTyped(name);
    if (value.type != RegType::String && value.type != RegType::ExpandString)
        throw ERegistryException(invalidType(name));
    return value.text;
}

double RegistryAccessor::readDouble(const QString& name) const {
    const RegValue value = readTyped(name);
    // The Binary value must be exactly eight bytes; a four-byte value fails as an invalid type.
    if (value.type != RegType::Binary || value.binary.size() != qsizetype(sizeof(double)))
        throw ERegistryException(invalidType(name));
    return qFromLittleEndian<double>(value.binary.constData());
}

double RegistryAccessor::ReadFloat(const QString& name) const {
    return readDouble(name);
}

double RegistryAccessor::ReadCurrency(const QString& name) const {
    const RegValue value = readTyped(name);
    if (value.type != RegType::Binary || value.binary.size() != qsizetype(sizeof(qint64)))
        throw ERegistryException(invalidType(name));
    // Fixed point with four decimals: a stored 12345 reads as 1.2345.
    return double(qFromLittleEndian<qint64>(value.binary.constData())) / 10000.0;
}

// Date and time values share the eight-byte double layout of ReadFloat.
TDateTime RegistryAccessor::ReadDate(const QString& name) const {
    return readDouble(name);
}
TDateTime RegistryAccessor::ReadDateTime(const QString& name) const {
    return readDouble(name);
}
TDateTime RegistryAccessor::ReadTime(const QString& name) const {
    return readDouble(name);
}

int RegistryAccessor::ReadBinaryData(const QString& name, QByteArray& buffer, int buf_size) const {
    const RegValue value = readTyped(name);
    // A value stored with type None is accepted as well as Binary.
    if (value.type != RegType::Binary && value.type != RegType::None)
        throw ERegistryException(invalidType(name));
    // A value longer than buf_size fails instead of being cut. Otherwise buffer is replaced as a
    // whole and the size is returned.
    if (value.binary.size() > buf_size)
        throw ERegistryException(getFailed(name));
    buffer = value.binary;
    return int(value.binary.size());
}

void RegistryAccessor::writeValue(const QString& name, const RegValue& value) {
    // Writing without an open key fails with the same message as a failed write.
    if (!key_)
        throw ERegistryException(setFailed(name));
    try {
        key_->write_value(name, value);
    } catch (const Exception&) {
        throw ERegistryException(setFailed(name));
    }
}

void RegistryAccessor::WriteInteger(const QString& name, int value) {
    RegValue v;
    v.type = RegType::DWord;
    v.dword = static_cast<quint32>(value);
    writeValue(name, v);
}

void RegistryAccessor::WriteBool(const QString& name, bool value) {
    WriteInteger(name, value ? 1 : 0);
}

void RegistryAccessor::WriteString(const QString& name, const QString& value) {
    RegValue v;
    v.type = RegType::String;
    v.text = value;
    writeValue(name, v);
}

void RegistryAccessor::WriteExpandString(const QString& name, const QString& value) {
    RegValue v;
    v.type = RegType::ExpandString;
    v.text = value;
    writeValue(name, v);
}

void RegistryAccessor::WriteFloat(const QString& name, double value) {
    RegValue v;
    v.type = RegType::Binary;
    v.binary = doubleBytes(value);
    writeValue(name, v);
}

void RegistryAccessor::WriteCurrency(const QString& name, double value) {
    RegValue v;
    v.type = RegType::Binary;
    v.binary = QByteArray(sizeof(qint64), '\0');
    // Rounded to the nearest unit, halves away from zero: 1.23456 becomes 12346 and reads back as
    // 1.2346.
    qToLittleEndian(static_cast<qint64>(std::llround(value * 10000.0)), v.binary.data());
    writeValue(name, v);
}

void RegistryAccessor::WriteDate(const QString& name, TDateTime value) {
    WriteFloat(name, value);
}
void RegistryAccessor::WriteDateTime(const QString& name, TDateTime value) {
    WriteFloat(name, value);
}
void RegistryAccessor::WriteTime(const QString& name, TDateTime value) {
    WriteFloat(name, value);
}

void RegistryAccessor::WriteBinaryData(const QString& name, const QByteArray& buffer, int buf_size) {
    RegValue v;
    v.type = RegType::Binary;
    // A negative buf_size stores an empty value; one larger than buffer stores all of buffer.
    v.binary = buffer.left(qMax(0, buf_size));
    writeValue(name, v);
}

// ---------------------------------------------------------------- TPmRegistry

TPmRegistry::TPmRegistry() : FReg(std::make_unique<RegistryAccessor>()) {
    // The defaults match FTypeSection and FTypeAccess, so the setters start in step with the
    // accessor.
    FReg->SetRootKey(RegHive::CurrentUser);
    FReg->SetAccess(KEY_ALL_ACCESS);
}

std::unique_ptr<TPmRegistry> TPmRegistry::CreateSection(const QString& aSection) {
    auto reg = std::make_unique<TPmRegistry>();
    reg->SetSection(aSection);
    return reg;
}

TPmRegistry::~TPmRegistry() = default;

void TPmRegistry::SetRootSection(const QString& value) {
    FRootSection = value;
    // The final backslash lets the section be appended directly: "\Software\Foo" plus "App" gives
    // "\Software\Foo\App".
    if (!FRootSection.isEmpty() && !FRootSection.endsWith(QLatin1Char('\\')))
        FRootSection += QLatin1Char('\\');
}

void TPmRegistry::SetTypeSection(TTypeSection value) {
    FTypeSection = value;
    // Any value other than tHKEY_LOCAL_MACHINE selects CurrentUser; a change of hive closes the
    // open key in SetRootKey.
    FReg->SetRootKey(value == tHKEY_LOCAL_MACHINE ? RegHive::LocalMachine : RegHive::CurrentUser);
}

void TPmRegistry::SetTypeAccess(TTypeAccess value) {
    if (value == FTypeAccess)
        return;
    FTypeAccess = value;
    switch (value) {
    case tKEY_ALL_ACCESS:
        FReg->SetAccess(KEY_ALL_ACCESS);
        break;
    case tKEY_READ:
        FReg->SetAccess(KEY_READ);
        break;
    case tKEY_WRITE:
        FReg->SetAccess(KEY_WRITE);
        break;
    }
}

QString TPmRegistry::FullPathText() const {
    // The hive name is followed directly by the path, e.g. "HKEY_CURRENT_USER\Software\App".
    const QString hive = FReg->RootKey() == RegHive::LocalMachine ? QStringLiteral("HKEY_LOCAL_MACHINE")
                                                                  : QStringLiteral("HKEY_CURRENT_USER");
    return hive + FRootSection + FSection;
}

void TPmRegistry::Open() {
    FReg->CloseKey();
    // can_create is true, so a missing key is created, and Open raises only when the key can
    // neither be opened nor created.
    if (!FReg->OpenKey(FRootSection + FSection, true))
        throw Exception(
            QStringLiteral("Impossible to open section in the registry, the path:  %1").arg(FullPathText()));
}

void TPmRegistry::Close() {
    FReg->CloseKey();
}

bool TPmRegistry::ValueExists(const QString& name) {
    Open();
    return FReg->ValueExists(name);
}

// The key is deleted by path, whether or not it is open.
bool TPmRegistry::DeleteKey() {
    return FReg->DeleteKey(FRootSection + FSection);
}

bool TPmRegistry::DeleteValue(const QString& name) {
    // After any write the key is closed, so this answers false until a read or ValueExists opens
    // the key again.
    return FReg->DeleteValue(name);
}

void TPmRegistry::SetSectionWithRules(const QString& aSection) {
    if (aSection.isEmpty())
        return;
    // "Empty" in any case clears the section, so the key becomes the root section itself.
    if (aSection.compare(QLatin1String("Empty"), Qt::CaseInsensitive) == 0)
        SetSection(QString());
    else
        SetSection(aSection);
}

void TPmRegistry::requireValue(const QString& name) {
    // Opening creates the key when missing, so a strict read of a new section leaves an empty key
    // behind and then raises.
    Open();
    if (!FReg->ValueExists(name))
        throw Exception(
            QStringLiteral("Parameter %1 not found in the registry, the path: %2").arg(name, FullPathText()));
}

bool TPmRegistry::ReadBool(const QString& name) {
    requireValue(name);
    return FReg->ReadBool(name);
}
double TPmRegistry::ReadCurrency(const QString& name) {
    requireValue(name);
    return FReg->ReadCurrency(name);
}
TDateTime TPmRegistry::ReadDate(const QString& name) {
    requireValue(name);
    return FReg->ReadDate(name);
}
TDateTime TPmRegistry::ReadDateTime(const QString& name) {
    requireValue(name);
    return FReg->ReadDateTime(name);
}
double TPmRegistry::ReadFloat(const QString& name) {
    requireValue(name);
    return FReg->ReadFloat(name);
}
int TPmRegistry::ReadInteger(const QString& name) {
    requireValue(name);
    return FReg->ReadInteger(name);
}
QString TPmRegistry::ReadString(const QString& name) {
    requireValue(name);
    return FReg->ReadString(name);
}
TDateTime TPmRegistry::ReadTime(const QString& name) {
    requireValue(name);
    return FReg->ReadTime(name);
}
int TPmRegistry::ReadBinaryData(const QString& name, QByteArray& buffer, int buf_size) {
    requireValue(name);
    return FReg->ReadBinaryData(name, buffer, buf_size);
}

// Each expansion defines a reader with a default. The default covers only an absent value; a value
// of the wrong type still raises ERegistryException.
#define QUB_READ_DEFAULT(Type, Method)                                                                       \
    Type TPmRegistry::Method(const QString& name, Type def) {                                                \
        Open();                                                                                              \
        return FReg->ValueExists(name) ? FReg->Method(name) : def;                                           \
    }
QUB_READ_DEFAULT(bool, ReadBool)
QUB_READ_DEFAULT(double, ReadCurrency)
QUB_READ_DEFAULT(TDateTime, ReadDate)
QUB_READ_DEFAULT(TDateTime, ReadDateTime)
QUB_READ_DEFAULT(double, ReadFloat)
QUB_READ_DEFAULT(int, ReadInteger)
QUB_READ_DEFAULT(TDateTime, ReadTime)
#undef QUB_READ_DEFAULT

QString TPmRegistry::ReadString(const QString& name, const QString& def) {
    Open();
    return FReg->ValueExists(name) ? FReg->ReadString(name) : def;
}

template <typename Fn> void TPmRegistry::writeAndClose(Fn&& write) {
    // When Open raises, no key is open and nothing is written. A failed write still closes the key
    // and rethrows the same exception.
    Open();
    try {
        write();
    } catch (...) {
        FReg->CloseKey();
        throw;
    }
    FReg->CloseKey();
}

void TPmRegistry::WriteBool(const QString& name, bool value) {
    writeAndClose([&] { FReg->WriteBool(name, value); });
}
void TPmRegistry::WriteCurrency(const QString& name, double value) {
    writeAndClose([&] { FReg->WriteCurrency(name, value); });
}
void TPmRegistry::WriteDate(const QString& name, TDateTime value) {
    writeAndClose([&] { FReg->WriteDate(name, value); });
}
void TPmRegistry::WriteDateTime(const QString& name, TDateTime value) {
    writeAndClose([&] { FReg->WriteDateTime(name, value); });
}
void TPmRegistry::WriteFloat(const QString& name, double value) {
    writeAndClose([&] { FReg->WriteFloat(name, value); });
}
void TPmRegistry::WriteInteger(const QString& name, int value) {
    writeAndClose([&] { FReg->WriteInteger(name, value); });
}
void TPmRegistry::WriteString(const QString& name, const QString& value) {
    writeAndClose([&] { FReg->WriteString(name, value); });
}
void TPmRegistry::WriteExpandString(const QString& name, const QString& value) {
    writeAndClose([&] { FReg->WriteExpandString(name, value); });
}
void TPmRegistry::WriteTime(const QString& name, TDateTime value) {
    writeAndClose([&] { FReg->WriteTime(name, value); });
}
void TPmRegistry::WriteBinaryData(const QString& name, const QByteArray& buffer, int buf_size) {
    writeAndClose([&] { FReg->WriteBinaryData(name, buffer, buf_size); });
}

} // namespace qub
