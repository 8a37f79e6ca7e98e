// Round trips through an independent HPACK implementation (Debian's python3-hpack): what our encoder
// writes it must decode to the same list, and what it encodes our decoder must read back, across table
// sizes, Huffman on and off, sensitive fields and values larger than the table.
#include "http2/wynHTTP2_HPACK.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "HPackTestSupport.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

using test::Hex;
using test::ToHex;

// The defaulted comparison includes Sensitive, so the list checks below also fail when a field
// arrives with the right text but the wrong never-indexed flag.
struct Field {
    std::string Name, Value;
    bool Sensitive = false;
    bool operator==(const Field&) const = default;
};
using List = std::vector<Field>;

// Produces header lists that depend only on the seed and the number of earlier Next calls, so a
// failing block can be reproduced. FSeen spans calls, which lets a later block repeat a field from
// an earlier one.
class Generator {
public:
    explicit Generator(uint32_t seed) : FRng(seed) {}

    List Next() {
        static const char* names[] = {
            ":method",         ":path",      ":authority", ":scheme",       ":status",       "accept",
            "accept-encoding", "user-agent", "cookie",     "content-type",  "cache-control", "x-trace-id",
            "authorization",   "date",       "etag",       "x-secret-token"};
        List l;
        size_t n = 1 + Pick(12);
        for (size_t i = 0; i < n; ++i) {
            Field f;
            f.Name = Pick(5) == 0 ? Token(1 + Pick(20)) : names[Pick(std::size(names))];
            // Of ten kinds, 0 is oversized, 1 is short binary, 2 to 4 repeat an earlier field and
            // 5 to 9 are plain text. While FSeen is empty, 2 to 4 fall through to plain text.
            int kind = int(Pick(10));
            if (kind == 0) {
                f.Value = Bytes(4097 + Pick(3000)); // over the default table size
            } else if (kind == 1) {
                f.Value = Bytes(Pick(40));
            } else if (kind < 5 && !FSeen.empty()) {
                // Replaces the whole field, including the name picked above, since an indexed hit
                // needs both name and value to match.
                f = FSeen[Pick(FSeen.size())]; // a repeat: dynamic table hits
            } else {
                f.Value = Token(Pick(60));
            }
            // Sensitivity follows the name, so a sensitive pair is never in a table and never sent indexed.
            f.Sensitive = f.Name == "authorization" || f.Name == "x-secret-token";
            if (f.Sensitive && f.Value.empty()) f.Value = "k"; // the static table holds the empty value
            l.push_back(f);
            // Keeps the oversized values out, as the other kinds stay below 60 bytes. Repeats are
            // added again, so a field already repeated becomes likelier to return.
            if (f.Value.size() < 200) FSeen.push_back(f);
        }
        return l;
    }

private:
    size_t Pick(size_t n) { return size_t(FRng() % n); }
    std::string Token(size_t len) {
        std::string s;
        // The alphabet has 44 characters, 26 letters, 10 digits and 8 others, so Pick(44) can't
        // reach the terminating null.
        for (size_t i = 0; i < len; ++i)
            s += char("abcdefghijklmnopqrstuvwxyz0123456789-_./=;, "[Pick(44)]);
        return s;
    }
    std::string Bytes(size_t len) {
        std::string s;
        for (size_t i = 0; i < len; ++i)
            s += char(Pick(256));
        return s;
    }
    std::mt19937 FRng;
    List FSeen;
};

// The protocol lines are split on whitespace, so an empty string needs a visible placeholder or
// the following columns would shift. Hex digits never include a dash, which keeps the two apart.
std::string HexOrDash(const std::string& s) {
    return s.empty() ? "-" : ToHex(TBytes(s.begin(), s.end()));
}
std::string FromHexOrDash(const std::string& s) {
    if (s == "-") return {};
    TBytes b = Hex(s);
    return std::string(b.begin(), b.end());
}

// Runs the whole conversation in one process: all input goes in at once and the output comes back
// as lines. A bad exit code is recorded without stopping, because a fatal assertion can't be used
// in a function that returns a value.
std::vector<std::string> RunOracle(const std::string& input) {
    auto r = test::RunCommand({test::SystemPython(), test::PeersDir() + "/hpack_oracle.py"}, input,
                              std::chrono::seconds(120));
    EXPECT_EQ(r.ExitCode, 0) << r.Output.substr(0, 2000);
    std::vector<std::string> lines;
    std::istringstream in(r.Output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Config {
    int32_t TableSize;
    bool Huffman;
};
// Size 0 leaves no room for dynamic entries, 256 forces frequent eviction and 4096 is the HPACK
// default. With 6 sessions of 8 blocks for each of the 6 configurations, a test covers 288 blocks.
const Config kConfigs[] = {{0, false}, {0, true}, {256, false}, {256, true}, {4096, false}, {4096, true}};
constexpr int kSessions = 6;
constexpr int kBlocksPerSession = 8;

bool HaveOracle() {
    return test::RunCommand({test::SystemPython(), "-c", "import hpack"}).ExitCode == 0;
}

// Has to be a macro: FAIL and GTEST_SKIP return from the enclosing function, so inside a helper
// they would leave only the helper and the test would carry on.
#define WYN_REQUIRE_HPACK_ORACLE()                                                                           \
    do {                                                                                                     \
        if (!HaveOracle()) {                                                                                 \
            if (test::RunningUnderCI()) FAIL() << "python3-hpack missing under CI";                          \
            GTEST_SKIP() << "python3-hpack missing";                                                         \
        }                                                                                                    \
    } while (0)

TEST(HPackOracle, PeerDecodesWhatWeEncode) {
    WYN_REQUIRE_HPACK_ORACLE();
    std::string input;
    std::vector<List> expected;
    uint32_t seed = 1;
    for (const Config& c : kConfigs)
        for (int s = 0; s < kSessions; ++s) {
            Generator gen(seed++);
            // One encoder serves all blocks of a session, so its dynamic table carries over. The
            // "D" line starts a session on the peer's side, and the blocks must reach it in
            // encoding order.
            TwynHTTP2_HPACK enc;
            enc.SetDynamicTableSize(c.TableSize);
            enc.SetHuffmanStrategy(c.Huffman ? h2huIfSmaller : h2huNever);
            input += "D\n";
            for (int b = 0; b < kBlocksPerSession; ++b) {
                List l = gen.Next();
                std::vector<TwynHTTP2_TableEntry> entries;
                for (const Field& f : l)
                    entries.push_back({f.Name, f.Value, f.Sensitive});
                // 131072 bytes hold the largest list: 12 fields of at most 20 name and 7096 value
                // bytes come to 85392, plus small prefixes.
                TBytes out(1 << 17);
                int32_t count = 0, written = 0;
                enc.Encode(out, 0, count, written, entries);
                ASSERT_EQ(count, int32_t(l.size()));
                out.resize(size_t(written));
                input += "B " + ToHex(out) + "\n";
                expected.push_back(l);
            }
        }
    std::vector<std::string> lines = RunOracle(input);
    size_t at = 0;
    for (size_t k = 0; k < expected.size(); ++k) {
        List got;
        // A line with a single dot ends each block. If the output stops early, got stays empty or
        // short and the comparison fails, since every expected list has at least one field.
        for (; at < lines.size() && lines[at] != "."; ++at) {
            std::istringstream in(lines[at]);
            std::string tag, n, v;
            int never = 0;
            in >> tag >> n >> v >> never;
            got.push_back({FromHexOrDash(n), FromHexOrDash(v), never == 1});
        }
        ++at;
        ASSERT_EQ(got, expected[k]) << "block " << k;
    }
}

TEST(HPackOracle, WeDecodeWhatPeerEncodes) {
    WYN_REQUIRE_HPACK_ORACLE();
    std::string input;
    std::vector<List> expected;
    std::vector<Config> configs;
    // Seeds start at 100, clear of the 1 to 36 used in the other direction, so the two tests see
    // different lists.
    uint32_t seed = 100;
    for (const Config& c : kConfigs)
        for (int s = 0; s < kSessions; ++s) {
            Generator gen(seed++);
            input += "E " + std::to_string(c.TableSize) + (c.Huffman ? " 1\n" : " 0\n");
            configs.push_back(c);
            for (int b = 0; b < kBlocksPerSession; ++b) {
                List l = gen.Next();
                for (const Field& f : l)
                    input +=
                        "H " + HexOrDash(f.Name) + " " + HexOrDash(f.Value) + (f.Sensitive ? " 1\n" : " 0\n");
                input += "L\n";
                expected.push_back(l);
            }
        }
    std::vector<std::string> lines = RunOracle(input);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t session = 0; session < configs.size(); ++session) {
        // The decoder lives for one session, matching the peer's encoder, and is not told the
        // configured table size.
        TwynHTTP2_HPACK dec;
        for (int b = 0; b < kBlocksPerSession; ++b) {
            size_t k = session * kBlocksPerSession + size_t(b);
            TBytes block = Hex(lines[k].substr(2));
            // For example, session 2 and b 3 give k = 19, and 19 * 7919 = 150461, so a 100-byte
            // block is cut into 61 and 39 bytes. A cut of 0 makes the first piece empty.
            List got;
            // Fed in two pieces cut where the block index says, so resuming is part of every round trip.
            size_t cut = block.empty() ? 0 : (k * 7919) % block.size();
            // Copies both views into strings, so got doesn't depend on how long the decoder's
            // buffers stay valid.
            auto add = [&](std::string_view n, std::string_view v, bool s) {
                got.push_back({std::string(n), std::string(v), s});
            };
            dec.BeginBlock();
            dec.DecodePiece(block.data(), cut, add);
            dec.DecodePiece(block.data() + cut, block.size() - cut, add);
            dec.EndBlock();
            ASSERT_EQ(got, expected[k]) << "block " << k;
            EXPECT_LE(dec.DynamicTableUsedSize(), dec.DynamicTableSize());
        }
        // For sizes 0 and 256 this shows that the decoder applied the size change carried in the
        // blocks themselves.
        EXPECT_EQ(dec.DynamicTableSize(), configs[session].TableSize);
    }
}

} // namespace
} // namespace wyn
