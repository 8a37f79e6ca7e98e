/*
 * Carries a recording from the options' file name to its handler, then removes the file. Start
 * passes the name to DoRecord, which keeps it in FFileName for DoAudioReady, so changing the
 * options meanwhile does not alter which file is deleted.
 */
#include "ai/wynAI_AudioRecorder.h"

#include "platform/rtl/FileUtils.h"

namespace wyn {

void TwynAudioRecorderOptions::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynAudioRecorderOptions*>(Source)) {
        Mode = src->Mode;
        Filename = src->Filename;
        return;
    }
    TPersistent::Assign(Source);
}

TwynAudioRecorder::TwynAudioRecorder(TComponent* aOwner)
    : TwynComponent_Base(aOwner), FRecorderOptions(std::make_unique<TwynAudioRecorderOptions>()) {}

TwynAudioRecorder::~TwynAudioRecorder() = default;

void TwynAudioRecorder::Start() {
    DoRecord(FRecorderOptions->Filename);
}

void TwynAudioRecorder::Stop() {
    // Cleared first, so the implementation's DoStopRecording already finds the flag false.
    FWaitForResponse = false;
    DoStopRecording();
}

void TwynAudioRecorder::DoRecord(const std::string& aFileName) {
    FFileName = aFileName;
}

void TwynAudioRecorder::DoStart() {
    if (OnStart) OnStart(this);
}

void TwynAudioRecorder::DoStop() {
    if (OnStop) OnStop(this);
}

void TwynAudioRecorder::DoAudioReady() {
    // Taken before the handler runs: the voice loop may start the next recording from inside it.
    std::string fileName = FFileName;
    if (OnAudio) OnAudio(this);
    // Runs even when no handler is assigned.
    if (!fileName.empty()) DeleteFile(fileName);
}

} // namespace wyn
