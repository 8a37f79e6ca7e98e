/*
 * Checks the header objects in both directions: SetHeaders turns filled-in fields into raw header
 * lines, and ProcessHeaders reads raw lines back into fields. FillRequest supplies the populated
 * request that the tests for sending, clearing and copying start from, and Lines flattens a header
 * list into a vector so that one comparison covers both content and order. The last test goes
 * below the header objects and looks at name lookup in the list itself.
 */
#include "platform/net/IdHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

using namespace wyn;

namespace {

std::vector<std::string> Lines(const TIdHeaderList& h) {
    std::vector<std::string> lines;
    for (int i = 0; i < h.Count(); ++i)
        lines.push_back(h.Strings(i));
    return lines;
}

void FillRequest(TIdRequestHeaderInfo& r) {
    r.Host = "example.test:8443";
    r.Connection = "keep-alive";
    r.ContentVersion = "1";
    r.ContentEncoding = "gzip";
    r.ContentLanguage = "de";
    r.ContentType = "application/json";
    r.CharSet = "utf-8";
    r.ContentLength = 12;
    r.CacheControl = "no-cache";
    r.Date = "Sat, 19 Dec 2026 07:00:00 GMT";
    r.ETag = "\"e1\"";
    r.Expires = "0";
    r.LastModified = "yesterday"; // a response field: never sent
    r.Pragma = "no-cache";
    r.TransferEncoding = "chunked";
    r.ProxyConnection = "keep-alive";
    r.Accept = "application/json";
    r.AcceptCharSet = "utf-8";
    r.AcceptEncoding = "identity";
    r.AcceptLanguage = "en";
    r.From = "me@example.test";
    r.Referer = "https://example.test/";
    r.UserAgent = "probe/1";
    r.Range = "bytes=0-9";
    // These three give one line together: user:pass in Base64 is dXNlcjpwYXNz, which the first
    // test expects after "Authorization: Basic".
    r.BasicAuthentication = true;
    r.Username = "user";
    r.Password = "pass";
}

} // namespace

TEST(HTTPHeaderInfo, RequestSendsItsFieldsInTheirOrderWithCustomHeadersReplacingThem) {
    TIdRequestHeaderInfo r;
    FillRequest(r);
    // The name differs in case from the Accept field and still replaces it: the expected list has
    // no Accept line between Proxy-Connection and Accept-Charset, and the custom line follows the
    // fields with its own spelling kept.
    r.CustomHeaders().AddValue("accept", "text/plain");
    r.CustomHeaders().AddValue("X-Extra", "1");
    r.SetHeaders();
    // CharSet has no line of its own; it is joined to Content-Type as "; charset=utf-8". The whole
    // list is compared, so a new field or a changed order must be entered here too.
    EXPECT_EQ(Lines(r.RawHeaders()), (std::vector<std::string>{
                                         "Host: example.test:8443",
                                         "Connection: keep-alive",
                                         "Content-Version: 1",
                                         "Content-Encoding: gzip",
                                         "Content-Language: de",
                                         "Content-Type: application/json; charset=utf-8",
                                         "Content-Length: 12",
                                         "Cache-Control: no-cache",
                                         "Date: Sat, 19 Dec 2026 07:00:00 GMT",
                                         "ETag: \"e1\"",
                                         "Expires: 0",
                                         "Pragma: no-cache",
                                         "Transfer-Encoding: chunked",
                                         "Proxy-Connection: keep-alive",
                                         "Accept-Charset: utf-8",
                                         "Accept-Encoding: identity",
                                         "Accept-Language: en",
                                         "From: me@example.test",
                                         "Referer: https://example.test/",
                                         "User-Agent: probe/1",
                                         "Range: bytes=0-9",
                                         "Authorization: Basic dXNlcjpwYXNz",
                                         "accept: text/plain",
                                         "X-Extra: 1",
                                     }));
}

TEST(HTTPHeaderInfo, EmptyFieldsAreNotSentAndClearRestoresTheDefaults) {
    TIdRequestHeaderInfo r;
    FillRequest(r);
    r.CustomHeaders().AddValue("X-Extra", "1");
    r.Clear();
    EXPECT_EQ(r.Accept, "*/*");
    EXPECT_EQ(r.UserAgent, "Mozilla/5.0 (compatible)");
    // -1 stands for no length, which keeps 0 free as a real length; that is why the lines below
    // hold no Content-Length.
    EXPECT_EQ(r.ContentLength, -1);
    EXPECT_FALSE(r.BasicAuthentication);
    EXPECT_EQ(r.Username, "");
    EXPECT_EQ(r.CharSet, "");
    EXPECT_EQ(r.CustomHeaders().Count(), 0);
    r.SetHeaders();
    EXPECT_EQ(Lines(r.RawHeaders()),
              (std::vector<std::string>{"Accept: */*", "User-Agent: Mozilla/5.0 (compatible)"}));
}

TEST(HTTPHeaderInfo, AssignCopiesEveryFieldAndBothLists) {
    TIdRequestHeaderInfo a, b;
    FillRequest(a);
    a.CustomHeaders().AddValue("X-Extra", "1");
    a.SetHeaders();
    b.Assign(&a);
    // Building the lines again from b's own fields and custom headers shows that those were
    // copied. It would also show doubled lines if SetHeaders added to what was already there.
    b.SetHeaders();
    EXPECT_EQ(Lines(b.RawHeaders()), Lines(a.RawHeaders()));
    // LastModified gives no request line and Password appears only in encoded form, so the line
    // comparison alone would not name either of them when it fails.
    EXPECT_EQ(b.LastModified, "yesterday");
    EXPECT_EQ(b.Password, "pass");
}

TEST(HTTPHeaderInfo, ResponseReadsItsFieldsFromTheRawHeaders) {
    TIdResponseHeaderInfo r;
    // Transfer-Encoding comes twice and in different case; the two values must be joined in order
    // of arrival, giving "gzip, chunked". The charset is taken out of Content-Type without its
    // quotes, while ContentType keeps the full text.
    for (const char* line :
         {"Content-Type: text/html; charset=\"iso-8859-1\"", "Content-Length: 42", "Transfer-Encoding: gzip",
          "transfer-encoding: chunked", "Last-Modified: today", "Location: /next", "Server: probe",
          "WWW-Authenticate: Basic realm=x", "Proxy-Authenticate: Basic", "Accept-Ranges: bytes", "ETag: e2"})
        r.RawHeaders().Add(line);
    r.ProcessHeaders();
    EXPECT_EQ(r.ContentType, "text/html; charset=\"iso-8859-1\"");
    EXPECT_EQ(r.CharSet, "iso-8859-1");
    EXPECT_EQ(r.ContentLength, 42);
    EXPECT_EQ(r.TransferEncoding, "gzip, chunked");
    EXPECT_EQ(r.LastModified, "today");
    EXPECT_EQ(r.Location, "/next");
    EXPECT_EQ(r.Server, "probe");
    EXPECT_EQ(r.WWWAuthenticate, "Basic realm=x");
    EXPECT_EQ(r.ProxyAuthenticate, "Basic");
    EXPECT_EQ(r.AcceptRanges, "bytes");
    EXPECT_EQ(r.ETag, "e2");
    // A length that is no non-negative number counts as none.
    for (const char* bad : {"-1", "12x", ""}) {
        // The same object is processed again, so the 42 read earlier has to give way to -1 rather
        // than linger. For the empty string no line is added, and the round sees just what setting
        // an empty value leaves behind.
        r.RawHeaders().SetValues("Content-Length", "");
        if (*bad) r.RawHeaders().AddValue("Content-Length", bad);
        r.ProcessHeaders();
        EXPECT_EQ(r.ContentLength, -1) << bad;
    }
    r.Clear();
    EXPECT_EQ(r.Location, "");
    EXPECT_EQ(r.ContentLength, -1);
}

TEST(HTTPHeaderInfo, RequestReadsItsFieldsFromTheRawHeaders) {
    TIdRequestHeaderInfo r;
    for (const char* line : {"Host: h:1", "Accept: a/b", "User-Agent: ua", "Range: bytes=1-", "From: f"})
        r.RawHeaders().Add(line);
    r.ProcessHeaders();
    EXPECT_EQ(r.Host, "h:1");
    EXPECT_EQ(r.Accept, "a/b");
    EXPECT_EQ(r.UserAgent, "ua");
    EXPECT_EQ(r.Range, "bytes=1-");
    EXPECT_EQ(r.From, "f");
    // No Referer line was given, so the field reads as empty.
    EXPECT_EQ(r.Referer, "");
}

TEST(HTTPHeaderInfo, HeaderValuesAreTheFirstLineOfTheNameTrimmed) {
    TIdHeaderList h;
    // The lines cover a repeated name, a line without a colon, an empty value and blanks around
    // the name as well as the value.
    for (const char* line : {"X-A:  one \t", "x-a: two", "NoColon", "X-Empty:", " Spaced\t: v"})
        h.Add(line);
    struct Case {
        const char* Name;
        const char* Value;
    } cases[] = {
        {"x-a", "one"}, {" X-A ", "one"}, {"NoColon", ""}, {"X-Empty", ""}, {"spaced", "v"}, {"missing", ""},
    };
    // Views own no text, so the list is left untouched until the results have been compared.
    std::string_view names[std::size(cases)], values[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i)
        names[i] = cases[i].Name;
    h.ValuesOf(names, std::size(cases), values);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Single and batch lookups must agree. The name asked for is trimmed and matched without
        // regard to case as well: " X-A " finds the first line and gives "one", not the "two" of
        // the later x-a. A missing name and an empty value both give an empty string.
        EXPECT_EQ(h.Values(c.Name), c.Value) << c.Name;
        EXPECT_EQ(h.ValueOf(c.Name), c.Value) << c.Name;
        EXPECT_EQ(values[i], c.Value) << c.Name; // all at once, in one pass
    }
}
