/*
 * Sets up the certificates, peer processes, sockets, TLS options and threads that handler tests
 * run against. CertFixtures supplies the root, intermediate and leaf files that the certificate,
 * server and option helpers build on. Peers in other processes answer in text: TSServer learns its
 * port from the server's output, and JsonField picks values out of a report. Server code inside
 * the test process runs in a TServerThread, and Join hands back its exception as text.
 */
#include "OpenSSLHandlerTestSupport.h"

#include <chrono>
#include <exception>

#include "platform/rtl/SysUtils.h"

namespace wyn::test {

namespace {

// Failures are reported in Error instead of being thrown, and an error in the shared fixtures is
// passed on unchanged. Key and Cert are paths inside aDir, so the directory has to outlive the
// result.
std::unique_ptr<TWrongNameCert> MakeWrongNameCert(TempDir& aDir) {
    auto w = std::make_unique<TWrongNameCert>();
    const TCertFixtures& f = CertFixtures();
    if (!f.Error.empty()) {
        w->Error = f.Error;
        return w;
    }
    WriteFileBytes(
        aDir.File("other.ext"),
        "basicConstraints=CA:FALSE\nsubjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n");
    w->Key = aDir.File("other.key");
    w->Cert = aDir.File("other.pem");
    auto req = RunCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", w->Key, "-out", aDir.File("other.csr"), "-subj", "/CN=other.example"});
    // If the request failed, its result is reused here, so Error carries the output of the step
    // that actually failed.
    auto sign = req.ExitCode == 0
                    ? RunCommand({"openssl", "x509", "-req", "-in", aDir.File("other.csr"), "-CA", f.RootCert,
                                  "-CAkey", f.RootKey, "-set_serial", "11", "-days", "365", "-out", w->Cert,
                                  "-extfile", aDir.File("other.ext")})
                    : req;
    if (sign.ExitCode != 0) w->Error = "openssl failed: " + sign.Output;
    return w;
}

} // namespace

const TWrongNameCert& WrongNameCert() {
    // The directory is declared before the certificate so that it is destroyed after it. Both are
    // made once, on first use, so a failure is kept for later callers as well.
    static TempDir dir;
    static std::unique_ptr<TWrongNameCert> cert = MakeWrongNameCert(dir);
    return *cert;
}

TSServer::TSServer(const std::vector<std::string>& aArgs, const std::string& aCert, const std::string& aKey) {
    const TCertFixtures& f = CertFixtures();
    // Port 0 lets the system choose a free port, and -rev makes the server send each line back
    // reversed.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-rev"};
    if (aCert.empty()) {
        // The intermediate is sent along so that a client trusting only the root can complete the
        // chain.
        argv.insert(argv.end(), {"-cert", f.LeafCert, "-key", f.LeafKey, "-cert_chain", f.InterCert});
    } else {
        argv.insert(argv.end(), {"-cert", aCert, "-key", aKey});
    }
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    FPeer = std::make_unique<PeerProcess>(argv);
    // s_server names the port it got: "ACCEPT 127.0.0.1:<port>".
    FPort = FPeer->WaitForPort("ACCEPT 127.0.0.1:");
    FStarted = FPort != 0;
}

std::vector<std::string> TLSPeerCommand(const std::vector<std::string>& aArgs) {
    std::vector<std::string> argv = {SystemPython(), PeersDir() + "/tls_peer.py"};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    return argv;
}

// For the report {"alpn": "h2"} and the field alpn this returns h2. A missing field and a value
// that is not a string both give an empty result; JsonHas tells an absent field from an empty one.
std::string JsonField(const std::string& aReport, const std::string& aField) {
    // The peer writes flat objects of strings with json.dumps; this is all the parsing they need.
    std::string key = "\"" + aField + "\": ";
    size_t p = aReport.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    if (p >= aReport.size() || aReport[p] != '"') return {};
    std::string value;
    for (++p; p < aReport.size() && aReport[p] != '"'; ++p) {
        // Skips the backslash and takes the next character as it stands, so an escaped quote does
        // not end the value.
        if (aReport[p] == '\\' && p + 1 < aReport.size()) ++p;
        value += aReport[p];
    }
    return value;
}

bool JsonHas(const std::string& aReport, const std::string& aField) {
    return aReport.find("\"" + aField + "\": ") != std::string::npos;
}

TLoopbackListener::TLoopbackListener() {
    FBinding.SetIP("127.0.0.1");
    FBinding.AllocateSocket(Id_SOCK_STREAM);
    FBinding.Bind();
    FBinding.Listen(15);
    FBinding.UpdateBindingLocal();
}

TIdSSLVersions ModernVersions() {
    return {sslvTLSv1_2, sslvTLSv1_3};
}

void TrustFixtureRoot(TIdSSLOptions& aOptions) {
    aOptions.Mode = sslmClient;
    aOptions.SetSSLVersions(ModernVersions());
    aOptions.RootCertFile = CertFixtures().RootCert;
    aOptions.VerifyMode = {sslvrfPeer};
}

void ServeFixtureLeaf(TIdSSLOptions& aOptions) {
    aOptions.Mode = sslmServer;
    aOptions.SetSSLVersions(ModernVersions());
    aOptions.CertFile = CertFixtures().Chain;
    aOptions.KeyFile = CertFixtures().LeafKey;
}

TServerThread::TServerThread(std::function<void()> aBody) {
    FThread = std::thread([this, body = std::move(aBody)] {
        // An exception leaving a thread function would end the process, so it is turned into text
        // here.
        try {
            body();
        } catch (const Exception& e) {
            FError = e.ClassName() + ": " + e.Message();
        } catch (const std::exception& e) {
            FError = e.what();
        }
    });
}

TServerThread::~TServerThread() {
    // Destroying a std::thread that is still joinable ends the process, so this waits for the body
    // to finish.
    Join();
}

// FError is read only after the thread has ended. Later calls skip the join and return the same
// text, which is empty if nothing was caught.
std::string TServerThread::Join() {
    if (!FJoined) {
        FThread.join();
        FJoined = true;
    }
    return FError;
}

} // namespace wyn::test
