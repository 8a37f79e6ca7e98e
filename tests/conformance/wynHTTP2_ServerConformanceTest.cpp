// HTTP/2 conformance with our server under test: the testing client (tests/peers/h2_conformance.py)
// speaks h2c to the server's port and sends, for each requirement of the framing, stream, flow-control,
// message and header-compression rules, the frames that break or test it, then judges the answer (the
// right GOAWAY or RST_STREAM code, or the right response); and the floods a hostile client sends, each
// of which must end with ENHANCE_YOUR_CALM or the refusal of what lies past the bound. One test per
// case, from the client's own list.
//
// A case the server is known to fail carries the reason in the list's exception column; the test then
// asserts that the case still fails, so that a mended server shows.
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/wynWebSocket_Server.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;

std::string Script() {
    return test::PeersDir() + "/h2_conformance.py";
}

struct H2Case {
    std::string Name, Section, Exception;
};

void PrintTo(const H2Case& aCase, std::ostream* aOut) {
    *aOut << aCase.Name;
}

// "CASE <name> <section> <exception or ->" lines; no list is a failure of its own.
std::vector<H2Case> ListCases() {
    std::vector<H2Case> out;
    const test::CommandResult list = test::RunCommand({test::SystemPython(), Script(), "--list"});
    std::istringstream lines(list.Output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string tag;
        H2Case c;
        in >> tag >> c.Name >> c.Section;
        std::getline(in >> std::ws, c.Exception);
        if (tag != "CASE" || c.Name.empty()) continue;
        if (c.Exception == "-") c.Exception.clear();
        out.push_back(c);
    }
    if (out.empty()) out.push_back({"no_case_list", "", ""});
    return out;
}

// The body the testing client expects of /size/N: "abc...z" over again.
std::string BodyOf(size_t aSize) {
    std::string out(aSize, 'a');
    for (size_t i = 0; i < aSize; ++i)
        out[i] = char('a' + i % 26);
    return out;
}

struct TStopAndFree {
    void operator()(TwynWSHTTPServer* aServer) const {
        test::WaitUntil([&] { return aServer->Count() == 0; }, 10s);
        aServer->SetActive(false);
        TObject::Free(aServer);
    }
};

class HTTP2ServerConformance : public ::testing::TestWithParam<H2Case> {};

TEST_P(HTTP2ServerConformance, Case) {
    const H2Case& c = GetParam();
    ASSERT_NE(c.Name, "no_case_list") << "the client listed no cases";

    std::unique_ptr<TwynWSHTTPServer, TStopAndFree> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    server->HTTP2Options().Enabled = true;
    server->HTTP2Options().Settings().EnableConnectProtocol = true;
    TIdSocketHandle* binding = server->Bindings().Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo* aRequest, TIdHTTPResponseInfo* aResponse) {
        const std::string& path = aRequest->Document;
        aResponse->ContentType = "text/plain";
        aResponse->ContentText = path.rfind("/size/", 0) == 0 ? BodyOf(std::stoul(path.substr(6))) : "hello";
        aResponse->SetResponseNo(200);
    };
    std::mutex lock;
    std::string reported; // what the server said went wrong, for the failure's message
    server->OnError = [&](TwynWSConnection*, const std::string& aError) {
        std::lock_guard<std::mutex> hold(lock);
        reported += "\n  server: " + aError;
    };
    server->OnException = [&](TwynWSConnection*, Exception& E) {
        std::lock_guard<std::mutex> hold(lock);
        reported += "\n  server: " + E.Message();
    };
    server->SetActive(true);
    ASSERT_TRUE(server->Active());
    const int port = server->Bindings().Items(0)->Port();
    ASSERT_GT(port, 0);

    const test::CommandResult run =
        test::RunCommand({test::SystemPython(), Script(), std::to_string(port), c.Name}, {}, 120s);
    const std::string start = "VERDICT " + c.Name + " ";
    const size_t at = run.Output.find(start);
    const size_t end = at == std::string::npos ? at : run.Output.find('\n', at);
    const std::string verdict = end == std::string::npos
                                    ? std::string()
                                    : run.Output.substr(at + start.size(), end - at - start.size());
    server.reset(); // its connections' threads are done with the report
    if (c.Exception.empty()) {
        EXPECT_EQ(verdict, "PASS") << c.Section << "\n" << run.Output << reported;
    } else {
        EXPECT_EQ(verdict.rfind("FAIL ", 0), 0u) << "known to fail (" << c.Exception << ") but: " << verdict;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HTTP2ServerConformance, ::testing::ValuesIn(ListCases()),
                         [](const ::testing::TestParamInfo<H2Case>& aInfo) { return aInfo.param.Name; });

} // namespace
} // namespace wyn
