// The OpenAI component base of the voice loop: it wires a recorder, a text-to-speech and a
// speech-to-text component to itself so that recording, transcribing, answering, speaking and
// recording again run by themselves. Attaching a component points its events to this one (replacing
// the handlers they held); none of them is owned, and each reference is cleared when that component
// is destroyed. The wiring takes no locks: the handlers run on whatever thread the attached
// components report from. Detach or stop the components before destroying this one while they run.
#pragma once

#include <functional>
#include <memory>

#include "ai/wynAI_AudioRecorder.h"
#include "ai/wynAI_OpenAI.h"
#include "ai/wynAI_SpeechToText.h"
#include "ai/wynAI_TextToSpeech.h"

namespace wyn {

using TwynOpenAIAudioStart = std::function<void(TObject* Sender)>;
using TwynOpenAIAudioStop = std::function<void(TObject* Sender)>;

class TwynAI_OpenAI_Audio : public TwynAI_OpenAI_Base {
public:
    explicit TwynAI_OpenAI_Audio(TComponent* aOwner) : TwynAI_OpenAI_Base(aOwner) {}
    void BeforeDestruction() override;

    // The end of its speech (OnStop) restarts recording in camoAuto.
    TwynTextToSpeech* TextToSpeech() const { return FTextToSpeech; }
    void SetTextToSpeech(TwynTextToSpeech* Value);
    TwynSpeechToText* SpeechToText() const { return FSpeechToText; }
    void SetSpeechToText(TwynSpeechToText* Value);
    // Its OnStart and OnStop reach OnAudioStart and OnAudioStop, its OnAudio reaches DoAudio.
    TwynAudioRecorder* AudioRecorder() const { return FAudioRecorder; }
    virtual void SetAudioRecorder(TwynAudioRecorder* Value);

    // The recorder's Start and Stop; nothing without a recorder.
    void Start() { DoStartRecording(); }
    void Stop() { DoStopRecording(); }

    TwynOpenAIAudioStart OnAudioStart;
    TwynOpenAIAudioStop OnAudioStop;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    virtual void DoSpeechStart() {}
    // With a recorder in camoAuto: Start.
    virtual void DoSpeechStop();
    virtual void DoStartRecording();
    virtual void DoStopRecording();
    virtual void DoRecorderStart();
    virtual void DoRecorderStop();
    // A recording is ready in the recorder's file.
    virtual void DoAudio() {}
    virtual void DoAudioStart();
    virtual void DoAudioStop();

private:
    void MoveFreeNotification(TComponent* aOld, TComponent* aNew);
    template <class F> std::function<void(TObject*)> Handler(F aCall);

    TwynTextToSpeech* FTextToSpeech = nullptr;
    TwynSpeechToText* FSpeechToText = nullptr;
    TwynAudioRecorder* FAudioRecorder = nullptr;
    // The handlers given to the attached components reach this one only while it lives.
    std::shared_ptr<TwynAI_OpenAI_Audio*> FSelf = std::make_shared<TwynAI_OpenAI_Audio*>(this);
};

} // namespace wyn
