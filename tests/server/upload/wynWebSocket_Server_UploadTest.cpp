// Uploads through the server against curl on loopback: what each setting leaves in SaveDirectory, the
// events, the caps, the temporary file's name, and the memory a large upload costs, counted in bytes by
// a global allocator that keeps the live total and its peak while a test asks it to.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/IdHeaderList.h"
#include "server/ServerTestSupport.h"
#include "server/wynWebSocket_Server.h"
#include "support/TestSupport.h"
#include "support/counting/PeakAllocator.h"

namespace wyn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of its own, removed with what it holds.
class TTempDir {
public:
    TTempDir() {
        // mkdtemp writes over the six X characters in the buffer it is given, so the name has to
        // sit in a writable string. Only after the call does tmpl hold the path of the new folder.
        std::string tmpl = (fs::temp_directory_path() / "wyn-upload-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        FPath = tmpl;
    }
    ~TTempDir() {
        // The overload with an error code reports a failed removal there instead of throwing,
        // because an exception leaving a destructor would end the whole program.
        std::error_code ec;
        fs::remove_all(FPath, ec);
    }
    const std::string& Path() const { return FPath; }
    std::string operator/(const std::string& aName) const { return FPath + "/" + aName; }

private:
    std::string FPath;
};

// Gives the bare names in sorted order. A directory iterator promises no order, and the tests
// compare the result with fixed lists.
std::vector<std::string> Entries(const std::string& aDir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(aDir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A temporary upload file's name: the clock to the millisecond, a number when that was taken.
bool IsUploadFileName(const std::string& aName) {
    // regex_match has to cover the whole name: 17 digits, then optionally an underscore and a
    // number, then the extension. The expression is static, so it is compiled once for the many
    // names checked.
    static const std::regex kName(R"(\d{17}(_\d+)?\.wyn_ps)");
    return std::regex_match(aName, kName);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string ReadAll(const std::string& aPath) {
    std::ifstream f(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Replaces what the file held. The stream closes on return, so the bytes are in the file before
// another process is told to read it.
void WriteAll(const std::string& aPath, const std::string& aBytes) {
    std::ofstream f(aPath, std::ios::binary);
    f << aBytes;
}

// Bytes that no delimiter line can appear in by chance.
std::string Pattern(size_t aSize, uint32_t aSeed = 1) {
    std::string out(aSize, '\0');
    // A linear congruential generator modulo 2^32, where the unsigned wrap is intended. Its low
    // bits repeat after short periods, so the top byte is taken. Seed 1 gives x = 1103527590 and,
    // shifted by 24, a first byte of 65, 'A'. The same size and seed give the same bytes on each
    // run.
    uint32_t x = aSeed;
    for (size_t i = 0; i < aSize; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 24);
    }
    return out;
}

// This has to stay above kMultipart, which is built from it: namespace constants of one source
// file are initialised in the order they are written.
const std::string kBoundary = "----wynUploadTestBoundary7MA4YWxkTrZu0gW";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// The two bytes after the content belong to the delimiter that follows, not to the file. Parts can
// therefore be strung together and ended with Closing() to make a well-formed body.
std::string FilePart(const std::string& aName, const std::string& aContent) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + aName +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + aContent + "\r\n";
}
std::string Closing() {
    return "--" + kBoundary + "--\r\n";
}
// One file part padded so that the whole body is exactly aSize bytes.
std::string BodyOfSize(size_t aSize) {
    // Everything in the body but the content: 148 bytes of part and 46 of closing delimiter, 194
    // in all. A body of 1000 bytes thus carries 806 of content. aSize must not be below the frame,
    // or the unsigned subtraction wraps round to a huge size.
    const size_t frame = FilePart("a.bin", "").size() + Closing().size();
    return FilePart("a.bin", Pattern(aSize - frame)) + Closing();
}

// The hex SHA-256 of a file, from the system's tool.
std::string Sha256(const std::string& aPath) {
    std::string out;
    // The path goes through a shell inside single quotes, so it must not hold a single quote
    // itself. The tool prints 64 hex digits before the file name, and only those are kept. If the
    // tool cannot run, the result is an empty string.
    if (FILE* p = popen(("sha256sum '" + aPath + "'").c_str(), "r")) {
        char buf[128] = {};
        if (fgets(buf, sizeof buf, p)) out.assign(buf, strnlen(buf, 64));
        pclose(p);
    }
    return out;
}

// The server stops (joining its connection threads) before it is freed.
struct TStopAndFree {
    // As the deleter of TServerPtr this also runs when a test leaves early through a failed ASSERT
    // or an exception, so event handlers have stopped before the locals declared above the server
    // are destroyed.
    void operator()(TwynWSHTTPServer* aServer) const {
        aServer->SetActive(false);
        TObject::Free(aServer);
    }
};
using TServerPtr = std::unique_ptr<TwynWSHTTPServer, TStopAndFree>;

// TServer may be a derived class with the same one-argument constructor; the pointer returned is
// to the base. File streams are set first, so aSetUp can still choose another type, and all
// settings are in place before the first connection can arrive.
template <class TServer = TwynWSHTTPServer>
TServerPtr NewServer(int& aPort, const std::function<void(TwynWSHTTPServer&)>& aSetUp) {
    TServerPtr s(new TServer(nullptr));
    s->SetNotifyEvents(neNoSync);
    s->HTTPUploadFiles().StreamType = pstFileStream;
    if (aSetUp) aSetUp(*s);
    // A port that was free a moment ago may have been taken by another program meanwhile.
    for (int attempt = 1;; ++attempt) {
        // The port is chosen anew on each attempt, and aPort ends as the one that was bound. Only
        // a failed bind is retried: the fifth one is thrown on, and any other exception leaves at
        // once, with the server stopped and freed by its pointer.
        aPort = test::FreeLoopbackPort();
        s->SetPort(aPort);
        try {
            s->SetActive(true);
            return s;
        } catch (const EIdCouldNotBindSocket&) {
            if (attempt == 5) throw;
        }
    }
}

// Runs curl against the server and gives the status it got (0 when it got none in time).
int Curl(int aPort, std::vector<std::string> aArgs, std::chrono::milliseconds aTimeout = 30s) {
    // The response body is discarded and curl prints only the status, such as "STATUS=200;". The
    // semicolon and line end mark the line as complete, so a half-written number is not taken for
    // the status.
    std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "STATUS=%{http_code};\n"};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(aPort) + "/upload");
    test::PeerProcess curl(argv);
    if (!curl.WaitForLog(";\n", aTimeout)) return 0;
    const std::string log = curl.Log();
    const size_t at = log.find("STATUS=");
    // Seven is the length of "STATUS="; atoi then stops at the semicolon. When curl got no
    // response it prints 000, which gives 0 just as a timeout does.
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + 7);
}

// Posts aBody as it is, with the test's multipart type.
int PostBody(int aPort, const TTempDir& aScratch, const std::string& aBody,
             std::vector<std::string> aMore = {}) {
    // The body goes through a file because it holds arbitrary bytes, zeros among them, which a
    // command-line argument cannot carry. With --data-binary curl also keeps the line ends, and
    // the explicit header replaces its default form type.
    const std::string path = aScratch / "body";
    WriteAll(path, aBody);
    std::vector<std::string> args{"-H", "Content-Type: " + kMultipart, "--data-binary", "@" + path};
    args.insert(args.end(), aMore.begin(), aMore.end());
    return Curl(aPort, args);
}

// ---------------------------------------------------------------------------------------------------

TEST(ServerUpload, WhatEachSettingLeavesInSaveDirectory) {
    WYN_REQUIRE_TOOL("curl");
    struct Case {
        const char* Name;
        TwsPostStreamType Type;
        bool RemoveBoundaries;
        int64_t MinSize;
        size_t BodySize;
        // "a.bin" the extracted file, "*.wyn_ps" the body as it came.
        std::vector<std::string> Left;
    };
    // MinSize is measured against the whole body and is inclusive: with 1000 set, a body of 999
    // bytes leaves nothing, while one of 1000 is extracted although its content is only 806 bytes.
    // Even the upload that leaves nothing is answered with 200.
    const Case cases[] = {
        {"extracted", pstFileStream, true, 0, 2000, {"a.bin"}},
        {"boundaries kept", pstFileStream, false, 0, 2000, {"*.wyn_ps"}},
        {"below MinSize", pstFileStream, true, 1000, 999, {}},
        {"at MinSize", pstFileStream, true, 1000, 1000, {"a.bin"}},
        {"memory stream", pstMemoryStream, true, 0, 2000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The folders are declared before the server, so they are destroyed after it: the server
        // has stopped writing by the time they are removed.
        TTempDir dir, scratch;
        int port = 0;
        auto server = NewServer(port, [&](TwynWSHTTPServer& s) {
            s.HTTPUploadFiles().StreamType = c.Type;
            s.HTTPUploadFiles().RemoveBoundaries = c.RemoveBoundaries;
            s.HTTPUploadFiles().MinSize = c.MinSize;
            s.HTTPUploadFiles().SaveDirectory = dir.Path() + "/";
        });
        const std::string body = BodyOfSize(c.BodySize);
        ASSERT_EQ(body.size(), c.BodySize);
        EXPECT_EQ(PostBody(port, scratch, body), 200);
        const std::vector<std::string> left = Entries(dir.Path());
        ASSERT_EQ(left.size(), c.Left.size()) << testing::PrintToString(left);
        for (size_t i = 0; i < left.size(); ++i) {
            if (c.Left[i] == "*.wyn_ps") {
                EXPECT_TRUE(IsUploadFileName(left[i])) << left[i];
                EXPECT_EQ(ReadAll(dir / left[i]), body);
            } else {
                EXPECT_EQ(left[i], c.Left[i]);
                // The content starts after the first blank line and ends before its own line end
                // and the closing delimiter. For a body of 2000 bytes, start is 146 and the length
                // 2000 - 146 - 2 - 46 = 1806.
                const size_t start = body.find("\r\n\r\n") + 4;
                EXPECT_EQ(ReadAll(dir / left[i]),
                          body.substr(start, body.size() - start - 2 - Closing().size()));
            }
        }
    }
}

TEST(ServerUpload, CurlFormFilesAndFieldsReachTheFolderAndTheEvents) {
    WYN_REQUIRE_TOOL("curl");
    TTempDir dir, scratch;
    // The text file has a line that begins with two dashes, as a delimiter does, and ends with a
    // line end of its own. A parser that cut at the dashes or trimmed one line end too many would
    // change it.
    const std::string a = Pattern(300000, 7), b = "plain text\r\n--not a delimiter\r\n";
    WriteAll(scratch / "a.bin", a);
    WriteAll(scratch / "b.txt", b);
    std::mutex lock;
    std::vector<std::string> seen;
    int port = 0;
    auto server = NewServer(port, [&](TwynWSHTTPServer& s) {
        // Without a trailing separator: joined with one.
        s.HTTPUploadFiles().SaveDirectory = dir.Path();
        s.OnHTTPUploadAfterSaveFile = [&](TObject* Sender, const std::string& aName,
                                          const std::string& aPath) {
            // The handlers fill the list while the server is running and the test thread reads it
            // later, so both sides take the same lock.
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back("file " + aName + (aPath == dir.Path() + "/" ? " in dir" : " in " + aPath) +
                           (Sender == &s ? "" : " (other sender)"));
        };
        s.OnHTTPUploadReadInput = [&](TObject*, const std::string& aName, const std::string& aValue) {
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back("field " + aName + "=" + aValue);
        };
    });
    // curl writes the parts in the order of its arguments, so the expected list of events below
    // checks their order too. The field value holds a two-byte UTF-8 letter that has to arrive
    // unchanged.
    EXPECT_EQ(Curl(port, {"-F", "note=h\xc3\xa9llo", "-F", "f=@" + (scratch / "a.bin"), "-F",
                          "g=@" + (scratch / "b.txt")}),
              200);
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"a.bin", "b.txt"}));
    EXPECT_EQ(ReadAll(dir / "a.bin"), a);
    EXPECT_EQ(ReadAll(dir / "b.txt"), b);
    // Declared after the server, so the lock is released before the server is stopped. In the
    // other order a handler still waiting for it could keep the stop from finishing.
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(seen, (std::vector<std::string>{"field note=h\xc3\xa9llo", "file a.bin in dir",
                                              "file b.txt in dir"}));
}

TEST(ServerUpload, ExistingFilesStayAndTheEventsRenameOrRefuse) {
    WYN_REQUIRE_TOOL("curl");
    struct Case {
        const char* Name;
        std::function<void(std::string& aName, std::string& aPath)> Before;
        int Status;
        std::vector<std::string> Left; // besides the "a.bin" that was there before
    };
    // The first part meets an existing "a.bin" and is saved as "a (1).bin". Clearing the name in
    // the event drops that one file and the request still succeeds; a name of ".." fails the whole
    // request with 500.
    const Case cases[] = {
        {"no event", nullptr, 200, {"a (1).bin", "b.bin"}},
        {"renamed",
         [](std::string& n, std::string&) {
             if (n == "b.bin") n = "renamed.bin";
         },
         200,
         {"a (1).bin", "renamed.bin"}},
        {"refused",
         [](std::string& n, std::string&) {
             if (n == "b.bin") n.clear();
         },
         200,
         {"a (1).bin"}},
        {"renamed unsafely",
         [](std::string& n, std::string&) {
             if (n == "b.bin") n = "..";
         },
         500,
         {}},
    };
    // The part that the events act on comes second, so the failing case also shows that nothing of
    // the part before it stays in the folder.
    const std::string body = FilePart("a.bin", "new a") + FilePart("b.bin", "new b") + Closing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir, scratch;
        WriteAll(dir / "a.bin", "old");
        int port = 0;
        auto server = NewServer(port, [&](TwynWSHTTPServer& s) {
            s.HTTPUploadFiles().SaveDirectory = dir.Path();
            if (c.Before)
                s.OnHTTPUploadBeforeSaveFile = [&c](TObject*, std::string& n, std::string& p) {
                    c.Before(n, p);
                };
        });
        EXPECT_EQ(PostBody(port, scratch, body), c.Status);
        std::vector<std::string> left = c.Left;
        // Left names only what the upload adds. After adding the old file the list is sorted
        // again, because Entries is sorted: "a (1).bin" comes before "a.bin", as a space sorts
        // below a dot.
        left.push_back("a.bin");
        std::sort(left.begin(), left.end());
        EXPECT_EQ(Entries(dir.Path()), left);
        EXPECT_EQ(ReadAll(dir / "a.bin"), "old");
        if (c.Status == 200) {
            EXPECT_EQ(ReadAll(dir / "a (1).bin"), "new a");
        }
    }
}

TEST(ServerUpload, CapsAndBrokenBodiesLeaveNothingBehind) {
    WYN_REQUIRE_TOOL("curl");
    const std::string body = BodyOfSize(5000);
    // The last delimiter breaks off after ten characters of the boundary, so the body ends with
    // neither a complete delimiter nor a closing one.
    const std::string truncated = FilePart("a.bin", "no end") + "--" + kBoundary.substr(0, 10);
    struct Case {
        const char* Name;
        TwsPostStreamType Type;
        int64_t MaxSize;
        int64_t MemoryCap; // the inner server's cap of bodies in memory
        std::string Body;
        std::vector<std::string> Curl;
        int Status;
        std::vector<std::string> Left;
    };
    // Each cap is tested at its edge with a body of 5000 bytes: 4999 refuses it, 5000 lets it
    // pass. The chunked request announces no length, so the excess shows only as the bytes arrive.
    // The case with a memory cap of 1000 shows that this cap does not hold for bodies streamed to
    // a file.
    const Case cases[] = {
        {"file over MaxSize", pstFileStream, 4999, 1 << 20, body, {}, 413, {}},
        {"file over MaxSize, chunked",
         pstFileStream,
         4999,
         1 << 20,
         body,
         {"-H", "Transfer-Encoding: chunked"},
         413,
         {}},
        {"file at MaxSize, over the memory cap", pstFileStream, 5000, 1000, body, {}, 200, {"a.bin"}},
        {"memory over its cap", pstMemoryStream, 1 << 30, 4999, body, {}, 413, {}},
        {"truncated", pstFileStream, 1 << 30, 1 << 20, truncated, {}, 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir, scratch;
        int port = 0;
        auto server = NewServer(port, [&](TwynWSHTTPServer& s) {
            s.HTTPUploadFiles().StreamType = c.Type;
            s.HTTPUploadFiles().MaxSize = c.MaxSize;
            s.HTTPUploadFiles().SaveDirectory = dir.Path();
            s.GetTCPServer()->Limits.MaxBodySize = c.MemoryCap;
        });
        EXPECT_EQ(PostBody(port, scratch, c.Body, c.Curl), c.Status);
        EXPECT_EQ(Entries(dir.Path()), c.Left);
    }
}

TEST(ServerUpload, UploadsInTheSameMillisecondGetFilesOfTheirOwn) {
    TTempDir dir;
    int port = 0;
    auto server =
        NewServer(port, [&](TwynWSHTTPServer& s) { s.HTTPUploadFiles().SaveDirectory = dir.Path(); });
    TIdHeaderList headers;
    headers.Add("Content-Type: " + kMultipart);
    constexpr int kPerThread = 200;
    std::vector<std::unique_ptr<TStream>> streams[2];
    std::atomic<int> ready{0};
    auto run = [&](int aIndex) {
        // Each thread reports itself and spins until both are there, so they create their files at
        // the same time and compete for the same names.
        ++ready;
        while (ready.load() < 2) {
        }
        for (int i = 0; i < kPerThread; ++i) {
            // The stream comes back through the reference and is owned by the list of this thread.
            // Each thread appends to its own list, so no lock is needed, and the lists are read
            // only after both joins.
            TStream* s = nullptr;
            server->DoCreatePostStream(nullptr, &headers, s);
            streams[aIndex].emplace_back(s);
        }
    };
    std::thread one(run, 0), two(run, 1);
    one.join();
    two.join();
    const std::vector<std::string> names = Entries(dir.Path());
    // Nothing has been written yet: each of the 400 streams creates its file as soon as it is
    // made, and two sharing a name would make the count smaller.
    ASSERT_EQ(names.size(), size_t(2 * kPerThread));
    std::set<std::string> stamps;
    for (const std::string& n : names) {
        EXPECT_TRUE(IsUploadFileName(n)) << n;
        stamps.insert(n.substr(0, 17));
    }
    // Far fewer milliseconds than files: names were taken while their stamp was taken too.
    EXPECT_LT(stamps.size(), names.size());
    // One byte through each stream shows that no two of them share a file. The streams are still
    // open when the files are read, so the byte has to reach the file without waiting for a close.
    for (auto& list : streams)
        for (auto& s : list)
            s->WriteBuffer("x", 1);
    for (const std::string& n : names)
        EXPECT_EQ(ReadAll(dir / n), "x") << n;
    // Streams that never saw their request through take their files with them.
    for (auto& list : streams)
        list.clear();
    EXPECT_TRUE(Entries(dir.Path()).empty());
}

TEST(ServerUpload, ALargeUploadIsWrittenAsItComesInBoundedMemory) {
    WYN_REQUIRE_TOOL("curl");
    WYN_REQUIRE_TOOL("sha256sum");
    // The cast comes before the shift, because in a 32-bit int 2048 MiB would already be 2^31 and
    // overflow.
    constexpr int64_t kSize = int64_t(WYN_LARGE_UPLOAD_MIB) << 20;
    constexpr int64_t kBound = int64_t(16) << 20;
    TTempDir dir, scratch;
    {
        std::ofstream f(scratch / "big.bin", std::ios::binary);
        // Written one MiB at a time, so the source is not held in memory whole. Each block has its
        // own seed, 3, 4, 5 and so on, so blocks that were swapped or repeated would change the
        // checksum.
        for (int64_t done = 0; done < kSize; done += 1 << 20)
            f << Pattern(1 << 20, uint32_t(done >> 20) + 3);
    }
    struct Case {
        const char* Name;
        TwsPostStreamType Type;
        // The memory case sends 32 MiB, twice the bound, so a count that sees the body whole is
        // clearly over the limit set for the file streams.
        int64_t Size;
        TwsIOHandler IO;
    };
    // The memory stream shows that the count sees a body held whole.
    const Case cases[] = {{"memory stream", pstMemoryStream, kBound * 2, iohDefault},
                          {"file stream", pstFileStream, kSize, iohDefault},
                          {"file stream, IO engine", pstFileStream, kSize, iohIOCP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        int port = 0;
        auto server = NewServer(port, [&](TwynWSHTTPServer& s) {
            s.HTTPUploadFiles().StreamType = c.Type;
            s.HTTPUploadFiles().SaveDirectory = dir.Path();
            s.IOHandlerOptions().IOHandlerType = c.IO;
        });
        // Done before the counter starts, so the pattern string in this process does not count
        // towards the peak.
        if (c.Size != kSize) WriteAll(scratch / "small.bin", Pattern(size_t(c.Size)));
        const std::string source = scratch / (c.Size == kSize ? "big.bin" : "small.bin");
        int64_t peak = 0;
        {
            // Counts the allocations of this process only; curl is a process of its own and its
            // buffers do not show. The peak is read while the counter still lives.
            test::TPeakCounter counter;
            EXPECT_EQ(Curl(port, {"-F", "f=@" + source}, 300s), 200);
            peak = counter.Peak();
        }
        if (c.Type == pstMemoryStream) {
            EXPECT_GE(peak, c.Size) << peak;
            EXPECT_TRUE(Entries(dir.Path()).empty());
        } else {
            EXPECT_LT(peak, kBound) << peak;
            ASSERT_EQ(Entries(dir.Path()), std::vector<std::string>{"big.bin"});
            EXPECT_EQ(int64_t(fs::file_size(dir / "big.bin")), kSize);
            const std::string want = Sha256(source);
            // Sha256 gives an empty string when the tool fails, and two empty strings would
            // compare equal below, so the length is checked first.
            EXPECT_EQ(want.size(), 64u);
            EXPECT_EQ(Sha256(dir / "big.bin"), want);
            // The cases share one folder. A file left here would make the next upload take another
            // name, as existing files are not overwritten.
            fs::remove(dir / "big.bin");
        }
    }
}

// Calls the server's upload steps by hand, without a connection: create the stream, give it to the
// request, write the body, optionally report it received, then release. This separates what the
// release does from what the extraction does.
TEST(ServerUpload, ReleasePostStreamEndsTheUploadAsTheRequestEndWould) {
    struct Case {
        const char* Name;
        bool RemoveBoundaries;
        bool Received;
        // Speaks of the temporary file with the body as it came, not of the extracted "a.bin",
        // which is checked on its own at the end.
        bool FileStays;
    };
    const Case cases[] = {
        {"body not received", false, false, false},
        {"received, boundaries kept", false, true, true},
        {"received and extracted", true, true, false},
    };
    const std::string body = FilePart("a.bin", "abc") + Closing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        int port = 0;
        auto server = NewServer(port, [&](TwynWSHTTPServer& s) {
            s.HTTPUploadFiles().SaveDirectory = dir.Path();
            s.HTTPUploadFiles().RemoveBoundaries = c.RemoveBoundaries;
        });
        TIdHeaderList headers;
        headers.Add("Content-Type: " + kMultipart);
        TStream* stream = nullptr;
        server->DoCreatePostStream(nullptr, &headers, stream);
        ASSERT_NE(stream, nullptr);
        TIdHTTPRequestInfo request;
        request.ContentType = kMultipart;
        request.SetPostStream(stream, true);
        stream->WriteBuffer(body.data(), int64_t(body.size()));
        if (c.Received) {
            TIdHTTPResponseInfo response(nullptr, &request, nullptr);
            bool go = true;
            server->DoPostStreamReceived(nullptr, &request, &response, go);
            EXPECT_TRUE(go);
        }
        server->ReleasePostStream(&request);
        EXPECT_EQ(request.PostStream(), nullptr);
        std::vector<std::string> left = Entries(dir.Path());
        // Takes the extracted file out of the list, so that what is left to count is the temporary
        // file alone.
        std::erase(left, "a.bin");
        ASSERT_EQ(left.size(), c.FileStays ? 1u : 0u) << testing::PrintToString(left);
        if (c.FileStays) {
            EXPECT_EQ(ReadAll(dir / left[0]), body);
        }
        EXPECT_EQ(fs::exists(dir / "a.bin"), c.Received && c.RemoveBoundaries);
    }
}

// A request path of the test's own for HTTP/2: it answers what the upload left for it.
class TH2AnswerServer : public TwynWSHTTPServer {
public:
    using TwynWSHTTPServer::TwynWSHTTPServer;
    // Takes the place of the server's own request handling. UploadRefusal gives the status an
    // upload was refused with, or 0 when there is none, which is answered as 200; that is how the
    // truncated body reaches curl as 400.
    void DoHTTP2Request(TwynWSConnection* aConnection, const TStringList&, const TBytes&, int32_t aStream,
                        int32_t, TStream* aPostStream) override {
        const int refusal = UploadRefusal(aPostStream);
        static_cast<TwynWSConnectionServer*>(aConnection)
            ->WriteHTTP2Status(refusal ? refusal : 200, "", aStream);
    }
};

TEST(ServerUpload, HTTP2UploadsLeaveWhatHTTP1UploadsLeave) {
    WYN_REQUIRE_TOOL("curl");
    struct Case {
        const char* Name;
        bool RemoveBoundaries;
        std::string Body;
        int Status;
        std::vector<std::string> Left;
    };
    const Case cases[] = {
        {"extracted", true, BodyOfSize(3000), 200, {"a.bin"}},
        {"boundaries kept", false, BodyOfSize(3000), 200, {"*.wyn_ps"}},
        {"truncated", true, FilePart("a.bin", "no end"), 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir, scratch;
        int port = 0;
        auto server = NewServer<TH2AnswerServer>(port, [&](TwynWSHTTPServer& s) {
            s.HTTP2Options().Enabled = true;
            s.HTTPUploadFiles().RemoveBoundaries = c.RemoveBoundaries;
            s.HTTPUploadFiles().SaveDirectory = dir.Path();
        });
        // With prior knowledge curl speaks HTTP/2 from its first byte on the plain connection,
        // without an HTTP/1.1 upgrade before it.
        EXPECT_EQ(PostBody(port, scratch, c.Body, {"--http2-prior-knowledge"}), c.Status);
        const std::vector<std::string> left = Entries(dir.Path());
        ASSERT_EQ(left.size(), c.Left.size()) << testing::PrintToString(left);
        // The sizes were found equal above, so an entry in left means that c.Left has a first
        // element to look at.
        if (!left.empty() && c.Left[0] == "*.wyn_ps") {
            EXPECT_TRUE(IsUploadFileName(left[0])) << left[0];
            EXPECT_EQ(ReadAll(dir / left[0]), c.Body);
        } else if (!left.empty()) {
            EXPECT_EQ(left[0], c.Left[0]);
        }
    }
}

// The HTTP/2 layer writes a POST's DATA into the upload file as it comes; the parts are extracted when
// the stream ends, before the request is raised. The answer is the request path's: not awaited here.
TEST(ServerUpload, HTTP2UploadsAreWrittenAsTheyComeAndExtracted) {
    WYN_REQUIRE_TOOL("curl");
    WYN_REQUIRE_TOOL("sha256sum");
    constexpr int64_t kSize = int64_t(WYN_LARGE_UPLOAD_MIB) << 20;
    constexpr int64_t kBound = int64_t(16) << 20;
    TTempDir dir, scratch;
    {
        std::ofstream f(scratch / "big.bin", std::ios::binary);
        for (int64_t done = 0; done < kSize; done += 1 << 20)
            f << Pattern(1 << 20, uint32_t(done >> 20) + 5);
    }
    std::atomic<int> saved{0};
    int port = 0;
    auto server = NewServer(port, [&](TwynWSHTTPServer& s) {
        s.HTTP2Options().Enabled = true;
        s.HTTPUploadFiles().SaveDirectory = dir.Path();
        s.OnHTTPUploadAfterSaveFile = [&](TObject*, const std::string&, const std::string&) { ++saved; };
    });
    int64_t peak = 0;
    {
        test::TPeakCounter counter;
        // Started directly rather than through Curl(), which would wait for a status. The process
        // object lives to the end of the block, so curl keeps sending while the folder is watched.
        test::PeerProcess curl({"curl", "-s", "-o", "/dev/null", "--http2-prior-knowledge", "-F",
                                "f=@" + (scratch / "big.bin"),
                                "http://127.0.0.1:" + std::to_string(port) + "/upload"});
        // Both conditions are needed: the event shows that the part was saved once, and a folder
        // holding only "big.bin" shows that the temporary file is gone. The wait gives up after
        // 300000 ms, five minutes.
        EXPECT_TRUE(test::WaitFor(
            [&] { return saved.load() == 1 && Entries(dir.Path()) == std::vector<std::string>{"big.bin"}; },
            300000))
            << testing::PrintToString(Entries(dir.Path()));
        peak = counter.Peak();
    }
    EXPECT_LT(peak, kBound) << peak;
    ASSERT_TRUE(fs::exists(dir / "big.bin"));
    EXPECT_EQ(int64_t(fs::file_size(dir / "big.bin")), kSize);
    EXPECT_EQ(Sha256(dir / "big.bin"), Sha256(scratch / "big.bin"));
}

} // namespace
} // namespace wyn
