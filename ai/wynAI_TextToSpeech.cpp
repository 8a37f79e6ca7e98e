/*
 * Relays an attached player's start and stop to the speech events and sends files to that player.
 * SetAudioPlayer installs handlers that hold only a weak reference to FSelf and must lock it
 * before they call back into the component.
 */
#include "ai/wynAI_TextToSpeech.h"

namespace wyn {

void TwynTextToSpeech::BeforeDestruction() {
    // Dropped before the base teardown begins, so from here on lock() in the player's handlers
    // gives null.
    FSelf.reset();
    TwynComponent_Base::BeforeDestruction();
}

void TwynTextToSpeech::SetAudioPlayer(TwynAudioPlayer* Value) {
    if (FAudioPlayer && FAudioPlayer != Value) RemoveFreeNotification(FAudioPlayer);
    FAudioPlayer = Value;
    if (!Value) return;
    Value->FreeNotification(this);
    std::weak_ptr<TwynTextToSpeech*> self = FSelf;
    Value->OnStart = [self](TObject*) {
        if (auto alive = self.lock()) (*alive)->DoPlayerStart();
    };
    Value->OnStop = [self](TObject*) {
        if (auto alive = self.lock()) (*alive)->DoPlayerStop();
    };
}

void TwynTextToSpeech::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove && AComponent && AComponent == FAudioPlayer) FAudioPlayer = nullptr;
    TwynComponent_Base::Notification(AComponent, Operation);
}

void TwynTextToSpeech::DoPlayerStart() {
    DoStart();
}

void TwynTextToSpeech::DoPlayerStop() {
    DoStop();
}

void TwynTextToSpeech::DoPlayFile(const std::string& aFileName) {
    if (FAudioPlayer) FAudioPlayer->Play(aFileName);
}

void TwynTextToSpeech::DoStart() {
    if (OnStart) OnStart(this);
}

void TwynTextToSpeech::DoStop() {
    if (OnStop) OnStop(this);
}

} // namespace wyn
