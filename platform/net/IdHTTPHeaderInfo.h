// The request and response objects of the HTTP client: the usual header fields as plain settings, the
// raw header lines sent or received, and the custom headers a caller adds to a request.
//
// Request headers are composed by SetHeaders: the fields below in a fixed order, then every custom
// header, where a custom header replaces a field's header of the same name (in any letter case).
// Response headers are received into RawHeaders and read into the fields by ProcessHeaders.
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/net/IdAuthentication.h"
#include "platform/net/IdHeaderList.h"
#include "platform/rtl/Classes.h"

namespace wyn {

class TStream;

class TIdEntityHeaderInfo : public TPersistent {
public:
    TIdEntityHeaderInfo();
    ~TIdEntityHeaderInfo() override;

    // Clears every field and both header lists (fields return to their defaults).
    virtual void Clear();
    // RawHeaders into the fields.
    virtual void ProcessHeaders();
    // The fields (and the custom headers) into RawHeaders.
    virtual void SetHeaders();
    // Copies fields and both lists from another object of the same kind.
    void Assign(const TPersistent* Source) override;

    TIdHeaderList& RawHeaders() { return *FRawHeaders; }
    const TIdHeaderList& RawHeaders() const { return *FRawHeaders; }
    TIdHeaderList& CustomHeaders() { return *FCustomHeaders; }
    const TIdHeaderList& CustomHeaders() const { return *FCustomHeaders; }
    void SetCustomHeaders(const TStrings& AValue) { FCustomHeaders->Assign(&AValue); }

    bool HasContentLength() const { return ContentLength >= 0; }

    std::string CacheControl;
    std::string CharSet; // with ContentType; sent as its charset parameter when ContentType names none
    std::string Connection;
    std::string ContentEncoding;
    std::string ContentLanguage;
    int64_t ContentLength = -1; // -1: none
    std::string ContentType;    // the whole value, parameters included
    std::string ContentVersion;
    std::string Date;
    std::string ETag;
    std::string Expires;
    std::string LastModified;
    std::string Pragma;
    std::string TransferEncoding;

protected:
    // Adds the entity fields to RawHeaders.
    void SetEntityHeaders();
    void ProcessEntityHeaders();
    // The custom headers go last, each replacing the composed headers of its name.
    void MergeCustomHeaders();

    std::unique_ptr<TIdHeaderList> FRawHeaders;
    std::unique_ptr<TIdHeaderList> FCustomHeaders;
};

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
public:
    TIdRequestHeaderInfo();
    ~TIdRequestHeaderInfo() override;
    void Clear() override;
    void ProcessHeaders() override;
    void SetHeaders() override;
    void Assign(const TPersistent* Source) override;

    // With BasicAuthentication and a Username, "Authorization: Basic ..." goes with every request
    // (unless a custom Authorization header replaces it). An assigned Authentication object (owned)
    // supplies the value instead.
    TIdAuthentication* Authentication() const { return FAuthentication.get(); }
    void SetAuthentication(std::unique_ptr<TIdAuthentication> AValue) { FAuthentication = std::move(AValue); }

    std::string Accept = "*/*";
    std::string AcceptCharSet;
    std::string AcceptEncoding;
    std::string AcceptLanguage;
    bool BasicAuthentication = false;
    std::string From;
    std::string Host; // "host[:port]", filled by the client for each request
    std::string Password;
    std::string ProxyConnection;
    std::string Range;
    std::string Referer;
    std::string UserAgent = "Mozilla/5.0 (compatible)";
    std::string Username;

private:
    std::unique_ptr<TIdAuthentication> FAuthentication;
};

class TIdHTTPRequest : public TIdRequestHeaderInfo {
public:
    void Clear() override;
    std::string Method;        // of the request in progress
    std::string URL;           // of the request in progress
    TStream* Source = nullptr; // not owned
};

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
public:
    void Clear() override;
    void ProcessHeaders() override;

    std::string AcceptRanges;
    std::string Location;
    std::string ProxyAuthenticate;
    std::string Server;
    std::string WWWAuthenticate;
};

class TIdHTTPResponse : public TIdResponseHeaderInfo {
public:
    void Clear() override;

    // Whether the connection stays open after this response: HTTP/1.1 unless "Connection: close",
    // HTTP/1.0 only with "Connection: keep-alive", and never for a body that ends with the close.
    bool KeepAlive() const { return FKeepAlive; }
    void SetKeepAlive(bool AValue) { FKeepAlive = AValue; }

    int ResponseCode = -1;            // -1 before a response was read
    std::string ResponseText;         // the status line as received ("HTTP/1.1 404 Not Found")
    std::string ResponseVersion;      // "HTTP/1.1"
    TStream* ContentStream = nullptr; // not owned: where the body of the request in progress goes

private:
    bool FKeepAlive = false;
};

} // namespace wyn
