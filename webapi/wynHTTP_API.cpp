#include "webapi/wynHTTP_API.h"

#include "platform/net/IdHTTP.h"
#include "platform/net/IdMultipartFormData.h"
#include "platform/rtl/Encoding.h"
#include "platform/rtl/Streams.h"

namespace wyn {

namespace {

// The body text as it goes out: the "ANSI" page is UTF-8 here, so these are the text's own bytes.
TBytesStream BodyStream(const std::string& aBody) {
    return TBytesStream(TBytes(aBody.begin(), aBody.end()));
}

// Collects an answer's bytes straight into text, so that a UTF-8 answer needs no second copy.
class TTextSink : public TStream {
public:
    explicit TTextSink(std::string& aText) : FText(aText) {}
    int64_t Read(void*, int64_t) override { return 0; }
    int64_t Write(const void* Buffer, int64_t Count) override {
        if (Count <= 0) return 0;
        FText.append(static_cast<const char*>(Buffer), size_t(Count));
        return Count;
    }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
        // Only "where am I" and "how long" are meaningful for a sink that only appends.
        if (Offset == 0 && (Origin == soCurrent || Origin == soEnd)) return int64_t(FText.size());
        if (Origin == soBeginning && Offset == int64_t(FText.size())) return Offset;
        return -1;
    }

private:
    std::string& FText;
};

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsWellFormedUTF8(const std::string& aText) {
    const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
    const uint8_t* end = p + aText.size();
    while (p < end) {
        uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t n = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        if (n == 0 || size_t(end - p) <= n) return false;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
        if (p[1] < lo || p[1] > hi) return false;
        for (size_t i = 2; i <= n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

} // namespace

TwynHTTPAPI_client::TwynHTTPAPI_client(TComponent* aOwner)
    : TwynHTTPComponentClient_Base(aOwner), FTLSOptions(std::make_unique<TwynIdHTTPTLS_Options>()) {
    FTLSOptions->Version = tls1_2;
}

TwynHTTPAPI_client::~TwynHTTPAPI_client() = default;

std::string TwynHTTPAPI_client::Call(const TStrings* aHeaders,
                                     const std::function<std::string(TwynIdHTTP&)>& aRequest) {
    try {
        TOwned<TwynIdHTTP> http(new TwynIdHTTP(nullptr));
        http->SetTLSOptions(*FTLSOptions);
        http->SetLog(FLog);
        http->LogOptions().FileName = FLogFileName;
        http->SetReadTimeout(ReadTimeout);
        detail::THTTPReaderLimits limits = http->ReaderLimits();
        limits.MaxBodySize = MaxAnswerSize;
        http->SetReaderLimits(limits);
        if (aHeaders) http->Request().CustomHeaders().SetText(aHeaders->Text());
        return aRequest(*http);
    } catch (EIdHTTPProtocolException& e) {
        // The service's own error text is what tells the user why: it follows the status line.
        e.SetMessage(e.Message() + ". " + e.ErrorMessage());
        if (!OnHTTPAPIException) throw;
        OnHTTPAPIException(this, e);
    } catch (Exception& e) {
        if (!OnHTTPAPIException) throw;
        OnHTTPAPIException(this, e);
    }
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
            http.SetProtocolVersion(pv1_1);
            http.HTTPOptions().Include(hoKeepOrigProtocol);
        }
        if (aMultipartFormData) return http.Post(aURL, aMultipartFormData);
        TBytesStream source = BodyStream(aBody);
        std::string text;
        TTextSink answer(text);
        http.Post(aURL, &source, &answer);
        if (IsWellFormedUTF8(text)) return text;
        return TEncoding::UTF8()->GetString(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    });
}

std::string TwynHTTPAPI_client::Delete(const std::string& aURL, const TStrings* aHeader,
                                       const std::string& aBody) {
    return Call(aHeader, [&](TwynIdHTTP& http) {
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
