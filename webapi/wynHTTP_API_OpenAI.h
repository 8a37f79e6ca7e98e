// The OpenAI REST client's request and response objects. Each carries its data both as typed
// properties and as a JSON document: a request writes its properties into the document (DoWrite) and
// hands out the JSON text (AsString); a response reads a text into the document and fills its
// properties from it (DoRead).
//
// Request texts are written as they are: the documents do not escape, so callers pass text already
// escaped for a JSON string, and a text that begins with "{" or "[" goes out unquoted, as embedded JSON.
// Response texts are read unescaped. Missing keys (and JSON null) leave the defaults: false, 0, 0.0,
// empty text, empty arrays. A response object is built from its text with its (aJSON) constructor; the
// caller owns it. Objects are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/System.h"
#include "webapi/wynHTTP_API.h"
#include "webapi/wynVectorText.h"

namespace wyn {

class TwynJSON;

// ---------------------------------------------------------------------------------------------------
// Common base

class TwynOpenAIClass : public TObject {
public:
    TwynOpenAIClass();
    // Only Read(aJSON): the document holds the text, the properties stay as constructed. Each class that
    // reads properties has an (aJSON) constructor of its own that fills them.
    explicit TwynOpenAIClass(const std::string& aJSON);
    ~TwynOpenAIClass() override;
    TwynOpenAIClass(const TwynOpenAIClass&) = delete;
    TwynOpenAIClass& operator=(const TwynOpenAIClass&) = delete;

    // The document reads aJSON (never raises; bad input keeps what was read), then DoRead.
    void Read(const std::string& aJSON);
    // DoWrite, then the document's JSON text. The document accumulates: a key written once stays, later
    // writes update it in place.
    std::string AsString();
    // The object's document, created on first use and owned by the object.
    TwynJSON* GetJSONDocument();

    // Typed reads of a top-level key: false, 0, 0.0 or empty text when it is missing or null. Numbers
    // are read with "." whatever the locale; text that does not convert raises EConvertError.
    // ReadJSONString unescapes (UnescapeJSONString, whose errors it passes on).
    bool ReadJSONBoolean(const std::string& aKey);
    int32_t ReadJSONInteger(const std::string& aKey);
    double ReadJSONDouble(const std::string& aKey);
    std::string ReadJSONString(const std::string& aKey);

protected:
    // Fills the properties from the document (responses).
    virtual void DoRead() {}
    // Writes the properties into the document (requests).
    virtual void DoWrite() {}

    // The JSON text of the nested object or array under aKey; false when the key is missing.
    bool ReadJSONText(const std::string& aKey, std::string& aText);
    // The JSON texts of the elements of the array under aKey; empty when missing or empty.
    std::vector<std::string> ReadJSONElements(const std::string& aKey);
    // Replaces aArray by one new T per element of the array under aKey, each read from the element's
    // text; a missing or empty array leaves aArray as it is.
    template <class T> void ReadJSONArray(const std::string& aKey, std::vector<TOwned<T>>& aArray) {
        std::vector<std::string> texts = ReadJSONElements(aKey);
        if (texts.empty()) return;
        aArray.clear();
        aArray.reserve(texts.size());
        for (const std::string& text : texts)
            aArray.emplace_back(new T(text));
    }

private:
    std::unique_ptr<TwynJSON, FreeDeleter> FJSON;
};

// ---------------------------------------------------------------------------------------------------
// Array types: the containing object owns the elements and frees them with itself.

class TwynOpenAIClass_Request_Completion_Message;
class TwynOpenAIClass_Request_ChatCompletion_Function;
class TwynOpenAIClass_Request_ChatCompletion_Function_Parameter;
class TwynOpenAIClass_Response_ChatCompletion_Choices;
class TwynOpenAIClass_Response_Embeddings_Data;
class TwynOpenAIClass_Response_Model_Permission;
class TwynOpenAIClass_Response_Model_Data;
class TwynOpenAIClass_Response_Completion_Choices;
class TwynOpenAIClass_Response_Edit_Choices;
class TwynOpenAIClass_Response_Image_Data;
class TwynOpenAIClass_Response_File;
class TwynOpenAIClass_Response_FineTune_Event;
class TwynOpenAIClass_Response_FineTune;
class TwynOpenAIClass_Response_Moderation_Results;

using TwynOpenAIArray_Request_Completion_Messages =
    std::vector<TOwned<TwynOpenAIClass_Request_Completion_Message>>;
using TwynOpenAIArray_Request_ChatCompletion_Functions =
    std::vector<TOwned<TwynOpenAIClass_Request_ChatCompletion_Function>>;
using TwynOpenAIArray_Request_ChatCompletion_Functions_Parameters =
    std::vector<TOwned<TwynOpenAIClass_Request_ChatCompletion_Function_Parameter>>;
using TwynOpenAIArray_Response_ChatCompletion_Choices =
    std::vector<TOwned<TwynOpenAIClass_Response_ChatCompletion_Choices>>;
using TwynOpenAIArray_Response_Embeddings_Data =
    std::vector<TOwned<TwynOpenAIClass_Response_Embeddings_Data>>;
using TwynOpenAIArray_Response_Model_Permission =
    std::vector<TOwned<TwynOpenAIClass_Response_Model_Permission>>;
using TwynOpenAIArray_Response_Model_Data = std::vector<TOwned<TwynOpenAIClass_Response_Model_Data>>;
using TwynOpenAIArray_Response_Completion_Choices =
    std::vector<TOwned<TwynOpenAIClass_Response_Completion_Choices>>;
using TwynOpenAIArray_Response_Edit_Choices = std::vector<TOwned<TwynOpenAIClass_Response_Edit_Choices>>;
using TwynOpenAIArray_Response_Image_Data = std::vector<TOwned<TwynOpenAIClass_Response_Image_Data>>;
using TwynOpenAIArray_Response_File = std::vector<TOwned<TwynOpenAIClass_Response_File>>;
using TwynOpenAIArray_Response_FineTune_Event = std::vector<TOwned<TwynOpenAIClass_Response_FineTune_Event>>;
using TwynOpenAIArray_Response_FineTune = std::vector<TOwned<TwynOpenAIClass_Response_FineTune>>;
using TwynOpenAIArray_Response_Moderation_Results =
    std::vector<TOwned<TwynOpenAIClass_Response_Moderation_Results>>;

// ---------------------------------------------------------------------------------------------------
// Images and embeddings requests

// Keys: "n" (not 0), "response_format", "size", "user" (each when not empty).
class TwynOpenAIClass_Request_Image_Base : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    int32_t N() const { return FN; }
    void SetN(int32_t Value) { FN = Value; }
    const std::string& ResponseFormat() const { return FResponseFormat; }
    void SetResponseFormat(const std::string& Value) { FResponseFormat = Value; }
    const std::string& Size() const { return FSize; }
    void SetSize(const std::string& Value) { FSize = Value; }
    const std::string& User() const { return FUser; }
    void SetUser(const std::string& Value) { FUser = Value; }

protected:
    void DoWrite() override;

    int32_t FN = 1;
    std::string FResponseFormat = "url";
    std::string FSize;
    std::string FUser;
};

// The base's keys, then "prompt" when not empty.
class TwynOpenAIClass_Request_Image : public TwynOpenAIClass_Request_Image_Base {
public:
    TwynOpenAIClass_Request_Image();
    explicit TwynOpenAIClass_Request_Image(const std::string& aJSON);

    const std::string& Prompt() const { return FPrompt; }
    void SetPrompt(const std::string& Value) { FPrompt = Value; }

protected:
    void DoWrite() override;

    std::string FPrompt;
};

// The image request's keys, then "model", "input", "user" (its own User; it overwrites the inherited
// one in place), each when not empty. Model, input and user set: "n" 1, "response_format" "url",
// "model", "input", "user".
class TwynOpenAIClass_Request_Embeddings : public TwynOpenAIClass_Request_Image {
public:
    using TwynOpenAIClass_Request_Image::TwynOpenAIClass_Request_Image;

    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    const std::string& Input() const { return FInput; }
    void SetInput(const std::string& Value) { FInput = Value; }
    // Hides the inherited User.
    const std::string& User() const { return FUser; }
    void SetUser(const std::string& Value) { FUser = Value; }

protected:
    void DoWrite() override;

    std::string FModel;
    std::string FInput;
    std::string FUser;
};

// ---------------------------------------------------------------------------------------------------
// Embeddings response

class TwynOpenAIClass_Response_Embeddings_Usage : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Embeddings_Usage() = default;
    explicit TwynOpenAIClass_Response_Embeddings_Usage(const std::string& aJSON);

    int32_t PromptTokens() const { return FPromptTokens; }
    void SetPromptTokens(int32_t Value) { FPromptTokens = Value; }
    int32_t TotalTokens() const { return FTotalTokens; }
    void SetTotalTokens(int32_t Value) { FTotalTokens = Value; }

protected:
    void DoRead() override;

    int32_t FPromptTokens = 0;
    int32_t FTotalTokens = 0;
};

class TwynOpenAIClass_Response_Embeddings_Data : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Embeddings_Data() = default;
    explicit TwynOpenAIClass_Response_Embeddings_Data(const std::string& aJSON);

    TwynArrayOfDouble& Embedding() { return FEmbedding; }
    const TwynArrayOfDouble& Embedding() const { return FEmbedding; }
    void SetEmbedding(const TwynArrayOfDouble& Value) { FEmbedding = Value; }
    // The vector text of Embedding (DoublesToVectorText).
    std::string EmbeddingAsString() const;
    int32_t _Index() const { return F_Index; }
    void Set_Index(int32_t Value) { F_Index = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }

protected:
    void DoRead() override;

    TwynArrayOfDouble FEmbedding;
    int32_t F_Index = 0;
    std::string F_Object;
};

class TwynOpenAIClass_Response_Embeddings : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Embeddings();
    explicit TwynOpenAIClass_Response_Embeddings(const std::string& aJSON);
    ~TwynOpenAIClass_Response_Embeddings() override;

    TwynOpenAIArray_Response_Embeddings_Data& Data() { return FData; }
    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }
    // Created on first use.
    TwynOpenAIClass_Response_Embeddings_Usage* Usage();

protected:
    void DoRead() override;

    TwynOpenAIArray_Response_Embeddings_Data FData;
    std::string FModel;
    std::string F_Object;
    TOwned<TwynOpenAIClass_Response_Embeddings_Usage> FUsage;
};

// ---------------------------------------------------------------------------------------------------
// Chat-completion request

// Written on its own: "content", "role", "name", each when not empty. Inside a chat request: "role"
// then "content" (Name is not sent).
class TwynOpenAIClass_Request_Completion_Message : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    const std::string& Content() const { return FContent; }
    void SetContent(const std::string& Value) { FContent = Value; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }
    const std::string& Role() const { return FRole; }
    void SetRole(const std::string& Value) { FRole = Value; }

protected:
    void DoWrite() override;

    std::string FContent;
    std::string FName;
    std::string FRole = "user";
};

enum TwynOpenAIFunctionParameterType : uint8_t {
    oafptString,
    oafptInteger,
    oafptNumber,
    oafptBoolean,
    oafptObject
};

// Keys: "type" ("string", "integer", "number", "boolean", "object"), then "description" when not
// empty. Name is the key under which an object parameter lists this one.
class TwynOpenAIClass_Request_ChatCompletion_Function_Parameter : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    TwynOpenAIFunctionParameterType _Type() const { return F_Type; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }
    const std::string& Description() const { return FDescription; }
    void SetDescription(const std::string& Value) { FDescription = Value; }

protected:
    void DoWrite() override;

    TwynOpenAIFunctionParameterType F_Type = oafptString;
    std::string FName;
    std::string FDescription;
};

// Type "object"; adds "properties" when it has any: one member per property, named by its Name, whose
// value is the property's own JSON.
class TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object
    : public TwynOpenAIClass_Request_ChatCompletion_Function_Parameter {
public:
    TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object();
    explicit TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object(const std::string& aJSON);
    ~TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object() override;

    TwynOpenAIArray_Request_ChatCompletion_Functions_Parameters& Properties() { return FProperties; }

protected:
    void DoWrite() override;

    TwynOpenAIArray_Request_ChatCompletion_Functions_Parameters FProperties;
};

class TwynOpenAIClass_Request_ChatCompletion_Function : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Request_ChatCompletion_Function();
    explicit TwynOpenAIClass_Request_ChatCompletion_Function(const std::string& aJSON);
    ~TwynOpenAIClass_Request_ChatCompletion_Function() override;

    const std::string& Description() const { return FDescription; }
    void SetDescription(const std::string& Value) { FDescription = Value; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }
    // Created on first use.
    TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object* Parameters();

protected:
    // "name", "description" when not empty, "parameters": as inside a chat request.
    void DoWrite() override;

    std::string FDescription;
    std::string FName;
    TOwned<TwynOpenAIClass_Request_ChatCompletion_Function_Parameter_Object> FParameters;
};

// Keys in this order: "frequency_penalty" (not 0.0), "logit_bias", "max_tokens" (not 0), "model"
// (always), "messages" (at least one: objects of "role", "content"), "functions" (at least one: objects
// of "name", "description" when not empty, "parameters"), "function_call", "n" (not 0),
// "presence_penalty", "stop" (texts, each once), "stream" (true only), "temperature", "top_p" (not 0.0),
// "user". A model and one user message give "model", "messages", "n" 1, "temperature" 1, "top_p" 1.
class TwynOpenAIClass_Request_ChatCompletion : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Request_ChatCompletion();
    explicit TwynOpenAIClass_Request_ChatCompletion(const std::string& aJSON);
    ~TwynOpenAIClass_Request_ChatCompletion() override;

    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    // The request owns the messages and functions placed here.
    TwynOpenAIArray_Request_Completion_Messages& Messages() { return FMessages; }
    TwynOpenAIArray_Request_ChatCompletion_Functions& Functions() { return FFunctions; }
    const std::string& FunctionCall() const { return FFunctionCall; }
    void SetFunctionCall(const std::string& Value) { FFunctionCall = Value; }
    double Temperature() const { return FTemperature; }
    void SetTemperature(double Value) { FTemperature = Value; }
    double Top_p() const { return FTop_p; }
    void SetTop_p(double Value) { FTop_p = Value; }
    int32_t N() const { return FN; }
    void SetN(int32_t Value) { FN = Value; }
    bool Stream() const { return FStream; }
    void SetStream(bool Value) { FStream = Value; }
    TwynArrayOfString& Stop() { return FStop; }
    void SetStop(const TwynArrayOfString& Value) { FStop = Value; }
    int32_t MaxTokens() const { return FMaxTokens; }
    void SetMaxTokens(int32_t Value) { FMaxTokens = Value; }
    double Presence_penalty() const { return FPresence_penalty; }
    void SetPresence_penalty(double Value) { FPresence_penalty = Value; }
    double Frequency_penalty() const { return FFrequency_penalty; }
    void SetFrequency_penalty(double Value) { FFrequency_penalty = Value; }
    const std::string& Logit_bias() const { return FLogit_bias; }
    void SetLogit_bias(const std::string& Value) { FLogit_bias = Value; }
    const std::string& User() const { return FUser; }
    void SetUser(const std::string& Value) { FUser = Value; }

protected:
    void DoWrite() override;

    std::string FModel;
    TwynOpenAIArray_Request_Completion_Messages FMessages;
    TwynOpenAIArray_Request_ChatCompletion_Functions FFunctions;
    std::string FFunctionCall;
    double FTemperature = 1.0;
    double FTop_p = 1.0;
    int32_t FN = 1;
    bool FStream = false;
    TwynArrayOfString FStop;
    int32_t FMaxTokens = 0;
    double FPresence_penalty = 0.0;
    double FFrequency_penalty = 0.0;
    std::string FLogit_bias;
    std::string FUser;
};

// ---------------------------------------------------------------------------------------------------
// Chat-completion response

class TwynOpenAIClass_Response_ChatCompletion_Choices_Message : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_ChatCompletion_Choices_Message() = default;
    explicit TwynOpenAIClass_Response_ChatCompletion_Choices_Message(const std::string& aJSON);

    const std::string& Content() const { return FContent; }
    void SetContent(const std::string& Value) { FContent = Value; }
    const std::string& Role() const { return FRole; }
    void SetRole(const std::string& Value) { FRole = Value; }

protected:
    void DoRead() override;

    std::string FContent;
    std::string FRole;
};

class TwynOpenAIClass_Response_ChatCompletion_Choices : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_ChatCompletion_Choices();
    explicit TwynOpenAIClass_Response_ChatCompletion_Choices(const std::string& aJSON);
    ~TwynOpenAIClass_Response_ChatCompletion_Choices() override;

    const std::string& FinishReason() const { return FFinishReason; }
    void SetFinishReason(const std::string& Value) { FFinishReason = Value; }
    int32_t _Index() const { return F_Index; }
    void Set_Index(int32_t Value) { F_Index = Value; }
    // Never null: a choice read without "message" has an empty one.
    TwynOpenAIClass_Response_ChatCompletion_Choices_Message* _Message();

protected:
    void DoRead() override;

    std::string FFinishReason;
    int32_t F_Index = 0;
    TOwned<TwynOpenAIClass_Response_ChatCompletion_Choices_Message> F_Message;
};

class TwynOpenAIClass_Response_ChatCompletion_Usage : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_ChatCompletion_Usage() = default;
    explicit TwynOpenAIClass_Response_ChatCompletion_Usage(const std::string& aJSON);

    int32_t CompletionTokens() const { return FCompletionTokens; }
    void SetCompletionTokens(int32_t Value) { FCompletionTokens = Value; }
    int32_t PromptTokens() const { return FPromptTokens; }
    void SetPromptTokens(int32_t Value) { FPromptTokens = Value; }
    int32_t TotalTokens() const { return FTotalTokens; }
    void SetTotalTokens(int32_t Value) { FTotalTokens = Value; }

protected:
    void DoRead() override;

    int32_t FCompletionTokens = 0;
    int32_t FPromptTokens = 0;
    int32_t FTotalTokens = 0;
};

// Reads "choices", "created", "id", "object", "usage"; the answer's "model" is not kept.
class TwynOpenAIClass_Response_ChatCompletion : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_ChatCompletion();
    explicit TwynOpenAIClass_Response_ChatCompletion(const std::string& aJSON);
    ~TwynOpenAIClass_Response_ChatCompletion() override;

    TwynOpenAIArray_Response_ChatCompletion_Choices& Choices() { return FChoices; }
    int32_t Created() const { return FCreated; }
    void SetCreated(int32_t Value) { FCreated = Value; }
    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }
    // Created on first use.
    TwynOpenAIClass_Response_ChatCompletion_Usage* Usage();

protected:
    void DoRead() override;

    TwynOpenAIArray_Response_ChatCompletion_Choices FChoices;
    int32_t FCreated = 0;
    std::string FId;
    std::string F_Object;
    TOwned<TwynOpenAIClass_Response_ChatCompletion_Usage> FUsage;
};

// ---------------------------------------------------------------------------------------------------
// Other requests. A key is written when its text is not empty or its number not zero, unless said.

// Keys: "best_of", "frequency_penalty", "logit_bias", "max_tokens", "model" (always), "prompt", "n",
// "presence_penalty", "stop" (texts, each once), "stream" (true only), "temperature", "top_p", "user".
class TwynOpenAIClass_Request_Completion : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    const std::string& Prompt() const { return FPrompt; }
    void SetPrompt(const std::string& Value) { FPrompt = Value; }
    double Temperature() const { return FTemperature; }
    void SetTemperature(double Value) { FTemperature = Value; }
    double Top_p() const { return FTop_p; }
    void SetTop_p(double Value) { FTop_p = Value; }
    int32_t N() const { return FN; }
    void SetN(int32_t Value) { FN = Value; }
    bool Stream() const { return FStream; }
    void SetStream(bool Value) { FStream = Value; }
    TwynArrayOfString& Stop() { return FStop; }
    void SetStop(const TwynArrayOfString& Value) { FStop = Value; }
    int32_t MaxTokens() const { return FMaxTokens; }
    void SetMaxTokens(int32_t Value) { FMaxTokens = Value; }
    double Presence_penalty() const { return FPresence_penalty; }
    void SetPresence_penalty(double Value) { FPresence_penalty = Value; }
    double Frequency_penalty() const { return FFrequency_penalty; }
    void SetFrequency_penalty(double Value) { FFrequency_penalty = Value; }
    int32_t BestOf() const { return FBestOf; }
    void SetBestOf(int32_t Value) { FBestOf = Value; }
    const std::string& Logit_bias() const { return FLogit_bias; }
    void SetLogit_bias(const std::string& Value) { FLogit_bias = Value; }
    const std::string& User() const { return FUser; }
    void SetUser(const std::string& Value) { FUser = Value; }

protected:
    void DoWrite() override;

    std::string FModel;
    std::string FPrompt;
    double FTemperature = 1.0;
    double FTop_p = 1.0;
    int32_t FN = 1;
    bool FStream = false;
    TwynArrayOfString FStop;
    int32_t FMaxTokens = 0;
    double FPresence_penalty = 0.0;
    double FFrequency_penalty = 0.0;
    int32_t FBestOf = 1;
    std::string FLogit_bias;
    std::string FUser;
};

// Keys: "model", "input", "instruction", "n", "temperature", "top_p".
class TwynOpenAIClass_Request_Edit : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    const std::string& Input() const { return FInput; }
    void SetInput(const std::string& Value) { FInput = Value; }
    const std::string& Instruction() const { return FInstruction; }
    void SetInstruction(const std::string& Value) { FInstruction = Value; }
    int32_t N() const { return FN; }
    void SetN(int32_t Value) { FN = Value; }
    double Temperature() const { return FTemperature; }
    void SetTemperature(double Value) { FTemperature = Value; }
    double TopP() const { return FTopP; }
    void SetTopP(double Value) { FTopP = Value; }

protected:
    void DoWrite() override;

    std::string FModel;
    std::string FInput;
    std::string FInstruction;
    int32_t FN = 1;
    double FTemperature = 1.0;
    double FTopP = 1.0;
};

// The image request's keys, then "image", "mask" (file names).
class TwynOpenAIClass_Request_Image_Edit : public TwynOpenAIClass_Request_Image {
public:
    using TwynOpenAIClass_Request_Image::TwynOpenAIClass_Request_Image;

    const std::string& Image() const { return FImage; }
    void SetImage(const std::string& Value) { FImage = Value; }
    const std::string& Mask() const { return FMask; }
    void SetMask(const std::string& Value) { FMask = Value; }

protected:
    void DoWrite() override;

    std::string FImage;
    std::string FMask;
};

// Keys: "n", "response_format", "size", "user", "image".
class TwynOpenAIClass_Request_Image_Variation : public TwynOpenAIClass_Request_Image_Base {
public:
    using TwynOpenAIClass_Request_Image_Base::TwynOpenAIClass_Request_Image_Base;

    const std::string& Image() const { return FImage; }
    void SetImage(const std::string& Value) { FImage = Value; }

protected:
    void DoWrite() override;

    std::string FImage;
};

// Keys: "model", "prompt", "file" (FileName), "language", "temperature", "response_format".
class TwynOpenAIClass_Request_Transcription : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& Value) { FFileName = Value; }
    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    const std::string& Prompt() const { return FPrompt; }
    void SetPrompt(const std::string& Value) { FPrompt = Value; }
    const std::string& ResponseFormat() const { return FResponseFormat; }
    void SetResponseFormat(const std::string& Value) { FResponseFormat = Value; }
    // A text: sent as it is.
    const std::string& Temperature() const { return FTemperature; }
    void SetTemperature(const std::string& Value) { FTemperature = Value; }
    const std::string& Language() const { return FLanguage; }
    void SetLanguage(const std::string& Value) { FLanguage = Value; }

protected:
    void DoWrite() override;

    std::string FFileName;
    std::string FModel;
    std::string FPrompt;
    std::string FResponseFormat;
    std::string FTemperature;
    std::string FLanguage;
};

// Keys: "model", "prompt", "file" (FileName), "temperature", "response_format".
class TwynOpenAIClass_Request_Translation : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& Value) { FFileName = Value; }
    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    const std::string& Prompt() const { return FPrompt; }
    void SetPrompt(const std::string& Value) { FPrompt = Value; }
    const std::string& ResponseFormat() const { return FResponseFormat; }
    void SetResponseFormat(const std::string& Value) { FResponseFormat = Value; }
    const std::string& Temperature() const { return FTemperature; }
    void SetTemperature(const std::string& Value) { FTemperature = Value; }

protected:
    void DoWrite() override;

    std::string FFileName;
    std::string FModel;
    std::string FPrompt;
    std::string FResponseFormat;
    std::string FTemperature;
};

// Keys: "file" (FileName), "purpose".
class TwynOpenAIClass_Request_UploadFile : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& Value) { FFileName = Value; }
    const std::string& Purpose() const { return FPurpose; }
    void SetPurpose(const std::string& Value) { FPurpose = Value; }

protected:
    void DoWrite() override;

    std::string FFileName;
    std::string FPurpose;
};

// Keys: "model", "input".
class TwynOpenAIClass_Request_Moderation : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    const std::string& Input() const { return FInput; }
    void SetInput(const std::string& Value) { FInput = Value; }
    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }

protected:
    void DoWrite() override;

    std::string FInput;
    std::string FModel;
};

// Keys: "batch_size", "classification_betas" (numbers), "classification_positive_class",
// "classification_n_classes", "compute_classification_metrics" (always), "learning_rate_multiplier",
// "model", "n_epochs", "prompt_loss_weight", "suffix", "training_file", "validation_file".
class TwynOpenAIClass_Request_FineTune : public TwynOpenAIClass {
public:
    using TwynOpenAIClass::TwynOpenAIClass;

    const std::string& TrainingFile() const { return FTrainingFile; }
    void SetTrainingFile(const std::string& Value) { FTrainingFile = Value; }
    const std::string& ValidationFile() const { return FValidationFile; }
    void SetValidationFile(const std::string& Value) { FValidationFile = Value; }
    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    const std::string& Suffix() const { return FSuffix; }
    void SetSuffix(const std::string& Value) { FSuffix = Value; }
    const std::string& ClassificationPositiveClass() const { return FClassificationPositiveClass; }
    void SetClassificationPositiveClass(const std::string& Value) { FClassificationPositiveClass = Value; }
    int32_t NEpochs() const { return FNEpochs; }
    void SetNEpochs(int32_t Value) { FNEpochs = Value; }
    int32_t BatchSize() const { return FBatchSize; }
    void SetBatchSize(int32_t Value) { FBatchSize = Value; }
    int32_t ClassificationNClasses() const { return FClassificationNClasses; }
    void SetClassificationNClasses(int32_t Value) { FClassificationNClasses = Value; }
    TwynArrayOfDouble& ClassificationBetas() { return FClassificationBetas; }
    void SetClassificationBetas(const TwynArrayOfDouble& Value) { FClassificationBetas = Value; }
    bool ComputeClassificationMetrics() const { return FComputeClassificationMetrics; }
    void SetComputeClassificationMetrics(bool Value) { FComputeClassificationMetrics = Value; }
    double LearningRateMultiplier() const { return FLearningRateMultiplier; }
    void SetLearningRateMultiplier(double Value) { FLearningRateMultiplier = Value; }
    double PromptLossWeight() const { return FPromptLossWeight; }
    void SetPromptLossWeight(double Value) { FPromptLossWeight = Value; }

protected:
    void DoWrite() override;

    std::string FTrainingFile;
    std::string FValidationFile;
    std::string FModel;
    std::string FSuffix;
    std::string FClassificationPositiveClass;
    int32_t FNEpochs = 4;
    int32_t FBatchSize = 0;
    int32_t FClassificationNClasses = 0;
    TwynArrayOfDouble FClassificationBetas;
    bool FComputeClassificationMetrics = false;
    double FLearningRateMultiplier = 0.0;
    double FPromptLossWeight = 0.01;
};

// ---------------------------------------------------------------------------------------------------
// Other responses

class TwynOpenAIClass_Response_Model_Permission : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Model_Permission() = default;
    explicit TwynOpenAIClass_Response_Model_Permission(const std::string& aJSON);

    bool AllowCreateEngine() const { return FAllowCreateEngine; }
    void SetAllowCreateEngine(bool Value) { FAllowCreateEngine = Value; }
    bool AllowFineTuning() const { return FAllowFineTuning; }
    void SetAllowFineTuning(bool Value) { FAllowFineTuning = Value; }
    // Not read from the answer.
    bool AllowLogprobs() const { return FAllowLogprobs; }
    void SetAllowLogprobs(bool Value) { FAllowLogprobs = Value; }
    // Not read from the answer.
    bool AllowSampling() const { return FAllowSampling; }
    void SetAllowSampling(bool Value) { FAllowSampling = Value; }
    bool AllowSearchIndices() const { return FAllowSearchIndices; }
    void SetAllowSearchIndices(bool Value) { FAllowSearchIndices = Value; }
    bool AllowView() const { return FAllowView; }
    void SetAllowView(bool Value) { FAllowView = Value; }
    bool IsBlocking() const { return FIsBlocking; }
    void SetIsBlocking(bool Value) { FIsBlocking = Value; }
    int32_t Created() const { return FCreated; }
    void SetCreated(int32_t Value) { FCreated = Value; }
    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }
    const std::string& Organization() const { return FOrganization; }
    void SetOrganization(const std::string& Value) { FOrganization = Value; }

protected:
    void DoRead() override;

    bool FAllowCreateEngine = false;
    bool FAllowFineTuning = false;
    bool FAllowLogprobs = false;
    bool FAllowSampling = false;
    bool FAllowSearchIndices = false;
    bool FAllowView = false;
    bool FIsBlocking = false;
    int32_t FCreated = 0;
    std::string FId;
    std::string F_Object;
    std::string FOrganization;
};

class TwynOpenAIClass_Response_Model_Data : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Model_Data();
    explicit TwynOpenAIClass_Response_Model_Data(const std::string& aJSON);
    ~TwynOpenAIClass_Response_Model_Data() override;

    int32_t Created() const { return FCreated; }
    void SetCreated(int32_t Value) { FCreated = Value; }
    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }
    const std::string& OwnedBy() const { return FOwnedBy; }
    void SetOwnedBy(const std::string& Value) { FOwnedBy = Value; }
    TwynOpenAIArray_Response_Model_Permission& Permission() { return FPermission; }
    const std::string& Root() const { return FRoot; }
    void SetRoot(const std::string& Value) { FRoot = Value; }

protected:
    void DoRead() override;

    int32_t FCreated = 0;
    std::string FId;
    std::string F_Object;
    std::string FOwnedBy;
    TwynOpenAIArray_Response_Model_Permission FPermission;
    std::string FRoot;
};

// The answer of the single-model look-up; the same as a model list element.
class TwynOpenAI_Response_Model_Class : public TwynOpenAIClass_Response_Model_Data {
public:
    TwynOpenAI_Response_Model_Class() = default;
    explicit TwynOpenAI_Response_Model_Class(const std::string& aJSON);
};

class TwynOpenAIClass_Response_Models : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Models();
    explicit TwynOpenAIClass_Response_Models(const std::string& aJSON);
    ~TwynOpenAIClass_Response_Models() override;

    TwynOpenAIArray_Response_Model_Data& Data() { return FData; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }

protected:
    void DoRead() override;

    TwynOpenAIArray_Response_Model_Data FData;
    std::string F_Object;
};

class TwynOpenAIClass_Response_Completion_Choices : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Completion_Choices() = default;
    explicit TwynOpenAIClass_Response_Completion_Choices(const std::string& aJSON);

    const std::string& FinishReason() const { return FFinishReason; }
    void SetFinishReason(const std::string& Value) { FFinishReason = Value; }
    int32_t _Index() const { return F_Index; }
    void Set_Index(int32_t Value) { F_Index = Value; }
    const std::string& Text() const { return FText; }
    void SetText(const std::string& Value) { FText = Value; }

protected:
    void DoRead() override;

    std::string FFinishReason;
    int32_t F_Index = 0;
    std::string FText;
};

class TwynOpenAIClass_Response_Completion_Usage : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Completion_Usage() = default;
    explicit TwynOpenAIClass_Response_Completion_Usage(const std::string& aJSON);

    int32_t CompletionTokens() const { return FCompletionTokens; }
    void SetCompletionTokens(int32_t Value) { FCompletionTokens = Value; }
    int32_t PromptTokens() const { return FPromptTokens; }
    void SetPromptTokens(int32_t Value) { FPromptTokens = Value; }
    int32_t TotalTokens() const { return FTotalTokens; }
    void SetTotalTokens(int32_t Value) { FTotalTokens = Value; }

protected:
    void DoRead() override;

    int32_t FCompletionTokens = 0;
    int32_t FPromptTokens = 0;
    int32_t FTotalTokens = 0;
};

// Reads "choices", "created", "id", "object", "usage"; Model is not read.
class TwynOpenAIClass_Response_Completion : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Completion();
    explicit TwynOpenAIClass_Response_Completion(const std::string& aJSON);
    ~TwynOpenAIClass_Response_Completion() override;

    TwynOpenAIArray_Response_Completion_Choices& Choices() { return FChoices; }
    int32_t Created() const { return FCreated; }
    void SetCreated(int32_t Value) { FCreated = Value; }
    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }
    // Created on first use.
    TwynOpenAIClass_Response_Completion_Usage* Usage();

protected:
    void DoRead() override;

    TwynOpenAIArray_Response_Completion_Choices FChoices;
    int32_t FCreated = 0;
    std::string FId;
    std::string FModel;
    std::string F_Object;
    TOwned<TwynOpenAIClass_Response_Completion_Usage> FUsage;
};

class TwynOpenAIClass_Response_Edit_Choices : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Edit_Choices() = default;
    explicit TwynOpenAIClass_Response_Edit_Choices(const std::string& aJSON);

    int32_t _Index() const { return F_Index; }
    void Set_Index(int32_t Value) { F_Index = Value; }
    const std::string& Text() const { return FText; }
    void SetText(const std::string& Value) { FText = Value; }

protected:
    void DoRead() override;

    int32_t F_Index = 0;
    std::string FText;
};

// The same members as the completion usage.
class TwynOpenAIClass_Response_Edit_Usage : public TwynOpenAIClass_Response_Completion_Usage {
public:
    TwynOpenAIClass_Response_Edit_Usage() = default;
    explicit TwynOpenAIClass_Response_Edit_Usage(const std::string& aJSON);
};

class TwynOpenAIClass_Response_Edit : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Edit();
    explicit TwynOpenAIClass_Response_Edit(const std::string& aJSON);
    ~TwynOpenAIClass_Response_Edit() override;

    TwynOpenAIArray_Response_Edit_Choices& Choices() { return FChoices; }
    int32_t Created() const { return FCreated; }
    void SetCreated(int32_t Value) { FCreated = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }
    // Created on first use.
    TwynOpenAIClass_Response_Edit_Usage* Usage();

protected:
    void DoRead() override;

    TwynOpenAIArray_Response_Edit_Choices FChoices;
    int32_t FCreated = 0;
    std::string F_Object;
    TOwned<TwynOpenAIClass_Response_Edit_Usage> FUsage;
};

class TwynOpenAIClass_Response_Image_Data : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Image_Data() = default;
    explicit TwynOpenAIClass_Response_Image_Data(const std::string& aJSON);

    const std::string& B64_json() const { return FB64_json; }
    void SetB64_json(const std::string& Value) { FB64_json = Value; }
    const std::string& Url() const { return FUrl; }
    void SetUrl(const std::string& Value) { FUrl = Value; }

protected:
    void DoRead() override;

    std::string FB64_json;
    std::string FUrl;
};

class TwynOpenAIClass_Response_Image : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Image();
    explicit TwynOpenAIClass_Response_Image(const std::string& aJSON);
    ~TwynOpenAIClass_Response_Image() override;

    // Read as a 32-bit integer.
    int64_t Created() const { return FCreated; }
    void SetCreated(int64_t Value) { FCreated = Value; }
    TwynOpenAIArray_Response_Image_Data& Data() { return FData; }

protected:
    void DoRead() override;

    int64_t FCreated = 0;
    TwynOpenAIArray_Response_Image_Data FData;
};

class TwynOpenAIClass_Response_Image_Edit : public TwynOpenAIClass_Response_Image {
public:
    TwynOpenAIClass_Response_Image_Edit() = default;
    explicit TwynOpenAIClass_Response_Image_Edit(const std::string& aJSON);
};

class TwynOpenAIClass_Response_Image_Variation : public TwynOpenAIClass_Response_Image {
public:
    TwynOpenAIClass_Response_Image_Variation() = default;
    explicit TwynOpenAIClass_Response_Image_Variation(const std::string& aJSON);
};

class TwynOpenAIClass_Response_Transcription : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Transcription() = default;
    explicit TwynOpenAIClass_Response_Transcription(const std::string& aJSON);

    const std::string& Text() const { return FText; }
    void SetText(const std::string& Value) { FText = Value; }

protected:
    void DoRead() override;

    std::string FText;
};

class TwynOpenAIClass_Response_Translation : public TwynOpenAIClass_Response_Transcription {
public:
    TwynOpenAIClass_Response_Translation() = default;
    explicit TwynOpenAIClass_Response_Translation(const std::string& aJSON);
};

class TwynOpenAIClass_Response_File : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_File() = default;
    explicit TwynOpenAIClass_Response_File(const std::string& aJSON);

    int32_t Bytes() const { return FBytes; }
    void SetBytes(int32_t Value) { FBytes = Value; }
    int32_t CreatedAt() const { return FCreatedAt; }
    void SetCreatedAt(int32_t Value) { FCreatedAt = Value; }
    const std::string& FileName() const { return FFileName; }
    void SetFileName(const std::string& Value) { FFileName = Value; }
    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }
    const std::string& Purpose() const { return FPurpose; }
    void SetPurpose(const std::string& Value) { FPurpose = Value; }

protected:
    void DoRead() override;

    int32_t FBytes = 0;
    int32_t FCreatedAt = 0;
    std::string FFileName;
    std::string FId;
    std::string F_Object;
    std::string FPurpose;
};

class TwynOpenAIClass_Response_Files : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Files();
    explicit TwynOpenAIClass_Response_Files(const std::string& aJSON);
    ~TwynOpenAIClass_Response_Files() override;

    TwynOpenAIArray_Response_File& Data() { return FData; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }

protected:
    void DoRead() override;

    TwynOpenAIArray_Response_File FData;
    std::string F_Object;
};

class TwynOpenAIClass_Response_Delete : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Delete() = default;
    explicit TwynOpenAIClass_Response_Delete(const std::string& aJSON);

    bool Deleted() const { return FDeleted; }
    void SetDeleted(bool Value) { FDeleted = Value; }
    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }

protected:
    void DoRead() override;

    bool FDeleted = false;
    std::string FId;
    std::string F_Object;
};

class TwynOpenAIClass_Response_FineTune_HyperParams : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_FineTune_HyperParams() = default;
    explicit TwynOpenAIClass_Response_FineTune_HyperParams(const std::string& aJSON);

    int32_t BatchSize() const { return FBatchSize; }
    void SetBatchSize(int32_t Value) { FBatchSize = Value; }
    double LearningRateMultiplier() const { return FLearningRateMultiplier; }
    void SetLearningRateMultiplier(double Value) { FLearningRateMultiplier = Value; }
    int32_t NEpochs() const { return FNEpochs; }
    void SetNEpochs(int32_t Value) { FNEpochs = Value; }
    double PromptLossWeight() const { return FPromptLossWeight; }
    void SetPromptLossWeight(double Value) { FPromptLossWeight = Value; }

protected:
    void DoRead() override;

    int32_t FBatchSize = 0;
    double FLearningRateMultiplier = 0.0;
    int32_t FNEpochs = 0;
    double FPromptLossWeight = 0.0;
};

class TwynOpenAIClass_Response_FineTune_Event : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_FineTune_Event() = default;
    explicit TwynOpenAIClass_Response_FineTune_Event(const std::string& aJSON);

    int32_t CreatedAt() const { return FCreatedAt; }
    void SetCreatedAt(int32_t Value) { FCreatedAt = Value; }
    const std::string& Level() const { return FLevel; }
    void SetLevel(const std::string& Value) { FLevel = Value; }
    const std::string& _Message() const { return F_Message; }
    void Set_Message(const std::string& Value) { F_Message = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }

protected:
    void DoRead() override;

    int32_t FCreatedAt = 0;
    std::string FLevel;
    std::string F_Message;
    std::string F_Object;
};

class TwynOpenAIClass_Response_FineTune : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_FineTune();
    explicit TwynOpenAIClass_Response_FineTune(const std::string& aJSON);
    ~TwynOpenAIClass_Response_FineTune() override;

    // Read as a 32-bit integer.
    int64_t CreatedAt() const { return FCreatedAt; }
    void SetCreatedAt(int64_t Value) { FCreatedAt = Value; }
    TwynOpenAIArray_Response_FineTune_Event& Events() { return FEvents; }
    // Created on first use.
    TwynOpenAIClass_Response_FineTune_HyperParams* Hyperparams();
    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }
    const std::string& OrganizationId() const { return FOrganizationId; }
    void SetOrganizationId(const std::string& Value) { FOrganizationId = Value; }
    TwynOpenAIArray_Response_File& ResultFiles() { return FResultFiles; }
    const std::string& Status() const { return FStatus; }
    void SetStatus(const std::string& Value) { FStatus = Value; }
    TwynOpenAIArray_Response_File& TrainingFiles() { return FTrainingFiles; }
    int32_t UpdatedAt() const { return FUpdatedAt; }
    void SetUpdatedAt(int32_t Value) { FUpdatedAt = Value; }
    TwynOpenAIArray_Response_File& ValidationFiles() { return FValidationFiles; }

protected:
    void DoRead() override;

    int64_t FCreatedAt = 0;
    TwynOpenAIArray_Response_FineTune_Event FEvents;
    TOwned<TwynOpenAIClass_Response_FineTune_HyperParams> FHyperparams;
    std::string FId;
    std::string FModel;
    std::string F_Object;
    std::string FOrganizationId;
    TwynOpenAIArray_Response_File FResultFiles;
    std::string FStatus;
    TwynOpenAIArray_Response_File FTrainingFiles;
    int32_t FUpdatedAt = 0;
    TwynOpenAIArray_Response_File FValidationFiles;
};

class TwynOpenAIClass_Response_FineTunes : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_FineTunes();
    explicit TwynOpenAIClass_Response_FineTunes(const std::string& aJSON);
    ~TwynOpenAIClass_Response_FineTunes() override;

    TwynOpenAIArray_Response_FineTune& Data() { return FData; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }

protected:
    void DoRead() override;

    TwynOpenAIArray_Response_FineTune FData;
    std::string F_Object;
};

class TwynOpenAIClass_Response_FineTune_Events : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_FineTune_Events();
    explicit TwynOpenAIClass_Response_FineTune_Events(const std::string& aJSON);
    ~TwynOpenAIClass_Response_FineTune_Events() override;

    TwynOpenAIArray_Response_FineTune_Event& Data() { return FData; }
    const std::string& _Object() const { return F_Object; }
    void Set_Object(const std::string& Value) { F_Object = Value; }

protected:
    void DoRead() override;

    TwynOpenAIArray_Response_FineTune_Event FData;
    std::string F_Object;
};

// "hate", "hate/threatening", "self-harm", "sexual", "sexual/minors", "violence", "violence/graphic".
class TwynOpenAIClass_Response_Moderation_Results_Categories : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Moderation_Results_Categories() = default;
    explicit TwynOpenAIClass_Response_Moderation_Results_Categories(const std::string& aJSON);

    bool Hate() const { return FHate; }
    void SetHate(bool Value) { FHate = Value; }
    bool HateThreatening() const { return FHateThreatening; }
    void SetHateThreatening(bool Value) { FHateThreatening = Value; }
    bool SelfHarm() const { return FSelfHarm; }
    void SetSelfHarm(bool Value) { FSelfHarm = Value; }
    bool Sexual() const { return FSexual; }
    void SetSexual(bool Value) { FSexual = Value; }
    bool SexualMinors() const { return FSexualMinors; }
    void SetSexualMinors(bool Value) { FSexualMinors = Value; }
    bool Violence() const { return FViolence; }
    void SetViolence(bool Value) { FViolence = Value; }
    bool ViolenceGraphic() const { return FViolenceGraphic; }
    void SetViolenceGraphic(bool Value) { FViolenceGraphic = Value; }

protected:
    void DoRead() override;

    bool FHate = false;
    bool FHateThreatening = false;
    bool FSelfHarm = false;
    bool FSexual = false;
    bool FSexualMinors = false;
    bool FViolence = false;
    bool FViolenceGraphic = false;
};

// The same keys as the categories, as scores.
class TwynOpenAIClass_Response_Moderation_Results_CategoryScores : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Moderation_Results_CategoryScores() = default;
    explicit TwynOpenAIClass_Response_Moderation_Results_CategoryScores(const std::string& aJSON);

    double Hate() const { return FHate; }
    void SetHate(double Value) { FHate = Value; }
    double HateThreatening() const { return FHateThreatening; }
    void SetHateThreatening(double Value) { FHateThreatening = Value; }
    double SelfHarm() const { return FSelfHarm; }
    void SetSelfHarm(double Value) { FSelfHarm = Value; }
    double Sexual() const { return FSexual; }
    void SetSexual(double Value) { FSexual = Value; }
    double SexualMinors() const { return FSexualMinors; }
    void SetSexualMinors(double Value) { FSexualMinors = Value; }
    double Violence() const { return FViolence; }
    void SetViolence(double Value) { FViolence = Value; }
    double ViolenceGraphic() const { return FViolenceGraphic; }
    void SetViolenceGraphic(double Value) { FViolenceGraphic = Value; }

protected:
    void DoRead() override;

    double FHate = 0.0;
    double FHateThreatening = 0.0;
    double FSelfHarm = 0.0;
    double FSexual = 0.0;
    double FSexualMinors = 0.0;
    double FViolence = 0.0;
    double FViolenceGraphic = 0.0;
};

class TwynOpenAIClass_Response_Moderation_Results : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Moderation_Results();
    explicit TwynOpenAIClass_Response_Moderation_Results(const std::string& aJSON);
    ~TwynOpenAIClass_Response_Moderation_Results() override;

    // Both created on first use.
    TwynOpenAIClass_Response_Moderation_Results_Categories* Categories();
    TwynOpenAIClass_Response_Moderation_Results_CategoryScores* CategoryScores();
    bool Flagged() const { return FFlagged; }
    void SetFlagged(bool Value) { FFlagged = Value; }

protected:
    void DoRead() override;

    TOwned<TwynOpenAIClass_Response_Moderation_Results_Categories> FCategories;
    TOwned<TwynOpenAIClass_Response_Moderation_Results_CategoryScores> FCategoryScores;
    bool FFlagged = false;
};

class TwynOpenAIClass_Response_Moderation : public TwynOpenAIClass {
public:
    TwynOpenAIClass_Response_Moderation();
    explicit TwynOpenAIClass_Response_Moderation(const std::string& aJSON);
    ~TwynOpenAIClass_Response_Moderation() override;

    const std::string& Id() const { return FId; }
    void SetId(const std::string& Value) { FId = Value; }
    const std::string& Model() const { return FModel; }
    void SetModel(const std::string& Value) { FModel = Value; }
    TwynOpenAIArray_Response_Moderation_Results& Results() { return FResults; }

protected:
    void DoRead() override;

    std::string FId;
    std::string FModel;
    TwynOpenAIArray_Response_Moderation_Results FResults;
};

// ---------------------------------------------------------------------------------------------------
// The client
//
// Four classes on the REST base: the base (options, base URL, headers, request builders, retry loop),
// the methods (one raw operation per endpoint, returning the answer text, and the microphone
// recorder), the basic methods (underscore operations that build small JSON bodies from plain
// arguments) and the typed client (request object in, new response object out; the caller owns it).
// Every call blocks the calling thread; the options must not change while a call runs.
//
// Base URL: OpenAIOptions().BaseURL, "https://api.openai.com" unless set; the methods class adds "/v1".
// The environment variable OPENAI_BASE_URL, when set and not empty, replaces the methods class's
// whole base URL as other clients of the API read it (it includes the version path, e.g.
// "https://127.0.0.1:8443/v1").
//
// Failures: an error answer raises EIdHTTPProtocolException (status line + ". " + body) after the
// retry loop gives up, other network and TLS errors are raised at once; with OnHTTPAPIException
// assigned they go there instead (nothing is retried; raw results are then empty text and typed
// results objects read from empty text).

class TwynHTTPOpenAILog_Options : public TPersistent {
public:
    // Log each request and response to FileName (the bearer key is masked by the log).
    bool Enabled = false;
    std::string FileName;

    // Copies both from another log options object; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;
};

class TwynHTTPOpenAIRetry_Options : public TPersistent {
public:
    // Resend a request that got an error answer.
    bool Enabled = false;
    // Resends after the first attempt, so at most Retries + 1 requests.
    int32_t Retries = 3;
    // Milliseconds to sleep after a 429 (too many requests) answer; other statuses resend at once.
    int32_t Wait = 10000;

    // Copies the three from another retry options object; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;
};

// The public service's base URL (without the version path).
constexpr const char* wynOpenAIDefaultBaseURL = "https://api.openai.com";

class TwynHTTPOpenAI_Options : public TPersistent {
public:
    TwynHTTPOpenAI_Options();
    ~TwynHTTPOpenAI_Options() override;

    // Sent as the bearer token; never logged in clear.
    std::string ApiKey;
    // Sent as "OpenAI-Organization" when not empty.
    std::string Organization;
    // Scheme and host of the service, without the version path.
    std::string BaseURL = wynOpenAIDefaultBaseURL;

    TwynHTTPOpenAILog_Options& LogOptions() { return *FLogOptions; }
    const TwynHTTPOpenAILog_Options& LogOptions() const { return *FLogOptions; }
    void SetLogOptions(const TwynHTTPOpenAILog_Options& Value) { FLogOptions->Assign(&Value); }
    TwynHTTPOpenAIRetry_Options& RetryOptions() { return *FRetryOptions; }
    const TwynHTTPOpenAIRetry_Options& RetryOptions() const { return *FRetryOptions; }
    void SetRetryOptions(const TwynHTTPOpenAIRetry_Options& Value) { FRetryOptions->Assign(&Value); }

    // Copies ApiKey, Organization, BaseURL, LogOptions and RetryOptions from another OpenAI options
    // object; other sources go to TPersistent.
    void Assign(const TPersistent* Source) override;

private:
    std::unique_ptr<TwynHTTPOpenAILog_Options> FLogOptions;
    std::unique_ptr<TwynHTTPOpenAIRetry_Options> FRetryOptions;
};

class TwynHTTP_API_OpenAI_Base : public TwynHTTPAPI_client {
public:
    explicit TwynHTTP_API_OpenAI_Base(TComponent* aOwner);
    ~TwynHTTP_API_OpenAI_Base() override;

    TwynHTTPOpenAI_Options& OpenAIOptions() { return *FOpenAIOptions; }
    void SetOpenAIOptions(const TwynHTTPOpenAI_Options& Value) { FOpenAIOptions->Assign(&Value); }

    // OpenAIOptions().BaseURL without a trailing "/".
    virtual std::string GetBaseURL();

protected:
    // "GET", "POST" (HTTP/1.0, the body or the multipart stream) or "DELETE" (no body), resent on error
    // answers as RetryOptions say. The multipart stream is read again from its start for each attempt.
    virtual std::string DispatchWithRetry(const std::string& aMethod, const std::string& aURL,
                                          const TStrings* aHeaders, const std::string& aBody,
                                          TIdMultiPartFormDataStream* aMultipart);
    // Each: SyncLogOptions, URL = GetBaseURL + aPath (+ "?" + aQuery when given), the authorization
    // headers, then DispatchWithRetry. BuildPostJSON adds "Content-Type: application/json".
    virtual std::string BuildGet(const std::string& aPath, const std::string& aQuery = {});
    virtual std::string BuildPostJSON(const std::string& aPath, const std::string& aBody,
                                      const std::string& aQuery = {});
    // Posts the members of the JSON text as multipart/form-data, in document order: "image" and
    // "file" as file parts (the value names the file; content type by its extension; a file that
    // cannot be opened raises EFOpenError before anything is sent), every other member as a form
    // field whose value is percent-encoded (URLEncodeText).
    virtual std::string BuildMultipart(const std::string& aPath, const std::string& aJSON,
                                       const std::string& aQuery = {});
    virtual std::string BuildDelete(const std::string& aPath, const std::string& aQuery = {});

    // Takes over the log options when their Enabled differs from the REST base's log switch.
    void SyncLogOptions();

private:
    std::string MakeURL(const std::string& aPath, const std::string& aQuery);
    void AddAuthHeaders(TStrings& aHeaders) const;

    std::unique_ptr<TwynHTTPOpenAI_Options> FOpenAIOptions;
};

class TwynHTTP_API_OpenAI_Base_Methods : public TwynHTTP_API_OpenAI_Base {
public:
    using TwynHTTP_API_OpenAI_Base::TwynHTTP_API_OpenAI_Base;

    // $OPENAI_BASE_URL when set, else the base's URL + "/v1".
    std::string GetBaseURL() override;

    // Records aTime milliseconds from the capture device (TWaveRecorder::DefaultDevice) into the WAV
    // file aFileName, blocking. Raises "MCI error" when the device does not open or the file is not
    // written, "MCI error. No microphone connected to the computer?" when the device gives no audio.
    virtual void RecordMicrophone(const std::string& aFileName, int32_t aTime);

    // Raw operations: the answer's text. aJSON of the multipart ones is the request document whose
    // "image" and "file" members name files. Ids and names go into the path as given.
    virtual std::string APIListModels();
    virtual std::string APIGetModel(const std::string& aModel);
    virtual std::string APICompletions(const std::string& aBody);
    virtual std::string APIEdits(const std::string& aBody);
    virtual std::string APIImageGenerations(const std::string& aBody);
    virtual std::string APIImageEdits(const std::string& aJSON);
    virtual std::string APIImageVariations(const std::string& aJSON);
    virtual std::string APIEmbeddings(const std::string& aBody);
    virtual std::string APITranscriptions(const std::string& aJSON);
    virtual std::string APITranslations(const std::string& aJSON);
    virtual std::string APIListFiles();
    virtual std::string APIUploadFile(const std::string& aJSON);
    virtual std::string APIDeleteFile(const std::string& aFileId);
    virtual std::string APIRetrieveFile(const std::string& aFileId);
    virtual std::string APIRetrieveFileContent(const std::string& aFileId);
    virtual std::string APICreateFineTune(const std::string& aBody);
    virtual std::string APIListFineTunes();
    virtual std::string APIRetrieveFineTune(const std::string& aFineTuneId);
    // A POST with the JSON content type and an empty body.
    virtual std::string APICancelFineTune(const std::string& aFineTuneId);
    virtual std::string APIListFineTuneEvents(const std::string& aFineTuneId);
    virtual std::string APIDeleteFineTuneModel(const std::string& aModel);
    virtual std::string APIModerations(const std::string& aBody);
    std::string APIChatCompletions(const std::string& aBody);
};

class TwynHTTP_API_OpenAI_Base_Methods_Basic : public TwynHTTP_API_OpenAI_Base_Methods {
public:
    using TwynHTTP_API_OpenAI_Base_Methods::TwynHTTP_API_OpenAI_Base_Methods;

    // Bodies of JSON strings built from the arguments (texts as given), members in the order named.
    std::string _GetModels();
    std::string _GetModel(const std::string& aModel);
    // "model", "prompt".
    std::string _CreateCompletion(const std::string& aModel, const std::string& aPrompt);
    // "model", "instruction", and "input" when aInput is not empty.
    virtual std::string _CreateEdit(const std::string& aModel, const std::string& aInstruction,
                                    const std::string& aInput);
    std::string _CreateImage(const std::string& aPrompt);
    std::string _CreateImageEdit(const std::string& aImage, const std::string& aPrompt);
    std::string _CreateImageVariations(const std::string& aImage);
    std::string _CreateEmbeddings(const std::string& aModel, const std::string& aInput);
    // "file", "model".
    std::string _CreateTranscriptionFromFile(const std::string& aModel, const std::string& aFilename);
    // Records aTime ms into "wynTranscription.wav" of the recording folder (see
    // detail::OpenAIRecordingFile), then sends it. Raises "The audio file has not been created." when
    // the file is missing after recording.
    std::string _CreateTranscription(const std::string& aModel, int32_t aTime);
    std::string _CreateTranslationFromFile(const std::string& aModel, const std::string& aFilename);
    // The same with "wynTranslation.wav".
    std::string _CreateTranslation(const std::string& aModel, int32_t aTime);
    std::string _ListFiles();
    // "file", "purpose".
    std::string _UploadFile(const std::string& aFilename, const std::string& aPurpose);
    std::string _DeleteFile(const std::string& aFileId);
    std::string _RetrieveFile(const std::string& aFileId);
    std::string _RetrieveFileContent(const std::string& aFileId);
    std::string _CreateFineTune(const std::string& aTrainingFile);
    std::string _ListFineTunes();
    std::string _RetrieveFineTune(const std::string& aFineTuneId);
    std::string _CancelFineTune(const std::string& aFineTuneId);
    std::string _ListFineTuneEvents(const std::string& aFineTuneId);
    std::string _DeleteFineTuneModel(const std::string& aModel);
    std::string _CreateModeration(const std::string& aInput);
    // "model", then "messages" with one object: "role" = aRole, "content" = aMessage.
    std::string _CreateChatCompletion(const std::string& aModel, const std::string& aMessage,
                                      const std::string& aRole);

protected:
    // Records into the named file of the recording folder and returns its path.
    std::string RecordToTempFile(const std::string& aName, int32_t aTime);
};

class TwynHTTP_API_OpenAI : public TwynHTTP_API_OpenAI_Base_Methods_Basic {
public:
    using TwynHTTP_API_OpenAI_Base_Methods_Basic::TwynHTTP_API_OpenAI_Base_Methods_Basic;

    // Each sends the request's AsString and returns a new response object read from the answer. An
    // answer that does not read whole as one JSON document (cut off, trailing text, no JSON) raises
    // Exception instead of giving an object of defaults. Not checked: the empty text of a call whose
    // failure OnHTTPAPIException was told of, and audio answers in a plain-text ResponseFormat ("text",
    // "srt", "vtt").
    TOwned<TwynOpenAIClass_Response_Models> GetModels();
    TOwned<TwynOpenAI_Response_Model_Class> GetModel(const std::string& aModel);
    TOwned<TwynOpenAIClass_Response_Completion>
    CreateCompletion(TwynOpenAIClass_Request_Completion& aRequest);
    TOwned<TwynOpenAIClass_Response_Edit> CreateEdit(TwynOpenAIClass_Request_Edit& aRequest);
    TOwned<TwynOpenAIClass_Response_Image> CreateImage(TwynOpenAIClass_Request_Image& aRequest);
    TOwned<TwynOpenAIClass_Response_Image_Edit> CreateImageEdit(TwynOpenAIClass_Request_Image_Edit& aRequest);
    TOwned<TwynOpenAIClass_Response_Image_Variation>
    CreateImageVariation(TwynOpenAIClass_Request_Image_Variation& aRequest);
    TOwned<TwynOpenAIClass_Response_Embeddings>
    CreateEmbeddings(TwynOpenAIClass_Request_Embeddings& aRequest);
    TOwned<TwynOpenAIClass_Response_Transcription>
    CreateTranscriptionFromFile(TwynOpenAIClass_Request_Transcription& aRequest);
    // With an empty FileName: records aTime ms into the temporary "wynTranscription.wav", stores its
    // path in the request's FileName and sends it. A request that names a file is sent from that file
    // without recording.
    TOwned<TwynOpenAIClass_Response_Transcription>
    CreateTranscription(TwynOpenAIClass_Request_Transcription& aRequest, int32_t aTime);
    TOwned<TwynOpenAIClass_Response_Translation>
    CreateTranslationFromFile(TwynOpenAIClass_Request_Translation& aRequest);
    // The same with "wynTranslation.wav".
    TOwned<TwynOpenAIClass_Response_Translation>
    CreateTranslation(TwynOpenAIClass_Request_Translation& aRequest, int32_t aTime);
    TOwned<TwynOpenAIClass_Response_Files> ListFiles();
    TOwned<TwynOpenAIClass_Response_File> UploadFile(TwynOpenAIClass_Request_UploadFile& aRequest);
    TOwned<TwynOpenAIClass_Response_Delete> DeleteFile(const std::string& aFileId);
    TOwned<TwynOpenAIClass_Response_File> RetrieveFile(const std::string& aFileId);
    std::string RetrieveFileContent(const std::string& aFileId);
    TOwned<TwynOpenAIClass_Response_FineTune> CreateFineTune(TwynOpenAIClass_Request_FineTune& aRequest);
    TOwned<TwynOpenAIClass_Response_FineTunes> ListFineTunes();
    TOwned<TwynOpenAIClass_Response_FineTune> RetrieveFineTune(const std::string& aFineTuneId);
    TOwned<TwynOpenAIClass_Response_FineTune> CancelFineTune(const std::string& aFineTuneId);
    TOwned<TwynOpenAIClass_Response_FineTune_Events> ListFineTuneEvents(const std::string& aFineTuneId);
    TOwned<TwynOpenAIClass_Response_Delete> DeleteFineTuneModel(const std::string& aModel);
    TOwned<TwynOpenAIClass_Response_Moderation>
    CreateModeration(TwynOpenAIClass_Request_Moderation& aRequest);
    TOwned<TwynOpenAIClass_Response_ChatCompletion>
    CreateChatCompletion(TwynOpenAIClass_Request_ChatCompletion& aRequest);
};

namespace detail {

// How the retry loop sleeps (replaceable by tests to count the sleeps); the default blocks the thread.
using TOpenAIRetrySleep = void (*)(int32_t aMilliseconds);
extern TOpenAIRetrySleep OpenAIRetrySleep;

// The folder of the temporary recordings, with a trailing "/": $TEMP, else $TMPDIR, else a folder of
// this user ($XDG_RUNTIME_DIR, else /tmp/wyn-<uid>, made with owner-only access).
std::string OpenAIRecordingFolder();
// The path of aName in that folder, made ready for a recording: a leftover file is removed only when
// it is a regular file of this user, then the file is created anew, exclusively and readable by its
// owner only. Anything else there (a link, a folder, another user's file) raises Exception and is left
// in place.
std::string OpenAIRecordingFile(const std::string& aName);

} // namespace detail

} // namespace wyn
