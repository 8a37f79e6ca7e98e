// The abstract audio recorder of the voice loop: records into a file and reports when the recording is
// ready. Implementations record into the file given to DoRecord (calling the inherited DoRecord first),
// stop on DoStopRecording, call DoStart when recording begins, DoStop when it ends and DoAudioReady when
// the file is complete. The events run on whatever thread the implementation reports from.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "foundation/wynBase_Classes.h"
#include "platform/rtl/Classes.h"

namespace wyn {

enum TwynAudioRecorderMode { camoManual, camoAuto };

class TwynAudioRecorderOptions : public TPersistent {
public:
    // camoAuto: the voice loop starts the next recording by itself when an answer has been spoken.
    TwynAudioRecorderMode Mode = camoManual;
    // The file every recording goes to.
    std::string Filename = "wynCaptureAudio.wav";

    // Copies both from another recorder options object; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;
};

class TwynAudioRecorder : public TwynComponent_Base {
public:
    explicit TwynAudioRecorder(TComponent* aOwner);
    ~TwynAudioRecorder() override;

    TwynAudioRecorderOptions& RecorderOptions() { return *FRecorderOptions; }
    void SetRecorderOptions(const TwynAudioRecorderOptions& Value) { FRecorderOptions->Assign(&Value); }

    // Records into RecorderOptions.Filename.
    void Start();
    // Clears the wait-for-response flag, then stops the recording.
    void Stop();

    // A recording is ready in the file; the file is deleted when the handler returns.
    std::function<void(TObject* Sender)> OnAudio;
    std::function<void(TObject* Sender)> OnStart;
    std::function<void(TObject* Sender)> OnStop;

protected:
    // Stores the file name of the recording.
    virtual void DoRecord(const std::string& aFileName);
    virtual void DoStopRecording() = 0;
    virtual void DoStart();
    virtual void DoStop();
    // Fires OnAudio, then deletes the file that was reported.
    virtual void DoAudioReady();

    // The file of the recording in progress.
    std::string FFileName;
    // For implementations that wait for the answer to a recording; Stop clears it from any thread.
    std::atomic<bool> FWaitForResponse{false};

private:
    std::unique_ptr<TwynAudioRecorderOptions> FRecorderOptions;
};

} // namespace wyn
