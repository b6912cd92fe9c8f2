#include "platform/WinPath.h"
namespace qub {
QString to_linux_path(const QString& p) { QString s = p; s.replace(QLatin1Char('\\'), QLatin1Char('/')); return s; }
QString resolve_path(const QString& p) { return to_linux_path(p); }
QString to_native_separators(const QString& p) { QString s = p; s.replace(QLatin1Char('/'), QLatin1Char('\\')); return s; }
bool is_absolute_path(const QString& p) { return p.startsWith(QLatin1Char('/')) || p.startsWith(QLatin1Char('\\')); }
void set_drive_mapping(QChar, const QString&) {}
void set_share_mapping(const QString&, const QString&, const QString&) {}
void reset_path_mappings() {}
QString path_mapping_file() { return {}; }
} // namespace qub
