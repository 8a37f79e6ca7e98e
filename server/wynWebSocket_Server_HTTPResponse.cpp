/*
 * Builds the body of an HTTP reply from script and page texts stored as named resources, and lets
 * further responder classes be added at run time. A request string is split at its commas, each
 * name is matched against a shared, mutex-guarded list of classes, and the matching class is
 * instantiated to supply its text. Resource loads made here first make sure the generated resource
 * table is registered, so callers need no set-up order. Filling in host, port and scheme
 * placeholders is a separate step that GetResponseMessage does not perform.
 */
#include "server/wynWebSocket_Server_HTTPResponse.h"

#include <mutex>

#include "platform/rtl/Resources.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace detail {
// Generated at build time from server/resources.
void RegisterServerResources();
} // namespace detail

namespace {

// The server's resources join the registry before the first look-up; calling the generated function
// from here is also what keeps its table in the link.
void EnsureServerResources() {
    static std::once_flag once;
    std::call_once(once, [] { detail::RegisterServerResources(); });
}

struct TResponderList {
    std::mutex Lock;
    std::vector<TwynWSHTTPResponseClass> Classes;
};

// Filled with the four responders on first use, in the order the look-up tries them.
TResponderList& Responders() {
    static TResponderList list{
        {},
        {ResponseClassOf<TwynWSProtocol_JS_Base>(), ResponseClassOf<TwynWSProtocol_JS_Flash>(),
         ResponseClassOf<TwynWSProtocol_JS_EventSource>(), ResponseClassOf<TwynWSProtocol_HTML_Base>()}};
    return list;
}

std::string ResourceText(const char* aName) {
    std::string text;
    LoadResourceText(aName, text);
    return text;
}

// Replaces every occurrence of aKey (ASCII, ignoring case) in aText with aValue.
std::string ReplaceAllText(std::string_view aText, std::string_view aKey, std::string_view aValue) {
    // Single pass: an inserted value is not scanned again, so it may contain the key. aKey must
    // not be empty, because a match advances pos by its length.
    std::string out;
    out.reserve(aText.size());
    size_t pos = 0;
    while (pos < aText.size()) {
        if (aText.size() - pos >= aKey.size() && SameText(aText.substr(pos, aKey.size()), aKey)) {
            out.append(aValue);
            pos += aKey.size();
        } else {
            out.push_back(aText[pos++]);
        }
    }
    return out;
}

} // namespace

std::string TwynWSHTTPResponse_Base::GetContent() {
    return {};
}
std::string TwynWSProtocol_JS_Base::GetContent() {
    return ResourceText("WYN_JS_WYNWEBSOCKETS");
}
std::string TwynWSProtocol_JS_Flash::GetContent() {
    return ResourceText("WYN_JS_WYNWEBSOCKETSFLASH");
}
std::string TwynWSProtocol_JS_EventSource::GetContent() {
    return ResourceText("WYN_JS_WYNWEBSOCKETSEVENTSOURCE");
}
std::string TwynWSProtocol_HTML_Base::GetContent() {
    return ResourceText("WYN_HTML_WYNWEBSOCKETS");
}

// New classes go behind the built-in four, and the look-up stops at the first match, so a class
// reusing a listed name is not reached.
void TwynWSHTTPResponse::RegisterFileName(const TwynWSHTTPResponseClass& aClass) {
    auto& list = Responders();
    std::lock_guard<std::mutex> lock(list.Lock);
    list.Classes.push_back(aClass);
}

// For "a.js,b.js" the passes take "a.js" and "b.js", and the texts are joined in that order, each
// followed by CRLF. Names without a responder add nothing. Spaces around commas are not trimmed.
std::string TwynWSHTTPResponse::GetResponseMessage(const std::string& aFileName) {
    std::string result;
    size_t start = 0;
    while (start <= aFileName.size()) {
        size_t comma = aFileName.find(',', start);
        if (comma == std::string::npos) comma = aFileName.size();
        const std::string name = aFileName.substr(start, comma - start);
        std::unique_ptr<TwynWSHTTPResponse_Base> responder;
        {
            // The lock covers only the search and creation; GetContent runs after its release, so
            // loading a text does not block registration.
            auto& list = Responders();
            std::lock_guard<std::mutex> lock(list.Lock);
            for (const auto& cls : list.Classes)
                if (SameText(cls.GetFileName(), name)) {
                    responder = cls.Create();
                    break;
                }
        }
        if (responder) result += responder->GetContent() + "\r\n";
        start = comma + 1;
    }
    return result;
}

void LoadResourceText(const std::string& aName, std::string& aText) {
    // An empty name leaves aText as it was.
    if (aName.empty()) return;
    EnsureServerResources();
    aText.assign(ResourceData(aName));
}

bool LoadResourceToStream(const std::string& aName, TStream& aStream) {
    if (aName.empty()) return false;
    EnsureServerResources();
    std::string_view data;
    if (!FindResourceData(aName, data)) return false;
    // Sizing first drops any longer earlier content; the final rewind lets the caller read from
    // the start.
    aStream.SetSize(int64_t(data.size()));
    aStream.SetPosition(0);
    aStream.WriteBuffer(data.data(), int64_t(data.size()));
    aStream.SetPosition(0);
    return true;
}

namespace detail {

std::string FillResourcePlaceholders(std::string_view aText, std::string_view aLocalIP, int aLocalPort,
                                     bool aIPv6, bool aSSL) {
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" becomes
    // "[::1]".
    const std::string host = aIPv6 ? "[" + std::string(aLocalIP) + "]" : std::string(aLocalIP);
    std::string text = ReplaceAllText(aText, "{%host%}", host);
    text = ReplaceAllText(text, "{%port%}", IntToStr(aLocalPort));
    return ReplaceAllText(text, "{%ssl%}", aSSL ? "s" : "");
}

} // namespace detail

} // namespace wyn
