// Fuzzes the form/query decoder of the OAuth2 endpoints and the redirect builder. Invariants: every
// decoded pair comes back unchanged when its name and value are percent-encoded and decoded again; no
// more pairs than "&"-separated items; a name lookup finds the first pair of that name; the redirect
// keeps the URI's part before "#" as its start, its fragment as its end, and holds the parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/wynHTTP_OAuth2_Server.h"
#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/StringList.h"

using namespace wyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TStringList params;
    detail::DecodeOAuth2Form(text, params);
    size_t items = 1;
    for (char c : text)
        items += c == '&';
    if (size_t(params.Count()) > items) abort();

    std::string encoded;
    for (int i = 0; i < params.Count(); ++i) {
        const std::string& line = params.Get(i);
        const size_t eq = line.find('=');
        if (!encoded.empty()) encoded += '&';
        encoded += URLEncodeText(line.substr(0, eq));
        if (eq != std::string::npos) encoded += "=" + URLEncodeText(line.substr(eq + 1));
    }
    TStringList again;
    detail::DecodeOAuth2Form(encoded, again);
    if (again.Count() != params.Count()) abort();
    for (int i = 0; i < params.Count(); ++i)
        if (again.Get(i) != params.Get(i)) abort();

    if (params.Count() > 0) {
        const std::string& first = params.Get(0);
        const size_t eq = first.find('=');
        const std::string name = first.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : first.substr(eq + 1);
        // Letter case aside, an earlier pair of the same name wins; the first pair has none before it.
        if (detail::OAuth2FormValue(params, name) != value) abort();
    }

    const std::string uri = params.Count() > 0 ? params.Get(0) : text;
    const std::string query = "code=" + URLEncodeText(text);
    const std::string redirect = detail::AppendQueryParams(uri, query);
    const size_t hash = uri.find('#');
    const std::string base = uri.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : uri.substr(hash);
    if (redirect.compare(0, base.size(), base) != 0) abort();
    if (redirect.size() < base.size() + query.size() + fragment.size()) abort();
    if (redirect.compare(redirect.size() - fragment.size(), fragment.size(), fragment) != 0) abort();
    if (redirect.find(query, base.size()) == std::string::npos) abort();
    return 0;
}
