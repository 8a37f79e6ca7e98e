/*
 * Prepares the process for window tests and takes each test's changes back afterwards. One global
 * environment starts and ends the application; the fixture then moves every test into its own
 * folder, collects message boxes and answers file dialogs, and StartFake points the service
 * addresses at the fake. The free functions work out what the tests expect, such as loaded text
 * and chunks, independently of the tools.
 */
#include "AppsTestSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/forms/Dialogs.h"

namespace wyn::test {

namespace {
class AppsEnv : public testing::Environment {
public:
    void SetUp() override {
        // Qt chooses its platform when the application is created, so this has to be set before
        // Initialize.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        Application->Initialize();
    }
    void TearDown() override { DoneApplication(); }
};
// Initialising this constant registers the environment before the tests run. GoogleTest owns the
// object and deletes it.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new AppsEnv);
} // namespace

void ToolWindowTest::SetUp() {
    FOldDir = std::filesystem::current_path().string();
    std::filesystem::current_path(Work.Path());
    // API keys go to the owner-only file under a data folder of the test's own.
    FEnv.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", std::nullopt));
    FEnv.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", Data.Path().string()));
    Application->MessageBoxHook = [this](const std::string&, const std::string& text) {
        Messages.push_back(text);
    };
    AnswerDialogs(std::nullopt);
}

// The hook holds a pointer to this fixture, so it must go before the fixture does. The old folder
// is restored while Work still exists.
void ToolWindowTest::TearDown() {
    TOpenDialog::TestAnswer = nullptr;
    Application->MessageBoxHook = nullptr;
    FEnv.clear();
    std::filesystem::current_path(FOldDir);
}

void ToolWindowTest::StartFake() {
    Fake = std::make_unique<FakeServices>();
    FEnv.push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", Fake->CAFile()));
    FEnv.push_back(std::make_unique<ScopedEnv>("OPENAI_BASE_URL", Fake->OpenAIBaseURL()));
    FEnv.push_back(std::make_unique<ScopedEnv>("PINECONE_CONTROLLER_URL", Fake->BaseURL()));
    FEnv.push_back(std::make_unique<ScopedEnv>("PINECONE_INDEX_URL", Fake->BaseURL()));
}

std::vector<SeenRequest> ToolWindowTest::Requests(const std::string& path) const {
    std::vector<SeenRequest> seen;
    // Without StartFake there is no request log to read, so the result is empty.
    if (!Fake) return seen;
    for (const std::string& line : Fake->RequestLines()) {
        JsonValue v = JsonValue::Parse(line);
        if (!path.empty() && v["path"].Text() != path) continue;
        SeenRequest r;
        r.Path = v["path"].Text();
        r.Body = v["body"].Text();
        if (!r.Body.empty()) r.Json = JsonValue::Parse(r.Body);
        seen.push_back(std::move(r));
    }
    return seen;
}

void ToolWindowTest::AnswerDialogs(std::optional<std::string> aFile) {
    TOpenDialog::TestAnswer = [aFile](const TOpenDialog&) { return aFile; };
}

std::string ScreenshotPath(const std::string& aName) {
    return std::string(WYN_APPS_SCREENSHOT_DIR) + "/" + aName;
}

std::pair<int, int> PngSize(const std::string& aPath) {
    std::string b = ReadFileBytes(aPath);
    // A PNG has an 8-byte signature, then 8 bytes of chunk length and type, so width is at 16 and
    // height at 20, both big-endian: 00 00 03 24 is 804.
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        return int((uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
                   (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3])));
    };
    return {be32(16), be32(20)};
}

std::string CopyDebianText(const std::string& aSource, const std::string& aFolder, const std::string& aName) {
    std::string to = (std::filesystem::path(aFolder) / aName).string();
    std::filesystem::copy_file(aSource, to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

// "a\nb" gives "a\r\nb\r\n"; a final line break adds no empty line.
std::string LoadedText(const std::string& aPath) {
    std::string bytes = ReadFileBytes(aPath), text;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t nl = bytes.find('\n', start);
        std::string line = bytes.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += line + "\r\n";
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return text;
}

// Bytes equal characters just for ASCII. aChunkSize must be above 0, or the loop never advances.
std::vector<std::string> AsciiChunks(const std::string& aText, size_t aChunkSize) {
    std::vector<std::string> chunks;
    for (size_t p = 0; p < aText.size(); p += aChunkSize)
        chunks.push_back(aText.substr(p, aChunkSize));
    return chunks;
}

} // namespace wyn::test
