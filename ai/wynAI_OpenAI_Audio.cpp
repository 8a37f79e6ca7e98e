/*
 * Closes the voice loop by routing the events of the attached components into virtual methods of
 * this one. A finished recording arrives at DoAudio, which derived classes fill in, and the end of
 * speech arrives at DoSpeechStop, which may start the recorder again. The setters also register
 * for free notifications, so a destroyed component's pointer is cleared and later starts and stops
 * do nothing.
 */
#include "ai/wynAI_OpenAI_Audio.h"

namespace wyn {

// Dropping FSelf first makes the weak pointers in the handlers expire before teardown goes on, so
// a late event finds nothing to call.
void TwynAI_OpenAI_Audio::BeforeDestruction() {
    FSelf.reset();
    TwynAI_OpenAI_Base::BeforeDestruction();
}

template <class F> std::function<void(TObject*)> TwynAI_OpenAI_Audio::Handler(F aCall) {
    // The handler captures a weak pointer instead of this, because the attached component may
    // outlive this one and still hold it.
    std::weak_ptr<TwynAI_OpenAI_Audio*> self = FSelf;
    return [self, aCall](TObject*) {
        if (auto alive = self.lock()) aCall(*alive);
    };
}

void TwynAI_OpenAI_Audio::MoveFreeNotification(TComponent* aOld, TComponent* aNew) {
    // Setting the same component again must not drop its registration, hence the comparison.
    if (aOld && aOld != aNew) RemoveFreeNotification(aOld);
    if (aNew) aNew->FreeNotification(this);
}

void TwynAI_OpenAI_Audio::SetTextToSpeech(TwynTextToSpeech* Value) {
    MoveFreeNotification(FTextToSpeech, Value);
    FTextToSpeech = Value;
    if (!Value) return;
    Value->OnStart = Handler([](TwynAI_OpenAI_Audio* a) { a->DoSpeechStart(); });
    Value->OnStop = Handler([](TwynAI_OpenAI_Audio* a) { a->DoSpeechStop(); });
}

void TwynAI_OpenAI_Audio::SetSpeechToText(TwynSpeechToText* Value) {
    MoveFreeNotification(FSpeechToText, Value);
    FSpeechToText = Value;
    if (!Value) return;
    Value->OnStart = Handler([](TwynAI_OpenAI_Audio* a) { a->DoSpeechStart(); });
    Value->OnStop = Handler([](TwynAI_OpenAI_Audio* a) { a->DoSpeechStop(); });
}

void TwynAI_OpenAI_Audio::SetAudioRecorder(TwynAudioRecorder* Value) {
    MoveFreeNotification(FAudioRecorder, Value);
    FAudioRecorder = Value;
    if (!Value) return;
    Value->OnStart = Handler([](TwynAI_OpenAI_Audio* a) { a->DoRecorderStart(); });
    Value->OnStop = Handler([](TwynAI_OpenAI_Audio* a) { a->DoRecorderStop(); });
    Value->OnAudio = Handler([](TwynAI_OpenAI_Audio* a) { a->DoAudio(); });
}

void TwynAI_OpenAI_Audio::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent) {
        if (AComponent == FTextToSpeech) FTextToSpeech = nullptr;
        if (AComponent == FSpeechToText) FSpeechToText = nullptr;
        if (AComponent == FAudioRecorder) FAudioRecorder = nullptr;
    }
    TwynAI_OpenAI_Base::Notification(AComponent, Operation);
}

void TwynAI_OpenAI_Audio::DoSpeechStop() {
    // Other modes leave the next recording to the caller.
    if (FAudioRecorder && FAudioRecorder->RecorderOptions().Mode == camoAuto) Start();
}

void TwynAI_OpenAI_Audio::DoStartRecording() {
    if (FAudioRecorder) FAudioRecorder->Start();
}

void TwynAI_OpenAI_Audio::DoStopRecording() {
    if (FAudioRecorder) FAudioRecorder->Stop();
}

void TwynAI_OpenAI_Audio::DoRecorderStart() {
    DoAudioStart();
}

void TwynAI_OpenAI_Audio::DoRecorderStop() {
    DoAudioStop();
}

void TwynAI_OpenAI_Audio::DoAudioStart() {
    if (OnAudioStart) OnAudioStart(this);
}

void TwynAI_OpenAI_Audio::DoAudioStop() {
    if (OnAudioStop) OnAudioStop(this);
}

} // namespace wyn
