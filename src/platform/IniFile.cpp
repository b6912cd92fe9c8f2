#include "platform/IniFile.h"
namespace qub {
IniFile::IniFile() = default;
IniFile::IniFile(const QString& f) : file_name_(f) {}
void IniFile::load_file(const QString& f) { file_name_ = f; }
void IniFile::load_bytes(const QByteArray&) {}
void IniFile::load_text(const QString&) {}
void IniFile::save() const {}
void IniFile::save_as(const QString& f) { file_name_ = f; }
QString IniFile::text() const { return {}; }
QByteArray IniFile::bytes() const { return {}; }
bool IniFile::section_exists(const QString&) const { return false; }
bool IniFile::value_exists(const QString&, const QString&) const { return false; }
QString IniFile::read_string(const QString&, const QString&, const QString& d) const { return d; }
qint64 IniFile::read_int(const QString&, const QString&, qint64 d) const { return d; }
bool IniFile::read_bool(const QString&, const QString&, bool d) const { return d; }
void IniFile::write_string(const QString&, const QString&, const QString&) {}
void IniFile::write_int(const QString&, const QString&, qint64) {}
void IniFile::write_bool(const QString&, const QString&, bool) {}
QStringList IniFile::sections() const { return {}; }
QStringList IniFile::section_keys(const QString&) const { return {}; }
QStringList IniFile::section_values(const QString&) const { return {}; }
void IniFile::erase_section(const QString&) {}
void IniFile::erase_key(const QString&, const QString&) {}
void IniFile::clear() { sections_.clear(); }
QString get_private_profile_string(const QString&, const QString&, const QString& d, const QString&) { return d; }
int get_private_profile_int(const QString&, const QString&, int d, const QString&) { return d; }
QStringList get_private_profile_keys(const QString&, const QString&) { return {}; }
QStringList get_private_profile_section(const QString&, const QString&) { return {}; }
QStringList get_private_profile_section_names(const QString&) { return {}; }
bool write_private_profile_string(const QString&, const QString&, const QString&, const QString&) { return false; }
} // namespace qub
