// The base of the library's REST clients: five blocking calls (GET, POST, DELETE, PATCH, PUT), each
// on a fresh HTTP client that is freed when the call ends, so no call sees another's connection,
// cookies or redirects. HTTP failures are turned into a report in one place: an error status gets
// ". " and the answer's body appended to its message; with OnHTTPAPIException assigned, any
// Exception goes there and the call returns empty text, otherwise it is raised.
//
// Calls block the calling thread. Several threads may call at once while the settings stay unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/wynHTTP_Classes.h"
#include "platform/rtl/StringList.h"
#include "webapi/wynHTTP_Client.h"

namespace wyn {

class TIdMultiPartFormDataStream;

using TwynHTTPAPIExceptionEvent = std::function<void(TObject* Sender, Exception& E)>;

// How long a call waits for the next bytes of an answer: a slow model, or a local server, may think
// for minutes before its first byte; a server that says nothing at all must still end the call.
inline constexpr int32_t kRESTReadTimeout = 600000;
// The largest answer a call takes in: real answers are a few MB, and a wrong base URL or a hostile
// server must not push the process to gigabytes.
inline constexpr int64_t kRESTMaxAnswerSize = int64_t(128) << 20;

class TwynHTTPAPI_client : public TwynHTTPComponentClient_Base {
public:
    explicit TwynHTTPAPI_client(TComponent* aOwner = nullptr);
    ~TwynHTTPAPI_client() override;

    // Copied into every call's HTTP client; a new client asks for TLS 1.2.
    TwynIdHTTPTLS_Options& TLSOptions() { return *FTLSOptions; }
    void SetTLSOptions(const TwynTCPTLS_Options& aValue) { FTLSOptions->Assign(&aValue); }

    TwynHTTPAPIExceptionEvent OnHTTPAPIException;

    // Each call's HTTP client waits at most ReadTimeout ms for the answer's next bytes (raising
    // EIdReadTimeout, on plain http as on TLS) and refuses an answer body larger than MaxAnswerSize
    // bytes (EIdHTTPInvalidResponse, reason hreBodyTooLarge).
    int32_t ReadTimeout = kRESTReadTimeout;
    int64_t MaxAnswerSize = kRESTMaxAnswerSize;

    // Headers: one "Name: value" line each; they replace the request's custom headers. The caller
    // keeps the list and the multipart stream. Each returns the answer's body as text, or empty text
    // after a failure went to OnHTTPAPIException.
    //
    // GET, DELETE, PATCH and PUT answers are read by the charset they declare; a POST answer is read
    // as UTF-8 whatever it declares, unless it answers a multipart post. A POST goes out as HTTP/1.0
    // unless aForceHTTP1 (then HTTP/1.1). DELETE sends aBody only when it is not empty.
    virtual std::string Get(const std::string& aURL, const TStrings* aHeaders = nullptr);
    virtual std::string Post(const std::string& aURL, const std::string& aBody,
                             const TStrings* aHeaders = nullptr,
                             TIdMultiPartFormDataStream* aMultipartFormData = nullptr,
                             bool aForceHTTP1 = false);
    virtual std::string Delete(const std::string& aURL, const TStrings* aHeader = nullptr,
                               const std::string& aBody = {});
    virtual std::string Patch(const std::string& aURL, const std::string& aBody,
                              const TStrings* aHeaders = nullptr);
    virtual std::string Put(const std::string& aURL, const std::string& aBody,
                            const TStrings* aHeaders = nullptr);

protected:
    // Log each call's traffic into LogFileName; the derived clients set both from their options.
    bool Log() const { return FLog; }
    void SetLog(bool aValue) { FLog = aValue; }
    const std::string& LogFileName() const { return FLogFileName; }
    void SetLogFileName(const std::string& aValue) { FLogFileName = aValue; }

    // One call: a new client set up from the settings and the headers, ARequest on it, and the
    // failure path.
    std::string Call(const TStrings* aHeaders, const std::function<std::string(TwynIdHTTP&)>& aRequest);

    bool FLog = false;
    std::string FLogFileName;
    std::unique_ptr<TwynIdHTTPTLS_Options> FTLSOptions;
};

} // namespace wyn
