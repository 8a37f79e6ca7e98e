// Opening a URL in the user's default browser: the desktop's opener program ("xdg-open" unless set
// otherwise) started with the URL as its one argument, never through a shell. Only http and https
// URLs are opened.
//
// The opener counts as successful when it exits with status 0 within WaitMilliseconds(), or is still
// running then (it is reaped when it ends). A program that cannot be started, or another exit status,
// is a failure. Any thread; the program and the hook are process-wide settings.
#pragma once

#include <functional>
#include <string>

namespace wyn {

class TWebBrowser {
public:
    // Opens aURL; false when the URL is not an http or https URL or the browser did not open.
    static bool Open(const std::string& aURL);
    // Whether aURL may be handed to a browser: http:// or https:// (any letter case), without control
    // characters.
    static bool IsWebURL(const std::string& aURL);

    // The program started with the URL ("xdg-open"; a name is looked up on PATH).
    static std::string Program();
    static void SetProgram(const std::string& aProgram);
    // When set, Open hands accepted URLs to it instead of starting the program; it returns whether the
    // page was opened. An empty function restores the program.
    using THook = std::function<bool(const std::string& aURL)>;
    static void SetHook(THook aHook);

    // How long Open waits for the program to end (5000 ms).
    static int WaitMilliseconds();
    static void SetWaitMilliseconds(int aValue);
};

} // namespace wyn
