// Fuzzes the token endpoint: its body parser and every grant behind it. The first byte picks the form
// of the request (HTTP/1.1 or HTTP/2 header lines, HTTP Basic client authentication with the right or
// a wrong secret, or none); the rest is the body. One server lives across inputs with a registered
// client, so codes, refresh tokens and client credentials meet real grants. Invariants: the request is
// claimed and gets exactly one answer; its status is one of the endpoint's; it is a JSON object with
// "no-store" caching and no line break in any header; a 200 carries a Bearer token, an error an
// "error" member; the registry never passes its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/wynHTTP_OAuth2_Server.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/StringList.h"

using namespace wyn;

namespace {

struct TSink : IwynRequestAnswer {
    int Writes = 0;
    int32_t Code = 0;
    std::string Body, ContentType;
    bool NoStore = false, LineBreak = false;
    void WriteStatus(int32_t aCode, const std::string&) override {
        ++Writes;
        Code = aCode;
    }
    void WriteRedirect(const std::string&) override {
        ++Writes;
        Code = 302;
    }
    void WriteText(int32_t aCode, const std::string&, const std::string& aContentType,
                   const std::string& aBody, const TStringList& aHeaders) override {
        ++Writes;
        Code = aCode;
        Body = aBody;
        ContentType = aContentType;
        for (int i = 0; i < aHeaders.Count(); ++i) {
            NoStore |= aHeaders.Get(i) == "Cache-Control: no-store";
            LineBreak |= aHeaders.Get(i).find_first_of("\r\n") != std::string::npos;
        }
    }
};

TwynHTTPComponentServer_OAuth2& Server() {
    static TwynHTTPComponentServer_OAuth2* server = [] {
        auto* s = new TwynHTTPComponentServer_OAuth2(nullptr);
        s->Requests().SetCapacity(64);
        s->Apps().AddApp("fuzz", "https://c.test/cb", "cid", "sec", 3600, true,
                         {auth2Code, auth2ClientCredentials});
        s->AddToken("fuzz", "tok", IncSecond(Now(), 3600), "rtok", "read");
        return s;
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t form = data[0];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    TStringList lines;
    if (form & 1) {
        lines.Add(":method=POST");
        lines.Add(":path=/wyn/oauth2/token");
    } else {
        lines.Add("POST /wyn/oauth2/token HTTP/1.1");
        lines.Add("Content-Type: application/x-www-form-urlencoded");
    }
    if (form & 2)
        lines.Add("Authorization: Basic " + EncodeBase64String(form & 4 ? "cid:sec" : "cid:bad", true));
    lines.Add("");
    // Line breaks in the body become separate lines, as the server hands them over.
    TStringList bodyLines;
    bodyLines.SetText(body);
    for (int i = 0; i < bodyLines.Count(); ++i)
        lines.Add(bodyLines.Get(i));

    TSink sink;
    if (!Server().ProcessHTTP(nullptr, &lines, sink)) abort();
    if (sink.Writes != 1) abort();
    if (sink.Code != 200 && sink.Code != 400 && sink.Code != 401 && sink.Code != 503) abort();
    if (sink.ContentType != "application/json" || !sink.NoStore || sink.LineBreak) abort();
    if (sink.Body.empty() || sink.Body.front() != '{' || sink.Body.back() != '}') abort();
    const bool bearer = sink.Body.rfind("{\"token_type\":\"Bearer\",\"access_token\":\"", 0) == 0;
    const bool error = sink.Body.rfind("{\"error\":\"", 0) == 0;
    if ((sink.Code == 200) != bearer || (sink.Code != 200) != error) abort();
    if (Server().Requests().Count() > Server().Requests().Capacity()) abort();
    return 0;
}
