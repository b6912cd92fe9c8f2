#pragma once
// The settings of the data converter qub1to2.exe as the editor holds them,
// and the file qub1to2.ini through which they reach the converter. The file
// is read and written with the private-profile rules: sections and keys
// without regard to case, the first of duplicate keys wins. A file with a
// byte-order mark is read in its encoding, a file without one that is valid
// UTF-8 as UTF-8, any other in the ANSI code page (Windows-1251); a file is
// written back in the encoding it was read in.
#include "platform/IniFile.h"

#include <QDate>
#include <QString>
#include <QStringList>
#include <utility>

namespace qub {

struct EditorDefaults;

// Every value of qub1to2.ini; each section is a member named after it and
// each field carries the name of its key.
struct TConversionSettings {
    struct LogSection {
        QString FileName = QStringLiteral("qub1to2.log");
        bool Clear = true;
    };
    struct QUB1Section {
        QString DBName;
        QString UserName = QStringLiteral("sysdba");
        QString Password;
    };
    struct QUB2Section {
        QString ServerName;
        QString UserName = QStringLiteral("root");
        QString Password;
        // Kept in 64 bits; the file holds its low 32 bits.
        qint64 Port = 2001;
        qint64 BudgetID = 1000000001;
        // Null until the first load, and after a load whose date was no date.
        QDate OperDate;
        // The file's OperDate text when it was no date (OperDate is then null),
        // so that the window can show it for correction; empty otherwise.
        QString BadOperDate;
    };
    struct ConfigSection {
        int OrgFKRole = 5;
        bool RestrictPacketProcess = false;
        bool PauseAfterExit = false;
        bool DontSendXML = false;
        bool DontCheckDB = false;
        bool QUB11 = false;
        bool Convert_24_to_78 = false;
    };

    LogSection Log;
    QUB1Section QUB1;
    QUB2Section QUB2;
    // code=value lines of [objects], in file order.
    QStringList Objects;
    ConfigSection Config;
    // name=value lines of [class44paytype] and [class45paytype], in file order.
    QStringList Class44PayType;
    QStringList Class45PayType;
};

// The defaults before the first load: the fixed ones above plus the database
// location, host and passwords configured for the editor.
TConversionSettings DefaultConversionSettings(const EditorDefaults& defaults);

// The process-wide settings the editor window shows and edits.
extern TConversionSettings ConversionSettings;

// One object the editor can offer for conversion: its key in [objects] and its caption.
struct ConversionObject {
    const char16_t* Code;
    const char16_t* Caption;
};
// Number of rows of ConversionObjects.
inline constexpr int ConversionObjectCount = 19;
// The objects the editor shows, in the order of the table.
extern const ConversionObject ConversionObjects[ConversionObjectCount];

// Substitution names whose entries can be neither edited nor deleted, two rows of two.
extern const char16_t* const ProtectedPayTypes[2][2];
// True when name is one of the ProtectedPayTypes (exact comparison).
bool IsProtectedPayType(const QString& name);

// Splits text at the first c: the part before it and the part behind it;
// without c the whole text and an empty text. Nothing is trimmed.
std::pair<QString, QString> SplitAt(const QString& text, QChar c);

// Full path of qub1to2.ini, in the editor's own folder; set by InitIniPath.
extern QString IniPath;
// The editor's own folder, where qub1to2.ini lives and qub1to2.exe is looked for first.
extern QString ProgramFolder;
// Sets ProgramFolder to folder and IniPath to the ini file inside it.
void InitIniPath(const QString& folder);

// Reads the file into settings in a fixed order; a missing key keeps the value
// the field holds. A missing file reads as all keys missing. An operation date
// that is neither "date", "now" nor a date written as dd.MM.yyyy leaves
// OperDate null and its text in BadOperDate; every other value is still read,
// and then EConvertError is raised, so a later save can only write values the
// user has seen loaded. An existing file that cannot be read raises EFOpenError
// and changes nothing.
void LoadConfig(const QString& path, TConversionSettings& settings);
// LoadConfig into the process-wide ConversionSettings.
void LoadConfig(const QString& path);

// Writes settings into the file, creating it (in the ANSI code page) when
// missing; an existing file keeps its encoding, its other sections and the
// [objects] keys the settings do not name. Substitution keys whose line is no
// longer in the lists are removed. The file is replaced as a whole, so a
// failed write leaves the old file; the failure raises an Exception naming the file.
void SaveConfig(const QString& path, const TConversionSettings& settings);
// SaveConfig of the process-wide ConversionSettings.
void SaveConfig(const QString& path);

// The encoding SaveConfig would write the file in: the one it is read in now
// (ANSI for a missing or unreadable file).
IniEncoding ConfigFileEncoding(const QString& path);

// Why a substitution entry (name=value) would not be read back from the file
// exactly as written, in Russian; empty when it would. A name that is empty,
// opens a section ("[") or a comment (";"), blanks around the name or value,
// and characters the file's encoding cannot hold are such reasons.
QString SubstitutionEntryProblem(const QString& entry, IniEncoding encoding);

} // namespace qub
