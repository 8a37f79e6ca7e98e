// The ways a reader test feeds one input: whole, cut once at every point, and one byte per call. A
// resumable reader must give the same outcome for each, so reader tests run their checks over all of
// them instead of writing the loops again.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wyn::test {

// One way of cutting the input: the pieces in order and a name for failure messages.
struct TSplit {
    std::vector<std::string_view> Pieces;
    std::string Name;
};

// Every split of aInput: the whole input, a single cut at each point 0..size (an empty first or last
// piece included, since a reader must take an empty read), and byte by byte.
inline std::vector<TSplit> SplitsOf(std::string_view aInput) {
    std::vector<TSplit> result;
    result.push_back({{aInput}, "whole"});
    for (size_t cut = 0; cut <= aInput.size(); ++cut)
        result.push_back({{aInput.substr(0, cut), aInput.substr(cut)}, "cut " + std::to_string(cut)});
    TSplit bytes{{}, "byte by byte"};
    for (size_t i = 0; i < aInput.size(); ++i)
        bytes.Pieces.push_back(aInput.substr(i, 1));
    result.push_back(std::move(bytes));
    return result;
}

// A piece copied into a heap buffer of exactly its size. The pieces of a split are views of one
// buffer, so a reader that reads one byte past a piece would read the next piece unnoticed; fed from
// this copy, the sanitizer sees it.
class TExactPiece {
public:
    explicit TExactPiece(std::string_view aPiece) : FData(new char[aPiece.size()]), FSize(aPiece.size()) {
        if (FSize > 0) std::memcpy(FData.get(), aPiece.data(), FSize);
    }
    std::string_view View() const { return {FData.get(), FSize}; }

private:
    std::unique_ptr<char[]> FData;
    size_t FSize;
};

// Runs aCheck for every split of aInput.
inline void ForEachSplit(std::string_view aInput, const std::function<void(const TSplit&)>& aCheck) {
    for (const auto& split : SplitsOf(aInput))
        aCheck(split);
}

} // namespace wyn::test
