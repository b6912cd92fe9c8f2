#pragma once
// The transport contract under the server session: everything the session
// sends to the application server goes through one INServerConnection.
// Implementations accept concurrent calls on one object (job workers poll
// while the main thread sends other requests).
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

namespace qub {

class IniFile;

class INServerConnection {
public:
    virtual ~INServerConnection() = default;
    // "HTTP" or "CORBA".
    virtual QString GetConnectionMode() = 0;
    virtual void Connect(const QString& userName, bool certificateMode) = 0;
    // Forgets the session id (0) and releases what Connect made.
    virtual void Disconnect() = 0;
    // The session id sent with every later request.
    virtual void SetSessionID(qint64 sessionId) = 0;
    virtual void PrepareLogout() = 0;
    // Sends a task document and answers the server's complete answer document
    // (decompressed when it carries the compression marker).
    virtual QString ProcessJob(const QString& task, bool compress) = 0;
    // Starts a task as a server job and answers its job id.
    virtual int StartJob(const QString& task) = 0;
    virtual bool CancelJob(int jobId) = 0;
    // A status document as a string, or a variant list of six values.
    virtual QVariant GetJobStatus(int jobId) = 0;
    virtual QString FetchJob(int jobId) = 0;
    // Provider metadata as a string (XML) or a variant list.
    virtual QVariant GetMetadata(const QString& providerName) = 0;
};
using INServerConnectionPtr = std::shared_ptr<INServerConnection>;

// Creates a transport from the given ini file, or from the merged client ini
// view when ini is null.
using ServerConnectionFactory = std::function<INServerConnectionPtr(const IniFile* ini)>;

// Transports register themselves under their mode ("HTTP", "CORBA"), upper case.
void RegisterServerConnection(const QString& mode, ServerConnectionFactory factory);
// Creates the transport of a mode; a mode nobody registered fails with ENError
// saying that this transport is not available in this build.
INServerConnectionPtr CreateServerConnection(const QString& mode, const IniFile* ini);

} // namespace qub
