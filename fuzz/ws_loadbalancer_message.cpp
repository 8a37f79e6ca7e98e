// The load-balancer link's message readers on arbitrary input; the first byte picks the reader.
// Besides not crashing: the only failure is a conversion error, a text message's text is the input's
// tail, a binary message keeps or strips exactly its prefix, and what a reader took is written and read
// back to the same values.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "platform/rtl/SysUtils.h"
#include "websocket/wynWebSocket_LoadBalancer_Message.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ws_loadbalancer_message invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

std::string Fields(const wyn::TwynWSLoadBalancerMessage& m) {
    return m.Guid + "|" + m.Channel + "|" + m.Protocol + "|" + m.Include + "|" + m.Exclude + "|" + m.Text;
}

template <class T> void RoundTrip(const std::string& aInput) {
    T first;
    try {
        first.Read(aInput);
    } catch (const wyn::EConvertError&) {
        return;
    }
    T second;
    second.Read(first.Write());
    if (second.Write() != first.Write()) Fail("control message changed on its way back", aInput);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: {
        wyn::TwynWSLoadBalancerMessage m;
        try {
            m.Read(input);
        } catch (const wyn::EConvertError&) {
            return 0;
        }
        if (input.size() < m.Text.size() ||
            input.compare(input.size() - m.Text.size(), m.Text.size(), m.Text))
            Fail("text is not the input's tail", input);
        std::string written;
        try {
            written = m.Write();
        } catch (const wyn::EConvertError&) {
            Fail("writer raised a conversion error", input);
        } catch (const wyn::Exception&) {
            return 0; // a header beyond 999 units once rewritten
        }
        wyn::TwynWSLoadBalancerMessage back;
        back.Read(written);
        if (Fields(back) != Fields(m)) Fail("text message changed on its way back", input);
        break;
    }
    case 1: {
        wyn::TwynWSLoadBalancerBinary b;
        wyn::TMemoryStream s;
        if (!input.empty()) s.WriteBuffer(input.data(), int64_t(input.size()));
        b.Read(s);
        if (b.Guid.empty()) {
            if (s.Size() != int64_t(input.size())) Fail("broadcast lost bytes", input);
            // Behind the ten digits; a shorter message has none and stays inside the stream.
            if (s.Size() >= 10 ? s.Position() != 10 : s.Position() > s.Size())
                Fail("broadcast not behind its digits", input);
        } else {
            if (s.Position() != 0 || s.Size() != int64_t(input.size() - 10 - b.Guid.size()))
                Fail("GUID write kept its prefix", input);
            wyn::TwynWSLoadBalancerBinary w;
            w.Guid = b.Guid;
            w.Write(s);
            if (s.Size() != int64_t(input.size())) Fail("binary message changed on its way back", input);
        }
        break;
    }
    case 2:
        RoundTrip<wyn::TwynWSLoadBalancerClientConnection>(input);
        break;
    case 3:
        RoundTrip<wyn::TwynWSLoadBalancerServerBinding>(input);
        break;
    default:
        RoundTrip<wyn::TwynWSLoadBalancerServerData>(input);
        break;
    }
    return 0;
}
