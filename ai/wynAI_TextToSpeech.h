// The abstract text-to-speech component of the voice loop: speaks a text, optionally by synthesising a
// file and playing it through an attached audio player, and reports when speech starts and stops.
// Implementations speak the text given to DoTextToSpeech and call DoStart and DoStop around the speech
// (or play a file with DoPlayFile, whose player's start and stop are reported as the speech's). The
// events run on whatever thread the implementation or the player reports from.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ai/wynAI_AudioPlayer.h"
#include "foundation/wynBase_Classes.h"

namespace wyn {

class TwynTextToSpeech : public TwynComponent_Base {
public:
    explicit TwynTextToSpeech(TComponent* aOwner) : TwynComponent_Base(aOwner) {}
    void BeforeDestruction() override;

    // Not owned; cleared when the player is destroyed. Attaching a player points its OnStart and OnStop
    // to this component (replacing what they held).
    TwynAudioPlayer* AudioPlayer() const { return FAudioPlayer; }
    void SetAudioPlayer(TwynAudioPlayer* Value);

    void TextToSpeech(const std::string& aText) { DoTextToSpeech(aText); }

    std::function<void(TObject* Sender)> OnStart;
    std::function<void(TObject* Sender)> OnStop;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

    virtual void DoPlayerStart();
    virtual void DoPlayerStop();
    // Plays the file through AudioPlayer when one is attached.
    virtual void DoPlayFile(const std::string& aFileName);
    virtual void DoTextToSpeech(const std::string& aText) = 0;
    virtual void DoStart();
    virtual void DoStop();

private:
    TwynAudioPlayer* FAudioPlayer = nullptr;
    // The handlers given to the player reach this component only while it lives, so a player that
    // outlives it calls nothing that is gone.
    std::shared_ptr<TwynTextToSpeech*> FSelf = std::make_shared<TwynTextToSpeech*>(this);
};

} // namespace wyn
