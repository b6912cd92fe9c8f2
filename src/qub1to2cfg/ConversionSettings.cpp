/*
 * Holds the converter's settings in process-wide globals and moves them between a
 * TConversionSettings and qub1to2.ini through IniFile. LoadConfig reads the file section by
 * section, each key defaulting to the field's current value, and holds back a bad operation date
 * until every other key has been read. SaveConfig writes the same keys back, removes substitution
 * keys that their lists no longer hold, and saves the file once at the end.
 * SubstitutionEntryProblem checks an entry by writing it into an in-memory file and reading it
 * back. IniPath and ProgramFolder stay empty until InitIniPath sets them.
 */
#include "qub1to2cfg/ConversionSettings.h"

#include "common/Exceptions.h"
#include "platform/IniFile.h"
#include "qub1to2cfg/EditorDefaults.h"
#include "qub1to2cfg/ShortDate.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace qub {

// Built from the struct's member defaults; LoadConfig(path) and SaveConfig(path) work on this
// object.
TConversionSettings ConversionSettings;
QString IniPath;
QString ProgramFolder;

// The array size is fixed by ConversionObjectCount: more rows than that do not compile, and fewer
// rows would leave the last ones with null Code and Caption.
const ConversionObject ConversionObjects[ConversionObjectCount] = {
    {u"TERRITORY", u"Территории"},
    {u"ACCACTION", u"Лицевые счета"},
    {u"UFK", u"Отделения ФК"},
    {u"ORG", u"Организации, счета организаций"},
    {u"RECEIVER", u"Получатели доходов"},
    {u"BUDGET", u"Иерархия финорганов"},
    {u"ESTIMATE", u"Дерево организаций"},
    {u"DIRECTIONTYPE", u"Типы постановлений"},
    {u"DIRECTION", u"Постановления"},
    {u"DESCRIPTION", u"Назначения платежа"},
    {u"CONTRACTTYPES", u"Типы договоров"},
    {u"DOCGROUP", u"Группы кредитно-ссудных договоров"},
    {u"LN_PURPOSE", u"Целевые назначения кредитно-ссудных договоров"},
    {u"CI_OBJECT", u"Объекты договоров"},
    {u"LOANDOC", u"Договора по кредитно-ссудному исполнению"},
    {u"CONTRACT", u"Договора по исполнению бюджетных обязательств"},
    {u"SYSUSER", u"Пользователи"},
    {u"ASSIGN_SOURCE", u"Источники изменения ассигнований для QUB2.6, для 2.5 должна быть выключена"},
    {u"DECREASON", u"Причины отказов документов"},
};

// One name appears in both rows, so only three distinct names are protected; IsProtectedPayType
// scans all four cells.
const char16_t* const ProtectedPayTypes[2][2] = {
    {u"ОСНОВНОЙ_ДОЛГ_ПОЛУЧЕНИЕ", u"ОСНОВНОЙ_ДОЛГ_ПОГАШЕНИЕ"},
    {u"ОСНОВНОЙ_ДОЛГ_ВЫДАЧА", u"ОСНОВНОЙ_ДОЛГ_ПОГАШЕНИЕ"},
};

namespace {

// Section names of qub1to2.ini, shared by LoadConfig and SaveConfig; SubstitutionEntryProblem
// borrows kClass44 only as a carrier section.
const QString kLog = QStringLiteral("Log");
const QString kQUB1 = QStringLiteral("QUB1");
const QString kQUB2 = QStringLiteral("QUB2");
const QString kObjects = QStringLiteral("objects");
const QString kConfig = QStringLiteral("config");
const QString kClass44 = QStringLiteral("class44paytype");
const QString kClass45 = QStringLiteral("class45paytype");

// The section's name=value lines replace the list (a missing section gives an empty list).
void read_list(const IniFile& ini, const QString& section, QStringList& list) {
    list = ini.section_values(section);
}

// Writes every line of the list as key and value, in list order.
void write_lines(IniFile& ini, const QString& section, const QStringList& lines) {
    for (const QString& line : lines) {
        // SplitAt cuts at the first '=', so "A=B=C" writes key A with value "B=C", and a line
        // without '=' writes its whole text as the key with an empty value.
        const auto [name, value] = SplitAt(line, u'=');
        ini.write_string(section, name, value);
    }
}

// A substitution section follows its list: keys whose line (name=value) the list no
// longer holds are removed first, so a changed value or a deleted entry leaves no trace.
void write_substitutions(IniFile& ini, const QString& section, const QStringList& lines) {
    // Lines are compared whole and without regard to case: file line "A=1" against list line "a=1"
    // counts as kept, while "A=1" against "A=2" erases key A, which write_lines then writes again
    // as A=2.
    const QStringList present = ini.section_values(section);
    for (const QString& line : present) {
        const bool kept = std::any_of(lines.begin(), lines.end(), [&](const QString& own) {
            return own.compare(line, Qt::CaseInsensitive) == 0;
        });
        if (!kept)
            ini.erase_key(section, SplitAt(line, u'=').first);
    }
    write_lines(ini, section, lines);
}

} // namespace

TConversionSettings DefaultConversionSettings(const EditorDefaults& defaults) {
    // Starts from the struct's member defaults and replaces only the four values the editor's
    // config can set; everything else, such as Port 2001 and the user names, keeps its fixed
    // default.
    TConversionSettings settings;
    settings.QUB1.DBName = defaults.QUB1DBName;
    settings.QUB1.Password = defaults.QUB1Password;
    settings.QUB2.ServerName = defaults.QUB2ServerName;
    settings.QUB2.Password = defaults.QUB2Password;
    return settings;
}

bool IsProtectedPayType(const QString& name) {
    for (const auto& row : ProtectedPayTypes) {
        for (const char16_t* protected_name : row) {
            // Case-sensitive: a spelling that differs only in case is not protected.
            if (name == QStringView(protected_name))
                return true;
        }
    }
    return false;
}

std::pair<QString, QString> SplitAt(const QString& text, QChar c) {
    const qsizetype at = text.indexOf(c);
    // For example "abc" gives {"abc", ""}, and "=x" gives {"", "x"}.
    if (at < 0)
        return {text, QString()};
    return {text.left(at), text.mid(at + 1)};
}

void InitIniPath(const QString& folder) {
    ProgramFolder = folder;
    // Trailing slashes are dropped but a lone "/" stays, so "/opt/qub//" gives
    // /opt/qub/qub1to2.ini and "/" gives //qub1to2.ini.
    while (ProgramFolder.size() > 1 && ProgramFolder.endsWith(u'/'))
        ProgramFolder.chop(1);
    IniPath = ProgramFolder + QStringLiteral("/qub1to2.ini");
}

void LoadConfig(const QString& path, TConversionSettings& s) {
    // The file is read here; a read failure throws before any field of s has changed.
    const IniFile ini(path, IniUnmarked::DetectUtf8);

    // Each read passes the field's current value as the default, so a missing key keeps what s
    // already held, for example from DefaultConversionSettings or an earlier load.
    s.Log.Clear = ini.read_bool(kLog, QStringLiteral("Clear"), s.Log.Clear);
    s.Log.FileName = ini.read_string(kLog, QStringLiteral("FileName"), s.Log.FileName);

    s.QUB1.DBName = ini.read_string(kQUB1, QStringLiteral("DBName"), s.QUB1.DBName);
    s.QUB1.UserName = ini.read_string(kQUB1, QStringLiteral("UserName"), s.QUB1.UserName);
    s.QUB1.Password = ini.read_string(kQUB1, QStringLiteral("Password"), s.QUB1.Password);

    s.QUB2.ServerName = ini.read_string(kQUB2, QStringLiteral("ServerName"), s.QUB2.ServerName);
    s.QUB2.UserName = ini.read_string(kQUB2, QStringLiteral("UserName"), s.QUB2.UserName);
    s.QUB2.Password = ini.read_string(kQUB2, QStringLiteral("Password"), s.QUB2.Password);

    // The port is a 32-bit integer in the file: a value outside that range counts as missing.
    const qint64 port = ini.read_int(kQUB2, QStringLiteral("Port"), s.QUB2.Port);
    // For example 70000 is taken, while 3000000000 exceeds 2147483647 and leaves Port unchanged.
    if (port >= std::numeric_limits<qint32>::min() && port <= std::numeric_limits<qint32>::max())
        s.QUB2.Port = port;

    // Read as text so that a value that is not a base-10 integer can be detected: a missing key
    // returns the current value as digits and parses back to it, while "abc" makes ok false and
    // sets BudgetID to 0.
    const QString budget =
        ini.read_string(kQUB2, QStringLiteral("BudgetID"), QString::number(s.QUB2.BudgetID));
    bool ok = false;
    const qint64 budget_id = budget.toLongLong(&ok, 10);
    s.QUB2.BudgetID = ok ? budget_id : 0;

    // The default "date" means a missing key gives today's date; the test runs on the upper-cased
    // text, so "Now" and "DATE" give today as well.
    const QString oper_date = ini.read_string(kQUB2, QStringLiteral("OperDate"), QStringLiteral("date"));
    const QString keyword = oper_date.toUpper();
    // A date that cannot be read does not stop the load: the values behind it
    // are read all the same, so that saving after a correction writes back the
    // file's values and not what the window held before.
    std::optional<EConvertError> bad_date;
    s.QUB2.BadOperDate.clear();
    if (keyword == u"DATE" || keyword == u"NOW") {
        s.QUB2.OperDate = QDate::currentDate();
    } else {
        try {
            s.QUB2.OperDate = ShortTextToDate(oper_date);
        } catch (const EConvertError& e) {
            // The error is copied so it outlives the catch block; OperDate is nulled, so a later
            // save skips the key and the file keeps its text.
            bad_date = e;
            s.QUB2.OperDate = QDate();
            s.QUB2.BadOperDate = oper_date;
        }
    }

    read_list(ini, kObjects, s.Objects);

    // Same range rule as Port, checked against int.
    const qint64 role = ini.read_int(kConfig, QStringLiteral("OrgFKRole"), s.Config.OrgFKRole);
    if (role >= std::numeric_limits<int>::min() && role <= std::numeric_limits<int>::max())
        s.Config.OrgFKRole = int(role);
    s.Config.RestrictPacketProcess =
        ini.read_bool(kConfig, QStringLiteral("RestrictPacketProcess"), s.Config.RestrictPacketProcess);
    s.Config.PauseAfterExit =
        ini.read_bool(kConfig, QStringLiteral("PauseAfterExit"), s.Config.PauseAfterExit);
    s.Config.DontSendXML = ini.read_bool(kConfig, QStringLiteral("DontSendXML"), s.Config.DontSendXML);
    s.Config.DontCheckDB = ini.read_bool(kConfig, QStringLiteral("DontCheckDB"), s.Config.DontCheckDB);
    s.Config.QUB11 = ini.read_bool(kConfig, QStringLiteral("QUB11"), s.Config.QUB11);
    s.Config.Convert_24_to_78 =
        ini.read_bool(kConfig, QStringLiteral("Convert_24_to_78"), s.Config.Convert_24_to_78);

    read_list(ini, kClass44, s.Class44PayType);
    read_list(ini, kClass45, s.Class45PayType);

    // Raised only after every field is read, so the caller receives s fully loaded along with the
    // error.
    if (bad_date)
        throw *bad_date;
}

void LoadConfig(const QString& path) {
    LoadConfig(path, ConversionSettings);
}

void SaveConfig(const QString& path, const TConversionSettings& s) {
    // The existing file is loaded first so that sections and keys not named below survive; the
    // file is written only by save() at the end.
    IniFile ini(path, IniUnmarked::DetectUtf8);

    ini.write_bool(kLog, QStringLiteral("Clear"), s.Log.Clear);
    ini.write_string(kLog, QStringLiteral("FileName"), s.Log.FileName);

    ini.write_string(kQUB1, QStringLiteral("DBName"), s.QUB1.DBName);
    ini.write_string(kQUB1, QStringLiteral("UserName"), s.QUB1.UserName);
    ini.write_string(kQUB1, QStringLiteral("Password"), s.QUB1.Password);

    ini.write_string(kQUB2, QStringLiteral("ServerName"), s.QUB2.ServerName);
    ini.write_string(kQUB2, QStringLiteral("UserName"), s.QUB2.UserName);
    ini.write_string(kQUB2, QStringLiteral("Password"), s.QUB2.Password);
    // Only the low 32 bits are written, read as signed: Port 4294967297 (2^32+1) writes 1, and
    // 4294967295 writes -1.
    ini.write_int(kQUB2, QStringLiteral("Port"), qint32(quint32(quint64(s.QUB2.Port) & 0xFFFFFFFFu)));
    ini.write_int(kQUB2, QStringLiteral("BudgetID"), s.QUB2.BudgetID);
    // Without a date (nothing loaded yet) the file keeps the date it has.
    if (s.QUB2.OperDate.isValid())
        ini.write_string(kQUB2, QStringLiteral("OperDate"), DateToShortText(s.QUB2.OperDate));

    // [objects] only has its lines written, with no removal, so keys not in Objects stay in the
    // file.
    write_lines(ini, kObjects, s.Objects);

    ini.write_int(kConfig, QStringLiteral("OrgFKRole"), s.Config.OrgFKRole);
    ini.write_bool(kConfig, QStringLiteral("RestrictPacketProcess"), s.Config.RestrictPacketProcess);
    ini.write_bool(kConfig, QStringLiteral("PauseAfterExit"), s.Config.PauseAfterExit);
    ini.write_bool(kConfig, QStringLiteral("DontSendXML"), s.Config.DontSendXML);
    ini.write_bool(kConfig, QStringLiteral("DontCheckDB"), s.Config.DontCheckDB);
    ini.write_bool(kConfig, QStringLiteral("QUB11"), s.Config.QUB11);
    ini.write_bool(kConfig, QStringLiteral("Convert_24_to_78"), s.Config.Convert_24_to_78);

    write_substitutions(ini, kClass44, s.Class44PayType);
    write_substitutions(ini, kClass45, s.Class45PayType);

    ini.save();
}

void SaveConfig(const QString& path) {
    SaveConfig(path, ConversionSettings);
}

IniEncoding ConfigFileEncoding(const QString& path) {
    try {
        // Any Exception from reading the file falls back to Ansi, the encoding a newly created
        // file gets.
        return IniFile(path, IniUnmarked::DetectUtf8).encoding();
    } catch (const Exception&) {
        return IniEncoding::Ansi;
    }
}

QString SubstitutionEntryProblem(const QString& entry, IniEncoding encoding) {
    const auto [name, value] = SplitAt(entry, u'=');
    const QString shown =
        QStringLiteral("Запись \"%1\" не может быть сохранена в файле параметров: ").arg(entry);
    // Each check runs on the trimmed name before the blank check, so " [x=1" reports the bracket
    // rather than the leading blank.
    if (name.trimmed().isEmpty())
        return shown + QStringLiteral("не задано имя (текст до знака '=').");
    if (name.trimmed().startsWith(u'['))
        return shown + QStringLiteral("имя не может начинаться с символа '['.");
    if (name.trimmed().startsWith(u';'))
        return shown + QStringLiteral("имя не может начинаться с символа ';'.");
    if (name != name.trimmed() || value != value.trimmed())
        return shown + QStringLiteral("имя и значение не могут начинаться или заканчиваться пробелом.");
    // Whatever else would not come back: write the entry as the file would hold it and read it again.
    IniFile written;
    // The round trip happens in a file that never reaches disk, and it is read back with the
    // matching rule: ANSI bytes as ANSI, anything else with UTF-8 detection.
    written.set_encoding(encoding);
    write_lines(written, kClass44, {entry});
    IniFile back;
    back.load_bytes(written.bytes(),
                    encoding == IniEncoding::Ansi ? IniUnmarked::Ansi : IniUnmarked::DetectUtf8);
    // Any difference between the read-back list and the single entry, such as a character changed
    // by encoding, is reported as a character the encoding cannot hold.
    if (back.section_values(kClass44) != QStringList{entry})
        return shown + QStringLiteral("она содержит символы, которые нельзя записать в кодировке файла.");
    return QString();
}

} // namespace qub
