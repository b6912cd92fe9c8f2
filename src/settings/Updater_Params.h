#pragma once
// The updater's parameter set: the update kind chosen by the user and the one
// published by the server, the share folder and folder list, the resource
// description (which files form which component) and the connection settings
// of a separate update server.
#include "common/XmlNode.h"
#include "settings/RegParams.h"

#include <QStringList>
#include <memory>

namespace qub {

class IniFile;

// Update kinds as the user and the server name them.
enum UpdateKindValue : int {
    ukNone = 0,
    ukShareFolder = 1,
    ukRemoteConnection = 2,
    ukAsServerSays = 3,
    ukFolderList = 4,
};

// The updater's parameters, stored in section "Updater" below RegistryRoot.
class TUpdaterParams : public TParams {
public:
    TUpdaterParams();
    ~TUpdaterParams() override;

    // Creates GlobalUpdaterParams (replacing any previous one) and loads it from the registry;
    // when the load fails the new set stays in place with the values read before the failure.
    static void Init();

    // The built-in resource description with the client program's name (ClientExeName).
    static QString BuiltInResData();

    // Kind chosen by the user: 0 none, 1 share folder, 2 application server,
    // 3 as the server says, 4 list of folders. Stored as "UpdateKind".
    int Get_UpdateKind() const;
    void Set_UpdateKind(int value);
    // Kind published by the server ("ServerUpdateKind").
    int GetServerUpdateKind() const;
    void SetServerUpdateKind(int value);
    // Declared and stored ("CheckUpdate"); nothing else uses it.
    int GetCheckUpdate() const;
    void SetCheckUpdate(int value);
    // Share folder of kind 1 ("Path").
    QString GetPath() const;
    void SetPath(const QString& value);
    // Folder list of kind 4, entries separated by ";" ("ExPathes").
    QString GetExPathes() const;
    void SetExPathes(const QString& value);

    // The resource description as XML text (process only).
    QString ResData() const { return FResData; }
    void SetResData(const QString& value) { FResData = value; }
    // Ini text with the update server's connection settings (process only).
    QString ConnectionIni() const { return FConnectionIni; }
    void SetConnectionIni(const QString& value) { FConnectionIni = value; }
    // True once the server has published a default update kind (process only).
    bool isTakedServer() const { return FTakedServer; }
    void SetTakedServer(bool value) { FTakedServer = value; }

    // The kind in force: ServerUpdateKind when the server published one and the
    // user's kind is 3, else the user's kind.
    int UpdateKind() const;

    // Names of the components of a description whose REQUIRED is exactly "1", in document
    // order (with requiredOnly false: the names of all components that carry a NAME).
    static QStringList GetResNames(const IXMLNode& data, bool requiredOnly);
    // The root element RESOURCELIST of ResData; fails as XMLPr::LoadRootNode does.
    IXMLNode GetResData() const;
    // The client ini file with the update server's settings laid over it; nothing is written to disk.
    std::unique_ptr<IniFile> CreateConnectionIniFile() const;

protected:
    void SetDefaults() override;

private:
    QString FResData;
    QString FConnectionIni;
    bool FTakedServer = false;
};

// The process-wide updater parameters; empty until TUpdaterParams::Init.
extern std::unique_ptr<TUpdaterParams> GlobalUpdaterParams;

} // namespace qub
