/*
 * Sends blocking REST requests, each through a short-lived HTTP client. The five public methods
 * only describe their request as a lambda; Call builds the client, copies the settings into it,
 * runs the lambda and handles failures. An error status has the answer's body added to its message
 * before it is raised again or given to OnHTTPAPIException.
 */
#include "webapi/wynHTTP_API.h"

#include "platform/net/IdHTTP.h"
#include "platform/net/IdMultipartFormData.h"
#include "platform/rtl/Encoding.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// The body text as it goes out: the "ANSI" page is UTF-8 here, so these are the text's own bytes.
TBytesStream BodyStream(const std::string& aBody) {
    return TBytesStream(TBytes(aBody.begin(), aBody.end()));
}

} // namespace

TwynHTTPAPI_client::TwynHTTPAPI_client(TComponent* aOwner)
    : TwynHTTPComponentClient_Base(aOwner), FTLSOptions(std::make_unique<TwynIdHTTPTLS_Options>()) {
    FTLSOptions->Version = tls1_2;
}

TwynHTTPAPI_client::~TwynHTTPAPI_client() = default;

// aRequest runs inside the try block while http is alive, so it must not keep the reference.
// Settings are copied in before it runs; changing them during a call does not affect that call.
std::string TwynHTTPAPI_client::Call(const TStrings* aHeaders,
                                     const std::function<std::string(TwynIdHTTP&)>& aRequest) {
    try {
        TOwned<TwynIdHTTP> http(new TwynIdHTTP(nullptr));
        http->SetTLSOptions(*FTLSOptions);
        http->SetLog(FLog);
        http->LogOptions().FileName = FLogFileName;
        http->SetReadTimeout(ReadTimeout);
        // Read, changed and written back, so the reader's other limits keep their own values.
        detail::THTTPReaderLimits limits = http->ReaderLimits();
        limits.MaxBodySize = MaxAnswerSize;
        http->SetReaderLimits(limits);
        if (aHeaders) http->Request().CustomHeaders().SetText(aHeaders->Text());
        return aRequest(*http);
    } catch (EIdHTTPProtocolException& e) {
        // The service's own error text is what tells the user why: it follows the status line.
        e.SetMessage(e.Message() + ". " + e.ErrorMessage());
        // A plain throw raises the same object again, so the caller sees the longer message and
        // the original type. DispatchWithRetry of the OpenAI client depends on that type.
        if (!OnHTTPAPIException) throw;
        OnHTTPAPIException(this, e);
    } catch (Exception& e) {
        if (!OnHTTPAPIException) throw;
        OnHTTPAPIException(this, e);
    }
    // Reached only after the handler has taken the failure and returned.
    return {};
}

std::string TwynHTTPAPI_client::Get(const std::string& aURL, const TStrings* aHeaders) {
    return Call(aHeaders, [&](TwynIdHTTP& http) { return http.Get(aURL); });
}

std::string TwynHTTPAPI_client::Post(const std::string& aURL, const std::string& aBody,
                                     const TStrings* aHeaders, TIdMultiPartFormDataStream* aMultipartFormData,
                                     bool aForceHTTP1) {
    return Call(aHeaders, [&](TwynIdHTTP& http) {
        if (aForceHTTP1) {
            // Both settings are needed: without hoKeepOrigProtocol the HTTP client lowers a POST
            // to HTTP/1.0 despite the version set here.
            http.SetProtocolVersion(pv1_1);
            http.HTTPOptions().Include(hoKeepOrigProtocol);
        }
        // A multipart stream takes the place of aBody, which is then ignored.
        if (aMultipartFormData) return http.Post(aURL, aMultipartFormData);
        TBytesStream source = BodyStream(aBody);
        // The answer lands in the text itself; well-formed UTF-8 needs no second copy.
        std::string text;
        TStringSinkStream answer(text);
        http.Post(aURL, &source, &answer);
        if (IsValidUtf8(text)) return text;
        // Only an answer that is not well-formed UTF-8 gets here and is passed through the
        // decoder.
        return TEncoding::UTF8()->GetString(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    });
}

std::string TwynHTTPAPI_client::Delete(const std::string& aURL, const TStrings* aHeader,
                                       const std::string& aBody) {
    return Call(aHeader, [&](TwynIdHTTP& http) {
        // The overload without a stream is used, so that an empty aBody sends no body at all.
        if (aBody.empty()) return http.Delete(aURL);
        TBytesStream source = BodyStream(aBody);
        return http.Delete(aURL, &source);
    });
}

std::string TwynHTTPAPI_client::Patch(const std::string& aURL, const std::string& aBody,
                                      const TStrings* aHeaders) {
    return Call(aHeaders, [&](TwynIdHTTP& http) {
        TBytesStream source = BodyStream(aBody);
        return http.Patch(aURL, &source);
    });
}

std::string TwynHTTPAPI_client::Put(const std::string& aURL, const std::string& aBody,
                                    const TStrings* aHeaders) {
    return Call(aHeaders, [&](TwynIdHTTP& http) {
        TBytesStream source = BodyStream(aBody);
        return http.Put(aURL, &source);
    });
}

} // namespace wyn
