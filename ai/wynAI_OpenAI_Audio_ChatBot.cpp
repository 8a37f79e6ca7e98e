/*
 * Runs one turn of a spoken conversation: the recorded file is transcribed, the text goes to the
 * chat model, and the answer is reported and spoken. DoAudio starts the turn when the recorder
 * delivers a file, and DoTranscribeAudio passes an accepted text to DoChat. Typed prompts enter at
 * DoChat directly through ChatAsUser and ChatAsSystem. Each request runs to its end before the
 * next step, so the calling thread waits for the service. After speech, the base class decides
 * whether recording resumes.
 */
#include "ai/wynAI_OpenAI_Audio_ChatBot.h"

#include "foundation/wynBase_Helpers.h"
#include "platform/rtl/FileUtils.h"

namespace wyn {

void TwynHTTPOpenAIChatBot_Transcription::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTPOpenAIChatBot_Transcription*>(Source)) {
        Language = src->Language;
        Model = src->Model;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynHTTPOpenAIChatBot_ChatCompletion::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTPOpenAIChatBot_ChatCompletion*>(Source)) {
        Model = src->Model;
        return;
    }
    TPersistent::Assign(Source);
}

TwynHTTPOpenAIChatBot_Options::TwynHTTPOpenAIChatBot_Options()
    : FTranscription(std::make_unique<TwynHTTPOpenAIChatBot_Transcription>()),
      FChatCompletion(std::make_unique<TwynHTTPOpenAIChatBot_ChatCompletion>()) {}

TwynHTTPOpenAIChatBot_Options::~TwynHTTPOpenAIChatBot_Options() = default;

// Copies into the existing sub-objects instead of replacing them, so references to them stay
// valid.
void TwynHTTPOpenAIChatBot_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTPOpenAIChatBot_Options*>(Source)) {
        FTranscription->Assign(src->FTranscription.get());
        FChatCompletion->Assign(src->FChatCompletion.get());
        return;
    }
    TPersistent::Assign(Source);
}

TwynAI_OpenAI_ChatBot::TwynAI_OpenAI_ChatBot(TComponent* aOwner)
    : TwynAI_OpenAI_Audio(aOwner), FChatBotOptions(std::make_unique<TwynHTTPOpenAIChatBot_Options>()) {}

TwynAI_OpenAI_ChatBot::~TwynAI_OpenAI_ChatBot() = default;

// The embeddings component is not owned. Registering for its free notification lets Notification
// clear the pointer before it dangles.
void TwynAI_OpenAI_ChatBot::SetEmbeddings(TwynAI_OpenAI_Embeddings* Value) {
    if (FEmbeddings && FEmbeddings != Value) RemoveFreeNotification(FEmbeddings);
    FEmbeddings = Value;
    if (Value) Value->FreeNotification(this);
}

void TwynAI_OpenAI_ChatBot::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent && AComponent == FEmbeddings) FEmbeddings = nullptr;
    TwynAI_OpenAI_Audio::Notification(AComponent, Operation);
}

void TwynAI_OpenAI_ChatBot::ChatAsUser(const std::string& aPrompt) {
    DoChat(aPrompt, {}, true);
}

void TwynAI_OpenAI_ChatBot::ChatAsSystem(const std::string& aText, bool aTextToSpeech) {
    DoChat({}, aText, aTextToSpeech);
}

std::string TwynAI_OpenAI_ChatBot::GetEmbedding(const std::string& aPrompt, const std::string& aParams) {
    // Without an embeddings component the result is empty text, not an error.
    if (!FEmbeddings) return {};
    return FEmbeddings->GetEmbedding(aPrompt, aParams);
}

// Both texts must arrive already escaped for JSON, since only a leading bracket is handled here.
// An empty text adds no message, so ChatAsUser sends just a user prompt and ChatAsSystem just a
// system text. Errors of the request pass through to the caller.
void TwynAI_OpenAI_ChatBot::DoChat(const std::string& aUser, const std::string& aSystem, bool aSpeech) {
    TOwned<TwynOpenAIClass_Request_ChatCompletion> request(new TwynOpenAIClass_Request_ChatCompletion());
    request->SetModel(FChatBotOptions->ChatCompletion().Model);
    // A content that begins with "{" or "[" would be written as JSON structure, not as a string.
    if (!aSystem.empty()) {
        TOwned<TwynOpenAIClass_Request_Completion_Message> message(
            new TwynOpenAIClass_Request_Completion_Message());
        message->SetRole("system");
        // Harmless on text that went through JSONStringContent: its leading bracket is already a
        // backslash sequence, so nothing is replaced twice.
        message->SetContent(detail::QuoteLeadingBracket(aSystem));
        request->Messages().push_back(std::move(message));
    }
    if (!aUser.empty()) {
        TOwned<TwynOpenAIClass_Request_Completion_Message> message(
            new TwynOpenAIClass_Request_Completion_Message());
        message->SetContent(detail::QuoteLeadingBracket(aUser));
        request->Messages().push_back(std::move(message));
    }
    TOwned<TwynOpenAIClass_Response_ChatCompletion> response =
        GetOpenAIClient()->CreateChatCompletion(*request);
    // Every choice is reported and, with aSpeech, spoken: two choices give two events and two
    // speech calls.
    for (auto& choice : response->Choices()) {
        auto* message = choice->_Message();
        DoChatCompletion(message->Role(), message->Content(), aSpeech);
    }
}

void TwynAI_OpenAI_ChatBot::DoChatCompletion(const std::string& aRole, const std::string& aContent,
                                             bool aSpeech) {
    // The event comes before the speech, so a handler has the answer by the time speaking is
    // requested.
    if (OnChatCompletion) OnChatCompletion(this, aRole, aContent);
    if (aSpeech) DoSpeak(aContent);
}

void TwynAI_OpenAI_ChatBot::DoSpeak(const std::string& aText) {
    if (TextToSpeech()) TextToSpeech()->TextToSpeech(aText);
}

// The text is accepted unless the handler clears Accept. It may also rewrite aText, and the
// changed text is what gets sent to the chat.
void TwynAI_OpenAI_ChatBot::DoTranscription(std::string& aText, bool& Accept) {
    Accept = true;
    if (OnTranscription) OnTranscription(this, aText, Accept);
}

void TwynAI_OpenAI_ChatBot::DoTranscribeAudio() {
    TwynAudioRecorder* recorder = AudioRecorder();
    if (!recorder) return;
    // A copy, so the file deleted at the end is the one transcribed even if a handler changes the
    // recorder's options meanwhile.
    const std::string fileName = recorder->RecorderOptions().Filename;
    TOwned<TwynOpenAIClass_Request_Transcription> request(new TwynOpenAIClass_Request_Transcription());
    request->SetLanguage(FChatBotOptions->Transcription().Language);
    request->SetFileName(fileName);
    request->SetModel(FChatBotOptions->Transcription().Model);
    TOwned<TwynOpenAIClass_Response_Transcription> response =
        GetOpenAIClient()->CreateTranscriptionFromFile(*request);
    std::string text = response->Text();

    bool accept = true;
    DoTranscription(text, accept);
    // The transcription is what someone said: plain text, escaped here for the request.
    if (accept) DoChat(detail::JSONStringContent(text), {}, true);
    // Reached for refused texts too, but not when transcription or chat raises; the recording then
    // stays on disk.
    DeleteFile(fileName);
}

void TwynAI_OpenAI_ChatBot::DoAudio() {
    TwynAI_OpenAI_Audio::DoAudio();
    bool failed = false;
    try {
        DoTranscribeAudio();
    } catch (...) {
        // The loop goes on: a failed question is dropped and the next one recorded.
        failed = true;
    }
    // Started outside the catch block, so the failed turn's exception is finished first and an
    // error from Start itself reaches the caller. This restart does not depend on the recorder's
    // mode. After a spoken answer, DoSpeechStop does the restarting instead.
    if (failed) Start();
}

} // namespace wyn
