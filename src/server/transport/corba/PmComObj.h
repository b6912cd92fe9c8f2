#pragma once
// COM objects created straight from library files, without a system-wide
// class registry: the type libraries of registered files give class names
// and class ids, and each class id names the file whose DllGetClassObject
// makes it. Two process-wide tables, filled on the main thread (start-up and
// Connect) and only read afterwards.
#include "platform/ComBase.h"

#include <QString>

namespace qub {

// Reads the type library of file (never running the file) and registers, for
// every class, "<library name>.<class name>" (compared without regard to
// case) -> class id and class id -> file. Later registrations replace earlier
// ones. A file without a type library raises EOleSysError.
void RegisterTypeLib(const QString& file);
// RegisterTypeLib for every file of folder matching mask, in the order the
// folder lists them; an empty folder is the current one. The first file that
// is no type library stops the loop with its error.
void RegisterTypeLibs(const QString& folder, const QString& mask);
// The file registered for a class id.
bool FindClassLibrary(const com::CLSID& clsid, QString& file);
// The class id of a registered class name; EOleSysError
// "Класс <name> не зарегистрирован." for an unknown one.
com::CLSID GetClassIDByName(const QString& name);
// A new object of a class (asked for IUnknown): from its registered file, else
// the class is not known to this platform: EOleSysError
// "Класс {<id>} не зарегистрирован.".
com::ComPtr<com::IUnknown> CreateComObjectEx(const com::CLSID& clsid);
// CreateComObjectEx of GetClassIDByName.
com::ComPtr<com::IUnknown> CreateComObjectByName(const QString& name);
// A new object of a class made by the factory of file (loaded by its full
// path and kept loaded). Every failure is raised as an error of its own class
// whose message names the library and the class.
com::ComPtr<com::IUnknown> CreateComObjectFromDll(const com::CLSID& clsid, const QString& file);
// Unloads the module of file when it is loaded and the library agrees;
// answers whether it was unloaded.
bool UnloadComLibrary(const QString& file);
// Forgets every registration (tests).
void ClearComRegistrations();

} // namespace qub
