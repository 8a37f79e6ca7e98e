/*
 * Keeps one lazily made client supplied with the current settings, and turns text into string
 * content that request documents cannot take for embedded JSON.
 */
#include "ai/wynAI_OpenAI.h"

#include "foundation/wynBase_Helpers.h"

namespace wyn {

TwynAI_OpenAI_Base::TwynAI_OpenAI_Base(TComponent* aOwner)
    : TwynComponent_Base(aOwner), FOpenAIOptions(std::make_unique<TwynHTTPOpenAI_Options>()) {}

TwynAI_OpenAI_Base::~TwynAI_OpenAI_Base() = default;

TwynHTTP_API_OpenAI* TwynAI_OpenAI_Base::GetOpenAIClient() {
    if (!FOpenAIClient) FOpenAIClient.reset(new TwynHTTP_API_OpenAI(nullptr));
    FOpenAIClient->SetOpenAIOptions(*FOpenAIOptions);
    return FOpenAIClient.get();
}

namespace detail {

std::string QuoteLeadingBracket(std::string aEscaped) {
    if (!aEscaped.empty() && aEscaped[0] == '{')
        aEscaped.replace(0, 1, "\\u007B");
    else if (!aEscaped.empty() && aEscaped[0] == '[')
        aEscaped.replace(0, 1, "\\u005B");
    return aEscaped;
}

std::string JSONStringContent(std::string_view aText) {
    return QuoteLeadingBracket(EscapeJSONString(aText));
}

} // namespace detail

} // namespace wyn
