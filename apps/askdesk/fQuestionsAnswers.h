// askdesk's main window: embeds a question, takes the stored chunk nearest to it as context, asks the
// chat-completion endpoint with a fixed prompt and shows the exchange in the log pane.
//
// With "Pinecone" the index answers with the id of the nearest vector, and the context is the line of
// that number in the index's chunk-text file (PineconeChunkFile; corpusmill writes the chunks there in
// the order of their ids). The context goes into the prompt as JSON string content whatever the chunk
// file holds. An empty question asks nothing; a database with nothing to read (File: either file of the
// pair missing or empty; Pinecone: the chunk-text file missing) raises ENoDatabase and an empty OpenAI
// key ENoOpenAIKey, both before any request. A query answer that does not read whole, or whose match
// names no line of the chunk file, is an "[error]" line in the log pane and no chat request goes out.
// An error goes to the application's handler, which shows it; the "[me]" line stays in the log and the
// question in its field.
#pragma once

#include <string>

#include "ai/wynAI.h"
#include "apps/common/ToolWindow.h"
#include "platform/forms/ExtCtrls.h"
#include "platform/forms/StdCtrls.h"
#include "platform/rtl/SysUtils.h"

namespace wyn {

// A Pinecone match whose id names no line of the chunk-text file: the file does not belong to the index.
WYN_DECLARE_EXCEPTION(EChunkFileMismatch, EListError);
// The chosen database has no file to read: asking would send the question without any context.
WYN_DECLARE_EXCEPTION(ENoDatabase, Exception);
// The Pinecone query answer is not one whole JSON document (cut off on the way, or no JSON at all):
// whatever it seems to hold, asking with it would give a confident answer without its context.
WYN_DECLARE_EXCEPTION(EPineconeAnswer, Exception);

// The prompt around the context and the question; each "\n" is a backslash and an n, the line-break
// escape of the request's JSON string.
extern const char* const
    PromptBeforeContext; // "Answer the question based on the context below.\n\nContext:\n"
extern const char* const PromptBeforeQuestion; // "\nQuestion:"
extern const char* const PromptAfterQuestion;  // "\nAnswer:"

// The settings edits, the database pages, the log pane and the two stores come from TToolWindow.
class TFRMQuestionsAnswers : public TToolWindow {
public:
    explicit TFRMQuestionsAnswers(TComponent* AOwner);

    TPanel* pnlTop;
    TLabel* Label1;
    TLabel* Label5;
    TLabel* lblWarning;
    TLabel* Label6;
    TComboBox* cboPredefinedAnswers;
    TLabel* Label2;
    TEdit* txtQuestion;
    TButton* btnAskChatGPT;
    TLabel* Label3;
    TLabel* Label4;

    TwynAIOpenAIChatBot* ChatBot;
    TwynAIOpenAIEmbeddings* Embeddings;

    void FormCreate(TObject* Sender);
    void cboDatabaseChange(TObject* Sender);
    void cboPredefinedAnswersChange(TObject* Sender);
    void btnAskChatGPTClick(TObject* Sender);
    void ChatBotChatCompletion(TObject* Sender, const std::string& Role, const std::string& Content);
    void txtAPIKeyChange(TObject* Sender);

    // Appends aText to the log pane as a new line; each line break of it starts a line of its own.
    void AddLogLine(const std::string& aText);
    // Raises ENoDatabase, naming the file, when the chosen database has nothing to read.
    void CheckDatabaseFiles();
    // The chunk of the first match of a Pinecone query answer: the line of that id (0-based) in the
    // index's chunk-text file. Empty text when the answer has no match. An answer that does not read
    // whole raises EPineconeAnswer; a missing file raises the platform's file error; an id that names no
    // line raises EChunkFileMismatch.
    std::string ContextFromPineconeMatch(const std::string& aResponse);
};

// A stored chunk (escaped already, or damaged, or edited by hand) as JSON string content: its escapes
// decoded, then the text escaped again; a text whose escapes do not decode is escaped as it stands.
std::string ContextAsJSONString(const std::string& aStored);

// The id of the first element of the "matches" array of a query answer; empty when there is none.
// Raises EPineconeAnswer when the answer is not one whole JSON object.
std::string FirstPineconeMatchId(const std::string& aResponse);

} // namespace wyn
