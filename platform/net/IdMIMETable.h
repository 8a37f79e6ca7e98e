// File extension -> MIME type: a built-in list of the common types, extended by the system's MIME
// types file ("type ext ext ..." lines) when there is one. The built-in entries win over the file.
//
// Threads: filled once in the constructor, then read-only (any thread may look up).
#pragma once

#include <map>
#include <string>

namespace wyn {

class TIdMimeTable {
public:
    // AAutoFill: the built-in list and then /etc/mime.types.
    explicit TIdMimeTable(bool AAutoFill = true);

    // By the extension of AFileName (a name, a path or ".ext"), ignoring case;
    // "application/octet-stream" when unknown.
    std::string GetFileMIMEType(const std::string& AFileName) const;
    // The first extension registered for the type (with its dot), empty when none.
    std::string GetDefaultFileExt(const std::string& AMIMEType) const;
    // Adds ".ext" (or "ext") -> type unless the extension is known already.
    void AddMimeType(const std::string& AExt, const std::string& AMIMEType);
    // Reads a MIME types file; false when it cannot be read. Lines and files past the caps below are
    // skipped, not trusted.
    bool LoadFromFile(const std::string& APath);
    size_t Count() const { return FByExt.size(); }

    static constexpr size_t kMaxFileSize = 1 << 20;
    static constexpr size_t kMaxLineLength = 1024;
    static constexpr size_t kMaxExtLength = 32;

private:
    std::map<std::string, std::string> FByExt;  // lower-case ext with dot -> type
    std::map<std::string, std::string> FByType; // lower-case type -> first ext
};

} // namespace wyn
