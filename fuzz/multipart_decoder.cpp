// Fuzzes the multipart/form-data reader and the decoder that writes its files. The first byte picks
// the boundary (one of a few, or the next 1 to 8 input bytes) and the decoder's block size; the second
// seeds the random splits the reader is fed in. Invariants: the reader's outcome does not depend on the
// splits; no content holds the delimiter and no part's headers pass their cap; the decoder writes
// exactly the reader's file parts into its folder under checked names, and after a failure its folder
// is empty again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "server/wynHTTP_MultipartFormData.h"

using namespace wyn;
using namespace wyn::detail;
namespace fs = std::filesystem;

namespace {

struct Part {
    std::string Headers, Content;
    bool Ended = false;
    bool operator==(const Part&) const = default;
};

struct Outcome {
    std::vector<Part> Parts;
    TMultipartReadState State = mrsPreamble;
    TMultipartError Error = mpeNone;
    size_t Used = 0;
};

Outcome Read(const std::string& boundary, const uint8_t* data, size_t size, uint32_t seed) {
    TMultipartReader reader(boundary);
    Outcome out;
    reader.OnPartBegin = [&](std::string_view h) {
        if (h.size() > kMaxPartHeaderSize) abort();
        out.Parts.push_back({std::string(h), {}, false});
    };
    reader.OnPartData = [&](const uint8_t* p, size_t n) {
        if (out.Parts.empty() || out.Parts.back().Ended || n == 0) abort();
        out.Parts.back().Content.append(reinterpret_cast<const char*>(p), n);
    };
    reader.OnPartEnd = [&] {
        if (out.Parts.empty() || out.Parts.back().Ended) abort();
        out.Parts.back().Ended = true;
    };
    size_t pos = 0;
    uint32_t rnd = seed | 1;
    while (pos < size && !reader.Done() && !reader.Failed()) {
        // Pieces of 1 to 64 bytes, or (seed 0) the whole rest at once.
        rnd = rnd * 1103515245u + 12345u;
        const size_t piece = std::min(size - pos, seed == 0 ? size - pos : 1 + (rnd >> 16) % 64);
        const size_t used = reader.Feed(data + pos, piece);
        if (used > piece || (used < piece && !reader.Done() && !reader.Failed())) abort();
        pos += used;
        if (used < piece) break;
    }
    reader.FeedEOF();
    out.State = reader.State();
    out.Error = reader.Error();
    out.Used = pos;
    if ((out.State == mrsError) != (out.Error != mpeNone)) abort();
    if (out.State != mrsDone && out.State != mrsError) abort();
    const std::string delimiter = "\r\n--" + boundary;
    for (const Part& p : out.Parts)
        if (p.Content.find(delimiter) != std::string::npos) abort();
    return out;
}

// One folder for the whole run; emptied after every input and removed when the process ends.
fs::path gFolder;

const fs::path& Folder() {
    if (gFolder.empty()) {
        std::string pattern = (fs::temp_directory_path() / "wyn-fuzz-multipart-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        gFolder = pattern;
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(gFolder, ignored);
        });
    }
    return gFolder;
}

std::map<std::string, std::string> FilesIn(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::ifstream in(e.path(), std::ios::binary);
        files[e.path().filename().string()] =
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return files;
}

void Decode(const std::string& boundary, const uint8_t* data, size_t size, int32_t blockSize,
            const Outcome& read) {
    const std::string folder = Folder().string();
    TwynHTTPMultipartFormDataDecoder decoder(nullptr);
    decoder.SetReadBlockSize(blockSize);
    std::map<std::string, std::string> saved;
    std::vector<std::string> fields;
    decoder.OnAfterSaveFile = [&](TObject*, const std::string& name, const std::string& path) {
        std::string checked;
        if (path != folder + "/" || !SafeUploadFileName(name, checked) || checked != name) abort();
        std::ifstream in(path + name, std::ios::binary);
        saved[name] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    decoder.OnReadInput = [&](TObject*, const std::string&, const std::string& value) {
        if (value.size() > 3 * kMaxFieldSize) abort(); // each byte becomes at most U+FFFD
        fields.push_back(value);
    };
    TBytesStream stream(TBytes(data, data + size));
    bool failed = false;
    try {
        decoder.ExtractFiles(&stream, boundary, folder);
    } catch (const EwynMultipartFormData& e) {
        failed = true;
        if (e.Reason == mpeNone) abort();
        // Failures of the body itself are the reader's, seen the same way.
        if (MultipartErrorStatusCode(e.Reason) == 400 && e.Reason != mpeFieldTooLarge &&
            e.Reason != mpeUnsafeFileName && e.Reason != read.Error)
            abort();
    }
    const auto files = FilesIn(Folder());
    if (failed) {
        if (!files.empty()) abort();
    } else {
        if (read.State != mrsDone || files != saved) abort();
        // Every part with a file name was written with its exact content.
        std::multiset<std::string> written, parts;
        for (const auto& [name, content] : files)
            written.insert(content);
        for (const Part& p : read.Parts) {
            const TMultipartDisposition d = ParsePartDisposition(p.Headers);
            if (d.HasFileName && !d.FileName.empty()) parts.insert(p.Content);
        }
        if (written != parts) abort();
    }
    for (const auto& e : fs::directory_iterator(Folder()))
        fs::remove_all(e.path());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t options = data[0];
    const uint32_t seed = data[1];
    data += 2;
    size -= 2;
    std::string boundary;
    switch (options & 3) {
    case 0:
        boundary = "b";
        break;
    case 1:
        boundary = "------------------------c5ab5369d2948370"; // as curl makes them
        break;
    case 2:
        boundary = "a\r\n--a"; // a delimiter that repeats itself
        break;
    default: {
        const size_t n = std::min<size_t>(size, 1 + ((options >> 2) & 7));
        boundary.assign(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
    }
    }
    static const int32_t blockSizes[] = {1, 7, 100, 100000};
    const int32_t blockSize = blockSizes[(options >> 5) & 3];

    const Outcome whole = Read(boundary, data, size, 0);
    const Outcome split = Read(boundary, data, size, seed + 1);
    // Where reading stops on a failure depends on the cut; everything else may not.
    if (!(whole.Parts == split.Parts) || whole.State != split.State || whole.Error != split.Error) abort();
    if (whole.State == mrsDone && whole.Used != split.Used) abort();
    Decode(boundary, data, size, blockSize, whole);
    return 0;
}
