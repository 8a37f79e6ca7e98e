#include "OpenSSLTestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace wyn::test {

// ---------------------------------------------------------------------------------------------------
// Forked scenarios.

std::string InChild(const std::function<std::string()>& aBody) {
    int fds[2];
    if (pipe(fds) != 0) return "crashed: no pipe";
    // Unflushed stdio buffers are copied by fork, and the same text would come out twice if the
    // child flushed its copy.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "crashed: no fork";
    if (pid == 0) {
        close(fds[0]);
        std::string out;
        try {
            // The child inherits whatever binding the parent had loaded, so it is dropped before
            // the scenario runs. This is inside the try block, so an exception from it is reported
            // like one from aBody.
            UnloadOpenSSL();
            out = aBody();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        } catch (...) {
            out = "exception: unknown";
        }
        size_t off = 0;
        // A pipe may accept fewer bytes than offered, so the rest is sent from the new offset
        // until all is out or a write fails.
        while (off < out.size()) {
            ssize_t n = write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += size_t(n);
        }
        close(fds[1]);
        // Leaves without running exit handlers or static destructors; the child holds copies of
        // the parent's statics, such as the fixtures' TempDir, and must not tear them down.
        _exit(0);
    }
    // The parent's copy of the write end has to go first, or the read loop below would never see
    // the end of the data.
    close(fds[1]);
    std::string result;
    char buf[4096];
    ssize_t n;
    // Reads to the end before waiting: a child with more output than the pipe holds would block in
    // write while the parent blocked in waitpid.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        result.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives "crashed: " and the signal number, for example "crashed: 11"
    // for a segmentation fault on Linux. Any partial output it had sent is dropped.
    if (!WIFEXITED(status)) return "crashed: " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    return result;
}

// ---------------------------------------------------------------------------------------------------
// Fake libraries.

bool BuildFakeLibrary(const std::string& aPath, const std::vector<std::string>& aNames,
                      unsigned long aVersion, std::string& aLog) {
    std::string source = aPath + ".c";
    {
        std::ofstream out(source);
        for (const auto& name : aNames) {
            // These two get the full version number as their result; the other stubs need no real
            // signature, since they exist to be found by name.
            if (name == "OpenSSL_version_num" || name == "SSLeay")
                out << "unsigned long " << name << "(void) { return " << aVersion << "UL; }\n";
            else
                out << "int " << name << "(void) { return 0; }\n";
        }
    }
    auto r = RunCommand({WYN_C_COMPILER, "-shared", "-fPIC", "-o", aPath, source});
    aLog = r.Output;
    return r.ExitCode == 0;
}

std::vector<std::string> RequiredNames(uint8_t aGeneration, bool aSslLibrary,
                                       const std::vector<std::string>& aLeaveOut) {
    std::vector<std::string> names;
    for (const auto& e : OpenSSLEntryPointTable(aGeneration)) {
        // Optional entries are left out, so a library built from this list has the bare minimum.
        // Adding a name to aLeaveOut then gives one that lacks a required entry.
        if (!e.Required || e.SslLibrary != aSslLibrary) continue;
        bool skip = false;
        for (const auto& l : aLeaveOut)
            skip = skip || l == e.Name;
        if (!skip) names.push_back(e.Name);
    }
    return names;
}

// ---------------------------------------------------------------------------------------------------
// Certificates.

namespace {

// Needs at least two arguments, because the message names the program and its subcommand, as in
// "openssl req failed: ...".
bool Run(const std::vector<std::string>& argv, std::string& error) {
    auto r = RunCommand(argv);
    if (r.ExitCode == 0) return true;
    error = argv[0] + " " + argv[1] + " failed: " + r.Output;
    return false;
}

std::unique_ptr<TCertFixtures> MakeFixtures(TempDir& dir) {
    auto f = std::make_unique<TCertFixtures>();
    f->Dir = dir.Path().string();
    auto p = [&](const char* name) { return dir.File(name); };
    WriteFileBytes(p("ca.ext"), "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    WriteFileBytes(p("leaf.ext"), "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                  "extendedKeyUsage=serverAuth,clientAuth\n");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    auto req = [&](const std::string& key, const std::string& out, const std::string& subject,
                   bool selfSigned) {
        std::vector<std::string> a = {"openssl", "req"};
        // With -x509 the command writes a finished self-signed certificate; without it, out
        // receives a signing request that sign turns into a certificate.
        if (selfSigned) a.insert(a.end(), {"-x509", "-days", "3650", "-extensions", "v3_ca"});
        a.insert(a.end(), ec.begin(), ec.end());
        a.insert(a.end(), {"-keyout", key, "-out", out, "-subj", subject});
        return Run(a, f->Error);
    };
    auto sign = [&](const std::string& csr, const std::string& ca, const std::string& caKey,
                    const std::string& out, const std::string& serial, const std::string& days,
                    const std::string& ext) {
        // The serial is given outright, so openssl needs no serial file beside the CA, and tests
        // can compare against a known value.
        return Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-set_serial", serial,
                    "-days", days, "-out", out, "-extfile", ext},
                   f->Error);
    };
    f->RootCert = p("root.pem");
    f->RootKey = p("root.key");
    f->InterCert = p("inter.pem");
    f->LeafCert = p("leaf.pem");
    f->LeafKey = p("leaf.key");
    f->LeafEncKey = p("leaf-enc.key");
    f->Chain = p("chain.pem");
    f->Pfx = p("server.PFX");
    f->DHParams = p("dh.pem");
    f->OtherRootCert = p("other-root.pem");
    f->OtherClientCert = p("other-client.pem");
    f->OtherClientKey = p("other-client.key");
    f->ClientCert = p("client.pem");
    f->ClientKey = p("client.key");
    // The order matters: each step reads keys and certificates that earlier ones wrote. The &&
    // chain stops at the first failure, which leaves that command's message in Error. The leaf's
    // 10000 days, about 27 years, carry its end past 2050, which the validity test relies on.
    bool ok = req(f->RootKey, f->RootCert, "/C=DE/O=Wyn Test/CN=Wyn Test Root", true) &&
              req(p("inter.key"), p("inter.csr"), "/C=DE/O=Wyn Test/CN=Wyn Test Intermediate", false) &&
              sign(p("inter.csr"), f->RootCert, f->RootKey, f->InterCert, "2", "3650", p("ca.ext")) &&
              req(f->LeafKey, p("leaf.csr"), "/C=DE/O=Wyn Test/OU=Servers/CN=localhost", false) &&
              sign(p("leaf.csr"), f->InterCert, p("inter.key"), f->LeafCert,
                   std::string("0x") + f->LeafSerialHex, "10000", p("leaf.ext")) &&
              Run({"openssl", "pkey", "-in", f->LeafKey, "-aes128", "-passout",
                   std::string("pass:") + f->LeafKeyPass, "-out", f->LeafEncKey},
                  f->Error) &&
              Run({"openssl", "pkcs12", "-export", "-in", f->LeafCert, "-inkey", f->LeafKey, "-certfile",
                   f->InterCert, "-passout", std::string("pass:") + f->PfxPass, "-out", f->Pfx},
                  f->Error) &&
              Run({"openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048",
                   "-out", f->DHParams},
                  f->Error) &&
              req(p("other-root.key"), f->OtherRootCert, "/C=DE/O=Other Test/CN=Other Root", true) &&
              req(f->OtherClientKey, p("other-client.csr"), "/C=DE/O=Other Test/CN=other client", false) &&
              sign(p("other-client.csr"), f->OtherRootCert, p("other-root.key"), f->OtherClientCert, "7",
                   "365", p("leaf.ext")) &&
              req(f->ClientKey, p("client.csr"), "/C=DE/O=Wyn Test/CN=wyn client", false) &&
              sign(p("client.csr"), f->RootCert, f->RootKey, f->ClientCert, "8", "365", p("leaf.ext"));
    if (ok)
        WriteFileBytes(f->Chain, ReadFileBytes(f->LeafCert) + ReadFileBytes(f->InterCert));
    else if (f->Error.empty())
        f->Error = "fixtures failed";
    return f;
}

} // namespace

const TCertFixtures& CertFixtures() {
    // dir is built before fixtures and destroyed after it, so the folder exists while the files
    // are made. A failed attempt is kept as well: later callers get the same object with its Error
    // and no retry.
    static TempDir dir;
    static std::unique_ptr<TCertFixtures> fixtures = MakeFixtures(dir);
    return *fixtures;
}

std::string OpenSSLX509(const std::string& aCert, const std::vector<std::string>& aArgs) {
    std::vector<std::string> argv = {"openssl", "x509", "-noout", "-in", aCert};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    return RunCommand(argv).Output;
}

// ---------------------------------------------------------------------------------------------------
// Callback stand-ins.

std::string TTestHandler::ProvidePassword(bool aIsWrite) {
    ++PasswordCalls;
    return OnPassword ? OnPassword(aIsWrite) : std::string();
}

void TTestHandler::ReportStatusInfo(SSL*, int32_t, int32_t, const std::string& aStatus) {
    Status.push_back(aStatus);
}

bool TTestHandler::ForwardVerifyPeer(TIdX509* aCertificate, bool aOk, int32_t aDepth, int32_t aError) {
    // Without OnVerify the peer is accepted even when aOk is false, so a test about rejection has
    // to set it.
    return OnVerify ? OnVerify(aCertificate, aOk, aDepth, aError) : true;
}

void TTestSession::NotifyALPNSelect(TStringList& aProtocols, std::string& aProtocol) {
    ALPNSelectRaised = true;
    OfferedProtocols = aProtocols.ToStringArray();
    if (OnALPNSelect) OnALPNSelect(aProtocols, aProtocol);
}

const std::string& TTestSession::KeepALPNProtocol(const std::string& aProtocol) {
    // The copy lives in the session object, so the returned reference outlasts the call; the next
    // call overwrites it.
    FKept = aProtocol;
    return FKept;
}

// ---------------------------------------------------------------------------------------------------
// Memory handshakes.

TMemorySession::TMemorySession(TIdSSLContext& aContext, bool aServer, TTestSession* aObject) {
    FSsl = SSL_new(aContext.Context());
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    SSL_set_bio(FSsl, FIn, FOut); // the session owns both from here
    if (aServer)
        SSL_set_accept_state(FSsl);
    else
        SSL_set_connect_state(FSsl);
    if (aObject) detail::AttachSessionObject(FSsl, aObject);
}

TMemorySession::~TMemorySession() {
    if (FSsl) SSL_free(FSsl);
}

int TMemorySession::Step() {
    int r = SSL_do_handshake(FSsl);
    if (r == 1) return 1;
    // Asked right after the handshake call, because SSL_get_error depends on that call's result
    // and on the thread's error queue. An empty input buffer shows up as WANT_READ, which means
    // waiting for the peer and is not a failure.
    FLastError = SSL_get_error(FSsl, r);
    return FLastError == SSL_ERROR_WANT_READ || FLastError == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

std::string TMemorySession::TakeOutput() {
    std::string out;
    char buf[4096];
    while (BioCtrlPending(FOut) > 0) {
        int n = BIO_read(FOut, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

void TMemorySession::Feed(const std::string& aBytes) {
    if (!aBytes.empty()) BIO_write(FIn, aBytes.data(), int(aBytes.size()));
}

bool Handshake(TMemorySession& aClient, TMemorySession& aServer) {
    int c = 0, s = 0;
    // The bound ends a handshake in which both sides keep waiting for bytes that do not come; that
    // counts as failure.
    for (int round = 0; round < 50; ++round) {
        if (c != 1) c = aClient.Step();
        // Checked straight after each step, so an exception from a client callback reaches the
        // caller before the server moves on.
        detail::RaiseCallbackException();
        // Output is carried over even when the client is done. In a plain TLS 1.3 handshake the
        // client finishes in round two, and the server still needs the Finished message it has
        // just written.
        aServer.Feed(aClient.TakeOutput());
        if (s != 1) s = aServer.Step();
        detail::RaiseCallbackException();
        aClient.Feed(aServer.TakeOutput());
        if (c == 1 && s == 1) return true;
        if (c < 0 || s < 0) {
            // Let the peer see the alert, then stop.
            aServer.Feed(aClient.TakeOutput());
            return false;
        }
    }
    return false;
}

} // namespace wyn::test
