/*
 * Keeps two process-wide tables, filled from the type libraries of registered files: the
 * upper-cased "<library>.<class>" name mapped to a class id, and the text of a class id mapped to
 * its file. Creation goes from a name to its class id, from the id to the registered file, then to
 * that file's DllGetClassObject, whose class factory makes an IUnknown. Any Exception raised along
 * the way is re-raised with a message naming the library and the class. Registration must come
 * before creation, because an id missing from the table raises REGDB_E_CLASSNOTREG.
 */
#include "server/transport/corba/PmComObj.h"

#include "common/NativePath.h"
#include "platform/ComObj.h"
#include "platform/FileSystem.h"
#include "platform/WinPath.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace qub {

namespace {

const QChar kBackslash = QLatin1Char('\\');

struct ClassTables {
    QMutex lock; // filled on the main thread; the lock keeps worker reads safe anyway
    QHash<QString, com::CLSID> idByName;
    QHash<QString, QString> fileById; // GuidText -> file
};

// A function-local static, built on the first call and shared by every caller in the process.
ClassTables& tables() {
    static ClassTables t;
    return t;
}

[[noreturn]] void class_not_registered(const QString& what) {
    throw EOleSysError(QStringLiteral("Класс ") + what + QStringLiteral(" не зарегистрирован."),
                       com::REGDB_E_CLASSNOTREG);
}

// Re-raises e as an error of its own class with the message naming library and class.
[[noreturn]] void raise_creation_error(const Exception& e, const QString& file, const com::CLSID& clsid) {
    const QString message = QStringLiteral("Ошибка при создании COM-объекта:\r\r") + e.Message() +
                            QStringLiteral("\r\rБиблиотека: ") + file + QStringLiteral("\rКласс: ") +
                            GuidText(clsid);
    // Each branch keeps the fields its class carries (error code, source). Any other Exception
    // becomes a plain Exception that keeps only the new message.
    if (const auto* ole = dynamic_cast<const EOleException*>(&e))
        throw EOleException(message, ole->ErrorCode, ole->Source);
    if (const auto* ole = dynamic_cast<const EOleSysError*>(&e))
        throw EOleSysError(message, ole->ErrorCode);
    if (const auto* os = dynamic_cast<const EOSError*>(&e))
        throw EOSError(message, os->ErrorCode);
    if (dynamic_cast<const EIntfCastError*>(&e))
        throw EIntfCastError(message);
    throw Exception(message);
}

} // namespace

void RegisterTypeLib(const QString& file) {
    const TypeLibInfo info = LoadTypeLib(file);
    ClassTables& t = tables();
    QMutexLocker locker(&t.lock);
    for (const TypeLibClass& c : info.classes) {
        // Names are upper-cased here and in GetClassIDByName, so "Lib.Cls" and "LIB.CLS" are one
        // key. insert replaces an existing key, so the file registered last wins.
        t.idByName.insert((info.name + QLatin1Char('.') + c.name).toUpper(), c.clsid);
        t.fileById.insert(GuidText(c.clsid), file);
    }
}

void RegisterTypeLibs(const QString& folder, const QString& mask) {
    QString dir = NormalizePath(folder);
    QString pattern = NormalizePath(mask);
    // A mask may carry folders of its own ("lib\*.ocx").
    const qsizetype cut = pattern.lastIndexOf(kBackslash);
    if (cut >= 0) {
        dir = dir.isEmpty() ? pattern.left(cut) : dir + kBackslash + pattern.left(cut);
        pattern = pattern.mid(cut + 1);
    }
    // Files are registered by their full path: a library is only ever loaded
    // from where it was found, never searched for by name.
    if (dir.isEmpty() || !is_absolute_path(dir))
        dir = QDir::current().absoluteFilePath(dir.isEmpty() ? QStringLiteral(".") : to_linux_path(dir));
    dir = QDir::cleanPath(to_linux_path(dir));
    // The prefix gets exactly one trailing slash, so the root "/" stays "/" rather than becoming
    // "//".
    const QString prefix = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    for (const QString& name : find_files(dir, pattern, FindKind::Files))
        RegisterTypeLib(prefix + name);
}

bool FindClassLibrary(const com::CLSID& clsid, QString& file) {
    ClassTables& t = tables();
    QMutexLocker locker(&t.lock);
    auto it = t.fileById.constFind(GuidText(clsid));
    if (it == t.fileById.constEnd())
        return false;
    file = it.value();
    return true;
}

com::CLSID GetClassIDByName(const QString& name) {
    ClassTables& t = tables();
    QMutexLocker locker(&t.lock);
    auto it = t.idByName.constFind(name.toUpper());
    if (it == t.idByName.constEnd()) {
        // The lock is released before the throw, so the error is built and raised outside it.
        locker.unlock();
        class_not_registered(name);
    }
    return it.value();
}

com::ComPtr<com::IUnknown> CreateComObjectEx(const com::CLSID& clsid) {
    QString file;
    if (FindClassLibrary(clsid, file))
        return CreateComObjectFromDll(clsid, file);
    // This platform has no system-wide class registry to fall back on.
    class_not_registered(GuidText(clsid));
}

com::ComPtr<com::IUnknown> CreateComObjectByName(const QString& name) {
    return CreateComObjectEx(GetClassIDByName(name));
}

com::ComPtr<com::IUnknown> CreateComObjectFromDll(const com::CLSID& clsid, const QString& file) {
    try {
        // A module already loaded for this file is reused, not loaded a second time.
        void* module = find_loaded_library(file);
        if (!module)
            module = load_library(file);
        auto getClassObject =
            reinterpret_cast<com::DllGetClassObjectProc>(get_proc_address(module, "DllGetClassObject"));
        if (!getClassObject)
            throw EOSError(QStringLiteral("Системная ошибка. Код: 127.\r\nНе найдена указанная процедура"),
                           127);
        com::ComPtr<com::IClassFactory> factory;
        // Any result other than exactly S_OK, or a null factory despite S_OK, counts as having no
        // factory.
        if (getClassObject(clsid, com::IID_IClassFactory, factory.put_void()) != com::S_OK || !factory)
            throw EOleSysError(
                QStringLiteral(
                    "Не найдена подходящая class factory. Возможно, класс неправильно зарегистрирован"),
                com::CLASS_E_CLASSNOTAVAILABLE);
        com::ComPtr<com::IUnknown> object;
        OleCheck(factory->CreateInstance(nullptr, com::IID_IUnknown, object.put_void()), factory.get());
        // A factory that reports success but hands back no object is turned into an E_POINTER
        // error through OleCheck.
        if (!object)
            OleCheck(com::E_POINTER, nullptr);
        return object;
    } catch (const Exception& e) {
        // Every Exception from the steps above, including the ones thrown here, leaves through
        // raise_creation_error. Errors that do not derive from Exception pass through unchanged.
        raise_creation_error(e, file, clsid);
    }
}

bool UnloadComLibrary(const QString& file) {
    // Only looks up a module that is already loaded; it never loads the file just to unload it.
    return free_library(find_loaded_library(file));
}

void ClearComRegistrations() {
    ClassTables& t = tables();
    QMutexLocker locker(&t.lock);
    // Both tables are cleared under one lock, so no reader sees a name whose id has no file.
    t.idByName.clear();
    t.fileById.clear();
}

} // namespace qub
