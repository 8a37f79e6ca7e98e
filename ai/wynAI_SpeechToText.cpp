/*
 * Forwards the engine's start and stop reports to the matching events, skipping an event without a
 * handler.
 */
#include "ai/wynAI_SpeechToText.h"

namespace wyn {

void TwynSpeechToText::DoEngineStart() {
    DoStart();
}

void TwynSpeechToText::DoEngineStop() {
    DoStop();
}

void TwynSpeechToText::DoStart() {
    if (OnStart) OnStart(this);
}

void TwynSpeechToText::DoStop() {
    if (OnStop) OnStop(this);
}

} // namespace wyn
