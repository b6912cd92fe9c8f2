#pragma once
// The program's side of COM objects: the COM error that carries a library's
// own message, the interface-cast error, texts and variants converted to and
// from the system's types, type libraries read from library files, and
// library modules loaded by full path.
#include "common/Exceptions.h"
#include "platform/ComBase.h"

#include <QList>
#include <QString>
#include <QVariant>

namespace qub {

// An object did not provide the interface it was asked for.
class EIntfCastError : public Exception {
public:
    using Exception::Exception;
    QString className() const override { return QStringLiteral("EIntfCastError"); }
};

// A GUID in the text form "{XXXXXXXX-...}".
QString GuidText(const com::GUID& g);

// Raises the COM error (EOleException) for a failed result: its message is the
// failing object's own description (IErrorInfo) when it gives one, else the
// system text of the code. Does nothing for a success.
void OleCheck(com::HRESULT hr, com::IUnknown* source);
// The system text of a COM result ("Неопознанная ошибка", ...).
QString ComResultText(com::HRESULT hr);

// Asks object for an interface; EIntfCastError "Интерфейс не поддерживается" when it has none.
template <class T> com::ComPtr<T> ComCast(com::IUnknown* object, const com::IID& iid) {
    com::ComPtr<T> out;
    if (!object || com::FAILED(object->QueryInterface(iid, out.put_void())) || !out)
        throw EIntfCastError(QStringLiteral("Интерфейс не поддерживается"));
    return out;
}

// A wide text of the task allocator from a QString (the caller owns it).
com::OLESTR OleStrFromQString(const QString& text);
// A QString from a wide text (not freed).
QString QStringFromOleStr(const char16_t* text);
// A QString from a wide text that the callee allocated; the text is freed.
QString TakeOleStr(com::OLESTR text);

// A variant of the system from one that crossed the boundary: Empty, Null,
// integers, Booleans, texts, and arrays as QVariantList.
QVariant QVariantFromVariant(const com::VARIANT& v);
// The crossing form of a system variant (the caller clears it with VariantClear).
// Raises EVariantError for types that cannot cross.
void VariantFromQVariant(const QVariant& value, com::VARIANT* out);

// One class of a type library.
struct TypeLibClass {
    QString name;
    com::CLSID clsid;
};
// The type library of a library file.
struct TypeLibInfo {
    QString name;
    QList<TypeLibClass> classes;
};
// Reads the type library a library file carries, without loading or running
// the file. A file that cannot be read, is no ELF file or carries no type
// library raises EOleSysError TYPE_E_CANTLOADLIBRARY naming the file.
TypeLibInfo LoadTypeLib(const QString& fileName);

// A module loaded from a library file by its full path; it stays loaded until
// free_library. A failed load raises EOSError with the loader's reason.
void* load_library(const QString& fullPath);
// The module of fullPath when it is loaded already, else null.
void* find_loaded_library(const QString& fullPath);
// An export of a module; null when missing.
void* get_proc_address(void* module, const char* name);
// Unloads a module when the library agrees (DllCanUnloadNow, when exported,
// answers S_OK); answers whether it was unloaded.
bool free_library(void* module);

} // namespace qub
