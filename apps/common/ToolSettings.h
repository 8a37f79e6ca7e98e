// The settings file both tools share: the executable's path with ".ini", sections "OPENAI", "DB",
// "DB.FILE", "DB.PINECONE" and "DB.PINECONE.INDEX". The two API keys never stay in the file: they are
// kept in protected storage (TProtectedStorage), and a plain key found in an older file is used and
// moved there at the next save.
#pragma once

#include <string>

namespace wyn {

class TEdit;
class TComboBox;

// The eight controls the settings are read into and saved from.
struct TToolSettingsControls {
    TEdit* APIKey = nullptr;
    TComboBox* Database = nullptr;
    TEdit* FileInputFilename = nullptr;
    TEdit* FileVectorFilename = nullptr;
    TEdit* PineconeApiKey = nullptr;
    TEdit* PineconeEnvironment = nullptr;
    TEdit* PineconeIndexName = nullptr;
    TEdit* PineconeProjectId = nullptr;
};

// The running executable's path with its extension replaced by ".ini".
std::string ToolSettingsFileName();

// Reads the file (a missing file reads as empty) into the controls in table order: texts through the
// edits (so their change handlers run), "TYPE" into the drop-down without its change handler.
void LoadToolSettings(const std::string& FileName, const TToolSettingsControls& Controls);

// Writes the six plain keys, stores the two API keys in protected storage and removes plain keys from
// the file once stored. The file is written once; when it cannot be written this raises
// EIniFileException and the old file stays as it was.
void SaveToolSettings(const std::string& FileName, const TToolSettingsControls& Controls);

// The protected-storage item that holds one of a settings file's API keys.
std::string ToolSecretItem(const std::string& FileName, const std::string& Section);

} // namespace wyn
