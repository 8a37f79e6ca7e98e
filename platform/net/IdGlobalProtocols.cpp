/*
 * Maps file names and extensions to MIME types through one constant table. A file name is first
 * cut down to the text after its last dot, then takes the same path as a bare extension:
 * lower-cased, then searched for. Both paths end in the same default type, so callers get a usable
 * type and no error for unknown input.
 */
#include "platform/net/IdGlobalProtocols.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/rtl/SysUtils.h"

namespace wyn {

namespace {

// Sorted by extension, so the lookup is a binary search; keep it sorted when adding.
constexpr std::array<std::pair<std::string_view, std::string_view>, 60> kMIMETypes{{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"avi", "video/x-msvideo"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonl", "application/jsonl"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpga", "audio/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"zip", "application/zip"},
}};

constexpr std::string_view kDefaultMIMEType = "application/octet-stream";

} // namespace

std::string GetMIMETypeFromExtension(std::string_view AExtension) {
    if (!AExtension.empty() && AExtension.front() == '.') AExtension.remove_prefix(1);
    std::string ext = LowerCase(AExtension);
    // The search gives the first entry not below the key, which need not be a match: "jpx" lands
    // on "js", so the equality test below is what rejects it. An empty extension lands on "7z" and
    // is rejected the same way.
    auto it = std::lower_bound(kMIMETypes.begin(), kMIMETypes.end(), std::string_view(ext),
                               [](const auto& entry, std::string_view key) { return entry.first < key; });
    if (it != kMIMETypes.end() && it->first == ext) return std::string(it->second);
    return std::string(kDefaultMIMEType);
}

std::string GetMIMETypeFromFile(std::string_view AFileName) {
    // Both separators count, and the directory goes first so that a dot in it is not taken for an
    // extension: "dir.d/readme" leaves "readme", which has none.
    size_t slash = AFileName.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? AFileName : AFileName.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A name ending in a dot counts as having no extension.
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::string(kDefaultMIMEType);
    // Only the last extension decides: "a.tar.gz" is looked up as "gz". A name that is all
    // extension, such as ".png", still gives "image/png".
    return GetMIMETypeFromExtension(name.substr(dot + 1));
}

} // namespace wyn
