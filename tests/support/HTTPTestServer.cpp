/*
 * Runs a Python HTTP server as a child process and turns its request log into objects a test can
 * check. The constructor blocks until the server has written ready.json into a private temporary
 * folder, then takes the port and the CA path from it. From then on the two sides share just that
 * folder: the server appends one JSON object per line to requests.jsonl, and each query reads the
 * whole file again, so no parsed state is kept here. Two small encoders help tests build URLs.
 */
#include "support/HTTPTestServer.h"

#include <strings.h>

#include <filesystem>
#include <stdexcept>

#include "support/JsonValue.h"

namespace wyn::test {

std::string HTTPTestRequest::Header(const std::string& name) const {
    for (const auto& h : Headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return {};
}

bool HTTPTestRequest::HasHeader(const std::string& name) const {
    return HeaderCount(name) > 0;
}

int HTTPTestRequest::HeaderCount(const std::string& name) const {
    int n = 0;
    for (const auto& h : Headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) ++n;
    return n;
}

HTTPTestServer::HTTPTestServer(bool aTLS) : FDir(std::make_unique<TempDir>()), FTLS(aTLS) {
    std::vector<std::string> argv{SystemPython(), PeersDir() + "/http_test_server.py", "--dir",
                                  FDir->Path().string()};
    if (aTLS) argv.push_back("--tls");
    FProcess = std::make_unique<PeerProcess>(argv);
    std::string ready = FDir->File("ready.json");
    // The wait also ends when the process dies, so a failed start is reported at once instead of
    // after 30 seconds; the second exists() tells the two endings apart.
    if (!WaitUntil([&] { return std::filesystem::exists(ready) || !FProcess->Running(); },
                   std::chrono::seconds(30)) ||
        !std::filesystem::exists(ready))
        throw std::runtime_error("HTTP test server did not start: " + FProcess->Log());
    JsonValue v = JsonValue::Parse(ReadFileBytes(ready));
    FPort = std::stoi(v["port"].Text());
    FCAFile = v["ca"].Text();
}

// Members go in reverse order of declaration: FProcess stops the server first, then FDir removes
// the folder it writes to.
HTTPTestServer::~HTTPTestServer() = default;

std::string HTTPTestServer::BaseURL() const {
    return std::string(FTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort);
}

std::vector<HTTPTestRequest> HTTPTestServer::Requests() const {
    std::vector<HTTPTestRequest> out;
    std::string path = FDir->File("requests.jsonl");
    if (!std::filesystem::exists(path)) return out;
    std::string text = ReadFileBytes(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A line without its newline may still be being written; it is left for the next call.
        if (nl == std::string::npos) break;
        JsonValue v = JsonValue::Parse(std::string_view(text).substr(start, nl - start));
        start = nl + 1;
        HTTPTestRequest r;
        r.Method = v["method"].Text();
        r.Path = v["path"].Text();
        r.Query = v["query"].Text();
        r.Version = v["version"].Text();
        const std::string& hex = v["body_hex"].Text();
        // Two digits make one byte: "4869" becomes 0x48 0x69, "Hi".
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            r.Body += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        for (const JsonValue& h : v["headers"].Items())
            r.Headers.emplace_back(h[0].Text(), h[1].Text());
        r.Connection = std::stoi(v["connection"].Text());
        out.push_back(std::move(r));
    }
    return out;
}

// After ten seconds this returns what the last poll found, which may be fewer than count, so
// callers must check the size.
std::vector<HTTPTestRequest> HTTPTestServer::WaitForRequests(size_t count) const {
    std::vector<HTTPTestRequest> out;
    WaitUntil(
        [&] {
            out = Requests();
            return out.size() >= count;
        },
        std::chrono::seconds(10));
    return out;
}

std::string QueryValue(const std::string& aText) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : aText) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            // The unsigned char keeps both indexes within 0..15: a space (0x20) becomes "%20", the
            // byte 0xC3 "%C3".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string HexOf(const std::string& aBytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : aBytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

} // namespace wyn::test
