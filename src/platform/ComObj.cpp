/*
 * Bridges the program's Qt values and the COM layer. A failed HRESULT becomes an EOleException
 * that carries the object's IErrorInfo description or a fixed text. Wide strings and VARIANTs
 * convert both ways, and arrays are handled by recursion. A type library is read as a text record
 * from a named ELF section, and the file is never loaded. Modules are opened with dlopen by
 * resolved full path and cached in one mutex-guarded map from path to handle: load_library returns
 * the cached handle when there is one, find_loaded_library only looks it up, and free_library
 * erases the entry and then calls dlclose.
 */
#include "platform/ComObj.h"

#include "common/Variants.h"
#include "platform/WinPath.h"

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <cerrno>
#include <dlfcn.h>
#include <elf.h>

namespace qub {

namespace {

// Type libraries are small; a larger section is not one.
constexpr quint64 kMaxTypeLibSize = 1 << 20;

// Every type-library failure ends here, so callers always get EOleSysError with
// TYPE_E_CANTLOADLIBRARY, the file name as the caller gave it, and a short reason. Because it is
// noreturn, the branches that call it need no return value.
[[noreturn]] void no_type_library(const QString& file, const QString& why) {
    throw EOleSysError(QStringLiteral("Ошибка загрузки библиотеки типов/DLL.\r\n%1: %2").arg(file, why),
                       com::TYPE_E_CANTLOADLIBRARY);
}

// Copies exactly sizeof(T) raw bytes at offset into out, with no byte-order conversion. A failed
// seek or a short read at the end of the file answers false, and out may then be partly filled.
template <class T> bool read_at(QFile& f, quint64 offset, T& out) {
    return f.seek(qint64(offset)) && f.read(reinterpret_cast<char*>(&out), sizeof(T)) == qint64(sizeof(T));
}

// The content of a named section of an ELF file (64 or 32 bits, little endian).
template <class Ehdr, class Shdr> QByteArray elf_section(QFile& f, const QString& file, const char* wanted) {
    // The header is rejected when its section entry size differs from sizeof(Shdr), which would
    // break the index arithmetic in header(). It is also rejected when the section count is 0 or
    // when the name-table index lies past the last section.
    Ehdr eh{};
    if (!read_at(f, 0, eh) || eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 ||
        eh.e_shstrndx >= eh.e_shnum)
        no_type_library(file, QStringLiteral("нет таблицы разделов"));
    const quint64 size = quint64(f.size());
    // Reads entry index of the table at e_shoff. A table that runs past the end of the file
    // throws, so no zero-filled header is ever used.
    auto header = [&](quint64 index) {
        Shdr sh{};
        if (!read_at(f, quint64(eh.e_shoff) + index * sizeof(Shdr), sh))
            no_type_library(file, QStringLiteral("таблица разделов обрезана"));
        return sh;
    };
    const Shdr names = header(eh.e_shstrndx);
    // The offset is checked before the size, and the size is compared with size - offset, so
    // offset + size is never computed and cannot overflow. For example, a 4096-byte file with
    // sh_offset 4000 allows an sh_size of at most 96.
    if (quint64(names.sh_offset) > size || quint64(names.sh_size) > size - quint64(names.sh_offset) ||
        names.sh_size > kMaxTypeLibSize)
        no_type_library(file, QStringLiteral("повреждены имена разделов"));
    f.seek(qint64(names.sh_offset));
    const QByteArray nameTable = f.read(qint64(names.sh_size));
    // Headers are scanned in index order and the first section whose name matches wins. A name
    // index past the table skips that entry instead of reading outside nameTable.
    for (quint64 i = 0; i < eh.e_shnum; ++i) {
        const Shdr sh = header(i);
        if (quint64(sh.sh_name) >= quint64(nameTable.size()))
            continue;
        if (qstrcmp(nameTable.constData() + sh.sh_name, wanted) != 0)
            continue;
        // A SHT_NOBITS section has no bytes in the file. A matching section that is SHT_NOBITS,
        // does not fit in the file, or exceeds kMaxTypeLibSize fails the whole load; the search
        // does not go on to later sections.
        if (sh.sh_type == SHT_NOBITS || quint64(sh.sh_offset) > size ||
            quint64(sh.sh_size) > size - quint64(sh.sh_offset) || sh.sh_size > kMaxTypeLibSize)
            no_type_library(file, QStringLiteral("поврежден раздел библиотеки типов"));
        f.seek(qint64(sh.sh_offset));
        return f.read(qint64(sh.sh_size));
    }
    // Reached only when no section carries the wanted name.
    no_type_library(file, QStringLiteral("нет библиотеки типов"));
}

[[noreturn]] void out_of_memory() {
    throw Exception(QStringLiteral("Недостаточно памяти"));
}

// Keys are the output of resolve_path, so two spellings that resolve to one path share one entry.
// byPath is read or changed only while lock is held.
struct Modules {
    QMutex lock;
    QMap<QString, void*> byPath; // canonical path -> handle
};

// A function-local static is built on first use, and C++ makes that first construction
// thread-safe.
Modules& modules() {
    static Modules m;
    return m;
}

} // namespace

QString GuidText(const com::GUID& g) {
    return QString::fromStdString(com::GuidToString(g));
}

// Only the listed codes have their own text. Every other code, failures included, gets the generic
// text, so OleCheck never ends up with an empty message.
QString ComResultText(com::HRESULT hr) {
    switch (hr) {
    case com::E_NOTIMPL:
        return QStringLiteral("Не реализовано");
    case com::E_NOINTERFACE:
        return QStringLiteral("Интерфейс не поддерживается");
    case com::E_POINTER:
        return QStringLiteral("Недопустимый указатель");
    case com::E_ABORT:
        return QStringLiteral("Операция прервана");
    case com::E_OUTOFMEMORY:
        return QStringLiteral("Недостаточно памяти для завершения операции");
    case com::E_INVALIDARG:
        return QStringLiteral("Параметр задан неверно");
    case com::CLASS_E_NOAGGREGATION:
        return QStringLiteral("Класс не поддерживает агрегацию (или объект класса удаленный)");
    case com::CLASS_E_CLASSNOTAVAILABLE:
        return QStringLiteral("Фабрика классов не может предоставить запрошенный класс");
    case com::REGDB_E_CLASSNOTREG:
        return QStringLiteral("Класс не зарегистрирован");
    default:
        return QStringLiteral("Неопознанная ошибка");
    }
}

// The description is requested from the object itself through QueryInterface. The fixed text for
// hr is used when that query fails, when GetDescription fails, or when the description is empty.
void OleCheck(com::HRESULT hr, com::IUnknown* source) {
    if (com::SUCCEEDED(hr))
        return;
    QString message;
    if (source) {
        com::ComPtr<com::IErrorInfo> info;
        if (com::SUCCEEDED(source->QueryInterface(com::IID_IErrorInfo, info.put_void())) && info) {
            com::OLESTR text = nullptr;
            if (com::SUCCEEDED(info->GetDescription(&text)))
                message = TakeOleStr(text);
        }
    }
    if (message.isEmpty())
        message = ComResultText(hr);
    throw EOleException(message, hr);
}

// Copies text.size() UTF-16 units, so NULs inside the text are kept. When the allocator returns
// null, an Exception is thrown instead of a null pointer being returned.
com::OLESTR OleStrFromQString(const QString& text) {
    com::OLESTR p = com::OleStrAlloc(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), std::size_t(text.size())));
    if (!p)
        out_of_memory();
    return p;
}

// A null pointer gives a null QString. Otherwise the text is read up to its first NUL.
QString QStringFromOleStr(const char16_t* text) {
    return text ? QString::fromUtf16(text) : QString();
}

QString TakeOleStr(com::OLESTR text) {
    const QString s = QStringFromOleStr(text);
    com::CoTaskMemFree(text);
    return s;
}

// VT_BOOL counts any nonzero value as true. Arrays convert element by element through recursion,
// so nested arrays become nested lists, and a null parray gives an empty list. Every vt not
// listed, such as VT_R8, throws EVariantError.
QVariant QVariantFromVariant(const com::VARIANT& v) {
    switch (v.vt) {
    case com::VT_EMPTY:
        return MakeEmpty();
    case com::VT_NULL:
        return MakeNull();
    case com::VT_I4:
        return QVariant(int(v.lVal));
    case com::VT_BOOL:
        return QVariant(v.boolVal != 0);
    case com::VT_BSTR:
        return QVariant(QStringFromOleStr(v.bstrVal));
    case com::VT_ARRAY | com::VT_VARIANT: {
        QVariantList list;
        if (v.parray)
            for (std::uint32_t i = 0; i < v.parray->count; ++i)
                list.append(QVariantFromVariant(v.parray->data[i]));
        return QVariant(list);
    }
    default:
        throw EVariantError(QStringLiteral("Недопустимый тип варианта"));
    }
}

// out is cleared first, so it must already hold a valid variant. An Empty value is simply left in
// that cleared state.
void VariantFromQVariant(const QVariant& value, com::VARIANT* out) {
    com::VariantClear(out);
    if (IsEmpty(value))
        return;
    if (IsNull(value)) {
        out->vt = com::VT_NULL;
        return;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        out->vt = com::VT_BOOL;
        out->boolVal = value.toBool() ? com::VARIANT_TRUE : com::VARIANT_FALSE;
        return;
    case QMetaType::Int:
    // Short and unsigned short values widen into the 32-bit VT_I4.
    case QMetaType::Short:
    case QMetaType::UShort:
        out->vt = com::VT_I4;
        out->lVal = value.toInt();
        return;
    case QMetaType::QString:
        out->vt = com::VT_BSTR;
        out->bstrVal = OleStrFromQString(value.toString());
        return;
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList list = value.toList();
        com::SAFEARRAY* array = com::SafeArrayCreateVector(std::uint32_t(list.size()));
        if (!array)
            out_of_memory();
        // The array is attached to out before its elements are filled, so if an element throws,
        // the partly filled array stays with out.
        out->vt = com::VT_ARRAY | com::VT_VARIANT;
        out->parray = array;
        for (qsizetype i = 0; i < list.size(); ++i)
            VariantFromQVariant(list[i], &array->data[i]);
        return;
    }
    default:
        throw EVariantError(QStringLiteral("Недопустимый тип варианта"));
    }
}

// After the cut at the first NUL, the section is read as UTF-8 lines, with blank lines dropped.
// The first line must be QUBTLB1, followed by one "library <name>" line and any number of "coclass
// <name> <guid>" lines. For example, QUBTLB1 / library Foo / coclass Bar {guid} gives the name Foo
// and one class Bar.
TypeLibInfo LoadTypeLib(const QString& fileName) {
    QFile f(resolve_path(fileName));
    if (!f.open(QIODevice::ReadOnly))
        no_type_library(fileName, QStringLiteral("файл не удалось открыть"));
    // Only ELF files in little-endian order are accepted, checked through the magic bytes and
    // EI_DATA. EI_CLASS then picks the 64- or 32-bit header layout.
    unsigned char ident[EI_NIDENT] = {};
    if (f.read(reinterpret_cast<char*>(ident), EI_NIDENT) != EI_NIDENT ||
        std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_DATA] != ELFDATA2LSB)
        no_type_library(fileName, QStringLiteral("не файл библиотеки"));
    QByteArray data;
    if (ident[EI_CLASS] == ELFCLASS64)
        data = elf_section<Elf64_Ehdr, Elf64_Shdr>(f, fileName, QUB_TYPELIB_SECTION);
    else if (ident[EI_CLASS] == ELFCLASS32)
        data = elf_section<Elf32_Ehdr, Elf32_Shdr>(f, fileName, QUB_TYPELIB_SECTION);
    else
        no_type_library(fileName, QStringLiteral("не файл библиотеки"));
    // The section may be padded with NULs, so the text ends at the first one.
    const qsizetype end = data.indexOf('\0');
    if (end >= 0)
        data.truncate(end);
    const QStringList lines = QString::fromUtf8(data).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty() || lines[0] != QLatin1String("QUBTLB1"))
        no_type_library(fileName, QStringLiteral("неизвестный формат библиотеки типов"));
    TypeLibInfo info;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList parts = lines[i].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // Only the first library line sets the name. A second library line has two parts, so it
        // fails the coclass check below and the whole file is rejected.
        if (parts.size() == 2 && parts[0] == QLatin1String("library") && info.name.isEmpty()) {
            info.name = parts[1];
            continue;
        }
        TypeLibClass c;
        if (parts.size() != 3 || parts[0] != QLatin1String("coclass") ||
            !com::ParseGuid(parts[2].toStdString(), c.clsid))
            no_type_library(fileName, QStringLiteral("неверная запись библиотеки типов: ") + lines[i]);
        c.name = parts[1];
        info.classes.append(c);
    }
    if (info.name.isEmpty())
        no_type_library(fileName, QStringLiteral("библиотека типов без имени"));
    return info;
}

void* load_library(const QString& fullPath) {
    const QString path = resolve_path(fullPath);
    // A bare name would be searched for on the library path: only full paths are loaded.
    if (!path.startsWith(QLatin1Char('/')))
        throw EOSError(
            QStringLiteral("Системная ошибка. Код: %1.\r\n%2: путь не полный").arg(ENOENT).arg(fullPath),
            ENOENT);
    // The lock covers the lookup, dlopen and insert together, so two threads that load one path
    // get one handle and one map entry.
    QMutexLocker locker(&modules().lock);
    if (void* known = modules().byPath.value(path))
        return known;
    // Clears any stale dlerror text, so the text read after a failure belongs to this dlopen.
    dlerror();
    // RTLD_NOW resolves every symbol at load time, so a missing symbol fails here and not at its
    // first call. RTLD_LOCAL keeps this library's symbols out of the resolution of libraries
    // loaded later.
    void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw EOSError(QStringLiteral("Системная ошибка. Код: %1.\r\n%2")
                           .arg(ENOEXEC)
                           .arg(why ? QString::fromLocal8Bit(why) : fullPath),
                       ENOEXEC);
    }
    modules().byPath.insert(path, handle);
    return handle;
}

// The path is resolved the same way load_library resolves it, so a different spelling of a loaded
// path still finds the same handle.
void* find_loaded_library(const QString& fullPath) {
    QMutexLocker locker(&modules().lock);
    return modules().byPath.value(resolve_path(fullPath));
}

void* get_proc_address(void* module, const char* name) {
    return module ? dlsym(module, name) : nullptr;
}

bool free_library(void* module) {
    if (!module)
        return false;
    // DllCanUnloadNow is asked before the lock is taken. A library that does not export it is
    // always unloaded, and any answer other than S_OK keeps the library loaded and in the map.
    auto canUnload = reinterpret_cast<com::DllCanUnloadNowProc>(dlsym(module, "DllCanUnloadNow"));
    if (canUnload && canUnload() != com::S_OK)
        return false;
    QMutexLocker locker(&modules().lock);
    // Erases the first entry that holds this handle, so a later load_library call on that path
    // runs dlopen again.
    for (auto it = modules().byPath.begin(); it != modules().byPath.end(); ++it) {
        if (it.value() == module) {
            modules().byPath.erase(it);
            break;
        }
    }
    dlclose(module);
    return true;
}

} // namespace qub
