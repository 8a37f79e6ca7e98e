// The server's settings: defaults, the port range, and Assign of every option group.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "server/wynWebSocket_Server.h"
#include "support/ExceptionMessage.h"

namespace wyn {
namespace {

// Checks that a new server starts at known settings, that setters clamp, trim or refuse values at
// the edges, and that Assign carries a group's settings to another object. The Assign part is
// generic: FieldCount finds how many fields a group's TValues has, ForEachField binds and visits
// them, ChangeField alters one and FieldText turns it into text. ExpectAssignCopies uses these to
// compare two groups as strings, and a TGroupCase adds whatever lies outside TValues. The tests
// work on objects in memory and never activate a server.
TEST(ServerOptions, DefaultsOfANewServer) {
    TOwned<TwynWSHTTPServer> s(new TwynWSHTTPServer(nullptr));
    const TwynHTTP2ServerSettings& h2 = s->HTTP2Options().Settings();
    struct Case {
        const char* Name;
        // Flags, enums and numbers all widen to int64_t, so one table can hold them; a flag that
        // is on compares as 1.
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
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // default that has moved.
    for (const Case& c : cases)
        EXPECT_EQ(c.Got, c.Want) << c.Name;
    EXPECT_EQ(s->GetTCPServer()->ServerSoftware, "wynWebSockets 2023.6.0");
    EXPECT_EQ(s->MaxConnections(), 0);
    EXPECT_EQ(s->Count(), 0);
    // Text defaults cannot sit in the integer table and are compared on their own.
    EXPECT_EQ(s->FallBack().Flash().Domain, "*");
    EXPECT_EQ(s->FallBack().Flash().Ports, "*");
}

// The server's HTTP/2 settings are the rows of the one settings table: each starts at its row's default
// and Assign carries a value other than that default, so a setting added to the table needs no edit here.
TEST(ServerOptions, HTTP2SettingsFollowTheSettingsTable) {
    size_t count = 0;
    const TwynHTTP2_SettingInfo* rows = HTTP2Settings(count);
    // An empty table would make the loop below pass without checking a thing.
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        const TwynHTTP2_SettingInfo& row = rows[i];
        SCOPED_TRACE(row.Name);
        // A fresh pair for each row keeps the change made for one setting out of the check of the
        // next.
        TwynWSHTTP2Server_Options source, target;
        EXPECT_EQ(row.Get(source.Settings()), row.Default);
        // Picks a legal value that differs from the default. A row with Default 4096 and Min 0
        // gets 0; one whose Default and Min are both 0 gets 1. This needs a row's range to hold at
        // least two values.
        const uint32_t value = row.Default == row.Min ? row.Min + 1 : row.Min;
        row.Set(source.Settings(), value);
        target.Assign(&source);
        // The target began at the row's default and value differs from it, so equality here can
        // only come from Assign.
        EXPECT_EQ(row.Get(target.Settings()), value);
    }
}

// The getter never reports less than one: 0 and -5 read as 1, 1 is the lowest value that passes
// unchanged, and 25 comes back as it is.
TEST(ServerOptions, ReadTimeOutBelowOneReadsOne) {
    for (int32_t value : {0, -5, 1, 25}) {
        TwynWSOptionsServer o;
        o.SetReadTimeOut(value);
        EXPECT_EQ(o.ReadTimeOut(), value < 1 ? 1 : value) << value;
    }
}

TEST(ServerOptions, DocumentRootIsReadWithoutATrailingSeparator) {
    TOwned<TwynWSHTTPServer> s(new TwynWSHTTPServer(nullptr));
    // Both kinds of separator are dropped whatever the platform. A path that is nothing but a
    // separator reads as empty, the same as a root that was set to empty.
    const std::pair<const char*, const char*> cases[] = {
        {"/srv/www/", "/srv/www"}, {"C:\\www\\", "C:\\www"}, {"/srv/www", "/srv/www"}, {"", ""}, {"/", ""}};
    for (const auto& [value, read] : cases) {
        // The same server takes each value in turn, so every set must fully replace the root
        // before it.
        s->SetDocumentRoot(value);
        EXPECT_EQ(s->DocumentRoot(), read) << value;
    }
}

TEST(ServerOptions, PortOutsideSixteenBitsIsRefused) {
    TOwned<TwynWSHTTPServer> s(new TwynWSHTTPServer(nullptr));
    // The highest legal port goes in first, so that the loop can show a refused value leaves it in
    // place.
    s->SetPort(65535);
    EXPECT_EQ(s->Port(), 65535);
    // Cut to sixteen bits these would be 0, 4464 and 65535. The last equals the port already held,
    // so for -1 only the exception tells a refusal from a silent cut.
    for (int32_t bad : {65536, 70000, -1}) {
        EXPECT_THROW(s->SetPort(bad), EArgumentOutOfRangeException) << bad;
        EXPECT_EQ(s->Port(), 65535) << bad;
    }
    // Zero is the lower end of the range and is accepted, unlike -1.
    s->SetPort(0);
    EXPECT_EQ(s->Port(), 0);
}

// Assign is checked field by field without a list of fields here: each group's plain settings are an
// aggregate (its TValues), whose fields are counted and bound generically, set to a value other than
// the one they hold, and compared as text after Assign. A setting added to a group is covered as it is.
struct TJWTRef : IwynServerJWTValidator {
    // The test compares only the address of this object after Assign; the answers returned here
    // play no part in it.
    bool IsJWTTokenValid(TwynWSConnection*, TStringList*) override { return false; }
    bool IsJWTTokenValid(TwynWSConnection*, const std::string&) override { return false; }
    bool IsJWTUnauthorized(TwynWSConnection*) override { return true; }
};
// Used twice below, once as the OAuth2 server and once as its provider; as with TJWTRef, only the
// addresses count.
struct TOAuthRef : IwynServerOAuth2 {
    bool DoProcessHTTP(TwynWSConnection*, TStringList*, IwynRequestAnswer&) override { return false; }
    bool IsOAuth2TokenValid(TwynWSConnection*, TStringList*, IwynRequestAnswer&) override { return false; }
    bool IsOAuth2TokenValid(TwynWSConnection*, const std::string&) override { return false; }
    bool IsOAuth2Unauthorized(TwynWSConnection*) override { return true; }
};

// Converts to any field's type: an aggregate takes as many of these as it has fields.
struct TAnyField {
    // Declared without a body on purpose: it is used only inside a requires expression, which is
    // never evaluated. A real call would fail to link.
    template <class U> operator U() const;
};

// Adds one initializer at a time until T refuses the next. With three fields, one, two and three
// TAnyField are accepted and a fourth is not, so the result is 3. T must be an aggregate without
// base classes or array members: those take initializers in numbers that don't match the names a
// structured binding needs.
template <class T, class... A> constexpr size_t FieldCount() {
    // Too many initializers make the expression invalid, which requires turns into false instead
    // of a build error; that ends the recursion.
    if constexpr (requires { T{A{}..., TAnyField{}}; })
        return FieldCount<T, A..., TAnyField>();
    else
        return sizeof...(A);
}

// Calls aVisit on every field of the aggregate aValues, in order.
template <class T, class F> void ForEachField(T& aValues, F&& aVisit) {
    // ValuesText passes a const aggregate and ChangeValues a mutable one; dropping const gives
    // both the same count.
    constexpr size_t n = FieldCount<std::remove_const_t<T>>();
    // A structured binding needs its names written out, one branch for each count. Without this
    // check a group of 13 fields would fall into the last branch and fail with a far less clear
    // error.
    static_assert(n >= 1 && n <= 12, "a group's values hold 1 to 12 fields here; widen ForEachField");
    // The comma fold calls aVisit from left to right, and the fields arrive by reference, so a
    // visitor can change the group itself.
    auto all = [&](auto&... aField) { (aVisit(aField), ...); };
    // The branches must be if constexpr: a binding with the wrong number of names does not
    // compile, so those that don't apply have to be discarded.
    if constexpr (n == 1) {
        auto& [a] = aValues;
        all(a);
    } else if constexpr (n == 2) {
        auto& [a, b] = aValues;
        all(a, b);
    } else if constexpr (n == 3) {
        auto& [a, b, c] = aValues;
        all(a, b, c);
    } else if constexpr (n == 4) {
        auto& [a, b, c, d] = aValues;
        all(a, b, c, d);
    } else if constexpr (n == 5) {
        auto& [a, b, c, d, e] = aValues;
        all(a, b, c, d, e);
    } else if constexpr (n == 6) {
        auto& [a, b, c, d, e, f] = aValues;
        all(a, b, c, d, e, f);
    } else if constexpr (n == 7) {
        auto& [a, b, c, d, e, f, g] = aValues;
        all(a, b, c, d, e, f, g);
    } else if constexpr (n == 8) {
        auto& [a, b, c, d, e, f, g, h] = aValues;
        all(a, b, c, d, e, f, g, h);
    } else if constexpr (n == 9) {
        auto& [a, b, c, d, e, f, g, h, i] = aValues;
        all(a, b, c, d, e, f, g, h, i);
    } else if constexpr (n == 10) {
        auto& [a, b, c, d, e, f, g, h, i, j] = aValues;
        all(a, b, c, d, e, f, g, h, i, j);
    } else if constexpr (n == 11) {
        auto& [a, b, c, d, e, f, g, h, i, j, k] = aValues;
        all(a, b, c, d, e, f, g, h, i, j, k);
    } else {
        // The check above leaves 12 as the only count that can get here.
        auto& [a, b, c, d, e, f, g, h, i, j, k, l] = aValues;
        all(a, b, c, d, e, f, g, h, i, j, k, l);
    }
}

// A value other than the one the field holds.
template <class V> void ChangeField(V& aField) {
    if constexpr (std::is_same_v<V, bool>) {
        aField = !aField;
    } else if constexpr (std::is_enum_v<V>) {
        using U = std::underlying_type_t<V>;
        // Zero becomes 1 and anything else becomes 0, so the result differs whatever the enum
        // held.
        aField = V(U(aField) == 0 ? 1 : 0);
    } else if constexpr (std::is_integral_v<V>) {
        // Steps down at the top of the range, where adding one would not fit: an int32_t of
        // 2147483647 becomes 2147483646, while 32 becomes 33.
        aField = aField == std::numeric_limits<V>::max() ? V(aField - 1) : V(aField + 1);
    } else {
        // A field of a new type, such as double, stops the build here rather than going untested.
        static_assert(std::is_same_v<V, std::string>, "a field type without a change here");
        // Appending alters an empty string as well, so no special case is needed.
        aField += "-changed";
    }
}

// Enums go through int64_t because std::to_string takes no scoped enum; a bool comes out as 0 or
// 1.
template <class V> std::string FieldText(const V& aField) {
    if constexpr (std::is_same_v<V, std::string>)
        return aField;
    else if constexpr (std::is_enum_v<V>)
        return std::to_string(int64_t(aField));
    else
        return std::to_string(aField);
}

// A group with plain settings names their aggregate TValues.
template <class T> constexpr bool kHasValues = requires {
    typename T::TValues;
};

// A group without TValues yields an empty string, so its comparison rests on what the TGroupCase
// describes.
template <class T> std::string ValuesText(const T& aGroup) {
    std::string out;
    if constexpr (kHasValues<T>)
        ForEachField(static_cast<const typename T::TValues&>(aGroup), [&](const auto& aField) {
            out += FieldText(aField);
            // The bar keeps neighbours apart: without it the values 1 and 23 would read the same
            // as 12 and 3.
            out += '|';
        });
    return out;
}

// Every plain setting of aGroup changed.
template <class T> void ChangeValues(T& aGroup) {
    // The cast to a reference edits the group's own TValues part, not a copy, and hides the
    // group's other members from the field count.
    ForEachField(static_cast<typename T::TValues&>(aGroup), [](auto& aField) { ChangeField(aField); });
}

// What a group holds beyond its plain settings (nested groups, lists, references), changed and described
// by the test.
template <class T> struct TGroupCase {
    // Either function may be left empty; ExpectAssignCopies tests them before a call.
    std::function<void(T&)> Change;
    // Must print every part that Change touches, since a part left out here can be lost by Assign
    // without a failure.
    std::function<std::string(const T&)> Describe;
};

// Each field of the values changed alone, and then all of them with the group's other parts: Assign
// must carry each one.
template <class T> void ExpectAssignCopies(const char* aName, const TGroupCase<T>& aCase = {}) {
    // Adds the group's name to each failure below, as the same checks run for many groups.
    SCOPED_TRACE(aName);
    auto describe = [&](const T& aGroup) {
        return ValuesText(aGroup) + (aCase.Describe ? aCase.Describe(aGroup) : std::string());
    };
    if constexpr (kHasValues<T>) {
        constexpr size_t fields = FieldCount<typename T::TValues>();
        // One field at a time catches a field copied into the wrong place. If Assign swapped two
        // flags that are both off, changing both at once would hide it, while changing one shows
        // it.
        for (size_t i = 0; i < fields; ++i) {
            T source, target;
            size_t at = 0;
            ForEachField(static_cast<typename T::TValues&>(source), [&](auto& aField) {
                // The counter moves on for every field visited, so only the field at index i is
                // altered.
                if (at++ == i) ChangeField(aField);
            });
            // If the change had no effect, the comparison after Assign would pass for nothing. A
            // failure leaves this function only, and the caller goes on with its next group.
            ASSERT_NE(ValuesText(source), ValuesText(target))
                << "field " << i << ": the change changes nothing";
            target.Assign(&source);
            EXPECT_EQ(ValuesText(target), ValuesText(source)) << "field " << i << " is not copied";
        }
    }
    T source, target;
    // Taken while the target is still untouched, to prove below that the source really differs
    // from a new group.
    const std::string fresh = describe(target);
    if constexpr (kHasValues<T>) ChangeValues(source);
    // Runs after ChangeValues, so it has the last word on a field that both set.
    if (aCase.Change) aCase.Change(source);
    // Also fails for a group that has neither TValues nor a Change, so no group can be listed
    // without being tested.
    ASSERT_NE(describe(source), fresh) << "the change changes nothing";
    target.Assign(&source);
    EXPECT_EQ(describe(target), describe(source));
}

std::string Join(std::initializer_list<std::string> aParts) {
    std::string out;
    for (const auto& p : aParts)
        out += p + "|";
    return out;
}
// Taking int64_t lets flags, enums and numbers all pass through one function into Join.
std::string S(int64_t v) {
    return std::to_string(v);
}

TEST(ServerOptions, AssignCopiesEveryGroup) {
    // Declared ahead of the groups that are given their addresses, so they outlive every source
    // and target below.
    TJWTRef jwt;
    // Two separate objects, so an Assign that mixed up the OAuth2 server and its provider would
    // show as different addresses.
    TOAuthRef oauth, provider;
    // ReadTimeOut is reached through a setter and a getter, so the case adds it by hand; 77
    // differs from the default of 10. The const_cast lets Describe call the getter on a const
    // group.
    ExpectAssignCopies<TwynWSOptionsServer>(
        "Options",
        {[](TwynWSOptionsServer& o) { o.SetReadTimeOut(77); },
         [](const TwynWSOptionsServer& o) { return S(const_cast<TwynWSOptionsServer&>(o).ReadTimeOut()); }});
    ExpectAssignCopies<TwynWSSecurity_Options>("Security");
    ExpectAssignCopies<TwynWSThreadPool_Options>("ThreadPool");
    ExpectAssignCopies<TwynWSIOHandler_IO_Options>("IOHandler.IO");
    // Naming TwynWSIOHandler_IO_Options as the template argument reaches the settings of that
    // base; deduction alone would use the TValues found through the IOCP type.
    ExpectAssignCopies<TwynWSIOHandler_IOCP_Options>(
        "IOHandler.IOCP",
        {[](TwynWSIOHandler_IOCP_Options& o) { ChangeValues<TwynWSIOHandler_IO_Options>(o); },
         [](const TwynWSIOHandler_IOCP_Options& o) { return ValuesText<TwynWSIOHandler_IO_Options>(o); }});
    ExpectAssignCopies<TwynWSIOHandler_EPOLL_Options>(
        "IOHandler.EPOLL",
        {[](TwynWSIOHandler_EPOLL_Options& o) { ChangeValues<TwynWSIOHandler_IO_Options>(o); },
         [](const TwynWSIOHandler_EPOLL_Options& o) { return ValuesText<TwynWSIOHandler_IO_Options>(o); }});
    ExpectAssignCopies<TwynWSIOHandler_Options>(
        "IOHandler", {[](TwynWSIOHandler_Options& o) {
                          // Each nested group is changed in two steps, its own values and then
                          // those of its IO base, and Describe prints the same four blocks.
                          ChangeValues(o.IOCP());
                          ChangeValues<TwynWSIOHandler_IO_Options>(o.IOCP());
                          ChangeValues(o.EPOLL());
                          ChangeValues<TwynWSIOHandler_IO_Options>(o.EPOLL());
                      },
                      [](const TwynWSIOHandler_Options& o) {
                          return ValuesText(o.IOCP()) + ValuesText<TwynWSIOHandler_IO_Options>(o.IOCP()) +
                                 ValuesText(o.EPOLL()) + ValuesText<TwynWSIOHandler_IO_Options>(o.EPOLL());
                      }});
    ExpectAssignCopies<TwynWSQueueServer_Options>(
        "Queue", {[](TwynWSQueueServer_Options& o) {
                      // Three different levels, so an Assign that crossed two of the queues would
                      // show in the joined text.
                      o.Text().Level = qmLevel1;
                      o.Binary().Level = qmLevel2;
                      o.Ping().Level = qmLevel0;
                  },
                  [](const TwynWSQueueServer_Options& o) {
                      return Join({S(o.Text().Level), S(o.Binary().Level), S(o.Ping().Level)});
                  }});
    // The bindings are a list rather than a plain field, so they are compared through their text.
    ExpectAssignCopies<TwynWSLoadBalancerServer_Options>(
        "LoadBalancer", {[](TwynWSLoadBalancerServer_Options& o) { o.Bindings().Add("ws:127.0.0.1:81"); },
                         [](const TwynWSLoadBalancerServer_Options& o) { return o.Bindings().Text(); }});
    ExpectAssignCopies<TwynWSFallBack_Flash>("FallBack.Flash");
    ExpectAssignCopies<TwynWSFallBack_SSE>("FallBack.ServerSentEvents");
    ExpectAssignCopies<TwynWSFallBack_Options>("FallBack", {[](TwynWSFallBack_Options& o) {
                                                                ChangeValues(o.Flash());
                                                                ChangeValues(o.ServerSentEvents());
                                                            },
                                                            [](const TwynWSFallBack_Options& o) {
                                                                return ValuesText(o.Flash()) +
                                                                       ValuesText(o.ServerSentEvents());
                                                            }});
    ExpectAssignCopies<TwynWSHTTP2AlternateService>("HTTP2.AltSvc");
    ExpectAssignCopies<TwynHTTP2ServerEvents>("HTTP2.Events");
    ExpectAssignCopies<TwynHTTP2ServerSettings>("HTTP2.Settings");
    // The three nested groups have just been checked alone; a failure only here points at the
    // outer Assign not passing them on.
    ExpectAssignCopies<TwynWSHTTP2Server_Options>(
        "HTTP2", {[](TwynWSHTTP2Server_Options& o) {
                      ChangeValues(o.AltSvc());
                      ChangeValues(o.Events());
                      ChangeValues(o.Settings());
                  },
                  [](const TwynWSHTTP2Server_Options& o) {
                      return ValuesText(o.AltSvc()) + ValuesText(o.Events()) + ValuesText(o.Settings());
                  }});
    ExpectAssignCopies<TwynHTTPUploadFilesServer>("Upload");
    // References are compared by identity: the address as a number shows whether the target points
    // at the very same object.
    auto address = [](const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); };
    ExpectAssignCopies<TwynWSAuthenticationServer_Options>(
        "Authentication",
        {[&](TwynWSAuthenticationServer_Options& o) {
             // Each flag is set to the opposite of its default: Enabled and Basic start off, URL
             // and Session start on.
             o.Enabled = true;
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
             // Keeps the order of the changes above; a part added there needs its entry here to be
             // compared.
             return Join({S(o.Enabled), o.AuthUsers().Text(), S(o.URL().Enabled), S(o.Session().Enabled),
                          S(o.Basic().Enabled), o.Basic().CustomHeaders().Text(), address(o.JWT().JWT()),
                          address(o.OAuth().OAuth2()), address(o.OAuth().OAuth2Provider())});
         }});
}

} // namespace
} // namespace wyn
