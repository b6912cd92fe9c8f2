/*
 * Builds the updater's parameter set on TParams: the constructor moves the registry section to
 * Updater and seeds the resource description, and SetDefaults declares five registry-backed
 * values. The typed getters and setters wrap GetValue and SetValue by name. The resource
 * description is XML text built from component elements and read back by GetResNames and
 * GetResData. The connection ini text is laid over the client ini file by CreateConnectionIniFile.
 */
#include "settings/Updater_Params.h"

#include "common/ClientVars.h"
#include "common/NXMLUtils.h"
#include "common/Variants.h"
#include "platform/IniFile.h"

namespace qub {

std::unique_ptr<TUpdaterParams> GlobalUpdaterParams;

namespace {

// Registry value names; TParams matches them ignoring case.
const QString kUpdateKind = QStringLiteral("UpdateKind");
const QString kServerUpdateKind = QStringLiteral("ServerUpdateKind");
const QString kCheckUpdate = QStringLiteral("CheckUpdate");
const QString kPath = QStringLiteral("Path");
const QString kExPathes = QStringLiteral("ExPathes");

QString component(const QString& name, const QString& caption, const QString& required,
                  const QStringList& masks) {
    // One component is a RESOURCE with an inner ITEM holding one ITEM PATH per mask. Name, caption
    // and masks are escaped; required is inserted as given.
    QString xml = QStringLiteral("<RESOURCE NAME=\"%1\" CAPTION=\"%2\" REQUIRED=\"%3\"> <ITEM>")
                      .arg(name.toHtmlEscaped(), caption.toHtmlEscaped(), required);
    for (const QString& mask : masks)
        xml += QStringLiteral(" <ITEM PATH=\"%1\"/>").arg(mask.toHtmlEscaped());
    xml += QStringLiteral(" </ITEM> </RESOURCE>");
    return xml;
}

} // namespace

TUpdaterParams::TUpdaterParams() {
    // This runs after the base constructor, so the set uses section Updater rather than Params.
    SetCurrentSection(QStringLiteral("Updater"));
    FResData = BuiltInResData();
    FTakedServer = false;
}

TUpdaterParams::~TUpdaterParams() = default;

QString TUpdaterParams::BuiltInResData() {
    const QStringList parts = {
        QStringLiteral("<RESOURCELIST CAPTION=\"Список ресурсов\"> <RESOURCE>"),
        component(QStringLiteral("INI"), QStringLiteral("Конфигурация подключения"), QStringLiteral("0"),
                  {QStringLiteral("*.INI")}),
        component(QStringLiteral("UPDATER"), QStringLiteral("Обновление клиентской части"),
                  QStringLiteral("1"), {QStringLiteral("UPDATER.EXE")}),
        component(QStringLiteral("CLIENT"), QStringLiteral("Клиентское приложение"), QStringLiteral("1"),
                  {ClientExeName().toUpper(), QStringLiteral("*.OCX"), QStringLiteral("BRISMET.BAT"),
                   QStringLiteral("*.BPL")}),
        QStringLiteral("</RESOURCE> </RESOURCELIST>"),
    };
    // The result is a RESOURCELIST whose single RESOURCE child holds the three components, the
    // shape GetResNames reads.
    return parts.join(QLatin1Char(' '));
}

void TUpdaterParams::Init() {
    // The set is in place before it loads: a failing load leaves what was read so far.
    GlobalUpdaterParams = std::make_unique<TUpdaterParams>();
    GlobalUpdaterParams->Load();
}

void TUpdaterParams::SetDefaults() {
    // Each variant fixes the stored type: these ints become tpInteger, and the empty QStrings make
    // Path and ExPathes tpString.
    SetValue(kUpdateKind, QVariant(int(ukAsServerSays)));
    SetValue(kServerUpdateKind, QVariant(1));
    SetValue(kCheckUpdate, QVariant(1));
    SetValue(kPath, QVariant(QString()));
    SetValue(kExPathes, QVariant(QString()));
}

int TUpdaterParams::Get_UpdateKind() const {
    return VarToInt(GetValue(kUpdateKind));
}
void TUpdaterParams::Set_UpdateKind(int value) {
    SetValue(kUpdateKind, QVariant(value));
}
int TUpdaterParams::GetServerUpdateKind() const {
    return VarToInt(GetValue(kServerUpdateKind));
}
void TUpdaterParams::SetServerUpdateKind(int value) {
    SetValue(kServerUpdateKind, QVariant(value));
}
int TUpdaterParams::GetCheckUpdate() const {
    return VarToInt(GetValue(kCheckUpdate));
}
void TUpdaterParams::SetCheckUpdate(int value) {
    SetValue(kCheckUpdate, QVariant(value));
}
QString TUpdaterParams::GetPath() const {
    return VarToStr(GetValue(kPath));
}
void TUpdaterParams::SetPath(const QString& value) {
    SetValue(kPath, QVariant(value));
}
QString TUpdaterParams::GetExPathes() const {
    return VarToStr(GetValue(kExPathes));
}
void TUpdaterParams::SetExPathes(const QString& value) {
    SetValue(kExPathes, QVariant(value));
}

int TUpdaterParams::UpdateKind() const {
    const int userKind = Get_UpdateKind();
    // For example, a taken server with user kind 3 and server kind 2 gives 2. Without a taken
    // server the same user kind gives 3. A user kind of 1 gives 1 either way.
    if (FTakedServer && userKind == ukAsServerSays)
        return GetServerUpdateKind();
    return userKind;
}

QStringList TUpdaterParams::GetResNames(const IXMLNode& data, bool requiredOnly) {
    QStringList names;
    XmlNode container;
    // Without a RESOURCE child the list stays empty.
    if (!XMLPr::FindChildNode(data, QStringLiteral("RESOURCE"), container))
        return names;
    for (const XmlNode& child : container.childNodes()) {
        // Text and whitespace nodes between components are skipped.
        if (!child.isElement())
            continue;
        if (requiredOnly) {
            QString required;
            // A missing REQUIRED, or any value other than exactly 1, leaves the component out.
            if (XMLPr::FindAttrStr(child, QStringLiteral("REQUIRED"), required) &&
                required == QLatin1String("1"))
                names.append(VarToStr(XMLPr::GetAttr(child, QStringLiteral("NAME"))));
        } else {
            QString name;
            if (XMLPr::FindAttrStr(child, QStringLiteral("NAME"), name))
                names.append(name);
        }
    }
    return names;
}

IXMLNode TUpdaterParams::GetResData() const {
    return XMLPr::LoadRootNode(FResData);
}

std::unique_ptr<IniFile> TUpdaterParams::CreateConnectionIniFile() const {
    auto result = std::make_unique<IniFile>(ClientIniFileName());
    IniFile overlay;
    // Parsed from text only. An empty ConnectionIni has no sections, so nothing is laid over the
    // client file.
    overlay.load_text(FConnectionIni);
    for (const QString& section : overlay.sections()) {
        // Every overlay key is written into the result under the same section and key.
        for (const QString& key : overlay.section_keys(section))
            result->write_string(section, key, overlay.read_string(section, key));
    }
    return result;
}

} // namespace qub
