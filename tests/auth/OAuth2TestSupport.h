// What the OAuth2 tests share: an answer sink that writes an endpoint's answer into the response of
// the HTTP server the test runs in front of it.
#pragma once

#include <cstdint>
#include <string>

#include "auth/wynHTTP_OAuth2_Server.h"
#include "platform/net/IdCustomHTTPServer.h"

namespace wyn::test {

struct TResponseAnswer : IwynRequestAnswer {
    explicit TResponseAnswer(TIdHTTPResponseInfo& aResponse) : R(aResponse) {}
    void WriteStatus(int32_t aCode, const std::string& aText) override {
        R.SetResponseNo(aCode);
        R.ResponseText = aText;
    }
    void WriteRedirect(const std::string& aURL) override { R.Redirect(aURL); }
    void WriteText(int32_t aCode, const std::string& aText, const std::string& aContentType,
                   const std::string& aBody, const TStringList& aHeaders) override {
        R.SetResponseNo(aCode);
        R.ResponseText = aText;
        R.ContentType = aContentType;
        R.ContentText = aBody;
        for (int i = 0; i < aHeaders.Count(); ++i)
            R.CustomHeaders().Add(aHeaders.Get(i));
    }
    TIdHTTPResponseInfo& R;
};

} // namespace wyn::test
