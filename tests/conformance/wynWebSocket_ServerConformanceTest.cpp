// The WebSocket conformance cases with our server under test: the testing client (tests/peers/
// ws_conformance_client.py) upgrades, sends the case's frames and judges what the server does; the
// server echoes every text and binary message. One test per case and I/O model (a thread per connection,
// the completion-port engine), from the client's own list, so that the case table lives in one place for
// both roles.
//
// A case the server is known to fail carries the reason in the table's exception column; the test then
// asserts that the case still fails, so that a mended server shows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ConformanceCases.h"
#include "server/wynWebSocket_Server.h"
#include "support/TestSupport.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;

using test::ConformanceCase;

std::string Script() {
    return test::PeersDir() + "/ws_conformance_client.py";
}

// The server stops (joining its connection threads) before it is freed, once its connections are gone.
struct TStopAndFree {
    void operator()(TwynWSHTTPServer* aServer) const {
        test::WaitUntil([&] { return aServer->Count() == 0; }, 10s);
        aServer->SetActive(false);
        TObject::Free(aServer);
    }
};

struct TServerProbe {
    std::mutex Lock;
    std::vector<std::string> Errors;
    std::string Reported() {
        std::lock_guard<std::mutex> hold(Lock);
        std::string out;
        for (const auto& e : Errors)
            out += "\n  server: " + e;
        return out;
    }
};

using TModelCase = std::tuple<ConformanceCase, TwsIOHandler>;

class WSServerConformance : public ::testing::TestWithParam<TModelCase> {};

TEST_P(WSServerConformance, Case) {
    const auto& [c, model] = GetParam();
    ASSERT_NE(c.Name, "no_case_list") << "the client listed no cases";
    ASSERT_EQ(c.Unknown, "") << "options unknown to the test";

    TServerProbe probe;
    std::unique_ptr<TwynWSHTTPServer, TStopAndFree> server(new TwynWSHTTPServer(nullptr));
    server->SetNotifyEvents(neNoSync);
    server->IOHandlerOptions().IOHandlerType = model;
    TIdSocketHandle* binding = server->Bindings().Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    // The echo: every message goes back as it came (in frames of the case's size).
    const int32_t size = c.EchoFragment;
    server->OnMessage = [size](TwynWSConnection* aConnection, const std::string& aText) {
        aConnection->WriteData(aText, size);
    };
    server->OnBinary = [size](TwynWSConnection* aConnection, TMemoryStream* aData) {
        aConnection->WriteData(aData, size);
    };
    server->OnError = [&probe](TwynWSConnection*, const std::string& aError) {
        std::lock_guard<std::mutex> hold(probe.Lock);
        probe.Errors.push_back(aError);
    };
    server->OnException = [&probe](TwynWSConnection*, Exception& E) {
        std::lock_guard<std::mutex> hold(probe.Lock);
        probe.Errors.push_back(E.Message());
    };
    server->Extensions().PerMessage_Deflate().Enabled = c.Deflate;
    server->SetActive(true);
    ASSERT_TRUE(server->Active());
    const int port = server->Bindings().Items(0)->Port();
    ASSERT_GT(port, 0);

    const test::CommandResult run =
        test::RunCommand({test::SystemPython(), Script(), std::to_string(port), c.Name, c.Name}, {}, 120s);
    const std::string start = "VERDICT " + c.Name + " ";
    const size_t at = run.Output.find(start);
    const size_t end = at == std::string::npos ? at : run.Output.find('\n', at);
    const std::string verdict = end == std::string::npos
                                    ? std::string()
                                    : run.Output.substr(at + start.size(), end - at - start.size());
    if (c.Exception.empty()) {
        EXPECT_EQ(verdict, "PASS") << run.Output << probe.Reported();
    } else {
        // Still failing, as the exception says; a pass means the exception can go.
        EXPECT_EQ(verdict.rfind("FAIL ", 0), 0u) << "known to fail (" << c.Exception << ") but: " << verdict;
    }
}

std::string ModelName(TwsIOHandler aModel) {
    return aModel == iohIOCP ? "IOCP" : "Thread";
}

INSTANTIATE_TEST_SUITE_P(Cases, WSServerConformance,
                         ::testing::Combine(::testing::ValuesIn(test::ListConformanceCases(Script())),
                                            ::testing::Values(iohDefault, iohIOCP)),
                         [](const ::testing::TestParamInfo<TModelCase>& aInfo) {
                             return ModelName(std::get<1>(aInfo.param)) + "_" + std::get<0>(aInfo.param).Name;
                         });

} // namespace
} // namespace wyn
