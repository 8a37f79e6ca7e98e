// The components placed on the tools' windows: the embeddings component, the chatbot and the two
// vector stores, each the component it derives from with its settings, events and Version as they are.
#pragma once

#include "ai/wynAI_DB_Vector_File.h"
#include "ai/wynAI_DB_Vector_Pinecone.h"
#include "ai/wynAI_OpenAI_Audio_ChatBot.h"
#include "ai/wynAI_OpenAI_Embeddings.h"

namespace wyn {

class TwynAIOpenAIEmbeddings : public TwynAI_OpenAI_Embeddings {
public:
    using TwynAI_OpenAI_Embeddings::TwynAI_OpenAI_Embeddings;
};

class TwynAIOpenAIChatBot : public TwynAI_OpenAI_ChatBot {
public:
    using TwynAI_OpenAI_ChatBot::TwynAI_OpenAI_ChatBot;
};

class TwynAIDatabaseVectorFile : public TwynAI_Database_Vector_File {
public:
    using TwynAI_Database_Vector_File::TwynAI_Database_Vector_File;
};

// TwynAIDatabaseVectorPinecone comes with its store's unit.

} // namespace wyn
