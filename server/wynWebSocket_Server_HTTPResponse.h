// The server's built-in web resources: the browser client with its fall-back scripts and the test page,
// carried in the program and answered by name. A registry maps file names to responders; a request may
// name several files, which are answered as one text with the server's address filled in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/System.h"

namespace wyn {

// A responder: the text of one built-in file.
class TwynWSHTTPResponse_Base : public TObject {
public:
    virtual std::string GetContent();
    // The file name the class answers; asked of the class, not of an instance.
    static std::string GetFileName() { return {}; }
};

// The browser client ("wynWebSockets.js").
class TwynWSProtocol_JS_Base : public TwynWSHTTPResponse_Base {
public:
    std::string GetContent() override;
    static std::string GetFileName() { return "wynWebSockets.js"; }
};

// The Flash fall-back script ("wynWebSocketsFlash.js").
class TwynWSProtocol_JS_Flash : public TwynWSProtocol_JS_Base {
public:
    std::string GetContent() override;
    static std::string GetFileName() { return "wynWebSocketsFlash.js"; }
};

// Event-stream support for browsers without one ("wynWebSocketsEventSource.js").
class TwynWSProtocol_JS_EventSource : public TwynWSProtocol_JS_Base {
public:
    std::string GetContent() override;
    static std::string GetFileName() { return "wynWebSocketsEventSource.js"; }
};

// The test page ("wynWebSockets.html").
class TwynWSProtocol_HTML_Base : public TwynWSHTTPResponse_Base {
public:
    std::string GetContent() override;
    static std::string GetFileName() { return "wynWebSockets.html"; }
};

// A responder class as the registry keeps it: its file name and how to make one.
struct TwynWSHTTPResponseClass {
    std::string (*GetFileName)();
    std::unique_ptr<TwynWSHTTPResponse_Base> (*Create)();
};

template <class T> TwynWSHTTPResponseClass ResponseClassOf() {
    return {&T::GetFileName,
            []() -> std::unique_ptr<TwynWSHTTPResponse_Base> { return std::make_unique<T>(); }};
}

// The registry front.
class TwynWSHTTPResponse : public TObject {
public:
    template <class T> static void RegisterFileName() { RegisterFileName(ResponseClassOf<T>()); }
    static void RegisterFileName(const TwynWSHTTPResponseClass& aClass);
    // aFileName is a comma list: for each name, the first registered class whose file name equals it
    // (ignoring case) adds its text and CR LF; unknown names add nothing.
    static std::string GetResponseMessage(const std::string& aFileName);
};

// The named resource's text; nothing for an empty name; EResNotFound for a name the program lacks.
void LoadResourceText(const std::string& aName, std::string& aText);
// The named resource into aStream (its size set to the resource's, position back at 0); false for an
// empty name or a missing resource.
bool LoadResourceToStream(const std::string& aName, TStream& aStream);

namespace detail {

// Fills the placeholders of a served text, every occurrence, ignoring case: {%host%} with the local
// address (in brackets when it is IPv6), {%port%} with the local port, {%ssl%} with "s" on TLS.
std::string FillResourcePlaceholders(std::string_view aText, std::string_view aLocalIP, int aLocalPort,
                                     bool aIPv6, bool aSSL);

} // namespace detail

} // namespace wyn
