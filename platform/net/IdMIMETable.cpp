/*
 * Keeps two maps, extension to type and type to extension, both filled through AddMimeType alone.
 * The constructor feeds it the built-in pairs first and then the words of the system file. The
 * first entry for a key stays, so the order of filling decides which one wins. Lookups lower-case
 * their argument as AddMimeType does and change nothing.
 */
#include "platform/net/IdMIMETable.h"

#include <fstream>
#include <sstream>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// Order matters where a type appears twice: ".html" stands before ".htm", so
// GetDefaultFileExt("text/html") answers ".html", and ".jpg" likewise wins over ".jpeg".
const char* const kBuiltIn[][2] = {
    {".html", "text/html"},        {".htm", "text/html"},
    {".css", "text/css"},          {".js", "text/javascript"},
    {".mjs", "text/javascript"},   {".json", "application/json"},
    {".txt", "text/plain"},        {".csv", "text/csv"},
    {".xml", "application/xml"},   {".svg", "image/svg+xml"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
    {".webp", "image/webp"},       {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},         {".pdf", "application/pdf"},
    {".zip", "application/zip"},   {".gz", "application/gzip"},
    {".tar", "application/x-tar"}, {".wasm", "application/wasm"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},          {".otf", "font/otf"},
    {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},         {".mp4", "video/mp4"},
    {".webm", "video/webm"},       {".swf", "application/x-shockwave-flash"},
    {".md", "text/markdown"},      {".bin", "application/octet-stream"},
};

} // namespace

TIdMimeTable::TIdMimeTable(bool AAutoFill) {
    if (!AAutoFill) return;
    for (const auto& e : kBuiltIn)
        AddMimeType(e[0], e[1]);
    LoadFromFile("/etc/mime.types");
}

void TIdMimeTable::AddMimeType(const std::string& AExt, const std::string& AMIMEType) {
    std::string ext = LowerCase(AExt);
    if (ext.empty() || AMIMEType.empty()) return;
    if (ext[0] != '.') ext.insert(ext.begin(), '.');
    // The dot is not counted in the limit: 32 characters after it pass, 33 are dropped.
    if (ext.size() > kMaxExtLength + 1) return;
    std::string type = LowerCase(AMIMEType);
    // The reverse map is tried only for a new extension, and its own emplace keeps the extension
    // that came first for the type.
    if (FByExt.emplace(ext, type).second) FByType.emplace(type, ext);
}

bool TIdMimeTable::LoadFromFile(const std::string& APath) {
    std::ifstream in(APath, std::ios::binary);
    if (!in) return false;
    std::string line;
    size_t read = 0;
    while (std::getline(in, line)) {
        // The added 1 stands for the line break that getline removes. Passing the size cap ends
        // the loop, but entries already added stay and the result is still true.
        read += line.size() + 1;
        if (read > kMaxFileSize) break;
        if (line.size() > kMaxLineLength || line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        while (words >> ext)
            AddMimeType(ext, type);
    }
    return true;
}

std::string TIdMimeTable::GetFileMIMEType(const std::string& AFileName) const {
    size_t dot = AFileName.rfind('.');
    size_t slash = AFileName.find_last_of("/\\");
    // A dot inside a directory name is no extension: "dir.d/readme" has its last dot at 3 and its
    // slash at 5, so it gets the default type.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        auto it = FByExt.find(LowerCase(AFileName.substr(dot)));
        if (it != FByExt.end()) return it->second;
    }
    return "application/octet-stream";
}

std::string TIdMimeTable::GetDefaultFileExt(const std::string& AMIMEType) const {
    auto it = FByType.find(LowerCase(AMIMEType));
    return it == FByType.end() ? std::string() : it->second;
}

} // namespace wyn
