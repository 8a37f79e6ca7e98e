// What the tools' window tests share: the Qt application (offscreen) for the whole program, and a
// fixture with its own working folder, protected storage in a temporary folder, the fake OpenAI and
// Pinecone services, answered dialogs and collected message boxes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/forms/Forms.h"
#include "support/FakeServices.h"
#include "support/JsonValue.h"
#include "support/ScopedEnv.h"
#include "support/TestSupport.h"

namespace wyn::test {

// One request the fake received: its path and its body read as JSON (null for an empty body).
struct SeenRequest {
    std::string Path;
    std::string Body;
    JsonValue Json;
};

class ToolWindowTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the fake services and points both clients of this process (and its children) at them.
    void StartFake();
    std::vector<SeenRequest> Requests(const std::string& path = {}) const;

    // Creates the window as the program does, with its settings read from aIni.
    template <class F> F* OpenWindow(const std::string& aIni) {
        F* f = new F(nullptr);
        f->SettingsFileName = aIni;
        f->DoCreate();
        f->Show();
        return f;
    }
    // OpenWindow, and with the fake running, the OpenAI and Pinecone keys and the index the fake serves
    // typed into the window.
    template <class F> F* OpenWindowForFake(const std::string& aIni) {
        F* f = OpenWindow<F>(aIni);
        if (Fake) {
            f->txtAPIKey->SetText("sk-test-key-123");
            f->txtPineconeApiKey->SetText("pc-test-key-456");
            f->txtPineconeIndexName->SetText("docs");
            f->txtPineconeProjectId->SetText("abc123");
        }
        return f;
    }
    // Destroys the window (its destroy handler saves the settings).
    template <class F> void CloseWindow(F*& f) {
        TObject::Free(f);
        f = nullptr;
    }

    // The next open-file dialogs answer with aFile (nullopt: the user cancels).
    static void AnswerDialogs(std::optional<std::string> aFile);

    std::string WorkFile(const std::string& name) const { return Work.File(name); }

    TempDir Work, Data;
    std::unique_ptr<FakeServices> Fake;
    // The texts of the message boxes shown so far.
    std::vector<std::string> Messages;

private:
    std::string FOldDir;
    std::vector<std::unique_ptr<ScopedEnv>> FEnv;
};

// The chunk-text file of the index that OpenWindowForFake types in ("docs" of project "abc123" in the
// default environment), for the File page's input name "chunks.wynif".
inline const char* const kFakeIndexChunks = "chunks.pinecone.us-west4-gcp-free.docs.abc123.wynif";

// Where tests leave the windows' screenshots for people to look at.
std::string ScreenshotPath(const std::string& aName);
// Width and height of a PNG file (0, 0 when it is not one).
std::pair<int, int> PngSize(const std::string& aPath);
// A Debian text copied into the folder under aName (a long plain text for the end-to-end roads).
std::string CopyDebianText(const std::string& aSource, const std::string& aFolder, const std::string& aName);
// The text a text list loads from the file: its lines joined by CR LF, one after the last.
std::string LoadedText(const std::string& aPath);
// The chunks of ChunkSize characters the embeddings component cuts from an ASCII text.
std::vector<std::string> AsciiChunks(const std::string& aText, size_t aChunkSize);

} // namespace wyn::test
