#include "server/wynWebSocket_Server_HTTPResponse.h"

#include <gtest/gtest.h>

#include "platform/rtl/Resources.h"
#include "support/TestSupport.h"

using namespace wyn;

namespace {

std::string SourceFile(const std::string& aName) {
    return test::ReadFileBytes(std::string(WYN_SOURCE_DIR) + "/server/resources/" + aName);
}

} // namespace

// The files are carried byte for byte, and a request naming several gets them in its order, each
// followed by CR LF; the look-up ignores case and skips names no responder knows.
TEST(ServerResources, ResponseMessageJoinsTheNamedFilesInOrder) {
    const std::string client = SourceFile("wynWebSockets.js");
    const std::string flash = SourceFile("wynWebSocketsFlash.js");
    const std::string events = SourceFile("wynWebSocketsEventSource.js");
    const std::string page = SourceFile("wynWebSockets.html");
    ASSERT_FALSE(client.empty());
    struct Case {
        const char* Names;
        std::string Expected;
    } cases[] = {
        {"wynWebSocketsEventSource.js,wynWebSocketsFlash.js,wynWebSockets.js",
         events + "\r\n" + flash + "\r\n" + client + "\r\n"},
        {"WYNWEBSOCKETS.JS", client + "\r\n"},
        {"wynWebSockets.html", page + "\r\n"},
        {"app.js,wynWebSockets.js,missing.html", client + "\r\n"},
        {"app.js", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TwynWSHTTPResponse::GetResponseMessage(c.Names), c.Expected) << c.Names;
}

namespace {
class TCustomResponder : public TwynWSHTTPResponse_Base {
public:
    std::string GetContent() override { return "custom"; }
    static std::string GetFileName() { return "custom.txt"; }
};
class TShadowResponder : public TwynWSHTTPResponse_Base {
public:
    std::string GetContent() override { return "shadow"; }
    static std::string GetFileName() { return "wynWebSockets.js"; }
};
} // namespace

// A registered class answers its name; one registered later under a built-in name never wins over it.
TEST(ServerResources, RegisteredRespondersComeAfterTheBuiltInOnes) {
    TwynWSHTTPResponse::RegisterFileName<TCustomResponder>();
    TwynWSHTTPResponse::RegisterFileName<TShadowResponder>();
    EXPECT_EQ(TwynWSHTTPResponse::GetResponseMessage("Custom.TXT"), "custom\r\n");
    EXPECT_EQ(TwynWSHTTPResponse::GetResponseMessage("wynWebSockets.js"),
              SourceFile("wynWebSockets.js") + "\r\n");
}

TEST(ServerResources, LoadersTellAMissingResource) {
    std::string text = "kept";
    LoadResourceText("", text);
    EXPECT_EQ(text, "kept");
    EXPECT_THROW(LoadResourceText("WYN_JS_NOSUCHFILE", text), EResNotFound);
    LoadResourceText("wyn_html_wynwebsockets", text);
    EXPECT_EQ(text, SourceFile("wynWebSockets.html"));

    TMemoryStream stream;
    stream.WriteBuffer("old bytes that are longer than nothing", 38);
    EXPECT_FALSE(LoadResourceToStream("", stream));
    EXPECT_FALSE(LoadResourceToStream("WYN_JS_NOSUCHFILE", stream));
    ASSERT_TRUE(LoadResourceToStream("WYN_JS_WYNWEBSOCKETSFLASH", stream));
    EXPECT_EQ(stream.Position(), 0);
    const std::string flash = SourceFile("wynWebSocketsFlash.js");
    EXPECT_EQ(stream.Size(), int64_t(flash.size()));
    TBytes bytes = stream.ToBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), flash);
}

TEST(ServerResources, PlaceholdersTakeTheConnectionsAddress) {
    struct Case {
        const char* Text;
        const char* IP;
        int Port;
        bool IPv6;
        bool SSL;
        const char* Expected;
    } cases[] = {
        {"ws{%ssl%}://{%host%}:{%port%}/", "127.0.0.1", 8080, false, false, "ws://127.0.0.1:8080/"},
        {"ws{%ssl%}://{%host%}:{%port%}/", "::1", 443, true, true, "wss://[::1]:443/"},
        {"{%HOST%} {%Host%} {%PORT%}{%SSL%}", "10.0.0.1", 1, false, true, "10.0.0.1 10.0.0.1 1s"},
        {"{%host% {%port {%ssl%", "127.0.0.1", 80, false, true, "{%host% {%port {%ssl%"},
        {"", "127.0.0.1", 80, false, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::FillResourcePlaceholders(c.Text, c.IP, c.Port, c.IPv6, c.SSL), c.Expected)
            << c.Text;
}

// What the browser runs must at least parse: every carried script, as served, through node's checker.
TEST(ServerResources, ScriptsParse) {
    WYN_REQUIRE_TOOL("node");
    test::TempDir dir;
    for (const char* name : {"wynWebSockets.js", "wynWebSocketsFlash.js", "wynWebSocketsEventSource.js"}) {
        const std::string path = dir.File(name);
        test::WriteFileBytes(path, TwynWSHTTPResponse::GetResponseMessage(name));
        auto result = test::RunCommand({"node", "--check", path});
        EXPECT_EQ(result.ExitCode, 0) << name << ": " << result.Output;
    }
}
