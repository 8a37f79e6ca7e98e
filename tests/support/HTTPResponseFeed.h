// Feeds the HTTP response reader an input cut into pieces, as the network may deliver it, and collects
// what it read. Shared by the reader's split-point tests and its fuzz target (header only, so the fuzz
// build needs nothing else of the test support).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/IdHTTPResponseReader.h"

namespace wyn::test {

struct THTTPFeedOutcome {
    detail::THTTPReadState State = detail::hrsStatusLine;
    detail::THTTPReadError Error = detail::hreNone;
    int Status = 0;
    std::vector<std::string> Headers;
    std::vector<std::string> Trailers;
    std::string Body;
    detail::THTTPBodyKind Kind = detail::hbkNone;
    bool KeepAlive = false;
    int64_t ContentLength = -1;
    size_t Used = 0; // bytes the reader took

    std::string Describe() const {
        std::string s = "state " + std::to_string(State) + " error " + std::to_string(Error) + " status " +
                        std::to_string(Status) + " body [" + Body + "] used " + std::to_string(Used);
        for (const auto& h : Headers)
            s += " {" + h + "}";
        return s;
    }
};

// Feeds the pieces of data ending at each of `cuts` (ascending; the rest follows), then the close when
// `eof`. Each piece sits in a heap block of exactly its size, so a read past it is caught by the
// sanitizer. Feeding stops once the reader is done or failed.
inline THTTPFeedOutcome FeedHTTPResponse(const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
                                         bool eof, const detail::THTTPReaderLimits& limits = {},
                                         detail::THTTPRequestKind kind = detail::hrkNormal) {
    detail::THTTPResponseReader reader(limits);
    reader.Reset(kind);
    THTTPFeedOutcome out;
    reader.OnBody = [&](const uint8_t* p, size_t n) { out.Body.append(reinterpret_cast<const char*>(p), n); };
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(size);
    bool stopped = false;
    for (size_t end : ends) {
        if (end < from || end > size || stopped) continue;
        // A vector made from a range holds exactly its elements.
        const std::vector<uint8_t> piece(data + from, data + end);
        const size_t length = piece.size();
        size_t offset = 0;
        while (offset < length && !reader.Done() && !reader.Failed()) {
            size_t n = reader.Feed(piece.data() + offset, length - offset);
            if (n == 0) break;
            offset += n;
        }
        out.Used += offset;
        if (reader.Done() || reader.Failed()) stopped = true;
        from = end;
    }
    if (eof) reader.FeedEOF();
    out.State = reader.State();
    out.Error = reader.Error();
    out.Status = reader.StatusCode();
    out.Headers = reader.Headers();
    out.Trailers = reader.Trailers();
    out.Kind = reader.BodyKind();
    out.KeepAlive = reader.KeepAlive();
    out.ContentLength = reader.ContentLength();
    return out;
}

inline THTTPFeedOutcome FeedHTTPResponse(const std::string& input, const std::vector<size_t>& cuts, bool eof,
                                         const detail::THTTPReaderLimits& limits = {},
                                         detail::THTTPRequestKind kind = detail::hrkNormal) {
    return FeedHTTPResponse(reinterpret_cast<const uint8_t*>(input.data()), input.size(), cuts, eof, limits,
                            kind);
}

} // namespace wyn::test
