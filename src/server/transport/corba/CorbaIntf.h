#pragma once
// The server connection over CORBA: the task protocol carried by the COM
// objects of the Korvel library (an ORB and the three service objects), which
// speak IIOP to the application server. Settings come from section CORBA of
// the client ini file: SessionProvider, DataSetProvider, TransactEngine
// (full object locations), Server (host:port entries separated by ";"),
// UseSSL, SSLProvider and SSLVerifyServerName ("FALSE" lets a test network
// use server certificates issued for other names).
#include "platform/ComBase.h"
#include "server/session/NServerIntf.h"
#include "server/transport/corba/KorvelIntf.h"
#include "server/transport/http/CompressionUtils.h"

#include <QMutex>
#include <QString>

namespace qub {

class IniFile;

class TCorbaIntf : public INServerConnection {
public:
    // Reads the locations and SSL settings from section CORBA of ini, or from
    // the merged client ini view when ini is null; fails with ENError naming
    // the ini file when no location can be made. Nothing is loaded.
    explicit TCorbaIntf(const IniFile* ini);
    // Takes the three locations unchanged; SSL stays off.
    TCorbaIntf(const QString& sessionProviderLocation, const QString& dataSetProviderLocation,
               const QString& transactEngineLocation);
    ~TCorbaIntf() override;

    QString GetConnectionMode() override;
    // Creates the ORB and the three services bound to their locations (with
    // TLS from the certificate provider for a password login when UseSSL).
    void Connect(const QString& userName, bool certificateMode) override;
    // Session id 0 on every service, then releases the data set provider, the
    // transact engine, the session provider and the ORB; every step is taken
    // whatever fails, and the first failure is raised at the end.
    void Disconnect() override;
    // The low 32 bits of the id go to the session provider, the transact
    // engine and the data set provider.
    void SetSessionID(qint64 sessionId) override;
    // The transact engine stops repeating calls (setting 4 = 0).
    void PrepareLogout() override;
    QString ProcessJob(const QString& task, bool compress) override;
    QString ProcessJobUtf8(const QByteArray& task, bool compress) override;
    int StartJob(const QString& task) override;
    bool CancelJob(int jobId) override;
    QVariant GetJobStatus(int jobId) override;
    QString FetchJob(int jobId) override;
    QVariant GetMetadata(const QString& providerName) override;

    // Fills each empty location from the Server entries; fails with the
    // ini-file message naming fileName when a location stays empty.
    void BuildLocations(const QString& server, const QString& fileName);
    // Registers Korvel.dll (beside the program, else in the build folder)
    // unless the ORB class is known already.
    static void EnsureKorvelLibrary();

    QString SessionProviderLocation() const { return FSessionProviderLocation; }
    QString DataSetProviderLocation() const { return FDataSetProviderLocation; }
    QString TransactEngineLocation() const { return FTransactEngineLocation; }
    QString SSLCertificateProviderName() const { return FSSLCertificateProviderName; }
    bool UseSSL() const { return FUseSSL; }
    bool SSLVerifyServerName() const { return FSSLVerifyServerName; }

private:
    void ApplySSLSettings(const QString& userName);
    com::ComPtr<korvel::ITransactEngine> engine();
    com::ComPtr<korvel::ITransactEngineEx> engineEx();

    QString FSessionProviderLocation;
    QString FDataSetProviderLocation;
    QString FTransactEngineLocation;
    QString FSSLCertificateProviderName;
    bool FUseSSL = false;
    // The server's certificate must name the host of the location.
    bool FSSLVerifyServerName = true;
    // The largest unpacked answer ([SERVER] MaxAnswerMB).
    qint64 FMaxAnswerSize = kDefaultMaxAnswerSize;
    // Guards the four references: workers call while the main thread may Disconnect.
    mutable QMutex FLock;
    com::ComPtr<korvel::IORBProvider> FOrb;
    com::ComPtr<korvel::ISessionProvider> FSessionProvider;
    com::ComPtr<korvel::IDataSetProvider> FDataSetProvider;
    com::ComPtr<korvel::ITransactEngine> FTransactEngine;
};

// Registers TCorbaIntf as the transport of mode "CORBA" and makes the client
// environment register type libraries through PmComObj; the program calls it
// once at start-up (repeated calls are harmless).
void RegisterCorbaServerConnection();

} // namespace qub
