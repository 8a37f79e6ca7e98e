// The abstract speech-to-text component of the voice loop: recognises speech into a text and reports
// when its engine starts and stops. Implementations do the recognition in DoSpeechToText and call
// DoEngineStart and DoEngineStop (or DoStart and DoStop) around it; the events run on whatever thread
// the implementation reports from.
#pragma once

#include <functional>
#include <string>

#include "foundation/wynBase_Classes.h"

namespace wyn {

class TwynSpeechToText : public TwynComponent_Base {
public:
    explicit TwynSpeechToText(TComponent* aOwner) : TwynComponent_Base(aOwner) {}

    void SpeechToText(const std::string& aText) { DoSpeechToText(aText); }

    std::function<void(TObject* Sender)> OnStart;
    std::function<void(TObject* Sender)> OnStop;

protected:
    virtual void DoEngineStart();
    virtual void DoEngineStop();
    virtual void DoSpeechToText(const std::string& aText) = 0;
    virtual void DoStart();
    virtual void DoStop();
};

} // namespace wyn
