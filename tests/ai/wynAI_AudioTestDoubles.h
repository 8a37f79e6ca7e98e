// Stand-ins for the audio engines that the voice-loop tests attach: a recorder, a speaker, a listener
// and a player that report synchronously, on the caller's thread, when the test tells them to.
#pragma once

#include <string>
#include <vector>

#include "ai/wynAI_AudioPlayer.h"
#include "ai/wynAI_AudioRecorder.h"
#include "ai/wynAI_SpeechToText.h"
#include "ai/wynAI_TextToSpeech.h"
#include "support/TestSupport.h"

namespace wyn::test {

// Start begins a recording at once; Finish writes the file and reports it as a real recorder would.
class RecorderDouble : public TwynAudioRecorder {
public:
    using TwynAudioRecorder::TwynAudioRecorder;
    int Records = 0;
    int StopCalls = 0;
    bool WaitFlagAtStop = true;
    std::string LastFile;

    void SetWaiting() { FWaitForResponse = true; }
    void Finish() {
        WriteFileBytes(FFileName, "RIFF0000WAVEfmt data");
        DoStop();
        DoAudioReady();
    }

protected:
    void DoRecord(const std::string& aFileName) override {
        TwynAudioRecorder::DoRecord(aFileName);
        ++Records;
        LastFile = aFileName;
        DoStart();
    }
    void DoStopRecording() override {
        ++StopCalls;
        WaitFlagAtStop = FWaitForResponse;
        DoStop();
    }
};

// Speech starts and ends before TextToSpeech returns.
class SpeakerDouble : public TwynTextToSpeech {
public:
    using TwynTextToSpeech::TwynTextToSpeech;
    std::vector<std::string> Spoken;
    void PlayFile(const std::string& aFileName) { DoPlayFile(aFileName); }

protected:
    void DoTextToSpeech(const std::string& aText) override {
        Spoken.push_back(aText);
        DoStart();
        DoStop();
    }
};

class ListenerDouble : public TwynSpeechToText {
public:
    using TwynSpeechToText::TwynSpeechToText;
    std::vector<std::string> Heard;

protected:
    void DoSpeechToText(const std::string& aText) override {
        Heard.push_back(aText);
        DoEngineStart();
        DoEngineStop();
    }
};

class PlayerDouble : public TwynAudioPlayer {
public:
    using TwynAudioPlayer::TwynAudioPlayer;
    std::vector<std::string> Played;

protected:
    void DoPlay(const std::string& aFileName) override {
        Played.push_back(aFileName);
        DoStart();
        DoStop();
    }
};

} // namespace wyn::test
