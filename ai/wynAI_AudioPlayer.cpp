/*
 * Passes an implementation's start and stop reports to the handlers, if assigned.
 */
#include "ai/wynAI_AudioPlayer.h"

namespace wyn {

void TwynAudioPlayer::DoStart() {
    if (OnStart) OnStart(this);
}

void TwynAudioPlayer::DoStop() {
    if (OnStop) OnStop(this);
}

} // namespace wyn
