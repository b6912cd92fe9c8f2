#include "platform/FileSystem.h"
#include <stdexcept>
namespace qub {
QString last_os_error_text() { return {}; }
int last_os_error_code() { return 0; }
void raise_last_os_error() { throw std::runtime_error("not implemented"); }
bool file_exists(const QString&) { return false; }
bool directory_exists(const QString&) { return false; }
quint32 get_file_attributes(const QString&) { return INVALID_FILE_ATTRIBUTES; }
bool set_file_attributes(const QString&, quint32) { return false; }
QDateTime file_last_write(const QString&) { return {}; }
double file_last_write_days(const QString&) { return 0; }
void set_file_last_write(const QString&, const QDateTime&) {}
void set_file_last_write_days(const QString&, double) {}
qint64 file_size(const QString&) { return -1; }
bool move_file(const QString&, const QString&) { return false; }
bool delete_file(const QString&) { return false; }
bool copy_file(const QString&, const QString&, bool) { return false; }
bool create_directory(const QString&) { return false; }
bool force_directories(const QString&) { return false; }
bool remove_directory(const QString&) { return false; }
bool matches_mask(const QString&, const QString&) { return false; }
QStringList find_files(const QString&, const QString&, FindKind) { return {}; }
QStringList find_files_recursive(const QString&, const QString&) { return {}; }
} // namespace qub
