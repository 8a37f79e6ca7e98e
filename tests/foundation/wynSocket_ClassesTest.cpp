/*
 * Checks that groups of socket, TLS, proxy and watchdog options start with the right defaults and
 * copy correctly through Assign. A table gives each class a factory plus two expected texts, and
 * three parameterized tests run once per row: they build groups through the factory, let Fill
 * change them, and compare the text that Dump renders. Dump, Fill and the expected strings
 * therefore have to agree on property names, order and enum ordinals. Two separate tests at the
 * end cover what the table cannot show: assigning a base TLS group to a client group, and the
 * identity of the objects nested inside a TLS group.
 */
#include "foundation/wynHTTP_Classes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace wyn;

namespace {

// Renders every property of a group, so that defaults and copies compare as one text each.
std::string Dump(const TPersistent& g) {
    // The first matching cast wins. A dynamic_cast also accepts derived classes, so a variant such
    // as TwynTCPKeepAlive is rendered by the branch of the class it extends and needs no branch of
    // its own.
    std::string out;
    auto add = [&out](const char* name, const std::string& value) {
        out += name;
        out += '=';
        out += value;
        out += ';';
    };
    // Booleans become 1 or 0, so VerifyCertificate=true reads "VerifyCertificate=1;".
    auto b = [](bool v) { return std::string(v ? "1" : "0"); };
    // Enum properties pass through here too and appear as their ordinals. tls1_3 prints as 4, for
    // example, so reordering an enum's members changes the expected texts below.
    auto i = [](int64_t v) { return std::to_string(v); };
    if (auto* p = dynamic_cast<const TwynSocketKeepAlive*>(&g)) {
        add("Enabled", b(p->Enabled));
        add("Interval", i(p->Interval));
        add("Time", i(p->Time));
    } else if (auto* p = dynamic_cast<const TwynSocketLogFile*>(&g)) {
        add("Enabled", b(p->Enabled));
        add("FileName", p->FileName);
    } else if (auto* p = dynamic_cast<const TwynSocketThrottle*>(&g)) {
        add("BitsPerSec", i(p->BitsPerSec));
        add("Enabled", b(p->Enabled));
    } else if (auto* p = dynamic_cast<const TwynSocketOpenSSL_Options*>(&g)) {
        add("APIVersion", i(p->APIVersion));
        add("LibPathCustom", p->LibPathCustom);
        add("LibPath", i(p->LibPath));
        add("UnixSymLinks", i(p->UnixSymLinks));
    } else if (auto* p = dynamic_cast<const TwynSocketSChannel_Options*>(&g)) {
        add("CertStoreName", i(p->CertStoreName));
        add("CertStorePath", i(p->CertStorePath));
        add("CertHash", p->CertHash);
        add("CipherList", p->CipherList);
    } else if (auto* p = dynamic_cast<const TwynSocketTLS_Options_Base*>(&g)) {
        // These seven values are shared by both TLS levels. The inner cast then appends the extra
        // members only for a full TLS group, so a plain base group ends after Version.
        add("CertFile", p->CertFile);
        add("KeyFile", p->KeyFile);
        add("Password", p->Password);
        add("RootCertFile", p->RootCertFile);
        add("VerifyCertificate", b(p->VerifyCertificate));
        add("VerifyDepth", i(p->VerifyDepth));
        add("Version", i(p->Version));
        if (auto* t = dynamic_cast<const TwynSocketTLS_Options*>(&g)) {
            add("IOHandler", i(t->IOHandler));
            std::string alpn;
            for (int k = 0; k < t->ALPNProtocols().Count(); ++k)
                alpn += t->ALPNProtocols()[k] + ",";
            // Each protocol is followed by a comma, the last one included: h2 and http/1.1 give
            // "h2,http/1.1,", and an empty list gives "ALPN=;".
            add("ALPN", alpn);
            // Nested groups are rendered by recursion and wrapped in braces, which keeps their
            // properties apart from those of the outer group.
            add("OpenSSL", "{" + Dump(t->OpenSSL_Options()) + "}");
            add("SChannel", "{" + Dump(t->SChannel_Options()) + "}");
        }
    } else if (auto* p = dynamic_cast<const TwynSSL_Verify_Certificate_Options*>(&g)) {
        add("FailIfNoCertificate", b(p->FailIfNoCertificate));
        add("VerifyClientOnce", b(p->VerifyClientOnce));
    } else if (auto* p = dynamic_cast<const TwynSocketProxy_Options*>(&g)) {
        add("Enabled", b(p->Enabled));
        add("Host", p->Host);
        add("Password", p->Password);
        add("Port", i(p->Port));
        add("ProxyType", i(p->ProxyType));
        add("Username", p->Username);
    } else if (auto* p = dynamic_cast<const TwynTCPWatchDog_Options*>(&g)) {
        add("Attempts", i(p->Attempts));
        add("Enabled", b(p->Enabled));
        add("Interval", i(p->Interval));
    } else {
        // This text equals none of the expected strings, so a class without a branch here fails
        // its tests instead of passing unnoticed.
        out = "unknown group " + g.ClassName();
    }
    return out;
}

// Sets every property to a value that differs from its default.
void FillTLSBase(TwynSocketTLS_Options_Base& p) {
    p.CertFile = "c.pem";
    p.KeyFile = "k.pem";
    p.Password = "pw";
    p.RootCertFile = "r.pem";
    // Toggled rather than set, because the default depends on the class: a base group starts at 0
    // and becomes 1, while a full TLS group starts at 1 and becomes 0.
    p.VerifyCertificate = !p.VerifyCertificate;
    p.VerifyDepth = 4;
    p.Version = tls1_3;
}

// Used for a standalone group and for the one nested in a TLS group, so both end up with the same
// values. UnixSymLinks is changed as well; without that, the expected 0 after a copy would not
// show that Assign skips it.
void FillOpenSSL(TwynSocketOpenSSL_Options& p) {
    p.APIVersion = oslAPI_3_0;
    p.LibPathCustom = "/opt/ssl";
    p.LibPath = oslpCustomPath;
    p.UnixSymLinks = oslsSymLinksDontLoad;
}

void FillSChannel(TwynSocketSChannel_Options& p) {
    p.CertStoreName = scsnCA;
    p.CertStorePath = scspStoreLocalMachine;
    p.CertHash = "ab12";
    p.CipherList = "AES";
}

// Follows the same branch order as Dump. A class that matches no branch is left unchanged without
// any error, and the mismatch then surfaces when the copied text is compared.
void Fill(TPersistent& g) {
    if (auto* p = dynamic_cast<TwynSocketKeepAlive*>(&g)) {
        p->Enabled = true;
        p->Interval = 7;
        p->Time = 9;
    } else if (auto* p = dynamic_cast<TwynSocketLogFile*>(&g)) {
        p->Enabled = true;
        p->FileName = "x.log";
    } else if (auto* p = dynamic_cast<TwynSocketThrottle*>(&g)) {
        p->BitsPerSec = 800;
        p->Enabled = true;
    } else if (auto* p = dynamic_cast<TwynSocketOpenSSL_Options*>(&g)) {
        FillOpenSSL(*p);
    } else if (auto* p = dynamic_cast<TwynSocketSChannel_Options*>(&g)) {
        FillSChannel(*p);
    } else if (auto* p = dynamic_cast<TwynSocketTLS_Options_Base*>(&g)) {
        FillTLSBase(*p);
        if (auto* t = dynamic_cast<TwynSocketTLS_Options*>(&g)) {
            t->IOHandler = iohSChannel;
            // Added to the group's own list, which starts empty. The order matters, since Dump
            // renders the lines in sequence.
            t->ALPNProtocols().Add("h2");
            t->ALPNProtocols().Add("http/1.1");
            FillOpenSSL(t->OpenSSL_Options());
            FillSChannel(t->SChannel_Options());
        }
    } else if (auto* p = dynamic_cast<TwynSSL_Verify_Certificate_Options*>(&g)) {
        p->FailIfNoCertificate = true;
        p->VerifyClientOnce = true;
    } else if (auto* p = dynamic_cast<TwynSocketProxy_Options*>(&g)) {
        p->Enabled = true;
        p->Host = "proxy";
        p->Password = "secret";
        p->Port = 3128;
        p->ProxyType = pxySocks5;
        p->Username = "me";
    } else if (auto* p = dynamic_cast<TwynTCPWatchDog_Options*>(&g)) {
        p->Attempts = 3;
        p->Enabled = true;
        p->Interval = 5;
    }
}

// One table row. Make returns a new, independent group on each call, which lets a test hold a
// source, a destination and a fresh group side by side.
struct GroupCase {
    std::string Class;
    std::function<std::unique_ptr<TPersistent>()> Make;
    std::string Defaults; // Dump of a fresh group
    std::string Copied;   // Dump of a fresh group after Assign from a filled one
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// GroupCase. It makes parameter output show the class name.
void PrintTo(const GroupCase& c, std::ostream* os) {
    *os << c.Class;
}

// T needs a default constructor and TPersistent as an accessible base. The object is later deleted
// through a TPersistent pointer, which relies on a virtual destructor there.
template <class T> std::function<std::unique_ptr<TPersistent>()> Maker() {
    return [] { return std::unique_ptr<TPersistent>(new T()); };
}

const std::string kKeepAliveDef = "Enabled=0;Interval=0;Time=0;";
const std::string kKeepAliveSet = "Enabled=1;Interval=7;Time=9;";
const std::string kLogDef = "Enabled=0;FileName=;";
const std::string kLogSet = "Enabled=1;FileName=x.log;";
const std::string kThrottleDef = "BitsPerSec=0;Enabled=0;";
const std::string kThrottleSet = "BitsPerSec=800;Enabled=1;";
const std::string kOpenSSLDef = "APIVersion=0;LibPathCustom=;LibPath=0;UnixSymLinks=0;";
// UnixSymLinks is stored only and not copied.
const std::string kOpenSSLSet = "APIVersion=2;LibPathCustom=/opt/ssl;LibPath=2;UnixSymLinks=0;";
const std::string kSChannelDef = "CertStoreName=0;CertStorePath=0;CertHash=;CipherList=;";
const std::string kSChannelSet = "CertStoreName=3;CertStorePath=1;CertHash=ab12;CipherList=AES;";
const std::string kTLSBaseDef =
    "CertFile=;KeyFile=;Password=;RootCertFile=;VerifyCertificate=0;VerifyDepth=0;Version=0;";
const std::string kTLSBaseSet = "CertFile=c.pem;KeyFile=k.pem;Password=pw;RootCertFile=r.pem;"
                                "VerifyCertificate=1;VerifyDepth=4;Version=4;";
// Built from the OpenSSL and SChannel texts above. Namespace-scope strings in one source file are
// initialized in order of definition, so those constants must stay ahead of this one.
const std::string kTLSDef = "CertFile=;KeyFile=;Password=;RootCertFile=;VerifyCertificate=1;VerifyDepth=0;"
                            "Version=0;IOHandler=0;ALPN=;OpenSSL={" +
                            kOpenSSLDef + "};SChannel={" + kSChannelDef + "};";
// VerifyCertificate is 0 here although the base text has 1, because Fill flips this class's
// default of 1. The nested OpenSSL part reuses kOpenSSLSet, so UnixSymLinks is expected to stay 0
// inside the nested group too.
const std::string kTLSSet = "CertFile=c.pem;KeyFile=k.pem;Password=pw;RootCertFile=r.pem;"
                            "VerifyCertificate=0;VerifyDepth=4;Version=4;IOHandler=1;ALPN=h2,http/1.1,;"
                            "OpenSSL={" +
                            kOpenSSLSet + "};SChannel={" + kSChannelSet + "};";
const std::string kVerifyDef = "FailIfNoCertificate=0;VerifyClientOnce=0;";
const std::string kVerifySet = "FailIfNoCertificate=1;VerifyClientOnce=1;";
const std::string kProxyDef = "Enabled=0;Host=;Password=;Port=0;ProxyType=0;Username=;";
const std::string kProxySet = "Enabled=1;Host=proxy;Password=secret;Port=3128;ProxyType=3;Username=me;";
// Interval starts at 60 here, not at zero as in the keep-alive group.
const std::string kWatchDef = "Attempts=0;Enabled=0;Interval=60;";
const std::string kWatchSet = "Attempts=3;Enabled=1;Interval=5;";

// Classes that share a pair of texts must behave alike in everything but ClassName. A new class
// needs a row, and also branches in Dump and Fill unless it derives from a class already handled
// there.
const std::vector<GroupCase>& Groups() {
    static const std::vector<GroupCase> cases = {
        {"TwynSocketKeepAlive", Maker<TwynSocketKeepAlive>(), kKeepAliveDef, kKeepAliveSet},
        {"TwynTCPKeepAlive", Maker<TwynTCPKeepAlive>(), kKeepAliveDef, kKeepAliveSet},
        {"TwynSocketLogFile", Maker<TwynSocketLogFile>(), kLogDef, kLogSet},
        {"TwynTCPLogFile", Maker<TwynTCPLogFile>(), kLogDef, kLogSet},
        {"TwynSocketThrottle", Maker<TwynSocketThrottle>(), kThrottleDef, kThrottleSet},
        {"TwynTCPThrottle", Maker<TwynTCPThrottle>(), kThrottleDef, kThrottleSet},
        {"TwynSocketOpenSSL_Options", Maker<TwynSocketOpenSSL_Options>(), kOpenSSLDef, kOpenSSLSet},
        {"TwynTCPOpenSSL_Options", Maker<TwynTCPOpenSSL_Options>(), kOpenSSLDef, kOpenSSLSet},
        {"TwynOpenSSLClient_Options", Maker<TwynOpenSSLClient_Options>(), kOpenSSLDef, kOpenSSLSet},
        {"TwynSocketSChannel_Options", Maker<TwynSocketSChannel_Options>(), kSChannelDef, kSChannelSet},
        {"TwynSChannelClient_Options", Maker<TwynSChannelClient_Options>(), kSChannelDef, kSChannelSet},
        {"TwynSocketTLS_Options_Base", Maker<TwynSocketTLS_Options_Base>(), kTLSBaseDef, kTLSBaseSet},
        {"TwynTCPTLS_Options_Base", Maker<TwynTCPTLS_Options_Base>(), kTLSBaseDef, kTLSBaseSet},
        {"TwynSocketTLS_Options", Maker<TwynSocketTLS_Options>(), kTLSDef, kTLSSet},
        {"TwynTCPTLS_Options", Maker<TwynTCPTLS_Options>(), kTLSDef, kTLSSet},
        {"TwynSSL_Verify_Certificate_Options", Maker<TwynSSL_Verify_Certificate_Options>(), kVerifyDef,
         kVerifySet},
        {"TwynSocketProxy_Options", Maker<TwynSocketProxy_Options>(), kProxyDef, kProxySet},
        {"TwynTCPProxy_Options", Maker<TwynTCPProxy_Options>(), kProxyDef, kProxySet},
        {"TwynHTTPProxy_Options", Maker<TwynHTTPProxy_Options>(), kProxyDef, kProxySet},
        {"TwynTCPWatchDog_Options", Maker<TwynTCPWatchDog_Options>(), kWatchDef, kWatchSet},
    };
    return cases;
}

class OptionGroups : public testing::TestWithParam<GroupCase> {};

TEST_P(OptionGroups, StartWithTheirDefaults) {
    auto g = GetParam().Make();
    // The runtime name is checked apart from the properties, since Dump does not include it for a
    // known group.
    EXPECT_EQ(g->ClassName(), GetParam().Class);
    EXPECT_EQ(Dump(*g), GetParam().Defaults);
}

TEST_P(OptionGroups, AssignCopiesEveryListedProperty) {
    auto source = GetParam().Make();
    Fill(*source);
    auto dest = GetParam().Make();
    dest->Assign(source.get());
    EXPECT_EQ(Dump(*dest), GetParam().Copied);

    // The copy holds values of its own: resetting the source leaves it alone.
    auto fresh = GetParam().Make();
    // For OpenSSL groups this reset leaves the source's UnixSymLinks at its filled value, because
    // Assign skips it. The other properties return to their defaults, so the two texts still
    // differ.
    source->Assign(fresh.get());
    EXPECT_NE(Dump(*source), Dump(*dest));
    EXPECT_EQ(Dump(*dest), GetParam().Copied);
}

TEST_P(OptionGroups, AssignFromAnUnrelatedClassRaisesTheConversionError) {
    auto dest = GetParam().Make();
    std::unique_ptr<TPersistent> other;
    // The watchdog group serves as the foreign class for every row except its own, where it would
    // be a valid source; that row gets a keep-alive group instead.
    if (dynamic_cast<TwynTCPWatchDog_Options*>(dest.get()))
        other = std::make_unique<TwynSocketKeepAlive>();
    else
        other = std::make_unique<TwynTCPWatchDog_Options>();
    try {
        dest->Assign(other.get());
        // Reached only if Assign did not throw. FAIL returns from the test at once, so the check
        // after the try block is then skipped.
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        // For the TwynSocketKeepAlive row this reads "Cannot assign a TwynTCPWatchDog_Options to a
        // TwynSocketKeepAlive": source class first, then destination.
        EXPECT_EQ(e.Message(), "Cannot assign a " + other->ClassName() + " to a " + GetParam().Class);
    }
    // A refused assignment must leave the destination as it was built, with no property partly
    // copied.
    EXPECT_EQ(Dump(*dest), GetParam().Defaults);
}

// The class name becomes the test name suffix, so the names must be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryGroup, OptionGroups, testing::ValuesIn(Groups()),
                         [](const testing::TestParamInfo<GroupCase>& info) { return info.param.Class; });

TEST(OptionGroupsTLS, ClientSettingsTakeTheBaseSettingsFromAServerGroup) {
    // A server group copies its seven shared values into a client group and leaves the rest alone.
    TwynTCPTLS_Options_Base server;
    FillTLSBase(server);
    TwynTCPTLS_Options client;
    // Added before the assignment so that a list cleared or replaced by Assign would show up in
    // the count below.
    client.ALPNProtocols().Add("h2");
    client.Assign(&server);
    EXPECT_EQ(client.CertFile, "c.pem");
    EXPECT_EQ(client.VerifyCertificate, true);
    EXPECT_EQ(client.Version, tls1_3);
    ASSERT_EQ(client.ALPNProtocols().Count(), 1);
    EXPECT_EQ(client.ALPNProtocols()[0], "h2");
}

TEST(OptionGroupsTLS, WritersCopyIntoTheOwnNestedObjects) {
    TwynSocketTLS_Options tls;
    TwynSocketTLS_Options_Base* before = &tls;
    // Addresses are taken before any setter runs. Comparing them afterwards shows that the setters
    // fill the existing nested objects, so references handed out earlier stay usable.
    auto* openssl = &tls.OpenSSL_Options();
    auto* list = &tls.ALPNProtocols();

    TwynOpenSSLClient_Options o;
    o.APIVersion = oslAPI_1_1;
    tls.SetOpenSSL_Options(o);
    TwynSChannelClient_Options s;
    s.CertHash = "ff";
    tls.SetSChannel_Options(s);
    TStringList names;
    names.Add("h2");
    tls.SetALPNProtocols(names);
    // A setter that cleared its list before reading the argument would empty both here, as they
    // are the same object, and the count below would be 0.
    tls.SetALPNProtocols(tls.ALPNProtocols()); // self-assignment keeps the lines

    EXPECT_EQ(&tls.OpenSSL_Options(), openssl);
    EXPECT_EQ(&tls.ALPNProtocols(), list);
    EXPECT_EQ(tls.OpenSSL_Options().APIVersion, oslAPI_1_1);
    EXPECT_EQ(tls.SChannel_Options().CertHash, "ff");
    ASSERT_EQ(tls.ALPNProtocols().Count(), 1);
    EXPECT_EQ(tls.ALPNProtocols()[0], "h2");
    // Changing the arguments after the calls shows that the group kept copies: the list still has
    // one line and APIVersion stays at oslAPI_1_1.
    names.Add("x");
    o.APIVersion = oslAPI_3_0;
    EXPECT_EQ(tls.ALPNProtocols().Count(), 1);
    EXPECT_EQ(tls.OpenSSL_Options().APIVersion, oslAPI_1_1);
    // Read through the base pointer, the flag still has the full TLS group's default of true, so
    // the nested setters did not disturb it.
    EXPECT_EQ(before->VerifyCertificate, true);
}

} // namespace
