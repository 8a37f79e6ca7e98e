// The whole road from a text to an answer: corpusmill's window builds the database from a long text that
// Debian ships, askdesk's window asks a question whose answer lies in one known chunk, and the chat
// request that reaches the fake service carries exactly that chunk as its context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "AppsTestSupport.h"
#include "apps/askdesk/fQuestionsAnswers.h"
#include "apps/corpusmill/fOpenAIEmbeddings.h"

using namespace wyn;
using namespace wyn::test;
using testing::HasSubstr;

namespace {

const char* const kGPL3 = "/usr/share/common-licenses/GPL-3";
const char* const kApache2 = "/usr/share/common-licenses/Apache-2.0";

// Its distinctive words ("technological", "circumvention", "consumer") occur in the GPL's second chunk
// only: the section on users' legal rights against anti-circumvention law.
const std::string kGPLQuestion =
    "Which technological measures count as circumvention for a consumer product?";
// "accepting", "redistributing", "enclosed" and "brackets" occur in the Apache licence's second chunk
// only: accepting warranty, and the appendix's boilerplate fields in brackets.
const std::string kApacheQuestion = "Is accepting warranty when redistributing enclosed in brackets?";

std::string PromptAsRead(const std::string& context, const std::string& question) {
    return "Answer the question based on the context below.\n\nContext:\n" + context +
           "\nQuestion:" + question + "\nAnswer:";
}

std::vector<std::string> CrLfLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = ReadFileBytes(path);
    for (size_t start = 0; start < text.size();) {
        size_t e = text.find("\r\n", start);
        lines.push_back(text.substr(start, e == std::string::npos ? std::string::npos : e - start));
        if (e == std::string::npos) break;
        start = e + 2;
    }
    return lines;
}

class ToolsEndToEnd : public ToolWindowTest {
protected:
    // askdesk asks one question; the prompt of the one chat request it sent.
    std::string Ask(TFRMQuestionsAnswers* desk, const std::string& question) {
        Fake->ClearRequests();
        desk->txtQuestion->SetText(question);
        desk->btnAskChatGPT->Click();
        auto chats = Requests("/v1/chat/completions");
        if (chats.size() != 1) return "<" + std::to_string(chats.size()) + " chat requests>";
        return chats[0].Json["messages"][0]["content"].Text();
    }
    // Shows that the question's answer is in chunk `only` and in no other.
    static void ExpectOnlyIn(const std::vector<std::string>& chunks, size_t only, const char* word) {
        for (size_t i = 0; i < chunks.size(); ++i)
            EXPECT_EQ(chunks[i].find(word) != std::string::npos, i == only) << word << " in chunk " << i;
    }
};

} // namespace

TEST_F(ToolsEndToEnd, FileStoreRoadGivesTheChunkThatHoldsTheAnswer) {
    StartFake();
    std::string text = CopyDebianText(kGPL3, Work.Path().string(), "gpl-3.txt");
    std::vector<std::string> chunks = AsciiChunks(LoadedText(text), 8192);
    ASSERT_EQ(chunks.size(), 5u);
    ExpectOnlyIn(chunks, 1, "circumvention");

    auto* mill = OpenWindow<TFRMOpenAIEmbeddings>(WorkFile("corpusmill.ini"));
    mill->txtAPIKey->SetText("sk-end-to-end");
    AnswerDialogs(text);
    mill->btnCreateEmbeddingsFromFile->Click();
    CloseWindow(mill);
    ASSERT_TRUE(Messages.empty()) << Messages[0];
    EXPECT_EQ(Requests("/v1/embeddings").size(), 5u);
    EXPECT_EQ(CrLfLines(WorkFile("wynEmbeddings.wynif")).size(), 5u);

    auto* desk = OpenWindow<TFRMQuestionsAnswers>(WorkFile("askdesk.ini"));
    desk->txtAPIKey->SetText("sk-end-to-end");
    EXPECT_EQ(Ask(desk, kGPLQuestion), PromptAsRead(chunks[1], kGPLQuestion));
    EXPECT_TRUE(Messages.empty());
    ASSERT_GE(desk->memoLog->Lines().Count(), 2);
    EXPECT_EQ(desk->memoLog->Lines().Strings(0), "[me] " + kGPLQuestion);
    EXPECT_EQ(desk->memoLog->Lines().Strings(1),
              "[assistant] echo: Answer the question based on the context below.");
    CloseWindow(desk);
}

TEST_F(ToolsEndToEnd, PineconeRoadGivesTheRightChunkAcrossTwoCorpusmillProcesses) {
    StartFake();
    std::string gpl = CopyDebianText(kGPL3, Work.Path().string(), "gpl-3.txt");
    std::string apache = CopyDebianText(kApache2, Work.Path().string(), "apache-2.0.txt");
    std::vector<std::string> chunks = AsciiChunks(LoadedText(gpl), 8192);
    std::vector<std::string> apacheChunks = AsciiChunks(LoadedText(apache), 8192);
    ASSERT_EQ(chunks.size(), 5u);
    ASSERT_EQ(apacheChunks.size(), 2u);
    chunks.insert(chunks.end(), apacheChunks.begin(), apacheChunks.end());
    ExpectOnlyIn(chunks, 1, "circumvention");
    ExpectOnlyIn(chunks, 6, "brackets");

    // corpusmill's settings as a user leaves them: "Pinecone", a chunk-text file of its own, and keys
    // written plainly by an earlier version (the first run moves them into protected storage).
    // The program reads the settings beside its executable: a copy in the test's folder has its own.
    std::string program = WorkFile("corpusmill");
    std::filesystem::copy_file(WYN_CORPUSMILL_RUN, program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    std::string ini = WorkFile("corpusmill.ini");
    WriteFileBytes(ini,
                   "[OPENAI]\nAPI_KEY=sk-end-to-end\n[DB]\nTYPE=1\n[DB.FILE]\nINPUT_FILENAME=chunks.wynif\n"
                   "[DB.PINECONE]\nAPI_KEY=pc-end-to-end\n[DB.PINECONE.INDEX]\nINDEX_NAME=docs\n"
                   "PROJECT_ID=abc123\n");
    for (const std::string& file : {gpl, apache}) {
        CommandResult run = RunCommand({program, file}, {}, std::chrono::seconds(120));
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
    }
    EXPECT_THAT(ReadFileBytes(ini), testing::Not(HasSubstr("end-to-end")));

    auto upserts = Requests("/vectors/upsert");
    ASSERT_EQ(upserts.size(), 2u);
    std::vector<std::vector<std::string>> ids;
    for (const SeenRequest& u : upserts) {
        ids.emplace_back();
        for (const JsonValue& v : u.Json["vectors"].Items())
            ids.back().push_back(v["id"].Text());
    }
    EXPECT_EQ(ids, (std::vector<std::vector<std::string>>{{"0", "1", "2", "3", "4"}, {"5", "6"}}));
    std::vector<std::string> lines = CrLfLines(WorkFile(kFakeIndexChunks));
    ASSERT_EQ(lines.size(), chunks.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(JsonValue::Parse("\"" + lines[i] + "\"").Text(), chunks[i]) << "line " << i;

    // A File run in the same folder with the same "Input Filename" builds a database of its own.
    std::string gplOnly = CopyDebianText(kGPL3, Work.Path().string(), "gpl-only.txt");
    auto* mill = OpenWindowForFake<TFRMOpenAIEmbeddings>(WorkFile("corpusmill-file.ini"));
    mill->txtFileInputFilename->SetText("chunks.wynif");
    AnswerDialogs(gplOnly);
    mill->btnCreateEmbeddingsFromFile->Click();
    CloseWindow(mill);
    ASSERT_TRUE(Messages.empty()) << Messages[0];
    EXPECT_EQ(CrLfLines(WorkFile("chunks.wynif")).size(), 5u);
    EXPECT_EQ(CrLfLines(WorkFile("wynEmbeddings.wynvf")).size(), 5u);
    EXPECT_EQ(CrLfLines(WorkFile(kFakeIndexChunks)).size(), chunks.size());

    // askdesk answers each database from its own chunks.
    WriteFileBytes(WorkFile("askdesk.ini"), "[DB]\nTYPE=1\n[DB.FILE]\nINPUT_FILENAME=chunks.wynif\n"
                                            "[DB.PINECONE.INDEX]\nINDEX_NAME=docs\nPROJECT_ID=abc123\n");
    auto* desk = OpenWindow<TFRMQuestionsAnswers>(WorkFile("askdesk.ini"));
    desk->txtAPIKey->SetText("sk-end-to-end");
    desk->txtPineconeApiKey->SetText("pc-end-to-end");
    EXPECT_EQ(Ask(desk, kApacheQuestion), PromptAsRead(chunks[6], kApacheQuestion));
    EXPECT_EQ(Ask(desk, kGPLQuestion), PromptAsRead(chunks[1], kGPLQuestion));
    desk->cboDatabase->SelectByUser(0);
    EXPECT_EQ(Ask(desk, kGPLQuestion), PromptAsRead(chunks[1], kGPLQuestion));
    EXPECT_TRUE(Messages.empty());
    CloseWindow(desk);
}
