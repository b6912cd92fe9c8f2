#pragma once
// The first HTTP back-end ("INDY", the default), on libcurl: a pool of easy
// handles, each reused for many requests so that its connection stays alive.
// The pool lock is held only while a handle is taken or added; the pool grows
// to the largest number of requests ever in flight at once and never shrinks.
// Error statuses (4xx, 5xx) are raised as EHttpProtocolError; 301/302 answers
// are returned, never followed. Each exchange keeps its bounds: a body past
// the limit (or announced past it) is refused as it arrives (EAnswerTooLarge),
// and the receive time-out, libcurl's low-speed limit as the minimum rate and
// the whole exchange's time-out end it (ECurlError with the bound's text).
#include "common/Exceptions.h"
#include "server/transport/http/HTTPClient.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace qub {

// A transfer that failed below HTTP: curl's code and the system error number.
class ECurlError : public Exception {
public:
    ECurlError(const QString& message, int curlCode, int osErrno)
        : Exception(message), CurlCode(curlCode), OsErrno(osErrno) {}
    QString className() const override { return QStringLiteral("ECurlError"); }
    int CurlCode = 0;
    int OsErrno = 0;
};

// An answer with an error status, raised by this back-end; the message is the status line.
class EHttpProtocolError : public Exception {
public:
    EHttpProtocolError(const QString& message, int errorCode, const QByteArray& errorBody)
        : Exception(message), ErrorCode(errorCode), ErrorMessage(errorBody) {}
    QString className() const override { return QStringLiteral("EHttpProtocolError"); }
    int ErrorCode = 0;
    QByteArray ErrorMessage; // the body of the error answer
};

namespace HTTPLib_Indy {

// One pooled client: a libcurl easy handle with its own cookie store.
class TfxHttpConnection {
public:
    TfxHttpConnection();
    // Closes the handle and its connection.
    ~TfxHttpConnection();
    TfxHttpConnection(const TfxHttpConnection&) = delete;
    TfxHttpConnection& operator=(const TfxHttpConnection&) = delete;

    // True while the client is lent out or in use.
    bool RequestState() const { return FRequestState.load(); }
    // Marks the client as lent out (under the pool lock).
    void SetRequestState(bool value) { FRequestState.store(value); }
    // Performs one exchange; RequestState is false again when it returns,
    // whatever the outcome. On a failure the client is disconnected.
    void DoRequest(const TfxHttpRequestParams& params, IfxHttpResponsePtr& response);
    // Number of exchanges this client has performed (for diagnostics and tests).
    int RequestCount() const { return FRequestCount.load(); }

private:
    void Disconnect();
    void* FHttp = nullptr; // CURL*
    std::atomic<bool> FRequestState{false};
    std::atomic<int> FRequestCount{0};
};

// The back-end: the pool of clients.
class TfxHttpLib : public IfxHttpLib {
public:
    TfxHttpLib();
    ~TfxHttpLib() override;
    void DoRequest(const TfxHttpRequestParams& params, IfxHttpResponsePtr& response) override;
    // 901: a refused, reset or aborted connection.
    bool SameError(const std::exception& e, int errCode) override;
    void CloseIdle() override;
    // Number of clients in the pool.
    int PoolCount();
    // Requests performed by the client at a pool index (for diagnostics and tests).
    int RequestCountAt(int index);

private:
    std::mutex FLock;
    std::vector<std::unique_ptr<TfxHttpConnection>> FConnections;
};

} // namespace HTTPLib_Indy

// Creates the libcurl back-end.
IfxHttpLibPtr CreateIndyHttpLib();

} // namespace qub
