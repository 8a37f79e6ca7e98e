/*
 * Checks that a multipart form stream yields exactly the bytes of a form body, whether read whole,
 * in small pieces or again after a seek, and that an HTTP post sends those bytes with the matching
 * content type. Expected bodies are built around the boundary taken from the form itself. The
 * lookup of types by extension is checked on its own at the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/net/IdGlobalProtocols.h"
#include "platform/net/IdHTTP.h"
#include "platform/net/IdMultipartFormData.h"
#include "platform/rtl/Streams.h"
#include "support/HTTPTestServer.h"

using namespace wyn;

namespace {

// Rewinds first, so the result is the whole stream wherever the position stood, and leaves the
// position at the end. No Read asks for more than piece bytes, and a result of zero or less ends
// the loop.
std::string ReadAll(TStream& s, int64_t piece) {
    std::string out;
    s.SetPosition(0);
    std::string buf(size_t(piece), '\0');
    for (;;) {
        int64_t n = s.Read(buf.data(), piece);
        if (n <= 0) break;
        out.append(buf.data(), size_t(n));
    }
    return out;
}

TEST(MultipartFormData, LaysOutFieldsAndFilesExactly) {
    wyn::test::TempDir dir;
    std::string file = dir.File("picture.PNG");
    // The explicit length of 10 keeps the zero byte and the one after it; a plain C string would
    // end there.
    std::string bytes("\x89PNG\r\n\x1a\n\0\x01", 10);
    wyn::test::WriteFileBytes(file, bytes);

    TIdMultiPartFormDataStream form;
    form.AddFormField("purpose", "fine-tune");
    form.AddFile("file", file);
    form.AddFormField("note", "caf\xC3\xA9", "utf-8", "text/plain");
    const std::string b = form.Boundary();
    EXPECT_EQ(b.size(), 40u);
    EXPECT_EQ(form.RequestContentType(), "multipart/form-data; boundary=" + b);

    // Shows the three shapes of a part: a plain field has no type line, a file gets its type from
    // the extension and loses its folder, and a field with a charset carries it behind the type.
    std::string expected =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"purpose\"\r\n\r\nfine-tune\r\n" + "--" + b +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"picture.PNG\"\r\n"
        "Content-Type: image/png\r\n\r\n" +
        bytes + "\r\n" + "--" + b +
        "\r\nContent-Disposition: form-data; name=\"note\"\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\ncaf\xC3\xA9\r\n" +
        "--" + b + "--\r\n";
    EXPECT_EQ(form.Size(), int64_t(expected.size()));
    // Read in one go, in pieces that cut the parts anywhere, and again after a seek back.
    EXPECT_EQ(ReadAll(form, 1 << 16), expected);
    // Seven bytes is shorter than a boundary line, so reads start and stop inside boundaries,
    // headers and contents alike.
    EXPECT_EQ(ReadAll(form, 7), expected);
    // Ten bytes before the end lies inside the closing boundary line, which is 46 bytes long.
    form.SetPosition(int64_t(expected.size()) - 10);
    EXPECT_EQ(ReadAll(form, 3), expected);
    EXPECT_THROW(form.Write("x", 1), EStreamError);
}

TEST(MultipartFormData, QuotesNamesThatWouldBreakTheHeader) {
    TIdMultiPartFormDataStream form;
    // A raw quote would end the name early and a raw line break would start a new header line, so
    // they go out as %22 and %0D%0A.
    form.AddFormField("a\"b\r\nc", "v");
    std::string body = ReadAll(form, 4096);
    EXPECT_NE(body.find("name=\"a%22b%0D%0Ac\""), std::string::npos) << body;
}

TEST(MultipartFormData, RefusesAMissingFile) {
    TIdMultiPartFormDataStream form;
    // The failure comes when the file is added, before a request could be sent with it.
    EXPECT_THROW(form.AddFile("file", "/nonexistent/file.wav"), EFOpenError);
}

TEST(MultipartFormData, GoesOutAsThePostedBody) {
    wyn::test::HTTPTestServer server;
    wyn::test::TempDir dir;
    std::string file = dir.File("speech.wav");
    // Larger than the 65536 bytes ReadAll asks for at a time below, so the comparison takes more
    // than one read.
    wyn::test::WriteFileBytes(file, std::string(70000, 'w'));
    TIdMultiPartFormDataStream form;
    form.AddFile("file", file);
    form.AddFormField("model", "whisper-1");
    TIdHTTP http;
    http.SetReadTimeout(10000);
    http.Post(server.BaseURL() + "/echo", &form);
    auto got = server.WaitForRequests(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("Content-Type"), form.RequestContentType());
    // The post has already read the form; ReadAll rewinds it, so the same body can be read again.
    EXPECT_EQ(got[0].Body, ReadAll(form, 1 << 16));
    EXPECT_NE(got[0].Body.find("Content-Type: audio/wav"), std::string::npos);
}

struct MimeCase {
    const char* File;
    const char* Type;
};

TEST(MIMETypes, ByExtensionIgnoringCase) {
    // Only a dot in the last path element counts, so the one in "dir.d" is passed over, and a
    // trailing dot leaves an empty extension that falls back to the general type.
    const MimeCase cases[] = {{"a.png", "image/png"},
                              {"dir.d/B.JPG", "image/jpeg"},
                              {"rec.wav", "audio/wav"},
                              {"talk.mp3", "audio/mpeg"},
                              {"data.jsonl", "application/jsonl"},
                              {"doc.pdf", "application/pdf"},
                              {"noext", "application/octet-stream"},
                              {"trailing.", "application/octet-stream"},
                              {"x.unknownext", "application/octet-stream"},
                              {"C:\\in\\f.txt", "text/plain"}};
    for (const MimeCase& c : cases)
        EXPECT_EQ(GetMIMETypeFromFile(c.File), c.Type) << c.File;
    EXPECT_EQ(GetMIMETypeFromExtension(".M4A"), "audio/mp4");
}

} // namespace
