/*
 * Checks which URLs are handed to an external browser program, that they arrive unaltered, and how
 * the program's exit or continued running turns into the result of Open. Shell scripts written to
 * a temporary folder play the browser and leave files behind as evidence. Program, wait time and
 * hook are process-wide state, so a test that changes one has to restore it before the next runs.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/WebBrowser.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

using namespace wyn;
using wyn::test::ScopedEnv;
using wyn::test::TempDir;

namespace {

using namespace std::chrono_literals;

// A browser that records how many arguments it got and the first one, then exits with aStatus.
std::string RecordingBrowser(const TempDir& aDir, int aStatus) {
    const std::string script = aDir.File("browser.sh");
    // The count is written first with a newline and the URL is appended without one, so a good
    // call leaves exactly "1\n" plus the URL. The file also proves by its mere existence that the
    // program was started.
    wyn::test::WriteFileBytes(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" > '" + aDir.File("args") +
                                          "'\nprintf '%s' \"$1\" >> '" + aDir.File("args") + "'\nexit " +
                                          std::to_string(aStatus) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// The program is a process-wide setting: every test puts it back.
struct TProgramScope {
    explicit TProgramScope(const std::string& aProgram) { TWebBrowser::SetProgram(aProgram); }
    ~TProgramScope() {
        // The wait time is reset here as well, although the constructor leaves it alone, because a
        // test may shorten it while the scope is alive.
        TWebBrowser::SetProgram("xdg-open");
        TWebBrowser::SetWaitMilliseconds(5000);
    }
};

// Quotes, a semicolon, ${IFS}, command substitution, backticks and a pipe would each be acted on
// if the URL reached a shell unquoted; the touch would then leave a file called pwned.
const char* const kAwkwardURL = "https://127.0.0.1:1/a?x='1';touch${IFS}pwned&y=\"2\"$(id)`id`|id";

TEST(WebBrowser, OpensOnlyWebURLs) {
    struct TCase {
        const char* URL;
        bool Accepted;
    };
    // The scheme matches in either letter case. The refused rows cover other schemes, a leading
    // dash that a program could take for an option, a single slash, an embedded newline and the
    // empty string.
    const TCase cases[] = {
        {"http://127.0.0.1/x", true},
        {"HTTPS://127.0.0.1/x", true},
        {kAwkwardURL, true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://127.0.0.1/", false},
        {"-http://127.0.0.1/", false},
        {"http:/127.0.0.1", false},
        {"http://127.0.0.1/a\nb", false},
        {"", false},
    };
    TempDir dir;
    TProgramScope program(RecordingBrowser(dir, 0));
    for (const TCase& c : cases) {
        // Without this, the file left by an accepted URL would make the next refused one look as
        // if it had started the browser.
        std::filesystem::remove(dir.File("args"));
        EXPECT_EQ(TWebBrowser::Open(c.URL), c.Accepted) << c.URL;
        EXPECT_EQ(std::filesystem::exists(dir.File("args")), c.Accepted) << c.URL;
    }
}

TEST(WebBrowser, TheURLArrivesAsOneArgumentUntouched) {
    TempDir dir;
    TProgramScope program(RecordingBrowser(dir, 0));
    ASSERT_TRUE(TWebBrowser::Open(kAwkwardURL));
    EXPECT_EQ(wyn::test::ReadFileBytes(dir.File("args")), std::string("1\n") + kAwkwardURL);
    // A relative touch would land in the working directory of whichever process ran it, so both
    // likely folders are checked.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("pwned")));
}

TEST(WebBrowser, XdgOpenHandsTheURLToTheBrowserOfTheEnvironment) {
    WYN_REQUIRE_TOOL("xdg-open");
    TempDir dir;
    // No desktop: xdg-open takes $BROWSER.
    ScopedEnv browser("BROWSER", RecordingBrowser(dir, 0));
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
    ScopedEnv session("DESKTOP_SESSION", std::nullopt);
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv kde("KDE_FULL_SESSION", std::nullopt);
    ScopedEnv gnome("GNOME_DESKTOP_SESSION_ID", std::nullopt);
    // Nothing is set here on purpose of the test: it needs the default program, which holds only
    // if earlier tests restored it.
    ASSERT_EQ(TWebBrowser::Program(), "xdg-open");
    ASSERT_TRUE(TWebBrowser::Open(kAwkwardURL));
    EXPECT_EQ(wyn::test::ReadFileBytes(dir.File("args")), std::string("1\n") + kAwkwardURL);

    // This rewrites the same browser.sh, now with exit status 1, which has to travel back through
    // xdg-open. The inner ScopedEnv is destroyed before the outer one, so BROWSER is unwound in
    // the right order.
    ScopedEnv failing("BROWSER", RecordingBrowser(dir, 1));
    EXPECT_FALSE(TWebBrowser::Open("https://127.0.0.1/again"));
}

TEST(WebBrowser, OpenedMeansExitZeroOrStillRunning) {
    TempDir dir;
    {
        TProgramScope program(RecordingBrowser(dir, 3));
        EXPECT_FALSE(TWebBrowser::Open("https://127.0.0.1/status3"));
    }
    {
        // No such program exists, so this covers a failed start as opposed to a bad exit status.
        TProgramScope program(dir.File("missing-browser"));
        EXPECT_FALSE(TWebBrowser::Open("https://127.0.0.1/missing"));
    }
    // A browser that stays: it writes its pid and waits; the test ends it.
    const std::string script = dir.File("staying.sh");
    // The pid is written under a temporary name and then renamed, so the test can never read a
    // half-written number. exec keeps the shell's pid for sleep, so the later signal reaches the
    // process that is really waiting.
    wyn::test::WriteFileBytes(script, "#!/bin/sh\necho $$ > '" + dir.File("pid") + ".tmp'\nmv '" +
                                          dir.File("pid") + ".tmp' '" + dir.File("pid") +
                                          "'\nexec sleep 600\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    TProgramScope program(script);
    // Opened once the wait is over, whether or not the script got as far as writing its pid.
    TWebBrowser::SetWaitMilliseconds(100);
    EXPECT_TRUE(TWebBrowser::Open("https://127.0.0.1/staying"));
    ASSERT_TRUE(wyn::test::WaitUntil([&] { return std::filesystem::exists(dir.File("pid")); }, 20s));
    const int pid = std::stoi(wyn::test::ReadFileBytes(dir.File("pid")));
    // kill gives 0 and negative numbers a wider meaning than one process, and 1 is the init
    // process, so the signal is sent only for a pid above that.
    ASSERT_GT(pid, 1);
    EXPECT_EQ(kill(pid, SIGTERM), 0);
}

TEST(WebBrowser, AHookStandsInForTheBrowser) {
    std::vector<std::string> opened;
    // The hook's return value becomes the result of Open, so a URL containing "refuse" stands for
    // a browser that failed.
    TWebBrowser::SetHook([&](const std::string& aURL) {
        opened.push_back(aURL);
        return aURL.find("refuse") == std::string::npos;
    });
    EXPECT_TRUE(TWebBrowser::Open("https://127.0.0.1/a"));
    EXPECT_FALSE(TWebBrowser::Open("https://127.0.0.1/refuse"));
    // The scheme check comes before the hook: this URL is refused and is missing from the list
    // compared below.
    EXPECT_FALSE(TWebBrowser::Open("mailto:someone@example.com"));
    // The hook refers to the local vector, so it must be gone before the test returns.
    TWebBrowser::SetHook(nullptr);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://127.0.0.1/a", "https://127.0.0.1/refuse"}));
}

} // namespace
