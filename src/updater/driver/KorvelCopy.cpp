/*
 * Keeps a temporary copy of a library from the program folder for as long as the object lives:
 * Install copies and registers it, and the destructor unloads and deletes it.
 */
#include "updater/driver/KorvelCopy.h"

#include "common/Exceptions.h"
#include "common/Utils.h"
#include "platform/FileSystem.h"
#include "platform/KnownFolders.h"
#include "server/transport/corba/PmComObj.h"

namespace qub {

TKorvelLibraryCopy::~TKorvelLibraryCopy() {
    if (FPath.isEmpty())
        return;
    try {
        // The copy is unloaded before it is deleted; a failed delete and any std::exception are
        // logged, so the destructor never throws.
        UnloadComLibrary(FPath);
        if (file_exists(FPath) && !delete_file(FPath))
            WriteLog(last_os_error_text());
    } catch (const std::exception& e) {
        LogException(e);
    }
}

void TKorvelLibraryCopy::Install(const QString& copyName) {
    const QString source = program_folder() + QStringLiteral("/korvel.dll");
    if (!file_exists(source))
        return;
    try {
        const QString copy = private_temp_folder() + QLatin1Char('/') + copyName;
        // From here the copy is removed on the way out, also when it is incomplete.
        FPath = copy;
        if (!copy_file(source, copy, false))
            raise_last_os_error();
        RegisterTypeLib(copy);
    } catch (const std::exception& e) {
        LogException(e);
    }
}

} // namespace qub
