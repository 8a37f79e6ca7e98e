// The WebSocket conformance cases with our client under test: the testing server (tests/peers/
// ws_conformance_server.py) answers the upgrade for the case the request path names, sends its frames
// (lengths, fragments, control frames, reserved bits and opcodes, UTF-8, close codes, compressed
// messages) and judges what the client does; the client echoes every text and binary message. One test
// per case, from the server's own list, so that the case table lives in one place for both roles.
//
// A case the client is known to fail carries the reason in the table's exception column; the test then
// asserts that the case still fails, so that a mended client shows.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConformanceCases.h"
#include "support/TestSupport.h"
#include "websocket/wynWebSocket_Client.h"

namespace wyn {
namespace {

using namespace std::chrono_literals;

using test::ConformanceCase;

std::string Script() {
    return test::PeersDir() + "/ws_conformance_server.py";
}

class WSClientConformance : public ::testing::TestWithParam<ConformanceCase> {
protected:
    static void SetUpTestSuite() {
        FServer = new test::PeerProcess({test::SystemPython(), Script()});
        FPort = FServer->WaitForPort();
    }
    static void TearDownTestSuite() {
        delete FServer;
        FServer = nullptr;
    }

    // The server's verdict line for the case, without its "VERDICT <name> " start; empty when none came.
    // The whole line: the log may be read while the server is still writing it.
    static std::string Verdict(const std::string& aName) {
        const std::string start = "VERDICT " + aName + " ";
        std::string verdict;
        auto complete = [&] {
            const std::string log = FServer->Log();
            const size_t at = log.find(start);
            const size_t end = at == std::string::npos ? at : log.find('\n', at);
            if (end == std::string::npos) return false;
            verdict = log.substr(at + start.size(), end - at - start.size());
            return true;
        };
        test::WaitUntil([&] { return complete() || !FServer->Running(); }, 60s);
        complete();
        return verdict;
    }

    static test::PeerProcess* FServer;
    static int FPort;
};

test::PeerProcess* WSClientConformance::FServer = nullptr;
int WSClientConformance::FPort = 0;

TEST_P(WSClientConformance, Case) {
    const ConformanceCase& c = GetParam();
    ASSERT_NE(c.Name, "no_case_list") << "the server listed no cases";
    ASSERT_EQ(c.Unknown, "") << "options unknown to the test";
    ASSERT_GT(FPort, 0) << FServer->Log();

    std::mutex lock;
    std::vector<std::string> errors;
    TOwned<TwynWSClient> client(new TwynWSClient(nullptr));
    client->SetNotifyEvents(neNoSync);
    // The echo: every message goes back as it came (in frames of the case's size), from the reading
    // thread.
    const int32_t size = c.EchoFragment;
    client->OnMessage = [size](TwynWSConnection* aConnection, const std::string& aText) {
        aConnection->WriteData(aText, size);
    };
    client->OnBinary = [size](TwynWSConnection* aConnection, TMemoryStream* aData) {
        aConnection->WriteData(aData, size);
    };
    client->OnException = [&](TwynWSConnection*, Exception& E) {
        std::lock_guard<std::mutex> hold(lock);
        errors.push_back(E.Message());
    };
    client->OnError = [&](TwynWSConnection*, const std::string& aError) {
        std::lock_guard<std::mutex> hold(lock);
        errors.push_back(aError);
    };
    TwynWSExtension_PerMessage_Deflate& deflate = client->Extensions().PerMessage_Deflate();
    deflate.Enabled = c.Deflate;
    if (c.Deflate) {
        deflate.SetServerMaxWindowBits(c.ServerMaxWindowBits);
        deflate.SetClientMaxWindowBits(c.ClientMaxWindowBits);
        deflate.ServerNoContextTakeOver = c.ServerNoContextTakeOver;
        deflate.ClientNoContextTakeOver = c.ClientNoContextTakeOver;
    }
    client->SetURL("ws://127.0.0.1:" + std::to_string(FPort) + "/" + c.Name);

    // Connect's answer is no measure here: a short case may be over, and the connection gone, before it
    // returns. The server's verdict covers the handshake too.
    client->Connect(10000);
    const std::string verdict = Verdict(c.Name);
    std::string reported;
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& e : errors)
            reported += "\n  client: " + e;
    }
    if (c.Exception.empty()) {
        EXPECT_EQ(verdict, "PASS") << reported;
    } else {
        // Still failing, as the exception says; a pass means the exception can go.
        EXPECT_EQ(verdict.rfind("FAIL ", 0), 0u) << "known to fail (" << c.Exception << ") but: " << verdict;
    }
    EXPECT_TRUE(client->Disconnect(10000));
}

INSTANTIATE_TEST_SUITE_P(Cases, WSClientConformance,
                         ::testing::ValuesIn(test::ListConformanceCases(Script())),
                         [](const ::testing::TestParamInfo<ConformanceCase>& aInfo) {
                             return aInfo.param.Name;
                         });

} // namespace
} // namespace wyn
