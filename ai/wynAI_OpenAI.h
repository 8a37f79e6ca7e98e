// The base of the OpenAI components: the OpenAI settings and one internal OpenAI client, made on first
// use. The client takes over the settings at every GetOpenAIClient, so a change reaches the next
// request. Requests run on the caller's thread; the settings must not change while one runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/wynBase_Classes.h"
#include "platform/rtl/System.h"
#include "webapi/wynHTTP_API_OpenAI.h"

namespace wyn {

class TwynAI_OpenAI_Base : public TwynComponent_Base {
public:
    explicit TwynAI_OpenAI_Base(TComponent* aOwner);
    ~TwynAI_OpenAI_Base() override;

    TwynHTTPOpenAI_Options& OpenAIOptions() { return *FOpenAIOptions; }
    void SetOpenAIOptions(const TwynHTTPOpenAI_Options& Value) { FOpenAIOptions->Assign(&Value); }

    // The internal client (no owner, made on first use), with OpenAIOptions assigned into its options.
    TwynHTTP_API_OpenAI* GetOpenAIClient();

private:
    std::unique_ptr<TwynHTTPOpenAI_Options> FOpenAIOptions;
    TOwned<TwynHTTP_API_OpenAI> FOpenAIClient;
};

namespace detail {
// aText as the content of a JSON string for the request documents, which write text as given and a
// text beginning with "{" or "[" as embedded JSON: escaped by EscapeJSONString, and a leading "{" or
// "[" written as its \u escape, so the value stays a string that reads back as aText.
std::string JSONStringContent(std::string_view aText);
// An already escaped text kept a string: a leading "{" or "[" becomes its \u escape.
std::string QuoteLeadingBracket(std::string aEscaped);
} // namespace detail

} // namespace wyn
