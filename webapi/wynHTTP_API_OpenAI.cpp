/*
 * Implements a client for the OpenAI REST API in layers. Request objects write their fields into a
 * JSON document through DoWrite and AsString; response objects parse a text with Read and fill
 * their fields in DoRead. The client's API methods map an operation to a path and a Build method,
 * which adds the authorization headers and passes the call to DispatchWithRetry and so to the HTTP
 * base class. The basic methods take plain strings and return the raw answer; the typed ones wrap
 * both sides in objects and reject incomplete JSON. Audio calls can first record the microphone
 * into a private file.
 */
#include "webapi/wynHTTP_API_OpenAI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "foundation/wynBase_Helpers.h"
#include "foundation/wynJSON.h"
#include "platform/net/IdHTTP.h"
#include "platform/net/IdMultipartFormData.h"
#include "platform/os/WaveRecorder.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// The member under aKey; empty when it is missing or JSON null (a null is an absent value, not the
// text "null" nor a number that fails to convert).
IwynObjectJSON PresentNode(TwynJSON* aDoc, const std::string& aKey) {
    IwynObjectJSON node = aDoc->GetNode(aKey);
    if (node && node->JSONType() == wynJSONNull) return {};
    return node;
}

// Texts once each, in first-seen order: the list's child members are keyed by their own text, so an
// equal text updates the member that is already there.
void WriteTextArray(TwynJSON* aDoc, const std::string& aKey, const TwynArrayOfString& aTexts) {
    // For the texts "a", "b", "a" the third AddPair finds the member named "a" and rewrites it, so
    // the array goes out as "a", "b".
    IwynJSON list = aDoc->AddArray(aKey, "")->JSONObject();
    for (const std::string& text : aTexts)
        list->AddPair(text, text);
}

// Writes aValue under aKey unless it is the type's empty value ("", 0, 0.0): unset members stay off the
// wire.
template <class T> void WriteIfSet(TwynJSON* aDoc, const std::string& aKey, const T& aValue) {
    // Compares with a value-initialised T, so one template serves strings, integers and doubles. A
    // temperature of 0.7 is written; 0.0 counts as unset and the service applies its own default.
    // Members that must go out even when empty, such as "model" in the completion requests, call
    // AddPair directly instead.
    if (aValue != T()) aDoc->AddPair(aKey, aValue);
}

// The sub-object a getter hands out, made on first use.
template <class TPtr> typename TPtr::element_type* CreatedOnce(TPtr& aMember) {
    // The member keeps ownership, so callers must not delete the result. It is not null, and
    // repeated calls give the same object until the member is reset; a part the answer did not
    // contain therefore shows up as an object with default values.
    if (!aMember) aMember.reset(new typename TPtr::element_type());
    return aMember.get();
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// TwynOpenAIClass

TwynOpenAIClass::TwynOpenAIClass() = default;

// A virtual call made in a constructor reaches only the class under construction, so the Read here
// cannot run a derived DoRead. That is why the derived classes have their own constructor from
// JSON: it delegates to their default constructor and then calls Read itself. A new response class
// needs the same, or its fields stay at their defaults.
TwynOpenAIClass::TwynOpenAIClass(const std::string& aJSON) {
    Read(aJSON);
}

TwynOpenAIClass::~TwynOpenAIClass() = default;

// One document per object, made on first use and shared by reading and writing. The pointer stays
// owned by this object.
TwynJSON* TwynOpenAIClass::GetJSONDocument() {
    if (!FJSON) FJSON.reset(new TwynJSON(nullptr));
    return FJSON.get();
}

// Two steps: the text is parsed into the document, then the virtual DoRead copies the members it
// knows into fields. Text that cannot be parsed is not reported here; ReadResponse checks for that
// afterwards.
void TwynOpenAIClass::Read(const std::string& aJSON) {
    GetJSONDocument()->Read(aJSON);
    DoRead();
}

// Not a plain getter: DoWrite first puts the current field values into the document, which is why
// the typed client methods take their requests as non-const references. The document is kept
// between calls, so after a Read the members that DoWrite does not touch are still in the text.
std::string TwynOpenAIClass::AsString() {
    DoWrite();
    return GetJSONDocument()->Text();
}

// This and the next three readers turn a missing key or a JSON null into the type's empty value,
// so a DoRead can ask for optional members without testing for them. A caller who has to tell
// "absent" from "false" or "0" needs ReadJSONText, which reports presence.
bool TwynOpenAIClass::ReadJSONBoolean(const std::string& aKey) {
    IwynObjectJSON node = PresentNode(GetJSONDocument(), aKey);
    return node ? node->Value().AsBoolean() : false;
}

// The result has 32 bits, also where the field that receives it is wider.
int32_t TwynOpenAIClass::ReadJSONInteger(const std::string& aKey) {
    IwynObjectJSON node = PresentNode(GetJSONDocument(), aKey);
    return node ? node->ValueAsInteger() : 0;
}

double TwynOpenAIClass::ReadJSONDouble(const std::string& aKey) {
    IwynObjectJSON node = PresentNode(GetJSONDocument(), aKey);
    return node ? node->ValueAsDouble() : 0.0;
}

std::string TwynOpenAIClass::ReadJSONString(const std::string& aKey) {
    IwynObjectJSON node = PresentNode(GetJSONDocument(), aKey);
    return node ? node->ValueAsText() : std::string();
}

// aText is written only when the result is true; on false it keeps what it held. For a nested
// object the text is that object's JSON, which the DoRead methods pass on to the Read of a child
// object. This is how "usage", "message" and "hyperparams" are taken apart.
bool TwynOpenAIClass::ReadJSONText(const std::string& aKey, std::string& aText) {
    IwynObjectJSON node = PresentNode(GetJSONDocument(), aKey);
    if (!node) return false;
    aText = node->Value().AsString();
    return true;
}

// Gives the text of each element in document order; an element that is an object arrives as its
// own JSON text, ready for a constructor that takes JSON. A missing or null key gives an empty
// vector, the same as an empty array.
std::vector<std::string> TwynOpenAIClass::ReadJSONElements(const std::string& aKey) {
    std::vector<std::string> texts;
    IwynObjectJSON node = PresentNode(GetJSONDocument(), aKey);
    if (!node) return texts;
    const int32_t count = node->Count();
    texts.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i)
        texts.push_back(node->GetItem(i)->Value().AsString());
    return texts;
}

// ---------------------------------------------------------------------------------------------------
// Images and embeddings requests

void TwynOpenAIClass_Request_Image_Base::DoWrite() {
    // Holds the members that image generation, edit and variation have in common. The derived
    // DoWrite methods call this one first, so these keys come before their own on the first write.
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "n", FN);
    WriteIfSet(doc, "response_format", FResponseFormat);
    WriteIfSet(doc, "size", FSize);
    WriteIfSet(doc, "user", FUser);
}

// Neither default is the type's empty value, so WriteIfSet sends both: an untouched request goes
// out with "n" 1 and "response_format" "url". Setting a field to 0 or "" hands that choice to the
// service.
TwynOpenAIClass_Request_Image::TwynOpenAIClass_Request_Image() {
    FN = 1;
    FResponseFormat = "url";
}

TwynOpenAIClass_Request_Image::TwynOpenAIClass_Request_Image(const std::string& aJSON)
    : TwynOpenAIClass_Request_Image() {
    Read(aJSON);
}

void TwynOpenAIClass_Request_Image::DoWrite() {
    TwynOpenAIClass_Request_Image_Base::DoWrite();
    WriteIfSet(GetJSONDocument(), "prompt", FPrompt);
}

// The image request's keys come first, as the class derives from it; "user" written there is replaced
// by this class's own User in place.
void TwynOpenAIClass_Request_Embeddings::DoWrite() {
    TwynOpenAIClass_Request_Image::DoWrite();
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "model", FModel);
    WriteIfSet(doc, "input", FInput);
    WriteIfSet(doc, "user", FUser);
}

// ---------------------------------------------------------------------------------------------------
// Embeddings response

TwynOpenAIClass_Response_Embeddings_Usage::TwynOpenAIClass_Response_Embeddings_Usage(const std::string& aJSON)
    : TwynOpenAIClass_Response_Embeddings_Usage() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_Embeddings_Usage::DoRead() {
    FPromptTokens = ReadJSONInteger("prompt_tokens");
    FTotalTokens = ReadJSONInteger("total_tokens");
}

TwynOpenAIClass_Response_Embeddings_Data::TwynOpenAIClass_Response_Embeddings_Data(const std::string& aJSON)
    : TwynOpenAIClass_Response_Embeddings_Data() {
    Read(aJSON);
}

std::string TwynOpenAIClass_Response_Embeddings_Data::EmbeddingAsString() const {
    return DoublesToVectorText(FEmbedding);
}

void TwynOpenAIClass_Response_Embeddings_Data::DoRead() {
    IwynObjectJSON node = PresentNode(GetJSONDocument(), "embedding");
    // Without elements FEmbedding is left alone, which on a fresh object means empty. Otherwise it
    // is resized once to the element count and filled by index, so its order is the order of the
    // vector in the answer.
    if (node && node->Count() > 0) {
        const int32_t count = node->Count();
        FEmbedding.resize(size_t(count));
        // Element texts as written; AsDouble reads them with "." under any locale.
        for (int32_t i = 0; i < count; ++i)
            FEmbedding[size_t(i)] = node->GetItem(i)->ValueAsDouble();
    }
    F_Index = ReadJSONInteger("index");
    F_Object = ReadJSONString("object");
}

TwynOpenAIClass_Response_Embeddings::TwynOpenAIClass_Response_Embeddings() = default;

TwynOpenAIClass_Response_Embeddings::TwynOpenAIClass_Response_Embeddings(const std::string& aJSON)
    : TwynOpenAIClass_Response_Embeddings() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Embeddings::~TwynOpenAIClass_Response_Embeddings() = default;

TwynOpenAIClass_Response_Embeddings_Usage* TwynOpenAIClass_Response_Embeddings::Usage() {
    return CreatedOnce(FUsage);
}

void TwynOpenAIClass_Response_Embeddings::DoRead() {
    ReadJSONArray("data", FData);
    FModel = ReadJSONString("model");
    F_Object = ReadJSONString("object");
    // The child object is touched only if the answer has the key. Without it, Usage() still gives
    // an object, with its counts at their defaults.
    std::string usage;
    if (ReadJSONText("usage", usage)) Usage()->Read(usage);
}

// ---------------------------------------------------------------------------------------------------
// Chat-completion request

void TwynOpenAIClass_Request_Completion_Message::DoWrite() {
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "content", FContent);
    WriteIfSet(doc, "role", FRole);
    WriteIfSet(doc, "name", FName);
}

// typeNames is indexed by F_Type, so its order has to follow the enum, and a new enum value needs
// a name at the same place. There is no range check. "type" is written in every case, since a
// schema entry is not usable without it.
void TwynOpenAIClass_Request_ChatCompletion_Function_Parameter::DoWrite() {
    static const char* const typeNames[] = {"string", "integer", "number", "boolean", "object"};
    TwynJSON* doc = GetJSONDocument();
    doc->AddPair("type", std::string(typeNames[F_Type]));
    WriteIfSet(doc, "description", FDescription);
}

// Sets the type that the inherited DoWrite puts out as "object". The JSON constructor delegates
// here, so it has the same type.
TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object::
    TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object() {
    F_Type = oafptObject;
}

TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object::
    TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object(const std::string& aJSON)
    : TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object() {
    Read(aJSON);
}

TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object::
    ~TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object() = default;

// Each property is turned into text by its own AsString and inserted under its name. As that call
// is virtual inside, a property that is itself an object writes its own properties, so schemas
// nest to any depth. With no properties the "properties" key is left out.
void TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object::DoWrite() {
    TwynOpenAIClass_Request_ChatCompletion_Function_Parameter::DoWrite();
    if (FProperties.empty()) return;
    IwynJSON properties = GetJSONDocument()->AddObject("properties", "")->JSONObject();
    for (auto& property : FProperties)
        properties->AddObject(property->Name(), property->AsString());
}

TwynOpenAIClass_Request_ChatCompletion_Function::TwynOpenAIClass_Request_ChatCompletion_Function() = default;

TwynOpenAIClass_Request_ChatCompletion_Function::TwynOpenAIClass_Request_ChatCompletion_Function(
    const std::string& aJSON)
    : TwynOpenAIClass_Request_ChatCompletion_Function() {
    Read(aJSON);
}

TwynOpenAIClass_Request_ChatCompletion_Function::~TwynOpenAIClass_Request_ChatCompletion_Function() = default;

TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object*
TwynOpenAIClass_Request_ChatCompletion_Function::Parameters() {
    return CreatedOnce(FParameters);
}

void TwynOpenAIClass_Request_ChatCompletion_Function::DoWrite() {
    TwynJSON* doc = GetJSONDocument();
    doc->AddPair("name", FName);
    WriteIfSet(doc, "description", FDescription);
    // Parameters() makes the object when nobody has set one, so the key is present for a function
    // without arguments too. The smallest value is an object whose only member is "type" with the
    // value "object".
    doc->AddObject("parameters", Parameters()->AsString());
}

TwynOpenAIClass_Request_ChatCompletion::TwynOpenAIClass_Request_ChatCompletion() = default;

TwynOpenAIClass_Request_ChatCompletion::TwynOpenAIClass_Request_ChatCompletion(const std::string& aJSON)
    : TwynOpenAIClass_Request_ChatCompletion() {
    Read(aJSON);
}

TwynOpenAIClass_Request_ChatCompletion::~TwynOpenAIClass_Request_ChatCompletion() = default;

// Keys go out in this order on the first write; later writes update them where they stand.
void TwynOpenAIClass_Request_ChatCompletion::DoWrite() {
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "frequency_penalty", FFrequency_penalty);
    WriteIfSet(doc, "logit_bias", FLogit_bias);
    WriteIfSet(doc, "max_tokens", FMaxTokens);
    // Written even when empty, unlike its neighbours: the request needs a model, and an empty one
    // is then refused by the service instead of being dropped here.
    doc->AddPair("model", FModel);
    if (!FMessages.empty()) {
        // Array elements are written without their names; the index only keeps them apart.
        IwynJSON list = doc->AddArray("messages", "")->JSONObject();
        for (size_t i = 0; i < FMessages.size(); ++i) {
            IwynJSON message = list->AddObject(IntToStr(int64_t(i)), "")->JSONObject();
            // Role and content are copied through the getters and go out even when empty. The
            // message's own DoWrite, which leaves empty members out, is not used on this path, so
            // a change to it does not reach the chat request.
            message->AddPair("role", FMessages[i]->Role());
            message->AddPair("content", FMessages[i]->Content());
        }
    }
    if (!FFunctions.empty()) {
        IwynJSON list = doc->AddArray("functions", "")->JSONObject();
        for (size_t i = 0; i < FFunctions.size(); ++i) {
            // Builds the same three members as the function's own DoWrite, straight into the array
            // element. The two places have to be changed together: name in every case, description
            // only when set, parameters in every case.
            IwynJSON function = list->AddObject(IntToStr(int64_t(i)), "")->JSONObject();
            function->AddPair("name", FFunctions[i]->Name());
            if (!FFunctions[i]->Description().empty())
                function->AddPair("description", FFunctions[i]->Description());
            function->AddObject("parameters", FFunctions[i]->Parameters()->AsString());
        }
    }
    WriteIfSet(doc, "function_call", FFunctionCall);
    WriteIfSet(doc, "n", FN);
    WriteIfSet(doc, "presence_penalty", FPresence_penalty);
    if (!FStop.empty()) WriteTextArray(doc, "stop", FStop);
    // False is the service's default, so the key appears only when streaming is asked for.
    if (FStream) doc->AddPair("stream", true);
    WriteIfSet(doc, "temperature", FTemperature);
    WriteIfSet(doc, "top_p", FTop_p);
    WriteIfSet(doc, "user", FUser);
}

// ---------------------------------------------------------------------------------------------------
// Chat-completion response

TwynOpenAIClass_Response_ChatCompletion_Choices_Message::
    TwynOpenAIClass_Response_ChatCompletion_Choices_Message(const std::string& aJSON)
    : TwynOpenAIClass_Response_ChatCompletion_Choices_Message() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_ChatCompletion_Choices_Message::DoRead() {
    // A null "content", which the service sends when the model answers with a function call, reads
    // as empty text and not as the word "null".
    FRole = ReadJSONString("role");
    FContent = ReadJSONString("content");
}

TwynOpenAIClass_Response_ChatCompletion_Choices::TwynOpenAIClass_Response_ChatCompletion_Choices() = default;

TwynOpenAIClass_Response_ChatCompletion_Choices::TwynOpenAIClass_Response_ChatCompletion_Choices(
    const std::string& aJSON)
    : TwynOpenAIClass_Response_ChatCompletion_Choices() {
    Read(aJSON);
}

TwynOpenAIClass_Response_ChatCompletion_Choices::~TwynOpenAIClass_Response_ChatCompletion_Choices() = default;

TwynOpenAIClass_Response_ChatCompletion_Choices_Message*
TwynOpenAIClass_Response_ChatCompletion_Choices::_Message() {
    return CreatedOnce(F_Message);
}

void TwynOpenAIClass_Response_ChatCompletion_Choices::DoRead() {
    F_Index = ReadJSONInteger("index");
    FFinishReason = ReadJSONString("finish_reason");
    // F_Message is replaced on each read, with an empty message when the key is absent, so nothing
    // of an earlier answer stays behind. A pointer obtained from _Message() before that is no
    // longer valid. Usage objects differ: they are kept and read again.
    std::string message;
    if (ReadJSONText("message", message))
        F_Message.reset(new TwynOpenAIClass_Response_ChatCompletion_Choices_Message(message));
    else
        F_Message.reset(new TwynOpenAIClass_Response_ChatCompletion_Choices_Message());
}

TwynOpenAIClass_Response_ChatCompletion_Usage::TwynOpenAIClass_Response_ChatCompletion_Usage(
    const std::string& aJSON)
    : TwynOpenAIClass_Response_ChatCompletion_Usage() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_ChatCompletion_Usage::DoRead() {
    FCompletionTokens = ReadJSONInteger("completion_tokens");
    FPromptTokens = ReadJSONInteger("prompt_tokens");
    FTotalTokens = ReadJSONInteger("total_tokens");
}

TwynOpenAIClass_Response_ChatCompletion::TwynOpenAIClass_Response_ChatCompletion() = default;

TwynOpenAIClass_Response_ChatCompletion::TwynOpenAIClass_Response_ChatCompletion(const std::string& aJSON)
    : TwynOpenAIClass_Response_ChatCompletion() {
    Read(aJSON);
}

TwynOpenAIClass_Response_ChatCompletion::~TwynOpenAIClass_Response_ChatCompletion() = default;

TwynOpenAIClass_Response_ChatCompletion_Usage* TwynOpenAIClass_Response_ChatCompletion::Usage() {
    return CreatedOnce(FUsage);
}

// The answer's "model" is not kept.
void TwynOpenAIClass_Response_ChatCompletion::DoRead() {
    // FChoices gets one object per element of "choices". An answer holds several when the request
    // asked for "n" greater than 1.
    ReadJSONArray("choices", FChoices);
    FCreated = ReadJSONInteger("created");
    FId = ReadJSONString("id");
    F_Object = ReadJSONString("object");
    std::string usage;
    if (ReadJSONText("usage", usage)) Usage()->Read(usage);
}

// ---------------------------------------------------------------------------------------------------
// Other requests

void TwynOpenAIClass_Request_Completion::DoWrite() {
    // Same pattern as the chat request, but with a single "prompt" text in place of the messages.
    // "model" is again written even when empty.
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "best_of", FBestOf);
    WriteIfSet(doc, "frequency_penalty", FFrequency_penalty);
    WriteIfSet(doc, "logit_bias", FLogit_bias);
    WriteIfSet(doc, "max_tokens", FMaxTokens);
    doc->AddPair("model", FModel);
    WriteIfSet(doc, "prompt", FPrompt);
    WriteIfSet(doc, "n", FN);
    WriteIfSet(doc, "presence_penalty", FPresence_penalty);
    if (!FStop.empty()) WriteTextArray(doc, "stop", FStop);
    if (FStream) doc->AddPair("stream", true);
    WriteIfSet(doc, "temperature", FTemperature);
    WriteIfSet(doc, "top_p", FTop_p);
    WriteIfSet(doc, "user", FUser);
}

void TwynOpenAIClass_Request_Edit::DoWrite() {
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "model", FModel);
    WriteIfSet(doc, "input", FInput);
    WriteIfSet(doc, "instruction", FInstruction);
    WriteIfSet(doc, "n", FN);
    WriteIfSet(doc, "temperature", FTemperature);
    WriteIfSet(doc, "top_p", FTopP);
}

void TwynOpenAIClass_Request_Image_Edit::DoWrite() {
    TwynOpenAIClass_Request_Image::DoWrite();
    TwynJSON* doc = GetJSONDocument();
    // The value is a path on this machine, not image data. BuildMultipart recognises the key
    // "image" and attaches the file behind that path, so the key must not be renamed here alone.
    WriteIfSet(doc, "image", FImage);
    WriteIfSet(doc, "mask", FMask);
}

void TwynOpenAIClass_Request_Image_Variation::DoWrite() {
    TwynOpenAIClass_Request_Image_Base::DoWrite();
    WriteIfSet(GetJSONDocument(), "image", FImage);
}

void TwynOpenAIClass_Request_Transcription::DoWrite() {
    // This JSON does not go to the service as it stands: APITranscriptions passes it to
    // BuildMultipart, which makes one form part from each member. "file" holds the path of the
    // audio file and becomes the file part; the others become form fields.
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "model", FModel);
    WriteIfSet(doc, "prompt", FPrompt);
    WriteIfSet(doc, "file", FFileName);
    WriteIfSet(doc, "language", FLanguage);
    WriteIfSet(doc, "temperature", FTemperature);
    WriteIfSet(doc, "response_format", FResponseFormat);
}

void TwynOpenAIClass_Request_Translation::DoWrite() {
    // Has the same multipart route as a transcription request, but no "language" member, because
    // the translation endpoint always produces English.
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "model", FModel);
    WriteIfSet(doc, "prompt", FPrompt);
    WriteIfSet(doc, "file", FFileName);
    WriteIfSet(doc, "temperature", FTemperature);
    WriteIfSet(doc, "response_format", FResponseFormat);
}

void TwynOpenAIClass_Request_UploadFile::DoWrite() {
    // "file" is again a local path that BuildMultipart turns into the file part.
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "file", FFileName);
    WriteIfSet(doc, "purpose", FPurpose);
}

void TwynOpenAIClass_Request_Moderation::DoWrite() {
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "model", FModel);
    WriteIfSet(doc, "input", FInput);
}

void TwynOpenAIClass_Request_FineTune::DoWrite() {
    TwynJSON* doc = GetJSONDocument();
    WriteIfSet(doc, "batch_size", FBatchSize);
    // The numbers are formatted as the text of a JSON array, so AddArray can take the list in one
    // step. An empty list is left out, as WriteIfSet would do for the other types.
    if (!FClassificationBetas.empty())
        doc->AddArray("classification_betas", DoublesToVectorText(FClassificationBetas));
    if (!FClassificationPositiveClass.empty())
        doc->AddPair("classification_positive_class", FClassificationPositiveClass);
    WriteIfSet(doc, "classification_n_classes", FClassificationNClasses);
    // Written without a test, so false goes out explicitly, unlike "stream" in the completion
    // requests.
    doc->AddPair("compute_classification_metrics", FComputeClassificationMetrics);
    WriteIfSet(doc, "learning_rate_multiplier", FLearningRateMultiplier);
    WriteIfSet(doc, "model", FModel);
    WriteIfSet(doc, "n_epochs", FNEpochs);
    WriteIfSet(doc, "prompt_loss_weight", FPromptLossWeight);
    WriteIfSet(doc, "suffix", FSuffix);
    WriteIfSet(doc, "training_file", FTrainingFile);
    WriteIfSet(doc, "validation_file", FValidationFile);
}

// ---------------------------------------------------------------------------------------------------
// Models

TwynOpenAIClass_Response_Model_Permission::TwynOpenAIClass_Response_Model_Permission(const std::string& aJSON)
    : TwynOpenAIClass_Response_Model_Permission() {
    Read(aJSON);
}

// "allow_logprobs" and "allow_sampling" are not read: they stay false.
void TwynOpenAIClass_Response_Model_Permission::DoRead() {
    FAllowCreateEngine = ReadJSONBoolean("allow_create_engine");
    FAllowFineTuning = ReadJSONBoolean("allow_fine_tuning");
    FAllowSearchIndices = ReadJSONBoolean("allow_search_indices");
    FAllowView = ReadJSONBoolean("allow_view");
    FCreated = ReadJSONInteger("created");
    FId = ReadJSONString("id");
    FIsBlocking = ReadJSONBoolean("is_blocking");
    F_Object = ReadJSONString("object");
    FOrganization = ReadJSONString("organization");
}

TwynOpenAIClass_Response_Model_Data::TwynOpenAIClass_Response_Model_Data() = default;

TwynOpenAIClass_Response_Model_Data::TwynOpenAIClass_Response_Model_Data(const std::string& aJSON)
    : TwynOpenAIClass_Response_Model_Data() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Model_Data::~TwynOpenAIClass_Response_Model_Data() = default;

void TwynOpenAIClass_Response_Model_Data::DoRead() {
    FCreated = ReadJSONInteger("created");
    FId = ReadJSONString("id");
    F_Object = ReadJSONString("object");
    FOwnedBy = ReadJSONString("owned_by");
    // Nested arrays work as the outer one does: each element is built by its own class, which runs
    // its own DoRead.
    ReadJSONArray("permission", FPermission);
    FRoot = ReadJSONString("root");
}

// The default constructor is delegated to first, so the members are initialised before Read fills
// them; this holds for the JSON constructors of the other response classes as well.
TwynOpenAI_Response_Model_Class::TwynOpenAI_Response_Model_Class(const std::string& aJSON)
    : TwynOpenAI_Response_Model_Class() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Models::TwynOpenAIClass_Response_Models() = default;

TwynOpenAIClass_Response_Models::TwynOpenAIClass_Response_Models(const std::string& aJSON)
    : TwynOpenAIClass_Response_Models() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Models::~TwynOpenAIClass_Response_Models() = default;

void TwynOpenAIClass_Response_Models::DoRead() {
    ReadJSONArray("data", FData);
    F_Object = ReadJSONString("object");
}

// ---------------------------------------------------------------------------------------------------
// Completions and edits

TwynOpenAIClass_Response_Completion_Choices::TwynOpenAIClass_Response_Completion_Choices(
    const std::string& aJSON)
    : TwynOpenAIClass_Response_Completion_Choices() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_Completion_Choices::DoRead() {
    FFinishReason = ReadJSONString("finish_reason");
    F_Index = ReadJSONInteger("index");
    FText = ReadJSONString("text");
}

TwynOpenAIClass_Response_Completion_Usage::TwynOpenAIClass_Response_Completion_Usage(const std::string& aJSON)
    : TwynOpenAIClass_Response_Completion_Usage() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_Completion_Usage::DoRead() {
    FCompletionTokens = ReadJSONInteger("completion_tokens");
    FPromptTokens = ReadJSONInteger("prompt_tokens");
    FTotalTokens = ReadJSONInteger("total_tokens");
}

TwynOpenAIClass_Response_Completion::TwynOpenAIClass_Response_Completion() = default;

TwynOpenAIClass_Response_Completion::TwynOpenAIClass_Response_Completion(const std::string& aJSON)
    : TwynOpenAIClass_Response_Completion() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Completion::~TwynOpenAIClass_Response_Completion() = default;

TwynOpenAIClass_Response_Completion_Usage* TwynOpenAIClass_Response_Completion::Usage() {
    return CreatedOnce(FUsage);
}

void TwynOpenAIClass_Response_Completion::DoRead() {
    ReadJSONArray("choices", FChoices);
    FCreated = ReadJSONInteger("created");
    FId = ReadJSONString("id");
    F_Object = ReadJSONString("object");
    // Tokens are counted for the request as a whole, not per choice, hence one usage object beside
    // the list.
    std::string usage;
    if (ReadJSONText("usage", usage)) Usage()->Read(usage);
}

TwynOpenAIClass_Response_Edit_Choices::TwynOpenAIClass_Response_Edit_Choices(const std::string& aJSON)
    : TwynOpenAIClass_Response_Edit_Choices() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_Edit_Choices::DoRead() {
    F_Index = ReadJSONInteger("index");
    FText = ReadJSONString("text");
}

TwynOpenAIClass_Response_Edit_Usage::TwynOpenAIClass_Response_Edit_Usage(const std::string& aJSON)
    : TwynOpenAIClass_Response_Edit_Usage() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Edit::TwynOpenAIClass_Response_Edit() = default;

TwynOpenAIClass_Response_Edit::TwynOpenAIClass_Response_Edit(const std::string& aJSON)
    : TwynOpenAIClass_Response_Edit() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Edit::~TwynOpenAIClass_Response_Edit() = default;

TwynOpenAIClass_Response_Edit_Usage* TwynOpenAIClass_Response_Edit::Usage() {
    return CreatedOnce(FUsage);
}

void TwynOpenAIClass_Response_Edit::DoRead() {
    ReadJSONArray("choices", FChoices);
    FCreated = ReadJSONInteger("created");
    F_Object = ReadJSONString("object");
    std::string usage;
    if (ReadJSONText("usage", usage)) Usage()->Read(usage);
}

// ---------------------------------------------------------------------------------------------------
// Images and audio

TwynOpenAIClass_Response_Image_Data::TwynOpenAIClass_Response_Image_Data(const std::string& aJSON)
    : TwynOpenAIClass_Response_Image_Data() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_Image_Data::DoRead() {
    // The service fills one of the two, depending on the "response_format" of the request: a link
    // for "url", encoded image data for "b64_json". The other one reads as empty.
    FUrl = ReadJSONString("url");
    FB64_json = ReadJSONString("b64_json");
}

TwynOpenAIClass_Response_Image::TwynOpenAIClass_Response_Image() = default;

TwynOpenAIClass_Response_Image::TwynOpenAIClass_Response_Image(const std::string& aJSON)
    : TwynOpenAIClass_Response_Image() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Image::~TwynOpenAIClass_Response_Image() = default;

void TwynOpenAIClass_Response_Image::DoRead() {
    // One element per generated image, so the count follows the "n" of the request.
    ReadJSONArray("data", FData);
    FCreated = ReadJSONInteger("created");
}

TwynOpenAIClass_Response_Image_Edit::TwynOpenAIClass_Response_Image_Edit(const std::string& aJSON)
    : TwynOpenAIClass_Response_Image_Edit() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Image_Variation::TwynOpenAIClass_Response_Image_Variation(const std::string& aJSON)
    : TwynOpenAIClass_Response_Image_Variation() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Transcription::TwynOpenAIClass_Response_Transcription(const std::string& aJSON)
    : TwynOpenAIClass_Response_Transcription() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_Transcription::DoRead() {
    FText = ReadJSONString("text");
}

TwynOpenAIClass_Response_Translation::TwynOpenAIClass_Response_Translation(const std::string& aJSON)
    : TwynOpenAIClass_Response_Translation() {
    Read(aJSON);
}

// ---------------------------------------------------------------------------------------------------
// Files

TwynOpenAIClass_Response_File::TwynOpenAIClass_Response_File(const std::string& aJSON)
    : TwynOpenAIClass_Response_File() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_File::DoRead() {
    FBytes = ReadJSONInteger("bytes");
    FCreatedAt = ReadJSONInteger("created_at");
    FFileName = ReadJSONString("filename");
    FId = ReadJSONString("id");
    F_Object = ReadJSONString("object");
    FPurpose = ReadJSONString("purpose");
}

TwynOpenAIClass_Response_Files::TwynOpenAIClass_Response_Files() = default;

TwynOpenAIClass_Response_Files::TwynOpenAIClass_Response_Files(const std::string& aJSON)
    : TwynOpenAIClass_Response_Files() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Files::~TwynOpenAIClass_Response_Files() = default;

void TwynOpenAIClass_Response_Files::DoRead() {
    ReadJSONArray("data", FData);
    F_Object = ReadJSONString("object");
}

TwynOpenAIClass_Response_Delete::TwynOpenAIClass_Response_Delete(const std::string& aJSON)
    : TwynOpenAIClass_Response_Delete() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_Delete::DoRead() {
    FId = ReadJSONString("id");
    F_Object = ReadJSONString("object");
    FDeleted = ReadJSONBoolean("deleted");
}

// ---------------------------------------------------------------------------------------------------
// Fine-tunes

TwynOpenAIClass_Response_FineTune_HyperParams::TwynOpenAIClass_Response_FineTune_HyperParams(
    const std::string& aJSON)
    : TwynOpenAIClass_Response_FineTune_HyperParams() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_FineTune_HyperParams::DoRead() {
    FBatchSize = ReadJSONInteger("batch_size");
    // A multiplier and a weight have fractions, so these two use the double reader while the
    // counts use the integer one.
    FLearningRateMultiplier = ReadJSONDouble("learning_rate_multiplier");
    FNEpochs = ReadJSONInteger("n_epochs");
    FPromptLossWeight = ReadJSONDouble("prompt_loss_weight");
}

TwynOpenAIClass_Response_FineTune_Event::TwynOpenAIClass_Response_FineTune_Event(const std::string& aJSON)
    : TwynOpenAIClass_Response_FineTune_Event() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_FineTune_Event::DoRead() {
    FCreatedAt = ReadJSONInteger("created_at");
    FLevel = ReadJSONString("level");
    F_Message = ReadJSONString("message");
    F_Object = ReadJSONString("object");
}

TwynOpenAIClass_Response_FineTune::TwynOpenAIClass_Response_FineTune() = default;

TwynOpenAIClass_Response_FineTune::TwynOpenAIClass_Response_FineTune(const std::string& aJSON)
    : TwynOpenAIClass_Response_FineTune() {
    Read(aJSON);
}

TwynOpenAIClass_Response_FineTune::~TwynOpenAIClass_Response_FineTune() = default;

TwynOpenAIClass_Response_FineTune_HyperParams* TwynOpenAIClass_Response_FineTune::Hyperparams() {
    return CreatedOnce(FHyperparams);
}

void TwynOpenAIClass_Response_FineTune::DoRead() {
    // A 64-bit property read through the 32-bit reader: times fit until 2038.
    FCreatedAt = ReadJSONInteger("created_at");
    ReadJSONArray("events", FEvents);
    std::string hyperparams;
    // Hyperparams() creates the child on demand and Read fills that same object, so a pointer
    // taken earlier stays valid across a second read.
    if (ReadJSONText("hyperparams", hyperparams)) Hyperparams()->Read(hyperparams);
    FId = ReadJSONString("id");
    FModel = ReadJSONString("model");
    F_Object = ReadJSONString("object");
    FOrganizationId = ReadJSONString("organization_id");
    ReadJSONArray("result_files", FResultFiles);
    FStatus = ReadJSONString("status");
    ReadJSONArray("training_files", FTrainingFiles);
    FUpdatedAt = ReadJSONInteger("updated_at");
    ReadJSONArray("validation_files", FValidationFiles);
}

TwynOpenAIClass_Response_FineTunes::TwynOpenAIClass_Response_FineTunes() = default;

TwynOpenAIClass_Response_FineTunes::TwynOpenAIClass_Response_FineTunes(const std::string& aJSON)
    : TwynOpenAIClass_Response_FineTunes() {
    Read(aJSON);
}

TwynOpenAIClass_Response_FineTunes::~TwynOpenAIClass_Response_FineTunes() = default;

void TwynOpenAIClass_Response_FineTunes::DoRead() {
    ReadJSONArray("data", FData);
    F_Object = ReadJSONString("object");
}

TwynOpenAIClass_Response_FineTune_Events::TwynOpenAIClass_Response_FineTune_Events() = default;

TwynOpenAIClass_Response_FineTune_Events::TwynOpenAIClass_Response_FineTune_Events(const std::string& aJSON)
    : TwynOpenAIClass_Response_FineTune_Events() {
    Read(aJSON);
}

TwynOpenAIClass_Response_FineTune_Events::~TwynOpenAIClass_Response_FineTune_Events() = default;

void TwynOpenAIClass_Response_FineTune_Events::DoRead() {
    ReadJSONArray("data", FData);
    F_Object = ReadJSONString("object");
}

// ---------------------------------------------------------------------------------------------------
// Moderations

TwynOpenAIClass_Response_Moderation_Results_Categories::
    TwynOpenAIClass_Response_Moderation_Results_Categories(const std::string& aJSON)
    : TwynOpenAIClass_Response_Moderation_Results_Categories() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_Moderation_Results_Categories::DoRead() {
    // The slash in names such as "hate/threatening" is part of the member name itself; the service
    // does not nest these categories.
    FHate = ReadJSONBoolean("hate");
    FHateThreatening = ReadJSONBoolean("hate/threatening");
    FSelfHarm = ReadJSONBoolean("self-harm");
    FSexual = ReadJSONBoolean("sexual");
    FSexualMinors = ReadJSONBoolean("sexual/minors");
    FViolence = ReadJSONBoolean("violence");
    FViolenceGraphic = ReadJSONBoolean("violence/graphic");
}

TwynOpenAIClass_Response_Moderation_Results_CategoryScores::
    TwynOpenAIClass_Response_Moderation_Results_CategoryScores(const std::string& aJSON)
    : TwynOpenAIClass_Response_Moderation_Results_CategoryScores() {
    Read(aJSON);
}

void TwynOpenAIClass_Response_Moderation_Results_CategoryScores::DoRead() {
    // The keys are the same as in the categories class, but here each value is a score and not a
    // flag. A category added to one class belongs in the other too.
    FHate = ReadJSONDouble("hate");
    FHateThreatening = ReadJSONDouble("hate/threatening");
    FSelfHarm = ReadJSONDouble("self-harm");
    FSexual = ReadJSONDouble("sexual");
    FSexualMinors = ReadJSONDouble("sexual/minors");
    FViolence = ReadJSONDouble("violence");
    FViolenceGraphic = ReadJSONDouble("violence/graphic");
}

TwynOpenAIClass_Response_Moderation_Results::TwynOpenAIClass_Response_Moderation_Results() = default;

TwynOpenAIClass_Response_Moderation_Results::TwynOpenAIClass_Response_Moderation_Results(
    const std::string& aJSON)
    : TwynOpenAIClass_Response_Moderation_Results() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Moderation_Results::~TwynOpenAIClass_Response_Moderation_Results() = default;

TwynOpenAIClass_Response_Moderation_Results_Categories*
TwynOpenAIClass_Response_Moderation_Results::Categories() {
    return CreatedOnce(FCategories);
}

TwynOpenAIClass_Response_Moderation_Results_CategoryScores*
TwynOpenAIClass_Response_Moderation_Results::CategoryScores() {
    return CreatedOnce(FCategoryScores);
}

// Each nested object is read only when its key is there; the other stays all false or zero.
void TwynOpenAIClass_Response_Moderation_Results::DoRead() {
    // One variable serves both reads. ReadJSONText leaves it unchanged when a key is absent, so
    // each use stays behind its own test; otherwise the categories text could be read as scores.
    std::string text;
    if (ReadJSONText("categories", text)) Categories()->Read(text);
    if (ReadJSONText("category_scores", text)) CategoryScores()->Read(text);
    FFlagged = ReadJSONBoolean("flagged");
}

TwynOpenAIClass_Response_Moderation::TwynOpenAIClass_Response_Moderation() = default;

TwynOpenAIClass_Response_Moderation::TwynOpenAIClass_Response_Moderation(const std::string& aJSON)
    : TwynOpenAIClass_Response_Moderation() {
    Read(aJSON);
}

TwynOpenAIClass_Response_Moderation::~TwynOpenAIClass_Response_Moderation() = default;

void TwynOpenAIClass_Response_Moderation::DoRead() {
    FId = ReadJSONString("id");
    FModel = ReadJSONString("model");
    ReadJSONArray("results", FResults);
}

// ---------------------------------------------------------------------------------------------------
// The client

namespace detail {

namespace {
// Zero and negative times return at once, so a Wait of 0 means resending without a pause.
void SleepMilliseconds(int32_t aMilliseconds) {
    if (aMilliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(aMilliseconds));
}

// Makes no difference between an unset variable and an empty one. The null test is needed because
// a std::string must not be built from a null pointer, and the copy stays usable if the
// environment changes later.
std::string EnvironmentText(const char* aName) {
    const char* value = std::getenv(aName);
    return value ? std::string(value) : std::string();
}

// A folder only this user can use: ours, a real folder (no link), no access for group or others.
bool IsPrivateFolder(const std::string& aPath) {
    struct stat st {};
    // lstat looks at the name itself, so a link to a folder fails the S_ISDIR test where stat
    // would follow it. The mask 077 covers the group and other bits: mode 0700 leaves 0 and
    // passes, mode 0750 leaves 050 and is refused. A path that does not exist is refused as well.
    return lstat(aPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}
} // namespace

// DispatchWithRetry waits through this variable, so another function can be put in its place. It
// is shared by all clients in the process and should not be changed while calls are running.
TOpenAIRetrySleep OpenAIRetrySleep = SleepMilliseconds;

// The first match wins: TEMP, then TMPDIR, then XDG_RUNTIME_DIR if it is a private folder, then a
// folder of our own below /tmp. With TEMP unset and TMPDIR "/var/tmp" the result is "/var/tmp/";
// with none of them set, user id 1000 gets "/tmp/wyn-1000/". The result ends with a slash, so
// callers just append a file name.
std::string OpenAIRecordingFolder() {
    for (const char* name : {"TEMP", "TMPDIR"}) {
        const std::string folder = EnvironmentText(name);
        if (!folder.empty()) return IncludeTrailingPathDelimiter(folder);
    }
    const std::string runtime = EnvironmentText("XDG_RUNTIME_DIR");
    if (!runtime.empty() && IsPrivateFolder(runtime)) return IncludeTrailingPathDelimiter(runtime);
    const std::string own = "/tmp/wyn-" + std::to_string(geteuid());
    // EEXIST is accepted because an earlier recording normally left the folder behind. It says
    // nothing about who made the folder, so the test after it is needed for an existing one; a
    // umask can only take rights away from 0700.
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        throw Exception(Format("Cannot create the recording folder %s: %s", {own, SysErrorMessage(errno)}));
    // Somebody else's folder of that name (or a link) is not used.
    if (!IsPrivateFolder(own))
        throw Exception(Format("The recording folder %s is not a private folder of this user", {own}));
    return own + "/";
}

// Prepares the place for a recording and returns its path. On return an empty file exists there
// that was newly created by this call with access for this user only; the recorder later saves to
// that path. Any step that fails raises an exception with the path in its text.
std::string OpenAIRecordingFile(const std::string& aName) {
    const std::string path = OpenAIRecordingFolder() + aName;
    struct stat st {};
    // When lstat fails there is normally nothing to remove. A different cause, such as a folder
    // that cannot be entered, comes up again in open below and is reported there.
    if (lstat(path.c_str(), &st) == 0) {
        // Our own leftover from an earlier recording goes; a planted link or another user's file stays.
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
            throw Exception(
                Format("Cannot record into %s: it exists and is not a file of this user", {path}));
        // ENOENT means the file disappeared after the lstat, which is the state wanted here, so it
        // is not an error.
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            throw Exception(Format("Cannot remove the old recording %s: %s", {path, SysErrorMessage(errno)}));
    }
    // O_EXCL makes open fail if anything, a link included, has appeared under the name since the
    // check above, so the checks and the creation cannot be driven apart. Mode 0600 keeps the
    // recording private, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Exception(Format("Cannot create the recording %s: %s", {path, SysErrorMessage(errno)}));
    // Only the existence and the rights of the file matter here; the recorder is given the path,
    // not the descriptor.
    close(fd);
    return path;
}

} // namespace detail

namespace {

// A body of JSON strings, texts as given.
std::string StringsBody(std::initializer_list<std::pair<const char*, std::string>> aMembers) {
    // Members go out in the order of the list. The result serves two kinds of call: as the body of
    // a JSON POST, or as the input that BuildMultipart splits into form parts, where "file" and
    // "image" hold paths.
    TOwned<TwynJSON> doc(new TwynJSON(nullptr));
    for (const auto& [name, value] : aMembers)
        doc->AddPair(name, value);
    return doc->Text();
}

// A typed answer: a text the reader did not take whole (cut off, or no JSON at all) would give an object
// of defaults that looks like a real answer, so it raises instead. The empty text is what a call whose
// failure went to OnHTTPAPIException returns: that failure was reported already, and the object stays
// empty. aJSON false: the caller asked for a plain-text format, which has no JSON to check.
template <class T> TOwned<T> ReadResponse(const std::string& aText, bool aJSON = true) {
    // The object is built before the check because its constructor does the parsing, and the
    // document then knows how far the reader got. If the check raises, response frees the object
    // on the way out.
    TOwned<T> response(new T(aText));
    const TwynJSON* doc = response->GetJSONDocument();
    if (aJSON && !aText.empty() && !doc->ReadComplete())
        throw Exception(
            Format("The service's answer is not a complete JSON document (it stops being readable "
                   "at byte %d of %d)",
                   {doc->ReadPosition(), aText.size()}));
    return response;
}

// The answer formats of audio requests that are JSON.
bool AudioAnswerIsJSON(const std::string& aResponseFormat) {
    // An empty format leaves the choice to the service, whose default is JSON. Other formats, such
    // as "text", "srt" or "vtt", answer in plain text and would fail the completeness check in
    // ReadResponse.
    return aResponseFormat.empty() || aResponseFormat == "json" || aResponseFormat == "verbose_json";
}

} // namespace

// Copies from an object of the same class; another type, or null, fails the cast and is left to
// the base class. The other option classes here follow the same pattern, and a new field has to be
// added to the copy by hand.
void TwynHTTPOpenAILog_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTPOpenAILog_Options*>(Source)) {
        Enabled = src->Enabled;
        FileName = src->FileName;
        return;
    }
    TPersistent::Assign(Source);
}

void TwynHTTPOpenAIRetry_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTPOpenAIRetry_Options*>(Source)) {
        Enabled = src->Enabled;
        Retries = src->Retries;
        // Wait is in milliseconds: DispatchWithRetry hands it to the sleep function unchanged.
        Wait = src->Wait;
        return;
    }
    TPersistent::Assign(Source);
}

// The two nested option objects live as long as this one, so the references handed out for them
// need no null test.
TwynHTTPOpenAI_Options::TwynHTTPOpenAI_Options()
    : FLogOptions(std::make_unique<TwynHTTPOpenAILog_Options>()),
      FRetryOptions(std::make_unique<TwynHTTPOpenAIRetry_Options>()) {}

TwynHTTPOpenAI_Options::~TwynHTTPOpenAI_Options() = default;

void TwynHTTPOpenAI_Options::Assign(const TPersistent* Source) {
    if (auto* src = dynamic_cast<const TwynHTTPOpenAI_Options*>(Source)) {
        ApiKey = src->ApiKey;
        Organization = src->Organization;
        BaseURL = src->BaseURL;
        // The nested objects are copied by value into the ones already here and not shared, so
        // references to them stay valid and later changes to the source have no effect.
        FLogOptions->Assign(src->FLogOptions.get());
        FRetryOptions->Assign(src->FRetryOptions.get());
        return;
    }
    TPersistent::Assign(Source);
}

// --- Base

TwynHTTP_API_OpenAI_Base::TwynHTTP_API_OpenAI_Base(TComponent* aOwner)
    : TwynHTTPAPI_client(aOwner), FOpenAIOptions(std::make_unique<TwynHTTPOpenAI_Options>()) {}

TwynHTTP_API_OpenAI_Base::~TwynHTTP_API_OpenAI_Base() = default;

// Trailing slashes are removed because the paths of the API methods begin with one: "base//"
// becomes "base", and "/models" can be appended. An empty base stays empty.
std::string TwynHTTP_API_OpenAI_Base::GetBaseURL() {
    std::string url = FOpenAIOptions->BaseURL;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// Carries the public log options over to the fields that Call reads, and runs at the start of each
// Build method. It acts when the enabled state has changed, and sets the file name first so that
// logging does not start with an old name.
void TwynHTTP_API_OpenAI_Base::SyncLogOptions() {
    const TwynHTTPOpenAILog_Options& log = FOpenAIOptions->LogOptions();
    if (log.Enabled != Log()) {
        SetLogFileName(log.FileName);
        SetLog(log.Enabled);
    }
}

// aQuery comes without its question mark: path "/models" and query "limit=5" end in
// "/models?limit=5". Neither part is encoded here, so callers pass text that is fit for a URL.
// GetBaseURL is where the derived client brings in its version path.
std::string TwynHTTP_API_OpenAI_Base::MakeURL(const std::string& aPath, const std::string& aQuery) {
    std::string url = GetBaseURL() + aPath;
    if (!aQuery.empty()) url += "?" + aQuery;
    return url;
}

void TwynHTTP_API_OpenAI_Base::AddAuthHeaders(TStrings& aHeaders) const {
    aHeaders.Add("Authorization: Bearer " + FOpenAIOptions->ApiKey);
    // The organization header is optional and is left out when not set, while the key header is
    // added in every case.
    if (!FOpenAIOptions->Organization.empty())
        aHeaders.Add("OpenAI-Organization: " + FOpenAIOptions->Organization);
}

// Sends one request and repeats it after an HTTP error status, as the retry options allow. Other
// failures, such as a timeout or a lost connection, are not caught and leave at once. The loop
// ends only by a return or a throw. aHeaders and aMultipart are used again for each attempt, so
// they must stay alive until this returns.
std::string TwynHTTP_API_OpenAI_Base::DispatchWithRetry(const std::string& aMethod, const std::string& aURL,
                                                        const TStrings* aHeaders, const std::string& aBody,
                                                        TIdMultiPartFormDataStream* aMultipart) {
    int32_t retries = 0;
    for (;;) {
        try {
            if (aMethod == "GET") return Get(aURL, aHeaders);
            if (aMethod == "DELETE") return Delete(aURL, aHeaders, "");
            // This is a plain Exception, which the catch below does not match, so a wrong method
            // name is not retried.
            if (aMethod != "POST") throw Exception(Format("Unsupported request method %s", {aMethod}));
            // An earlier attempt has read the stream to its end; without the rewind a retry would
            // send an empty or incomplete form.
            if (aMultipart) aMultipart->SetPosition(0);
            return Post(aURL, aBody, aHeaders, aMultipart, false);
        } catch (EIdHTTPProtocolException& e) {
            // Reached only when Call lets the error through. With OnHTTPAPIException assigned,
            // Call gives the error to the handler and returns empty text, which counts as an
            // answer here: there is no retry unless the handler itself raises a protocol
            // exception.
            const TwynHTTPOpenAIRetry_Options& retry = FOpenAIOptions->RetryOptions();
            if (!retry.Enabled) throw;
            // A 429 asks the client to slow down; every other error status is resent at once.
            if (e.ErrorCode() == 429) detail::OpenAIRetrySleep(retry.Wait);
            // Retries counts the repeats, not the first attempt: with Retries 3 the counter goes
            // from 0 to 3 and the fourth failure is raised, so at most four requests are sent.
            // With 0 the first failure is raised.
            if (retries >= retry.Retries) throw;
            ++retries;
        }
    }
}

// The other Build methods follow the same steps: take over the log options, form the URL, collect
// the headers, dispatch. The header list is local and passed by address, which is fine because the
// call blocks until the answer is there.
std::string TwynHTTP_API_OpenAI_Base::BuildGet(const std::string& aPath, const std::string& aQuery) {
    SyncLogOptions();
    const std::string url = MakeURL(aPath, aQuery);
    TStringList headers;
    AddAuthHeaders(headers);
    return DispatchWithRetry("GET", url, &headers, "", nullptr);
}

std::string TwynHTTP_API_OpenAI_Base::BuildPostJSON(const std::string& aPath, const std::string& aBody,
                                                    const std::string& aQuery) {
    SyncLogOptions();
    const std::string url = MakeURL(aPath, aQuery);
    TStringList headers;
    AddAuthHeaders(headers);
    // Sent as a custom header next to the authorization; BuildMultipart does not add it, since a
    // form has a content type of its own with a boundary.
    headers.Add("Content-Type: application/json");
    return DispatchWithRetry("POST", url, &headers, aBody, nullptr);
}

// aJSON is not sent but serves as a list of names and values, one form part per top-level member.
// For "file" with "a.wav" and "model" with "m1", the form has the contents of a.wav as its file
// part and a field named model. This lets multipart requests use the same request classes as the
// JSON ones.
std::string TwynHTTP_API_OpenAI_Base::BuildMultipart(const std::string& aPath, const std::string& aJSON,
                                                     const std::string& aQuery) {
    SyncLogOptions();
    const std::string url = MakeURL(aPath, aQuery);
    TStringList headers;
    AddAuthHeaders(headers);
    TIdMultiPartFormDataStream stream;
    {
        // The document is needed only while the form is being filled; the inner block frees it
        // before the request, which may take minutes.
        TOwned<TwynJSON> doc(new TwynJSON(nullptr));
        doc->Read(aJSON);
        for (int32_t i = 0; i < doc->Count(); ++i) {
            IwynObjectJSON member = doc->GetItem(i);
            const std::string name = member->Name();
            const std::string value = member->Value().AsString();
            // The member name alone decides: the values of these two are paths of files to attach.
            // Any other key is sent as a field with its text, so a new upload key has to be added
            // here.
            if (name == "image" || name == "file")
                stream.AddFile(name, value);
            else
                stream.AddFormField(name, URLEncodeText(value));
        }
    }
    return DispatchWithRetry("POST", url, &headers, "", &stream);
}

std::string TwynHTTP_API_OpenAI_Base::BuildDelete(const std::string& aPath, const std::string& aQuery) {
    SyncLogOptions();
    const std::string url = MakeURL(aPath, aQuery);
    TStringList headers;
    AddAuthHeaders(headers);
    return DispatchWithRetry("DELETE", url, &headers, "", nullptr);
}

// --- Methods

std::string TwynHTTP_API_OpenAI_Base_Methods::GetBaseURL() {
    // Read as other clients of the API read it: a full base that includes the version path.
    std::string url = detail::EnvironmentText("OPENAI_BASE_URL");
    // The environment variable goes before the BaseURL option. Only the option gets "/v1"
    // appended: a base of "host" becomes "host/v1", while a variable holding "host/v2/" is used as
    // "host/v2".
    if (url.empty()) return TwynHTTP_API_OpenAI_Base::GetBaseURL() + "/v1";
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// Opens the device, records, saves and closes, in that order, and raises an exception at the first
// step that fails. It blocks the caller for the length of the recording.
void TwynHTTP_API_OpenAI_Base_Methods::RecordMicrophone(const std::string& aFileName, int32_t aTime) {
    TWaveRecorder recorder; // closes the device in every case once it was opened
    if (!recorder.Open(TWaveRecorder::DefaultDevice())) throw Exception("MCI error");
    // A negative time is raised to 0 before the cast; otherwise -1 would become 4294967295 as an
    // unsigned number.
    if (!recorder.Record(uint32_t(std::max<int32_t>(aTime, 0))))
        throw Exception("MCI error. No microphone connected to the computer?");
    if (!recorder.Save(aFileName)) throw Exception("MCI error");
    recorder.Close();
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIListModels() {
    return BuildGet("/models");
}

// The name becomes part of the path as it is, without encoding. The methods below that take a file
// or fine-tune id do the same.
std::string TwynHTTP_API_OpenAI_Base_Methods::APIGetModel(const std::string& aModel) {
    return BuildGet("/models/" + aModel);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APICompletions(const std::string& aBody) {
    return BuildPostJSON("/completions", aBody);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIEdits(const std::string& aBody) {
    return BuildPostJSON("/edits", aBody);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIImageGenerations(const std::string& aBody) {
    return BuildPostJSON("/images/generations", aBody);
}

// The parameter is called aJSON, not aBody, where the text goes to BuildMultipart: it describes
// the form and is not itself sent. Its "image" member has to name a readable local file.
std::string TwynHTTP_API_OpenAI_Base_Methods::APIImageEdits(const std::string& aJSON) {
    return BuildMultipart("/images/edits", aJSON);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIImageVariations(const std::string& aJSON) {
    return BuildMultipart("/images/variations", aJSON);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIEmbeddings(const std::string& aBody) {
    return BuildPostJSON("/embeddings", aBody);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APITranscriptions(const std::string& aJSON) {
    return BuildMultipart("/audio/transcriptions", aJSON);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APITranslations(const std::string& aJSON) {
    return BuildMultipart("/audio/translations", aJSON);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIListFiles() {
    return BuildGet("/files");
}

// A POST to the same path that APIListFiles reads with a GET; here the content is a form with the
// file in it.
std::string TwynHTTP_API_OpenAI_Base_Methods::APIUploadFile(const std::string& aJSON) {
    return BuildMultipart("/files", aJSON);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIDeleteFile(const std::string& aFileId) {
    return BuildDelete("/files/" + aFileId);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIRetrieveFile(const std::string& aFileId) {
    return BuildGet("/files/" + aFileId);
}

// Returns the contents of the file, while APIRetrieveFile returns the JSON that describes it.
std::string TwynHTTP_API_OpenAI_Base_Methods::APIRetrieveFileContent(const std::string& aFileId) {
    return BuildGet("/files/" + aFileId + "/content");
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APICreateFineTune(const std::string& aBody) {
    return BuildPostJSON("/fine-tunes", aBody);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIListFineTunes() {
    return BuildGet("/fine-tunes");
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIRetrieveFineTune(const std::string& aFineTuneId) {
    return BuildGet("/fine-tunes/" + aFineTuneId);
}

// Cancelling changes state on the server, so it is a POST although there is nothing to send; the
// id in the path says it all.
std::string TwynHTTP_API_OpenAI_Base_Methods::APICancelFineTune(const std::string& aFineTuneId) {
    return BuildPostJSON("/fine-tunes/" + aFineTuneId + "/cancel", "");
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIListFineTuneEvents(const std::string& aFineTuneId) {
    return BuildGet("/fine-tunes/" + aFineTuneId + "/events");
}

// A fine-tuned model is an ordinary entry under "/models/", so this uses the path of APIGetModel
// with DELETE. It takes the name of the model, not the id of the fine-tune job.
std::string TwynHTTP_API_OpenAI_Base_Methods::APIDeleteFineTuneModel(const std::string& aModel) {
    return BuildDelete("/models/" + aModel);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIModerations(const std::string& aBody) {
    return BuildPostJSON("/moderations", aBody);
}

std::string TwynHTTP_API_OpenAI_Base_Methods::APIChatCompletions(const std::string& aBody) {
    return BuildPostJSON("/chat/completions", aBody);
}

// --- Basic methods

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_GetModels() {
    return APIListModels();
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_GetModel(const std::string& aModel) {
    return APIGetModel(aModel);
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateCompletion(const std::string& aModel,
                                                                      const std::string& aPrompt) {
    return APICompletions(StringsBody({{"model", aModel}, {"prompt", aPrompt}}));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateEdit(const std::string& aModel,
                                                                const std::string& aInstruction,
                                                                const std::string& aInput) {
    // An empty input is left out instead of being sent as an empty string, the same result as
    // WriteIfSet gives in the typed request.
    if (aInput.empty()) return APIEdits(StringsBody({{"model", aModel}, {"instruction", aInstruction}}));
    return APIEdits(StringsBody({{"model", aModel}, {"instruction", aInstruction}, {"input", aInput}}));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateImage(const std::string& aPrompt) {
    return APIImageGenerations(StringsBody({{"prompt", aPrompt}}));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateImageEdit(const std::string& aImage,
                                                                     const std::string& aPrompt) {
    // aImage is the path of a local file: the "image" key makes BuildMultipart attach its
    // contents.
    return APIImageEdits(StringsBody({{"image", aImage}, {"prompt", aPrompt}}));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateImageVariations(const std::string& aImage) {
    return APIImageVariations(StringsBody({{"image", aImage}}));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateEmbeddings(const std::string& aModel,
                                                                      const std::string& aInput) {
    return APIEmbeddings(StringsBody({{"model", aModel}, {"input", aInput}}));
}

std::string
TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranscriptionFromFile(const std::string& aModel,
                                                                     const std::string& aFilename) {
    // aFilename is a path, and the file is read when the form is built, so it must exist at the
    // time of the call.
    return APITranscriptions(StringsBody({{"file", aFilename}, {"model", aModel}}));
}

// Prepares the file, records into it and returns its path. The names passed in are fixed, so each
// recording replaces the previous one of that name, and two recordings of the same kind must not
// run at once under one user. The file is not removed after the request.
std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::RecordToTempFile(const std::string& aName,
                                                                     int32_t aTime) {
    const std::string path = detail::OpenAIRecordingFile(aName);
    RecordMicrophone(path, aTime);
    if (!FileExists(path)) throw Exception("The audio file has not been created.");
    return path;
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranscription(const std::string& aModel,
                                                                         int32_t aTime) {
    // The recording has to be complete before the upload starts, so the call takes the recording
    // time plus the time of the request.
    return _CreateTranscriptionFromFile(aModel, RecordToTempFile("wynTranscription.wav", aTime));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranslationFromFile(const std::string& aModel,
                                                                               const std::string& aFilename) {
    return APITranslations(StringsBody({{"file", aFilename}, {"model", aModel}}));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateTranslation(const std::string& aModel,
                                                                       int32_t aTime) {
    // Uses a file name of its own, so a translation does not overwrite the recording of a
    // transcription.
    return _CreateTranslationFromFile(aModel, RecordToTempFile("wynTranslation.wav", aTime));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_ListFiles() {
    return APIListFiles();
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_UploadFile(const std::string& aFilename,
                                                                const std::string& aPurpose) {
    return APIUploadFile(StringsBody({{"file", aFilename}, {"purpose", aPurpose}}));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_DeleteFile(const std::string& aFileId) {
    return APIDeleteFile(aFileId);
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_RetrieveFile(const std::string& aFileId) {
    return APIRetrieveFile(aFileId);
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_RetrieveFileContent(const std::string& aFileId) {
    return APIRetrieveFileContent(aFileId);
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateFineTune(const std::string& aTrainingFile) {
    // aTrainingFile is the id that the service gave to an uploaded file, not a local path; this
    // body goes out as JSON and no file is attached.
    return APICreateFineTune(StringsBody({{"training_file", aTrainingFile}}));
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_ListFineTunes() {
    return APIListFineTunes();
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_RetrieveFineTune(const std::string& aFineTuneId) {
    return APIRetrieveFineTune(aFineTuneId);
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CancelFineTune(const std::string& aFineTuneId) {
    return APICancelFineTune(aFineTuneId);
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_ListFineTuneEvents(const std::string& aFineTuneId) {
    return APIListFineTuneEvents(aFineTuneId);
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_DeleteFineTuneModel(const std::string& aModel) {
    return APIDeleteFineTuneModel(aModel);
}

std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateModeration(const std::string& aInput) {
    return APIModerations(StringsBody({{"input", aInput}}));
}

// Builds a conversation of exactly one message. The service keeps no history between calls, so a
// dialogue with earlier turns needs the typed request, which takes a list of messages.
std::string TwynHTTP_API_OpenAI_Base_Methods_Basic::_CreateChatCompletion(const std::string& aModel,
                                                                          const std::string& aMessage,
                                                                          const std::string& aRole) {
    TOwned<TwynJSON> doc(new TwynJSON(nullptr));
    doc->AddPair("model", aModel);
    {
        IwynJSON messages = doc->AddArray("messages", "")->JSONObject();
        // Array elements are written without names, so an empty one is enough for a single
        // element; the typed request numbers its elements to keep several apart.
        IwynJSON message = messages->AddObject("", "")->JSONObject();
        message->AddPair("role", aRole);
        message->AddPair("content", aMessage);
    }
    return APIChatCompletions(doc->Text());
}

// --- Typed operations

TOwned<TwynOpenAIClass_Response_Models> TwynHTTP_API_OpenAI::GetModels() {
    // The typed methods all work this way: the API method returns the raw text, and ReadResponse
    // turns it into an object or raises when the JSON is not complete. The returned TOwned frees
    // the object.
    return ReadResponse<TwynOpenAIClass_Response_Models>(APIListModels());
}

TOwned<TwynOpenAI_Response_Model_Class> TwynHTTP_API_OpenAI::GetModel(const std::string& aModel) {
    return ReadResponse<TwynOpenAI_Response_Model_Class>(APIGetModel(aModel));
}

TOwned<TwynOpenAIClass_Response_Completion>
TwynHTTP_API_OpenAI::CreateCompletion(TwynOpenAIClass_Request_Completion& aRequest) {
    // AsString runs first and brings the request's document up to date with its fields, so a
    // request object can be changed and sent again.
    return ReadResponse<TwynOpenAIClass_Response_Completion>(APICompletions(aRequest.AsString()));
}

TOwned<TwynOpenAIClass_Response_Edit>
TwynHTTP_API_OpenAI::CreateEdit(TwynOpenAIClass_Request_Edit& aRequest) {
    return ReadResponse<TwynOpenAIClass_Response_Edit>(APIEdits(aRequest.AsString()));
}

TOwned<TwynOpenAIClass_Response_Image>
TwynHTTP_API_OpenAI::CreateImage(TwynOpenAIClass_Request_Image& aRequest) {
    return ReadResponse<TwynOpenAIClass_Response_Image>(APIImageGenerations(aRequest.AsString()));
}

TOwned<TwynOpenAIClass_Response_Image_Edit>
TwynHTTP_API_OpenAI::CreateImageEdit(TwynOpenAIClass_Request_Image_Edit& aRequest) {
    return ReadResponse<TwynOpenAIClass_Response_Image_Edit>(APIImageEdits(aRequest.AsString()));
}

TOwned<TwynOpenAIClass_Response_Image_Variation>
TwynHTTP_API_OpenAI::CreateImageVariation(TwynOpenAIClass_Request_Image_Variation& aRequest) {
    return ReadResponse<TwynOpenAIClass_Response_Image_Variation>(APIImageVariations(aRequest.AsString()));
}

TOwned<TwynOpenAIClass_Response_Embeddings>
TwynHTTP_API_OpenAI::CreateEmbeddings(TwynOpenAIClass_Request_Embeddings& aRequest) {
    return ReadResponse<TwynOpenAIClass_Response_Embeddings>(APIEmbeddings(aRequest.AsString()));
}

TOwned<TwynOpenAIClass_Response_Transcription>
TwynHTTP_API_OpenAI::CreateTranscriptionFromFile(TwynOpenAIClass_Request_Transcription& aRequest) {
    // The format comes from the request, not from the answer: with "srt", for example, the JSON
    // check is skipped, because a correct answer would fail it.
    return ReadResponse<TwynOpenAIClass_Response_Transcription>(APITranscriptions(aRequest.AsString()),
                                                                AudioAnswerIsJSON(aRequest.ResponseFormat()));
}

TOwned<TwynOpenAIClass_Response_Transcription>
TwynHTTP_API_OpenAI::CreateTranscription(TwynOpenAIClass_Request_Transcription& aRequest, int32_t aTime) {
    // Records only when the request names no file, and then stores the path in the request. A
    // second call with the same request therefore sends that file again and does not record; clear
    // FileName to make a new recording.
    if (aRequest.FileName().empty()) aRequest.SetFileName(RecordToTempFile("wynTranscription.wav", aTime));
    return CreateTranscriptionFromFile(aRequest);
}

TOwned<TwynOpenAIClass_Response_Translation>
TwynHTTP_API_OpenAI::CreateTranslationFromFile(TwynOpenAIClass_Request_Translation& aRequest) {
    return ReadResponse<TwynOpenAIClass_Response_Translation>(APITranslations(aRequest.AsString()),
                                                              AudioAnswerIsJSON(aRequest.ResponseFormat()));
}

TOwned<TwynOpenAIClass_Response_Translation>
TwynHTTP_API_OpenAI::CreateTranslation(TwynOpenAIClass_Request_Translation& aRequest, int32_t aTime) {
    // Same rule as in CreateTranscription: a file name that is already set is used as it is, and
    // aTime then has no effect.
    if (aRequest.FileName().empty()) aRequest.SetFileName(RecordToTempFile("wynTranslation.wav", aTime));
    return CreateTranslationFromFile(aRequest);
}

TOwned<TwynOpenAIClass_Response_Files> TwynHTTP_API_OpenAI::ListFiles() {
    return ReadResponse<TwynOpenAIClass_Response_Files>(APIListFiles());
}

TOwned<TwynOpenAIClass_Response_File>
TwynHTTP_API_OpenAI::UploadFile(TwynOpenAIClass_Request_UploadFile& aRequest) {
    return ReadResponse<TwynOpenAIClass_Response_File>(APIUploadFile(aRequest.AsString()));
}

TOwned<TwynOpenAIClass_Response_Delete> TwynHTTP_API_OpenAI::DeleteFile(const std::string& aFileId) {
    return ReadResponse<TwynOpenAIClass_Response_Delete>(APIDeleteFile(aFileId));
}

TOwned<TwynOpenAIClass_Response_File> TwynHTTP_API_OpenAI::RetrieveFile(const std::string& aFileId) {
    return ReadResponse<TwynOpenAIClass_Response_File>(APIRetrieveFile(aFileId));
}

std::string TwynHTTP_API_OpenAI::RetrieveFileContent(const std::string& aFileId) {
    // Returned as text without ReadResponse, since a stored file can have any format and need not
    // be a JSON document.
    return APIRetrieveFileContent(aFileId);
}

TOwned<TwynOpenAIClass_Response_FineTune>
TwynHTTP_API_OpenAI::CreateFineTune(TwynOpenAIClass_Request_FineTune& aRequest) {
    return ReadResponse<TwynOpenAIClass_Response_FineTune>(APICreateFineTune(aRequest.AsString()));
}

TOwned<TwynOpenAIClass_Response_FineTunes> TwynHTTP_API_OpenAI::ListFineTunes() {
    return ReadResponse<TwynOpenAIClass_Response_FineTunes>(APIListFineTunes());
}

TOwned<TwynOpenAIClass_Response_FineTune>
TwynHTTP_API_OpenAI::RetrieveFineTune(const std::string& aFineTuneId) {
    return ReadResponse<TwynOpenAIClass_Response_FineTune>(APIRetrieveFineTune(aFineTuneId));
}

TOwned<TwynOpenAIClass_Response_FineTune>
TwynHTTP_API_OpenAI::CancelFineTune(const std::string& aFineTuneId) {
    // The answer describes the job itself, in the same form as CreateFineTune and RetrieveFineTune
    // give it, so its status can be read from the result.
    return ReadResponse<TwynOpenAIClass_Response_FineTune>(APICancelFineTune(aFineTuneId));
}

TOwned<TwynOpenAIClass_Response_FineTune_Events>
TwynHTTP_API_OpenAI::ListFineTuneEvents(const std::string& aFineTuneId) {
    return ReadResponse<TwynOpenAIClass_Response_FineTune_Events>(APIListFineTuneEvents(aFineTuneId));
}

TOwned<TwynOpenAIClass_Response_Delete> TwynHTTP_API_OpenAI::DeleteFineTuneModel(const std::string& aModel) {
    return ReadResponse<TwynOpenAIClass_Response_Delete>(APIDeleteFineTuneModel(aModel));
}

TOwned<TwynOpenAIClass_Response_Moderation>
TwynHTTP_API_OpenAI::CreateModeration(TwynOpenAIClass_Request_Moderation& aRequest) {
    return ReadResponse<TwynOpenAIClass_Response_Moderation>(APIModerations(aRequest.AsString()));
}

TOwned<TwynOpenAIClass_Response_ChatCompletion>
TwynHTTP_API_OpenAI::CreateChatCompletion(TwynOpenAIClass_Request_ChatCompletion& aRequest) {
    // If the failure went to OnHTTPAPIException, the text is empty and the result is an object
    // without choices, so callers using that event should check the list before taking its first
    // element.
    return ReadResponse<TwynOpenAIClass_Response_ChatCompletion>(APIChatCompletions(aRequest.AsString()));
}

} // namespace wyn
