// The OpenAI client against the fake service: base URL, headers, the retry loop, the multipart upload
// as a mail parser reads it, every raw, underscore and typed operation as it arrives, and microphone
// recording into the temporary file (ALSA's null device, a missing device, planted links).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/net/IdExceptions.h"
#include "platform/net/IdHTTP.h"
#include "platform/rtl/SysUtils.h"
#include "support/FakeServiceSuite.h"
#include "support/JsonValue.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"
#include "webapi/wynHTTP_API_OpenAI.h"

using namespace wyn;
using wyn::test::FakePart;
using wyn::test::FakeRequest;
using wyn::test::FakeServices;
using wyn::test::JsonValue;
using wyn::test::ScopedEnv;

namespace {

// Filled by the sleep hook that CountedSleeps installs, in call order. It sits at namespace scope
// because the hook is a lambda without captures and can reach nothing local. The values stay
// readable after the scope ends, until the next CountedSleeps clears them.
std::vector<int32_t> Sleeps;

// Counts the retry loop's sleeps instead of sleeping, for one scope.
class CountedSleeps {
public:
    // The old hook is saved before it is replaced, and the list is emptied so that counts start at
    // zero for each scope. An instance made inside a loop body therefore gives every round its own
    // count.
    CountedSleeps() : FOld(detail::OpenAIRetrySleep) {
        Sleeps.clear();
        detail::OpenAIRetrySleep = [](int32_t aMilliseconds) { Sleeps.push_back(aMilliseconds); };
    }
    // The hook is shared by the whole process, so it has to be put back even when a test leaves
    // its scope early. Otherwise a later test would record its waits here instead of running the
    // hook it expects.
    ~CountedSleeps() { detail::OpenAIRetrySleep = FOld; }

private:
    // The hook that was installed when this scope began. Because of it scopes may nest, as long as
    // they end in reverse order.
    detail::TOpenAIRetrySleep FOld;
};

} // namespace

TEST(OpenAIOptions, DefaultsAndAssignCopyEverySetting) {
    TwynHTTPOpenAI_Options a;
    EXPECT_EQ(a.ApiKey, "");
    EXPECT_EQ(a.Organization, "");
    EXPECT_EQ(a.BaseURL, "https://api.openai.com");
    EXPECT_FALSE(a.LogOptions().Enabled);
    EXPECT_FALSE(a.RetryOptions().Enabled);
    EXPECT_EQ(a.RetryOptions().Retries, 3);
    EXPECT_EQ(a.RetryOptions().Wait, 10000);

    // Each setting whose default is asserted above gets a different value here, so a field that
    // Assign skipped would still show its default in b and fail below.
    a.ApiKey = "k";
    a.Organization = "org";
    a.BaseURL = "https://127.0.0.1:1";
    a.LogOptions().Enabled = true;
    a.LogOptions().FileName = "f.log";
    a.RetryOptions().Enabled = true;
    a.RetryOptions().Retries = 7;
    a.RetryOptions().Wait = 5;
    TwynHTTPOpenAI_Options b;
    b.Assign(&a);
    EXPECT_EQ(b.ApiKey, "k");
    EXPECT_EQ(b.Organization, "org");
    EXPECT_EQ(b.BaseURL, "https://127.0.0.1:1");
    EXPECT_TRUE(b.LogOptions().Enabled);
    EXPECT_EQ(b.LogOptions().FileName, "f.log");
    EXPECT_TRUE(b.RetryOptions().Enabled);
    EXPECT_EQ(b.RetryOptions().Retries, 7);
    EXPECT_EQ(b.RetryOptions().Wait, 5);
    // A retry options object is accepted as an argument by the compiler but is not a whole set of
    // client options, so the refusal comes at run time as EConvertError.
    TwynHTTPOpenAIRetry_Options other;
    EXPECT_THROW(b.Assign(&other), EConvertError);
}

TEST(OpenAIBaseURL, TheSettingThenTheVersionPathOrTheEnvironmentAsGiven) {
    // Takes the variable out for the whole test, so that a value set in the developer's shell
    // cannot decide the result. The two later ScopedEnv objects override it for their own scopes.
    ScopedEnv env("OPENAI_BASE_URL", std::nullopt);
    // The base class gives the bare host and the derived client adds the version path, so the same
    // default reads with and without "/v1".
    TOwned<TwynHTTP_API_OpenAI_Base> base(new TwynHTTP_API_OpenAI_Base(nullptr));
    EXPECT_EQ(base->GetBaseURL(), "https://api.openai.com");
    TOwned<TwynHTTP_API_OpenAI> client(new TwynHTTP_API_OpenAI(nullptr));
    EXPECT_EQ(client->GetBaseURL(), "https://api.openai.com/v1");
    client->OpenAIOptions().BaseURL = "https://127.0.0.1:9/";
    EXPECT_EQ(client->GetBaseURL(), "https://127.0.0.1:9/v1");
    {
        // The environment variable wins over the setting and is taken as a complete base. Its own
        // "/v1" is kept, no second one is added, and the closing slash goes.
        ScopedEnv set("OPENAI_BASE_URL", "https://127.0.0.1:8443/v1/");
        EXPECT_EQ(client->GetBaseURL(), "https://127.0.0.1:8443/v1");
    }
    // An empty variable counts as no variable: the result comes from the BaseURL setting again,
    // with "/v1" added, and not from an empty base.
    ScopedEnv empty("OPENAI_BASE_URL", "");
    EXPECT_EQ(client->GetBaseURL(), "https://127.0.0.1:9/v1");
}

// ---------------------------------------------------------------------------------------------------
// Against the fake service

namespace {

// Gives each test its own client, pointed at the fake service through OPENAI_BASE_URL rather than
// through the BaseURL option. Retries and logging keep their defaults, which are off, so a test
// that needs them has to switch them on.
class OpenAIClient : public wyn::test::FakeServiceSuite {
protected:
    // The base class is set up first. The client is built anew for each test, so options, handlers
    // and log settings changed by one test do not reach the next.
    void SetUp() override {
        FakeServiceSuite::SetUp();
        Client.reset(new TwynHTTP_API_OpenAI(nullptr));
        Client->OpenAIOptions().ApiKey = "sk-test-key";
    }
    std::vector<FakeRequest> Requests() { return Fake->Requests(); }
    // Makes the fake answer a path with an error status. A positive count lets it answer normally
    // afterwards, so a count of 2 gives two errors and then a real answer. A count of -1 is used
    // where no request may succeed.
    std::string Program(const std::string& path, int status, int count, int skip = 0) {
        // The path is pasted into the JSON as it stands, so it must hold no quotes or backslashes.
        // The "fake 500" style message is what the retry test later looks for in the exception
        // text.
        const std::string rules = "[{\"path\": \"" + path + "\", \"status\": " + std::to_string(status) +
                                  ", \"count\": " + std::to_string(count) +
                                  ", \"skip\": " + std::to_string(skip) +
                                  ", \"body\": {\"error\": {\"message\": \"fake " + std::to_string(status) +
                                  "\", \"type\": \"server_error\"}}}]";
        Fake->Program(rules);
        return rules;
    }

    // This initialiser runs while the fixture is being constructed, before SetUp, so Fake must
    // already be usable by then. Members are destroyed in reverse order, so the client goes first,
    // while the directory and the variable are still in place.
    ScopedEnv FBase{"OPENAI_BASE_URL", Fake->OpenAIBaseURL()};
    wyn::test::TempDir FDir;
    TOwned<TwynHTTP_API_OpenAI> Client;
};

} // namespace

TEST_F(OpenAIClient, HeadersCarryTheKeyTheOrganisationOnlyWhenSetAndTheJSONType) {
    Client->_GetModels();
    FakeRequest get = Only();
    EXPECT_EQ(get.Method, "GET");
    EXPECT_EQ(get.Header("Authorization"), "Bearer sk-test-key");
    EXPECT_FALSE(get.HasHeader("OpenAI-Organization"));
    // A GET has no body and therefore announces no content type. The POST further down does.
    EXPECT_FALSE(get.HasHeader("Content-Type"));

    // The GET is removed from the record so that Only() finds just the POST.
    Fake->ClearRequests();
    Client->OpenAIOptions().Organization = "org-42";
    Client->_CreateEmbeddings("m", "hello");
    FakeRequest post = Only();
    EXPECT_EQ(post.Header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(post.Header("OpenAI-Organization"), "org-42");
    EXPECT_EQ(post.Header("Content-Type"), "application/json");
    // The request line says HTTP/1.0, and the body is compared byte for byte: key order and the
    // absence of blanks are part of what is checked.
    EXPECT_EQ(post.Version, "HTTP/1.0");
    EXPECT_EQ(post.Body, R"({"model":"m","input":"hello"})");
}

// With retries on, at most 1 + Retries requests go out, so 3 retries mean 4 requests. Any error
// status is resent, but a sleep follows just the 429 answers. With retries off there is one
// request and no sleep, whatever the status.
TEST_F(OpenAIClient, TheRetryLoopResendsAsTheOptionsSay) {
    struct Case {
        const char* Name;
        bool Enabled;
        int32_t Retries;
        int Status;      // of every programmed answer
        int Count;       // programmed answers before the fake answers normally
        size_t Requests; // that go out
        // Whether the caller sees an exception. When the programmed errors run out before the
        // retries do, the earlier failures leave no trace for the caller.
        bool Raises;
        // One sleep for each 429 answer while retries are on, the last one included: four 429
        // answers give four sleeps, although no request follows the fourth.
        size_t SleepCount;
    };
    // Traced for "two failures, then an answer": with Retries 3 and Count 2 the answers are 500,
    // 500 and a normal one. That makes three requests, no exception, and no sleeps because the
    // status is not 429.
    const Case cases[] = {
        {"500 every time: four requests, the last error raised", true, 3, 500, -1, 4, true, 0},
        {"429 every time: four requests and a sleep after each", true, 3, 429, -1, 4, true, 4},
        {"retries off: one request", false, 3, 500, -1, 1, true, 0},
        {"retries off, 429: no sleep", false, 3, 429, -1, 1, true, 0},
        {"no retries allowed", true, 0, 500, -1, 1, true, 0},
        {"two failures, then an answer", true, 3, 500, 2, 3, false, 0},
        {"one 429, then an answer", true, 3, 429, 1, 2, false, 1},
        {"401 is resent like any error status", true, 1, 401, -1, 2, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Created inside the loop so that the sleeps of the previous case are not counted again.
        CountedSleeps sleeps;
        Fake->ClearRequests();
        // These rules have to take the place of those from the case before. A rule with count -1
        // left over from an earlier case would keep failing the cases that expect an answer in the
        // end.
        Program("/v1/embeddings", c.Status, c.Count);
        Client->OpenAIOptions().RetryOptions().Enabled = c.Enabled;
        Client->OpenAIOptions().RetryOptions().Retries = c.Retries;
        // A value far from the default of 10000, so the check on the recorded sleeps shows that
        // the wait comes from the options.
        Client->OpenAIOptions().RetryOptions().Wait = 7;
        TwynOpenAIClass_Request_Embeddings request;
        request.SetModel("m");
        request.SetInput("alpha");
        // Both outcomes are checked against Raises: getting past the call is an error when it is
        // true, and landing in the handler is an error when it is false. An exception of another
        // type is not caught here and fails the test.
        try {
            TOwned<TwynOpenAIClass_Response_Embeddings> response = Client->CreateEmbeddings(request);
            EXPECT_FALSE(c.Raises) << "no error raised";
            EXPECT_EQ(response->Data().size(), 1u);
        } catch (const EIdHTTPProtocolException& e) {
            EXPECT_TRUE(c.Raises) << e.Message();
            EXPECT_EQ(e.ErrorCode(), c.Status);
            // The exception text carries the body of the error answer after a full stop and a
            // blank. The search starts at that joint, so it proves that the server's own message
            // reaches the caller.
            EXPECT_NE(e.Message().find(". {\"error\": {\"message\": \"fake " + std::to_string(c.Status)),
                      std::string::npos)
                << e.Message();
        }
        EXPECT_EQ(Requests().size(), c.Requests);
        EXPECT_EQ(Sleeps.size(), c.SleepCount);
        for (int32_t ms : Sleeps)
            EXPECT_EQ(ms, 7);
    }
}

// Once OnHTTPAPIException is assigned, an HTTP error goes to the handler instead of being raised,
// and the call then returns normally. This takes precedence over the retry loop.
TEST_F(OpenAIClient, AReportedFailureIsNotRetried) {
    CountedSleeps sleeps;
    Program("/v1/chat/completions", 500, -1);
    // Retries are on here on purpose: with the default of 3 they would give four requests, so a
    // count of one shows that the handler ended the loop.
    Client->OpenAIOptions().RetryOptions().Enabled = true;
    int reported = 0;
    // The handler receives the client itself as sender and the exception by reference with its
    // real type intact, so it can be cast to read the status.
    Client->OnHTTPAPIException = [&](TObject* Sender, Exception& E) {
        EXPECT_EQ(Sender, Client.get());
        EXPECT_NE(dynamic_cast<EIdHTTPProtocolException*>(&E), nullptr);
        ++reported;
    };
    TwynOpenAIClass_Request_ChatCompletion request;
    request.SetModel("m");
    TOwned<TwynOpenAIClass_Response_ChatCompletion> response = Client->CreateChatCompletion(request);
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(Requests().size(), 1u);
    // After a reported failure the typed call still hands back an object, filled with defaults. A
    // caller can't tell it from an empty answer except through the handler.
    EXPECT_TRUE(response->Choices().empty());
    EXPECT_EQ(response->Id(), "");
    // The underscore form returns an empty string after a reported failure, and the handler runs
    // once more for this second call.
    EXPECT_EQ(Client->_CreateChatCompletion("m", "hi", "user"), "");
    EXPECT_EQ(reported, 2);
    EXPECT_EQ(Requests().size(), 2u);
}

// aText as a JSON string, for a programmed answer body (no control characters in the texts used here).
std::string QuotedBody(const std::string& aText) {
    std::string out = "\"";
    for (char c : aText) {
        // A quote or a backslash would end or alter the JSON string, so each gets a backslash in
        // front: a"b becomes a\"b. Other characters pass unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// An answer that does not read whole would give an object of defaults that looks like a real answer.
TEST_F(OpenAIClient, AnAnswerThatIsNotWholeJSONRaises) {
    TwynOpenAIClass_Request_Embeddings request;
    request.SetModel("m");
    request.SetInput("x");
    // Four ways to be incomplete or wrong: cut off inside an array, a whole document followed by
    // other text, a number JSON does not allow, and plain text. The second shows that reading must
    // reach the end of the body and not stop at the closing brace.
    const std::string bodies[] = {
        R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.1,0.2)",
        R"({"object":"list","data":[],"model":"m"} <html>)",
        R"({"object":"list","data":[{"embedding":[0x1]}]})",
        "Bad Gateway",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        // The body is wrapped as a JSON string, which lets a broken document travel inside
        // well-formed rules. Status 200 keeps the HTTP error path out of play, so the failure has
        // to come from reading the body.
        Fake->Program("[{\"path\": \"/v1/embeddings\", \"status\": 200, \"count\": 1, \"body\": " +
                      QuotedBody(body) + "}]");
        try {
            Client->CreateEmbeddings(request);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_NE(e.Message().find("not a complete JSON document"), std::string::npos) << e.Message();
            // The message also states the full length of the body, so "Bad Gateway" must give "of
            // 11".
            EXPECT_NE(e.Message().find("of " + std::to_string(body.size())), std::string::npos)
                << e.Message();
        }
    }
    // A whole answer still reads.
    Fake->Program(
        "[{\"path\": \"/v1/chat/completions\", \"status\": 200, \"count\": 1, \"body\": " +
        QuotedBody(R"( {"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]})") +
        "}]");
    // The programmed answer starts with a blank. Leading white space is therefore allowed, while
    // trailing text, as in the second body above, is not.
    TwynOpenAIClass_Request_ChatCompletion chat;
    chat.SetModel("m");
    TOwned<TwynOpenAIClass_Response_ChatCompletion> answer = Client->CreateChatCompletion(chat);
    EXPECT_EQ(answer->Id(), "c1");
    ASSERT_EQ(answer->Choices().size(), 1u);
    EXPECT_EQ(answer->Choices()[0]->_Message()->Content(), "hi");
}

TEST_F(OpenAIClient, ARefusedConnectionIsRaisedAtOnce) {
    CountedSleeps sleeps;
    // Provides a loopback port that refuses connections. It has to outlive the call, and the inner
    // variable hides the fixture's address of the fake until the test ends.
    wyn::test::RefusingLoopbackPort closed;
    ScopedEnv refused("OPENAI_BASE_URL", "https://127.0.0.1:" + std::to_string(closed.Port()) + "/v1");
    // Retries are on so that the test covers the retry loop as well: a failed connection has no
    // HTTP status and must leave it as a socket error, without a wait.
    Client->OpenAIOptions().RetryOptions().Enabled = true;
    try {
        Client->_GetModels();
        ADD_FAILURE() << "no error";
    } catch (const EIdHTTPProtocolException& e) {
        ADD_FAILURE() << "an HTTP error for a refused connection: " << e.Message();
    } catch (const EIdSocketError& e) {
        // The number is Winsock's code for a refused connection. The Linux errno for the same
        // failure is 111, so the socket layer has to translate it, and callers can compare against
        // the one value.
        EXPECT_EQ(e.LastError(), 10061) << e.Message();
    }
    EXPECT_TRUE(Sleeps.empty());
}

TEST_F(OpenAIClient, AnUploadIsOneFilePartThenOneField) {
    const std::string file = FDir.File("train.jsonl");
    wyn::test::WriteFileBytes(file, "{\"prompt\": \"p\", \"completion\": \"c\"}\n");
    EXPECT_NE(Client->_UploadFile(file, "fine tune"), "");
    FakeRequest r = Only();
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Path, "/v1/files");
    // rfind with start position 0 can match at the very beginning alone, so this is a prefix test.
    // The boundary that follows is not compared.
    EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u)
        << r.Header("Content-Type");
    ASSERT_TRUE(r.Multipart);
    ASSERT_EQ(r.Parts.size(), 2u);
    EXPECT_EQ(r.Parts[0].Name, "file");
    // Just the last part of the path is sent as the file name. The local directory stays out of
    // the request.
    EXPECT_EQ(r.Parts[0].FileName, "train.jsonl");
    EXPECT_NE(r.Parts[0].ContentType, "");
    EXPECT_EQ(r.Parts[0].Value, "{\"prompt\": \"p\", \"completion\": \"c\"}\n");
    EXPECT_EQ(r.Parts[1].Name, "purpose");
    EXPECT_EQ(r.Parts[1].FileName, "");
    // Plain form fields arrive percent-encoded: the blank in "fine tune" is sent as %20 and the
    // mail parser does not undo that. The file's content in the other part is sent unchanged.
    EXPECT_EQ(r.Parts[1].Value, "fine%20tune");
}

TEST_F(OpenAIClient, AResentUploadCarriesTheWholeBodyAgain) {
    CountedSleeps sleeps;
    const std::string file = FDir.File("img.png");
    // The explicit length 8 takes the whole PNG signature, to which 3000 bytes are added, giving
    // the 3008 checked below. The bytes include CR, LF and a value above 127, so a body treated as
    // text would come out altered.
    wyn::test::WriteFileBytes(file, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'x'));
    // One failure forces a second send of the same multipart body. If that body were a stream left
    // at its end by the first send, the second request would arrive short.
    Program("/v1/images/variations", 500, 1);
    Client->OpenAIOptions().RetryOptions().Enabled = true;
    TwynOpenAIClass_Request_Image_Variation request;
    request.SetImage(file);
    TOwned<TwynOpenAIClass_Response_Image_Variation> response = Client->CreateImageVariation(request);
    EXPECT_EQ(response->Data().size(), 2u);
    auto all = Requests();
    ASSERT_EQ(all.size(), 2u);
    // Equal bodies include equal boundary lines, so the resend repeats the first body and does not
    // build one with a new boundary.
    EXPECT_EQ(all[0].Body, all[1].Body);
    for (const FakeRequest& r : all) {
        ASSERT_EQ(r.Parts.size(), 3u);
        // The test sets just the image, yet "n" and "response_format" are sent too, ahead of the
        // file. The typed request supplies them itself, whereas _CreateImageVariations sends the
        // image part alone.
        EXPECT_EQ(r.Parts[0].Name, "n");
        EXPECT_EQ(r.Parts[1].Name, "response_format");
        EXPECT_EQ(r.Parts[2].Name, "image");
        EXPECT_EQ(r.Parts[2].FileName, "img.png");
        EXPECT_EQ(r.Parts[2].ContentType, "image/png");
        EXPECT_EQ(r.Parts[2].Size, 3008u);
    }
}

TEST_F(OpenAIClient, AMissingUploadFileFailsBeforeAnyRequest) {
    // The file is opened while the request is being built, so the caller gets the file error
    // itself and the service sees nothing.
    EXPECT_THROW(Client->_UploadFile(FDir.File("missing.jsonl"), "fine-tune"), EFOpenError);
    EXPECT_TRUE(Requests().empty());
}

// Each row calls one underscore operation and checks the method, path, body or part names, and a
// piece of the answer. A new operation needs a new row, and its path must be one the fake can
// answer.
TEST_F(OpenAIClient, EveryUnderscoreOperationSendsItsRequest) {
    const std::string image = FDir.File("a.png");
    const std::string audio = FDir.File("a.wav");
    wyn::test::WriteFileBytes(image, "png");
    wyn::test::WriteFileBytes(audio, "RIFF");
    struct Case {
        const char* Name;
        std::function<std::string()> Call;
        const char* Method;
        const char* Path;
        const char* Body;               // JSON bodies; empty for none and for multipart
        std::vector<std::string> Parts; // multipart part names, in order
        const char* AnswerHas;          // a piece of the fake's answer
    };
    // A plain pointer for the lambdas to copy. Client keeps the ownership and outlives the table,
    // and so do the image and audio paths that some lambdas capture by reference.
    auto* c = Client.get();
    // Two rows show less obvious rules. _CreateEdit with an empty input leaves the "input" key out
    // instead of sending an empty string, and _CancelFineTune is a POST with an empty body.
    const Case cases[] = {
        {"_GetModels", [c] { return c->_GetModels(); }, "GET", "/v1/models", "", {}, "gpt-3.5-turbo"},
        {"_GetModel", [c] { return c->_GetModel("m1"); }, "GET", "/v1/models/m1", "", {}, "\"id\": \"m1\""},
        {"_CreateCompletion",
         [c] { return c->_CreateCompletion("m", "say"); },
         "POST",
         "/v1/completions",
         R"({"model":"m","prompt":"say"})",
         {},
         "echo: say"},
        {"_CreateEdit",
         [c] { return c->_CreateEdit("m", "fix", "teh"); },
         "POST",
         "/v1/edits",
         R"({"model":"m","instruction":"fix","input":"teh"})",
         {},
         "teh (edited)"},
        {"_CreateEdit without input",
         [c] { return c->_CreateEdit("m", "fix", ""); },
         "POST",
         "/v1/edits",
         R"({"model":"m","instruction":"fix"})",
         {},
         "(edited)"},
        {"_CreateImage",
         [c] { return c->_CreateImage("a cat"); },
         "POST",
         "/v1/images/generations",
         R"({"prompt":"a cat"})",
         {},
         "image-1.png"},
        {"_CreateImageEdit",
         [&] { return c->_CreateImageEdit(image, "add a hat"); },
         "POST",
         "/v1/images/edits",
         "",
         {"image", "prompt"},
         "image-2.png"},
        {"_CreateImageVariations",
         [&] { return c->_CreateImageVariations(image); },
         "POST",
         "/v1/images/variations",
         "",
         {"image"},
         "image-1.png"},
        {"_CreateEmbeddings",
         [c] { return c->_CreateEmbeddings("m", "x y"); },
         "POST",
         "/v1/embeddings",
         R"({"model":"m","input":"x y"})",
         {},
         "\"embedding\": ["},
        {"_CreateTranscriptionFromFile",
         [&] { return c->_CreateTranscriptionFromFile("whisper-1", audio); },
         "POST",
         "/v1/audio/transcriptions",
         "",
         {"file", "model"},
         "fake transcription"},
        {"_CreateTranslationFromFile",
         [&] { return c->_CreateTranslationFromFile("whisper-1", audio); },
         "POST",
         "/v1/audio/translations",
         "",
         {"file", "model"},
         "fake transcription"},
        {"_ListFiles", [c] { return c->_ListFiles(); }, "GET", "/v1/files", "", {}, "file-2"},
        {"_UploadFile",
         [&] { return c->_UploadFile(audio, "fine-tune"); },
         "POST",
         "/v1/files",
         "",
         {"file", "purpose"},
         "file-uploaded"},
        {"_DeleteFile",
         [c] { return c->_DeleteFile("file-9"); },
         "DELETE",
         "/v1/files/file-9",
         "",
         {},
         "\"deleted\": true"},
        {"_RetrieveFile",
         [c] { return c->_RetrieveFile("file-9"); },
         "GET",
         "/v1/files/file-9",
         "",
         {},
         "\"id\": \"file-9\""},
        {"_RetrieveFileContent",
         [c] { return c->_RetrieveFileContent("file-9"); },
         "GET",
         "/v1/files/file-9/content",
         "",
         {},
         "\"completion\": \"c\""},
        {"_CreateFineTune",
         [c] { return c->_CreateFineTune("file-1"); },
         "POST",
         "/v1/fine-tunes",
         R"({"training_file":"file-1"})",
         {},
         "ft-new"},
        {"_ListFineTunes", [c] { return c->_ListFineTunes(); }, "GET", "/v1/fine-tunes", "", {}, "ft-1"},
        {"_RetrieveFineTune",
         [c] { return c->_RetrieveFineTune("ft-3"); },
         "GET",
         "/v1/fine-tunes/ft-3",
         "",
         {},
         "ft-3"},
        {"_CancelFineTune",
         [c] { return c->_CancelFineTune("ft-3"); },
         "POST",
         "/v1/fine-tunes/ft-3/cancel",
         "",
         {},
         "cancelled"},
        {"_ListFineTuneEvents",
         [c] { return c->_ListFineTuneEvents("ft-3"); },
         "GET",
         "/v1/fine-tunes/ft-3/events",
         "",
         {},
         "Job enqueued."},
        {"_DeleteFineTuneModel",
         [c] { return c->_DeleteFineTuneModel("curie:ft-1"); },
         "DELETE",
         "/v1/models/curie:ft-1",
         "",
         {},
         "\"deleted\": true"},
        {"_CreateModeration",
         [c] { return c->_CreateModeration("hi"); },
         "POST",
         "/v1/moderations",
         R"({"input":"hi"})",
         {},
         "modr-fake"},
        {"_CreateChatCompletion",
         [c] { return c->_CreateChatCompletion("m", "hi", "user"); },
         "POST",
         "/v1/chat/completions",
         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
         {},
         "echo: hi"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        Fake->ClearRequests();
        std::string answer;
        // A throwing call is reported as a failure of its row and does not end the test on the
        // spot. The answer then stays empty and the search below fails too.
        EXPECT_NO_THROW(answer = k.Call());
        EXPECT_NE(answer.find(k.AnswerHas), std::string::npos) << answer;
        FakeRequest r = Only();
        EXPECT_EQ(r.Method, k.Method);
        EXPECT_EQ(r.Path, k.Path);
        EXPECT_EQ(r.Query, "");
        EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test-key");
        // Rows without parts compare the body exactly. The content type depends on the method and
        // not on the body: the empty POST of _CancelFineTune still says application/json, while
        // GET and DELETE send none, which reads as an empty string here.
        if (k.Parts.empty()) {
            EXPECT_EQ(r.Body, k.Body);
            EXPECT_EQ(r.Header("Content-Type"), r.Method == "POST" ? "application/json" : "");
        } else {
            // The parts of a multipart body are compared by name and order. Their content is
            // covered by the upload tests.
            std::vector<std::string> names;
            for (const FakePart& p : r.Parts)
                names.push_back(p.Name);
            EXPECT_EQ(names, k.Parts);
        }
    }
}

TEST_F(OpenAIClient, TheEmbeddingsRoundTripThroughTheRequestAndResponseObjects) {
    TwynOpenAIClass_Request_Embeddings request;
    request.SetModel("text-embedding-ada-002");
    request.SetInput("the quick brown fox");
    TOwned<TwynOpenAIClass_Response_Embeddings> response = Client->CreateEmbeddings(request);
    // Taken before the second call further down, which would leave two requests on record.
    FakeRequest r = Only();
    EXPECT_EQ(r.Path, "/v1/embeddings");
    // AsString gives exactly the text that goes over the wire, so it can be used to see what a
    // typed request will send.
    EXPECT_EQ(r.Body, request.AsString());
    ASSERT_EQ(response->Data().size(), 1u);
    EXPECT_EQ(response->Data()[0]->Embedding().size(), 1536u);
    EXPECT_EQ(response->Model(), "text-embedding-ada-002");
    EXPECT_EQ(response->Usage()->TotalTokens(), 4);
    // The same text embeds to the same vector; the vector is normalised.
    TOwned<TwynOpenAIClass_Response_Embeddings> again = Client->CreateEmbeddings(request);
    EXPECT_EQ(again->Data()[0]->EmbeddingAsString(), response->Data()[0]->EmbeddingAsString());
    double sum = 0;
    // The sum of squares of a vector of length 1 is 1. The tolerance covers the rounding of the
    // 1536 decimal numbers on their way through the text.
    for (double v : response->Data()[0]->Embedding())
        sum += v * v;
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST_F(OpenAIClient, TheChatCompletionRoundTripsWithEveryChoice) {
    TwynOpenAIClass_Request_ChatCompletion request;
    request.SetModel("gpt-3.5-turbo");
    // Asks for three choices, which the answer must hold in index order 0, 1, 2.
    request.SetN(3);
    auto system =
        TOwned<TwynOpenAIClass_Request_Completion_Message>(new TwynOpenAIClass_Request_Completion_Message());
    system->SetRole("system");
    system->SetContent("be brief");
    auto user =
        TOwned<TwynOpenAIClass_Request_Completion_Message>(new TwynOpenAIClass_Request_Completion_Message());
    // In memory this is a backslash followed by the letter n, not a line break. The request writes
    // the pair as it stands, without doubling the backslash, so it becomes a JSON escape and the
    // receiver reads a real line break. Text from callers is therefore expected to carry its
    // escapes already.
    user->SetContent("Answer:\\nwhy?");
    // The request takes over the messages; system and user are empty afterwards. The order of the
    // calls is the order in the JSON array, as the check on index 1 shows.
    request.Messages().push_back(std::move(system));
    request.Messages().push_back(std::move(user));
    TOwned<TwynOpenAIClass_Response_ChatCompletion> response = Client->CreateChatCompletion(request);
    FakeRequest r = Only();
    EXPECT_EQ(r.Path, "/v1/chat/completions");
    EXPECT_EQ(r.Body, request.AsString());
    // Parsed again because the raw comparison above holds the escape in written form. Just the
    // parsed value shows what the receiver understands.
    JsonValue sent = JsonValue::Parse(r.Body);
    ASSERT_EQ(sent["messages"].Size(), 2u);
    EXPECT_EQ(sent["messages"][1]["content"].Text(), "Answer:\nwhy?");
    ASSERT_EQ(response->Choices().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(response->Choices()[i]->_Index(), int32_t(i));
        EXPECT_EQ(response->Choices()[i]->_Message()->Role(), "assistant");
        EXPECT_EQ(response->Choices()[i]->_Message()->Content(), "echo: Answer:\nwhy?");
    }
    EXPECT_EQ(response->Id(), "chatcmpl-fake");
    EXPECT_EQ(response->Usage()->TotalTokens(), 21);
}

TEST_F(OpenAIClient, EveryOtherTypedOperationReadsItsAnswer) {
    const std::string image = FDir.File("a.png");
    const std::string audio = FDir.File("a.wav");
    wyn::test::WriteFileBytes(image, "png");
    wyn::test::WriteFileBytes(audio, "RIFF");
    struct Case {
        const char* Name;
        // Returns the string by value, which matters: the response object is a temporary that is
        // destroyed at the end of the return statement, so a reference into it would dangle.
        std::function<std::string()> Call; // a field of the response object
        const char* Method;
        const char* Path;
        const char* Expected;
    };
    auto* c = Client.get();
    // List entries are read with at(), so an answer with an empty list throws and is reported by
    // the row instead of reading past the end. Two rows differ from the rest: GetModel exposes the
    // model's id through Root(), and RetrieveFileContent returns the file's text itself with no
    // response object around it.
    const Case cases[] = {
        {"GetModels", [c] { return c->GetModels()->Data().at(1)->Id(); }, "GET", "/v1/models",
         "gpt-3.5-turbo"},
        {"GetModel", [c] { return c->GetModel("m7")->Root(); }, "GET", "/v1/models/m7", "m7"},
        {"CreateCompletion",
         [c] {
             TwynOpenAIClass_Request_Completion q;
             q.SetModel("m");
             q.SetPrompt("p");
             return c->CreateCompletion(q)->Choices().at(0)->Text();
         },
         "POST", "/v1/completions", "echo: p"},
        {"CreateEdit",
         [c] {
             TwynOpenAIClass_Request_Edit q;
             q.SetModel("m");
             q.SetInput("x");
             q.SetInstruction("i");
             return c->CreateEdit(q)->Choices().at(0)->Text();
         },
         "POST", "/v1/edits", "x (edited)"},
        {"CreateImage",
         [c] {
             TwynOpenAIClass_Request_Image q;
             q.SetPrompt("cat");
             return c->CreateImage(q)->Data().at(0)->Url();
         },
         "POST", "/v1/images/generations", "https://127.0.0.1/image-1.png"},
        {"CreateImageEdit",
         [&] {
             TwynOpenAIClass_Request_Image_Edit q;
             q.SetImage(image);
             q.SetPrompt("hat");
             return c->CreateImageEdit(q)->Data().at(1)->Url();
         },
         "POST", "/v1/images/edits", "https://127.0.0.1/image-2.png"},
        {"CreateTranscriptionFromFile",
         [&] {
             TwynOpenAIClass_Request_Transcription q;
             q.SetFileName(audio);
             q.SetModel("whisper-1");
             return c->CreateTranscriptionFromFile(q)->Text();
         },
         "POST", "/v1/audio/transcriptions", "fake transcription"},
        {"CreateTranslationFromFile",
         [&] {
             TwynOpenAIClass_Request_Translation q;
             q.SetFileName(audio);
             q.SetModel("whisper-1");
             return c->CreateTranslationFromFile(q)->Text();
         },
         "POST", "/v1/audio/translations", "fake transcription"},
        {"ListFiles", [c] { return c->ListFiles()->Data().at(0)->Id(); }, "GET", "/v1/files", "file-1"},
        {"UploadFile",
         [&] {
             TwynOpenAIClass_Request_UploadFile q;
             q.SetFileName(audio);
             q.SetPurpose("fine-tune");
             return c->UploadFile(q)->Id();
         },
         "POST", "/v1/files", "file-uploaded"},
        {"DeleteFile", [c] { return std::string(c->DeleteFile("file-4")->Deleted() ? "deleted" : "kept"); },
         "DELETE", "/v1/files/file-4", "deleted"},
        {"RetrieveFile", [c] { return c->RetrieveFile("file-4")->FileName(); }, "GET", "/v1/files/file-4",
         "data.jsonl"},
        {"RetrieveFileContent", [c] { return c->RetrieveFileContent("file-4"); }, "GET",
         "/v1/files/file-4/content", "{\"prompt\": \"p\", \"completion\": \"c\"}\n"},
        {"CreateFineTune",
         [c] {
             TwynOpenAIClass_Request_FineTune q;
             q.SetTrainingFile("file-1");
             return c->CreateFineTune(q)->Status();
         },
         "POST", "/v1/fine-tunes", "pending"},
        {"ListFineTunes", [c] { return c->ListFineTunes()->Data().at(0)->Id(); }, "GET", "/v1/fine-tunes",
         "ft-1"},
        {"RetrieveFineTune", [c] { return c->RetrieveFineTune("ft-5")->TrainingFiles().at(0)->Id(); }, "GET",
         "/v1/fine-tunes/ft-5", "file-1"},
        {"CancelFineTune", [c] { return c->CancelFineTune("ft-5")->Status(); }, "POST",
         "/v1/fine-tunes/ft-5/cancel", "cancelled"},
        {"ListFineTuneEvents", [c] { return c->ListFineTuneEvents("ft-5")->Data().at(0)->_Message(); }, "GET",
         "/v1/fine-tunes/ft-5/events", "Job enqueued."},
        {"DeleteFineTuneModel", [c] { return c->DeleteFineTuneModel("ft-model")->Id(); }, "DELETE",
         "/v1/models/ft-model", "ft-model"},
        {"CreateModeration",
         [c] {
             TwynOpenAIClass_Request_Moderation q;
             q.SetInput("text");
             return c->CreateModeration(q)->Model();
         },
         "POST", "/v1/moderations", "text-moderation-004"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        Fake->ClearRequests();
        std::string got;
        EXPECT_NO_THROW(got = k.Call());
        EXPECT_EQ(got, k.Expected);
        // Read after ClearRequests and one call, so it also shows that a typed operation takes a
        // single request.
        FakeRequest r = Only();
        EXPECT_EQ(r.Method, k.Method);
        EXPECT_EQ(r.Path, k.Path);
    }
}

TEST_F(OpenAIClient, LogOptionsAreTakenOverWhenEnabledChanges) {
    const std::string first = FDir.File("first.log"), second = FDir.File("second.log");
    // A file name alone does not start a log: Enabled is still false, so the call below must leave
    // no file.
    Client->OpenAIOptions().LogOptions().FileName = first;
    Client->_ListFiles();
    EXPECT_FALSE(std::filesystem::exists(first));
    // The change of Enabled from false to true is the moment at which the file name set earlier is
    // taken over.
    Client->OpenAIOptions().LogOptions().Enabled = true;
    Client->_ListFiles();
    const std::string log = wyn::test::ReadFileBytes(first);
    EXPECT_NE(log.find("/v1/files"), std::string::npos);
    EXPECT_EQ(log.find("sk-test-key"), std::string::npos) << "the key is never logged in clear";
    // Enabled stays true here, so the new name is stored in the options but not applied. To move
    // the log, Enabled has to change after the name is set.
    Client->OpenAIOptions().LogOptions().FileName = second;
    Client->_ListFiles();
    EXPECT_FALSE(std::filesystem::exists(second)) << "a new name alone waits for a change of Enabled";
}

// ---------------------------------------------------------------------------------------------------
// Recording

namespace {

// Adds a recording set-up to the client fixture: TEMP leads to a directory of the test's own, and
// the capture device needs no sound hardware. FDir remains a separate place for files that are not
// recordings.
class OpenAIRecording : public OpenAIClient {
protected:
    std::string Folder() const { return FTemp.Path().string(); }
    // The path at which a recording is expected. The names are fixed for each operation,
    // wynTranscription.wav or wynTranslation.wav, so a later recording of the same kind lands on
    // the earlier one.
    std::string Recording(const std::string& name) const { return FTemp.File(name); }

    // Must be declared before FTempEnv, whose initialiser reads its path, since members are
    // initialised in the order of declaration.
    wyn::test::TempDir FTemp;
    ScopedEnv FTempEnv{"TEMP", FTemp.Path().string()};
    ScopedEnv FDevice{"WYN_CAPTURE_DEVICE", "null"};
};

// channels, sample width, rate and frames as the interpreter's own reader sees the file.
std::string WaveInfo(const std::string& path) {
    // The path is passed as an argument of its own and not pasted into the script, so it needs no
    // quoting. print ends its line, which is why the expected texts end in a line break.
    return wyn::test::RunCommand(
               {wyn::test::SystemPython(), "-c",
                "import wave,sys; w=wave.open(sys.argv[1]); "
                "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())",
                path})
        .Output;
}

std::string Sha256Of(const std::string& path) {
    auto r = wyn::test::RunCommand(
        {wyn::test::SystemPython(), "-c",
         "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())", path});
    // Cuts off the line break that print adds, so the result can be compared with the bare digest
    // the fake reports.
    return r.Output.substr(0, r.Output.find('\n'));
}

mode_t ModeOf(const std::string& path) {
    // lstat looks at the path itself and does not follow a link, so a link could not pass with the
    // mode of its target. The structure starts zeroed, so a failed call returns 0 along with the
    // reported failure.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

} // namespace

TEST_F(OpenAIRecording, ATranscriptionRecordsAValidWaveIntoTheTemporaryFileAndSendsIt) {
    // 200 ms at 16000 frames a second are 3200 frames. The file is mono with 2 bytes a sample,
    // which the wave reader prints as "1 2 16000 3200".
    std::string answer = Client->_CreateTranscription("whisper-1", 200);
    EXPECT_NE(answer.find("fake transcription"), std::string::npos);
    const std::string path = Recording("wynTranscription.wav");
    EXPECT_EQ(WaveInfo(path), "1 2 16000 3200\n");
    // A recording can be read and written by its owner alone.
    EXPECT_EQ(ModeOf(path), 0600u);
    FakeRequest r = Only();
    EXPECT_EQ(r.Path, "/v1/audio/transcriptions");
    ASSERT_EQ(r.Parts.size(), 2u);
    EXPECT_EQ(r.Parts[0].Name, "file");
    EXPECT_EQ(r.Parts[0].FileName, "wynTranscription.wav");
    // The 44 bytes are the wave header, followed by 3200 frames of 2 bytes, 6400 in all.
    EXPECT_EQ(r.Parts[0].Size, 44u + 6400u);
    // The recording is still on disk after the upload, so its digest can be set against that of
    // the bytes received. Nothing removes it before the next recording.
    EXPECT_EQ(r.Parts[0].Sha256, Sha256Of(path));
    EXPECT_EQ(r.Parts[1].Name, "model");
    EXPECT_EQ(r.Parts[1].Value, "whisper-1");
}

TEST_F(OpenAIRecording, TypedRecordingStoresThePathAndARequestWithAFileIsSentFromIt) {
    TwynOpenAIClass_Request_Translation request;
    request.SetModel("whisper-1");
    // The request names no file, so the call records for 100 ms, which gives 1600 frames, and then
    // writes the path of the recording into the caller's request. The argument is changed by the
    // call.
    TOwned<TwynOpenAIClass_Response_Translation> response = Client->CreateTranslation(request, 100);
    EXPECT_EQ(response->Text(), "fake transcription");
    EXPECT_EQ(request.FileName(), Recording("wynTranslation.wav"));
    EXPECT_EQ(WaveInfo(request.FileName()), "1 2 16000 1600\n");

    // A request that names a file: sent from it, nothing recorded.
    const std::string own = FDir.File("mine.wav");
    wyn::test::WriteFileBytes(own, "RIFFmine");
    // A device that cannot be opened, so any attempt to record from here on would raise. The call
    // below can pass only if it leaves the microphone alone.
    ScopedEnv missing("WYN_CAPTURE_DEVICE", "hw:97,0");
    Fake->ClearRequests();
    TwynOpenAIClass_Request_Transcription named;
    named.SetFileName(own);
    EXPECT_EQ(Client->CreateTranscription(named, 100)->Text(), "fake transcription");
    FakeRequest r = Only();
    // The file part is looked up by name, so this check does not depend on where it stands among
    // the other parts.
    bool found = false;
    for (const FakePart& p : r.Parts)
        if (p.Name == "file") found = p.FileName == "mine.wav" && p.Value == "RIFFmine";
    EXPECT_TRUE(found);
    EXPECT_FALSE(std::filesystem::exists(Recording("wynTranscription.wav")));
}

TEST_F(OpenAIRecording, AMissingDeviceRaisesTheOpenMessageAndSendsNothing) {
    ScopedEnv missing("WYN_CAPTURE_DEVICE", "hw:97,0");
    try {
        Client->_CreateTranslation("whisper-1", 100);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        // The class name is compared as well: what is raised is a plain Exception and not a
        // subclass, so the message is all a caller has to go by.
        EXPECT_EQ(e.Message(), "MCI error");
        EXPECT_EQ(e.ClassName(), "Exception");
    }
    EXPECT_TRUE(Requests().empty());
    try {
        // Called directly, the recording step fails with the same message, which shows that
        // _CreateTranslation passes the error on unchanged.
        Client->RecordMicrophone(Recording("direct.wav"), 10);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "MCI error");
    }
}

TEST_F(OpenAIRecording, ASaveThatFailsRaisesTheMCIError) {
    try {
        // The null device records without trouble, so the failure comes from saving into a folder
        // that does not exist. It carries the same text as a device that cannot be opened, so the
        // message does not tell the two apart.
        Client->RecordMicrophone(FTemp.File("no-such-folder/x.wav"), 10);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "MCI error");
    }
}

TEST_F(OpenAIRecording, AnOldRecordingOfOursIsReplacedAndAPlantedLinkIsRefused) {
    const std::string path = Recording("wynTranscription.wav");
    // The old file is much longer than the new one, which takes 44 + 1600 bytes for 50 ms, and has
    // a wider mode. Neither its content nor its 0644 may survive the new recording.
    wyn::test::WriteFileBytes(path, std::string(100000, 'o'));
    chmod(path.c_str(), 0644);
    Client->_CreateTranscription("whisper-1", 50);
    EXPECT_EQ(WaveInfo(path), "1 2 16000 800\n");
    EXPECT_EQ(ModeOf(path), 0600u);

    // A link planted where the recording goes: nothing follows it, the target stays as it was.
    const std::string target = FDir.File("victim.txt");
    wyn::test::WriteFileBytes(target, "keep me");
    // The recording just made has to go first, because create_symlink fails when the path is
    // already taken.
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    // Forgets the upload of the first recording, so the check for no requests below speaks of the
    // refused attempt alone.
    Fake->ClearRequests();
    try {
        Client->_CreateTranscription("whisper-1", 50);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_NE(e.Message().find("is not a file of this user"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(wyn::test::ReadFileBytes(target), "keep me");
    // The refusal leaves the link in place as well. It is neither followed nor replaced by a new
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_TRUE(Requests().empty());

    // A folder in its place is refused as well.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_THROW(Client->_CreateTranscription("whisper-1", 50), Exception);
}

TEST(OpenAIRecordingFolder, TempThenTmpdirThenAPrivateFolderOfTheUser) {
    wyn::test::TempDir a, b, runtime;
    {
        // With both variables set, TEMP is used. The path is given without a slash at the end and
        // one is added, as callers append the file name directly.
        ScopedEnv temp("TEMP", a.Path().string()), tmpdir("TMPDIR", b.Path().string());
        EXPECT_EQ(detail::OpenAIRecordingFolder(), a.Path().string() + "/");
    }
    {
        // TMPDIR is used when TEMP is absent. Its value already ends in a slash, and no second one
        // may appear.
        ScopedEnv temp("TEMP", std::nullopt), tmpdir("TMPDIR", b.Path().string() + "/");
        EXPECT_EQ(detail::OpenAIRecordingFolder(), b.Path().string() + "/");
    }
    // Both stay unset until the end of the test, so the remaining steps reach the choices after
    // TEMP and TMPDIR.
    ScopedEnv temp("TEMP", std::nullopt), tmpdir("TMPDIR", std::nullopt);
    // The mode is set explicitly so that the directory qualifies as private whatever it was
    // created with. The same directory is opened to 0755 below to show the opposite case.
    chmod(runtime.Path().c_str(), 0700);
    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path().string());
        EXPECT_EQ(detail::OpenAIRecordingFolder(), runtime.Path().string() + "/");
    }
    // A runtime folder others may enter is not used; the fallback is private.
    chmod(runtime.Path().c_str(), 0755);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.Path().string());
    // The fallback name contains the effective user id, so each user gets a folder apart: id 1000
    // gives "/tmp/wyn-1000".
    const std::string own = "/tmp/wyn-" + std::to_string(geteuid());
    // Noted before the call, which creates the folder when it is absent. The test removes it at
    // the end just in that case, so a folder the user already had, perhaps with recordings in it,
    // is kept.
    const bool existed = std::filesystem::exists(own);
    EXPECT_EQ(detail::OpenAIRecordingFolder(), own + "/");
    EXPECT_EQ(ModeOf(own), 0700u);
    if (!existed) std::filesystem::remove(own);
}
