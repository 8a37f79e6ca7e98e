// The chatbot against the fake OpenAI service: the chat request it builds, one answer event per
// choice, speech, the embeddings road, and the voice loop (transcription, chat, speech, recording
// again) with stand-in engines, also with the recorder and the speaker reporting from their own
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/wynAI.h"
#include "ai/wynAI_OpenAI_Audio_ChatBot.h"
#include "platform/rtl/SysUtils.h"
#include "support/FakeServiceSuite.h"
#include "support/JsonValue.h"
#include "support/TestSupport.h"
#include "wynAI_AudioTestDoubles.h"

using namespace wyn;
namespace fs = std::filesystem;

namespace {

using test::RecorderDouble;
using test::SpeakerDouble;

// Serves both directions of the traffic: a completion event the chatbot fired, and a message read
// back from a recorded request. The defaulted equality lets whole vectors be compared in one
// EXPECT_EQ.
struct Answer {
    std::string Role, Content;
    bool operator==(const Answer&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it for failure output,
// so a mismatch shows readable text. It has to stay in the same namespace as Answer for that
// lookup to work.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
    return os << "[" << a.Role << "] " << a.Content;
}

class OpenAIChatBot : public test::FakeServiceSuite {
protected:
    // The base version has to run first, because Fake is dereferenced for its address right after
    // it. This static method hides the inherited one, so leaving out the explicit call would skip
    // the base set-up altogether.
    static void SetUpTestSuite() {
        FakeServiceSuite::SetUpTestSuite();
        setenv("OPENAI_BASE_URL", Fake->OpenAIBaseURL().c_str(), 1);
    }

    void SetUp() override {
        FakeServiceSuite::SetUp();
        Bot.OpenAIOptions().ApiKey = "sk-test";
        // Collects the events in firing order for the tests that use the fixture's Bot. The
        // handler takes AnswersLock because Answers is also filled from engine threads by the test
        // of the automatic loop, which has a bot of its own.
        Bot.OnChatCompletion = [this](TObject* Sender, const std::string& Role, const std::string& Content) {
            EXPECT_EQ(Sender, &Bot);
            std::lock_guard<std::mutex> lock(AnswersLock);
            Answers.push_back({Role, Content});
        };
        // Only the file name is set here. The recorder and the speaker stay unattached until a
        // test passes them to Bot, so tests of plain chat run without any audio.
        Recorder.RecorderOptions().Filename = Dir.File("question.wav");
    }

    // The "messages" of every chat request, as (role, decoded content).
    static std::vector<std::vector<Answer>> ChatMessages() {
        // The outer vector has one entry per request since the last ClearRequests, the inner one
        // an entry per message. A single prompt "hi" therefore gives {{{"user", "hi"}}}, and a
        // second request would show up as a second outer entry.
        std::vector<std::vector<Answer>> out;
        for (const test::FakeRequest& r : RequestsTo("/v1/chat/completions")) {
            test::JsonValue body = test::JsonValue::Parse(r.Body);
            std::vector<Answer> messages;
            for (const test::JsonValue& m : body["messages"].Items()) {
                // Decoding alone would not reveal a prompt that was spliced into the body as an
                // object or array. This check insists that the content arrived as a JSON string,
                // which the tests with JSON-like prompts depend on.
                EXPECT_EQ(m["content"].Kind(), test::JsonValue::jString);
                messages.push_back({m["role"].Text(), m["content"].Text()});
            }
            out.push_back(messages);
        }
        return out;
    }
    // The fake answers every chat request with these choices.
    static void ProgramChoices(const std::string& choicesJson) {
        // The argument is pasted in unescaped and so must be a complete JSON array. The text
        // appended after it closes the body, the rule and the list of rules, in that order.
        Fake->Program(R"([{"path": "/v1/chat/completions", "status": 200, "count": -1, "body": {"id": "c1",
                          "object": "chat.completion", "created": 1, "choices": )" +
                      choicesJson + "}}]");
    }

    // Members are destroyed in reverse order, so Bot goes first, while the recorder and speaker it
    // may point to still exist, and the directory goes last. Keep Bot below the engines when
    // adding members.
    test::TempDir Dir;
    std::mutex AnswersLock;
    std::vector<Answer> Answers;
    RecorderDouble Recorder{nullptr};
    SpeakerDouble Speaker{nullptr};
    TwynAIOpenAIChatBot Bot{nullptr};
};

} // namespace

TEST_F(OpenAIChatBot, ChatAsUserSendsThePromptAsTheSingleUserMessage) {
    Bot.ChatAsUser("hi");
    std::vector<test::FakeRequest> chats = RequestsTo("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    test::JsonValue body = test::JsonValue::Parse(chats[0].Body);
    // The whole key list is compared, so a field added to the request by default makes this fail
    // even if its value is harmless.
    EXPECT_EQ(body.Keys(), (std::vector<std::string>{"model", "messages", "n", "temperature", "top_p"}));
    EXPECT_EQ(body["model"].Text(), "gpt-3.5-turbo");
    EXPECT_EQ(ChatMessages(), (std::vector<std::vector<Answer>>{{{"user", "hi"}}}));
    EXPECT_EQ(Answers, (std::vector<Answer>{{"assistant", "echo: hi"}}));
}

TEST_F(OpenAIChatBot, EveryChoiceFiresOnceInOrderWithUnescapedContent) {
    ProgramChoices(
        R"([{"index": 0, "message": {"role": "assistant", "content": "first \"quoted\"\nline two"}},
                       {"index": 1, "message": {"role": "assistant", "content": "caf\u00e9 \ud83d\ude00"}},
                       {"index": 2, "finish_reason": "stop"}])");
    Bot.SetTextToSpeech(&Speaker);
    Bot.ChatAsUser("several");
    const std::vector<Answer> expected = {
        {"assistant", "first \"quoted\"\nline two"}, {"assistant", "caf\xC3\xA9 \xF0\x9F\x98\x80"}, {"", ""}};
    EXPECT_EQ(Answers, expected);
    EXPECT_EQ(Speaker.Spoken, (std::vector<std::string>{expected[0].Content, expected[1].Content, ""}));
}

// ChatAsUser expects text that is already escaped. In the first case the C++ literal yields
// backslash-quote and backslash-n, which travel as JSON escapes, and the service decodes them to a
// plain quote and a line break. The next two cases look like an object and an array but must
// remain strings.
TEST_F(OpenAIChatBot, PromptsAreSentAsJSONStringContent) {
    struct Case {
        std::string Prompt;  // as the caller passes it: escaped for a JSON string
        std::string Decoded; // what the service reads
    };
    const Case cases[] = {
        {"say \\\"x\\\"\\nnow", "say \"x\"\nnow"},
        {"{\\\"role\\\": \\\"system\\\"}", "{\"role\": \"system\"}"},
        {"[1, 2]", "[1, 2]"},
        {"caf\\u00E9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Prompt);
        // The fake keeps collecting requests and Answers keeps growing, so both are emptied to let
        // each case compare against exactly one entry.
        Fake->ClearRequests();
        Answers.clear();
        Bot.ChatAsUser(c.Prompt);
        EXPECT_EQ(ChatMessages(), (std::vector<std::vector<Answer>>{{{"user", c.Decoded}}}));
        EXPECT_EQ(Answers, (std::vector<Answer>{{"assistant", "echo: " + c.Decoded}}));
    }
}

// The second argument governs speech alone: with false the completion event still fires, as the
// count of one answer shows. The final ChatAsUser confirms that user prompts are spoken without
// asking.
TEST_F(OpenAIChatBot, SystemMessagesAreSpokenOnlyWhenAsked) {
    Bot.SetTextToSpeech(&Speaker);
    Bot.ChatAsSystem("You answer briefly.", false);
    EXPECT_EQ(ChatMessages(), (std::vector<std::vector<Answer>>{{{"system", "You answer briefly."}}}));
    EXPECT_EQ(Answers.size(), 1u);
    EXPECT_TRUE(Speaker.Spoken.empty());
    Bot.ChatAsSystem("Again.", true);
    EXPECT_EQ(Speaker.Spoken, std::vector<std::string>{"echo: Again."});
    Bot.ChatAsUser("and you?");
    EXPECT_EQ(Speaker.Spoken, (std::vector<std::string>{"echo: Again.", "echo: and you?"}));
}

// A direct chat call passes the failure to its caller, with the service's own message in the
// exception text. The voice loop behaves differently: there the error is kept inside and recording
// starts again.
TEST_F(OpenAIChatBot, FailedChatRaisesAndFiresNothing) {
    Fake->Program(R"([{"path": "/v1/chat/completions", "status": 500, "count": -1,
                      "body": {"error": {"message": "the model is overloaded"}}}])");
    Bot.SetTextToSpeech(&Speaker);
    try {
        Bot.ChatAsUser("hi");
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("the model is overloaded"), std::string::npos) << e.Message();
    }
    EXPECT_TRUE(Answers.empty());
    EXPECT_TRUE(Speaker.Spoken.empty());
}

TEST_F(OpenAIChatBot, GetEmbeddingGoesThroughTheEmbeddingsComponent) {
    // With no embeddings component attached the result is an empty text, and the check that
    // follows makes sure that not even a request was sent.
    EXPECT_EQ(Bot.GetEmbedding("anything", {}), "");
    EXPECT_TRUE(Fake->Requests().empty());

    TwynAIDatabaseVectorFile files(nullptr);
    files.VectorFileOptions().InputFilename = Dir.File("kb.wynif");
    files.VectorFileOptions().VectorFilename = Dir.File("kb.wynvf");
    // Created on the heap so that the test can free it while Bot still refers to it. It is freed
    // before the vector file object, a local, goes out of scope.
    auto* embeddings = new TwynAIOpenAIEmbeddings(nullptr);
    embeddings->OpenAIOptions().ApiKey = "sk-test";
    embeddings->SetDatabase(&files);
    embeddings->CreateEmbeddings("Comets have icy tails.");
    embeddings->CreateEmbeddings("Routers forward packets between networks.");
    Bot.SetEmbeddings(embeddings);
    EXPECT_EQ(Bot.GetEmbedding("how do routers forward packets", ""),
              "Routers forward packets between networks.");
    // Attaching the component does not hand over ownership. Freeing it must reset Bot's pointer to
    // null, after which GetEmbedding falls back to the empty result instead of using a dead
    // object.
    TObject::Free(embeddings);
    EXPECT_EQ(Bot.Embeddings(), nullptr);
    EXPECT_EQ(Bot.GetEmbedding("comets"), "");
}

// A plain TEST, since no service is needed. Assign has to carry over the nested transcription and
// chat options too, and a source of an unrelated class raises EConvertError at both the outer and
// the nested level.
TEST(OpenAIChatBotOptions, DefaultsAndAssign) {
    TwynHTTPOpenAIChatBot_Options a, b;
    EXPECT_EQ(a.Transcription().Model, "whisper-1");
    EXPECT_EQ(a.Transcription().Language, "");
    EXPECT_EQ(a.ChatCompletion().Model, "gpt-3.5-turbo");
    b.Transcription().Model = "t";
    b.Transcription().Language = "de";
    b.ChatCompletion().Model = "c";
    a.Assign(&b);
    EXPECT_EQ(a.Transcription().Model, "t");
    EXPECT_EQ(a.Transcription().Language, "de");
    EXPECT_EQ(a.ChatCompletion().Model, "c");
    TwynAIOpenAIChatBot bot(nullptr);
    bot.SetChatBotOptions(b);
    EXPECT_EQ(bot.ChatBotOptions().ChatCompletion().Model, "c");
    TPersistent other;
    EXPECT_THROW(a.Assign(&other), EConvertError);
    EXPECT_THROW(a.Transcription().Assign(&other), EConvertError);
}

// ---------------------------------------------------------------------------------------------------
// The voice loop, with engines that report on the caller's thread

TEST_F(OpenAIChatBot, RecordingIsTranscribedAnsweredAndSpoken) {
    // Both modes run the same chain, and only the end differs. In camoManual the first recording
    // is the only one, while in camoAuto the end of speech starts a second, giving one more
    // "recording" event.
    struct Case {
        TwynAudioRecorderMode Mode;
        int Records; // recordings started: the first one, and one more after speech in camoAuto
    };
    for (const Case& c : {Case{camoManual, 1}, Case{camoAuto, 2}}) {
        SCOPED_TRACE(c.Mode);
        Fake->ClearRequests();
        Answers.clear();
        // Engines and bot are new for each case rather than taken from the fixture, so the
        // counters Records and StopCalls start afresh and no mode or handler carries over.
        RecorderDouble recorder(nullptr);
        recorder.RecorderOptions().Filename = Dir.File("question.wav");
        recorder.RecorderOptions().Mode = c.Mode;
        SpeakerDouble speaker(nullptr);
        TwynAIOpenAIChatBot bot(nullptr);
        bot.OpenAIOptions().ApiKey = "sk-test";
        bot.ChatBotOptions().Transcription().Language = "en";
        bot.SetAudioRecorder(&recorder);
        bot.SetTextToSpeech(&speaker);
        std::vector<std::string> events;
        bot.OnAudioStart = [&](TObject*) { events.push_back("recording"); };
        bot.OnAudioStop = [&](TObject*) { events.push_back("recorded"); };
        bot.OnTranscription = [&](TObject* Sender, std::string& Text, bool& Accept) {
            EXPECT_EQ(Sender, &bot);
            EXPECT_TRUE(Accept);
            events.push_back("heard " + Text);
        };
        bot.OnChatCompletion = [&](TObject*, const std::string& Role, const std::string& Content) {
            events.push_back(Role + " " + Content);
        };

        bot.Start();
        recorder.Finish();
        EXPECT_EQ(recorder.Records, c.Records);
        std::vector<std::string> expected = {"recording", "recorded", "heard fake transcription",
                                             "assistant echo: fake transcription"};
        if (c.Mode == camoAuto) expected.push_back("recording");
        EXPECT_EQ(events, expected);
        EXPECT_EQ(speaker.Spoken, std::vector<std::string>{"echo: fake transcription"});
        // After a successful round the chatbot deletes the recording. A failed round keeps it, as
        // FailedTranscriptionOrChatRestartsRecording checks.
        EXPECT_FALSE(fs::exists(Dir.File("question.wav")));

        std::vector<test::FakeRequest> requests = Fake->Requests();
        // An ASSERT, because the next lines index into the list. The second recording in camoAuto
        // has not finished, so it adds no request.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].Path, "/v1/audio/transcriptions");
        ASSERT_TRUE(requests[0].Multipart);
        std::vector<std::string> fields;
        for (const test::FakePart& p : requests[0].Parts) {
            // Flattens each form part to one string. A part with a file name becomes, for example,
            // "file=file question.wav", which also shows that the directory is not sent along.
            fields.push_back(p.Name + "=" + (p.FileName.empty() ? p.Value : "file " + p.FileName));
        }
        EXPECT_EQ(fields,
                  (std::vector<std::string>{"model=whisper-1", "file=file question.wav", "language=en"}));
        EXPECT_EQ(ChatMessages(), (std::vector<std::vector<Answer>>{{{"user", "fake transcription"}}}));
        bot.Stop();
        EXPECT_EQ(recorder.StopCalls, 1);
    }
}

TEST_F(OpenAIChatBot, TranscriptionHandlerMayChangeOrRejectTheText) {
    Bot.SetAudioRecorder(&Recorder);
    std::string replacement;
    bool accept = true;
    // The handler reads replacement and accept by reference, so changing these locals between the
    // two rounds changes what it does without installing it again.
    Bot.OnTranscription = [&](TObject*, std::string& Text, bool& Accept) {
        EXPECT_EQ(Text, "fake transcription");
        if (!replacement.empty()) Text = replacement;
        Accept = accept;
    };
    // OnAudio straight from the test: what the chatbot itself does with the recording file.
    replacement = "{\"changed\": \"text\"}\nsecond line";
    test::WriteFileBytes(Dir.File("question.wav"), "RIFF");
    // The replacement holds raw quotes and a line break, unlike the pre-escaped prompts for
    // ChatAsUser. It reaches the service unchanged only because the chatbot escapes the handler's
    // text itself.
    Recorder.OnAudio(&Recorder);
    EXPECT_EQ(ChatMessages(), (std::vector<std::vector<Answer>>{{{"user", replacement}}}));
    EXPECT_FALSE(fs::exists(Dir.File("question.wav")));

    Fake->ClearRequests();
    accept = false;
    test::WriteFileBytes(Dir.File("question.wav"), "RIFF");
    // A rejected text ends the round after the transcription request: no chat follows, but the
    // file is deleted as after an accepted one.
    Recorder.OnAudio(&Recorder);
    EXPECT_TRUE(RequestsTo("/v1/chat/completions").empty());
    EXPECT_EQ(RequestsTo("/v1/audio/transcriptions").size(), 1u);
    EXPECT_FALSE(fs::exists(Dir.File("question.wav")));
    // Checked once for both rounds: neither the accepted nor the rejected text started a
    // recording.
    EXPECT_EQ(Recorder.Records, 0);
}

TEST_F(OpenAIChatBot, TranscribedTextIsSentAsPlainText) {
    // The trailing backslash is the sharpest case: sent unescaped it would escape the closing
    // quote of the JSON string and break the request. The raw literal in the programmed reply
    // decodes to this same text.
    const std::string said = "{\"he said\": \"hi\"} and [then] left\\";
    Fake->Program(R"([{"path": "/v1/audio/transcriptions", "status": 200, "count": -1,
                      "body": {"text": "{\"he said\": \"hi\"} and [then] left\\"}}])");
    Bot.SetAudioRecorder(&Recorder);
    test::WriteFileBytes(Dir.File("question.wav"), "RIFF");
    Recorder.OnAudio(&Recorder);
    EXPECT_EQ(ChatMessages(), (std::vector<std::vector<Answer>>{{{"user", said}}}));
    EXPECT_EQ(Answers, (std::vector<Answer>{{"assistant", "echo: " + said}}));
}

TEST_F(OpenAIChatBot, FailedTranscriptionOrChatRestartsRecording) {
    struct Case {
        std::string Path;
        size_t Chats;
    };
    // The first case fails before any text exists, so there is no chat request and no
    // OnTranscription call. The second fails one step later, after one of each, which is why Chats
    // serves as the expected count for both.
    for (const Case& c : {Case{"/v1/audio/transcriptions", 0}, Case{"/v1/chat/completions", 1}}) {
        SCOPED_TRACE(c.Path);
        Fake->ClearRequests();
        Fake->Program(R"([{"path": ")" + c.Path + R"(", "status": 500, "count": -1,
                          "body": {"error": {"message": "server error"}}}])");
        RecorderDouble recorder(nullptr);
        recorder.RecorderOptions().Filename = Dir.File("question.wav");
        TwynAIOpenAIChatBot bot(nullptr);
        bot.OpenAIOptions().ApiKey = "sk-test";
        bot.SetAudioRecorder(&recorder);
        int transcriptions = 0;
        bot.OnTranscription = [&](TObject*, std::string&, bool&) { ++transcriptions; };

        bot.Start();
        // The error must not escape into the recorder that reported the audio. It shows only as a
        // new recording: Start made the first, the failure makes the second.
        EXPECT_NO_THROW(recorder.Finish());
        EXPECT_EQ(recorder.Records, 2);
        EXPECT_EQ(RequestsTo("/v1/chat/completions").size(), c.Chats);
        EXPECT_EQ(transcriptions, int(c.Chats));

        // The chatbot leaves the file of a failed attempt alone.
        test::WriteFileBytes(Dir.File("question.wav"), "RIFF");
        recorder.OnAudio(&recorder);
        EXPECT_TRUE(fs::exists(Dir.File("question.wav")));
        EXPECT_EQ(recorder.Records, 3);
    }
}

TEST_F(OpenAIChatBot, WithoutARecorderTheVoicePathDoesNothing) {
    Bot.Start();
    Bot.Stop();
    Bot.SetTextToSpeech(&Speaker);
    // The speaker is used without going through the chatbot. Its end of speech still must not
    // cause any request when there is no recorder to restart.
    Speaker.TextToSpeech("spoken by someone else");
    EXPECT_TRUE(Fake->Requests().empty());
}

// ---------------------------------------------------------------------------------------------------
// The voice loop with engines on their own threads

namespace {

// Joins the threads a test double started, also those started while joining (a thread may start the
// next one); aThreads is guarded by aLock.
void JoinAll(std::mutex& aLock, std::vector<std::thread>& aThreads) {
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(aLock);
            // The threads are moved out under the lock but joined without it. A running thread may
            // need the same lock to add its successor or to finish, so joining while holding it
            // would deadlock.
            threads.swap(aThreads);
        }
        // A thread adds its successor to the list before it ends. Once a whole batch is joined and
        // the list is still empty, no started thread is left in it.
        if (threads.empty()) return;
        for (std::thread& t : threads)
            t.join();
    }
}

// Each recording runs on a thread of its own and ends when the test releases it (or on Stop); the
// file is written when the recording ends, then reported from that thread.
class ThreadedRecorder : public TwynAudioRecorder {
public:
    using TwynAudioRecorder::TwynAudioRecorder;
    // The threads use this object's members, so they must end before those are destroyed.
    // Destroying a std::thread that is still joinable would also terminate the process.
    ~ThreadedRecorder() override { Join(); }

    // Releases are counted, not flagged: recording n ends once the count reaches n. A release
    // given before its recording has begun is therefore not lost.
    void Release() {
        std::lock_guard<std::mutex> lock(FLock);
        ++FReleased;
        FChanged.notify_all();
    }
    // Waits until `started` recordings began and `reported` were reported.
    bool WaitFor(int started, int reported) {
        // The time limit turns a loop that got stuck into a false result, which the caller can
        // assert on, instead of a test that hangs.
        std::unique_lock<std::mutex> lock(FLock);
        return FChanged.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return FStarted >= started && FReported >= reported; });
    }
    int Started() {
        std::lock_guard<std::mutex> lock(FLock);
        return FStarted;
    }
    // Blocks until every recording has ended, so each one must have been released or stopped
    // beforehand.
    void Join() { JoinAll(FLock, FThreads); }
    std::atomic<int> Errors{0};

protected:
    void DoRecord(const std::string& aFileName) override {
        TwynAudioRecorder::DoRecord(aFileName);
        std::lock_guard<std::mutex> lock(FLock);
        // Numbers start at 1 to match FReleased. The second recording gets 2 and waits for the
        // second Release.
        int number = ++FStarted;
        FThreads.emplace_back([this, aFileName, number] { Record(aFileName, number); });
        FChanged.notify_all();
    }
    void DoStopRecording() override {
        std::lock_guard<std::mutex> lock(FLock);
        // This is never reset: a recording begun after a stop ends at once, and goes unreported
        // unless a release already covers its number.
        FStopping = true;
        FChanged.notify_all();
    }

private:
    void Record(const std::string& aFileName, int aNumber) {
        try {
            // The notifications run chatbot code and are made without holding FLock, because that
            // code can lead to DoRecord or DoStopRecording, which take it.
            DoStart();
            bool stopped;
            {
                std::unique_lock<std::mutex> lock(FLock);
                FChanged.wait(lock, [&] { return FReleased >= aNumber || FStopping; });
                // Decided by the release count and not by FStopping, so a recording both released
                // and stopped counts as complete. With two releases and a stop, recording 3 gives
                // 2 < 3 and is treated as stopped.
                stopped = FReleased < aNumber;
            }
            if (!stopped) test::WriteFileBytes(aFileName, "RIFF0000WAVE");
            // Reported for a stopped recording as well, which is why OnAudioStop is expected once
            // per recording started. The file is already written at this point, and only a
            // completed recording goes on to DoAudioReady.
            DoStop();
            if (stopped) return;
            DoAudioReady();
            std::lock_guard<std::mutex> lock(FLock);
            // Counted after DoAudioReady returns, so a reported recording has had its handler run
            // to the end on this thread. Speech may still be going on in the speaker's thread.
            ++FReported;
            FChanged.notify_all();
        } catch (...) {
            // An exception leaving a thread function would terminate the process. It is counted
            // instead, and the test checks the counter after joining.
            ++Errors;
        }
    }

    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::thread> FThreads;
    int FStarted = 0;
    int FReleased = 0;
    int FReported = 0;
    bool FStopping = false;
};

// Speaks on a thread of its own: start and stop are reported from there, after TextToSpeech returned.
class ThreadedSpeaker : public TwynTextToSpeech {
public:
    using TwynTextToSpeech::TwynTextToSpeech;
    ~ThreadedSpeaker() override { Join(); }

    std::vector<std::string> Spoken() {
        // Returns a copy made under the lock, because texts are added from the recorder's threads.
        std::lock_guard<std::mutex> lock(FLock);
        return FSpoken;
    }
    void Join() { JoinAll(FLock, FThreads); }
    std::atomic<int> Errors{0};

protected:
    void DoTextToSpeech(const std::string& aText) override {
        std::lock_guard<std::mutex> lock(FLock);
        // The text is stored before the thread starts, so it is in the list by the time the end of
        // speech can trigger the next recording.
        FSpoken.push_back(aText);
        FThreads.emplace_back([this] {
            try {
                DoStart();
                // In automatic mode the chatbot answers this by starting the next recording, so
                // the recorder's DoRecord then runs on the speaker's thread.
                DoStop();
            } catch (...) {
                ++Errors;
            }
        });
    }

private:
    std::mutex FLock;
    std::vector<std::thread> FThreads;
    std::vector<std::string> FSpoken;
};

} // namespace

TEST_F(OpenAIChatBot, AutomaticLoopRunsAcrossTheEnginesThreads) {
    ThreadedRecorder recorder(nullptr);
    recorder.RecorderOptions().Filename = Dir.File("loop.wav");
    recorder.RecorderOptions().Mode = camoAuto;
    ThreadedSpeaker speaker(nullptr);
    TwynAIOpenAIChatBot bot(nullptr);
    bot.OpenAIOptions().ApiKey = "sk-test";
    bot.SetAudioRecorder(&recorder);
    bot.SetTextToSpeech(&speaker);
    std::atomic<int> recordings{0}, recorded{0};
    bot.OnAudioStart = [&](TObject*) { ++recordings; };
    bot.OnAudioStop = [&](TObject*) { ++recorded; };
    bot.OnChatCompletion = [this](TObject*, const std::string& Role, const std::string& Content) {
        std::lock_guard<std::mutex> lock(AnswersLock);
        Answers.push_back({Role, Content});
    };

    bot.Start();
    ASSERT_TRUE(recorder.WaitFor(1, 0));
    for (int cycle = 1; cycle <= 2; ++cycle) {
        // Round 1 releases recording 1 and waits for two started and one reported; round 2 waits
        // for three and two. Both numbers are needed, because the speaker's thread may start the
        // next recording before the recorder's thread has counted the last one.
        recorder.Release();
        // The answer is spoken, and the end of speech starts the next recording.
        ASSERT_TRUE(recorder.WaitFor(cycle + 1, cycle)) << "cycle " << cycle;
    }
    // Recording 3 is waiting for a release at this point. Stopping ends it without a report, so it
    // leaves no file and no transcription request.
    bot.Stop();
    // The speaker is joined first because its threads are the ones that start further recordings.
    // After both joins no engine thread is left to change the counters, so exact values can be
    // checked.
    speaker.Join();
    recorder.Join();

    EXPECT_EQ(recorder.Started(), 3);
    EXPECT_EQ(recordings.load(), 3);
    EXPECT_EQ(recorded.load(), 3); // two reported, the third stopped
    EXPECT_EQ(speaker.Spoken(),
              (std::vector<std::string>{"echo: fake transcription", "echo: fake transcription"}));
    {
        std::lock_guard<std::mutex> lock(AnswersLock);
        EXPECT_EQ(Answers.size(), 2u);
    }
    std::vector<std::string> paths;
    for (const test::FakeRequest& r : Fake->Requests())
        paths.push_back(r.Path);
    // The order is fixed although several threads take part, since each round begins only after
    // the previous answer was spoken.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/audio/transcriptions", "/v1/chat/completions",
                                               "/v1/audio/transcriptions", "/v1/chat/completions"}));
    EXPECT_FALSE(fs::exists(Dir.File("loop.wav")));
    // Brings exceptions caught on the engine threads back to the test, where they would otherwise
    // go unnoticed.
    EXPECT_EQ(recorder.Errors.load(), 0);
    EXPECT_EQ(speaker.Errors.load(), 0);
}
