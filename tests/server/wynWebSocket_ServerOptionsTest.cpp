// The server's settings: defaults, the port range, and Assign of every option group.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "server/wynWebSocket_Server.h"
#include "support/ExceptionMessage.h"

namespace wyn {
namespace {

TEST(ServerOptions, DefaultsOfANewServer) {
    TOwned<TwynWSHTTPServer> s(new TwynWSHTTPServer(nullptr));
    const TwynHTTP2ServerSettings& h2 = s->HTTP2Options().Settings();
    struct Case {
        const char* Name;
        int64_t Got, Want;
    } cases[] = {
        {"Port", s->Port(), 80},
        {"ThreadPoolOptions.PoolSize", s->ThreadPoolOptions().PoolSize, 32},
        {"ThreadPoolOptions.MaxThreads", s->ThreadPoolOptions().MaxThreads, 0},
        {"MaxReadBufferSize", s->MaxReadBufferSize, 1024000},
        {"ReadStartSSL", s->ReadStartSSL, 10},
        {"ReadEmptySource", s->ReadEmptySource, 0},
        {"Options.ReadTimeOut", s->Options().ReadTimeOut(), 10},
        {"Options.WriteTimeOut", s->Options().WriteTimeOut, 0},
        {"Options.RaiseDisconnectExceptions", s->Options().RaiseDisconnectExceptions, 1},
        {"Options.JavascriptFiles", s->Options().JavascriptFiles, 1},
        {"Options.CleanDisconnect", s->Options().CleanDisconnect, 0},
        {"UseNagle", s->UseNagle, 0},
        {"SSL", s->SSL, 0},
        {"Active", s->Active(), 0},
        {"ThreadPool", s->ThreadPool(), 0},
        {"IOHandlerType", s->IOHandlerOptions().IOHandlerType, iohDefault},
        {"IOCP.TimeOut", s->IOHandlerOptions().IOCP().TimeOut, 30000},
        {"IOCP.AcceptExMultiplier", s->IOHandlerOptions().IOCP().AcceptExMultiplier, 1},
        {"HTTP2Options.Enabled", s->HTTP2Options().Enabled, 0},
        {"HTTP2Options.AltSvc.Enabled", s->HTTP2Options().AltSvc().Enabled, 1},
        {"HTTP2Options.FragmentedData", s->HTTP2Options().FragmentedData, h2fdOnlyBuffer},
        {"HeaderTableSize", h2.HeaderTableSize, 4096},
        {"EnablePush", h2.EnablePush, 1},
        {"MaxConcurrentStreams", h2.MaxConcurrentStreams, 2147483647},
        {"InitialWindowSize", h2.InitialWindowSize, 65535},
        {"MaxFrameSize", h2.MaxFrameSize, 16384},
        {"MaxHeaderListSize", h2.MaxHeaderListSize, 2147483647},
        {"EnableConnectProtocol", h2.EnableConnectProtocol, 0},
        {"Authentication.Enabled", s->Authentication().Enabled, 0},
        {"Authentication.URL.Enabled", s->Authentication().URL().Enabled, 1},
        {"Authentication.Session.Enabled", s->Authentication().Session().Enabled, 1},
        {"Authentication.Basic.Enabled", s->Authentication().Basic().Enabled, 0},
        {"FallBack.Flash.Enabled", s->FallBack().Flash().Enabled, 0},
        {"FallBack.ServerSentEvents.Retry", s->FallBack().ServerSentEvents().Retry, 3000},
        {"LoadBalancer.Enabled", s->LoadBalancer().Enabled, 0},
        {"HTTPUploadFiles.StreamType", s->HTTPUploadFiles().StreamType, pstMemoryStream},
        {"HTTPUploadFiles.RemoveBoundaries", s->HTTPUploadFiles().RemoveBoundaries, 1},
        {"HTTPUploadFiles.MaxFileParts", s->HTTPUploadFiles().MaxFileParts, 1000},
        {"QueueOptions.Text.Level", s->QueueOptions().Text().Level, qmNone},
        {"Extensions mode", s->Extensions().Mode(), appServer},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Got, c.Want) << c.Name;
    EXPECT_EQ(s->GetTCPServer()->ServerSoftware, "wynWebSockets 2023.6.0");
    EXPECT_EQ(s->MaxConnections(), 0);
    EXPECT_EQ(s->Count(), 0);
    EXPECT_EQ(s->FallBack().Flash().Domain, "*");
    EXPECT_EQ(s->FallBack().Flash().Ports, "*");
}

// The server's HTTP/2 settings are the rows of the one settings table: each starts at its row's default
// and Assign carries a value other than that default, so a setting added to the table needs no edit here.
TEST(ServerOptions, HTTP2SettingsFollowTheSettingsTable) {
    size_t count = 0;
    const TwynHTTP2_SettingInfo* rows = HTTP2Settings(count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        const TwynHTTP2_SettingInfo& row = rows[i];
        SCOPED_TRACE(row.Name);
        TwynWSHTTP2Server_Options source, target;
        EXPECT_EQ(row.Get(source.Settings()), row.Default);
        const uint32_t value = row.Default == row.Min ? row.Min + 1 : row.Min;
        row.Set(source.Settings(), value);
        target.Assign(&source);
        EXPECT_EQ(row.Get(target.Settings()), value);
    }
}

TEST(ServerOptions, ReadTimeOutBelowOneReadsOne) {
    for (int32_t value : {0, -5, 1, 25}) {
        TwynWSOptionsServer o;
        o.SetReadTimeOut(value);
        EXPECT_EQ(o.ReadTimeOut(), value < 1 ? 1 : value) << value;
    }
}

TEST(ServerOptions, DocumentRootIsReadWithoutATrailingSeparator) {
    TOwned<TwynWSHTTPServer> s(new TwynWSHTTPServer(nullptr));
    const std::pair<const char*, const char*> cases[] = {
        {"/srv/www/", "/srv/www"}, {"C:\\www\\", "C:\\www"}, {"/srv/www", "/srv/www"}, {"", ""}, {"/", ""}};
    for (const auto& [value, read] : cases) {
        s->SetDocumentRoot(value);
        EXPECT_EQ(s->DocumentRoot(), read) << value;
    }
}

TEST(ServerOptions, PortOutsideSixteenBitsIsRefused) {
    TOwned<TwynWSHTTPServer> s(new TwynWSHTTPServer(nullptr));
    s->SetPort(65535);
    EXPECT_EQ(s->Port(), 65535);
    for (int32_t bad : {65536, 70000, -1}) {
        EXPECT_THROW(s->SetPort(bad), EArgumentOutOfRangeException) << bad;
        EXPECT_EQ(s->Port(), 65535) << bad;
    }
    s->SetPort(0);
    EXPECT_EQ(s->Port(), 0);
}

// Every field of a group written as text, nested groups included, so that two groups compare whole.
struct TJWTRef : IwynServerJWTValidator {
    bool IsJWTTokenValid(TwynWSConnection*, TStringList*) override { return false; }
    bool IsJWTTokenValid(TwynWSConnection*, const std::string&) override { return false; }
    bool IsJWTUnauthorized(TwynWSConnection*) override { return true; }
};
struct TOAuthRef : IwynServerOAuth2 {
    bool DoProcessHTTP(TwynWSConnection*, TStringList*, IwynRequestAnswer&) override { return false; }
    bool IsOAuth2TokenValid(TwynWSConnection*, TStringList*, IwynRequestAnswer&) override { return false; }
    bool IsOAuth2TokenValid(TwynWSConnection*, const std::string&) override { return false; }
    bool IsOAuth2Unauthorized(TwynWSConnection*) override { return true; }
};

template <class T> struct TGroupCase {
    std::function<void(T&)> Change;
    std::function<std::string(const T&)> Describe;
};

template <class T> void ExpectAssignCopies(const char* aName, const TGroupCase<T>& aCase) {
    T source, target;
    const std::string fresh = aCase.Describe(target);
    aCase.Change(source);
    ASSERT_NE(aCase.Describe(source), fresh) << aName << ": the change changes nothing";
    target.Assign(&source);
    EXPECT_EQ(aCase.Describe(target), aCase.Describe(source)) << aName;
}

std::string Join(std::initializer_list<std::string> aParts) {
    std::string out;
    for (const auto& p : aParts)
        out += p + "|";
    return out;
}
std::string S(int64_t v) {
    return std::to_string(v);
}

TEST(ServerOptions, AssignCopiesEveryGroup) {
    TJWTRef jwt;
    TOAuthRef oauth, provider;
    ExpectAssignCopies<TwynWSOptionsServer>(
        "Options",
        {[](TwynWSOptionsServer& o) {
             o.ValidateUTF8 = true;
             o.JavascriptFiles = false;
             o.HTMLFiles = true;
             o.SetReadTimeOut(77);
             o.WriteTimeOut = 5;
             o.RaiseDisconnectExceptions = false;
             o.FragmentedMessages = frgAll;
             o.CleanDisconnect = true;
             o.MaxMessageSize = 12345;
             o.CloseTimeout = 321;
         },
         [](const TwynWSOptionsServer& o) {
             auto& m = const_cast<TwynWSOptionsServer&>(o);
             return Join({S(o.ValidateUTF8), S(o.JavascriptFiles), S(o.HTMLFiles), S(m.ReadTimeOut()),
                          S(o.WriteTimeOut), S(o.RaiseDisconnectExceptions), S(o.FragmentedMessages),
                          S(o.CleanDisconnect), S(o.MaxMessageSize), S(o.CloseTimeout)});
         }});
    ExpectAssignCopies<TwynWSSecurity_Options>(
        "Security", {[](TwynWSSecurity_Options& o) { o.OriginsAllowed = "*.example"; },
                     [](const TwynWSSecurity_Options& o) { return o.OriginsAllowed; }});
    ExpectAssignCopies<TwynWSQueueServer_Options>(
        "Queue", {[](TwynWSQueueServer_Options& o) {
                      o.Text().Level = qmLevel1;
                      o.Binary().Level = qmLevel2;
                      o.Ping().Level = qmLevel0;
                  },
                  [](const TwynWSQueueServer_Options& o) {
                      return Join({S(o.Text().Level), S(o.Binary().Level), S(o.Ping().Level)});
                  }});
    ExpectAssignCopies<TwynWSThreadPool_Options>("ThreadPool",
                                                 {[](TwynWSThreadPool_Options& o) {
                                                      o.MaxThreads = 9;
                                                      o.PoolSize = 3;
                                                  },
                                                  [](const TwynWSThreadPool_Options& o) {
                                                      return Join({S(o.MaxThreads), S(o.PoolSize)});
                                                  }});
    ExpectAssignCopies<TwynWSIOHandler_Options>(
        "IOHandler", {[](TwynWSIOHandler_Options& o) {
                          o.IOHandlerType = iohIOCP;
                          o.IOCP().IOCPThreads = 3;
                          o.IOCP().WorkOpThreads = 2;
                          o.IOCP().TimeOut = 7;
                          o.IOCP().AcceptExMultiplier = 4;
                          o.EPOLL().EPOLLThreads = 5;
                          o.EPOLL().WorkOpThreads = 6;
                      },
                      [](const TwynWSIOHandler_Options& o) {
                          return Join({S(o.IOHandlerType), S(o.IOCP().IOCPThreads), S(o.IOCP().WorkOpThreads),
                                       S(o.IOCP().TimeOut), S(o.IOCP().AcceptExMultiplier),
                                       S(o.EPOLL().EPOLLThreads), S(o.EPOLL().WorkOpThreads)});
                      }});
    ExpectAssignCopies<TwynWSLoadBalancerServer_Options>(
        "LoadBalancer", {[](TwynWSLoadBalancerServer_Options& o) {
                             o.AutoRegisterBindings = true;
                             o.AutoRestart = 3;
                             o.Enabled = true;
                             o.Host = "127.0.0.1";
                             o.Port = 81;
                             o.Bindings().Add("ws:127.0.0.1:81");
                             o.Guid = "G";
                         },
                         [](const TwynWSLoadBalancerServer_Options& o) {
                             return Join({S(o.AutoRegisterBindings), S(o.AutoRestart), S(o.Enabled), o.Host,
                                          S(o.Port), o.Bindings().Text(), o.Guid});
                         }});
    ExpectAssignCopies<TwynWSFallBack_Options>(
        "FallBack", {[](TwynWSFallBack_Options& o) {
                         o.Flash().Domain = "d";
                         o.Flash().Enabled = true;
                         o.Flash().Ports = "843";
                         o.ServerSentEvents().Enabled = true;
                         o.ServerSentEvents().Retry = 5;
                     },
                     [](const TwynWSFallBack_Options& o) {
                         return Join({o.Flash().Domain, S(o.Flash().Enabled), o.Flash().Ports,
                                      S(o.ServerSentEvents().Enabled), S(o.ServerSentEvents().Retry)});
                     }});
    ExpectAssignCopies<TwynWSHTTP2Server_Options>(
        "HTTP2", {[](TwynWSHTTP2Server_Options& o) {
                      o.Enabled = true;
                      o.AltSvc().Enabled = false;
                      o.Events().OnConnect = true;
                      o.Events().OnDisconnect = true;
                      o.FragmentedData = h2fdAll;
                      TwynHTTP2ServerSettings& s = o.Settings();
                      s.HeaderTableSize = 1;
                      s.EnablePush = false;
                      s.MaxConcurrentStreams = 2;
                      s.InitialWindowSize = 3;
                      s.MaxFrameSize = 4;
                      s.MaxHeaderListSize = 5;
                      s.EnableConnectProtocol = true;
                  },
                  [](const TwynWSHTTP2Server_Options& o) {
                      const TwynHTTP2ServerSettings& s = o.Settings();
                      return Join({S(o.Enabled), S(o.AltSvc().Enabled), S(o.Events().OnConnect),
                                   S(o.Events().OnDisconnect), S(o.FragmentedData), S(s.HeaderTableSize),
                                   S(s.EnablePush), S(s.MaxConcurrentStreams), S(s.InitialWindowSize),
                                   S(s.MaxFrameSize), S(s.MaxHeaderListSize), S(s.EnableConnectProtocol)});
                  }});
    ExpectAssignCopies<TwynHTTPUploadFilesServer>(
        "Upload", {[](TwynHTTPUploadFilesServer& o) {
                       o.StreamType = pstFileStream;
                       o.MinSize = 9;
                       o.RemoveBoundaries = false;
                       o.SaveDirectory = "/tmp/x";
                       o.MaxSize = 4096;
                       o.MaxFileParts = 7;
                   },
                   [](const TwynHTTPUploadFilesServer& o) {
                       return Join({S(o.StreamType), S(o.MinSize), S(o.RemoveBoundaries), o.SaveDirectory,
                                    S(o.MaxSize), S(o.MaxFileParts)});
                   }});
    auto address = [](const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); };
    ExpectAssignCopies<TwynWSAuthenticationServer_Options>(
        "Authentication",
        {[&](TwynWSAuthenticationServer_Options& o) {
             o.Enabled = true;
             o.AllowNonAuth = true;
             o.AuthUsers().Add("u=p");
             o.URL().Enabled = false;
             o.Session().Enabled = false;
             o.Basic().Enabled = true;
             o.Basic().CustomHeaders().Add("X-A: 1");
             o.JWT().SetJWT(&jwt);
             o.OAuth().SetOAuth2(&oauth);
             o.OAuth().SetOAuth2Provider(&provider);
         },
         [&](const TwynWSAuthenticationServer_Options& o) {
             return Join({S(o.Enabled), S(o.AllowNonAuth), o.AuthUsers().Text(), S(o.URL().Enabled),
                          S(o.Session().Enabled), S(o.Basic().Enabled), o.Basic().CustomHeaders().Text(),
                          address(o.JWT().JWT()), address(o.OAuth().OAuth2()),
                          address(o.OAuth().OAuth2Provider())});
         }});
}

} // namespace
} // namespace wyn
