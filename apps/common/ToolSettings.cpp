/*
 * Moves the settings between an INI file and the window's controls, while the two API keys take a
 * separate way through protected storage. Their item name is built from the file's path and the
 * section, so a load finds only the keys that a save under the same file name has stored. A save
 * gathers its changes in memory and writes them in one go after both keys have been dealt with.
 */
#include "apps/common/ToolSettings.h"

#include <filesystem>

#include "platform/forms/StdCtrls.h"
#include "platform/os/ProtectedStorage.h"
#include "platform/rtl/IniFiles.h"

namespace wyn {

namespace {

const char* const kDefaultInputFilename = "wynEmbeddings.wynif";
const char* const kDefaultVectorFilename = "wynEmbeddings.wynvf";
const char* const kDefaultEnvironment = "us-west4-gcp-free";

std::string LoadSecret(const TIniFile& ini, const std::string& section) {
    // A plain key in the file comes from an earlier version and still counts.
    std::string plain = ini.ReadString(section, "API_KEY", "");
    // The plain key wins over a stored one, so a key typed into the file by hand takes effect.
    if (!plain.empty()) return plain;
    return TProtectedStorage::Load(ToolSecretItem(ini.FileName(), section)).value_or("");
}

// Keeps the key in protected storage; only then may the file lose its plain copy.
bool SaveSecret(TIniFile& ini, const std::string& section, const std::string& key) {
    std::string item = ToolSecretItem(ini.FileName(), section);
    bool stored;
    if (key.empty()) {
        // An emptied edit has to erase the stored key too, or the next load would bring it back.
        TProtectedStorage::Remove(item);
        stored = true;
    } else {
        stored = TProtectedStorage::Store(item, key);
    }
    if (stored) ini.DeleteKey(section, "API_KEY");
    return stored;
}

} // namespace

std::string ToolSettingsFileName() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return exe.replace_extension(".ini").string();
}

std::string ToolSecretItem(const std::string& FileName, const std::string& Section) {
    std::error_code ec;
    // Absolute and normalised, so "a.ini" and "./a.ini" lead to the same item. Changing this
    // format would cut users off from the keys they have stored.
    std::string abs = std::filesystem::absolute(FileName, ec).lexically_normal().string();
    return "wynWebSockets settings " + abs + " [" + Section + "] API_KEY";
}

void LoadToolSettings(const std::string& FileName, const TToolSettingsControls& c) {
    TIniFile ini(FileName);
    c.APIKey->SetText(LoadSecret(ini, "OPENAI"));
    c.Database->SetItemIndex(ini.ReadInteger("DB", "TYPE", 0));
    c.FileInputFilename->SetText(ini.ReadString("DB.FILE", "INPUT_FILENAME", kDefaultInputFilename));
    c.FileVectorFilename->SetText(ini.ReadString("DB.FILE", "VECTOR_FILENAME", kDefaultVectorFilename));
    c.PineconeApiKey->SetText(LoadSecret(ini, "DB.PINECONE"));
    c.PineconeEnvironment->SetText(ini.ReadString("DB.PINECONE", "ENVIRONMENT", kDefaultEnvironment));
    c.PineconeIndexName->SetText(ini.ReadString("DB.PINECONE.INDEX", "INDEX_NAME", ""));
    c.PineconeProjectId->SetText(ini.ReadString("DB.PINECONE.INDEX", "PROJECT_ID", ""));
}

void SaveToolSettings(const std::string& FileName, const TToolSettingsControls& c) {
    TIniFile ini(FileName);
    // Holds the writes back until UpdateFile.
    ini.AutoUpdate = false;
    ini.WriteString("DB", "TYPE", IntToStr(c.Database->ItemIndex()));
    ini.WriteString("DB.FILE", "INPUT_FILENAME", c.FileInputFilename->Text());
    ini.WriteString("DB.FILE", "VECTOR_FILENAME", c.FileVectorFilename->Text());
    ini.WriteString("DB.PINECONE", "ENVIRONMENT", c.PineconeEnvironment->Text());
    ini.WriteString("DB.PINECONE.INDEX", "INDEX_NAME", c.PineconeIndexName->Text());
    ini.WriteString("DB.PINECONE.INDEX", "PROJECT_ID", c.PineconeProjectId->Text());
    // Both keys are handled before either result is tested, so a refused first key does not keep
    // the second from being stored.
    bool openAIStored = SaveSecret(ini, "OPENAI", c.APIKey->Text());
    bool pineconeStored = SaveSecret(ini, "DB.PINECONE", c.PineconeApiKey->Text());
    ini.UpdateFile();
    // Tested after UpdateFile, so the other settings reach the file even when a key is refused.
    if (!openAIStored || !pineconeStored)
        throw Exception("The API key could not be kept in protected storage; it was not saved.");
}

} // namespace wyn
