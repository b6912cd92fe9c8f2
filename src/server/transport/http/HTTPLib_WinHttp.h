#pragma once
// The second HTTP back-end ("WINHTTP"), on Qt Network: one request object
// (QNetworkReply) per exchange, made and awaited on the calling thread with a
// local event loop. Redirects off, "Accept-Encoding: identity". The bounds of
// the exchange are those of the libcurl back-end: the body is read as it
// arrives and refused past the limit (EAnswerTooLarge), and the receive
// time-out, the minimum rate and the whole exchange's time-out are watched on
// the calling thread (EOleSysError with WinHTTP's time-out code). Error
// statuses are returned as responses, never raised; a failure below HTTP
// raises EOleSysError with a WinHTTP-style code and the "Error code: " line.
#include "server/transport/http/HTTPClient.h"

namespace qub {

// WinHTTP's "cannot connect" (ERROR_WINHTTP_CANNOT_CONNECT as an HRESULT).
inline constexpr qint32 kWinHttpCannotConnect = qint32(0x80072EFDu);

namespace HTTPLib_WinHttp {

// The back-end; it has no state of its own.
class TfxHttpLib : public IfxHttpLib {
public:
    void DoRequest(const TfxHttpRequestParams& params, IfxHttpResponsePtr& response) override;
    // 901: EOleSysError with the "cannot connect" code.
    bool SameError(const std::exception& e, int errCode) override;
};

} // namespace HTTPLib_WinHttp

// Creates the Qt Network back-end.
IfxHttpLibPtr CreateWinHttpLib();

} // namespace qub
