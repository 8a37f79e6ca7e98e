/*
 * Checks that the tools' settings survive a save and a load, and that the two API keys never land
 * in the ini file as plain text. The tests load the file into a form's controls, and those about
 * saving write it back from the same controls. Results are judged by the file's raw bytes or by a
 * second form that loads them afresh. The ini file and the key storage sit in folders of the
 * test's own, so one test's keys can't reach another.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "apps/common/ToolSettings.h"
#include "platform/forms/Forms.h"
#include "platform/forms/StdCtrls.h"
#include "platform/os/ProtectedStorage.h"
#include "platform/rtl/IniFiles.h"
#include "support/TestSupport.h"

using namespace wyn;
using wyn::test::ReadFileBytes;
using wyn::test::WriteFileBytes;

namespace {
// The eight settings controls on a form, with change counters like the tools' handlers.
struct SettingsForm : TForm {
    // The loop runs over the addresses of the seven edit pointers, so one body both creates each
    // control and stores it in C.
    explicit SettingsForm() : TForm(nullptr) {
        for (TEdit** e : {&C.APIKey, &C.FileInputFilename, &C.FileVectorFilename, &C.PineconeApiKey,
                          &C.PineconeEnvironment, &C.PineconeIndexName, &C.PineconeProjectId}) {
            *e = new TEdit(this);
            (*e)->SetParent(this);
            (*e)->OnChange = [this](TObject*) { ++EditChanges; };
        }
        C.Database = new TComboBox(this);
        C.Database->SetParent(this);
        C.Database->Items().Add("File");
        C.Database->Items().Add("Pinecone");
        C.Database->SetItemIndex(0);
        // Attached after the first selection, so ComboChanges starts at 0 and counts only what
        // loading or a test does later.
        C.Database->OnChange = [this](TObject*) { ++ComboChanges; };
    }
    TToolSettingsControls C;
    int EditChanges = 0;
    int ComboChanges = 0;
};

class ToolSettingsTest : public testing::Test {
protected:
    void SetUp() override {
        // Both variables must be set before a test's first load or save: without the bus address
        // the desktop session's own services aren't found through it, and key data goes below
        // Data.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("XDG_DATA_HOME", Data.Path().c_str(), 1);
        Ini = Dir.File("corpusmill.ini");
    }
    wyn::test::TempDir Dir, Data;
    std::string Ini;
};
} // namespace

TEST_F(ToolSettingsTest, FirstStartShowsDefaultsAndClosingWritesSixPlainKeys) {
    {
        SettingsForm f;
        LoadToolSettings(Ini, f.C);
        EXPECT_EQ(f.C.Database->Text(), "File");
        EXPECT_EQ(f.C.FileInputFilename->Text(), "wynEmbeddings.wynif");
        EXPECT_EQ(f.C.FileVectorFilename->Text(), "wynEmbeddings.wynvf");
        EXPECT_EQ(f.C.PineconeEnvironment->Text(), "us-west4-gcp-free");
        EXPECT_EQ(f.ComboChanges, 0);
        f.C.APIKey->SetText("sk-secret");
        f.C.PineconeApiKey->SetText("pc-secret");
        SaveToolSettings(Ini, f.C);
    }
    std::string text = ReadFileBytes(Ini);
    // TYPE is the combo box's item index, 0 for "File". Empty fields still get their key, as
    // INDEX_NAME and PROJECT_ID show.
    EXPECT_EQ(text, "[DB]\nTYPE=0\n\n[DB.FILE]\nINPUT_FILENAME=wynEmbeddings.wynif\n"
                    "VECTOR_FILENAME=wynEmbeddings.wynvf\n\n[DB.PINECONE]\nENVIRONMENT=us-west4-gcp-free\n\n"
                    "[DB.PINECONE.INDEX]\nINDEX_NAME=\nPROJECT_ID=\n");
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // The file was just shown to hold no key, so what this form displays must come from storage
    // outside it.
    SettingsForm again;
    LoadToolSettings(Ini, again.C);
    EXPECT_EQ(again.C.APIKey->Text(), "sk-secret");
    EXPECT_EQ(again.C.PineconeApiKey->Text(), "pc-secret");
}

TEST_F(ToolSettingsTest, PlainKeyFromAnEarlierVersionIsUsedThenMovedOut) {
    WriteFileBytes(Ini, "[OPENAI]\r\nAPI_KEY=sk-old\r\n[DB]\r\nTYPE=1\r\n[Mine]\r\nx=1\r\n");
    {
        SettingsForm f;
        LoadToolSettings(Ini, f.C);
        EXPECT_EQ(f.C.APIKey->Text(), "sk-old");
        EXPECT_EQ(f.C.Database->ItemIndex(), 1);
        EXPECT_EQ(f.ComboChanges, 0);
        SaveToolSettings(Ini, f.C);
    }
    std::string text = ReadFileBytes(Ini);
    EXPECT_EQ(text.find("sk-old"), std::string::npos);
    // A section the tools don't know must come through the save with its CRLF line ends intact.
    EXPECT_NE(text.find("[Mine]\r\nx=1\r\n"), std::string::npos);
    SettingsForm again;
    LoadToolSettings(Ini, again.C);
    EXPECT_EQ(again.C.APIKey->Text(), "sk-old");
}

TEST_F(ToolSettingsTest, TypeOutsideTheListSelectsNothingAndBadTypeReadsAsFile) {
    // With two items in the list, 7 is a number but out of range and gives -1, "x" is no number
    // and falls back to 0, and 1 selects "Pinecone".
    for (auto [value, index] : {std::pair{"7", -1}, std::pair{"x", 0}, std::pair{"1", 1}}) {
        WriteFileBytes(Ini, std::string("[DB]\nTYPE=") + value + "\n");
        SettingsForm f;
        LoadToolSettings(Ini, f.C);
        EXPECT_EQ(f.C.Database->ItemIndex(), index) << value;
    }
}

TEST_F(ToolSettingsTest, SaveThatCannotWriteRaisesAndKeepsTheOldFile) {
    WriteFileBytes(Ini, "[DB]\nTYPE=1\n");
    SettingsForm f;
    LoadToolSettings(Ini, f.C);
    // Makes the pending save differ from the file: had it got through, the file would read TYPE=0.
    f.C.Database->SetItemIndex(0);
    {
        // A disk that takes no more bytes.
        wyn::test::FileSizeLimit full(1);
        EXPECT_THROW(SaveToolSettings(Ini, f.C), EIniFileException);
    }
    EXPECT_EQ(ReadFileBytes(Ini), "[DB]\nTYPE=1\n");
}
