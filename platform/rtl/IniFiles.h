// INI files: "[section]" lines, then "key=value" lines. Section and key names match without regard to
// case; values run to the end of the line (blanks around them are dropped, nothing is unquoted).
// Every write goes straight to the file (unless AutoUpdate is off), keeping the other lines, unknown sections
// and keys and their order as they were.
#pragma once

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/System.h"

namespace wyn {

WYN_DECLARE_EXCEPTION(EIniFileException, Exception);

class TIniFile : public TObject {
public:
    // A missing file reads as empty; it is created by the first write.
    explicit TIniFile(std::string FileName);
    const std::string& FileName() const { return FFileName; }

    std::string ReadString(const std::string& Section, const std::string& Ident,
                           const std::string& Default) const;
    // A value that is not a decimal (or $hex) integer gives Default.
    int32_t ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) const;
    bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;
    bool SectionExists(const std::string& Section) const;
    bool ValueExists(const std::string& Section, const std::string& Ident) const;
    std::vector<std::string> ReadSection(const std::string& Section) const;
    std::vector<std::string> ReadSections() const;

    // These raise EIniFileException "Unable to write to <file>" when the file cannot be written; the
    // file on disk then stays as it was.
    void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
    void WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value);
    void WriteBool(const std::string& Section, const std::string& Ident, bool Value);
    void DeleteKey(const std::string& Section, const std::string& Ident);
    void EraseSection(const std::string& Section);

    // With AutoUpdate false, writes change only the copy in memory until UpdateFile saves them all at
    // once (so a failed save leaves the whole old file).
    bool AutoUpdate = true;
    void UpdateFile();

private:
    // Index of the section's header line, or -1.
    int FindSection(const std::string& Section) const;
    // Index of the key's line inside the section starting at `header`, or -1.
    int FindKey(int header, const std::string& Ident) const;
    int SectionEnd(int header) const;
    void Save();

    std::string FFileName;
    std::vector<std::string> FLines;
    bool FCRLF = false;
};

} // namespace wyn
