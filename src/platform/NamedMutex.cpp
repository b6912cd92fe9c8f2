#include "platform/NamedMutex.h"
namespace qub {
NamedMutex::NamedMutex(QString n, int fd) : name_(std::move(n)), fd_(fd) {}
NamedMutex::~NamedMutex() = default;
std::unique_ptr<NamedMutex> NamedMutex::create(const QString& n, bool* e) { if (e) *e = false; return std::unique_ptr<NamedMutex>(new NamedMutex(n, -1)); }
std::unique_ptr<NamedMutex> NamedMutex::open_existing(const QString&) { return nullptr; }
bool NamedMutex::is_held(const QString&) { return false; }
QString NamedMutex::lock_file_path(const QString&) { return {}; }
bool NamedMutex::acquire(int) { return false; }
void NamedMutex::release() {}
} // namespace qub
