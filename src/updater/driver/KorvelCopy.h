#pragma once
// The temporary copy of the CORBA library: the updater runs the CORBA
// transport from korvel.dll.!!! in its private temporary folder, so that
// korvel.dll in the program folder stays replaceable by the update.
#include <QString>

namespace qub {

class TKorvelLibraryCopy {
public:
    TKorvelLibraryCopy() = default;
    // On every way out: unloads the module loaded from the copy (when the
    // library agrees) and deletes the copy.
    ~TKorvelLibraryCopy();
    TKorvelLibraryCopy(const TKorvelLibraryCopy&) = delete;
    TKorvelLibraryCopy& operator=(const TKorvelLibraryCopy&) = delete;

    // When korvel.dll exists in the program's folder, copies it over
    // korvel.dll.!!! in the private temporary folder and registers the
    // copy's classes. A copy or registration that fails is logged and the
    // start goes on: only a CORBA connection needs the library, and it then
    // reports the library's own error. A run beside the updates (staging)
    // names its own copy, so that no run replaces a library another has loaded.
    void Install(const QString& copyName = QStringLiteral("korvel.dll.!!!"));
    // Full path of the copy, empty when there is none.
    QString Path() const { return FPath; }

private:
    QString FPath;
};

} // namespace qub
