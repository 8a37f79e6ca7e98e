// The audio component bases and their wiring: which handlers an attached component gets, when the end
// of speech restarts recording, what is cleared when a component dies, and the recorder's own steps.
// Small doubles stand in for the engines; everything here runs on one thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai/wynAI_OpenAI_Audio.h"
#include "support/TestSupport.h"
#include "wynAI_AudioTestDoubles.h"

using namespace wyn;
namespace fs = std::filesystem;

namespace {

using test::ListenerDouble;
using test::PlayerDouble;
using test::RecorderDouble;
using test::SpeakerDouble;

// Counts what reaches the voice-loop base.
class AudioProbe : public TwynAI_OpenAI_Audio {
public:
    using TwynAI_OpenAI_Audio::TwynAI_OpenAI_Audio;
    int Audio = 0;
    int SpeechStarts = 0;
    int SpeechStops = 0;

protected:
    // Only counts: unlike the two speech hooks it does not call the base, so a finished recording
    // has no further effect in these tests.
    void DoAudio() override { ++Audio; }
    void DoSpeechStart() override {
        ++SpeechStarts;
        TwynAI_OpenAI_Audio::DoSpeechStart();
    }
    // Must pass on to the base after counting. The auto-mode case below expects recording to
    // restart at the end of speech, and a probe that swallowed the call could hide that step.
    void DoSpeechStop() override {
        ++SpeechStops;
        TwynAI_OpenAI_Audio::DoSpeechStop();
    }
};

class AudioWiring : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder.RecorderOptions().Filename = Dir.File("capture.wav");
        Audio.OnAudioStart = [this](TObject* Sender) {
            // The handlers sit on the voice loop, so the sender has to be the loop itself and not
            // the recorder whose event set it off.
            EXPECT_EQ(Sender, &Audio);
            ++AudioStarts;
        };
        Audio.OnAudioStop = [this](TObject* Sender) {
            EXPECT_EQ(Sender, &Audio);
            ++AudioStops;
        };
    }

    test::TempDir Dir;
    RecorderDouble Recorder{nullptr};
    SpeakerDouble Speaker{nullptr};
    ListenerDouble Listener{nullptr};
    // Declared after the components it is attached to, so it is destroyed before them and its
    // destructor still finds them alive. Dir comes first and therefore outlives them all.
    AudioProbe Audio{nullptr};
    int AudioStarts = 0;
    int AudioStops = 0;
};

} // namespace

TEST_F(AudioWiring, AttachingARecorderReplacesItsHandlers) {
    int oldHandlers = 0;
    // Set before attaching on purpose: a handler that survived, or was chained behind the new one,
    // would raise oldHandlers above the 0 expected at the end.
    Recorder.OnStart = [&](TObject*) { ++oldHandlers; };
    Recorder.OnStop = [&](TObject*) { ++oldHandlers; };
    Recorder.OnAudio = [&](TObject*) { ++oldHandlers; };
    Audio.SetAudioRecorder(&Recorder);
    EXPECT_EQ(Audio.AudioRecorder(), &Recorder);

    Audio.Start();
    EXPECT_EQ(Recorder.Records, 1);
    EXPECT_EQ(Recorder.LastFile, Dir.File("capture.wav"));
    EXPECT_EQ(AudioStarts, 1);
    // The end of one recording arrives as two separate reports, the stop and the audio, hence one
    // count in AudioStops and one in Audio.Audio.
    Recorder.Finish();
    EXPECT_EQ(AudioStops, 1);
    EXPECT_EQ(Audio.Audio, 1);
    EXPECT_EQ(oldHandlers, 0);
    // Stop is passed on even though the recording has already finished. The count of 1 also shows
    // that Finish did not go through the stop step.
    Audio.Stop();
    EXPECT_EQ(Recorder.StopCalls, 1);
}

TEST_F(AudioWiring, AttachingSpeechComponentsReplacesTheirHandlers) {
    int oldHandlers = 0;
    Speaker.OnStart = Speaker.OnStop = [&](TObject*) { ++oldHandlers; };
    Listener.OnStart = Listener.OnStop = [&](TObject*) { ++oldHandlers; };
    Audio.SetTextToSpeech(&Speaker);
    Audio.SetSpeechToText(&Listener);
    Speaker.TextToSpeech("one");
    Listener.SpeechToText("two");
    // One start and one stop from each component: 1 from the speaker plus 1 from the listener
    // gives 2. They are raised before the calls return, so nothing has to be waited for.
    EXPECT_EQ(Audio.SpeechStarts, 2);
    EXPECT_EQ(Audio.SpeechStops, 2);
    EXPECT_EQ(oldHandlers, 0);
}

TEST_F(AudioWiring, EndOfSpeechRestartsRecordingOnlyInAutoMode) {
    struct Case {
        TwynAudioRecorderMode Mode;
        bool FromListener;
        int Records;
    };
    // Audio.Start is never called in these cases, so a recording can only come from the end of
    // speech. For example {camoAuto, false, 1}: the speaker finishes, the mode is automatic, and
    // Records goes from 0 to 1; with camoManual it stays 0.
    const Case cases[] = {
        {camoManual, false, 0}, {camoAuto, false, 1}, {camoManual, true, 0}, {camoAuto, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.Mode << (c.FromListener ? " listener" : " speaker"));
        // Fresh objects for each case keep the counts from adding up across the table.
        RecorderDouble recorder(nullptr);
        recorder.RecorderOptions().Mode = c.Mode;
        SpeakerDouble speaker(nullptr);
        ListenerDouble listener(nullptr);
        AudioProbe audio(nullptr);
        audio.SetAudioRecorder(&recorder);
        audio.SetTextToSpeech(&speaker);
        audio.SetSpeechToText(&listener);
        if (c.FromListener)
            listener.SpeechToText("said");
        else
            speaker.TextToSpeech("said");
        EXPECT_EQ(recorder.Records, c.Records);
    }
}

TEST_F(AudioWiring, StartAndStopDoNothingWithoutARecorder) {
    Audio.Start();
    Audio.Stop();
    Audio.SetTextToSpeech(&Speaker);
    // Automatic mode on a recorder that is never attached: the restart must depend on the attached
    // recorder, so this one stays at 0.
    Recorder.RecorderOptions().Mode = camoAuto;
    Speaker.TextToSpeech("no recorder to restart");
    EXPECT_EQ(Recorder.Records, 0);
    EXPECT_EQ(AudioStarts, 0);
}

TEST_F(AudioWiring, DestroyedComponentsAreDetached) {
    auto* speaker = new SpeakerDouble(nullptr);
    auto* listener = new ListenerDouble(nullptr);
    auto* recorder = new RecorderDouble(nullptr);
    Audio.SetTextToSpeech(speaker);
    Audio.SetSpeechToText(listener);
    Audio.SetAudioRecorder(recorder);
    // The components are on the heap so that they can die while the voice loop lives. Each getter
    // must return null straight afterwards, or the later Start would use a dangling pointer.
    TObject::Free(speaker);
    EXPECT_EQ(Audio.TextToSpeech(), nullptr);
    TObject::Free(listener);
    EXPECT_EQ(Audio.SpeechToText(), nullptr);
    TObject::Free(recorder);
    EXPECT_EQ(Audio.AudioRecorder(), nullptr);
    Audio.Start();
    EXPECT_EQ(AudioStarts, 0);
}

TEST_F(AudioWiring, ReplacedComponentNoLongerDetachesTheNewOne) {
    RecorderDouble second(nullptr);
    auto* first = new RecorderDouble(nullptr);
    Audio.SetAudioRecorder(first);
    Audio.SetAudioRecorder(&second);
    // The death of the replaced recorder must not clear the link, which by now belongs to the
    // second one.
    TObject::Free(first);
    EXPECT_EQ(Audio.AudioRecorder(), &second);
    Audio.Start();
    EXPECT_EQ(second.Records, 1);
}

// A component that outlives the one it reports to must not call into freed memory (ASan watches).
TEST_F(AudioWiring, ComponentsOutlivingTheVoiceLoopReportIntoNothing) {
    RecorderDouble recorder(nullptr);
    recorder.RecorderOptions().Filename = Dir.File("late.wav");
    SpeakerDouble speaker(nullptr);
    PlayerDouble player(nullptr);
    auto* audio = new AudioProbe(nullptr);
    audio->SetAudioRecorder(&recorder);
    audio->SetTextToSpeech(&speaker);
    TObject::Free(audio);
    // Started directly, since the loop is gone. The events raised here are the ones the loop had
    // hooked, so its handlers must have been removed when it died.
    recorder.Start();
    recorder.Finish();
    speaker.TextToSpeech("after");
    EXPECT_EQ(recorder.Records, 1);
    EXPECT_EQ(speaker.Spoken.size(), 1u);

    // The same rule one link further down: a player that outlives the speech component it reported
    // to.
    auto* talker = new SpeakerDouble(nullptr);
    talker->SetAudioPlayer(&player);
    TObject::Free(talker);
    player.Play("after.wav");
    EXPECT_EQ(player.Played.size(), 1u);
}

TEST(TextToSpeechPlayer, PlayerReportsAsTheSpeechAndIsClearedWhenDestroyed) {
    SpeakerDouble speaker(nullptr);
    int starts = 0, stops = 0;
    speaker.OnStart = [&](TObject* Sender) {
        EXPECT_EQ(Sender, &speaker);
        ++starts;
    };
    speaker.OnStop = [&](TObject*) { ++stops; };
    // Without a player the call is a quiet no-op that does not even raise OnStart.
    speaker.PlayFile("nothing-attached.wav");
    EXPECT_EQ(starts, 0);

    auto* player = new PlayerDouble(nullptr);
    speaker.SetAudioPlayer(player);
    speaker.PlayFile("answer.wav");
    EXPECT_EQ(player->Played, std::vector<std::string>{"answer.wav"});
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 1);
    TObject::Free(player);
    EXPECT_EQ(speaker.AudioPlayer(), nullptr);
    speaker.PlayFile("answer.wav");
    EXPECT_EQ(starts, 1);
}

TEST(AudioRecorderBase, StartStopAndReadyRecording) {
    test::TempDir dir;
    RecorderDouble recorder(nullptr);
    recorder.RecorderOptions().Filename = dir.File("question.wav");
    std::vector<std::string> events;
    recorder.OnStart = [&](TObject*) { events.push_back("start"); };
    recorder.OnStop = [&](TObject*) { events.push_back("stop"); };
    recorder.OnAudio = [&](TObject* Sender) {
        EXPECT_EQ(Sender, &recorder);
        // The file is looked for inside the handler because it exists only until the event is
        // over; after Finish it is gone. A handler that needs the recording has to use it before
        // returning.
        events.push_back(fs::exists(dir.File("question.wav")) ? "audio with file" : "audio without file");
    };
    recorder.Start();
    EXPECT_EQ(recorder.LastFile, dir.File("question.wav"));
    recorder.Finish();
    EXPECT_EQ(events, (std::vector<std::string>{"start", "stop", "audio with file"}));
    EXPECT_FALSE(fs::exists(dir.File("question.wav")));

    recorder.SetWaiting();
    recorder.Stop();
    EXPECT_EQ(recorder.StopCalls, 1);
    // The waiting flag set above must already be down when the stop step runs, not merely after
    // Stop returns.
    EXPECT_FALSE(recorder.WaitFlagAtStop);
}

TEST(AudioRecorderBase, OptionsAssign) {
    TwynAudioRecorderOptions a, b;
    // Both values differ from the defaults checked below, so an Assign that copied nothing would
    // fail.
    b.Mode = camoAuto;
    b.Filename = "other.wav";
    a.Assign(&b);
    EXPECT_EQ(a.Mode, camoAuto);
    EXPECT_EQ(a.Filename, "other.wav");
    TwynAudioRecorderOptions defaults;
    EXPECT_EQ(defaults.Mode, camoManual);
    EXPECT_EQ(defaults.Filename, "wynCaptureAudio.wav");
    // A source of an unrelated class is refused with an exception rather than ignored.
    TPersistent other;
    EXPECT_THROW(a.Assign(&other), EConvertError);

    RecorderDouble recorder(nullptr);
    recorder.SetRecorderOptions(b);
    EXPECT_EQ(recorder.RecorderOptions().Filename, "other.wav");
}
