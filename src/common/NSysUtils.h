#pragma once
// Small helpers of the utility layer: operations on string arrays, the version
// resource of a program file, name=value splitting and variant-to-integer.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace qub {

// Class functions on a dynamic array of strings (indexed from 0).
class TStringArrayPr {
public:
    // Length becomes 0.
    static void Clear(QStringList& arr);
    // Value becomes the new last element.
    static void Append(QStringList& arr, const QString& value);
    // Exact, case-sensitive linear search from index 0; idx is written only on success.
    static bool Find(const QStringList& arr, const QString& value, int& idx);
    // Removes the first match keeping the order of the rest; false (unchanged) when absent.
    static bool Remove(QStringList& arr, const QString& value);
};

// The fixed part of a version resource, field for field as Windows lays it out.
struct VS_FIXEDFILEINFO {
    quint32 dwSignature = 0; // 0xFEEF04BD
    quint32 dwStrucVersion = 0;
    quint32 dwFileVersionMS = 0; // major << 16 | minor
    quint32 dwFileVersionLS = 0; // release << 16 | build
    quint32 dwProductVersionMS = 0;
    quint32 dwProductVersionLS = 0;
    quint32 dwFileFlagsMask = 0;
    quint32 dwFileFlags = 0;
    quint32 dwFileOS = 0;
    quint32 dwFileType = 0;
    quint32 dwFileSubtype = 0;
    quint32 dwFileDateMS = 0;
    quint32 dwFileDateLS = 0;
};

// The version resource (VERSIONINFO) of a Windows program file, read from the
// file itself. Never fails: a file that is missing, not a PE file, truncated or
// corrupt simply has no version information.
struct TFileVersionInfo {
    // Size in bytes of the version resource; 0 when there is none.
    int FSize = 0;
    // The raw version resource; empty when there is none.
    QByteArray FInfo;

    // Reads the version resource of the file (a path in the system's form; an
    // empty name means the running program's own file): a Windows program's
    // VERSIONINFO resource, or the same block in a Linux program's section
    // ".qub_versioninfo".
    void Init(const QString& fileName);
    // Takes the bytes of a whole PE file instead of reading one.
    void InitFromImage(const QByteArray& image);
    // True when there is no version resource.
    bool IsEmpty() const { return FInfo.isEmpty(); }
    // The fixed file information; false when empty or when the resource has none.
    bool GetFixedInfo(VS_FIXEDFILEINFO& fileInfo) const;
    // "<high 16 bits>.<low 16 bits>" of a version half.
    static QString ToStr(quint32 version);
    // Major.minor of the file version, with minorInfo also .release.build; empty without fixed info.
    QString GetVerStr(bool minorInfo) const;
    // GetVerStr of a file.
    static QString GetFileVerStr(const QString& fileName, bool minorInfo);
    // GetVerStr of the running program's own file.
    static QString GetExeVerStr(bool minorInfo);
    // A string of the first translation of StringFileInfo ("ProductName", ...),
    // trimmed of blanks and control characters; empty when any step fails.
    QString GetStringValue(const QString& name) const;
    // The value of a block path of the resource ("\", "\VarFileInfo\Translation",
    // "\StringFileInfo\040904b0\ProductName"; keys compared without regard to case).
    // For a text value the bytes are UTF-16 without the terminating zero. False when absent.
    bool QueryValue(const QString& subBlock, QByteArray& value, bool* isText = nullptr) const;
};

// True when the environment variable "developer" is exactly "1".
bool IsDeveloperMode();
// Splits at the first separator: name before it, value after it (value empty
// without it); both trimmed of blanks and control characters.
void SplitNameValue(const QString& text, QChar separator, QString& name, QString& value);
// Nothing for an empty value; value when target is empty; else target + separator + value.
void AppendWithSeparator(QString& target, const QString& value, const QString& separator);
// The default for Null, else VarToInt (Empty gives 0; a non-number raises EVariantError).
int VarToIntDef(const QVariant& value, int defaultValue = 0);

} // namespace qub
