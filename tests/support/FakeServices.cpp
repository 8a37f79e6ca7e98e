/*
 * Runs the Python peer and talks to it through files in a temporary folder. The constructor waits
 * for ready.json to learn the port and CA path. After that, Program() hands rules over in
 * program.json, and received requests come back through requests.jsonl, which Requests() decodes
 * line by line. Nothing is cached, so each read reflects the file at that moment.
 */
#include "support/FakeServices.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/JsonValue.h"

namespace wyn::test {

namespace {
// Reads "key": <number> or "key": "<text>" from the small ready file the script writes.
std::string JsonField(const std::string& text, const std::string& key) {
    size_t p = text.find("\"" + key + "\"");
    if (p == std::string::npos) return {};
    // Continues after the colon: for "port": 8443 the blank is skipped and the digits give "8443".
    // A missing key gives an empty string.
    p = text.find(':', p) + 1;
    while (p < text.size() && text[p] == ' ')
        ++p;
    if (p < text.size() && text[p] == '"') {
        size_t e = text.find('"', p + 1);
        return text.substr(p + 1, e - p - 1);
    }
    size_t e = p;
    while (e < text.size() && isdigit(static_cast<unsigned char>(text[e])))
        ++e;
    return text.substr(p, e - p);
}
} // namespace

FakeServices::FakeServices() : FDir(std::make_unique<TempDir>()) {
    FProcess = std::make_unique<PeerProcess>(std::vector<std::string>{
        SystemPython(), PeersDir() + "/fake_ai_services.py", "--dir", FDir->Path().string()});
    std::string ready = FDir->File("ready.json");
    // A peer that exits early also ends the wait; the second check of the file tells that case and
    // a timeout from success.
    if (!WaitUntil([&] { return std::filesystem::exists(ready) || !FProcess->Running(); },
                   std::chrono::seconds(30)) ||
        !std::filesystem::exists(ready))
        throw std::runtime_error("fake services did not start: " + FProcess->Log());
    std::string text = ReadFileBytes(ready);
    FPort = std::atoi(JsonField(text, "port").c_str());
    FCAFile = JsonField(text, "ca");
}

// Members go in reverse order, so FProcess is destroyed before the folder it works in.
FakeServices::~FakeServices() = default;

std::string FakeServices::BaseURL() const {
    return "https://127.0.0.1:" + std::to_string(FPort);
}

void FakeServices::TrustCA() const {
    setenv("SSL_CERT_FILE", FCAFile.c_str(), 1);
}

std::vector<std::string> FakeServices::RequestLines() const {
    std::vector<std::string> lines;
    std::string text = ReadFileBytes(FDir->File("requests.jsonl"));
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // Text without a closing newline may still be in the middle of being written, so it is
        // left out: "a\nb" yields just "a".
        if (nl == std::string::npos) break;
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<FakeRequest> FakeServices::Requests() const {
    std::vector<FakeRequest> out;
    for (const std::string& line : RequestLines()) {
        JsonValue v = JsonValue::Parse(line);
        FakeRequest r;
        r.Method = v["method"].Text();
        r.Path = v["path"].Text();
        r.Query = v["query"].Text();
        r.Version = v["version"].Text();
        r.Body = v["body"].Text();
        for (const JsonValue& h : v["headers"].Items())
            r.Headers.emplace_back(h[0].Text(), h[1].Text());
        r.Multipart = v["parts"].Kind() == JsonValue::jArray;
        for (const JsonValue& p : v["parts"].Items()) {
            // Parameters the part lacked are null in the log and become empty texts.
            auto text = [&p](const char* key) { return p[key].IsNull() ? std::string() : p[key].Text(); };
            r.Parts.push_back({text("name"), text("filename"), text("content_type"), text("value"),
                               size_t(p["size"].Number()), text("sha256")});
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string FakeRequest::Header(const std::string& name) const {
    for (const auto& h : Headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return {};
}

bool FakeRequest::HasHeader(const std::string& name) const {
    for (const auto& h : Headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

void FakeServices::ClearRequests() const {
    WriteFileBytes(FDir->File("requests.jsonl"), "");
}

void FakeServices::Program(const std::string& rulesJson) const {
    // Written under another name and then renamed within the folder, so the peer finds either the
    // old rules or the complete new ones, not half a file.
    std::string tmp = FDir->File("program.json.new");
    WriteFileBytes(tmp, rulesJson);
    std::rename(tmp.c_str(), FDir->File("program.json").c_str());
}

} // namespace wyn::test
