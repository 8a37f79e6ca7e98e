// The chatbot: sends one prompt at a time to the OpenAI chat-completion endpoint and reports every
// answer choice through OnChatCompletion (and speaks it through TextToSpeech when asked to); it looks up
// context through an embeddings component, and with a recorder attached it turns each finished
// recording into a question (transcription, then chat). Each call is one independent request: no
// conversation is kept. Calls run on the caller's thread; the voice path runs on the thread the
// recorder reports from.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ai/wynAI_OpenAI_Audio.h"
#include "ai/wynAI_OpenAI_Embeddings.h"
#include "platform/rtl/Classes.h"

namespace wyn {

class TwynHTTPOpenAIChatBot_Transcription : public TPersistent {
public:
    // Empty: the service detects the language.
    std::string Language;
    std::string Model = "whisper-1";

    void Assign(const TPersistent* Source) override;
};

class TwynHTTPOpenAIChatBot_ChatCompletion : public TPersistent {
public:
    std::string Model = "gpt-3.5-turbo";

    void Assign(const TPersistent* Source) override;
};

class TwynHTTPOpenAIChatBot_Options : public TPersistent {
public:
    TwynHTTPOpenAIChatBot_Options();
    ~TwynHTTPOpenAIChatBot_Options() override;

    TwynHTTPOpenAIChatBot_Transcription& Transcription() { return *FTranscription; }
    void SetTranscription(const TwynHTTPOpenAIChatBot_Transcription& Value) {
        FTranscription->Assign(&Value);
    }
    TwynHTTPOpenAIChatBot_ChatCompletion& ChatCompletion() { return *FChatCompletion; }
    void SetChatCompletion(const TwynHTTPOpenAIChatBot_ChatCompletion& Value) {
        FChatCompletion->Assign(&Value);
    }

    // Assigns both groups from another chatbot options object; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;

private:
    std::unique_ptr<TwynHTTPOpenAIChatBot_Transcription> FTranscription;
    std::unique_ptr<TwynHTTPOpenAIChatBot_ChatCompletion> FChatCompletion;
};

// One answer choice: its role and its content (unescaped).
using TwynOpenAIChatCompletion =
    std::function<void(TObject* Sender, const std::string& Role, const std::string& Content)>;
// A recording's transcription: the handler may change Text, or reject it with Accept false.
using TwynOpenAITranscription = std::function<void(TObject* Sender, std::string& Text, bool& Accept)>;

class TwynAI_OpenAI_ChatBot : public TwynAI_OpenAI_Audio {
public:
    explicit TwynAI_OpenAI_ChatBot(TComponent* aOwner);
    ~TwynAI_OpenAI_ChatBot() override;

    TwynHTTPOpenAIChatBot_Options& ChatBotOptions() { return *FChatBotOptions; }
    void SetChatBotOptions(const TwynHTTPOpenAIChatBot_Options& Value) { FChatBotOptions->Assign(&Value); }
    // Not owned; cleared when that component is destroyed.
    TwynAI_OpenAI_Embeddings* Embeddings() const { return FEmbeddings; }
    void SetEmbeddings(TwynAI_OpenAI_Embeddings* Value);

    // aPrompt is the content of a JSON string (escaped already) and goes out as the single user
    // message; every answer choice fires OnChatCompletion and is spoken. Errors of the request are
    // raised; no event fires for a failed request.
    void ChatAsUser(const std::string& aPrompt);
    // The same with aText (escaped already) as the single system message; spoken only when
    // aTextToSpeech.
    void ChatAsSystem(const std::string& aText, bool aTextToSpeech);
    // Embeddings.GetEmbedding: the stored text nearest to aPrompt (file store) or the store's query
    // answer (Pinecone store). Empty text, and no request, without Embeddings.
    std::string GetEmbedding(const std::string& aPrompt, const std::string& aParams = {});

    TwynOpenAIChatCompletion OnChatCompletion;
    TwynOpenAITranscription OnTranscription;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    // The recorder's file transcribed; the text (escaped for the request) asked as a user message when
    // OnTranscription accepts it; the file deleted afterwards (not after a failure).
    virtual void DoTranscribeAudio();
    // One chat request: a system message when aSystem is not empty, then a user message when aUser is
    // not empty; each choice goes to DoChatCompletion in order.
    virtual void DoChat(const std::string& aUser, const std::string& aSystem, bool aSpeech);
    // Through TextToSpeech when one is attached.
    virtual void DoSpeak(const std::string& aText);
    virtual void DoTranscription(std::string& aText, bool& Accept);
    virtual void DoChatCompletion(const std::string& aRole, const std::string& aContent, bool aSpeech);
    // A finished recording: DoTranscribeAudio; any failure there restarts recording and goes no
    // further.
    void DoAudio() override;

private:
    std::unique_ptr<TwynHTTPOpenAIChatBot_Options> FChatBotOptions;
    TwynAI_OpenAI_Embeddings* FEmbeddings = nullptr;
};

} // namespace wyn
