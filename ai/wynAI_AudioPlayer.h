// The abstract audio player of the voice loop: plays a file and reports when playing starts and stops.
// Implementations play the file given to DoPlay and call DoStart and DoStop around the playing; the
// events run on whatever thread the implementation reports from.
#pragma once

#include <functional>
#include <string>

#include "foundation/wynBase_Classes.h"

namespace wyn {

class TwynAudioPlayer : public TwynComponent_Base {
public:
    explicit TwynAudioPlayer(TComponent* aOwner) : TwynComponent_Base(aOwner) {}

    void Play(const std::string& aFileName) { DoPlay(aFileName); }

    std::function<void(TObject* Sender)> OnStart;
    std::function<void(TObject* Sender)> OnStop;

protected:
    virtual void DoPlay(const std::string& aFileName) = 0;
    virtual void DoStart();
    virtual void DoStop();
};

} // namespace wyn
