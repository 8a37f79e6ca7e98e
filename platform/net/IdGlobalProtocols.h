// Protocol helpers shared by the HTTP pieces: the MIME type of a file by its extension.
#pragma once

#include <string>
#include <string_view>

namespace wyn {

// The MIME type for a file name by its extension (letter case ignored): "image/png" for "a.PNG",
// "audio/wav" for "rec.wav" ...; "application/octet-stream" for an unknown or missing extension.
std::string GetMIMETypeFromFile(std::string_view AFileName);
// The same for an extension given with or without its dot.
std::string GetMIMETypeFromExtension(std::string_view AExtension);

} // namespace wyn
