#include "platform/net/IdConnectThroughHttpProxy.h"

#include "platform/net/IdAuthentication.h"
#include "platform/net/IdHTTPResponseReader.h"
#include "platform/net/IdIOHandler.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// What the reader looks at per step; the tunnel's head is small.
constexpr size_t kPeekSize = 4096;

} // namespace

void TIdConnectThroughHttpProxy::Connect(TIdIOHandler* AIOHandler, const std::string& AHost, TIdPort APort,
                                         TIdIPVersion /*AIPVersion*/) {
    std::string authority =
        (AHost.find(':') != std::string::npos ? "[" + AHost + "]" : AHost) + ":" + IntToStr(APort);
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!Username.empty())
        request += "Proxy-Authorization: " + IdBasicAuthorizationValue(Username, Password) + "\r\n";
    request += "\r\n";
    AIOHandler->Write(request);

    // Only the head is taken from the input buffer: whatever follows belongs to the tunnel.
    detail::THTTPResponseReader reader;
    reader.Reset(detail::hrkConnect);
    while (!reader.HeadComplete() && !reader.Failed()) {
        if (AIOHandler->InputBufferIsEmpty() && AIOHandler->ReadFromSource(false) == 0) {
            reader.FeedEOF();
            break;
        }
        std::string bytes = AIOHandler->InputBuffer().Peek(0, kPeekSize);
        AIOHandler->InputBuffer().Remove(reader.Feed(bytes));
    }
    if (reader.Failed())
        throw EIdHTTPProxyError("Proxy error: " + detail::HTTPReadErrorText(reader.Error()), 0);
    if (reader.StatusCode() / 100 != 2)
        throw EIdHTTPProxyError("Proxy error: " + reader.StatusLine(), reader.StatusCode());
}

} // namespace wyn
