#pragma once
// The server connection over HTTP: every operation of the task protocol is
// one POST to the single configured URL, with the server method and the
// session id as form fields (or, for a raw task body, as the request headers
// "method" and "sessionid"). Settings come from section HTTP of the client
// ini file: HttpLib, URL, ProxyEnable, ProxyServer, ProxyPort,
// ProxyAuthentication, ProxyUser, ProxyPassword; the bounds of each exchange
// ConnectTimeout, ReceiveTimeout, MinSpeedTime, RequestTimeout (seconds) and
// MinSpeed (bytes a second); and MaxAnswerMB of section SERVER, the limit of
// an answer as it arrives and once decoded.
#include "server/session/NServerIntf.h"
#include "server/transport/http/HTTPClient.h"

#include <QByteArray>
#include <QString>
#include <atomic>

namespace qub {

class IniFile;

class TfxHTTPConnection : public INServerConnection {
public:
    // Reads the settings from section HTTP of ini, or from the merged client
    // ini view when ini is null, and picks the back-end; nothing is sent.
    explicit TfxHTTPConnection(const IniFile* ini);

    QString GetConnectionMode() override;
    // Does nothing: HTTP has no connection to open.
    void Connect(const QString& userName, bool certificateMode) override;
    // Forgets the session id (0).
    void Disconnect() override;
    void SetSessionID(qint64 sessionId) override;
    // Does nothing.
    void PrepareLogout() override;
    // job_process: a raw body (compressed above 8192 bytes) when compress is
    // true, the form field "task" otherwise. Answers the answer text.
    QString ProcessJob(const QString& task, bool compress) override;
    QByteArray ProcessJobBytes(const QString& task, bool compress) override;
    QString ProcessJobUtf8(const QByteArray& task, bool compress) override;
    // job_start; the job id from the answer's job_id attribute.
    int StartJob(const QString& task) override;
    // job_cancel; true when the answer's ok attribute is above 0.
    bool CancelJob(int jobId) override;
    // job_get_status; the answer text as a string variant.
    QVariant GetJobStatus(int jobId) override;
    // job_fetch; the answer text.
    QString FetchJob(int jobId) override;
    // get_metadata; the answer text as a string variant.
    QVariant GetMetadata(const QString& providerName) override;

    // The request object (settings are readable for diagnostics and tests).
    IfxHttpRequestPtr HttpRequest() const { return FHTTP; }
    // The configured URL.
    QString URL() const { return FURL; }
    // The name of the chosen back-end: "INDY" or "WINHTTP".
    QString HttpLibName() const { return FLibName; }
    // The largest decoded answer accepted, in bytes.
    qint64 MaxAnswerSizeBytes() const { return FMaxAnswerSize; }

private:
    void ApplyProxySettings(const QString& enable, const QString& server, const QString& port,
                            const QString& authentication, const QString& user, const QString& password);
    QByteArray PostForm(const QString& serverMethod, const TfxHttpParams& fields);
    QString PostFormText(const QString& serverMethod, const TfxHttpParams& fields);
    QByteArray PostRaw(const QString& serverMethod, const QByteArray& bytes);
    // A job_process exchange of a task given as UTF-8; the answer's bytes.
    QByteArray PostTask(const QByteArray& task, bool compress);

    IfxHttpRequestPtr FHTTP;
    QString FURL;
    std::atomic<qint64> FSessionID{0};
    QString FLibName;
    qint64 FMaxAnswerSize = 0;
};

// Registers TfxHTTPConnection as the transport of mode "HTTP"; the program
// calls it once at start-up (repeated calls are harmless).
void RegisterHttpServerConnection();

} // namespace qub
