/*
 * Keeps an INI file as a plain list of text lines and answers queries by scanning that list again,
 * so there is no parsed table to keep in step with the text. The constructor splits the file into
 * lines; readers find a header with FindSection, then look for the key between it and SectionEnd.
 * Writers edit the line list first and then call Save, which joins the lines and replaces the file
 * in one durable step. If Save throws, the writer puts its copy of the old lines back, so a failed
 * change does not linger in memory.
 */
#include "platform/rtl/IniFiles.h"

#include "platform/rtl/FileUtils.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace wyn {

namespace {

// The name is the trimmed text between "[" and the first "]"; whatever follows the bracket is
// ignored, so " [ Main ] x" yields "Main". Without a "]" the line is no header.
bool IsSectionLine(const std::string& line, std::string* name = nullptr) {
    std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[') return false;
    size_t close = t.find(']');
    if (close == std::string::npos) return false;
    if (name) *name = Trim(t.substr(1, close - 1));
    return true;
}

// Splits at the first "=", so "a = b=c" gives key "a" and value "b=c". On false, key and value
// keep what they held before.
bool SplitKey(const std::string& line, std::string& key, std::string& value) {
    std::string t = TrimLeft(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') return false;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = Trim(line.substr(0, eq));
    value = Trim(line.substr(eq + 1));
    return true;
}

} // namespace

TIniFile::TIniFile(std::string FileName) : FFileName(std::move(FileName)) {
    std::ifstream in(FFileName, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // A UTF-8 byte order mark would sit in front of the first "[" and hide that header. It is not
    // remembered, so Save writes the text without it.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    // A single CRLF anywhere makes Save end every line that way.
    FCRLF = text.find("\r\n") != std::string::npos;
    size_t start = 0;
    // "a\nb" and "a\nb\n" both give two lines: a last line without a newline is kept, and a final
    // newline adds no empty line.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        FLines.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

// When a section name occurs twice, the first one wins for reading and writing alike.
int TIniFile::FindSection(const std::string& Section) const {
    std::string name;
    for (size_t i = 0; i < FLines.size(); ++i)
        if (IsSectionLine(FLines[i], &name) && SameText(name, Section)) return int(i);
    return -1;
}

// Gives the index one past the section's last line: the next header, or the line count for the
// last section. An empty section gives header + 1.
int TIniFile::SectionEnd(int header) const {
    size_t i = size_t(header) + 1;
    while (i < FLines.size() && !IsSectionLine(FLines[i]))
        ++i;
    return int(i);
}

int TIniFile::FindKey(int header, const std::string& Ident) const {
    int end = SectionEnd(header);
    std::string key, value;
    for (int i = header + 1; i < end; ++i)
        if (SplitKey(FLines[size_t(i)], key, value) && SameText(key, Ident)) return i;
    return -1;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
    int h = FindSection(Section);
    if (h < 0) return Default;
    int k = FindKey(h, Ident);
    if (k < 0) return Default;
    std::string key, value;
    // FindKey has already split this same line, so the result needs no check.
    SplitKey(FLines[size_t(k)], key, value);
    return value;
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) const {
    return StrToIntDef(ReadString(Section, Ident, ""), Default);
}

// Any non-zero number counts as true; a word such as "yes" is not an integer and gives Default.
bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) const {
    return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(const std::string& Section) const {
    return FindSection(Section) >= 0;
}

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
    int h = FindSection(Section);
    return h >= 0 && FindKey(h, Ident) >= 0;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& Section) const {
    std::vector<std::string> keys;
    int h = FindSection(Section);
    if (h < 0) return keys;
    int end = SectionEnd(h);
    std::string key, value;
    for (int i = h + 1; i < end; ++i)
        if (SplitKey(FLines[size_t(i)], key, value)) keys.push_back(key);
    return keys;
}

std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> names;
    std::string name;
    for (const auto& l : FLines)
        if (IsSectionLine(l, &name)) names.push_back(name);
    return names;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) {
    // Copied before the first edit, so that a throwing Save can be undone completely.
    auto before = FLines;
    int h = FindSection(Section);
    if (h < 0) {
        // Sets the new section off with a blank line, unless the list is empty or already ends
        // with one.
        if (!FLines.empty() && !Trim(FLines.back()).empty()) FLines.push_back("");
        FLines.push_back("[" + Section + "]");
        FLines.push_back(Ident + "=" + Value);
    } else if (int k = FindKey(h, Ident); k >= 0) {
        // Keep the key as it was spelt in the file.
        std::string key, old;
        SplitKey(FLines[size_t(k)], key, old);
        FLines[size_t(k)] = key + "=" + Value;
    } else {
        // After the section's last non-blank line.
        int at = SectionEnd(h);
        // Keeps the blank lines between sections below the new key. With the header at 0, a key at
        // 1, a blank at 2 and the next header at 3, at goes from 3 to 2.
        while (at > h + 1 && Trim(FLines[size_t(at - 1)]).empty())
            --at;
        FLines.insert(FLines.begin() + at, Ident + "=" + Value);
    }
    try {
        Save();
    } catch (...) {
        FLines = std::move(before);
        throw;
    }
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value) {
    WriteString(Section, Ident, IntToStr(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
    WriteString(Section, Ident, Value ? "1" : "0");
}

void TIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
    int h = FindSection(Section);
    if (h < 0) return;
    int k = FindKey(h, Ident);
    if (k < 0) return;
    auto before = FLines;
    FLines.erase(FLines.begin() + k);
    try {
        Save();
    } catch (...) {
        FLines = std::move(before);
        throw;
    }
}

void TIniFile::EraseSection(const std::string& Section) {
    int h = FindSection(Section);
    if (h < 0) return;
    auto before = FLines;
    // SectionEnd still needs the header line in place; both ends are worked out before erase runs.
    // Comments and blanks up to the next header go too.
    FLines.erase(FLines.begin() + h, FLines.begin() + SectionEnd(h));
    try {
        Save();
    } catch (...) {
        FLines = std::move(before);
        throw;
    }
}

void TIniFile::UpdateFile() {
    // Save does nothing while AutoUpdate is off, so it is switched on for this one call and
    // restored on both ways out. The lines are not rolled back on failure, so pending edits remain
    // for another attempt.
    bool keep = AutoUpdate;
    AutoUpdate = true;
    try {
        Save();
    } catch (...) {
        AutoUpdate = keep;
        throw;
    }
    AutoUpdate = keep;
}

void TIniFile::Save() {
    if (!AutoUpdate) return;
    std::string eol = FCRLF ? "\r\n" : "\n";
    std::string text;
    // Every line gets an ending, the last one included.
    for (const auto& l : FLines)
        text += l + eol;
    // A failed write leaves the old file whole.
    if (ReplaceFileDurably(FFileName, text, 0644) != TDurableWriteStep::None) {
        throw EIniFileException(Format("Unable to write to %s", {FFileName}));
    }
}

} // namespace wyn
