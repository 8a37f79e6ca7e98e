// The OpenAI request and response objects: request bodies byte for byte (and valid JSON to an
// independent parser), response reading with every member, missing members, empty arrays, escapes and
// a decimal-comma locale.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "foundation/wynJSON.h"
#include "platform/rtl/SysUtils.h"
#include "support/CommaDecimalLocale.h"
#include "support/TestSupport.h"
#include "webapi/wynHTTP_API_OpenAI.h"

using namespace wyn;

namespace {

// Takes ownership of a raw pointer and lets the compiler deduce the class, so the long class names
// below are written once per object instead of twice.
template <class T> TOwned<T> Owned(T* p) {
    return TOwned<T>(p);
}

// Makes a chat message that the caller owns and moves into Messages(). The content must already be
// JSON-escaped text, because a request writes it out as given; see the case with "Line one\\nline
// two".
TOwned<TwynOpenAIClass_Request_Completion_Message> Message(const std::string& role,
                                                           const std::string& content) {
    auto m = Owned(new TwynOpenAIClass_Request_Completion_Message());
    m->SetRole(role);
    m->SetContent(content);
    return m;
}

// One request with the body it must give. The lambdas in Build capture nothing, so each call
// starts from a fresh object and the tests that share the table cannot affect one another.
struct BodyCase {
    const char* Name;
    std::function<std::string()> Build;
    // The exact text, key order and spacing included, so a change in the order in which a class
    // writes its keys fails here even if the JSON means the same.
    const char* Expected;
};

// Every request body the tests below expect, each built from scratch.
std::vector<BodyCase> BodyCases() {
    // The position in this list matters as well: the Python test matches its n-th output line to
    // the n-th case to name a failing body.
    return {
        {"embeddings, model and input",
         [] {
             // n and response_format are never set here, yet they open the body: they are the
             // defaults 1 and "url" of the image base class, and they come before the keys that
             // the embeddings class adds.
             TwynOpenAIClass_Request_Embeddings r;
             r.SetModel("text-embedding-ada-002");
             r.SetInput("The food was delicious");
             return r.AsString();
         },
         R"({"n":1,"response_format":"url","model":"text-embedding-ada-002",)"
         R"("input":"The food was delicious"})"},
        {"embeddings with user",
         [] {
             TwynOpenAIClass_Request_Embeddings r;
             r.SetModel("m");
             r.SetInput("x");
             // Set only through the embeddings class, the user key goes last, after input. The
             // next case gets another place for it.
             r.SetUser("u1");
             return r.AsString();
         },
         R"({"n":1,"response_format":"url","model":"m","input":"x","user":"u1"})"},
        {"embeddings: own user overwrites the inherited one in place",
         [] {
             TwynOpenAIClass_Request_Embeddings r;
             // The cast reaches the base class setter, which the derived SetUser would otherwise
             // hide. The base value puts the user key right after response_format; the derived
             // value "own" then replaces "base" there, so the key stands before model and appears
             // once.
             static_cast<TwynOpenAIClass_Request_Image_Base&>(r).SetUser("base");
             r.SetModel("m");
             r.SetInput("x");
             r.SetUser("own");
             return r.AsString();
         },
         R"({"n":1,"response_format":"url","user":"own","model":"m","input":"x"})"},
        {"embeddings: escaped input goes out as it is",
         [] {
             TwynOpenAIClass_Request_Embeddings r;
             r.SetModel("m");
             // In a raw string the backslashes are real characters, so the setter gets text that
             // is already escaped. The body repeats it unchanged: escaping it again would turn \"
             // into \\\", and a bare quote passed in would end the JSON string early.
             r.SetInput(R"(say \"hi\"\nnow \u00E9)");
             // Zero and the empty string count as not set, which is how a caller drops the two
             // inherited defaults from the body.
             r.SetN(0);
             r.SetResponseFormat("");
             return r.AsString();
         },
         R"({"model":"m","input":"say \"hi\"\nnow \u00E9"})"},
        {"chat, model and one user message",
         [] {
             TwynOpenAIClass_Request_ChatCompletion r;
             r.SetModel("m");
             // The message list belongs to the request and is filled through the reference that
             // Messages() returns. The three numbers at the end of the expected body are defaults:
             // n, temperature and top_p all start at 1.
             r.Messages().push_back(Message("user", "hi"));
             return r.AsString();
         },
         R"({"model":"m","messages":[{"role":"user","content":"hi"}],"n":1,"temperature":1,"top_p":1})"},
        {"chat, empty: model always written",
         [] {
             TwynOpenAIClass_Request_ChatCompletion r;
             // These three have to be zeroed to vanish, since each defaults to 1. The empty
             // message list is left out without any call, while model is written even when it is
             // empty.
             r.SetN(0);
             r.SetTemperature(0.0);
             r.SetTop_p(0.0);
             return r.AsString();
         },
         R"({"model":""})"},
        {"chat, every key in order",
         [] {
             // Model and messages are set first but come fourth and fifth in the body: the order
             // of keys is fixed by the writer and not by the order of the setter calls.
             TwynOpenAIClass_Request_ChatCompletion r;
             r.SetModel("gpt-3.5-turbo");
             r.Messages().push_back(Message("system", "Be brief."));
             // The C++ literal \\n is a backslash and an n, the JSON escape for a line break. The
             // raw string in the expected body holds the same two characters.
             r.Messages().push_back(Message("user", "Line one\\nline two"));
             r.SetFrequency_penalty(0.5);
             // This property takes JSON text and goes into the body as an object, without quotes
             // around it. Text that is not valid JSON would therefore have no place here.
             r.SetLogit_bias(R"({"50256":-100})");
             r.SetMaxTokens(256);
             r.SetFunctionCall("none");
             r.SetN(2);
             r.SetPresence_penalty(-1.25);
             // Duplicates are dropped and the first occurrence keeps its place: END, STOP, END
             // becomes ["END","STOP"].
             r.Stop() = {"END", "STOP", "END"};
             r.SetStream(true);
             r.SetTemperature(0.7);
             // A value this small is written as 1E-6, with a capital E and no padding in the
             // exponent, whereas 0.7 and -1.25 stay in plain decimal form.
             r.SetTop_p(0.000001);
             r.SetUser("user-7");
             return r.AsString();
         },
         R"({"frequency_penalty":0.5,"logit_bias":{"50256":-100},"max_tokens":256,"model":"gpt-3.5-turbo",)"
         R"("messages":[{"role":"system","content":"Be brief."},)"
         R"({"role":"user","content":"Line one\nline two"}],)"
         R"("function_call":"none","n":2,"presence_penalty":-1.25,"stop":["END","STOP"],"stream":true,)"
         R"("temperature":0.7,"top_p":1E-6,"user":"user-7"})"},
        {"chat: temperature 0 left out, tiny top_p in exponent form",
         [] {
             TwynOpenAIClass_Request_ChatCompletion r;
             r.SetModel("m");
             r.SetTemperature(0.0);
             // 0.0000032 has two significant digits, so this checks that the mantissa survives
             // next to the exponent: 3.2E-6. The untouched n still shows its default of 1.
             r.SetTop_p(0.0000032);
             return r.AsString();
         },
         R"({"model":"m","n":1,"top_p":3.2E-6})"},
        {"chat with functions",
         [] {
             TwynOpenAIClass_Request_ChatCompletion r;
             r.SetModel("m");
             r.Messages().push_back(Message("user", "weather?"));
             // A function nests three levels: the function, its parameters object and the
             // properties in it. Each property is written under its own name as the key, so "city"
             // becomes a key and not a "name" member.
             auto f = Owned(new TwynOpenAIClass_Request_ChatCompletion_Function());
             f->SetName("get_weather");
             f->SetDescription("Current weather");
             auto city = Owned(new TwynOpenAIClass_Request_ChatCompletion_Function_Parameter());
             city->SetName("city");
             city->SetDescription("City name");
             auto unit = Owned(new TwynOpenAIClass_Request_ChatCompletion_Function_Parameter());
             // With no description set, only the default type "string" is written for this
             // property.
             unit->SetName("unit");
             // After the move the local pointer is empty and the function owns the parameter. The
             // order of these two calls is the order of the keys inside "properties".
             f->Parameters()->Properties().push_back(std::move(city));
             f->Parameters()->Properties().push_back(std::move(unit));
             r.Functions().push_back(std::move(f));
             auto g = Owned(new TwynOpenAIClass_Request_ChatCompletion_Function());
             // A function without properties or description still writes a parameters object,
             // holding just its default type "object".
             g->SetName("noop");
             r.Functions().push_back(std::move(g));
             // The function_call key follows functions in the body, and both stand between
             // messages and n.
             r.SetFunctionCall("auto");
             return r.AsString();
         },
         R"({"model":"m","messages":[{"role":"user","content":"weather?"}],)"
         R"("functions":[{"name":"get_weather","description":"Current weather",)"
         R"("parameters":{"type":"object","properties":{"city":{"type":"string","description":"City name"},)"
         R"("unit":{"type":"string"}}}},{"name":"noop","parameters":{"type":"object"}}],)"
         R"("function_call":"auto","n":1,"temperature":1,"top_p":1})"},
        {"message written on its own",
         [] {
             // Written by itself, a message puts content before role; inside a chat body the role
             // comes first. A change to one order does not show in the other, so both are pinned.
             // The role was not set and falls back to "user".
             TwynOpenAIClass_Request_Completion_Message m;
             m.SetContent("hello");
             m.SetName("bob");
             return m.AsString();
         },
         R"({"content":"hello","role":"user","name":"bob"})"},
        {"completion, model and prompt",
         [] {
             // Beside n, temperature and top_p, this class also has best_of with a default of 1,
             // and it is the first key written.
             TwynOpenAIClass_Request_Completion r;
             r.SetModel("text-davinci-003");
             r.SetPrompt("Say this is a test");
             return r.AsString();
         },
         R"({"best_of":1,"model":"text-davinci-003","prompt":"Say this is a test","n":1,"temperature":1,)"
         R"("top_p":1})"},
        {"completion, every key",
         [] {
             TwynOpenAIClass_Request_Completion r;
             r.SetBestOf(3);
             // Whole numbers lose their fraction: 1.0 is written as 1, and 2.0 further down as 2.
             r.SetFrequency_penalty(1.0);
             // An empty object is still text, not an empty string, so the key is written, with {}
             // as its value.
             r.SetLogit_bias("{}");
             r.SetMaxTokens(7);
             r.SetModel("m");
             r.SetPrompt("p");
             r.SetN(2);
             r.SetPresence_penalty(2.0);
             // Two equal stop entries collapse to one. Each is an escaped line break, so the array
             // holds \n as two characters and the body stays on one line.
             r.Stop() = {"\\n", "\\n"};
             r.SetStream(true);
             r.SetTemperature(1.5);
             r.SetTop_p(0.1);
             r.SetUser("u");
             return r.AsString();
         },
         R"({"best_of":3,"frequency_penalty":1,"logit_bias":{},"max_tokens":7,"model":"m","prompt":"p",)"
         R"("n":2,)"
         R"("presence_penalty":2,"stop":["\n"],"stream":true,"temperature":1.5,"top_p":0.1,"user":"u"})"},
        {"fine-tune, training file only",
         [] {
             // The defaults differ from the other classes: n_epochs is 4 and prompt_loss_weight is
             // 0.01. The metrics flag is written even when false, unlike the stream flag of the
             // chat and completion bodies, which is missing there unless set.
             TwynOpenAIClass_Request_FineTune r;
             r.SetTrainingFile("file-abc123");
             return r.AsString();
         },
         R"({"compute_classification_metrics":false,"n_epochs":4,"prompt_loss_weight":0.01,)"
         R"("training_file":"file-abc123"})"},
        {"fine-tune, every key",
         [] {
             TwynOpenAIClass_Request_FineTune r;
             r.SetBatchSize(8);
             // Array elements follow the same number format as single values: 1.0 becomes 1, and
             // 2.5E-7 keeps its exponent.
             r.ClassificationBetas() = {0.5, 1.0, 2.5E-7};
             // The leading space is part of the value and must not be trimmed.
             r.SetClassificationPositiveClass(" yes");
             r.SetClassificationNClasses(2);
             r.SetComputeClassificationMetrics(true);
             r.SetLearningRateMultiplier(0.05);
             r.SetModel("curie");
             r.SetNEpochs(1);
             // Zero removes the key that would otherwise carry the default 0.01, so
             // prompt_loss_weight is missing from the expected body.
             r.SetPromptLossWeight(0.0);
             r.SetSuffix("v1");
             r.SetTrainingFile("t");
             r.SetValidationFile("v");
             return r.AsString();
         },
         R"({"batch_size":8,"classification_betas":[0.5,1,2.5E-7],"classification_positive_class":" yes",)"
         R"("classification_n_classes":2,"compute_classification_metrics":true,)"
         R"("learning_rate_multiplier":0.05,)"
         R"("model":"curie","n_epochs":1,"suffix":"v1","training_file":"t","validation_file":"v"})"},
        {"edit",
         [] {
             TwynOpenAIClass_Request_Edit r;
             r.SetModel("text-davinci-edit-001");
             r.SetInput("What day of the wek is it?");
             r.SetInstruction("Fix the spelling mistakes");
             // This class spells the setter SetTopP where the chat and completion classes use
             // SetTop_p; the JSON key is top_p in all of them.
             r.SetTopP(0.25);
             return r.AsString();
         },
         R"({"model":"text-davinci-edit-001","input":"What day of the wek is it?",)"
         R"("instruction":"Fix the spelling mistakes","n":1,"temperature":1,"top_p":0.25})"},
        {"image",
         [] {
             // The size key belongs with the leading group of n and response_format, so it
             // precedes prompt although it is set after it.
             TwynOpenAIClass_Request_Image r;
             r.SetPrompt("A cute baby sea otter");
             r.SetSize("1024x1024");
             return r.AsString();
         },
         R"({"n":1,"response_format":"url","size":"1024x1024","prompt":"A cute baby sea otter"})"},
        {"image edit",
         [] {
             // The inherited user key again comes before the keys of the class itself. Image and
             // mask appear in the body as the plain file names given.
             TwynOpenAIClass_Request_Image_Edit r;
             r.SetPrompt("p");
             r.SetUser("u");
             r.SetImage("otter.png");
             r.SetMask("mask.png");
             return r.AsString();
         },
         R"({"n":1,"response_format":"url","user":"u","prompt":"p","image":"otter.png","mask":"mask.png"})"},
        {"image variation",
         [] {
             TwynOpenAIClass_Request_Image_Variation r;
             r.SetN(2);
             // Setting the two defaulted keys replaces their values and leaves them where they
             // were, at the front.
             r.SetResponseFormat("b64_json");
             r.SetImage("otter.png");
             return r.AsString();
         },
         R"({"n":2,"response_format":"b64_json","image":"otter.png"})"},
        {"transcription",
         [] {
             TwynOpenAIClass_Request_Transcription r;
             // The path is written as a string, and temperature is text in this class, so it
             // appears in quotes as "0.2" and not as a number. Nothing is defaulted here: the body
             // holds just the five values set.
             r.SetFileName("/tmp/a.wav");
             r.SetModel("whisper-1");
             r.SetLanguage("de");
             r.SetTemperature("0.2");
             r.SetResponseFormat("json");
             return r.AsString();
         },
         R"({"model":"whisper-1","file":"/tmp/a.wav","language":"de","temperature":"0.2",)"
         R"("response_format":"json"})"},
        {"translation",
         [] {
             TwynOpenAIClass_Request_Translation r;
             // The prompt comes before file in the body although it is set last. Temperature and
             // response format have no default in this class and stay out.
             r.SetFileName("a.wav");
             r.SetModel("whisper-1");
             r.SetPrompt("p");
             return r.AsString();
         },
         R"({"model":"whisper-1","prompt":"p","file":"a.wav"})"},
        {"upload file",
         [] {
             TwynOpenAIClass_Request_UploadFile r;
             r.SetFileName("train.jsonl");
             r.SetPurpose("fine-tune");
             return r.AsString();
         },
         R"({"file":"train.jsonl","purpose":"fine-tune"})"},
        {"moderation",
         [] {
             TwynOpenAIClass_Request_Moderation r;
             // Input is set first, but the body starts with model.
             r.SetInput("I want to hug you");
             r.SetModel("text-moderation-latest");
             return r.AsString();
         },
         R"({"model":"text-moderation-latest","input":"I want to hug you"})"},
    };
}

} // namespace

// The check is not fatal, so one wrong body does not hide the others, and the case name tells
// which one failed.
TEST(OpenAIRequests, WriteTheirBodiesExactly) {
    for (const BodyCase& c : BodyCases())
        EXPECT_EQ(c.Build(), c.Expected) << c.Name;
}

// An expected string could itself be broken JSON and still match the writer. Parsing each body
// with Python's json module guards against that mistake.
TEST(OpenAIRequests, BodiesAreJSONToPython) {
    std::string input;
    std::vector<BodyCase> cases = BodyCases();
    for (const BodyCase& c : cases)
        input += c.Build() + "\n";
    // The script catches ValueError, the base class of Python's JSON decode error, for each line
    // separately. A bad body gives a "bad" line and the rest are still parsed, so output lines
    // stay in step with input lines.
    const char* script = R"(
import json, sys
for n, line in enumerate(sys.stdin.read().splitlines()):
    try:
        json.loads(line)
        print("ok")
    except ValueError as e:
        print("bad %d: %s" % (n, e))
)";
    // All bodies go through one process by standard input, which avoids starting Python once per
    // case.
    test::CommandResult r = test::RunCommand({test::SystemPython(), "-c", script}, input);
    // A failure to run the script must stop the test here, with its output as the message;
    // otherwise each case would be blamed for it.
    ASSERT_EQ(r.ExitCode, 0) << r.Output;
    std::istringstream lines(r.Output);
    std::string line;
    size_t n = 0;
    for (; std::getline(lines, line); ++n) {
        // Fatal on purpose: with more output lines than cases, cases[n] below would read past the
        // end of the vector.
        ASSERT_LT(n, cases.size());
        EXPECT_EQ(line, "ok") << cases[n].Name;
    }
    // Catches the opposite case, too few lines, which the loop alone would accept.
    EXPECT_EQ(n, cases.size());
}

// A request keeps its JSON document between calls of AsString, so a second write works on what the
// first one left behind.
TEST(OpenAIRequests, DocumentAccumulatesAcrossWrites) {
    TwynOpenAIClass_Request_ChatCompletion r;
    r.SetModel("m");
    r.Messages().push_back(Message("user", "a"));
    std::string first = r.AsString();
    EXPECT_EQ(r.AsString(), first); // writing again updates in place, adds nothing
    // A key written once stays, with its last written value, although the property would now be left
    // out; a changed array is written anew.
    r.SetTemperature(0.0);
    // The messages array is rebuilt whole at its old place, so "a" is not doubled. Temperature,
    // now 0, is skipped by the writer, and the 1 from the first write remains in the body.
    r.Messages().push_back(Message("user", "b"));
    EXPECT_EQ(r.AsString(),
              R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}],)"
              R"("n":1,"temperature":1,"top_p":1})");
}

// Number formatting that follows the C locale would write 0.7 as 0,7 and so break the JSON. The
// locale object stays in scope while both bodies are written.
TEST(OpenAIRequests, NumbersUseADotUnderADecimalCommaLocale) {
    test::CommaDecimalLocale locale;
    // Without the comma locale in force the checks below would pass without proving anything, so
    // the test stops with the reason instead.
    ASSERT_TRUE(locale.Ok()) << locale.Error();
    TwynOpenAIClass_Request_ChatCompletion r;
    r.SetModel("m");
    r.SetTemperature(0.7);
    r.SetTop_p(1.5);
    r.SetPresence_penalty(-0.25);
    EXPECT_EQ(r.AsString(), R"({"model":"m","n":1,"presence_penalty":-0.25,"temperature":0.7,"top_p":1.5})");
    TwynOpenAIClass_Request_FineTune f;
    // Array elements are checked separately from single values, and 1e-7 also covers the exponent
    // form under this locale.
    f.ClassificationBetas() = {0.5, 1e-7};
    EXPECT_EQ(f.AsString(), R"({"classification_betas":[0.5,1E-7],"compute_classification_metrics":false,)"
                            R"("n_epochs":4,"prompt_loss_weight":0.01})");
}

// ---------------------------------------------------------------------------------------------------
// Responses

TEST(OpenAIResponses, EmbeddingsReadEveryMember) {
    // The vector mixes the number notations JSON allows: long fractions, negative values, small
    // and capital exponent letters, a signed exponent and a bare zero.
    TwynOpenAIClass_Response_Embeddings r(R"({
      "object": "list",
      "data": [
        {"object": "embedding", "embedding": [0.0023064255, -0.009327292, 1e-3, -4.5E+2, 0], "index": 0},
        {"object": "embedding", "embedding": [0.5, -0.25], "index": 1}
      ],
      "model": "text-embedding-ada-002-v2",
      "usage": {"prompt_tokens": 8, "total_tokens": 9}
    })");
    EXPECT_EQ(r._Object(), "list");
    EXPECT_EQ(r.Model(), "text-embedding-ada-002-v2");
    // Fatal, because the lines below index into the list; the same pattern guards the element
    // accesses in the other response tests.
    ASSERT_EQ(r.Data().size(), 2u);
    EXPECT_EQ(r.Data()[0]->_Object(), "embedding");
    EXPECT_EQ(r.Data()[0]->_Index(), 0);
    // The doubles are compared exactly, without tolerance, so the reader has to round each decimal
    // text to the same double as the compiler does.
    EXPECT_EQ(r.Data()[0]->Embedding(), (TwynArrayOfDouble{0.0023064255, -0.009327292, 0.001, -450.0, 0.0}));
    // The string is formatted anew from the numbers and is not the original text: 1e-3 comes back
    // as 0.001, -4.5E+2 as -450, and the spaces after the commas are gone.
    EXPECT_EQ(r.Data()[0]->EmbeddingAsString(), "[0.0023064255,-0.009327292,0.001,-450,0]");
    EXPECT_EQ(r.Data()[1]->_Index(), 1);
    EXPECT_EQ(r.Data()[1]->EmbeddingAsString(), "[0.5,-0.25]");
    EXPECT_EQ(r.Usage()->PromptTokens(), 8);
    EXPECT_EQ(r.Usage()->TotalTokens(), 9);
}

TEST(OpenAIResponses, EmbeddingsReadUnderADecimalCommaLocale) {
    test::CommaDecimalLocale locale;
    ASSERT_TRUE(locale.Ok()) << locale.Error();
    // Here the danger is in reading: a locale-aware conversion could stop at the dot or reject it.
    // The values include an exponent, a negative fraction and one with digits on both sides of the
    // dot.
    TwynOpenAIClass_Response_Embeddings r(R"({"data":[{"embedding":[1e-3,0.5,-0.25,12.75],"index":3}]})");
    ASSERT_EQ(r.Data().size(), 1u);
    EXPECT_EQ(r.Data()[0]->Embedding(), (TwynArrayOfDouble{0.001, 0.5, -0.25, 12.75}));
    EXPECT_EQ(r.Data()[0]->EmbeddingAsString(), "[0.001,0.5,-0.25,12.75]");
    // Single number members are tried as well as array elements, since a class may convert the two
    // in different places.
    TwynOpenAIClass_Response_FineTune_HyperParams h(
        R"({"learning_rate_multiplier":0.1,"prompt_loss_weight":0.01})");
    EXPECT_EQ(h.LearningRateMultiplier(), 0.1);
    EXPECT_EQ(h.PromptLossWeight(), 0.01);
}

TEST(OpenAIResponses, ChatCompletionReadsEveryMemberAndUnescapes) {
    // Within the raw string the escapes reach the parser untouched, so it is the response class
    // that has to decode them. The second choice lacks a message on purpose.
    TwynOpenAIClass_Response_ChatCompletion r(R"({
      "id": "chatcmpl-123", "object": "chat.completion", "created": 1677652288, "model": "gpt-3.5-turbo",
      "choices": [
        {"index": 0, "message": {"role": "assistant", "content": "Hello \"there\"\nline \u00e9 \/ \\"},
         "finish_reason": "stop"},
        {"index": 1, "finish_reason": "length"}
      ],
      "usage": {"prompt_tokens": 9, "completion_tokens": 12, "total_tokens": 21}
    })");
    EXPECT_EQ(r.Id(), "chatcmpl-123");
    EXPECT_EQ(r._Object(), "chat.completion");
    EXPECT_EQ(r.Created(), 1677652288);
    ASSERT_EQ(r.Choices().size(), 2u);
    EXPECT_EQ(r.Choices()[0]->_Index(), 0);
    EXPECT_EQ(r.Choices()[0]->FinishReason(), "stop");
    EXPECT_EQ(r.Choices()[0]->_Message()->Role(), "assistant");
    EXPECT_EQ(r.Choices()[0]->_Message()->Content(), "Hello \"there\"\nline \xC3\xA9 / \\");
    // A choice without a message still has one, empty.
    EXPECT_EQ(r.Choices()[1]->FinishReason(), "length");
    // Callers may dereference the message without a null check; this pins that promise before the
    // next line relies on it.
    ASSERT_NE(r.Choices()[1]->_Message(), nullptr);
    EXPECT_EQ(r.Choices()[1]->_Message()->Content(), "");
    EXPECT_EQ(r.Usage()->PromptTokens(), 9);
    EXPECT_EQ(r.Usage()->CompletionTokens(), 12);
    EXPECT_EQ(r.Usage()->TotalTokens(), 21);
}

TEST(OpenAIResponses, EmptyArraysAndMissingMembersGiveDefaults) {
    // Usage is present but incomplete, so the total reads as 3 while the missing prompt count
    // reads as 0. The missing created time is 0 too.
    TwynOpenAIClass_Response_ChatCompletion chat(R"({"id":"c1","choices":[],"usage":{"total_tokens":3}})");
    EXPECT_TRUE(chat.Choices().empty());
    EXPECT_EQ(chat.Id(), "c1");
    EXPECT_EQ(chat.Usage()->TotalTokens(), 3);
    EXPECT_EQ(chat.Usage()->PromptTokens(), 0);
    EXPECT_EQ(chat.Created(), 0);

    TwynOpenAIClass_Response_Files files(R"({"data":[],"object":"list"})");
    EXPECT_TRUE(files.Data().empty());
    EXPECT_EQ(files._Object(), "list");

    TwynOpenAIClass_Response_Embeddings emb(R"({"data":[{"embedding":[],"index":2}]})");
    // The entry itself exists, so the list has one element; only its vector is empty, and that is
    // written as "[]" and not as an empty string.
    ASSERT_EQ(emb.Data().size(), 1u);
    EXPECT_TRUE(emb.Data()[0]->Embedding().empty());
    EXPECT_EQ(emb.Data()[0]->EmbeddingAsString(), "[]");
    EXPECT_EQ(emb.Data()[0]->_Index(), 2);

    // JSON null reads as a missing member, not as the text "null" or a conversion error.
    TwynOpenAIClass_Response_FineTune_HyperParams h(R"({"batch_size":null,"n_epochs":4})");
    EXPECT_EQ(h.BatchSize(), 0);
    EXPECT_EQ(h.NEpochs(), 4);
    TwynOpenAIClass_Response_Completion_Choices c(R"({"text":"x","finish_reason":null,"index":0})");
    EXPECT_EQ(c.FinishReason(), "");
    EXPECT_EQ(c.Text(), "x");
}

// Construction must not raise for such input. Nested objects still exist and hold defaults, which
// is why Usage() and Hyperparams() can be dereferenced below.
TEST(OpenAIResponses, TextThatIsNoJSONGivesAnEmptyObject) {
    // An empty answer, plain words, an HTML error page and JSON cut off in the middle of a string.
    for (const char* text : {"", "not json", "<html>502 Bad Gateway</html>", "{\"id\": \"cut"}) {
        TwynOpenAIClass_Response_ChatCompletion chat(text);
        EXPECT_TRUE(chat.Choices().empty()) << text;
        // For the cut text this means that nothing is salvaged: the id had begun with "cut", yet
        // it reads as empty.
        EXPECT_EQ(chat.Id(), "") << text;
        EXPECT_EQ(chat.Usage()->TotalTokens(), 0) << text;
        TwynOpenAIClass_Response_Embeddings emb(text);
        EXPECT_TRUE(emb.Data().empty()) << text;
        EXPECT_EQ(emb.Model(), "") << text;
        TwynOpenAIClass_Response_FineTune ft(text);
        EXPECT_EQ(ft.Id(), "") << text;
        EXPECT_EQ(ft.Hyperparams()->NEpochs(), 0) << text;
        TwynOpenAIClass_Response_Moderation mod(text);
        EXPECT_TRUE(mod.Results().empty()) << text;
    }
}

// Unlike text that is no JSON at all, a readable object with a value that cannot be converted
// raises an error instead of falling back to a default.
TEST(OpenAIResponses, BadEscapesAndNumbersRaise) {
    try {
        // The raw string keeps \x as a backslash and an x, which is no valid JSON escape. A try
        // block is used instead of EXPECT_THROW because the message is checked as well.
        TwynOpenAIClass_Response_Transcription t(R"({"text":"ab\x"})");
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Invalid code at position 3");
    }
    // A word where a number belongs. The three checks cover a single number, an element deep
    // inside an array, and a boolean.
    EXPECT_THROW(TwynOpenAIClass_Response_File(R"({"bytes":"many"})"), EConvertError);
    EXPECT_THROW(TwynOpenAIClass_Response_Embeddings(R"({"data":[{"embedding":[0.5,"x"]}]})"), EConvertError);
    EXPECT_THROW(TwynOpenAIClass_Response_Delete(R"({"deleted":"perhaps"})"), EConvertError);
}

TEST(OpenAIResponses, ModelsReadEveryMember) {
    // Kept as one text so that the same model can be read both as an entry of a list and as an
    // answer of its own.
    const char* model =
        R"({"id":"davinci","object":"model","created":1649359874,"owned_by":"openai","root":"davinci",
      "permission":[{"id":"modelperm-U6ZwlyAd0LyMk4rcMdz33Yc3","object":"model_permission",
        "created":1669066355,
        "allow_create_engine":true,"allow_sampling":true,"allow_logprobs":true,"allow_search_indices":true,
        "allow_view":true,"allow_fine_tuning":true,"organization":"*","group":null,"is_blocking":true}]})";
    // The std::string at the front is needed: two character literals cannot be joined with a plus
    // sign.
    TwynOpenAIClass_Response_Models list(std::string(R"({"object":"list","data":[)") + model + "," + model +
                                         "]}");
    EXPECT_EQ(list._Object(), "list");
    ASSERT_EQ(list.Data().size(), 2u);
    TwynOpenAI_Response_Model_Class one(model);
    // Both sources go through the same checks. The cast gives the two pointers one type, as the
    // braced list requires, and the pointers only borrow: list and one own the objects and outlive
    // the loop. Taking the second entry also shows that reading goes on past the first.
    for (TwynOpenAIClass_Response_Model_Data* m :
         {list.Data()[1].get(), static_cast<TwynOpenAIClass_Response_Model_Data*>(&one)}) {
        EXPECT_EQ(m->Id(), "davinci");
        EXPECT_EQ(m->_Object(), "model");
        EXPECT_EQ(m->Created(), 1649359874);
        EXPECT_EQ(m->OwnedBy(), "openai");
        EXPECT_EQ(m->Root(), "davinci");
        ASSERT_EQ(m->Permission().size(), 1u);
        // A reference into the list that the model owns, valid as long as the model is.
        auto& p = *m->Permission()[0];
        EXPECT_EQ(p.Id(), "modelperm-U6ZwlyAd0LyMk4rcMdz33Yc3");
        EXPECT_EQ(p._Object(), "model_permission");
        EXPECT_EQ(p.Created(), 1669066355);
        EXPECT_TRUE(p.AllowCreateEngine());
        EXPECT_TRUE(p.AllowSearchIndices());
        EXPECT_TRUE(p.AllowView());
        EXPECT_TRUE(p.AllowFineTuning());
        EXPECT_TRUE(p.IsBlocking());
        EXPECT_EQ(p.Organization(), "*");
        // These two are not read from the answer.
        EXPECT_FALSE(p.AllowLogprobs());
        EXPECT_FALSE(p.AllowSampling());
    }
}

TEST(OpenAIResponses, CompletionAndEditReadEveryMember) {
    TwynOpenAIClass_Response_Completion c(R"({"id":"cmpl-uqkvlQyYK7bGYrRHQ0eXlWi7","object":"text_completion",
      "created":1589478378,"model":"text-davinci-003",
      "choices":[{"text":"\n\nThis is indeed a test","index":0,"logprobs":null,"finish_reason":"length"}],
      "usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})");
    EXPECT_EQ(c.Id(), "cmpl-uqkvlQyYK7bGYrRHQ0eXlWi7");
    EXPECT_EQ(c._Object(), "text_completion");
    EXPECT_EQ(c.Created(), 1589478378);
    EXPECT_EQ(c.Model(), ""); // not read
    ASSERT_EQ(c.Choices().size(), 1u);
    // The two leading line breaks are decoded and kept; the text is not trimmed.
    EXPECT_EQ(c.Choices()[0]->Text(), "\n\nThis is indeed a test");
    EXPECT_EQ(c.Choices()[0]->_Index(), 0);
    EXPECT_EQ(c.Choices()[0]->FinishReason(), "length");
    EXPECT_EQ(c.Usage()->PromptTokens(), 5);
    EXPECT_EQ(c.Usage()->CompletionTokens(), 7);
    EXPECT_EQ(c.Usage()->TotalTokens(), 12);

    // An edit answer has no id and no model, and its choices carry no finish reason, so only the
    // members present are checked.
    TwynOpenAIClass_Response_Edit e(R"({"object":"edit","created":1589478378,
      "choices":[{"text":"What day of the week is it?","index":0},{"text":"Second","index":1}],
      "usage":{"prompt_tokens":25,"completion_tokens":32,"total_tokens":57}})");
    EXPECT_EQ(e._Object(), "edit");
    EXPECT_EQ(e.Created(), 1589478378);
    ASSERT_EQ(e.Choices().size(), 2u);
    EXPECT_EQ(e.Choices()[0]->Text(), "What day of the week is it?");
    EXPECT_EQ(e.Choices()[1]->_Index(), 1);
    EXPECT_EQ(e.Usage()->PromptTokens(), 25);
    EXPECT_EQ(e.Usage()->CompletionTokens(), 32);
    EXPECT_EQ(e.Usage()->TotalTokens(), 57);
}

TEST(OpenAIResponses, ImagesAndAudioReadEveryMember) {
    // One answer for three classes. The first entry has only a url and the second only base64
    // data, so each shows that a member is read from its own entry and not carried over from the
    // other.
    const char* text =
        R"({"created":1589478378,"data":[{"url":"https://example.invalid/a.png"},{"b64_json":"iVBORw0K"}]})";
    TwynOpenAIClass_Response_Image img(text);
    TwynOpenAIClass_Response_Image_Edit edit(text);
    TwynOpenAIClass_Response_Image_Variation variation(text);
    // The edit and variation answers are used through the image answer class, which shows that
    // they inherit its reading unchanged.
    for (TwynOpenAIClass_Response_Image* r : {&img, static_cast<TwynOpenAIClass_Response_Image*>(&edit),
                                              static_cast<TwynOpenAIClass_Response_Image*>(&variation)}) {
        EXPECT_EQ(r->Created(), 1589478378);
        ASSERT_EQ(r->Data().size(), 2u);
        EXPECT_EQ(r->Data()[0]->Url(), "https://example.invalid/a.png");
        EXPECT_EQ(r->Data()[0]->B64_json(), "");
        EXPECT_EQ(r->Data()[1]->B64_json(), "iVBORw0K");
    }
    // The temporary answer lives until the end of the whole comparison, so its text can be used
    // directly.
    EXPECT_EQ(TwynOpenAIClass_Response_Transcription(R"({"text":"Imagine the wildest idea"})").Text(),
              "Imagine the wildest idea");
    EXPECT_EQ(TwynOpenAIClass_Response_Translation(R"({"text":"Hello, my name is Wolfgang"})").Text(),
              "Hello, my name is Wolfgang");
}

TEST(OpenAIResponses, FilesAndDeleteReadEveryMember) {
    // The same file text serves as a list entry and as a single answer, and the loop below holds
    // both to the same values.
    const char* file =
        R"({"id":"file-XjGxS3KTG0uNmNOK362iJua3","object":"file","bytes":140,"created_at":1613779121,
      "filename":"mydata.jsonl","purpose":"fine-tune"})";
    TwynOpenAIClass_Response_Files files(std::string(R"({"object":"list","data":[)") + file + "]}");
    EXPECT_EQ(files._Object(), "list");
    ASSERT_EQ(files.Data().size(), 1u);
    TwynOpenAIClass_Response_File single(file);
    for (TwynOpenAIClass_Response_File* f : {files.Data()[0].get(), &single}) {
        EXPECT_EQ(f->Id(), "file-XjGxS3KTG0uNmNOK362iJua3");
        EXPECT_EQ(f->_Object(), "file");
        EXPECT_EQ(f->Bytes(), 140);
        EXPECT_EQ(f->CreatedAt(), 1613779121);
        EXPECT_EQ(f->FileName(), "mydata.jsonl");
        EXPECT_EQ(f->Purpose(), "fine-tune");
    }
    TwynOpenAIClass_Response_Delete d(R"({"id":"file-abc","object":"file","deleted":true})");
    EXPECT_EQ(d.Id(), "file-abc");
    EXPECT_EQ(d._Object(), "file");
    EXPECT_TRUE(d.Deleted());
}

TEST(OpenAIResponses, FineTunesReadEveryMember) {
    // Used three times: twice inside the fine-tune and once in a separate list of events.
    const char* event = R"({"object":"fine-tune-event","created_at":1614807352,"level":"info",
      "message":"Job enqueued. Waiting for jobs ahead to complete."})";
    // Holds each kind of member at once: a null, a nested object, an array with two entries, one
    // with a single entry and an empty one.
    const std::string fineTune = std::string(R"({"id":"ft-AF1WoRqd3aJAHsqc9NY7iL8F","object":"fine-tune",
      "model":"curie","created_at":1614807352,"events":[)") +
                                 event + "," + event + R"(],
      "fine_tuned_model":null,
      "hyperparams":{"batch_size":4,"learning_rate_multiplier":0.1,"n_epochs":4,"prompt_loss_weight":0.1},
      "organization_id":"org-123","result_files":[{"id":"file-r","bytes":1}],"status":"pending",
      "validation_files":[],"training_files":[{"id":"file-t1"},{"id":"file-t2"}],"updated_at":1614807865})";
    TwynOpenAIClass_Response_FineTune ft(fineTune);
    EXPECT_EQ(ft.Id(), "ft-AF1WoRqd3aJAHsqc9NY7iL8F");
    EXPECT_EQ(ft._Object(), "fine-tune");
    EXPECT_EQ(ft.Model(), "curie");
    EXPECT_EQ(ft.CreatedAt(), 1614807352);
    ASSERT_EQ(ft.Events().size(), 2u);
    // The second event is the one checked, so a reader that stopped after the first would fail.
    EXPECT_EQ(ft.Events()[1]->_Object(), "fine-tune-event");
    EXPECT_EQ(ft.Events()[1]->CreatedAt(), 1614807352);
    EXPECT_EQ(ft.Events()[1]->Level(), "info");
    EXPECT_EQ(ft.Events()[1]->_Message(), "Job enqueued. Waiting for jobs ahead to complete.");
    EXPECT_EQ(ft.Hyperparams()->BatchSize(), 4);
    EXPECT_EQ(ft.Hyperparams()->LearningRateMultiplier(), 0.1);
    EXPECT_EQ(ft.Hyperparams()->NEpochs(), 4);
    EXPECT_EQ(ft.Hyperparams()->PromptLossWeight(), 0.1);
    EXPECT_EQ(ft.OrganizationId(), "org-123");
    ASSERT_EQ(ft.ResultFiles().size(), 1u);
    // File entries here are deliberately sparse; id and bytes are enough for the entry to be read.
    EXPECT_EQ(ft.ResultFiles()[0]->Id(), "file-r");
    EXPECT_EQ(ft.ResultFiles()[0]->Bytes(), 1);
    EXPECT_EQ(ft.Status(), "pending");
    ASSERT_EQ(ft.TrainingFiles().size(), 2u);
    EXPECT_EQ(ft.TrainingFiles()[1]->Id(), "file-t2");
    EXPECT_TRUE(ft.ValidationFiles().empty());
    EXPECT_EQ(ft.UpdatedAt(), 1614807865);

    // The whole fine-tune is now one level deeper. No std::string conversion is needed in front,
    // since fineTune already is one.
    TwynOpenAIClass_Response_FineTunes list(R"({"object":"list","data":[)" + fineTune + "]}");
    EXPECT_EQ(list._Object(), "list");
    ASSERT_EQ(list.Data().size(), 1u);
    // Arrays inside a list entry must be read as well, so the entry is not just a shallow copy of
    // its top-level members.
    EXPECT_EQ(list.Data()[0]->TrainingFiles().size(), 2u);
    TwynOpenAIClass_Response_FineTune_Events events(std::string(R"({"object":"list","data":[)") + event +
                                                    "]}");
    EXPECT_EQ(events._Object(), "list");
    ASSERT_EQ(events.Data().size(), 1u);
    EXPECT_EQ(events.Data()[0]->Level(), "info");
}

TEST(OpenAIResponses, ModerationReadsEveryMember) {
    // Some keys contain a slash and must be looked up as plain names, not as paths:
    // "hate/threatening" is not a child of "hate". The flags of the hate and sexual pairs differ,
    // so reading one key for the other fails.
    TwynOpenAIClass_Response_Moderation m(R"({"id":"modr-5MWoLO","model":"text-moderation-001","results":[
      {"categories":{"hate":false,"hate/threatening":true,"self-harm":false,"sexual":true,
                     "sexual/minors":false,
                     "violence":true,"violence/graphic":true},
       "category_scores":{"hate":0.22714105248451233,"hate/threatening":0.4132447838783264,
                          "self-harm":0.005232391878962517,"sexual":0.01407341007143259,
                          "sexual/minors":0.0038522258400917053,"violence":0.9223177433013916,
                          "violence/graphic":0.036865197122097015},
       "flagged":true},
      {"category_scores":{"hate":1e-6},"flagged":false}]})");
    EXPECT_EQ(m.Id(), "modr-5MWoLO");
    EXPECT_EQ(m.Model(), "text-moderation-001");
    ASSERT_EQ(m.Results().size(), 2u);
    // Refers to a result owned by the answer, so m must stay alive while r is used.
    auto& r = *m.Results()[0];
    EXPECT_TRUE(r.Flagged());
    EXPECT_FALSE(r.Categories()->Hate());
    EXPECT_TRUE(r.Categories()->HateThreatening());
    EXPECT_FALSE(r.Categories()->SelfHarm());
    EXPECT_TRUE(r.Categories()->Sexual());
    EXPECT_FALSE(r.Categories()->SexualMinors());
    EXPECT_TRUE(r.Categories()->Violence());
    EXPECT_TRUE(r.Categories()->ViolenceGraphic());
    // The scores are compared as exact doubles, so digits lost in the conversion, for instance by
    // going through a float, would show.
    EXPECT_EQ(r.CategoryScores()->Hate(), 0.22714105248451233);
    EXPECT_EQ(r.CategoryScores()->HateThreatening(), 0.4132447838783264);
    EXPECT_EQ(r.CategoryScores()->SelfHarm(), 0.005232391878962517);
    EXPECT_EQ(r.CategoryScores()->Sexual(), 0.01407341007143259);
    EXPECT_EQ(r.CategoryScores()->SexualMinors(), 0.0038522258400917053);
    EXPECT_EQ(r.CategoryScores()->Violence(), 0.9223177433013916);
    EXPECT_EQ(r.CategoryScores()->ViolenceGraphic(), 0.036865197122097015);
    // Scores without categories: the categories read as all false.
    auto& s = *m.Results()[1];
    EXPECT_FALSE(s.Flagged());
    // The exponent form is read here too, and the scores left out of this entry do not disturb the
    // one given.
    EXPECT_EQ(s.CategoryScores()->Hate(), 1e-6);
    EXPECT_FALSE(s.Categories()->Hate());
    EXPECT_FALSE(s.Categories()->ViolenceGraphic());
}
